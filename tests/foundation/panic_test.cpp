// Panic: its texts on standard error and in the log, the message it shows, and how the
// process ends in each role. Every case runs in a forked child.
#include "foundation/panic.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/sig.h"
#include "msgsig_support.h"

namespace {

using msgsig::RunChild;

// The IPC side as a test sees it: a role, a QEL process that may or may not end us.
uint32_t role;
// Counts the WaitStep calls since ConnectAs. These variables are set inside the forked child, so
// the test process and later cases don't see the changes.
int waitSteps;
int endAfterSteps;  // 0: the QEL process never ends us
// The name that appears in parentheses in the panic line; without this hook the parentheses stay
// empty.
const char *ThreadName(void) { return "UI"; }
bool QelConnected(void) { return true; }
uint32_t Role(void) { return role; }
// Prints a mark instead of sending anything, so its place in standard error shows when it was
// called relative to the message.
void SendQELExit(void) { fprintf(stderr, "[QEL_Exit sent]\n"); }
// Counts before comparing, so with endAfterSteps at 3 the third call ends the process, and 0 never
// matches because the first call already makes it 1. Exit code 42 can't be confused with the 1
// that Panic itself uses.
void WaitStep(bool dispatchAll) {
  if (!dispatchAll) fprintf(stderr, "[wait step without dispatch]\n");
  if (++waitSteps == endAfterSteps) _exit(42);  // the QEL process ended this process
}
void CloseAll(void) { fprintf(stderr, "[IPC closed]\n"); }

// The tag shows which of the two post hooks Panic chose, along with the message id.
int TagPost(MsgType, const char *id, const char *text) {
  fprintf(stderr, "[post %s] %s\n", id, text);
  return 0;
}
int TagPostLocal(MsgType, const char *id, const char *text) {
  fprintf(stderr, "[postLocal %s] %s\n", id, text);
  return 0;
}

// Sets up the role and installs all three sets of hooks. It must run in the child before Panic.
// The message hooks start as a copy of the console's, so only the two post entries differ from the
// defaults.
void ConnectAs(uint32_t roles, int endAfter) {
  role = roles;
  endAfterSteps = endAfter;
  waitSteps = 0;
  LogHooks log = {};
  log.ownThreadName = ThreadName;
  log.qelConnected = QelConnected;
  Log_SetHooks(&log);
  PanicIPCHooks ipc = {Role, SendQELExit, WaitStep, CloseAll};
  Panic_SetIPCHooks(&ipc);
  MsgHookTable hooks = *Msg_ConsoleHooks();
  hooks.post = TagPost;
  hooks.postLocal = TagPostLocal;
  Msg_SetHooks(&hooks);
}

// The child ends in Panic or in RunChild's _exit and never reaches TearDown, so the directory and
// its log are still there for the test process to read.
class PanicTest : public msgsig::TempHome {};

// The expected line number is worked out as __LINE__ - 3, counted back to the PANIC_BUG line.
// Adding or removing a line between the two breaks the test, so keep the distance at three.
TEST_F(PanicTest, WithoutIPCPrintsTheLineShowsTheMessageAndExitsOne) {
  auto r = RunChild([]() -> int {
    Msg_Append("msg.test.pending", "Something else went wrong.\n");
    PANIC_BUG("F(9)", 77);
  });
  EXPECT_TRUE(r.Exited(1)) << r.status;
  std::string bug = "BUG F(9):" + std::to_string(__LINE__ - 3) + " bugNr=77\n";
  // The line goes out bare first, then again inside the framed message, which opens with the text
  // that was already pending and closes with the log's path.
  EXPECT_EQ(r.err,
            "Halvex SLAVE PANIC: () " + bug +
                "\n-----------\nError:\nSomething else went wrong.\n\nHalvex Remote Console SLAVE "
                "PANIC: ()\n\n" +
                bug + "\nPlease file an incident and include the contents of the log file:\n" +
                logPath + "\n-----------\n\n");
  std::string log = Log();
  EXPECT_NE(log.find(bug), std::string::npos);
  EXPECT_NE(log.find("Backtrace:"), std::string::npos);
  EXPECT_NE(log.find("Panic from remote UI/MKS -- VM keeps running\n"), std::string::npos);
}

TEST_F(PanicTest, FixedFormsCarryTheirTagAndLine) {
  // Each expected text takes its line number from __LINE__, so the panic and its text must stay on
  // the same source line.
  struct Case {
    void (*panic)(void);
    std::string text;
  } cases[] = {
      {[] { PANIC_NOT_IMPLEMENTED("F(1)"); }, "NOT_IMPLEMENTED F(1):" + std::to_string(__LINE__)},
      {[] { PANIC_PANIC("F(2)"); }, "PANIC F(2):" + std::to_string(__LINE__)},
      {[] { Panic_CoreDump(); }, "Panic_CoreDump"},
  };
  for (const Case &c : cases) {
    // Returning 0 here would show up as exit code 0, so the 1 expected below also proves that the
    // panic didn't return.
    auto r = RunChild([&c] {
      c.panic();
      return 0;
    });
    EXPECT_TRUE(r.Exited(1));
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.err.rfind("Halvex SLAVE PANIC: () " + c.text + "\n", 0), 0u) << r.err;
  }
}

// This role uses the post hook and closes IPC only after the message has been shown. The exact
// comparison also shows that no QEL_Exit is sent.
TEST_F(PanicTest, RemoteRoleClosesIPCAndExitsOne) {
  auto r = RunChild([]() -> int {
    ConnectAs(0x40000, 0);  // remote user interface
    Panic("plain %s\n", "text");
  });
  EXPECT_TRUE(r.Exited(1));
  EXPECT_EQ(r.err,
            "Halvex SLAVE PANIC: (UI) plain text\n"
            "[post msg.log.slavepanic] Halvex Remote Console SLAVE PANIC: (UI)\n\nplain text\n\n"
            "Please file an incident and include the contents of the log file:\n" +
                logPath + "\n[IPC closed]\n");
}

// The child must leave with 42, from the third WaitStep, and not with Panic's own 1. Every wait
// has to dispatch, or the stub would have printed its complaint.
TEST_F(PanicTest, LocalRoleAsksTheQELProcessToEndIt) {
  auto r = RunChild([]() -> int {
    ConnectAs(0x20000, 3);  // local user interface; the QEL process acts at step 3
    Panic("local\n");
  });
  EXPECT_TRUE(r.Exited(42)) << r.status << r.err;
  EXPECT_NE(r.err.find("[post msg.log.slavepanic]"), std::string::npos);
  EXPECT_NE(r.err.find("[QEL_Exit sent]\n"), std::string::npos);
  EXPECT_EQ(r.err.find("wait step without dispatch"), std::string::npos);
  EXPECT_NE(Log().find("Panic from trusted process, QEL_Exit\n"), std::string::npos);
}

// Nobody ends the process, so Panic stops waiting after the 50 ms set here and exits with 1.
// Panic_SetPostRemote(false) moves the message from the post hook to postLocal.
TEST_F(PanicTest, LocalRoleGivesUpOnASilentQELProcessAfterTheSetting) {
  auto r = RunChild([]() -> int {
    ConnectAs(0x80000, 0);
    Preference_SetLong(50, PANIC_QEL_WAIT_KEY);
    Panic_SetPostRemote(false);
    Panic("silent\n");
  });
  EXPECT_TRUE(r.Exited(1)) << r.status;
  EXPECT_NE(r.err.find("[postLocal msg.log.slavepanic]"), std::string::npos);
  EXPECT_NE(r.err.find("[QEL_Exit sent]\n(UI): QEL did not end this process within 50 ms, exiting.\n"),
            std::string::npos)
      << r.err;
}

TEST_F(PanicTest, LocalRoleWithoutAQELProcessExitsOne) {
  auto r = RunChild([]() -> int {
    ConnectAs(0x20000, 0);
    // Replaces the log hooks that ConnectAs installed, so this must come after it. Without
    // qelConnected the QEL process counts as gone: the message goes to postLocal and no QEL_Exit
    // is sent.
    LogHooks log = {};  // nobody connected
    log.ownThreadName = ThreadName;
    Log_SetHooks(&log);
    Panic("alone\n");
  });
  EXPECT_TRUE(r.Exited(1));
  EXPECT_NE(r.err.find("[postLocal msg.log.slavepanic]"), std::string::npos);
  const std::string last = "(UI): QEL is already dead, exiting.\n";
  // Guards the subtraction below, which would wrap around if the output were shorter than the
  // expected ending.
  ASSERT_GE(r.err.size(), last.size());
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
  EXPECT_EQ(r.err.find("QEL_Exit"), std::string::npos);
}

// The hook that should show the first message panics itself. The second panic prints its line and
// "Panic loop" and exits without calling the hook again, which would otherwise recurse without
// end.
TEST_F(PanicTest, PanicInsidePanicEndsAtOnce) {
  auto r = RunChild([]() -> int {
    MsgHookTable hooks = *Msg_ConsoleHooks();
    hooks.postLocal = [](MsgType, const char *, const char *) -> int { Panic("second\n"); };
    Msg_SetHooks(&hooks);
    Panic("first\n");
  });
  EXPECT_TRUE(r.Exited(1));
  EXPECT_EQ(r.err, "Halvex SLAVE PANIC: () first\nHalvex SLAVE PANIC: () second\nPanic loop\n");
  EXPECT_NE(Log().find("second\n"), std::string::npos);
  EXPECT_NE(Log().find("Panic loop\n"), std::string::npos);
}

// Core dump on panic comes after the message, whatever "signal.coreDump" says.
TEST_F(PanicTest, CoreDumpOnPanicAbortsAfterTheMessage) {
  // Runs once with Panic_SetCoreDump and once with the preference; either must be enough, although
  // signal.coreDump is switched off before Sig_Init.
  for (bool byPreference : {false, true}) {
    auto r = RunChild([byPreference]() -> int {
      Preference_SetBool(false, "signal.coreDump");
      Sig_Init();
      if (byPreference) {
        Preference_SetBool(true, "coreDumpOnPanic");
      } else {
        Panic_SetCoreDump(true);
      }
      Panic("dump me\n");
    });
    EXPECT_TRUE(r.Signaled(SIGABRT)) << r.status << r.err;
    // The closing rule of the frame is present, so the message was complete before the abort.
    EXPECT_NE(r.err.find("-----------\n\n"), std::string::npos) << r.err;
  }
  // The settings above were made in other children, so a fresh one must still report core dumps as
  // off.
  auto r = RunChild([] { return Panic_GetCoreDump() ? 1 : 0; });
  EXPECT_TRUE(r.Exited(0));
}

}  // namespace
