// GuiMemory: the host reserved memory dialog of Settings.
//
// Owns the dialog (built on first use and kept) and the states it restores on Cancel. Its
// values are "prefqel." preferences, which live with the QEL process.
#pragma once

#include <X11/Intrinsic.h>

// Settings "Host Reserved Memory...": shows the dialog and waits until it is closed.
void GX_Memory(Widget, XtPointer, XtPointer);
// Sets the dialog's three toggles from their preferences, when the dialog exists.
void GuiMemory_ApplyPreferences(void);
