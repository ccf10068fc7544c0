// Config: each call formats its key and makes one call to the QEL process.
#include "ipc/config.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/confighooks.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "ipc/ipc.h"

namespace {

// Message ids of the configuration calls.
constexpr int kGetString = 480;
constexpr int kGetAny = 481;
constexpr int kGetAsString = 482;
constexpr int kGetPathName = 483;
constexpr int kGetLong = 484;
constexpr int kGetTriState = 485;
constexpr int kGetBool = 486;
constexpr int kGetDouble = 487;
constexpr int kNotSet = 488;
constexpr int kSetString = 489;
constexpr int kSetAny = 490;
constexpr int kSetLong = 491;
constexpr int kSetTriState = 492;
constexpr int kSetBool = 493;
constexpr int kSetDouble = 494;
constexpr int kMarkModified = 495;
constexpr int kFileWasModified = 498;
constexpr int kFileIsPresent = 499;

// A formatted key. ok is FALSE when the key did not fit: it is then refused rather than
// cut, because a cut key names a different key.
struct ConfigKey {
  // Terminated even when the key was too long, so the start of a refused key can still be quoted
  // in messages.
  char text[CONFIG_KEY_SIZE];
  bool ok;
};

// vsnprintf returns the length the whole key would have needed, not the number of bytes it stored,
// and that is how a cut is noticed. The terminator needs one byte: a length of CONFIG_KEY_SIZE - 1
// still fits, while CONFIG_KEY_SIZE is already refused. A negative length means formatting failed
// and is refused too.
void ConfigFormatKey(ConfigKey *key, const char *format, va_list args) {
  int length = vsnprintf(key->text, sizeof key->text, format, args);
  key->ok = length >= 0 && length < CONFIG_KEY_SIZE;
  if (!key->ok) {
    Log_Warning("Config: a key of %d bytes refused (at most %d): \"%.60s...\"\n", length,
                CONFIG_KEY_SIZE - 1, key->text);
    Msg_Append("msg.config.keyTooLong",
               "The configuration key \"%.60s...\" is longer than %d bytes and was not used.\n",
               key->text, CONFIG_KEY_SIZE - 1);
  }
}

// A macro because va_start must run in the variadic function itself, with its last named
// parameter. The key is declared outside the do block so that it stays in scope for the rest of
// the caller.
#define CONFIG_KEY(key, format)         \
  ConfigKey key;                        \
  do {                                  \
    va_list args;                       \
    va_start(args, format);             \
    ConfigFormatKey(&key, format, args); \
    va_end(args);                       \
  } while (0)

// A getter without a QEL process is our own caller's mistake: the value it asks for
// exists nowhere else.
void ConfigRequireQEL(const ConfigKey &key) {
  // Only the getters and Config_NotSet come through here. The setters and Config_MarkModified skip
  // this check and report failure through their return value.
  if (IPC_LookupThreadByType(IPC_TYPE_QEL) == nullptr) {
    Panic("Config_Get/Set '%s' without a QEL -- wanna make it a LocalConfig?\n", key.text);
  }
}

// The caller of a string getter owns the result, so a fallback has to be a heap copy and not the
// caller's own default pointer. Null is passed through because strdup must not be given it.
char *ConfigCopy(const char *value) { return value != nullptr ? strdup(value) : nullptr; }

// The string getters share one shape: ask with (mask, key, default), answer a new string.
char *ConfigGetStringMessage(int id, int32_t mask, const char *defaultValue, const ConfigKey &key) {
  // Tested before the QEL check, so a refused key yields the default even when no QEL process
  // exists.
  if (!key.ok) {
    return ConfigCopy(defaultValue);
  }
  ConfigRequireQEL(key);
  char *value = nullptr;
  // The default travels with the request and also serves locally when the send fails. After a
  // successful send the answer is returned as it stands: a null is not replaced by the default.
  if (QELfer_Send(id, nullptr, mask, (const char *)key.text, defaultValue, &value) != QELFER_OK) {
    return ConfigCopy(defaultValue);
  }
  return value;
}

int32_t ConfigGetIntMessage(int id, int32_t mask, int32_t defaultValue, const ConfigKey &key) {
  if (!key.ok) {
    return defaultValue;
  }
  ConfigRequireQEL(key);
  // Preloaded because the result of the send is not examined: with a default of 7, a send that
  // leaves value untouched returns 7.
  int32_t value = defaultValue;
  QELfer_Send(id, nullptr, mask, (const char *)key.text, defaultValue, &value);
  return value;
}

bool ConfigGetBoolMessage(int32_t mask, bool defaultValue, const ConfigKey &key) {
  if (!key.ok) {
    return defaultValue;
  }
  ConfigRequireQEL(key);
  bool value = defaultValue;
  // The default goes out widened to int32_t, but the answer is received in a bool.
  QELfer_Send(kGetBool, nullptr, mask, (const char *)key.text, (int32_t)defaultValue, &value);
  return value;
}

// There is no default to fall back on, so null stands for a refused key as well as for a value
// that was never filled in.
char *ConfigGetAsStringFrom(IPCThread *thread, const ConfigKey &key) {
  if (!key.ok) {
    return nullptr;
  }
  // This looks for a QEL process even when the caller names a specific thread.
  ConfigRequireQEL(key);
  char *value = nullptr;
  QELfer_Send(kGetAsString, thread, CONFIG_MASK_NONE, (const char *)key.text, &value);
  return value;
}

// The setters have only "<v" for an answer: they wait for the QEL process to have done it.
template <typename T>
bool ConfigSetMessage(int id, T value, const ConfigKey &key) {
  if (!key.ok) {
    return false;
  }
  // T sets the type in which the value is sent, so callers must pass exactly the type the message
  // carries; Config_SetBool converts its value first for this reason.
  return QELfer_Send(id, nullptr, CONFIG_MASK_DEFAULT, (const char *)key.text, value) ==
         QELFER_OK;
}

}  // namespace

char *Config_GetString(const char *defaultValue, const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigGetStringMessage(kGetString, CONFIG_MASK_DEFAULT, defaultValue, key);
}

// Null is the result for a refused key or a failed send, as no default exists to copy.
char *Config_GetStringNoDefault(const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigGetStringMessage(kGetString, CONFIG_MASK_NO_DEFAULT, nullptr, key);
}

char *Config_GetAny(const char *defaultValue, const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigGetStringMessage(kGetAny, CONFIG_MASK_DEFAULT, defaultValue, key);
}

char *Config_GetAsString(const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigGetAsStringFrom(nullptr, key);
}

char *Config_GetAsStringFromThread(IPCThread *thread, const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigGetAsStringFrom(thread, key);
}

char *Config_GetPathName(const char *defaultValue, const char *format, ...) {
  CONFIG_KEY(key, format);
  // The steps of ConfigGetStringMessage are repeated here because that helper always sends mask,
  // key, default in that order.
  if (!key.ok) {
    return ConfigCopy(defaultValue);
  }
  if (IPC_LookupThreadByType(IPC_TYPE_QEL) == nullptr) {
    Panic("Config_GetPathName '%s' without a QEL\n", key.text);
  }
  // This one message carries the default first and no mask.
  char *value = nullptr;
  if (QELfer_Send(kGetPathName, nullptr, defaultValue, (const char *)key.text, &value) !=
      QELFER_OK) {
    return ConfigCopy(defaultValue);
  }
  return value;
}

int32_t Config_GetLong(int32_t defaultValue, const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigGetIntMessage(kGetLong, CONFIG_MASK_DEFAULT, defaultValue, key);
}

// A refused key gives 0, which the caller cannot tell from a stored 0.
int32_t Config_GetLongNoDefault(const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigGetIntMessage(kGetLong, CONFIG_MASK_NO_DEFAULT, 0, key);
}

int32_t Config_GetTriState(int32_t defaultValue, const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigGetIntMessage(kGetTriState, CONFIG_MASK_DEFAULT, defaultValue, key);
}

bool Config_GetBool(bool defaultValue, const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigGetBoolMessage(CONFIG_MASK_DEFAULT, defaultValue, key);
}

// As with the long variant, false may be the stored value or the result of a refused key.
bool Config_GetBoolNoDefault(const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigGetBoolMessage(CONFIG_MASK_NO_DEFAULT, false, key);
}

double Config_GetDouble(double defaultValue, const char *format, ...) {
  CONFIG_KEY(key, format);
  if (!key.ok) {
    return defaultValue;
  }
  ConfigRequireQEL(key);
  double value = defaultValue;
  QELfer_Send(kGetDouble, nullptr, CONFIG_MASK_DEFAULT, (const char *)key.text, defaultValue,
              &value);
  return value;
}

bool Config_NotSet(const char *format, ...) {
  CONFIG_KEY(key, format);
  if (!key.ok) {
    // A refused key counts as not set, in line with the getters, which answer it with their
    // default.
    return true;
  }
  ConfigRequireQEL(key);
  // Starts as true so that a send that brings no answer also reads as not set.
  bool notSet = true;
  QELfer_Send(kNotSet, nullptr, CONFIG_MASK_NONE, (const char *)key.text, &notSet);
  return notSet;
}

bool Config_SetString(const char *value, const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigSetMessage(kSetString, value, key);
}

bool Config_SetAny(const char *value, const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigSetMessage(kSetAny, value, key);
}

bool Config_SetLong(int32_t value, const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigSetMessage(kSetLong, value, key);
}

bool Config_SetTriState(int32_t value, const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigSetMessage(kSetTriState, value, key);
}

bool Config_SetBool(bool value, const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigSetMessage(kSetBool, (int32_t)value, key);
}

bool Config_SetDouble(double value, const char *format, ...) {
  CONFIG_KEY(key, format);
  return ConfigSetMessage(kSetDouble, value, key);
}

// False covers both a refused key and a failed send; only the former is logged here.
bool Config_MarkModified(const char *format, ...) {
  CONFIG_KEY(key, format);
  if (!key.ok) {
    return false;
  }
  return QELfer_Send(kMarkModified, nullptr, (const char *)key.text) == QELFER_OK;
}

bool Config_FileIsPresent(void) {
  // No key is involved, so there is nothing to refuse; false stands unless the answer changes it.
  bool present = false;
  QELfer_Send(kFileIsPresent, nullptr, &present);
  return present;
}

bool Config_FileWasModified(void) {
  bool modified = false;
  QELfer_Send(kFileWasModified, nullptr, &modified);
  return modified;
}

namespace {

// The foundation hands over a finished key: it goes through "%s" so that a '%' in it is
// never read as a conversion.
char *ConfigHookString(const char *defaultValue, const char *key) {
  // For example, a key "disk%d" used as the format itself would make vsnprintf fetch an argument
  // that was never passed.
  return Config_GetString(defaultValue, "%s", key);
}
bool ConfigHookBool(bool defaultValue, const char *key) {
  return Config_GetBool(defaultValue, "%s", key);
}
int32_t ConfigHookLong(int32_t defaultValue, const char *key) {
  return Config_GetLong(defaultValue, "%s", key);
}
double ConfigHookDouble(double defaultValue, const char *key) {
  return Config_GetDouble(defaultValue, "%s", key);
}

}  // namespace

// Reads made through these hooks follow the getters' rules, including the panic when there is no
// QEL process. The initializer is positional, so the functions must stay in the field order of
// ConfigHooks.
void Config_InstallHooks(void) {
  const ConfigHooks hooks = {ConfigHookString, ConfigHookBool, ConfigHookLong, ConfigHookDouble};
  ConfigHooks_Set(&hooks);
}
