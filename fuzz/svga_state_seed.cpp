// Writes seeds for svga_state_fuzz into the directory given as argument: drawable modes
// with a dirty change map and pending updates, in page-tracking and explicit-update
// set-ups, each followed by the frame-buffer size byte.
#include <cstdio>
#include <cstring>
#include <string>

#include "display/svga.h"

namespace {

struct Seed {
  const char *name;
  uint32_t width, height, bitsPerPixel, bytesPerLine, offset;
  bool explicitUpdates, trackPages;
  uint8_t fbPick;  // 0x80: the whole buffer
};

// With its top bit set, fbPick makes the fuzzer shift its 1 MiB buffer right by the low four bits,
// so 0x81 maps 512 KiB and 0x82 maps 256 KiB. Each picture fits its mapping: wide-rows-16 takes 16
// lines of 8192 bytes, of which the pixels fill only 4096.
constexpr Seed kSeeds[] = {
    {"paged-32", 256, 64, 32, 1024, 0, false, false, 0x80},
    {"paged-8-offset", 640, 480, 8, 640, 2048, false, false, 0x80},
    {"wide-rows-16", 2048, 16, 16, 8192, 0, false, false, 0x81},
    {"explicit-tracked-24", 320, 200, 24, 960, 0, true, true, 0x80},
    {"explicit-only", 256, 64, 32, 1024, 0, true, false, 0x82},
};

bool WriteSeed(const std::string &dir, const Seed &seed) {
  static SVGAState state;
  // The state is static, so clearing it keeps one seed's values out of the next.
  memset(&state, 0, sizeof state);
  state.displayActive = 1;
  state.reg[SVGA_REG_ENABLE] = 1;
  state.reg[SVGA_REG_WIDTH] = seed.width;
  state.reg[SVGA_REG_HEIGHT] = seed.height;
  state.reg[SVGA_REG_MAX_WIDTH] = seed.width;
  state.reg[SVGA_REG_MAX_HEIGHT] = seed.height;
  state.reg[SVGA_REG_BITS_PER_PIXEL] = seed.bitsPerPixel;
  state.reg[SVGA_REG_BYTES_PER_LINE] = seed.bytesPerLine;
  state.reg[SVGA_REG_FB_OFFSET] = seed.offset;
  state.reg[SVGA_REG_FB_SIZE] = 1 << 20;
  // Bits 0-3, 12-15 and 20-23 form short runs, while word 3 has just its lowest and highest bit
  // set.
  state.changeMap[0] = 0x00f0f00f;
  state.changeMap[3] = 0x80000001;
  state.changeMapDirty = 1;
  state.changedThisTick = 1;
  state.changeCount = 3;
  state.maxChangeCount = 2;
  state.maxChangeTick = 1;
  state.maxNoChangeTick = 1;
  state.explicitUpdates = seed.explicitUpdates;
  state.trackPages = seed.trackPages;
  state.pendingCount = 2;
  state.pendingUpdates[0] = {0, 0, 16, 16, 0};
  // -8 and 32767 lie outside every seed's picture, so this entry needs clipping; the first one
  // does not.
  state.pendingUpdates[1] = {-8, 4, 32767, 9, 0};
  std::string path = dir + "/" + seed.name;
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(&state, sizeof state, 1, f) == 1 && fputc(seed.fbPick, f) != EOF;
  // Closing comes first, so the file is closed after a failed write too, and an error while
  // flushing also fails the seed.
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
