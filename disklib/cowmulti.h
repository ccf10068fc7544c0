// COWMulti: every copy-on-write disk as the disk layer sees it, single-file or made of
// several member files of at most 2047 MB each.
//
// Owns the opener of the type table (reads member 0's header, opens the parent a child
// names and every member below it, checks that the members belong together), the
// transfers split at member boundaries, the renewal of sequence number and generation in
// every member header on the first write of an open (synced before any data), creation
// of a disk as its member files, and unlink and rename over all members.
#pragma once

#include <cstdint>

#include "disklib/disk.h"

// The private state of a copy-on-write disk node (node->priv).
struct BigCOWDiskState {
  DiskNode **members;  // owned
  uint32_t memberCount;
  uint32_t version;  // member 0's header version
  uint8_t multi;     // the disk carries the member fields
  uint32_t flags;
  uint32_t sequence;
  uint32_t updatePending;   // TRUE until the first write renewed sequence and generation
  uint32_t memberCapacity;  // disk sectors per member
  uint8_t ownsParent;       // the parent was opened here and is closed with the disk
};

// The opener of the type table: BigCOWDisk_OpenFromParent without a parent.
DiskNode *BigCOWDisk_Open(const char *path, uint32_t flags, DiskMode mode,
                          DiskSharedState *shared);
// A node, NULL when path is not a copy-on-write file, DISK_NODE_FAILED when it is one
// that cannot be opened (with its message pending).
DiskNode *BigCOWDisk_OpenFromParent(const char *path, uint32_t flags, DiskNode *parent,
                                    DiskMode mode, DiskSharedState *shared);

// A new disk: a root disk (root TRUE, geometry and capacity given) or a child of parent.
// The open node or DISK_NODE_FAILED.
DiskNode *BigCOWDisk_Create(const char *path, bool root, uint32_t cylinders, uint32_t heads,
                            uint32_t sectors, uint32_t capacity, DiskNode *parent,
                            uint32_t reserveKB, const char *driveType, DiskSharedState *shared);
// One member file of a disk being created.
DiskNode *COWDisk_Create(const char *path, bool root, uint32_t cylinders, uint32_t heads,
                         uint32_t sectors, uint32_t wholeCapacity, DiskNode *parent,
                         uint32_t reserveKB, const char *driveType, uint32_t memberNumber,
                         uint32_t memberCount, uint32_t memberSizeMB, uint32_t generation,
                         uint32_t memberCapacity, DiskSharedState *shared);
// The disk layer's creation slot; NULL on failure.
DiskNode *BigCOWDisk_CreateSlot(const char *path, uint32_t cylinders, uint32_t heads,
                                uint32_t sectors, uint32_t capacity, DiskNode *parent,
                                DiskSharedState *shared, uint32_t reserveKB,
                                const char *driveType);

DiskResult BigCOWDisk_Read(DiskNode *node, uint32_t first, uint32_t count, void *buffer);
DiskResult BigCOWDisk_Write(DiskNode *node, uint32_t first, uint32_t count, const void *buffer);
DiskResult BigCOWDisk_RWv(DiskNode *node, DiskRWRequest *request, bool isWrite);
void BigCOWDisk_Close(DiskNode *node);

// 0 when every member file was removed, -1 otherwise.
int BigCOWDisk_Unlink(const char *path);
bool BigCOWDisk_Rename(const char *oldPath, const char *newPath);
// Writes every member of a child into its parent; the parent is flushed after.
bool BigCOWDisk_Commit(DiskNode *node);
// Sets the version in every member header.
bool UpdateVersionInHeader(DiskNode *node, uint32_t version);
