// ConfigChanges: the one change dictionary of the configuration editor and the
// configuration generation it is tagged with.
//
// Owns the process-wide dictionary the pages write changed keys into, the generation last
// read from the QEL process, and the pure decisions around them (what a generation change
// tells the user, the IDE master/slave rule, the "scsi0.present" summary), so they can be
// tested without a window or a peer.
#pragma once

#include <cstddef>
#include <cstdint>

struct Dictionary;

// Keys the pages write are short ("ide1:0.startConnected"); a longer one can only come from
// a bug, and a cut key would name another key, so it is refused.
constexpr size_t CONFIGCHANGES_KEY_SIZE = 100;

Dictionary *ConfigChanges_Dict(void);
bool ConfigChanges_SetBool(bool value, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool ConfigChanges_SetString(const char *value, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool ConfigChanges_SetLong(int32_t value, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ConfigChanges_Clear(void);
bool ConfigChanges_IsEmpty(void);
// The serialised dictionary (name NUL value NUL ...), then the dictionary is empty. *buffer
// is malloc'd (caller frees), NULL when *size is 0.
void ConfigChanges_Take(char **buffer, size_t *size);

int32_t ConfigGeneration_Get(void);
void ConfigGeneration_Set(int32_t generation);

// What a generation change from the QEL process tells the user.
enum ConfigGenerationNotice {
  CONFIGGEN_SILENT,            // nothing posted
  CONFIGGEN_INFO_POWERING_ON,  // "msg.config.changed", another user powers on
  CONFIGGEN_INFO_CHANGED,      // "msg.config.changed", another user changed it
  CONFIGGEN_WARN_POWERON,      // "msg.config.poweron": local edits discarded
  CONFIGGEN_WARN_COLLISION,    // "msg.config.collision": local edits discarded
};
ConfigGenerationNotice ConfigGeneration_Notice(bool editorChanged, bool dialogShown, bool poweringOn,
                                               int32_t newGeneration, int32_t ownGeneration);
// The id and text of a notice (NULL id for CONFIGGEN_SILENT) and whether it is a warning.
const char *ConfigGeneration_NoticeId(ConfigGenerationNotice notice);
const char *ConfigGeneration_NoticeText(ConfigGenerationNotice notice);
bool ConfigGeneration_NoticeIsWarning(ConfigGenerationNotice notice);

// FALSE when P-S (1) is present without P-M (0) or S-S (3) without S-M (2).
bool ConfigIde_SlavesHaveMasters(const bool present[4]);
