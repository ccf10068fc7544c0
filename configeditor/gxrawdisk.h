// GXRawDisk: the raw disk editor of the IDE/SCSI page.
//
// Owns the "rawdiskeditor" dialog, created on first use, and the safe raw disk
// description it shows: one row per partition range with three access toggles (no
// access, read only, read/write). The description comes from the QEL process in the flat
// form of the disk library (hostile: unpacked by diskmarshall, which bounds every count
// and string) and goes back the same way on Save.
#pragma once

#include <X11/Intrinsic.h>

// Loads the safe raw disk of that file through the QEL process and runs the editor
// modally until it is closed or saved.
void GXRawDisk_Edit(Widget parent, const char *file);
