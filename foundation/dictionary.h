// Dictionary: an ordered set of named, typed values together with the lines of the
// text file it was read from, and the configuration-file format itself.
//
// Every preference and configuration file is read into one. Values are read as
// untyped text and take a type on their first typed access, so the same file serves
// callers that read a key as a bool, an integer, a double, a string or a tri-state.
// Writing a dictionary back keeps the file's own lines, comments and order, rewrites
// only the lines of changed entries and appends new entries after one blank line.
//
// Names compare case-insensitively (ASCII) everywhere except in
// Dictionary_SetAllWithPrefix. Errors meant for the user are appended (Msg_Append) or
// posted (Msg_Post) as the format's rules say; nothing a file contains is fatal.
//
// File format, one entry per line:
//   name = value        # comment
//   name = "quoted # value"
//   include "other.cfg"
// There are no escape characters, so a value holding a newline, or a quote followed
// later by "#", cannot be written back; Dictionary_Set refuses such values.
#pragma once

#include <cstddef>
#include <cstdint>

enum DictionaryType : int32_t {
  DICT_ANY = 0,       // untyped file text, converted on first typed access
  DICT_STRING = 1,
  DICT_BOOL = 2,
  DICT_LONG = 3,      // signed 32-bit, as the file format has always meant
  DICT_DOUBLE = 4,
  DICT_TRISTATE = 5,  // 1 true, 0 false, -1 default
};

enum : int32_t {
  DICT_TRISTATE_FALSE = 0,
  DICT_TRISTATE_TRUE = 1,
  DICT_TRISTATE_DEFAULT = -1,
};

// Source flags of an entry (only the low four bits are kept).
enum : uint32_t {
  DICT_SOURCE_PROGRAM = 0,  // set by the program
  DICT_SOURCE_DEFAULT = 1,  // created by a read that supplied a default
  DICT_SOURCE_FILE = 2,     // read from a file
};

// The value of an entry, by type: string for DICT_ANY and DICT_STRING (owned by the
// entry, may be NULL), boolValue, longValue (long and tri-state), doubleValue.
union DictionaryValue {
  char *string;
  bool boolValue;
  int32_t longValue;
  double doubleValue;
};

struct Dictionary;  // opaque

// Typed value helpers for Dictionary_Get / Dictionary_Set.
inline DictionaryValue Dictionary_StringValue(const char *s) { DictionaryValue v{}; v.string = const_cast<char *>(s); return v; }
inline DictionaryValue Dictionary_BoolValue(bool b) { DictionaryValue v{}; v.boolValue = b; return v; }
inline DictionaryValue Dictionary_LongValue(int32_t l) { DictionaryValue v{}; v.longValue = l; return v; }
inline DictionaryValue Dictionary_DoubleValue(double d) { DictionaryValue v{}; v.doubleValue = d; return v; }

// Callback of Dictionary_Iterate: name and value text of one entry.
typedef void (*DictionaryIterateFn)(const char *name, const char *value, void *clientData);

// The most one load reads, its includes counted in. The configuration and preference
// files of this system are a few KB; the cap keeps a huge file, a device or a file that
// someone keeps writing from taking memory without bound.
constexpr uint64_t DICTIONARY_MAX_LOAD_BYTES = 4u << 20;

// Creation and bulk operations.
Dictionary *Dictionary_Create(void);
void Dictionary_Free(Dictionary *dict);
void Dictionary_Clear(Dictionary *dict);
// Reads a file ("-" is standard input) into the cleared dictionary; sourceFlags are
// stored on every entry (only the low four bits). FALSE after any error; what was read
// before the error stays. A NULL path clears the dictionary and returns TRUE. The file
// must be a regular file (opened without waiting, so a FIFO cannot hold the load) of at
// most DICTIONARY_MAX_LOAD_BYTES, and is read only as far as its size when opened.
bool Dictionary_Load(Dictionary *dict, const char *path, uint32_t sourceFlags);
bool Dictionary_Write(Dictionary *dict, const char *path, bool addExecLine, const char *leadingKey);
// Copies every entry of src into dst (src's values win; dst entries become modified).
void Dictionary_Merge(Dictionary *dst, Dictionary *src);
// Like Dictionary_Merge, but a dst entry that is modified (changed since its flags were
// last cleared) keeps its value, and the entries taken from src are not marked
// modified: the merge of a file that another process saved while this one holds
// unsaved changes of its own.
void Dictionary_MergeKeepModified(Dictionary *dst, Dictionary *src);
// Clears the modified flag of the dictionary and of every entry (after a save).
void Dictionary_ClearModified(Dictionary *dict);
// lines: NULL-ended. Put in front of the line list unless the first lines are exactly
// these.
void Dictionary_AddHeader(const char *const *lines, Dictionary *dict);
// name NUL value-text NUL for every entry in order; *buffer (malloc, caller frees) is
// NULL when *size is 0.
void Dictionary_Serialize(Dictionary *dict, char **buffer, size_t *size);
int Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn fn, void *clientData, bool includeDefaults);
bool Dictionary_IsModified(Dictionary *dict);
void Dictionary_Log(Dictionary *dict);
// "#!" first line: TRUE when the dictionary must be saved to get a correct path.
bool Dictionary_CheckExecLine(Dictionary *dict, const char *fileName, bool interactive);

// Single entries. A NULL dictionary is fatal.
// The entry's value; an untyped entry is converted first, an absent name is created
// with the default (source DICT_SOURCE_DEFAULT). Valid until the entry changes.
DictionaryValue *Dictionary_Get(Dictionary *dict, DictionaryValue defaultValue, DictionaryType type, const char *name);
// The value of an entry that really holds one (absent or default-only entries give
// NULL), converted to the type like Dictionary_Get; never creates an entry.
DictionaryValue *Dictionary_Lookup(Dictionary *dict, DictionaryType type, const char *name);
// Sets (creating when absent) and marks modified with source 0. FALSE, with a message
// appended and nothing changed, when the name or a string value cannot be written back
// to a file (a newline, a quote followed by "#").
bool Dictionary_Set(Dictionary *dict, DictionaryValue value, DictionaryType type, const char *name);
// The value as text (valid until the next conversion of a number to text), or NULL.
const char *Dictionary_GetAsString(Dictionary *dict, const char *name);
bool Dictionary_IsDefined(Dictionary *dict, const char *name);
// TRUE when absent or only a default.
bool Dictionary_IsDefault(Dictionary *dict, const char *name);
void Dictionary_MarkModified(Dictionary *dict, const char *name);
// Case-sensitive prefix; only entries that hold (or convert to) the type change.
void Dictionary_SetAllWithPrefix(Dictionary *dict, const char *prefix, DictionaryType type, DictionaryValue value);
// "name=value"; see Dictionary_SetFromStringMarked for the usual form. FALSE when the
// entry was refused (already defined with errorIfDefined, or not writable).
bool Dictionary_SetFromString(Dictionary *dict, const char *text, uint32_t sourceFlags, bool errorIfDefined, bool markModified);
bool Dictionary_SetFromStringMarked(Dictionary *dict, const char *text);

// Typed wrappers with a printf-style key.
char *Dictionary_GetString(Dictionary *dict, const char *defaultValue, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool Dictionary_SetString(Dictionary *dict, const char *value, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool Dictionary_GetBool(Dictionary *dict, bool defaultValue, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool Dictionary_SetBool(Dictionary *dict, bool value, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int32_t Dictionary_GetLong(Dictionary *dict, int32_t defaultValue, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool Dictionary_SetLong(Dictionary *dict, int32_t value, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
double Dictionary_GetDouble(Dictionary *dict, double defaultValue, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool Dictionary_SetDouble(Dictionary *dict, double value, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Value conversions (shared with the configuration editor and the preferences).
// Text of a value: strings as they are; numbers into a buffer valid until the next call.
const char *DictValueToString(const DictionaryValue *value, DictionaryType type);
bool DictStringToBool(const char *text, bool *invalid);
int32_t DictStringToTriState(const char *text, bool *invalid);
// 0 when equal.
int DictCompareValue(const DictionaryValue *a, const DictionaryValue *b, DictionaryType type);
// TRUE when a string value can be written and read back unchanged.
bool Dictionary_IsWritableString(const char *value);
