// Writes seeds for partition_fuzz: small sparse disks with sound tables (primary
// partitions, an extended chain with logical partitions, a BSD slice with its label), so
// the fuzzer starts from tables the reader accepts.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t kSector = 512;

struct Disk {
  std::vector<uint8_t> bytes;
  explicit Disk(size_t sectors) : bytes(sectors * kSector, 0) {}
  void Put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) bytes[at + i] = uint8_t(v >> (8 * i));
  }
  // A description sector: boot signature and entries (slot 0-3: type, start, size).
  void Entry(uint32_t sector, int slot, uint8_t type, uint32_t start, uint32_t size) {
    size_t s = sector * kSector, e = s + 446 + size_t(slot) * 16;
    bytes[s + 510] = 0x55;
    bytes[s + 511] = 0xAA;
    bytes[e + 4] = type;
    Put32(e + 8, start);
    Put32(e + 12, size);
  }
  // A BSD disklabel: both magics, the count and entries (size, offset, file-system type).
  void Label(uint32_t sector, const std::vector<std::array<uint32_t, 3>> &parts) {
    size_t s = sector * kSector;
    Put32(s, 0x82564557);
    Put32(s + 132, 0x82564557);
    bytes[s + 138] = uint8_t(parts.size());
    for (size_t k = 0; k < parts.size(); k++) {
      size_t e = s + 148 + k * 16;
      Put32(e, parts[k][0]);
      Put32(e + 4, parts[k][1]);
      bytes[e + 12] = uint8_t(parts[k][2]);
    }
  }
};

bool Write(const std::string &path, const Disk &d) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(d.bytes.data(), 1, d.bytes.size(), f) == d.bytes.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];

  Disk primaries(1);  // two data partitions, nothing else
  primaries.Entry(0, 0, 0x83, 2048, 204800);
  primaries.Entry(0, 1, 0x82, 206848, 8192);

  Disk chain(6);  // an extended partition at 3 with two logical ones (links from 3)
  chain.Entry(0, 0, 0x07, 63, 1000);
  chain.Entry(0, 1, 0x05, 3, 5000);
  chain.Entry(3, 0, 0x83, 1, 100);
  chain.Entry(3, 1, 0x05, 2, 200);
  chain.Entry(5, 0, 0x0b, 1, 150);

  Disk far(4);  // sectors past the image: 1000003 reads as 3, its link 1000005 as 1
  far.Entry(0, 0, 0x0f, 1000003, 90000);
  far.Entry(3, 0, 0x83, 63, 4000);
  far.Entry(3, 1, 0x05, 2, 8000);
  far.Entry(1, 0, 0x06, 63, 2000);

  Disk bsd(3);  // a BSD slice at 1, its label in sector 2
  bsd.Entry(0, 0, 0xa5, 1, 64000);
  bsd.Entry(0, 1, 0x83, 70000, 1000);
  bsd.Label(2, {{{16000, 1, 7}, {4000, 16001, 1}, {0, 0, 0}, {8000, 20001, 0x11}}});

  return Write(dir + "/primaries", primaries) && Write(dir + "/chain", chain) && Write(dir + "/far", far) &&
                 Write(dir + "/bsd", bsd)
             ? 0
             : 1;
}
