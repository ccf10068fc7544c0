// SVGAEmulate: the SVGA two-dimensional commands drawn into frame-buffer memory.
//
// Owns the guest's offscreen objects (bitmaps, pixmaps, cursors) kept in the object tables
// of the front end's module record (display/svga.h): 500 guest entries by the guest's
// object id, 32 internal ones, of which entry 1 holds the last bitmap expanded to screen
// depth and entry 2 the pixels saved under the software cursor. It draws fills, copies,
// tiles of pixmaps and bitmaps and the software cursor through the raster library, so
// that the frame buffer always holds the picture whatever the back end drew on its own.
//
// Every drawing routine reads the guest mode once, checks it against the mapped frame
// buffer (SVGAUI_ReadGeometry) and clips every rectangle to the guest screen in 64 bits,
// whatever its caller did: the routines never write outside the picture. Object sizes come
// from the guest and are refused beyond SVGA_MAX_OBJECT_BYTES, all of them together beyond
// SVGA_MAX_STORED_BYTES; an allocation that fails
// refuses the object with a log line instead of ending the program.
#pragma once

#include <cstdint>

#include "display/svga.h"
#include "display/svgacursor.h"

// Object types of an object-table entry.
enum SVGAObjectType : uint32_t {
  SVGA_OBJECT_NONE = 0,
  SVGA_OBJECT_BITMAP = 1,
  SVGA_OBJECT_PIXMAP = 2,
  SVGA_OBJECT_CURSOR = 3,
};

// Internal entries with a fixed use.
constexpr uint32_t SVGA_INTERNAL_EXPANDED_BITMAP = 1;
constexpr uint32_t SVGA_INTERNAL_SAVE_UNDER = 2;

// The largest object (or one cursor mask) kept: as large as the largest host frame buffer,
// which is more than any picture a guest draws from; it bounds what a guest can make us
// allocate, and a bitmap is refused for drawing when its expansion to screen depth would
// pass it.
constexpr uint64_t SVGA_MAX_OBJECT_BYTES = SVGA_MAX_HOST_FB;
// All objects together: eight of the largest. A guest that keeps defining large objects
// under new ids is refused beyond it instead of exhausting the program's memory.
constexpr uint64_t SVGA_MAX_STORED_BYTES = 8 * SVGA_MAX_OBJECT_BYTES;

// Bytes of one row of an image of that width and depth, rows padded to 32 bits.
uint64_t SVGAEmulate_RowBytes(uint64_t width, uint64_t depth);
// Whether an object of that size and depth may be kept: width and height from 1 to
// SVGA_MAX_DIMENSION, depth 1, 8, 16, 24 or 32, and at most SVGA_MAX_OBJECT_BYTES.
bool SVGAEmulate_SizeAllowed(uint32_t width, uint32_t height, uint32_t depth);

// An image as kept in a bitmap or pixmap object (bitmaps have depth 1).
struct SVGAImage {
  uint32_t width, height, depth;
  uint32_t bytesPerRow;
  uint8_t *bits;  // bytesPerRow x height
};
// The image of an entry of that type, NULL when the entry holds something else.
const SVGAImage *SVGAEmulate_Image(uint32_t id, bool guest, SVGAObjectType type);
// The same, for filling its bits in place (the transfers of a restore).
SVGAImage *SVGAEmulate_MutableImage(uint32_t id, bool guest, SVGAObjectType type);

// A cursor: both masks at the depth it was made at (the screen's bits per pixel then).
struct SVGACursorObject {
  uint32_t hotX, hotY, width, height, depth;
  SVGAImage andMask, xorMask;
};
// The cursor of an entry, NULL when the entry holds something else.
SVGACursorObject *SVGAEmulate_Cursor(uint32_t id, bool guest);

// --- Drawing (the full-screen flag selects the full-screen frame buffer) ---

void SVGAEmulate_RectFill(SVGAState *state, bool fullScreen, uint32_t colour, int32_t x,
                          int32_t y, int32_t width, int32_t height);
void SVGAEmulate_RectCopy(SVGAState *state, bool fullScreen, int32_t srcX, int32_t srcY,
                          int32_t dstX, int32_t dstY, int32_t width, int32_t height);
void SVGAEmulate_RectROPFill(SVGAState *state, bool fullScreen, uint32_t colour, int32_t rop,
                             int32_t x, int32_t y, int32_t width, int32_t height);
void SVGAEmulate_RectROPCopy(SVGAState *state, bool fullScreen, int32_t srcX, int32_t srcY,
                             int32_t rop, int32_t dstX, int32_t dstY, int32_t width,
                             int32_t height);
void SVGAEmulate_RectPixmapCopy(SVGAState *state, bool fullScreen, uint32_t id, int32_t srcX,
                                int32_t srcY, int32_t dstX, int32_t dstY, int32_t width,
                                int32_t height);
void SVGAEmulate_RectPixmapFill(SVGAState *state, bool fullScreen, uint32_t id, int32_t x,
                                int32_t y, int32_t width, int32_t height);
void SVGAEmulate_RectROPPixmapCopy(SVGAState *state, bool fullScreen, uint32_t id,
                                   int32_t srcX, int32_t srcY, int32_t rop, int32_t dstX,
                                   int32_t dstY, int32_t width, int32_t height);
void SVGAEmulate_RectROPPixmapFill(SVGAState *state, bool fullScreen, uint32_t id,
                                   int32_t rop, int32_t x, int32_t y, int32_t width,
                                   int32_t height);
void SVGAEmulate_RectBitmapCopy(SVGAState *state, bool fullScreen, uint32_t id, uint32_t fg,
                                uint32_t bg, int32_t srcX, int32_t srcY, int32_t dstX,
                                int32_t dstY, int32_t width, int32_t height);
void SVGAEmulate_RectBitmapFill(SVGAState *state, bool fullScreen, uint32_t id, uint32_t fg,
                                uint32_t bg, int32_t x, int32_t y, int32_t width,
                                int32_t height);
void SVGAEmulate_RectROPBitmapCopy(SVGAState *state, bool fullScreen, uint32_t id,
                                   uint32_t fg, uint32_t bg, int32_t srcX, int32_t srcY,
                                   int32_t rop, int32_t dstX, int32_t dstY, int32_t width,
                                   int32_t height);
void SVGAEmulate_RectROPBitmapFill(SVGAState *state, bool fullScreen, uint32_t id,
                                   uint32_t fg, uint32_t bg, int32_t rop, int32_t x,
                                   int32_t y, int32_t width, int32_t height);

// --- Objects ---

// Store an object in the guest table (guest true) or the internal one; bits NULL makes it
// without its bits (zero). False, with a log line, when the id, size or depth is refused
// or memory is short.
bool SVGAEmulate_DefineBitmap(SVGAState *state, uint32_t id, bool guest, uint32_t width,
                              uint32_t height, const uint32_t *bits);
bool SVGAEmulate_DefinePixmap(SVGAState *state, uint32_t id, bool guest, uint32_t width,
                              uint32_t height, uint32_t depth, const uint32_t *bits);
// One row of a guest object; after the last row the define operation, when given, gets
// the whole object.
using SVGADefineBitmapOp = void (*)(SVGAState *state, uint32_t id, int32_t width,
                                    int32_t height, const uint32_t *bits);
using SVGADefinePixmapOp = void (*)(SVGAState *state, uint32_t id, int32_t width,
                                    int32_t height, int32_t depth, const uint32_t *bits);
void SVGAEmulate_DefineBitmapScanline(SVGAState *state, uint32_t id, uint32_t width,
                                      uint32_t height, uint32_t line, const uint32_t *rowBits,
                                      SVGADefineBitmapOp define);
void SVGAEmulate_DefinePixmapScanline(SVGAState *state, uint32_t id, uint32_t width,
                                      uint32_t height, uint32_t depth, uint32_t line,
                                      const uint32_t *rowBits, SVGADefinePixmapOp define);
// A cursor at the screen's bits per pixel; a mask of depth 1 is expanded (1 bits all ones),
// one at screen depth copied, a NULL mask leaves the bits as they are.
bool SVGAEmulate_DefineCursor(SVGAState *state, uint32_t id, bool guest, uint32_t hotX,
                              uint32_t hotY, uint32_t width, uint32_t height,
                              const uint32_t *andMask, uint32_t andDepth,
                              const uint32_t *xorMask, uint32_t xorDepth);
void SVGAEmulate_FreeObject(SVGAState *state, uint32_t id);
void SVGAEmulate_FreeInternalObject(SVGAState *state, uint32_t id);

// Draws (visible) or takes away the software cursor and answers the rectangle to redraw
// (width or height 0: nothing).
void SVGAEmulate_DisplayCursor(SVGAState *state, bool fullScreen, uint32_t id, bool visible,
                               int32_t x, int32_t y, int32_t *rectX, int32_t *rectY,
                               int32_t *rectWidth, int32_t *rectHeight);

// Log lines the routines write between two calls of SVGAEmulate_TakeWarnings; the lines
// past it are counted and not written.
constexpr uint32_t SVGA_EMULATE_MAX_WARNINGS = 32;
// How many lines were left out since the last call; starts counting anew. The FIFO pass
// calls it once a pass.
uint32_t SVGAEmulate_TakeWarnings(void);

// Frees the software data of one object (the front end's freeObject hook).
void SVGAEmulate_FreeHook(uint32_t id, bool guest);
