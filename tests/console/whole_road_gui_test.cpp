// The whole road under one Xvfb, as the demonstration runs it: the real halvex-console
// logs in to the stand-in daemon (tests/peers/authd.py, its "ui" connection played by
// qel_ui.py), starts the real halvex-mks -R, whose "mks" connection the daemon hands to
// the rendezvous socket of the real halvex-mks -S -g that the stand-in QEL process of
// tests/peers/demo_qel.py runs and draws for through the SVGA command FIFO.
#include <gtest/gtest.h>
#include <sys/un.h>

#include "console/console_fixture.h"

namespace {

using consoletest::Child;
using consoletest::Lines;
using consoletest::ReadFile;
using consoletest::Spawn;
using consoletest::WaitFor;

constexpr int kWidth = 640, kHeight = 480;
// Where demo_qel.py places the frame buffer in its backing file.
constexpr long kFBInFile = 0x100000;
constexpr int kStateOn = 1872, kStateOff = 1870;
constexpr const char *kPassword = "road-test-pw";

class WholeRoad : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.Start()) << "no Xvfb";
    // Xvfb's keycodes are those of the keycode map; without the setting the display
    // program asks about its keyboard mapping while the guest screen streams in.
    std::ofstream(s.home + "/.halvex/config")
        << "thread.RMKS = \"" << HALVEX_BINARY_DIR << "/mks/halvex-mks\"\nkurno.standIn = \"TRUE\"\n"
        << "xkeymap.useKeycodeMap = \"TRUE\"\n";
    std::vector<std::string> env = s.Environment();
    qel.pid = Spawn({HALVEX_PYTHON, consoletest::kPeers + "/demo_qel.py", "--mks",
                     std::string(HALVEX_BINARY_DIR) + "/mks/halvex-mks", "--dir", s.dir, "--width",
                     std::to_string(kWidth), "--height", std::to_string(kHeight), "--control",
                     s.Path("guest.ctl")},
                    env, "", s.Path("qel.err"));
    std::string rendezvous;
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const std::string &line : Lines(ReadFile(s.Path("qel.log")))) {
            if (line.rfind("ready ", 0) == 0) rendezvous = line.substr(6);
            if (line.rfind("mks ", 0) == 0) serverPid = atoi(line.c_str() + 4);
          }
          return !rendezvous.empty();
        },
        30))
        << ReadFile(s.Path("qel.err")) << ReadFile(s.Path("mks-server.log"));

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length);
    listen(listener, 8);
    s.authd.pid = Spawn({HALVEX_PYTHON, consoletest::kPeers + "/authd.py", "--listen-fd", std::to_string(listener),
                         "--rendezvous", rendezvous, "--qel-ui", "--power", "--app-state",
                         "0=" + std::to_string(kStateOn), "--password", kPassword, "--qel-record",
                         s.Path("qel.jsonl")},
                        env, "", s.Path("authd.err"), {listener});
    close(listener);
    // The password reaches the console through an options file, as the demonstration
    // gives it.
    std::ofstream(s.Path("console.options"))
        << "-P " << ntohs(addr.sin_port) << " -p " << kPassword << " alice@127.0.0.1:/vm/demo.cfg\n";
    s.StartConsole({"-o", s.Path("console.options")});
    window = s.WaitWindow("halvex", 30);
    ASSERT_NE(window, 0u) << s.Log();
  }
  void TearDown() override {
    s.console.Stop();
    StopServer();
    s.Stop();
  }

  // Ends the stand-in QEL process, which ends its display program: its status is 0 only
  // when that program ended cleanly.
  int StopServer() {
    if (qel.pid <= 0) return -1;
    kill(qel.pid, SIGTERM);
    int status = qel.WaitExit(20);
    if (status < 0) qel.Stop();
    return status;
  }

  std::string Guest(const std::string &line) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.Path("guest.ctl").c_str());
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      std::string l = line + "\n";
      if (write(fd, l.data(), l.size()) == (ssize_t)l.size()) {
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
      }
    }
    close(fd);
    return answer;
  }

  // The viewable window of the guest's size under the console's, 0 when there is none.
  Window GuestWindow() {
    std::vector<Window> stack = {(Window)window};
    while (!stack.empty()) {
      Window w = stack.back();
      stack.pop_back();
      XWindowAttributes a;
      if (!XGetWindowAttributes(s.x, w, &a)) continue;
      if (a.width == kWidth && a.height == kHeight && a.map_state == IsViewable) return w;
      Window root, parent, *children = nullptr;
      unsigned n = 0;
      if (XQueryTree(s.x, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; i++) stack.push_back(children[i]);
        if (children) XFree(children);
      }
    }
    return 0;
  }

  // Pixels of the guest that differ between the window and the stand-in's frame buffer
  // (-1 when the window cannot be read).
  long Mismatches(Window w) {
    std::ifstream f(s.Path("backing"), std::ios::binary);
    std::vector<uint8_t> frame((size_t)kWidth * kHeight * 4);
    f.seekg(kFBInFile);
    f.read(reinterpret_cast<char *>(frame.data()), (std::streamsize)frame.size());
    XImage *image = XGetImage(s.x, w, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    if (!image) return -1;
    long bad = 0;
    for (int y = 0; y < kHeight; y++) {
      for (int x = 0; x < kWidth; x++) {
        const uint8_t *g = &frame[((size_t)y * kWidth + x) * 4];
        unsigned long want = (unsigned long)g[2] << 16 | g[1] << 8 | g[0];
        if ((XGetPixel(image, x, y) & 0xffffff) != want) bad++;
      }
    }
    XDestroyImage(image);
    return bad;
  }

  bool GuestShown() {
    Window w = GuestWindow();
    return w != 0 && Mismatches(w) == 0;
  }

  // Lines "key 0x<code> <down>" the guest received, from the nth on.
  std::vector<std::string> Keys(size_t from = 0) {
    std::vector<std::string> keys;
    std::vector<std::string> lines = Lines(ReadFile(s.Path("qel.log")));
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].rfind("key ", 0) == 0 && i >= from) keys.push_back(lines[i]);
    }
    return keys;
  }

  // What a window manager does for the window's close button.
  void CloseWindow() {
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(s.x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(s.x, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(s.x, window, False, NoEventMask, &e);
    XSync(s.x, False);
  }

  void Picture(const std::string &name) {
    int w = 0, h = 0;
    s.Screenshot(window, name, &w, &h);
  }

  consoletest::Session s;
  Child qel;
  pid_t serverPid = -1;
  unsigned long window = 0;
};

TEST_F(WholeRoad, TheConsoleShowsTheGuestTakesKeysPowersOffAndEndsEverythingCleanly) {
  ASSERT_TRUE(WaitFor([&] { return GuestWindow() != 0; }, 30)) << s.Log();
  // The guest stops its moving box, so its frame buffer holds still to compare.
  ASSERT_EQ(Guest("still"), "ok");
  bool shown = WaitFor([&] { return GuestShown(); }, 20);
  Picture("whole_road_guest");
  ASSERT_TRUE(shown) << "pixels off: " << Mismatches(GuestWindow()) << "\n" << s.Log();
  // A change of the guest reaches the window too.
  ASSERT_EQ(Guest("fill 0x00a0c0e0"), "ok");
  EXPECT_TRUE(WaitFor([&] { return GuestShown(); }, 20)) << Mismatches(GuestWindow());

  // A key typed into the grabbed window reaches the guest as its scan codes: "a" is 0x1e,
  // press then release; the grab is let go with Control-Alt-Escape.
  Window guest = GuestWindow();
  s.X("xdotool mousemove --window " + std::to_string(guest) + " 100 100 click 1");
  // The grab holds the lock on the root window between display programs.
  ASSERT_TRUE(WaitFor([&] { return s.X("xprop -root _HALVEX_LOCK_0").find("= 1") != std::string::npos; }))
      << s.X("xprop -root _HALVEX_LOCK_0") << s.Log();
  size_t from = Lines(ReadFile(s.Path("qel.log"))).size();
  s.X("xdotool key --delay 50 a");
  ASSERT_TRUE(WaitFor([&] { return Keys(from).size() >= 2; }, 10)) << ReadFile(s.Path("qel.log"));
  EXPECT_EQ(Keys(from)[0], "key 0x1e 1");
  EXPECT_EQ(Keys(from)[1], "key 0x1e 0");
  s.X("xdotool key ctrl+alt+Escape sleep 0.5");

  // Power Off from the menu, after its hint: the stand-in turns the machine off, and the
  // console puts its splash picture where the guest was.
  s.X("xdotool mousemove --window " + std::to_string(window) + " 65 12 click 1 sleep 0.3 key Return");
  unsigned long hint = s.WaitWindow("hint_popup");
  ASSERT_NE(hint, 0u);
  s.PressReturn(hint);
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(s.Path("qel.jsonl")).find("\"id\": 584") != std::string::npos;
  })) << "Power Off never reached the stand-in";
  ASSERT_TRUE(WaitFor([&] { return GuestWindow() == 0; }, 20)) << "the guest is still shown";
  Picture("whole_road_powered_off");
  int w = 0, h = 0;
  std::vector<uint8_t> off = s.Screenshot(window, "whole_road_powered_off", &w, &h);
  ASSERT_FALSE(off.empty());
  // Where the guest's light blue fill was, the splash is now.
  size_t at = ((size_t)(h / 2) * w + w / 2) * 3;
  EXPECT_FALSE(off[at] == 0xa0 && off[at + 1] == 0xc0 && off[at + 2] == 0xe0);

  // Closing the window ends the console and its display program with status 0; the
  // server's display program, told of nothing, ends cleanly when its QEL process goes.
  CloseWindow();
  EXPECT_EQ(s.console.WaitExit(20), 0) << s.Log();
  // Its display program is in its process group, which empties.
  EXPECT_TRUE(WaitFor([&] { return s.X("pgrep -g " + std::to_string(s.consolePid)).empty(); }));
  EXPECT_EQ(StopServer(), 0) << ReadFile(s.Path("mks-server.log"));
}

TEST_F(WholeRoad, ALostServerIsToldAndEndsTheConsoleWithAFailure) {
  ASSERT_TRUE(WaitFor([&] { return GuestWindow() != 0; }, 30)) << s.Log();
  ASSERT_GT(serverPid, 0);
  kill(serverPid, SIGKILL);
  unsigned long said = s.WaitWindow("info_popup", 20);
  ASSERT_NE(said, 0u) << s.Log();
  EXPECT_NE(s.Log().find("The connection with the remote virtual machine\nhas been lost."), std::string::npos);
  Picture("whole_road_server_lost");
  s.PressReturn(said);
  int status = s.console.WaitExit(20);
  EXPECT_NE(status, 0) << s.Log();
  EXPECT_NE(status, -1) << "the console did not end";
}

}  // namespace
