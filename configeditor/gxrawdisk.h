// GXRawDisk: the raw disk dialogs of the IDE/SCSI page.
//
// Owns the "rawdiskeditor" dialog, created on first use, the safe raw disk description it
// shows (one row per partition range with three access toggles: no access, read only,
// read/write), the host device of the disk being edited and the description of a newly
// chosen device that the next load takes. Descriptions come from the QEL process in the
// flat form of the disk library (hostile: unpacked by diskmarshall, which bounds every
// count and string) and go back the same way on Save.
#pragma once

#include <X11/Intrinsic.h>

// Loads the safe raw disk of that file through the QEL process and runs the editor
// modally until it is closed or saved. A descriptor the QEL process cannot read may be
// set aside and made anew.
void GXRawDisk_Edit(Widget parent, const char *file);
// "Create...": asks for a host device until the QEL process accepts one (or the user
// cancels), then opens the editor on that device's partitions.
void GXRawDisk_Create(Widget parent, const char *file);
// The device the QEL process reported for the slot's raw disk file.
void GXRawDisk_SetDeviceName(const char *device);
