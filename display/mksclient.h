// MKSClient: the remote display client of the display program's remote set-up.
//
// Owns the one MKSClientState: the server peer, the request pacing (a 20 ms timer, the
// request period between 40 and 1280 ms adapted to the measured transfer time, the cap
// on unanswered requests), the server's frame-buffer format and the conversion to the
// image's, the shadow of the server's pixels kept while pseudo-colour conversion is on,
// the colormap, the cursor with its save-under, and the handlers of the server's
// messages 329-342 and of the test messages 315/316. The window, the image and X drawing
// belong to display/mksclientx.h.
//
// Every value of the server is hostile. Sizes and positions are checked in 64 bits
// before anything is read, allocated or written; a message that breaks the protocol
// closes the server connection with one log line (the console then hears that the
// server is gone), and the process goes on.
#pragma once

#include <cstdint>
#include <span>

struct IPCThread;

// The largest frame buffer side a layout may give. X windows are limited to 32767, and
// one image of 8192 x 8192 at 4 bytes per pixel is already 256 MB: no guest screen comes
// near it, so a larger value is the server's fault.
constexpr int32_t MKSCLIENT_MAX_DIMENSION = 8192;
// The largest piece of pixels one rectangle message carries (the server cuts every
// change into pieces of at most this many raw bytes); also the size of the decode buffer
// of the conversion path.
constexpr int64_t MKSCLIENT_MAX_PIECE_BYTES = 16284;
// A cursor larger than this on either side is refused: guest cursors are at most a few
// hundred pixels, and its four buffers are allocated from the server's numbers.
constexpr int32_t MKSCLIENT_MAX_CURSOR = 1024;
constexpr int32_t MKSCLIENT_MIN_PERIOD_MS = 40;
constexpr int32_t MKSCLIENT_MAX_PERIOD_MS = 1280;
constexpr int32_t MKSCLIENT_TICK_MS = 20;
constexpr int32_t MKSCLIENT_DEFAULT_MAX_LAG = 100;
// The largest selection the server may hand us; the guest's selection is text.
constexpr int32_t MKSCLIENT_MAX_SELECTION = 1 << 20;

// The image as the raster functions see it (filled by MKSClientX_Create).
struct MKSClientImage {
  uint8_t *data;  // NULL while no image exists
  uint32_t bytesPerLine;
  int32_t depth;
  int32_t bitsPerPixel;
  int32_t visualClass;
  uint32_t redMask, greenMask, blueMask;
};

struct MKSClientCursor {
  int32_t id;
  bool visible;
  int32_t x, y;
  int32_t hotX, hotY;
  int32_t width, height;
  int32_t bitsPerPixel;  // of the AND and XOR images (the shadow's, else the image's)
  uint8_t *andImage, *xorImage;
  uint8_t *saveLocal;   // save-under in the image's format
  uint8_t *saveShadow;  // save-under in the shadow's format
  int32_t saveX, saveY, saveWidth, saveHeight;
};

struct MKSClientState {
  IPCThread *server;
  // Pacing.
  uint32_t requestCounter;
  uint32_t lastAnswered;
  int32_t startDelayMs;
  int32_t averageMs;
  int32_t periodMs;
  int32_t sinceRequestMs;
  int32_t maxLag;
  bool lagReported;
  int64_t lagReportedUS;
  bool initialRequest;
  bool timerRunning;
  // Flags.
  bool cursorDrawn;
  bool layoutError;
  bool focus;
  uint32_t colormap[256];
  // The server's format from the last layout.
  int32_t serverDepth, serverBitsPerPixel, serverClass;
  uint32_t serverRed, serverGreen, serverBlue;
  int32_t serverBytesPerPixel;
  int32_t windowWidth, windowHeight;  // the part of the frame buffer drawn into
  // Conversion.
  bool convert;
  bool pseudoConvert;
  int32_t convServerDepth;  // the server depth as the converter names it
  int32_t localDepth;
  int32_t localBytesPerPixel;
  // The shadow: server pixels, one byte each, rows of the window width.
  uint8_t *shadow;
  int32_t shadowWidth, shadowHeight;
  MKSClientCursor cursor;
  MKSClientImage image;
};

MKSClientState *MKSClient_State(void);

// Module rows.
bool MKSClient_Init(void);
void MKSClient_Exit(void);
bool MKSClient_PowerOn(void);
void MKSClient_PowerOff(void);

void MKSClient_SetServer(IPCThread *server);
IPCThread *MKSClient_GetServer(void);

// Input to the server (only while a server peer exists).
void MKSClient_SendKey(int32_t scanCode, bool down);
void MKSClient_SendMouse(int32_t dx, int32_t dy, int32_t wheel, int32_t left, int32_t middle,
                         int32_t right, int32_t fourth);
void MKSClient_SendGrabXY(int32_t hostX, int32_t hostY, int32_t guestX, int32_t guestY);
void MKSClient_SendClearSelection(void);
void MKSClient_SendFocus(bool focus);

// The 20 ms pacing step (public for the tests that drive it).
void MKSClientPoll(void *clientData);

// Message handlers.
void MKSClient_ReceiveFBLayout(int32_t fbWidth, int32_t fbHeight, int32_t byteOrder,
                               int32_t bitOrder, int32_t depth, int32_t visualClass,
                               int32_t bytesPerLine, int32_t bitsPerPixel, int32_t windowWidth,
                               int32_t windowHeight, int32_t redMask, int32_t greenMask,
                               int32_t blueMask);  // 329
void MKSClient_ReceiveFBUpdate(int32_t x, int32_t y, int32_t width, int32_t height,
                               std::span<const int32_t> words);  // 330
void MKSClient_ReceiveRectRLE(int32_t x, int32_t y, int32_t width, int32_t height,
                              std::span<const int32_t> words);  // 331
void MKSClient_ReceiveRectHextile(int32_t x, int32_t y, int32_t width, int32_t height,
                                  std::span<const int32_t> words);  // 332
void MKSClient_ReceiveFBCMapUpdate(int32_t first, int32_t end,
                                   std::span<const int32_t> entries);  // 333
void MKSClient_ReceiveRectFill(int32_t x, int32_t y, int32_t width, int32_t height, int32_t rop,
                               int32_t pixel);  // 334
void MKSClient_ReceiveRectCopy(int32_t x, int32_t y, int32_t width, int32_t height, int32_t rop,
                               int32_t srcX, int32_t srcY);  // 335
void MKSClient_ReceiveDefineCursor(int32_t id, int32_t hotX, int32_t hotY, int32_t width,
                                   int32_t height, int32_t andDepth, int32_t xorDepth,
                                   std::span<const int32_t> words);  // 336
void MKSClient_ReceiveDisplayCursor(int32_t id, int32_t visible, int32_t x, int32_t y);  // 337
void MKSClient_ReceiveDisplayCursorBypass(int32_t x, int32_t y, int32_t width, int32_t height,
                                          int32_t imageX, int32_t imageY);  // 338
void MKSClient_ReceiveUpdateStart(int32_t counter, int32_t clock);  // 339
void MKSClient_ReceiveUpdateEnd(int32_t counter, int32_t clock);    // 340
void MKSClient_GetSelection(void);                                  // 341
void MKSClient_SetSelection(int32_t length, std::span<const int32_t> words);  // 342
void MKS_QELTestPost(void);  // 315
void MKS_TestPost(void);     // 316

// Binds the handlers above; passed to IPCCatalog_AddBinder by the program's start-up.
void MKSClient_BindMessages(void);
