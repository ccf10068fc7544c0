// The disk layer: type table, opening, locks, range-checked I/O, geometry.
#include "disklib/disk.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/netdisk.h"
#include "disklib/cowmulti.h"
#include "disklib/cowshrink.h"
#include "disklib/plaindisk.h"
#include "disklib/rawdisk.h"
#include "disklib/saferawdisk.h"
#include "foundation/file.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "ipc/config.h"

namespace {

constexpr const char *kTag = "F(860)";
constexpr const char *kProductName = "Halvex Remote Console";
constexpr const char *kNetScheme = "ndp://";

// Openers in the order Disk_Open tries them. The network disk comes first (its paths
// are URLs no other type would claim), then every copy-on-write disk, the host block
// device, and the two descriptor formats last because their test is the loosest. A type
// joins here when its opener exists.
constexpr DiskTypeEntry kDiskTypes[] = {
    {"netdisk", NetDisk_Open},
    {"cowdisk", BigCOWDisk_Open},
    {"rawdisk", RawDisk_Open},
    {"saferawdisk", SafeRawDisk_Open},
    {"plaindisk", PlainDisk_Open},
    {nullptr, nullptr},
};

// The settings behind the whole layer, kept in one record for the process. The initialisers give a
// working state before any setter runs: the built-in openers, no configuration hooks, and the
// format operations linked into this program.
struct DiskState {
  const DiskTypeEntry *types = kDiskTypes;
  DiskHooks hooks = {};
  DiskFormatHooks formats = {BigCOWDisk_CreateSlot, PlainDisk_CreateSlot, BigCOWDisk_Shrink,
                             BigCOWDisk_Rename};
};
DiskState diskState;

// An installed hook wins outright; otherwise the value comes from Config_GetBool, but only while a
// QEL process is connected. The key is passed as an argument of "%s", so a percent sign in it is
// not read as formatting.
bool DiskConfigGetBool(bool defaultValue, const char *key) {
  if (diskState.hooks.configGetBool) return diskState.hooks.configGetBool(defaultValue, key);
  // Without a QEL process there is no configuration to ask.
  if (!Log_GetHooks()->qelConnected()) return defaultValue;
  return Config_GetBool(defaultValue, "%s", key);
}

int32_t DiskConfigGetLong(int32_t defaultValue, const char *key) {
  if (diskState.hooks.configGetLong) return diskState.hooks.configGetLong(defaultValue, key);
  if (!Log_GetHooks()->qelConnected()) return defaultValue;
  return Config_GetLong(defaultValue, "%s", key);
}

// The whole range [first, first + count) must pass every check down the chain.
bool DiskRangeAllowed(DiskNode *check, uint32_t first, uint32_t count, bool isWrite) {
  // Added in 64 bits so that a range near the top cannot wrap round and look small: first
  // 0xFFFFFFF0 with count 0x20 gives 0x100000010 and is refused here.
  uint64_t end64 = uint64_t(first) + count;
  if (end64 > UINT32_MAX) return false;
  for (DiskNode *n = check; n; n = n->rangeNext) {
    // Each check gets a fresh copy of the end, because a refusing check lowers it. Only the yes or
    // no is used here, so a partly allowed range is refused as a whole.
    uint32_t end = uint32_t(end64);
    if (n->rangeCheck && !n->rangeCheck(n, first, &end, isWrite)) return false;
  }
  return true;
}

uint64_t DiskIovTotal(const DiskRWRequest *request) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < request->iovCount; i++) total += request->iov[i].iov_len;
  return total;
}

// Cuts `bytes` off the head of request into part (see Disk_SplitRequest).
void DiskSplitBytes(DiskRWRequest *part, DiskRWRequest *request, uint64_t bytes,
                    DiskSplitRemainder *remainder) {
  // A length of 0 in the tail means that no iovec was cut; both the restart calculation below and
  // Disk_RestoreRequest rely on it.
  remainder->tail = {nullptr, 0};
  part->iov = request->iov;
  part->iovCount = 0;
  part->bytes = 0;
  uint32_t i = 0;
  while (bytes > 0 && i < request->iovCount) {
    struct iovec &v = request->iov[i];
    // The iovec that crosses the cut is shortened in the caller's array and its rest is kept in
    // the tail. With iovecs of 1000 and 2000 bytes and a cut at 1536, the first is taken whole,
    // the second shrinks to 536, and the tail keeps 1464 bytes starting 536 into it.
    if (v.iov_len > bytes) {
      remainder->tail = {static_cast<uint8_t *>(v.iov_base) + bytes, v.iov_len - size_t(bytes)};
      v.iov_len = size_t(bytes);
    }
    part->bytes += uint32_t(v.iov_len);
    bytes -= v.iov_len;
    i++;
  }
  part->iovCount = i;
  // The rest starts at the straddling iovec (whose tail comes back with the restore) or
  // at the first one the part did not touch.
  uint32_t restStart = remainder->tail.iov_len ? i - 1 : i;
  // In that example the part uses two iovecs but the rest starts at index 1, the shortened one.
  // Until the restore, that entry still describes bytes belonging to the part.
  request->iov += restStart;
  request->iovCount -= restStart;
  // The byte count is held at zero instead of wrapping when the request stated fewer bytes than
  // its iovecs supplied.
  request->bytes = request->bytes >= part->bytes ? request->bytes - part->bytes : 0;
}

// A bounce buffer per thread: the block transfers of two threads must not share one.
constexpr size_t kBounceSize = 65536;
alignas(64) thread_local uint8_t diskBounce[kBounceSize];

// Copies between the part's iovecs and the bounce buffer.
void DiskGather(const DiskRWRequest *part, uint8_t *to) {
  // There is no bound on the destination: the caller must keep the part within kBounceSize, as
  // Disk_RWvByBlocks does through its block size.
  for (uint32_t i = 0; i < part->iovCount; i++) {
    memcpy(to, part->iov[i].iov_base, part->iov[i].iov_len);
    to += part->iov[i].iov_len;
  }
}
void DiskScatter(const DiskRWRequest *part, const uint8_t *from) {
  for (uint32_t i = 0; i < part->iovCount; i++) {
    memcpy(part->iov[i].iov_base, from, part->iov[i].iov_len);
    from += part->iov[i].iov_len;
  }
}

// Rounds up: 1000 over 945 gives (1000 + 944) / 945 = 2. The flag is only ever cleared, so the
// caller sets it to true first and may test it after the call; a quotient that does not fit is
// returned truncated.
uint32_t DiskCeilDiv(uint64_t n, uint64_t d, bool *fits) {
  uint64_t q = (n + d - 1) / d;
  if (q > UINT32_MAX) *fits = false;
  return uint32_t(q);
}

}  // namespace

const DiskTypeEntry *Disk_TypeTable(void) { return diskState.types; }

// Only the pointer is kept, and Disk_Open walks the rows until one has a null opener, so a
// replacement table needs that closing row.
void Disk_SetTypeTable(const DiskTypeEntry *table) {
  diskState.types = table ? table : kDiskTypes;
}

void Disk_SetHooks(const DiskHooks *hooks) { diskState.hooks = hooks ? *hooks : DiskHooks{}; }

bool Disk_ConfigGetBool(bool defaultValue, const char *key) {
  return DiskConfigGetBool(defaultValue, key);
}

int32_t Disk_ConfigGetLong(int32_t defaultValue, const char *key) {
  return DiskConfigGetLong(defaultValue, key);
}

// The default is duplicated when there is no QEL process, so that the caller can free the answer
// in the same way wherever it came from.
char *Disk_ConfigGetString(const char *defaultValue, const char *key) {
  if (diskState.hooks.configGetString) return diskState.hooks.configGetString(defaultValue, key);
  if (!Log_GetHooks()->qelConnected()) return defaultValue ? strdup(defaultValue) : nullptr;
  return Config_GetString(defaultValue, "%s", key);
}

// Unlike the other setters, NULL here does not bring back the built-in operations; it empties the
// slots, after which creation, shrinking and copy-on-write renames are refused or reported as
// failed.
void Disk_SetFormatHooks(const DiskFormatHooks *hooks) {
  diskState.formats = hooks ? *hooks : DiskFormatHooks{};
}

// ---------------------------------------------------------------------------------------
// Nodes.

DiskNode *Disk_Open(const char *path, uint32_t flags, DiskMode mode, DiskSharedState *shared) {
  if (!path) path = "";
  Log_Message("Disk_Open(%s) flags=%s\n", path, Disk_FlagsToString(flags));
  // The scheme is compared without regard to case, and a path that carries it skips the probe,
  // since it names no local file.
  if (strncasecmp(path, kNetScheme, strlen(kNetScheme)) != 0 &&
      DiskConfigGetBool(false, "disk.enableNetdisk")) {
    // With network disks enabled a local name must exist, so that a typo is not sent to
    // the disk server as a network disk.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Msg_Append("msg.disk.notFound", "Failed to open disk %s: %s.\n", path, Msg_ErrnoText());
      return nullptr;
    }
    // The descriptor only proved that the file can be opened for reading; the opener that claims
    // the path opens it again in its own way.
    close(fd);
  }
  // An opener that declines the path may leave what it tried among the pending messages;
  // drop only that, never what the caller had pending before it asked us to open.
  const std::string pendingBefore = Msg_GetMessages();
  // The first opener that claims the path decides the outcome, so the order of the table matters.
  // NULL moves on to the next row, and the failure marker ends the search.
  for (const DiskTypeEntry *type = diskState.types; type->open; type++) {
    DiskNode *node = type->open(path, flags, mode, shared);
    if (!node) {
      // The reset clears everything pending, including what the caller had, so the text saved
      // before the loop is put back as a single message. This happens once for each declining
      // opener.
      Msg_Reset(false);
      if (!pendingBefore.empty()) Msg_AppendText("msg.disk.pending", pendingBefore.c_str());
      continue;
    }
    // The marker is not a real node and must not reach callers, who test for NULL only. The
    // opener's message stays pending as the reason.
    if (node == DISK_NODE_FAILED) return nullptr;
    if (flags & DISK_OPEN_LOCK) {
      // A type may bring its own lock operation; the others share Disk_Lock. Both are asked to
      // lock the file name the node reports, which can differ from the path given.
      bool writeLock = (flags & DISK_OPEN_WRITELOCK) != 0;
      bool locked = node->lock ? node->lock(path, node, writeLock, true)
                               : Disk_Lock(path, node, writeLock, true);
      if (!locked) {
        // Its lock failed, so nothing else will use it; close it rather than leak it.
        Disk_Close(node);
        return nullptr;
      }
    }
    return node;
  }
  Msg_Append("msg.disklib.notRecognized", "\"%s\" is not a recognized disk type.\n", path);
  return nullptr;
}

// Flushing comes first because the node is gone after the close. Nothing here touches the node
// once its close slot has run, so that slot has to release it, as Disk_FreeNode does for types
// without one.
void Disk_Close(DiskNode *node) {
  if (!node) return;
  if (node->flush) node->flush(node);
  if (node->close) {
    node->close(node);
  } else {
    Disk_FreeNode(node);  // a type without private state
  }
}

DiskNode *Disk_AllocNode(const char *path, uint32_t sectorSize, DiskSharedState *shared) {
  // The size must be a power of two, because sector counts are turned into bytes by shifting. For
  // 512, 512 & 511 is 0 and the shift below becomes 9; for 2048 it becomes 11.
  if (sectorSize == 0 || (sectorSize & (sectorSize - 1)) != 0) PANIC_BUG(kTag, 1);
  DiskNode *node = static_cast<DiskNode *>(calloc(1, sizeof(DiskNode)));
  char *name = strdup(path ? path : "");
  if (!node || !name) PANIC_NOT_IMPLEMENTED(kTag);
  node->fileName = name;
  node->sectorSize = sectorSize;
  node->sectorShift = uint32_t(__builtin_ctz(sectorSize));
  node->shared = shared;
  // Takes the counters as they stand when the node is made, so that later changes in the shared
  // state can be told from what this node has seen. Without shared state the user stays 0, which
  // Disk_Lock treats like the primary user.
  if (shared) {
    node->seenGen = shared->genCount;
    node->seenRoot = shared->rootCount;
    node->seenLeaf = shared->leafCount;
    node->seenSize = shared->sizeCount;
    node->userId = uint8_t(shared->userId);
  }
  return node;
}

void Disk_CopyGeometry(DiskNode *to, const DiskNode *from) {
  to->cylinders = from->cylinders;
  to->heads = from->heads;
  to->sectorsPerTrack = from->sectorsPerTrack;
  to->biosCylinders = from->biosCylinders;
  to->biosHeads = from->biosHeads;
  to->biosSectors = from->biosSectors;
}

void Disk_FreeNode(DiskNode *node) {
  if (!node) return;
  free(node->fileName);
  free(node);
}

bool Disk_GetInfo(DiskInfo *info, const char *path) {
  // Cleared before anything can fail, so the record holds null pointers on an early return and may
  // still be given to Disk_FreeInfo.
  memset(info, 0, sizeof *info);
  DiskNode *node = Disk_Open(path, 0, DISK_MODE_PERSISTENT, nullptr);
  if (!node) return false;
  bool ok = node->getInfo && node->getInfo(node, info);
  Disk_Close(node);
  return ok;
}

// The kind decides which group of strings is freed, so it must still be the one set when the
// record was filled.
void Disk_FreeInfo(DiskInfo *info) {
  if (!info) return;
  free(info->fileName);
  free(info->driveType);
  if (info->kind == DISK_KIND_PLAIN) {
    // The count is capped at the size of the array, so a larger extent count cannot lead the loop
    // past its end.
    uint32_t n = std::min<uint32_t>(info->plain.extentCount, DISK_INFO_MAX_EXTENTS);
    for (uint32_t i = 0; i < n; i++) free(info->plain.extents[i].file);
  } else if (info->kind == DISK_KIND_COW) {
    free(info->cow.parentName);
    free(info->cow.nodeName);
    free(info->cow.description);
  }
  // Zeroing drops the freed pointers and the kind, which makes a second call on the same record
  // harmless. Anything needed from the record has to be copied out before this call.
  memset(info, 0, sizeof *info);
}

bool Disk_Unlink(const char *path) {
  DiskNode *node = Disk_Open(path, DISK_OPEN_LOCK, DISK_MODE_PERSISTENT, nullptr);
  if (!node) return false;
  // Without an unlink operation the node is still ours and must be closed here. With one, the node
  // is handed over to that operation and is not touched again.
  if (!node->unlink) {
    Disk_Close(node);
    Msg_Append("msg.disklib.deleteFailed", "Cannot delete %s: operation not supported.\n", path);
    return false;
  }
  return node->unlink(node);
}

// ---------------------------------------------------------------------------------------
// Creation.

namespace {

// Both descriptor types begin with their kind, so the first word tells them apart before the
// pointer is cast to either. It is copied out with memcpy, which makes no demand on the type or
// alignment behind the pointer.
bool DiskIsCOWDescriptor(const void *descriptor) {
  uint32_t kind;
  memcpy(&kind, descriptor, sizeof kind);
  return kind == DISK_KIND_COW;
}

void DiskFormatMissing(const char *path) {
  Msg_Append("msg.disklib.formatMissing", "Cannot create %s: this kind of disk is not supported.\n",
             path);
}

// A new disk of the described type, left open for the caller.
DiskNode *DiskCreateNode(const char *path, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                         uint32_t capacity, const void *descriptor) {
  const DiskFormatHooks &f = diskState.formats;
  if (DiskIsCOWDescriptor(descriptor)) {
    const COWDiskParams *cow = static_cast<const COWDiskParams *>(descriptor);
    if (!f.cowCreate) {
      DiskFormatMissing(path);
      return nullptr;
    }
    // The null parent makes this a root disk, which takes the geometry and capacity passed in;
    // Disk_CreateChild is the caller that supplies a parent.
    return f.cowCreate(path, cylinders, heads, sectors, capacity, nullptr, nullptr,
                       cow->reserveKB, cow->driveType);
  }
  if (!f.plainCreate) {
    DiskFormatMissing(path);
    return nullptr;
  }
  return f.plainCreate(path, cylinders, heads, sectors, capacity, descriptor);
}

bool DiskAllZero(const uint8_t *sector) {
  for (uint32_t i = 0; i < DISK_SECTOR_SIZE; i++) {
    if (sector[i]) return false;
  }
  return true;
}

// Whether the new disk already reads a sector as zeros, so that copying a zero sector
// there may be skipped: everywhere for a new copy-on-write disk (no grain is allocated
// yet); for a plain disk only in extents created empty, never in an existing file,
// whose old bytes would otherwise stay where the source has zeros.
bool DiskNewSectorIsZero(const void *descriptor, uint32_t sector) {
  if (DiskIsCOWDescriptor(descriptor)) return true;
  return PlainDisk_NewSectorIsZero(static_cast<const PlainDiskParams *>(descriptor), sector);
}

// Copies every sector, skipping zero sectors where the destination already reads zeros;
// FALSE at the first failed transfer.
bool DiskCopySectors(DiskNode *source, DiskNode *destination, uint32_t capacity,
                     const void *descriptor) {
  // 128 sectors of 512 bytes make 64 KiB per read. A disk of 300 sectors is read as 128, 128 and
  // 44.
  constexpr uint32_t kPerRead = 128;
  std::vector<uint8_t> buffer(size_t(kPerRead) * DISK_SECTOR_SIZE);
  for (uint32_t first = 0; first < capacity;) {
    uint32_t n = std::min(kPerRead, capacity - first);
    if (Disk_ReadRange(nullptr, source, first, n, buffer.data()) != DISK_SUCCESS) return false;
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t *sector = buffer.data() + size_t(i) * DISK_SECTOR_SIZE;
      // Both conditions are needed: a zero sector may be left out only where the destination
      // already reads as zeros. Leaving them out keeps a new copy-on-write disk from allocating
      // grains for empty space.
      if (DiskAllZero(sector) && DiskNewSectorIsZero(descriptor, first + i)) continue;
      // Written one sector at a time, because skipped sectors can break up the run that was read.
      if (Disk_WriteRange(nullptr, destination, first + i, 1, sector) != DISK_SUCCESS) {
        return false;
      }
    }
    first += n;
  }
  return true;
}

}  // namespace

// Creation leaves the new disk open; this entry point only wants the files, so it closes the node
// at once.
bool Disk_Create(const char *path, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                 uint32_t capacity, const void *descriptor) {
  DiskNode *node = DiskCreateNode(path, cylinders, heads, sectors, capacity, descriptor);
  if (!node) return false;
  Disk_Close(node);
  return true;
}

bool Disk_CreateCopy(const char *newPath, const char *sourcePath, const void *descriptor) {
  DiskNode *source = Disk_Open(sourcePath, DISK_OPEN_LOCK, DISK_MODE_PERSISTENT, nullptr);
  if (!source) return false;
  DiskInfo info = {};
  if (!source->getInfo || !source->getInfo(source, &info)) {
    // The record started out zeroed, so it can be freed even when getInfo filled only part of it
    // or was never called.
    Disk_FreeInfo(&info);
    Disk_Close(source);
    return false;
  }
  // A plain disk is sized by its geometry and a copy-on-write disk by the source's exact capacity.
  // With 100 cylinders, 16 heads and 63 sectors a plain copy gets 100800 sectors, whatever
  // capacity the source reports. The product is formed in 64 bits and capped to fit the 32-bit
  // capacity.
  uint64_t wholeCylinders = uint64_t(info.cylinders) * info.heads * info.sectors;
  uint32_t capacity = DiskIsCOWDescriptor(descriptor) ? info.capacity
                                                      : uint32_t(std::min<uint64_t>(wholeCylinders, UINT32_MAX));
  // Saved now because Disk_FreeInfo zeroes the record before the copy starts. The copy runs over
  // the source's capacity, not over the size chosen for the destination.
  uint32_t sourceCapacity = info.capacity;
  DiskNode *destination =
      DiskCreateNode(newPath, info.cylinders, info.heads, info.sectors, capacity, descriptor);
  Disk_FreeInfo(&info);
  if (!destination) {
    Disk_Close(source);
    return false;
  }
  // Every sector of the source: one the destination cannot take stops the copy.
  bool ok = DiskCopySectors(source, destination, sourceCapacity, descriptor);
  if (ok) {
    Disk_Close(destination);
  } else {
    Msg_Append("msg.disklib.copyFailed", "Aborting creation of disk %s\n", newPath);
    bool removed = false;
    // The unlink operation consumes the destination, so it is closed separately only when there is
    // none. In that case the files remain and the cleanup message below is added.
    if (destination->unlink) {
      removed = destination->unlink(destination);
    } else {
      Disk_Close(destination);
    }
    if (!removed) {
      Msg_Append("msg.disklib.cleanupFailed", "Failed to cleanup incomplete disk %s\n", newPath);
    }
  }
  // The source stays open, with its lock, until the destination has been closed or removed.
  Disk_Close(source);
  return ok;
}

bool Disk_CreateChild(const char *childPath, const char *parentPath, uint32_t reserveKB) {
  // Tested before the parent is opened, so an unsupported format is refused without taking the
  // parent's lock.
  if (!diskState.formats.cowCreate) {
    DiskFormatMissing(childPath);
    return false;
  }
  DiskNode *parent = Disk_Open(parentPath, DISK_OPEN_LOCK, DISK_MODE_PERSISTENT, nullptr);
  if (!parent) return false;
  DiskInfo info = {};
  bool haveInfo = parent->getInfo && parent->getInfo(parent, &info);
  DiskNode *child = nullptr;
  if (haveInfo) {
    // The child inherits the parent's drive type; a missing or empty one becomes "redo". The
    // pointer may lead into the info record, so that record is freed only after the child has been
    // created.
    const char *driveType = info.driveType && *info.driveType ? info.driveType : "redo";
    // The zeros are placeholders: with a parent given, geometry and capacity are taken from it.
    child = diskState.formats.cowCreate(childPath, 0, 0, 0, 0, parent, nullptr, reserveKB,
                                        driveType);
  }
  Disk_FreeInfo(&info);
  // The child is closed while its parent is still open, because it is stacked on it. A child that
  // was not created is NULL, which Disk_Close accepts.
  Disk_Close(child);
  Disk_Close(parent);
  // Only compares the pointer of the closed child; it must not be followed any more.
  return child != nullptr;
}

DiskNode *Disk_StartShrink(DiskNode *node, const char *path, DiskMode mode) {
  // Read before the close, which frees the node; the reopened node is then attached to the same
  // shared state.
  DiskSharedState *shared = node->shared;
  Disk_Close(node);
  // A failed shrink is reported but does not stop the reopening, so the caller gets a usable node
  // back whenever the disk still opens. A non-null result therefore does not mean that the shrink
  // succeeded.
  bool shrunk = diskState.formats.cowShrink && diskState.formats.cowShrink(path);
  if (!shrunk) Msg_Post(MSG_ERROR, "msg.startShrink.opFailed", "Failed to shrink %s.\n", path);
  DiskNode *reopened =
      Disk_Open(path, DISK_OPEN_WRITEABLE | DISK_OPEN_LOCK | DISK_OPEN_WRITELOCK, mode, shared);
  if (!reopened) {
    Msg_Post(MSG_ERROR, "msg.startShrink.openFailed", "Failed to open %s\nafter shrink operation.\n",
             path);
  }
  return reopened;
}

bool Disk_Rename(const char *oldPath, const char *newPath, uint32_t kind) {
  if (kind != DISK_KIND_COW) return Disk_RenameFile(oldPath, newPath);
  if (!diskState.formats.cowRename) {
    // Renaming only the first file would strand the other members.
    Msg_Append("msg.disklib.renameFormatMissing",
               "Cannot rename %s: this kind of disk is not supported.\n", oldPath);
    return false;
  }
  return diskState.formats.cowRename(oldPath, newPath);
}

// ---------------------------------------------------------------------------------------
// Disk-file locks.

int Disk_LockFile(const char *name, const char *path, bool shared) {
  // With locking switched off in the configuration the answer is "unlocked", not "failed", so the
  // disk still opens. The setting counts as on when nothing is configured.
  if (!DiskConfigGetBool(true, "disk.locking")) return DISK_LOCK_UNLOCKED;
  char base[4096];
  // Starts as the path itself and is handed to File_Lock as a buffer; the hint below then builds
  // the names of the lock files from it.
  snprintf(base, sizeof base, "%s", path);
  int result = File_Lock(path, shared, base, sizeof base);
  // Three outcomes are told apart: 0 means that someone else holds a conflicting lock, a negative
  // value that the attempt itself failed, and anything else that the lock was taken. Only the
  // second leaves the choice to the user.
  if (result == 0) {
    Msg_Hint(true, "hint.disklib.islocked", MSG_HINT_OK,
             "Opening disk %s failed because it is locked by other VMs.\n\nA single VM may "
             "hold a write lock (persistent or undoable disk), or multiple VMs may hold a "
             "read lock (nonpersistent disk).\n\nIt is also possible that the existing "
             "locks are stale.  Check the files\n\n%s.READLOCK\n%s.WRITELOCK\n\nThey "
             "contain lines in the form PID [HOSTNAME], indicating that process PID on "
             "host HOSTNAME is holding the lock (a missing HOSTNAME refers to the local "
             "host).  If none of these processes exist, the files may be safely "
             "removed.\n\nRemoving valid locks may lead to corruption of your disk file.\n",
             name, base, base);
    Msg_Append("msg.disklib.islocked", "Disk file %s is locked by other VMs.\n", name);
    return DISK_LOCK_FAILED;
  }
  if (result < 0) {
    int answer = Msg_Hint(
        true, "hint.disklib.lockerror", MSG_HINT_OKCANCEL,
        "An error occurred while attempting to lock disk %s. %s cannot detect if other "
        "processes are using this disk at this time.\n\nIf your disk is on a FAT "
        "filesystem, this message is harmless.\nYou can press OK safely if you are "
        "certain that no other application is currently accessing the disk.\n\nPress OK "
        "to continue, Cancel to abort.\nIf you choose not to show this hint in the "
        "future, an OK answer is implied. ",
        name, kProductName);
    constexpr int kCancel = 1;
    // Every answer but Cancel goes on without a lock. The "unlocked" answer keeps Disk_Lock from
    // marking the node, so no release is attempted later for a lock that was never taken.
    if (answer != kCancel) {
      Msg_Reset(false);
      return DISK_LOCK_UNLOCKED;
    }
    Msg_Append("msg.disklib.lockerror", "Failed to lock disk file %s for %s.\n", name,
               shared ? "reading" : "writing");
    return DISK_LOCK_FAILED;
  }
  return DISK_LOCK_LOCKED;
}

bool Disk_Lock(const char *path, DiskNode *node, bool writeLock, bool useInfoName) {
  // Users above the primary one succeed without locking, since the primary user holds the lock for
  // the shared disk. Users 0 (no shared state) and 1 go on to lock; 2 and up return here.
  if (node->userId > DISK_PRIMARY_USER) return true;
  DiskInfo info = {};
  bool haveInfo = node->getInfo && node->getInfo(node, &info) && info.fileName;
  // Cleared before the attempt, so that going on without a lock leaves the node marked as
  // unlocked.
  node->locked = 0;
  // May point into the info record, which is why that record is freed only after the lock call.
  // The user's messages show the path as given, while the lock is placed on the name chosen here.
  const char *lockPath = useInfoName && haveInfo ? info.fileName : path;
  int answer = Disk_LockFile(path, lockPath, !writeLock);
  Disk_FreeInfo(&info);
  if (answer == DISK_LOCK_FAILED) return false;
  if (answer == DISK_LOCK_LOCKED) {
    node->locked = 1;
    node->writeLocked = writeLock ? 1 : 0;
  }
  return true;
}

// A lock that was never taken counts as released, so callers can pass the node's flag without
// testing it. The shared argument has to match the kind of lock that was taken.
bool Disk_UnlockFile(const char *name, const char *path, bool locked, bool shared) {
  if (!locked) return true;
  if (File_Unlock(path, shared, nullptr, 0) != 1) {
    Msg_Post(MSG_ERROR, "msg.disklib.unlock", "Error unlocking disk file %s.\n", name);
    return false;
  }
  return true;
}

bool Disk_Unlock(DiskNode *node) {
  DiskInfo info = {};
  bool haveInfo = node->getInfo && node->getInfo(node, &info) && info.fileName;
  // Picks the reported file name first, as Disk_Lock does when asked to use it, so that the
  // release finds the same lock. A lock that is not a write lock is released as a shared one.
  bool ok = Disk_UnlockFile(node->fileName, haveInfo ? info.fileName : node->fileName,
                            node->locked != 0, node->writeLocked == 0);
  Disk_FreeInfo(&info);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Files.

bool Disk_RenameFile(const char *oldPath, const char *newPath) {
  if (rename(oldPath, newPath) == 0) return true;
  // Across file systems rename cannot work; a copy can.
  if (!Disk_CopyFile(oldPath, newPath)) return false;
  // By now the new file is complete, so an old one that cannot be removed is only logged and the
  // rename still counts as done.
  if (File_Unlink(oldPath) != 0) {
    Log_Message("Disk_RenameFile: could not remove %s: %s\n", oldPath, Msg_ErrnoText());
  }
  return true;
}

bool Disk_CopyFile(const char *oldPath, const char *newPath) {
  constexpr size_t kChunk = 16384;
  int in = -1;
  FileIOResult r = FileIO_Open(&in, oldPath, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
  if (r != FILEIO_SUCCESS) {
    Msg_Append("msg.cowdisk.copy.open.error", "Failed to open %s:\n%s.\n", oldPath,
               FileIO_MsgError(r));
    return false;
  }
  struct stat st;
  if (fstat(in, &st) != 0) {
    Msg_Append("msg.cowdisk.copy.stat.error", "Failed to stat %s:\n%s.\n", oldPath,
               Msg_ErrnoText());
    FileIO_Close(in);
    return false;
  }
  // An existing file at the new path is emptied here, before any data has been copied.
  int out = open(newPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    Msg_Append("msg.cowdisk.copy.open.error", "Failed to create %s:\n%s.\n", newPath,
               Msg_ErrnoText());
    FileIO_Close(in);
    return false;
  }
  // Progress is opened with -1 and closed with 101, both outside the range of 0 to 100 used in
  // between. The closing call is reached after a failed copy too.
  Msg_Progress(-1, false, "msg.cowdisk.copyStatus", "Renaming virtual disk to %s.", newPath);
  uint64_t size = uint64_t(st.st_size);
  // The added step keeps the divisor above zero for an empty file and accounts for a last short
  // chunk. A file of 40000 bytes gives 40000 / 16384 + 1 = 3 steps, reported as 0, 33 and 66
  // percent.
  uint64_t steps = size / kChunk + 1;
  int lastPercent = -1;
  bool ok = true;
  // Kept out of the stack, with one buffer for each thread so that copies running in parallel do
  // not mix their data.
  static thread_local uint8_t chunk[kChunk];
  for (uint64_t i = 0;; i++) {
    size_t got = 0;
    r = FileIO_Read(in, chunk, kChunk, &got);
    if (r == FILEIO_ERROR) {
      Msg_Append("msg.cowdisk.copy.read", "Read error copying data from \"%s\": %s.\n",
                 oldPath, Msg_ErrnoText());
      ok = false;
      break;
    }
    if (got == 0) break;
    // The step is capped because the file may have grown since its size was read; the copy itself
    // follows the reads, not that size.
    int percent = int(100 * std::min(i, steps) / steps);
    if (percent != lastPercent) {
      Msg_Progress(percent, false, "msg.cowdisk.copyStatus", "Renaming virtual disk to %s.",
                   newPath);
      lastPercent = percent;
    }
    if (FileIO_Write(out, chunk, got, nullptr) != FILEIO_SUCCESS) {
      Msg_Append("msg.cowdisk.copy.write", "Write error copying data to \"%s\": %s.\n", newPath,
                 Msg_ErrnoText());
      ok = false;
      break;
    }
    // A short read at the end of the file still delivered data, so this test comes after the
    // write; testing earlier would lose the last piece.
    if (r == FILEIO_READ_ERROR_EOF) break;
  }
  // Disk_RenameFile deletes the original once this function returns true, so the data must have
  // reached the disk first; otherwise a crash could cost both copies.
  if (ok && fsync(out) != 0) {
    Msg_Append("msg.cowdisk.copy.write", "Write error copying data to \"%s\": %s.\n", newPath,
               Msg_ErrnoText());
    ok = false;
  }
  Msg_Progress(101, false, "msg.cowdisk.copyStatus", "Renaming virtual disk to %s.", newPath);
  close(out);
  FileIO_Close(in);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Sector I/O with range checks.

DiskResult Disk_ReadRange(DiskNode *check, DiskNode *node, uint32_t first, uint32_t count,
                          void *buffer) {
  // A null check node skips range checking, for internal callers that have already checked the
  // whole range or copy an entire disk. A refusal has its own code, so it can be told from a
  // failed transfer.
  if (check && !DiskRangeAllowed(check, first, count, false)) return DISK_RANGE_REFUSED;
  if (!node->read) return DISK_READ_FAILED;
  return node->read(node, first, count, buffer);
}

DiskResult Disk_WriteRange(DiskNode *check, DiskNode *node, uint32_t first, uint32_t count,
                           const void *buffer) {
  if (check && !DiskRangeAllowed(check, first, count, true)) return DISK_RANGE_REFUSED;
  // An empty write slot: the disk was not opened "writeable".
  if (!node->write) return DISK_WRITE_FAILED;
  return node->write(node, first, count, buffer);
}

DiskResult Disk_RWvRange(DiskNode *check, DiskNode *node, DiskRWRequest *request, bool isWrite) {
  if (check && !DiskRangeAllowed(check, request->sector, request->count, isWrite)) {
    return DISK_RANGE_REFUSED;
  }
  if (!node->rwv) return isWrite ? DISK_WRITE_FAILED : DISK_READ_FAILED;
  return node->rwv(node, request, isWrite);
}

DiskResult Disk_RWvByBlocks(DiskNode *check, DiskNode *node, DiskRWRequest *request,
                            bool isWrite) {
  if (check && !DiskRangeAllowed(check, request->sector, request->count, isWrite)) {
    return DISK_RANGE_REFUSED;
  }
  // The iovecs must hold every byte the sectors need, or the transfer would run off them.
  if (DiskIovTotal(request) < (uint64_t(request->count) << node->sectorShift)) {
    return DISK_RANGE_REFUSED;
  }
  // The bounce buffer holds 65536 >> 9 = 128 sectors of 512 bytes, or 32 sectors of 2048 bytes.
  const uint32_t perBlock = uint32_t(kBounceSize >> node->sectorShift);
  // The caller's request record stays as it was, but the copy shares its iovec array. An entry
  // that crossed a block boundary ends up holding only its tail, so the array cannot be used again
  // for the same transfer.
  DiskRWRequest rest = *request;
  DiskResult result = DISK_SUCCESS;
  while (rest.count > 0 && result == DISK_SUCCESS) {
    uint32_t n = std::min(rest.count, perBlock);
    DiskRWRequest part = {rest.sector, n, 0, 0, nullptr};
    DiskSplitRemainder remainder;
    // The cut is made with the node's own sector size, where Disk_SplitRequest assumes 512 bytes.
    // The smaller of block and remaining count bounds it, so the part fits in the bounce buffer.
    DiskSplitBytes(&part, &rest, uint64_t(n) << node->sectorShift, &remainder);
    if (isWrite) {
      DiskGather(&part, diskBounce);
      // No check node is passed, because the full range was checked before the first block; a
      // refusal therefore comes before any data has moved.
      result = Disk_WriteRange(nullptr, node, part.sector, n, diskBounce);
    } else {
      result = Disk_ReadRange(nullptr, node, part.sector, n, diskBounce);
      // Scattered only after success, so that a failed read does not put old bounce contents into
      // the caller's buffers.
      if (result == DISK_SUCCESS) DiskScatter(&part, diskBounce);
    }
    // Must come before the next split: the first remaining iovec still describes the piece just
    // transferred, and the next block would otherwise move those bytes again.
    Disk_RestoreRequest(&rest, &remainder);
    rest.sector += n;
    rest.count -= n;
  }
  return result;
}

void Disk_SplitRequest(DiskRWRequest *part, DiskRWRequest *request,
                       DiskSplitRemainder *remainder) {
  // The part's count is both the wish and the answer: it is lowered to what the request still
  // holds, and the caller should use the lowered value.
  uint32_t n = std::min(part->count, request->count);
  part->sector = request->sector;
  part->count = n;
  DiskSplitBytes(part, request, uint64_t(n) * DISK_SECTOR_SIZE, remainder);
  request->sector += n;
  request->count -= n;
}

void Disk_RestoreRequest(DiskRWRequest *request, const DiskSplitRemainder *remainder) {
  // Overwrites the already transferred head piece with its untransferred tail. When the cut fell
  // between two iovecs there is no tail and the request is already right.
  if (remainder->tail.iov_len && request->iovCount > 0) request->iov[0] = remainder->tail;
}

// ---------------------------------------------------------------------------------------
// Names and geometry.

void Disk_DefaultGeometry(const char *driveType, uint64_t *capacityBytes, uint32_t *cylinders,
                          uint32_t *heads, uint32_t *sectors) {
  // Rounds up to whole sectors, so 1000 bytes count as 2.
  uint64_t n = (*capacityBytes + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE;
  bool fits = true;
  // Any other drive type, including NULL, gets the IDE geometry further down.
  if (driveType && strcmp(driveType, "scsi") == 0) {
    static constexpr struct { uint32_t heads, sectors; } kTries[] = {{64, 32}, {128, 32}};
    // Takes the first shape that needs fewer than 1024 cylinders. The cylinders are 1 MiB and 2
    // MiB, so the shapes reach 1023 MiB and 2046 MiB; anything larger falls through to 255 heads
    // and 63 sectors. 2 GiB is 4194304 sectors, which gives 2048 and then 1024 cylinders, both
    // refused, and ends as 262 cylinders of 16065 sectors.
    for (const auto &t : kTries) {
      uint64_t c = (n + uint64_t(t.heads) * t.sectors - 1) / (uint64_t(t.heads) * t.sectors);
      if (c < 1024) {
        *cylinders = uint32_t(c);
        *heads = t.heads;
        *sectors = t.sectors;
        *capacityBytes = c * t.heads * t.sectors * DISK_SECTOR_SIZE;
        return;
      }
    }
    *cylinders = DiskCeilDiv(n, 255 * 63, &fits);
    // A capacity whose cylinder count does not fit in 32 bits ends in a panic instead of a
    // silently shortened disk.
    if (!fits) PANIC_BUG(kTag, 2);
    *heads = 255;
    *sectors = 63;
    *capacityBytes = uint64_t(*cylinders) * 255 * 63 * DISK_SECTOR_SIZE;
    return;
  }
  // 16514064 sectors. Below it the capacity is rounded up to whole cylinders of 945 sectors: 1 GiB
  // is 2097152 sectors and becomes 2220 cylinders, or 2097900 sectors. From the limit on the
  // geometry stays fixed and the capacity is rounded only to whole sectors, so the two no longer
  // match.
  constexpr uint64_t kIdeLimit = 16383ull * 16 * 63;
  if (n < kIdeLimit) {
    *cylinders = DiskCeilDiv(n, 15 * 63, &fits);
    *heads = 15;
    *sectors = 63;
    *capacityBytes = uint64_t(*cylinders) * 15 * 63 * DISK_SECTOR_SIZE;
  } else {
    *cylinders = 16383;
    *heads = 16;
    *sectors = 63;
    *capacityBytes = n * DISK_SECTOR_SIZE;
  }
}

const char *Disk_FlagsToString(uint32_t flags) {
  static constexpr struct { uint32_t bit; const char *name; } kNames[] = {
      {DISK_OPEN_POWERON, "poweron"}, {DISK_OPEN_WRITEABLE, "writeable"},
      {DISK_OPEN_LOCK, "lock"},       {DISK_OPEN_WRITELOCK, "writelock"},
      {DISK_OPEN_OSYNC, "osync"},
  };
  static char text[128];
  // Flags 14 give "0xe=writeable|lock|writelock" and 0 gives "0x0=". Bits without a name show only
  // in the number. With all five names the text stays under 50 characters, so the length never
  // passes the buffer; new names have to keep it so.
  int len = snprintf(text, sizeof text, "0x%x=", flags);
  const char *sep = "";
  for (const auto &n : kNames) {
    if (!(flags & n.bit)) continue;
    len += snprintf(text + len, sizeof text - size_t(len), "%s%s", sep, n.name);
    sep = "|";
  }
  return text;
}

char *Disk_ModeName(uint32_t mode) {
  switch (mode) {
    case DISK_MODE_PERSISTENT:
      return Msg_GetString("disklib.diskmode.persistent", "persistent");
    case DISK_MODE_NONPERSISTENT:
      return Msg_GetString("disklib.diskmode.nonpersistent", "nonpersistent");
    // Both undoable modes show the same name, so the text cannot be turned back into a mode.
    case DISK_MODE_UNDOABLE:
    case DISK_MODE_UNDOABLE_APPEND:
      return Msg_GetString("disklib.diskmode.undoable", "undoable");
    default:
      // A copy even of the empty text, so that the caller can free the result for every mode.
      return strdup("");
  }
}

// ---------------------------------------------------------------------------------------
// Host I/O failure.

bool COWDiskRetryOrAbort(DiskNode *node, int err, const char *operation, bool failed) {
  // Returning false for success lets a caller use the answer directly as the condition for
  // repeating the operation.
  if (!failed) return false;
  const char *file = node && node->fileName ? node->fileName : "";
  // The error number is passed in by the caller because errno itself could be changed by the calls
  // made here before the text is built.
  Log_Message("%s:%d errno=%d on %s:%s \n", kTag, __LINE__, err, file, operation);
  static const MsgButton kButtons[] = {{"msg.retry", "Retry"}, {"msg.abort", "Abort"}, {}};
  // The answer is the position of the button in the list above, so the two must be kept in step;
  // the empty entry ends that list.
  constexpr int kRetry = 0;
  int answer;
  // Only a failed write can come from a full file system, so only that question suggests deleting
  // files. The operation name is compared as text and must not be null.
  if (strcmp(operation, "write") == 0) {
    answer = Msg_Question(kButtons, "msg.cowdisk.retryabort.write",
                          "Operation on file %s failed (%s: %s).\n\nThe host filesystem may "
                          "be full.  If so, you may be able\nto continue this %s session by "
                          "deleting some files,\nthen pressing Retry.  Otherwise, pressing "
                          "Abort will terminate\nthis session.\n",
                          file, operation, Msg_ErrnoToText(err), kProductName);
  } else {
    answer = Msg_Question(kButtons, "msg.cowdisk.retryabort.read",
                          "Operation on file %s failed (%s: %s).\n", file, operation,
                          Msg_ErrnoToText(err));
  }
  // Anything but Retry counts as Abort. From here on control does not return to the caller, which
  // is why no value is returned at the end.
  if (answer == kRetry) return true;
  Msg_Post(MSG_WARNING, "msg.cowdisk.corrupted", "File %s may be corrupted.\n", file);
  Panic_SetPostRemote(false);
  Panic("Exiting because of failed disk operation.\n");
}
