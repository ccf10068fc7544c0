// Preferences: every setting that is not part of a virtual machine's configuration,
// looked up in four layers of configuration files, searched in this order:
//   0 "~/.halvex/preferences"   the user file, the only one ever written
//   1 "~/.halvex/config"
//   2 "/etc/halvex-console/config" for a remote console or remote display program,
//     else "/etc/halvex/config"
//   3 "<libdir>/config", libdir being the "libdir" value of layer 2 (compile-time
//     default HALVEX_LIBDIR_DEFAULT)
// The module owns the PreferenceStore, the user file's header and its 1 s save and
// reload timer (so that the console and the display program, which share the user
// file, see each other's changes within about a second), and the generation counter.
//
// Keys that begin "prefqel." belong to the QEL process. In any other process they are
// never looked up locally: they go through the forwarders of the hook table below,
// which the IPC layer fills with messages 650-657. Until it does, the defaults mean
// "no QEL process": gets answer the caller's default, sets are dropped.
#pragma once

#include <cstdint>

// What the preferences need to know about the process and how they reach the QEL
// process. Every slot may be NULL, which selects the built-in default.
struct PreferenceHooks {
  // The own IPC thread's type bits (1 QEL process, 6 console, 8 display program,
  // 34 server daemon). Default: 0 (none of them).
  uint32_t (*ownThreadType)(void);
  // The own IPC thread's role set; 0x40000 or 0x100000 (remote user interface, remote
  // display program) select "/etc/halvex-console/config". Default: 0.
  uint32_t (*ownRoleSet)(void);
  // Messages 653-656: safe calls to the QEL process; the reply is the value.
  // getString returns a copy owned by the caller (NULL stays NULL).
  bool (*getBool)(bool defaultValue, const char *key);
  int32_t (*getTriState)(int32_t defaultValue, const char *key);
  int32_t (*getLong)(int32_t defaultValue, const char *key);
  char *(*getString)(const char *defaultValue, const char *key);
  // Messages 650-652: asynchronous.
  void (*setBool)(bool value, const char *key);
  void (*setLong)(int32_t value, const char *key);
  void (*setString)(const char *value, const char *key);
  // Message 657: asks the QEL process to reset its hints.
  void (*resetHints)(void);
};

// Installs the hooks (copied; NULL restores every default). May be called before
// Preference_Init: the role set is read there to name layer 2.
void Preference_SetHooks(const PreferenceHooks *hooks);

// Test seam: a directory put in front of every built-in system path ("/etc/..." and
// the compile-time library directory) so tests never read the real ones. NULL or ""
// removes it. Takes effect at the next Preference_Init.
void Preference_SetSystemRoot(const char *root);

// Always TRUE; a layer that cannot be read is an empty layer.
bool Preference_Init(void);
// Module exit "Preference": saves a waiting change, then forgets everything.
void Preference_Exit(void);

bool Preference_GetBool(bool defaultValue, const char *key);
// DICT_TRISTATE_TRUE, _FALSE or _DEFAULT.
int32_t Preference_GetTriState(int32_t defaultValue, const char *key);
int32_t Preference_GetLong(int32_t defaultValue, const char *key);
// A copy owned by the caller; NULL when the value (or the default) is NULL.
char *Preference_GetString(const char *defaultValue, const char *key);
// The string value (never forwarded) expanded like a path ("~", "$VAR"); owned by the
// caller; NULL when the value is NULL or the expansion fails.
char *Preference_GetPathName(const char *defaultValue, const char *key);

// Set in the user layer; saved by the timer. FALSE when refused (before Preference_Init,
// or a string that the file format cannot hold, with a message appended). A forwarded
// "prefqel." key returns TRUE once handed to the forwarder.
bool Preference_SetBool(bool value, const char *key);
bool Preference_SetLong(int32_t value, const char *key);
bool Preference_SetString(const char *value, const char *key);

// Re-enables the hints the user switched off (asks first in the console).
void Preference_ResetHints(void);
// Raised by every load of the user file and every change: a caller that caches values
// reads them again when it moves.
uint32_t Preference_Generation(void);

// Registers the save timer and forgets a waiting change; nothing in the system calls
// it (Preference_Init registers the timer itself).
void PreferenceStartTimer(void);
// One tick of the save and reload timer (what the poll loop calls every second);
// exposed so that tests drive it without a running loop.
void Preference_TimerTick(void);
// The file name of a layer (0-3), or NULL before Preference_Init.
const char *Preference_LayerFileName(int layer);
