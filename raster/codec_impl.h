// Inside the rectangle codecs: the pixel as a unit of Bpp bytes and the per-method coders.
//
// Each coder exists once per pixel size as a template over Bpp; the entry functions below
// pick the member by one table lookup, so no loop tests the pixel size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#include "raster/simd.h"

// Pixels of 1, 2 and 4 bytes are unsigned integers of that width, moved unaligned.
template <int Bpp>
struct RasterPixel {
  static_assert(Bpp == 1 || Bpp == 2 || Bpp == 4);
  using T = std::conditional_t<Bpp == 1, uint8_t, std::conditional_t<Bpp == 2, uint16_t, uint32_t>>;
  static T Load(const uint8_t *p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(uint8_t *p, T v) { memcpy(p, &v, sizeof v); }
};

// Three bytes in memory order, compared as the low 24 bits of a word (x86_64 is little-endian).
template <>
struct RasterPixel<3> {
  using T = uint32_t;
  static T Load(const uint8_t *p) { return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16); }
  static void Store(uint8_t *p, T v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
  }
};

// Copies n bytes with a few overlapping moves for the short pieces that literals and tile
// rows are made of; never touches a byte outside [d, d + n) or [s, s + n).
inline void RasterCopyBytes(uint8_t *d, const uint8_t *s, size_t n) {
  if (n > 32) {
    memcpy(d, s, n);
  } else if (n >= 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d), a);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + n - 16), b);
  } else if (n >= 8) {
    uint64_t a, b;
    memcpy(&a, s, 8);
    memcpy(&b, s + n - 8, 8);
    memcpy(d, &a, 8);
    memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, s, 4);
    memcpy(&b, s + n - 4, 4);
    memcpy(d, &a, 4);
    memcpy(d + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; i++) d[i] = s[i];
  }
}

// Long fills go through the string store, which writes whole cache lines without first
// reading them; short ones are faster with vector stores.
constexpr size_t kRasterStringFill = 2048;

// bytes from p of the pattern wide, which repeats within its 8 bytes.
inline void RasterStringFill(uint8_t *p, uint64_t wide, size_t bytes) {
  size_t words = bytes / 8;
  uint8_t *tail = p + words * 8;
  asm volatile("rep stosq" : "+D"(p), "+c"(words) : "a"(wide) : "memory");
  memcpy(tail, &wide, bytes % 8);
}

// Writes n copies of v from p on in each of rows rows, bytesPerLine apart. At 1, 2 and 4
// bytes a pixel size divides every store size, so the last store of a row may overlap the
// one before it and still lay the pattern in phase; the width picks the stores once for
// all rows.
template <int Bpp>
inline void RasterFillRows(uint8_t *p, size_t bytesPerLine, int rows, typename RasterPixel<Bpp>::T v, int64_t n) {
  if constexpr (Bpp == 3) {
    for (int r = 0; r < rows; r++, p += bytesPerLine)
      for (int64_t i = 0; i < n; i++) RasterPixel<Bpp>::Store(p + i * Bpp, v);
  } else {
    constexpr uint64_t kSpread = Bpp == 1 ? 0x0101010101010101ull : Bpp == 2 ? 0x0001000100010001ull : 0x0000000100000001ull;
    const uint64_t wide = v * kSpread;
    const size_t bytes = static_cast<size_t>(n) * Bpp;
    if (bytes >= kRasterStringFill) {
      for (int r = 0; r < rows; r++, p += bytesPerLine) RasterStringFill(p, wide, bytes);
    } else if (bytes >= 16) {
      __m128i pattern = _mm_set1_epi64x(static_cast<long long>(wide));
      for (int r = 0; r < rows; r++, p += bytesPerLine) {
        uint8_t *last = p + bytes - 16;
        for (uint8_t *q = p; q < last; q += 16) _mm_storeu_si128(reinterpret_cast<__m128i *>(q), pattern);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(last), pattern);
      }
    } else if (bytes >= 8) {
      for (int r = 0; r < rows; r++, p += bytesPerLine) {
        memcpy(p, &wide, 8);
        memcpy(p + bytes - 8, &wide, 8);
      }
    } else if (bytes >= 4) {
      for (int r = 0; r < rows; r++, p += bytesPerLine) {
        memcpy(p, &wide, 4);
        memcpy(p + bytes - 4, &wide, 4);
      }
    } else {
      for (int r = 0; r < rows; r++, p += bytesPerLine) memcpy(p, &wide, bytes);
    }
  }
}

template <int Bpp>
inline void RasterFillPixels(uint8_t *p, typename RasterPixel<Bpp>::T v, int64_t n) {
  RasterFillRows<Bpp>(p, 0, 1, v, n);
}

// With AVX-512 BW a piece of any length up to 64 bytes is one masked store (and a masked
// load, which touches no byte outside the mask): no ladder of store widths, and so no
// mispredicted branch for every packet whose length differs from the last one's. Only the
// bytes of [d, d + n) and [s, s + n) are read or written, as with the plain helpers.
#define RASTER_TARGET_AVX512BW __attribute__((target("avx512f,avx512bw,avx512vl,bmi2")))

inline bool RasterHasAvx512Bw() {
  static const bool has = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
  return has && !rasterSimd.baselineOnly;
}

// Not forced inline: the readers that call these are generic templates, inlined into the
// AVX-512 workers first, where these then inline too.
RASTER_TARGET_AVX512BW inline void RasterMaskedCopy(uint8_t *d, const uint8_t *s, size_t n) {
  for (; n > 64; n -= 64, d += 64, s += 64) _mm512_storeu_si512(d, _mm512_loadu_si512(s));
  const __mmask64 m = _bzhi_u64(~0ull, static_cast<unsigned>(n));
  _mm512_mask_storeu_epi8(d, m, _mm512_maskz_loadu_epi8(m, s));
}

// Bpp divides 64, so every 64-byte step of the repeated pixel stays in phase.
template <int Bpp>
RASTER_TARGET_AVX512BW inline void RasterMaskedFill(uint8_t *d, typename RasterPixel<Bpp>::T v, size_t n) {
  __m512i pattern;
  if constexpr (Bpp == 1) pattern = _mm512_set1_epi8(static_cast<char>(v));
  else if constexpr (Bpp == 2) pattern = _mm512_set1_epi16(static_cast<short>(v));
  else pattern = _mm512_set1_epi32(static_cast<int>(v));
  for (; n > 64; n -= 64, d += 64) _mm512_storeu_si512(d, pattern);
  _mm512_mask_storeu_epi8(d, _bzhi_u64(~0ull, static_cast<unsigned>(n)), pattern);
}

// n bytes at d (n at most 64) from the repeated pixel v where run is set, else from s;
// s is read only where run is clear. One store either way, so whether a packet repeats
// or lists its pixels is no branch.
template <int Bpp>
RASTER_TARGET_AVX512BW inline void RasterMaskedPut(uint8_t *d, const uint8_t *s, bool run, typename RasterPixel<Bpp>::T v,
                                                  size_t n) {
  __m512i pattern;
  if constexpr (Bpp == 1) pattern = _mm512_set1_epi8(static_cast<char>(v));
  else if constexpr (Bpp == 2) pattern = _mm512_set1_epi16(static_cast<short>(v));
  else pattern = _mm512_set1_epi32(static_cast<int>(v));
  const __mmask64 m = _bzhi_u64(~0ull, static_cast<unsigned>(n));
  const __mmask64 literal = run ? 0 : m;
  _mm512_mask_storeu_epi8(d, m, _mm512_mask_loadu_epi8(pattern, literal, s));
}

// A source or destination rectangle: its top-left pixel and the frame buffer's line size.
struct RasterRect {
  uint8_t *base;
  size_t bytesPerLine;
  int32_t w;
  int32_t h;
};

// The coders. Encoders return the stream length or -1 when it is longer than limit (at most
// INT32_MAX) and never store a byte at or past out + limit. Decoders never read past
// data + len and return 0 (hextile: bytes consumed) or -1 for data that ends early.
int32_t RasterRLEEncode(int bpp, const RasterRect &src, uint8_t *out, size_t limit);
int32_t RasterRLEDecode(int bpp, const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data, size_t len);
int32_t RasterHextileEncode(int bpp, const RasterRect &src, uint8_t *out, size_t limit);
int32_t RasterHextileDecode(int bpp, const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data, size_t len);
