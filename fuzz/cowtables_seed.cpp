// Writes seeds for cowtables_fuzz: maps the opener accepts.
#include "fuzz/cowmap_seeds.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  return cowmapseed::WriteSeeds(argv[1], "seed", cowmapseed::SoundMaps()) ? 0 : 1;
}
