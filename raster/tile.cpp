// Tile fill and bitmap expansion. Tiling cuts the rectangle into as few blocks as the
// phase allows (a narrow tile first widened into runs of its pattern) and hands each to
// one block kernel of rop_kernels.h; the bitmap expander
// writes four pixels a nibble from a table built once a call.
#include "raster/tile.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "foundation/log.h"
#include "raster/rop.h"
#include "raster/rop_kernels.h"

namespace {

using namespace raster_kernels;

// Bands of rows and blocks of columns: the first band (block) starts at the phase and
// runs to the tile's edge, the others start in tile row (column) 0.
void TileBlocks(BlockFn block, uint8_t *dst, uint32_t dstBytesPerLine, const uint8_t *src,
                uint32_t srcBytesPerLine, size_t bpp, uint32_t originX, uint32_t originY,
                uint32_t tileWidth, uint32_t tileHeight, uint32_t dstX, uint32_t dstY, uint32_t width,
                uint32_t height) {
  const uint32_t phaseX = originX % tileWidth;
  uint32_t tileY = originY % tileHeight;
  uint8_t *band = dst + size_t{dstY} * dstBytesPerLine + size_t{dstX} * bpp;
  for (uint32_t rowsLeft = height; rowsLeft;) {
    const uint32_t bandHeight = std::min(rowsLeft, tileHeight - tileY);
    uint8_t *d = band;
    uint32_t tileX = phaseX;
    for (uint32_t colsLeft = width; colsLeft;) {
      const uint32_t blockWidth = std::min(colsLeft, tileWidth - tileX);
      block(d, dstBytesPerLine, src + size_t{tileY} * srcBytesPerLine + size_t{tileX} * bpp, srcBytesPerLine,
            blockWidth, bandHeight);
      d += size_t{blockWidth} * bpp;
      colsLeft -= blockWidth;
      tileX = 0;
    }
    band += size_t{bandHeight} * dstBytesPerLine;
    rowsLeft -= bandHeight;
    tileY = 0;
  }
}

// A narrow tile repeated once per block call costs a call for every few bytes. Its rows,
// already shifted to the phase, are repeated into rows of about kChunkBytes on the stack,
// which tile the rectangle as the same pattern with far fewer, longer blocks.
constexpr uint32_t kChunkBytes = 512;
constexpr uint32_t kChunkRowsMax = 64;

void TileNarrow(BlockFn block, uint8_t *dst, uint32_t dstBytesPerLine, const uint8_t *src,
                uint32_t srcBytesPerLine, size_t bpp, uint32_t originX, uint32_t originY, uint32_t tileWidth,
                uint32_t tileHeight, uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height) {
  uint8_t chunk[kChunkRowsMax][kChunkBytes];
  const uint32_t phaseX = originX % tileWidth;
  const uint32_t repeats = kChunkBytes / (tileWidth * static_cast<uint32_t>(bpp));
  const uint32_t chunkWidth = repeats * tileWidth;
  for (uint32_t ty = 0; ty < tileHeight; ty++) {
    const uint8_t *row = src + size_t{ty} * srcBytesPerLine;
    uint8_t *c = chunk[ty];
    for (uint32_t x = 0, tx = phaseX; x < chunkWidth; x++, c += bpp, tx = tx + 1 == tileWidth ? 0 : tx + 1)
      memcpy(c, row + size_t{tx} * bpp, bpp);
  }
  TileBlocks(block, dst, dstBytesPerLine, &chunk[0][0], kChunkBytes, bpp, 0, originY, chunkWidth, tileHeight, dstX,
             dstY, width, height);
}

void TileAny(void *dst, uint32_t dstBytesPerLine, const void *src, uint32_t srcBytesPerLine, int bpp,
             uint32_t originX, uint32_t originY, uint32_t tileWidth, uint32_t tileHeight, uint32_t rop,
             uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height) {
  if (!KernelBppSupported(bpp)) {
    Log_Message("Raster: Unsupported frame buffer depth\n");
    return;
  }
  if (tileWidth == 0 || tileHeight == 0) {
    // The phase is taken modulo the tile's size: an empty tile has none.
    Log_Message("Raster: Empty tile %ux%u refused\n", tileWidth, tileHeight);
    return;
  }
  if (rop >= RASTER_ROP_COUNT || width == 0 || height == 0) return;
  const bool narrow = uint64_t{tileWidth} * bpp * 16 <= kChunkBytes && tileHeight <= kChunkRowsMax &&
                      tileWidth < width;
  (narrow ? TileNarrow : TileBlocks)(KernelBlock(false, bpp, rop), static_cast<uint8_t *>(dst), dstBytesPerLine,
                                     static_cast<const uint8_t *>(src), srcBytesPerLine, static_cast<size_t>(bpp),
                                     originX, originY, tileWidth, tileHeight, dstX, dstY, width, height);
}

using ExpandFn = void (*)(const uint8_t *bits, size_t bitsPerRow, uint8_t *dst, size_t dstBytesPerLine,
                          size_t width, size_t height, uint32_t fg, uint32_t bg);

// Reads byte n / 2 for nibble n only, so a row of w pixels touches its first (w + 7) / 8
// bytes and no more.
template <int Bpp>
void Expand(const uint8_t *bits, size_t bitsPerRow, uint8_t *dst, size_t dstBytesPerLine, size_t width,
            size_t height, uint32_t fg, uint32_t bg) {
  using P = Pixel<Bpp>;
  const auto fgPx = static_cast<typename P::Word>(fg), bgPx = static_cast<typename P::Word>(bg);
  uint8_t patterns[16][4 * Bpp];
  for (unsigned n = 0; n < 16; n++) {
    for (unsigned i = 0; i < 4; i++) P::Store(patterns[n] + i * Bpp, (n & (8u >> i)) ? fgPx : bgPx);
  }
  const size_t nibbles = width / 4, rest = width % 4;
  for (; height; height--, bits += bitsPerRow, dst += dstBytesPerLine) {
    uint8_t *d = dst;
    for (size_t n = 0; n < nibbles; n++, d += 4 * Bpp) {
      const unsigned nibble = (bits[n / 2] >> ((n & 1) ? 0 : 4)) & 0xF;
      memcpy(d, patterns[nibble], 4 * Bpp);
    }
    if (rest) {
      const unsigned nibble = (bits[nibbles / 2] >> ((nibbles & 1) ? 0 : 4)) & 0xF;
      for (size_t i = 0; i < rest; i++, d += Bpp) P::Store(d, (nibble & (8u >> i)) ? fgPx : bgPx);
    }
  }
}

constexpr ExpandFn kExpanders[4] = {&Expand<1>, &Expand<2>, &Expand<3>, &Expand<4>};

}  // namespace

void Raster_TileRect(void *dst, uint32_t dstBytesPerLine, const void *src, uint32_t srcBytesPerLine,
                     int bytesPerPixel, uint32_t originX, uint32_t originY, uint32_t tileWidth,
                     uint32_t tileHeight, uint32_t dstX, uint32_t dstY, uint32_t width, uint32_t height) {
  TileAny(dst, dstBytesPerLine, src, srcBytesPerLine, bytesPerPixel, originX, originY, tileWidth, tileHeight,
          RASTER_ROP_COPY, dstX, dstY, width, height);
}

void Raster_ROPTileRect(void *dst, uint32_t dstBytesPerLine, const void *src, uint32_t srcBytesPerLine,
                        int bytesPerPixel, uint32_t originX, uint32_t originY, uint32_t tileWidth,
                        uint32_t tileHeight, uint32_t rop, uint32_t dstX, uint32_t dstY, uint32_t width,
                        uint32_t height) {
  TileAny(dst, dstBytesPerLine, src, srcBytesPerLine, bytesPerPixel, originX, originY, tileWidth, tileHeight,
          rop, dstX, dstY, width, height);
}

void Raster_ExpandBitmap(const void *bitmap, uint32_t bitmapBytesPerRow, void *dst, uint32_t dstBytesPerLine,
                         int bytesPerPixel, uint32_t width, uint32_t height, uint32_t fgPixel,
                         uint32_t bgPixel) {
  if (!KernelBppSupported(bytesPerPixel) || width == 0 || height == 0) return;
  // A row shorter than its pixels would make the last row read past the bitmap.
  if (uint64_t{bitmapBytesPerRow} * 8 < width) return;
  kExpanders[bytesPerPixel - 1](static_cast<const uint8_t *>(bitmap), bitmapBytesPerRow,
                                static_cast<uint8_t *>(dst), dstBytesPerLine, width, height, fgPixel, bgPixel);
}
