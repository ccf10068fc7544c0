// Keyboard and mouse of the real halvex-mks -R under its own Xvfb: keys and pointer
// typed with XTEST reach the stand-in remote display server as scan codes and relative
// motion; a grab takes the lock on the root window, turns autorepeat off and sets the
// pointer acceleration, and the release gives all of it back; Control-Alt-Escape
// releases, keys held then are released to the guest, Ctrl-Alt-Del from the console is
// its exact scan-code sequence, and a root window below 12x12 refuses to start.
#include "mks/remote_fixture.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>

namespace {

using namespace mkstest;

std::string OutputDir() {
  std::string dir = std::string(HALVEX_BINARY_DIR) + "/test-output";
  mkdir(dir.c_str(), 0755);
  dir += "/mks";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// Polls until pred() holds or the seconds pass.
template <typename Pred>
bool Eventually(Pred pred, double seconds = 10) {
  double deadline = Now() + seconds;
  while (Now() < deadline) {
    if (pred()) return true;
    usleep(20000);
  }
  return pred();
}

class MKSInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(x_.Start()) << "no Xvfb"; }
  static void TearDownTestSuite() { x_.Stop(); }
  void TearDown() override {
    Display *d = x_.display;
    for (KeySym sym : {XK_Control_L, XK_Alt_L, XK_b, XK_a, XK_Escape}) Key(sym, false);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    run_.Stop();
    // The next test of this server starts without a lock, whatever this one left.
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_HALVEX_LOCK_0", False));
    XSync(d, False);
    if (HasFailure()) {
      printf("--- server.log\n%s--- console.log\n%s--- mks.out\n%s\n", ReadFile(run_.ServerLog()).c_str(),
             ReadFile(run_.ConsoleLog()).c_str(), ReadFile(run_.out + "/mks.out").c_str());
    }
    if (!getenv("HALVEX_KEEP_TEST_OUTPUT")) run_.Remove();
  }
  void Play() {
    ASSERT_TRUE(run_.Start(x_, "input", 200, 150));
    ASSERT_TRUE(WaitForFile(run_.out + "/done", 40)) << "the scenario did not start";
    window_ = run_.ConsoleWindow();
    ASSERT_NE(window_, 0u);
  }
  void Key(KeySym sym, bool down) {
    XTestFakeKeyEvent(x_.display, XKeysymToKeycode(x_.display, sym), down, CurrentTime);
    XSync(x_.display, False);
  }
  // The lines the server logged for one message id, from the nth line of the log on.
  std::vector<std::string> Received(int id, size_t from = 0) const {
    std::vector<std::string> out;
    std::vector<std::string> lines = Lines(run_.ServerLog());
    std::string prefix = "recv " + std::to_string(id) + " ";
    for (size_t i = from; i < lines.size(); i++) {
      if (lines[i].rfind(prefix, 0) == 0) out.push_back(lines[i].substr(prefix.size()));
    }
    return out;
  }
  size_t ServerLines() const { return Lines(run_.ServerLog()).size(); }
  bool WaitReceived(int id, const std::vector<std::string> &expected, size_t from) {
    return Eventually([&] { return Received(id, from).size() >= expected.size(); }) &&
           Received(id, from) == expected;
  }
  long LockValue() const {
    Atom lock = XInternAtom(x_.display, "_HALVEX_LOCK_0", False);
    Atom type;
    int format;
    unsigned long items, left;
    unsigned char *data = nullptr;
    long value = -1;
    if (XGetWindowProperty(x_.display, DefaultRootWindow(x_.display), lock, 0, 1, False, XA_CARDINAL, &type,
                           &format, &items, &left, &data) == Success &&
        type == XA_CARDINAL && items == 1) {
      value = reinterpret_cast<long *>(data)[0];
    }
    if (data) XFree(data);
    return value;
  }
  bool AutoRepeat() const {
    XKeyboardState state;
    XGetKeyboardControl(x_.display, &state);
    return state.global_auto_repeat == AutoRepeatModeOn;
  }
  std::vector<int> Acceleration() const {
    int n, d, t;
    XGetPointerControl(x_.display, &n, &d, &t);
    return {n, d, t};
  }
  bool Grabbed() const {
    return LockValue() == 1 && !AutoRepeat() && Acceleration() == std::vector<int>{1, 1, 1000};
  }
  void GrabByClick() {
    XWarpPointer(x_.display, None, window_, 0, 0, 0, 0, 100, 75);
    XSync(x_.display, False);
    XTestFakeButtonEvent(x_.display, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_.display, 1, False, CurrentTime);
    XSync(x_.display, False);
    ASSERT_TRUE(Eventually([&] { return Grabbed(); })) << "lock " << LockValue();
    // The keyboard grab follows the pointer grab within the worker's passes.
    ASSERT_TRUE(Eventually([&] {
      return FindLine(Lines(run_.ConsoleLog()), "recv 357 ['To release cursor, press Control-Alt-Escape.'") >= 0;
    }));
  }
  static inline XServer x_;
  RemoteRun run_;
  Window window_ = 0;
};

TEST_F(MKSInput, GrabTypesKeysAndMovesThePointerThenReleasesEverything) {
  ASSERT_NO_FATAL_FAILURE(Play());
  std::vector<int> hostAcceleration = Acceleration();
  ASSERT_TRUE(AutoRepeat());
  ASSERT_NE(LockValue(), 1);
  ASSERT_NO_FATAL_FAILURE(GrabByClick());

  // Keys: the pc105 "a" and the keypad Enter, through the keysym table of the layout.
  size_t from = ServerLines();
  Key(XK_a, true);
  Key(XK_a, false);
  Key(XK_KP_Enter, true);
  Key(XK_KP_Enter, false);
  EXPECT_TRUE(WaitReceived(322, {"30 1", "30 0", "284 1", "284 0"}, from));

  // Pointer: relative motion with up positive, then buttons.
  from = ServerLines();
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(x_.display, window_, &root, &child, &rx, &ry, &wx, &wy, &mask);
  XTestFakeMotionEvent(x_.display, -1, rx + 5, ry - 3, CurrentTime);
  XTestFakeButtonEvent(x_.display, 3, True, CurrentTime);
  XTestFakeButtonEvent(x_.display, 3, False, CurrentTime);
  XTestFakeButtonEvent(x_.display, 4, True, CurrentTime);
  XTestFakeButtonEvent(x_.display, 4, False, CurrentTime);
  XSync(x_.display, False);
  EXPECT_TRUE(WaitReceived(323, {"5 3 0 0 0 0 0", "0 0 0 0 0 1 0", "0 0 0 0 0 0 0", "0 0 -1 0 0 0 0",
                                 "0 0 0 0 0 0 0"},
                           from))
      << ReadFile(run_.ServerLog());

  // A key without a scan code is dropped with a line in the log.
  XTestFakeKeyEvent(x_.display, 255, True, CurrentTime);
  XTestFakeKeyEvent(x_.display, 255, False, CurrentTime);
  XSync(x_.display, False);
  EXPECT_TRUE(Eventually([&] { return ReadFile(run_.out + "/mks.log").find("MKS unknown keycode 0xff\n") !=
                                      std::string::npos; }));

  Picture shot = x_.Capture(window_, 200, 150);
  EXPECT_TRUE(WritePNG(OutputDir() + "/input-grabbed.png", shot));

  // Control-Alt-Escape with "b" held: the host takes Escape, the guest gets "b" and the
  // modifiers released, and the host gets its own settings back.
  from = ServerLines();
  Key(XK_b, true);
  Key(XK_Control_L, true);
  Key(XK_Alt_L, true);
  Key(XK_Escape, true);
  EXPECT_TRUE(Eventually([&] { return LockValue() == 0; }));
  EXPECT_TRUE(Eventually([&] { return AutoRepeat(); }));
  EXPECT_EQ(Acceleration(), hostAcceleration);
  EXPECT_TRUE(WaitReceived(322, {"48 1", "29 1", "56 1", "48 0", "29 0", "56 0"}, from));
  Key(XK_Escape, false);
  Key(XK_Alt_L, false);
  Key(XK_Control_L, false);
  Key(XK_b, false);
  EXPECT_TRUE(Eventually([&] { return FindLine(Lines(run_.ConsoleLog()), "recv 358 [0, 8]") >= 0; }));
  usleep(200000);
  EXPECT_EQ(Received(322, from).size(), 6u) << "nothing more reaches the guest after the release";
}

// Another display program holds the lock (or crashed holding it): the grab waits its 20
// passes, then the user is asked; the stand-in console answers Yes and the lock goes.
TEST_F(MKSInput, AGrabThatFindsTheLockHeldAsksToOverrideIt) {
  ASSERT_NO_FATAL_FAILURE(Play());
  Atom lock = XInternAtom(x_.display, "_HALVEX_LOCK_0", False);
  long held = 1;
  XChangeProperty(x_.display, DefaultRootWindow(x_.display), lock, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(&held), 1);
  XSync(x_.display, False);
  XWarpPointer(x_.display, None, window_, 0, 0, 0, 0, 100, 75);
  XTestFakeButtonEvent(x_.display, 1, True, CurrentTime);
  XTestFakeButtonEvent(x_.display, 1, False, CurrentTime);
  XSync(x_.display, False);
  EXPECT_TRUE(Eventually([&] {
    for (const std::string &line : Lines(run_.ConsoleLog())) {
      if (line.rfind("recv 423 [['Yes', 'No'", 0) == 0 &&
          line.find("'Failed to acquire lock to grab keyboard and mouse input.") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << ReadFile(run_.ConsoleLog());
  EXPECT_TRUE(Eventually([&] { return LockValue() == -1; })) << "the override deletes the lock";
  EXPECT_TRUE(AutoRepeat()) << "the pointer and keyboard were never taken";
  // Now the grab goes through; a program that ends gives the lock back.
  ASSERT_NO_FATAL_FAILURE(GrabByClick());
  run_.Stop();
  EXPECT_EQ(LockValue(), 0);
  EXPECT_TRUE(AutoRepeat());
}

// The server's text (the guest's selection, 342) becomes this display's PRIMARY: another
// X client converts it and reads the text.
TEST_F(MKSInput, TheGuestSelectionIsServedAsPrimary) {
  ASSERT_NO_FATAL_FAILURE(Play());
  Display *d = x_.display;
  // The scenario's sync handed the client "sync-1" before it wrote "done".
  ASSERT_TRUE(Eventually([&] { return XGetSelectionOwner(d, XA_PRIMARY) == window_; }));
  Window requestor = XCreateSimpleWindow(d, DefaultRootWindow(d), 300, 300, 10, 10, 0, 0, 0);
  Atom property = XInternAtom(d, "HALVEX_TEST_SELECTION", False);
  XConvertSelection(d, XA_PRIMARY, XA_STRING, property, requestor, CurrentTime);
  XSync(d, False);
  XEvent event{};
  ASSERT_TRUE(Eventually([&] { return XCheckTypedWindowEvent(d, requestor, SelectionNotify, &event); }));
  ASSERT_EQ(event.xselection.property, property);
  Atom type;
  int format;
  unsigned long items, left;
  unsigned char *data = nullptr;
  ASSERT_EQ(XGetWindowProperty(d, requestor, property, 0, 64, True, XA_STRING, &type, &format, &items, &left,
                               &data),
            Success);
  EXPECT_EQ(type, XA_STRING);
  EXPECT_EQ(format, 8);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), items), "sync-1");
  if (data) XFree(data);
  XDestroyWindow(d, requestor);
}

TEST_F(MKSInput, ControlAltDeleteFromTheConsole) {
  ASSERT_NO_FATAL_FAILURE(Play());
  size_t from = ServerLines();
  ASSERT_EQ(kill(run_.console, SIGUSR1), 0);
  EXPECT_TRUE(WaitReceived(322, {"29 1", "56 1", "339 1", "339 0", "29 0", "56 0"}, from))
      << ReadFile(run_.ServerLog());
}

TEST(MKSInputSmall, RootBelow12x12DoesNotStart) {
  XServer tiny;
  ASSERT_TRUE(tiny.Start("11x11x24"));
  RemoteRun run;
  ASSERT_TRUE(run.Start(tiny, "input", 8, 8));
  EXPECT_TRUE(WaitForLine(run.ConsoleLog(), "mks exit", 30));
  std::string console = ReadFile(run.ConsoleLog());
  std::string out = ReadFile(run.out + "/mks.out");
  EXPECT_NE(console.find("X display too small (must be at least 12x12)."), std::string::npos) << console << out;
  run.Stop();
  run.Remove();
  tiny.Stop();
}

}  // namespace
