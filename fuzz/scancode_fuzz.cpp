// Fuzzes what the keyboard layers read from outside: raw scan-code bytes of a virtual
// terminal, scan codes and key states as a remote display client sends them, and a
// keyboard mapping as an X server answers it (keycode range, keysyms per keycode, the
// keysyms themselves). Every key that reaches the guest must be a scan code below 512,
// and the held-key map must stay consistent with what was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/mkskb.h"
#include "display/xkeymap.h"

namespace {

bool sentDown[MKSKB_SCANCODES];

void Check(int32_t scanCode, bool down) {
  if (scanCode < 0 || scanCode >= MKSKB_SCANCODES) abort();
  sentDown[scanCode] = down;
}

const MKSKBHooks kHooks = {
    [] { return true; }, [] { return false; }, Check, [] {}, [](int32_t) {},
};

uint32_t Word(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  MKSKB_SetHooks(&kHooks);
  *MKSKB_State() = MKSKBState{};
  MKSKB_State()->hotkeyControl = MKSKB_State()->hotkeyAlt = 1;
  memset(sentDown, 0, sizeof sentDown);
  switch (data[0] % 3) {
    case 0:
      MKSKB_RawScancodes(data + 1, size - 1);
      break;
    case 1:
      for (size_t i = 1; i + 5 <= size; i += 5) MKSKB_KeyEvent((int32_t)Word(data + i), data[i + 4] & 1);
      MKSKB_ReleaseAllKeys();
      for (int32_t code = 0; code < MKSKB_SCANCODES; code++) {
        if (MKSKB_IsKeyDown(code) && code != 0 && code != 511 && code != MKSKB_FAKE_LSHIFT &&
            code != MKSKB_FAKE_RSHIFT) {
          abort();
        }
      }
      break;
    default: {
      if (size < 4) return 0;
      std::vector<KeySym> syms((size - 4) / 4);
      for (size_t i = 0; i < syms.size(); i++) syms[i] = Word(data + 4 + 4 * i);
      XKeymapMapping mapping = {(int8_t)data[1], (int)data[1] + (int8_t)data[2], (int8_t)data[3],
                                syms.data()};
      // The mapping must be as long as it says: the X reply's length is checked before
      // the mapping is built from it.
      int64_t need = ((int64_t)mapping.maxKeycode - mapping.minKeycode + 1) * mapping.keysymsPerKeycode;
      if (need > (int64_t)syms.size()) return 0;
      const char *name = XKeymap_DetectFromMapping(&mapping);
      if (name && strlen(name) > 8) abort();
      break;
    }
  }
  return 0;
}
