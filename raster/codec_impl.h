// Inside the rectangle codecs: the pixel as a unit of Bpp bytes and the per-method coders.
//
// Each coder exists once per pixel size as a template over Bpp; the entry functions below
// pick the member by one table lookup, so no loop tests the pixel size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

template <int Bpp>
struct RasterPixel;

template <>
struct RasterPixel<1> {
  using T = uint8_t;
  static T Load(const uint8_t *p) { return *p; }
  static void Store(uint8_t *p, T v) { *p = v; }
};

template <>
struct RasterPixel<2> {
  using T = uint16_t;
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

template <>
struct RasterPixel<4> {
  using T = uint32_t;
  static T Load(const uint8_t *p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
  }
  static void Store(uint8_t *p, T v) { memcpy(p, &v, sizeof v); }
};

// Writes n copies of v from p on.
template <int Bpp>
inline void RasterFillPixels(uint8_t *p, typename RasterPixel<Bpp>::T v, int64_t n) {
  if constexpr (Bpp == 1) {
    memset(p, v, static_cast<size_t>(n));
  } else {
    for (int64_t i = 0; i < n; i++) RasterPixel<Bpp>::Store(p + i * Bpp, v);
  }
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
