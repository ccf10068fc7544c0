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

#include "mks/remote_fixture.h"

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

  char templ[] = "/tmp/halvex-mkslocal-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  int qel[2], ui[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, qel), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ui), 0);
  std::vector<std::string> standIn = {PeerPython(), "mks_local_qel.py", "--fd",
                                      std::to_string(qel[0]), "--ui-fd", std::to_string(ui[0]),
                                      "--dir", dir, "--display", x.name, "--window",
                                      std::to_string(vm)};
  if (c.noShm) standIn.push_back("--no-shm");
  pid_t peer = fork();
  if (peer == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(qel[1]);
    close(ui[1]);
    fcntl(qel[0], F_SETFD, 0);
    fcntl(ui[0], F_SETFD, 0);
    if (chdir(HALVEX_PEERS_DIR) != 0) _exit(126);
    std::vector<char *> args;
    for (auto &a : standIn) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(qel[0]);
  close(ui[0]);
  const std::string log = dir + "/mks.log";
  pid_t mks = fork();
  if (mks == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(qel[1], 130);
    dup2(ui[1], 131);
    setenv("HOME", dir.c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    setenv("LANG", "C", 1);
    setenv("HALVEX_TEST_SOCKET_ROOT", (dir + "/sockets").c_str(), 1);
    std::string program = std::string(HALVEX_BINARY_DIR) + "/tests/mkslocal_helper";
    // The test's own process id: a live process, and one no parallel run shares.
    const std::string qelPid = std::to_string(getppid());
    execl(program.c_str(), program.c_str(), "-S", "-P", qelPid.c_str(), "-L", log.c_str(), (char *)nullptr);
    _exit(127);
  }
  close(qel[1]);
  close(ui[1]);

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
  // The stand-in powers the program off and tells it to exit.
  FILE *quit = fopen((dir + "/quit").c_str(), "w");
  if (quit) fclose(quit);
  EXPECT_EQ(WaitChild(mks, 20), 0) << ReadFile(log);
  EXPECT_EQ(WaitChild(peer, 20), 0);
  EXPECT_NE(ReadFile(log).find("Local MKS exit."), std::string::npos);
  // The terminals were set up at start (on the helper's stand-in console).
  EXPECT_NE(ReadFile(log).find("VT: Redirecting kernel output to /dev/tty1\n"), std::string::npos) << ReadFile(log);
  system(("rm -rf '" + dir + "'").c_str());
  x.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Screens, MksLocal,
    ::testing::Values(LocalCase{"640x480x24", false, "shared24"},
                      LocalCase{"640x480x24", true, "plain24"},
                      LocalCase{"640x480x16", false, "shared16"},
                      LocalCase{"640x480x8", true, "plain8"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
