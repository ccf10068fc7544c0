// Disk: the front of the virtual disk library.
//
// A virtual disk is named by a path; opening it yields a DiskNode, one record with the
// disk's geometry and a fixed table of operation slots that each disk type fills. This
// module owns that record and its slots, the table of disk types that decides which type
// a path is, the open flags and modes, the result codes of sector I/O, disk-file locks,
// the range-checked I/O wrappers, scatter/gather by blocks, renaming and copying disk
// files, the default geometry of new disks and the Retry/Abort question asked when a
// host file fails under a running disk.
//
// Openers return a node, NULL when the path is not of their type (the next type is
// tried) or DISK_NODE_FAILED when the path is of their type but cannot be opened (the
// search stops). Reasons for the user are appended with Msg_Append, never shown here.
#pragma once

#include <sys/uio.h>

#include <cstdint>

// The code of every sector operation.
enum DiskResult : uint32_t {
  DISK_SUCCESS = 1975,
  DISK_MEMBER_HEADER_FAILED = 1977,  // updating the member headers of a multi-file disk
  DISK_RANGE_REFUSED = 1978,         // a range check refused, or past a multi-file disk's end
  DISK_SEEK_FAILED = 1980,
  DISK_READ_FAILED = 1981,
  DISK_WRITE_FAILED = 1982,
  DISK_NO_MEDIUM = 1983,
  DISK_MEDIUM_CHANGED = 1984,
  DISK_MEDIUM_FAILED = 1985,         // a CD-ROM read or seek failed with a medium present
  DISK_READ_ONLY_EXTENT = 1986,
};

// Bits of the flags given to Disk_Open.
enum DiskOpenFlags : uint32_t {
  DISK_OPEN_POWERON = 1,   // open-time consistency checks and prompts run
  DISK_OPEN_WRITEABLE = 2, // without it the write slot stays empty
  DISK_OPEN_LOCK = 4,      // take the disk-file lock after a successful open
  DISK_OPEN_WRITELOCK = 8, // that lock is a write lock (else a read lock)
  DISK_OPEN_OSYNC = 16,    // backing files opened for synchronous writes
};

enum DiskMode : uint32_t {
  DISK_MODE_PERSISTENT = 1,
  DISK_MODE_NONPERSISTENT = 2,
  DISK_MODE_UNDOABLE = 3,
  DISK_MODE_UNDOABLE_APPEND = 4,
};

enum DiskKind : uint32_t {
  DISK_KIND_RAW = 1,
  DISK_KIND_PLAIN = 2,
  DISK_KIND_COW = 3,
  DISK_KIND_CDROM = 4,
  DISK_KIND_SAFERAW = 5,
};

// Sector sizes the layer knows.
constexpr uint32_t DISK_SECTOR_SIZE = 512;
constexpr uint32_t DISK_CDROM_SECTOR_SIZE = 2048;

// Shared by several users of one disk; supplied by the caller of Disk_Open (the library
// never allocates one). It may sit in memory shared between processes, so its layout is
// fixed.
struct DiskSharedState {
  uint32_t userId;    // set before each open; 1 is the primary user
  uint32_t lockWord;  // four one-byte lock slots holding the holder's userId or 0
  uint32_t genCount;  // change counters: generation, root table, leaf blocks, file size
  uint32_t rootCount;
  uint32_t leafCount;
  uint32_t sizeCount;
};
static_assert(sizeof(DiskSharedState) == 24);

// The primary user: the only one that runs open-time checks, takes disk-file locks and
// marks a disk clean at close.
constexpr uint32_t DISK_PRIMARY_USER = 1;

// Scatter/gather request. Sector arithmetic on requests uses 512-byte sectors.
struct DiskRWRequest {
  uint32_t sector;
  uint32_t count;
  uint32_t bytes;
  uint32_t iovCount;
  struct iovec *iov;
};

// What an ATAPI or SCSI packet command answers: sense key, additional sense code and
// qualifier, and the number of data bytes produced.
struct DiskPacketResult {
  uint8_t senseKey;
  uint8_t asc;
  uint8_t ascq;
  uint32_t length;
};

// The most extents a plain disk reports.
constexpr int DISK_INFO_MAX_EXTENTS = 16;

struct DiskInfoExtent {
  char *file;
  uint32_t firstSector;
  uint32_t sectorCount;
  uint32_t allocatedSectors;  // allocated 512-byte blocks, or UINT32_MAX when unknown
};

// Filled by a node's getInfo slot; every string is owned by the record (Disk_FreeInfo).
struct DiskInfo {
  char *fileName;
  uint32_t capacity;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  uint32_t generation;
  uint8_t attr0;
  uint8_t isRoot;
  uint8_t readOnly;
  uint32_t kind;  // DiskKind
  struct {        // kind 2
    uint32_t extentCount;
    DiskInfoExtent extents[DISK_INFO_MAX_EXTENTS];
  } plain;
  struct {  // kind 3
    char *parentName;
    uint32_t allocatedSectors;
    uint32_t usedSectors;
    char *nodeName;
    char *description;
  } cow;
  char *driveType;  // "ide", "scsi", a stored drive type, or NULL
  uint32_t memberCount;
};

struct DiskNode;

// A node's own range check: TRUE when [first, *end) may be accessed; otherwise FALSE with
// *end lowered to the first sector that may not.
typedef bool (*DiskRangeCheck)(DiskNode *node, uint32_t first, uint32_t *end, bool isWrite);

struct DiskNode {
  uint32_t kind;  // DiskKind
  DiskSharedState *shared;  // borrowed, may be NULL
  uint32_t seenGen;
  uint32_t seenRoot;
  uint32_t seenLeaf;
  uint32_t seenSize;
  uint8_t userId;
  char *fileName;  // owned
  uint32_t capacity;
  uint32_t sectorSize;
  uint32_t sectorShift;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectorsPerTrack;
  uint32_t biosCylinders;
  uint32_t biosHeads;
  uint32_t biosSectors;
  uint32_t generation;
  uint8_t attr0;
  uint8_t attr1;
  uint8_t attr2;
  uint8_t locked;
  uint8_t writeLocked;
  DiskNode *rangeNext;
  DiskRangeCheck rangeCheck;
  uint32_t netSlot;
  DiskNode *parent;

  // The operation slots, in slot order. An empty slot is NULL.
  DiskResult (*read)(DiskNode *node, uint32_t first, uint32_t count, void *buffer);
  DiskResult (*rwv)(DiskNode *node, DiskRWRequest *request, bool isWrite);
  DiskResult (*write)(DiskNode *node, uint32_t first, uint32_t count, const void *buffer);
  DiskResult (*writev)(DiskNode *node, DiskRWRequest *request);
  // packet: the 12 bytes of a command; data: dataSize bytes the answer may fill.
  int (*atapi)(DiskNode *node, const uint8_t *packet, DiskPacketResult *result, uint8_t *data,
               uint32_t dataSize);
  int (*scsi)(DiskNode *node, const uint8_t *packet, DiskPacketResult *result, uint8_t *data,
              uint32_t dataSize);
  void (*close)(DiskNode *node);
  DiskResult (*flush)(DiskNode *node);
  bool (*unlink)(DiskNode *node);
  bool (*getInfo)(DiskNode *node, DiskInfo *info);
  bool (*query)(DiskNode *node);
  int (*release)(DiskNode *node, bool force);
  bool (*lock)(const char *path, DiskNode *node, bool writeLock, bool useInfoName);
  uint32_t (*getGeneration)(DiskNode *node);

  void *priv;  // the type's private state, owned by the node
};

// What an opener answers for a path of its type that cannot be opened.
inline DiskNode *const DISK_NODE_FAILED = reinterpret_cast<DiskNode *>(static_cast<intptr_t>(-1));

typedef DiskNode *(*DiskOpener)(const char *path, uint32_t flags, DiskMode mode,
                                DiskSharedState *shared);

// One row of the table of disk types; a table ends with a row whose open is NULL.
struct DiskTypeEntry {
  const char *name;
  DiskOpener open;
};

// The table Disk_Open tries, in order: only types that are built have a row.
const DiskTypeEntry *Disk_TypeTable(void);
// Test seam: replaces the table (not copied; it must outlive its use). NULL restores it.
void Disk_SetTypeTable(const DiskTypeEntry *table);

// What the layer needs from the virtual machine's configuration. NULL slots select the
// default: the configuration of a connected QEL process, else the caller's default.
struct DiskHooks {
  bool (*configGetBool)(bool defaultValue, const char *key);
  int32_t (*configGetLong)(int32_t defaultValue, const char *key) = nullptr;
  // A copy owned by the caller, or NULL (not set and no default).
  char *(*configGetString)(const char *defaultValue, const char *key) = nullptr;
};
void Disk_SetHooks(const DiskHooks *hooks);  // copied; NULL restores the defaults
// A configuration value as the disk types read it (through the hooks).
bool Disk_ConfigGetBool(bool defaultValue, const char *key);
int32_t Disk_ConfigGetLong(int32_t defaultValue, const char *key);
char *Disk_ConfigGetString(const char *defaultValue, const char *key);

// Descriptor of a copy-on-write disk to create. Disk_Create and Disk_CreateCopy tell it
// from a plain-disk descriptor by the first word.
struct COWDiskParams {
  uint32_t kind;  // DISK_KIND_COW
  uint32_t reserveKB;
  const char *driveType;
};

// The operations of disk formats that live in their own modules: each module fills its
// slots at start-up. An empty slot means that format is not part of this program, and the
// layer refuses the operation with a message.
struct DiskFormatHooks {
  // A new copy-on-write disk: a root disk when parent is NULL, else a child over parent
  // (geometry then comes from the parent). The new node, or NULL with a message pending.
  DiskNode *(*cowCreate)(const char *path, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                         uint32_t capacity, DiskNode *parent, DiskSharedState *shared,
                         uint32_t reserveKB, const char *driveType);
  // A new plain disk from its descriptor; the new node, or NULL with a message pending.
  DiskNode *(*plainCreate)(const char *path, uint32_t cylinders, uint32_t heads,
                           uint32_t sectors, uint32_t capacity, const void *descriptor);
  // Shrinks the copy-on-write disk at path in place.
  bool (*cowShrink)(const char *path);
  // Renames every member file of a copy-on-write disk.
  bool (*cowRename)(const char *oldPath, const char *newPath);
};
void Disk_SetFormatHooks(const DiskFormatHooks *hooks);  // copied; NULL empties every slot

// ---------------------------------------------------------------------------------------
// Nodes.

DiskNode *Disk_Open(const char *path, uint32_t flags, DiskMode mode, DiskSharedState *shared);
// flush (when filled), then close.
void Disk_Close(DiskNode *node);
// A zeroed node with the name copied, the sector size and shift, and the shared state's
// counters and user copied (zero without one). Out of memory panics.
DiskNode *Disk_AllocNode(const char *path, uint32_t sectorSize, DiskSharedState *shared);
// Frees fileName and the node, not priv.
void Disk_FreeNode(DiskNode *node);
// A node stacked on another (a child, a safe wrapper) shows the same disk: its geometry
// and BIOS geometry, not its capacity, which each caller settles itself.
void Disk_CopyGeometry(DiskNode *to, const DiskNode *from);

// Zeroes the record, opens the path with no flags, fills it, closes.
bool Disk_GetInfo(DiskInfo *info, const char *path);
void Disk_FreeInfo(DiskInfo *info);
// Opens with "lock" and removes the disk's files.
bool Disk_Unlink(const char *path);

// Creation and copies; descriptor is a COWDiskParams or a plain-disk descriptor.
bool Disk_Create(const char *path, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                 uint32_t capacity, const void *descriptor);
bool Disk_CreateCopy(const char *newPath, const char *sourcePath, const void *descriptor);
bool Disk_CreateChild(const char *childPath, const char *parentPath, uint32_t reserveKB);
// Closes node, shrinks the disk and opens it again writeable and write-locked; NULL when
// the reopen fails.
DiskNode *Disk_StartShrink(DiskNode *node, const char *path, DiskMode mode);
// Renames a disk: every member file of a copy-on-write disk (kind 3), else the one file.
bool Disk_Rename(const char *oldPath, const char *newPath, uint32_t kind);

// ---------------------------------------------------------------------------------------
// Disk-file locks.

// The answers of Disk_LockFile.
enum DiskLockAnswer : int {
  DISK_LOCK_FAILED = 0,
  DISK_LOCK_UNLOCKED = 1,  // go on without a lock
  DISK_LOCK_LOCKED = 2,
};
int Disk_LockFile(const char *name, const char *path, bool shared);
// The usual lock slot.
bool Disk_Lock(const char *path, DiskNode *node, bool writeLock, bool useInfoName);
bool Disk_UnlockFile(const char *name, const char *path, bool locked, bool shared);
// Called by the close operations; they clear node->locked when it returns TRUE.
bool Disk_Unlock(DiskNode *node);

// ---------------------------------------------------------------------------------------
// Files.

bool Disk_RenameFile(const char *oldPath, const char *newPath);
bool Disk_CopyFile(const char *oldPath, const char *newPath);

// ---------------------------------------------------------------------------------------
// Sector I/O with range checks.

DiskResult Disk_ReadRange(DiskNode *check, DiskNode *node, uint32_t first, uint32_t count,
                          void *buffer);
DiskResult Disk_WriteRange(DiskNode *check, DiskNode *node, uint32_t first, uint32_t count,
                           const void *buffer);
DiskResult Disk_RWvRange(DiskNode *check, DiskNode *node, DiskRWRequest *request, bool isWrite);
// A scatter/gather transfer for a node that has only read and write. Uses a per-thread
// bounce buffer.
DiskResult Disk_RWvByBlocks(DiskNode *check, DiskNode *node, DiskRWRequest *request,
                            bool isWrite);
// The iovec tail that Disk_SplitRequest cut off and Disk_RestoreRequest puts back.
struct DiskSplitRemainder {
  struct iovec tail;  // base and length of the straddling iovec's tail (length 0: none)
};
// Cuts part->count 512-byte sectors (set by the caller) off the head of request into
// part, splitting the iovec that straddles the cut (the caller's iovec array is changed
// in place). request then describes the rest, minus the straddling tail.
void Disk_SplitRequest(DiskRWRequest *part, DiskRWRequest *request,
                       DiskSplitRemainder *remainder);
// Puts the straddling tail back at the head of request once the part has been
// transferred.
void Disk_RestoreRequest(DiskRWRequest *request, const DiskSplitRemainder *remainder);

// ---------------------------------------------------------------------------------------
// Names and geometry.

// The default geometry of a new disk; *capacityBytes is rounded as the drive type asks.
void Disk_DefaultGeometry(const char *driveType, uint64_t *capacityBytes, uint32_t *cylinders,
                          uint32_t *heads, uint32_t *sectors);
// "0x%x=" and the names of the set bits joined by "|"; static storage (one thread).
const char *Disk_FlagsToString(uint32_t flags);
// The localised name of a mode, "" for an unknown one; a copy owned by the caller.
char *Disk_ModeName(uint32_t mode);

// ---------------------------------------------------------------------------------------
// Host I/O failure under a running copy-on-write disk.

// Nothing (FALSE) when the operation did not fail. Otherwise asks Retry or Abort: Retry
// returns TRUE (repeat the operation); Abort posts "may be corrupted" and ends the process.
// operation is "read", "seek" or "write".
bool COWDiskRetryOrAbort(DiskNode *node, int err, const char *operation, bool failed);
