// Fills and copies, plain and through all 16 raster operations at every pixel size,
// against the per-pixel model; overlapping copies in every direction against the memmove
// rule; the unsupported-depth and out-of-range cases.
#include "raster/rop.h"

#include <gtest/gtest.h>

#include <string>

#include "raster/log_capture.h"
#include "raster/workers_param.h"
#include "raster/rop_test_model.h"

namespace {

using rop_model::Frame;

class RasterRopTest : public RasterWorkersTest {};
RASTER_INSTANTIATE_WORKERS(RasterRopTest);

// 40 columns: vector blocks (16 or 32 pixels) and a tail of 8; the pad leaves rows
// unaligned.
constexpr size_t kW = 40, kH = 12, kPad = 3;

struct FillCase {
  size_t x, y, w, h;
};
// Inside with a tail, one pixel, exact blocks, whole lines that touch (one long span).
constexpr FillCase kFillCases[] = {{3, 2, 35, 7}, {5, 5, 1, 1}, {0, 0, 16, 3}, {0, 1, 32, 2}, {1, 4, 17, 1}};

TEST_P(RasterRopTest, FillEveryRopAndPixelSizeMatchesModel) {
  std::mt19937 rng(7);
  for (int bpp = 1; bpp <= 4; bpp++) {
    for (uint32_t rop = 0; rop < 16; rop++) {
      for (const FillCase &c : kFillCases) {
        Frame got = rop_model::RandomFrame(kW, kH, bpp, kPad, rng);
        Frame want = got;
        const uint32_t pixel = rng();
        Raster_ROPFillRect(got.bytes.data(), got.bytesPerLine, bpp, pixel, rop, c.x, c.y, c.w, c.h);
        rop_model::Fill(want, pixel, rop, c.x, c.y, c.w, c.h);
        ASSERT_EQ(got.bytes, want.bytes) << "bpp " << bpp << " rop " << rop << " rect " << c.x << "," << c.y
                                         << " " << c.w << "x" << c.h;
      }
    }
  }
}

TEST_P(RasterRopTest, FillOfWholeContiguousFrame) {
  std::mt19937 rng(8);
  for (int bpp = 1; bpp <= 4; bpp++) {
    for (uint32_t rop : {3u, 6u, 10u}) {
      Frame got = rop_model::RandomFrame(kW, kH, bpp, 0, rng);
      Frame want = got;
      Raster_ROPFillRect(got.bytes.data(), got.bytesPerLine, bpp, 0x12345678, rop, 0, 0, kW, kH);
      rop_model::Fill(want, 0x12345678, rop, 0, 0, kW, kH);
      ASSERT_EQ(got.bytes, want.bytes) << "bpp " << bpp << " rop " << rop;
    }
  }
}

// Rows of a few thousand bytes take the long-fill path; odd starts and lengths leave
// pixels before and after its whole words.
TEST_P(RasterRopTest, LongRowFillsMatchModel) {
  std::mt19937 rng(15);
  for (int bpp = 1; bpp <= 4; bpp++) {
    for (const FillCase &c : {FillCase{1, 1, 1097, 3}, FillCase{0, 0, 1100, 4}, FillCase{3, 2, 1030, 1}}) {
      Frame got = rop_model::RandomFrame(1100, 4, bpp, c.x == 0 ? 0 : kPad, rng);
      Frame want = got;
      Raster_FillRect(got.bytes.data(), got.bytesPerLine, bpp, 0x9ABCDEF1, c.x, c.y, c.w, c.h);
      rop_model::Fill(want, 0x9ABCDEF1, RASTER_ROP_COPY, c.x, c.y, c.w, c.h);
      ASSERT_EQ(got.bytes, want.bytes) << "bpp " << bpp << " width " << c.w;
    }
  }
}

TEST_P(RasterRopTest, PlainFillIsCopyFill) {
  std::mt19937 rng(9);
  for (int bpp = 1; bpp <= 4; bpp++) {
    Frame got = rop_model::RandomFrame(kW, kH, bpp, kPad, rng);
    Frame want = got;
    Raster_FillRect(got.bytes.data(), got.bytesPerLine, bpp, 0xA1B2C3D4, 2, 1, 37, 9);
    rop_model::Fill(want, 0xA1B2C3D4, RASTER_ROP_COPY, 2, 1, 37, 9);
    ASSERT_EQ(got.bytes, want.bytes) << "bpp " << bpp;
  }
}

TEST_P(RasterRopTest, SetWritesAllOnesOnlyInPixelBytes) {
  uint8_t fb3[3 * 4 + 1] = {};
  Raster_ROPFillRect(fb3, sizeof fb3, 3, 0, RASTER_ROP_SET, 0, 0, 4, 1);
  for (size_t i = 0; i < 12; i++) EXPECT_EQ(fb3[i], 0xFF) << i;
  EXPECT_EQ(fb3[12], 0);
  uint16_t fb2[3] = {};
  Raster_ROPFillRect(fb2, sizeof fb2, 2, 0, RASTER_ROP_SET, 1, 0, 1, 1);
  EXPECT_EQ(fb2[0], 0);
  EXPECT_EQ(fb2[1], 0xFFFF);
  EXPECT_EQ(fb2[2], 0);
}

TEST_P(RasterRopTest, InvertTwiceRestoresAndNoopChangesNothing) {
  std::mt19937 rng(10);
  for (int bpp = 1; bpp <= 4; bpp++) {
    Frame f = rop_model::RandomFrame(kW, kH, bpp, kPad, rng);
    const std::vector<uint8_t> before = f.bytes;
    Raster_ROPFillRect(f.bytes.data(), f.bytesPerLine, bpp, 0, RASTER_ROP_INVERT, 1, 1, 30, 10);
    EXPECT_NE(f.bytes, before);
    Raster_ROPFillRect(f.bytes.data(), f.bytesPerLine, bpp, 0, RASTER_ROP_INVERT, 1, 1, 30, 10);
    EXPECT_EQ(f.bytes, before);
    Raster_ROPFillRect(f.bytes.data(), f.bytesPerLine, bpp, 0xFFFFFFFF, RASTER_ROP_NOOP, 0, 0, kW, kH);
    EXPECT_EQ(f.bytes, before);
  }
}

// Offsets of the destination from the source: every direction, overlaps smaller than one
// vector block (where a wrong walk shows first), identity and a copy far away.
struct Move {
  int dx, dy;
};
constexpr Move kMoves[] = {{5, 5}, {-5, -5}, {5, 0}, {-5, 0}, {0, 5}, {0, -5}, {5, -5}, {-5, 5},
                           {1, 0}, {-1, 0}, {3, 0},  {0, 1},  {0, 0}, {1, 1},  {-2, 3}, {-20, -6}};

TEST_P(RasterRopTest, CopyEveryRopPixelSizeAndDirectionMatchesModel) {
  std::mt19937 rng(11);
  constexpr size_t kFw = 64, kFh = 24;
  for (int bpp = 1; bpp <= 4; bpp++) {
    for (uint32_t rop = 0; rop < 16; rop++) {
      for (const Move &m : kMoves) {
        // Source at (20, 8), 37 x 8: vector blocks and a tail of 5 pixels.
        const size_t sx = 20, sy = 8, w = 37, h = 8;
        const size_t dx = sx + m.dx, dy = sy + m.dy;
        Frame got = rop_model::RandomFrame(kFw, kFh, bpp, kPad, rng);
        Frame want = got;
        Raster_ROPCopyRect(got.bytes.data(), got.bytesPerLine, bpp, sx, sy, rop, dx, dy, w, h);
        rop_model::Copy(want, sx, sy, rop, dx, dy, w, h);
        ASSERT_EQ(got.bytes, want.bytes) << "bpp " << bpp << " rop " << rop << " move " << m.dx << "," << m.dy;
      }
    }
  }
}

TEST_P(RasterRopTest, PlainCopyFollowsMemmoveRuleInEveryDirection) {
  std::mt19937 rng(12);
  for (int bpp = 1; bpp <= 4; bpp++) {
    for (const Move &m : kMoves) {
      Frame got = rop_model::RandomFrame(64, 24, bpp, kPad, rng);
      Frame want = got;
      Raster_CopyRect(got.bytes.data(), got.bytesPerLine, bpp, 20, 8, 20 + m.dx, 8 + m.dy, 37, 8);
      rop_model::Copy(want, 20, 8, RASTER_ROP_COPY, 20 + m.dx, 8 + m.dy, 37, 8);
      ASSERT_EQ(got.bytes, want.bytes) << "bpp " << bpp << " move " << m.dx << "," << m.dy;
    }
  }
}

// The documented cases on a 10 x 10 block: the destination must equal the source as it
// was before the copy.
TEST_P(RasterRopTest, OverlappingCopyOfBlockEqualsSourceBefore) {
  const struct {
    size_t sx, sy, dx, dy;
  } cases[] = {{0, 0, 5, 5}, {5, 0, 0, 0}, {0, 0, 5, 0}, {0, 5, 5, 0}};
  std::mt19937 rng(13);
  for (const auto &c : cases) {
    for (int bpp = 1; bpp <= 4; bpp++) {
      Frame f = rop_model::RandomFrame(16, 16, bpp, 0, rng);
      Frame before = f;
      Raster_CopyRect(f.bytes.data(), f.bytesPerLine, bpp, c.sx, c.sy, c.dx, c.dy, 10, 10);
      for (size_t j = 0; j < 10; j++)
        ASSERT_EQ(0, memcmp(f.At(c.dx, c.dy + j), before.At(c.sx, c.sy + j), 10 * bpp))
            << "bpp " << bpp << " row " << j << " from " << c.sx << "," << c.sy << " to " << c.dx << "," << c.dy;
    }
  }
}

// Whole lines that touch move as one span; up and down by less than the height.
TEST_P(RasterRopTest, CopyOfWholeLinesUpAndDown) {
  std::mt19937 rng(14);
  for (int bpp = 1; bpp <= 4; bpp++) {
    for (uint32_t rop : {3u, 6u}) {
      for (int dy : {-3, 3}) {
        Frame got = rop_model::RandomFrame(20, 12, bpp, 0, rng);
        Frame want = got;
        const size_t sy = 3, ty = sy + dy;
        Raster_ROPCopyRect(got.bytes.data(), got.bytesPerLine, bpp, 0, sy, rop, 0, ty, 20, 6);
        rop_model::Copy(want, 0, sy, rop, 0, ty, 20, 6);
        ASSERT_EQ(got.bytes, want.bytes) << "bpp " << bpp << " rop " << rop << " dy " << dy;
      }
    }
  }
}

class RasterRopLogTest : public ::testing::Test {
 protected:
  size_t Count(const std::string &text) { return log_.Count(text); }
  RasterLogCapture log_;
};

TEST_F(RasterRopLogTest, UnsupportedPixelSizeLogsOnceAndDrawsNothing) {
  for (int bpp : {0, 5}) {
    std::vector<uint8_t> fb(256, 0x5A);
    const size_t before = Count("Raster: Unsupported frame buffer depth\n");
    Raster_FillRect(fb.data(), 32, bpp, 0, 0, 0, 4, 4);
    EXPECT_EQ(Count("Raster: Unsupported frame buffer depth\n"), before + 1) << bpp;
    Raster_ROPCopyRect(fb.data(), 32, bpp, 0, 0, RASTER_ROP_SET, 1, 1, 4, 4);
    EXPECT_EQ(Count("Raster: Unsupported frame buffer depth\n"), before + 2) << bpp;
    EXPECT_EQ(fb, std::vector<uint8_t>(256, 0x5A));
  }
}

TEST_F(RasterRopLogTest, RopAbove15AndEmptyRectanglesDrawNothingSilently) {
  std::vector<uint8_t> fb(256, 0x5A);
  Raster_ROPFillRect(fb.data(), 32, 2, 0, 16, 0, 0, 4, 4);
  Raster_ROPCopyRect(fb.data(), 32, 2, 0, 0, 16, 1, 1, 4, 4);
  Raster_ROPFillRect(fb.data(), 32, 2, 0, 0xFFFFFFFF, 0, 0, 4, 4);
  Raster_FillRect(fb.data(), 32, 4, 0, 0, 0, 0, 4);
  Raster_CopyRect(fb.data(), 32, 4, 0, 0, 1, 1, 4, 0);
  EXPECT_EQ(fb, std::vector<uint8_t>(256, 0x5A));
  EXPECT_EQ(Count("Raster"), 0u);
}

}  // namespace
