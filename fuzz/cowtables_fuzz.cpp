// Fuzzes the block map of an opened copy-on-write disk: the input is the file after its
// (valid) header, from the root table on, so root entries, leaf blocks and grains are
// all the fuzzer's. Opening, reading every grain, and writing through the map must never
// crash, read or write outside the file's data area, or ask the user about a failed
// transfer; a write that succeeds must read back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/cowformat.h"
#include "disklib/disk.h"
#include "foundation/msg.h"
#include "fuzz/cowmap_fuzz_input.h"

namespace {

using namespace cowmapfuzz;

// Only a host I/O failure asks a question; on a regular file that is a map we trusted.
int NoQuestion(const char *const *, const char *) { abort(); }
bool Config(bool defaultValue, const char *key) {
  if (strcmp(key, "disk.locking") == 0) return false;
  if (strcmp(key, "cowdisk.useFsync") == 0) return true;
  if (strcmp(key, "disk.unsafeClose") == 0) return true;
  return defaultValue;
}

std::string Setup() {
  static const DiskHooks diskHooks = {Config};
  return SetUp("cowtables_fuzz", NoQuestion, nullptr, &diskHooks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string path = Setup();
  WriteDisk(path, data, size);

  Msg_Reset(false);
  DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  if (!n) return 0;
  if (n->capacity != kCapacity) abort();
  std::vector<uint8_t> buffer(COW_GRAIN_SECTORS * 3 * COW_SECTOR_BYTES);
  // One read per grain (runs of mapped grains are coalesced), then reads that straddle.
  for (uint32_t s = 0; s < kCapacity; s += COW_GRAIN_SECTORS) n->read(n, s, 1, buffer.data());
  for (uint32_t s = COW_GRAIN_SECTORS / 2; s + 96 <= kCapacity; s += 16384 / 4) {
    n->read(n, s, 96, buffer.data());
  }
  // Writes at places the input picks; each one that succeeds must read back.
  for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
    uint32_t s = (uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16) % kCapacity;
    uint32_t count = 1 + data[i + 3] % 64;
    if (s + count > kCapacity) count = kCapacity - s;
    std::vector<uint8_t> out(size_t(count) * COW_SECTOR_BYTES, uint8_t(i + 1));
    if (n->write(n, s, count, out.data()) != DISK_SUCCESS) continue;
    std::vector<uint8_t> back(out.size());
    if (n->read(n, s, count, back.data()) != DISK_SUCCESS || back != out) abort();
  }
  Disk_Close(n);
  return 0;
}
