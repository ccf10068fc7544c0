// The input layout shared by the decoder fuzz targets and their seed programs: four bytes
// that choose the pixel size and the rectangle, then the coded data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "raster/codec.h"

namespace codec_fuzz {

constexpr size_t kHeader = 4;
constexpr int kMaxSide = 64;
constexpr int kBorder = 2;
constexpr uint8_t kGuard = 0xA5;

struct Params {
  int bpp;
  int dataRowWidth;
  int w;
  int h;
};

inline Params ParseParams(const uint8_t *p) {
  Params r;
  r.bpp = 1 + p[0] % 4;
  r.dataRowWidth = 1 + p[1] % kMaxSide;
  r.w = 1 + p[2] % r.dataRowWidth;
  r.h = 1 + p[3] % kMaxSide;
  return r;
}

// Decodes the data into a destination with a guard border and aborts when a byte outside
// the rectangle changed or the result claims more bytes than there were.
inline void DecodeChecked(int method, const uint8_t *input, size_t size) {
  if (size < kHeader) return;
  Params p = ParseParams(input);
  int fw = p.w + 2 * kBorder, fh = p.h + 2 * kBorder;
  size_t bpl = size_t(fw) * p.bpp;
  std::vector<uint8_t> frame(bpl * fh, kGuard);
  int32_t r = Raster_UncmpRect(frame.data(), static_cast<uint32_t>(bpl), input + kHeader, p.dataRowWidth, p.bpp,
                               method, kBorder, kBorder, p.w, p.h, size - kHeader);
  if (r > int64_t(size - kHeader)) abort();
  for (int y = 0; y < fh; y++)
    for (int x = 0; x < fw; x++) {
      if (x >= kBorder && x < kBorder + p.w && y >= kBorder && y < kBorder + p.h) continue;
      for (int b = 0; b < p.bpp; b++)
        if (frame[y * bpl + size_t(x) * p.bpp + b] != kGuard) abort();
    }
}

// Writes valid streams of desktop-like and noisy images, each behind its header bytes.
inline int WriteSeeds(int method, const char *dir) {
  std::mt19937 rng(1);
  int written = 0;
  for (int bpp = 1; bpp <= 4; bpp++) {
    for (int kind = 0; kind < 4; kind++) {
      int w = 1 + int(rng() % kMaxSide), h = 1 + int(rng() % kMaxSide);
      std::vector<uint8_t> px(size_t(w) * h * bpp);
      for (size_t i = 0; i < px.size(); i++) {
        switch (kind) {
          case 0: px[i] = 0x33; break;
          case 1: px[i] = (i / bpp) % 7 == 0 ? 0xFF : 0x00; break;
          case 2: px[i] = static_cast<uint8_t>((i / bpp / 5) * 17); break;
          default: px[i] = static_cast<uint8_t>(rng()); break;
        }
      }
      std::vector<uint8_t> out(kHeader + px.size() * 2 + 1024);
      int32_t n = Raster_CmpRect(px.data(), uint32_t(w * bpp), bpp, method, 0, 0, w, h, out.data() + kHeader,
                                 out.size() - kHeader);
      if (n < 0) continue;
      // Header bytes that parse back to this rectangle, clipped to a narrower receiver
      // every other time.
      out[0] = uint8_t(bpp - 1);
      out[1] = uint8_t(w - 1);
      out[2] = uint8_t((kind % 2 ? (w + 1) / 2 : w) - 1);
      out[3] = uint8_t(h - 1);
      std::string path = std::string(dir) + "/seed_" + std::to_string(bpp) + "_" + std::to_string(kind);
      FILE *f = fopen(path.c_str(), "wb");
      if (!f) return 1;
      fwrite(out.data(), 1, kHeader + size_t(n), f);
      fclose(f);
      written++;
    }
  }
  return written > 0 ? 0 : 1;
}

}  // namespace codec_fuzz
