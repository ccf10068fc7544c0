// The memory back end of the SVGA front end: the guest's frame buffer is the picture the
// remote display server reads, so this back end only picks the frame-buffer format,
// announces it, and passes every drawing operation on.
#include "display/svgamem.h"

#include <algorithm>
#include <cstring>

#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgaqueue.h"
#include "display/svgashared.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "ipc/config.h"

namespace {

// X visual classes of the announced layout.
constexpr int32_t kPseudoColor = 3;
constexpr int32_t kTrueColor = 4;
constexpr uint32_t kPage = SVGA_PAGE_SIZE;
constexpr uint32_t kMaxColors = 256;

SVGARemoteServerHooks server;

// The key is handed over as the argument of a "%s" format, so a percent sign in it is plain text
// and not a conversion.
int32_t ConfigLong(const char *key, int32_t defaultValue) {
  return Config_GetLong(defaultValue, "%s", key);
}
bool ConfigBool(const char *key, bool defaultValue) {
  return Config_GetBool(defaultValue, "%s", key);
}
// The default source reads the program's configuration; SVGARemote_SetConfigSource swaps it for
// another table, and null brings this one back.
constexpr SVGARemoteConfigSource kConfigFromQEL = {ConfigLong, ConfigBool};
SVGARemoteConfigSource config = kConfigFromQEL;

// What the server was last told, kept outside SVGAState. announcedFB is only compared with the
// current mapping, never read through, so it may point at memory that is no longer mapped.
struct RemoteModule {
  bool layoutAnnounced;
  const void *announcedFB;
};
RemoteModule remote;

using svgashared::Load;
using svgashared::Reg;
using svgashared::SetReg;
using svgashared::Store;
using namespace svgaqueue;

bool Enabled(const SVGAState *s) { return Reg(s, SVGA_REG_ENABLE) != 0; }

// The visible width cut to the frame buffer and to SVGA_MAX_DIMENSION. The comparison is unsigned,
// so a register of 0xFFFFFFFF counts as huge and not as -1, and the cast comes after the cut. A
// width of 1024 with a maximum of 800 gives 800.
int32_t CutWidth(const SVGAState *s) {
  return (int32_t)std::min({Reg(s, SVGA_REG_WIDTH), Reg(s, SVGA_REG_MAX_WIDTH),
                            (uint32_t)SVGA_MAX_DIMENSION});
}
int32_t CutHeight(const SVGAState *s) {
  return (int32_t)std::min({Reg(s, SVGA_REG_HEIGHT), Reg(s, SVGA_REG_MAX_HEIGHT),
                            (uint32_t)SVGA_MAX_DIMENSION});
}

struct Masks {
  uint32_t red, green, blue;
};
// The true-colour masks of a depth; false for a depth without a row.
bool MasksForDepth(int32_t depth, Masks *m) {
  switch (depth) {
    // The masks fill the depth without gaps: 3, 3 and 2 bits at depth 8, 5 bits each at 15, and 5,
    // 6 and 5 at 16. Depths 24 and 32 share one row because the colours take the low 24 bits in
    // both.
    case 8: *m = {0xE0, 0x1C, 0x03}; return true;
    case 15: *m = {0x7C00, 0x3E0, 0x1F}; return true;
    case 16: *m = {0xF800, 0x7E0, 0x1F}; return true;
    case 24:
    case 32: *m = {0xFF0000, 0xFF00, 0xFF}; return true;
    default: return false;
  }
}

// The origin is computed anew only while imageRemade is set; otherwise the stored one is sent
// again. It goes through SVGAState, so later calls reuse the result of the last centring.
void CenterAndPlace(SVGAState *s) {
  if (Load(s->imageRemade)) {
    int16_t ox = 0, oy = 0;
    SVGAUI_CenterGuest(s, Reg(s, SVGA_REG_MAX_WIDTH), Reg(s, SVGA_REG_MAX_HEIGHT), 0, nullptr, 0,
                       &ox, &oy);
    Store(s->originX, ox);
    Store(s->originY, oy);
  }
  if (server.setWindowOrigin != nullptr) server.setWindowOrigin(Load(s->originX), Load(s->originY));
}

// Tells the server the layout once, and again when the frame buffer moved.
void SVGARemoteAnnounceLayout(SVGAState *s) {
  // A disabled device leaves the flag as it is, so the first call after enabling still makes the
  // announcement.
  if (!Enabled(s)) return;
  const void *fb = SVGAUI_Module()->fb;
  // The server holds the raw frame-buffer pointer, so a new mapping must be announced before more
  // drawing is reported against it.
  if (remote.layoutAnnounced && fb != remote.announcedFB) remote.layoutAnnounced = false;
  if (remote.layoutAnnounced) return;
  if (server.setFBLayout != nullptr) {
    // The layout carries the maximum size, which is what the memory spans; the visible size
    // follows separately through setWindowSize.
    server.setFBLayout((int32_t)Reg(s, SVGA_REG_MAX_WIDTH), (int32_t)Reg(s, SVGA_REG_MAX_HEIGHT),
                       const_cast<void *>(fb), 0, 0, (int32_t)Reg(s, SVGA_REG_DEPTH),
                       Reg(s, SVGA_REG_PSEUDOCOLOR) ? kPseudoColor : kTrueColor,
                       (int32_t)Reg(s, SVGA_REG_BYTES_PER_LINE),
                       (int32_t)Reg(s, SVGA_REG_BITS_PER_PIXEL), Reg(s, SVGA_REG_RED_MASK),
                       Reg(s, SVGA_REG_GREEN_MASK), Reg(s, SVGA_REG_BLUE_MASK));
  }
  if (server.setWindowSize != nullptr) server.setWindowSize(CutWidth(s), CutHeight(s));
  CenterAndPlace(s);
  // Set even when the hooks are empty. From here on only a moved frame buffer, a pending resize, a
  // power on or a registration brings the layout out again.
  remote.layoutAnnounced = true;
  remote.announcedFB = fb;
}

// --- Slots ---

bool SVGARemoteInit(void) { return true; }
void SVGARemoteExit(void) {}
uint32_t SVGARemoteEstimateFBSize(void) { return 0; }

// Settles depth, bits per pixel and size from the configuration, refuses what cannot be shown, and
// then fills the registers. The depth, mask and size registers are written only after the last
// check; SVGA_REG_FB_MAX_SIZE is written earlier and keeps its new value when a later check fails.
bool SVGARemotePowerOn(SVGAState *s) {
  int32_t depth = config.getLong("RemoteDisplay.depth", 0);
  // Zero means not configured. It is replaced before the next two lookups because their defaults
  // depend on the depth.
  if (depth == 0) depth = 16;
  bool pseudo = config.getBool("RemoteDisplay.pseudocolor", depth == 8);
  // Depths 15 and 24 are stored in wider pixels of 16 and 32 bits; for other depths the default
  // equals the depth, so depth 9 without an explicit bpp is refused below.
  int32_t bpp = config.getLong("RemoteDisplay.bpp", depth == 15 ? 16 : depth == 24 ? 32 : depth);
  int32_t width = config.getLong("RemoteDisplay.width", 640);
  int32_t height = config.getLong("RemoteDisplay.height", 480);
  int32_t maxWidth = std::min(config.getLong("RemoteDisplay.maxWidth", SVGA_REMOTE_MAX_WIDTH),
                              SVGA_REMOTE_MAX_WIDTH);
  int32_t maxHeight = std::min(config.getLong("RemoteDisplay.maxHeight", SVGA_REMOTE_MAX_HEIGHT),
                               SVGA_REMOTE_MAX_HEIGHT);
  if (maxWidth < 1 || maxHeight < 1) {
    // The configuration comes from the server; a frame buffer without pixels is refused.
    Log_Warning("SVGARemote: frame buffer of %d x %d refused\n", maxWidth, maxHeight);
    return false;
  }
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    Msg_Post(MSG_ERROR, "msg.svgaRemote.unsupportedBPP",
             "Frame buffer bits per pixel %d not supported.\n", bpp);
    return false;
  }
  // Bytes of one line at the real pixel size: 800 pixels of 16 bits take 1600 bytes.
  const uint32_t bytesPerLine = (uint32_t)maxWidth * (uint32_t)bpp / 8;
  // The size is reckoned at 4 bytes a pixel whatever bpp is, then rounded up to whole pages. For
  // example, 800 x 600 needs 1,920,000 bytes, which with 4096-byte pages becomes 469 pages, or
  // 1,921,024 bytes.
  const uint32_t fbBytes = (uint32_t)maxWidth * (uint32_t)maxHeight * 4;
  const uint32_t maxSize = (fbBytes + kPage - 1) / kPage * kPage;
  SetReg(s, SVGA_REG_FB_MAX_SIZE, maxSize);
  Masks masks;
  // The masks are filled in only when this passes, that is for depths 8, 15, 16, 24 and 32.
  if (depth < 8 || depth > 32 || !MasksForDepth(depth, &masks)) {
    Msg_Post(MSG_ERROR, "msg.svgaRemote.unsupportedDepth", "Frame buffer depth %d not supported.\n",
             depth);
    return false;
  }
  if (pseudo) {
    if (depth != 8) {
      Msg_Post(MSG_ERROR, "msg.svgaRemote.unsupportedDepth1",
               "Frame buffer depth %d not supported in colormap mode.\n", depth);
    }
    masks = {0xFF, 0xFF, 0xFF};
  }
  // A pixel must have room for its colour bits: depth 24 in 16-bit pixels is refused, while depth
  // 15 in 16 bits passes.
  if (depth > bpp) {
    Msg_Post(MSG_ERROR, "msg.svgaRemote.inconsistentDepth",
             "The frame buffer depth of %d is too large,\nbits per pixel is set to only %d.\n"
             "Please edit the virtual machine configuration file and\nadd this line:\n\n"
             "   RemoteDisplay.depth = %d\n",
             depth, bpp, bpp);
    return false;
  }
  SetReg(s, SVGA_REG_DEPTH, (uint32_t)depth);
  SetReg(s, SVGA_REG_BITS_PER_PIXEL, (uint32_t)bpp);
  SetReg(s, SVGA_REG_PSEUDOCOLOR, pseudo ? 1u : 0u);
  SetReg(s, SVGA_REG_RED_MASK, masks.red);
  SetReg(s, SVGA_REG_GREEN_MASK, masks.green);
  SetReg(s, SVGA_REG_BLUE_MASK, masks.blue);
  Store(s->originX, (int16_t)0);
  Store(s->originY, (int16_t)0);
  // Forgets the previous session's announcement, so the next drawing call on the enabled device
  // sends the new layout.
  remote.layoutAnnounced = false;
  remote.announcedFB = nullptr;
  bool ok = SVGAUI_SetPhysFBGeometry(s, (uint32_t)maxWidth, (uint32_t)maxHeight, bytesPerLine, 0,
                                     maxSize, false);
  // The end of the pixels proper, without the page rounding that is in maxSize.
  Store(s->fbEnd, fbBytes);
  // The configured size is only a starting value and is forced into the frame buffer: a negative
  // width becomes 0, one above maxWidth becomes maxWidth.
  SetReg(s, SVGA_REG_WIDTH, (uint32_t)std::clamp(width, 0, maxWidth));
  SetReg(s, SVGA_REG_HEIGHT, (uint32_t)std::clamp(height, 0, maxHeight));
  return ok;
}

// Takes a new mode within the memory fixed at power on. The requested size is only compared with
// that limit; the geometry call gets the full maximum, so the reserved memory does not shrink with
// a smaller mode.
bool SVGARemoteChangeFBGeometry(SVGAState *s, uint32_t width, uint32_t height, uint32_t size,
                                uint32_t bytesPerLine) {
  if (size > Reg(s, SVGA_REG_FB_MAX_SIZE)) {
    Log_Message("SVGARemote attempt to increase frame buffer max size\nfrom %d to %d\n",
                (int)Reg(s, SVGA_REG_FB_MAX_SIZE), (int)size);
    return false;
  }
  bool ok = SVGAUI_SetPhysFBGeometry(s, width, height, bytesPerLine, 0, Reg(s, SVGA_REG_FB_MAX_SIZE),
                                     false);
  if (ok) {
    // Makes the next CenterAndPlace compute a fresh origin, since the old one belongs to the
    // previous size.
    Store(s->imageRemade, (uint8_t)1);
    // Before the first announcement nothing is sent here, because the announcement sends the
    // window size itself.
    if (remote.layoutAnnounced && server.setWindowSize != nullptr) {
      server.setWindowSize((int32_t)std::min<uint32_t>(width, SVGA_MAX_DIMENSION),
                           (int32_t)std::min<uint32_t>(height, SVGA_MAX_DIMENSION));
    }
  }
  return ok;
}

void SVGARemoteNothing(SVGAState *) {}
bool SVGARemoteTrue(SVGAState *) { return true; }
bool SVGARemoteFalse(SVGAState *) { return false; }

void SVGARemoteResizeWindow(SVGAState *s) {
  if (!Enabled(s)) return;
  // Dropping the flag forces the full layout out again, even though the frame buffer has not
  // moved.
  if (Load(s->resizePending)) remote.layoutAnnounced = false;
  SVGARemoteAnnounceLayout(s);
  // Sent here as well because the announcement returns early when the layout is already known.
  if (server.setWindowSize != nullptr) server.setWindowSize(CutWidth(s), CutHeight(s));
  CenterAndPlace(s);
}

// Sends the palette as packed words, red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
// components 0x12, 0x34, 0x56 become 0x123456. True-colour modes have no palette to send.
void SVGARemoteUpdateColormap(SVGAState *s) {
  if (!Reg(s, SVGA_REG_PSEUDOCOLOR)) return;
  uint32_t depth = Reg(s, SVGA_REG_DEPTH);
  // Depth 8 gives 256 entries, exactly the size of the local array; a larger depth would write
  // past it.
  if (depth > 8) {
    Log_Message("SVGARemoteUpdateColormap: too many colors.\n");
    return;
  }
  uint32_t n = 1u << depth;
  uint32_t entries[kMaxColors];
  for (uint32_t i = 0; i < n; i++) {
    const SVGAPaletteEntry &p = s->palette[i];
    entries[i] = (uint32_t)(Load(p.red) & 0xFF) << 16 | (uint32_t)(Load(p.green) & 0xFF) << 8 |
                 (Load(p.blue) & 0xFF);
  }
  if (server.setColormap != nullptr) server.setColormap(entries, (int32_t)n);
}

bool SVGARemoteUpdate(SVGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (!Enabled(s)) {
    Log_Message("SVGARemoteUpdate with SVGA not enabled\n");
    return true;
  }
  SVGARemoteAnnounceLayout(s);
  // The second corner is exclusive, so x1 = 10 and x2 = 30 make a width of 20. The differences are
  // taken in 64 bits because two extreme 32-bit corners can be further apart than an int32_t
  // holds; such a rectangle is dropped.
  int64_t w = (int64_t)x2 - x1, h = (int64_t)y2 - y1;
  if (server.addDirtyRect != nullptr && w <= INT32_MAX && h <= INT32_MAX) {
    server.addDirtyRect(x1, y1, (int32_t)w, (int32_t)h);
  }
  return true;
}

// Sends nothing; the server's own flush is called from SVGARemoteSyncFB.
void SVGARemoteFlush(SVGAState *s) {
  if (!Enabled(s)) Log_Message("SVGARemoteFlush with SVGA not enabled\n");
}

void SVGARemoteSyncFB(SVGAState *s) {
  if (!Enabled(s)) {
    Log_Message("SVGARemoteSyncFB with SVGA not enabled\n");
    return;
  }
  SVGARemoteAnnounceLayout(s);
  if (server.flush != nullptr) server.flush();
}

// The line length is fixed by the current mode, so the size asked about does not matter.
uint32_t SVGARemoteGetBytesPerLine(SVGAState *s, int32_t, int32_t) {
  return Reg(s, SVGA_REG_BYTES_PER_LINE);
}

// Leaves the three outputs untouched; a caller must not expect them to be set.
void SVGARemoteGetFBGeometry(SVGAState *, int32_t, int32_t, int32_t *, int32_t *, int32_t *) {}

// The server's fill or copy; a copy first flushes the server so that every client holds
// the source pixels before it repeats the copy on its own image.
void ForwardFill(int32_t rop, uint32_t colour, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (server.rectFill != nullptr) server.rectFill(rop, colour, x, y, w, h);
}
void ForwardCopy(int32_t rop, int32_t sx, int32_t sy, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (server.rectCopy != nullptr) server.rectCopy(rop, sx, sy, x, y, w, h);
}

bool SVGARemoteRectFill(SVGAState *s, uint32_t colour, int32_t x, int32_t y, int32_t w,
                        int32_t h) {
  if (!Enabled(s)) {
    Log_Message("SVGARemote with SVGA not enabled\n");
    return true;
  }
  SVGARemoteAnnounceLayout(s);
  // Plain fills use the same server call as raster-op fills, with the fixed operation 3.
  ForwardFill(3, colour, x, y, w, h);
  return true;
}

bool SVGARemoteRectCopy(SVGAState *s, int32_t sx, int32_t sy, int32_t x, int32_t y, int32_t w,
                        int32_t h) {
  if (!Enabled(s)) {
    Log_Message("SVGARemoteRectCopy with SVGA not enabled\n");
    return true;
  }
  // Also announces the layout, so no separate call is needed before the copy.
  SVGARemoteSyncFB(s);
  ForwardCopy(3, sx, sy, x, y, w, h);
  return true;
}

bool SVGARemoteRectROPFill(SVGAState *s, uint32_t colour, int32_t rop, int32_t x, int32_t y,
                           int32_t w, int32_t h) {
  if (!Enabled(s)) {
    Log_Message("SVGARemoteRectROPFill with SVGA not enabled\n");
    return true;
  }
  // A raster operation can combine the colour with pixels already there, so the server is brought
  // up to date before the fill, as for a copy.
  SVGARemoteSyncFB(s);
  ForwardFill(rop, colour, x, y, w, h);
  return true;
}

bool SVGARemoteRectROPCopy(SVGAState *s, int32_t sx, int32_t sy, int32_t rop, int32_t x,
                           int32_t y, int32_t w, int32_t h) {
  if (!Enabled(s)) {
    Log_Message("SVGARemoteRectROPCopy with SVGA not enabled\n");
    return true;
  }
  SVGARemoteSyncFB(s);
  ForwardCopy(rop, sx, sy, x, y, w, h);
  return true;
}

void SVGARemoteDefineCursor(SVGAState *, uint32_t id, int32_t hotX, int32_t hotY, int32_t width,
                            int32_t height, const uint32_t *andMask, int32_t andDepth,
                            const uint32_t *xorMask, int32_t xorDepth) {
  if (server.defineCursor != nullptr) {
    server.defineCursor(id, hotX, hotY, width, height, andMask, andDepth, xorMask, xorDepth);
  }
}

bool SVGARemoteDisplayCursor(SVGAState *, uint32_t id, bool visible, int32_t x, int32_t y) {
  // Without a hook the answer is false, the same as when the server declines.
  return server.displayCursor != nullptr && server.displayCursor(id, visible, x, y);
}

void SVGARemoteDisplayCursorBypass(SVGAState *, int32_t x, int32_t y, int32_t w, int32_t h,
                                   int32_t imageX, int32_t imageY) {
  if (server.displayCursorBypass != nullptr) server.displayCursorBypass(x, y, w, h, imageX, imageY);
}

// --- Draw queue ---

// The clip list at `at`: its count, or -1 when the rectangles do not fit the entry.
int64_t ClipCount(const Entry &e, uint32_t at) {
  // The header must fit before the count inside it is read. The sums here and below are made in 64
  // bits, so a huge count cannot wrap round and pass as a small list.
  if ((uint64_t)at + kClipHeader > e.size) return -1;
  uint64_t count = e.U32(at + 4);
  // The count is read as signed: zero and negative values mean no clip list, and the caller then
  // draws the whole rectangle.
  if ((int32_t)count < 1) return 0;
  if ((uint64_t)at + kClipHeader + count * kClipRect > e.size) return -1;
  return (int64_t)count;
}

// Sends the rectangle (copy when isCopy, else fill) once, or once per non-empty part of
// it inside each clip rectangle, the copy's source moved with the part's corner.
void QueueForward(const Entry &e, uint32_t clipAt, int64_t count, bool isCopy, int32_t rop,
                  uint32_t colour, int32_t sx, int32_t sy, int32_t x, int32_t y, int32_t w,
                  int32_t h) {
  auto send = [&](int32_t px, int32_t py, int32_t pw, int32_t ph) {
    // The source moves as far as the clipped corner did: a copy from sx = 100 to x = 10 whose part
    // begins at 15 reads from 105.
    if (isCopy) ForwardCopy(rop, sx + (px - x), sy + (py - y), px, py, pw, ph);
    else ForwardFill(rop, colour, px, py, pw, ph);
  };
  if (count < 1) {
    send(x, y, w, h);
    return;
  }
  for (int64_t i = 0; i < count; i++) {
    // Stays inside the entry only because ClipCount has checked count against the entry's size.
    uint32_t at = clipAt + kClipHeader + (uint32_t)i * kClipRect;
    // Right and bottom edges are exclusive. A rectangle with x = 10 and w = 20 under a clip from
    // 15 to 40 leaves 15 to 30, a part 15 wide; touching edges give an empty part, which is not
    // sent.
    int32_t x1 = std::max(e.I16(at), x), y1 = std::max(e.I16(at + 2), y);
    int32_t x2 = std::min(e.I16(at + 4), x + w), y2 = std::min(e.I16(at + 6), y + h);
    if (x1 < x2 && y1 < y2) send(x1, y1, x2 - x1, y2 - y1);
  }
}

// Checks the clip list and the raster operation before anything goes to the server, so a bad entry
// is skipped whole. Path entries are logged, other unknown types are passed over in silence.
void SVGARemoteQueueEntry(SVGAState *s, const Entry &e, uint32_t type) {
  if (type == kQueuePath) {
    Log_Message("SVGARemoteProcessQueue: SVGA_DRAW_PATH_CMD not supported for remote display\n");
    return;
  }
  if (type != kQueueCopy && type != kQueueFill) return;
  if (!Enabled(s)) {
    Log_Message("SVGARemoteProcessQueue with SVGA not enabled\n");
    return;
  }
  bool isCopy = type == kQueueCopy;
  uint32_t clipAt = isCopy ? kCopyClip : kFillClip;
  int64_t count = ClipCount(e, clipAt);
  if (count < 0) {
    Log_Warning("SVGARemote: draw-queue entry of %u bytes with a clip list past its end; "
                "skipped\n", e.size);
    return;
  }
  int32_t rop = QueueRop(e.U32(isCopy ? kCopyRop : kFillRop));
  if (rop < 0) {
    Log_Warning("SVGARemote: draw-queue raster op %u unknown; entry skipped\n",
                e.U32(isCopy ? kCopyRop : kFillRop));
    return;
  }
  // The entry holds two corners, while the server takes a corner and a size: (10, 20) and (30, 50)
  // go out as 20 x 30.
  int32_t x1 = e.I16(8), y1 = e.I16(10), x2 = e.I16(12), y2 = e.I16(14);
  SVGARemoteAnnounceLayout(s);
  QueueForward(e, clipAt, count, isCopy, rop, isCopy ? 0 : e.U32(kFillColour),
               isCopy ? e.I16(16) : 0, isCopy ? e.I16(18) : 0, x1, y1, x2 - x1, y2 - y1);
}

void SVGARemoteProcessQueue(SVGAState *s) {
  // One copy of the queue, so that an entry checked is the entry used even while the QEL
  // process writes.
  uint8_t queue[SVGA_DRAW_QUEUE_BYTES];
  for (uint32_t i = 0; i < SVGA_DRAW_QUEUE_BYTES; i++) queue[i] = Load(s->drawQueue[i]);
  // The length is cut to the local copy's size, so a wrong value in shared memory cannot lead the
  // loop past the array.
  const uint32_t length = std::min(Load(s->drawQueueLength), SVGA_DRAW_QUEUE_BYTES);
  uint32_t off = 0;
  while (off < length) {
    if (length - off < kEntryHeader) break;
    // A view of the header alone, enough to read the size before the rest of the entry is relied
    // on.
    Entry header = {queue + off, kEntryHeader};
    uint32_t size = header.U32(0);
    // Smaller than a header, or past the queue: the QEL process never writes that.
    if (size < kEntryHeader || size > length - off) break;
    Entry e = {queue + off, size};
    uint32_t type = e.U32(4);
    // A copy or fill must reach at least to its clip list; ClipCount then checks the list itself.
    // Other types need no more than the header.
    uint32_t need = type == kQueueCopy ? kCopyClip : type == kQueueFill ? kFillClip : 0;
    if (size < need) {
      Log_Warning("SVGARemote: draw-queue entry of type %u with only %u bytes; skipped\n", type,
                  size);
    } else {
      SVGARemoteQueueEntry(s, e, type);
    }
    // Skipped entries advance too, so one bad entry does not hold up those after it. Only an
    // impossible size ends the walk, since the next entry's start is then unknown.
    off += size;
  }
  // Empties the queue even if the walk stopped early, so a damaged remainder is not met again on
  // the next call.
  Store(s->drawQueueLength, 0u);
}

}  // namespace

// The table is filled by position, so the order must match SVGAOps exactly; the numbers at the
// right are the slot indexes.
SVGAOps svgaRemoteOps = {
    SVGARemoteInit,              // 0
    SVGARemoteExit,              // 1
    SVGARemoteEstimateFBSize,    // 2
    SVGARemotePowerOn,           // 3
    SVGARemoteChangeFBGeometry,  // 4
    SVGARemoteNothing,           // 5 PowerOff
    SVGARemoteTrue,              // 6
    SVGARemoteNothing,           // 7 UnmapMemory
    SVGARemoteNothing,           // 8 GetCapabilities
    SVGARemoteResizeWindow,      // 9
    SVGARemoteUpdateColormap,    // 10
    SVGARemoteUpdate,            // 11
    SVGARemoteFlush,             // 12
    SVGARemoteProcessQueue,      // 13
    SVGARemoteSyncFB,            // 14
    SVGARemoteTrue,              // 15 OffscreenInit
    SVGARemoteFalse,             // 16 OffscreenPut
    SVGARemoteGetBytesPerLine,   // 17
    SVGARemoteGetFBGeometry,     // 18
    SVGARemoteRectFill,          // 19
    SVGARemoteRectCopy,          // 20
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 21-27: software
    SVGARemoteRectROPFill,       // 28
    SVGARemoteRectROPCopy,       // 29
    nullptr, nullptr, nullptr, nullptr,  // 30-33: software
    SVGARemoteDefineCursor,      // 34
    SVGARemoteDisplayCursor,     // 35
    SVGARemoteDisplayCursorBypass,  // 36
};

// The table is copied, so the caller's own may go away afterwards. Null clears the hooks, and
// drawing calls then pass without reaching a server.
void SVGARemote_SetServerHooks(const SVGARemoteServerHooks *hooks) {
  server = hooks != nullptr ? *hooks : SVGARemoteServerHooks{};
}

// Must be called before power on to have effect there, since the settings are read at that point
// and not again.
void SVGARemote_SetConfigSource(const SVGARemoteConfigSource *source) {
  config = source != nullptr ? *source : kConfigFromQEL;
}

// Clears the announcement state before the table becomes available, so a newly registered back end
// starts unannounced.
void SVGARemote_Register(void) {
  remote = RemoteModule{};
  SVGAOps_Register(SVGA_BACKEND_REMOTE, &svgaRemoteOps);
}

void SVGARemote_ResetForTest(void) { remote = RemoteModule{}; }
