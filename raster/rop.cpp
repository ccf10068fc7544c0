// Fill and copy with raster operations. The entries check the pixel size and the
// operation, pick one worker from a table and hand it whole rows; see rop_kernels.h for
// the loops.
#include "raster/rop.h"

#include <cstddef>

#include "foundation/log.h"
#include "raster/rop_kernels.h"

namespace {

using namespace raster_kernels;

using FillFn = void (*)(uint8_t *row, size_t bytesPerLine, uint32_t pixel, size_t width, size_t height);

template <int Bpp, uint32_t Rop, size_t VB>
RASTER_INLINE void RopFillRows(uint8_t *row, size_t bytesPerLine, uint32_t pixel, size_t width, size_t height) {
  if constexpr (Rop == RASTER_ROP_NOOP) return;
  const FillPattern<Bpp, VB> pat(pixel);
  // Rows that touch each other are one long row: fewer, longer inner loops.
  if (width * Bpp == bytesPerLine) {
    width *= height;
    height = 1;
  }
  for (; height; height--, row += bytesPerLine) FillRow<Bpp, Rop, VB>(row, width, pat);
}

template <int Bpp, uint32_t Rop>
void RopFill(uint8_t *row, size_t bytesPerLine, uint32_t pixel, size_t width, size_t height) {
  RopFillRows<Bpp, Rop, 16>(row, bytesPerLine, pixel, width, height);
}
template <int Bpp, uint32_t Rop>
RASTER_TARGET_AVX2 void RopFillAvx2(uint8_t *row, size_t bytesPerLine, uint32_t pixel, size_t width, size_t height) {
  RopFillRows<Bpp, Rop, 32>(row, bytesPerLine, pixel, width, height);
}

using FillRow16 = std::array<FillFn, RASTER_ROP_COUNT>;

template <bool Avx2, int Bpp, size_t... Rops>
constexpr FillRow16 MakeFillRow(std::index_sequence<Rops...>) {
  if constexpr (Avx2) return FillRow16{&RopFillAvx2<Bpp, static_cast<uint32_t>(Rops)>...};
  else return FillRow16{&RopFill<Bpp, static_cast<uint32_t>(Rops)>...};
}

// kFills<avx2>[Bpp - 1][rop].
template <bool Avx2>
constexpr FillRow16 kFills[4] = {
    MakeFillRow<Avx2, 1>(std::make_index_sequence<RASTER_ROP_COUNT>{}),
    MakeFillRow<Avx2, 2>(std::make_index_sequence<RASTER_ROP_COUNT>{}),
    MakeFillRow<Avx2, 3>(std::make_index_sequence<RASTER_ROP_COUNT>{}),
    MakeFillRow<Avx2, 4>(std::make_index_sequence<RASTER_ROP_COUNT>{}),
};

bool RopCheckBpp(int bpp) {
  if (KernelBppSupported(bpp)) return true;
  Log_Message("Raster: Unsupported frame buffer depth\n");
  return false;
}

uint8_t *RopPixelAddress(void *base, uint32_t bytesPerLine, int bpp, uint32_t x, uint32_t y) {
  return static_cast<uint8_t *>(base) + size_t{y} * bytesPerLine + size_t{x} * static_cast<size_t>(bpp);
}

void RopFillAny(void *base, uint32_t bytesPerLine, int bpp, uint32_t pixel, uint32_t rop, uint32_t x,
                uint32_t y, uint32_t width, uint32_t height) {
  if (!RopCheckBpp(bpp) || rop >= RASTER_ROP_COUNT || width == 0 || height == 0) return;
  (RasterHasAvx2() ? kFills<true> : kFills<false>)[bpp - 1][rop](RopPixelAddress(base, bytesPerLine, bpp, x, y), bytesPerLine, pixel, width, height);
}

// Rows go bottom-up when the destination lies below the source; pixels right to left only
// when both lie on the same rows and the destination is to the right. That reads every
// source pixel before anything overwrites it, whatever the overlap.
void RopCopyAny(void *base, uint32_t bytesPerLine, int bpp, uint32_t srcX, uint32_t srcY, uint32_t rop,
                uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height) {
  if (!RopCheckBpp(bpp) || rop >= RASTER_ROP_COUNT || width == 0 || height == 0) return;
  const uint8_t *src = RopPixelAddress(base, bytesPerLine, bpp, srcX, srcY);
  uint8_t *dst = RopPixelAddress(base, bytesPerLine, bpp, dstX, dstY);
  size_t w = width, h = height;
  bool backward = dstY == srcY && dstX > srcX;
  ptrdiff_t step = static_cast<ptrdiff_t>(bytesPerLine);
  if (w * static_cast<size_t>(bpp) == bytesPerLine && srcX == dstX) {
    // Whole lines that touch: one span, walked backwards when it moves to higher addresses.
    w *= h;
    h = 1;
    backward = dstY > srcY;
  } else if (dstY > srcY) {
    src += (h - 1) * bytesPerLine;
    dst += (h - 1) * bytesPerLine;
    step = -step;
  }
  KernelBlock(backward, bpp, rop)(dst, step, src, step, w, h);
}

}  // namespace

void Raster_FillRect(void *base, uint32_t bytesPerLine, int bytesPerPixel, uint32_t pixel, uint32_t x,
                     uint32_t y, uint32_t width, uint32_t height) {
  RopFillAny(base, bytesPerLine, bytesPerPixel, pixel, RASTER_ROP_COPY, x, y, width, height);
}

void Raster_CopyRect(void *base, uint32_t bytesPerLine, int bytesPerPixel, uint32_t srcX, uint32_t srcY,
                     uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height) {
  RopCopyAny(base, bytesPerLine, bytesPerPixel, srcX, srcY, RASTER_ROP_COPY, dstX, dstY, width, height);
}

void Raster_ROPFillRect(void *base, uint32_t bytesPerLine, int bytesPerPixel, uint32_t pixel, uint32_t rop,
                        uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  RopFillAny(base, bytesPerLine, bytesPerPixel, pixel, rop, x, y, width, height);
}

void Raster_ROPCopyRect(void *base, uint32_t bytesPerLine, int bytesPerPixel, uint32_t srcX, uint32_t srcY,
                        uint32_t rop, uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height) {
  RopCopyAny(base, bytesPerLine, bytesPerPixel, srcX, srcY, rop, dstX, dstY, width, height);
}
