// Writes valid hextile streams into the corpus directory given as the argument.
#include "fuzz/codec_fuzz_input.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  return codec_fuzz::WriteSeeds(RASTER_CMP_HEXTILE, argv[1]);
}
