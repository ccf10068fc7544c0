// The full-screen switch of the MKS core: the wait for the shown screen's shared lock,
// the SVGA enter and leave sequences over the back end that X probing chose, and the VGA
// ones that move the real adapter between the host and the guest on the program's own
// virtual terminal, with the kernel's switch signals for that terminal.
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "display/mkscore.h"
#include "display/mkskb.h"
#include "display/mksvt.h"
#include "display/mksx.h"
#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgax.h"
#include "display/vga.h"
#include "display/vgahw.h"
#include "display/xinfo.h"
#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/mem.h"
#include "foundation/monaction.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "foundation/slavewalk.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace {

constexpr const char *kTag = "F(877)";
constexpr int64_t kLockWaitUS = 5000000;
constexpr uint32_t kActionVGASwitch = 405;
constexpr uint32_t kActionSVGASwitch = 406;
constexpr int kMsgFullScreenCallback = 375;

MKSState *Core() { return MKS_State(); }

SVGAState *SVGA() {
  SVGAState *shared = SVGAUI_Module()->state;
  return shared != nullptr ? shared : Core()->svgaState;
}
VGAState *VGA() {
  VGAState *shared = VGAUI_Module()->state;
  return shared != nullptr ? shared : reinterpret_cast<VGAState *>(Core()->vgaState);
}

bool SVGAShown() {
  SVGAState *s = SVGA();
  return s != nullptr && s->reg[SVGA_REG_ENABLE] != 0;
}

bool DisplayActive() {
  SVGAState *s = SVGA();
  VGAState *v = VGA();
  return s != nullptr && v != nullptr && s->displayActive != 0 && v->displayActive != 0;
}

bool Available(bool svga) { return svga ? SVGA()->fullScreenAvailable != 0 : VGA()->fullScreenVGAAvailable != 0; }

// The state a switch still needs once the lock is held.
bool StateHolds(bool enter, bool svga) {
  const bool screen = svga ? (SVGA()->reg[SVGA_REG_ENABLE] != 0 && SVGA()->fullScreenAvailable != 0)
                           : (SVGA()->reg[SVGA_REG_ENABLE] == 0 && VGA()->fullScreenVGAAvailable != 0);
  if (!screen) return false;
  return enter ? Core()->mode == MKS_MODE_WINDOWED && Core()->releaseNesting <= 0
               : Core()->mode == MKS_MODE_FULL_SCREEN;
}

// Asks the monitor to let go of the screen; without a monitor-action ring (no QEL process
// shares one with us) there is nobody to ask.
void AskMonitor(bool svga) {
  if (ProcessGlobals_Get()->monitorActions == nullptr) return;
  const uint32_t code = svga ? kActionSVGASwitch : kActionVGASwitch;
  if (!MonitorAction_Find(0, code, 0) && MonitorAction_FreeSlots() > 0) MonitorAction_Post(0, {code, {0, 0, 0}});
}

struct WaitResult {
  bool ok, locked, timedOut;
};

WaitResult MKSFullScreenWait(bool enter, bool svga, bool force) {
  PollSharedLock *lock = svga ? &SVGA()->lock : &VGA()->lock;
  MKSState *mks = Core();
  const int64_t deadline = Hostinfo_SystemTimerUS() + kLockWaitUS;
  WaitResult r{false, false, false};
  bool failed = false;
  for (;;) {
    r.timedOut = false;
    bool heldByOther = false;
    if (!mks->switchWaiting) {
      if (!force) {
        if (!Poll_SharedLockAcquire(lock)) {
          failed = true;
          break;
        }
        r.locked = true;
        if (!StateHolds(enter, svga)) {
          failed = true;
          break;
        }
      } else if (std::atomic_ref<uint32_t>(lock->lock).exchange(1) != 0) {
        heldByOther = r.timedOut = true;
      } else {
        r.locked = true;
      }
    }
    if (!heldByOther) {
      AskMonitor(svga);
      if (SharedArea_MiscFlag() == 0) break;
      if (r.locked) mks->switchWaiting = true;
    }
    QELfer_SetWaiting(true);
    Poll_Loop(false, nullptr, POLL_CLASS_IPC);
    QELfer_SetWaiting(false);
    if (r.locked) mks->switchWaiting = false;
    if (!StateHolds(enter, svga)) {
      failed = true;
      break;
    }
    if (r.locked && SharedArea_MiscFlag() == 0) break;
    if (force && Hostinfo_SystemTimerUS() > deadline) {
      Log_Message("MKS wait time out\n");
      r.timedOut = true;
      break;
    }
    if (r.locked) {
      Poll_SharedLockRelease(lock);
      r.locked = false;
    }
  }
  if (!failed && StateHolds(enter, svga)) {
    r.ok = true;
    return r;
  }
  if (r.locked) Poll_SharedLockRelease(lock);
  r.locked = false;
  return r;
}

void TellConsole(int32_t fullScreen) {
  IPCThread *ui = MKS_GetUIThread();
  if (ui != nullptr) QELfer_Send(kMsgFullScreenCallback, ui, fullScreen);
}

// The guest's screen between the visible start and its end, from one memory to the other;
// bounded by both, since the end comes from shared memory.
void CopyScreen(bool toVideo) {
  XInfo *x = XInfo_Get();
  SVGAUIModule *m = SVGAUI_Module();
  SVGAState *s = SVGA();
  if (m->fb == nullptr || x->fb.mapped == nullptr || x->fb.offset < 0) return;
  const uint64_t start = static_cast<uint64_t>(x->fb.offset);
  uint64_t end = s->fbEnd;
  end = std::min<uint64_t>({end, m->fbSize, x->fb.size});
  if (end <= start) return;
  uint8_t *guest = static_cast<uint8_t *>(m->fb) + start;
  uint8_t *video = x->fb.mapped + start;
  if (toVideo) {
    memcpy(video, guest, end - start);
  } else {
    memcpy(guest, video, end - start);
  }
}

bool SVGAEnter(void) {
  SVGAState *s = SVGA();
  MKSState *mks = Core();
  XInfo_SwitchResolution(static_cast<int32_t>(s->reg[SVGA_REG_WIDTH]), static_cast<int32_t>(s->reg[SVGA_REG_HEIGHT]),
                         s->originX, s->originY, true);
  XInfo_FullScreenBegin("msg.mks.fullScreenSVGAWait", "Switching to full-screen mode...\n");
  mks->mode = MKS_MODE_ENTERING;
  MKSX_Ungrab(false, true);
  MKSX_GrabAtPointer();
  if (!XInfo_DirectGraphicsOn(MKSX_State()->directInput, false)) {
    XInfo_DirectGraphicsOff(true);
    // The resolution switched for the full screen that did not come: give it back.
    XInfo_RestoreResolution();
    mks->mode = MKS_MODE_WINDOWED;
    return false;
  }
  s->dgaActive = 1;
  if (!SVGAX_SetDGAGeometry(s, false)) {
    XInfo_DirectGraphicsOff(true);
    XInfo_RestoreResolution();
    s->dgaActive = 0;
    mks->mode = MKS_MODE_WINDOWED;
    return false;
  }
  mks->mode = MKS_MODE_FULL_SCREEN;
  s->fullScreen = 1;
  TellConsole(1);
  if (s->explicitUpdates) {
    s->pendingCount = 0;
    s->lastUpdateKind = 0;
    s->drawQueueLength = 0;
  }
  s->colormapDirty = 1;
  CopyScreen(true);
  return true;
}

void SVGALeave(bool forced) {
  SVGAState *s = SVGA();
  MKSState *mks = Core();
  XInfo *x = XInfo_Get();
  mks->mode = MKS_MODE_LEAVING;
  if (s->explicitUpdates) {
    if (s->drawQueueLength != 0) {
      SVGAX_ProcessQueue(s);
      s->drawQueueLength = 0;
    }
    s->pendingCount = 0;
    if (x->backend == XINFO_BACKEND_DGA2) {
      XFS_Ops()->dga2Sync(x->display, x->screen);
    } else {
      XSync(x->display, False);
    }
    s->lastUpdateKind = 0;
  }
  CopyScreen(false);
  XInfo_DirectGraphicsOff(false);
  XInfo_RestoreResolution();
  MKSX_Ungrab(false, true);
  mks->mode = forced ? MKS_MODE_FORCE_STOPPED : MKS_MODE_WINDOWED;
  s->dgaActive = 0;
  s->fullScreen = 0;
  TellConsole(0);
  s->colormapDirty = 1;
  SVGAX_Update(s, 0, 0, static_cast<int32_t>(s->reg[SVGA_REG_WIDTH]), static_cast<int32_t>(s->reg[SVGA_REG_HEIGHT]));
}

// The end of a VGA switch either way: the keys held so far belong to the screen left,
// and the terminal's LEDs show the guest's only while the guest has the terminal.
void CompleteVGASwitch(bool entering, bool forced) {
  MKSState *mks = Core();
  VTRecord *terminal = MKSVT_State()->terminal;
  if (entering) {
    MKSX_Ungrab(false, true);
    MKSKB_ReleaseAllKeys();
    if (terminal != nullptr) {
      MKSVT_State()->savedLEDs = VT_GetLEDs(terminal);
      VT_SetLEDs(terminal, mks->leds);
    }
    mks->mode = MKS_MODE_FULL_SCREEN;
    VGA()->onRealAdapter = 1;
    TellConsole(1);
    MKSVT_StartPump();
  } else {
    MKSVT_StopPump();
    MKSKB_ReleaseAllKeys();
    if (terminal != nullptr) VT_SetLEDs(terminal, MKSVT_State()->savedLEDs);
    mks->mode = forced ? MKS_MODE_FORCE_STOPPED : MKS_MODE_WINDOWED;
    VGA()->onRealAdapter = 0;
    TellConsole(0);
  }
}

bool VGAEnter(void) {
  VTRecord *terminal = MKSVT_State()->terminal;
  if (terminal == nullptr) return false;
  Core()->mode = MKS_MODE_ENTERING;
  VT_Enter(terminal, true);
  DVGA_SwitchState(VGA());
  CompleteVGASwitch(true, false);
  return true;
}

void VGALeave(bool forced) {
  VTRecord *terminal = MKSVT_State()->terminal;
  Core()->mode = MKS_MODE_LEAVING;
  DVGA_SwitchState(VGA());
  if (terminal != nullptr) VT_Leave(terminal, true);
  CompleteVGASwitch(false, forced);
}

// A switch signal counts only while the screens are up and input is not released.
bool TerminalSignalApplies(void) {
  const MKSState *mks = Core();
  return mks->mode != MKS_MODE_OFF && SVGA() != nullptr && VGA() != nullptr && DisplayActive() &&
         mks->releaseNesting <= 0;
}

// An enter that did not happen. A forced one comes from the QEL process (message 295):
// a peer's request that cannot be met is refused with a line, it does not end us.
void EnterStopped(bool force) {
  if (force) {
    Log_Warning("MKS: forced full-screen switch refused in state %d (release nesting %d)\n",
                static_cast<int>(Core()->mode), Core()->releaseNesting);
  }
}

}  // namespace

void MKS_FullScreen(int32_t enter, int32_t force) {
  MKSState *mks = Core();
  if (mks->mode == MKS_MODE_OFF || !MKS_HasDisplay() || SVGA() == nullptr || VGA() == nullptr || !DisplayActive() ||
      XInfo_Get()->display == nullptr) {
    if (enter) EnterStopped(force != 0);
    return;
  }
  // A failed wait looks at the state once more (it may have changed while we waited),
  // and then gives up: a state that keeps failing the wait must not keep us here.
  for (bool retried = false;; retried = true) {
    const bool svga = SVGAShown();
    if (enter) {
      if (mks->releaseNesting > 0) return EnterStopped(force != 0);
      if (mks->mode == MKS_MODE_FULL_SCREEN) return;
      if (mks->mode == MKS_MODE_FORCE_STOPPED) {
        Log_Message("MKS force stopped\n");
        return EnterStopped(force != 0);
      }
      if (mks->mode == MKS_MODE_LEAVING || mks->mode == MKS_MODE_ENTERING) {
        // Only a nested dispatch during a wait gets here; its wait could never pass the
        // state check, so it ends here as a stopped enter.
        Log_Message("MKS attempting to switch to full-screen mode in state %d\n", static_cast<int>(mks->mode));
        return EnterStopped(force != 0);
      }
      if (!Available(svga)) return EnterStopped(force != 0);
    } else {
      if (mks->mode == MKS_MODE_WINDOWED || mks->mode == MKS_MODE_FORCE_STOPPED) return;
      if (mks->mode != MKS_MODE_FULL_SCREEN) {
        Log_Message("MKS attempting to switch from full-screen mode in state %d\n", static_cast<int>(mks->mode));
        PANIC_BUG(kTag, 1);
      }
    }
    const WaitResult wait = MKSFullScreenWait(enter != 0, svga, force != 0);
    if (!wait.ok) {
      if (!retried) continue;
      if (enter) EnterStopped(force != 0);
      return;
    }
    bool switched = true;
    if (svga) {
      SVGAUI_CursorOff();
      if (enter) {
        switched = SVGAEnter();
      } else {
        SVGALeave(wait.timedOut);
      }
      SVGAUI_RestoreCursor();
    } else if (enter) {
      switched = VGAEnter();
    } else {
      VGALeave(wait.timedOut);
    }
    if (wait.locked) Poll_SharedLockRelease(svga ? &SVGA()->lock : &VGA()->lock);
    if (enter && !switched) {
      Msg_PostLocal(MSG_ERROR, "msg.mks.fullScreenSwitchFailed", "Failed to switch to full-screen %sVGA mode.\n",
                    svga ? "S" : "");
      return EnterStopped(force != 0);
    }
    return;
  }
}

void MKSFullScreen_TerminalAcquired(VTRecord *terminal, void *) {
  MKSState *mks = Core();
  if (!TerminalSignalApplies()) return VT_HandBack(terminal);
  if (mks->mode == MKS_MODE_FULL_SCREEN) return VT_AckAcquire(terminal);
  if (mks->mode != MKS_MODE_WINDOWED) {
    Log_Message("MKS caught acquire signal in state %d\n", static_cast<int>(mks->mode));
    return VT_HandBack(terminal);
  }
  // The user came to our terminal: the guest's VGA screen takes it, when it can.
  if (SVGAShown() || !Available(false)) return VT_HandBack(terminal);
  const WaitResult wait = MKSFullScreenWait(true, false, false);
  if (!wait.ok) return VT_HandBack(terminal);
  mks->mode = MKS_MODE_ENTERING;
  DVGA_SwitchState(VGA());
  CompleteVGASwitch(true, false);
  VT_AckAcquire(terminal);
  if (wait.locked) Poll_SharedLockRelease(&VGA()->lock);
}

void MKSFullScreen_TerminalReleased(VTRecord *terminal, void *) {
  MKSState *mks = Core();
  if (!TerminalSignalApplies()) return VT_AllowRelease(terminal);
  if (SVGAShown()) {
    VT_AllowRelease(terminal);
    MKS_FullScreen(1, 0);
    return;
  }
  if (mks->mode != MKS_MODE_FULL_SCREEN) {
    if (mks->mode != MKS_MODE_WINDOWED) {
      Log_Message("MKS caught release signal in state %d\n", static_cast<int>(mks->mode));
    }
    return VT_AllowRelease(terminal);
  }
  // The user leaves our terminal: the host's adapter state goes back before the kernel
  // shows the other terminal.
  const WaitResult wait = MKSFullScreenWait(false, false, false);
  if (!wait.ok) return VT_AllowRelease(terminal);
  mks->mode = MKS_MODE_LEAVING;
  DVGA_SwitchState(VGA());
  CompleteVGASwitch(false, false);
  VT_AllowRelease(terminal);
  if (wait.locked) Poll_SharedLockRelease(&VGA()->lock);
}
