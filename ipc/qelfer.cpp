// The message table, sending with its bounded reply wait, receiving and dispatch.
//
// Re-entrancy is the design problem here: a handler can run inside another call's reply
// wait, and a peer can be closed and destroyed while a wait or a dispatch holds it. Every
// local that holds a peer across a wait or a handler is a registered thread reference,
// and is tested for NULL (and for the closed flag) after each step.
#include <cinttypes>
#include <cstring>

#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace {

constexpr const char *kTag = "F(750)";
// A silent peer must not freeze us for good, but a call may legitimately wait for a
// user at the other end (a blocking message box), so the default is generous.
constexpr uint64_t kDefaultCallTimeoutUS = 3600ull * 1000000ull;

// One row per message id. `inputPart` and `outputPart` are malloc'd and owned by the row; `name`
// and `format` are kept as the pointers passed in, so those texts must outlive the row.
struct MsgInfo {
  const char *name;
  uint32_t senderRoles;
  uint32_t destType;
  const char *format;
  char *inputPart;
  char *outputPart;  // NULL when the format has no output item
  int outputCount;
  QELferThunk thunk;
  // The handler with its type erased. It may be called only through `thunk`, which casts it back
  // to its real signature.
  void (*fn)(void);
  IPCThread *cachedDest;
  QELferKind kind;
  bool mustSpecifyDest;
  bool registered;
};

// One open reply wait. The waits nest on the C stack, innermost first.
struct Wait {
  IPCThread *peer;  // a registered thread reference
  uint32_t seq;
  int id;
  // Filled by QELferReceive, which ends the sender's loop. The sending frame then owns the buffer.
  IPCMsgBuffer *reply;
  Wait *outer;
};

struct QELferState {
  MsgInfo table[QELFER_NUM_MSGS];
  // Id of the safe call now being handled, 0 when there is none. Sending an unsafe call is refused
  // while it is set.
  int safeCallId;
  // Above zero while a reply wait or a QELfer_SetWaiting(true) is open; queued async and unsafe
  // requests then stay queued.
  int waitDepth;
  IPCMsgBuffer *pendingHead;
  IPCMsgBuffer *pendingTail;
  uint32_t sequence;
  Wait *waits;
  uint64_t callTimeoutUS = kDefaultCallTimeoutUS;
  bool dispatchRegistered;
};
QELferState st;
QELferAdmitFn admitFilter = nullptr;

// Periodic main-loop step that runs requests left queued by an earlier wait, even when nothing new
// arrives. Peers are resumed at 256 / 4 = 64 queued requests.
void DispatchStep(void *) {
  QELfer_DispatchPending();
  // Here, between callbacks, a paused peer's buffered messages can be read again safely.
  if (st.waitDepth < 1) IPC_ResumeDrainedPeers(QELFER_PAUSE_READ_PENDING / 4);
}

MsgInfo &Entry(int id) {
  if (id < 0 || id >= QELFER_NUM_MSGS) PANIC_NOT_IMPLEMENTED(kTag);
  return st.table[id];
}

// Walks the part in pairs of direction and type. A blob counts twice and "v" not at all, so "<d<b"
// gives 1 + 2 = 3 and "<v" gives 0.
int OutputArgCount(const char *part) {
  int n = 0;
  for (size_t i = 0; part && part[i] && part[i + 1]; i += 2) {
    switch (part[i + 1]) {
      case 'a': case 'd': case 'f': case 'l': case 's': n += 1; break;
      case 'b': n += 2; break;
      default: break;
    }
  }
  return n;
}

// Adds at the tail, so requests keep their arrival order. The peer's `pendingCount` goes up here
// and down in PendingUnlink; QELferReceive enforces the per-peer bound with it, so the queue must
// not be changed any other way.
void PendingAppend(IPCMsgBuffer *m) {
  m->next = nullptr;
  if (st.pendingTail) st.pendingTail->next = m;
  else st.pendingHead = m;
  st.pendingTail = m;
  m->peer->pendingCount++;
}

void PendingUnlink(IPCMsgBuffer *prev, IPCMsgBuffer *m) {
  if (prev) prev->next = m->next;
  else st.pendingHead = m->next;
  // Removing the only message leaves `pendingTail` NULL, which PendingAppend takes as the sign of
  // an empty queue.
  if (st.pendingTail == m) st.pendingTail = prev;
  m->next = nullptr;
  if (m->peer) m->peer->pendingCount--;
}

// Drops the reply bit, so a request and its reply share one table row: 0x8005 gives 5.
int MsgId(const IPCMsgBuffer *m) { return m->header.id & QELFER_ID_MASK; }

// A binding or a send whose C++ types do not fit the registered format is our own bug.
void CheckSignature(const MsgInfo &e, int id, const char *what, const char *sig, int bugNr) {
  if (qelfer_detail::SlotsMatch(e.format, sig)) return;
  Log_Warning("QELfer: %s of %s (%d) takes \"%s\", the format is \"%s\"\n", what, e.name, id, sig,
              e.format);
  PANIC_BUG(kTag, bugNr);
}

// `destType` is a bit mask: a named peer must share a bit with it, and 0 accepts any named peer.
// Without a named peer the type must be nonzero and the row must not demand an explicit
// destination.
IPCThread *ResolveDestination(int id, MsgInfo &e, IPCThread *thread) {
  if (thread) {
    if (e.destType != 0 && (e.destType & thread->type) == 0) {
      Log_Warning("Thread %s (%d) msg %s (%d) \n", thread->name, (int)thread->type, e.name,
                  (int)e.destType);
      PANIC_BUG(kTag, 5519);
    }
    return thread;
  }
  if (e.mustSpecifyDest) {
    Log_Warning("Must specify destination thread for message '%s'.\n", e.name);
    PANIC_PANIC(kTag);
  }
  if (e.destType == 0) PANIC_BUG(kTag, 5569);
  // A cached peer that has since closed is looked up again, so that a reconnected peer
  // of the same type is found; freed peers are forgotten by QELferForgetThread.
  if (e.cachedDest && !e.cachedDest->closed) return e.cachedDest;
  IPCThread *found = IPC_LookupThreadByType(e.destType);
  if (!found) Panic("Cannot find a thread of type %d for msg '%s' \n", (int)e.destType, e.name);
  e.cachedDest = found;
  return found;
}

}  // namespace

// --- Handler sinks ---

struct qelfer_detail::ReplySink {
  const char *part;  // NULL: the message has no output part, nothing is built
  IPCMsgBuffer *reply;
};

namespace {
// One-shot mark: a handler sets it, and the next EmitReply takes it over into the reply buffer and
// clears it.
bool replyIsSecret;
}

void QELfer_ReplyIsSecret(void) { replyIsSecret = true; }

void qelfer_detail::EmitReply(ReplySink *sink, const QELferValue *outputs, int count) {
  // Read and cleared before the early return, so a mark set by a handler without outputs cannot
  // stick to a later, unrelated reply.
  bool secret = replyIsSecret;
  replyIsSecret = false;
  if (!sink->part) return;
  std::span<const QELferValue> values(outputs, (size_t)count);
  uint64_t size = QELfer_MarshalSize(sink->part, values);
  if (size == UINT64_MAX || size > QELFER_MAX_PAYLOAD) PANIC_NOT_IMPLEMENTED(kTag);
  IPCMsgBuffer *m = IPC_AllocMsg((uint32_t)size);
  QELfer_MarshalInto(sink->part, values, m->Payload());
  // Only the length is set here. Dispatch reads it back and then overwrites the header with one
  // derived from the request.
  m->header.length = (uint32_t)size;
  m->secret = secret;
  sink->reply = m;
}

// --- Registration ---

void QELfer_RegisterMessage(int id, const char *name, QELferKind kind, uint32_t senderRoleSet,
                            const char *format, uint32_t destType, bool mustSpecifyDest) {
  MsgInfo &e = Entry(id);
  if (!format) format = "";
  size_t len = strlen(format);
  // Each buffer has room for the whole format, because a format may consist entirely of inputs or
  // entirely of outputs.
  char *in = static_cast<char *>(malloc(len + 1));
  char *out = static_cast<char *>(malloc(len + 1));
  if (!in || !out) PANIC_NOT_IMPLEMENTED(kTag);
  if (!QELfer_SplitFormat(format, in, out)) {
    Log_Warning("QELfer: message %d (%s) has a format that does not parse: \"%s\"\n", id,
                name ? name : "", format);
    PANIC_BUG(kTag, 7501);
  }
  // Registering an id again replaces its row, so the old parts are released first; on a fresh row
  // both are NULL and free does nothing. `thunk` and `fn` keep their values.
  free(e.inputPart);
  free(e.outputPart);
  e.name = name;
  e.senderRoles = senderRoleSet;
  e.destType = destType;
  e.format = format;
  e.inputPart = in;
  // An empty output part becomes NULL, the test by which sending and dispatch decide whether there
  // is a reply. "<v" is not empty, so it still makes a call that waits, though it carries no
  // value.
  if (*out) {
    e.outputPart = out;
  } else {
    free(out);
    e.outputPart = nullptr;
  }
  e.outputCount = OutputArgCount(e.outputPart);
  e.kind = kind;
  e.mustSpecifyDest = mustSpecifyDest;
  e.cachedDest = nullptr;
  e.registered = true;
}

void QELfer_RegisterRow(const QELferCatalogRow *row) {
  QELfer_RegisterMessage(row->id, row->name, row->kind, row->senderRoles, row->format,
                         row->destType, row->mustSpecifyDest);
}

// Accepts any int, so the lookups built on it return an empty result for a bad id where Entry
// would panic.
bool QELfer_IsRegistered(int id) {
  return id >= 0 && id < QELFER_NUM_MSGS && st.table[id].registered;
}
const char *QELfer_MessageName(int id) {
  return QELfer_IsRegistered(id) && st.table[id].name ? st.table[id].name : "";
}
QELferKind QELfer_MessageKind(int id) {
  return QELfer_IsRegistered(id) ? st.table[id].kind : (QELferKind)0;
}
const char *QELfer_InputPart(int id) {
  return QELfer_IsRegistered(id) ? st.table[id].inputPart : nullptr;
}
const char *QELfer_OutputPart(int id) {
  return QELfer_IsRegistered(id) ? st.table[id].outputPart : nullptr;
}

void QELfer_SetHandlerThunk(int id, uint32_t threadType, const char *sig, QELferThunk thunk,
                            void (*fn)(void)) {
  MsgInfo &e = Entry(id);
  if (!e.registered) {
    Log_Warning("QELfer: handler bound to unregistered message %d\n", id);
    PANIC_BUG(kTag, 7502);
  }
  CheckSignature(e, id, "handler", sig, 7503);
  e.thunk = thunk;
  e.fn = fn;
  // The bound thread type replaces the one from registration, so later sends without a named peer
  // go to it. The cached peer was found by the old type and has to be dropped with it.
  e.destType = threadType;
  e.cachedDest = nullptr;
}

bool QELfer_HasHandler(int id) { return QELfer_IsRegistered(id) && st.table[id].thunk; }

// --- Module life ---

bool QELfer_Init(void) {
  int32_t seconds = Preference_GetLong((int32_t)(kDefaultCallTimeoutUS / 1000000), "ipc.callTimeout");
  // The setting is in seconds and the field in microseconds: 5 becomes 5,000,000. Zero or a
  // negative value falls back to the default of 3600 seconds.
  st.callTimeoutUS = seconds > 0 ? (uint64_t)seconds * 1000000 : kDefaultCallTimeoutUS;
  // Keeps a second QELfer_Init from adding the callback twice, since QELfer_Exit removes it once.
  if (!st.dispatchRegistered) {
    Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, DispatchStep, nullptr, POLL_MAIN_LOOP, 0, 0);
    st.dispatchRegistered = true;
  }
  return true;
}

void QELfer_Exit(void) {
  if (st.dispatchRegistered) {
    Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC, DispatchStep, nullptr, POLL_MAIN_LOOP);
    st.dispatchRegistered = false;
  }
  while (st.pendingHead) {
    IPCMsgBuffer *m = st.pendingHead;
    PendingUnlink(nullptr, m);
    IPC_FreeMsg(m);
  }
  for (MsgInfo &e : st.table) {
    free(e.inputPart);
    free(e.outputPart);
    e = MsgInfo{};
  }
  // The waits live on the stacks of their senders, which still unlink them, so only the replies
  // they hold are freed.
  for (Wait *w = st.waits; w; w = w->outer) {
    if (w->reply) IPC_FreeMsg(w->reply);
    w->reply = nullptr;
  }
  st.safeCallId = 0;
  st.waitDepth = 0;
}

void QELfer_SetCallTimeout(uint64_t timeoutUS) {
  st.callTimeoutUS = timeoutUS ? timeoutUS : kDefaultCallTimeoutUS;
}
uint64_t QELfer_GetCallTimeout(void) { return st.callTimeoutUS; }
uint32_t QELfer_NextSequence(void) { return st.sequence; }
int QELfer_WaitDepth(void) { return st.waitDepth; }

// Calls must come in pairs: a missing FALSE would keep the depth above zero and the queue would
// not be drained again.
void QELfer_SetWaiting(bool enter) { st.waitDepth += enter ? 1 : -1; }

void QELferForgetThread(IPCThread *thread) {
  for (MsgInfo &e : st.table) {
    if (e.cachedDest == thread) e.cachedDest = nullptr;
  }
  // Requests of a destroyed peer can no longer be answered or attributed: drop them.
  IPCMsgBuffer *prev = nullptr, *m = st.pendingHead;
  while (m) {
    // Taken before PendingUnlink clears `next` and the buffer is freed.
    IPCMsgBuffer *next = m->next;
    if (m->peer == thread) {
      PendingUnlink(prev, m);
      IPC_FreeMsg(m);
    } else {
      prev = m;
    }
    m = next;
  }
  // A reply that has arrived but is not yet consumed stays valid for its waiter; only its pointer
  // to the destroyed record is cut. The waits' own `peer` fields are registered references and
  // need no work here.
  for (Wait *w = st.waits; w; w = w->outer) {
    if (w->reply && w->reply->peer == thread) w->reply->peer = nullptr;
  }
}

// --- Sending ---

QELferStatus QELfer_SendValues(int id, IPCThread *thread, const char *sig,
                               std::span<const QELferValue> inputs, QELferDecoded *reply) {
  // Taken before any check, so a send that ends in QELFER_NOT_SENT uses up a number too.
  uint32_t seq = st.sequence++;
  if (!IPC_IsReady()) PANIC_BUG(kTag, 5788);
  MsgInfo &e = Entry(id);
  if (!e.registered) {
    Log_Warning("QELfer: send of unregistered message %d\n", id);
    PANIC_BUG(kTag, 7504);
  }
  CheckSignature(e, id, "send", sig, 7505);
  IPCThread *dest = ResolveDestination(id, e, thread);
  uint64_t size = QELfer_MarshalSize(e.inputPart, inputs);
  if (size == UINT64_MAX) PANIC_BUG(kTag, 7506);
  if (size > QELFER_MAX_PAYLOAD) PANIC_NOT_IMPLEMENTED(kTag);
  IPCThread *self = IPC_MyThread();
  if (dest == self) PANIC_NOT_IMPLEMENTED(kTag);
  // A peer waiting for the reply to our safe call would leave an unsafe request in its queue, so
  // both sides would wait until a time-out. The test precedes the closed check, so the mistake
  // shows even when the peer is gone.
  if (st.safeCallId && e.kind == QELFER_UNSAFE_CALL) {
    Panic("QELFER: Attempt to send message %s while processing safe call %s\n", e.name,
          st.table[st.safeCallId].name);
  }
  if (dest->closed) {
    Log_Message("QELfer: not sending %s to closed thread %s\n", e.name, dest->name);
    return QELFER_NOT_SENT;
  }

  IPCMsgBuffer *m = IPC_AllocMsg((uint32_t)size);
  QELfer_MarshalInto(e.inputPart, inputs, m->Payload());
  m->header = QELferHeader{QELFER_MAGIC, (uint32_t)size, seq, (uint16_t)id,
                           (uint16_t)(self ? self->priority : -1), 0};
  m->peer = dest;

  // Registered before the write is queued, because `dest` is tested afterwards and the peer may be
  // closed or destroyed by then.
  IPCThreadRef destRef(&dest);
  IPC_QueueWrite(m);
  if (!e.outputPart) return dest && !dest->closed ? QELFER_OK : QELFER_PEER_GONE;

  Wait w{dest, seq, id, nullptr, st.waits};
  // Linked before the first poll, because QELferReceive accepts a reply only if it finds its wait
  // in this list.
  st.waits = &w;
  IPCThreadRef waitRef(&w.peer);
  // Fixed once for the whole wait, so time spent in handlers that run meanwhile counts against it.
  uint64_t deadline = (uint64_t)Hostinfo_SystemTimerUS() + st.callTimeoutUS;
  QELferStatus status = QELFER_OK;
  // The reply is tested before the peer's state, so an answer that arrived just before the peer
  // closed is still delivered.
  while (!w.reply) {
    if (!w.peer || w.peer->closed) {
      status = QELFER_PEER_GONE;
      break;
    }
    if ((uint64_t)Hostinfo_SystemTimerUS() >= deadline) {
      Log_Warning("QELfer: no reply to %s (seq %u) from thread %s within %" PRIu64 " ms\n",
                  e.name, seq, w.peer->name, st.callTimeoutUS / 1000);
      status = QELFER_TIMED_OUT;
      break;
    }
    QELfer_WaitStep(false);
  }
  // Unlinked on every way out of the loop, as `w` is a local and the list must not outlive it.
  // Setting the head to `outer` is right because waits close innermost first.
  st.waits = w.outer;
  if (status != QELFER_OK) {
    if (w.reply) IPC_FreeMsg(w.reply);
    return status;
  }
  if (!reply) {  // a "<v" call: the reply only says that the work is done
    IPC_FreeMsg(w.reply);
    return QELFER_OK;
  }
  reply->Clear();
  // The decoded strings, blobs and arrays may point into this buffer, so it passes to `reply` and
  // lives as long as they do.
  reply->owned = w.reply;
  const char *why = nullptr;
  std::span<const uint8_t> payload(w.reply->Payload(), w.reply->header.length);
  if (!QELfer_Unmarshal(e.outputPart, payload, reply, &why)) {
    // Checked on arrival already; reaching this is our own fault.
    PANIC_BUG(kTag, 6916);
  }
  return QELFER_OK;
}

// --- Waiting ---

void QELfer_WaitStep(bool dispatchAll) {
  // The depth is raised around the poll as well, so async and unsafe requests that arrive in it
  // are queued and not run. After a dispatch the poll is skipped, which lets the caller test its
  // condition again first.
  if (!dispatchAll) st.waitDepth++;
  bool dispatched = QELfer_DispatchPending();
  if (!dispatched) Poll_Loop(false, nullptr, POLL_CLASS_IPC);
  if (!dispatchAll) st.waitDepth--;
}

// --- Dispatch ---

namespace {

// Takes over `m` and frees it on every path. Calls can nest through a handler's own reply wait, so
// the caller, safe call and logical id are saved on entry and put back on exit.
void Dispatch(IPCMsgBuffer *m) {
  int id = MsgId(m);
  MsgInfo &e = Entry(id);
  IPCThread *sender = m->peer;
  IPCThreadRef senderRef(&sender);
  IPCThread *self = IPC_MyThread();
  if (!self || !sender) {
    IPC_FreeMsg(m);
    return;
  }
  if (e.kind == QELFER_UNSAFE_CALL) {
    if (st.waitDepth > 0 && sender->id != self->logicalId) {
      IPC_ClosePeerForFault(
          sender, "Attempt to handle unsafe call to %s while not in ground state (logical %d, real %d)\n",
          e.name, self->logicalId, self->id);
      IPC_FreeMsg(m);
      return;
    }
    // The caller must rank strictly higher: with our priority at 3, a caller at 3 is closed and
    // one at 4 passes. A sender's -1 arrives as 65535 and so ranks above ordinary values. The peer
    // we already act for is exempt.
    if ((int)m->header.priority <= self->priority && self->logicalId != sender->id) {
      IPC_ClosePeerForFault(
          sender, "Unsafe call (%s) from lower priority process (my priority %d, caller priority %d)\n",
          e.name, self->priority, (int)m->header.priority);
      IPC_FreeMsg(m);
      return;
    }
  }
  IPCThread *savedCaller = IPC_SetCurrentCaller(sender);
  // The caller we restore may be destroyed while this handler waits; restoring a freed
  // record would hand the outer handler a stranger (or the peer that took the record).
  IPCThreadRef savedCallerRef(&savedCaller);
  int savedSafe = st.safeCallId;
  int32_t savedLogical = self->logicalId;
  // While an unsafe call runs we act under its sender's id, which exempts that sender from the two
  // checks above if it calls back.
  if (e.kind == QELFER_UNSAFE_CALL) self->logicalId = sender->id;
  if (e.kind == QELFER_SAFE_CALL) st.safeCallId = id;

  QELferDecoded in;
  const char *why = nullptr;
  std::span<const uint8_t> payload(m->Payload(), m->header.length);
  qelfer_detail::ReplySink sink{e.outputPart, nullptr};
  // The payload was decoded on arrival only as a check, so it is decoded again for use. The inputs
  // may point into `m`, which must therefore stay alive until the handler has returned.
  if (QELfer_Unmarshal(e.inputPart, payload, &in, &why)) {
    e.thunk(e.fn, in, &sink);
  } else {
    PANIC_BUG(kTag, 6916);  // checked on arrival; a failure now is ours
  }
  if (sink.reply) {
    // Tested again because the handler may have waited, and the peer may have closed or been
    // destroyed meanwhile.
    if (!sender || sender->closed) {
      Log_Message("%s:%d thread disconnected during call of %s\n", __FILE__, __LINE__, e.name);
      IPC_FreeMsg(sink.reply);
    } else {
      // The reply echoes the request's header, above all `seq`, by which the caller finds its
      // wait. Only length and id change: id 5 goes back as 0x8005.
      QELferHeader h = m->header;
      h.length = sink.reply->header.length;
      h.id = (uint16_t)(id | QELFER_REPLY_BIT);
      sink.reply->header = h;
      sink.reply->peer = sender;
      IPC_QueueWrite(sink.reply);
    }
  }
  IPC_SetCurrentCaller(savedCaller);
  st.safeCallId = savedSafe;
  // Looked up afresh because `self`, unlike `sender`, is a plain pointer held across the handler.
  if (IPCThread *me = IPC_MyThread()) me->logicalId = savedLogical;
  IPC_FreeMsg(m);
}

// Looks for the open wait of a reply: same peer and sequence number.
Wait *FindWait(IPCThread *peer, uint32_t seq) {
  for (Wait *w = st.waits; w; w = w->outer) {
    // Comparing the peer as well keeps one peer from answering a call that was made to another.
    if (w->peer == peer && w->seq == seq) return w;
  }
  return nullptr;
}

}  // namespace

// Also true for a wait whose reply has arrived but whose sender has not resumed yet.
bool QELfer_AwaitsReplyFrom(const IPCThread *peer) {
  for (Wait *w = st.waits; w; w = w->outer) {
    if (w->peer == peer) return true;
  }
  return false;
}

bool QELfer_DispatchPending(void) {
  if (!st.pendingHead && IPC_ThreadsAwaitingDealloc() == 0) return false;
  bool any = false;
  for (;;) {
    // The kinds are numbered in rising order, so one comparison filters them. During a wait only
    // safe calls would pass, and QELferReceive runs those without queueing them.
    QELferKind minKind = st.waitDepth >= 1 ? QELFER_SAFE_CALL : QELFER_ASYNC;
    // Each round searches from the head and reads the depth anew, since the handler just run may
    // have dispatched, dropped or added messages and left old list pointers stale.
    IPCMsgBuffer *prev = nullptr, *m = st.pendingHead;
    while (m && st.table[MsgId(m)].kind < minKind) {
      prev = m;
      m = m->next;
    }
    if (!m) break;
    // Unlinked before it runs, so a nested dispatch cannot run it twice and QELferForgetThread
    // cannot free it under the handler.
    PendingUnlink(prev, m);
    Dispatch(m);
    any = true;
  }
  if (IPC_ThreadsAwaitingDealloc() > 0) IPC_DeallocClosedThreads();
  return any;
}

// Owns `m` from here on: each path frees it, queues it, dispatches it or hands it to a wait. The
// header check comes first because it bounds the id that indexes the table below.
void QELferReceive(IPCMsgBuffer *m) {
  IPCThread *peer = m->peer;
  const QELferHeader &h = m->header;
  const char *why = nullptr;
  if (!QELfer_CheckHeader(&h, &why)) {
    IPC_ClosePeerForFault(peer,
                          "Bug 5900: msg 0x%x magix=0x%x length=0x%x seq=0x%x type=0x%x pri=0x%x "
                          "ts=0x%" PRIx64 " (%s)\n",
                          (unsigned)h.id, h.magic, h.length, h.seq, (unsigned)h.id,
                          (unsigned)h.priority, h.timestamp, why);
    IPC_FreeMsg(m);
    return;
  }
  int id = MsgId(m);
  bool isReply = (h.id & QELFER_REPLY_BIT) != 0;
  if (admitFilter != nullptr && !admitFilter(peer, id, isReply)) {
    if (!peer->closed) IPC_CloseThread(peer);
    IPC_FreeMsg(m);
    return;
  }
  // Zero means that the time is not tracked for this peer, and it stays zero.
  if (peer->connection.lastReceiveTimeUS) {
    peer->connection.lastReceiveTimeUS = (uint64_t)Hostinfo_SystemTimerUS();
  }
  MsgInfo &e = st.table[id];
  if (!e.registered) {
    IPC_ClosePeerForFault(peer, "QELfer: Bad message number: %d%s from thread '%s' (0x%x)\n", id,
                          isReply ? " reply" : "", peer->name, (unsigned)peer->id);
    IPC_FreeMsg(m);
    return;
  }
  std::span<const uint8_t> payload(m->Payload(), h.length);
  // Used only to prove that the payload fits the format. Because of this check, a decoding failure
  // later on is treated as a fatal bug of our own.
  QELferDecoded check;
  if (isReply) {
    Wait *w = FindWait(peer, h.seq);
    // A reply that comes after its call timed out ends here, as its wait is already unlinked; so
    // does a second reply to the same call. The peer stays open in both cases.
    if (!w || w->id != id || w->reply) {
      if (IPC_LogFloodAllows(peer, IPC_FLOOD_STRAY_REPLY)) {
        Log_Warning("QELfer: dropping reply %s (seq %u) from thread '%s': no call waits for it\n",
                    e.name, h.seq, peer->name);
      }
      IPC_FreeMsg(m);
      return;
    }
    if (!QELfer_Unmarshal(e.outputPart ? e.outputPart : "", payload, &check, &why)) {
      IPC_ClosePeerForFault(peer, "QELfer: malformed reply %s from thread '%s': %s\n", e.name,
                            peer->name, why);
      IPC_FreeMsg(m);
      return;
    }
    // The wait owns the message now. If it is not the innermost one, the reply stays here until
    // the inner calls have returned.
    w->reply = m;
    return;
  }
  // Replies were handled above, so a message that this process only sends needs no handler.
  if (!e.thunk) {
    IPC_ClosePeerForFault(peer, "NOT_REACHED: Message #%d (%s) from thread '%s'\n", id, e.name,
                          peer->name);
    IPC_FreeMsg(m);
    return;
  }
  if (!QELfer_Unmarshal(e.inputPart, payload, &check, &why)) {
    IPC_ClosePeerForFault(peer, "QELfer: malformed message %s from thread '%s': %s\n", e.name,
                          peer->name, why);
    IPC_FreeMsg(m);
    return;
  }
  // One shared role bit is enough: roles 0x4 against a set of 0x6 pass, 0x1 does not.
  if (e.senderRoles != QELFER_ANY_SENDER && (peer->roleSet & e.senderRoles) == 0) {
    if (IPC_LogFloodAllows(peer, IPC_FLOOD_ILLEGAL_SENDER)) {
      Log_Warning("(%s) Illegal message from %s: '%s' (threadRoleSet 0x%x msgRoleSet 0x%x)\n",
                  IPC_MyThreadName(), peer->name, e.name, peer->roleSet, e.senderRoles);
    }
    IPC_FreeMsg(m);
    return;
  }
  // Run on arrival, past the queue and its bound, so a safe call can overtake requests the same
  // peer sent earlier.
  if (e.kind == QELFER_SAFE_CALL) {
    Dispatch(m);
    return;
  }
  // With 1024 requests already queued, the next one closes the peer.
  if (peer->pendingCount >= QELFER_MAX_PENDING_PER_PEER) {
    IPC_ClosePeerForFault(peer, "QELfer: thread '%s' already has %d requests waiting; closing it\n",
                          peer->name, (int)peer->pendingCount);
    IPC_FreeMsg(m);
    return;
  }
  PendingAppend(m);
  // Outside a wait the request runs at once, and `m` and `peer` may be gone when this returns.
  // Inside one it stays queued until the depth is back to zero.
  if (st.waitDepth < 1) QELfer_DispatchPending();
}

// The returned filter lets a caller put the earlier one back, or call it from its own.
QELferAdmitFn QELfer_SetAdmitFilter(QELferAdmitFn filter) {
  QELferAdmitFn previous = admitFilter;
  admitFilter = filter;
  return previous;
}
