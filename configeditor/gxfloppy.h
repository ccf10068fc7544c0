// GXFloppy: the floppy drives page of the configuration editor.
//
// Owns the page record: the two drives with a local copy and a dirty flag of each value
// (installed, host device or image file, its name, start connected), their outline
// entries under the "floppy" group, the panel "floppy" that shows the selected drive, the
// image creation asked of the QEL process, and each drive's connection state. Values come
// from the QEL process (hostile): an unknown type falls back to the first row and names
// are cut to a bounded length.
//
// Connection state of a drive: 2 while the running machine has not registered it (powered
// off: everything may be edited), 1 registered and not connected (only Start Connected,
// Install and Remove are locked), 0 connected, or in use by a running, suspended or
// checkpointed machine that did not register it (nothing may be edited).
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>

struct GuiHostState;
struct ConfigEditor;
struct ConfigFloppyPage;

constexpr int GXFLOPPY_DRIVES = 2;

ConfigFloppyPage *GXFloppy_CreatePage(GuiHostState *host, ConfigEditor *editor, Widget container, Widget parentEntry,
                                      Widget detail, Widget dialog);
bool GXFloppy_IsModified(const ConfigFloppyPage *page);
// The tools floppy went in or out: drive 0 is read again and the configuration counts as
// modified.
void GXFloppy_ToolInstall(ConfigFloppyPage *page);

// Answer of the QEL process to an image creation (398).
void GuiHost_FloppyImageCreateDone(int32_t success);
