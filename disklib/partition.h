// Partition: the partition tables of a host disk device, read through a caller's sector
// reader: the master boot record's four entries, the chain of extended partitions with
// their logical partitions, and the partitions of BSD disklabel slices. Plain disks map
// host partitions as extents from the list; safe raw disks offer per-partition rights.
//
// The module owns one list of at most 32 entries for the whole process, valid until the
// next scan. The tables come from a disk someone else wrote: every sector number is
// checked in 64 bits, a chain that loops is cut, and a label claiming more partitions
// than its sector holds is read only as far as the sector goes.
#pragma once

#include <cstdint>

enum PartitionScheme : uint32_t {
  PARTITION_SCHEME_BIOS = 0,
  PARTITION_SCHEME_BSD = 1,
};

struct PartitionEntry {
  uint32_t number;     // 1-4 in the master boot record; 5, 6, ... as found after that
  uint32_t container;  // 1 for an extended partition or a BSD slice, 0 for data
  uint32_t scheme;     // PartitionScheme
  uint32_t typeId;     // BIOS type byte or BSD file-system type
  uint32_t start;      // first sector on the device
  uint32_t size;       // sectors
};

constexpr int kPartitionMaxEntries = 32;
constexpr uint32_t kPartitionSectorSize = 512;

// Reads count 512-byte sectors from first into buffer; FALSE with a message pending.
typedef bool (*PartitionSectorReader)(void *context, uint64_t first, uint32_t count, uint8_t *buffer);

// The reader for an open device: context points at its FileIO descriptor (an int).
bool FdReader(void *context, uint64_t first, uint32_t count, uint8_t *buffer);

bool Partition_Scan(PartitionSectorReader reader, void *context);
int Partition_Count(void);
const PartitionEntry *Partition_Get(int index);
const PartitionEntry *Partition_Find(uint32_t number);
const char *Partition_TypeName(uint32_t scheme, uint32_t typeId);
const char *Partition_SchemeName(uint32_t scheme);
void Partition_Print(int fd, bool dataOnly);
