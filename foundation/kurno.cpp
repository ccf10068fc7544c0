// The kernel monitor device and the I/O privilege level, behind one seam.
#include "foundation/kurno.h"

#include <fcntl.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/sig.h"
#include "foundation/slavewalk.h"

namespace {

constexpr const char *kTag = "F(785)";
constexpr const char *kDevicePath = "/dev/kurno";
constexpr const char *kProductName = "Halvex Remote Console";

// --- The real seam ---

// The device node and iopl need root; a set-uid install runs as the user otherwise, so
// the effective id is 0 only for the one call and goes back to the real user after.
struct KurnoAsRoot {
  KurnoAsRoot() { (void)!seteuid(0); }
  ~KurnoAsRoot() { (void)!seteuid(getuid() == 0 ? 0 : getuid()); }
};

int KurnoRealOpen(const char *path) {
  KurnoAsRoot root;
  return open(path, O_RDWR);
}

int KurnoRealClose(int fd) { return close(fd); }

int KurnoRealSetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags < 0 ? -1 : fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int KurnoRealIoctl(int fd, uint32_t command, unsigned long argument) {
  return ioctl(fd, (unsigned long)command, argument);
}

int KurnoRealRaiseIOPL(int level) {
  KurnoAsRoot root;
  return iopl(level);
}

constexpr KurnoSeams kRealSeams = {KurnoRealOpen,  KurnoRealClose,     KurnoRealSetCloseOnExec,
                                   KurnoRealIoctl, KurnoRealRaiseIOPL, Hostinfo_ProbeGuestPort};

KurnoSeams seams = kRealSeams;

// --- The stand-in device ---

// Counts the self-test marks, so the self-test sees one per descriptor as from the driver.
int standInSelfTestCount;

int KurnoStandInOpen(const char *) { return open("/dev/null", O_RDWR); }

int KurnoStandInIoctl(int, uint32_t command, unsigned long address) {
  switch (command) {
    case KURNO_CMD_VERSION: return KURNO_VERSION;
    case KURNO_CMD_SELFTEST_MARK: standInSelfTestCount++; return 0;
    case KURNO_CMD_SELFTEST_COUNT: return standInSelfTestCount;
    // A page number that is never 0, which callers take as a failure.
    case KURNO_CMD_USER_ADDR_TO_PAGE: return (int)((address >> 12) & 0x7fffffff) | 1;
    default: return 0;
  }
}

int KurnoStandInRaiseIOPL(int) {
  errno = EPERM;
  return -1;
}

// The probe stays the real, guarded read: it needs no privilege and faults harmlessly.
constexpr KurnoSeams kStandInSeams = {KurnoStandInOpen,  KurnoRealClose,        KurnoRealSetCloseOnExec,
                                      KurnoStandInIoctl, KurnoStandInRaiseIOPL, Hostinfo_ProbeGuestPort};

struct KurnoState {
  int fd = -1;
  bool haveCached = false;
  int32_t cached = 0;  // the answer to command 222
};
KurnoState kurno;

// Whether the guest-channel probe answered; written around a fault, hence volatile.
volatile bool probeAnswered;

// How the thin operations pass their argument and give their result.
enum KurnoArg : uint8_t { kArgZero, kArgCaller, kArgByte, kArgNone };
enum KurnoResult : uint8_t { kResultValue, kResultBool, kResultStore, kResultCached };
struct KurnoCommandRow {
  uint16_t command;
  KurnoArg arg;
  KurnoResult result;
};
constexpr KurnoCommandRow kCommands[] = {
    {202, kArgZero, kResultBool},    {203, kArgCaller, kResultValue},
    {204, kArgZero, kResultBool},    {206, kArgCaller, kResultValue},
    {207, kArgZero, kResultBool},    {208, kArgZero, kResultValue},
    {210, kArgCaller, kResultValue}, {211, kArgCaller, kResultValue},
    {212, kArgCaller, kResultValue}, {213, kArgZero, kResultBool},
    {214, kArgCaller, kResultValue}, {215, kArgCaller, kResultValue},
    {216, kArgZero, kResultStore},   {217, kArgCaller, kResultValue},
    {218, kArgCaller, kResultValue}, {219, kArgCaller, kResultValue},
    {221, kArgZero, kResultBool},    {222, kArgZero, kResultCached},
    {225, kArgZero, kResultValue},   {226, kArgCaller, kResultValue},
    {227, kArgByte, kResultValue},   {228, kArgCaller, kResultValue},
    {229, kArgByte, kResultValue},   {230, kArgNone, kResultValue},
    {231, kArgNone, kResultValue},   {232, kArgCaller, kResultValue},
    {233, kArgCaller, kResultValue}, {234, kArgZero, kResultValue},
    {235, kArgZero, kResultValue},   {236, kArgZero, kResultValue},
};

const KurnoCommandRow *KurnoFindCommand(uint32_t command) {
  for (const KurnoCommandRow &row : kCommands) {
    if (row.command == command) return &row;
  }
  return nullptr;
}

void KurnoCloseFd(int *fd) {
  seams.closeDevice(*fd);
  *fd = -1;
}

// Switches dumping core to the driver's permission; the signal layer asks at a crash.
void KurnoInstallCoreDumpHook() {
  SigHooks hooks = {};
  hooks.allowCoreDump = Kurno_AllowCoreDump;
  Sig_SetHooks(&hooks);
}

}  // namespace

const KurnoSeams *Kurno_StandInSeams(void) { return &kStandInSeams; }

void Kurno_SetSeams(const KurnoSeams *table) {
  seams = table ? *table : kRealSeams;
  kurno.haveCached = false;
}

bool Kurno_Init(void) {
  KurnoInstallCoreDumpHook();
  if (kurno.fd >= 0) return true;
  if (Kurno_Open()) return true;
  Msg_Post(MSG_ERROR, "msg.kurnoPosix.initFailed", "Failed to initialized monitor device.\n");
  return false;
}

void Kurno_Exit(void) { Kurno_Close(); }

bool Kurno_Open(void) {
  int fd = seams.openDevice(kDevicePath);
  if (fd < 0) {
    Msg_Post(MSG_ERROR, "msg.kurnoPosix.openFailed",
             "Could not open %s: %s.\nPlease make sure that the kernel module `kurno' is loaded.\n",
             kDevicePath, Msg_ErrnoText());
    return false;
  }
  if (seams.setCloseOnExec(fd) != 0) {
    Msg_Post(MSG_ERROR, "msg.kurnoPosix.setCloseOnExecFailed",
             "Could not set close-on-exec flag for device file: %s.\n", Msg_ErrnoText());
    KurnoCloseFd(&fd);
    return false;
  }
  int version = seams.ioctl(fd, KURNO_CMD_VERSION, 0);
  if (version == KURNO_VERSION) {
    kurno.fd = fd;
    kurno.haveCached = false;
    return true;
  }
  if (version < 0) {
    Msg_Append("msg.kurnoPosix.noVersion", "Could not get kurno module version: %s.\n",
               Msg_ErrnoText());
  } else {
    Msg_Append("msg.kurnoPosix.badVersion",
               "Version mismatch with kurno module: expecting %d.%d, got %d.%d.\n",
               KURNO_VERSION >> 16, KURNO_VERSION & 0xffff, (version >> 16) & 0xffff,
               version & 0xffff);
  }
  Msg_Post(MSG_ERROR, "msg.kurnoPosix.badDriver",
           "You have an incorrect version of the `kurno' kernel module.\nTry reinstalling "
           "Halvex.\n");
  KurnoCloseFd(&fd);
  return false;
}

void Kurno_Close(void) {
  if (kurno.fd < 0) {
    Log_Message("kurno was never opened.\n");
    return;
  }
  KurnoCloseFd(&kurno.fd);
}

void Kurno_Reopen(void) {
  if (kurno.fd >= 0) KurnoCloseFd(&kurno.fd);
  if (!Kurno_Open()) PANIC_BUG(kTag, 4764);
}

const char *Kurno_DevicePath(void) { return kDevicePath; }

int Kurno_GetFd(void) { return kurno.fd; }

uint32_t Kurno_UserAddrToPage(uintptr_t address) {
  int page = kurno.fd >= 0 ? seams.ioctl(kurno.fd, KURNO_CMD_USER_ADDR_TO_PAGE, address) : -1;
  if (page <= 0) PANIC_BUG(kTag, 1294);
  return (uint32_t)page;
}

bool Kurno_AllowCoreDump(void) {
  if (kurno.fd < 0) {
    Log_Message("AllowCoreDump failed (fd<0)\n");
    return false;
  }
  int result = seams.ioctl(kurno.fd, KURNO_CMD_ALLOW_CORE_DUMP, 0);
  if (result != 1) {
    Log_Message("Kurno_AllowCoreDump failed (ioctl=%d)\n", result);
    return false;
  }
  return true;
}

int32_t Kurno_SelfTest(void) {
  int before = kurno.fd >= 0 ? seams.ioctl(kurno.fd, KURNO_CMD_SELFTEST_COUNT, 0) : -1;
  int second = seams.openDevice(kDevicePath);
  bool opened = second >= 0;
  int after = before;
  if (opened) {
    seams.ioctl(second, KURNO_CMD_SELFTEST_MARK, 0);
    after = kurno.fd >= 0 ? seams.ioctl(kurno.fd, KURNO_CMD_SELFTEST_COUNT, 0) : -1;
    KurnoCloseFd(&second);
  }
  if (before < 0 || !opened || after != before + 1) {
    Msg_Append("msg.kurnoPosix.brokenDriver",
               "The kurno module is not working as expected.\nPlease reinstall %s.\n\n",
               kProductName);
    return -1;
  }
  return before;
}

int32_t Kurno_Command(uint32_t command, uint32_t argument, int32_t *stored) {
  const KurnoCommandRow *row = KurnoFindCommand(command);
  if (!row || kurno.fd < 0) {
    Log_Message("Kurno_Command: command %u refused (%s)\n", command,
                row ? "device not open" : "unknown command");
    return -1;
  }
  if (row->result == kResultCached && kurno.haveCached) return kurno.cached;
  unsigned long passed = 0;
  switch (row->arg) {
    case kArgZero:
    case kArgNone: passed = 0; break;
    case kArgCaller: passed = argument; break;
    case kArgByte: passed = argument & 0xff; break;
  }
  int result = seams.ioctl(kurno.fd, command, passed);
  switch (row->result) {
    case kResultValue: return result;
    case kResultBool: return result != 0 ? 1 : 0;
    case kResultStore:
      if (stored) *stored = result;
      return 0;
    case kResultCached:
      kurno.cached = result;
      kurno.haveCached = true;
      return result;
  }
  return result;
}

bool IOPL_Init(void) {
  probeAnswered = true;
  // Outside a virtual machine of this kind the probe's port read faults; the guard
  // brings us back here with the signal instead of ending the process.
  if (SigGuardSet(sigsetjmp(*SigGuardBuffer(), 1)) == 0) {
    (void)seams.probeGuestPort();
    SigGuardClear();
  } else {
    probeAnswered = false;
  }
  // A failure only means the real-adapter back end fails later on its own.
  (void)seams.raiseIOPL(3);
  return true;
}

bool IOPL_ProbeAnswered(void) { return probeAnswered; }

