// The real virtual-terminal seam: the Linux console's VT and KD requests.
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "display/vt.h"

namespace {

// Fixed paths of our own making ("/dev/tty0", "/dev/ttyN"): a link there is not a
// terminal we meant to take over, so links are refused.
int RealOpen(const char *path) {
  return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}
int RealClose(int fd) { return close(fd); }

int RealOpenQuery(int fd, int32_t *number) {
  int n = -1;
  if (ioctl(fd, VT_OPENQRY, &n) < 0) return -1;
  *number = n;
  return 0;
}

int RealGetActive(int fd, int32_t *number) {
  struct vt_stat st {};
  if (ioctl(fd, VT_GETSTATE, &st) < 0) return -1;
  *number = st.v_active;
  return 0;
}

int RealGetMode(int fd, VTSwitchMode *mode) {
  struct vt_mode m {};
  if (ioctl(fd, VT_GETMODE, &m) < 0) return -1;
  *mode = {m.mode == VT_PROCESS ? VT_SWITCH_PROCESS : VT_SWITCH_AUTO, m.waitv != 0, m.relsig,
           m.acqsig, m.frsig};
  return 0;
}

int RealSetMode(int fd, const VTSwitchMode *mode) {
  struct vt_mode m {};
  m.mode = mode->switching == VT_SWITCH_PROCESS ? VT_PROCESS : VT_AUTO;
  m.waitv = mode->wait ? 1 : 0;
  m.relsig = static_cast<short>(mode->releaseSignal);
  m.acqsig = static_cast<short>(mode->acquireSignal);
  m.frsig = static_cast<short>(mode->forcedReleaseSignal);
  return ioctl(fd, VT_SETMODE, &m);
}

int RealGetDisplayMode(int fd, int32_t *mode) {
  int m = 0;
  if (ioctl(fd, KDGETMODE, &m) < 0) return -1;
  *mode = m == KD_TEXT ? VT_DISPLAY_TEXT : VT_DISPLAY_GRAPHICS;
  return 0;
}

int RealSetDisplayMode(int fd, int32_t mode) {
  return ioctl(fd, KDSETMODE, mode == VT_DISPLAY_TEXT ? KD_TEXT : KD_GRAPHICS);
}

int RealSetKeyboardMode(int fd, int32_t mode) {
  return ioctl(fd, KDSKBMODE, mode == VT_KEYBOARD_RAW ? K_RAW : K_XLATE);
}

int RealActivate(int fd, int32_t number) { return ioctl(fd, VT_ACTIVATE, number); }
int RealWaitActive(int fd, int32_t number) { return ioctl(fd, VT_WAITACTIVE, number); }
int RealReleaseDisplay(int fd, int32_t how) { return ioctl(fd, VT_RELDISP, how); }
int RealDisallocate(int fd, int32_t number) { return ioctl(fd, VT_DISALLOCATE, number); }

// TIOCLINUX subcode 11 names the terminal that receives the kernel's messages.
int RealRedirectKernel(int fd, int32_t number) {
  char arg[2] = {11, static_cast<char>(number)};
  return ioctl(fd, TIOCLINUX, arg);
}

int RealSetLEDs(int fd, int32_t leds) { return ioctl(fd, KDSETLED, static_cast<unsigned long>(leds)); }
int RealGetLEDs(int fd, int32_t *leds) {
  char l = 0;
  if (ioctl(fd, KDGETLED, &l) < 0) return -1;
  *leds = static_cast<unsigned char>(l);
  return 0;
}
int RealSound(int fd, int32_t tone) { return ioctl(fd, KIOCSOUND, static_cast<unsigned long>(tone)); }

int RealGetAttributes(int fd, struct termios *t) { return tcgetattr(fd, t); }
int RealSetAttributes(int fd, const struct termios *t) { return tcsetattr(fd, TCSADRAIN, t); }
long RealRead(int fd, void *buffer, size_t size) { return read(fd, buffer, size); }

// SIGTSTP is caught by the signal layer; the stop itself is its default action, taken for
// one delivery with the layer's handler put back once the process continues.
void RealStopProcess(void) {
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (sigaction(SIGTSTP, &dfl, &old) < 0) return;
  sigset_t unblock, saved;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &unblock, &saved);
  raise(SIGTSTP);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  sigaction(SIGTSTP, &old, nullptr);
}

constexpr VTDeviceOps kRealOps = {
    RealOpen,        RealClose,          RealOpenQuery,    RealGetActive,     RealGetMode,
    RealSetMode,     RealGetDisplayMode, RealSetDisplayMode, RealSetKeyboardMode, RealActivate,
    RealWaitActive,  RealReleaseDisplay, RealDisallocate,  RealRedirectKernel, RealSetLEDs,
    RealGetLEDs,     RealSound,          RealGetAttributes, RealSetAttributes, RealRead,
    RealStopProcess,
};

}  // namespace

const VTDeviceOps *VT_RealDeviceOps(void) { return &kRealOps; }
