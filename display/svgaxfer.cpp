// The object transfers of a save and restore: bitmaps, pixmaps and cursors in pieces
// through the transfer window.
#include "display/svgaxfer.h"

#include <algorithm>
#include <cstring>

#include "display/svga.h"
#include "display/svgaemulate.h"
#include "display/svgashared.h"
#include "foundation/log.h"
#include "ipc/catalog.h"

namespace {

using svgashared::Reg;
using svgashared::Store;

// Guest and internal objects live in separate tables of different capacity, so the same id can be
// valid in one and not in the other. Any nonzero `guest` selects the guest table; valid ids run
// from 0 to the table's size minus one.
bool IdInTable(int32_t id, int32_t guest) {
  return id >= 0 && (uint32_t)id < (guest ? SVGA_GUEST_OBJECTS : SVGA_INTERNAL_OBJECTS);
}

// The entry's image of that type; NULL (logged) for an id outside its table or another
// kind of entry.
SVGAImage *ImageOf(const char *what, int32_t id, int32_t guest, SVGAObjectType type) {
  // The range check comes first, so an id outside the table never reaches the lookup. It becomes a
  // null image and shares the refusal below with an entry of the wrong type.
  SVGAImage *img = IdInTable(id, guest) ? SVGAEmulate_MutableImage((uint32_t)id, guest != 0, type)
                                        : nullptr;
  if (img == nullptr) {
    Log_Warning("SVGA: %s of object %d (%s table): no such object; refused\n", what, id,
                guest ? "guest" : "internal");
  }
  return img;
}

// Works as ImageOf does, for cursor entries: null, with a log line naming the calling operation,
// when the id is out of range or the lookup finds no cursor.
SVGACursorObject *CursorOf(const char *what, int32_t id, int32_t guest) {
  SVGACursorObject *c = IdInTable(id, guest) ? SVGAEmulate_Cursor((uint32_t)id, guest != 0)
                                             : nullptr;
  if (c == nullptr) {
    Log_Warning("SVGA: %s of object %d (%s table): no such cursor; refused\n", what, id,
                guest ? "guest" : "internal");
  }
  return c;
}

// The transfer window, when a piece [offset, offset + length) lies inside an object of
// `size` bytes and fits the window; NULL (logged) otherwise.
uint8_t *Window(const char *what, int32_t offset, int32_t length, uint64_t size) {
  // The window's address is read anew for each piece and tested, since every transfer copies
  // straight through it.
  uint8_t *t = static_cast<uint8_t *>(SVGAUI_Module()->transport);
  if (t == nullptr) {
    Log_Warning("SVGA: %s without the transfer area mapped; refused\n", what);
    return nullptr;
  }
  // The sign tests must precede the casts, and the sum is made in 64 bits so that it cannot wrap.
  // For an object of 4096 bytes, offset 4000 with length 96 passes and length 97 is refused. A
  // length of 0 passes even at the very end, and the copy then moves nothing.
  if (offset < 0 || length < 0 || (uint64_t)length > SVGA_TRANSPORT_SIZE ||
      (uint64_t)offset + (uint64_t)length > size) {
    Log_Warning("SVGA: %s of %d bytes at offset %d outside the %llu bytes there; refused\n", what,
                length, offset, (unsigned long long)size);
    return nullptr;
  }
  return t;
}

// One factor is widened before the multiplication, so the product is not cut to 32 bits.
uint64_t ImageBytes(const SVGAImage &img) { return (uint64_t)img.bytesPerRow * img.height; }

// The pieces of a cursor's bytes: [0, S) the AND mask, [S, 2S) the XOR mask.
void CursorPieces(SVGACursorObject &c, uint64_t offset, uint64_t length, uint8_t *window,
                  bool toWindow) {
  // The AND mask's size stands for both masks, so the two must have equal byte counts. PutCursor
  // keeps to this by defining both at one depth.
  const uint64_t S = ImageBytes(c.andMask);
  for (int part = 0; part < 2; part++) {
    const uint64_t start = part * S, end = start + S;
    // Intersects the piece with this mask's range. With S = 128, offset 100 and length 60, the
    // first pass moves bytes 100 to 127 of the AND mask to or from window byte 0, and the second
    // moves bytes 0 to 31 of the XOR mask at window byte 28.
    const uint64_t from = std::max(offset, start), to = std::min(offset + length, end);
    // A piece lying wholly in one mask misses the other; without this test the unsigned `to -
    // from` could wrap to a huge length.
    if (from >= to) continue;
    uint8_t *mask = (part == 0 ? c.andMask : c.xorMask).bits + (from - start);
    uint8_t *win = window + (from - offset);
    if (toWindow) memcpy(win, mask, to - from);
    else memcpy(mask, win, to - from);
  }
}

SVGAState *State(void) { return SVGAUI_Module()->state; }

}  // namespace

// The outputs are cleared before the lookup, so a refused id reports 0 x 0. With no return value,
// the caller sees the same as for an empty bitmap.
void SVGAUI_GetBitmapDimensions(int32_t id, int32_t guest, int32_t *width, int32_t *height) {
  *width = *height = 0;
  const SVGAImage *img = ImageOf("GetBitmapDimensions", id, guest, SVGA_OBJECT_BITMAP);
  if (img == nullptr) return;
  *width = (int32_t)img->width;
  *height = (int32_t)img->height;
}

bool SVGAUI_GetBitmapData(int32_t id, int32_t guest, int32_t offset, int32_t length) {
  const SVGAImage *img = ImageOf("GetBitmapData", id, guest, SVGA_OBJECT_BITMAP);
  uint8_t *t = img ? Window("GetBitmapData", offset, length, ImageBytes(*img)) : nullptr;
  if (t == nullptr) return false;
  // The offset applies to the object alone: each piece starts at byte 0 of the window.
  memcpy(t, img->bits + offset, (size_t)length);
  return true;
}

// Creates the entry without contents; PutBitmapData then fills it, and finds no object to fill
// unless this has succeeded.
bool SVGAUI_PutBitmap(int32_t id, int32_t guest, int32_t width, int32_t height) {
  // Negative sizes are stopped before the casts below, where -1 would turn into 4294967295.
  if (!IdInTable(id, guest) || width < 0 || height < 0) {
    Log_Warning("SVGA: PutBitmap %d of %d x %d refused\n", id, width, height);
    return false;
  }
  return SVGAEmulate_DefineBitmap(State(), (uint32_t)id, guest != 0, (uint32_t)width,
                                  (uint32_t)height, nullptr);
}

bool SVGAUI_PutBitmapData(int32_t id, int32_t guest, int32_t offset, int32_t length) {
  SVGAImage *img = ImageOf("PutBitmapData", id, guest, SVGA_OBJECT_BITMAP);
  uint8_t *t = img ? Window("PutBitmapData", offset, length, ImageBytes(*img)) : nullptr;
  if (t == nullptr) return false;
  memcpy(img->bits + offset, t, (size_t)length);
  // The back end keeps guest objects only; the internal ones are the emulation's own.
  const SVGAOps &ops = SVGAUI_Module()->ops;
  // The back end hears of the bitmap when a piece ends on its last byte, so pieces have to arrive
  // in ascending order. For 5000 bytes sent as 3000 and 2000, only the second call defines it;
  // sent in reverse, the back end would be handed a half-filled image.
  if (guest && (uint64_t)offset + length == ImageBytes(*img) && ops.defineBitmap != nullptr) {
    ops.defineBitmap(State(), (uint32_t)id, (int32_t)img->width, (int32_t)img->height,
                     reinterpret_cast<const uint32_t *>(img->bits));
  }
  return true;
}

void SVGAUI_GetPixmapDimensions(int32_t id, int32_t guest, int32_t *width, int32_t *height,
                                int32_t *depth) {
  *width = *height = *depth = 0;
  const SVGAImage *img = ImageOf("GetPixmapDimensions", id, guest, SVGA_OBJECT_PIXMAP);
  if (img == nullptr) return;
  *width = (int32_t)img->width;
  *height = (int32_t)img->height;
  *depth = (int32_t)img->depth;
}

bool SVGAUI_GetPixmapData(int32_t id, int32_t guest, int32_t offset, int32_t length) {
  const SVGAImage *img = ImageOf("GetPixmapData", id, guest, SVGA_OBJECT_PIXMAP);
  uint8_t *t = img ? Window("GetPixmapData", offset, length, ImageBytes(*img)) : nullptr;
  if (t == nullptr) return false;
  memcpy(t, img->bits + offset, (size_t)length);
  return true;
}

bool SVGAUI_PutPixmap(int32_t id, int32_t guest, int32_t width, int32_t height, int32_t depth) {
  // A depth of 0 passes here and is left to SVGAEmulate_DefinePixmap to judge.
  if (!IdInTable(id, guest) || width < 0 || height < 0 || depth < 0) {
    Log_Warning("SVGA: PutPixmap %d of %d x %d at depth %d refused\n", id, width, height, depth);
    return false;
  }
  return SVGAEmulate_DefinePixmap(State(), (uint32_t)id, guest != 0, (uint32_t)width,
                                  (uint32_t)height, (uint32_t)depth, nullptr);
}

bool SVGAUI_PutPixmapData(int32_t id, int32_t guest, int32_t offset, int32_t length) {
  SVGAImage *img = ImageOf("PutPixmapData", id, guest, SVGA_OBJECT_PIXMAP);
  uint8_t *t = img ? Window("PutPixmapData", offset, length, ImageBytes(*img)) : nullptr;
  if (t == nullptr) return false;
  memcpy(img->bits + offset, t, (size_t)length);
  const SVGAOps &ops = SVGAUI_Module()->ops;
  // As with bitmaps, the piece that reaches the last byte triggers the definition, now with the
  // depth as well.
  if (guest && (uint64_t)offset + length == ImageBytes(*img) && ops.definePixmap != nullptr) {
    ops.definePixmap(State(), (uint32_t)id, (int32_t)img->width, (int32_t)img->height,
                     (int32_t)img->depth, reinterpret_cast<const uint32_t *>(img->bits));
  }
  return true;
}

void SVGAUI_GetCursorDimensions(int32_t id, int32_t guest, int32_t *hotX, int32_t *hotY,
                                int32_t *width, int32_t *height, int32_t *depth) {
  *hotX = *hotY = *width = *height = *depth = 0;
  const SVGACursorObject *c = CursorOf("GetCursorDimensions", id, guest);
  if (c == nullptr) return;
  *hotX = (int32_t)c->hotX;
  *hotY = (int32_t)c->hotY;
  *width = (int32_t)c->width;
  *height = (int32_t)c->height;
  *depth = (int32_t)c->depth;
}

bool SVGAUI_GetCursorData(int32_t id, int32_t guest, int32_t offset, int32_t length) {
  SVGACursorObject *c = CursorOf("GetCursorData", id, guest);
  // The two masks are addressed as one object of twice the AND mask's size.
  uint8_t *t = c ? Window("GetCursorData", offset, length, 2 * ImageBytes(c->andMask)) : nullptr;
  if (t == nullptr) return false;
  CursorPieces(*c, (uint64_t)offset, (uint64_t)length, t, true);
  return true;
}

bool SVGAUI_PutCursor(int32_t id, int32_t guest, int32_t hotX, int32_t hotY, int32_t width,
                      int32_t height, int32_t depth) {
  SVGAState *s = State();
  // The state is tested here because the screen's depth is read from its registers before anything
  // is defined.
  if (s == nullptr || !IdInTable(id, guest) || width < 0 || height < 0) {
    Log_Warning("SVGA: PutCursor %d of %d x %d refused\n", id, width, height);
    return false;
  }
  // The masks are made at the screen's depth, whatever depth the saved cursor had.
  (void)depth;
  const uint32_t bpp = Reg(s, SVGA_REG_BITS_PER_PIXEL);
  if (!SVGAEmulate_DefineCursor(s, (uint32_t)id, guest != 0, (uint32_t)hotX, (uint32_t)hotY,
                                (uint32_t)width, (uint32_t)height, nullptr, bpp, nullptr, bpp)) {
    return false;
  }
  // The shared cursor fields change only after the definition has succeeded, so a refused cursor
  // leaves the previous values standing.
  Store(s->cursorHotX, (uint32_t)hotX);
  Store(s->cursorHotY, (uint32_t)hotY);
  Store(s->cursorWidth, (uint32_t)width);
  Store(s->cursorHeight, (uint32_t)height);
  return true;
}

bool SVGAUI_PutCursorData(int32_t id, int32_t guest, int32_t offset, int32_t length) {
  SVGACursorObject *c = CursorOf("PutCursorData", id, guest);
  // The total stays 0 for a missing cursor; the null window then ends the call before it is used.
  const uint64_t total = c ? 2 * ImageBytes(c->andMask) : 0;
  uint8_t *t = c ? Window("PutCursorData", offset, length, total) : nullptr;
  if (t == nullptr) return false;
  CursorPieces(*c, (uint64_t)offset, (uint64_t)length, t, false);
  const SVGAOps &ops = SVGAUI_Module()->ops;
  // The total covers both masks, so the end of the AND mask alone does not define the cursor.
  if (guest && (uint64_t)offset + length == total && ops.defineCursor != nullptr) {
    ops.defineCursor(State(), (uint32_t)id, (int32_t)c->hotX, (int32_t)c->hotY,
                     (int32_t)c->width, (int32_t)c->height,
                     reinterpret_cast<const uint32_t *>(c->andMask.bits), (int32_t)c->depth,
                     reinterpret_cast<const uint32_t *>(c->xorMask.bits), (int32_t)c->depth);
  }
  return true;
}

// The numbers run by kind, and within each kind as dimensions, get data, put, put data.
// GetBitmapData and PutBitmapData have the same signature, so a swapped pair would not show up as
// a type mismatch.
void SVGAXfer_BindMessages(void) {
  IPCCatalog_Bind(217, SVGAUI_GetBitmapDimensions);
  IPCCatalog_Bind(218, SVGAUI_GetBitmapData);
  IPCCatalog_Bind(219, SVGAUI_PutBitmap);
  IPCCatalog_Bind(220, SVGAUI_PutBitmapData);
  IPCCatalog_Bind(221, SVGAUI_GetPixmapDimensions);
  IPCCatalog_Bind(222, SVGAUI_GetPixmapData);
  IPCCatalog_Bind(223, SVGAUI_PutPixmap);
  IPCCatalog_Bind(224, SVGAUI_PutPixmapData);
  IPCCatalog_Bind(225, SVGAUI_GetCursorDimensions);
  IPCCatalog_Bind(226, SVGAUI_GetCursorData);
  IPCCatalog_Bind(227, SVGAUI_PutCursor);
  IPCCatalog_Bind(228, SVGAUI_PutCursorData);
}
