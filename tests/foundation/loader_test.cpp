// The section loader against this very test program (which carries the splash images
// as compressed sections) and against crafted ELF32 and ELF64 files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/loader.h"
#include "foundation/msg.h"

namespace {

// A path that cannot be opened yields an empty string, so callers that compare contents must first
// check that the expected text is not empty.
std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records what reaches the post slots instead of printing it.
std::vector<std::string> posted;
// A null text is recorded as an empty string, because building a std::string from a null pointer
// is undefined.
int RecordPost(MsgType, const char *, const char *text) {
  posted.push_back(text ? text : "");
  return 0;
}

// Swaps the two post slots of the message hooks for RecordPost during each test and puts the
// earlier table back afterwards, so tests can count and compare posts in the vector posted.
class LoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    Msg_GetHooks(&saved_);
    // Starting from the saved table keeps the other hooks as they were; just the two post slots
    // change.
    MsgHookTable hooks = saved_;
    hooks.post = RecordPost;
    hooks.postLocal = RecordPost;
    Msg_SetHooks(&hooks);
    posted.clear();
    Msg_Reset(false);
  }
  void TearDown() override {
    Msg_SetHooks(&saved_);
    Msg_Reset(false);
  }
  MsgHookTable saved_;
};

// One section for MakeElf to store. The entsize field carries the uncompressed size: the loader
// reports it as uncompressedSize, so a section of 2 stored bytes with entsize 9 comes back as size
// 2, uncompressedSize 9.
struct FakeSection {
  std::string name;
  std::vector<uint8_t> data;
  uint64_t entsize;
};

// Writes the low bytes of v at off, least significant first, growing the buffer with zeros if
// needed. Put(img, 0x3C, 64, 2) stores 0x40 and then 0x00.
void Put(std::vector<uint8_t> &b, size_t off, uint64_t v, int width) {
  if (b.size() < off + width) b.resize(off + width);
  for (int i = 0; i < width; i++) b[off + i] = uint8_t(v >> (8 * i));
}

// A minimal ELF image: header, section data, name table, section header table. The
// first header is the null section, the last the name table.
std::vector<uint8_t> MakeElf(bool is64, const std::vector<FakeSection> &sections) {
  // The ELF format fixes these sizes: file header 64 or 52 bytes, section header 64 or 40.
  // Offsets, sizes and entsize are 8 bytes wide in ELF64 and 4 in ELF32, which is what w stands
  // for below.
  const size_t ehsize = is64 ? 64 : 52, shsize = is64 ? 64 : 40;
  const int w = is64 ? 8 : 4;
  std::vector<uint8_t> img(ehsize, 0);
  memcpy(img.data(), "\x7f" "ELF", 4);
  // Identification bytes: class (2 for 64-bit, 1 for 32-bit), little-endian data, version 1. The
  // byte order has to agree with the one Put writes.
  img[4] = is64 ? 2 : 1;
  img[5] = 1;
  img[6] = 1;
  // The table opens with a NUL so that name offset 0 means the empty name, which the null section
  // uses.
  std::string names(1, '\0');
  std::vector<uint64_t> nameOff, dataOff;
  for (const auto &s : sections) {
    // The offset is taken before the name is appended. With .splash first it is 1, and the next
    // name starts at 1 + 7 + 1 = 9.
    nameOff.push_back(names.size());
    names += s.name + '\0';
    dataOff.push_back(img.size());
    img.insert(img.end(), s.data.begin(), s.data.end());
  }
  uint64_t strNameOff = names.size();
  names += std::string(".shstrtab") + '\0';
  uint64_t strOff = img.size();
  img.insert(img.end(), names.begin(), names.end());
  while (img.size() % 8) img.push_back(0);
  uint64_t shoff = img.size();
  // Two more than the caller's sections: the null header in front and the name table at the end.
  size_t count = sections.size() + 2;
  // The zero fill already makes header 0 a valid null section, so nothing is written for it below.
  img.resize(shoff + count * shsize, 0);
  // Fills in header i. Name and type are 4 bytes in both classes; the later fields move because
  // ELF64 has wider flags and address fields before them.
  auto header = [&](size_t i, uint64_t name, uint64_t type, uint64_t off, uint64_t size, uint64_t entsize) {
    size_t h = shoff + i * shsize;
    Put(img, h + 0, name, 4);
    Put(img, h + 4, type, 4);
    Put(img, h + (is64 ? 0x18 : 0x10), off, w);
    Put(img, h + (is64 ? 0x20 : 0x14), size, w);
    Put(img, h + (is64 ? 0x38 : 0x24), entsize, w);
  };
  for (size_t i = 0; i < sections.size(); i++) {
    // Type 1 is ordinary program data and i + 1 skips the null header. The name table gets type 3,
    // a string table.
    header(i + 1, nameOff[i], 1, dataOff[i], sections[i].data.size(), sections[i].entsize);
  }
  header(count - 1, strNameOff, 3, strOff, names.size(), 0);
  // File header fields: offset of the section table, size of one entry, number of entries, and
  // index of the name table, which is the last entry.
  Put(img, is64 ? 0x28 : 0x20, shoff, w);
  Put(img, is64 ? 0x3A : 0x2E, shsize, 2);
  Put(img, is64 ? 0x3C : 0x30, count, 2);
  Put(img, is64 ? 0x3E : 0x32, count - 1, 2);
  return img;
}

// Makes a zlib stream. compressBound gives the worst-case size for the buffer; compress then
// lowers n to the real length, and the final resize drops the unused tail.
std::vector<uint8_t> Compress(const std::string &text) {
  uLongf n = compressBound(text.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress(out.data(), &n, reinterpret_cast<const Bytef *>(text.data()), text.size()), Z_OK);
  out.resize(n);
  return out;
}

// Parses an image straight from memory: the handle has descriptor -1 and points at the vector's
// bytes, so img must outlive the call. The sections array must have room for kLoaderMaxSections
// records.
int ElfFromBuffer(const std::vector<uint8_t> &img, LoaderSection *sections) {
  LoaderHandle h = {-1, img.data(), img.size(), 0};
  uint64_t entry = 0;
  return ElfLoadHeaders(&h, 0, sections, &entry);
}

// A file holding the image, so the descriptor paths run too.
struct TempElf {
  explicit TempElf(const std::vector<uint8_t> &img) {
    char name[] = "/tmp/halvex-loader-XXXXXX";
    // mkstemp replaces the X characters in the array itself, so path can be copied only after this
    // call.
    fd = mkstemp(name);
    path = name;
    EXPECT_EQ(write(fd, img.data(), img.size()), ssize_t(img.size()));
  }
  ~TempElf() {
    close(fd);
    unlink(path.c_str());
  }
  int fd;
  std::string path;
};

TEST_F(LoaderTest, EmbeddedSplashImagesComeBackExactlyWithTheirTerminator) {
  const struct {
    int id;
    const char *file;
  } cases[] = {{LOADER_SPLASH, "splash1.xpm"},
               {LOADER_SPLASH2, "splash2.xpm"},
               {LOADER_SPLASH3, "splash3.xpm"},
               {LOADER_SPLASH4, "splash4.xpm"}};
  for (const auto &c : cases) {
    std::string expected = ReadText(std::string(HALVEX_SOURCE_DIR) + "/data/splash/" + c.file);
    ASSERT_FALSE(expected.empty());
    uint8_t *buffer = nullptr;
    size_t size = 0;
    ASSERT_TRUE(Loader_LoadSection(c.id, &buffer, &size)) << Msg_GetMessages();
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), size), expected) << c.file;
    // The terminator sits one byte past the reported size, so size counts the image alone while
    // the buffer is at least size + 1 bytes long.
    EXPECT_EQ(buffer[size], '\0');
    free(buffer);
  }
  EXPECT_FALSE(Msg_Present());
}

TEST_F(LoaderTest, MissingSectionAppendsItsMessage) {
  // A non-null start value shows that a failed load resets the pointer instead of leaving it
  // alone. The null size argument shows that callers may leave the size out.
  uint8_t *buffer = reinterpret_cast<uint8_t *>(1);
  EXPECT_FALSE(Loader_LoadSection(LOADER_VMM, &buffer, nullptr));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_STREQ(Msg_GetMessages(), "Cannot find section .vmm in executable.\nPossibly an installation error?\n");
}

TEST_F(LoaderTest, CorruptStreamPostsDecompressionFailure) {
  std::vector<uint8_t> good = Compress("hello, splash");
  std::vector<uint8_t> bad = good;
  bad[bad.size() / 2] ^= 0xFF;
  bad[bad.size() - 1] ^= 0xFF;  // the checksum too, so no lucky inflate
  // The text is 13 bytes long. The .good section declares 13, .bad declares 13 over a damaged
  // stream, and .short declares 12 over an intact one, so its output would not fit the declared
  // size.
  std::vector<uint8_t> img = MakeElf(true, {{".good", good, 13}, {".bad", bad, 13}, {".short", good, 12}});
  TempElf file(img);
  LoaderSection sections[kLoaderMaxSections];

  const LoaderSection *s = Loader_FindSection(file.fd, sections, ".good");
  ASSERT_NE(s, nullptr);
  // Exactly the declared size: Loader_ReadSection gets no room for a terminator here, which is why
  // the string below is built with an explicit length.
  uint8_t out[13];
  EXPECT_TRUE(Loader_ReadSection(file.fd, s, out));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 13), "hello, splash");

  for (const char *name : {".bad", ".short"}) {
    // Emptied on each round so that the size check below counts the posts of this section alone.
    posted.clear();
    s = Loader_FindSection(file.fd, sections, name);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> dest(s->uncompressedSize);
    EXPECT_FALSE(Loader_ReadSection(file.fd, s, dest.data())) << name;
    ASSERT_EQ(posted.size(), 1u) << name;
    EXPECT_EQ(posted[0], std::string("Unexpected error loading data from ") + name + " (decompression failed).");  // the post drops the last newline
  }
}

TEST_F(LoaderTest, ReadsElf32AndElf64Tables) {
  for (bool is64 : {false, true}) {
    std::vector<uint8_t> img = MakeElf(is64, {{".splash", Compress("abc"), 3}, {".tclrpc", {1, 2}, 9}});
    LoaderSection sections[kLoaderMaxSections];
    ASSERT_EQ(ElfFromBuffer(img, sections), LOADER_ELF_OK) << is64;
    EXPECT_STREQ(sections[0].name, "");
    EXPECT_STREQ(sections[1].name, ".splash");
    EXPECT_EQ(sections[1].uncompressedSize, 3u);
    EXPECT_STREQ(sections[2].name, ".tclrpc");
    EXPECT_EQ(sections[2].size, 2u);
    EXPECT_EQ(sections[2].uncompressedSize, 9u);
    // MakeElf stores section data back to back right after the file header, so the second section
    // starts at the header size plus the stored, compressed size of the first.
    EXPECT_EQ(sections[2].fileOffset, (is64 ? 64u : 52u) + sections[1].size);
    EXPECT_STREQ(sections[3].name, ".shstrtab");
    EXPECT_STREQ(sections[4].name, "");  // records after the last are zeroed
  }
}

TEST_F(LoaderTest, HostileTablesAreRefusedBeforeAnythingIsRead) {
  const std::vector<uint8_t> base = MakeElf(true, {{".splash", Compress("abc"), 3}});
  // Reads the section table offset back from the file header. Two bytes are enough because the
  // image is far smaller than 65536 bytes.
  const uint64_t shoff = base[0x28] | (uint64_t(base[0x29]) << 8);
  // The headers are null, .splash and .shstrtab, so the name table's header is number 2, and the
  // .splash header lies 64 bytes before it.
  const size_t strHeader = shoff + 2 * 64;
  struct Case {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; the header
    // offset is passed in for the cases that need it.
    void (*mutate)(std::vector<uint8_t> &img, size_t strHeader);
    int expected;
  };
  // Each entry spoils one field of a valid image. The name table is 1 + 8 + 10 = 19 bytes, so
  // index 400 lies outside it. The wrapping offsets catch a bounds check that adds before it
  // compares: for the name table, 2^64 - 5 plus 19 wraps to 14, and for the section table, 2^64 -
  // 17 plus 3 * 64 wraps to 175. Such small sums would look like valid positions.
  const Case cases[] = {
      {"not ELF", [](std::vector<uint8_t> &img, size_t) { img[1] = 'X'; }, LOADER_ELF_NOT_ELF},
      {"64 sections", [](std::vector<uint8_t> &img, size_t) { Put(img, 0x3C, 64, 2); }, LOADER_ELF_ERROR},
      {"table past the end", [](std::vector<uint8_t> &img, size_t) { Put(img, 0x28, img.size() - 10, 8); },
       LOADER_ELF_ERROR},
      {"name table index out of range", [](std::vector<uint8_t> &img, size_t) { Put(img, 0x3E, 7, 2); },
       LOADER_ELF_ERROR},
      {"name table of 512 bytes", [](std::vector<uint8_t> &img, size_t h) { Put(img, h + 0x20, 512, 8); },
       LOADER_ELF_ERROR},
      {"name table past the end",
       [](std::vector<uint8_t> &img, size_t h) { Put(img, h + 0x18, img.size() - 4, 8); }, LOADER_ELF_ERROR},
      {"name index past the table",
       [](std::vector<uint8_t> &img, size_t h) { Put(img, h - 64, 400, 4); }, LOADER_ELF_ERROR},
      {"short header", [](std::vector<uint8_t> &img, size_t) { img.resize(40); }, LOADER_ELF_ERROR},
      {"table offset that wraps", [](std::vector<uint8_t> &img, size_t) { Put(img, 0x28, ~uint64_t(0) - 16, 8); },
       LOADER_ELF_ERROR},
      {"name table offset that wraps",
       [](std::vector<uint8_t> &img, size_t h) { Put(img, h + 0x18, ~uint64_t(0) - 4, 8); }, LOADER_ELF_ERROR},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> img = base;
    c.mutate(img, strHeader);
    LoaderSection sections[kLoaderMaxSections];
    EXPECT_EQ(ElfFromBuffer(img, sections), c.expected) << c.what;
  }

  // A section whose stored bytes lie past the end of the file is refused, not read.
  std::vector<uint8_t> img = base;
  // Claims 1 GiB of stored bytes for .splash. The header table itself stays valid, so the lookup
  // succeeds and the refusal has to come from Loader_ReadSection.
  Put(img, shoff + 64 + 0x20, 1u << 30, 8);
  TempElf file(img);
  LoaderSection sections[kLoaderMaxSections];
  const LoaderSection *s = Loader_FindSection(file.fd, sections, ".splash");
  ASSERT_NE(s, nullptr);
  uint8_t out[3];
  EXPECT_FALSE(Loader_ReadSection(file.fd, s, out));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].find("Unexpected error loading data from .splash ("), std::string::npos);
}

TEST_F(LoaderTest, BufferHandleSeeksAndReads) {
  const uint8_t data[32] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                            16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  LoaderHandle h = {-1, data, sizeof data, 0};
  // With SEEK_END the offset counts backwards from the end, 32 - 10 = 22, unlike lseek, where a
  // positive offset goes past the end.
  EXPECT_EQ(LoaderSeek(&h, 10, SEEK_END), 22);
  uint8_t out[16];
  // From position 22 only 32 - 22 = 10 bytes remain, so the request for 16 is cut short instead of
  // failing.
  EXPECT_EQ(LoaderRead(&h, out, sizeof out), 10);
  EXPECT_EQ(out[0], 22);
  EXPECT_EQ(LoaderRead(&h, out, sizeof out), 0);  // never negative past the end
  EXPECT_EQ(LoaderSeek(&h, 4, SEEK_SET), 4);
  EXPECT_EQ(LoaderSeek(&h, 3, SEEK_CUR), 7);
  // The bytes belong to this test's stack, so closing may drop the pointer but must not free it.
  LoaderClose(&h);
  EXPECT_EQ(h.buffer, nullptr);
  EXPECT_EQ(h.fd, -1);
}

}  // namespace

namespace {

// The returned name is the caller's to free, and the file behind it is the caller's to unlink.
// When the section cannot be found, the result is null and there is nothing to clean up.
TEST_F(LoaderTest, SectionWrittenToATemporaryFileAndMissingOnesGiveNull) {
  char *name = Loader_WriteNvramTemp(LOADER_SPLASH2);
  ASSERT_NE(name, nullptr) << Msg_GetMessages();
  EXPECT_EQ(ReadText(name), ReadText(std::string(HALVEX_SOURCE_DIR) + "/data/splash/splash2.xpm"));
  unlink(name);
  free(name);
  EXPECT_EQ(Loader_WriteNvramTemp(LOADER_NVRAM), nullptr);
}

}  // namespace
