// Fuzzes the plain disk descriptor reader on a file someone else wrote. Whatever it
// accepts must satisfy the limits it promises, and must come back unchanged through the
// writer and the reader again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "disklib/plaindisk.h"

// The input is parsed, the accepted descriptor is checked, then formatted to text and parsed into
// a second descriptor that is compared with the first. A broken promise calls abort(), which the
// fuzzer records as a crash, while a refused input simply returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  PlainDiskDescriptor d;
  PlainDiskParseResult r = PlainDisk_ParseDescriptor(reinterpret_cast<const char *>(data), size, &d);
  if (r != PLAINDISK_PARSE_OK) {
    // A refusal must leave params null, because this path returns without freeing the descriptor.
    if (d.params != nullptr) abort();
    return 0;
  }
  const PlainDiskParams *p = d.params;
  if (!p || p->count > PLAINDISK_MAX_EXTENTS || !d.cylinders || !d.heads || !d.sectors) abort();
  if (strlen(d.driveType) == 0 || strlen(d.driveType) > PLAINDISK_MAX_DRIVETYPE) abort();
  for (uint32_t i = 0; i < p->count; i++) {
    const PlainDiskExtent &e = p->extents[i];
    if (!e.file || !*e.file) abort();
    // The sum is taken in 64 bits so it cannot wrap. An extent may end exactly at 2^32: first
    // sector 4294967295 with count 1 passes, with count 2 it aborts.
    if (uint64_t(e.firstSector) + e.sectorCount > uint64_t(UINT32_MAX) + 1) abort();
  }
  char *text = PlainDisk_FormatDescriptor(&d);
  if (text) {
    PlainDiskDescriptor again;
    if (PlainDisk_ParseDescriptor(text, strlen(text), &again) != PLAINDISK_PARSE_OK) abort();
    // Counts are compared before the extents, so one index is valid in both lists below.
    if (again.params->count != p->count || again.cylinders != d.cylinders ||
        again.heads != d.heads || again.sectors != d.sectors ||
        again.capacity != d.capacity || strcmp(again.driveType, d.driveType) != 0) {
      abort();
    }
    for (uint32_t i = 0; i < p->count; i++) {
      const PlainDiskExtent &a = p->extents[i], &b = again.params->extents[i];
      if (strcmp(a.file, b.file) != 0 || a.firstSector != b.firstSector ||
          a.sectorCount != b.sectorCount || a.readOnly != b.readOnly) {
        abort();
      }
    }
    PlainDisk_FreeDescriptor(&again);
    free(text);
  }
  PlainDisk_FreeDescriptor(&d);
  return 0;
}
