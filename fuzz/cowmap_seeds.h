// The seeds of the copy-on-write map fuzzers (cowtables_fuzz, cowcheck_fuzz): the map area
// (from the root table on) of small disks of the targets' geometry with leaf blocks and
// grains laid out as our writer lays them out, so a fuzzer starts from maps the opener
// accepts; and, for the checker, the same maps with the damage it is there to find.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cowmapseed {

constexpr uint32_t kSector = 512, kGrain = 32, kDataStart = 5;

struct Tail {
  // Sector 4 of the file is byte 0 here.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kSector, 0);
  uint32_t next = kDataStart;
  void Put32(size_t at, uint32_t v) {
    if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
    for (int i = 0; i < 4; i++) bytes[at + i] = uint8_t(v >> (8 * i));
  }
  uint32_t Append(uint32_t sectors, uint8_t fill) {
    uint32_t at = next;
    bytes.resize(size_t(at + sectors - 4) * kSector, fill);
    next += sectors;
    return at;
  }
  uint32_t Grain(uint32_t leafSector, uint32_t leafIndex, uint8_t fill) {
    uint32_t g = Append(kGrain, fill);
    Put32(size_t(leafSector - 4) * kSector + 4 * leafIndex, g);
    return g;
  }
  uint32_t Leaf(uint32_t rootIndex) {
    uint32_t l = Append(4, 0);
    Put32(4 * rootIndex, l);
    return l;
  }
};

// Maps the opener accepts.
inline std::vector<Tail> SoundMaps() {
  std::vector<Tail> seeds(3);
  uint32_t l0 = seeds[0].Leaf(0);
  seeds[0].Grain(l0, 0, 0x11);
  seeds[0].Grain(l0, 1, 0x22);  // contiguous with the first: one run
  uint32_t l1 = seeds[1].Leaf(2);
  seeds[1].Grain(l1, 511, 0x33);
  uint32_t l2 = seeds[1].Leaf(1);
  seeds[1].Grain(l2, 7, 0x44);
  seeds[1].Grain(l1, 0, 0x55);
  return seeds;  // the third: an empty map
}

// Maps with one fault each of the kinds the checker repairs or refuses.
inline std::vector<Tail> DamagedMaps() {
  std::vector<Tail> seeds(4);
  // Two leaf entries naming one grain.
  uint32_t l = seeds[0].Leaf(0);
  uint32_t g = seeds[0].Grain(l, 0, 0x11);
  seeds[0].Put32(size_t(l - 4) * kSector + 4 * 5, g);
  // A grain past the end of the file.
  l = seeds[1].Leaf(1);
  seeds[1].Grain(l, 3, 0x22);
  seeds[1].Put32(size_t(l - 4) * kSector + 4 * 4, seeds[1].next + 1000);
  // A grain inside the map area.
  l = seeds[2].Leaf(0);
  seeds[2].Put32(size_t(l - 4) * kSector + 4 * 2, l);
  // Two root entries naming one leaf block.
  l = seeds[3].Leaf(0);
  seeds[3].Grain(l, 9, 0x33);
  seeds[3].Put32(4 * 1, l);
  return seeds;
}

// Writes each map as <dir>/<prefix><n>; false when a file cannot be written.
inline bool WriteSeeds(const char *dir, const char *prefix, const std::vector<Tail> &seeds) {
  for (size_t i = 0; i < seeds.size(); i++) {
    std::string name = std::string(dir) + "/" + prefix + std::to_string(i);
    FILE *f = fopen(name.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(seeds[i].bytes.data(), 1, seeds[i].bytes.size(), f) == seeds[i].bytes.size();
    if (fclose(f) != 0 || !ok) return false;
  }
  return true;
}

}  // namespace cowmapseed
