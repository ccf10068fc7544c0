// GuiIcons: the pictures the console draws itself (window icons and LED pictures).
//
// Each is made once from a small XPM built here and kept for the life of the display.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

// The window icon for a QEL type (types 2 and 3 get the 48x48 one, the others 49x49);
// *mask gets its mask. None when no picture could be made.
Pixmap GuiIcons_Window(Display *display, int32_t qelType, Pixmap *mask);
// The 16x16 picture of an LED type (0..7) in a state (0 off, 1 on, 2 indeterminate).
Pixmap GuiIcons_LED(Display *display, int32_t type, int32_t state);
