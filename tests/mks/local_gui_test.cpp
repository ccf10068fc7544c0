// halvex-mks -S with a display, beside the QEL stand-in of tests/peers/mks_local_qel.py
// (which also plays the console on descriptor 131) and its own Xvfb: the program walks
// its start-up table, powers on, brings up the SVGA X back end and draws the stand-in's
// guest frame into a window inside the console's "vm" window, through the shared-memory
// frame buffer that the stand-in attaches, or through the plain image when the
// configuration says "svga.noSHM"; the window read back with XGetImage must hold the
// frame pixel for pixel. The program runs with a fake kernel monitor device
// (mkslocal_helper), which this machine does not have.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include "display/vga.h"
#include "mks/remote_fixture.h"
#include "mks/vgax_check.h"

namespace {

using namespace mkstest;

struct LocalCase {
  const char *screen;
  bool noShm;
  const char *name;
};

// The stand-in and the program, each its own process, the program with the QEL stand-in
// on descriptor 130 and, with a display, the console's end on 131.
struct LocalRun {
  std::string dir, log;
  pid_t peer = -1, mks = -1;

  // display: the Xvfb's name and the "vm" window, or empty for "-S -g".
  bool Start(const std::string &display, Window vm, const std::vector<std::string> &extra) {
    char templ[] = "/tmp/halvex-mkslocal-XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    dir = templ;
    log = dir + "/mks.log";
    // The keyboard's keysym tables as the source tree has them, not as an install would.
    mkdir((dir + "/.halvex").c_str(), 0700);
    if (FILE *config = fopen((dir + "/.halvex/config").c_str(), "w")) {
      fprintf(config, "libdir = \"%s/data\"\n", HALVEX_SOURCE_DIR);
      fclose(config);
    }
    const bool withDisplay = !display.empty();
    int qel[2], ui[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, qel) != 0) return false;
    if (withDisplay && socketpair(AF_UNIX, SOCK_STREAM, 0, ui) != 0) return false;
    std::vector<std::string> standIn = {PeerPython(), "mks_local_qel.py", "--fd",
                                        std::to_string(qel[0]), "--dir", dir};
    if (withDisplay) {
      standIn.insert(standIn.end(), {"--ui-fd", std::to_string(ui[0]), "--display", display,
                                     "--window", std::to_string(vm)});
    }
    standIn.insert(standIn.end(), extra.begin(), extra.end());
    peer = fork();
    if (peer == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(qel[1]);
      fcntl(qel[0], F_SETFD, 0);
      if (withDisplay) {
        close(ui[1]);
        fcntl(ui[0], F_SETFD, 0);
      }
      if (chdir(HALVEX_PEERS_DIR) != 0) _exit(126);
      std::vector<char *> args;
      for (auto &a : standIn) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(qel[0]);
    if (withDisplay) close(ui[0]);
    mks = fork();
    if (mks == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(qel[1], 130);
      if (withDisplay) dup2(ui[1], 131);
      setenv("HOME", dir.c_str(), 1);
      setenv("TMPDIR", dir.c_str(), 1);
      setenv("LANG", "C", 1);
      setenv("HALVEX_TEST_SOCKET_ROOT", (dir + "/sockets").c_str(), 1);
      std::string program = std::string(HALVEX_BINARY_DIR) + "/tests/mkslocal_helper";
      // The test's own process id: a live process, and one no parallel run shares.
      const std::string qelPid = std::to_string(getppid());
      if (withDisplay) {
        execl(program.c_str(), program.c_str(), "-S", "-P", qelPid.c_str(), "-L", log.c_str(),
              (char *)nullptr);
      } else {
        execl(program.c_str(), program.c_str(), "-S", "-g", "-P", qelPid.c_str(), "-L",
              log.c_str(), (char *)nullptr);
      }
      _exit(127);
    }
    close(qel[1]);
    if (withDisplay) close(ui[1]);
    return true;
  }

  void Signal(const std::string &name) {
    FILE *f = fopen((dir + "/" + name).c_str(), "w");
    if (f) fclose(f);
  }

  // The stand-in powers the program off and tells it to exit.
  void Quit() {
    Signal("quit");
    EXPECT_EQ(WaitChild(mks, 20), 0) << ReadFile(log);
    EXPECT_EQ(WaitChild(peer, 20), 0);
    EXPECT_NE(ReadFile(log).find("Local MKS exit."), std::string::npos);
    system(("rm -rf '" + dir + "'").c_str());
  }

  // The guest's VGA state and memory as the stand-in's backing file holds them now.
  bool ReadGuest(vgatest::Guest *g) {
    long stateAt = 0, memoryAt = 0;
    if (sscanf(ReadFile(dir + "/layout").c_str(), "%ld %ld", &stateAt, &memoryAt) != 2) return false;
    const std::string file = ReadFile(dir + "/backing");
    if (file.size() < (size_t)memoryAt + VGA_MEMORY_SIZE || (size_t)stateAt + VGA_STATE_SIZE > file.size()) {
      return false;
    }
    memcpy(g->s, file.data() + stateAt, VGA_STATE_SIZE);
    memcpy(g->memory.data(), file.data() + memoryAt, VGA_MEMORY_SIZE);
    return true;
  }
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

int MapState(Display *d, Window w) {
  XWindowAttributes a = {};
  XGetWindowAttributes(d, w, &a);
  return a.map_state;
}

TEST(MksLocalVGA, ShowsEachModeThenTheSVGAWindowAndTheVGAOneAgainWithItsNewColours) {
  XServer x;
  ASSERT_TRUE(x.Start("800x600x24")) << "no Xvfb";
  Window vm = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, VGA_SCREEN_WIDTH,
                                  VGA_SCREEN_HEIGHT, 0, 0, 0);
  XMapWindow(x.display, vm);
  XSync(x.display, False);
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

}  // namespace
