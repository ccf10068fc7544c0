// Fuzzes the copy-on-write header decoder (disk headers are written by someone else).
// A header that decodes must pass validation again, encode to bytes that decode to the
// same record, and keep the map arithmetic inside the file's 32-bit limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "disklib/cowformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  COWDiskHeader h;
  if (COWFormat_Decode(std::span<const uint8_t>(data, size), &h) != COW_HEADER_OK) return 0;
  if (COWFormat_Validate(&h) != COW_HEADER_OK) abort();
  uint8_t bytes[COW_HEADER_SIZE];
  COWFormat_Encode(&h, bytes);
  COWDiskHeader again;
  if (COWFormat_Decode(bytes, &again) != COW_HEADER_OK) abort();
  // Bytes after a string's NUL are not kept, so compare what readers use.
  if (again.capacity != h.capacity || again.rootEntries != h.rootEntries ||
      again.flags != h.flags || strcmp(again.parentName, h.parentName) != 0 ||
      strcmp(again.driveType, h.driveType) != 0 || again.memberCapacity != h.memberCapacity) {
    abort();
  }
  // Every sector the header claims maps to a root entry that exists.
  if (h.capacity > 0) {
    COWMapPosition last = COWFormat_Locate(h.capacity - 1, h.grain);
    if (last.rootIndex >= h.rootEntries || last.leafIndex >= COW_LEAF_ENTRIES) abort();
  }
  if (COWFormat_FirstFreeSector(h.rootOffset, h.rootEntries) > UINT32_MAX) abort();
  if (h.flags & COW_FLAG_MEMBER) {
    uint64_t start = uint64_t(h.memberNumber) * COWFormat_MemberCapacity(&h);
    if (start > UINT32_MAX || COWFormat_MemberCount(&h) > COW_MAX_MEMBERS) abort();
  }
  (void)COWFormat_DataSectors(&h, size);
  return 0;
}
