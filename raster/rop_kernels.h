// Pixel kernels of the raster library's fills, copies and tiles (private to raster/).
//
// Every kernel is a template instantiated once a pixel size and, where it combines pixels,
// once a raster operation, so the operation and the pixel size are chosen once by a table
// lookup and no loop tests either. The main loops move blocks of VB pixels as Bpp vectors
// of VB bytes (16 on the baseline, 32 in the AVX2 workers, see simd.h); the last pixels of
// a row go one by one. Pixels are loaded and stored through memcpy, so any alignment of
// the frame buffer is fine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "raster/rop.h"
#include "raster/simd.h"

// 32-byte vectors only ever live inside AVX2 workers (every helper is inlined), so the
// ABI change GCC warns about for passing them between functions never happens. The
// warning comes where the templates are instantiated, at the end of the including file,
// so it stays off for the rest of that file.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace raster_kernels {

template <size_t VB>
struct VecOf {
  typedef uint64_t Type __attribute__((vector_size(VB)));
};
template <size_t VB>
using Vec = typename VecOf<VB>::Type;

// Below this many bytes the start-up of a string store costs more than it saves.
constexpr size_t kStringStoreMin = 2048;

// The 16 operations of the X protocol, bitwise on scalars and vectors alike.
template <uint32_t Rop>
struct Op {
  template <class T>
  RASTER_INLINE static T Apply(T s, T d) {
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
  RASTER_INLINE static Word Load(const uint8_t *p) {
    Word w = 0;
    memcpy(&w, p, Bpp);
    return w;
  }
  RASTER_INLINE static void Store(uint8_t *p, Word w) { memcpy(p, &w, Bpp); }
};

// A fill pixel repeated over one block of VB pixels, and alone for the row's tail.
template <int Bpp, size_t VB>
struct FillPattern {
  Vec<VB> v[Bpp];
  typename Pixel<Bpp>::Word px;
  RASTER_INLINE explicit FillPattern(uint32_t pixel) {
    uint8_t bytes[VB * Bpp];
    for (size_t i = 0; i < VB; i++) memcpy(bytes + i * Bpp, &pixel, Bpp);
    memcpy(v, bytes, sizeof v);
    px = static_cast<typename Pixel<Bpp>::Word>(pixel);
  }
};

template <int Bpp, uint32_t Rop, size_t VB>
RASTER_INLINE void FillRow(uint8_t *d, size_t width, const FillPattern<Bpp, VB> &pat) {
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
  for (size_t b = width / VB; b; b--, d += VB * Bpp) {
    for (int k = 0; k < Bpp; k++) {
      Vec<VB> dv;
      memcpy(&dv, d + VB * k, VB);
      dv = Op<Rop>::Apply(pat.v[k], dv);
      memcpy(d + VB * k, &dv, VB);
    }
  }
  for (size_t i = width % VB; i; i--, d += Bpp) P::Store(d, Op<Rop>::Apply(pat.px, P::Load(d)));
}

template <uint32_t Rop, size_t VB>
RASTER_INLINE void CopyVector(uint8_t *d, const uint8_t *s) {
  Vec<VB> sv, dv;
  memcpy(&sv, s, VB);
  memcpy(&dv, d, VB);
  dv = Op<Rop>::Apply(sv, dv);
  memcpy(d, &dv, VB);
}

// Combines a source row into a destination row. Forward walks left to right, Backward
// right to left; each step loads source and destination before it stores, so a row that
// overlaps itself is right as long as the caller picks the direction that reads every
// source pixel before it is overwritten.
template <int Bpp, uint32_t Rop, bool Backward, size_t VB>
RASTER_INLINE void CopyRow(uint8_t *d, const uint8_t *s, size_t width) {
  using P = Pixel<Bpp>;
  if constexpr (Rop == RASTER_ROP_COPY) {
    memmove(d, s, width * Bpp);
    return;
  }
  constexpr size_t kBlockBytes = VB * Bpp;
  if constexpr (!Backward) {
    for (size_t b = width / VB; b; b--, d += kBlockBytes, s += kBlockBytes) {
      for (int k = 0; k < Bpp; k++) CopyVector<Rop, VB>(d + VB * k, s + VB * k);
    }
    for (size_t i = width % VB; i; i--, d += Bpp, s += Bpp) P::Store(d, Op<Rop>::Apply(P::Load(s), P::Load(d)));
  } else {
    d += width * Bpp;
    s += width * Bpp;
    for (size_t b = width / VB; b; b--) {
      d -= kBlockBytes;
      s -= kBlockBytes;
      for (int k = Bpp - 1; k >= 0; k--) CopyVector<Rop, VB>(d + VB * k, s + VB * k);
    }
    for (size_t i = width % VB; i; i--) {
      d -= Bpp;
      s -= Bpp;
      P::Store(d, Op<Rop>::Apply(P::Load(s), P::Load(d)));
    }
  }
}

// A block of rows: destination and source advance by their own (signed) steps.
using BlockFn = void (*)(uint8_t *dst, ptrdiff_t dstStep, const uint8_t *src, ptrdiff_t srcStep,
                         size_t width, size_t height);

template <int Bpp, uint32_t Rop, bool Backward, size_t VB>
RASTER_INLINE void BlockRows(uint8_t *dst, ptrdiff_t dstStep, const uint8_t *src, ptrdiff_t srcStep,
                             size_t width, size_t height) {
  if constexpr (Rop == RASTER_ROP_NOOP) return;
  for (; height; height--, dst += dstStep, src += srcStep) CopyRow<Bpp, Rop, Backward, VB>(dst, src, width);
}

template <int Bpp, uint32_t Rop, bool Backward>
void Block(uint8_t *dst, ptrdiff_t dstStep, const uint8_t *src, ptrdiff_t srcStep, size_t width, size_t height) {
  BlockRows<Bpp, Rop, Backward, 16>(dst, dstStep, src, srcStep, width, height);
}
template <int Bpp, uint32_t Rop, bool Backward>
RASTER_TARGET_AVX2 void BlockAvx2(uint8_t *dst, ptrdiff_t dstStep, const uint8_t *src, ptrdiff_t srcStep,
                                  size_t width, size_t height) {
  BlockRows<Bpp, Rop, Backward, 32>(dst, dstStep, src, srcStep, width, height);
}

using BlockRow = std::array<BlockFn, RASTER_ROP_COUNT>;

template <bool Backward, bool Avx2, int Bpp, size_t... Rops>
constexpr BlockRow MakeBlockRow(std::index_sequence<Rops...>) {
  if constexpr (Avx2) return BlockRow{&BlockAvx2<Bpp, static_cast<uint32_t>(Rops), Backward>...};
  else return BlockRow{&Block<Bpp, static_cast<uint32_t>(Rops), Backward>...};
}

// kBlocks<backward, avx2>[Bpp - 1][rop]: the operation and the pixel size picked once.
template <bool Backward, bool Avx2>
inline constexpr BlockRow kBlocks[4] = {
    MakeBlockRow<Backward, Avx2, 1>(std::make_index_sequence<RASTER_ROP_COUNT>{}),
    MakeBlockRow<Backward, Avx2, 2>(std::make_index_sequence<RASTER_ROP_COUNT>{}),
    MakeBlockRow<Backward, Avx2, 3>(std::make_index_sequence<RASTER_ROP_COUNT>{}),
    MakeBlockRow<Backward, Avx2, 4>(std::make_index_sequence<RASTER_ROP_COUNT>{}),
};

// bpp 1 to 4 and rop 0 to 15, checked by the caller.
inline BlockFn KernelBlock(bool backward, int bpp, uint32_t rop) {
  const bool avx2 = RasterHasAvx2();
  if (backward) return avx2 ? kBlocks<true, true>[bpp - 1][rop] : kBlocks<true, false>[bpp - 1][rop];
  return avx2 ? kBlocks<false, true>[bpp - 1][rop] : kBlocks<false, false>[bpp - 1][rop];
}

inline bool KernelBppSupported(int bpp) { return bpp >= 1 && bpp <= 4; }

}  // namespace raster_kernels
