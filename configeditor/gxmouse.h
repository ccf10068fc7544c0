// GXMouse: the mouse page of the configuration editor.
//
// Owns the page record of the host mouse settings (its protocol and the device it is read
// from, or automatic detection), its outline entry "mouse" and its panel. The type read
// from the QEL process is matched against our own table; an unknown one is reported and
// never written back unless the user picks a row.
#pragma once

#include <X11/Intrinsic.h>

struct GuiHostState;
struct ConfigEditor;
struct ConfigMousePage;

ConfigMousePage *GXMouse_CreatePage(GuiHostState *host, ConfigEditor *editor, Widget container, Widget parentEntry,
                                    Widget detail, Widget dialog);
bool GXMouse_IsModified(const ConfigMousePage *page);
// The code of a host mouse type name or alias, without regard to case; -1 when none.
int GXMouse_TypeCode(const char *name);
// The canonical name of a code (0..6), NULL outside.
const char *GXMouse_CanonicalName(int code);
