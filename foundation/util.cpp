// String and utility functions.
#include "foundation/util.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/msg.h"
#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/panic.h"

namespace {

// Provides bounded string writing, path expansion, checksums, stack traces, process exit and ring
// links for the rest of the program. The bounded writers panic instead of truncating, while path
// helpers return NULL or false and leave a message. Path expansion cuts the text into chunks and
// resolves each through the environment, the process or the password database; the directory check
// builds on it. Strings returned by the allocating helpers belong to the caller, who frees them.
// The only shared data is a constant CRC table built at compile time.
constexpr const char *kTag = "F(586)";
// A path with more pieces than this is not a path anybody configured on purpose.
constexpr size_t kMaxChunks = 100;

[[noreturn]] void UtilOverflow(int line, const void *caller) {
  Panic("%s:%d buf ovflow 0x%x\n", kTag, line, (unsigned)(uintptr_t)caller);
}

// Entry n is the byte n pushed through eight steps of the reflected CRC-32 polynomial. For n =
// 128, seven shifts leave 1, and the eighth step gives 0xEDB88320.
constexpr std::array<uint32_t, 256> UtilMakeCRCTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCRCTable = UtilMakeCRCTable();

// The cast matters because isalnum is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool UtilIsNameChar(char c) { return isalnum((unsigned char)c) || c == '_'; }

// One "$NAME" chunk (name without the "$"), expanded; appended to out.
void UtilExpandVariable(const std::string &name, const char *path, std::string &out) {
  // The environment wins, so a set PID or USER variable overrides the built-in values below. A
  // lone "$" gives an empty name, which is not looked up and expands to nothing.
  const char *value = name.empty() ? nullptr : getenv(name.c_str());
  if (value) {
    out += value;
  } else if (strcasecmp(name.c_str(), "PID") == 0) {
    out += std::to_string(getpid());
  } else if (strcasecmp(name.c_str(), "USER") == 0) {
    char *user = Hostinfo_GetUser();
    out += user ? user : "unknown";
    free(user);
  } else {
    Log_Message("Environment variable '%s' not defined in '%s'.\n", name.c_str(), path);
  }
}

char *UtilCopyOrPostNoMem(const char *s) {
  char *copy = strdup(s);
  if (!copy) Msg_Post(MSG_ERROR, "msg.msg.noMem", "Cannot allocate memory.\n");
  return copy;
}

// Exchanges a's and b's links in one direction and fixes the links back.
void UtilRingSwap(UtilRingNode *a, UtilRingNode *b, UtilRingNode *UtilRingNode::*forward,
                  UtilRingNode *UtilRingNode::*backward) {
  UtilRingNode *t = a->*forward;
  a->*forward = b->*forward;
  b->*forward = t;
  (a->*forward)->*backward = a;
  (b->*forward)->*backward = b;
}

}  // namespace

// Returns the length without the terminator. A result of exactly size - 1 characters fits; a
// longer one, or a formatting error, panics, so callers need not check for truncation.
int Util_SafeSnprintf(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  if (n < 0 || (size_t)n >= size) UtilOverflow(__LINE__, __builtin_return_address(0));
  return n;
}

void Util_SafeStrcpy(char *destination, const char *source, size_t size) {
  size_t len = strlen(source);
  if (len >= size) UtilOverflow(__LINE__, __builtin_return_address(0));
  memcpy(destination, source, len + 1);
}

// The size is that of the whole destination, not the room left. With size 8, "abcd" plus "efg"
// fits with its terminator, while "abcd" plus "efgh" panics before anything is written.
void Util_SafeStrcat(char *destination, const char *source, size_t size) {
  size_t dlen = strlen(destination);
  size_t slen = strlen(source);
  if (dlen + slen >= size) UtilOverflow(__LINE__, __builtin_return_address(0));
  memcpy(destination + dlen, source, slen + 1);
}

char *Util_Asprintf(size_t *length, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *out = nullptr;
  int n = vasprintf(&out, format, args);
  va_end(args);
  // After a failure the content of out is not defined, so NULL is returned explicitly and *length
  // stays untouched.
  if (n < 0) return nullptr;
  if (length) *length = (size_t)n;
  return out;
}

// Keeps the end of a long source, which for a path is the telling part. With size 10, up to 5
// characters are copied whole, and "abcdefghij" becomes "...efghij": 3 dots, 6 characters and the
// terminator.
void Util_EllipsisTail(char *destination, const char *source, size_t size) {
  if (size == 0) return;
  size_t len = strlen(source);
  if (size > 4 && len < size - 4) {
    memcpy(destination, source, len + 1);
    return;
  }
  // A buffer too small for the dots gets as many dots as fit.
  size_t dots = size - 1 < 3 ? size - 1 : 3;
  memcpy(destination, "...", dots);
  // Here size > 4 implies len >= size - 4, so the start of the tail cannot fall before the source.
  // Smaller buffers get dots only, for example ".." for size 3.
  size_t tail = size > 4 ? size - 4 : 0;
  memcpy(destination + dots, source + len - tail, tail);
  destination[dots + tail] = '\0';
}

// Expands a leading "~" or "~user" and each "$NAME". "~/log-$USER.txt" is cut into "~", "/log-",
// "$USER" and ".txt", which are then resolved in order and joined. Replacement text is not scanned
// again, so a "$" inside a variable's value stays as it is.
char *Util_ExpandString(const char *path) {
  char *copy = strdup(path);
  if (!copy) {
    Msg_Append("msg.util.ExpandStringNoMemForCopy", "Cannot allocate memory to expand \"%s\".\n", path);
    return nullptr;
  }
  if (path[0] != '~' && !strchr(path, '$')) return copy;
  free(copy);

  std::vector<std::string> chunks;
  size_t len = strlen(path);
  for (size_t i = 0; i < len;) {
    size_t end;
    // A tilde counts only as the first character. Its chunk runs to the first slash, so a "$"
    // before that slash is taken as part of the user name.
    if (i == 0 && path[0] == '~') {
      const char *slash = strchr(path, '/');
      end = slash ? (size_t)(slash - path) : len;
    } else if (path[i] == '$') {
      // Starting past the "$" keeps the chunk non-empty even when no name follows, so the loop
      // always advances and chunk[0] below is valid.
      end = i + 1;
      while (end < len && UtilIsNameChar(path[end])) end++;
    } else {
      const char *dollar = strchr(path + i, '$');
      end = dollar ? (size_t)(dollar - path) : len;
    }
    // Tested before adding, so exactly 100 chunks pass and the 101st fails the whole expansion.
    if (chunks.size() == kMaxChunks) {
      Msg_Append("msg.util.expandStringTooManyChunks", "FileName %s has too many chunks.", path);
      return nullptr;
    }
    chunks.emplace_back(path + i, end - i);
    i = end;
  }

  std::string result;
  for (size_t n = 0; n < chunks.size(); n++) {
    const std::string &chunk = chunks[n];
    if (n == 0 && chunk[0] == '~') {
      char *home = Util_GetHomeDirectory(chunk.c_str() + 1);
      if (!home) return nullptr;
      result += home;
      free(home);
    } else if (chunk[0] == '$') {
      UtilExpandVariable(chunk.substr(1), path, result);
    } else {
      result += chunk;
    }
  }
  char *out = strdup(result.c_str());
  if (!out) {
    Msg_Append("msg.util.expandStringNoMemForResult",
               "Cannot allocate memory for the expansion of \"%s\".\n", path);
  }
  return out;
}

// Without a user name only $HOME is consulted, with no fallback to the password database; a named
// user is looked up there.
char *Util_GetHomeDirectory(const char *user) {
  if (!user || !*user) {
    const char *home = getenv("HOME");
    if (!home) {
      Msg_Append("msg.Config.tildeHome", "Could not get $HOME.\n");
      return nullptr;
    }
    return UtilCopyOrPostNoMem(home);
  }
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // An unknown user can come back as return value 0 with found left NULL, so both are tested. The
  // strings of pw live in buf, which is why the directory is copied before returning.
  if (getpwnam_r(user, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    Msg_Append("msg.Config.info", "Could not get information for user '%s'.\n", user);
    return nullptr;
  }
  return UtilCopyOrPostNoMem(found->pw_dir);
}

// Creates at most the last path component; a missing parent makes mkdir fail. The mode applies
// only to a new directory and is reduced by the umask.
bool Util_MakeSureDirExists(const char *path, mode_t mode) {
  char *expanded = Util_ExpandString(path);
  if (!expanded) return false;
  bool ok = false;
  struct stat st;
  if (stat(expanded, &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      Msg_Append("msg.util.msde.notDir", "The path \"%s\" exists, but it is not a directory.\n", expanded);
      free(expanded);
      return false;
    }
  } else if (mkdir(expanded, mode) != 0) {
    Msg_Append("msg.util.msde.mkdir", "Cannot create directory \"%s\": %s.\n", expanded, strerror(errno));
    free(expanded);
    return false;
  }
  // Runs for new and existing directories alike. access checks with the real user id, not the
  // effective one.
  if (access(expanded, R_OK | W_OK | X_OK) != 0) {
    Msg_Append("msg.util.msde.noAccess", "Directory \"%s\" is not accessible: %s.\n", expanded,
               strerror(errno));
  } else {
    ok = true;
  }
  free(expanded);
  return ok;
}

// Replaces each "$Name: value $" by its trimmed value: "a $Name: rel-2 $ b" becomes "a rel-2 b".
// The output never outgrows the text, so a destination of strlen(text) + 1 bytes is enough.
void Util_ParseNameKeyword(const char *text, char *destination) {
  static constexpr char kKeyword[] = "$Name:";
  char *out = destination;
  while (*text) {
    const char *close = nullptr;
    if (strncmp(text, kKeyword, sizeof kKeyword - 1) == 0) close = strchr(text + sizeof kKeyword - 1, '$');
    // An ordinary character, or a keyword with no closing "$", is copied through one character at
    // a time.
    if (!close) {
      *out++ = *text++;
      continue;
    }
    const char *start = text + sizeof kKeyword - 1;
    while (start < close && (*start == ' ' || *start == '\t')) start++;
    const char *end = close;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) end--;
    memcpy(out, start, (size_t)(end - start));
    out += end - start;
    text = close + 1;
  }
  *out = '\0';
}

// Escapes everything but ASCII letters and digits, so "a b/c" becomes "a%20b%2fc". A source that
// does not fit is cut between characters, never inside an escape; sizes 1 to 4 give an empty
// string.
void Util_EscapeURL(const char *source, char *destination, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (size == 0) return;
  size_t n = 0;
  // Stop while more than 4 bytes remain so one escape and the terminator always fit.
  for (; *source && size - n > 4; source++) {
    unsigned char c = (unsigned char)*source;
    if (isascii(c) && isalnum(c)) {
      destination[n++] = (char)c;
    } else {
      destination[n++] = '%';
      destination[n++] = kHex[c >> 4];
      destination[n++] = kHex[c & 15];
    }
  }
  destination[n] = '\0';
}

int Util_OpenSelf(void) {
  uid_t before = geteuid();
  // Root is taken only if not already held. If the switch is refused, the open is still tried with
  // the current rights.
  bool switched = before != 0 && seteuid(0) == 0;
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  // Restoring the user id may change errno, so the value from open is kept for the caller.
  int saved = errno;
  if (switched && seteuid(before) != 0) PANIC_PANIC(kTag);  // keeping root would be worse
  errno = saved;
  return fd;
}

// Works on the raw register, without the inversion before and after. To checksum data in pieces,
// start with 0xFFFFFFFF, pass each result into the next call and invert the last one, as
// Util_CRC32 does for a single buffer.
uint32_t Util_UpdateCRC32(uint32_t crc, const void *buffer, size_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(buffer);
  for (size_t i = 0; i < length; i++) crc = kCRCTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t Util_CRC32(const void *buffer, size_t length) {
  return Util_UpdateCRC32(0xFFFFFFFFu, buffer, length) ^ 0xFFFFFFFFu;
}

// Gives a minus b: 5 s 100 us minus 4 s 999900 us is 1000000 - 999800 = 200. The 32-bit result
// covers differences of about 2147 seconds either way.
int32_t Util_TimevalDiffUS(const struct timeval *a, const struct timeval *b) {
  return (int32_t)(((int64_t)a->tv_sec - b->tv_sec) * 1000000 + (a->tv_usec - b->tv_usec));
}

uint32_t Util_XorWords(const void *buffer, size_t length) {
  if (length % 4 != 0) PANIC_NOT_IMPLEMENTED(kTag);
  UtilHashPiece piece = {buffer, length};
  return Util_XorHashPieces(&piece, 1);
}

// Each piece starts its own word grid, so cutting a buffer at multiples of 4 leaves the hash
// unchanged, while other cuts can change it. XOR ignores the order of words, and two equal words
// cancel out.
uint32_t Util_XorHashPieces(const UtilHashPiece *pieces, int count) {
  uint32_t hash = 0;
  for (int i = 0; i < count; i++) {
    const unsigned char *p = static_cast<const unsigned char *>(pieces[i].data);
    size_t words = pieces[i].length / 4;
    for (size_t w = 0; w < words; w++) {
      uint32_t v;
      // Copying avoids an unaligned read; the word is taken in the host's byte order.
      memcpy(&v, p + 4 * w, 4);
      hash ^= v;
    }
    const unsigned char *t = p + 4 * words;
    // Leftover bytes go to fixed places at the top of the word: bytes 01 02 give 0x02010000, and
    // 01 02 03 give 0x01030200.
    switch (pieces[i].length % 4) {
      case 1: hash ^= (uint32_t)t[0] << 24; break;
      case 2: hash ^= (uint32_t)(t[0] | t[1] << 8) << 16; break;
      case 3: hash ^= (uint32_t)t[0] << 24 | (uint32_t)(t[1] | t[2] << 8) << 8; break;
    }
  }
  return hash;
}

void Util_Backtrace(int bugNr) {
  if (bugNr == 0) {
    Log_Message("Backtrace:\n");
  } else {
    Log_Message("Backtrace for bugNr=%d\n", bugNr);
  }
  // The walk begins at this function's own frame, so the first return address logged lies in its
  // caller.
  Util_BacktraceFromFrame(__builtin_frame_address(0));
}

// Walks saved frame pointers; a frame outside the first one's 8 KB block of the stack, or
// one that does not move up the stack, ends the walk, so a frame chain broken by code
// built without frame pointers cannot lead the walk into unmapped memory.
__attribute__((no_sanitize_address)) void Util_BacktraceFromFrame(const void *framePointer) {
  constexpr uintptr_t kBlock = 8192;
  const uintptr_t *frame = static_cast<const uintptr_t *>(framePointer);
  uintptr_t block = (uintptr_t)frame & ~(kBlock - 1);
  for (int i = 0; i < 16 && frame; i++) {
    // Both words of the frame must lie inside the block, since frame[0] (the saved frame pointer)
    // and frame[1] (the return address) are read next.
    if (((uintptr_t)frame & ~(kBlock - 1)) != block || (uintptr_t)(frame + 2) > block + kBlock) break;
    uintptr_t next = frame[0];
    Log_Message("Backtrace[%d] %#08lx eip %#08lx \n", i, (unsigned long)next, (unsigned long)frame[1]);
    if (next <= (uintptr_t)frame) break;
    frame = reinterpret_cast<const uintptr_t *>(next);
  }
}

// Ends at once, without atexit handlers or flushing stdio buffers; Util_Exit does both.
void Util_ExitProcess(int status) { _exit(status); }

void Util_Exit(int status) { exit(status); }

// A node must be linked to itself before its first swap, because the swap writes through its
// neighbours.
void Util_RingInit(UtilRingNode *node) { node->next = node->prev = node; }

// Joins two separate rings, or splits one that holds both nodes. In the ring a, b, c, swapping a
// and b leaves b alone and a linked with c.
void Util_RingSwapNext(UtilRingNode *a, UtilRingNode *b) { UtilRingSwap(a, b, &UtilRingNode::next, &UtilRingNode::prev); }

// The mirror image: in the same ring a, b, c it is a that ends up alone.
void Util_RingSwapPrev(UtilRingNode *a, UtilRingNode *b) { UtilRingSwap(a, b, &UtilRingNode::prev, &UtilRingNode::next); }
