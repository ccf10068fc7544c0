// GuiDevices: the menus the QEL process fills: the two recent-configuration lists under
// File and the configurable devices under Devices; and the device panels, the editor's
// pages that show one connectable device each.
//
// Owns the kept names of both lists (at most GUIDEVICES_MAX_RECENT each), the device
// list (at most GUIDEVICES_MAX_DEVICES) and the device-panel rows (at most
// GUIDEVICES_MAX_PANELS); a peer that sends more has the rest dropped with a log line.
// A panel row points at its page's connection-state word, which this module writes as
// the QEL process reports the device and the machine's power state. The editor sits above
// the console: what the console needs of it comes through console/guieditor.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>
#include <span>

constexpr int GUIDEVICES_MAX_RECENT = 8;
constexpr int GUIDEVICES_MAX_DEVICES = 64;
constexpr int GUIDEVICES_LABEL_SIZE = 500;  // 499 characters and the NUL
constexpr int GUIDEVICES_MAX_PANELS = 52;

// A device panel's connection-state word: what the running machine says of the device.
enum GuiDevicePanelState : int32_t {
  GUIDEVICE_CONNECTED = 0,      // connected to a host resource: the panel is not editable
  GUIDEVICE_NOT_CONNECTED = 1,  // registered, not connected: editable but for presence
  GUIDEVICE_UNREGISTERED = 2,   // no running machine has named it: everything editable
};

typedef void (*GuiDevicePanelPopupFn)(void *clientData);


// Handlers.
void GuiHost_SetMRU(int32_t list, std::span<const char *const> names);      // 360
void GuiHost_RegisterConfigurableDevice(const char *name);                    // 361
void GuiHost_Connect(const char *device, const char *resource);              // 362
void GuiHost_PopupDevicePanel(const char *name);                              // 406
void GuiHost_FileOpen(void);                                                  // 387
void GuiHost_FileNew(void);                                                   // 388

// A row for a page's panel; *stateWord becomes GUIDEVICE_UNREGISTERED, or what the machine's
// state would have made it when the machine already runs. The name is copied; stateWord,
// the widgets and clientData must live as long as the editor.
void GuiHost_RegisterDevicePanel(const char *name, Widget entry, Widget parentEntry, Widget container,
                                 GuiDevicePanelPopupFn popupFn, int32_t *stateWord, void *clientData);
int GuiDevices_PanelCount(void);
// Every panel's state word, or every unmarked one's (a panel is marked once the QEL
// process names its device), becomes state.
void GuiDevices_SetPanelStates(int32_t state, bool onlyUnmarked);
void GuiDevices_ClearPanelMarks(void);
// The editor's QEL-type change (the Ethernet page's list of connection types).
void GuiDevices_QELTypeChanged(int32_t type);

// The floppy page's function run for GuiHost_ToolInstallCallback (354).
void GuiHost_SetToolInstallHook(void (*fn)(void *client), void *client);
void GuiDevices_RunToolInstallHook(void);
// File "New": a new configuration, once the editor's unsaved changes are dealt with.

int GuiDevices_RecentCount(int list);
const char *GuiDevices_Recent(int list, int index);
int GuiDevices_DeviceCount(void);
// Empties the Devices menu (at power-on and reset).
void GuiDevices_Clear(void);
// Sends Main_OpenConfig (path, 1); a NULL path asks for a new configuration.
void GuiHost_OpenConfig(const char *path);
