// SVGAUI: the display program's half of the emulated SVGA adapter.
//
// Owns the layout of the shared SVGA state ("SVGA", 3560 bytes, written by the QEL
// process and through it by the guest), the mappings of the frame buffer, the command
// FIFO and the transfer window, the active back-end table, the 10 ms poll that decides
// when to draw, the update step, and the handlers of the QEL process's SVGA messages
// that are not cursor, geometry or transfer messages (198-200, 210 and 212-228 belong to
// the cursor and state-transfer module, which binds them itself).
//
// Everything in the shared state is hostile: each register is read once into a local,
// checked in 64 bits against what is really mapped, and only then used. Address fields
// of the layout are written as 0 and never read back; the addresses live in the module
// record below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "display/svgaops.h"
#include "foundation/poll.h"

// --- Shared layout ---

constexpr uint32_t SVGA_STATE_SIZE = 3560;
constexpr int SVGA_NUM_REGS = 28;
constexpr int SVGA_PALETTE_ENTRIES = 256;
constexpr int SVGA_CHANGE_MAP_WORDS = 129;  // 516 bytes: one bit per 4096-byte page
constexpr uint32_t SVGA_PAGE_SIZE = 4096;
constexpr int SVGA_MAX_PENDING_UPDATES = 5;
constexpr uint32_t SVGA_DRAW_QUEUE_BYTES = 1016;
constexpr uint32_t SVGA_TRANSPORT_SIZE = 4096;
constexpr uint32_t SVGA_GUEST_OBJECTS = 500;
constexpr uint32_t SVGA_INTERNAL_OBJECTS = 32;
// The widest and highest guest picture drawn. Rectangles reach the back ends as signed
// 32-bit values and X windows and requests are limited to 16 bits; no SVGA mode comes
// near it, so a larger register value is the guest's or the QEL process's fault.
constexpr uint32_t SVGA_MAX_DIMENSION = 32767;

// Register indices of reg[] used by the display program (the others belong to the QEL
// process).
enum SVGARegister : int32_t {
  SVGA_REG_ENABLE = 1,
  SVGA_REG_WIDTH = 2,
  SVGA_REG_HEIGHT = 3,
  SVGA_REG_MAX_WIDTH = 4,
  SVGA_REG_MAX_HEIGHT = 5,
  SVGA_REG_DEPTH = 6,
  SVGA_REG_BITS_PER_PIXEL = 7,
  SVGA_REG_PSEUDOCOLOR = 8,
  SVGA_REG_RED_MASK = 9,
  SVGA_REG_GREEN_MASK = 10,
  SVGA_REG_BLUE_MASK = 11,
  SVGA_REG_BYTES_PER_LINE = 12,
  SVGA_REG_FB_OFFSET = 14,
  SVGA_REG_FB_MAX_SIZE = 15,
  SVGA_REG_FB_SIZE = 16,
  SVGA_REG_CAPABILITIES = 17,
  SVGA_REG_FIFO_SIZE = 19,
  SVGA_REG_BUSY = 22,
  SVGA_REG_CURSOR_ID = 24,
  SVGA_REG_CURSOR_X = 25,
  SVGA_REG_CURSOR_Y = 26,
  SVGA_REG_CURSOR_ON = 27,
};

// Capability bit of reg[SVGA_REG_CAPABILITIES]: the cursor bypass registers are drawn.
constexpr uint32_t SVGA_CAP_CURSOR_BYPASS = 0x40;

// lastUpdateKind values.
constexpr uint32_t SVGA_LAST_UPDATE_SYNC = 0;
constexpr uint32_t SVGA_LAST_UPDATE_PENDING = 1;
constexpr uint32_t SVGA_LAST_UPDATE_QUEUE = 2;

struct SVGAPaletteEntry {  // each value holds an 8-bit colour component
  uint16_t red, green, blue;
};

struct SVGAPendingUpdate {  // x2 and y2 exclusive
  int16_t x1, y1, x2, y2;
  uint32_t reserved;
};

// The continued FIFO command. cmdData is an address field: written as 0.
struct SVGAContinuedCommand {
  uint32_t cmdID, cmdObjectID, cmdWidth, cmdHeight, cmdDepth, cmdAndDepth, cmdHotX, cmdLine,
      cmdData, cmdWordsRead, cmdWords;
};

// The shared SVGA state, byte for byte. W: written by us, Q: by the QEL process. The
// address fields (fb, fifo, transport, dgaFB, objects, internalObjects, shmPath, backend)
// are 32 bits wide in the format and carry 0 here.
struct SVGAState {
  uint32_t reserved0;
  PollSharedLock lock;  // lock word at 4, waiters at 8
  uint8_t reserved12[8];
  uint8_t displayActive;       // Q
  uint8_t fullScreenAvailable;  // W
  uint8_t dgaActive;           // W
  uint8_t fullScreen;          // W
  uint8_t resizePending;       // Q and W, cleared W
  uint8_t noCentring;          // Q
  uint8_t backendOwnsFB;       // Q
  uint8_t fullScreenDisabled;  // Q
  uint8_t reserved28[8];
  uint32_t reg[SVGA_NUM_REGS];
  SVGAPaletteEntry palette[SVGA_PALETTE_ENTRIES];
  uint32_t reserved1684;
  uint32_t fb;
  uint32_t reserved1692;
  uint32_t fifo;
  uint32_t reserved1700;
  uint32_t transport;
  uint32_t reserved1708;
  uint32_t dgaFB;
  uint32_t changeMap[SVGA_CHANGE_MAP_WORDS];
  uint8_t changedThisTick;  // Q, cleared W
  uint8_t changeMapDirty;   // Q, cleared W
  uint8_t colormapDirty;    // Q and W, cleared W
  uint8_t cmdContinued;
  uint8_t drawnSinceSync;
  uint8_t imageRemade;
  uint8_t cursorBypass;
  uint8_t bypassRectValid;
  uint32_t changeCount;  // Q, cleared W
  uint32_t ticks;
  uint32_t ticksWithoutChange;
  uint32_t fbPhysAddress;
  uint32_t fbEnd;
  uint32_t pixelMask;  // Q
  int16_t originX;
  int16_t originY;
  uint32_t cursorX, cursorY, cursorVisible, cursorID;
  uint32_t cursorHotX, cursorHotY, cursorWidth, cursorHeight;
  uint32_t bypassRect[6];  // x, y, width, height, image x, image y
  uint32_t saveUnderRect[4];
  SVGAContinuedCommand continued;
  uint32_t objects;
  uint32_t internalObjects;
  uint8_t explicitUpdates;  // Q
  uint8_t trackPages;       // Q
  uint8_t reserved2394[2];
  SVGAPendingUpdate pendingUpdates[SVGA_MAX_PENDING_UPDATES];  // Q
  uint32_t pendingCount;                                       // Q, cleared W
  uint32_t lastUpdateKind;
  uint32_t drawQueueLength;  // Q, cleared W
  uint8_t drawQueue[SVGA_DRAW_QUEUE_BYTES];
  uint32_t capsWindow, capsFullScreen, ropsWindow, ropsFullScreen;
  uint8_t reserved3500[20];
  uint32_t shmPath;
  uint32_t reserved3524;
  uint32_t fbRegionSize;  // Q
  uint32_t maxChangeCount, maxChangeTick, maxNoChangeTick;  // Q
  uint32_t backend;
  uint8_t reserved3548[12];
};

static_assert(offsetof(SVGAState, lock) == 4);
static_assert(offsetof(SVGAState, lock) + offsetof(PollSharedLock, waiters) == 8);
static_assert(offsetof(SVGAState, displayActive) == 20);
static_assert(offsetof(SVGAState, fullScreenAvailable) == 21);
static_assert(offsetof(SVGAState, dgaActive) == 22);
static_assert(offsetof(SVGAState, fullScreen) == 23);
static_assert(offsetof(SVGAState, resizePending) == 24);
static_assert(offsetof(SVGAState, noCentring) == 25);
static_assert(offsetof(SVGAState, backendOwnsFB) == 26);
static_assert(offsetof(SVGAState, fullScreenDisabled) == 27);
static_assert(offsetof(SVGAState, reg) == 36);
static_assert(offsetof(SVGAState, palette) == 148);
static_assert(sizeof(SVGAPaletteEntry) == 6);
static_assert(offsetof(SVGAState, fb) == 1688);
static_assert(offsetof(SVGAState, fifo) == 1696);
static_assert(offsetof(SVGAState, transport) == 1704);
static_assert(offsetof(SVGAState, dgaFB) == 1712);
static_assert(offsetof(SVGAState, changeMap) == 1716);
static_assert(offsetof(SVGAState, changedThisTick) == 2232);
static_assert(offsetof(SVGAState, changeMapDirty) == 2233);
static_assert(offsetof(SVGAState, colormapDirty) == 2234);
static_assert(offsetof(SVGAState, cmdContinued) == 2235);
static_assert(offsetof(SVGAState, drawnSinceSync) == 2236);
static_assert(offsetof(SVGAState, imageRemade) == 2237);
static_assert(offsetof(SVGAState, cursorBypass) == 2238);
static_assert(offsetof(SVGAState, bypassRectValid) == 2239);
static_assert(offsetof(SVGAState, changeCount) == 2240);
static_assert(offsetof(SVGAState, ticks) == 2244);
static_assert(offsetof(SVGAState, ticksWithoutChange) == 2248);
static_assert(offsetof(SVGAState, fbPhysAddress) == 2252);
static_assert(offsetof(SVGAState, fbEnd) == 2256);
static_assert(offsetof(SVGAState, pixelMask) == 2260);
static_assert(offsetof(SVGAState, originX) == 2264);
static_assert(offsetof(SVGAState, originY) == 2266);
static_assert(offsetof(SVGAState, cursorX) == 2268);
static_assert(offsetof(SVGAState, cursorID) == 2280);
static_assert(offsetof(SVGAState, cursorHotX) == 2284);
static_assert(offsetof(SVGAState, cursorHeight) == 2296);
static_assert(offsetof(SVGAState, bypassRect) == 2300);
static_assert(offsetof(SVGAState, saveUnderRect) == 2324);
static_assert(offsetof(SVGAState, continued) == 2340);
static_assert(sizeof(SVGAContinuedCommand) == 44);
static_assert(offsetof(SVGAState, objects) == 2384);
static_assert(offsetof(SVGAState, internalObjects) == 2388);
static_assert(offsetof(SVGAState, explicitUpdates) == 2392);
static_assert(offsetof(SVGAState, trackPages) == 2393);
static_assert(offsetof(SVGAState, pendingUpdates) == 2396);
static_assert(sizeof(SVGAPendingUpdate) == 12);
static_assert(offsetof(SVGAState, pendingCount) == 2456);
static_assert(offsetof(SVGAState, lastUpdateKind) == 2460);
static_assert(offsetof(SVGAState, drawQueueLength) == 2464);
static_assert(offsetof(SVGAState, drawQueue) == 2468);
static_assert(offsetof(SVGAState, capsWindow) == 3484);
static_assert(offsetof(SVGAState, capsFullScreen) == 3488);
static_assert(offsetof(SVGAState, ropsWindow) == 3492);
static_assert(offsetof(SVGAState, ropsFullScreen) == 3496);
static_assert(offsetof(SVGAState, shmPath) == 3520);
static_assert(offsetof(SVGAState, fbRegionSize) == 3528);
static_assert(offsetof(SVGAState, maxChangeCount) == 3532);
static_assert(offsetof(SVGAState, maxChangeTick) == 3536);
static_assert(offsetof(SVGAState, maxNoChangeTick) == 3540);
static_assert(offsetof(SVGAState, backend) == 3544);
static_assert(sizeof(SVGAState) == SVGA_STATE_SIZE);

// --- Module record ---

// One entry of an object table: its type (0 for none) and the software emulation's data.
struct SVGAObject {
  uint32_t type;
  void *data;
};

// What the front end needs of modules built later; an empty hook means: no X display,
// no remote display server to tell, no FIFO pass, no software object to free.
struct SVGAUIHooks {
  bool (*hasDisplay)(void);                      // the program works with an X display
  void (*setFBPointer)(void *fb, uint64_t size);  // the remote display server's frame buffer
  int32_t (*fifoPass)(SVGAState *state);         // runs the command FIFO; > 0 when it drew
  void (*freeObject)(uint32_t id, bool guest);   // frees the software data of one object
};

struct SVGAUIModule {
  SVGAState *state;  // NULL while not mapped and after power-off
  SVGAOps ops;       // the active table, copied at power-on
  bool busy;         // the last update step found the lock held
  bool poweredOn;    // a back end's PowerOn succeeded: slots 0-18 of ops are filled
  // Mappings (or, with backendOwnsFB, the back end's own frame buffer, which the back end
  // enters here so that the geometry checks know its size).
  void *fb;
  uint64_t fbSize;
  void *fifo;
  uint64_t fifoSize;
  void *transport;
  // Object tables (SVGA_GUEST_OBJECTS and SVGA_INTERNAL_OBJECTS entries), between power-on
  // and power-off.
  SVGAObject *objects;
  SVGAObject *internalObjects;
  // The continued FIFO command's data, owned here (freed at power-off).
  void *cmdData;
  uint32_t cmdDataSize;
  // The path a back end gives for SVGAUI_GetShmPath (malloc'd, or NULL).
  char *shmPath;
  // The video memory of full screen in this process, as the back end that adopted it
  // gives it; drawn into only while `fullScreen` is set.
  void *fullScreenFB;
  uint64_t fullScreenFBSize;
  SVGAUIHooks hooks;
  // The last guest geometry refused, so that a bad mode is logged once, not every tick.
  uint64_t refusedGeometryKey;
};

// The one record of the process.
SVGAUIModule *SVGAUI_Module(void);
// Copies the hooks (NULL empties them).
void SVGAUI_SetHooks(const SVGAUIHooks *hooks);
// Forgets everything (state pointer, table, mappings' addresses, objects) without telling
// any back end; for the start of a test.
void SVGAUI_ResetForTest(void);
// Takes a mapped state as the module's state (what SVGAUI_SharedArea does after mapping).
void SVGAUI_AttachState(SVGAState *state);

// --- Geometry of the guest picture, checked ---

// The guest mode as the registers give it, with width and height already cut to the host
// frame buffer (the MAX registers).
struct SVGAGeometry {
  uint32_t width, height;
  uint32_t bitsPerPixel, bytesPerPixel;
  uint32_t bytesPerLine;
  uint32_t fbOffset;
  uint64_t fbSize;  // the frame buffer the picture was checked against
};
// Reads the registers once and checks that the mode is drawable: 8, 16, 24 or 32 bits per
// pixel, a width and height from 1 to SVGA_MAX_DIMENSION, a bytes per line that holds a
// whole row, and every byte of the picture inside the frame buffer of fbSize bytes
// (64-bit arithmetic). FALSE when not.
bool SVGAUI_ReadGeometry(const SVGAState *state, uint64_t fbSize, SVGAGeometry *out);

// --- Poll and update ---

// The update step; flag true also syncs the back end at the end.
void SVGAUIUpdate(bool flag);
// The 10 ms timer (clientData unused: the module's state is the one polled).
void SVGAUIPoll(void *clientData);

// --- Message handlers (bound to the catalog by SVGAUI_BindMessages) ---

void SVGAUI_Init(void);                                             // 193
void SVGAUI_Exit(void);                                             // 194
void SVGAUI_SharedArea(void);                                       // 195
void SVGAUI_PowerOn(void);                                          // 196
bool SVGAUI_ChangeFBGeometry(int32_t width, int32_t height, int32_t size,
                             int32_t bytesPerLine);                 // 197
char *SVGAUI_GetShmPath(void);                                      // 201
void SVGAUI_MapShared(void);                                        // 202
void SVGAUI_PowerOff(void);                                         // 203
int32_t SVGAUI_EstimateFBSize(void);                                // 204
bool SVGAUI_GetCapabilities(void);                                  // 205
void SVGAUI_UnmapMemory(void);                                      // 206
void SVGAUI_ResizeWindow(void);                                     // 207
void SVGAUI_UpdateColormap(void);                                   // 208
void SVGAUI_UpdateDisplay(int32_t flag);                            // 209
int32_t SVGAUI_GetBytesPerLine(int32_t width, int32_t bitsPerPixel);  // 211

// The display program's binder of the messages above: the display start-up passes it to
// IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, ...) before IPCCatalog_Init.
void SVGAUI_BindMessages(void);
