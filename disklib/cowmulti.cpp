// Copy-on-write disks of one or more member files.
#include "disklib/cowmulti.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowformat.h"
#include "disklib/cowshrink.h"
#include "foundation/file.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"

namespace {

constexpr const char *kTag = "F(869)";
// Disk sizes here are in 512-byte-style sector counts held in 32 bits, and 2048 of those make one
// MB, so a 100 MB member is 204,800 sectors.
constexpr uint32_t kSectorsPerMB = 2048;
constexpr uint32_t kMaxMemberMB = 2047;
// One root entry points at one leaf, and a leaf maps COW_LEAF_ENTRIES grains, so this is the
// smallest step in which a member's map can grow. BigSanityCheck and COWDisk_Create both measure a
// map's reach in this unit.
constexpr uint32_t kSectorsPerRootEntry = COW_GRAIN_SECTORS * COW_LEAF_ENTRIES;

// The cast is unchecked: n must be a node whose priv was set by the open or create function below.
// A parent may be another kind of disk, which is why BigCOWDisk_Commit compares its read pointer
// before using this.
BigCOWDiskState *BigSt(DiskNode *n) { return static_cast<BigCOWDiskState *>(n->priv); }

// Closes every member (the shared parent once, by the caller) and frees the state.
void BigFreeMembers(BigCOWDiskState *st) {
  // A null state is accepted. While a disk is being opened or created, memberCount grows by one
  // after each member is stored, so this can run on a half-built disk and closes just the members
  // that exist.
  if (!st) return;
  for (uint32_t k = 0; k < st->memberCount; k++) {
    DiskNode *m = st->members[k];
    if (!m) continue;
    // All members of a child share one parent node. The pointer is cleared first so that closing a
    // member cannot act on a parent that its siblings, or the caller, still use.
    m->parent = nullptr;
    m->close(m);
  }
  free(st->members);
  free(st);
}

// Sectors of the whole disk that member k covers.
uint32_t BigShare(uint64_t capacity, uint32_t memberCapacity, uint32_t k) {
  // The product is taken in 64 bits because a late member's start may not fit in 32. With a
  // capacity of 10,000 and 4,000 sectors per member, member 2 starts at 8,000 and covers 2,000;
  // member 3 would start at 12,000 and covers 0.
  uint64_t start = uint64_t(k) * memberCapacity;
  if (start >= capacity) return 0;
  return uint32_t(std::min<uint64_t>(memberCapacity, capacity - start));
}

// Renews sequence number and generation in every member header: the first write of an
// open. Every member's new generation is synced before the first data reaches any
// member. FALSE when a header could not be renewed.
bool BigRenew(DiskNode *n) {
  BigCOWDiskState *st = BigSt(n);
  uint32_t sequence = st->sequence + 1;
  uint32_t generation = COWFormat_NewGeneration();
  COWDisk_TakeLock(n, COW_LOCK_MEMBERS);
  // genCount moves on each time a node sharing this disk rewrites the headers. When it differs
  // from what this node last saw, another node has done so already, and this one goes through the
  // members without writing headers itself.
  bool writing = !n->shared || n->shared->genCount == n->seenGen;
  bool ok = true;
  for (uint32_t k = 0; k < st->memberCount && ok; k++) {
    DiskNode *m = st->members[k];
    COWDiskState *ms = COWDisk_State(m);
    if (st->multi) {
      // Sequence and generation go out in one header write, synced before the next
      // member is touched: a crash leaves members 0 .. k-1 renewed and the rest not,
      // which the opener recognises and completes.
      Log_Message("BIGCOWDISK: Update COWDisk %s header Sequence number %u\n", m->fileName, sequence);
      COWDiskHeader h;
      if (!COWDiskReadNodeHeader(m, &h)) {
        ok = false;
        break;
      }
      if (writing) {
        h.sequence = sequence;
        // A member whose generation is not pending keeps the one it has and receives just the new
        // sequence number.
        if (ms->genPending) h.generation = generation;
        if (!COWDiskWriteHeader(m, &h) || !COWDiskSync(m)) {
          ok = false;
          break;
        }
        if (ms->genPending) m->generation = generation;
        // Clearing the flag here keeps the COWDiskSetGeneration call below from handling the same
        // member a second time; that call is for disks without member fields, and for nodes that
        // are not writing.
        ms->genPending = 0;
        ms->sequence = sequence;
      }
    }
    if (ms->genPending && !COWDiskSetGeneration(m, generation, writing)) {
      ok = false;
      break;
    }
    // Member 0 sets the generation of the whole disk, and the later members are compared with it,
    // so the loop has to start at member 0.
    if (k == 0) {
      n->generation = m->generation;
    } else if (m->generation != n->generation) {
      // Members of one disk always carry one generation; a file that says otherwise is
      // not written through.
      Log_Message("BigCOWDisk: member %s has generation %u, not %u\n", m->fileName,
                  m->generation, n->generation);
      ok = false;
    }
  }
  if (!ok) Log_Warning("Failure to update Sequence number\n");
  if (ok && writing) {
    // The count is raised so that other nodes sharing the disk notice the change, and seenGen
    // follows it at once so that this node does not take its own renewal for somebody else's.
    if (n->shared) {
      n->shared->genCount++;
      n->seenGen = n->shared->genCount;
    }
    st->sequence = sequence;
  }
  COWDisk_ReleaseLock(n, COW_LOCK_MEMBERS);
  st->updatePending = 0;
  return ok;
}

// After a write that reached a member other than the first: a version-1 disk becomes 2.
DiskResult BigRaiseVersion(DiskNode *n, uint32_t member) {
  BigCOWDiskState *st = BigSt(n);
  // Data in member 0 alone needs no version change, and a disk already past COW_VERSION_SINGLE is
  // left as it is, so the headers are not rewritten on every write.
  if (member == 0 || st->version != COW_VERSION_SINGLE) return DISK_SUCCESS;
  st->version = COW_VERSION_MULTI;
  return UpdateVersionInHeader(n, COW_VERSION_MULTI) ? DISK_SUCCESS : DISK_MEMBER_HEADER_FAILED;
}

DiskResult BigFlush(DiskNode *n) {
  BigCOWDiskState *st = BigSt(n);
  DiskResult result = DISK_SUCCESS;
  // A failing member does not stop the loop: the others still get their flush, and the caller
  // receives the first error met.
  for (uint32_t k = 0; k < st->memberCount; k++) {
    DiskNode *m = st->members[k];
    if (m->flush) {
      DiskResult r = m->flush(m);
      if (result == DISK_SUCCESS) result = r;
    }
  }
  return result;
}

bool BigLock(const char *, DiskNode *n, bool writeLock, bool useInfoName) {
  // Member 0 stands for the whole disk: locking its file is enough, and the path passed in is
  // ignored in favour of that member's own name.
  DiskNode *m0 = BigSt(n)->members[0];
  return Disk_Lock(m0->fileName, m0, writeLock, useInfoName);
}

bool BigGetInfo(DiskNode *n, DiskInfo *info) {
  BigCOWDiskState *st = BigSt(n);
  if (st->memberCount == 0) PANIC_BUG(kTag, 1);
  // Zeroed first, so that the strings taken over below are null rather than garbage if member 0
  // leaves them unset.
  DiskInfo m0 = {};
  bool ok = st->members[0]->getInfo(st->members[0], &m0);
  info->fileName = strdup(n->fileName);
  info->capacity = n->capacity;
  info->cylinders = n->cylinders;
  info->heads = n->heads;
  info->sectors = n->sectorsPerTrack;
  info->generation = n->generation;
  info->attr0 = m0.attr0;
  info->isRoot = n->parent == nullptr;
  // This reflects the permissions of the file for the current process, not whether the node was
  // opened writeable.
  info->readOnly = access(n->fileName, W_OK) != 0;
  info->kind = DISK_KIND_COW;
  info->cow.parentName = n->parent ? strdup(n->parent->fileName) : nullptr;
  info->cow.nodeName = m0.cow.nodeName;
  info->cow.description = m0.cow.description;
  info->driveType = m0.driveType;
  // The three strings now belong to info. Without clearing them here, Disk_FreeInfo(&m0) would
  // free memory that the caller is about to use.
  m0.cow.nodeName = m0.cow.description = m0.driveType = nullptr;
  uint64_t allocated = 0, used = 0;
  for (uint32_t k = 0; k < st->memberCount; k++) {
    DiskInfo mi = {};
    // Member 0 was already queried above, so its two numbers are reused. They are plain values,
    // which is why mi is freed just for the other members.
    if (k == 0) {
      mi.cow.allocatedSectors = m0.cow.allocatedSectors;
      mi.cow.usedSectors = m0.cow.usedSectors;
    } else if (!st->members[k]->getInfo(st->members[k], &mi)) {
      ok = false;
    }
    allocated += mi.cow.allocatedSectors;
    used += mi.cow.usedSectors;
    if (k != 0) Disk_FreeInfo(&mi);
  }
  Disk_FreeInfo(&m0);
  // The totals are summed in 64 bits and capped, so a sum too big for the 32-bit field shows as
  // the largest value instead of wrapping to a small one.
  info->cow.allocatedSectors = uint32_t(std::min<uint64_t>(allocated, UINT32_MAX));
  info->cow.usedSectors = uint32_t(std::min<uint64_t>(used, UINT32_MAX));
  info->memberCount = st->memberCount;
  // A failed query of one member makes the result false although info has been filled in, and so
  // does a failed copy of the file name.
  return ok && info->fileName;
}

uint32_t BigGetGeneration(DiskNode *n) {
  // Reached when another node sharing the disk has rewritten the headers and this node has not yet
  // written. The counts differ, so BigRenew runs without writing headers and settles
  // n->generation; it also clears updatePending, so the next query returns directly.
  if (n->shared && n->shared->genCount != n->seenGen && BigSt(n)->updatePending) BigRenew(n);
  return n->generation;
}

bool BigUnlinkNode(DiskNode *n) {
  BigCOWDiskState *st = BigSt(n);
  // Copied out because st is freed before the parent is dealt with.
  bool owns = st->ownsParent;
  bool all = true;
  for (uint32_t k = 0; k < st->memberCount; k++) {
    DiskNode *m = st->members[k];
    // As in BigFreeMembers, the shared parent is detached first and then closed once at the end,
    // if this disk opened it.
    m->parent = nullptr;
    if (!m->unlink(m)) all = false;
  }
  // The state and the node are released even when some member could not be unlinked, so n must not
  // be used after this call whatever it returns.
  free(st->members);
  free(st);
  if (n->parent && owns) Disk_Close(n->parent);
  Disk_FreeNode(n);
  return all;
}

void BigInstall(DiskNode *n, bool writeable) {
  n->kind = DISK_KIND_COW;
  n->read = BigCOWDisk_Read;
  n->rwv = BigCOWDisk_RWv;
  // A null write pointer is how a read-only disk is marked; BigCOWDisk_RWv tests it to refuse
  // vectored writes. The read pointer has a second use as well: BigCOWDisk_Commit recognises a
  // parent of this kind by it.
  n->write = writeable ? BigCOWDisk_Write : nullptr;
  n->close = BigCOWDisk_Close;
  n->flush = BigFlush;
  n->unlink = BigUnlinkNode;
  n->getInfo = BigGetInfo;
  n->lock = BigLock;
  n->getGeneration = BigGetGeneration;
}

// Members must belong together: one sequence number, one member count, and each one's
// map must reach over its whole share of the disk.
bool BigSanityCheck(DiskNode *n) {
  BigCOWDiskState *st = BigSt(n);
  for (uint32_t k = 0; k < st->memberCount; k++) {
    DiskNode *m = st->members[k];
    COWDiskState *ms = COWDisk_State(m);
    if (ms->sequence != st->sequence) {
      Msg_Append("msg.bigcowdisk_checkerror", "Sanity check on sequence number fails for %s\n", m->fileName);
      Log_Message("BigCOWDiskSanityCheck: member %s has sequence number %u different from %u\n",
                  m->fileName, ms->sequence, st->sequence);
      return false;
    }
    // The count is compared just for disks that carry the member fields; a plain single file is
    // not held to it.
    if (st->multi && ms->memberCount != st->memberCount) {
      Msg_Append("msg.bigcowdisk_checkerror", "Sanity check on number of disks fails for %s\n", m->fileName);
      Log_Message("BigCOWDiskSanityCheck: member %s has numDisks %u different from %u\n",
                  m->fileName, ms->memberCount, st->memberCount);
      return false;
    }
    uint32_t share = BigShare(n->capacity, st->memberCapacity, k);
    // The map may reach further than the share, since it grows in whole root entries, but never
    // less far: sectors beyond it would have no entry to be recorded in.
    if (uint64_t(ms->rootEntries) * kSectorsPerRootEntry < share) {
      Msg_Append("msg.bigcowdisk_checkerror",
                 "Sanity check on the capacity fails for %s: its map covers %u of its %u sectors\n",
                 m->fileName, ms->rootEntries * kSectorsPerRootEntry, share);
      return false;
    }
  }
  return true;
}

// A renewal of the member headers that a crash cut short: members 0 .. k-1 carry the
// next sequence number, the rest the one before. The rest get the sequence and the
// generation of member 0, as the renewal would have given them.
void BigCompleteRenewal(DiskNode *n) {
  BigCOWDiskState *st = BigSt(n);
  DiskNode *m0 = st->members[0];
  // Renewal runs from member 0 upwards, so member 0 holds the newest sequence number. With
  // sequences 8, 8, 7 the scan stops at k = 2, and member 2 is raised to 8. With 8, 7, 6 nothing
  // is changed, because 6 + 1 is not 8.
  uint32_t next = COWDisk_State(m0)->sequence;
  uint32_t k = 0;
  while (k < st->memberCount && COWDisk_State(st->members[k])->sequence == next) k++;
  if (k == st->memberCount) return;
  // The whole tail is checked before the first header is written, so a set of files that does not
  // fit the pattern stays untouched and is left for BigSanityCheck to refuse.
  for (uint32_t i = k; i < st->memberCount; i++) {
    if (COWDisk_State(st->members[i])->sequence + 1 != next) return;  // not a cut-short renewal
  }
  Log_Message("BigCOWDisk: completing the header renewal of %s from member %u on\n", n->fileName, k);
  for (uint32_t i = k; i < st->memberCount; i++) {
    DiskNode *m = st->members[i];
    COWDiskHeader h;
    // Giving up here, or on a failed write below, leaves this member's sequence in memory at the
    // old value, so the sanity check that follows in the opener rejects the disk. Members already
    // completed stay so, and a later open can go on from there.
    if (!COWDiskReadNodeHeader(m, &h)) return;
    h.sequence = next;
    h.generation = m0->generation;
    if (!COWDiskWriteHeader(m, &h) || !COWDiskSync(m)) return;
    COWDisk_State(m)->sequence = next;
    m->generation = m0->generation;
  }
  st->sequence = next;
  n->generation = m0->generation;
}

// Geometry of a member of size mb (whole MB) for the drive type.
void BigMemberGeometry(uint32_t mb, const char *driveType, uint32_t *cylinders, uint32_t *heads,
                       uint32_t *sectors) {
  // Cylinders are rounded down below, so the geometry can cover less than mb. An "ide" member of
  // 100 MB has 204,800 sectors, and 204,800 / 945 (15 heads of 63 sectors) gives 216 cylinders, or
  // 204,120 sectors. COWDisk_Create makes up for a shortfall that matters.
  uint32_t total = mb * kSectorsPerMB;
  if (driveType && strcmp(driveType, "ide") == 0) {
    // 16383 * 16 * 63 is 16,514,064, so the fixed geometry applies from exactly the size that
    // fills it.
    if (total > 16514063) {
      *cylinders = 16383;
      *heads = 16;
      *sectors = 63;
    } else {
      *heads = 15;
      *sectors = 63;
      *cylinders = total / 945;
    }
    return;
  }
  // Every drive type other than "ide", a null one included, is handled here. At 64 heads of 32
  // sectors a cylinder is exactly 1 MB; at 128 heads it is 2 MB, so a 2047 MB member gets 1023
  // cylinders and loses its odd last megabyte.
  if (mb < 1024) {
    *heads = 64;
    *sectors = 32;
  } else if (mb < 2048) {
    *heads = 128;
    *sectors = 32;
  } else {
    *heads = 255;
    *sectors = 63;
  }
  *cylinders = total / (*heads * *sectors);
}

using SectorOp = DiskResult (*)(DiskNode *m, uint32_t first, uint32_t count, uint8_t *buffer);

// Walks [first, first + count) member by member.
DiskResult BigWalk(DiskNode *n, uint32_t first, uint32_t count, uint8_t *buffer, bool isWrite) {
  BigCOWDiskState *st = BigSt(n);
  if (count == 0) return DISK_SUCCESS;
  // Kept in 64 bits so that first + count cannot wrap and slip past the capacity test.
  uint64_t end = uint64_t(first) + count;
  for (uint64_t s = first; s < end;) {
    uint64_t k = s / st->memberCapacity;
    // end is the end of the whole request, so a request running past the disk is refused on the
    // first pass, before any member has been read or written.
    if (k >= st->memberCount || end > n->capacity) {
      if (isWrite) {
        Log_Message("BigCOWDisk_Write: Attempting to write past end of disk\n");
        Msg_Append("msg.bigcowdisk.write.err", "Attempting to write past end of disk\n");
      } else {
        Log_Message("BigCOWDisk_Read: Attempting to read past end of disk\n");
        Msg_Append("msg.bigcowdisk.read.err", "Attempting to read past end of disk\n");
      }
      return DISK_RANGE_REFUSED;
    }
    // With 4,000 sectors per member, a request for 20 sectors at 3,990 takes two passes: 10
    // sectors at 3,990 of member 0, then 10 at sector 0 of member 1, whose data lies 10 sectors
    // into the buffer.
    uint64_t memberEnd = std::min<uint64_t>((k + 1) * st->memberCapacity, end);
    uint32_t n32 = uint32_t(memberEnd - s);
    uint32_t rel = uint32_t(s - k * st->memberCapacity);
    DiskNode *m = st->members[k];
    uint8_t *at = buffer + (s - first) * COW_SECTOR_BYTES;
    DiskResult r = isWrite ? m->write(m, rel, n32, at) : m->read(m, rel, n32, at);
    // Pieces that went to earlier members are not undone, so after an error part of the request
    // may have been carried out.
    if (r != DISK_SUCCESS) {
      Log_Message(isWrite ? "BigCOWDisk_Write: Disk Write fails\n" : "BigCOWDisk_Read: Disk Read fails\n");
      return r;
    }
    if (isWrite) {
      r = BigRaiseVersion(n, uint32_t(k));
      if (r != DISK_SUCCESS) return r;
    }
    s = memberEnd;
  }
  return DISK_SUCCESS;
}

}  // namespace

DiskResult BigCOWDisk_Read(DiskNode *node, uint32_t first, uint32_t count, void *buffer) {
  return BigWalk(node, first, count, static_cast<uint8_t *>(buffer), false);
}

DiskResult BigCOWDisk_Write(DiskNode *node, uint32_t first, uint32_t count, const void *buffer) {
  // Headers are renewed before the first data, and if that fails no data is written. A write of
  // zero sectors changes nothing and therefore does not trigger the renewal.
  if (count && BigSt(node)->updatePending && !BigRenew(node)) return DISK_MEMBER_HEADER_FAILED;
  // BigWalk takes one buffer type for both directions; with isWrite set it hands the buffer just
  // to the members' write functions.
  return BigWalk(node, first, count, static_cast<uint8_t *>(const_cast<void *>(buffer)), true);
}

DiskResult BigCOWDisk_RWv(DiskNode *node, DiskRWRequest *request, bool isWrite) {
  BigCOWDiskState *st = BigSt(node);
  // Tested before the renewal below, so that a disk opened read-only never gets its headers
  // rewritten by a vectored write.
  if (isWrite && !node->write) return DISK_WRITE_FAILED;
  // A vectored write changes the disk like any other: it marks it dirty first.
  if (isWrite && request->count && st->updatePending && !BigRenew(node)) {
    return DISK_MEMBER_HEADER_FAILED;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < request->iovCount; i++) total += request->iov[i].iov_len;
  // The buffers may hold more than the request needs, but not less: the split at member boundaries
  // counts on memory for every sector.
  if (total < uint64_t(request->count) * COW_SECTOR_BYTES) return DISK_RANGE_REFUSED;
  // Splitting works on a private copy of the vector list, so the caller's array is not handed to
  // the split and restore calls.
  std::vector<struct iovec> vecs(request->iov, request->iov + request->iovCount);
  DiskRWRequest rest = *request;
  rest.iov = vecs.data();
  while (rest.count > 0) {
    uint64_t k = rest.sector / st->memberCapacity;
    // rest covers everything still to be done, so the first pass already checks the request up to
    // its end and nothing is transferred when it is out of range.
    if (k >= st->memberCount || rest.sector >= node->capacity ||
        uint64_t(rest.sector) + rest.count > node->capacity) {
      Log_Message("BigCOWDisk_RWv: Attempting to R/W pass end of disk\n");
      Msg_Append("msg.bigcowdisk.read.err", "Attempting to R/W past end of disk\n");
      return DISK_RANGE_REFUSED;
    }
    uint64_t memberEnd = (k + 1) * st->memberCapacity;
    DiskRWRequest part = {};
    part.count = uint32_t(std::min<uint64_t>(rest.count, memberEnd - rest.sector));
    DiskSplitRemainder remainder;
    // This takes part.count sectors off the front of rest. Nothing else in the loop moves rest
    // forward, so both its progress and its end depend on this call.
    Disk_SplitRequest(&part, &rest, &remainder);
    // Up to here part.sector counts from the start of the disk; the member expects it to count
    // from its own start.
    part.sector = uint32_t(part.sector - k * st->memberCapacity);
    DiskNode *m = st->members[k];
    DiskResult r = m->rwv(m, &part, isWrite);
    // Restored before the result is looked at, so that rest is whole again on the error path too.
    // It must come after the transfer, which uses the split vectors.
    Disk_RestoreRequest(&rest, &remainder);
    if (r != DISK_SUCCESS) {
      Log_Message("BigCOWDisk_RWv: Disk RWv failed with %d\n", int(r));
      return r;
    }
    if (isWrite && k != 0 && st->version == COW_VERSION_SINGLE) {
      Log_Message("BigCOWDisk_RWv: Increase version number to %d\n", int(COW_VERSION_MULTI));
      r = BigRaiseVersion(node, uint32_t(k));
      if (r != DISK_SUCCESS) return r;
    }
  }
  return DISK_SUCCESS;
}

void BigCOWDisk_Close(DiskNode *node) {
  BigCOWDiskState *st = BigSt(node);
  // A parent handed in by a caller stays open and remains the caller's to close. Members still
  // point at the parent after this, but BigFreeMembers clears those pointers before it closes
  // them.
  if (node->parent && st->ownsParent) Disk_Close(node->parent);
  Log_Message("BigCOWDisk_Close: closing %d disks of BigCowDisk %s\n", int(st->memberCount), node->fileName);
  BigFreeMembers(st);
  Disk_FreeNode(node);
}

bool UpdateVersionInHeader(DiskNode *node, uint32_t version) {
  BigCOWDiskState *st = BigSt(node);
  COWDisk_TakeLock(node, COW_LOCK_MEMBERS);
  Log_Warning("BigDisk: updating header of %s\n", node->fileName);
  // Each header is read, changed in one field and written back under the lock, so its other fields
  // survive. The first failure ends the loop, and members before it keep the new version.
  for (uint32_t k = 0; k < st->memberCount; k++) {
    DiskNode *m = st->members[k];
    Log_Message("BigCOWDisk: UpdateVersionInHeader for %s\n", m->fileName);
    COWDiskHeader h;
    if (!COWDiskReadNodeHeader(m, &h)) {
      Msg_Append("msg.cowdisk.readhdr.err", "Failed to read header for %s\n", m->fileName);
      COWDisk_ReleaseLock(node, COW_LOCK_MEMBERS);
      return false;
    }
    h.version = version;
    if (!COWDiskWriteHeader(m, &h)) {
      Msg_Append("msg.cowdisk.writehdr.err", "Failed to write header for %s\n", m->fileName);
      COWDisk_ReleaseLock(node, COW_LOCK_MEMBERS);
      return false;
    }
  }
  // Tells other nodes sharing the disk that the headers changed, while this node counts itself as
  // up to date.
  if (node->shared) {
    node->shared->genCount++;
    node->seenGen = node->shared->genCount;
  }
  COWDisk_ReleaseLock(node, COW_LOCK_MEMBERS);
  return true;
}

DiskNode *BigCOWDisk_Open(const char *path, uint32_t flags, DiskMode mode, DiskSharedState *shared) {
  return BigCOWDisk_OpenFromParent(path, flags, nullptr, mode, shared);
}

DiskNode *BigCOWDisk_OpenFromParent(const char *path, uint32_t flags, DiskNode *parent,
                                    DiskMode mode, DiskSharedState *shared) {
  Log_Message("BigCOWDisk_OpenFromParent: Big Cow Disk %s\n", path);
  COWDiskHeader h;
  COWHeaderError error = COW_HEADER_OK;
  if (!COWDisk_ReadHeader(path, &h, &error)) {
    // The two kinds of failure must stay apart: null lets the caller try another disk type, while
    // DISK_NODE_FAILED means the file is of this type but cannot be used.
    if (error == COW_HEADER_SHORT || error == COW_HEADER_BAD_MAGIC) {
      Msg_Append("msg.cowdisk.readhdr.err", "Failed to read header for %s\n", path);
      return nullptr;  // not a copy-on-write file: the next type is tried
    }
    if (error == COW_HEADER_BAD_MEMBER_CAPACITY && h.memberCapacity == 0) {
      Log_Message("BigCOWDisk: zero member size in '%s'!\n", path);
    }
    COWDisk_AppendHeaderError(path, &h, error);
    return DISK_NODE_FAILED;
  }
  DiskNode *node = Disk_AllocNode(path, COW_SECTOR_BYTES, shared);
  // Zeroed memory matters here: with no members, a count of 0 and ownsParent unset, fail() can run
  // at any point from now on.
  BigCOWDiskState *st = static_cast<BigCOWDiskState *>(calloc(1, sizeof(BigCOWDiskState)));
  if (!st) PANIC_NOT_IMPLEMENTED(kTag);
  node->priv = st;
  node->kind = DISK_KIND_COW;
  node->generation = h.generation;
  st->version = h.version;
  st->flags = h.flags;
  auto fail = [&]() {
    // Read before BigFreeMembers releases st. The parent is closed after the members, and just
    // when this function opened it.
    bool ownParent = st->ownsParent;
    BigFreeMembers(st);
    if (ownParent && node->parent) Disk_Close(node->parent);
    Disk_FreeNode(node);
    return DISK_NODE_FAILED;
  };
  if (h.flags & COW_FLAG_MEMBER) {
    Log_Message("BigCOWDisk_OpenFromParent: COWDisk is Big capable\n");
    st->multi = 1;
    st->sequence = h.sequence;
    // A disk is opened through its first file; naming a later member is refused, as the names of
    // all members are built from path counting from 0.
    if (h.memberNumber != 0) {
      Log_Message("BigCOWDiskOpen: Non-primary virtual disk opened.\n");
      return fail();
    }
    // Must not be zero: the member count check below and each transfer divide by it.
    st->memberCapacity = h.memberCapacity;
  } else {
    Log_Message("BigCOWDisk_OpenFromParent: COWDisk is not Big capable\n");
    st->sequence = 0;
    st->memberCapacity = COW_SINGLE_MEMBER_CAPACITY;
  }
  const uint32_t memberCount = COWFormat_MemberCount(&h);
  if (!(h.flags & COW_FLAG_ROOT)) {
    if (parent) {
      node->parent = parent;
    } else {
      node->parent = COWDisk_OpenParent(path, h.parentName, flags, mode);
      if (!node->parent) {
        Log_Message("BigCOWDisk_OpenFromParent: Cannot open parent disk %s\n", h.parentName);
        Msg_Append("msg.cowdisk.parentFailure", "Failure opening parent disk %s of %s.\n", h.parentName, path);
        return fail();
      }
      st->ownsParent = 1;
    }
    DiskNode *p = node->parent;
    // A child takes its size and geometry from the parent and not from its own header, so the two
    // always agree on where the disk ends.
    node->capacity = p->capacity;
    Disk_CopyGeometry(node, p);
  } else if (h.flags & COW_FLAG_MEMBER) {
    // In a root disk of several files the plain cylinders, heads and sectors describe one member,
    // so the size of the disk has to come from the whole* fields.
    node->capacity = h.wholeCapacity;
    node->cylinders = node->biosCylinders = h.wholeCylinders;
    node->heads = node->biosHeads = h.wholeHeads;
    node->sectorsPerTrack = node->biosSectors = h.wholeSectors;
  } else {
    // Multiplied in 64 bits, so that the comparison below sees the true product and not a wrapped
    // one.
    uint64_t capacity = uint64_t(h.cylinders) * h.heads * h.sectors;
    // A file of one member records the disk's whole capacity too: when its own size says
    // otherwise, the disk would silently change size, so it is refused.
    // (A geometry that does not match the file's own capacity is the member's to refuse.)
    if (capacity == h.capacity && h.memberCount == 1 && h.wholeCapacity != 0 &&
        h.wholeCapacity != capacity) {
      Msg_Append("msg.cowdisk.capacityMismatch",
                 "Failed to open %s: the disk's capacity (%u sectors) differs from its file's (%llu "
                 "sectors).\n",
                 path, h.wholeCapacity, (unsigned long long)capacity);
      return fail();
    }
    node->capacity = uint32_t(capacity);
    node->cylinders = node->biosCylinders = h.cylinders;
    node->heads = node->biosHeads = h.heads;
    node->sectorsPerTrack = node->biosSectors = h.sectors;
  }
  // The member files must cover the disk exactly: no member past its end, none missing.
  uint64_t needed = (uint64_t(node->capacity) + st->memberCapacity - 1) / st->memberCapacity;
  if (std::max<uint64_t>(needed, 1) != memberCount) {
    Msg_Append("msg.bigcowdisk_openerror",
               "Failed to open %s: %u member files for a disk of %u sectors\n", path, memberCount,
               node->capacity);
    return fail();
  }
  st->members = static_cast<DiskNode **>(calloc(memberCount, sizeof(DiskNode *)));
  if (!st->members) PANIC_NOT_IMPLEMENTED(kTag);
  for (uint32_t k = 0; k < memberCount; k++) {
    char *memberPath = COWFormat_MemberName(path, k);
    if (!memberPath) PANIC_NOT_IMPLEMENTED(kTag);
    DiskNode *m = COWDisk_OpenFromP(memberPath, flags, k, node->parent, mode, shared);
    free(memberPath);
    if (!m || m == DISK_NODE_FAILED) {
      // A member that is not a copy-on-write file breaks the disk as surely as a missing one.
      return fail();
    }
    // Stored and counted before its number is checked, so that fail() closes this member too if
    // the check goes wrong.
    st->members[k] = m;
    st->memberCount = k + 1;
    // The name gives a file its place and the header says which place it was made for; a mismatch
    // means files were swapped or renamed, and the data would appear at the wrong sectors.
    if (COWDisk_State(m)->memberNumber != k) {
      Msg_Append("msg.bigcowdisk_openerror", "Invalid disk number for %s\n", m->fileName);
      Log_Message("BigCOWDisk_Open: Expect disk number %u but obtained %u\n", k, COWDisk_State(m)->memberNumber);
      return fail();
    }
  }
  // Repairing writes to the headers, so it is left to a writeable, persistent open by the primary
  // user. In other cases a cut-short renewal stays as it is and the sanity check refuses the disk.
  // The repair has to come before that check, which demands equal sequence numbers.
  if (st->multi && (flags & DISK_OPEN_WRITEABLE) && mode != DISK_MODE_NONPERSISTENT &&
      (!shared || shared->userId == DISK_PRIMARY_USER)) {
    BigCompleteRenewal(node);
  }
  if (!BigSanityCheck(node)) {
    Log_Message("BigCOWDisk_Open: Sanity check fails.");
    return fail();
  }
  // A read-only disk never has a renewal pending, so asking for its generation cannot lead to
  // BigRenew.
  st->updatePending = (flags & DISK_OPEN_WRITEABLE) ? 1 : 0;
  BigInstall(node, (flags & DISK_OPEN_WRITEABLE) != 0);
  return node;
}

DiskNode *COWDisk_Create(const char *path, bool root, uint32_t cylinders, uint32_t heads,
                         uint32_t sectors, uint32_t wholeCapacity, DiskNode *parent,
                         uint32_t reserveKB, const char *driveType, uint32_t memberNumber,
                         uint32_t memberCount, uint32_t memberSizeMB, uint32_t generation,
                         uint32_t memberCapacity, DiskSharedState *shared) {
  // These stay zero for a child, whose size comes from the parent passed along with them.
  uint32_t c = 0, hd = 0, sc = 0;
  if (root && memberCount == 1) {
    // One file holds the disk with the geometry asked for; a geometry made up from its
    // size in MB would change the disk's capacity.
    if (uint64_t(cylinders) * heads * sectors != wholeCapacity) {
      Msg_Append("msg.cowdisk.createGeometry",
                 "Could not create %s: %u sectors do not match the geometry %u/%u/%u.\n", path,
                 wholeCapacity, cylinders, heads, sectors);
      return DISK_NODE_FAILED;
    }
    c = cylinders;
    hd = heads;
    sc = sectors;
  } else if (root) {
    BigMemberGeometry(memberSizeMB, driveType, &c, &hd, &sc);
    // The member's map must reach over its whole share; whole cylinders may fall short.
    uint32_t share = BigShare(wholeCapacity, memberCapacity, memberNumber);
    uint64_t chs = uint64_t(c) * hd * sc;
    // The map grows in whole root entries, so the geometry is rounded up to one before it is
    // compared. If it still falls short, cylinders are rounded up instead: for a share of
    // 4,192,256 sectors at 128 * 32, 1023 cylinders become 1024, which hold 4,194,304.
    uint64_t covered = (chs + kSectorsPerRootEntry - 1) / kSectorsPerRootEntry * kSectorsPerRootEntry;
    if (covered < share) c = (share + hd * sc - 1) / (hd * sc);
  }
  Log_Message("COWDisk_Create: Space to allocate for %s : %d\n", path, int(memberSizeMB));
  DiskNode *m = COWDiskMakeFile(path, root, c, hd, sc, parent, reserveKB, driveType, shared,
                                memberNumber, memberCapacity);
  if (m == DISK_NODE_FAILED) return m;
  m->generation = generation;
  COWDiskHeader h;
  // The file was made as a disk of its own; its header is read back so that the fields tying it to
  // the other members can be added without losing the rest.
  if (!COWDiskReadNodeHeader(m, &h)) {
    Msg_Append("msg.cowdisk.readhdr.err", "Failed to read header for %s\n", path);
    // The parent belongs to the caller and is detached before the member is closed, here and after
    // a failed write.
    m->parent = nullptr;
    m->close(m);
    return DISK_NODE_FAILED;
  }
  // A disk of one file keeps the flags and version it was made with, so it is opened later as a
  // disk without member fields.
  if (memberCount > 1) {
    h.flags |= COW_FLAG_MEMBER;
    h.version = COW_VERSION_MULTI;
  }
  h.memberNumber = memberNumber;
  h.memberCount = memberCount;
  // For a child, parent must not be null: its geometry is recorded as that of the whole disk.
  h.wholeCylinders = root ? cylinders : parent->cylinders;
  h.wholeHeads = root ? heads : parent->heads;
  h.wholeSectors = root ? sectors : parent->sectorsPerTrack;
  h.wholeCapacity = wholeCapacity;
  h.sequence = 0;
  h.generation = h.savedGeneration = generation;
  h.memberCapacity = memberCapacity;
  if (!COWDiskWriteHeader(m, &h)) {
    Msg_Append("msg.cowdisk.writehdr.err", "Failed to write header for %s\n", path);
    m->parent = nullptr;
    m->close(m);
    return DISK_NODE_FAILED;
  }
  COWDiskState *ms = COWDisk_State(m);
  // The state in memory was filled before the header was changed, so it is brought in line here
  // with what the file now says.
  ms->flags = h.flags;
  ms->memberCount = memberCount;
  ms->wholeCapacity = wholeCapacity;
  return m;
}

DiskNode *BigCOWDisk_Create(const char *path, bool root, uint32_t cylinders, uint32_t heads,
                            uint32_t sectors, uint32_t capacity, DiskNode *parent,
                            uint32_t reserveKB, const char *driveType, DiskSharedState *shared) {
  Log_Message("BigCOWDisk_Create: Big Cow Disk %s totalCapacityInSectors %d cylinders %d heads %d "
              "sectors %d\n",
              path, int(capacity), int(cylinders), int(heads), int(sectors));
  if (!root && !parent) PANIC_BUG(kTag, 2);
  // One generation is drawn for the whole disk and given to every member, because BigRenew refuses
  // to write when members differ.
  uint32_t generation = COWFormat_NewGeneration();
  // The capacity passed in is ignored for a child, which must be as large as its parent.
  if (!root) capacity = parent->capacity;
  uint32_t memberCount = uint32_t(std::max<uint64_t>(
      1, (uint64_t(capacity) + COW_MEMBER_CAPACITY - 1) / COW_MEMBER_CAPACITY));
  // Rounded up to whole megabytes: 5,000 sectors become 7,047 / 2,048 = 3 MB. The minimum of 1
  // keeps an empty disk from asking for a file of size 0.
  uint64_t remainingMB = std::max<uint64_t>(1, (uint64_t(capacity) + kSectorsPerMB - 1) / kSectorsPerMB);
  DiskNode *node = Disk_AllocNode(path, COW_SECTOR_BYTES, shared);
  BigCOWDiskState *st = static_cast<BigCOWDiskState *>(calloc(1, sizeof(BigCOWDiskState)));
  if (!st) PANIC_NOT_IMPLEMENTED(kTag);
  st->members = static_cast<DiskNode **>(calloc(memberCount, sizeof(DiskNode *)));
  if (!st->members) PANIC_NOT_IMPLEMENTED(kTag);
  node->priv = st;
  for (uint32_t k = 0; k < memberCount; k++) {
    // Every member but the last takes up to 2047 MB and the last takes what is left: 5,000 MB over
    // three members are split into 2047, 2047 and 906.
    uint32_t mb = k + 1 < memberCount ? uint32_t(std::min<uint64_t>(kMaxMemberMB, remainingMB))
                                      : uint32_t(remainingMB);
    remainingMB -= std::min<uint64_t>(remainingMB, mb);
    char *memberPath = COWFormat_MemberName(path, k);
    if (!memberPath) PANIC_NOT_IMPLEMENTED(kTag);
    DiskNode *m = COWDisk_Create(memberPath, root, cylinders, heads, sectors, capacity, parent,
                                 reserveKB, driveType, k, memberCount, mb, generation,
                                 COW_MEMBER_CAPACITY, shared);
    free(memberPath);
    if (m == DISK_NODE_FAILED) {
      // The parent has not been attached to node yet and is the caller's, so it is left open.
      BigFreeMembers(st);  // the files made so far stay
      Disk_FreeNode(node);
      return DISK_NODE_FAILED;
    }
    st->members[k] = m;
    st->memberCount = k + 1;
  }
  node->kind = DISK_KIND_COW;
  node->capacity = capacity;
  node->generation = generation;
  if (root) {
    node->cylinders = node->biosCylinders = cylinders;
    node->heads = node->biosHeads = heads;
    node->sectorsPerTrack = node->biosSectors = sectors;
  } else {
    // ownsParent stays 0, so closing this disk leaves the parent to whoever passed it in.
    node->parent = parent;
    Disk_CopyGeometry(node, parent);
  }
  st->multi = memberCount > 1;
  st->version = st->multi ? COW_VERSION_MULTI : COW_VERSION_SINGLE;
  st->flags = (root ? COW_FLAG_ROOT : 0) | COW_FLAG_CHECK_CAPABLE | (st->multi ? COW_FLAG_MEMBER : 0);
  st->sequence = 0;
  // Member headers start at sequence 0, and the first write to the new disk renews them just as it
  // would after an open.
  st->updatePending = 1;
  st->memberCapacity = st->multi ? COW_MEMBER_CAPACITY : COW_SINGLE_MEMBER_CAPACITY;
  BigInstall(node, true);
  return node;
}

DiskNode *BigCOWDisk_CreateSlot(const char *path, uint32_t cylinders, uint32_t heads,
                                uint32_t sectors, uint32_t capacity, DiskNode *parent,
                                DiskSharedState *shared, uint32_t reserveKB, const char *driveType) {
  // A missing parent is what makes the new disk a root disk, so this path cannot hit the panic for
  // a child without one.
  DiskNode *n = BigCOWDisk_Create(path, parent == nullptr, cylinders, heads, sectors, capacity,
                                  parent, reserveKB, driveType, shared);
  return n == DISK_NODE_FAILED ? nullptr : n;
}

int BigCOWDisk_Unlink(const char *path) {
  COWDiskHeader h;
  if (!COWDisk_ReadHeader(path, &h)) return -1;
  // Taken before the loop, because the header that holds the count is in one of the files about to
  // be removed.
  uint32_t count = COWFormat_MemberCount(&h);
  for (uint32_t k = 0; k < count; k++) {
    char *member = COWFormat_MemberName(path, k);
    if (!member) PANIC_NOT_IMPLEMENTED(kTag);
    int r = File_Unlink(member);
    if (r != 0) Log_Message("BigCOWDisk_Unlink: unable to unlink %s\n", member);
    free(member);
    // Stops at the first file that cannot be removed; the ones before it are already gone.
    if (r != 0) return -1;
  }
  return 0;
}

bool BigCOWDisk_Rename(const char *oldPath, const char *newPath) {
  COWDiskHeader h;
  if (!COWDisk_ReadHeader(oldPath, &h)) return false;
  // The count comes from the header under the old name, and the same k builds both names, so each
  // member keeps its place in the disk. A failure ends the loop with the earlier members already
  // renamed.
  uint32_t count = COWFormat_MemberCount(&h);
  for (uint32_t k = 0; k < count; k++) {
    char *from = COWFormat_MemberName(oldPath, k);
    char *to = COWFormat_MemberName(newPath, k);
    if (!from || !to) PANIC_NOT_IMPLEMENTED(kTag);
    bool ok = Disk_RenameFile(from, to);
    free(from);
    free(to);
    if (!ok) return false;
  }
  return true;
}

bool BigCOWDisk_Commit(DiskNode *node) {
  BigCOWDiskState *st = BigSt(node);
  DiskNode *p = node->parent;
  // A root disk has nothing to commit into.
  if (!p) return false;
  // A copy-on-write parent keeps its generation while the grains go in, so that the
  // child stays valid over it until the commit is complete: a crash in between leaves
  // the child readable (and the commit can run again). Its dirty mark is the saved
  // generation instead. Only the finished commit gives the parent a new generation.
  BigCOWDiskState *ps = p->read == BigCOWDisk_Read ? BigSt(p) : nullptr;
  if (ps && ps->updatePending) {
    for (uint32_t k = 0; k < ps->memberCount; k++) {
      if (!COWDiskMarkDirtyKeepingGeneration(ps->members[k])) return false;
    }
    // Cleared so that a write reaching the parent through BigCOWDisk_Write during the commit does
    // not start a renewal and change its generation too early.
    ps->updatePending = 0;
  }
  for (uint32_t k = 0; k < st->memberCount; k++) {
    if (!COWDisk_Commit(st->members[k])) return false;
  }
  if (ps) {
    for (uint32_t k = 0; k < ps->memberCount; k++) {
      // The grains must be on disk before the generation changes: once it does, the child no
      // longer matches its parent and could not supply them again.
      if (!COWDiskSync(ps->members[k])) return false;
      // Without this flag BigRenew would raise the sequence number but keep the old generation.
      COWDisk_State(ps->members[k])->genPending = 1;
    }
    ps->updatePending = 1;
    if (!BigRenew(p)) return false;
  }
  // A parent with no flush function counts as flushed.
  return !p->flush || p->flush(p) == DISK_SUCCESS;
}
