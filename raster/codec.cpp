// Entry points of the rectangle codecs and the raw method.
//
// Sizes and offsets are computed in 64 bits: w x h x Bpp of 32-bit values, or an offset
// y x bytes per line, wraps 32 bits long before memory runs out.
#include "raster/codec.h"

#include <algorithm>
#include <climits>

#include "foundation/log.h"
#include "raster/codec_impl.h"

namespace {

// Checks a request's method, pixel size and position, finds the rectangle's first byte and passes
// the rectangle to the raw, run-length or hextile coder. Raw is done here, row by row; the other
// two are reached only with 1 to 4 bytes per pixel. Errors are tested before emptiness, so a
// negative x with zero width gives -1, not 0.
bool CodecValidBpp(int32_t bpp) { return bpp >= 1 && bpp <= 4; }

// The rectangle's top-left byte; x and y are already known not to be negative.
uint8_t *CodecCorner(const void *base, uint32_t bytesPerLine, int32_t bpp, int32_t x, int32_t y) {
  // With y 2, 100 bytes per line, x 5 and 4 bytes per pixel this is 200 + 20 = 220.
  size_t offset = size_t{static_cast<uint32_t>(y)} * bytesPerLine + size_t{static_cast<uint32_t>(x)} * static_cast<uint32_t>(bpp);
  return static_cast<uint8_t *>(const_cast<void *>(base)) + offset;
}

int32_t CodecRawEncode(int32_t bpp, const RasterRect &src, uint8_t *out, size_t limit) {
  if (bpp < 1) return 0;
  size_t rowBytes = size_t{static_cast<uint32_t>(src.w)} * static_cast<uint32_t>(bpp);
  size_t total = rowBytes * static_cast<uint32_t>(src.h);
  // Tested before the first copy, so a stream that does not fit writes nothing: 3 x 2 pixels at 4
  // bytes need 24, and a limit of 20 gives -1.
  if (total > limit) return -1;
  for (int32_t r = 0; r < src.h; r++) memcpy(out + r * rowBytes, src.base + r * src.bytesPerLine, rowBytes);
  return static_cast<int32_t>(total);
}

int32_t CodecRawDecode(int32_t bpp, const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data, size_t len) {
  if (bpp < 1) return 0;
  size_t rowBytes = size_t{static_cast<uint32_t>(dst.w)} * static_cast<uint32_t>(bpp);
  // Rows in the data are spaced by their coded width, not the clipped one. With 10 coded columns,
  // 6 kept and 4 bytes per pixel, row 1 starts at 40 and needs 24 bytes; if the data end at 60 it
  // gets 20 and the result is -1.
  size_t stride = size_t{static_cast<uint32_t>(dataRowWidth)} * static_cast<uint32_t>(bpp);
  for (int32_t r = 0; r < dst.h; r++) {
    size_t offset = r * stride;
    // Also keeps len - offset below from wrapping.
    if (offset >= len) return -1;
    size_t n = std::min(rowBytes, len - offset);
    memcpy(dst.base + r * dst.bytesPerLine, data + offset, n);
    if (n < rowBytes) return -1;
  }
  return 0;
}

}  // namespace

int32_t Raster_CmpRect(const void *src, uint32_t srcBytesPerLine, int32_t bpp, int32_t method,
                       int32_t x, int32_t y, int32_t w, int32_t h, void *out, size_t outSize) {
  if (!CodecValidBpp(bpp)) Log_Warning("Raster_CmpRect invalid bytes_per_pixel (%d)\n", bpp);
  if (method != RASTER_CMP_RAW && method != RASTER_CMP_RLE && method != RASTER_CMP_HEXTILE) return -1;
  if (method != RASTER_CMP_RAW && !CodecValidBpp(bpp)) return -1;
  // CodecCorner casts to unsigned, which would turn a negative position into a huge offset.
  if (x < 0 || y < 0) return -1;
  if (w <= 0 || h <= 0) return 0;
  // A Bpp below 1 counts as 0 here, since a negative one would be cast to a huge factor; the raw
  // coder then returns 0.
  RasterRect rect{CodecCorner(src, srcBytesPerLine, bpp < 1 ? 0 : bpp, x, y), srcBytesPerLine, w, h};
  uint8_t *o = static_cast<uint8_t *>(out);
  // The length is returned as int32_t, so a longer stream has to be refused.
  size_t limit = std::min<size_t>(outSize, INT32_MAX);
  switch (method) {
    case RASTER_CMP_RAW: return CodecRawEncode(bpp, rect, o, limit);
    case RASTER_CMP_RLE: return RasterRLEEncode(bpp, rect, o, limit);
    default: return RasterHextileEncode(bpp, rect, o, limit);
  }
}

int32_t Raster_UncmpRect(void *dst, uint32_t dstBytesPerLine, const void *data, int32_t dataRowWidth,
                         int32_t bpp, int32_t method, int32_t x, int32_t y, int32_t w, int32_t h,
                         size_t dataLen) {
  if (!CodecValidBpp(bpp)) Log_Warning("Raster_UncmpRect invalid bytes_per_pixel (%d)\n", bpp);
  if (method != RASTER_CMP_RAW && method != RASTER_CMP_RLE && method != RASTER_CMP_HEXTILE) return -1;
  if (method != RASTER_CMP_RAW && !CodecValidBpp(bpp)) return -1;
  if (x < 0 || y < 0) return -1;
  // The data hold dataRowWidth columns; the receiver may clip but never widen.
  w = std::min(w, dataRowWidth);
  if (w <= 0 || h <= 0) return 0;
  RasterRect rect{CodecCorner(dst, dstBytesPerLine, bpp < 1 ? 0 : bpp, x, y), dstBytesPerLine, w, h};
  const uint8_t *d = static_cast<const uint8_t *>(data);
  // The coded width goes along with the clipped rectangle so that the decoders can step over
  // dropped columns.
  switch (method) {
    case RASTER_CMP_RAW: return CodecRawDecode(bpp, rect, dataRowWidth, d, dataLen);
    case RASTER_CMP_RLE: return RasterRLEDecode(bpp, rect, dataRowWidth, d, dataLen);
    default: return RasterHextileDecode(bpp, rect, dataRowWidth, d, dataLen);
  }
}
