// A per-pixel model of the VGA screen, written from the adapter's rules alone: what each
// pixel of the 740 x 480 picture shows for a guest's registers and video memory (text cells
// from the guest's fonts, 16-colour planar, 256 colours, the 2-bit interleaved modes). Every
// renderer of the screen is held against it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "display/vga.h"
#include "vga_fixture.h"

namespace vgatest {

// The true-colour value of a 6-bit DAC entry at a depth, built from the channel widths.
inline uint32_t ModelColour(int depth, const uint8_t *rgb) {
  auto widen8 = [](uint32_t c) { return (c << 2) | (c >> 4); };
  switch (depth) {
    case 16:
      return (rgb[0] >> 1) << 11 | (uint32_t)rgb[1] << 5 | rgb[2] >> 1;
    case 15:
      return (rgb[0] >> 1) << 10 | (rgb[1] >> 1) << 5 | rgb[2] >> 1;
    case 8:
      return (rgb[0] >> 3) << 5 | (rgb[1] >> 3) << 2 | rgb[2] >> 4;
    default:
      return widen8(rgb[0]) << 16 | widen8(rgb[1]) << 8 | widen8(rgb[2]);
  }
}

struct Model {
  const Guest &g;
  int depth;
  bool pseudo;
  const VGAState &s = *g.s;

  uint8_t P(int plane, uint64_t offset) const {
    return g.memory[plane * VGA_PLANE_SIZE + (offset % VGA_PLANE_SIZE)];
  }
  // The DAC entry that attribute palette register v (0-15) names.
  int PaletteDac(int v) const {
    int reg = s.attr[v], sel = s.attr[20];
    return (s.attr[16] & 0x80) ? (reg % 16) + (sel % 16) * 16 : (reg % 64) + ((sel / 4) % 4) * 64;
  }
  uint32_t PaletteValue(int v) const {  // v: attribute palette register number
    return pseudo ? (uint32_t)v : ModelColour(depth, &s.dac[3 * PaletteDac(v)]);
  }
  uint32_t DacValue(int i) const {
    return pseudo ? (uint32_t)i : ModelColour(depth, &s.dac[3 * i]);
  }

  // The value at (x, y), or -1 for a pixel that the draw leaves alone.
  int64_t Pixel(int cursorColumn, int cursorRow, int x, int y) const {
    if (!(s.attr[16] & 1)) return TextPixel(cursorColumn, cursorRow, x, y);
    if (x >= (int)std::min<uint32_t>(s.pixelWidth, 740) ||
        y >= (int)std::min<uint32_t>(s.pixelHeight, 480))
      return -1;
    int row = y / (int)s.cellHeight;
    if (row >= (int)s.boxHeight) return -1;
    if (s.gfx[5] & 0x20) {
      int rep = std::max<int>(1, (int)s.pixelWidth / (int)s.boxWidth / 4);
      int unit = x / (4 * rep), j = x % (4 * rep) / rep;
      if (unit >= (int)s.boxWidth) return -1;
      uint64_t n = (uint64_t)s.startAddress * s.unitsPerCell + (row % 2) * 8192 +
                   (row / 2) * s.rowPitch + unit;
      int byte = P((int)(n % 2), n - n % 2);
      return PaletteValue((byte >> (6 - 2 * j)) & 3);
    }
    if (s.attr[16] & 0x40) {
      int k = (int)s.unitsPerCell, u = (int)s.pixelWidth / (int)s.boxWidth;
      int r = std::max(1, u * k / 4);
      int group = x / (4 * r), plane = x % (4 * r) / r;
      if (group * k >= (int)s.boxWidth) return -1;
      uint64_t a = (uint64_t)s.startAddress * k + (uint64_t)row * s.rowPitch + (uint64_t)group * k;
      return DacValue(P(plane, a));
    }
    int rep = std::max<int>(1, (int)s.pixelWidth / (int)s.boxWidth / 8);
    int unit = x / (8 * rep), j = x % (8 * rep) / rep;
    if (unit >= (int)s.boxWidth) return -1;
    uint64_t a = (uint64_t)row * s.rowPitch + s.startAddress + unit;
    int v = 0;
    for (int p = 0; p < 4; p++) v |= ((P(p, a) >> (7 - j)) & 1) << p;
    return PaletteValue(v);
  }

  int64_t TextPixel(int cursorColumn, int cursorRow, int x, int y) const {
    int cw = (int)s.cellWidth, ch = (int)s.cellHeight, k = (int)s.unitsPerCell;
    int col = x / cw, row = y / ch;
    if ((col + 1) * cw > 740 || (row + 1) * ch > 480) return -1;
    if (col >= (int)s.boxWidth / k || row >= (int)s.boxHeight) return -1;
    uint64_t a = (uint64_t)s.startAddress * k + (uint64_t)row * s.rowPitch + (uint64_t)col * k;
    int c = P(0, a), attr = P(1, a);
    int sel = s.seq[3];
    int mapA = ((sel >> 5) & 1) * 4 + ((sel >> 2) & 3), mapB = ((sel >> 4) & 1) * 4 + (sel & 3);
    int map = (attr & 8) ? mapA : mapB;
    static const int kBlock[8] = {0, 2, 4, 6, 1, 3, 5, 7};  // where each map's glyphs start
    int charH = (s.crtc[9] & 31) + 1;
    int rep = std::max(1, ch / charH);
    int gr = (y % ch) / rep, cx = x % cw;
    int bits = gr < 32 ? P(2, kBlock[map] * 8192 + c * 32 + gr) : 0;
    bool on;
    if (cx < 8)
      on = (bits >> (7 - cx)) & 1;
    else
      on = (s.attr[16] & 4) && c >= 0xC0 && c <= 0xDF && (bits & 1);
    if (col == cursorColumn && row == cursorRow && gr >= s.crtc[10] && gr <= (s.crtc[11] & 31) &&
        cx >= ((s.crtc[11] >> 5) & 3)) {
      on = !on;
    }
    int fgIndex = mapA == mapB ? attr % 16 : attr % 8;
    int bgIndex = (s.attr[16] & 8) ? (attr / 16) % 8 : attr / 16;
    return PaletteValue(on ? fgIndex : bgIndex);
  }
};

}  // namespace vgatest
