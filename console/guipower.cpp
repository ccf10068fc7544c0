/*
 * Controls the virtual machine's power from the window. The GX_ handlers mostly send requests to
 * the QEL or MKS thread and leave the power state alone; GuiHost_AppStateCallback sets it when a
 * report comes back. The shared record `power` holds what must outlast one call, such as the sleep
 * flags and a power-on or restore waiting for a later report. After a known state the callback
 * runs GuiHost_UpdateSensitivity, which works out the menu and toolbar again from that record and
 * the host state.
 */
#include "console/guipower.h"

#include <cstdlib>
#include <string>

#include "console/guidevices.h"
#include "console/guieditor.h"
#include "console/guihost.h"
#include "console/guimain.h"
#include "console/guimenu.h"
#include "console/guiqueue.h"
#include "console/guisuper.h"
#include "console/guiwizard.h"
#include "console/gxutil.h"
#include "ipc/appstate.h"
#include "ipc/config.h"
#include "foundation/dlg.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/preference.h"
#include "foundation/slavewalk.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kMKSRequestFullScreen = 294;
constexpr int kMKSGrab = 296;
constexpr int kMKSKBSendControlAltDelete = 299;
constexpr int kAPMGUIRequestSuspend = 440;
constexpr int kAPMRequestResume = 441;
constexpr int kConfigFileWasModified = 498;
constexpr int kMainSaveConfig = 533;
constexpr int kCheckpointSaveAsCheckpoint = 475;
constexpr int kMainFileOpen = 534;
constexpr int kQELRequestPowerOn = 583;
constexpr int kQELRequestPowerOff = 584;
constexpr int kQELRequestReset = 585;

constexpr const char *kClickResume = "Click Resume to start execution.";
constexpr const char *kClickPowerOn = "Click Power On to start execution.";

// The single instance starts all false and empty, so the first full sensitivity pass finds
// toolsKnown false and reads the tools flag. suspendedToDisk and checkpointed change only with a
// report from machine 1 and never hold together, since both are compared with the same value.
struct PowerState {
  bool suspendedToDisk;
  bool checkpointed;
  bool pendingPowerOn;
  bool modalDone;
  bool powerOnModulesUp;
  bool configKnown;
  // "toolsFloppyInserted" changes only with the QEL process's tool-install and state
  // messages; asking it on every sensitivity pass would be one call per pass.
  bool toolsInserted;
  bool toolsKnown;
  std::string pendingRestore;  // Instant Restore path to open at the power-off
};
PowerState power;

GuiHostState *St() { return GuiHost_State(); }

bool On() { return St()->powerState == GUIHOST_POWER_ON; }

void RefreshToolsInserted(void) {
  power.toolsInserted = GuiMain_GetQELThread() && Config_GetBool(false, "toolsFloppyInserted");
  power.toolsKnown = true;
}

// NULL keeps the present status line, while an empty string replaces it; GUI_STATE_ON uses that to
// blank the line.
void SetStatus(const char *text) {
  if (text) GuiHost_SetStatusText(text);
}

void SetLabel(Widget w, const char *text) {
  if (!w) return;
  XmString s = XmStringCreateLocalized(const_cast<char *>(text));
  XtVaSetValues(w, XmNlabelString, s, NULL);
  XmStringFree(s);
}

void ShowEntry(const char *name, bool shown, bool sensitive) {
  Widget w = GuiHost_MenuItem(name);
  if (w) GuiHost_ShowWidget(w, shown, sensitive);
}

void SensitiveEntry(const char *name, bool sensitive) {
  Widget w = GuiHost_MenuItem(name);
  if (w) XtSetSensitive(w, sensitive);
}

void ToolButton(GuiHostToolbarSlot slot, bool sensitive) {
  GXToolbarButton *b = St()->toolbarButtons[slot];
  if (b) GX_ToolbarButtonSetSensitive(b, sensitive);
}

}  // namespace

void GuiHost_SetConfigKnown(bool known) { power.configKnown = known; }

// The first match wins, and busy hides the power state: a machine that is on and busy gives
// GUI_SENSE_BUSY, not GUI_SENSE_ON. One still powering on, with no busy or sleep flag set, counts
// as GUI_SENSE_OFF.
uint32_t GuiHost_SensitivityState(void) {
  GuiHostState *st = St();
  if (On() && !st->busy) return GUI_SENSE_ON;
  if (st->busy) return GUI_SENSE_BUSY;
  if (power.suspendedToDisk) return GUI_SENSE_SUSPENDED;
  return power.checkpointed ? GUI_SENSE_CHECKPOINTED : GUI_SENSE_OFF;
}

void GuiHost_UpdateSensitivity(void) {
  GuiHostState *st = St();
  if (!st || !st->shell) return;
  uint32_t state = GuiHost_SensitivityState();
  // The mask rules run before the calls below, so for a widget covered by both, the specific
  // condition here has the last word.
  GuiHost_ApplySensitivity(state);
  const int32_t type = st->qelType;
  const bool remote = GuiMain_IsRemote();
  const bool on = On();
  const bool busy = st->busy;
  // The remote set-up names its configuration when it connects; the local one learns it
  // from the QEL process's paths.
  const bool modified = GuiHost_EditorIsModified();
  const bool hasConfig = power.configKnown || Gui_HasConfigFile() || modified;
  // The checkpointed flag follows machine 1's reports, not the power state, so it can still be set
  // while the machine runs; the test for off keeps it from offering Resume then.
  const bool checkpointedOff = power.checkpointed && !on;
  const bool type134 = type == 1 || type == 3 || type == 4;
  const bool type34 = type == 3 || type == 4;

  ShowEntry("New", !remote && type134, (state & (GUI_SENSE_OFF | GUI_SENSE_SUSPENDED | GUI_SENSE_CHECKPOINTED)) != 0);
  ShowEntry("Wizard", !remote && type134, (state & (GUI_SENSE_OFF | GUI_SENSE_SUSPENDED | GUI_SENSE_CHECKPOINTED)) != 0);
  ShowEntry("suspended", !remote && type134, GuiDevices_RecentCount(1) > 0);
  ShowEntry("Suspend VM", type34, on && !busy);
  ShowEntry("Resume VM", type34, busy || power.suspendedToDisk || checkpointedOff);
  ShowEntry("About", true, !(remote && type == 0));
  ShowEntry("Info", type == 1 || type == 4, true);
  ShowEntry("Memory", type34, true);
  ShowEntry("Support", type == 1 || type == 4, true);

  GXToolbarButton *suspend = st->toolbarButtons[GUIHOST_TOOL_SUSPEND];
  if (suspend) {
    GuiHost_ShowWidget(GX_ToolbarButtonWidget(suspend), type == 2 || type34, true);
    bool resume = busy || power.suspendedToDisk || checkpointedOff;
    // Toggling flips the button, so it happens only when the shown state differs from the wanted
    // one. A machine that is on and busy wants 1: a button at 0 is flipped, and the next pass
    // finds 1 and leaves it.
    if (GX_ToolbarButtonGetState(suspend) != (resume ? 1 : 0)) GX_ToolbarButtonToggle(suspend);
    GX_ToolbarButtonSetSensitive(suspend, on || power.suspendedToDisk || checkpointedOff);
  }

  // Power needs a configuration and a machine that is neither busy nor asleep; a sleeping one is
  // started through Resume. The test holds for a running machine too, where the same button powers
  // it off.
  bool powerSensitive = hasConfig && !busy && !power.suspendedToDisk && !checkpointedOff;
  Widget powerEntry = GuiHost_MenuItem("Power On");
  SetLabel(powerEntry, on ? st->powerOffLabel : st->powerOnLabel);
  if (powerEntry) XtSetSensitive(powerEntry, powerSensitive);
  GXToolbarButton *powerButton = st->toolbarButtons[GUIHOST_TOOL_POWER];
  if (powerButton) {
    if (GX_ToolbarButtonGetState(powerButton) != (on ? 1 : 0)) GX_ToolbarButtonToggle(powerButton);
    GX_ToolbarButtonSetSensitive(powerButton, powerSensitive);
  }

  if (!power.toolsKnown) RefreshToolsInserted();
  SetLabel(GuiHost_MenuItem("Install Tools"), hasConfig && power.toolsInserted ? "Cancel Halvex Tools Install"
                                                                               : "Halvex Tools Install...");
  SensitiveEntry("Save", hasConfig && modified);
  SensitiveEntry("Save As", hasConfig);
  SensitiveEntry("Checkpoint As", on || power.suspendedToDisk);
  bool fullScreen = on && !busy && !remote;
  SensitiveEntry("Full Screen", fullScreen);
  ToolButton(GUIHOST_TOOL_FULLSCREEN, fullScreen);
  SensitiveEntry("Devices", on && !busy && GuiDevices_DeviceCount() > 0);
  SensitiveEntry("recent", !on && GuiDevices_RecentCount(0) > 0);
  Widget restore = GuiHost_MenuItem("suspended");
  if (restore && XtIsManaged(restore)) XtSetSensitive(restore, GuiDevices_RecentCount(1) > 0);
  ToolButton(GUIHOST_TOOL_RESET, on);
  ToolButton(GUIHOST_TOOL_GRAB, on && !busy);
}

// The machine number selects extra work: 1 updates the sleep flags, 2 releases a waiting power-on,
// 0 makes the tools answer stale. The switch then handles the state value whichever machine sent
// it.
void GuiHost_AppStateCallback(int machine, int32_t, int32_t newState, void *) {
  GuiHostState *st = St();
  if (machine == 1) {
    power.suspendedToDisk = newState == GUI_STATE_SUSPENDED;
    power.checkpointed = newState == GUI_STATE_CHECKPOINTED;
  }
  if (machine == 2) {
    bool run = newState != GUI_STATE_NO_CONFIG && power.pendingPowerOn;
    // The flag is cleared before GX_PowerOn runs, because its reload choice sets the flag again
    // and clearing it afterwards would lose that wait. With GUI_STATE_NO_CONFIG the wait is
    // dropped and nothing starts.
    power.pendingPowerOn = false;
    if (run) GX_PowerOn(nullptr, nullptr, nullptr);
  }
  const char *status = nullptr;
  switch (newState) {
    case GUI_STATE_OFF:
      st->powerState = GUIHOST_POWER_OFF;
      GuiHost_DestroyLEDs();
      // A sleeping machine still holds its devices; a stopped one holds none.
      GuiDevices_SetPanelStates(power.suspendedToDisk || power.checkpointed ? GUIDEVICE_CONNECTED
                                                                            : GUIDEVICE_UNREGISTERED,
                                false);
      GuiMain_PowerOnExit();
      status = power.suspendedToDisk || power.checkpointed ? kClickResume : kClickPowerOn;
      // Second half of an Instant Restore begun while a machine was running: with that one off,
      // the kept configuration is opened and the power-on left to machine 2's report. The path is
      // cleared only after the call, as c_str() points into it.
      if (!power.pendingRestore.empty()) {
        GuiHost_OpenConfig(power.pendingRestore.c_str());
        power.pendingRestore.clear();
        power.pendingPowerOn = true;
      }
      break;
    case GUI_STATE_POWERING_ON:
      GuiDevices_Clear();
      st->powerState = GUIHOST_POWERING_ON;
      status = "Powering on...";
      break;
    case GUI_STATE_ON:
      st->powerState = GUIHOST_POWER_ON;
      GuiMain_PowerOnInit();
      // Devices the machine did not name are in use by it.
      GuiDevices_SetPanelStates(GUIDEVICE_CONNECTED, true);
      status = "";
      break;
    case GUI_STATE_POWERING_OFF:
      st->currentSplash = st->central[0];
      if (st->powerState == GUIHOST_POWER_OFF) {
        GuiDevices_SetPanelStates(GUIDEVICE_UNREGISTERED, false);
        status = kClickPowerOn;
      }
      break;
    case GUI_STATE_CHECKPOINTED:
      st->currentSplash = st->central[3];
      GuiDevices_SetPanelStates(GUIDEVICE_CONNECTED, false);
      status = kClickResume;
      break;
    case GUI_STATE_SUSPENDED:
      st->currentSplash = st->central[2];
      GuiDevices_SetPanelStates(GUIDEVICE_CONNECTED, false);
      status = kClickResume;
      break;
    case 0:
    case GUI_STATE_NOT_SUSPENDED:
    case GUI_STATE_CONFIG_LOADED:
      break;
    case GUI_STATE_NO_CONFIG:
      st->currentSplash = st->central[0];
      status = "Select File -> Wizard (or New, Open, Open Recent) to begin.";
      break;
    case GUI_STATE_CONFIG_MODIFIED:
      status = kClickPowerOn;
      break;
    default:
      // The value comes from the QEL process: an unknown one is logged, not fatal.
      Log_Message("Unknown application state %d of machine %d ignored\n", newState, machine);
      return;
  }
  SetStatus(status);
  // The tools floppy goes in and out only around the power state (and with message 354).
  if (machine == 0) power.toolsKnown = false;
  GuiHost_ShowVmOrSplash(On());
  // This has to follow the reset of toolsKnown, so that the pass reads the tools flag anew after a
  // machine 0 report.
  GuiHost_UpdateSensitivity();
}

// Brings the power-on modules up once; a call while they are up returns true without walking the
// table again. poweredOn is set only after the walk succeeds. False means that a power-off was
// requested instead.
bool GuiMain_PowerOnInit(void) {
  if (power.powerOnModulesUp) return true;
  if (Slave_WalkTable(GuiMain_PowerOnModules(), true, nullptr)) {
    power.powerOnModulesUp = true;
    ProcessGlobals_Get()->poweredOn = true;
    return true;
  }
  // The mask selects role bits 16, 17, 19 and 21. A thread holding none of them ends the process;
  // one holding any, for example 0x20000, goes on to ask the QEL thread for a power-off.
  if ((IPC_MyThreadRoleSet() & 0x2b0000u) == 0) {
    Log_Message("Failed to poweron from remote UI -- QEL keeps running\n");
    exit(1);
  }
  QELfer_Send(kQELRequestPowerOff, GuiMain_GetQELThread());
  return false;
}

// Does nothing unless the modules are up, so GUI_STATE_OFF can call it on each report, even when
// the machine never started.
void GuiMain_PowerOnExit(void) {
  if (!power.powerOnModulesUp) return;
  Slave_WalkTable(GuiMain_PowerOnModules(), false, nullptr);
  power.powerOnModulesUp = false;
  ProcessGlobals_Get()->poweredOn = false;
}

void GX_PowerToggle(Widget, XtPointer, XtPointer) {
  if (On()) {
    GX_PowerOff();
  } else {
    GX_PowerOn(nullptr, nullptr, nullptr);
  }
  GuiHost_UpdateSensitivity();
}

void GX_PowerOn(Widget, XtPointer, XtPointer) {
  if (On()) Log_Message("GX_PowerOn VM Restarting\n");
  if (GuiHost_EditorIsModified()) {
    Msg_Hint(true, "hint.gui.poweron", MSG_HINT_OK,
             "Your configuration has not been saved.  You may save it at any time using the `Save' or `Save As...' "
             "entries in the `File' menu.\n");
  }
  bool modified = false;
  // `modified` starts false and is filled by the reply, so the question appears only after a
  // successful send that reports a change; a failed send goes straight on to the power-on.
  if (QELfer_Send(kConfigFileWasModified, GuiMain_GetQELThread(), &modified) == QELFER_OK && modified) {
    static const MsgButton kButtons[] = {{"ReloadMsg", "Reload and Continue"},
                                         {"ContinueMsg", "Continue"},
                                         {"CancelMsg", "Cancel"},
                                         {nullptr, nullptr}};
    int answer = Msg_Question(kButtons, "powerOnModifiedMsg",
                              "Your configuration file was modified by another program.  Action?\n");
    // Answers are button indexes: 0 reloads, 1 continues, 2 cancels. A negative one, from closing
    // the dialog, counts as cancel.
    if (answer == 2 || answer < 0) return;
    // The returned path is freed here. Without one, a reload falls through to the power-on with
    // the configuration as it stands.
    char *path = answer == 0 ? Gui_GetConfigPath() : nullptr;
    if (path) {
      // The power-on follows once the QEL process reports the configuration again.
      power.pendingPowerOn = true;
      GuiHost_OpenConfig(path);
      free(path);
      return;
    }
    if (answer == 0) Log_Message("GX_PowerOn: no configuration path to reload; continuing\n");
  }
  QELfer_Send(kQELRequestPowerOn, GuiMain_GetQELThread());
}

void GX_PowerOff(void) {
  int answer = Dlg_Hint(true, "hint.gui.poweroff");
  // Answer 1 is Cancel and leaves everything as it was. Otherwise only busy changes here;
  // powerState waits for the report.
  if (answer == 1) return;
  St()->busy = false;
  QELfer_Send(kQELRequestPowerOff, GuiMain_GetQELThread());
}

void GX_Reset(Widget, XtPointer, XtPointer) {
  int answer = Msg_Hint(true, "hint.gui.reset", MSG_HINT_OKCANCEL,
                        "This will turn your virtual machine off, then on.\n\nClick OK to reset, Cancel to "
                        "cancel.\n");
  if (answer == 1) return;
  St()->busy = false;
  power.modalDone = true;
  QELfer_Send(kQELRequestReset, GuiMain_GetQELThread());
  GuiDevices_Clear();
}

// With no machine on, the configuration is opened at once, unless the save question is cancelled.
// A running machine must be suspended first, so the path is kept and GUI_STATE_OFF continues with
// it. path must not be NULL, as both branches copy it into a std::string.
void GuiPower_InstantRestore(const char *path) {
  if (!On()) {
    // The question runs the poll loop, where a new recent list may free the caller's path.
    const std::string kept = path;
    if (!GuiHost_AskSaveChanges()) return;
    GuiHost_OpenConfig(kept.c_str());
    power.pendingPowerOn = true;
    return;
  }
  power.pendingRestore = path;
  GX_Suspend();
}

void GX_SuspendResume(Widget, XtPointer, XtPointer) {
  if (!St()->busy && !power.suspendedToDisk && !power.checkpointed) {
    GX_Suspend();
  } else {
    GX_Resume();
  }
}

void GX_Suspend(void) {
  if (!On()) {
    Msg_Post(MSG_INFO, "msg.suspend.novm", "Suspend not done: VM is not running.\n");
    return;
  }
  QELfer_Send(kAPMGUIRequestSuspend, GuiMain_GetQELThread(), (int32_t)0);
}

// A suspended or checkpointed machine goes through GX_PowerOn, with its questions; otherwise the
// QEL thread is asked to resume. busy is cleared before the sensitivity pass, which would
// otherwise still offer Resume because of it.
void GX_Resume(void) {
  St()->busy = false;
  power.modalDone = true;
  GuiHost_ShowVmOrSplash(true);
  GuiHost_UpdateSensitivity();
  if (power.suspendedToDisk || power.checkpointed) {
    GX_PowerOn(nullptr, nullptr, nullptr);
  } else {
    QELfer_Send(kAPMRequestResume, GuiMain_GetQELThread());
  }
}

// Display requests go to the MKS thread and are dropped without notice when there is none, as in
// the two handlers below.
void GX_CtrlAltDel(Widget, XtPointer, XtPointer) {
  if (GuiMain_GetMKSThread()) QELfer_Send(kMKSKBSendControlAltDelete, GuiMain_GetMKSThread(), (int32_t)0);
}

void GX_Grab(Widget, XtPointer, XtPointer) {
  if (GuiMain_GetMKSThread()) QELfer_Send(kMKSGrab, GuiMain_GetMKSThread(), (int32_t)0);
}

void GX_FullScreen(Widget, XtPointer, XtPointer) {
  if (GuiMain_GetMKSThread()) {
    QELfer_Send(kMKSRequestFullScreen, GuiMain_GetMKSThread(), "msg.guix.fullScreenNotAvailable",
                "Can't switch to full-screen mode.\n");
  }
}

void GX_ShowAllHints(Widget, XtPointer, XtPointer) { Preference_ResetHints(); }

void GX_FileNew(Widget, XtPointer, XtPointer) {
  GuiHost_CreateConfigEditor();
  if (GuiHost_AskSaveChanges()) GuiHost_OpenConfig(nullptr);
}

void GX_FileOpen(Widget, XtPointer, XtPointer) {
  // Nothing is opened here; once the save question is settled, the QEL thread gets the request.
  if (GuiHost_AskSaveChanges()) QELfer_Send(kMainFileOpen, GuiMain_GetQELThread());
}

void GX_Wizard(Widget, XtPointer, XtPointer) { GuiHost_RunWizard(St()->qelType); }

void GX_Save(Widget, XtPointer, XtPointer) {
  QELfer_Send(kMainSaveConfig, GuiMain_GetQELThread(), (const char *)nullptr, (int32_t)0);
}

void GX_CheckpointAs(Widget, XtPointer, XtPointer) {
  if (GuiMain_GetQELThread()) QELfer_Send(kCheckpointSaveAsCheckpoint, GuiMain_GetQELThread());
}

// The tools flag is read again before the sensitivity pass, because that pass labels the Install
// Tools entry from the stored value and would otherwise show the old one.
void GuiHost_ToolInstallCallback(int32_t) {
  GuiDevices_RunToolInstallHook();
  RefreshToolsInserted();
  GuiHost_UpdateSensitivity();
}
