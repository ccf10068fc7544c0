// Fill and copy of rectangles on a linear frame buffer in memory, plain or combined with
// the destination through one of the 16 raster operations of the X protocol's graphics
// context (same numbers). No state.
//
// A frame buffer is its base address, bytes per line and bytes per pixel (1 to 4); pixel
// (x, y) starts at base + y * bytesPerLine + x * bytesPerPixel. A pixel value uses its low
// bytesPerPixel bytes, written low byte first. Every rectangle is clipped by the caller; a
// width or height of 0 draws nothing. Another pixel size logs
// "Raster: Unsupported frame buffer depth\n" and draws nothing; a rop above 15 draws
// nothing.
#pragma once

#include <cstdint>

// s is the fill pixel or the source pixel, d the destination pixel; bitwise.
enum RasterRop : uint32_t {
  RASTER_ROP_CLEAR = 0,          // 0
  RASTER_ROP_AND = 1,            // s & d
  RASTER_ROP_AND_REVERSE = 2,    // s & ~d
  RASTER_ROP_COPY = 3,           // s
  RASTER_ROP_AND_INVERTED = 4,   // ~s & d
  RASTER_ROP_NOOP = 5,           // d
  RASTER_ROP_XOR = 6,            // s ^ d
  RASTER_ROP_OR = 7,             // s | d
  RASTER_ROP_NOR = 8,            // ~(s | d)
  RASTER_ROP_EQUIV = 9,          // ~(s ^ d)
  RASTER_ROP_INVERT = 10,        // ~d
  RASTER_ROP_OR_REVERSE = 11,    // s | ~d
  RASTER_ROP_COPY_INVERTED = 12, // ~s
  RASTER_ROP_OR_INVERTED = 13,   // ~s | d
  RASTER_ROP_NAND = 14,          // ~(s & d)
  RASTER_ROP_SET = 15,           // all ones
  RASTER_ROP_COUNT = 16,
};

// Every pixel of the rectangle becomes `pixel`.
void Raster_FillRect(void *base, uint32_t bytesPerLine, int bytesPerPixel, uint32_t pixel,
                     uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Copies the rectangle at (srcX, srcY) to (dstX, dstY) of the same frame buffer, as if
// the source had been read whole before the destination was written.
void Raster_CopyRect(void *base, uint32_t bytesPerLine, int bytesPerPixel, uint32_t srcX,
                     uint32_t srcY, uint32_t dstX, uint32_t dstY, uint32_t width,
                     uint32_t height);

// Every destination pixel d becomes rop(pixel, d).
void Raster_ROPFillRect(void *base, uint32_t bytesPerLine, int bytesPerPixel, uint32_t pixel,
                        uint32_t rop, uint32_t x, uint32_t y, uint32_t width,
                        uint32_t height);

// Every destination pixel d becomes rop(s, d), s the matching source pixel; overlap as in
// Raster_CopyRect.
void Raster_ROPCopyRect(void *base, uint32_t bytesPerLine, int bytesPerPixel, uint32_t srcX,
                        uint32_t srcY, uint32_t rop, uint32_t dstX, uint32_t dstY,
                        uint32_t width, uint32_t height);
