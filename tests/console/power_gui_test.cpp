// Power commands of the real console clicked through the toolbar and the menu, against the
// QEL stand-in (which records what it is sent and is told the states to report), with a
// picture of the window in each power state.
#include <gtest/gtest.h>

#include <sys/un.h>

#include "console_fixture.h"

namespace {

using consoletest::Lines;
using consoletest::ReadFile;
using consoletest::WaitFor;

class PowerGui : public ::testing::Test {
 protected:
  consoletest::Session s;
  unsigned long window = 0;

  // Lines of ~/.halvex/config beside the display program's.
  virtual std::string Config() { return ""; }
  // Options of the daemon stand-in beside the fixture's own.
  virtual std::vector<std::string> Options() { return {}; }

  void SetUp() override {
    ASSERT_TRUE(s.Start()) << "no Xvfb";
    s.WriteConfig(Config());
    std::vector<std::string> options = {"--control", s.Path("control"), "--qel-type", "4", "--after-type",
                                        "mru=0:/vm/a.cfg,/vm/b.cfg"};
    for (const std::string &o : Options()) options.push_back(o);
    s.StartDaemon(options);
    s.StartConsole(s.LoginArgs());
    ASSERT_TRUE(WaitFor([&] { return s.Log().find("Starting UI main loop.\n") != std::string::npos; }));
    window = s.WaitWindow("halvex");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(WaitFor([&] { return Requests().find("621") != std::string::npos; }));
  }
  void TearDown() override { s.Stop(); }

  // The ids of the requests the QEL stand-in got, in order, from the given one on.
  std::string Requests(size_t from = 0) {
    std::string ids;
    std::vector<std::string> lines = Lines(ReadFile(s.Path("qel.jsonl")));
    for (size_t i = from; i < lines.size(); i++) {
      const std::string &line = lines[i];
      if (line.find("\"dir\": \"in\"") == std::string::npos || line.find("\"reply\": false") == std::string::npos) continue;
      size_t id = line.find("\"id\": ") + 6;
      ids += line.substr(id, line.find(',', id) - id) + " ";
    }
    return ids;
  }
  size_t Mark() { return Lines(ReadFile(s.Path("qel.jsonl"))).size(); }
  // Only what the console asks of its own accord: state queries and getters are answers.
  std::string Commands(size_t from) {
    std::string out;
    std::stringstream ss(Requests(from));
    for (std::string id; ss >> id;) {
      if (id != "486" && id != "451") out += id + " ";
    }
    return out;
  }

  void State(int machine, int value) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.Path("control").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::string line = "state " + std::to_string(machine) + " " + std::to_string(value) + "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
    close(fd);
  }
  void Click(int x, int y) {
    s.X("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " +
        std::to_string(y) + " click 1");
  }
  void Press(int x, int y) {
    s.X("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " +
        std::to_string(y) + " mousedown 1");
  }
  void MoveTo(int x, int y) {
    s.X("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " +
        std::to_string(y));
  }
  // Posts the Power menu and activates its first entry.
  void PowerMenuFirst() {
    Click(65, 12);
    s.X("xdotool sleep 0.3 key Return");
  }
  void AnswerHint() {
    unsigned long hint = s.WaitWindow("hint_popup");
    ASSERT_NE(hint, 0u);
    s.PressReturn(hint);
  }
  void Picture(const std::string &name) {
    int w = 0, h = 0;
    s.Screenshot(window, name, &w, &h);
  }
  // Toolbar buttons: power, reset, full screen, suspend, grab.
  static constexpr int kPowerX = 30, kResetX = 100, kSuspendX = 234, kGrabX = 300, kToolY = 37;
};

TEST_F(PowerGui, PowerCommandsFromToolbarAndMenuSendTheirMessagesInOrder) {
  Picture("console_power_off");
  size_t mark = Mark();
  Click(kPowerX, kToolY);  // off: power on, after asking whether the file changed
  ASSERT_TRUE(WaitFor([&] { return Commands(mark) == "498 583 "; })) << Commands(mark);

  mark = Mark();
  PowerMenuFirst();  // still off: the entry powers on too
  ASSERT_TRUE(WaitFor([&] { return Commands(mark) == "498 583 "; })) << Commands(mark);

  State(0, 1872);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(s.Path("qel.jsonl")).find("[0, 1872]") != std::string::npos; }));
  s.X("xdotool sleep 0.5");
  Picture("console_power_on");
  mark = Mark();
  PowerMenuFirst();  // on: power off, after the hint
  AnswerHint();
  ASSERT_TRUE(WaitFor([&] { return Commands(mark) == "584 "; })) << Commands(mark);

  mark = Mark();
  Click(kResetX, kToolY);
  AnswerHint();
  ASSERT_TRUE(WaitFor([&] { return Commands(mark) == "585 "; })) << Commands(mark);

  mark = Mark();
  Click(kSuspendX, kToolY);
  ASSERT_TRUE(WaitFor([&] { return Commands(mark) == "440 "; })) << Commands(mark);
  EXPECT_NE(ReadFile(s.Path("qel.jsonl")).find("\"id\": 440, \"name\": \"APM_GUIRequestSuspend\", \"reply\": false, \"values\": [0]"),
            std::string::npos);

  // Grab goes to the display program.
  Click(kGrabX, kToolY);
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(s.Path("mks.jsonl")).find("\"id\": 296, \"name\": \"MKS_Grab\", \"reply\": false, \"values\": [0]") !=
           std::string::npos;
  }));

  // Suspended to disk and off: the resume picture; the power button is off limits.
  State(1, 1875);
  State(0, 1870);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(s.Path("qel.jsonl")).find("[0, 1870]") != std::string::npos; }));
  s.X("xdotool sleep 0.5");
  Picture("console_suspended");
  mark = Mark();
  Click(kSuspendX, kToolY);  // now "Resume": a suspended machine resumes by powering on
  ASSERT_TRUE(WaitFor([&] { return Commands(mark) == "498 583 "; })) << Commands(mark);
  EXPECT_TRUE(s.console.Running());
}

TEST_F(PowerGui, AnOpenMenuReleasesTheDisplayProgramsGrab) {
  auto releases = [&] {
    std::string out;
    for (const std::string &line : Lines(ReadFile(s.Path("mks.jsonl")))) {
      if (line.find("\"dir\": \"in\", \"id\": 300,") == std::string::npos) continue;
      out += line.substr(line.find("\"values\": ") + 10, 6) + " ";
    }
    return out;
  };
  // Held down, the menu stays up however long the console takes to post it; let go over
  // its cascade, it stays posted. A press that did not post the menu is tried again.
  bool up = false;
  for (int attempt = 0; attempt < 3 && !up; attempt++) {
    Press(120, 12);  // Settings
    up = WaitFor([&] { return releases().rfind("[1, 0] ", 0) == 0 && s.ScreenPixel(150, 70) != 0xffffff; }, 5);
    s.X("xdotool mouseup 1");
    if (!up) s.X("xdotool key Escape key Escape");
  }
  ASSERT_TRUE(up) << releases();
  ASSERT_EQ(releases().rfind("[1, 0] ", 0), 0u) << releases();
  // The menu takes the keyboard once the display program has answered; an Escape that
  // comes before that goes to the window and changes nothing, so it is sent until it lands.
  bool closed = false;
  auto endsClosed = [&] {
    std::string r = releases();
    return r.size() >= 14 && r.compare(r.size() - 14, 14, "[1, 0] [0, 0] ") == 0;
  };
  for (int i = 0; i < 20 && !closed; i++) {
    s.X("xdotool key Escape");
    closed = WaitFor(endsClosed, 0.5);
  }
  EXPECT_TRUE(closed) << releases();
}

TEST_F(PowerGui, TheRecentListOpensItsConfiguration) {
  ASSERT_TRUE(WaitFor([&] { return ReadFile(s.Path("qel.jsonl")).find("\"id\": 360, \"name\": \"GuiHost_SetMRU\"") != std::string::npos; }));
  // Each pulldown that opens is told to the display program, which answers: the answer
  // counted is the sign that the menu is up.
  auto answeredReleases = [&] {
    int n = 0;
    for (const std::string &line : Lines(ReadFile(s.Path("mks.jsonl")))) {
      n += line.find("\"dir\": \"out\", \"id\": 300,") != std::string::npos;
    }
    return n;
  };
  size_t mark = Mark();
  // Pressed on File and held: the pulldown, then Open Recent's, open as the pointer moves;
  // letting go on the second path chooses it. Each step waits until its pulldown is drawn
  // over the white splash area. A press the toolkit did not turn into a posted menu (the
  // console may be busy in its answer from the display program) is tried again.
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; attempt++) {
    int before = answeredReleases();
    Press(18, 12);
    bool up = WaitFor([&] { return answeredReleases() > before && s.ScreenPixel(60, 100) != 0xffffff; }, 5);
    if (up) {
      MoveTo(50, 60);
      up = WaitFor([&] { return answeredReleases() > before + 1 && s.ScreenPixel(130, 80) != 0xffffff; }, 5);
    }
    if (up && attempt == 0) {
      int w = 0, h = 0;
      s.Screenshot(DefaultRootWindow(s.x), "console_open_recent_menu", &w, &h);
    }
    if (up) MoveTo(130, 88);
    s.X("xdotool mouseup 1");
    opened = up && WaitFor([&] { return Commands(mark).find("532 ") != std::string::npos; }, 5);
    if (!opened) s.X("xdotool key Escape key Escape key Escape");
  }
  ASSERT_TRUE(opened) << Commands(mark);
  EXPECT_NE(ReadFile(s.Path("qel.jsonl")).find("\"name\": \"Main_OpenConfig\", \"reply\": false, \"values\": [\"/vm/b.cfg\", 1]"),
            std::string::npos);
}

// The QEL process tells of scroll sizes, full screen and grab; the console takes them and
// does nothing: the peer stays (an unbound message would close it) and nothing goes back.
TEST_F(PowerGui, ScrollFullScreenAndGrabFromTheQELProcessAreTakenAndIgnored) {
  size_t mark = Mark();
  s.Control("send 390 [640, 480]");
  s.Control("send 391 [1]");
  s.Control("send 392 [1]");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(s.Path("qel.jsonl")).find("\"id\": 392, \"name\": \"GUIGrabInput\"") != std::string::npos; }));
  // The power button still reaches the same peer, and it is the first thing the console says.
  Click(kPowerX, kToolY);
  ASSERT_TRUE(WaitFor([&] { return Commands(mark).find("583 ") != std::string::npos; })) << Commands(mark);
  EXPECT_EQ(Commands(mark), "498 583 ");
  EXPECT_EQ(s.Log().find("NOT_REACHED"), std::string::npos) << s.Log();
  EXPECT_TRUE(s.console.Running());
}

class CheckpointGui : public PowerGui {
 protected:
  std::string Config() override { return "gui.enablecheckpointing = \"TRUE\"\n"; }
};

// With checkpointing enabled File has "Checkpoint As...", offered while the machine runs;
// chosen, it sends exactly the checkpoint request.
TEST_F(CheckpointGui, CheckpointAsSendsItsRequestWhileTheMachineRuns) {
  State(0, 1872);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(s.Path("qel.jsonl")).find("[0, 1872]") != std::string::npos; }));
  s.X("xdotool sleep 0.5");
  size_t mark = Mark();
  // From the first entry of File, up wraps to Exit and up again reaches the entry above it.
  bool sent = false;
  for (int attempt = 0; attempt < 3 && !sent; attempt++) {
    Click(18, 12);
    s.X("xdotool sleep 0.3 key Up sleep 0.2 key Up sleep 0.2 key Return");
    sent = WaitFor([&] { return Commands(mark).find("475 ") != std::string::npos; }, 5);
    if (!sent) s.X("xdotool key Escape key Escape");
  }
  ASSERT_TRUE(sent) << Commands(mark);
  EXPECT_EQ(Commands(mark), "475 ");
  EXPECT_NE(ReadFile(s.Path("qel.jsonl")).find("\"id\": 475, \"name\": \"Checkpoint_SaveAsCheckpoint\", \"reply\": false, \"values\": []"),
            std::string::npos);
}

// The host reserved memory dialog keeps its values with the QEL process: OK writes them
// there, in order, Cancel writes nothing and puts back what the dialog showed. With 256 MB
// of host memory the advice is 32 to 204 MB, 128 recommended.
class MemoryGui : public PowerGui {
 protected:
  std::string Config() override { return "hostMem = \"256\"\n"; }
  std::vector<std::string> Options() override {
    return {"--pref", "prefqel.useRecommendedLockedMemSize=" + std::string(useDefault ? "1" : "0"), "--pref",
            "prefqel.maxLockedMemSize=64", "--pref", "prefqel.checkReservedMemoryLimit=0"};
  }
  bool useDefault = true;

  // The preference writes the console sent from the given mark on: "id [values]" each.
  std::string Writes(size_t from) {
    std::string out;
    std::vector<std::string> lines = Lines(ReadFile(s.Path("qel.jsonl")));
    for (size_t i = from; i < lines.size(); i++) {
      const std::string &line = lines[i];
      if (line.find("\"dir\": \"in\"") == std::string::npos) continue;
      for (const char *id : {"650", "651"}) {
        if (line.find("\"id\": " + std::string(id) + ",") == std::string::npos) continue;
        size_t v = line.find("\"values\": ") + 10;
        out += std::string(id) + " " + line.substr(v, line.find(']', v) + 1 - v) + "\n";
      }
    }
    return out;
  }
  // Settings, then up from its first entry past the insensitive tools entry to the dialog.
  unsigned long OpenDialog() {
    for (int attempt = 0; attempt < 3; attempt++) {
      Click(120, 12);
      s.X("xdotool sleep 0.3 key Up sleep 0.2 key Return");
      if (unsigned long w = s.WaitWindow("memory", 5)) return w;
      s.X("xdotool key Escape key Escape");
    }
    return 0;
  }
};

TEST_F(MemoryGui, OkWritesTheDialogsValuesAndCancelWritesNothing) {
  size_t mark = Mark();
  unsigned long memory = OpenDialog();
  ASSERT_NE(memory, 0u);
  EXPECT_EQ(s.Title(memory), "Halvex Remote Console Memory Setting");
  int w = 0, h = 0;
  s.Screenshot(memory, "console_memory_dialog", &w, &h);
  s.X("xdotool mousemove --window " + std::to_string(memory) + " 20 20 sleep 0.1 key Escape");  // Cancel
  ASSERT_TRUE(WaitFor([&] { return s.Window("memory") == 0; }));
  EXPECT_EQ(Writes(mark), "");

  memory = OpenDialog();
  ASSERT_NE(memory, 0u);
  s.PressReturn(memory);  // OK
  ASSERT_TRUE(WaitFor([&] { return Writes(mark).size() > 0 && s.Window("memory") == 0; })) << Writes(mark);
  EXPECT_TRUE(WaitFor([&] {
    return Writes(mark) ==
           "650 [1, \"prefqel.useRecommendedLockedMemSize\"]\n650 [1, \"prefqel.checkPhysicalHostMemoryLimit\"]\n"
           "650 [0, \"prefqel.checkReservedMemoryLimit\"]\n";
  })) << Writes(mark);
}

class MemoryOwnValueGui : public MemoryGui {
 protected:
  void SetUp() override {
    useDefault = false;
    MemoryGui::SetUp();
  }
};

// Without the recommended value the slider starts at the kept one and OK writes it back.
TEST_F(MemoryOwnValueGui, OkWritesTheSlidersValueWhenTheRecommendedOneIsNotUsed) {
  size_t mark = Mark();
  unsigned long memory = OpenDialog();
  ASSERT_NE(memory, 0u);
  s.PressReturn(memory);
  EXPECT_TRUE(WaitFor([&] {
    return Writes(mark) ==
           "650 [0, \"prefqel.useRecommendedLockedMemSize\"]\n651 [64, \"prefqel.maxLockedMemSize\"]\n"
           "650 [1, \"prefqel.checkPhysicalHostMemoryLimit\"]\n650 [0, \"prefqel.checkReservedMemoryLimit\"]\n";
  })) << Writes(mark);
}

}  // namespace
