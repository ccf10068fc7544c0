#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "foundation/log.h"
#include "raster/codec.h"
#include "raster/simd.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kGuard = 0xA5;

// Appends the low bpp bytes of v, least significant first, as pixels lie in memory.
void PutPixel(Bytes *b, int bpp, uint32_t v) {
  for (int i = 0; i < bpp; i++) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes Pixels(int bpp, const std::vector<uint32_t> &values) {
  Bytes b;
  for (uint32_t v : values) PutPixel(&b, bpp, v);
  return b;
}

// A byte stream written as a mix of control bytes and pixels.
struct StreamBuilder {
  explicit StreamBuilder(int bpp_) : bpp(bpp_) {}
  int bpp;
  Bytes bytes;
  StreamBuilder &B(std::initializer_list<int> list) {
    for (int v : list) bytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  StreamBuilder &P(std::initializer_list<uint32_t> list) {
    for (uint32_t v : list) PutPixel(&bytes, bpp, v);
    return *this;
  }
};

// An image of w x h pixels with bytes per line = w * bpp.
struct Image {
  int w, h, bpp;
  Bytes px;
  uint32_t bpl() const { return static_cast<uint32_t>(w * bpp); }
};

Image FromValues(int w, int h, int bpp, const std::vector<uint32_t> &values) {
  return {w, h, bpp, Pixels(bpp, values)};
}

Bytes Encode(const Image &img, int method, size_t room = 0) {
  if (room == 0) room = size_t(img.w) * img.h * img.bpp + size_t(img.w) * img.h + 64;
  Bytes out(room + 16, kGuard);
  int32_t n = Raster_CmpRect(img.px.data(), img.bpl(), img.bpp, method, 0, 0, img.w, img.h, out.data(), room);
  EXPECT_GE(n, 0);
  for (size_t i = room; i < out.size(); i++) EXPECT_EQ(out[i], kGuard) << "byte " << i << " past the output size";
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

// A destination frame with a guard border of `border` pixels on every side.
struct Frame {
  int w, h, bpp, border;
  Bytes px;
  Frame(int w_, int h_, int bpp_, int border_ = 3)
      : w(w_), h(h_), bpp(bpp_), border(border_), px(size_t(w_ + 2 * border_) * (h_ + 2 * border_) * bpp_, kGuard) {}
  uint32_t bpl() const { return static_cast<uint32_t>((w + 2 * border) * bpp); }
  uint8_t *Inner() { return px.data() + border * bpl() + border * bpp; }
  const uint8_t *At(int x, int y) const { return px.data() + (y + border) * bpl() + (x + border) * bpp; }
  int32_t Decode(const Bytes &data, int method, int dataRowWidth, int w_, int h_) {
    // An exact-size copy, so that a read past the data is caught by the sanitizer build.
    std::vector<uint8_t> exact(data);
    return Raster_UncmpRect(px.data(), bpl(), exact.data(), dataRowWidth, bpp, method, border, border, w_, h_,
                            exact.size());
  }
  // Every byte outside the columns [0, cols) and rows [0, rows) of the inner frame is the guard.
  void ExpectGuardOutside(int cols, int rows) const {
    int fw = w + 2 * border, fh = h + 2 * border;
    for (int y = 0; y < fh; y++)
      for (int x = 0; x < fw; x++) {
        bool inside = x >= border && x < border + cols && y >= border && y < border + rows;
        if (inside) continue;
        for (int b = 0; b < bpp; b++)
          ASSERT_EQ(px[(size_t(y) * fw + x) * bpp + b], kGuard) << "pixel " << x - border << "," << y - border;
      }
  }
  Bytes Rect(int cols, int rows) const {
    Bytes out;
    for (int y = 0; y < rows; y++) out.insert(out.end(), At(0, y), At(0, y) + cols * bpp);
    return out;
  }
};

Bytes Columns(const Image &img, int cols) {
  Bytes out;
  for (int y = 0; y < img.h; y++)
    out.insert(out.end(), img.px.begin() + y * img.bpl(), img.px.begin() + y * img.bpl() + cols * img.bpp);
  return out;
}

// --- Worked examples -------------------------------------------------------------------

struct RLEExample {
  const char *name;
  int w, h;
  std::vector<uint32_t> pixels;
  Bytes stream;
};

std::vector<uint32_t> Repeat(uint32_t v, int n) { return std::vector<uint32_t>(n, v); }

std::vector<uint32_t> Distinct(int n, uint32_t from = 0) {
  std::vector<uint32_t> v;
  for (int i = 0; i < n; i++) v.push_back(from + i);
  return v;
}

std::vector<uint32_t> Concat(std::vector<uint32_t> a, const std::vector<uint32_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<RLEExample> RLEExamples() {
  const uint32_t A = 0x41, B = 0x42;
  Bytes literal128{0x7F};
  for (int i = 0; i < 128; i++) literal128.push_back(static_cast<uint8_t>(i));
  Bytes distinct129 = literal128;
  distinct129.insert(distinct129.end(), {0x00, 128});
  Bytes acrossClosed = literal128;
  acrossClosed.insert(acrossClosed.end(), {0x01, 127, 127});
  return {
      {"one pixel", 1, 1, {A}, {0x00, A}},
      {"two equal", 2, 1, {A, A}, {0x01, A, A}},
      {"three equal", 3, 1, {A, A, A}, {0x82, A}},
      {"literal then run", 4, 1, {A, B, B, B}, {0x00, A, 0x82, B}},
      {"run then literal", 4, 1, {A, A, A, B}, {0x82, A, 0x00, B}},
      {"130 equal", 130, 1, Repeat(A, 130), {0xFF, A, 0x01, A, A}},
      {"129 distinct", 129, 1, Distinct(129), distinct129},
      {"run across the row end", 2, 2, Repeat(A, 4), {0x83, A}},
      // The 129th pixel equals the 128th but the closed literal breaks the count: the
      // 130th, also equal, only makes a pair.
      {"equal pair across a closed literal", 130, 1, Concat(Distinct(128), {127, 127}), acrossClosed},
      {"literal keeps two equal neighbours", 4, 1, {A, B, B, A}, {0x03, A, B, B, A}},
      {"run ends at 128 and a pair follows", 131, 1, Concat(Repeat(A, 130), {B}), {0xFF, A, 0x02, A, A, B}},
  };
}

TEST(CodecRLETest, WorkedExamples) {
  for (const RLEExample &ex : RLEExamples()) {
    SCOPED_TRACE(ex.name);
    Image img = FromValues(ex.w, ex.h, 1, ex.pixels);
    EXPECT_EQ(Encode(img, RASTER_CMP_RLE), ex.stream);
    Frame f(ex.w, ex.h, 1);
    EXPECT_EQ(f.Decode(ex.stream, RASTER_CMP_RLE, ex.w, ex.w, ex.h), 0);
    EXPECT_EQ(f.Rect(ex.w, ex.h), img.px);
    f.ExpectGuardOutside(ex.w, ex.h);
  }
}

// Pixels are units of Bpp bytes: two pixels sharing all but one byte are different.
TEST(CodecRLETest, PixelIsComparedAsAWholeAtEverySize) {
  for (int bpp = 2; bpp <= 4; bpp++) {
    SCOPED_TRACE(bpp);
    uint32_t A = 0x11223344u, B = A ^ (1u << (8 * (bpp - 1)));
    Image img = FromValues(4, 1, bpp, {A, B, B, B});
    EXPECT_EQ(Encode(img, RASTER_CMP_RLE), (StreamBuilder{bpp}.B({0x00}).P({A}).B({0x82}).P({B}).bytes));
  }
}

struct HextileExample {
  const char *name;
  int bpp, w, h;
  std::vector<uint32_t> pixels;
  Bytes stream;
};

std::vector<uint32_t> Tile(int w, int h, uint32_t bg, std::initializer_list<std::tuple<int, int, uint32_t>> dots) {
  std::vector<uint32_t> px(size_t(w) * h, bg);
  for (auto [x, y, v] : dots) px[size_t(y) * w + x] = v;
  return px;
}

// 16 x 16 two-colour checkerboard with `holes` of its foreground pixels (from the end)
// turned to background: 128 - holes isolated subrectangles.
std::vector<uint32_t> Checkerboard(uint32_t bg, uint32_t fg, int holes) {
  std::vector<uint32_t> px(256, bg);
  int fgCount = 0;
  for (int i = 0; i < 256; i++)
    if (((i % 16) + (i / 16)) % 2 == 1) px[i] = (fgCount++ < 128 - holes) ? fg : bg;
  return px;
}

Bytes CheckerboardStream(int bpp, uint32_t bg, uint32_t fg, int holes) {
  StreamBuilder s{bpp};
  s.B({14}).P({bg, fg}).B({128 - holes});
  int fgCount = 0;
  for (int i = 0; i < 256 && fgCount < 128 - holes; i++) {
    int x = i % 16, y = i / 16;
    if ((x + y) % 2 == 1) {
      s.B({(x << 4) | y, (x << 4) | y});
      fgCount++;
    }
  }
  return s.bytes;
}

Bytes RawTileStream(int bpp, const std::vector<uint32_t> &pixels) {
  StreamBuilder s{bpp};
  s.B({1});
  for (uint32_t v : pixels) s.P({v});
  return s.bytes;
}

std::vector<HextileExample> HextileExamples() {
  std::vector<uint32_t> quad(400);
  for (int y = 0; y < 20; y++)
    for (int x = 0; x < 20; x++) quad[y * 20 + x] = 1 + (x >= 16) + 2 * (y >= 16);
  return {
      {"one colour", 1, 16, 16, Repeat(7, 256), {2, 7}},
      {"one other pixel", 1, 16, 16, Tile(16, 16, 7, {{3, 5, 9}}), {14, 7, 9, 1, 0x35, 0x35}},
      {"one other pixel at 4 bytes", 4, 16, 16, Tile(16, 16, 0x01020304, {{3, 5, 0x0A0B0C0D}}),
       StreamBuilder{4}.B({14}).P({0x01020304, 0x0A0B0C0D}).B({1, 0x35, 0x35}).bytes},
      {"20 x 20 in four tiles", 1, 20, 20, quad, {2, 1, 2, 2, 2, 3, 2, 4}},
      // Rows: .X.. / .X.X / ...X / ....: the bar at column 1 closes at row 2 and is written
      // before the one at column 3, which stays open until the last row.
      {"subrectangles close in row order", 1, 4, 4,
       Tile(4, 4, 0, {{1, 0, 1}, {1, 1, 1}, {3, 1, 1}, {3, 2, 1}}), {14, 0, 1, 2, 0x10, 0x11, 0x31, 0x32}},
      // Rows .12. / .13.: the 2 closes first; the 1 and the 3 close together, left to right.
      {"many colours", 1, 4, 4, Tile(4, 4, 0, {{1, 0, 1}, {2, 0, 2}, {1, 1, 1}, {2, 1, 3}}),
       {26, 0, 3, 2, 0x20, 0x20, 1, 0x10, 0x11, 3, 0x21, 0x21}},
      {"many colours at 3 bytes", 3, 2, 2, Tile(2, 2, 0x010203, {{1, 0, 0x040506}, {0, 1, 0x070809}}),
       // 1 + 3 + 1 + 2 x 5 bytes coded is more than 4 pixels: raw.
       RawTileStream(3, Tile(2, 2, 0x010203, {{1, 0, 0x040506}, {0, 1, 0x070809}}))},
      // Coded: 6 + 128 x 2 = 262 bytes, more than the 256 pixels, less than the 513 raw bytes.
      {"coded beyond tw x th is sent raw at 2 bytes", 2, 16, 16, Checkerboard(0x1111, 0x2222, 0),
       RawTileStream(2, Checkerboard(0x1111, 0x2222, 0))},
      // The raw rule is tw x th bytes: 4 + 126 x 2 = 256 stays coded, 258 does not.
      {"exactly tw x th bytes stays coded", 1, 16, 16, Checkerboard(3, 4, 2), CheckerboardStream(1, 3, 4, 2)},
      {"one byte over tw x th is raw", 1, 16, 16, Checkerboard(3, 4, 1), RawTileStream(1, Checkerboard(3, 4, 1))},
      {"exactly tw x th bytes at 2 bytes", 2, 16, 16, Checkerboard(3, 4, 3), CheckerboardStream(2, 3, 4, 3)},
  };
}

TEST(CodecHextileTest, WorkedExamples) {
  for (const HextileExample &ex : HextileExamples()) {
    SCOPED_TRACE(ex.name);
    Image img = FromValues(ex.w, ex.h, ex.bpp, ex.pixels);
    EXPECT_EQ(Encode(img, RASTER_CMP_HEXTILE), ex.stream);
    Frame f(ex.w, ex.h, ex.bpp);
    EXPECT_EQ(f.Decode(ex.stream, RASTER_CMP_HEXTILE, ex.w, ex.w, ex.h), int32_t(ex.stream.size()));
    EXPECT_EQ(f.Rect(ex.w, ex.h), img.px);
    f.ExpectGuardOutside(ex.w, ex.h);
  }
}

TEST(CodecHextileTest, RunsContinueOnlyWithTheSamePixel) {
  // Rows .11. / .22. / .22. in a 4 x 3 tile: the second colour starts its own rectangle.
  Image img = FromValues(4, 3, 1, {0, 1, 1, 0, 0, 2, 2, 0, 0, 2, 2, 0});
  EXPECT_EQ(Encode(img, RASTER_CMP_HEXTILE), (Bytes{26, 0, 2, 1, 0x10, 0x20, 2, 0x11, 0x22}));
}

TEST(CodecRawTest, RowsArePackedAndDecodedByDataRowWidth) {
  Image img = FromValues(5, 2, 2, Distinct(10, 0x100));
  // The encoder reads the rectangle (1, 0, 3, 2) of the 5-pixel-wide image.
  Bytes out(12 + 4, kGuard);
  EXPECT_EQ(Raster_CmpRect(img.px.data(), img.bpl(), 2, RASTER_CMP_RAW, 1, 0, 3, 2, out.data(), 12), 12);
  EXPECT_EQ(out, (Bytes{0x01, 0x01, 0x02, 0x01, 0x03, 0x01, 0x06, 0x01, 0x07, 0x01, 0x08, 0x01, kGuard, kGuard,
                        kGuard, kGuard}));
  // Decoding two columns of data rows five pixels wide.
  Frame f(2, 2, 2);
  EXPECT_EQ(f.Decode(img.px, RASTER_CMP_RAW, 5, 2, 2), 0);
  EXPECT_EQ(f.Rect(2, 2), (Bytes{0x00, 0x01, 0x01, 0x01, 0x05, 0x01, 0x06, 0x01}));
  f.ExpectGuardOutside(2, 2);
}

// --- Round trips -----------------------------------------------------------------------

enum class Content { kSolid, kTwoColour, kManyColour, kNoise };

Image MakeImage(Content c, int w, int h, int bpp, uint32_t seed) {
  std::mt19937 rng(seed);
  uint32_t mask = bpp == 4 ? 0xFFFFFFFFu : (1u << (8 * bpp)) - 1;
  std::vector<uint32_t> v(size_t(w) * h);
  uint32_t palette[5];
  for (uint32_t &p : palette) p = rng() & mask;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      size_t i = size_t(y) * w + x;
      switch (c) {
        case Content::kSolid: v[i] = palette[0]; break;
        case Content::kTwoColour: v[i] = palette[rng() % 4 == 0]; break;
        case Content::kManyColour:
          // Runs of a colour, often repeated from the row above, like window contents.
          if (y > 0 && rng() % 3 != 0) v[i] = v[i - w];
          else if (x > 0 && rng() % 4 != 0) v[i] = v[i - 1];
          else v[i] = palette[rng() % 5];
          break;
        case Content::kNoise: v[i] = rng() & mask; break;
      }
    }
  }
  return FromValues(w, h, bpp, v);
}

size_t LongestStream(int method, int w, int h, int bpp) {
  size_t n = size_t(w) * h;
  if (method == RASTER_CMP_RAW) return n * bpp;
  if (method == RASTER_CMP_RLE) return n * bpp + (n + 127) / 128;
  return n * bpp + size_t((w + 15) / 16) * ((h + 15) / 16);
}

class CodecRoundTripTest : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(CodecRoundTripTest, EverySizeUpTo40OnEveryContent) {
  auto [method, bpp] = GetParam();
  for (Content c : {Content::kSolid, Content::kTwoColour, Content::kManyColour, Content::kNoise}) {
    for (int h = 1; h <= 40; h++) {
      for (int w = 1; w <= 40; w++) {
        SCOPED_TRACE(testing::Message() << "content " << int(c) << " size " << w << "x" << h);
        Image img = MakeImage(c, w, h, bpp, uint32_t(w * 100 + h));
        Bytes stream = Encode(img, method);
        ASSERT_LE(stream.size(), LongestStream(method, w, h, bpp));
        if (method == RASTER_CMP_RAW) {
          ASSERT_EQ(stream, img.px);
        }
        // A buffer of exactly the stream's size gives the same stream; one byte less fails.
        ASSERT_EQ(Encode(img, method, stream.size()), stream);
        Bytes tight(stream.size() + 8, kGuard);
        ASSERT_EQ(Raster_CmpRect(img.px.data(), img.bpl(), bpp, method, 0, 0, w, h, tight.data(), stream.size() - 1),
                  -1);
        ASSERT_EQ(tight[stream.size() - 1], kGuard);

        Frame f(w, h, bpp);
        int32_t r = f.Decode(stream, method, w, w, h);
        ASSERT_EQ(r, method == RASTER_CMP_HEXTILE ? int32_t(stream.size()) : 0);
        ASSERT_EQ(f.Rect(w, h), img.px);
        f.ExpectGuardOutside(w, h);
        // Clipped: only the leftmost columns, the rest of each data row consumed unseen.
        int cw = (w + 1) / 2;
        Frame clipped(cw, h, bpp);
        ASSERT_EQ(clipped.Decode(stream, method, w, cw, h), r);
        ASSERT_EQ(clipped.Rect(cw, h), Columns(img, cw));
        clipped.ExpectGuardOutside(cw, h);
      }
    }
  }
}

std::string MethodAndBppName(const testing::TestParamInfo<std::tuple<int, int>> &info) {
  static const char *const kNames[] = {"Raw", "RLE", "Hextile"};
  return std::string(kNames[std::get<0>(info.param)]) + "Bpp" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(AllMethodsAndSizes, CodecRoundTripTest,
                         testing::Combine(testing::Values(RASTER_CMP_RAW, RASTER_CMP_RLE, RASTER_CMP_HEXTILE),
                                          testing::Values(1, 2, 3, 4)),
                         MethodAndBppName);

// The tile coder written plainly from its rules, pixel by pixel, as the reference that the
// coder's shortcuts (row masks, rows equal to the one above, the early raw verdict) must
// match byte for byte.
Bytes ReferenceHextile(const Image &img) {
  auto px = [&](int x, int y) {
    uint32_t v = 0;
    memcpy(&v, &img.px[(size_t(y) * img.w + x) * img.bpp], img.bpp);
    return v;
  };
  struct Rect {
    int x1, x2, top;
    uint32_t pixel;
  };
  Bytes out;
  for (int ty = 0; ty < img.h; ty += 16) {
    for (int tx = 0; tx < img.w; tx += 16) {
      int tw = std::min(16, img.w - tx), th = std::min(16, img.h - ty);
      uint32_t bg = px(tx, ty), fg = bg;
      bool haveFg = false, many = false;
      for (int y = 0; y < th && !many; y++)
        for (int x = 0; x < tw && !many; x++) {
          uint32_t v = px(tx + x, ty + y);
          if (v == bg || (haveFg && v == fg)) continue;
          if (haveFg) many = true;
          else fg = v, haveFg = true;
        }
      Bytes tile;
      if (!haveFg) {
        tile.push_back(2);
        PutPixel(&tile, img.bpp, bg);
      } else {
        tile.push_back(many ? 26 : 14);
        PutPixel(&tile, img.bpp, bg);
        if (!many) PutPixel(&tile, img.bpp, fg);
        tile.push_back(0);
        size_t countAt = tile.size() - 1;
        std::vector<Rect> open;
        auto write = [&](const Rect &r, int bottom) {
          if (many) PutPixel(&tile, img.bpp, r.pixel);
          tile.push_back(uint8_t((r.x1 << 4) | r.top));
          tile.push_back(uint8_t(((r.x2 - 1) << 4) | bottom));
          tile[countAt]++;
        };
        for (int y = 0; y < th; y++) {
          std::vector<Rect> runs;
          for (int x = 0; x < tw;) {
            uint32_t v = px(tx + x, ty + y);
            int end = x + 1;
            while (end < tw && px(tx + end, ty + y) == v) end++;
            if (v != bg) runs.push_back({x, end, y, v});
            x = end;
          }
          for (const Rect &r : open) {
            bool continued = false;
            for (Rect &run : runs)
              if (run.x1 == r.x1 && run.x2 == r.x2 && run.pixel == r.pixel) run.top = r.top, continued = true;
            if (!continued) write(r, y - 1);
          }
          open = runs;
        }
        for (const Rect &r : open) write(r, th - 1);
        if (tile.size() > size_t(tw) * th) {
          tile.assign(1, 1);
          for (int y = 0; y < th; y++)
            for (int x = 0; x < tw; x++) PutPixel(&tile, img.bpp, px(tx + x, ty + y));
        }
      }
      out.insert(out.end(), tile.begin(), tile.end());
    }
  }
  return out;
}

TEST(CodecHextileTest, MatchesThePlainTileCoder) {
  std::mt19937 rng(5);
  for (int round = 0; round < 600; round++) {
    int bpp = 1 + round % 4;
    int w = 1 + int(rng() % 40), h = 1 + int(rng() % 40);
    Image img = MakeImage(Content(rng() % 4), w, h, bpp, rng());
    // Sparse noise: tiles near the raw boundary, with runs that continue and runs that do not.
    if (round % 3 == 0) {
      for (int i = 0; i < w * h / 4; i++) {
        int x = int(rng() % w), y = int(rng() % h);
        uint32_t v = rng() % 3 ? 0 : uint32_t(rng());
        memcpy(&img.px[(size_t(y) * w + x) * bpp], &v, bpp);
      }
    }
    // Both the wide-vector coder (where the processor has it) and the plain one.
    const Bytes want = ReferenceHextile(img);
    ASSERT_EQ(Encode(img, RASTER_CMP_HEXTILE), want) << "round " << round;
    rasterSimd.baselineOnly = true;
    const Bytes plain = Encode(img, RASTER_CMP_HEXTILE);
    rasterSimd.baselineOnly = false;
    ASSERT_EQ(plain, want) << "round " << round << " plain";
  }
}

TEST(CodecRoundTripTest, RectangleInsideALargerFrame) {
  Image frame = MakeImage(Content::kManyColour, 50, 40, 4, 3);
  for (int method : {RASTER_CMP_RAW, RASTER_CMP_RLE, RASTER_CMP_HEXTILE}) {
    SCOPED_TRACE(method);
    Bytes out(50 * 40 * 5);
    int32_t n = Raster_CmpRect(frame.px.data(), frame.bpl(), 4, method, 7, 5, 33, 21, out.data(), out.size());
    ASSERT_GT(n, 0);
    out.resize(n);
    Frame f(33, 21, 4);
    f.Decode(out, method, 33, 33, 21);
    Bytes want;
    for (int y = 5; y < 26; y++)
      want.insert(want.end(), frame.px.begin() + y * frame.bpl() + 7 * 4, frame.px.begin() + y * frame.bpl() + 40 * 4);
    EXPECT_EQ(f.Rect(33, 21), want);
  }
}

TEST(CodecHextileTest, ClippedDecodeWritesFirstTileColumnOnlyAndConsumesAll) {
  Image img = MakeImage(Content::kManyColour, 20, 20, 2, 11);
  Bytes stream = Encode(img, RASTER_CMP_HEXTILE);
  Frame f(10, 20, 2, 8);
  EXPECT_EQ(f.Decode(stream, RASTER_CMP_HEXTILE, 20, 10, 20), int32_t(stream.size()));
  EXPECT_EQ(f.Rect(10, 20), Columns(img, 10));
  f.ExpectGuardOutside(10, 20);
  // A receiver cannot widen the rectangle beyond the data's own width.
  Frame wide(20, 20, 2, 8);
  EXPECT_EQ(wide.Decode(stream, RASTER_CMP_HEXTILE, 20, 28, 20), int32_t(stream.size()));
  wide.ExpectGuardOutside(20, 20);
}

// Wide rectangles: the decoder paints neighbouring tiles of one background as one long fill
// and parses tiles in batches, so widths past a batch and odd clips matter there.
TEST(CodecRoundTripTest, WideRectanglesAtEveryPixelSize) {
  for (int bpp = 1; bpp <= 4; bpp++) {
    for (int method : {RASTER_CMP_RLE, RASTER_CMP_HEXTILE}) {
      SCOPED_TRACE(testing::Message() << "method " << method << " bpp " << bpp);
      Image img = MakeImage(Content::kSolid, 2100, 20, bpp, 8);
      for (int i = 0; i < 40; i++) memset(&img.px[(size_t(i % 20) * 2100 + 1500 + i) * bpp], 0x5A, bpp);
      Bytes stream = Encode(img, method);
      for (int w : {2100, 1021}) {
        Frame f(w, 20, bpp);
        ASSERT_GE(f.Decode(stream, method, 2100, w, 20), 0);
        ASSERT_EQ(f.Rect(w, 20), Columns(img, w));
        f.ExpectGuardOutside(w, 20);
      }
    }
  }
}

// --- Hostile data and small buffers ----------------------------------------------------

TEST(CodecDecodeTest, DataThatEndsEarlyFailsWithoutReadingOrWritingOutside) {
  for (int method : {RASTER_CMP_RAW, RASTER_CMP_RLE, RASTER_CMP_HEXTILE}) {
    for (Content c : {Content::kTwoColour, Content::kNoise}) {
      SCOPED_TRACE(testing::Message() << "method " << method << " content " << int(c));
      Image img = MakeImage(c, 21, 18, 3, 5);
      Bytes stream = Encode(img, method);
      for (size_t len = 0; len < stream.size(); len++) {
        Frame f(21, 18, 3);
        ASSERT_EQ(f.Decode(Bytes(stream.begin(), stream.begin() + len), method, 21, 21, 18), -1) << len;
        f.ExpectGuardOutside(21, 18);
      }
    }
  }
}

TEST(CodecDecodeTest, PacketsThatOverrunTheRectangleAreCut) {
  const struct {
    const char *name;
    int method, w, h;
    Bytes data;
  } cases[] = {
      {"run of 128 into 2 x 2", RASTER_CMP_RLE, 2, 2, {0xFF, 9}},
      {"literal of 5 into 3 x 1", RASTER_CMP_RLE, 3, 1, {0x04, 1, 2, 3, 4, 5}},
      {"subrectangle corner beyond a 4 x 3 tile", RASTER_CMP_HEXTILE, 4, 3, {14, 1, 2, 1, 0x21, 0xFF}},
      {"reversed corners paint nothing", RASTER_CMP_HEXTILE, 4, 3, {14, 1, 2, 1, 0x32, 0x00}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    Frame f(tc.w, tc.h, 1);
    EXPECT_GE(f.Decode(tc.data, tc.method, tc.w, tc.w, tc.h), 0);
    f.ExpectGuardOutside(tc.w, tc.h);
  }
  Frame f(4, 3, 1);
  f.Decode({14, 1, 2, 1, 0x21, 0xFF}, RASTER_CMP_HEXTILE, 4, 4, 3);
  EXPECT_EQ(f.Rect(4, 3), (Bytes{1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 2}));
  Frame r(4, 3, 1);
  r.Decode({14, 1, 2, 1, 0x32, 0x00}, RASTER_CMP_HEXTILE, 4, 4, 3);
  EXPECT_EQ(r.Rect(4, 3), Bytes(12, 1));
}

TEST(CodecDecodeTest, TileWithoutBackgroundIsPaintedWithTheZeroPixel) {
  Frame f(2, 2, 2);
  // Type 12: foreground and one subrectangle, no background.
  EXPECT_EQ(f.Decode({12, 0x34, 0x12, 1, 0x00, 0x00}, RASTER_CMP_HEXTILE, 2, 2, 2), 6);
  EXPECT_EQ(f.Rect(2, 2), (Bytes{0x34, 0x12, 0, 0, 0, 0, 0, 0}));
}

TEST(CodecDecodeTest, RandomDataStaysInsideTheRectangle) {
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; round++) {
    int method = 1 + int(rng() % 2), bpp = 1 + int(rng() % 4);
    int dw = 1 + int(rng() % 40), w = 1 + int(rng() % dw), h = 1 + int(rng() % 40);
    Bytes data(rng() % 300);
    for (uint8_t &b : data) b = static_cast<uint8_t>(rng());
    Frame f(w, h, bpp);
    int32_t r = f.Decode(data, method, dw, w, h);
    ASSERT_LE(r, int32_t(data.size()));
    ASSERT_NO_FATAL_FAILURE(f.ExpectGuardOutside(w, h)) << "round " << round;
  }
}

// The decoders that use wide masked stores where the processor has them must leave every
// destination byte as the plain ones do: on whole streams, on streams cut anywhere (the
// pixels before the cut painted, none after) and on random bytes.
TEST(CodecDecodeTest, WideAndPlainDecodersWriteTheSameBytes) {
  std::mt19937 rng(101);
  for (int round = 0; round < 1500; round++) {
    const int method = 1 + int(rng() % 2), bpp = 1 + int(rng() % 4);
    const int w = 1 + int(rng() % 90), h = 1 + int(rng() % 24), dw = w + int(rng() % 3);
    Bytes data;
    if (round % 3 == 2) {
      data.resize(rng() % 400);
      for (uint8_t &b : data) b = static_cast<uint8_t>(rng());
    } else {
      data = Encode(MakeImage(Content(rng() % 4), dw, h, bpp, rng()), method);
      if (round % 3 == 1) data.resize(rng() % (data.size() + 1));
    }
    Frame wide(w, h, bpp), plain(w, h, bpp);
    rasterSimd.baselineOnly = false;
    const int32_t rw = wide.Decode(data, method, dw, w, h);
    rasterSimd.baselineOnly = true;
    const int32_t rp = plain.Decode(data, method, dw, w, h);
    rasterSimd.baselineOnly = false;
    ASSERT_EQ(rw, rp) << "round " << round;
    ASSERT_EQ(wide.px, plain.px) << "round " << round << " method " << method << " bpp " << bpp << " " << w << "x"
                                 << h;
  }
}

TEST(CodecDecodeTest, SizesAreComputedIn64Bits) {
  // Data rows 2^30 pixels of 4 bytes apart: 2^32 bytes, which 32-bit arithmetic makes 0.
  Frame f(1, 2, 4);
  EXPECT_EQ(f.Decode(Bytes(8, 1), RASTER_CMP_RAW, 1 << 30, 1, 2), -1);
  f.ExpectGuardOutside(1, 1);
  Frame g(1, 2, 1);
  EXPECT_EQ(g.Decode({0xFF, 7}, RASTER_CMP_RLE, INT32_MAX, 1, 2), -1);
  // 65536 x 65536 x 4 bytes is 2^34: no buffer of a 32-bit size holds it.
  uint8_t px[4] = {};
  Bytes out(16, kGuard);
  EXPECT_EQ(Raster_CmpRect(px, 0, 4, RASTER_CMP_RAW, 0, 0, 65536, 65536, out.data(), 8), -1);
  EXPECT_EQ(out, Bytes(16, kGuard));
}

TEST(CodecEncodeTest, StreamLongerThanTheBufferFailsWithoutWritingPastIt) {
  for (int method : {RASTER_CMP_RAW, RASTER_CMP_RLE, RASTER_CMP_HEXTILE}) {
    for (int bpp = 1; bpp <= 4; bpp++) {
      SCOPED_TRACE(testing::Message() << "method " << method << " bpp " << bpp);
      Image img = MakeImage(Content::kNoise, 37, 23, bpp, 1);
      size_t full = Encode(img, method).size();
      for (size_t room : {size_t(0), size_t(1), full / 3, full - 1}) {
        Bytes out(room + 32, kGuard);
        EXPECT_EQ(Raster_CmpRect(img.px.data(), img.bpl(), bpp, method, 0, 0, 37, 23, out.data(), room), -1);
        for (size_t i = room; i < out.size(); i++) ASSERT_EQ(out[i], kGuard) << room;
      }
    }
  }
}

// A narrow, tall piece of noise whose raw tiles with their type bytes outgrow the server's
// 16446-byte send buffer although its raw pixels are within the 16284-byte piece limit.
TEST(CodecEncodeTest, NarrowTallHextilePieceDoesNotFitTheServerBuffer) {
  Image img = MakeImage(Content::kNoise, 1, 4071, 4, 2);
  ASSERT_EQ(img.px.size(), 16284u);
  Bytes out(16446 + 64, kGuard);
  EXPECT_EQ(Raster_CmpRect(img.px.data(), img.bpl(), 4, RASTER_CMP_HEXTILE, 0, 0, 1, 4071, out.data(), 16446), -1);
  for (size_t i = 16446; i < out.size(); i++) ASSERT_EQ(out[i], kGuard);
  EXPECT_EQ(Encode(img, RASTER_CMP_HEXTILE).size(), 16284u + 255u);
}

// --- Entry checks and log texts ---------------------------------------------------------

class CodecLogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/codec_log_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    Log_Init(path_.c_str(), nullptr, nullptr);
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string Logged() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    truncate(path_.c_str(), 0);
    return text;
  }
  std::string path_;
};

TEST_F(CodecLogTest, InvalidMethodAndPixelSize) {
  uint8_t px[64] = {1, 2, 3};
  uint8_t out[64];
  Logged();
  EXPECT_EQ(Raster_CmpRect(px, 8, 2, 3, 0, 0, 2, 2, out, sizeof out), -1);
  EXPECT_EQ(Raster_UncmpRect(out, 8, px, 2, 2, -1, 0, 0, 2, 2, sizeof px), -1);
  EXPECT_EQ(Logged(), "");
  for (int bpp : {0, 5}) {
    for (int method : {RASTER_CMP_RLE, RASTER_CMP_HEXTILE}) {
      EXPECT_EQ(Raster_CmpRect(px, 8, bpp, method, 0, 0, 2, 2, out, sizeof out), -1);
      EXPECT_NE(Logged().find("Raster_CmpRect invalid bytes_per_pixel (" + std::to_string(bpp) + ")\n"),
                std::string::npos);
      EXPECT_EQ(Raster_UncmpRect(out, 8, px, 2, bpp, method, 0, 0, 2, 2, sizeof px), -1);
      EXPECT_NE(Logged().find("Raster_UncmpRect invalid bytes_per_pixel (" + std::to_string(bpp) + ")\n"),
                std::string::npos);
    }
  }
  // Raw goes on after the line and stays inside both buffers.
  uint8_t guarded[64];
  memset(guarded, kGuard, sizeof guarded);
  EXPECT_EQ(Raster_CmpRect(px, 10, 5, RASTER_CMP_RAW, 0, 0, 2, 2, guarded, 20), 20);
  EXPECT_EQ(guarded[20], kGuard);
  EXPECT_NE(Logged().find("Raster_CmpRect invalid bytes_per_pixel (5)\n"), std::string::npos);
}

TEST_F(CodecLogTest, RunLengthOverflowIsLoggedAndFails) {
  Image img = MakeImage(Content::kNoise, 10, 10, 2, 4);
  Logged();
  // One byte short (found at the end), and far too short (given up on the way).
  for (size_t room : {size_t(200), size_t(20)}) {
    Bytes out(300, kGuard);
    EXPECT_EQ(Raster_CmpRect(img.px.data(), img.bpl(), 2, RASTER_CMP_RLE, 0, 0, 10, 10, out.data(), room), -1);
    EXPECT_NE(Logged().find("Raster compression RLE2 buffer overflow\n"), std::string::npos) << room;
    EXPECT_EQ(out[room], kGuard);
  }
}

TEST(CodecEntryTest, EmptyAndNegativeRectangles) {
  uint8_t px[16] = {};
  uint8_t out[16];
  for (int method : {RASTER_CMP_RAW, RASTER_CMP_RLE, RASTER_CMP_HEXTILE}) {
    EXPECT_EQ(Raster_CmpRect(px, 4, 1, method, 0, 0, 0, 4, out, sizeof out), 0);
    EXPECT_EQ(Raster_CmpRect(px, 4, 1, method, 0, 0, 4, -1, out, sizeof out), 0);
    EXPECT_EQ(Raster_CmpRect(px, 4, 1, method, -1, 0, 2, 2, out, sizeof out), -1);
    EXPECT_EQ(Raster_UncmpRect(out, 4, px, 2, 1, method, 0, -1, 2, 2, sizeof px), -1);
    EXPECT_EQ(Raster_UncmpRect(out, 4, px, 0, 1, method, 0, 0, 2, 2, sizeof px), 0);
  }
}

}  // namespace
