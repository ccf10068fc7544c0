// Fuzzes the consistency checker and the grain iterator over a block map that is all the
// fuzzer's: the input is the file after its (valid) header, from the root table on. The
// checker must never crash or touch memory outside what it read; a file it passed and
// repaired must then show no unambiguous error to a second check, open, and yield only
// grains inside its data area, in file order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/cowcheck.h"
#include "disklib/cowdisk.h"
#include "disklib/cowformat.h"
#include "disklib/disk.h"
#include "foundation/msg.h"
#include "fuzz/cowmap_fuzz_input.h"

namespace {

using namespace cowmapfuzz;

int QuietProgress(const char *, int, bool) { return 0; }
int FixIt(const char *const *, const char *) { return 0; }  // "Yes" to every repair
bool Config(bool defaultValue, const char *key) {
  if (strcmp(key, "disk.locking") == 0) return false;
  if (strcmp(key, "cowdisk.useFsync") == 0) return false;
  return defaultValue;
}

std::string Setup() {
  static const DiskHooks diskHooks = {Config};
  return SetUp("cowcheck_fuzz", FixIt, QuietProgress, &diskHooks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string path = Setup();
  WriteDisk(path, data, size);

  Msg_Reset(false);
  COWCheckFindings first = {};
  if (COWDisk_Check(path.c_str(), 0, false, DISK_MODE_PERSISTENT, false, &first) != 0) return 0;
  if (!first.marked) abort();  // a check that passed a writable file marks it
  COWCheckFindings second = {};
  if (COWDisk_Check(path.c_str(), 0, true, DISK_MODE_PERSISTENT, false, &second) != 0) abort();
  if (second.unambiguous != 0 || second.ambiguous != 0) abort();

  DiskNode *n = COWDisk_Open(path.c_str(), 0, 0, DISK_MODE_PERSISTENT, nullptr);
  if (!n || n == DISK_NODE_FAILED) abort();
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) abort();
  const uint64_t fileSectors = uint64_t(sb.st_size) / COW_SECTOR_BYTES;
  const uint32_t dataStart = COWDisk_State(n)->dataStart;
  COWGrainIterator *it = nullptr;
  if (!COWDisk_CreateGrainIterator(n, &it)) abort();
  uint32_t disk, count, file, last = 0, seen = 0;
  while (COWDisk_NextGrain(n, it, &disk, &count, &file)) {
    if (file < dataStart || uint64_t(file) + count > fileSectors || file < last) abort();
    if (disk % count != 0) abort();
    last = file;
    seen++;
  }
  if (seen != COWDisk_GrainCount(it)) abort();
  COWDisk_FreeGrainIterator(it);
  n->close(n);
  return 0;
}
