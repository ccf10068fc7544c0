// The local set-up: the real console, started with "-S" by the local QEL stand-in
// (tests/peers/qel_local_ui.py), which records every message it gets and is told the
// states to report. File > Instant Restore is chosen through the menu with the keyboard,
// Power On with the toolbar, as a user does.
#include <gtest/gtest.h>

#include "console_fixture.h"

namespace {

using consoletest::Lines;
using consoletest::ReadFile;
using consoletest::WaitFor;

class LocalConsole : public ::testing::Test {
 protected:
  consoletest::Session s;
  consoletest::Child qel;
  unsigned long window = 0;

  virtual std::vector<std::string> Options() { return {}; }

  void SetUp() override {
    ASSERT_TRUE(s.Start()) << "no Xvfb";
    qel.pid = consoletest::SpawnLocalQEL(s, "/vm/saved.cfg,/vm/other.cfg", Options());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(s.Path("console.log")).find("Starting UI main loop.\n") != std::string::npos; }))
        << ReadFile(s.Path("qel.err")) << ReadFile(s.Path("console.log"));
    window = s.WaitWindow("halvex");
    ASSERT_NE(window, 0u) << s.dir;
    ASSERT_TRUE(WaitFor([&] { return Sent().find("\"id\": 360, \"name\": \"GuiHost_SetMRU\"") != std::string::npos; }));
  }
  void TearDown() override {
    qel.Stop();
    s.Stop();
  }

  std::string Sent() { return ReadFile(s.Path("qel.jsonl")); }
  size_t Mark() { return Lines(Sent()).size(); }
  // The console's own requests from the mark on, "id [values]" each; state queries,
  // getters and answers left out.
  std::string Requests(size_t from) {
    std::string out;
    for (const consoletest::RecordedRequest &r : consoletest::RecordedRequests(Sent(), from)) {
      if (r.id == "451" || (r.id >= "480" && r.id <= "488")) continue;
      out += r.id + " " + r.name + " " + r.values + "\n";
    }
    return out;
  }
  void State(int machine, int value) { s.Control("state " + std::to_string(machine) + " " + std::to_string(value)); }
  bool Reported(int machine, int value) {
    return Sent().find("\"values\": [" + std::to_string(machine) + ", " + std::to_string(value) + "]") != std::string::npos;
  }
  // Posts File and walks to Instant Restore's first path: `down` presses of Down from
  // the entry the menu opens on, then into the pull-right and Return.
  void ChooseFirstPath(int down) {
    s.X("xdotool mousemove --window " + std::to_string(window) + " 18 12 click 1 sleep 0.4");
    std::string keys;
    for (int i = 0; i < down; i++) keys += " key Down sleep 0.15";
    s.X("xdotool" + keys + " key Right sleep 0.3 key Return");
  }
  // Once the toolbar's buttons are drawn (the window has no manager: it sits at 0, 0).
  void Picture(const std::string &name) {
    WaitFor([&] {
      int background = s.ScreenPixel(2, 37);
      for (int x = 4; x < 400; x += 2) {
        if (s.ScreenPixel(x, 37) != background) return true;
      }
      return false;
    });
    int w = 0, h = 0;
    s.Screenshot(window, name, &w, &h);
  }
};

// Off: the chosen configuration opens, and the machine powers on once the QEL process
// reports the configuration loaded.
TEST_F(LocalConsole, InstantRestoreWhileOffItOpensTheConfigurationAndPowersOnOnceLoaded) {
  Picture("console_local_off");
  size_t mark = Mark();
  // New, Wizard and Open are offered while off; Open Recent is empty.
  ChooseFirstPath(3);
  ASSERT_TRUE(WaitFor([&] { return !Requests(mark).empty(); })) << Requests(mark);
  s.X("xdotool sleep 0.3");
  EXPECT_EQ(Requests(mark), "532 Main_OpenConfig [\"/vm/saved.cfg\", 1]\n");
  State(2, 1878);
  ASSERT_TRUE(WaitFor([&] { return Requests(mark).find("583 ") != std::string::npos; })) << Requests(mark);
  EXPECT_EQ(Requests(mark),
            "532 Main_OpenConfig [\"/vm/saved.cfg\", 1]\n"
            "498 Config_FileWasModified []\n"
            "583 QEL_RequestPowerOn []\n");
}

// On: the machine is suspended first; the configuration opens at the power-off and powers
// on once loaded.
TEST_F(LocalConsole, InstantRestoreWhileOnItSuspendsFirstAndRestoresAfterThePowerOff) {
  State(0, 1872);
  ASSERT_TRUE(WaitFor([&] { return Reported(0, 1872); }));
  s.X("xdotool sleep 0.5");
  Picture("console_local_on");
  size_t mark = Mark();
  // Nothing above Instant Restore is offered while the machine runs.
  ChooseFirstPath(0);
  ASSERT_TRUE(WaitFor([&] { return !Requests(mark).empty(); })) << Requests(mark);
  s.X("xdotool sleep 0.3");
  EXPECT_EQ(Requests(mark), "440 APM_GUIRequestSuspend [0]\n");
  State(1, 1875);
  State(0, 1870);
  ASSERT_TRUE(WaitFor([&] { return Requests(mark).find("532 ") != std::string::npos; })) << Requests(mark);
  State(2, 1878);
  ASSERT_TRUE(WaitFor([&] { return Requests(mark).find("583 ") != std::string::npos; })) << Requests(mark);
  EXPECT_EQ(Requests(mark),
            "440 APM_GUIRequestSuspend [0]\n"
            "532 Main_OpenConfig [\"/vm/saved.cfg\", 1]\n"
            "498 Config_FileWasModified []\n"
            "583 QEL_RequestPowerOn []\n");
  EXPECT_TRUE(qel.Running());
}

class ModifiedFile : public LocalConsole {
 protected:
  std::vector<std::string> Options() override { return {"--file-modified", "1"}; }
};

// Power On is offered once the QEL process has named the configuration; the file changed
// meanwhile, "Reload and Continue" reopens it, and the power-on follows when the QEL
// process reports it loaded again.
TEST_F(ModifiedFile, ReloadAndContinueReopensTheConfigurationThenPowersOn) {
  s.Control("send 370 [\"/vm/saved.cfg\", null, \"saved\", null]");
  State(2, 1878);
  ASSERT_TRUE(WaitFor([&] { return Reported(2, 1878); }));
  size_t mark = Mark();
  s.X("xdotool mousemove --window " + std::to_string(window) + " 30 37 click 1");
  unsigned long question = s.WaitWindow("question_popup");
  ASSERT_NE(question, 0u) << Requests(mark);
  int w = 0, h = 0;
  s.Screenshot(question, "console_local_reload_question", &w, &h);
  s.PressReturn(question);  // the first button, "Reload and Continue"
  ASSERT_TRUE(WaitFor([&] { return Requests(mark).find("532 ") != std::string::npos; })) << Requests(mark);
  s.X("xdotool sleep 0.3");
  EXPECT_EQ(Requests(mark),
            "498 Config_FileWasModified []\n"
            "532 Main_OpenConfig [\"/vm/saved.cfg\", 1]\n");
  State(2, 1878);
  ASSERT_TRUE(WaitFor([&] { return Requests(mark).find("583 ") != std::string::npos; })) << Requests(mark);
  EXPECT_EQ(Requests(mark),
            "498 Config_FileWasModified []\n"
            "532 Main_OpenConfig [\"/vm/saved.cfg\", 1]\n"
            "498 Config_FileWasModified []\n"
            "583 QEL_RequestPowerOn []\n");
}

}  // namespace
