// VGAX: the VGA back end of a display program with an X display.
//
// Owns the table vgaxOps (registered as VGA_BACKEND_X), the VGA window (740 x 480, a
// child of the console's "vm" window), the main image of the same size (a private MIT-SHM
// segment, or an image in our own memory), the colour cells of a PseudoColor visual with
// the private colormaps they may need, the two server-side font pixmaps with their opaque
// stippled GCs, and the text cursor's cell. Text cells go to the window as one stippled
// fill each from the font pixmaps; the cursor cell, cells whose glyph rows repeat and the
// graphics modes are rendered into the main image (display/vgarender.h) and put, except
// that without shared memory a 16-colour box goes out as a one-bit mask per colour.
//
// The shared state is hostile: every geometry reaches the renderers through their cuts
// and every rectangle put is cut to the picture and to the image.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "display/vgaops.h"

struct VGAState;

extern VGAOps vgaxOps;
// Registers vgaxOps with VGAOps_Register.
void VGAX_Register(void);

// Maps the VGA window (and tells the console the window to hold) or unmaps it.
void VGAX_MapWindow(VGAState *state, bool map);
// Slot 9, also called by the display core when the VGA screen is shown again.
bool VGAX_UpdateColormap(VGAState *state);
// An Expose event of the VGA window marks the area dirty (drawn at once with the last
// event of a series); true when the event was the VGA window's.
bool VGAX_Expose(VGAState *state, const XEvent *event);

// For tests and diagnostics.
Window VGAX_Window(void);
bool VGAX_SharedMemory(void);
// The colormap that holds the colours of the current mode's cells (None in TrueColor).
Colormap VGAX_Colormap(VGAState *state);
struct VGAXCounters {
  uint64_t cellFills;     // text cells drawn by one stippled fill
  uint64_t puts;          // rectangles of the main image put
  uint64_t fontLoads;     // both font pixmaps loaded again
  uint64_t putPixels;     // pixels those puts carried
  uint64_t stippleFills;  // colours of 16-colour boxes filled through a mask
};
const VGAXCounters *VGAX_Counters(void);
