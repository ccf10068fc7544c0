/*
 * Collects edited settings as typed key/value pairs in one process-wide dictionary and decides
 * what a change of configuration generation means for them. The setters format a key, refuse one
 * that is too long and store the value; ConfigChanges_Take then hands over everything as one
 * buffer and starts afresh. The generation is a plain number beside the dictionary, which clearing
 * does not touch. The notice functions turn a decision into an id, a text and a severity through a
 * table indexed by the enum. The shared state has no lock.
 */
#include "configeditor/configchanges.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "foundation/dictionary.h"
#include "foundation/log.h"

namespace {

Dictionary *changes;
int32_t generation;

// Formats the key; FALSE (logged) when it does not fit.
bool ConfigChangesKey(char key[CONFIGCHANGES_KEY_SIZE], const char *format, va_list args) {
  int n = vsnprintf(key, CONFIGCHANGES_KEY_SIZE, format, args);
  // vsnprintf returns the length the whole key needs without its NUL, so 99 characters fit and 100
  // are refused.
  if (n < 0 || (size_t)n >= CONFIGCHANGES_KEY_SIZE) {
    Log_Warning("ConfigChanges: key too long, not recorded\n");
    return false;
  }
  return true;
}

// Common path of the three setters. The result is false for a refused key, else whatever
// Dictionary_Set reports.
bool ConfigChangesSet(DictionaryValue value, DictionaryType type, const char *format, va_list args) {
  char key[CONFIGCHANGES_KEY_SIZE];
  if (!ConfigChangesKey(key, format, args)) return false;
  return Dictionary_Set(ConfigChanges_Dict(), value, type, key);
}

}  // namespace

Dictionary *ConfigChanges_Dict(void) {
  // Created on first use, so callers need no set-up call and may rely on one dictionary
  // throughout.
  if (changes == nullptr) changes = Dictionary_Create();
  return changes;
}

bool ConfigChanges_SetBool(bool value, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = ConfigChangesSet(Dictionary_BoolValue(value), DICT_BOOL, format, args);
  va_end(args);
  return ok;
}

bool ConfigChanges_SetString(const char *value, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // A null value is recorded as an empty string, so the key still goes out with the changes.
  bool ok = ConfigChangesSet(Dictionary_StringValue(value ? value : ""), DICT_STRING, format, args);
  va_end(args);
  return ok;
}

bool ConfigChanges_SetLong(int32_t value, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = ConfigChangesSet(Dictionary_LongValue(value), DICT_LONG, format, args);
  va_end(args);
  return ok;
}

void ConfigChanges_Clear(void) { Dictionary_Clear(ConfigChanges_Dict()); }

bool ConfigChanges_IsEmpty(void) {
  char *buffer = nullptr;
  size_t size = 0;
  // Emptiness is judged by the serialised size, the same test that decides whether an apply has
  // anything to send.
  Dictionary_Serialize(ConfigChanges_Dict(), &buffer, &size);
  free(buffer);
  return size == 0;
}

void ConfigChanges_Take(char **buffer, size_t *size) {
  Dictionary_Serialize(ConfigChanges_Dict(), buffer, size);
  // The changes are gone from here on: a caller that fails to deliver the buffer cannot take them
  // again.
  ConfigChanges_Clear();
}

int32_t ConfigGeneration_Get(void) { return generation; }
void ConfigGeneration_Set(int32_t value) { generation = value; }

ConfigGenerationNotice ConfigGeneration_Notice(bool editorChanged, bool dialogShown, bool poweringOn,
                                               int32_t newGeneration, int32_t ownGeneration) {
  // With no local edits nothing can be lost, so the user gets at most an information, and only
  // while the dialog is on screen.
  if (!editorChanged) {
    if (!dialogShown) return CONFIGGEN_SILENT;
    return poweringOn ? CONFIGGEN_INFO_POWERING_ON : CONFIGGEN_INFO_CHANGED;
  }
  // Tested before the generations are compared, so a power-on warns even if the numbers match.
  // Otherwise, with edits pending and own generation 7, an incoming 7 is silent and an 8 is a
  // collision.
  if (poweringOn) return CONFIGGEN_WARN_POWERON;
  // Our own apply comes back with the generation we sent: no one else touched it.
  if (newGeneration != ownGeneration) return CONFIGGEN_WARN_COLLISION;
  return CONFIGGEN_SILENT;
}

namespace {

struct NoticeRow {
  const char *id;
  const char *text;
  bool warning;
};
// The rows must stay in the order of ConfigGenerationNotice, whose value is the index. The first
// row belongs to CONFIGGEN_SILENT and has no id or text.
constexpr NoticeRow kNotices[] = {
    {nullptr, nullptr, false},
    {"msg.config.changed", "Another user is powering on.\n", false},
    {"msg.config.changed", "The configuration was changed by another user.\n", false},
    {"msg.config.poweron",
     "Another user has powered up this virtual machine.\nLocal configuration changes will be discarded.\n", true},
    {"msg.config.collision",
     "The configuration was changed by another user.\nLocal configuration changes will be discarded.\n", true},
};

}  // namespace

const char *ConfigGeneration_NoticeId(ConfigGenerationNotice notice) { return kNotices[notice].id; }
const char *ConfigGeneration_NoticeText(ConfigGenerationNotice notice) { return kNotices[notice].text; }
bool ConfigGeneration_NoticeIsWarning(ConfigGenerationNotice notice) { return kNotices[notice].warning; }

// Each channel is judged alone: slave 1 needs master 0 and slave 3 needs master 2. A channel with
// no device, or with only a master, passes.
bool ConfigIde_SlavesHaveMasters(const bool present[4]) {
  return !(present[1] && !present[0]) && !(present[3] && !present[2]);
}
