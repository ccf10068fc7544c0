// GuiPower: the console's mirror of the virtual machine's power state.
//
// Owns the power state, the suspended-to-disk and checkpointed flags, the pending
// power-on, the busy flag's effect, the splash shown while the guest is not, the
// status text of each state, the walk of the power-on modules, and the sensitivity and
// visibility of every menu entry and toolbar button that depends on them. The power,
// suspend and resume actions that ask the QEL process live here too.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>

// Application-state values of the three machines.
enum GuiAppState : int32_t {
  GUI_STATE_OFF = 1870,
  GUI_STATE_POWERING_ON = 1871,
  GUI_STATE_ON = 1872,
  GUI_STATE_POWERING_OFF = 1873,
  GUI_STATE_CHECKPOINTED = 1874,
  GUI_STATE_SUSPENDED = 1875,
  GUI_STATE_NOT_SUSPENDED = 1876,
  GUI_STATE_NO_CONFIG = 1877,
  GUI_STATE_CONFIG_LOADED = 1878,
  GUI_STATE_CONFIG_MODIFIED = 1879,
};

// The sensitivity state bits.
constexpr uint32_t GUI_SENSE_ON = 1;
constexpr uint32_t GUI_SENSE_OFF = 2;
constexpr uint32_t GUI_SENSE_SUSPENDED = 4;
constexpr uint32_t GUI_SENSE_BUSY = 8;
constexpr uint32_t GUI_SENSE_CHECKPOINTED = 16;

void GuiHost_AppStateCallback(int machine, int32_t oldState, int32_t newState, void *clientData);
void GuiHost_UpdateSensitivity(void);
// The state bit of the current state.
uint32_t GuiHost_SensitivityState(void);
// A configuration is known to be loaded (the remote set-up's connection names one).
void GuiHost_SetConfigKnown(bool known);

bool GuiMain_PowerOnInit(void);
void GuiMain_PowerOnExit(void);

void GX_PowerToggle(Widget, XtPointer, XtPointer);
void GX_PowerOn(Widget, XtPointer, XtPointer);
void GX_PowerOff(void);
void GX_Reset(Widget, XtPointer, XtPointer);
void GX_SuspendResume(Widget, XtPointer, XtPointer);
void GX_Suspend(void);
void GX_Resume(void);
void GX_CtrlAltDel(Widget, XtPointer, XtPointer);
void GX_Grab(Widget, XtPointer, XtPointer);
void GX_FullScreen(Widget, XtPointer, XtPointer);
void GX_ShowAllHints(Widget, XtPointer, XtPointer);
void GX_FileNew(Widget, XtPointer, XtPointer);
void GX_FileOpen(Widget, XtPointer, XtPointer);
void GX_Wizard(Widget, XtPointer, XtPointer);
void GX_Save(Widget, XtPointer, XtPointer);
void GX_CheckpointAs(Widget, XtPointer, XtPointer);
// File "Instant Restore" > path: opened and powered on, or, while running, suspended first
// and opened at the power-off.
void GuiPower_InstantRestore(const char *path);

// Handler of message 354: the tools-install state changed.
void GuiHost_ToolInstallCallback(int32_t value);
