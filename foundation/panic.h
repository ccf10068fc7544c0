// Panic: the end of a process whose own invariants broke.
//
// Only our own broken invariants end up here; input from a peer never does (a malformed
// message closes that peer instead). Every caller passes one of the three fixed forms
// with its source file's tag, the letter F and the file's number in parentheses
// ("F(581)"), so a log line names the place without a symbol table.
#pragma once

#include <cstdarg>

[[noreturn]] void Panic(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Panic_V(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

#define PANIC_NOT_IMPLEMENTED(tag) Panic("NOT_IMPLEMENTED %s:%d\n", (tag), __LINE__)
#define PANIC_PANIC(tag) Panic("PANIC %s:%d\n", (tag), __LINE__)
#define PANIC_BUG(tag, bugNr) Panic("BUG %s:%d bugNr=%d\n", (tag), __LINE__, (int)(bugNr))

#include <cstdint>

// What the panic path needs from IPC, which comes later. Every slot may be NULL; the
// defaults mean "no IPC": no role (so a panic ends the process with status 1 like a
// remote one) and nothing to send or wait for. The own thread name and whether a QEL
// process is connected come from the log's hooks (Log_GetHooks), which IPC fills too.
struct PanicIPCHooks {
  uint32_t (*ownRoleSet)(void);        // the own IPCRoleSet bits
  void (*sendQELExit)(void);           // message 580, asynchronous, no arguments
  void (*waitStep)(bool dispatchAll);  // QELfer_WaitStep
  void (*closeAll)(void);              // IPC_CloseAllExcept(NULL)
};
void Panic_SetIPCHooks(const PanicIPCHooks *hooks);  // copied; NULL restores the defaults

// Roles of a process whose life belongs to a QEL process: a panic there asks the QEL
// process to end it instead of exiting.
constexpr uint32_t PANIC_LOCAL_ROLES = 0x10000u | 0x20000u | 0x80000u | 0x200000u;
// The setting that bounds how long such a panic waits for the QEL process, and its
// default.
constexpr const char *PANIC_QEL_WAIT_KEY = "panic.qelExitTimeoutMs";
constexpr int32_t PANIC_QEL_WAIT_DEFAULT_MS = 30000;

// Whether the panic message may be relayed (Msg_Post) rather than shown here
// (Msg_PostLocal). Default TRUE.
void Panic_SetPostRemote(bool postRemote);
bool Panic_GetPostRemote(void);
// Whether a panic dumps core after showing its message. Until set, the preference
// "coreDumpOnPanic" (default FALSE) decides.
void Panic_SetCoreDump(bool coreDump);
bool Panic_GetCoreDump(void);
[[noreturn]] void Panic_CoreDump(void);
// With the preference "log.loopOnPanic" on, prints "Looping pid=%d" and sleeps while the
// setting stays on, so that a debugger can attach and clear it. Nothing calls it.
void Log_LoopOnPanic(void);
