// The console against the stand-in daemon, QEL process and display program, under an
// Xvfb of its own: login, start-up messages, the display program's start and answers,
// the main window, and what the user sees when the login fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "console_fixture.h"

namespace {

using consoletest::Lines;
using consoletest::ReadFile;
using consoletest::WaitFor;

class ConsoleGui : public ::testing::Test {
 protected:
  consoletest::Session s;
  void SetUp() override { ASSERT_TRUE(s.Start()) << "no Xvfb"; }
  void TearDown() override { s.Stop(); }

  bool LogHas(const std::string &text) {
    return WaitFor([&] { return s.Log().find(text) != std::string::npos; });
  }
  // The "in" messages of the QEL record that are requests, as "id:values".
  std::vector<std::string> QELRequests() {
    std::vector<std::string> out;
    for (const std::string &line : Lines(ReadFile(s.Path("qel.jsonl")))) {
      if (line.find("\"dir\": \"in\"") == std::string::npos) continue;
      if (line.find("\"reply\": false") == std::string::npos) continue;
      size_t id = line.find("\"id\": ") + 6;
      size_t values = line.find("\"values\": ") + 10;
      if (line.compare(id, 4, "486,") == 0) continue;  // configuration answers, not requests of the start-up
      out.push_back(line.substr(id, line.find(',', id) - id) + ":" +
                    line.substr(values, line.rfind('}') - values));
    }
    return out;
  }
};

TEST_F(ConsoleGui, LogsInStartsTheDisplayProgramAndShowsTheMainWindow) {
  s.StartDaemon({"--after-type", "user=bob", "--after-type", "led=1:floppy:0:1", "--after-type",
                 "led=2:net:3:2", "--config", "gui.iconLEDs=false"});
  s.StartConsole(s.LoginArgs());
  ASSERT_TRUE(LogHas("Starting UI main loop.\n")) << s.Log();
  std::string log = s.Log();
  EXPECT_NE(log.find("Log for Halvex Remote Console pid=" + std::to_string(s.consolePid) +
                     " version=unreleased build=build-896 option=Release.e.x.p\n"),
            std::string::npos);
  EXPECT_NE(log.find("Connected to host 127.0.0.1 user alice vm /vm/a.cfg\n"), std::string::npos);

  // The login, line by line as the daemon saw it (the password only scrambled).
  std::string transcript = ReadFile(s.Path("authd.txt"));
  size_t user = transcript.find("C: b'USER alice\\r\\n'");
  size_t xpas = transcript.find("C: b'XPAS ");
  size_t connect = transcript.find("C: b'CONNECT /vm/a.cfg ui\\r\\n'");
  EXPECT_NE(user, std::string::npos) << transcript;
  EXPECT_TRUE(user < xpas && xpas < connect && connect != std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("s3cret!"), std::string::npos);

  // The first requests, in order: our id, the version, the three state machines, the
  // registrations, the type.
  ASSERT_TRUE(WaitFor([&] {
    auto r = QELRequests();
    return std::find(r.begin(), r.end(), "621:[]") != r.end();
  }));
  std::vector<std::string> expected = {"271:[]", "3:[]", "451:[0]", "451:[1]", "451:[2]"};
  for (int id : {10, 9, 3, 5, 7, 8, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 17}) {
    expected.push_back("610:[" + std::to_string(id) + "]");
  }
  expected.push_back("621:[]");
  std::vector<std::string> got = QELRequests();
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + (long)expected.size()), expected);

  // The display program: started with -R -L <our log>, told where to draw and how to log in.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(s.Path("mks.jsonl")).find("\"id\": 411, \"name\": \"GuiMain_GetConnectionInfo\", \"reply\": true") != std::string::npos; }));
  std::string mks = ReadFile(s.Path("mks.jsonl"));
  EXPECT_NE(mks.find("\"-R\", \"-L\", \"" + s.LogPath() + "\"]"), std::string::npos) << mks;
  EXPECT_NE(mks.find("\"values\": [\"" + s.display + "\", "), std::string::npos) << mks;
  EXPECT_NE(mks.find("\"values\": [\"alice\", \"127.0.0.1\", \"s3cret!\", \"/vm/a.cfg\", " +
                     std::to_string(s.port) + "]"),
            std::string::npos)
      << mks;

  // The password never shows in the process listing: blanks of its length stand there.
  std::string cmdline = ReadFile("/proc/" + std::to_string(s.console.pid) + "/cmdline");
  EXPECT_EQ(cmdline.find("s3cret!"), std::string::npos);
  EXPECT_NE(cmdline.find(std::string("-p") + '\0' + "       " + '\0'), std::string::npos);

  // The window: title with the user name, a menu bar, a toolbar, a status line, two LEDs and
  // the splash image of the powered-off machine.
  unsigned long window = s.WaitWindow("halvex");
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitFor([&] { return s.Title(window) == "Halvex Remote Console (bob)"; })) << s.Title(window);
  ASSERT_TRUE(s.console.Running());
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // The colours of the splash picture fill the middle of the window once it is drawn.
  auto pixel = [&](int x, int y) {
    const uint8_t *p = &rgb[((size_t)y * width + x) * 3];
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  // The LED colours as this X server turns their device-independent names into RGB.
  auto serverColor = [&](const char *colorName) {
    XColor exact, screen;
    XLookupColor(s.x, DefaultColormap(s.x, DefaultScreen(s.x)), colorName, &exact, &screen);
    return ((screen.red >> 8) << 16) | ((screen.green >> 8) << 8) | (screen.blue >> 8);
  };
  const int litColor = serverColor("rgbi:0.5/1.0/0.3"), greyColor = serverColor("rgbi:0.6/0.6/0.6");
  int splashLike = 0;
  bool lit = false, grey = false;
  auto look = [&] {
    splashLike = 0;
    lit = grey = false;
    rgb = s.Screenshot(window, "console_main_window", &width, &height);
    if (rgb.empty()) return false;
    for (int y = height / 4; y < 3 * height / 4; y += 7) {
      for (int x = width / 4; x < 3 * width / 4; x += 7) {
        int p = pixel(x, y);
        splashLike += p == 0x1B2430 || p == 0x2E3D52 || p == 0xD9E2EC || p == 0x4F9DDE || p == 0xF2A541;
      }
    }
    // The lit LED's green and the indeterminate one's grey stand in the bottom row.
    for (int y = height - 30; y < height; y++) {
      for (int x = width / 2; x < width; x++) {
        lit = lit || pixel(x, y) == litColor;
        grey = grey || pixel(x, y) == greyColor;
      }
    }
    return splashLike > 100 && lit && grey;
  };
  WaitFor(look, 10);
  EXPECT_GE(width, 760);
  EXPECT_GE(height, 500);
  EXPECT_GT(splashLike, 100) << "no splash image in the middle of the window";
  EXPECT_TRUE(lit) << "no lit LED";
  EXPECT_TRUE(grey) << "no indeterminate LED";
}

TEST_F(ConsoleGui, AServerOfAnotherVersionGetsFarewellAndTheUserIsToldBoth) {
  s.StartDaemon({"--qel-version", "27"});
  s.StartConsole(s.LoginArgs());
  unsigned long error = s.WaitWindow("error_popup");
  ASSERT_NE(error, 0u);
  ASSERT_TRUE(LogHas("(IPC version 28 vs 27).\n"));
  EXPECT_NE(s.Log().find("This version of Halvex's client software is not compatible with\nthe version of the "
                         "server you are trying to connect to.\n"),
            std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(s.Path("qel.jsonl")).find("\"id\": 2, \"name\": \"QEL_Farewell\"") != std::string::npos; }));
  int w = 0, h = 0;
  s.Screenshot(error, "console_version_error", &w, &h);
  // Answered, the error gives way to the connection dialog; the console is still up.
  s.PressReturn(error);
  EXPECT_NE(s.WaitWindow("getconnection"), 0u);
  EXPECT_TRUE(s.console.Running());
}

struct LoginFailure {
  const char *name;
  std::vector<std::string> daemonOptions;
  std::vector<std::string> args;  // "PORT" stands for the daemon's port
  const char *text;
};

TEST_F(ConsoleGui, EveryLoginFailureReachesTheUserWithItsFullText) {
  // One daemon per case; the console is started afresh each time.
  const std::vector<LoginFailure> cases = {
      {"wrong password", {}, {"-h", "127.0.0.1", "-P", "PORT", "-u", "alice", "-p", "nope", "-c", "/vm/a.cfg"},
       "Cannot connect to the server: Permission denied: Login (username/password) incorrect.\n"},
      {"refused connect", {"--mode", "550"}, {}, "Cannot connect to the server: Permission denied: 550 Permission denied for /vm/a.cfg ui.\n"},
      {"no such machine", {"--mode", "551"}, {}, "Cannot connect to the server: No such virtual machine: 551 No such virtual machine: /vm/a.cfg ui.\n"},
      {"old daemon", {"--mode", "version"}, {}, "Cannot connect to the server: Version mismatch"},
  };
  for (const LoginFailure &c : cases) {
    SCOPED_TRACE(c.name);
    s.StartDaemon(c.daemonOptions);
    std::vector<std::string> args = c.args.empty() ? s.LoginArgs() : c.args;
    for (std::string &a : args) {
      if (a == "PORT") a = std::to_string(s.port);
    }
    s.StartConsole(args);
    unsigned long error = s.WaitWindow("error_popup");
    ASSERT_NE(error, 0u);
    std::string remote = "Cannot connect to the remote virtual machine\n\"/vm/a.cfg\" on \"127.0.0.1\" at port " +
                         std::to_string(s.port) + " as user \"alice\".\n";
    ASSERT_TRUE(LogHas(remote)) << s.Log();
    std::string log = s.Log();
    size_t post = log.find("Msg_Post Error: msg.guimain.noRemoteConnectWithUser\n");
    ASSERT_NE(post, std::string::npos) << log;
    EXPECT_NE(log.find(c.text, post), std::string::npos) << log;
    EXPECT_TRUE(s.console.Running());
    s.console.Stop();
    s.authd.Stop();
  }
}

TEST_F(ConsoleGui, AClosedPortGivesTheNetworkFailureWithThePort) {
  s.StartDaemon({});
  int closedPort = s.port;
  s.authd.Stop();  // nobody listens there any more
  s.port = closedPort;
  s.StartConsole(s.LoginArgs());
  unsigned long error = s.WaitWindow("error_popup");
  ASSERT_NE(error, 0u);
  ASSERT_TRUE(LogHas("Be sure inetd (on the server) is configured to run halvex-authd on port " +
                     std::to_string(closedPort) + ".\n"))
      << s.Log();
  EXPECT_NE(s.Log().find("Cannot connect to the server: Network failure"), std::string::npos);
  int w = 0, h = 0;
  s.Screenshot(error, "console_network_failure", &w, &h);
  EXPECT_TRUE(s.console.Running());
}

TEST_F(ConsoleGui, ALineBreakInTheUserNameIsRefusedBeforeAnythingIsSent) {
  s.StartDaemon({});
  s.StartConsole({"-h", "127.0.0.1", "-P", std::to_string(s.port), "-u", "alice\nXPAS x", "-p", "s3cret!", "-c",
                  "/vm/a.cfg"});
  ASSERT_NE(s.WaitWindow("error_popup"), 0u);
  ASSERT_TRUE(LogHas("The user name and the virtual machine cannot hold a line break.\n")) << s.Log();
  EXPECT_EQ(ReadFile(s.Path("authd.txt")).find("C: "), std::string::npos) << "the daemon heard something";
}

}  // namespace

namespace {

using consoletest::ReadFile;
using consoletest::WaitFor;

class ConsoleDialog : public ::testing::Test {
 protected:
  consoletest::Session s;
  void SetUp() override { ASSERT_TRUE(s.Start()) << "no Xvfb"; }
  void TearDown() override { s.Stop(); }
  bool LogHas(const std::string &text) {
    return WaitFor([&] { return s.Log().find(text) != std::string::npos; });
  }
};

TEST_F(ConsoleDialog, AsksForWhatIsMissingAndRefusesABadPort) {
  s.StartDaemon({});
  // A user and a host but no password: the dialog asks.
  s.StartConsole({"-P", std::to_string(s.port), "alice@127.0.0.1:/vm/a.cfg"});
  unsigned long dialog = s.WaitWindow("getconnection");
  ASSERT_NE(dialog, 0u);
  EXPECT_EQ(s.Title(dialog), "Halvex Remote Console");
  std::vector<unsigned long> fields = s.TextFields(dialog);
  ASSERT_EQ(fields.size(), 5u);
  // Port 0 is refused; the dialog comes back empty.
  s.TypeInto(fields[1], "0", true);
  s.PressReturn(fields[1], 100, 15);
  unsigned long error = s.WaitWindow("error_popup");
  ASSERT_NE(error, 0u);
  ASSERT_TRUE(LogHas("Invalid port number 0.\nMust be a number between 1 and 65535.\n"));
  s.PressReturn(error);
  ASSERT_TRUE(WaitFor([&] { return s.Window("error_popup") == 0 && s.Window("getconnection") != 0; }));
  dialog = s.Window("getconnection");
  fields = s.TextFields(dialog);
  ASSERT_EQ(fields.size(), 5u);
  const std::string values[5] = {"127.0.0.1", std::to_string(s.port), "/vm/a.cfg", "alice", "s3cret!"};
  for (int i = 0; i < 5; i++) s.TypeInto(fields[i], values[i]);
  int w = 0, h = 0;
  std::vector<uint8_t> rgb = s.Screenshot(dialog, "console_connection_dialog", &w, &h);
  ASSERT_FALSE(rgb.empty());
  s.PressReturn(fields[4], 100, 15);
  ASSERT_TRUE(LogHas("Starting UI main loop.\n")) << s.Log();
  // The display program gets the password as typed (the field only ever showed stars).
  ASSERT_TRUE(WaitFor([&] { return ReadFile(s.Path("mks.jsonl")).find("\"reply\": true, \"values\": [\"alice\"") != std::string::npos; }));
  EXPECT_NE(ReadFile(s.Path("mks.jsonl")).find("[\"alice\", \"127.0.0.1\", \"s3cret!\", \"/vm/a.cfg\", " +
                                               std::to_string(s.port) + "]"),
            std::string::npos);
}

TEST_F(ConsoleDialog, ASetUidInstallRunsWithTheRealUserId) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-uid copy owned by another user";
  std::string copy = s.Path("halvex-console");
  ASSERT_EQ(system(("cp '" + consoletest::kConsole + "' '" + copy + "' && chown nobody '" + copy +
                    "' && chmod 4755 '" + copy + "' && chmod 755 '" + s.dir + "'").c_str()),
            0);
  std::vector<std::string> argv = {copy, "-c", "/vm/a.cfg", "-h", "127.0.0.1", "-P", "1"};
  s.console.pid = consoletest::Spawn(argv, s.Environment(), s.Path("out"), s.Path("err"));
  s.consolePid = s.console.pid;
  // Up and waiting in its dialog, it must hold no borrowed rights.
  ASSERT_NE(s.WaitWindow("getconnection"), 0u) << ReadFile(s.Path("err"));
  std::string status = ReadFile("/proc/" + std::to_string(s.console.pid) + "/status");
  size_t uid = status.find("Uid:");
  ASSERT_NE(uid, std::string::npos);
  int real = -1, effective = -1;
  sscanf(status.c_str() + uid, "Uid:\t%d\t%d", &real, &effective);
  EXPECT_EQ(real, 0);
  EXPECT_EQ(effective, 0) << "the effective id of the file's owner is still in force";
}

}  // namespace

namespace {

TEST_F(ConsoleDialog, WithoutAUsableHomeTheStartFailsBeforeAnyLogin) {
  s.StartDaemon({});
  std::vector<std::string> env = s.Environment();
  env[0] = "HOME=" + s.dir + "/no/such/home";
  std::vector<std::string> argv = {consoletest::kConsole};
  for (const std::string &a : s.LoginArgs()) argv.push_back(a);
  s.console.pid = consoletest::Spawn(argv, env, s.Path("out"), s.Path("err"));
  s.consolePid = s.console.pid;
  unsigned long error = s.WaitWindow("error_popup");
  ASSERT_NE(error, 0u);
  ASSERT_TRUE(LogHas("Cannot proceed without directory \"" + s.dir +
                     "/no/such/home/.halvex\".\nIt is needed to store user preferences and other information.\n"))
      << s.Log();
  s.PressReturn(error);
  EXPECT_EQ(s.console.WaitExit(), 1);
  EXPECT_EQ(ReadFile(s.Path("authd.txt")).find("C: "), std::string::npos) << "a login was tried";
}

}  // namespace
