// GXPlainDisk: the plain disk dialogs of the IDE/SCSI page.
//
// Owns the plain disk creator ("getfilepopup": new files of a size, or the partitions of
// a host device) and the plain disk editor ("pdepopup": the table of extents, each with
// its read-only flag and a Delete button), both created on first use, and the
// PlainDiskParams being edited with its geometry. Descriptions come from the QEL process
// in the flat form of the disk library (hostile: diskmarshall bounds every count and
// string) and go back the same way with Disk_CreatePlainDisk.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>

// "Create...": runs the creator; when it ends with a description, the editor.
void GXPlainDisk_Create(Widget parent, const char *file, const char *adapter);
// "Edit...": loads the plain disk of that file through the QEL process, then the editor.
void GXPlainDisk_Edit(Widget parent, const char *file);

// Answer of the QEL process to Disk_CreatePlainDisk (401).
void GuiHost_DiskPlainCreateDone(int32_t success);
