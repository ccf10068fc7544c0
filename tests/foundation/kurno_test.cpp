// The kernel monitor device through a fake driver, and the I/O privilege start-up row
// through fake privilege calls: no test opens the real device or raises I/O privilege.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/kurno.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/sig.h"
#include "foundation/slavewalk.h"

namespace {

// The fake driver: descriptors are numbers it hands out, commands answer from here.
struct FakeDriver {
  // A test sets these fields before the call it checks. The defaults describe a working driver, so
  // one changed field gives one failure.
  int openErrno = 0;         // non-zero: opening fails with it
  int cloexecErrno = 0;      // non-zero: close-on-exec fails with it
  int version = KURNO_VERSION;
  int versionErrno = 0;      // non-zero: command 201 fails with it
  int coreDump = 1;
  int page = 77;
  // Turned off, it mimics a module that ignores the second descriptor, which the self-test has to
  // notice.
  bool countGrows = true;    // command 202 on another descriptor grows the count
  int count = 40;
  int nextFd = 500;
  // Numbers handed out and numbers closed, in order. Comparing the two lists shows whether a
  // failed open leaked its descriptor.
  std::vector<int> open, closed;
  std::vector<std::pair<uint32_t, unsigned long>> calls;
  std::vector<int> ioplLevels;
  bool probeFaults = true;
  int probes = 0;
};
FakeDriver fake;

int FakeOpen(const char *path) {
  EXPECT_STREQ(path, "/dev/kurno");
  if (fake.openErrno) {
    errno = fake.openErrno;
    return -1;
  }
  // The first open gives 500, the next 501. They are no real descriptors, so they must go back
  // through FakeClose and never to the system's close.
  fake.open.push_back(fake.nextFd);
  return fake.nextFd++;
}
int FakeClose(int fd) {
  fake.closed.push_back(fd);
  return 0;
}
int FakeCloexec(int) {
  if (!fake.cloexecErrno) return 0;
  errno = fake.cloexecErrno;
  return -1;
}
// Records the call before answering, so calls that fail are listed as well.
int FakeIoctl(int fd, uint32_t command, unsigned long argument) {
  fake.calls.push_back({command, argument});
  switch (command) {
    case KURNO_CMD_VERSION:
      if (fake.versionErrno) {
        errno = fake.versionErrno;
        return -1;
      }
      return fake.version;
    case KURNO_CMD_ALLOW_CORE_DUMP: return fake.coreDump;
    case KURNO_CMD_USER_ADDR_TO_PAGE: return fake.page;
    case KURNO_CMD_SELFTEST_COUNT: return fake.count;
    case KURNO_CMD_SELFTEST_MARK:
      // Marking through the first descriptor leaves the count alone. front() requires that
      // FakeOpen has succeeded at least once.
      if (fake.countGrows && fd != fake.open.front()) fake.count++;
      return 1;
    case 216: return 1234;
    // Builds the result from both inputs, so a test can tell which command and argument arrived:
    // 227 with 0xff gives 2270 + 255 = 2525. Argument bits above the low 16 do not show in the
    // result, but they do in calls.
    default: return (int)(command * 10 + (argument & 0xffff));
  }
}
int FakeIOPL(int level) {
  fake.ioplLevels.push_back(level);
  return 0;
}
// Outside a virtual machine the port read faults: a read of a page without access does
// the same under the guard.
void *noAccessPage;
uint32_t FakeProbe() {
  // Counted before the read, because a faulting read does not come back to this function.
  fake.probes++;
  // volatile makes the compiler perform the read even though the value has no other use.
  if (fake.probeFaults) return *static_cast<volatile uint32_t *>(noAccessPage);
  return 6;
}

// The initializers are matched by position, so their order has to follow the members of
// KurnoSeams.
constexpr KurnoSeams kFakeSeams = {FakeOpen, FakeClose, FakeCloexec, FakeIoctl, FakeIOPL, FakeProbe};

std::vector<std::string> posted;
int CapturePost(MsgType, const char *, const char *text) {
  posted.push_back(text);
  return 0;
}

std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class KurnoTest : public ::testing::Test {
 protected:
  std::string logPath;
  MsgHookTable savedHooks{};

  void SetUp() override {
    // mkstemp replaces the X's in place and creates the file, so tmpl afterwards holds the name.
    // The descriptor is not needed, since the log is opened by path.
    char tmpl[] = "/tmp/halvex-kurno-test-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    logPath = tmpl;
    Log_Init(logPath.c_str(), nullptr, nullptr);
    fake = FakeDriver{};
    posted.clear();
    Kurno_SetSeams(&kFakeSeams);
    Msg_GetHooks(&savedHooks);
    MsgHookTable hooks = savedHooks;
    hooks.post = CapturePost;
    hooks.postLocal = CapturePost;
    Msg_SetHooks(&hooks);
    Msg_Reset(false);
  }
  void TearDown() override {
    // The device has to be closed while the fakes are still installed, because its descriptor
    // number means something to FakeClose alone. The check avoids closing a device that a test has
    // already closed.
    if (Kurno_GetFd() >= 0) Kurno_Close();
    Kurno_SetSeams(nullptr);
    Msg_SetHooks(&savedHooks);
    Msg_Reset(false);
    unlink(logPath.c_str());
  }
  std::string Log() { return ReadFile(logPath); }
  // Joins the posts with "|" for failure messages, so that it shows where one ends and the next
  // begins.
  std::string AllPosted() {
    std::string all;
    for (const std::string &p : posted) all += p + "|";
    return all;
  }
};

TEST_F(KurnoTest, TheVersionMustBeThreeZero) {
  struct Case {
    int version, versionErrno;
    const char *detail;  // the text appended before the bad-driver post; NULL: opens
  } cases[] = {
      {0x30000, 0, nullptr},
      {0x30001, 0, "Version mismatch with kurno module: expecting 3.0, got 3.1.\n"},
      {0x20005, 0, "Version mismatch with kurno module: expecting 3.0, got 2.5.\n"},
      {0x40000, 0, "Version mismatch with kurno module: expecting 3.0, got 4.0.\n"},
      {-1, ENOTTY, "Could not get kurno module version: Inappropriate ioctl for device.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    fake = FakeDriver{};
    fake.version = c.version;
    fake.versionErrno = c.versionErrno;
    posted.clear();
    // A table of one row, closed by a row of nulls, takes Kurno_Init through the same walker that
    // start-up tables use.
    SlaveWalkEntry table[] = {{"Kurno", Kurno_Init, Kurno_Exit}, {nullptr, nullptr, nullptr}};
    bool walked = Slave_WalkTable(table, true, nullptr);
    if (!c.detail) {
      // The version carries the major number in the upper 16 bits and the minor in the lower:
      // 0x20005 is 2.5. Just 3.0 passes; a higher minor such as 3.1 is turned away too.
      EXPECT_TRUE(walked);
      EXPECT_EQ(Kurno_GetFd(), fake.open.at(0));
      EXPECT_TRUE(posted.empty()) << AllPosted();
      // The next case opens the device again, so this one must not leave it open.
      Kurno_Close();
      EXPECT_EQ(fake.closed, std::vector<int>{fake.open.at(0)});
      continue;
    }
    EXPECT_FALSE(walked);
    EXPECT_EQ(Kurno_GetFd(), -1);
    EXPECT_EQ(fake.closed, fake.open);  // the descriptor did not stay open
    ASSERT_GE(posted.size(), 2u) << AllPosted();
    // The detail and the general advice arrive as one post. Posted text lacks the final newline,
    // which is added back for the comparison.
    EXPECT_EQ(posted[0] + "\n",
              std::string(c.detail) +
                  "You have an incorrect version of the `kurno' kernel module.\nTry reinstalling Halvex.\n");
    EXPECT_EQ(posted[1] + "\n", "Failed to initialized monitor device.\n");
  }
}

TEST_F(KurnoTest, OpenAndCloseOnExecFailuresArePosted) {
  fake.openErrno = ENOENT;
  EXPECT_FALSE(Kurno_Open());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0] + "\n",
            "Could not open /dev/kurno: No such file or directory.\nPlease make sure that the kernel "
            "module `kurno' is loaded.\n");
  fake = FakeDriver{};
  // This time the open succeeds and the step after it fails, so a descriptor exists and has to be
  // closed again.
  fake.cloexecErrno = EBADF;
  posted.clear();
  EXPECT_FALSE(Kurno_Open());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0] + "\n", "Could not set close-on-exec flag for device file: Bad file descriptor.\n");
  EXPECT_EQ(fake.closed, fake.open);
  EXPECT_EQ(Kurno_GetFd(), -1);
}

TEST_F(KurnoTest, CloseWithoutADeviceOnlyLogs) {
  Kurno_Close();
  EXPECT_EQ(Kurno_GetFd(), -1);
  EXPECT_TRUE(fake.closed.empty());
  EXPECT_NE(Log().find("kurno was never opened.\n"), std::string::npos) << Log();
}

TEST_F(KurnoTest, CoreDumpNeedsTheDriversYes) {
  // Without an open device the answer is no and the driver is not asked; the log tells this case
  // apart from a driver that refuses.
  EXPECT_FALSE(Kurno_AllowCoreDump());
  EXPECT_NE(Log().find("AllowCoreDump failed (fd<0)\n"), std::string::npos);
  ASSERT_TRUE(Kurno_Init());
  EXPECT_TRUE(Kurno_AllowCoreDump());
  fake.coreDump = 0;
  EXPECT_FALSE(Kurno_AllowCoreDump());
  EXPECT_NE(Log().find("Kurno_AllowCoreDump failed (ioctl=0)\n"), std::string::npos);
}

// The signal layer asks the driver once Kurno_Init has run: a crash with the driver
// saying no leaves no "Dumping Core" line.
TEST_F(KurnoTest, TheCrashPathAsksTheDriver) {
  EXPECT_EXIT(
      {
        fake.coreDump = 0;
        Kurno_Init();
        Sig_CoreDump();
      },
      testing::KilledBySignal(SIGABRT), "");
  // The crash happened in a child whose memory is gone, but its log went to the file, where this
  // process can read it.
  std::string log = Log();
  EXPECT_NE(log.find("Kurno_AllowCoreDump failed (ioctl=0)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Dumping Core"), std::string::npos) << log;
}

TEST_F(KurnoTest, SelfTestCountsASecondDescriptor) {
  ASSERT_TRUE(Kurno_Open());
  // The device is 500 and the self-test opens 501 for the mark, which raises the count from 40 to
  // 41. The result is the 40 from before the mark, and 501 is closed again.
  EXPECT_EQ(Kurno_SelfTest(), 40);
  EXPECT_EQ(fake.open.size(), 2u);
  EXPECT_EQ(fake.closed, std::vector<int>{fake.open[1]});
  fake.countGrows = false;
  EXPECT_EQ(Kurno_SelfTest(), -1);
  // The failure is left as a pending message and not posted, so it is read from the message
  // buffer.
  const char *pending = Msg_GetMessages();
  EXPECT_STREQ(pending,
               "The kurno module is not working as expected.\nPlease reinstall Halvex Remote Console.\n\n");
}

TEST_F(KurnoTest, PagesOfAddressesComeFromTheDriver) {
  ASSERT_TRUE(Kurno_Open());
  EXPECT_EQ(Kurno_UserAddrToPage(0x7f0012345000), 77u);
  // The address needs more than 32 bits, so the check would also catch one cut short on its way to
  // the driver.
  EXPECT_EQ(fake.calls.back(), (std::pair<uint32_t, unsigned long>{209, 0x7f0012345000}));
  // Page 0 is the driver's failure answer. The call does not pass it on but ends the process.
  fake.page = 0;
  EXPECT_DEATH(Kurno_UserAddrToPage(0x1000), "BUG F\\(785\\):[0-9]+ bugNr=1294");
}

TEST_F(KurnoTest, ThinCommandsPassTheirArgumentAsTheirRowSays) {
  EXPECT_EQ(Kurno_Command(210, 5, nullptr), -1);  // no device
  ASSERT_TRUE(Kurno_Open());
  // Opening the device has already sent the version command, so the list is emptied before the
  // rows are checked.
  fake.calls.clear();
  int32_t stored = 0;
  struct Case {
    uint32_t command, argument;
    int32_t result;
    // What the driver should receive. ~0ul is a marker for "no call expected", not an argument.
    unsigned long passed;
  } cases[] = {
      {210, 0x12345, 2100 + 0x2345, 0x12345},  // the caller's argument, the driver's result
      {208, 9, 2080, 0},                       // always 0
      {227, 0x1ff, 2270 + 0xff, 0xff},         // the low byte
      {230, 9, 2300, 0},                       // no argument
      {202, 0, 1, 0},                          // a bool
      {216, 3, 0, 0},                          // stored, 0 returned
      {222, 0, 2220, 0},                       // asked once ...
      {222, 0, 2220, ~0ul},                    // ... then cached (no call)
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    size_t before = fake.calls.size();
    EXPECT_EQ(Kurno_Command(c.command, c.argument, &stored), c.result);
    if (c.passed == ~0ul) {
      EXPECT_EQ(fake.calls.size(), before);
    } else {
      ASSERT_EQ(fake.calls.size(), before + 1);
      EXPECT_EQ(fake.calls.back(), (std::pair<uint32_t, unsigned long>{c.command, c.passed}));
    }
  }
  // Set by the row for 216, whose driver result goes through the pointer. The rows after it were
  // given the same pointer and left the value alone.
  EXPECT_EQ(stored, 1234);
  EXPECT_EQ(Kurno_Command(220, 0, nullptr), -1);  // no such thin operation
  // 201 is a command the fake driver answers, yet it cannot be sent this way.
  EXPECT_EQ(Kurno_Command(201, 0, nullptr), -1);
}

// Runs in a child of the death test: the guard needs the signal layer's handlers.
[[noreturn]] void ProbeOutsideThenInside() {
  // The polling and signal layers are set up first, because the fault in the first probe has to be
  // caught by their handlers.
  Poll_Init();
  Sig_Init();
  bool ok = IOPL_Init();
  // The first probe faulted. IOPL_Init still has to succeed and just records that nothing
  // answered.
  bool outsideAnswered = IOPL_ProbeAnswered();
  fake.probeFaults = false;
  ok = IOPL_Init() && ok;
  bool insideAnswered = IOPL_ProbeAnswered();
  // Level 3 is asked for on both runs, whether or not the probe answered.
  bool ran = fake.probes == 2 && fake.ioplLevels == std::vector<int>{3, 3};
  // The child's variables are out of the parent's reach, so all the findings are folded into the
  // exit status.
  _exit(ok && !outsideAnswered && insideAnswered && ran ? 0 : 1);
}

TEST_F(KurnoTest, IOPLProbesUnderTheGuardAndRaisesThroughTheSeam) {
  // Mapped without any access rights, so that reading it faults. It is set up before the child
  // starts and released after it has ended.
  noAccessPage = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(noAccessPage, MAP_FAILED);
  EXPECT_EXIT(ProbeOutsideThenInside(), testing::ExitedWithCode(0), "");
  munmap(noAccessPage, 4096);
}

// The stand-in for machines without the device: the start-up row and the self-test pass,
// pages are never 0, and it grants neither core dumps nor I/O privilege.
TEST_F(KurnoTest, TheStandInDeviceOpensAndGrantsNothing) {
  Kurno_SetSeams(Kurno_StandInSeams());
  ASSERT_TRUE(Kurno_Init()) << AllPosted();
  EXPECT_GE(Kurno_GetFd(), 0);
  EXPECT_GE(Kurno_SelfTest(), 0) << AllPosted();
  for (uintptr_t address : {(uintptr_t)0, (uintptr_t)0x1000, (uintptr_t)0x7fff0000}) {
    EXPECT_NE(Kurno_UserAddrToPage(address), 0u) << address;
  }
  EXPECT_FALSE(Kurno_AllowCoreDump());
  // A result other than 0 is a refusal, as with iopl itself.
  EXPECT_NE(Kurno_StandInSeams()->raiseIOPL(3), 0);
}

// Needs no fixture, as it reads the table without running a row.
TEST(KurnoRowsTest, TheInitTableHoldsTheRows) {
  bool iopl = false, kurno = false;
  for (SlaveWalkEntry *row = Slave_InitTable(); row->name && *row->name; row++) {
    // A row counts when its functions match as well as its name. IOPL must have no exit function,
    // as there is nothing for the walker to call on the way down.
    if (std::string(row->name) == "IOPL") iopl = row->init == IOPL_Init && row->exit == nullptr;
    if (std::string(row->name) == "Kurno") kurno = row->init == Kurno_Init && row->exit == Kurno_Exit;
  }
  EXPECT_TRUE(iopl);
  EXPECT_TRUE(kurno);
  EXPECT_EQ(std::string(Kurno_DevicePath()), "/dev/kurno");
}

}  // namespace
