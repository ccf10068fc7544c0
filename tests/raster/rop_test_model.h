// Per-pixel reference models for the raster-operation tests. They share nothing with the
// library's kernels: a rop's result comes from its number read as the X protocol's truth
// table (bit 3 - (2s + d) of the number is the result for source bit s and destination
// bit d), applied bit by bit, one pixel at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace rop_model {

inline uint8_t RopByte(uint32_t rop, uint8_t s, uint8_t d) {
  uint8_t r = 0;
  for (int bit = 0; bit < 8; bit++) {
    const int sb = (s >> bit) & 1, db = (d >> bit) & 1;
    r = static_cast<uint8_t>(r | (((rop >> (3 - (2 * sb + db))) & 1u) << bit));
  }
  return r;
}

// A frame buffer with its geometry; pixel bytes are combined one by one.
struct Frame {
  std::vector<uint8_t> bytes;
  size_t bytesPerLine;
  int bpp;
  uint8_t *At(size_t x, size_t y) { return bytes.data() + y * bytesPerLine + x * static_cast<size_t>(bpp); }
};

inline Frame RandomFrame(size_t width, size_t height, int bpp, size_t pad, std::mt19937 &rng) {
  Frame f{std::vector<uint8_t>((width * bpp + pad) * height), width * bpp + pad, bpp};
  for (uint8_t &b : f.bytes) b = static_cast<uint8_t>(rng());
  return f;
}

inline void PixelRop(uint8_t *d, const uint8_t *s, int bpp, uint32_t rop) {
  for (int k = 0; k < bpp; k++) d[k] = RopByte(rop, s[k], d[k]);
}

inline void Fill(Frame &f, uint32_t pixel, uint32_t rop, size_t x, size_t y, size_t w, size_t h) {
  if (rop > 15) return;
  const uint8_t s[4] = {uint8_t(pixel), uint8_t(pixel >> 8), uint8_t(pixel >> 16), uint8_t(pixel >> 24)};
  for (size_t j = 0; j < h; j++)
    for (size_t i = 0; i < w; i++) PixelRop(f.At(x + i, y + j), s, f.bpp, rop);
}

// The source is read whole before anything is written: the memmove rule.
inline void Copy(Frame &f, size_t sx, size_t sy, uint32_t rop, size_t dx, size_t dy, size_t w, size_t h) {
  if (rop > 15) return;
  std::vector<uint8_t> src;
  for (size_t j = 0; j < h; j++)
    for (size_t i = 0; i < w; i++) src.insert(src.end(), f.At(sx + i, sy + j), f.At(sx + i, sy + j) + f.bpp);
  const uint8_t *s = src.data();
  for (size_t j = 0; j < h; j++)
    for (size_t i = 0; i < w; i++, s += f.bpp) PixelRop(f.At(dx + i, dy + j), s, f.bpp, rop);
}

// Tile pixel of destination (dx + i, dy + j) is ((originX + i) mod tw, (originY + j) mod th).
inline void Tile(Frame &dst, Frame &tile, uint32_t originX, uint32_t originY, uint32_t tw, uint32_t th,
                 uint32_t rop, size_t dx, size_t dy, size_t w, size_t h) {
  if (rop > 15) return;
  for (size_t j = 0; j < h; j++)
    for (size_t i = 0; i < w; i++)
      PixelRop(dst.At(dx + i, dy + j), tile.At((originX % tw + i) % tw, (originY % th + j) % th), dst.bpp, rop);
}

}  // namespace rop_model
