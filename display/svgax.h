// SVGAX: the SVGA back end of a display program with an X display.
//
// Owns the table svgaxOps (registered as SVGA_BACKEND_X), the SVGA window (a child of the
// console's "vm" window), the frame-buffer images (up to four MIT-SHM segments that the
// QEL process attaches through the key file's path, or one plain image over the
// "SVGAFB" mapping), the private colormap of a pseudo-colour visual, the two cursor
// images with their GXand and GXxor GCs, and (svgaxdraw.cpp) the cache of four GCs, the
// accelerated fills and copies in the window, the draw queue and exposures.
//
// The guest pixel format is the X visual's. Every rectangle that reaches an X request
// is checked against the image it reads from, in 64 bits: the registers, the origin and
// the draw queue are shared memory that the QEL process (and through it the guest)
// writes at any time. With a full-screen back end (display/xinfo.h) the frame buffer is
// laid out as the video memory (its line length, the picture at the found offset), so
// that the switch copies it unchanged, and the drawing slots are that method's: in full
// screen they send its acceleration requests, in the window X requests.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "display/svgaops.h"

struct SVGAState;

extern SVGAOps svgaxOps;
// Registers svgaxOps with SVGAOps_Register.
void SVGAX_Register(void);

// The colour scale that turns a component of `bits` bits into the bits of `mask`.
struct SVGAXColorScale {
  uint64_t multiplier;
  int32_t shift;
  uint32_t mask;
};
void SVGAX_MakeColorScale(SVGAXColorScale *scale, int32_t bits, uint32_t mask);
uint32_t SVGAX_ScaleColor(const SVGAXColorScale *scale, uint32_t component);

// Adopts the full-screen frame buffer that probing found (its geometry becomes the host
// frame buffer's; setMaximum also sets the maximum size) and installs the drawing slots
// of its method. False, with a message appended where the user should know why, when
// there is none, the QEL process turned full screen off, or it cannot be shared.
bool SVGAX_SetDGAGeometry(SVGAState *state, bool setMaximum);
// Maps (and tells the console the window to hold) or unmaps the SVGA window.
void SVGAX_MapWindow(SVGAState *state, bool map);
// The Update slot (x2, y2 exclusive): puts that part of the frame buffer into the window.
bool SVGAX_Update(SVGAState *state, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// The draw queue of the shared state, executed with X requests (slot 13).
void SVGAX_ProcessQueue(SVGAState *state);
// An Expose event of the SVGA window: redraws the area from the frame buffer and makes
// the rest of the running draw queue redraw its copies instead. False when the event is
// not for the SVGA window.
bool SVGAX_Expose(SVGAState *state, const XEvent *event);

// Where "svga.noSHM" is read: the virtual machine's configuration by default.
void SVGAX_SetNoShmSource(bool (*noShm)(void));

// For tests and diagnostics.
Window SVGAX_Window(void);
// Number of shared-memory segments in use (0: the plain image).
int32_t SVGAX_SharedSegments(void);
// Requests of each kind sent since power-on: fills, copies, puts, line requests, and the
// GCs the cache made and (re)set.
struct SVGAXCounters {
  uint64_t fills, copies, puts, lines, gcsCreated, gcChanges;
};
const SVGAXCounters *SVGAX_Counters(void);
