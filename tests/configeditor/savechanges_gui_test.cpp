// The question the console asks before it leaves a configuration whose applied edits are
// not saved: File > New, Open, Open Recent, Instant Restore while off, and Exit, in the
// remote set-up (against the QEL stand-in) and in the local one (the console started by
// the local QEL stand-in). The text shown and the buttons offered are read from the
// console's log, the button pressed through XTEST, and what each answer sends from the
// stand-in's record.
#include "editor_fixture.h"

#include <functional>
#include <set>

namespace {

using consoletest::Lines;
using consoletest::ReadFile;
using consoletest::WaitFor;

constexpr const char *kQuestionId = "gui.config.savechanges";
constexpr const char *kOffered = " [Save] [Save As...] [Discard] [Cancel]";
constexpr const char *kNoFileText = "Do you wish to save your changes?";
constexpr const char *kPathText = "Do you wish to save your changes to `/vm/a.cfg'?";
// Named apart from the editor's own buttons (kSave, kCancel) of the fixture.
enum QuestionButton { kAnswerSave, kAnswerSaveAs, kAnswerDiscard, kAnswerCancel };

// Menu bar positions and the keys that reach an entry once its pulldown is posted on
// its first entry (insensitive entries are skipped; Up from the first wraps to Exit).
constexpr int kFileX = 18, kSettingsX = 120;
constexpr const char *kFirst = "key Return";
constexpr const char *kExit = "key Up sleep 0.15 key Return";
constexpr const char *kOpenRecentFirst = "key Down sleep 0.15 key Right sleep 0.3 key Return";
constexpr const char *kInstantRestoreFirst =
    "key Down sleep 0.15 key Down sleep 0.15 key Down sleep 0.15 key Right sleep 0.3 key Return";

const std::string kSaveToCurrent = "533 Main_SaveConfig [null, 0]\n";
const std::string kSaveAsCurrentPath = "533 Main_SaveConfig [\"/vm/a.cfg\", 1]\n";
// Discard re-reads the generation and reports the configuration saved (not modified).
const std::string kDiscarded = "594 QEL_GetConfigGeneration []\n450 AppState_ChangeState [2, 1878]\n";

// Generation, modified state, saving, and what the commands send.
const std::set<std::string> kFrameAndCommands = {"450", "498", "532", "533", "534", "583", "586", "592", "594"};

class SaveQuestion : public editortest::EditorGui {
 protected:
  consoletest::Child localQEL;
  bool local = false;

  // The remote set-up, the editor not yet made.
  void StartRemote(const std::vector<std::string> &more = {}) { Start({}, more, false); }

  // The local set-up: the stand-in starts the console with "-S" and plays its QEL process.
  void StartLocal(const std::vector<std::string> &more = {}) {
    local = true;
    ASSERT_TRUE(s.Start()) << "no Xvfb";
    localQEL.pid = consoletest::SpawnLocalQEL(s, "/vm/saved.cfg", more);
    ASSERT_TRUE(WaitFor([&] { return LogText().find("Starting UI main loop.\n") != std::string::npos; }))
        << ReadFile(s.Path("qel.err"));
    window = s.WaitWindow("halvex");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(WaitFor([&] { return Record().find("\"name\": \"GuiHost_SetMRU\"") != std::string::npos; }));
  }
  void TearDown() override {
    localQEL.Stop();
    EditorGui::TearDown();
  }

  std::string LogText() { return local ? ReadFile(s.Path("console.log")) : s.Log(); }
  std::string Record() { return ReadFile(s.Path("qel.jsonl")); }
  size_t Mark() { return Lines(Record()).size(); }

  // The console's requests from the mark on that belong to the commands and to the
  // editor's frame, "id name values" each; the pages' own queries (values, disks, memory,
  // free space) are theirs to make whenever they re-read.
  std::string Requests(size_t from) {
    std::string out;
    for (const consoletest::RecordedRequest &r : consoletest::RecordedRequests(Record(), from)) {
      if (kFrameAndCommands.contains(r.id)) out += r.id + " " + r.name + " " + r.values + "\n";
    }
    return out;
  }
  bool Sends(size_t from, const std::string &request) {
    return WaitFor([&] { return Requests(from).find(request) != std::string::npos; }, 10);
  }

  // How often the save question was asked, and whether the last one read exactly text.
  size_t Asked() {
    std::string log = LogText(), key = std::string("Msg_Question: ") + kQuestionId + " [";
    size_t n = 0;
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) n++;
    return n;
  }
  std::string LastQuestion() {
    std::string log = LogText(), key = std::string("Msg_Question: ") + kQuestionId + " [";
    size_t at = log.rfind(key);
    if (at == std::string::npos) return "";
    size_t end = log.find('\n', log.find('\n', at) + 1);
    return log.substr(at, end - at);
  }
  static std::string Expected(const char *text) {
    return std::string("Msg_Question: ") + kQuestionId + kOffered + "\n" + text;
  }

  void Menu(int x, const char *keys) {
    s.X("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " 12 click 1 sleep 0.6 " +
        keys);
  }

  // Settings > Configuration Editor, one edit (the IDE primary master installed) and OK:
  // the configuration now holds applied changes that are not saved.
  void ApplyAnEdit() {
    editor = 0;
    Open();
    Slot(false, 0);
    Click(kInstallX, kInstallY);
    size_t before = Changes().size();
    Button(kOK);
    ASSERT_TRUE(WaitFor([&] { return Changes().size() == before + 1 && !EditorShown(); }));
    ASSERT_NE(Record().find("\"name\": \"AppState_ChangeState\", \"reply\": false, \"values\": [2, 1879]"),
              std::string::npos);
  }

  // The question's buttons, left to right: the lowest row of four viewable leaf windows
  // of button height.
  std::vector<Window> Buttons(Window dialog) {
    struct Leaf {
      int middle, x;
      Window window;
    };
    std::vector<Leaf> leaves;
    for (const consoletest::Leaf &l : consoletest::ViewableLeaves(s.x, dialog)) {
      if (l.height >= 20 && l.height <= 60 && l.width <= 300) leaves.push_back({l.y + l.height / 2, l.x, l.window});
    }
    std::sort(leaves.begin(), leaves.end(), [](const Leaf &l, const Leaf &r) { return l.middle < r.middle; });
    std::vector<Window> row;
    for (size_t i = 0; i < leaves.size();) {
      size_t j = i + 1;
      while (j < leaves.size() && leaves[j].middle - leaves[j - 1].middle <= 3) j++;
      if (j - i == 4) {
        std::vector<Leaf> found(leaves.begin() + (ptrdiff_t)i, leaves.begin() + (ptrdiff_t)j);
        std::sort(found.begin(), found.end(), [](const Leaf &l, const Leaf &r) { return l.x < r.x; });
        row.clear();
        for (const Leaf &l : found) row.push_back(l.window);
      }
      i = j;
    }
    return row;
  }

  // Waits for the question, writes its picture, presses that button and waits until the
  // question is gone and its answer logged.
  void Answer(QuestionButton button, const std::string &picture = "") {
    Window question = s.WaitWindow("question_popup", 10);
    ASSERT_NE(question, 0u) << LogText();
    s.X("xdotool sleep 0.4");
    if (!picture.empty()) {
      int w = 0, h = 0;
      EXPECT_FALSE(s.Screenshot(question, picture, &w, &h).empty());
    }
    std::vector<Window> buttons = Buttons(question);
    ASSERT_EQ(buttons.size(), 4u);
    s.X("xdotool mousemove --window " + std::to_string(buttons[(size_t)button]) + " 8 8 sleep 0.05 click 1");
    std::string reply = std::string("Msg_Question: ") + kQuestionId + " reply=" + std::to_string(button) + "\n";
    ASSERT_TRUE(WaitFor([&] { return LogText().find(reply, answeredAt) != std::string::npos; }, 10)) << LogText();
    answeredAt = LogText().find(reply, answeredAt) + 1;
    ASSERT_TRUE(WaitFor([&] { return s.Window("question_popup") == 0; }, 10));
  }
  size_t answeredAt = 0;

  // The QEL process names the current configuration (and a Save As suggestion).
  void NameTheConfiguration() {
    s.Control("send 370 [\"/vm/a.cfg\", \"/vm/a-copy.cfg\", \"Alpha\", null]");
    ASSERT_TRUE(WaitFor([&] { return LogText().find("Config file: /vm/a.cfg\n") != std::string::npos; }));
  }
};

// Open Recent: nothing is asked before an edit; with an applied edit each answer sends
// exactly its messages before the configuration opens, and Cancel opens nothing.
TEST_F(SaveQuestion, OpenRecentAsksOnlyWithAppliedEditsAndEachAnswerSendsItsMessages) {
  StartRemote({"--after-type", "mru=0:/vm/b.cfg"});
  const std::string open = "532 Main_OpenConfig [\"/vm/b.cfg\", 1]\n";
  size_t mark = Mark();
  Menu(kFileX, kOpenRecentFirst);
  ASSERT_TRUE(Sends(mark, open)) << Requests(mark);
  EXPECT_EQ(Asked(), 0u);
  // The editor was made first (it reads its generation), then the configuration opened.
  EXPECT_EQ(Requests(mark), "594 QEL_GetConfigGeneration []\n" + open);

  ApplyAnEdit();
  mark = Mark();
  Menu(kFileX, kOpenRecentFirst);
  Answer(kAnswerCancel, "savechanges_question_nofile");
  EXPECT_EQ(LastQuestion(), Expected(kNoFileText));

  NameTheConfiguration();
  Menu(kFileX, kOpenRecentFirst);
  Answer(kAnswerSave, "savechanges_question");
  EXPECT_EQ(LastQuestion(), Expected(kPathText));
  ASSERT_TRUE(Sends(mark, open));
  // Nothing came of the cancelled one.
  EXPECT_EQ(Requests(mark), kSaveToCurrent + open);

  mark = Mark();
  Menu(kFileX, kOpenRecentFirst);
  Answer(kAnswerSaveAs);
  ASSERT_TRUE(Sends(mark, open));
  EXPECT_EQ(Requests(mark), kSaveAsCurrentPath + open);

  mark = Mark();
  Menu(kFileX, kOpenRecentFirst);
  Answer(kAnswerDiscard);
  ASSERT_TRUE(Sends(mark, open));
  EXPECT_EQ(Requests(mark), kDiscarded + open);
  EXPECT_EQ(Asked(), 4u);

  // Discarded: nothing left to save, nothing asked.
  mark = Mark();
  Menu(kFileX, kOpenRecentFirst);
  ASSERT_TRUE(Sends(mark, open));
  EXPECT_EQ(Requests(mark), open);
  EXPECT_EQ(Asked(), 4u);
}

// Applied edits not yet saved: Power On first reminds the user that they are not saved
// (OK only), then asks whether the file changed and powers on; without edits it does not.
TEST_F(SaveQuestion, PowerOnWithUnsavedEditsShowsTheHintFirst) {
  StartRemote();
  const std::string powerOn = "498 Config_FileWasModified []\n583 QEL_RequestPowerOn []\n";
  constexpr int kPowerX = 30, kToolY = 37;
  const std::string shown = "Msg_Hint hint.gui.poweron (shown)\n";
  ApplyAnEdit();
  size_t mark = Mark();
  s.X("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(kPowerX) + " " +
      std::to_string(kToolY) + " sleep 0.1 click 1");
  unsigned long hint = s.WaitWindow("hint_popup", 10);
  ASSERT_NE(hint, 0u) << LogText();
  int w = 0, h = 0;
  s.Screenshot(hint, "savechanges_poweron_hint", &w, &h);
  EXPECT_EQ(Requests(mark), "") << "nothing is sent while the hint is shown";
  ASSERT_TRUE(s.PressReturnAndWaitUnmap(hint));
  ASSERT_TRUE(Sends(mark, powerOn)) << Requests(mark);
  EXPECT_NE(LogText().find(shown), std::string::npos);
}

// Open and Exit of the remote set-up ask the same question; a cancelled exit keeps the
// console running, an allowed one asks the QEL process to end it. The configuration's
// wording of the question is no format for more than the one path: the built-in is shown.
TEST_F(SaveQuestion, OpenAndExitAskBeforeLeavingAndCancelKeepsTheConsole) {
  Start({"saveConfirmMsg=Save %s to %s?"}, {}, false);
  const std::string open = "534 Main_FileOpen []\n";
  size_t mark = Mark();
  Menu(kFileX, kFirst);
  ASSERT_TRUE(Sends(mark, open));
  EXPECT_EQ(Requests(mark), open) << "no editor is made to open a file";
  EXPECT_EQ(Asked(), 0u);

  ApplyAnEdit();
  mark = Mark();
  Menu(kFileX, kFirst);
  Answer(kAnswerCancel);
  EXPECT_EQ(LastQuestion(), Expected(kNoFileText));
  Menu(kFileX, kExit);
  Answer(kAnswerCancel);
  EXPECT_EQ(LastQuestion(), Expected(kNoFileText));
  EXPECT_TRUE(s.console.Running());

  Menu(kFileX, kFirst);
  Answer(kAnswerSave);
  ASSERT_TRUE(Sends(mark, open));
  EXPECT_EQ(Requests(mark), kSaveToCurrent + open) << "neither cancel sent anything";

  NameTheConfiguration();
  mark = Mark();
  Menu(kFileX, kExit);
  Answer(kAnswerDiscard, "savechanges_question_exit");
  EXPECT_EQ(LastQuestion(), Expected(kPathText));
  EXPECT_EQ(s.console.WaitExit(), 0);
  EXPECT_EQ(Requests(mark), kDiscarded + "592 QEL_ProcessUIExitRequest []\n");
}

// The local set-up: File > New and Instant Restore while off ask before they open, and
// so does Exit before it asks the QEL process to end the console. The configuration words
// the question here.
TEST_F(SaveQuestion, LocalNewInstantRestoreAndExitAskBeforeLeaving) {
  StartLocal({"--config", "saveConfirmMsg=Keep the edits in %s?\n"});
  const std::string fresh = "532 Main_OpenConfig [null, 1]\n";
  size_t mark = Mark();
  Menu(kFileX, kFirst);
  ASSERT_TRUE(Sends(mark, fresh)) << Requests(mark);
  EXPECT_EQ(Requests(mark), "594 QEL_GetConfigGeneration []\n" + fresh);
  EXPECT_EQ(Asked(), 0u);

  ApplyAnEdit();
  NameTheConfiguration();
  mark = Mark();
  Menu(kFileX, kFirst);
  Answer(kAnswerCancel, "savechanges_question_local");
  EXPECT_EQ(LastQuestion(), Expected("Keep the edits in /vm/a.cfg?"));
  Menu(kFileX, kFirst);
  Answer(kAnswerSaveAs);
  ASSERT_TRUE(Sends(mark, fresh));
  EXPECT_EQ(Requests(mark), kSaveAsCurrentPath + fresh);

  const std::string restore = "532 Main_OpenConfig [\"/vm/saved.cfg\", 1]\n";
  mark = Mark();
  Menu(kFileX, kInstantRestoreFirst);
  Answer(kAnswerSave);
  ASSERT_TRUE(Sends(mark, restore));
  EXPECT_EQ(Requests(mark), kSaveToCurrent + restore);

  const std::string exitRequest = "586 QEL_RequestExit []\n";
  mark = Mark();
  Menu(kFileX, kExit);
  Answer(kAnswerDiscard);
  ASSERT_TRUE(Sends(mark, exitRequest));
  EXPECT_EQ(Requests(mark), kDiscarded + exitRequest);
  EXPECT_EQ(Asked(), 4u);
}

}  // namespace
