// The dialog queue and the status stack with their outside replaced by a recorder (the
// widgets answer when the test says so), the continuation handles, the chooser's mask
// split and the browser's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/guichooser.h"
#include "console/guihelp.h"
#include "console/guiqueue.h"

namespace {

struct Recorder {
  std::vector<std::string> events;
  int32_t *answer = nullptr;
  int32_t *second = nullptr;
  bool mks = true;
  // What the "user" does when the loop pumps: answer the shown dialog with this button.
  int32_t press = -1;
  int pumps = 0;
};
Recorder rec;

void Show(int32_t kind, int32_t type, const char *text, std::span<const char *const> buttons, int32_t *answer,
          int32_t *second) {
  std::string e = "show " + std::to_string(kind) + "/" + std::to_string(type) + " " + text;
  for (const char *b : buttons) e += std::string(" [") + b + "]";
  rec.events.push_back(e);
  rec.answer = answer;
  rec.second = second;
}
void Dismiss(int32_t kind) { rec.events.push_back("dismiss " + std::to_string(kind)); }
void SetStatus(const char *text) { rec.events.push_back(std::string("status ") + text); }
bool Reply(int32_t sequence, int32_t answer, int32_t second) {
  rec.events.push_back("reply " + std::to_string(sequence) + " " + std::to_string(answer) + " " +
                       std::to_string(second));
  return true;
}
void Release(int32_t release) { rec.events.push_back("release " + std::to_string(release)); }
bool MKSConnected(void) { return rec.mks; }
void Pump(void) {
  // A loop that never ends is a failed test, not a hung one.
  if (++rec.pumps > 100) {
    ADD_FAILURE() << "the queue waited without an answer";
    Gui_DialogRevoke(-99, 0, 0);
    while (GuiQueue_Count() > 0) {
      *rec.answer = 0;
      Gui_DialogAnswered();
    }
    return;
  }
  if (rec.press >= 0 && rec.answer) {
    *rec.answer = rec.press;
    rec.press = -1;
    Gui_DialogAnswered();
  }
}

class GuiQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = Recorder{};
    static const GuiQueueHooks hooks = {Show, Dismiss, SetStatus, Reply, Release, MKSConnected, Pump};
    GuiQueue_SetHooks(&hooks);
  }
  void TearDown() override {
    GuiQueue_RevokeAllRemote();
    GuiQueue_SetHooks(nullptr);
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (int i = 0; i < GuiQueue_StatusCount(); i++) out.push_back(GuiQueue_StatusText(i));
    return out;
  }
};

TEST_F(GuiQueueTest, ALocalQuestionWaitsForItsAnswerAndReleasesTheGrabAround) {
  const char *labels[] = {"Yes", "No"};
  GuiDialogResult result;
  rec.press = 1;
  Gui_DialogLocal(GUI_DIALOG_QUESTION, 0, "Save?", labels, 0, &result);
  EXPECT_EQ(result.answer, 1);
  EXPECT_EQ(result.second, -1);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"release 1", "show 2/0 Save? [Yes] [No]", "release 0"}));
  EXPECT_EQ(GuiQueue_Count(), 0);

  // Without a display program nothing is released.
  rec = Recorder{};
  rec.mks = false;
  rec.press = 0;
  Gui_DialogLocal(GUI_DIALOG_POST, 3, "Oops", {}, 0, &result);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"show 0/3 Oops"}));
}

// A remote dialog is answered back but stays until revoked; what was queued behind it
// is shown only then; a revoke of the shown head dismisses its widget.
int step;
void ScriptedPump(void) {
  switch (step++) {
    case 0:  // the user answers the question
      *rec.answer = 2;
      Gui_DialogAnswered();
      break;
    case 1:  // a second dialog arrives; its handler waits in this same loop
      Gui_DialogRemote(GUI_DIALOG_POST, 2, "Low memory", {}, 21);
      break;
    case 2:  // some console answered: the QEL process withdraws the first
      Gui_DialogRevoke(20, 0, 0);
      break;
    case 3:
      Gui_DialogRevoke(21, 0, 0);
      break;
    default:
      Pump();
  }
}

TEST_F(GuiQueueTest, RemoteDialogsStayUntilRevokedAndTheNextIsShownThen) {
  const char *labels[] = {"A", "B", "C"};
  step = 0;
  static const GuiQueueHooks scripted = {Show, Dismiss, SetStatus, Reply, Release, MKSConnected, ScriptedPump};
  GuiQueue_SetHooks(&scripted);
  Gui_DialogRemote(GUI_DIALOG_QUESTION, 0, "Pick", labels, 20);
  EXPECT_EQ(GuiQueue_Count(), 0);
  EXPECT_EQ(rec.events, (std::vector<std::string>{
                            "release 1", "show 2/0 Pick [A] [B] [C]",  // the first question
                            "reply 20 2 -1",                           // answered, still queued
                            "release 0", "dismiss 2",                  // revoked: closed
                            "release 1", "show 0/2 Low memory",        // only now the second
                            "release 0", "dismiss 0",                  // revoked too
                        }));
  // A revoke of what is gone changes nothing.
  rec.events.clear();
  Gui_DialogRevoke(20, 0, 0);
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(GuiQueueTest, RefusedAndOverflowingDialogsAreAnsweredNone) {
  // A full queue: ten remote dialogs waiting (each handler waits in its own pump), the
  // eleventh is answered "none" at once.
  static int depth;
  depth = 0;
  static const GuiQueueHooks stack = {Show, Dismiss, SetStatus, Reply, Release, MKSConnected, [] {
                                        if (depth < 10) {
                                          int seq = 100 + ++depth;
                                          Gui_DialogRemote(GUI_DIALOG_POST, 0, "m", {}, seq);
                                        } else {
                                          GuiQueue_RevokeAllRemote();
                                        }
                                      }};
  GuiQueue_SetHooks(&stack);
  Gui_DialogRemote(GUI_DIALOG_POST, 0, "m", {}, 100);
  EXPECT_EQ(GuiQueue_Count(), 0);
  int shown = 0, replies = 0;
  for (const std::string &e : rec.events) {
    shown += e.rfind("show", 0) == 0;
    if (e == "reply 110 -1 -1") replies++;
  }
  EXPECT_EQ(replies, 1);  // the 11th
  // Losing the QEL process withdraws the queue from its tail: nothing behind the head
  // flashes up on its way out.
  EXPECT_EQ(shown, 1);

  rec.events.clear();
  GuiQueue_SetHooks(nullptr);
  static const GuiQueueHooks plain = {Show, Dismiss, SetStatus, Reply, Release, MKSConnected, Pump};
  GuiQueue_SetHooks(&plain);
  Gui_DialogRemote(7, 0, "?", {}, 30);
  Gui_DialogRemote(GUI_DIALOG_QUESTION, 0, "?", {}, 31);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"reply 30 -1 -1", "reply 31 -1 -1"}));
}

TEST_F(GuiQueueTest, LongTextsAndManyButtonsAreCut) {
  std::string text(100000, 'x');
  std::vector<std::string> names(300, "b");
  std::vector<const char *> labels;
  for (const std::string &n : names) labels.push_back(n.c_str());
  rec.press = 0;
  GuiDialogResult result;
  Gui_DialogLocal(GUI_DIALOG_QUESTION, 0, text.c_str(), labels, 0, &result);
  ASSERT_EQ(rec.events.size(), 3u);
  const std::string &show = rec.events[1];
  EXPECT_EQ(show.size(), std::string("show 2/0 ").size() + GUIQUEUE_MAX_TEXT + GUIQUEUE_MAX_BUTTONS * 4);
}

TEST_F(GuiQueueTest, StatusMessagesAddReplaceAndRemoveInOrder) {
  Gui_AddStatusMessageWithId("Ready", 1, 1);
  Gui_AddStatusMessageWithId("Copying", 2, 1);
  Gui_AddStatusMessageWithId("Saving", 3, 8);
  Gui_ReplaceStatusMessage2(2, "Copying 50%", 1);  // not the last: the line keeps "Saving"
  Gui_ReplaceStatusMessage2(3, "Saving 10%", 8);
  Gui_RemoveStatusMessage2(2, 1);  // the middle one: the line stays
  Gui_RemoveStatusMessage2(3, 1);  // same id, other owner: not found, the last shown again
  Gui_RemoveStatusMessage2(3, 8);  // the last: the one before it
  EXPECT_EQ(rec.events, (std::vector<std::string>{"status Ready", "status Copying", "status Saving",
                                                   "status Saving 10%", "status Saving 10%", "status Ready"}));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Ready"}));
  Gui_RemoveStatusMessage2(1, 1);
  EXPECT_EQ(rec.events.back(), "status ");

  // A 21st entry is shown but not kept.
  for (int i = 0; i < GUIQUEUE_MAX_STATUS; i++) Gui_AddStatusMessageWithId("s", i, 2);
  Gui_AddStatusMessageWithId("overflow", 99, 2);
  EXPECT_EQ(rec.events.back(), "status overflow");
  EXPECT_EQ(GuiQueue_StatusCount(), GUIQUEUE_MAX_STATUS);
  for (int i = 0; i < GUIQUEUE_MAX_STATUS; i++) Gui_RemoveStatusMessage2(i, 2);

  int32_t a = Gui_AddStatusMessage("mine");
  int32_t b = Gui_AddStatusMessage("mine too");
  EXPECT_EQ(b, a + 1);
  Gui_RemoveStatusMessage(b);
  Gui_RemoveStatusMessage(a);
  EXPECT_EQ(GuiQueue_StatusCount(), 0);
}

std::vector<std::string> calls;
void Exists(const char *path, bool exists) { calls.push_back(std::string(path) + (exists ? " yes" : " no")); }
void Space(const char *path, uint64_t space) { calls.push_back(std::string(path) + " " + std::to_string(space)); }

TEST_F(GuiQueueTest, ContinuationsAreHandlesAndUnknownOnesAreRefused) {
  calls.clear();
  int32_t e = GuiQueue_FileExistenceHandle(Exists);
  int32_t f = GuiQueue_FreeSpaceHandle(Space);
  EXPECT_EQ(GuiQueue_FileExistenceHandle(Exists), e);  // registered once
  Gui_SetFileExistence("/vm/a.vmdk", 1, e);
  Gui_SetFreeSpace("/vm", 1, 0, f);
  Gui_SetFreeSpace("/vm", -1, -1, f);  // unsigned halves
  for (int32_t bad : {0, -1, e + 1000, (int32_t)0x8048000}) {
    Gui_SetFileExistence("/x", 1, bad);
    Gui_SetFreeSpace("/x", 0, 1, bad);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"/vm/a.vmdk yes", "/vm 4294967296", "/vm 18446744073709551615"}));
}

TEST(GuiChooserMask, SplitsAtTheLastSlashBeforeTheFirstWildcard) {
  struct Case {
    const char *mask, *directory, *pattern;
  } cases[] = {
      {"/vm/disks/*.vmdk", "/vm/disks/", "*.vmdk"},
      {"/vm/disks//*.vmdk", "/vm/disks/", "*.vmdk"},
      {"/vm/a\\*b/*.cfg", "/vm/a\\*b/", "*.cfg"},
      {"/vm/", "/vm/", "*"},
      {"*.cfg", "", "*.cfg"},
      {"", "", "*"},
      {"/vm/[ab]/x", "/vm/", "[ab]/x"},
  };
  for (const Case &c : cases) {
    std::string directory, pattern;
    GXChooser_SplitMask(c.mask, &directory, &pattern);
    EXPECT_EQ(directory, c.directory) << c.mask;
    EXPECT_EQ(pattern, c.pattern) << c.mask;
  }
}

TEST(GuiHelpBrowser, TheURLIsOneQuotedWordAndTheTemplateNoFormat) {
  struct Case {
    const char *browserTemplate, *url, *command;
  } cases[] = {
      {"firefox %s", "http://h/a", "firefox 'http://h/a' &"},
      {"firefox %s", "http://h/a b;rm -rf ~", "firefox 'http://h/a b;rm -rf ~' &"},
      {"firefox %s", "http://h/it's", "firefox 'http://h/it'\\''s' &"},
      {"b --x=%d %s %n", "u", "b --x=%d 'u' %n &"},
      {"mybrowser", "u", "mybrowser 'u' &"},
  };
  for (const Case &c : cases) EXPECT_EQ(GX_BrowserCommand(c.browserTemplate, c.url), c.command) << c.url;
}

}  // namespace
