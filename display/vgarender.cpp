// The software renderers of the VGA screen, for every back end that draws into a frame of
// its own.
#include "display/vgarender.h"

#include <algorithm>
#include <cstring>

#include "display/colorscale.h"
#include "display/vga.h"
#include "display/vgashared.h"
#include "foundation/log.h"

namespace {

constexpr int kGlyphBytes = 32;
constexpr uint32_t kFontBlock = 8192;
// The widest frame a row buffer holds; a wider target is cut to it.
constexpr int64_t kMaxRow = 4096;

using vgashared::Attr;
using vgashared::Crtc;
using vgashared::Load;
using vgashared::Seq;

// Spreads the 8 bits of a plane byte into the low bit of 8 nibbles, leftmost pixel (bit 7)
// in nibble 0: four look-ups give the 4-bit values of 8 planar pixels.
struct NibbleTable {
  uint32_t v[256];
  constexpr NibbleTable() : v() {
    for (int b = 0; b < 256; b++) {
      uint32_t out = 0;
      for (int j = 0; j < 8; j++) out |= (uint32_t)((b >> (7 - j)) & 1) << (4 * j);
      v[b] = out;
    }
  }
};
constexpr NibbleTable kNibbles;

int64_t FrameWidth(const VGARenderTarget &t) { return std::clamp<int64_t>(t.width, 0, kMaxRow); }

uint8_t *PixelAt(const VGARenderTarget &t, int64_t x, int64_t y) {
  return t.pixels + y * t.bytesPerLine + x * t.bytesPerPixel;
}

uint8_t Plane(const VGARenderTarget &t, uint32_t plane, uint64_t address) {
  return t.memory != nullptr ? VGAUI_PlaneByte(t.memory, plane, address) : 0;
}

// Stores a row of pixel values in the frame's pixel size: the renderers fill a row of
// 32-bit values with a simple loop and one switch per row picks the store loop.
template <int B>
void StoreRowOf(uint8_t *out, const uint32_t *values, int64_t n) {
  for (int64_t i = 0; i < n; i++, out += B) {
    if constexpr (B == 1) {
      *out = (uint8_t)values[i];
    } else {
      memcpy(out, &values[i], B);  // little-endian: the value's low B bytes
    }
  }
}
void StoreRow(const VGARenderTarget &t, uint8_t *out, const uint32_t *values, int64_t n) {
  switch (t.bytesPerPixel) {
    case 1:
      StoreRowOf<1>(out, values, n);
      break;
    case 2:
      StoreRowOf<2>(out, values, n);
      break;
    case 3:
      StoreRowOf<3>(out, values, n);
      break;
    case 4:
      StoreRowOf<4>(out, values, n);
      break;
    default:
      Log_Warning("%s: Invalid pixel size %d\n", t.who, t.bytesPerPixel);
  }
}

// The picture that a graphics box may cover: the guest's picture cut to the frame.
int64_t PictureWidth(const VGAState *s, const VGARenderTarget &t) {
  return std::min<int64_t>(Load(s->pixelWidth), FrameWidth(t));
}
int64_t PictureHeight(const VGAState *s, const VGARenderTarget &t) {
  return std::min<int64_t>(Load(s->pixelHeight), std::max(t.height, 0));
}

// Pixel rows of a box row range: each memory row is shown cellHeight times. Cut to the
// picture; false when nothing is left.
bool PixelRows(const VGAState *s, const VGARenderTarget &t, int32_t y1, int32_t y2, int64_t *py1,
               int64_t *py2) {
  const int64_t ch = Load(s->cellHeight);
  if (ch == 0) return false;
  *py1 = std::max<int64_t>((int64_t)y1 * ch, 0);
  *py2 = std::min<int64_t>((int64_t)y2 * ch, PictureHeight(s, t));
  return *py1 < *py2;
}

// Renders pixel rows py1 to py2 (exclusive) from px1 to px2: the renderer fills the values
// of a memory row's pixels from px1 on; a row that shows the same memory row as the one
// above is a copy of it.
template <typename RowRenderer>
void RenderRows(const VGAState *s, const VGARenderTarget &t, int64_t px1, int64_t px2, int64_t py1,
                int64_t py2, RowRenderer &&rowRenderer) {
  const int64_t ch = Load(s->cellHeight);
  const size_t bytes = (size_t)(px2 - px1) * (size_t)t.bytesPerPixel;
  uint32_t values[kMaxRow];
  for (int64_t py = py1; py < py2; py++) {
    if (py > py1 && py / ch == (py - 1) / ch) {
      memmove(PixelAt(t, px1, py), PixelAt(t, px1, py - 1), bytes);
    } else {
      rowRenderer((uint64_t)(py / ch), values);
      StoreRow(t, PixelAt(t, px1, py), values, px2 - px1);
    }
  }
}

}  // namespace

uint32_t VGARender_PaletteIndex(const VGAState *s, int i) {
  const uint8_t reg = Attr(s, i & 15), select = Attr(s, VGA_ATTR_COLOUR_SELECT);
  if (Attr(s, VGA_ATTR_MODE_CONTROL) & VGA_MODE_PALETTE_BITS) {
    return (reg & 0x0F) | ((select & 0x0F) << 4);
  }
  return (reg & 0x3F) | ((select & 0x0C) << 4);
}

uint32_t VGARender_DacValue(const VGAState *s, const VGAColorScale *scales, uint32_t index) {
  uint32_t v = 0;
  for (int c = 0; c < 3; c++) {
    v |= ColorScale_Apply(scales[c], Load(s->dac[(index & 0xFF) * 3 + c]) & 0x3F);
  }
  return v;
}

void VGARender_TrueColorValues(const VGAState *s, const VGAColorScale *scales, uint32_t *pixels16,
                               uint32_t *pixels256) {
  for (int i = 0; i < 16; i++) pixels16[i] = VGARender_DacValue(s, scales, VGARender_PaletteIndex(s, i));
  for (uint32_t i = 0; i < 256; i++) pixels256[i] = VGARender_DacValue(s, scales, i);
}

void VGARender_CharMaps(const VGAState *s, uint32_t *mapA, uint32_t *mapB) {
  const uint8_t maps = Seq(s, VGA_SEQ_CHARMAP);
  *mapA = ((maps >> 5) & 1) << 2 | ((maps >> 2) & 3);
  *mapB = ((maps >> 4) & 1) << 2 | (maps & 3);
}

uint32_t VGARender_FontBase(uint32_t map) {
  map &= 7;
  return (((map * 2) & 6) | (map >> 2)) * kFontBlock;
}

void VGARender_CellColours(const VGAState *s, uint32_t attribute, uint32_t *fg, uint32_t *bg) {
  uint32_t mapA, mapB;
  VGARender_CharMaps(s, &mapA, &mapB);
  attribute &= 0xFF;
  *fg = mapA == mapB ? attribute & 15 : attribute & 7;
  *bg = (Attr(s, VGA_ATTR_MODE_CONTROL) & VGA_MODE_BLINK) ? (attribute >> 4) & 7 : attribute >> 4;
}

void VGARender_CellAt(const VGAState *s, const uint8_t *memory, int64_t column, int64_t row,
                      uint32_t *character, uint32_t *attribute) {
  const uint64_t k = Load(s->unitsPerCell);
  const uint64_t address =
      ((uint64_t)Load(s->startAddress) + (uint64_t)column) * k + (uint64_t)row * Load(s->rowPitch);
  *character = memory != nullptr ? VGAUI_PlaneByte(memory, 0, address) : 0;
  *attribute = memory != nullptr ? VGAUI_PlaneByte(memory, 1, address) : 0;
}

VGAPixelRect VGARender_Char(const VGAState *s, const VGARenderTarget &t, uint32_t character,
                            uint32_t attribute, int32_t column, int32_t row, bool cursor) {
  const int64_t cw = Load(s->cellWidth), ch = Load(s->cellHeight);
  if (t.pixels == nullptr || column < 0 || row < 0 || cw == 0 || ch == 0) return {};
  const int64_t x0 = (int64_t)column * cw, y0 = (int64_t)row * ch;
  if (x0 + cw > FrameWidth(t) || y0 + ch > t.height) return {};
  character &= 0xFF;
  attribute &= 0xFF;
  uint32_t mapA, mapB, fgIndex, bgIndex;
  VGARender_CharMaps(s, &mapA, &mapB);
  VGARender_CellColours(s, attribute, &fgIndex, &bgIndex);
  const uint64_t glyph =
      VGARender_FontBase((attribute & 0x08) ? mapA : mapB) + (uint64_t)character * kGlyphBytes;
  const uint8_t mode = Attr(s, VGA_ATTR_MODE_CONTROL);
  const uint32_t fg = t.pixels16[fgIndex], bg = t.pixels16[bgIndex];
  const int64_t charHeight = (Crtc(s, VGA_CRTC_MAX_SCAN) & 0x1F) + 1;
  const int64_t repeat = std::max<int64_t>(ch / charHeight, 1);
  const bool ninth = character >= 0xC0 && character <= 0xDF && (mode & VGA_MODE_LINE_GRAPHICS);
  const int64_t cursorStart = Crtc(s, VGA_CRTC_CURSOR_START);
  const int64_t cursorEnd = Crtc(s, VGA_CRTC_CURSOR_END) & 0x1F;
  const int64_t cursorColumn = (Crtc(s, VGA_CRTC_CURSOR_END) >> 5) & 3;
  uint32_t line[kMaxRow];
  for (int64_t py = 0; py < ch; py++) {
    const int64_t gr = py / repeat;
    if (py > 0 && gr == (py - 1) / repeat) {  // the glyph row again: the pixels are the same
      memcpy(PixelAt(t, x0, y0 + py), PixelAt(t, x0, y0 + py - 1), (size_t)(cw * t.bytesPerPixel));
      continue;
    }
    // A cell taller than its glyph shows background below it.
    const uint8_t bits = gr < kGlyphBytes ? Plane(t, 2, glyph + (uint64_t)gr) : 0;
    const bool invert = cursor && gr >= cursorStart && gr <= cursorEnd;
    for (int64_t c = 0; c < cw; c++) {
      bool on = c < 8 ? (bits >> (7 - c)) & 1 : ninth && (bits & 1);
      if (invert && c >= cursorColumn) on = !on;
      line[c] = on ? fg : bg;
    }
    StoreRow(t, PixelAt(t, x0, y0 + py), line, cw);
  }
  return {x0, y0, cw, ch};
}

int64_t VGARender_PlanarScale(const VGAState *s, const VGARenderTarget &t) {
  const int64_t bw = Load(s->boxWidth);
  if (bw == 0) return 0;
  // A unit wider than the frame shows no more than the frame: the cut keeps the pixel
  // arithmetic far from overflow.
  return std::clamp<int64_t>((int64_t)Load(s->pixelWidth) / bw / 8, 1,
                             std::max<int64_t>(FrameWidth(t), 1));
}

VGAPixelRect VGARender_Planar(const VGAState *s, const VGARenderTarget &t, int32_t x1, int32_t y1,
                              int32_t x2, int32_t y2) {
  const int64_t scale = VGARender_PlanarScale(s, t);
  if (t.pixels == nullptr || scale == 0) return {};
  const int64_t unitPixels = 8 * scale;
  const int64_t px1 = std::max<int64_t>(unitPixels * x1, 0);
  const int64_t px2 = std::min<int64_t>(unitPixels * x2, PictureWidth(s, t));
  int64_t py1, py2;
  if (px1 >= px2 || !PixelRows(s, t, y1, y2, &py1, &py2)) return {};
  const uint64_t pitch = Load(s->rowPitch), start = Load(s->startAddress);
  const uint32_t *colours = t.pixels16;
  RenderRows(s, t, px1, px2, py1, py2, [&](uint64_t memRow, uint32_t *out) {
    for (int64_t unit = px1 / unitPixels, ux = unit * unitPixels; ux < px2;
         unit++, ux += unitPixels) {
      const uint64_t a = memRow * pitch + start + (uint64_t)unit;
      const uint32_t v = kNibbles.v[Plane(t, 0, a)] | kNibbles.v[Plane(t, 1, a)] << 1 |
                         kNibbles.v[Plane(t, 2, a)] << 2 | kNibbles.v[Plane(t, 3, a)] << 3;
      if (scale == 1 && ux >= px1 && ux + 8 <= px2) {
        for (int j = 0; j < 8; j++) out[ux - px1 + j] = colours[(v >> (4 * j)) & 15];
        continue;
      }
      for (int64_t j = 0; j < 8; j++) {
        const int64_t lo = std::max(px1, ux + j * scale);
        const int64_t hi = std::min(px2, ux + (j + 1) * scale);
        if (lo < hi) std::fill_n(out + (lo - px1), hi - lo, colours[(v >> (4 * j)) & 15]);
      }
    }
  });
  return {px1, py1, px2 - px1, py2 - py1};
}

VGAPixelRect VGARender_256(const VGAState *s, const VGARenderTarget &t, int32_t x1, int32_t y1,
                           int32_t x2, int32_t y2) {
  const int64_t k = Load(s->unitsPerCell), bw = Load(s->boxWidth);
  // Pixels per unit cut to the frame's width, as for the planar modes.
  const int64_t u =
      bw > 0 ? std::min<int64_t>((int64_t)Load(s->pixelWidth) / bw, FrameWidth(t)) : 0;
  if (t.pixels == nullptr || k == 0 || u == 0) return {};
  const int64_t bx1 = (int64_t)x1 / k * k, bx2 = ((int64_t)x2 + k - 1) / k * k;
  const int64_t repeat = std::max<int64_t>(u * k / 4, 1);
  const int64_t group = 4 * repeat;
  const int64_t origin = bx1 * u;  // the pixel where the first address is shown
  const int64_t px1 = std::max<int64_t>(origin, 0);
  const int64_t px2 = std::min<int64_t>(bx2 * u, PictureWidth(s, t));
  int64_t py1, py2;
  if (px1 >= px2 || !PixelRows(s, t, y1, y2, &py1, &py2)) return {};
  const uint64_t pitch = Load(s->rowPitch);
  const uint64_t start = (uint64_t)Load(s->startAddress) * (uint64_t)k;
  const uint32_t *colours = t.pixels256;
  RenderRows(s, t, px1, px2, py1, py2, [&](uint64_t memRow, uint32_t *out) {
    const uint64_t rowBase = start + memRow * pitch + (uint64_t)bx1;
    int64_t g = (px1 - origin) / group;
    for (int64_t gx = origin + g * group; gx < px2; gx += group, g++) {
      const uint64_t a = rowBase + (uint64_t)g * (uint64_t)k;
      if (repeat == 1 && gx >= px1 && gx + 4 <= px2) {
        for (uint32_t p = 0; p < 4; p++) out[gx - px1 + p] = colours[Plane(t, p, a)];
        continue;
      }
      for (uint32_t p = 0; p < 4; p++) {
        const int64_t lo = std::max(px1, gx + p * repeat);
        const int64_t hi = std::min(px2, gx + (p + 1) * repeat);
        if (lo < hi) std::fill_n(out + (lo - px1), hi - lo, colours[Plane(t, p, a)]);
      }
    }
  });
  return {px1, py1, px2 - px1, py2 - py1};
}

// The 2-bit interleaved modes: a box unit is one byte of the guest's picture, four pixels
// of two bits each, leftmost in the high bits; even box rows lie in the first bank, odd
// rows 0x2000 bytes further; byte n of the picture is in plane n & 1 at offset n & ~1, as
// the odd/even addressing of these modes stores it. A pixel's value is its palette entry.
VGAPixelRect VGARender_CGA(const VGAState *s, const VGARenderTarget &t, int32_t x1, int32_t y1,
                           int32_t x2, int32_t y2) {
  constexpr uint64_t kBank = 0x2000;
  const int64_t bw = Load(s->boxWidth);
  if (t.pixels == nullptr || bw == 0) return {};
  const int64_t scale = std::clamp<int64_t>((int64_t)Load(s->pixelWidth) / bw / 4, 1,
                                            std::max<int64_t>(FrameWidth(t), 1));
  const int64_t unitPixels = 4 * scale;
  const int64_t px1 = std::max<int64_t>(unitPixels * x1, 0);
  const int64_t px2 = std::min<int64_t>(unitPixels * x2, PictureWidth(s, t));
  int64_t py1, py2;
  if (px1 >= px2 || !PixelRows(s, t, y1, y2, &py1, &py2)) return {};
  const uint64_t pitch = Load(s->rowPitch);
  const uint64_t start = (uint64_t)Load(s->startAddress) * (uint64_t)Load(s->unitsPerCell);
  const uint32_t *colours = t.pixels16;
  RenderRows(s, t, px1, px2, py1, py2, [&](uint64_t memRow, uint32_t *out) {
    const uint64_t rowBase = start + (memRow & 1) * kBank + (memRow >> 1) * pitch;
    int64_t px = px1;
    while (px < px2) {
      const int64_t unit = px / unitPixels;
      const uint64_t n = rowBase + (uint64_t)unit;
      const uint8_t byte = Plane(t, (uint32_t)(n & 1), n & ~1ull);
      const int64_t j = (px - unit * unitPixels) / scale;
      const int64_t runEnd = std::min(px2, unit * unitPixels + (j + 1) * scale);
      std::fill_n(out, runEnd - px, colours[(byte >> (6 - 2 * j)) & 3]);
      out += runEnd - px;
      px = runEnd;
    }
  });
  return {px1, py1, px2 - px1, py2 - py1};
}
