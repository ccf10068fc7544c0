// A small VGA fixture: the shared state and the four planes in our own memory, the
// configuration from a map, and helpers that set up the modes the tests draw.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "display/vga.h"

namespace vgatest {

struct alignas(8) StateBlock {
  VGAState state;
};

inline std::map<std::string, int32_t> &Longs() {
  static std::map<std::string, int32_t> m;
  return m;
}
inline std::map<std::string, bool> &Bools() {
  static std::map<std::string, bool> m;
  return m;
}
inline const VGAConfigSource *MapConfig() {
  static const VGAConfigSource source = {
      [](const char *key, int32_t def) {
        auto it = Longs().find(key);
        return it != Longs().end() ? it->second : def;
      },
      [](const char *key, bool def) {
        auto it = Bools().find(key);
        return it != Bools().end() ? it->second : def;
      },
  };
  return &source;
}

struct Guest {
  std::unique_ptr<StateBlock> block = std::make_unique<StateBlock>();
  std::vector<uint8_t> memory = std::vector<uint8_t>(VGA_MEMORY_SIZE, 0);
  VGAState *s = &block->state;

  Guest() { memset(block.get(), 0, sizeof *block); }
  uint8_t &Plane(int p, uint32_t offset) { return memory[p * VGA_PLANE_SIZE + (offset & 0xFFFF)]; }
  void Fill(uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint8_t &b : memory) b = (uint8_t)rng();
    for (int i = 0; i < VGA_DAC_ENTRIES * 3; i++) s->dac[i] = (uint8_t)(rng() & 0x3F);
    for (int i = 0; i < 16; i++) s->attr[i] = (uint8_t)(rng() & 0x3F);
  }
  void Geometry(uint32_t k, uint32_t cw, uint32_t ch, uint32_t pitch, uint32_t bw, uint32_t bh,
                uint32_t pw, uint32_t ph) {
    s->unitsPerCell = k, s->cellWidth = cw, s->cellHeight = ch, s->rowPitch = pitch;
    s->boxWidth = bw, s->boxHeight = bh, s->pixelWidth = pw, s->pixelHeight = ph;
  }
  // 80 x 25 text, 9 x 16 cells, two units a cell.
  void Text() {
    s->attr[VGA_ATTR_MODE_CONTROL] = 0x0C;  // line graphics, blink
    s->gfx[VGA_GFX_MISC] = 0;
    s->crtc[VGA_CRTC_MAX_SCAN] = 15;
    s->crtc[VGA_CRTC_CURSOR_START] = 14;
    s->crtc[VGA_CRTC_CURSOR_END] = 15;
    s->seq[VGA_SEQ_CHARMAP] = 0x05;  // both maps 1: the glyphs at plane 2 offset 16384
    Geometry(2, 9, 16, 160, 160, 25, 720, 400);
  }
  // 640 x 480 16 colours.
  void Planar() {
    s->attr[VGA_ATTR_MODE_CONTROL] = VGA_MODE_GRAPHICS;
    s->gfx[VGA_GFX_MODE] = 0;
    s->gfx[VGA_GFX_MISC] = 1;
    Geometry(1, 8, 1, 80, 80, 480, 640, 480);
  }
  // 320 x 200 256 colours, every pixel doubled in a 640 x 400 picture.
  void Mode256() {
    s->attr[VGA_ATTR_MODE_CONTROL] = VGA_MODE_GRAPHICS | VGA_MODE_256;
    s->gfx[VGA_GFX_MODE] = 0x40;
    s->gfx[VGA_GFX_MISC] = 1;
    Geometry(4, 8, 2, 320, 320, 200, 640, 400);
  }
  // 320 x 200 four colours, doubled in a 640 x 400 picture.
  void CGA() {
    s->attr[VGA_ATTR_MODE_CONTROL] = VGA_MODE_GRAPHICS;
    s->gfx[VGA_GFX_MODE] = VGA_GFX_MODE_CGA;
    s->gfx[VGA_GFX_MISC] = 1;
    Geometry(1, 4, 2, 80, 80, 200, 640, 400);
  }
  void WholeBox() {
    s->dirtyBox[0] = 0, s->dirtyBox[1] = 0;
    s->dirtyBox[2] = (int32_t)s->boxWidth, s->dirtyBox[3] = (int32_t)s->boxHeight;
  }
};

}  // namespace vgatest
