// The X connection of the display program.
#include "display/xinfo.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/vt.h"
#include "display/xfullscreen.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace {

// Holds the process's single X connection and everything learned from it. XInfo_Open connects,
// checks the parent window, reads its visual and probes input, and undoes a partial open through
// XInfo_Close. Once open, XInfo_StartEvents hooks the pump into the poll loop, where it passes
// queued events to one handler and then runs the idle hook. X errors are merely recorded in this
// shared state, so a checked request needs a clear before it and a sync after it.
XInfo xinfo;
XInfoEventFn eventHandler;
void (*idleHook)(void);
// True while both poll callbacks are registered; it keeps them from being added twice or removed
// when absent.
bool eventsStarted;

// In microseconds: 10000 is 10 ms, or about 100 pumps a second.
constexpr int64_t kPumpPeriodUS = 10000;

// Replaces Xlib's default handler, which would end the process on the first error. A later error
// overwrites an earlier one, and Xlib ignores the return value.
int XInfoErrorHandler(Display *, XErrorEvent *event) {
  xinfo.errorCode = event->error_code;
  return 0;
}

void XInfoPoll(void *) { XInfo_PumpEvents(); }

// What input needs of the server beyond the window: its root, the extensions, the
// empty modifier map and the invisible cursor of a grab. FALSE with a message appended.
bool XInfoProbeInput(const XWindowAttributes *vm) {
  Display *display = xinfo.display;
  xinfo.root = vm->root;
  XWindowAttributes rootAttributes;
  if (!XGetWindowAttributes(display, xinfo.root, &rootAttributes)) {
    Msg_Append("msg.mks.noWindow", "The console's window 0x%x does not exist.\n", (unsigned)xinfo.root);
    return false;
  }
  xinfo.rootWidth = rootAttributes.width;
  xinfo.rootHeight = rootAttributes.height;
  xinfo.defaultColormap = DefaultColormapOfScreen(vm->screen);
  const char *vendor = ServerVendor(display);
  // The order matters: the vendor string is tested for null before strstr reads it.
  xinfo.xfree86 = !Preference_GetBool(false, "xinfo.notXFree86") && vendor && strstr(vendor, "XFree86");
  xinfo.vendorRelease = Preference_GetLong(VendorRelease(display), "xinfo.vendorRelease");

  xinfo.emptyModifierMap = XNewModifiermap(1);
  if (!xinfo.emptyModifierMap) {
    Msg_Append("msg.xinfo.noModifierKeymap", "Cannot create X server modifier keymap.\n");
    return false;
  }
  // The map has 8 modifiers with one key each, hence 8 bytes. Keycode 0 means no key.
  memset(xinfo.emptyModifierMap->modifiermap, 0, 8);

  // All ones in the source, all zeros in the mask: nothing of it is drawn.
  static const char ones[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  // 16 rows of 16 bits make 2 bytes a row, 32 bytes in all, as in the source above.
  static const char zeros[32] = {};
  // Creating pixmaps and cursors gives no immediate verdict; an old error must be cleared so that
  // the check after the sync sees only theirs.
  XInfo_ClearError();
  Pixmap source = XCreateBitmapFromData(display, xinfo.root, ones, 16, 16);
  Pixmap mask = XCreateBitmapFromData(display, xinfo.root, zeros, 16, 16);
  XColor black{}, white{};
  black.pixel = BlackPixelOfScreen(vm->screen);
  white.pixel = WhitePixelOfScreen(vm->screen);
  white.red = white.green = white.blue = 0xFFFF;
  white.flags = black.flags = DoRed | DoGreen | DoBlue;
  xinfo.blankCursor = source && mask ? XCreatePixmapCursor(display, source, mask, &black, &white, 0, 0) : None;
  // The pixmaps can go right after the cursor request, since the server does not need them for the
  // finished cursor.
  if (source) XFreePixmap(display, source);
  if (mask) XFreePixmap(display, mask);
  XInfo_Sync();
  if (XInfo_LastError()) {
    char text[256];
    XGetErrorText(display, XInfo_LastError(), text, sizeof text);
    Msg_Append("msg.xinfo.noBlankCursorReason", "Cannot create invisible cursor: %s\n", text);
    // Xlib hands out the cursor's ID before the server has judged the request, so a refused cursor
    // still has a nonzero ID. Clearing it keeps XInfo_Close from freeing a cursor that does not
    // exist.
    xinfo.blankCursor = None;
    return false;
  }
  if (xinfo.blankCursor == None) {
    Msg_Append("msg.xinfo.noBlankCursor", "Cannot create invisible cursor.\n");
    return false;
  }

  // XkbQueryExtension reads these as the version wanted and writes back the server's; the XTEST
  // query afterwards just overwrites them. A missing extension clears its flag but does not fail
  // the probe.
  int major = 1, minor = 0;
  xinfo.xkb = !Preference_GetBool(false, "xinfo.noXKB") &&
              XkbQueryExtension(display, &xinfo.xkbOpcode, &xinfo.xkbEventBase, &xinfo.xkbErrorBase, &major,
                                &minor);
  xinfo.xtest = !Preference_GetBool(false, "xinfo.noXTEST") &&
                XTestQueryExtension(display, &xinfo.xtestEventBase, &xinfo.xtestErrorBase, &major, &minor);
  return true;
}

}  // namespace

// Points to static storage, so it is never null and stays the same across reopening; test its
// display member to see whether a connection is open.
XInfo *XInfo_Get(void) { return &xinfo; }

bool XInfo_Open(const char *displayName, uint32_t parent, uint32_t clip) {
  // Releases a previous connection and also resets displayOpenFailed from an earlier attempt.
  XInfo_Close();
  Display *display = XOpenDisplay(displayName);
  if (display == nullptr) {
    Msg_Append("msg.mks.noDisplay", "Cannot open X display \"%s\".\n",
               displayName != nullptr ? displayName : "");
    // Set after the close above, so it survives the return. Failures further down go through
    // XInfo_Close, which clears it, and so callers can tell a bad display from a bad window.
    xinfo.displayOpenFailed = true;
    return false;
  }
  XSetErrorHandler(XInfoErrorHandler);
  xinfo.display = display;
  xinfo.screen = DefaultScreen(display);
  xinfo.parent = parent;
  xinfo.clip = clip;
  // Asks Xlib for the name it really used, which also covers a null displayName. The copy is owned
  // here and freed by XInfo_Close.
  xinfo.displayName = strdup(DisplayString(display));
  // ":0" counts as local, while "host:0" does not, even if the host is this machine.
  xinfo.isLocal = xinfo.displayName != nullptr && xinfo.displayName[0] == ':';
  // Unknown has to be -1, because the zero left by the reset would be a valid offset.
  xinfo.cachedOffset = -1;
  xinfo.cachedTerminal = -1;
  xinfo.fb.offset = -1;
  int major, minor;
  Bool pixmaps;
  // Shared memory is only shared with a server on this machine.
  xinfo.hasShm = xinfo.isLocal && !Preference_GetBool(false, "xinfo.noSHM") &&
                 XShmQueryVersion(display, &major, &minor, &pixmaps) == True;

  // The window comes from a peer: a bad id must fail here, not as a fatal X error later.
  XWindowAttributes attributes;
  XInfo_ClearError();
  // Parent 0 skips the request and takes the failure path below directly.
  Status ok = parent != 0 ? XGetWindowAttributes(display, parent, &attributes) : 0;
  XInfo_Sync();
  if (!ok || XInfo_LastError() != 0) {
    Msg_Append("msg.mks.noWindow", "The console's window 0x%x does not exist.\n", parent);
    XInfo_Close();
    return false;
  }
  XVisualInfo templ;
  templ.visualid = XVisualIDFromVisual(attributes.visual);
  int count = 0;
  XVisualInfo *found = XGetVisualInfo(display, VisualIDMask, &templ, &count);
  if (found == nullptr || count < 1) {
    Msg_Append("msg.mks.noVisual", "The console's window has no usable visual.\n");
    if (found) XFree(found);
    XInfo_Close();
    return false;
  }
  if (count > 1) {
    Msg_Append("msg.xinfo.toManyVisuals", "Got too many (%d) X server visuals (visual ID %d).\n", count,
               (int)templ.visualid);
    XFree(found);
    XInfo_Close();
    return false;
  }
  xinfo.visual = found[0];
  XFree(found);
  int formats = 0;
  XPixmapFormatValues *format = XListPixmapFormats(display, &formats);
  for (int i = 0; format != nullptr && i < formats; i++) {
    // Depth and storage size differ: a visual of depth 24 is commonly stored in 32 bits per pixel,
    // and it is that second number that image sizes need. Without a matching format the three
    // fields stay 0.
    if (format[i].depth == xinfo.visual.depth) {
      xinfo.pixmapDepth = format[i].depth;
      xinfo.bitsPerPixel = format[i].bits_per_pixel;
      xinfo.scanlinePad = format[i].scanline_pad;
    }
  }
  if (format != nullptr) XFree(format);
  if (!XInfoProbeInput(&attributes)) {
    XInfo_Close();
    return false;
  }
  Log_Message("MKS X display %s, window 0x%x, %s\n", xinfo.displayName, parent,
              xinfo.hasShm ? "MIT-SHM present" : "no MIT-SHM");
  return true;
}

// Works on a half-open or never opened connection, since each release is guarded. The callbacks go
// first, so that none runs on a closed display, and the mappings go while the back end's state and
// the connection still exist.
void XInfo_Close(void) {
  XInfo_StopEvents();
  if (xinfo.backend == XINFO_BACKEND_DGA1 && xinfo.fb.mapped != nullptr) {
    XFS_Ops()->unmapPhysical(xinfo.fb.mapped, xinfo.fb.mappedSize);
  } else if (xinfo.backend == XINFO_BACKEND_XIG && xinfo.fb.mapped != nullptr && xinfo.directGraphics) {
    // Needs the back end's unmapping size and the display, so it must precede both the reset and
    // XCloseDisplay. The false leaves the server grab alone.
    XFullScreen_XiG()->directGraphicsOff(false);
  }
  XFullScreen_Reset();
  if (xinfo.emptyModifierMap) XFreeModifiermap(xinfo.emptyModifierMap);
  if (xinfo.display != nullptr) {
    if (xinfo.blankCursor) XFreeCursor(xinfo.display, xinfo.blankCursor);
    XCloseDisplay(xinfo.display);
  }
  free(xinfo.displayName);
  // Clears the connection state. The event handler and the idle hook are separate variables and
  // survive.
  xinfo = XInfo{};
}

// On either failure result *image still holds the old pointer to a destroyed image, so the caller
// must not touch it again.
XInfoHeader XInfo_LittleEndianHeader(XImage **image) {
  XImage *xlib = *image;
  // An image of 8 bits per pixel or less has no byte order within a pixel to correct, and an
  // LSBFirst one already fits.
  if (xlib->byte_order != MSBFirst || xlib->bits_per_pixel <= 8) return XINFO_HEADER_XLIB;
  XImage *own = static_cast<XImage *>(calloc(1, sizeof(XImage)));
  if (own == nullptr) {
    XDestroyImage(xlib);
    return XINFO_HEADER_NO_MEMORY;
  }
  *own = *xlib;
  own->byte_order = LSBFirst;
  // XDestroyImage frees the pixel data along with the header, which is why the image may not have
  // any yet.
  XDestroyImage(xlib);
  // The copied header still carries access functions chosen for the old byte order; XInitImage
  // selects them anew for LSBFirst.
  if (!XInitImage(own)) {
    free(own);
    return XINFO_HEADER_INIT_FAILED;
  }
  *image = own;
  return XINFO_HEADER_OWN;
}

void XInfo_ClearError(void) { xinfo.errorCode = 0; }
int XInfo_LastError(void) { return xinfo.errorCode; }
void XInfo_Sync(void) {
  // False keeps the queued events; passing True would throw them away.
  if (xinfo.display != nullptr) XSync(xinfo.display, False);
}

// A second call replaces the handler but does not register the callbacks again. Without an open
// display only the handler is remembered.
void XInfo_StartEvents(XInfoEventFn handler) {
  eventHandler = handler;
  if (eventsStarted || xinfo.display == nullptr) return;
  Poll_CallbackDevice(XInfoPoll, nullptr, ConnectionNumber(xinfo.display), true);
  // The descriptor alone is not enough: while waiting for a reply Xlib may move events into its
  // own queue, and the socket then stays quiet although events are waiting.
  Poll_CallbackRealTime(XInfoPoll, nullptr, kPumpPeriodUS, true);
  eventsStarted = true;
}

void XInfo_StopEvents(void) {
  if (!eventsStarted) return;
  Poll_CallbackDeviceRemove(XInfoPoll, nullptr, true);
  Poll_CallbackRealTimeRemove(XInfoPoll, nullptr, true);
  eventsStarted = false;
}

void XInfo_PumpEvents(void) {
  if (xinfo.display == nullptr) return;
  // XPending reads what the socket holds; a lost X connection ends in Xlib's I/O error
  // handler, which exits, as nothing of this process works without its display.
  while (XPending(xinfo.display) > 0) {
    XEvent event;
    XNextEvent(xinfo.display, &event);
    // Without a handler the event is still taken off the queue and dropped; otherwise XPending
    // would never reach 0.
    if (eventHandler != nullptr) eventHandler(&event);
  }
  // Runs even when no event was waiting, so output held back goes out at the next timer tick at
  // the latest.
  if (idleHook != nullptr) idleHook();
}

// There is room for one hook: a new one replaces the old, and null removes it.
void XInfo_SetIdleHook(void (*hook)(void)) { idleHook = hook; }
