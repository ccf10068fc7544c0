// Poll: the one event loop of a process.
//
// Owns every registration of the loop (timers, descriptor callbacks, main-loop work),
// the per-class descriptor sets, the select() wrapper the rest of the process uses, and
// the cross-process spin lock whose waiters sleep in the IPC wait.
//
// Registrations belong to classes so that a nested wait (an IPC call waiting for its
// reply) can run the loop over the IPC sockets alone while the user interface and the
// timers stay frozen. Misuse is fatal with the tag "F(581)"; select() being interrupted
// is not misuse and just ends the pass.
#pragma once

#include <cstdint>
#include <sys/select.h>
#include <sys/time.h>

// Which list a registration lives in.
enum PollCallbackType : int32_t {
  POLL_VIRTUALTIME = 0,  // deadline in virtual time, from the time hooks
  POLL_REALTIME = 1,     // deadline in Hostinfo_SystemTimerUS microseconds
  POLL_DEVICE = 2,       // a descriptor that is readable and/or writable
  POLL_MAIN_LOOP = 3,    // runs on every pass over its class
  POLL_DUALTIME = 4,     // real time first, then virtual time; kept in list 1
};

enum PollClass : int32_t {
  POLL_CLASS_MAIN = 0,  // every registration belongs to it
  POLL_CLASS_UI = 1,    // user interface and timers
  POLL_CLASS_IPC = 2,   // IPC sockets: what a reply wait runs
  POLL_NUM_CLASSES = 3,
};

// Class masks: bit n is class n. Every mask is extended with POLL_CS_ALWAYS (class 0 and
// bit 31), so a class-0 pass sees everything.
constexpr uint32_t POLL_CS_ALWAYS = 0x80000001u;
constexpr uint32_t POLL_CS_MAIN = 0x80000002u;  // display connection, timers, UI work
constexpr uint32_t POLL_CS_IPC = 0x80000004u;   // IPC sockets, dispatch and signal steps

// Registration flags.
constexpr uint32_t POLL_FLAG_PERIODIC = 1;
constexpr uint32_t POLL_FLAG_REMOVE_AT_EXIT = 2;
constexpr uint32_t POLL_FLAG_READ = 4;
constexpr uint32_t POLL_FLAG_WRITE = 8;

// Descriptors at or above this are refused: the per-class sets are sized for it.
constexpr int POLL_MAX_FD = 256;
// A periodic real-time timer is re-armed at least this far ahead of "now". The pass runs
// every timer due within 5000 us of now; a shorter interval would put the re-armed timer
// back at the head of the due list and spin the pass forever.
constexpr int64_t POLL_MIN_PERIOD_US = 5001;

typedef void (*PollerFunction)(void *clientData);

// One registration. Records are recycled through the state's free list.
struct PollEntry {
  PollEntry *next;
  int32_t refCount;  // 1 while registered, +1 while a collected batch holds it
  uint32_t classMask;
  uint32_t flags;
  bool inList;  // a batch skips a record that left its list meanwhile
  PollerFunction fn;
  void *clientData;
  uint64_t deadline;
  bool periodic;
  int64_t intervalOrFd;  // re-arm interval of a periodic timer, or the descriptor
  uint32_t extra;        // the dual timer's handle for the time hooks
};

// Time hooks: only a process that has a virtual clock installs them.
typedef uint64_t (*PollGetVirtualTimeFn)(void);
typedef void (*PollVirtualFiredFn)(uint32_t extra, uint64_t realNow, uint64_t virtualNow);
typedef int64_t (*PollRealToVirtualFn)(uint32_t extra, uint64_t realNow);
typedef void (*PollNextTimerChangedFn)(uint64_t earliestVirtualDeadline);
// Returns a descriptor to add to the read set for a short wait, or a negative number;
// sets *drain when 4 bytes must be read from it once it is ready.
typedef int (*PollWakeupFdFn)(int64_t timeoutUS, bool *drain);

struct PollTimeHooks {
  PollGetVirtualTimeFn getVirtualTime;
  PollVirtualFiredFn virtualFired;
  PollRealToVirtualFn realToVirtual;
};

// What the shared lock needs of IPC, filled by the IPC layer at its init.
// waitStep: one step of QELfer_WaitStep (dispatchAll); ownThreadId: this process's IPC
// thread id (0..31), or -1 before it is declared; sendNop: the asynchronous QELfer_NOP to
// the peer with that thread id. Empty slots fall back to one poll pass over the IPC class
// and to not waking anybody.
struct PollIPCHooks {
  void (*waitStep)(bool dispatchAll);
  int32_t (*ownThreadId)(void);
  void (*sendNop)(int32_t threadId);
};

struct PollState {
  PollGetVirtualTimeFn getVirtualTime;
  PollVirtualFiredFn virtualFired;
  PollRealToVirtualFn realToVirtual;
  PollNextTimerChangedFn nextTimerChanged;
  PollWakeupFdFn wakeupFd;
  PollEntry *lists[4];  // by PollCallbackType 0..3; timers sorted by deadline
  PollEntry *freeList;
  int maxFd[POLL_NUM_CLASSES];  // highest descriptor ever registered; never lowered
  fd_set readSet[POLL_NUM_CLASSES];
  fd_set writeSet[POLL_NUM_CLASSES];
};

// Two words in memory shared between processes: the lock word (0 free, 1 taken) and the
// waiters, bit n for IPC thread id n. Touched only by atomic exchange/OR/AND and a store
// of 0.
struct PollSharedLock {
  uint32_t lock;
  uint32_t waiters;
};
static_assert(sizeof(PollSharedLock) == 8, "shared with other processes");

void Poll_Init(void);
// Module-table exit "Poll": clears the hooks and removes every registration with
// POLL_FLAG_REMOVE_AT_EXIT; the others (IPC's) stay.
void Poll_Exit(void);

void Poll_Callback(uint32_t classMask, uint32_t flags, PollerFunction fn, void *clientData,
                   PollCallbackType type, int64_t delayOrFd, uint32_t extra);
bool Poll_CallbackRemove(uint32_t classMask, uint32_t flags, PollerFunction fn, void *clientData,
                         PollCallbackType type);

// Wrappers, all with class mask POLL_CS_MAIN and flag POLL_FLAG_REMOVE_AT_EXIT.
void Poll_CallbackDevice(PollerFunction fn, void *clientData, int fd, bool periodic);
bool Poll_CallbackDeviceRemove(PollerFunction fn, void *clientData, bool periodic);
void Poll_CallbackRealTime(PollerFunction fn, void *clientData, int64_t delayUS, bool periodic);
bool Poll_CallbackRealTimeRemove(PollerFunction fn, void *clientData, bool periodic);
void Poll_CallbackVirtualTime(PollerFunction fn, void *clientData, int64_t delay, bool periodic);
bool Poll_CallbackVirtualTimeRemove(PollerFunction fn, void *clientData, bool periodic);
void Poll_CallbackDualTime(PollerFunction fn, void *clientData, int64_t delay, bool periodic,
                           uint32_t extra);
bool Poll_CallbackDualTimeRemove(PollerFunction fn, void *clientData, bool periodic);

// Runs passes over the class until *exitFlag (optional, owned by the caller) is true, or
// one pass when loopForever is false.
void Poll_Loop(bool loopForever, const bool *exitFlag, int32_t pollClass);

bool Poll_SetTimeHooks(const PollTimeHooks *hooks);
void Poll_SetNextTimerHook(PollNextTimerChangedFn fn);
void Poll_SetWakeupFdHook(PollWakeupFdFn fn);
// Copies the table; NULL empties every slot.
void Poll_SetIPCHooks(const PollIPCHooks *hooks);

// Waits for the lock in IPC wait steps, at most POLL_SHARED_LOCK_TIMEOUT_KEY milliseconds
// (a peer that holds it and hangs must not hang us): TRUE when taken, FALSE (logged, our
// waiter bit cleared) when the bound passed.
constexpr const char *POLL_SHARED_LOCK_TIMEOUT_KEY = "poll.sharedLockTimeoutMs";
constexpr int32_t POLL_SHARED_LOCK_TIMEOUT_DEFAULT_MS = 30000;
bool Poll_SharedLockAcquire(PollSharedLock *lock);
void Poll_SharedLockRelease(PollSharedLock *lock);

// select() except that an EINTR with a zero timeout gives 0 (nothing ready).
int Poll_Select(int nfds, fd_set *readSet, fd_set *writeSet, fd_set *exceptSet,
                struct timeval *timeout);

// Platform seam: the select() that Poll_Select calls, so tests can see the loop's
// timeouts and inject failures (EINTR, EBADF). NULL restores the system's select.
typedef int (*PollSelectFn)(int nfds, fd_set *readSet, fd_set *writeSet, fd_set *exceptSet,
                            struct timeval *timeout);
void Poll_SetSelectFunction(PollSelectFn fn);
