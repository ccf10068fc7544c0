// COWCheck: the consistency checker of one copy-on-write file.
//
// Owns the analysis run after an unclean close, on a file marked inconsistent, on a file
// made by an older version, or on request: the header dump and header analysis, the
// back-map from file sectors to the map entries that name them, unambiguous errors (an
// entry outside the file or before its own leaf block), ambiguous errors (two entries
// whose blocks overlap) and holes (sectors no entry names), the repair of unambiguous
// errors when the file may be written, and the clean mark of a file that passed. Also
// the grain iterator that commit and shrink walk a file with, in file order.
//
// The repair never moves a generation back: a child whose parent changed stays refused
// by its generation check instead of reading data that is no longer its parent's.
#pragma once

#include <cstdint>

#include "disklib/disk.h"

// What one analysis found.
struct COWCheckFindings {
  uint32_t unambiguous;
  uint32_t ambiguous;
  uint32_t holes;
  uint8_t fixed;   // unambiguous errors were cleared
  uint8_t marked;  // the header was marked consistent
};

// Analyses member memberNumber at path, and fixes it unless readOnly or the mode is
// nonpersistent. With sizeCheck only a file that needs a check is analysed. 0 when the
// analysis was done (and the file fixed where allowed), -1 with a message pending.
// findings (optional) gets the counts.
int COWDisk_Check(const char *path, uint32_t memberNumber, bool readOnly, DiskMode mode,
                  bool sizeCheck, COWCheckFindings *findings = nullptr);

// Every member of the disk at path, each with its member number; -1 at the first member
// that fails (its message pending).
int BigCOWDisk_Check(const char *path, bool readOnly, DiskMode mode, bool sizeCheck);

// ---------------------------------------------------------------------------------------
// The allocated grains of an open copy-on-write file, in the order they lie in the file,
// so a walk over them reads the file front to back.

struct COWGrainIterator;

// FALSE with a message pending when memory or a leaf block fails.
bool COWDisk_CreateGrainIterator(DiskNode *node, COWGrainIterator **iterator);
// The next grain: its first disk sector and its length (the file's grain); fileSector
// (optional) gets where it lies in the file. FALSE after the last one.
bool COWDisk_NextGrain(DiskNode *node, COWGrainIterator *iterator, uint32_t *diskSector,
                       uint32_t *count, uint32_t *fileSector = nullptr);
uint32_t COWDisk_GrainCount(const COWGrainIterator *iterator);
void COWDisk_RewindGrains(COWGrainIterator *iterator);
void COWDisk_FreeGrainIterator(COWGrainIterator *iterator);
