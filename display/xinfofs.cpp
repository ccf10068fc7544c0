// The full-screen half of X probing: the cached offset, the back-end choice and its
// dispatch, the VidMode resolution switch and the host mouse of XFree86-Misc.
#include <X11/Xatom.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/vt.h"
#include "display/xfullscreen.h"
#include "display/xinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/preference.h"

namespace {

// Fills both %s places of the Enlightenment hint in CheckWindowManager.
constexpr const char *kProduct = "Halvex Remote Console";
// XInfo_PowerOn tests only that this file exists, not that the server is running, which is why its
// hint says "may be".
constexpr const char *kI810Server = "/usr/X11R6/bin/XFCom_i810";
// "ENLIGHTENMENT_COMMS" holds a short text; more than this many words is not its.
constexpr long kCommsWords = 14;

// What the console or message 305 named; kept apart from the record, which opening the
// display starts afresh.
std::string paramName;
// Keeps a null name apart from an empty one: null reaches XInfo_Open as null, while "" is passed
// on as a real, empty name.
bool paramNameSet;
uint32_t paramWindow, paramClip;

// Indexed by the type number in the mouse settings, so the order is fixed: type 0 gives
// "microsoft", type 6 "ps/2", type 18 "auto". Inserting a name in the middle would shift the ones
// after it.
constexpr const char *kMouseTypes[] = {
    "microsoft",  "mousesystems",  "mmseries",          "logitech",         "busmouse",
    "mouseman",   "ps/2",          "mmhittab",          "glidepoint",       "intellimouse",
    "thinkingmouse", "imps/2",     "thinkingmouseps/2", "mousemanplusps/2", "glidepointps/2",
    "netmouseps/2", "netscrollps/2", "sysmouse",        "auto",
};

XInfo *X() { return XInfo_Get(); }

// Maps the stored back-end choice to its operations. The result is null while no back-end is
// chosen, so a caller must test it or have checked x->backend first, as XInfo_PowerOn and
// XInfo_SwitchResolution do.
const XFSBackendOps *Backend(void) {
  switch (X()->backend) {
    case XINFO_BACKEND_XIG:
      return XFullScreen_XiG();
    case XINFO_BACKEND_DGA2:
      return XFullScreen_DGA2();
    case XINFO_BACKEND_DGA1:
      return XFullScreen_DGA1();
    default:
      return nullptr;
  }
}

// Step 5 of the probing: "_HALVEX_0" as another instance on this server left it.
void ReadCachedOffset(void) {
  XInfo *x = X();
  x->offsetAtom = XInternAtom(x->display, XINFO_OFFSET_PROPERTY, False);
  x->cardinalAtom = XInternAtom(x->display, "CARDINAL", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char *data = nullptr;
  // Xlib reports errors apart from the call that caused them. The record is therefore cleared
  // before the request and read only after the sync, or an older error could be blamed on this
  // request. The same bracket surrounds the other property and extension queries here.
  XInfo_ClearError();
  const int status = XGetWindowProperty(x->display, x->root, x->offsetAtom, 0, 2, False, x->cardinalAtom, &type,
                                        &format, &items, &left, &data);
  XInfo_Sync();
  if (status == Success && XInfo_LastError() == 0 && data != nullptr && type == x->cardinalAtom && format == 32 &&
      items == 2 && left == 0) {
    // Format 32 arrives as longs in Xlib, one per item.
    const long *values = reinterpret_cast<const long *>(data);
    // The offset may be 0 but the terminal number must be at least 1, and both must fit in 32 bits
    // because a long can be wider. If either value fails, both cached fields keep the -1 that
    // XInfo_ProbeFullScreen gave them.
    if (values[0] >= 0 && values[1] >= 1 && values[0] <= INT32_MAX && values[1] <= INT32_MAX) {
      x->cachedOffset = values[0];
      x->cachedTerminal = static_cast<int32_t>(values[1]);
    }
  }
  // A property of the wrong type or length can still come with a buffer, so it is freed whether or
  // not its values were taken.
  if (data != nullptr) XFree(data);
}

// Picks one back-end in a fixed order: XiG first, then DGA 2, then DGA 1. A display that is not
// local, or the xinfo.noDGA setting, ends with none. Every path goes through the done label, the
// successful ones too.
void ChooseBackend(void) {
  XInfo *x = X();
  const XFSOps *ops = XFS_Ops();
  x->fb.offset = -1;
  x->backend = XINFO_BACKEND_NONE;
  if (!x->isLocal) goto done;
  if (Preference_GetBool(false, "xinfo.noDGA")) {
    Msg_Append("msg.xinfo.noDGA", "XFree86 DGA disabled\n");
    goto done;
  }
  x->xigMajor = x->xigMinor = x->dgaMajor = x->dgaMinor = 0;
  if (ops->xigPresent(x->display)) {
    Log_Message("XINFO Xi Graphics X server with XiGFullScreen extension.\n");
    int32_t major = 0, minor = 0;
    // If the version query fails, control falls through to the DGA probing. Once a version is
    // known DGA is no longer tried, so a major version of 0 leaves the display without a back-end.
    if (ops->xigQueryVersion(x->display, &major, &minor)) {
      Log_Message("XINFO XiGFullScreen version %d.%d\n", major, minor);
      x->xigMajor = major;
      x->xigMinor = minor;
      if (major >= 1) {
        x->backend = XINFO_BACKEND_XIG;
        XFullScreen_XiG()->init();
      }
      goto done;
    }
  }
  {
    // The surrounding block ends the scope of these initialised locals before the done label; C++
    // does not let the earlier gotos jump over initialisations into their scope.
    int32_t eventBase = 0, errorBase = 0;
    XInfo_ClearError();
    const bool present = ops->dgaQueryExtension(x->display, &eventBase, &errorBase);
    XInfo_Sync();
    if (XInfo_LastError() != 0) {
      Log_Message("XINFO no DGA: %s\n", XInfo_ErrorText().c_str());
      goto done;
    }
    if (!present) {
      Log_Message("XINFO no DGA\n");
      goto done;
    }
    x->dgaEventBase = eventBase;
    x->dgaErrorBase = errorBase;
    int32_t major = 0, minor = 0;
    if (!ops->dgaQueryVersion(x->display, &major, &minor)) {
      Msg_Append("msg.xinfo.dgaQueryVersionFailed", "Failed to query XFree86 DGA extension version.\n");
      goto done;
    }
    // The setting replaces the version the server gave, and so the back-end: "1.0" selects DGA 1
    // on a server that reports 2.0. Text without two numbers, such as "2", changes nothing.
    char *forced = Preference_GetString(nullptr, "xinfo.dgaVersion");
    if (forced != nullptr) {
      int a = 0, b = 0;
      if (sscanf(forced, "%d.%d", &a, &b) == 2) {
        major = a;
        minor = b;
      }
      free(forced);
    }
    x->dgaMajor = major;
    x->dgaMinor = minor;
    Log_Message("XINFO DGA version %d.%d\n", major, minor);
    Log_Message("XINFO DGA event base %d, error base %d\n", eventBase, errorBase);
    if (major >= 2) {
      x->backend = XINFO_BACKEND_DGA2;
      XFullScreen_DGA2()->init();
    } else {
      x->backend = XINFO_BACKEND_DGA1;
      XFullScreen_DGA1()->init();
      // The offset was set to -1 at the top, so a value of 0 or more has been found since. It is
      // published at once for other instances; for the other back-ends this waits until
      // XInfo_PowerOn.
      if (x->isLocal && x->fb.offset >= 0) {
        XInfo_StoreOffset();
        Log_Message("XINFO DGA FB offset %d\n", static_cast<int>(x->fb.offset));
      }
    }
  }
done:
  // Tells the user only if some step left message text pending. A server without DGA is merely
  // logged and gives no warning here, while the noDGA setting and a failed version query append
  // text and do.
  if (Msg_Present()) {
    Msg_PostLocal(MSG_WARNING, "msg.xinfo.dgaInitFailed",
                  "XFree86 direct graphics (DGA extension) initialization failed.\n");
  }
}

// Accepts exactly version 0.4 of the extension. Another version, say 0.5, is recorded as a
// mismatch and the mouse is not read; XInfo_SetMouseParams then refuses to work. A failed query
// leaves both flags as they were.
void ProbeMisc(void) {
  XInfo *x = X();
  int32_t major = 0, minor = 0;
  if (!XFS_Ops()->miscQueryVersion(x->display, &major, &minor)) return;
  x->miscMajor = major;
  x->miscMinor = minor;
  if (major == 0 && minor == 4) {
    x->miscPresent = true;
  } else {
    x->miscMismatch = true;
    return;
  }
  x->mouseValid = XFS_Ops()->miscGetMouse(x->display, &x->mouse);
  if (x->mouseValid) x->mouseTypeName = XInfo_MouseTypeName(x->mouse.type);
}

// Once per process: the mode lines of the screen. FALSE turns resolution switching off.
bool ReadVideoModes(void) {
  XInfo *x = X();
  // Later calls answer from the stored list. A first attempt that failed left it empty, so they
  // return false again without asking the server.
  if (x->vidModesRead) return !x->vidModes.empty();
  x->vidModesRead = true;
  int32_t major = 0, minor = 0;
  if (!XFS_Ops()->vidModeQueryVersion(x->display, &major, &minor)) {
    Log_Warning("XINFO XF6VidMode Extension doesn't appear to be present\n");
    return false;
  }
  if (major != 0) {
    Log_Message("XINFO unsupported XF86VidMode version: %d.%d\n", major, minor);
  } else {
    Log_Message("XINFO XFree86 VidMode version %d.%d present\n", major, minor);
  }
  if (!XFS_Ops()->vidModeGetModes(x->display, x->screen, &x->vidModes) || x->vidModes.empty()) {
    x->vidModes.clear();
    x->resolutionSwitching = false;
    return false;
  }
  for (size_t i = 0; i < x->vidModes.size(); i++) {
    Log_Message("XINFO XFree86 VidMode %d: %dx%d flags: 0x%x\n", static_cast<int>(i), x->vidModes[i].width,
                x->vidModes[i].height, x->vidModes[i].flags);
  }
  return true;
}

// Releases whose window manager still shows the input bug need the workaround.
bool ReleaseHasNoBug(int release) {
  // Three ranges, because release numbers come with three or four digits: 336 passes the last,
  // 3331 the second and 4000 the first, while 3330 and 333 pass none.
  return release > 3429 || (release >= 3331 && release <= 3399) || (release >= 334 && release <= 999);
}

// Decides whether full-screen mode needs the Enlightenment workaround. A setting of 0 or 1 settles
// it without probing. Otherwise the window manager is recognised by its root-window property, and
// each doubtful answer on the way leaves the workaround off.
void CheckWindowManager(void) {
  XInfo *x = X();
  x->wmWorkaround = false;
  const int32_t setting = Preference_GetTriState(-1, "gui.enlightenmentWorkaround");
  if (setting == 0 || setting == 1) {
    x->wmWorkaround = setting == 1;
    return;
  }
  if (!x->isLocal || (x->xfree86 && ReleaseHasNoBug(x->vendorRelease))) return;
  // With True the atom is only looked up, not created, so None means that no client on this server
  // has used the name.
  const Atom comms = XInternAtom(x->display, "ENLIGHTENMENT_COMMS", True);
  if (comms == None) return;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char *data = nullptr;
  XInfo_ClearError();
  // The length is counted in 32-bit units, so 14 asks for at most 56 bytes of text.
  const int status = XGetWindowProperty(x->display, x->root, comms, 0, kCommsWords, False, AnyPropertyType, &type,
                                        &format, &items, &left, &data);
  XInfo_Sync();
  if (status != Success || XInfo_LastError() != 0 || data == nullptr || format != 8) {
    if (data != nullptr) XFree(data);
    return;
  }
  std::string text(reinterpret_cast<const char *>(data), items);
  XFree(data);
  unsigned int window = 0;
  // Skips the first word and reads the second as a hexadecimal window id: "abc 60000a" gives
  // window 0x60000a. Text without a second word, or with id 0, is ignored.
  if (sscanf(text.c_str(), "%*s %x", &window) != 1 || window == 0) return;
  XWindowAttributes attributes;
  XInfo_ClearError();
  // A root property can outlive the client that set it, so the window it names must still exist
  // before the window manager counts as running.
  const Status ok = XGetWindowAttributes(x->display, window, &attributes);
  XInfo_Sync();
  if (!ok || XInfo_LastError() != 0) return;
  Msg_HintLocal(true, "hint.xinfo.enlightenment", MSG_HINT_OK,
                "You are running the Enlightenment Window Manager.  There is a bug in the standard X server "
                "distribution that is triggered by this window manager along with %s.  The bug causes your machine "
                "to stop accepting keyboard and mouse input.\n\n%s contains a workaround to prevent a consistent "
                "occurence of the bug.  The workaround automatically switches out of full-screen mode before "
                "certain screen operations.\n\nIf you are using an XFree86 server, we recommend that you upgrade "
                "to version 3.3.4 or later.\n",
                kProduct, kProduct);
  x->wmWorkaround = true;
}

}  // namespace

// Gives null for a type outside the table, negative ones included, so callers need not check the
// range but must handle null.
const char *XInfo_MouseTypeName(int32_t type) {
  constexpr int32_t count = static_cast<int32_t>(sizeof kMouseTypes / sizeof kMouseTypes[0]);
  return type >= 0 && type < count ? kMouseTypes[type] : nullptr;
}

// Describes the last recorded X error. Without a display there is nothing to ask Xlib with, and
// the text stays empty.
std::string XInfo_ErrorText(void) {
  char text[256] = "";
  if (X()->display != nullptr) XGetErrorText(X()->display, XInfo_LastError(), text, sizeof text);
  return text;
}

// Must run before XInfo_Init, which reads these values. The name is copied, so the caller's buffer
// may go away afterwards.
void XInfo_SetDisplayParams(const char *name, uint32_t window, uint32_t clip) {
  paramNameSet = name != nullptr;
  paramName = name != nullptr ? name : "";
  paramWindow = window;
  paramClip = clip;
}

// Returns true even when the display could not be opened. The failure is kept in initFailed, and
// XInfo_PowerOn is the one that refuses because of it.
bool XInfo_Init(void) {
  if (!XInfo_Open(paramNameSet ? paramName.c_str() : nullptr, paramWindow, paramClip)) {
    if (X()->displayOpenFailed) Log_Warning("XINFO can't open display.\n");
    Msg_PostLocal(MSG_WARNING, "msg.xinfo.initFailed", "Failed to initialize basic X interface for the VM.\n");
    X()->initFailed = true;
    return true;
  }
  XInfo_ProbeFullScreen();
  return true;
}

// The cached offset is read before the back-end is chosen, because the DGA 1 path in ChooseBackend
// may overwrite that same property through XInfo_StoreOffset.
void XInfo_ProbeFullScreen(void) {
  XInfo *x = X();
  if (x->display == nullptr) return;
  x->cachedOffset = -1;
  x->cachedTerminal = -1;
  if (x->isLocal) ReadCachedOffset();
  ChooseBackend();
  ProbeMisc();
}

// Fails only when the earlier initialization failed or the chosen XiG or DGA 2 back-end cannot
// power on. Trouble with resolution switching costs a warning and turns that feature off.
bool XInfo_PowerOn(void) {
  XInfo *x = X();
  if (x->initFailed || x->display == nullptr) {
    Msg_Append("msg.xinfo.oneTimeFailed", "Previous one-time initialization for X interface failed.\n");
    Msg_PostLocal(MSG_ERROR, "msg.xinfo.powerOnFailed", "Unable to power on basic X interface for the VM.\n");
    return false;
  }
  if (x->xfree86) {
    x->resolutionSwitching = Preference_GetBool(true, "gui.fullScreenResize");
    if (x->resolutionSwitching && !Preference_GetBool(true, "gui.directMK")) {
      Msg_PostLocal(MSG_WARNING, "msg.xinfo.vidmodeneedsdirectMK",
                    "Unable to use fullScreenResize unless the config\noption 'gui.directMK = TRUE' is present "
                    "(does not work\non XFree86 3.3.3.0 derived Xservers).  If you do not use\ndirectMK, please "
                    "set 'gui.fullScreenResize = false' in\nyour config file.\n");
      x->resolutionSwitching = false;
    }
    // Index 0 stands for the resolution in force at power-on; XInfo_RestoreResolution goes back to
    // it.
    x->vidModeCurrent = 0;
    if (x->resolutionSwitching && !ReadVideoModes()) {
      Msg_PostLocal(MSG_WARNING, "msg.xinfo.novidmodes",
                    "Unable to query the valid mode lines from your\nXserver, will not try to change host "
                    "resolution when\nentering fullscreen mode\n");
      x->resolutionSwitching = false;
    }
  }
  if (x->backend == XINFO_BACKEND_XIG || x->backend == XINFO_BACKEND_DGA2) {
    if (!Backend()->powerOn()) {
      Msg_PostLocal(MSG_ERROR, "msg.xinfo.powerOnFailed", "Unable to power on basic X interface for the VM.\n");
      return false;
    }
  }
  // Comes after the back-end's powerOn, so an offset set there is shared with other instances too.
  if (x->isLocal && x->fb.offset >= 0) {
    XInfo_StoreOffset();
    Log_Message("XINFO DGA FB offset %d\n", static_cast<int>(x->fb.offset));
  }
  CheckWindowManager();
  if (access(kI810Server, F_OK) == 0) {
    Msg_HintLocal(true, "hint.xinfo.i810", MSG_HINT_OK,
                  "You may be running the XFCom_i810 X server.  A bug in XFCom_i810 can corrupt the X display when "
                  "Halvex switches back from full-screen mode.\nIf this happens, you can usually restore the "
                  "display by switching to a text console and back to X.  On most machines, this can be done by "
                  "typing control-alt-F1 followed by control-alt-F7.  You may need to do this a few times.\n");
  }
  return true;
}

void XInfo_Exit(void) { XInfo_Close(); }

void XInfo_StoreOffset(void) {
  XInfo *x = X();
  if (x->display == nullptr || x->fb.offset < 0) return;
  // XInfo_ProbeFullScreen interns these atoms only for a local display, so they may still be
  // missing here.
  if (x->offsetAtom == None) x->offsetAtom = XInternAtom(x->display, XINFO_OFFSET_PROPERTY, False);
  if (x->cardinalAtom == None) x->cardinalAtom = XInternAtom(x->display, "CARDINAL", False);
  // ReadCachedOffset rejects a terminal number below 1, so with such a number other instances
  // ignore the stored offset as well.
  long values[2] = {static_cast<long>(x->fb.offset), static_cast<long>(VT_HomeNumber())};
  XChangeProperty(x->display, x->root, x->offsetAtom, x->cardinalAtom, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(values), 2);
  // Other instances read it at their start: it must not wait in our output buffer.
  XFlush(x->display);
}

// This and the next three functions forward to the chosen back-end. Without one, the void calls do
// nothing and the others return false.
void XInfo_FullScreenBegin(const char *id, const char *text) {
  if (Backend() != nullptr) Backend()->begin(id, text);
}

bool XInfo_DirectGraphicsOn(bool directInput, bool keepGrab) {
  return Backend() != nullptr && Backend()->directGraphicsOn(directInput, keepGrab);
}

void XInfo_DirectGraphicsOff(bool ungrab) {
  if (Backend() != nullptr) Backend()->directGraphicsOff(ungrab);
}

bool XInfo_IsDirectGraphics(void) { return Backend() != nullptr && Backend()->isDirectGraphics(); }

bool XInfo_ResolutionSwitching(void) { return X()->resolutionSwitching; }

// Chooses the mode with the least surplus, meaning extra width plus extra height. For 800x600,
// 1024x768 scores 224 + 168 = 392 and 832x624 scores 32 + 24 = 56, so the latter wins. Returns -1
// for an empty list and the current index when the choice does not fit.
int32_t XInfo_PickVidMode(const std::vector<XFSVidMode> &modes, int32_t current, int32_t width, int32_t height) {
  if (modes.empty()) return -1;
  size_t best = 0;
  // Also the upper limit: a surplus of width + height or more is not taken by the loop. If nothing
  // qualifies, best stays 0 and mode 0 faces the size test below.
  int64_t bestScore = static_cast<int64_t>(width) + height;
  for (size_t i = 0; i < modes.size(); i++) {
    const int64_t surplus = (static_cast<int64_t>(modes[i].width) - width) + (static_cast<int64_t>(modes[i].height) - height);
    if (surplus < 0) continue;
    if (surplus == 0) {
      best = i;
      break;
    }
    if (surplus < bestScore) {
      best = i;
      bestScore = surplus;
    }
  }
  // The sum can hide a short side: for 1024x768, a 1280x720 mode scores 256 - 48 = 208. Each side
  // is therefore compared by itself before the mode is accepted.
  if (modes[best].width < width || modes[best].height < height) {
    Log_Warning("XINFO Unable to find a good guess for %dx%d, no mode change\n", width, height);
    return current;
  }
  return static_cast<int32_t>(best);
}

// Returns true also when there is nothing to do, so false means a switch was tried and failed. XiG
// and DGA 2 switch through their own operations and leave vidModeCurrent alone; otherwise the
// VidMode list is used.
bool XInfo_SwitchResolution(int32_t width, int32_t height, int32_t vx, int32_t vy, bool doSwitch) {
  XInfo *x = X();
  if (!x->resolutionSwitching || !doSwitch) return true;
  if (x->backend == XINFO_BACKEND_XIG || x->backend == XINFO_BACKEND_DGA2) {
    return Backend()->switchResolution(width, height, x->visual.depth, x->bitsPerPixel, vx, vy);
  }
  const int32_t best = XInfo_PickVidMode(x->vidModes, x->vidModeCurrent, width, height);
  if (best < 0 || best == x->vidModeCurrent) return true;
  if (!XFS_Ops()->vidModeSwitch(x->display, x->screen, best)) {
    Log_Warning("XINFO Video resolution change failed!\n");
    return false;
  }
  // A failed pan is only logged: the mode has already changed, so it must still be recorded below
  // for XInfo_RestoreResolution to undo it.
  if (!XFS_Ops()->vidModeSetViewport(x->display, x->screen, vx, vy)) {
    Log_Warning("XINFO Unable to pan ViewPort to (%d,%d)\n", vx, vy);
  }
  x->vidModeCurrent = best;
  return true;
}

// If switching back fails, vidModeCurrent keeps its value, so a later call tries again.
void XInfo_RestoreResolution(void) {
  XInfo *x = X();
  if (x->resolutionSwitching && x->vidModeCurrent != 0) {
    if (XFS_Ops()->vidModeSwitch(x->display, x->screen, 0)) {
      x->vidModeCurrent = 0;
    } else {
      Log_Warning("XINFO Failed to restore original Video Mode!\n");
    }
  } else {
    x->vidModeCurrent = 0;
  }
}

// Reads the whole settings record, changes two fields and writes it back, so the other mouse
// settings survive. The old values are handed out once the read succeeds, even if the write then
// fails; after an earlier false they are untouched. Equal values cause no write.
bool XInfo_SetMouseParams(int32_t resolution, int32_t rate, int32_t *oldResolution, int32_t *oldRate) {
  XInfo *x = X();
  if (!x->miscPresent || x->miscMismatch) return false;
  XFSMouseSettings settings;
  if (!XFS_Ops()->miscGetMouse(x->display, &settings)) return false;
  *oldResolution = settings.resolution;
  *oldRate = settings.sampleRate;
  if (settings.resolution == resolution && settings.sampleRate == rate) return true;
  settings.resolution = resolution;
  settings.sampleRate = rate;
  Log_Message("XINFO XF86MISC set mouse %d dpi %d Hz\n", resolution, rate);
  return XFS_Ops()->miscSetMouse(x->display, &settings);
}
