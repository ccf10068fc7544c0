// GuiMenu: the menu bar and the toolbar of the main window, both built from tables.
//
// Owns the menu tables (one row per entry: label, widget name, kind, how it starts,
// its sensitivity mask and its action), the toolbar table, the widgets made from them
// (found again by widget name) and the sensitivity pairs. An entry whose action is not
// there yet is built insensitive, so nothing offers a command that does nothing.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>

struct GuiHostState;

enum GuiMenuKind : uint8_t {
  GUIMENU_PUSH,
  GUIMENU_TOGGLE,
  GUIMENU_SEPARATOR,
  GUIMENU_CASCADE,  // a pull-right; its entries are the rows of `sub`
};

// How an entry starts.
enum GuiMenuStart : uint8_t {
  GUIMENU_START_SENSITIVE = 0,
  GUIMENU_START_INSENSITIVE = 1,
  GUIMENU_START_UNMANAGED = 2,
};

struct GuiMenuItem;
struct GuiMenuTable {
  const GuiMenuItem *items;
  int count;
};

struct GuiMenuItem {
  const char *label;
  const char *name;
  GuiMenuKind kind;
  GuiMenuStart start;
  uint32_t sensitivityMask;  // 0: not in the sensitivity table
  XtCallbackProc action;     // NULL: not offered yet (built insensitive)
  GuiMenuTable sub;          // a cascade's entries
  bool (*present)(void) = nullptr;  // non-NULL: the entry is built only when it answers true
};

struct GuiMenu {
  const char *label;
  char mnemonic;  // 0 for none
  const char *name;
  GuiMenuTable items;
};

// The toolbar: one row per button, in GuiHostToolbarSlot order.
struct GuiToolbarItem {
  const char *label0;
  const char *tip0;
  const char *label1;  // NULL for a one-state button
  const char *tip1;
  bool managed;
  bool sensitive;
  XtCallbackProc action;
};

void GuiHostCreateMenuBar(GuiHostState *state, Widget parent);
void GuiHostCreateToolbar(GuiHostState *state, Widget parent);
// Tells the display program to let go of the keyboard while the pulldown is open.
void GuiHost_WatchMenu(Widget pulldown);
int GuiHost_OpenMenuCount(void);
// Pops every open menu down (a dialog is about to open).
void GuiHost_CloseMenus(void);
// Sets the Input Preferences toggles from their preferences without writing them back.
void GuiHostApplyPreferences(void);
// The menu entry of that widget name (the first one built), NULL when none.
Widget GuiHost_MenuItem(const char *name);
// A (widget, mask) pair for the sensitivity rules.
void GuiHost_AddSensitivity(Widget widget, uint32_t mask);
int GuiHost_SensitivityCount(void);
// Each registered widget becomes sensitive exactly when its mask shares a bit with state.
void GuiHost_ApplySensitivity(uint32_t state);

// View "Fit": the window takes the guest screen's size.
void GX_Fit(Widget widget, XtPointer client, XtPointer callData);
// File "Exit" and the window manager's close.
void GX_Exit(Widget widget, XtPointer client, XtPointer callData);
