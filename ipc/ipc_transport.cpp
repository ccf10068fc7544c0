// The transport of a peer: the read loop that empties its non-blocking socket, the write
// queue that a one-shot write callback completes, and the pools of message buffers.
//
// A peer controls every byte that arrives here, so the header is checked (magic, id,
// payload length within 1 MB) before a buffer is sized for it, and a peer that vanishes
// in the middle of a message leaves nothing behind but its closed record.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

void IPCReadCallback(void *clientData);
void IPCWriteCallback(void *clientData);
void IPCTransportReleaseBuffers(IPCThread *thread);

namespace {

constexpr const char *kTag = "F(765)";
constexpr uint32_t kSmallestClass = 16384;

IPCMsgBuffer *freeLists[IPC_NUM_SIZE_CLASSES];

enum IOResult { IO_DONE, IO_WOULD_BLOCK, IO_EOF, IO_ERROR };

// One read or write of a peer socket, retried on EINTR; EAGAIN is would-block, not an
// error.
template <typename Op>
IOResult SocketIO(Op op, size_t *done) {
  for (;;) {
    ssize_t n = op();
    if (n > 0) {
      *done = (size_t)n;
      return IO_DONE;
    }
    if (n == 0) return IO_EOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IO_WOULD_BLOCK;
    return IO_ERROR;
  }
}

IOResult SocketRead(int fd, void *buf, size_t len, size_t *done) {
  return SocketIO([&] { return read(fd, buf, len); }, done);
}

void ArmWriteCallback(IPCThread *peer) {
  if (peer->writeArmed) return;
  peer->writeArmed = true;
  Poll_Callback(POLL_CS_IPC, POLL_FLAG_WRITE, IPCWriteCallback, peer, POLL_DEVICE,
                peer->connection.fd, 0);
}

// Messages gathered into one write: enough to fill a socket buffer with small messages.
constexpr int kWriteGather = 128;

IOResult SocketWriteV(int fd, iovec *iov, int count, size_t *done) {
  return SocketIO(
      [&] {
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)count;
        // MSG_NOSIGNAL: a peer that has gone must give EPIPE here, not kill us with SIGPIPE.
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        return n < 0 && errno == ENOTSOCK ? writev(fd, iov, count) : n;
      },
      done);
}

// Writes the queue from its head, several messages a system call, until it is empty or
// the socket is full.
void WriteQueue(IPCThread *peer) {
  if (peer->closed) {
    Log_Message("%s IPCWrite: Ignoring write to vanished thread '%s'\n", IPC_MyThreadName(),
                peer->name);
    return;
  }
  while (peer->writeHead) {
    iovec iov[kWriteGather];
    int count = 0;
    for (IPCMsgBuffer *m = peer->writeHead; m && count < kWriteGather; m = m->next) {
      uint32_t total = QELFER_HEADER_SIZE + m->header.length;
      iov[count].iov_base = m->Wire() + m->progress;
      iov[count].iov_len = total - m->progress;
      count++;
    }
    size_t done = 0;
    IOResult r = SocketWriteV(peer->connection.fd, iov, count, &done);
    if (r == IO_WOULD_BLOCK) {
      ArmWriteCallback(peer);
      return;
    }
    if (r != IO_DONE) {
      if (r == IO_ERROR) Log_Message("IPC write failed on thread %s: %s\n", peer->name, strerror(errno));
      IPC_CloseThread(peer);
      return;
    }
    peer->queuedBytes -= (int64_t)done;
    while (IPCMsgBuffer *m = peer->writeHead) {
      uint32_t left = QELFER_HEADER_SIZE + m->header.length - m->progress;
      if (done < left) {
        m->progress += (uint32_t)done;
        break;
      }
      done -= left;
      peer->writeHead = m->next;
      if (!peer->writeHead) peer->writeTail = nullptr;
      peer->queuedMessages--;
      IPC_FreeMsg(m);
    }
  }
}

// One read into the free room of the message. TRUE with *got bytes; FALSE when the
// caller must return (would block, or the peer has been closed).
bool ReadSome(IPCThread *peer, IPCMsgBuffer *m, size_t room, size_t *got) {
  IOResult r = SocketRead(peer->connection.fd, m->Wire() + m->progress, room, got);
  if (r == IO_DONE) return true;
  if (r == IO_ERROR) {
    Log_Message("IPC read failed on thread %s: %s\n", peer->name, strerror(errno));
    IPC_CloseThread(peer);
  } else if (r == IO_EOF) {
    if (m->progress > 0) {
      Log_Message("IPC: thread %s went away in the middle of a message (%u bytes in)\n",
                  peer->name, m->progress);
    }
    IPC_CloseThread(peer);
  }
  return false;
}

}  // namespace

// Reads as much as the message's buffer holds at a time, so a small message usually
// comes in one read with its header; bytes beyond a complete message start the next one.
// A short read means the socket had nothing more for now: the loop returns without the
// read that would only say EAGAIN, and select() calls it again when more arrives.
void IPCReadCallback(void *clientData) {
  IPCThread *peer = static_cast<IPCThread *>(clientData);
  if (peer->closed) {
    Log_Message("%s IPCRead: Ignoring read from vanished thread '%s'\n", IPC_MyThreadName(),
                peer->name);
    return;
  }
  IPCThreadRef ref(&peer);
  bool drained = false;
  for (;;) {
    IPCMsgBuffer *m = peer->reading;
    if (!m) {
      m = IPC_AllocMsg(0);
      peer->reading = m;
    }
    if (!m->headerDone && m->progress >= QELFER_HEADER_SIZE) {
      QELfer_DecodeHeader(m->Wire(), &m->header);
      const char *why = nullptr;
      if (!QELfer_CheckHeader(&m->header, &why)) {
        const QELferHeader &h = m->header;
        IPC_ClosePeerForFault(peer,
                              "IPC: malformed header from thread %s: %s (magic=0x%x length=0x%x "
                              "seq=0x%x id=0x%x pri=0x%x)\n",
                              peer->name, why, h.magic, h.length, h.seq, (unsigned)h.id,
                              (unsigned)h.priority);
        return;
      }
      m->headerDone = true;
      if (m->capacity < m->header.length) {
        m = IPC_GrowMsg(m, m->header.length, m->progress - QELFER_HEADER_SIZE);
        peer->reading = m;
      }
    }
    uint32_t total = QELFER_HEADER_SIZE + m->header.length;
    if (peer->pendingCount >= QELFER_PAUSE_READ_PENDING && !QELfer_AwaitsReplyFrom(peer)) {
      IPC_PauseReading(peer);
      return;
    }
    if (m->headerDone && m->progress >= total) {
      IPCMsgBuffer *next = nullptr;
      uint32_t excess = m->progress - total;
      if (excess) {
        next = IPC_AllocMsg(excess > QELFER_HEADER_SIZE ? excess - QELFER_HEADER_SIZE : 0);
        memcpy(next->Wire(), m->Wire() + total, excess);
        next->progress = excess;
      }
      // The next message is in place before the handler runs: a nested wait may read on.
      peer->reading = next;
      m->progress = total;
      m->peer = peer;
      m->next = nullptr;
      QELferReceive(m);
      if (!peer || peer->closed) return;
      continue;
    }
    if (drained) return;
    size_t room = QELFER_HEADER_SIZE + (size_t)m->capacity - m->progress;
    size_t got = 0;
    if (!ReadSome(peer, m, room, &got)) return;
    m->progress += (uint32_t)got;
    drained = got < room;
  }
}

void IPCWriteCallback(void *clientData) {
  IPCThread *peer = static_cast<IPCThread *>(clientData);
  peer->writeArmed = false;
  WriteQueue(peer);
}

void IPCTransportReleaseBuffers(IPCThread *t) {
  if (t->reading) {
    IPC_FreeMsg(t->reading);
    t->reading = nullptr;
  }
  while (IPCMsgBuffer *m = t->writeHead) {
    t->writeHead = m->next;
    IPC_FreeMsg(m);
  }
  t->writeTail = nullptr;
  t->queuedMessages = 0;
  t->queuedBytes = 0;
}

void IPC_QueueWrite(IPCMsgBuffer *m) {
  IPCThread *peer = m->peer;
  if (!peer || peer->closed) {
    Log_Message("%s IPCWrite: Ignoring write to vanished thread '%s'\n", IPC_MyThreadName(),
                peer ? peer->name : "");
    IPC_FreeMsg(m);
    return;
  }
  int64_t wireBytes = QELFER_HEADER_SIZE + (int64_t)m->header.length;
  if (peer->queuedMessages >= IPC_MAX_QUEUED_MESSAGES ||
      peer->queuedBytes + wireBytes > IPC_MAX_QUEUED_BYTES) {
    IPC_FreeMsg(m);
    IPC_ClosePeerForFault(peer, "IPC: thread %s leaves %d messages (%lld bytes) unread; closing it\n",
                          peer->name, (int)peer->queuedMessages, (long long)peer->queuedBytes);
    return;
  }
  QELfer_EncodeHeader(&m->header, m->Wire());
  m->progress = 0;
  m->next = nullptr;
  if (peer->writeTail) peer->writeTail->next = m;
  else peer->writeHead = m;
  peer->writeTail = m;
  peer->queuedMessages++;
  peer->queuedBytes += wireBytes;
  // Only the head may be partly written; anything behind it waits for the callback.
  if (!peer->writeArmed && !peer->writesHeld) WriteQueue(peer);
}

void IPC_HoldWrites(IPCThread *peer, bool hold) {
  if (peer == nullptr || peer->closed) return;
  peer->writesHeld = hold;
  if (!hold && !peer->writeArmed && peer->writeHead) WriteQueue(peer);
}

int IPC_MsgSizeClass(uint32_t payloadSize) {
  for (int n = 0; n < IPC_NUM_SIZE_CLASSES; n++) {
    if ((kSmallestClass << n) >= payloadSize) return n;
  }
  return -1;
}

IPCMsgBuffer *IPC_AllocMsg(uint32_t payloadSize) {
  int n = IPC_MsgSizeClass(payloadSize);
  if (n < 0) PANIC_NOT_IMPLEMENTED(kTag);
  IPCMsgBuffer *m = freeLists[n];
  if (m) {
    freeLists[n] = m->next;
  } else {
    uint32_t capacity = kSmallestClass << n;
    m = static_cast<IPCMsgBuffer *>(malloc(sizeof(IPCMsgBuffer) + QELFER_HEADER_SIZE + capacity));
    if (!m) PANIC_BUG(kTag, 6158);
    m->sizeClass = n;
    m->capacity = capacity;
  }
  m->next = nullptr;
  m->peer = nullptr;
  m->progress = 0;
  m->headerDone = false;
  m->secret = false;
  m->magic = 0;
  m->header = QELferHeader{};
  return m;
}

IPCMsgBuffer *IPC_GrowMsg(IPCMsgBuffer *m, uint32_t needed, uint32_t used) {
  if (m->capacity >= needed) return m;
  IPCMsgBuffer *bigger = IPC_AllocMsg(needed);
  bigger->peer = m->peer;
  bigger->progress = m->progress;
  bigger->headerDone = m->headerDone;
  bigger->header = m->header;
  memcpy(bigger->Wire(), m->Wire(), QELFER_HEADER_SIZE + (size_t)std::min(used, m->capacity));
  IPC_FreeMsg(m);
  return bigger;
}

void IPC_FreeMsg(IPCMsgBuffer *m) {
  if (!m) return;
  if (m->magic == IPC_MSG_FREE_MAGIC) PANIC_BUG(kTag, 6159);  // freed twice: ours
  if (m->secret) {
    explicit_bzero(m->Wire(), QELFER_HEADER_SIZE + (size_t)m->capacity);
    m->secret = false;
  }
  m->magic = IPC_MSG_FREE_MAGIC;
  m->peer = nullptr;
  m->next = freeLists[m->sizeClass];
  freeLists[m->sizeClass] = m;
}
