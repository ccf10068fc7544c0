// The input of the copy-on-write map fuzzers (cowtables_fuzz, cowcheck_fuzz): the file
// after a valid root header, from the root table on, so that root entries, leaf blocks
// and grains are all the fuzzer's. Each target writes it to one file of its own
// temporary directory, removed at exit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "disklib/cowformat.h"
#include "disklib/disk.h"
#include "foundation/msg.h"

namespace cowmapfuzz {

// 40 cylinders of 64 x 32: three root entries, the last one only partly used.
constexpr uint32_t kCylinders = 40, kHeads = 64, kSectors = 32;
constexpr uint32_t kCapacity = kCylinders * kHeads * kSectors;
// Inputs beyond this only make the file longer, not the map more interesting.
constexpr size_t kMaxInput = 1 << 20;

// The disk file's path in a fresh directory /tmp/<name>.XXXXXX; the same path on every
// later call.
inline const std::string &DiskPath(const char *name) {
  static std::string path;
  if (!path.empty()) return path;
  std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  path = tmpl + "/disk.dsk";
  atexit([] {
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  });
  return path;
}

// Silences posts and hints, sends questions (and progress, when given) to the target's
// own answers, installs its disk settings, and returns the disk's path; once per process.
inline const std::string &SetUp(const char *name, int (*question)(const char *const *, const char *),
                                int (*progress)(const char *, int, bool), const DiskHooks *diskHooks) {
  static bool done = false;
  if (!done) {
    done = true;
    MsgHookTable hooks;
    Msg_GetHooks(&hooks);
    hooks.post = hooks.postLocal = [](MsgType, const char *, const char *) { return 0; };
    hooks.hint = hooks.hintLocal = [](const char *, int, bool *) { return 0; };
    hooks.question = hooks.questionLocal = question;
    if (progress) hooks.progress = progress;
    Msg_SetHooks(&hooks);
    Disk_SetHooks(diskHooks);
  }
  return DiskPath(name);
}

// Writes the header of a root disk of the geometry above, then the input.
inline void WriteDisk(const std::string &path, const uint8_t *data, size_t size) {
  COWDiskHeader h;
  if (!COWFormat_InitRoot(&h, kCylinders, kHeads, kSectors, "ide")) abort();
  uint8_t header[COW_HEADER_SECTORS * COW_SECTOR_BYTES] = {};
  COWFormat_Encode(&h, header);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (write(fd, header, sizeof header) != ssize_t(sizeof header)) abort();
  if (size && write(fd, data, size) != ssize_t(size)) abort();
  close(fd);
}

}  // namespace cowmapfuzz
