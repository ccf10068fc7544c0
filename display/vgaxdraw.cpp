// The VGA X back end's drawing: the font pixmaps and the text cells, the cursor, and the
// graphics modes through the main image or, for 16 colours without shared memory, through
// one mask a colour.
#include <X11/Xlib.h>

#include <algorithm>
#include <cstring>

#include "display/vga.h"
#include "display/vgarender.h"
#include "display/vgashared.h"
#include "display/vgaxpriv.h"

namespace {

using namespace vgaxpriv;
using vgashared::Attr;
using vgashared::Crtc;
using vgashared::Load;
using vgashared::Store;

// What the font pixmaps depend on besides the glyphs: the two map numbers, whether cells
// have a ninth column and whether line graphics fill it.
uint32_t FontKey(const VGAState *s) {
  uint32_t mapA, mapB;
  VGARender_CharMaps(s, &mapA, &mapB);
  const bool ninth = Load(s->cellWidth) >= kFontWidth;
  const bool lines = (Attr(s, VGA_ATTR_MODE_CONTROL) & VGA_MODE_LINE_GRAPHICS) != 0;
  return mapA | mapB << 3 | (uint32_t)ninth << 6 | (uint32_t)lines << 7;
}

void LoadFonts(VGAXBackend *b, VGAState *s) {
  const uint8_t *mem = VGAUI_Module()->memory;
  uint32_t maps[2];
  VGARender_CharMaps(s, &maps[0], &maps[1]);
  const uint32_t key = FontKey(s);
  const bool ninth = (key >> 6) & 1, lines = (key >> 7) & 1;
  for (int i = 0; i < 2; i++) {
    const uint32_t base = VGARender_FontBase(maps[i]);
    for (int row = 0; row < kFontRows; row++) {
      const uint8_t bits = mem != nullptr ? VGAUI_PlaneByte(mem, 2, (uint64_t)base + row) : 0;
      const int character = row / kGlyphRows;
      const bool copy = ninth && lines && character >= kLineGraphicsFirst &&
                        character <= kLineGraphicsLast && (bits & 1);
      b->fontBits[row * kFontBytesPerRow] = bits;
      b->fontBits[row * kFontBytesPerRow + 1] = copy ? 0x80 : 0;
    }
    XPutImage(b->display, b->font[i], b->fontWriteGC, b->fontImage, 0, 0, 0, 0, kFontWidth,
              kFontRows);
  }
  b->fontsLoaded = true;
  b->fontKey = key;
  b->counters.fontLoads++;
}

// Without shared memory a 16-colour box goes out as one bit a pixel per colour that it
// holds: the values are rendered first (one byte a pixel), then for each band of rows
// and each colour the mask of its pixels is put into the stipple pixmap and filled
// through it in that colour. Rows without the colour are not sent.
void DrawPlanarByColour(VGAXBackend *b, VGAState *s, int32_t x1, int32_t y1, int32_t x2,
                        int32_t y2) {
  static const uint32_t kIdentity[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  VGARenderTarget t = VGAXTarget(b, b->values);
  t.bytesPerPixel = 1;
  t.bytesPerLine = kW;
  t.pixels16 = kIdentity;
  const VGAPixelRect r = VGARender_Planar(s, t, x1, y1, x2, y2);
  if (r.w <= 0 || r.h <= 0) return;
  Display *d = b->display;
  const int64_t byte1 = r.x >> 3, byte2 = (r.x + r.w + 7) >> 3;
  for (int64_t band = r.y; band < r.y + r.h; band += kStippleBand) {
    const int64_t rows = std::min<int64_t>(kStippleBand, r.y + r.h - band);
    // One pass over the band's pixels sets the bit of each in its colour's mask.
    int64_t first[16], last[16];
    for (int v = 0; v < 16; v++) first[v] = rows, last[v] = -1;
    for (int64_t row = 0; row < rows; row++) {
      const uint8_t *in = b->values + (band + row) * kW;
      const int64_t at = row * kStippleBytesPerRow;
      for (int v = 0; v < 16; v++)
        memset(&b->stippleBits[v][at + byte1], 0, (size_t)(byte2 - byte1));
      uint32_t seen = 0;
      for (int64_t x = r.x; x < r.x + r.w; x++) {
        const uint32_t v = in[x] & 15;
        b->stippleBits[v][at + (x >> 3)] |= (uint8_t)(0x80 >> (x & 7));
        seen |= 1u << v;
      }
      for (int v = 0; v < 16; v++) {
        if (seen & (1u << v)) first[v] = std::min(first[v], row), last[v] = row;
      }
    }
    for (int v = 0; v < 16; v++) {
      if (last[v] < 0) continue;
      // Xlib copies the rows into the request: one image header serves every mask.
      b->stippleImage->data = reinterpret_cast<char *>(b->stippleBits[v]);
      XPutImage(d, b->stipple, b->stipplePutGC, b->stippleImage, (int)r.x, (int)first[v], (int)r.x,
                (int)(band + first[v]), (unsigned)r.w, (unsigned)(last[v] - first[v] + 1));
      XSetForeground(d, b->stippleGC, b->pixels16[v]);
      XFillRectangle(d, b->window, b->stippleGC, (int)r.x, (int)(band + first[v]), (unsigned)r.w,
                     (unsigned)(last[v] - first[v] + 1));
      b->counters.stippleFills++;
    }
  }
  // The window holds what the main image does not.
  b->imageStale = true;
}

}  // namespace

void VGAXDrawChar(VGAState *s, uint32_t character, uint32_t attribute, int32_t column,
                  int32_t row) {
  VGAXBackend *b = VGAXBackendGet();
  if (b == nullptr || column < 0 || row < 0) return;
  const int64_t cw = Load(s->cellWidth), ch = Load(s->cellHeight);
  if (cw == 0 || ch == 0) {
    VGAUI_Refuse(s, "text");
    return;
  }
  const int64_t x0 = (int64_t)column * cw, y0 = (int64_t)row * ch;
  if (x0 + cw > kW || y0 + ch > kH) return;
  character &= 0xFF;
  attribute &= 0xFF;
  if (Load(s->fontsChanged)) {
    Store(s->fontsChanged, (uint8_t)0);
    b->fontsLoaded = false;
  }
  if (!b->fontsLoaded || b->fontKey != FontKey(s)) LoadFonts(b, s);
  const int64_t charHeight = (Crtc(s, VGA_CRTC_MAX_SCAN) & 0x1F) + 1;
  const bool cursor = column == b->cursorColumn && row == b->cursorRow;
  // The pixmaps hold a glyph's 32 rows once and nine columns: a cell that needs no more
  // and no row twice is one fill from them.
  if (!cursor && ch / charHeight <= 1 && ch <= kGlyphRows && cw <= kFontWidth) {
    uint32_t fgIndex, bgIndex;
    VGARender_CellColours(s, attribute, &fgIndex, &bgIndex);
    const int f = (attribute & 0x08) ? 0 : 1;
    const uint32_t fg = b->pixels16[fgIndex], bg = b->pixels16[bgIndex];
    if (b->fontFg[f] != fg) XSetForeground(b->display, b->fontGC[f], fg);
    if (b->fontBg[f] != bg) XSetBackground(b->display, b->fontGC[f], bg);
    b->fontFg[f] = fg;
    b->fontBg[f] = bg;
    XSetTSOrigin(b->display, b->fontGC[f], (int)x0, (int)(y0 - (int64_t)kGlyphRows * character));
    XFillRectangle(b->display, b->window, b->fontGC[f], (int)x0, (int)y0, (unsigned)cw,
                   (unsigned)ch);
    b->counters.cellFills++;
    b->imageStale = true;
    return;
  }
  VGAXPutRect(b, s, VGARender_Char(s, VGAXTarget(b, b->data), character, attribute, column, row, cursor));
}

void VGAXDrawCursor(VGAState *s, int32_t column, int32_t row) {
  VGAXBackend *b = VGAXBackendGet();
  if (b == nullptr) return;
  const uint8_t *mem = VGAUI_Module()->memory;
  uint32_t character, attribute;
  if ((column != b->cursorColumn || row != b->cursorRow) && b->cursorColumn >= 0) {
    const int32_t oldColumn = b->cursorColumn, oldRow = b->cursorRow;
    b->cursorColumn = b->cursorRow = -1;
    VGARender_CellAt(s, mem, oldColumn, oldRow, &character, &attribute);
    VGAXDrawChar(s, character, attribute, oldColumn, oldRow);
  }
  const uint32_t k = Load(s->unitsPerCell);
  if (k != 0 && column >= 0 && row >= 0 && (uint32_t)column < Load(s->boxWidth) / k &&
      (uint32_t)row < Load(s->boxHeight)) {
    b->cursorColumn = column;
    b->cursorRow = row;
    VGARender_CellAt(s, mem, column, row, &character, &attribute);
    VGAXDrawChar(s, character, attribute, column, row);
  }
  Store(s->cursorColumn, b->cursorColumn);
  Store(s->cursorRow, b->cursorRow);
}

bool VGAXDrawPlanar(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  VGAXBackend *b = VGAXBackendGet();
  if (b == nullptr) return true;
  if (Load(s->boxWidth) == 0 || Load(s->cellHeight) == 0) {
    VGAUI_Refuse(s, "planar");
    return true;
  }
  if (b->shm || b->values == nullptr || VGARender_PlanarScale(s, VGAXTarget(b, b->data)) > 1) {
    VGAXPutRect(b, s, VGARender_Planar(s, VGAXTarget(b, b->data), x1, y1, x2, y2));
    return true;
  }
  DrawPlanarByColour(b, s, x1, y1, x2, y2);
  return true;
}

// Without shared memory every pixel put crosses the X connection: the box is rendered
// aside and only the bounding box of the pixels that changed goes out, unless an
// exposure asked for the whole box.
bool VGAXDraw256(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  VGAXBackend *b = VGAXBackendGet();
  if (b == nullptr) return true;
  const int64_t bw = Load(s->boxWidth);
  const int64_t u = bw > 0 ? (int64_t)Load(s->pixelWidth) / bw : 0;
  if (Load(s->unitsPerCell) == 0 || u == 0 || Load(s->cellHeight) == 0) {
    VGAUI_Refuse(s, "256-colour");
    return true;
  }
  if (b->shm || b->scratch == nullptr || Load(s->dirtyMarked) || b->imageStale) {
    const VGAPixelRect r = VGARender_256(s, VGAXTarget(b, b->data), x1, y1, x2, y2);
    VGAXPutRect(b, s, r);
    if (r.x == 0 && r.y == 0 && r.w >= std::min<int64_t>(Load(s->pixelWidth), kW) &&
        r.h >= std::min<int64_t>(Load(s->pixelHeight), kH)) {
      b->imageStale = false;
    }
    return true;
  }
  const VGAPixelRect r = VGARender_256(s, VGAXTarget(b, b->scratch), x1, y1, x2, y2);
  if (r.w <= 0 || r.h <= 0) return true;
  const int64_t bypp = b->bitsPerPixel / 8;
  int64_t cx1 = r.x + r.w, cy1 = r.y + r.h, cx2 = r.x, cy2 = r.y;
  for (int64_t y = r.y; y < r.y + r.h; y++) {
    uint8_t *have = b->data + y * b->bytesPerLine;
    const uint8_t *want = b->scratch + y * b->bytesPerLine;
    for (int64_t x = r.x; x < r.x + r.w; x++) {
      if (memcmp(have + x * bypp, want + x * bypp, (size_t)bypp) == 0) continue;
      memcpy(have + x * bypp, want + x * bypp, (size_t)bypp);
      cx1 = std::min(cx1, x), cx2 = std::max(cx2, x + 1);
      cy1 = std::min(cy1, y), cy2 = std::max(cy2, y + 1);
    }
  }
  if (cx1 < cx2) VGAXPutRect(b, s, cx1, cy1, cx2 - cx1, cy2 - cy1);
  return true;
}

bool VGAXDrawCGA(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  VGAXBackend *b = VGAXBackendGet();
  if (b == nullptr) return true;
  if (Load(s->boxWidth) == 0 || Load(s->cellHeight) == 0) {
    VGAUI_Refuse(s, "2-bit");
    return true;
  }
  VGAXPutRect(b, s, VGARender_CGA(s, VGAXTarget(b, b->data), x1, y1, x2, y2));
  return true;
}
