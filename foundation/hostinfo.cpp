// Host information.
#include "foundation/hostinfo.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <string>
#include <sys/io.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/msg.h"
#include "foundation/confighooks.h"
#include "foundation/dictionary.h"
#include "foundation/log.h"
#include "foundation/panic.h"
#include "foundation/preference.h"
#include "foundation/util.h"

namespace {

// Reports facts about the host, such as the clock, processors, memory, kernel version, user and
// program path, and starts and collects child processes. Several readings go through
// hostinfo.seams, a table of paths and functions that Hostinfo_SetSeams can replace. Answers that
// are costly or must stay stable are cached in the same hostinfo object, and replacing the seams
// clears them all except the program name. Hostinfo_Execute forks, cleans the child with
// Hostinfo_ResetProcessState and either waits or hands the pid to Hostinfo_ReapLater. Such a child
// is collected only when Hostinfo_ReapChildren is called later.
constexpr const char *kTag = "F(638)";
// /proc files are small; a bound keeps a hostile or broken fixture from eating memory.
constexpr size_t kMaxProcFile = 1 << 20;
// Larger than any real clock reading, so the first call of Hostinfo_SystemTimerUS always lands in
// its adjustment branch.
constexpr int64_t kTimerUnset = 0x3FFFFFFFFFFFFFFF;
// The hypervisor guest channel: port and command magic are fixed by that channel.
constexpr uint16_t kGuestChannelPort = 0x5658;
constexpr uint32_t kGuestChannelMagic = 0x564D5868;
constexpr uint32_t kGuestChannelGetVersion = 10;

// Gives gettimeofday the one-argument shape that the seam is called with.
int HostinfoGetTimeOfDay(struct timeval *tv) { return gettimeofday(tv, nullptr); }
// Asks for the hook table at each call, so nothing is fetched when kRealHost is built.
int32_t HostinfoConfigLong(int32_t defaultValue, const char *key) { return ConfigHooks_Get()->getLong(defaultValue, key); }
double HostinfoConfigDouble(double defaultValue, const char *key) { return ConfigHooks_Get()->getDouble(defaultValue, key); }

// Initialized by position, so the entries must stay in the field order of HostinfoSeams.
constexpr HostinfoSeams kRealHost = {
    "/proc/cpuinfo",         "/proc/meminfo",         "/proc/self/statm",   "/etc/halvex/config",
    HostinfoGetTimeOfDay,    ::uname,                 Preference_GetLong,   Preference_GetString,
    HostinfoConfigLong,      HostinfoConfigDouble,
};

// Holds the seams together with everything derived from them, so that one assignment in
// Hostinfo_SetSeams resets both.
struct HostinfoState {
  HostinfoSeams seams = kRealHost;
  // Hostinfo_SystemTimerUS
  int64_t timerBase = 0;
  int64_t timerOffset = 0;
  int64_t timerLast = kTimerUnset;
  // 0 means not counted yet; a failed count is not stored.
  int32_t numCPUs = 0;
  bool osParsed = false;
  int32_t osVersion[3] = {};
  std::string osRelease;
  bool osSMP = false;
  // Set before the lookup, so a failed lookup is remembered too and a slow resolver is asked only
  // once.
  bool hostNameLooked = false;
  std::string hostName;
  bool hostNameFound = false;
  // Allocated by Hostinfo_ProgramName and carried over when the seams change.
  char *programName = nullptr;
  bool fullpathLogged = false;
  bool installedLoaded = false;
  Dictionary *installed = nullptr;
};
HostinfoState hostinfo;

// Returns true once the file could be opened, even when it turns out empty; callers have to check
// the content. Reading stops at the end, on an error or when the bound is reached.
bool HostinfoReadFile(const char *path, std::string &out) {
  FILE *f = fopen(path, "re");
  if (!f) return false;
  out.clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out.size() < kMaxProcFile) out.append(buf, n);
  fclose(f);
  return true;
}

// The number after "key" in /proc/meminfo: blanks skipped, a digit required.
bool HostinfoMeminfoField(const std::string &text, const char *key, uint64_t *value) {
  size_t at = 0;
  size_t keyLen = strlen(key);
  // Accepts the key only at the start of a line, so a longer name that merely ends in the key does
  // not match.
  while ((at = text.find(key, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') break;
    at += keyLen;
  }
  *value = 0;
  if (at == std::string::npos) return false;
  const char *p = text.c_str() + at + keyLen;
  while (*p == ' ' || *p == '\t') p++;
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  // The p check above is needed because strtoull itself would accept a sign. ERANGE marks a number
  // too large for 64 bits, and *value then stays 0.
  unsigned long long v = strtoull(p, nullptr, 10);
  if (errno == ERANGE) return false;
  *value = v;
  return true;
}

// Root rights around one call when we have them to get; back to the previous
// effective user right after. Reading our own executable needs them when the program
// runs set-user-id.
struct HostinfoRootScope {
  uid_t before = geteuid();
  // switched stays false when we are already root or may not become root, and the destructor then
  // does nothing.
  bool switched = before != 0 && seteuid(0) == 0;
  ~HostinfoRootScope() {
    if (switched && seteuid(before) != 0) PANIC_PANIC(kTag);  // keeping root would be worse
  }
};

bool IsGroupMember(gid_t gid) {
  int n = getgroups(0, nullptr);
  if (n < 0) {
    Log_Message("IsGroupMember: Couldn't getgroups\n");
    return false;
  }
  // A size of 0 would make getgroups return only the count; the extra element keeps the second
  // call a real query even for a process without supplementary groups.
  std::vector<gid_t> groups((size_t)n + 1);
  n = getgroups((int)groups.size(), groups.data());
  if (n < 0) {
    Log_Message("IsGroupMember: Couldn't getgroups\n");
    return false;
  }
  for (int i = 0; i < n; i++)
    if (groups[(size_t)i] == gid) return true;
  return false;
}

// Fills the version fields once for the three accessors below. A kernel whose version cannot be
// read or parsed ends in PANIC_NOT_IMPLEMENTED.
void HostinfoParseOS() {
  if (hostinfo.osParsed) return;
  struct utsname u;
  if (hostinfo.seams.uname(&u) < 0) {
    Log_Warning("Unable to get host OS version (uname): %s\n", strerror(errno));
    PANIC_NOT_IMPLEMENTED(kTag);
  }
  char rest[sizeof u.release];
  rest[0] = '\0';
  int32_t *v = hostinfo.osVersion;
  // "5.15.0-91-generic" gives 5, 15 and 0 with "-91-generic" in rest. Three conversions are
  // enough, so a plain "5.15.0" passes. rest is as large as the source string, so the unbounded %s
  // fits.
  if (sscanf(u.release, "%d.%d.%d%s", &v[0], &v[1], &v[2], rest) < 3) {
    Log_Warning("Unable to parse host OS version string: %s\n", u.release);
    PANIC_NOT_IMPLEMENTED(kTag);
  }
  hostinfo.osRelease = u.release;
  char first[sizeof u.version], second[sizeof u.version];
  // True only when the second word is exactly SMP, as in "#1 SMP PREEMPT".
  hostinfo.osSMP = sscanf(u.version, "%s %s", first, second) == 2 && strcmp(second, "SMP") == 0;
  hostinfo.osParsed = true;
}

// The path an installation records in the system configuration, or NULL.
const char *HostinfoInstalledPath() {
  const char *path = hostinfo.seams.installedConfigPath;
  // Only a file that could be opened is marked as loaded; a missing one is tried again, and logged
  // again, at the next call.
  if (!hostinfo.installedLoaded) {
    // Never waits: the load that follows refuses what is not a regular file.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      Log_Message("Unknown installed pathname: Cannot open %s (%s)\n", path, strerror(errno));
      return nullptr;
    }
    close(fd);
    hostinfo.installed = Dictionary_Create();
    Dictionary_Load(hostinfo.installed, path, DICT_SOURCE_FILE);
    hostinfo.installedLoaded = true;
  }
  if (Dictionary_GetBool(hostinfo.installed, false, "ignoreFulPath")) return nullptr;
  // The dictionary is freed by Hostinfo_SetSeams, so a caller who keeps the path copies it, as
  // Hostinfo_Fullpath does.
  return Dictionary_GetAsString(hostinfo.installed, "halvex.fullpath");
}

}  // namespace

// NULL brings back the real host. The table is copied, but the path strings it points to are not,
// so they must outlive its use.
void Hostinfo_SetSeams(const HostinfoSeams *seams) {
  char *programName = hostinfo.programName;  // argv[0] is not the host's state
  if (hostinfo.installed) Dictionary_Free(hostinfo.installed);
  hostinfo = HostinfoState{};
  hostinfo.programName = programName;
  if (seams) hostinfo.seams = *seams;
}

const HostinfoSeams *Hostinfo_GetSeams(void) { return &hostinfo.seams; }

// A microsecond clock that never runs backwards, even when the system time is set back. Two calls
// may return the same value.
int64_t Hostinfo_SystemTimerUS(void) {
  struct timeval tv;
  if (hostinfo.seams.getTimeOfDay(&tv) != 0) Panic("gettimeofday failed!\n");
  int64_t now = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
  int64_t r = now - hostinfo.timerBase + hostinfo.timerOffset;
  // If the last result was 5000 and the clock falls to 3000, base becomes 3000 and offset 5001, so
  // 5001 is returned; at clock 3200 the result is 3200 - 3000 + 5001 = 5201. On the first call
  // both become now, so the timer starts at the wall-clock time.
  if (r < hostinfo.timerLast) {
    bool first = hostinfo.timerLast == kTimerUnset;
    hostinfo.timerBase = now;
    hostinfo.timerOffset = first ? now : hostinfo.timerLast + 1;
    r = hostinfo.timerOffset;
  }
  hostinfo.timerLast = r;
  return r;
}

// The plain wall clock, which can jump when the system time is set. The zone is optional: two
// hours east of UTC gives 7200 / 60 = 120, and a failed conversion gives 0.
bool Hostinfo_GetTimeOfDay(int64_t *timeUS, int32_t *zoneMinutesEast) {
  struct timeval tv;
  if (hostinfo.seams.getTimeOfDay(&tv) != 0) return false;
  *timeUS = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
  if (zoneMinutesEast) {
    struct tm tm;
    time_t t = tv.tv_sec;
    *zoneMinutesEast = localtime_r(&t, &tm) ? (int32_t)(tm.tm_gmtoff / 60) : 0;
  }
  return true;
}

// Returns the resolver's canonical name for the node name, or NULL. The string belongs to the
// cache and lasts until the seams are replaced.
const char *Hostinfo_HostName(void) {
  if (!hostinfo.hostNameLooked) {
    hostinfo.hostNameLooked = true;
    struct utsname u;
    if (hostinfo.seams.uname(&u) == 0) {
      struct addrinfo hints = {};
      hints.ai_flags = AI_CANONNAME;
      struct addrinfo *res = nullptr;
      if (getaddrinfo(u.nodename, nullptr, &hints, &res) == 0 && res && res->ai_canonname) {
        hostinfo.hostName = res->ai_canonname;
        hostinfo.hostNameFound = true;
      }
      if (res) freeaddrinfo(res);
    }
  }
  return hostinfo.hostNameFound ? hostinfo.hostName.c_str() : nullptr;
}

int32_t Hostinfo_NumCPUs(void) {
  // Only a successful count is cached, so after a failure each call reads the file and posts the
  // error again.
  if (hostinfo.numCPUs > 0) return hostinfo.numCPUs;
  FILE *f = fopen(hostinfo.seams.cpuinfoPath, "re");
  if (!f) {
    Msg_Post(MSG_ERROR, "msg.hostlinux.opencpuinfo", "Could not open /proc/cpuinfo.\n");
    return -1;
  }
  // Whole lines of any length: today's "flags" lines are far longer than any fixed
  // buffer, and stopping at one would hide every processor after the first.
  char *line = nullptr;
  size_t cap = 0;
  int32_t count = 0;
  while (getline(&line, &cap, f) >= 0)
    if (strncmp(line, "processor", 9) == 0) count++;
  free(line);
  fclose(f);
  if (count == 0) {
    Msg_Post(MSG_ERROR, "msg.hostlinux.readcpuinfo", "Could not determine the number of processors from /proc/cpuinfo.\n");
    return -1;
  }
  hostinfo.numCPUs = count;
  return count;
}

bool Hostinfo_GetMemoryInfoInPages(uint32_t *firstPage, uint64_t *totalPages, uint64_t *freePages) {
  *firstPage = 128;
  std::string text;
  uint64_t totalKB, freeKB;
  // The limit on totalKB keeps the multiplication by 1024 and the rounding below within 64 bits.
  if (!HostinfoReadFile(hostinfo.seams.meminfoPath, text) || !HostinfoMeminfoField(text, "MemTotal:", &totalKB) ||
      !HostinfoMeminfoField(text, "MemFree:", &freeKB) || totalKB > (UINT64_MAX >> 11)) {
    return false;
  }
  // The kernel keeps some memory for itself; rounding up to the module size gives back
  // the figure the user bought.
  uint64_t total = totalKB * 1024;
  // Totals from 128 MB up round to 32 MB, smaller ones to 8 MB. 1000000 kB is about 30.5 units of
  // 32 MB, so it becomes 31 units: 992 MB, or 253952 pages of 4096 bytes.
  uint64_t unit = total > 0x7FFFFFF ? (32u << 20) : (8u << 20);
  total = (total + unit - 1) / unit * unit;
  *totalPages = total / 4096;
  *freePages = freeKB / 4;
  return true;
}

bool Hostinfo_GetMemoryMB(uint32_t *totalMB, uint32_t *swapMB) {
  std::string text;
  if (!HostinfoReadFile(hostinfo.seams.meminfoPath, text)) return false;
  uint64_t total, swap;
  // The result is ignored on purpose of the total: a missing or unreadable field has already been
  // set to 0, and the function still returns true.
  HostinfoMeminfoField(text, "MemTotal:", &total);
  HostinfoMeminfoField(text, "SwapTotal:", &swap);
  *totalMB = (uint32_t)(total / 1024);
  *swapMB = (uint32_t)(swap / 1024);
  return true;
}

void Hostinfo_GetMemoryAdvice(uint32_t *minMB, uint32_t *maxMB, uint32_t *recommendedMB) {
  uint32_t first;
  uint64_t total, freePages;
  if (!Hostinfo_GetMemoryInfoInPages(&first, &total, &freePages)) PANIC_NOT_IMPLEMENTED(kTag);
  const HostinfoSeams &s = hostinfo.seams;
  // 256 pages of 4096 bytes make one megabyte.
  int64_t host = (int64_t)(total / 256);
  if (s.getPreferenceLong) {
    // INT32_MIN stands for a preference that is not set; any other value replaces the measured
    // size.
    int32_t pref = s.getPreferenceLong(INT32_MIN, "hostMem");
    if (pref != INT32_MIN) host = pref;
  }
  // 0 means not configured, and a default is worked out below. A host under 32 MB gets 0 for all
  // three values, whatever is configured.
  int64_t minimum = s.getConfigLong ? s.getConfigLong(0, "minMemSize") : 0;
  int64_t maximum = s.getConfigLong ? s.getConfigLong(0, "maxMemSize") : 0;
  double recFrac = s.getConfigDouble ? s.getConfigDouble(0.5, "recMemFrac") : 0.5;
  double minFrac = s.getConfigDouble ? s.getConfigDouble(0.2, "minMemFrac") : 0.2;
  int64_t recommended;
  if (host < 32) {
    minimum = maximum = recommended = 0;
  } else if (host == 32) {
    if (minimum == 0) minimum = 16;
    recommended = 20;
    if (maximum == 0) maximum = 24;
  } else {
    if (minimum == 0) minimum = 32;
    recommended = (int64_t)((double)host * recFrac);
    if (maximum == 0) {
      // The maximum leaves the host its fraction or 32 MB, whichever is larger. With the defaults,
      // 1024 MB reserves 204.8 and gives 819, while 100 MB reserves 32 and gives 68; the
      // recommendations are 512 and 50.
      double reserve = (double)host * minFrac;
      maximum = (int64_t)((double)host - (reserve > 32 ? reserve : 32));
    }
  }
  *minMB = (uint32_t)minimum;
  *maxMB = (uint32_t)maximum;
  *recommendedMB = (uint32_t)recommended;
}

// Parts 0 to 2 are the three leading numbers of the release; any other index gives 0.
int32_t Hostinfo_OSVersion(int i) {
  HostinfoParseOS();
  return i >= 0 && i < 3 ? hostinfo.osVersion[i] : 0;
}

bool Hostinfo_OSIsSMP(void) {
  HostinfoParseOS();
  return hostinfo.osSMP;
}

const char *Hostinfo_OSVersionString(void) {
  HostinfoParseOS();
  return hostinfo.osRelease.c_str();
}

// Returns the first usable directory in this order: the preference, TMPDIR, /tmp, the home
// directory, the working directory, the root. The caller frees the result; NULL means none was
// writable.
char *Hostinfo_GetTmpDir(bool useSetting) {
  std::vector<std::string> candidates;
  if (useSetting && hostinfo.seams.getPreferenceString) {
    char *setting = hostinfo.seams.getPreferenceString(nullptr, "tmpDirectory");
    if (setting) candidates.emplace_back(setting);
    free(setting);
  }
  if (const char *env = getenv("TMPDIR")) candidates.emplace_back(env);
  candidates.emplace_back("/tmp");
  candidates.emplace_back("~");
  if (char *cwd = getcwd(nullptr, 0)) {
    candidates.emplace_back(cwd);
    free(cwd);
  }
  candidates.emplace_back("/");
  for (const std::string &c : candidates) {
    // Candidates are expanded first, because "~" is not a path that stat understands.
    char *dir = Util_ExpandString(c.c_str());
    if (dir && Hostinfo_IsWritableDir(dir)) return dir;
    free(dir);
  }
  Log_Warning("Hostinfo_GetTmpDir: Couldn't get a temporary directory\n");
  return nullptr;
}

bool Hostinfo_IsWritableDir(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    Log_Message("Hostinfo_IsWritableDir: Not a directory name\n");
    return false;
  }
  uid_t euid = geteuid();
  if (euid == 0) return true;
  // Only one class of bits counts, as in the kernel's own check: the owner of a directory with
  // mode 0575 is refused, although its group may write. Creating a file needs both write and
  // search permission, hence the pairs.
  mode_t need;
  if (st.st_uid == euid) {
    need = S_IWUSR | S_IXUSR;
  } else if (st.st_gid == getegid() || IsGroupMember(st.st_gid)) {
    need = S_IWGRP | S_IXGRP;
  } else {
    need = S_IWOTH | S_IXOTH;
  }
  return (st.st_mode & need) == need;
}

// The first name given is kept and later ones are ignored; NULL just asks for the stored name,
// which is NULL until one is set.
const char *Hostinfo_ProgramName(const char *name) {
  if (name && !hostinfo.programName) hostinfo.programName = strdup(name);
  return hostinfo.programName;
}

char *Hostinfo_GetUser(void) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // Uses the real user id, so a set-user-id program reports the person who started it. A missing
  // entry or one too big for the buffer gives NULL.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return nullptr;
  return strdup(found->pw_name);
}

// Tries the path recorded by the installation, then the kernel's link, then the stored program
// name, and panics if none is available. The caller frees the result.
char *Hostinfo_Fullpath(void) {
  char *path = nullptr;
  const char *installed = HostinfoInstalledPath();
  if (installed && *installed) path = strdup(installed);
  if (!path) {
    // Every kernel still in use has /proc/self/exe; its link is the real file even
    // when we were started through a symbolic link or a relative name.
    char buf[4096];
    ssize_t n;
    {
      // The inner block ends root rights right after readlink, before any logging or allocation.
      HostinfoRootScope root;
      // readlink writes no terminator, so one byte is held back for it.
      n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    }
    if (n >= 0) {
      buf[n] = '\0';
      path = strdup(buf);
    } else {
      Log_Message("Hostinfo_Fullpath: readlink failed: %s\n", strerror(errno));
    }
  }
  if (!path && hostinfo.programName) path = strdup(hostinfo.programName);
  if (!path) PANIC_NOT_IMPLEMENTED(kTag);
  if (!hostinfo.fullpathLogged) {
    hostinfo.fullpathLogged = true;
    Log_Message("Path of executable is %s.\n", path);
  }
  return path;
}

void Hostinfo_ResetProcessState(void) {
  // This runs in a forked child between fork and exec: nothing here may log, allocate
  // or panic through the parent's machinery. What cannot be reset ends the child.
  for (int sig = 1; sig <= 64; sig++) signal(sig, SIG_DFL);
  // Keeps only descriptors 0 to 2 open. Where close_range is refused, the loop closes them one by
  // one, up to the descriptor limit or 65536 when there is none.
  if (close_range(3, ~0u, 0) != 0) {
    struct rlimit rl;
    long top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? (long)rl.rlim_cur : 65536;
    for (long fd = top - 1; fd >= 3; fd--) close((int)fd);
  }
  // Lowering the I/O privilege needs no rights; only a process that could have raised
  // it (root somewhere in its ids) switches its effective id for the call.
  uid_t euid = geteuid();
  bool switchId = euid != 0 && getuid() == 0;
  if (switchId && seteuid(0) != 0) _exit(127);
  // A kernel or sandbox that refuses iopl outright refused raising it too.
  if (iopl(0) != 0 && errno != EPERM && errno != ENOSYS) _exit(127);
  if (switchId && seteuid(euid) != 0) _exit(127);
}

// With wait the result is the raw waitpid status, not the exit code: a command that exits with 3
// gives 768. Without wait, 0 says only that the child was started. A NULL command gives 1, and a
// failed fork or wait gives -1.
int Hostinfo_Execute(const char *command, bool wait) {
  if (!command) return 1;
  pid_t pid = fork();
  if (pid < 0) {
    Msg_Append("msg.hostPosix.execute", "Cannot fork.\n");
    return -1;
  }
  if (pid == 0) {
    Hostinfo_ResetProcessState();
    execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  if (!wait) {
    Hostinfo_ReapLater(pid);
    return 0;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal only interrupts the wait, so it is resumed; any other error ends it.
    if (errno != EINTR) return -1;
  }
  return status;
}

namespace {

// The children nobody waits for. Slots hold a pid or 0; the count lets a pass of the
// poll loop skip the table when it is empty.
struct HostinfoUnwaited {
  pid_t pids[HOSTINFO_MAX_UNWAITED];
  int count;
};
HostinfoUnwaited unwaited;

}  // namespace

void Hostinfo_ReapLater(pid_t pid) {
  // 0 marks a free slot, and waitpid would take 0 or a negative number to mean a group of children
  // instead of one.
  if (pid <= 0) return;
  for (pid_t &slot : unwaited.pids) {
    if (slot == 0) {
      slot = pid;
      unwaited.count++;
      return;
    }
  }
  Log_Message("Hostinfo: %d children already wait to be collected; process %d is not\n",
              HOSTINFO_MAX_UNWAITED, (int)pid);
}

// Never blocks, so it can be called from a loop. A child that is still running makes waitpid
// return 0 and keeps its slot; the result counts only children collected here.
int Hostinfo_ReapChildren(void) {
  if (unwaited.count == 0) return 0;
  int reaped = 0;
  for (pid_t &slot : unwaited.pids) {
    if (slot == 0) continue;
    int status;
    pid_t r = waitpid(slot, &status, WNOHANG);
    // ECHILD: someone collected it after all; either way it is no longer ours to watch.
    if (r == slot || (r < 0 && errno == ECHILD)) {
      if (r == slot) reaped++;
      slot = 0;
      unwaited.count--;
    }
  }
  return reaped;
}

void Hostinfo_LogMemUsage(void) {
  std::string text;
  // The figures are memory pages, not bytes. Unless all seven can be read, nothing is logged.
  int v[7];
  if (!HostinfoReadFile(hostinfo.seams.statmPath, text) ||
      sscanf(text.c_str(), "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) != 7) {
    return;
  }
  Log_Message("RUSAGE size=%d resident=%d share=%d trs=%d lrs=%d drs=%d dt=%d\n", v[0], v[1], v[2], v[3], v[4],
              v[5], v[6]);
}

// Reading a port from user mode without I/O privilege normally faults, and Linux delivers that as
// SIGSEGV, so a caller must be ready for it unless a hypervisor answers the port.
uint32_t Hostinfo_ProbeGuestPort(void) {
  uint32_t eax = kGuestChannelMagic, ebx = ~0u, ecx = kGuestChannelGetVersion, edx = kGuestChannelPort;
  // All four registers are in-out operands, because the answer may change any of them and the
  // compiler must not rely on their old values.
  __asm__ __volatile__("inl %%dx, %%eax" : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx));
  return eax;
}
