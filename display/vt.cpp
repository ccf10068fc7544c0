// Virtual terminals: the console device, allocation, switching, the kernel's switch
// signals, LEDs, speaker and stop/continue.
#include "display/vt.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "display/mkscore.h"
#include "display/xinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/sig.h"

// Takes Linux virtual terminals for full-screen display and gives them back, reaching the kernel
// through the device table held in the one module state. VT_Init opens the console device, records
// the home terminal and takes the signals. VT_Alloc then finds a free terminal, puts it under
// process-controlled switching and links its record into the list. On a switch signal the handlers
// look up the active terminal in that list and call the record's callback, whose owner can answer
// with VT_AllowRelease, VT_RefuseRelease or VT_AckAcquire. After a failed init, allocations are
// refused and VT_Switch panics.
struct VTRecord {
  int32_t number;
  // Owned by the record: VTFreeRecord closes it.
  int fd;
  // The attributes found at allocation, which VT_Free sets again before closing.
  struct termios saved;
  struct termios raw;
  // Either may be null; the signal handlers then do nothing more for that switch.
  VTCallbackFn acquire, release;
  void *data;
  VTRecord *next;
};

namespace {

constexpr const char *kTag = "F(875)";
constexpr const char *kConsoleDevice = "/dev/tty0";
// The terminals searched for one in text mode to carry the kernel's messages.
constexpr int32_t kKernelOutputFirst = 1, kKernelOutputLast = 16;

// The signals here must match those VT_Init takes: SIGUSR1 asks for the release, SIGUSR2 reports
// the acquisition.
constexpr VTSwitchMode kOwnedMode = {VT_SWITCH_PROCESS, false, SIGUSR1, SIGUSR2, 0};

bool DefaultIsRemote() { return MKS_IsRemote(); }
bool DefaultDisplayIsLocal() { return XInfo_Get()->isLocal; }
constexpr VTHooks kDefaultHooks = {MKS_Release, DefaultIsRemote, DefaultDisplayIsLocal, nullptr};

struct VTModule {
  const VTDeviceOps *ops = VT_RealDeviceOps();
  VTHooks hooks = kDefaultHooks;
  int consoleFd = -1;
  // Also set for a remote or non-local display, where initFailure stays empty because nothing went
  // wrong.
  bool initFailed = false;
  std::string initFailure;  // why, for the allocations refused later
  // Changes only after the terminal was seen to open, so a refused VT_SetHome keeps the former
  // number.
  int32_t home = -1;
  VTRecord *list = nullptr;
  int signalsTaken[3] = {0, 0, 0};  // stop, acquire, release: 0 while not ours
};

VTModule vt;

void VTTakeSignal(int slot, int signal, SigCallbackFn fn);

std::string TtyPath(int32_t number) { return "/dev/tty" + std::to_string(number); }

// The error comes in as a value, so the logging cannot alter it. Since this does not return,
// callers carry on only with a request that succeeded.
[[noreturn]] void VTFatal(const char *what, int32_t number, int err) {
  Log_Warning("VT: %s (/dev/tty%d): %s\n", what, number, Msg_ErrnoToText(err));
  PANIC_NOT_IMPLEMENTED(kTag);
}

// Moves a terminal between its two states: released (automatic switching, text, translated keys)
// and owned (process-controlled, graphics, raw keys). The keyboard part is optional because
// VT_Enter and VT_Leave change only the switching and display modes.
void VTSetControl(VTRecord *r, bool release, bool keyboardToo) {
  if (release) {
    // Reads the current mode first, so that only the switching field changes and the wait flag and
    // signal numbers go back as they were.
    VTSwitchMode mode{};
    if (vt.ops->getMode(r->fd, &mode) < 0) VTFatal("Failed to get virtual terminal mode", r->number, errno);
    mode.switching = VT_SWITCH_AUTO;
    if (vt.ops->setMode(r->fd, &mode) < 0) VTFatal("Failed to set virtual terminal mode", r->number, errno);
  } else if (vt.ops->setMode(r->fd, &kOwnedMode) < 0) {
    VTFatal("Failed to set virtual terminal mode", r->number, errno);
  }
  if (vt.ops->setDisplayMode(r->fd, release ? VT_DISPLAY_TEXT : VT_DISPLAY_GRAPHICS) < 0) {
    VTFatal("Failed to set text/graphics mode", r->number, errno);
  }
  if (keyboardToo &&
      vt.ops->setKeyboardMode(r->fd, release ? VT_KEYBOARD_XLATE : VT_KEYBOARD_RAW) < 0) {
    VTFatal("Failed to set raw/xlate mode", r->number, errno);
  }
}

// Activation only asks for the switch; the wait returns once the terminal is really in front.
void VTSwitchAndWait(int32_t number) {
  if (!VT_Switch(number)) PANIC_NOT_IMPLEMENTED(kTag);
  while (vt.ops->waitActive(vt.consoleFd, number) < 0) {
    // A signal arriving during the wait interrupts it without ending the switch, so the wait is
    // taken up again.
    if (errno != EINTR) VTFatal("Failed to wait for virtual terminal switch", number, errno);
  }
}

// A switch signal does not say which terminal it concerns, so the active one is asked for and
// matched by number. Null when the console is closed, the query fails or the active terminal is
// not one of ours.
VTRecord *VTActiveRecord() {
  int32_t active = -1;
  if (vt.consoleFd < 0 || vt.ops->getActive(vt.consoleFd, &active) < 0) return nullptr;
  for (VTRecord *r = vt.list; r != nullptr; r = r->next) {
    if (r->number == active) return r;
  }
  return nullptr;
}

// The kernel sends this signal after the switch, so the active terminal is the one just gained.
void VTAcquireSignal(int signal, void *) {
  Sig_Continue(signal);
  VTRecord *r = VTActiveRecord();
  if (r == nullptr) {
    Log_Warning("VT: VT_SIGACQUIRE got unknown VT.\n");
  } else if (r->acquire != nullptr) {
    r->acquire(r, r->data);
  }
}

// The kernel sends this signal before it switches, so the active terminal is still the one to give
// up. No answer is given here: the kernel holds the switch until the callback's owner allows or
// refuses it.
void VTReleaseSignal(int signal, void *) {
  Sig_Continue(signal);
  VTRecord *r = VTActiveRecord();
  if (r == nullptr) {
    Log_Warning("VT: VT_SIGRELEASE got unknown VT.\n");
  } else if (r->release != nullptr) {
    r->release(r, r->data);
  }
}

// Stopped with a graphics-mode terminal and a raw keyboard, the user could not type at the
// shell that stopped us: everything goes back to text until the process continues.
void VTStopSignal(int signal, void *) {
  vt.hooks.release(1, 0);
  // SIGTSTP is taken before init can fail, so this handler also runs when there are no usable
  // terminals.
  if (!vt.initFailed) {
    for (VTRecord *r = vt.list; r != nullptr; r = r->next) VTSetControl(r, true, true);
  }
  // Comes back only when the process continues; what follows undoes the steps above in reverse
  // order.
  vt.ops->stopProcess();
  if (!vt.initFailed) {
    for (VTRecord *r = vt.list; r != nullptr; r = r->next) VTSetControl(r, false, true);
  }
  vt.hooks.release(0, 0);
  Sig_Continue(signal);
}

// Picks the first terminal that opens and is in text mode. If tty1 shows graphics and tty2 text,
// the messages go to tty2. A failed redirection is logged and no further terminal is tried.
void VTRedirectKernelOutput() {
  for (int32_t n = kKernelOutputFirst; n <= kKernelOutputLast; n++) {
    const std::string path = TtyPath(n);
    const int fd = vt.ops->open(path.c_str());
    if (fd < 0) continue;
    int32_t mode = -1;
    const bool text = vt.ops->getDisplayMode(fd, &mode) == 0 && mode == VT_DISPLAY_TEXT;
    vt.ops->close(fd);
    if (!text) continue;
    if (vt.ops->redirectKernel(vt.consoleFd, n) < 0) {
      Log_Warning("VT: Failed to redirect kernel output to %s: %s\n", path.c_str(), Msg_ErrnoText());
    } else {
      Log_Warning("VT: Redirecting kernel output to %s\n", path.c_str());
    }
    return;
  }
}

// The redirection is stopped first because that request needs the console descriptor. The -1 left
// behind makes a second call harmless.
void VTCloseConsole() {
  if (vt.consoleFd < 0) return;
  if (vt.ops->redirectKernel(vt.consoleFd, 0) < 0) {
    Log_Warning("VT: Failed to stop kernel output redirection\n");
  }
  vt.ops->close(vt.consoleFd);
  vt.consoleFd = -1;
}

// The messages of a failed init are logged, not appended: nothing shows them now, and
// they would otherwise ride along with the next unrelated message the user sees.
void VTInitFailed(const char *id, const char *reason) {
  vt.initFailed = true;
  VTCloseConsole();
  char *tail = Msg_Format("msg.vt.initFailed",
                          "Virtual terminal initialization failed.\n"
                          "Perhaps your kernel is not configured with virtual terminal support.\n");
  // Keeps a copy, so the caller may free its reason afterwards; VT_Alloc repeats this text at each
  // refusal.
  vt.initFailure = std::string(reason ? reason : "") + (tail ? tail : "");
  free(tail);
  Log_Message("VT: %s: %s", id, vt.initFailure.c_str());
}

// Closes before disallocating, as the kernel refuses to disallocate a terminal that is still open.
// The record must not be in the list any more, or never have been.
void VTFreeRecord(VTRecord *r) {
  vt.ops->close(r->fd);
  vt.ops->disallocate(vt.consoleFd, r->number);
  delete r;
}

// Appends the allocation failure's message for the device with the current errno.
VTRecord *VTAllocFailed(VTRecord *r, const char *id, const char *format, const std::string &path) {
  // Fetched before anything else, since formatting and freeing the record may change errno.
  const char *errText = Msg_ErrnoText();
  char *text = Msg_Format(id, format, path.c_str(), errText);
  Msg_AppendText(id, text ? text : format);
  free(text);
  if (r != nullptr) VTFreeRecord(r);
  return nullptr;
}

// No stripping, no line-ending or flow-control translation, no echo and no line
// buffering: every scan-code byte reaches us as it came. VMIN and VTIME 0: reads never wait.
struct termios VTRawAttributes(const struct termios &saved) {
  struct termios raw = saved;
  // Stripping would lose bit 7, which tells a key's release from its press: 0x1E pressed comes
  // back as 0x9E released.
  raw.c_iflag &= ~static_cast<tcflag_t>(ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IMAXBEL);
  raw.c_oflag = 0;
  // CSIZE is a field of several bits, so it is cleared before CS8 is put in.
  raw.c_cflag = (raw.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
  raw.c_lflag = 0;
  memset(raw.c_cc, 0, sizeof raw.c_cc);
  return raw;
}

// Turns the allocated message into a string and frees it; without one, the unexpanded format
// stands in. A format with a single placeholder leaves b unused.
std::string VTFormat(const char *id, const char *format, const char *a, const char *b) {
  char *text = Msg_Format(id, format, a, b);
  std::string s = text ? text : format;
  free(text);
  return s;
}

// The home terminal must be one that opens: the leave sequence switches there and waits.
bool VTSetHome(int32_t number, std::string *reason, const char **id) {
  // Noted before getActive overwrites number, because the choice of message below depends on it.
  const bool fromActive = number < 0;
  if (fromActive && vt.ops->getActive(vt.consoleFd, &number) < 0) {
    *id = "msg.vt.getVTState";
    *reason = VTFormat("msg.vt.getVTState", "Failed to get current virtual terminal state: %s\n",
                       Msg_ErrnoText(), "");
    return false;
  }
  const std::string path = TtyPath(number);
  // Numbers below 1 are refused without opening: /dev/tty0 would open, but it stands for whichever
  // terminal is in front, not for a fixed home.
  const int fd = number >= 1 ? vt.ops->open(path.c_str()) : (errno = ENODEV, -1);
  if (fd < 0) {
    const std::string err = Msg_ErrnoText();
    *id = fromActive ? "msg.vt.badActiveHomeVT" : "msg.vt.badSavedHomeVT";
    *reason = fromActive ? VTFormat("msg.vt.badActiveHomeVT",
                                    "Active virtual terminal (%s) is not valid: %s\n", path.c_str(),
                                    err.c_str())
                         : VTFormat("msg.vt.badSavedHomeVT",
                                    "Saved X server virtual terminal (%s) is not valid: %s\n",
                                    path.c_str(), err.c_str());
    return false;
  }
  vt.ops->close(fd);
  vt.home = number;
  return true;
}

// A slot already filled is left alone, so the callback is not registered twice before VT_Exit
// empties it.
void VTTakeSignal(int slot, int signal, SigCallbackFn fn) {
  if (vt.signalsTaken[slot] != 0) return;
  Sig_Callback(signal, SIG_MODE_DEFERRED, fn, nullptr);
  vt.signalsTaken[slot] = signal;
}

}  // namespace

void VT_SetDeviceOps(const VTDeviceOps *ops) { vt.ops = ops ? ops : VT_RealDeviceOps(); }
void VT_SetHooks(const VTHooks *hooks) {
  vt.hooks = hooks ? *hooks : kDefaultHooks;
  if (vt.hooks.release == nullptr) vt.hooks.release = kDefaultHooks.release;
  if (vt.hooks.isRemote == nullptr) vt.hooks.isRemote = kDefaultHooks.isRemote;
  if (vt.hooks.displayIsLocal == nullptr) vt.hooks.displayIsLocal = kDefaultHooks.displayIsLocal;
}

bool VT_Init(void) {
  vt.consoleFd = -1;
  vt.initFailed = false;
  vt.initFailure.clear();
  // Taken ahead of every check, so that stopping and continuing also work when init fails.
  VTTakeSignal(0, SIGTSTP, VTStopSignal);
  if (vt.hooks.isRemote() || !vt.hooks.displayIsLocal()) {
    vt.initFailed = true;
    return true;
  }
  vt.consoleFd = vt.ops->open(kConsoleDevice);
  if (vt.consoleFd < 0) {
    char *reason = Msg_Format("msg.vt.devConsole", "Cannot open /dev/tty0: %s.\n", Msg_ErrnoText());
    VTInitFailed("msg.vt.devConsole", reason);
    free(reason);
    return true;
  }
  std::string reason;
  const char *id = "";
  if (!VTSetHome(-1, &reason, &id)) {
    VTInitFailed(id, reason.c_str());
    return true;
  }
  // Must precede any allocation: once a terminal is process-controlled the kernel sends these
  // signals, and their default action ends the process.
  VTTakeSignal(1, SIGUSR2, VTAcquireSignal);
  VTTakeSignal(2, SIGUSR1, VTReleaseSignal);
  VTRedirectKernelOutput();
  return true;
}

// Leaves the allocated records alone. Free them before this call, since VTFreeRecord disallocates
// through the console descriptor closed here.
void VT_Exit(void) {
  VTCloseConsole();
  // Back to the signal layer's default, so that a later init may take them again.
  for (int &signal : vt.signalsTaken) {
    if (signal != 0) Sig_Callback(signal, SIG_MODE_CRASH, nullptr, nullptr);
    signal = 0;
  }
}

bool VT_InitFailed(void) { return vt.initFailed; }

VTRecord *VT_Alloc(VTCallbackFn acquire, VTCallbackFn release, void *data) {
  if (vt.initFailed) {
    Msg_Append("msg.vt.previousInitFailed", "Previous initialization for virtual terminals failed.\n");
    if (!vt.initFailure.empty()) Msg_AppendText("msg.vt.previousInitFailed", vt.initFailure.c_str());
    return nullptr;
  }
  if (vt.consoleFd < 0) PANIC_BUG(kTag, 1);  // allocation before init
  int32_t number = -1;
  if (vt.ops->openQuery(vt.consoleFd, &number) < 0 || number < 1) {
    // The query can succeed and still report -1 when no terminal is free; EBUSY then gives the
    // message a cause.
    if (number < 1 && errno == 0) errno = EBUSY;
    Msg_Append("msg.vt.query", "Failed to get a free virtual terminal: %s\n", Msg_ErrnoText());
    return nullptr;
  }
  const std::string path = TtyPath(number);
  const int fd = vt.ops->open(path.c_str());
  if (fd < 0) {
    return VTAllocFailed(nullptr, "msg.vt.open", "Cannot open virtual terminal %s: %s\n", path);
  }
  VTRecord *r = new (std::nothrow) VTRecord{number, fd, {}, {}, acquire, release, data, nullptr};
  // There is no record for VTAllocFailed to free yet, so the descriptor and the terminal are given
  // back by hand.
  if (r == nullptr) {
    vt.ops->close(fd);
    vt.ops->disallocate(vt.consoleFd, number);
    Msg_Append("msg.vt.noMem", "Cannot allocate memory for virtual terminal.\n");
    return nullptr;
  }
  if (vt.ops->setMode(fd, &kOwnedMode) < 0) {
    return VTAllocFailed(r, "msg.vt.setMode", "Failed to set virtual terminal mode for %s: %s\n", path);
  }
  if (vt.ops->setDisplayMode(fd, VT_DISPLAY_GRAPHICS) < 0) {
    return VTAllocFailed(r, "msg.vt.setGraphicsMode",
                         "Failed to set graphics mode for virtual terminal %s: %s\n", path);
  }
  if (vt.ops->setKeyboardMode(fd, VT_KEYBOARD_RAW) < 0) {
    return VTAllocFailed(r, "msg.vt.setKBRawMode",
                         "Failed to set raw keyboard mode for virtual terminal %s: %s\n", path);
  }
  // Without raw attributes the line discipline would hold scan codes back until a
  // "newline" byte: the keyboard would be dead, so this fails the allocation too.
  if (vt.ops->getAttributes(fd, &r->saved) < 0 ||
      (r->raw = VTRawAttributes(r->saved), vt.ops->setAttributes(fd, &r->raw) < 0)) {
    return VTAllocFailed(r, "msg.vt.setRawAttributes",
                         "Failed to set raw terminal attributes for virtual terminal %s: %s\n", path);
  }
  // Linked only after every step succeeded, so the signal handlers do not meet a half-prepared
  // terminal.
  r->next = vt.list;
  vt.list = r;
  return r;
}

void VT_Free(VTRecord *r) {
  if (r == nullptr) return;
  vt.ops->setAttributes(r->fd, &r->saved);
  // Walks the links rather than the records, so removing the head needs no case of its own.
  for (VTRecord **p = &vt.list; *p != nullptr; p = &(*p)->next) {
    if (*p == r) {
      *p = r->next;
      break;
    }
  }
  VTFreeRecord(r);
}

bool VT_Switch(int32_t number) {
  if (vt.initFailed || vt.consoleFd < 0) PANIC_BUG(kTag, 2);
  if (vt.ops->activate(vt.consoleFd, number) < 0) {
    Log_Warning("VT: %s (/dev/tty%d): %s\n", "Failed to make virtual terminal switch", number,
                Msg_ErrnoText());
    return false;
  }
  return true;
}

// With its own terminal in automatic switching during the switch, the program's own
// acquire and release signals stay out of a switch that it makes itself.
void VT_Enter(VTRecord *r, bool wait) {
  // Without waiting, the terminal stays process-controlled and the arrival is reported through the
  // acquire signal.
  if (!wait) {
    VT_Switch(r->number);
    return;
  }
  VTSetControl(r, true, false);
  VTSwitchAndWait(r->number);
  VTSetControl(r, false, false);
}

void VT_Leave(VTRecord *r, bool wait) {
  if (!wait) {
    VT_Switch(vt.home);
    return;
  }
  // In automatic switching the kernel needs no permission to leave this terminal; under process
  // control the wait would last until the release was answered.
  VTSetControl(r, true, false);
  VTSwitchAndWait(vt.home);
  // Owned again although no longer in front, so a later VT_Enter finds it in the expected state.
  VTSetControl(r, false, false);
}

void VT_AckAcquire(VTRecord *r) { vt.ops->releaseDisplay(r->fd, VT_RELEASE_ACK_ACQUIRE); }
void VT_AllowRelease(VTRecord *r) { vt.ops->releaseDisplay(r->fd, VT_RELEASE_ALLOW); }
void VT_RefuseRelease(VTRecord *r) { vt.ops->releaseDisplay(r->fd, VT_RELEASE_REFUSE); }

// Gives up a terminal just gained and goes home without waiting for the arrival. The caller is
// blocked for about a second.
void VT_HandBack(VTRecord *r) {
  VT_AckAcquire(r);
  sleep(1);  // lets the kernel finish the acquisition before it is asked to switch again
  VT_Switch(vt.home);
}

long VT_Read(VTRecord *r, uint8_t *buffer, size_t size) {
  if (r == nullptr || size == 0) return 0;
  return vt.ops->read(r->fd, buffer, size);
}

void VT_PumpKeyboard(VTRecord *r) {
  uint8_t buffer[VT_READ_SIZE];
  // One call takes at most 64 reads of 512 bytes, 32768 bytes in all; the rest stays for the next
  // call.
  for (int i = 0; i < VT_READS_PER_PUMP; i++) {
    const long n = VT_Read(r, buffer, sizeof buffer);
    if (n <= 0) return;
    // Limits the count to the buffer, so the hook is not told of more bytes than there are,
    // whatever the device table reports.
    const size_t got = static_cast<size_t>(n) > sizeof buffer ? sizeof buffer : static_cast<size_t>(n);
    if (vt.hooks.rawScancodes != nullptr) vt.hooks.rawScancodes(buffer, got);
  }
}

// With on at 0 the tone is ignored and 0 is sent, which silences the speaker.
void VT_Beep(VTRecord *r, int32_t on, int32_t, int32_t tone) {
  if (vt.ops->sound(r->fd, on ? tone : 0) < 0) {
    Log_Warning("VT: unable to set speaker: %s\a\n", Msg_ErrnoText());
  }
}

// The mask matters: a higher bit would make the kernel show the keyboard's own lock state again
// instead of these values.
void VT_SetLEDs(VTRecord *r, int32_t leds) { vt.ops->setLEDs(r->fd, leds & 0x7); }

// A failed query gives 0, the same as all lights off.
int32_t VT_GetLEDs(VTRecord *r) {
  int32_t leds = 0;
  if (vt.ops->getLEDs(r->fd, &leds) < 0) return 0;
  return leds & 0x7;
}

int32_t VT_Number(const VTRecord *r) { return r ? r->number : -1; }
int32_t VT_HomeNumber(void) { return vt.home; }

// A number below 0 needs the console open, since the active terminal is asked through it.
bool VT_SetHome(int32_t number) {
  std::string reason;
  const char *id = "";
  if (!VTSetHome(number, &reason, &id)) {
    Msg_AppendText(id, reason.c_str());
    return false;
  }
  return true;
}
