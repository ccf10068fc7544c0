// The SVGA cursor, the clipping and host geometry shared with the FIFO, and the transfer
// of a continued command and the object types through "SVGATRANSPORT".
#include "display/svgacursor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "display/svgashared.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "ipc/catalog.h"

namespace {

constexpr uint64_t kPage = SVGA_PAGE_SIZE;
// The continued command's data is a part of one FIFO command; no FIFO is larger than the
// largest host frame buffer, so neither is a command's data.
constexpr uint64_t kMaxCmdData = SVGA_MAX_HOST_FB;

SVGACursorHooks cursorHooks;

using svgashared::Load;
using svgashared::Reg;
using svgashared::SetReg;
using svgashared::Store;

// The module's state when a back end is up (its slots 0-18 are filled); NULL otherwise.
SVGAState *CursorReadyState(void) {
  SVGAUIModule *m = SVGAUI_Module();
  return m->state != nullptr && m->poweredOn ? m->state : nullptr;
}

bool SVGAEnabled(const SVGAState *s) { return Reg(s, SVGA_REG_ENABLE) != 0; }

// The guest screen: the smaller of the mode and the host frame buffer.
int64_t ScreenWidth(const SVGAState *s) {
  return std::min(Reg(s, SVGA_REG_WIDTH), Reg(s, SVGA_REG_MAX_WIDTH));
}
int64_t ScreenHeight(const SVGAState *s) {
  return std::min(Reg(s, SVGA_REG_HEIGHT), Reg(s, SVGA_REG_MAX_HEIGHT));
}

// Update for a rectangle of positive size, clipped to the guest screen first: the
// rectangles handed in here come from shared memory or from the software cursor. A back
// end's Update reads the frame buffer, so nothing is drawn while the guest mode does not
// fit the mapped frame buffer.
void CursorUpdate(SVGAState *s, int64_t x, int64_t y, int64_t width, int64_t height) {
  SVGAGeometry g;
  if (!SVGAUI_ReadGeometry(s, SVGAUI_Module()->fbSize, &g)) return;
  if (width <= 0 || height <= 0 || x > INT32_MAX || y > INT32_MAX) return;
  if (x < INT32_MIN || y < INT32_MIN) return;
  int32_t cx = (int32_t)x, cy = (int32_t)y;
  int32_t cw = (int32_t)std::min<int64_t>(width, INT32_MAX);
  int32_t ch = (int32_t)std::min<int64_t>(height, INT32_MAX);
  if (!SVGAUIClipRect(s, &cx, &cy, &cw, &ch) || cw <= 0 || ch <= 0) return;
  SVGAUI_Module()->ops.update(s, cx, cy, cx + cw, cy + ch);
}

void SyncIfDrawn(SVGAState *s) {
  if (!Load(s->drawnSinceSync)) return;
  SVGAUI_Module()->ops.syncFB(s);
  Store(s->lastUpdateKind, SVGA_LAST_UPDATE_SYNC);
  Store(s->drawnSinceSync, (uint8_t)0);
}

// The software cursor; false (nothing drawn) while the emulation is not in the program.
bool EmulateCursor(SVGAState *s, bool fullScreen, int64_t *x, int64_t *y, int64_t *w,
                   int64_t *h) {
  if (cursorHooks.emulateDisplayCursor == nullptr) return false;
  int32_t rx = 0, ry = 0, rw = 0, rh = 0;
  cursorHooks.emulateDisplayCursor(s, fullScreen, Load(s->cursorID), Load(s->cursorVisible) != 0,
                                   (int32_t)Load(s->cursorX), (int32_t)Load(s->cursorY), &rx,
                                   &ry, &rw, &rh);
  *x = rx;
  *y = ry;
  *w = rw;
  *h = rh;
  return true;
}

// Recomputes bypassRect from the cursor fields; every field is hostile, so the arithmetic
// is 64-bit and the result lies inside the guest screen.
void ComputeBypassRect(SVGAState *s) {
  Store(s->bypassRectValid, (uint8_t)0);
  if (!Load(s->cursorBypass) || !Load(s->cursorVisible)) return;
  int64_t x = (int64_t)(int32_t)Load(s->cursorX) - (int64_t)Load(s->cursorHotX);
  int64_t y = (int64_t)(int32_t)Load(s->cursorY) - (int64_t)Load(s->cursorHotY);
  int64_t w = Load(s->cursorWidth), h = Load(s->cursorHeight);
  int64_t imageX = 0, imageY = 0;
  if (x < 0) {
    w += x;
    imageX = std::min<int64_t>({-x, Load(s->cursorWidth), INT32_MAX});
    x = 0;
  }
  if (y < 0) {
    h += y;
    imageY = std::min<int64_t>({-y, Load(s->cursorHeight), INT32_MAX});
    y = 0;
  }
  int64_t sw = ScreenWidth(s), sh = ScreenHeight(s);
  x = std::min(x, sw);
  y = std::min(y, sh);
  w = std::clamp<int64_t>(w, 0, sw - x);
  h = std::clamp<int64_t>(h, 0, sh - y);
  const int64_t r[6] = {x, y, w, h, imageX, imageY};
  for (int i = 0; i < 6; i++) Store(s->bypassRect[i], (uint32_t)r[i]);
  Store(s->bypassRectValid, (uint8_t)1);
}

// A piece of a buffer of `size` bytes at offset, length: inside it and no larger than
// the transport. Offsets and lengths are the QEL process's, so they are checked in 64
// bits.
bool TransferRange(const char *what, int32_t offset, int32_t length, uint64_t size) {
  if (offset >= 0 && length >= 0 && (uint64_t)length <= SVGA_TRANSPORT_SIZE &&
      (uint64_t)offset + (uint64_t)length <= size) {
    return true;
  }
  Log_Warning("SVGA: %s of %d bytes at offset %d outside the %llu bytes there; refused\n", what,
              length, offset, (unsigned long long)size);
  return false;
}

void *Transport(const char *what) {
  void *t = SVGAUI_Module()->transport;
  if (t == nullptr) Log_Warning("SVGA: %s without the transfer area mapped; refused\n", what);
  return t;
}

// The object table of the guest flag and its length (table NULL while none).
SVGAObject *ObjectTable(int32_t guest, uint32_t *count) {
  SVGAUIModule *m = SVGAUI_Module();
  *count = guest ? SVGA_GUEST_OBJECTS : SVGA_INTERNAL_OBJECTS;
  return guest ? m->objects : m->internalObjects;
}

// The entries [first, end) that a byte range of type words addresses; false when the
// range does not fit the table or the transport.
bool TypeRange(const char *what, int32_t offset, int32_t length, uint32_t count, uint32_t *first,
               uint32_t *end) {
  if (!TransferRange(what, offset, length, (uint64_t)count * 4)) return false;
  *first = (uint32_t)offset / 4;
  *end = (uint32_t)(((uint64_t)offset + (uint64_t)length) / 4);
  return true;
}

}  // namespace

void SVGACursor_SetHooks(const SVGACursorHooks *hooks) {
  cursorHooks = hooks != nullptr ? *hooks : SVGACursorHooks{};
}

// --- Cursor ---

void SVGAUIDisplayCursor(SVGAState *s) {
  SVGAUIModule *m = SVGAUI_Module();
  if (s == nullptr || !m->poweredOn) return;
  bool fullScreen = Load(s->fullScreen) != 0;
  int64_t x, y, w, h;
  if (m->ops.displayCursor == nullptr) {
    SyncIfDrawn(s);
    if (EmulateCursor(s, fullScreen, &x, &y, &w, &h) && !fullScreen) CursorUpdate(s, x, y, w, h);
    return;
  }
  bool drew = m->ops.displayCursor(s, Load(s->cursorID), Load(s->cursorVisible) != 0,
                                   (int32_t)Load(s->cursorX), (int32_t)Load(s->cursorY));
  if (fullScreen) {
    Store(s->drawnSinceSync, (uint8_t)1);
    return;
  }
  SyncIfDrawn(s);
  // The memory keeps the cursor too, so that what is read back is what is seen.
  if (EmulateCursor(s, false, &x, &y, &w, &h) && !drew) CursorUpdate(s, x, y, w, h);
}

void SVGAUI_DisplayCursorBypass(void) {
  SVGAState *s = CursorReadyState();
  if (s == nullptr || !SVGAEnabled(s)) return;
  if ((Reg(s, SVGA_REG_CAPABILITIES) & SVGA_CAP_CURSOR_BYPASS) == 0) {
    Log_Message("SVGA not capable - cursor bypass command\n");
    return;
  }
  Store(s->cursorID, Reg(s, SVGA_REG_CURSOR_ID));
  Store(s->cursorX, Reg(s, SVGA_REG_CURSOR_X));
  Store(s->cursorY, Reg(s, SVGA_REG_CURSOR_Y));
  Store(s->cursorVisible, Reg(s, SVGA_REG_CURSOR_ON));
  if (Load(s->fullScreen)) {
    ComputeBypassRect(s);
    SVGAUIDisplayCursor(s);
    return;
  }
  if (!Load(s->cursorBypass)) {
    // The software cursor in the frame buffer goes before the bypass one appears.
    uint32_t visible = Load(s->cursorVisible);
    Store(s->cursorVisible, 0u);
    SVGAUIDisplayCursor(s);
    Store(s->cursorVisible, visible);
    Store(s->cursorBypass, (uint8_t)1);
  }
  if (Load(s->bypassRectValid)) {
    CursorUpdate(s, Load(s->bypassRect[0]), Load(s->bypassRect[1]), Load(s->bypassRect[2]),
                 Load(s->bypassRect[3]));
  }
  ComputeBypassRect(s);
  SVGAUIModule *m = SVGAUI_Module();
  if (Load(s->cursorVisible) && Load(s->bypassRectValid) && m->ops.displayCursorBypass != nullptr) {
    uint32_t r[6];
    for (int i = 0; i < 6; i++) r[i] = Load(s->bypassRect[i]);
    m->ops.displayCursorBypass(s, (int32_t)r[0], (int32_t)r[1], (int32_t)r[2], (int32_t)r[3],
                               (int32_t)r[4], (int32_t)r[5]);
  }
}

void SVGAUI_CursorOff(void) {
  SVGAState *s = CursorReadyState();
  if (s == nullptr || !SVGAEnabled(s) || !Load(s->cursorVisible)) return;
  Store(s->cursorVisible, 0u);
  if (Load(s->cursorBypass)) {
    SetReg(s, SVGA_REG_CURSOR_ON, 0);
    SVGAUI_DisplayCursorBypass();
    SetReg(s, SVGA_REG_CURSOR_ON, 1);
  } else {
    SVGAUIDisplayCursor(s);
  }
  // The image is gone; the cursor still counts as visible, so RestoreCursor brings it back.
  Store(s->cursorVisible, 1u);
}

void SVGAUI_RestoreCursor(void) {
  SVGAState *s = CursorReadyState();
  if (s == nullptr || !SVGAEnabled(s) || !Load(s->cursorVisible)) return;
  if (Load(s->cursorBypass)) {
    SVGAUI_DisplayCursorBypass();
  } else {
    SVGAUIDisplayCursor(s);
  }
}

bool SVGAUICursorHit(SVGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (s == nullptr || !Load(s->cursorBypass) || !Load(s->cursorVisible)) return false;
  int64_t bx = Load(s->bypassRect[0]), by = Load(s->bypassRect[1]);
  int64_t bx2 = bx + Load(s->bypassRect[2]), by2 = by + Load(s->bypassRect[3]);
  if (std::max<int64_t>(x1, bx) >= std::min<int64_t>(x2, bx2)) return false;
  if (std::max<int64_t>(y1, by) >= std::min<int64_t>(y2, by2)) return false;
  SVGAUI_CursorOff();
  return true;
}

// --- Clipping and geometry ---

bool SVGAUIClipRect(const SVGAState *s, int32_t *px, int32_t *py, int32_t *pw, int32_t *ph) {
  const int64_t W = ScreenWidth(s), H = ScreenHeight(s);
  int64_t x = *px, y = *py, w = *pw, h = *ph;
  bool ok = true;
  if (x < 0) {
    w += x;
    x = 0;
  }
  if (y < 0) {
    h += y;
    y = 0;
  }
  if (w < 0) {
    w = 0;
    ok = false;
  }
  if (h < 0) {
    h = 0;
    ok = false;
  }
  if (x >= W) {
    x = W - 1;
    w = 0;
    ok = false;
  }
  if (y >= H) {
    y = H - 1;
    h = 0;
    ok = false;
  }
  if (ok) {
    w = std::min(w, W - x);
    h = std::min(h, H - y);
  }
  *px = (int32_t)x;
  *py = (int32_t)y;
  *pw = (int32_t)w;
  *ph = (int32_t)h;
  return ok;
}

bool SVGAUI_SetPhysFBGeometry(SVGAState *s, uint32_t width, uint32_t height,
                              uint32_t bytesPerLine, uint32_t offset, uint32_t size,
                              bool setMaximum) {
  // A refused geometry must not stay behind: a back end that announces the registers
  // (the memory back end tells the remote server its frame from them) would describe a
  // frame larger than the one there is.
  const uint32_t oldWidth = Reg(s, SVGA_REG_MAX_WIDTH), oldHeight = Reg(s, SVGA_REG_MAX_HEIGHT);
  const uint32_t oldBytesPerLine = Reg(s, SVGA_REG_BYTES_PER_LINE), oldFBEnd = Load(s->fbEnd);
  auto refuse = [&]() {
    SetReg(s, SVGA_REG_MAX_WIDTH, oldWidth);
    SetReg(s, SVGA_REG_MAX_HEIGHT, oldHeight);
    SetReg(s, SVGA_REG_BYTES_PER_LINE, oldBytesPerLine);
    Store(s->fbEnd, oldFBEnd);
    return false;
  };
  if (Reg(s, SVGA_REG_MAX_WIDTH) != width) {
    Log_Message("SVGA changing width from %d to %d\n", (int)Reg(s, SVGA_REG_MAX_WIDTH), (int)width);
    SetReg(s, SVGA_REG_MAX_WIDTH, width);
  }
  if (Reg(s, SVGA_REG_MAX_HEIGHT) != height) {
    Log_Message("SVGA changing height from %d to %d\n", (int)Reg(s, SVGA_REG_MAX_HEIGHT),
                (int)height);
    SetReg(s, SVGA_REG_MAX_HEIGHT, height);
  }
  SetReg(s, SVGA_REG_BYTES_PER_LINE, bytesPerLine);
  const uint64_t fbEnd = (uint64_t)offset + (uint64_t)bytesPerLine * height;
  Store(s->fbEnd, (uint32_t)std::min<uint64_t>(fbEnd, UINT32_MAX));
  uint64_t limit = size != 0 ? size : (fbEnd + kPage - 1) / kPage * kPage;
  if (fbEnd > limit) {
    Msg_Append("msg.svga.physFBInconsistent",
               "The frame buffer size reported by the host is smaller than the display size "
               "plus display offset (%d < %d * %d + %d).\n",
               (int)size, (int)bytesPerLine, (int)height, (int)offset);
    return refuse();
  }
  if (fbEnd > SVGA_MAX_HOST_FB) {
    Msg_Append("msg.svgax.physFBTooBig", "The host frame buffer is too big (%d > %d).\n",
               (int)std::min<uint64_t>(fbEnd, INT32_MAX), (int)SVGA_MAX_HOST_FB);
    return refuse();
  }
  uint64_t maximum = (fbEnd + kPage - 1) / kPage * kPage;
  if (maximum > limit) maximum = fbEnd / kPage * kPage;
  if ((uint64_t)bytesPerLine * height > maximum && bytesPerLine != 0) {
    SetReg(s, SVGA_REG_MAX_HEIGHT, (uint32_t)(maximum / bytesPerLine));
  }
  if (setMaximum) {
    SetReg(s, SVGA_REG_FB_MAX_SIZE, (uint32_t)maximum);
  } else if (Reg(s, SVGA_REG_FB_MAX_SIZE) != maximum) {
    Log_Message("SVGA Attempt to change FB MAX SIZE from %d to %d\n",
                (int)Reg(s, SVGA_REG_FB_MAX_SIZE), (int)maximum);
  }
  Log_Message("SVGA phys sizes: %dx%dx%d bpl %d offset %d fb 0x%08x/0x%08x\n",
              (int)Reg(s, SVGA_REG_MAX_WIDTH), (int)Reg(s, SVGA_REG_MAX_HEIGHT),
              (int)Reg(s, SVGA_REG_BITS_PER_PIXEL), (int)bytesPerLine,
              (int)Reg(s, SVGA_REG_FB_OFFSET), (unsigned)Load(s->fbEnd),
              (unsigned)Reg(s, SVGA_REG_FB_MAX_SIZE));
  return true;
}

void SVGAUIComputeOrigin(const SVGAState *s, uint32_t guestWidth, uint32_t guestHeight,
                         uint32_t hostWidth, uint32_t hostHeight, uint32_t offset,
                         uint32_t bytesPerLine, uint32_t *fbOffset, int16_t *originX,
                         int16_t *originY) {
  const int64_t P = Reg(s, SVGA_REG_BITS_PER_PIXEL) / 8;
  *fbOffset = offset;
  *originX = 0;
  *originY = 0;
  if (Load(s->noCentring) || P == 0 || guestWidth > hostWidth || guestHeight > hostHeight) return;
  // The origin is a 16-bit field of the shared state; a host wider than that is not
  // centred rather than centred wrongly.
  int64_t ox = ((int64_t)hostWidth - guestWidth) / 2;
  int64_t oy = ((int64_t)hostHeight - guestHeight) / 2;
  if (ox > INT16_MAX || oy > INT16_MAX) return;
  int64_t start = ox * P + offset + oy * (int64_t)bytesPerLine;
  // Two 32-bit guest values multiplied can pass the 64-bit signed range.
  __int128 over = (__int128)start + (__int128)bytesPerLine * guestHeight - (__int128)Reg(s, SVGA_REG_FB_MAX_SIZE);
  if (over > 0) {
    int64_t shift = (int64_t)std::min<__int128>((over + P - 1) / P, ox);
    ox -= shift;
    start -= shift * P;
  }
  if (start > UINT32_MAX) return;
  *fbOffset = (uint32_t)start;
  *originX = (int16_t)ox;
  *originY = (int16_t)oy;
}

void SVGAUI_CenterGuest(SVGAState *s, uint32_t hostWidth, uint32_t hostHeight, uint32_t offset,
                        void *fullScreenFB, uint64_t fullScreenFBSize, int16_t *originX,
                        int16_t *originY) {
  SVGAUIModule *m = SVGAUI_Module();
  const uint32_t gw = (uint32_t)ScreenWidth(s), gh = (uint32_t)ScreenHeight(s);
  const uint32_t bpl = Reg(s, SVGA_REG_BYTES_PER_LINE);
  uint32_t fbOffset;
  int16_t ox, oy;
  SVGAUIComputeOrigin(s, gw, gh, hostWidth, hostHeight, offset, bpl, &fbOffset, &ox, &oy);
  SetReg(s, SVGA_REG_FB_OFFSET, fbOffset);
  *originX = ox;
  *originY = oy;

  uint8_t *base = static_cast<uint8_t *>(m->fb);
  uint64_t size = m->fbSize;
  if (SVGAEnabled(s) && Load(s->fullScreen) && fullScreenFB != nullptr) {
    base = static_cast<uint8_t *>(fullScreenFB);
    size = fullScreenFBSize;
  }
  const uint64_t P = Reg(s, SVGA_REG_BITS_PER_PIXEL) / 8;
  if (base == nullptr || P == 0 || bpl == 0) return;
  // Clears bytes [from, from + count) of the frame buffer, never past its end.
  auto clear = [&](uint64_t from, uint64_t count) {
    if (from >= size) return;
    memset(base + from, 0, std::min(count, size - from));
  };
  const uint64_t rowBytes = (uint64_t)hostWidth * P;
  const uint64_t right = (uint64_t)std::max<int64_t>((int64_t)hostWidth - ox - gw, 0) * P;
  const uint64_t top = std::min<uint64_t>(oy, hostHeight);
  const uint64_t bottom = std::min<uint64_t>((uint64_t)oy + gh, hostHeight);
  for (uint64_t row = 0; row < hostHeight; row++) {
    uint64_t line = offset + row * bpl;
    if (line >= size) break;
    if (row < top || row >= bottom) {
      clear(line, rowBytes);
    } else {
      clear(line, (uint64_t)ox * P);
      clear(line + ((uint64_t)ox + gw) * P, right);
    }
  }
}

// --- Message handlers ---

int32_t SVGAUI_GetFBOffset(int32_t width, int32_t height) {
  SVGAState *s = CursorReadyState();
  if (s == nullptr || width < 0 || height < 0) {
    Log_Warning("SVGA: GetFBOffset for %d x %d refused\n", width, height);
    return 0;
  }
  SVGAUIModule *m = SVGAUI_Module();
  int32_t hostWidth = 0, hostHeight = 0, offset = 0;
  m->ops.getFBGeometry(s, width, height, &hostWidth, &hostHeight, &offset);
  uint32_t bpl = m->ops.getBytesPerLine(s, width, height);
  uint32_t fbOffset;
  int16_t ox, oy;
  SVGAUIComputeOrigin(s, (uint32_t)width, (uint32_t)height, (uint32_t)std::max(hostWidth, 0),
                      (uint32_t)std::max(hostHeight, 0), (uint32_t)std::max(offset, 0), bpl,
                      &fbOffset, &ox, &oy);
  return (int32_t)fbOffset;
}

bool SVGAUI_GetFIFOData(int32_t offset, int32_t length) {
  SVGAUIModule *m = SVGAUI_Module();
  void *t = Transport("GetFIFOData");
  if (m->cmdData == nullptr) {
    // The QEL process asks for data it never gave us: its fault, not ours, so the
    // request is refused instead of ending the display program.
    Log_Warning("SVGA: GetFIFOData without a continued command; refused\n");
    return false;
  }
  if (t == nullptr || !TransferRange("GetFIFOData", offset, length, m->cmdDataSize)) return false;
  memcpy(t, static_cast<uint8_t *>(m->cmdData) + offset, (size_t)length);
  return true;
}

bool SVGAUI_AllocFIFOData(int32_t size) {
  SVGAUIModule *m = SVGAUI_Module();
  free(m->cmdData);
  m->cmdData = nullptr;
  m->cmdDataSize = 0;
  if (size < 0 || (uint64_t)size > kMaxCmdData) {
    Log_Warning("SVGA: AllocFIFOData of %d bytes refused\n", size);
    return false;
  }
  if (size == 0) return true;
  // Zeroed: a restore that sends fewer pieces than it announced leaves no stale bytes.
  m->cmdData = calloc(1, (size_t)size);
  if (m->cmdData == nullptr) {
    Log_Warning("SVGA: AllocFIFOData of %d bytes: out of memory\n", size);
    return false;
  }
  m->cmdDataSize = (uint32_t)size;
  return true;
}

bool SVGAUI_PutFIFOData(int32_t offset, int32_t length) {
  SVGAUIModule *m = SVGAUI_Module();
  void *t = Transport("PutFIFOData");
  if (t == nullptr || !TransferRange("PutFIFOData", offset, length, m->cmdDataSize)) return false;
  if (length == 0) return true;
  memcpy(static_cast<uint8_t *>(m->cmdData) + offset, t, (size_t)length);
  return true;
}

bool SVGAUI_GetObjTypes(int32_t offset, int32_t length, int32_t guest) {
  uint32_t count, first, end;
  SVGAObject *table = ObjectTable(guest, &count);
  void *t = Transport("GetObjTypes");
  if (t == nullptr || !TypeRange("GetObjTypes", offset, length, count, &first, &end)) return false;
  uint8_t *out = static_cast<uint8_t *>(t);
  for (uint32_t i = first; i < end; i++) {
    uint32_t type = table != nullptr ? table[i].type : 0;
    memcpy(out + 4 * (i - first), &type, 4);
  }
  return true;
}

bool SVGAUI_PutObjTypes(int32_t offset, int32_t length, int32_t guest) {
  uint32_t count, first, end;
  ObjectTable(guest, &count);
  void *t = Transport("PutObjTypes");
  if (t == nullptr || !TypeRange("PutObjTypes", offset, length, count, &first, &end)) return false;
  SVGAUIModule *m = SVGAUI_Module();
  SVGAObject *&table = guest ? m->objects : m->internalObjects;
  if (table == nullptr) {
    table = static_cast<SVGAObject *>(calloc(count, sizeof(SVGAObject)));
    if (table == nullptr) return false;
  }
  const uint8_t *in = static_cast<const uint8_t *>(t);
  for (uint32_t i = first; i < end; i++) {
    memcpy(&table[i].type, in + 4 * (i - first), 4);
    // A fresh restore: what the pointer held belongs to the objects being replaced.
    table[i].data = nullptr;
  }
  return true;
}

void SVGACursor_BindMessages(void) {
  IPCCatalog_Bind(198, SVGAUI_CursorOff);
  IPCCatalog_Bind(199, SVGAUI_RestoreCursor);
  IPCCatalog_Bind(200, SVGAUI_DisplayCursorBypass);
  IPCCatalog_Bind(210, SVGAUI_GetFBOffset);
  IPCCatalog_Bind(212, SVGAUI_GetFIFOData);
  IPCCatalog_Bind(213, SVGAUI_AllocFIFOData);
  IPCCatalog_Bind(214, SVGAUI_PutFIFOData);
  IPCCatalog_Bind(215, SVGAUI_GetObjTypes);
  IPCCatalog_Bind(216, SVGAUI_PutObjTypes);
}
