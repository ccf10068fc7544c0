// The end of a process whose own invariants broke: tell the user, leave a log (and a
// core dump when asked), then end, or, in a process whose life belongs to a QEL
// process, ask the QEL process to end it.

#include "foundation/panic.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/preference.h"
#include "foundation/sig.h"
#include "foundation/util.h"

namespace {

constexpr int kPanicTextSize = 1024;
// How often a panic that waits for the QEL process looks at the clock when IPC gives
// it no wait step of its own.
constexpr useconds_t kIdleStepUS = 10000;

struct PanicState {
  int count = 0;
  bool postRemote = true;
  int coreDump = -1;  // -1: not set, the preference decides
  PanicIPCHooks hooks = {};
};
PanicState panicState;

const char *PanicThreadName(void) {
  const char *name = Log_GetHooks()->ownThreadName();
  return name ? name : "";
}

uint32_t PanicRoles(void) { return panicState.hooks.ownRoleSet ? panicState.hooks.ownRoleSet() : 0; }

bool PanicQELConnected(void) { return Log_GetHooks()->qelConnected(); }

int64_t PanicNowMS(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A local process asked the QEL process to end it; runs IPC until that happens, but
// not forever: a QEL process that never answers must not leave us hanging.
[[noreturn]] void PanicWaitForQEL(const char *name) {
  int32_t waitMS = Preference_GetLong(PANIC_QEL_WAIT_DEFAULT_MS, PANIC_QEL_WAIT_KEY);
  int64_t deadline = PanicNowMS() + (waitMS > 0 ? waitMS : 0);
  while (PanicNowMS() < deadline) {
    if (panicState.hooks.waitStep) {
      panicState.hooks.waitStep(true);
    } else {
      usleep(kIdleStepUS);
    }
  }
  Log_Message("(%s): QEL did not end this process within %d ms, exiting.\n", name, (int)waitMS);
  fprintf(stderr, "(%s): QEL did not end this process within %d ms, exiting.\n", name, (int)waitMS);
  Util_Exit(1);
}

}  // namespace

void Panic_SetIPCHooks(const PanicIPCHooks *hooks) {
  panicState.hooks = hooks ? *hooks : PanicIPCHooks{};
}

void Panic_SetPostRemote(bool postRemote) { panicState.postRemote = postRemote; }
bool Panic_GetPostRemote(void) { return panicState.postRemote; }

void Panic_SetCoreDump(bool coreDump) { panicState.coreDump = coreDump ? 1 : 0; }
bool Panic_GetCoreDump(void) {
  if (panicState.coreDump >= 0) return panicState.coreDump == 1;
  return Preference_GetBool(false, "coreDumpOnPanic");
}

void Panic_CoreDump(void) { Panic("Panic_CoreDump\n"); }

void Panic_V(const char *format, va_list args) {
  char text[kPanicTextSize];
  vsnprintf(text, sizeof text, format, args);
  const char *name = PanicThreadName();
  fprintf(stderr, "%s SLAVE PANIC: (%s) %s", "Halvex", name, text);
  fflush(stderr);

  int count = ++panicState.count;
  if (count == 2) {
    Log_Message("%s", text);
    Log_Message("Panic loop\n");
  }
  if (count >= 2) {
    fprintf(stderr, "Panic loop\n");
    fflush(stderr);
    Util_ExitProcess(1);
  }

  Log_Message("%s", text);
  Util_Backtrace(0);

  const char *pending = Msg_Present() ? "\n" : "";
  const char *logFile = Log_GetFileName();
  int (*post)(MsgType, const char *, const char *, ...) =
      PanicQELConnected() && panicState.postRemote ? Msg_Post : Msg_PostLocal;
  post(MSG_ERROR, "msg.log.slavepanic",
       "%s%s SLAVE PANIC: (%s)\n\n%s\nPlease file an incident and include the contents of the "
       "log file:\n%s\n",
       pending, "Halvex Remote Console", name, text, logFile ? logFile : "");

  if (Panic_GetCoreDump()) Sig_CoreDump();

  if ((PanicRoles() & PANIC_LOCAL_ROLES) == 0) {
    Log_Message("Panic from remote UI/MKS -- VM keeps running\n");
    if (panicState.hooks.closeAll) panicState.hooks.closeAll();
    Util_Exit(1);
  }
  if (PanicQELConnected()) {
    Log_Message("Panic from trusted process, QEL_Exit\n");
    if (panicState.hooks.sendQELExit) panicState.hooks.sendQELExit();
    PanicWaitForQEL(name);
  }
  Log_Message("(%s): QEL is already dead, exiting.\n", name);
  fprintf(stderr, "(%s): QEL is already dead, exiting.\n", name);
  Util_Exit(1);
}

void Panic(const char *format, ...) {
  va_list a;
  va_start(a, format);
  Panic_V(format, a);
}

void Log_LoopOnPanic(void) {
  if (!Preference_GetBool(false, "log.loopOnPanic")) return;
  fprintf(stderr, "Looping pid=%d\n", (int)getpid());
  while (Preference_GetBool(false, "log.loopOnPanic")) sleep(1);
}
