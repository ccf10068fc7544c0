// MKSServer: the remote display server of a display program without an X display.
//
// Owns the table of up to 10 viewer slots (remote display programs that reach us through
// the rendezvous listener "mks"), the frame-buffer layout, window and colormap published
// to them, one dirty region per viewer, the cutting of changed rectangles into pieces and
// their coding, the flow control that decides between pushing and waiting for a viewer's
// request, the cursor, fills and copies repeated on the viewers' images, and the
// selection exchanged between the viewers and the guest.
//
// Viewers are hostile: a viewer may send only its own messages (320-328) and the IPC
// layer's version and goodbye; anything else, a malformed value, or a write queue that it
// leaves unread past a bound closes that viewer alone. Rectangles are clipped to the part
// of the window that lies inside the frame buffer before a pixel is read, in 64 bits.
//
// A coded piece is kept for the other viewers until the picture changes, so that ten
// viewers that ask for the same region cost one coding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct IPCThread;

constexpr int MKSSERVER_MAX_CLIENTS = 10;
// The largest piece of raw pixels in one message: every message then fits the smallest
// buffer class of the transport.
constexpr int32_t MKSSERVER_MAX_PIECE_BYTES = 16284;
// The send buffer: a piece's raw size plus what run-length coding can add to it. A
// hextile stream that does not fit is sent raw.
constexpr size_t MKSSERVER_SEND_BUFFER_BYTES = 16446;
// Flow control: a viewer's region is pushed only while its write queue and the region
// are this small; otherwise it waits for the viewer's next request.
constexpr int32_t MKSSERVER_PUSH_MAX_MESSAGES = 16;
constexpr int64_t MKSSERVER_PUSH_MAX_BYTES = 51200;
constexpr int32_t MKSSERVER_PUSH_MAX_PIXELS = 102400;
// A viewer that leaves this much unread is stuck or hostile and is closed. One whole
// window of 1600 x 1200 at 32 bits per pixel sent raw is about 480 pieces; the message
// bound stays below the transport's own, so the viewer is closed with our line first.
constexpr int32_t MKSSERVER_MAX_QUEUED_MESSAGES = 1000;
constexpr int64_t MKSSERVER_MAX_QUEUED_BYTES = 16ll << 20;
// Scan codes are 9 bits (bit 8 the E0 prefix).
constexpr int32_t MKSSERVER_MAX_SCANCODE = 511;
// The guest's selection, as the guest tools hand it over.
constexpr int32_t MKSSERVER_MAX_GUEST_SELECTION = 16284;
// The largest cursor the server forwards: the SVGA device's cursor limit.
constexpr int32_t MKSSERVER_MAX_CURSOR_SIZE = 64;
// Coded pieces kept for the other viewers, in bytes of coded stream.
constexpr size_t MKSSERVER_PIECE_CACHE_BYTES = 8u << 20;

// What the server needs of the display core, which is built above this folder; the
// program fills it at start-up. An empty slot: hasDisplay answers false, keyEvent sends the
// key straight to the QEL process (Keyboard_InsertKeyEvent), the others do nothing and
// the mouse parameters are 0, and the configuration is read from the QEL process.
struct MKSServerCoreHooks {
  bool (*hasDisplay)(void);
  void (*keyEvent)(int32_t scanCode, bool down);
  void (*setPointerPositions)(int32_t hostX, int32_t hostY, int32_t guestX, int32_t guestY);
  void (*pointerLeft)(bool left);
  void (*mouseParams)(int32_t *resolution, int32_t *sampleRate);
  // A configuration string of the virtual machine, a malloc'd copy (or NULL).
  char *(*configString)(const char *key, const char *defaultValue);
};
void MKSServer_SetCoreHooks(const MKSServerCoreHooks *hooks);

// --- Module rows "MKSServer" (start-up and power-on tables) ---
bool MKSServer_Init(void);
void MKSServer_Exit(void);
bool MKSServer_PowerOn(void);
void MKSServer_PowerOff(void);

// --- Operations for the memory back ends ---
void MKSServer_SetFBLayout(int32_t width, int32_t height, void *fb, int32_t byteOrder,
                           int32_t bitOrder, int32_t depth, int32_t visualClass,
                           int32_t bytesPerLine, int32_t bitsPerPixel, uint32_t redMask,
                           uint32_t greenMask, uint32_t blueMask);
void MKSServer_SetWindowSize(int32_t width, int32_t height);
void MKSServer_SetWindowOrigin(int32_t x, int32_t y);
// The frame buffer to read and the bytes mapped there (NULL, 0 while none). Rows that
// the layout places beyond the mapped bytes are never read.
void MKSServer_SetFBPointer(void *fb, uint64_t size);
void MKSServer_AddDirtyRect(int32_t x, int32_t y, int32_t width, int32_t height);
void MKSServer_SetColormap(const uint32_t *entries, int32_t count);
void MKSServer_RectFill(int32_t rop, uint32_t pixel, int32_t x, int32_t y, int32_t width,
                        int32_t height);
void MKSServer_RectCopy(int32_t rop, int32_t srcX, int32_t srcY, int32_t x, int32_t y,
                        int32_t width, int32_t height);
void MKSServer_Flush(void);
void MKSServer_DefineCursor(uint32_t id, int32_t hotX, int32_t hotY, int32_t width, int32_t height,
                            const uint32_t *andMask, int32_t andDepth, const uint32_t *xorMask,
                            int32_t xorDepth);
bool MKSServer_DisplayCursor(uint32_t id, bool visible, int32_t x, int32_t y);
void MKSServer_DisplayCursorBypass(int32_t x, int32_t y, int32_t width, int32_t height,
                                   int32_t imageX, int32_t imageY);
// Fills the memory back end's server hooks with the operations above.
void MKSServer_ConnectSVGARemote(void);
// Fills the VGA memory back end's server hooks; they pass while the VGA screen is shown.
void MKSServer_ConnectVGARemote(void);

// --- Operations for the display core's guest-tools handlers ---
void MKSServer_SetPointer(int32_t x, int32_t y);
void MKSServer_SetLEDs(int32_t bits);
void MKSServer_SetMouseParams(void);
int32_t MKSServer_GetSelLength(void);
uint32_t MKSServer_GetNextSelPiece(void);
void MKSServer_SetSelLength(int32_t length);
void MKSServer_SetNextSelPiece(uint32_t word);

// --- Message handlers (320-328), bound by MKSServer_BindMessages ---
void MKSServer_RequestInitial(void);
void MKSServer_RequestUpdate(int32_t counter, int32_t clock);
void MKSServer_RequestKeyboard(int32_t scanCode, int32_t down);
void MKSServer_RequestMouse(int32_t dx, int32_t dy, int32_t wheel, int32_t left, int32_t middle,
                            int32_t right, int32_t fourth);
void MKSServer_UpdateSelection(int32_t length, std::span<const uint32_t> words);
void MKSServer_ClearSelection(void);
void MKSServer_GrabXY(int32_t hostX, int32_t hostY, int32_t guestX, int32_t guestY);
void MKSServer_Focus(int32_t focus);
void MKSServer_QELTestPost(void);
// The display program's binder of 320-328: the start-up passes it to
// IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, ...) before IPCCatalog_Init.
void MKSServer_BindMessages(void);

// Takes a peer as a viewer as the listener does with every connection it accepts (a
// slot, or the refusal of an eleventh), and makes the server its close callback; for
// viewers that arrive another way, such as a socket pair.
void MKSServer_Accept(IPCThread *peer);

// --- Inspection, for tests and the benchmark ---
int MKSServer_ConnectionCount(void);
// The peer of a slot, NULL when the slot is free.
IPCThread *MKSServer_ClientPeer(int slot);
// The layout generation published last (0 while none).
uint32_t MKSServer_LayoutGeneration(void);
