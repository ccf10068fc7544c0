// The remote display client: pacing, layout, drawing of the server's rectangles, the
// cursor and the selection.
#include "display/mksclient.h"

#include <X11/X.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/mkscore.h"
#include "display/mksclientx.h"
#include "display/mksselection.h"
#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "raster/codec.h"
#include "raster/convert.h"
#include "raster/rop.h"
#include "raster/tile.h"

namespace {

// The values from 320 to 328 go to the server peer, 378 goes to this program's UI thread and 589
// is sent with a null thread. The numbers this client receives are bound in
// MKSClient_BindMessages.
enum : int {
  kMsgRequestInitial = 320,
  kMsgRequestUpdate = 321,
  kMsgRequestKeyboard = 322,
  kMsgRequestMouse = 323,
  kMsgUpdateSelection = 324,
  kMsgClearSelection = 325,
  kMsgGrabXY = 326,
  kMsgFocus = 327,
  kMsgServerTestPost = 328,
  kMsgNotifyResize = 378,
  kMsgQELTestPost = 589,
};
// These are the values X11 gives the PseudoColor and TrueColor visual classes, so the class in a
// server layout can be compared directly with the visualClass of the local image.
constexpr int32_t kClassPseudo = 3;
constexpr int32_t kClassTrue = 4;
// One minute. The message about too many outstanding requests is logged once, and
// MKSClient_ReceiveUpdateEnd rearms it when an answer arrives more than this long after it.
constexpr int64_t kLagReportIntervalUS = 60ll * 1000 * 1000;

// The one client state, shared by the timer callback, the message handlers and the MKSClientX
// calls. It owns the shadow and the cursor buffers, so they must be freed before the structure is
// overwritten.
MKSClientState client;
// The conversion path's decode buffer: the largest piece the server sends.
uint8_t decodeBuffer[MKSCLIENT_MAX_PIECE_BYTES];

// The microsecond clock cut to 32 bits so that it fits a message argument. It wraps about every
// 71.6 minutes; a difference taken in uint32_t is still right across a wrap while the two moments
// are less than that apart.
uint32_t ClockUS(void) {
  int64_t now = 0;
  Hostinfo_GetTimeOfDay(&now, nullptr);
  return (uint32_t)now;
}

// True while a layout is in force. A failed layout and a power-off both clear the image, and
// drawing messages that arrive then are dropped without blaming the server.
bool Ready(void) { return client.image.data != nullptr; }

// A server message that breaks the protocol: the server connection goes, we stay.
template <typename... A>
void ServerFault(const char *format, A... args) {
  if (client.server != nullptr) IPC_ClosePeerForFault(client.server, format, args...);
}

// Words in a row padded to 32 bits: 5 pixels of 8 bits are 40 bits, and (40 + 31) >> 5 gives 2
// words, or 8 bytes. Masks on the wire and the cursor buffers both use this padding.
int64_t RowWords(int64_t width, int64_t bits) { return (width * bits + 31) >> 5; }

// The drawable area: the window part of the frame buffer, which the image and the
// shadow both hold.
int32_t AreaWidth(void) { return client.windowWidth; }
int32_t AreaHeight(void) { return client.windowHeight; }

// Cuts (x, y, w, h) with x, y, w, h >= 0 to the area; FALSE when nothing is left.
bool ClipToArea(int32_t x, int32_t y, int32_t w, int32_t h, int32_t *cw, int32_t *ch) {
  // Only the right and bottom are cut and the origin stays, so callers go on reading their source
  // from its first pixel with the uncut row stride. With an area 640 wide, x = 600 and w = 100
  // give cw = 40.
  if (x >= AreaWidth() || y >= AreaHeight() || w < 1 || h < 1) return false;
  *cw = (int32_t)std::min<int64_t>(w, (int64_t)AreaWidth() - x);
  *ch = (int32_t)std::min<int64_t>(h, (int64_t)AreaHeight() - y);
  return *cw > 0 && *ch > 0;
}

void ShadowFree(void) {
  free(client.shadow);
  client.shadow = nullptr;
  client.shadowWidth = client.shadowHeight = 0;
}

// Server pixels (1 byte each while the shadow exists) into the shadow.
void CopyToShadow(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t *src,
                  uint32_t srcBytesPerLine) {
  // The rectangle must already be cut to the area, as nothing is checked here. The source stride
  // is separate from w because a cut rectangle still has rows of its full width in the message.
  for (int32_t row = 0; row < h; row++) {
    memcpy(client.shadow + (size_t)(y + row) * client.shadowWidth + x,
           src + (size_t)row * srcBytesPerLine, (size_t)w);
  }
}

// The shadow's rectangle converted into the image.
void ShadowToImage(int32_t x, int32_t y, int32_t w, int32_t h) {
  // The shadow uses window coordinates, so the source origin is the same as the destination.
  // Pixels taken from a message start at (0, 0) instead.
  MKSClientX_PutPixels(&client, x, y, w, h, client.shadow, (uint32_t)client.shadowWidth, x, y);
}

// --- Cursor ---

int32_t CursorImageBits(void) {
  // With a shadow the cursor is combined with the server's pixels there and converted afterwards,
  // so its images use the server's format. Without one it is drawn straight into the image and
  // needs the image's format.
  return client.shadow != nullptr ? client.serverBitsPerPixel : client.image.bitsPerPixel;
}

// Row stride of a cursor buffer: a width of 17 at 8 bits takes 5 words, or 20 bytes. It depends on
// the current cursor width, so buffers made for another width must be freed, and a drawn cursor
// taken off, before that width changes.
uint32_t CursorRowBytes(int32_t bits) { return (uint32_t)RowWords(client.cursor.width, bits) * 4; }

// Clearing the pointers also makes CursorDrawable answer false. The screen is not touched: a
// caller that wants the pixels under the cursor back calls RemoveDrawnCursor first, while the
// saved pixels still exist.
void CursorFreeBuffers(void) {
  MKSClientCursor &c = client.cursor;
  free(c.andImage);
  free(c.xorImage);
  free(c.saveLocal);
  free(c.saveShadow);
  c.andImage = c.xorImage = c.saveLocal = c.saveShadow = nullptr;
}

void CopyRows(uint8_t *dst, uint32_t dstStride, const uint8_t *src, uint32_t srcStride,
              uint32_t rowBytes, int32_t rows) {
  for (int32_t r = 0; r < rows; r++) {
    memcpy(dst + (size_t)r * dstStride, src + (size_t)r * srcStride, rowBytes);
  }
}

// Keeps the pixels that the cursor is about to cover. The rectangle is already cut to the area,
// but rows are stored with the stride of the full cursor width, so a partly hidden cursor fits the
// same buffers.
void SaveUnder(int32_t x, int32_t y, int32_t w, int32_t h) {
  MKSClientCursor &c = client.cursor;
  int lb = client.localBytesPerPixel;
  // The image memory is read directly below, so the sync has to come first; RestoreUnder and
  // DrawCursorImage do the same before they write to it.
  MKSClientX_Sync();
  CopyRows(c.saveLocal, CursorRowBytes(lb * 8),
           client.image.data + (size_t)y * client.image.bytesPerLine + (size_t)x * lb,
           client.image.bytesPerLine, (uint32_t)w * lb, h);
  if (client.shadow != nullptr && c.saveShadow != nullptr) {
    CopyRows(c.saveShadow, CursorRowBytes(8),
             client.shadow + (size_t)y * client.shadowWidth + x, (uint32_t)client.shadowWidth,
             (uint32_t)w, h);
  }
  // The flag and the saved rectangle belong together: RestoreUnder trusts the four numbers
  // whenever cursorDrawn is set.
  client.cursorDrawn = true;
  c.saveX = x, c.saveY = y, c.saveWidth = w, c.saveHeight = h;
}

// Puts the saved pixels back in memory but does not bring them to the screen. That is left to the
// caller: RemoveDrawnCursor shows the saved rectangle, ShowCursorNow one rectangle covering the
// old and new positions.
void RestoreUnder(void) {
  MKSClientCursor &c = client.cursor;
  if (!client.cursorDrawn) return;
  // Cleared before the checks below, so that saved pixels whose image has gone are forgotten and
  // not written into a later image.
  client.cursorDrawn = false;
  if (!Ready() || c.saveLocal == nullptr) return;
  int lb = client.localBytesPerPixel;
  MKSClientX_Sync();
  CopyRows(client.image.data + (size_t)c.saveY * client.image.bytesPerLine + (size_t)c.saveX * lb,
           client.image.bytesPerLine, c.saveLocal, CursorRowBytes(lb * 8),
           (uint32_t)c.saveWidth * lb, c.saveHeight);
  // DrawCursorImage combined the cursor into the shadow too. If it stayed there, the next
  // conversion of this rectangle, for example after a colormap change, would bring the old cursor
  // back into the image.
  if (client.shadow != nullptr && c.saveShadow != nullptr) {
    CopyRows(client.shadow + (size_t)c.saveY * client.shadowWidth + c.saveX,
             (uint32_t)client.shadowWidth, c.saveShadow, CursorRowBytes(8), (uint32_t)c.saveWidth,
             c.saveHeight);
  }
}

void RemoveDrawnCursor(void) {
  if (!client.cursorDrawn) return;
  MKSClientCursor &c = client.cursor;
  RestoreUnder();
  MKSClientX_Put(c.saveX, c.saveY, c.saveWidth, c.saveHeight);
}

// The AND and XOR images at (x, y, w, h) starting at (sx, sy) inside the cursor image.
void DrawCursorImage(int32_t x, int32_t y, int32_t w, int32_t h, int32_t sx, int32_t sy) {
  // AND goes first, then XOR, and the two together give transparent, solid and inverted pixels. A
  // screen byte 0x5A with masks 0xFF and 0x00 stays 0x5A, with 0x00 and 0x0F becomes 0x0F, and
  // with 0xFF and 0xFF becomes 0xA5. In the other order a zero AND mask would wipe out the
  // cursor's colour.
  MKSClientCursor &c = client.cursor;
  uint8_t *dst = client.shadow != nullptr ? client.shadow : client.image.data;
  uint32_t dstBpl = client.shadow != nullptr ? (uint32_t)client.shadowWidth : client.image.bytesPerLine;
  uint32_t rowBytes = CursorRowBytes(c.bitsPerPixel);
  int bpp = c.bitsPerPixel / 8;
  MKSClientX_Sync();
  Raster_ROPTileRect(dst, dstBpl, c.andImage, rowBytes, bpp, (uint32_t)sx, (uint32_t)sy,
                     (uint32_t)c.width, (uint32_t)c.height, RASTER_ROP_AND, (uint32_t)x, (uint32_t)y,
                     (uint32_t)w, (uint32_t)h);
  Raster_ROPTileRect(dst, dstBpl, c.xorImage, rowBytes, bpp, (uint32_t)sx, (uint32_t)sy,
                     (uint32_t)c.width, (uint32_t)c.height, RASTER_ROP_XOR, (uint32_t)x, (uint32_t)y,
                     (uint32_t)w, (uint32_t)h);
  if (client.shadow != nullptr) ShadowToImage(x, y, w, h);
}

bool CursorDrawable(void) {
  // The format test rejects images built for another pixel size, whose strides would no longer
  // fit. saveShadow needs no test of its own because MKSClient_ReceiveDefineCursor allocates the
  // four buffers together or frees them all.
  const MKSClientCursor &c = client.cursor;
  return c.width > 0 && c.height > 0 && c.andImage != nullptr && c.xorImage != nullptr &&
         c.saveLocal != nullptr && c.bitsPerPixel == CursorImageBits();
}

// Cuts the cursor at its position to the area: the rectangle on the screen and where it
// starts inside the cursor image. FALSE when nothing of it is inside.
bool CursorRect(int32_t *x, int32_t *y, int32_t *w, int32_t *h, int32_t *sx, int32_t *sy) {
  // The position is that of the hot spot, and both numbers come unchecked from the server, hence
  // 64 bits. With x = 5, hotX = 8 and width 16, cx is -3: the result starts at screen column 0, is
  // 13 wide and begins at column 3 of the cursor image.
  const MKSClientCursor &c = client.cursor;
  int64_t cx = (int64_t)c.x - c.hotX, cy = (int64_t)c.y - c.hotY;
  int64_t ox = cx < 0 ? -cx : 0, oy = cy < 0 ? -cy : 0;
  int64_t left = std::max<int64_t>(cx, 0), top = std::max<int64_t>(cy, 0);
  int64_t right = std::min<int64_t>(cx + c.width, AreaWidth());
  int64_t bottom = std::min<int64_t>(cy + c.height, AreaHeight());
  if (left >= right || top >= bottom) return false;
  *x = (int32_t)left, *y = (int32_t)top, *w = (int32_t)(right - left), *h = (int32_t)(bottom - top);
  *sx = (int32_t)ox, *sy = (int32_t)oy;
  return true;
}

void ShowCursorNow(void) {
  MKSClientCursor &c = client.cursor;
  int32_t x, y, w, h, sx, sy;
  if (!CursorRect(&x, &y, &w, &h, &sx, &sy)) {
    // Nothing of it is on the screen: a cursor drawn earlier must not stay behind.
    RemoveDrawnCursor();
    return;
  }
  int32_t ax = x, ay = y, aw = w, ah = h;
  // The area to show covers the old and the new cursor, so a move reaches the screen in one step.
  // An old cursor at columns 100 to 115 and a new one at 110 to 125 give ax = 100 and aw = 26. It
  // is worked out here because SaveUnder overwrites the old rectangle.
  if (client.cursorDrawn) {
    int32_t r = std::max(x + w, c.saveX + c.saveWidth), b = std::max(y + h, c.saveY + c.saveHeight);
    ax = std::min(x, c.saveX), ay = std::min(y, c.saveY);
    aw = r - ax, ah = b - ay;
  }
  // The old cursor must come off before the new background is saved. Where the two overlap,
  // SaveUnder would otherwise store old cursor pixels as background and a later restore would
  // leave them on the screen.
  RestoreUnder();
  SaveUnder(x, y, w, h);
  DrawCursorImage(x, y, w, h, sx, sy);
  MKSClientX_Put(ax, ay, aw, ah);
}

// Builds one cursor image from its mask words: a bitmap expanded to all ones and zeros, a
// full-depth mask copied or converted to the image's format.
void CursorMaskToImage(const uint8_t *mask, int32_t depth, uint8_t *out) {
  MKSClientCursor &c = client.cursor;
  uint32_t outRow = CursorRowBytes(c.bitsPerPixel);
  int bpp = c.bitsPerPixel / 8;
  uint32_t maskRow = (uint32_t)RowWords(c.width, depth) * 4;
  if (depth == 1) {
    // Four bytes are handled apart because shifting a 32-bit value by 32 is undefined in C++. For
    // three bytes the formula gives 0xFFFFFF.
    uint32_t ones = bpp == 4 ? 0xFFFFFFFFu : ((1u << (bpp * 8)) - 1);
    // Set bits become all ones and clear bits become zero at any pixel size, so a one-bit mask has
    // the same effect in the server's format and in the image's and needs no colour conversion.
    Raster_ExpandBitmap(mask, maskRow, out, outRow, bpp, (uint32_t)c.width, (uint32_t)c.height,
                        ones, 0);
  } else if (!client.convert || client.shadow != nullptr) {
    CopyRows(out, outRow, mask, maskRow, (uint32_t)c.width * bpp, c.height);
  } else {
    Raster_ConvertRect(out, outRow, client.localDepth, mask, maskRow, client.convServerDepth, false,
                       client.colormap, 0, 0, 0, 0, (uint32_t)c.width, (uint32_t)c.height);
  }
}

// --- Layout ---

bool SetupConversion(void) {
  // Decides whether server pixels can go into the image as they are, must be converted, or cannot
  // be shown. A false result leaves the earlier conversion settings as they were, and the caller
  // then drops the image.
  MKSClientState &s = client;
  const MKSClientImage &im = s.image;
  // Depth 24 can be stored in 3 or 4 bytes. Naming the 4-byte form 32 lets one number tell the two
  // apart, both in the comparison below and in the calls to the raster converter.
  int32_t sd = s.serverDepth == 24 && s.serverBitsPerPixel == 32 ? 32 : s.serverDepth;
  int32_t ld = im.depth == 24 && im.bitsPerPixel == 32 ? 32 : im.depth;
  bool need = sd != ld || s.serverBitsPerPixel != im.bitsPerPixel ||
              s.serverClass != im.visualClass ||
              (s.serverClass == kClassTrue &&
               (s.serverRed != im.redMask || s.serverGreen != im.greenMask ||
                s.serverBlue != im.blueMask));
  bool wasOn = s.convert;
  if (!need) {
    if (wasOn) Log_Message("MKS client conversion disabled.\n");
    s.convert = s.pseudoConvert = false;
    s.convServerDepth = sd, s.localDepth = ld;
    return true;
  }
  uint32_t r, g, b;
  if (s.serverClass == kClassPseudo) {
    // Indexed server pixels can be converted only to true colour and only from 8 bits, since each
    // one selects an entry of a 256-entry colormap.
    if (im.visualClass != kClassTrue) {
      Log_Message("MKS client unsupported pseudo color conversion - this display not true color.\n");
      return false;
    }
    if (sd != 8) {
      Log_Message("MKS client unsupported pseudo color conversion - server not 8-bit.\n");
      return false;
    }
  } else {
    if (!Raster_GetColorMasks(sd, &r, &g, &b)) {
      Log_Message("MKS client unsupported color depth on server.\n");
      return false;
    }
    if (r != s.serverRed || g != s.serverGreen || b != s.serverBlue) {
      Log_Message("MKS client unsupported color masks on server.\n");
      return false;
    }
  }
  if (!Raster_GetColorMasks(ld, &r, &g, &b)) {
    Log_Message("MKS client unsupported color depth on this display.\n");
    return false;
  }
  if (r != im.redMask || g != im.greenMask || b != im.blueMask) {
    // A visual can report depth 16 and yet use the 15-bit masks. It is then treated as depth 15,
    // because converting to the 16-bit masks would put the colour bits in the wrong places.
    uint32_t r15, g15, b15;
    Raster_GetColorMasks(15, &r15, &g15, &b15);
    if (ld == 16 && r15 == im.redMask && g15 == im.greenMask && b15 == im.blueMask) {
      ld = 15;
    } else {
      Log_Message("MKS client unsupported color masks on this display.\n");
      return false;
    }
  }
  // Conversion can still turn out unnecessary here. A server of depth 15 and a display reporting
  // 16 with 15-bit masks differ in the first test, but after the correction above both depths are
  // 15.
  bool on = s.serverClass == kClassPseudo || sd != ld;
  bool pseudo = s.serverClass == kClassPseudo;
  if (on) {
    // Logged only when something about the conversion changed, so repeated layouts of the same
    // kind do not fill the log.
    if (!wasOn || s.convServerDepth != sd || s.localDepth != ld || s.pseudoConvert != pseudo) {
      if (pseudo) {
        Log_Message("MKS client conversion enabled from virtual machine\n    frame buffer depth %d to client display depth %d\n    with pseudo color conversion.\n",
                    sd, ld);
      } else {
        Log_Message("MKS client conversion enabled from virtual machine\n    frame buffer depth %d to client display depth %d.\n",
                    sd, ld);
      }
    }
  } else if (wasOn) {
    Log_Message("MKS client conversion disabled.\n");
  }
  s.convert = on;
  s.pseudoConvert = on && pseudo;
  s.convServerDepth = sd;
  s.localDepth = ld;
  return true;
}

void LayoutError(void) {
  // The user is told once. Later failures only discard the messages that the failing step
  // appended, until MKSClientReset clears the flag.
  if (!client.layoutError) {
    client.layoutError = true;
    Msg_PostLocal(MSG_ERROR, "msg.mksClient.invalidFBlayout", "%s",
                  "\n\nThis client is unable to display the frame buffer of \nthe virtual machine, due to a mismatch between the frame \nbuffer layout of the virtual machine and the capabilities \nof this display.  For this reason, no image will be \ndisplayed.  The display will remain blank. \n\nIf the frame buffer depth is a problem, try adding a line\nto the virtual machine config file like this:\n\n   RemoteDisplay.depth = 16\n\nSupported depths are 8, 15, 16, and 24.\n");
  } else {
    Msg_Reset(false);
  }
}

bool LayoutIsWellFormed(int32_t fbWidth, int32_t fbHeight, int32_t byteOrder, int32_t bitOrder,
                        int32_t depth, int32_t visualClass, int32_t bitsPerPixel,
                        int32_t windowWidth, int32_t windowHeight) {
  // The later code relies on these limits: the window lies inside the frame buffer, pixels are
  // whole bytes, and an indexed frame buffer has one byte per pixel, as the shadow requires.
  bool bppOk = bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
  return fbWidth >= 1 && fbWidth <= MKSCLIENT_MAX_DIMENSION && fbHeight >= 1 &&
         fbHeight <= MKSCLIENT_MAX_DIMENSION && windowWidth >= 1 && windowWidth <= fbWidth &&
         windowHeight >= 1 && windowHeight <= fbHeight && (byteOrder == 0 || byteOrder == 1) &&
         (bitOrder == 0 || bitOrder == 1) && bppOk && depth >= 1 && depth <= bitsPerPixel &&
         (visualClass == kClassPseudo || visualClass == kClassTrue) &&
         (visualClass != kClassPseudo || bitsPerPixel == 8);
}

// --- Rectangles ---

// The checks every rectangle message shares; FALSE when the message was refused.
bool RectIsWellFormed(const char *what, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (x < 0 || y < 0 || w < 0 || h < 0) {
    ServerFault("MKS client %s with a negative origin or size (%d, %d, %d x %d)\n", what, x, y, w,
                h);
    return false;
  }
  int64_t bytes = (int64_t)w * h * client.serverBytesPerPixel;
  if (bytes > MKSCLIENT_MAX_PIECE_BYTES) {
    ServerFault("MKS client %s of %d x %d is larger than one piece\n", what, w, h);
    return false;
  }
  return true;
}

// Run-length and hextile data take one of three ways: decoded straight into the image when no
// conversion is needed, into the shadow and then converted when there is one, or into decodeBuffer
// and converted from there. The last way also serves rectangles that are cut at the bottom.
void CodedRect(int32_t method, const char *what, int32_t x, int32_t y, int32_t w, int32_t h,
               std::span<const int32_t> words) {
  if (!Ready()) return;
  if (!RectIsWellFormed(what, x, y, w, h)) return;
  int32_t cw, ch;
  if (!ClipToArea(x, y, w, h, &cw, &ch)) return;
  const uint8_t *data = reinterpret_cast<const uint8_t *>(words.data());
  size_t length = words.size() * 4;
  int sb = client.serverBytesPerPixel;
  MKSClientX_SyncFor(x, y, cw, ch);
  int32_t result;
  // A rectangle cut at the bottom is decoded whole into the buffer: the coding's tile
  // rows follow the rectangle's height, not the cut one.
  bool whole = ch == h;
  if (!client.convert && whole) {
    result = Raster_UncmpRect(client.image.data, client.image.bytesPerLine, data, w, sb, method, x, y,
                              cw, ch, length);
  } else if (client.shadow != nullptr && whole) {
    result = Raster_UncmpRect(client.shadow, (uint32_t)client.shadowWidth, data, w, sb, method, x, y,
                              cw, ch, length);
    ShadowToImage(x, y, cw, ch);
  } else {
    uint32_t bpl = (uint32_t)w * sb;
    // The buffer holds no old pixels to fall back on, so only rows known to be whole are
    // shown: tile rows are decoded one at a time (each starts where the last one ended),
    // run-length data all at once.
    int32_t rows = 0;
    // A non-negative result is the number of bytes consumed, which is where the next tile row
    // begins. A height of 20 is decoded as 16 rows and then 4; if the second call fails, rows
    // stays at 16 and just those are shown.
    if (method == RASTER_CMP_HEXTILE) {
      size_t used = 0;
      result = 0;
      while (rows < h && result >= 0) {
        int32_t th = std::min(16, h - rows);
        result = Raster_UncmpRect(decodeBuffer + (size_t)rows * bpl, bpl, data + used, w, sb, method,
                                  0, 0, w, th, length - used);
        if (result >= 0) used += (size_t)result, rows += th;
      }
    } else {
      result = Raster_UncmpRect(decodeBuffer, bpl, data, w, sb, method, 0, 0, w, h, length);
      // Run-length data has no point at which part of it is known to be complete, so a failure
      // shows nothing from the buffer.
      rows = result >= 0 ? h : 0;
    }
    // Decoding covered the full height of the message, but only ch rows lie inside the area.
    int32_t shownRows = std::min(rows, ch);
    if (shownRows > 0) {
      if (client.shadow != nullptr) CopyToShadow(x, y, cw, shownRows, decodeBuffer, bpl);
      MKSClientX_PutPixels(&client, x, y, cw, shownRows, decodeBuffer, bpl, 0, 0);
    }
  }
  if (result < 0) {
    // What was decoded before the end stays (in the image or the shadow, which are then
    // shown alike); the rest of the rectangle keeps its old pixels.
    Log_Message("MKS client %s data of %d x %d at (%d, %d) ends early.\n", what, w, h, x, y);
  }
  MKSClientX_Put(x, y, cw, ch);
}

// Back to the state before any layout; the server peer and the timer's registration are
// not the state's to forget.
void MKSClientReset(void) {
  // These two values outlive the reset. If the timer flag were lost, MKSClient_PowerOn would
  // register a callback that is already running.
  IPCThread *server = client.server;
  bool timer = client.timerRunning;
  // This overwrites the buffer pointers without freeing them. MKSClient_PowerOff therefore frees
  // the shadow, the cursor buffers and the image before it comes here.
  client = MKSClientState{};
  client.server = server;
  client.timerRunning = timer;
  client.maxLag = Preference_GetLong(MKSCLIENT_DEFAULT_MAX_LAG, "mksClient.maxCounterLag");
  client.cursor.x = client.cursor.y = -1;
}

}  // namespace

MKSClientState *MKSClient_State(void) { return &client; }

bool MKSClient_Init(void) {
  MKSClientReset();
  return MKSClientX_Init();
}

void MKSClient_Exit(void) {
  // Comes before MKSClientX_Exit because it still calls MKSClientX to destroy the image.
  MKSClient_PowerOff();
  MKSClientX_Exit();
}

bool MKSClient_PowerOn(void) {
  client.sinceRequestMs = 0;
  client.periodMs = MKSCLIENT_MIN_PERIOD_MS;
  // Nothing is sent yet. The first timer tick that finds a server asks for the initial picture, so
  // power-on and the arrival of the server may come in either order.
  client.initialRequest = true;
  if (!client.convert) Log_Message("MKS client no pixel conversion.\n");
  if (!client.timerRunning) {
    Poll_CallbackRealTime(MKSClientPoll, nullptr, MKSCLIENT_TICK_MS * 1000, true);
    client.timerRunning = true;
  }
  return true;
}

void MKSClient_PowerOff(void) {
  if (client.timerRunning) {
    Poll_CallbackRealTimeRemove(MKSClientPoll, nullptr, true);
    client.timerRunning = false;
  }
  ShadowFree();
  CursorFreeBuffers();
  MKSClientX_DestroyImage();
  MKSClientReset();
}

// Null means no server: the send functions then drop their message and the poll does nothing.
// Setting a peer does not itself ask for a new initial picture.
void MKSClient_SetServer(IPCThread *server) { client.server = server; }
IPCThread *MKSClient_GetServer(void) { return client.server; }

void MKSClient_SendKey(int32_t scanCode, bool down) {
  if (client.server) QELfer_Send(kMsgRequestKeyboard, client.server, scanCode, (int32_t)down);
}
void MKSClient_SendMouse(int32_t dx, int32_t dy, int32_t wheel, int32_t left, int32_t middle,
                         int32_t right, int32_t fourth) {
  if (client.server)
    QELfer_Send(kMsgRequestMouse, client.server, dx, dy, wheel, left, middle, right, fourth);
}
void MKSClient_SendGrabXY(int32_t hostX, int32_t hostY, int32_t guestX, int32_t guestY) {
  if (client.server) QELfer_Send(kMsgGrabXY, client.server, hostX, hostY, guestX, guestY);
}
void MKSClient_SendClearSelection(void) {
  if (client.server) QELfer_Send(kMsgClearSelection, client.server);
}
void MKSClient_SendFocus(bool focus) {
  // Recorded even without a server, because MKSClient_SetSelection uses it to decide whether a
  // selection from the server is accepted.
  client.focus = focus;
  if (client.server) QELfer_Send(kMsgFocus, client.server, (int32_t)focus);
}

void MKSClientPoll(void *) {
  // Returning before initialRequest is looked at keeps the initial request pending until there is
  // a peer to receive it.
  if (client.server == nullptr) return;
  if (client.initialRequest) {
    client.initialRequest = false;
    QELfer_Send(kMsgRequestInitial, client.server);
    return;
  }
  client.sinceRequestMs += MKSCLIENT_TICK_MS;
  if (client.sinceRequestMs < client.periodMs) return;
  // The wait restarts even when the test below holds the request back, so a lagging server is
  // tried again after a full period and not on every tick.
  client.sinceRequestMs = 0;
  // Limits how far requests may run ahead of the answers. With maxLag 4 and lastAnswered 8,
  // requests 9, 10 and 11 go out; the counter is then 12, the difference is 4, and sending stops
  // until a newer answer arrives.
  if ((int64_t)(client.requestCounter - client.lastAnswered) < client.maxLag) {
    QELfer_Send(kMsgRequestUpdate, client.server, (int32_t)client.requestCounter,
                (int32_t)ClockUS());
    client.requestCounter++;
  } else if (!client.lagReported) {
    Log_Message("MKS client more than %d requests outstanding.\n", client.maxLag);
    client.lagReported = true;
    client.lagReportedUS = Hostinfo_SystemTimerUS();
  }
}

void MKSClient_ReceiveUpdateStart(int32_t, int32_t clock) {
  // The elapsed time rounded to the nearest millisecond: 1499 microseconds give 1 and 1500 give 2.
  // It is kept so that MKSClient_ReceiveUpdateEnd can subtract the delay that passed before the
  // update started.
  client.startDelayMs = (int32_t)(((uint32_t)(ClockUS() - (uint32_t)clock) + 500u) / 1000u);
}

void MKSClient_ReceiveUpdateEnd(int32_t counter, int32_t clock) {
  // The rectangles of an update were put one by one; the flush at its end pushes them out
  // together.
  MKSClientX_Flush();
  if (client.lagReported && Hostinfo_SystemTimerUS() - client.lagReportedUS > kLagReportIntervalUS) {
    client.lagReported = false;
  }
  client.lastAnswered = (uint32_t)counter;
  // Delay at the end less delay at the start: 75 ms and 30 ms leave 45 ms for the update's own
  // transfer.
  int32_t transfer =
      (int32_t)(((uint32_t)(ClockUS() - (uint32_t)clock) + 500u) / 1000u) - client.startDelayMs;
  // A running average in which the newest update counts for a quarter. An average of 20 and a
  // transfer of 45 give (60 + 45) / 4 = 26, so one slow update does not swing the period far.
  client.averageMs = (3 * client.averageMs + transfer) / 4;
  // Doubles the period when transfers take more than half of it and halves it when they take less
  // than a quarter, within the two limits. At a period of 40 an average of 26 leads to 80, and
  // since 26 is not below 80 / 4 it stays there. The gap between the thresholds stops the period
  // from flipping back and forth.
  if (client.averageMs > client.periodMs / 2 && client.periodMs < MKSCLIENT_MAX_PERIOD_MS) {
    client.periodMs *= 2;
  } else if (client.periodMs > MKSCLIENT_MIN_PERIOD_MS && client.averageMs < client.periodMs / 4) {
    client.periodMs /= 2;
  }
}

void MKSClient_ReceiveFBLayout(int32_t fbWidth, int32_t fbHeight, int32_t byteOrder,
                               int32_t bitOrder, int32_t depth, int32_t visualClass,
                               int32_t bytesPerLine, int32_t bitsPerPixel, int32_t windowWidth,
                               int32_t windowHeight, int32_t redMask, int32_t greenMask,
                               int32_t blueMask) {
  // A layout of depth 0 is ignored and not treated as a fault; the current image stays in use.
  if (depth == 0) return;
  if (!LayoutIsWellFormed(fbWidth, fbHeight, byteOrder, bitOrder, depth, visualClass,
                          bitsPerPixel, windowWidth, windowHeight)) {
    ServerFault("MKS client refuses the frame buffer layout %dx%d window %dx%d depth %d bpp %d class %d\n",
                fbWidth, fbHeight, windowWidth, windowHeight, depth, bitsPerPixel, visualClass);
    return;
  }
  // The old image and everything drawn into it go with the new layout.
  RemoveDrawnCursor();
  client.cursorDrawn = false;
  // The server's format is stored before the image is created because MKSClientX_Create is handed
  // the whole state, and SetupConversion compares these fields with the new image.
  client.serverDepth = depth;
  client.serverBitsPerPixel = bitsPerPixel;
  client.serverClass = visualClass;
  client.serverRed = (uint32_t)redMask;
  client.serverGreen = (uint32_t)greenMask;
  client.serverBlue = (uint32_t)blueMask;
  client.serverBytesPerPixel = bitsPerPixel / 8;
  client.windowWidth = windowWidth;
  client.windowHeight = windowHeight;

  if (!MKSClientX_Create(&client, fbWidth, fbHeight, byteOrder, bitOrder, windowWidth,
                         windowHeight, &client.image)) {
    // An empty image makes Ready() false, so the drawing messages that follow a failed layout are
    // dropped. Each failure below ends in the same way.
    client.image = MKSClientImage{};
    LayoutError();
    return;
  }
  int ib = client.image.bitsPerPixel;
  // The code after this works in whole bytes per pixel, so a local image with another pixel size
  // cannot be used.
  if (ib != 8 && ib != 16 && ib != 24 && ib != 32) {
    Msg_Append("msg.mksClient.invalidBPP", "MKS client invalid bits_per_pixel (%d).\n", ib);
    MKSClientX_DestroyImage();
    client.image = MKSClientImage{};
    LayoutError();
    return;
  }
  client.localBytesPerPixel = ib / 8;
  // Must follow the image creation, since it compares the server's format with the depth, class
  // and masks the image really received. It also decides whether the shadow is needed.
  if (!SetupConversion()) {
    Msg_Append("msg.mksClient.cantConvert",
               "Unable to convert server frame buffer data \nto this client's image format.\nServer depth = %d, bpp = %d, masks = 0x%x, 0x%x, 0x%x\n",
               depth, bitsPerPixel, (unsigned)redMask, (unsigned)greenMask, (unsigned)blueMask);
    MKSClientX_DestroyImage();
    client.image = MKSClientImage{};
    LayoutError();
    return;
  }
  // The shadow exists only while pseudo-colour conversion is on: its pixels are one byte.
  bool resized = windowWidth != client.shadowWidth || windowHeight != client.shadowHeight;
  // This zeroes the recorded size, which is why the comparison with the new window size is made
  // before it.
  ShadowFree();
  if (client.pseudoConvert) {
    // Zero-filled, so until the first update every shadow pixel is colormap index 0.
    client.shadow = static_cast<uint8_t *>(calloc((size_t)windowWidth, (size_t)windowHeight));
    if (client.shadow == nullptr) {
      Msg_Append("msg.mksClient.mallocError", "MKS client malloc failed.\n");
      MKSClientX_DestroyImage();
      client.image = MKSClientImage{};
      LayoutError();
      return;
    }
  }
  // The size is recorded even when there is no shadow, because the next layout uses it to tell
  // whether the window changed size.
  client.shadowWidth = windowWidth;
  client.shadowHeight = windowHeight;
  if (resized) {
    MKSClientX_Resize(windowWidth, windowHeight);
    if (MKS_GetUIThread() != nullptr) QELfer_Send(kMsgNotifyResize, MKS_GetUIThread());
  }
  // A cursor defined for another pixel format is of no use any more.
  if (client.cursor.bitsPerPixel != CursorImageBits()) {
    CursorFreeBuffers();
    client.cursor.width = client.cursor.height = 0;
  }
  MKSClientX_Put(0, 0, windowWidth, windowHeight);
  MKSClientX_Flush();
  Log_Message("MKS client receive FB layout %dx%dx%d depth\n", fbWidth, fbHeight, depth);
}

void MKSClient_ReceiveFBUpdate(int32_t x, int32_t y, int32_t width, int32_t height,
                               std::span<const int32_t> words) {
  if (!Ready()) return;
  if (!RectIsWellFormed("raw update", x, y, width, height)) return;
  int64_t bytes = (int64_t)width * height * client.serverBytesPerPixel;
  // The payload must match exactly, with the last bytes padded to a word: 5 pixels of one byte
  // need (5 + 3) / 4 = 2 words.
  if ((int64_t)words.size() != (bytes + 3) / 4) {
    Log_Message("MKS client update array size (%d) is wrong.\n", (int)words.size());
    Log_Message("MKS client update %dx%d, bytes per pixel = %d.\n", width, height,
                client.serverBytesPerPixel);
    ServerFault("MKS client raw update of %d words for %d bytes\n", (int)words.size(), (int)bytes);
    return;
  }
  int32_t cw, ch;
  if (!ClipToArea(x, y, width, height, &cw, &ch)) return;
  const uint8_t *data = reinterpret_cast<const uint8_t *>(words.data());
  uint32_t bpl = (uint32_t)width * client.serverBytesPerPixel;
  // The server's own pixels are kept beside the converted ones, so that a colormap change or a
  // cursor can be applied later without asking for them again. The stride is that of the uncut
  // width, as in the message.
  if (client.shadow != nullptr) CopyToShadow(x, y, cw, ch, data, bpl);
  MKSClientX_PutPixels(&client, x, y, cw, ch, data, bpl, 0, 0);
  MKSClientX_Put(x, y, cw, ch);
}

void MKSClient_ReceiveRectRLE(int32_t x, int32_t y, int32_t width, int32_t height,
                              std::span<const int32_t> words) {
  CodedRect(RASTER_CMP_RLE, "run-length rectangle", x, y, width, height, words);
}

void MKSClient_ReceiveRectHextile(int32_t x, int32_t y, int32_t width, int32_t height,
                                  std::span<const int32_t> words) {
  CodedRect(RASTER_CMP_HEXTILE, "hextile rectangle", x, y, width, height, words);
}

void MKSClient_ReceiveFBCMapUpdate(int32_t first, int32_t end, std::span<const int32_t> entries) {
  // A count that does not match its own range is a fault of the sender and closes the connection.
  // The two tests after it only log and ignore the update.
  if ((int64_t)entries.size() != (int64_t)end - first) {
    ServerFault("MKS client colormap update of %d entries for %d - %d\n", (int)entries.size(),
                first, end);
    return;
  }
  if (client.serverClass != kClassPseudo) {
    Log_Message("MKS client colormap update to non-pseudocolor display.\n");
    return;
  }
  if (end > 256 || first < 0 || first >= end) {
    Log_Message("MKS client colormap update out of range (%d - %d).\n", first, end);
    return;
  }
  // The low 24 bits are kept, so whatever the server puts in the top byte does not reach the
  // colour conversion.
  for (int32_t i = first; i < end; i++) client.colormap[i] = (uint32_t)entries[i - first] & 0xFFFFFF;
  if (!Ready()) return;
  // True-colour pixels have the old colours built in, so the whole shadow is converted again with
  // the new map. On an indexed display the pixels stay as they are and the display's own colormap
  // is changed.
  if (client.image.visualClass == kClassTrue) {
    if (client.shadow != nullptr) {
      ShadowToImage(0, 0, client.shadowWidth, client.shadowHeight);
      MKSClientX_Put(0, 0, client.shadowWidth, client.shadowHeight);
    }
  } else {
    MKSClientX_StoreColors(&client, end);
  }
}

void MKSClient_ReceiveRectFill(int32_t x, int32_t y, int32_t width, int32_t height, int32_t rop,
                               int32_t pixel) {
  // rop selects a raster operation in the calls below, so it must be checked here along with the
  // geometry.
  if (x < 0 || y < 0 || width < 0 || height < 0 || rop < 0 || rop >= (int32_t)RASTER_ROP_COUNT) {
    ServerFault("MKS client fill (%d, %d, %d x %d) rop %d refused\n", x, y, width, height, rop);
    return;
  }
  if (!Ready()) return;
  int32_t cw, ch;
  if (!ClipToArea(x, y, width, height, &cw, &ch)) return;
  if (client.shadow != nullptr) {
    // A plain copy can be done on both sides: the index goes into the shadow here, and the fill at
    // the end writes its converted colour to the image, which is cheaper than converting the whole
    // rectangle.
    if (rop == (int32_t)RASTER_ROP_COPY) {
      Raster_FillRect(client.shadow, (uint32_t)client.shadowWidth, 1, (uint32_t)pixel, (uint32_t)x,
                      (uint32_t)y, (uint32_t)cw, (uint32_t)ch);
    } else {
      Raster_ROPFillRect(client.shadow, (uint32_t)client.shadowWidth, 1, (uint32_t)pixel,
                         (uint32_t)rop, (uint32_t)x, (uint32_t)y, (uint32_t)cw, (uint32_t)ch);
      // Combining converted colours is not converting combined indices: the shadow holds
      // the result, and the image is made from it.
      ShadowToImage(x, y, cw, ch);
      MKSClientX_Put(x, y, cw, ch);
      return;
    }
  }
  uint32_t local = (uint32_t)pixel;
  if (client.convert) {
    // With an indexed server only the low byte is used, which keeps the lookup inside the 256
    // colormap entries.
    local = Raster_ConvertPixel((uint32_t)pixel & (client.pseudoConvert ? 0xFFu : 0xFFFFFFFFu),
                                client.convServerDepth, client.localDepth, client.pseudoConvert,
                                client.colormap);
  }
  MKSClientX_Fill(x, y, cw, ch, rop, local);
}

void MKSClient_ReceiveRectCopy(int32_t x, int32_t y, int32_t width, int32_t height, int32_t rop,
                               int32_t srcX, int32_t srcY) {
  if (x < 0 || y < 0 || width < 0 || height < 0 || srcX < 0 || srcY < 0 || rop < 0 ||
      rop >= (int32_t)RASTER_ROP_COUNT) {
    ServerFault("MKS client copy (%d, %d) to (%d, %d, %d x %d) rop %d refused\n", srcX, srcY, x, y,
                width, height, rop);
    return;
  }
  if (!Ready()) return;
  if (x >= AreaWidth() || y >= AreaHeight() || srcX >= AreaWidth() || srcY >= AreaHeight()) return;
  // The size has to fit at both ends of the copy. With an area 640 wide, x = 600, srcX = 620 and
  // width 100, the limits are 40 and 20, so 20 columns are copied.
  int32_t cw = (int32_t)std::min<int64_t>({(int64_t)width, (int64_t)AreaWidth() - x,
                                           (int64_t)AreaWidth() - srcX});
  int32_t ch = (int32_t)std::min<int64_t>({(int64_t)height, (int64_t)AreaHeight() - y,
                                           (int64_t)AreaHeight() - srcY});
  if (cw < 1 || ch < 1) return;
  if (client.shadow != nullptr) {
    uint32_t bpl = (uint32_t)client.shadowWidth;
    // Copying converted pixels gives the same picture as converting copied ones, so a plain copy
    // is done in the shadow and again in the image. Other operations must be worked out on the
    // indices and then converted.
    if (rop == (int32_t)RASTER_ROP_COPY) {
      Raster_CopyRect(client.shadow, bpl, 1, (uint32_t)srcX, (uint32_t)srcY, (uint32_t)x,
                      (uint32_t)y, (uint32_t)cw, (uint32_t)ch);
    } else {
      Raster_ROPCopyRect(client.shadow, bpl, 1, (uint32_t)srcX, (uint32_t)srcY, (uint32_t)rop,
                         (uint32_t)x, (uint32_t)y, (uint32_t)cw, (uint32_t)ch);
      ShadowToImage(x, y, cw, ch);
      MKSClientX_Put(x, y, cw, ch);
      return;
    }
  }
  MKSClientX_Copy(x, y, cw, ch, rop, srcX, srcY);
}

void MKSClient_ReceiveDefineCursor(int32_t id, int32_t hotX, int32_t hotY, int32_t width,
                                   int32_t height, int32_t andDepth, int32_t xorDepth,
                                   std::span<const int32_t> words) {
  if (width < 0 || height < 0 || width > MKSCLIENT_MAX_CURSOR || height > MKSCLIENT_MAX_CURSOR) {
    ServerFault("MKS client cursor of %d x %d refused\n", width, height);
    return;
  }
  if (!Ready()) return;
  int32_t sbpp = client.serverBitsPerPixel;
  // Each mask is either a bitmap or has the server's full pixel size; CursorMaskToImage handles
  // just these two forms.
  if (andDepth != 1 && andDepth != sbpp) {
    Log_Message("MKS client depth of cursor AND mask bad (%d instead of %d).\n", andDepth, sbpp);
    return;
  }
  if (xorDepth != 1 && xorDepth != sbpp) {
    Log_Message("MKS client depth of cursor XOR mask bad (%d instead of %d).\n", xorDepth, sbpp);
    return;
  }
  // The message holds the AND mask followed by the XOR mask, both with padded rows. A 32 x 32
  // cursor with depths 1 and 8 needs 1 * 32 + 8 * 32 = 288 words.
  int64_t andWords = RowWords(width, andDepth) * height;
  int64_t xorWords = RowWords(width, xorDepth) * height;
  if ((int64_t)words.size() != andWords + xorWords) {
    ServerFault("MKS client cursor of %d words for %d x %d (depths %d, %d)\n", (int)words.size(),
                width, height, andDepth, xorDepth);
    return;
  }
  MKSClientCursor &c = client.cursor;
  int32_t bits = CursorImageBits();
  if (width != c.width || height != c.height || bits != c.bitsPerPixel) {
    // The old cursor comes off while its old width is still set, because RestoreUnder works out
    // its row strides from that width. Only then may the buffers go and the new size be stored.
    RemoveDrawnCursor();
    CursorFreeBuffers();
  }
  c.id = id, c.hotX = hotX, c.hotY = hotY, c.width = width, c.height = height;
  c.bitsPerPixel = bits;
  if (width == 0 || height == 0) {
    // An empty cursor: defined, and nothing to draw.
    RemoveDrawnCursor();
    CursorFreeBuffers();
    return;
  }
  size_t imageBytes = (size_t)height * CursorRowBytes(bits);
  size_t localBytes = (size_t)height * CursorRowBytes(client.localBytesPerPixel * 8);
  size_t shadowBytes = (size_t)height * CursorRowBytes(8);
  if (!c.andImage) c.andImage = static_cast<uint8_t *>(calloc(1, imageBytes));
  if (!c.xorImage) c.xorImage = static_cast<uint8_t *>(calloc(1, imageBytes));
  if (!c.saveLocal) c.saveLocal = static_cast<uint8_t *>(calloc(1, localBytes));
  // Allocated even without a shadow, so the four buffers exist or are missing together and one
  // test covers them.
  if (!c.saveShadow) c.saveShadow = static_cast<uint8_t *>(calloc(1, shadowBytes));
  if (!c.andImage || !c.xorImage || !c.saveLocal || !c.saveShadow) {
    Log_Message("MKS client malloc failed.\n");
    CursorFreeBuffers();
    // A zero size marks the cursor as undefined, and the display messages for it are then logged
    // and ignored.
    c.width = c.height = 0;
    return;
  }
  const uint8_t *data = reinterpret_cast<const uint8_t *>(words.data());
  // A drawn cursor must come off before its images change under it.
  bool wasDrawn = client.cursorDrawn;
  RemoveDrawnCursor();
  CursorMaskToImage(data, andDepth, c.andImage);
  CursorMaskToImage(data + andWords * 4, xorDepth, c.xorImage);
  // A cursor on the screen is redrawn with its new images at the same position; one that is hidden
  // waits for MKSClient_ReceiveDisplayCursor.
  if (c.visible || wasDrawn) ShowCursorNow();
}

void MKSClient_ReceiveDisplayCursor(int32_t id, int32_t visible, int32_t x, int32_t y) {
  if (!Ready()) return;
  MKSClientCursor &c = client.cursor;
  // The server must first define the cursor it wants shown. A message for another id is dropped,
  // so the current images do not appear in its place.
  if (id != c.id) {
    Log_Message("MKS client cursor ID failed to match (%d instead of %d).\n", id, c.id);
    return;
  }
  if (c.width == 0 || c.height == 0 || !CursorDrawable()) {
    Log_Message("MKS client cursor ID %d has width 0.\n", id);
    return;
  }
  // Kept beyond this call: MKSClient_ReceiveDefineCursor reads it to decide whether newly defined
  // images should be drawn at once.
  c.visible = visible != 0;
  c.x = x, c.y = y;
  if (!c.visible) {
    RemoveDrawnCursor();
    return;
  }
  ShowCursorNow();
}

void MKSClient_ReceiveDisplayCursorBypass(int32_t x, int32_t y, int32_t width, int32_t height,
                                          int32_t imageX, int32_t imageY) {
  if (!Ready()) return;
  MKSClientCursor &c = client.cursor;
  if (c.width == 0 || c.height == 0 || !CursorDrawable()) {
    Log_Message("MKS client display cursor bypass: cursor ID %d has width 0.\n", c.id);
    return;
  }
  // Both the screen rectangle and the part of the cursor image it names come from the
  // server: cut them to the area and to the image in 64 bits.
  int64_t ex = x, ey = y, ew = width, eh = height, sx = imageX, sy = imageY;
  // A part that starts before the image moves the screen rectangle inwards: x = 10, width = 16 and
  // imageX = -4 become ex = 14, ew = 12 and sx = 0. The start is zeroed last because the other two
  // steps still need it. The screen edge is then cut in the same way, moving the start inside the
  // image.
  if (sx < 0) ex -= sx, ew += sx, sx = 0;
  if (sy < 0) ey -= sy, eh += sy, sy = 0;
  if (ex < 0) sx -= ex, ew += ex, ex = 0;
  if (ey < 0) sy -= ey, eh += ey, ey = 0;
  ew = std::min<int64_t>({ew, (int64_t)AreaWidth() - ex, (int64_t)c.width - sx});
  eh = std::min<int64_t>({eh, (int64_t)AreaHeight() - ey, (int64_t)c.height - sy});
  if (ew < 1 || eh < 1) return;
  // No background is saved and cursorDrawn is left alone, so RemoveDrawnCursor will not take this
  // drawing off; it stays until other drawing covers it.
  DrawCursorImage((int32_t)ex, (int32_t)ey, (int32_t)ew, (int32_t)eh, (int32_t)sx, (int32_t)sy);
  MKSClientX_Put((int32_t)ex, (int32_t)ey, (int32_t)ew, (int32_t)eh);
}

void MKSClient_GetSelection(void) {
  int32_t length = MKSX_SelectionLength();
  if (length <= 0 || client.server == nullptr) return;
  // Rounds up so that at least one zero byte follows the text: 3 bytes fit one word, while 4 bytes
  // take two. MKSClient_SetSelection expects the same count.
  int32_t count = (length + 4) / 4;
  std::vector<int32_t> words((size_t)count, 0);
  length = MKSX_SelectionRead(reinterpret_cast<char *>(words.data()), length);
  if (length <= 0) return;
  QELfer_Send(kMsgUpdateSelection, client.server, length,
              std::span<const int32_t>(words.data(), words.size()));
}

void MKSClient_SetSelection(int32_t length, std::span<const int32_t> words) {
  // The length and the word count must agree on room for a final zero byte, so an empty selection
  // still comes with one word.
  if (length < 0 || length > MKSCLIENT_MAX_SELECTION ||
      (int64_t)words.size() != ((int64_t)length + 4) / 4) {
    ServerFault("MKS client selection of %d bytes in %d words refused\n", length, (int)words.size());
    return;
  }
  // While this client has the focus, a selection sent by the server does not replace the local
  // one.
  if (client.focus) return;
  // The length is set before the text, which then follows in order, four bytes at a time.
  MKSX_SelectionSetLength(length);
  for (int32_t w : words) MKSX_SelectionSetPiece((uint32_t)w);
}

void MKS_QELTestPost(void) {
  // A remote display passes the test on to its server; otherwise it goes to the QEL process, if
  // that is connected.
  if (MKS_IsRemote()) {
    if (client.server) QELfer_Send(kMsgServerTestPost, client.server);
  } else if (IPC_QELConnected()) {
    QELfer_Send(kMsgQELTestPost, nullptr);
  }
}

void MKS_TestPost(void) {
  Msg_PostLocal(MSG_ERROR, "msg.mks.testlocalpost", "MKS: posting to local UI only.\n");
}

// Connects message numbers to the handlers above; a handler without a line here is not reached by
// any message. Its parameters are the arguments of the message, so a signature can only change
// together with the sender.
void MKSClient_BindMessages(void) {
  IPCCatalog_Bind(315, MKS_QELTestPost);
  IPCCatalog_Bind(316, MKS_TestPost);
  IPCCatalog_Bind(329, MKSClient_ReceiveFBLayout);
  IPCCatalog_Bind(330, MKSClient_ReceiveFBUpdate);
  IPCCatalog_Bind(331, MKSClient_ReceiveRectRLE);
  IPCCatalog_Bind(332, MKSClient_ReceiveRectHextile);
  IPCCatalog_Bind(333, MKSClient_ReceiveFBCMapUpdate);
  IPCCatalog_Bind(334, MKSClient_ReceiveRectFill);
  IPCCatalog_Bind(335, MKSClient_ReceiveRectCopy);
  IPCCatalog_Bind(336, MKSClient_ReceiveDefineCursor);
  IPCCatalog_Bind(337, MKSClient_ReceiveDisplayCursor);
  IPCCatalog_Bind(338, MKSClient_ReceiveDisplayCursorBypass);
  IPCCatalog_Bind(339, MKSClient_ReceiveUpdateStart);
  IPCCatalog_Bind(340, MKSClient_ReceiveUpdateEnd);
  IPCCatalog_Bind(341, MKSClient_GetSelection);
  IPCCatalog_Bind(342, MKSClient_SetSelection);
}
