// Hostinfo: facts about the host and this process.
//
// Host name, processor count, memory sizes and the memory advice for a new virtual
// machine, kernel version, temporary directory, user, the running program's path, a
// monotonic microsecond clock, and the preparation of a child before exec. Failures come
// back as -1, NULL or FALSE with a message; only a missing clock, kernel version,
// program path or memory figure for the advice is fatal ("F(638)").
#pragma once

#include <cstdint>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/utsname.h>

// Microseconds that never go backwards: forward jumps of the wall clock pass through,
// backward steps are absorbed.
int64_t Hostinfo_SystemTimerUS(void);
// Wall-clock microseconds; *zoneMinutesEast (optional) the local offset from UTC.
bool Hostinfo_GetTimeOfDay(int64_t *timeUS, int32_t *zoneMinutesEast);

// Canonical host name, kept by the module (not a copy), or NULL.
const char *Hostinfo_HostName(void);
int32_t Hostinfo_NumCPUs(void);
// first is always 128; total (rounded up to the memory module size) and free in 4 KB pages.
bool Hostinfo_GetMemoryInfoInPages(uint32_t *firstPage, uint64_t *totalPages, uint64_t *freePages);
bool Hostinfo_GetMemoryMB(uint32_t *totalMB, uint32_t *swapMB);
void Hostinfo_GetMemoryAdvice(uint32_t *minMB, uint32_t *maxMB, uint32_t *recommendedMB);

// Component 0 major, 1 minor, 2 patch of the kernel release (others 0).
int32_t Hostinfo_OSVersion(int i);
bool Hostinfo_OSIsSMP(void);
const char *Hostinfo_OSVersionString(void);

// A writable temporary directory, owned by the caller, or NULL.
char *Hostinfo_GetTmpDir(bool useSetting);
bool Hostinfo_IsWritableDir(const char *path);

// Keeps the first non-NULL name it is given and returns the kept one.
const char *Hostinfo_ProgramName(const char *name);
// Login name of the real user id, owned by the caller, or NULL.
char *Hostinfo_GetUser(void);
// Path of the running program, owned by the caller.
char *Hostinfo_Fullpath(void);

// In a forked child before exec: default signal actions, descriptors from 3 up closed,
// I/O privilege back to 0. Never panics; ends the child with _exit(127) when the state
// cannot be reset.
void Hostinfo_ResetProcessState(void);
// /bin/sh -c command in a child. The command is a shell command line: a caller that
// builds it from values quotes each value as one word. 1 for a NULL command, -1 when fork fails (message
// pending); without wait 0, with wait the raw wait status (or -1).
int Hostinfo_Execute(const char *command, bool wait);
// Children that nobody waits for (Hostinfo_Execute without wait, the launched console)
// are handed here so they do not stay as zombies; children whose starter waits for them
// are never named here, so their status stays theirs. At most HOSTINFO_MAX_UNWAITED are
// remembered at once (a further one is logged and left to the process's end).
constexpr int HOSTINFO_MAX_UNWAITED = 64;
void Hostinfo_ReapLater(pid_t pid);
// Collects every remembered child that has ended, without blocking; the number
// collected. The poll loop calls it on every pass.
int Hostinfo_ReapChildren(void);
void Hostinfo_LogMemUsage(void);
// Reads the hypervisor guest channel's version port. Faults outside a virtual machine:
// run it under the probe guard only.
uint32_t Hostinfo_ProbeGuestPort(void);

// Platform seam: where the module reads the host's state from. Tests point it at fixture
// files and a fake clock; Hostinfo_SetSeams(NULL) restores the real host. Setting seams
// also forgets every cached answer (processor count, kernel version, installed path,
// host name) and re-anchors the monotonic clock at its next reading.
struct HostinfoSeams {
  const char *cpuinfoPath;          // "/proc/cpuinfo"
  const char *meminfoPath;          // "/proc/meminfo"
  const char *statmPath;            // "/proc/self/statm"
  const char *installedConfigPath;  // "/etc/halvex/config"
  int (*getTimeOfDay)(struct timeval *tv);
  int (*uname)(struct utsname *name);
  // Settings the memory advice and the temporary directory read, in the preference
  // module's style (default, key): the preferences "hostMem" and "tmpDirectory" and the
  // virtual machine's configuration values. A NULL slot answers the default.
  int32_t (*getPreferenceLong)(int32_t defaultValue, const char *key);
  char *(*getPreferenceString)(const char *defaultValue, const char *key);  // caller frees
  int32_t (*getConfigLong)(int32_t defaultValue, const char *key);
  double (*getConfigDouble)(double defaultValue, const char *key);
};
void Hostinfo_SetSeams(const HostinfoSeams *seams);
// The seams in force (the real host's unless a test replaced them).
const HostinfoSeams *Hostinfo_GetSeams(void);
