// RawDisk: a host block device (a whole IDE or SCSI disk) used directly as a virtual
// disk, kind 1 of the disk layer. The module owns the opener in the type table, the probe
// of the device's geometry and size, and the node operations, which move 512-byte sectors
// straight at the device offset.
//
// The device ioctls (kernel geometry, size, drive identity, SCSI id) go through a table of
// functions so that tests can stand in for a drive. What a device reports is not trusted:
// its size is taken in 64 bits and cut to what a node can address, its identity geometry
// is refused when it cannot describe a disk.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "disklib/disk.h"

// The private state of a raw disk node (node->priv).
struct RawDiskPriv {
  int fd;               // the device, owned by the node
  uint32_t reserved;    // always 0
  const char *busType;  // static "SCSI" or "IDE"
};

// The kernel's geometry of a disk (HDIO_GETGEO).
struct RawDiskKernelGeometry {
  uint8_t heads;
  uint8_t sectors;
  uint16_t cylinders;
  uint32_t start;
};

// The drive identity block (HDIO_GET_IDENTITY): 256 little-endian words.
constexpr size_t RAWDISK_IDENTITY_SIZE = 512;

// The seam to the block-device driver. Each ioctl slot returns 0, or -1 with errno set.
// Every slot is required when a table is installed.
struct RawDiskSeams {
  // Whether the stat of a path names a block device.
  bool (*isBlockDevice)(const struct stat *st);
  int (*getGeometry)(int fd, RawDiskKernelGeometry *geometry);  // HDIO_GETGEO
  int (*getSectors)(int fd, uint64_t *sectors);                 // BLKGETSIZE, 512-byte units
  // identity holds RAWDISK_IDENTITY_SIZE bytes, zeroed by the caller.
  int (*getIdentity)(int fd, uint8_t *identity);          // HDIO_GET_IDENTITY
  int (*getObsoleteIdentity)(int fd, uint8_t *identity);  // HDIO_OBSOLETE_IDENTITY
  int (*getScsiIdLun)(int fd, int32_t idLun[2]);          // SCSI_IOCTL_GET_IDLUN
};
// Copies the table; NULL restores the real driver calls.
void RawDisk_SetSeams(const RawDiskSeams *seams);

// The opener of the type table: a node, NULL when the path is not a block device (the
// next type is tried), DISK_NODE_FAILED when it is one that cannot be opened.
DiskNode *RawDisk_Open(const char *path, uint32_t flags, DiskMode mode, DiskSharedState *shared);
