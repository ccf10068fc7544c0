// Tile fill and bitmap expansion on linear frame buffers in memory: a rectangle covered by
// a pixmap repeated as a tile (plain or through a raster operation of raster/rop.h), and a
// 1-bit bitmap expanded into foreground and background pixels. No state.
//
// Source and destination are separate buffers with their own bytes per line and the same
// bytes per pixel (1 to 4). Widths and heights are unsigned; 0 draws nothing.
#pragma once

#include <cstdint>

// Fills the destination rectangle with the tile (its pixel (0, 0) at `src`) repeated in
// both directions; the tile pixel on the rectangle's top-left corner is
// (originX mod tileWidth, originY mod tileHeight). Another pixel size logs
// "Raster: Unsupported frame buffer depth\n"; a tile width or height of 0 is refused with
// a log line. Either draws nothing.
void Raster_TileRect(void *dst, uint32_t dstBytesPerLine, const void *src,
                     uint32_t srcBytesPerLine, int bytesPerPixel, uint32_t originX,
                     uint32_t originY, uint32_t tileWidth, uint32_t tileHeight, uint32_t dstX,
                     uint32_t dstY, uint32_t width, uint32_t height);

// As Raster_TileRect, each destination pixel d becoming rop(s, d) with s the tile's pixel;
// a rop above 15 draws nothing.
void Raster_ROPTileRect(void *dst, uint32_t dstBytesPerLine, const void *src,
                        uint32_t srcBytesPerLine, int bytesPerPixel, uint32_t originX,
                        uint32_t originY, uint32_t tileWidth, uint32_t tileHeight,
                        uint32_t rop, uint32_t dstX, uint32_t dstY, uint32_t width,
                        uint32_t height);

// Writes width x height pixels at `dst` (the first destination pixel): in every bitmap
// row the first pixel is the most significant bit of the row's first byte; 1 selects
// fgPixel, 0 bgPixel. Reads only the first (width + 7) / 8 bytes of each of the `height`
// rows; rows shorter than that (bitmapBytesPerRow * 8 < width) or another pixel size draw
// nothing.
void Raster_ExpandBitmap(const void *bitmap, uint32_t bitmapBytesPerRow, void *dst,
                         uint32_t dstBytesPerLine, int bytesPerPixel, uint32_t width,
                         uint32_t height, uint32_t fgPixel, uint32_t bgPixel);
