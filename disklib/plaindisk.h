// PlainDisk: a disk assembled from up to 16 extents, each a host file or a host partition
// device mapped onto a range of disk sectors, described by a small text file that the
// user names as the disk (kind 2 of the disk layer). The module owns the descriptor
// format (reading and writing), the PlainDiskParams record that describes a plain disk,
// opening, the range check, reads and writes across extents, creation of the descriptor
// and its extent files, and the descriptions built for new files or from a host device's
// partition table.
//
// A descriptor is written by someone else: every line, count, sector number and size in
// it is checked in 64 bits against the limits below, and a malformed one is refused with
// a message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disklib/disk.h"

constexpr int PLAINDISK_MAX_EXTENTS = 16;
// Longest descriptor line, without its newline.
constexpr size_t PLAINDISK_MAX_LINE = 1000;
// Empty and comment lines a descriptor may hold; one more makes it invalid.
constexpr int PLAINDISK_MAX_SKIPPED_LINES = 1000;
// Longest drive type ("ide", "scsi").
constexpr size_t PLAINDISK_MAX_DRIVETYPE = 7;

struct PlainDiskExtent {
  char *file;  // owned
  uint32_t firstSector;
  uint32_t sectorCount;
  uint8_t readOnly;
  uint8_t allocate;
  uint8_t create;
  uint8_t copyFromDevice;
  char *sourceDevice;  // owned, or NULL
};

// Owned by its maker (malloc'd), freed with PlainDisk_FreeParams.
struct PlainDiskParams {
  uint32_t kind;  // DISK_KIND_PLAIN
  uint32_t count;
  PlainDiskExtent extents[PLAINDISK_MAX_EXTENTS];
  char *driveType;  // owned
};

// ---------------------------------------------------------------------------------------
// The descriptor file.

// What parsing a descriptor found.
enum PlainDiskParseResult : int {
  PLAINDISK_PARSE_OK = 0,
  PLAINDISK_PARSE_INVALID = 1,       // not a plain disk descriptor ("Invalid format")
  PLAINDISK_PARSE_TOO_MANY = 2,      // a 17th extent line
  PLAINDISK_PARSE_NO_DRIVETYPE = 3,
  PLAINDISK_PARSE_NO_GEOMETRY = 4,   // a geometry value missing or 0
  PLAINDISK_PARSE_BAD_RANGE = 5,     // an extent or the geometry does not fit 32-bit sectors
};

// A descriptor as read or to be written. params->extents carry file, firstSector,
// sectorCount (0: the whole file) and readOnly.
struct PlainDiskDescriptor {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  uint32_t capacity;  // as written; 0 when absent
  bool hasCapacity;
  char driveType[PLAINDISK_MAX_DRIVETYPE + 1];
  PlainDiskParams *params;  // owned by the descriptor (PlainDisk_FreeDescriptor)
};

// Parses length bytes of descriptor text into *out (zeroed first; on success out->params
// is set). Never appends a message: the caller names the file.
PlainDiskParseResult PlainDisk_ParseDescriptor(const char *text, size_t length,
                                               PlainDiskDescriptor *out);
void PlainDisk_FreeDescriptor(PlainDiskDescriptor *descriptor);
// The descriptor text exactly as a plain disk's file holds it; a copy owned by the
// caller, NULL when an extent's name cannot be written (a quote or line break in it).
char *PlainDisk_FormatDescriptor(const PlainDiskDescriptor *descriptor);

// ---------------------------------------------------------------------------------------
// Opening and creation.

// The private state of a plain disk node (node->priv).
struct PlainDiskOpenExtent {
  char *file;  // owned
  int fd;      // -1 while closed
  uint32_t firstSector;
  uint32_t sectorCount;
  uint8_t opened;
  uint8_t writable;
  uint8_t locked;  // PlainDiskExtentLock
};
// How an extent's disk-file lock is held. Creation write-locks every extent it writes,
// read-only ones included (gap extents are filled from the device).
enum PlainDiskExtentLock : uint8_t {
  PLAINDISK_EXTENT_UNLOCKED = 0,
  PLAINDISK_EXTENT_READ_LOCKED = 1,
  PLAINDISK_EXTENT_WRITE_LOCKED = 2,
};
enum : uint32_t {
  PLAINDISK_POLICY_ASK = 0,
  PLAINDISK_RANGE_REFUSE = 1,          // range policy: refuse without asking
  PLAINDISK_WRITEPROTECT_REFUSE = 2,   // write-protect policy: refuse without asking
};
struct PlainDiskState {
  uint32_t count;
  PlainDiskOpenExtent extents[PLAINDISK_MAX_EXTENTS];
  uint32_t writeProtectPolicy;
  uint32_t rangePolicy;
  char driveType[PLAINDISK_MAX_DRIVETYPE + 1];
};

// The opener of the type table: a node, NULL when the path is not a plain disk
// descriptor, DISK_NODE_FAILED when it is one that cannot be opened.
DiskNode *PlainDisk_Open(const char *path, uint32_t flags, DiskMode mode,
                         DiskSharedState *shared);
// Writes the descriptor and prepares the extents; the node or DISK_NODE_FAILED.
DiskNode *PlainDisk_Create(const char *path, uint32_t cylinders, uint32_t heads,
                           uint32_t sectors, uint32_t capacity, const PlainDiskParams *params,
                           DiskSharedState *shared);
// The disk layer's creation slot: PlainDisk_Create without shared state; NULL on failure.
DiskNode *PlainDisk_CreateSlot(const char *path, uint32_t cylinders, uint32_t heads,
                               uint32_t sectors, uint32_t capacity, const void *descriptor);

// ---------------------------------------------------------------------------------------
// Descriptions.

// A copy of an open plain disk's description (creation bytes 0, readOnly = not
// writable); NULL with a message when memory runs out or node is not a plain disk.
PlainDiskParams *PlainDisk_GetParams(DiskNode *node, uint32_t *cylinders, uint32_t *heads,
                                     uint32_t *sectors, uint32_t *capacity);
// New extent files for a disk of *capacityBytes (rounded by the default geometry).
PlainDiskParams *PlainDisk_GetFileParams(const char *basePath, const char *driveType,
                                         uint64_t *capacityBytes, uint32_t *cylinders,
                                         uint32_t *heads, uint32_t *sectors);
// The data partitions of a host device as extents.
PlainDiskParams *PlainDisk_GetDeviceParams(const char *device, const char *driveType,
                                           uint32_t *cylinders, uint32_t *heads,
                                           uint32_t *sectors, uint32_t *capacity);
// Adds extents for gaps of at most 1024 sectors between partitions.
bool PlainDisk_FillGaps(const char *basePath, const char *sourceDevice, PlainDiskParams *params);
void PlainDisk_FreeParams(PlainDiskParams *params);
// TRUE when a disk that PlainDisk_Create just made from params reads the sector as zeros
// or keeps no data there: the first extent covering it was created empty and not copied
// from a device, or no extent covers it. A copy may skip writing zeros only there; an
// existing extent file keeps its old bytes wherever it is not written.
bool PlainDisk_NewSectorIsZero(const PlainDiskParams *params, uint32_t sector);
