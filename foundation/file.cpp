// Files and file I/O.
#include "foundation/file.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"

namespace {

// Wraps POSIX file calls in two layers. The FileIO functions work on descriptors and return a
// FileIOResult; the File functions build on them, or on the system calls directly, for paths,
// copies, temporary files and replacement. Copying by name runs from File_CopyFromNameToName
// through File_CopyFromFdToName and File_CreatePrompt down to File_CopyFromFdToFd, and each layer
// appends its own message when its step fails. For FILEIO_ERROR the cause travels only in errno,
// so FileIO_MsgError has to be called before anything else can change errno.
constexpr const char *kTag = "F(779)";
// getcwd and the joined paths stay below PATH_MAX with room for the terminator.
constexpr size_t kPathSize = 4095;
// Link targets longer than this are refused rather than cut: a cut target names
// another file.
constexpr size_t kLinkTargetSize = 1024;
constexpr size_t kCopyPiece = 1024;
// File_IsRemote compares these with f_type from statfs; a file system with another type number
// counts as local.
constexpr long kNfsMagic = 0x6969;
constexpr long kSmbMagic = 0x517B;

// The English text is both the fallback and the default handed to the configuration lookup under
// id.
struct FileResultText {
  const char *english;
  const char *id;
};
// Indexed by the numeric value of FileIOResult, so the order must follow that enum. The null id is
// never looked up, because FileIO_MsgError handles FILEIO_ERROR before it reaches the table.
constexpr std::array<FileResultText, 4> kResultTexts = {{
    {"Success", "msg.file.error.SUCCESS"},
    {"Generic error", nullptr},  // the system's text for errno
    {"The file already exists", "msg.file.error.OPEN_ERROR_EXIST"},
    {"Tried to read beyond the end of the file", "msg.file.error.READ_ERROR_EOF"},
}};
constexpr FileResultText kUnknownResult = {"Error message not implemented", "msg.file.error.notImplemented"};

// Indexed by FileIOOpenAction, so a new action needs its entry at the same position. FileIO_Open
// adds the access mode to these flags.
constexpr std::array<int, 5> kActionFlags = {
    0,                  // FILEIO_OPEN
    O_TRUNC,            // FILEIO_OPEN_EMPTY
    O_CREAT,            // FILEIO_OPEN_CREATE
    O_CREAT | O_EXCL,   // FILEIO_OPEN_CREATE_SAFE
    O_CREAT | O_TRUNC,  // FILEIO_OPEN_CREATE_EMPTY
};

// The order gives the answers their numbers: Retry is 0 and Overwrite is 1, as in
// FileCreateAnswer. The null pair ends the list.
constexpr MsgButton kCreatePromptButtons[] = {
    {"button.File.CreatePrompt.retry", "Retry"},
    {"button.File.CreatePrompt.overwrite", "Overwrite"},
    {"button.File.CreatePrompt.cancel", "Cancel"},
    {nullptr, nullptr},
};
// Cancel has no name here because File_CreatePrompt treats every answer other than these two as a
// cancel.
enum FileCreateAnswer { FILE_CREATE_RETRY = 0, FILE_CREATE_OVERWRITE = 1 };

// The copy comes from strdup, so the caller releases it with free. On NULL only the log names the
// function that asked.
char *FileDup(const char *text, const char *who) {
  char *copy = strdup(text);
  if (!copy) Log_Message("%s: Couldn't strdup\n", who);
  return copy;
}

// The directory part of path ("." when there is none), for syncing it after a rename.
std::string FileDirectoryOf(const char *path) {
  // "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". The root needs its own case, since
  // cutting at the first character would leave an empty name.
  const char *slash = strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, slash - path);
}

}  // namespace

FileIOResult FileIO_Open(int *fd, const char *path, int access, FileIOOpenAction action) {
  *fd = -1;
  // Must come before kActionFlags is indexed; a refused action opens nothing and leaves *fd at -1.
  if (action < 0 || (size_t)action >= kActionFlags.size()) {
    errno = EINVAL;
    return FILEIO_ERROR;
  }
  int flags;
  // Access without either bit falls through to read-only.
  if ((access & FILEIO_OPEN_ACCESS_READ) && (access & FILEIO_OPEN_ACCESS_WRITE)) {
    flags = O_RDWR;
  } else if (access & FILEIO_OPEN_ACCESS_WRITE) {
    flags = O_WRONLY;
  } else {
    flags = O_RDONLY;
  }
  if (access & FILEIO_OPEN_SYNC) flags |= O_SYNC;
  flags |= kActionFlags[action];

  // The mode matters only when this call creates the file; an existing file keeps its permissions.
  int opened = open(path, flags, 0600);
  if (opened < 0) return errno == EEXIST ? FILEIO_OPEN_ERROR_EXIST : FILEIO_ERROR;
  // The open descriptor keeps the data alive after the name is gone, and the space is released
  // when the last descriptor closes.
  if ((access & FILEIO_OPEN_DELETE_ASAP) && unlink(path) != 0) {
    // close may overwrite errno, and the caller needs the reason unlink failed.
    int saved = errno;
    close(opened);
    errno = saved;
    return FILEIO_ERROR;
  }
  *fd = opened;
  return FILEIO_SUCCESS;
}

// Loops because read may deliver less than asked. With 300 bytes left and a count of 1024, the
// first pass gets 300, the second gets 0, and the result is FILEIO_READ_ERROR_EOF with *done at
// 300. A count of 0 succeeds without touching the descriptor.
FileIOResult FileIO_Read(int fd, void *buffer, size_t count, size_t *done) {
  char *p = static_cast<char *>(buffer);
  size_t got = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (got < count) {
    ssize_t n = read(fd, p + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = FILEIO_ERROR;
      break;
    }
    if (n == 0) {
      result = FILEIO_READ_ERROR_EOF;
      break;
    }
    got += (size_t)n;
  }
  if (done) *done = got;
  return result;
}

// A short write is not an error: the loop goes on from p + put until all bytes are taken or a
// write fails.
FileIOResult FileIO_Write(int fd, const void *buffer, size_t count, size_t *done) {
  const char *p = static_cast<const char *>(buffer);
  size_t put = 0;
  FileIOResult result = FILEIO_SUCCESS;
  while (put < count) {
    ssize_t n = write(fd, p + put, count - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = FILEIO_ERROR;
      break;
    }
    if (n == 0) {
      // A write that takes nothing would loop for ever.
      errno = EIO;
      result = FILEIO_ERROR;
      break;
    }
    put += (size_t)n;
  }
  if (done) *done = put;
  return result;
}

// Translates the origin explicitly, so the enum's values need not match the system's SEEK
// constants.
int64_t FileIO_Seek(int fd, int64_t offset, FileIOSeekOrigin whence) {
  int how;
  switch (whence) {
    case FILEIO_SEEK_BEGIN: how = SEEK_SET; break;
    case FILEIO_SEEK_CURRENT: how = SEEK_CUR; break;
    case FILEIO_SEEK_END: how = SEEK_END; break;
    default: errno = EINVAL; return -1;
  }
  return lseek(fd, (off_t)offset, how);
}

// A failed close is not retried: Linux frees the descriptor even when it reports EINTR, so a
// second close could hit a file that has since received the same number.
FileIOResult FileIO_Close(int fd) { return close(fd) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR; }

FileIOResult FileIO_Sync(int fd) { return fsync(fd) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR; }

void FileIO_Invalidate(int *fd) { *fd = -1; }

// Takes the text straight from the table, without errno or the configuration, and a value outside
// the table gets the text of kUnknownResult.
const char *FileIO_ErrorEnglish(FileIOResult result) {
  if (result >= 0 && (size_t)result < kResultTexts.size()) return kResultTexts[result].english;
  return kUnknownResult.english;
}

// The buffer belongs to the thread and is rewritten by each call, so two results cannot be used in
// one format call; copy the first if both are needed.
const char *FileIO_MsgError(FileIOResult result) {
  static thread_local std::string text;
  if (result == FILEIO_ERROR) {
    text = strerror(errno);
    return text.c_str();
  }
  const FileResultText &entry =
      (result >= 0 && (size_t)result < kResultTexts.size()) ? kResultTexts[result] : kUnknownResult;
  text = entry.english;
  const LogHooks *hooks = Log_GetHooks();
  // The hook's string is ours to free. NULL means there is no replacement, and the English text
  // assigned above stays.
  if (hooks->qelConnected()) {
    char *value = hooks->configGetString(entry.english, entry.id);
    if (value) text = value;
    free(value);
  }
  return text.c_str();
}

// stat follows links, so a dangling link counts as missing, and so does a path that cannot be
// reached for lack of permission.
bool File_Exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool File_IsFullPath(const char *path) { return path && path[0] == '/'; }

char *File_Cwd(const char *drive) {
  if (drive && drive[0]) Log_Message("Drive letter %s on Linux?\n", drive);
  char buffer[kPathSize];
  if (!getcwd(buffer, sizeof buffer)) {
    // Taken once before reporting, so that the message and the log line give the same cause.
    const char *why = strerror(errno);
    Msg_Append("msg.filePosix.getcwd", "Unable to retrieve the current working directory:\n%s\n\n", why);
    Log_Message("%s:%d getcwd() failed:%s\n", kTag, __LINE__, why);
    return nullptr;
  }
  return FileDup(buffer, "File_Cwd");
}

// NULL or an empty path means the working directory. An absolute path is copied as it stands; only
// a relative one goes through realpath. In "/home/u", "../x" is joined to "/home/u/../x" and
// becomes "/home/x" if that exists, otherwise the joined form is returned.
char *File_FullPath(const char *path) {
  if (!path || !path[0]) return File_Cwd(nullptr);
  if (File_IsFullPath(path)) return FileDup(path, "File_FullPath");
  char *cwd = File_Cwd(nullptr);
  if (!cwd) return nullptr;
  char joined[kPathSize];
  int n = snprintf(joined, sizeof joined, "%s/%s", cwd, path);
  free(cwd);
  // snprintf returns the length it wanted, so a value of sizeof joined or more means the path was
  // cut and must not be used.
  if (n < 0 || (size_t)n >= sizeof joined) {
    Log_Message("File_FullPath: Couldn't snprintf\n");
    return nullptr;
  }
  char resolved[PATH_MAX];
  return FileDup(realpath(joined, resolved) ? resolved : joined, "File_FullPath");
}

// "/a/b.txt" splits into "", "/a/" and "b.txt"; "b.txt" has an empty directory, and "/a/" has an
// empty base. Directory followed by base always spells the original path.
void File_SplitName(const char *path, char **volume, char **directory, char **base) {
  const char *slash = strrchr(path, '/');
  size_t dirLength = slash ? (size_t)(slash - path) + 1 : 0;
  if (volume) *volume = strdup("");
  if (directory) *directory = strndup(path, dirLength);
  if (base) *base = strdup(path + dirLength);
}

// The target goes first, so if it cannot be removed the link is still there for another attempt.
// Only one level is followed: a target that is itself a link is removed as a link.
int File_Unlink(const char *path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[kLinkTargetSize];
    ssize_t n = readlink(path, target, sizeof target);
    if (n < 0) return -1;
    // readlink cuts silently and adds no terminator. A full buffer may therefore be a cut name,
    // and the terminator below needs the spare byte.
    if ((size_t)n >= sizeof target) {
      errno = ENAMETOOLONG;
      return -1;
    }
    target[n] = '\0';
    // A relative target means what the link means: relative to the link's directory.
    std::string resolved = target;
    // For "/d/l" pointing to "f" this gives "/d/f". A path without "/" needs no prefix, since link
    // and target are then both relative to the working directory.
    if (target[0] != '/' && strchr(path, '/')) resolved = FileDirectoryOf(path) + "/" + target;
    if (unlink(resolved.c_str()) != 0 && errno != ENOENT) return -1;
  }
  return unlink(path) == 0 ? 0 : -1;
}

// Returning length + 1 keeps an empty line (1) apart from the end of the file (0).
int File_ReadLine(FILE *stream, char *buffer, size_t size) {
  if (size < 2) return -1;
  size_t length = 0;
  int c;
  while ((c = getc(stream)) != EOF) {
    if (c == '\n') {
      buffer[length] = '\0';
      return (int)length + 1;
    }
    // With size 10, eight characters fit and a ninth gives -1. That character is already consumed
    // and the rest of the line stays in the stream, so the next call would start in mid-line.
    if (length >= size - 2) return -1;
    buffer[length++] = (char)c;
  }
  // A read error is not an end of file.
  if (ferror(stream)) return -1;
  buffer[length] = '\0';
  // A last line without a newline still counts as a line.
  return length == 0 ? 0 : (int)length + 1;
}

int64_t File_GetFreeSpace(const char *path) {
  char *full = File_FullPath(path);
  if (!full) return -1;
  std::string probe = full;
  free(full);
  struct statfs sf;
  // Climbs while the path does not exist: "/a/b/c", "/a/b", "/a", "/". Another error, or a failure
  // at "/", ends the search.
  while (statfs(probe.c_str(), &sf) != 0) {
    if (errno != ENOENT || probe == "/") {
      Log_Message("File_GetFreeSpace: Couldn't statfs\n");
      return -1;
    }
    // The full path is absolute, so there is always a "/" to cut at.
    size_t slash = probe.find_last_of('/');
    // Cutting at position 0 would leave an empty string, so the root keeps its one character.
    probe.resize(slash == 0 ? 1 : slash);
  }
  // f_bavail counts the blocks open to unprivileged users, which can be fewer than all free
  // blocks. Both factors are widened before the product.
  return (int64_t)sf.f_bavail * (int64_t)sf.f_bsize;
}

bool File_IsRemote(const char *path) {
  struct statfs sf;
  // A path that cannot be examined is reported as local.
  if (statfs(path, &sf) != 0) return false;
  return sf.f_type == kNfsMagic || sf.f_type == kSmbMagic;
}

bool File_Replace(const char *target, const char *newFile) {
  // Work on a descriptor, not the name, so a link planted in a shared directory is not
  // followed; the data must be on disk before the name points at it.
  int fd = open(newFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Msg_Append("msg.filePosix.replaceRenameFailed", "Failed to rename \"%s\" to \"%s\": %s\n", newFile,
               target, strerror(errno));
    return false;
  }
  struct stat st;
  // The mask drops the file-type bits and keeps the permissions with set-user-id, set-group-id and
  // sticky. When target cannot be examined, for example because it does not exist yet, newFile
  // keeps its own mode.
  if (stat(target, &st) == 0 && fchmod(fd, st.st_mode & 07777) != 0) {
    Msg_Append("msg.filePosix.replaceChmodFailed",
               "Failed to duplicate file permissions from \"%s\" to \"%s\": %s\n", target, newFile,
               strerror(errno));
    close(fd);
    return false;
  }
  if (fsync(fd) != 0) {
    Msg_Append("msg.filePosix.replaceSyncFailed", "Failed to write \"%s\" to disk: %s\n", newFile,
               strerror(errno));
    close(fd);
    return false;
  }
  close(fd);
  // rename swaps the name in one step, so a reader of target sees either the old file or the new
  // one. Both paths must lie on the same file system.
  if (rename(newFile, target) != 0) {
    Msg_Append("msg.filePosix.replaceRenameFailed", "Failed to rename \"%s\" to \"%s\": %s\n", newFile,
               target, strerror(errno));
    return false;
  }
  // The rename itself is stored in the directory, hence this second sync. The replacement has
  // already happened by now, so a failure here is logged and does not change the result.
  int dir = open(FileDirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    if (fsync(dir) != 0) Log_Message("File_Replace: cannot sync the directory of %s: %s\n", target, strerror(errno));
    close(dir);
  }
  return true;
}

int File_MakeTemp(const char *prefix, char **name) {
  *name = nullptr;
  std::string base;
  if (File_IsFullPath(prefix)) {
    base = prefix;
  } else {
    char *tmp = Hostinfo_GetTmpDir(true);
    if (!tmp) return -1;
    base = std::string(tmp) + "/" + prefix;
    free(tmp);
  }
  // With "x0" and "x1" taken, "x2" is created. O_EXCL makes the check and the creation one step,
  // so two processes cannot end up with the same file.
  for (unsigned n = 0;; n++) {
    std::string candidate = base + std::to_string(n);
    int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      Log_Message("Created the %s temporary file.\n", candidate.c_str());
      *name = strdup(candidate.c_str());
      // Without its name the caller could never remove the file, so it is deleted here.
      if (!*name) {
        unlink(candidate.c_str());
        close(fd);
        return -1;
      }
      return fd;
    }
    // Only a taken name moves on to the next number; any other error would repeat for each
    // candidate.
    if (errno != EEXIST || n == UINT_MAX) {
      Msg_Append("msg.util.maketempfile.openFailed", "Failed to create temporary file \"%s\": %s.\n",
                 candidate.c_str(), strerror(errno));
      return -1;
    }
  }
}

// Copies from the current position of source to its end and closes neither descriptor.
bool File_CopyFromFdToFd(int source, int destination) {
  char buffer[kCopyPiece];
  for (;;) {
    size_t got = 0;
    FileIOResult read = FileIO_Read(source, buffer, sizeof buffer, &got);
    if (read != FILEIO_SUCCESS && read != FILEIO_READ_ERROR_EOF) {
      Msg_Append("msg.File.CopyFromFdToFd.read.failure", "Read error: %s.\n\n", FileIO_MsgError(read));
      return false;
    }
    // The last piece arrives together with the end-of-file result, so it is written before that
    // result is acted on. 2500 bytes go as 1024, 1024 and 452.
    if (got > 0) {
      FileIOResult write = FileIO_Write(destination, buffer, got, nullptr);
      if (write != FILEIO_SUCCESS) {
        Msg_Append("msg.File.CopyFromFdToFd.write.failure", "Write error: %s.\n\n", FileIO_MsgError(write));
        return false;
      }
    }
    if (read == FILEIO_READ_ERROR_EOF) return true;
  }
}

FileIOResult File_CreatePrompt(int *fd, const char *path, int access) {
  // The caller may pass 0; the file is opened for writing in any case.
  access |= FILEIO_OPEN_ACCESS_WRITE;
  for (;;) {
    // Retry comes back here, so the question is repeated until the name is free, the open fails
    // otherwise or the user gives another answer.
    FileIOResult result = FileIO_Open(fd, path, access, FILEIO_OPEN_CREATE_SAFE);
    if (result != FILEIO_OPEN_ERROR_EXIST) return result;
    int answer = Msg_Question(kCreatePromptButtons, "msg.File.CreatePrompt.question",
                              "The '%s' file that Halvex Remote Console was about to create already exists.\n\n"
                              "To allow Halvex Remote Console to overwrite the content of the file,\n"
                              "please click Overwrite.\n\n"
                              "To allow Halvex Remote Console to retry the operation after\n"
                              "you have moved the file to another location,\n"
                              "please click Retry.\n\n"
                              "To cancel the operation, please click Cancel.\n",
                              path);
    // This action also creates, so it still works if the file was moved away while the question
    // was open.
    if (answer == FILE_CREATE_OVERWRITE) return FileIO_Open(fd, path, access, FILEIO_OPEN_CREATE_EMPTY);
    if (answer != FILE_CREATE_RETRY) return FILEIO_OPEN_ERROR_EXIST;
  }
}

bool File_CopyFromFdToName(int source, const char *path) {
  int destination;
  FileIOResult created = File_CreatePrompt(&destination, path, 0);
  if (created != FILEIO_SUCCESS) {
    Msg_Append("msg.File.CopyFromFdToName.create.failure", "Unable to create a new '%s' file: %s.\n\n", path,
               FileIO_MsgError(created));
    return false;
  }
  // The destination is closed whatever the copy returned, and what was written so far stays on
  // disk. source remains open for the caller.
  bool copied = File_CopyFromFdToFd(source, destination);
  FileIOResult closed = FileIO_Close(destination);
  // Some file systems report a failed write only at close, so this failure makes the whole copy
  // fail.
  if (closed != FILEIO_SUCCESS) {
    Msg_Append("msg.File.CopyFromFdToName.close.failure", "Unable to close the '%s' file: %s.\n\n", path,
               FileIO_MsgError(closed));
    return false;
  }
  return copied;
}

bool File_CopyFromNameToName(const char *sourcePath, const char *path) {
  // The source is opened first so that a missing source leaves no empty destination.
  int source;
  FileIOResult opened = FileIO_Open(&source, sourcePath, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
  if (opened != FILEIO_SUCCESS) {
    Msg_Append("msg.File.CopyFromNameToName.open.failure", "Unable to open the '%s' file for read access: %s.\n\n",
               sourcePath, FileIO_MsgError(opened));
    return false;
  }
  // source is closed below on success and on failure alike; the inner functions leave it open.
  bool copied = File_CopyFromFdToName(source, path);
  FileIOResult closed = FileIO_Close(source);
  if (closed != FILEIO_SUCCESS) {
    Msg_Append("msg.File.CopyFromNameToName.close.failure", "Unable to close the '%s' file: %s.\n\n", sourcePath,
               FileIO_MsgError(closed));
    return false;
  }
  return copied;
}
