// SVGAXPriv: the X back end's private record, shared by its two files (svgax.cpp: images,
// window, colormap, cursor; svgaxdraw.cpp: GC cache, drawing slots, draw queue).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstdint>

#include "display/svgax.h"
#include "display/xinfo.h"

constexpr int SVGAX_GC_CACHE_SIZE = 4;
constexpr int SVGAX_MAX_SEGMENTS = 4;

struct SVGAXGCEntry {
  bool used;
  bool clipped;
  int32_t function;
  int64_t foreground;  // -1 matches any
  int64_t third;       // plane mask, or line width for paths; -1 matches any
  GC gc;
  uint64_t stamp;
};

struct SVGAXSegment {
  int shmid;
  uint8_t *address;  // where the segment is attached in this process
  uint64_t size;
  bool attachedToServer;
  XShmSegmentInfo info;
  XImage *image;  // pixelsPerLine x lines at address (+ offset for segment 0)
  uint32_t lines;
};

struct SVGAXBackend {
  Display *display;
  Window window;
  GC gc;  // the default GC
  SVGAXGCEntry cache[SVGAX_GC_CACHE_SIZE];
  bool exposed;
  bool pseudo;
  Colormap colormap;
  SVGAXColorScale scale;
  // The frame-buffer images.
  XImage *image;      // the plain image (data set before each put)
  bool imageByXlib;   // made by XCreateImage (destroyed with XDestroyImage)
  bool imagesDestroyed;
  SVGAXSegment segments[SVGAX_MAX_SEGMENTS];
  int32_t segmentCount;  // > 0: shared-memory images in use
  uint8_t *sharedFB;     // segment 0's address
  uint64_t sharedBytes;  // bytes covered by the segments, contiguous from sharedFB
  // The cursor images and their GCs.
  XImage *andImage, *xorImage;
  uint8_t *andData, *xorData;
  uint64_t andCapacity, xorCapacity;
  GC andGC, xorGC;
  int32_t depth, bitsPerPixel, scanlinePad;
  // The full-screen frame buffer's geometry has been taken since power-on.
  bool fullScreenRecorded;
  SVGAXCounters counters;
};

// The record between power-on and power-off, NULL otherwise.
SVGAXBackend *SVGAXBackendGet(void);

// Frees the GCs of the cache (svgaxdraw.cpp).
void SVGAXFreeGCCache(SVGAXBackend *b);

// The drawing slots (svgaxdraw.cpp).
bool SVGAXRectFill(SVGAState *s, uint32_t colour, int32_t x, int32_t y, int32_t w, int32_t h);
bool SVGAXRectCopy(SVGAState *s, int32_t sx, int32_t sy, int32_t x, int32_t y, int32_t w,
                   int32_t h);
bool SVGAXRectROPFill(SVGAState *s, uint32_t colour, int32_t rop, int32_t x, int32_t y,
                      int32_t w, int32_t h);
bool SVGAXRectROPCopy(SVGAState *s, int32_t sx, int32_t sy, int32_t rop, int32_t x, int32_t y,
                      int32_t w, int32_t h);
// The slots 19, 20, 28 and 29 of one full-screen method (svgaxdraw.cpp): each variant
// draws in the window outside full-screen drawing and with that method's requests in it.
// Empty slots (the DGA 2.0 raster ops) leave the work to the software emulation.
struct SVGAXDrawSlots {
  decltype(SVGAOps::rectFill) rectFill;
  decltype(SVGAOps::rectCopy) rectCopy;
  decltype(SVGAOps::rectROPFill) rectROPFill;
  decltype(SVGAOps::rectROPCopy) rectROPCopy;
};
const SVGAXDrawSlots *SVGAXDrawSlotsFor(XInfoBackend backend);
// The ternary raster operation of XiGFullScreen for an X function (0-15).
uint32_t SVGAXXiGRop(int32_t function);

// SyncFB inside the draw queue: waits for the X server, so that a shared-memory put still
// queued has read the frame buffer before a copy reads the window.
void SVGAXSyncFBForQueue(SVGAState *s);
