// The component scale of the VGA back ends.
#include "display/colorscale.h"

void ColorScale_Make(VGAColorScale *scale, uint32_t bits, uint32_t mask) {
  *scale = VGAColorScale{0, 0, 0};
  if (mask == 0 || bits == 0 || bits > 16) return;
  const int low = __builtin_ctz(mask);
  const uint32_t run = mask >> low;
  const int width = run == 0xFFFFFFFFu ? 32 : __builtin_ctz(~run);
  // The component's bits repeated until they fill at least the channel, so that all ones
  // reach all ones.
  const int k = (width + (int)bits - 1) / (int)bits * (int)bits;
  uint64_t multiplier = ((1ull << k) - 1) / ((1ull << bits) - 1);
  int shift = k - width - low;
  if (shift < 0) {
    multiplier <<= -shift;
    shift = 0;
  }
  scale->multiplier = (uint32_t)multiplier;
  scale->shift = (uint32_t)shift;
  scale->mask = mask;
}
