// VGAUI: the display program's half of the emulated VGA adapter.
//
// Owns the layout of the shared VGA state ("VGA" in the shared area, 1440 bytes, written by
// the QEL process and through it by the guest), the mapping of the video memory (region
// "VGA", 4 planes of 64 KB), the pixel-value buffer that the back ends fill, the back-end
// tables in use, the 10 ms poll that decides when the changes are worth drawing, the
// drawing of the dirty box in text and graphics modes, and the handlers of the QEL
// process's VGA messages (231-234).
//
// Everything in the shared state is hostile: each field is read once into a local and
// checked in 64 bits before use. Box coordinates reach the back ends cut to the screen's
// box and to VGA_MAX_BOX; text cells reach them only inside the screen; every video-memory
// address is taken modulo the plane size. Address fields of the layout are written as 0
// and never read back: the addresses live in the module record below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "display/vgaops.h"
#include "foundation/poll.h"

// --- Shared layout ---

constexpr uint32_t VGA_STATE_SIZE = 1440;
constexpr uint32_t VGA_PLANE_SIZE = 65536;
constexpr uint32_t VGA_PLANES = 4;
constexpr uint32_t VGA_MEMORY_SIZE = VGA_PLANE_SIZE * VGA_PLANES;
constexpr int VGA_NUM_ATTR = 21;
constexpr int VGA_NUM_SEQ = 5;
constexpr int VGA_NUM_GFX = 9;
constexpr int VGA_NUM_CRTC = 25;
constexpr int VGA_DAC_ENTRIES = 256;
// The back ends' screen: every back end draws into a picture of this size.
constexpr int32_t VGA_SCREEN_WIDTH = 740;
constexpr int32_t VGA_SCREEN_HEIGHT = 480;
// 16 values for the attribute palette, then 256 for the DAC.
constexpr int VGA_PIXEL_VALUES = 272;
// Box coordinates beyond a plane's size name no memory of their own; the front end cuts
// the box there, so that a hostile box size cannot make the loops long.
constexpr int64_t VGA_MAX_BOX = 65536;

// Register bits used for dispatch.
constexpr uint8_t VGA_ATTR_MODE_CONTROL = 16;
constexpr uint8_t VGA_ATTR_COLOUR_SELECT = 20;
constexpr uint8_t VGA_MODE_GRAPHICS = 0x01;  // attribute mode control
constexpr uint8_t VGA_MODE_LINE_GRAPHICS = 0x04;
constexpr uint8_t VGA_MODE_BLINK = 0x08;
constexpr uint8_t VGA_MODE_256 = 0x40;
constexpr uint8_t VGA_MODE_PALETTE_BITS = 0x80;
constexpr uint8_t VGA_GFX_MODE = 5;
constexpr uint8_t VGA_GFX_MODE_CGA = 0x20;
constexpr uint8_t VGA_GFX_MISC = 6;
constexpr uint8_t VGA_GFX_MISC_GRAPHICS = 0x01;
constexpr uint8_t VGA_SEQ_CHARMAP = 3;
constexpr uint8_t VGA_CRTC_MAX_SCAN = 9;
constexpr uint8_t VGA_CRTC_CURSOR_START = 10;
constexpr uint8_t VGA_CRTC_CURSOR_END = 11;

struct VGAColorScale {  // a 6-bit component c maps to ((c x multiplier) >> shift) & mask
  uint32_t multiplier, shift, mask;
};

// The shared VGA state, byte for byte. W: written by us, Q: by the QEL process. The
// address fields (memory, pixels16, pixels256, pixelBuffer, frameBuffer) carry 0.
struct VGAState {
  uint8_t displayActive;           // Q
  uint8_t fullScreenVGAAvailable;  // W
  uint8_t onRealAdapter;           // W
  uint8_t svgaShown;               // W
  PollSharedLock lock;             // lock word at 4, waiters at 8
  uint8_t reserved12[8];
  uint8_t attrIndex, attrFlipFlop, attrPaletteSource;  // Q
  uint8_t attr[VGA_NUM_ATTR];                          // Q
  uint8_t seqIndex;
  uint8_t seq[VGA_NUM_SEQ];
  uint8_t gfxIndex;
  uint8_t gfx[VGA_NUM_GFX];
  uint8_t crtcIndex;
  uint8_t crtc[VGA_NUM_CRTC];
  uint8_t dacIndex, dacComponent, dacReading;
  uint8_t dac[VGA_DAC_ENTRIES * 3];  // 6-bit red, green, blue
  uint8_t miscOutput, dacMask, featureControl, videoEnable, adapterEnable;
  uint8_t inputStatus0, inputStatus1;
  uint16_t startAddress;                                   // Q
  uint16_t cursorLocation;                                 // Q
  uint32_t unitsPerCell, cellWidth, cellHeight, rowPitch;  // Q
  uint32_t boxWidth, boxHeight, pixelWidth, pixelHeight;   // Q
  uint8_t reserved900[56];
  uint32_t memory;  // W
  uint8_t reserved960[304];
  uint32_t latches;
  uint8_t reserved1268[8];
  uint32_t changed;
  uint32_t changeCount;
  uint32_t ticks;                                       // W
  uint32_t ticksWithoutChange;                          // W
  int32_t dirtyBox[4];                                  // x1, y1, x2, y2
  uint8_t resizePending, fontsChanged, paletteChanged;  // Q, cleared W
  uint8_t dirtyMarked;                                  // W
  uint8_t reserved1312[4];
  uint32_t maxChangeCount, maxChangeTick, maxNoChangeTick;  // W
  uint8_t reserved1328;
  // The back ends' fields (one back end is in use at a time). Written by us for the
  // record; what we use is kept in our own memory.
  uint8_t pseudoColor;
  uint8_t reserved1330[2];
  VGAColorScale scale[3];  // red, green, blue
  uint32_t pixels16, pixels256, pixelBuffer;
  uint32_t bitsPerPixel, bytesPerLine, depth;
  uint32_t frameBuffer;
  uint32_t masks[3];
  int32_t cursorColumn, cursorRow;
  uint8_t reserved1416[24];
};

static_assert(offsetof(VGAState, lock) == 4);
static_assert(offsetof(VGAState, lock) + offsetof(PollSharedLock, waiters) == 8);
static_assert(offsetof(VGAState, attrIndex) == 20);
static_assert(offsetof(VGAState, attr) == 23);
static_assert(offsetof(VGAState, seqIndex) == 44);
static_assert(offsetof(VGAState, seq) == 45);
static_assert(offsetof(VGAState, gfxIndex) == 50);
static_assert(offsetof(VGAState, gfx) == 51);
static_assert(offsetof(VGAState, crtcIndex) == 60);
static_assert(offsetof(VGAState, crtc) == 61);
static_assert(offsetof(VGAState, dacIndex) == 86);
static_assert(offsetof(VGAState, dac) == 89);
static_assert(offsetof(VGAState, miscOutput) == 857);
static_assert(offsetof(VGAState, inputStatus1) == 863);
static_assert(offsetof(VGAState, startAddress) == 864);
static_assert(offsetof(VGAState, cursorLocation) == 866);
static_assert(offsetof(VGAState, unitsPerCell) == 868);
static_assert(offsetof(VGAState, rowPitch) == 880);
static_assert(offsetof(VGAState, boxWidth) == 884);
static_assert(offsetof(VGAState, pixelHeight) == 896);
static_assert(offsetof(VGAState, memory) == 956);
static_assert(offsetof(VGAState, latches) == 1264);
static_assert(offsetof(VGAState, changed) == 1276);
static_assert(offsetof(VGAState, changeCount) == 1280);
static_assert(offsetof(VGAState, ticks) == 1284);
static_assert(offsetof(VGAState, ticksWithoutChange) == 1288);
static_assert(offsetof(VGAState, dirtyBox) == 1292);
static_assert(offsetof(VGAState, resizePending) == 1308);
static_assert(offsetof(VGAState, dirtyMarked) == 1311);
static_assert(offsetof(VGAState, maxChangeCount) == 1316);
static_assert(offsetof(VGAState, maxNoChangeTick) == 1324);
static_assert(offsetof(VGAState, pseudoColor) == 1329);
static_assert(offsetof(VGAState, scale) == 1332);
static_assert(offsetof(VGAState, pixels16) == 1368);
static_assert(offsetof(VGAState, pixelBuffer) == 1376);
static_assert(offsetof(VGAState, bitsPerPixel) == 1380);
static_assert(offsetof(VGAState, depth) == 1388);
static_assert(offsetof(VGAState, frameBuffer) == 1392);
static_assert(offsetof(VGAState, masks) == 1396);
static_assert(offsetof(VGAState, cursorColumn) == 1408);
static_assert(offsetof(VGAState, cursorRow) == 1412);
static_assert(sizeof(VGAState) == VGA_STATE_SIZE);

// --- Module record ---

// What the front end needs of modules built later; an empty hook: no X display.
struct VGAUIHooks {
  bool (*hasDisplay)(void);
};

// Where the VGA side reads the virtual machine's configuration. By default the QEL
// process (Config_GetLong, Config_GetBool); a test puts its own values here.
struct VGAConfigSource {
  int32_t (*getLong)(const char *key, int32_t defaultValue);
  bool (*getBool)(const char *key, bool defaultValue);
};

constexpr int VGA_MAX_TABLES = 2;

struct VGAUIModule {
  VGAState *state;                       // NULL while not powered on
  const uint8_t *memory;                 // the four planes, VGA_MEMORY_SIZE bytes, or NULL
  const VGAOps *tables[VGA_MAX_TABLES];  // walked in order
  int tableCount;
  bool poweredOn;
  uint32_t pixelValues[VGA_PIXEL_VALUES];
  VGAUIHooks hooks;
  VGAConfigSource config;
  // The last geometry refused, so that it is logged once, not every tick.
  uint64_t refusedKey;
};

// The one record of the process.
VGAUIModule *VGAUI_Module(void);
void VGAUI_SetHooks(const VGAUIHooks *hooks);
// NULL restores the QEL process as the source.
void VGAUI_SetConfigSource(const VGAConfigSource *source);
int32_t VGAUI_ConfigLong(const char *key, int32_t defaultValue);
bool VGAUI_ConfigBool(const char *key, bool defaultValue);
// Forgets everything without telling any back end; for the start of a test.
void VGAUI_ResetForTest(void);
// Takes a state and video memory as mapped, and the tables to walk, as power-on does
// after mapping (for tests and the fuzz target); no back end's PowerOn is called.
void VGAUI_AttachForTest(VGAState *state, const uint8_t *memory, const VGAOps *const *tables,
                         int count);

// The byte at an address of a plane; the address is taken modulo the plane size.
inline uint8_t VGAUI_PlaneByte(const uint8_t *memory, uint32_t plane, uint64_t address) {
  return memory[(uint64_t)(plane & 3) * VGA_PLANE_SIZE + (address & (VGA_PLANE_SIZE - 1))];
}

// Logs once, until the geometry changes, that a mode (what: "text", "planar", ...) with
// the state's geometry cannot be drawn.
void VGAUI_Refuse(const VGAState *state, const char *what);

// --- Poll and drawing ---

void VGAUIPoll(void *clientData);  // clientData unused: the module's state is polled
bool VGAUIDrawDirty(VGAState *state);
void VGAUIDrawText(VGAState *state, int64_t x1, int64_t y1, int64_t x2, int64_t y2);
void VGAUIDrawCursor(VGAState *state);
void VGAUIDrawCell(VGAState *state, uint32_t character, uint32_t attribute, int64_t column,
                   int64_t row);
// Adds a rectangle in window pixels (x2, y2 exclusive) to the dirty box; with drawNow it
// is drawn at once.
void VGAUI_MarkDirty(VGAState *state, int32_t x1, int32_t y1, int32_t x2, int32_t y2, bool drawNow);
// The whole box dirty, for the next tick: every pixel on the screen has an old value.
void VGAUI_MarkAllDirty(VGAState *state);

// --- Message handlers (bound by VGAUI_BindMessages) ---

void VGAUIInit(void);      // 231
void VGAUIExit(void);      // 232
void VGAUIPowerOn(void);   // 233
void VGAUIPowerOff(void);  // 234

// The display program's binder of 231-234: the display start-up passes it to
// IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, ...) before IPCCatalog_Init.
void VGAUI_BindMessages(void);
