// The X back end's drawing: the GC cache, the accelerated fills and copies in the
// window, the QEL process's draw queue and the exposures of the SVGA window.
#include <algorithm>
#include <cstring>

#include "display/svga.h"
#include "display/svgaqueue.h"
#include "display/svgashared.h"
#include "display/svgax.h"
#include "display/svgaxpriv.h"
#include "display/xinfo.h"
#include "display/xfsops.h"
#include "foundation/log.h"

namespace {

using svgashared::Load;
using svgashared::Reg;
using svgashared::Store;
using namespace svgaqueue;

uint64_t useCounter = 1;

// Points of one polyline request: a line path of any length goes out in pieces of this
// many points, consecutive pieces sharing their end point.
constexpr int kPathPoints = 99;

bool ValidRop(int32_t rop) { return rop >= 0 && rop <= 15; }

// A window rectangle that X can carry (16-bit coordinates and sizes): what a guest sends
// beyond it is cut away.
bool WindowRect(int64_t *x, int64_t *y, int64_t *w, int64_t *h) {
  if (*x < 0) *w += *x, *x = 0;
  if (*y < 0) *h += *y, *y = 0;
  *w = std::min<int64_t>(*w, SVGA_MAX_DIMENSION - *x);
  *h = std::min<int64_t>(*h, SVGA_MAX_DIMENSION - *y);
  return *w > 0 && *h > 0;
}

void SetClip(SVGAXBackend *b, SVGAXGCEntry *entry, const Entry &e, uint32_t at, int64_t count,
             int64_t ox = 0, int64_t oy = 0) {
  if (count < 1) {
    if (entry->clipped) XSetClipMask(b->display, entry->gc, None);
    entry->clipped = false;
    return;
  }
  XRectangle rects[(SVGA_DRAW_QUEUE_BYTES - kClipHeader) / kClipRect];
  int n = 0;
  for (int64_t i = 0; i < count; i++) {
    const uint32_t r = at + kClipHeader + (uint32_t)i * kClipRect;
    int64_t x1 = e.I16(r), y1 = e.I16(r + 2), x2 = e.I16(r + 4), y2 = e.I16(r + 6);
    int64_t w = x2 - x1, h = y2 - y1;
    // An empty or negative clip rectangle lets nothing through; X wants it as size 0.
    if (w < 0) w = 0;
    if (h < 0) h = 0;
    x1 = std::clamp<int64_t>(x1 + ox, INT16_MIN, INT16_MAX);
    y1 = std::clamp<int64_t>(y1 + oy, INT16_MIN, INT16_MAX);
    rects[n++] = {(short)x1, (short)y1, (unsigned short)std::min<int64_t>(w, 65535),
                  (unsigned short)std::min<int64_t>(h, 65535)};
  }
  XSetClipRectangles(b->display, entry->gc, 0, 0, rects, n, Unsorted);
  entry->clipped = true;
}

// The GC cache: an entry with the function and matching keys (-1 in foreground or third
// matches any) is a hit; a miss takes a free entry or the least recently used one and sets
// its values, so that a change of raster op or colour costs no new GC.
SVGAXGCEntry *CacheEntry(SVGAXBackend *b, int32_t function, int64_t foreground, int64_t third) {
  SVGAXGCEntry *found = nullptr;
  for (SVGAXGCEntry &e : b->cache) {
    if (e.used && e.function == function && (foreground < 0 || e.foreground == foreground) &&
        (third < 0 || e.third == third)) {
      found = &e;
      break;
    }
  }
  if (found != nullptr) {
    found->stamp = useCounter++;
    return found;
  }
  SVGAXGCEntry *victim = nullptr;
  for (SVGAXGCEntry &e : b->cache) {
    if (!e.used) {
      victim = &e;
      break;
    }
    if (victim == nullptr || e.stamp < victim->stamp) victim = &e;
  }
  if (victim->gc == nullptr) {
    victim->gc = XCreateGC(b->display, b->window, 0, nullptr);
    b->counters.gcsCreated++;
  }
  XGCValues values = {};
  unsigned long mask = GCFunction;
  values.function = function;
  if (foreground >= 0) {
    values.foreground = values.background = (unsigned long)foreground;
    mask |= GCForeground | GCBackground;
  }
  if (third >= 0) {
    values.line_width = (int)third;
    mask |= GCLineWidth;
  }
  XChangeGC(b->display, victim->gc, mask, &values);
  b->counters.gcChanges++;
  victim->used = true;
  victim->function = function;
  victim->foreground = foreground;
  victim->third = third;
  victim->stamp = useCounter++;
  return victim;
}

// An unclipped drawing with a cached GC: a clip left from a queue entry goes first.
GC Unclipped(SVGAXBackend *b, SVGAXGCEntry *entry) {
  if (entry->clipped) {
    XSetClipMask(b->display, entry->gc, None);
    entry->clipped = false;
  }
  return entry->gc;
}

bool Fill(SVGAState *, uint32_t colour, int32_t rop, int32_t x, int32_t y, int32_t w, int32_t h) {
  SVGAXBackend *b = SVGAXBackendGet();
  if (b == nullptr) return false;
  if (!ValidRop(rop)) return false;
  int64_t rx = x, ry = y, rw = w, rh = h;
  if (!WindowRect(&rx, &ry, &rw, &rh)) return true;
  GC gc = Unclipped(b, CacheEntry(b, rop, colour, -1));
  XFillRectangle(b->display, b->window, gc, (int)rx, (int)ry, (unsigned)rw, (unsigned)rh);
  b->counters.fills++;
  return true;
}

bool Copy(SVGAState *, int32_t sx, int32_t sy, int32_t rop, int32_t x, int32_t y, int32_t w,
          int32_t h) {
  SVGAXBackend *b = SVGAXBackendGet();
  if (b == nullptr) return false;
  if (!ValidRop(rop)) return false;
  // Exposures that are already queued reach the exposed flag before the window is read.
  XInfo_PumpEvents();
  if (SVGAXBackendGet() != b) return false;
  int64_t rsx = sx, rsy = sy, rx = x, ry = y, rw = w, rh = h;
  if (rsx < 0 || rsy < 0 || rsx + rw > SVGA_MAX_DIMENSION || rsy + rh > SVGA_MAX_DIMENSION ||
      !WindowRect(&rx, &ry, &rw, &rh) || rx != x || ry != y) {
    // The FIFO cut the rectangle to the screen already; what remains outside X's range
    // is not drawn here but left to the frame buffer and an Update.
    return false;
  }
  GC gc = rop == GXcopy ? b->gc : Unclipped(b, CacheEntry(b, rop, -1, -1));
  XCopyArea(b->display, b->window, b->window, gc, (int)rsx, (int)rsy, (unsigned)rw, (unsigned)rh,
            (int)rx, (int)ry);
  b->counters.copies++;
  return true;
}


// --- Full-screen drawing ---

enum FSMethod { kFSDGA1, kFSDGA2, kFSXiG };

// The ternary raster operation (source and destination only) of each X function.
constexpr uint32_t kXiGRops[16] = {0x00, 0x88, 0x44, 0xCC, 0x22, 0xAA, 0x66, 0xEE,
                                   0x11, 0x99, 0x55, 0xDD, 0x33, 0xBB, 0x77, 0xFF};

bool FullScreenDrawing(const SVGAState *s) { return Load(s->dgaActive) != 0; }

FSMethod MethodInUse(void) {
  switch (XInfo_Get()->backend) {
    case XINFO_BACKEND_XIG: return kFSXiG;
    case XINFO_BACKEND_DGA2: return kFSDGA2;
    default: return kFSDGA1;
  }
}

// A rectangle of screen coordinates (the origin added) with the source of a copy. The
// requests carry 16-bit fields, and the origin is shared memory: what lies outside
// 0..SVGA_MAX_DIMENSION on either side is cut, the other side moving with it.
struct FSRect {
  int64_t sx, sy, x, y, w, h;
};

bool CutScreenRect(FSRect *r) {
  auto cut = [](int64_t *a, int64_t *b, int64_t *len) {
    const int64_t low = std::min(*a, *b);
    if (low < 0) {
      *a -= low;
      *b -= low;
      *len += low;
    }
    *len = std::min<int64_t>({*len, SVGA_MAX_DIMENSION - *a, SVGA_MAX_DIMENSION - *b});
  };
  cut(&r->x, &r->sx, &r->w);
  cut(&r->y, &r->sy, &r->h);
  return r->w > 0 && r->h > 0;
}

void FSFill(SVGAXBackend *b, FSMethod method, GC gc, int32_t rop, uint32_t colour, FSRect r) {
  if (!CutScreenRect(&r)) return;
  const XInfo *x = XInfo_Get();
  const XFSOps *ops = XFS_Ops();
  switch (method) {
    case kFSDGA1:
      ops->dga1AccelFill(b->display, x->screen, x->root, gc, (int)r.x, (int)r.y, (unsigned)r.w,
                         (unsigned)r.h);
      break;
    case kFSDGA2:
      ops->dga2FillRectangle(b->display, x->screen, (int32_t)r.x, (int32_t)r.y, (uint32_t)r.w,
                             (uint32_t)r.h, colour);
      break;
    case kFSXiG: {
      const XiGAccelBlock block = {kXiGRops[rop & 15], 0xFFFFFFFFu, colour, (int16_t)r.x,
                                   (int16_t)r.y, (int16_t)r.w, (int16_t)r.h, 0, 0};
      ops->xigAccel(b->display, x->screen, &block);
      break;
    }
  }
  b->counters.fills++;
}

void FSCopy(SVGAXBackend *b, FSMethod method, GC gc, int32_t rop, FSRect r) {
  if (!CutScreenRect(&r)) return;
  const XInfo *x = XInfo_Get();
  const XFSOps *ops = XFS_Ops();
  switch (method) {
    case kFSDGA1:
      ops->dga1AccelCopy(b->display, x->screen, x->root, gc, (int)r.sx, (int)r.sy, (unsigned)r.w,
                         (unsigned)r.h, (int)r.x, (int)r.y);
      break;
    case kFSDGA2:
      ops->dga2CopyArea(b->display, x->screen, (int32_t)r.sx, (int32_t)r.sy, (uint32_t)r.w,
                        (uint32_t)r.h, (int32_t)r.x, (int32_t)r.y);
      break;
    case kFSXiG: {
      const XiGAccelBlock block = {kXiGRops[rop & 15] | XFS_XIG_ACCEL_SCREEN_COPY, 0xFFFFFFFFu, 0,
                                   (int16_t)r.x, (int16_t)r.y, (int16_t)r.w, (int16_t)r.h,
                                   (int16_t)r.sx, (int16_t)r.sy};
      ops->xigAccel(b->display, x->screen, &block);
      break;
    }
  }
  b->counters.copies++;
}

// One accelerated slot: in the window outside full-screen drawing, else the method's
// request at the screen position of the guest's rectangle.
bool FSSlotFill(SVGAState *s, FSMethod method, uint32_t colour, int32_t rop, int32_t x, int32_t y,
                int32_t w, int32_t h) {
  if (!FullScreenDrawing(s)) return Fill(s, colour, rop, x, y, w, h);
  SVGAXBackend *b = SVGAXBackendGet();
  if (b == nullptr || !ValidRop(rop)) return false;
  GC gc = method == kFSDGA1 ? Unclipped(b, CacheEntry(b, rop, colour, -1)) : nullptr;
  const int64_t ox = Load(s->originX), oy = Load(s->originY);
  FSFill(b, method, gc, rop, colour, FSRect{0, 0, x + ox, y + oy, w, h});
  return true;
}

bool FSSlotCopy(SVGAState *s, FSMethod method, int32_t sx, int32_t sy, int32_t rop, int32_t x,
                int32_t y, int32_t w, int32_t h) {
  if (!FullScreenDrawing(s)) return Copy(s, sx, sy, rop, x, y, w, h);
  SVGAXBackend *b = SVGAXBackendGet();
  if (b == nullptr || !ValidRop(rop)) return false;
  GC gc = method == kFSDGA1 ? (rop == GXcopy ? b->gc : Unclipped(b, CacheEntry(b, rop, -1, -1)))
                            : nullptr;
  const int64_t ox = Load(s->originX), oy = Load(s->originY);
  FSCopy(b, method, gc, rop, FSRect{sx + ox, sy + oy, x + ox, y + oy, w, h});
  return true;
}

template <FSMethod M>
bool SlotFill(SVGAState *s, uint32_t colour, int32_t x, int32_t y, int32_t w, int32_t h) {
  return FSSlotFill(s, M, colour, GXcopy, x, y, w, h);
}
template <FSMethod M>
bool SlotCopy(SVGAState *s, int32_t sx, int32_t sy, int32_t x, int32_t y, int32_t w, int32_t h) {
  return FSSlotCopy(s, M, sx, sy, GXcopy, x, y, w, h);
}
template <FSMethod M>
bool SlotROPFill(SVGAState *s, uint32_t colour, int32_t rop, int32_t x, int32_t y, int32_t w,
                 int32_t h) {
  return FSSlotFill(s, M, colour, rop, x, y, w, h);
}
template <FSMethod M>
bool SlotROPCopy(SVGAState *s, int32_t sx, int32_t sy, int32_t rop, int32_t x, int32_t y,
                 int32_t w, int32_t h) {
  return FSSlotCopy(s, M, sx, sy, rop, x, y, w, h);
}

constexpr SVGAXDrawSlots kDGA1Slots = {SlotFill<kFSDGA1>, SlotCopy<kFSDGA1>, SlotROPFill<kFSDGA1>,
                                       SlotROPCopy<kFSDGA1>};
// DGA 2.0 has no raster operations: those fills and copies are drawn in memory.
constexpr SVGAXDrawSlots kDGA2Slots = {SlotFill<kFSDGA2>, SlotCopy<kFSDGA2>, nullptr, nullptr};
constexpr SVGAXDrawSlots kXiGSlots = {SlotFill<kFSXiG>, SlotCopy<kFSXiG>, SlotROPFill<kFSXiG>,
                                      SlotROPCopy<kFSXiG>};

// The parts of a queued rectangle that its clip list lets through, each drawn with one
// request; an empty list lets the whole rectangle through.
template <typename DrawFn>
void ForEachClipPart(const Entry &e, uint32_t at, int64_t count, FSRect whole, int64_t ox,
                     int64_t oy, DrawFn draw) {
  if (count < 1) {
    draw(whole);
    return;
  }
  for (int64_t i = 0; i < count; i++) {
    const uint32_t r = at + kClipHeader + (uint32_t)i * kClipRect;
    const int64_t cx1 = std::max<int64_t>(e.I16(r) + ox, whole.x);
    const int64_t cy1 = std::max<int64_t>(e.I16(r + 2) + oy, whole.y);
    const int64_t cx2 = std::min<int64_t>(e.I16(r + 4) + ox, whole.x + whole.w);
    const int64_t cy2 = std::min<int64_t>(e.I16(r + 6) + oy, whole.y + whole.h);
    if (cx1 >= cx2 || cy1 >= cy2) continue;
    draw(FSRect{whole.sx + (cx1 - whole.x), whole.sy + (cy1 - whole.y), cx1, cy1, cx2 - cx1,
                cy2 - cy1});
  }
}

// Before a queued request: XiGFullScreen draws behind the X requests already sent, DGA
// 2.0 behind its own.
void FSQueueSync(SVGAXBackend *b, FSMethod method) {
  if (method == kFSXiG) XSync(b->display, False);
  if (method == kFSDGA2) XFS_Ops()->dga2Sync(b->display, XInfo_Get()->screen);
}

// --- Draw queue ---

// The clip list at `at`: its count, or -1 when the rectangles do not fit the entry.
int64_t ClipCount(const Entry &e, uint32_t at) {
  if ((uint64_t)at + kClipHeader > e.size) return -1;
  uint64_t count = e.U32(at + 4);
  if (count == 0) return 0;
  if ((uint64_t)at + kClipHeader + count * kClipRect > e.size) return -1;
  return (int64_t)count;
}

void QueueFill(SVGAState *s, SVGAXBackend *b, const Entry &e) {
  const int32_t rop = QueueRop(e.U32(kFillRop));
  const int64_t count = ClipCount(e, kFillClip);
  if (rop < 0 || count < 0) {
    Log_Warning("SVGAX draw-queue fill with raster op %u or a clip list past its end; "
                "skipped\n", e.U32(kFillRop));
    return;
  }
  SVGAXGCEntry *entry = CacheEntry(b, rop, e.U32(kFillColour), -1);
  if (FullScreenDrawing(s)) {
    const int64_t ox = Load(s->originX), oy = Load(s->originY);
    const FSMethod method = MethodInUse();
    SetClip(b, entry, e, kFillClip, count, ox, oy);
    FSQueueSync(b, method);
    const int64_t x1 = e.I16(8) + ox, y1 = e.I16(10) + oy;
    const FSRect whole = {0, 0, x1, y1, e.I16(12) + ox - x1, e.I16(14) + oy - y1};
    // XiGFullScreen and DGA 2.0 fill with the colour alone; DGA 1.x with the GC.
    ForEachClipPart(e, kFillClip, count, whole, ox, oy, [&](const FSRect &part) {
      FSFill(b, method, entry->gc, GXcopy, e.U32(kFillColour), part);
    });
    return;
  }
  SetClip(b, entry, e, kFillClip, count);
  int64_t x = e.I16(8), y = e.I16(10), w = (int64_t)e.I16(12) - x, h = (int64_t)e.I16(14) - y;
  if (!WindowRect(&x, &y, &w, &h)) return;
  XFillRectangle(b->display, b->window, entry->gc, (int)x, (int)y, (unsigned)w, (unsigned)h);
  b->counters.fills++;
}

void QueueCopy(SVGAState *s, SVGAXBackend *b, const Entry &e) {
  const int64_t x1 = e.I16(8), y1 = e.I16(10), x2 = e.I16(12), y2 = e.I16(14);
  if (b->exposed) {
    // The window may not hold the source any more: the frame buffer does.
    SVGAX_Update(s, (int32_t)x1, (int32_t)y1, (int32_t)x2, (int32_t)y2);
    return;
  }
  const int32_t rop = QueueRop(e.U32(kCopyRop));
  const int64_t count = ClipCount(e, kCopyClip);
  if (rop < 0 || count < 0) {
    Log_Warning("SVGAX draw-queue copy with raster op %u or a clip list past its end; "
                "skipped\n", e.U32(kCopyRop));
    return;
  }
  const bool fullScreen = FullScreenDrawing(s);
  const int64_t ox = fullScreen ? Load(s->originX) : 0, oy = fullScreen ? Load(s->originY) : 0;
  GC gc = b->gc;
  if (count > 0) {
    SVGAXGCEntry *entry = CacheEntry(b, rop, -1, -1);
    SetClip(b, entry, e, kCopyClip, count, ox, oy);
    gc = entry->gc;
  } else if (rop != GXcopy) {
    gc = Unclipped(b, CacheEntry(b, rop, -1, -1));
  }
  if (fullScreen) {
    const FSMethod method = MethodInUse();
    FSQueueSync(b, method);
    const FSRect whole = {e.I16(16) + ox, e.I16(18) + oy, x1 + ox, y1 + oy, x2 - x1, y2 - y1};
    ForEachClipPart(e, kCopyClip, count, whole, ox, oy,
                    [&](const FSRect &part) { FSCopy(b, method, gc, GXcopy, part); });
    return;
  }
  SVGAXSyncFBForQueue(s);
  if (Load(s->drawQueueLength) == 0) return;
  XInfo_PumpEvents();
  if (SVGAXBackendGet() != b) return;
  const int64_t sx = e.I16(16), sy = e.I16(18);
  const int64_t w = x2 - x1, h = y2 - y1;
  if (w <= 0 || h <= 0) return;
  XCopyArea(b->display, b->window, b->window, gc, (int)sx, (int)sy, (unsigned)w, (unsigned)h,
            (int)x1, (int)y1);
  b->counters.copies++;
}

void DrawLines(SVGAXBackend *b, GC gc, XPoint *points, int n) {
  if (n < 2) return;
  XDrawLines(b->display, b->window, gc, points, n, CoordModeOrigin);
  b->counters.lines++;
}

void QueuePath(SVGAXBackend *b, const Entry &e) {
  if (e.size < kPathClip) return;
  const int32_t rop = QueueRop(e.U32(kPathRop));
  const int64_t count = ClipCount(e, kPathClip);
  const uint64_t data = e.U32(kPathData);
  if (rop < 0 || count < 0 || data + kPathHeader > e.size) {
    Log_Warning("SVGAX draw-queue path with raster op %u, a clip list or path data past its "
                "end; skipped\n", e.U32(kPathRop));
    return;
  }
  // Wide lines beyond the screen's size draw nothing a guest could mean.
  const uint32_t width = std::min<uint32_t>(e.U32(kPathWidth), SVGA_MAX_DIMENSION);
  SVGAXGCEntry *entry = CacheEntry(b, rop, e.U32(kPathColour), width);
  SetClip(b, entry, e, kPathClip, count);
  const uint64_t segments = e.U32((uint32_t)data + 4);
  uint64_t at = data + kPathHeader;
  // One segment of two points: one line.
  if (segments == 1 && at + kSegmentHeader + 2 * kPoint <= e.size &&
      e.U32((uint32_t)at + 4) == 2) {
    const uint32_t p = (uint32_t)at + kSegmentHeader;
    XDrawLine(b->display, b->window, entry->gc, e.I16(p), e.I16(p + 2), e.I16(p + 4),
              e.I16(p + 6));
    b->counters.lines++;
    return;
  }
  XPoint points[kPathPoints + 1];
  int n = 0;
  XPoint start = {0, 0};
  for (uint64_t sIndex = 0; sIndex < segments; sIndex++) {
    if (at + kSegmentHeader > e.size) break;
    const uint32_t flags = e.U32((uint32_t)at);
    const uint64_t pointCount = e.U32((uint32_t)at + 4);
    at += kSegmentHeader;
    if (at + pointCount * kPoint > e.size) break;
    for (uint64_t i = 0; i < pointCount; i++, at += kPoint) {
      const XPoint pt = {(short)e.I16((uint32_t)at), (short)e.I16((uint32_t)at + 2)};
      if (i == 0 && (flags & kStartsLine)) {
        DrawLines(b, entry->gc, points, n);
        n = 0;
        start = pt;
      }
      if (n == kPathPoints) {
        DrawLines(b, entry->gc, points, n);
        points[0] = points[n - 1];
        n = 1;
      }
      points[n++] = pt;
    }
    if (flags & kClosesLine) {
      points[n++] = start;
      DrawLines(b, entry->gc, points, n);
      n = 0;
    } else if (flags & kEndsLine) {
      DrawLines(b, entry->gc, points, n);
      n = 0;
    }
  }
  DrawLines(b, entry->gc, points, n);
}

}  // namespace

const SVGAXDrawSlots *SVGAXDrawSlotsFor(XInfoBackend backend) {
  switch (backend) {
    case XINFO_BACKEND_XIG: return &kXiGSlots;
    case XINFO_BACKEND_DGA2: return &kDGA2Slots;
    default: return &kDGA1Slots;
  }
}

uint32_t SVGAXXiGRop(int32_t function) { return kXiGRops[function & 15]; }

void SVGAXSyncFBForQueue(SVGAState *s) {
  SVGAXBackend *b = SVGAXBackendGet();
  if (b == nullptr) return;
  XSync(b->display, False);
  Store(s->drawnSinceSync, (uint8_t)0);
}

void SVGAXFreeGCCache(SVGAXBackend *b) {
  for (SVGAXGCEntry &e : b->cache) {
    if (e.gc != nullptr) XFreeGC(b->display, e.gc);
    e = SVGAXGCEntry{};
  }
}

// The table's first contents are the DGA 1.x variants: in a window they are the window's.
bool SVGAXRectFill(SVGAState *s, uint32_t colour, int32_t x, int32_t y, int32_t w, int32_t h) {
  return SlotFill<kFSDGA1>(s, colour, x, y, w, h);
}
bool SVGAXRectCopy(SVGAState *s, int32_t sx, int32_t sy, int32_t x, int32_t y, int32_t w,
                   int32_t h) {
  return SlotCopy<kFSDGA1>(s, sx, sy, x, y, w, h);
}
bool SVGAXRectROPFill(SVGAState *s, uint32_t colour, int32_t rop, int32_t x, int32_t y,
                      int32_t w, int32_t h) {
  return SlotROPFill<kFSDGA1>(s, colour, rop, x, y, w, h);
}
bool SVGAXRectROPCopy(SVGAState *s, int32_t sx, int32_t sy, int32_t rop, int32_t x, int32_t y,
                      int32_t w, int32_t h) {
  return SlotROPCopy<kFSDGA1>(s, sx, sy, rop, x, y, w, h);
}

void SVGAX_ProcessQueue(SVGAState *s) {
  SVGAXBackend *b = SVGAXBackendGet();
  if (b == nullptr) {
    Store(s->drawQueueLength, 0u);
    return;
  }
  b->exposed = false;
  // One copy, so that an entry checked is the entry drawn while the QEL process writes.
  uint8_t queue[SVGA_DRAW_QUEUE_BYTES];
  for (uint32_t i = 0; i < SVGA_DRAW_QUEUE_BYTES; i++) queue[i] = Load(s->drawQueue[i]);
  const uint32_t length = std::min(Load(s->drawQueueLength), SVGA_DRAW_QUEUE_BYTES);
  uint32_t off = 0;
  while (off < length && length - off >= kEntryHeader) {
    const Entry header = {queue + off, kEntryHeader};
    const uint32_t size = header.U32(0);
    if (size < kEntryHeader || size > length - off) break;
    const Entry e = {queue + off, size};
    const uint32_t type = e.U32(4);
    const uint32_t need = type == kQueueCopy ? kCopyClip : type == kQueueFill ? kFillClip
                          : type == kQueuePath ? kPathClip : 0;
    if (size < need) {
      Log_Warning("SVGAX draw-queue entry of type %u with only %u bytes; skipped\n", type, size);
    } else if (type == kQueueFill) {
      QueueFill(s, b, e);
    } else if (type == kQueueCopy) {
      QueueCopy(s, b, e);
    } else if (type == kQueuePath) {
      QueuePath(b, e);
    }
    if (SVGAXBackendGet() != b) return;
    off += size;
  }
  Store(s->drawQueueLength, 0u);
}

bool SVGAX_Expose(SVGAState *s, const XEvent *event) {
  SVGAXBackend *b = SVGAXBackendGet();
  if (b == nullptr || event->type != Expose || event->xexpose.window != b->window) return false;
  if (s == nullptr || Reg(s, SVGA_REG_ENABLE) == 0 || Load(s->dgaActive)) return true;
  b->exposed = true;
  const XExposeEvent &x = event->xexpose;
  SVGAX_Update(s, x.x, x.y, x.x + x.width, x.y + x.height);
  return true;
}
