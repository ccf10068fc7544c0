// The remote display server's picture half: viewers joining and leaving, the published
// layout, the dirty regions, cutting and coding of pieces, flow control, fills, copies
// and the cursor.
#include "display/mksserver.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "display/mksserver_impl.h"
#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgamem.h"
#include "display/vga.h"
#include "display/vgamem.h"
#include "display/vgashared.h"
#include "ipc/config.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "ipc/ipc.h"
#include "ipc/ipcconnect.h"
#include "ipc/qelfer.h"
#include "raster/codec.h"

namespace mksserver {
namespace {

// Message ids.
constexpr int kMsgPowerOn = 280, kMsgPowerOff = 281;
constexpr int kMsgLayout = 329, kMsgRaw = 330;  // 331 and 332: raw + method
constexpr int kMsgColormap = 333, kMsgFill = 334, kMsgCopy = 335;
constexpr int kMsgDefineCursor = 336, kMsgDisplayCursor = 337, kMsgCursorBypass = 338;
constexpr int kMsgUpdateStart = 339, kMsgUpdateEnd = 340;
// MKSServerAdmit lets a viewer send the ids in this range, both ends included.
constexpr int kFirstViewerMsg = 320, kLastViewerMsg = 328;
constexpr int kMsgVersion = 3, kMsgFarewell = 4;

constexpr int32_t kColors = 256;
constexpr int32_t kTile = 16;

// Two coordinate systems meet here: rectangles and messages use window coordinates, and adding
// originX and originY gives the pixel in the frame buffer.
struct Layout {
  int32_t width, height;
  uint8_t *fb;
  uint64_t fbBytes;  // what may be read from fb
  int32_t byteOrder, bitOrder, depth, visualClass, bytesPerLine, bitsPerPixel, bytesPerPixel;
  uint32_t redMask, greenMask, blueMask;
  int32_t windowWidth, windowHeight, originX, originY;
  uint32_t colormap[kColors];
};

// Each mask row is padded to whole 32-bit words, and the two masks lie one behind the other in one
// vector.
struct Cursor {
  bool defined;
  uint32_t id;
  int32_t hotX, hotY, width, height, andDepth, xorDepth;
  std::vector<uint32_t> masks;  // AND rows, then XOR rows
};

// One coded piece kept for the other viewers while the picture has not changed.
struct CachedPiece {
  // An entry counts only while this equals pic.epoch. Empty slots hold 0, which power-on has
  // already moved past before any piece is sent.
  uint64_t epoch;
  int32_t x, y, width, height;
  int32_t method;
  uint32_t offset, words;
};
constexpr size_t kCacheSlots = 4096;  // a power of two, above the pieces of a frame
constexpr int kCacheProbes = 8;

// The generation numbers start at 0, meaning nothing announced yet. A client keeps the numbers it
// was last sent, and a difference shows that its layout or cursor shape is out of date.
struct Picture {
  uint32_t layoutGen;
  uint32_t cursorGen;
  int32_t cmapFirst, cmapEnd;
  Layout layout;
  Cursor cursor;
  // Bumped by everything that may change the pixels a piece reads.
  uint64_t epoch;
  // While this is above 0 the frame buffer lacks the SVGA cursor, so SendPiece neither takes
  // pieces from the cache nor adds any.
  int cursorHiddenDepth;
  std::vector<CachedPiece> cache;
  std::vector<uint32_t> cacheWords;
  size_t cacheUsed;
  uint64_t cacheEpoch;
};

Server server;
Picture pic;
// One send buffer for every piece; a word more than the largest stream so that the
// stream's last word is whole.
alignas(4) uint8_t sendBuffer[(MKSSERVER_SEND_BUFFER_BYTES + 3) / 4 * 4];

// Pieces go out in bursts held in the viewer's write queue and written a few dozen a
// system call; the hold ends this often so that the queue bounds keep their meaning.
constexpr int kPiecesPerWrite = 120;

// Holds the peer's writes for the lifetime of the object. Piece() lets them go and takes the hold
// again after every 120 pieces; a closed peer is left alone.
struct WriteBurst {
  IPCThread *peer;
  int pieces = 0;
  explicit WriteBurst(IPCThread *p) : peer(p) { IPC_HoldWrites(peer, true); }
  void Piece() {
    if (++pieces % kPiecesPerWrite != 0 || peer == nullptr || IPC_IsThreadClosed(peer)) return;
    IPC_HoldWrites(peer, false);
    IPC_HoldWrites(peer, true);
  }
  ~WriteBurst() {
    if (peer != nullptr && !IPC_IsThreadClosed(peer)) IPC_HoldWrites(peer, false);
  }
};
// Points to an object on the stack of the running SendDirty, null outside one. SendPiece counts
// its pieces on it.
WriteBurst *burst = nullptr;

bool HasDisplay() { return server.core.hasDisplay != nullptr && server.core.hasDisplay(); }

// Skips 0 on wraparound, since 0 means that there is no layout yet: 0xFFFFFFFF is followed by 1.
uint32_t NextGeneration(uint32_t gen) {
  if (++gen == 0) {
    Log_Message("MKS server generation number wraparound!\n");
    gen = 1;
  }
  return gen;
}

// One increment makes the whole piece cache stale, because an entry must match the epoch exactly.
// It has to run before a changed picture is coded again.
void Changed() { pic.epoch++; }

template <typename F>
void ForEachClient(F fn) {
  for (Client &c : server.clients) {
    if (c.inUse) fn(c);
  }
}

// The peer is tested again after the send because the connection can close during it; a true
// result means that the message was accepted and the viewer is still there.
template <typename... A>
bool SendTo(IPCThread *peer, int id, A... args) {
  if (peer == nullptr || IPC_IsThreadClosed(peer)) return false;
  return QELfer_Send(id, peer, args...) == QELFER_OK && !IPC_IsThreadClosed(peer);
}

// A viewer marked here gets fills, copies and cursor messages as operations again only after a
// flush or a request has brought it up to date.
void MarkBehind() {
  ForEachClient([](Client &c) { c.upToDate = false; });
}

// --- Clipping ---

// The part of the window that lies inside the frame buffer: rectangles are clipped to it,
// so that every pixel read is in the frame buffer whatever the origin.
void VisibleArea(int64_t *w, int64_t *h) {
  // With a frame buffer 800 wide, a window 640 wide and originX 200, the width is min(640, 600) =
  // 600. An origin beyond the frame buffer gives 0.
  const Layout &l = pic.layout;
  *w = std::clamp<int64_t>(std::min<int64_t>(l.windowWidth, (int64_t)l.width - l.originX), 0,
                           INT32_MAX);
  *h = std::clamp<int64_t>(std::min<int64_t>(l.windowHeight, (int64_t)l.height - l.originY), 0,
                           INT32_MAX);
}

// Clips a rectangle to the visible area with the log lines of each cut; false when
// nothing is left. *dx and *dy get how far the left and top edges moved.
bool ClipRect(int32_t *px, int32_t *py, int32_t *pw, int32_t *ph, int32_t *dx = nullptr,
              int32_t *dy = nullptr) {
  if (*pw < 1 || *ph < 1) return false;
  int64_t vw, vh;
  VisibleArea(&vw, &vh);
  // The right and bottom edges are exclusive and are summed in 64 bits, so a huge width cannot
  // wrap to a negative edge.
  int64_t x = *px, y = *py, x2 = x + *pw, y2 = y + *ph;
  if (x >= vw || y >= vh || x2 <= 0 || y2 <= 0) {
    Log_Message("MKS server rectangle off screen.\n");
    return false;
  }
  if (x < 0 || x2 > vw) {
    Log_Message("MKS server rectangle clipped in X.\n");
  }
  if (y < 0 || y2 > vh) {
    Log_Message("MKS server rectangle clipped in Y.\n");
  }
  // For x = -5 and width 20 the result is x = 0, width 15 and *dx = 5; a copy uses that shift to
  // move its source.
  int64_t cx = std::max<int64_t>(x, 0), cy = std::max<int64_t>(y, 0);
  if (dx) *dx = (int32_t)(cx - x);
  if (dy) *dy = (int32_t)(cy - y);
  *px = (int32_t)cx;
  *py = (int32_t)cy;
  *pw = (int32_t)(std::min(x2, vw) - cx);
  *ph = (int32_t)(std::min(y2, vh) - cy);
  return true;
}

// --- Pieces ---

const CachedPiece *CacheFind(int32_t x, int32_t y, int32_t w, int32_t h) {
  // The hash picks the first of eight neighbouring slots and the full comparison decides, so a
  // collision costs a probe but cannot return the wrong piece.
  if (pic.cache.empty()) return nullptr;
  // This must stay the same formula as in CacheStore, or stored pieces are not found.
  uint64_t key = ((uint64_t)(uint32_t)x * 73856093u) ^ ((uint64_t)(uint32_t)y * 19349663u) ^
                 ((uint64_t)(uint32_t)w * 83492791u) ^ (uint64_t)(uint32_t)h;
  for (int i = 0; i < kCacheProbes; i++) {
    const CachedPiece &e = pic.cache[(key + i) & (kCacheSlots - 1)];
    if (e.epoch == pic.epoch && e.x == x && e.y == y && e.width == w && e.height == h) return &e;
  }
  return nullptr;
}

// Keeps a copy of what sendBuffer holds, so it must run right after the coding. With the budget
// spent or all eight slots taken it stores nothing; the piece is then simply coded again for the
// next viewer.
void CacheStore(int32_t x, int32_t y, int32_t w, int32_t h, int32_t method, uint32_t words) {
  if (pic.cache.empty()) pic.cache.assign(kCacheSlots, CachedPiece{});
  // The first store after a change reuses the word buffer from its start. Older entries then point
  // at overwritten words, which does no harm because their epoch no longer matches.
  if (pic.cacheEpoch != pic.epoch) {
    pic.cacheEpoch = pic.epoch;
    pic.cacheUsed = 0;
  }
  const size_t limit = MKSSERVER_PIECE_CACHE_BYTES / 4;
  if (pic.cacheUsed + words > limit) return;
  uint64_t key = ((uint64_t)(uint32_t)x * 73856093u) ^ ((uint64_t)(uint32_t)y * 19349663u) ^
                 ((uint64_t)(uint32_t)w * 83492791u) ^ (uint64_t)(uint32_t)h;
  for (int i = 0; i < kCacheProbes; i++) {
    CachedPiece &e = pic.cache[(key + i) & (kCacheSlots - 1)];
    // A slot of the current epoch is occupied; one of an older epoch is free to take.
    if (e.epoch == pic.epoch) continue;
    // Growth at least doubles the buffer up to the limit. The budget test above ensures that the
    // capped size still holds this piece.
    if (pic.cacheWords.size() < pic.cacheUsed + words) {
      pic.cacheWords.resize(
          std::min(limit, std::max<size_t>(pic.cacheUsed + words, pic.cacheWords.size() * 2)));
    }
    memcpy(pic.cacheWords.data() + pic.cacheUsed, sendBuffer, (size_t)words * 4);
    e = CachedPiece{pic.epoch, x, y, w, h, method, (uint32_t)pic.cacheUsed, words};
    pic.cacheUsed += words;
    return;
  }
}

// Codes one piece (window coordinates, already inside the visible area) and sends it.
bool SendPiece(Client *c, IPCThread *peer, int32_t x, int32_t y, int32_t w, int32_t h) {
  // lastByte is the offset just past the piece's last pixel. For 16 x 16 pixels at the origin with
  // 4 bytes each and 4096 bytes per line it is 15 * 4096 + 64 = 61504, and it may equal fbBytes.
  const Layout &l = pic.layout;
  const int64_t bpp = l.bytesPerPixel;
  const int64_t fx = (int64_t)x + l.originX, fy = (int64_t)y + l.originY;
  const int64_t lastByte = (fy + h - 1) * l.bytesPerLine + (fx + w) * bpp;
  if (fx < 0 || fy < 0 || lastByte > (int64_t)l.fbBytes) {
    Log_Warning("MKS server piece %dx%d at (%d,%d) lies outside the frame buffer.\n", w, h, x, y);
    return false;
  }
  // The queue is measured before any coding work. A viewer that stops reading is dropped, so its
  // unread pieces cannot pile up in memory without bound.
  int32_t messages = 0;
  int64_t bytes = 0;
  IPC_GetWriteQueueSize(peer, &messages, &bytes);
  if (messages >= MKSSERVER_MAX_QUEUED_MESSAGES || bytes >= MKSSERVER_MAX_QUEUED_BYTES) {
    Log_Warning("MKS server remote connection leaves %d messages (%lld bytes) unread.\n", messages,
                (long long)bytes);
    // This can free the slot, so callers test Holds before they touch the client again.
    CloseClient(c, "write queue full");
    return false;
  }
  const int64_t rawBytes = (int64_t)w * h * bpp;
  // With one viewer a cached copy would have no second reader. With the cursor hidden the pixels
  // differ from those of the same epoch with the cursor drawn.
  const bool share = server.connections > 1 && pic.cursorHiddenDepth == 0;
  const uint32_t *words = reinterpret_cast<const uint32_t *>(sendBuffer);
  int32_t method = server.method;
  uint32_t count = 0;
  if (const CachedPiece *hit = share ? CacheFind(x, y, w, h) : nullptr) {
    // The words are sent straight from the cache, with the method they were coded with, which may
    // be raw although server.method is not.
    words = pic.cacheWords.data() + hit->offset;
    method = hit->method;
    count = hit->words;
  } else {
    // -1 sends the raw method straight to the fallback below, along with methods this code does
    // not know.
    int32_t n = -1;
    if (method == RASTER_CMP_RLE || method == RASTER_CMP_HEXTILE) {
      n = Raster_CmpRect(l.fb, (uint32_t)l.bytesPerLine, (int32_t)bpp, method, (int32_t)fx,
                         (int32_t)fy, w, h, sendBuffer, MKSSERVER_SEND_BUFFER_BYTES);
    }
    // Coding that fails or comes out larger than the plain pixels is replaced by the raw form.
    // This bounds the stream at rawBytes when coding does not pay.
    if (n <= 0 || n > rawBytes) {
      method = RASTER_CMP_RAW;
      n = Raster_CmpRect(l.fb, (uint32_t)l.bytesPerLine, (int32_t)bpp, method, (int32_t)fx,
                         (int32_t)fy, w, h, sendBuffer, MKSSERVER_SEND_BUFFER_BYTES);
      if (n <= 0) return false;
    }
    // The bytes after the stream in its last word carry no meaning; zero, not stale.
    count = ((uint32_t)n + 3) / 4;
    // A 13-byte stream becomes 4 words, so 3 bytes are cleared.
    memset(sendBuffer + n, 0, count * 4 - (uint32_t)n);
    if (share) CacheStore(x, y, w, h, method, count);
  }
  // The method is carried by the message id rather than by a field, so the cached method must
  // travel with the cached words.
  bool sent = SendTo(peer, kMsgRaw + method, x, y, w, h, std::span<const uint32_t>(words, count));
  // The peer is compared because a send can lead to another viewer's pieces while this burst is
  // open.
  if (burst != nullptr && burst->peer == peer) burst->Piece();
  return sent;
}

// Sends one rectangle of a region: one piece, or pieces of whole 16 x 16 blocks of at
// most MKSSERVER_MAX_PIECE_BYTES each, in rows from the top. A line wider than a piece
// is cut into several pieces across like any other rectangle.
bool SendRect(Client *c, int32_t x, int32_t y, int32_t w, int32_t h) {
  // Nothing to read counts as success, so a viewer is not closed merely because the machine is off
  // or the frame buffer is gone.
  if (!server.poweredOn || pic.layout.fb == nullptr) return true;
  const int64_t bpp = pic.layout.bytesPerPixel;
  const int64_t line = (int64_t)w * bpp;
  // This also catches a pixel size of 0, which MKSServer_SetFBLayout sets for an unknown format.
  if (line < 1) {
    Log_Message("MKS server invalid bytes_per_rect_line (%lld).\n", (long long)line);
    return false;
  }
  if (h < 1) {
    Log_Message("MKS server invalid height (%d).\n", h);
    return false;
  }
  // The peer is remembered apart from the record, since the record can be reset or given to
  // another viewer during a send.
  IPCThread *peer = c->peer;
  IPCThreadRef ref(&peer);
  if (line * h <= MKSSERVER_MAX_PIECE_BYTES) return SendPiece(c, peer, x, y, w, h);
  // If the bound were 65536 bytes, 800 x 600 at 4 bytes per pixel would give 50 blocks across at
  // 1024 bytes each, 51200 per row, and so one row down: pieces of 800 x 16. At 2000 pixels wide,
  // across would drop from 125 to 64 and the pieces would be 1024 and 976 wide.
  const int64_t block = kTile * kTile * bpp;
  int64_t across = (w + kTile - 1) / kTile;
  if (across * block > MKSSERVER_MAX_PIECE_BYTES) across = MKSSERVER_MAX_PIECE_BYTES / block;
  int64_t down = (h + kTile - 1) / kTile;
  if (down * across * block > MKSSERVER_MAX_PIECE_BYTES) {
    down = MKSSERVER_MAX_PIECE_BYTES / (block * across);
  }
  const int64_t pw = across * kTile, ph = down * kTile;
  // Pieces at the right and bottom are cut to what is left, so they need not be whole blocks.
  for (int64_t py = 0; py < h; py += ph) {
    for (int64_t px = 0; px < w; px += pw) {
      // Once the viewer has gone the rest of the rectangle goes nowhere: the record it
      // held may already carry another viewer.
      if (!Holds(c, peer)) return false;
      if (!SendPiece(c, peer, (int32_t)(x + px), (int32_t)(y + py),
                     (int32_t)std::min(pw, (int64_t)w - px),
                     (int32_t)std::min(ph, (int64_t)h - py))) {
        return false;
      }
    }
  }
  // The write of the last piece may itself have closed the viewer.
  return Holds(c, peer);
}

// Sends the colour range [first, end) and then the rectangles, so that the pixels arrive under
// their new colours. False means that the viewer has gone or could not be served; clearing its
// region on success is left to the caller.
bool SendDirty(Client *c, const RectList &region, int32_t first, int32_t end) {
  if (!server.poweredOn) return true;
  IPCThread *peer = c->peer;
  IPCThreadRef ref(&peer);
  // Declared after ref, so it is destroyed before it and its destructor still works on a
  // referenced peer.
  WriteBurst thisBurst(peer);
  WriteBurst *outer = burst;
  burst = &thisBurst;
  // Every return path must put the outer burst back; otherwise burst would point into a stack
  // frame that has ended. Saving the outer one also allows a nested SendDirty.
  struct Restore {
    WriteBurst *outer;
    ~Restore() { burst = outer; }
  } restore{outer};
  // An empty first rectangle is allowed, as a region may hold colour changes alone.
  if (region.rect[0].width >= 1) {
    int64_t line = (int64_t)region.rect[0].width * pic.layout.bytesPerPixel;
    if (line < 1) {
      Log_Message("MKS server invalid bytes_per_rect_line (%lld).\n", (long long)line);
      return false;
    }
  }
  first = std::clamp(first, 0, kColors);
  end = std::clamp(end, 0, kColors);
  if (first < end &&
      !SendTo(peer, kMsgColormap, first, end,
              std::span<const uint32_t>(pic.layout.colormap + first, (size_t)(end - first)))) {
    return false;
  }
  for (const UpdateRect &r : region.rect) {
    // The used rectangles come first in the list, so the first empty one ends it.
    if (r.width < 1 || r.height < 1) break;
    // The window may have shrunk since the rectangle was added (a guest's mode change):
    // a viewer gets only pieces inside its window.
    int32_t x = r.x, y = r.y, w = r.width, h = r.height;
    // A rectangle now wholly outside the window is skipped and does not make the send fail.
    if (!ClipRect(&x, &y, &w, &h)) continue;
    if (!Holds(c, peer) || !SendRect(c, x, y, w, h)) return false;
  }
  return Holds(c, peer);
}

// Reports no result: callers test Holds afterwards. The window's origin is not sent, since a
// viewer sees window coordinates alone.
void SendLayout(Client *c) {
  if (!server.poweredOn || pic.layoutGen == 0) return;
  const Layout &l = pic.layout;
  SendTo(c->peer, kMsgLayout, l.width, l.height, l.byteOrder, l.bitOrder, l.depth, l.visualClass,
         l.bytesPerLine, l.bitsPerPixel, l.windowWidth, l.windowHeight, l.redMask, l.greenMask,
         l.blueMask);
}

// Sends the shape without its position. Callers record pic.cursorGen afterwards so that the same
// shape does not go out twice.
void SendCursor(Client *c) {
  if (!server.poweredOn) return;
  const Cursor &k = pic.cursor;
  if (!k.defined) {
    Log_Message("MKS server send cursor with no cursor defined.\n");
    return;
  }
  SendTo(c->peer, kMsgDefineCursor, k.id, k.hotX, k.hotY, k.width, k.height, k.andDepth, k.xorDepth,
         std::span<const uint32_t>(k.masks.data(), k.masks.size()));
}

// The pending colour range goes too, because SendDirty delivers it together with the rectangles.
void ClearRegion(Client *c) {
  RectList_Clear(&c->region);
  c->pendingArea = 0;
  c->cmapFirst = c->cmapEnd = 0;
}

// Pushes a viewer's region unless flow control holds it back for the viewer's next
// request. A viewer whose region cannot be sent is closed: a viewer left connected with
// no slot would never be served again.
void FlushClient(Client *c) {
  // Nothing pending is the cheap way back to up to date, for example after MarkBehind with no
  // rectangle added.
  if (c->region.rect[0].width < 1 && c->cmapFirst >= c->cmapEnd) {
    c->upToDate = true;
    return;
  }
  // Within the viewer's own request the limits do not apply. Otherwise a viewer with a long queue
  // or a large pending area is skipped; it stays behind and its region goes on collecting.
  if (!c->inRequest) {
    int32_t messages = 0;
    int64_t bytes = 0;
    IPC_GetWriteQueueSize(c->peer, &messages, &bytes);
    if (messages > MKSSERVER_PUSH_MAX_MESSAGES || bytes > MKSSERVER_PUSH_MAX_BYTES ||
        c->pendingArea > MKSSERVER_PUSH_MAX_PIXELS) {
      return;
    }
  }
  IPCThread *peer = c->peer;
  IPCThreadRef ref(&peer);
  // A copy is sent because a close during the send resets the record, and with it c->region, while
  // SendDirty is still walking the list.
  RectList region = c->region;
  if (SendDirty(c, region, c->cmapFirst, c->cmapEnd)) {
    ClearRegion(c);
    c->upToDate = true;
  } else if (Holds(c, peer)) {
    // A viewer that has already gone needs no close, so this is reached only while the slot still
    // belongs to the same peer.
    CloseClient(c, "its region could not be sent");
  }
}

// Keeps the area returned by the list up to date, as FlushClient compares it with its push limit.
void AddToRegion(Client &c, int32_t x, int32_t y, int32_t w, int32_t h) {
  c.upToDate = false;
  c.pendingArea = RectList_Add(&c.region, x, y, w, h);
}

void AddWholeWindow(Client *c) {
  int32_t x = 0, y = 0, w = pic.layout.windowWidth, h = pic.layout.windowHeight;
  // An empty or off-screen window adds nothing and leaves the client's flag as it was.
  if (ClipRect(&x, &y, &w, &h)) AddToRegion(*c, x, y, w, h);
}

// --- Connections ---

void ResetClient(Client *c) {
  // Must come before the record is overwritten, or the selection it holds would be lost without
  // being freed.
  FreeClientSelection(c);
  *c = Client{};
  RectList_Clear(&c->region);
}

Client *FindClient(const IPCThread *peer) {
  if (peer == nullptr) return nullptr;
  for (Client &c : server.clients) {
    if (c.inUse && c.peer == peer) return &c;
  }
  return nullptr;
}

// Gives the connection a free slot. The layout and picture are not sent here; they wait for the
// viewer's initial request.
void MKSServerAccept(IPCThread *peer, void *) {
  Log_Message("MKS server remote MKS connected.\n");
  // connections equals the number of slots in use, so below the maximum the loop finds a free one.
  if (server.connections >= MKSSERVER_MAX_CLIENTS) {
    Log_Message("MKS server too many open connections - connection refused.\n");
    IPC_Disconnect(peer);
    return;
  }
  for (Client &c : server.clients) {
    if (c.inUse) continue;
    ResetClient(&c);
    c.inUse = true;
    c.peer = peer;
    server.connections++;
    Log_Message("MKS server new remote connection.\n");
    // A viewer that joins while the machine runs missed the message sent by MKSServer_PowerOn and
    // gets it here.
    if (server.poweredOn) {
      Log_Message("MKS server powering on remote display.\n");
      SendTo(peer, kMsgPowerOn);
    }
    return;
  }
}

// Runs as the peer's close callback. A peer that was refused has no slot, so it must not lower the
// count.
void MKSServerDisconnect(IPCThread *peer, void *, bool) {
  Log_Message("MKS server disconnecting thread.\n");
  Client *c = FindClient(peer);
  if (c == nullptr) {
    Log_Message("MKS server disconnecting thread not found in table.\n");
    return;
  }
  ResetClient(c);
  server.connections--;
}

// Viewers may send only their own requests and the IPC layer's version question and
// goodbye: a viewer must not power the machine off, end this process or speak for the
// display program.
bool MKSServerAdmit(IPCThread *peer, int id, bool isReply) {
  // The filter also sees peers that are not viewers; they pass unchecked. For a viewer a reply is
  // refused whatever its id.
  Client *c = FindClient(peer);
  if (c == nullptr) return true;
  if (!isReply && ((id >= kFirstViewerMsg && id <= kLastViewerMsg) || id == kMsgVersion ||
                   id == kMsgFarewell)) {
    return true;
  }
  Log_Warning("MKS server remote connection sent %s %d, which a viewer may not send; closing it.\n",
              isReply ? "reply" : "message", id);
  return false;
}

// --- Hooks for the memory back end ---

void HookSetFBLayout(int32_t width, int32_t height, void *fb, int32_t byteOrder, int32_t bitOrder,
                     int32_t depth, int32_t visualClass, int32_t bytesPerLine, int32_t bitsPerPixel,
                     uint32_t red, uint32_t green, uint32_t blue) {
  MKSServer_SetFBLayout(width, height, fb, byteOrder, bitOrder, depth, visualClass, bytesPerLine,
                        bitsPerPixel, red, green, blue);
  // The front end knows how much of the frame buffer is really mapped.
  const SVGAUIModule *m = SVGAUI_Module();
  // Must follow the layout call, which sets fbBytes to height times bytes per line; this replaces
  // that with the mapped size.
  if (fb != nullptr && fb == m->fb) MKSServer_SetFBPointer(fb, m->fbSize);
}
bool HookDisplayCursor(uint32_t id, bool visible, int32_t x, int32_t y) {
  return MKSServer_DisplayCursor(id, visible, x, y);
}

// Hides the SVGA cursor around a read of the frame buffer; pieces read meanwhile are not
// kept for other viewers.
struct CursorHidden {
  // Cleared by the first Restore(), so an explicit call followed by the destructor does not show
  // the cursor twice.
  bool active;
  explicit CursorHidden(bool hide) : active(hide) {
    if (!active) return;
    // The depth goes up before the cursor is taken off and comes down after it is back, so a piece
    // sent from within either call is not shared.
    pic.cursorHiddenDepth++;
    SVGAUI_CursorOff();
  }
  void Restore() {
    if (!active) return;
    active = false;
    SVGAUI_RestoreCursor();
    pic.cursorHiddenDepth--;
  }
  // Covers the early returns of the request handlers, which would otherwise leave the cursor
  // hidden and sharing disabled.
  ~CursorHidden() { Restore(); }
};

}  // namespace

Server &State(void) { return server; }

// Comparing the peer, and not just inUse, detects a slot that was freed and handed to a new
// connection during a send.
bool Holds(const Client *c, const IPCThread *peer) {
  return peer != nullptr && c->inUse && c->peer == peer && !IPC_IsThreadClosed(c->peer);
}

// Drops a viewer and frees its slot. It can be called on a slot already freed, when it does
// nothing.
void CloseClient(Client *c, const char *why) {
  if (!c->inUse || c->peer == nullptr) return;
  // Taken before the close, because the callback may reset c->peer.
  IPCThread *peer = c->peer;
  Log_Warning("MKS server closing remote connection %s: %s.\n", IPC_GetThreadName(peer), why);
  if (!IPC_IsThreadClosed(peer)) IPC_CloseThread(peer);
  // A closed peer's callback has freed the slot; make sure of it.
  if (c->inUse && c->peer == peer) {
    // Done only if the callback has not run, so that the count is lowered once per viewer.
    ResetClient(c);
    server.connections--;
  }
}

// Finds the viewer whose message is being handled, so it is of use only within a message handler;
// null means that the handler has nobody to answer.
Client *CallerClient(void) {
  Client *c = FindClient(IPC_CurrentCaller());
  if (c == nullptr) Log_Message("MKS server no connection present for caller thread.\n");
  return c;
}

}  // namespace mksserver

using namespace mksserver;

void MKSServer_SetCoreHooks(const MKSServerCoreHooks *hooks) {
  // The hooks are copied, and null restores empty ones. They belong before MKSServer_Init, which
  // asks the hasDisplay hook whether to start at all.
  server.core = hooks != nullptr ? *hooks : MKSServerCoreHooks{};
}

// --- Module rows ---

bool MKSServer_Init(void) {
  // With a display present the server is not started; that counts as success, not as an error.
  if (HasDisplay()) return true;
  // The clients' and the guest's selections are released before the records are overwritten below.
  // The core hooks are carried across the reset.
  for (Client &c : server.clients) ResetClient(&c);
  ClearGuestSelection();
  MKSServerCoreHooks core = server.core;
  server = Server{};
  server.core = core;
  for (Client &c : server.clients) RectList_Clear(&c.region);
  server.guestSel.readIndex = -1;
  pic = Picture{};
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "mks", IPC_THREAD_MKS, IPC_ROLE_REMOTE_MKS, nullptr);
  if (!IPC_Listen(&desc, MKSServerAccept, nullptr, MKSServerDisconnect)) {
    Msg_Post(MSG_ERROR, "msg.mksServer.initFailed", "Remote display initialization failed.\n");
    return false;
  }
  server.listening = true;
  // Installed only once listening has succeeded; MKSServer_Exit relies on the listening flag to
  // know that the filter is its own.
  QELfer_SetAdmitFilter(MKSServerAdmit);
  return true;
}

void MKSServer_Exit(void) {
  // After a failed or skipped start there is no filter of ours to remove.
  if (!server.listening) return;
  QELfer_SetAdmitFilter(nullptr);
  server.listening = false;
}

// Sets the coding method and announces power-on to viewers that connected earlier.
bool MKSServer_PowerOn(void) {
  if (HasDisplay()) return true;
  server.poweredOn = true;
  Changed();
  // Either source hands over a string that is freed below.
  char *type = server.core.configString != nullptr
                   ? server.core.configString("RemoteDisplay.compressionType", "hextile")
                   : Config_GetString("hextile", "RemoteDisplay.compressionType");
  static const struct {
    const char *name;
    int32_t method;
  } kMethods[] = {
      {"none", RASTER_CMP_RAW}, {"rle", RASTER_CMP_RLE}, {"hextile", RASTER_CMP_HEXTILE}};
  // The comparison ignores case. A name not in the table leaves server.method as it was.
  for (const auto &m : kMethods) {
    if (type != nullptr && strcasecmp(type, m.name) == 0) {
      server.method = m.method;
      Log_Message("MKS server default compression type = %s\n", m.name);
    }
  }
  free(type);
  ForEachClient([](Client &c) {
    Log_Message("MKS server powering on remote display.\n");
    SendTo(c.peer, kMsgPowerOn);
  });
  return true;
}

void MKSServer_PowerOff(void) {
  if (HasDisplay()) return;
  // Cleared before the messages go out, so drawing and picture sends from here on return early.
  server.poweredOn = false;
  ForEachClient([](Client &c) {
    Log_Message("MKS server powering off remote display.\n");
    SendTo(c.peer, kMsgPowerOff);
  });
  // Dropping the pointer and its size keeps later pieces from reading a frame buffer that may be
  // gone, while Changed() retires the cached copies.
  pic.layout.fb = nullptr;
  pic.layout.fbBytes = 0;
  pic.cursor = Cursor{};
  Changed();
  ClearGuestSelection();
}

// --- Layout and colormap ---

void MKSServer_SetFBLayout(int32_t width, int32_t height, void *fb, int32_t byteOrder,
                           int32_t bitOrder, int32_t depth, int32_t visualClass,
                           int32_t bytesPerLine, int32_t bitsPerPixel, uint32_t redMask,
                           uint32_t greenMask, uint32_t blueMask) {
  // The new number makes each viewer's next request send the layout and the whole window again.
  pic.layoutGen = NextGeneration(pic.layoutGen);
  Layout &l = pic.layout;
  l.width = std::max(width, 0);
  l.height = std::max(height, 0);
  l.fb = static_cast<uint8_t *>(fb);
  l.byteOrder = byteOrder;
  l.bitOrder = bitOrder;
  l.depth = depth;
  l.visualClass = visualClass;
  l.bytesPerLine = bytesPerLine;
  l.bitsPerPixel = bitsPerPixel;
  l.redMask = redMask;
  l.greenMask = greenMask;
  l.blueMask = blueMask;
  // A new layout shows the whole frame buffer from its corner, so a smaller window or another
  // origin has to be set after this call.
  l.windowWidth = l.width;
  l.windowHeight = l.height;
  l.originX = l.originY = 0;
  switch (bitsPerPixel) {
    case 8:
      l.bytesPerPixel = 1;
      break;
    case 16:
      l.bytesPerPixel = 2;
      break;
    case 24:
      l.bytesPerPixel = 3;
      break;
    case 32:
      l.bytesPerPixel = 4;
      break;
    default:
      Log_Message("MKS server invalid bits_per_pixel (%d).\n", bitsPerPixel);
      // Zero marks a format that cannot be served: SendRect and SendDirty then refuse to send.
      l.bytesPerPixel = 0;
  }
  // The caller vouches for the rows of its layout; a layout whose row does not hold its
  // width is read as no picture at all.
  if (bytesPerLine < 0 || (int64_t)l.width * l.bytesPerPixel > bytesPerLine) {
    // For example, 1024 pixels at 4 bytes need 4096 bytes, so a line of 4000 is refused. With all
    // sizes 0, ClipRect lets no rectangle through.
    Log_Warning("MKS server layout of %d pixels at %d bytes per line refused.\n", l.width,
                bytesPerLine);
    l.width = l.height = l.windowWidth = l.windowHeight = 0;
  }
  // Computed after the check, so a refused layout also allows 0 bytes to be read.
  l.fbBytes = (uint64_t)l.height * (uint64_t)std::max(bytesPerLine, 0);
  Changed();
  MarkBehind();
}

// Replaces the memory and its readable size while the geometry stays. No viewer is marked behind
// here; changed pixels have to come in as dirty rectangles.
void MKSServer_SetFBPointer(void *fb, uint64_t size) {
  pic.layout.fb = static_cast<uint8_t *>(fb);
  pic.layout.fbBytes = fb != nullptr ? size : 0;
  Changed();
}

void MKSServer_SetWindowSize(int32_t width, int32_t height) {
  if (pic.layoutGen == 0) return;
  // The window size is part of the layout message, so a change needs a new number for viewers to
  // be told.
  pic.layoutGen = NextGeneration(pic.layoutGen);
  Layout &l = pic.layout;
  if (width > l.width) {
    Log_Message("MKS server window width larger than frame buffer width.\n");
    width = l.width;
  }
  if (height > l.height) {
    Log_Message("MKS server window height larger than frame buffer height.\n");
    height = l.height;
  }
  l.windowWidth = std::max(width, 0);
  l.windowHeight = std::max(height, 0);
  Changed();
  MarkBehind();
}

// The generation stays the same because the layout message has no origin. Cached pieces must still
// go, as the same window coordinates now name other pixels.
void MKSServer_SetWindowOrigin(int32_t x, int32_t y) {
  if (pic.layoutGen == 0) return;
  Layout &l = pic.layout;
  // Each axis falls back to 0 on its own, so a bad x does not discard a good y.
  if (x < 0 || x >= l.width) {
    Log_Message("MKS server window origin outside frame buffer.\n");
    x = 0;
  }
  if (y < 0 || y >= l.height) {
    Log_Message("MKS server window origin outside frame buffer.\n");
    y = 0;
  }
  l.originX = x;
  l.originY = y;
  Changed();
  MarkBehind();
}

// Replaces the first count entries. Pieces carry pixel values and not colours, so the piece cache
// stays valid.
void MKSServer_SetColormap(const uint32_t *entries, int32_t count) {
  const int32_t n = std::clamp(count, 0, kColors);
  pic.cmapFirst = 0;
  // The range grows and does not shrink: with 256 entries pending, an update of 16 leaves the end
  // at 256. This copy of the range serves viewers that join later.
  pic.cmapEnd = std::max(pic.cmapEnd, n);
  if (entries != nullptr) memcpy(pic.layout.colormap, entries, (size_t)n * 4);
  if (count > kColors) Log_Message("MKS server color limit of %d exceeded.\n", kColors);
  if (pic.layoutGen == 0) return;
  // The colours are not sent here; they wait in the client's range for the next flush or request.
  ForEachClient([n](Client &c) {
    c.upToDate = false;
    c.cmapFirst = 0;
    c.cmapEnd = std::max(c.cmapEnd, n);
  });
}

// --- Dirty regions, fills and copies ---

void MKSServer_AddDirtyRect(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (pic.layoutGen == 0 || !ClipRect(&x, &y, &width, &height)) return;
  Changed();
  ForEachClient([&](Client &c) { AddToRegion(c, x, y, width, height); });
}

namespace {

// A fill or copy reaches the viewers that are up to date as the operation; every other
// viewer gets the rectangle in its region.
template <typename Send>
void RepeatOnViewers(int32_t x, int32_t y, int32_t w, int32_t h, Send send) {
  Changed();
  for (Client &c : server.clients) {
    if (!c.inUse) continue;
    // Older changes must reach the viewer first, since a copy there works on the viewer's own
    // pixels.
    if (!c.upToDate) FlushClient(&c);
    // The flush may have closed the viewer and freed its slot.
    if (!c.inUse) continue;
    if (c.upToDate) {
      if (!send(c.peer)) CloseClient(&c, "a drawing operation could not be sent");
    } else {
      // A viewer held back by flow control gets the resulting pixels later instead of the
      // operation.
      AddToRegion(c, x, y, w, h);
    }
  }
}

}  // namespace

void MKSServer_RectFill(int32_t rop, uint32_t pixel, int32_t x, int32_t y, int32_t width,
                        int32_t height) {
  // The clipped rectangle is used both for the message and for the region of a viewer left behind.
  if (!server.poweredOn || pic.layoutGen == 0 || !ClipRect(&x, &y, &width, &height)) return;
  RepeatOnViewers(x, y, width, height, [&](IPCThread *peer) {
    return SendTo(peer, kMsgFill, x, y, width, height, rop, pixel);
  });
}

void MKSServer_RectCopy(int32_t rop, int32_t srcX, int32_t srcY, int32_t x, int32_t y,
                        int32_t width, int32_t height) {
  // With srcX = 10 and x = -5, the destination becomes x = 0 and dx = 5, so the source starts at
  // 15.
  int32_t dx = 0, dy = 0;
  if (!server.poweredOn || pic.layoutGen == 0 || !ClipRect(&x, &y, &width, &height, &dx, &dy)) {
    return;
  }
  // A destination cut at the left or top takes the source along.
  const int32_t sx = (int32_t)std::clamp<int64_t>((int64_t)srcX + dx, INT32_MIN, INT32_MAX);
  const int32_t sy = (int32_t)std::clamp<int64_t>((int64_t)srcY + dy, INT32_MIN, INT32_MAX);
  RepeatOnViewers(x, y, width, height, [&](IPCThread *peer) {
    return SendTo(peer, kMsgCopy, x, y, width, height, rop, sx, sy);
  });
}

void MKSServer_Flush(void) {
  if (pic.layoutGen == 0) return;
  // A client may be closed inside its own flush; the slots are a fixed array, so the walk goes on.
  for (Client &c : server.clients) {
    if (c.inUse) FlushClient(&c);
  }
}

// --- Cursor ---

void MKSServer_DefineCursor(uint32_t id, int32_t hotX, int32_t hotY, int32_t width, int32_t height,
                            const uint32_t *andMask, int32_t andDepth, const uint32_t *xorMask,
                            int32_t xorDepth) {
  // Stores the shape without sending it; viewers get it before their next cursor message or at the
  // end of their next request.
  if (pic.layoutGen == 0) return;
  // Depth and size are checked before the word counts below are computed, because those decide how
  // much is read from the caller's masks.
  auto validDepth = [](int32_t d) { return d == 1 || d == 8 || d == 16 || d == 24 || d == 32; };
  if (width < 0 || height < 0 || width > MKSSERVER_MAX_CURSOR_SIZE ||
      height > MKSSERVER_MAX_CURSOR_SIZE || !validDepth(andDepth) || !validDepth(xorDepth) ||
      andMask == nullptr || xorMask == nullptr) {
    Log_Warning("MKS server cursor %dx%d with depths %d and %d refused.\n", width, height, andDepth,
                xorDepth);
    return;
  }
  pic.cursorGen = NextGeneration(pic.cursorGen);
  Cursor &k = pic.cursor;
  // Rows are rounded up to whole words: 17 pixels at 1 bit take (17 + 31) >> 5 = 1 word, 33 pixels
  // take 2.
  const size_t andWords = (size_t)height * (((size_t)width * andDepth + 31) >> 5);
  const size_t xorWords = (size_t)height * (((size_t)width * xorDepth + 31) >> 5);
  // Sized for what goes in: a 64 x 64 cursor at 32 bits holds 16896 bytes of masks.
  k.masks.assign(andMask, andMask + andWords);
  k.masks.insert(k.masks.end(), xorMask, xorMask + xorWords);
  k.defined = true;
  k.id = id;
  k.hotX = hotX;
  k.hotY = hotY;
  k.width = width;
  k.height = height;
  k.andDepth = andDepth;
  k.xorDepth = xorDepth;
}

namespace {

// Sends a cursor message to every viewer that is up to date; a viewer still behind
// after its flush gets the cursor with its next request instead.
template <typename Send>
void CursorToViewers(bool holdBehind, Send send) {
  Changed();
  for (Client &c : server.clients) {
    // A held viewer is skipped until MKSServer_RequestUpdate clears the mark, so it gets no cursor
    // position ahead of its missing pixels.
    if (!c.inUse || c.cursorHeld) continue;
    if (!c.upToDate) FlushClient(&c);
    if (!c.inUse) continue;
    if (c.upToDate) {
      // The shape goes ahead of the message that places it. If that send closed the viewer, the
      // send below fails too.
      if (c.cursorGen != pic.cursorGen) {
        SendCursor(&c);
        c.cursorGen = pic.cursorGen;
      }
      if (!send(c.peer)) CloseClient(&c, "a cursor message could not be sent");
    } else if (holdBehind) {
      // Tells the viewer's next update to hide the cursor during the read and to restore it
      // afterwards.
      c.cursorHeld = true;
    }
  }
}

}  // namespace

bool MKSServer_DisplayCursor(uint32_t id, bool visible, int32_t x, int32_t y) {
  if (!server.poweredOn) return false;
  // With no shape defined there is nothing to place, yet the call is reported as handled.
  if (!pic.cursor.defined) return true;
  if (id != pic.cursor.id) Log_Message("MKS server multiple cursors not implemented.\n");
  // A viewer that is behind is held for a cursor being shown, but not for one being hidden.
  CursorToViewers(visible, [&](IPCThread *peer) {
    return SendTo(peer, kMsgDisplayCursor, id, (int32_t)(visible ? 1 : 0), x, y);
  });
  return true;
}

void MKSServer_DisplayCursorBypass(int32_t x, int32_t y, int32_t width, int32_t height,
                                   int32_t imageX, int32_t imageY) {
  // Bypass messages count as showing the cursor, so viewers that are behind are held.
  if (!server.poweredOn || !pic.cursor.defined) return;
  CursorToViewers(true, [&](IPCThread *peer) {
    return SendTo(peer, kMsgCursorBypass, x, y, width, height, imageX, imageY);
  });
}

void MKSServer_ConnectSVGARemote(void) {
  SVGARemoteServerHooks hooks = {
      HookSetFBLayout,
      MKSServer_SetWindowSize,
      MKSServer_SetWindowOrigin,
      MKSServer_AddDirtyRect,
      MKSServer_Flush,
      MKSServer_RectFill,
      MKSServer_RectCopy,
      MKSServer_SetColormap,
      MKSServer_DefineCursor,
      HookDisplayCursor,
      MKSServer_DisplayCursorBypass,
  };
  SVGARemote_SetServerHooks(&hooks);
  // Starts from the hooks already installed, so only the frame buffer pointer is redirected and
  // the others are kept.
  SVGAUIHooks front = SVGAUI_Module()->hooks;
  front.setFBPointer = MKSServer_SetFBPointer;
  SVGAUI_SetHooks(&front);
}

namespace {

// The VGA screen reaches the viewers only while it is the one the guest shows: a VGA
// back end that powers on or off behind the SVGA screen leaves the SVGA picture alone.
// The switch back announces the VGA picture again (its Resize).
bool VGAScreenShown(void) {
  // Without a VGA state there is nothing to say that the SVGA screen is shown, so the VGA screen
  // counts as shown.
  const VGAState *s = VGAUI_Module()->state;
  return s == nullptr || vgashared::Load(s->svgaShown) == 0;
}
void VGAHookSetFBLayout(int32_t width, int32_t height, void *fb, int32_t byteOrder,
                        int32_t bitOrder, int32_t depth, int32_t visualClass, int32_t bytesPerLine,
                        int32_t bitsPerPixel, uint32_t red, uint32_t green, uint32_t blue) {
  if (!VGAScreenShown()) return;
  MKSServer_SetFBLayout(width, height, fb, byteOrder, bitOrder, depth, visualClass, bytesPerLine,
                        bitsPerPixel, red, green, blue);
}
void VGAHookSetWindowSize(int32_t width, int32_t height) {
  if (VGAScreenShown()) MKSServer_SetWindowSize(width, height);
}
void VGAHookSetFBPointer(void *fb, uint64_t size) {
  if (VGAScreenShown()) MKSServer_SetFBPointer(fb, size);
}
void VGAHookAddDirtyRect(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (VGAScreenShown()) MKSServer_AddDirtyRect(x, y, width, height);
}
void VGAHookSetColormap(const uint32_t *entries, int32_t count) {
  if (VGAScreenShown()) MKSServer_SetColormap(entries, count);
}

}  // namespace

void MKSServer_ConnectVGARemote(void) {
  // Static, so the table stays valid for the life of the program even if its address is kept.
  static const VGARemoteServerHooks hooks = {
      VGAHookSetFBLayout, VGAHookSetWindowSize, VGAHookSetFBPointer, VGAHookAddDirtyRect,
      VGAHookSetColormap,
  };
  VGARemote_SetServerHooks(&hooks);
}

// --- Requests ---

void MKSServer_RequestInitial(void) {
  Client *c = CallerClient();
  if (c == nullptr) return;
  IPCThread *peer = c->peer;
  IPCThreadRef ref(&peer);
  // Lets a flush of this viewer during the request pass the push limits.
  c->inRequest = true;
  SendLayout(c);
  if (!Holds(c, peer)) return;
  c->layoutGen = pic.layoutGen;
  // Takes the full range set so far, since this viewer has seen none of the colours.
  c->cmapFirst = pic.cmapFirst;
  c->cmapEnd = pic.cmapEnd;
  AddWholeWindow(c);
  bool ok;
  {
    // The block ends the hiding before the viewer can be closed or the cursor shape is sent. The
    // region is copied after the hide, so anything the hide adds to it is included.
    CursorHidden hidden(true);
    RectList region = c->region;
    ok = Holds(c, peer) && SendDirty(c, region, c->cmapFirst, c->cmapEnd);
  }
  if (!Holds(c, peer)) return;
  if (!ok) {
    CloseClient(c, "its first picture could not be sent");
    return;
  }
  if (pic.cursor.defined) {
    SendCursor(c);
    c->cursorGen = pic.cursorGen;
  }
  if (!Holds(c, peer)) return;
  // From here on fills, copies and cursor messages can go to the viewer directly.
  ClearRegion(c);
  c->upToDate = true;
  c->inRequest = false;
}

// Answers with a start message, the missing layout, the pending region, a new cursor shape and an
// end message. The counter and clock are returned unchanged in both brackets.
void MKSServer_RequestUpdate(int32_t counter, int32_t clock) {
  Client *c = CallerClient();
  if (c == nullptr) return;
  IPCThread *peer = c->peer;
  IPCThreadRef ref(&peer);
  c->inRequest = true;
  if (!SendTo(peer, kMsgUpdateStart, counter, clock) || !Holds(c, peer)) return;
  // The cursor is hidden only if a cursor message was withheld from this viewer. The mark is
  // cleared before the restore, because CursorToViewers skips a held viewer.
  CursorHidden hidden(c->cursorHeld);
  c->cursorHeld = false;
  // A changed layout makes the old region insufficient, so the whole window is added to it.
  if (c->layoutGen != pic.layoutGen) {
    SendLayout(c);
    if (!Holds(c, peer)) return;
    c->layoutGen = pic.layoutGen;
    AddWholeWindow(c);
  }
  RectList region = c->region;
  bool ok = SendDirty(c, region, c->cmapFirst, c->cmapEnd);
  if (!Holds(c, peer)) return;
  if (!ok) {
    // The cursor goes back before the viewer is closed; the restore can itself end the connection,
    // hence the second Holds.
    hidden.Restore();
    if (Holds(c, peer)) CloseClient(c, "its update could not be sent");
    return;
  }
  if (c->cursorGen != pic.cursorGen) {
    SendCursor(c);
    c->cursorGen = pic.cursorGen;
  }
  // Restored before the region is cleared and before the end message, so cursor messages caused by
  // the restore fall inside the update.
  hidden.Restore();
  if (!Holds(c, peer)) return;
  ClearRegion(c);
  c->upToDate = true;
  c->inRequest = false;
  // Sent only after everything before it went out. The result is not needed, as the record is
  // already settled.
  SendTo(peer, kMsgUpdateEnd, counter, clock);
}

void MKSServer_Accept(IPCThread *peer) {
  // The callback is set before the slot is taken, so a connection handed in here frees its slot on
  // closing like one from the listener.
  IPC_SetCloseCallback(peer, MKSServerDisconnect, nullptr);
  MKSServerAccept(peer, nullptr);
}

// --- Inspection ---

int MKSServer_ConnectionCount(void) { return server.connections; }

IPCThread *MKSServer_ClientPeer(int slot) {
  // A slot number out of range and an unused slot both give null, so callers can walk the numbers
  // without knowing which are taken.
  if (slot < 0 || slot >= MKSSERVER_MAX_CLIENTS || !server.clients[slot].inUse) return nullptr;
  return server.clients[slot].peer;
}

uint32_t MKSServer_LayoutGeneration(void) { return pic.layoutGen; }
