// Fuzzes the partition-table reader on a disk someone else wrote. The input is a sparse
// disk: its 512-byte sectors 0..N-1 (the last one padded with zeros), and every other
// sector reads as sector (number mod N), so the links of a table can point anywhere on a
// disk of any size, and a chain can meet itself again at another address.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklib/partition.h"

namespace {

struct SparseDisk {
  std::vector<uint8_t> sectors;
  uint64_t count;
  int reads;
};

// Sectors one scan may read: each of the chain's bounded sectors and a label per slice.
constexpr int kMaxReadsPerScan = 256;

bool ReadSparse(void *context, uint64_t first, uint32_t count, uint8_t *buffer) {
  auto *disk = static_cast<SparseDisk *>(context);
  if (++disk->reads > kMaxReadsPerScan) abort();  // a scan that does not end
  for (uint32_t i = 0; i < count; i++) {
    uint64_t s = (first + i) % disk->count;
    memcpy(buffer + size_t(i) * kPartitionSectorSize, disk->sectors.data() + s * kPartitionSectorSize,
           kPartitionSectorSize);
  }
  return true;
}

int Setup() {
  // The scan explains every bad table on standard error; the fuzzer's own output and the
  // sanitizers' reports keep the real descriptor 2.
  FILE *quiet = fopen("/dev/null", "w");
  int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!quiet || out < 0) abort();
  stderr = quiet;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int devNull = Setup();
  SparseDisk disk;
  disk.count = size ? (size + kPartitionSectorSize - 1) / kPartitionSectorSize : 1;
  disk.sectors.assign(disk.count * kPartitionSectorSize, 0);
  if (size) memcpy(disk.sectors.data(), data, size);
  disk.reads = 0;

  Partition_Scan(ReadSparse, &disk);
  int count = Partition_Count();
  if (count < 0 || count > kPartitionMaxEntries) abort();
  for (int i = 0; i < count; i++) {
    const PartitionEntry *e = Partition_Get(i);
    if (!e || Partition_Find(e->number) == nullptr) abort();
    if (!Partition_TypeName(e->scheme, e->typeId) || !Partition_SchemeName(e->scheme)) abort();
  }
  if (Partition_Get(count) != nullptr || Partition_Get(-1) != nullptr) abort();
  Partition_Print(devNull, false);
  Partition_Print(devNull, true);
  return 0;
}
