// Pixel-depth conversion. Each served pair of formats has its own inner loop, built from
// a reader that yields 0x00RRGGBB (widening 5 and 6-bit channels by repeating their top
// bits) and a writer that narrows by dropping low bits; 15 and 16 bits convert into each
// other directly. The pairs between 15, 16 and 32 bits run blocks of 8 pixels (16 in the
// AVX2 workers, see simd.h) through vectors with the same formulas lane by lane; depth 24
// goes through such a block and 3-byte packing. Pseudo colour to 15, 16 and 32 bits looks
// its pixels up in a table of destination words, 64 at a time by byte permutes where the
// processor has AVX-512 VBMI. The pair and the workers are picked once from a table,
// outside the loops.
#include "raster/convert.h"

#include <cstddef>
#include <cstring>
#include <immintrin.h>
#include <type_traits>
#include <utility>

#include "foundation/log.h"
#include "foundation/panic.h"
#include "raster/simd.h"

// The 32-byte vector helpers are always inlined into AVX2 workers, so the ABI change that
// GCC warns about for passing them between functions never happens.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

constexpr const char kTag[] = "F(612)";

RASTER_INLINE uint32_t ConvertWiden5(uint32_t v) { return v << 3 | v >> 2; }
RASTER_INLINE uint32_t ConvertWiden6(uint32_t v) { return v << 2 | v >> 4; }

RASTER_INLINE uint16_t ConvertLoad16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
RASTER_INLINE void ConvertStore16(uint8_t *p, uint32_t v) {
  const uint16_t w = static_cast<uint16_t>(v);
  memcpy(p, &w, 2);
}

// 15 and 16-bit words to 0x00RRGGBB.
RASTER_INLINE uint32_t Convert15ToRGB(uint32_t p) {
  return ConvertWiden5(p >> 10 & 0x1F) << 16 | ConvertWiden5(p >> 5 & 0x1F) << 8 | ConvertWiden5(p & 0x1F);
}
RASTER_INLINE uint32_t Convert16ToRGB(uint32_t p) {
  return ConvertWiden5(p >> 11 & 0x1F) << 16 | ConvertWiden6(p >> 5 & 0x3F) << 8 | ConvertWiden5(p & 0x1F);
}
// 0x00RRGGBB to 15 and 16 bits: (R8 << 7 & 0x7C00) | (G8 << 2 & 0x3E0) | (B8 >> 3) and
// (R8 << 8 & 0xF800) | (G8 << 3 & 0x7E0) | (B8 >> 3), taken straight from the word.
RASTER_INLINE uint32_t ConvertRGBTo15(uint32_t p) { return (p >> 9 & 0x7C00) | (p >> 6 & 0x3E0) | (p >> 3 & 0x1F); }
RASTER_INLINE uint32_t ConvertRGBTo16(uint32_t p) { return (p >> 8 & 0xF800) | (p >> 5 & 0x7E0) | (p >> 3 & 0x1F); }
// Green's new lowest bit repeats its highest one.
RASTER_INLINE uint32_t Convert15To16(uint32_t p) { return ((p & 0x7FE0) << 1) | ((p & 0x200) >> 4) | (p & 0x1F); }
RASTER_INLINE uint32_t Convert16To15(uint32_t p) { return ((p >> 1) & 0x7FE0) | (p & 0x1F); }

// Readers: bytes a pixel and the pixel as 0x00RRGGBB (the top byte of a 32-bit word is
// ignored by every writer).
struct Read15 {
  static constexpr size_t kBytes = 2;
  RASTER_INLINE static uint32_t Load(const uint8_t *p, const uint32_t *) { return Convert15ToRGB(ConvertLoad16(p)); }
};
struct Read16 {
  static constexpr size_t kBytes = 2;
  RASTER_INLINE static uint32_t Load(const uint8_t *p, const uint32_t *) { return Convert16ToRGB(ConvertLoad16(p)); }
};
struct Read24 {
  RASTER_INLINE static uint32_t Load(const uint8_t *p, const uint32_t *) {
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
};
struct Read32 {
  static constexpr size_t kBytes = 4;
  RASTER_INLINE static uint32_t Load(const uint8_t *p, const uint32_t *) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  }
};
struct ReadPseudo {
  static constexpr size_t kBytes = 1;
  RASTER_INLINE static uint32_t Load(const uint8_t *p, const uint32_t *palette) { return palette[*p]; }
};

struct Write15 {
  static constexpr size_t kBytes = 2;
  RASTER_INLINE static void Store(uint8_t *p, uint32_t rgb) { ConvertStore16(p, ConvertRGBTo15(rgb)); }
};
struct Write16 {
  static constexpr size_t kBytes = 2;
  RASTER_INLINE static void Store(uint8_t *p, uint32_t rgb) { ConvertStore16(p, ConvertRGBTo16(rgb)); }
};
struct Write24 {
  static constexpr size_t kBytes = 3;
  RASTER_INLINE static void Store(uint8_t *p, uint32_t rgb) {
    p[0] = static_cast<uint8_t>(rgb);
    p[1] = static_cast<uint8_t>(rgb >> 8);
    p[2] = static_cast<uint8_t>(rgb >> 16);
  }
};
struct Write32 {
  static constexpr size_t kBytes = 4;
  RASTER_INLINE static void Store(uint8_t *p, uint32_t rgb) { memcpy(p, &rgb, 4); }
};

// Blocks of N pixels through vectors of N 16-bit lanes (8 on the baseline, 16 with AVX2),
// lane-wise the same formulas as above.
using U8x16 = uint8_t __attribute__((vector_size(16)));
using U32x4 = uint32_t __attribute__((vector_size(16)));
template <size_t N>
struct ConvertU16Vec {
  typedef uint16_t Type __attribute__((vector_size(2 * N)));
};
template <size_t N>
using U16v = typename ConvertU16Vec<N>::Type;

template <size_t N>
RASTER_INLINE U16v<N> ConvertLoadU16(const uint8_t *p) {
  U16v<N> v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <size_t N>
RASTER_INLINE void ConvertStoreU16(uint8_t *p, U16v<N> v) {
  memcpy(p, &v, sizeof v);
}

// 0x00RRGGBB from 8-bit channels held in 16-bit lanes: green and blue form the low
// half-words, red the high ones; lanes I/2 of the two interleaved.
template <size_t N, size_t... I>
RASTER_INLINE void ConvertStoreRGB32(uint8_t *d, U16v<N> r8, U16v<N> g8, U16v<N> b8, std::index_sequence<I...>) {
  const U16v<N> gb = static_cast<U16v<N>>(g8 << 8 | b8);
  ConvertStoreU16<N>(d, __builtin_shufflevector(gb, r8, (I / 2 + (I % 2) * N)...));
  ConvertStoreU16<N>(d + 2 * N, __builtin_shufflevector(gb, r8, (N / 2 + I / 2 + (I % 2) * N)...));
}

// N 32-bit words 0x00RRGGBB split into the half-words GGBB and 00RR of each, so that the
// narrowing formulas run on N lanes at once.
template <size_t N>
struct ConvertSplit32 {
  U16v<N> gb, r;
};
template <size_t N, size_t... I>
RASTER_INLINE ConvertSplit32<N> ConvertLoadSplit32(const uint8_t *s, std::index_sequence<I...>) {
  const U16v<N> a = ConvertLoadU16<N>(s), b = ConvertLoadU16<N>(s + 2 * N);
  return {__builtin_shufflevector(a, b, (2 * I)...), __builtin_shufflevector(a, b, (2 * I + 1)...)};
}

template <class Reader, class Writer>
struct ViaRGB {
  using WriterType = Writer;
  static constexpr size_t kSrcBytes = Reader::kBytes, kDstBytes = Writer::kBytes;
  static constexpr bool kBlocks = false;
  RASTER_INLINE static void Convert(uint8_t *d, const uint8_t *s, const uint32_t *palette) {
    Writer::Store(d, Reader::Load(s, palette));
  }
};

struct Direct15To16 : ViaRGB<Read15, Write16> {
  static constexpr bool kBlocks = true;
  RASTER_INLINE static void Convert(uint8_t *d, const uint8_t *s, const uint32_t *) { ConvertStore16(d, Convert15To16(ConvertLoad16(s))); }
  template <size_t N>
  RASTER_INLINE static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    const U16v<N> p = ConvertLoadU16<N>(s);
    ConvertStoreU16<N>(d, static_cast<U16v<N>>(((p & 0x7FE0) << 1) | ((p & 0x200) >> 4) | (p & 0x1F)));
  }
};
struct Direct16To15 : ViaRGB<Read16, Write15> {
  static constexpr bool kBlocks = true;
  RASTER_INLINE static void Convert(uint8_t *d, const uint8_t *s, const uint32_t *) { ConvertStore16(d, Convert16To15(ConvertLoad16(s))); }
  template <size_t N>
  RASTER_INLINE static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    const U16v<N> p = ConvertLoadU16<N>(s);
    ConvertStoreU16<N>(d, static_cast<U16v<N>>(((p >> 1) & 0x7FE0) | (p & 0x1F)));
  }
};
struct Block15To32 : ViaRGB<Read15, Write32> {
  static constexpr bool kBlocks = true;
  template <size_t N>
  RASTER_INLINE static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    const U16v<N> p = ConvertLoadU16<N>(s);
    const U16v<N> r = p >> 10 & 0x1F, g = p >> 5 & 0x1F, b = p & 0x1F;
    ConvertStoreRGB32<N>(d, r << 3 | r >> 2, g << 3 | g >> 2, b << 3 | b >> 2, std::make_index_sequence<N>{});
  }
};
struct Block16To32 : ViaRGB<Read16, Write32> {
  static constexpr bool kBlocks = true;
  template <size_t N>
  RASTER_INLINE static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    const U16v<N> p = ConvertLoadU16<N>(s);
    const U16v<N> r = p >> 11, g = p >> 5 & 0x3F, b = p & 0x1F;
    ConvertStoreRGB32<N>(d, r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2, std::make_index_sequence<N>{});
  }
};
struct Block32To15 : ViaRGB<Read32, Write15> {
  static constexpr bool kBlocks = true;
  RASTER_INLINE static U32x4 Lanes(U32x4 p) { return (p >> 9 & 0x7C00) | (p >> 6 & 0x3E0) | (p >> 3 & 0x1F); }
  template <size_t N>
  RASTER_INLINE static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    const ConvertSplit32<N> p = ConvertLoadSplit32<N>(s, std::make_index_sequence<N>{});
    ConvertStoreU16<N>(d, static_cast<U16v<N>>((p.r << 7 & 0x7C00) | (p.gb >> 6 & 0x3E0) | (p.gb >> 3 & 0x1F)));
  }
};
struct Block32To16 : ViaRGB<Read32, Write16> {
  static constexpr bool kBlocks = true;
  RASTER_INLINE static U32x4 Lanes(U32x4 p) { return (p >> 8 & 0xF800) | (p >> 5 & 0x7E0) | (p >> 3 & 0x1F); }
  template <size_t N>
  RASTER_INLINE static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    const ConvertSplit32<N> p = ConvertLoadSplit32<N>(s, std::make_index_sequence<N>{});
    ConvertStoreU16<N>(d, static_cast<U16v<N>>((p.r << 8 & 0xF800) | (p.gb >> 5 & 0x7E0) | (p.gb >> 3 & 0x1F)));
  }
};

// Four 3-byte pixels as three 32-bit words, from and to 0x00RRGGBB words.
RASTER_INLINE void ConvertUnpack24x4(uint32_t *rgb, const uint8_t *s) {
  uint32_t w[3];
  memcpy(w, s, 12);
  rgb[0] = w[0] & 0xFFFFFF;
  rgb[1] = (w[0] >> 24 | w[1] << 8) & 0xFFFFFF;
  rgb[2] = (w[1] >> 16 | w[2] << 16) & 0xFFFFFF;
  rgb[3] = w[2] >> 8;
}
RASTER_INLINE void ConvertPack24x4(uint8_t *d, const uint32_t *rgb) {
  // Three separate word stores: one 12-byte copy of words just built on the stack would
  // read them back wider than they were written, which stalls store forwarding.
  const uint32_t w0 = (rgb[0] & 0xFFFFFF) | rgb[1] << 24, w1 = (rgb[1] >> 8 & 0xFFFF) | rgb[2] << 16,
                 w2 = (rgb[2] >> 16 & 0xFF) | rgb[3] << 8;
  memcpy(d, &w0, 4);
  memcpy(d + 4, &w1, 4);
  memcpy(d + 8, &w2, 4);
}

// Depth 24 on either side of a vector pair through depth 32: a block is converted to or
// from 0x00RRGGBB words on the stack, four pixels a step as whole words.
template <class To32>
struct Block24Out {
  static constexpr size_t kSrcBytes = To32::kSrcBytes, kDstBytes = 3;
  static constexpr bool kBlocks = true;
  RASTER_INLINE static void Convert(uint8_t *d, const uint8_t *s, const uint32_t *palette) {
    uint8_t rgb[4];
    To32::Convert(rgb, s, palette);
    memcpy(d, rgb, 3);
  }
  template <size_t N>
  RASTER_INLINE static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    uint32_t rgb[N];
    if constexpr (To32::kBlocks) {
      To32::template ConvertBlock<N>(reinterpret_cast<uint8_t *>(rgb), s);
    } else {
      memcpy(rgb, s, sizeof rgb);
    }
    for (size_t i = 0; i < N; i += 4) ConvertPack24x4(d + 3 * i, rgb + i);
  }
};
template <class From32>
struct Block24In {
  using Writer = typename From32::WriterType;
  static constexpr size_t kSrcBytes = 3, kDstBytes = Writer::kBytes;
  static constexpr bool kBlocks = true;
  RASTER_INLINE static void Convert(uint8_t *d, const uint8_t *s, const uint32_t *) {
    Writer::Store(d, Read24::Load(s, nullptr));
  }
  // With N = 16 (the AVX2 build, where a byte shuffle is one instruction) four 16-byte
  // loads inside the block's 48 bytes spread the pixels into words; otherwise each word is
  // cut out of three loaded words and goes straight to its writer (loading words just
  // stored back as a vector would stall on the stores).
  template <size_t N>
  RASTER_INLINE static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    if constexpr (N == 16) {
      const U8x16 zero = {};
      U8x16 a[4];
      memcpy(&a[0], s, 16);
      memcpy(&a[1], s + 12, 16);
      memcpy(&a[2], s + 24, 16);
      memcpy(&a[3], s + 32, 16);
      U32x4 w[4];
      for (int k = 0; k < 3; k++)
        w[k] = reinterpret_cast<U32x4>(__builtin_shufflevector(a[k], zero, 0, 1, 2, 16, 3, 4, 5, 16, 6, 7, 8, 16, 9, 10, 11, 16));
      w[3] = reinterpret_cast<U32x4>(__builtin_shufflevector(a[3], zero, 4, 5, 6, 16, 7, 8, 9, 16, 10, 11, 12, 16, 13, 14, 15, 16));
      if constexpr (kDstBytes == 4) {
        memcpy(d, w, sizeof w);
      } else {
        for (int k = 0; k < 4; k += 2) {
          const U16v<8> lo = reinterpret_cast<U16v<8>>(From32::Lanes(w[k]));
          const U16v<8> hi = reinterpret_cast<U16v<8>>(From32::Lanes(w[k + 1]));
          ConvertStoreU16<8>(d + 8 * k, __builtin_shufflevector(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14));
        }
      }
    } else {
      for (size_t i = 0; i < N; i += 4) {
        uint32_t rgb[4];
        ConvertUnpack24x4(rgb, s + 3 * i);
        for (size_t k = 0; k < 4; k++) Writer::Store(d + (i + k) * kDstBytes, rgb[k]);
      }
    }
  }
};
// 32-bit words stored unchanged: the inner step of 24 to 32.
struct Copy32 : ViaRGB<Read32, Write32> {};

using ConvertFn = void (*)(uint8_t *dst, size_t dstBytesPerLine, const uint8_t *src, size_t srcBytesPerLine,
                           const uint32_t *palette, size_t width, size_t height);

// Pseudo colour to 15 or 16 bits: the palette converted once into a table of destination
// words, then eight indices are read as one word and their table words go out as whole
// 64-bit stores. The conversion of the table costs 256 pixels, so a small rectangle keeps
// the plain loop.
constexpr size_t kPaletteTableMin = 1024;

template <class Writer>
struct PseudoTable {
  using Word = std::conditional_t<Writer::kBytes == 2, uint16_t, uint32_t>;
  static constexpr size_t kPerWord = 8 / Writer::kBytes;
  RASTER_INLINE static uint64_t Pack(const Word *t, uint64_t idx) {
    uint64_t w = 0;
    for (size_t k = 0; k < kPerWord; k++) w |= uint64_t{t[idx >> (8 * k) & 0xFF]} << (8 * Writer::kBytes * k);
    return w;
  }
  static void Rows(uint8_t *dst, size_t dstBytesPerLine, const uint8_t *src, size_t srcBytesPerLine,
                   const uint32_t *palette, size_t width, size_t height) {
    Word table[256];
    for (size_t i = 0; i < 256; i++) {
      uint8_t bytes[4];
      Writer::Store(bytes, palette[i]);
      memcpy(&table[i], bytes, sizeof(Word));
    }
    for (; height; height--, dst += dstBytesPerLine, src += srcBytesPerLine) {
      uint8_t *d = dst;
      const uint8_t *s = src;
      size_t x = width;
      for (; x >= 8; x -= 8, s += 8, d += 8 * sizeof(Word)) {
        uint64_t idx;
        memcpy(&idx, s, 8);
        for (size_t k = 0; k < 8 / kPerWord; k++) {
          const uint64_t w = Pack(table, idx >> (8 * kPerWord * k));
          memcpy(d + 8 * k, &w, 8);
        }
      }
      for (; x; x--, s++, d += sizeof(Word)) memcpy(d, &table[*s], sizeof(Word));
    }
  }
};

template <class Pair, size_t N>
RASTER_INLINE void ConvertRows(uint8_t *dst, size_t dstBytesPerLine, const uint8_t *src, size_t srcBytesPerLine,
                               const uint32_t *palette, size_t width, size_t height) {
  for (; height; height--, dst += dstBytesPerLine, src += srcBytesPerLine) {
    uint8_t *d = dst;
    const uint8_t *s = src;
    size_t x = width;
    if constexpr (Pair::kBlocks) {
      for (; x >= N; x -= N, d += N * Pair::kDstBytes, s += N * Pair::kSrcBytes) Pair::template ConvertBlock<N>(d, s);
    }
    for (; x; x--, d += Pair::kDstBytes, s += Pair::kSrcBytes) Pair::Convert(d, s, palette);
  }
}

template <class Pair>
void ConvertLoop(uint8_t *dst, size_t dstBytesPerLine, const uint8_t *src, size_t srcBytesPerLine,
                 const uint32_t *palette, size_t width, size_t height) {
  ConvertRows<Pair, 8>(dst, dstBytesPerLine, src, srcBytesPerLine, palette, width, height);
}
template <class Pair>
RASTER_TARGET_AVX2 void ConvertLoopAvx2(uint8_t *dst, size_t dstBytesPerLine, const uint8_t *src,
                                        size_t srcBytesPerLine, const uint32_t *palette, size_t width, size_t height) {
  ConvertRows<Pair, 16>(dst, dstBytesPerLine, src, srcBytesPerLine, palette, width, height);
}
// 32 to 15 and 16 bits is bound by its instructions, not by memory: 32 pixels a step in
// 64-byte vectors halve them where the processor has AVX-512 BW.
template <class Pair>
__attribute__((target("avx512f,avx512bw"))) void ConvertLoopAvx512(uint8_t *dst, size_t dstBytesPerLine,
                                                                   const uint8_t *src, size_t srcBytesPerLine,
                                                                   const uint32_t *palette, size_t width,
                                                                   size_t height) {
  ConvertRows<Pair, 32>(dst, dstBytesPerLine, src, srcBytesPerLine, palette, width, height);
}
template <bool Avx2, class Pair>
constexpr ConvertFn kLoopOf = Avx2 ? &ConvertLoopAvx2<Pair> : &ConvertLoop<Pair>;

// Formats in table order: 15, 16, 24, 32 and 8-bit pseudo colour (sources only).
enum ConvertFormat { kF15, kF16, kF24, kF32, kFPseudo, kFormatCount };

// kLoops<avx2>[source format][destination format].
template <bool Avx2>
constexpr ConvertFn kLoops[kFormatCount][4] = {
    /* 15 */ {nullptr, kLoopOf<Avx2, Direct15To16>, kLoopOf<Avx2, Block24Out<Block15To32>>,
              kLoopOf<Avx2, Block15To32>},
    /* 16 */ {kLoopOf<Avx2, Direct16To15>, nullptr, kLoopOf<Avx2, Block24Out<Block16To32>>,
              kLoopOf<Avx2, Block16To32>},
    /* 24 */ {kLoopOf<Avx2, Block24In<Block32To15>>, kLoopOf<Avx2, Block24In<Block32To16>>, nullptr,
              kLoopOf<Avx2, Block24In<Copy32>>},
    /* 32 */ {kLoopOf<Avx2, Block32To15>, kLoopOf<Avx2, Block32To16>,
              kLoopOf<Avx2, Block24Out<Copy32>>, nullptr},
    /* 8 */ {kLoopOf<Avx2, ViaRGB<ReadPseudo, Write15>>, kLoopOf<Avx2, ViaRGB<ReadPseudo, Write16>>,
             kLoopOf<Avx2, ViaRGB<ReadPseudo, Write24>>, kLoopOf<Avx2, ViaRGB<ReadPseudo, Write32>>},
};

// With the byte permutes of AVX-512 VBMI a 256-entry table of bytes is four registers, and
// 64 lookups are two two-register permutes and a blend on the index's top bit. A table of
// 2-byte words is two such byte planes, a palette of 32-bit words four; the planes of 64
// pixels are interleaved back into words by permutes as well. Rows go 64 pixels a step and
// the rest through the plain table.
#define RASTER_TARGET_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

RASTER_TARGET_VBMI inline bool ConvertHasVbmi() {
  static const bool has = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
  return has && !rasterSimd.baselineOnly;
}

inline bool ConvertHasAvx512Bw() {
  static const bool has = __builtin_cpu_supports("avx512bw");
  return has && !rasterSimd.baselineOnly;
}

struct VbmiPlane {
  __m512i q[4];
};

RASTER_TARGET_VBMI VbmiPlane VbmiLoadPlane(const uint8_t *bytes) {
  VbmiPlane p;
  for (int k = 0; k < 4; k++) p.q[k] = _mm512_loadu_si512(bytes + 64 * k);
  return p;
}

RASTER_INLINE RASTER_TARGET_VBMI __m512i VbmiLookup(const VbmiPlane &p, __m512i idx, __mmask64 high) {
  const __m512i low = _mm512_permutex2var_epi8(p.q[0], idx, p.q[1]);
  const __m512i top = _mm512_permutex2var_epi8(p.q[2], idx, p.q[3]);
  return _mm512_mask_blend_epi8(high, low, top);
}

// Lane j of the result takes lane j / 2 (+ half) of a for even j and of b for odd j.
template <int Width>
RASTER_INLINE RASTER_TARGET_VBMI __m512i VbmiInterleaveIndex(int half) {
  constexpr int kLanes = 512 / Width;
  alignas(64) uint8_t bytes[64];
  for (int j = 0; j < kLanes; j++) {
    const int lane = j / 2 + half * kLanes / 2 + (j % 2) * kLanes;
    if (Width == 8) bytes[j] = static_cast<uint8_t>(lane);
    else {
      bytes[2 * j] = static_cast<uint8_t>(lane);
      bytes[2 * j + 1] = 0;
    }
  }
  return _mm512_load_si512(bytes);
}

template <int Planes, class Word>
RASTER_TARGET_VBMI void PseudoVbmiRows(uint8_t *dst, size_t dstBytesPerLine, const uint8_t *src, size_t srcBytesPerLine,
                                       const Word *table, size_t width, size_t height) {
  alignas(64) uint8_t bytes[Planes][256];
  for (size_t i = 0; i < 256; i++)
    for (int k = 0; k < Planes; k++) bytes[k][i] = static_cast<uint8_t>(table[i] >> (8 * k));
  VbmiPlane plane[Planes];
  for (int k = 0; k < Planes; k++) plane[k] = VbmiLoadPlane(bytes[k]);
  const __m512i bytesLo = VbmiInterleaveIndex<8>(0), bytesHi = VbmiInterleaveIndex<8>(1);
  const __m512i wordsLo = VbmiInterleaveIndex<16>(0), wordsHi = VbmiInterleaveIndex<16>(1);
  for (; height; height--, dst += dstBytesPerLine, src += srcBytesPerLine) {
    uint8_t *d = dst;
    const uint8_t *s = src;
    size_t x = width;
    for (; x >= 64; x -= 64, s += 64, d += 64 * Planes) {
      const __m512i idx = _mm512_loadu_si512(s);
      const __mmask64 high = _mm512_movepi8_mask(idx);
      const __m512i b0 = VbmiLookup(plane[0], idx, high), b1 = VbmiLookup(plane[1], idx, high);
      const __m512i w01a = _mm512_permutex2var_epi8(b0, bytesLo, b1), w01b = _mm512_permutex2var_epi8(b0, bytesHi, b1);
      if constexpr (Planes == 2) {
        _mm512_storeu_si512(d, w01a);
        _mm512_storeu_si512(d + 64, w01b);
      } else {
        const __m512i b2 = VbmiLookup(plane[2], idx, high), b3 = VbmiLookup(plane[3], idx, high);
        const __m512i w23a = _mm512_permutex2var_epi8(b2, bytesLo, b3), w23b = _mm512_permutex2var_epi8(b2, bytesHi, b3);
        _mm512_storeu_si512(d, _mm512_permutex2var_epi16(w01a, wordsLo, w23a));
        _mm512_storeu_si512(d + 64, _mm512_permutex2var_epi16(w01a, wordsHi, w23a));
        _mm512_storeu_si512(d + 128, _mm512_permutex2var_epi16(w01b, wordsLo, w23b));
        _mm512_storeu_si512(d + 192, _mm512_permutex2var_epi16(w01b, wordsHi, w23b));
      }
    }
    for (; x; x--, s++, d += sizeof(Word)) memcpy(d, &table[*s], sizeof(Word));
  }
}

template <class Writer>
void PseudoVbmi(uint8_t *dst, size_t dstBytesPerLine, const uint8_t *src, size_t srcBytesPerLine,
                const uint32_t *palette, size_t width, size_t height) {
  if constexpr (Writer::kBytes == 4) {
    PseudoVbmiRows<4, uint32_t>(dst, dstBytesPerLine, src, srcBytesPerLine, palette, width, height);
  } else {
    uint16_t table[256];
    for (size_t i = 0; i < 256; i++) {
      uint8_t bytes[4];
      Writer::Store(bytes, palette[i]);
      memcpy(&table[i], bytes, 2);
    }
    PseudoVbmiRows<2, uint16_t>(dst, dstBytesPerLine, src, srcBytesPerLine, table, width, height);
  }
}

// The true-colour format of a depth, or -1.
int ConvertTrueColorFormat(int depth) {
  switch (depth) {
    case 15: return kF15;
    case 16: return kF16;
    case 24: return kF24;
    case 32: return kF32;
    default: return -1;
  }
}

size_t ConvertBytesPerPixel(int format) {
  constexpr size_t kBytes[kFormatCount] = {2, 2, 3, 4, 1};
  return kBytes[format];
}

}  // namespace

void Raster_ConvertRect(void *dst, uint32_t dstBytesPerLine, int dstDepth, const void *src,
                        uint32_t srcBytesPerLine, int srcDepth, bool pseudoColor, const uint32_t *palette,
                        uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width,
                        uint32_t height) {
  if (pseudoColor && srcDepth != 8) {
    Log_Message("Raster convert pixels invalid depth for pseudo color %d\n", srcDepth);
    PANIC_NOT_IMPLEMENTED(kTag);
  }
  if (srcDepth == dstDepth) {
    Log_Message("Raster convert called when no conversion needed\n");
    PANIC_NOT_IMPLEMENTED(kTag);
  }
  const int dstFormat = ConvertTrueColorFormat(dstDepth);
  if (dstFormat < 0) {
    Log_Message("Raster convert pixels invalid depth %d\n", dstDepth);
    PANIC_NOT_IMPLEMENTED(kTag);
  }
  const int srcFormat = pseudoColor ? kFPseudo : ConvertTrueColorFormat(srcDepth);
  if (srcFormat < 0) {
    Log_Message("Raster convert pixels invalid source depth %d\n", srcDepth);
    PANIC_NOT_IMPLEMENTED(kTag);
  }
  if (width == 0 || height == 0) return;
  const uint8_t *s = static_cast<const uint8_t *>(src) + size_t{srcY} * srcBytesPerLine +
                     size_t{srcX} * ConvertBytesPerPixel(srcFormat);
  uint8_t *d = static_cast<uint8_t *>(dst) + size_t{dstY} * dstBytesPerLine +
               size_t{dstX} * ConvertBytesPerPixel(dstFormat);
  ConvertFn loop = (RasterHasAvx2() ? kLoops<true> : kLoops<false>)[srcFormat][dstFormat];
  if (srcFormat == kFPseudo && dstFormat != kF24 && size_t{width} * height >= kPaletteTableMin) {
    constexpr ConvertFn kVbmi[] = {&PseudoVbmi<Write15>, &PseudoVbmi<Write16>, nullptr, &PseudoVbmi<Write32>};
    constexpr ConvertFn kTables[] = {&PseudoTable<Write15>::Rows, &PseudoTable<Write16>::Rows, nullptr, nullptr};
    if (ConvertHasVbmi()) loop = kVbmi[dstFormat];
    else if (kTables[dstFormat]) loop = kTables[dstFormat];
  }
  if (srcFormat == kF32 && (dstFormat == kF15 || dstFormat == kF16) && ConvertHasAvx512Bw())
    loop = dstFormat == kF15 ? &ConvertLoopAvx512<Block32To15> : &ConvertLoopAvx512<Block32To16>;
  loop(d, dstBytesPerLine, s, srcBytesPerLine, palette, width, height);
}

uint32_t Raster_ConvertPixel(uint32_t pixel, int srcDepth, int dstDepth, bool pseudoColor,
                             const uint32_t *palette) {
  if (pseudoColor && srcDepth != 8) {
    Log_Message("Raster convert pixels invalid depth for pseudo color %d\n", srcDepth);
    PANIC_NOT_IMPLEMENTED(kTag);
  }
  const int dstFormat = ConvertTrueColorFormat(dstDepth);
  if (dstFormat < 0) {
    Log_Message("Raster convert one pixel invalid depth %d\n", dstDepth);
    PANIC_NOT_IMPLEMENTED(kTag);
  }
  uint32_t rgb;
  if (pseudoColor) {
    // The index may come from a peer: only its low byte names a palette entry.
    rgb = palette[pixel & 0xFF];
  } else {
    switch (ConvertTrueColorFormat(srcDepth)) {
      case kF15:
        if (dstFormat == kF15) return pixel;
        if (dstFormat == kF16) return Convert15To16(pixel);
        rgb = Convert15ToRGB(pixel);
        break;
      case kF16:
        if (dstFormat == kF16) return pixel;
        if (dstFormat == kF15) return Convert16To15(pixel);
        rgb = Convert16ToRGB(pixel);
        break;
      case kF24:
      case kF32:
        if (dstFormat == kF24 || dstFormat == kF32) return pixel;
        rgb = pixel;
        break;
      default:
        Log_Message("Raster convert one pixel invalid source depth %d\n", srcDepth);
        PANIC_NOT_IMPLEMENTED(kTag);
    }
  }
  switch (dstFormat) {
    case kF15: return ConvertRGBTo15(rgb);
    case kF16: return ConvertRGBTo16(rgb);
    case kF24: return rgb & 0xFFFFFF;
    default: return rgb;
  }
}

bool Raster_GetColorMasks(int depth, uint32_t *redMask, uint32_t *greenMask, uint32_t *blueMask) {
  struct Masks {
    int depth;
    uint32_t red, green, blue;
  };
  static constexpr Masks kMasks[] = {
      {15, 0x7C00, 0x3E0, 0x1F},
      {16, 0xF800, 0x7E0, 0x1F},
      {24, 0xFF0000, 0xFF00, 0xFF},
      {32, 0xFF0000, 0xFF00, 0xFF},
  };
  for (const Masks &m : kMasks) {
    if (m.depth == depth) {
      *redMask = m.red;
      *greenMask = m.green;
      *blueMask = m.blue;
      return true;
    }
  }
  return false;
}
