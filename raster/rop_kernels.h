// Pixel kernels of the raster library's fills, copies and tiles (private to raster/).
//
// Every kernel is a template instantiated once a pixel size and, where it combines pixels,
// once a raster operation, so the operation and the pixel size are chosen once by a table
// lookup and no loop tests either. The main loops move blocks of 16 pixels as 16-byte
// vectors (Bpp vectors a block); the last pixels of a row go one by one. Pixels are loaded
// and stored through memcpy, so any alignment of the frame buffer is fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "raster/rop.h"

namespace raster_kernels {

using Vec = uint64_t __attribute__((vector_size(16)));
constexpr size_t kBlockPixels = 16;
// Below this many bytes the start-up of a string store costs more than it saves.
constexpr size_t kStringStoreMin = 2048;

// The 16 operations of the X protocol, bitwise on scalars and vectors alike.
template <uint32_t Rop>
struct Op {
  template <class T>
  static inline T Apply(T s, T d) {
    if constexpr (Rop == RASTER_ROP_CLEAR) return T{};
    else if constexpr (Rop == RASTER_ROP_AND) return static_cast<T>(s & d);
    else if constexpr (Rop == RASTER_ROP_AND_REVERSE) return static_cast<T>(s & ~d);
    else if constexpr (Rop == RASTER_ROP_COPY) return s;
    else if constexpr (Rop == RASTER_ROP_AND_INVERTED) return static_cast<T>(~s & d);
    else if constexpr (Rop == RASTER_ROP_NOOP) return d;
    else if constexpr (Rop == RASTER_ROP_XOR) return static_cast<T>(s ^ d);
    else if constexpr (Rop == RASTER_ROP_OR) return static_cast<T>(s | d);
    else if constexpr (Rop == RASTER_ROP_NOR) return static_cast<T>(~(s | d));
    else if constexpr (Rop == RASTER_ROP_EQUIV) return static_cast<T>(~(s ^ d));
    else if constexpr (Rop == RASTER_ROP_INVERT) return static_cast<T>(~d);
    else if constexpr (Rop == RASTER_ROP_OR_REVERSE) return static_cast<T>(s | ~d);
    else if constexpr (Rop == RASTER_ROP_COPY_INVERTED) return static_cast<T>(~s);
    else if constexpr (Rop == RASTER_ROP_OR_INVERTED) return static_cast<T>(~s | d);
    else if constexpr (Rop == RASTER_ROP_NAND) return static_cast<T>(~(s & d));
    else return static_cast<T>(~T{});
  }
};

// One pixel of Bpp bytes in the low bytes of a word (the host is little-endian).
template <int Bpp>
struct Pixel {
  using Word = std::conditional_t<Bpp == 1, uint8_t, std::conditional_t<Bpp == 2, uint16_t, uint32_t>>;
  static inline Word Load(const uint8_t *p) {
    Word w = 0;
    memcpy(&w, p, Bpp);
    return w;
  }
  static inline void Store(uint8_t *p, Word w) { memcpy(p, &w, Bpp); }
};

// A fill pixel repeated over one block of 16 pixels, and alone for the row's tail.
template <int Bpp>
struct FillPattern {
  Vec v[Bpp];
  typename Pixel<Bpp>::Word px;
  explicit FillPattern(uint32_t pixel) {
    uint8_t bytes[kBlockPixels * Bpp];
    for (size_t i = 0; i < kBlockPixels; i++) memcpy(bytes + i * Bpp, &pixel, Bpp);
    memcpy(v, bytes, sizeof v);
    px = static_cast<typename Pixel<Bpp>::Word>(pixel);
  }
};

template <int Bpp, uint32_t Rop>
inline void FillRow(uint8_t *d, size_t width, const FillPattern<Bpp> &pat) {
  using P = Pixel<Bpp>;
  if constexpr (Rop == RASTER_ROP_COPY && Bpp == 1) {
    memset(d, pat.px, width);
    return;
  }
  if constexpr (Rop == RASTER_ROP_COPY && (Bpp == 2 || Bpp == 4)) {
    // Long plain fills go through the string-store instruction like memset does: it
    // writes whole cache lines without reading them first, twice the speed of vector
    // stores on a frame larger than the caches.
    if (width * Bpp >= kStringStoreMin) {
      uint64_t word;
      memcpy(&word, &pat.v[0], 8);
      size_t words = width * Bpp / 8;
      uint8_t *p = d;
      __asm__ volatile("rep stosq" : "+D"(p), "+c"(words) : "a"(word) : "memory");
      const size_t done = width * Bpp / 8 * 8 / Bpp;
      d += done * Bpp;
      for (size_t i = width - done; i; i--, d += Bpp) P::Store(d, pat.px);
      return;
    }
  }
  for (size_t b = width / kBlockPixels; b; b--, d += kBlockPixels * Bpp) {
    for (int k = 0; k < Bpp; k++) {
      Vec dv;
      memcpy(&dv, d + 16 * k, 16);
      dv = Op<Rop>::Apply(pat.v[k], dv);
      memcpy(d + 16 * k, &dv, 16);
    }
  }
  for (size_t i = width % kBlockPixels; i; i--, d += Bpp) P::Store(d, Op<Rop>::Apply(pat.px, P::Load(d)));
}

// Combines a source row into a destination row. Forward walks left to right, Backward
// right to left; each step loads source and destination before it stores, so a row that
// overlaps itself is right as long as the caller picks the direction that reads every
// source pixel before it is overwritten.
template <int Bpp, uint32_t Rop, bool Backward>
inline void CopyRow(uint8_t *d, const uint8_t *s, size_t width) {
  using P = Pixel<Bpp>;
  if constexpr (Rop == RASTER_ROP_COPY) {
    memmove(d, s, width * Bpp);
    return;
  }
  auto vecStep = [](uint8_t *dp, const uint8_t *sp) {
    Vec sv, dv;
    memcpy(&sv, sp, 16);
    memcpy(&dv, dp, 16);
    dv = Op<Rop>::Apply(sv, dv);
    memcpy(dp, &dv, 16);
  };
  constexpr size_t kBlockBytes = kBlockPixels * Bpp;
  if constexpr (!Backward) {
    for (size_t b = width / kBlockPixels; b; b--, d += kBlockBytes, s += kBlockBytes) {
      for (int k = 0; k < Bpp; k++) vecStep(d + 16 * k, s + 16 * k);
    }
    for (size_t i = width % kBlockPixels; i; i--, d += Bpp, s += Bpp) P::Store(d, Op<Rop>::Apply(P::Load(s), P::Load(d)));
  } else {
    d += width * Bpp;
    s += width * Bpp;
    for (size_t b = width / kBlockPixels; b; b--) {
      d -= kBlockBytes;
      s -= kBlockBytes;
      for (int k = Bpp - 1; k >= 0; k--) vecStep(d + 16 * k, s + 16 * k);
    }
    for (size_t i = width % kBlockPixels; i; i--) {
      d -= Bpp;
      s -= Bpp;
      P::Store(d, Op<Rop>::Apply(P::Load(s), P::Load(d)));
    }
  }
}

// A block of rows: destination and source advance by their own (signed) steps.
using BlockFn = void (*)(uint8_t *dst, ptrdiff_t dstStep, const uint8_t *src, ptrdiff_t srcStep,
                         size_t width, size_t height);

template <int Bpp, uint32_t Rop, bool Backward>
void Block(uint8_t *dst, ptrdiff_t dstStep, const uint8_t *src, ptrdiff_t srcStep, size_t width,
           size_t height) {
  if constexpr (Rop == RASTER_ROP_NOOP) return;
  for (; height; height--, dst += dstStep, src += srcStep) CopyRow<Bpp, Rop, Backward>(dst, src, width);
}

using BlockRow = std::array<BlockFn, RASTER_ROP_COUNT>;

template <bool Backward, int Bpp, size_t... Rops>
constexpr BlockRow MakeBlockRow(std::index_sequence<Rops...>) {
  return BlockRow{&Block<Bpp, static_cast<uint32_t>(Rops), Backward>...};
}

// kBlocks[backward][Bpp - 1][rop]: the operation and the pixel size picked once.
template <bool Backward>
inline constexpr BlockRow kBlocks[4] = {
    MakeBlockRow<Backward, 1>(std::make_index_sequence<RASTER_ROP_COUNT>{}),
    MakeBlockRow<Backward, 2>(std::make_index_sequence<RASTER_ROP_COUNT>{}),
    MakeBlockRow<Backward, 3>(std::make_index_sequence<RASTER_ROP_COUNT>{}),
    MakeBlockRow<Backward, 4>(std::make_index_sequence<RASTER_ROP_COUNT>{}),
};

// bpp 1 to 4 and rop 0 to 15, checked by the caller.
inline BlockFn KernelBlock(bool backward, int bpp, uint32_t rop) {
  return backward ? kBlocks<true>[bpp - 1][rop] : kBlocks<false>[bpp - 1][rop];
}

inline bool KernelBppSupported(int bpp) { return bpp >= 1 && bpp <= 4; }

}  // namespace raster_kernels
