// IPC: the peers of the message system and their transport.
//
// Owns the pool of 32 IPCThread records (the own thread and at most 31 peers), their
// declaration and numbering, the non-blocking transport over each peer's stream socket
// (a read loop that drains the socket, a write queue completed by a one-shot write
// callback), the pools of message buffers by size class (16 KB to 1 MB), closing,
// goodbye and deallocation with their callbacks, the lookups, the thread references that
// keep re-entrant code safe, and the protocol version. The message layer on top is
// ipc/qelfer.h.
//
// IPC_Init also fills the hooks that the foundation leaves open for IPC: the poll loop's
// shared-lock wait (QELfer_WaitStep, own thread id, QELfer_NOP wake-up), the barrier
// wait step and own thread id, and the preferences' own thread type and role set. A
// module that later installs one of those tables whole must keep these functions in
// their slots (they are public below).
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "ipc/qelfer.h"

// IPCThreadType bits: what a peer is. A message's destination type selects a peer whose
// type holds all of its bits.
constexpr uint32_t IPC_TYPE_QEL = 1;
constexpr uint32_t IPC_TYPE_UI_CLASS = 2;
constexpr uint32_t IPC_TYPE_UI = 4;
constexpr uint32_t IPC_TYPE_MKS = 8;
constexpr uint32_t IPC_TYPE_AIO = 16;
constexpr uint32_t IPC_TYPE_SERVER = 32;
// The values programs declare.
constexpr uint32_t IPC_THREAD_QEL = 1;
constexpr uint32_t IPC_THREAD_CONSOLE = 6;
constexpr uint32_t IPC_THREAD_MKS = 8;
constexpr uint32_t IPC_THREAD_CONTROL = 2;
constexpr uint32_t IPC_THREAD_SERVER = 34;

// IPCRoleSet bits: compared with each message's allowed senders.
constexpr uint32_t IPC_ROLE_QEL = 0x10000;
constexpr uint32_t IPC_ROLE_LOCAL_UI = 0x20000;
constexpr uint32_t IPC_ROLE_REMOTE_UI = 0x40000;
constexpr uint32_t IPC_ROLE_LOCAL_MKS = 0x80000;
constexpr uint32_t IPC_ROLE_REMOTE_MKS = 0x100000;
constexpr uint32_t IPC_ROLE_LOCAL_OTHER = 0x200000;
constexpr uint32_t IPC_ROLE_CONTROL = 0x400000;
constexpr uint32_t IPC_ROLE_SERVER = 0x800000;

constexpr int IPC_PROTOCOL_VERSION = 28;
constexpr int IPC_MAX_THREADS = 32;  // the own thread included
constexpr int IPC_MAX_PEERS = 31;
constexpr int IPC_INHERITED_FD = 130;
constexpr int IPC_NUM_SIZE_CLASSES = 7;  // 16 KB << 0..6
constexpr uint32_t IPC_MSG_FREE_MAGIC = 0xed6ee889u;
// Bounds on one peer's write queue. A peer that sends requests and never reads their
// replies would otherwise make the queue grow for good, each message holding a buffer of
// at least 16 KB; a peer that has this much unread is stuck or hostile and is closed.
// The byte bound leaves room for the largest message.
constexpr int32_t IPC_MAX_QUEUED_MESSAGES = 1024;
constexpr int64_t IPC_MAX_QUEUED_BYTES = 64ll << 20;

struct IPCThread;

// A peer's socket and connection data. The two strings are owned: IPC_DeclareThread
// takes them over with the record.
struct IPCConnection {
  int fd;
  char *userName;
  char *secondName;
  uint64_t connectTimeUS;
  uint64_t lastReceiveTimeUS;  // non-zero only for rendezvous peers; then kept current
};

struct IPCThreadDesc {
  const char *name;
  uint32_t type;
  uint32_t roleSet;
  IPCConnection *connection;  // NULL for none (the own thread)
};

typedef void (*IPCCloseCallback)(IPCThread *thread, void *data, bool unexpected);
typedef void (*IPCFreeCallback)(IPCThread *thread, void *data);

// One message in memory: bookkeeping, then the 24 header bytes and the payload back to
// back, so a write is one system call.
struct IPCMsgBuffer {
  IPCMsgBuffer *next;  // write queue, pending queue or free list
  IPCThread *peer;     // destination of an outgoing message, source of an incoming one
  int32_t sizeClass;
  uint32_t capacity;   // payload bytes
  uint32_t progress;   // bytes read or written, header included
  bool headerDone;     // incoming: the header has been decoded and checked
  uint32_t magic;      // IPC_MSG_FREE_MAGIC while on a free list
  bool secret;         // carries a secret: zeroed when it goes back to its pool
  QELferHeader header; // decoded (incoming) or to be encoded (outgoing)
  uint8_t *Wire() { return reinterpret_cast<uint8_t *>(this + 1); }
  uint8_t *Payload() { return Wire() + QELFER_HEADER_SIZE; }
};

// Log lines that a peer's messages cause without closing it (replies no call waits for,
// messages from a sender outside their sender set) are limited per peer and per kind:
// the first IPC_LOG_EXACT_LINES are written as they are, the rest only counted, and the
// count is written in one line when the peer closes. A hostile peer cannot fill the log.
enum IPCFloodKind : int {
  IPC_FLOOD_STRAY_REPLY = 0,
  IPC_FLOOD_ILLEGAL_SENDER = 1,
  IPC_FLOOD_KINDS = 2,
};
constexpr uint32_t IPC_LOG_EXACT_LINES = 5;

struct IPCThread {
  char *name;
  uint32_t type;
  uint32_t roleSet;
  int32_t priority;  // from the catalog's thread-name table, -1 for other names
  int32_t id;
  int32_t logicalId;
  bool closed;
  bool deallocated;
  pid_t pid;  // a started child's process id, 0 otherwise
  IPCConnection connection;
  IPCMsgBuffer *reading;
  IPCMsgBuffer *writeHead;
  IPCMsgBuffer *writeTail;
  bool writeArmed;
  bool writesHeld;  // IPC_HoldWrites: messages queue without a system call
  bool readPaused;  // IPC_PauseReading: its socket is left unread for now
  int32_t queuedMessages;
  int64_t queuedBytes;
  IPCCloseCallback closeFn;
  void *closeData;
  IPCFreeCallback freeFn;
  void *freeData;
  bool inUse;
  bool saidGoodbye;
  int32_t pendingCount;
  uint32_t floodCounts[IPC_FLOOD_KINDS];  // lines of each kind this peer caused
};

// Counts one line of the kind for the peer: TRUE while it is among the first
// IPC_LOG_EXACT_LINES (write it), FALSE after (it is only counted).
bool IPC_LogFloodAllows(IPCThread *peer, IPCFloodKind kind);

// --- Set-up and declaration ---
bool IPC_Init(void);
bool IPC_IsReady(void);
void IPC_InitThreadDesc(IPCThreadDesc *desc, const char *name, uint32_t type, uint32_t roleSet,
                        IPCConnection *connection);
void IPC_GetThreadDesc(IPCThread *thread, IPCThreadDesc *desc);
// NULL (after two log lines) when the pool is exhausted or the socket is unusable.
IPCThread *IPC_DeclareThread(const IPCThreadDesc *desc, bool isSelf);
// A connection for an already connected socket (times 0, no strings).
IPCConnection IPC_MakeConnection(int fd);
// Asks the peer for our id (IPC_CallerID) and takes it as the own id and logical id.
bool IPC_AdoptThreadID(IPCThread *peer);

// --- Handlers of the IPC layer's own messages (bound by the catalog) ---
int32_t IPC_Version(void);             // message 3: 28
void IPC_Farewell(void);               // message 4: the sender said goodbye
int32_t IPC_CallerID(void);            // message 271: the caller's id as we number it
int32_t IPC_GetCurrentThreadID(void);  // message 272 (also called directly): own id, 0 none
char *IPC_GetThreadIDUsername(int32_t id);  // message 273: copy, NULL when none
void QELferPrintIPCStats(int32_t what);     // message 250: nothing
void QELfer_NOP(void);                      // message 270: only wakes a waiting process

// --- Lookups and accessors ---
IPCThread *IPC_MyThread(void);
const char *IPC_MyThreadName(void);  // "" when none
uint32_t IPC_MyThreadType(void);     // 0 when none
uint32_t IPC_MyThreadRoleSet(void);  // 0 when none
IPCThread *IPC_LookupThreadByID(int32_t id);
IPCThread *IPC_LookupThreadByType(uint32_t mask);
IPCThread *IPC_LookupThreadByName(const char *name);
bool IPC_QELConnected(void);  // a peer of type 1 exists (or we are it)
IPCThread *IPC_CurrentCaller(void);
uint32_t IPC_CallerThreadType(void);
// A valid in-use record of the pool (logged when not).
bool IPC_IsValidThread(const IPCThread *thread);
const char *IPC_GetThreadName(IPCThread *thread);
bool IPC_IsThreadClosed(IPCThread *thread);
int32_t IPC_GetThreadID(IPCThread *thread);
int IPC_GetThreadSocket(IPCThread *thread);
pid_t IPC_GetThreadPid(IPCThread *thread);
void IPC_SetThreadPid(IPCThread *thread, pid_t pid);
const char *IPC_GetThreadUserName(IPCThread *thread);
const char *IPC_GetThreadSecondName(IPCThread *thread);
uint64_t IPC_GetThreadConnectTime(IPCThread *thread);
uint64_t IPC_GetThreadLastReceiveTime(IPCThread *thread);
void IPC_GetWriteQueueSize(IPCThread *thread, int32_t *messages, int64_t *bytes);
int IPC_InheritedFd(void);
int IPC_GetQELSocket(void);  // -1 when we are the QEL process or none is connected
int IPC_CountThreadsWithRoles(uint32_t mask);
// The peer in slot (declaration order, own thread excluded), NULL past the last one.
IPCThread *IPC_PeerAt(int slot);
// The message layer sets the caller around each handler; returns the previous one.
IPCThread *IPC_SetCurrentCaller(IPCThread *thread);

// --- Callbacks ---
void IPC_SetCloseCallback(IPCThread *thread, IPCCloseCallback fn, void *data);
void IPC_SetFreeCallback(IPCThread *thread, IPCFreeCallback fn, void *data);
void IPC_GetCloseCallback(IPCThread *thread, IPCCloseCallback *fn, void **data);
void IPC_GetFreeCallback(IPCThread *thread, IPCFreeCallback *fn, void **data);

// --- Closing ---
void IPC_CloseThread(IPCThread *thread);
void IPC_Disconnect(IPCThread *thread);  // expected close
void IPC_FreeThread(IPCThread *thread);
void IPC_CloseAllExcept(IPCThread *thread);
void IPC_CloseAll(void);
void IPC_Reset(void);
// Closes a peer that broke the protocol: one log line, then IPC_CloseThread (unless it
// is closed already). Used by the message layer for every malformed message.
void IPC_ClosePeerForFault(IPCThread *peer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Runs the free callbacks of closed peers that no pending message holds any more.
void IPC_DeallocClosedThreads(void);
int IPC_ThreadsAwaitingDealloc(void);

// --- Transport ---
void IPC_QueueWrite(IPCMsgBuffer *message);
// While a peer's writes are held, queued messages wait without a system call; ending the
// hold writes them in as few system calls as the socket takes. A sender that queues many
// messages at once (the remote display server's pieces) holds around the burst and ends
// the hold every few dozen messages, so that the queue bounds still mean what they say.
void IPC_HoldWrites(IPCThread *thread, bool hold);

// A peer whose requests pile up while we wait for another one (a server streaming screen
// updates while the user answers a dialog) is left unread instead of closed: what it
// sends waits in the kernel, and the peer's own flow control holds it back. Pausing takes
// the socket out of the poll loop; resuming puts it back and reads what is buffered.
void IPC_PauseReading(IPCThread *thread);
void IPC_ResumeReading(IPCThread *thread);
// Resumes every paused peer whose queued requests have been handled, down to `below`.
void IPC_ResumeDrainedPeers(int32_t below);
IPCMsgBuffer *IPC_AllocMsg(uint32_t payloadSize);
IPCMsgBuffer *IPC_GrowMsg(IPCMsgBuffer *message, uint32_t needed, uint32_t used);
void IPC_FreeMsg(IPCMsgBuffer *message);
int IPC_MsgSizeClass(uint32_t payloadSize);  // -1 above 1 MB

// --- Thread references ---
// A variable that holds a peer across a call that may run callbacks; destroying the
// record sets every registered variable that holds it to NULL.
void IPC_PushThreadRef(IPCThread **variable);
void IPC_PopThreadRef(IPCThread **variable);
// RAII form for code inside a module.
struct IPCThreadRef {
  IPCThread **variable;
  explicit IPCThreadRef(IPCThread **v) : variable(v) { IPC_PushThreadRef(v); }
  ~IPCThreadRef() { IPC_PopThreadRef(variable); }
  IPCThreadRef(const IPCThreadRef &) = delete;
  IPCThreadRef &operator=(const IPCThreadRef &) = delete;
};
