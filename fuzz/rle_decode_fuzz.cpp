// Run-length decoder on hostile data: no read past the data, no write outside the rectangle.
#include "fuzz/codec_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  codec_fuzz::DecodeChecked(RASTER_CMP_RLE, data, size);
  return 0;
}
