// COWCheck: the consistency checker of one copy-on-write file.
//
// Owns the analysis run after an unclean close, on a file marked inconsistent, on a file
// made by an older version, or on request: the header dump and header analysis, the
// back-map from file sectors to the map entries that name them, unambiguous errors (an
// entry outside the file or before its own leaf block), ambiguous errors (two entries
// whose blocks overlap) and holes (sectors no entry names), the repair of unambiguous
// errors when the file may be written, and the clean mark of a file that passed.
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
