// Writes seeds for cowtables_fuzz: the map area (from the root table on) of small disks
// of the fuzz target's geometry with leaf blocks and grains laid out as our writer lays
// them out, so the fuzzer starts from maps the opener accepts.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSector = 512, kGrain = 32, kRootEntries = 3, kDataStart = 5;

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
  void Grain(uint32_t rootIndex, uint32_t leafSector, uint32_t leafIndex, uint8_t fill) {
    uint32_t g = Append(kGrain, fill);
    Put32(size_t(leafSector - 4) * kSector + 4 * leafIndex, g);
    (void)rootIndex;
  }
  uint32_t Leaf(uint32_t rootIndex) {
    uint32_t l = Append(4, 0);
    Put32(4 * rootIndex, l);
    return l;
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  std::vector<Tail> seeds(3);
  uint32_t l0 = seeds[0].Leaf(0);
  seeds[0].Grain(0, l0, 0, 0x11);
  seeds[0].Grain(0, l0, 1, 0x22);  // contiguous with the first: one run
  uint32_t l1 = seeds[1].Leaf(2);
  seeds[1].Grain(2, l1, 511, 0x33);
  uint32_t l2 = seeds[1].Leaf(1);
  seeds[1].Grain(1, l2, 7, 0x44);
  seeds[1].Grain(2, l1, 0, 0x55);
  (void)kRootEntries;
  for (size_t i = 0; i < seeds.size(); i++) {
    std::string name = std::string(argv[1]) + "/seed" + std::to_string(i);
    FILE *f = fopen(name.c_str(), "wb");
    if (!f) return 1;
    fwrite(seeds[i].bytes.data(), 1, seeds[i].bytes.size(), f);
    fclose(f);
  }
  return 0;
}
