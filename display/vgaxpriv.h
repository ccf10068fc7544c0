// VGAXPriv: the VGA X back end's private record, shared by its two files (vgax.cpp: the
// window, the images, the colour cells and the pixmaps; vgaxdraw.cpp: the fonts and the
// drawing slots).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstdint>

#include "display/vga.h"
#include "display/vgarender.h"
#include "display/vgax.h"

namespace vgaxpriv {

constexpr int32_t kW = VGA_SCREEN_WIDTH;
constexpr int32_t kH = VGA_SCREEN_HEIGHT;
constexpr int kGlyphRows = 32;
constexpr int kFontRows = 256 * kGlyphRows;  // 8192: one map's glyphs
constexpr int kFontWidth = 9;
constexpr int kFontBytesPerRow = 2;
constexpr int kLineGraphicsFirst = 0xC0, kLineGraphicsLast = 0xDF;
constexpr int kStippleBand = 32;  // mask rows put at once
constexpr int kStippleBytesPerRow = (kW + 7) / 8;

// Where the colours of one pixel table live in PseudoColor: the cells taken in a
// colormap, which is the screen's default one or one of our own.
struct CellSet {
  Colormap colormap;
  bool privateColormap;
  int count;  // cells taken, 0 none
  unsigned long cells[VGA_DAC_ENTRIES];
};

struct VGAXBackend {
  Display *display;
  Window window;
  GC gc;
  bool pseudo;
  VGAColorScale scale[3];
  // The pixel values the renderers use: the front end's buffer in TrueColor, the cells
  // in PseudoColor.
  uint32_t *pixels16, *pixels256;
  uint32_t cellValues[VGA_PIXEL_VALUES];
  CellSet set16, set256;  // set256 may be the very cells of set16 (shared16)
  bool shared16;
  // The main image.
  XImage *image;
  bool imageByXlib;
  bool shm;
  XShmSegmentInfo shmInfo;
  bool attached;
  uint8_t *data;  // the image's pixels: the segment or our own memory
  // A second frame of the main image's format, only without shared memory: the
  // 256-colour modes render there first, so that only changed pixels are put.
  uint8_t *scratch;
  // Without shared memory the 16-colour modes go out as one-bit masks, one colour at a
  // time: the values of the box (one byte a pixel), a band of mask rows, the stipple
  // pixmap they are put into and the GCs that put and fill.
  uint8_t *values;
  uint8_t stippleBits[16][kStippleBand * kStippleBytesPerRow];  // a band's mask per colour
  XImage *stippleImage;
  Pixmap stipple;
  GC stippleGC, stipplePutGC;
  // Text cells filled straight into the window are not in the main image: until a
  // whole picture is rendered again, the image says nothing about what the window shows.
  bool imageStale;
  int32_t bitsPerPixel, bytesPerLine;
  // The font pixmaps of character maps A and B, with their GCs and the colours last set.
  Pixmap font[2];
  GC fontGC[2];
  int64_t fontFg[2], fontBg[2];
  GC fontWriteGC;
  XImage *fontImage;
  uint8_t fontBits[kFontRows * kFontBytesPerRow];
  bool fontsLoaded;
  uint32_t fontKey;  // the maps, ninth column and line graphics the pixmaps were made for
  int32_t cursorColumn, cursorRow;
  VGAXCounters counters;
};

}  // namespace vgaxpriv

// The record between power-on and power-off, NULL otherwise.
vgaxpriv::VGAXBackend *VGAXBackendGet(void);
// The main image (or another frame of its format) as the renderers' target.
VGARenderTarget VGAXTarget(vgaxpriv::VGAXBackend *b, uint8_t *pixels);
// Puts a rectangle of the main image at the same place in the window, cut to the picture
// and to the image.
void VGAXPutRect(vgaxpriv::VGAXBackend *b, const VGAState *s, const VGAPixelRect &r);
void VGAXPutRect(vgaxpriv::VGAXBackend *b, const VGAState *s, int64_t x, int64_t y, int64_t w,
                 int64_t h);

// The drawing slots (vgaxdraw.cpp).
void VGAXDrawChar(VGAState *s, uint32_t character, uint32_t attribute, int32_t column,
                  int32_t row);
void VGAXDrawCursor(VGAState *s, int32_t column, int32_t row);
bool VGAXDrawPlanar(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
bool VGAXDraw256(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
bool VGAXDrawCGA(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
