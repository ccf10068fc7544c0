// Shrink of copy-on-write disks.
#include "disklib/cowshrink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
constexpr uint32_t kGrainBytes = COW_GRAIN_SECTORS * COW_SECTOR_BYTES;

bool AllZero(const uint8_t *p, size_t n) { return p[0] == 0 && memcmp(p, p + 1, n - 1) == 0; }

// Sectors of the disk that member k of a file with this header covers (its map's reach).
uint32_t MemberSectors(DiskNode *member) {
  COWDiskState *st = COWDisk_State(member);
  return uint32_t(std::min<uint64_t>(uint64_t(st->rootEntries) * COW_LEAF_ENTRIES * st->grain, UINT32_MAX));
}

// Walks the mapped grains of a member in runs of neighbouring grains, read in one piece
// of up to kChunkGrains grains: fn(disk sector, sectors, data) for each run; FALSE at the
// first failure. Progress goes to the progress hook under id.
constexpr uint32_t kChunkGrains = 64;
template <typename Fn>
bool ForEachGrain(DiskNode *member, const char *id, const char *label, Fn fn) {
  std::vector<uint8_t> chunk(size_t(kChunkGrains) * kGrainBytes);
  uint32_t total = MemberSectors(member);
  int lastPercent = -1;
  bool ok = true;
  for (uint64_t s = 0; s < total && ok; s += uint64_t(kChunkGrains) * COW_GRAIN_SECTORS) {
    int percent = int(s * 100 / total);
    if (percent != lastPercent) {
      Msg_Progress(percent, false, id, "%s %s.", label, member->fileName);
      lastPercent = percent;
    }
    uint32_t grains = uint32_t(std::min<uint64_t>(kChunkGrains, (total - s) / COW_GRAIN_SECTORS));
    bool mapped[kChunkGrains];
    uint32_t first = grains, last = 0;
    for (uint32_t g = 0; g < grains; g++) {
      mapped[g] = COWDisk_IsMapped(member, uint32_t(s + uint64_t(g) * COW_GRAIN_SECTORS));
      if (mapped[g]) {
        first = std::min(first, g);
        last = g;
      }
    }
    if (first == grains) continue;
    uint32_t count = (last - first + 1) * COW_GRAIN_SECTORS;
    uint32_t at = uint32_t(s) + first * COW_GRAIN_SECTORS;
    if (member->read(member, at, count, chunk.data()) != DISK_SUCCESS) {
      ok = false;
      break;
    }
    for (uint32_t g = first; g <= last && ok;) {
      if (!mapped[g]) {
        g++;
        continue;
      }
      uint32_t end = g;
      while (end <= last && mapped[end]) end++;
      ok = fn(uint32_t(s) + g * COW_GRAIN_SECTORS, (end - g) * COW_GRAIN_SECTORS,
              chunk.data() + size_t(g - first) * kGrainBytes);
      g = end;
    }
  }
  Msg_Progress(101, false, id, "%s %s.", label, member->fileName);
  return ok;
}

bool SyncDirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool COWDisk_Shrink(const char *memberPath, uint32_t memberNumber, uint64_t gain) {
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
  DiskNode *old = COWDisk_Open(target.c_str(), 0, memberNumber, DISK_MODE_PERSISTENT, nullptr);
  if (!old || old == DISK_NODE_FAILED) return false;
  COWDiskHeader h;
  struct statfs sf;
  struct stat sb;
  COWDiskState *ost = COWDisk_State(old);
  bool ok = COWDiskReadNodeHeader(old, &h) && fstat(ost->fd, &sb) == 0 && fstatfs(ost->fd, &sf) == 0;
  if (!ok) {
    Log_Message("BigCOWDisk_Shrink: ReadHdr error %s\n", target.c_str());
    old->close(old);
    return false;
  }
  uint64_t needed = uint64_t(sb.st_size) > gain ? uint64_t(sb.st_size) - gain : 0;
  if (uint64_t(sf.f_bavail) * sf.f_bsize < needed) {
    Msg_Append("msg.cowdisk.shrinkNoSpace", "Not enough free space to create %s.\n", tmp.c_str());
    old->close(old);
    return false;
  }
  // What a shrink killed earlier left behind is no one's data.
  if (unlink(tmp.c_str()) == 0) Log_Message("COWDisk_Shrink: removed a stale %s\n", tmp.c_str());
  DiskNode *fresh = COWDiskMakeFile(tmp.c_str(), true, h.cylinders, h.heads, h.sectors, nullptr, 0, h.driveType,
                                    nullptr, memberNumber, h.memberCapacity);
  if (fresh == DISK_NODE_FAILED) {
    old->close(old);
    return false;
  }
  // Zeros into a root file take no space: only grains with data are stored again.
  ok = ForEachGrain(old, "msg.cowdisk.shrinkStatus", "Shrinking", [&](uint32_t s, uint32_t n, const uint8_t *data) {
    return fresh->write(fresh, s, n, data) == DISK_SUCCESS;
  });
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
  if (rename(tmp.c_str(), target.c_str()) != 0 || !SyncDirectoryOf(target)) {
    Log_Message("COWDisk_Shrink: rename of %s failed.\n", tmp.c_str());
    Msg_Append("msg.cowdisk.diskRename.error", "Failed to rename %s to\n%s after shrink operation.\n", tmp.c_str(),
               target.c_str());
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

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
  uint64_t total = 0;
  bool ok = true;
  for (uint32_t k = 0; k < count && ok; k++) {
    char *member = COWFormat_MemberName(path, k);
    DiskNode *m = COWDisk_Open(member, 0, k, DISK_MODE_PERSISTENT, nullptr);
    if (!m || m == DISK_NODE_FAILED) {
      ok = false;
    } else {
      ok = ForEachGrain(m, "msg.cowdisk.gainStatus", "Scanning for free space:",
                        [&](uint32_t, uint32_t n, const uint8_t *data) {
                          for (uint32_t g = 0; g < n / COW_GRAIN_SECTORS; g++) {
                            if (AllZero(data + size_t(g) * kGrainBytes, kGrainBytes)) gains[k] += kGrainBytes;
                          }
                          return true;
                        });
      total += gains[k];
      Log_Message("BigCOWDiskCheckShrink: Gain for %s is %d\n", member, int(gains[k]));
      m->close(m);
    }
    free(member);
  }
  if (!ok) {
    Log_Message("BigCOWDisk_Shrink : error occur in checkShrink\n");
    Disk_Close(disk);
    return false;
  }
  int answer = total >= (1u << 20)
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
  for (uint32_t k = 0; k < count && ok; k++) {
    char *member = COWFormat_MemberName(path, k);
    Log_Message("BigCOWDisk_Shrink: Shrinking %s\n", member);
    ok = COWDisk_Shrink(member, k, gains[k]);
    free(member);
  }
  Disk_Close(disk);
  return ok;
}
