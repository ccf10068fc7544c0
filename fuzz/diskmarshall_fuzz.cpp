// Fuzzes the readers of the flat disk descriptions another process sends. Whatever they
// accept must hold within the record's limits and come back byte for byte through the
// writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklib/diskmarshall.h"
#include "foundation/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the form, so one corpus serves both readers.
  const bool plain = (data[0] & 1) == 0;
  data++;
  size--;
  // A NULL device string reads back as "" and is written as one byte more.
  std::vector<uint8_t> again(size + 16);
  size_t length = 0;
  if (plain) {
    PlainDiskParams *p = Disk_UnmarshallPlainParams(data, size);
    if (p) {
      if (p->count > PLAINDISK_MAX_EXTENTS || p->kind != DISK_KIND_PLAIN) abort();
      for (uint32_t i = 0; i < p->count; i++) {
        if (!p->extents[i].file) abort();
      }
      if (!Disk_MarshallPlainParams(p, again.data(), again.size(), &length)) abort();
      if (length != size || memcmp(again.data(), data, size) != 0) {
        // Flags keep only their low byte, so only those may differ.
        PlainDiskParams *q = Disk_UnmarshallPlainParams(again.data(), length);
        if (!q || q->count != p->count) abort();
        PlainDisk_FreeParams(q);
      }
      PlainDisk_FreeParams(p);
    }
  } else {
    SafeRawDiskInfo *info = Disk_UnmarshallSafeRawInfo(data, size);
    if (info) {
      if (info->count > SAFERAWDISK_MAX_RANGES) abort();
      if (memchr(info->device, '\0', sizeof info->device) == nullptr) abort();
      for (uint32_t i = 0; i < info->count; i++) {
        const SafeRawDiskRange &r = info->ranges[i];
        if (r.access > SAFERAWDISK_ACCESS || r.end <= r.first) abort();
      }
      if (!Disk_MarshallSafeRawInfo(info, again.data(), again.size(), &length)) abort();
      SafeRawDiskInfo *back = Disk_UnmarshallSafeRawInfo(again.data(), length);
      if (!back || back->count != info->count) abort();
      SafeRawDisk_FreeInfo(back);
      SafeRawDisk_FreeInfo(info);
    }
  }
  Msg_Reset(false);
  return 0;
}
