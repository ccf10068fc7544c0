// The software emulation of the SVGA commands: the object store, fills, copies and tiles
// into the frame buffer, and the software cursor with its save-under.
#include "display/svgaemulate.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "display/svgashared.h"
#include "foundation/log.h"
#include "raster/rop.h"
#include "raster/tile.h"

namespace {

using svgashared::Load;
using svgashared::Reg;
using svgashared::Store;

using CursorObject = SVGACursorObject;

// Lines logged since the last SVGAEmulate_TakeWarnings; past the limit they are only
// counted, so that commands a guest repeats cannot make the log grow without bound.
struct EmulateModule {
  // Counts each Warn call, printed or not, so the surplus over the limit can be worked out later.
  uint32_t warnings;
};
EmulateModule emulateModule;

// The count is tested before it is raised, so exactly SVGA_EMULATE_MAX_WARNINGS lines are printed
// before the rest are dropped.
__attribute__((format(printf, 1, 2))) void Warn(const char *format, ...) {
  if (emulateModule.warnings++ >= SVGA_EMULATE_MAX_WARNINGS) return;
  va_list args;
  va_start(args, format);
  Log_MessageV(format, args);
  va_end(args);
}

// Looks up a slot by id in the guest or the internal table. The two have separate id ranges, so
// the same id names different objects in each. Answers NULL for an id past the end or a table that
// is not there. The result is a slot, which may still be empty.
SVGAObject *Entry(uint32_t id, bool guest) {
  SVGAUIModule *m = SVGAUI_Module();
  SVGAObject *table = guest ? m->objects : m->internalObjects;
  uint32_t count = guest ? SVGA_GUEST_OBJECTS : SVGA_INTERNAL_OBJECTS;
  if (table == nullptr || id >= count) return nullptr;
  return &table[id];
}

// Clearing the pointer makes a second call on the same image harmless, since free(NULL) does
// nothing.
void FreeImageBits(SVGAImage *img) {
  free(img->bits);
  img->bits = nullptr;
}

// Empties a slot and releases all it owns. NULL is accepted, so the result of Entry can be passed
// on unchecked. The type decides how data is cast, so type and data must be set together.
void FreeEntry(SVGAObject *e) {
  if (e == nullptr || e->data == nullptr) {
    if (e != nullptr) e->type = SVGA_OBJECT_NONE;
    return;
  }
  switch (e->type) {
    case SVGA_OBJECT_BITMAP:
    case SVGA_OBJECT_PIXMAP:
      FreeImageBits(static_cast<SVGAImage *>(e->data));
      break;
    // A cursor owns two pixel buffers besides its own structure; both must go before the structure
    // that points to them.
    case SVGA_OBJECT_CURSOR: {
      CursorObject *c = static_cast<CursorObject *>(e->data);
      FreeImageBits(&c->andMask);
      FreeImageBits(&c->xorMask);
      break;
    }
    default:
      break;
  }
  free(e->data);
  *e = SVGAObject{SVGA_OBJECT_NONE, nullptr};
}

// The cast comes before the multiplication, so the product is formed in 64 bits.
uint64_t ImageBytes(const SVGAImage &img) { return (uint64_t)img.bytesPerRow * img.height; }

// Counts pixel buffers only; the small structures that describe them are left out of the budget.
uint64_t EntryBytes(const SVGAObject &e) {
  if (e.data == nullptr) return 0;
  switch (e.type) {
    case SVGA_OBJECT_BITMAP:
    case SVGA_OBJECT_PIXMAP:
      return ImageBytes(*static_cast<const SVGAImage *>(e.data));
    case SVGA_OBJECT_CURSOR: {
      const SVGACursorObject *c = static_cast<const SVGACursorObject *>(e.data);
      return ImageBytes(c->andMask) + ImageBytes(c->xorMask);
    }
    default:
      return 0;
  }
}

// Whether `bytes` more may be kept in place of what entry e holds now. Both tables are
// walked each time (objects are made rarely), so the sum is always what is really held.
bool WithinBudget(const SVGAObject *e, uint64_t bytes) {
  // Here e must be a slot of one of the two tables, because its bytes are subtracted from a sum
  // that has to contain them.
  SVGAUIModule *m = SVGAUI_Module();
  uint64_t held = 0;
  for (SVGAObject *table : {m->objects, m->internalObjects}) {
    if (table == nullptr) continue;
    const uint32_t n = table == m->objects ? SVGA_GUEST_OBJECTS : SVGA_INTERNAL_OBJECTS;
    for (uint32_t i = 0; i < n; i++) held += EntryBytes(table[i]);
  }
  // The caller frees this entry before it allocates the new bits, so its present size does not
  // count. With 10 MB held, 4 MB of it in e, a request for 5 MB is tested as 6 + 5 = 11 MB.
  held -= EntryBytes(*e);
  if (held + bytes <= SVGA_MAX_STORED_BYTES) return true;
  Warn("SVGAEmulate: %llu bytes of objects held; %llu more refused\n",
       (unsigned long long)held, (unsigned long long)bytes);
  return false;
}

// Makes img an image of that size with zeroed bits; false when memory is short.
bool AllocImage(SVGAImage *img, uint32_t width, uint32_t height, uint32_t depth) {
  // The size must have passed SVGAEmulate_SizeAllowed, which is what lets the row length fit the
  // 32-bit field. On failure img is left untouched, so a zeroed image keeps its NULL bits and can
  // still be handed to FreeImageBits.
  const uint64_t row = SVGAEmulate_RowBytes(width, depth);
  uint8_t *bits = static_cast<uint8_t *>(calloc(height, row));
  if (bits == nullptr) return false;
  *img = SVGAImage{width, height, depth, (uint32_t)row, bits};
  return true;
}

// The image entry for id of that type and size, reused when it fits, else made anew
// (zeroed). NULL with a log line when refused.
SVGAImage *ImageEntry(uint32_t id, bool guest, SVGAObjectType type, uint32_t width,
                      uint32_t height, uint32_t depth) {
  // The steps run from cheap refusals to the destructive one: slot, size, reuse, budget, and only
  // then is the old object freed.
  SVGAObject *e = Entry(id, guest);
  if (e == nullptr) {
    Warn("SVGAEmulate: object %u outside the %s table; refused\n", id,
         guest ? "guest" : "internal");
    return nullptr;
  }
  if (!SVGAEmulate_SizeAllowed(width, height, depth)) {
    Warn("SVGAEmulate: object %u of %ux%u at depth %u refused\n", id, width, height,
         depth);
    return nullptr;
  }
  // A matching image is handed back with its old pixels, not zeroed. The scanline routines depend
  // on this: each line asks for the same image again and must find the earlier lines in it.
  if (e->type == type && e->data != nullptr) {
    SVGAImage *img = static_cast<SVGAImage *>(e->data);
    if (img->width == width && img->height == height && img->depth == depth) return img;
  }
  // Tested before FreeEntry, so a request refused for budget leaves the old object in place. A
  // failed allocation further down leaves the slot empty instead.
  if (!WithinBudget(e, SVGAEmulate_RowBytes(width, depth) * height)) return nullptr;
  FreeEntry(e);
  SVGAImage *img = static_cast<SVGAImage *>(calloc(1, sizeof(SVGAImage)));
  if (img == nullptr || !AllocImage(img, width, height, depth)) {
    free(img);
    Warn("SVGAEmulate: no memory for object %u of %ux%u; refused\n", id, width, height);
    return nullptr;
  }
  *e = SVGAObject{type, img};
  return img;
}

// With NULL bits the image stays as it is: zeroed when new, the old pixels when reused. Otherwise
// bits must hold the whole image, with rows padded to 32 bits as SVGAEmulate_RowBytes counts them.
void CopyBits(SVGAImage *img, const uint32_t *bits) {
  if (bits != nullptr) memcpy(img->bits, bits, (size_t)img->bytesPerRow * img->height);
}

// --- Drawing target ---

// The picture a routine draws into: checked against the mapped frame buffer.
struct Target {
  // Borrowed from the module's mapping; a Target is built anew for each drawing call and owns
  // nothing.
  uint8_t *base;  // pixel (0, 0) of the guest picture
  uint32_t bytesPerLine;
  int bytesPerPixel;
  // Signed 64 bits like Rect, so that clipping can subtract and compare without conversions.
  int64_t width, height;
};

// Fills in *t only on success. The drawing routines call this first, since the guest can change
// the mode registers between two commands.
bool TargetFor(const SVGAState *s, bool fullScreen, Target *t) {
  // Whole bytes per pixel: 8, 16, 24 and 32 bits give 1 to 4, while anything below 8 bits gives 0
  // and is refused.
  const uint32_t bpp = Reg(s, SVGA_REG_BITS_PER_PIXEL) / 8;
  if (bpp < 1 || bpp > 4) {
    Warn("SVGAEmulate: Unsupported frame buffer depth\n");
    return false;
  }
  SVGAUIModule *m = SVGAUI_Module();
  // In full screen the picture lives in the video memory, laid out as the frame buffer.
  uint8_t *base = static_cast<uint8_t *>(fullScreen ? m->fullScreenFB : m->fb);
  // The size must belong to the buffer chosen above, as it is the bound handed to
  // SVGAUI_ReadGeometry.
  const uint64_t size = fullScreen ? m->fullScreenFBSize : m->fbSize;
  if (fullScreen && base == nullptr) {
    Warn("SVGAEmulate: no full-screen frame buffer to draw into\n");
    return false;
  }
  SVGAGeometry g;
  // A mode that does not fit the frame buffer is logged by the update step; nothing is
  // drawn while it stands.
  if (base == nullptr || !SVGAUI_ReadGeometry(s, size, &g)) return false;
  *t = Target{base + g.fbOffset, g.bytesPerLine, (int)g.bytesPerPixel, g.width, g.height};
  return true;
}

// A rectangle inside the picture, in 64 bits so that no guest value wraps.
struct Rect {
  int64_t x, y, w, h;
};

// Clips r to the picture; (dx, dy) tells how far its corner moved. False when empty.
bool ClipToTarget(const Target &t, Rect *r, int64_t *dx, int64_t *dy) {
  *dx = r->x < 0 ? -r->x : 0;
  *dy = r->y < 0 ? -r->y : 0;
  // Moving the corner right by dx also shortens the width by dx. For x = -3 and w = 10 in a
  // picture 640 wide, dx is 3, x becomes 0 and w becomes 7.
  r->x += *dx;
  r->y += *dy;
  r->w = std::min(r->w - *dx, t.width - r->x);
  r->h = std::min(r->h - *dy, t.height - r->y);
  // A rectangle wholly past the right or bottom edge ends with a width or height below 1 and is
  // refused here. By then r has been changed, which matters to a caller that reads it after a
  // false answer.
  return r->w > 0 && r->h > 0 && r->x < t.width && r->y < t.height;
}

// A source and a destination rectangle of one size, cut together so that every pixel
// still lands where the uncut copy would have put it.
bool ClipCopy(const Target &t, int64_t *sx, int64_t *sy, Rect *d) {
  // Handles one axis: a and b are the source and destination starts, which must move by the same
  // amount.
  auto cut = [](int64_t *a, int64_t *b, int64_t *len, int64_t limit) {
    // The larger overhang of the two decides. With source -2, destination 5, length 10 and limit
    // 100, k is 2, giving source 0, destination 7 and length 8.
    int64_t k = std::max<int64_t>({0, -*a, -*b});
    *a += k;
    *b += k;
    *len -= k;
    *len = std::min({*len, limit - *a, limit - *b});
  };
  cut(sx, &d->x, &d->w, t.width);
  cut(sy, &d->y, &d->h, t.height);
  return d->w > 0 && d->h > 0;
}

// The % operator rounds toward zero and gives a negative remainder for negative a; this one gives
// 0 to n - 1, so Mod(-3, 8) is 5. n must be above 0, which holds for image sizes that passed
// SVGAEmulate_SizeAllowed.
int64_t Mod(int64_t a, int64_t n) {
  int64_t r = a % n;
  return r < 0 ? r + n : r;
}

// Tested while still signed, before callers cast it to uint32_t, where a negative value would turn
// into a huge one.
bool RopAllowed(int32_t rop) { return rop >= 0 && rop < (int32_t)RASTER_ROP_COUNT; }

// Shared by the plain and the ROP fills. The tests run in order: TargetFor must fill t before
// ClipToTarget reads it. The corner shift is not needed, as a solid colour has no phase.
void Fill(SVGAState *s, bool fullScreen, uint32_t colour, int32_t rop, int32_t x, int32_t y,
          int32_t w, int32_t h) {
  Target t;
  Rect r = {x, y, w, h};
  int64_t dx, dy;
  if (!RopAllowed(rop) || !TargetFor(s, fullScreen, &t) || !ClipToTarget(t, &r, &dx, &dy)) return;
  Raster_ROPFillRect(t.base, t.bytesPerLine, t.bytesPerPixel, colour, (uint32_t)rop, (uint32_t)r.x,
                     (uint32_t)r.y, (uint32_t)r.w, (uint32_t)r.h);
}

// Source and destination lie in the same picture, so both are cut against the same limits; a part
// whose source is off the picture is not drawn.
void Copy(SVGAState *s, bool fullScreen, int32_t srcX, int32_t srcY, int32_t rop, int32_t x,
          int32_t y, int32_t w, int32_t h) {
  Target t;
  Rect d = {x, y, w, h};
  int64_t sx = srcX, sy = srcY;
  if (!RopAllowed(rop) || !TargetFor(s, fullScreen, &t) || !ClipCopy(t, &sx, &sy, &d)) return;
  Raster_ROPCopyRect(t.base, t.bytesPerLine, t.bytesPerPixel, (uint32_t)sx, (uint32_t)sy,
                     (uint32_t)rop, (uint32_t)d.x, (uint32_t)d.y, (uint32_t)d.w, (uint32_t)d.h);
}

// Covers the destination with the image repeated, the image's pixel (srcX mod width,
// srcY mod height) on the destination's corner; a clipped corner moves the phase with it.
void Tile(const Target &t, const SVGAImage &img, int64_t srcX, int64_t srcY, int32_t rop,
          Rect d) {
  int64_t dx, dy;
  if (!ClipToTarget(t, &d, &dx, &dy)) return;
  // With srcX 2, a destination at x = -3 and an image 8 wide, dx is 3 and the first visible column
  // takes image column 5, just as the uncut tile would.
  const int64_t ox = Mod(srcX + dx, img.width), oy = Mod(srcY + dy, img.height);
  Raster_ROPTileRect(t.base, t.bytesPerLine, img.bits, img.bytesPerRow, t.bytesPerPixel,
                     (uint32_t)ox, (uint32_t)oy, img.width, img.height, (uint32_t)rop,
                     (uint32_t)d.x, (uint32_t)d.y, (uint32_t)d.w, (uint32_t)d.h);
}

// Common path of the four pixmap commands; the fill forms differ only in passing the destination
// corner as the source corner. The pixmap is looked up in the guest table.
void PixmapTile(SVGAState *s, bool fullScreen, uint32_t id, int32_t srcX, int32_t srcY,
                int32_t rop, int32_t x, int32_t y, int32_t w, int32_t h) {
  Target t;
  if (!RopAllowed(rop) || !TargetFor(s, fullScreen, &t)) return;
  const SVGAImage *img = SVGAEmulate_Image(id, true, SVGA_OBJECT_PIXMAP);
  if (img == nullptr) {
    Warn("SVGAEmulate_RectPixmapCopy: Object not of pixmap type\n");
    return;
  }
  // The raster call takes one pixel size for both image and screen, so the two depths must agree.
  if (img->depth != (uint32_t)t.bytesPerPixel * 8) {
    // The guest changed the mode since it defined the pixmap: its rows are another size.
    Warn("SVGAEmulate: pixmap %u of depth %u on a screen of %d bits per pixel; not drawn\n",
         id, img->depth, t.bytesPerPixel * 8);
    return;
  }
  Tile(t, *img, srcX, srcY, rop, Rect{x, y, w, h});
}

// The bitmap expanded into internal entry 1 at screen depth; NULL when it cannot be.
const SVGAImage *Expand(const Target &t, const SVGAImage &bitmap, uint32_t fg, uint32_t bg) {
  // The whole bitmap is expanded on each call, because colours and screen depth may differ from
  // the last one. The result belongs to the internal table and holds only until the next
  // expansion.
  const uint32_t depth = (uint32_t)t.bytesPerPixel * 8;
  SVGAImage *px = ImageEntry(SVGA_INTERNAL_EXPANDED_BITMAP, false, SVGA_OBJECT_PIXMAP,
                             bitmap.width, bitmap.height, depth);
  if (px == nullptr) return nullptr;
  Raster_ExpandBitmap(bitmap.bits, bitmap.bytesPerRow, px->bits, px->bytesPerRow,
                      t.bytesPerPixel, bitmap.width, bitmap.height, fg, bg);
  return px;
}

// Common path of the four bitmap commands. No depth test is needed as for pixmaps, since Expand
// produces pixels at the depth of the current target.
void BitmapTile(SVGAState *s, bool fullScreen, uint32_t id, uint32_t fg, uint32_t bg,
                int32_t srcX, int32_t srcY, int32_t rop, int32_t x, int32_t y, int32_t w,
                int32_t h) {
  Target t;
  if (!RopAllowed(rop) || !TargetFor(s, fullScreen, &t)) return;
  const SVGAImage *bitmap = SVGAEmulate_Image(id, true, SVGA_OBJECT_BITMAP);
  if (bitmap == nullptr) {
    Warn("SVGAEmulate_RectBitmapCopy: Object not of bitmap type\n");
    return;
  }
  // The bitmap is in the guest table and its expansion in the internal one, so replacing the
  // expansion cannot free the bitmap being read.
  const SVGAImage *px = Expand(t, *bitmap, fg, bg);
  if (px != nullptr) Tile(t, *px, srcX, srcY, rop, Rect{x, y, w, h});
}

// --- Software cursor ---

// Saved pixels under the cursor go back to the frame buffer; saveUnderRect is shared
// memory, so it is checked against the saved image and the picture first.
void PutBack(SVGAState *s, const Target &t) {
  // Copied out once, so the values that are checked are the very ones used below, even if shared
  // memory changes in between.
  int64_t r[4];
  for (int i = 0; i < 4; i++) r[i] = Load(s->saveUnderRect[i]);
  if (r[2] == 0 || r[3] == 0) return;
  // Sets width and height to 0 before the checks. A saved area is thus used at most once, and one
  // that does not fit is forgotten instead of being tried again.
  for (int i = 0; i < 4; i++) Store(s->saveUnderRect[i], i < 2 ? (uint32_t)r[i] : 0u);
  const SVGAImage *saved = SVGAEmulate_Image(SVGA_INTERNAL_SAVE_UNDER, false, SVGA_OBJECT_PIXMAP);
  if (saved == nullptr) return;
  if (saved->depth != (uint32_t)t.bytesPerPixel * 8 || r[2] > saved->width ||
      r[3] > saved->height || r[0] + r[2] > t.width || r[1] + r[3] > t.height) {
    Warn("SVGAEmulate: saved cursor area %lld,%lld %lldx%lld does not fit; dropped\n",
         (long long)r[0], (long long)r[1], (long long)r[2], (long long)r[3]);
    return;
  }
  // The area is no larger than the saved image and starts at its pixel (0, 0), so nothing repeats
  // and this is a plain copy back.
  Raster_TileRect(t.base, t.bytesPerLine, saved->bits, saved->bytesPerRow, t.bytesPerPixel, 0, 0,
                  saved->width, saved->height, (uint32_t)r[0], (uint32_t)r[1], (uint32_t)r[2],
                  (uint32_t)r[3]);
}

// Keeps the pixels that the cursor is about to cover. Call it after PutBack and before the masks
// are drawn; otherwise cursor pixels would be saved as background. r must already be clipped to
// the picture.
bool SaveUnder(SVGAState *s, const Target &t, const CursorObject &c, const Rect &r) {
  const uint32_t depth = (uint32_t)t.bytesPerPixel * 8;
  SVGAImage *saved = const_cast<SVGAImage *>(
      SVGAEmulate_Image(SVGA_INTERNAL_SAVE_UNDER, false, SVGA_OBJECT_PIXMAP));
  // A larger image from an earlier cursor will do; a new one is made only when the depth changed
  // or the cursor is wider or taller.
  if (saved == nullptr || saved->depth != depth || saved->width < c.width ||
      saved->height < c.height) {
    saved = ImageEntry(SVGA_INTERNAL_SAVE_UNDER, false, SVGA_OBJECT_PIXMAP, c.width, c.height,
                       depth);
    if (saved == nullptr) return false;
  }
  // Address of r's corner in the picture, computed in 64 bits.
  const uint8_t *from = t.base + (uint64_t)r.y * t.bytesPerLine + (uint64_t)r.x * t.bytesPerPixel;
  // The pixels go to the corner (0, 0) of the saved image even when the cursor is clipped, which
  // is where PutBack reads them.
  Raster_TileRect(saved->bits, saved->bytesPerRow, from, t.bytesPerLine, t.bytesPerPixel, 0, 0,
                  (uint32_t)r.w, (uint32_t)r.h, 0, 0, (uint32_t)r.w, (uint32_t)r.h);
  // Recorded only once the pixels are stored; a nonzero width and height is what marks the
  // save-under as filled.
  const int64_t v[4] = {r.x, r.y, r.w, r.h};
  for (int i = 0; i < 4; i++) Store(s->saveUnderRect[i], (uint32_t)v[i]);
  return true;
}

// Smallest rectangle around both. 16x16 areas at (10, 10) and (20, 12) give (10, 10) with size
// 26x18.
Rect Union(const Rect &a, const Rect &b) {
  const int64_t x1 = std::min(a.x, b.x), y1 = std::min(a.y, b.y);
  const int64_t x2 = std::max(a.x + a.w, b.x + b.w), y2 = std::max(a.y + a.h, b.y + b.h);
  return Rect{x1, y1, x2 - x1, y2 - y1};
}

// The save-under rectangle as shared memory holds it, cut to the picture.
Rect SavedRect(const SVGAState *s, const Target &t) {
  // Serves for the redraw rectangle only; PutBack does its own checks and drops a bad area instead
  // of cutting it. Read it before PutBack, which clears the size.
  Rect r = {Load(s->saveUnderRect[0]), Load(s->saveUnderRect[1]), Load(s->saveUnderRect[2]),
            Load(s->saveUnderRect[3])};
  // The corner is limited first so that the widths below cannot go negative: x = 700 in a picture
  // 640 wide becomes 640, and the width 0.
  r.x = std::min(r.x, t.width);
  r.y = std::min(r.y, t.height);
  r.w = std::min(r.w, t.width - r.x);
  r.h = std::min(r.h, t.height - r.y);
  return r;
}

// A width or height of 0 means that nothing is saved; PutBack leaves the rectangle in that state.
bool HasSaved(const SVGAState *s) {
  return Load(s->saveUnderRect[2]) != 0 && Load(s->saveUnderRect[3]) != 0;
}

// Fills a cursor mask from guest data of the given depth.
void FillMask(SVGAImage *mask, const uint32_t *data, uint32_t depth) {
  // Without data the mask keeps what it holds: zeros when new, the earlier mask when the cursor is
  // reused.
  if (data == nullptr) return;
  // One-bit masks are widened to screen depth with all ones for the foreground and zeros for the
  // background, so that they can be combined with pixels bit by bit.
  if (depth == 1) {
    Raster_ExpandBitmap(data, (uint32_t)SVGAEmulate_RowBytes(mask->width, 1), mask->bits,
                        mask->bytesPerRow, (int)mask->depth / 8, mask->width, mask->height,
                        0xFFFFFFFFu, 0);
  } else {
    // SVGAEmulate_DefineCursor admits only depth 1 or the mask's own depth, so here the rows of
    // both have the same length.
    memcpy(mask->bits, data, (size_t)mask->bytesPerRow * mask->height);
  }
}

}  // namespace

// Answers how many lines were held back and starts a new count, so printing resumes. Five calls
// past the limit give 5; a count at or below it gives 0.
uint32_t SVGAEmulate_TakeWarnings(void) {
  const uint32_t over = emulateModule.warnings > SVGA_EMULATE_MAX_WARNINGS
                            ? emulateModule.warnings - SVGA_EMULATE_MAX_WARNINGS
                            : 0;
  emulateModule.warnings = 0;
  return over;
}

// Rows are rounded up to whole 32-bit words. A width of 33 at depth 1 gives (33 + 31) / 32 = 2
// words, or 8 bytes; a width of 10 at depth 24 gives 8 words, or 32 bytes.
uint64_t SVGAEmulate_RowBytes(uint64_t width, uint64_t depth) {
  return (width * depth + 31) / 32 * 4;
}

// Gatekeeper for all stored images. Zero sizes are refused, so later code may divide by width and
// height, and the dimension limits come before the byte limit. For a cursor the limit applies to
// each mask, not to the pair.
bool SVGAEmulate_SizeAllowed(uint32_t width, uint32_t height, uint32_t depth) {
  if (width < 1 || height < 1 || width > SVGA_MAX_DIMENSION || height > SVGA_MAX_DIMENSION) {
    return false;
  }
  if (depth != 1 && depth != 8 && depth != 16 && depth != 24 && depth != 32) return false;
  return SVGAEmulate_RowBytes(width, depth) * height <= SVGA_MAX_OBJECT_BYTES;
}

// Answers an image only when the slot holds exactly the type asked for. The pointer stays the
// table's property and is good until the object is freed or replaced.
const SVGAImage *SVGAEmulate_Image(uint32_t id, bool guest, SVGAObjectType type) {
  const SVGAObject *e = Entry(id, guest);
  if (e == nullptr || e->type != type || e->data == nullptr) return nullptr;
  // A cursor's data is another structure, so asking for that type here must not reach the cast.
  if (type != SVGA_OBJECT_BITMAP && type != SVGA_OBJECT_PIXMAP) return nullptr;
  return static_cast<const SVGAImage *>(e->data);
}

SVGAImage *SVGAEmulate_MutableImage(uint32_t id, bool guest, SVGAObjectType type) {
  return const_cast<SVGAImage *>(SVGAEmulate_Image(id, guest, type));
}

SVGACursorObject *SVGAEmulate_Cursor(uint32_t id, bool guest) {
  SVGAObject *e = Entry(id, guest);
  if (e == nullptr || e->type != SVGA_OBJECT_CURSOR || e->data == nullptr) return nullptr;
  return static_cast<SVGACursorObject *>(e->data);
}

// --- Drawing ---

void SVGAEmulate_RectFill(SVGAState *s, bool fs, uint32_t colour, int32_t x, int32_t y,
                          int32_t w, int32_t h) {
  Fill(s, fs, colour, RASTER_ROP_COPY, x, y, w, h);
}
void SVGAEmulate_RectCopy(SVGAState *s, bool fs, int32_t sx, int32_t sy, int32_t x, int32_t y,
                          int32_t w, int32_t h) {
  Copy(s, fs, sx, sy, RASTER_ROP_COPY, x, y, w, h);
}
void SVGAEmulate_RectROPFill(SVGAState *s, bool fs, uint32_t colour, int32_t rop, int32_t x,
                             int32_t y, int32_t w, int32_t h) {
  Fill(s, fs, colour, rop, x, y, w, h);
}
void SVGAEmulate_RectROPCopy(SVGAState *s, bool fs, int32_t sx, int32_t sy, int32_t rop,
                             int32_t x, int32_t y, int32_t w, int32_t h) {
  Copy(s, fs, sx, sy, rop, x, y, w, h);
}
void SVGAEmulate_RectPixmapCopy(SVGAState *s, bool fs, uint32_t id, int32_t sx, int32_t sy,
                                int32_t x, int32_t y, int32_t w, int32_t h) {
  PixmapTile(s, fs, id, sx, sy, RASTER_ROP_COPY, x, y, w, h);
}
void SVGAEmulate_RectPixmapFill(SVGAState *s, bool fs, uint32_t id, int32_t x, int32_t y,
                                int32_t w, int32_t h) {
  // Passing the destination as the source corner ties the pattern to the picture's origin, so
  // neighbouring fills join without a seam. With a tile 8 wide, a fill at x = 10 starts at tile
  // column 2.
  PixmapTile(s, fs, id, x, y, RASTER_ROP_COPY, x, y, w, h);
}
void SVGAEmulate_RectROPPixmapCopy(SVGAState *s, bool fs, uint32_t id, int32_t sx, int32_t sy,
                                   int32_t rop, int32_t x, int32_t y, int32_t w, int32_t h) {
  PixmapTile(s, fs, id, sx, sy, rop, x, y, w, h);
}
void SVGAEmulate_RectROPPixmapFill(SVGAState *s, bool fs, uint32_t id, int32_t rop, int32_t x,
                                   int32_t y, int32_t w, int32_t h) {
  PixmapTile(s, fs, id, x, y, rop, x, y, w, h);
}
void SVGAEmulate_RectBitmapCopy(SVGAState *s, bool fs, uint32_t id, uint32_t fg, uint32_t bg,
                                int32_t sx, int32_t sy, int32_t x, int32_t y, int32_t w,
                                int32_t h) {
  BitmapTile(s, fs, id, fg, bg, sx, sy, RASTER_ROP_COPY, x, y, w, h);
}
void SVGAEmulate_RectBitmapFill(SVGAState *s, bool fs, uint32_t id, uint32_t fg, uint32_t bg,
                                int32_t x, int32_t y, int32_t w, int32_t h) {
  // Phase tied to the picture's origin, as in the pixmap fill.
  BitmapTile(s, fs, id, fg, bg, x, y, RASTER_ROP_COPY, x, y, w, h);
}
void SVGAEmulate_RectROPBitmapCopy(SVGAState *s, bool fs, uint32_t id, uint32_t fg, uint32_t bg,
                                   int32_t sx, int32_t sy, int32_t rop, int32_t x, int32_t y,
                                   int32_t w, int32_t h) {
  BitmapTile(s, fs, id, fg, bg, sx, sy, rop, x, y, w, h);
}
void SVGAEmulate_RectROPBitmapFill(SVGAState *s, bool fs, uint32_t id, uint32_t fg, uint32_t bg,
                                   int32_t rop, int32_t x, int32_t y, int32_t w, int32_t h) {
  BitmapTile(s, fs, id, fg, bg, x, y, rop, x, y, w, h);
}

// --- Objects ---

bool SVGAEmulate_DefineBitmap(SVGAState *, uint32_t id, bool guest, uint32_t width,
                              uint32_t height, const uint32_t *bits) {
  // Bitmaps are stored at depth 1 whatever the screen depth; colours are applied only when
  // drawing.
  SVGAImage *img = ImageEntry(id, guest, SVGA_OBJECT_BITMAP, width, height, 1);
  if (img == nullptr) return false;
  CopyBits(img, bits);
  return true;
}

bool SVGAEmulate_DefinePixmap(SVGAState *, uint32_t id, bool guest, uint32_t width,
                              uint32_t height, uint32_t depth, const uint32_t *bits) {
  // Needs its own test, because SVGAEmulate_SizeAllowed accepts depth 1 for the sake of bitmaps.
  if (depth == 1) {
    Warn("SVGAEmulate: pixmap %u of depth 1 refused\n", id);
    return false;
  }
  SVGAImage *img = ImageEntry(id, guest, SVGA_OBJECT_PIXMAP, width, height, depth);
  if (img == nullptr) return false;
  CopyBits(img, bits);
  return true;
}

void SVGAEmulate_DefineBitmapScanline(SVGAState *s, uint32_t id, uint32_t width, uint32_t height,
                                      uint32_t line, const uint32_t *rowBits,
                                      SVGADefineBitmapOp define) {
  // Each line passes the full size again: the first creates the image, later ones find it. A
  // change of size or type midway starts over with a zeroed image.
  SVGAImage *img = ImageEntry(id, true, SVGA_OBJECT_BITMAP, width, height, 1);
  if (img == nullptr || line >= height) return;
  // rowBits must hold a full padded row, not just the bytes that width needs.
  memcpy(img->bits + (size_t)line * img->bytesPerRow, rowBits, img->bytesPerRow);
  // The last line number, not a count of lines received, triggers the optional callback, which
  // gets the whole collected image. Lines should therefore arrive with the bottom one last.
  if (line == height - 1 && define != nullptr) {
    define(s, id, (int32_t)width, (int32_t)height, reinterpret_cast<const uint32_t *>(img->bits));
  }
}

void SVGAEmulate_DefinePixmapScanline(SVGAState *s, uint32_t id, uint32_t width, uint32_t height,
                                      uint32_t depth, uint32_t line, const uint32_t *rowBits,
                                      SVGADefinePixmapOp define) {
  if (depth == 1) {
    Warn("SVGAEmulate: pixmap %u of depth 1 refused\n", id);
    return;
  }
  SVGAImage *img = ImageEntry(id, true, SVGA_OBJECT_PIXMAP, width, height, depth);
  if (img == nullptr || line >= height) return;
  memcpy(img->bits + (size_t)line * img->bytesPerRow, rowBits, img->bytesPerRow);
  // Same trigger as for bitmaps, with the depth passed along.
  if (line == height - 1 && define != nullptr) {
    define(s, id, (int32_t)width, (int32_t)height, (int32_t)depth,
           reinterpret_cast<const uint32_t *>(img->bits));
  }
}

// Stores both masks at the current screen depth, so drawing needs no conversion. After a change of
// screen depth the cursor must be defined again, as SVGAEmulate_DisplayCursor refuses to draw one
// of another depth.
bool SVGAEmulate_DefineCursor(SVGAState *s, uint32_t id, bool guest, uint32_t hotX, uint32_t hotY,
                              uint32_t width, uint32_t height, const uint32_t *andMask,
                              uint32_t andDepth, const uint32_t *xorMask, uint32_t xorDepth) {
  const uint32_t depth = Reg(s, SVGA_REG_BITS_PER_PIXEL);
  SVGAObject *e = Entry(id, guest);
  // On a 32-bit screen masks of depth 1 or 32 pass and one of depth 8 does not; the two masks may
  // differ from each other.
  auto depthFits = [&](uint32_t d) { return d == 1 || d == depth; };
  if (e == nullptr || depth < 8 || !SVGAEmulate_SizeAllowed(width, height, depth) ||
      !depthFits(andDepth) || !depthFits(xorDepth)) {
    Warn("SVGAEmulate: cursor %u of %ux%u (masks at depth %u and %u, screen %u) refused\n",
         id, width, height, andDepth, xorDepth, depth);
    return false;
  }
  CursorObject *c = nullptr;
  if (e->type == SVGA_OBJECT_CURSOR && e->data != nullptr) {
    c = static_cast<CursorObject *>(e->data);
    // A cursor of other dimensions or depth cannot be reused, because its mask buffers have the
    // wrong size.
    if (c->width != width || c->height != height || c->depth != depth) c = nullptr;
  }
  if (c == nullptr) {
    // Twice the image size, for the two masks. As in ImageEntry, this comes before the old object
    // is freed.
    if (!WithinBudget(e, 2 * SVGAEmulate_RowBytes(width, depth) * height)) return false;
    FreeEntry(e);
    c = static_cast<CursorObject *>(calloc(1, sizeof(CursorObject)));
    if (c == nullptr || !AllocImage(&c->andMask, width, height, depth) ||
        !AllocImage(&c->xorMask, width, height, depth)) {
      if (c != nullptr) {
        // The structure was zeroed, so a mask that was not allocated has NULL bits. The XOR mask
        // is the last allocation, so on failure it has nothing to free.
        FreeImageBits(&c->andMask);
        free(c);
      }
      Warn("SVGAEmulate: no memory for cursor %u of %ux%u; refused\n", id, width, height);
      return false;
    }
    *e = SVGAObject{SVGA_OBJECT_CURSOR, c};
  }
  // Set on reuse as well, since a redefinition of the same size may still move the hot spot.
  c->hotX = hotX;
  c->hotY = hotY;
  c->width = width;
  c->height = height;
  c->depth = depth;
  FillMask(&c->andMask, andMask, andDepth);
  FillMask(&c->xorMask, xorMask, xorDepth);
  return true;
}

void SVGAEmulate_FreeObject(SVGAState *, uint32_t id) { FreeEntry(Entry(id, true)); }
void SVGAEmulate_FreeInternalObject(SVGAState *, uint32_t id) { FreeEntry(Entry(id, false)); }
void SVGAEmulate_FreeHook(uint32_t id, bool guest) { FreeEntry(Entry(id, guest)); }

// Showing restores the old background, saves the new one and then draws the masks; hiding only
// restores. The output rectangle tells the caller what to redraw, and a width or height of 0 means
// nothing.
void SVGAEmulate_DisplayCursor(SVGAState *s, bool fullScreen, uint32_t id, bool visible,
                               int32_t x, int32_t y, int32_t *rx, int32_t *ry, int32_t *rw,
                               int32_t *rh) {
  *rx = *ry = *rw = *rh = 0;
  const SVGAObject *e = Entry(id, true);
  if (e == nullptr || e->type != SVGA_OBJECT_CURSOR || e->data == nullptr) {
    if (visible) Warn("SVGAEmulate_DisplayCursor: Object not of cursor type\n");
    return;
  }
  const CursorObject &c = *static_cast<const CursorObject *>(e->data);
  Target t;
  if (!TargetFor(s, fullScreen, &t)) return;
  // The hot spot, not the corner, lies at (x, y). With x = 5 and hotX = 8 the cursor starts at -3;
  // clipping then gives mx = 3, the first mask column to draw.
  Rect r = {(int64_t)x - c.hotX, (int64_t)y - c.hotY, c.width, c.height};
  int64_t mx, my;
  const bool onScreen = ClipToTarget(t, &r, &mx, &my);
  *rx = (int32_t)std::clamp<int64_t>(r.x, INT32_MIN, INT32_MAX);
  *ry = (int32_t)std::clamp<int64_t>(r.y, INT32_MIN, INT32_MAX);
  if (!onScreen) return;
  Rect out = r;
  if (visible) {
    // The masks are read with the screen's pixel size, so their depth has to match it.
    if (c.depth != (uint32_t)t.bytesPerPixel * 8) {
      Warn("SVGAEmulate: cursor %u of depth %u on a screen of %d bits per pixel; not drawn\n",
           id, c.depth, t.bytesPerPixel * 8);
      return;
    }
    if (HasSaved(s)) {
      // Taken before PutBack clears it. The union makes the redraw cover both the place the cursor
      // left and the one it now occupies.
      Rect saved = SavedRect(s, t);
      if (saved.w > 0 && saved.h > 0) out = Union(out, saved);
      PutBack(s, t);
    }
    // Without a saved background the cursor could not be removed again, so it is not drawn.
    if (!SaveUnder(s, t, c, r)) return;
    // AND must come before XOR. A pixel with AND ones and XOR zero keeps the screen, AND zero and
    // XOR colour shows that colour, and ones in both invert the screen.
    Raster_ROPTileRect(t.base, t.bytesPerLine, c.andMask.bits, c.andMask.bytesPerRow,
                       t.bytesPerPixel, (uint32_t)mx, (uint32_t)my, c.width, c.height,
                       RASTER_ROP_AND, (uint32_t)r.x, (uint32_t)r.y, (uint32_t)r.w, (uint32_t)r.h);
    Raster_ROPTileRect(t.base, t.bytesPerLine, c.xorMask.bits, c.xorMask.bytesPerRow,
                       t.bytesPerPixel, (uint32_t)mx, (uint32_t)my, c.width, c.height,
                       RASTER_ROP_XOR, (uint32_t)r.x, (uint32_t)r.y, (uint32_t)r.w, (uint32_t)r.h);
  } else {
    if (!HasSaved(s)) {
      *rx = *ry = 0;
      return;
    }
    // Read first, because PutBack sets the saved size to 0.
    out = SavedRect(s, t);
    PutBack(s, t);
  }
  *rx = (int32_t)out.x;
  *ry = (int32_t)out.y;
  *rw = (int32_t)std::max<int64_t>(out.w, 0);
  *rh = (int32_t)std::max<int64_t>(out.h, 0);
}
