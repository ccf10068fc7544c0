// Pixel-depth conversion. Each served pair of formats has its own inner loop, built from
// a reader that yields 0x00RRGGBB (widening 5 and 6-bit channels by repeating their top
// bits) and a writer that narrows by dropping low bits; 15 and 16 bits convert into each
// other directly. The pair is picked once from a table, outside the loops.
#include "raster/convert.h"

#include <cstddef>
#include <cstring>

#include "foundation/log.h"
#include "foundation/panic.h"

namespace {

constexpr const char kTag[] = "F(612)";

inline uint32_t ConvertWiden5(uint32_t v) { return v << 3 | v >> 2; }
inline uint32_t ConvertWiden6(uint32_t v) { return v << 2 | v >> 4; }

inline uint16_t ConvertLoad16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline void ConvertStore16(uint8_t *p, uint32_t v) {
  const uint16_t w = static_cast<uint16_t>(v);
  memcpy(p, &w, 2);
}

// 15 and 16-bit words to 0x00RRGGBB.
inline uint32_t Convert15ToRGB(uint32_t p) {
  return ConvertWiden5(p >> 10 & 0x1F) << 16 | ConvertWiden5(p >> 5 & 0x1F) << 8 | ConvertWiden5(p & 0x1F);
}
inline uint32_t Convert16ToRGB(uint32_t p) {
  return ConvertWiden5(p >> 11 & 0x1F) << 16 | ConvertWiden6(p >> 5 & 0x3F) << 8 | ConvertWiden5(p & 0x1F);
}
// 0x00RRGGBB to 15 and 16 bits: (R8 << 7 & 0x7C00) | (G8 << 2 & 0x3E0) | (B8 >> 3) and
// (R8 << 8 & 0xF800) | (G8 << 3 & 0x7E0) | (B8 >> 3), taken straight from the word.
inline uint32_t ConvertRGBTo15(uint32_t p) { return (p >> 9 & 0x7C00) | (p >> 6 & 0x3E0) | (p >> 3 & 0x1F); }
inline uint32_t ConvertRGBTo16(uint32_t p) { return (p >> 8 & 0xF800) | (p >> 5 & 0x7E0) | (p >> 3 & 0x1F); }
// Green's new lowest bit repeats its highest one.
inline uint32_t Convert15To16(uint32_t p) { return ((p & 0x7FE0) << 1) | ((p & 0x200) >> 4) | (p & 0x1F); }
inline uint32_t Convert16To15(uint32_t p) { return ((p >> 1) & 0x7FE0) | (p & 0x1F); }

// Readers: bytes a pixel and the pixel as 0x00RRGGBB (the top byte of a 32-bit word is
// ignored by every writer).
struct Read15 {
  static constexpr size_t kBytes = 2;
  static uint32_t Load(const uint8_t *p, const uint32_t *) { return Convert15ToRGB(ConvertLoad16(p)); }
};
struct Read16 {
  static constexpr size_t kBytes = 2;
  static uint32_t Load(const uint8_t *p, const uint32_t *) { return Convert16ToRGB(ConvertLoad16(p)); }
};
struct Read24 {
  static constexpr size_t kBytes = 3;
  static uint32_t Load(const uint8_t *p, const uint32_t *) {
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
};
struct Read32 {
  static constexpr size_t kBytes = 4;
  static uint32_t Load(const uint8_t *p, const uint32_t *) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  }
};
struct ReadPseudo {
  static constexpr size_t kBytes = 1;
  static uint32_t Load(const uint8_t *p, const uint32_t *palette) { return palette[*p]; }
};

struct Write15 {
  static constexpr size_t kBytes = 2;
  static void Store(uint8_t *p, uint32_t rgb) { ConvertStore16(p, ConvertRGBTo15(rgb)); }
};
struct Write16 {
  static constexpr size_t kBytes = 2;
  static void Store(uint8_t *p, uint32_t rgb) { ConvertStore16(p, ConvertRGBTo16(rgb)); }
};
struct Write24 {
  static constexpr size_t kBytes = 3;
  static void Store(uint8_t *p, uint32_t rgb) {
    p[0] = static_cast<uint8_t>(rgb);
    p[1] = static_cast<uint8_t>(rgb >> 8);
    p[2] = static_cast<uint8_t>(rgb >> 16);
  }
};
struct Write32 {
  static constexpr size_t kBytes = 4;
  static void Store(uint8_t *p, uint32_t rgb) { memcpy(p, &rgb, 4); }
};

// Blocks of 8 pixels through 16-byte vectors (lane-wise, the same formulas as above).
using U16x8 = uint16_t __attribute__((vector_size(16)));
using U32x4 = uint32_t __attribute__((vector_size(16)));

inline U16x8 ConvertLoadU16x8(const uint8_t *p) {
  U16x8 v;
  memcpy(&v, p, 16);
  return v;
}
inline void ConvertStoreVec(uint8_t *p, const void *v) { memcpy(p, v, 16); }

// 0x00RRGGBB from 8-bit channels held in 16-bit lanes: green and blue form the low
// half-words, red the high ones.
inline void ConvertStoreRGB32x8(uint8_t *d, U16x8 r8, U16x8 g8, U16x8 b8) {
  const U16x8 gb = static_cast<U16x8>(g8 << 8 | b8);
  const U16x8 lo = __builtin_shufflevector(gb, r8, 0, 8, 1, 9, 2, 10, 3, 11);
  const U16x8 hi = __builtin_shufflevector(gb, r8, 4, 12, 5, 13, 6, 14, 7, 15);
  ConvertStoreVec(d, &lo);
  ConvertStoreVec(d + 16, &hi);
}

// Eight 32-bit words reduced to 16-bit results of `f` (which keeps every value below
// 0x10000), packed into one vector.
template <class F>
inline U16x8 ConvertNarrow32x8(const uint8_t *s, F f) {
  U32x4 a, b;
  memcpy(&a, s, 16);
  memcpy(&b, s + 16, 16);
  const U16x8 a16 = reinterpret_cast<U16x8>(f(a)), b16 = reinterpret_cast<U16x8>(f(b));
  return __builtin_shufflevector(a16, b16, 0, 2, 4, 6, 8, 10, 12, 14);
}

template <class Reader, class Writer>
struct ViaRGB {
  static constexpr size_t kSrcBytes = Reader::kBytes, kDstBytes = Writer::kBytes, kBlock = 0;
  static void Convert(uint8_t *d, const uint8_t *s, const uint32_t *palette) {
    Writer::Store(d, Reader::Load(s, palette));
  }
};

struct Direct15To16 : ViaRGB<Read15, Write16> {
  static constexpr size_t kBlock = 8;
  static void Convert(uint8_t *d, const uint8_t *s, const uint32_t *) { ConvertStore16(d, Convert15To16(ConvertLoad16(s))); }
  static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    const U16x8 p = ConvertLoadU16x8(s);
    const U16x8 q = static_cast<U16x8>(((p & 0x7FE0) << 1) | ((p & 0x200) >> 4) | (p & 0x1F));
    ConvertStoreVec(d, &q);
  }
};
struct Direct16To15 : ViaRGB<Read16, Write15> {
  static constexpr size_t kBlock = 8;
  static void Convert(uint8_t *d, const uint8_t *s, const uint32_t *) { ConvertStore16(d, Convert16To15(ConvertLoad16(s))); }
  static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    const U16x8 p = ConvertLoadU16x8(s);
    const U16x8 q = static_cast<U16x8>(((p >> 1) & 0x7FE0) | (p & 0x1F));
    ConvertStoreVec(d, &q);
  }
};
struct Block15To32 : ViaRGB<Read15, Write32> {
  static constexpr size_t kBlock = 8;
  static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    const U16x8 p = ConvertLoadU16x8(s);
    const U16x8 r = p >> 10 & 0x1F, g = p >> 5 & 0x1F, b = p & 0x1F;
    ConvertStoreRGB32x8(d, r << 3 | r >> 2, g << 3 | g >> 2, b << 3 | b >> 2);
  }
};
struct Block16To32 : ViaRGB<Read16, Write32> {
  static constexpr size_t kBlock = 8;
  static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    const U16x8 p = ConvertLoadU16x8(s);
    const U16x8 r = p >> 11, g = p >> 5 & 0x3F, b = p & 0x1F;
    ConvertStoreRGB32x8(d, r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2);
  }
};
struct Block32To15 : ViaRGB<Read32, Write15> {
  static constexpr size_t kBlock = 8;
  static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    const U16x8 q = ConvertNarrow32x8(s, [](U32x4 p) { return (p >> 9 & 0x7C00) | (p >> 6 & 0x3E0) | (p >> 3 & 0x1F); });
    ConvertStoreVec(d, &q);
  }
};
struct Block32To16 : ViaRGB<Read32, Write16> {
  static constexpr size_t kBlock = 8;
  static void ConvertBlock(uint8_t *d, const uint8_t *s) {
    const U16x8 q = ConvertNarrow32x8(s, [](U32x4 p) { return (p >> 8 & 0xF800) | (p >> 5 & 0x7E0) | (p >> 3 & 0x1F); });
    ConvertStoreVec(d, &q);
  }
};

using ConvertFn = void (*)(uint8_t *dst, size_t dstBytesPerLine, const uint8_t *src, size_t srcBytesPerLine,
                           const uint32_t *palette, size_t width, size_t height);

template <class Pair>
void ConvertLoop(uint8_t *dst, size_t dstBytesPerLine, const uint8_t *src, size_t srcBytesPerLine,
                 const uint32_t *palette, size_t width, size_t height) {
  for (; height; height--, dst += dstBytesPerLine, src += srcBytesPerLine) {
    uint8_t *d = dst;
    const uint8_t *s = src;
    size_t x = width;
    if constexpr (Pair::kBlock > 0) {
      for (; x >= Pair::kBlock; x -= Pair::kBlock, d += Pair::kBlock * Pair::kDstBytes, s += Pair::kBlock * Pair::kSrcBytes)
        Pair::ConvertBlock(d, s);
    }
    for (; x; x--, d += Pair::kDstBytes, s += Pair::kSrcBytes) Pair::Convert(d, s, palette);
  }
}

// Formats in table order: 15, 16, 24, 32 and 8-bit pseudo colour (sources only).
enum ConvertFormat { kF15, kF16, kF24, kF32, kFPseudo, kFormatCount };

constexpr ConvertFn kLoops[kFormatCount][4] = {
    /* 15 */ {nullptr, &ConvertLoop<Direct15To16>, &ConvertLoop<ViaRGB<Read15, Write24>>,
              &ConvertLoop<Block15To32>},
    /* 16 */ {&ConvertLoop<Direct16To15>, nullptr, &ConvertLoop<ViaRGB<Read16, Write24>>,
              &ConvertLoop<Block16To32>},
    /* 24 */ {&ConvertLoop<ViaRGB<Read24, Write15>>, &ConvertLoop<ViaRGB<Read24, Write16>>, nullptr,
              &ConvertLoop<ViaRGB<Read24, Write32>>},
    /* 32 */ {&ConvertLoop<Block32To15>, &ConvertLoop<Block32To16>,
              &ConvertLoop<ViaRGB<Read32, Write24>>, nullptr},
    /* 8 */ {&ConvertLoop<ViaRGB<ReadPseudo, Write15>>, &ConvertLoop<ViaRGB<ReadPseudo, Write16>>,
             &ConvertLoop<ViaRGB<ReadPseudo, Write24>>, &ConvertLoop<ViaRGB<ReadPseudo, Write32>>},
};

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
  kLoops[srcFormat][dstFormat](d, dstBytesPerLine, s, srcBytesPerLine, palette, width, height);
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
