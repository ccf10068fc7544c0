// The display core's virtual terminal and host mouse of full-screen VGA: preparing them,
// reading them while the guest runs full screen on the terminal, and the bell there.
#include "display/mksvt.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "display/mkscore.h"
#include "display/mkskb.h"
#include "display/svga.h"
#include "display/xinfo.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "ipc/config.h"
#include "ipc/qelfer.h"

namespace {

// Reads a terminal's raw keyboard and a host mouse for the guest while it shows its VGA screen
// full screen. MKS_PrepareFullScreenVGA fills terminalState with a terminal and an open mouse, and
// the pump then looks at both pointers on every round. MKSVT_Init comes first, as it hooks the raw
// keyboard up to the scan-code layer. Power-off closes the mouse but keeps the terminal for the
// next preparation.
constexpr int kMsgSetVTNumber = 377;
constexpr int64_t kPumpPeriodUS = 10000;

MKSVTState terminalState = {nullptr, nullptr, 0, false};

// The mode is tested on every round, so the pump may stay registered while another screen is
// shown; it then reads nothing.
void MKSVTPump(void *) {
  if (!MKSVT_FullScreenVGA()) return;
  if (terminalState.terminal != nullptr) VT_PumpKeyboard(terminalState.terminal);
  if (terminalState.mouse != nullptr) HostMouse_Read(terminalState.mouse);
}

char *MKSVTFromConfig(const char *key, const char *defaultValue) {
  return Config_GetString(defaultValue, "%s", key);
}
MKSVTConfigFn configSource = MKSVTFromConfig;

// "autodetect" (in any case) and an empty value name nothing.
char *MKSVTConfigValue(const char *key, bool isType) {
  // A missing type comes back as the default "autodetect", so unset and explicitly autodetected
  // keys both end as NULL. The caller frees a string that is returned.
  char *value = configSource(key, isType ? "autodetect" : "");
  if (value != nullptr && (value[0] == '\0' || (isType && strcasecmp(value, "autodetect") == 0))) {
    free(value);
    value = nullptr;
  }
  return value;
}

}  // namespace

MKSVTState *MKSVT_State(void) { return &terminalState; }

void MKSVT_SetConfigSource(MKSVTConfigFn lookup) { configSource = lookup != nullptr ? lookup : MKSVTFromConfig; }

bool MKSVT_Init(void) {
  // The raw keyboard of our terminal goes to the scan-code layer; the rest is VT's own.
  const VTHooks hooks = {nullptr, nullptr, nullptr, MKSKB_RawScancodes};
  VT_SetHooks(&hooks);
  return VT_Init();
}

void MKSVT_Exit(void) {
  // The pump uses the terminal and mouse pointers, so it stops before either goes away.
  MKSVT_StopPump();
  MKSVT_PowerOff();
  if (terminalState.terminal != nullptr) VT_Free(terminalState.terminal);
  terminalState.terminal = nullptr;
  VT_Exit();
}

void MKSVT_PowerOff(void) {
  MKSVT_StopPump();
  if (terminalState.mouse != nullptr) HostMouse_Close(terminalState.mouse);
  terminalState.mouse = nullptr;
}

bool MKS_PrepareFullScreenVGA(void) {
  const XInfo *x = XInfo_Get();
  if (!x->isLocal) return false;
  if (terminalState.terminal == nullptr) {
    terminalState.terminal = VT_Alloc(MKSFullScreen_TerminalAcquired, MKSFullScreen_TerminalReleased, nullptr);
    if (terminalState.terminal == nullptr) {
      Msg_Append("msg.mks.vtAllocFailed", "Unable to allocate virtual terminal for full-screen VGA.\n");
      return false;
    }
  }
  IPCThread *ui = MKS_GetUIThread();
  // Sent on every preparation, also when the terminal is reused from an earlier one.
  if (ui != nullptr) QELfer_Send(kMsgSetVTNumber, ui, VT_Number(terminalState.terminal));

  char *type = MKSVTConfigValue("mouse.hostType", true);
  char *device = MKSVTConfigValue("mouse.fileName", false);
  // The X server's settings step in only when neither key is configured. With a device set but the
  // type left to autodetection, type stays NULL and the preparation fails below.
  if (type == nullptr && device == nullptr && x->mouseValid) {
    if (x->mouseTypeName != nullptr) type = strdup(x->mouseTypeName);
    if (!x->mouse.device.empty()) device = strdup(x->mouse.device.c_str());
  }
  bool ok = true;
  if (type == nullptr || device == nullptr) {
    if (type == nullptr && x->mouseValid && x->mouseTypeName == nullptr) {
      Msg_Append("msg.mks.unknownXF86MiscMouseType", "X server returned an unknown mouse type of %d.\n",
                 x->mouse.type);
    }
    Msg_Append("msg.mks.noMouseTypeOrDevice",
               "Failed to autodetect the mouse type.\nPlease set the mouse type and device using the\n"
               "configuration editor to enable full screen mode\nfor your virtual machine.\n\n");
    ok = false;
  } else {
    // The mouse of an earlier preparation is closed first, so the state never holds two.
    if (terminalState.mouse != nullptr) HostMouse_Close(terminalState.mouse);
    terminalState.mouse = HostMouse_Open(device, type);
    if (terminalState.mouse == nullptr) {
      Msg_Append("msg.mks.mouseOpenFailed", "Unable to open host mouse device for full-screen VGA.\n");
      ok = false;
    }
  }
  free(type);
  free(device);
  // Without a type or device, a mouse left from an earlier preparation is still open here; closing
  // it makes this failure leave none. The terminal stays allocated.
  if (!ok && terminalState.mouse != nullptr) {
    HostMouse_Close(terminalState.mouse);
    terminalState.mouse = nullptr;
  }
  return ok;
}

bool MKSVT_FullScreenVGA(void) {
  const MKSState *mks = MKS_State();
  const SVGAState *s = SVGAUI_Module()->state != nullptr ? SVGAUI_Module()->state : mks->svgaState;
  return mks->mode == MKS_MODE_FULL_SCREEN && s != nullptr && s->reg[SVGA_REG_ENABLE] == 0;
}

void MKSVT_StartPump(void) {
  // The flag keeps the callback registered once at most, however often the pump is started.
  if (terminalState.pumping) return;
  Poll_CallbackRealTime(MKSVTPump, nullptr, kPumpPeriodUS, true);
  terminalState.pumping = true;
}

void MKSVT_StopPump(void) {
  if (!terminalState.pumping) return;
  Poll_CallbackRealTimeRemove(MKSVTPump, nullptr, true);
  terminalState.pumping = false;
}

bool MKSVT_Beep(int32_t on, int32_t tone) {
  if (terminalState.terminal == nullptr) return false;
  VT_Beep(terminalState.terminal, on, 0, tone);
  return true;
}
