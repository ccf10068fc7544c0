// The host mouse decoders over hostile device bytes: the first byte picks the protocol,
// the rest is split into reads at the sizes the next bytes give, so packets straddle
// reads as they do on a real device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "display/hostmouse.h"

namespace {

void Check(const HostMouseEvent *e, void *) {
  // Every field comes from at most two signed bytes; anything wider is a decoder fault.
  if (e->dx < -512 || e->dx > 512 || e->dy < -512 || e->dy > 512 || e->wheel < -128 ||
      e->wheel > 127) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  HostMouse m{static_cast<int32_t>(data[0] % 8) - 1, -1, {}, 0, 0, 0, 0};
  const size_t step = data[1] % 16 + 1;
  for (size_t at = 2; at < size; at += step) {
    const size_t n = size - at < step ? size - at : step;
    HostMouse_Decode(&m, data + at, n, Check, nullptr);
    if (m.count < 0 || m.count > static_cast<int32_t>(HOSTMOUSE_PACKET_MAX)) abort();
  }
  return 0;
}
