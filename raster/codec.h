// Rectangle codecs: a rectangle of a linear frame buffer as a byte stream and back.
//
// Three methods: raw, run-length and 16 x 16 tiles ("hextile"), at 1 to 4 bytes per pixel,
// pixels moved as they lie in memory. The stream has no header: position, size, method
// and length travel beside it. Both directions are pure functions of their arguments.
//
// The encoders never write past the output size and report a stream that does not fit as
// -1. The decoders are fed by a remote peer: they never read past the data length, write
// only inside the destination rectangle, and report data that ends early as -1.
#pragma once

#include <cstddef>
#include <cstdint>

enum RasterCmpMethod : int32_t {
  RASTER_CMP_RAW = 0,
  RASTER_CMP_RLE = 1,
  RASTER_CMP_HEXTILE = 2,
};

// Codes the rectangle (x, y, w, h) of the frame buffer at src into out. Returns the number
// of bytes written; -1 for an unknown method, for run-length or hextile with a Bpp other
// than 1 to 4, for negative x or y, and for a stream longer than outSize (or INT32_MAX).
int32_t Raster_CmpRect(const void *src, uint32_t srcBytesPerLine, int32_t bpp, int32_t method,
                       int32_t x, int32_t y, int32_t w, int32_t h, void *out, size_t outSize);

// Decodes dataLen bytes coded from a rectangle dataRowWidth pixels wide into the rectangle
// (x, y, w, h) of the destination; only the w leftmost columns of the coded rectangle are
// written (w larger than dataRowWidth counts as dataRowWidth). Returns 0 for raw and
// run-length data, the number of bytes consumed for hextile data; -1 for an unknown method,
// for run-length or hextile with a Bpp other than 1 to 4, for negative x or y, and for data
// that end early (run-length and hextile data must hold the whole coded rectangle, dropped
// columns included). Pixels decoded before the end stay written.
int32_t Raster_UncmpRect(void *dst, uint32_t dstBytesPerLine, const void *data, int32_t dataRowWidth,
                         int32_t bpp, int32_t method, int32_t x, int32_t y, int32_t w, int32_t h,
                         size_t dataLen);
