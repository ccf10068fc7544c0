// GXIDE: the IDE and SCSI drives page of the configuration editor.
//
// Owns the page record: the 4 IDE and 7 SCSI slots with a local copy and a dirty flag of
// every value, their outline entries under the "ide" and "scsi" groups, the panel "ide"
// that shows the selected slot, and the virtual disk creation of the panel's disk row.
// Values come from the QEL process (hostile): unknown types and modes fall back to the
// first row, file names are cut to a bounded length.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>

struct GuiHostState;
struct ConfigEditor;
struct ConfigIdePage;

constexpr int GXIDE_IDE_SLOTS = 4;
constexpr int GXIDE_SCSI_SLOTS = 7;

ConfigIdePage *GXIDE_CreatePage(GuiHostState *host, ConfigEditor *editor, Widget container, Widget parentEntry,
                                Widget detail, Widget dialog);
// FALSE when P-S is present without P-M, or S-S without S-M.
bool GXIDE_CheckSlaves(const ConfigIdePage *page);
bool GXIDE_IsModified(const ConfigIdePage *page);

// Answer of the QEL process to a virtual disk creation (400).
void GuiHost_DiskCOWCreateDone(int32_t success);
