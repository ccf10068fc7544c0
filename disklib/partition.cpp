// Partition tables of host disk devices.
#include "disklib/partition.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "foundation/file.h"
#include "foundation/msg.h"

namespace {

// Reads a device's partition table through a caller-supplied sector reader and keeps the result in
// one static table, which the lookup and print functions serve. Partition_Scan empties that table
// and walks from sector 0: entries of the master boot record are stored, an extended entry leads
// by recursion down a chain of further records, and a BSD slice leads to its disklabel. A hard
// error ends the walk with false but leaves the entries stored so far, so check the scan's result
// before using the table. A new scan overwrites what earlier returned pointers refer to.
struct NamedType {
  uint32_t id;
  const char *name;
};

constexpr NamedType kBiosTypes[] = {
    {0x00, "Empty"}, {0x01, "FAT12"}, {0x02, "XENIX root"}, {0x03, "XENIX usr"},
    {0x04, "FAT16 <32M"}, {0x05, "Extended"}, {0x06, "FAT16"}, {0x07, "HPFS/NTFS"},
    {0x08, "AIX"}, {0x09, "AIX bootable"}, {0x0a, "OS/2 Boot Manager"}, {0x0b, "Win95 FAT32"},
    {0x0c, "Win95 FAT32 (LBA)"}, {0x0e, "Win95 FAT16 (LBA)"}, {0x0f, "Win95 Ext'd (LBA)"},
    {0x10, "OPUS"}, {0x11, "Hidden FAT12"}, {0x12, "Compaq diagnostics"}, {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"}, {0x17, "Hidden HPFS/NTFS"}, {0x18, "AST Windows swapfile"},
    {0x24, "NEC DOS"}, {0x3c, "PartitionMagic recovery"}, {0x40, "Venix 80286"},
    {0x41, "PPC PReP Boot"}, {0x42, "SFS"}, {0x4d, "QNX4.x"}, {0x4e, "QNX4.x 2nd part"},
    {0x4f, "QNX4.x 3rd part"}, {0x50, "OnTrack DM"}, {0x51, "OnTrack DM6 Aux1"}, {0x52, "CP/M"},
    {0x53, "OnTrack DM6 Aux3"}, {0x54, "OnTrackDM6"}, {0x55, "EZ-Drive"}, {0x56, "Golden Bow"},
    {0x5c, "Priam Edisk"}, {0x61, "SpeedStor"}, {0x63, "GNU HURD or SysV"},
    {0x64, "Novell Netware 286"}, {0x65, "Novell Netware 386"}, {0x70, "DiskSecure Multi-Boot"},
    {0x75, "PC/IX"}, {0x80, "Old Minix"}, {0x81, "Minix / old Linux"}, {0x82, "Linux swap"},
    {0x83, "Linux"}, {0x84, "OS/2 hidden C: drive"}, {0x85, "Linux extended"},
    {0x86, "NTFS volume set"}, {0x87, "NTFS volume set"}, {0x93, "Amoeba"}, {0x94, "Amoeba BBT"},
    {0xa0, "IBM Thinkpad hibernation"}, {0xa5, "BSD/386"}, {0xa6, "OpenBSD"}, {0xa7, "NeXTSTEP"},
    {0xb7, "BSDI fs"}, {0xb8, "BSDI swap"}, {0xc1, "DRDOS/sec (FAT-12)"},
    {0xc4, "DRDOS/sec (FAT-16 < 32M)"}, {0xc6, "DRDOS/sec (FAT-16)"}, {0xc7, "Syrinx"},
    {0xdb, "CP/M / CTOS / ..."}, {0xe1, "DOS access"}, {0xe3, "DOS R/O"}, {0xe4, "SpeedStor"},
    {0xeb, "BeOS fs"}, {0xf1, "SpeedStor"}, {0xf4, "SpeedStor"}, {0xf2, "DOS secondary"},
    {0xfe, "LANstep"}, {0xff, "BBT"},
};
// Pins the row count, so a row added or lost stops the build until this number is changed too.
// LookUp compares ids one by one, so the rows need no order (0xf4 stands before 0xf2).
static_assert(std::size(kBiosTypes) == 74);

constexpr NamedType kBsdTypes[] = {
    {0x00, "Empty"}, {0x01, "Swap"}, {0x02, "Version 6"}, {0x03, "Version 7"},
    {0x04, "System V"}, {0x05, "4.1BSD"}, {0x06, "Version 8"}, {0x07, "4.2BSD"},
    {0x08, "MSDOS"}, {0x09, "4.4LFS"}, {0x0a, "Unknown"}, {0x0b, "HPFS"},
    {0x0c, "ISO9660"}, {0x0d, "Boot"}, {0x0e, "Vinum"}, {0x11, "Linux"},
};
static_assert(std::size(kBsdTypes) == 16);

// Description-sector layout (master boot record and extended boot records).
constexpr size_t kEntriesOffset = 446;
constexpr size_t kEntrySize = 16;
// Four entries of 16 bytes from offset 446 end exactly here: 446 + 64 = 510.
constexpr size_t kSignatureOffset = 510;
// BSD disklabel layout, in the sector after its slice's start.
constexpr uint32_t kLabelMagic = 0x82564557;
constexpr size_t kLabelMagic2Offset = 132;
constexpr size_t kLabelCountOffset = 138;
constexpr size_t kLabelEntriesOffset = 148;
constexpr size_t kLabelEntrySize = 16;
// The division rounds down so that only whole entries count: with 512-byte sectors, (512 - 148) /
// 16 = 364 / 16 gives 22.
constexpr uint32_t kLabelEntriesInSector = (kPartitionSectorSize - kLabelEntriesOffset) / kLabelEntrySize;
// Description sectors one scan may visit: far more than a real chain (at most 32 entries
// can be stored), and few enough that a chain built to loop, or to recurse without end,
// is cut long before the stack is.
constexpr int kMaxChainSectors = 64;

// One instance is shared by the whole recursion, so logical numbers run on across extended records
// and disklabels, and the visited list spans the entire chain.
struct ScanState {
  PartitionSectorReader reader;
  void *context;
  uint32_t nextLogical;
  int sectorsVisited;
  uint64_t visited[kMaxChainSectors];
};

PartitionEntry entries[kPartitionMaxEntries];
int entryCount;

// Assembled low byte first, so neither the host's byte order nor alignment matters: the bytes 57
// 45 56 82 give 0x82564557.
uint32_t LoadU32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool Fail(const char *text) {
  fputs(text, stderr);
  return false;
}

bool Store(uint32_t number, uint32_t container, uint32_t scheme, uint32_t type, uint64_t start, uint32_t size) {
  // start arrives as 64 bits because logical partitions pass a sum; this check must precede the
  // narrowing below, or a large sum would wrap to a low sector.
  if (start > UINT32_MAX) {
    return Fail("The partition table has a bad format: a partition starts beyond the 32-bit sector range.\n");
  }
  if (entryCount >= kPartitionMaxEntries) {
    return Fail("Not enough room to store the partition table. Note to developers: Increase "
                "LOOP_SRV_MAX_PARTITIONS\n");
  }
  entries[entryCount++] = {number, container, scheme, type, uint32_t(start), size};
  return true;
}

bool IsExtended(uint32_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }
bool IsBsdSlice(uint32_t type) { return type == 0xA5 || type == 0xA6 || type == 0xA9 || type == 0xB7; }

bool ScanLabel(ScanState *scan, uint32_t sliceStart) {
  uint8_t sector[kPartitionSectorSize];
  // The label lies one sector after the slice's start; the 64-bit sum keeps a start of 0xFFFFFFFF
  // from wrapping to sector 0.
  if (!scan->reader(scan->context, uint64_t(sliceStart) + 1, 1, sector)) return false;
  if (LoadU32(sector) != kLabelMagic || LoadU32(sector + kLabelMagic2Offset) != kLabelMagic) {
    return Fail("Invalid slice magic number\n");
  }
  uint32_t count = uint32_t(sector[kLabelCountOffset]) | uint32_t(sector[kLabelCountOffset + 1]) << 8;
  // The count comes from the disk and bounds a loop over a one-sector buffer, so it is clipped,
  // with a warning instead of a failed scan.
  if (count > kLabelEntriesInSector) {
    fprintf(stderr, "The disklabel lists %u partitions; only the %u its sector holds are read.\n", count,
            kLabelEntriesInSector);
    count = kLabelEntriesInSector;
  }
  for (uint32_t k = 0; k < count; k++) {
    const uint8_t *e = sector + kLabelEntriesOffset + k * kLabelEntrySize;
    uint32_t fsType = e[12];
    // Unused slots are skipped before nextLogical advances, so they leave no gap in the numbering.
    if (fsType == 0) continue;
    if (!Store(scan->nextLogical++, 0, PARTITION_SCHEME_BSD, fsType, LoadU32(e + 4), LoadU32(e))) return false;
  }
  return true;
}

bool ScanSector(ScanState *scan, uint64_t base, uint64_t offset, bool isMbr) {
  uint64_t where = base + offset;
  // Tested before the read and the recursion, so a link back to an earlier record ends the scan at
  // once instead of running on to the length limit.
  for (int i = 0; i < scan->sectorsVisited; i++) {
    if (scan->visited[i] == where) {
      return Fail("The partition table has a bad format: the extended partition chain loops.\n");
    }
  }
  if (scan->sectorsVisited >= kMaxChainSectors) {
    return Fail("The partition table has a bad format: the extended partition chain is too long.\n");
  }
  scan->visited[scan->sectorsVisited++] = where;

  uint8_t sector[kPartitionSectorSize];
  if (!scan->reader(scan->context, where, 1, sector)) return false;
  if (sector[kSignatureOffset] != 0x55 || sector[kSignatureOffset + 1] != 0xAA) {
    return Fail("Invalid sector magic number\n");
  }
  bool followedExtended = false, storedData = false;
  for (uint32_t i = 1; i <= 4; i++) {
    const uint8_t *e = sector + kEntriesOffset + (i - 1) * kEntrySize;
    uint32_t type = e[4], start = LoadU32(e + 8), size = LoadU32(e + 12);
    // In the master boot record the slot is the partition number, so an empty slot leaves a gap:
    // entries in slots 1 and 3 keep the numbers 1 and 3.
    if (type == 0) continue;
    if (IsExtended(type)) {
      if (followedExtended) {
        fputs("The partition table has a bad format: only one extended partition entry is allowed in a "
              "description sector. Ignoring additional extended partition.\n",
              stderr);
        continue;
      }
      followedExtended = true;
      if (isMbr) {
        if (!Store(i, 1, PARTITION_SCHEME_BIOS, type, start, size)) return false;
        // start becomes the base of the whole chain. The recursion finishes before later slots are
        // looked at, so an extended entry in slot 2 holding two logical partitions, followed by
        // data in slot 3, is stored in the order 2, 5, 6, 3.
        if (!ScanSector(scan, start, 0, false)) return false;
      } else if (!ScanSector(scan, base, start, false)) {  // links count from the first extended partition
        return false;
      }
    } else if (IsBsdSlice(type)) {
      if (!isMbr) {
        return Fail("The partition table has a bad format: a BSD slice partition entry is not allowed in a "
                    "non-MBR description sector\n");
      }
      // The slice itself is stored first, as a container; the partitions in its label then take
      // the next logical numbers.
      if (!Store(i, 1, PARTITION_SCHEME_BIOS, type, start, size) || !ScanLabel(scan, start)) return false;
    } else if (isMbr) {
      if (!Store(i, 0, PARTITION_SCHEME_BIOS, type, start, size)) return false;
    } else {
      // A chained record may hold one data entry and one link. A second data entry fails the scan,
      // while a second extended entry is only skipped with a message.
      if (storedData) {
        return Fail("The partition table has a bad format: only one partition entry is allowed in a non-MBR "
                    "description sector\n");
      }
      storedData = true;
      // A data entry counts from its own record, not from base: with the extended partition at
      // 1000 and this record at 1500, a start of 63 is stored as 1563.
      if (!Store(scan->nextLogical++, 0, PARTITION_SCHEME_BIOS, type, where + start, size)) return false;
    }
  }
  return true;
}

const char *LookUp(const NamedType *table, size_t count, uint32_t id) {
  for (size_t i = 0; i < count; i++) {
    if (table[i].id == id) return table[i].name;
  }
  return "Unknown";
}

}  // namespace

bool FdReader(void *context, uint64_t first, uint32_t count, uint8_t *buffer) {
  int fd = *static_cast<int *>(context);
  // The limit is tested before multiplying, so the byte offset cannot overflow, and the seek is
  // then skipped. No call has set errno in that case, so EINVAL is filled in below for the
  // message.
  if (first > INT64_MAX / kPartitionSectorSize ||
      FileIO_Seek(fd, int64_t(first * kPartitionSectorSize), FILEIO_SEEK_BEGIN) < 0) {
    if (first > INT64_MAX / kPartitionSectorSize) errno = EINVAL;
    Msg_Append("saferawdisk.FdReader.seek", "Unable to seek on the device: %s\n", Msg_ErrnoText());
    return false;
  }
  size_t done = 0;
  FileIOResult r = FileIO_Read(fd, buffer, size_t(count) * kPartitionSectorSize, &done);
  if (r != FILEIO_SUCCESS) {
    Msg_Append("saferawdisk.FdReader.read", "Unable to read from the device: %s\n",
               r == FILEIO_ERROR ? Msg_ErrnoText() : FileIO_ErrorEnglish(r));
    return false;
  }
  return true;
}

bool Partition_Scan(PartitionSectorReader reader, void *context) {
  entryCount = 0;
  ScanState scan = {};
  scan.reader = reader;
  scan.context = context;
  // Numbers 1 to 4 belong to the slots of the master boot record, so the first logical or
  // disklabel partition is 5.
  scan.nextLogical = 5;
  return ScanSector(&scan, 0, 0, true);
}

int Partition_Count(void) { return entryCount; }

const PartitionEntry *Partition_Get(int index) {
  // The index is the position in scan order, not the partition number; Partition_Find searches by
  // number.
  return index >= 0 && index < entryCount ? &entries[index] : nullptr;
}

const PartitionEntry *Partition_Find(uint32_t number) {
  for (int i = 0; i < entryCount; i++) {
    if (entries[i].number == number) return &entries[i];
  }
  return nullptr;
}

// An id has a meaning only within its scheme: 0x07 is "HPFS/NTFS" for BIOS but "4.2BSD" for BSD.
// An id without a row, such as 0x13, gives "Unknown", and the result is never null, so it can be
// printed directly.
const char *Partition_TypeName(uint32_t scheme, uint32_t typeId) {
  switch (scheme) {
    case PARTITION_SCHEME_BIOS: return LookUp(kBiosTypes, std::size(kBiosTypes), typeId);
    case PARTITION_SCHEME_BSD: return LookUp(kBsdTypes, std::size(kBsdTypes), typeId);
  }
  return "Bug!";
}

const char *Partition_SchemeName(uint32_t scheme) {
  switch (scheme) {
    case PARTITION_SCHEME_BIOS: return "BIOS";
    case PARTITION_SCHEME_BSD: return "BSD";
  }
  return "Bug!";
}

void Partition_Print(int fd, bool dataOnly) {
  dprintf(fd, "Nr      Start       Size Type Id Sytem                   \n");
  dprintf(fd, "-- ---------- ---------- ---- -- ------------------------\n");
  for (int i = 0; i < entryCount; i++) {
    const PartitionEntry &e = entries[i];
    // Containers are the extended and BSD slice entries, whose contents are listed as partitions
    // of their own.
    if (dataOnly && e.container) continue;
    // Sectors are unsigned: a device past 2^31 sectors prints its real numbers.
    dprintf(fd, "%2u %10u %10u %4s %2X %s\n", e.number, e.start, e.size, Partition_SchemeName(e.scheme), e.typeId,
            Partition_TypeName(e.scheme, e.typeId));
  }
}
