// A PNG of 32-bit pixel memory for the tests that show what a card would: the person
// who looks at a failed run sees the screen. Link zlib (the test's .cmake).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pngout {

// A 24-bit PNG of width x height pixels of 32-bit memory (blue, green, red, unused).
inline bool WritePNG(const std::string &path, const uint8_t *pixels, uint64_t pitch, uint32_t width, uint32_t height) {
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < height; y++) {
    raw.push_back(0);
    for (uint32_t x = 0; x < width; x++) {
      const uint8_t *p = pixels + y * pitch + x * 4;
      raw.insert(raw.end(), {p[2], p[1], p[0]});
    }
  }
  uLongf size = compressBound(raw.size());
  std::vector<uint8_t> z(size);
  if (compress(z.data(), &size, raw.data(), raw.size()) != Z_OK) return false;
  z.resize(size);
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  auto be32 = [&](uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    fwrite(b, 1, 4, f);
  };
  auto chunk = [&](const char *type, const std::vector<uint8_t> &data) {
    be32(static_cast<uint32_t>(data.size()));
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    fwrite(type, 1, 4, f);
    if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
    be32(static_cast<uint32_t>(crc));
  };
  fwrite("\x89PNG\r\n\x1a\n", 1, 8, f);
  chunk("IHDR", {uint8_t(width >> 24), uint8_t(width >> 16), uint8_t(width >> 8), uint8_t(width),
                 uint8_t(height >> 24), uint8_t(height >> 16), uint8_t(height >> 8), uint8_t(height), 8, 2, 0, 0, 0});
  chunk("IDAT", z);
  chunk("IEND", {});
  return fclose(f) == 0;
}

}  // namespace pngout
