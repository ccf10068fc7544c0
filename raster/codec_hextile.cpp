// Hextile method: 16 x 16 tiles in row order, each raw, one colour, or a background with
// subrectangles built from the runs of its rows.
#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <climits>

#include "raster/codec_impl.h"
#include "raster/codec_wire.h"

namespace {

// Tiles of one tile row parsed before they are painted together.
constexpr int kHextileChunk = 64;

// Room that a tile may take while it is coded: a coded tile is given up only once it passes
// tw x th bytes after a row, so it can run one row of subrectangles past that before it is
// written again raw (which at one byte per pixel is shorter than that), and its last
// subrectangle's store may reach kHextileStoreSlack bytes further.
constexpr size_t kHextileStoreSlack = 2;
constexpr size_t HextileTileRoom(int bpp, int tw, int th) {
  return 1 + size_t(tw) * th * bpp + 2 * size_t(bpp) + 1 + HEXTILE_SIZE * (2 + size_t(bpp)) + kHextileStoreSlack;
}

// Whole 16-pixel tile rows compared in SSE2 lanes, one mask bit a pixel.
template <int Bpp>
struct HextileLanes;

template <>
struct HextileLanes<1> {
  static __m128i Load(const uint8_t *row) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(row)); }
  static uint32_t Equal(const uint8_t *row, uint8_t v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(Load(row), _mm_set1_epi8(static_cast<char>(v))));
  }
  static uint32_t RowsEqual(const uint8_t *a, const uint8_t *b) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(Load(a), Load(b)));
  }
  static uint32_t SameAsLeft(const uint8_t *row) {
    __m128i a = Load(row);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(a, _mm_slli_si128(a, 1))) & ~1u;
  }
};

template <>
struct HextileLanes<2> {
  static __m128i Load(const uint8_t *row, int i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 16 * i));
  }
  static uint32_t Mask(__m128i e0, __m128i e1) { return _mm_movemask_epi8(_mm_packs_epi16(e0, e1)); }
  static uint32_t Equal(const uint8_t *row, uint16_t v) {
    __m128i p = _mm_set1_epi16(static_cast<short>(v));
    return Mask(_mm_cmpeq_epi16(Load(row, 0), p), _mm_cmpeq_epi16(Load(row, 1), p));
  }
  static uint32_t RowsEqual(const uint8_t *a, const uint8_t *b) {
    return Mask(_mm_cmpeq_epi16(Load(a, 0), Load(b, 0)), _mm_cmpeq_epi16(Load(a, 1), Load(b, 1)));
  }
  static uint32_t SameAsLeft(const uint8_t *row) {
    __m128i a = Load(row, 0), b = Load(row, 1);
    __m128i la = _mm_slli_si128(a, 2), lb = _mm_or_si128(_mm_slli_si128(b, 2), _mm_srli_si128(a, 14));
    return Mask(_mm_cmpeq_epi16(a, la), _mm_cmpeq_epi16(b, lb)) & ~1u;
  }
};

template <>
struct HextileLanes<4> {
  static __m128i Load(const uint8_t *row, int i) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 16 * i));
  }
  static uint32_t Mask(__m128i e0, __m128i e1, __m128i e2, __m128i e3) {
    return _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(e0, e1), _mm_packs_epi32(e2, e3)));
  }
  static uint32_t Equal(const uint8_t *row, uint32_t v) {
    __m128i p = _mm_set1_epi32(static_cast<int>(v));
    return Mask(_mm_cmpeq_epi32(Load(row, 0), p), _mm_cmpeq_epi32(Load(row, 1), p), _mm_cmpeq_epi32(Load(row, 2), p),
                _mm_cmpeq_epi32(Load(row, 3), p));
  }
  static uint32_t RowsEqual(const uint8_t *a, const uint8_t *b) {
    return Mask(_mm_cmpeq_epi32(Load(a, 0), Load(b, 0)), _mm_cmpeq_epi32(Load(a, 1), Load(b, 1)),
                _mm_cmpeq_epi32(Load(a, 2), Load(b, 2)), _mm_cmpeq_epi32(Load(a, 3), Load(b, 3)));
  }
  static uint32_t SameAsLeft(const uint8_t *row) {
    __m128i v[4] = {Load(row, 0), Load(row, 1), Load(row, 2), Load(row, 3)};
    __m128i left[4];
    left[0] = _mm_slli_si128(v[0], 4);
    for (int i = 1; i < 4; i++) left[i] = _mm_or_si128(_mm_slli_si128(v[i], 4), _mm_srli_si128(v[i - 1], 12));
    return Mask(_mm_cmpeq_epi32(v[0], left[0]), _mm_cmpeq_epi32(v[1], left[1]), _mm_cmpeq_epi32(v[2], left[2]),
                _mm_cmpeq_epi32(v[3], left[3])) &
           ~1u;
  }
};

// The same masks with AVX-512 BW: a tile row of any width is one masked load (which reads
// no pixel past tw and zero in its place) and one compare straight into a mask register.
// The lanes give the vector of a row, a pixel spread over one, the compare, and the row
// moved one pixel right (lane x holds pixel x - 1, lane 0 zero).
template <int Bpp>
struct HextileWideLanes;

template <>
struct HextileWideLanes<1> {
  using V = __m128i;
  RASTER_TARGET_AVX512BW static V Load(const uint8_t *row, __mmask16 m) { return _mm_maskz_loadu_epi8(m, row); }
  RASTER_TARGET_AVX512BW static V Splat(uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }
  RASTER_TARGET_AVX512BW static uint32_t Equal(V a, V b) { return _mm_cmpeq_epi8_mask(a, b); }
  RASTER_TARGET_AVX512BW static V Left(V a) { return _mm_bslli_si128(a, 1); }
};

template <>
struct HextileWideLanes<2> {
  using V = __m256i;
  RASTER_TARGET_AVX512BW static V Load(const uint8_t *row, __mmask16 m) { return _mm256_maskz_loadu_epi16(m, row); }
  RASTER_TARGET_AVX512BW static V Splat(uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  RASTER_TARGET_AVX512BW static uint32_t Equal(V a, V b) { return _mm256_cmpeq_epi16_mask(a, b); }
  // The low half's last pixel crosses into the high half.
  RASTER_TARGET_AVX512BW static V Left(V a) {
    return _mm256_alignr_epi8(a, _mm256_permute2x128_si256(a, a, 0x08), 14);
  }
};

template <>
struct HextileWideLanes<4> {
  using V = __m512i;
  RASTER_TARGET_AVX512BW static V Load(const uint8_t *row, __mmask16 m) { return _mm512_maskz_loadu_epi32(m, row); }
  RASTER_TARGET_AVX512BW static V Splat(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
  RASTER_TARGET_AVX512BW static uint32_t Equal(V a, V b) { return _mm512_cmpeq_epi32_mask(a, b); }
  RASTER_TARGET_AVX512BW static V Left(V a) { return _mm512_maskz_alignr_epi32(0xFFFE, a, a, 15); }
};

template <int Bpp>
struct HextileWide {
  using L = HextileWideLanes<Bpp>;
  using T = typename RasterPixel<Bpp>::T;
  RASTER_TARGET_AVX512BW static __mmask16 Columns(int tw) {
    return static_cast<__mmask16>(_bzhi_u32(~0u, static_cast<unsigned>(tw)));
  }
  RASTER_TARGET_AVX512BW static uint32_t Equal(const uint8_t *row, int tw, T v) {
    return L::Equal(L::Load(row, Columns(tw)), L::Splat(v));
  }
  RASTER_TARGET_AVX512BW static uint32_t SameAsLeft(const uint8_t *row, int tw) {
    const typename L::V a = L::Load(row, Columns(tw));
    return L::Equal(a, L::Left(a)) & ~1u;
  }
  // Both masks of every row of a tile from one load of each row: pixels that are not the
  // background (fore) and pixels equal to the one above (same; row 0 has none). Returns a
  // bit for each row that has a pixel other than the background.
  RASTER_TARGET_AVX512BW static uint32_t RowMasks(const uint8_t *src, size_t bytesPerLine, int tw, int th, T bg,
                                                  const uint8_t *next, uint32_t *fore, uint32_t *same) {
    const __mmask16 m = Columns(tw);
    const uint32_t all = m;
    const typename L::V bgv = L::Splat(bg);
    typename L::V above = L::Load(src, m);
    uint32_t rows = 0;
    for (int r = 0; r < th; r++) {
      const typename L::V v = L::Load(src + r * bytesPerLine, m);
      if (next) _mm_prefetch(reinterpret_cast<const char *>(next + r * bytesPerLine), _MM_HINT_T0);
      fore[r] = ~L::Equal(v, bgv) & all;
      same[r] = r ? L::Equal(v, above) & all : 0;
      rows |= uint32_t(fore[r] != 0) << r;
      above = v;
    }
    return rows;
  }
};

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
    bool moreInRow;  // another tile follows this one to the right
    const uint8_t *Row(int r) const { return src + r * bytesPerLine; }
  };

  // Bit x set where pixel x (x < tw) of the row equals v.
  // Wide masks may have bits set past tw (the masked loads read zero there); callers keep
  // tw bits of every mask.
  template <bool Wide>
  RASTER_INLINE static uint32_t EqualMask(const uint8_t *row, int tw, T v) {
    if constexpr (Wide) return HextileWide<Bpp>::Equal(row, tw, v);
    if constexpr (Bpp != 3) {
      if (tw == HEXTILE_SIZE) return HextileLanes<Bpp>::Equal(row, v);
    }
    uint32_t m = 0;
    for (int x = 0; x < tw; x++) m |= uint32_t(P::Load(row + x * Bpp) == v) << x;
    return m;
  }

  // Bit x set where pixel x equals pixel x - 1; bit 0 is clear.
  template <bool Wide>
  RASTER_INLINE static uint32_t SameAsLeftMask(const uint8_t *row, int tw) {
    if constexpr (Wide) return HextileWide<Bpp>::SameAsLeft(row, tw);
    if constexpr (Bpp != 3) {
      if (tw == HEXTILE_SIZE) return HextileLanes<Bpp>::SameAsLeft(row);
    }
    uint32_t m = 0;
    T left = P::Load(row);
    for (int x = 1; x < tw; x++) {
      T v = P::Load(row + x * Bpp);
      m |= uint32_t(v == left) << x;
      left = v;
    }
    return m;
  }

  // The runs of one row, from its pixels that are not the background (mask fore) and those
  // that continue the run on their left (mask cont, within fore).
  // Each run takes top as its top row.
  static int BuildRuns(const uint8_t *row, uint32_t fore, uint32_t cont, int top, Run *runs) {
    int n = 0;
    for (uint32_t starts = fore & ~cont; starts; starts &= starts - 1) {
      int x = std::countr_zero(starts);
      int end = x + 1 + std::countr_one(cont >> (x + 1));
      runs[n++] = {x, end, top, P::Load(row + x * Bpp)};
    }
    return n;
  }

  // A coloured subrectangle at 1, 2 and 4 bytes a pixel is one store of its pixel and both
  // corners; at 1 and 4 the store runs 1 or 2 bytes past it, into room that the next item
  // overwrites or that lies past the stream (kHextileStoreSlack in the tile's room).
  static uint8_t *WriteSubrect(uint8_t *o, const Run &rect, int bottom, bool coloured) {
    const uint32_t corners =
        HextilePackCorner(rect.x1, rect.top) | uint32_t{HextilePackCorner(rect.x2 - 1, bottom)} << 8;
    if (coloured) {
      if constexpr (Bpp == 3) {
        P::Store(o, rect.pixel);
      } else {
        using Wide = std::conditional_t<Bpp == 4, uint64_t, uint32_t>;
        const Wide v = Wide{rect.pixel} | Wide{corners} << (8 * Bpp);
        memcpy(o, &v, sizeof v);
        return o + Bpp + 2;
      }
      o += Bpp;
    }
    const uint16_t c = static_cast<uint16_t>(corners);
    memcpy(o, &c, 2);
    return o + 2;
  }

  static uint8_t *WriteAll(uint8_t *o, const Run *rects, int count, int bottom, bool coloured) {
    for (int i = 0; i < count; i++) o = WriteSubrect(o, rects[i], bottom, coloured);
    return o;
  }

  // The runs of one row (masks as for BuildRuns) written straight away as subrectangles from
  // row top to row bottom.
  static uint8_t *WriteRuns(uint8_t *o, const uint8_t *row, uint32_t fore, uint32_t cont, int top, int bottom,
                            bool coloured, int *written) {
    for (uint32_t starts = fore & ~cont; starts; starts &= starts - 1) {
      int x = std::countr_zero(starts);
      int end = x + 1 + std::countr_one(cont >> (x + 1));
      o = WriteSubrect(o, Run{x, end, top, P::Load(row + x * Bpp)}, bottom, coloured);
      (*written)++;
    }
    return o;
  }

  // Holds the runs of row r against the rectangles left open by the row above: a run with
  // the same columns and pixel continues one; the others are written, left to right, ending
  // at row r - 1. The caller then takes the runs as the open rectangles for the next row.
  // The runs come with top row r already.
  static uint8_t *HoldRuns(uint8_t *o, const Run *open, int openCount, Run *runs, int runCount, int r, bool coloured,
                           int *written) {
    int j = 0;
    for (int i = 0; i < openCount; i++) {
      const Run &rect = open[i];
      while (j < runCount && runs[j].x1 < rect.x1) j++;
      if (j < runCount && runs[j].x1 == rect.x1 && runs[j].x2 == rect.x2 && runs[j].pixel == rect.pixel) {
        runs[j++].top = rect.top;
      } else {
        o = WriteSubrect(o, rect, r - 1, coloured);
        (*written)++;
      }
    }
    return o;
  }

  static uint8_t *WriteRaw(uint8_t *o, const Tile &t) {
    *o++ = HEXTILE_RAW;
    size_t rowBytes = size_t(t.tw) * Bpp;
    for (int r = 0; r < t.th; r++, o += rowBytes) memcpy(o, t.Row(r), rowBytes);
    return o;
  }

  // A quick verdict on noisy many-coloured tiles, which end up raw: every run that does not
  // continue a run of the row above (same start, same end, same pixels) opens a subrectangle,
  // and a run can only continue where it starts at a start of the row above over a pixel
  // equal to it. Counting those over the first rows gives a lower bound of the subrectangles;
  // once that alone passes tw x th bytes the tile is raw, as the full coding would find.
  template <bool Wide>
  RASTER_INLINE static bool TooManySubrects(const Tile &t, const uint32_t *fore, const uint32_t *same, int first, size_t head) {
    constexpr int kRows = 6;
    uint32_t cont = fore[first] & SameAsLeftMask<Wide>(t.Row(first), t.tw);
    uint32_t starts = fore[first] & ~cont;
    if (std::popcount(starts) < t.tw / 2) return false;
    size_t bound = head + size_t(std::popcount(starts)) * (2 + Bpp);
    const size_t budget = size_t(t.tw) * t.th;
    for (int r = first + 1; r < t.th && r <= first + kRows; r++) {
      uint32_t above = starts;
      cont = fore[r] & SameAsLeftMask<Wide>(t.Row(r), t.tw);
      starts = fore[r] & ~cont;
      bound += size_t(std::popcount(starts) - std::popcount(starts & above & same[r])) * (2 + Bpp);
      if (bound > budget) return true;
    }
    return false;
  }

  // Bit x set where pixel x of the two rows is equal.
  static uint32_t RowsEqualMask(const uint8_t *a, const uint8_t *b, int tw) {
    if constexpr (Bpp != 3) {
      if (tw == HEXTILE_SIZE) return HextileLanes<Bpp>::RowsEqual(a, b);
    }
    uint32_t m = 0;
    for (int x = 0; x < tw; x++) m |= uint32_t(P::Load(a + x * Bpp) == P::Load(b + x * Bpp)) << x;
    return m;
  }

  // Codes one tile into o, which has HextileTileRoom bytes; returns the end of the tile.
  template <bool Wide>
  RASTER_INLINE static uint8_t *CodeTile(uint8_t *o, const Tile &t) {
    const uint32_t all = (1u << t.tw) - 1;
    const T bg = P::Load(t.src);
    // The tile to the right comes next; its rows are far apart in the frame, which the
    // hardware's own prefetch does not foresee.
    const uint8_t *next = t.moreInRow ? t.src + HEXTILE_SIZE * Bpp : nullptr;
    uint32_t fore[HEXTILE_SIZE];
    uint32_t same[HEXTILE_SIZE];
    uint32_t rows = 0;
    if constexpr (Wide) {
      rows = HextileWide<Bpp>::RowMasks(t.src, t.bytesPerLine, t.tw, t.th, bg, next, fore, same);
    } else {
      for (int r = 0; r < t.th; r++) {
        if (t.moreInRow) _mm_prefetch(reinterpret_cast<const char *>(t.Row(r) + HEXTILE_SIZE * Bpp), _MM_HINT_T0);
        fore[r] = ~EqualMask<Wide>(t.Row(r), t.tw, bg) & all;
        rows |= uint32_t(fore[r] != 0) << r;
      }
    }
    const int first = rows ? std::countr_zero(rows) : -1;
    if (first < 0) {
      o[0] = HEXTILE_ONE_COLOUR;
      P::Store(o + 1, bg);
      return o + 1 + Bpp;
    }
    // Colours: the first pixel that differs from the background is the foreground; one that
    // differs from both makes the tile many-coloured.
    const T fg = P::Load(t.Row(first) + std::countr_zero(fore[first]) * Bpp);
    bool many = false;
    for (int r = first; r < t.th && !many; r++) {
      if (fore[r]) many = (fore[r] & ~EqualMask<Wide>(t.Row(r), t.tw, fg)) != 0;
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

    // Pixels equal to the one above, and the rows that are not copies of the row above (a
    // copy continues every open rectangle as it is): picked out first, so that the walk
    // below visits only the rows that change something and does not stumble, row by row,
    // on a test of whether they do.
    same[first] = 0;
    uint32_t changed = 1u << first;
    for (int r = first + 1; r < t.th; r++) {
      if constexpr (!Wide) same[r] = RowsEqualMask(t.Row(r), t.Row(r - 1), t.tw);
      changed |= uint32_t(same[r] != all) << r;
    }

    if (many && TooManySubrects<Wide>(t, fore, same, first, o - start)) return WriteRaw(start, t);

    // A changed row whose pixels all differ from those above ends every rectangle open
    // above it (open rectangles are the runs of the row above, and a run continues one only
    // over equal pixels); so does the tile's end. The runs of a row followed by such a row
    // are written at once, and the rectangles are then never kept open.
    uint32_t ends = 1u << t.th;
    for (uint32_t m = changed; m; m &= m - 1) {
      const int r = std::countr_zero(m);
      ends |= uint32_t((fore[r] & same[r]) == 0) << r;
    }
    Run buffers[2][HEXTILE_SIZE];
    Run *open = buffers[0];
    Run *runs = buffers[1];
    int openCount = 0;
    int written = 0;
    while (changed) {
      const int r = std::countr_zero(changed);
      changed &= changed - 1;
      const int next = changed ? std::countr_zero(changed) : t.th;
      const bool endsAbove = (ends >> r) & 1, endsBelow = (ends >> next) & 1;
      const uint8_t *row = t.Row(r);
      // With two colours every pixel that is not the background is the foreground.
      uint32_t cont = fore[r] & (many ? SameAsLeftMask<Wide>(row, t.tw) : fore[r] << 1);
      if (endsAbove && endsBelow) {
        o = WriteRuns(o, row, fore[r], cont, r, next - 1, many, &written);
      } else {
        int runCount = BuildRuns(row, fore[r], cont, r, runs);
        // Where the rectangles above ended at this row they were written with their row.
        if (!endsAbove) o = HoldRuns(o, open, openCount, runs, runCount, r, many, &written);
        if (endsBelow) {
          o = WriteAll(o, runs, runCount, next - 1, many);
          written += runCount;
          runCount = 0;
        }
        std::swap(open, runs);
        openCount = runCount;
      }
      if (size_t(o - start) > budget) return WriteRaw(start, t);
    }
    *countAt = static_cast<uint8_t>(written);
    return o;
  }

  template <bool Wide>
  RASTER_INLINE static int32_t EncodeRows(const RasterRect &src, uint8_t *out, size_t limit) {
    size_t pos = 0;
    uint8_t scratch[HextileTileRoom(Bpp, HEXTILE_SIZE, HEXTILE_SIZE)];
    for (int32_t ty = 0; ty < src.h; ty += HEXTILE_SIZE) {
      int th = std::min<int32_t>(HEXTILE_SIZE, src.h - ty);
      for (int32_t tx = 0; tx < src.w; tx += HEXTILE_SIZE) {
        Tile t{src.base + ty * src.bytesPerLine + size_t(tx) * Bpp, src.bytesPerLine,
               std::min<int32_t>(HEXTILE_SIZE, src.w - tx), th, src.w - tx > HEXTILE_SIZE};
        // Near the end of the buffer a tile is coded aside and kept only when it fits.
        if (limit - pos >= HextileTileRoom(Bpp, t.tw, t.th)) {
          pos = CodeTile<Wide>(out + pos, t) - out;
        } else {
          size_t n = CodeTile<Wide>(scratch, t) - scratch;
          if (n > limit - pos) return -1;
          memcpy(out + pos, scratch, n);
          pos += n;
        }
      }
    }
    return static_cast<int32_t>(pos);
  }
  static int32_t Encode(const RasterRect &src, uint8_t *out, size_t limit) { return EncodeRows<false>(src, out, limit); }
  RASTER_TARGET_AVX512BW static int32_t EncodeWide(const RasterRect &src, uint8_t *out, size_t limit) {
    return EncodeRows<true>(src, out, limit);
  }

  // Paints rows [y1, y2) of columns [x1, x2) of the tile at dst with v. Wide painters
  // (AVX-512 BW) put each row of a tile, at most 64 bytes, with one masked store.
  template <bool Wide>
  RASTER_INLINE static void Paint(uint8_t *dst, size_t bytesPerLine, int x1, int y1, int x2, int y2, T v) {
    if constexpr (Wide) {
      uint8_t *at = dst + y1 * bytesPerLine + x1 * Bpp;
      for (int y = y1; y < y2; y++, at += bytesPerLine) RasterMaskedFill<Bpp>(at, v, size_t(x2 - x1) * Bpp);
    } else {
      RasterFillRows<Bpp>(dst + y1 * bytesPerLine + x1 * Bpp, bytesPerLine, y2 - y1, v, x2 - x1);
    }
  }

  // One tile of the data, checked against the data length before anything is painted.
  struct Parsed {
    const uint8_t *body;  // raw pixels, or the subrectangles
    int tw;
    int count;  // subrectangles; -1 for a raw tile
    bool coloured;
    T bg;
    T fg;
  };

  // Reads the tile at p; returns the end of its data, or null when the data end inside it.
  static const uint8_t *ParseTile(const uint8_t *p, const uint8_t *end, int tw, int th, Parsed *t) {
    if (p == end) return nullptr;
    uint8_t type = *p++;
    size_t avail = end - p;
    t->tw = tw;
    if (type == HEXTILE_ONE_COLOUR && avail >= Bpp) {
      t->bg = P::Load(p);
      t->count = 0;
      return p + Bpp;
    }
    if (type == HEXTILE_RAW) {
      size_t bytes = size_t(tw) * th * Bpp;
      if (avail < bytes) return nullptr;
      t->body = p;
      t->count = -1;
      return p + bytes;
    }
    size_t head = ((type & HEXTILE_BACKGROUND) ? Bpp : 0) + ((type & HEXTILE_FOREGROUND) ? Bpp : 0) +
                  ((type & HEXTILE_ANY_SUBRECTS) ? 1 : 0);
    if (avail < head) return nullptr;
    // Without a background in the data the tile is painted with the zero pixel, so what a
    // malformed tile shows does not depend on what was there before.
    t->bg = 0;
    t->fg = 0;
    if (type & HEXTILE_BACKGROUND) {
      t->bg = P::Load(p);
      p += Bpp;
    }
    if (type & HEXTILE_FOREGROUND) {
      t->fg = P::Load(p);
      p += Bpp;
    }
    t->count = 0;
    t->coloured = (type & HEXTILE_SUBRECTS_COLOURED) != 0;
    if (type & HEXTILE_ANY_SUBRECTS) t->count = *p++;
    size_t bytes = size_t(t->count) * (2 + (t->coloured ? Bpp : 0));
    if (size_t(end - p) < bytes) return nullptr;
    t->body = p;
    return p + bytes;
  }

  template <bool Wide>
  RASTER_INLINE static void PaintSubrects(const Parsed &t, uint8_t *dst, size_t bytesPerLine, int cw, int th) {
    const uint8_t *p = t.body;
    T fg = t.fg;
    for (int i = 0; i < t.count; i++) {
      if (t.coloured) {
        fg = P::Load(p);
        p += Bpp;
      }
      // Corners are inclusive; a corner beyond the tile or the clip is cut there.
      int x1 = HextileCornerX(p[0]), y1 = HextileCornerY(p[0]);
      int x2 = std::min(HextileCornerX(p[1]) + 1, cw), y2 = std::min(HextileCornerY(p[1]) + 1, th);
      p += 2;
      if (x1 < x2 && y1 < y2) Paint<Wide>(dst, bytesPerLine, x1, y1, x2, y2, fg);
    }
  }

  // Paints a run of tiles of one tile row whose first tile starts at column tx0 of the
  // rectangle. Backgrounds and raw rows go first, row by row across the tiles, so that
  // the frame is written in its own order and neighbours of one colour are one fill; the
  // subrectangles follow tile by tile.
  template <bool Wide>
  RASTER_INLINE static void PaintTiles(const Parsed *tiles, int n, uint8_t *rowBase, size_t bytesPerLine, int32_t tx0,
                                       int32_t w, int th) {
    int cws[kHextileChunk];
    int visible = 0;
    for (; visible < n; visible++) {
      cws[visible] = std::clamp<int32_t>(w - (tx0 + visible * HEXTILE_SIZE), 0, tiles[visible].tw);
      if (cws[visible] == 0) break;
    }
    // Neighbouring tiles of one background are one fill of each row; a raw tile is its own.
    struct Segment {
      int first;
      int64_t pixels;
    };
    Segment segments[kHextileChunk];
    int segmentCount = 0;
    for (int i = 0; i < visible;) {
      int j = i + 1;
      int64_t pixels = cws[i];
      if (tiles[i].count >= 0) {
        for (; j < visible && tiles[j].count >= 0 && tiles[j].bg == tiles[i].bg; j++) pixels += cws[j];
      }
      segments[segmentCount++] = {i, pixels};
      i = j;
    }
    for (int r = 0; r < th; r++) {
      uint8_t *row = rowBase + r * bytesPerLine;
      for (int k = 0; k < segmentCount; k++) {
        const Parsed &t = tiles[segments[k].first];
        uint8_t *at = row + size_t(segments[k].first) * HEXTILE_SIZE * Bpp;
        if constexpr (Wide) {
          if (t.count < 0)
            RasterMaskedCopy(at, t.body + size_t(r) * t.tw * Bpp, size_t(segments[k].pixels) * Bpp);
          else
            RasterMaskedFill<Bpp>(at, t.bg, size_t(segments[k].pixels) * Bpp);
        } else if (t.count < 0) {
          RasterCopyBytes(at, t.body + size_t(r) * t.tw * Bpp, size_t(segments[k].pixels) * Bpp);
        } else {
          RasterFillPixels<Bpp>(at, t.bg, segments[k].pixels);
        }
      }
    }
    for (int i = 0; i < visible; i++) {
      if (tiles[i].count > 0)
        PaintSubrects<Wide>(tiles[i], rowBase + size_t(i) * HEXTILE_SIZE * Bpp, bytesPerLine, cws[i], th);
    }
  }

  template <bool Wide>
  RASTER_INLINE static int32_t DecodeRows(const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data,
                                          size_t len) {
    const uint8_t *p = data;
    const uint8_t *end = data + len;
    Parsed tiles[kHextileChunk];
    for (int32_t ty = 0; ty < dst.h; ty += HEXTILE_SIZE) {
      int th = std::min<int32_t>(HEXTILE_SIZE, dst.h - ty);
      uint8_t *rowBase = dst.base + ty * dst.bytesPerLine;
      for (int64_t tx0 = 0; tx0 < dataRowWidth; tx0 += int64_t{kHextileChunk} * HEXTILE_SIZE) {
        int n = 0;
        const uint8_t *next = p;
        for (int64_t tx = tx0; tx < dataRowWidth && n < kHextileChunk; tx += HEXTILE_SIZE, n++) {
          next = ParseTile(p, end, static_cast<int>(std::min<int64_t>(HEXTILE_SIZE, dataRowWidth - tx)), th, &tiles[n]);
          if (!next) break;
          p = next;
        }
        // Tiles left of the clip are painted even when the data end further on.
        if (tx0 < dst.w)
          PaintTiles<Wide>(tiles, n, rowBase + size_t(tx0) * Bpp, dst.bytesPerLine, static_cast<int32_t>(tx0), dst.w, th);
        if (!next) return -1;
      }
    }
    return static_cast<int32_t>(std::min<size_t>(p - data, INT32_MAX));
  }
  static int32_t Decode(const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data, size_t len) {
    return DecodeRows<false>(dst, dataRowWidth, data, len);
  }
  RASTER_TARGET_AVX512BW static int32_t DecodeWide(const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data,
                                                   size_t len) {
    return DecodeRows<true>(dst, dataRowWidth, data, len);
  }
};

using HextileEncodeFn = int32_t (*)(const RasterRect &, uint8_t *, size_t);
using HextileDecodeFn = int32_t (*)(const RasterRect &, int32_t, const uint8_t *, size_t);
constexpr HextileEncodeFn kEncoders[] = {Hextile<1>::Encode, Hextile<2>::Encode, Hextile<3>::Encode,
                                         Hextile<4>::Encode};
constexpr HextileEncodeFn kWideEncoders[] = {Hextile<1>::EncodeWide, Hextile<2>::EncodeWide, Hextile<3>::Encode,
                                             Hextile<4>::EncodeWide};
constexpr HextileDecodeFn kDecoders[] = {Hextile<1>::Decode, Hextile<2>::Decode, Hextile<3>::Decode,
                                         Hextile<4>::Decode};
constexpr HextileDecodeFn kWideDecoders[] = {Hextile<1>::DecodeWide, Hextile<2>::DecodeWide, Hextile<3>::Decode,
                                             Hextile<4>::DecodeWide};

}  // namespace

int32_t RasterHextileEncode(int bpp, const RasterRect &src, uint8_t *out, size_t limit) {
  return (RasterHasAvx512Bw() ? kWideEncoders : kEncoders)[bpp - 1](src, out, limit);
}

int32_t RasterHextileDecode(int bpp, const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data, size_t len) {
  return (RasterHasAvx512Bw() ? kWideDecoders : kDecoders)[bpp - 1](dst, dataRowWidth, data, len);
}
