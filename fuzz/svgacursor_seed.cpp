// Writes seeds for svgacursor_fuzz into the directory given as argument: drawable modes
// with a bypass cursor near the edges, a software cursor, and a draw queue of a clipped
// copy and a fill, each followed by the frame-buffer size byte and the host size byte.
#include <cstdio>
#include <cstring>
#include <string>

#include "display/svga.h"

namespace {

struct Seed {
  const char *name;
  uint32_t width, height, bitsPerPixel, cursorX, cursorY;
  bool bypass, queue;
  uint8_t fbPick, hostPick;  // frame buffer of fbPick x 4096 bytes, host of 1 + 16 x hostPick
};

constexpr Seed kSeeds[] = {
    {"bypass-left-8", 256, 64, 8, 2, 10, true, false, 0x10, 0x20},
    {"bypass-corner-32", 256, 64, 32, 250, 60, true, true, 0x40, 0x10},
    {"software-16", 320, 200, 16, 100, 100, false, true, 0x80, 0x30},
};

void Put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void Put16(uint8_t *p, int16_t v) { memcpy(p, &v, 2); }

// A copy with one clip rectangle, then a fill, in the queue's entry format.
uint32_t WriteQueue(uint8_t *q) {
  Put32(q + 0, 40), Put32(q + 4, 0);
  Put16(q + 8, 10), Put16(q + 10, 10), Put16(q + 12, 30), Put16(q + 14, 20);
  Put16(q + 16, 0), Put16(q + 18, 0), Put32(q + 20, 4), Put32(q + 28, 1);
  Put16(q + 32, 15), Put16(q + 34, 12), Put16(q + 36, 25), Put16(q + 38, 40);
  uint8_t *f = q + 40;
  Put32(f + 0, 40), Put32(f + 4, 1);
  Put16(f + 8, 0), Put16(f + 10, 0), Put16(f + 12, 5), Put16(f + 14, 5);
  Put32(f + 16, 0xABCD), Put32(f + 28, 6);
  return 80;
}

bool WriteSeed(const std::string &dir, const Seed &seed) {
  static SVGAState state;
  memset(&state, 0, sizeof state);
  state.reg[SVGA_REG_ENABLE] = 1;
  state.reg[SVGA_REG_WIDTH] = seed.width;
  state.reg[SVGA_REG_HEIGHT] = seed.height;
  state.reg[SVGA_REG_MAX_WIDTH] = seed.width;
  state.reg[SVGA_REG_MAX_HEIGHT] = seed.height;
  state.reg[SVGA_REG_BITS_PER_PIXEL] = seed.bitsPerPixel;
  state.reg[SVGA_REG_BYTES_PER_LINE] = seed.width * seed.bitsPerPixel / 8;
  state.reg[SVGA_REG_CAPABILITIES] = SVGA_CAP_CURSOR_BYPASS;
  state.reg[SVGA_REG_CURSOR_X] = seed.cursorX;
  state.reg[SVGA_REG_CURSOR_Y] = seed.cursorY;
  state.reg[SVGA_REG_CURSOR_ON] = 1;
  state.cursorX = seed.cursorX;
  state.cursorY = seed.cursorY;
  state.cursorVisible = 1;
  state.cursorHotX = 5;
  state.cursorWidth = 16;
  state.cursorHeight = 16;
  state.cursorBypass = seed.bypass;
  state.imageRemade = 1;
  if (seed.queue) state.drawQueueLength = WriteQueue(state.drawQueue);
  std::string path = dir + "/" + seed.name;
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(&state, sizeof state, 1, f) == 1 && fputc(seed.fbPick, f) != EOF &&
            fputc(seed.hostPick, f) != EOF;
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  for (const Seed &seed : kSeeds) {
    if (!WriteSeed(argv[1], seed)) {
      perror(seed.name);
      return 1;
    }
  }
  return 0;
}
