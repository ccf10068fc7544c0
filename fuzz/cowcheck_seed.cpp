// Writes seeds for cowcheck_fuzz: sound maps, and maps with the faults the checker finds,
// so that the fuzzer reaches the repair paths without first having to invent a leaf block.
#include "fuzz/cowmap_seeds.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  using namespace cowmapseed;
  return WriteSeeds(argv[1], "sound", SoundMaps()) && WriteSeeds(argv[1], "damaged", DamagedMaps())
             ? 0 : 1;
}
