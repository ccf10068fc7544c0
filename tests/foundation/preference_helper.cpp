// A second process sharing the user preference file, for the integration test.
// Usage: preference_helper <system root> (set KEY VALUE | wait KEY VALUE)...
// "wait" runs the poll loop (so the save timer runs) until the key reads VALUE; exit
// status 2 when it does not within 10 seconds. The preferences are saved at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/poll.h"
#include "foundation/preference.h"

namespace {

bool HasValue(const char *key, const char *value) {
  char *v = Preference_GetString(nullptr, key);
  bool same = v && strcmp(v, value) == 0;
  free(v);
  return same;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || (argc - 2) % 3 != 0) {
    fprintf(stderr, "usage: %s root (set|wait key value)...\n", argv[0]);
    return 1;
  }
  Poll_Init();
  Preference_SetSystemRoot(argv[1]);
  Preference_Init();
  for (int i = 2; i + 2 < argc; i += 3) {
    const char *key = argv[i + 1], *value = argv[i + 2];
    if (strcmp(argv[i], "set") == 0) {
      Preference_SetString(value, key);
    } else if (strcmp(argv[i], "wait") == 0) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!HasValue(key, value)) {
        if (std::chrono::steady_clock::now() > deadline) return 2;
        Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
      }
    } else {
      return 1;
    }
  }
  Preference_Exit();
  return 0;
}
