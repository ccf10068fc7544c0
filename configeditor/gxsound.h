// GXSound: the sound page of the configuration editor.
//
// Owns the page record of the one sound device (present, host device, start connected),
// its outline entry "sound" and its panel. The device path comes from the QEL process and
// is cut to a bounded length.
#pragma once

#include <X11/Intrinsic.h>

struct GuiHostState;
struct ConfigEditor;
struct ConfigSoundPage;

ConfigSoundPage *GXSound_CreatePage(GuiHostState *host, ConfigEditor *editor, Widget container, Widget parentEntry,
                                    Widget detail, Widget dialog);
bool GXSound_IsModified(const ConfigSoundPage *page);
