// The configuration calls that the foundation makes, as IPC fills them in.
#include "foundation/confighooks.h"

#include <cstdlib>
#include <cstring>

namespace {

// Duplicates the default so the caller can free the answer whichever hook gave it; a null default
// stays null.
char *ConfigHooksDefaultString(const char *defaultValue, const char *) {
  return defaultValue ? strdup(defaultValue) : nullptr;
}
bool ConfigHooksDefaultBool(bool defaultValue, const char *) { return defaultValue; }
int32_t ConfigHooksDefaultLong(int32_t defaultValue, const char *) { return defaultValue; }
double ConfigHooksDefaultDouble(double defaultValue, const char *) { return defaultValue; }

constexpr ConfigHooks kDefaultHooks = {ConfigHooksDefaultString, ConfigHooksDefaultBool,
                                       ConfigHooksDefaultLong, ConfigHooksDefaultDouble};
// Initialised from a constant, so even code that runs in static constructors finds all slots
// callable.
ConfigHooks configHooks = kDefaultHooks;

}  // namespace

// Resets first, so nothing of an earlier table survives: a table with just getBool leaves the
// other three slots on their defaults.
void ConfigHooks_Set(const ConfigHooks *hooks) {
  configHooks = kDefaultHooks;
  if (!hooks) return;
  if (hooks->getString) configHooks.getString = hooks->getString;
  if (hooks->getBool) configHooks.getBool = hooks->getBool;
  if (hooks->getLong) configHooks.getLong = hooks->getLong;
  if (hooks->getDouble) configHooks.getDouble = hooks->getDouble;
}

// Points at the live table, not a snapshot: a kept pointer sees the hooks of a later
// ConfigHooks_Set.
const ConfigHooks *ConfigHooks_Get(void) { return &configHooks; }
