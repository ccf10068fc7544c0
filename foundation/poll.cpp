// The poll loop.
//
// Callbacks change the loop while it runs: they register, remove (themselves included)
// and re-enter Poll_Loop over the IPC class. Every record a pass is about to run is
// therefore held by a reference and checked for still being in its list right before
// its call, and a callback's function and data are read before the record can be
// recycled.
#include "foundation/poll.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/panic.h"
#include "foundation/preference.h"
#include "foundation/slavewalk.h"

namespace {

constexpr const char *kTag = "F(581)";
// Upper bound of one wait in Poll_Loop, and so of the time until the exit flag is looked at and
// children are reaped again while nothing happens.
constexpr int64_t kMaxWaitUS = 1000000;
// Timers due within this window of "now" run in the same pass.
constexpr int64_t kTimerSlopUS = 5000;
// Below this a short wait may go through the wake-up descriptor.
constexpr int64_t kWakeupMaxUS = 19999;
// Replaces the caller's timeout once a wake-up descriptor is in the set: a wait of 3000 then lasts
// up to 10000 unless the descriptor turns readable first.
constexpr int64_t kWakeupWaitUS = 10000;
constexpr int64_t kWaitForever = 0xFFFFFFFF;

PollState pollStorage;
PollIPCHooks pollIPCHooks;
PollSelectFn pollSelectFn = ::select;

// Records a pass is about to run. Most passes hold a handful; more than the fixed part
// spill into the vector instead of being dropped.
struct PollBatch {
  PollEntry *fixed[32];
  std::vector<PollEntry *> more;
  size_t count = 0;
  // The reference keeps a record that an earlier callback of the same pass removes off the free
  // list, so the pointer cannot turn into another registration meanwhile. PollFireList gives it
  // back.
  void Add(PollEntry *e) {
    e->refCount++;
    if (count < 32) {
      fixed[count] = e;
    } else {
      more.push_back(e);
    }
    count++;
  }
  PollEntry *At(size_t i) const { return i < 32 ? fixed[i] : more[i - 32]; }
};

PollState *PollGetState() {
  PollState *s = ProcessGlobals_Get()->poll;
  if (!s) PANIC_BUG(kTag, 5315);
  return s;
}

// Records go to the free list rather than to free(); Poll_Callback reuses them and counts up from
// the 0 left here. Only PollReset returns the memory.
void PollDropRef(PollState *s, PollEntry *e) {
  if (--e->refCount <= 0) {
    e->next = s->freeList;
    s->freeList = e;
  }
}

// 0 means the list is empty. A real-time deadline is reported late by the slop so that neighbours
// share a wake-up: with timers at 100000 and 108000 the wait ends at 105000, and that pass takes
// all due up to 110000.
uint64_t PollNextDeadline(PollState *s, int which) {
  PollEntry *first = s->lists[which];
  if (!first) return 0;
  return which == POLL_VIRTUALTIME ? first->deadline : first->deadline + kTimerSlopUS;
}

void PollTellNextTimer(PollState *s) {
  if (s->nextTimerChanged) s->nextTimerChanged(PollNextDeadline(s, POLL_VIRTUALTIME));
}

// Keeps the list sorted by deadline, which lets the loops look at the head alone. The comparison
// is strict, so a new record goes before those with an equal deadline.
void PollInsertTimer(PollEntry **list, PollEntry *e) {
  e->inList = true;
  while (*list && (*list)->deadline < e->deadline) list = &(*list)->next;
  e->next = *list;
  *list = e;
}

// Takes the record after *link out of its list without touching its references.
PollEntry *PollDetach(PollState *s, int type, PollEntry **link) {
  PollEntry *e = *link;
  *link = e->next;
  e->next = nullptr;
  e->inList = false;
  // Comes after the unlinking so that the hook is told the deadline of the new head, or 0 when
  // none is left.
  if (type == POLL_VIRTUALTIME) PollTellNextTimer(s);
  // maxFd is not lowered here. It then is merely an upper bound, which select accepts.
  if (type == POLL_DEVICE) {
    int fd = (int)e->intervalOrFd;
    for (int c = 0; c < POLL_NUM_CLASSES; c++) {
      if (!(e->classMask & (1u << c))) continue;
      if (e->flags & POLL_FLAG_WRITE) FD_CLR(fd, &s->writeSet[c]);
      if (e->flags & POLL_FLAG_READ) FD_CLR(fd, &s->readSet[c]);
    }
  }
  return e;
}

// Drops the list's own reference, which may recycle the record at once; a caller that still needs
// it afterwards must hold a reference or have copied what it uses.
void PollUnlink(PollState *s, int type, PollEntry **link) { PollDropRef(s, PollDetach(s, type, link)); }

// Unlinks a record known to be in the list of its type.
void PollUnlinkEntry(PollState *s, int type, PollEntry *e) {
  for (PollEntry **link = &s->lists[type]; *link; link = &(*link)->next) {
    if (*link == e) {
      PollUnlink(s, type, link);
      return;
    }
  }
  PANIC_BUG(kTag, 5316);  // inList said it was there
}

void PollCall(PollEntry *e) {
  PollerFunction fn = e->fn;
  void *data = e->clientData;
  fn(data);
}

// A record removed by an earlier callback of the batch has inList false and is skipped, but its
// reference is still dropped. One-shot records leave the list before their call, so the callback
// can register itself anew without meeting its old entry.
void PollFireList(PollState *s, int type, const PollBatch &batch) {
  for (size_t i = 0; i < batch.count; i++) {
    PollEntry *e = batch.At(i);
    if (e->inList) {
      if (!e->periodic) PollUnlinkEntry(s, type, e);
      PollCall(e);
    }
    PollDropRef(s, e);
  }
}

// Collects before calling, so a callback registered during the pass waits for the next one. The
// result says whether anything was selected, even if an earlier callback then removed it.
bool PollFireMainLoop(PollState *s, int cls) {
  PollBatch batch;
  for (PollEntry *e = s->lists[POLL_MAIN_LOOP]; e; e = e->next)
    if (e->classMask & (1u << cls)) batch.Add(e);
  PollFireList(s, POLL_MAIN_LOOP, batch);
  return batch.count > 0;
}

bool PollDeviceReady(const PollEntry *e, int cls, const fd_set &r, const fd_set &w) {
  int fd = (int)e->intervalOrFd;
  return (e->classMask & (1u << cls)) &&
         (((e->flags & POLL_FLAG_READ) && FD_ISSET(fd, &r)) || ((e->flags & POLL_FLAG_WRITE) && FD_ISSET(fd, &w)));
}

bool PollSelect(PollState *s, int64_t timeoutUS, int cls) {
  // select overwrites its sets with the result, so it gets copies and the registered sets stay
  // intact.
  fd_set r = s->readSet[cls];
  fd_set w = s->writeSet[cls];
  int nfds = s->maxFd[cls] + 1;
  int wakeFd = -1;
  bool drain = false;
  // A pure poll (0) and waits of 20000 or more do not ask for the descriptor.
  if (timeoutUS > 0 && timeoutUS <= kWakeupMaxUS && s->wakeupFd) {
    wakeFd = s->wakeupFd(timeoutUS, &drain);
    // FD_SET on a number outside this range would write past the set; such a descriptor is ignored
    // and the caller's timeout stays.
    if (wakeFd >= 0 && wakeFd < FD_SETSIZE) {
      FD_SET(wakeFd, &r);
      if (wakeFd + 1 > nfds) nfds = wakeFd + 1;
      timeoutUS = kWakeupWaitUS;
    } else {
      wakeFd = -1;
    }
  }
  struct timeval tv, *tvp = nullptr;
  if (timeoutUS != kWaitForever) {
    // Split because tv_usec must stay below a million: the longest wait of Poll_Loop, 1000000,
    // becomes 1 second and 0 microseconds.
    tv.tv_sec = timeoutUS / 1000000;
    tv.tv_usec = timeoutUS % 1000000;
    tvp = &tv;
  }
  int ready = Poll_Select(nfds, &r, &w, nullptr, tvp);
  if (ready < 0) {
    // EBADF means a descriptor was closed while still registered, and every further select on it
    // would fail alike. Other errors, such as an interrupting signal, just end this wait without
    // device callbacks.
    if (errno == EBADF) PANIC_BUG(kTag, 5543);
    return false;
  }
  if (wakeFd >= 0 && FD_ISSET(wakeFd, &r)) {
    if (drain) {
      uint32_t word;
      ssize_t ignored = read(wakeFd, &word, sizeof word);
      (void)ignored;
    }
    FD_CLR(wakeFd, &r);
    // The wake-up descriptor belongs to no record, so it must not count: 2 ready with it among
    // them leaves 1, and the short path below applies.
    ready--;
  }
  if (ready <= 0) return false;
  // select counts set bits, so 1 means one descriptor in one direction. The first matching record
  // is called and the walk ends there, so no batch is needed. Function and data are read before
  // the unlink, which may recycle the record, and nothing touches the list after the call.
  if (ready == 1) {
    for (PollEntry **link = &s->lists[POLL_DEVICE]; *link; link = &(*link)->next) {
      PollEntry *e = *link;
      if (!PollDeviceReady(e, cls, r, w)) continue;
      PollerFunction fn = e->fn;
      void *data = e->clientData;
      if (!e->periodic) PollUnlink(s, POLL_DEVICE, link);
      fn(data);
      return true;
    }
    return false;
  }
  PollBatch batch;
  for (PollEntry *e = s->lists[POLL_DEVICE]; e; e = e->next)
    if (PollDeviceReady(e, cls, r, w)) batch.Add(e);
  PollFireList(s, POLL_DEVICE, batch);
  return batch.count > 0;
}

// Runs the main-loop callbacks, then virtual timers, then real-time ones. Both timer loops read
// the head afresh each round, because a callback may have added or removed records.
bool PollFireTimers(PollState *s, int64_t now) {
  bool ran = PollFireMainLoop(s, POLL_CLASS_MAIN);
  // Without a virtual clock this is 0, and since deadlines are at least 1 no virtual timer is due.
  uint64_t virtualNow = s->getVirtualTime ? s->getVirtualTime() : 0;
  while (s->lists[POLL_VIRTUALTIME] && s->lists[POLL_VIRTUALTIME]->deadline <= virtualNow) {
    PollEntry *e = s->lists[POLL_VIRTUALTIME];
    // The unlink drops the list's reference, yet extra is still read after the callback; this one
    // keeps the record from being reused until then.
    e->refCount++;
    PollUnlink(s, POLL_VIRTUALTIME, &s->lists[POLL_VIRTUALTIME]);
    PollCall(e);
    if (e->extra && s->virtualFired) s->virtualFired(e->extra, (uint64_t)now, virtualNow);
    PollDropRef(s, e);
    ran = true;
  }
  PollTellNextTimer(s);
  uint64_t limit = (uint64_t)now + kTimerSlopUS;
  while (s->lists[POLL_REALTIME] && s->lists[POLL_REALTIME]->deadline <= limit) {
    PollEntry *e = PollDetach(s, POLL_REALTIME, &s->lists[POLL_REALTIME]);
    // The detached record still carries the list's reference, which goes along when it is put
    // back. It is put back before the call so that the callback can remove itself. An interval no
    // longer than the slop would land within limit again and keep this loop running.
    if (e->periodic) {
      // From now, not from the old deadline: a late timer runs once, not once per
      // interval it missed.
      e->deadline = (uint64_t)now + (uint64_t)e->intervalOrFd;
      PollInsertTimer(&s->lists[POLL_REALTIME], e);
      e->refCount++;
      PollCall(e);
      PollDropRef(s, e);
      ran = true;
      continue;
    }
    // A dual-time timer whose real time has come: if virtual time still lacks some, it moves to
    // the virtual list with its reference. With virtualNow 700 and 50 remaining its deadline is
    // 750. That list was already served, so it runs in a later pass at the earliest.
    if (e->extra && s->realToVirtual) {
      int64_t remaining = s->realToVirtual(e->extra, (uint64_t)now);
      if (remaining > 0) {
        e->deadline = virtualNow + (uint64_t)remaining;
        PollInsertTimer(&s->lists[POLL_VIRTUALTIME], e);
        PollTellNextTimer(s);
        continue;
      }
    }
    // The record is in no list now, so a callback that tries to remove it does not find it; the
    // reference left from the list is dropped only after the call.
    PollCall(e);
    PollDropRef(s, e);
    ran = true;
  }
  return ran;
}

bool PollExitRequested(const bool *exitFlag) { return exitFlag && *exitFlag; }

bool PollSameRegistration(const PollEntry *e, PollerFunction fn, void *data, bool periodic, uint32_t mask,
                          uint32_t flags) {
  return e->fn == fn && e->clientData == data && e->periodic == periodic && e->classMask == mask &&
         e->flags == flags;
}

// Removes the first match only, so a callback registered twice needs two removals. The descriptor
// or delay is not compared; among equal device records the newest goes first, as they are added at
// the head.
bool PollFindAndRemove(PollState *s, int type, PollerFunction fn, void *data, bool periodic, uint32_t mask,
                       uint32_t flags) {
  for (PollEntry **link = &s->lists[type]; *link; link = &(*link)->next) {
    if (PollSameRegistration(*link, fn, data, periodic, mask, flags)) {
      PollUnlink(s, type, link);
      return true;
    }
  }
  return false;
}

// Frees every record whatever its reference count, so it must not run while a pass or a callback
// still holds one.
void PollReset(PollState *s) {
  for (PollEntry *&list : s->lists) {
    while (list) {
      PollEntry *next = list->next;
      free(list);
      list = next;
    }
  }
  while (s->freeList) {
    PollEntry *next = s->freeList->next;
    free(s->freeList);
    s->freeList = next;
  }
  for (int c = 0; c < POLL_NUM_CLASSES; c++) {
    s->maxFd[c] = 0;
    FD_ZERO(&s->readSet[c]);
    FD_ZERO(&s->writeSet[c]);
  }
  s->getVirtualTime = nullptr;
  s->virtualFired = nullptr;
  s->realToVirtual = nullptr;
  s->nextTimerChanged = nullptr;
  s->wakeupFd = nullptr;
}

}  // namespace

// A repeated call drops all registrations and time hooks, not just the leftovers of Poll_Exit.
void Poll_Init(void) {
  ProcessGlobals_Get()->poll = &pollStorage;
  PollReset(&pollStorage);
}

void Poll_Exit(void) {
  PollState *s = PollGetState();
  // The hooks go first, so that unlinking virtual timers below does not call nextTimerChanged.
  s->getVirtualTime = nullptr;
  s->virtualFired = nullptr;
  s->realToVirtual = nullptr;
  s->nextTimerChanged = nullptr;
  s->wakeupFd = nullptr;
  // Four lists suffice because a dual-time record lives in the real-time or the virtual list.
  // Records without the remove-at-exit flag stay registered.
  for (int type = 0; type < 4; type++) {
    PollEntry **link = &s->lists[type];
    while (*link) {
      if ((*link)->flags & POLL_FLAG_REMOVE_AT_EXIT) {
        PollUnlink(s, type, link);
      } else {
        link = &(*link)->next;
      }
    }
  }
}

void Poll_Callback(uint32_t classMask, uint32_t flags, PollerFunction fn, void *clientData, PollCallbackType type,
                   int64_t delayOrFd, uint32_t extra) {
  PollState *s = PollGetState();
  if (type == POLL_VIRTUALTIME && !s->getVirtualTime) PANIC_NOT_IMPLEMENTED(kTag);
  if (type == POLL_DUALTIME && (!s->virtualFired || !s->realToVirtual)) PANIC_NOT_IMPLEMENTED(kTag);
  // Timers are run by the main class's pass alone, so a registration for another class is refused.
  if ((type == POLL_VIRTUALTIME || type == POLL_REALTIME || type == POLL_DUALTIME) && classMask != POLL_CS_MAIN)
    PANIC_NOT_IMPLEMENTED(kTag);
  if (type < POLL_VIRTUALTIME || type > POLL_DUALTIME) PANIC_NOT_IMPLEMENTED(kTag);

  PollEntry *e = s->freeList;
  if (e) {
    s->freeList = e->next;
  } else {
    e = static_cast<PollEntry *>(calloc(1, sizeof *e));
    if (!e) PANIC_NOT_IMPLEMENTED(kTag);
  }
  e->next = nullptr;
  // A fresh or recycled record has count 0; this is the reference held by the list.
  e->refCount++;

  bool periodic = flags & POLL_FLAG_PERIODIC;
  if (type == POLL_DUALTIME) {
    if (periodic) PANIC_NOT_IMPLEMENTED(kTag);
    e->extra = extra;
    // Starts out as a real-time timer; extra is what later marks it for the conversion in
    // PollFireTimers, so with extra 0 it stays a plain one.
    type = POLL_REALTIME;
  } else {
    e->extra = 0;
  }
  e->fn = fn;
  e->clientData = clientData;
  e->periodic = periodic;
  // Poll_CallbackRemove adds the same bit, and the same default read flag for devices; the masks
  // and flags would not compare equal otherwise.
  e->classMask = classMask | POLL_CS_ALWAYS;

  switch (type) {
    case POLL_DEVICE: {
      if (!(flags & (POLL_FLAG_READ | POLL_FLAG_WRITE))) flags |= POLL_FLAG_READ;
      if (delayOrFd < 0 || delayOrFd >= POLL_MAX_FD) PANIC_BUG(kTag, 289);
      int fd = (int)delayOrFd;
      e->intervalOrFd = fd;
      e->deadline = 0;
      for (int c = 0; c < POLL_NUM_CLASSES; c++) {
        if (!(e->classMask & (1u << c))) continue;
        if (fd > s->maxFd[c]) s->maxFd[c] = fd;
        if (flags & POLL_FLAG_WRITE) FD_SET(fd, &s->writeSet[c]);
        if (flags & POLL_FLAG_READ) FD_SET(fd, &s->readSet[c]);
      }
      break;
    }
    case POLL_MAIN_LOOP:
      e->intervalOrFd = 0;
      e->deadline = 0;
      break;
    default: {
      if (delayOrFd < 0) PANIC_BUG(kTag, 2430);
      int64_t interval = delayOrFd;
      // Only the repeat interval is raised. The first deadline below still uses the delay as
      // given, so a periodic timer with delay 0 is due at once and then keeps the minimum
      // distance.
      if (periodic && type == POLL_REALTIME && interval < POLL_MIN_PERIOD_US) interval = POLL_MIN_PERIOD_US;
      e->intervalOrFd = periodic ? interval : 0;
      int64_t now = type == POLL_REALTIME ? Hostinfo_SystemTimerUS() : (int64_t)s->getVirtualTime();
      int64_t deadline;
      // Catches a delay so large that the sum wraps, such as INT64_MAX with a clock above 0.
      // Deadlines stay positive because PollNextDeadline uses 0 for an empty list.
      if (__builtin_add_overflow(now, delayOrFd, &deadline) || deadline <= 0) PANIC_BUG(kTag, 1319);
      e->deadline = (uint64_t)deadline;
      break;
    }
  }
  e->flags = flags;

  if (type == POLL_DEVICE || type == POLL_MAIN_LOOP) {
    e->next = s->lists[type];
    s->lists[type] = e;
    e->inList = true;
  } else {
    PollInsertTimer(&s->lists[type], e);
    if (type == POLL_VIRTUALTIME) PollTellNextTimer(s);
  }
}

bool Poll_CallbackRemove(uint32_t classMask, uint32_t flags, PollerFunction fn, void *clientData,
                         PollCallbackType type) {
  PollState *s = PollGetState();
  classMask |= POLL_CS_ALWAYS;
  if (type == POLL_DEVICE && !(flags & (POLL_FLAG_READ | POLL_FLAG_WRITE))) flags |= POLL_FLAG_READ;
  bool periodic = flags & POLL_FLAG_PERIODIC;
  if (type == POLL_DUALTIME) {
    // The record may already have moved to the virtual list, so both are searched.
    return PollFindAndRemove(s, POLL_REALTIME, fn, clientData, periodic, classMask, flags) ||
           PollFindAndRemove(s, POLL_VIRTUALTIME, fn, clientData, periodic, classMask, flags);
  }
  if (type < POLL_VIRTUALTIME || type > POLL_MAIN_LOOP) return false;
  return PollFindAndRemove(s, type, fn, clientData, periodic, classMask, flags);
}

namespace {
uint32_t PollWrapperFlags(bool periodic) {
  return POLL_FLAG_REMOVE_AT_EXIT | (periodic ? POLL_FLAG_PERIODIC : 0);
}
}  // namespace

void Poll_CallbackDevice(PollerFunction fn, void *clientData, int fd, bool periodic) {
  Poll_Callback(POLL_CS_MAIN, PollWrapperFlags(periodic) | POLL_FLAG_READ, fn, clientData, POLL_DEVICE, fd, 0);
}
// No read flag is passed although the registration had it: Poll_CallbackRemove adds it for devices
// without a direction.
bool Poll_CallbackDeviceRemove(PollerFunction fn, void *clientData, bool periodic) {
  return Poll_CallbackRemove(POLL_CS_MAIN, PollWrapperFlags(periodic), fn, clientData, POLL_DEVICE);
}
void Poll_CallbackRealTime(PollerFunction fn, void *clientData, int64_t delayUS, bool periodic) {
  Poll_Callback(POLL_CS_MAIN, PollWrapperFlags(periodic), fn, clientData, POLL_REALTIME, delayUS, 0);
}
bool Poll_CallbackRealTimeRemove(PollerFunction fn, void *clientData, bool periodic) {
  return Poll_CallbackRemove(POLL_CS_MAIN, PollWrapperFlags(periodic), fn, clientData, POLL_REALTIME);
}
void Poll_CallbackVirtualTime(PollerFunction fn, void *clientData, int64_t delay, bool periodic) {
  Poll_Callback(POLL_CS_MAIN, PollWrapperFlags(periodic), fn, clientData, POLL_VIRTUALTIME, delay, 0);
}
bool Poll_CallbackVirtualTimeRemove(PollerFunction fn, void *clientData, bool periodic) {
  return Poll_CallbackRemove(POLL_CS_MAIN, PollWrapperFlags(periodic), fn, clientData, POLL_VIRTUALTIME);
}
void Poll_CallbackDualTime(PollerFunction fn, void *clientData, int64_t delay, bool periodic, uint32_t extra) {
  Poll_Callback(POLL_CS_MAIN, PollWrapperFlags(periodic), fn, clientData, POLL_DUALTIME, delay, extra);
}
bool Poll_CallbackDualTimeRemove(PollerFunction fn, void *clientData, bool periodic) {
  return Poll_CallbackRemove(POLL_CS_MAIN, PollWrapperFlags(periodic), fn, clientData, POLL_DUALTIME);
}

// Each pass waits in PollSelect, which runs device callbacks, and then fires what is due; without
// loopForever there is one pass. Only the main class runs timers. The flag is checked between the
// two halves, so a device callback that sets it keeps the rest of the pass from running.
void Poll_Loop(bool loopForever, const bool *exitFlag, int32_t pollClass) {
  PollState *s = PollGetState();
  if (PollExitRequested(exitFlag)) {
    Log_Warning("Poll: Asked to return before even starting!\n");
    return;
  }
  if (pollClass < 0 || pollClass >= POLL_NUM_CLASSES) PANIC_NOT_IMPLEMENTED(kTag);
  do {
    // Children that nobody waits for are collected here, outside any signal handler,
    // so that they do not stay as zombies.
    Hostinfo_ReapChildren();
    if (pollClass != POLL_CLASS_MAIN) {
      PollSelect(s, kMaxWaitUS, pollClass);
      if (PollExitRequested(exitFlag)) break;
      PollFireMainLoop(s, pollClass);
    } else {
      uint64_t d = PollNextDeadline(s, POLL_REALTIME);
      int64_t timeout = kMaxWaitUS;
      // Only real-time timers shorten the wait. With d at 2005000 and the clock at 2000000 it is
      // 5000; an overdue timer gives 0, a mere poll.
      if (d != 0) {
        timeout = (int64_t)d - Hostinfo_SystemTimerUS();
        if (timeout < 0) timeout = 0;
        if (timeout > kMaxWaitUS) timeout = kMaxWaitUS;
      }
      PollSelect(s, timeout, POLL_CLASS_MAIN);
      if (PollExitRequested(exitFlag)) break;
      // The clock is read again because the wait and the device callbacks took time.
      PollFireTimers(s, Hostinfo_SystemTimerUS());
    }
  } while (!PollExitRequested(exitFlag) && loopForever);
}

bool Poll_SetTimeHooks(const PollTimeHooks *hooks) {
  // The two dual-time functions come as a pair or not at all, as Poll_Callback and PollFireTimers
  // rely on both. A refused table changes nothing.
  if (!hooks || !hooks->getVirtualTime || (!hooks->virtualFired != !hooks->realToVirtual)) return false;
  PollState *s = PollGetState();
  s->getVirtualTime = hooks->getVirtualTime;
  s->virtualFired = hooks->virtualFired;
  s->realToVirtual = hooks->realToVirtual;
  return true;
}

void Poll_SetNextTimerHook(PollNextTimerChangedFn fn) {
  PollState *s = PollGetState();
  s->nextTimerChanged = fn;
  // Tells the new hook the present deadline right away instead of at the next change.
  PollTellNextTimer(s);
}

void Poll_SetWakeupFdHook(PollWakeupFdFn fn) { PollGetState()->wakeupFd = fn; }

void Poll_SetIPCHooks(const PollIPCHooks *hooks) { pollIPCHooks = hooks ? *hooks : PollIPCHooks{}; }

bool Poll_SharedLockAcquire(PollSharedLock *lock) {
  std::atomic_ref<uint32_t> word(lock->lock);
  std::atomic_ref<uint32_t> waiters(lock->waiters);
  // exchange returns the old value, so 0 means the lock was free and is now ours.
  if (word.exchange(1) == 0) return true;
  int32_t ms = Preference_GetLong(POLL_SHARED_LOCK_TIMEOUT_DEFAULT_MS, POLL_SHARED_LOCK_TIMEOUT_KEY);
  if (ms <= 0) ms = POLL_SHARED_LOCK_TIMEOUT_DEFAULT_MS;
  const int64_t deadline = Hostinfo_SystemTimerUS() + (int64_t)ms * 1000;
  int32_t id = pollIPCHooks.ownThreadId ? pollIPCHooks.ownThreadId() : -1;
  // An id outside 0 to 31 has no bit; such a waiter is not announced and relies on retrying alone.
  uint32_t bit = id >= 0 && id < 32 ? 1u << id : 0;
  // Set before the next attempt: a holder that releases after that attempt failed then sees the
  // bit and can send the wake-up.
  waiters.fetch_or(bit);
  bool taken = true;
  while (word.exchange(1) != 0) {
    if (Hostinfo_SystemTimerUS() >= deadline) {
      Log_Warning("Poll: shared lock still held after %d ms; giving up\n", (int)ms);
      taken = false;
      break;
    }
    // Waiting runs callbacks, so the caller must expect them in here. The deadline is checked only
    // between steps, and one pass of Poll_Loop can wait a full second, so the timeout may be
    // overrun.
    if (pollIPCHooks.waitStep) {
      pollIPCHooks.waitStep(false);
    } else {
      Poll_Loop(false, nullptr, POLL_CLASS_IPC);
    }
  }
  waiters.fetch_and(~bit);
  return taken;
}

void Poll_SharedLockRelease(PollSharedLock *lock) {
  std::atomic_ref<uint32_t> word(lock->lock);
  std::atomic_ref<uint32_t> waiters(lock->waiters);
  // Cleared before the waiters are read, the counterpart of the order in Poll_SharedLockAcquire;
  // the other way round, a waiter arriving in between could be missed.
  word.store(0);
  uint32_t w = waiters.load();
  // Wakes only the lowest waiter: bits 2 and 3 set (12) give thread 2. The test for 0 is needed
  // since __builtin_ctz is undefined there.
  if (w && pollIPCHooks.sendNop) pollIPCHooks.sendNop(__builtin_ctz(w));
}

int Poll_Select(int nfds, fd_set *readSet, fd_set *writeSet, fd_set *exceptSet, struct timeval *timeout) {
  // Noted before the call because select may change the timeout. An interrupted poll counts as
  // nothing ready, while an interrupted real wait is still reported as an error.
  bool zero = timeout && timeout->tv_sec == 0 && timeout->tv_usec == 0;
  int r = pollSelectFn(nfds, readSet, writeSet, exceptSet, timeout);
  if (r < 0 && errno == EINTR && zero) return 0;
  return r;
}

void Poll_SetSelectFunction(PollSelectFn fn) { pollSelectFn = fn ? fn : ::select; }
