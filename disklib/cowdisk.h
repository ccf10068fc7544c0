// COWDisk: the engine of one copy-on-write file (kind 3 of the disk layer).
//
// Owns creating a file, opening it below an optional parent with the parent and
// generation checks and the open-time prompts, translating sector I/O through the
// two-level map (with a small cache of leaf blocks), allocating leaf blocks and grains at
// the end of the file, the lock slots and change counters of a DiskSharedState, retrying
// failed host I/O with the user's consent, the free-space and redo-log size watch, the
// durable dirty mark on the first write and the clean mark at close.
//
// A file was written by someone else: the header is decoded and validated as a whole,
// every root entry is checked against the data area at open and every leaf block when it
// is loaded. A map entry outside the data area marks the node corrupt: the transfer that
// met it fails, further writes are refused, and the user is told once.
//
// The members of a disk are put together by COWMulti, the opener of the type table.
#pragma once

#include <cstdint>

#include "disklib/cowformat.h"
#include "disklib/disk.h"

// Leaf blocks a node keeps in memory, chosen by root index.
constexpr uint32_t COW_LEAF_CACHE_SLOTS = 16;

// The lock slots of DiskSharedState::lockWord.
enum COWLockSlot : uint32_t {
  COW_LOCK_MEMBERS = 0,  // the member headers of a multi-file disk
  COW_LOCK_ROOT = 1,     // the root table
  COW_LOCK_LEAF = 2,     // the leaf blocks and the leaf cache
  COW_LOCK_SIZE = 3,     // the growth of the file
};

struct COWLeafCacheSlot {
  uint32_t sector;  // 0: empty
  uint32_t entries[COW_LEAF_ENTRIES];
};

// The private state of a copy-on-write node (node->priv).
struct COWDiskState {
  uint32_t flags;
  uint32_t grain;
  int fd;
  uint32_t *rootTable;  // owned; padded with zeros to whole sectors
  uint32_t rootEntries;
  uint32_t rootOffset;
  uint32_t freeSector;  // next sector to allocate, from the file size
  uint32_t dataStart;   // first sector after the map: no entry may point below it
  COWLeafCacheSlot *leafCache;  // owned, COW_LEAF_CACHE_SLOTS, allocated on first use
  uint8_t *grainBuffer;         // owned, two grains: the first and last partial grain of a write
  char nodeName[COW_NODE_NAME_SIZE];
  char description[COW_DESCRIPTION_SIZE];
  uint8_t genPending;   // the first write of this open replaces the generation
  uint8_t cleanable;    // marked clean at close
  uint8_t spaceChecks;  // free space and redo-log size are watched after allocations
  uint8_t corrupt;      // a map entry outside the data area was met: writes are refused
  uint32_t mode;        // DiskMode
  char driveType[COW_DRIVE_TYPE_SIZE];
  uint32_t memberNumber;
  uint32_t sequence;
  uint32_t memberCapacity;  // member k reads unmapped sectors from k x this in the parent
  uint32_t memberCount;
  uint32_t wholeCapacity;   // the header's whole-disk capacity (0 when not written)
  char *parentName;         // owned: the header's parent path as stored (child only)
  struct COWSanityState *sanity;  // owned, the shadow of the map ("cowdisk.sanity"), or NULL
};

// The check run at a power-on open of a file that needs one (the checker by default).
// Without one such a file is opened as it is, with a log line, and never marked clean.
struct COWDiskCheckHooks {
  // 0 when the file at path is consistent (or was repaired), -1 otherwise.
  int (*check)(const char *path, bool readOnly, DiskMode mode, uint32_t memberNumber);
};
void COWDisk_SetCheckHooks(const COWDiskCheckHooks *hooks);  // copied; NULL restores the checker

// ---------------------------------------------------------------------------------------
// Files.

// Reads and validates the header of the file at path. FALSE when it cannot be read,
// is short, or is not a valid header (*error, optional, says why).
bool COWDisk_ReadHeader(const char *path, COWDiskHeader *header, COWHeaderError *error = nullptr);
// Appends the message that names why a header was refused.
void COWDisk_AppendHeaderError(const char *path, const COWDiskHeader *header, COWHeaderError error);
// Writes the header at offset 0 (a user other than the primary one must hold slot 0).
bool COWDiskWriteHeader(DiskNode *node, const COWDiskHeader *header);
// Reads the header of an open member node.
bool COWDiskReadNodeHeader(DiskNode *node, COWDiskHeader *header);

// Makes one file: a root file when parent is NULL (geometry given), else a child over
// parent. The open node (writeable, locked) or DISK_NODE_FAILED with a message pending.
DiskNode *COWDiskMakeFile(const char *path, bool root, uint32_t cylinders, uint32_t heads,
                          uint32_t sectors, DiskNode *parent, uint32_t reserveKB,
                          const char *driveType, DiskSharedState *shared, uint32_t memberNumber,
                          uint32_t memberCapacity);

// Opens member memberNumber of a disk: a node, NULL when the file is not a copy-on-write
// file (or a check left it unreadable), DISK_NODE_FAILED otherwise; every failure appends
// its message. Without a parent node a child opens the parent its header names.
DiskNode *COWDisk_OpenFromP(const char *path, uint32_t flags, uint32_t memberNumber,
                            DiskNode *parent, DiskMode mode, DiskSharedState *shared);
DiskNode *COWDisk_Open(const char *path, uint32_t flags, uint32_t memberNumber, DiskMode mode,
                       DiskSharedState *shared);

// The parent a child's header names, resolved from the child's directory when relative,
// and opened only as a copy-on-write or plain disk file: a device, a network disk or
// anything but a plain file is refused with a message. NULL on failure.
DiskNode *COWDisk_OpenParent(const char *childPath, const char *parentName, uint32_t flags,
                             DiskMode mode);
// The path a child's header stores for parentPath: relative names are made absolute, or
// left as a bare file name when the parent sits in the child's directory. Owned by the caller.
char *COWDisk_ParentNameForChild(const char *childPath, const char *parentPath);
// The parent path a child at childPath names (relative names from the child's directory).
char *COWDisk_ResolveParentName(const char *childPath, const char *parentName);

// ---------------------------------------------------------------------------------------
// Queries.

COWDiskState *COWDisk_State(DiskNode *node);
// TRUE when the sector has a grain in this file (no allocation).
bool COWDisk_IsMapped(DiskNode *node, uint32_t sector);
// The drive type of a root file, NULL for a child (a static copy).
const char *GetRootDriveType(DiskNode *node);
// The clean-state test: TRUE when the file needs a check.
bool COWDisk_NeedsCheck(const COWDiskHeader *header, const char *path, uint64_t fileBytes);
// Sectors of data in a copy-on-write file, or -1 with a message.
int64_t COWDisk_RedoLogDataSectors(const char *path);

// ---------------------------------------------------------------------------------------
// Operations used by the members' disk.

// Replaces (write) or refreshes the generation at offset 1060. A written generation is
// synced before the call returns: the dirty mark must be on the disk before any data.
bool COWDiskSetGeneration(DiskNode *node, uint32_t generation, bool write);
// The 512 entries of the leaf block under root entry rootIndex (zeros when it has none),
// each checked against the data area. FALSE when the index is out of range or an entry
// is not (the node is then marked corrupt).
bool COWDisk_LeafBlock(DiskNode *node, uint32_t rootIndex, uint32_t *entries);
// Marks the file dirty without a new generation (savedGeneration is changed instead),
// synced: children taken from it stay valid while a commit writes their grains in.
bool COWDiskMarkDirtyKeepingGeneration(DiskNode *node);
// Syncs the file's data (fdatasync); FALSE on failure.
bool COWDiskSync(DiskNode *node);
// After a grain allocation: the host file system's free space and a redo log's size.
void CheckSpaceAndSize(DiskNode *node);
// The lock protocol of DiskSharedState; no-ops without a shared state.
void COWDisk_TakeLock(DiskNode *node, COWLockSlot slot);
void COWDisk_ReleaseLock(DiskNode *node, COWLockSlot slot);
bool COWDisk_HoldsLock(const DiskNode *node, COWLockSlot slot);
