// GXIDE: the IDE and SCSI drives page of the configuration editor.
//
// Owns the page record: the 4 IDE and 7 SCSI slots with a local copy and a dirty flag of
// every value, their outline entries under the "ide" and "scsi" groups, the panel "ide"
// that shows the selected slot, the virtual disk creation and shrink of the panel's disk
// row, and the queries about the slot's file (existence, free space, what disk it is)
// whose answers lay out the disk rows; the plain and raw disk dialogs are gxplaindisk.h
// and gxrawdisk.h. Values come from the QEL process (hostile): unknown types and modes
// fall back to the first row, file names are cut to a bounded length, and an answer for
// a path that is no longer shown is ignored.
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
// Shows the current slot again, so its queries see a disk just made or saved.
void GXIDE_ShowCurrent(void);
// A disk creation has been answered: the Create buttons follow the file again.
void GXIDE_DiskCreated(void);

// Answer of the QEL process to HUI_GetDiskInfo (399): kind 3 virtual, 2 plain, 5 raw
// disk, capacity in sectors.
void GuiHost_GetDiskInfoDone(const char *path, int32_t found, int32_t capacity, int32_t kind, int32_t shrinkable,
                             const char *device);
