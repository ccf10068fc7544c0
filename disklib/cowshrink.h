// COWShrink: rebuilds each member file of a root copy-on-write disk into a new file that
// leaves out all-zero grains, after estimating the gain and asking the user.
//
// The new file replaces the old one atomically (written, synced, renamed over it, the
// directory synced), so a crash at any point leaves either the old file or the shrunk
// one, never neither. A disk with a parent is refused: a grain of zeros in a child hides
// the parent's data there, and leaving it out would bring that data back.
#pragma once

#include <cstdint>

// TRUE when the disk was shrunk or the user declined; FALSE with a message pending.
bool BigCOWDisk_Shrink(const char *path);
// Shrinks one member file; gain is the estimate in bytes (for the space check).
bool COWDisk_Shrink(const char *memberPath, uint32_t memberNumber, uint64_t gain);
