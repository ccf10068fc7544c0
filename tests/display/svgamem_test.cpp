// The memory back end against a recording remote display server: the frame-buffer format
// chosen from the configuration, the lazy layout announcement, the forwarding of updates,
// fills, copies, colormaps and cursors, and the draw-queue walk over hostile entries.
#include "display/svgamem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "display/svga.h"
#include "display/svgaops.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "svga_logfile.h"

namespace {

// The alignment holds for the heap allocation in SetUp too, so the state starts on an 8-byte
// boundary there. One state is used per test and is zeroed before use.
struct alignas(8) StateBlock {
  SVGAState state;
};

// The hook lambdas below capture nothing, so what they record and what they answer has to live at
// namespace scope. SetUp clears these, which keeps one test's calls, settings and messages out of
// the next.
std::vector<std::string> calls;
std::map<std::string, int32_t> longs;
std::map<std::string, bool> bools;
std::vector<std::string> posted;
bool cursorAnswer = true;

// Appends one call as text, such as "AddDirtyRect(1,2,3,4)". Pointers become "p" or "null",
// because their addresses change from run to run and could not be compared; a bool comes out as 1
// or 0, and masks come out in decimal.
template <typename... A>
void Record(const char *name, A... args) {
  std::string text = std::string(name) + "(";
  bool first = true;
  auto add = [&](auto v) {
    if (!first) text += ",";
    first = false;
    if constexpr (std::is_pointer_v<decltype(v)>) text += v ? "p" : "null";
    else text += std::to_string(v);
  };
  (add(args), ...);
  calls.push_back(text + ")");
}
// Joins the calls with single spaces, so one string comparison checks the calls, their arguments
// and their order at once. An empty result means the server was not called.
std::string Joined() {
  std::string out;
  for (const std::string &c : calls) out += (out.empty() ? "" : " ") + c;
  return out;
}

std::vector<uint32_t> colormap;
const SVGARemoteServerHooks kServer = {
    [](int32_t w, int32_t h, void *fb, int32_t bo, int32_t bi, int32_t d, int32_t c, int32_t bpl,
       int32_t bpp, uint32_t r, uint32_t g, uint32_t b) {
      Record("SetFBLayout", w, h, fb, bo, bi, d, c, bpl, bpp, r, g, b);
    },
    [](int32_t w, int32_t h) { Record("SetWindowSize", w, h); },
    [](int32_t x, int32_t y) { Record("SetWindowOrigin", x, y); },
    [](int32_t x, int32_t y, int32_t w, int32_t h) { Record("AddDirtyRect", x, y, w, h); },
    [] { Record("Flush"); },
    [](int32_t rop, uint32_t p, int32_t x, int32_t y, int32_t w, int32_t h) {
      Record("RectFill", rop, p, x, y, w, h);
    },
    [](int32_t rop, int32_t sx, int32_t sy, int32_t x, int32_t y, int32_t w, int32_t h) {
      Record("RectCopy", rop, sx, sy, x, y, w, h);
    },
    [](const uint32_t *e, int32_t n) {
      // The entries are copied during the call so that a test can look at them afterwards; the
      // recorded text holds just the count.
      colormap.assign(e, e + n);
      Record("SetColormap", n);
    },
    [](uint32_t id, int32_t hx, int32_t hy, int32_t w, int32_t h, const uint32_t *a, int32_t ad,
       const uint32_t *x, int32_t xd) { Record("DefineCursor", id, hx, hy, w, h, a, ad, x, xd); },
    [](uint32_t id, bool v, int32_t x, int32_t y) {
      Record("DisplayCursor", id, v, x, y);
      return cursorAnswer;
    },
    [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t ix, int32_t iy) {
      Record("DisplayCursorBypass", x, y, w, h, ix, iy);
    },
};

const SVGARemoteConfigSource kConfig = {
    [](const char *key, int32_t def) {
      // A key the test did not set yields the default the back end passed in, so each test names
      // only the settings it is about.
      auto it = longs.find(key);
      return it != longs.end() ? it->second : def;
    },
    [](const char *key, bool def) {
      auto it = bools.find(key);
      return it != bools.end() ? it->second : def;
    },
};

// Stands in for both the post and the postLocal hook and keeps only the message id, with a null id
// kept as an empty string. Tests therefore compare ids and do not depend on the wording.
int RecordPost(MsgType, const char *id, const char *) {
  posted.push_back(id != nullptr ? id : "");
  return 0;
}

// Little-endian builders of draw-queue entries.
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void Put16(std::vector<uint8_t> &b, size_t at, int16_t v) { memcpy(&b[at], &v, 2); }
struct Clip {
  int16_t x1, y1, x2, y2;
};
// Builds a type 0 entry: size at 0, type at 4, destination corners at 8 to 15, source corner at
// 16, raster-op index at 20, clip count at 28 and the clips from 32, eight bytes each. With two
// clips the entry is 48 bytes long. The bytes not written stay zero.
std::vector<uint8_t> CopyEntry(int16_t x1, int16_t y1, int16_t x2, int16_t y2, int16_t sx,
                               int16_t sy, uint32_t ropIndex, std::vector<Clip> clips) {
  std::vector<uint8_t> e(24 + 8 + 8 * clips.size());
  Put32(e, 0, (uint32_t)e.size());
  Put32(e, 4, 0);
  Put16(e, 8, x1), Put16(e, 10, y1), Put16(e, 12, x2), Put16(e, 14, y2);
  Put16(e, 16, sx), Put16(e, 18, sy);
  Put32(e, 20, ropIndex);
  Put32(e, 28, (uint32_t)clips.size());
  for (size_t i = 0; i < clips.size(); i++) {
    Put16(e, 32 + 8 * i, clips[i].x1), Put16(e, 34 + 8 * i, clips[i].y1);
    Put16(e, 36 + 8 * i, clips[i].x2), Put16(e, 38 + 8 * i, clips[i].y2);
  }
  return e;
}
// Builds a type 1 entry, which has a fixed size of 40 bytes: destination corners at 8 to 15, the
// colour at 16 and the raster-op index at 28. Unlike in a copy, the index sits behind the colour,
// and there is no clip list.
std::vector<uint8_t> FillEntry(int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint32_t colour,
                               uint32_t ropIndex) {
  std::vector<uint8_t> e(40, 0);
  Put32(e, 0, 40);
  Put32(e, 4, 1);
  Put16(e, 8, x1), Put16(e, 10, y1), Put16(e, 12, x2), Put16(e, 14, y2);
  Put32(e, 16, colour);
  Put32(e, 28, ropIndex);
  return e;
}
// Builds an entry with nothing but its header filled in. The size must be at least 8, or the type
// would be written past the end of the vector.
std::vector<uint8_t> TypedEntry(uint32_t type, uint32_t size) {
  std::vector<uint8_t> e(size, 0);
  Put32(e, 0, size);
  Put32(e, 4, type);
  return e;
}

class SVGARemoteTest : public testing::Test {
 protected:
  void SetUp() override {
    log.Open("svgamem");
    Msg_Reset(false);
    Msg_GetHooks(&savedHooks);
    // Starting from a copy of the saved table keeps the other hooks as they were; TearDown puts
    // the whole saved table back.
    MsgHookTable hooks = savedHooks;
    hooks.post = RecordPost;
    hooks.postLocal = RecordPost;
    Msg_SetHooks(&hooks);
    calls.clear();
    longs.clear();
    bools.clear();
    posted.clear();
    colormap.clear();
    cursorAnswer = true;
    SVGAUI_ResetForTest();
    SVGARemote_ResetForTest();
    SVGARemote_SetServerHooks(&kServer);
    SVGARemote_SetConfigSource(&kConfig);
    block = std::make_unique<StateBlock>();
    memset(block.get(), 0, sizeof *block);
    s = &block->state;
    // 64 KB is far less than the layout announced to the server, so code that touches the frame
    // buffer has to stop at fbSize. The fill value is not zero, so a test can tell cleared bytes
    // from untouched ones.
    fb.assign(1 << 16, 0x55);
    SVGAUI_AttachState(s);
    SVGAUI_Module()->fb = fb.data();
    SVGAUI_Module()->fbSize = fb.size();
  }
  // The server, configuration and message hooks and the module state outlive the fixture, so they
  // are reset here, before the state block and the frame buffer they may refer to are destroyed.
  void TearDown() override {
    SVGARemote_SetServerHooks(nullptr);
    SVGARemote_SetConfigSource(nullptr);
    Msg_SetHooks(&savedHooks);
    SVGAUI_ResetForTest();
    log.Close();
  }
  std::string LogText() { return log.Text(); }
  // Powered on with the defaults and enabled, the layout already announced.
  void Announced() {
    ASSERT_TRUE(svgaRemoteOps.powerOn(s));
    s->reg[SVGA_REG_ENABLE] = 1;
    // This first sync uses up the one-time layout announcement, and the recording is then emptied,
    // so the tests that start here see only the calls they cause themselves.
    svgaRemoteOps.syncFB(s);
    calls.clear();
  }
  // Lays the entries end to end and sets the length in bytes, not in entries. The capacity check
  // comes before the copy, so an oversized list fails the test instead of overrunning the state.
  void SetQueue(const std::vector<std::vector<uint8_t>> &entries) {
    std::vector<uint8_t> q;
    for (const auto &e : entries) q.insert(q.end(), e.begin(), e.end());
    ASSERT_LE(q.size(), sizeof s->drawQueue);
    memcpy(s->drawQueue, q.data(), q.size());
    s->drawQueueLength = (uint32_t)q.size();
  }

  svgatest::LogFile log;
  MsgHookTable savedHooks;
  std::unique_ptr<StateBlock> block;
  SVGAState *s = nullptr;
  std::vector<uint8_t> fb;
};

TEST_F(SVGARemoteTest, RegistersAFullTable) {
  SVGARemote_Register();
  EXPECT_EQ(SVGAOps_Instance(SVGA_BACKEND_REMOTE), &svgaRemoteOps);
  EXPECT_EQ(SVGAOps_FirstMissingRequired(&svgaRemoteOps), -1);
  // The object and bitmap operations are left to the software emulation.
  for (int slot = SVGAOP_DEFINE_BITMAP; slot <= SVGAOP_RECT_PIXMAP_COPY; slot++) {
    EXPECT_FALSE(SVGAOps_SlotFilled(&svgaRemoteOps, slot)) << slot;
  }
  EXPECT_TRUE(svgaRemoteOps.offscreenInit(s));
  EXPECT_FALSE(svgaRemoteOps.offscreenPut(s));
  EXPECT_EQ(svgaRemoteOps.estimateFBSize(), 0u);
  // TearDown does not undo a registration, so the test takes its table out of the slot itself.
  SVGAOps_Register(SVGA_BACKEND_REMOTE, nullptr);
}

TEST_F(SVGARemoteTest, PowerOnChoosesTheFormatFromTheConfiguration) {
  // Bytes per line is the accepted width times the bytes per pixel: 2364 x 2 = 4728 at 16 bits,
  // 2364 x 4 = 9456 at 32. A width of 4000 is cut to 2364, while 800 is kept and gives 1600. At
  // depth 8 the palette is the default. Asking for a palette at 16 posts a message but still
  // powers on, whereas a negative width fails without one.
  struct Case {
    const char *name;
    std::map<std::string, int32_t> longs;
    std::map<std::string, bool> bools;
    bool ok;
    const char *posted;  // "" for none
    uint32_t depth, bpp, bpl, red, green, blue, maxWidth;
  } cases[] = {
      {"defaults", {}, {}, true, "", 16, 16, 4728, 0xF800, 0x7E0, 0x1F, 2364},
      {"depth 24", {{"RemoteDisplay.depth", 24}}, {}, true, "", 24, 32, 9456, 0xFF0000, 0xFF00,
       0xFF, 2364},
      {"depth 15", {{"RemoteDisplay.depth", 15}}, {}, true, "", 15, 16, 4728, 0x7C00, 0x3E0, 0x1F,
       2364},
      {"depth 8", {{"RemoteDisplay.depth", 8}}, {}, true, "", 8, 8, 2364, 0xFF, 0xFF, 0xFF, 2364},
      {"8 true colour", {{"RemoteDisplay.depth", 8}}, {{"RemoteDisplay.pseudocolor", false}}, true,
       "", 8, 8, 2364, 0xE0, 0x1C, 0x03, 2364},
      {"wide", {{"RemoteDisplay.maxWidth", 4000}}, {}, true, "", 16, 16, 4728, 0xF800, 0x7E0,
       0x1F, 2364},
      {"narrow", {{"RemoteDisplay.maxWidth", 800}}, {}, true, "", 16, 16, 1600, 0xF800, 0x7E0,
       0x1F, 800},
      {"palette at 16", {{"RemoteDisplay.depth", 16}}, {{"RemoteDisplay.pseudocolor", true}}, true,
       "msg.svgaRemote.unsupportedDepth1", 16, 16, 4728, 0xFF, 0xFF, 0xFF, 2364},
      {"inconsistent", {{"RemoteDisplay.depth", 24}, {"RemoteDisplay.bpp", 16}}, {}, false,
       "msg.svgaRemote.inconsistentDepth", 0, 0, 0, 0, 0, 0, 0},
      {"bpp 12", {{"RemoteDisplay.bpp", 12}}, {}, false, "msg.svgaRemote.unsupportedBPP", 0, 0, 0,
       0, 0, 0, 0},
      {"depth 12", {{"RemoteDisplay.depth", 12}, {"RemoteDisplay.bpp", 16}}, {}, false,
       "msg.svgaRemote.unsupportedDepth", 0, 0, 0, 0, 0, 0, 0},
      {"no width", {{"RemoteDisplay.maxWidth", -5}}, {}, false, "", 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, registers left by the previous row could satisfy the checks of this one.
    memset(s, 0, sizeof *s);
    posted.clear();
    longs = c.longs;
    bools = c.bools;
    EXPECT_EQ(svgaRemoteOps.powerOn(s), c.ok);
    EXPECT_EQ(posted, *c.posted ? std::vector<std::string>{c.posted} : std::vector<std::string>{});
    if (!c.ok) continue;
    EXPECT_EQ(s->reg[SVGA_REG_DEPTH], c.depth);
    EXPECT_EQ(s->reg[SVGA_REG_BITS_PER_PIXEL], c.bpp);
    EXPECT_EQ(s->reg[SVGA_REG_BYTES_PER_LINE], c.bpl);
    EXPECT_EQ(s->reg[SVGA_REG_RED_MASK], c.red);
    EXPECT_EQ(s->reg[SVGA_REG_GREEN_MASK], c.green);
    EXPECT_EQ(s->reg[SVGA_REG_BLUE_MASK], c.blue);
    EXPECT_EQ(s->reg[SVGA_REG_MAX_WIDTH], c.maxWidth);
    EXPECT_EQ(s->reg[SVGA_REG_MAX_HEIGHT], 1773u);
    EXPECT_EQ(s->reg[SVGA_REG_WIDTH], 640u);
    EXPECT_EQ(s->reg[SVGA_REG_HEIGHT], 480u);
    // The size is reckoned at four bytes a pixel whatever the depth: 2364 x 1773 x 4 = 16765488.
    // The register holds this rounded up to whole 4096-byte pages, 16769024, while fbEnd keeps the
    // exact number.
    uint64_t fbBytes = (uint64_t)c.maxWidth * 1773 * 4;
    EXPECT_EQ(s->reg[SVGA_REG_FB_MAX_SIZE], (fbBytes + 4095) / 4096 * 4096);
    EXPECT_EQ(s->fbEnd, fbBytes);
  }
  // The defaults give the largest frame buffer there is.
  memset(s, 0, sizeof *s);
  longs.clear();
  bools.clear();
  ASSERT_TRUE(svgaRemoteOps.powerOn(s));
  EXPECT_EQ(s->reg[SVGA_REG_FB_MAX_SIZE], 16769024u);
  EXPECT_EQ(s->reg[SVGA_REG_PSEUDOCOLOR], 0u);
}

TEST_F(SVGARemoteTest, TheLayoutIsAnnouncedOnceAndAgainWhenTheFrameBufferMoves) {
  ASSERT_TRUE(svgaRemoteOps.powerOn(s));
  // Disabled: only the log line.
  EXPECT_TRUE(svgaRemoteOps.update(s, 1, 2, 4, 6));
  EXPECT_EQ(Joined(), "");
  EXPECT_NE(LogText().find("SVGARemoteUpdate with SVGA not enabled\n"), std::string::npos);
  s->reg[SVGA_REG_ENABLE] = 1;
  // Update takes two corners and the server takes a size, so (1,2)-(4,6) arrives as 3 wide and 4
  // high at (1,2). The layout, window size and origin must go out before the first dirty
  // rectangle.
  EXPECT_TRUE(svgaRemoteOps.update(s, 1, 2, 4, 6));
  EXPECT_EQ(Joined(),
            "SetFBLayout(2364,1773,p,0,0,16,4,4728,16,63488,2016,31) SetWindowSize(640,480) "
            "SetWindowOrigin(0,0) AddDirtyRect(1,2,3,4)");
  calls.clear();
  EXPECT_TRUE(svgaRemoteOps.update(s, 0, 0, 10, 10));
  EXPECT_EQ(Joined(), "AddDirtyRect(0,0,10,10)");
  calls.clear();
  std::vector<uint8_t> other(64);
  // A changed frame-buffer address alone is enough to bring the announcement back. The old pointer
  // is restored at the end because this vector dies with the test.
  SVGAUI_Module()->fb = other.data();
  svgaRemoteOps.syncFB(s);
  EXPECT_EQ(Joined(),
            "SetFBLayout(2364,1773,p,0,0,16,4,4728,16,63488,2016,31) SetWindowSize(640,480) "
            "SetWindowOrigin(0,0) Flush()");
  SVGAUI_Module()->fb = fb.data();
}

TEST_F(SVGARemoteTest, ResizeAndGeometryChangesCentreTheGuest) {
  Announced();
  s->resizePending = 1;
  s->imageRemade = 1;
  s->reg[SVGA_REG_FB_OFFSET] = 0;
  svgaRemoteOps.resizeWindow(s);
  // (2364 - 640) / 2 and (1773 - 480) / 2.
  EXPECT_EQ(s->originX, 862);
  EXPECT_EQ(s->originY, 646);
  // The offset is the centred origin in bytes: 862 pixels of 2 bytes plus 646 lines of 4728 bytes,
  // 3056012 in all. The odd height difference of 1293 is halved downwards to 646.
  EXPECT_EQ(s->reg[SVGA_REG_FB_OFFSET], 862u * 2 + 646u * 4728);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].rfind("SetFBLayout(", 0), 0u);
  EXPECT_EQ(calls.back(), "SetWindowOrigin(862,646)");
  // Clearing the border stopped at the end of the mapped frame buffer: the first rows are
  // all border.
  EXPECT_EQ(fb[0], 0);
  EXPECT_EQ(fb.back(), 0);

  calls.clear();
  // One byte above the size set at power-on is enough to be refused. The recording was emptied
  // before this call, so the final comparison also shows that the refusal sent nothing.
  EXPECT_FALSE(svgaRemoteOps.changeFBGeometry(s, 800, 600, 16769024 + 1, 1600));
  EXPECT_NE(LogText().find("SVGARemote attempt to increase frame buffer max size\nfrom 16769024 "
                           "to 16769025\n"),
            std::string::npos);
  // Lowered so that the check below can see the accepted change raise it again.
  s->imageRemade = 0;
  EXPECT_TRUE(svgaRemoteOps.changeFBGeometry(s, 800, 600, 960000, 1600));
  EXPECT_EQ(s->imageRemade, 1);
  EXPECT_EQ(s->reg[SVGA_REG_MAX_WIDTH], 800u);
  EXPECT_EQ(Joined(), "SetWindowSize(800,600)");
}

// A geometry the host refuses never reaches the server: the layout announced next still
// describes the frame there is, not one the server would read past.
TEST_F(SVGARemoteTest, ARefusedGeometryIsNeverAnnounced) {
  Announced();
  // 8192 bytes a line for 4096 lines: 32 MB, more than the frame buffer may hold.
  EXPECT_FALSE(svgaRemoteOps.changeFBGeometry(s, 4096, 4096, 16769024, 8192));
  EXPECT_EQ(s->reg[SVGA_REG_MAX_WIDTH], 2364u);
  EXPECT_EQ(s->reg[SVGA_REG_MAX_HEIGHT], 1773u);
  EXPECT_EQ(s->reg[SVGA_REG_BYTES_PER_LINE], 4728u);
  // The refusal has to come before any register is written, because a later announcement is built
  // from those registers.
  EXPECT_EQ(Joined(), "");
  std::vector<uint8_t> other(64);
  SVGAUI_Module()->fb = other.data();  // the next sync announces the layout again
  svgaRemoteOps.syncFB(s);
  EXPECT_EQ(Joined(),
            "SetFBLayout(2364,1773,p,0,0,16,4,4728,16,63488,2016,31) SetWindowSize(640,480) "
            "SetWindowOrigin(0,0) Flush()");
  SVGAUI_Module()->fb = fb.data();
}

TEST_F(SVGARemoteTest, ColormapIsSentOnlyInPaletteModeAndNeverBeyond256) {
  longs["RemoteDisplay.depth"] = 8;
  ASSERT_TRUE(svgaRemoteOps.powerOn(s));
  // The server gets one byte per component, packed with red highest. Only the low byte of each
  // 16-bit value counts, so 0x1234, 0x0056 and 0xFF78 become 0x345678.
  s->palette[1] = {0x1234, 0x0056, 0xFF78};
  svgaRemoteOps.updateColormap(s);
  EXPECT_EQ(Joined(), "SetColormap(256)");
  ASSERT_EQ(colormap.size(), 256u);
  EXPECT_EQ(colormap[1], 0x345678u);
  calls.clear();
  s->reg[SVGA_REG_DEPTH] = 31;  // hostile: 2^31 entries
  svgaRemoteOps.updateColormap(s);
  EXPECT_EQ(Joined(), "");
  EXPECT_NE(LogText().find("SVGARemoteUpdateColormap: too many colors.\n"), std::string::npos);
  s->reg[SVGA_REG_PSEUDOCOLOR] = 0;
  // The depth goes back to a valid 8 so that the cleared palette flag is the only reason left for
  // sending nothing.
  s->reg[SVGA_REG_DEPTH] = 8;
  svgaRemoteOps.updateColormap(s);
  EXPECT_EQ(Joined(), "");
}

TEST_F(SVGARemoteTest, FillsAndCopiesAreForwardedAfterTheSourceIsFlushed) {
  Announced();
  EXPECT_TRUE(svgaRemoteOps.rectFill(s, 7, 1, 2, 3, 4));
  EXPECT_TRUE(svgaRemoteOps.rectCopy(s, 1, 2, 3, 4, 5, 6));
  EXPECT_TRUE(svgaRemoteOps.rectROPFill(s, 7, 6, 1, 2, 3, 4));
  EXPECT_TRUE(svgaRemoteOps.rectROPCopy(s, 1, 2, 6, 3, 4, 5, 6));
  // The plain fill and copy go out with raster op 3; the ROP forms pass on their own, here 6,
  // which the server takes first although the operations take it after the colour or the source. A
  // Flush stands before each RectCopy, so pending updates reach the server before it copies from
  // its own picture.
  EXPECT_EQ(Joined(),
            "RectFill(3,7,1,2,3,4) Flush() RectCopy(3,1,2,3,4,5,6) Flush() RectFill(6,7,1,2,3,4) "
            "Flush() RectCopy(6,1,2,3,4,5,6)");
  calls.clear();
  s->reg[SVGA_REG_ENABLE] = 0;
  // While the display is disabled the operations still answer true: the request counts as handled,
  // is logged, and nothing is sent.
  EXPECT_TRUE(svgaRemoteOps.rectFill(s, 7, 1, 2, 3, 4));
  EXPECT_TRUE(svgaRemoteOps.rectROPCopy(s, 1, 2, 6, 3, 4, 5, 6));
  EXPECT_EQ(Joined(), "");
  EXPECT_NE(LogText().find("SVGARemote with SVGA not enabled\n"), std::string::npos);
  EXPECT_NE(LogText().find("SVGARemoteRectROPCopy with SVGA not enabled\n"), std::string::npos);
}

TEST_F(SVGARemoteTest, CursorOperationsGoToTheServer) {
  uint32_t andMask[2] = {}, xorMask[2] = {};
  svgaRemoteOps.defineCursor(s, 4, 1, 2, 3, 4, andMask, 1, xorMask, 16);
  EXPECT_TRUE(svgaRemoteOps.displayCursor(s, 4, true, 10, 20));
  // The server's answer is handed back unchanged, so the caller learns when the cursor was not
  // shown.
  cursorAnswer = false;
  EXPECT_FALSE(svgaRemoteOps.displayCursor(s, 4, false, 10, 20));
  svgaRemoteOps.displayCursorBypass(s, 1, 2, 3, 4, 5, 6);
  EXPECT_EQ(Joined(),
            "DefineCursor(4,1,2,3,4,p,1,p,16) DisplayCursor(4,1,10,20) DisplayCursor(4,0,10,20) "
            "DisplayCursorBypass(1,2,3,4,5,6)");
  // With no server attached, displayCursor must answer false and not call through a missing table.
  SVGARemote_SetServerHooks(nullptr);
  EXPECT_FALSE(svgaRemoteOps.displayCursor(s, 4, true, 10, 20));
}

TEST_F(SVGARemoteTest, DrawQueueIsForwardedPerClipAndHostileEntriesAreSkipped) {
  Announced();
  SetQueue({
      // Destination (10,10)-(30,20) from (100,200), GXcopy; one clip misses.
      CopyEntry(10, 10, 30, 20, 100, 200, 4, {{15, 12, 25, 40}, {50, 50, 60, 60}}),
      TypedEntry(3, 64),  // a path: logged and skipped
      TypedEntry(2, 8),
      FillEntry(0, 0, 5, 5, 0xABCD, 0),
      // A clip count that reaches past the entry: skipped whole.
      [] {
        auto e = CopyEntry(0, 0, 5, 5, 0, 0, 4, {{0, 0, 5, 5}});
        // The count alone is changed; the entry's size stays 40, with room for one clip. The size
        // field is what lets the walk step over the entry and reach the ones behind it.
        Put32(e, 28, 0x10000000);
        return e;
      }(),
      FillEntry(1, 1, 2, 2, 1, 99),  // a raster-op index with no function: skipped
      FillEntry(1, 1, 3, 3, 9, 1),
  });
  svgaRemoteOps.processQueue(s);
  // The first clip, cut to the destination, is (15,12)-(25,20), 10 by 8. It starts 5 right of and
  // 2 below the destination corner, so the source moves from (100,200) to (105,202). The raster-op
  // indexes 4, 0 and 1 reach the server as 3, 0 and 15.
  EXPECT_EQ(Joined(), "RectCopy(3,105,202,15,12,10,8) RectFill(0,43981,0,0,5,5) "
                      "RectFill(15,9,1,1,2,2)");
  EXPECT_NE(LogText().find("SVGARemoteProcessQueue: SVGA_DRAW_PATH_CMD not supported for remote "
                           "display\n"),
            std::string::npos);
  EXPECT_EQ(s->drawQueueLength, 0u);

  // An entry of size 0 or one past the length ends the walk.
  calls.clear();
  // A size of 0 would never move the walk forward, so it has to end there; the valid fill behind
  // it is not drawn.
  auto zero = FillEntry(0, 0, 1, 1, 0, 4);
  Put32(zero, 0, 0);
  SetQueue({FillEntry(0, 0, 1, 1, 0, 4), zero, FillEntry(0, 0, 2, 2, 0, 4)});
  svgaRemoteOps.processQueue(s);
  EXPECT_EQ(Joined(), "RectFill(3,0,0,0,1,1)");
  calls.clear();
  SetQueue({FillEntry(0, 0, 1, 1, 0, 4)});
  // SetQueue rewrote only the first 40 bytes, so the zero size of the earlier queue's second entry
  // still lies at offset 40. The walk ends there after one fill, and the length is reset to 0 all
  // the same.
  s->drawQueueLength = 0xFFFFFFFF;  // hostile: beyond the queue itself
  svgaRemoteOps.processQueue(s);
  EXPECT_EQ(Joined(), "RectFill(3,0,0,0,1,1)");
  EXPECT_EQ(s->drawQueueLength, 0u);
}

}  // namespace
