// VT: the Linux virtual terminals of full-screen VGA.
//
// Owns the console device, the number of the home terminal (the one the X server runs
// on), and the terminals this process allocated: each in process-controlled switching
// (the kernel asks with SIGUSR1 before it switches away and tells with SIGUSR2 when it
// switches back), graphics mode and a raw keyboard while owned. Also owns the
// redirection of kernel messages to a text-mode terminal, and the stop and continue of
// the process on SIGTSTP (terminals handed back to text mode while stopped).
//
// The terminals are reached only through VTDeviceOps, so tests drive a fake kernel. Every
// device is opened with the user's own rights: the program never raises its rights, so a
// user without access to the console device simply has no full-screen VGA.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

struct VTRecord;
typedef void (*VTCallbackFn)(VTRecord *vt, void *data);

enum VTSwitching : int32_t { VT_SWITCH_AUTO = 0, VT_SWITCH_PROCESS = 1 };
enum VTDisplayMode : int32_t { VT_DISPLAY_TEXT = 0, VT_DISPLAY_GRAPHICS = 1 };
enum VTKeyboardMode : int32_t { VT_KEYBOARD_XLATE = 0, VT_KEYBOARD_RAW = 1 };
// How a pending switch is answered (the kernel's VT_RELDISP argument).
enum VTRelease : int32_t { VT_RELEASE_REFUSE = 0, VT_RELEASE_ALLOW = 1, VT_RELEASE_ACK_ACQUIRE = 2 };

struct VTSwitchMode {
  int32_t switching;  // VTSwitching
  bool wait;
  int32_t releaseSignal, acquireSignal, forcedReleaseSignal;
};

// The platform seam. Every slot follows the system call's convention: -1 with errno set
// on failure. The real table issues the VT and KD requests of the Linux console.
struct VTDeviceOps {
  int (*open)(const char *path);  // read-write, no controlling terminal, non-blocking
  int (*close)(int fd);
  int (*openQuery)(int consoleFd, int32_t *number);  // the first free terminal
  int (*getActive)(int consoleFd, int32_t *number);
  int (*getMode)(int fd, VTSwitchMode *mode);
  int (*setMode)(int fd, const VTSwitchMode *mode);
  int (*getDisplayMode)(int fd, int32_t *mode);
  int (*setDisplayMode)(int fd, int32_t mode);
  int (*setKeyboardMode)(int fd, int32_t mode);
  int (*activate)(int fd, int32_t number);
  int (*waitActive)(int fd, int32_t number);
  int (*releaseDisplay)(int fd, int32_t how);
  int (*disallocate)(int consoleFd, int32_t number);
  int (*redirectKernel)(int consoleFd, int32_t number);  // 0 stops the redirection
  int (*setLEDs)(int fd, int32_t leds);
  int (*getLEDs)(int fd, int32_t *leds);
  int (*sound)(int fd, int32_t tone);  // 0 silences
  int (*getAttributes)(int fd, struct termios *attributes);
  int (*setAttributes)(int fd, const struct termios *attributes);  // after output drains
  long (*read)(int fd, void *buffer, size_t size);
  // Stops the process as SIGTSTP's default action would; returns once it continues.
  void (*stopProcess)(void);
};
const VTDeviceOps *VT_RealDeviceOps(void);
void VT_SetDeviceOps(const VTDeviceOps *ops);  // NULL: the real ones

// What this module needs from the layers around it. NULL slots take the defaults: the
// core's MKS_Release, MKS_IsRemote and the X probing's local flag; without a raw
// scan-code sink the terminal's bytes are read and dropped.
struct VTHooks {
  void (*release)(int32_t release, int32_t force);
  bool (*isRemote)(void);
  bool (*displayIsLocal)(void);
  void (*rawScancodes)(const uint8_t *bytes, size_t count);  // the scan-code layer
};
void VT_SetHooks(const VTHooks *hooks);  // copied; NULL restores the defaults

// Always TRUE: a display program without virtual terminals (no access to the console
// device, no terminals, a remote or non-local display) still shows the guest in a window.
// The module is then "init failed": the reason is logged, and every allocation is refused
// with it, so the user learns why when full screen is asked for.
bool VT_Init(void);
void VT_Exit(void);
bool VT_InitFailed(void);

// NULL with a message appended.
VTRecord *VT_Alloc(VTCallbackFn acquire, VTCallbackFn release, void *data);
void VT_Free(VTRecord *vt);

bool VT_Switch(int32_t number);
void VT_Enter(VTRecord *vt, bool wait);
void VT_Leave(VTRecord *vt, bool wait);

void VT_AckAcquire(VTRecord *vt);
void VT_AllowRelease(VTRecord *vt);
void VT_RefuseRelease(VTRecord *vt);
void VT_HandBack(VTRecord *vt);

// Raw scan-code bytes, at most size; 0 or less when none.
long VT_Read(VTRecord *vt, uint8_t *buffer, size_t size);
// Reads what the terminal holds, VT_READ_SIZE bytes at a time, and hands each batch to the
// raw scan-code hook. At most VT_READS_PER_PUMP reads, so a stuck device cannot hold the
// loop.
constexpr size_t VT_READ_SIZE = 512;
constexpr int VT_READS_PER_PUMP = 64;
void VT_PumpKeyboard(VTRecord *vt);

void VT_Beep(VTRecord *vt, int32_t on, int32_t unused, int32_t tone);
// The low three bits: 0 Scroll Lock, 1 Num Lock, 2 Caps Lock, as the guest numbers them.
void VT_SetLEDs(VTRecord *vt, int32_t leds);
int32_t VT_GetLEDs(VTRecord *vt);

int32_t VT_Number(const VTRecord *vt);
int32_t VT_HomeNumber(void);
// number below 0: the active terminal. FALSE with a message appended when it is not valid.
bool VT_SetHome(int32_t number);
