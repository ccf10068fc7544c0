// The VGA memory back end: renders the guest's VGA screen into a frame buffer of our own
// and tells the remote display server what changed.
#include "display/vgamem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "display/colorscale.h"
#include "display/vga.h"
#include "display/vgashared.h"
#include "foundation/log.h"
#include "foundation/msg.h"

namespace {

constexpr int32_t kPseudoColor = 3;
constexpr int32_t kTrueColor = 4;
constexpr int32_t kW = VGA_SCREEN_WIDTH;
constexpr int32_t kH = VGA_SCREEN_HEIGHT;
constexpr int kGlyphBytes = 32;
constexpr uint32_t kFontBlock = 8192;

using vgashared::Attr;
using vgashared::Crtc;
using vgashared::Load;
using vgashared::Seq;
using vgashared::Store;

struct RemoteModule {
  uint8_t *fb;
  int32_t bytesPerPixel, bytesPerLine, bitsPerPixel, depth;
  bool pseudoColor;
  uint32_t masks[3];
  VGAColorScale scale[3];  // in palette mode all three are the one 16-bit scale
  uint32_t *pixels16, *pixels256;
  int32_t cursorColumn = -1, cursorRow = -1;
};
RemoteModule remote;
VGARemoteServerHooks server;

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

struct Masks {
  uint32_t red, green, blue;
};
bool MasksForDepth(int32_t depth, Masks *m) {
  switch (depth) {
    case 8:
      *m = {0xE0, 0x1C, 0x03};
      return true;
    case 15:
      *m = {0x7C00, 0x3E0, 0x1F};
      return true;
    case 16:
      *m = {0xF800, 0x7E0, 0x1F};
      return true;
    case 24:
    case 32:
      *m = {0xFF0000, 0xFF00, 0xFF};
      return true;
    default:
      return false;
  }
}

void AnnounceLayout(void) {
  if (server.setFBLayout == nullptr) return;
  server.setFBLayout(kW, kH, remote.fb, 0, 0, remote.depth,
                     remote.pseudoColor ? kPseudoColor : kTrueColor, remote.bytesPerLine,
                     remote.bitsPerPixel, remote.masks[0], remote.masks[1], remote.masks[2]);
}

void Report(int64_t x, int64_t y, int64_t w, int64_t h) {
  if (w > 0 && h > 0 && server.addDirtyRect != nullptr) {
    server.addDirtyRect((int32_t)x, (int32_t)y, (int32_t)w, (int32_t)h);
  }
}

uint8_t *PixelAt(int64_t x, int64_t y) {
  return remote.fb + y * remote.bytesPerLine + x * remote.bytesPerPixel;
}

// Stores a row of pixel values in the frame buffer's pixel size: the renderers fill a row
// of 32-bit values with a simple loop and one switch per row picks the store loop.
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
void StoreRow(uint8_t *out, const uint32_t *values, int64_t n) {
  switch (remote.bytesPerPixel) {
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
      Log_Warning("VGARemoteDrawChar: Invalid pixel size %d\n", remote.bytesPerPixel);
  }
}

uint32_t DacValue(const VGAState *s, uint32_t index) {
  uint32_t v = 0;
  for (int c = 0; c < 3; c++) {
    v |= ColorScale_Apply(remote.scale[c], Load(s->dac[index * 3 + c]) & 0x3F);
  }
  return v;
}

// The DAC index of attribute palette register i.
uint32_t PaletteIndex(const VGAState *s, int i) {
  const uint8_t reg = Attr(s, i), select = Attr(s, VGA_ATTR_COLOUR_SELECT);
  if (Attr(s, VGA_ATTR_MODE_CONTROL) & VGA_MODE_PALETTE_BITS) {
    return (reg & 0x0F) | ((select & 0x0F) << 4);
  }
  return (reg & 0x3F) | ((select & 0x0C) << 4);
}

// The picture that a graphics box may cover: the guest's picture cut to the frame buffer.
int64_t PictureWidth(const VGAState *s) { return std::min<int64_t>(Load(s->pixelWidth), kW); }
int64_t PictureHeight(const VGAState *s) { return std::min<int64_t>(Load(s->pixelHeight), kH); }

// Pixel rows of a box row range: each memory row is shown cellHeight times. Cut to the
// picture; false when nothing is left.
bool PixelRows(const VGAState *s, int32_t y1, int32_t y2, int64_t *py1, int64_t *py2) {
  const int64_t ch = Load(s->cellHeight);
  if (ch == 0) return false;
  *py1 = std::max<int64_t>((int64_t)y1 * ch, 0);
  *py2 = std::min<int64_t>((int64_t)y2 * ch, PictureHeight(s));
  return *py1 < *py2;
}

// Renders pixel rows py1 to py2 (exclusive) from px1 to px2: the renderer fills the values
// of a memory row's pixels from px1 on; a row that shows the same memory row as the one
// above is a copy of it.
template <typename ValueAt>
void RenderRows(const VGAState *s, int64_t px1, int64_t px2, int64_t py1, int64_t py2,
                ValueAt &&rowRenderer) {
  const int64_t ch = Load(s->cellHeight);
  const size_t bytes = (size_t)(px2 - px1) * (size_t)remote.bytesPerPixel;
  uint32_t values[kW];
  for (int64_t py = py1; py < py2; py++) {
    if (py > py1 && py / ch == (py - 1) / ch) {
      memcpy(PixelAt(px1, py), PixelAt(px1, py - 1), bytes);
    } else {
      rowRenderer((uint64_t)(py / ch), values);
      StoreRow(PixelAt(px1, py), values, px2 - px1);
    }
  }
}

// --- Slots ---

bool VGARemotePowerOn(VGAState *s) {
  int32_t depth = VGAUI_ConfigLong("RemoteDisplay.depth", 0);
  if (depth == 0) {
    Msg_Hint(true, "hint.vgaRemote.noDepth", MSG_HINT_OK,
             "There is no frame buffer depth specified in the\nvirtual machine configuration "
             "file.  A default\ndepth of 16 is being selected for now.  To set the\nframe buffer "
             "depth to another value, add a line\nlike this to the config file:\n\n"
             "   RemoteDisplay.depth = 8\n\nSupported depths are 8, 15, 16, and 24.  A depth\n"
             "of 8 is best for remote display performance.\n");
    depth = 16;
  }
  const bool pseudo = VGAUI_ConfigBool("RemoteDisplay.pseudocolor", depth == 8);
  const int32_t bpp = VGAUI_ConfigLong("RemoteDisplay.bpp", depth == 15   ? 16
                                                            : depth == 24 ? 32
                                                                          : depth);
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    Msg_Post(MSG_ERROR, "msg.vgaRemote.unsupportedBPP",
             "Frame buffer bits per pixel %d not supported.\n", bpp);
    return false;
  }
  Masks masks;
  if (!MasksForDepth(depth, &masks)) {
    Msg_Post(MSG_ERROR, "msg.vgaRemote.unsupportedDepth", "Frame buffer depth %d not supported.\n",
             depth);
    return false;
  }
  free(remote.fb);
  remote.bytesPerPixel = bpp / 8;
  remote.bytesPerLine = kW * remote.bytesPerPixel;
  remote.fb = static_cast<uint8_t *>(calloc((size_t)kH, (size_t)remote.bytesPerLine));
  if (remote.fb == nullptr) {
    Log_Warning("VGARemote: no memory for a frame buffer of %d bytes\n", kH * remote.bytesPerLine);
    return false;
  }
  remote.bitsPerPixel = bpp;
  remote.depth = depth;
  remote.pseudoColor = pseudo;
  remote.masks[0] = masks.red;
  remote.masks[1] = masks.green;
  remote.masks[2] = masks.blue;
  uint32_t *values = VGAUI_Module()->pixelValues;
  if (pseudo) {
    for (VGAColorScale &sc : remote.scale) ColorScale_Make(&sc, 6, 0xFFFF);
    for (uint32_t i = 0; i < 256; i++) values[i] = i;
    remote.pixels16 = remote.pixels256 = values;
  } else {
    for (int c = 0; c < 3; c++) ColorScale_Make(&remote.scale[c], 6, remote.masks[c]);
    remote.pixels16 = values;
    remote.pixels256 = values + 16;
  }
  remote.cursorColumn = remote.cursorRow = -1;
  // The record of the format in the shared state; the addresses are never written there.
  Store(s->pseudoColor, (uint8_t)pseudo);
  for (int c = 0; c < 3; c++) {
    Store(s->scale[c].multiplier, remote.scale[c].multiplier);
    Store(s->scale[c].shift, remote.scale[c].shift);
    Store(s->scale[c].mask, remote.scale[c].mask);
    Store(s->masks[c], remote.masks[c]);
  }
  for (uint32_t VGAState::*address :
       {&VGAState::pixels16, &VGAState::pixels256, &VGAState::pixelBuffer, &VGAState::frameBuffer}) {
    Store(s->*address, 0u);
  }
  Store(s->bitsPerPixel, (uint32_t)bpp);
  Store(s->bytesPerLine, (uint32_t)remote.bytesPerLine);
  Store(s->depth, (uint32_t)depth);
  Store(s->cursorColumn, -1);
  Store(s->cursorRow, -1);
  AnnounceLayout();
  Store(s->pixelWidth, (uint32_t)kW);
  Store(s->pixelHeight, (uint32_t)kH);
  if (server.setWindowSize != nullptr) server.setWindowSize(kW, kH);
  return true;
}

void VGARemotePowerOff(VGAState *) {
  if (remote.fb == nullptr) return;
  if (server.setFBPointer != nullptr) server.setFBPointer(nullptr, 0);
  free(remote.fb);
  remote = RemoteModule{};
}

void VGARemoteResize(VGAState *s) {
  if (remote.fb == nullptr) return;
  AnnounceLayout();
  // The guest's picture is shown in our frame buffer's corner: a larger one is cut.
  if (server.setWindowSize != nullptr) {
    server.setWindowSize((int32_t)PictureWidth(s), (int32_t)PictureHeight(s));
  }
  if (server.setFBPointer != nullptr) {
    server.setFBPointer(remote.fb, (uint64_t)kH * (uint64_t)remote.bytesPerLine);
  }
}

bool VGARemoteUpdateColormap(VGAState *s) {
  if (remote.fb == nullptr) return true;
  if (!remote.pseudoColor) {
    for (int i = 0; i < 16; i++) remote.pixels16[i] = DacValue(s, PaletteIndex(s, i));
    for (uint32_t i = 0; i < 256; i++) remote.pixels256[i] = DacValue(s, i);
    const uint32_t bw = Load(s->boxWidth), bh = Load(s->boxHeight);
    if (bw > 0 && bh > 0) {
      Store(s->dirtyBox[0], 0);
      Store(s->dirtyBox[1], 0);
      Store(s->dirtyBox[2], (int32_t)std::min<int64_t>(bw, VGA_MAX_BOX));
      Store(s->dirtyBox[3], (int32_t)std::min<int64_t>(bh, VGA_MAX_BOX));
      Store(s->changed, 1u);
    }
    return true;
  }
  uint32_t entries[256];
  const bool all = (Attr(s, VGA_ATTR_MODE_CONTROL) & VGA_MODE_256) != 0;
  const int n = all ? 256 : 16;
  for (int i = 0; i < n; i++) {
    const uint32_t index = all ? (uint32_t)i : PaletteIndex(s, i);
    uint32_t rgb = 0;
    for (int c = 0; c < 3; c++) {
      rgb = rgb << 8 | (ColorScale_Apply(remote.scale[c], Load(s->dac[index * 3 + c]) & 0x3F) >> 8);
    }
    entries[i] = rgb;
  }
  if (server.setColormap != nullptr) server.setColormap(entries, n);
  return true;
}

void VGARemoteDrawChar(VGAState *s, uint32_t character, uint32_t attribute, int32_t column,
                       int32_t row) {
  if (remote.fb == nullptr || column < 0 || row < 0) return;
  const int64_t cw = Load(s->cellWidth), ch = Load(s->cellHeight);
  const int64_t x0 = (int64_t)column * cw, y0 = (int64_t)row * ch;
  if (cw == 0 || ch == 0) {
    VGAUI_Refuse(s, "text");
    return;
  }
  if (x0 + cw > kW || y0 + ch > kH) return;
  character &= 0xFF;
  attribute &= 0xFF;
  const uint8_t maps = Seq(s, VGA_SEQ_CHARMAP);
  const uint32_t mapA = ((maps >> 5) & 1) << 2 | ((maps >> 2) & 3);
  const uint32_t mapB = ((maps >> 4) & 1) << 2 | (maps & 3);
  const uint32_t map = (attribute & 0x08) ? mapA : mapB;
  const uint64_t glyph = (((map * 2) & 6) | (map >> 2)) * kFontBlock + character * kGlyphBytes;
  const uint8_t mode = Attr(s, VGA_ATTR_MODE_CONTROL);
  const uint32_t fg = remote.pixels16[mapA == mapB ? attribute & 15 : attribute & 7];
  const uint32_t bg =
      remote.pixels16[(mode & VGA_MODE_BLINK) ? (attribute >> 4) & 7 : attribute >> 4];
  const int64_t charHeight = (Crtc(s, VGA_CRTC_MAX_SCAN) & 0x1F) + 1;
  const int64_t repeat = std::max<int64_t>(ch / charHeight, 1);
  const bool ninth = character >= 0xC0 && character <= 0xDF && (mode & VGA_MODE_LINE_GRAPHICS);
  const bool cursor = column == remote.cursorColumn && row == remote.cursorRow;
  const int64_t cursorStart = Crtc(s, VGA_CRTC_CURSOR_START);
  const int64_t cursorEnd = Crtc(s, VGA_CRTC_CURSOR_END) & 0x1F;
  const int64_t cursorColumn = (Crtc(s, VGA_CRTC_CURSOR_END) >> 5) & 3;
  const uint8_t *mem = VGAUI_Module()->memory;
  uint32_t line[kW];
  for (int64_t py = 0; py < ch; py++) {
    const int64_t gr = py / repeat;
    // A cell taller than its glyph shows background below it.
    const uint8_t bits =
        (gr < kGlyphBytes && mem != nullptr) ? VGAUI_PlaneByte(mem, 2, glyph + (uint64_t)gr) : 0;
    const bool invert = cursor && gr >= cursorStart && gr <= cursorEnd;
    if (py > 0 && gr == (py - 1) / repeat) {  // the glyph row again: the pixels are the same
      memcpy(PixelAt(x0, y0 + py), PixelAt(x0, y0 + py - 1), (size_t)(cw * remote.bytesPerPixel));
      continue;
    }
    for (int64_t c = 0; c < cw; c++) {
      bool on = c < 8 ? (bits >> (7 - c)) & 1 : ninth && (bits & 1);
      if (invert && c >= cursorColumn) on = !on;
      line[c] = on ? fg : bg;
    }
    StoreRow(PixelAt(x0, y0 + py), line, cw);
  }
  Report(x0, y0, cw, ch);
}

// The cell's character and attribute as the guest's memory holds them.
void CellAt(const VGAState *s, int64_t column, int64_t row, uint32_t *character,
            uint32_t *attribute) {
  const uint64_t k = Load(s->unitsPerCell);
  const uint64_t address =
      ((uint64_t)Load(s->startAddress) + (uint64_t)column) * k + (uint64_t)row * Load(s->rowPitch);
  const uint8_t *mem = VGAUI_Module()->memory;
  *character = mem != nullptr ? VGAUI_PlaneByte(mem, 0, address) : 0;
  *attribute = mem != nullptr ? VGAUI_PlaneByte(mem, 1, address) : 0;
}

void VGARemoteDrawCursor(VGAState *s, int32_t column, int32_t row) {
  if (remote.fb == nullptr) return;
  uint32_t character, attribute;
  if ((column != remote.cursorColumn || row != remote.cursorRow) && remote.cursorColumn >= 0) {
    const int32_t oldColumn = remote.cursorColumn, oldRow = remote.cursorRow;
    remote.cursorColumn = remote.cursorRow = -1;
    CellAt(s, oldColumn, oldRow, &character, &attribute);
    VGARemoteDrawChar(s, character, attribute, oldColumn, oldRow);
  }
  const uint32_t k = Load(s->unitsPerCell);
  if (k != 0 && column >= 0 && row >= 0 && (uint32_t)column < Load(s->boxWidth) / k &&
      (uint32_t)row < Load(s->boxHeight)) {
    remote.cursorColumn = column;
    remote.cursorRow = row;
    CellAt(s, column, row, &character, &attribute);
    VGARemoteDrawChar(s, character, attribute, column, row);
  }
  Store(s->cursorColumn, remote.cursorColumn);
  Store(s->cursorRow, remote.cursorRow);
}

bool VGARemoteDrawPlanar(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (remote.fb == nullptr) return true;
  const int64_t bw = Load(s->boxWidth);
  if (bw == 0 || Load(s->cellHeight) == 0) {
    VGAUI_Refuse(s, "planar");
    return true;
  }
  // A unit wider than the frame shows no more than the frame: the cut keeps the pixel
  // arithmetic below far from overflow.
  const int64_t scale = std::clamp<int64_t>((int64_t)Load(s->pixelWidth) / bw / 8, 1, kW);
  const int64_t unitPixels = 8 * scale;
  const int64_t px1 = std::max<int64_t>(unitPixels * x1, 0);
  const int64_t px2 = std::min<int64_t>(unitPixels * x2, PictureWidth(s));
  int64_t py1, py2;
  if (px1 >= px2 || !PixelRows(s, y1, y2, &py1, &py2)) return true;
  const uint8_t *mem = VGAUI_Module()->memory;
  const uint64_t pitch = Load(s->rowPitch), start = Load(s->startAddress);
  const uint32_t *colours = remote.pixels16;
  RenderRows(s, px1, px2, py1, py2, [&](uint64_t memRow, uint32_t *out) {
    for (int64_t unit = px1 / unitPixels, ux = unit * unitPixels; ux < px2;
         unit++, ux += unitPixels) {
      const uint64_t a = memRow * pitch + start + (uint64_t)unit;
      const uint32_t v =
          kNibbles.v[VGAUI_PlaneByte(mem, 0, a)] | kNibbles.v[VGAUI_PlaneByte(mem, 1, a)] << 1 |
          kNibbles.v[VGAUI_PlaneByte(mem, 2, a)] << 2 | kNibbles.v[VGAUI_PlaneByte(mem, 3, a)] << 3;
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
  Report(px1, py1, px2 - px1, py2 - py1);
  return true;
}

bool VGARemoteDraw256(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (remote.fb == nullptr) return true;
  const int64_t k = Load(s->unitsPerCell), bw = Load(s->boxWidth);
  // Pixels per unit cut to the frame's width, as for the planar modes.
  const int64_t u = bw > 0 ? std::min<int64_t>((int64_t)Load(s->pixelWidth) / bw, kW) : 0;
  if (k == 0 || u == 0 || Load(s->cellHeight) == 0) {
    VGAUI_Refuse(s, "256-colour");
    return true;
  }
  const int64_t bx1 = (int64_t)x1 / k * k, bx2 = ((int64_t)x2 + k - 1) / k * k;
  const int64_t repeat = std::max<int64_t>(u * k / 4, 1);
  const int64_t group = 4 * repeat;
  const int64_t origin = bx1 * u;  // the pixel where the first address is shown
  const int64_t px1 = std::max<int64_t>(origin, 0);
  const int64_t px2 = std::min<int64_t>(bx2 * u, PictureWidth(s));
  int64_t py1, py2;
  if (px1 >= px2 || !PixelRows(s, y1, y2, &py1, &py2)) return true;
  const uint8_t *mem = VGAUI_Module()->memory;
  const uint64_t pitch = Load(s->rowPitch);
  const uint64_t start = (uint64_t)Load(s->startAddress) * (uint64_t)k;
  const uint32_t *colours = remote.pixels256;
  RenderRows(s, px1, px2, py1, py2, [&](uint64_t memRow, uint32_t *out) {
    const uint64_t rowBase = start + memRow * pitch + (uint64_t)bx1;
    int64_t g = (px1 - origin) / group;
    for (int64_t gx = origin + g * group; gx < px2; gx += group, g++) {
      const uint64_t a = rowBase + (uint64_t)g * (uint64_t)k;
      if (repeat == 1 && gx >= px1 && gx + 4 <= px2) {
        for (uint32_t p = 0; p < 4; p++) out[gx - px1 + p] = colours[VGAUI_PlaneByte(mem, p, a)];
        continue;
      }
      for (uint32_t p = 0; p < 4; p++) {
        const int64_t lo = std::max(px1, gx + p * repeat);
        const int64_t hi = std::min(px2, gx + (p + 1) * repeat);
        if (lo < hi) std::fill_n(out + (lo - px1), hi - lo, colours[VGAUI_PlaneByte(mem, p, a)]);
      }
    }
  });
  Report(px1, py1, px2 - px1, py2 - py1);
  return true;
}

// The 2-bit interleaved modes: a box unit is one byte of the guest's picture, four pixels
// of two bits each, leftmost in the high bits; even box rows lie in the first bank, odd
// rows 0x2000 bytes further; byte n of the picture is in plane n & 1 at offset n & ~1, as
// the odd/even addressing of these modes stores it. A pixel's value is its palette entry.
bool VGARemoteDrawCGA(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (remote.fb == nullptr) return true;
  constexpr uint64_t kBank = 0x2000;
  const int64_t bw = Load(s->boxWidth);
  if (bw == 0 || Load(s->cellHeight) == 0) {
    VGAUI_Refuse(s, "2-bit");
    return true;
  }
  const int64_t scale = std::clamp<int64_t>((int64_t)Load(s->pixelWidth) / bw / 4, 1, kW);
  const int64_t unitPixels = 4 * scale;
  const int64_t px1 = std::max<int64_t>(unitPixels * x1, 0);
  const int64_t px2 = std::min<int64_t>(unitPixels * x2, PictureWidth(s));
  int64_t py1, py2;
  if (px1 >= px2 || !PixelRows(s, y1, y2, &py1, &py2)) return true;
  const uint8_t *mem = VGAUI_Module()->memory;
  const uint64_t pitch = Load(s->rowPitch);
  const uint64_t start = (uint64_t)Load(s->startAddress) * (uint64_t)Load(s->unitsPerCell);
  const uint32_t *colours = remote.pixels16;
  RenderRows(s, px1, px2, py1, py2, [&](uint64_t memRow, uint32_t *out) {
    const uint64_t rowBase = start + (memRow & 1) * kBank + (memRow >> 1) * pitch;
    int64_t px = px1;
    while (px < px2) {
      const int64_t unit = px / unitPixels;
      const uint64_t n = rowBase + (uint64_t)unit;
      const uint8_t byte = VGAUI_PlaneByte(mem, (uint32_t)(n & 1), n & ~1ull);
      const int64_t j = (px - unit * unitPixels) / scale;
      const int64_t runEnd = std::min(px2, unit * unitPixels + (j + 1) * scale);
      std::fill_n(out, runEnd - px, colours[(byte >> (6 - 2 * j)) & 3]);
      out += runEnd - px;
      px = runEnd;
    }
  });
  Report(px1, py1, px2 - px1, py2 - py1);
  return true;
}

void VGARemoteFlush(VGAState *) {}

}  // namespace

VGAOps vgaRemoteOps = {
    nullptr,                  // 0 UIInit
    nullptr,                  // 1 UIExit
    VGARemotePowerOn,         // 2
    VGARemotePowerOff,        // 3
    VGARemoteDrawPlanar,      // 4
    VGARemoteDraw256,         // 5
    VGARemoteDrawCGA,         // 6
    VGARemoteDrawChar,        // 7
    VGARemoteDrawCursor,      // 8
    VGARemoteUpdateColormap,  // 9
    VGARemoteResize,          // 10
    VGARemoteFlush,           // 11
};

void VGARemote_SetServerHooks(const VGARemoteServerHooks *hooks) {
  server = hooks != nullptr ? *hooks : VGARemoteServerHooks{};
}

void VGARemote_Register(void) { VGAOps_Register(VGA_BACKEND_REMOTE, &vgaRemoteOps); }

VGARemoteFrame VGARemote_Frame(void) {
  return {remote.fb,         kW, kH, remote.bytesPerPixel, remote.bytesPerLine, remote.depth,
          remote.pseudoColor};
}

void VGARemote_ResetForTest(void) {
  free(remote.fb);
  remote = RemoteModule{};
}
