// GuiDevices: the menus the QEL process fills: the two recent-configuration lists under
// File and the configurable devices under Devices.
//
// Owns the kept names of both lists (at most GUIDEVICES_MAX_RECENT each) and the device
// list (at most GUIDEVICES_MAX_DEVICES); a peer that sends more has the rest dropped with
// a log line.
#pragma once

#include <cstdint>
#include <span>

constexpr int GUIDEVICES_MAX_RECENT = 8;
constexpr int GUIDEVICES_MAX_DEVICES = 64;
constexpr int GUIDEVICES_LABEL_SIZE = 500;  // 499 characters and the NUL

// Handlers.
void GuiHost_SetMRU(int32_t list, std::span<const char *const> names);      // 360
void GuiHost_RegisterConfigurableDevice(const char *name);                    // 361
void GuiHost_Connect(const char *device, const char *resource);              // 362

int GuiDevices_RecentCount(int list);
const char *GuiDevices_Recent(int list, int index);
int GuiDevices_DeviceCount(void);
// Empties the Devices menu (at power-on and reset).
void GuiDevices_Clear(void);
// Sends Main_OpenConfig (path, 1); a NULL path asks for a new configuration.
void GuiHost_OpenConfig(const char *path);
