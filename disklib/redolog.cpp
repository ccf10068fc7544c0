// Redo logs and the undo policy.
#include "disklib/redolog.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowmulti.h"
#include "foundation/file.h"
#include "foundation/log.h"
#include "foundation/msg.h"

namespace {

// Decides what becomes of a disk's redo log when the disk is opened or closed. Disk_HandleRedoLog
// works out the log's path, beside the disk or in a configured directory that RedoDir_Find
// searches, and then takes an action from the keep flag, an empty log, the setting or a question,
// in that order. Commit and discard change the files at once, while append and keep leave the log
// in place. The order of the buttons matters, because both the setting and the user's answer are
// used as indexes into these sets.
constexpr MsgButton kOpenPlain[] = {
    {"msg.Commit", "Commit"}, {"msg.Discard", "Discard"}, {"msg.Cancel", "Cancel"}, {nullptr, nullptr}};
constexpr MsgButton kOpenUndoable[] = {{"msg.Commit", "Commit"},
                                       {"msg.Discard", "Discard"},
                                       {"msg.Append", "Append"},
                                       {"msg.Cancel", "Cancel"},
                                       {nullptr, nullptr}};
constexpr MsgButton kClosePlain[] = {{"msg.Commit", "Commit"}, {"msg.Discard", "Discard"}, {nullptr, nullptr}};
constexpr MsgButton kCloseUndoable[] = {
    {"msg.Commit", "Commit"}, {"msg.Discard", "Discard"}, {"msg.Keep", "Keep"}, {nullptr, nullptr}};

// Files the lock module keeps beside a locked file (and so beside a redo log).
constexpr const char *kLockSuffixes[] = {".READLOCK", ".WRITELOCK", ".MULTILOCK", ".TMP"};

bool Undoable(DiskMode mode) { return mode == DISK_MODE_UNDOABLE || mode == DISK_MODE_UNDOABLE_APPEND; }

// Counts up to the entry with a null id, so every set must end with one. The result is 3 for
// kOpenPlain and 2 for kClosePlain.
int ButtonCount(const MsgButton *set) {
  int n = 0;
  while (set[n].id) n++;
  return n;
}

bool EndsWith(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  // The size test comes first, since for a shorter name the subtraction would wrap.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool IsLockFileName(const std::string &name) {
  for (const char *suffix : kLockSuffixes) {
    if (EndsWith(name, suffix)) return true;
  }
  // A lock being made: "<base>.t" and a five-digit process id.
  size_t dot = name.rfind(".t");
  // Two characters for ".t" and five digits make 7: "a.REDO.t01234" passes this test,
  // "a.REDO.t123" does not.
  if (dot == std::string::npos || name.size() - dot != 7) return false;
  for (size_t i = dot + 2; i < name.size(); i++) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string BaseName(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool Copy(char *out, size_t size, const std::string &value) {
  // The size includes the terminator, so a 16-byte buffer takes at most 15 characters. A value
  // that does not fit leaves the buffer unchanged.
  if (value.size() >= size) {
    Msg_Append("msg.disk.pathTooLong", "The path %s is too long.\n", value.c_str());
    return false;
  }
  memcpy(out, value.c_str(), value.size() + 1);
  return true;
}

// The redo directory for the disk: its own setting, else the general one; "" for none.
std::string RedoDirectory(const char *diskPath) {
  std::string key = std::string(diskPath) + ".redoLogDir";
  char *own = Disk_ConfigGetString(nullptr, key.c_str());
  // The general setting is read only if the disk's own one is absent. An own setting that comes
  // back as an empty string still wins and means no redo directory.
  char *value = own ? own : Disk_ConfigGetString(nullptr, "redoLogDir");
  std::string dir = value ? value : "";
  free(value);
  return dir;
}

// Opens the disk for writing, opens the redo log on top of it, locks the log and copies its data
// down. The log itself is not removed here; the caller does that after success, so a failed commit
// leaves it in place.
bool Commit(const char *diskPath, const char *redoPath, DiskMode mode, bool opening) {
  uint32_t poweron = opening ? uint32_t(DISK_OPEN_POWERON) : 0u;
  DiskNode *disk = Disk_Open(diskPath, DISK_OPEN_WRITEABLE | DISK_OPEN_LOCK | DISK_OPEN_WRITELOCK | poweron,
                             mode, nullptr);
  if (!disk) {
    // A second open without write access tells a disk that is merely read-only, which gets the
    // advice below, from one that cannot be opened at all.
    DiskNode *readable = Disk_Open(diskPath, DISK_OPEN_LOCK | poweron, mode, nullptr);
    if (!readable) return false;
    Msg_Append("msg.cowdisk.cantCommit",
               "Disk \"%s\" isn't writable.\nTo commit the changes, make it writable\nand power on again.\n",
               diskPath);
    Disk_Close(readable);
    return false;
  }
  DiskNode *redo = BigCOWDisk_OpenFromParent(redoPath, DISK_OPEN_WRITEABLE | poweron, disk, mode, nullptr);
  if (!redo || redo == DISK_NODE_FAILED) {
    Log_Message("Open of %s failed\n", redoPath);
    Disk_Close(disk);
    return false;
  }
  // Kept apart from the commit result, so that a lock failure returns without the commit message.
  bool locked = redo->lock(redoPath, redo, true, true);
  bool ok = locked && BigCOWDisk_Commit(redo);
  Disk_Close(redo);  // a redo log opened below a given parent leaves it to us
  Disk_Close(disk);
  if (!locked) return false;
  if (!ok) {
    Msg_Append("msg.disk.commitFailed", "Failed to commit \"%s\".\n", redoPath);
    return false;
  }
  return true;
}

}  // namespace

// Takes the first match in directory order. Disks are compared by device and inode, so another
// spelling of the path, or a hard link, still finds its log.
bool RedoDir_Find(const char *diskPath, const char *directory, char *path, size_t pathSize, bool *found) {
  *found = false;
  struct stat disk;
  if (stat(diskPath, &disk) != 0) {
    Msg_Append("msg.disk.filestat", "Cannot stat disk %s:\n%s.\n", diskPath, Msg_ErrnoText());
    return false;
  }
  DIR *d = opendir(directory);
  if (!d) {
    Msg_Append("msg.disk.badredodir", "Cannot open redo log directory %s:\n%s.\n", directory, Msg_ErrnoText());
    return false;
  }
  // For "a.dsk" this accepts both "a.dsk.REDO" and the generated form "a.dsk.REDO_" with six more
  // characters.
  const std::string prefix = BaseName(diskPath) + ".REDO";
  bool ok = true;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0 || IsLockFileName(name)) continue;
    std::string candidate = std::string(directory) + "/" + name;
    struct stat cs;
    // lstat does not follow links, so a symbolic link is passed over even when it points to a redo
    // log.
    if (lstat(candidate.c_str(), &cs) != 0 || !S_ISREG(cs.st_mode)) continue;
    COWDiskHeader h;
    // Ends the search with a failure instead of passing the entry over: reporting "not found"
    // would make the caller start a new log although this one may belong to the disk.
    if (!COWDisk_ReadHeader(candidate.c_str(), &h) || (h.flags & COW_FLAG_ROOT)) {
      Msg_Append("msg.disk.readredohdr", "Error opening redo log %s:\n%s.\n", candidate.c_str(),
                 "not a redo log");
      ok = false;
      break;
    }
    char *parent = COWDisk_ResolveParentName(candidate.c_str(), h.parentName);
    struct stat ps;
    // Both numbers are needed, because inode numbers repeat across file systems.
    bool same = parent && stat(parent, &ps) == 0 && ps.st_dev == disk.st_dev && ps.st_ino == disk.st_ino;
    // A log whose parent is gone belongs to no disk that can be opened: passed over, so
    // that it does not stop every other disk of the directory.
    if (!same) Log_Message("RedoDir_Find: %s is not a redo log of %s\n", candidate.c_str(), diskPath);
    free(parent);
    if (same) {
      // A match whose path does not fit the buffer turns into a failure, and found stays false.
      ok = Copy(path, pathSize, candidate);
      *found = ok;
      break;
    }
  }
  closedir(d);
  return ok;
}

bool Disk_HandleRedoLog(char *diskPath, size_t diskPathSize, char *redoPath, size_t redoPathSize,
                        DiskMode *mode, bool keep, bool opening) {
  // One set serves both the setting and the question, so an index means the same button in either
  // case.
  const MsgButton *set = opening ? (Undoable(*mode) ? kOpenUndoable : kOpenPlain)
                                 : (Undoable(*mode) ? kCloseUndoable : kClosePlain);
  std::string directory = RedoDirectory(diskPath);
  bool found = false;
  if (!directory.empty()) {
    char *full = File_FullPath(diskPath);
    if (!full) {
      Msg_Append("msg.disk.filestat", "Cannot stat disk %s:\n%s.\n", diskPath, Msg_ErrnoText());
      return false;
    }
    bool fits = Copy(diskPath, diskPathSize, full);
    free(full);
    if (!fits || !RedoDir_Find(diskPath, directory.c_str(), redoPath, redoPathSize, &found)) return false;
    if (!found) {
      std::string name = directory + "/" + BaseName(diskPath) + ".REDO_XXXXXX";
      // mkstemp replaces the six X characters in place, so it needs a writable, terminated buffer.
      std::vector<char> buffer(name.begin(), name.end());
      buffer.push_back('\0');
      // A unique name in a directory we only read: the file itself is made exclusively
      // when the redo log is created.
      int fd = mkstemp(buffer.data());
      if (fd < 0) {
        Msg_Append("msg.disk.mktempFailed", "Failed to make unique file name\"%s\": %s.\n", name.c_str(),
                   Msg_ErrnoText());
        return false;
      }
      close(fd);
      // Only the name is wanted. The empty file left in place would make the later exclusive
      // creation fail.
      unlink(buffer.data());
      // No log exists yet, so there is nothing to decide and the policy below is skipped.
      return Copy(redoPath, redoPathSize, buffer.data());
    }
  } else {
    if (!Copy(redoPath, redoPathSize, std::string(diskPath) + ".REDO")) return false;
    found = access(redoPath, F_OK) == 0;
    if (!found) return true;
  }
  // A negative count means the log could not be read. Zero means it holds no data, and it is then
  // discarded without a question unless keep is set.
  int64_t dataSectors = COWDisk_RedoLogDataSectors(redoPath);
  if (dataSectors < 0) return false;

  const char *action = nullptr;
  // The keep flag goes before everything else, even for an empty log. When opening, the mode set
  // here is changed to the append mode further down.
  if (keep) {
    if (opening) *mode = DISK_MODE_UNDOABLE;
    action = opening ? "append" : "keep";
  } else if (dataSectors == 0) {
    action = "discard";
  } else {
    char *undo = Disk_ConfigGetString(nullptr, "disk.undoAction");
    if (undo && *undo) {
      static const char *const kChoices[] = {"commit", "discard", "keep"};
      int choice = -1;
      for (int i = 0; i < 3; i++) {
        if (strcasecmp(undo, kChoices[i]) == 0) choice = i;
      }
      // Choice 2, "keep", depends on the set: it is Append when opening an undoable disk, Keep
      // when closing one and Cancel when opening a plain one. Closing a plain disk offers two
      // buttons, so 2 is out of range and the next branch applies.
      if (choice >= 0 && choice < ButtonCount(set)) {
        Log_Message("DISK: Using '%s' for undoable disk '%s'\n", undo, diskPath);
        action = set[choice].label;
      } else if (choice >= 0) {
        action = "cancel";  // the set offers no third action here
      } else {
        // An unknown word leaves the action unset, so the user is asked after all.
        Log_Warning("DISK: Bad undo-action '%s'\n", undo);
      }
    }
    free(undo);
    if (!action) {
      char *modeName = Disk_ModeName(*mode);
      int answer = opening ? Msg_Question(set, "msg.disk.redoLogExists", "A redo log for %s disk %s was found.\n",
                                          modeName, diskPath)
                           : Msg_Question(set, "msg.disk.redoLogAction",
                                          "Select an action for the redo log of %s disk %s.\n", modeName, diskPath);
      free(modeName);
      if (answer >= 0 && answer < ButtonCount(set)) {
        action = set[answer].label;
      } else {
        // Nobody answered: the choice that loses nothing.
        action = opening ? "cancel" : (Undoable(*mode) ? "keep" : "discard");
      }
    }
  }
  // Compared without case, since the action may be a button label such as "Append" or one of the
  // lower-case words above.
  if (strcasecmp(action, "append") == 0) {
    *mode = DISK_MODE_UNDOABLE_APPEND;
    return true;
  }
  if (strcasecmp(action, "keep") == 0) return true;
  if (strcasecmp(action, "commit") == 0) {
    if (!Commit(diskPath, redoPath, *mode, opening)) return false;
    // Goes on to the discard step, so the log is removed only after its data has reached the disk.
    action = "discard";
  }
  if (strcasecmp(action, "discard") == 0) {
    if (BigCOWDisk_Unlink(redoPath) != 0) {
      Msg_Append("msg.disk.cantRemove", "Cannot remove \"%s\": %s.\n", redoPath, Msg_ErrnoText());
      return false;
    }
    return true;
  }
  // Reached by cancel: the log stays, and the false result tells the caller not to go on.
  Msg_Append("msg.disk.cancelRedo", "Canceled redo operation.\n");
  return false;
}
