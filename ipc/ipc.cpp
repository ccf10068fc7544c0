// Peer records, their pool, declaration, lookups, callbacks, closing and deallocation,
// the thread references, and the IPC layer's own message handlers.
#include "ipc/ipc.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "foundation/log.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "foundation/slavewalk.h"
#include "ipc/catalog.h"
#include "ipc/config.h"

// The read and write callbacks of a peer live with the transport.
void IPCReadCallback(void *clientData);
void IPCWriteCallback(void *clientData);
void IPCTransportReleaseBuffers(IPCThread *thread);

namespace {

constexpr const char *kTag = "F(764)";

// The pool owns the records, whose addresses stay fixed while in use; peers is a dense list, in
// declaration order, of pointers into it. The own thread is reached through self and is not put in
// peers. A closed peer keeps its slot in peers until its record is freed, so code that walks the
// list has to check closed where it matters.
struct IPCState {
  bool ready;
  IPCThread *self;
  int declared;
  // Starts at 1 so that 0 can mean "no thread" in IPC_CallerID and IPC_GetCurrentThreadID.
  int32_t nextId = 1;
  IPCThread pool[IPC_MAX_THREADS];
  IPCThread *peers[IPC_MAX_PEERS];
  int numPeers;
  IPCThread *currentCaller;
  // Closed records whose free callback has not run yet. IPC_CloseThread raises it, and each record
  // must lower it exactly once, which the deallocated flag ensures.
  int awaitingDealloc;
  std::vector<IPCThread **> refs;
};
IPCState ipc;

// The descriptor is -1 because 0 is a valid one: a merely zero-filled connection would look like
// an open socket to the fd >= 0 tests.
constexpr IPCConnection kNoConnection = {-1, nullptr, nullptr, 0, 0};

// The record is already marked closed when this runs, so IPC_CloseAllExcept skips it and shuts
// only the other peers. A peer that said goodbye costs only a log line, and its record waits for
// IPC_DeallocClosedThreads.
void DefaultClose(IPCThread *thread, void *, bool unexpected) {
  if (unexpected) {
    Log_Warning("%s IPC Exiting because the \"%s\" thread is unexpectedly gone.\n",
                IPC_MyThreadName(), thread->name);
    IPC_CloseAllExcept(nullptr);
    exit(1);
  }
  Log_Message("%s IPC The \"%s\" thread exited cleanly.\n", IPC_MyThreadName(), thread->name);
}

void DefaultFree(IPCThread *thread, void *) { IPC_FreeThread(thread); }

// Compares addresses as integers, since t may point anywhere, and requires a whole multiple of the
// record size from the base, so a pointer into the middle of a record is refused. It says nothing
// about whether the record is in use.
bool InPool(const IPCThread *t) {
  if (!t) return false;
  uintptr_t p = reinterpret_cast<uintptr_t>(t), base = reinterpret_cast<uintptr_t>(ipc.pool);
  if (p < base || p >= base + sizeof ipc.pool) return false;
  return (p - base) % sizeof(IPCThread) == 0;
}

void CloseSocket(IPCThread *t) {
  if (t->connection.fd >= 0) {
    close(t->connection.fd);
    t->connection.fd = -1;
  }
}

// Must run before CloseSocket: a descriptor of -1 is taken to mean that nothing is registered, so
// the reverse order would leave the callbacks in the poll loop.
void RemoveCallbacks(IPCThread *t) {
  if (t->connection.fd < 0) return;
  // IPC_PauseReading has already taken the read callback out of the loop for a paused peer.
  if (!t->readPaused) {
    Poll_CallbackRemove(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, IPCReadCallback, t,
                        POLL_DEVICE);
  }
  t->readPaused = false;
  if (t->writeArmed) {
    Poll_CallbackRemove(POLL_CS_IPC, POLL_FLAG_WRITE, IPCWriteCallback, t, POLL_DEVICE);
    t->writeArmed = false;
  }
}

// Closes the gap so that declaration order is kept. With 4 peers, removing slot 1 moves 2 pointers
// down, clears slot 3 and leaves numPeers at 3. Later peers change slot, so an index is not valid
// across a removal.
void RemoveFromPeers(IPCThread *t) {
  for (int i = 0; i < ipc.numPeers; i++) {
    if (ipc.peers[i] == t) {
      memmove(&ipc.peers[i], &ipc.peers[i + 1], (ipc.numPeers - i - 1) * sizeof(IPCThread *));
      ipc.peers[--ipc.numPeers] = nullptr;
      return;
    }
  }
}

// Zero-fills a record and clears every registered variable that holds it.
void DestroyRecord(IPCThread *t) {
  if (t == ipc.self) {
    Log_Warning("%s:%d destroying myThread -- bug 5775?\n", __FILE__, __LINE__);
    ipc.self = nullptr;
  }
  QELferForgetThread(t);
  for (IPCThread **ref : ipc.refs) {
    if (*ref == t) *ref = nullptr;
  }
  if (ipc.currentCaller == t) ipc.currentCaller = nullptr;
  // The strings belong to the record and must go before the zero-fill below loses their pointers.
  free(t->name);
  free(t->connection.userName);
  free(t->connection.secondName);
  *t = IPCThread{};
  // The zero-fill left the descriptor at 0; this puts it back to "no socket".
  t->connection = kNoConnection;
  ipc.declared--;
}

bool MakeNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    Log_Warning("Bug 5646: fd=%d retval=%d errno=%d (%s)\n", fd, flags, errno, strerror(errno));
    PANIC_BUG(kTag, 5646);
  }
  // Adds the flag to those just read, so the descriptor's other status flags survive.
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) PANIC_NOT_IMPLEMENTED(kTag);
  return true;
}

// A socket buffer that holds the largest message lets a 1 MB call go out in one write and
// arrive in a few reads, instead of a dozen turns of both poll loops at the default size.
// The kernel caps the size at its own limit; a descriptor that is not a socket keeps its own.
void SizeSocketBuffers(int fd) {
  // Room for two of the largest messages, headers included. The calls' results are ignored because
  // the size only affects speed.
  const int bytes = 2 * (QELFER_HEADER_SIZE + QELFER_MAX_PAYLOAD);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Does nothing when the id is unknown, is our own, belongs to a closed peer still in the list, or
// when message 270 is not registered.
void SendNopTo(int32_t threadId) {
  IPCThread *t = IPC_LookupThreadByID(threadId);
  if (!t || t == ipc.self || t->closed || !QELfer_IsRegistered(270)) return;
  QELfer_Send(270, t);
}

const char *LogThreadName(void) { return IPC_MyThreadName(); }

// The shared lock marks waiters by thread id; -1 says that there is no own thread yet.
int32_t OwnThreadIdOrNone(void) { return ipc.self ? ipc.self->id : -1; }

void InstallFoundationHooks(void) {
  PollIPCHooks poll = {QELfer_WaitStep, OwnThreadIdOrNone, SendNopTo};
  Poll_SetIPCHooks(&poll);
  SlaveIPCHooks slave = {QELfer_Init};
  Slave_SetIPCHooks(&slave);
  Config_InstallHooks();
  // Starts from a copy of the installed table and changes two slots, so the other log hooks stay
  // as they were.
  LogHooks log = *Log_GetHooks();
  log.ownThreadName = LogThreadName;
  log.qelConnected = IPC_QELConnected;
  Log_SetHooks(&log);
}

}  // namespace

// --- Set-up and declaration ---

bool IPC_Init(void) {
  // Records in use are skipped, so calling this again does not disturb the sockets of declared
  // threads.
  for (IPCThread &t : ipc.pool) {
    if (!t.inUse) t.connection = kNoConnection;
  }
  ipc.ready = true;
  InstallFoundationHooks();
  return true;
}

bool IPC_IsReady(void) { return ipc.ready; }

// Only stores the pointers: the name and connection must stay valid until IPC_DeclareThread has
// copied them.
void IPC_InitThreadDesc(IPCThreadDesc *desc, const char *name, uint32_t type, uint32_t roleSet,
                        IPCConnection *connection) {
  desc->name = name;
  desc->type = type;
  desc->roleSet = roleSet;
  desc->connection = connection;
}

// The name still belongs to the thread's record, so the description is good only while that record
// lives. The connection is left out, so declaring from it does not share the socket or its owned
// strings.
void IPC_GetThreadDesc(IPCThread *thread, IPCThreadDesc *desc) {
  IPC_InitThreadDesc(desc, thread->name, thread->type, thread->roleSet, nullptr);
}

IPCConnection IPC_MakeConnection(int fd) {
  IPCConnection c = kNoConnection;
  c.fd = fd;
  return c;
}

// Takes the first free pool record, fills it and, for a peer with a socket, registers the read
// callback. The own thread takes a pool record but no peer slot, which is why the peer limit is
// not applied to it.
IPCThread *IPC_DeclareThread(const IPCThreadDesc *desc, bool isSelf) {
  IPCThread *t = nullptr;
  for (IPCThread &r : ipc.pool) {
    if (!r.inUse) {
      t = &r;
      break;
    }
  }
  if (!t || (!isSelf && ipc.numPeers >= IPC_MAX_PEERS)) {
    Log_Warning("Not enough IPCThread objects in the pool.\n");
    Log_Warning("IPC_DeclareThread failed (null) (was bug 5615)\n");
    return nullptr;
  }
  const char *name = desc->name ? desc->name : "";
  Log_Message("(%s) DeclareThread %s module=%d source=0x%x\n", IPC_MyThreadName(), name,
              (int)desc->type, desc->roleSet);
  *t = IPCThread{};
  t->inUse = true;
  t->name = strdup(name);
  if (!t->name) PANIC_NOT_IMPLEMENTED(kTag);
  t->type = desc->type;
  t->roleSet = desc->roleSet;
  // A plain structure copy: the record now holds the same string pointers as the caller's
  // connection and will free them, so the caller must not.
  t->connection = desc->connection ? *desc->connection : kNoConnection;
  t->closeFn = DefaultClose;
  t->freeFn = DefaultFree;
  // Ids are not reused when a record is; only IPC_Reset starts the numbering again.
  t->id = ipc.nextId++;
  t->logicalId = t->id;
  t->priority = IPCCatalog_ThreadPriority(name);
  ipc.declared++;
  if (isSelf) {
    ipc.self = t;
    Log_SetThreadName(t->name);
    return t;
  }
  if (t->connection.fd >= 0) {
    MakeNonBlocking(t->connection.fd);
    SizeSocketBuffers(t->connection.fd);
    Poll_Callback(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, IPCReadCallback, t,
                  POLL_DEVICE, t->connection.fd, 0);
  }
  ipc.peers[ipc.numPeers++] = t;
  return t;
}

// The peer answers with the id under which it numbers us, so both sides then name this process
// alike. Without an answer or an own thread nothing changes. A clash with a peer's id is logged
// but the id is still taken, and IPC_LookupThreadByID then finds the own thread first.
bool IPC_AdoptThreadID(IPCThread *peer) {
  int32_t id = 0;
  if (QELfer_Send(271, peer, &id) != QELFER_OK || !ipc.self) return false;
  for (int i = 0; i < ipc.numPeers; i++) {
    if (ipc.peers[i]->id == id) {
      Log_Message("Duplicate ID %d for myThread and thread %s\n", id, ipc.peers[i]->name);
    }
  }
  ipc.self->id = id;
  ipc.self->logicalId = id;
  return true;
}

// --- The IPC layer's own messages ---

int32_t IPC_Version(void) { return IPC_PROTOCOL_VERSION; }

// The goodbye is what later makes IPC_CloseThread report the close as expected. It neither closes
// the peer nor stops its traffic.
void IPC_Farewell(void) {
  IPCThread *t = ipc.currentCaller;
  if (!t) return;
  if (t->saidGoodbye) {
    Log_Message("Thread %s (0x%08x) has already said goodbye.\n", t->name, (unsigned)t->id);
    return;
  }
  t->saidGoodbye = true;
}

int32_t IPC_CallerID(void) { return ipc.currentCaller ? ipc.currentCaller->id : 0; }

int32_t IPC_GetCurrentThreadID(void) { return ipc.self ? ipc.self->id : 0; }

// The copy is made with strdup, so a direct caller has to free it.
char *IPC_GetThreadIDUsername(int32_t id) {
  IPCThread *t = IPC_LookupThreadByID(id);
  if (!t || !t->connection.userName) return nullptr;
  return strdup(t->connection.userName);
}

void QELferPrintIPCStats(int32_t) {}
void QELfer_NOP(void) {}

// --- Lookups and accessors ---

IPCThread *IPC_MyThread(void) {
  if (!ipc.self) Log_Message("%s:%d no thread\n", __FILE__, __LINE__);
  return ipc.self;
}
const char *IPC_MyThreadName(void) { return ipc.self ? ipc.self->name : ""; }
uint32_t IPC_MyThreadType(void) { return ipc.self ? ipc.self->type : 0; }
uint32_t IPC_MyThreadRoleSet(void) { return ipc.self ? ipc.self->roleSet : 0; }

IPCThread *IPC_LookupThreadByID(int32_t id) {
  if (ipc.self && ipc.self->id == id) return ipc.self;
  for (int i = 0; i < ipc.numPeers; i++) {
    if (ipc.peers[i]->id == id) return ipc.peers[i];
  }
  return nullptr;
}

// All bits of the mask must be present and the first match wins, own thread first. Mask 2 matches
// both type 6 and type 34, while mask 34 does not match type 6, since 6 & 34 is 2. A closed peer
// still matches until its record is freed.
IPCThread *IPC_LookupThreadByType(uint32_t mask) {
  if (ipc.self && (ipc.self->type & mask) == mask) return ipc.self;
  for (int i = 0; i < ipc.numPeers; i++) {
    if ((ipc.peers[i]->type & mask) == mask) return ipc.peers[i];
  }
  return nullptr;
}

IPCThread *IPC_LookupThreadByName(const char *name) {
  if (!name) return nullptr;
  if (ipc.self && strcmp(ipc.self->name, name) == 0) return ipc.self;
  for (int i = 0; i < ipc.numPeers; i++) {
    if (strcmp(ipc.peers[i]->name, name) == 0) return ipc.peers[i];
  }
  return nullptr;
}

bool IPC_QELConnected(void) { return IPC_LookupThreadByType(IPC_TYPE_QEL) != nullptr; }

IPCThread *IPC_CurrentCaller(void) { return ipc.currentCaller; }
uint32_t IPC_CallerThreadType(void) { return ipc.currentCaller ? ipc.currentCaller->type : 0; }
// The previous caller is returned so that it can be put back after a nested handler.
IPCThread *IPC_SetCurrentCaller(IPCThread *thread) {
  IPCThread *previous = ipc.currentCaller;
  ipc.currentCaller = thread;
  return previous;
}

bool IPC_IsValidThread(const IPCThread *thread) {
  // InPool comes first so that inUse is not read through a pointer from elsewhere.
  if (InPool(thread) && thread->inUse) return true;
  Log_Warning("IPC: %p is not a thread record in use\n", (const void *)thread);
  return false;
}

const char *IPC_GetThreadName(IPCThread *t) { return t ? t->name : ""; }
bool IPC_IsThreadClosed(IPCThread *t) { return !t || t->closed; }
int32_t IPC_GetThreadID(IPCThread *t) { return t ? t->id : 0; }
int IPC_GetThreadSocket(IPCThread *t) { return t ? t->connection.fd : -1; }
pid_t IPC_GetThreadPid(IPCThread *t) { return t ? t->pid : 0; }
void IPC_SetThreadPid(IPCThread *t, pid_t pid) {
  if (t) t->pid = pid;
}
const char *IPC_GetThreadUserName(IPCThread *t) {
  // Unlike the neighbouring accessors, this one panics on NULL or on a record not in use.
  if (!IPC_IsValidThread(t)) PANIC_BUG(kTag, 6986);
  return t->connection.userName;
}
const char *IPC_GetThreadSecondName(IPCThread *t) { return t ? t->connection.secondName : nullptr; }
uint64_t IPC_GetThreadConnectTime(IPCThread *t) { return t ? t->connection.connectTimeUS : 0; }
uint64_t IPC_GetThreadLastReceiveTime(IPCThread *t) {
  return t ? t->connection.lastReceiveTimeUS : 0;
}
void IPC_GetWriteQueueSize(IPCThread *t, int32_t *messages, int64_t *bytes) {
  if (messages) *messages = t ? t->queuedMessages : 0;
  if (bytes) *bytes = t ? t->queuedBytes : 0;
}
int IPC_InheritedFd(void) { return IPC_INHERITED_FD; }

int IPC_GetQELSocket(void) {
  if (ipc.self && (ipc.self->type & IPC_TYPE_QEL)) return -1;
  for (int i = 0; i < ipc.numPeers; i++) {
    if (ipc.peers[i]->type & IPC_TYPE_QEL) return ipc.peers[i]->connection.fd;
  }
  return -1;
}

// Here one shared bit is enough, unlike the type lookup: mask 0x60000 counts a thread whose role
// set is 0x20000.
int IPC_CountThreadsWithRoles(uint32_t mask) {
  int n = ipc.self && (ipc.self->roleSet & mask) ? 1 : 0;
  for (int i = 0; i < ipc.numPeers; i++) {
    if (ipc.peers[i]->roleSet & mask) n++;
  }
  return n;
}

IPCThread *IPC_PeerAt(int slot) {
  return slot >= 0 && slot < ipc.numPeers ? ipc.peers[slot] : nullptr;
}

// --- Callbacks ---

void IPC_SetCloseCallback(IPCThread *t, IPCCloseCallback fn, void *data) {
  t->closeFn = fn ? fn : DefaultClose;
  t->closeData = fn ? data : nullptr;
}
void IPC_SetFreeCallback(IPCThread *t, IPCFreeCallback fn, void *data) {
  t->freeFn = fn ? fn : DefaultFree;
  t->freeData = fn ? data : nullptr;
}
void IPC_GetCloseCallback(IPCThread *t, IPCCloseCallback *fn, void **data) {
  *fn = t->closeFn;
  *data = t->closeData;
}
void IPC_GetFreeCallback(IPCThread *t, IPCFreeCallback *fn, void **data) {
  *fn = t->freeFn;
  *data = t->freeData;
}

// --- Log flood limits ---

namespace {

constexpr const char *kFloodWhat[IPC_FLOOD_KINDS] = {
    "replies no call waited for",
    "messages from a sender outside their sender set",
};

// One line per kind with what was only counted.
void IPCLogFloodSummary(const IPCThread *t) {
  for (int kind = 0; kind < IPC_FLOOD_KINDS; kind++) {
    // Nothing was held back up to the limit. With a limit of 5, a count of 12 reports 7 more.
    if (t->floodCounts[kind] <= IPC_LOG_EXACT_LINES) continue;
    Log_Warning("%s IPC: %u more %s from thread %s were not logged\n", IPC_MyThreadName(),
                t->floodCounts[kind] - IPC_LOG_EXACT_LINES, kFloodWhat[kind], t->name);
  }
}

}  // namespace

// Sets readPaused only when the callback really was removed; the closing code relies on the flag
// to avoid removing it a second time.
void IPC_PauseReading(IPCThread *t) {
  if (!t || t->closed || t->readPaused || t->connection.fd < 0) return;
  Poll_CallbackRemove(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, IPCReadCallback, t,
                      POLL_DEVICE);
  t->readPaused = true;
  Log_Message("%s IPC: %d requests of thread %s wait; its socket is left unread for now\n",
              IPC_MyThreadName(), (int)t->pendingCount, t->name);
}

void IPC_ResumeReading(IPCThread *t) {
  if (!t || t->closed || !t->readPaused) return;
  t->readPaused = false;
  Poll_Callback(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, IPCReadCallback, t, POLL_DEVICE,
                t->connection.fd, 0);
  // Whole messages may already sit in its read buffer, with nothing new on the socket to
  // wake the poll loop for them.
  IPCReadCallback(t);
}

// The comparison is strict: with below at 1, a peer resumes only once none of its requests is
// pending.
void IPC_ResumeDrainedPeers(int32_t below) {
  for (int i = 0; i < ipc.numPeers; i++) {
    IPCThread *t = ipc.peers[i];
    if (t && t->readPaused && !t->closed && t->pendingCount < below) IPC_ResumeReading(t);
  }
}

bool IPC_LogFloodAllows(IPCThread *peer, IPCFloodKind kind) {
  if (!peer || kind < 0 || kind >= IPC_FLOOD_KINDS) return true;
  uint32_t &n = peer->floodCounts[kind];
  // Stops at the maximum, because wrapping round to 0 would let the lines through again.
  if (n < UINT32_MAX) n++;
  return n <= IPC_LOG_EXACT_LINES;
}

// --- Closing ---

void IPC_CloseThread(IPCThread *t) {
  // Shuts the socket and reports the close, but leaves the record in the pool and the peer list.
  // Freeing is a separate step, because pending messages may still point to the record. Closing
  // twice panics, so callers check closed first.
  if (!InPool(t) || !t->inUse) PANIC_BUG(kTag, 5598);
  if (t->closed) PANIC_BUG(kTag, 5874);
  // Set before anything else, so code reached from the close callback already sees this peer as
  // closed.
  t->closed = true;
  ipc.awaitingDealloc++;
  // The callbacks leave the poll loop before the descriptor is closed, so that the loop does not
  // go on watching a dead descriptor.
  if (t->connection.fd >= 0 && !t->readPaused) {
    Poll_CallbackRemove(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, IPCReadCallback, t,
                        POLL_DEVICE);
  }
  t->readPaused = false;
  if (t->writeArmed) {
    if (!Poll_CallbackRemove(POLL_CS_IPC, POLL_FLAG_WRITE, IPCWriteCallback, t, POLL_DEVICE)) {
      PANIC_BUG(kTag, 5697);
    }
    t->writeArmed = false;
  }
  CloseSocket(t);
  IPCLogFloodSummary(t);
  Log_Message("%s IPC closed the connection with thread %s (0x%08x)\n", IPC_MyThreadName(),
              t->name, (unsigned)t->id);
  IPCTransportReleaseBuffers(t);
  if (!t->closeFn) PANIC_BUG(kTag, 5536);
  IPCThread *held = t;
  IPCThreadRef ref(&held);
  // Comes last because the callback may free the record; t must not be used after it.
  t->closeFn(t, t->closeData, !t->saidGoodbye);
}

void IPC_Disconnect(IPCThread *t) {
  t->saidGoodbye = true;
  IPC_CloseThread(t);
}

// Frees the record at once, whatever its state, without running the close or free callback. NULL,
// foreign pointers and records not in use are ignored.
void IPC_FreeThread(IPCThread *t) {
  if (!InPool(t) || !t->inUse) return;
  // Covers a record freed before IPC_DeallocClosedThreads reached it, for example by its close
  // callback. When that function does the freeing, deallocated is already set and the count is not
  // lowered twice.
  if (t->closed && !t->deallocated) ipc.awaitingDealloc--;
  if (!t->closed) {
    // Freed while still open: take it out of the loop without callbacks.
    RemoveCallbacks(t);
    CloseSocket(t);
  }
  IPCTransportReleaseBuffers(t);
  if (t != ipc.self) RemoveFromPeers(t);
  DestroyRecord(t);
}

void IPC_CloseAllExcept(IPCThread *keep) {
  if (!ipc.ready) return;
  for (int i = 0; i < ipc.numPeers; i++) {
    IPCThread *t = ipc.peers[i];
    if (t == keep || t->closed) continue;
    // Out of the loop first: the panic path may still run passes, and select() on a
    // closed descriptor is fatal there.
    RemoveCallbacks(t);
    CloseSocket(t);
  }
  // The slots are emptied but the records are left alone: the process is about to end
  // and nothing may run their callbacks now.
  int kept = 0;
  // Packs the kept peer and those that were closed beforehand to the front. With peers A, B
  // (closed) and C, keeping C leaves B and C and a count of 2.
  for (int i = 0; i < ipc.numPeers; i++) {
    if (ipc.peers[i] == keep || ipc.peers[i]->closed) ipc.peers[kept++] = ipc.peers[i];
  }
  for (int i = kept; i < ipc.numPeers; i++) ipc.peers[i] = nullptr;
  ipc.numPeers = kept;
  ipc.self = nullptr;
  // Also makes a second call return at once, until IPC_Init runs again.
  ipc.ready = false;
}

void IPC_CloseAll(void) {
  // Close callbacks run here and may free peers, which shortens the list. Walking from the end and
  // testing the index again avoids reading past the new end.
  for (int i = ipc.numPeers - 1; i >= 0; i--) {
    if (i < ipc.numPeers && !ipc.peers[i]->closed) IPC_CloseThread(ipc.peers[i]);
  }
  ipc.self = nullptr;
  ipc.ready = false;
}

// Returns the layer to its starting state without running any close or free callback.
void IPC_Reset(void) {
  for (IPCThread &t : ipc.pool) {
    if (!t.inUse) continue;
    if (!t.closed) {
      RemoveCallbacks(&t);
      CloseSocket(&t);
    }
    IPCTransportReleaseBuffers(&t);
    QELferForgetThread(&t);
    free(t.name);
    free(t.connection.userName);
    free(t.connection.secondName);
    t = IPCThread{};
  }
  ipc.self = nullptr;
  ipc.declared = 0;
  ipc.nextId = 1;
  ipc.numPeers = 0;
  memset(ipc.peers, 0, sizeof ipc.peers);
  ipc.currentCaller = nullptr;
  ipc.awaitingDealloc = 0;
  // No IPCThreadRef may be alive across a reset: its destructor would no longer find its variable,
  // and IPC_PopThreadRef would panic.
  ipc.refs.clear();
  ipc.ready = false;
  IPC_Init();
}

void IPC_ClosePeerForFault(IPCThread *peer, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // The text is built before the close, while arguments that point into the peer's record, such as
  // its name, still exist. It is cut to 1023 characters.
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Log_Warning("%s", line);
  if (peer && InPool(peer) && peer->inUse && !peer->closed) IPC_CloseThread(peer);
}

int IPC_ThreadsAwaitingDealloc(void) { return ipc.awaitingDealloc; }

// Visits the pool rather than the peer list, so callbacks that remove peers do not upset the walk.
// It stops early once nothing is waiting.
void IPC_DeallocClosedThreads(void) {
  for (int i = 0; i < IPC_MAX_THREADS && ipc.awaitingDealloc > 0; i++) {
    IPCThread *t = &ipc.pool[i];
    // A record with pending messages keeps its place in the count and is looked at again on the
    // next call.
    if (!t->inUse || !t->closed || t->deallocated || t->pendingCount > 0) continue;
    // Marked and counted off before the callback, because IPC_FreeThread would otherwise lower the
    // count again. It also means that the free callback runs only once, even if it leaves the
    // record in use.
    t->deallocated = true;
    ipc.awaitingDealloc--;
    IPCThread *held = t;
    IPCThreadRef ref(&held);
    t->freeFn(t, t->freeData);
    // Destroying the record sets held to NULL through the reference, so a value left here means
    // that the callback did not free it. Reading t instead could hit a slot already declared anew.
    if (held && held->inUse) {
      Log_Message("%s:%d Thread %s not deallocated canDisp=0x%x\n", __FILE__, __LINE__, held->name,
                  (unsigned)held->pendingCount);
    }
  }
}

// --- Thread references ---

void IPC_PushThreadRef(IPCThread **variable) { ipc.refs.push_back(variable); }

void IPC_PopThreadRef(IPCThread **variable) {
  // Normally the most recent one; a search keeps the stack sound if code unwinds out of
  // order.
  for (size_t i = ipc.refs.size(); i-- > 0;) {
    if (ipc.refs[i] == variable) {
      ipc.refs.erase(ipc.refs.begin() + (long)i);
      return;
    }
  }
  PANIC_BUG(kTag, 5776);
}
