// RedoLog: where the redo log of a disk used in a mode other than persistent lives, how
// an existing one is found, and the undo policy applied when the disk is opened at
// power-on or closed at power-off: commit the redo log into the disk, discard it, keep
// it, or append to it, chosen by the keep flag, the setting "disk.undoAction" or the user.
//
// Every question goes through the user-message hooks; an answer that names no button
// takes the choice that loses nothing: Cancel when opening, Keep when closing an
// undoable disk, Discard only where the mode itself discards (closing a nonpersistent
// disk).
#pragma once

#include <cstddef>

#include "disklib/disk.h"

// diskPath (in/out, size bytes) becomes absolute when a redo directory is used; redoPath
// (out) names the redo log to use (it may not exist yet). FALSE: the caller must not go
// on; the reason is pending.
bool Disk_HandleRedoLog(char *diskPath, size_t diskPathSize, char *redoPath, size_t redoPathSize,
                        DiskMode *mode, bool keep, bool opening);
// Looks in directory for the redo log of diskPath: an entry named after the disk's base
// name and ".REDO" whose header names the disk as parent (same device and inode). Lock
// files beside the logs are not logs and are passed over. FALSE on a failure (message
// pending); *found says whether path was set.
bool RedoDir_Find(const char *diskPath, const char *directory, char *path, size_t pathSize,
                  bool *found);
