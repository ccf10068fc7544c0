// Commit and shrink of copy-on-write disks.
#include "disklib/cowshrink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/cowcheck.h"
#include "disklib/cowdisk.h"
#include "disklib/cowformat.h"
#include "disklib/cowmulti.h"
#include "disklib/disk.h"
#include "foundation/file.h"
#include "foundation/log.h"
#include "foundation/msg.h"

namespace {

constexpr MsgButton kYesNo[] = {
    {"msg.disk.yesButton", "Yes"}, {"msg.disk.noButton", "No"}, {nullptr, nullptr}};
constexpr int kYes = 0;
// Above this much free space nobody is asked: any file we write fits.
constexpr uint64_t kSpaceCeiling = uint64_t(4) << 30;
// Neighbouring grains are read and written in pieces of at most this many: one call per
// piece instead of one per grain, with a buffer that stays small.
constexpr uint32_t kChunkGrains = 64;

std::string DirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
}

int64_t StatfsFreeBytes(const char *path) {
  struct statfs sf;
  if (statfs(path, &sf) != 0 && (errno != ENOENT || statfs(DirOf(path).c_str(), &sf) != 0)) return -1;
  return int64_t(sf.f_bavail) * int64_t(sf.f_bsize);
}

constexpr COWSpaceHooks kDefaultSpaceHooks = {StatfsFreeBytes};
COWSpaceHooks spaceHooks = kDefaultSpaceHooks;

bool AllZero(const uint8_t *p, size_t n) { return p[0] == 0 && memcmp(p, p + 1, n - 1) == 0; }

bool SyncDirectoryOf(const std::string &path) {
  int fd = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// The device of the file system a path is on (its directory when it does not exist).
bool DeviceOf(const std::string &path, dev_t *device) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0 && stat(DirOf(path).c_str(), &sb) != 0) return false;
  *device = sb.st_dev;
  return true;
}

// Grains that lie side by side both in the file and on the disk, taken from an iterator
// as one run, so that one read and one write move them.
struct GrainRun {
  uint32_t diskSector;
  uint32_t sectors;
  uint32_t grains;
};

struct GrainWalker {
  DiskNode *node;
  COWGrainIterator *iterator;
  // Disk sectors of grains to pass over (sorted), or NULL.
  const std::vector<uint32_t> *skip = nullptr;
  uint64_t passed = 0;  // grains taken from the iterator, those passed over included
  bool havePeek = false;
  uint32_t peekDisk = 0, peekCount = 0, peekFile = 0;

  bool Take(uint32_t *d, uint32_t *c, uint32_t *f) {
    while (COWDisk_NextGrain(node, iterator, d, c, f)) {
      passed++;
      if (!skip || !std::binary_search(skip->begin(), skip->end(), *d)) return true;
    }
    return false;
  }

  bool Next(GrainRun *run) {
    uint32_t d, c, f;
    if (havePeek) {
      d = peekDisk, c = peekCount, f = peekFile;
      havePeek = false;
    } else if (!Take(&d, &c, &f)) {
      return false;
    }
    *run = {d, c, 1};
    uint32_t lastFile = f;
    while (run->grains < kChunkGrains && Take(&d, &c, &f)) {
      if (uint64_t(d) == uint64_t(run->diskSector) + run->sectors && uint64_t(f) == uint64_t(lastFile) + c) {
        run->sectors += c;
        run->grains++;
        lastFile = f;
      } else {
        peekDisk = d, peekCount = c, peekFile = f;
        havePeek = true;
        break;
      }
    }
    return true;
  }
  // Grains handed out so far (a peeked one is not yet handed out).
  uint64_t Done() const { return passed - (havePeek ? 1 : 0); }
};

}  // namespace

void COWShrink_SetSpaceHooks(const COWSpaceHooks *hooks) { spaceHooks = hooks ? *hooks : kDefaultSpaceHooks; }

namespace {

bool CopyGrains(DiskNode *source, DiskNode *destination, COWGrainIterator *iterator, bool commit,
                const std::vector<uint32_t> *skip) {
  const uint32_t n = COWDisk_GrainCount(iterator);
  if (n == 0) return true;
  COWDiskState *ss = COWDisk_State(source);
  const uint64_t base = commit ? uint64_t(ss->memberNumber) * ss->memberCapacity : 0;
  const uint32_t members = commit ? std::max(ss->memberCount, 1u) : 1;
  const uint32_t k = commit ? std::min(ss->memberNumber, members - 1) : 0;
  const char *id = commit ? "msg.cowdisk.commitStatus" : "msg.cowdisk.shrinkStatus";
  const char *format = commit ? "Committing changes from %s\nto %s." : "Shrinking %s\nto %s.";
  int last = -2;
  auto report = [&](int percent) {
    if (percent == last) return;
    Msg_Progress(percent, false, id, format, source->fileName, destination->fileName);
    last = percent;
  };
  // The members of one disk fill one bar.
  auto percentOf = [&](uint64_t done) { return int(done * 100 / n / members + uint64_t(k) * 100 / members); };
  report(-1);
  std::vector<uint8_t> buffer(size_t(kChunkGrains) * ss->grain * COW_SECTOR_BYTES);
  COWDisk_RewindGrains(iterator);
  GrainWalker walker = {source, iterator, skip};
  GrainRun run;
  bool ok = true;
  uint64_t before = 0;
  while (ok && walker.Next(&run)) {
    report(percentOf(before));
    before = walker.Done();
    uint64_t at = base + run.diskSector;
    // Only what both disks have: a last grain may reach past the end.
    if (run.diskSector >= source->capacity || at >= destination->capacity) continue;
    uint32_t count = uint32_t(std::min<uint64_t>({run.sectors, source->capacity - run.diskSector,
                                                  destination->capacity - at}));
    if (source->read(source, run.diskSector, count, buffer.data()) != DISK_SUCCESS) {
      ok = false;
      break;
    }
    // Usually empty: what the caller had pending before this piece.
    const std::string pendingBefore = Msg_GetMessages();
    DiskResult w = destination->write(destination, uint32_t(at), count, buffer.data());
    if (w == DISK_READ_ONLY_EXTENT) {
      // Part of the piece falls on an extent that takes no writes: every other sector
      // still goes in. Those refusals are expected here, not failures: they go to the
      // log, and only what was pending before stays for the caller.
      auto forgetRefusal = [&] {
        Log_Message("COWDISK: left out in a read-only extent: %s", Msg_GetMessages());
        Msg_Reset(false);
        if (!pendingBefore.empty()) Msg_AppendText(nullptr, pendingBefore.c_str());
      };
      forgetRefusal();
      for (uint32_t i = 0; i < count && ok; i++) {
        const uint8_t *sector = buffer.data() + size_t(i) * COW_SECTOR_BYTES;
        DiskResult r = destination->write(destination, uint32_t(at + i), 1, sector);
        if (r == DISK_READ_ONLY_EXTENT) forgetRefusal();
        ok = r == DISK_SUCCESS || r == DISK_READ_ONLY_EXTENT;
      }
    } else if (w != DISK_SUCCESS) {
      ok = false;
    }
  }
  if (ok) report(percentOf(n));
  Msg_Progress(101, false, id, format, source->fileName, destination->fileName);
  return ok;
}

}  // namespace

bool COWDiskCopyGrains(DiskNode *source, DiskNode *destination, COWGrainIterator *iterator, bool commit) {
  return CopyGrains(source, destination, iterator, commit, nullptr);
}

bool COWDisk_Commit(DiskNode *member) {
  COWDiskState *st = COWDisk_State(member);
  DiskNode *parent = member->parent;
  if (!parent || !parent->write) return false;
  // The file that receives this member's grains: the parent member with the same number
  // when the parent is a copy-on-write disk.
  DiskNode *receiving = parent;
  bool cowParent = parent->read == BigCOWDisk_Read;
  if (cowParent) {
    auto *ps = static_cast<BigCOWDiskState *>(parent->priv);
    if (st->memberNumber >= ps->memberCount) return false;
    receiving = ps->members[st->memberNumber];
  }
  COWGrainIterator *it;
  if (!COWDisk_CreateGrainIterator(member, &it)) {
    Msg_Append("msg.cowdisk.commit.createIter", "Failed to create iterator.\n\n");
    return false;
  }
  uint64_t needed = 0;
  if (cowParent) {
    uint32_t disk, count;
    while (COWDisk_NextGrain(member, it, &disk, &count)) {
      if (!COWDisk_IsMapped(receiving, disk)) needed += count;
    }
  }
  int64_t freeBytes = spaceHooks.freeBytes(receiving->fileName);
  if (freeBytes >= 0 && uint64_t(freeBytes) < kSpaceCeiling && uint64_t(freeBytes) <= needed * COW_SECTOR_BYTES) {
    Msg_Append("msg.cowdisk.commit.noSpace", "Not enough free space available to commit\n\"%s\".\n\n",
               member->fileName);
    COWDisk_FreeGrainIterator(it);
    return false;
  }
  bool ok = COWDiskCopyGrains(member, parent, it, true);
  COWDisk_FreeGrainIterator(it);
  return ok;
}

namespace {

enum class Place { kChosen, kDeclined, kFailed };

// The temporary file's place: beside the target, or where the user puts it when the
// space there is short. It must be on the target's file system, so the rename that puts
// it in place stays atomic.
Place ChooseTemporary(const std::string &target, uint64_t needed, std::string *tmp, bool *chosen) {
  dev_t targetDevice;
  if (!DeviceOf(target, &targetDevice)) {
    Msg_Append("msg.cowdisk.shrink.stat", "Failed to stat \"%s\":\n%s.\n\n", target.c_str(), Msg_ErrnoText());
    return Place::kFailed;
  }
  for (;;) {
    int64_t freeBytes = spaceHooks.freeBytes(tmp->c_str());
    if (freeBytes < 0) {
      Msg_Append("msg.cowdisk.shrink.statfs", "Failed to get the free space for %s:\n%s.\n\n", tmp->c_str(),
                 Msg_ErrnoText());
      return Place::kFailed;
    }
    if (uint64_t(freeBytes) >= kSpaceCeiling || uint64_t(freeBytes) >= needed) return Place::kChosen;
    int answer = Msg_Question(kYesNo, "msg.cowdisk.shrinkNotEnoughSpace",
                              "Not enough free space to create %s.\nDo you want to choose another location for "
                              "the\ntemporary virtual disk?\n",
                              tmp->c_str());
    if (answer != kYes) return Place::kDeclined;
    for (;;) {
      char *choice = Msg_ChooseFile("Specify file and pathname of temporary virtual disk.", tmp->c_str());
      if (!choice) return Place::kDeclined;
      std::string c = choice;
      free(choice);
      struct stat sb;
      dev_t device;
      if (stat(c.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        Msg_Post(MSG_ERROR, "msg.cowdisk.shrink.invalidPath",
                 "The specified temporary name %s\nexists and is a directory.  Please specify a\nname which is not "
                 "a directory.\n",
                 c.c_str());
      } else if (lstat(c.c_str(), &sb) == 0) {
        // Someone's file: the shrink would write over it.
        Msg_Post(MSG_ERROR, "msg.cowdisk.shrink.pathExists",
                 "The specified temporary name %s\nalready exists.  Please specify a name\nwhich does not exist.\n",
                 c.c_str());
      } else if (!DeviceOf(c, &device) || device != targetDevice) {
        Msg_Post(MSG_ERROR, "msg.cowdisk.shrink.otherFileSystem",
                 "The specified temporary name %s\nis not on the file system of %s.\nThe shrunk virtual disk could "
                 "only be copied over the old one,\nand an interrupted copy would leave neither whole.\nPlease "
                 "specify a name on that file system.\n",
                 c.c_str(), target.c_str());
      } else {
        *tmp = c;
        *chosen = true;
        break;
      }
    }
  }
}

}  // namespace

namespace {

// zeroGrains (sorted disk sectors, or NULL): the grains the scan found all zero. They are
// not read again: zeros written into a root file are not stored anyway, and the disk is
// write-locked from the scan to the end, so they are still zeros.
bool ShrinkMember(const char *memberPath, uint32_t memberNumber, uint64_t gain,
                  const std::vector<uint32_t> *zeroGrains) {
  Log_Message("COWDisk_Shrink: shrink %s gain %d\n", memberPath, int(gain));
  // A member that is a link is rebuilt beside its target and renamed over the target, so
  // the link stays and the rename stays atomic.
  struct stat ls;
  if (lstat(memberPath, &ls) != 0) {
    Msg_Append("msg.cowdisk.shrink.stat", "Failed to stat \"%s\":\n%s.\n\n", memberPath, Msg_ErrnoText());
    return false;
  }
  char *real = S_ISLNK(ls.st_mode) ? realpath(memberPath, nullptr) : strdup(memberPath);
  if (!real) {
    Msg_Append("msg.cowdisk.shrink.stat", "Failed to stat \"%s\":\n%s.\n\n", memberPath, Msg_ErrnoText());
    return false;
  }
  std::string target = real;
  free(real);
  std::string tmp = target + ".tmp";
  bool chosen = false;
  DiskNode *old = COWDisk_Open(target.c_str(), 0, memberNumber, DISK_MODE_PERSISTENT, nullptr);
  if (!old || old == DISK_NODE_FAILED) return false;
  COWDiskHeader h;
  struct stat sb;
  COWDiskState *ost = COWDisk_State(old);
  bool ok = COWDiskReadNodeHeader(old, &h) && fstat(ost->fd, &sb) == 0;
  if (!ok) {
    Log_Message("BigCOWDisk_Shrink: ReadHdr error %s\n", target.c_str());
    old->close(old);
    return false;
  }
  uint64_t needed = uint64_t(sb.st_size) > gain ? uint64_t(sb.st_size) - gain : 0;
  Place place = ChooseTemporary(target, needed, &tmp, &chosen);
  if (place != Place::kChosen) {
    old->close(old);
    if (place == Place::kDeclined) Log_Message("COWDisk_Shrink: no place for the temporary virtual disk\n");
    return place == Place::kDeclined;
  }
  // What a shrink killed earlier left under our own name is no one's data.
  if (!chosen && unlink(tmp.c_str()) == 0) Log_Message("COWDisk_Shrink: removed a stale %s\n", tmp.c_str());
  DiskNode *fresh = COWDiskMakeFile(tmp.c_str(), true, h.cylinders, h.heads, h.sectors, nullptr, 0, h.driveType,
                                    nullptr, memberNumber, h.memberCapacity);
  if (fresh == DISK_NODE_FAILED) {
    old->close(old);
    return false;
  }
  // Zeros into a root file take no space: only grains with data are stored again.
  COWGrainIterator *it = nullptr;
  ok = COWDisk_CreateGrainIterator(old, &it);
  if (!ok) {
    Msg_Append("msg.cowdisk.shrink.createIter", "Failed to create iterator.\n\n");
  } else {
    ok = CopyGrains(old, fresh, it, false, zeroGrains);
    COWDisk_FreeGrainIterator(it);
  }
  if (ok) {
    // The old header word for word, but with the new file's end and a clean mark, so the
    // next open takes the file as it is.
    h.freeSector = COWDisk_State(fresh)->freeSector;
    h.savedGeneration = h.generation;
    ok = COWDiskWriteHeader(fresh, &h) && COWDiskSync(fresh);
    if (!ok) Log_Message("BigCOWDisk_Shrink: WriteHdr error %s\n", tmp.c_str());
    fresh->generation = h.generation;
  }
  fresh->close(fresh);  // no clean mark: the header above is the final one
  old->close(old);
  if (!ok) {
    unlink(tmp.c_str());
    Msg_Append("msg.cowdisk.shrinkFailed", "Failed to shrink %s.\n", memberPath);
    return false;
  }
  if (rename(tmp.c_str(), target.c_str()) != 0 || !SyncDirectoryOf(target) ||
      (DirOf(tmp) != DirOf(target) && !SyncDirectoryOf(tmp))) {
    Log_Message("COWDisk_Shrink: rename of %s failed.\n", tmp.c_str());
    Msg_Append("msg.cowdisk.diskRename.error", "Failed to rename %s to\n%s after shrink operation.\n", tmp.c_str(),
               target.c_str());
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool COWDisk_Shrink(const char *memberPath, uint32_t memberNumber, uint64_t gain) {
  return ShrinkMember(memberPath, memberNumber, gain, nullptr);
}

namespace {

enum class Scan { kDone, kCancelled, kFailed };

// Reads every grain of member k and adds the all-zero ones to *gain, with a progress the
// user may cancel.
Scan ScanMember(DiskNode *m, uint32_t k, uint32_t count, uint64_t *gain, std::vector<uint32_t> *zeroGrains) {
  COWGrainIterator *it;
  if (!COWDisk_CreateGrainIterator(m, &it)) {
    Msg_Append("msg.cowdisk.shrink.createIter", "Failed to create iterator.\n\n");
    return Scan::kFailed;
  }
  const uint32_t n = COWDisk_GrainCount(it);
  const uint32_t grain = COWDisk_State(m)->grain;
  const size_t grainBytes = size_t(grain) * COW_SECTOR_BYTES;
  const char *id = "msg.cowdisk.gainStatus", *format = "Scanning %s for free space. %u/%u virtual disks.";
  int last = -2;
  bool cancelled = false;
  auto report = [&](int percent) {
    if (percent == last) return;
    last = percent;
    if (Msg_Progress(percent, true, id, format, m->fileName, k + 1, count) != 0) cancelled = true;
  };
  report(-1);
  std::vector<uint8_t> buffer(size_t(kChunkGrains) * grainBytes);
  GrainWalker walker = {m, it};
  GrainRun run;
  uint64_t before = 0;
  Scan result = Scan::kDone;
  while (walker.Next(&run)) {
    report(int(before * 100 / n));
    if (cancelled) break;
    before = walker.Done();
    if (run.diskSector >= m->capacity) continue;
    uint32_t sectors = uint32_t(std::min<uint64_t>(run.sectors, m->capacity - run.diskSector));
    if (m->read(m, run.diskSector, sectors, buffer.data()) != DISK_SUCCESS) {
      result = Scan::kFailed;
      break;
    }
    const size_t have = size_t(sectors) * COW_SECTOR_BYTES;
    for (size_t from = 0; from < have; from += grainBytes) {
      if (AllZero(buffer.data() + from, std::min(grainBytes, have - from))) {
        *gain += grainBytes;
        zeroGrains->push_back(run.diskSector + uint32_t(from / COW_SECTOR_BYTES));
      }
    }
  }
  std::sort(zeroGrains->begin(), zeroGrains->end());
  if (result == Scan::kDone && !cancelled) report(100);
  Msg_Progress(101, true, id, format, m->fileName, k + 1, count);
  COWDisk_FreeGrainIterator(it);
  if (cancelled) {
    Log_Message("Shrink operation cancelled by user\n");
    return Scan::kCancelled;
  }
  return result;
}

}  // namespace

bool BigCOWDisk_Shrink(const char *path) {
  COWDiskHeader h;
  if (!COWDisk_ReadHeader(path, &h)) {
    Msg_Append("msg.cowdisk.readhdr.err", "Failed to read header for %s\n", path);
    return false;
  }
  if (!(h.flags & COW_FLAG_ROOT)) {
    Msg_Append("msg.cowdisk.shrinkChild",
               "The disk %s is a redo log: its grains of zeros hide its parent's data, so it cannot be shrunk.\n",
               path);
    return false;
  }
  DiskNode *disk = Disk_Open(path, DISK_OPEN_WRITEABLE | DISK_OPEN_LOCK | DISK_OPEN_WRITELOCK, DiskMode(0), nullptr);
  if (!disk) return false;
  uint32_t count = COWFormat_MemberCount(&h);
  std::vector<uint64_t> gains(count, 0);
  std::vector<std::vector<uint32_t>> zeroGrains(count);
  uint64_t total = 0;
  Scan scan = Scan::kDone;
  for (uint32_t k = 0; k < count && scan == Scan::kDone; k++) {
    char *member = COWFormat_MemberName(path, k);
    DiskNode *m = member ? COWDisk_Open(member, 0, k, DISK_MODE_PERSISTENT, nullptr) : nullptr;
    if (!m || m == DISK_NODE_FAILED) {
      scan = Scan::kFailed;
    } else {
      scan = ScanMember(m, k, count, &gains[k], &zeroGrains[k]);
      total += gains[k];
      Log_Message("BigCOWDiskCheckShrink: Gain for %s is %d\n", member, int(gains[k]));
      m->close(m);
    }
    free(member);
  }
  if (scan == Scan::kFailed) {
    Log_Message("BigCOWDisk_Shrink : error occur in checkShrink\n");
    Disk_Close(disk);
    return false;
  }
  int answer = scan == Scan::kCancelled ? 1
               : total >= (1u << 20)
                   ? Msg_Question(kYesNo, "msg.cowdisk.shrinkProceedMB",
                                  "Shrinking the virtual disk %s\nwill reduce its size by approximately %d MB.\n\nDo you "
                                  "want to proceed?\n",
                                  path, int(total >> 20))
                   : Msg_Question(kYesNo, "msg.cowdisk.shrinkProceedKB",
                                  "Shrinking the virtual disk %s\nwill reduce its size by approximately %d KB.\n\nDo you "
                                  "want to proceed?\n",
                                  path, int(total >> 10));
  if (answer != kYes) {
    Log_Message("BigCOWDisk_Shrink : user does not wish to shrink\n");
    Disk_Close(disk);
    return true;
  }
  bool ok = true;
  for (uint32_t k = 0; k < count && ok; k++) {
    char *member = COWFormat_MemberName(path, k);
    Log_Message("BigCOWDisk_Shrink: Shrinking %s\n", member);
    ok = ShrinkMember(member, k, gains[k], &zeroGrains[k]);
    free(member);
  }
  Disk_Close(disk);
  return ok;
}
