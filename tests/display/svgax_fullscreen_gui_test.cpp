// Full-screen SVGA end to end on a private Xvfb, with the full-screen extensions and the
// video memory played by the fake of xfs_fake.h: the SVGA X back end adopts the frame
// buffer that probing found, the core's switch (MKS_FullScreen) puts the guest's picture
// into the video memory at the found offset (compared byte for byte with a model of
// where each guest pixel must land), accelerated fills and copies go out as the method's
// requests at screen coordinates, leaving brings back what the guest drew meanwhile and
// redraws the window, and the refusals carry their texts.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xxf86dga.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "display/fullscreen_fixture.h"
#include "display/input_fixture.h"
#include "display/mkscore.h"
#include "display/mksx.h"
#include "display/png_writer.h"
#include "display/svga.h"
#include "display/svgaemulate.h"
#include "display/svgaqueue.h"
#include "display/svgax.h"
#include "display/vga.h"
#include "display/vt.h"
#include "display/vt_fake.h"
#include "display/xfs_fake.h"
#include "display/xfullscreen.h"
#include "display/xinfo.h"
#include "foundation/msg.h"

namespace {

using inputtest::posted;

// Where the fake card shows the screen. An XiGFullScreen mode's memory is exactly its
// visible lines, so there the screen can only begin at the start.
constexpr uint64_t kOffset = 50000;
constexpr uint32_t kGuestW = 320, kGuestH = 200;

enum Method { kDGA1, kDGA2, kXiG };

struct Case {
  const char *screen;  // Xvfb screen
  int bpp;             // its bits per pixel
  Method method;
  const char *name;
};

bool NoShm(void) { return true; }

// One guest pixel at the frame buffer's format.
uint32_t Pattern(uint32_t x, uint32_t y, int bpp) {
  const uint32_t v = (x * 7 + y * 131 + 1) * 2654435761u;
  if (bpp == 8) return v >> 24;
  if (bpp == 16) return v >> 16;
  return v & 0xFFFFFF;
}

class FullScreenSVGA : public ::testing::TestWithParam<Case>, protected fullscreentest::World {
 protected:
  void SetUp() override {
    const Case &c = GetParam();
    ASSERT_TRUE(x.Start(c.screen));
    home.Open();
    bypp = c.bpp / 8;
    fsOffset = c.method == kXiG ? 0 : kOffset;
    server.memoryKB = 2048;
    server.memory.assign(static_cast<size_t>(server.memoryKB) * 1024, 0);
    server.FillNoise();
    server.offset = fsOffset;
    server.pitch = static_cast<uint64_t>(server.videoWidth) * bypp;
    Configure(c.method);
    InstallFakes();
    console = XOpenDisplay(x.name.c_str());
    ASSERT_NE(console, nullptr);
    vm = XCreateSimpleWindow(console, DefaultRootWindow(console), 0, 0, 640, 480, 0, 0, 0);
    XMapWindow(console, vm);
    // The offset found on an earlier run, on the X server's terminal: no search.
    long values[2] = {static_cast<long>(fsOffset), kernel.active};
    XChangeProperty(console, DefaultRootWindow(console), XInternAtom(console, "_HALVEX_0", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<unsigned char *>(values), 2);
    XSync(console, False);
  }

  void TearDown() override {
    if (poweredOn) svgaxOps.powerOff(&state);
    if (coreUp) {
      MKS_PowerOff();
      MKS_Exit();
      *MKS_State() = MKSState{};
    }
    SVGAUI_ResetForTest();
    SVGAX_SetNoShmSource(nullptr);
    XInfo_Close();
    XFullScreen_Reset();
    StopWorld();
  }

  void Configure(Method m) {
    server.dga = m != kXiG;
    server.dgaMinor = 1;  // accelerated DGA 1 needs 1.1
    if (m == kDGA2) {
      server.dgaMajor = 2;
      const int32_t bpl = 640 * bypp;
      server.pitch = static_cast<uint64_t>(bpl);
      // The image is taller than the screen: the memory beyond the offset holds it.
      server.dga2Modes = {{3, XFS_DGA2_FILL_RECT | XFS_DGA2_BLIT_RECT, 640, 600, bpl, GetParam().bpp == 32 ? 24 : GetParam().bpp,
                           GetParam().bpp, 640, 480}};
    }
    if (m == kXiG) {
      server.xig = true;
      XiGMode mode{};
      mode.viewportWidth = mode.imageWidth = 640;
      mode.viewportHeight = mode.imageHeight = 480;
      mode.bytesPerLine = 640 * static_cast<uint32_t>(bypp);
      mode.bitsPerPixel = static_cast<uint8_t>(GetParam().bpp);
      mode.visualKind = GetParam().bpp == 8 ? XFS_XIG_KIND_PSEUDO : XFS_XIG_KIND_TRUE;
      mode.colors = 1u << (GetParam().bpp == 32 ? 24 : GetParam().bpp);
      mode.physicalAddress = 0xD0000000u;
      mode.sizeKB = 2048;
      server.pitch = mode.bytesPerLine;
      server.xigModes = {mode};
    }
  }

  // Probing, the core and the SVGA back end as the local set-up brings them up, with a
  // guest mode of kGuestW x kGuestH centred in the full screen.
  void BringUp() {
    ASSERT_TRUE(XInfo_Open(x.name.c_str(), static_cast<uint32_t>(vm), 0));
    XInfo *info = XInfo_Get();
    server.display = info->display;
    server.root = info->root;
    XInfo_ProbeFullScreen();
    ASSERT_TRUE(info->fullScreenAvailable) << home.Log();
    ASSERT_TRUE(XInfo_PowerOn()) << home.Log();
    ASSERT_EQ(info->fb.offset, static_cast<int64_t>(fsOffset));
    server.fillsSearch = false;

    MKS_SetProcessKind(false, false);
    ASSERT_TRUE(MKS_Init());
    MKS_PowerOn();
    coreUp = true;
    MKS_SetProcessKind(true, false);
    ASSERT_TRUE(MKSX_Init());
    MKS_State()->vgaState[offsetof(VGAState, displayActive)] = 1;

    SVGAUI_ResetForTest();
    memset(&state, 0, sizeof state);
    guest.assign(server.memory.size(), 0);
    SVGAUIModule *m = SVGAUI_Module();
    m->fb = guest.data();
    m->fbSize = guest.size();
    SVGAUI_AttachState(&state);
    SVGAX_SetNoShmSource(NoShm);
    state.reg[SVGA_REG_ENABLE] = 1;
    state.reg[SVGA_REG_WIDTH] = kGuestW;
    state.reg[SVGA_REG_HEIGHT] = kGuestH;
    state.pixelMask = 0xFFFFFFFF;
    state.displayActive = 1;
    ASSERT_TRUE(svgaxOps.init());
    ASSERT_TRUE(svgaxOps.powerOn(&state)) << home.Log();
    poweredOn = true;
    ASSERT_EQ(state.fullScreenAvailable, 1) << home.Log();
    svgaxOps.resizeWindow(&state);
    SVGAX_MapWindow(&state, true);
  }

  uint64_t Pixel(uint32_t gx, uint32_t gy) const {
    return static_cast<uint64_t>(state.reg[SVGA_REG_FB_OFFSET]) + static_cast<uint64_t>(gy) * state.reg[SVGA_REG_BYTES_PER_LINE] +
           static_cast<uint64_t>(gx) * bypp;
  }

  void Draw(std::vector<uint8_t> *memory, uint32_t gx, uint32_t gy, uint32_t v) const {
    memcpy(memory->data() + Pixel(gx, gy), &v, static_cast<size_t>(bypp));
  }

  SVGAState state{};
  std::vector<uint8_t> guest;
  int bypp = 4;
  uint64_t fsOffset = kOffset;
  bool poweredOn = false, coreUp = false;
};

TEST_P(FullScreenSVGA, EnteringPutsTheGuestPictureAtTheFoundOffsetAndLeavingBringsItBack) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  XInfo *info = XInfo_Get();
  const uint32_t pitch = state.reg[SVGA_REG_BYTES_PER_LINE];
  EXPECT_EQ(pitch, static_cast<uint32_t>(info->fb.pitch));
  EXPECT_EQ(state.reg[SVGA_REG_MAX_WIDTH], 640u);
  EXPECT_EQ(state.reg[SVGA_REG_MAX_HEIGHT], 480u);
  EXPECT_EQ(state.fbEnd, fsOffset + static_cast<uint64_t>(pitch) * 480);
  EXPECT_EQ(state.fbPhysAddress, static_cast<uint32_t>(info->fb.start));
  EXPECT_EQ(state.originX, 160);
  EXPECT_EQ(state.originY, 140);
  EXPECT_EQ(state.reg[SVGA_REG_FB_OFFSET], fsOffset + 140ull * pitch + 160ull * bypp);

  // The model: the video memory from the offset on must hold the guest's pixels at the
  // centred position and nothing else; what lies before the offset is not ours.
  std::vector<uint8_t> model(state.fbEnd, 0);
  for (uint32_t gy = 0; gy < kGuestH; gy++) {
    for (uint32_t gx = 0; gx < kGuestW; gx++) {
      const uint32_t v = Pattern(gx, gy, GetParam().bpp);
      Draw(&guest, gx, gy, v);
      Draw(&model, gx, gy, v);
    }
  }
  const std::vector<uint8_t> before(server.memory.begin(), server.memory.begin() + fsOffset);
  posted.clear();
  MKS_FullScreen(1, 0);
  MKSState *mks = MKS_State();
  ASSERT_EQ(mks->mode, MKS_MODE_FULL_SCREEN) << (posted.empty() ? home.Log() : posted[0]);
  EXPECT_EQ(state.dgaActive, 1);
  EXPECT_EQ(state.fullScreen, 1);
  EXPECT_EQ(state.lock.lock, 0u);
  EXPECT_TRUE(XInfo_IsDirectGraphics());
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), server.memory.begin()));
  size_t wrong = 0;
  for (uint64_t i = fsOffset; i < state.fbEnd; i++) {
    if (server.memory[i] != model[i] && wrong++ < 3) {
      ADD_FAILURE() << "video byte " << i << " is " << int(server.memory[i]) << ", want " << int(model[i]);
    }
  }
  EXPECT_EQ(wrong, 0u);
  if (GetParam().bpp == 32) {
    EXPECT_TRUE(pngout::WritePNG(std::string(HALVEX_BINARY_DIR) + "/tests/svgax_fullscreen_" + GetParam().name + ".png",
                                 server.memory.data() + fsOffset, pitch, 640, 480));
  }

  // What the guest draws in full screen goes to the video memory; leaving takes it back
  // into the frame buffer and redraws the window from it.
  const uint32_t drawn = Pattern(7, 7, GetParam().bpp) ^ 0x5A;
  Draw(&server.memory, 0, 0, drawn);
  MKS_FullScreen(0, 0);
  EXPECT_EQ(mks->mode, MKS_MODE_WINDOWED);
  EXPECT_EQ(state.dgaActive, 0);
  EXPECT_EQ(state.fullScreen, 0);
  EXPECT_FALSE(XInfo_IsDirectGraphics());
  uint32_t back = 0;
  memcpy(&back, guest.data() + Pixel(0, 0), static_cast<size_t>(bypp));
  EXPECT_EQ(back, drawn);
  XSync(info->display, False);
  XImage *image = XGetImage(console, SVGAX_Window(), 0, 0, 2, 1, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  const uint32_t mask = GetParam().bpp == 32 ? 0xFFFFFF : (1u << GetParam().bpp) - 1;
  EXPECT_EQ(XGetPixel(image, 0, 0) & mask, drawn & mask);
  EXPECT_EQ(XGetPixel(image, 1, 0) & mask, Pattern(1, 0, GetParam().bpp) & mask);
  XDestroyImage(image);
}

TEST_P(FullScreenSVGA, AcceleratedFillsAndCopiesGoOutAsTheMethodsRequests) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  const Method method = GetParam().method;
  state.colormapDirty = 0;
  MKS_FullScreen(1, 0);
  ASSERT_EQ(MKS_State()->mode, MKS_MODE_FULL_SCREEN);
  server.accels.clear();
  const int32_t ox = state.originX, oy = state.originY;

  ASSERT_NE(svgaxOps.rectFill, nullptr);
  ASSERT_NE(svgaxOps.rectCopy, nullptr);
  EXPECT_TRUE(svgaxOps.rectFill(&state, 0x42, 10, 20, 30, 40));
  EXPECT_TRUE(svgaxOps.rectCopy(&state, 1, 2, 50, 60, 7, 8));
  if (method == kDGA2) {
    EXPECT_EQ(svgaxOps.rectROPFill, nullptr) << "DGA 2.0 leaves raster ops to memory";
    EXPECT_EQ(svgaxOps.rectROPCopy, nullptr);
  } else {
    ASSERT_NE(svgaxOps.rectROPFill, nullptr);
    EXPECT_TRUE(svgaxOps.rectROPFill(&state, 0x17, GXxor, 3, 4, 5, 6));
    EXPECT_TRUE(svgaxOps.rectROPCopy(&state, 9, 8, GXand, 7, 6, 5, 4));
  }
  const Window root = XInfo_Get()->root;
  using A = xfsfake::Server::Accel;
  std::vector<A> want;
  switch (method) {
    case kDGA1:
      want = {{"dga1 fill", 10 + ox, 20 + oy, 30, 40, 0, 0, 0, 0, GXcopy, 0x42, root},
              {"dga1 copy", 50 + ox, 60 + oy, 7, 8, 1 + ox, 2 + oy, 0, 0, GXcopy, -1, root},
              {"dga1 fill", 3 + ox, 4 + oy, 5, 6, 0, 0, 0, 0, GXxor, 0x17, root},
              {"dga1 copy", 7 + ox, 6 + oy, 5, 4, 9 + ox, 8 + oy, 0, 0, GXand, -1, root}};
      break;
    case kDGA2:
      want = {{"dga2 fill", 10 + ox, 20 + oy, 30, 40, 0, 0, 0x42, 0, -1, -1, None},
              {"dga2 copy", 50 + ox, 60 + oy, 7, 8, 1 + ox, 2 + oy, 0, 0, -1, -1, None}};
      break;
    case kXiG:
      want = {{"xig", 10 + ox, 20 + oy, 30, 40, 0, 0, 0x42, 0xCC, -1, -1, None},
              {"xig", 50 + ox, 60 + oy, 7, 8, 1 + ox, 2 + oy, 0, 0x100CC, -1, -1, None},
              {"xig", 3 + ox, 4 + oy, 5, 6, 0, 0, 0x17, 0x66, -1, -1, None},
              {"xig", 7 + ox, 6 + oy, 5, 4, 9 + ox, 8 + oy, 0, 0x10088, -1, -1, None}};
      break;
  }
  ASSERT_EQ(server.accels.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const A &g = server.accels[i], &w = want[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(g.kind, w.kind);
    EXPECT_EQ(std::vector<int32_t>({g.x, g.y, g.w, g.h, g.sx, g.sy}), std::vector<int32_t>({w.x, w.y, w.w, w.h, w.sx, w.sy}));
    EXPECT_EQ(g.color, w.color);
    EXPECT_EQ(g.operation, w.operation);
    EXPECT_EQ(g.function, w.function);
    EXPECT_EQ(g.foreground, w.foreground);
    EXPECT_EQ(g.drawable, w.drawable);
  }

  // A queued fill with three clip rectangles, two of which meet it: one request for
  // each part that meets, in screen coordinates, without the queue's raster op.
  server.accels.clear();
  uint8_t entry[32 + 8 + 3 * 8] = {};
  auto put32 = [&](size_t at, uint32_t v) { memcpy(entry + at, &v, 4); };
  auto put16 = [&](size_t at, int16_t v) { memcpy(entry + at, &v, 2); };
  put32(0, sizeof entry);
  put32(4, 1);  // fill
  put16(8, 10), put16(10, 10), put16(12, 60), put16(14, 40);
  put32(16, 0x33);
  put32(28, 7);  // the queue's index of GXxor
  put32(36, 3);
  const int16_t clips[3][4] = {{0, 0, 20, 20}, {50, 30, 100, 100}, {200, 150, 210, 160}};
  for (int i = 0; i < 3; i++) {
    for (int k = 0; k < 4; k++) put16(40 + i * 8 + k * 2, clips[i][k]);
  }
  for (size_t i = 0; i < sizeof entry; i++) state.drawQueue[i] = entry[i];
  state.drawQueueLength = sizeof entry;
  SVGAX_ProcessQueue(&state);
  EXPECT_EQ(state.drawQueueLength, 0u);
  ASSERT_EQ(server.accels.size(), 2u);
  EXPECT_EQ(std::vector<int32_t>({server.accels[0].x, server.accels[0].y, server.accels[0].w, server.accels[0].h}),
            std::vector<int32_t>({10 + ox, 10 + oy, 10, 10}));
  EXPECT_EQ(std::vector<int32_t>({server.accels[1].x, server.accels[1].y, server.accels[1].w, server.accels[1].h}),
            std::vector<int32_t>({50 + ox, 30 + oy, 10, 10}));
  if (method == kXiG) {
    EXPECT_EQ(server.accels[0].operation, 0xCCu);
  }
  if (method == kDGA2) {
    EXPECT_EQ(server.accels[0].color, 0x33u);
  }
  if (method == kDGA1) {
    EXPECT_EQ(server.accels[0].function, GXxor) << "DGA 1.x carries the raster op in its GC";
  }

  // What no request does is drawn into the video memory itself: the picture's first
  // pixel there, not the frame buffer's.
  uint32_t first = 0;
  memcpy(&first, server.memory.data() + Pixel(0, 0), static_cast<size_t>(bypp));
  SVGAEmulate_RectROPFill(&state, true, 0xA5, GXxor, 0, 0, 1, 1);
  uint32_t after = 0;
  memcpy(&after, server.memory.data() + Pixel(0, 0), static_cast<size_t>(bypp));
  EXPECT_EQ(after, first ^ 0xA5u);
  EXPECT_EQ(guest[Pixel(0, 0)], 0) << "the frame buffer waits for the leave";

  // Pseudo colour: XiGFullScreen takes the colours through its own request as well.
  if (GetParam().bpp == 8) {
    state.palette[1] = {0x12, 0x34, 0x56};
    server.xigColors.clear();
    svgaxOps.updateColormap(&state);
    if (method == kXiG) {
      ASSERT_EQ(server.xigColors.size(), 1u);
      ASSERT_EQ(server.xigColors[0].size(), 256u);
      const XiGColor &c = server.xigColors[0][1];
      EXPECT_EQ(std::vector<int>({c.red, c.green, c.blue}), std::vector<int>({0x1212, 0x3434, 0x5656}));
    } else {
      EXPECT_TRUE(server.xigColors.empty());
    }
  }

  // Back in the window the same slots draw with X requests, none of the method's.
  MKS_FullScreen(0, 0);
  server.accels.clear();
  EXPECT_TRUE(svgaxOps.rectFill(&state, 0x42, 10, 20, 30, 40));
  EXPECT_TRUE(server.accels.empty());
}

TEST_P(FullScreenSVGA, TheCapabilitiesAndGeometryFollowTheFullScreenFrameBuffer) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  svgaxOps.getCapabilities(&state);
  EXPECT_EQ(state.capsWindow, 0x6bu);
  const bool dga = GetParam().method != kXiG;
  EXPECT_EQ(state.capsFullScreen, dga ? 3u : 0u);
  EXPECT_EQ(state.ropsFullScreen, dga ? 0x1fffeu : 0u);
  int32_t w = 0, h = 0, offset = 0;
  svgaxOps.getFBGeometry(&state, 0, 0, &w, &h, &offset);
  EXPECT_EQ(std::vector<int32_t>({w, h, offset}), std::vector<int32_t>({640, 480, static_cast<int32_t>(fsOffset)}));
  // Only the video memory's own geometry is a geometry the frame buffer can take.
  const uint32_t pitch = state.reg[SVGA_REG_BYTES_PER_LINE];
  EXPECT_TRUE(svgaxOps.changeFBGeometry(&state, 640, 480, pitch * 480, pitch));
  EXPECT_FALSE(svgaxOps.changeFBGeometry(&state, 800, 600, pitch * 600, pitch));
  EXPECT_FALSE(svgaxOps.changeFBGeometry(&state, 640, 480, pitch * 480 - 1, pitch));
  EXPECT_NE(home.Log().find("SVGAX change geometry impossible, current size"), std::string::npos);

  // The QEL process turns full screen off: the frame buffer is not given again, and an
  // enter is undone with the user's text.
  state.fullScreenDisabled = 1;
  EXPECT_FALSE(SVGAX_SetDGAGeometry(&state, false));
  posted.clear();
  MKS_FullScreen(1, 0);
  EXPECT_EQ(MKS_State()->mode, MKS_MODE_WINDOWED);
  EXPECT_EQ(state.dgaActive, 0);
  EXPECT_FALSE(XInfo_IsDirectGraphics());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], "msg.mks.fullScreenSwitchFailed: Failed to switch to full-screen SVGA mode.");
}

// A colormap of the shown screen goes to the full screen through the method's own
// request (XiGFullScreen takes colours, not colormaps), and in a window to the core's
// record for the console's shell; a colormap of the screen not shown goes nowhere.
TEST_P(FullScreenSVGA, ColormapsGoThroughTheFullScreenMethodOrToTheWindow) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  const Method method = GetParam().method;
  const Colormap mine = XCreateColormap(console, DefaultRootWindow(console), DefaultVisual(console, 0), AllocNone);
  XSync(console, False);
  MKS_FullScreen(1, 0);
  ASSERT_EQ(MKS_State()->mode, MKS_MODE_FULL_SCREEN);
  server.dgaColormaps.clear();
  MKSX_InstallColormap(mine, false);
  EXPECT_TRUE(server.dgaColormaps.empty()) << "the VGA screen is not the one shown";
  MKSX_InstallColormap(mine, true);
  const std::string id = std::to_string(mine);
  const std::vector<std::string> want = method == kDGA1   ? std::vector<std::string>{"dga1 " + id}
                                        : method == kDGA2 ? std::vector<std::string>{"dga2 " + id}
                                                          : std::vector<std::string>{};
  EXPECT_EQ(server.dgaColormaps, want);
  EXPECT_EQ(MKSX_State()->installedColormap, (Colormap)None);
  if (method == kDGA1) {
    server.dga1InstallColormapFails = true;
    MKSX_InstallColormap(mine, true);
    EXPECT_NE(home.Log().find("MKS failed to install DGA colormap.\n"), std::string::npos);
  }
  // The back end's own palette update takes the same way on a pseudo-colour screen.
  if (GetParam().bpp == 8 && method == kDGA1) {
    server.dgaColormaps.clear();
    svgaxOps.updateColormap(&state);
    EXPECT_EQ(server.dgaColormaps.size(), 1u);
  }

  MKS_FullScreen(0, 0);
  ASSERT_EQ(MKS_State()->mode, MKS_MODE_WINDOWED);
  server.dgaColormaps.clear();
  MKSX_InstallColormap(mine, true);
  EXPECT_TRUE(server.dgaColormaps.empty()) << "a window's colormap is not the full screen's";
  EXPECT_EQ(MKSX_State()->installedColormap, mine);
  XFreeColormap(console, mine);
}

// While DGA 2.0 is on, input arrives as its own events: they count as the core events of
// their kind, the motion relative to where the guest's pointer is, the buttons at that
// place; no centring warp follows, whatever the relative numbers are.
class FullScreenSVGADGA2 : public FullScreenSVGA {};

TEST_P(FullScreenSVGADGA2, InputEventsDriveTheGuestPointerRelatively) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  MKSX_State()->directInput = true;  // what power-on sets with DGA 2.0
  MKS_FullScreen(1, 0);
  MKSState *mks = MKS_State();
  ASSERT_EQ(mks->mode, MKS_MODE_FULL_SCREEN);
  ASSERT_TRUE(mks->grabbed);
  Display *d = XInfo_Get()->display;
  const int base = XInfo_Get()->dgaEventBase;
  ASSERT_GE(base, LASTEvent);
  // Far outside the motion box: a core motion there would warp the pointer to the centre.
  mks->hostX = 3;
  mks->hostY = 4;
  mks->lastButtons = 0;
  MKSX_State()->warpPending = false;

  XDGAEvent button = {};
  button.xbutton = {base + ButtonPress, NextRequest(d), d, 0, CurrentTime, 0, 1};
  MKSXHandleEvent(reinterpret_cast<XEvent *>(&button));
  EXPECT_EQ(mks->lastButtons, (int32_t)Button1Mask) << "pressed where the guest's pointer is";
  EXPECT_EQ(mks->hostX, 3);

  XDGAEvent motion = {};
  motion.xmotion = {base + MotionNotify, NextRequest(d), d, 0, CurrentTime, 0, 5, -2};
  MKSXHandleEvent(reinterpret_cast<XEvent *>(&motion));
  EXPECT_EQ(mks->hostX, 8);
  EXPECT_EQ(mks->hostY, 2);
  EXPECT_EQ(mks->lastButtons, (int32_t)Button1Mask) << "the button stays down while moving";
  EXPECT_FALSE(MKSX_State()->warpPending);

  XDGAEvent release = {};
  release.xbutton = {base + ButtonRelease, NextRequest(d), d, 0, CurrentTime, Button1Mask, 1};
  MKSXHandleEvent(reinterpret_cast<XEvent *>(&release));
  EXPECT_EQ(mks->lastButtons, 0);

  // A screen number beyond the display's is the root of ours, not a read past its screens.
  XDGAEvent key = {};
  key.xkey = {base + KeyPress, NextRequest(d), d, 99, CurrentTime, 0, 38};
  MKSXHandleEvent(reinterpret_cast<XEvent *>(&key));
  // No keyboard map is loaded here: the key reaches the keyboard layer as an unknown one.
  EXPECT_NE(home.Log().find("MKS unknown keycode 0x26\n"), std::string::npos) << home.Log();
  // Event codes of other extensions are not DGA's.
  XDGAEvent other = {};
  other.xmotion = {base + 7, NextRequest(d), d, 0, CurrentTime, 0, 50, 50};
  MKSXHandleEvent(reinterpret_cast<XEvent *>(&other));
  EXPECT_EQ(mks->hostX, 8);
  MKS_FullScreen(0, 0);
}

// Outside our full screen, another client with direct graphics on takes the input from us:
// the grab worker lets go at its next pass.
// DGA 1 is the method that tells another client's direct graphics.
class FullScreenSVGADGA1 : public FullScreenSVGA {};

TEST_P(FullScreenSVGADGA1, AnotherClientsDirectGraphicsTakesTheGrab) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  state.reg[SVGA_REG_ENABLE] = 0;  // the VGA screen in its window
  MKSX_GrabAtPointer();
  ASSERT_TRUE(MKS_State()->grabbed);
  MKSXGrabWorker(nullptr);
  EXPECT_TRUE(MKS_State()->grabbed) << "nobody else has direct graphics";
  server.dga1Flags |= XFS_DGA1_GRAPHICS;
  MKSXGrabWorker(nullptr);
  EXPECT_FALSE(MKS_State()->grabbed);
  EXPECT_NE(home.Log().find("MKS yielding grab\n"), std::string::npos);
}

// A frame buffer that the X server places off a page boundary cannot be shared with the
// QEL process: power-on goes on without full screen and says why.
class FullScreenSVGARefused : public FullScreenSVGA {};

TEST_P(FullScreenSVGARefused, AFrameBufferOffAPageBoundaryIsNotTaken) {
  server.videoBase = 0xE0000010u;
  ASSERT_TRUE(XInfo_Open(x.name.c_str(), static_cast<uint32_t>(vm), 0));
  XInfo_ProbeFullScreen();
  ASSERT_TRUE(XInfo_Get()->fullScreenAvailable) << home.Log();
  SVGAUI_ResetForTest();
  guest.assign(server.memory.size(), 0);
  SVGAUI_Module()->fb = guest.data();
  SVGAUI_Module()->fbSize = guest.size();
  SVGAUI_AttachState(&state);
  SVGAX_SetNoShmSource(NoShm);
  state.reg[SVGA_REG_WIDTH] = state.reg[SVGA_REG_MAX_WIDTH] = 640;
  state.reg[SVGA_REG_HEIGHT] = state.reg[SVGA_REG_MAX_HEIGHT] = 480;
  state.fullScreenAvailable = 1;
  posted.clear();
  ASSERT_TRUE(svgaxOps.powerOn(&state));
  poweredOn = true;
  EXPECT_EQ(state.fullScreenAvailable, 0);
  EXPECT_EQ(state.fbPhysAddress, 0u);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0],
            "msg.svgax.dgaPowerOnFailed: XFree86 DGA frame buffer (0xe0000010) does not start on a page boundary.\n"
            "Full-screen SVGA will not be available.");
}

INSTANTIATE_TEST_SUITE_P(DGA2, FullScreenSVGADGA2,
                         ::testing::Values(Case{"640x480x24", 32, kDGA2, "dga2_32"}),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(DGA1, FullScreenSVGADGA1, ::testing::Values(Case{"640x480x24", 32, kDGA1, "dga1"}),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(DGA1, FullScreenSVGARefused, ::testing::Values(Case{"640x480x24", 32, kDGA1, "dga1"}),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Methods, FullScreenSVGA,
    ::testing::Values(Case{"640x480x24", 32, kDGA1, "dga1_32"}, Case{"640x480x16", 16, kDGA1, "dga1_16"},
                      Case{"640x480x8", 8, kDGA1, "dga1_8"}, Case{"640x480x24", 32, kDGA2, "dga2_32"},
                      Case{"640x480x16", 16, kDGA2, "dga2_16"}, Case{"640x480x24", 32, kXiG, "xig_32"},
                      Case{"640x480x8", 8, kXiG, "xig_8"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
