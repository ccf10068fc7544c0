// XInfo: the display program's connection to the X server that the console named.
//
// Owns the X connection, the console's "vm" window (the parent of everything this
// process draws) and its clip window, the one visual offered for drawing (the parent's:
// a simple child window shares it), whether MIT-SHM is present, whether the display is
// local, the root window of the "vm" window with its size, what input needs of the
// server (XKEYBOARD, XTEST, whether it is XFree86, the empty modifier map and the
// invisible cursor of a grab), and the recorded X error. The X error handler only records: requests whose
// failure matters are bracketed with XInfo_ClearError / XInfo_Sync / XInfo_LastError.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>

struct XInfo {
  Display *display;
  int screen;
  Window parent;  // the console's "vm" window
  Window clip;    // the console's clip window over it
  char *displayName;
  bool hasShm;
  bool isLocal;  // the display name begins with ':'
  XVisualInfo visual;  // the visual offered (the parent's)
  int errorCode;       // the last X error since XInfo_ClearError, 0 none
  // The root of the "vm" window's screen: properties, grabs and warps go there.
  Window root;
  int rootWidth, rootHeight;
  Colormap defaultColormap;
  bool xfree86;  // the vendor says so and "xinfo.notXFree86" does not deny it
  int vendorRelease;
  bool xkb;  // XKEYBOARD 1.0, unless "xinfo.noXKB"
  int xkbOpcode, xkbEventBase, xkbErrorBase;
  bool xtest;  // unless "xinfo.noXTEST"
  int xtestEventBase, xtestErrorBase;
  XModifierKeymap *emptyModifierMap;  // one key per modifier, all zero
  Cursor blankCursor;                 // invisible, 16x16
};

XInfo *XInfo_Get(void);
// Opens the display and reads the parent's visual; FALSE (with a message appended) when
// the display cannot be opened or the window is not there.
bool XInfo_Open(const char *displayName, uint32_t parent, uint32_t clip);
void XInfo_Close(void);

void XInfo_ClearError(void);
int XInfo_LastError(void);
// Waits for the X server to have handled every request sent so far.
void XInfo_Sync(void);

// The X event pump: the connection's descriptor in the poll loop and a 10 ms timer that
// drains what Xlib has already read. Start at power-on, stop at power-off.
typedef void (*XInfoEventFn)(XEvent *event);
void XInfo_StartEvents(XInfoEventFn handler);
void XInfo_StopEvents(void);
// Handles every event already queued or readable now, then runs the idle hook (what
// holds back X output sends it there).
void XInfo_PumpEvents(void);
void XInfo_SetIdleHook(void (*hook)(void));
