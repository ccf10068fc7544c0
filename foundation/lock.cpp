// Lock files beside locked files, and the reader/writer protocol on top of them.
#include "foundation/lock.h"

#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/preference.h"

namespace {

constexpr const char kProduct[] = "Halvex Remote Console";
// Names are built in stack buffers of this size, so with the terminating NUL the longest usable
// one has 999 characters. FormatName refuses anything longer.
constexpr size_t kNameSize = 1000;        // every lock file name is formatted into this
// OwnerLine cuts a host to 255 characters when writing, and ParseOwnerLine rejects a line whose
// host has 256 or more.
constexpr size_t kHostSize = 256;         // longest host name an owner line may carry
constexpr size_t kMaxLockFileBytes = 65536;  // a reader list is a few lines; more is damage
// A local owner line takes 11 characters, so 181 remaining local readers (1991) still fit and 182
// (2002) do not. Lines with a host are longer and reach the limit sooner.
constexpr size_t kMaxKeptReaders = 1998;  // characters of reader lines an unlock rewrites
// Together with the sleep below this gives a busy lock about two seconds (20 times 100 ms) before
// FileLockCreateRetry gives up.
constexpr int kRetryCount = 20;
constexpr useconds_t kRetrySleepUS = 100000;
// A lock that vanishes and reappears between link and read is retried this often
// before it counts as held.
constexpr int kRelinkLimit = 16;

// The classic local and network file systems, then the ones a current Linux puts under
// /tmp and the home directory: tmpfs (the default /tmp of today's distributions), xfs,
// btrfs and overlayfs all honour link, rename and flock as the lock files need. Refusing
// tmpfs would keep the display server from starting on a stock installation.
constexpr long kTrustedTypes[] = {
    0xEF51, 0x137D, 0x6969, 0xADFF, 0xEF53, 0x11954, 0x52654973,
    0x12FF7B4, 0x12FF7B5, 0x12FF7B6, 0x12FF7B7,
    0x01021994, 0x58465342, 0x9123683E, 0x794C7630,
};
// Compared only after the preference keys, so a key set to this value still admits the type.
// Without one, the refusal is the short message that does not explain how to enable the file
// system.
constexpr long kFatType = 0x4D44;
constexpr const char *kExtraTypeKeys[] = {"host.FSSupportLocking1", "host.FSSupportLocking2",
                                          "host.FSSupportLocking3"};

const FileLockSeams kRealSeams = {::statfs};
// FileLock_SetSeams stores the caller's pointer here without copying, so a replacement must stay
// alive for as long as it is installed.
const FileLockSeams *seams = &kRealSeams;

// Descriptors of flock-mode locks, by the path given to File_Lock: the lock belongs
// to the open descriptor, so it must stay open until the matching unlock.
std::map<std::string, int> &FlockTable() {
  // The key is the path text as given, not a resolved name: a lock taken as "a.img" is not found
  // by an unlock of "./a.img". Each entry owns its descriptor until FlockUnlock closes it.
  static std::map<std::string, int> table;
  return table;
}

// An empty host marks an owner on a local file. Pid and host are compared together, because the
// same pid can exist on two machines.
struct Owner {
  int pid = 0;
  std::string host;
};

bool FormatName(char *out, const char *base, const char *suffix) {
  // snprintf returns the length the full text would have had, so a result of 1000 or more means
  // the name was cut. A cut name could denote a different file, hence the refusal.
  int n = snprintf(out, kNameSize, "%s%s", base, suffix);
  if (n < 0 || size_t(n) >= kNameSize) {
    Msg_Append("msg.filePosix.lockTooLong", "Lock file name too long: %s%s.\n", base, suffix);
    return false;
  }
  return true;
}

bool TreatAsRemote(const char *path) {
  return Preference_GetBool(false, "fake.diskremote") || File_IsRemote(path);
}

// The host this process writes into owner lines: empty for local files.
bool OwnHost(bool local, std::string *host) {
  host->clear();
  if (local) return true;
  const char *name = Hostinfo_HostName();
  // Going on without a name would write a line with no host, which every reader of it would take
  // for a local owner.
  if (!name || !*name) return false;
  *host = name;
  return true;
}

// Pid 1234 becomes six spaces, "1234" and a newline; for a remote file a space and the host come
// before the newline. ParseOwnerLine is the inverse and skips the padding.
std::string OwnerLine(int pid, const std::string &host) {
  char line[32 + kHostSize];
  if (host.empty()) {
    snprintf(line, sizeof line, "%10d\n", pid);
  } else {
    snprintf(line, sizeof line, "%10d %.*s\n", pid, int(kHostSize - 1), host.c_str());
  }
  return line;
}

// Parses one owner line: "%d %s" or "%d", bounded; false on anything else.
bool ParseOwnerLine(const std::string &line, Owner *owner) {
  const char *p = line.c_str();
  while (*p == ' ' || *p == '\t') p++;
  char *end = nullptr;
  errno = 0;
  long pid = strtol(p, &end, 10);
  // Covers a line with no digits, a number too large for long, and one that fits long but not int.
  // Without the last test the cast below could turn it into the pid of some unrelated process.
  if (end == p || errno == ERANGE || pid < INT_MIN || pid > INT_MAX) return false;
  p = end;
  while (*p == ' ' || *p == '\t') p++;
  const char *hostEnd = p;
  while (*hostEnd && *hostEnd != ' ' && *hostEnd != '\t' && *hostEnd != '\n') hostEnd++;
  // An overlong host is rejected, not shortened, since a shortened one could compare equal to
  // another machine's name. Text after the host is ignored.
  if (size_t(hostEnd - p) >= kHostSize) return false;
  owner->pid = int(pid);
  owner->host.assign(p, hostEnd);
  return true;
}

// The whole lock file, bounded; false with errno set when it cannot be read. Lock files
// of devices lie in the shared temporary directory: a FIFO planted under a lock's name
// must neither block the open nor pass for a lock file.
bool ReadSmallFile(const char *name, std::string *out) {
  int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Anything but a regular file is reported as EINVAL. The callers treat ENOENT as "no such lock",
  // so this must stay distinct from it.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return false;
  }
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, and the callers build their message and their decision from it.
      int err = errno;
      close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    out->append(buf, size_t(n));
    // Tested after each block, so memory use stays within the limit plus one 4096-byte block, even
    // if the file grows while it is being read.
    if (out->size() > kMaxLockFileBytes) {
      close(fd);
      errno = EFBIG;
      return false;
    }
  }
  close(fd);
  return true;
}

std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline still counts. Setting nl to the end puts start past the text
    // and ends the loop, while a final newline adds no empty line and empty text gives an empty
    // list.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// As FileLockReadOwner, but a missing file appends nothing when quietMissing is set.
int ReadOwner(const char *base, const char *suffix, Owner *owner, bool quietMissing) {
  char name[kNameSize];
  if (!FormatName(name, base, suffix)) return -1;
  std::string text;
  if (!ReadSmallFile(name, &text)) {
    int err = errno;
    if (err == ENOENT && quietMissing) return 0;
    Msg_Append("msg.filePosix.openLockFailed", "Failed to open existing lock file %s: %s\n", name,
               strerror(err));
    return err == ENOENT ? 0 : -1;
  }
  std::vector<std::string> lines = SplitLines(text);
  // Only the first line names the owner; later ones are ignored. The results are 1 for an owner
  // read, 0 for a missing file and -1 for an unreadable or malformed one.
  if (lines.empty() || !ParseOwnerLine(lines[0], owner)) {
    Msg_Append("msg.filePosix.readLockFailed", "Badly formatted lock file %s.\n", name);
    return -1;
  }
  return 1;
}

// A new file that is ours alone: O_EXCL and O_NOFOLLOW, so a name planted in a shared
// directory (a link to some other file) is never written through.
int CreateExclusive(const char *name) {
  unlink(name);  // a leftover of an earlier process with our pid; unlink never follows
  // The read-only mode applies to later opens, not to this descriptor, which stays writable. Other
  // users can thus read who owns a lock but cannot open the file for writing under this mode.
  return open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
}

bool WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  return FileIO_Write(fd, text.data(), text.size(), &done) == FILEIO_SUCCESS;
}

// errno is looked at only after the call has failed, when it is meaningful. A process that exists
// but belongs to another user counts as alive, and a pid of zero or below counts as gone.
bool ProcessGone(int pid) { return FileLockProcessAlive(pid) != 0 && errno == ESRCH; }

// Asked at each File_Lock and File_Unlock. The two modes do not see each other's locks, so the
// setting has to stay the same between a lock and its unlock.
bool UseFlock() { return Preference_GetBool(false, "host.useFlock"); }

// The locked file itself, for flock: a disk image or a configuration, so a regular file
// or a block device (a raw disk). The open never waits (a FIFO under that name would
// hold it for good); anything else is refused the way a failed open is. -1 with errno,
// or with *reason set for a file of the wrong kind.
int FlockOpen(const char *path, const char **reason) {
  *reason = nullptr;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int flags = -1;
  if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    flags = fcntl(fd, F_GETFL);
  } else {
    *reason = "not a regular file or block device";
  }
  // O_NONBLOCK served only the open and is cleared again here. A flags value of -1, left by a
  // refused file type or a failed fcntl, takes the same exit, which closes the descriptor and
  // keeps errno.
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int FlockLock(const char *path, bool shared) {
  auto &table = FlockTable();
  // To flock, a second open of the same file is a separate holder, so a process that opened the
  // path again could be refused by its own lock. A path already in the table therefore reuses its
  // descriptor.
  auto held = table.find(path);
  if (held != table.end()) {  // converting a lock we already hold keeps its descriptor
    if (flock(held->second, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return 1;
    return errno == EWOULDBLOCK ? 0 : -1;
  }
  const char *reason = nullptr;
  int fd = FlockOpen(path, &reason);
  if (fd < 0) {
    Msg_Append("msg.filePosix.multilockFlockOpenFailed", "Cannot open %s for locking: %s.\n", path,
               reason ? reason : strerror(errno));
    return -1;
  }
  // LOCK_NB makes a conflict return at once with EWOULDBLOCK. That is reported as 0, held by
  // someone else, with no message; other errors give -1.
  if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return 0;
    Msg_Append("msg.filePosix.multilockFlockError", "Cannot lock %s: %s.\n", path, strerror(err));
    return -1;
  }
  table[path] = fd;
  return 1;
}

int FlockUnlock(const char *path) {
  auto &table = FlockTable();
  auto held = table.find(path);
  if (held == table.end()) {
    // Nothing of ours holds it: say why the way an open failure would.
    const char *reason = nullptr;
    int fd = FlockOpen(path, &reason);
    if (fd < 0) {
      Msg_Append("msg.filePosix.multiunlockFlockOpenFailed", "Cannot open %s for locking: %s.\n", path,
                 reason ? reason : strerror(errno));
      return -1;
    }
    close(fd);
    Msg_Append("msg.filePosix.multiunlockFlockFailed", "Cannot unlock %s: %s.\n", path, strerror(ENOLCK));
    return -1;
  }
  int fd = held->second;
  // The entry goes first, so even when the unlock below fails the table never keeps a descriptor
  // that has been closed.
  table.erase(held);
  // The explicit unlock matters if a forked child inherited the descriptor: closing our copy alone
  // would leave the lock in force until the child's copy was closed too.
  int rc = flock(fd, LOCK_UN);
  int err = errno;
  close(fd);
  if (rc != 0) {
    Msg_Append("msg.filePosix.multiunlockFlockFailed", "Cannot unlock %s: %s.\n", path, strerror(err));
    return -1;
  }
  return 1;
}

// Steps shared by File_Lock and File_Unlock: locality, own host, lock base.
bool PrepareLock(const char *path, char *base, std::string *host, bool *local) {
  *local = !TreatAsRemote(path);
  if (!OwnHost(*local, host)) {
    Msg_Append("msg.filePosix.multilockBadHostName",
               "This computer doesn't have a valid host name\nso it cannot lock remote file %s.\n", path);
    FileLockBadHostName();
    return false;
  }
  if (!FileLockDirectory(path, base, kNameSize)) return false;
  // The check is made on the directory that will hold the lock files. For a device that is the
  // temporary directory, not /dev.
  return File_IsLockingSupported(base);
}

// Adds our owner line to ".READLOCK" by building "<base>.TMP" and renaming it into place.
int AddReader(const char *base, const std::string &line) {
  // Must run while .MULTILOCK is held. Otherwise two processes could both copy the old list, and
  // the later rename would discard the line the other had just added.
  char tmp[kNameSize], list[kNameSize];
  if (!FormatName(tmp, base, ".TMP") || !FormatName(list, base, ".READLOCK")) return -1;
  int fd = CreateExclusive(tmp);
  if (fd < 0) {
    Msg_Append("msg.filePosix.readLockCreateFailed", "Cannot create new lock file %s: %s.\n", tmp,
               strerror(errno));
    return -1;
  }
  std::string current;
  if (!ReadSmallFile(list, &current)) {
    // A missing list is the normal case for the first reader, and the new list then starts empty.
    // Any other error stops here, since carrying on would replace a list that exists but could not
    // be read.
    if (errno != ENOENT) {
      Msg_Append("msg.filePosix.readLockOpenFailed", "Cannot open existing lock file %s: %s.\n", list,
                 strerror(errno));
      close(fd);
      unlink(tmp);
      return -1;
    }
    current.clear();
  }
  if (!WriteAll(fd, current)) {
    Msg_Append("msg.filePosix.readLockWriteFailed1", "Error writing to new lock file %s: %s.\n", tmp,
               strerror(errno));
    close(fd);
    unlink(tmp);
    return -1;
  }
  int result = 1;
  if (!WriteAll(fd, line)) {
    Msg_Append("msg.filePosix.readLockWriteFailed2", "Error writing to new lock file %s: %s.\n", tmp,
               strerror(errno));
    result = -1;
  }
  close(fd);
  // rename swaps the list in one step, so a process opening it sees either the old or the new one,
  // never a partly copied list.
  if (rename(tmp, list) != 0) {
    Msg_Append("msg.filePosix.readLockRenameFailed", "Cannot rename lock file %s to %s: %s.\n", tmp, list,
               strerror(errno));
    unlink(tmp);
    return -1;
  }
  return result;
}

int LockExclusive(const char *base, const std::string &ownHost, bool local) {
  char list[kNameSize];
  if (!FormatName(list, base, ".READLOCK")) return -1;
  std::string text;
  if (!ReadSmallFile(list, &text)) {
    if (errno != ENOENT) {
      Msg_Append("msg.filePosix.writeLockOpenReadLockFailed", "Cannot open lock file %s: %s.\n", list,
                 strerror(errno));
      return -1;
    }
    return File_CreateLockFile(base, ".WRITELOCK", base, local);
  }
  for (const std::string &line : SplitLines(text)) {
    Owner reader;
    if (!ParseOwnerLine(line, &reader)) continue;
    // One reader is enough to refuse: either it is alive, or it is on another host, where its pid
    // cannot be probed. This process's own reader line counts as well, so a shared lock cannot be
    // upgraded without releasing it first.
    if (reader.host != ownHost || !ProcessGone(reader.pid)) return 0;
  }
  // Reached only when no parsed line names a possible holder. With pids 500 (gone) and 700 (alive)
  // listed, the loop has already returned 0 and the list stays as it was.
  if (!FileLockRemoveStale(list)) return -1;
  return File_CreateLockFile(base, ".WRITELOCK", base, local);
}

int LockShared(const char *base, const std::string &ownHost, bool local) {
  // Taking the write lock is the test for a writer: success proves there is none and clears a
  // stale one on the way. It is given back a few lines below, and .MULTILOCK, held by File_Lock,
  // keeps other lockers out until the reader line is in place.
  int r = File_CreateLockFile(base, ".WRITELOCK", base, local);
  if (r == 0) {
    Owner writer;
    if (ReadOwner(base, ".WRITELOCK", &writer, false) != 1) return -1;
    // If this process is itself the writer, the shared request is granted without adding a reader
    // line.
    return writer.pid == getpid() && writer.host == ownHost ? 1 : 0;
  }
  if (r < 0) return -1;
  if (File_RemoveLockFile(base, ".WRITELOCK") < 0) return -1;
  return AddReader(base, OwnerLine(getpid(), ownHost));
}

int UnlockShared(const char *path, const char *base, const std::string &ownHost) {
  char list[kNameSize], tmp[kNameSize];
  if (!FormatName(list, base, ".READLOCK") || !FormatName(tmp, base, ".TMP")) return -1;
  std::string text;
  if (!ReadSmallFile(list, &text)) {
    Msg_Append("msg.filePosix.readUnlockOpenFailed", "Cannot open lock file %s for reading: %s.\n", list,
               strerror(errno));
    return -1;
  }
  std::string kept;
  bool found = false;
  for (const std::string &line : SplitLines(text)) {
    Owner reader;
    if (!ParseOwnerLine(line, &reader)) continue;
    // Every line of this process is dropped, so a process that took the shared lock twice gives up
    // both with a single unlock.
    if (reader.pid == getpid() && reader.host == ownHost) {
      found = true;
      continue;
    }
    // Only readers on this host can be probed, so those of other hosts are always kept. Lines that
    // do not parse were skipped above and vanish from the rewritten list.
    if (reader.host == ownHost && ProcessGone(reader.pid)) {
      Msg_Post(MSG_INFO, "msg.filePosix.readUnlockStaleReader",
               "Lock file %s lists process %d as a reader.\nSince this process no longer exists, it will "
               "be removed from the list.\n",
               list, reader.pid);
      continue;
    }
    kept += OwnerLine(reader.pid, reader.host);
  }
  // Returns before anything is changed, so the list on disk still contains this process.
  if (kept.size() > kMaxKeptReaders) {
    Msg_Append("msg.filePosix.readUnlockTooManyLockers", "Too many lockers of file %s\nin lock file %s.\n",
               path, list);
    return -1;
  }
  // This only adds a message. The list is still rewritten without dead readers, and the result can
  // still be 1.
  if (!found) {
    Msg_Append("msg.filePosix.readUnlockNotLocker",
               "Trying to unlock file %s, but this process (PID %d)\nis not a registered reader in lock "
               "file %s.\n",
               path, int(getpid()), list);
  }
  // An empty list is deleted, not written, so that the next LockExclusive takes the short path for
  // a missing list.
  if (kept.empty()) {
    if (unlink(list) != 0) {
      Msg_Append("msg.filePosix.readUnlockUnlinkFailed", "Cannot unlink lock file %s: %s.\n", list,
                 strerror(errno));
      return -1;
    }
    return 1;
  }
  int fd = CreateExclusive(tmp);
  if (fd < 0) {
    Msg_Append("msg.filePosix.readUnlockCreateFailed", "Cannot reate new lock file %s: %s.\n", tmp,
               strerror(errno));
    return -1;
  }
  bool written = WriteAll(fd, kept);
  close(fd);
  if (!written) {
    Msg_Append("msg.filePosix.readUnlockWriteFailed", "Error writing to lock file %s: %s.\n", tmp,
               strerror(errno));
    unlink(tmp);
    return -1;
  }
  if (rename(tmp, list) != 0) {
    Msg_Append("msg.filePosix.readUnlockRenameFailed", "Cannot rename lock file %s to %s: %s.\n", tmp, list,
               strerror(errno));
    unlink(tmp);
    return -1;
  }
  return 1;
}

}  // namespace

void FileLock_SetSeams(const FileLockSeams *s) { seams = s ? s : &kRealSeams; }

bool File_IsLockingSupported(const char *path) {
  std::string dir = path;
  size_t slash = dir.rfind('/');
  // The file itself need not exist, only its directory: "/a/b" gives "/a", "/b" gives "/" and "b"
  // gives ".".
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  struct statfs st;
  if (seams->statfs(dir.c_str(), &st) != 0) {
    Msg_Append("msg.filePosix.badstatfs", "statfs: %s: %s\n", dir.c_str(), strerror(errno));
    return false;
  }
  long type = long(st.f_type);
  for (long t : kTrustedTypes) {
    if (type == t) return true;
  }
  for (const char *key : kExtraTypeKeys) {
    long extra = Preference_GetLong(0, key);
    // Zero means the key is not set. Only the low 32 bits are compared, so a sign-extended
    // 0xFFFFFFFF90000001 still matches a type of 0x90000001.
    if (extra != 0 && uint32_t(extra) == uint32_t(type)) return true;
  }
  if (type == kFatType) {
    Msg_Append("msg.filePosix.unsupportedfs",
               "%s does not support locking on\ndirectory %s\n(filesystem type = 0x%x)\n", kProduct,
               dir.c_str(), unsigned(type));
    return false;
  }
  Msg_Append("msg.filePosix.unknownfs",
             "%s is unable to determine if the filesystem that the\ndirectory %s is located on supports "
             "the needed\nfile locking functionality (filesystem type = 0x%x).\n\nIf this file system does "
             "support file locking then you\ncan enable its use by setting\n    host.FSSupportLocking1 = "
             "0x%x\nin your configuration file.  The next time that you power-on\nthe virtual machine the "
             "filesystem will be considered ok.\n",
             kProduct, dir.c_str(), unsigned(type), unsigned(type));
  return false;
}

int File_CreateLockFile(const char *base, const char *suffix, const char *tempBase, bool local) {
  if (!File_IsLockingSupported(base)) return -1;
  char temp[kNameSize], lock[kNameSize];
  char tsuffix[16];
  // The pid keeps processes of one host from sharing a temporary name: pid 123 gives ".t00123".
  // Even a ten-digit pid needs only 13 bytes with the NUL.
  snprintf(tsuffix, sizeof tsuffix, ".t%05d", int(getpid()));
  if (!FormatName(temp, tempBase, tsuffix) || !FormatName(lock, base, suffix)) return -1;

  int fd = CreateExclusive(temp);
  if (fd < 0) {
    Msg_Append("msg.filePosix.lockCreateFailed", "Failed to create new lock file %s: %s\n", temp,
               strerror(errno));
    return -1;
  }
  std::string ownHost;
  int result;
  if (!OwnHost(local, &ownHost)) {
    Msg_Append("msg.filePosix.lockBadHostName",
               "This computer doesn't have a valid host name\nso it cannot create remote lock file %s\n",
               lock);
    FileLockBadHostName();
    close(fd);
    result = -1;
  } else if (!WriteAll(fd, OwnerLine(getpid(), ownHost))) {
    Msg_Append("msg.filePosix.lockWriteFailed", "Failed to write to new lock file %s: %s\n", temp,
               strerror(errno));
    close(fd);
    result = -1;
  } else {
    close(fd);
    result = 0;
    for (int attempt = 0; attempt < kRelinkLimit; attempt++) {
      // The owner line is complete before the name appears, and link fails with EEXIST if the name
      // is taken. Of several processes trying at once exactly one succeeds, and nobody can read a
      // half-written lock.
      if (link(temp, lock) == 0) {
        result = 1;
        break;
      }
      if (errno != EEXIST) {
        Msg_Append("msg.filePosix.lockLinkFailed", "Failed to link lock file %s to %s: %s\n", temp, lock,
                   strerror(errno));
        result = -1;
        break;
      }
      Owner owner;
      int read = ReadOwner(base, suffix, &owner, true);
      if (read == 0) continue;  // it vanished meanwhile
      if (read < 0) {
        result = -1;
        break;
      }
      if (owner.pid < 0) {
        Msg_Append("msg.filePosix.lockBadPID", "Bad process ID in lock file %s.\n", lock);
        result = -1;
        break;
      }
      // A pid from another host means nothing here, so such a lock counts as held even if its
      // owner has died.
      if (owner.host != ownHost) {
        result = 0;
        break;
      }
      // This includes our own pid, so the lock is not recursive: a second request by the same
      // process gets 0.
      if (FileLockProcessAlive(owner.pid) == 0) {
        result = 0;
        break;
      }
      if (errno != ESRCH) {
        Msg_Append("msg.filePosix.lockKillFailed", "Failed to kill(0) process %d: %s\n", owner.pid,
                   strerror(errno));
        result = -1;
        break;
      }
      // Removing the stale file does not grant the lock. The loop returns to link, where another
      // process may get in first and is then examined as the new owner.
      if (!FileLockRemoveStale(lock)) {
        result = -1;
        break;
      }
    }
  }
  // Runs for every outcome. After a successful link both names refer to the same file, so removing
  // this one leaves the lock in place, and a failure here does not change the result.
  if (unlink(temp) != 0) {
    Msg_Append("msg.filePosix.removeTempFailed", "Failed to remove temporary lock file %s: %s\n", temp,
               strerror(errno));
  }
  return result;
}

int FileLockCreateRetry(const char *base, const char *suffix, const char *tempBase, bool local) {
  for (int i = 0; i < kRetryCount; i++) {
    int r = File_CreateLockFile(base, suffix, tempBase, local);
    // Only 0, a live holder, is worth waiting for; success and errors return at once. When the
    // tries run out the result is -1, so callers never see 0 from here.
    if (r != 0) return r;
    usleep(kRetrySleepUS);
  }
  Msg_Append("msg.filePosix.loopLockFailed", "Cannot obtain temporary lock on %s%s\n", base, suffix);
  return -1;
}

int File_RemoveLockFile(const char *base, const char *suffix) {
  if (strlen(base) + strlen(suffix) >= 4094) {
    Msg_Append("msg.filePosix.unlockTooLong", "Lock file name too long: %s%s.\n", base, suffix);
    return -1;
  }
  std::string name = std::string(base) + suffix;
  // A missing file is an error here, unlike in FileLockRemoveStale: callers remove locks they
  // believe they hold, so its absence means the protocol was disturbed.
  if (unlink(name.c_str()) != 0) {
    Msg_Append("msg.filePosix.unlockRemoveFailed", "Cannot remove lock file %s: %s.\n", name.c_str(),
               strerror(errno));
    return -1;
  }
  return 1;
}

int FileLockReadOwner(const char *base, const char *suffix, int *pid, char *host, size_t hostSize) {
  Owner owner;
  int r = ReadOwner(base, suffix, &owner, false);
  if (r == 1) {
    *pid = owner.pid;
    // pid and host are written only when an owner was read, and a host longer than the buffer is
    // cut to fit.
    if (host && hostSize) snprintf(host, hostSize, "%s", owner.host.c_str());
  }
  return r;
}

int FileLockProcessAlive(int pid) {
  if (pid <= 0) {  // kill(0) and kill(-n) name process groups, not one owner
    errno = ESRCH;
    return -1;
  }
  // Signal 0 delivers nothing and only checks that the process exists. EPERM means it exists under
  // another user, so it is alive; otherwise kill's errno is left for the caller, with ESRCH
  // meaning gone.
  if (kill(pid_t(pid), 0) == 0 || errno == EPERM) return 0;
  return -1;
}

bool FileLockRemoveStale(const char *path) {
  Msg_Post(MSG_INFO, "msg.filePosix.removeStale",
           "It appears that a previous instance of %s\nhas exited abnormally without removing lock "
           "file\n%s.\nIt will be removed automatically.\n",
           "Halvex", path);
  // ENOENT is fine: another process may have found the same stale lock and removed it first.
  if (unlink(path) != 0 && errno != ENOENT) {
    Msg_Append("msg.filePosix.removeStaleFailed", "Failed to remove stale lock file %s: %s\n", path,
               strerror(errno));
    return false;
  }
  return true;
}

void FileLockBadHostName(void) {
  Msg_Append("msg.filePosix.badHostName",
             "\nThis is usually due to an incorrect network configuration.\nThis computer may not have a "
             "host name, or the host name\nmay be unknown to its name server.\n\n");
}

bool FileLockDirectory(const char *path, char *base, size_t size) {
  std::string result;
  if (strncmp(path, "/dev/", 5) == 0) {
    char *tmp = Hostinfo_GetTmpDir(true);
    if (!tmp) {
      Msg_Append("msg.filePosix.noTmpDir", "Cannot determine a temporary directory\nto use for locking %s.\n",
                 path);
      return false;
    }
    result = std::string(tmp) + "/" + (path + 5);
    free(tmp);
  } else {
    char resolved[PATH_MAX];
    // Resolving symbolic links makes the different names of one file lead to the same lock name;
    // otherwise two processes could each lock it under their own spelling.
    if (realpath(path, resolved)) {
      result = resolved;
    } else {
      // The file may not exist yet, so its directory is resolved and the name appended: "disk.img"
      // in /home/u becomes "/home/u/disk.img", and "/x" splits into "/" and "x".
      std::string dir = path, name = path;
      size_t slash = dir.rfind('/');
      if (slash == std::string::npos) {
        dir = ".";
      } else {
        name = dir.substr(slash + 1);
        dir = slash == 0 ? "/" : dir.substr(0, slash);
      }
      if (!realpath(dir.c_str(), resolved)) {
        Msg_Append("msg.filePosix.badrealpath", "Cannot resolve path %s: %s.\n", path, strerror(errno));
        return false;
      }
      result = resolved;
      if (result != "/") result += "/";
      result += name;
    }
  }
  // Leaves room for ".MULTILOCK" and its NUL, 11 bytes, before any lock file is created. With the
  // full 1000 bytes the longest accepted base is 988 characters.
  if (result.size() + sizeof(".MULTILOCK") >= (size < kNameSize ? size : kNameSize)) {
    Msg_Append("msg.filePosix.lockTooLong", "Lock file name too long: %s%s.\n", result.c_str(), "");
    return false;
  }
  memcpy(base, result.c_str(), result.size() + 1);
  return true;
}

// Returns 1 when locked, 0 when another holder is in the way and -1 on error. In flock mode
// baseOut is not filled in.
int File_Lock(const char *path, bool shared, char *baseOut, size_t size) {
  if (UseFlock()) return FlockLock(path, shared);
  char base[kNameSize];
  std::string ownHost;
  bool local;
  if (!PrepareLock(path, base, &ownHost, &local)) return -1;
  if (baseOut && size) snprintf(baseOut, size, "%s", base);
  // .MULTILOCK is a short-lived guard around changes to the reader list and the write lock. It is
  // taken first and dropped last, so the several steps of LockShared and LockExclusive look like
  // one to other lockers.
  if (FileLockCreateRetry(base, ".MULTILOCK", base, local) != 1) return -1;
  int result = shared ? LockShared(base, ownHost, local) : LockExclusive(base, ownHost, local);
  if (File_RemoveLockFile(base, ".MULTILOCK") < 0) result = -1;
  return result;
}

int File_Unlock(const char *path, bool shared, char *baseOut, size_t size) {
  if (UseFlock()) return FlockUnlock(path);
  char base[kNameSize];
  std::string ownHost;
  bool local;
  if (!PrepareLock(path, base, &ownHost, &local)) return -1;
  if (baseOut && size) snprintf(baseOut, size, "%s", base);
  if (!shared) {
    // Only our own write lock is ours to remove; another live owner's stays.
    Owner owner;
    int read = ReadOwner(base, ".WRITELOCK", &owner, true);
    // Host and pid must both match, since a process on another machine may have the same pid. A
    // missing or unreadable lock also ends here.
    if (read != 1 || owner.pid != getpid() || owner.host != ownHost) {
      Msg_Append("msg.filePosix.writeUnlockFailed", "Failed to unlock %s\n", path);
      return -1;
    }
    if (File_RemoveLockFile(base, ".WRITELOCK") < 0) {
      Msg_Append("msg.filePosix.writeUnlockFailed", "Failed to unlock %s\n", path);
      return -1;
    }
    return 1;
  }
  // Rewriting the reader list takes a read and a rename, so it needs the same guard as File_Lock.
  // The exclusive branch above removes just one file and does without it.
  if (FileLockCreateRetry(base, ".MULTILOCK", base, local) != 1) return -1;
  int result = UnlockShared(path, base, ownHost);
  if (File_RemoveLockFile(base, ".MULTILOCK") < 0) result = -1;
  return result;
}

int File_CleanStaleWriteLocks(const char *directory) {
  DIR *dir = opendir(directory);
  if (!dir) return -1;
  static constexpr char kSuffix[] = ".WRITELOCK";
  constexpr size_t kSuffixLen = sizeof kSuffix - 1;
  int removed = 0;
  while (struct dirent *entry = readdir(dir)) {
    size_t len = strlen(entry->d_name);
    // The name must be longer than the suffix, so a file called just ".WRITELOCK" is passed over.
    // "disk.img.WRITELOCK" gives the base "disk.img".
    if (len <= kSuffixLen || strcmp(entry->d_name + len - kSuffixLen, kSuffix) != 0) continue;
    std::string base = std::string(directory) + "/" + std::string(entry->d_name, len - kSuffixLen);
    Owner owner;
    // An owner line with a host belongs to a lock on a remote file, whose process may run on
    // another machine, so only lines without one are considered. Unreadable or malformed locks are
    // left in place.
    if (ReadOwner(base.c_str(), kSuffix, &owner, true) != 1 || !owner.host.empty()) continue;
    if (!ProcessGone(owner.pid)) continue;
    // The locked file itself stays: a dead owner says nothing about its data.
    if (unlink((base + kSuffix).c_str()) == 0) removed++;
  }
  closedir(dir);
  return removed;
}
