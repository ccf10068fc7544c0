// Tiling (plain and through every rop) against the per-pixel model, the tile phase, XOR
// tiling twice, the refused empty tile; bitmap expansion against a bit-by-bit model, its
// nibble table and the rows it may read.
#include "raster/tile.h"

#include <gtest/gtest.h>

#include <string>

#include "raster/log_capture.h"
#include "raster/workers_param.h"
#include "raster/rop.h"
#include "raster/rop_test_model.h"

namespace {

using rop_model::Frame;

class RasterTileTest : public RasterWorkersTest {};
RASTER_INSTANTIATE_WORKERS(RasterTileTest);

struct TileCase {
  uint32_t tw, th, originX, originY;
  size_t dx, dy, w, h;
};
constexpr TileCase kTileCases[] = {
    {4, 4, 5, 6, 2, 1, 10, 10},                    // the documented case: phase (1, 2)
    {4, 4, 8, 12, 0, 0, 10, 10},                   // origin a multiple of the tile: phase (0, 0)
    {7, 3, 0xFFFFFFFF, 0xFFFFFFFE, 3, 2, 37, 9},   // origins near the top of the range
    {40, 12, 0, 0, 1, 1, 37, 9},                   // tile larger than the rectangle: one block
    {1, 1, 0, 0, 0, 0, 19, 3},                     // one pixel repeated
    {19, 2, 3, 1, 0, 3, 41, 5},                    // blocks wider than 16 pixels
    {37, 2, 2, 1, 0, 3, 45, 5},                    // and wider than 32
};

TEST_P(RasterTileTest, TileEveryRopAndPixelSizeMatchesModel) {
  std::mt19937 rng(21);
  for (int bpp = 1; bpp <= 4; bpp++) {
    for (const TileCase &c : kTileCases) {
      Frame tile = rop_model::RandomFrame(c.tw, c.th, bpp, 2, rng);
      for (uint32_t rop = 0; rop <= 16; rop++) {
        Frame got = rop_model::RandomFrame(48, 16, bpp, 3, rng);
        Frame want = got;
        if (rop == 16) {
          Raster_TileRect(got.bytes.data(), got.bytesPerLine, tile.bytes.data(), tile.bytesPerLine, bpp, c.originX,
                          c.originY, c.tw, c.th, c.dx, c.dy, c.w, c.h);
          rop_model::Tile(want, tile, c.originX, c.originY, c.tw, c.th, RASTER_ROP_COPY, c.dx, c.dy, c.w, c.h);
        } else {
          Raster_ROPTileRect(got.bytes.data(), got.bytesPerLine, tile.bytes.data(), tile.bytesPerLine, bpp,
                             c.originX, c.originY, c.tw, c.th, rop, c.dx, c.dy, c.w, c.h);
          rop_model::Tile(want, tile, c.originX, c.originY, c.tw, c.th, rop, c.dx, c.dy, c.w, c.h);
        }
        ASSERT_EQ(got.bytes, want.bytes) << "bpp " << bpp << (rop == 16 ? " plain" : " rop ") << (rop == 16 ? 0 : rop)
                                         << " tile " << c.tw << "x" << c.th << " origin " << c.originX << ","
                                         << c.originY;
      }
    }
  }
}

// Rows far wider than a small tile, so that one row takes the tile's pattern many times
// over in long runs, and the runs meet at every phase.
TEST_P(RasterTileTest, SmallTilesAcrossWideRowsMatchModel) {
  std::mt19937 rng(22);
  const TileCase cases[] = {
      {8, 8, 3, 5, 1, 2, 1090, 17},  // the common 8 x 8 tile
      {3, 5, 7, 1, 5, 0, 1093, 19},  // a width that no run length is a multiple of
      {8, 70, 0, 9, 0, 1, 1097, 18}, // taller than a run buffer holds
  };
  for (int bpp = 1; bpp <= 4; bpp++) {
    for (const TileCase &c : cases) {
      Frame tile = rop_model::RandomFrame(c.tw, c.th, bpp, 2, rng);
      for (uint32_t rop : {uint32_t{RASTER_ROP_COPY}, uint32_t{RASTER_ROP_XOR}}) {
        Frame got = rop_model::RandomFrame(1100, 20, bpp, 3, rng);
        Frame want = got;
        Raster_ROPTileRect(got.bytes.data(), got.bytesPerLine, tile.bytes.data(), tile.bytesPerLine, bpp, c.originX,
                           c.originY, c.tw, c.th, rop, c.dx, c.dy, c.w, c.h);
        rop_model::Tile(want, tile, c.originX, c.originY, c.tw, c.th, rop, c.dx, c.dy, c.w, c.h);
        ASSERT_EQ(got.bytes, want.bytes) << "bpp " << bpp << " rop " << rop << " tile " << c.tw << "x" << c.th;
      }
    }
  }
}

TEST_P(RasterTileTest, CornerShowsPhasePixel) {
  // Tile pixel (x, y) holds the value 16 * y + x.
  uint8_t tile[16];
  for (uint8_t i = 0; i < 16; i++) tile[i] = static_cast<uint8_t>((i / 4) * 16 + i % 4);
  uint8_t fb[10 * 10] = {};
  Raster_TileRect(fb, 10, tile, 4, 1, 5, 6, 4, 4, 0, 0, 10, 10);
  EXPECT_EQ(fb[0], 0x21);   // (1, 2)
  EXPECT_EQ(fb[3], 0x20);   // column 3 wraps to tile column 0
  EXPECT_EQ(fb[20], 0x01);  // row 2 wraps to tile row 0
  Raster_TileRect(fb, 10, tile, 4, 1, 8, 12, 4, 4, 0, 0, 10, 10);
  EXPECT_EQ(fb[0], 0x00);
}

TEST_P(RasterTileTest, XorTilingTwiceRestores) {
  std::mt19937 rng(22);
  for (int bpp = 1; bpp <= 4; bpp++) {
    Frame tile = rop_model::RandomFrame(5, 3, bpp, 0, rng);
    Frame f = rop_model::RandomFrame(40, 12, bpp, 1, rng);
    const std::vector<uint8_t> before = f.bytes;
    Raster_ROPTileRect(f.bytes.data(), f.bytesPerLine, tile.bytes.data(), tile.bytesPerLine, bpp, 2, 1, 5, 3,
                       RASTER_ROP_XOR, 1, 1, 37, 10);
    EXPECT_NE(f.bytes, before);
    Raster_ROPTileRect(f.bytes.data(), f.bytesPerLine, tile.bytes.data(), tile.bytesPerLine, bpp, 2, 1, 5, 3,
                       RASTER_ROP_XOR, 1, 1, 37, 10);
    EXPECT_EQ(f.bytes, before) << bpp;
  }
}

TEST(RasterTileRefuseTest, EmptyTileAndBadPixelSizeAreRefused) {
  RasterLogCapture log;
  std::vector<uint8_t> fb(400, 0x5A);
  const uint8_t tile[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Raster_TileRect(fb.data(), 40, tile, 4, 1, 1, 1, 0, 4, 0, 0, 8, 8);
  Raster_ROPTileRect(fb.data(), 40, tile, 4, 1, 1, 1, 4, 0, RASTER_ROP_COPY, 0, 0, 8, 8);
  EXPECT_EQ(log.Count("Raster: Empty tile 0x4 refused\n"), 1u) << log.Text();
  EXPECT_EQ(log.Count("Raster: Empty tile 4x0 refused\n"), 1u) << log.Text();
  Raster_TileRect(fb.data(), 40, tile, 4, 5, 1, 1, 2, 2, 0, 0, 8, 8);
  Raster_ROPTileRect(fb.data(), 40, tile, 4, 5, 1, 1, 2, 2, RASTER_ROP_COPY, 0, 0, 8, 8);
  EXPECT_EQ(log.Count("Raster: Unsupported frame buffer depth\n"), 2u) << log.Text();
  Raster_ROPTileRect(fb.data(), 40, tile, 4, 1, 1, 1, 2, 2, 16, 0, 0, 8, 8);
  EXPECT_EQ(fb, std::vector<uint8_t>(400, 0x5A));
}

// Expansion: pixel (x, y) is fg when bit 7 - x % 8 of byte x / 8 of row y is set.
void ModelExpand(const std::vector<uint8_t> &bits, size_t bitsPerRow, Frame &f, size_t w, size_t h, uint32_t fg,
                 uint32_t bg) {
  for (size_t y = 0; y < h; y++)
    for (size_t x = 0; x < w; x++) {
      const uint32_t v = (bits[y * bitsPerRow + x / 8] >> (7 - x % 8)) & 1 ? fg : bg;
      for (int k = 0; k < f.bpp; k++) f.At(x, y)[k] = static_cast<uint8_t>(v >> (8 * k));
    }
}

TEST(RasterBitmapTest, ExpandBitmapMatchesModelWithinExactRows) {
  std::mt19937 rng(23);
  for (int bpp = 1; bpp <= 4; bpp++) {
    for (size_t w = 1; w <= 21; w++) {
      const size_t h = 3, bitsPerRow = (w + 7) / 8;
      // Exactly the rows given, on the heap: a read past them is caught by the sanitizer.
      std::vector<uint8_t> bits(bitsPerRow * h);
      for (uint8_t &b : bits) b = static_cast<uint8_t>(rng());
      Frame got = rop_model::RandomFrame(w, h, bpp, 2, rng);
      Frame want = got;
      Raster_ExpandBitmap(bits.data(), bitsPerRow, got.bytes.data(), got.bytesPerLine, bpp, w, h, 0x11223344,
                          0xA5B6C7D8);
      ModelExpand(bits, bitsPerRow, want, w, h, 0x11223344, 0xA5B6C7D8);
      ASSERT_EQ(got.bytes, want.bytes) << "bpp " << bpp << " width " << w;
    }
  }
}

TEST(RasterBitmapTest, ExpandBitmapDescribedPatterns) {
  const struct {
    uint8_t byte;
    uint32_t width;
    const char *pattern;  // F foreground, B background
  } cases[] = {{0xA5, 8, "FBFBBFBF"}, {0xFC, 6, "FFFFFF"}, {0xA0, 3, "FBF"}, {0x0F, 4, "BBBB"}, {0x50, 5, "BFBFB"}};
  for (const auto &c : cases) {
    uint8_t out[9];
    memset(out, '-', sizeof out);
    Raster_ExpandBitmap(&c.byte, 1, out, sizeof out, 1, c.width, 1, 'F', 'B');
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), c.width), c.pattern) << std::hex << int(c.byte);
    EXPECT_EQ(out[c.width], '-');
  }
}

TEST(RasterBitmapTest, ExpandBitmapRefusesShortRowsAndBadPixelSize) {
  const uint8_t bits[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> fb(128, 0x5A);
  Raster_ExpandBitmap(bits, 1, fb.data(), 32, 1, 9, 4, 1, 2);   // 9 pixels in 1-byte rows
  Raster_ExpandBitmap(bits, 1, fb.data(), 32, 5, 8, 4, 1, 2);   // 5 bytes a pixel
  Raster_ExpandBitmap(bits, 1, fb.data(), 32, 0, 8, 4, 1, 2);
  EXPECT_EQ(fb, std::vector<uint8_t>(128, 0x5A));
}

}  // namespace
