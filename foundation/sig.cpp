// Signal dispositions, the dispatcher, deferred delivery, the crash path and the probe
// guard.

#include "foundation/sig.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "foundation/util.h"

namespace {

constexpr const char *kTag = "F(583)";
// Bug numbers of the fatal misuses, so a log line names the rule that was broken.
constexpr int kBugModeChange = 5516;
// A second crash hook may not silently replace the first: Sig_SetCrashHook panics with this number
// until the first has been cleared with a null function.
constexpr int kBugSecondCrashHook = 5499;
// The crash log shows this many lines of four 32-bit stack words.
constexpr int kStackLines = 8;

struct SigEntry {
  // Until Sig_Callback changes it, a caught signal takes the crash path.
  volatile SigMode mode = SIG_MODE_CRASH;
  // Counts deliveries rather than flagging them, so two arrivals of a deferred signal before the
  // next poll pass give two callback runs.
  volatile int32_t pending = 0;
  // Set when a deferred delivery is handed to its callback and held after the callback returns,
  // until Sig_Continue. Meanwhile further deliveries stay in pending.
  volatile uint8_t busy = 0;
  SigCallbackFn callback = nullptr;
  void *clientData = nullptr;
};

struct SigHookSlot {
  SigCallbackFn fn = nullptr;
  void *data = nullptr;
};

struct SigState {
  bool initialized = false;
  // Equals the sum of pending over all entries, so SigRunDeferred can skip its scan on an idle
  // pass. Both counters change only while every signal is blocked.
  volatile int32_t totalPending = 0;
  bool coreDump = true;  // "signal.coreDump"
  bool loop = false;     // "signal.loop"
  SigHookSlot crashHook, coreDumpHook;
  volatile uint8_t serialize = 0;
  mcontext_t savedContext;
  volatile int crashCount = 0;
  sigjmp_buf guard;
  volatile sig_atomic_t guardArmed = 0;
  SigHooks hooks = {};
  // Indexed directly by signal number, hence the extra element; slot 0 is unused.
  SigEntry entries[SIG_MAX_SIGNAL + 1];
};
SigState sigState;

// Signals that reach the dispatcher; everything else keeps what it had, except the
// ignored ones below.
constexpr int kCaught[] = {1, 2, 3, 4, 6, 7, 8, 10, 11, 12, 14, 15, 16, 20, 23, 24, 25, 26, 29};
// With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the process.
// Ignoring the two terminal signals keeps a background process from being stopped when it touches
// its terminal.
constexpr int kIgnored[] = {SIGPIPE, SIGTTIN, SIGTTOU};

// Brackets every change to state the dispatcher also reads. The caller hands the old mask back to
// SigRestoreMask instead of unblocking everything, so the pair also works inside a handler, where
// signals are already blocked.
void SigBlockAll(sigset_t *old) {
  sigset_t all;
  sigfillset(&all);
  if (sigprocmask(SIG_BLOCK, &all, old) < 0) {
    Log_Warning("SIG sigprocmask failed: %s\n", strerror(errno));
    PANIC_NOT_IMPLEMENTED(kTag);
  }
}

void SigBlockOne(int signal, sigset_t *old) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  if (sigprocmask(SIG_BLOCK, &one, old) < 0) {
    Log_Warning("SIG sigprocmask failed: %s\n", strerror(errno));
    PANIC_NOT_IMPLEMENTED(kTag);
  }
}

void SigRestoreMask(const sigset_t *saved) {
  if (sigprocmask(SIG_SETMASK, saved, nullptr) < 0) {
    Log_Warning("SIG sigprocmask failed: %s\n", strerror(errno));
    PANIC_NOT_IMPLEMENTED(kTag);
  }
}

void SigUnblockOne(int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

// The full mask keeps one handler from interrupting another. SA_RESTART resumes many interrupted
// system calls, but select() is not among them and still returns EINTR. Only one of handler and
// action is stored, because they may share storage in struct sigaction; action wins.
void SigSetAction(int signal, void (*handler)(int), void (*action)(int, siginfo_t *, void *),
                  struct sigaction *old) {
  struct sigaction sa = {};
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (action) {
    sa.sa_sigaction = action;
    sa.sa_flags |= SA_SIGINFO;
  } else {
    sa.sa_handler = handler;
  }
  if (sigaction(signal, &sa, old) < 0) {
    Log_Warning("SIG sigaction failed on signal %d: %s\n", signal, strerror(errno));
    PANIC_NOT_IMPLEMENTED(kTag);
  }
}

// Delivers the signal once more with its default action, here and now. The handler
// runs with every signal blocked, so the signal is unblocked explicitly to let it in;
// a stop (TSTP) returns here once the process is continued.
void SigRaiseDefault(int signal) {
  struct sigaction old;
  SigSetAction(signal, SIG_DFL, nullptr, &old);
  sigset_t saved;
  // While blocked, the raised signal only becomes pending; it is delivered at the unblock below.
  // The dispatcher may be put back only after that, or the signal would land there again.
  SigBlockOne(signal, &saved);
  raise(signal);
  SigUnblockOne(signal);
  SigRestoreMask(&saved);
  sigaction(signal, &old, nullptr);
}

[[noreturn]] void SigCoreDumpAbort(int signal) {
  if (sigState.coreDumpHook.fn) sigState.coreDumpHook.fn(signal, sigState.coreDumpHook.data);
  bool allowed = sigState.hooks.allowCoreDump ? sigState.hooks.allowCoreDump() : true;
  if (allowed) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_CORE, &rl) < 0) {
      Log_Message("Attempting to dump core. No information about the core limit\n");
    } else if (rl.rlim_cur == rl.rlim_max) {
      Log_Message("Dumping Core...\n");
    } else {
      // The limit is in bytes: a soft limit of 1048576 is logged as 1024 KB.
      Log_Message("Attempting to dump core. Your coredumpsize is limited to %d KB\n",
                  (int)(rl.rlim_cur / 1024));
    }
  }
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
  raise(SIGABRT);
  // When the caller had SIGABRT blocked, the raise above only left it pending, and this lets it
  // in. The endless pause after it keeps the promise not to return.
  SigUnblockOne(SIGABRT);
  for (;;) pause();
}

// Without a context every register reads as 0, so the crash log can be written either way.
uint64_t SigReg(const ucontext_t *uc, int reg) { return uc ? (uint64_t)uc->uc_mcontext.gregs[reg] : 0; }

// Reads the stack through the kernel so that a wild stack pointer gives a failed read
// instead of a second fault inside the handler.
void SigLogStack(uint64_t sp) {
  uint32_t words[kStackLines * 4];
  struct iovec local = {words, sizeof words};
  struct iovec remote = {reinterpret_cast<void *>(sp), sizeof words};
  // Reads 128 bytes in one go and accepts nothing less, so a stack whose readable part ends sooner
  // is logged as unreadable. Line i below starts at sp + 16 * i, the last one at sp + 112.
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != (ssize_t)sizeof words) {
    Log_Message("SIGNAL stack 0x%lx : unreadable\n", (unsigned long)sp);
    return;
  }
  for (int i = 0; i < kStackLines; i++) {
    Log_Message("SIGNAL stack 0x%lx : 0x%08x 0x%08x 0x%08x 0x%08x\n",
                (unsigned long)(sp + 16 * i), words[4 * i], words[4 * i + 1], words[4 * i + 2],
                words[4 * i + 3]);
  }
}

// Ordinary requests to end or stop: they get a short log line and their default action instead of
// a register dump and a core. SIGQUIT is not among them and is handled as a crash.
bool SigIsStopOrEnd(int signal) {
  return signal == SIGHUP || signal == SIGINT || signal == SIGTERM || signal == SIGTSTP;
}

void SigCrash(int signal, const ucontext_t *uc) {
  // A core file must not be written as root.
  if (geteuid() != getuid() && seteuid(getuid()) < 0) {
    Log_Warning("SIG cannot drop root rights: %s\n", strerror(errno));
  }
  // Detects the crash path being entered again before it finished: the first entry reports, the
  // second panics, and a third exits without logging anything more.
  sigState.crashCount = sigState.crashCount + 1;
  int crash = sigState.crashCount;
  uint64_t ip = SigReg(uc, REG_RIP);
  if (crash == 2) {
    Panic("Loop on signal %d -- pid %d at 0x%08lx.\n", signal, (int)getpid(), (unsigned long)ip);
  }
  if (crash > 2) Util_ExitProcess(1);
  if (uc) sigState.savedContext = uc->uc_mcontext;

  if (SigIsStopOrEnd(signal)) {
    Log_Message("Caught signal %d -- pid %d (eip 0x%08lx)\n", signal, (int)getpid(), (unsigned long)ip);
  } else {
    Log_Message("Caught signal %d -- pid %d \n", signal, (int)getpid());
    Log_Message("SIGNAL: eip 0x%lx esp 0x%lx ebp 0x%lx \n", (unsigned long)ip,
                (unsigned long)SigReg(uc, REG_RSP), (unsigned long)SigReg(uc, REG_RBP));
    Log_Message("SIGNAL eax 0x%lx ebx 0x%lx ecx 0x%lx edx 0x%lx esi 0x%lx edi 0x%lx\n",
                (unsigned long)SigReg(uc, REG_RAX), (unsigned long)SigReg(uc, REG_RBX),
                (unsigned long)SigReg(uc, REG_RCX), (unsigned long)SigReg(uc, REG_RDX),
                (unsigned long)SigReg(uc, REG_RSI), (unsigned long)SigReg(uc, REG_RDI));
    if (uc) SigLogStack(SigReg(uc, REG_RSP));
  }
  // Also called for the stop and end signals, before their default action, so the hook must not
  // assume that the process is about to die.
  if (sigState.crashHook.fn) sigState.crashHook.fn(signal, sigState.crashHook.data);

  if (SigIsStopOrEnd(signal)) {
    SigRaiseDefault(signal);
    // Reached after a stopped process is continued. Without the reset, the next Ctrl-Z would count
    // as crash 2 and panic.
    sigState.crashCount = 0;
    return;
  }

  sigset_t old;
  // No signal may arrive while the dispositions are half changed. Once they are all default, a
  // further fault ends the process instead of coming back to the dispatcher.
  SigBlockAll(&old);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s <= SIG_MAX_SIGNAL; s++) sigaction(s, &dfl, nullptr);  // KILL, STOP refuse
  sigset_t prof;
  sigemptyset(&prof);
  // SIGPROF stays blocked because its default action ends the process: a profiling timer tick
  // could otherwise kill it before the core is written.
  sigaddset(&prof, SIGPROF);
  SigRestoreMask(&prof);
  // The core dump does not return, so "signal.loop" matters only when "signal.coreDump" is off.
  // With neither set, the process panics.
  if (sigState.coreDump) SigCoreDumpAbort(signal);
  if (sigState.loop) {
    Log_Message("Looping...\n");
    for (;;) pause();
  }
  Panic("Exiting on unexpected signal.\n");
}

// With a callback, busy stays set until the callback's owner calls Sig_Continue. Without one
// nobody would call it, so busy is cleared here to keep the signal from being held back forever.
void SigRunNow(int signal, SigEntry &e) {
  if (e.callback) {
    e.callback(signal, e.clientData);
  } else {
    e.busy = 0;
  }
}

void SigDispatch(int signal, siginfo_t *info, void *context) {
  if ((signal == SIGSEGV || signal == SIGBUS) && sigState.guardArmed) {
    // Disarmed before the jump so that a later fault goes to the crash path. The signal number,
    // never 0, becomes the sigsetjmp result that SigGuardSet receives.
    sigState.guardArmed = 0;
    siglongjmp(sigState.guard, signal);
  }
  if (signal < 1 || signal > SIG_MAX_SIGNAL) return;
  SigEntry &e = sigState.entries[signal];
  switch (e.mode) {
    case SIG_MODE_CRASH:
      SigCrash(signal, static_cast<const ucontext_t *>(context));
      break;
    case SIG_MODE_DEFERRED:
      // Without serializing, deliveries are only counted for the poll loop. With it, an idle
      // signal runs inside the handler: a first signal 10 runs at once, and a second one before
      // Sig_Continue(10) raises pending to 1 and waits for SigRunDeferred.
      if (!sigState.serialize) {
        e.pending = e.pending + 1;
        sigState.totalPending = sigState.totalPending + 1;
      } else if (e.busy) {
        e.pending = e.pending + 1;
        sigState.totalPending = sigState.totalPending + 1;
        Log_Message("Serial signal %d delayed.\n", signal);
      } else {
        e.busy = 1;
        SigRunNow(signal, e);
      }
      break;
    case SIG_MODE_IMMEDIATE:
      if (e.callback) e.callback(signal, e.clientData);
      break;
    default:
      break;
  }
}

// The main-loop step: every pending delivery whose signal is not busy, lowest first.
void SigRunDeferred(void *) {
  // Cheap test without touching the mask; a signal that arrives just after it is picked up by the
  // next pass.
  if (sigState.totalPending == 0) return;
  for (;;) {
    sigset_t old;
    SigBlockAll(&old);
    int signal = 0;
    // The scan restarts at 1 after each callback. With signal 10 pending twice and 15 once, 10
    // runs first; if its callback called Sig_Continue, 10 runs again before 15, otherwise 15 is
    // next and the second 10 stays counted.
    for (int s = 1; s <= SIG_MAX_SIGNAL; s++) {
      if (sigState.entries[s].pending >= 1 && !sigState.entries[s].busy) {
        signal = s;
        break;
      }
    }
    if (signal == 0) {
      SigRestoreMask(&old);
      return;
    }
    SigEntry &e = sigState.entries[signal];
    e.pending = e.pending - 1;
    sigState.totalPending = sigState.totalPending - 1;
    // Must be set before the mask is restored, so that with serializing on a new arrival is queued
    // instead of running the callback inside itself. The callback itself runs with the caller's
    // mask.
    e.busy = 1;
    SigRestoreMask(&old);
    SigRunNow(signal, e);
  }
}

void SigCheckNumber(int signal) {
  if (signal < 1 || signal > SIG_MAX_SIGNAL) PANIC_NOT_IMPLEMENTED(kTag);
}

}  // namespace

// The table is copied, so the caller need not keep it; null empties every slot.
void Sig_SetHooks(const SigHooks *hooks) { sigState.hooks = hooks ? *hooks : SigHooks{}; }

bool Sig_Init(void) {
  if (sigState.initialized) {
    Log_Message("Sig_Init already initialized \n");
    return true;
  }
  sigState.coreDump = Preference_GetBool(true, "signal.coreDump");
  sigState.loop = Preference_GetBool(false, "signal.loop");
  sigset_t old;
  SigBlockAll(&old);
  for (int s : kCaught) SigSetAction(s, nullptr, SigDispatch, nullptr);
  for (int s : kIgnored) SigSetAction(s, SIG_IGN, nullptr, nullptr);
  // Default, never ignored: see the header. Set explicitly because an ignored CHLD is
  // inherited across exec from whoever started us.
  SigSetAction(SIGCHLD, SIG_DFL, nullptr, nullptr);
  SigRestoreMask(&old);
  // The IPC class lets deferred signals run during a nested reply wait too. Without
  // POLL_FLAG_REMOVE_AT_EXIT, the step survives Poll_Exit.
  Poll_Callback(POLL_CS_IPC, POLL_FLAG_PERIODIC, SigRunDeferred, nullptr, POLL_MAIN_LOOP, 0, 0);
  sigState.initialized = true;
  return true;
}

// Changes only the table entry and installs no handler, so a signal missing from kCaught does not
// reach its callback.
void Sig_Callback(int signal, SigMode mode, SigCallbackFn callback, void *clientData) {
  SigCheckNumber(signal);
  sigset_t old;
  SigBlockAll(&old);
  SigEntry &e = sigState.entries[signal];
  if (mode == SIG_MODE_REFUSED) PANIC_NOT_IMPLEMENTED(kTag);
  // Each change must pass through SIG_MODE_CRASH: going from deferred to immediate, or registering
  // deferred twice, is fatal unless the entry was set back to crash in between.
  if (mode != SIG_MODE_CRASH && e.mode != SIG_MODE_CRASH) PANIC_BUG(kTag, kBugModeChange);
  if (mode == SIG_MODE_CRASH) {
    if (e.mode == SIG_MODE_DEFERRED && e.pending > 0) {
      Log_Message("Dropping unhandled signal %d.\n", signal);
      // The dropped deliveries must leave the total as well, or it would stay above 0 and every
      // poll pass would scan the table for nothing.
      sigState.totalPending = sigState.totalPending - e.pending;
      e.pending = 0;
    }
    e.busy = 0;
    e.callback = nullptr;
    e.clientData = nullptr;
  } else {
    e.callback = callback;
    e.clientData = clientData;
  }
  e.mode = mode;
  SigRestoreMask(&old);
}

void Sig_Continue(int signal) {
  SigCheckNumber(signal);
  // Only releases the signal. Deliveries counted meanwhile run when SigRunDeferred next scans the
  // table, not from here.
  sigState.entries[signal].busy = 0;
}

void Sig_IgnoreCallback(int signal, void *clientData) {
  const char *text = static_cast<const char *>(clientData);
  if (text) {
    Log_Message("Ignored signal %d -- pid %d (%s).\n", signal, (int)getpid(), text);
  } else {
    Log_Message("Ignored signal %d -- pid %d.\n", signal, (int)getpid());
  }
  // An ignored signal still has to be released, or its later deliveries would pile up in pending.
  Sig_Continue(signal);
}

void Sig_SetCrashHook(SigCallbackFn fn, void *data) {
  sigset_t old;
  SigBlockAll(&old);
  if (fn && sigState.crashHook.fn) PANIC_BUG(kTag, kBugSecondCrashHook);
  sigState.crashHook = {fn, fn ? data : nullptr};
  SigRestoreMask(&old);
}

void Sig_SetCoreDumpHook(SigCallbackFn fn, void *data) {
  sigset_t old;
  SigBlockAll(&old);
  // Unlike the crash hook, this one may be replaced without clearing it first.
  sigState.coreDumpHook = {fn, fn ? data : nullptr};
  SigRestoreMask(&old);
}

// Affects deferred entries only; crash and immediate signals do not look at it.
void Sig_SetSerialize(bool on) { sigState.serialize = on ? 1 : 0; }

// Skips SigCrash, so the crash hook does not run and the core dump hook sees signal 0.
void Sig_CoreDump(void) { SigCoreDumpAbort(0); }

// The caller runs sigsetjmp on this buffer in its own frame, which must still be active when a
// fault jumps back. There is one buffer for the process, so guarded probes cannot nest.
sigjmp_buf *SigGuardBuffer(void) { return &sigState.guard; }

// Takes the sigsetjmp result: 0 on the direct call arms the guard before the probe, while 11 after
// a SIGSEGV means the probe faulted and is passed on to the caller.
int SigGuardSet(int result) {
  if (result == 0) {
    sigState.guardArmed = 1;
    return 0;
  }
  sigState.guardArmed = 0;
  return result;
}

// Needed after a probe that did not fault; otherwise a later, unrelated fault would jump into a
// frame that may be gone.
void SigGuardClear(void) { sigState.guardArmed = 0; }
