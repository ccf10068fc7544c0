// Hextile method: 16 x 16 tiles in row order, each raw, one colour, or a background with
// subrectangles built from the runs of its rows.
#include <emmintrin.h>

#include <algorithm>
#include <climits>

#include "raster/codec_impl.h"
#include "raster/codec_wire.h"

namespace {

// Room that a tile may take while it is coded: a coded tile is given up only once it passes
// tw x th bytes after a row, so it can run one row of subrectangles past that before it is
// written again raw (which at one byte per pixel is shorter than that).
constexpr size_t HextileTileRoom(int bpp, int tw, int th) {
  return 1 + size_t(tw) * th * bpp + 2 * size_t(bpp) + 1 + HEXTILE_SIZE * (2 + size_t(bpp));
}

// True when the n bytes at a and b are equal; n is at most one tile row (64 bytes).
inline bool HextileSameBytes(const uint8_t *a, const uint8_t *b, size_t n) {
  size_t i = 0;
  __m128i diff = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
    diff = _mm_or_si128(diff, _mm_xor_si128(x, y));
  }
  uint64_t rest = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    rest |= x ^ y;
  }
  for (; i < n; i++) rest |= a[i] ^ b[i];
  return rest == 0 && _mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) == 0xFFFF;
}

template <int Bpp>
struct Hextile {
  using P = RasterPixel<Bpp>;
  using T = typename P::T;

  // One run of a row, or a subrectangle still open below it: columns [x1, x2), rows from top.
  struct Run {
    int x1;
    int x2;
    int top;
    T pixel;
  };

  struct Tile {
    const uint8_t *src;
    size_t bytesPerLine;
    int tw;
    int th;
    const uint8_t *Row(int r) const { return src + r * bytesPerLine; }
  };

  // The runs of one row: maximal sequences of equal pixels that are not the background.
  static int BuildRuns(const uint8_t *row, int tw, T bg, Run *runs) {
    int n = 0;
    int x = 0;
    while (x < tw) {
      T v = P::Load(row + x * Bpp);
      if (v == bg) {
        x++;
        continue;
      }
      int end = x + 1;
      while (end < tw && P::Load(row + end * Bpp) == v) end++;
      runs[n++] = {x, end, 0, v};
      x = end;
    }
    return n;
  }

  static uint8_t *WriteSubrect(uint8_t *o, const Run &rect, int bottom, bool coloured) {
    if (coloured) {
      P::Store(o, rect.pixel);
      o += Bpp;
    }
    o[0] = HextilePackCorner(rect.x1, rect.top);
    o[1] = HextilePackCorner(rect.x2 - 1, bottom);
    return o + 2;
  }

  // Holds the runs of row r against the rectangles left open by the row above: a run with
  // the same columns and pixel continues one; the others are written, left to right, ending
  // at row r - 1. The runs become the open rectangles for the next row.
  static uint8_t *HoldRuns(uint8_t *o, Run *open, int *openCount, Run *runs, int runCount, int r, bool coloured,
                           int *written) {
    int j = 0;
    for (int i = 0; i < *openCount; i++) {
      const Run &rect = open[i];
      while (j < runCount && runs[j].x1 < rect.x1) runs[j++].top = r;
      if (j < runCount && runs[j].x1 == rect.x1 && runs[j].x2 == rect.x2 && runs[j].pixel == rect.pixel) {
        runs[j++].top = rect.top;
      } else {
        o = WriteSubrect(o, rect, r - 1, coloured);
        (*written)++;
      }
    }
    for (; j < runCount; j++) runs[j].top = r;
    std::copy(runs, runs + runCount, open);
    *openCount = runCount;
    return o;
  }

  static uint8_t *WriteRaw(uint8_t *o, const Tile &t) {
    *o++ = HEXTILE_RAW;
    size_t rowBytes = size_t(t.tw) * Bpp;
    for (int r = 0; r < t.th; r++, o += rowBytes) memcpy(o, t.Row(r), rowBytes);
    return o;
  }

  // Codes one tile into o, which has HextileTileRoom bytes; returns the end of the tile.
  static uint8_t *CodeTile(uint8_t *o, const Tile &t) {
    const size_t rowBytes = size_t(t.tw) * Bpp;
    const T bg = P::Load(t.src);
    uint8_t bgRow[HEXTILE_SIZE * Bpp];
    for (int x = 0; x < HEXTILE_SIZE; x++) P::Store(bgRow + x * Bpp, bg);

    // Colours: the first pixel that differs from the background is the foreground; one that
    // differs from both makes the tile many-coloured.
    int first = 0;
    while (first < t.th && HextileSameBytes(t.Row(first), bgRow, rowBytes)) first++;
    if (first == t.th) {
      o[0] = HEXTILE_ONE_COLOUR;
      P::Store(o + 1, bg);
      return o + 1 + Bpp;
    }
    bool haveFg = false;
    bool many = false;
    T fg = bg;
    for (int r = first; r < t.th && !many; r++) {
      const uint8_t *row = t.Row(r);
      for (int x = 0; x < t.tw; x++) {
        T v = P::Load(row + x * Bpp);
        if (v == bg || (haveFg && v == fg)) continue;
        if (haveFg) {
          many = true;
          break;
        }
        fg = v;
        haveFg = true;
      }
    }

    uint8_t *start = o;
    *o++ = many ? HEXTILE_MANY_COLOURS : HEXTILE_TWO_COLOURS;
    P::Store(o, bg);
    o += Bpp;
    if (!many) {
      P::Store(o, fg);
      o += Bpp;
    }
    uint8_t *countAt = o++;
    const size_t budget = size_t(t.tw) * t.th;

    Run open[HEXTILE_SIZE];
    Run runs[HEXTILE_SIZE];
    int openCount = 0;
    int written = 0;
    for (int r = first; r < t.th; r++) {
      const uint8_t *row = t.Row(r);
      // A row equal to the one above continues every open rectangle as it is.
      if (r > first && HextileSameBytes(row, t.Row(r - 1), rowBytes)) continue;
      int runCount = BuildRuns(row, t.tw, bg, runs);
      o = HoldRuns(o, open, &openCount, runs, runCount, r, many, &written);
      if (size_t(o - start) > budget) return WriteRaw(start, t);
    }
    for (int i = 0; i < openCount; i++) o = WriteSubrect(o, open[i], t.th - 1, many);
    written += openCount;
    if (size_t(o - start) > budget) return WriteRaw(start, t);
    *countAt = static_cast<uint8_t>(written);
    return o;
  }

  static int32_t Encode(const RasterRect &src, uint8_t *out, size_t limit) {
    size_t pos = 0;
    uint8_t scratch[HextileTileRoom(Bpp, HEXTILE_SIZE, HEXTILE_SIZE)];
    for (int32_t ty = 0; ty < src.h; ty += HEXTILE_SIZE) {
      int th = std::min<int32_t>(HEXTILE_SIZE, src.h - ty);
      for (int32_t tx = 0; tx < src.w; tx += HEXTILE_SIZE) {
        Tile t{src.base + ty * src.bytesPerLine + size_t(tx) * Bpp, src.bytesPerLine,
               std::min<int32_t>(HEXTILE_SIZE, src.w - tx), th};
        // Near the end of the buffer a tile is coded aside and kept only when it fits.
        if (limit - pos >= HextileTileRoom(Bpp, t.tw, t.th)) {
          pos = CodeTile(out + pos, t) - out;
        } else {
          size_t n = CodeTile(scratch, t) - scratch;
          if (n > limit - pos) return -1;
          memcpy(out + pos, scratch, n);
          pos += n;
        }
      }
    }
    return static_cast<int32_t>(pos);
  }

  // Paints rows [y1, y2) of columns [x1, x2) of the tile at dst with v.
  static void Paint(uint8_t *dst, size_t bytesPerLine, int x1, int y1, int x2, int y2, T v) {
    for (int r = y1; r < y2; r++) RasterFillPixels<Bpp>(dst + r * bytesPerLine + x1 * Bpp, v, x2 - x1);
  }

  // Decodes one tile of tw x th whose cw leftmost columns are written (cw may be 0); returns
  // the end of its data, or null when the data end inside it.
  static const uint8_t *DecodeTile(const uint8_t *p, const uint8_t *end, uint8_t *dst, size_t bytesPerLine,
                                   int tw, int th, int cw) {
    if (p == end) return nullptr;
    uint8_t type = *p++;
    size_t avail = end - p;
    if (type == HEXTILE_RAW) {
      size_t rowBytes = size_t(tw) * Bpp;
      if (avail < rowBytes * th) return nullptr;
      for (int r = 0; r < th; r++) memcpy(dst + r * bytesPerLine, p + r * rowBytes, size_t(cw) * Bpp);
      return p + rowBytes * th;
    }
    size_t head = ((type & HEXTILE_BACKGROUND) ? Bpp : 0) + ((type & HEXTILE_FOREGROUND) ? Bpp : 0) +
                  ((type & HEXTILE_ANY_SUBRECTS) ? 1 : 0);
    if (avail < head) return nullptr;
    // Without a background in the data the tile is painted with the zero pixel, so what a
    // malformed tile shows does not depend on what was there before.
    T bg = 0;
    T fg = 0;
    if (type & HEXTILE_BACKGROUND) {
      bg = P::Load(p);
      p += Bpp;
    }
    if (type & HEXTILE_FOREGROUND) {
      fg = P::Load(p);
      p += Bpp;
    }
    if (cw == HEXTILE_SIZE) {
      uint8_t bgRow[HEXTILE_SIZE * Bpp];
      for (int x = 0; x < HEXTILE_SIZE; x++) P::Store(bgRow + x * Bpp, bg);
      for (int r = 0; r < th; r++) memcpy(dst + r * bytesPerLine, bgRow, sizeof bgRow);
    } else {
      Paint(dst, bytesPerLine, 0, 0, cw, th, bg);
    }
    if (!(type & HEXTILE_ANY_SUBRECTS)) return p;
    int count = *p++;
    bool coloured = (type & HEXTILE_SUBRECTS_COLOURED) != 0;
    size_t each = 2 + (coloured ? Bpp : 0);
    if (size_t(end - p) < count * each) return nullptr;
    for (int i = 0; i < count; i++) {
      if (coloured) {
        fg = P::Load(p);
        p += Bpp;
      }
      // Corners are inclusive; a corner beyond the tile or the clip is cut there.
      int x1 = HextileCornerX(p[0]), y1 = HextileCornerY(p[0]);
      int x2 = std::min(HextileCornerX(p[1]) + 1, cw), y2 = std::min(HextileCornerY(p[1]) + 1, th);
      p += 2;
      if (x1 < x2 && y1 < y2) Paint(dst, bytesPerLine, x1, y1, x2, y2, fg);
    }
    return p;
  }

  static int32_t Decode(const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data, size_t len) {
    const uint8_t *p = data;
    const uint8_t *end = data + len;
    for (int32_t ty = 0; ty < dst.h; ty += HEXTILE_SIZE) {
      int th = std::min<int32_t>(HEXTILE_SIZE, dst.h - ty);
      for (int32_t tx = 0; tx < dataRowWidth; tx += HEXTILE_SIZE) {
        int tw = std::min<int32_t>(HEXTILE_SIZE, dataRowWidth - tx);
        int cw = std::clamp<int32_t>(dst.w - tx, 0, tw);
        p = DecodeTile(p, end, dst.base + ty * dst.bytesPerLine + size_t(std::min(tx, dst.w)) * Bpp,
                       dst.bytesPerLine, tw, th, cw);
        if (!p) return -1;
      }
    }
    return static_cast<int32_t>(std::min<size_t>(p - data, INT32_MAX));
  }
};

using HextileEncodeFn = int32_t (*)(const RasterRect &, uint8_t *, size_t);
using HextileDecodeFn = int32_t (*)(const RasterRect &, int32_t, const uint8_t *, size_t);
constexpr HextileEncodeFn kEncoders[] = {Hextile<1>::Encode, Hextile<2>::Encode, Hextile<3>::Encode,
                                         Hextile<4>::Encode};
constexpr HextileDecodeFn kDecoders[] = {Hextile<1>::Decode, Hextile<2>::Decode, Hextile<3>::Decode,
                                         Hextile<4>::Decode};

}  // namespace

int32_t RasterHextileEncode(int bpp, const RasterRect &src, uint8_t *out, size_t limit) {
  return kEncoders[bpp - 1](src, out, limit);
}

int32_t RasterHextileDecode(int bpp, const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data, size_t len) {
  return kDecoders[bpp - 1](dst, dataRowWidth, data, len);
}
