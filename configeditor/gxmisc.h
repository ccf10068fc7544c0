// GXMisc: the Memory, Guest OS and Misc entries of the configuration editor.
//
// Owns one record with a sub-record per entry (each beginning like a ConfigPage), their
// panels, the values read from the QEL process and one dirty flag per entry: a change of
// any option of an entry writes every key of that entry. The memory bounds come from the
// QEL process (hostile): the scale takes them only within the limits below.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>

struct GuiHostState;
struct ConfigEditor;
struct ConfigMisc;

ConfigMisc *GXMisc_CreatePages(GuiHostState *host, ConfigEditor *editor, Widget container, Widget parentEntry,
                               Widget detail, Widget dialog);

// The memory scale's steps: a value moved to its multiple of 4 (remainder 1 or 2 down,
// 3 up); a maximum raised to the next multiple of 4, and the scale multiple a tenth of it
// raised the same way.
int32_t GXMisc_RoundMemory(int32_t mb);
int32_t GXMisc_ScaleMaximum(int32_t maxMB);
int32_t GXMisc_ScaleMultiple(int32_t maximum);
// The guest OS row of a configuration value, searched from the last row without regard
// to case; -1 when none.
int GXMisc_GuestOSIndex(const char *value);

void GuiHost_SetMemoryInfo(int32_t hostMB, int32_t maxMB);  // 395
