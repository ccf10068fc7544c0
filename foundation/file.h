// Files: descriptor-level I/O with result codes (every disk file of the disk library
// goes through it), the texts of those codes, and file-name operations (working
// directory, absolute paths, splitting, free space, temporary files, replacement by
// rename, copies).
//
// Nothing here is fatal: failures come back as a result code, FALSE, NULL or -1, and the
// ones a user should read are appended as pending messages (Msg_Append) for the caller
// to show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum FileIOResult {
  FILEIO_SUCCESS = 0,
  FILEIO_ERROR = 1,  // errno holds the cause
  FILEIO_OPEN_ERROR_EXIST = 2,
  FILEIO_READ_ERROR_EOF = 3,
};

// Access bits of FileIO_Open.
enum : int {
  FILEIO_OPEN_ACCESS_READ = 1,
  FILEIO_OPEN_ACCESS_WRITE = 2,  // with READ: read and write
  FILEIO_OPEN_SYNC = 4,          // O_SYNC
  FILEIO_OPEN_DELETE_ASAP = 8,   // the name is removed right after the open
};

enum FileIOOpenAction {
  FILEIO_OPEN = 0,               // an existing file
  FILEIO_OPEN_EMPTY = 1,         // an existing file, truncated
  FILEIO_OPEN_CREATE = 2,        // created when missing
  FILEIO_OPEN_CREATE_SAFE = 3,   // a new file; an existing one gives FILEIO_OPEN_ERROR_EXIST
  FILEIO_OPEN_CREATE_EMPTY = 4,  // created, or an existing one truncated
};

enum FileIOSeekOrigin {
  FILEIO_SEEK_BEGIN = 0,
  FILEIO_SEEK_CURRENT = 1,
  FILEIO_SEEK_END = 2,
};

// Opens with permissions 0600. *fd is -1 unless the result is FILEIO_SUCCESS.
FileIOResult FileIO_Open(int *fd, const char *path, int access, FileIOOpenAction action);
// Full-length transfers, retried after EINTR; *done (optional) gets the bytes moved
// even on failure. A read that meets the end of the file first gives
// FILEIO_READ_ERROR_EOF.
FileIOResult FileIO_Read(int fd, void *buffer, size_t count, size_t *done);
FileIOResult FileIO_Write(int fd, const void *buffer, size_t count, size_t *done);
// The new position, or -1.
int64_t FileIO_Seek(int fd, int64_t offset, FileIOSeekOrigin whence);
FileIOResult FileIO_Close(int fd);
FileIOResult FileIO_Sync(int fd);
void FileIO_Invalidate(int *fd);
// The text of a result: the virtual machine's configuration may replace it under its
// id ("msg.file.error.*") while a QEL process is connected; FILEIO_ERROR gives the
// system's text for the current errno. The text stays valid until the next call.
const char *FileIO_MsgError(FileIOResult result);
const char *FileIO_ErrorEnglish(FileIOResult result);

bool File_Exists(const char *path);
bool File_IsFullPath(const char *path);
// The working directory, a copy owned by the caller, or NULL. A non-empty drive is logged
// (there are no drive letters here).
char *File_Cwd(const char *drive);
// The absolute form of the path (resolved when it exists), owned by the caller, or NULL.
char *File_FullPath(const char *path);
// Volume (always empty), directory up to and including the last "/", and the rest.
// Each output is optional and owned by the caller.
void File_SplitName(const char *path, char **volume, char **directory, char **base);
// Removes a symbolic link's target (a missing target is no error), then the path itself.
// 0 or -1 (errno set).
int File_Unlink(const char *path);
// One line without its newline into buffer: the line's length + 1, 0 at the end of the
// file with nothing read, -1 when the line has more than size - 2 characters.
int File_ReadLine(FILE *stream, char *buffer, size_t size);
// Free bytes for the path, or for its nearest existing ancestor; -1 on failure.
int64_t File_GetFreeSpace(const char *path);
// TRUE on NFS and SMB file systems.
bool File_IsRemote(const char *path);
// Puts newFile in place of target: target's permission bits, newFile synced, rename,
// directory synced.
bool File_Replace(const char *target, const char *newFile);
// Creates "<prefix><n>" (prefix in the temporary directory unless it is absolute) for the
// first n from 0 that is free, read-write, mode 0600. Returns the descriptor and hands
// the name (owned by the caller) through *name, or -1.
int File_MakeTemp(const char *prefix, char **name);
bool File_CopyFromFdToFd(int source, int destination);
// Creates path as a new file; when it exists, asks the user Retry, Overwrite or Cancel
// (Cancel gives FILEIO_OPEN_ERROR_EXIST).
FileIOResult File_CreatePrompt(int *fd, const char *path, int access);
bool File_CopyFromFdToName(int source, const char *path);
bool File_CopyFromNameToName(const char *sourcePath, const char *path);
