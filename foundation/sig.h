// Sig: signal handling.
//
// Owns the dispositions of signals 1-64, the one dispatcher installed for the caught
// ones, the per-signal entries (mode, pending deliveries, callback), the deferred step
// that runs pending signals as ordinary work of the poll loop, the crash path (register
// dump, crash hook, re-raise or core dump) and the probe guard that turns a fault inside
// a probe into a return with the signal number.
//
// Deferred signals exist so that module code never runs inside a signal handler: the
// dispatcher only counts, and the poll loop's main-loop step (also during IPC reply
// waits) calls the callbacks, one delivery at a time per signal.
//
// CHLD is left at its default action rather than ignored: an ignored CHLD makes the
// kernel reap every child at once, and a caller waiting for a child it started (the
// host layer's Hostinfo_Execute) would never see its status. Children nobody waits for
// are collected one by one by the host layer's reaper (Hostinfo_ReapLater).
#pragma once

#include <csetjmp>
#include <cstdint>

enum SigMode : int32_t {
  SIG_MODE_NONE = 0,       // not handled here
  SIG_MODE_CRASH = 1,      // the default of every caught signal
  SIG_MODE_DEFERRED = 2,   // counted; the callback runs from the poll loop
  SIG_MODE_REFUSED = 3,    // never allowed to be set
  SIG_MODE_IMMEDIATE = 4,  // the callback runs inside the handler and must be safe there
};

constexpr int SIG_MAX_SIGNAL = 64;

typedef void (*SigCallbackFn)(int signal, void *clientData);

// What the signal layer needs from modules that come later. Every slot may be NULL.
struct SigHooks {
  // The kernel monitor's permission to dump core (Kurno_AllowCoreDump). Default (NULL):
  // allowed, as on a host without the monitor.
  bool (*allowCoreDump)(void);
};
void Sig_SetHooks(const SigHooks *hooks);  // copied; NULL restores the defaults

// Module-table init "Sig"; always TRUE. A second call only logs.
bool Sig_Init(void);
void Sig_Callback(int signal, SigMode mode, SigCallbackFn callback, void *clientData);
void Sig_Continue(int signal);
// A deferred callback that logs the signal (clientData: an optional text) and continues.
void Sig_IgnoreCallback(int signal, void *clientData);
void Sig_SetCrashHook(SigCallbackFn fn, void *data);
void Sig_SetCoreDumpHook(SigCallbackFn fn, void *data);
void Sig_SetSerialize(bool on);
[[noreturn]] void Sig_CoreDump(void);

// The probe guard:
//   if (SigGuardSet(sigsetjmp(*SigGuardBuffer(), 1)) == 0) { probe(); SigGuardClear(); }
//   else { the probe faulted with the returned signal (SEGV or BUS) }
sigjmp_buf *SigGuardBuffer(void);
int SigGuardSet(int result);
void SigGuardClear(void);
