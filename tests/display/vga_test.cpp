// The VGA front end over a recording back end: when the poll draws, what it draws in text
// and graphics modes, the cursor's cell, exposures, the shared lock, the back-end walk and
// the dirty box under hostile values.
#include "display/vga.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/vgaops.h"
#include "svga_logfile.h"
#include "vga_fixture.h"

namespace {

using vgatest::Guest;

std::vector<std::string> calls;
bool colormapAnswer = true;
bool drawAnswer = true;
int cells = 0;

std::string Args(std::initializer_list<int64_t> v) {
  std::string t;
  for (int64_t x : v) t += (t.empty() ? "" : ",") + std::to_string(x);
  return t;
}

// Two recording tables, so that the walk order shows: "a:" and "b:" prefixes.
template <char Tag>
VGAOps Recorder() {
  static const std::string tag = std::string(1, Tag) + ":";
  VGAOps o = {};
  o.uiInit = [] {
    calls.push_back(tag + "UIInit");
    return true;
  };
  o.uiExit = [] { calls.push_back(tag + "UIExit"); };
  o.powerOn = [](VGAState *) {
    calls.push_back(tag + "PowerOn");
    return true;
  };
  o.powerOff = [](VGAState *) { calls.push_back(tag + "PowerOff"); };
  o.drawPlanar = [](VGAState *, int32_t a, int32_t b, int32_t c, int32_t d) {
    calls.push_back(tag + "DrawPlanar(" + Args({a, b, c, d}) + ")");
    return drawAnswer;
  };
  o.draw256 = [](VGAState *, int32_t a, int32_t b, int32_t c, int32_t d) {
    calls.push_back(tag + "Draw256(" + Args({a, b, c, d}) + ")");
    return drawAnswer;
  };
  o.drawCGA = [](VGAState *, int32_t a, int32_t b, int32_t c, int32_t d) {
    calls.push_back(tag + "DrawCGA(" + Args({a, b, c, d}) + ")");
    return drawAnswer;
  };
  o.drawChar = [](VGAState *, uint32_t, uint32_t, int32_t, int32_t) { cells++; };
  o.drawCursor = [](VGAState *, int32_t c, int32_t r) {
    calls.push_back(tag + "DrawCursor(" + Args({c, r}) + ")");
  };
  o.updateColormap = [](VGAState *) {
    calls.push_back(tag + "UpdateColormap");
    return colormapAnswer;
  };
  o.resize = [](VGAState *) { calls.push_back(tag + "Resize"); };
  o.flush = [](VGAState *) { calls.push_back(tag + "Flush"); };
  return o;
}
const VGAOps kA = Recorder<'a'>();
const VGAOps kB = Recorder<'b'>();

std::string Joined() {
  std::string out;
  for (const std::string &c : calls) out += (out.empty() ? "" : " ") + c;
  return out;
}

class VGAUITest : public testing::Test {
 protected:
  void SetUp() override {
    // A name of its own per test: the log keeps writing to a file it already has open.
    std::string name =
        std::string("vgaui-") + testing::UnitTest::GetInstance()->current_test_info()->name();
    log.Open(name.c_str());
    calls.clear();
    colormapAnswer = drawAnswer = true;
    cells = 0;
    VGAUI_ResetForTest();
    const VGAOps *tables[] = {&kA};
    VGAUI_AttachForTest(g.s, g.memory.data(), tables, 1);
    g.s->displayActive = 1;
    g.s->maxChangeCount = 80000, g.s->maxChangeTick = 4, g.s->maxNoChangeTick = 2;
    g.Planar();
  }
  void TearDown() override {
    VGAUI_ResetForTest();
    log.Close();
  }
  // One change by the guest: the box grows, the flag and counter are set.
  void Change(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    g.s->dirtyBox[0] = std::min(g.s->dirtyBox[0], x1);
    g.s->dirtyBox[1] = std::min(g.s->dirtyBox[1], y1);
    g.s->dirtyBox[2] = std::max(g.s->dirtyBox[2], x2);
    g.s->dirtyBox[3] = std::max(g.s->dirtyBox[3], y2);
    g.s->changed = 1;
    g.s->changeCount++;
  }
  void EmptyBox() {
    g.s->dirtyBox[0] = (int32_t)g.s->boxWidth, g.s->dirtyBox[1] = (int32_t)g.s->boxHeight;
    g.s->dirtyBox[2] = g.s->dirtyBox[3] = 0;
  }
  // The tick (1-based) on which the poll first drew, 0 when none of n did.
  int DrawTick(int n, bool changeEveryTick) {
    for (int t = 1; t <= n; t++) {
      if (changeEveryTick || t == 1) Change(1, 1, 2, 2);
      calls.clear();
      VGAUIPoll(nullptr);
      if (Joined().find("DrawPlanar") != std::string::npos) return t;
    }
    return 0;
  }

  svgatest::LogFile log;
  Guest g;
};

TEST_F(VGAUITest, ThePollBatchesChanges) {
  EmptyBox();
  // Steady changes below the count threshold are drawn every fourth tick.
  EXPECT_EQ(DrawTick(10, true), 4);
  EXPECT_EQ(g.s->changeCount, 0u);
  EXPECT_EQ(DrawTick(10, true), 4);
  // A single change and then quiet: drawn on the second tick without one.
  EXPECT_EQ(DrawTick(10, false), 3);
  // The count threshold draws at once.
  g.s->maxChangeCount = 1;
  EXPECT_EQ(DrawTick(10, true), 1);
  // Nothing while the screen is not shown, on the real adapter, or under SVGA.
  for (uint8_t VGAState::*flag : {&VGAState::onRealAdapter, &VGAState::svgaShown}) {
    g.s->*flag = 1;
    EXPECT_EQ(DrawTick(3, true), 0);
    g.s->*flag = 0;
    g.s->changeCount = 0;
  }
  g.s->displayActive = 0;
  EXPECT_EQ(DrawTick(3, true), 0);
}

TEST_F(VGAUITest, ADrawResetsTheBoxAndPlacesTheCursorAfterwards) {
  g.s->maxChangeCount = 1;
  EmptyBox();
  Change(3, 4, 9, 20);
  VGAUIPoll(nullptr);
  EXPECT_EQ(Joined(), "a:DrawPlanar(3,4,9,20) a:Flush");  // graphics: no cursor
  EXPECT_EQ(g.s->dirtyBox[0], 80);
  EXPECT_EQ(g.s->dirtyBox[1], 480);
  EXPECT_EQ(g.s->dirtyBox[2], 0);
  EXPECT_EQ(g.s->lock.lock, 0u);
  // The mode bits pick the slot; text mode draws cells, then the cursor.
  struct Case {
    uint8_t attr16, gfx5, gfx6;
    const char *want;
  } cases[] = {
      {0x41, 0x00, 1, "a:Draw256(3,4,9,20) a:Flush"},
      {0x41, 0x20, 1, "a:DrawCGA(3,4,9,20) a:Flush"},
      {0x01, 0x00, 1, "a:DrawPlanar(3,4,9,20) a:Flush"},
      {0x00, 0x00, 0, "a:DrawCursor(0,0) a:Flush"},
  };
  for (const Case &c : cases) {
    g.s->attr[16] = c.attr16, g.s->gfx[5] = c.gfx5, g.s->gfx[6] = c.gfx6;
    calls.clear();
    Change(3, 4, 9, 20);
    VGAUIPoll(nullptr);
    EXPECT_EQ(Joined(), c.want);
  }
}

TEST_F(VGAUITest, TextDrawsEveryCellOfTheBoxAndTheCursorCell) {
  g.Text();
  g.s->startAddress = 10, g.s->cursorLocation = 170;
  VGAUIDrawText(g.s, 0, 0, 160, 25);
  EXPECT_EQ(cells, 2000);
  cells = 0;
  VGAUIDrawText(g.s, 3, 0, 5, 1);  // rounded out to whole cells: columns 1 and 2
  EXPECT_EQ(cells, 2);
  VGAUIDrawCursor(g.s);
  EXPECT_EQ(Joined(), "a:DrawCursor(0,2)");
}

TEST_F(VGAUITest, AnExposureIsDrawnOnTheNextTick) {
  g.Text();
  EmptyBox();
  g.s->changeCount = 0;
  VGAUI_MarkDirty(g.s, 10, 20, 30, 40, false);
  EXPECT_GE(g.s->changeCount, g.s->maxChangeCount);
  EXPECT_EQ(g.s->dirtyMarked, 1);
  // Pixels 10-30 across 9-pixel cells of two units, rows of 16: box (0, 1) to (8, 3).
  EXPECT_EQ(g.s->dirtyBox[0], 0);
  EXPECT_EQ(g.s->dirtyBox[1], 1);
  EXPECT_EQ(g.s->dirtyBox[2], 8);
  EXPECT_EQ(g.s->dirtyBox[3], 3);
  VGAUIPoll(nullptr);
  EXPECT_EQ(cells, 8);
  EXPECT_EQ(g.s->dirtyMarked, 0);
  // On the real adapter or with cells of no size, an exposure changes nothing.
  for (auto poke : {+[](VGAState *s) { s->onRealAdapter = 1; },
                    +[](VGAState *s) { s->onRealAdapter = 0, s->cellHeight = 0; },
                    +[](VGAState *s) { s->cellHeight = 16, s->unitsPerCell = 0; }}) {
    poke(g.s);
    g.s->changeCount = 0;
    VGAUI_MarkDirty(g.s, 0, 0, 700, 400, true);
    EXPECT_EQ(g.s->changeCount, 0u);
  }
}

TEST_F(VGAUITest, AHeldLockLeavesCountersAndBoxAlone) {
  g.s->maxChangeCount = 1;
  EmptyBox();
  Change(1, 2, 3, 4);
  g.s->lock.lock = 1;
  VGAUIPoll(nullptr);
  EXPECT_EQ(Joined(), "");
  EXPECT_EQ(g.s->changeCount, 1u);
  EXPECT_EQ(g.s->dirtyBox[2], 3);
  EXPECT_EQ(g.s->lock.lock, 1u);
  g.s->lock.lock = 0;
  VGAUIPoll(nullptr);
  EXPECT_EQ(Joined(), "a:DrawPlanar(1,2,3,4) a:Flush");
}

TEST_F(VGAUITest, ResizeColoursAndFailuresAcrossTwoTables) {
  const VGAOps *tables[] = {&kA, &kB};
  VGAUI_AttachForTest(g.s, g.memory.data(), tables, 2);
  g.s->maxChangeCount = 1;
  EmptyBox();
  Change(0, 0, 1, 1);
  g.s->resizePending = 1;
  VGAUIPoll(nullptr);
  EXPECT_EQ(Joined(), "a:Resize b:Resize a:Flush b:Flush");
  EXPECT_EQ(g.s->resizePending, 0);
  EXPECT_EQ(g.s->changeCount, 1u);  // drawn on the next tick
  // A failed colormap keeps the flag and draws nothing; the first false stops the walk.
  calls.clear();
  g.s->paletteChanged = 1;
  colormapAnswer = false;
  VGAUIPoll(nullptr);
  EXPECT_EQ(Joined(), "a:UpdateColormap a:Flush b:Flush");
  EXPECT_EQ(g.s->paletteChanged, 1);
  colormapAnswer = true;
  drawAnswer = false;
  calls.clear();
  VGAUIPoll(nullptr);
  EXPECT_EQ(Joined(), "a:UpdateColormap b:UpdateColormap a:DrawPlanar(0,0,1,1) a:Flush b:Flush");
  EXPECT_EQ(g.s->paletteChanged, 0);
  EXPECT_EQ(g.s->dirtyBox[2], 1);  // kept for the retry
  EXPECT_EQ(g.s->changeCount, 1u);
}

// Hostile box values reach the back ends cut to the screen's box, or not at all.
TEST_F(VGAUITest, TheBoxIsCutBeforeAnyBackEndSeesIt) {
  struct Case {
    uint32_t boxWidth, boxHeight;
    int32_t x1, y1, x2, y2;
    const char *want;
  } cases[] = {
      {80, 480, -100, -5, 1000, 100000, "a:DrawPlanar(0,0,80,480)"},
      {80, 480, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, "a:DrawPlanar(0,0,80,480)"},
      {80, 480, 50, 10, 40, 20, ""},
      {80, 480, 80, 0, 90, 10, ""},
      {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, INT32_MAX, INT32_MAX, "a:DrawPlanar(0,0,65536,65536)"},
      {0, 0, 0, 0, 10, 10, ""},
  };
  for (const Case &c : cases) {
    g.s->boxWidth = c.boxWidth, g.s->boxHeight = c.boxHeight;
    g.s->dirtyBox[0] = c.x1, g.s->dirtyBox[1] = c.y1, g.s->dirtyBox[2] = c.x2,
    g.s->dirtyBox[3] = c.y2;
    calls.clear();
    EXPECT_TRUE(VGAUIDrawDirty(g.s));
    EXPECT_EQ(Joined(), c.want) << c.x1 << "," << c.y1 << "," << c.x2 << "," << c.y2;
  }
  // In text mode a huge box draws at most the cells that fit the screen.
  g.Text();
  g.s->cellWidth = 1, g.s->cellHeight = 1;
  g.s->boxWidth = 0xFFFFFFFF, g.s->boxHeight = 0xFFFFFFFF;
  cells = 0;
  VGAUIDrawText(g.s, 0, 0, INT64_MAX / 2, INT64_MAX / 2);
  EXPECT_EQ(cells, 740 * 480);
  g.s->unitsPerCell = 0;
  cells = 0;
  VGAUIDrawText(g.s, 0, 0, 100, 100);
  EXPECT_EQ(cells, 0);
  EXPECT_NE(log.Text().find("not drawn"), std::string::npos);
}

}  // namespace
