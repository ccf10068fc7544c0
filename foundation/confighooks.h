// ConfigHooks: the virtual machine's configuration as the foundation reaches it.
//
// The configuration calls (ipc/config.h) are messages to the QEL process, a layer above
// this folder. The foundation modules that read a configuration value (the dictionary's
// executable line, the host memory advice) ask through this table, which IPC fills when
// it starts. Until then every slot answers the caller's default: without IPC there is no
// QEL process that could hold a value.
#pragma once

#include <cstdint>

struct ConfigHooks {
  char *(*getString)(const char *defaultValue, const char *key);  // a copy the caller frees
  bool (*getBool)(bool defaultValue, const char *key);
  int32_t (*getLong)(int32_t defaultValue, const char *key);
  double (*getDouble)(double defaultValue, const char *key);
};
// Copies the table; NULL, or a NULL slot, restores the default.
void ConfigHooks_Set(const ConfigHooks *hooks);
// The hooks in force; every slot is set.
const ConfigHooks *ConfigHooks_Get(void);
