// User messages: the pending buffer, replaced texts, hint suppression, the relayed
// requests' bounds, and the console defaults' exact bytes on standard input and error.
#include "foundation/msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msgsig_support.h"

namespace {

using msgsig::RunChild;

// Tests the user-message calls by putting recording functions in place of the user interface. A
// test appends or posts text, the message layer formats it and calls a hook, and the hook pushes a
// Recorded entry into calls, which the test then compares field by field. The fixture clears that
// shared state and the pending buffer around every test, since both outlive a single one. The
// later tests remove the hooks and run the console defaults in a forked child, comparing standard
// error byte for byte and reading answers back through the exit code.
struct Recorded {
  std::string slot;
  // Holds the message type for posts but the percentage for progress calls; -1 means the hook has
  // neither.
  int type = -1;
  std::string id, text;
  std::vector<std::string> labels;
  // Holds the button set of a hint, or the cancellable flag of a progress call as 0 or 1.
  int buttons = -1;
};
std::vector<Recorded> calls;
// What the question and hint hooks return, so a test can check that the answer reaches the caller
// unchanged.
int hookAnswer = 0;
bool hookClearsShowAgain = false;

// Copies the labels up to the null entry that ends them; a null array gives an empty list.
std::vector<std::string> Labels(const char *const *labels) {
  std::vector<std::string> out;
  for (int i = 0; labels && labels[i]; i++) out.push_back(labels[i]);
  return out;
}
// A null id is recorded as "(null)" because a std::string can't be built from a null pointer. The
// text is taken as it is, so callers must hand over a real string. The answer 7, against 8 from
// RecPostLocal, shows which of the two hooks ran.
int RecPost(MsgType type, const char *id, const char *text) {
  calls.push_back({"post", type, id ? id : "(null)", text, {}, -1});
  return 7;
}
int RecPostLocal(MsgType type, const char *id, const char *text) {
  calls.push_back({"postLocal", type, id ? id : "(null)", text, {}, -1});
  return 8;
}
int RecQuestion(const char *const *labels, const char *text) {
  calls.push_back({"question", -1, "", text, Labels(labels), -1});
  return hookAnswer;
}
// Leaves *showAgain alone unless hookClearsShowAgain is set, which plays a user who ticks "never
// again".
int RecHint(const char *text, int buttons, bool *showAgain) {
  calls.push_back({"hint", -1, "", text, {}, buttons});
  if (hookClearsShowAgain) *showAgain = false;
  return hookAnswer;
}
int RecProgress(const char *text, int percent, bool cancellable) {
  calls.push_back({"progress", percent, "", text, {}, cancellable});
  return 3;
}
// The result is allocated with strdup because whoever called Msg_ChooseFile frees it.
char *RecChoose(const char *title, const char *suggestion) {
  calls.push_back({"chooseFile", -1, title ? title : "", suggestion ? suggestion : "", {}, -1});
  return strdup("chosen");
}
// Filled by position, so the entries must follow the member order of MsgHookTable. Question and
// hint functions appear twice, and their records don't tell which of the two slots was called.
const MsgHookTable kRecording = {RecPost,     RecChoose,    RecQuestion, RecProgress,
                                 RecHint,     RecPostLocal, RecQuestion, RecHint};

class MsgTest : public msgsig::TempHome {
 protected:
  // The home directory and its preferences come first, since the texts below are looked up there.
  // The msg.test keys are replacement texts, msg.msg.error replaces a console title, and
  // hint.test.off is a hint already refused.
  void SetUp() override {
    SetUpHome(
        "msg.test.good = \"replaced %s and %d\"\n"
        "msg.test.wrongLetter = \"replaced %d and %s\"\n"
        "msg.test.extra = \"replaced %s and %d and %s\"\n"
        "msg.test.writer = \"replaced %s %n\"\n"
        "msg.test.star = \"replaced %*s and %d\"\n"
        "msg.test.long = \"replaced %ls and %d\"\n"
        "msg.msg.error = \"Trouble\"\n"
        "hint.test.off = FALSE\n");
    Msg_Reset(false);
    Msg_SetHooks(&kRecording);
    calls.clear();
    hookAnswer = 0;
    hookClearsShowAgain = false;
  }
  // Null hooks bring the console defaults back, so nothing later in the process reaches the
  // recorder.
  void TearDown() override {
    Msg_SetHooks(nullptr);
    Msg_Reset(false);
    msgsig::TempHome::TearDown();
  }
};

// Two appended texts and the posted one join in order into a single message. Only the last newline
// goes: "third\n" arrives as "third", while the blank line after "second x" stays. Posting also
// empties the buffer.
TEST_F(MsgTest, PendingTextsAreShownAsOneMessageWithOneFinalNewlineDropped) {
  EXPECT_FALSE(Msg_Present());
  EXPECT_STREQ(Msg_GetMessages(), "");
  Msg_Append("msg.test.one", "first %d\n", 1);
  Msg_Append("msg.test.two", "second %s\n\n", "x");
  EXPECT_TRUE(Msg_Present());
  EXPECT_STREQ(Msg_GetMessages(), "first 1\nsecond x\n\n");
  EXPECT_EQ(Msg_Post(MSG_WARNING, "msg.test.three", "third\n"), 7);
  // Asserted rather than expected, because calls[0] below would be out of bounds if no hook had
  // run.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].slot, "post");
  EXPECT_EQ(calls[0].type, MSG_WARNING);
  EXPECT_EQ(calls[0].id, "msg.test.three");
  EXPECT_EQ(calls[0].text, "first 1\nsecond x\n\nthird");
  EXPECT_FALSE(Msg_Present());
  EXPECT_NE(Log().find("Msg_Post Warning: msg.test.three\nfirst 1\nsecond x\n\nthird\n"),
            std::string::npos);
}

// With a null id and format the post adds no text of its own, so "pending\n" alone is shown, less
// its newline. The result 8 can only come from RecPostLocal.
TEST_F(MsgTest, PostWithoutIdShowsOnlyPendingAndLocalUsesTheLocalSlot) {
  Msg_Append("msg.test.one", "pending\n");
  EXPECT_EQ(Msg_PostLocal(MSG_ERROR, nullptr, nullptr), 8);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].slot, "postLocal");
  EXPECT_EQ(calls[0].text, "pending");
}

// Both calls empty the buffer, but only Msg_Reset(true) leaves the text in the log. The pointer
// from Msg_GetMessagesAndReset must still be readable after the buffer counts as empty.
TEST_F(MsgTest, ResetLogsAndGetMessagesAndResetDoesNot) {
  Msg_Append("msg.test.one", "kept for the log\n");
  Msg_Reset(true);
  EXPECT_FALSE(Msg_Present());
  EXPECT_NE(Log().find("Msg_Reset: kept for the log\n"), std::string::npos);
  Msg_Append("msg.test.one", "taken\n");
  EXPECT_STREQ(Msg_GetMessagesAndReset(), "taken\n");
  EXPECT_FALSE(Msg_Present());
  EXPECT_EQ(Log().find("Msg_Reset: taken"), std::string::npos);
}

// A replaced text is a format only when it takes exactly the built-in text's arguments.
TEST_F(MsgTest, ReplacedTextIsUsedOnlyWhenItsConversionsMatch) {
  // The built-in text takes a string, then an int. Only the first row takes the same. The others
  // would read the int as a string, read a third argument that isn't there, write through a
  // pointer, take the string pointer as a width, or read wide characters; each falls back to the
  // built-in text. The last id has no replacement at all.
  struct Case {
    const char *id;
    const char *expected;
  } cases[] = {
      {"msg.test.good", "replaced abc and 42"},
      {"msg.test.wrongLetter", "builtin abc 42"},
      {"msg.test.extra", "builtin abc 42"},
      {"msg.test.writer", "builtin abc 42"},
      {"msg.test.star", "builtin abc 42"},
      {"msg.test.long", "builtin abc 42"},
      {"msg.test.absent", "builtin abc 42"},
  };
  for (const Case &c : cases) {
    // Each row goes through both Msg_Append and Msg_Format, so the two must apply the same check.
    // Msg_Format returns allocated memory that the caller frees.
    Msg_Append(c.id, "builtin %s %d", "abc", 42);
    EXPECT_STREQ(Msg_GetMessagesAndReset(), c.expected) << c.id;
    char *formatted = Msg_Format(c.id, "builtin %s %d", "abc", 42);
    EXPECT_STREQ(formatted, c.expected) << c.id;
    free(formatted);
  }
  // The log names both texts and the first argument that differs, here argument 1, where %d meets
  // %s.
  EXPECT_NE(Log().find("DLG: Inconsistent id/format strings found: replaced %d and %s and builtin "
                       "%s %d disagree at argument 1\n"),
            std::string::npos);
}

// The 5000 characters must exceed MSG_BUFFER_SIZE for this test to mean anything. The cut text
// fills the buffer except for its terminating null, and its last seven characters are the mark "
// [...]\n". The earlier text isn't mixed in: it's moved to the log first, so the buffer starts
// with x.
TEST_F(MsgTest, OverlongTextIsCutWithAMarkAndEarlierTextGoesToTheLog) {
  Msg_Append("msg.test.one", "earlier\n");
  std::string huge(5000, 'x');
  Msg_Append("msg.test.big", "%s", huge.c_str());
  std::string pending = Msg_GetMessages();
  EXPECT_EQ(pending.size(), (size_t)MSG_BUFFER_SIZE - 1);
  EXPECT_EQ(pending.substr(0, 10), "xxxxxxxxxx");
  EXPECT_EQ(pending.substr(pending.size() - 7), " [...]\n");
  EXPECT_NE(Log().find("Msg_Reset: earlier\n"), std::string::npos);
  // A text that fits after the cut one flushes it and stands alone.
  Msg_Append("msg.test.after", "after\n");
  EXPECT_STREQ(Msg_GetMessages(), "after\n");
}

TEST_F(MsgTest, QuestionShowsAtMostNineButtonsAndRefusesAnEmptySet) {
  // Ten buttons plus the null pair that ends the list.
  MsgButton ten[11];
  static const char *names[] = {"b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8", "b9"};
  for (int i = 0; i < 10; i++) ten[i] = {names[i], names[i]};
  ten[10] = {nullptr, nullptr};
  hookAnswer = 4;
  EXPECT_EQ(Msg_Question(ten, "msg.test.q", "Pick %s\n", "one"), 4);
  ASSERT_EQ(calls.size(), 1u);
  // Nine labels remain, b0 to b8; b9 is dropped without failing the question. The log lists the
  // same nine.
  EXPECT_EQ(calls[0].labels, std::vector<std::string>(names, names + 9));
  EXPECT_EQ(calls[0].text, "Pick one");
  EXPECT_NE(Log().find("Msg_Question: msg.test.q [b0] [b1] [b2] [b3] [b4] [b5] [b6] [b7] [b8]\nPick one\n"),
            std::string::npos);
  EXPECT_NE(Log().find("Msg_Question: msg.test.q reply=4\n"), std::string::npos);

  // A list holding only the end mark is refused with -1 before the pending text is touched: no
  // hook runs, and "Nothing to pick" isn't added to the buffer.
  MsgButton none[] = {{nullptr, nullptr}};
  Msg_Append("msg.test.one", "still pending\n");
  EXPECT_EQ(Msg_Question(none, "msg.test.q", "Nothing to pick\n"), -1);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_STREQ(Msg_GetMessages(), "still pending\n");
}

// Three ways to silence a hint: a stored FALSE beats the default of true, a default of false
// applies when nothing is stored, and hints.hideAll beats a default of true. None may reach a
// hook.
TEST_F(MsgTest, HintIsSuppressedByItsOwnKeyOrHideAllWithoutCallingAHook) {
  EXPECT_EQ(Msg_Hint(true, "hint.test.off", MSG_HINT_OK, "never\n"), MSG_HINT_NOT_SHOWN);
  EXPECT_EQ(Msg_Hint(false, "hint.test.defaultOff", MSG_HINT_OK, "never\n"), MSG_HINT_NOT_SHOWN);
  ASSERT_TRUE(Preference_SetBool(true, "hints.hideAll"));
  EXPECT_EQ(Msg_Hint(true, "hint.test.on", MSG_HINT_OK, "never\n"), MSG_HINT_NOT_SHOWN);
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(Log().find("Msg_Hint hint.test.on (not shown)\n"), std::string::npos);
  // An unknown button set gives -1 even while hints.hideAll is on.
  EXPECT_EQ(Msg_Hint(true, "hint.test.on", 5, "bad buttons\n"), -1);
}

// The hook clears showAgain, which is stored as FALSE under the hint's own id. The second call
// still passes true as its default, but the stored value wins and the hook count stays at one.
TEST_F(MsgTest, HintNeverAgainIsStoredUnderItsId) {
  hookAnswer = 1;
  hookClearsShowAgain = true;
  EXPECT_EQ(Msg_Hint(true, "hint.test.once", MSG_HINT_OKCANCEL, "Shown %s\n", "once"), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "Shown once");
  EXPECT_EQ(calls[0].buttons, MSG_HINT_OKCANCEL);
  EXPECT_FALSE(Preference_GetBool(true, "hint.test.once"));
  EXPECT_EQ(Msg_Hint(true, "hint.test.once", MSG_HINT_OKCANCEL, "Shown %s\n", "once"),
            MSG_HINT_NOT_SHOWN);
  EXPECT_EQ(calls.size(), 1u);
}

// Without an id the format is ignored and the hook gets an empty string, yet the call still goes
// through and returns the hook's 3.
TEST_F(MsgTest, ProgressFormatsOnlyWithIdAndFormat) {
  EXPECT_EQ(Msg_Progress(10, true, "msg.test.p", "step %d", 3), 3);
  EXPECT_EQ(Msg_Progress(20, false, nullptr, "ignored %d", 3), 3);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "step 3");
  EXPECT_EQ(calls[0].type, 10);
  EXPECT_EQ(calls[0].buttons, 1);
  EXPECT_EQ(calls[1].text, "");
}

// Values from another process are bounded before they reach a hook.
TEST_F(MsgTest, RelayedRequestsAreBounded) {
  // Type 99 is no known type and arrives as MSG_INFO.
  Msg_PostRemote(99, "msg.peer", "from a peer");
  Msg_PostBlocking(MSG_ERROR, nullptr, nullptr);
  // Eleven labels and a null; the hook sees the first nine, so the last is "8".
  const char *twelve[12] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", nullptr};
  hookAnswer = 2;
  EXPECT_EQ(Msg_QuestionRemote(std::span<const char *const>(twelve, 12), "q"), 2);
  // An empty span is refused with -1 and reaches no hook, which is why five calls are counted
  // below and not six.
  EXPECT_EQ(Msg_QuestionRemote(std::span<const char *const>(), "q"), -1);
  // Starts false and must come back true: the hook leaves it alone here, so Msg_HintRemote itself
  // has to set it. The button set 77 becomes MSG_HINT_OK.
  bool showAgain = false;
  EXPECT_EQ(Msg_HintRemote("h", 77, &showAgain), 2);
  EXPECT_TRUE(showAgain);
  // The flag 9 is narrowed to 1, and the null text must reach the hook as a real string.
  EXPECT_EQ(Msg_ProgressRemote(nullptr, 50, 9), 3);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].type, MSG_INFO);
  EXPECT_EQ(calls[0].text, "from a peer");
  EXPECT_EQ(calls[1].type, MSG_ERROR);
  EXPECT_EQ(calls[1].text, "");
  EXPECT_EQ(calls[2].labels.size(), 9u);
  EXPECT_EQ(calls[2].labels[8], "8");
  EXPECT_EQ(calls[3].buttons, MSG_HINT_OK);
  EXPECT_EQ(calls[4].buttons, 1);
  char *file = Msg_ChooseFile("title", nullptr);
  EXPECT_STREQ(file, "chosen");
  free(file);
}

// ---------------------------------------------------------------------------------------
// The console defaults, exact bytes.

class MsgConsoleTest : public MsgTest {
 protected:
  // The base class installs the recording hooks, so they can be removed only after it has run. The
  // forked child inherits this state.
  void SetUp() override {
    MsgTest::SetUp();
    Msg_SetHooks(nullptr);
  }
};

// The error title comes from the configured "Trouble", the other two from built-in texts. Each
// post empties the buffer, so "disk full" appears in the first frame only, and the unknown type 55
// is shown as Information.
TEST_F(MsgConsoleTest, PostWritesTheFramedTextWithTheTitleLookedUp) {
  auto r = RunChild([] {
    Msg_Append("msg.test.one", "disk full\n");
    Msg_Post(MSG_ERROR, "msg.test.two", "try %s\n", "again");
    Msg_Post(MSG_HOMEPAGE_INFO, "msg.test.three", "home\n");
    Msg_Post((MsgType)55, "msg.test.four", "odd type\n");
    return 0;
  });
  EXPECT_TRUE(r.Exited(0));
  EXPECT_EQ(r.err,
            "\n-----------\nTrouble:\ndisk full\ntry again\n-----------\n\n"
            "\n-----------\nHome page info:\nhome\n-----------\n\n"
            "\n-----------\nInformation:\nodd type\n-----------\n\n");
}

// Three lines give three prompts: 7 is out of range, "abc def" is no number and is dropped as a
// whole line, and "1 trailing" counts as 1 with the rest ignored.
TEST_F(MsgConsoleTest, QuestionAsksAgainUntilTheAnswerIsInRange) {
  auto r = RunChild(
      [] {
        static const MsgButton yesNo[] = {{"y", "Yes"}, {"n", "No"}, {nullptr, nullptr}};
        return Msg_Question(yesNo, "msg.test.q", "Continue?\n");
      },
      "7\nabc def\n1 trailing\n");
  EXPECT_TRUE(r.Exited(1));
  EXPECT_EQ(r.err,
            "Halvex Remote Console question:\n\nContinue?\n\n0) Yes\n1) No\n\n"
            "Please choose a number [0-1]: Please choose a number [0-1]: "
            "Please choose a number [0-1]: ");
}

// The 9 is rejected and then the input ends, which gives choice 0 instead of asking forever.
// Adding 10 tells that answer apart from a plain exit with 0.
TEST_F(MsgConsoleTest, QuestionTakesTheFirstChoiceAtEndOfInput) {
  auto r = RunChild(
      [] {
        static const MsgButton yesNo[] = {{"y", "Yes"}, {"n", "No"}, {nullptr, nullptr}};
        return Msg_Question(yesNo, "msg.test.q", "Continue?\n") + 10;
      },
      "9\n");
  EXPECT_TRUE(r.Exited(10));
  EXPECT_EQ(r.err,
            "Halvex Remote Console question:\n\nContinue?\n\n0) Yes\n1) No\n\n"
            "Please choose a number [0-1]: Please choose a number [0-1]: ");
}

// Choice 3 is refused and 1 taken; then "maybe" and the empty line are refused before "y" is. The
// exit code packs both results: 1 * 10 + 1 = 11.
TEST_F(MsgConsoleTest, HintAsksForTheChoiceAndNeverAgain) {
  auto r = RunChild(
      [] {
        int choice = Msg_Hint(true, "hint.test.console", MSG_HINT_OKCANCEL, "Mind %s\n", "this");
        bool stored = !Preference_GetBool(true, "hint.test.console");
        return choice * 10 + (stored ? 1 : 0);
      },
      "3\n1\nmaybe\n\ny\n");
  EXPECT_TRUE(r.Exited(11)) << r.status;
  EXPECT_EQ(r.err,
            "Halvex Remote Console hint:\n\nMind this\n\n0) OK\n1) Cancel\n\n"
            "Please choose a number [0-1]: Please choose a number [0-1]: \n"
            "Do you refuse to ever see that hint again? [y/n]: "
            "Do you refuse to ever see that hint again? [y/n]: "
            "Do you refuse to ever see that hint again? [y/n]: \n");
}

// A single button still asks, with the range [0-0]. A capital N is accepted as no, so the
// preference stays true and the code is 0 * 10 + 1 = 1.
TEST_F(MsgConsoleTest, HintWithOkAloneKeepsShowingOnNo) {
  auto r = RunChild(
      [] {
        int choice = Msg_Hint(true, "hint.test.console", MSG_HINT_OK, "Only OK");
        return choice * 10 + (Preference_GetBool(true, "hint.test.console") ? 1 : 0);
      },
      "0\nN\n");
  EXPECT_TRUE(r.Exited(1)) << r.status;
  EXPECT_EQ(r.err,
            "Halvex Remote Console hint:\n\nOnly OK\n\n0) OK\n\n"
            "Please choose a number [0-0]: \n"
            "Do you refuse to ever see that hint again? [y/n]: \n");
}

// Percentage -1 stores the text for later calls, so "not stored" at 50 is ignored and "Copying
// disk" is shown again. 101 ends the line with a newline.
TEST_F(MsgConsoleTest, ProgressRewritesOneLineOfSeventyNineColumns) {
  auto r = RunChild([] {
    std::string longText(100, 'L');
    Msg_Progress(-1, false, "msg.test.p", "%s", longText.c_str());
    Msg_Progress(-1, false, "msg.test.p", "Copying %s", "disk");
    Msg_Progress(50, false, "msg.test.p", "not stored");
    Msg_Progress(101, false, nullptr, nullptr);
    return 0;
  });
  EXPECT_TRUE(r.Exited(0));
  // The carriage return goes back to the line's start and the spaces wipe what a longer text left
  // there. The 100 L's are cut to 64, and with " (-1%)" make 70 characters, followed by 9 spaces.
  // A text over 79 would make the subtraction wrap around.
  auto line = [](const std::string &s) { return "\r" + s + std::string(79 - s.size(), ' '); };
  EXPECT_EQ(r.err, line(std::string(64, 'L') + " (-1%)") + line("Copying disk (-1%)") +
                       line("Copying disk (50%)") + line("Copying disk (101%)") + "\n");
}

// Leading blanks are skipped and the word ends at the newline. The second call finds no more input
// and returns null; its empty title and null suggestion leave those parts out of the prompt.
TEST_F(MsgConsoleTest, ChooseFileReadsOneBoundedWord) {
  auto r = RunChild(
      [] {
        char *file = Msg_ChooseFile("Open disk", "a.dsk");
        bool ok = file && strcmp(file, "/vm/b.dsk") == 0;
        free(file);
        char *none = Msg_ChooseFile("", nullptr);
        return ok && !none ? 0 : 1;
      },
      "   /vm/b.dsk\n");
  EXPECT_TRUE(r.Exited(0));
  EXPECT_EQ(r.err, "-- Open disk --\nEnter a file name (suggestion: a.dsk) > Enter a file name > ");
}

}  // namespace
