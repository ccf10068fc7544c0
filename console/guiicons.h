// GuiIcons: the pictures of the console's own (window icons, LED and toolbar pictures).
//
// The window and LED pictures are drawn here from a few shapes and made once per display;
// the toolbar pictures are XPM data of data/toolbar/, built into the program.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "console/gxutil.h"

// The window icon for a QEL type (types 2 and 3 get the 48x48 one, the others 49x49);
// *mask gets its mask. When the colour picture cannot be made (no colours left) it is
// the 48x48 monochrome bitmap with its 66x62 mask. None when not even that could be made.
Pixmap GuiIcons_Window(Display *display, int32_t qelType, Pixmap *mask);
// The 16x16 picture of an LED type (0..7) in a state (0 off, 1 on, 2 indeterminate).
Pixmap GuiIcons_LED(Display *display, int32_t type, int32_t state);
// The pictures of a toolbar button (a GuiHostToolbarSlot) for its states 0 and 1; a
// one-state button's second state has none. NULL for a slot that does not exist.
const GXToolbarImages *GuiIcons_Toolbar(int slot);
