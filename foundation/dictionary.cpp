// Dictionary and the configuration-file format.
//
// Entries and file lines are kept in creation order (the writer depends on it); a
// case-insensitive hash index beside them keeps lookups flat however large a layer
// grows, since every preference read walks up to four dictionaries.
#include "foundation/dictionary.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/confighooks.h"
#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"

namespace {

constexpr const char *kTag = "F(570)";

// A longer line is refused rather than read as two: the tail would become an entry of
// its own that nobody wrote.
constexpr size_t kMaxLineLength = 2047;
// Deep enough for any real chain, shallow enough that a cycle of includes ends.
constexpr int kMaxIncludeDepth = 31;
constexpr size_t kErrorTextSize = 200;
constexpr size_t kNumberTextSize = 1000;
// What followed the program path on a "#!" first line.
constexpr size_t kExecTailSize = 100;
// File names in messages are cut to this so that the pending-message buffer always has
// room for the text itself.
constexpr size_t kMaxShownFileName = 1024;

struct DictLine;

struct DictEntry {
  std::string name;
  DictionaryType type = DICT_ANY;
  DictionaryValue value{};
  bool modified = false;
  uint32_t source = 0;
  DictLine *line = nullptr;

  DictEntry() = default;
  DictEntry(const DictEntry &) = delete;
  DictEntry &operator=(const DictEntry &) = delete;
  ~DictEntry() {
    if (type == DICT_ANY || type == DICT_STRING) free(value.string);
  }
};

struct DictLine {
  std::string raw;  // including its newline
  DictEntry *entry = nullptr;
};

bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

uint64_t NoCaseHash(std::string_view s) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the lower-cased bytes
  for (unsigned char c : s) {
    if (c >= 'A' && c <= 'Z') c += 32;
    h = (h ^ c) * 1099511628211ull;
  }
  return h | 1;  // 0 marks an empty slot
}

// Names to entries: open addressing with linear probing, at most half full. Entries are
// only ever added (a dictionary is cleared whole), so there is no deletion.
struct DictIndex {
  struct Slot {
    uint64_t hash;
    DictEntry *entry;
  };
  std::vector<Slot> slots;
  size_t count = 0;

  DictEntry *Find(std::string_view name) const {
    if (slots.empty()) return nullptr;
    uint64_t h = NoCaseHash(name);
    size_t mask = slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot &slot = slots[i];
      if (slot.hash == 0) return nullptr;
      if (slot.hash == h && AsciiEqualNoCase(slot.entry->name, name)) return slot.entry;
    }
  }
  void Place(uint64_t h, DictEntry *e) {
    size_t mask = slots.size() - 1;
    size_t i = h & mask;
    while (slots[i].hash != 0) i = (i + 1) & mask;
    slots[i] = Slot{h, e};
  }
  void Insert(DictEntry *e) {
    if ((count + 1) * 2 > slots.size()) {
      std::vector<Slot> old = std::move(slots);
      slots.assign(old.empty() ? 16 : old.size() * 2, Slot{0, nullptr});
      for (const Slot &slot : old) {
        if (slot.hash) Place(slot.hash, slot.entry);
      }
    }
    Place(NoCaseHash(e->name), e);
    count++;
  }
  void Clear() {
    slots.clear();
    count = 0;
  }
};

}  // namespace

struct Dictionary {
  // Storage that never moves what it holds; the vectors give the order.
  std::deque<DictEntry> entryStore;
  std::deque<DictLine> lineStore;
  std::vector<DictEntry *> entries;
  std::vector<DictLine *> lines;
  DictIndex index;
  bool reading = false;
  uint64_t loadLeft = 0;  // bytes the load in progress may still read
  bool loadOverBudget = false;  // it wanted more: the whole load stops
  std::string fileName;
  int lineNumber = 0;
  bool modified = false;
  std::string execTail;
};

namespace {

char *DictStrdup(const char *s) {
  if (!s) return nullptr;
  char *copy = strdup(s);
  if (!copy) Panic("Dict: Out of memory\n");
  return copy;
}

bool IsStringType(DictionaryType type) { return type == DICT_ANY || type == DICT_STRING; }

std::string DictVFormat(const char *fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if ((size_t)n < sizeof small) return std::string(small, n);
  std::string out((size_t)n, '\0');
  vsnprintf(out.data(), (size_t)n + 1, fmt, args);
  return out;
}

// Errors of the format: with a dictionary that is reading a file they name the file and
// the line. post shows the error now and lets the reading go on; otherwise it waits in
// the pending message and the reader stops.
void DictError(bool post, Dictionary *dict, const char *format, ...) __attribute__((format(printf, 3, 4)));
void DictError(bool post, Dictionary *dict, const char *format, ...) {
  char text[kErrorTextSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (dict && dict->reading) {
    Log_Message("DictError (%s:%d) %s", dict->fileName.c_str(), dict->lineNumber, text);
    std::string file = dict->fileName.substr(0, kMaxShownFileName);
    const char *id = "msg.dictionary.errorfileline";
    const char *fmt = "File: %s   Line: %i\n%s";
    if (post) {
      Msg_Post(MSG_ERROR, id, fmt, file.c_str(), dict->lineNumber, text);
    } else {
      Msg_Append(id, fmt, file.c_str(), dict->lineNumber, text);
    }
  } else if (post) {
    Msg_Post(MSG_ERROR, "msg.dictionary.error", "%s", text);
  } else {
    Msg_Append("msg.dictionary.error", "%s", text);
  }
}

DictEntry *DictFind(Dictionary *dict, std::string_view name) {
  return dict->index.Find(name);
}

// The value is copied (strings duplicated).
DictEntry *DictAddEntry(Dictionary *dict, std::string_view name, DictionaryType type, DictionaryValue value,
                        uint32_t source) {
  DictEntry *entry = &dict->entryStore.emplace_back();
  entry->name.assign(name);
  entry->type = type;
  if (IsStringType(type)) {
    entry->value.string = DictStrdup(value.string);
  } else {
    entry->value = value;
  }
  entry->source = source & 0xf;
  dict->entries.push_back(entry);
  dict->index.Insert(entry);
  return entry;
}

// Parses text as the type; conversion errors are shown at once and the result is what
// the parse produced (FALSE, 0 or the leading number).
DictionaryValue DictParse(const char *text, DictionaryType type, const char *name) {
  DictionaryValue out{};
  const char *t = text ? text : "";
  bool invalid = false;
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      out.string = DictStrdup(text);
      break;
    case DICT_BOOL:
      out.boolValue = DictStringToBool(t, &invalid);
      if (invalid) DictError(true, nullptr, "Value `%s' for variable `%s'\nis not a valid boolean value\n", t, name);
      break;
    case DICT_LONG: {
      // The format's integers are 32-bit: a number in int32 range as it is, one in
      // uint32 range as its bits, anything else too large, on every platform.
      char *end = nullptr;
      errno = 0;
      long long v = strtoll(t, &end, 0);
      bool overflow = errno == ERANGE || v < INT32_MIN || v > (long long)UINT32_MAX;
      if (overflow) {
        DictError(true, nullptr, "Value `%s' for variable `%s' is too large\n", t, name);
        out.longValue = 0;
      } else {
        out.longValue = (int32_t)(uint32_t)(unsigned long long)v;
        if (*end != '\0') {
          DictError(true, nullptr, "Value `%s' for variable `%s'\nis not a valid integer value\n", t, name);
        }
      }
      break;
    }
    case DICT_DOUBLE: {
      char *end = nullptr;
      out.doubleValue = strtod(t, &end);
      if (*end != '\0') {
        DictError(true, nullptr, "Value `%s' for variable `%s'\nis not a valid floating-point value\n", t, name);
      }
      break;
    }
    case DICT_TRISTATE:
      out.longValue = DictStringToTriState(t, &invalid);
      if (invalid) DictError(true, nullptr, "Value `%s' for variable `%s'\nis not a valid tri-state value\n", t, name);
      break;
  }
  return out;
}

void DictConvertEntry(DictEntry *entry, DictionaryType type) {
  if (entry->type != DICT_ANY || type == DICT_ANY) return;
  char *text = entry->value.string;
  if (type == DICT_STRING) {
    entry->type = DICT_STRING;
    return;
  }
  DictionaryValue v = DictParse(text, type, entry->name.c_str());
  free(text);
  entry->type = type;
  entry->value = v;
}

// Copies value into the entry; marked modified only when the value really changes.
void DictSetValue(DictEntry *entry, DictionaryValue value, DictionaryType type) {
  if (entry->type == DICT_ANY && type != DICT_ANY) DictConvertEntry(entry, type);
  DictionaryValue v{};
  if (entry->type != DICT_ANY && type == DICT_ANY) {
    v = DictParse(value.string, entry->type, entry->name.c_str());
    type = entry->type;
  } else if (IsStringType(type)) {
    v.string = DictStrdup(value.string);
  } else {
    v = value;
  }
  if (entry->type != type) {
    // A key written with another type than it holds: the newest type wins.
    if (IsStringType(entry->type)) free(entry->value.string);
    entry->type = type;
    entry->value = v;
    entry->modified = true;
    return;
  }
  if (DictCompareValue(&entry->value, &v, type) == 0) {
    if (IsStringType(type)) free(v.string);
    return;
  }
  if (IsStringType(type)) free(entry->value.string);
  entry->value = v;
  entry->modified = true;
}

// A name that reads back as itself: one bare token, not the include keyword.
bool DictIsWritableName(std::string_view name) {
  if (name.empty() || name == "include") return false;
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '#' || c == '"' || c == '\'' || c == '=' || c == '\n' || c == '\r' ||
        c == '\0') {
      return false;
    }
  }
  return true;
}

bool DictCheckWritable(const char *name, DictionaryType type, DictionaryValue value) {
  if (!DictIsWritableName(name ? name : "")) {
    Msg_Append("msg.dictionary.badName", "The name `%s' cannot be stored in a configuration file.\n",
               name ? name : "");
    return false;
  }
  if (IsStringType(type) && !Dictionary_IsWritableString(value.string)) {
    Msg_Append("msg.dictionary.badValue",
               "The value for variable `%s' cannot be stored in a configuration file:\n"
               "it holds a line break, or a quote followed by '#'.\n",
               name);
    return false;
  }
  return true;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

constexpr size_t kNoToken = std::string_view::npos;

// The next token of text at or after *pos: its start, or kNoToken; *length its length.
size_t DictGetToken(Dictionary *dict, std::string_view text, size_t pos, size_t *length, bool *error) {
  while (pos < text.size() && IsBlank(text[pos])) pos++;
  if (pos >= text.size() || text[pos] == '#' || text[pos] == '\n') return kNoToken;
  char c = text[pos];
  if (IsQuote(c)) {
    size_t close = text.find(c, pos + 1);
    if (close == std::string_view::npos) {
      DictError(true, dict, "Missing closing quote\n");
      *error = true;
      *length = text.size() - pos;
    } else {
      *length = close - pos + 1;
    }
    return pos;
  }
  if (c == '=') {
    *length = 1;
    return pos;
  }
  size_t end = pos;
  while (end < text.size()) {
    char d = text[end];
    if (IsBlank(d) || d == '#' || d == '\n' || IsQuote(d) || d == '=') break;
    end++;
  }
  *length = end - pos;
  return pos;
}

// The right-hand side of an assignment: to "#" or the end, where a value that begins
// with a quote keeps its "#" characters until a further quote has been passed.
size_t DictScanValue(std::string_view text, size_t pos, size_t *length) {
  while (pos < text.size() && IsBlank(text[pos])) pos++;
  if (pos >= text.size()) return kNoToken;
  bool quoted = IsQuote(text[pos]);
  bool passed = !quoted;
  size_t end = quoted ? pos + 1 : pos;
  while (end < text.size()) {
    char c = text[end];
    if (c == '\n') break;
    if (c == '#' && passed) break;
    if (IsQuote(c)) passed = true;
    end++;
  }
  while (end > pos && IsBlank(text[end - 1])) end--;
  if (end == pos) return kNoToken;
  *length = end - pos;
  return pos;
}

struct DictParsedLine {
  bool haveText = false;  // a line was read (even one in error)
  std::string raw;
  bool isAssignment = false;
  bool isInclude = false;
  // Both view raw.
  std::string_view name;
  std::string_view value;  // or the include path
};

// Lines of a stream. At most one character past the line limit is taken, so that a
// file without line breaks (or an include of a device) cannot make us hold more. A
// file is read as far as its size when it was opened (a file that keeps growing ends
// there), and the whole load no further than its byte budget.
struct DictLineReader {
  FILE *stream;
  uint64_t fileLeft;   // bytes of this file still to read
  uint64_t *loadLeft;  // the load's budget, shared with its includes
  bool *loadOverBudget;
  bool overBudget = false;
  std::vector<char> buffer = std::vector<char>(16384);
  size_t pos = 0;
  size_t len = 0;

  // FALSE at the end of the stream with nothing read, and when the budget ran out.
  bool Next(std::string *raw) {
    raw->clear();
    for (;;) {
      if (pos == len) {
        // One byte past the budget tells a load that fits exactly from one that does not.
        uint64_t want = std::min<uint64_t>({buffer.size(), fileLeft, *loadLeft + 1});
        len = want ? fread(buffer.data(), 1, (size_t)want, stream) : 0;
        pos = 0;
        fileLeft -= len;
        if (len > *loadLeft) {
          overBudget = *loadOverBudget = true;
          raw->clear();
          return false;
        }
        *loadLeft -= len;
        if (len == 0) return !raw->empty();
      }
      size_t take = std::min(len - pos, kMaxLineLength + 2 - raw->size());
      const char *start = buffer.data() + pos;
      const char *nl = static_cast<const char *>(memchr(start, '\n', take));
      if (nl) take = (size_t)(nl - start) + 1;
      raw->append(start, take);
      pos += take;
      if (nl || raw->size() > kMaxLineLength + 1) return true;
    }
  }
};

// Reads and parses one line. FALSE at the end of the file or when the line is
// rejected (an appended error; *error set).
bool DictReadLine(Dictionary *dict, DictLineReader *reader, DictParsedLine *out, bool *error) {
  std::string &raw = out->raw;
  if (!reader->Next(&raw)) {
    if (reader->overBudget) {
      DictError(false, dict, "More than %llu bytes to read\n",
                (unsigned long long)DICTIONARY_MAX_LOAD_BYTES);
      *error = true;
    }
    return false;
  }
  dict->lineNumber++;
  out->haveText = true;

  std::string_view text(raw);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() > kMaxLineLength) {
    DictError(false, dict, "Line is longer than %zu characters\n", kMaxLineLength);
    *error = true;
    return false;
  }
  // C text ends at a NUL byte, as it always has for this format.
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);

  size_t len = 0;
  size_t tok = DictGetToken(dict, text, 0, &len, error);
  if (tok == kNoToken) return true;
  std::string_view first = text.substr(tok, len);
  size_t pos = tok + len;

  if (first == "include") {
    size_t flen = 0;
    size_t ftok = DictGetToken(dict, text, pos, &flen, error);
    if (ftok == kNoToken) {
      DictError(false, dict, "No file specified for include\n");
      *error = true;
      return false;
    }
    std::string_view file = text.substr(ftok, flen);
    if (file == "=") {
      DictError(false, dict, "Syntax error in include\n");
      *error = true;
      return false;
    }
    if (IsQuote(file[0])) {
      file.remove_prefix(1);
      if (!file.empty() && file.back() == text[ftok]) file.remove_suffix(1);
    }
    size_t rlen = 0;
    if (DictGetToken(dict, text, ftok + flen, &rlen, error) != kNoToken) {
      DictError(false, dict, "Syntax error in include\n");
      *error = true;
      return false;
    }
    out->isInclude = true;
    out->value = file;
    return true;
  }

  out->name = first;
  size_t elen = 0;
  size_t eq = DictGetToken(dict, text, pos, &elen, error);
  if (eq == kNoToken || text.substr(eq, elen) != "=") {
    DictError(false, dict, "Malformed assignment\n");
    *error = true;
    return false;
  }
  size_t vlen = 0;
  size_t v = DictScanValue(text, eq + elen, &vlen);
  if (v == kNoToken) {
    DictError(false, dict, "Missing right-hand side of assignment\n");
    *error = true;
    return false;
  }
  if (text[v] == '=') {
    DictError(false, dict, "Values may not begin with '='\n");
    *error = true;
    return false;
  }
  std::string_view value = text.substr(v, vlen);
  if (IsQuote(value[0])) {
    char q = value[0];
    bool closed = value.size() >= 2 && value.back() == q;
    value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view();
    if (!closed) {
      DictError(true, dict, "Invalid string\n");
      *error = true;
    }
  }
  size_t rlen = 0;
  if (DictGetToken(dict, text, v + vlen, &rlen, error) != kNoToken) {
    DictError(false, dict, "Syntax error in parameter\n");
    *error = true;
    return false;
  }
  out->isAssignment = true;
  out->value = value;
  return true;
}

// What a load reads from: the stream and how far it may be read.
struct DictSource {
  FILE *stream;
  uint64_t size;  // the size when opened; UINT64_MAX when it has none (a device, a pipe)
};

// An include names whatever path the file's writer chose: neither the open nor a read
// may wait (a FIFO or a terminal would hold the load for ever), and a FIFO is no
// configuration file. Devices that always have data are bounded by the line limit and
// the load's budget.
bool DictOpenInclude(const char *path, DictSource *out) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    close(fd);
    return false;
  }
  out->stream = fdopen(fd, "r");
  if (!out->stream) close(fd);
  out->size = S_ISREG(st.st_mode) ? (uint64_t)st.st_size : UINT64_MAX;
  return out->stream != nullptr;
}

// The file a load names. It is opened without waiting and must be a regular file: a
// FIFO (with no writer it would hold the open, and the load, for ever), a device or a
// socket is refused the way an unreadable file is. The reads then wait as usual.
bool DictOpenMain(const char *path, DictSource *out) {
  struct stat st;
  if (stat(path, &st) != 0) {
    DictError(false, nullptr, "%s: %s.\n", path, strerror(errno));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    DictError(false, nullptr, "%s is a directory.\n", path);
    return false;
  }
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    DictError(false, nullptr, "Cannot open %s: %s\n", path, strerror(errno));
    return false;
  }
  // The descriptor decides, not the name looked at before: the name may change between.
  int flags = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    DictError(false, nullptr, "Cannot open %s: %s\n", path, "not a regular file");
    return false;
  }
  if ((uint64_t)st.st_size > DICTIONARY_MAX_LOAD_BYTES) {
    close(fd);
    DictError(false, nullptr, "%s is larger than %llu bytes.\n", path,
              (unsigned long long)DICTIONARY_MAX_LOAD_BYTES);
    return false;
  }
  out->stream = fdopen(fd, "r");
  if (!out->stream) {
    DictError(false, nullptr, "Cannot open %s: %s\n", path, strerror(errno));
    close(fd);
    return false;
  }
  out->size = (uint64_t)st.st_size;
  return true;
}

bool DictReadFile(Dictionary *dict, DictSource source, int depth, uint32_t sourceFlags) {
  DictLineReader reader{source.stream, source.size, &dict->loadLeft, &dict->loadOverBudget};
  if (depth >= kMaxIncludeDepth) {
    DictError(false, dict, "Too many include levels\n");
    return false;
  }
  bool error = false;
  for (;;) {
    DictParsedLine parsed;
    bool ok = DictReadLine(dict, &reader, &parsed, &error);
    DictEntry *entry = nullptr;
    if (ok && parsed.isAssignment) {
      if (DictFind(dict, parsed.name)) {
        std::string name(parsed.name);
        DictError(true, dict, "Variable `%s' is already defined\n", name.c_str());
        error = true;
      } else {
        entry = DictAddEntry(dict, parsed.name, DICT_ANY, DictionaryValue{}, sourceFlags);
        entry->value.string = strdup(std::string(parsed.value).c_str());  // an empty view may have no data
        if (!entry->value.string) Panic("DictReadLine: can't allocate memory\n");
      }
    }
    std::string includePath(parsed.isInclude ? parsed.value : std::string_view());
    if (depth == 0 && parsed.haveText) {
      DictLine *line = &dict->lineStore.emplace_back();
      line->raw = std::move(parsed.raw);
      line->entry = entry;
      if (entry) entry->line = line;
      dict->lines.push_back(line);
    }
    if (!ok) return !error;
    if (parsed.isInclude) {
      DictSource inc;
      if (!DictOpenInclude(includePath.c_str(), &inc)) {
        DictError(false, dict, "Cannot open dict include file %s\n", includePath.c_str());
        return false;
      }
      // Errors inside name the included file and its own lines.
      std::string savedName = std::move(dict->fileName);
      int savedLine = dict->lineNumber;
      dict->fileName = includePath;
      dict->lineNumber = 0;
      bool incOk = DictReadFile(dict, inc, depth + 1, sourceFlags);
      fclose(inc.stream);
      dict->fileName = std::move(savedName);
      dict->lineNumber = savedLine;
      // A broken include is a broken load, though the rest of this file is still read;
      // a load past its cap reads nothing more at all.
      if (dict->loadOverBudget) return false;
      if (!incOk) error = true;
    }
  }
}

std::string DictEntryText(const DictEntry *e) {
  std::string out = e->name;
  out += " = ";
  switch (e->type) {
    case DICT_ANY:
    case DICT_STRING:
      out += '"';
      out += e->value.string ? e->value.string : "";
      out += '"';
      break;
    case DICT_BOOL:
      out += e->value.boolValue ? "TRUE" : "FALSE";
      break;
    case DICT_LONG:
      out += std::to_string(e->value.longValue);
      break;
    case DICT_DOUBLE: {
      char buf[64];
      snprintf(buf, sizeof buf, "%g", e->value.doubleValue);
      out += buf;
      break;
    }
    case DICT_TRISTATE:
      out += e->value.longValue == -1 ? "DEFAULT" : e->value.longValue == 1 ? "TRUE" : "FALSE";
      break;
    default:
      Panic("Dictionary internal error - unknown parameter type\n");
  }
  out += '\n';
  return out;
}

// Where the "#!" line points: the invocation name made absolute.
std::string DictExecPath() {
  const char *name = Hostinfo_ProgramName(nullptr);
  if (!name || !*name) return std::string();
  if (name[0] == '/') return name;
  if (strchr(name, '/')) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return std::string();
    return std::string(cwd) + "/" + name;
  }
  // The configuration calls end a process that has no QEL process to ask.
  if (!Log_GetHooks()->qelConnected()) return std::string();
  char *configured = ConfigHooks_Get()->getString("", "halvex.fullpath");
  std::string path = configured ? configured : "";
  free(configured);
  return path;
}

bool DictWriteAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += (size_t)n;
  }
  return true;
}

void DictCopyValue(DictionaryValue *dst, const DictionaryValue &src, DictionaryType type) {
  if (IsStringType(type)) {
    dst->string = DictStrdup(src.string);
  } else {
    *dst = src;
  }
}

void DictMergeInto(Dictionary *dst, Dictionary *src, bool keepModified) {
  for (auto &s : src->entries) {
    DictEntry *d = DictFind(dst, s->name);
    if (!d) {
      DictAddEntry(dst, s->name, s->type, s->value, DICT_SOURCE_PROGRAM);
      continue;
    }
    if (keepModified && d->modified) continue;
    if (d->type == DICT_ANY && s->type != DICT_ANY) DictConvertEntry(d, s->type);
    if (s->type == DICT_ANY && d->type != DICT_ANY) DictConvertEntry(s, d->type);
    if (d->type != s->type) {
      Log_Message("type mismatch updating %s -- not changing\n", d->name.c_str());
      continue;
    }
    DictSetValue(d, s->value, s->type);
    d->source = DICT_SOURCE_PROGRAM;
    d->modified = !keepModified;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Conversions

const char *DictValueToString(const DictionaryValue *value, DictionaryType type) {
  static thread_local char buffer[kNumberTextSize];
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      return value->string;
    case DICT_BOOL:
      return value->boolValue ? "true" : "false";
    case DICT_LONG:
      snprintf(buffer, sizeof buffer, "%ld", (long)value->longValue);
      return buffer;
    case DICT_DOUBLE:
      snprintf(buffer, sizeof buffer, "%g", value->doubleValue);
      return buffer;
    case DICT_TRISTATE:
      if (value->longValue == 1) return "true";
      if (value->longValue == 0) return "false";
      if (value->longValue == -1) return "default";
      return nullptr;
  }
  return nullptr;
}

bool DictStringToBool(const char *text, bool *invalid) {
  *invalid = false;
  static constexpr const char *kTrue[] = {"true", "t", "yes", "y", "on"};
  static constexpr const char *kFalse[] = {"false", "f", "no", "n", "off"};
  if (text[0] == '\0' || strcmp(text, "1") == 0) return true;
  if (strcmp(text, "0") == 0) return false;
  for (const char *w : kTrue) {
    if (strcasecmp(text, w) == 0) return true;
  }
  for (const char *w : kFalse) {
    if (strcasecmp(text, w) == 0) return false;
  }
  *invalid = true;
  return false;
}

int32_t DictStringToTriState(const char *text, bool *invalid) {
  bool b = DictStringToBool(text, invalid);
  if (!*invalid) return b ? 1 : 0;
  if (strcasecmp(text, "default") == 0 || strcasecmp(text, "dontcare") == 0 || strcasecmp(text, "auto") == 0) {
    *invalid = false;
    return -1;
  }
  return 0;
}

int DictCompareValue(const DictionaryValue *a, const DictionaryValue *b, DictionaryType type) {
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      if (!a->string || !b->string) return a->string == b->string ? 0 : (a->string ? 1 : -1);
      return strcmp(a->string, b->string);
    case DICT_BOOL:
      return a->boolValue != b->boolValue;
    case DICT_LONG:
    case DICT_TRISTATE:
      return a->longValue != b->longValue;
    case DICT_DOUBLE:
      return a->doubleValue != b->doubleValue;
  }
  return 1;
}

bool Dictionary_IsWritableString(const char *value) {
  if (!value) return true;
  // The writer quotes with '"' and has no escapes: a line break would start a new
  // entry, and a quote with a "#" after it would end the value at that "#".
  const char *quote = strpbrk(value, "\"'");
  if (quote && strchr(quote, '#')) return false;
  return strchr(value, '\n') == nullptr;
}

// ---------------------------------------------------------------------------------------
// Creation and bulk operations

Dictionary *Dictionary_Create(void) {
  Dictionary *dict = new (std::nothrow) Dictionary();
  if (!dict) Panic("Dictionary_Create: unable to allocate memory");
  return dict;
}

void Dictionary_Free(Dictionary *dict) { delete dict; }

void Dictionary_Clear(Dictionary *dict) {
  if (!dict) PANIC_BUG(kTag, 4947);
  dict->index.Clear();
  dict->lines.clear();
  dict->entries.clear();
  dict->lineStore.clear();
  dict->entryStore.clear();
  dict->modified = false;
  dict->execTail.clear();
}

bool Dictionary_Load(Dictionary *dict, const char *path, uint32_t sourceFlags) {
  if (!dict) PANIC_BUG(kTag, 4947);
  DictSource source = {nullptr, UINT64_MAX};
  const char *shownName = path;
  if (path && strcmp(path, "-") == 0) {
    source.stream = stdin;
    shownName = "<stdin>";
  } else if (path && !DictOpenMain(path, &source)) {
    return false;
  }
  Dictionary_Clear(dict);
  if (!path) return true;
  dict->fileName = shownName;
  dict->lineNumber = 0;
  dict->reading = true;
  dict->loadLeft = DICTIONARY_MAX_LOAD_BYTES;
  dict->loadOverBudget = false;
  bool ok = DictReadFile(dict, source, 0, sourceFlags);
  dict->reading = false;
  dict->fileName.clear();
  dict->lineNumber = 0;
  if (source.stream != stdin) fclose(source.stream);
  return ok;
}

bool Dictionary_Write(Dictionary *dict, const char *path, bool addExecLine, const char *leadingKey) {
  if (!dict) PANIC_BUG(kTag, 4947);
  std::string out;
  bool execLineWritten = false;
  size_t i = 0;
  auto &lines = dict->lines;

  if (addExecLine && !(lines.size() > 0 && lines[0]->raw.rfind("#!", 0) == 0)) {
    // The path may be the QEL process's configuration value: a line break in it would
    // write lines of its own choosing into this file, so such a path gets no "#!" line.
    std::string exec = DictExecPath();
    if (!exec.empty() && exec.find('\n') == std::string::npos) {
      out += "#!" + exec + dict->execTail + "\n";
      execLineWritten = true;
    }
  }
  std::string lastLine;
  while (i < lines.size() && lines[i]->raw.rfind("#", 0) == 0) {
    lastLine = lines[i++]->raw;
    out += lastLine;
  }

  const DictEntry *leadingEntry = nullptr;
  if (leadingKey) {
    bool nextDefines = i < lines.size() && lines[i]->entry && lines[i]->entry->name == leadingKey;
    if (!nextDefines) {
      std::string valueText = "3";
      for (size_t j = i; j < lines.size(); j++) {
        DictEntry *e = lines[j]->entry;
        if (e && e->name == leadingKey) {
          const char *t = DictValueToString(&e->value, e->type);
          valueText = t ? t : "";
          lines[j]->raw.clear();
          lines[j]->entry = nullptr;
          e->line = nullptr;
          leadingEntry = e;
          break;
        }
      }
      lastLine = std::string(leadingKey) + " = " + valueText + "\n";
      out += lastLine;
    }
  }

  for (; i < lines.size(); i++) {
    DictEntry *e = lines[i]->entry;
    if (e && e->modified && e->source == DICT_SOURCE_PROGRAM) {
      lastLine = DictEntryText(e);
    } else {
      lastLine = lines[i]->raw;
    }
    out += lastLine;
  }
  bool first = true;
  for (auto &e : dict->entries) {
    if (e->source != DICT_SOURCE_PROGRAM || e->line || e == leadingEntry) continue;
    if (first && !lines.empty() && lastLine != "\n") out += "\n";
    first = false;
    out += DictEntryText(e);
  }

  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Msg_Append("msg.dict.write", "Cannot open configuration file %s (%s)\n", path, strerror(errno));
    return false;
  }
  // Synced before close: the preferences rename this file over the user's one next.
  bool ok = DictWriteAll(fd, out) && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    Msg_Append("msg.dict.write", "Cannot write configuration file %s (%s)\n", path, strerror(err));
    return false;
  }
  if (execLineWritten) {
    struct stat st;
    if (stat(path, &st) != 0) {
      Msg_Append("msg.dict.stat", "Cannot stat configuration file %s (%s)\n", path, strerror(errno));
      return false;
    }
    if (chmod(path, st.st_mode | ((st.st_mode >> 2) & 0111)) != 0) {
      Msg_Append("msg.dict.chmod", "Cannot change mode of file %s (%s)\n", path, strerror(errno));
      return false;
    }
  }
  return true;
}

void Dictionary_Merge(Dictionary *dst, Dictionary *src) {
  if (!dst || !src) PANIC_BUG(kTag, 4947);
  DictMergeInto(dst, src, false);
}

void Dictionary_MergeKeepModified(Dictionary *dst, Dictionary *src) {
  if (!dst || !src) PANIC_BUG(kTag, 4947);
  DictMergeInto(dst, src, true);
}

void Dictionary_ClearModified(Dictionary *dict) {
  if (!dict) PANIC_BUG(kTag, 4947);
  dict->modified = false;
  for (auto &e : dict->entries) e->modified = false;
}

void Dictionary_AddHeader(const char *const *lines, Dictionary *dict) {
  if (!dict) PANIC_BUG(kTag, 4947);
  size_t n = 0;
  bool same = true;
  for (; lines[n]; n++) {
    if (n >= dict->lines.size() || dict->lines[n]->raw != lines[n]) same = false;
  }
  if (same) return;
  std::vector<DictLine *> header;
  for (size_t i = 0; i < n; i++) {
    DictLine *line = &dict->lineStore.emplace_back();
    line->raw = lines[i];
    header.push_back(line);
  }
  dict->lines.insert(dict->lines.begin(), header.begin(), header.end());
}

void Dictionary_Serialize(Dictionary *dict, char **buffer, size_t *size) {
  if (!dict) PANIC_BUG(kTag, 4947);
  std::string out;
  for (auto &e : dict->entries) {
    const char *t = DictValueToString(&e->value, e->type);
    out += e->name;
    out += '\0';
    out += t ? t : "";
    out += '\0';
  }
  *size = out.size();
  *buffer = nullptr;
  if (out.empty()) return;
  *buffer = static_cast<char *>(malloc(out.size()));
  if (!*buffer) Panic("Dict: Out of memory\n");
  memcpy(*buffer, out.data(), out.size());
}

int Dictionary_Iterate(Dictionary *dict, DictionaryIterateFn fn, void *clientData, bool includeDefaults) {
  if (!dict) PANIC_BUG(kTag, 4947);
  int count = 0;
  // Index-based: the callback may add entries.
  for (size_t i = 0; i < dict->entries.size(); i++) {
    DictEntry *e = dict->entries[i];
    if (!includeDefaults && e->source == DICT_SOURCE_DEFAULT) continue;
    const char *t = DictValueToString(&e->value, e->type);
    std::string name = e->name;
    fn(name.c_str(), t ? t : "", clientData);
    count++;
  }
  return count;
}

bool Dictionary_IsModified(Dictionary *dict) {
  if (!dict) PANIC_BUG(kTag, 4947);
  if (dict->modified) return true;
  for (auto &e : dict->entries) {
    if (e->modified) return true;
  }
  return false;
}

void Dictionary_Log(Dictionary *dict) {
  if (!dict) PANIC_BUG(kTag, 4947);
  for (auto &e : dict->entries) {
    if (e->source == DICT_SOURCE_DEFAULT) continue;
    const char *name = e->name.c_str();
    switch (e->type) {
      case DICT_ANY:
      case DICT_STRING:
        Log_Message("DICT %25s = %s\n", name, e->value.string ? e->value.string : "");
        break;
      case DICT_BOOL:
        Log_Message("DICT %25s = %s\n", name, e->value.boolValue ? "TRUE" : "FALSE");
        break;
      case DICT_LONG:
      case DICT_TRISTATE:
        Log_Message("DICT %25s = %li\n", name, (long)e->value.longValue);
        break;
      case DICT_DOUBLE:
        Log_Message("DICT %25s = %g\n", name, e->value.doubleValue);
        break;
      default:
        Log_Message("DICT %25s = <unknown parameter type>\n", name);
        break;
    }
  }
}

bool Dictionary_CheckExecLine(Dictionary *dict, const char *fileName, bool interactive) {
  if (!dict) PANIC_BUG(kTag, 4947);
  if (dict->lines.empty()) return false;
  std::string &first = dict->lines[0]->raw;
  if (first.rfind("#!/", 0) != 0) return false;
  std::string_view rest(first);
  rest.remove_prefix(2);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  size_t end = 0;
  while (end < rest.size() && !IsBlank(rest[end])) end++;
  std::string path(rest.substr(0, end));
  std::string_view tail = rest.substr(end);
  if (tail.size() >= kExecTailSize) {
    dict->execTail.clear();
    Msg_Post(MSG_INFO, "msg.dictionary.usermustpatch",
             "File %s contains an invalid path\nto the Halvex Remote Console executable.\n"
             "You must manually edit the file and correct the path.\n",
             fileName);
    return true;
  }
  dict->execTail.assign(tail);
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return false;
  if (!interactive) return false;
  if (Log_GetHooks()->qelConnected() && ConfigHooks_Get()->getBool(false, "config.IgnoreBadPath")) return false;
  static const MsgButton kYesNo[] = {
      {"msg.disk.yesButton", "Yes"},
      {"msg.disk.noButton", "No"},
      {nullptr, nullptr},
  };
  int answer = Msg_Question(kYesNo, "msg.dictionary.patchexecline",
                            "File %s contains an invalid path\nto the Halvex Remote Console executable.\n"
                            "Do you want to correct the path?\n",
                            fileName);
  if (answer != 0) return false;
  first.clear();
  dict->modified = true;
  Msg_Hint(true, "hint.dictionary.mustsave", MSG_HINT_OK,
           "When the configuration file is saved, it will contain the correct path.\n");
  return true;
}

// ---------------------------------------------------------------------------------------
// Single entries

namespace {

DictionaryValue *DictTypedValue(DictEntry *e, DictionaryType type, const char *name) {
  if (e->type == DICT_ANY) DictConvertEntry(e, type);
  if (e->type == type || (IsStringType(e->type) && IsStringType(type))) return &e->value;
  // Read with another type than it holds: answer with a conversion of its text rather
  // than reinterpret the bytes, and leave the entry alone.
  static thread_local DictionaryValue scratch;
  static thread_local std::string scratchText;
  const char *text = DictValueToString(&e->value, e->type);
  scratchText = text ? text : "";
  Log_Message("DICT %s holds type %d, read as type %d\n", name, (int)e->type, (int)type);
  if (IsStringType(type)) {
    scratch.string = scratchText.data();
  } else {
    scratch = DictParse(scratchText.c_str(), type, name);
  }
  return &scratch;
}

}  // namespace

DictionaryValue *Dictionary_Get(Dictionary *dict, DictionaryValue defaultValue, DictionaryType type,
                                const char *name) {
  if (!dict) PANIC_BUG(kTag, 4947);
  DictEntry *e = DictFind(dict, name);
  if (!e) return &DictAddEntry(dict, name, type, defaultValue, DICT_SOURCE_DEFAULT)->value;
  return DictTypedValue(e, type, name);
}

DictionaryValue *Dictionary_Lookup(Dictionary *dict, DictionaryType type, const char *name) {
  if (!dict) PANIC_BUG(kTag, 4947);
  DictEntry *e = DictFind(dict, name);
  if (!e || e->source == DICT_SOURCE_DEFAULT) return nullptr;
  return DictTypedValue(e, type, name);
}

bool Dictionary_Set(Dictionary *dict, DictionaryValue value, DictionaryType type, const char *name) {
  if (!dict) PANIC_BUG(kTag, 4947);
  if (!DictCheckWritable(name, type, value)) return false;
  DictEntry *e = DictFind(dict, name);
  if (e) {
    DictSetValue(e, value, type);
  } else {
    e = DictAddEntry(dict, name, type, value, DICT_SOURCE_PROGRAM);
  }
  e->modified = true;
  e->source = DICT_SOURCE_PROGRAM;
  return true;
}

const char *Dictionary_GetAsString(Dictionary *dict, const char *name) {
  if (!dict) PANIC_BUG(kTag, 4947);
  DictEntry *e = DictFind(dict, name);
  return e ? DictValueToString(&e->value, e->type) : nullptr;
}

bool Dictionary_IsDefined(Dictionary *dict, const char *name) {
  if (!dict) PANIC_BUG(kTag, 4947);
  return DictFind(dict, name) != nullptr;
}

bool Dictionary_IsDefault(Dictionary *dict, const char *name) {
  if (!dict) PANIC_BUG(kTag, 4947);
  DictEntry *e = DictFind(dict, name);
  return !e || e->source == DICT_SOURCE_DEFAULT;
}

void Dictionary_MarkModified(Dictionary *dict, const char *name) {
  if (!dict) PANIC_BUG(kTag, 4947);
  DictEntry *e = DictFind(dict, name);
  if (!e) return;
  e->modified = true;
  e->source = DICT_SOURCE_PROGRAM;
}

void Dictionary_SetAllWithPrefix(Dictionary *dict, const char *prefix, DictionaryType type, DictionaryValue value) {
  if (!dict) PANIC_BUG(kTag, 4947);
  if (IsStringType(type) && !Dictionary_IsWritableString(value.string)) {
    DictCheckWritable(prefix, type, value);
    return;
  }
  size_t plen = strlen(prefix);
  for (auto &e : dict->entries) {
    if (e->name.compare(0, plen, prefix) != 0) continue;
    if (e->type == DICT_ANY) DictConvertEntry(e, type);
    if (e->type != type) continue;
    if (IsStringType(type)) free(e->value.string);
    DictCopyValue(&e->value, value, type);
    e->modified = true;
    e->source = DICT_SOURCE_PROGRAM;
  }
}

bool Dictionary_SetFromString(Dictionary *dict, const char *text, uint32_t sourceFlags, bool errorIfDefined,
                              bool markModified) {
  if (!dict) PANIC_BUG(kTag, 4947);
  const char *eq = strchr(text, '=');
  std::string name = eq ? std::string(text, eq - text) : std::string(text);
  const char *value = eq ? eq + 1 : "";
  if (!DictCheckWritable(name.c_str(), DICT_ANY, Dictionary_StringValue(value))) return false;
  DictEntry *e = DictFind(dict, name);
  if (!e) {
    e = DictAddEntry(dict, name, DICT_ANY, Dictionary_StringValue(value), sourceFlags);
  } else if (errorIfDefined) {
    DictError(true, dict, "Variable `%s' is already defined\n", name.c_str());
    return false;
  } else {
    DictSetValue(e, Dictionary_StringValue(value), DICT_ANY);
  }
  if (markModified) {
    e->modified = true;
    e->source = DICT_SOURCE_PROGRAM;
  }
  return true;
}

bool Dictionary_SetFromStringMarked(Dictionary *dict, const char *text) {
  return Dictionary_SetFromString(dict, text, DICT_SOURCE_PROGRAM, false, true);
}

// ---------------------------------------------------------------------------------------
// Typed wrappers. Keys are formatted without a length limit: a cut key would silently
// name another entry.

#define DICT_KEY(fmt, var)          \
  std::string var;                  \
  do {                              \
    va_list args_;                  \
    va_start(args_, fmt);           \
    var = DictVFormat(fmt, args_);   \
    va_end(args_);                  \
  } while (0)

char *Dictionary_GetString(Dictionary *dict, const char *defaultValue, const char *fmt, ...) {
  DICT_KEY(fmt, key);
  DictionaryValue *v = Dictionary_Get(dict, Dictionary_StringValue(defaultValue), DICT_STRING, key.c_str());
  return DictStrdup(v->string);
}

bool Dictionary_SetString(Dictionary *dict, const char *value, const char *fmt, ...) {
  DICT_KEY(fmt, key);
  return Dictionary_Set(dict, Dictionary_StringValue(value), DICT_STRING, key.c_str());
}

bool Dictionary_GetBool(Dictionary *dict, bool defaultValue, const char *fmt, ...) {
  DICT_KEY(fmt, key);
  return Dictionary_Get(dict, Dictionary_BoolValue(defaultValue), DICT_BOOL, key.c_str())->boolValue;
}

bool Dictionary_SetBool(Dictionary *dict, bool value, const char *fmt, ...) {
  DICT_KEY(fmt, key);
  return Dictionary_Set(dict, Dictionary_BoolValue(value), DICT_BOOL, key.c_str());
}

int32_t Dictionary_GetLong(Dictionary *dict, int32_t defaultValue, const char *fmt, ...) {
  DICT_KEY(fmt, key);
  return Dictionary_Get(dict, Dictionary_LongValue(defaultValue), DICT_LONG, key.c_str())->longValue;
}

bool Dictionary_SetLong(Dictionary *dict, int32_t value, const char *fmt, ...) {
  DICT_KEY(fmt, key);
  return Dictionary_Set(dict, Dictionary_LongValue(value), DICT_LONG, key.c_str());
}

double Dictionary_GetDouble(Dictionary *dict, double defaultValue, const char *fmt, ...) {
  DICT_KEY(fmt, key);
  return Dictionary_Get(dict, Dictionary_DoubleValue(defaultValue), DICT_DOUBLE, key.c_str())->doubleValue;
}

bool Dictionary_SetDouble(Dictionary *dict, double value, const char *fmt, ...) {
  DICT_KEY(fmt, key);
  return Dictionary_Set(dict, Dictionary_DoubleValue(value), DICT_DOUBLE, key.c_str());
}
