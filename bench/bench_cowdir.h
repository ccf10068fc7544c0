// BenchCOWDir: the temporary directory the copy-on-write benchmarks make their disks in,
// with the disk layer set up as a benchmark wants it: no lock files (a lock would time the
// link dance, not the disk), fsync on as a user has it, messages and progress silenced and
// every question answered with its first button.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disklib/disk.h"
#include "foundation/msg.h"

namespace benchcowdir {

inline bool Config(bool defaultValue, const char *key) {
  if (strcmp(key, "disk.locking") == 0) return false;
  if (strcmp(key, "cowdisk.useFsync") == 0) return true;
  return defaultValue;
}
inline int Quiet(MsgType, const char *, const char *) { return 0; }
inline int QuietProgress(const char *, int, bool) { return 0; }
inline int FirstButton(const char *const *, const char *) { return 0; }

}  // namespace benchcowdir

struct BenchCOWDir {
  std::string path;
  // name: the benchmark's, for the directory /tmp/<name>.XXXXXX.
  explicit BenchCOWDir(const char *name) {
    std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    path = tmpl;
    static const DiskHooks hooks = {benchcowdir::Config};
    Disk_SetHooks(&hooks);
    MsgHookTable m;
    Msg_GetHooks(&m);
    m.post = m.postLocal = benchcowdir::Quiet;
    m.progress = benchcowdir::QuietProgress;
    m.question = m.questionLocal = benchcowdir::FirstButton;
    Msg_SetHooks(&m);
  }
  ~BenchCOWDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
  }
};
