// VGAOps: the table of the 12 operations through which the VGA front end drives a screen
// back end.
//
// Owns the table's layout (one named slot per operation, pinned to its slot number), the
// slot names, and the registry of the back-end instances (the real-adapter back end, the
// X back end and the memory back end) that the front end walks at every power-on. Every
// slot may be empty: the front end skips an empty slot.
#pragma once

#include <cstddef>
#include <cstdint>

struct VGAState;

enum VGAOpSlot : int32_t {
  VGAOP_UI_INIT = 0,
  VGAOP_UI_EXIT = 1,
  VGAOP_POWER_ON = 2,
  VGAOP_POWER_OFF = 3,
  VGAOP_DRAW_PLANAR = 4,
  VGAOP_DRAW_256 = 5,
  VGAOP_DRAW_CGA = 6,
  VGAOP_DRAW_CHAR = 7,
  VGAOP_DRAW_CURSOR = 8,
  VGAOP_UPDATE_COLORMAP = 9,
  VGAOP_RESIZE = 10,
  VGAOP_FLUSH = 11,
  VGAOP_COUNT = 12,
};

// Boxes are in the shared state's box units, x2 and y2 exclusive, already cut by the front
// end to the screen's box; columns and rows are text cells.
struct VGAOps {
  bool (*uiInit)(void);                                                                 // 0
  void (*uiExit)(void);                                                                 // 1
  bool (*powerOn)(VGAState *state);                                                     // 2
  void (*powerOff)(VGAState *state);                                                    // 3
  bool (*drawPlanar)(VGAState *state, int32_t x1, int32_t y1, int32_t x2, int32_t y2);  // 4
  bool (*draw256)(VGAState *state, int32_t x1, int32_t y1, int32_t x2, int32_t y2);     // 5
  bool (*drawCGA)(VGAState *state, int32_t x1, int32_t y1, int32_t x2, int32_t y2);     // 6
  void (*drawChar)(VGAState *state, uint32_t character, uint32_t attribute, int32_t column,
                   int32_t row);                                     // 7
  void (*drawCursor)(VGAState *state, int32_t column, int32_t row);  // 8
  bool (*updateColormap)(VGAState *state);                           // 9
  void (*resize)(VGAState *state);                                   // 10
  void (*flush)(VGAState *state);                                    // 11
};

static_assert(sizeof(VGAOps) == VGAOP_COUNT * sizeof(void (*)(void)));
static_assert(offsetof(VGAOps, powerOn) == VGAOP_POWER_ON * sizeof(void (*)(void)));
static_assert(offsetof(VGAOps, drawChar) == VGAOP_DRAW_CHAR * sizeof(void (*)(void)));
static_assert(offsetof(VGAOps, flush) == VGAOP_FLUSH * sizeof(void (*)(void)));

// The operation's name ("UIInit", "Draw256", ...); NULL outside 0..11.
const char *VGAOps_SlotName(int32_t slot);

// The three back ends. With an X display the front end walks the real-adapter back end
// then the X back end; without one the memory back end alone.
enum VGABackend : int32_t {
  VGA_BACKEND_DVGA = 0,
  VGA_BACKEND_X = 1,
  VGA_BACKEND_REMOTE = 2,
  VGA_BACKEND_COUNT = 3,
};

// A back end registers its live table once at start-up (NULL withdraws it).
void VGAOps_Register(VGABackend backend, const VGAOps *ops);
// The registered table, NULL when none.
const VGAOps *VGAOps_Instance(VGABackend backend);
