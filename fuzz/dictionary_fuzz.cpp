// Fuzzes the configuration-file reader (files are written by someone else: the system
// layers, the other program of the pair, the user) and the writer behind it.
// A file that loads without an error must write back byte for byte; every value must
// survive typed reads, the flat form and a merge.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/dictionary.h"
#include "foundation/msg.h"

namespace {

int Quiet(MsgType, const char *, const char *) { return 0; }
int QuietQuestion(const char *const *, const char *) { return 0; }
int QuietHint(const char *, int, bool *) { return 0; }

int MemFile(const uint8_t *data, size_t size) {
  int fd = memfd_create("dict", 0);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != (ssize_t)size) abort();
  return fd;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void Setup() {
  MsgHookTable hooks;
  Msg_GetHooks(&hooks);
  hooks.post = hooks.postLocal = Quiet;
  hooks.question = hooks.questionLocal = QuietQuestion;
  hooks.hint = hooks.hintLocal = QuietHint;
  Msg_SetHooks(&hooks);
  // Relative includes find nothing here.
  char tmpl[] = "/tmp/dict_fuzz.XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  // Paths could name devices or descriptors that block (standard input, a terminal).
  if (memchr(data, '/', size)) return 0;
  int in = MemFile(data, size);
  Dictionary *dict = Dictionary_Create();
  bool clean = Dictionary_Load(dict, FdPath(in).c_str(), DICT_SOURCE_FILE);
  close(in);

  int out = memfd_create("out", 0);
  if (out < 0) abort();
  if (clean) {
    if (!Dictionary_Write(dict, FdPath(out).c_str(), false, nullptr)) abort();
    std::string back(size, '\0');
    if (lseek(out, 0, SEEK_SET) != 0 || pread(out, back.data(), size + 1, 0) != (ssize_t)size) abort();
    if (memcmp(back.data(), data, size) != 0) abort();
  }

  // Every entry read with each type in turn (only the first conversion sticks).
  struct Names {
    std::string all;
  } names;
  Dictionary_Iterate(
      dict, [](const char *name, const char *, void *n) { static_cast<Names *>(n)->all += std::string(name) + '\n'; },
      &names, true);
  Dictionary *copy = Dictionary_Create();
  size_t start = 0;
  int round = 0;
  while (start < names.all.size()) {
    size_t end = names.all.find('\n', start);
    std::string name = names.all.substr(start, end - start);
    start = end + 1;
    DictionaryType type = static_cast<DictionaryType>(round++ % 6);
    Dictionary_Get(dict, Dictionary_LongValue(0), type, name.c_str());
    Dictionary_Get(dict, Dictionary_LongValue(0), DICT_LONG, name.c_str());
  }
  Dictionary_Merge(copy, dict);
  char *flat = nullptr;
  size_t flatSize = 0;
  Dictionary_Serialize(copy, &flat, &flatSize);
  free(flat);
  Dictionary_Write(copy, FdPath(out).c_str(), false, nullptr);
  close(out);
  Dictionary_Free(copy);
  Dictionary_Free(dict);
  Msg_Reset(false);
  return 0;
}
