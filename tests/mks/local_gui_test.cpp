// halvex-mks -S with a display, beside the QEL stand-in of tests/peers/mks_local_qel.py
// (which also plays the console on descriptor 131) and its own Xvfb: the program walks
// its start-up table, powers on, brings up the SVGA X back end and draws the stand-in's
// guest frame into a window inside the console's "vm" window, through the shared-memory
// frame buffer that the stand-in attaches, or through the plain image when the
// configuration says "svga.noSHM"; the window read back with XGetImage must hold the
// frame pixel for pixel. The program runs with a fake kernel monitor device, console
// and host mouse (mkslocal_helper): this machine has no such device, and its terminals
// are not the test's to switch.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "display/vga.h"
#include "mks/local_fixture.h"
#include "mks/remote_fixture.h"
#include "mks/vgax_check.h"

namespace {

using namespace mkstest;

struct LocalCase {
  const char *screen;
  bool noShm;
  const char *name;
};

class MksLocal : public ::testing::TestWithParam<LocalCase> {};

TEST_P(MksLocal, DrawsTheGuestFrameIntoItsWindow) {
  const LocalCase &c = GetParam();
  XServer x;
  ASSERT_TRUE(x.Start(c.screen)) << "no Xvfb";
  Window vm = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, 200, 150, 0, 0, 0);
  XMapWindow(x.display, vm);
  XSync(x.display, False);
  LocalRun run;
  std::vector<std::string> extra;
  if (c.noShm) extra.push_back("--no-shm");
  ASSERT_TRUE(run.Start(x.name, vm, extra));
  const std::string &dir = run.dir;
  const std::string &log = run.log;
  const bool ready = WaitForFile(dir + "/ready", 30);
  std::string frame = ReadFile(dir + "/frame");
  std::string windowText = ReadFile(dir + "/window");
  EXPECT_TRUE(ready) << ReadFile(log);
  Picture shown;
  if (ready) {
    int w = 0, h = 0, bpp = 0;
    char kind[16] = {};
    ASSERT_EQ(sscanf(frame.c_str(), "%d %d %d %15s", &w, &h, &bpp, kind), 4);
    EXPECT_STREQ(kind, c.noShm ? "plain" : "shared");
    const char *pixels = frame.c_str() + frame.find('\n') + 1;
    ASSERT_EQ(frame.size() - (size_t)(pixels - frame.c_str()), (size_t)w * h * 4);
    Window svga = (Window)strtoul(windowText.c_str(), nullptr, 10);
    ASSERT_NE(svga, 0u) << "the program named its window to the console";
    Window root, parentOf, *children = nullptr;
    unsigned n = 0;
    XQueryTree(x.display, svga, &root, &parentOf, &children, &n);
    if (children) XFree(children);
    EXPECT_EQ(parentOf, vm) << "the SVGA window lies in the console's window";
    XSync(x.display, False);
    XImage *image = XGetImage(x.display, svga, 0, 0, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    const uint32_t depthMask = image->depth >= 32 ? 0xFFFFFFFFu : (1u << image->depth) - 1;
    int wrong = 0;
    for (int py = 0; py < h; py++) {
      for (int px = 0; px < w; px++) {
        uint32_t want;
        memcpy(&want, pixels + ((size_t)py * w + px) * 4, 4);
        if (((uint32_t)XGetPixel(image, px, py) & depthMask) != (want & depthMask) && wrong++ < 3) {
          ADD_FAILURE() << "pixel (" << px << "," << py << ") " << XGetPixel(image, px, py)
                        << " want " << want;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    XDestroyImage(image);
    if (bpp == 32) {
      shown = x.Capture(svga, w, h);
      EXPECT_TRUE(WritePNG(std::string(HALVEX_BINARY_DIR) + "/tests/mkslocal_" + c.name + ".png",
                           shown));
    }
  }
  run.Quit();
  x.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Screens, MksLocal,
    ::testing::Values(LocalCase{"640x480x24", false, "shared24"},
                      LocalCase{"640x480x24", true, "plain24"},
                      LocalCase{"640x480x16", false, "shared16"},
                      LocalCase{"640x480x8", true, "plain8"}),
    [](const auto &info) { return std::string(info.param.name); });



// The window matches the model of the guest as the stand-in's file holds it, polled with a
// bound: the program's requests reach the X server on a connection of its own.
bool ShowsTheModel(Display *d, Window w, LocalRun &run, std::string *why) {
  const double deadline = Now() + 10;
  do {
    vgatest::Guest g;
    if (!run.ReadGuest(&g)) {
      *why = "no layout";
      return false;
    }
    int column, row;
    vgatest::CursorCell(*g.s, &column, &row);
    XSync(d, False);
    if (vgatest::WindowMismatches(d, w, g, 24, None, column, row, why) == 0) return true;
    usleep(20000);
  } while (Now() < deadline);
  return false;
}

// The console's "vm" window as the VGA screen needs it, mapped.
Window MapVGASizedWindow(XServer &x) {
  Window vm = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, VGA_SCREEN_WIDTH,
                                  VGA_SCREEN_HEIGHT, 0, 0, 0);
  XMapWindow(x.display, vm);
  XSync(x.display, False);
  return vm;
}

int MapState(Display *d, Window w) {
  XWindowAttributes a = {};
  XGetWindowAttributes(d, w, &a);
  return a.map_state;
}

TEST(MksLocalVGA, ShowsEachModeThenTheSVGAWindowAndTheVGAOneAgainWithItsNewColours) {
  XServer x;
  ASSERT_TRUE(x.Start("800x600x24")) << "no Xvfb";
  Window vm = MapVGASizedWindow(x);
  LocalRun run;
  ASSERT_TRUE(run.Start(x.name, vm, {"--vga"}));
  Window vga = None;
  struct {
    const char *mode;
    int width, height;
  } modes[] = {{"text", 720, 400}, {"planar", 640, 480}, {"256", 640, 400}};
  for (const auto &m : modes) {
    SCOPED_TRACE(m.mode);
    ASSERT_TRUE(WaitForFile(run.dir + "/vga-" + m.mode, 30)) << ReadFile(run.log);
    // The first window the program names to the console is the VGA one.
    vga = (Window)strtoul(ReadFile(run.dir + "/windows").c_str(), nullptr, 10);
    ASSERT_NE(vga, 0u);
    Window root, parentOf, *children = nullptr;
    unsigned n = 0;
    XQueryTree(x.display, vga, &root, &parentOf, &children, &n);
    if (children) XFree(children);
    EXPECT_EQ(parentOf, vm) << "the VGA window lies in the console's window";
    XWindowAttributes a = {};
    XGetWindowAttributes(x.display, vga, &a);
    EXPECT_EQ(a.width, m.width) << "the window has the picture's size";
    EXPECT_EQ(a.height, m.height);
    EXPECT_EQ(a.map_state, IsViewable);
    std::string why;
    EXPECT_TRUE(ShowsTheModel(x.display, vga, run, &why)) << why;
    EXPECT_TRUE(WritePNG(std::string(HALVEX_BINARY_DIR) + "/tests/mkslocal_vga_" + m.mode + ".png",
                         x.Capture(vga, m.width, m.height)));
    run.Signal(std::string("next-") + m.mode);
  }
  // The SVGA screen: its window shows, the VGA one is unmapped.
  ASSERT_TRUE(WaitForFile(run.dir + "/svga", 30)) << ReadFile(run.log);
  const Window svga = (Window)strtoul(ReadFile(run.dir + "/window").c_str(), nullptr, 10);
  EXPECT_NE(svga, vga);
  EXPECT_EQ(MapState(x.display, svga), IsViewable);
  EXPECT_EQ(MapState(x.display, vga), IsUnmapped);
  run.Signal("next-svga");
  // Back to VGA: the VGA window again, with the colours the guest set meanwhile.
  ASSERT_TRUE(WaitForFile(run.dir + "/vga-back", 30)) << ReadFile(run.log);
  EXPECT_EQ(MapState(x.display, vga), IsViewable);
  EXPECT_EQ(MapState(x.display, svga), IsUnmapped);
  std::string why;
  EXPECT_TRUE(ShowsTheModel(x.display, vga, run, &why)) << why << ReadFile(run.log);
  EXPECT_TRUE(WritePNG(std::string(HALVEX_BINARY_DIR) + "/tests/mkslocal_vga_back.png",
                       x.Capture(vga, 640, 400)));
  run.Quit();
  x.Stop();
}

// Full-screen VGA through the real program: the console's request while the VGA screen is
// shown puts the guest's text screen on the helper's model adapter (on the stand-in
// console's terminal), and the QEL process's leave gives the host its registers, latches
// and planes back and the guest its memory, with the VGA window shown again.
bool PollUntil(const std::function<bool()> &done, double seconds) {
  const double deadline = Now() + seconds;
  while (!done()) {
    if (Now() > deadline) return false;
    usleep(20000);
  }
  return true;
}

const std::vector<std::string> kFullScreenVGAArgs = {
    "--vga", "--vga-fullscreen", "--string", "mouse.hostType=ps2", "--string", "mouse.fileName=/dev/psaux"};

bool SameMemory(const mkstest::AdapterMirror &a, const vgatest::Guest &g) {
  return memcmp(a.planes, g.memory.data(), sizeof a.planes) == 0;
}

TEST(MksLocalVGA, FullScreenPutsTheGuestOnTheAdapterAndLeavingGivesTheHostItsOwnBack) {
  XServer x;
  ASSERT_TRUE(x.Start("800x600x24")) << "no Xvfb";
  Window vm = MapVGASizedWindow(x);
  LocalRun run;
  ASSERT_TRUE(run.Start(x.name, vm, kFullScreenVGAArgs));
  ASSERT_TRUE(WaitForFile(run.dir + "/vga-text", 30)) << ReadFile(run.log);
  const Window vga = (Window)strtoul(ReadFile(run.dir + "/windows").c_str(), nullptr, 10);
  ASSERT_NE(vga, 0u);
  std::string why;
  EXPECT_TRUE(ShowsTheModel(x.display, vga, run, &why)) << why;
  auto host = std::make_unique<mkstest::AdapterMirror>();
  auto onAdapter = std::make_unique<mkstest::AdapterMirror>();
  auto after = std::make_unique<mkstest::AdapterMirror>();
  ASSERT_TRUE(run.ReadAdapter(host.get()));
  vgatest::Guest before;
  ASSERT_TRUE(run.ReadGuest(&before));
  EXPECT_EQ(before.s->fullScreenVGAAvailable, 1) << ReadFile(run.dir + "/qel-posts") << ReadFile(run.log);

  run.Signal("fullscreen-request");
  ASSERT_TRUE(PollUntil([&] { return ReadFile(run.dir + "/fullscreen") == "1\n"; }, 20))
      << ReadFile(run.dir + "/ui-posts") << ReadFile(run.log);
  vgatest::Guest entered;
  ASSERT_TRUE(run.ReadGuest(&entered));
  ASSERT_TRUE(run.ReadAdapter(onAdapter.get()));
  EXPECT_EQ(entered.s->onRealAdapter, 1);
  EXPECT_EQ(vgahwfake::Diff(onAdapter->r, vgahwfake::FromFile(&entered.s->attrIndex)), "")
      << "the guest's registers are on the adapter";
  EXPECT_TRUE(SameMemory(*onAdapter, entered)) << "the guest's text, attributes and fonts are in the planes";
  EXPECT_FALSE(SameMemory(*host, entered));
  const int32_t own = (int32_t)strtol(ReadFile(run.dir + "/vt").c_str(), nullptr, 10);
  EXPECT_NE(own, host->activeTerminal);
  EXPECT_EQ(onAdapter->activeTerminal, own) << "the program's own terminal shows the guest";

  run.Signal("leave");
  ASSERT_TRUE(PollUntil([&] { return ReadFile(run.dir + "/fullscreen") == "1\n0\n"; }, 20)) << ReadFile(run.log);
  ASSERT_TRUE(run.ReadAdapter(after.get()));
  EXPECT_EQ(after->activeTerminal, host->activeTerminal) << "the host's terminal is back";
  EXPECT_EQ(vgahwfake::Diff(after->r, host->r), "") << "the host's registers are back";
  EXPECT_EQ(memcmp(after->latches, host->latches, sizeof host->latches), 0) << "and its latches";
  EXPECT_EQ(memcmp(after->planes, host->planes, sizeof host->planes), 0) << "and its planes";
  vgatest::Guest left;
  ASSERT_TRUE(run.ReadGuest(&left));
  EXPECT_EQ(left.s->onRealAdapter, 0);
  EXPECT_EQ(left.memory, before.memory) << "the guest's memory came back from the adapter as it went";
  EXPECT_EQ(MapState(x.display, vga), IsViewable);
  EXPECT_TRUE(ShowsTheModel(x.display, vga, run, &why)) << why;
  EXPECT_TRUE(WritePNG(std::string(HALVEX_BINARY_DIR) + "/tests/mkslocal_vga_fullscreen_back.png",
                       x.Capture(vga, 720, 400)));
  run.Quit();
  x.Stop();
}

// An adapter the program cannot reach leaves the VGA screen in its window: the QEL process
// is told why full screen will not come, and the console's request is refused with its own
// text after the reason.
struct UnreachableCase {
  const char *fault;
  const char *reason;
};

class MksLocalVGAUnreachable : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(MksLocalVGAUnreachable, FullScreenIsNotOfferedAndTheRequestIsRefused) {
  const UnreachableCase &c = GetParam();
  XServer x;
  ASSERT_TRUE(x.Start("800x600x24")) << "no Xvfb";
  Window vm = MapVGASizedWindow(x);
  LocalRun run;
  run.adapterFault = c.fault;
  ASSERT_TRUE(run.Start(x.name, vm, kFullScreenVGAArgs));
  ASSERT_TRUE(WaitForFile(run.dir + "/vga-text", 30)) << ReadFile(run.log);
  const std::string posted = ReadFile(run.dir + "/qel-posts");
  EXPECT_NE(posted.find(c.reason), std::string::npos) << posted;
  EXPECT_NE(posted.find("Full-screen VGA will not be available.\n"), std::string::npos) << posted;
  vgatest::Guest g;
  ASSERT_TRUE(run.ReadGuest(&g));
  EXPECT_EQ(g.s->fullScreenVGAAvailable, 0);

  run.Signal("fullscreen-request");
  ASSERT_TRUE(PollUntil([&] { return ReadFile(run.dir + "/ui-posts").find("--\n") != std::string::npos; }, 20))
      << ReadFile(run.log);
  const std::string refused = ReadFile(run.dir + "/ui-posts");
  EXPECT_NE(refused.find("msg.test.fullScreen\t"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Full-screen VGA initialization failed.\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Cannot switch to full screen.\n"), std::string::npos) << refused;
  EXPECT_EQ(ReadFile(run.dir + "/fullscreen"), "") << "the screen never went full screen";
  const Window vga = (Window)strtoul(ReadFile(run.dir + "/windows").c_str(), nullptr, 10);
  std::string why;
  EXPECT_TRUE(ShowsTheModel(x.display, vga, run, &why)) << why;
  run.Signal("leave");
  run.Quit();
  x.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MksLocalVGAUnreachable,
    ::testing::Values(
        UnreachableCase{"ports", "Cannot reach the VGA adapter's I/O ports: the process has no I/O privilege.\n"},
        UnreachableCase{"devmem", "Cannot open /dev/mem: Permission denied.\n"},
        UnreachableCase{"mmap", "Cannot map VGA physical frame buffer: No such device.\n"}),
    [](const auto &info) { return std::string(info.param.fault); });

}  // namespace
