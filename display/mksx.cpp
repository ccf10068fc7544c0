// The X side of the MKS core.
#include "display/mksx.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xxf86dga.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "display/mksclient.h"
#include "display/mksclientx.h"
#include "display/mkscore.h"
#include "display/mkskb.h"
#include "display/mksselection.h"
#include "display/svga.h"
#include "display/svgax.h"
#include "display/vga.h"
#include "display/vgax.h"
#include "display/xfsops.h"
#include "display/xinfo.h"
#include "display/xkeymap.h"
#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace {

// Turns X events into guest input and takes the pointer, keyboard, lights and modifier map from
// the X server and gives them back. MKSXHandleEvent receives the events and passes keys to the
// scan-code layer and mouse moves to the remote client or over IPC. MKSXGrab and MKSX_Ungrab
// mostly just set pending flags in the shared mksx state; MKSXGrabSteps and MKSXUngrabSteps then
// carry them out in a fixed order, because the server or the lock may refuse a step for a while. A
// timer repeats the grab steps. MKSX_Init must come before MKSX_PowerOn, which loads the key map
// before events start.
constexpr const char *kTag = "F(873)";
constexpr int kMsgInsertMouseEvent = 161;
constexpr int kMsgAddStatusMessage = 357;
constexpr int kMsgRemoveStatusMessage = 358;
constexpr int kMsgSetVTNumber = 377;
constexpr int kMsgSetShellColormap = 379;
constexpr int kMsgRaise = 380;
constexpr int kMsgHasFocus = 530;
constexpr int32_t kStatusId = 0;
constexpr int32_t kStatusPriority = 8;
constexpr int64_t kGrabWorkerPeriodUS = 100000;
constexpr int kNumLockKeycode = 77;
// Cuts the modifier and lock bits out of an X state, so that Shift or Caps Lock never looks like a
// change of the buttons.
constexpr unsigned kButtonMasks = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;

MKSXState mksx;
bool mksxAllocated;

MKSState *Core(void) { return MKS_State(); }

// The mode is full screen (or on its way there) with the SVGA screen shown: input then
// belongs to the root, since the console's window is not on the screen.
bool FullScreenSVGA(void) {
  const MKSMode mode = Core()->mode;
  if (mode != MKS_MODE_FULL_SCREEN && mode != MKS_MODE_ENTERING) return false;
  const SVGAState *s = SVGAUI_Module()->state != nullptr ? SVGAUI_Module()->state : Core()->svgaState;
  return s != nullptr && s->reg[SVGA_REG_ENABLE] != 0;
}
XInfo *X(void) { return XInfo_Get(); }
Display *Dpy(void) { return XInfo_Get()->display; }

// MKSXGrab panics while releaseNesting is above zero, so the event handlers ask this before they
// grab.
bool InputActive(void) { return Core()->mode != MKS_MODE_OFF && Core()->releaseNesting <= 0; }
bool Local(void) { return !Core()->remote; }

void ToConsole(int id, int32_t a, int32_t b) {
  IPCThread *ui = MKS_GetUIThread();
  if (ui) QELfer_Send(id, ui, a, b);
}

// --- Keys ------------------------------------------------------------------------------


void MKSXKeyEvent(int keycode, bool down) {
  // Without the grab the keys belong to the host.
  if (!Core()->grabbed) return;
  uint16_t scan = XKeymap_KeycodeToScancode(keycode);
  if (scan == 0) {
    Log_Message("MKS unknown keycode 0x%02x\n", keycode);
    return;
  }
  // The X keycode is kept, not the scan code, because MKSX_LastKeyStillDown looks it up in the
  // server's key bits.
  if (down) mksx.lastPressedKeycode = keycode;
  MKSKB_KeyEvent(scan, down);
}

// While keyboardUngrabPending is set the server still sends us the keys of the old grab; grabbing
// on one of them would undo the release.
void MKSXGrabOnKeyPress(XKeyEvent *event) {
  if (Core()->grabbed || mksx.keyboardUngrabPending || !Preference_GetBool(true, "pref.grabOnKeyPress")) return;
  MKSXGrab(event->x_root, event->y_root, event->x, event->y);
}

// Events on a separate clip window count from its corner, while the grab wants positions in the
// parent window. With the view starting at 100, an x of 10 in the clip becomes 110.
void MKSXToWindowCoordinates(XAnyEvent *any, int *x, int *y) {
  if (any->window == X()->clip && X()->clip != X()->parent) {
    *x += Core()->viewX;
    *y += Core()->viewY;
  }
}

// --- Pointer ---------------------------------------------------------------------------

void MKSXPointerEvent(int x, int y, unsigned state) {
  MKSState *mks = Core();
  // X counts y downwards and dy is positive upwards: from hostY 300 to y 290 gives dy = 10.
  int32_t dx = x - mks->hostX, dy = mks->hostY - y;
  // Motion that changes neither position nor buttons is not sent.
  if (dx == 0 && dy == 0 && (int32_t)state == mks->lastButtons) return;
  mks->hostX = x;
  mks->hostY = y;
  // X reports the wheel as buttons 4 and 5. Button 4 gives -1 and wins if both bits are set.
  int32_t wheel = (state & Button4Mask) ? -1 : (state & Button5Mask) ? 1 : 0;
  mks->lastButtons = (int32_t)state;
  int32_t left = (state & Button1Mask) != 0, middle = (state & Button2Mask) != 0,
          right = (state & Button3Mask) != 0;
  if (mks->remote) {
    MKSClient_SendMouse(dx, dy, wheel, left, middle, right, 0);
  } else if (IPC_QELConnected()) {
    QELfer_Send(kMsgInsertMouseEvent, nullptr, dx, dy, wheel, left, middle, right, (int32_t)0);
  }
}

void MKSXCentringWarp(void) {
  // One warp at a time: a second would replace the serial and target that the motion handler is
  // waiting for.
  if (mksx.warpPending) return;
  mksx.warpPending = true;
  mksx.warpX = (int16_t)(X()->rootWidth / 2);
  mksx.warpY = (int16_t)(X()->rootHeight / 2);
  // The serial is read just before the request, so it is the warp's own. Motion with this serial
  // or a later one was produced after the server handled the warp.
  mksx.warpSerial = NextRequest(Dpy());
  XWarpPointer(Dpy(), None, X()->root, 0, 0, 0, 0, mksx.warpX, mksx.warpY);
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// --- Grab steps ------------------------------------------------------------------------

void MKSXSaveModifierMap(void) {
  // MKSXGrabSteps calls this again on each retry of clearing the map; the copy taken first is the
  // one to keep.
  if (mksx.savedModifierMap) return;
  mksx.savedModifierMap = XGetModifierMapping(Dpy());
  if (!mksx.savedModifierMap) return;
  // The key state is needed only by MKSXRestoreToggles, which does nothing when XKB is there.
  if (!X()->xkb) XQueryKeymap(Dpy(), mksx.savedKeyMap.bits);
}

// The grab is undone before a message is shown, so the user has the pointer and keyboard to answer
// it. If the lock was never taken, the user may clear it; answer 0 is the first button, "Yes".
// Clearing the lock does not grab again, that takes a new grab.
void MKSXGrabFailed(void) {
  bool lockNeverObtained = !mksx.lockObtained;
  MKSX_Ungrab(false, true);
  if (lockNeverObtained) {
    const MsgButton buttons[] = {{"msg.disk.yesButton", "Yes"}, {"msg.disk.noButton", "No"}, {nullptr, nullptr}};
    int answer = Msg_QuestionLocal(buttons, "msg.mks.lockFail",
                                   "Failed to acquire lock to grab keyboard and mouse input.\nThis may be "
                                   "because another virtual machine crashed or is hung.\n\nYou can override "
                                   "the lock, but this may corrupt some of the X server state,\nsuch as "
                                   "keyboard autorepeat settings and the modifier mapping.\n\nDo you want "
                                   "to override the lock?\n");
    if (answer == 0) MKSXHost_ClearLock(&mksx.host);
  } else {
    Msg_PostLocal(MSG_ERROR, "msg.mks.grabFail", "Failed to grab keyboard and mouse input from the X server.\n");
  }
}

// Goes in the order lock, pointer, keyboard, then lights and modifier map. Each step clears its
// flag only when finished, so a later call resumes where this one stopped. MKSXGrab makes the
// first call through the worker, the timer the others.
void MKSXGrabSteps(void) {
  Display *d = Dpy();
  if (mksx.pointerGrabPending || mksx.keyboardGrabPending) {
    // Rounds spent waiting for the lock count as well, since the pointer and keyboard are still
    // pending then.
    if (++mksx.grabTries > MKSX_GRAB_TRIES) {
      MKSXGrabFailed();
      return;
    }
  }
  if (mksx.lockPending) {
    // Nothing on the server is touched without the lock; the next round asks again.
    if (!MKSXHost_TakeLock(&mksx.host)) return;
    mksx.lockPending = false;
    mksx.lockObtained = true;
  }
  if (mksx.pointerGrabPending) {
    // MKSXCrossing compares this serial to tell a leave that came before the grab from one that
    // means the grab is lost.
    mksx.grabSerial = NextRequest(d);
    Cursor cursor = Core()->showCursor ? None : X()->blankCursor;
    int status = XGrabPointer(d, mksx.grabWindow, False, (unsigned)MKSX_POINTER_GRAB_MASK, GrabModeAsync,
                              GrabModeAsync, None, cursor, CurrentTime);
    if (status == GrabSuccess) {
      mksx.pointerGrabPending = false;
      int num = 0, den = 0, thr = 0;
      // The user's acceleration is read before it is replaced, and accelerationSaved tells
      // MKSX_Ungrab that there is something to put back.
      XGetPointerControl(d, &num, &den, &thr);
      mksx.savedAcceleration[0] = num;
      mksx.savedAcceleration[1] = den;
      mksx.savedAcceleration[2] = thr;
      mksx.accelerationSaved = true;
      // A ratio of 1/1 turns acceleration off, so the guest gets the plain movement and can apply
      // its own.
      XChangePointerControl(d, True, True, 1, 1, 1000);
      if (Core()->mouseParamsKnown) {
        mksx.mouseSettingsSaved = XInfo_SetMouseParams(Core()->mouseResolution, Core()->mouseRate,
                                                       &mksx.savedMouseResolution, &mksx.savedMouseRate);
      }
    } else if (status != AlreadyGrabbed) {
      // AlreadyGrabbed means another client holds the pointer, which may pass, so it is not
      // logged. Either way the flag stays set for the next round.
      Log_Message("MKS pointer grab failed: %d\n", status);
    }
  }
  // The keyboard waits for the pointer, so a refused pointer never leaves the user with the
  // keyboard alone taken.
  if (mksx.keyboardGrabPending && !mksx.pointerGrabPending) {
    int status = XGrabKeyboard(d, mksx.grabWindow, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) {
      mksx.keyboardGrabPending = false;
      XGetKeyboardControl(d, &mksx.savedKeyboardControl);
      mksx.keyboardControlSaved = true;
      // Repeat is switched off only if it was on. MKSX_Ungrab checks the same saved setting, so a
      // user who had it off keeps it off.
      if (mksx.savedKeyboardControl.global_auto_repeat == AutoRepeatModeOn) XAutoRepeatOff(d);
    } else if (status != AlreadyGrabbed) {
      Log_Message("MKS keyboard grab failed: %d\n", status);
    }
  }
  bool grabsDone = !mksx.pointerGrabPending && !mksx.keyboardGrabPending;
  // The host's lights are saved before the guest's are shown, and only once both grabs hold.
  if (mksx.ledSavePending && grabsDone) {
    MKSXHost_SaveLEDs(&mksx.host, &mksx.savedLEDs);
    MKSXHost_SetLEDs(&mksx.host, Core()->leds);
    mksx.ledSavePending = false;
  }
  if (mksx.modifierClearPending && grabsDone) {
    MKSXSaveModifierMap();
    if (!mksx.savedModifierMap) {
      Log_Message("MKS failed to get modifier mapping\n");
      // Without a copy of the user's map there would be nothing to restore, so the map is left as
      // it is and the step is given up.
      mksx.modifierClearPending = false;
    } else if (MKSXHost_SetModifierMap(&mksx.host, X()->emptyModifierMap) == MKSX_MAP_DONE) {
      mksx.modifierClearPending = false;
    }
  }
  // The requests may still sit in Xlib's buffer, and nothing later here is sure to send them.
  XFlush(d);
}

// Without XKB the Lock row (and Num Lock on XFree86) toggles: bring those keys back to
// where they were at the grab.
void MKSXRestoreToggles(void) {
  // Faking a key needs XTEST, and the saved map names the keys to look at.
  if (X()->xkb || !X()->xtest || !mksx.savedModifierMap) return;
  XModifierKeymap *map = mksx.savedModifierMap;
  MKSXKeyBits now;
  XQueryKeymap(Dpy(), now.bits);
  // The map holds max_keypermod keycodes for each modifier; row 1 is Lock and row 4 is Mod2. With
  // two keys per modifier, row 4 is entries 8 and 9.
  for (int row : {1, 4}) {
    if (row == 4 && !X()->xfree86) continue;
    for (int i = 0; i < map->max_keypermod; i++) {
      int keycode = map->modifiermap[row * map->max_keypermod + i];
      // Zero marks an unused place in the row.
      if (!keycode) continue;
      // XQueryKeymap gives one bit per keycode: keycode 77 is bit 5 of byte 9.
      bool was = (mksx.savedKeyMap.bits[keycode >> 3] >> (keycode & 7)) & 1;
      bool is = (now.bits[keycode >> 3] >> (keycode & 7)) & 1;
      if (was != is) MKSXHost_FakeKey(&mksx.host, keycode, was, &now);
    }
  }
}

// Gives things back in the order modifier map, keyboard, pointer, lock. Each step waits for those
// before it, so while the server refuses the map the input stays grabbed and the lock held.
// MKSX_Ungrab repeats the call when it was told to wait.
void MKSXUngrabSteps(void) {
  if (Core()->grabbed) return;
  Display *d = Dpy();
  if (mksx.modifierRestorePending && mksx.savedModifierMap) {
    if (MKSXHost_SetModifierMap(&mksx.host, mksx.savedModifierMap) == MKSX_MAP_DONE) {
      // Must follow the return of the real map, since a faked key toggles nothing while it is no
      // modifier, and must precede the free, since it reads the saved map.
      MKSXRestoreToggles();
      XFreeModifiermap(mksx.savedModifierMap);
      mksx.savedModifierMap = nullptr;
      mksx.modifierRestorePending = false;
    }
  } else {
    // No copy was saved, so there is nothing to restore; the flag must not hold up the steps
    // below.
    mksx.modifierRestorePending = false;
  }
  if (mksx.keyboardUngrabPending && !mksx.modifierRestorePending) {
    XUngrabKeyboard(d, CurrentTime);
    // The sync brings in the key events that the old grab still produced, and the loop throws them
    // away. One left over could start a new grab through MKSXGrabOnKeyPress.
    XSync(d, False);
    XEvent event;
    while (XCheckMaskEvent(d, KeyPressMask | KeyReleaseMask, &event)) {
    }
    mksx.keyboardUngrabPending = false;
  }
  if (mksx.pointerUngrabPending && !mksx.modifierRestorePending && !mksx.keyboardUngrabPending) {
    XUngrabPointer(d, CurrentTime);
    mksx.pointerUngrabPending = false;
  }
  // The lock goes last, so whoever takes it next finds the map, keyboard and pointer already
  // returned.
  if (mksx.unlockPending && !mksx.keyboardUngrabPending && !mksx.pointerUngrabPending) {
    MKSXHost_ReleaseLock(&mksx.host);
    mksx.unlockPending = false;
  }
  XFlush(d);
}

// The window may be gone. The error is cleared first and fetched by the sync, so such a window
// counts as not viewable. IsViewable also requires its ancestors to be mapped.
bool MKSXWindowViewable(Window w) {
  XWindowAttributes attributes;
  XInfo_ClearError();
  Status ok = XGetWindowAttributes(Dpy(), w, &attributes);
  XInfo_Sync();
  return ok && XInfo_LastError() == 0 && attributes.map_state == IsViewable;
}

// --- Events ----------------------------------------------------------------------------

void MKSXCrossing(XCrossingEvent *event) {
  MKSState *mks = Core();
  // While the pointer grab holds, a leave of the grab window means the server ended it. The state
  // is cleaned up at once, with waiting, and entering again does not grab by itself.
  if (event->type == LeaveNotify && event->window == mksx.grabWindow && mks->grabbed &&
      !mksx.pointerGrabPending && event->serial >= mksx.grabSerial) {
    Log_Message("MKS lost grab\n");
    MKSX_Ungrab(true, true);
    return;
  }
  // Another client's grab takes the pointer away like a leave, and its end gives it back like an
  // enter. Other crossings caused by grabs say nothing about where the pointer is.
  if (event->mode != NotifyNormal && !(event->type == EnterNotify && event->mode == NotifyUngrab) &&
      !(event->type == LeaveNotify && event->mode == NotifyGrab)) {
    return;
  }
  // Moving between the separate clip window and a window inside it does not leave the console.
  if (event->window == X()->clip && X()->clip != X()->parent && event->detail == NotifyInferior) return;
  bool inside = event->type == EnterNotify;
  // Compared before pointerInside is overwritten, so the colormap is sent only on a real change.
  bool changed = inside != mksx.pointerInside;
  mksx.pointerInside = inside;
  if (!InputActive()) return;
  if (inside && !mks->enterGrabSuppressed && Preference_GetBool(true, "pref.motionGrab")) {
    int x = event->x, y = event->y;
    MKSXToWindowCoordinates(reinterpret_cast<XAnyEvent *>(event), &x, &y);
    MKSXGrab(event->x_root, event->y_root, x, y);
  }
  if (changed && mksx.installedColormap != X()->defaultColormap) {
    IPCThread *ui = MKS_GetUIThread();
    if (ui) {
      QELfer_Send(kMsgSetShellColormap, ui, (int32_t)(inside ? mksx.installedColormap : X()->defaultColormap));
    }
  }
}

// Keeps the part of the parent window that the clip shows, in the parent's coordinates. A parent
// moved to x = -100 under a clip 640 wide gives a view from 100 to 740. A change of the clip
// itself keeps the origin and changes only the size.
void MKSXConfigure(XConfigureEvent *event) {
  MKSState *mks = Core();
  if (event->window == X()->parent) {
    // The clip's size is taken before viewX and viewY change, because it is known only as their
    // distance from the right and bottom edges.
    int32_t clipWidth = mks->viewRight - mks->viewX, clipHeight = mks->viewBottom - mks->viewY;
    mks->windowWidth = event->width;
    mks->windowHeight = event->height;
    if (X()->clip != X()->parent) {
      mks->viewX = -event->x;
      mks->viewY = -event->y;
    } else {
      clipWidth = event->width;
      clipHeight = event->height;
    }
    mks->viewRight = mks->viewX + clipWidth;
    mks->viewBottom = mks->viewY + clipHeight;
  } else {
    mks->viewRight = mks->viewX + event->width;
    mks->viewBottom = mks->viewY + event->height;
  }
  // The visible part is the view cut to the window. For a window 300 wide in a view from -50 to
  // 590 it runs from 0 to 300.
  mks->visibleX1 = mks->viewX > 0 ? mks->viewX : 0;
  mks->visibleY1 = mks->viewY > 0 ? mks->viewY : 0;
  mks->visibleX2 = mks->viewRight < mks->windowWidth ? mks->viewRight : mks->windowWidth;
  mks->visibleY2 = mks->viewBottom < mks->windowHeight ? mks->viewBottom : mks->windowHeight;
}

// Feeds the window's present place to MKSXConfigure as if an event had come, since none need
// arrive before the first change. If the query fails the view stays as it was.
void MKSXSetViewFromWindow(void) {
  XWindowAttributes attributes;
  XInfo_ClearError();
  Status ok = XGetWindowAttributes(Dpy(), X()->parent, &attributes);
  XInfo_Sync();
  if (!ok || XInfo_LastError()) return;
  XConfigureEvent event{};
  event.window = X()->parent;
  event.x = attributes.x;
  event.y = attributes.y;
  event.width = attributes.width;
  event.height = attributes.height;
  MKSState *mks = Core();
  // MKSXConfigure works out the clip's size from these fields, so they start with the window's own
  // size until the clip reports its own.
  mks->viewX = mks->viewY = 0;
  mks->viewRight = attributes.width;
  mks->viewBottom = attributes.height;
  MKSXConfigure(&event);
}

}  // namespace

MKSXState *MKSX_State(void) { return &mksx; }

bool MKSX_MotionBox(int width, int height, int16_t box[4]) {
  int margin = MKSX_MOTION_MARGIN;
  // The wide margin is used only when the box inside is at least one margin across, that is, from
  // three margins up. With a margin of 1, a 12x12 root gives a box from 1 to 11, which is 10
  // across.
  if (width - 2 * margin < margin || height - 2 * margin < margin) margin = 1;
  box[0] = (int16_t)margin;
  box[1] = (int16_t)margin;
  box[2] = (int16_t)(width - margin);
  box[3] = (int16_t)(height - margin);
  return box[2] - box[0] >= MKSX_MIN_MOTION_BOX && box[3] - box[1] >= MKSX_MIN_MOTION_BOX;
}

bool MKSX_Init(void) {
  XInfo *x = X();
  if (!x->display) return false;
  mksx = MKSXState{};
  // Set before the checks that can fail, so MKSX_Exit cleans up after a failed start too.
  mksxAllocated = true;
  int16_t box[4];
  if (!MKSX_MotionBox(x->rootWidth, x->rootHeight, box)) {
    Msg_Append("msg.mks.displayTooSmall", "X display too small (must be at least 12x12).\n");
    return false;
  }
  mksx.boxX1 = box[0], mksx.boxY1 = box[1], mksx.boxX2 = box[2], mksx.boxY2 = box[3];
  mksx.host.display = x->display;
  mksx.host.root = x->root;
  mksx.host.xkb = x->xkb;
  mksx.host.xtest = x->xtest;
  mksx.host.xfree86 = x->xfree86;
  if (!MKSXHost_Init(&mksx.host)) return false;
  MKSX_SelectionClear();
  XInfo_ClearError();
  XSelectInput(x->display, x->parent, MKSX_VM_EVENT_MASK);
  if (x->clip && x->clip != x->parent) XSelectInput(x->display, x->clip, MKSX_CLIP_EVENT_MASK);
  XInfo_Sync();
  // A failed selection is only logged; the start goes on.
  if (XInfo_LastError()) Log_Message("MKS selecting input on the console's window failed: %d\n", XInfo_LastError());
  MKSXSetViewFromWindow();
  if (!x->xkb) {
    if (x->xtest) {
      Msg_HintLocal(true, "hint.mks.noXKB", MSG_HINT_OK,
                    "Your X server does not support the XKEYBOARD extension.  The keyboard indicator lights "
                    "will not work correctly without this feature.");
    } else {
      Msg_HintLocal(true, "hint.mks.noXKBorXTEST", MSG_HINT_OK,
                    "Your X server supports neither the XKEYBOARD nor the XTEST extension.  Virtual mouse and "
                    "keyboard emulation requires at least one of these to run well.\n\nYou may want to change "
                    "your X server configuration or the X server itself.  If you build your own X server, "
                    "please enable one or both of these extensions.");
    }
  }
  return true;
}

void MKSX_Exit(void) {
  if (!mksxAllocated) return;
  // The map is freed before the reset below, which would lose the only pointer to it.
  if (mksx.savedModifierMap) XFreeModifiermap(mksx.savedModifierMap);
  XKeymap_Exit();
  mksx = MKSXState{};
  mksxAllocated = false;
}

void MKSX_SetMouseParams(int32_t resolution, int32_t rate) {
  // New parameters are applied only when the user's own are saved. The values handed back are
  // dropped, since they are the guest's earlier ones and not what MKSX_Ungrab must restore.
  if (!Core()->grabbed || !mksx.mouseSettingsSaved) return;
  int32_t oldResolution = 0, oldRate = 0;
  XInfo_SetMouseParams(resolution, rate, &oldResolution, &oldRate);
}

bool MKSX_PowerOn(void) {
  XInfo *x = X();
  mksx.focusGrab = Preference_GetBool(false, "mks.focusGrab");
  mksx.directInput = Preference_GetBool(true, "mks.directMK");
  // XiGFullScreen delivers no input of its own; DGA 2 delivers all of it.
  if (x->backend == XINFO_BACKEND_XIG) mksx.directInput = false;
  if (x->backend == XINFO_BACKEND_DGA2) mksx.directInput = true;
  mksx.fullScreenSVGADisableSync = Preference_GetBool(true, "mks.fullScreenSVGADisableXSync");
  mksx.fullScreenSVGADisableDelay = Preference_GetLong(0, "mks.fullScreenSVGADisableDelay");
  XKeymapServer server = {x->display, x->xfree86, x->isLocal};
  if (!XKeymap_PowerOn(&server)) return false;
  // Starting from the default colormap, a crossing sends nothing to the console until another one
  // is installed.
  mksx.installedColormap = x->defaultColormap;
  if (!Core()->remote && !x->isLocal) {
    Msg_HintLocal(true, "hint.mks.notLocal", MSG_HINT_OK,
                  "This VM is running with a remote X server.  Full-screen mode will not be available.\n\nIf "
                  "your X server is local, please make sure the X display name (DISPLAY environment variable "
                  "or -display command-line argument) starts with a \":\".  It is currently \"%s\".",
                  x->displayName ? x->displayName : "");
  }
  // That kernel cannot turn the speaker off once it is on: the guest's bell stays silent.
  if (Hostinfo_OSVersion(0) == 2 && Hostinfo_OSVersion(1) == 0 && Hostinfo_OSVersion(2) == 35) {
    mksx.noSpeaker = true;
    Msg_HintLocal(true, "hint.mks.noBeep", MSG_HINT_OK,
                  "You are running Linux version %d.%d.%d, which has a bug that prevents the computer's internal "
                  "speaker from turning off once it is turned on.  As a result, the virtual machine will not be "
                  "able to use the internal speaker.\n",
                  2, 0, 35);
  }
  XInfo_StartEvents(MKSXHandleEvent);
  if (!mksx.workerRunning) {
    Poll_CallbackRealTime(MKSXGrabWorker, nullptr, kGrabWorkerPeriodUS, true);
    mksx.workerRunning = true;
  }
  return true;
}

void MKSX_PowerOff(void) {
  // Events and the worker stop before the saved map is freed, since both lead to code that uses
  // it.
  XInfo_StopEvents();
  if (mksx.workerRunning) {
    Poll_CallbackRealTimeRemove(MKSXGrabWorker, nullptr, true);
    mksx.workerRunning = false;
  }
  if (mksx.savedModifierMap) XFreeModifiermap(mksx.savedModifierMap);
  mksx.savedModifierMap = nullptr;
  IPCThread *ui = MKS_GetUIThread();
  if (ui) QELfer_Send(kMsgSetVTNumber, ui, (int32_t)-1);
}

void MKSX_Finalize(void) {}

// Runs for as long as the display is powered on. When no step is pending, the steps only flush the
// connection.
void MKSXGrabWorker(void *) {
  if (!Core()->grabbed) return;
  // Outside our own full screen, direct graphics on belongs to another client (a game,
  // another display program in full screen): its screen covers ours, so the input is its.
  if (!FullScreenSVGA() && XInfo_IsDirectGraphics()) {
    Log_Message("MKS yielding grab\n");
    MKSX_Ungrab(false, true);
    return;
  }
  MKSXGrabSteps();
}

// While DGA 2 is on the server sends the input in events of its own; they become the
// core events of their kind on the root window, motion carrying the relative move in the
// root coordinates.
void MKSXFromDGAEvent(XEvent *event) {
  const XInfo *x = X();
  // Core event types lie below LASTEvent, so a smaller base cannot belong to the extension.
  if (x->backend != XINFO_BACKEND_DGA2 || x->dgaEventBase < LASTEvent) return;
  // The offset from the base is the core type: with a base of 100, type 102 is 2, KeyPress. Only 2
  // to 6, the keys, buttons and motion, are converted.
  const int kind = event->type - x->dgaEventBase;
  if (kind < KeyPress || kind > MotionNotify) return;
  // Every kind begins with type, serial, display, screen, time and state.
  const XDGAEvent dga = *reinterpret_cast<const XDGAEvent *>(event);
  // The screen comes from the server: only a screen of this display names a root.
  const int screen = dga.xkey.screen;
  const Window root = screen >= 0 && screen < ScreenCount(Dpy()) ? RootWindow(Dpy(), screen) : x->root;
  // The new event is built apart from the old one and starts zeroed, so fields without a DGA
  // counterpart, such as x and y, are 0.
  XEvent core = {};
  core.type = kind;
  core.xany.serial = dga.xkey.serial;
  core.xany.display = dga.xkey.display;
  core.xany.window = root;
  if (kind == KeyPress || kind == KeyRelease) {
    core.xkey.root = root;
    core.xkey.time = dga.xkey.time;
    core.xkey.state = dga.xkey.state;
    core.xkey.keycode = dga.xkey.keycode;
    core.xkey.same_screen = True;
  } else if (kind == ButtonPress || kind == ButtonRelease) {
    core.xbutton.root = root;
    core.xbutton.time = dga.xbutton.time;
    core.xbutton.state = dga.xbutton.state;
    core.xbutton.button = dga.xbutton.button;
    core.xbutton.same_screen = True;
  } else {
    core.xmotion.root = root;
    core.xmotion.time = dga.xmotion.time;
    core.xmotion.state = dga.xmotion.state;
    core.xmotion.x_root = dga.xmotion.dx;
    core.xmotion.y_root = dga.xmotion.dy;
    core.xmotion.same_screen = True;
  }
  *event = core;
}

// Direct input in full-screen SVGA: the pointer is not on our window, the guest's pointer
// moves only by the relative motion the server reports.
bool DirectInputFullScreen(void) { return mksx.directInput && FullScreenSVGA(); }

void MKSXHandleEvent(XEvent *event) {
  MKSState *mks = Core();
  XInfo *x = X();
  // Comes first, so everything below meets core event types only.
  MKSXFromDGAEvent(event);
  if (event->type == MappingNotify) {
    if (event->xmapping.request == MappingKeyboard) {
      XRefreshKeyboardMapping(&event->xmapping);
      // Scan codes cached from the old layout would be wrong once Xlib has the new one.
      XKeymap_FlushCache();
    }
    return;
  }
  if ((event->type == Expose || event->type == GraphicsExpose) && mks->mode != MKS_MODE_OFF) {
    // The remote client redraws from its image; the local set-ups' shown screen from its
    // back end.
    const SVGAState *svga = SVGAUI_Module()->state;
    if (mks->remote) {
      MKSClientX_HandleEvent(event);
    } else if (svga != nullptr && svga->reg[SVGA_REG_ENABLE] != 0) {
      SVGAX_Expose(SVGAUI_Module()->state, event);
    } else {
      VGAX_Expose(VGAUI_Module()->state, event);
    }
    return;
  }
  Window w = event->xany.window;
  if (w != x->parent && w != x->clip && w != x->root) return;
  switch (event->type) {
    case KeyPress: {
      if (!InputActive()) break;
      XKeyEvent *key = &event->xkey;
      MKSXToWindowCoordinates(&event->xany, &key->x, &key->y);
      // The grab comes first because it sets grabbed at once: the key that starts the grab then
      // also reaches the guest.
      MKSXGrabOnKeyPress(key);
      MKSXKeyEvent((int)key->keycode, true);
      // In this set-up each Num Lock event, press or release, stands for one whole stroke. The
      // guest gets a press and a release both times, here and in the KeyRelease case.
      if (x->xfree86 && !x->xkb && key->keycode == kNumLockKeycode) {
        MKSXHost_FakeKey(&mksx.host, kNumLockKeycode, false, nullptr);
        MKSXKeyEvent(kNumLockKeycode, false);
      }
      break;
    }
    case KeyRelease: {
      if (!InputActive()) break;
      XKeyEvent *key = &event->xkey;
      if (x->xfree86 && !x->xkb && key->keycode == kNumLockKeycode) {
        MKSXToWindowCoordinates(&event->xany, &key->x, &key->y);
        MKSXGrabOnKeyPress(key);
        MKSXKeyEvent(kNumLockKeycode, true);
      }
      MKSXKeyEvent((int)key->keycode, false);
      break;
    }
    case ButtonPress:
      if (DirectInputFullScreen()) {
        // The last known position makes the movement zero, so only the button change is sent.
        event->xbutton.x_root = mks->hostX;
        event->xbutton.y_root = mks->hostY;
      }
      if (InputActive() && mks->grabbed && event->xbutton.button >= 1 && event->xbutton.button <= 5) {
        // X gives the state from before the event, so the new button is added by hand: button 3
        // adds 0x400. The release below removes its bit in the same way.
        unsigned state = event->xbutton.state | (0x100u << (event->xbutton.button - 1));
        MKSXPointerEvent(event->xbutton.x_root, event->xbutton.y_root, state & kButtonMasks);
      }
      break;
    case ButtonRelease:
      if (DirectInputFullScreen()) {
        event->xbutton.x_root = mks->hostX;
        event->xbutton.y_root = mks->hostY;
      }
      if (!InputActive()) break;
      if (mks->grabbed) {
        unsigned state = event->xbutton.state;
        if (event->xbutton.button >= 1 && event->xbutton.button <= 5) state &= ~(0x100u << (event->xbutton.button - 1));
        MKSXPointerEvent(event->xbutton.x_root, event->xbutton.y_root, state & kButtonMasks);
      } else if (Preference_GetBool(true, "pref.grabOnMouseClick")) {
        // The click that grabs is not passed on to the guest.
        int bx = event->xbutton.x, by = event->xbutton.y;
        MKSXToWindowCoordinates(&event->xany, &bx, &by);
        MKSXGrab(event->xbutton.x_root, event->xbutton.y_root, bx, by);
      }
      break;
    case MotionNotify: {
      XMotionEvent *motion = &event->xmotion;
      const bool direct = DirectInputFullScreen();
      if (direct) {
        // The event carries a relative move. With hostX at 500 and a move of 3 this gives 503, and
        // the later subtraction yields 3 again.
        motion->x_root += mks->hostX;
        motion->y_root += mks->hostY;
        motion->state = (unsigned)mks->lastButtons;
      }
      if (!InputActive() || !mks->grabbed) break;
      // The jump of our own warp must not move the guest's pointer. If the host was at 1000 and
      // the warp went to 512, motion at 515 counts as 3 and not as -485.
      if (mksx.warpPending && motion->serial >= mksx.warpSerial) {
        mks->hostX = mksx.warpX;
        mks->hostY = mksx.warpY;
        mksx.warpPending = false;
      }
      int rx = motion->x_root, ry = motion->y_root;
      // Near the screen's edge the pointer would stop and the guest would get no more movement, so
      // it is sent back to the centre. Direct input has no such edge.
      if (!direct && !(mksx.boxX1 <= rx && rx < mksx.boxX2 && mksx.boxY1 <= ry && ry < mksx.boxY2)) {
        MKSXCentringWarp();
      }
      bool held = (motion->state & kButtonMasks) != 0;
      if (MKS_PointerMotion(rx - mks->hostX, ry - mks->hostY, held)) {
        MKSXPointerEvent(rx, ry, motion->state & kButtonMasks);
      }
      break;
    }
    case EnterNotify:
    case LeaveNotify:
      MKSXCrossing(&event->xcrossing);
      break;
    case FocusIn:
    case FocusOut:
      if (!InputActive()) break;
      if (mks->remote) MKSClient_SendFocus(event->type == FocusIn);
      // Focus changes caused by keyboard grabs, our own included, have other modes, and
      // NotifyPointer means that the pointer merely lies in the window. Neither may grab or
      // release.
      if (mksx.focusGrab && event->xfocus.mode == NotifyNormal && event->xfocus.detail != NotifyPointer) {
        if (event->type == FocusIn) {
          MKSX_GrabAtPointer();
        } else {
          MKSX_Ungrab(false, false);
        }
      }
      break;
    case Expose:
      Log_Message("MKS received exposure event window 0x%x.\n", (unsigned)w);
      break;
    case PropertyNotify:
      // A deleted property also sends this event but brings no new text to fetch.
      if (event->xproperty.atom == XA_PRIMARY && event->xproperty.state == PropertyNewValue) {
        MKSX_SelectionFetch();
      }
      break;
    case SelectionNotify:
      // An owner that refuses the conversion answers with no property, so there is nothing to
      // fetch.
      if (event->xselection.selection == XA_PRIMARY && event->xselection.target == XA_STRING &&
          event->xselection.property == XA_PRIMARY) {
        MKSX_SelectionFetch();
      }
      break;
    case SelectionClear:
      MKSX_SelectionClear();
      break;
    case SelectionRequest:
      MKSX_SelectionAnswer(&event->xselectionrequest);
      break;
    case ConfigureNotify:
      // MKSXConfigure takes any window but the parent for the clip, so a change of the root must
      // not get there.
      if (w != x->root) MKSXConfigure(&event->xconfigure);
      break;
    default:
      break;
  }
}

void MKSX_GrabAtPointer(void) {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // False means the pointer is on another screen, and then there is no place to grab at.
  if (!XQueryPointer(Dpy(), X()->parent, &root, &child, &rx, &ry, &wx, &wy, &mask)) return;
  MKSXGrab(rx, ry, wx, wy);
}

void MKSXGrab(int rootX, int rootY, int windowX, int windowY) {
  MKSState *mks = Core();
  if (mks->releaseNesting > 0) PANIC_BUG(kTag, 1);
  if (mks->grabbed) return;
  MKS_ReadBarriers();
  IPCThread *ui = MKS_GetUIThread();
  if (Preference_GetBool(false, "pref.autoRaise") && ui) QELfer_Send(kMsgRaise, ui);
  // Set before the server has granted anything, because the worker and its steps do nothing
  // without it.
  mks->grabbed = true;
  mksx.grabTries = 0;
  mksx.lockObtained = false;
  // The guest's pointer must start on a visible pixel: with 100 to 740 visible, 800 becomes 739.
  int32_t gx = Clamp(windowX, mks->visibleX1, mks->visibleX2 - 1);
  int32_t gy = Clamp(windowY, mks->visibleY1, mks->visibleY2 - 1);
  if (mks->remote) MKSClient_SendGrabXY(rootX, rootY, gx, gy);
  MKS_SetPointerPositions(rootX, rootY, gx, gy);
  mksx.grabWindow = FullScreenSVGA() ? X()->root : X()->parent;
  // A release still pending means the thing is still held, so it is cancelled instead of being
  // asked for again. This goes for the lock, pointer, keyboard and modifier map alike.
  if (mksx.unlockPending) {
    mksx.unlockPending = false;
    mksx.lockObtained = true;
  } else {
    mksx.lockPending = true;
  }
  if (mksx.pointerUngrabPending) {
    mksx.pointerUngrabPending = false;
  } else {
    mksx.pointerGrabPending = true;
  }
  if (mksx.keyboardUngrabPending) {
    mksx.keyboardUngrabPending = false;
  } else {
    mksx.keyboardGrabPending = true;
  }
  // Set in every case, because MKSX_Ungrab puts the host's lights back at once and leaves no
  // pending restore to cancel.
  mksx.ledSavePending = true;
  if (mksx.modifierRestorePending) {
    mksx.modifierRestorePending = false;
  } else {
    mksx.modifierClearPending = true;
  }
  if (Local() && IPC_QELConnected()) QELfer_Send(kMsgHasFocus, nullptr, (int32_t)1);
  MKSXGrabWorker(nullptr);
  if (ui) {
    QELfer_Send(kMsgAddStatusMessage, ui, MKS_HotkeyText("To release cursor, press %sEscape."), kStatusId,
                kStatusPriority);
  }
}

void MKSX_Ungrab(bool wait, bool enterGrabSuppressed) {
  MKSState *mks = Core();
  // Takes effect even when nothing is grabbed.
  mks->enterGrabSuppressed = enterGrabSuppressed;
  Display *d = Dpy();
  if (!d) return;
  if (mks->grabbed) {
    // Once grabbed is false, MKSXKeyEvent drops the releases still to come, and keys held now
    // would stay down in the guest.
    MKSKB_ReleaseAllKeys();
    mks->grabbed = false;
    mksx.warpPending = false;
    if (Local() && IPC_QELConnected()) QELfer_Send(kMsgHasFocus, nullptr, (int32_t)0);
    // A step still pending was never carried out, so it is simply cancelled; one that was done
    // gets its undo scheduled. The blocks below follow the same rule.
    if (mksx.lockPending) {
      mksx.lockPending = false;
    } else {
      mksx.unlockPending = true;
    }
    if (mksx.pointerGrabPending) {
      mksx.pointerGrabPending = false;
    } else {
      mksx.pointerUngrabPending = true;
      if (mksx.mouseSettingsSaved) {
        int32_t resolution = 0, rate = 0;
        XInfo_SetMouseParams(mksx.savedMouseResolution, mksx.savedMouseRate, &resolution, &rate);
        mksx.mouseSettingsSaved = false;
      }
      if (mksx.accelerationSaved) {
        XChangePointerControl(d, True, True, mksx.savedAcceleration[0], mksx.savedAcceleration[1],
                              mksx.savedAcceleration[2]);
        mksx.accelerationSaved = false;
      }
    }
    if (mksx.keyboardGrabPending) {
      mksx.keyboardGrabPending = false;
    } else {
      mksx.keyboardUngrabPending = true;
      if (mksx.keyboardControlSaved && mksx.savedKeyboardControl.global_auto_repeat == AutoRepeatModeOn) {
        XAutoRepeatOn(d);
      }
      mksx.keyboardControlSaved = false;
    }
    if (mksx.ledSavePending) {
      mksx.ledSavePending = false;
    } else {
      MKSXHost_RestoreLEDs(&mksx.host, &mksx.savedLEDs);
    }
    if (mksx.modifierClearPending) {
      mksx.modifierClearPending = false;
      // The server still has the user's map, since the clearing never finished, so the copy is not
      // needed.
      if (mksx.savedModifierMap) XFreeModifiermap(mksx.savedModifierMap);
      mksx.savedModifierMap = nullptr;
    } else if (mksx.savedModifierMap) {
      mksx.modifierRestorePending = true;
    }
    if (MKSXWindowViewable(X()->parent)) {
      int wx, wy;
      // When the guest's pointer position is known and few moves have followed, the host's pointer
      // comes out at the same spot. Otherwise it goes to the middle of the view: 420 for a view
      // from 100 to 740.
      if (mks->toolsPointer && mks->toolsMotionCount <= 10) {
        wx = mks->guestX, wy = mks->guestY;
      } else {
        wx = (mks->viewX + mks->viewRight) / 2, wy = (mks->viewY + mks->viewBottom) / 2;
      }
      XWarpPointer(d, None, X()->parent, 0, 0, 0, 0, wx, wy);
    }
    mks->guestX = mks->guestY = MKS_NO_POINTER;
    mks->toolsPointer = false;
    ToConsole(kMsgRemoveStatusMessage, kStatusId, kStatusPriority);
  }
  MKSXUngrabSteps();
  // Blocks the calling thread, with a second between tries, until the server has taken everything
  // back. The lock needs no test, as it is released in the same pass as the last of these.
  while (wait && (mksx.modifierRestorePending || mksx.pointerUngrabPending || mksx.keyboardUngrabPending)) {
    Log_Message("Waiting to release mouse and keyboard.\n");
    sleep(1);
    MKSXUngrabSteps();
  }
}

void MKSX_InstallColormap(Colormap colormap, bool forSVGA) {
  const SVGAState *s = SVGAUI_Module()->state != nullptr ? SVGAUI_Module()->state : Core()->svgaState;
  const bool svgaShown = s != nullptr && s->reg[SVGA_REG_ENABLE] != 0;
  // A colormap for the screen that is not shown is ignored.
  if (forSVGA != svgaShown) return;
  XInfo *x = X();
  if (FullScreenSVGA()) {
    // The full screen has no window that a window manager could give a colormap.
    mksx.installedColormap = None;
    if (x->backend != XINFO_BACKEND_DGA1 && x->backend != XINFO_BACKEND_DGA2) return;
    XInfo_ClearError();
    if (x->backend == XINFO_BACKEND_DGA1) {
      // DGA 1 reports a failure through its result, while DGA 2 is judged by the X error alone.
      // Both are synced so that an error has arrived before the check below.
      if (!XFS_Ops()->dga1InstallColormap(x->display, x->screen, colormap)) {
        Log_Message("MKS failed to install DGA colormap.\n");
      }
      XSync(x->display, False);
    } else {
      XFS_Ops()->dga2InstallColormap(x->display, x->screen, colormap);
      XFS_Ops()->dga2Sync(x->display, x->screen);
    }
    if (XInfo_LastError() != 0) Log_Message("MKS failed to install DGA colormap: %s\n", XInfo_ErrorText().c_str());
    return;
  }
  if (colormap == mksx.installedColormap) return;
  mksx.installedColormap = colormap;
  IPCThread *ui = MKS_GetUIThread();
  // With the pointer outside, the colormap is only remembered; MKSXCrossing sends it on the next
  // enter.
  if (mksx.pointerInside && ui != nullptr) QELfer_Send(kMsgSetShellColormap, ui, (int32_t)colormap);
}

void MKSX_SetLEDs(int32_t leds) {
  // Before the host's lights are saved, the guest's must not be shown, or they would be saved as
  // the host's. MKSXGrabSteps sets the core's current lights right after saving.
  if (Core()->grabbed && !mksx.ledSavePending) MKSXHost_SetLEDs(&mksx.host, leds);
}

void MKSX_Bell(bool on) {
  // XBell rings once and ends by itself, so switching the bell off needs no request.
  if (mksx.noSpeaker || !on || !Dpy()) return;
  XBell(Dpy(), 0);
  XFlush(Dpy());
}

bool MKSX_LastKeyStillDown(void) {
  // The key bits cover keycodes 0 to 255 in 32 bytes, so anything beyond would read past the
  // array; 0 means no key was pressed yet.
  if (!Dpy() || mksx.lastPressedKeycode <= 0 || mksx.lastPressedKeycode > 255) return false;
  char bits[32];
  XQueryKeymap(Dpy(), bits);
  return (bits[mksx.lastPressedKeycode >> 3] >> (mksx.lastPressedKeycode & 7)) & 1;
}

void MKSX_ScreenSize(int32_t *width, int32_t *height) {
  *width = X()->rootWidth;
  *height = X()->rootHeight;
}


