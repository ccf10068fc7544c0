// Writes seeds for cowheader_fuzz: fresh root, child and multi-file member headers, each
// padded to the four sectors a header occupies in its file.
#include <cstdio>
#include <string>
#include <vector>

#include "disklib/cowformat.h"

// Builds three headers in memory, turns the last into a member of a two-file disk, then encodes
// each into a zero-filled block and writes it as seed0 to seed2. Exits with 2 on wrong usage and 1
// when a header or file cannot be made.
int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
    return 2;
  }
  std::vector<COWDiskHeader> headers(3);
  if (!COWFormat_InitRoot(&headers[0], 4, 16, 32, "ide") ||
      !COWFormat_InitChild(&headers[1], "/vm/base.dsk", 0x01020304, 2048, "redo") ||
      !COWFormat_InitRoot(&headers[2], 4, 16, 32, "scsi")) {
    return 1;
  }
  COWDiskHeader &m = headers[2];
  m.version = COW_VERSION_MULTI;
  m.flags |= COW_FLAG_MEMBER;
  m.memberNumber = 1;
  m.memberCount = 2;
  m.wholeCylinders = 4111;
  m.wholeHeads = 16;
  m.wholeSectors = 63;
  // Member 0 is full and member 1 holds the remaining 2048 sectors, which matches its own geometry
  // of 4 x 16 x 32.
  m.wholeCapacity = COW_MEMBER_CAPACITY + 2048;
  m.memberCapacity = COW_MEMBER_CAPACITY;
  int n = 0;
  for (const COWDiskHeader &h : headers) {
    std::vector<unsigned char> bytes(COW_HEADER_SECTORS * COW_SECTOR_BYTES, 0);
    COWFormat_Encode(&h, bytes.data());
    std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 1;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  return 0;
}
