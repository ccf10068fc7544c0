// The VGA memory renderer against a per-pixel model of each mode written here on its own
// (text cells from the guest's fonts, 16-colour planar, 256 colours, the 2-bit interleaved
// modes), at every pixel size; the rectangles reported to a recording server; the format
// chosen from the configuration; and a table of hostile register values.
#include "display/vgamem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "display/vga.h"
#include "display/vgaops.h"
#include "foundation/msg.h"
#include "svga_logfile.h"
#include "vga_fixture.h"
#include "vga_model.h"

namespace {

using vgatest::Guest;
using vgatest::Model;

// Read as half-open in the checks below: a pixel belongs to it when x <= px < x + w and y <= py <
// y + h.
struct Rect {
  int32_t x, y, w, h;
};
// The server hooks are lambdas without captures, so what they record goes into these globals.
// SetUp empties them, and a test clears them again just before the step it measures.
std::vector<Rect> rects;
std::vector<std::string> calls;
// Holds just the last colormap announced, as the hook assigns instead of appending. Its size is
// the number of entries the renderer sent.
std::vector<uint32_t> colormap;
std::vector<std::string> hints, posts;

// The recorder behind every test here. The fourth and fifth layout arguments are ignored, and
// addresses are reduced to "p" or "null" because they differ from run to run. Colour masks are
// printed in hexadecimal, the rest in decimal.
const VGARemoteServerHooks kServer = {
    [](int32_t w, int32_t h, void *fb, int32_t, int32_t, int32_t d, int32_t c, int32_t bpl,
       int32_t bpp, uint32_t r, uint32_t g, uint32_t b) {
      // Six decimals of at most 11 characters, three masks of at most 8 digits and the fixed text
      // need at most 112 bytes with the terminator.
      char text[160];
      snprintf(text, sizeof text, "Layout(%d,%d,%s,%d,%d,%d,%d,%x,%x,%x)", w, h, fb ? "p" : "null",
               d, c, bpl, bpp, r, g, b);
      calls.push_back(text);
    },
    [](int32_t w, int32_t h) {
      calls.push_back("Window(" + std::to_string(w) + "," + std::to_string(h) + ")");
    },
    [](void *fb, uint64_t size) {
      calls.push_back(std::string("FBPointer(") + (fb ? "p" : "null") + "," + std::to_string(size) +
                      ")");
    },
    [](int32_t x, int32_t y, int32_t w, int32_t h) {
      rects.push_back({x, y, w, h});
    },
    [](const uint32_t *e, int32_t n) { colormap.assign(e, e + n); },
};

int RecordHint(const char *text, int, bool *) {
  hints.push_back(text);
  return 0;
}
// Keeps the message id and drops the text, so the expectations do not depend on wording.
int RecordPost(MsgType, const char *id, const char *) {
  posts.push_back(id);
  return 0;
}

// Gives the pixel as a number at any pixel size. The copy fills the low bytes on a little-endian
// machine, and v starts at 0 so that the upper bytes of a 1- or 2-byte pixel compare equal to the
// expected value. Coordinates are not checked; the caller keeps them inside the frame.
uint32_t FramePixel(const VGARemoteFrame &f, int x, int y) {
  uint32_t v = 0;
  memcpy(&v, f.pixels + (size_t)y * f.bytesPerLine + (size_t)x * f.bytesPerPixel, f.bytesPerPixel);
  return v;
}

// Joins a simulated guest to the display module with the remote renderer as the sole operations
// table. Tests change the guest's registers and memory through g, then either call vgaRemoteOps
// directly or go through the VGAUI functions, which pick the draw routine.
class VGARemoteTest : public testing::Test {
 protected:
  void SetUp() override {
    log.Open("vgamem");
    Msg_Reset(false);
    Msg_GetHooks(&savedHooks);
    // Starts from a copy of the current table so that the hooks not replaced here keep working.
    MsgHookTable hooks = savedHooks;
    hooks.hint = RecordHint;
    hooks.post = RecordPost;
    Msg_SetHooks(&hooks);
    rects.clear(), calls.clear(), colormap.clear(), hints.clear(), posts.clear();
    // These configuration maps outlive a test; a depth left by an earlier one would hide the
    // default.
    vgatest::Longs().clear();
    vgatest::Bools().clear();
    VGAUI_ResetForTest();
    VGAUI_SetConfigSource(vgatest::MapConfig());
    VGARemote_ResetForTest();
    VGARemote_SetServerHooks(&kServer);
    const VGAOps *tables[] = {&vgaRemoteOps};
    VGAUI_AttachForTest(g.s, g.memory.data(), tables, 1);
  }
  // The hooks and the configuration source belong to the process, not to the fixture, so they are
  // put back here before the next test runs.
  void TearDown() override {
    VGARemote_ResetForTest();
    VGARemote_SetServerHooks(nullptr);
    VGAUI_ResetForTest();
    VGAUI_SetConfigSource(nullptr);
    Msg_SetHooks(&savedHooks);
    log.Close();
  }
  // The configuration is written first because power-on chooses the format from it. A failed
  // ASSERT leaves this helper only, so the calling test carries on.
  void PowerOn(int depth, bool pseudo = false) {
    vgatest::Longs()["RemoteDisplay.depth"] = depth;
    vgatest::Bools()["RemoteDisplay.pseudocolor"] = pseudo;
    ASSERT_TRUE(vgaRemoteOps.powerOn(g.s));
  }
  // Colours from the palette, the whole box drawn and the cursor placed, as the poll does.
  void DrawAll() {
    // Colours come first because drawing uses the pixel values computed here. The cursor comes
    // last, since drawing its cell as part of the box would paint over it.
    ASSERT_TRUE(vgaRemoteOps.updateColormap(g.s));
    g.WholeBox();
    ASSERT_TRUE(VGAUIDrawDirty(g.s));
    VGAUIDrawCursor(g.s);
  }
  // Every pixel equals the model (pixels the model leaves alone stay 0).
  void ExpectModel(int depth, bool pseudo, int cursorColumn = -1, int cursorRow = -1) {
    // Compares the whole frame with what the guest's state calls for now, so call it before
    // changing the guest again. Cursor column and row -1 mean that no cursor is expected.
    Model model{g, depth, pseudo};
    VGARemoteFrame f = VGARemote_Frame();
    ASSERT_NE(f.pixels, nullptr);
    // Stops after five mismatches; a wholly wrong 740 x 480 frame would otherwise report 355200.
    int bad = 0;
    for (int y = 0; y < f.height && bad < 5; y++) {
      for (int x = 0; x < f.width && bad < 5; x++) {
        // Signed and 64 bits wide, so that a negative "leave alone" cannot be confused with any
        // 32-bit pixel value.
        int64_t want = model.Pixel(cursorColumn, cursorRow, x, y);
        uint32_t got = FramePixel(f, x, y);
        if (want < 0) want = 0;
        if (got != (uint32_t)want) {
          ADD_FAILURE() << "pixel (" << x << "," << y << ") is " << got << ", the model has "
                        << want;
          bad++;
        }
      }
    }
  }

  svgatest::LogFile log;
  MsgHookTable savedHooks;
  Guest g;
};

TEST_F(VGARemoteTest, EveryModeRendersAsTheModelAtEveryPixelSize) {
  struct Case {
    const char *mode;
    int depth;
    bool pseudo;
  } cases[] = {
      {"text", 24, false},   {"text", 16, false}, {"text", 8, true},  {"planar", 32, false},
      {"planar", 15, false}, {"planar", 8, true}, {"256", 24, false}, {"256", 8, true},
      {"cga", 16, false},    {"cga", 8, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " at depth " + std::to_string(c.depth));
    // Each case needs a fresh frame: pixels left by the previous mode would fail wherever the
    // model expects 0.
    VGARemote_ResetForTest();
    // The seed differs from case to case, for example 24 * 7 + 't' = 284 for the first, so stale
    // guest memory cannot pass for the new contents.
    g.Fill(c.depth * 7 + c.mode[0]);
    std::string mode = c.mode;
    // The map select 0x24 gives the two character sets different font maps, so choosing the wrong
    // one shows up in the pixels.
    if (mode == "text")
      g.Text(), g.s->seq[3] = 0x24, g.s->startAddress = 3, g.s->cursorLocation = 3 + 81;
    if (mode == "planar") g.Planar(), g.s->startAddress = 0xFFF0;  // wraps within the plane
    if (mode == "256") g.Mode256(), g.s->startAddress = 17;
    if (mode == "cga") g.CGA(), g.s->startAddress = 5;
    PowerOn(c.depth, c.pseudo);
    DrawAll();
    if (mode == "text") {
      ExpectModel(c.depth, c.pseudo, 1, 1);  // the cursor 81 cells on: column 1, row 1
    } else {
      ExpectModel(c.depth, c.pseudo);
    }
  }
}

TEST_F(VGARemoteTest, PlanarPixelsAreWidenedToThePicture) {
  // A 320-pixel mode in a 640-pixel picture writes every pixel twice; 640 once.
  for (uint32_t width : {320u, 640u}) {
    SCOPED_TRACE(width);
    VGARemote_ResetForTest();
    g.Fill(width);
    g.Planar();
    // 40 units of 8 pixels make 320 guest pixels, so each must fill two of the 640 in the picture.
    // With 80 units, set below, the ratio is 1.
    g.Geometry(1, 8, 1, 40, 40, 200, 640, 200);
    if (width == 640) g.Geometry(1, 8, 1, 80, 80, 200, 640, 200);
    PowerOn(24);
    DrawAll();
    ExpectModel(24, false);
    VGARemoteFrame f = VGARemote_Frame();
    if (width == 320) {
      // Checks the doubling without the model, so a mistake shared by model and renderer would
      // still be caught here.
      for (int x = 0; x < 640; x += 2) ASSERT_EQ(FramePixel(f, x, 7), FramePixel(f, x + 1, 7)) << x;
    }
  }
}

TEST_F(VGARemoteTest, TextCellsFollowAttributesFontsAndTheNinthColumn) {
  g.Text();
  // Attribute 0x1F has bit 3 set, which selects between the two maps. With both at 0, the glyphs
  // written below at the start of plane 2 are used either way.
  g.s->seq[3] = 0;  // both maps 0
  PowerOn(24);
  ASSERT_TRUE(vgaRemoteOps.updateColormap(g.s));
  // Glyph rows of 0xC4 and 0x41 with their right-most bit set.
  for (int r = 0; r < 16; r++) g.Plane(2, 0xC4 * 32 + r) = 0x81, g.Plane(2, 0x41 * 32 + r) = 0x81;
  // Taken after updateColormap, which fills these values. Attribute 0x1F means foreground entry 15
  // on background entry 1.
  const uint32_t *pix = VGAUI_Module()->pixelValues;
  VGARemoteFrame f = VGARemote_Frame();
  vgaRemoteOps.drawChar(g.s, 0xC4, 0x1F, 0, 0);
  vgaRemoteOps.drawChar(g.s, 0x41, 0x1F, 1, 0);
  EXPECT_EQ(FramePixel(f, 7, 3), pix[15]);              // foreground: palette 15
  EXPECT_EQ(FramePixel(f, 8, 3), FramePixel(f, 7, 3));  // line graphics: ninth repeats eighth
  // Cells are 9 pixels wide, so x = 17 is the last column of the second cell.
  EXPECT_EQ(FramePixel(f, 9 + 8, 3), pix[1]);           // 0x41: background ninth column
  EXPECT_EQ(FramePixel(f, 1, 3), pix[1]);
  // Blink on: attribute 0x9F still has background entry 1.
  vgaRemoteOps.drawChar(g.s, 0x41, 0x9F, 2, 0);
  // The high half of 0x9F is 9; with blinking on, its top bit is not part of the colour, and 9 & 7
  // = 1.
  EXPECT_EQ(FramePixel(f, 18 + 1, 3), pix[1]);
  // An 80 x 25 cell at column 79, row 24 ends at 720 x 400 and is drawn; one past 740 is not.
  rects.clear();
  // 79 * 9 + 9 = 720 and 24 * 16 + 16 = 400, both within the frame.
  vgaRemoteOps.drawChar(g.s, 0x41, 0x1F, 79, 24);
  // At 10 pixels a cell, column 74 starts at 740, just past the last pixel, so this call must
  // report no rectangle.
  g.s->cellWidth = 10;
  vgaRemoteOps.drawChar(g.s, 0x41, 0x1F, 74, 0);
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].x + rects[0].w, 720);
  EXPECT_EQ(rects[0].y + rects[0].h, 400);
}

TEST_F(VGARemoteTest, TheCursorMovesAndRedrawsBothCells) {
  g.Fill(3);
  g.Text();
  PowerOn(24);
  DrawAll();
  g.s->cursorLocation = 0;
  g.s->startAddress = 0;
  // Moving the start address changes what every cell shows, so the whole picture is redrawn before
  // the cursor.
  g.WholeBox();
  VGAUIDrawDirty(g.s);
  VGAUIDrawCursor(g.s);
  ExpectModel(24, false, 0, 0);
  rects.clear();
  g.s->cursorLocation = 1;
  VGAUIDrawCursor(g.s);
  // The old cell is redrawn without the cursor first, then the new one with it. This relies on the
  // renderer's side remembering where the cursor was last drawn.
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0].x, 0);
  EXPECT_EQ(rects[1].x, 9);
  ExpectModel(24, false, 1, 0);
}

TEST_F(VGARemoteTest, ReportedRectanglesCoverEveryChangedPixel) {
  for (const char *mode : {"text", "planar", "256", "cga"}) {
    SCOPED_TRACE(mode);
    VGARemote_ResetForTest();
    g.Fill(11);
    std::string m = mode;
    if (m == "text") g.Text();
    if (m == "planar") g.Planar();
    if (m == "256") g.Mode256();
    if (m == "cga") g.CGA();
    PowerOn(16);
    DrawAll();
    VGARemoteFrame f = VGARemote_Frame();
    // A copy of the frame before the change, to find altered pixels without trusting the reported
    // rectangles.
    std::vector<uint8_t> before(f.pixels, f.pixels + (size_t)f.height * f.bytesPerLine);
    // The guest rewrites every plane byte of a box and marks it.
    const int32_t bx1 = 4, by1 = 3, bx2 = 12, by2 = 9;
    for (int y = by1; y < by2; y++) {
      for (int x = bx1 * 2; x < bx2 * 2; x++) {
        for (int p = 0; p < 4; p++) g.Plane(p, y * g.s->rowPitch + x) ^= 0x5A;
        g.Plane(0, (y / 2) * g.s->rowPitch + x + (y % 2) * 8192) ^= 0x5A;
        g.Plane(1, (y / 2) * g.s->rowPitch + x + (y % 2) * 8192) ^= 0x5A;
      }
    }
    // The full redraw in DrawAll reported rectangles too; left in the list, they would cover every
    // pixel and hide a missing report.
    rects.clear();
    g.s->dirtyBox[0] = bx1 * 2, g.s->dirtyBox[1] = by1, g.s->dirtyBox[2] = bx2 * 2,
    g.s->dirtyBox[3] = by2;
    ASSERT_TRUE(VGAUIDrawDirty(g.s));
    int changed = 0;
    for (int y = 0; y < f.height; y++) {
      for (int x = 0; x < f.width; x++) {
        size_t at = (size_t)y * f.bytesPerLine + (size_t)x * f.bytesPerPixel;
        // Unchanged pixels are skipped, so reporting too much is allowed and reporting too little
        // is not.
        if (memcmp(&before[at], f.pixels + at, f.bytesPerPixel) == 0) continue;
        changed++;
        bool covered = std::any_of(rects.begin(), rects.end(), [&](const Rect &r) {
          return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
        });
        ASSERT_TRUE(covered) << "pixel (" << x << "," << y << ") changed unreported";
      }
    }
    // Without this, a draw that did nothing would pass.
    EXPECT_GT(changed, 0);
    for (const Rect &r : rects) {
      EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.w <= 740 && r.y + r.h <= 480);
    }
  }
}

TEST_F(VGARemoteTest, PowerOnChoosesTheFormatAndAnnouncesIt) {
  struct Case {
    const char *name;
    std::map<std::string, int32_t> longs;
    bool ok;
    const char *hint, *post, *layout;
  } cases[] = {
      {"no depth",
       {},
       true,
       "A default\ndepth of 16 is being selected",
       "",
       "Layout(740,480,p,16,4,1480,16,f800,7e0,1f)"},
      {"depth 24",
       {{"RemoteDisplay.depth", 24}},
       true,
       "",
       "",
       "Layout(740,480,p,24,4,2960,32,ff0000,ff00,ff)"},
      {"depth 8",
       {{"RemoteDisplay.depth", 8}},
       true,
       "",
       "",
       "Layout(740,480,p,8,3,740,8,e0,1c,3)"},
      {"bpp 12",
       {{"RemoteDisplay.depth", 8}, {"RemoteDisplay.bpp", 12}},
       false,
       "",
       "msg.vgaRemote.unsupportedBPP",
       ""},
      {"depth 12",
       {{"RemoteDisplay.depth", 12}, {"RemoteDisplay.bpp", 16}},
       false,
       "",
       "msg.vgaRemote.unsupportedDepth",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VGARemote_ResetForTest();
    calls.clear(), hints.clear(), posts.clear();
    // Filled with a pattern, not zeros, so that the zeros expected below must have been written by
    // power-on.
    memset(g.s, 0xEE, sizeof *g.s);  // what the QEL process left there is not kept
    // Replaces the whole map, so a key from the previous case, such as the bpp of 12, does not
    // carry over.
    vgatest::Longs() = c.longs;
    vgatest::Bools().clear();
    EXPECT_EQ(vgaRemoteOps.powerOn(g.s), c.ok);
    if (*c.hint == 0)
      EXPECT_TRUE(hints.empty());
    else
      EXPECT_NE((hints.empty() ? "" : hints[0]).find(c.hint), std::string::npos);
    EXPECT_EQ(posts.empty() ? "" : posts[0], std::string(c.post));
    if (c.ok) {
      ASSERT_EQ(calls.size(), 2u);
      // The row length follows from the pixel size: 740 * 2 = 1480 at depth 16, 740 * 4 = 2960 at
      // depth 24, which is stored in 32 bits, and 740 at depth 8.
      EXPECT_EQ(calls[0], c.layout);
      EXPECT_EQ(calls[1], "Window(740,480)");
      EXPECT_EQ(g.s->pixelWidth, 740u);
      EXPECT_EQ(g.s->frameBuffer, 0u);
      EXPECT_EQ(g.s->pixels16, 0u);
    } else {
      EXPECT_EQ(VGARemote_Frame().pixels, nullptr);
    }
  }
  // Resize announces the layout again, with the window cut to the frame buffer.
  calls.clear();
  vgatest::Longs() = {{"RemoteDisplay.depth", 16}};
  ASSERT_TRUE(vgaRemoteOps.powerOn(g.s));
  calls.clear();
  // The width is beyond the frame and is cut to 740; the height of 350 fits within 480 and is
  // kept.
  g.s->pixelWidth = 100000, g.s->pixelHeight = 350;
  vgaRemoteOps.resize(g.s);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "Window(740,350)");
  // The size is that of the whole frame, 1480 * 480 = 710400, not of the smaller window.
  EXPECT_EQ(calls[2], "FBPointer(p,710400)");
  calls.clear();
  vgaRemoteOps.powerOff(g.s);
  EXPECT_EQ(calls, std::vector<std::string>{"FBPointer(null,0)"});
}

TEST_F(VGARemoteTest, ColormapsByPaletteModeAndTrueColourRedrawsAll) {
  g.Fill(5);
  g.Planar();
  // Bit 7 makes colour select supply bits 4 and 5 of the palette index. The 3 set below gives
  // 0x30, so an attribute of 0x14 leads to DAC entry 0x34.
  g.s->attr[16] = 0x81;  // palette bits from colour select
  g.s->attr[20] = 0x03;
  PowerOn(8, true);
  ASSERT_TRUE(vgaRemoteOps.updateColormap(g.s));
  ASSERT_EQ(colormap.size(), 16u);
  for (int i = 0; i < 16; i++) {
    int dac = (g.s->attr[i] & 15) | 0x30;
    uint32_t want = 0;
    for (int c = 0; c < 3; c++) {
      uint32_t v = g.s->dac[3 * dac + c];
      // Repeating the top bits at the bottom makes the range reach both ends: 63 becomes 252 | 3 =
      // 255, and 0 stays 0.
      want = want << 8 | (v << 2 | v >> 4);  // 6 bits widened to 16, the high byte
    }
    EXPECT_EQ(colormap[i], want) << i;
  }
  // Bit 6 selects 256 colours, so the attribute palette is bypassed and the full DAC is announced.
  g.s->attr[16] = 0x41;
  ASSERT_TRUE(vgaRemoteOps.updateColormap(g.s));
  EXPECT_EQ(colormap.size(), 256u);

  VGARemote_ResetForTest();
  PowerOn(24);
  // A left edge beyond the right edge is an empty box. In true colour the pixels already hold
  // their colours, so a palette change must widen it to the whole picture.
  g.s->dirtyBox[0] = 80, g.s->dirtyBox[2] = 0, g.s->changed = 0;
  ASSERT_TRUE(vgaRemoteOps.updateColormap(g.s));
  EXPECT_EQ(g.s->dirtyBox[2], 80);
  EXPECT_EQ(g.s->dirtyBox[3], 480);
  EXPECT_EQ(g.s->changed, 1u);
}

// Hostile values from the shared state: nothing is written outside the frame buffer (the
// address sanitizer watches), every reported rectangle lies inside it, and pixels past the
// guest's picture stay untouched.
TEST_F(VGARemoteTest, HostileRegistersDrawInsideTheFrameOrNothing) {
  struct Case {
    const char *name;
    const char *mode;
    void (*poke)(VGAState *);
  } cases[] = {
      {"units 0", "text", [](VGAState *s) { s->unitsPerCell = 0; }},
      {"units huge", "text", [](VGAState *s) { s->unitsPerCell = 0xFFFFFFFF; }},
      {"cell 0 wide", "text", [](VGAState *s) { s->cellWidth = 0; }},
      {"units huge, cells 1 wide", "text",
       [](VGAState *s) { s->unitsPerCell = 0xFFFFFFFF, s->cellWidth = 1; }},
      {"cell huge", "text",
       [](VGAState *s) { s->cellWidth = 0x80000000u, s->cellHeight = 0xFFFFFFFF; }},
      {"tall cell, short glyph", "text",
       [](VGAState *s) { s->cellHeight = 40, s->crtc[9] = 0xFF; }},
      {"box huge", "text",
       [](VGAState *s) { s->boxWidth = 0xFFFFFFFF, s->boxHeight = 0xFFFFFFFF; }},
      {"pitch huge", "text",
       [](VGAState *s) { s->rowPitch = 0xFFFFFFFF, s->startAddress = 0xFFFF; }},
      {"cursor far", "text", [](VGAState *s) { s->cursorLocation = 0xFFFF, s->rowPitch = 0; }},
      {"maps all", "text",
       [](VGAState *s) { s->seq[3] = 0xFF, s->crtc[10] = 0, s->crtc[11] = 0xFF; }},
      {"planar box huge", "planar", [](VGAState *s) { s->boxWidth = 0xFFFFFFFF; }},
      {"planar picture huge", "planar",
       [](VGAState *s) { s->pixelWidth = 0xFFFFFFFF, s->pixelHeight = 0xFFFFFFFF; }},
      {"planar rows 0", "planar", [](VGAState *s) { s->cellHeight = 0; }},
      {"planar box 0", "planar", [](VGAState *s) { s->boxWidth = 0; }},
      {"planar unit wider than anything", "planar",
       [](VGAState *s) { s->boxWidth = 1, s->pixelWidth = 0xFFFFFFFF; }},
      {"cga unit wider than anything", "cga",
       [](VGAState *s) { s->boxWidth = 1, s->pixelWidth = 0xFFFFFFFF; }},
      {"256 everything huge", "256",
       [](VGAState *s) { s->boxWidth = 1, s->pixelWidth = 0xFFFFFFFF, s->unitsPerCell = 0xFFFFFFFF; }},
      {"planar rows tall", "planar", [](VGAState *s) { s->cellHeight = 0x7FFFFFFF; }},
      {"256 units 0", "256", [](VGAState *s) { s->unitsPerCell = 0; }},
      {"256 units huge", "256", [](VGAState *s) { s->unitsPerCell = 0x40000000; }},
      {"256 pixels per unit huge", "256",
       [](VGAState *s) { s->boxWidth = 1, s->pixelWidth = 0xFFFFFFFF; }},
      {"256 box wider than picture", "256", [](VGAState *s) { s->boxWidth = 5000; }},
      {"cga pitch huge", "cga",
       [](VGAState *s) { s->rowPitch = 0xFFFFFFFF, s->startAddress = 0xFFFF; }},
      {"cga picture small", "cga", [](VGAState *s) { s->pixelWidth = 100, s->pixelHeight = 50; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VGARemote_ResetForTest();
    g.Fill(1);
    std::string m = c.mode;
    if (m == "text") g.Text();
    if (m == "planar") g.Planar();
    if (m == "256") g.Mode256();
    if (m == "cga") g.CGA();
    PowerOn(32);
    // Poked after power-on, which writes fields such as pixelWidth itself and could replace the
    // hostile value.
    c.poke(g.s);
    rects.clear();
    // Must come before the box is set, because in true colour it changes the dirty box itself.
    ASSERT_TRUE(vgaRemoteOps.updateColormap(g.s));
    // From INT32_MIN to INT32_MAX the height does not fit in 32 bits, so the edges have to be
    // clipped before they are subtracted.
    g.s->dirtyBox[0] = -5, g.s->dirtyBox[1] = INT32_MIN;
    g.s->dirtyBox[2] = INT32_MAX, g.s->dirtyBox[3] = INT32_MAX;
    VGAUIDrawDirty(g.s);
    VGAUIDrawCursor(g.s);
    VGAUI_MarkDirty(g.s, INT32_MIN, -1, INT32_MAX, INT32_MAX, true);
    // Direct calls bypass the clipping of the dirty box, and every draw routine is run whatever
    // the mode, so each meets registers meant for another. The character and attribute exceed 8
    // bits as well.
    vgaRemoteOps.drawChar(g.s, 0x1FF, 0xFFF, INT32_MAX, INT32_MAX);
    vgaRemoteOps.drawCursor(g.s, INT32_MAX, -7);
    vgaRemoteOps.drawPlanar(g.s, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX);
    vgaRemoteOps.draw256(g.s, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX);
    vgaRemoteOps.drawCGA(g.s, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX);
    for (const Rect &r : rects) {
      // The sums are made in 64 bits so that an overflow cannot turn a bad rectangle into a
      // passing one. Empty rectangles are rejected too.
      ASSERT_TRUE(r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 && (int64_t)r.x + r.w <= 740 &&
                  (int64_t)r.y + r.h <= 480)
          << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
    // True just for the small CGA picture, the case that leaves room in the frame outside the
    // guest's 100 x 50 pixels.
    if (g.s->pixelWidth == 100) {
      VGARemoteFrame f = VGARemote_Frame();
      for (int y = 0; y < 480; y++) {
        // Beside the picture, rows 0 to 49, the check starts at column 100; below it, whole rows
        // are checked.
        for (int x = (y < 50 ? 100 : 0); x < 740; x++)
          ASSERT_EQ(FramePixel(f, x, y), 0u) << x << "," << y;
      }
    }
  }
}

}  // namespace
