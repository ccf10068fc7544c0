// The object transfers of a save and restore against a recording back end: bitmaps,
// pixmaps and cursors read out and written back in pieces (a cursor's piece may straddle
// its two masks), the back end's define operation once the last byte is back, and hostile
// ids, offsets, lengths and kinds refused without touching the window or the object.
#include "display/svgaxfer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "display/svga.h"
#include "display/svgaemulate.h"
#include "svga_fake.h"
#include "svga_logfile.h"

namespace {

using svgatest::Fake;

// The alignment is stated here so that it holds whatever SVGAState's own would be; the fixture
// keeps the whole state in one heap block that can be cleared in a single step.
struct alignas(8) StateBlock {
  SVGAState state;
};

class SVGAXferTest : public testing::Test {
 protected:
  void SetUp() override {
    static int tests = 0;
    // The counter lives as long as the process, so each test gets a log name of its own and reads
    // none of another test's lines.
    log.Open(("svgaxfer" + std::to_string(tests++)).c_str());
    SVGAUI_ResetForTest();
    Fake().Reset();
    block = std::make_unique<StateBlock>();
    memset(block.get(), 0, sizeof *block);
    s = &block->state;
    // The pixmaps and cursors that these tests expect to be accepted have this same depth of 16.
    s->reg[SVGA_REG_BITS_PER_PIXEL] = 16;
    SVGAUIModule *m = SVGAUI_Module();
    SVGAUI_AttachState(s);
    m->ops = svgatest::FullTable();
    m->poweredOn = true;
    // The module gets a bare pointer to the fixture's array: what a Get leaves there the test
    // reads, and what a Put takes the test has written first.
    m->transport = transport;
    // calloc leaves the slots zeroed, so an id that a test has not defined starts out empty.
    m->objects = static_cast<SVGAObject *>(calloc(SVGA_GUEST_OBJECTS, sizeof(SVGAObject)));
    m->internalObjects =
        static_cast<SVGAObject *>(calloc(SVGA_INTERNAL_OBJECTS, sizeof(SVGAObject)));
  }
  // Both tables are walked over their full range, used or not, and before the module is reset,
  // while it still has the tables that SetUp gave it.
  void TearDown() override {
    for (uint32_t id = 0; id < SVGA_GUEST_OBJECTS; id++) SVGAEmulate_FreeHook(id, true);
    for (uint32_t id = 0; id < SVGA_INTERNAL_OBJECTS; id++) SVGAEmulate_FreeHook(id, false);
    SVGAUI_ResetForTest();
    log.Close();
  }
  // Words differ by multiples of 0x01010101, which is odd, so no word repeats within a pattern and
  // a piece put back at the wrong word shows up. Seed 1 starts 0x9E3779B9, 0x9F387ABA; other seeds
  // start elsewhere, which tells the objects apart.
  static std::vector<uint32_t> Pattern(size_t words, uint32_t seed) {
    std::vector<uint32_t> w(words);
    for (size_t i = 0; i < words; i++) w[i] = seed * 0x9E3779B9u + (uint32_t)i * 0x01010101u;
    return w;
  }
  // Moves `size` bytes out through the window in pieces of at most `piece` bytes.
  template <typename Get>
  std::vector<uint8_t> ReadOut(Get get, uint32_t size, uint32_t piece) {
    std::vector<uint8_t> out;
    for (uint32_t at = 0; at < size; at += piece) {
      // The last piece is cut to what is left: 1440 bytes in pieces of 1000 go as 1000 and 440.
      uint32_t n = std::min(piece, size - at);
      EXPECT_TRUE(get((int32_t)at, (int32_t)n));
      // The bytes must be saved before the next request, which reuses the window from its start.
      out.insert(out.end(), transport, transport + n);
    }
    return out;
  }
  template <typename Put>
  void WriteBack(Put put, const std::vector<uint8_t> &bytes, uint32_t piece) {
    for (uint32_t at = 0; at < bytes.size(); at += piece) {
      uint32_t n = std::min<uint32_t>(piece, (uint32_t)bytes.size() - at);
      // The window has to hold the piece before the request is made, since the request passes only
      // an offset and a length.
      memcpy(transport, bytes.data() + at, n);
      EXPECT_TRUE(put((int32_t)at, (int32_t)n));
    }
  }
  int Calls(const std::string &prefix) {
    int n = 0;
    // rfind with position 0 can match only at the start of the string, so this counts the recorded
    // calls that begin with the prefix; a short one such as "Define" covers every kind of object.
    for (const std::string &c : Fake().calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  svgatest::LogFile log;
  std::unique_ptr<StateBlock> block;
  // Points into block, which owns the state.
  SVGAState *s = nullptr;
  alignas(8) uint8_t transport[SVGA_TRANSPORT_SIZE];
};

TEST_F(SVGAXferTest, BitmapsAndPixmapsGoOutAndComeBackWhole) {
  // 100 x 90 bitmap: 16 bytes a row, 1440 bytes; a 70 x 50 pixmap at 16 bits: 7000 bytes.
  const std::vector<uint32_t> bits = Pattern(4 * 90, 1), pix = Pattern(1750, 2);
  ASSERT_TRUE(SVGAEmulate_DefineBitmap(s, 3, true, 100, 90, bits.data()));
  ASSERT_TRUE(SVGAEmulate_DefinePixmap(s, 4, true, 70, 50, 16, pix.data()));

  int32_t w = 0, h = 0, d = 0;
  SVGAUI_GetBitmapDimensions(3, 1, &w, &h);
  EXPECT_EQ(std::vector<int32_t>({w, h}), std::vector<int32_t>({100, 90}));
  std::vector<uint8_t> bitmapBytes =
      ReadOut([](int32_t o, int32_t n) { return SVGAUI_GetBitmapData(3, 1, o, n); }, 1440, 1000);
  SVGAUI_GetPixmapDimensions(4, 1, &w, &h, &d);
  EXPECT_EQ(std::vector<int32_t>({w, h, d}), std::vector<int32_t>({70, 50, 16}));
  std::vector<uint8_t> pixmapBytes = ReadOut(
      [](int32_t o, int32_t n) { return SVGAUI_GetPixmapData(4, 1, o, n); }, 7000, 4096);
  // The same bytes feed the restore below, so a bad read-out ends the test here instead of showing
  // up again as a restore error.
  ASSERT_EQ(memcmp(bitmapBytes.data(), bits.data(), 1440), 0);
  ASSERT_EQ(memcmp(pixmapBytes.data(), pix.data(), 7000), 0);

  // A restore into fresh ids: made without bits, filled piece by piece, and the back end
  // told once, when the last piece is in.
  ASSERT_TRUE(SVGAUI_PutBitmap(7, 1, 100, 90));
  ASSERT_TRUE(SVGAUI_PutPixmap(8, 1, 70, 50, 16));
  WriteBack([](int32_t o, int32_t n) { return SVGAUI_PutBitmapData(7, 1, o, n); }, bitmapBytes,
            500);
  WriteBack([](int32_t o, int32_t n) { return SVGAUI_PutPixmapData(8, 1, o, n); }, pixmapBytes,
            3000);
  // The objects read out had ids 3 and 4, so only the restored ones can match. A count of one also
  // means that the earlier pieces, 500 and 500 of the bitmap's 1440 bytes, did not trigger the
  // call.
  EXPECT_EQ(Calls("DefineBitmap(7,100,90,p)"), 1);
  EXPECT_EQ(Calls("DefinePixmap(8,70,50,16,p)"), 1);
  const SVGAImage *b = SVGAEmulate_Image(7, true, SVGA_OBJECT_BITMAP);
  const SVGAImage *p = SVGAEmulate_Image(8, true, SVGA_OBJECT_PIXMAP);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(p, nullptr);
  // Compared with the original pattern in the object's own storage, not through another read-out,
  // so errors that cancel out between Get and Put cannot hide.
  EXPECT_EQ(memcmp(b->bits, bits.data(), 1440), 0);
  EXPECT_EQ(memcmp(p->bits, pix.data(), 7000), 0);
}

TEST_F(SVGAXferTest, CursorBytesAreTheAndMaskThenTheXorMask) {
  // 12 x 5 at 16 bits: each mask 24 bytes a row, 120 bytes.
  std::vector<uint32_t> andBits(5, 0), xorBits = Pattern(30, 3);
  // Stored low byte first, odd rows begin FF F0 and even rows 00 0F. The even rows thus set only
  // columns 12 to 15, beyond the 12-pixel width, and those bits must not reach the expanded mask.
  for (int row = 0; row < 5; row++) andBits[row] = row % 2 ? 0x0000F0FFu : 0x00000F00u;
  ASSERT_TRUE(SVGAEmulate_DefineCursor(s, 6, true, 3, 2, 12, 5, andBits.data(), 1,
                                       xorBits.data(), 16));
  int32_t hx, hy, w, h, d;
  SVGAUI_GetCursorDimensions(6, 1, &hx, &hy, &w, &h, &d);
  EXPECT_EQ(std::vector<int32_t>({hx, hy, w, h, d}), std::vector<int32_t>({3, 2, 12, 5, 16}));
  // Pieces of 50 bytes: the third straddles the two masks.
  std::vector<uint8_t> bytes =
      ReadOut([](int32_t o, int32_t n) { return SVGAUI_GetCursorData(6, 1, o, n); }, 240, 50);
  const SVGACursorObject *c = SVGAEmulate_Cursor(6, true);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(memcmp(bytes.data(), c->andMask.bits, 120), 0);
  EXPECT_EQ(memcmp(bytes.data() + 120, xorBits.data(), 120), 0);
  // The 1-bit mask expanded: row 0 (bytes 00 0F) has its 12 pixels clear, row 1 (bytes
  // FF F0) all set.
  for (int i = 0; i < 24; i++) {
    EXPECT_EQ(c->andMask.bits[i], 0x00) << i;
    EXPECT_EQ(c->andMask.bits[24 + i], 0xFF) << i;
  }

  ASSERT_TRUE(SVGAUI_PutCursor(9, 1, 3, 2, 12, 5, 16));
  // The hot spot and size are in the device state as soon as the cursor is made, before any of its
  // bytes arrive.
  EXPECT_EQ(std::vector<uint32_t>({s->cursorHotX, s->cursorHotY, s->cursorWidth, s->cursorHeight}),
            std::vector<uint32_t>({3, 2, 12, 5}));
  // Pieces of 70 put the join of the masks at byte 120 inside the second piece, 70 to 139, where
  // the read-out had it in its third.
  WriteBack([](int32_t o, int32_t n) { return SVGAUI_PutCursorData(9, 1, o, n); }, bytes, 70);
  // Both masks are handed over at depth 16: the AND mask was defined with 1 bit but travels in its
  // expanded form.
  EXPECT_EQ(Calls("DefineCursor(9,3,2,12,5,p,16,p,16)"), 1);
  const SVGACursorObject *r = SVGAEmulate_Cursor(9, true);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(memcmp(r->andMask.bits, c->andMask.bits, 120), 0);
  EXPECT_EQ(memcmp(r->xorMask.bits, c->xorMask.bits, 120), 0);
}

TEST_F(SVGAXferTest, HostileRequestsAreRefusedWithoutTouchingAnything) {
  const std::vector<uint32_t> bits = Pattern(4 * 90, 1);
  ASSERT_TRUE(SVGAEmulate_DefineBitmap(s, 3, true, 100, 90, bits.data()));  // 1440 bytes
  ASSERT_TRUE(SVGAEmulate_DefinePixmap(s, 5, false, 2, 2, 16, nullptr));    // internal, 8 bytes
  struct Case {
    const char *name;
    // A plain function pointer, so the lambdas below cannot capture and each carries its ids and
    // sizes as constants.
    bool (*call)(void);
    const char *logLine;
  };
  // The limits are approached closely where it matters: 1437 + 4 is 1441, one byte past the
  // bitmap's 1440. 0x7FFFFFFF twice adds up to 0xFFFFFFFE, which is -2 as a signed 32-bit number
  // and would pass a simple comparison with the size.
  const Case cases[] = {
      {"negative id", [] { return SVGAUI_GetBitmapData(-1, 1, 0, 4); }, "no such object"},
      {"id past the guest table", [] { return SVGAUI_PutBitmapData(500, 1, 0, 4); },
       "no such object"},
      {"id past the internal table", [] { return SVGAUI_GetPixmapData(32, 0, 0, 4); },
       "no such object"},
      {"a bitmap asked for as a pixmap", [] { return SVGAUI_GetPixmapData(3, 1, 0, 4); },
       "no such object"},
      {"a bitmap asked for as a cursor", [] { return SVGAUI_GetCursorData(3, 1, 0, 4); },
       "no such cursor"},
      {"negative offset", [] { return SVGAUI_GetBitmapData(3, 1, -4, 4); }, "outside the"},
      {"piece past the end", [] { return SVGAUI_PutBitmapData(3, 1, 1437, 4); }, "outside the"},
      {"piece larger than the window", [] { return SVGAUI_GetBitmapData(3, 1, 0, 4097); },
       "outside the"},
      {"offset and length that wrap 32 bits",
       [] { return SVGAUI_GetBitmapData(3, 1, 0x7FFFFFFF, 0x7FFFFFFF); }, "outside the"},
      {"internal pixmap past its 8 bytes", [] { return SVGAUI_PutPixmapData(5, 0, 4, 8); },
       "outside the"},
      {"bitmap of negative size", [] { return SVGAUI_PutBitmap(4, 1, -1, 5); }, "refused"},
      {"pixmap of depth 5", [] { return SVGAUI_PutPixmap(4, 1, 5, 5, 5); }, "refused"},
      {"cursor of 40000 columns", [] { return SVGAUI_PutCursor(4, 1, 0, 0, 40000, 1, 16); },
       "refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case, so that any byte a refused read writes stands out.
    memset(transport, 0xEE, sizeof transport);
    const std::string before = log.Text();
    EXPECT_FALSE(c.call());
    // The log grows over the whole test; cutting off the earlier text makes sure that this very
    // call wrote the expected line.
    const std::string added = log.Text().substr(before.size());
    EXPECT_NE(added.find(c.logLine), std::string::npos) << added;
    for (uint8_t byte : transport) ASSERT_EQ(byte, 0xEE);
  }
  const SVGAImage *b = SVGAEmulate_Image(3, true, SVGA_OBJECT_BITMAP);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(memcmp(b->bits, bits.data(), 1440), 0) << "a refused piece changed the bitmap";
  // Id 4 is the one the refused Put requests named, and no bitmap may be left there.
  EXPECT_EQ(SVGAEmulate_Image(4, true, SVGA_OBJECT_BITMAP), nullptr);
  // This covers the two set-up objects as well: defining them directly through SVGAEmulate is not
  // expected to reach the back end's table.
  EXPECT_EQ(Calls("Define"), 0);
  // Starting from 1 shows that the call itself writes the zeros for an id out of range.
  int32_t w = 1, h = 1;
  SVGAUI_GetBitmapDimensions(600, 1, &w, &h);
  EXPECT_EQ(std::vector<int32_t>({w, h}), std::vector<int32_t>({0, 0}));
}

}  // namespace
