/*
 * Checks the host queries for memory, processors, clock, kernel version, paths and child processes
 * against inputs the tests control. The fixture points the seams at files in a temporary directory
 * and at fakes that answer from globals, so a test writes a file or sets a global, makes the call
 * and compares the result, the posted text or the log. The processor count is remembered between
 * calls, and Apply() makes the next call look afresh. Code that panics or changes the process runs
 * in a child and is judged by its exit status.
 */
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "core_support.h"

namespace {

using core_support::AsNobody;
using core_support::ReadFile;
using core_support::ScopedEnv;
using core_support::TempDir;


// /proc/meminfo as today's kernels write it; only the two numbers change per case.
std::string Meminfo(uint64_t totalKB, uint64_t freeKB) {
  return "MemTotal:       " + std::to_string(totalKB) + " kB\n" +
         "MemFree:        " + std::to_string(freeKB) + " kB\n" +
         "MemAvailable:   " + std::to_string(freeKB * 2) + " kB\n"
         "Buffers:          123456 kB\n"
         "Cached:          2345678 kB\n"
         "SwapCached:            0 kB\n"
         "SwapTotal:       2097148 kB\n"
         "SwapFree:        2097148 kB\n"
         "HugePages_Total:       0\n"
         "Hugepagesize:       2048 kB\n";
}

// A processor block with today's long "flags" line.
std::string CpuBlock(int n) {
  std::string flags = "flags\t\t:";
  // 150 times 11 characters makes the line over 1650 long, so a reader with a fixed line buffer
  // meets it in pieces and must not take a piece for a new line.
  for (int i = 0; i < 150; i++) flags += " fpu_vme_de";
  return "processor\t: " + std::to_string(n) + "\nvendor_id\t: SomeVendor\nmodel name\t: Some CPU @ 3.00GHz\n" +
         flags + "\nbogomips\t: 6000.00\n\n";
}

// The time FakeClock reports, in microseconds. Tests move it by hand, backwards too.
int64_t fakeNowUS;
int FakeClock(struct timeval *tv) {
  // Splits the microseconds the way gettimeofday does: 1000000001000 becomes 1000000 s and 1000
  // us.
  tv->tv_sec = fakeNowUS / 1000000;
  tv->tv_usec = fakeNowUS % 1000000;
  return 0;
}

struct utsname fakeUname;
int FakeUname(struct utsname *u) {
  *u = fakeUname;
  return 0;
}

// Settings the memory advice reads, by key; INT32_MIN / NaN for "not set".
int32_t prefHostMem;
int32_t cfgMin, cfgMax;
double cfgRecFrac, cfgMinFrac;
std::string prefTmpDir;

// Answers for "hostMem" alone. Another key, or INT32_MIN in the global, gives back the caller's
// default, so a test overrides just what it sets.
int32_t FakePrefLong(int32_t def, const char *key) {
  return strcmp(key, "hostMem") == 0 && prefHostMem != INT32_MIN ? prefHostMem : def;
}
// The result is a fresh heap copy on each call, owned by the caller, or null when there is neither
// a setting nor a default.
char *FakePrefString(const char *def, const char *key) {
  if (strcmp(key, "tmpDirectory") == 0 && !prefTmpDir.empty()) return strdup(prefTmpDir.c_str());
  return def ? strdup(def) : nullptr;
}
int32_t FakeConfigLong(int32_t def, const char *key) {
  if (strcmp(key, "minMemSize") == 0) return cfgMin != INT32_MIN ? cfgMin : def;
  if (strcmp(key, "maxMemSize") == 0) return cfgMax != INT32_MIN ? cfgMax : def;
  return def;
}
// A fraction counts as set from 0 upwards. SetUp stores -1, which fails the comparison, as NaN
// would, and the default is returned.
double FakeConfigDouble(double def, const char *key) {
  if (strcmp(key, "recMemFrac") == 0 && cfgRecFrac >= 0) return cfgRecFrac;
  if (strcmp(key, "minMemFrac") == 0 && cfgMinFrac >= 0) return cfgMinFrac;
  return def;
}

int postCount;
std::string postedText;
// Stands in for both the post and the postLocal hook. The count grows with each message but just
// the latest text is kept, so tests check the text right after the call that posted it.
int RecordPost(MsgType, const char *, const char *text) {
  postCount++;
  postedText = text;
  return 0;
}

// GoogleTest builds a new fixture for each test, but the globals above outlive it, so SetUp puts
// them back to "not set" before the code under test can read them.
class HostinfoTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    meminfo_ = dir_ + "/meminfo";
    cpuinfo_ = dir_ + "/cpuinfo";
    statm_ = dir_ + "/statm";
    config_ = dir_ + "/config";
    logPath_ = dir_ + "/log";
    Log_Init(logPath_.c_str(), nullptr, nullptr);
    prefHostMem = cfgMin = cfgMax = INT32_MIN;
    cfgRecFrac = cfgMinFrac = -1;
    prefTmpDir.clear();
    fakeNowUS = 1000000000000;
    // Starts from the seams in force and replaces a few members. The others, such as getTimeOfDay
    // and uname, keep their functions until a test changes them and calls Apply().
    seams_ = *Hostinfo_GetSeams();
    // The seams hold bare pointers into the fixture's strings, so those strings must not be
    // changed or destroyed while the seams are installed.
    seams_.meminfoPath = meminfo_.c_str();
    seams_.cpuinfoPath = cpuinfo_.c_str();
    seams_.statmPath = statm_.c_str();
    seams_.installedConfigPath = config_.c_str();
    seams_.getPreferenceLong = FakePrefLong;
    seams_.getPreferenceString = FakePrefString;
    seams_.getConfigLong = FakeConfigLong;
    seams_.getConfigDouble = FakeConfigDouble;
    Hostinfo_SetSeams(&seams_);
    Msg_GetHooks(&savedHooks_);
    // The table is copied before it is changed, so savedHooks_ keeps the earlier hooks for
    // TearDown to put back.
    MsgHookTable hooks = savedHooks_;
    hooks.post = RecordPost;
    hooks.postLocal = RecordPost;
    Msg_SetHooks(&hooks);
    postCount = 0;
    Msg_Reset(false);
  }
  // Runs before the members are destroyed, so the hooks and seams are replaced while the strings
  // they point into still exist.
  void TearDown() override {
    Msg_SetHooks(&savedHooks_);
    Hostinfo_SetSeams(nullptr);
  }
  void Write(const std::string &path, const std::string &text) { core_support::WriteFile(path, text); }
  // Installs seams_ again after a test changed it.
  void Apply() { Hostinfo_SetSeams(&seams_); }

  TempDir tmp_;
  std::string dir_, meminfo_, cpuinfo_, statm_, config_, logPath_;
  HostinfoSeams seams_;
  MsgHookTable savedHooks_;
};

TEST_F(HostinfoTest, MemoryAdviceFromTodaysMeminfo) {
  struct Case {
    uint64_t totalKB;
    int32_t hostMem;
    uint32_t min, rec, max;
  } cases[] = {
      {262144, INT32_MIN, 32, 128, 204},       // 256 MB
      {250000, INT32_MIN, 32, 128, 204},       // 256 MB less what the kernel keeps: rounded up
      {65536, INT32_MIN, 32, 32, 32},          // 64 MB
      {60000, INT32_MIN, 32, 32, 32},          // rounded up to 8 MB steps below 128 MB
      {32768, INT32_MIN, 16, 20, 24},          // exactly 32 MB
      {16384, INT32_MIN, 0, 0, 0},             // too small for any virtual machine
      {262144, 32, 16, 20, 24},                // "hostMem" replaces what the host says
      {6000000, INT32_MIN, 32, 2944, 4710},    // above 4 GiB: 5888 MB after rounding
      {16384000, INT32_MIN, 32, 8000, 12800},  // 16000 MB
      {1073741824, INT32_MIN, 32, 524288, 838860},  // 1 TiB
  };
  for (const Case &c : cases) {
    Write(meminfo_, Meminfo(c.totalKB, 1000));
    prefHostMem = c.hostMem;
    // Starting at 1 lets the 16 MB row prove that the call writes its zeros and does not just
    // leave the variables alone.
    uint32_t min = 1, max = 1, rec = 1;
    // The 250000 kB row traced: 244.1 MB rounds up to the next multiple of 32, 256; half of that
    // is recommended (128), and four fifths, 204.8, is cut to a maximum of 204. Note the order of
    // the parameters: max comes before rec.
    Hostinfo_GetMemoryAdvice(&min, &max, &rec);
    EXPECT_EQ(min, c.min) << c.totalKB;
    EXPECT_EQ(rec, c.rec) << c.totalKB;
    EXPECT_EQ(max, c.max) << c.totalKB;
  }
}

TEST_F(HostinfoTest, MemoryAdviceKeepsTheConfiguredValues) {
  Write(meminfo_, Meminfo(262144, 1000));
  cfgMin = 64;
  cfgMax = 100;
  // A quarter of the 256 MB host, so 64 MB is recommended in place of the usual 128.
  cfgRecFrac = 0.25;
  uint32_t min, max, rec;
  Hostinfo_GetMemoryAdvice(&min, &max, &rec);
  EXPECT_EQ(min, 64u);
  EXPECT_EQ(max, 100u);
  EXPECT_EQ(rec, 64u);
  // With no fixed maximum the limit is worked out again: 256 MB less the reserve of 0.5 * 256
  // leaves 128.
  cfgMax = INT32_MIN;
  cfgMinFrac = 0.5;  // the reserve is then 128 MB, above the 32 MB floor
  Hostinfo_GetMemoryAdvice(&min, &max, &rec);
  EXPECT_EQ(max, 128u);
}

TEST_F(HostinfoTest, MemoryInPagesAndMB) {
  Write(meminfo_, Meminfo(6000000, 400000));
  uint32_t first;
  uint64_t total, free;
  ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&first, &total, &free));
  EXPECT_EQ(first, 128u);
  // The page count uses the rounded size: 6000000 kB is 5859.4 MB, taken as 5888 MB, with 256
  // pages of 4 kB in each. The free figure is not rounded: 400000 / 4 = 100000.
  EXPECT_EQ(total, 5888ull * 256);
  EXPECT_EQ(free, 100000u);
  uint32_t totalMB, swapMB;
  ASSERT_TRUE(Hostinfo_GetMemoryMB(&totalMB, &swapMB));
  // Here nothing is rounded up: 6000000 / 1024 = 5859.4 and 2097148 / 1024 = 2047.99 both lose
  // their fraction.
  EXPECT_EQ(totalMB, 5859u);
  EXPECT_EQ(swapMB, 2047u);

  // The old "Mem:" table alone, a number missing, or no file: no figures.
  for (const char *text : {"        total:    used:    free:\nMem:  262144 1000 2000\n",
                           "MemTotal:  kB\nMemFree: 10 kB\n", "MemFree: 10 kB\n"}) {
    Write(meminfo_, text);
    EXPECT_FALSE(Hostinfo_GetMemoryInfoInPages(&first, &total, &free)) << text;
  }
  unlink(meminfo_.c_str());
  EXPECT_FALSE(Hostinfo_GetMemoryInfoInPages(&first, &total, &free));
  EXPECT_FALSE(Hostinfo_GetMemoryMB(&totalMB, &swapMB));
}

TEST_F(HostinfoTest, MemoryAdviceWithoutFiguresIsFatal) {
  uint32_t min, max, rec;
  // No meminfo file has been written in this test, so the advice has no figures to work from. The
  // panic ends the process, hence the child. The pattern leaves the number after F(638) open.
  EXPECT_EXIT(Hostinfo_GetMemoryAdvice(&min, &max, &rec), testing::ExitedWithCode(1),
              "SLAVE PANIC: .*NOT_IMPLEMENTED F\\(638\\):[0-9]+");
}

TEST_F(HostinfoTest, NumCPUsCountsPastLongLines) {
  Write(cpuinfo_, CpuBlock(0) + CpuBlock(1) + CpuBlock(2) + CpuBlock(3));
  // Guards the test itself: if the blocks became short, the count below would no longer exercise
  // long lines.
  ASSERT_GT(CpuBlock(0).size(), 1500u);
  EXPECT_EQ(Hostinfo_NumCPUs(), 4);
  unlink(cpuinfo_.c_str());
  EXPECT_EQ(Hostinfo_NumCPUs(), 4);  // counted once
  EXPECT_EQ(postCount, 0);

  Apply();  // forgets the count
  EXPECT_EQ(Hostinfo_NumCPUs(), -1);
  EXPECT_EQ(postCount, 1);
  EXPECT_EQ(postedText, "Could not open /proc/cpuinfo.");
  // The failure was not remembered: without another Apply() this call opens the file again, finds
  // no processor entry and posts the other message.
  Write(cpuinfo_, "vendor_id\t: SomeVendor\n");
  EXPECT_EQ(Hostinfo_NumCPUs(), -1);
  EXPECT_EQ(postCount, 2);
  EXPECT_EQ(postedText, "Could not determine the number of processors from /proc/cpuinfo.");
}

TEST_F(HostinfoTest, SystemTimerNeverGoesBack) {
  seams_.getTimeOfDay = FakeClock;
  Apply();
  int64_t t0 = Hostinfo_SystemTimerUS();
  EXPECT_EQ(t0, fakeNowUS);
  fakeNowUS += 1000;
  EXPECT_EQ(Hostinfo_SystemTimerUS(), t0 + 1000);
  fakeNowUS += 3600ll * 1000000;  // a forward jump passes through
  int64_t t1 = Hostinfo_SystemTimerUS();
  EXPECT_EQ(t1, t0 + 1000 + 3600ll * 1000000);
  fakeNowUS -= 3600ll * 1000000;  // the wall clock is set back an hour
  // The clock now reads an hour less than before, yet the result moves on by 1 us. The correction
  // found here stays in use, so the next 10 us of real progress give t1 + 11.
  EXPECT_EQ(Hostinfo_SystemTimerUS(), t1 + 1);
  fakeNowUS += 10;
  EXPECT_EQ(Hostinfo_SystemTimerUS(), t1 + 11);

  int64_t now;
  int32_t zone;
  // The time of day is the wall clock as it stands, without the timer's correction, so it does
  // follow the clock back.
  ASSERT_TRUE(Hostinfo_GetTimeOfDay(&now, &zone));
  EXPECT_EQ(now, fakeNowUS);
  // The zone is in minutes, so the bounds are 14 hours either way, or 840.
  EXPECT_GE(zone, -14 * 60);
  EXPECT_LE(zone, 14 * 60);
}

TEST_F(HostinfoTest, KernelVersion) {
  struct Case {
    const char *release, *version;
    int32_t major, minor, patch;
    bool smp;
  } cases[] = {
      {"6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1", 6, 1, 0, true},
      {"5.15.90.1-microsoft-standard-WSL2", "#1 PREEMPT Fri Jan 27", 5, 15, 90, false},
      {"2.4.2", "#1 SMP", 2, 4, 2, true},
  };
  // Each case fills fakeUname and then calls Apply(), so the version is worked out again from the
  // new release string.
  seams_.uname = FakeUname;
  for (const Case &c : cases) {
    memset(&fakeUname, 0, sizeof fakeUname);
    strcpy(fakeUname.release, c.release);
    strcpy(fakeUname.version, c.version);
    Apply();
    EXPECT_EQ(Hostinfo_OSVersion(0), c.major) << c.release;
    EXPECT_EQ(Hostinfo_OSVersion(1), c.minor) << c.release;
    EXPECT_EQ(Hostinfo_OSVersion(2), c.patch) << c.release;
    for (int other : {3, 4, -1, 5}) EXPECT_EQ(Hostinfo_OSVersion(other), 0);
    EXPECT_EQ(Hostinfo_OSIsSMP(), c.smp) << c.release;
    EXPECT_STREQ(Hostinfo_OSVersionString(), c.release);
  }
  // A release without leading numbers cannot be split into a version, and the call panics instead
  // of returning 0.
  strcpy(fakeUname.release, "weird");
  Apply();
  EXPECT_EXIT(Hostinfo_OSVersion(0), testing::ExitedWithCode(1), "SLAVE PANIC: .*NOT_IMPLEMENTED F\\(638\\)");
}

TEST_F(HostinfoTest, FullpathPrefersTheInstalledPathThenTheKernelsLink) {
  char self[4096];
  // readlink does not terminate its result, so one byte is held back for the zero added below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';

  char *p = Hostinfo_Fullpath();  // no installed configuration
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, self);
  free(p);
  std::string log = ReadFile(logPath_);
  EXPECT_NE(log.find("Unknown installed pathname: Cannot open " + config_), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("Path of executable is ") + self + ".\n"), std::string::npos) << log;

  Write(config_, "halvex.fullpath = \"/opt/halvex/bin/halvex-console\"\n");
  p = Hostinfo_Fullpath();  // the open is tried again on the next call
  EXPECT_STREQ(p, "/opt/halvex/bin/halvex-console");
  free(p);

  // The installed path is still in the file, but ignoreFulPath set to TRUE makes the kernel's link
  // win. The previous call had read the file successfully, so Apply() comes first to have it read
  // again.
  Write(config_, "halvex.fullpath = \"/opt/halvex/bin/halvex-console\"\nignoreFulPath = \"TRUE\"\n");
  Apply();
  p = Hostinfo_Fullpath();
  EXPECT_STREQ(p, self);
  free(p);
}

TEST_F(HostinfoTest, TmpDirTakesTheFirstWritableCandidate) {
  std::string setting = dir_ + "/setting";
  std::string env = dir_ + "/env";
  ASSERT_EQ(mkdir(setting.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(env.c_str(), 0700), 0);
  ScopedEnv keepTmp("TMPDIR", nullptr);
  // Copies the result into a string and frees it, so the checks below cannot leak. A null result
  // becomes "<NULL>" and shows up as a plain mismatch.
  auto TmpDir = [](bool useSetting) {
    char *d = Hostinfo_GetTmpDir(useSetting);
    std::string r = d ? d : "<NULL>";
    free(d);
    return r;
  };
  setenv("TMPDIR", env.c_str(), 1);
  prefTmpDir = setting;
  // Both directories are writable, so the order alone decides: the setting wins when it may be
  // used, otherwise TMPDIR does.
  EXPECT_EQ(TmpDir(true), setting);
  EXPECT_EQ(TmpDir(false), env);
  prefTmpDir = "$TMPDIR";  // settings are expanded like every path
  EXPECT_EQ(TmpDir(true), env);
  std::string file = dir_ + "/file";
  Write(file, "x");
  // TMPDIR now names a regular file. The candidate is logged and passed over, and the search ends
  // at /tmp.
  setenv("TMPDIR", file.c_str(), 1);
  EXPECT_EQ(TmpDir(false), "/tmp");
  EXPECT_NE(ReadFile(logPath_).find("Hostinfo_IsWritableDir: Not a directory name"), std::string::npos);
}

TEST_F(HostinfoTest, WritableDirFollowsThePermissionClass) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to look at directories as another user";
  // The other user needs search permission on the parent directory, or every case would fail
  // before the mode of d mattered.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  struct Case {
    mode_t mode;
    uid_t owner;
    bool nobodyMay;
  } cases[] = {
      {0700, 65534, true},  {0500, 65534, false}, {0770, 0, false},
      {0707, 0, true},      {0703, 0, true},      {0702, 0, false},  // write without search is not enough
      {0077, 65534, false},                                           // the owner's own bits decide
  };
  std::string d = dir_ + "/d";
  for (const Case &c : cases) {
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(chown(d.c_str(), c.owner, 0), 0);
    // mkdir's mode is subject to the umask, so the exact bits are set separately.
    ASSERT_EQ(chmod(d.c_str(), c.mode), 0);
    EXPECT_TRUE(Hostinfo_IsWritableDir(d.c_str()));  // root may write anywhere
    // AsNobody hands back 0 when the function returned true and 1 when it returned false, the
    // reverse of a C++ bool. User 65534 is the owner in some rows, so there the owner bits apply.
    EXPECT_EQ(AsNobody([&] { return Hostinfo_IsWritableDir(d.c_str()); }), c.nobodyMay ? 0 : 1) << std::oct << c.mode;
    ASSERT_EQ(rmdir(d.c_str()), 0);
  }
  EXPECT_FALSE(Hostinfo_IsWritableDir((dir_ + "/missing").c_str()));
}

TEST_F(HostinfoTest, UserAndProgramName) {
  char *user = Hostinfo_GetUser();
  ASSERT_NE(user, nullptr);
  struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(user, pw->pw_name);
  free(user);
  const char *kept = Hostinfo_ProgramName("first-name");
  // The name from the first call sticks. The test compares against what that call returned, not
  // against "first-name", and a null argument just reads the kept name.
  EXPECT_STREQ(Hostinfo_ProgramName("second-name"), kept);
  EXPECT_STREQ(Hostinfo_ProgramName(nullptr), kept);
}

TEST_F(HostinfoTest, ExecuteReturnsTheWaitStatus) {
  EXPECT_EQ(Hostinfo_Execute(nullptr, true), 1);
  // The result is a raw wait status, not the exit code, so it has to go through WIFEXITED and
  // WEXITSTATUS.
  int status = Hostinfo_Execute("exit 3", true);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  // The child sees none of our descriptors from 3 up.
  int fd = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(fd, 3);
  // The shell looks in its own descriptor table: test succeeds, with exit code 0, when the number
  // is absent there.
  std::string probe = "test ! -e /proc/self/fd/" + std::to_string(fd);
  status = Hostinfo_Execute(probe.c_str(), true);
  close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::string marker = dir_ + "/ran";
  // With false as the second argument the call does not wait; 0 means that the command was
  // started, not that it has finished.
  EXPECT_EQ(Hostinfo_Execute(("touch '" + marker + "'").c_str(), false), 0);
  // Nobody waits for that one: it is collected by the reaper, not left as a zombie.
  int64_t deadline = Hostinfo_SystemTimerUS() + 10000000;
  int reaped = 0;
  while (reaped == 0 && Hostinfo_SystemTimerUS() < deadline) {
    reaped = Hostinfo_ReapChildren();
    // The child may still be running, so the loop polls every millisecond and gives up after 10
    // seconds.
    if (reaped == 0) usleep(1000);
  }
  EXPECT_EQ(reaped, 1);
  siginfo_t info = {};
  // Failure is the wanted result: ECHILD says that this process has no children left at all.
  // WNOWAIT would leave a child that was found in place.
  EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1) << "a child is left";
  EXPECT_EQ(errno, ECHILD);
  struct stat st;
  EXPECT_EQ(stat(marker.c_str(), &st), 0);
}

// The reaper collects only the children handed to it: one whose starter waits keeps its
// status for that starter, however often the reaper runs meanwhile.
TEST_F(HostinfoTest, TheReaperNeverTakesAChildSomeoneWaitsFor) {
  Hostinfo_Execute("exit 0", false);
  pid_t mine = fork();
  ASSERT_GE(mine, 0);
  // _exit keeps the child from running the test program's own exit handlers and the remaining
  // tests.
  if (mine == 0) _exit(7);
  int64_t deadline = Hostinfo_SystemTimerUS() + 10000000;
  int reaped = 0;
  siginfo_t info = {};
  // Until both have ended (ours stays a zombie: the reaper must leave it alone).
  while (Hostinfo_SystemTimerUS() < deadline) {
    reaped += Hostinfo_ReapChildren();
    info = {};
    // With WNOHANG waitid also returns 0 while the child is still running, and si_pid then stays
    // 0. That is why info is cleared on each round and si_pid compared. WNOWAIT keeps the status
    // for the waitpid below.
    if (reaped == 1 && waitid(P_PID, (id_t)mine, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == mine) {
      break;
    }
    usleep(1000);
  }
  EXPECT_EQ(reaped, 1);
  // One more pass while our child is certainly a zombie: it must not be counted or collected.
  EXPECT_EQ(Hostinfo_ReapChildren(), 0);
  int status = 0;
  ASSERT_EQ(waitpid(mine, &status, 0), mine);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Meant for a child process, since it changes signal handling and closes descriptors. It sets up
// an ignored signal and an open descriptor, then checks that the reset undid both.
bool ResetInChild() {
  signal(SIGUSR1, SIG_IGN);
  int fd = open("/dev/null", O_RDONLY);
  // The descriptors below 3 are not the ones this check is about, so a lower number would prove
  // nothing.
  if (fd < 3) return false;
  Hostinfo_ResetProcessState();  // returns: it never panics nor _exits when it can work
  struct sigaction sa;
  sigaction(SIGUSR1, nullptr, &sa);
  return sa.sa_handler == SIG_DFL && fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

TEST_F(HostinfoTest, ResetProcessStateInAForkedChild) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(ResetInChild() ? 0 : 1);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (geteuid() == 0) {
    EXPECT_EQ(AsNobody(ResetInChild), 0);  // unprivileged: no seteuid, no panic
  }
}

TEST_F(HostinfoTest, LogMemUsage) {
  // The seven numbers are page counts in the order of /proc/<pid>/statm, and the log line must
  // give them under their names in that same order.
  Write(statm_, "1000 500 200 10 0 400 0\n");
  Hostinfo_LogMemUsage();
  EXPECT_NE(ReadFile(logPath_).find("RUSAGE size=1000 resident=500 share=200 trs=10 lrs=0 drs=400 dt=0\n"),
            std::string::npos);
}

}  // namespace
