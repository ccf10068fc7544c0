// Run-length method: packets of runs and literals over the rectangle's pixels in row order.
#include <algorithm>
#include <climits>

#include "foundation/log.h"
#include "raster/codec_impl.h"
#include "raster/codec_wire.h"

namespace {

constexpr size_t kNoLiteral = SIZE_MAX;

// A stream that does not fit is a failure, so that the caller sends the piece raw instead.
int32_t RLEOverflow(int bpp) {
  Log_Warning("Raster compression RLE%d buffer overflow\n", bpp);
  return -1;
}

// Checked is false when the buffer holds the longest stream of the rectangle, so the
// common case stores without a test. Checked stores only what lies below the limit and
// counts the rest: bytes that the take-back of a literal removes may pass the limit for a
// moment without the final stream doing so.
template <int Bpp, bool Checked>
int32_t RLEEncode(const RasterRect &src, uint8_t *out, size_t limit) {
  using P = RasterPixel<Bpp>;
  using T = typename P::T;
  size_t pos = 0;
  auto putByte = [&](size_t at, uint8_t b) {
    if (!Checked || at < limit) out[at] = b;
  };
  auto putPixel = [&](T v) {
    if (!Checked || pos + Bpp <= limit) P::Store(out + pos, v);
    pos += Bpp;
  };

  T pending = P::Load(src.base);
  int count = 1;
  int equal = 1;
  bool run = false;
  size_t literal = kNoLiteral;
  int32_t col = 1;
  for (int32_t r = 0; r < src.h; r++, col = 0) {
    const uint8_t *row = src.base + r * src.bytesPerLine;
    for (; col < src.w; col++) {
      T v = P::Load(row + col * Bpp);
      if (run) {
        if (v == pending && count < RLE_MAX_PACKET) {
          count++;
          continue;
        }
        putByte(pos++, static_cast<uint8_t>(RLE_RUN_BIT | (count - 1)));
        putPixel(pending);
        run = false;
        pending = v;
        count = 1;
        equal = 1;
        continue;
      }
      equal = v == pending ? equal + 1 : 1;
      if (equal == RLE_MIN_RUN) {
        // The pending pixel and the one before it go back out of the literal into the run.
        if (count > 2) {
          putByte(literal, static_cast<uint8_t>(count - 3));
          pos -= 2 * Bpp;
        } else {
          pos = literal;
        }
        literal = kNoLiteral;
        run = true;
        count = RLE_MIN_RUN;
        continue;
      }
      if (literal != kNoLiteral && count == RLE_MAX_PACKET) {
        putByte(literal, RLE_MAX_PACKET - 1);
        literal = kNoLiteral;
        pending = v;
        count = 1;
        equal = 1;
        continue;
      }
      if (literal == kNoLiteral) {
        literal = pos++;
        putPixel(pending);
      }
      putPixel(v);
      count++;
      pending = v;
    }
    // A take-back removes at most one control byte and two pixels, so a stream this far
    // past the limit can never come back under it.
    if (Checked && pos > limit + 2 * Bpp + 1) return RLEOverflow(Bpp);
  }
  if (run) {
    putByte(pos++, static_cast<uint8_t>(RLE_RUN_BIT | (count - 1)));
    putPixel(pending);
  } else {
    if (literal == kNoLiteral) {
      literal = pos++;
      putPixel(pending);
    }
    putByte(literal, static_cast<uint8_t>(count - 1));
  }
  if (pos > limit) return RLEOverflow(Bpp);
  return static_cast<int32_t>(pos);
}

template <int Bpp>
int32_t RLEEncodeSized(const RasterRect &src, uint8_t *out, size_t limit) {
  uint64_t n = uint64_t{static_cast<uint32_t>(src.w)} * static_cast<uint32_t>(src.h);
  uint64_t longest = n * Bpp + (n + RLE_MAX_PACKET - 1) / RLE_MAX_PACKET;
  return longest <= limit ? RLEEncode<Bpp, false>(src, out, limit) : RLEEncode<Bpp, true>(src, out, limit);
}

// The stream being consumed: the data left and the part of a packet that the last row, or
// the dropped columns, did not take.
// Wide readers (1, 2 and 4 bytes a pixel on processors with AVX-512 BW) move every packet
// with masked stores; the others through the store ladders of codec_impl.h.
template <int Bpp, bool Wide>
struct RLEReader {
  using P = RasterPixel<Bpp>;
  const uint8_t *p;
  const uint8_t *end;
  int left = 0;
  bool run = false;
  typename P::T pixel = 0;

  // Moves n pixels of the stream to out, or drops them when Write is false; false when the
  // stream ends first. A packet reaching past the n pixels keeps its rest for the next call.
  template <bool Write>
  RASTER_INLINE bool Take(uint8_t *out, int64_t n) {
    if (left > 0) {
      int k = static_cast<int>(std::min<int64_t>(left, n));
      Move<Write>(out, k);
      left -= k;
      n -= k;
      out += Write ? k * Bpp : 0;
    }
    while (n > 0) {
      if (p == end) return false;
      uint8_t c = *p++;
      run = (c & RLE_RUN_BIT) != 0;
      int count = (c & ~RLE_RUN_BIT) + 1;
      size_t need = run ? Bpp : size_t{static_cast<unsigned>(count)} * Bpp;
      if (static_cast<size_t>(end - p) < need) return false;
      if constexpr (Wide) {
        // Both kinds have at least one pixel's bytes here; only a run keeps it.
        pixel = P::Load(p);
        p += run ? Bpp : 0;
      } else if (run) {
        pixel = P::Load(p);
        p += Bpp;
      }
      int k = count <= n ? count : static_cast<int>(n);
      if constexpr (Wide && Write) {
        const size_t bytes = size_t{static_cast<unsigned>(k)} * Bpp;
        if (bytes <= 64) {
          RasterMaskedPut<Bpp>(out, p, run, pixel, bytes);
          p += run ? 0 : bytes;
          out += bytes;
          n -= k;
          left = count - k;
          continue;
        }
      }
      Move<Write>(out, k);
      out += Write ? k * Bpp : 0;
      n -= k;
      left = count - k;
    }
    return true;
  }

  template <bool Write>
  RASTER_INLINE void Move(uint8_t *out, int k) {
    if constexpr (Wide) {
      if (run) {
        if (Write) RasterMaskedFill<Bpp>(out, pixel, size_t{static_cast<unsigned>(k)} * Bpp);
      } else {
        if (Write) RasterMaskedCopy(out, p, size_t{static_cast<unsigned>(k)} * Bpp);
        p += k * Bpp;
      }
    } else if (run) {
      if (Write) RasterFillPixels<Bpp>(out, pixel, k);
    } else {
      if (Write) RasterCopyBytes(out, p, size_t{static_cast<unsigned>(k)} * Bpp);
      p += k * Bpp;
    }
  }
};

template <int Bpp, bool Wide>
RASTER_INLINE int32_t RLEDecodeRows(const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data, size_t len) {
  RLEReader<Bpp, Wide> reader{data, data + len};
  int64_t dropped = int64_t{dataRowWidth} - dst.w;
  for (int32_t r = 0; r < dst.h; r++) {
    if (!reader.template Take<true>(dst.base + r * dst.bytesPerLine, dst.w)) return -1;
    if (dropped > 0 && !reader.template Take<false>(nullptr, dropped)) return -1;
  }
  return 0;
}

template <int Bpp>
int32_t RLEDecodePlain(const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data, size_t len) {
  return RLEDecodeRows<Bpp, false>(dst, dataRowWidth, data, len);
}
template <int Bpp>
RASTER_TARGET_AVX512BW int32_t RLEDecodeWide(const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data,
                                             size_t len) {
  return RLEDecodeRows<Bpp, true>(dst, dataRowWidth, data, len);
}

using RLEEncodeFn = int32_t (*)(const RasterRect &, uint8_t *, size_t);
using RLEDecodeFn = int32_t (*)(const RasterRect &, int32_t, const uint8_t *, size_t);
constexpr RLEEncodeFn kEncoders[] = {RLEEncodeSized<1>, RLEEncodeSized<2>, RLEEncodeSized<3>, RLEEncodeSized<4>};
constexpr RLEDecodeFn kDecoders[] = {RLEDecodePlain<1>, RLEDecodePlain<2>, RLEDecodePlain<3>, RLEDecodePlain<4>};
constexpr RLEDecodeFn kWideDecoders[] = {RLEDecodeWide<1>, RLEDecodeWide<2>, RLEDecodePlain<3>, RLEDecodeWide<4>};

}  // namespace

int32_t RasterRLEEncode(int bpp, const RasterRect &src, uint8_t *out, size_t limit) {
  return kEncoders[bpp - 1](src, out, limit);
}

int32_t RasterRLEDecode(int bpp, const RasterRect &dst, int32_t dataRowWidth, const uint8_t *data, size_t len) {
  return (RasterHasAvx512Bw() ? kWideDecoders : kDecoders)[bpp - 1](dst, dataRowWidth, data, len);
}
