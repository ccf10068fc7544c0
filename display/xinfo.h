// XInfo: the display program's connection to the X server that the console named.
//
// Owns the X connection, the console's "vm" window (the parent of everything this
// process draws) and its clip window, the one visual offered for drawing (the parent's:
// a simple child window shares it), whether MIT-SHM is present, whether the display is
// local, the root window of the "vm" window with its size, what input needs of the
// server (XKEYBOARD, XTEST, whether it is XFree86, the empty modifier map and the
// invisible cursor of a grab), and the recorded X error. The X error handler only records: requests whose
// failure matters are bracketed with XInfo_ClearError / XInfo_Sync / XInfo_LastError.
//
// Also owns the probing of full screen: the cached frame-buffer offset of the root
// property "_HALVEX_0", the choice of one full-screen back end (XiGFullScreen, DGA 2,
// DGA 1 or none; display/xfullscreen.h) and the dispatch of the full-screen operations to
// it, the frame buffer it found, the VidMode resolution switch and the host mouse
// settings of XFree86-Misc. Every extension is reached through display/xfsops.h.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <string>
#include <vector>

#include "display/xfsops.h"

enum XInfoBackend : int32_t {
  XINFO_BACKEND_NONE = 0,
  XINFO_BACKEND_XIG = 1,
  XINFO_BACKEND_DGA2 = 2,
  XINFO_BACKEND_DGA1 = 3,
};

// The video memory of full screen. start is the physical address; pitch is bytes per
// line; offset is where the visible screen begins in the mapped memory (-1 unknown).
struct XInfoFrameBuffer {
  uint64_t start;
  uint64_t size, bankSize;
  int32_t pitch, width, height;
  int64_t offset;
  uint8_t *mapped;
  uint64_t mappedSize;  // what unmapping takes back (DGA 1 maps /dev/mem itself)
};

struct XInfoScreenSaver {
  int timeout, interval, preferBlanking, allowExposures;
};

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

  bool initFailed;         // the probing failed: every power-on fails
  bool displayOpenFailed;  // the last open failed at the connection, not at the window
  int pixmapDepth, bitsPerPixel, scanlinePad;  // of the visual's depth
  Atom offsetAtom, cardinalAtom;
  int64_t cachedOffset;    // item 0 of "_HALVEX_0", -1 when absent
  int32_t cachedTerminal;  // item 1, -1 when absent
  int32_t xigMajor, xigMinor;  // 0.0 when absent
  XInfoBackend backend;
  bool fullScreenAvailable, accelAvailable, pixmapAvailable;
  int32_t dgaEventBase, dgaErrorBase, dgaMajor, dgaMinor;
  bool directGraphics;
  XInfoFrameBuffer fb;
  bool miscPresent, miscMismatch;
  int32_t miscMajor, miscMinor;
  bool mouseValid;
  XFSMouseSettings mouse;
  const char *mouseTypeName;  // NULL when the type has no name
  bool resolutionSwitching;
  std::vector<XFSVidMode> vidModes;  // index 0 is the mode at start
  int32_t vidModeCurrent;
  bool vidModesRead;
  XInfoScreenSaver savedScreenSaver;
  bool wmWorkaround;  // leave full screen before certain screen operations
};

// The root property of the cached frame-buffer offset and the terminal it was found on.
constexpr const char *XINFO_OFFSET_PROPERTY = "_HALVEX_0";
// The name of an XFree86-Misc mouse type number; NULL when it has none.
const char *XInfo_MouseTypeName(int32_t type);

XInfo *XInfo_Get(void);
// Opens the display and reads the parent's visual; FALSE (with a message appended) when
// the display cannot be opened or the window is not there.
bool XInfo_Open(const char *displayName, uint32_t parent, uint32_t clip);
void XInfo_Close(void);

// The display name and the console's windows, from the console or message 305.
void XInfo_SetDisplayParams(const char *name, uint32_t window, uint32_t clip);
// Opens the display named by XInfo_SetDisplayParams and probes it. Always TRUE: a
// failure of the basic interface posts "msg.xinfo.initFailed" and sets init failed.
bool XInfo_Init(void);
// The full-screen half of the probing on an open display: the cached offset, the back
// end, XFree86-Misc. Run by XInfo_Init; for a display opened with XInfo_Open.
void XInfo_ProbeFullScreen(void);
bool XInfo_PowerOn(void);
void XInfo_Exit(void);

// Dispatched to the chosen back end.
void XInfo_FullScreenBegin(const char *id, const char *text);
bool XInfo_DirectGraphicsOn(bool directInput, bool keepGrab);
void XInfo_DirectGraphicsOff(bool ungrab);
bool XInfo_IsDirectGraphics(void);

bool XInfo_SwitchResolution(int32_t width, int32_t height, int32_t x, int32_t y, bool doSwitch);
void XInfo_RestoreResolution(void);
// The VidMode choice for a request of width x height: the index of the mode to use.
int32_t XInfo_PickVidMode(const std::vector<XFSVidMode> &modes, int32_t current, int32_t width,
                          int32_t height);
bool XInfo_SetMouseParams(int32_t resolution, int32_t rate, int32_t *oldResolution, int32_t *oldRate);
bool XInfo_ResolutionSwitching(void);
// Writes "_HALVEX_0" with the frame-buffer offset and the home terminal.
void XInfo_StoreOffset(void);
// What XInfo_LittleEndianHeader made of an image.
enum XInfoHeader : int32_t {
  XINFO_HEADER_XLIB = 0,         // kept: XDestroyImage frees it
  XINFO_HEADER_OWN = 1,          // our own header: free() frees it, the data is the caller's
  XINFO_HEADER_NO_MEMORY = 2,    // the image is destroyed
  XINFO_HEADER_INIT_FAILED = 3,  // the image is destroyed
};
// Our renderers store little-endian pixel values: an image of more than 8 bits per pixel
// in the server's other byte order is replaced by a header of our own that says LSBFirst,
// and Xlib swaps on the way out. The image must not have its data yet.
XInfoHeader XInfo_LittleEndianHeader(XImage **image);
// The text of the last X error.
std::string XInfo_ErrorText(void);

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
