// Lock files: locks on shared files (virtual disks, configurations) that hold across
// processes and across hosts sharing the files over NFS.
//
// A lock is a small file beside the locked one, made atomically with link(2) and naming
// its owner by process id (and host, for remote files), so the lock of a process that
// died is recognised and removed. Above single lock files sits a reader/writer lock:
// readers listed in ".READLOCK", one writer holding ".WRITELOCK", ".MULTILOCK" guarding
// changes of the reader list. With "host.useFlock" the module uses flock(2) instead and
// keeps the descriptor of each lock until it is unlocked.
#pragma once

#include <cstddef>
#include <sys/vfs.h>

// Where the file system is asked for its type; tests point it elsewhere.
struct FileLockSeams {
  int (*statfs)(const char *path, struct statfs *out);
};
void FileLock_SetSeams(const FileLockSeams *seams);  // NULL restores the real one

bool File_IsLockingSupported(const char *path);
// 1 locked, 0 held by another live process, -1 error (message pending).
int File_CreateLockFile(const char *base, const char *suffix, const char *tempBase, bool local);
int FileLockCreateRetry(const char *base, const char *suffix, const char *tempBase, bool local);
int File_RemoveLockFile(const char *base, const char *suffix);
// 1 read, 0 missing, -1 error; host gets "" for a line without one.
int FileLockReadOwner(const char *base, const char *suffix, int *pid, char *host, size_t hostSize);
// 0 when the process exists.
int FileLockProcessAlive(int pid);
bool FileLockRemoveStale(const char *path);
void FileLockBadHostName(void);
bool FileLockDirectory(const char *path, char *base, size_t size);

// 1 locked, 0 busy, -1 error. base (optional) receives the lock base.
int File_Lock(const char *path, bool shared, char *base, size_t size);
// 1 unlocked, -1 error.
int File_Unlock(const char *path, bool shared, char *base, size_t size);

// Removes every "<name>.WRITELOCK" in the directory whose owner (on this host) is gone;
// the number removed, or -1 when the directory cannot be read.
int File_CleanStaleWriteLocks(const char *directory);
