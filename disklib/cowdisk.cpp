// One copy-on-write file: creation, opening, the map, grain allocation and transfers.
#include "disklib/cowdisk.h"

#include <fcntl.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/cowcheck.h"
#include "disklib/cowmulti.h"
#include "disklib/cowsanity.h"
#include "disklib/plaindisk.h"
#include "foundation/file.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/url.h"

namespace {

// Serves one copy-on-write file through a two-level map: a root table entry names a leaf block, a
// leaf entry names a grain in the file, and zero at either level means unmapped. The open and
// create functions build a node with its state and install the handlers. Reads turn each run of
// the map into file data, parent data or zeros; writes overwrite mapped runs in place and append
// new grains at the end of the file. Nodes with a shared state take byte-wide lock slots and
// compare change counters to see when their copy is stale. The generation is changed before the
// first data write, and the flush records a clean close.
constexpr const char *kTag = "F(868)";
constexpr const char *kProductName = "Halvex Remote Console";
constexpr const char *kShortProductName = "Halvex";
constexpr const char *kNetScheme = "ndp://";
// URL-table rows: the disk-checker page and the incident form.
constexpr int kUrlDiskChecker = 12;
constexpr int kUrlIncident = 7;
// A chain of children deeper than this is a loop in the headers or a hostile file.
constexpr size_t kMaxParentDepth = 32;
// Free space below this is never reported (the hint is about nearly full disks).
constexpr uint64_t kFreeSpaceHintCeiling = uint64_t(4) << 30;
// The lower limit for the configured redo log size. CheckSpaceAndSize warns one MB below the
// limit, so the limit has to leave room for that.
constexpr uint32_t kMinRedoLogMB = 4;
// The length CowAllocate gives each piece it writes, while it counts the space in units of the
// file's own grain. The two have to be equal, or map entries and data would drift apart.
constexpr uint32_t kGrainBytes = COW_GRAIN_SECTORS * COW_SECTOR_BYTES;
constexpr uint32_t kLeafBytes = COW_LEAF_ENTRIES * COW_ENTRY_BYTES;
// Changes to the map are written back in whole sectors, so the code that does this rounds entry
// indices to multiples of this number.
constexpr uint32_t kEntriesPerSector = COW_SECTOR_BYTES / COW_ENTRY_BYTES;
// Unmapped pieces of a vectored transfer go through a bounce buffer of this many sectors.
constexpr uint32_t kBounceSectors = 128;

constexpr MsgButton kYesNo[] = {
    {"msg.disk.yesButton", "Yes"}, {"msg.disk.noButton", "No"}, {nullptr, nullptr}};
constexpr int kYes = 0;
constexpr int kHintCancel = 1;

// Adapts the checker to the hook's signature. The last argument is false because the open has
// already decided that a check is needed.
int CowRunChecker(const char *path, bool readOnly, DiskMode mode, uint32_t memberNumber) {
  return COWDisk_Check(path, memberNumber, readOnly, mode, false);
}
constexpr COWDiskCheckHooks kDefaultCheckHooks = {CowRunChecker};
// One setting for the whole process, with no lock around it, so it should be set before disks are
// opened on other threads.
COWDiskCheckHooks checkHooks = kDefaultCheckHooks;
// The files whose parents are being opened on this thread, to find a loop in the chain.
thread_local std::vector<std::pair<dev_t, ino_t>> parentChain;
alignas(64) thread_local uint8_t cowBounce[kBounceSectors * COW_SECTOR_BYTES];
alignas(64) const uint8_t kZeros[kGrainBytes] = {};

COWDiskState *CowSt(DiskNode *n) { return static_cast<COWDiskState *>(n->priv); }

// Compares the buffer with itself moved by one byte: if the first byte is zero and each byte
// equals the next, all are zero. For 0 0 5 the pairs are 0-0 and 0-5, so it fails. An empty buffer
// counts as all zero.
bool CowAllZero(const uint8_t *p, size_t n) {
  return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

// The parameter is 64 bits wide, so a 32-bit sector number is widened before it's multiplied and a
// byte offset past 4 GB doesn't wrap.
uint64_t CowBytes(uint64_t sectors) { return sectors * COW_SECTOR_BYTES; }

// ---------------------------------------------------------------------------------------
// Host I/O with Retry or Abort. These never return a failure: the user either fixes the
// host and retries, or the process ends.

void CowPRead(DiskNode *n, void *buffer, size_t bytes, uint64_t offset) {
  for (;;) {
    // Reset for each attempt, so a retry after an error reads the whole range again and not just
    // the part that was missing.
    size_t done = 0;
    int err = 0;
    while (done < bytes) {
      ssize_t r = pread(CowSt(n)->fd, static_cast<uint8_t *>(buffer) + done, bytes - done,
                        off_t(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // The end of the file comes back as 0 with no errno, so it's turned into EIO. The map
        // promised data here, and a short read would leave part of the caller's buffer unset.
        err = r < 0 ? errno : EIO;
        if (r == 0) Log_Message("COWDISK read error (%s)\n", "short read");
        break;
      }
      done += size_t(r);
    }
    if (done == bytes) return;
    COWDiskRetryOrAbort(n, err, "read", true);
  }
}

// A partial vectored transfer moved `done` bytes: the vector from *first on is trimmed by
// them, and entries left empty are passed, so the next call starts where this one stopped.
void CowSkipDone(std::vector<struct iovec> &rest, size_t *first, size_t done) {
  while (done > 0 && *first < rest.size()) {
    struct iovec &v = rest[*first];
    // With pieces of 512 and 1024 bytes and 700 bytes done, the first piece is used up and the
    // second is cut by 188, which leaves 836 bytes to go.
    size_t take = std::min(done, v.iov_len);
    v.iov_base = static_cast<uint8_t *>(v.iov_base) + take;
    v.iov_len -= take;
    done -= take;
    if (v.iov_len == 0) (*first)++;
  }
  while (*first < rest.size() && rest[*first].iov_len == 0) (*first)++;
}

// Tries one call for the whole transfer and falls back to a loop over a private copy of the
// vector. The caller's vector is never changed, and when this returns all bytes have been handed
// to the host.
void CowPWriteV(DiskNode *n, const struct iovec *iov, int count, uint64_t offset) {
  // The usual case, one whole transfer, needs no copy of the vector.
  if (count <= IOV_MAX) {
    size_t total = 0;
    for (int i = 0; i < count; i++) total += iov[i].iov_len;
    ssize_t r = count == 1 ? pwrite(CowSt(n)->fd, iov[0].iov_base, total, off_t(offset))
                           : pwritev(CowSt(n)->fd, iov, count, off_t(offset));
    // After a short or failed attempt the loop below starts over from the first byte. Writing the
    // same bytes to the same place a second time does no harm.
    if (r == ssize_t(total)) return;
  }
  std::vector<struct iovec> rest(iov, iov + count);
  size_t first = 0;
  while (first < rest.size()) {
    // A single call takes at most IOV_MAX pieces, so longer vectors go in batches; the offset
    // moves on by what each call wrote.
    int batch = int(std::min<size_t>(rest.size() - first, IOV_MAX));
    ssize_t r = pwritev(CowSt(n)->fd, rest.data() + first, batch, off_t(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A write that moves nothing and reports no error is treated as a full disk, so that the
      // user gets a reason to act on.
      int err = r < 0 ? errno : ENOSPC;
      Log_Message("COWDISK: write error (%s)\n", Msg_ErrnoToText(err));
      COWDiskRetryOrAbort(n, err, "write", true);
      // Unlike the plain read, the retry goes on from where the transfer stopped, because the
      // offset and the vector have been moved past the finished part.
      continue;
    }
    offset += uint64_t(r);
    CowSkipDone(rest, &first, size_t(r));
  }
}

void CowPWrite(DiskNode *n, const void *buffer, size_t bytes, uint64_t offset) {
  struct iovec v = {const_cast<void *>(buffer), bytes};
  CowPWriteV(n, &v, 1, offset);
}

// A vectored read or write of a mapped run, with the log line of a short transfer.
void CowTransferV(DiskNode *n, struct iovec *iov, uint32_t count, uint64_t offset,
                  bool isWrite) {
  if (isWrite) {
    CowPWriteV(n, iov, int(count), offset);
    return;
  }
  // The copy is trimmed as data arrives; the caller still needs its own vector whole to restore
  // the split request.
  std::vector<struct iovec> rest(iov, iov + count);
  size_t first = 0;
  uint64_t total = 0;
  for (const auto &v : rest) total += v.iov_len;
  uint64_t moved = 0;
  while (first < rest.size()) {
    int batch = int(std::min<size_t>(rest.size() - first, IOV_MAX));
    ssize_t r = preadv(CowSt(n)->fd, rest.data() + first, batch, off_t(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      int err = r < 0 ? errno : EIO;
      Log_Message("%s:%d COWDISK RWv only %s %d/%d bytes, error (%s)\n", kTag, __LINE__,
                  "read", int(moved), int(total), Msg_ErrnoToText(err));
      // Running out of memory in this read is treated as a bug, so the user isn't asked to retry.
      if (err == ENOMEM) PANIC_BUG(kTag, 3);
      COWDiskRetryOrAbort(n, err, "read", true);
      continue;
    }
    offset += uint64_t(r);
    moved += uint64_t(r);
    CowSkipDone(rest, &first, size_t(r));
  }
}

// ---------------------------------------------------------------------------------------
// Lock slots and rereads.

uint32_t CowSlotShift(COWLockSlot slot) { return uint32_t(slot) * 8; }

// Brings this user's copy of the map and file size up to date with what other users changed. A
// counter that differs from the value last seen says that something changed. The caller must hold
// the root or the leaf slot, and only the parts covered by a held slot are refreshed; the size is
// always looked at.
void CowReread(DiskNode *n) {
  if (!n->shared) return;
  if (!COWDisk_HoldsLock(n, COW_LOCK_ROOT) && !COWDisk_HoldsLock(n, COW_LOCK_LEAF)) {
    PANIC_BUG(kTag, 4);
  }
  COWDiskState *st = CowSt(n);
  // CowAppend comes here with the size slot already held. Taking it a second time would wait
  // forever, because COWDisk_TakeLock waits for the slot to become free even when the holder is
  // the caller.
  bool tookSize = !COWDisk_HoldsLock(n, COW_LOCK_SIZE);
  if (tookSize) COWDisk_TakeLock(n, COW_LOCK_SIZE);
  if (COWDisk_HoldsLock(n, COW_LOCK_ROOT) && n->seenRoot != n->shared->rootCount) {
    size_t bytes = CowBytes(COWFormat_RootSectors(st->rootEntries));
    ssize_t r = pread(st->fd, st->rootTable, bytes, off_t(CowBytes(st->rootOffset)));
    if (r < 0) Panic("Read failed while rereading disk %s: %s\n", n->fileName, Msg_ErrnoText());
    if (size_t(r) != bytes) Panic("Read failed while rereading disk %s: %s\n", n->fileName, "short read");
    n->seenRoot = n->shared->rootCount;
  }
  if (COWDisk_HoldsLock(n, COW_LOCK_LEAF) && n->seenLeaf != n->shared->leafCount) {
    if (st->leafCache) {
      // The counter says that some leaf changed but not which one, so all slots are emptied.
      // Sector 0 marks a slot as empty, as no leaf block can lie there.
      for (uint32_t i = 0; i < COW_LEAF_CACHE_SLOTS; i++) st->leafCache[i].sector = 0;
    }
    n->seenLeaf = n->shared->leafCount;
  }
  if (n->seenSize != n->shared->sizeCount) {
    struct stat sb;
    if (fstat(st->fd, &sb) == 0) {
      if (sb.st_size % COW_SECTOR_BYTES > 1) {
        Msg_Post(MSG_WARNING, "msg.cowdisk.rereadBadLen",
                 "Suspicious file size %d while rereading %s.\n", int(sb.st_size), n->fileName);
      }
      // Appending and the range check of map entries both use this value. If it stayed old, grains
      // that another user has just added would look as if they lay beyond the end of the file.
      st->freeSector = uint32_t(std::min<uint64_t>(uint64_t(sb.st_size) / COW_SECTOR_BYTES, UINT32_MAX));
    }
    n->seenSize = n->shared->sizeCount;
  }
  if (tookSize) COWDisk_ReleaseLock(n, COW_LOCK_SIZE);
}

// Announces a change to the other users and marks it as known to this one. With both at 7 they
// become 8; a user that last saw 7 rereads, while this one doesn't. The increment isn't atomic, so
// the caller must hold the slot that belongs to the counter.
void CowRaise(DiskNode *n, uint32_t DiskSharedState::*counter, uint32_t DiskNode::*seen) {
  if (!n->shared) return;
  n->shared->*counter += 1;
  n->*seen = n->shared->*counter;
}

// ---------------------------------------------------------------------------------------
// The map.

void CowMarkCorrupt(DiskNode *n, uint32_t position, uint32_t entry) {
  COWDiskState *st = CowSt(n);
  Log_Message("%s:%d (%d) pos=%d 0x%x >= 0x%x \n", kTag, __LINE__, int(n->userId), int(position),
              entry, st->freeSector);
  // The log line comes each time, the message to the user only once. The mark is never taken back
  // while the disk is open.
  if (st->corrupt) return;
  st->corrupt = 1;
  // A hostile or damaged file must not end the process: the transfers that meet the bad
  // entry fail and the disk takes no more writes, so nothing is written through it.
  char *checker = Url_Get(kUrlDiskChecker, false);
  char *incident = Url_Get(kUrlIncident, false);
  char *cwd = File_Cwd(nullptr);
  const char *log = Log_GetFileName();
  Msg_Post(MSG_ERROR, "msg.cowdisk.corrupt.disk",
           "The virtual disk \"%s\" is inconsistent.\nThe virtual machine cannot continue.\n\n"
           "Please read the detailed information available at\n\"%s\"\nto fix these errors.\n"
           "Please file an incident about this problem under the Virtual Disk\ncategory at "
           "\"%s\"\nand attach the log file (%s) and the core file from the\ncurrent directory "
           "(%s).\n\nWe appreciate your feedback        -- the %s team.\n",
           n->fileName, checker ? checker : "", incident ? incident : "", log ? log : "",
           cwd ? cwd : "", kProductName);
  free(checker);
  free(incident);
  free(cwd);
}

// Loads leaf block leafSector (root index r) into its cache slot; NULL when an entry lies
// outside the data area. The caller holds slot 2 when there is a shared state.
const uint32_t *CowLoadLeafLocked(DiskNode *n, uint32_t r, uint32_t leafSector) {
  COWDiskState *st = CowSt(n);
  // The cache is made on the first load, so a disk whose map is never used costs no memory for it.
  // calloc leaves all slots with sector 0, which means empty.
  if (!st->leafCache) {
    st->leafCache = static_cast<COWLeafCacheSlot *>(calloc(COW_LEAF_CACHE_SLOTS, sizeof(COWLeafCacheSlot)));
    if (!st->leafCache) PANIC_NOT_IMPLEMENTED(kTag);
  }
  // Each root index has just one possible slot. With 64 slots, indices 3 and 67 would share slot 3
  // and push each other out, which is why the slot also records the sector of the leaf it holds.
  COWLeafCacheSlot &slot = st->leafCache[r % COW_LEAF_CACHE_SLOTS];
  if (slot.sector == leafSector) return slot.entries;
  // Emptied before the entries are overwritten. If a bad entry stops the load halfway, the slot
  // mustn't look as if it still held either the old leaf or the new one.
  slot.sector = 0;
  uint8_t raw[kLeafBytes];
  CowPRead(n, raw, sizeof raw, CowBytes(leafSector));
  for (uint32_t j = 0; j < COW_LEAF_ENTRIES; j++) {
    uint32_t e = uint32_t(raw[4 * j]) | uint32_t(raw[4 * j + 1]) << 8 |
                 uint32_t(raw[4 * j + 2]) << 16 | uint32_t(raw[4 * j + 3]) << 24;
    // The whole grain has to lie between the root table and the end of the file. A pointer below
    // that range would let a write destroy the header or the table.
    if (e != 0 && (e < st->dataStart || uint64_t(e) + st->grain > st->freeSector)) {
      CowMarkCorrupt(n, r * COW_LEAF_ENTRIES + j, e);
      return nullptr;
    }
    slot.entries[j] = e;
  }
  // Set only when all entries have passed, so a filled slot is always a complete and checked one.
  slot.sector = leafSector;
  COWSanityMark(st->sanity, leafSector, COW_SANITY_LEAF);
  COWSanityLeafLoad(st->sanity, r, leafSector, slot.entries);
  return slot.entries;
}

// Looks in the cache without a lock first and takes the leaf slot only on a miss. The result
// points into the cache, so it's valid only until that slot is loaded with another leaf or filled
// again; callers that keep the entries have to copy them.
const uint32_t *CowLoadLeaf(DiskNode *n, uint32_t r, uint32_t leafSector) {
  COWDiskState *st = CowSt(n);
  if (st->leafCache && st->leafCache[r % COW_LEAF_CACHE_SLOTS].sector == leafSector) {
    return st->leafCache[r % COW_LEAF_CACHE_SLOTS].entries;
  }
  COWDisk_TakeLock(n, COW_LOCK_LEAF);
  // Must come before the load: it empties stale slots and also updates the end of the file,
  // against which the new entries are checked.
  CowReread(n);
  const uint32_t *leaf = CowLoadLeafLocked(n, r, leafSector);
  COWDisk_ReleaseLock(n, COW_LOCK_LEAF);
  return leaf;
}

// Makes the next lookup read the leaf from the file again. Only the slot is dropped, not the root
// entry.
void CowForgetLeaf(DiskNode *n, uint32_t r) {
  COWDiskState *st = CowSt(n);
  if (st->leafCache) st->leafCache[r % COW_LEAF_CACHE_SLOTS].sector = 0;
}

// One stretch of the map: where [s, s + length) lies in the file (0: unmapped).
struct CowRun {
  uint32_t fileSector;
  uint32_t length;
};

// The run that starts at s and ends at most at e. FALSE when the map is corrupt there.
bool CowLookup(DiskNode *n, uint32_t s, uint32_t e, CowRun *run) {
  COWDiskState *st = CowSt(n);
  const uint32_t grain = st->grain;
  // The number of disk sectors one leaf block covers. With a grain of 8 and 100 entries it would
  // be 800, so sector 1700 falls in leaf 2, entry 212 % 100 = 12, at offset 4 within the grain.
  // It's kept in 64 bits because the product can exceed 32.
  const uint64_t perRoot = uint64_t(grain) * COW_LEAF_ENTRIES;
  // Callers pass an end that lies after the start; all lengths given back are at least one sector,
  // so their loops move forward.
  const uint32_t want = e - s;
  uint32_t r = uint32_t(s / perRoot);
  // Sectors past the table count as unmapped. A read then gets parent data or zeros, while
  // CowWrite refuses them since there's no place to record a grain.
  if (r >= st->rootEntries) {
    *run = {0, want};
    return true;
  }
  uint32_t leafSector = st->rootTable[r];
  // A zero may just be old news, as another user can have allocated the leaf since. Only zeros are
  // looked at again: the transfers fill a root entry once and never move it afterwards.
  if (leafSector == 0 && n->shared) {
    COWDisk_TakeLock(n, COW_LOCK_ROOT);
    CowReread(n);
    COWDisk_ReleaseLock(n, COW_LOCK_ROOT);
    leafSector = st->rootTable[r];
  }
  if (leafSector == 0) {
    // With no leaf block the whole stretch it would cover is unmapped. The run ends where the next
    // root entry takes over, because that one may well have a leaf.
    COWSanityLookup(st->sanity, s, 0);
    *run = {0, uint32_t(std::min<uint64_t>(want, (uint64_t(r) + 1) * perRoot - s))};
    return true;
  }
  const uint32_t *leaf = CowLoadLeaf(n, r, leafSector);
  if (!leaf) return false;
  uint32_t j = (s / grain) % COW_LEAF_ENTRIES;
  uint32_t offset = s % grain;
  // The same doubt as for the root entry, one level down: another user may have put a grain here.
  // The leaf slot is taken just long enough to compare the counters.
  if (leaf[j] == 0 && n->shared) {
    COWDisk_TakeLock(n, COW_LOCK_LEAF);
    uint32_t before = n->seenLeaf;
    CowReread(n);
    COWDisk_ReleaseLock(n, COW_LOCK_LEAF);
    // If the counter moved, the reread has emptied the cache, and the pointer held here leads to
    // entries that are out of date, so the leaf is loaded anew.
    if (before != n->seenLeaf) {
      leaf = CowLoadLeaf(n, r, leafSector);
      if (!leaf) return false;
    }
  }
  // The first grain gives only what is left of it after the start; whole grains are added below as
  // long as they continue the run.
  uint64_t length = grain - offset;
  uint32_t entry = leaf[j];
  uint32_t k = j + 1;
  COWSanityLookup(st->sanity, s, entry ? entry + offset : 0);
  if (entry) COWSanityMark(st->sanity, entry, COW_SANITY_GRAIN);
  if (entry == 0) {
    // Neighbouring unmapped grains are joined, so that a parent is read, or new space allocated,
    // in one go. The run stops at the end of the leaf and the caller asks again from there.
    while (length < want && k < COW_LEAF_ENTRIES && leaf[k] == 0) {
      length += grain;
      k++;
    }
    *run = {0, uint32_t(std::min<uint64_t>(length, want))};
    return true;
  }
  uint32_t previous = entry;
  // Grains are joined only when they also follow each other in the file. With a grain of 8 and the
  // entries 1000, 1008, 1016 and 2000, a start at offset 4 gives file sector 1004 and a length of
  // 4 + 8 + 8 = 20.
  while (length < want && k < COW_LEAF_ENTRIES && leaf[k] == previous + grain) {
    previous = leaf[k];
    length += grain;
    k++;
  }
  *run = {entry + offset, uint32_t(std::min<uint64_t>(length, want))};
  return true;
}

// ---------------------------------------------------------------------------------------
// Allocation.

// Appends n sectors (data, or zeros when iov is NULL) at the end of the file; the first
// of them. The caller holds slot 1 or 2 when there is a shared state.
uint32_t CowAppend(DiskNode *n, uint32_t sectors, const struct iovec *iov, int iovCount) {
  COWDiskState *st = CowSt(n);
  // Held from the choice of the start until the new end is recorded, so two users can't be given
  // the same sectors.
  COWDisk_TakeLock(n, COW_LOCK_SIZE);
  // Another user may have appended since, and then the known end lies inside its data. The reread
  // needs the root or leaf slot, which is why the caller has to hold one.
  if (n->shared && n->seenSize != n->shared->sizeCount) CowReread(n);
  uint32_t start = st->freeSector;
  COWSanitySetEnd(st->sanity, start, sectors);
  if (uint64_t(start) + sectors > UINT32_MAX) {
    // The file would outgrow 32-bit sector numbers: no map entry could point there.
    COWDiskRetryOrAbort(n, EFBIG, "write", true);
  }
  if (iov) {
    CowPWriteV(n, iov, iovCount, CowBytes(start));
  } else {
    // The block of zeros is one grain long, so longer stretches are written in pieces. The leaf
    // block that CowEnsureLeaf asks for is filled this way, which makes all its entries unmapped.
    for (uint32_t done = 0; done < sectors;) {
      uint32_t piece = std::min(sectors - done, COW_GRAIN_SECTORS);
      CowPWrite(n, kZeros, CowBytes(piece), CowBytes(uint64_t(start) + done));
      done += piece;
    }
  }
  // Moved only after the data has been written, and before the counter is raised, so that others
  // who see the new count find the sectors in the file.
  st->freeSector = start + sectors;
  CowRaise(n, &DiskSharedState::sizeCount, &DiskNode::seenSize);
  COWDisk_ReleaseLock(n, COW_LOCK_SIZE);
  return start;
}

// The leaf block of root entry r, allocated when there is none.
uint32_t CowEnsureLeaf(DiskNode *n, uint32_t r) {
  COWDiskState *st = CowSt(n);
  // An entry that is already set needs no lock, since it won't change again.
  if (st->rootTable[r]) return st->rootTable[r];
  COWDisk_TakeLock(n, COW_LOCK_ROOT);
  if (n->shared && n->seenRoot != n->shared->rootCount) CowReread(n);
  // Tested again under the lock. Without this, two users that both saw a zero would each add a
  // leaf, and the grains named by one of them would be lost.
  if (st->rootTable[r] == 0) {
    COWSanityRootUpdate(st->sanity, st->rootTable, COW_SANITY_CHECK_ALL);
    // The leaf is in the file, filled with zeros, before the root entry names it. A process that
    // stops in between leaves an unused block behind and not an entry that points at nothing.
    uint32_t sector = CowAppend(n, COW_LEAF_SECTORS, nullptr, 0);
    st->rootTable[r] = sector;
    COWSanityRootUpdate(st->sanity, st->rootTable, r);
    // Only the table sector that holds the entry changes.
    uint32_t first = r / kEntriesPerSector * kEntriesPerSector;
    // With 128 entries in a sector, root index 300 gives first = 256, and this buffer takes
    // entries 256 to 383.
    uint8_t raw[COW_SECTOR_BYTES];
    for (uint32_t i = 0; i < kEntriesPerSector; i++) {
      // Reading a full sector's worth of entries stays inside the table even at its end, because
      // CowTakeHeader sizes it in whole sectors.
      uint32_t v = st->rootTable[first + i];
      raw[4 * i] = uint8_t(v);
      raw[4 * i + 1] = uint8_t(v >> 8);
      raw[4 * i + 2] = uint8_t(v >> 16);
      raw[4 * i + 3] = uint8_t(v >> 24);
    }
    CowPWrite(n, raw, sizeof raw, CowBytes(st->rootOffset) + uint64_t(first) * COW_ENTRY_BYTES);
    CowRaise(n, &DiskSharedState::rootCount, &DiskNode::seenRoot);
  }
  uint32_t sector = st->rootTable[r];
  COWDisk_ReleaseLock(n, COW_LOCK_ROOT);
  return sector;
}

// Reads [s, s + count) of this member's share from the parent; sectors past the
// parent's end read as zeros.
DiskResult CowParentRead(DiskNode *n, uint32_t s, uint32_t count, uint8_t *buffer) {
  COWDiskState *st = CowSt(n);
  DiskNode *p = n->parent;
  // A member holds only a slice of the disk, while the parent is addressed as a whole. Member 2
  // with a member capacity of 4000000 finds its sector 100 at parent sector 8000100. A file
  // without members has number 0, so its sectors are the same in both.
  uint64_t at = uint64_t(st->memberNumber) * st->memberCapacity + s;
  // The part the parent can deliver. If 16 sectors are wanted and the parent ends after 10, then
  // 10 are read and the other 6 are set to zero; a start beyond the end gives 0 and no read at
  // all.
  uint64_t avail = at >= p->capacity ? 0 : std::min<uint64_t>(count, p->capacity - at);
  if (avail > 0) {
    if (!p->read) return DISK_READ_FAILED;
    DiskResult r = p->read(p, uint32_t(at), uint32_t(avail), buffer);
    if (r != DISK_SUCCESS) return r;
  }
  memset(buffer + CowBytes(avail), 0, CowBytes(count - avail));
  return DISK_SUCCESS;
}

// Decides what a sector without a grain contains: zeros in a root file, the parent's data in a
// child. Reads and the filling of partly written grains both depend on it.
DiskResult CowUnmappedRead(DiskNode *n, uint32_t s, uint32_t count, uint8_t *buffer) {
  if (!n->parent) {
    memset(buffer, 0, CowBytes(count));
    return DISK_SUCCESS;
  }
  return CowParentRead(n, s, count, buffer);
}

// Allocates the unmapped grains from s on (within one leaf block, up to e) and writes
// the data there, each grain whole: sectors the write does not cover come from the
// parent (zeros in a root file). In a root file a grain whose part of the data is all
// zero is skipped, not allocated. The sectors consumed, 0 when another user changed the
// leaf meanwhile (look up again), or UINT32_MAX on a parent read failure (*result).
uint32_t CowAllocate(DiskNode *n, uint32_t s, uint32_t e, const uint8_t *data, uint32_t r,
                     uint32_t leafSector, DiskResult *result) {
  COWDiskState *st = CowSt(n);
  const uint32_t grain = st->grain;
  COWDisk_TakeLock(n, COW_LOCK_LEAF);
  // The caller chose these grains from an older view of the leaf. If that has changed, one of them
  // may now be allocated, and writing it again would lose the other user's data. The caller gets
  // 0, drops the leaf and repeats its lookup; the reread has already caught up with the counter.
  if (n->shared && n->seenLeaf != n->shared->leafCount) {
    CowReread(n);
    COWDisk_ReleaseLock(n, COW_LOCK_LEAF);
    return 0;
  }
  // Loaded under the held slot, because the entries are about to be changed in place. The cast
  // below writes to the cache itself, so that it matches the file afterwards.
  const uint32_t *cached = CowLoadLeafLocked(n, r, leafSector);
  if (!cached) {
    COWDisk_ReleaseLock(n, COW_LOCK_LEAF);
    *result = DISK_WRITE_FAILED;
    return UINT32_MAX;
  }
  uint32_t *leaf = const_cast<uint32_t *>(cached);
  const uint32_t j0 = (s / grain) % COW_LEAF_ENTRIES;
  const uint32_t g0 = s / grain;
  std::vector<struct iovec> iov;
  uint32_t jFirst = 0;
  uint32_t consumedEnd = s;
  // Two buffers are enough: only the first and the last grain of a write can be partly covered, as
  // all between them are whole.
  uint8_t *partial[2] = {st->grainBuffer, st->grainBuffer + kGrainBytes};
  int partialUsed = 0;
  // With a grain of 8 and a write from 12 to 30, the loop meets grain 8-16 with part 12-16, the
  // whole grain 16-24, and grain 24-32 with part 24-30. It adds three pieces, two of them through
  // the buffers, and 18 sectors are consumed. It also stops at the first entry that is already
  // allocated.
  for (uint32_t j = j0; j < COW_LEAF_ENTRIES && leaf[j] == 0; j++) {
    uint64_t gStart = uint64_t(g0 + (j - j0)) * grain;
    if (gStart >= e) break;
    uint64_t gEnd = gStart + grain;
    uint32_t from = uint32_t(std::max<uint64_t>(s, gStart));
    uint32_t to = uint32_t(std::min<uint64_t>(e, gEnd));
    const uint8_t *part = data + CowBytes(from - s);
    if (!n->parent && CowAllZero(part, CowBytes(to - from))) {
      // The batch must cover consecutive entries, so a grain of zeros ends it. Zeros before the
      // first piece are simply passed over, and the caller comes back for what follows the batch.
      if (!iov.empty()) break;
      consumedEnd = to;  // zeros into a root file: nothing to store
      if (to < gEnd) break;
      continue;
    }
    if (iov.empty()) jFirst = j;
    if (from == gStart && to == gEnd) {
      // Whole grains are written straight from the caller's data without a copy, so that data has
      // to stay in place until the append is done.
      iov.push_back({const_cast<uint8_t *>(part), kGrainBytes});
    } else {
      uint8_t *buffer = partial[partialUsed++];
      // The buffer first gets what the grain shows today, and the new part is then laid over it.
      // Once the grain is allocated the parent is no longer asked for it, so without this step the
      // sectors around the write would change their contents.
      DiskResult pr = CowUnmappedRead(n, uint32_t(gStart), grain, buffer);
      if (pr != DISK_SUCCESS) {
        // Nothing has been appended or changed in the leaf yet, so a parent that can't be read
        // leaves the file's map as it was.
        COWDisk_ReleaseLock(n, COW_LOCK_LEAF);
        *result = pr;
        return UINT32_MAX;
      }
      memcpy(buffer + CowBytes(from - gStart), part, CowBytes(to - from));
      iov.push_back({buffer, kGrainBytes});
    }
    consumedEnd = to;
    if (to < gEnd) break;  // the write ends inside this grain
  }
  if (!iov.empty()) {
    uint32_t count = uint32_t(iov.size());
    COWSanityLeafUpdate(st->sanity, r, leaf, COW_SANITY_CHECK_ALL);
    // All grains of the batch go to the file as one piece, so a later lookup finds them in
    // sequence and can join them into one run.
    uint32_t start = CowAppend(n, count * grain, iov.data(), int(iov.size()));
    for (uint32_t i = 0; i < count; i++) {
      // If the append starts at sector 5000 with a grain of 8, the first entry becomes 5000, the
      // next 5008 and so on.
      leaf[jFirst + i] = start + i * grain;
      COWSanityLeafUpdate(st->sanity, r, leaf, jFirst + i);
    }
    // The grains are in the file before the entries that point to them.
    uint32_t sFirst = jFirst / kEntriesPerSector, sLast = (jFirst + count - 1) / kEntriesPerSector;
    uint8_t raw[kLeafBytes];
    // Only the leaf sectors with changed entries are written. With 128 entries in a sector, 20
    // entries from index 120 on touch sectors 0 and 1, and those are rebuilt in full from the
    // cached leaf.
    for (uint32_t i = sFirst * kEntriesPerSector; i < (sLast + 1) * kEntriesPerSector; i++) {
      uint32_t v = leaf[i];
      uint8_t *o = raw + 4 * (i - sFirst * kEntriesPerSector);
      o[0] = uint8_t(v);
      o[1] = uint8_t(v >> 8);
      o[2] = uint8_t(v >> 16);
      o[3] = uint8_t(v >> 24);
    }
    CowPWrite(n, raw, CowBytes(sLast - sFirst + 1), CowBytes(leafSector) + CowBytes(sFirst));
    CowRaise(n, &DiskSharedState::leafCount, &DiskNode::seenLeaf);
  }
  COWDisk_ReleaseLock(n, COW_LOCK_LEAF);
  // Done after the slot is released: the check can show a message, and other users shouldn't have
  // to wait for the answer.
  if (!iov.empty() && st->spaceChecks) CheckSpaceAndSize(n);
  return consumedEnd - s;
}

// ---------------------------------------------------------------------------------------
// Transfers.

DiskResult CowRead(DiskNode *n, uint32_t first, uint32_t count, void *buffer) {
  // Refuses a range whose end doesn't fit in 32 bits, as the loop's end would wrap and the read
  // would be taken for an empty one.
  if (uint64_t(first) + count > UINT32_MAX) return DISK_RANGE_REFUSED;
  uint8_t *out = static_cast<uint8_t *>(buffer);
  const uint32_t end = first + count;
  // Goes through the range run by run. If one fails, the earlier ones are already in the caller's
  // buffer, so its contents mustn't be used after an error.
  for (uint32_t s = first; s < end;) {
    CowRun run;
    if (!CowLookup(n, s, end, &run)) return DISK_READ_FAILED;
    uint8_t *at = out + CowBytes(s - first);
    if (run.fileSector == 0) {
      DiskResult r = CowUnmappedRead(n, s, run.length, at);
      if (r != DISK_SUCCESS) return r;
    } else {
      CowPRead(n, at, CowBytes(run.length), CowBytes(run.fileSector));
    }
    s += run.length;
  }
  return DISK_SUCCESS;
}

// The first write of an open changes the generation, and that change reaches the disk
// before any data does, so a crash after it is always seen as an unclean close.
bool CowMarkDirty(DiskNode *n) {
  COWDiskState *st = CowSt(n);
  // Set when the disk is opened for writing and cleared by the generation change, so the cost of a
  // sync falls on the first write alone.
  if (!st->genPending) return true;
  return COWDiskSetGeneration(n, COWFormat_NewGeneration(), true);
}

// Works through the range as CowRead does, but an unmapped run may need several rounds, because
// CowAllocate can stop early. A failure partway leaves the earlier runs written.
DiskResult CowWrite(DiskNode *n, uint32_t first, uint32_t count, const void *buffer) {
  COWDiskState *st = CowSt(n);
  // Tested before all else, so a disk with a corrupt map takes no further data, not even into
  // grains whose entries are fine.
  if (st->corrupt) return DISK_WRITE_FAILED;
  if (uint64_t(first) + count > UINT32_MAX) return DISK_RANGE_REFUSED;
  if (count == 0) return DISK_SUCCESS;
  if (!CowMarkDirty(n)) return DISK_WRITE_FAILED;
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  const uint32_t end = first + count;
  const uint64_t perRoot = uint64_t(st->grain) * COW_LEAF_ENTRIES;
  for (uint32_t s = first; s < end;) {
    CowRun run;
    if (!CowLookup(n, s, end, &run)) return DISK_WRITE_FAILED;
    const uint8_t *at = in + CowBytes(s - first);
    if (run.fileSector != 0) {
      // Overwriting a mapped grain changes no map entry, so it needs neither a lock slot nor a
      // counter.
      CowPWrite(n, at, CowBytes(run.length), CowBytes(run.fileSector));
      s += run.length;
      continue;
    }
    uint32_t r = uint32_t(s / perRoot);
    // Sectors the map cannot address (a parent larger than the child's table) cannot be
    // stored.
    if (r >= st->rootEntries) return DISK_RANGE_REFUSED;
    uint32_t runEnd = s + run.length;
    // Such a stretch already reads as zeros, so not even a leaf block is made for it. A child
    // can't do this: its unmapped sectors show the parent's data, which the zeros have to hide.
    if (!n->parent && !st->rootTable[r] && CowAllZero(at, CowBytes(run.length))) {
      s = runEnd;  // zeros into an unallocated stretch of a root file
      continue;
    }
    // The leaf block has to exist before grains can be recorded in it. If the write then fails, an
    // empty leaf stays behind, which reads just as the missing one did.
    uint32_t leafSector = CowEnsureLeaf(n, r);
    DiskResult result = DISK_SUCCESS;
    uint32_t done = CowAllocate(n, s, runEnd, at, r, leafSector, &result);
    if (done == UINT32_MAX) return result;
    if (done == 0) {
      CowForgetLeaf(n, r);  // another user changed a leaf: look again
      continue;
    }
    s += done;
  }
  return DISK_SUCCESS;
}

DiskResult CowRWv(DiskNode *n, DiskRWRequest *request, bool isWrite) {
  COWDiskState *st = CowSt(n);
  if (isWrite && st->corrupt) return DISK_WRITE_FAILED;
  // The handler is null on a disk opened without write access. Mapped runs below don't go through
  // it, so the test has to be made here.
  if (isWrite && !n->write) return DISK_WRITE_FAILED;
  if (uint64_t(request->sector) + request->count > UINT32_MAX) return DISK_RANGE_REFUSED;
  uint64_t total = 0;
  for (uint32_t i = 0; i < request->iovCount; i++) total += request->iov[i].iov_len;
  // The buffers must hold at least the sectors asked for. More is allowed; the surplus isn't
  // touched.
  if (total < CowBytes(request->count)) return DISK_RANGE_REFUSED;
  // Mapped runs are written directly below and never pass through CowWrite, so the generation has
  // to be changed here, before any data goes out.
  if (isWrite && request->count && !CowMarkDirty(n)) return DISK_WRITE_FAILED;
  // The split helpers cut iovecs in place: the caller's array stays as it was.
  std::vector<struct iovec> vecs(request->iov, request->iov + request->iovCount);
  DiskRWRequest rest = *request;
  rest.iov = vecs.data();
  rest.bytes = uint32_t(std::min<uint64_t>(total, UINT32_MAX));
  while (rest.count > 0) {
    CowRun run;
    if (!CowLookup(n, rest.sector, rest.sector + rest.count, &run)) {
      return isWrite ? DISK_WRITE_FAILED : DISK_READ_FAILED;
    }
    DiskRWRequest part = {};
    // A mapped run goes straight between the file and the caller's buffers at any length. An
    // unmapped one has to be contiguous in memory for the parent's read or the allocation, so it's
    // limited to what the bounce buffer holds, and the loop takes the rest in later rounds.
    part.count = run.fileSector ? run.length : std::min(run.length, kBounceSectors);
    DiskSplitRemainder remainder;
    // Cuts the next stretch off the front: part describes it, and rest goes on behind it. What is
    // needed to undo the cut in the vector is kept in remainder.
    Disk_SplitRequest(&part, &rest, &remainder);
    DiskResult result = DISK_SUCCESS;
    if (run.fileSector) {
      CowTransferV(n, part.iov, part.iovCount, CowBytes(run.fileSector), isWrite);
    } else if (isWrite) {
      // Gathers the pieces into the bounce buffer. CowWrite then allocates the grains and fills up
      // those that are partly covered.
      uint8_t *to = cowBounce;
      for (uint32_t i = 0; i < part.iovCount; i++) {
        memcpy(to, part.iov[i].iov_base, part.iov[i].iov_len);
        to += part.iov[i].iov_len;
      }
      result = CowWrite(n, part.sector, part.count, cowBounce);
    } else {
      // The data arrives in one piece and is then spread over the caller's buffers. After a failed
      // read nothing is copied, so they never receive old contents of the bounce buffer.
      result = CowUnmappedRead(n, part.sector, part.count, cowBounce);
      const uint8_t *from = cowBounce;
      for (uint32_t i = 0; result == DISK_SUCCESS && i < part.iovCount; i++) {
        memcpy(part.iov[i].iov_base, from, part.iov[i].iov_len);
        from += part.iov[i].iov_len;
      }
    }
    // Comes before the result is tested, so the split is undone on the error path too.
    Disk_RestoreRequest(&rest, &remainder);
    if (result != DISK_SUCCESS) return result;
  }
  return DISK_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Close, clean mark, information.

uint32_t CowReadWord(int fd, size_t offset, bool *ok) {
  uint8_t b[4];
  // The flag is only ever set to false, so a caller can make several reads with one flag and test
  // it once at the end.
  if (pread(fd, b, 4, off_t(offset)) != 4) {
    *ok = false;
    return 0;
  }
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Changes a single field of the header in place and leaves the rest alone. The caller decides when
// the change is synced.
bool CowWriteWord(int fd, size_t offset, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return pwrite(fd, b, 4, off_t(offset)) == 4;
}

// Marks the file as cleanly closed. The data is flushed first and the saved generation written
// afterwards, because the mark says that everything before it has arrived. It always reports
// success; a problem is only logged.
DiskResult CowFlush(DiskNode *n) {
  COWDiskState *st = CowSt(n);
  if (st->mode == DISK_MODE_NONPERSISTENT) return DISK_SUCCESS;
  // With several users on one disk, just the primary one writes the mark, as the others may still
  // have work to do.
  if (n->shared && n->userId != DISK_PRIMARY_USER) return DISK_SUCCESS;
  if (n->shared && n->seenSize != n->shared->sizeCount) {
    // The reread insists on the root or leaf slot even though only the file's size is of interest
    // here.
    COWDisk_TakeLock(n, COW_LOCK_ROOT);
    CowReread(n);
    COWDisk_ReleaseLock(n, COW_LOCK_ROOT);
  }
  bool ok = true;
  uint32_t saved = CowReadWord(st->fd, COW_OFF_SAVED_GENERATION, &ok);
  uint32_t headerFree = CowReadWord(st->fd, COW_OFF_FREE_SECTOR, &ok);
  // Another user's first write may have changed the generation, so the node's number is refreshed
  // from the file. Otherwise an old number would be saved and the file would look unclean.
  if (n->shared && n->shared->genCount != n->seenGen) COWDiskSetGeneration(n, 0, false);
  // If both fields already hold the right values, nothing is written and the sync is spared as
  // well. That is the case for a disk that was opened and never written.
  if (ok && saved == n->generation && headerFree == st->freeSector) {
    Log_Message("COWDISK: The virtual disk %s is clean at close.\n", n->fileName);
    return DISK_SUCCESS;
  }
  if (!Disk_ConfigGetBool(false, "disk.unsafeClose")) {
    Log_Message("COWDISK: Started fsync of virtual disk: %s\n", n->fileName);
    if (Disk_ConfigGetBool(false, "cowdisk.useFsync")) {
      fsync(st->fd);
    } else {
      // By default the whole host is synced and not just this file; the setting cowdisk.useFsync
      // limits it to the one descriptor.
      Log_Message("COWDISK: Using sync instead of fsync.\n");
      sync();
    }
    Log_Message("COWDISK: Completed fsync.\n");
  } else {
    Log_Message("COWDISK: NO FSYNC of virtual disk: %s.\n", n->fileName);
  }
  if (!CowWriteWord(st->fd, COW_OFF_SAVED_GENERATION, n->generation) ||
      !CowWriteWord(st->fd, COW_OFF_FREE_SECTOR, st->freeSector)) {
    Log_Message("Failed to mark the disk as clean.\n");
  }
  return DISK_SUCCESS;
}

// All strings are copies that the caller has to free, also when the result is false because one of
// them couldn't be made. The parent's name is left out of that test, since null is its normal
// value in a root file.
bool CowGetInfo(DiskNode *n, DiskInfo *info) {
  COWDiskState *st = CowSt(n);
  info->fileName = strdup(n->fileName);
  info->capacity = n->capacity;
  info->cylinders = n->cylinders;
  info->heads = n->heads;
  info->sectors = n->sectorsPerTrack;
  info->generation = n->generation;
  info->attr0 = n->attr0;
  info->isRoot = n->parent == nullptr;
  info->readOnly = access(n->fileName, W_OK) != 0;
  info->kind = DISK_KIND_COW;
  info->cow.parentName = n->parent ? strdup(n->parent->fileName) : nullptr;
  // Counts everything behind the root table, so leaf blocks and holes are included and the number
  // can exceed the sectors that hold data. The comparison keeps the subtraction from wrapping.
  uint32_t used = st->freeSector > st->dataStart ? st->freeSector - st->dataStart : 0;
  info->cow.allocatedSectors = used;
  info->cow.usedSectors = used;
  info->cow.nodeName = strdup(st->nodeName);
  info->cow.description = strdup(st->description);
  info->driveType = strdup(st->driveType);
  info->memberCount = st->memberCount;
  return info->fileName && info->cow.nodeName && info->cow.description && info->driveType;
}

// While this user hasn't written yet, another one may have changed the generation, so it's read
// from the file again. Children compare this number with the one they stored.
uint32_t CowGetGeneration(DiskNode *n) {
  COWDiskState *st = CowSt(n);
  if (n->shared && n->shared->genCount != n->seenGen && st->genPending) {
    COWDiskSetGeneration(n, 0, false);
  }
  return n->generation;
}

// The state owns its descriptor, so closing happens here and nowhere else once the state exists.
// The parent belongs to the node and isn't touched.
void CowFreeState(COWDiskState *st) {
  if (!st) return;
  if (st->fd >= 0) close(st->fd);
  free(st->rootTable);
  free(st->leafCache);
  free(st->grainBuffer);
  free(st->parentName);
  COWSanity_Free(st->sanity);
  free(st);
}

// The lock goes first while the node is still whole, and the node goes last because the other
// steps use it. Nothing is marked clean here: that is the flush's work and has to come before.
void CowClose(DiskNode *n) {
  if (Disk_Unlock(n)) n->locked = 0;
  if (n->parent) Disk_Close(n->parent);
  CowFreeState(CowSt(n));
  Disk_FreeNode(n);
}

bool CowUnlink(DiskNode *n) {
  // A copy, because the node that owns the name is freed before the file is removed.
  std::string path = n->fileName;
  // The lock files go with the disk: left behind they would refuse a new disk here.
  if (Disk_Unlock(n)) n->locked = 0;
  if (n->parent) Disk_Close(n->parent);
  CowFreeState(CowSt(n));
  Disk_FreeNode(n);
  if (File_Unlink(path.c_str()) != 0) {
    Msg_Append("msg.cowdisk.unlinkFailed", "Failed to remove %s for the file system.\n",
               path.c_str());
    return false;
  }
  return true;
}

COWDiskState *CowNewState(void) {
  COWDiskState *st = static_cast<COWDiskState *>(calloc(1, sizeof(COWDiskState)));
  if (!st) PANIC_NOT_IMPLEMENTED(kTag);
  // Zero is a valid descriptor, so the cleared state needs -1 to show that there is nothing to
  // close.
  st->fd = -1;
  // Room for two grains, the first and the last of a write, which CowAllocate may have to fill up
  // at the same time.
  st->grainBuffer = static_cast<uint8_t *>(malloc(2 * kGrainBytes));
  if (!st->grainBuffer) PANIC_NOT_IMPLEMENTED(kTag);
  return st;
}

// The state must be complete before this, as cleanable decides here whether the disk can ever be
// marked clean: without a flush handler it stays as it was found. A null write handler is what
// makes a node read-only for the other code.
void CowInstall(DiskNode *n, bool writeable) {
  COWDiskState *st = CowSt(n);
  n->kind = DISK_KIND_COW;
  n->read = CowRead;
  n->rwv = CowRWv;
  n->write = writeable ? CowWrite : nullptr;
  n->close = CowClose;
  n->flush = st->cleanable ? CowFlush : nullptr;
  n->unlink = CowUnlink;
  n->getInfo = CowGetInfo;
  n->getGeneration = CowGetGeneration;
  n->lock = Disk_Lock;
}

// Fills the state's table fields from a header; the root table itself is read later.
bool CowTakeHeader(COWDiskState *st, const COWDiskHeader *h) {
  st->flags = h->flags;
  st->grain = h->grain;
  st->rootEntries = h->rootEntries;
  st->rootOffset = h->rootOffset;
  st->dataStart = uint32_t(COWFormat_FirstFreeSector(h->rootOffset, h->rootEntries));
  // Rounded up to whole sectors, so that reading the table and writing one of its sectors back
  // never leave the buffer.
  size_t tableWords = size_t(COWFormat_RootSectors(h->rootEntries)) * kEntriesPerSector;
  free(st->rootTable);
  // At least one word is requested, because calloc for nothing may return null, which would look
  // like a lack of memory.
  st->rootTable = static_cast<uint32_t *>(calloc(std::max<size_t>(tableWords, 1), sizeof(uint32_t)));
  if (!st->rootTable) return false;
  snprintf(st->nodeName, sizeof st->nodeName, "%s", h->nodeName);
  snprintf(st->description, sizeof st->description, "%s", h->description);
  snprintf(st->driveType, sizeof st->driveType, "%s", h->driveType[0] ? h->driveType : "ide");
  // A header without the member flag describes a disk in one file. It's treated as member 0 of 1,
  // and with a member capacity of 0 its sectors are the same as the parent's.
  if (h->flags & COW_FLAG_MEMBER) {
    st->memberNumber = h->memberNumber;
    st->sequence = h->sequence;
    st->memberCapacity = h->memberCapacity;
    st->memberCount = h->memberCount;
  } else {
    st->memberNumber = 0;
    st->sequence = 0;
    st->memberCapacity = 0;
    st->memberCount = 1;
  }
  st->wholeCapacity = h->wholeCapacity;
  return true;
}

// Reads the header of an open descriptor. FALSE when short or not a copy-on-write file
// (*isCow FALSE) or not valid (*error).
bool CowReadHeaderFd(int fd, COWDiskHeader *h, bool *isCow, COWHeaderError *error) {
  uint8_t raw[COW_HEADER_SIZE];
  size_t done = 0;
  while (done < sizeof raw) {
    ssize_t r = pread(fd, raw + done, sizeof raw - done, off_t(done));
    if (r < 0 && errno == EINTR) continue;
    // Both an error and the end of the file stop the loop. The decoder is given only the bytes
    // that arrived and finds out for itself that the header is short.
    if (r <= 0) break;
    done += size_t(r);
  }
  // Only a file that begins with the magic is ours to refuse; anything else is left to
  // the other disk types.
  *isCow = done >= 4 && (uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 |
                         uint32_t(raw[3]) << 24) == COW_MAGIC;
  *error = COWFormat_Decode(std::span<const uint8_t>(raw, done), h);
  // Some writers left the member capacity 0; the setting lets such a disk open with the
  // capacity every member of ours has.
  if (*error == COW_HEADER_BAD_MEMBER_CAPACITY && (h->flags & COW_FLAG_MEMBER) &&
      h->memberCapacity == 0 && Disk_ConfigGetBool(false, "cowdisk.permissiveHeader")) {
    // The value is put in and the whole header validated again, so other bad fields still cause a
    // refusal.
    h->memberCapacity = COW_MEMBER_CAPACITY;
    *error = COWFormat_Validate(h);
  }
  return *error == COW_HEADER_OK;
}

}  // namespace

// Only adds the message; the caller chooses what to return. The version is taken from the header,
// so for that error it must have been filled in.
void COWDisk_AppendHeaderError(const char *path, const COWDiskHeader *h, COWHeaderError error) {
  if (error == COW_HEADER_BAD_VERSION) {
    Msg_Append("msg.cowdisk.badVersion", "Failed to open %s: Unsupported version (%d).\n", path,
               int(h->version));
  } else if (error == COW_HEADER_BAD_MAGIC) {
    Msg_Append("msg.cowdisk.badMagic", "Failed to open %s: Bad magic number.\n", path);
  } else if (error == COW_HEADER_SHORT) {
    Msg_Append("msg.cowdisk.readhdr.err", "Failed to read %s: error.\n", path);
  } else {
    Msg_Append("msg.cowdisk.badHeader", "Failed to open %s: %s in its header.\n", path,
               COWFormat_ErrorText(error));
  }
}

namespace {

// Opens path for the access the flags ask; -1 when it is not a plain file (left to other
// types: a FIFO must not block us, a device is not a copy-on-write file).
int CowOpenFile(const char *path, uint32_t flags, DiskMode mode, bool *notFile) {
  int oflags = (flags & DISK_OPEN_WRITEABLE) ? O_RDWR : O_RDONLY;
  // A nonpersistent disk skips this even when asked, since its contents needn't survive and each
  // write would pay for the wait.
  if ((flags & DISK_OPEN_OSYNC) && mode != DISK_MODE_NONPERSISTENT) {
    Log_Message("COWDISK: Opening Disk %s  with O_SYNC\n", path);
    oflags |= O_SYNC;
  }
  *notFile = false;
  // Not even opened unless it is a plain file: opening a device can have effects of its
  // own (a tape rewinds, a drive spins up), and a device is never ours.
  struct stat before;
  if (stat(path, &before) == 0 && !S_ISREG(before.st_mode)) {
    *notFile = true;
    return -1;
  }
  // The name could lead to something else by now. Opening without blocking keeps a FIFO from
  // holding up the process, and the descriptor itself is then tested again below.
  int fd = open(path, oflags | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    close(fd);
    *notFile = true;
    return -1;
  }
  // Turned off again once the file is known to be a plain one, so that transfers behave in the
  // usual way.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The open-time prompt of a file that needs a check: TRUE to run the checker, FALSE to
// skip it; *cancel when the open must fail.
bool CowAskCheck(const char *path, const COWDiskHeader *h, DiskMode mode, bool readOnly,
                 bool *cancel) {
  *cancel = false;
  bool nonpersistent = mode == DISK_MODE_NONPERSISTENT;
  if (h->flags & COW_FLAG_INCONSISTENT) {
    char *url = Url_Get(kUrlDiskChecker, false);
    const char *u = url ? url : "";
    int answer;
    // The errors can't be fixed here, so there is no check to offer. OK opens the disk as it is
    // and Cancel makes the open fail, which is the only case where cancel is set.
    if (nonpersistent || readOnly) {
      if (nonpersistent) {
        answer = Msg_Hint(true, "hint.cowdisk.inconsistent.nonpersistent", MSG_HINT_OKCANCEL,
                          "The virtual disk \"%s\" is inconsistent and nonpersistent. Continued "
                          "use may result in a %s panic if inconsistent portions of the disk are "
                          "accessed.  The errors cannot be fixed at this time because the disk "
                          "is nonpersistent.\n\nPlease read the detailed information available "
                          "at\n\"%s\"\nto fix these errors.\n\nPress OK to continue, Cancel to "
                          "quit.\n",
                          path, kProductName, u);
      } else {
        answer = Msg_Hint(true, "hint.cowdisk.inconsistent.read-only", MSG_HINT_OKCANCEL,
                          "The virtual disk \"%s\" is inconsistent and read-only. Continued use "
                          "may result in a %s panic if inconsistent portions of the disk are "
                          "accessed.  The errors cannot be fixed at this time because the disk "
                          "is not writable.\n\nPlease read the detailed information available "
                          "at\n\"%s\"\nto fix these errors.\n\nPress OK to continue, Cancel to "
                          "quit.\n",
                          path, kProductName, u);
      }
      free(url);
      *cancel = answer == kHintCancel;
      return false;
    }
    free(url);
    // Here Cancel doesn't stop the open: it only skips the check, and the disk is then opened
    // without being marked clean later.
    answer = Msg_Hint(true, "hint.cowdisk.inconsistent.other", MSG_HINT_OKCANCEL,
                      "The virtual disk \"%s\" is inconsistent. Continued use may cause loss of "
                      "data or cause the disk to become unusable.\n\nPress OK to fix the errors, "
                      "Cancel to continue.\n",
                      path);
    // A hint that wasn't shown isn't taken for consent, so the check doesn't start without a user
    // who agreed to it.
    return answer != kHintCancel && answer != MSG_HINT_NOT_SHOWN;
  }
  // A disk that wasn't closed cleanly but can be written is checked without a question. The
  // prompts below are for disks where a check could only report errors.
  if (!nonpersistent && !readOnly) return true;
  int answer;
  if (h->flags & COW_FLAG_CHECK_CAPABLE) {
    if (readOnly) {
      answer = Msg_Hint(true, "hint.cowdisk.dirty.read-only", MSG_HINT_OKCANCEL,
                        "The virtual disk \"%s\" is read-only. A virtual machine using this disk "
                        "was not properly shutdown. The virtual disk should be analyzed for "
                        "errors.  However, if errors are found, they cannot be fixed because the "
                        "disk is not writable.\n\nPress OK to analyze the disk, Cancel to "
                        "continue.\n",
                        path);
    } else {
      answer = Msg_Hint(true, "hint.cowdisk.dirty.nonpersistent", MSG_HINT_OKCANCEL,
                        "The virtual disk \"%s\" is nonpersistent. A virtual machine using this "
                        "disk was not properly shutdown. The virtual disk should be analyzed for "
                        "errors.  However, if errors are found, they cannot be fixed because the "
                        "disk is nonpersistent.\n\nPress OK to analyze the disk, Cancel to "
                        "continue.\n",
                        path);
    }
  } else if (readOnly) {
    answer = Msg_Hint(true, "hint.cowdisk.noCleanFlag.readOnly", MSG_HINT_OKCANCEL,
                      "The virtual disk \"%s\" is read-only. This disk was created with an older "
                      "version of %s and needs to be checked for errors.  It can be analyzed for "
                      "errors but cannot be fixed if errors are found because the disk is not "
                      "writable.\n\nPress OK to analyze the disk,  Cancel to continue.\n",
                      path, kShortProductName);
  } else {
    answer = Msg_Hint(true, "hint.cowdisk.noCleanFlag.nonpersistent", MSG_HINT_OKCANCEL,
                      "The virtual disk \"%s\" is nonpersistent. This disk was created with an "
                      "older version of %s and needs to be checked for errors.  It can be "
                      "analyzed for errors but cannot be fixed if errors are found because the "
                      "disk is nonpersistent.\n\nPress OK to analyze the disk, Cancel to "
                      "continue.\n",
                      path, kShortProductName);
  }
  return answer != kHintCancel && answer != MSG_HINT_NOT_SHOWN;
}

// Keeps the slash so that a name can be appended directly: "/vm/a.dsk" gives "/vm/", and a bare
// "a.dsk" gives an empty string.
std::string CowDirOf(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? std::string(path, size_t(slash - path) + 1) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Public.

void COWDisk_SetCheckHooks(const COWDiskCheckHooks *hooks) {
  // The hooks are copied, so the caller's structure needn't stay alive, and null brings the
  // built-in checker back. With a null check function, disks are opened unchecked and aren't
  // marked clean.
  checkHooks = hooks ? *hooks : kDefaultCheckHooks;
}

// Tests the read handler as well as the kind, so a node of the same kind that is served by other
// functions gives null and its private data isn't misread.
COWDiskState *COWDisk_State(DiskNode *node) {
  return node && node->kind == DISK_KIND_COW && node->read == CowRead ? CowSt(node) : nullptr;
}

// One 32-bit word holds all slots, a byte each with the holder's user number, and 0 means free.
// For slot number 2 and user 3 the mask is 0x00FF0000 and 0x00030000 is added. User numbers
// therefore have to be nonzero and fit in 8 bits. A slot can't be taken twice by the same user,
// and without a shared state there's nothing to do.
void COWDisk_TakeLock(DiskNode *node, COWLockSlot slot) {
  if (!node->shared) return;
  const uint32_t shift = CowSlotShift(slot);
  const uint32_t mask = 0xFFu << shift;
  const uint32_t me = uint32_t(node->userId) << shift;
  uint32_t *word = &node->shared->lockWord;
  uint32_t current = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  for (;;) {
    // The exchange works only if this slot is free and the others are just as they were last seen.
    // A change in another slot makes it fail too, and the loop tries again with the new value.
    uint32_t expected = current & ~mask;
    if (__atomic_compare_exchange_n(word, &expected, expected | me, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      break;
    }
    current = expected;
    sched_yield();
  }
  uint32_t now = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  // The slot was won, so it should carry this user's number. If it doesn't even after a second
  // look, the shared word has been damaged and going on would corrupt the map.
  if ((now & mask) != me) {
    Log_Message("DiskThread: (%d) Failed to get lock %d: lock is 0x%08x\n", int(node->userId),
                int(slot), now);
    if ((__atomic_load_n(word, __ATOMIC_ACQUIRE) & mask) != me) PANIC_BUG(kTag, 5);
  }
}

// Clears just the one byte and repeats if another slot changed meanwhile; a failed exchange loads
// the new value into current. It doesn't test who holds the slot, so only the holder may call it.
void COWDisk_ReleaseLock(DiskNode *node, COWLockSlot slot) {
  if (!node->shared) return;
  const uint32_t mask = 0xFFu << CowSlotShift(slot);
  uint32_t *word = &node->shared->lockWord;
  uint32_t current = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  while (!__atomic_compare_exchange_n(word, &current, current & ~mask, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
  }
}

// Without a shared state there is only one user, who counts as holding everything, so the tests in
// the callers pass.
bool COWDisk_HoldsLock(const DiskNode *node, COWLockSlot slot) {
  if (!node->shared) return true;
  const uint32_t shift = CowSlotShift(slot);
  return ((__atomic_load_n(&node->shared->lockWord, __ATOMIC_ACQUIRE) >> shift) & 0xFF) ==
         node->userId;
}

bool COWDisk_ReadHeader(const char *path, COWDiskHeader *header, COWHeaderError *error) {
  // The answer for a file that is missing or isn't a plain one. The header is left unset in that
  // case, so callers should look at the result before they use it.
  COWHeaderError e = COW_HEADER_SHORT;
  struct stat before;
  bool plain = stat(path, &before) == 0 && S_ISREG(before.st_mode);
  int fd = plain ? open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  bool ok = false;
  if (fd >= 0) {
    struct stat sb;
    bool isCow = false;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) ok = CowReadHeaderFd(fd, header, &isCow, &e);
    close(fd);
  }
  if (error) *error = e;
  return ok;
}

bool COWDiskReadNodeHeader(DiskNode *node, COWDiskHeader *header) {
  bool isCow;
  COWHeaderError e;
  return CowReadHeaderFd(CowSt(node)->fd, header, &isCow, &e);
}

// Replaces the whole header, so the caller should start from one that was just read. It isn't
// synced here; COWDiskSync does that. A secondary user must hold the members slot, so that two
// headers aren't written at the same time.
bool COWDiskWriteHeader(DiskNode *node, const COWDiskHeader *header) {
  if (node->shared && node->userId != DISK_PRIMARY_USER &&
      !COWDisk_HoldsLock(node, COW_LOCK_MEMBERS)) {
    PANIC_BUG(kTag, 6);
  }
  uint8_t raw[COW_HEADER_SIZE];
  COWFormat_Encode(header, raw);
  return pwrite(CowSt(node)->fd, raw, sizeof raw, 0) == ssize_t(sizeof raw);
}

bool COWDiskSync(DiskNode *node) { return fdatasync(CowSt(node)->fd) == 0; }

// Makes the file look unclean by saving a generation that differs from the current one by 1; at
// the top of the range it wraps to 0 and still differs. The generation itself stays, so children
// made from this disk keep matching it, and with genPending cleared the next write won't change it
// either.
bool COWDiskMarkDirtyKeepingGeneration(DiskNode *node) {
  COWDiskState *st = CowSt(node);
  if (!CowWriteWord(st->fd, COW_OFF_SAVED_GENERATION, node->generation + 1) || fdatasync(st->fd) != 0) {
    Log_Message("Failed to mark %s as in use.\n", node->fileName);
    return false;
  }
  st->genPending = 0;
  return true;
}

// Gives the caller its own copy, which stays valid when the cache moves on. An unallocated leaf
// comes back as zeros with true, so false always means a bad index or a corrupt leaf.
bool COWDisk_LeafBlock(DiskNode *node, uint32_t rootIndex, uint32_t *entries) {
  COWDiskState *st = CowSt(node);
  if (rootIndex >= st->rootEntries) return false;
  if (st->rootTable[rootIndex] == 0) {
    memset(entries, 0, COW_LEAF_ENTRIES * sizeof *entries);
    return true;
  }
  const uint32_t *leaf = CowLoadLeaf(node, rootIndex, st->rootTable[rootIndex]);
  if (!leaf) return false;
  memcpy(entries, leaf, COW_LEAF_ENTRIES * sizeof *entries);
  return true;
}

// Works in two ways: with write false the generation argument is ignored and the node takes over
// the number in the file; with write true the new number goes to the file. In both cases
// genPending is cleared.
bool COWDiskSetGeneration(DiskNode *node, uint32_t generation, bool write) {
  COWDiskState *st = CowSt(node);
  bool ok = true;
  uint32_t onDisk = CowReadWord(st->fd, COW_OFF_GENERATION, &ok);
  if (ok && !write) {
    Log_Message("COWDISK: (%d) Refreshing generation for %s from %u to %u\n", int(node->userId),
                node->fileName, node->generation, onDisk);
    node->generation = onDisk;
  } else if (ok) {
    Log_Message("COWDISK: (%d) Updating generation for %s from %u to %u\n", int(node->userId),
                node->fileName, node->generation, generation);
    if (onDisk != node->generation) Log_Message("Generation mismatch %u!=%u\n", onDisk, node->generation);
    // Synced before the node takes the number and before any data is written. If this fails the
    // node keeps the old one.
    ok = CowWriteWord(st->fd, COW_OFF_GENERATION, generation) && fdatasync(st->fd) == 0;
    if (ok) node->generation = generation;
  }
  if (!ok) Log_Message("Failure to update generation \n");
  st->genPending = 0;
  return ok;
}

// Called after grains were allocated. Low space on the host only brings up a hint, while a redo
// log that reaches its limit ends the process. The settings are read once and kept for all disks,
// so later changes in the configuration have no effect.
void CheckSpaceAndSize(DiskNode *node) {
  static bool haveSettings = false;
  static uint32_t maxMB = 0, minFreeKB = 0;
  if (!haveSettings) {
    int32_t m = Disk_ConfigGetLong(2048, "cowdisk.maxRedoLogSizeInMB");
    if (m < int32_t(kMinRedoLogMB)) {
      Log_Message("COWDISK: Resetting maxRedoLogSizeInMB.\n");
      m = int32_t(kMinRedoLogMB);
    }
    maxMB = uint32_t(m);
    Log_Message("COWDISK: maxRedoLogSizeInMB: %d\n", int(maxMB));
    minFreeKB = uint32_t(std::max<int32_t>(0, Disk_ConfigGetLong(4096, "cowdisk.minFreeSpaceInKB")));
    Log_Message("COWDISK: minFreeSpaceInKB: %d\n", int(minFreeKB));
    haveSettings = true;
  }
  // The open file names its file system: one call, where resolving the path would cost
  // a walk of every directory above it on each allocation.
  struct statfs sf;
  // -1 stands for unknown and skips the hint, so a failed call doesn't look like a full disk.
  int64_t free = fstatfs(CowSt(node)->fd, &sf) == 0 ? int64_t(sf.f_bavail) * int64_t(sf.f_bsize) : -1;
  // With the default of 4096 KB the hint appears below 4194304 free bytes. The ceiling wins when
  // the setting is larger.
  if (free >= 0 && uint64_t(free) < kFreeSpaceHintCeiling && uint64_t(free) < uint64_t(minFreeKB) * 1024) {
    if (!node->parent) {
      Msg_Hint(true, "hint.cowdisk.rootDisk.checkSpace", MSG_HINT_OK,
               "The host filesystem with virtual disk \"%s\" has only %Lu bytes free.  Please "
               "delete some files and free up disk space.\n",
               node->fileName, (unsigned long long)free);
    } else {
      Msg_Hint(true, "hint.cowdisk.redoLog.checkSpace", MSG_HINT_OK,
               "The host filesystem with the redo log \"%s\" of disk \"%s\" has only %Lu bytes "
               "free.  Please delete some files and free up disk space.\n",
               node->fileName, node->parent->fileName, (unsigned long long)free);
    }
    return;
  }
  // Root files have no size limit of this kind, as their full size was chosen when they were made.
  if (!node->parent) return;
  struct stat sb;
  if (fstat(CowSt(node)->fd, &sb) != 0) {
    Log_Message("COWDISK: CheckSpaceAndSize: Failed to stat %s\n", node->fileName);
    return;
  }
  uint64_t mb = uint64_t(sb.st_size) >> 20;
  if (mb >= maxMB) {
    Msg_Post(MSG_ERROR, "msg.cowdisk.redoLog.limitExceeded",
             "The redo log \"%s\" of\ndisk \"%s\" has exceeded the\n%d MB limit.\n\nThis %s "
             "session will be terminated.\n",
             node->fileName, node->parent->fileName, int(maxMB), kProductName);
    Panic_SetPostRemote(false);
    Panic("Exiting because redo log size limit has been exceeded.\n");
  }
  // The last MB before the limit brings a warning. With the default of 2048, a log of 2047 MB
  // shows this hint and one of 2048 MB has already ended the process above.
  if (mb >= maxMB - 1) {
    Msg_Hint(true, "hint.cowdisk.tempRedoLog.sizeTooLarge", MSG_HINT_OK,
             "The redo log \"%s\" of disk \"%s\" cannot grow beyond %d MB.\n\nPlease Power Off "
             "the virtual machine before this limit is exceeded.",
             node->fileName, node->parent->fileName, int(maxMB));
  }
}

bool COWDisk_IsMapped(DiskNode *node, uint32_t sector) {
  CowRun run;
  // The end of the one-sector range would wrap to 0 for this value. A corrupt map also gives
  // false, so false doesn't prove that the sector is unmapped.
  if (sector == UINT32_MAX) return false;
  return CowLookup(node, sector, sector + 1, &run) && run.fileSector != 0;
}

const char *GetRootDriveType(DiskNode *node) {
  // One buffer for all calls: the next call overwrites it, so the result has to be copied if it's
  // needed for longer. Children give null, as they have no type of their own to report here.
  static char type[COW_DRIVE_TYPE_SIZE];
  Log_Message("COWDISK: GetRootDriveType filename %s %s.\n", node->fileName,
              node->parent ? "child" : "root");
  if (node->parent) return nullptr;
  snprintf(type, sizeof type, "%s", CowSt(node)->driveType);
  return type;
}

bool COWDisk_NeedsCheck(const COWDiskHeader *header, const char *path, uint64_t fileBytes) {
  return COWFormat_CheckClean(header, path, fileBytes) != COW_CLEAN;
}

// Works from the header and the size alone, without opening a parent or taking a lock. The result
// is -1 with a message for each kind of failure, and 0 or more otherwise.
int64_t COWDisk_RedoLogDataSectors(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Msg_Append("msg.cowdisk.redolog.openFailed", "Failed to open \"%s\" for reading.\n", path);
    return -1;
  }
  COWDiskHeader h;
  bool isCow;
  COWHeaderError e;
  bool ok = CowReadHeaderFd(fd, &h, &isCow, &e);
  struct stat sb;
  int64_t result = -1;
  if (e == COW_HEADER_SHORT) {
    Msg_Append("msg.cowdisk.redolog.readhdr.err", "Failed to read header of \"%s\".\n", path);
  } else if (e == COW_HEADER_BAD_MAGIC) {
    Msg_Append("msg.cowdisk.redolog.badMagic", "Bad magic number found in header of \"%s\".\n", path);
  } else if (e == COW_HEADER_BAD_VERSION) {
    Msg_Append("msg.cowdisk.redolog.badVersion", "Unsupported version (%d) found in header of \"%s\".\n",
               int(h.version), path);
  } else if (!ok) {
    Msg_Append("msg.cowdisk.redolog.readhdr.err", "Failed to read header of \"%s\".\n", path);
  } else if (fstat(fd, &sb) != 0) {
    Msg_Append("msg.cowdisk.redolog.sizeErr", "Failed to determine size of \"%s\".\n", path);
  } else {
    result = int64_t(COWFormat_DataSectors(&h, uint64_t(sb.st_size)));
  }
  close(fd);
  return result;
}

// A relative name is meant from the child's directory and not from the current one: "base.dsk" in
// "/vm/a.REDO" becomes "/vm/base.dsk". The caller frees the result.
char *COWDisk_ResolveParentName(const char *childPath, const char *parentName) {
  if (parentName[0] == '/') return strdup(parentName);
  return strdup((CowDirOf(childPath) + parentName).c_str());
}

// Chooses the name to store in a new child. An absolute name stays as given. A relative one is
// shortened to the bare file name if both files are in the same directory, so the pair can be
// moved together; otherwise the full path is stored, because a name relative to the current
// directory would be misread later.
char *COWDisk_ParentNameForChild(const char *childPath, const char *parentPath) {
  if (parentPath[0] == '/') return strdup(parentPath);
  char *parentFull = File_FullPath(parentPath);
  std::string childDir = CowDirOf(childPath);
  char *childDirFull = File_FullPath(childDir.empty() ? "." : childDir.c_str());
  std::string result = parentFull ? parentFull : parentPath;
  if (parentFull && childDirFull) {
    std::string dir = CowDirOf(parentFull);
    // A slash is added unless the path already ends in one, as the root directory does, so that
    // both sides compare in the same form.
    std::string want = std::string(childDirFull) + (childDirFull[strlen(childDirFull) - 1] == '/' ? "" : "/");
    if (dir == want) result = parentFull + dir.size();
  }
  free(parentFull);
  free(childDirFull);
  return strdup(result.c_str());
}

DiskNode *COWDisk_OpenParent(const char *childPath, const char *parentName, uint32_t flags,
                             DiskMode mode) {
  // Refused by name alone, before anything is opened, so a header can't make the host reach out to
  // the network.
  if (strncasecmp(parentName, kNetScheme, strlen(kNetScheme)) == 0) {
    Msg_Append("msg.cowdisk.parentRefused",
               "The parent disk %s of %s is refused: only disk files may be parents.\n",
               parentName, childPath);
    return nullptr;
  }
  char *resolved = COWDisk_ResolveParentName(childPath, parentName);
  if (!resolved) PANIC_NOT_IMPLEMENTED(kTag);
  struct stat sb, child;
  bool exists = stat(resolved, &sb) == 0;
  if (exists && !S_ISREG(sb.st_mode)) {
    // A guest's disk file must never expose a host device (or anything that is not a
    // file) through the parent name it carries.
    Msg_Append("msg.cowdisk.parentRefused",
               "The parent disk %s of %s is refused: only disk files may be parents.\n",
               resolved, childPath);
    free(resolved);
    return nullptr;
  }
  // Compares device and inode, so a link or another spelling of the path is recognised as the same
  // file.
  if (exists && stat(childPath, &child) == 0 && child.st_dev == sb.st_dev && child.st_ino == sb.st_ino) {
    Log_Message("COWDISK: Child and parent disks have the same name.\n");
    Msg_Append("msg.cowdisk.parentIsChild",
               "Failed to open redo log disk \"%s\" since it has the\nsame name as its parent "
               "disk.  This can occur if a\nredo log disk (generally named *.dsk.REDO) is "
               "renamed\nto have the same name as its parent disk.\n",
               childPath);
    free(resolved);
    return nullptr;
  }
  bool loop = false;
  // Files on the way down are remembered while their parents open. If A names B and B names A,
  // opening B's parent finds A in the list and stops, where the recursion would otherwise never
  // end.
  for (const auto &f : parentChain) loop |= exists && f.first == sb.st_dev && f.second == sb.st_ino;
  if (loop || parentChain.size() >= kMaxParentDepth) {
    Msg_Append("msg.cowdisk.parentChain",
               "The chain of parent disks of %s loops or is too long.\n", childPath);
    free(resolved);
    return nullptr;
  }
  // The flag for writing isn't passed on: a parent is only read, since a change to it would alter
  // what its children show.
  uint32_t parentFlags = DISK_OPEN_LOCK | (flags & DISK_OPEN_POWERON);
  if (stat(childPath, &child) == 0) parentChain.push_back({child.st_dev, child.st_ino});
  size_t depth = parentChain.size();
  DiskNode *node = BigCOWDisk_Open(resolved, parentFlags, mode, nullptr);
  if (!node) {
    // A null node means that the file isn't of the first type, so the messages of that attempt are
    // dropped before the plain type is tried.
    Msg_Reset(false);
    node = PlainDisk_Open(resolved, parentFlags, mode, nullptr);
  }
  parentChain.resize(depth > 0 ? depth - 1 : 0);
  if (!node || node == DISK_NODE_FAILED) {
    if (!node) {
      Msg_Append("msg.disklib.notRecognized", "\"%s\" is not a recognized disk type.\n", resolved);
    }
    free(resolved);
    return nullptr;
  }
  // The node comes back locked or not at all. If the lock can't be had, the whole chain below this
  // node is closed again.
  bool locked = node->lock ? node->lock(resolved, node, false, true) : Disk_Lock(resolved, node, false, true);
  free(resolved);
  if (!locked) {
    Disk_Close(node);
    return nullptr;
  }
  return node;
}

// Without a parent given, a child finds its own through the name in its header.
DiskNode *COWDisk_Open(const char *path, uint32_t flags, uint32_t memberNumber, DiskMode mode,
                       DiskSharedState *shared) {
  return COWDisk_OpenFromP(path, flags, memberNumber, nullptr, mode, shared);
}

// There are two kinds of failure: null means that the file isn't of this type and another may try,
// while DISK_NODE_FAILED means that it is but can't be opened, with a message pending. A parent
// that is passed in must be the one the header names, and it stays the caller's if the open fails.
DiskNode *COWDisk_OpenFromP(const char *path, uint32_t flags, uint32_t memberNumber,
                            DiskNode *parent, DiskMode mode, DiskSharedState *shared) {
  Log_Message("COWDisk_OpenFromP(%s) flags %s diskNum=%d\n", path, Disk_FlagsToString(flags),
              int(memberNumber));
  const bool primary = !shared || shared->userId == DISK_PRIMARY_USER;
  const bool writeable = (flags & DISK_OPEN_WRITEABLE) != 0;
  bool notFile = false;
  int fd = CowOpenFile(path, flags, mode, &notFile);
  if (fd < 0) {
    if (notFile) return nullptr;
    if (writeable) {
      Msg_Append("msg.cowdisk.openWriteFailed", "Cannot open %s for writing: %s.\n", path, Msg_ErrnoText());
    } else {
      Msg_Append("msg.cowdisk.openReadFailed", "Cannot open %s for reading: %s.\n", path, Msg_ErrnoText());
    }
    return DISK_NODE_FAILED;
  }
  COWDiskHeader h;
  bool isCow = false;
  COWHeaderError error;
  if (!CowReadHeaderFd(fd, &h, &isCow, &error)) {
    close(fd);
    COWDisk_AppendHeaderError(path, &h, error);
    return isCow ? DISK_NODE_FAILED : nullptr;
  }
  // The descriptor belongs to this function until the state exists and to the state afterwards, so
  // it's closed in one place only. A parent opened here is closed too; one that came from the
  // caller isn't.
  auto fail = [&](DiskNode *node, COWDiskState *st) {
    if (st) {
      CowFreeState(st);
    } else if (fd >= 0) {
      close(fd);
    }
    if (node) {
      if (node->parent && node->parent != parent) Disk_Close(node->parent);
      Disk_FreeNode(node);
    }
    return DISK_NODE_FAILED;
  };
  // A member has to sit at the position its header gives. Otherwise two swapped files would show
  // each other's part of the disk.
  if (h.flags & COW_FLAG_MEMBER) {
    if (h.memberNumber != memberNumber) {
      Msg_Append("msg.cowdisk.baddiskNum", "Failed to open %s: inconsistent diskNum (%d!=%d)\n",
                 path, int(h.memberNumber), int(memberNumber));
      return fail(nullptr, nullptr);
    }
  } else if (memberNumber != 0) {
    Msg_Append("msg.cowdisk.bignotexp", "Failed to open %s: disk >2GB not expected \n", path);
    return fail(nullptr, nullptr);
  }
  struct stat sb;
  if (fstat(fd, &sb) != 0) {
    Msg_Append("msg.cowdisk.statFailed", "Failed to stat %s: %s.\n", path, Msg_ErrnoText());
    return fail(nullptr, nullptr);
  }
  const bool readOnly = access(path, W_OK) != 0;
  bool cleanable = writeable && !readOnly;
  // Only the primary user asks, and only at power-on, so several threads opening the same disk
  // don't each bring up the prompt.
  if (primary && (flags & DISK_OPEN_POWERON) && COWDisk_NeedsCheck(&h, path, uint64_t(sb.st_size))) {
    bool cancel = false;
    bool check = CowAskCheck(path, &h, mode, readOnly, &cancel);
    if (cancel) {
      Msg_Append("msg.cowdisk.byuser", "Disk open canceled by user request.\n");
      return fail(nullptr, nullptr);
    }
    if (check && checkHooks.check) {
      // The checker opens and locks the file by itself. The descriptor is set to -1 so that the
      // failure path doesn't close it a second time.
      close(fd);
      fd = -1;
      bool fix = mode != DISK_MODE_NONPERSISTENT && !readOnly;
      if (checkHooks.check(path, !fix, mode, memberNumber) != 0) return fail(nullptr, nullptr);
      fd = CowOpenFile(path, flags, mode, &notFile);
      if (fd < 0) {
        if (writeable) {
          Msg_Append("msg.cowdisk.reopenWriteFailed", "Cannot open %s for writing: %s.\n", path, Msg_ErrnoText());
        } else {
          Msg_Append("msg.cowdisk.reopenReadFailed", "Cannot open %s for reading: %s.\n", path, Msg_ErrnoText());
        }
        return DISK_NODE_FAILED;
      }
      // The checker may have rewritten the header, so both it and the file's size are read again
      // before they're used below.
      if (!CowReadHeaderFd(fd, &h, &isCow, &error) || fstat(fd, &sb) != 0) {
        Msg_Append("msg.cowdisk.rereadhdr.err", "Failed to read %s: error.\n", path);
        return fail(nullptr, nullptr);
      }
    } else {
      if (check) Log_Message("COWDISK: no checker for %s: opened as it is\n", path);
      // A disk that needed a check and had none must not be called clean at close.
      cleanable = false;
    }
  }
  DiskNode *node = Disk_AllocNode(path, COW_SECTOR_BYTES, shared);
  COWDiskState *st = CowNewState();
  node->priv = st;
  st->fd = fd;
  if (!CowTakeHeader(st, &h)) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return fail(node, st);
  }
  st->mode = mode;
  st->cleanable = cleanable;
  st->spaceChecks = !Disk_ConfigGetBool(false, "cowdisk.noSpaceSizeChecks");
  if (!(h.flags & COW_FLAG_ROOT)) st->parentName = strdup(h.parentName);
  uint64_t fileBytes = uint64_t(sb.st_size);
  if (fileBytes < CowBytes(h.freeSector)) {
    Msg_Append("msg.cowdisk.sizeMismatch", "Size in header does not match file size (%d != %d).\n",
               int(CowBytes(h.freeSector)), int(fileBytes));
  }
  if (fileBytes % COW_SECTOR_BYTES > 1) {
    Msg_Post(MSG_WARNING, "msg.cowdisk.badFileLen", "Bad file size (%d) in %s.\n", int(fileBytes), path);
  }
  if (fileBytes / COW_SECTOR_BYTES > UINT32_MAX) {
    Msg_Append("msg.cowdisk.tooLong", "Failed to open %s: the file is too large.\n", path);
    return fail(node, st);
  }
  // The end of the file as it really is, and not the header's field, says where the next grain
  // goes. Appending by an outdated field could overwrite grains that were written before a crash.
  st->freeSector = uint32_t(fileBytes / COW_SECTOR_BYTES);
  // The file has to contain at least the header and the whole root table, or the table read below
  // would run past its end.
  if (st->freeSector < st->dataStart) {
    Msg_Append("msg.cowdisk.readFailed", "Failed to read disk %s: %s.\n", path, "short file");
    return fail(node, st);
  }
  size_t tableBytes = CowBytes(COWFormat_RootSectors(st->rootEntries));
  if (pread(fd, st->rootTable, tableBytes, off_t(CowBytes(st->rootOffset))) != ssize_t(tableBytes)) {
    Msg_Append("msg.cowdisk.readFailed", "Failed to read disk %s: %s.\n", path, Msg_ErrnoText());
    return fail(node, st);
  }
  for (uint32_t i = 0; i < COWFormat_RootSectors(st->rootEntries) * kEntriesPerSector; i++) {
    // The table is decoded in place: the four bytes of each word are taken as stored, low byte
    // first, and replaced by the host's number. Words behind the last entry are set to zero.
    uint8_t *b = reinterpret_cast<uint8_t *>(&st->rootTable[i]);
    uint32_t e = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    st->rootTable[i] = i < st->rootEntries ? e : 0;
    if (e != 0 && i < st->rootEntries &&
        (e < st->dataStart || uint64_t(e) + COW_LEAF_SECTORS > st->freeSector)) {
      // A leaf block must lie in the data area: pointing into the header or the table,
      // or past the end, it would be read or overwritten as something else.
      Msg_Append("msg.cowdisk.badRootEntry",
                 "Failed to open %s: root table entry %u points outside the data area (%u).\n",
                 path, i, e);
      return fail(node, st);
    }
  }
  if (Disk_ConfigGetBool(false, "cowdisk.sanity")) {
    st->sanity = COWSanity_Alloc(h.capacity, st->grain, st->rootOffset, st->rootEntries, st->dataStart,
                                 st->freeSector, st->rootTable);
  }
  if (h.flags & COW_FLAG_ROOT) {
    node->capacity = h.capacity;
    // The product is taken in 64 bits, so a geometry whose product wraps to the right number isn't
    // accepted.
    if (uint64_t(h.cylinders) * h.heads * h.sectors != h.capacity) {
      Msg_Append("msg.cowdisk.geometryMismatch", "Number sectors does not match geometry (%d != %d/%d/%d).\n",
                 int(h.capacity), int(h.cylinders), int(h.heads), int(h.sectors));
      return fail(node, st);
    }
    node->cylinders = node->biosCylinders = h.cylinders;
    node->heads = node->biosHeads = h.heads;
    node->sectorsPerTrack = node->biosSectors = h.sectors;
    Log_Message("COWDISK: ROOT COWDisk   %s (%d/%d/%d)\n", path, int(h.cylinders), int(h.heads), int(h.sectors));
  } else {
    Log_Message("COWDISK:      COWDisk   %s\n", path);
    node->capacity = h.capacity;
    if (!parent) {
      char *resolved = COWDisk_ResolveParentName(path, h.parentName);
      struct stat ps;
      bool same = resolved && stat(resolved, &ps) == 0 && ps.st_dev == sb.st_dev && ps.st_ino == sb.st_ino;
      free(resolved);
      // Caught here before the parent is opened, since a file that names itself would have no end
      // to its chain.
      if (same || strcmp(h.parentName, path) == 0) {
        Log_Message("COWDISK: Child and parent disks have the same name.\n");
        Msg_Append("msg.cowdisk.parentIsChild",
                   "Failed to open redo log disk \"%s\" since it has the\nsame name as its parent "
                   "disk.  This can occur if a\nredo log disk (generally named *.dsk.REDO) is "
                   "renamed\nto have the same name as its parent disk.\n",
                   path);
        return fail(node, st);
      }
      node->parent = COWDisk_OpenParent(path, h.parentName, flags, mode);
      if (!node->parent) {
        Msg_Append("msg.cowdisk.parentFailure", "Failure opening parent disk %s of %s.\n", h.parentName, path);
        return fail(node, st);
      }
    } else {
      // The same file, however either name is written.
      char *resolved = COWDisk_ResolveParentName(path, h.parentName);
      struct stat a, b;
      bool match = resolved && (strcmp(resolved, parent->fileName) == 0 ||
                                (stat(resolved, &a) == 0 && stat(parent->fileName, &b) == 0 &&
                                 a.st_dev == b.st_dev && a.st_ino == b.st_ino));
      free(resolved);
      if (!match) {
        Msg_Append("msg.cowdisk.parentMismatch", "Child opened from different parent.\n");
        return fail(node, st);
      }
      // Set only after the names were found to match, so a failure before this point doesn't touch
      // the caller's node.
      node->parent = parent;
    }
    DiskNode *p = node->parent;
    uint32_t pg = p->getGeneration ? p->getGeneration(p) : p->generation;
    // The child stores only what differs from the parent as it was. If the parent has been written
    // since, the child's unmapped sectors would show data it was never based on, so the open is
    // refused.
    if (pg != h.parentGeneration) {
      Log_Message("COWDISK: different generation number parent %u child %u\n", pg, h.parentGeneration);
      Msg_Append("msg.cowdisk.genfailure", "Disk version mismatch between '%s' and '%s'.\n", p->fileName, path);
      return fail(node, st);
    }
    if (p->capacity != node->capacity) {
      Log_Message("COWDISK: parent disk capacity differs from value in child.\n");
      // The parent's size wins, as all sectors that aren't in the child come from there.
      node->capacity = p->capacity;
    }
    Disk_CopyGeometry(node, p);
  }
  node->generation = h.generation;
  Log_Message("COWDISK: Open %s has Generation number %u\n", path, h.generation);
  // The generation isn't changed by the open itself: a disk that is opened and never written stays
  // as it was for its children.
  st->genPending = writeable ? 1 : 0;
  // Comes last, because the handlers depend on the finished state and COWDisk_State recognises the
  // node only from here on.
  CowInstall(node, writeable);
  return node;
}

// Makes a new root file or a child of an open parent and returns it locked and ready to write. The
// header is prepared before the file is created, so bad arguments leave nothing on the disk. On
// every failure the parent remains the caller's.
DiskNode *COWDiskMakeFile(const char *path, bool root, uint32_t cylinders, uint32_t heads,
                          uint32_t sectors, DiskNode *parent, uint32_t reserveKB,
                          const char *driveType, DiskSharedState *shared, uint32_t memberNumber,
                          uint32_t memberCapacity) {
  COWDiskHeader h;
  if (root) {
    // Multiplied in 64 bits so that a huge geometry fails the test and doesn't wrap to a small
    // disk.
    uint64_t capacity = uint64_t(cylinders) * heads * sectors;
    if (capacity > UINT32_MAX || !COWFormat_FitsOneFile(uint32_t(capacity))) {
      Msg_Post(MSG_ERROR, "msg.cowdisk.createbig",
               "Could not create disk with %d sectors. Specified size is too large.\n", int(capacity));
      Log_Message("COWDISK: disk is too large sector=%d max=%d\n", int(capacity), int(COW_MAX_FILE_SECTORS));
      return DISK_NODE_FAILED;
    }
    if (!COWFormat_InitRoot(&h, cylinders, heads, sectors, driveType)) {
      Msg_Append("msg.cowdisk.initFailed", "Failed to initialize %s: %s.\n", path, "invalid geometry or drive type");
      return DISK_NODE_FAILED;
    }
  } else {
    char *parentName = COWDisk_ParentNameForChild(path, parent->fileName);
    // Recorded in the child; at each later open it has to equal the parent's generation, so the
    // parent mustn't be written once the child exists.
    uint32_t pg = parent->getGeneration ? parent->getGeneration(parent) : parent->generation;
    bool ok = parentName && COWFormat_InitChild(&h, parentName, pg, parent->capacity, driveType);
    free(parentName);
    if (!ok) {
      Msg_Append("msg.cowdisk.initFailed", "Failed to initialize %s: %s.\n", path, "parent name too long");
      return DISK_NODE_FAILED;
    }
  }
  // Creation fails if the name exists, so an existing disk is never emptied without the question
  // below. A symbolic link as the last part of the path is refused in both attempts.
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    int answer = Msg_Question(kYesNo, "msg.cowdisk.fileExists", "%s exists, overwrite it?\n", path);
    if (answer != kYes) {
      errno = EEXIST;
      return DISK_NODE_FAILED;
    }
    fd = open(path, O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s.\n", path, Msg_ErrnoText());
    return DISK_NODE_FAILED;
  }
  // Undoes a creation that got as far as the file. With a node the state closes the descriptor,
  // without one it's closed directly. Callers clear node->parent first, so the caller's parent
  // isn't tied to a freed node.
  auto removeFile = [&](DiskNode *node) {
    if (node) {
      CowFreeState(CowSt(node));
      Disk_FreeNode(node);
    } else {
      close(fd);
    }
    if (unlink(path) != 0) {
      Msg_Append("msg.cowdisk.cleanupFailed", "Failed to cleanup %s: %s.\n", path, Msg_ErrnoText());
    }
    return DISK_NODE_FAILED;
  };
  // Asked for the first member only, so a disk in several files doesn't repeat the question for
  // each one.
  if (memberNumber == 0 && File_IsRemote(path)) {
    int answer = Msg_Hint(true, "hint.cowdisk.nfsmounted", MSG_HINT_OKCANCEL,
                          "Your virtual machine is running with a Redo log \"%s\" on a remote file "
                          "system.  Consequently, disk writes may be much slower compared to a Redo "
                          "log stored on a local file system.  You can improve performance by using "
                          "a local Redo log.  To modify the location of the Redo log to a local "
                          "filesystem, use the \"Configuration Editor\" on the \"Settings\" menu.  "
                          "Select the \"Misc\" panel and enter a valid path in the Redo log "
                          "directory field. \nNote that once you change the location of your Redo "
                          "log, access to any non-committed redo logs will be lost.  Be sure to "
                          "commit any changes that you want to keep before changing the redo log "
                          "directory name.\n\nPress OK to continue, Cancel to abort.\n",
                          path);
    if (answer == kHintCancel) {
      Msg_Append("msg.cowdisk.byuser", "Disk open canceled by user request.\n");
      return removeFile(nullptr);
    }
  }
  DiskNode *node = Disk_AllocNode(path, COW_SECTOR_BYTES, shared);
  COWDiskState *st = CowNewState();
  node->priv = st;
  st->fd = fd;
  if (!CowTakeHeader(st, &h)) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return removeFile(node);
  }
  // These come from the arguments because the new header was made for a single file; parent reads
  // need them to find this member's slice.
  st->memberNumber = memberNumber;
  st->memberCapacity = memberCapacity;
  st->memberCount = 0;
  st->sequence = 0;
  if (root) {
    node->capacity = h.capacity;
    node->cylinders = node->biosCylinders = cylinders;
    node->heads = node->biosHeads = heads;
    node->sectorsPerTrack = node->biosSectors = sectors;
  } else {
    node->capacity = parent->capacity;
    Disk_CopyGeometry(node, parent);
    node->parent = parent;
    st->parentName = strdup(h.parentName);
  }
  node->generation = h.generation;
  Log_Message("COWDISK: Create: numRootEntries = %d, numSectors = %d, leaf = %d\n", int(h.rootEntries),
              int(h.capacity), int(COW_LEAF_ENTRIES));
  // Header, padding and the empty root table, in one piece.
  std::vector<uint8_t> start(CowBytes(st->dataStart), 0);
  // The header is laid over the front of a zeroed buffer. The rest stays zero, which is an empty
  // root table, so a new child shows the parent in full and a new root file reads as zeros.
  COWFormat_Encode(&h, start.data());
  bool ok = pwrite(fd, start.data(), start.size(), 0) == ssize_t(start.size());
  if (!ok) {
    Msg_Append("msg.cowdisk.initFailed", "Failed to initialize %s: %s.\n", path, Msg_ErrnoText());
    node->parent = nullptr;
    return removeFile(node);
  }
  st->freeSector = st->dataStart;
  for (uint64_t i = 0; i < uint64_t(2) * reserveKB; i++) {
    uint8_t zero = 0;
    if (pwrite(fd, &zero, 1, off_t(CowBytes(st->freeSector) - 1 + CowBytes(i))) != 1) {
      Msg_Append("msg.cowdisk.reserveFailed", "Failed to reserve blocks on %s: %s.\n", path, Msg_ErrnoText());
      node->parent = nullptr;
      return removeFile(node);
    }
  }
  if (reserveKB) {
    // The reserve belongs to the file from now on: the header says where grains go next,
    // or the next open would take the file for a truncated one.
    struct stat sb;
    // Taken from the file's actual size, so the first grain starts behind the reserved space.
    if (fstat(fd, &sb) == 0) st->freeSector = uint32_t(uint64_t(sb.st_size) / COW_SECTOR_BYTES);
    if (!CowWriteWord(fd, COW_OFF_FREE_SECTOR, st->freeSector)) {
      Msg_Append("msg.cowdisk.reserveFailed", "Failed to reserve blocks on %s: %s.\n", path, Msg_ErrnoText());
      node->parent = nullptr;
      return removeFile(node);
    }
  }
  // Has to be set before CowInstall, which gives the node a flush handler only if it finds this.
  st->cleanable = 1;
  // The first write gives the file a new generation, just as it does after an ordinary open for
  // writing.
  st->genPending = 1;
  st->mode = 0;
  if (Disk_ConfigGetBool(false, "cowdisk.sanity")) {
    st->sanity = COWSanity_Alloc(h.capacity, st->grain, st->rootOffset, st->rootEntries, st->dataStart,
                                 st->freeSector, st->rootTable);
  }
  st->spaceChecks = !Disk_ConfigGetBool(false, "cowdisk.noSpaceSizeChecks");
  CowInstall(node, true);
  // If the lock fails, the node and the state go but the new file stays, unlike in the failures
  // above.
  if (!Disk_Lock(path, node, true, true)) {
    node->parent = nullptr;  // the caller's
    CowFreeState(st);
    Disk_FreeNode(node);
    return DISK_NODE_FAILED;
  }
  return node;
}
