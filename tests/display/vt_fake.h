// A fake Linux console for the virtual-terminal seam: terminals 1 to 16 with their
// switching, display and keyboard modes, LEDs, speaker, attributes and pending keyboard
// bytes, the active terminal, and the switch handshake of process-controlled terminals
// (the kernel sends the owner its release signal and waits for VT_RELDISP; entering such
// a terminal sends its acquire signal). Signals are raised for real, so they travel the
// signal layer's deferred path as they would from the kernel.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "display/vt.h"

namespace vtfake {

constexpr int32_t kTerminals = 16;

struct Terminal {
  bool openable = true;
  int32_t displayMode = VT_DISPLAY_TEXT;
  int32_t keyboardMode = VT_KEYBOARD_XLATE;
  VTSwitchMode mode{VT_SWITCH_AUTO, false, 0, 0, 0};
  bool allocated = false;
  int32_t leds = 0;
  int32_t tone = 0;
  struct termios attributes {};
  std::string input;  // bytes the keyboard has for a read
};

// What the terminals looked like while the process was stopped.
struct StopSnapshot {
  int32_t displayMode, keyboardMode, switching;
};

struct Kernel {
  Terminal tty[kTerminals + 1];  // [0] unused: the console device has no terminal state
  bool consoleOpenable = true;
  int32_t active = 7;
  int32_t kernelOutput = 0;
  int32_t pendingSwitch = -1;  // a switch waiting for the owner's release
  std::map<int, int32_t> fds;  // open descriptor -> terminal (0 the console device)
  int nextFd = 100;
  std::set<std::string> failing;  // names of operations that fail with failErrno
  int failErrno = EPERM;
  int interruptWaits = 0;  // waits that fail with EINTR before one succeeds
  std::vector<int> signalsSent;
  std::vector<std::vector<StopSnapshot>> stops;
  size_t readChunk = 512;  // the most one read gives
  bool endlessInput = false;

  Kernel() {
    for (int32_t n = 1; n <= kTerminals; n++) {
      tty[n].attributes.c_iflag = ICRNL | IXON | ISTRIP;
      tty[n].attributes.c_oflag = OPOST | ONLCR;
      tty[n].attributes.c_cflag = CS7 | PARENB | CREAD;
      tty[n].attributes.c_lflag = ICANON | ECHO | ISIG;
      tty[n].attributes.c_cc[VMIN] = 1;
    }
    tty[7].allocated = true;  // the X server's terminal
    tty[7].displayMode = VT_DISPLAY_GRAPHICS;
  }
};

inline Kernel *&Current() {
  static Kernel *k = nullptr;
  return k;
}

inline bool Fails(const char *op) {
  if (Current()->failing.count(op) == 0) return false;
  errno = Current()->failErrno;
  return true;
}

inline Terminal *Tty(int fd) {
  auto it = Current()->fds.find(fd);
  if (it == Current()->fds.end() || it->second < 1) return nullptr;
  return &Current()->tty[it->second];
}

inline int32_t Number(int fd) {
  auto it = Current()->fds.find(fd);
  return it == Current()->fds.end() ? -1 : it->second;
}

inline void Send(int signal) {
  Current()->signalsSent.push_back(signal);
  raise(signal);
}

inline void Complete(int32_t n) {
  Kernel *k = Current();
  k->active = n;
  k->pendingSwitch = -1;
  if (k->tty[n].mode.switching == VT_SWITCH_PROCESS) Send(k->tty[n].mode.acquireSignal);
}

// A switch asked for by anyone: the program itself or the user at the keyboard.
inline int Activate(int32_t n) {
  Kernel *k = Current();
  if (n < 1 || n > kTerminals) return errno = ENXIO, -1;
  if (n == k->active) return 0;
  Terminal &from = k->tty[k->active];
  if (from.mode.switching == VT_SWITCH_PROCESS) {
    k->pendingSwitch = n;
    Send(from.mode.releaseSignal);
    return 0;
  }
  Complete(n);
  return 0;
}

inline int Open(const char *path) {
  Kernel *k = Current();
  if (Fails("open")) return -1;
  int32_t n = -1;
  if (strcmp(path, "/dev/tty0") == 0) {
    if (!k->consoleOpenable) return errno = EACCES, -1;
    n = 0;
  } else if (sscanf(path, "/dev/tty%d", &n) != 1 || n < 1 || n > kTerminals ||
             !k->tty[n].openable) {
    return errno = ENOENT, -1;
  }
  const int fd = k->nextFd++;
  k->fds[fd] = n;
  return fd;
}
inline int Close(int fd) { return Current()->fds.erase(fd) == 1 ? 0 : (errno = EBADF, -1); }

inline int OpenQuery(int, int32_t *number) {
  if (Fails("openQuery")) return -1;
  for (int32_t n = 1; n <= kTerminals; n++) {
    if (!Current()->tty[n].allocated) {
      Current()->tty[n].allocated = true;
      *number = n;
      return 0;
    }
  }
  *number = -1;
  return 0;
}
inline int GetActive(int, int32_t *number) {
  if (Fails("getActive")) return -1;
  *number = Current()->active;
  return 0;
}
inline int GetMode(int fd, VTSwitchMode *mode) {
  if (Fails("getMode") || Tty(fd) == nullptr) return -1;
  *mode = Tty(fd)->mode;
  return 0;
}
inline int SetMode(int fd, const VTSwitchMode *mode) {
  if (Fails("setMode") || Tty(fd) == nullptr) return -1;
  Tty(fd)->mode = *mode;
  return 0;
}
inline int GetDisplayMode(int fd, int32_t *mode) {
  if (Tty(fd) == nullptr) return errno = ENOTTY, -1;
  *mode = Tty(fd)->displayMode;
  return 0;
}
inline int SetDisplayMode(int fd, int32_t mode) {
  if (Fails("setDisplayMode") || Tty(fd) == nullptr) return -1;
  Tty(fd)->displayMode = mode;
  return 0;
}
inline int SetKeyboardMode(int fd, int32_t mode) {
  if (Fails("setKeyboardMode") || Tty(fd) == nullptr) return -1;
  Tty(fd)->keyboardMode = mode;
  return 0;
}
inline int ActivateOp(int, int32_t n) { return Fails("activate") ? -1 : Activate(n); }
inline int WaitActive(int, int32_t n) {
  if (Current()->interruptWaits > 0) {
    Current()->interruptWaits--;
    return errno = EINTR, -1;
  }
  // The real request would block for good on a switch that waits for our own release.
  return Current()->active == n ? 0 : (errno = EDEADLK, -1);
}
inline int ReleaseDisplay(int fd, int32_t how) {
  Kernel *k = Current();
  if (Number(fd) != k->active) return errno = EINVAL, -1;
  if (how == VT_RELEASE_ALLOW && k->pendingSwitch > 0) Complete(k->pendingSwitch);
  if (how == VT_RELEASE_REFUSE) k->pendingSwitch = -1;
  return 0;
}
inline int Disallocate(int, int32_t n) {
  Kernel *k = Current();
  for (auto &[fd, m] : k->fds) {
    if (m == n) return errno = EBUSY, -1;
  }
  k->tty[n] = Terminal{};
  return 0;
}
inline int RedirectKernel(int, int32_t n) {
  if (Fails("redirectKernel")) return -1;
  Current()->kernelOutput = n;
  return 0;
}
inline int SetLEDs(int fd, int32_t leds) {
  if (Tty(fd) == nullptr || leds < 0 || leds > 7) return errno = EINVAL, -1;
  Tty(fd)->leds = leds;
  return 0;
}
inline int GetLEDs(int fd, int32_t *leds) {
  if (Tty(fd) == nullptr) return -1;
  *leds = Tty(fd)->leds;
  return 0;
}
inline int Sound(int fd, int32_t tone) {
  if (Fails("sound") || Tty(fd) == nullptr) return -1;
  Tty(fd)->tone = tone;
  return 0;
}
inline int GetAttributes(int fd, struct termios *t) {
  if (Fails("getAttributes") || Tty(fd) == nullptr) return -1;
  *t = Tty(fd)->attributes;
  return 0;
}
inline int SetAttributes(int fd, const struct termios *t) {
  if (Fails("setAttributes") || Tty(fd) == nullptr) return -1;
  Tty(fd)->attributes = *t;
  return 0;
}
inline long Read(int fd, void *buffer, size_t size) {
  Terminal *t = Tty(fd);
  if (t == nullptr) return -1;
  const size_t most = size < Current()->readChunk ? size : Current()->readChunk;
  if (Current()->endlessInput) {
    memset(buffer, 0x1E, most);
    return static_cast<long>(most);
  }
  if (t->input.empty()) return errno = EAGAIN, -1;
  const size_t n = t->input.size() < most ? t->input.size() : most;
  memcpy(buffer, t->input.data(), n);
  t->input.erase(0, n);
  return static_cast<long>(n);
}
inline void StopProcess(void) {
  std::vector<StopSnapshot> snap;
  for (int32_t n = 1; n <= kTerminals; n++) {
    const Terminal &t = Current()->tty[n];
    if (t.allocated && n != 7) snap.push_back({t.displayMode, t.keyboardMode, t.mode.switching});
  }
  Current()->stops.push_back(snap);
}

inline const VTDeviceOps kOps = {
    Open,    Close,          OpenQuery,      GetActive,    GetMode,        SetMode,
    GetDisplayMode,          SetDisplayMode, SetKeyboardMode, ActivateOp, WaitActive,
    ReleaseDisplay,          Disallocate,    RedirectKernel, SetLEDs,      GetLEDs,
    Sound,   GetAttributes,  SetAttributes,  Read,           StopProcess,
};

}  // namespace vtfake
