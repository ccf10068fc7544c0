// The display program's signal hooks.
#include "mks/sigmks.h"

#include <csignal>

#include "display/mkscore.h"
#include "foundation/sig.h"

namespace {

// Installs the signal hooks at power-on and takes them out at power-off; this flag pairs the two
// calls, so a repeat of either does nothing.
bool hooksInstalled;

void SigMKSCrash(int signal, void *) {
  // SIGTSTP only stops the process, which can be continued, so input is not released for it.
  if (signal != SIGTSTP) MKS_Release(1, 1);
}

void SigMKSCoreDump(int, void *) { MKS_Release(1, 1); }

}  // namespace

bool SigMKS_PowerOn(void) {
  // A second power-on without a power-off must not stack the hooks.
  if (hooksInstalled) return true;
  Sig_SetCrashHook(SigMKSCrash, nullptr);
  Sig_SetCoreDumpHook(SigMKSCoreDump, nullptr);
  Sig_Callback(SIGINT, SIG_MODE_DEFERRED, Sig_IgnoreCallback, const_cast<char *>("MKS"));
  Sig_Callback(SIGHUP, SIG_MODE_DEFERRED, Sig_IgnoreCallback, const_cast<char *>("MKS"));
  hooksInstalled = true;
  return true;
}

void SigMKS_PowerOff(void) {
  if (!hooksInstalled) return;
  Sig_SetCrashHook(nullptr, nullptr);
  Sig_SetCoreDumpHook(nullptr, nullptr);
  // Crash mode with a null callback ends the ignoring that power-on set up.
  Sig_Callback(SIGINT, SIG_MODE_CRASH, nullptr, nullptr);
  Sig_Callback(SIGHUP, SIG_MODE_CRASH, nullptr, nullptr);
  hooksInstalled = false;
}
