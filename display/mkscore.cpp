// The display program's core state and control messages.
#include "display/mkscore.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "display/mksclient.h"
#include "display/mksclientx.h"
#include "display/mkskb.h"
#include "display/mksvt.h"
#include "display/mksx.h"
#include "display/mksselection.h"
#include "display/mksserver.h"
#include "display/svga.h"
#include "display/svgax.h"
#include "display/vga.h"
#include "display/vgax.h"
#include "display/xinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/preference.h"
#include "foundation/util.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"

namespace {

// Holds the display program's state record, mks, and carries out the control messages that
// MKS_BindMessages ties to its functions. MKS_SetProcessKind and MKS_SetUIThread come first, then
// MKS_Init, MKS_PowerOn, MKS_PowerOff and MKS_Exit. A process may have a GUI, be a remote display,
// or have no display at all, and most handlers branch on that. Work on the screen goes to the
// MKSX, MKSVT, SVGAX and VGAX modules, viewers are reached through MKSServer, and results return
// to the QEL process as separate messages through MKSAnswer.
constexpr const char *kTag = "F(872)";
constexpr int kMsgReturnValue = 540;
constexpr int kMsgToolsAreRunning = 573;
constexpr int kMsgForceEnabled = 191;
constexpr int kMsgSVGAReturnSuccess = 192;
constexpr int kMsgGetDisplayParams = 353;
constexpr int kMsgNotifyResize = 378;
constexpr int kMsgInsertKeyEvent = 160;

MKSState mks;
// NULL until MKS_SetUIThread is called; users test it before sending to the console.
IPCThread *uiThread;

// The handlers return nothing to their sender directly: a result travels as a message of its own.
// It is silently dropped when no QEL process is connected.
void MKSAnswer(int32_t value) {
  // The remote set-up has no QEL process to answer.
  if (!mks.remote && IPC_QELConnected()) QELfer_Send(kMsgReturnValue, nullptr, value);
}

// The SVGA state the screen module shares with the QEL process in the local set-ups, else
// the record's own.
SVGAState *MKSSVGAState(void) {
  SVGAState *shared = SVGAUI_Module()->state;
  return shared != nullptr ? shared : mks.svgaState;
}

// The private area is allocated as plain bytes, hence the cast. The result is NULL before the
// first power-on and after power-off unless a shared state is mapped.
const VGAState *MKSVGAState(void) {
  const VGAState *shared = VGAUI_Module()->state;
  return shared != nullptr ? shared : reinterpret_cast<const VGAState *>(mks.vgaState);
}

// A missing state counts as "not shown", which makes callers treat the screen as VGA.
bool SVGAShown(void) {
  SVGAState *s = MKSSVGAState();
  return s != nullptr && s->reg[SVGA_REG_ENABLE] != 0;
}


// Keys that are not hot keys go to the guest: through the server in the remote set-up,
// else to the QEL process.
void MKSSendKey(int32_t scanCode, bool down) {
  if (mks.remote) {
    MKSClient_SendKey(scanCode, down);
  } else if (IPC_QELConnected()) {
    QELfer_Send(kMsgInsertKeyEvent, nullptr, scanCode, (int32_t)down);
  }
}

// What the keyboard module calls back into: whether the machine is on, whether this is the remote
// set-up, where a key goes, and the two hot-key actions. The order must match the fields of
// MKSKBHooks.
const MKSKBHooks kKeyHooks = {
    [] { return mks.mode != MKS_MODE_OFF; }, [] { return mks.remote; }, MKSSendKey, MKS_HotkeyEscape,
    MKS_HotkeySwitchVT,
};

// Exists to turn the message's integer into the bool that the keyboard module takes.
void MKSControlAltDelete(int32_t keypad) { MKSKB_SendControlAltDelete(keypad != 0); }

// The pointers are cleared so that the call can be repeated: power-on, power-off and exit all use
// it, in any order.
void MKSFreeStates(void) {
  free(mks.vgaState);
  free(mks.svgaState);
  mks.vgaState = nullptr;
  mks.svgaState = nullptr;
}

}  // namespace

MKSState *MKS_State(void) { return &mks; }

// Has to run before MKS_Init, which opens the X display only if one of the two flags is set.
void MKS_SetProcessKind(bool gui, bool remote) {
  mks.gui = gui;
  mks.remote = remote;
}
bool MKS_HasDisplay(void) { return mks.gui || mks.remote; }
bool MKS_IsRemote(void) { return mks.remote; }
void MKS_SetUIThread(IPCThread *thread) { uiThread = thread; }
IPCThread *MKS_GetUIThread(void) { return uiThread; }

// Without a display only the defaults and the key hooks are set. Otherwise the console is asked
// for the display's name and windows, and the modules are opened on them.
bool MKS_Init(void) {
  if (MKS_HasDisplay()) {
    char *name = nullptr;
    int32_t window = 0, clip = 0;
    IPCThread *ui = uiThread;
    QELferStatus status = ui != nullptr
                              ? QELfer_Send(kMsgGetDisplayParams, ui, &name, &window, &clip)
                              : QELFER_NOT_SENT;
    // Each step needs the one before it, and the first failure skips the rest. Without a UI thread
    // the status is QELFER_NOT_SENT, so nothing is opened.
    bool ok = status == QELFER_OK && XInfo_Open(name, (uint32_t)window, (uint32_t)clip) && MKSVT_Init() &&
              MKSX_Init();
    if (ok) {
      // The name is freed a few lines below, so the record keeps a copy of its own.
      MKS_SetDisplayParams(name, window, clip);
      XInfo_SetDisplayParams(name, (uint32_t)window, (uint32_t)clip);
      XInfo_ProbeFullScreen();
    }
    free(name);
    if (!ok) {
      Msg_Post(MSG_ERROR, "msg.mks.initFailed",
               "Failed to initialize mouse-keyboard-screen control.\n");
      // Remembered for MKS_PowerOn, which then refuses with a message of its own. MKS_Exit clears
      // up whatever had been opened and leaves this flag set.
      mks.initFailed = true;
      MKS_Exit();
      return false;
    }
  }
  mks.enterGrabSuppressed = true;
  // With a GUI the guest pointer is unknown until the mouse arrives; the other set-ups start at a
  // fixed place, the same one that MKS_PointerLeft falls back to.
  mks.guestX = mks.gui ? MKS_NO_POINTER : 320;
  mks.guestY = mks.gui ? MKS_NO_POINTER : 240;
  MKSKB_SetHooks(&kKeyHooks);
  return true;
}

// Closes in the reverse order of MKS_Init: events first, so that none arrives during the rest, and
// the X connection after the modules that draw through it. It also runs after an initialization
// that stopped halfway.
void MKS_Exit(void) {
  if (mks.eventsStarted) {
    XInfo_StopEvents();
    mks.eventsStarted = false;
  }
  MKSX_Exit();
  MKSVT_Exit();
  MKSKB_SetHooks(nullptr);
  XInfo_Close();
  MKSFreeStates();
  free(mks.displayName);
  mks.displayName = nullptr;
}

// Every path ends in one answer, 1 for success and 0 for failure. Details are appended along the
// way, and the message posted at the end reports the failure as a whole. The preferences are read
// again at each power-on.
void MKS_PowerOn(void) {
  if (mks.initFailed) {
    Msg_Append("msg.mks.oneTimeFailed", "Previous one-time initialization failed.\n");
  } else {
    mks.stayInFullScreen = Preference_GetBool(false, "mks.stayInFullScreen");
    mks.showCursor = Preference_GetBool(false, "mks.showCursor");
    mks.freeCursor = Preference_GetBool(false, "mks.freeCursor");
    mks.setMouseParams = Preference_GetBool(false, "mks.setMouseParams");
    // The hot-key settings; no key is held, no hot key pending.
    MKSKB_PowerOn();
    // A second power-on without a power-off between them must not leak the first areas.
    MKSFreeStates();
    // Zeroed private areas: the remote set-up has no QEL process to share them with, and
    // the local set-ups' shared areas belong to the screen modules that map them.
    mks.vgaState = static_cast<uint8_t *>(calloc(1, MKS_VGA_STATE_SIZE));
    mks.svgaState = static_cast<SVGAState *>(calloc(1, MKS_SVGA_STATE_SIZE));
    if (mks.vgaState == nullptr || mks.svgaState == nullptr) PANIC_NOT_IMPLEMENTED(kTag);
    mks.toolsAsked = false;
    mks.capabilities = MKS_CAPABILITIES;
    // Without a display there is nothing to open, so the machine counts as windowed and success is
    // reported at once.
    if (!MKS_HasDisplay()) {
      mks.mode = MKS_MODE_WINDOWED;
      MKSAnswer(1);
      return;
    }
    if (XInfo_Get()->display != nullptr && XInfo_PowerOn() && MKSX_PowerOn()) {
      if (!mks.eventsStarted) {
        // Lets the event pump send the drawing that MKSClientX_Put has held back, even when no
        // update ends.
        XInfo_SetIdleHook(MKSClientX_Flush);
        mks.eventsStarted = true;
      }
      mks.mode = MKS_MODE_WINDOWED;
      MKSAnswer(1);
      return;
    }
  }
  Msg_Post(MSG_ERROR, "msg.mks.powerOnFailed",
           "Failed to initialized mouse-keyboard-screen control.\n");
  MKSAnswer(0);
}

void MKS_Finalize(void) { MKSAnswer(1); }

// Lets go of the grab while the screen module is still powered, then frees the private states. The
// answer is sent only if the machine was on.
void MKS_PowerOff(void) {
  if (MKS_HasDisplay() && mks.eventsStarted) {
    MKSX_Ungrab(true, true);
    MKSX_PowerOff();
    mks.eventsStarted = false;
  }
  MKSVT_PowerOff();
  MKSFreeStates();
  if (mks.mode != MKS_MODE_OFF) {
    mks.mode = MKS_MODE_OFF;
    MKSAnswer(1);
  }
}

void MKS_Farewell(void) { IPC_Farewell(); }

// Passes the lights to the server's side and then to this process's own display. The second half
// is bound as a message of its own too, for a remote display.
void MKS_SetLEDs(int32_t leds) {
  MKSServer_SetLEDs(leds);
  MKS_ClientSetLEDs(leds);
}
void MKS_ClientSetLEDs(int32_t leds) {
  // Unchanged lights cost no request. The new value is stored even when there is no display to
  // show it.
  if (leds == mks.leds) return;
  mks.leds = leds;
  if (!MKS_HasDisplay() || XInfo_Get()->display == nullptr) return;
  // In full-screen VGA the keyboard belongs to the virtual terminal and not to X.
  if (MKSVT_FullScreenVGA()) {
    if (MKSVT_State()->terminal != nullptr) VT_SetLEDs(MKSVT_State()->terminal, leds);
  } else {
    MKSX_SetLEDs(leds);
  }
}

// Works only if the preference allows it, and it is read on each call. MKSServer_SetMouseParams
// takes no arguments, so the record has to be filled by the client half before it.
void MKS_SetMouseParams(int32_t resolution, int32_t rate) {
  if (!Preference_GetBool(false, "mks.setMouseParams")) return;
  // The flag lets the first request through even if its values equal the zeros the record starts
  // with.
  if (mks.mouseParamsKnown && resolution == mks.mouseResolution && rate == mks.mouseRate) return;
  MKS_ClientSetMouseParams(resolution, rate);
  MKSServer_SetMouseParams();
}
void MKS_ClientSetMouseParams(int32_t resolution, int32_t rate) {
  mks.mouseParamsKnown = true;
  mks.mouseResolution = resolution;
  mks.mouseRate = rate;
  if (!mks.gui || XInfo_Get()->display == nullptr) return;
  if (MKSVT_FullScreenVGA()) {
    Log_Message("MKS can't set mouse params (%d, %d) in DVGA\n", resolution, rate);
  } else {
    MKSX_SetMouseParams(resolution, rate);
  }
}

// MKSVT_Beep is tried last, after all the conditions, because it acts when called; the X bell
// sounds only if it returns false. The middle parameter is ignored.
void MKS_Beep(int32_t on, int32_t, int32_t tone) {
  if (MKS_HasDisplay() && mks.mode != MKS_MODE_OFF && mks.gui && XInfo_Get()->display != nullptr &&
      !MKSX_State()->noSpeaker && !MKSVT_Beep(on, tone)) {
    MKSX_Bell(on != 0);
  }
}

// Switches between the SVGA and VGA screens by way of the enable register. With no SVGA state it
// returns at once and sends nothing.
void MKS_EnableSVGA(int32_t enable) {
  SVGAState *svga = MKSSVGAState();
  if (svga == nullptr) return;
  // Both sides are reduced to true or false, so an enable of 5 with a register of 1 is no change.
  if ((svga->reg[SVGA_REG_ENABLE] != 0) != (enable != 0)) {
    if (mks.mode == MKS_MODE_FORCE_STOPPED) {
      // The QEL process asks; a peer's request is no reason to end the process.
      Log_Warning("MKS: screen switch refused while force-stopped\n");
      MKSAnswer(1);
      return;
    }
    VGAState *vga = VGAUI_Module()->state;
    svga->reg[SVGA_REG_ENABLE] = enable != 0;
    // The VGA side keeps its own copy of the choice, so the two states have to change together.
    if (vga != nullptr) vga->svgaShown = enable != 0;
    // The SVGA screen may have another size than the VGA one it replaces, so a resize is requested
    // along with the switch.
    if (enable) svga->resizePending = 1;
    if (MKS_HasDisplay() && !mks.remote) {
      // One of the two windows shows; the VGA one comes back with its own colours.
      SVGAX_MapWindow(svga, enable != 0);
      VGAX_MapWindow(vga, enable == 0);
      if (enable) {
        svga->colormapDirty = 1;
      } else {
        VGAX_UpdateColormap(vga);
      }
    } else if (!enable && vga != nullptr) {
      // The viewers get the VGA picture again from its Resize, in the colours the guest
      // may have set behind the SVGA screen; the VGA poll waits for changes, so the
      // switch counts as enough of them to run at the next tick.
      vga->resizePending = 1;
      vga->paletteChanged = 1;
      std::atomic_ref<uint32_t>(vga->changed).store(1, std::memory_order_relaxed);
      // If the poll waits for 100 changes and 3 are counted, the count becomes 103 and the wait is
      // over. The flag and the counter are atomic because they lie in state that others update as
      // well.
      std::atomic_ref<uint32_t>(vga->changeCount).fetch_add(vga->maxChangeCount,
                                                             std::memory_order_relaxed);
    }
    if (MKS_HasDisplay() && uiThread != nullptr) QELfer_Send(kMsgNotifyResize, uiThread);
  }
  // Sent also when the screen already was as asked.
  if (!mks.remote && IPC_QELConnected()) QELfer_Send(kMsgSVGAReturnSuccess, nullptr, (int32_t)1);
}

// Without a display there is no key to examine, and the answer is that it is still down.
bool MKS_LastKeyStillDown(void) {
  if (!MKS_HasDisplay()) return true;
  if (MKSVT_FullScreenVGA()) {
    // The terminal's keyboard tells no key state: what it holds is read, and the key
    // counts as down until its release arrives.
    if (MKSVT_State()->terminal != nullptr) VT_PumpKeyboard(MKSVT_State()->terminal);
    return true;
  }
  return MKSX_LastKeyStillDown();
}

// Enters full screen after a hint, or gathers the reason why it cannot and posts it under the
// caller's id and text.
void MKS_RequestFullScreen(const char *id, const char *text) {
  const XInfo *x = XInfo_Get();
  SVGAState *svga = MKSSVGAState();
  const bool svgaShown = SVGAShown();
  // The VGA screen goes full screen on the real adapter, offered only once its back end
  // has the terminal, the host mouse and the adapter ready.
  const VGAState *vga = MKSVGAState();
  // The shown screen decides the test. SVGA needs both the state's flag and the X server's, while
  // VGA needs only the flag in its own state.
  const bool possible = svgaShown ? svga != nullptr && svga->fullScreenAvailable && x->fullScreenAvailable
                                  : vga != nullptr && vga->fullScreenVGAAvailable;
  if (possible && !mks.remote) {
    // Only the wording of the hint depends on this; both cases go on to the same switch.
    if (XInfo_ResolutionSwitching()) {
      Msg_HintLocal(true, "hint.mks.modeSwitch", MSG_HINT_OK,
                    "%s is about to switch to full-screen mode and is configured to switch the resolution of "
                    "your screen so as to try to match the resolution of your virtual machine. If you have mode "
                    "lines in your XF86Config that are not valid with your monitor or video card and your display "
                    "goes blank or malfunctions, immediately press %s to return to window mode and then either "
                    "fix your XF86Config or add the line\n\n\tgui.fullScreenResize = false\n\nto your config "
                    "file.",
                    "Halvex Remote Console", MKS_HotkeyText("%sEscape"));
    } else {
      Msg_HintLocal(true, "hint.mks.fullscreen", MSG_HINT_OK,
                    "You are about to enter full-screen mode.  Press %s to return to window mode from full "
                    "screen mode.\n",
                    MKS_HotkeyText("%sEscape"));
    }
    MKS_FullScreen(1, 0);
    return;
  }
  // The tests run from the broadest cause to the narrowest, and only the first that fits is
  // reported. The last branch catches a set-up where each part looks present and the back end
  // still is not ready.
  if (mks.remote) {
    Msg_Append("msg.mks.noRemoteFullScreen",
               "Full-screen mode is not available on a remote display.\n");
  } else if (!x->isLocal) {
    Msg_Append("msg.mks.fullScreenNotLocal",
               "X display is not local.  (Display name does not begin with a \":\".)\n");
  } else if (!svgaShown && MKSVT_State()->terminal == nullptr) {
    Msg_Append("msg.mks.fullScreenNoVT", "Could not allocate virtual terminal for full-screen VGA.\n");
  } else if (svgaShown && !x->fullScreenAvailable) {
    if (!x->xfree86) Msg_Append("msg.mks.fullScreenNotXFree86", "Not running with an XFree86 X server.\n");
    Msg_Append("msg.mks.fullScreenNoDGA", "XFree86 direct graphics (DGA extension) initialization failed.\n");
  } else {
    Msg_Append("msg.mks.fullScreenInitFailed", "Full-screen %s initialization failed.\n",
               svgaShown ? "SVGA" : "VGA");
  }
  // The text is passed as an argument and not as the format, so a percent sign in it is printed as
  // it is.
  Msg_PostLocal(MSG_ERROR, id != nullptr ? id : "", "%s", text != nullptr ? text : "");
}

// Refused while any release is outstanding, so that the mouse is not taken back from a console
// that asked for it.
void MKS_Grab(int32_t) {
  if (mks.mode != MKS_MODE_OFF && mks.releaseNesting < 1 && MKS_HasDisplay() && XInfo_Get()->display != nullptr) {
    MKSX_GrabAtPointer();
  }
}

bool MKS_IsGrabbed(void) { return mks.grabbed; }

// Releases nest. After two releases and two take-backs the count has gone 1, 2, 1, 0: only the
// first leaves full screen and drops the grab, and only the last may go back, if the screen was
// full before and mks.stayInFullScreen is set.
void MKS_Release(int32_t release, int32_t force) {
  if (release) {
    mks.releaseNesting++;
    if (mks.releaseNesting == 1 && MKS_HasDisplay() && mks.mode != MKS_MODE_OFF) {
      // Must be read before MKS_FullScreen below, which can change the mode.
      mks.wasFullScreen = mks.mode == MKS_MODE_FULL_SCREEN;
      MKS_Beep(0, 0, 0);
      MKS_FullScreen(0, force);
      MKSX_Ungrab(true, true);
      // The ungrab is sent now, since nothing else may write to X for a while.
      if (XInfo_Get()->display != nullptr) XFlush(XInfo_Get()->display);
    }
    return;
  }
  if (mks.releaseNesting < 1) {
    // Taking back a release that was never made: the console's mistake, logged.
    Log_Warning("MKS: release taken back without a release\n");
    return;
  }
  mks.releaseNesting--;
  if (mks.releaseNesting == 0 && MKS_HasDisplay() && mks.mode != MKS_MODE_OFF &&
      mks.wasFullScreen && mks.stayInFullScreen) {
    MKS_FullScreen(1, 0);
  }
}

// This display draws in its own X windows, so these four have nothing to do. They are still bound,
// so that their message numbers have a handler.
void MKS_OnPaint(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void MKS_ResizeView(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void MKS_SetFocus(int32_t) {}
void MKS_KillFocus(int32_t) {}

// Keeps a copy of the name, which may be NULL. The old copy is freed first, so name must not be
// the stored pointer itself.
void MKS_SetDisplayParams(const char *name, int32_t window, int32_t clip) {
  free(mks.displayName);
  mks.displayName = name != nullptr ? strdup(name) : nullptr;
  mks.displayWindow = window;
  mks.displayClip = clip;
}

// Answers with both coordinates in one word, x in the upper 16 bits and y in the lower: 320 and
// 240 give 0x014000F0. The first call after a power-on also tells the QEL process that the tools
// are running.
void MKSBackdoorGetPtr(void) {
  if (!mks.toolsAsked) {
    mks.toolsAsked = true;
    if (IPC_QELConnected()) QELfer_Send(kMsgToolsAreRunning, nullptr);
  }
  // From now on MKSBackdoorSetPtr is obeyed, until MKS_SetPointerPositions clears this.
  mks.toolsPointer = true;
  int32_t x = mks.guestX, y = mks.guestY;
  // A pointer that left is reported once, as no position; the next call gives the stored
  // coordinates again.
  if (mks.pointerLeft) {
    mks.pointerLeft = false;
    x = y = MKS_NO_POINTER;
  }
  MKSAnswer((int32_t)(((uint32_t)x << 16) | ((uint32_t)y & 0xFFFF)));
}

// A position is taken only while the tools have the pointer; otherwise it is dropped, and the
// answer is 0 all the same.
void MKSBackdoorSetPtr(int32_t x, int32_t y) {
  if (mks.toolsPointer) {
    mks.guestX = x;
    mks.guestY = y;
    mks.toolsMotionCount = 0;
    MKSServer_SetPointer(x, y);
  }
  MKSAnswer(0);
}

// Without a GUI the selection is the remote display viewers'.
void MKSBackdoorGetSelLength(void) {
  MKSAnswer(mks.gui ? MKSX_SelectionLength() : MKSServer_GetSelLength());
}
void MKSBackdoorGetNextPiece(void) {
  MKSAnswer((int32_t)(mks.gui ? MKSX_SelectionNextPiece() : MKSServer_GetNextSelPiece()));
}
void MKSBackdoorSetSelLength(int32_t length) {
  if (mks.gui) MKSX_SelectionSetLength(length);
  else MKSServer_SetSelLength(length);
  MKSAnswer(0);
}
void MKSBackdoorSetNextPiece(int32_t piece) {
  if (mks.gui) MKSX_SelectionSetPiece((uint32_t)piece);
  else MKSServer_SetNextSelPiece((uint32_t)piece);
  MKSAnswer(0);
}

// Builds the guest's view of the settings as a bit mask. With every preference at its default,
// windowed and without capability 0x8, it is 0xA33: 0x800 and 0x200, plus 0x1, 0x2, 0x10 and 0x20.
uint32_t MKS_GUIOptions(void) {
  uint32_t mask = 0x800;
  if (Preference_GetBool(true, "pref.motionGrab")) mask |= 0x1;
  // The barriers are numbers but are reported as one bit each: 10 or less is on.
  // MKSBackdoorSetGUIOptions stores 1 or 100000, so a bit that is set reads back the same.
  if (Preference_GetLong(1, "pref.motionUngrabBarrier") <= 10) mask |= 0x2;
  if (Preference_GetLong(100000, "pref.motionScrollBarrier") <= 10) mask |= 0x4;
  if ((mks.capabilities & 0x8) && Preference_GetBool(false, "pref.autoRaise")) mask |= 0x8;
  if (Preference_GetBool(true, "pref.exchangeSelections")) mask |= 0x10;
  if (Preference_GetBool(true, "pref.warpCursorOnUngrab")) mask |= 0x20;
  if (mks.mode == MKS_MODE_FULL_SCREEN) mask |= 0x40;
  // Without the capability this bit is set, and 0x8 stays clear whatever the preference says.
  if (!(mks.capabilities & 0x8)) mask |= 0x200;
  if (Preference_GetBool(false, "pref.syncTime")) mask |= 0x400;
  return mask;
}

void MKSBackdoorGetGUIOptions(void) {
  if (MKS_HasDisplay() && IPC_QELConnected()) QELfer_Send(kMsgForceEnabled, nullptr);
  MKSAnswer((int32_t)MKS_GUIOptions());
}

// The reverse of MKS_GUIOptions for the bits that are preferences; 0x40, 0x200 and 0x800 are
// ignored here. The preferences are stored even without a display.
void MKSBackdoorSetGUIOptions(int32_t mask) {
  Preference_SetBool((mask & 0x1) != 0, "pref.motionGrab");
  Preference_SetLong((mask & 0x2) ? 1 : 100000, "pref.motionUngrabBarrier");
  Preference_SetLong((mask & 0x4) ? 1 : 100000, "pref.motionScrollBarrier");
  Preference_SetBool((mask & 0x10) != 0, "pref.exchangeSelections");
  Preference_SetBool((mask & 0x8) != 0, "pref.autoRaise");
  Preference_SetBool((mask & 0x20) != 0, "pref.warpCursorOnUngrab");
  Preference_SetBool((mask & 0x400) != 0, "pref.syncTime");
  if (MKS_HasDisplay()) {
    // Requests use other bits than the report: 0x80 enters full screen and 0x100 leaves it, where
    // 0x40 only tells the state. With both set, entering wins.
    if (mask & 0x80) {
      MKS_FullScreen(1, 0);
    } else if (mask & 0x100) {
      MKS_FullScreen(0, 0);
    }
  }
  MKSAnswer(0);
}

// Packs the size like the pointer: 1024 by 768 gives 0x04000300. The answer is -1 when there is no
// display.
void MKSBackdoorGetScreenSize(void) {
  Display *d = XInfo_Get()->display;
  if (!MKS_HasDisplay() || d == nullptr) {
    MKSAnswer(-1);
    return;
  }
  int s = XInfo_Get()->screen;
  uint32_t w = (uint32_t)DisplayWidth(d, s), h = (uint32_t)DisplayHeight(d, s);
  MKSAnswer((int32_t)((w << 16) | (h & 0xFFFF)));
}

// The display-side half of MKSBackdoorSetPtr: it takes the position without asking who has the
// pointer, gives the pointer to the tools, and sends no answer.
void MKS_ClientBackdoorSetPtr(int32_t x, int32_t y) {
  mks.guestX = x;
  mks.guestY = y;
  mks.toolsMotionCount = 0;
  mks.toolsPointer = true;
}

// Records where both pointers are and takes the pointer back from the tools. They regain it by
// asking for the position or through MKS_ClientBackdoorSetPtr.
void MKS_SetPointerPositions(int32_t hostX, int32_t hostY, int32_t guestX, int32_t guestY) {
  mks.hostX = hostX;
  mks.hostY = hostY;
  mks.guestX = guestX;
  mks.guestY = guestY;
  mks.toolsPointer = false;
}

void MKS_PointerLeft(bool flag) {
  // Only an entirely unknown position is replaced, so that the query after the "left" report finds
  // real coordinates. The flag governs just this; the departure is recorded either way.
  if (flag && mks.guestX == MKS_NO_POINTER && mks.guestY == MKS_NO_POINTER) {
    mks.guestX = 320;
    mks.guestY = 240;
  }
  mks.pointerLeft = true;
}

// Copies the barriers into the record; a changed preference takes effect there only when this runs
// again. The defaults must agree with those in MKS_GUIOptions.
void MKS_ReadBarriers(void) {
  mks.ungrabBarrier = Preference_GetLong(1, "pref.motionUngrabBarrier");
  mks.scrollBarrier = Preference_GetLong(100000, "pref.motionScrollBarrier");
}

// Puts the required modifiers into a pattern that holds a single %s: with Control and Alt set,
// "%sEscape" becomes "Control-Alt-Escape". The result lies in a static buffer, so the next call
// overwrites it and it must be used or copied before that.
const char *MKS_HotkeyText(const char *pattern) {
  static char text[256];
  char modifiers[64];
  const MKSKBState *kb = MKSKB_State();
  Util_SafeSnprintf(modifiers, sizeof modifiers, "%s%s%s", kb->hotkeyControl >= 1 ? "Control-" : "",
                    kb->hotkeyShift >= 1 ? "Shift-" : "", kb->hotkeyAlt >= 1 ? "Alt-" : "");
  Util_SafeSnprintf(text, sizeof text, pattern, modifiers);
  return text;
}

// The first use leaves full screen; in a window the same key gives up the grab.
void MKS_HotkeyEscape(void) {
  if (mks.mode == MKS_MODE_FULL_SCREEN) {
    MKS_FullScreen(0, 0);
  } else if (mks.mode == MKS_MODE_WINDOWED && XInfo_Get()->display != nullptr) {
    MKSX_Ungrab(false, true);
  }
}

// Does nothing unless the X server is local and virtual terminals work. Our own terminal stands
// for full screen: choosing it from the window enters full screen, and choosing it while already
// there changes nothing.
void MKS_HotkeySwitchVT(int32_t terminal) {
  const XInfo *x = XInfo_Get();
  if (!x->isLocal || x->display == nullptr || VT_InitFailed()) return;
  VTRecord *own = MKSVT_State()->terminal;
  const bool ours = own != nullptr && VT_Number(own) == terminal;
  SVGAState *svga = MKSSVGAState();
  if (mks.mode == MKS_MODE_FULL_SCREEN) {
    if (ours) return;
    // Full-screen SVGA is drawn through the X server, so it is left, and the sync makes sure the
    // server has finished, before the terminal changes. Full-screen VGA needs only the switch.
    if (svga != nullptr && svga->reg[SVGA_REG_ENABLE] != 0) {
      MKS_FullScreen(0, 0);
      XSync(x->display, False);
    }
    VT_Switch(terminal);
  } else if (mks.mode == MKS_MODE_WINDOWED) {
    // The grab is dropped first in both cases, so X does not keep the mouse and keyboard while
    // another terminal is shown.
    MKSX_Ungrab(false, true);
    if (ours) {
      MKS_FullScreen(1, 0);
    } else {
      VT_Switch(terminal);
    }
  }
}

// Ties each message number to its handler. The numbers and the parameter lists have to agree with
// the sender's catalog, so a changed signature here needs the same change there.
void MKS_BindMessages(void) {
  IPCCatalog_Bind(285, MKS_PowerOn);
  IPCCatalog_Bind(286, MKS_Finalize);
  IPCCatalog_Bind(287, MKS_PowerOff);
  IPCCatalog_Bind(288, MKS_Farewell);
  IPCCatalog_Bind(289, MKS_SetLEDs);
  IPCCatalog_Bind(290, MKS_SetMouseParams);
  IPCCatalog_Bind(291, MKS_Beep);
  IPCCatalog_Bind(292, MKS_EnableSVGA);
  IPCCatalog_Bind(293, MKS_LastKeyStillDown);
  IPCCatalog_Bind(294, MKS_RequestFullScreen);
  IPCCatalog_Bind(295, MKS_FullScreen);
  IPCCatalog_Bind(296, MKS_Grab);
  IPCCatalog_Bind(297, MKS_IsGrabbed);
  IPCCatalog_Bind(298, MKSKB_ReleaseAllKeys);
  IPCCatalog_Bind(299, MKSControlAltDelete);
  IPCCatalog_Bind(300, MKS_Release);
  IPCCatalog_Bind(301, MKS_OnPaint);
  IPCCatalog_Bind(302, MKS_ResizeView);
  IPCCatalog_Bind(303, MKS_SetFocus);
  IPCCatalog_Bind(304, MKS_KillFocus);
  IPCCatalog_Bind(305, MKS_SetDisplayParams);
  IPCCatalog_Bind(306, MKSBackdoorGetPtr);
  IPCCatalog_Bind(307, MKSBackdoorSetPtr);
  IPCCatalog_Bind(308, MKSBackdoorGetSelLength);
  IPCCatalog_Bind(309, MKSBackdoorGetNextPiece);
  IPCCatalog_Bind(310, MKSBackdoorSetSelLength);
  IPCCatalog_Bind(311, MKSBackdoorSetNextPiece);
  IPCCatalog_Bind(312, MKSBackdoorGetGUIOptions);
  IPCCatalog_Bind(313, MKSBackdoorSetGUIOptions);
  IPCCatalog_Bind(314, MKSBackdoorGetScreenSize);
  // These three set this process's own side only: they neither answer the QEL process nor pass the
  // values on to the server module.
  IPCCatalog_Bind(343, MKS_ClientBackdoorSetPtr);
  IPCCatalog_Bind(344, MKS_ClientSetLEDs);
  IPCCatalog_Bind(345, MKS_ClientSetMouseParams);
}
