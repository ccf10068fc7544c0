// Build step: stores data files inside an ELF64 executable as extra, non-loaded
// sections, each one zlib stream, with the uncompressed length in the section's
// entry-size field. This is how the console carries its splash images.
//
//   embed_sections <executable> <section>=<file> ...
//
// The new sections, a grown copy of the section-name table and a new section header
// table are appended to the file; nothing the loader maps moves.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr size_t kEhdrSize = 64;
constexpr size_t kShdrSize = 64;

// Reads a little-endian number from its top byte down: the bytes 34 12 give 0x12, then 0x1234. An
// offset past the end makes at() throw.
uint64_t Get(const std::vector<uint8_t> &b, size_t off, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | b.at(off + i);
  return v;
}

// The inverse of Get: the low byte goes first, and bits above the width are dropped.
void Put(std::vector<uint8_t> &b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; i++) b.at(off + i) = uint8_t(v >> (8 * i));
}

bool ReadFile(const std::string &path, std::vector<uint8_t> &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Pads with zero bytes up to the next multiple: a size of 13 with 8 becomes 16, and 16 stays 16.
void Align(std::vector<uint8_t> &b, size_t to) {
  while (b.size() % to) b.push_back(0);
}

int Fail(const std::string &what) {
  fprintf(stderr, "embed_sections: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return Fail("usage: embed_sections <executable> <section>=<file> ...");
  std::string exe = argv[1];
  std::vector<uint8_t> elf;
  if (!ReadFile(exe, elf)) return Fail("cannot read " + exe);
  // The length is tested first, so the reads of the ELF header below stay inside the buffer. Byte
  // 4 is the class (2 = 64-bit) and byte 5 the byte order (1 = little-endian).
  if (elf.size() < kEhdrSize || memcmp(elf.data(), "\x7f" "ELF", 4) != 0 || elf[4] != 2 || elf[5] != 1) {
    return Fail(exe + " is not a little-endian ELF64 file");
  }
  uint64_t shoff = Get(elf, 0x28, 8);
  uint64_t shentsize = Get(elf, 0x3A, 2);
  uint64_t shnum = Get(elf, 0x3C, 2);
  uint64_t shstrndx = Get(elf, 0x3E, 2);
  // ELF stores a count of 0 when the real one does not fit the field. Such a file is refused here
  // too, since no name-table index is below 0.
  if (shentsize != kShdrSize || shstrndx >= shnum || shoff + shnum * kShdrSize > elf.size()) {
    return Fail(exe + " has a section table this tool does not understand");
  }
  // Headers and names are edited as copies and appended at the end. The old tables stay in the
  // file, but nothing points to them any more.
  std::vector<uint8_t> headers(elf.begin() + shoff, elf.begin() + shoff + shnum * kShdrSize);
  size_t strHdr = shstrndx * kShdrSize;
  uint64_t strOff = Get(headers, strHdr + 0x18, 8), strSize = Get(headers, strHdr + 0x20, 8);
  if (strOff + strSize > elf.size()) return Fail("section-name table outside the file");
  std::vector<uint8_t> names(elf.begin() + strOff, elf.begin() + strOff + strSize);

  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return Fail("bad argument " + arg);
    std::string name = arg.substr(0, eq), path = arg.substr(eq + 1);
    // The count and the headers grow with each argument, so this also refuses a name given twice
    // on one command line.
    for (uint64_t s = 0; s < shnum; s++) {
      uint64_t n = Get(headers, s * kShdrSize, 4);
      if (n < names.size() && name == reinterpret_cast<const char *>(names.data() + n)) {
        return Fail(exe + " already has a section " + name);
      }
    }
    std::vector<uint8_t> data;
    if (!ReadFile(path, data)) return Fail("cannot read " + path);
    // compressBound gives the worst case. compress2 then replaces packedSize with the real length,
    // to which the buffer is cut.
    uLongf packedSize = compressBound(data.size());
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, data.data(), data.size(), Z_BEST_COMPRESSION) != Z_OK) {
      return Fail("cannot compress " + path);
    }
    packed.resize(packedSize);

    Align(elf, 8);
    uint64_t dataOff = elf.size();
    elf.insert(elf.end(), packed.begin(), packed.end());
    // A section header names its section by offset into the name table, so the offset is taken
    // before the name and its NUL are added.
    uint64_t nameOff = names.size();
    names.insert(names.end(), name.begin(), name.end());
    names.push_back(0);

    std::vector<uint8_t> h(kShdrSize, 0);
    Put(h, 0x00, nameOff, 4);
    Put(h, 0x04, 1, 4);  // SHT_PROGBITS, no flags: never loaded
    Put(h, 0x18, dataOff, 8);
    // Two lengths are kept: the packed one as the section size, and at 0x38 the original one, so a
    // reader can size its output before inflating.
    Put(h, 0x20, packed.size(), 8);
    Put(h, 0x30, 1, 8);  // alignment
    Put(h, 0x38, data.size(), 8);
    headers.insert(headers.end(), h.begin(), h.end());
    shnum++;
  }
  // ELF reserves section indexes from 0xff00 up, so the plain count field holds at most 0xfeff
  // here.
  if (shnum >= 0xff00) return Fail("too many sections");

  uint64_t newStrOff = elf.size();
  elf.insert(elf.end(), names.begin(), names.end());
  // The name table's own header must be redirected before the headers are copied into the file
  // below.
  Put(headers, strHdr + 0x18, newStrOff, 8);
  Put(headers, strHdr + 0x20, names.size(), 8);
  Align(elf, 8);
  uint64_t newShoff = elf.size();
  elf.insert(elf.end(), headers.begin(), headers.end());
  // The index of the name table needs no change, because new headers were added only after the
  // existing ones.
  Put(elf, 0x28, newShoff, 8);
  Put(elf, 0x3C, shnum, 2);

  // The result goes to a file beside the executable and replaces it by rename, so a failure before
  // that step leaves the executable as it was.
  std::string tmp = exe + ".embed";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(elf.data()), std::streamsize(elf.size()));
    if (!out) return Fail("cannot write " + tmp);
  }
  struct stat st;
  // A newly created file has no execute permission, so the mode of the old one is carried over.
  if (stat(exe.c_str(), &st) != 0 || chmod(tmp.c_str(), st.st_mode & 07777) != 0) {
    return Fail("cannot copy the mode of " + exe);
  }
  if (rename(tmp.c_str(), exe.c_str()) != 0) return Fail("cannot rename " + tmp);
  return 0;
}
