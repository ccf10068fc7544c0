// COWShrink: commit and shrink, the two operations that rewrite copy-on-write files grain
// by grain in file order. Commit copies every grain of one member of a child into its
// parent; shrink rebuilds each member file of a root disk into a new file that leaves out
// all-zero grains, after estimating the gain and asking the user.
//
// The new file replaces the old one atomically (written, synced, renamed over it, the
// directory synced), so a crash at any point leaves either the old file or the shrunk
// one, never neither. A disk with a parent is refused: a grain of zeros in a child hides
// the parent's data there, and leaving it out would bring that data back. A temporary
// file the user places on another file system is refused for the same reason: it could
// only be copied over the old file, and a crash during that copy would leave neither.
#pragma once

#include <cstdint>

#include "disklib/disk.h"

struct COWGrainIterator;

// TRUE when the disk was shrunk, or the user declined or cancelled; FALSE with a message
// pending.
bool BigCOWDisk_Shrink(const char *path);
// Shrinks one member file; gain is the estimate in bytes (for the space check).
bool COWDisk_Shrink(const char *memberPath, uint32_t memberNumber, uint64_t gain);
// Writes every grain of one member of a child into its parent disk (at the member's
// offset there), after checking that the receiving file system has room. FALSE with a
// message pending.
bool COWDisk_Commit(DiskNode *member);
// Copies the grains the iterator yields from source to destination, with progress: in
// commit mode at the source member's offset, else at the same sectors. A read-only extent
// of a plain destination is skipped sector by sector. FALSE at the first failed transfer.
bool COWDiskCopyGrains(DiskNode *source, DiskNode *destination, COWGrainIterator *iterator,
                       bool commit);

// Free bytes of the file system that holds path (which need not exist yet: its directory
// is asked), -1 on failure. Replaceable so a test can run out of space.
struct COWSpaceHooks {
  int64_t (*freeBytes)(const char *path);
};
void COWShrink_SetSpaceHooks(const COWSpaceHooks *hooks);  // copied; NULL restores statfs
