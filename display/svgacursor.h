// SVGAUI cursor, geometry and transfer: the second half of the SVGA front end.
//
// Owns what the update step and the command FIFO share: the guest cursor in its three
// forms (the software cursor drawn into the frame buffer, a back end's own cursor
// operation, and the cursor bypass drawn from the bypass registers), the clipping of
// command rectangles to the guest screen, the host frame-buffer geometry with its 16 MB
// limit, the centring of a small guest mode in a larger host frame buffer, and the
// messages through which the QEL process saves and restores a half-received FIFO command
// and the object types (212-216).
//
// It keeps no state of its own: everything lives in the shared SVGAState and in the
// front end's module record (display/svga.h). Every value read from the shared state is
// hostile and is checked in 64 bits against the mapped sizes before it is used.
#pragma once

#include <cstdint>

#include "display/svga.h"

// What this module needs of modules built later; an empty hook means the work is left
// out (the software cursor is not drawn).
struct SVGACursorHooks {
  // The software emulation's cursor: draws (or, with visible false, takes away) the
  // cursor in the frame buffer and answers the rectangle to redraw (width or height
  // below 1: nothing).
  void (*emulateDisplayCursor)(SVGAState *state, bool fullScreen, uint32_t id, bool visible,
                               int32_t x, int32_t y, int32_t *rectX, int32_t *rectY,
                               int32_t *rectWidth, int32_t *rectHeight);
};
// Copies the hooks (NULL empties them).
void SVGACursor_SetHooks(const SVGACursorHooks *hooks);

// Largest host frame buffer that a back end may announce.
constexpr uint64_t SVGA_MAX_HOST_FB = 16777216;

// --- Cursor ---

// Hide and redraw the cursor around work that needs the bare frame buffer (198, 199).
void SVGAUI_CursorOff(void);
void SVGAUI_RestoreCursor(void);
// Draw the cursor from the bypass registers (200).
void SVGAUI_DisplayCursorBypass(void);
// Draw the cursor from cursorID, cursorVisible, cursorX, cursorY.
void SVGAUIDisplayCursor(SVGAState *state);
// Hides the bypass cursor when the rectangle (x2, y2 exclusive) meets it; true when it did.
bool SVGAUICursorHit(SVGAState *state, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

// --- Clipping and geometry ---

// Clips a rectangle to the guest screen; false when nothing is left.
bool SVGAUIClipRect(const SVGAState *state, int32_t *x, int32_t *y, int32_t *width,
                    int32_t *height);
// Records the host frame-buffer geometry; false (with a pending user message) when the
// frame buffer is inconsistent or too big.
bool SVGAUI_SetPhysFBGeometry(SVGAState *state, uint32_t width, uint32_t height,
                              uint32_t bytesPerLine, uint32_t offset, uint32_t size,
                              bool setMaximum);
// The origin of a guest mode in the host frame buffer and the byte offset at which it
// starts.
void SVGAUIComputeOrigin(const SVGAState *state, uint32_t guestWidth, uint32_t guestHeight,
                         uint32_t hostWidth, uint32_t hostHeight, uint32_t offset,
                         uint32_t bytesPerLine, uint32_t *fbOffset, int16_t *originX,
                         int16_t *originY);
// Centres the current guest mode into reg[SVGA_REG_FB_OFFSET] and *originX, *originY,
// then clears the border. fullScreenFB (of fullScreenFBSize bytes) is drawn into when SVGA
// is enabled in full screen and it is given; otherwise the mapped frame buffer is.
void SVGAUI_CenterGuest(SVGAState *state, uint32_t hostWidth, uint32_t hostHeight,
                        uint32_t offset, void *fullScreenFB, uint64_t fullScreenFBSize,
                        int16_t *originX, int16_t *originY);

// --- Message handlers ---

int32_t SVGAUI_GetFBOffset(int32_t width, int32_t height);              // 210
bool SVGAUI_GetFIFOData(int32_t offset, int32_t length);                 // 212
bool SVGAUI_AllocFIFOData(int32_t size);                                 // 213
bool SVGAUI_PutFIFOData(int32_t offset, int32_t length);                 // 214
bool SVGAUI_GetObjTypes(int32_t offset, int32_t length, int32_t guest);  // 215
bool SVGAUI_PutObjTypes(int32_t offset, int32_t length, int32_t guest);  // 216

// Binds 198-200, 210 and 212-216 for the display program; the display start-up passes it
// to IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, ...) before IPCCatalog_Init.
void SVGACursor_BindMessages(void);
