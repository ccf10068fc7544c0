// The SVGA cursor, geometry and transfer half of the front end against a recording back
// end: the host geometry checks, the centring with its border clearing, clipping, the
// three cursor paths, and the transfers with hostile offsets and sizes.
#include "display/svgacursor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "display/svga.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "svga_fake.h"
#include "svga_logfile.h"

namespace {

using svgatest::Fake;

struct alignas(8) StateBlock {
  SVGAState state;
};

// The software cursor stand-in: records each call and answers a fixed rectangle.
std::vector<std::string> emulated;
void EmulateCursor(SVGAState *, bool fullScreen, uint32_t id, bool visible, int32_t x, int32_t y,
                   int32_t *rx, int32_t *ry, int32_t *rw, int32_t *rh) {
  emulated.push_back("Emulate(" + std::to_string(fullScreen) + "," + std::to_string(id) + "," +
                     std::to_string(visible) + "," + std::to_string(x) + "," + std::to_string(y) +
                     ")");
  *rx = x;
  *ry = y;
  *rw = 4;
  *rh = 4;
}

class SVGACursorTest : public testing::Test {
 protected:
  void SetUp() override {
    log.Open("svgacursor");
    Msg_Reset(false);
    SVGAUI_ResetForTest();
    Fake().Reset();
    emulated.clear();
    SVGACursorHooks hooks = {EmulateCursor};
    SVGACursor_SetHooks(&hooks);
    block = std::make_unique<StateBlock>();
    memset(block.get(), 0, sizeof *block);
    s = &block->state;
    s->reg[SVGA_REG_ENABLE] = 1;
    s->reg[SVGA_REG_WIDTH] = 640;
    s->reg[SVGA_REG_HEIGHT] = 480;
    s->reg[SVGA_REG_MAX_WIDTH] = 1024;
    s->reg[SVGA_REG_MAX_HEIGHT] = 768;
    s->reg[SVGA_REG_BITS_PER_PIXEL] = 8;
    s->reg[SVGA_REG_BYTES_PER_LINE] = 1024;
    s->reg[SVGA_REG_CAPABILITIES] = SVGA_CAP_CURSOR_BYPASS;
    SVGAUIModule *m = SVGAUI_Module();
    SVGAUI_AttachState(s);
    m->ops = svgatest::FullTable();
    m->poweredOn = true;
    m->transport = transport;
    memset(transport, 0, sizeof transport);
    fb.assign(1024 * 768, 0);
    m->fb = fb.data();
    m->fbSize = fb.size();
  }
  void TearDown() override {
    SVGAUI_ResetForTest();
    SVGACursor_SetHooks(nullptr);
    log.Close();
  }
  std::string LogText() { return log.Text(); }
  void SetCursorRegs(uint32_t id, uint32_t x, uint32_t y, uint32_t on) {
    s->reg[SVGA_REG_CURSOR_ID] = id;
    s->reg[SVGA_REG_CURSOR_X] = x;
    s->reg[SVGA_REG_CURSOR_Y] = y;
    s->reg[SVGA_REG_CURSOR_ON] = on;
  }
  // An 8 x 8 bypass cursor at (100, 50), drawn; the calls so far forgotten.
  void ShowBypassCursor() {
    s->cursorWidth = 8;
    s->cursorHeight = 8;
    SetCursorRegs(3, 100, 50, 1);
    SVGAUI_DisplayCursorBypass();
    Fake().calls.clear();
  }
  std::vector<uint32_t> BypassRect() { return {s->bypassRect, s->bypassRect + 6}; }

  svgatest::LogFile log;
  std::unique_ptr<StateBlock> block;
  SVGAState *s = nullptr;
  alignas(8) uint8_t transport[SVGA_TRANSPORT_SIZE];
  std::vector<uint8_t> fb;
};

// --- Host geometry ---

TEST_F(SVGACursorTest, PhysFBGeometryChecksSizesAndRoundsTheMaximum) {
  struct Case {
    uint32_t bpl, height, offset, size;
    bool ok;
    const char *msgText;   // a part of the pending message, "" for none
    uint32_t fbEnd, maxSize, maxHeight;
  } cases[] = {
      // Size 0: the frame buffer ends at fbEnd rounded up to a page.
      {800, 600, 4096, 0, true, "", 484096, 487424, 600},
      // Refused: every register keeps what it held before (1024 x 768, 4096 per line).
      {800, 600, 4096, 400000, false, "(400000 < 800 * 600 + 4096)", 3145728, 0, 768},
      {8192, 4096, 0, 0, false, "too big (33554432 > 16777216)", 3145728, 0, 768},
      // Rounding up would pass the size: the maximum is rounded down and the height cut.
      {1000, 10, 0, 10000, true, "", 10000, 8192, 8},
      // Hostile sizes in 64 bits: bpl x height wraps 32 bits.
      {0x10000, 0x10001, 0, 0xFFFFF000, false, "smaller than the display size", 3145728, 0, 768},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bpl) + "x" + std::to_string(c.height) + "+" +
                 std::to_string(c.offset) + "/" + std::to_string(c.size));
    Msg_Reset(false);
    s->reg[SVGA_REG_FB_MAX_SIZE] = 0;
    s->reg[SVGA_REG_MAX_WIDTH] = 1024;
    s->reg[SVGA_REG_MAX_HEIGHT] = 768;
    s->reg[SVGA_REG_BYTES_PER_LINE] = 4096;
    s->fbEnd = 3145728;
    EXPECT_EQ(SVGAUI_SetPhysFBGeometry(s, 800, c.height, c.bpl, c.offset, c.size, true), c.ok);
    EXPECT_EQ(s->fbEnd, c.fbEnd);
    EXPECT_EQ(s->reg[SVGA_REG_FB_MAX_SIZE], c.maxSize);
    EXPECT_EQ(s->reg[SVGA_REG_MAX_HEIGHT], c.maxHeight);
    EXPECT_EQ(s->reg[SVGA_REG_MAX_WIDTH], c.ok ? 800u : 1024u);
    EXPECT_EQ(s->reg[SVGA_REG_BYTES_PER_LINE], c.ok ? c.bpl : 4096u);
    std::string pending = Msg_Present() ? Msg_GetMessages() : "";
    if (*c.msgText == '\0') {
      EXPECT_EQ(pending, "");
    } else {
      EXPECT_NE(pending.find(c.msgText), std::string::npos) << pending;
    }
  }
  EXPECT_NE(LogText().find("SVGA changing width from 1024 to 800\n"), std::string::npos);
  EXPECT_NE(LogText().find("SVGA phys sizes: 800x600x8 bpl 800 offset 0 fb 0x00076300/0x00077000"),
            std::string::npos);
}

TEST_F(SVGACursorTest, PhysFBGeometryWithoutSetMaximumOnlyLogsADifferentMaximum) {
  s->reg[SVGA_REG_FB_MAX_SIZE] = 4096;
  EXPECT_TRUE(SVGAUI_SetPhysFBGeometry(s, 800, 600, 800, 4096, 0, false));
  EXPECT_EQ(s->reg[SVGA_REG_FB_MAX_SIZE], 4096u);
  EXPECT_NE(LogText().find("SVGA Attempt to change FB MAX SIZE from 4096 to 487424\n"),
            std::string::npos);
}

// --- Centring ---

TEST_F(SVGACursorTest, ComputeOriginCentresAndKeepsInsideTheMaximum) {
  struct Case {
    uint32_t bpp, guestW, guestH, bpl, maxSize;
    bool noCentring;
    uint32_t fbOffset;
    int16_t ox, oy;
  } cases[] = {
      {8, 640, 480, 1024, 786432, false, 147648, 192, 144},
      {8, 640, 480, 1024, 786432, true, 0, 0, 0},
      {8, 1280, 480, 1024, 786432, false, 0, 0, 0},  // wider than the host: not centred
      // 100 bytes too far: the origin moves left by ceil(100 / 4) pixels.
      {32, 640, 480, 4096, 2556672 - 100, false, 590592 - 100, 167, 144},
      {0, 640, 480, 1024, 786432, false, 0, 0, 0},  // no bytes per pixel: hostile, not centred
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bpp) + "/" + std::to_string(c.guestW));
    s->reg[SVGA_REG_BITS_PER_PIXEL] = c.bpp;
    s->reg[SVGA_REG_FB_MAX_SIZE] = c.maxSize;
    s->noCentring = c.noCentring;
    uint32_t offset = 1;
    int16_t ox = -1, oy = -1;
    SVGAUIComputeOrigin(s, c.guestW, c.guestH, 1024, 768, 0, c.bpl, &offset, &ox, &oy);
    EXPECT_EQ(offset, c.fbOffset);
    EXPECT_EQ(ox, c.ox);
    EXPECT_EQ(oy, c.oy);
  }

  // Guest values whose product passes the signed 64-bit range: the picture cannot fit,
  // so it is shifted fully left without any arithmetic wrapping.
  s->reg[SVGA_REG_BITS_PER_PIXEL] = 32;
  s->reg[SVGA_REG_FB_MAX_SIZE] = 4096;
  s->noCentring = false;
  uint32_t offset = 1;
  int16_t ox = -1, oy = -1;
  SVGAUIComputeOrigin(s, 1, UINT32_MAX - 1, 3, UINT32_MAX, 0, UINT32_MAX, &offset, &ox, &oy);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(ox, 0);
  EXPECT_EQ(oy, 0);
}

TEST_F(SVGACursorTest, CenterGuestClearsOnlyTheBorderAndStaysInsideTheFrameBuffer) {
  // Host 16 x 8 at 8 bits per pixel, guest 8 x 4: origin (4, 2).
  s->reg[SVGA_REG_WIDTH] = 8;
  s->reg[SVGA_REG_HEIGHT] = 4;
  s->reg[SVGA_REG_MAX_WIDTH] = 16;
  s->reg[SVGA_REG_MAX_HEIGHT] = 8;
  s->reg[SVGA_REG_BYTES_PER_LINE] = 16;
  s->reg[SVGA_REG_FB_MAX_SIZE] = 4096;
  std::vector<uint8_t> fb(16 * 8 + 32, 0xAA);
  SVGAUIModule *m = SVGAUI_Module();
  m->fb = fb.data();
  m->fbSize = 16 * 8;
  int16_t ox = 0, oy = 0;
  SVGAUI_CenterGuest(s, 16, 8, 0, nullptr, 0, &ox, &oy);
  EXPECT_EQ(ox, 4);
  EXPECT_EQ(oy, 2);
  EXPECT_EQ(s->reg[SVGA_REG_FB_OFFSET], 4u + 2 * 16);
  for (int y = 0; y < 8; y++) {
    for (int x = 0; x < 16; x++) {
      bool picture = y >= 2 && y < 6 && x >= 4 && x < 12;
      EXPECT_EQ(fb[y * 16 + x], picture ? 0xAA : 0) << x << "," << y;
    }
  }
  for (size_t i = 16 * 8; i < fb.size(); i++) EXPECT_EQ(fb[i], 0xAA) << i;

  // A host larger than the mapped frame buffer: clearing stops at its end.
  std::fill(fb.begin(), fb.end(), 0xAA);
  m->fbSize = 40;
  SVGAUI_CenterGuest(s, 16, 1000, 0, nullptr, 0, &ox, &oy);
  for (size_t i = 40; i < fb.size(); i++) ASSERT_EQ(fb[i], 0xAA) << i;
}

// --- Clipping ---

TEST_F(SVGACursorTest, ClipRectCutsToTheSmallerOfModeAndMaximum) {
  struct Case {
    int32_t x, y, w, h;
    bool ok;
    int32_t cx, cy, cw, ch;
  } cases[] = {
      {10, 10, 20, 20, true, 10, 10, 20, 20},
      {-5, -6, 20, 20, true, 0, 0, 15, 14},
      {630, 470, 20, 20, true, 630, 470, 10, 10},
      {640, 0, 5, 5, false, 639, 0, 0, 5},
      {0, 480, 5, 5, false, 0, 479, 5, 0},
      {-30, 0, 20, 5, false, 0, 0, 0, 5},
      {0, 0, 0, 0, true, 0, 0, 0, 0},
      {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, false, 0, 0, 0, 0},
      {1, 1, INT32_MAX, INT32_MAX, true, 1, 1, 639, 479},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    int32_t x = c.x, y = c.y, w = c.w, h = c.h;
    EXPECT_EQ(SVGAUIClipRect(s, &x, &y, &w, &h), c.ok);
    EXPECT_EQ((std::vector<int32_t>{x, y, w, h}), (std::vector<int32_t>{c.cx, c.cy, c.cw, c.ch}));
  }
}

// --- Cursor ---

TEST_F(SVGACursorTest, BypassCursorPartlyLeftOfTheScreenIsCut) {
  s->cursorHotX = 5;
  s->cursorWidth = 16;
  s->cursorHeight = 16;
  s->cursorVisible = 1;  // a software cursor that must go first
  SetCursorRegs(7, 2, 10, 1);
  SVGAUI_DisplayCursorBypass();
  EXPECT_EQ(Fake().Joined(), "DisplayCursor(7,0,2,10) DisplayCursorBypass(0,10,13,16,3,0)");
  EXPECT_EQ(emulated, (std::vector<std::string>{"Emulate(0,7,0,2,10)"}));
  EXPECT_EQ(s->cursorBypass, 1);
  EXPECT_EQ(s->bypassRectValid, 1);
  EXPECT_EQ(BypassRect(), (std::vector<uint32_t>{0, 10, 13, 16, 3, 0}));

  // A move redraws the old area, then draws at the new place (cut at the right edge).
  Fake().calls.clear();
  SetCursorRegs(7, 635, 470, 1);
  SVGAUI_DisplayCursorBypass();
  EXPECT_EQ(Fake().Joined(), "Update(0,10,13,26) DisplayCursorBypass(630,470,10,10,0,0)");
}

TEST_F(SVGACursorTest, BypassWithoutTheCapabilityOrWhileDisabledDoesNothing) {
  s->reg[SVGA_REG_CAPABILITIES] = 0;
  SetCursorRegs(1, 10, 10, 1);
  SVGAUI_DisplayCursorBypass();
  EXPECT_NE(LogText().find("SVGA not capable - cursor bypass command\n"), std::string::npos);
  s->reg[SVGA_REG_CAPABILITIES] = SVGA_CAP_CURSOR_BYPASS;
  s->reg[SVGA_REG_ENABLE] = 0;
  SVGAUI_DisplayCursorBypass();
  EXPECT_EQ(Fake().Joined(), "");
  EXPECT_EQ(s->cursorBypass, 0);
}

TEST_F(SVGACursorTest, HostileCursorSizesStayInsideTheScreen) {
  s->cursorHotX = 0xFFFFFFFF;
  s->cursorHotY = 3;
  s->cursorWidth = 0xFFFFFFFF;
  s->cursorHeight = 0xFFFFFFFF;
  s->cursorBypass = 1;
  // A stale rectangle that the QEL process overwrote.
  s->bypassRectValid = 1;
  s->bypassRect[0] = 0xFFFFFFF0;
  s->bypassRect[2] = 0x7FFFFFFF;
  s->bypassRect[3] = 0x7FFFFFFF;
  SetCursorRegs(0, 0x80000000, 0xFFFFFFFF, 1);
  SVGAUI_DisplayCursorBypass();
  ASSERT_EQ(s->bypassRectValid, 1);
  std::vector<uint32_t> r = BypassRect();
  EXPECT_LE((uint64_t)r[0] + r[2], 640u);
  EXPECT_LE((uint64_t)r[1] + r[3], 480u);
  EXPECT_LE(r[4], (uint32_t)INT32_MAX);
  for (const std::string &c : Fake().calls) EXPECT_EQ(c.find("Update(-"), std::string::npos) << c;
}

TEST_F(SVGACursorTest, CursorOffAndRestoreInBypassMode) {
  ShowBypassCursor();
  SVGAUI_CursorOff();
  // The old area is redrawn from the frame buffer and no cursor is drawn.
  EXPECT_EQ(Fake().Joined(), "Update(100,50,108,58)");
  EXPECT_EQ(s->cursorVisible, 1u);
  EXPECT_EQ(s->reg[SVGA_REG_CURSOR_ON], 1u);
  EXPECT_EQ(s->bypassRectValid, 0);
  Fake().calls.clear();
  SVGAUI_RestoreCursor();
  EXPECT_EQ(Fake().Joined(), "DisplayCursorBypass(100,50,8,8,0,0)");
  EXPECT_EQ(BypassRect(), (std::vector<uint32_t>{100, 50, 8, 8, 0, 0}));
}

TEST_F(SVGACursorTest, CursorOffAndRestoreWithTheSoftwareCursor) {
  SVGAUIModule *m = SVGAUI_Module();
  s->cursorID = 2;
  s->cursorX = 20;
  s->cursorY = 30;
  s->cursorVisible = 1;
  // The back end's slot answers false: the emulation's rectangle is redrawn.
  Fake().results[SVGAOP_DISPLAY_CURSOR] = 0;
  SVGAUI_CursorOff();
  EXPECT_EQ(Fake().Joined(), "DisplayCursor(2,0,20,30) Update(20,30,24,34)");
  EXPECT_EQ(s->cursorVisible, 1u);
  Fake().calls.clear();
  SVGAUI_RestoreCursor();
  EXPECT_EQ(Fake().Joined(), "DisplayCursor(2,1,20,30) Update(20,30,24,34)");
  EXPECT_EQ(emulated, (std::vector<std::string>{"Emulate(0,2,0,20,30)", "Emulate(0,2,1,20,30)"}));

  // Without the back end's slot, a pending sync comes first; in full screen nothing is
  // redrawn through Update.
  m->ops.displayCursor = nullptr;
  s->drawnSinceSync = 1;
  s->lastUpdateKind = SVGA_LAST_UPDATE_QUEUE;
  Fake().calls.clear();
  SVGAUIDisplayCursor(s);
  EXPECT_EQ(Fake().Joined(), "SyncFB() Update(20,30,24,34)");
  EXPECT_EQ(s->drawnSinceSync, 0);
  EXPECT_EQ(s->lastUpdateKind, SVGA_LAST_UPDATE_SYNC);
  s->fullScreen = 1;
  Fake().calls.clear();
  SVGAUIDisplayCursor(s);
  EXPECT_EQ(Fake().Joined(), "");
}

TEST_F(SVGACursorTest, NothingIsRedrawnWhileTheModeDoesNotFitTheFrameBuffer) {
  ShowBypassCursor();
  SVGAUI_Module()->fbSize = 1024 * 479;  // one row short of the 640 x 480 mode
  SVGAUI_CursorOff();
  EXPECT_EQ(Fake().Joined(), "");
}

TEST_F(SVGACursorTest, CursorHitHidesTheBypassCursorOnlyOnOverlap) {
  ShowBypassCursor();
  EXPECT_FALSE(SVGAUICursorHit(s, 0, 0, 100, 100));    // ends where the cursor starts
  EXPECT_FALSE(SVGAUICursorHit(s, 108, 50, 200, 58));  // starts where it ends
  Fake().calls.clear();
  EXPECT_TRUE(SVGAUICursorHit(s, 107, 57, 108, 58));
  EXPECT_EQ(Fake().Joined(), "Update(100,50,108,58)");
}

// --- Transfers ---

TEST_F(SVGACursorTest, FIFODataRoundTripsAndRefusesHostileRanges) {
  ASSERT_TRUE(SVGAUI_AllocFIFOData(6000));
  for (int i = 0; i < 100; i++) transport[i] = (uint8_t)(i + 1);
  ASSERT_TRUE(SVGAUI_PutFIFOData(5900, 100));
  memset(transport, 0, sizeof transport);
  ASSERT_TRUE(SVGAUI_GetFIFOData(5950, 50));
  EXPECT_EQ(transport[0], 51);
  EXPECT_EQ(transport[49], 100);
  struct Range {
    int32_t offset, length;
  } bad[] = {{5901, 100}, {-1, 10}, {0, -1}, {0, 4097}, {INT32_MAX, INT32_MAX}};
  for (const Range &r : bad) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
    EXPECT_FALSE(SVGAUI_PutFIFOData(r.offset, r.length));
    EXPECT_FALSE(SVGAUI_GetFIFOData(r.offset, r.length));
  }
  EXPECT_FALSE(SVGAUI_AllocFIFOData(-5));
  EXPECT_EQ(SVGAUI_Module()->cmdData, nullptr);
  // Asking for data that was never given is refused; the process goes on.
  EXPECT_FALSE(SVGAUI_GetFIFOData(0, 1));
  EXPECT_TRUE(SVGAUI_PutFIFOData(0, 0));
}

TEST_F(SVGACursorTest, ObjectTypesRoundTripAndStayInsideTheTables) {
  SVGAUIModule *m = SVGAUI_Module();
  ASSERT_EQ(m->objects, nullptr);
  for (uint32_t i = 0; i < SVGA_GUEST_OBJECTS; i++) {
    uint32_t type = i % 4;
    memcpy(transport + 4 * i, &type, 4);
  }
  ASSERT_TRUE(SVGAUI_PutObjTypes(0, 4 * SVGA_GUEST_OBJECTS, 1));
  ASSERT_NE(m->objects, nullptr);
  EXPECT_EQ(m->objects[499].type, 3u);
  EXPECT_EQ(m->objects[499].data, nullptr);
  EXPECT_EQ(m->internalObjects, nullptr);
  memset(transport, 0xEE, sizeof transport);
  ASSERT_TRUE(SVGAUI_GetObjTypes(8, 8, 1));  // entries 2 and 3, from the transport's start
  uint32_t got[2];
  memcpy(got, transport, 8);
  EXPECT_EQ(got[0], 2u);
  EXPECT_EQ(got[1], 3u);
  EXPECT_EQ(transport[8], 0xEE);
  EXPECT_FALSE(SVGAUI_GetObjTypes(1996, 8, 1));
  EXPECT_FALSE(SVGAUI_PutObjTypes(0, 4 * SVGA_INTERNAL_OBJECTS + 4, 0));
  EXPECT_FALSE(SVGAUI_PutObjTypes(-4, 8, 1));
  m->transport = nullptr;
  EXPECT_FALSE(SVGAUI_GetObjTypes(0, 4, 1));
}

int32_t HostGeometryCalls = 0;
void HostGeometry(SVGAState *, int32_t, int32_t, int32_t *w, int32_t *h, int32_t *offset) {
  HostGeometryCalls++;
  *w = 1024;
  *h = 768;
  *offset = 0;
}
uint32_t HostBytesPerLine(SVGAState *, int32_t, int32_t) { return 1024; }

TEST_F(SVGACursorTest, GetFBOffsetAsksTheBackEndForTheHostGeometry) {
  SVGAUIModule *m = SVGAUI_Module();
  m->ops.getFBGeometry = HostGeometry;
  m->ops.getBytesPerLine = HostBytesPerLine;
  s->reg[SVGA_REG_FB_MAX_SIZE] = 786432;
  EXPECT_EQ(SVGAUI_GetFBOffset(640, 480), 147648);
  EXPECT_EQ(HostGeometryCalls, 1);
  EXPECT_EQ(SVGAUI_GetFBOffset(-1, 480), 0);
  EXPECT_EQ(HostGeometryCalls, 1);
  m->poweredOn = false;
  EXPECT_EQ(SVGAUI_GetFBOffset(640, 480), 0);
}

}  // namespace
