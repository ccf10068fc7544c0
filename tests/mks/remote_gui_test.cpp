// The real halvex-mks -R under its own Xvfb, between a stand-in console and a stand-in
// remote display server behind the stand-in authentication daemon: the start order, the
// login, the request pacing, the pixels drawn for what the server sent, and the server
// messages that must close only the server connection or change nothing.
#include "mks/remote_fixture.h"

#include <pwd.h>

namespace {

using namespace mkstest;

std::string OutputDir() {
  std::string dir = std::string(HALVEX_BINARY_DIR) + "/test-output";
  mkdir(dir.c_str(), 0755);
  dir += "/mks";
  mkdir(dir.c_str(), 0755);
  return dir;
}

class RemoteDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(x_.Start()) << "no Xvfb"; }
  static void TearDownTestSuite() { x_.Stop(); }
  void TearDown() override {
    run_.Stop();
    if (HasFailure()) {
      printf("--- server.log\n%s--- console.log\n%s--- mks.out\n%s--- mks.log (tail)\n%s\n",
             ReadFile(run_.ServerLog()).c_str(), ReadFile(run_.ConsoleLog()).c_str(),
             ReadFile(run_.out + "/mks.out").c_str(), Tail(run_.out + "/mks.log").c_str());
    }
    run_.Remove();
  }
  static std::string Tail(const std::string &path) {
    std::string s = ReadFile(path);
    return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
  }
  // Starts the run and waits until the server scenario has written its result.
  void Play(const std::string &scenario, int width = 200, int height = 150,
            const std::string &config = "") {
    ASSERT_TRUE(run_.Start(x_, scenario, width, height, config));
    ASSERT_TRUE(WaitForFile(run_.out + "/done", 40)) << "the scenario did not finish";
  }
  static inline XServer x_;
  RemoteRun run_;
};

TEST_F(RemoteDisplay, AsksTheConsoleThenLogsInThenPowersOnAndPacesItsRequests) {
  Play("t32");
  std::vector<std::string> console = Lines(run_.ConsoleLog());
  int display = FindLine(console, "recv 353"), info = FindLine(console, "recv 411");
  ASSERT_GE(display, 0);
  ASSERT_GT(info, display) << "the display comes first, then the connection data";
  EXPECT_NE(ReadFile(run_.out + "/authd.rec").find("CONNECT /vm/guest.cfg mks\\r\\n"),
            std::string::npos);

  std::vector<std::string> server = Lines(run_.ServerLog());
  int powerOn = FindLine(server, "sent 280"), initial = FindLine(server, "recv 320");
  int first = FindLine(server, "recv 321");
  ASSERT_GE(powerOn, 0);
  EXPECT_GT(initial, powerOn);
  EXPECT_GT(first, initial);
  EXPECT_EQ(FindLine(server, "recv 320") , (int)(std::find_if(server.begin(), server.end(),
            [](const std::string &l) { return l.rfind("recv 3", 0) == 0; }) - server.begin()))
      << "the first request is the initial one";
  // Counters from 0, one more each time.
  ASSERT_TRUE(WaitForLine(run_.ServerLog(), "recv 321 3", 10));
  int expected = 0;
  for (const std::string &line : Lines(run_.ServerLog())) {
    int counter;
    if (sscanf(line.c_str(), "recv 321 %d", &counter) == 1) EXPECT_EQ(counter, expected++);
  }
  run_.Stop();
  EXPECT_EQ(run_.mksStatus, 0) << "283 ends the program with status 0";
}

TEST_F(RemoteDisplay, RequestPeriodGrowsWithTheTransferTime) {
  Play("pacing");
  std::vector<double> gaps;
  for (const std::string &line : Lines(run_.ServerLog())) {
    if (line.rfind("gaps ", 0) != 0) continue;
    std::istringstream in(line.substr(5));
    for (double g; in >> g;) gaps.push_back(g);
  }
  ASSERT_GE(gaps.size(), 6u);
  // 40 ms at first; every answer takes 150 ms, so the period doubles three times to
  // 320 ms. (A 20 ms tick may run up to 5 ms early, so the gaps are a little shorter.)
  EXPECT_LT(gaps.front(), 0.06);
  EXPECT_GT(gaps.back(), 0.18);
  EXPECT_GE(gaps.back(), 4 * gaps.front());
}

TEST_F(RemoteDisplay, UnansweredRequestsStopAtTheCapUntilAnAnswerComes) {
  Play("lag", 64, 64, "mksClient.maxCounterLag = \"5\"\n");
  std::vector<std::string> server = Lines(run_.ServerLog());
  EXPECT_GE(FindLine(server, "unanswered 5"), 0) << "five requests, then none";
  EXPECT_GE(FindLine(server, "recv 321 5"), 0) << "the answer lets the next one go";
  std::string log = ReadFile(run_.out + "/mks.log");
  size_t first = log.find("MKS client more than 5 requests outstanding.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("MKS client more than 5 requests outstanding.", first + 1), std::string::npos)
      << "the line is written once";
}

// Power-on twice, power-off, power-on: the second power-on of a row does no harm, the
// power-off takes the request timer away, and the next power-on works from the start.
TEST_F(RemoteDisplay, PowerOffRemovesWhatPowerOnRegistered) {
  Play("power-cycle", 64, 64);
  std::vector<std::string> server = Lines(run_.ServerLog());
  EXPECT_GE(FindLine(server, "requests while off 0"), 0) << "no request while powered off";
  int initials = 0;
  for (const std::string &line : server) initials += line == "recv 320";
  EXPECT_EQ(initials, 3) << "every power-on asks for the whole screen first";
  Picture expected;
  ASSERT_TRUE(ReadExpected(run_.out + "/expected.rgb", &expected));
  bool same = false;
  double deadline = Now() + 10;
  while (!same && Now() < deadline) {
    same = x_.Capture(run_.ConsoleWindow(), 64, 64).rgb == expected.rgb;
    if (!same) usleep(50000);
  }
  EXPECT_TRUE(same) << "the picture of the second power-on is drawn";
  run_.Stop();
  EXPECT_EQ(run_.mksStatus, 0);
}

struct PictureCase {
  const char *scenario;
  int consoleWidth, consoleHeight;
};

class RemotePicture : public RemoteDisplay, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(RemotePicture, WindowShowsExactlyWhatTheServerSent) {
  const PictureCase &c = GetParam();
  Play(c.scenario, c.consoleWidth, c.consoleHeight);
  Picture expected;
  ASSERT_TRUE(ReadExpected(run_.out + "/expected.rgb", &expected));
  int w = std::min(expected.width, c.consoleWidth), h = std::min(expected.height, c.consoleHeight);
  Window window = run_.ConsoleWindow();
  ASSERT_NE(window, 0u);
  Picture shown;
  int mismatches = -1, firstX = -1, firstY = -1;
  // The X server draws what it was sent in its own time: poll with a bound.
  double deadline = Now() + 10;
  do {
    shown = x_.Capture(window, w, h);
    ASSERT_EQ(shown.width, w);
    mismatches = 0;
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        if (memcmp(shown.At(x, y), expected.At(x, y), 3) != 0) {
          if (mismatches++ == 0) firstX = x, firstY = y;
        }
      }
    }
    if (mismatches == 0) break;
    usleep(50000);
  } while (Now() < deadline);
  WritePNG(OutputDir() + "/" + c.scenario + ".png", shown);
  EXPECT_NE(ReadFile(run_.out + "/mks.log").find("MKS client using shared memory transport."),
            std::string::npos)
      << "a local display takes the shared image";
  if (mismatches > 0) {
    const uint8_t *s = shown.At(firstX, firstY), *e = expected.At(firstX, firstY);
    ADD_FAILURE() << mismatches << " pixels differ; first at (" << firstX << ", " << firstY
                  << "): shown " << (int)s[0] << "," << (int)s[1] << "," << (int)s[2]
                  << " expected " << (int)e[0] << "," << (int)e[1] << "," << (int)e[2];
  }
  EXPECT_FALSE(run_.MksExited());
}

INSTANTIATE_TEST_SUITE_P(Layouts, RemotePicture,
                         ::testing::Values(PictureCase{"p8", 200, 150}, PictureCase{"t16", 200, 150},
                                           PictureCase{"t32", 200, 150},
                                           PictureCase{"small-window", 200, 150}),
                         [](const auto &info) {
                           std::string n = info.param.scenario;
                           for (char &ch : n) if (ch == '-') ch = '_';
                           return n;
                         });

// An X server that runs as another user cannot read our 0600 segment: the attach fails
// only as an X error, which must be seen before the shared image is trusted. The error is
// shown once, and the picture still arrives through plain puts.
TEST(RemoteDisplayShm, AnAttachThatFailsFallsBackToPlainPuts) {
  if (geteuid() != 0 || getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root and nobody";
  XServer x;
  ASSERT_TRUE(x.Start("640x480x24", "nobody"));
  RemoteRun run;
  ASSERT_TRUE(run.Start(x, "t32", 200, 150));
  bool done = WaitForFile(run.out + "/done", 40);
  Picture expected, shown;
  bool same = false;
  if (done && ReadExpected(run.out + "/expected.rgb", &expected)) {
    double deadline = Now() + 10;
    while (!same && Now() < deadline) {
      shown = x.Capture(run.ConsoleWindow(), 200, 150);
      same = shown.rgb == expected.rgb;
      if (!same) usleep(50000);
    }
  }
  run.Stop();
  std::string log = ReadFile(run.out + "/mks.log");
  std::string console = ReadFile(run.ConsoleLog());
  run.Remove();
  x.Stop();
  ASSERT_TRUE(done);
  EXPECT_TRUE(same) << "the picture arrives without shared memory";
  EXPECT_NE(log.find("MKS client not using shared memory transport."), std::string::npos);
  EXPECT_EQ(log.find("MKS client using shared memory transport."), std::string::npos);
  EXPECT_NE(console.find("msg.mksClient.XShmAttachFailed"), std::string::npos)
      << "the failure is shown to the user";
  EXPECT_EQ(run.mksStatus, 0);
}

// Each hostile message of the stand-in server, and what must follow: the server
// connection closed (with the console told), or nothing but the message dropped.
struct HostileCase {
  const char *name;
  bool closes;
  const char *logLine = nullptr;  // what the display program's log must say about it
};

class RemoteHostile : public RemoteDisplay, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(RemoteHostile, ProcessSurvivesAndClosesOnlyTheServerWhenTheMessageIsMalformed) {
  const HostileCase &c = GetParam();
  Play(std::string("hostile:") + c.name);
  std::vector<std::string> server = Lines(run_.ServerLog());
  if (c.closes) {
    EXPECT_GE(FindLine(server, "closed"), 0);
    EXPECT_TRUE(WaitForLine(run_.ConsoleLog(), "recv 410", 10)) << "the console is told";
  } else {
    EXPECT_GE(FindLine(server, "alive"), 0);
    EXPECT_LT(FindLine(server, "closed"), 0);
    EXPECT_LT(FindLine(Lines(run_.ConsoleLog()), "recv 410"), 0);
  }
  EXPECT_FALSE(run_.MksExited()) << "the display program stays up";
  run_.Stop();
  EXPECT_EQ(run_.mksStatus, 0);
  std::string log = ReadFile(run_.out + "/mks.log");
  if (c.closes) {
    EXPECT_NE(log.find("IPC closed the connection with thread ServerMKS"), std::string::npos);
  }
  if (c.logLine != nullptr) EXPECT_NE(log.find(c.logLine), std::string::npos) << c.logLine;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RemoteHostile,
    ::testing::Values(HostileCase{"raw-short", true}, HostileCase{"raw-long", true},
                      HostileCase{"raw-wrap", true}, HostileCase{"raw-negative", true},
                      HostileCase{"raw-negative-size", true}, HostileCase{"raw-origin-wraps", false},
                      HostileCase{"hextile-oversized", true}, HostileCase{"rle-garbage", false, "run-length rectangle data of 16 x 16 at (0, 0) ends early"},
                      HostileCase{"fill-negative", true}, HostileCase{"fill-wraps", false},
                      HostileCase{"fill-bad-rop", true}, HostileCase{"copy-negative-source", true},
                      HostileCase{"copy-wraps", false}, HostileCase{"cmap-range", false},
                      HostileCase{"cmap-count", true}, HostileCase{"cursor-count", true},
                      HostileCase{"cursor-huge", true}, HostileCase{"cursor-negative", true},
                      HostileCase{"cursor-height-0", false, "cursor ID 1 has width 0"},
                      HostileCase{"cursor-bad-depth", false, "depth of cursor AND mask bad (8 instead of 32)"},
                      HostileCase{"cursor-far", false}, HostileCase{"layout-bpp", true},
                      HostileCase{"layout-pseudo-16", true}, HostileCase{"layout-huge", true},
                      HostileCase{"layout-window", true}, HostileCase{"layout-depth", true},
                      HostileCase{"selection-length", true}, HostileCase{"malformed-payload", true},
                      HostileCase{"change-directory", false,
                                  "Illegal message from ServerMKS: 'MKSMain_ChangeDirectory'"},
                      HostileCase{"log-switch", false,
                                  "Illegal message from ServerMKS: 'LogSlaveSwitchFile'"},
                      HostileCase{"full-screen", false,
                                  "Illegal message from ServerMKS: 'MKS_FullScreen'"}),
    [](const auto &info) {
      std::string n = info.param.name;
      for (char &ch : n) if (ch == '-') ch = '_';
      return n;
    });

}  // namespace
