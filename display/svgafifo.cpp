// One pass over the guest's command ring: read whole commands, check them, and execute
// them through the back end and the software emulation.
#include "display/svgafifo.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "display/svgaemulate.h"
#include "display/svgashared.h"
#include "foundation/log.h"
#include "raster/rectlist.h"

namespace {

using svgashared::Load;
using svgashared::Reg;
using svgashared::Store;

struct CommandInfo {
  const char *name;
  uint32_t args;
  uint32_t caps;
};

constexpr uint32_t kFill = SVGA_CAP_RECT_FILL, kCopy = SVGA_CAP_RECT_COPY;
constexpr uint32_t kPat = SVGA_CAP_RECT_PAT_FILL, kRop = SVGA_CAP_RASTER_OP;
constexpr uint32_t kOff = SVGA_CAP_OFFSCREEN, kCur = SVGA_CAP_CURSOR;

constexpr CommandInfo kCommands[SVGA_CMD_COUNT] = {
    {"unknown", 0, 0},
    {"SVGA_CMD_UPDATE", 4, 0},
    {"SVGA_CMD_RECT_FILL", 5, kFill},
    {"SVGA_CMD_RECT_COPY", 6, kCopy},
    {"SVGA_CMD_DEFINE_BITMAP", 3, kOff},
    {"SVGA_CMD_DEFINE_BITMAP_SCANLINE", 4, kOff},
    {"SVGA_CMD_DEFINE_PIXMAP", 4, kOff},
    {"SVGA_CMD_DEFINE_PIXMAP_SCANLINE", 5, kOff},
    {"SVGA_CMD_RECT_BITMAP_FILL", 7, kPat},
    {"SVGA_CMD_RECT_PIXMAP_FILL", 5, kPat},
    {"SVGA_CMD_RECT_BITMAP_COPY", 9, kPat},
    {"SVGA_CMD_RECT_PIXMAP_COPY", 7, kPat},
    {"SVGA_CMD_FREE_OBJECT", 1, kOff},
    {"SVGA_CMD_RECT_ROP_FILL", 6, kFill | kRop},
    {"SVGA_CMD_RECT_ROP_COPY", 7, kCopy | kRop},
    {"SVGA_CMD_RECT_ROP_BITMAP_FILL", 8, kPat | kRop},
    {"SVGA_CMD_RECT_ROP_PIXMAP_FILL", 6, kPat | kRop},
    {"SVGA_CMD_RECT_ROP_BITMAP_COPY", 10, kPat | kRop},
    {"SVGA_CMD_RECT_ROP_PIXMAP_COPY", 8, kPat | kRop},
    {"SVGA_CMD_DEFINE_CURSOR", 7, kCur},
    {"SVGA_CMD_DISPLAY_CURSOR", 2, kCur},
    {"SVGA_CMD_MOVE_CURSOR", 2, kCur},
};
constexpr uint32_t kMaxArgs = 10;

// The ring's bounds last refused, so that a lying ring is logged once, not every tick.
struct FIFOModule {
  uint64_t refusedBoundsKey;
};
FIFOModule fifoModule;

// The state of one pass, kept in the pass's frame.
struct Pass {
  SVGAState *s;
  SVGAUIModule *m;
  uint32_t *ring;        // the region, as words
  uint32_t min, max;     // word indexes of the ring
  uint32_t pos;          // the next word to read
  uint32_t queued;       // words from pos up to the guest's next command
  uint32_t caps;
  RectList updates;
  bool hasUpdates;
  bool cursorHidden;
  bool cursorDefined;
  bool drawable;  // the guest mode fits the mapped frame buffer
  int32_t count;
  uint32_t warnings;
  uint32_t buffer[SVGA_FIFO_PASS_BUFFER_WORDS];
};

// A guest can fill the ring with bad words at one word a log line: beyond this many lines
// a pass counts them instead, so that the log cannot be made to grow without bound.
constexpr uint32_t kMaxWarningsPerPass = 32;

__attribute__((format(printf, 2, 3))) void Warn(Pass &p, const char *format, ...) {
  if (p.warnings++ >= kMaxWarningsPerPass) return;
  va_list args;
  va_start(args, format);
  Log_MessageV(format, args);
  va_end(args);
}

bool ReadWord(Pass &p, uint32_t *word) {
  if (p.queued == 0) return false;
  *word = Load(p.ring[p.pos]);
  p.pos = p.pos + 1 == p.max ? p.min : p.pos + 1;
  p.queued--;
  return true;
}

bool ReadWords(Pass &p, uint32_t *words, uint32_t n) {
  if (p.queued < n) return false;
  // Most commands lie whole before max: one run of loads without a wrap test per word.
  uint32_t pos = p.pos;
  if (p.max - pos > n) {
    for (uint32_t i = 0; i < n; i++) words[i] = Load(p.ring[pos + i]);
    pos += n;
  } else {
    for (uint32_t i = 0; i < n; i++) {
      words[i] = Load(p.ring[pos]);
      pos = pos + 1 == p.max ? p.min : pos + 1;
    }
  }
  p.pos = pos;
  p.queued -= n;
  return true;
}

// The guest may reuse every word before the position reached.
void Consume(Pass &p) { Store(p.ring[SVGA_FIFO_STOP / 4], p.pos * 4); }

bool Capable(Pass &p, uint32_t id) {
  if ((p.caps & kCommands[id].caps) == kCommands[id].caps) return true;
  Warn(p, "SVGA not capable - cmd %d (%s)\n", (int)id, kCommands[id].name);
  Consume(p);
  return false;
}

bool ObjectIdOK(Pass &p, uint32_t id) {
  if (id < SVGA_GUEST_OBJECTS) return true;
  Warn(p, "SVGA Drawing object ID out of range\n");
  return false;
}

bool FullScreen(const Pass &p) { return Load(p.s->fullScreen) != 0; }

void SyncIfDrawn(Pass &p) {
  if (!Load(p.s->drawnSinceSync)) return;
  p.m->ops.syncFB(p.s);
  Store(p.s->lastUpdateKind, SVGA_LAST_UPDATE_SYNC);
  Store(p.s->drawnSinceSync, (uint8_t)0);
}

int64_t ScreenWidth(const SVGAState *s) {
  return std::min(Reg(s, SVGA_REG_WIDTH), Reg(s, SVGA_REG_MAX_WIDTH));
}
int64_t ScreenHeight(const SVGAState *s) {
  return std::min(Reg(s, SVGA_REG_HEIGHT), Reg(s, SVGA_REG_MAX_HEIGHT));
}

// --- Drawing commands ---

// One drawing command's arguments, decoded.
struct Draw {
  uint32_t cmd;
  uint32_t id, fg, bg;
  int64_t sx, sy, x, y, w, h;
  int32_t rop;
};

bool IsCopy(uint32_t cmd) { return cmd == SVGA_CMD_RECT_COPY || cmd == SVGA_CMD_RECT_ROP_COPY; }
bool HasObject(uint32_t cmd) {
  return (cmd >= SVGA_CMD_RECT_BITMAP_FILL && cmd <= SVGA_CMD_RECT_PIXMAP_COPY) ||
         (cmd >= SVGA_CMD_RECT_ROP_BITMAP_FILL && cmd <= SVGA_CMD_RECT_ROP_PIXMAP_COPY);
}

// The argument words in the order each command carries them.
Draw Decode(uint32_t cmd, const uint32_t *a) {
  auto i = [&](int k) { return (int64_t)(int32_t)a[k]; };
  Draw d = {};
  d.cmd = cmd;
  d.rop = 3;
  switch (cmd) {
    case SVGA_CMD_RECT_FILL:
    case SVGA_CMD_RECT_ROP_FILL:
      d.fg = a[0], d.x = i(1), d.y = i(2), d.w = i(3), d.h = i(4);
      if (cmd == SVGA_CMD_RECT_ROP_FILL) d.rop = (int32_t)a[5];
      break;
    case SVGA_CMD_RECT_COPY:
    case SVGA_CMD_RECT_ROP_COPY:
      d.sx = i(0), d.sy = i(1), d.x = i(2), d.y = i(3), d.w = i(4), d.h = i(5);
      if (cmd == SVGA_CMD_RECT_ROP_COPY) d.rop = (int32_t)a[6];
      break;
    case SVGA_CMD_RECT_BITMAP_FILL:
    case SVGA_CMD_RECT_ROP_BITMAP_FILL:
      d.id = a[0], d.x = i(1), d.y = i(2), d.w = i(3), d.h = i(4), d.fg = a[5], d.bg = a[6];
      d.sx = d.x, d.sy = d.y;
      if (cmd == SVGA_CMD_RECT_ROP_BITMAP_FILL) d.rop = (int32_t)a[7];
      break;
    case SVGA_CMD_RECT_PIXMAP_FILL:
    case SVGA_CMD_RECT_ROP_PIXMAP_FILL:
      d.id = a[0], d.x = i(1), d.y = i(2), d.w = i(3), d.h = i(4);
      d.sx = d.x, d.sy = d.y;
      if (cmd == SVGA_CMD_RECT_ROP_PIXMAP_FILL) d.rop = (int32_t)a[5];
      break;
    case SVGA_CMD_RECT_BITMAP_COPY:
    case SVGA_CMD_RECT_ROP_BITMAP_COPY:
      d.id = a[0], d.sx = i(1), d.sy = i(2), d.x = i(3), d.y = i(4), d.w = i(5), d.h = i(6);
      d.fg = a[7], d.bg = a[8];
      if (cmd == SVGA_CMD_RECT_ROP_BITMAP_COPY) d.rop = (int32_t)a[9];
      break;
    case SVGA_CMD_RECT_PIXMAP_COPY:
    case SVGA_CMD_RECT_ROP_PIXMAP_COPY:
      d.id = a[0], d.sx = i(1), d.sy = i(2), d.x = i(3), d.y = i(4), d.w = i(5), d.h = i(6);
      if (cmd == SVGA_CMD_RECT_ROP_PIXMAP_COPY) d.rop = (int32_t)a[7];
      break;
    default:
      break;
  }
  return d;
}

// Cuts a rectangle to the guest screen. Where its corner moves, the source moves by as
// much, so that every pixel drawn is the one the uncut command would have put there; for
// a screen-to-screen copy the source is cut to the screen as well. False when nothing is
// left to draw.
bool Clip(const SVGAState *s, Draw *d) {
  const int64_t W = ScreenWidth(s), H = ScreenHeight(s);
  auto cut = [&](int64_t *src, int64_t *dst, int64_t *len, int64_t limit, bool srcOnScreen) {
    int64_t k = std::max<int64_t>(0, -*dst);
    if (srcOnScreen) k = std::max(k, -*src);
    *src += k;
    *dst += k;
    *len -= k;
    *len = std::min(*len, limit - *dst);
    if (srcOnScreen) *len = std::min(*len, limit - *src);
  };
  if (d->w <= 0 || d->h <= 0) return false;
  const bool copy = IsCopy(d->cmd);
  cut(&d->sx, &d->x, &d->w, W, copy);
  cut(&d->sy, &d->y, &d->h, H, copy);
  return d->w > 0 && d->h > 0;
}

int32_t I(int64_t v) { return (int32_t)v; }

// A rectangle whose size is negative or whose far edge passes the 32-bit range is no
// drawing a guest means: it is logged and dropped rather than cut.
bool RectWraps(int64_t x, int64_t y, int64_t w, int64_t h) {
  return w < 0 || h < 0 || x + w > INT32_MAX || y + h > INT32_MAX;
}

void LogWrap(Pass &p, uint32_t cmd, int64_t x, int64_t y, int64_t w, int64_t h) {
  Warn(p, "SVGA cmd %d (%s): rectangle %lld,%lld %lldx%lld wraps; dropped\n", (int)cmd,
       kCommands[cmd].name, (long long)x, (long long)y, (long long)w, (long long)h);
}

// The back end's slot for the command: called when filled; *filled tells whether it was.
bool CallSlot(Pass &p, const Draw &d, bool *filled) {
  const SVGAOps &o = p.m->ops;
  SVGAState *s = p.s;
  *filled = true;
  switch (d.cmd) {
    case SVGA_CMD_RECT_FILL:
      if (o.rectFill) return o.rectFill(s, d.fg, I(d.x), I(d.y), I(d.w), I(d.h));
      break;
    case SVGA_CMD_RECT_COPY:
      if (o.rectCopy) return o.rectCopy(s, I(d.sx), I(d.sy), I(d.x), I(d.y), I(d.w), I(d.h));
      break;
    case SVGA_CMD_RECT_BITMAP_FILL:
      if (o.rectBitmapFill)
        return o.rectBitmapFill(s, d.id, d.fg, d.bg, I(d.x), I(d.y), I(d.w), I(d.h));
      break;
    case SVGA_CMD_RECT_PIXMAP_FILL:
      if (o.rectPixmapFill) return o.rectPixmapFill(s, d.id, I(d.x), I(d.y), I(d.w), I(d.h));
      break;
    case SVGA_CMD_RECT_BITMAP_COPY:
      if (o.rectBitmapCopy)
        return o.rectBitmapCopy(s, d.id, d.fg, d.bg, I(d.sx), I(d.sy), I(d.x), I(d.y), I(d.w),
                                I(d.h));
      break;
    case SVGA_CMD_RECT_PIXMAP_COPY:
      if (o.rectPixmapCopy)
        return o.rectPixmapCopy(s, d.id, I(d.sx), I(d.sy), I(d.x), I(d.y), I(d.w), I(d.h));
      break;
    case SVGA_CMD_RECT_ROP_FILL:
      if (o.rectROPFill) return o.rectROPFill(s, d.fg, d.rop, I(d.x), I(d.y), I(d.w), I(d.h));
      break;
    case SVGA_CMD_RECT_ROP_COPY:
      if (o.rectROPCopy)
        return o.rectROPCopy(s, I(d.sx), I(d.sy), d.rop, I(d.x), I(d.y), I(d.w), I(d.h));
      break;
    case SVGA_CMD_RECT_ROP_BITMAP_FILL:
      if (o.rectROPBitmapFill)
        return o.rectROPBitmapFill(s, d.id, d.fg, d.bg, d.rop, I(d.x), I(d.y), I(d.w), I(d.h));
      break;
    case SVGA_CMD_RECT_ROP_PIXMAP_FILL:
      if (o.rectROPPixmapFill)
        return o.rectROPPixmapFill(s, d.id, d.rop, I(d.x), I(d.y), I(d.w), I(d.h));
      break;
    case SVGA_CMD_RECT_ROP_BITMAP_COPY:
      if (o.rectROPBitmapCopy)
        return o.rectROPBitmapCopy(s, d.id, d.fg, d.bg, I(d.sx), I(d.sy), d.rop, I(d.x), I(d.y),
                                   I(d.w), I(d.h));
      break;
    case SVGA_CMD_RECT_ROP_PIXMAP_COPY:
      if (o.rectROPPixmapCopy)
        return o.rectROPPixmapCopy(s, d.id, I(d.sx), I(d.sy), d.rop, I(d.x), I(d.y), I(d.w),
                                   I(d.h));
      break;
    default:
      break;
  }
  *filled = false;
  return false;
}

// The same command drawn into the frame buffer. Fills of bitmaps and pixmaps take their
// source from the destination, so the clipped corner is what aligns their pattern.
void Emulate(Pass &p, const Draw &d, bool fs) {
  SVGAState *s = p.s;
  const int32_t x = I(d.x), y = I(d.y), w = I(d.w), h = I(d.h);
  switch (d.cmd) {
    case SVGA_CMD_RECT_FILL: SVGAEmulate_RectFill(s, fs, d.fg, x, y, w, h); break;
    case SVGA_CMD_RECT_COPY: SVGAEmulate_RectCopy(s, fs, I(d.sx), I(d.sy), x, y, w, h); break;
    case SVGA_CMD_RECT_ROP_FILL: SVGAEmulate_RectROPFill(s, fs, d.fg, d.rop, x, y, w, h); break;
    case SVGA_CMD_RECT_ROP_COPY:
      SVGAEmulate_RectROPCopy(s, fs, I(d.sx), I(d.sy), d.rop, x, y, w, h);
      break;
    case SVGA_CMD_RECT_BITMAP_FILL:
    case SVGA_CMD_RECT_BITMAP_COPY:
      SVGAEmulate_RectBitmapCopy(s, fs, d.id, d.fg, d.bg, I(d.sx), I(d.sy), x, y, w, h);
      break;
    case SVGA_CMD_RECT_ROP_BITMAP_FILL:
    case SVGA_CMD_RECT_ROP_BITMAP_COPY:
      SVGAEmulate_RectROPBitmapCopy(s, fs, d.id, d.fg, d.bg, I(d.sx), I(d.sy), d.rop, x, y, w, h);
      break;
    case SVGA_CMD_RECT_PIXMAP_FILL:
    case SVGA_CMD_RECT_PIXMAP_COPY:
      SVGAEmulate_RectPixmapCopy(s, fs, d.id, I(d.sx), I(d.sy), x, y, w, h);
      break;
    case SVGA_CMD_RECT_ROP_PIXMAP_FILL:
    case SVGA_CMD_RECT_ROP_PIXMAP_COPY:
      SVGAEmulate_RectROPPixmapCopy(s, fs, d.id, I(d.sx), I(d.sy), d.rop, x, y, w, h);
      break;
    default:
      break;
  }
}

void HideCursorFor(Pass &p, int64_t x, int64_t y, int64_t w, int64_t h) {
  if (!p.cursorHidden && SVGAUICursorHit(p.s, I(x), I(y), I(x + w), I(y + h))) {
    p.cursorHidden = true;
  }
}

void DrawCommand(Pass &p, uint32_t cmd, const uint32_t *args) {
  if (!Capable(p, cmd)) return;
  Consume(p);
  Draw d = Decode(cmd, args);
  const uint32_t mask = Load(p.s->pixelMask);
  d.fg &= mask;
  d.bg &= mask;
  if (HasObject(cmd) && !ObjectIdOK(p, d.id)) return;
  if (d.rop < 0 || d.rop > 15) {
    Warn(p, "SVGA raster op %d of cmd %d (%s) out of range\n", d.rop, (int)cmd,
         kCommands[cmd].name);
    return;
  }
  p.count++;
  if (RectWraps(d.x, d.y, d.w, d.h) || RectWraps(d.sx, d.sy, d.w, d.h)) {
    LogWrap(p, cmd, d.x, d.y, d.w, d.h);
    return;
  }
  // While the mode does not fit the frame buffer (the update step logs it) nothing is
  // drawn and no back end is told of a rectangle in it.
  if (!p.drawable || !Clip(p.s, &d)) return;
  HideCursorFor(p, d.x, d.y, d.w, d.h);
  if (IsCopy(cmd)) HideCursorFor(p, d.sx, d.sy, d.w, d.h);
  bool filled;
  const bool drew = CallSlot(p, d, &filled);
  const bool fs = FullScreen(p);
  if (filled && fs) {
    Store(p.s->drawnSinceSync, (uint8_t)1);
    return;
  }
  SyncIfDrawn(p);
  Emulate(p, d, filled ? false : fs);
  if ((filled && !drew) || (!filled && !fs)) {
    p.m->ops.update(p.s, I(d.x), I(d.y), I(d.x + d.w), I(d.y + d.h));
  }
}

// --- Update list ---

void FlushUpdates(Pass &p) {
  p.hasUpdates = false;
  for (const UpdateRect &r : p.updates.rect) {
    if (r.width < 1) break;
    const int64_t x2 = (int64_t)r.x + r.width, y2 = (int64_t)r.y + r.height;
    HideCursorFor(p, r.x, r.y, r.width, r.height);
    p.m->ops.update(p.s, r.x, r.y, I(x2), I(y2));
  }
}

void UpdateCommand(Pass &p, const uint32_t *a) {
  Consume(p);
  p.count++;
  if (FullScreen(p)) return;
  int32_t x = (int32_t)a[0], y = (int32_t)a[1], w = (int32_t)a[2], h = (int32_t)a[3];
  if (RectWraps(x, y, w, h)) {
    LogWrap(p, SVGA_CMD_UPDATE, x, y, w, h);
    return;
  }
  if (!p.drawable || !SVGAUIClipRect(p.s, &x, &y, &w, &h)) return;
  if (!p.hasUpdates) RectList_Clear(&p.updates);
  RectList_Add(&p.updates, x, y, w, h);
  p.hasUpdates = true;
}

// --- Cursor commands ---

void DisplayCursorCommand(Pass &p, const uint32_t *a) {
  if (!Capable(p, SVGA_CMD_DISPLAY_CURSOR)) return;
  Consume(p);
  const uint32_t id = a[0], visible = a[1] != 0 ? 1 : 0;
  if (!ObjectIdOK(p, id)) return;
  p.count++;
  if (id == Load(p.s->cursorID) && visible == Load(p.s->cursorVisible)) return;
  Store(p.s->cursorID, id);
  Store(p.s->cursorVisible, visible);
  SVGAUIDisplayCursor(p.s);
  p.cursorDefined = false;
}

void MoveCursorCommand(Pass &p, const uint32_t *a) {
  if (!Capable(p, SVGA_CMD_MOVE_CURSOR)) return;
  Consume(p);
  p.count++;
  const int64_t maxX = std::max<int64_t>(ScreenWidth(p.s) - 1, 0);
  const int64_t maxY = std::max<int64_t>(ScreenHeight(p.s) - 1, 0);
  Store(p.s->cursorX, (uint32_t)std::clamp<int64_t>((int32_t)a[0], 0, maxX));
  Store(p.s->cursorY, (uint32_t)std::clamp<int64_t>((int32_t)a[1], 0, maxY));
  if (Load(p.s->cursorVisible)) {
    SVGAUIDisplayCursor(p.s);
    p.cursorDefined = false;
  }
}

void FreeObjectCommand(Pass &p, const uint32_t *a) {
  if (!Capable(p, SVGA_CMD_FREE_OBJECT)) return;
  Consume(p);
  if (!ObjectIdOK(p, a[0])) return;
  if (p.m->ops.freeObject != nullptr) p.m->ops.freeObject(a[0]);
  SVGAEmulate_FreeObject(p.s, a[0]);
}

// --- Define commands ---

// A define command's header, as the ring and the continued-command fields hold it.
struct Define {
  uint32_t cmd, id, width, height, depth, andDepth, hotX, line;
};

Define DecodeDefine(uint32_t cmd, const uint32_t *a) {
  Define d = {cmd, a[0], a[1], a[2], 1, 1, 0, 0};
  switch (cmd) {
    case SVGA_CMD_DEFINE_BITMAP_SCANLINE: d.line = a[3]; break;
    case SVGA_CMD_DEFINE_PIXMAP: d.depth = a[3]; break;
    case SVGA_CMD_DEFINE_PIXMAP_SCANLINE: d.depth = a[3], d.line = a[4]; break;
    case SVGA_CMD_DEFINE_CURSOR:
      d = {cmd, a[0], a[3], a[4], a[6], a[5], a[1], a[2]};
      break;
    default: break;
  }
  return d;
}

bool IsDefine(uint32_t cmd) {
  return (cmd >= SVGA_CMD_DEFINE_BITMAP && cmd <= SVGA_CMD_DEFINE_PIXMAP_SCANLINE) ||
         cmd == SVGA_CMD_DEFINE_CURSOR;
}

// Data words of one image of that size: false when no object of it could be kept, so
// that a guest size never makes us read or allocate past what any object may hold.
bool ImageWords(uint64_t width, uint64_t height, uint64_t depth, uint64_t *words) {
  if (width > SVGA_MAX_DIMENSION || height > SVGA_MAX_DIMENSION || depth > 32) return false;
  const uint64_t bytes = SVGAEmulate_RowBytes(width, depth) * height;
  if (bytes > SVGA_MAX_OBJECT_BYTES) return false;
  *words = bytes / 4;
  return true;
}

bool DataWords(const Define &d, uint64_t *n) {
  uint64_t a = 0, b = 0;
  switch (d.cmd) {
    case SVGA_CMD_DEFINE_BITMAP: return ImageWords(d.width, d.height, 1, n);
    case SVGA_CMD_DEFINE_BITMAP_SCANLINE: return ImageWords(d.width, 1, 1, n);
    case SVGA_CMD_DEFINE_PIXMAP: return ImageWords(d.width, d.height, d.depth, n);
    case SVGA_CMD_DEFINE_PIXMAP_SCANLINE: return ImageWords(d.width, 1, d.depth, n);
    case SVGA_CMD_DEFINE_CURSOR:
      if (!ImageWords(d.width, d.height, d.andDepth, &a) ||
          !ImageWords(d.width, d.height, d.depth, &b)) {
        return false;
      }
      *n = a + b;
      return true;
    default: return false;
  }
}

void FreeCmdData(SVGAUIModule *m) {
  free(m->cmdData);
  m->cmdData = nullptr;
  m->cmdDataSize = 0;
}

// The whole command is there: store the object and tell the back end.
void CompleteDefine(Pass &p, const Define &d, const uint32_t *data) {
  SVGAState *s = p.s;
  const SVGAOps &o = p.m->ops;
  const uint32_t bpp = Reg(s, SVGA_REG_BITS_PER_PIXEL);
  if (d.cmd == SVGA_CMD_DEFINE_PIXMAP || d.cmd == SVGA_CMD_DEFINE_PIXMAP_SCANLINE) {
    if (d.depth != bpp) {
      Warn(p, "SVGA Pixmap depth not equal to screen depth\n");
      return;
    }
  }
  if (d.cmd == SVGA_CMD_DEFINE_CURSOR) {
    if (d.andDepth != 1 && d.andDepth != bpp) {
      Warn(p, "Cursor AND mask depth not equal to screen depth\n");
      return;
    }
    if (d.depth != 1 && d.depth != bpp) {
      Warn(p, "Cursor XOR mask depth not equal to screen depth\n");
      return;
    }
  }
  if (!ObjectIdOK(p, d.id)) return;
  // The emulation keeps only what it can draw from; a back end gets nothing else either.
  const uint32_t storedDepth = d.cmd == SVGA_CMD_DEFINE_CURSOR ? bpp : d.depth;
  if (!SVGAEmulate_SizeAllowed(d.width, d.height, storedDepth)) {
    Warn(p, "SVGA %s of %ux%u at depth %u refused\n", kCommands[d.cmd].name, d.width,
         d.height, storedDepth);
    return;
  }
  const int32_t w = (int32_t)d.width, h = (int32_t)d.height;
  switch (d.cmd) {
    case SVGA_CMD_DEFINE_BITMAP:
      if (o.defineBitmap) o.defineBitmap(s, d.id, w, h, data);
      SVGAEmulate_DefineBitmap(s, d.id, true, d.width, d.height, data);
      break;
    case SVGA_CMD_DEFINE_BITMAP_SCANLINE:
      SVGAEmulate_DefineBitmapScanline(s, d.id, d.width, d.height, d.line, data, o.defineBitmap);
      break;
    case SVGA_CMD_DEFINE_PIXMAP:
      if (o.definePixmap) o.definePixmap(s, d.id, w, h, (int32_t)d.depth, data);
      SVGAEmulate_DefinePixmap(s, d.id, true, d.width, d.height, d.depth, data);
      break;
    case SVGA_CMD_DEFINE_PIXMAP_SCANLINE:
      SVGAEmulate_DefinePixmapScanline(s, d.id, d.width, d.height, d.depth, d.line, data,
                                       o.definePixmap);
      break;
    case SVGA_CMD_DEFINE_CURSOR: {
      uint64_t andWords = 0;
      ImageWords(d.width, d.height, d.andDepth, &andWords);
      const uint32_t *xorMask = data + andWords;
      if (o.defineCursor) {
        o.defineCursor(s, d.id, (int32_t)d.hotX, (int32_t)d.line, w, h, data,
                       (int32_t)d.andDepth, xorMask, (int32_t)d.depth);
      }
      if (!SVGAEmulate_DefineCursor(s, d.id, true, d.hotX, d.line, d.width, d.height, data,
                                    d.andDepth, xorMask, d.depth)) {
        return;
      }
      Store(s->cursorHotX, d.hotX);
      Store(s->cursorHotY, d.line);
      Store(s->cursorWidth, d.width);
      Store(s->cursorHeight, d.height);
      p.cursorDefined = true;
      break;
    }
    default:
      return;
  }
  p.count++;
}

void StoreContinued(SVGAState *s, const Define &d, uint32_t wordsRead, uint32_t words) {
  SVGAContinuedCommand &c = s->continued;
  Store(c.cmdID, d.cmd);
  Store(c.cmdObjectID, d.id);
  Store(c.cmdWidth, d.width);
  Store(c.cmdHeight, d.height);
  Store(c.cmdDepth, d.depth);
  Store(c.cmdAndDepth, d.andDepth);
  Store(c.cmdHotX, d.hotX);
  Store(c.cmdLine, d.line);
  Store(c.cmdData, 0u);
  Store(c.cmdWordsRead, wordsRead);
  Store(c.cmdWords, words);
  Store(s->cmdContinued, (uint8_t)1);
}

void EndContinued(Pass &p) {
  Store(p.s->cmdContinued, (uint8_t)0);
  FreeCmdData(p.m);
}

// Copies queued data words into data[from, n); the count now there.
uint32_t TakeData(Pass &p, uint32_t *data, uint32_t from, uint32_t n) {
  uint32_t at = from;
  while (at < n && ReadWord(p, &data[at])) at++;
  return at;
}

// False when the pass must end here (the command waits for more words).
bool DefineCommand(Pass &p, uint32_t cmd, const uint32_t *args) {
  if (!Capable(p, cmd)) return true;
  const Define d = DecodeDefine(cmd, args);
  uint64_t n = 0;
  if (!DataWords(d, &n)) {
    Warn(p, "SVGA %s of %ux%u at depth %u refused\n", kCommands[cmd].name, d.width, d.height,
         d.depth);
    Consume(p);
    return true;
  }
  uint32_t *data = p.buffer;
  if (n > SVGA_FIFO_PASS_BUFFER_WORDS) {
    FreeCmdData(p.m);
    data = static_cast<uint32_t *>(calloc(n, 4));
    if (data == nullptr) {
      Warn(p, "SVGA %s of %llu data words: out of memory; refused\n", kCommands[cmd].name,
           (unsigned long long)n);
      Consume(p);
      return true;
    }
    p.m->cmdData = data;
    p.m->cmdDataSize = (uint32_t)(n * 4);
  }
  const uint32_t got = TakeData(p, data, 0, (uint32_t)n);
  if (got < n) {
    if (data == p.buffer) return false;  // read again from its command word later
    StoreContinued(p.s, d, got, (uint32_t)n);
    Consume(p);
    return false;
  }
  Consume(p);
  CompleteDefine(p, d, data);
  if (data != p.buffer) FreeCmdData(p.m);
  return true;
}

// Goes on with a command that earlier passes began. Its fields lie in shared memory, so
// they must describe exactly the buffer we hold before a word goes into it. False when the
// pass must end.
bool ResumeContinued(Pass &p) {
  SVGAState *s = p.s;
  const SVGAContinuedCommand &c = s->continued;
  const uint32_t cmd = Load(c.cmdID);
  if (!IsDefine(cmd)) {
    Warn(p, "SVGA Unknown continued command 0x%x in FIFO\n", cmd);
    EndContinued(p);
    return true;
  }
  Define d = {cmd, Load(c.cmdObjectID), Load(c.cmdWidth), Load(c.cmdHeight), Load(c.cmdDepth),
              Load(c.cmdAndDepth), Load(c.cmdHotX), Load(c.cmdLine)};
  const uint32_t words = Load(c.cmdWords), read = Load(c.cmdWordsRead);
  uint64_t n = 0;
  uint32_t *data = static_cast<uint32_t *>(p.m->cmdData);
  if (data == nullptr || !DataWords(d, &n) || n != words || read > words ||
      (uint64_t)words * 4 > p.m->cmdDataSize) {
    Warn(p, "SVGA continued command 0x%x does not match its data (%u of %u words, %u bytes "
         "held); dropped\n", cmd, read, words, p.m->cmdDataSize);
    EndContinued(p);
    return true;
  }
  const uint32_t got = TakeData(p, data, read, words);
  Consume(p);
  if (got < words) {
    Store(s->continued.cmdWordsRead, got);
    return false;
  }
  Store(s->cmdContinued, (uint8_t)0);
  CompleteDefine(p, d, data);
  FreeCmdData(p.m);
  return true;
}

// --- The pass ---

// False when the pass must end (the command is not all queued yet).
bool Execute(Pass &p, uint32_t word) {
  const uint32_t cmd = word < SVGA_CMD_COUNT ? word : SVGA_CMD_INVALID;
  Store(p.s->continued.cmdID, cmd);
  if (p.hasUpdates && cmd != SVGA_CMD_UPDATE) FlushUpdates(p);
  if (cmd == SVGA_CMD_INVALID) {
    Warn(p, "SVGA Unknown command 0x%x in FIFO\n", word);
    Consume(p);
    return true;
  }
  uint32_t args[kMaxArgs];
  if (!ReadWords(p, args, kCommands[cmd].args)) return false;
  switch (cmd) {
    case SVGA_CMD_UPDATE: UpdateCommand(p, args); return true;
    case SVGA_CMD_FREE_OBJECT: FreeObjectCommand(p, args); return true;
    case SVGA_CMD_DISPLAY_CURSOR: DisplayCursorCommand(p, args); return true;
    case SVGA_CMD_MOVE_CURSOR: MoveCursorCommand(p, args); return true;
    default: break;
  }
  if (IsDefine(cmd)) return DefineCommand(p, cmd, args);
  DrawCommand(p, cmd, args);
  return true;
}

// Reads and checks the ring's registers: word indexes inside the mapped region, past the
// registers, min below max, and next command and stop inside the ring. False (logged once
// for a set of values) when they lie.
bool OpenPass(Pass &p) {
  SVGAUIModule *m = p.m;
  if (m->fifo == nullptr || m->fifoSize < SVGA_FIFO_REGISTERS_BYTES) return false;
  uint32_t *ring = static_cast<uint32_t *>(m->fifo);
  const uint32_t min = Load(ring[0]), max = Load(ring[1]), next = Load(ring[2]),
                 stop = Load(ring[3]);
  const bool ok = (min | max | next | stop) % 4 == 0 && min >= SVGA_FIFO_REGISTERS_BYTES &&
                  min < max && max <= m->fifoSize && next >= min && next < max &&
                  stop >= min && stop < max;
  if (!ok) {
    const uint64_t key = ((uint64_t)min << 32 | max) * 1099511628211ull ^
                         ((uint64_t)next << 32 | stop);
    if (key != fifoModule.refusedBoundsKey) {
      fifoModule.refusedBoundsKey = key;
      Log_Warning("SVGA FIFO bounds min %u max %u next %u stop %u do not fit the %llu-byte "
                  "FIFO; not read\n", min, max, next, stop, (unsigned long long)m->fifoSize);
    }
    return false;
  }
  fifoModule.refusedBoundsKey = 0;
  p.ring = ring;
  p.min = min / 4;
  p.max = max / 4;
  p.pos = stop / 4;
  p.queued = next >= stop ? (next - stop) / 4 : (max - stop + next - min) / 4;
  return true;
}

}  // namespace

const char *SVGAFIFO_CommandName(uint32_t id) {
  return kCommands[id < SVGA_CMD_COUNT ? id : 0].name;
}

uint32_t SVGAFIFO_ArgumentWords(uint32_t id) {
  return id < SVGA_CMD_COUNT ? kCommands[id].args : 0;
}

int32_t SVGAUIProcessFIFO(SVGAState *s) {
  SVGAUIModule *m = SVGAUI_Module();
  if (s == nullptr || !m->poweredOn) return 0;
  Pass p;  // its define buffer is left as it is: only words read into it are used
  p.s = s;
  p.m = m;
  if (!OpenPass(p)) return 0;
  p.caps = Reg(s, SVGA_REG_CAPABILITIES);
  SVGAGeometry g;
  p.drawable = SVGAUI_ReadGeometry(s, m->fbSize, &g);
  p.hasUpdates = p.cursorHidden = p.cursorDefined = false;
  p.count = 0;
  p.warnings = 0;
  bool going = !Load(s->cmdContinued) || ResumeContinued(p);
  while (going && !Load(s->cmdContinued) && p.queued > 0) {
    uint32_t word;
    ReadWord(p, &word);
    going = Execute(p, word);
  }
  if (p.hasUpdates) FlushUpdates(p);
  const uint32_t unlogged =
      (p.warnings > kMaxWarningsPerPass ? p.warnings - kMaxWarningsPerPass : 0) +
      SVGAEmulate_TakeWarnings();
  if (unlogged > 0) {
    Log_Warning("SVGA FIFO: %u more bad commands in this pass not logged\n", unlogged);
  }
  if (p.cursorHidden) SVGAUI_RestoreCursor();
  if (p.cursorDefined) {
    if (Load(s->cursorBypass)) SVGAUI_DisplayCursorBypass();
    else SVGAUIDisplayCursor(s);
  }
  return p.count;
}

void SVGAFIFO_FillHooks(SVGAUIHooks *ui, SVGACursorHooks *cursor) {
  if (ui != nullptr) {
    ui->fifoPass = SVGAUIProcessFIFO;
    ui->freeObject = SVGAEmulate_FreeHook;
  }
  if (cursor != nullptr) cursor->emulateDisplayCursor = SVGAEmulate_DisplayCursor;
}
