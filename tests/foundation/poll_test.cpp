/*
 * Runs the poll loop mostly one pass at a time and checks which callbacks ran, in what order, what
 * timeout reached select() and what stayed in the registration lists. Timer tests install
 * FakeSelect and FakeGetTimeOfDay, which share the fake variables below, so a wait of seconds
 * costs no real time. Descriptor tests that need readiness use real socket pairs and the real
 * select(), because the fake reports nothing ready. Most callbacks are Count, which records into a
 * Counter. The fixture calls Poll_Init before it takes its pointer to the poll state, and undoes
 * the select, IPC and clock replacements afterwards. The death tests run their misuse in child
 * processes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/poll.h"
#include "foundation/slavewalk.h"
#include "core_support.h"

namespace {

// The clock the loop reads (through the host-information seam) and the select() it
// calls (through the poll seam), both under the test's control.
int64_t fakeNowUS;
bool fakeSelectAdvances;  // the fake select "waits" by moving the clock
std::vector<int64_t> selectTimeouts;  // -1 for no timeout
// Just the sign matters: a negative value makes FakeSelect fail with fakeSelectErrno, and with any
// other value it returns 0.
int fakeSelectResult;
int fakeSelectErrno;

// Splits the microsecond clock into the two fields: 1000000250000 becomes 1000000 seconds and
// 250000 microseconds.
int FakeGetTimeOfDay(struct timeval *tv) {
  tv->tv_sec = fakeNowUS / 1000000;
  tv->tv_usec = fakeNowUS % 1000000;
  return 0;
}

// Notes the timeout and moves the clock before it decides on failure, so a failing call is
// recorded too.
int FakeSelect(int, fd_set *r, fd_set *w, fd_set *, struct timeval *tv) {
  int64_t t = tv ? (int64_t)tv->tv_sec * 1000000 + tv->tv_usec : -1;
  selectTimeouts.push_back(t);
  // The test for t > 0 leaves the clock alone for a zero timeout and also for the -1 that marks a
  // missing one.
  if (fakeSelectAdvances && t > 0) fakeNowUS += t;
  if (fakeSelectResult < 0) {
    errno = fakeSelectErrno;
    return -1;
  }
  // A return of 0 has to come with empty sets. Otherwise a caller that tests the bits would still
  // find the ones it passed in and take those descriptors for ready.
  if (r) FD_ZERO(r);
  if (w) FD_ZERO(w);
  return 0;
}

// Tests fill this by position, as in {0, &order, 'a'}, so the order of the members matters.
struct Counter {
  int runs = 0;
  std::vector<char> *order = nullptr;
  char name = '?';
  int64_t advanceUS = 0;  // how long the callback "takes"
};

// The clock moves after the run is recorded, so a reading taken earlier in the pass is older than
// the clock once the callback returns. The periodic timer test depends on that difference.
void Count(void *data) {
  Counter *c = static_cast<Counter *>(data);
  c->runs++;
  if (c->order) c->order->push_back(c->name);
  fakeNowUS += c->advanceUS;
}

class PollTest : public testing::Test {
 protected:
  void SetUp() override {
    Poll_Init();
    state_ = ProcessGlobals_Get()->poll;
    // Starts from a copy of the current seams so that the clock is replaced and the other seams
    // keep their values.
    HostinfoSeams seams = *Hostinfo_GetSeams();
    seams.getTimeOfDay = FakeGetTimeOfDay;
    Hostinfo_SetSeams(&seams);
    fakeNowUS = 1000000000000;  // far from 0 so deadlines are plainly positive
    Hostinfo_SystemTimerUS();   // first reading anchors the monotonic clock here
    selectTimeouts.clear();
    fakeSelectAdvances = false;
    fakeSelectResult = 0;
    fakeSelectErrno = 0;
  }
  // The replacements outlive a test object, so they are taken out here. A later test that uses
  // real socket pairs would otherwise run against FakeSelect and see nothing ready.
  void TearDown() override {
    Poll_SetSelectFunction(nullptr);
    Poll_SetIPCHooks(nullptr);
    Hostinfo_SetSeams(nullptr);
    for (int fd : fds_) close(fd);
    Poll_Init();
  }
  // A connected pair; the test end first, the end the loop watches second.
  std::pair<int, int> Pair() {
    int sv[2];
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this method
    // has to return a pair.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    return {sv[0], sv[1]};
  }
  // Walks the list of one registration type, so entries of different classes, periodic or not, are
  // counted together.
  int Length(int type) {
    int n = 0;
    for (PollEntry *e = state_->lists[type]; e; e = e->next) n++;
    return n;
  }
  PollState *state_;
  // Descriptors to close in TearDown; a test that opens its own adds them here.
  std::vector<int> fds_;
};

TEST_F(PollTest, EqualDeadlinesRunNewestFirstAndEarlierDeadlinesBefore) {
  Poll_SetSelectFunction(FakeSelect);
  fakeSelectAdvances = true;
  std::vector<char> order;
  // All three write into the same vector, which is what makes their relative order visible.
  Counter a{0, &order, 'a'}, b{0, &order, 'b'}, c{0, &order, 'c'};
  Poll_CallbackRealTime(Count, &a, 1000, false);
  Poll_CallbackRealTime(Count, &b, 1000, false);
  Poll_CallbackRealTime(Count, &c, 500, false);
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  // The wait ends 5 ms after the first deadline; everything due within 5 ms runs then.
  ASSERT_EQ(selectTimeouts.size(), 1u);
  // The first deadline is 500 and the slack 5000, which gives 5500. The fake select then moves the
  // clock by that amount, past 500 and 1000, so one pass runs all three.
  EXPECT_EQ(selectTimeouts[0], 5500);
  EXPECT_EQ(order, (std::vector<char>{'c', 'b', 'a'}));
  EXPECT_EQ(Length(POLL_REALTIME), 0);  // one-shots leave
}

TEST_F(PollTest, WaitIsOneSecondWithoutTimersAndCappedOrZeroWithThem) {
  Poll_SetSelectFunction(FakeSelect);
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  Poll_Loop(false, nullptr, POLL_CLASS_IPC);
  // With the clock standing still during the waits, the 5 second timer is not due in the third
  // pass. Its wait is cut to 1000000, and its single run comes from the fourth pass, whose timeout
  // is 0.
  Counter far, due;
  Poll_CallbackRealTime(Count, &far, 5000000, false);
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  fakeNowUS += 6000000;  // overdue now
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(selectTimeouts, (std::vector<int64_t>{1000000, 1000000, 1000000, 0}));
  EXPECT_EQ(far.runs, 1);
}

TEST_F(PollTest, LatePeriodicTimerIsRearmedFromNowAndRunsOncePerPass) {
  Poll_SetSelectFunction(FakeSelect);
  int64_t start = fakeNowUS;
  Counter slow;
  slow.advanceUS = 300000;  // longer than its interval
  Poll_CallbackRealTime(Count, &slow, 100000, true);
  // The deadline was start + 100000, so the timer is 150000 late when the pass begins.
  fakeNowUS = start + 250000;
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(slow.runs, 1);
  ASSERT_EQ(Length(POLL_REALTIME), 1);
  // From the reading before the pass's timers ran, not from the old deadline, and not
  // from the clock after the slow callback.
  EXPECT_EQ(state_->lists[POLL_REALTIME]->deadline, (uint64_t)(start + 250000 + 100000));
  // The slow callback left the clock at start + 550000, past the new deadline of start + 350000,
  // so the timer is due again. It still gets one run in this pass, although the clock then reaches
  // start + 850000, beyond its next deadline of start + 650000.
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(slow.runs, 2);
  EXPECT_EQ(state_->lists[POLL_REALTIME]->deadline, (uint64_t)(start + 550000 + 100000));
}

TEST_F(PollTest, ShortPeriodIsBoundedSoAPassEnds) {
  Poll_SetSelectFunction(FakeSelect);
  Counter spin;
  // With a period of 0 the new deadline would equal the reading that made the timer due, and the
  // timer would stay due for the whole pass. The lower bound puts the next deadline after that
  // reading.
  Poll_CallbackRealTime(Count, &spin, 0, true);
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(spin.runs, 1);
  EXPECT_EQ(state_->lists[POLL_REALTIME]->deadline, (uint64_t)(fakeNowUS + POLL_MIN_PERIOD_US));
}

// A removal has to name the same function, data, flags and periodic setting as the registration.
// Descriptor 5 need not be open, since this test never runs the loop.
TEST_F(PollTest, RemoveMatchesFlagsAndPeriodicExactly) {
  Counter c;
  Poll_CallbackRealTime(Count, &c, 1000, false);
  Poll_CallbackDevice(Count, &c, 5, true);
  // Each of the next five calls differs from the registrations in one respect, such as the
  // periodic setting, the flags or the data. All must fail and leave both entries in place, which
  // the successful removals further down confirm.
  EXPECT_FALSE(Poll_CallbackRealTimeRemove(Count, &c, true));
  EXPECT_FALSE(Poll_CallbackRemove(POLL_CS_MAIN, 0, Count, &c, POLL_REALTIME));  // lacks flag 2
  EXPECT_FALSE(Poll_CallbackRemove(POLL_CS_IPC, 2, Count, &c, POLL_REALTIME));
  EXPECT_FALSE(Poll_CallbackRealTimeRemove(Count, nullptr, false));
  EXPECT_FALSE(Poll_CallbackDeviceRemove(Count, &c, false));
  EXPECT_TRUE(FD_ISSET(5, &state_->readSet[POLL_CLASS_UI]));
  EXPECT_TRUE(Poll_CallbackRealTimeRemove(Count, &c, false));
  // The same removal a second time finds nothing, so the first one took the entry out of the list.
  EXPECT_FALSE(Poll_CallbackRealTimeRemove(Count, &c, false));
  EXPECT_TRUE(Poll_CallbackDeviceRemove(Count, &c, true));  // normalised to read
  // The bit has to go along with the entry, or select() would keep watching a descriptor that no
  // callback handles.
  EXPECT_FALSE(FD_ISSET(5, &state_->readSet[POLL_CLASS_UI]));
  EXPECT_FALSE(FD_ISSET(5, &state_->readSet[POLL_CLASS_MAIN]));
  EXPECT_EQ(state_->maxFd[POLL_CLASS_UI], 5);  // never lowered
  // Removed records are recycled, not freed.
  ASSERT_NE(state_->freeList, nullptr);
  // The head of the free list is the next record handed out. The new registration must get this
  // very record, with its reference count back at 1.
  PollEntry *recycled = state_->freeList;
  Poll_CallbackRealTime(Count, &c, 1000, false);
  EXPECT_EQ(state_->lists[POLL_REALTIME], recycled);
  EXPECT_EQ(recycled->refCount, 1);
}

// Both descriptors are ready when the pass starts, so the victim is already due when the other
// callback removes it. The loop must notice the removal before it makes the call.
TEST_F(PollTest, DeviceRemovedDuringABatchDoesNotRun) {
  auto [t1, w1] = Pair();
  auto [t2, w2] = Pair();
  struct Remover {
    int runs = 0;
    Counter *victim;
  };
  Counter victim;
  Remover remover{0, &victim};
  Poll_CallbackDevice(Count, &victim, w1, true);
  Poll_CallbackDevice(
      [](void *d) {
        Remover *r = static_cast<Remover *>(d);
        r->runs++;
        // The victim was registered as periodic, so the removal has to say true as well or it
        // would not match.
        EXPECT_TRUE(Poll_CallbackDeviceRemove(Count, r->victim, true));
      },
      &remover, w2, true);
  ASSERT_EQ(write(t1, "x", 1), 1);
  ASSERT_EQ(write(t2, "x", 1), 1);
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);  // newest registration runs first
  EXPECT_EQ(remover.runs, 1);
  EXPECT_EQ(victim.runs, 0);
  // The entry left is the remover's own, which is periodic and stays after its run.
  EXPECT_EQ(Length(POLL_DEVICE), 1);
}

// Neither registration is periodic. The one that ran must leave the list and the read set, while
// the idle one keeps its entry and waits on.
TEST_F(PollTest, SingleReadyDescriptorRunsAndOneShotLeaves) {
  auto [t1, w1] = Pair();
  auto [t2, w2] = Pair();
  Counter ready, idle;
  Poll_CallbackDevice(Count, &ready, w1, false);
  Poll_CallbackDevice(Count, &idle, w2, false);
  ASSERT_EQ(write(t1, "x", 1), 1);
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(ready.runs, 1);
  EXPECT_EQ(idle.runs, 0);
  ASSERT_EQ(Length(POLL_DEVICE), 1);
  EXPECT_EQ(state_->lists[POLL_DEVICE]->clientData, &idle);
  EXPECT_FALSE(FD_ISSET(w1, &state_->readSet[POLL_CLASS_MAIN]));
}

TEST_F(PollTest, BatchesLargerThanTheFixedArrayLoseNothing) {
  // Has to stay larger than the loop's fixed batch array, or the test no longer reaches the part
  // beyond it.
  constexpr int kN = 40;
  // Sized once, before the addresses of its elements are registered. Growing it later could move
  // the counters and leave the loop with stale pointers.
  std::vector<Counter> counters(kN);
  std::vector<int> testEnds;
  for (int i = 0; i < kN; i++) {
    auto [t, w] = Pair();
    testEnds.push_back(t);
    // The first one registered runs last, beyond the fixed part of the batch; the last
    // registered runs first and removes it.
    if (i == kN - 1) {
      Poll_CallbackDevice(
          [](void *d) {
            // The data is the start of the array, so one callback can reach both its own counter,
            // the last, and the first one, which it removes.
            Counter *all = static_cast<Counter *>(d);
            all[kN - 1].runs++;
            EXPECT_TRUE(Poll_CallbackDeviceRemove(Count, &all[0], true));
          },
          counters.data(), w, true);
    } else {
      Poll_CallbackDevice(Count, &counters[i], w, true);
    }
  }
  for (int t : testEnds) ASSERT_EQ(write(t, "x", 1), 1);
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(counters[0].runs, 0);
  // Counters 1 to 39 run once each; a lost or repeated batch entry shows up here with its index.
  for (int i = 1; i < kN; i++) EXPECT_EQ(counters[i].runs, 1) << i;
}

TEST_F(PollTest, WriteRegistrationsAndDefaultRead) {
  auto [t, w] = Pair();
  Counter writable;
  // A new socket has room in its send buffer, so it is writable at once and the other end need not
  // do anything. Without the periodic flag the entry leaves after its run.
  Poll_Callback(POLL_CS_IPC, POLL_FLAG_WRITE, Count, &writable, POLL_DEVICE, w, 0);
  EXPECT_TRUE(FD_ISSET(w, &state_->writeSet[POLL_CLASS_IPC]));
  EXPECT_FALSE(FD_ISSET(w, &state_->writeSet[POLL_CLASS_UI]));
  EXPECT_FALSE(FD_ISSET(w, &state_->readSet[POLL_CLASS_IPC]));
  Poll_Loop(false, nullptr, POLL_CLASS_IPC);
  EXPECT_EQ(writable.runs, 1);
  EXPECT_EQ(Length(POLL_DEVICE), 0);
  // Neither direction is given, so the registration must be stored as a read one.
  Poll_Callback(POLL_CS_IPC, 0, Count, &writable, POLL_DEVICE, t, 0);
  EXPECT_EQ(state_->lists[POLL_DEVICE]->flags, POLL_FLAG_READ);
  EXPECT_TRUE(FD_ISSET(t, &state_->readSet[POLL_CLASS_IPC]));
}

// The counts after the three passes are 1, 2, 2 for the IPC step and 0, 1, 2 for the UI step: the
// main pass runs both, the other two run their own. The timer is due from the start but has to
// wait for the main pass.
TEST_F(PollTest, ClassPassesRunOnlyTheirClassAndNoTimers) {
  Poll_SetSelectFunction(FakeSelect);
  Counter ipcWork, uiWork, timer;
  Poll_Callback(POLL_CS_IPC, POLL_FLAG_PERIODIC, Count, &ipcWork, POLL_MAIN_LOOP, 0, 0);
  Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, Count, &uiWork, POLL_MAIN_LOOP, 0, 0);
  Poll_CallbackRealTime(Count, &timer, 0, false);
  Poll_Loop(false, nullptr, POLL_CLASS_IPC);
  EXPECT_EQ(ipcWork.runs, 1);
  EXPECT_EQ(uiWork.runs, 0);
  EXPECT_EQ(timer.runs, 0);
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(ipcWork.runs, 2);
  EXPECT_EQ(uiWork.runs, 1);
  EXPECT_EQ(timer.runs, 1);
  Poll_Loop(false, nullptr, POLL_CLASS_UI);
  EXPECT_EQ(ipcWork.runs, 2);
  EXPECT_EQ(uiWork.runs, 2);
}

TEST_F(PollTest, ExitFlag) {
  core_support::TempDir tmp;
  std::string logName = tmp / "log";
  Log_Init(logName.c_str(), nullptr, nullptr);
  Poll_SetSelectFunction(FakeSelect);
  struct Stopper {
    int runs = 0;
    bool exit = false;
  } stopper;
  Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, [](void *d) {
    Stopper *s = static_cast<Stopper *>(d);
    // The callback sets the flag in its third run, so the loop has to look at it again between
    // passes.
    if (++s->runs == 3) s->exit = true;
  }, &stopper, POLL_MAIN_LOOP, 0, 0);

  bool already = true;
  Poll_Loop(true, &already, POLL_CLASS_MAIN);
  EXPECT_EQ(stopper.runs, 0);
  // With the flag already set the loop returns before its first select(), so no timeout was
  // recorded.
  EXPECT_TRUE(selectTimeouts.empty());
  EXPECT_NE(core_support::ReadFile(logName).find("Poll: Asked to return before even starting!\n"), std::string::npos);

  // Here the first argument makes the loop go on until the flag is set, which takes three passes.
  Poll_Loop(true, &stopper.exit, POLL_CLASS_MAIN);
  EXPECT_EQ(stopper.runs, 3);
}

// The timer and the device entry must be gone after Poll_Exit, while the step registered for the
// IPC class still runs in the next pass. The timer has no delay, so it would have run there had it
// been kept.
TEST_F(PollTest, ExitKeepsRegistrationsWithoutFlag2) {
  Poll_SetSelectFunction(FakeSelect);
  Counter ipcStep, uiTimer, uiDevice;
  Poll_Callback(POLL_CS_IPC, POLL_FLAG_PERIODIC, Count, &ipcStep, POLL_MAIN_LOOP, 0, 0);
  Poll_CallbackRealTime(Count, &uiTimer, 0, true);
  Poll_CallbackDevice(Count, &uiDevice, 7, true);
  Poll_Exit();
  EXPECT_EQ(Length(POLL_REALTIME), 0);
  EXPECT_EQ(Length(POLL_DEVICE), 0);
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(ipcStep.runs, 1);
  EXPECT_EQ(uiTimer.runs, 0);
}

TEST_F(PollTest, SelectEINTRIsNothingReadyOnlyForAZeroTimeout) {
  Poll_SetSelectFunction(FakeSelect);
  fakeSelectResult = -1;
  fakeSelectErrno = EINTR;
  // When give is false the call gets no timeout at all and us is not used for the wait.
  struct Case {
    bool give;
    int64_t us;
    int result;
  } cases[] = {{true, 0, 0}, {true, 1000000, -1}, {true, 1, -1}, {false, 0, -1}};
  for (const Case &c : cases) {
    struct timeval tv = {(time_t)(c.us / 1000000), (suseconds_t)(c.us % 1000000)};
    // Cleared each time so that the EINTR of an earlier case cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(Poll_Select(0, nullptr, nullptr, nullptr, c.give ? &tv : nullptr), c.result) << c.us;
    if (c.result < 0) {
      EXPECT_EQ(errno, EINTR);
    }
  }
  // With a zero timeout EINTR alone is turned into 0; another error must still come back as -1.
  fakeSelectErrno = EAGAIN;
  struct timeval zero = {0, 0};
  EXPECT_EQ(Poll_Select(0, nullptr, nullptr, nullptr, &zero), -1);
  // An interrupted pass runs no descriptor callback.
  Counter device;
  Poll_CallbackDevice(Count, &device, 9, true);
  // On failure FakeSelect leaves the sets as they were passed in, so the bit of descriptor 9 is
  // still set. The loop must go by the failure and not by the bits.
  fakeSelectErrno = EINTR;
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(device.runs, 0);
}

TEST_F(PollTest, RealSignalInterruptsAOneSecondSelect) {
  struct sigaction sa = {}, old;
  // An empty handler, not SIG_IGN: an ignored signal would not interrupt the call, and the default
  // action of SIGALRM would end the process.
  sa.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);  // no SA_RESTART
  // It repeats every 20 ms because an alarm that arrives before select() has started interrupts
  // nothing. The next one then does.
  struct itimerval it = {{0, 20000}, {0, 20000}};  // keeps firing until we stop it
  ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
  struct timeval tv = {1, 0};
  int r = Poll_Select(0, nullptr, nullptr, nullptr, &tv);
  // Saved at once, since the cleanup calls that follow may change errno.
  int err = errno;
  struct itimerval off = {};
  // The timer stops before the old handler returns; a late alarm would otherwise meet the old
  // action, which may end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(err, EINTR);
}

// The virtual clock is required, and the other two hooks come as a pair: both or neither.
TEST_F(PollTest, TimeHooksRefusalRules) {
  auto gv = []() -> uint64_t { return 0; };
  auto vf = [](uint32_t, uint64_t, uint64_t) {};
  auto rtv = [](uint32_t, uint64_t) -> int64_t { return 0; };
  struct Case {
    PollTimeHooks hooks;
    bool ok;
  } cases[] = {
      {{nullptr, vf, rtv}, false}, {{gv, vf, nullptr}, false}, {{gv, nullptr, rtv}, false},
      {{gv, nullptr, nullptr}, true}, {{gv, vf, rtv}, true},
  };
  for (const Case &c : cases) {
    // Each case starts from a fresh state, since hooks accepted in one case would hide that a
    // later set was refused. The state pointer is read again after the call.
    Poll_Init();
    state_ = ProcessGlobals_Get()->poll;
    EXPECT_EQ(Poll_SetTimeHooks(&c.hooks), c.ok);
    EXPECT_EQ(state_->getVirtualTime != nullptr, c.ok);
    EXPECT_EQ(state_->virtualFired != nullptr, c.ok && c.hooks.virtualFired);
  }
  EXPECT_FALSE(Poll_SetTimeHooks(nullptr));
}

// A virtual clock for the virtual and dual timers.
uint64_t virtualNow;
// The hook lambdas capture nothing, so they keep their results in these variables. The test resets
// them before use.
std::vector<uint32_t> firedExtras;
std::vector<uint64_t> nextTimerReports;
// What the third hook answers when asked how much virtual time a dual timer has left.
int64_t remainingVirtual;

TEST_F(PollTest, VirtualAndDualTimersFollowTheHooks) {
  Poll_SetSelectFunction(FakeSelect);
  virtualNow = 1000;
  firedExtras.clear();
  nextTimerReports.clear();
  remainingVirtual = 50;
  PollTimeHooks hooks = {
      []() { return virtualNow; },
      [](uint32_t extra, uint64_t, uint64_t) { firedExtras.push_back(extra); },
      [](uint32_t, uint64_t) { return remainingVirtual; },
  };
  ASSERT_TRUE(Poll_SetTimeHooks(&hooks));
  Poll_SetNextTimerHook([](uint64_t d) { nextTimerReports.push_back(d); });
  EXPECT_EQ(nextTimerReports, std::vector<uint64_t>{0});  // told at once: no virtual timer
  Counter virt, dual;
  Poll_CallbackVirtualTime(Count, &virt, 100, false);
  // The hook is told the absolute deadline, 1000 + 100, and not the delay.
  EXPECT_EQ(nextTimerReports.back(), 1100u);
  Poll_CallbackDualTime(Count, &dual, 0, false, 77);
  EXPECT_EQ(Length(POLL_REALTIME), 1);

  // The dual timer's real time is up, but the hooks say 50 virtual units remain: it
  // moves to the virtual list without running.
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(dual.runs, 0);
  EXPECT_EQ(Length(POLL_REALTIME), 0);
  EXPECT_EQ(Length(POLL_VIRTUALTIME), 2);
  // 1000 + 50 = 1050, which comes before the plain timer's 1100 and so stands at the head of the
  // list.
  EXPECT_EQ(state_->lists[POLL_VIRTUALTIME]->deadline, 1050u);

  // 1060 is past 1050 but short of 1100, so the dual timer runs alone and its extra value 77
  // reaches the fired hook.
  virtualNow = 1060;
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(dual.runs, 1);
  EXPECT_EQ(virt.runs, 0);
  EXPECT_EQ(firedExtras, std::vector<uint32_t>{77});
  EXPECT_EQ(nextTimerReports.back(), 1100u);

  // The clock equals the deadline exactly, and that already counts as due. The list is then empty,
  // which is reported as 0.
  virtualNow = 1100;
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(virt.runs, 1);
  EXPECT_EQ(firedExtras.size(), 1u);  // a plain virtual timer has no extra
  EXPECT_EQ(nextTimerReports.back(), 0u);

  // A dual timer whose virtual time is already up runs in real time.
  remainingVirtual = 0;
  Poll_CallbackDualTime(Count, &dual, 0, false, 78);
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(dual.runs, 2);
  EXPECT_FALSE(Poll_CallbackDualTimeRemove(Count, &dual, false));  // it ran and left
}

TEST_F(PollTest, WakeupDescriptorShortensShortWaitsAndIsDrained) {
  // Static so that the hook lambda can reach it without a capture.
  static int wakeFds[2];
  // Non-blocking, so that reading an empty pipe returns at once; the check below relies on getting
  // an error there.
  ASSERT_EQ(pipe2(wakeFds, O_NONBLOCK), 0);
  fds_.push_back(wakeFds[0]);
  fds_.push_back(wakeFds[1]);
  static int64_t askedTimeout;
  Poll_SetWakeupFdHook([](int64_t timeoutUS, bool *drain) {
    askedTimeout = timeoutUS;
    *drain = true;
    return wakeFds[0];
  });
  ASSERT_EQ(write(wakeFds[1], "wake", 4), 4);
  Counter timer;
  Poll_CallbackRealTime(Count, &timer, 0, false);  // the wait is then 5 ms
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  EXPECT_EQ(askedTimeout, 5000);
  char c;
  EXPECT_EQ(read(wakeFds[0], &c, 1), -1);  // the 4 bytes were read
  // EAGAIN means the pipe is empty while its write end is still open; a closed write end would
  // give 0 bytes instead.
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(timer.runs, 1);
}

// The shared lock's IPC side, faked: the other process releases the lock after a
// number of wait steps.
PollSharedLock sharedLock;
// waitSteps counts calls of the wait hook. In the first lock test the lock is freed when the count
// reaches releaseAfter.
int waitSteps;
int releaseAfter;
std::vector<int32_t> nopsSent;

TEST_F(PollTest, SharedLockWaitsInIPCStepsAndWakesTheLowestWaiter) {
  PollIPCHooks hooks = {
      [](bool dispatchAll) {
        EXPECT_FALSE(dispatchAll);  // a reply wait: only safe calls run meanwhile
        // While it waits, the process marks itself in the waiters word with the bit of its own
        // number, here 3.
        EXPECT_EQ(sharedLock.waiters & (1u << 3), 1u << 3);
        if (++waitSteps == releaseAfter) sharedLock.lock = 0;
      },
      []() -> int32_t { return 3; },
      [](int32_t id) { nopsSent.push_back(id); },
  };
  Poll_SetIPCHooks(&hooks);
  sharedLock = {0, 0};
  waitSteps = 0;
  EXPECT_TRUE(Poll_SharedLockAcquire(&sharedLock));  // free: taken at once
  EXPECT_EQ(sharedLock.lock, 1u);
  EXPECT_EQ(waitSteps, 0);

  releaseAfter = 3;
  // The lock is still taken from the call above and plays the part of one held elsewhere. The
  // third wait step clears it, and the next try gets it.
  EXPECT_TRUE(Poll_SharedLockAcquire(&sharedLock));  // held by "the other process"
  EXPECT_EQ(waitSteps, 3);
  EXPECT_EQ(sharedLock.lock, 1u);
  // The waiter's own bit is gone once it holds the lock, so a later release does not wake it for
  // nothing.
  EXPECT_EQ(sharedLock.waiters, 0u);

  // Waiters 5 and 9 are marked, and the release sends one message, to 5.
  sharedLock.waiters = (1u << 5) | (1u << 9);
  Poll_SharedLockRelease(&sharedLock);
  EXPECT_EQ(sharedLock.lock, 0u);
  // With nobody waiting a release sends nothing, so the list below still holds the single 5.
  sharedLock.waiters = 0;
  Poll_SharedLockRelease(&sharedLock);
  EXPECT_EQ(nopsSent, std::vector<int32_t>{5});
}

// The other process never lets go: the wait ends at the bound (the default of the
// setting here: no preferences are loaded) and says so. Each wait step takes a second
// of the fake clock.
TEST_F(PollTest, SharedLockWaitGivesUpAtItsBound) {
  PollIPCHooks hooks = {
      [](bool) {
        // The lock is never cleared here, and nothing else moves the clock, so the number of steps
        // measures the length of the wait.
        waitSteps++;
        fakeNowUS += 1000000;
      },
      []() -> int32_t { return 3; },
      [](int32_t) {},
  };
  Poll_SetIPCHooks(&hooks);
  sharedLock = {1, 0};
  waitSteps = 0;
  EXPECT_FALSE(Poll_SharedLockAcquire(&sharedLock));
  // Each step takes 1000 ms, so the bound in milliseconds divided by 1000 is the number of steps.
  EXPECT_EQ(waitSteps, POLL_SHARED_LOCK_TIMEOUT_DEFAULT_MS / 1000);
  EXPECT_EQ(sharedLock.lock, 1u);     // still the other's
  EXPECT_EQ(sharedLock.waiters, 0u);  // we no longer wait
}

using PollDeathTest = PollTest;

// EXPECT_EXIT runs its statement in a child process, so a fatal call, or the cleared state pointer
// below, leaves this process as it was.
TEST_F(PollDeathTest, MisuseIsFatalWithItsNumber) {
  Counter c;
  const char *bug = "SLAVE PANIC: .*BUG F\\(581\\):[0-9]+ bugNr=";
  EXPECT_EXIT(Poll_CallbackDevice(Count, &c, 256, false), testing::ExitedWithCode(1), std::string(bug) + "289");
  EXPECT_EXIT(Poll_CallbackDevice(Count, &c, -1, false), testing::ExitedWithCode(1), std::string(bug) + "289");
  EXPECT_EXIT(Poll_CallbackRealTime(Count, &c, -1, false), testing::ExitedWithCode(1), std::string(bug) + "2430");
  // Adding the largest delay to the current time does not fit in a signed 64-bit deadline, so it
  // must be refused and not wrap round.
  EXPECT_EXIT(Poll_CallbackRealTime(Count, &c, INT64_MAX, false), testing::ExitedWithCode(1),
              std::string(bug) + "1319");
  EXPECT_EXIT(
      {
        ProcessGlobals_Get()->poll = nullptr;
        Poll_CallbackRealTime(Count, &c, 0, false);
      },
      testing::ExitedWithCode(1), std::string(bug) + "5315");
  const char *ni = "SLAVE PANIC: .*NOT_IMPLEMENTED F\\(581\\):[0-9]+";
  // No time hooks are set in this test, so virtual and dual timers cannot be registered.
  EXPECT_EXIT(Poll_CallbackVirtualTime(Count, &c, 0, false), testing::ExitedWithCode(1), ni);
  EXPECT_EXIT(Poll_CallbackDualTime(Count, &c, 0, false, 1), testing::ExitedWithCode(1), ni);
  // A real-time timer cannot be registered for the IPC class, which matches the IPC pass running
  // no timers.
  EXPECT_EXIT(Poll_Callback(POLL_CS_IPC, 0, Count, &c, POLL_REALTIME, 0, 0), testing::ExitedWithCode(1), ni);
}

TEST_F(PollDeathTest, SelectOnAClosedDescriptorIsFatal) {
  Counter c;
  // The pipe is opened and closed inside the child. Status 2 marks a failed setup, so it cannot be
  // mistaken for the expected status 1.
  EXPECT_EXIT(
      {
        int p[2];
        if (pipe(p) != 0) _exit(2);
        Poll_CallbackDevice(Count, &c, p[0], true);
        close(p[0]);
        Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
      },
      testing::ExitedWithCode(1), "SLAVE PANIC: .*BUG F\\(581\\):[0-9]+ bugNr=5543");
}

}  // namespace
