// SafeRawDisk: a whole host disk device given to a virtual machine with access rights per
// sector range (kind 5 of the disk layer). The module owns the descriptor file (a device
// and its ranges, read and written), the SafeRawDiskInfo record, the description of a
// device built from its partition table and the match of a descriptor against it, the
// node that sits on a raw device node and refuses (or asks the user about) every access
// the ranges do not allow, and the edited boot records shown to the guest in which
// partitions it may not use are hidden.
//
// The ranges are enforced in the node's own read, write and vector slots, not only in
// the range-checked wrappers of the disk layer: no call reaches the device outside them.
// A descriptor is written by someone else: every line and number is checked.
#pragma once

#include <cstdint>

#include "disklib/disk.h"

constexpr int SAFERAWDISK_MAX_RANGES = 32;
constexpr int SAFERAWDISK_MAX_BOOT_RECORDS = 16;
// The device name with its NUL.
constexpr int SAFERAWDISK_DEVICE_SIZE = 64;
// Longest descriptor line, without its newline.
constexpr int SAFERAWDISK_MAX_LINE = 256;
// Empty and comment lines a descriptor may hold; one more makes it unrecognised.
constexpr int SAFERAWDISK_MAX_SKIPPED_LINES = 1000;
// After preparing, the ranges cover [0, SAFERAWDISK_END): sector 0xFFFFFFFF itself can
// never be addressed by a transfer (its end would not fit 32 bits).
constexpr uint32_t SAFERAWDISK_END = 0xFFFFFFFFu;

enum SafeRawDiskAccess : uint32_t {
  SAFERAWDISK_NO_ACCESS = 0,
  SAFERAWDISK_RDONLY = 1,
  SAFERAWDISK_ACCESS = 2,
};

// The answer policy of the access prompt.
enum SafeRawDiskAction : uint32_t {
  SAFERAWDISK_ASK = 0,
  SAFERAWDISK_ALLOW_ALL = 1,
  SAFERAWDISK_DENY_ALL = 2,
};

struct SafeRawDiskRange {
  uint32_t first;
  uint32_t end;     // last sector + 1
  uint32_t access;  // SafeRawDiskAccess
  char *text;       // owned partition type name, or NULL
  uint8_t hole;     // a piece of an extended partition
};

enum SafeRawDiskBootState : uint32_t {
  SAFERAWDISK_BR_UNREAD = 0,
  SAFERAWDISK_BR_READ = 1,
  SAFERAWDISK_BR_WRITTEN = 2,  // the guest wrote it; the device never sees it
};

struct SafeRawDiskBootRecord {
  uint32_t sector;
  uint32_t state;  // SafeRawDiskBootState
  uint8_t data[DISK_SECTOR_SIZE];
};

// One description; malloc'd, freed with SafeRawDisk_FreeInfo.
struct SafeRawDiskInfo {
  char device[SAFERAWDISK_DEVICE_SIZE];
  uint32_t count;
  SafeRawDiskRange ranges[SAFERAWDISK_MAX_RANGES];
  uint32_t action;  // SafeRawDiskAction
  uint32_t brCount;
  uint32_t brSectors[SAFERAWDISK_MAX_BOOT_RECORDS];
  uint32_t extBase;
  uint8_t needActivate;
  uint32_t firstVisible;  // 0: none recorded (no partition starts at sector 0)
  SafeRawDiskBootRecord *brList[SAFERAWDISK_MAX_BOOT_RECORDS];  // owned, parallel to brSectors
};

// What reading a descriptor found.
enum SafeRawDiskReadResult : int {
  SAFERAWDISK_READ_OK = 0,
  SAFERAWDISK_READ_NOT_MINE = -1,  // not a safe raw disk: another type may claim it
  SAFERAWDISK_READ_BROKEN = -2,    // a safe raw disk with an error; the message is pending
};

// The opener of the type table: a node, NULL when the path is not a safe raw disk, or
// DISK_NODE_FAILED.
DiskNode *SafeRawDisk_Open(const char *path, uint32_t flags, DiskMode mode,
                           DiskSharedState *shared);

// Reads and checks a descriptor into a new *info (NULL unless the result is OK).
int SafeRawDisk_Read(const char *path, SafeRawDiskInfo **info);
// Reads, matches against the device when "saferawdisk.mustMatch" asks, and prepares.
// *deviceInfo is the device's description (NULL without a match), owned by the caller.
int SafeRawDisk_Load(const char *path, SafeRawDiskInfo **deviceInfo, SafeRawDiskInfo **info);
// Writes the descriptor (after carving the extended-partition hole), then prepares info.
bool SafeRawDisk_Write(const char *path, SafeRawDiskInfo *info);
// The descriptor text of info exactly as a file holds it; malloc'd, NULL when a type
// text would break the line structure (a line break in it).
char *SafeRawDisk_Format(const SafeRawDiskInfo *info);

// The partitions of a device, every one read-only; NULL with a message pending.
SafeRawDiskInfo *SafeRawDisk_GetDeviceInfo(const char *devicePath);
// FALSE when the device cannot be examined; TRUE with *deviceInfo NULL on a mismatch, or
// with the device's description carrying info's rights on a match.
bool SafeRawDisk_MatchDevice(SafeRawDiskInfo *info, SafeRawDiskInfo **deviceInfo);
// TRUE when no two ranges with different access overlap; else FALSE with their indexes.
bool SafeRawDisk_FindConflict(const SafeRawDiskInfo *info, int *i, int *j);
// The index of the device range (from the device's partition table) that holds sector,
// or -1.
int SafeRawDisk_PartitionIndex(const SafeRawDiskInfo *info, uint32_t sector);
void SafeRawDisk_FreeInfo(SafeRawDiskInfo *info);
SafeRawDiskInfo *SafeRawDisk_NewInfo(void);  // zeroed; NULL when memory runs out

// Range operations. Adding copies text; a full list appends "too many ranges".
bool SafeRawDisk_AddRange(SafeRawDiskInfo *info, uint32_t first, uint32_t end, uint32_t access,
                          const char *text, bool hole);
void SafeRawDisk_SortRanges(SafeRawDiskInfo *info);
void SafeRawDisk_MergeRanges(SafeRawDiskInfo *info);
bool SafeRawDisk_FillGaps(SafeRawDiskInfo *info);
bool SafeRawDisk_CarveHole(SafeRawDiskInfo *info);
// Fills the gaps with NO_ACCESS ranges, merges, enables boot-record editing when
// "hard-disk.enableIBR" asks, and resets the prompt policy.
bool SafeRawDisk_Prepare(SafeRawDiskInfo *info);
