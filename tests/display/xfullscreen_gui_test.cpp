// X probing and the full-screen back ends on a private Xvfb, with the extensions and the
// video memory played by a fake fed from each test: which back end is chosen, the offset
// search (the test window drawn for real, found in the fake memory, cached in
// "_HALVEX_0"), the mode choices, the resolution switch, the host mouse settings and the
// failures with their texts. The real extension calls run once too: Xvfb has none.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display/fullscreen_fixture.h"
#include "display/input_fixture.h"
#include "display/mkscore.h"
#include "display/png_writer.h"
#include "display/mksx.h"
#include "display/svga.h"
#include "display/vga.h"
#include "display/vt.h"
#include "display/vt_fake.h"
#include "display/xfs_fake.h"
#include "display/xfullscreen.h"
#include "display/xinfo.h"
#include "foundation/msg.h"
#include "foundation/preference.h"

namespace {

using inputtest::hinted;
using inputtest::posted;

// The offset falls inside a line on purpose: with the 2800-byte pitch it is 17 lines and 2400
// bytes in, so looking only at line starts would miss it.
constexpr uint64_t kOffset = 50000;  // where the fake card shows the screen

using pngout::WritePNG;

// Two connections to one X server are in play. The console connection stands for the other client,
// which owns the VM window and reads or writes the root property, while the XInfo connection is
// the one under test. Requests on one are not ordered against the other, hence the XSync calls.
class FullScreenProbe : public ::testing::Test, protected fullscreentest::World {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.Start());
    home.Open();
    // The memory is sized from the fake's own figure in KB and zeroed before the noise goes in.
    // The noise makes the search pick its picture out of data that is not blank.
    server.memory.assign(static_cast<size_t>(server.memoryKB) * 1024, 0);
    server.FillNoise();
    server.offset = kOffset;
    server.pitch = static_cast<uint64_t>(server.videoWidth) * 4;
    InstallFakes();
    console = XOpenDisplay(x.name.c_str());
    ASSERT_NE(console, nullptr);
    vm = XCreateSimpleWindow(console, DefaultRootWindow(console), 0, 0, 320, 200, 0, 0, 0);
    // Creating the window only queues a request. Without this wait the probing connection could
    // name a window that the server does not know yet.
    XSync(console, False);
  }
  void TearDown() override {
    // Many tests have closed the display themselves by now, so this is often a second close and
    // has to be harmless.
    XInfo_Close();
    StopWorld();
  }

  // Opens the display as the display program does and probes it.
  XInfo *Probe() {
    // The fake takes its display and root from the opened connection, so they are filled in
    // between the open and the probe, which already calls the fake. The open is checked with
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    server.display = nullptr;
    EXPECT_TRUE(XInfo_Open(x.name.c_str(), static_cast<uint32_t>(vm), 0));
    XInfo *info = XInfo_Get();
    server.display = info->display;
    server.root = info->root;
    XInfo_ProbeFullScreen();
    return info;
  }

  void SetProperty(long offset, long terminal) {
    // Xlib takes the items of a format 32 property as an array of long, even where long has 64
    // bits. An array of 32-bit integers would be misread there.
    long values[2] = {offset, terminal};
    XChangeProperty(console, DefaultRootWindow(console), XInternAtom(console, "_HALVEX_0", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char *>(values), 2);
    XSync(console, False);
  }

  // The two items of "_HALVEX_0" as another client reads them; empty when absent.
  std::vector<long> Property() {
    // What the probing connection sent is served before another client's request only
    // once that connection waited for it.
    if (XInfo_Get()->display != nullptr) XSync(XInfo_Get()->display, False);
    Atom type;
    int format;
    unsigned long items, left;
    unsigned char *data = nullptr;
    std::vector<long> out;
    // The length of 2 is counted in 32-bit items. A missing property is also a Success, but with
    // format 0, so the format test is what keeps the result empty then.
    if (XGetWindowProperty(console, DefaultRootWindow(console), XInternAtom(console, "_HALVEX_0", False), 0, 2,
                           False, XA_CARDINAL, &type, &format, &items, &left, &data) == Success &&
        data != nullptr && format == 32) {
      const long *v = reinterpret_cast<const long *>(data);
      out.assign(v, v + items);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  // Counting the root's children before and after a probe shows whether a window was left behind.
  unsigned RootChildren() {
    Window r, p, *children = nullptr;
    unsigned n = 0;
    XQueryTree(console, DefaultRootWindow(console), &r, &p, &children, &n);
    if (children != nullptr) XFree(children);
    return n;
  }

  // The XiGFullScreen mode of the Xvfb screen: 640 x 480 at 32 bits, TrueColor.
  static XiGMode TrueColorXiGMode() {
    // The numbers agree with each other: 640 pixels of 4 bytes make the 2560-byte line, and 480
    // such lines need 1200 KB of the 2048.
    XiGMode m{};
    m.viewportWidth = m.imageWidth = 640;
    m.viewportHeight = m.imageHeight = 480;
    m.bytesPerLine = 2560;
    m.bitsPerPixel = 32;
    m.visualKind = XFS_XIG_KIND_TRUE;
    m.colors = 1u << 24;
    m.sizeKB = 2048;
    return m;
  }

  // Finds the piece anywhere in any recorded message, so it shows that a message came, not that it
  // was the only one. Tests that need that check the size of the list.
  static bool Posted(const std::string &piece) {
    for (const std::string &p : posted) {
      if (p.find(piece) != std::string::npos) return true;
    }
    return false;
  }

};

TEST_F(FullScreenProbe, TheRealExtensionCallsOnXvfbFindNoBackEndAndTheCoreSaysWhy) {
  // Takes away the fakes that SetUp installed, so the probe makes the real calls.
  XFS_SetOps(nullptr);
  XInfo *info = Probe();
  EXPECT_EQ(info->backend, XINFO_BACKEND_NONE);
  EXPECT_FALSE(info->fullScreenAvailable);
  EXPECT_EQ(info->xigMajor, 0);
  EXPECT_FALSE(info->miscPresent);
  EXPECT_NE(home.Log().find("XINFO no DGA\n"), std::string::npos) << home.Log();
  EXPECT_TRUE(posted.empty()) << "an absent extension is no warning";
  EXPECT_FALSE(info->xfree86);
  // Our own clients refuse on a server without their extensions, and the connection
  // stays usable.
  int32_t major = -1, minor = -1;
  EXPECT_FALSE(XiGFullScreenQueryVersion(info->display, &major, &minor));
  EXPECT_EQ(XiGFullScreenEnable(info->display, 0, 1), 0u);
  GC gc = XCreateGC(info->display, info->root, 0, nullptr);
  EXPECT_FALSE(XF86DGAAccelFillRectangle(info->display, 0, info->root, gc, 0, 0, 10, 10));
  EXPECT_FALSE(XF86DGAAccelCopyArea(info->display, 0, info->root, gc, 0, 0, 10, 10, 20, 20));
  XFreeGC(info->display, gc);
  XWindowAttributes a;
  // This call waits for a reply, so it proves that the connection still answers after the refused
  // requests.
  EXPECT_TRUE(XGetWindowAttributes(info->display, info->root, &a));

  // The console's View menu asks; the core appends why it cannot and posts the request's text.
  MKS_SetProcessKind(false, false);
  ASSERT_TRUE(MKS_Init());
  MKS_PowerOn();
  MKS_State()->svgaState->reg[SVGA_REG_ENABLE] = 1;
  MKS_RequestFullScreen("msg.test.fullScreen", "Cannot switch to full screen.");
  // One message carries everything: the two reasons come first, one to a line, and the caller's
  // own text closes it.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0],
            "msg.test.fullScreen: Not running with an XFree86 X server.\n"
            "XFree86 direct graphics (DGA extension) initialization failed.\n"
            "Cannot switch to full screen.");
  MKS_PowerOff();
  // The core's state is global and outlives the test, so after the exit it is put back to its
  // defaults for the next one.
  MKS_Exit();
  *MKS_State() = MKSState{};
}

TEST_F(FullScreenProbe, DGA1FindsTheOffsetOfTheTestWindowAndCachesIt) {
  server.dga = true;
  // Taken before the probe, because the VM window is already a child of the root and has to be
  // counted on both sides.
  const unsigned childrenBefore = RootChildren();
  XInfo *info = Probe();
  EXPECT_EQ(info->backend, XINFO_BACKEND_DGA1);
  EXPECT_TRUE(info->fullScreenAvailable) << home.Log();
  EXPECT_TRUE(info->accelAvailable);
  EXPECT_EQ(info->fb.offset, static_cast<int64_t>(kOffset));
  // The fake's screen memory is 700 pixels wide at 4 bytes each, wider than the 640-pixel root, so
  // the pitch must come from the extension and not from the root's width.
  EXPECT_EQ(info->fb.pitch, 2800);
  EXPECT_EQ(info->fb.size, 2048u * 1024);
  EXPECT_EQ(info->fb.mapped, server.memory.data());
  EXPECT_FALSE(info->directGraphics) << "the search turns direct graphics off again";
  EXPECT_FALSE(server.graphicsOn);
  EXPECT_TRUE(posted.empty());
  // The active terminal became the home terminal and goes into the property with the offset.
  EXPECT_EQ(Property(), (std::vector<long>{static_cast<long>(kOffset), kernel.active}));
  EXPECT_NE(home.Log().find("XINFO DGA FB offset 50000\n"), std::string::npos);
  EXPECT_EQ(RootChildren(), childrenBefore) << "the test window is gone";
  // What the card showed while the search ran: the test window with its picture.
  const std::string png = std::string(HALVEX_BINARY_DIR) + "/tests/xfullscreen_dga1_search.png";
  // The fake memory keeps what was drawn after the window is gone. The picture takes 640 pixels of
  // each line and steps by the full pitch, skipping the 60 that lie beyond the root.
  EXPECT_TRUE(WritePNG(png, server.memory.data() + kOffset, server.pitch, 640, 480)) << png;
}

// The offset comes out the same whether it was cached or searched for, so only the count of direct
// video calls tells the two apart: the search needs direct graphics, the cache does not.
TEST_F(FullScreenProbe, TheCachedOffsetSkipsTheSearchUnlessItsTerminalIsNoTerminal) {
  struct Case {
    const char *what;
    long offset, terminal;
    bool searched;
  };
  const Case cases[] = {
      {"a valid offset and terminal", static_cast<long>(kOffset), 3, false},
      {"terminal 0 is not read at all", static_cast<long>(kOffset), 0, true},
      {"an offset past the range", 5000000, 3, true},
  };
  for (const Case &c : cases) {
    // Written anew for each row and before the probe that reads it, since a search replaces the
    // property with its own result. The 5000000 of the last row lies beyond the 2097152 bytes of
    // memory.
    SetProperty(c.offset, c.terminal);
    server.dga = true;
    server.directVideoCalls = 0;
    XInfo *info = Probe();
    EXPECT_EQ(server.directVideoCalls > 0, c.searched) << c.what;
    EXPECT_EQ(info->fb.offset, static_cast<int64_t>(kOffset)) << c.what;
    EXPECT_TRUE(info->fullScreenAvailable) << c.what;
    XInfo_Close();
  }

  // A terminal that no longer exists: warned about, then searched again.
  kernel.tty[5].openable = false;
  SetProperty(static_cast<long>(kOffset), 5);
  server.directVideoCalls = 0;
  XInfo *info = Probe();
  EXPECT_GT(server.directVideoCalls, 0);
  EXPECT_EQ(info->fb.offset, static_cast<int64_t>(kOffset));
  EXPECT_TRUE(Posted("msg.xinfo.badSavedHomeVT: "));
  EXPECT_TRUE(Posted("Saved display information corrupted.  Must retest display."));
}

// Each row breaks one thing in a card that otherwise works, so the text names that fault. The
// figures in the texts follow from the fake: 700 pixels by 4 bytes by 480 lines is 1344000, and
// 1000 KB is 1024000 bytes.
TEST_F(FullScreenProbe, DGA1FailuresLeaveFullScreenUnavailableWithTheirText) {
  struct Case {
    const char *what;
    void (*arrange)(xfsfake::Server *s);
    const char *text;
  };
  const Case cases[] = {
      {"no DGA on the screen", [](xfsfake::Server *s) { s->dga1Flags = 0; },
       "No XFree86 DGA support for this X screen.\n"},
      {"no video information", [](xfsfake::Server *s) { s->getVideoFails = true; },
       "Failed to get XFree86 DGA video information.\n"},
      {"narrower than the root", [](xfsfake::Server *s) { s->videoWidth = 600; },
       "XFree86 DGA display width is smaller than root window width (600 < 640).\n"},
      {"less memory than the screen", [](xfsfake::Server *s) { s->memoryKB = 1000; },
       "XFree86 DGA display width times height is bigger than frame buffer (1344000 > 1024000).\n"},
      {"banked", [](xfsfake::Server *s) { s->bankSize = 65536; },
       "XFree86 DGA frame buffer is banked (bank size 65536 < memory size 2097152).\n"},
      {"no /dev/mem", [](xfsfake::Server *s) { s->devMemOpenFails = true; },
       "Failed to open /dev/mem to map XFree86 DGA frame buffer: Permission denied.\n"},
      {"no mapping", [](xfsfake::Server *s) { s->devMemMapFails = true; },
       "Failed to map XFree86 DGA frame buffer: Permission denied.\n"},
      {"the screen is not in the memory", [](xfsfake::Server *s) { s->showRoot = false; },
       "Failed to find frame buffer offset.\n"},
      {"direct graphics refused", [](xfsfake::Server *s) { s->directVideoFails = true; },
       "Unable to turn on direct graphics.\nFailed to find frame buffer offset.\n"},
  };
  for (const Case &c : cases) {
    // A new server for each row, so that no fault carries over to the next. Memory, offset and
    // pitch come from SetUp and not from the defaults, so they are copied by hand.
    xfsfake::Server fresh;
    fresh.memory = server.memory;
    fresh.offset = kOffset;
    fresh.pitch = server.pitch;
    fresh.dga = true;
    // Runs after the working values are in place, because a row may overwrite them.
    c.arrange(&fresh);
    server = fresh;
    posted.clear();
    XInfo *info = Probe();
    EXPECT_FALSE(info->fullScreenAvailable) << c.what;
    ASSERT_EQ(posted.size(), 1u) << c.what;
    EXPECT_EQ(posted[0], std::string("msg.xinfo.dgaInitFailed: ") + c.text +
                             "XFree86 direct graphics (DGA extension) initialization failed.")
        << c.what;
    // A failed search must cache nothing, or the next probe would take the offset from the
    // property and skip the step that is meant to fail.
    EXPECT_TRUE(Property().empty()) << c.what;
    EXPECT_FALSE(server.graphicsOn) << c.what;
    XInfo_Close();
  }
}

// The modes are offered in every row, so only the presence and the versions decide. The second row
// shows the order: XiGFullScreen is present but too old, and DGA 2.0 is not tried in its place.
TEST_F(FullScreenProbe, TheVersionsChooseTheBackEnd) {
  const XiGMode trueColor = TrueColorXiGMode();
  const XFSDGAMode dgaMode = {5, XFS_DGA2_FILL_RECT | XFS_DGA2_BLIT_RECT, 640, 480, 2560, 24, 32, 640, 480};
  struct Case {
    const char *what;
    bool xig;
    int32_t xigMajor;
    bool dga;
    int32_t dgaMajor;
    const char *forcedVersion;
    XInfoBackend backend;
  };
  const Case cases[] = {
      {"XiGFullScreen 1.0 first", true, 1, true, 2, nullptr, XINFO_BACKEND_XIG},
      {"XiGFullScreen 0.9 selects nothing", true, 0, true, 2, nullptr, XINFO_BACKEND_NONE},
      {"DGA 2.0", false, 0, true, 2, nullptr, XINFO_BACKEND_DGA2},
      {"DGA 2.0 told to be 1.0", false, 0, true, 2, "1.0", XINFO_BACKEND_DGA1},
      {"DGA 1.0", false, 0, true, 1, nullptr, XINFO_BACKEND_DGA1},
      {"nothing", false, 0, false, 0, nullptr, XINFO_BACKEND_NONE},
  };
  for (const Case &c : cases) {
    server.xig = c.xig;
    server.xigMajor = c.xigMajor;
    server.xigModes = {trueColor};
    server.dga = c.dga;
    server.dgaMajor = c.dgaMajor;
    server.dga2Modes = {dgaMode};
    // The preference outlasts a row, so rows that force no version have to overwrite the one set
    // before them.
    if (c.forcedVersion != nullptr) {
      Preference_SetString(c.forcedVersion, "xinfo.dgaVersion");
    } else {
      Preference_SetString("", "xinfo.dgaVersion");
    }
    XInfo *info = Probe();
    EXPECT_EQ(info->backend, c.backend) << c.what;
    // Choosing a back end is not enough: the chosen one must also have initialised with the mode
    // it was offered.
    EXPECT_EQ(info->fullScreenAvailable, c.backend != XINFO_BACKEND_NONE) << c.what << home.Log();
    XInfo_Close();
  }
}

TEST_F(FullScreenProbe, DGA2ChoosesTheRootsModeAndFindsTheFillAtPowerOn) {
  server.dga = true;
  server.dgaMajor = 2;
  server.offset = 64;
  // Only the third entry fits the root in depth and size. The first has another depth, the second
  // and fourth are larger than 640x480.
  server.dga2Modes = {
      {1, 0, 640, 480, 1280, 16, 16, 640, 480},  // another depth
      {2, XFS_DGA2_FILL_RECT, 1024, 768, 4096, 24, 32, 1024, 768},
      {3, XFS_DGA2_FILL_RECT | XFS_DGA2_BLIT_RECT | XFS_DGA2_PIXMAP, 640, 512, 2560, 24, 32, 640, 480},
      {4, 0, 800, 600, 3200, 24, 32, 800, 600},
  };
  XInfo *info = Probe();
  ASSERT_EQ(info->backend, XINFO_BACKEND_DGA2);
  EXPECT_TRUE(info->fullScreenAvailable);
  // This is the position in the list, counted from 0. The mode's own number is 3, and that is what
  // the server is given when the mode is set.
  EXPECT_EQ(XFullScreen_DGA2State()->initial, 2);
  EXPECT_TRUE(info->accelAvailable);
  EXPECT_TRUE(info->pixmapAvailable);
  // The size covers the whole 512-line image, although only 480 lines are shown.
  EXPECT_EQ(info->fb.size, 2560u * 512);
  EXPECT_TRUE(server.dga2ModesSet.empty()) << "initialisation sets no mode";

  // DGA 1 looks for the offset while probing, DGA 2 waits until power-on. It fills through the
  // extension, finds the fill in the mapped memory, and leaves the mode again.
  ASSERT_TRUE(XInfo_PowerOn());
  EXPECT_EQ(info->fb.offset, 64);
  EXPECT_EQ(info->fb.pitch, 2560);
  EXPECT_EQ(info->fb.height, 480) << "at most the viewport";
  // The product is 0xE0000000, which still fits in 32 bits unsigned.
  EXPECT_EQ(info->fb.start, 0xE0000u * 4096u);
  EXPECT_EQ(server.dga2Fills, 1);
  EXPECT_FALSE(server.framebufferOpen);
  EXPECT_FALSE(server.graphicsOn) << "the search leaves the mode again";
  EXPECT_EQ(Property(), (std::vector<long>{64, kernel.active}));
  EXPECT_NE(home.Log().find("Found some DGA data:\n"), std::string::npos);

  // Full screen proper: the mode of the root, the server grab kept until it is on.
  XInfo_FullScreenBegin("msg.mks.fullScreenSVGAWait", "Switching to full-screen mode...\n");
  ASSERT_TRUE(XInfo_DirectGraphicsOn(true, false));
  EXPECT_TRUE(XInfo_IsDirectGraphics());
  EXPECT_EQ(server.dga2ModesSet.back(), 3);
  EXPECT_EQ(info->fb.offset, 64) << "setting the mode keeps the offset that was found";
  XInfo_DirectGraphicsOff(true);
  EXPECT_FALSE(XInfo_IsDirectGraphics());
  // Leaving full screen is a mode change too: mode 0 is set last.
  EXPECT_EQ(server.dga2ModesSet.back(), 0);
}

TEST_F(FullScreenProbe, DGA2WithoutModesAndWithAnEmptyScreen) {
  server.dga = true;
  server.dgaMajor = 2;
  XInfo *info = Probe();
  EXPECT_FALSE(info->fullScreenAvailable);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0],
            "msg.xinfo.dgaInitFailed: No DGA modes found\n"
            "XFree86 direct graphics (DGA extension) initialization failed.");
  // Closed before the fake gets its mode, so that the next probe starts over.
  XInfo_Close();

  // A fill that never reaches the memory: power-on fails and full screen goes.
  server.dga2Modes = {{3, 0, 640, 480, 2560, 24, 32, 640, 480}};
  // With the memory zeroed and the offset just past its last byte, the fill leaves no trace in it.
  // The probe still succeeds, since initialisation fills nothing, so the failure first shows at
  // power-on and takes back the availability already given.
  server.memory.assign(server.memory.size(), 0);
  server.offset = server.memory.size();  // the fake's fill lands nowhere
  posted.clear();
  info = Probe();
  ASSERT_TRUE(info->fullScreenAvailable);
  EXPECT_FALSE(XInfo_PowerOn());
  EXPECT_FALSE(info->fullScreenAvailable);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0],
            "msg.xinfo.powerOnFailed: Failed to find frame buffer offset.\n"
            "XFree86 direct graphics (DGA extension) power on failed.\n"
            "Unable to power on basic X interface for the VM.");
  EXPECT_NE(home.Log().find("DGA buffer is all zero!\n"), std::string::npos);
}

TEST_F(FullScreenProbe, XiGFullScreenModesMustFitTheVisual) {
  XiGMode mode = TrueColorXiGMode();
  // An address of its own, so that the start of the frame buffer checked after power-on can only
  // have come from the mode.
  mode.physicalAddress = 0xD0000000u;
  server.xig = true;
  server.offset = 128;

  // Xvfb's visual is TrueColor: a PseudoColor mode does not match it.
  mode.visualKind = XFS_XIG_KIND_PSEUDO;
  server.xigModes = {mode};
  XInfo *info = Probe();
  EXPECT_FALSE(info->fullScreenAvailable);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0],
            "msg.xinfo.XiGFSInitFailed: No matching XiGFullScreen mode found\n"
            "Xi Graphics full screen (XiGFullScreen extension) initialization failed.");
  XInfo_Close();

  mode.visualKind = XFS_XIG_KIND_TRUE;
  server.xigModes = {mode};
  posted.clear();
  info = Probe();
  ASSERT_TRUE(info->fullScreenAvailable) << home.Log();
  EXPECT_TRUE(posted.empty());
  // The probe only picks the mode. Power-on enables the extension, fills, finds the fill at byte
  // 128 and records where the frame buffer starts.
  ASSERT_TRUE(XInfo_PowerOn());
  EXPECT_EQ(info->fb.offset, 128);
  EXPECT_EQ(info->fb.start, 0xD0000000u);
  EXPECT_EQ(server.xigAccels, 1);
  EXPECT_EQ(server.xigModesSet, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(server.xigEnables.back(), 0u) << "left disabled after the search";
  EXPECT_FALSE(server.memoryMapped) << "and unmapped";
  EXPECT_NE(home.Log().find("Found some XiGFullScreen data:\n"), std::string::npos);
  XInfo_Close();

  // A mode that cannot be set: power-on fails with the reason.
  server.xigSetModeFails = true;
  posted.clear();
  info = Probe();
  EXPECT_FALSE(XInfo_PowerOn());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0],
            "msg.xinfo.powerOnFailed: Unable to set mode.\n"
            "Xi Graphics full screen (XiGFullScreen extension) power on failed.\n"
            "Unable to power on basic X interface for the VM.");
}

// Modes are named by their position in the list: a request for 700x500 picks 1, because 800x600 is
// the smallest that holds it, although 1024x768 would hold it too. Position 0 is the mode in use
// at the start, and the one to restore.
TEST_F(FullScreenProbe, VidModeSwitchesToTheBestModeAndBack) {
  server.vidMode = true;
  server.vidModes = {{1024, 768, 0}, {800, 600, 0}, {640, 480, 0}};
  XInfo *info = Probe();
  // Set between the probe and power-on, because the probe fills the field from the real server and
  // power-on reads it.
  info->xfree86 = true;  // Xvfb is not: resolution switching is XFree86's
  ASSERT_TRUE(XInfo_PowerOn());
  ASSERT_TRUE(XInfo_ResolutionSwitching());
  EXPECT_NE(home.Log().find("XINFO XFree86 VidMode 2: 640x480 flags: 0x0\n"), std::string::npos);

  EXPECT_TRUE(XInfo_SwitchResolution(700, 500, 0, 0, false));
  EXPECT_TRUE(server.vidSwitches.empty()) << "without the flag nothing switches";
  EXPECT_TRUE(XInfo_SwitchResolution(700, 500, 0, 0, true));
  EXPECT_EQ(server.vidSwitches, (std::vector<int32_t>{1}));
  EXPECT_TRUE(XInfo_SwitchResolution(800, 600, 0, 0, true));
  EXPECT_EQ(server.vidSwitches.size(), 1u) << "already in that mode";
  XInfo_RestoreResolution();
  EXPECT_EQ(server.vidSwitches, (std::vector<int32_t>{1, 0}));

  server.vidSwitchFails = true;
  EXPECT_FALSE(XInfo_SwitchResolution(640, 480, 0, 0, true));
  // A failed switch must not be recorded as the current mode, or a later request for 640x480 would
  // be skipped as already done.
  EXPECT_EQ(info->vidModeCurrent, 0);
}

// Lacking resolution switching is a warning and no failure: power-on succeeds in both rows and
// only the ability is missing.
TEST_F(FullScreenProbe, ResolutionSwitchingNeedsDirectInputAndModeLines) {
  struct Case {
    const char *what;
    bool directMK, vidMode;
    const char *id;
  };
  const Case cases[] = {
      {"gui.directMK off", false, true, "msg.xinfo.vidmodeneedsdirectMK: "},
      {"no VidMode", true, false, "msg.xinfo.novidmodes: "},
  };
  for (const Case &c : cases) {
    // Both settings are written in each row and before the probe, so the second row turns direct
    // input on again and fails for want of VidMode alone.
    Preference_SetBool(c.directMK, "gui.directMK");
    server.vidMode = c.vidMode;
    server.vidModes = {{640, 480, 0}};
    posted.clear();
    XInfo *info = Probe();
    info->xfree86 = true;
    EXPECT_TRUE(XInfo_PowerOn()) << c.what;
    EXPECT_FALSE(XInfo_ResolutionSwitching()) << c.what;
    EXPECT_TRUE(Posted(c.id)) << c.what;
    XInfo_Close();
  }
}

TEST_F(FullScreenProbe, HostMouseSettingsThroughXFree86Misc) {
  // The fake starts with a mouse of 400 dpi and 100 Hz, which the checks below count on.
  server.misc = true;
  XInfo *info = Probe();
  ASSERT_TRUE(info->miscPresent);
  ASSERT_TRUE(info->mouseValid);
  EXPECT_STREQ(info->mouseTypeName, "ps/2");
  EXPECT_EQ(info->mouse.device, "/dev/psaux");

  int32_t oldResolution = 0, oldRate = 0;
  // Asking for what the host already has succeeds without a request.
  EXPECT_TRUE(XInfo_SetMouseParams(400, 100, &oldResolution, &oldRate));
  EXPECT_TRUE(server.mouseSets.empty()) << "unchanged settings are not written";
  EXPECT_TRUE(XInfo_SetMouseParams(800, 200, &oldResolution, &oldRate));
  // The settings replaced are handed back so that the caller can restore them later.
  EXPECT_EQ(oldResolution, 400);
  EXPECT_EQ(oldRate, 100);
  ASSERT_EQ(server.mouseSets.size(), 1u);
  EXPECT_EQ(server.mouseSets[0].resolution, 800);
  EXPECT_EQ(server.mouseSets[0].sampleRate, 200);
  // The request carries the full set of settings, so the type and the other fields have to be sent
  // back as they were read.
  EXPECT_EQ(server.mouseSets[0].type, 6) << "the rest as the server had it";
  EXPECT_NE(home.Log().find("XINFO XF86MISC set mouse 800 dpi 200 Hz\n"), std::string::npos);
  server.miscSetFails = true;
  EXPECT_FALSE(XInfo_SetMouseParams(400, 100, &oldResolution, &oldRate));
  XInfo_Close();

  // Only version 0.4 is spoken.
  server.miscMinor = 5;
  info = Probe();
  EXPECT_TRUE(info->miscMismatch);
  // With an unknown version the settings are never read, so there is nothing valid to change and a
  // request to set them is turned down.
  EXPECT_FALSE(info->mouseValid);
  EXPECT_FALSE(XInfo_SetMouseParams(400, 100, &oldResolution, &oldRate));
}

TEST_F(FullScreenProbe, ARemoteDisplayHasNoFullScreenAndNoCachedOffset) {
  // The same pair makes a local display skip the search in an earlier test. Here it must be passed
  // over, so the cached offset stays at -1.
  SetProperty(static_cast<long>(kOffset), 3);
  server.dga = true;
  // The same server by a name that is not local.
  const std::string remoteName = "unix" + x.name;
  // Opened by hand because Probe uses the local name.
  ASSERT_TRUE(XInfo_Open(remoteName.c_str(), static_cast<uint32_t>(vm), 0));
  XInfo_ProbeFullScreen();
  XInfo *info = XInfo_Get();
  EXPECT_FALSE(info->isLocal);
  EXPECT_FALSE(info->hasShm);
  EXPECT_EQ(info->backend, XINFO_BACKEND_NONE);
  EXPECT_EQ(info->cachedOffset, -1);
  EXPECT_EQ(server.directVideoCalls, 0);
}

}  // namespace

namespace {

// The core's switch over DGA 1: the back end goes on for real (in the fake), and since
// no SVGA X back end is powered on to take the full-screen frame buffer, the enter is
// undone completely: direct graphics off, the lock free, windowed, and the user told.
TEST_F(FullScreenProbe, AnEnterThatTheScreenBackEndRefusesIsUndoneAndReported) {
  server.dga = true;
  XInfo *info = Probe();
  ASSERT_TRUE(info->fullScreenAvailable);
  // The core is started as a process without a display part and turned into a display program only
  // afterwards, before the X side is initialised.
  MKS_SetProcessKind(false, false);
  ASSERT_TRUE(MKS_Init());
  MKS_PowerOn();
  // From here on a display program with its X side, on the display probed above.
  MKS_SetProcessKind(true, false);
  ASSERT_TRUE(MKSX_Init());
  MKSState *mks = MKS_State();
  SVGAState *svga = mks->svgaState;
  // These fields give the state of a running guest at 640x480, the size of the root. A screen that
  // is not active would block the enter before the back end was reached.
  svga->reg[SVGA_REG_ENABLE] = 1;
  svga->reg[SVGA_REG_WIDTH] = 640;
  svga->reg[SVGA_REG_HEIGHT] = 480;
  svga->displayActive = 1;
  svga->fullScreenAvailable = 1;
  // The VGA state is held as a plain block here, so the flag is set through its offset in the
  // structure.
  mks->vgaState[offsetof(VGAState, displayActive)] = 1;
  // The probe's own search has already used direct graphics, so the count is cleared to make the 2
  // below belong to this enter alone.
  server.directVideoCalls = 0;
  posted.clear();

  MKS_FullScreen(1, 0);
  EXPECT_EQ(mks->mode, MKS_MODE_WINDOWED);
  EXPECT_EQ(svga->dgaActive, 0);
  EXPECT_EQ(svga->fullScreen, 0);
  EXPECT_EQ(svga->lock.lock, 0u) << "the shared lock is given back";
  EXPECT_EQ(server.directVideoCalls, 2) << "on, then off again";
  EXPECT_FALSE(server.graphicsOn);
  EXPECT_FALSE(XInfo_IsDirectGraphics());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], "msg.mks.fullScreenSwitchFailed: Failed to switch to full-screen SVGA mode.");
  EXPECT_EQ(MKSX_State()->grabWindow, info->root) << "the grab on the way to full screen is the root's";

  // Released input blocks an enter before anything is touched; so does a screen that is
  // not active.
  server.directVideoCalls = 0;
  // The release is taken back after the first attempt, so the second is blocked only by the
  // inactive screen. Neither may touch direct graphics or change the mode.
  MKS_Release(1, 0);
  MKS_FullScreen(1, 0);
  MKS_Release(0, 0);
  svga->displayActive = 0;
  MKS_FullScreen(1, 0);
  EXPECT_EQ(server.directVideoCalls, 0);
  EXPECT_EQ(mks->mode, MKS_MODE_WINDOWED);

  // The server grab of the attempt is gone: another client's request is served.
  Window r, p, *children = nullptr;
  unsigned n = 0;
  // While another connection holds the server grab this call would wait and not fail, so getting
  // past it is the proof.
  EXPECT_TRUE(XQueryTree(console, DefaultRootWindow(console), &r, &p, &children, &n));
  if (children != nullptr) XFree(children);
  MKS_PowerOff();
  MKS_Exit();
  *MKS_State() = MKSState{};
}

}  // namespace

namespace {

// Init succeeds even when the display cannot be used, and the failure is kept in a flag. Power-on
// reads the flag and posts a message of its own, so the user is told again each time the VM is
// started.
TEST_F(FullScreenProbe, AFailedBasicInitIsReportedOnceAndFailsEveryPowerOn) {
  XInfo_SetDisplayParams(x.name.c_str(), 0x7FFFFF, 0);  // a window that does not exist
  EXPECT_TRUE(XInfo_Init()) << "the module walk goes on";
  EXPECT_TRUE(XInfo_Get()->initFailed);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].find("msg.xinfo.initFailed: "), std::string::npos);
  EXPECT_NE(posted[0].find("Failed to initialize basic X interface for the VM."), std::string::npos);
  posted.clear();
  EXPECT_FALSE(XInfo_PowerOn());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0],
            "msg.xinfo.powerOnFailed: Previous one-time initialization for X interface failed.\n"
            "Unable to power on basic X interface for the VM.");

  // Named right, the same calls open and probe the display.
  XInfo_SetDisplayParams(x.name.c_str(), static_cast<uint32_t>(vm), 0);
  posted.clear();
  // A second Init is allowed after a failed one and clears the flag when it succeeds.
  EXPECT_TRUE(XInfo_Init());
  EXPECT_FALSE(XInfo_Get()->initFailed);
  EXPECT_EQ(XInfo_Get()->parent, vm);
  EXPECT_TRUE(XInfo_PowerOn());
  EXPECT_TRUE(posted.empty());
}

}  // namespace

namespace {

// The guest's mouse settings go onto the host mouse for the length of a grab.
TEST_F(FullScreenProbe, AGrabSetsTheGuestsMouseSettingsAndTheReleaseRestoresThem) {
  server.misc = true;
  // X grants a pointer grab only on a viewable window, so the VM window has to be mapped, and the
  // server must have seen that before the other connection asks for the grab.
  XMapWindow(console, vm);
  XSync(console, False);
  Probe();
  MKS_SetProcessKind(true, false);
  ASSERT_TRUE(MKSX_Init());
  // The settings are kept and written only once a grab is there, so the host's mouse stays as it
  // is while the user works outside the VM.
  MKS_ClientSetMouseParams(800, 200);  // not grabbed: only remembered
  EXPECT_TRUE(server.mouseSets.empty());
  MKSXGrab(10, 10, 10, 10);
  // The grab may take several tries, so the test calls the worker itself until neither the pointer
  // nor the lock is pending. The limit of 50 turns a grab that never comes into a failed check and
  // not a hang.
  for (int i = 0; i < 50 && (MKSX_State()->pointerGrabPending || MKSX_State()->lockPending); i++) {
    MKSXGrabWorker(nullptr);
  }
  ASSERT_FALSE(MKSX_State()->pointerGrabPending) << home.Log();
  ASSERT_EQ(server.mouseSets.size(), 1u);
  EXPECT_EQ(server.mouseSets[0].resolution, 800);
  EXPECT_EQ(server.mouseSets[0].sampleRate, 200);
  MKS_ClientSetMouseParams(1600, 40);  // grabbed: applied at once
  ASSERT_EQ(server.mouseSets.size(), 2u);
  EXPECT_EQ(server.mouseSets[1].resolution, 1600);
  MKSX_Ungrab(false, true);
  ASSERT_EQ(server.mouseSets.size(), 3u);
  // What comes back are the values from before the grab, 400 and 100, and not the 800 and 200 that
  // the second change replaced.
  EXPECT_EQ(server.mouseSets[2].resolution, 400) << "the host's own settings again";
  EXPECT_EQ(server.mouseSets[2].sampleRate, 100);
  MKSX_Exit();
  *MKS_State() = MKSState{};
}

}  // namespace

namespace {

TEST_F(FullScreenProbe, TheWindowManagerWorkaroundAndDisabledDGA) {
  // A running Enlightenment announces its communication window on the root.
  Window comms = XCreateSimpleWindow(console, DefaultRootWindow(console), 0, 0, 1, 1, 0, 0, 0);
  char text[64];
  // The window's id goes in as hexadecimal, padded with blanks to eight places: 200001 becomes
  // "WINID" and three blanks before the digits.
  snprintf(text, sizeof text, "WINID %8x", static_cast<unsigned>(comms));
  // The property is a list of 8-bit characters, and its length leaves out the closing zero.
  XChangeProperty(console, DefaultRootWindow(console), XInternAtom(console, "ENLIGHTENMENT_COMMS", False), XA_STRING,
                  8, PropModeReplace, reinterpret_cast<unsigned char *>(text), static_cast<int>(strlen(text)));
  XSync(console, False);
  struct Case {
    const char *what;
    const char *setting;  // "gui.enlightenmentWorkaround", NULL when unset
    bool workaround, hinted;
  };
  // The row without a setting has to come first, as the preference stays set for the rows after
  // it. The user gets the hint only when the window manager was detected, not when the setting
  // decided.
  const Case cases[] = {
      {"found on the root", nullptr, true, true},
      {"turned off", "0", false, false},
      {"turned on", "1", true, false},
  };
  for (const Case &c : cases) {
    if (c.setting != nullptr) Preference_SetString(c.setting, "gui.enlightenmentWorkaround");
    hinted.clear();
    XInfo *info = Probe();
    ASSERT_TRUE(XInfo_PowerOn()) << c.what;
    EXPECT_EQ(info->wmWorkaround, c.workaround) << c.what;
    // The list is checked before its first entry is read, and the text must start the message, not
    // just appear in it.
    EXPECT_EQ(!hinted.empty() && hinted[0].find("You are running the Enlightenment Window Manager.") == 0, c.hinted)
        << c.what;
    XInfo_Close();
  }

  // The server offers DGA, yet no direct video call is made. Unlike a missing extension, which is
  // passed over in silence, DGA turned off by preference is reported.
  Preference_SetBool(true, "xinfo.noDGA");
  server.dga = true;
  posted.clear();
  XInfo *info = Probe();
  EXPECT_EQ(info->backend, XINFO_BACKEND_NONE);
  EXPECT_EQ(server.directVideoCalls, 0);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0],
            "msg.xinfo.dgaInitFailed: XFree86 DGA disabled\n"
            "XFree86 direct graphics (DGA extension) initialization failed.");
}

}  // namespace
