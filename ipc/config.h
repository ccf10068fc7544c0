// Config: the virtual machine's configuration, read and written in the QEL process.
//
// Neither program reads the configuration file itself: every read or write of a key is
// one call to the connected QEL process (messages 480-499) carrying the key, the
// caller's default and a dictionary mask that the QEL process interprets (11 with a
// default, 15 without, 0 for the as-text and not-set questions). Every function takes a
// printf-style key format and its arguments last; the key is formatted into 1024 bytes,
// and a key that does not fit is refused (logged, a message appended, nothing sent: a
// cut key would name a different key).
#pragma once

#include <cstdint>

struct IPCThread;

// Room for a formatted key, the terminating NUL included.
constexpr int CONFIG_KEY_SIZE = 1024;
// The masks the caller hands the QEL process.
constexpr int32_t CONFIG_MASK_DEFAULT = 11;
constexpr int32_t CONFIG_MASK_NO_DEFAULT = 15;
constexpr int32_t CONFIG_MASK_NONE = 0;

// Getters. Without a connected QEL process they end the process ("Config_Get/Set '%s'
// without a QEL -- wanna make it a LocalConfig?"); a refused key answers the default.
// Strings are new copies owned by the caller (NULL when the QEL process answers NULL).
char *Config_GetString(const char *defaultValue, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
char *Config_GetStringNoDefault(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *Config_GetAny(const char *defaultValue, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
char *Config_GetAsString(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *Config_GetAsStringFromThread(IPCThread *thread, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
char *Config_GetPathName(const char *defaultValue, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int32_t Config_GetLong(int32_t defaultValue, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int32_t Config_GetLongNoDefault(const char *format, ...) __attribute__((format(printf, 1, 2)));
// -1 (default), 0 or 1.
int32_t Config_GetTriState(int32_t defaultValue, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool Config_GetBool(bool defaultValue, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool Config_GetBoolNoDefault(const char *format, ...) __attribute__((format(printf, 1, 2)));
double Config_GetDouble(double defaultValue, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// TRUE when the key has no value (a refused key counts as not set).
bool Config_NotSet(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Setters wait for the QEL process's answer; FALSE when the key was refused.
bool Config_SetString(const char *value, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool Config_SetAny(const char *value, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool Config_SetLong(int32_t value, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool Config_SetTriState(int32_t value, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool Config_SetBool(bool value, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool Config_SetDouble(double value, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Asynchronous; FALSE when the key was refused.
bool Config_MarkModified(const char *format, ...) __attribute__((format(printf, 1, 2)));

// TRUE when the QEL process has a configuration file (message 499).
bool Config_FileIsPresent(void);
// TRUE when the configuration file changed on disk since it was read (message 498).
bool Config_FileWasModified(void);

// Hands the getters above to the foundation's configuration hooks
// (foundation/confighooks.h); IPC_Init does it.
void Config_InstallHooks(void);
