// Fuzzes the VGA front end and the memory renderer with the shared state as the QEL
// process (and through it the guest) may leave it: the input is the 1440-byte state, one
// byte that picks the frame-buffer depth, then bytes that are repeated over the four
// planes of video memory. The poll, exposures, the cursor and every drawing slot run over
// it; a write outside the frame buffer is caught by the address sanitizer, and a
// rectangle reported outside the frame aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/vga.h"
#include "display/vgamem.h"
#include "display/vgaops.h"
#include "foundation/log.h"
#include "foundation/msg.h"

namespace {

struct alignas(8) StateBlock {
  VGAState state;
};
StateBlock *block;
std::vector<uint8_t> memory(VGA_MEMORY_SIZE);
int32_t depth;

void CheckRect(int32_t x, int32_t y, int32_t w, int32_t h) {
  if (x < 0 || y < 0 || w < 1 || h < 1 || (int64_t)x + w > VGA_SCREEN_WIDTH ||
      (int64_t)y + h > VGA_SCREEN_HEIGHT) {
    abort();
  }
}

void Setup() {
  Msg_Reset(false);
  MsgHookTable hooks;
  Msg_GetHooks(&hooks);
  hooks.hint = [](const char *, int, bool *) { return 0; };
  hooks.post = [](MsgType, const char *, const char *) { return 0; };
  Msg_SetHooks(&hooks);
  static const VGAConfigSource config = {
      [](const char *key, int32_t def) {
        return strcmp(key, "RemoteDisplay.depth") == 0 ? depth : def;
      },
      [](const char *, bool def) { return def; },
  };
  VGAUI_SetConfigSource(&config);
  static const VGARemoteServerHooks server = {
      nullptr, nullptr, nullptr, CheckRect, nullptr,
  };
  VGARemote_SetServerHooks(&server);
  block = static_cast<StateBlock *>(aligned_alloc(8, sizeof(StateBlock)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size < sizeof(VGAState) + 1) return 0;
  static constexpr int32_t kDepths[] = {8, 15, 16, 24, 32};
  uint8_t pick = data[sizeof(VGAState)];
  depth = kDepths[pick % 5];
  memset(block, 0, sizeof *block);
  VGAState *s = &block->state;
  VGARemote_ResetForTest();
  VGAUI_ResetForTest();
  const VGAOps *tables[] = {&vgaRemoteOps};
  VGAUI_AttachForTest(s, memory.data(), tables, 1);
  if (!vgaRemoteOps.powerOn(s)) return 0;
  // Power-on writes its own fields; the guest's state comes after it.
  memcpy(s, data, sizeof(VGAState));
  s->lock.lock &= 1;
  s->lock.waiters = 0;  // nobody to wake here
  const uint8_t *rest = data + sizeof(VGAState) + 1;
  size_t restSize = size - sizeof(VGAState) - 1;
  if (restSize > 0) {
    for (size_t i = 0; i < memory.size(); i++) memory[i] = rest[i % restSize];
  }
  s->paletteChanged = pick & 0x80;
  for (int i = 0; i < 3; i++) VGAUIPoll(nullptr);
  VGAUI_MarkDirty(s, (int32_t)s->latches, (int32_t)s->ticks, (int32_t)s->reserved960[0] * 4,
                  (int32_t)s->reserved960[1] * 4, true);
  VGAUIDrawCursor(s);
  vgaRemoteOps.resize(s);
  vgaRemoteOps.powerOff(s);
  return 0;
}
