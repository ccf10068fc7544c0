// Signals: deferred delivery from the poll loop, the crash path and its exit statuses,
// the probe guard, misuse, and the dispositions that Sig_Init leaves behind. Sig_Init
// changes the whole process, so every case runs in a forked child.
#include "foundation/sig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/hostinfo.h"
#include "foundation/poll.h"
#include "msgsig_support.h"

namespace {

using msgsig::RunChild;

// Inside a child: report the failed condition on standard error and end with 1.
#define CHILD_CHECK(cond)                                             \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      return 1;                                                       \
    }                                                                 \
  } while (0)

// Starts at 0 in each case, because the child that counts is forked from a test process that never
// delivers a signal itself.
int deliveries;
// The data has to point at an int, which receives the number of the last signal delivered.
void CountDelivery(int signal, void *data) {
  deliveries++;
  *static_cast<int *>(data) = signal;
}

// The byte in the pipe stays unread, and that is what keeps the descriptor readable pass after
// pass.
void Noop(void *) {}

// A descriptor that is always readable keeps each pass of the IPC class from waiting in
// select(), so a pass is one run of the main-loop steps.
void MakePassesQuick(void) {
  // Both ends stay open until the child ends. The registration is periodic, so it serves all later
  // passes too.
  int p[2];
  if (pipe(p) == 0 && write(p[1], "x", 1) == 1) {
    Poll_Callback(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Noop, nullptr, POLL_DEVICE, p[0], 0);
  }
}
// Uses the same class as the pipe registered in MakePassesQuick; an idle pass would otherwise sit
// in select().
void Pass(void) { Poll_Loop(false, nullptr, POLL_CLASS_IPC); }

// The search goes on one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class SigTest : public msgsig::TempHome {};

TEST_F(SigTest, DeferredSignalRunsFromTheLoopOneDeliveryAtATime) {
  auto r = RunChild([] {
    CHILD_CHECK(Sig_Init());
    static int seen = 0;
    Sig_Callback(SIGUSR1, SIG_MODE_DEFERRED, CountDelivery, &seen);
    MakePassesQuick();
    // raise() returns after the handler has run, so the three signals arrive one by one and are
    // not merged into one.
    for (int i = 0; i < 3; i++) raise(SIGUSR1);
    CHILD_CHECK(deliveries == 0);  // nothing runs inside the handler
    Pass();
    CHILD_CHECK(deliveries == 1 && seen == SIGUSR1);
    Pass();
    CHILD_CHECK(deliveries == 1);  // busy until the callback continues
    // Each Sig_Continue lets one more of the pending signals through, which brings the count to 2
    // and then 3.
    for (int expected = 2; expected <= 3; expected++) {
      Sig_Continue(SIGUSR1);
      Pass();
      CHILD_CHECK(deliveries == expected);
    }
    // All three have been delivered, so a further continue and pass must not invent a fourth.
    Sig_Continue(SIGUSR1);
    Pass();
    CHILD_CHECK(deliveries == 3);
    return 0;
  });
  EXPECT_TRUE(r.Exited(0)) << r.err;
}

TEST_F(SigTest, BackToCrashModeDropsPendingDeliveries) {
  auto r = RunChild([] {
    Sig_Init();
    static int seen = 0;
    Sig_Callback(SIGUSR2, SIG_MODE_DEFERRED, CountDelivery, &seen);
    MakePassesQuick();
    raise(SIGUSR2);
    raise(SIGUSR2);
    // Two deliveries are pending here. The change to crash mode throws both away, so the same
    // callback, registered again, finds nothing to run.
    Sig_Callback(SIGUSR2, SIG_MODE_CRASH, nullptr, nullptr);
    Sig_Callback(SIGUSR2, SIG_MODE_DEFERRED, CountDelivery, &seen);
    Pass();
    CHILD_CHECK(deliveries == 0);
    return 0;
  });
  EXPECT_TRUE(r.Exited(0)) << r.err;
  // One line is logged for the signal, although two deliveries were dropped.
  EXPECT_EQ(Count(Log(), "Dropping unhandled signal 12.\n"), 1u);
}

TEST_F(SigTest, IgnoreCallbackLogsAndContinuesAndImmediateRunsInTheHandler) {
  auto r = RunChild([] {
    Sig_Init();
    static char why[] = "testing";
    Sig_Callback(SIGUSR1, SIG_MODE_DEFERRED, Sig_IgnoreCallback, why);
    Sig_Callback(SIGALRM, SIG_MODE_DEFERRED, Sig_IgnoreCallback, nullptr);
    static int seen = 0;
    Sig_Callback(SIGUSR2, SIG_MODE_IMMEDIATE, CountDelivery, &seen);
    MakePassesQuick();
    raise(SIGUSR1);
    // Both deliveries of SIGUSR1 come out in the single pass below, because Sig_IgnoreCallback
    // lets the signal continue by itself.
    raise(SIGUSR1);
    raise(SIGALRM);
    raise(SIGUSR2);
    // Checked before any pass has run, so the immediate callback can only have run inside the
    // handler.
    CHILD_CHECK(deliveries == 1 && seen == SIGUSR2);
    Pass();
    return 0;
  });
  EXPECT_TRUE(r.Exited(0)) << r.err;
  std::string log = Log();
  EXPECT_EQ(Count(log, "Ignored signal 10 -- pid "), 2u);
  // The text comes from the callback's data. SIGALRM was registered with null and adds no such
  // text, so the count stays at 2.
  EXPECT_EQ(Count(log, " (testing).\n"), 2u);
  EXPECT_EQ(Count(log, "Ignored signal 14 -- pid "), 1u);
  // The lower signal number runs first.
  EXPECT_LT(log.find("Ignored signal 10"), log.find("Ignored signal 14"));
}

// HUP, INT and TERM log one line, run the crash hook and end through the default action.
TEST_F(SigTest, EndingSignalsLogOneLineRunTheCrashHookAndTerminate) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    // Emptied for each signal, since the counts below would otherwise include lines of the round
    // before.
    ASSERT_EQ(truncate(logPath.c_str(), 0), 0);
    auto r = RunChild([sig] {
      Sig_Init();
      Sig_SetCrashHook([](int s, void *data) { fprintf(stderr, "crash hook %d %s\n", s, (const char *)data); },
                       (void *)"data");
      raise(sig);
      // Reached only if raise() returns; the child then exits with 3 and the check for death by
      // the signal fails.
      return 3;
    });
    EXPECT_TRUE(r.Signaled(sig)) << sig << " status " << r.status << r.err;
    EXPECT_EQ(r.err, "crash hook " + std::to_string(sig) + " data\n");
    std::string log = Log();
    EXPECT_EQ(Count(log, "Caught signal " + std::to_string(sig) + " -- pid "), 1u) << log;
    EXPECT_EQ(Count(log, "(eip 0x"), 1u);
    // No register dump for these signals, unlike the crash path in the next test.
    EXPECT_EQ(Count(log, "SIGNAL"), 0u);
  }
}

// The preference chooses between abort and panic. The hook's answer decides whether the core line
// is logged: with the preference on and the hook saying no, the process still aborts but the line
// is missing.
TEST_F(SigTest, CrashDumpsRegistersThenCoreDumpsOrPanics) {
  struct Case {
    bool coreDump;
    bool allowed;
    bool abort;
    // Null where the log must not contain the core line.
    const char *coreLine;
  } cases[] = {
      {true, true, true, "Dumping Core...\n"},
      {true, false, true, nullptr},
      {false, true, false, nullptr},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(truncate(logPath.c_str(), 0), 0);
    auto r = RunChild([&c] {
      Preference_SetBool(c.coreDump, "signal.coreDump");
      Sig_Init();
      // Static because the hook lambda captures nothing, so it cannot reach the case directly.
      static bool allowed;
      allowed = c.allowed;
      SigHooks hooks = {[] { return allowed; }};
      Sig_SetHooks(&hooks);
      Sig_SetCoreDumpHook([](int s, void *) { fprintf(stderr, "core hook %d\n", s); }, nullptr);
      raise(SIGSEGV);
      return 3;
    });
    std::string log = Log();
    EXPECT_EQ(Count(log, "Caught signal 11 -- pid "), 1u);
    EXPECT_EQ(Count(log, "SIGNAL: eip 0x"), 1u);
    EXPECT_EQ(Count(log, "SIGNAL eax 0x"), 1u);
    EXPECT_EQ(Count(log, "SIGNAL stack 0x"), 8u);
    if (c.abort) {
      EXPECT_TRUE(r.Signaled(SIGABRT)) << r.status << r.err;
      EXPECT_EQ(r.err, "core hook 11\n");
    } else {
      EXPECT_TRUE(r.Exited(1)) << r.status;
      // rfind with position 0 matches at the very start alone, so this is a prefix test. It also
      // shows that the core hook printed nothing first.
      EXPECT_EQ(r.err.rfind("Halvex SLAVE PANIC: () Exiting on unexpected signal.\n", 0), 0u) << r.err;
    }
    EXPECT_EQ(Count(log, "Dumping Core...\n"), c.coreLine ? 1u : 0u);
  }
}

TEST_F(SigTest, ProbeGuardReturnsTheSignalOfAFault) {
  auto r = RunChild([] {
    Sig_Init();
    long page = sysconf(_SC_PAGESIZE);
    // SEGV: a page without access. BUS: a mapping of an empty file.
    void *none = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char name[] = "/tmp/sigbus-XXXXXX";
    int fd = mkstemp(name);
    // The name goes at once, while the open descriptor keeps the empty file usable for the
    // mapping.
    unlink(name);
    void *beyond = mmap(nullptr, page, PROT_READ, MAP_PRIVATE, fd, 0);
    CHILD_CHECK(none != MAP_FAILED && beyond != MAP_FAILED);
    struct {
      volatile char *at;
      int expected;
    } probes[] = {{(volatile char *)none, SIGSEGV}, {(volatile char *)beyond, SIGBUS}};
    for (auto &p : probes) {
      for (int round = 0; round < 2; round++) {  // the guard works again after a fault
        // sigsetjmp first returns 0, which leads to the probe. After a fault it returns again,
        // this time with the signal number. The 1 saves the signal mask, so the jump out of the
        // handler unblocks the signal; without that the second round could not catch its fault.
        // The call stands in this frame because the frame must still be live when the jump comes.
        volatile int got = SigGuardSet(sigsetjmp(*SigGuardBuffer(), 1));
        if (got == 0) {
          (void)*p.at;
          // Takes the guard down when the read went through. After a fault this line is skipped.
          SigGuardClear();
        }
        CHILD_CHECK(got == p.expected);
      }
    }
    // A guarded stretch without a fault gives 0, even after the four faults before it.
    volatile int got = SigGuardSet(sigsetjmp(*SigGuardBuffer(), 1));
    if (got == 0) SigGuardClear();
    CHILD_CHECK(got == 0);
    return 0;
  });
  EXPECT_TRUE(r.Exited(0)) << r.status << r.err;
}

TEST_F(SigTest, MisuseIsFatal) {
  struct Case {
    void (*misuse)(void);
    const char *text;
  } cases[] = {
      {[] {
         // Going from one callback mode to another without passing through crash mode is refused.
         Sig_Callback(SIGUSR1, SIG_MODE_DEFERRED, CountDelivery, nullptr);
         Sig_Callback(SIGUSR1, SIG_MODE_IMMEDIATE, CountDelivery, nullptr);
       },
       "bugNr=5516\n"},
      {[] { Sig_Callback(SIGUSR1, SIG_MODE_REFUSED, CountDelivery, nullptr); }, "NOT_IMPLEMENTED F(583):"},
      {[] {
         // The crash hook can be set once; a second call is fatal even with the same function.
         Sig_SetCrashHook(CountDelivery, nullptr);
         Sig_SetCrashHook(CountDelivery, nullptr);
       },
       "bugNr=5499\n"},
  };
  for (const Case &c : cases) {
    auto r = RunChild([&c] {
      Sig_Init();
      c.misuse();
      // If the misuse is not fatal the child exits with 0, and the check for status 1 fails.
      return 0;
    });
    EXPECT_TRUE(r.Exited(1)) << c.text;
    EXPECT_EQ(r.err.rfind("Halvex SLAVE PANIC: () ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

// CHLD stays at its default action, so a child this process started can be waited for
// even when whoever started us left CHLD ignored; PIPE, TTIN and TTOU are ignored.
TEST_F(SigTest, InitLeavesChildrenWaitableAndIgnoresPipe) {
  auto r = RunChild([] {
    // With SIGCHLD ignored the kernel discards the status of ended children and waiting for one
    // fails. Sig_Init has to undo this for the exit status 3 below to arrive.
    signal(SIGCHLD, SIG_IGN);
    CHILD_CHECK(Sig_Init());
    // A second call also succeeds and logs one line, which is checked at the end.
    CHILD_CHECK(Sig_Init());
    int status = Hostinfo_Execute("exit 3", true);
    CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    int p[2];
    CHILD_CHECK(pipe(p) == 0);
    // Without a reader the write raises SIGPIPE, whose default action would end the child.
    // Ignored, it leaves a failed write with EPIPE.
    close(p[0]);
    CHILD_CHECK(write(p[1], "x", 1) < 0 && errno == EPIPE);
    struct sigaction sa;
    sigaction(SIGTTOU, nullptr, &sa);
    CHILD_CHECK(sa.sa_handler == SIG_IGN);
    return 0;
  });
  EXPECT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(Count(Log(), "Sig_Init already initialized \n"), 1u);
}

}  // namespace
