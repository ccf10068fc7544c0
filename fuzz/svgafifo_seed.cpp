// Writes seeds for svgafifo_fuzz into the directory given as argument: rings holding every
// command once (with objects defined before they are drawn), a ring that wraps, and a
// define continued over passes, each at a pixel size of its own.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display/svgafifo.h"
#include "svgafifo_fuzz_input.h"

namespace {

using namespace svgafifofuzz;

struct Seed {
  const char *name;
  uint8_t bppPick;
  uint32_t ringWords;  // words of the ring after the four registers
  uint32_t startWord;  // where next command and stop begin
  std::vector<uint32_t> words;
};

std::vector<uint32_t> EveryCommand(uint32_t depth) {
  const uint32_t pixRow = (3 * depth + 31) / 32;
  std::vector<uint32_t> w = {
      SVGA_CMD_UPDATE, 0, 0, 8, 8, SVGA_CMD_RECT_FILL, 0x1234, 1, 1, 10, 10,
      SVGA_CMD_RECT_COPY, 0, 0, 5, 5, 20, 20, SVGA_CMD_DEFINE_BITMAP, 1, 8, 2, 0xAA, 0x55,
      SVGA_CMD_DEFINE_BITMAP_SCANLINE, 2, 8, 1, 0, 0xF0, SVGA_CMD_DEFINE_PIXMAP, 3, 3, 2, depth};
  for (uint32_t i = 0; i < 2 * pixRow; i++) w.push_back(0x01020304u * (i + 1));
  w.insert(w.end(), {SVGA_CMD_DEFINE_PIXMAP_SCANLINE, 4, 3, 1, depth, 0});
  for (uint32_t i = 0; i < pixRow; i++) w.push_back(0x0F0F0F0Fu);
  const std::vector<uint32_t> rest = {
      SVGA_CMD_RECT_BITMAP_FILL, 1, 2, 2, 30, 20, 0xFF, 0x11,
      SVGA_CMD_RECT_PIXMAP_FILL, 3, 0, 0, 15, 15,
      SVGA_CMD_RECT_BITMAP_COPY, 2, 3, 0, 4, 4, 9, 9, 0xEE, 0x22,
      SVGA_CMD_RECT_PIXMAP_COPY, 4, 1, 0, 6, 6, 7, 7,
      SVGA_CMD_RECT_ROP_FILL, 0xFF00, 3, 3, 20, 20, 6,
      SVGA_CMD_RECT_ROP_COPY, 2, 2, 4, 4, 10, 10, 12,
      SVGA_CMD_RECT_ROP_BITMAP_FILL, 1, 0, 0, 16, 16, 0x77, 0x88, 7,
      SVGA_CMD_RECT_ROP_PIXMAP_FILL, 3, 5, 5, 16, 16, 9,
      SVGA_CMD_RECT_ROP_BITMAP_COPY, 2, 1, 1, 0, 0, 12, 12, 0x1, 0x2, 1,
      SVGA_CMD_RECT_ROP_PIXMAP_COPY, 4, 0, 0, 2, 2, 8, 8, 14,
      SVGA_CMD_DEFINE_CURSOR, 5, 1, 1, 4, 2, 1, 1, 0xC0000000u, 0x60000000u, 0x30000000u,
      0x90000000u,
      SVGA_CMD_MOVE_CURSOR, 10, 10, SVGA_CMD_DISPLAY_CURSOR, 5, 1, SVGA_CMD_MOVE_CURSOR, 0, 0,
      SVGA_CMD_FREE_OBJECT, 1, SVGA_CMD_DISPLAY_CURSOR, 5, 0, 23};
  w.insert(w.end(), rest.begin(), rest.end());
  return w;
}

std::vector<uint32_t> LargeDefine() {
  // 2112 data words: more than a pass's own buffer, so it is continued over passes; the
  // ring holds only the first of them.
  std::vector<uint32_t> w = {SVGA_CMD_DEFINE_BITMAP, 9, 2048, 33};
  for (int i = 0; i < 95; i++) w.push_back(0xDEADBEEFu + i);
  return w;
}

void Write(const std::string &dir, const Seed &seed) {
  std::vector<uint8_t> header(kHeaderSize, 0);
  header[kBitsPerPixel] = seed.bppPick;
  header[kWidth] = 59;
  header[kHeight] = 39;
  header[kCapabilities] = 0x3F;
  std::vector<uint32_t> fifo(4 + seed.ringWords, 0);
  const uint32_t min = 16, max = 16 + 4 * seed.ringWords;
  uint32_t at = seed.startWord;
  // One word of the ring stays free, so that a full ring differs from an empty one.
  const size_t count = std::min<size_t>(seed.words.size(), seed.ringWords - 1);
  for (size_t i = 0; i < count; i++) {
    const uint32_t word = seed.words[i];
    fifo[4 + at] = word;
    at = (at + 1) % seed.ringWords;
  }
  fifo[0] = min, fifo[1] = max, fifo[2] = min + 4 * at, fifo[3] = min + 4 * seed.startWord;
  std::string path = dir + "/" + seed.name;
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(header.data(), 1, header.size(), f);
  fwrite(fifo.data(), 4, fifo.size(), f);
  fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const Seed seeds[] = {
      {"every-command-8", 0, 512, 0, EveryCommand(8)},
      {"every-command-24", 2, 512, 0, EveryCommand(24)},
      {"every-command-32-wrapping", 3, 300, 250, EveryCommand(32)},
      {"large-define-16", 1, 100, 90, LargeDefine()},
  };
  for (const Seed &s : seeds) Write(argv[1], s);
  return 0;
}
