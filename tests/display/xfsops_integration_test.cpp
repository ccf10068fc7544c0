// Our own client code of XiGFullScreen, XFree86-Misc and the two DGA requests against a
// stand-in X server written from the protocol (tests/peers/xfs_xserver.py): the bytes
// that reach the server, the decoded replies, and hostile replies after which the
// connection must still be in step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "display/xfsops.h"

namespace {

// They must agree with the script's numbers, since the expected requests are built from them,
// while the client learns its opcodes by asking the server.
constexpr uint8_t kXiG = 140, kMisc = 141, kDGA = 142;  // the stand-in's major opcodes

// Two lowercase digits per byte, high half first and no separators, the form in which the log is
// compared: 140 becomes "8c".
std::string Hex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Gives each test its own server process, so the scripted replies and the request log start
// afresh. The child writes the display number to a ready file, SetUp connects with it, and the
// requests come back through the log.
class XFSClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvex-xfs-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    log = dir + "/requests";
    const std::string ready = dir + "/ready";
    pid = fork();
    if (pid == 0) {
      const std::string script = std::string(HALVEX_PEERS_DIR) + "/xfs_xserver.py";
      execl(HALVEX_PYTHON, HALVEX_PYTHON, script.c_str(), log.c_str(), ready.c_str(), (char *)nullptr);
      // If exec fails, the child must end here, or it would go on running the tests as a second
      // copy.
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string number;
    // Waits at most 200 times 25 ms, five seconds. The file can exist before its line is written,
    // so an empty number means trying again.
    for (int i = 0; i < 200 && number.empty(); i++) {
      std::ifstream in(ready);
      if (in) std::getline(in, number);
      if (number.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_FALSE(number.empty()) << "the stand-in server did not start";
    display = XOpenDisplay(("127.0.0.1:" + number).c_str());
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    if (display != nullptr) XCloseDisplay(display);
    // TearDown also runs after a failed SetUp, when pid may still be -1; kill with -1 would signal
    // every process the user may signal.
    if (pid > 0) {
      int status = 0;
      // The stand-in ends when the client goes; a bound in case it does not.
      for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  // XSync sends what Xlib has buffered and waits for the server's answer, so the earlier requests
  // have been handled before the log is read.
  std::vector<std::string> Requests() {
    XSync(display, False);
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir, log;
  pid_t pid = -1;
  Display *display = nullptr;
};

TEST_F(XFSClient, XiGFullScreenRequestsAndReplies) {
  ASSERT_TRUE(XiGFullScreenPresent(display));
  int32_t major = 0, minor = 0;
  ASSERT_TRUE(XiGFullScreenQueryVersion(display, &major, &minor));
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 2);

  int32_t count = 0;
  XiGMode *modes = nullptr;
  ASSERT_TRUE(XiGFullScreenGetModes(display, 0, &count, &modes));
  ASSERT_EQ(count, 2);
  EXPECT_EQ(modes[0].viewportWidth, 640);
  EXPECT_EQ(modes[0].bytesPerLine, 2560u);
  EXPECT_EQ(modes[0].visualKind, XFS_XIG_KIND_TRUE);
  EXPECT_EQ(modes[1].bitsPerPixel, 8);
  EXPECT_EQ(modes[1].colors, 256u);
  EXPECT_EQ(modes[1].physicalAddress, 0xD0000000u);
  free(modes);
  // The same request gets a different scripted reply each time, so the order of these three calls
  // matters.
  EXPECT_FALSE(XiGFullScreenGetModes(display, 0, &count, &modes)) << "a count beyond the data";
  // A refused reply must reset the pointer, which would otherwise still hold the list freed above.
  EXPECT_EQ(modes, nullptr);
  EXPECT_FALSE(XiGFullScreenGetModes(display, 0, &count, &modes)) << "more data than any list";

  // After both hostile replies the connection is still in step.
  EXPECT_EQ(XiGFullScreenEnable(display, 0, 1), 0x1234u);
  EXPECT_EQ(XiGFullScreenEnable(display, 0, 0), 0u);
  EXPECT_TRUE(XiGFullScreenSetMode(display, 0, 0));
  EXPECT_FALSE(XiGFullScreenSetMode(display, 0, 1));
  const XiGColor colors[2] = {{1, 2, 3}, {0xFFFF, 0x8000, 0}};
  XiGFullScreenStoreColors(display, 0, 5, colors, 2);
  // A list of the maximum length has to go out as one request, since a single line is expected for
  // it.
  std::vector<XiGColor> many(XFS_XIG_MAX_COLORS, XiGColor{7, 8, 9});
  XiGFullScreenStoreColors(display, 0, 0, many.data(), static_cast<uint32_t>(many.size()));
  // Zeroed first, so the fields not set below have known values in the compared bytes.
  XiGAccelBlock fill{};
  fill.operation = XFS_XIG_ROP_COPY;
  fill.planeMask = 0xFFFFFFFFu;
  fill.color = 0x33CC55;
  fill.width = fill.height = 500;
  XiGFullScreenAccel(display, 0, &fill);

  // One line per call, in order. Comparing the whole list also catches a request too many or too
  // few.
  const std::vector<std::string> want = {
      Hex(XFSWire_XiGQueryVersion(kXiG)),
      Hex(XFSWire_XiGGetModes(kXiG, 0)),
      Hex(XFSWire_XiGGetModes(kXiG, 0)),
      Hex(XFSWire_XiGGetModes(kXiG, 0)),
      Hex(XFSWire_XiGEnable(kXiG, 0, 1)),
      Hex(XFSWire_XiGEnable(kXiG, 0, 0)),
      Hex(XFSWire_XiGSetMode(kXiG, 0, 0)),
      Hex(XFSWire_XiGSetMode(kXiG, 0, 1)),
      Hex(XFSWire_XiGStoreColors(kXiG, 0, 5, colors, 2)),
      Hex(XFSWire_XiGStoreColors(kXiG, 0, 0, many.data(), static_cast<uint32_t>(many.size()))),
      Hex(XFSWire_XiGAccel(kXiG, 0, &fill)),
  };
  EXPECT_EQ(Requests(), want);
}

TEST_F(XFSClient, MiscMouseSettingsAndTheDGARequests) {
  const XFSOps *ops = XFS_RealOps();
  int32_t major = -1, minor = -1;
  ASSERT_TRUE(ops->miscQueryVersion(display, &major, &minor));
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 4);
  XFSMouseSettings mouse{};
  ASSERT_TRUE(ops->miscGetMouse(display, &mouse));
  EXPECT_EQ(mouse.device, "/dev/input/mice");
  EXPECT_EQ(mouse.type, 6);
  EXPECT_EQ(mouse.resolution, 400);
  EXPECT_EQ(mouse.sampleRate, 100);
  EXPECT_TRUE(mouse.emulate3Buttons);
  EXPECT_EQ(mouse.flags, 0x21);
  // One field changes and the whole structure goes back, so the other settings must survive the
  // round trip as they were read.
  mouse.resolution = 800;
  EXPECT_TRUE(ops->miscSetMouse(display, &mouse));

  GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
  XSetForeground(display, gc, 0x123456);  // a pending change the requests must send first
  EXPECT_TRUE(XF86DGAAccelFillRectangle(display, 0, 0x400001, gc, 1, 2, 30, 40));
  // Nothing in the GC has changed since the fill, so no second "changegc" is expected before this
  // request.
  EXPECT_TRUE(XF86DGAAccelCopyArea(display, 0, 0x400001, gc, 5, 6, 70, 80, 9, 10));
  const uint32_t gcId = static_cast<uint32_t>(XGContextFromGC(gc));
  // Read before the GC is freed, so that the request freeing it can't appear in the log; the GC's
  // id is likewise taken while it still exists.
  const std::vector<std::string> requests = Requests();
  XFreeGC(display, gc);
  const std::vector<std::string> want = {
      Hex(XFSWire_MiscQueryVersion(kMisc)),
      Hex(XFSWire_MiscGetMouseSettings(kMisc)),
      Hex(XFSWire_MiscSetMouseSettings(kMisc, &mouse)),
      "changegc",
      Hex(XFSWire_DGAAccelFillRectangle(kDGA, 0, 0x400001, gcId, 1, 2, 30, 40)),
      Hex(XFSWire_DGAAccelCopyArea(kDGA, 0, 0x400001, gcId, 5, 6, 70, 80, 9, 10)),
  };
  EXPECT_EQ(requests, want);
}

}  // namespace
