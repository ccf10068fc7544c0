// The X connection of the display program.
#include "display/xinfo.h"

#include <X11/extensions/XShm.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/poll.h"

namespace {

XInfo xinfo;
XInfoEventFn eventHandler;
void (*idleHook)(void);
bool eventsStarted;

constexpr int64_t kPumpPeriodUS = 10000;

int XInfoErrorHandler(Display *, XErrorEvent *event) {
  xinfo.errorCode = event->error_code;
  return 0;
}

void XInfoPoll(void *) { XInfo_PumpEvents(); }

}  // namespace

XInfo *XInfo_Get(void) { return &xinfo; }

bool XInfo_Open(const char *displayName, uint32_t parent, uint32_t clip) {
  XInfo_Close();
  Display *display = XOpenDisplay(displayName);
  if (display == nullptr) {
    Msg_Append("msg.mks.noDisplay", "Cannot open X display \"%s\".\n",
               displayName != nullptr ? displayName : "");
    return false;
  }
  XSetErrorHandler(XInfoErrorHandler);
  xinfo.display = display;
  xinfo.screen = DefaultScreen(display);
  xinfo.parent = parent;
  xinfo.clip = clip;
  xinfo.displayName = strdup(DisplayString(display));
  xinfo.isLocal = xinfo.displayName != nullptr && xinfo.displayName[0] == ':';
  int major, minor;
  Bool pixmaps;
  xinfo.hasShm = XShmQueryVersion(display, &major, &minor, &pixmaps) == True;

  // The window comes from a peer: a bad id must fail here, not as a fatal X error later.
  XWindowAttributes attributes;
  XInfo_ClearError();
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
  xinfo.visual = found[0];
  XFree(found);
  Log_Message("MKS X display %s, window 0x%x, %s\n", xinfo.displayName, parent,
              xinfo.hasShm ? "MIT-SHM present" : "no MIT-SHM");
  return true;
}

void XInfo_Close(void) {
  XInfo_StopEvents();
  if (xinfo.display != nullptr) {
    XCloseDisplay(xinfo.display);
  }
  free(xinfo.displayName);
  xinfo = XInfo{};
}

void XInfo_ClearError(void) { xinfo.errorCode = 0; }
int XInfo_LastError(void) { return xinfo.errorCode; }
void XInfo_Sync(void) {
  if (xinfo.display != nullptr) XSync(xinfo.display, False);
}

void XInfo_StartEvents(XInfoEventFn handler) {
  eventHandler = handler;
  if (eventsStarted || xinfo.display == nullptr) return;
  Poll_CallbackDevice(XInfoPoll, nullptr, ConnectionNumber(xinfo.display), true);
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
    if (eventHandler != nullptr) eventHandler(&event);
  }
  if (idleHook != nullptr) idleHook();
}

void XInfo_SetIdleHook(void (*hook)(void)) { idleHook = hook; }
