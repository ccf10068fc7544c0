// The VGA X back end in this process against an Xvfb of its own, at 24 and 16 bits true
// colour and 8-bit pseudo colour, with the shared-memory image and with the plain one:
// text (one stippled fill a cell, and the rendered cursor and tall cells), planar at 640
// (without shared memory one mask a colour) and at 320 pixels widened, 256 colours and the 2-bit
// modes are read back from the VGA window with XGetImage and held against the per-pixel model of
// tests/display; a DAC change redraws the screen in the same poll tick; an exposure is drawn again;
// in pseudo colour the 16-colour modes take cells of the default colormap and the 256-colour modes
// a private one. A PNG of each mode at 24 bits goes under the build tree.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <string>
#include <vector>

#include "display/vga.h"
#include "display/vga_fixture.h"
#include "display/vgax.h"
#include "display/xinfo.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "mks/remote_fixture.h"
#include "mks/vgax_check.h"

namespace {

using mkstest::Picture;
using mkstest::XServer;
using vgatest::Guest;

std::vector<std::string> posted;
int CaptureHint(const char *, int, bool *) { return 0; }
int CapturePost(MsgType, const char *id, const char *) {
  posted.push_back(id);
  return 0;
}

struct Screen {
  const char *spec;
  int depth;
  bool shared;
  const char *name;
};

class VGAXWindow : public ::testing::TestWithParam<Screen> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.Start(GetParam().spec)) << "no Xvfb";
    Poll_Init();
    Msg_GetHooks(&saved);
    MsgHookTable hooks = saved;
    hooks.hint = hooks.hintLocal = CaptureHint;
    hooks.post = hooks.postLocal = CapturePost;
    Msg_SetHooks(&hooks);
    posted.clear();
    parent = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, VGA_SCREEN_WIDTH,
                                 VGA_SCREEN_HEIGHT, 0, 0, 0);
    XMapWindow(x.display, parent);
    XSync(x.display, False);
    ASSERT_TRUE(XInfo_Open(x.name.c_str(), (uint32_t)parent, 0));
    vgatest::Longs().clear();
    vgatest::Bools().clear();
    vgatest::Bools()["vga.noSHM"] = !GetParam().shared;
    VGAUI_ResetForTest();
    VGAUI_SetConfigSource(vgatest::MapConfig());
  }

  void TearDown() override {
    PowerOff();
    VGAUI_ResetForTest();
    VGAUI_SetConfigSource(nullptr);
    XInfo_Close();
    Msg_SetHooks(&saved);
    Msg_Reset(false);
    x.Stop();
  }

  void PowerOn() {
    const VGAOps *tables[] = {&vgaxOps};
    VGAUI_AttachForTest(g.s, g.memory.data(), tables, 1);
    ASSERT_TRUE(vgaxOps.powerOn(g.s)) << (posted.empty() ? "" : posted.back());
    poweredOn = true;
    ASSERT_EQ(VGAX_SharedMemory(), GetParam().shared);
    Drain();
  }
  void PowerOff() {
    if (poweredOn) vgaxOps.powerOff(g.s);
    poweredOn = false;
  }
  // Events of the back end's connection: exposures go to the back end, the rest away.
  void Drain() {
    Display *d = XInfo_Get()->display;
    XSync(d, False);
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      VGAX_Expose(g.s, &e);
    }
  }
  // The colours from the palette, the whole box and the cursor, as the poll draws them.
  void DrawAll() {
    ASSERT_TRUE(vgaxOps.updateColormap(g.s));
    g.WholeBox();
    ASSERT_TRUE(VGAUIDrawDirty(g.s));
    VGAUIDrawCursor(g.s);
    XSync(XInfo_Get()->display, False);
  }

  // Every pixel of the window against the model.
  void ExpectModel(int cursorColumn = -1, int cursorRow = -1) {
    XSync(XInfo_Get()->display, False);  // what the back end sent is drawn
    XSync(x.display, False);
    std::string why;
    EXPECT_EQ(vgatest::WindowMismatches(x.display, VGAX_Window(), g, GetParam().depth,
                                        VGAX_Colormap(g.s), cursorColumn, cursorRow, &why),
              0)
        << why;
  }

  void WritePicture(const std::string &mode) {
    if (GetParam().depth != 24) return;
    Picture p = x.Capture(VGAX_Window(), VGA_SCREEN_WIDTH, VGA_SCREEN_HEIGHT);
    EXPECT_TRUE(mkstest::WritePNG(
        std::string(HALVEX_BINARY_DIR) + "/tests/vgax_" + mode + "_" + GetParam().name + ".png",
        p));
  }

  XServer x;
  MsgHookTable saved;
  Window parent = None;
  Guest g;
  bool poweredOn = false;
};

TEST_P(VGAXWindow, EveryModeShowsTheModelPixelForPixel) {
  struct Mode {
    const char *name;
    void (*setUp)(Guest &g);
    int cursorColumn, cursorRow;
  } modes[] = {
      // Two character maps, a start address and the cursor 81 cells on (column 1, row 1).
      {"text",
       [](Guest &g) {
         g.Text();
         g.s->seq[3] = 0x24, g.s->startAddress = 3, g.s->cursorLocation = 3 + 81;
       },
       1, 1},
      // Glyphs of 8 rows shown twice in cells of 16: every cell rendered and put.
      {"texttall",
       [](Guest &g) {
         g.Text();
         g.s->crtc[9] = 7, g.s->crtc[10] = 6, g.s->crtc[11] = 7;
       },
       0, 0},
      {"planar", [](Guest &g) { g.Planar(), g.s->startAddress = 0xFFF0; }, -1, -1},
      // 320 pixels widened into a 640-pixel picture: every pixel written twice.
      {"planar320", [](Guest &g) { g.Planar(), g.Geometry(1, 8, 1, 40, 40, 200, 640, 200); }, -1,
       -1},
      {"256", [](Guest &g) { g.Mode256(), g.s->startAddress = 17; }, -1, -1},
      {"cga", [](Guest &g) { g.CGA(), g.s->startAddress = 5; }, -1, -1},
  };
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.name);
    g = Guest();
    g.Fill((uint32_t)strlen(m.name) * 31 + GetParam().depth);
    m.setUp(g);
    PowerOn();
    const VGAXCounters before = *VGAX_Counters();
    DrawAll();
    ExpectModel(m.cursorColumn, m.cursorRow);
    const VGAXCounters *c = VGAX_Counters();
    if (std::string(m.name) == "text") {
      // One fill for each of the 80 x 25 cells, and the cursor's cell drawn again, put.
      EXPECT_EQ(c->cellFills - before.cellFills, 80u * 25u);
      EXPECT_EQ(c->puts - before.puts, 1u);
    } else if (std::string(m.name) == "texttall") {
      EXPECT_EQ(c->cellFills - before.cellFills, 0u);
    } else if (std::string(m.name) == "planar" && !GetParam().shared) {
      // One bit a pixel per colour instead of the image's pixels.
      EXPECT_EQ(c->puts - before.puts, 0u);
      EXPECT_GE(c->stippleFills - before.stippleFills, 16u);
    }
    WritePicture(m.name);
    PowerOff();
  }
}

TEST_P(VGAXWindow, ADacChangeIsShownInTheSamePollTick) {
  g.Fill(5);
  g.Text();
  PowerOn();
  DrawAll();
  ExpectModel(0, 0);
  // The guest reprograms the DAC; the poll's next tick loads the colours and draws.
  for (int i = 0; i < VGA_DAC_ENTRIES * 3; i++)
    g.s->dac[i] = (uint8_t)((g.s->dac[i] * 7 + 11) & 0x3F);
  g.s->displayActive = 1;
  g.s->paletteChanged = 1;
  g.s->changeCount = 1;
  g.s->maxChangeCount = 1;
  g.s->maxChangeTick = g.s->maxNoChangeTick = 100;
  VGAUIPoll(nullptr);
  EXPECT_EQ(g.s->paletteChanged, 0);
  EXPECT_EQ(g.s->changeCount, 0u);
  ExpectModel(0, 0);
}

TEST_P(VGAXWindow, Without256SharedMemoryOnlyTheChangedPixelsCrossTheConnection) {
  g.Fill(13);
  g.Mode256();
  PowerOn();
  DrawAll();
  g.s->dirtyMarked = 0;  // the poll clears it after drawing
  // The guest changes two pixels of memory row 10 (one byte of planes 0 and 1 at one
  // address): shown 2 x 2 times each at 640 x 400, side by side.
  const uint32_t a = 10 * 320 + 17 * 4 + 8;
  g.Plane(0, a) ^= 0x55;
  g.Plane(1, a) ^= 0x55;
  const VGAXCounters before = *VGAX_Counters();
  // The box is the whole screen: what the guest did not change is not put.
  g.WholeBox();
  ASSERT_TRUE(VGAUIDrawDirty(g.s));
  ExpectModel();
  const uint64_t pixels = VGAX_Counters()->putPixels - before.putPixels;
  if (GetParam().shared) {
    EXPECT_EQ(pixels, 640u * 400u) << "a shared image is put whole";
  } else {
    EXPECT_EQ(pixels, 4u * 2u) << "the bounding box of the two changed pixels, each 2 x 2";
  }
}

TEST_P(VGAXWindow, AnExposedAreaIsDrawnAgain) {
  g.Fill(9);
  g.Planar();
  PowerOn();
  DrawAll();
  // The X server forgets a part of the window, as when another window lay over it.
  XClearArea(XInfo_Get()->display, VGAX_Window(), 100, 50, 300, 120, True);
  Drain();
  ExpectModel();
  EXPECT_EQ(g.s->dirtyMarked, 1);
  EXPECT_GE(g.s->changeCount, g.s->maxChangeCount) << "the next tick draws it again";
}

class VGAXPseudoColour : public VGAXWindow {};

TEST_P(VGAXPseudoColour, SixteenColoursTakeDefaultCellsAnd256APrivateColormap) {
  g.Fill(2);
  g.Planar();
  PowerOn();
  const Colormap def = DefaultColormap(x.display, DefaultScreen(x.display));
  // The X server keeps black and white in its default colormap: 16 cells are free there,
  // 256 are not.
  EXPECT_EQ(VGAX_Colormap(g.s), def);
  DrawAll();
  ExpectModel();
  PowerOff();
  g = Guest();
  g.Fill(3);
  g.Mode256();
  PowerOn();
  EXPECT_NE(VGAX_Colormap(g.s), def);
  EXPECT_NE(VGAX_Colormap(g.s), (Colormap)None);
  DrawAll();
  ExpectModel();
  XWindowAttributes a;
  XGetWindowAttributes(x.display, VGAX_Window(), &a);
  EXPECT_EQ(a.colormap, VGAX_Colormap(g.s)) << "the window shows the private colormap";
}

INSTANTIATE_TEST_SUITE_P(Screens, VGAXWindow,
                         ::testing::Values(Screen{"800x600x24", 24, true, "shared24"},
                                           Screen{"800x600x24", 24, false, "plain24"},
                                           Screen{"800x600x16", 16, true, "shared16"},
                                           Screen{"800x600x8", 8, false, "plain8"}),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Screens, VGAXPseudoColour,
                         ::testing::Values(Screen{"800x600x8", 8, false, "plain8"},
                                           Screen{"800x600x8", 8, true, "shared8"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
