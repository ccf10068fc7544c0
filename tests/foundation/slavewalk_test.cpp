/*
 * Drives the table walk through fake hooks and compares the exact order of what it does. The hooks
 * and the fake init and exit functions all write to one transcript, and the wait hook takes its
 * next answer from a queue that the test fills first. The fixture installs these hooks and a
 * message recorder before each of its tests, puts things back afterwards and then demands that no
 * answer is left over. The tests without the fixture cover row insertion, the run-time tables, the
 * IPC hook behind one row and the process globals.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/slavewalk.h"

namespace {

// One transcript of what the walk did: module calls, messages to the fake QEL process
// and posted errors, in order.
std::vector<std::string> transcript;
// The fake QEL process's answers, one per wait, in order.
std::deque<bool> answers;
int postCount;
std::string postedText;
MsgType postedType;

void Note(const std::string &s) { transcript.push_back(s); }

// The initializers are positional, so their order must follow the struct's members. The last hook
// supplies the id 4 that the walk hands to the First, Last and Barrier hooks, which is why those
// transcript lines end in 4.
const SlaveBarrierHooks kFakeQEL = {
    [](const char *walk, int32_t id) { Note("First " + std::string(walk) + " " + std::to_string(id)); },
    [](const char *walk, int32_t id) { Note("Last " + std::string(walk) + " " + std::to_string(id)); },
    [](const char *walk, const char *point, int32_t id) {
      Note("Barrier " + std::string(walk) + " " + point + " " + std::to_string(id));
    },
    [](const char *walk) { Note("Fail " + std::string(walk)); },
    [](bool dispatchAll) {
      EXPECT_TRUE(dispatchAll);
      // On an empty queue the assertion returns from the lambda at once, so front() is not called
      // on an empty deque.
      ASSERT_FALSE(answers.empty()) << "the walk waits for more answers than the test gives";
      bool a = answers.front();
      answers.pop_front();
      // The answer arrives from inside the wait step itself, so one step is enough for each wait
      // and one queue entry is used per question.
      BarrierDone(a ? 1 : 0);
    },
    []() -> int32_t { return 4; },
};

bool InitA() { Note("init A"); return true; }
bool InitB() { Note("init B"); return true; }
// Fails with a message still pending, which is what makes the walk post an error; InitFailsQuietly
// is its counterpart without one.
bool InitFailsWithMessage() {
  Note("init C");
  Msg_Append("msg.test.c", "C could not start.\n");
  return false;
}
bool InitFailsQuietly() { Note("init C"); return false; }
bool InitLeavesMessage() {
  Note("init M");
  Msg_Append("msg.test.m", "just so you know\n");
  return true;
}
bool InitD() { Note("init D"); return true; }
void ExitA() { Note("exit A"); }
void ExitB() { Note("exit B"); }
void ExitC() { Note("exit C"); }
void ExitD() { Note("exit D"); }

// Installed for both the post and the postLocal hook, so postCount rises whichever route the
// message layer takes. The text is copied into a string because the pointer need not outlive the
// call.
int RecordPost(MsgType type, const char *, const char *text) {
  postCount++;
  postedType = type;
  postedText = text;
  return 0;
}

class SlaveWalkTest : public testing::Test {
 protected:
  void SetUp() override {
    Poll_Init();
    transcript.clear();
    answers.clear();
    postCount = 0;
    postedText.clear();
    Msg_Reset(false);
    Msg_GetHooks(&savedHooks_);
    // Starts from a copy of the current table so that the hooks not replaced here keep working;
    // TearDown puts the saved table back.
    MsgHookTable hooks = savedHooks_;
    hooks.post = RecordPost;
    hooks.postLocal = RecordPost;
    Msg_SetHooks(&hooks);
    Slave_SetBarrierHooks(&kFakeQEL);
  }
  void TearDown() override {
    Slave_SetBarrierHooks(nullptr);
    Msg_SetHooks(&savedHooks_);
    // One test replaces the clock. Undoing that here also covers a test that stops early at a
    // failed assertion.
    Hostinfo_SetSeams(nullptr);
    EXPECT_TRUE(answers.empty()) << "the walk asked fewer questions than expected";
  }
  MsgHookTable savedHooks_;
};

using Transcript = std::vector<std::string>;

TEST_F(SlaveWalkTest, EmptyTableAsksTheQELProcessOnlyWithABarrierName) {
  // A zeroed row has a null name and ends the table, so this table has no modules at all.
  SlaveWalkEntry empty[1] = {};
  for (bool last : {true, false}) {
    transcript.clear();
    // Even an empty walk asks three questions when it has a barrier name: First, SlaveEnd and
    // Last. The third answer alone varies here, and the walk's result follows it.
    answers = {true, true, last};
    EXPECT_EQ(Slave_WalkTable(empty, true, "Init"), last);
    EXPECT_EQ(transcript, (Transcript{"First Init 4", "Barrier Init SlaveEnd 4", "Last Init 4"}));
  }
  transcript.clear();
  EXPECT_TRUE(Slave_WalkTable(empty, true, nullptr));
  EXPECT_TRUE(Slave_WalkTable(empty, false, nullptr));
  EXPECT_TRUE(transcript.empty());
}

// C's failure keeps D from starting, but SlaveEnd and Last are still asked. Last's FALSE then runs
// the exits in reverse order, B before A. C gets no exit call because its own init did not
// succeed.
TEST_F(SlaveWalkTest, FailedThirdInitIsPostedOnceAndTheQELProcessDecides) {
  SlaveWalkEntry table[] = {
      {"A", InitA, ExitA}, {"B", InitB, ExitB}, {"C", InitFailsWithMessage, ExitC}, {"D", InitD, ExitD}, {}};
  answers = {true, true, false};  // First, SlaveEnd, Last
  EXPECT_FALSE(Slave_WalkTable(table, true, "Init"));
  EXPECT_EQ(transcript, (Transcript{"First Init 4", "init A", "init B", "init C", "Fail Init",
                                    "Barrier Init SlaveEnd 4", "Last Init 4", "exit B", "exit A"}));
  EXPECT_EQ(postCount, 1);
  EXPECT_EQ(postedType, MSG_ERROR);
  // The pending message and the line naming the module are joined into one post, with the module's
  // own text first.
  EXPECT_EQ(postedText, "C could not start.\nModule \"C\" initialization failed.");
  EXPECT_FALSE(Msg_Present());

  // The QEL process may overrule the failure: nothing is taken down then.
  transcript.clear();
  answers = {true, true, true};
  // The walk returns true although C failed, and D is still not started.
  EXPECT_TRUE(Slave_WalkTable(table, true, "Init"));
  EXPECT_EQ(transcript, (Transcript{"First Init 4", "init A", "init B", "init C", "Fail Init",
                                    "Barrier Init SlaveEnd 4", "Last Init 4"}));
}

// With no barrier name there is no Last answer to wait for, so the failure itself decides: the
// exits run straight away and the result is false.
TEST_F(SlaveWalkTest, WithoutABarrierNameAFailureUnwindsAtOnce) {
  SlaveWalkEntry table[] = {
      {"A", InitA, ExitA}, {"B", InitB, ExitB}, {"C", InitFailsWithMessage, ExitC}, {"D", InitD, ExitD}, {}};
  EXPECT_FALSE(Slave_WalkTable(table, true, nullptr));
  EXPECT_EQ(transcript, (Transcript{"init A", "init B", "init C", "exit B", "exit A"}));
  EXPECT_EQ(postCount, 1);

  // A failure without a pending message posts nothing.
  transcript.clear();
  table[2].init = InitFailsQuietly;
  EXPECT_FALSE(Slave_WalkTable(table, true, nullptr));
  EXPECT_EQ(transcript, (Transcript{"init A", "init B", "init C", "exit B", "exit A"}));
  // The count is not reset between the two walks, so it stays at the 1 from the first.
  EXPECT_EQ(postCount, 1);
}

// A leftover message does not count as a failure: the walk goes on to A, posts nothing and clears
// the message, so it cannot be attached to a later module's error.
TEST_F(SlaveWalkTest, SuccessfulInitWithAPendingMessageIsLoggedNotShown) {
  SlaveWalkEntry table[] = {{"M", InitLeavesMessage, nullptr}, {"A", InitA, nullptr}, {}};
  EXPECT_TRUE(Slave_WalkTable(table, true, nullptr));
  EXPECT_EQ(transcript, (Transcript{"init M", "init A"}));
  EXPECT_EQ(postCount, 0);
  EXPECT_FALSE(Msg_Present());
}

// Covers three special rows: one without functions, which does nothing, one whose init is a
// barrier marker and one whose exit is a barrier marker. A marker row's name becomes the barrier
// point reported to the hook.
TEST_F(SlaveWalkTest, BarrierRowsAndEmptyRows) {
  SlaveWalkEntry table[] = {
      {"A", InitA, ExitA},
      {"Empty", nullptr, nullptr},
      {"Mem1", SlaveWalkTable_Barrier, nullptr},
      {"B", InitB, ExitB},
      {"Down", nullptr, SlaveWalkTable_ExitBarrier},
      {"D", InitD, ExitD},
      {},
  };
  // The QEL process stops the walk at "Mem1"; the walk still ends with SlaveEnd and
  // Last, and Last's FALSE takes down what was started before the stop.
  answers = {true, false, true, false};
  // The four answers go to First, Mem1, SlaveEnd and Last. B and D lie behind the refused barrier
  // and were never started, so A is the only module to exit.
  EXPECT_FALSE(Slave_WalkTable(table, true, "PowerOn"));
  EXPECT_EQ(transcript, (Transcript{"First PowerOn 4", "init A", "Barrier PowerOn Mem1 4",
                                    "Barrier PowerOn SlaveEnd 4", "Last PowerOn 4", "exit A"}));

  // A full pass, then the exit pass in reverse with its own barrier point; its Last
  // answer is ignored.
  transcript.clear();
  answers = {true, true, true, true};
  EXPECT_TRUE(Slave_WalkTable(table, true, "PowerOn"));
  // The exit pass asks three questions, First, Down and Last, and has no SlaveEnd. Mem1 is silent
  // here because its marker sits in the init column, just as Down was silent on the way in.
  answers = {true, true, false};
  EXPECT_TRUE(Slave_WalkTable(table, false, "PowerOn"));
  EXPECT_EQ(transcript, (Transcript{"First PowerOn 4", "init A", "Barrier PowerOn Mem1 4", "init B", "init D",
                                    "Barrier PowerOn SlaveEnd 4", "Last PowerOn 4", "First PowerOn 4", "exit D",
                                    "Barrier PowerOn Down 4", "exit B", "exit A", "Last PowerOn 4"}));

  // Without a barrier name the markers are skipped.
  transcript.clear();
  EXPECT_TRUE(Slave_WalkTable(table, true, nullptr));
  EXPECT_TRUE(Slave_WalkTable(table, false, nullptr));
  EXPECT_EQ(transcript, (Transcript{"init A", "init B", "init D", "exit D", "exit B", "exit A"}));
}

// The inner walk runs in the middle of the outer walk's First wait and uses up the first three
// answers. Its finished waits must not count as an answer to the outer one.
TEST_F(SlaveWalkTest, ANestedBarrierWaitLeavesTheOuterWaitIntact) {
  // Static because the lambda becomes a plain function pointer and cannot capture. It is set again
  // on the next line because a static is initialized once per process, not once per run of the
  // test.
  static bool nestOnce;
  nestOnce = true;
  SlaveBarrierHooks hooks = kFakeQEL;
  hooks.waitStep = [](bool dispatchAll) {
    if (nestOnce) {  // a handler that runs during the outer wait walks a table itself
      nestOnce = false;
      SlaveWalkEntry empty[1] = {};
      EXPECT_TRUE(Slave_WalkTable(empty, true, "Inner"));
      // Leaves the outer wait unanswered, so the outer walk has to call the step again, and that
      // call takes the fourth answer.
      return;
    }
    kFakeQEL.waitStep(dispatchAll);
  };
  Slave_SetBarrierHooks(&hooks);
  SlaveWalkEntry empty[1] = {};
  answers = {true, true, true, /* outer: */ true, true, false};
  // The outer result is false, from the last answer, although every inner answer was true.
  EXPECT_FALSE(Slave_WalkTable(empty, true, "Outer"));
  EXPECT_EQ(transcript, (Transcript{"First Outer 4", "First Inner 4", "Barrier Inner SlaveEnd 4", "Last Inner 4",
                                    "Barrier Outer SlaveEnd 4", "Last Outer 4"}));
}

// The fake clock in microseconds. The time seam splits it, so 1000000000000 reads as 1000000
// seconds and 0 microseconds.
int64_t fakeNowUS;

TEST_F(SlaveWalkTest, ASilentQELProcessIsGivenUpOnAfterTheTimeout) {
  // Copies the current seams so that getTimeOfDay is the only one replaced.
  HostinfoSeams seams = *Hostinfo_GetSeams();
  seams.getTimeOfDay = [](struct timeval *tv) {
    tv->tv_sec = fakeNowUS / 1000000;
    tv->tv_usec = fakeNowUS % 1000000;
    return 0;
  };
  Hostinfo_SetSeams(&seams);
  fakeNowUS = 1000000000000;
  static int steps;
  steps = 0;
  SlaveWalkEntry table[] = {{"A", InitA, ExitA}, {}};
  SlaveBarrierHooks hooks = kFakeQEL;
  hooks.waitStep = [](bool) {
    steps++;
    fakeNowUS += 60 * 1000000;  // a minute per step, and never an answer
  };
  Slave_SetBarrierHooks(&hooks);
  EXPECT_FALSE(Slave_WalkTable(table, true, "Init"));
  // Each step moves the clock by 60 s, so a 300 s limit is reached after 5 steps, and three waits
  // make 15.
  EXPECT_EQ(steps, 3 * 5);  // First, SlaveEnd and Last each wait 300 s
  // Silence at First does not keep A from starting, but silence at Last counts as a refusal and
  // takes A down again.
  EXPECT_EQ(transcript, (Transcript{"First Init 4", "init A", "Barrier Init SlaveEnd 4", "Last Init 4", "exit A"}));
}

// With no hooks installed the barrier name changes nothing: no question is asked, the marker row
// is passed over and the walk succeeds.
TEST_F(SlaveWalkTest, WithoutAQELProcessBarriersPassAtOnce) {
  Slave_SetBarrierHooks(nullptr);
  SlaveWalkEntry table[] = {{"A", InitA, ExitA}, {"P", SlaveWalkTable_Barrier, nullptr}, {"B", InitB, nullptr}, {}};
  EXPECT_TRUE(Slave_WalkTable(table, true, "Init"));
  EXPECT_EQ(transcript, (Transcript{"init A", "init B"}));
}

TEST(SlaveWalkInsertTest, FrontEndAndFull) {
  // Zeroed so that every unused row has a null name and can serve as the terminator.
  SlaveWalkEntry table[SLAVE_TABLE_CAPACITY] = {};
  const char *names[] = {"r1", "r2", "r3", "r4", "r5", "r6"};
  for (const char *n : names) ASSERT_TRUE(SlaveWalkTable_Insert(table, SLAVE_TABLE_CAPACITY, false, n, InitA, nullptr));
  SlaveWalkEntry front[SLAVE_TABLE_CAPACITY];
  // Both insertions, at the front and at the end, start from the same six rows.
  memcpy(front, table, sizeof table);
  ASSERT_TRUE(SlaveWalkTable_Insert(front, SLAVE_TABLE_CAPACITY, true, "new", InitB, ExitB));
  EXPECT_STREQ(front[0].name, "new");
  EXPECT_EQ(front[0].init, InitB);
  EXPECT_EQ(front[0].exit, ExitB);
  // A front insertion shifts the old rows down by one and keeps their order.
  for (int i = 0; i < 6; i++) EXPECT_STREQ(front[i + 1].name, names[i]);
  EXPECT_EQ(front[7].name, nullptr);

  ASSERT_TRUE(SlaveWalkTable_Insert(table, SLAVE_TABLE_CAPACITY, false, "new", InitB, nullptr));
  EXPECT_STREQ(table[6].name, "new");
  EXPECT_STREQ(table[5].name, "r6");
  EXPECT_EQ(table[7].name, nullptr);

  // An empty table takes a front insertion in its first place.
  SlaveWalkEntry small[3] = {};
  // Three places hold two rows at most, because the last must stay free for the terminator.
  EXPECT_TRUE(SlaveWalkTable_Insert(small, 3, true, "x", nullptr, nullptr));
  EXPECT_STREQ(small[0].name, "x");
  EXPECT_TRUE(SlaveWalkTable_Insert(small, 3, true, "y", nullptr, nullptr));
  EXPECT_STREQ(small[0].name, "y");
  EXPECT_STREQ(small[1].name, "x");
  // Full: capacity - 1 rows and the terminator. Refused, nothing overwritten.
  EXPECT_FALSE(SlaveWalkTable_Insert(small, 3, true, "z", nullptr, nullptr));
  EXPECT_FALSE(SlaveWalkTable_Insert(small, 3, false, "z", nullptr, nullptr));
  EXPECT_STREQ(small[0].name, "y");
  EXPECT_STREQ(small[1].name, "x");
  EXPECT_EQ(small[2].name, nullptr);
}

// Insertion changes the process-wide tables in place: the pointer taken before the calls sees the
// new rows. Nothing removes them again, so tests that run later in this process see them too.
TEST(SlaveWalkTablesTest, RunTimeTablesHoldTheirStaticRowsAndTakeProgramRows) {
  SlaveWalkEntry *init = Slave_InitTable();
  const char *initNames[] = {"Preference", "Sig", "IOPL", "Kurno", "QELfer", "Dlg"};
  for (int i = 0; i < 6; i++) EXPECT_STREQ(init[i].name, initNames[i]);
  EXPECT_EQ(init[6].name, nullptr);
  SlaveWalkEntry *powerOn = Slave_PowerOnTable();
  const char *powerOnNames[] = {"Mem1", "Mem", "Mem2", "SharedArea1", "SharedArea", "SharedArea2", "MonitorAction", "Poll"};
  for (int i = 0; i < 8; i++) EXPECT_STREQ(powerOn[i].name, powerOnNames[i]);
  // These four rows are barrier markers placed around the Mem and SharedArea modules.
  for (int i : {0, 2, 3, 5}) EXPECT_EQ(powerOn[i].init, SlaveWalkTable_Barrier);
  EXPECT_EQ(powerOn[7].exit, Poll_Exit);

  EXPECT_TRUE(Slave_AddInitModule(true, "IPCConnect", InitA, nullptr));
  EXPECT_TRUE(Slave_AddInitModule(false, "GuiHost", InitB, nullptr));
  EXPECT_STREQ(init[0].name, "IPCConnect");
  EXPECT_STREQ(init[1].name, "Preference");
  EXPECT_STREQ(init[7].name, "GuiHost");
  int added = 0;
  while (Slave_AddPowerOnModule(false, "extra", nullptr, nullptr)) added++;
  // Room left after the 8 static rows and the one place kept for the terminator.
  EXPECT_EQ(added, SLAVE_TABLE_CAPACITY - 1 - 8);
}

// The message layer's row reaches up through the hook that IPC fills; without IPC it
// has nothing to start and passes.
TEST(SlaveWalkTablesTest, TheQELferRowStartsWhatIPCInstalled) {
  SlaveWalkEntry *init = Slave_InitTable();
  // Searched by name because its place is not fixed: a front insertion, as in the test above,
  // moves it from index 4 to 5.
  int row = 0;
  while (init[row].name && strcmp(init[row].name, "QELfer") != 0) row++;
  ASSERT_NE(init[row].name, nullptr);
  static int started;
  started = 0;
  Slave_SetIPCHooks(nullptr);
  EXPECT_TRUE(init[row].init());
  for (bool answer : {true, false}) {
    // Static so that the captureless hook can read it. It is assigned separately because its
    // initializer would run in the first round only.
    static bool given;
    given = answer;
    const SlaveIPCHooks hooks = {[] { started++; return given; }};
    Slave_SetIPCHooks(&hooks);
    EXPECT_EQ(init[row].init(), answer);
  }
  // One start per installed hook; the earlier call without hooks started nothing.
  EXPECT_EQ(started, 2);
  Slave_SetIPCHooks(nullptr);
}

TEST(ProcessGlobalsTest, PollStateIsTheFirstWord) {
  Poll_Init();
  ProcessGlobals *g = ProcessGlobals_Get();
  EXPECT_EQ(g, ProcessGlobals_Get());
  EXPECT_NE(g->poll, nullptr);
  // Equal addresses mean that poll lies at offset 0 of the struct.
  EXPECT_EQ((void *)g, (void *)&g->poll);
}

}  // namespace
