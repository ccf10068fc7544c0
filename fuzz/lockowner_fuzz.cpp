// Fuzzes the reading of lock files, which any process (or host, over NFS) sharing the
// locked file may have written: the owner line of a single lock file, and the reader
// list ".READLOCK" as a shared unlock rewrites it and an exclusive lock judges it.
// Each "$$" of the input becomes this process's id, so lists that name us are reached.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/lock.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace {

int Quiet(MsgType, const char *, const char *) { return 0; }

// The private directory lives on tmpfs, which the lock module rightly does not trust.
int Ext4Statfs(const char *, struct statfs *out) {
  memset(out, 0, sizeof *out);
  out->f_type = 0xEF53;
  return 0;
}
const FileLockSeams kSeams = {Ext4Statfs};

std::string privateDir;
std::string locked;  // the locked file; its lock files sit beside it

void RemovePrivateDir() {
  std::error_code ignored;
  std::filesystem::remove_all(privateDir, ignored);
}

void Setup() {
  char tmpl[] = "/tmp/lockowner_fuzz.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  std::string dir = tmpl;
  privateDir = dir;
  atexit(RemovePrivateDir);
  // Settings and the temporary directory stay inside the private directory too.
  setenv("HOME", dir.c_str(), 1);
  setenv("TMPDIR", dir.c_str(), 1);
  Preference_SetSystemRoot(dir.c_str());
  Poll_Init();
  Preference_Init();
  FileLock_SetSeams(&kSeams);
  MsgHookTable hooks;
  Msg_GetHooks(&hooks);
  hooks.post = hooks.postLocal = Quiet;
  Msg_SetHooks(&hooks);
  char real[4096];
  if (!realpath(dir.c_str(), real)) abort();
  locked = std::string(real) + "/disk.img";
  int fd = open(locked.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  close(fd);
}

void WriteFile(const std::string &name, const std::string &text) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) abort();
  close(fd);
}

bool Exists(const std::string &name) { return access(name.c_str(), F_OK) == 0; }

std::string WithOwnPid(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size), out, pid = std::to_string(getpid());
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '$' && i + 1 < in.size() && in[i + 1] == '$') {
      out += pid;
      i++;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  std::string text = WithOwnPid(data, size);
  const char *base = locked.c_str();
  const std::string writeLock = locked + ".WRITELOCK", readLock = locked + ".READLOCK";

  // One owner line, into a host buffer smaller than the longest host a line may carry.
  WriteFile(writeLock, text);
  int pid = -1;
  char host[16];
  memset(host, 'x', sizeof host);
  int r = FileLockReadOwner(base, ".WRITELOCK", &pid, host, sizeof host);
  if (r != 1 && r != -1) abort();  // the file is there: read or refused
  if (r == 1 && !memchr(host, '\0', sizeof host)) abort();
  unlink(writeLock.c_str());

  // The reader list as a shared unlock rewrites it.
  WriteFile(readLock, text);
  r = File_Unlock(base, true, nullptr, 0);
  if (r != 1 && r != -1) abort();
  if (Exists(locked + ".MULTILOCK") || Exists(locked + ".TMP")) abort();  // guards are always removed

  // The reader list as an exclusive lock judges it.
  WriteFile(readLock, text);
  r = File_Lock(base, false, nullptr, 0);
  if (r < -1 || r > 1) abort();
  if (r == 1 && File_Unlock(base, false, nullptr, 0) != 1) abort();
  if (Exists(locked + ".MULTILOCK") || Exists(writeLock)) abort();

  unlink(readLock.c_str());
  Msg_Reset(false);
  return 0;
}
