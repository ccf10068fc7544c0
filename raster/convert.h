// Pixel-depth conversion: the true-colour formats 15, 16, 24 and 32 bits deep and 8-bit
// pseudo colour through a 256-entry palette, for rectangles, single pixels and the colour
// masks of each depth.
//
// Formats (words in host byte order):
//   15: 16-bit word, red 0x7C00, green 0x3E0, blue 0x1F, top bit 0
//   16: 16-bit word, red 0xF800, green 0x7E0, blue 0x1F
//   24: three bytes in memory, blue, green, red
//   32: 32-bit word 0x00RRGGBB
//   8 with the pseudo-colour flag: an index into a palette of 256 entries 0x00RRGGBB
// Widening repeats a channel's top bits, narrowing drops its low bits.
#pragma once

#include <cstdint>

// Converts width x height pixels from (srcX, srcY) of the source to (dstX, dstY) of the
// destination, row by row. Source and destination are different buffers. With
// pseudoColor the source is 8-bit indices into `palette` (256 entries). A pair of depths
// that is not served (see convert.cpp) is our caller's broken invariant: one log line and
// the NOT_IMPLEMENTED panic.
void Raster_ConvertRect(void *dst, uint32_t dstBytesPerLine, int dstDepth,
                        const void *src, uint32_t srcBytesPerLine, int srcDepth,
                        bool pseudoColor, const uint32_t *palette,
                        uint32_t srcX, uint32_t srcY, uint32_t dstX, uint32_t dstY,
                        uint32_t width, uint32_t height);

// One pixel with the rules of Raster_ConvertRect; equal depths (15 to 15, 16 to 16, 24 or
// 32 to 24 or 32) return the pixel unchanged. A depth-24 pixel value is 0x00RRGGBB.
uint32_t Raster_ConvertPixel(uint32_t pixel, int srcDepth, int dstDepth, bool pseudoColor,
                             const uint32_t *palette);

// The masks of depth 15, 16, 24 or 32 and true; false for any other depth, the outputs
// untouched.
bool Raster_GetColorMasks(int depth, uint32_t *redMask, uint32_t *greenMask,
                          uint32_t *blueMask);
