// Writes seeds for vga_state_fuzz into the directory given as argument: the text,
// planar, 256-colour and 2-bit modes with a dirty box and change counters that make the
// first tick draw, each followed by the depth byte and some video memory.
#include <cstdio>
#include <cstring>
#include <string>

#include "display/vga.h"

namespace {

struct Seed {
  const char *name;
  uint8_t modeControl, gfxMode, gfxMisc;
  uint32_t k, cw, ch, pitch, bw, bh, pw, ph;
  uint8_t depthPick;
};

// The fuzzer takes depthPick modulo 5 as an index into 8, 15, 16, 24 and 32 bits, and its top bit
// as paletteChanged. 0x80 is 128, which leaves 3, so 256-320 runs at 24 bits with a changed
// palette.
constexpr Seed kSeeds[] = {
    {"text-80x25", 0x0C, 0x10, 0x0E, 2, 9, 16, 160, 160, 25, 720, 400, 3},
    {"planar-640", 0x01, 0x00, 0x05, 1, 8, 1, 80, 80, 480, 640, 480, 4},
    {"planar-320", 0x01, 0x00, 0x05, 1, 8, 2, 40, 40, 200, 640, 400, 2},
    {"256-320", 0x41, 0x40, 0x05, 4, 8, 2, 320, 320, 200, 640, 400, 0x80},
    {"cga-320", 0x01, 0x30, 0x0F, 1, 4, 2, 80, 80, 200, 640, 400, 1},
};

bool WriteSeed(const std::string &dir, const Seed &seed) {
  static VGAState state;
  memset(&state, 0, sizeof state);
  state.displayActive = 1;
  state.attr[VGA_ATTR_MODE_CONTROL] = seed.modeControl;
  for (int i = 0; i < 16; i++) state.attr[i] = (uint8_t)i;
  // The mask keeps each component within the DAC's six bits: entry 10 gives 70, stored as 6.
  for (int i = 0; i < VGA_DAC_ENTRIES * 3; i++) state.dac[i] = (uint8_t)(i * 7 & 0x3F);
  state.gfx[VGA_GFX_MODE] = seed.gfxMode;
  state.gfx[VGA_GFX_MISC] = seed.gfxMisc;
  state.crtc[VGA_CRTC_MAX_SCAN] = 15;
  state.crtc[VGA_CRTC_CURSOR_START] = 14;
  state.crtc[VGA_CRTC_CURSOR_END] = 15;
  // In the text seed, 160 units at 2 per cell make 80 cells of 9 pixels, hence 720 across, and 25
  // rows of 16 lines make 400 down.
  state.unitsPerCell = seed.k, state.cellWidth = seed.cw, state.cellHeight = seed.ch;
  state.rowPitch = seed.pitch, state.boxWidth = seed.bw, state.boxHeight = seed.bh;
  state.pixelWidth = seed.pw, state.pixelHeight = seed.ph;
  // With 80 cells to a row, 85 is column 5 of the second row, counting columns from 0.
  state.cursorLocation = 85;
  // The first two entries stay 0 from the memset, so the dirty box covers the whole box, in its
  // units and not in pixels.
  state.dirtyBox[2] = (int32_t)seed.bw, state.dirtyBox[3] = (int32_t)seed.bh;
  state.changed = 1, state.changeCount = 5;
  state.maxChangeCount = 2, state.maxChangeTick = 1, state.maxNoChangeTick = 1;
  std::string path = dir + "/" + seed.name;
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(&state, sizeof state, 1, f) == 1 && fputc(seed.depthPick, f) != EOF;
  // 37 is odd, so the 512 bytes run through all 256 values twice; the fuzzer repeats them over
  // video memory.
  for (int i = 0; i < 512 && ok; i++) ok = fputc((i * 37) & 0xFF, f) != EOF;
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  for (const Seed &seed : kSeeds) {
    if (!WriteSeed(argv[1], seed)) {
      perror(seed.name);
      // The first failure ends the run, and seeds already written stay in the directory.
      return 1;
    }
  }
  return 0;
}
