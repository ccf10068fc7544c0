// Fuzzes what the configuration editor does with the partitions of a host device that
// the QEL process describes for a new plain disk: the flat form is read, the small gaps
// between partitions become extents of their own, and the result is written back into
// the editor's 10000-byte buffer. Whatever is accepted stays within 16 extents, in
// order and without overlaps, and writes without touching bytes past the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "disklib/diskmarshall.h"
#include "foundation/msg.h"

namespace {

int QuietPost(MsgType, const char *, const char *) { return 0; }

void Quiet(void) {
  static bool done = false;
  if (done) return;
  MsgHookTable hooks;
  Msg_GetHooks(&hooks);
  hooks.post = QuietPost;
  hooks.postLocal = QuietPost;
  Msg_SetHooks(&hooks);
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Quiet();
  PlainDiskParams *p = Disk_UnmarshallPlainParams(data, size);
  if (p) {
    if (PlainDisk_FillGaps("/vm/disks/new.pln", "/dev/sdb", p)) {
      if (p->count > PLAINDISK_MAX_EXTENTS) abort();
      uint64_t end = 0;
      for (uint32_t i = 0; i < p->count; i++) {
        const PlainDiskExtent &e = p->extents[i];
        if (!e.file || e.firstSector < end) abort();
        end = uint64_t(e.firstSector) + e.sectorCount;
      }
    }
    // One byte of guard after the buffer the editor passes.
    std::vector<uint8_t> buffer(DISKMARSHALL_BUFFER_SIZE + 1, 0xA5);
    size_t length = 0;
    if (Disk_MarshallPlainParams(p, buffer.data(), DISKMARSHALL_BUFFER_SIZE, &length) &&
        length >= DISKMARSHALL_BUFFER_SIZE) {
      abort();
    }
    if (buffer[DISKMARSHALL_BUFFER_SIZE] != 0xA5) abort();
    PlainDisk_FreeParams(p);
  }
  Msg_Reset(false);
  return 0;
}
