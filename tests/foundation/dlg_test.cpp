// The dialog registry: format comparison, registered sets and texts, hint keys, and
// replaced texts that are never formatted twice.
#include "foundation/dlg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msgsig_support.h"

namespace {

// One entry per hook call, in call order. Only questions fill labels. The meaning of buttons
// depends on slot: the button set for a hint, 1 or 0 for a cancellable progress or a suggested
// file name, and -1 where the hook receives nothing of the kind.
struct Shown {
  std::string slot, text;
  std::vector<std::string> labels;
  int buttons;
};
std::vector<Shown> shown;
// Makes the hint recorder answer as a user who does not want the hint again. SetUp puts it back to
// false, so one test's choice does not reach the next.
bool clearShowAgain = false;

int DlgRecPost(MsgType, const char *, const char *text) {
  shown.push_back({"post", text, {}, -1});
  return 0;
}
// Walks the labels up to their null terminator. The answer is a fixed 2 whatever the set holds, so
// a test seeing 2 knows that the hook's result came back through Dlg_Question.
int DlgRecQuestion(const char *const *labels, const char *text) {
  std::vector<std::string> l;
  for (int i = 0; labels[i]; i++) l.push_back(labels[i]);
  shown.push_back({"question", text, l, -1});
  return 2;
}
int DlgRecHint(const char *text, int buttons, bool *showAgain) {
  shown.push_back({"hint", text, {}, buttons});
  if (clearShowAgain) *showAgain = false;
  return 0;
}
int DlgRecProgress(const char *text, int percent, bool cancellable) {
  shown.push_back({"progress", text, {}, cancellable ? 1 : 0});
  return percent;
}
// The result must come from the heap, because the test that receives it releases it with free.
char *DlgRecChoose(const char *title, const char *suggestion) {
  shown.push_back({"chooseFile", title, {}, suggestion ? 1 : 0});
  return strdup("f");
}
// Initialised by position, so the order must follow the fields of MsgHookTable. The last three
// entries reuse earlier recorders and therefore log under the same slot names.
const MsgHookTable kDlgHooks = {DlgRecPost, DlgRecChoose, DlgRecQuestion, DlgRecProgress,
                                DlgRecHint, DlgRecPost,   DlgRecQuestion, DlgRecHint};

class DlgTest : public msgsig::TempHome {
 protected:
  void SetUp() override {
    // Three replacements: the first and third contain conversions that the registered texts lack,
    // while the second has none and can be used as it is.
    SetUpHome(
        "msg.gui.toolsNoFloppy = \"Replaced %s %s %n\"\n"
        "msg.hint.gui.removeTools = \"Restored, as you asked.\"\n"
        "msg.hint.gui.cdromAutoRun = \"Autorun %s\"\n");
    ASSERT_TRUE(Dlg_Init());
    Msg_SetHooks(&kDlgHooks);
    Msg_Reset(false);
    shown.clear();
    clearShowAgain = false;
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the hooks go first, then the registry, then the home directory.
    Msg_SetHooks(nullptr);
    Dlg_Exit();
    msgsig::TempHome::TearDown();
  }
};

TEST_F(DlgTest, CheckFormatsComparesWhatEachConversionReads) {
  // Only what is read from the argument list counts. Width, precision and flags do not matter, and
  // "%%" reads nothing, but a length modifier or a "*" changes the arguments, so "%ld" and "%*d"
  // both differ from "%d".
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"%s", "%s", true},
      {"no conversions", "none here either", true},
      {"%5.2f and %-3d", "%f and %d", true},
      {"100%% %s", "%s", true},
      {"%d", "%s", false},
      {"%s %s", "%s", false},
      {"%s", "%s %s", false},
      {"%ld", "%d", false},
      {"%*d", "%d", false},
      {"%2$s", "%s", false},
      {"%n", "%d", false},
      {"%g", "%d", false},
  };
  for (const Case &c : cases) EXPECT_EQ(Dlg_CheckFormats(c.a, c.b), c.same) << c.a << " / " << c.b;
  // Logged for the pair "%s" and "%s %s": argument 1 agrees, and argument 2 exists on one side
  // only. Arguments are numbered from 1.
  EXPECT_NE(Log().find("DLG: Inconsistent id/format strings found: %s and %s %s disagree at "
                       "argument 2\n"),
            std::string::npos);
}

TEST_F(DlgTest, QuestionUsesTheRegisteredTextAndButtonSet) {
  EXPECT_EQ(Dlg_Question("msg.gui.startInstallTools%s%s", "the VM", "Tools"), 2);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text,
            "This will prepare the VM for installing the Tools.\nWould you like to view the "
            "installation instructions?");
  EXPECT_EQ(shown[0].labels, (std::vector<std::string>{"Yes", "No", "Cancel"}));
  // Button indexes start at 0, so in Yes, No, Cancel the last is 2. Index 3 is past the end and
  // gives false.
  EXPECT_TRUE(Dlg_IsButton(2, "msg.gui.startInstallTools%s%s", "cancel"));
  EXPECT_FALSE(Dlg_IsButton(1, "msg.gui.startInstallTools%s%s", "Cancel"));
  EXPECT_FALSE(Dlg_IsButton(3, "msg.gui.startInstallTools%s%s", "Cancel"));
}

TEST_F(DlgTest, PostAppendProgressAndChooseFilePassTheFormattedText) {
  // Append only queues its text and calls no hook. The later Dlg_Post delivers it joined to its
  // own text, which is why four calls leave three entries.
  Dlg_Append("msg.gui.noTools%s", "Tools 100%");
  EXPECT_STREQ(Msg_GetMessages(), "Sorry, Tools 100% are not available for this guest operating system.\n");
  Dlg_Post(MSG_ERROR, "msg.guiWin32.failedToUnloadDevice");
  EXPECT_EQ(Dlg_Progress(40, "msg.gui.noTools%s", "%s%n"), 40);
  char *file = Dlg_ChooseFile("msg.guiWin32.failedToUnloadDevice");
  EXPECT_STREQ(file, "f");
  free(file);
  ASSERT_EQ(shown.size(), 3u);
  // The argument's "%" signs stay as they are: the text is never a format again.
  EXPECT_EQ(shown[0].text,
            "Sorry, Tools 100% are not available for this guest operating system.\n"
            "Failed to unload the device.");
  EXPECT_EQ(shown[1].text, "Sorry, %s%n are not available for this guest operating system.\n");
  EXPECT_EQ(shown[1].buttons, 0);
  // The title keeps the final newline of the registered text, which the posted version above does
  // not have.
  EXPECT_EQ(shown[2].text, "Failed to unload the device.\n");
  EXPECT_EQ(shown[2].buttons, 0);
}

TEST_F(DlgTest, ReplacedTextWithOtherConversionsFallsBackToTheRegisteredOne) {
  // No arguments are passed here, so formatting the replacement "%s %s %n" would read arguments
  // that do not exist.
  EXPECT_EQ(Dlg_Post(MSG_INFO, "msg.gui.toolsNoFloppy"), 0);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.substr(0, 45), "This virtual machine does not have floppy0 co");
  // Hint ids are looked up among the replacements with "msg." in front, as the entries in SetUp
  // show.
  EXPECT_EQ(Dlg_Hint(true, "hint.gui.removeTools"), 0);
  EXPECT_EQ(Dlg_Hint(true, "hint.gui.cdromAutoRun"), 0);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1].text, "Restored, as you asked.");
  EXPECT_EQ(shown[2].text,
            "The CD-ROM has Autorun enabled. This can have bad interactions with your Virtual "
            "Machine.");
}

TEST_F(DlgTest, HintKeyIsTheIdCutAtItsFirstPercent) {
  clearShowAgain = true;
  EXPECT_EQ(Dlg_Hint(true, "hint.gui.installTools%s%s", "Tools", "Tools"), 0);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].buttons, MSG_HINT_OK);
  // The default passed is true, so false can only come from a stored value. The key has lost the
  // "%s%s" of the id.
  EXPECT_FALSE(Preference_GetBool(true, "hint.gui.installTools"));
  // The stored preference suppresses the hint before the hook is reached; the size of 2 checked
  // below counts only the first hint and the power-off one.
  EXPECT_EQ(Dlg_Hint(true, "hint.gui.installTools%s%s", "Tools", "Tools"), MSG_HINT_NOT_SHOWN);
  // "button.OkCancel" matches "button.OKCancel" whatever the case.
  EXPECT_EQ(Dlg_Hint(true, "hint.gui.poweroff"), 0);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].buttons, MSG_HINT_OKCANCEL);
}

TEST_F(DlgTest, RegistrationRefusesBadSetsAndUnknownIds) {
  static const MsgButton five[] = {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E"},
                                   {nullptr, nullptr}};
  static const MsgButton none[] = {{nullptr, nullptr}};
  static const MsgButton two[] = {{"go", "Go"}, {"stop", "Stop"}, {nullptr, nullptr}};
  EXPECT_FALSE(Dlg_RegisterButtonSet("button.Five", five));
  EXPECT_FALSE(Dlg_RegisterButtonSet("button.None", none));
  // The refused set was not registered, so a message that names it is refused too.
  EXPECT_FALSE(Dlg_RegisterMessage("msg.test.x", "text", "button.Five"));
  ASSERT_TRUE(Dlg_RegisterButtonSet("button.GoStop", two));
  ASSERT_TRUE(Dlg_RegisterMessage("msg.test.x", "first", "button.OK"));
  // Ids and set names match regardless of case. Registering the id again replaces both text and
  // buttons, so the question shows "second 5" with Go and Stop.
  ASSERT_TRUE(Dlg_RegisterMessage("MSG.test.X", "second %d", "button.gostop"));
  EXPECT_EQ(Dlg_Question("msg.test.x", 5), 2);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "second 5");
  EXPECT_EQ(shown[0].labels, (std::vector<std::string>{"Go", "Stop"}));
  // A hint on a set other than OK or OK/Cancel shows OK alone.
  ASSERT_TRUE(Dlg_RegisterMessage("hint.test.y", "odd", "button.GoStop"));
  EXPECT_EQ(Dlg_Hint(true, "hint.test.y"), 0);
  EXPECT_EQ(shown.back().buttons, MSG_HINT_OK);
  EXPECT_NE(Log().find("DLG: Bad association of hint message and buttons\n"), std::string::npos);

  // Unknown ids must fail without calling a hook, so the number of entries has to stay the same to
  // the end of the test.
  size_t before = shown.size();
  EXPECT_EQ(Dlg_Post(MSG_INFO, "msg.test.unknown"), -1);
  EXPECT_EQ(Dlg_Question("msg.test.unknown"), -1);
  EXPECT_EQ(Dlg_Hint(true, "hint.test.unknown"), -1);
  EXPECT_EQ(Dlg_ChooseFile("msg.test.unknown"), nullptr);
  Dlg_Append("msg.test.unknown");
  EXPECT_FALSE(Msg_Present());
  EXPECT_FALSE(Dlg_IsButton(0, "msg.test.unknown", "OK"));
  EXPECT_EQ(shown.size(), before);
}

TEST_F(DlgTest, ShowAllShowsEveryMessageUnformatted) {
  Dlg_ShowAll();
  // Both this total and the 7 hints below depend on the built-in messages, so adding or removing
  // one means updating them. Messages registered by another test must also be gone after Dlg_Exit.
  ASSERT_EQ(shown.size(), 13u);
  // Newest first: the last fixed message is shown first.
  EXPECT_EQ(shown[0].slot, "question");
  EXPECT_EQ(shown[0].labels, (std::vector<std::string>{"OK"}));
  int hints = 0;
  for (const Shown &s : shown) hints += s.slot == "hint";
  EXPECT_EQ(hints, 7);
  // Finding "%s" still in the text proves that it was shown without formatting, which matters
  // because no arguments exist here.
  bool rawSeen = false;
  for (const Shown &s : shown) rawSeen |= s.text.find("prepare %s for installing the %s") != std::string::npos;
  EXPECT_TRUE(rawSeen);
}

}  // namespace
