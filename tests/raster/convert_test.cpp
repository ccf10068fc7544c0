// Depth conversion against an independent model: every 15 and 16-bit value, random 24
// and 32-bit values, every palette index, the worked examples, and the log line
// and panic of each pair that is not served.
//
// The model knows only the mask table: a channel of n bits goes to m bits by repeating
// its bits from the top, cyclically, when m > n, and by keeping its top m bits otherwise.
#include "raster/convert.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "raster/log_capture.h"
#include "raster/workers_param.h"

namespace {

struct ModelFormat {
  int depth;
  size_t bytes;
  uint32_t mask[3];  // red, green, blue
};
constexpr ModelFormat kFormats[] = {
    {15, 2, {0x7C00, 0x3E0, 0x1F}},
    {16, 2, {0xF800, 0x7E0, 0x1F}},
    {24, 3, {0xFF0000, 0xFF00, 0xFF}},
    {32, 4, {0xFF0000, 0xFF00, 0xFF}},
};
constexpr int kTrueDepths[] = {15, 16, 24, 32};

const ModelFormat &Format(int depth) {
  for (const ModelFormat &f : kFormats)
    if (f.depth == depth) return f;
  ADD_FAILURE() << "no format " << depth;
  return kFormats[0];
}

uint32_t ModelChannel(uint32_t v, int from, int to) {
  if (to <= from) return v >> (from - to);
  uint32_t out = 0;
  for (int i = 0; i < to; i++) out = out << 1 | ((v >> (from - 1 - i % from)) & 1);
  return out;
}

uint32_t ModelPixel(uint32_t p, int fromDepth, int toDepth) {
  const ModelFormat &a = Format(fromDepth), &b = Format(toDepth);
  uint32_t out = 0;
  for (int c = 0; c < 3; c++) {
    const uint32_t v = (p & a.mask[c]) >> std::countr_zero(a.mask[c]);
    out |= ModelChannel(v, std::popcount(a.mask[c]), std::popcount(b.mask[c])) << std::countr_zero(b.mask[c]);
  }
  return out;
}

// Pixels in memory: little-endian words; depth 24 as bytes blue, green, red.
uint32_t ModelLoad(const uint8_t *p, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes; i++) v |= uint32_t{p[i]} << (8 * i);
  return v;
}
void ModelStore(uint8_t *p, size_t bytes, uint32_t v) {
  for (size_t i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> RandomBytes(size_t n, std::mt19937 &rng) {
  std::vector<uint8_t> v(n);
  for (uint8_t &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Converts the first w x h source values (h = values / w) laid out as a rectangle at (3, 2) of a padded source to
// (1, 4) of a padded destination, and checks the whole destination against the model,
// untouched bytes included. Returns false on the first mismatch (reported).
bool CheckRect(const std::vector<uint32_t> &values, size_t w, int srcDepth, int dstDepth, bool pseudo,
               const uint32_t *palette, std::mt19937 &rng) {
  const size_t h = values.size() / w;
  const size_t sBytes = pseudo ? 1 : Format(srcDepth).bytes, dBytes = Format(dstDepth).bytes;
  const size_t sx = 3, sy = 2, dx = 1, dy = 4;
  const size_t sBpl = (w + sx) * sBytes + 5, dBpl = (w + dx) * dBytes + 7;
  std::vector<uint8_t> src = RandomBytes(sBpl * (h + sy), rng);
  std::vector<uint8_t> dst = RandomBytes(dBpl * (h + dy + 1), rng);
  std::vector<uint8_t> want = dst;
  for (size_t i = 0; i < w * h; i++) {
    const size_t x = i % w, y = i / w;
    ModelStore(&src[(sy + y) * sBpl + (sx + x) * sBytes], sBytes, values[i]);
    const uint32_t expect = pseudo ? ModelPixel(palette[values[i]], 32, dstDepth) : ModelPixel(values[i], srcDepth, dstDepth);
    ModelStore(&want[(dy + y) * dBpl + (dx + x) * dBytes], dBytes, expect);
  }
  Raster_ConvertRect(dst.data(), dBpl, dstDepth, src.data(), sBpl, srcDepth, pseudo, palette, sx, sy, dx, dy, w, h);
  if (dst == want) return true;
  for (size_t i = 0; i < dst.size(); i++) {
    if (dst[i] != want[i]) {
      ADD_FAILURE() << srcDepth << " to " << dstDepth << (pseudo ? " (pseudo)" : "") << ": byte " << i << " is "
                    << int(dst[i]) << ", want " << int(want[i]);
      break;
    }
  }
  return false;
}

class RasterConvertTest : public RasterWorkersTest {};
RASTER_INSTANTIATE_WORKERS(RasterConvertTest);

TEST_P(RasterConvertTest, EveryFifteenAndSixteenBitValue) {
  std::mt19937 rng(1);
  for (int from : {15, 16}) {
    std::vector<uint32_t> values(from == 15 ? 0x8000 : 0x10000);
    for (uint32_t p = 0; p < values.size(); p++) values[p] = p;
    for (int to : kTrueDepths) {
      if (to == from) continue;
      for (uint32_t p : values) {
        ASSERT_EQ(Raster_ConvertPixel(p, from, to, false, nullptr), ModelPixel(p, from, to))
            << std::hex << p << " " << std::dec << from << " to " << to;
      }
      // Rows of whole vector blocks, and rows that end in a tail of single pixels.
      ASSERT_TRUE(CheckRect(values, 256, from, to, false, nullptr, rng));
      ASSERT_TRUE(CheckRect(values, 61, from, to, false, nullptr, rng));
    }
  }
}

TEST_P(RasterConvertTest, RandomTwentyFourAndThirtyTwoBitValues) {
  std::mt19937 rng(2);
  std::vector<uint32_t> values(64 * 61);
  for (uint32_t &v : values) v = rng() & 0xFFFFFF;
  values[0] = 0;
  values[1] = 0xFFFFFF;
  for (int from : {24, 32}) {
    for (int to : kTrueDepths) {
      if (to == from) continue;
      for (uint32_t p : values) ASSERT_EQ(Raster_ConvertPixel(p, from, to, false, nullptr), ModelPixel(p, from, to));
      ASSERT_TRUE(CheckRect(values, 64, from, to, false, nullptr, rng));
      ASSERT_TRUE(CheckRect(values, 61, from, to, false, nullptr, rng));
    }
  }
  // The unused top byte of a 32-bit source word plays no part.
  std::vector<uint32_t> dirty(values);
  for (uint32_t &v : dirty) v |= 0xA5000000;
  for (int to : {15, 16, 24}) {
    ASSERT_TRUE(CheckRect(dirty, 61, 32, to, false, nullptr, rng));
    if (to != 24) {
      for (uint32_t p : dirty) ASSERT_EQ(Raster_ConvertPixel(p, 32, to, false, nullptr), ModelPixel(p, 32, to));
    }
  }
}

TEST_P(RasterConvertTest, PseudoColourThroughPalette) {
  std::mt19937 rng(3);
  uint32_t palette[256];
  for (uint32_t &e : palette) e = rng() & 0xFFFFFF;
  std::vector<uint32_t> indices(256);
  for (uint32_t i = 0; i < 256; i++) indices[i] = (i * 37) & 0xFF;
  // A rectangle large enough for the table loops, its rows no whole number of their blocks.
  std::vector<uint32_t> wide(203 * 11);
  for (uint32_t &v : wide) v = rng() & 0xFF;
  for (int to : kTrueDepths) {
    ASSERT_TRUE(CheckRect(indices, 16, 8, to, true, palette, rng));
    ASSERT_TRUE(CheckRect(wide, 203, 8, to, true, palette, rng));
    for (uint32_t i = 0; i < 256; i++) {
      // Bits above the index byte never reach past the palette.
      ASSERT_EQ(Raster_ConvertPixel(i | 0xFFFF00, 8, to, true, palette), ModelPixel(palette[i], 32, to)) << i;
    }
  }
}

TEST_P(RasterConvertTest, DescribedExamples) {
  const struct {
    uint32_t in;
    int from, to;
    uint32_t out;
  } cases[] = {
      {0xFFFF, 16, 32, 0xFFFFFF}, {0xF800, 16, 32, 0xFF0000}, {0x0001, 16, 32, 0x8},
      {0x7FFF, 15, 16, 0xFFFF},   {0x0200, 15, 16, 0x0420},   {0x0100, 15, 16, 0x0200},
      {0xFFFF, 16, 15, 0x7FFF},   {0x0020, 16, 15, 0x0000},   {0xFF8040, 32, 16, 0xFC08},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Raster_ConvertPixel(c.in, c.from, c.to, false, nullptr), c.out) << std::hex << c.in;
    uint8_t src[4] = {}, dst[4] = {};
    ModelStore(src, Format(c.from).bytes, c.in);
    Raster_ConvertRect(dst, 4, c.to, src, 4, c.from, false, nullptr, 0, 0, 0, 0, 1, 1);
    EXPECT_EQ(ModelLoad(dst, Format(c.to).bytes), c.out) << std::hex << c.in;
  }
  uint32_t palette[256] = {};
  palette[9] = 0x112233;
  const uint8_t index = 9;
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  Raster_ConvertRect(out, 4, 24, &index, 1, 8, true, palette, 0, 0, 0, 0, 1, 1);
  EXPECT_EQ(out[0], 0x33);
  EXPECT_EQ(out[1], 0x22);
  EXPECT_EQ(out[2], 0x11);
  EXPECT_EQ(out[3], 0xEE);
}

TEST_P(RasterConvertTest, EqualDepthsPixelUnchangedAndEmptyRectConvertsNothing) {
  EXPECT_EQ(Raster_ConvertPixel(0x7ABC, 15, 15, false, nullptr), 0x7ABCu);
  EXPECT_EQ(Raster_ConvertPixel(0xABCD, 16, 16, false, nullptr), 0xABCDu);
  EXPECT_EQ(Raster_ConvertPixel(0x123456, 24, 32, false, nullptr), 0x123456u);
  EXPECT_EQ(Raster_ConvertPixel(0x654321, 32, 24, false, nullptr), 0x654321u);
  std::vector<uint8_t> src(64, 0x11), dst(64, 0x22);
  Raster_ConvertRect(dst.data(), 16, 32, src.data(), 8, 16, false, nullptr, 0, 0, 0, 0, 0, 4);
  Raster_ConvertRect(dst.data(), 16, 32, src.data(), 8, 16, false, nullptr, 0, 0, 0, 0, 4, 0);
  EXPECT_EQ(dst, std::vector<uint8_t>(64, 0x22));
}

TEST(RasterConvertMaskTest, ColorMasks) {
  for (const ModelFormat &f : kFormats) {
    uint32_t r = 0, g = 0, b = 0;
    ASSERT_TRUE(Raster_GetColorMasks(f.depth, &r, &g, &b)) << f.depth;
    EXPECT_EQ(r, f.mask[0]);
    EXPECT_EQ(g, f.mask[1]);
    EXPECT_EQ(b, f.mask[2]);
  }
  for (int depth : {0, 1, 8, 17, 31}) {
    uint32_t r = 7, g = 8, b = 9;
    EXPECT_FALSE(Raster_GetColorMasks(depth, &r, &g, &b)) << depth;
    EXPECT_EQ(r + g * 10 + b * 100, 7u + 80u + 900u);
  }
}

// Every pair that is not served: the log line, then the NOT_IMPLEMENTED panic.
TEST(RasterConvertDeathTest, UnservedPairsLogAndPanic) {
  const struct {
    bool rect;
    int from, to;
    bool pseudo;
    const char *line;
  } cases[] = {
      {true, 16, 32, true, "Raster convert pixels invalid depth for pseudo color 16\n"},
      {true, 16, 16, false, "Raster convert called when no conversion needed\n"},
      {true, 16, 8, false, "Raster convert pixels invalid depth 8\n"},
      {true, 8, 16, false, "Raster convert pixels invalid source depth 8\n"},
      {true, 12, 32, false, "Raster convert pixels invalid source depth 12\n"},
      {false, 32, 16, true, "Raster convert pixels invalid depth for pseudo color 32\n"},
      {false, 16, 12, false, "Raster convert one pixel invalid depth 12\n"},
      {false, 8, 24, false, "Raster convert one pixel invalid source depth 8\n"},
  };
  uint32_t palette[256] = {};
  uint8_t src[16] = {}, dst[16] = {};
  for (const auto &c : cases) {
    RasterLogCapture log;  // the dying child writes to it too
    EXPECT_DEATH(
        {
          if (c.rect)
            Raster_ConvertRect(dst, 4, c.to, src, 4, c.from, c.pseudo, palette, 0, 0, 0, 0, 1, 1);
          else
            Raster_ConvertPixel(1, c.from, c.to, c.pseudo, palette);
        },
        "")
        << c.line;
    EXPECT_EQ(log.Count(c.line), 1u) << "missing: " << c.line << "log: " << log.Text();
    EXPECT_GE(log.Count("NOT_IMPLEMENTED F(612):"), 1u) << log.Text();
  }
}

}  // namespace
