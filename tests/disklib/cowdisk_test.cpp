// Copy-on-write disks through the disk layer: the bytes of fresh and written files,
// round trips against a model over grains, members and a chain of parents, hostile
// headers and map entries, parents that are not disk files, the dirty and clean marks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowformat.h"
#include "disklib/cowmulti.h"
#include "disklib/disk.h"
#include "foundation/msg.h"
#include "disk_fixture.h"

namespace {

// What the disk layer says through the message hooks, in order of arrival. SetUp empties both
// vectors, so a test sees only its own texts; loops over cases clear them again before counting.
std::vector<std::string> posts, hints;

// Keeps the text and drops the type and button arguments. Returning 0 lets the disk layer carry on
// as if the message had been shown.
int RecordPost(MsgType, const char *, const char *text) {
  posts.push_back(text);
  return 0;
}
int RecordHint(const char *text, int, bool *) {
  hints.push_back(text);
  return 0;
}
// Button index 1, whatever the question. Questions are not recorded.
int AnswerNo(const char *const *, const char *) { return 1; }

// Plain globals rather than constants, because tests flip them between opens within one process.
// SetUp puts both back to false.
bool noSpaceChecks = false;
bool permissiveHeader = false;
// Stands in for the configuration lookup. Keys not named here get the caller's default, so a test
// sees the built-in behaviour except where it asks for something else.
bool FakeConfig(bool defaultValue, const char *key) {
  if (strcmp(key, "cowdisk.noSpaceSizeChecks") == 0) return noSpaceChecks;
  if (strcmp(key, "cowdisk.permissiveHeader") == 0) return permissiveHeader;
  // A whole-system sync at every close would only slow the tests down.
  if (strcmp(key, "cowdisk.useFsync") == 0) return true;
  return defaultValue;
}
// Settings read once per process: a redo log of 4 MB is the smallest limit there is.
int32_t FakeLong(int32_t defaultValue, const char *key) {
  if (strcmp(key, "cowdisk.maxRedoLogSizeInMB") == 0) return 4;
  return defaultValue;
}

// Reads a little-endian 32-bit word byte by byte, so the result does not depend on the host's byte
// order. A short read or a missing file is a non-fatal failure, and the zeroed buffer then makes
// the result 0.
uint32_t Word(const std::string &path, off_t offset) {
  int fd = open(path.c_str(), O_RDONLY);
  uint8_t b[4] = {};
  EXPECT_EQ(pread(fd, b, 4, offset), 4) << path << " @" << offset;
  close(fd);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
// Overwrites four bytes in place. The open has neither O_CREAT nor O_TRUNC, so the rest of the
// file keeps its bytes and a path that does not exist shows up as a failed pwrite.
void PokeWord(const std::string &path, off_t offset, uint32_t v) {
  int fd = open(path.c_str(), O_WRONLY);
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  EXPECT_EQ(pwrite(fd, b, 4, offset), 4);
  close(fd);
}
// Writes exactly the bytes given, embedded zeros included. Callers that replace a name must pad it
// with zeros themselves, or the tail of the old name survives.
void PokeBytes(const std::string &path, off_t offset, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
  close(fd);
}
// Returns -1 when stat fails, which no comparison with a real size can match.
off_t FileSize(const std::string &path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

// The generator starts from the seed on each call, so the same arguments give the same bytes and a
// failing run can be repeated exactly. A shorter pattern is the beginning of a longer one with the
// same seed.
std::vector<uint8_t> Pattern(uint32_t sectors, uint32_t seed) {
  std::vector<uint8_t> v(size_t(sectors) * 512);
  std::mt19937 rng(seed);
  for (auto &b : v) b = uint8_t(rng());
  return v;
}

// Gives each test its own directory and recorded messages. SetUp swaps in the hooks above, and
// TearDown puts back the saved table, so hooks a test installs through Msg_SetHooks do not leak
// into the next one.
class CowDiskTest : public ::testing::Test {
 protected:
  MsgHookTable saved;
  std::string dir;
  void SetUp() override {
    DiskFixture_SetMsgHooks(&saved, {.post = RecordPost, .hint = RecordHint, .question = AnswerNo});
    // Static because the disk layer is handed a pointer: the table stays valid after SetUp
    // returns, for whatever the test opens later.
    static const DiskHooks diskHooks = {FakeConfig, FakeLong};
    Disk_SetHooks(&diskHooks);
    posts.clear();
    hints.clear();
    noSpaceChecks = false;
    permissiveHeader = false;
    // Drops text still pending from earlier work, since tests search the pending messages for a
    // fragment and an old message could satisfy that search.
    Msg_Reset(false);
    dir = DiskFixture_MakeDir("cowdisk_test");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    DiskFixture_Restore(saved, dir);
    Msg_Reset(false);
  }
  std::string P(const std::string &name) const { return dir + "/" + name; }
  // An empty string stands for no pending text, because constructing a std::string from a null
  // pointer is undefined.
  static std::string Pending() { return Msg_GetMessages() ? Msg_GetMessages() : ""; }

  // A root disk of the given geometry.
  void MakeRoot(const std::string &path, uint32_t c, uint32_t h, uint32_t s, uint32_t capacity,
                const char *driveType = "scsi") {
    // The geometry and the capacity are passed separately, and a root header is refused when they
    // disagree, so callers keep c * h * s equal to capacity: 1 * 64 * 32 = 2048. The fatal
    // assertion below leaves only this helper, not the test that called it.
    COWDiskParams params = {DISK_KIND_COW, 0, driveType};
    ASSERT_TRUE(Disk_Create(path.c_str(), c, h, s, capacity, &params)) << Pending();
  }
  // Uses EXPECT because a fatal assertion cannot leave a function that returns a value. Callers
  // must therefore test the result for null before using it.
  DiskNode *OpenRW(const std::string &path) {
    DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
    EXPECT_NE(n, nullptr) << Pending();
    return n;
  }
  DiskNode *OpenRO(const std::string &path) {
    DiskNode *n = Disk_Open(path.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
    EXPECT_NE(n, nullptr) << Pending();
    return n;
  }
};

// ---------------------------------------------------------------------------------------
// The bytes of a file.

TEST_F(CowDiskTest, ANewDiskAndItsFirstWriteHaveTheWorkedBytes) {
  // The file before the write is 5 sectors, 2560 bytes: a header of 4 sectors and a root table of
  // 1. The write appends a leaf block of 4 sectors at sector 5 and a grain of 32 sectors at sector
  // 9, which ends the file at 41 sectors, 20992 bytes.
  std::string path = P("small.dsk");
  MakeRoot(path, 1, 64, 32, 2048);
  EXPECT_EQ(FileSize(path), 2560);
  // Pairs of byte offset and expected word. Offset 12 holds the capacity, 16 the grain size, 20
  // and 24 the root table's sector and entry count, 28 the first free sector, and 32 to 40 the
  // geometry.
  struct { off_t offset; uint32_t value; } header[] = {
      {0, 0x44574F43}, {4, 1}, {8, 3}, {12, 2048}, {16, 32}, {20, 4},
      {24, 1},         {28, 5}, {32, 1}, {36, 64}, {40, 32},
  };
  for (const auto &w : header) EXPECT_EQ(Word(path, w.offset), w.value) << "offset " << w.offset;
  EXPECT_EQ(Word(path, 1640), 0x69736373u);  // "scsi"
  // These two words are the generation and the saved generation. Equal means the file was closed
  // cleanly; the tests below use the same pair to see or fake a dirty file.
  EXPECT_EQ(Word(path, 1060), Word(path, 1636));
  EXPECT_EQ(Word(path, 2048), 0u);

  DiskNode *n = OpenRW(path);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->capacity, 2048u);
  std::vector<uint8_t> data = Pattern(1, 7);
  ASSERT_EQ(n->write(n, 100, 1, data.data()), DISK_SUCCESS);
  // Before any data reached the file the new generation did: a crash now is seen.
  EXPECT_NE(Word(path, 1060), Word(path, 1636));
  Disk_Close(n);

  EXPECT_EQ(FileSize(path), 20992);
  EXPECT_EQ(Word(path, 2048), 5u);   // root entry 0: the leaf block at sector 5
  // Sector 100 lies in grain 100 / 32 = 3, so its entry is at 5 * 512 + 3 * 4 = 2572.
  EXPECT_EQ(Word(path, 2572), 9u);   // leaf entry 3: the grain at sector 9
  EXPECT_EQ(Word(path, 28), 41u);    // freeSector after the clean close
  EXPECT_EQ(Word(path, 1060), Word(path, 1636));
  // Sector 100 is sector 4 of its grain.
  std::vector<uint8_t> raw(512);
  int fd = open(path.c_str(), O_RDONLY);
  // Reads the raw file, past the disk layer, to prove where the sector landed: 100 - 3 * 32 = 4
  // sectors into the grain that starts at 9.
  ASSERT_EQ(pread(fd, raw.data(), 512, (9 + 4) * 512), 512);
  close(fd);
  EXPECT_EQ(raw, data);

  n = OpenRO(path);
  ASSERT_NE(n, nullptr);
  std::vector<uint8_t> back(2048 * 512);
  ASSERT_EQ(n->read(n, 0, 2048, back.data()), DISK_SUCCESS);
  EXPECT_TRUE(memcmp(back.data() + 100 * 512, data.data(), 512) == 0);
  // With the written sector cut out, what remains is the part of the disk that was not written. It
  // must read as zeros, including the other 31 sectors of the allocated grain.
  back.erase(back.begin() + 100 * 512, back.begin() + 101 * 512);
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0; }));
  Disk_Close(n);
}

TEST_F(CowDiskTest, ZerosWrittenToARootDiskTakeNoSpace) {
  std::string path = P("zeros.dsk");
  MakeRoot(path, 2, 64, 32, 4096);
  DiskNode *n = OpenRW(path);
  ASSERT_NE(n, nullptr);
  // Covers the whole disk through the plain write path, then part of it through the vectored path,
  // since each could allocate on its own.
  std::vector<uint8_t> zeros(4096 * 512, 0);
  EXPECT_EQ(n->write(n, 0, 4096, zeros.data()), DISK_SUCCESS);
  struct iovec v = {zeros.data(), 64 * 512};
  // Sectors 10 to 73, so the transfer begins and ends inside a grain and covers grain 1 whole. A
  // partial grain of zeros must not be allocated either.
  DiskRWRequest req = {10, 64, 64 * 512, 1, &v};
  EXPECT_EQ(n->rwv(n, &req, true), DISK_SUCCESS);
  Disk_Close(n);
  // Still only the 4 header sectors and the root table: neither a leaf block nor a grain was
  // appended.
  EXPECT_EQ(FileSize(path), 5 * 512);
}

TEST_F(CowDiskTest, AMultiFileDiskSplitsAtTheMemberCapacity) {
  // 4192256 is 0x3FF800, the largest share one member holds. One sector more needs a second file.
  struct { uint32_t capacity; uint32_t members; } cases[] = {{4192256, 1}, {4192257, 2}};
  for (const auto &c : cases) {
    std::string path = P("big" + std::to_string(c.capacity) + ".dsk");
    MakeRoot(path, c.capacity, 1, 1, c.capacity, "ide");
    char *second = COWFormat_MemberName(path.c_str(), 1);
    // The name comes back in malloc'd memory, so it is copied into a string and freed at once,
    // before an assertion could leave the test.
    std::string m1 = second;
    free(second);
    EXPECT_EQ(access(m1.c_str(), F_OK) == 0, c.members == 2) << m1;
    DiskInfo info;
    ASSERT_TRUE(Disk_GetInfo(&info, path.c_str())) << Pending();
    EXPECT_EQ(info.capacity, c.capacity);
    EXPECT_EQ(info.memberCount, c.members);
    Disk_FreeInfo(&info);
    if (c.members == 1) continue;
    for (const std::string &m : {path, m1}) {
      // Bit 8 of the flags marks a disk of several members. Such headers also carry the member's
      // number at 1648, the count at 1652, the whole capacity at 1668, the sequence at 1672 and
      // the capacity per member at 1676.
      EXPECT_EQ(Word(m, 8) & 8, 8u) << m;
      EXPECT_EQ(Word(m, 4), 2u);
      EXPECT_EQ(Word(m, 1652), 2u);
      EXPECT_EQ(Word(m, 1668), 4192257u);
      EXPECT_EQ(Word(m, 1676), 0x3FF800u);
    }
    EXPECT_EQ(Word(path, 1648), 0u);
    EXPECT_EQ(Word(m1, 1648), 1u);
    // The second member's own capacity is rounded up to whole cylinders, 2 * 15 * 63 = 1890,
    // although the disk needs one sector of it. The limit on transfers is the whole capacity, as
    // the refused read below shows.
    EXPECT_EQ(Word(m1, 12), 1890u);  // 1 MB as "ide": 2 cylinders of 15 x 63

    DiskNode *n = OpenRW(path);
    ASSERT_NE(n, nullptr);
    std::vector<uint8_t> data = Pattern(8, 3);
    // Sectors 4192249 to 4192256: seven at the end of the first member and one at the start of the
    // second, so a single call has to be split between two files.
    ASSERT_EQ(n->write(n, 4192249, 8, data.data()), DISK_SUCCESS);
    std::vector<uint8_t> back(8 * 512);
    ASSERT_EQ(n->read(n, 4192249, 8, back.data()), DISK_SUCCESS);
    EXPECT_EQ(back, data);
    Msg_Reset(false);
    // One sector further along, the request would end at 4192258, one past the capacity. It is
    // refused as a whole instead of being shortened.
    EXPECT_EQ(n->read(n, 4192250, 8, back.data()), DISK_RANGE_REFUSED);
    EXPECT_NE(Pending().find("Attempting to read past end of disk"), std::string::npos);
    Disk_Close(n);
    EXPECT_EQ(Word(path, 1672), 1u);  // the sequence of every member went up once
    EXPECT_EQ(Word(m1, 1672), 1u);
    // The members of a disk share one generation, so a header from another state of the disk can
    // be told apart.
    EXPECT_EQ(Word(path, 1060), Word(m1, 1060));
  }
}

// ---------------------------------------------------------------------------------------
// Round trips against a model.

// The disk as it should read: sectors written at each level of a chain, newest first.
struct Model {
  std::vector<std::map<uint32_t, std::vector<uint8_t>>> levels;
  std::vector<uint8_t> Sector(uint32_t s, size_t depth) const {
    // The depth counts the levels visible, so depth 1 sees level 0 alone. Testing before the
    // decrement lets the unsigned index reach 0 without wrapping, and depth 0 gives zeros.
    for (size_t i = depth; i-- > 0;) {
      auto it = levels[i].find(s);
      if (it != levels[i].end()) return it->second;
    }
    return std::vector<uint8_t>(512, 0);
  }
};

// Random reads and writes (plain and vectored, zeros among them) in windows around the
// start, the member boundary and the end, checked against the model.
void Exercise(DiskNode *n, Model *model, size_t level, uint32_t seed, int ops) {
  std::mt19937 rng(seed);
  // The disk must reach at least 50 sectors past the member boundary: the middle window can start
  // a transfer at 0x3FF800 + 49, and the clipping below would wrap if that were beyond the
  // capacity.
  const uint32_t windows[] = {0, 0x3FF800 - 200, n->capacity - 300};
  for (int op = 0; op < ops; op++) {
    uint32_t base = windows[rng() % 3];
    uint32_t first = base + rng() % 250;
    uint32_t count = 1 + rng() % 70;
    // Only the last window needs this. Its highest start is capacity - 51, so a count of 70
    // becomes 51 and the transfer ends exactly at the last sector.
    if (uint64_t(first) + count > n->capacity) count = n->capacity - first;
    bool vectored = rng() % 2;
    int kind = int(rng() % 4);  // 0, 1: write data; 2: write zeros; 3: read
    // For a read the buffer is filled with random bytes too, so sectors the disk layer failed to
    // fill do not match the model by accident.
    std::vector<uint8_t> buffer = kind == 2 ? std::vector<uint8_t>(size_t(count) * 512, 0)
                                            : Pattern(count, uint32_t(rng()));
    std::vector<struct iovec> iov;
    if (vectored) {
      // Cut the buffer at random byte offsets (multiples of 8), sometimes inside a sector.
      size_t at = 0;
      // Pieces are 8 to 1600 bytes long and the last one takes what is left. They point into the
      // one buffer, so the checks below need not care how it was cut.
      while (at < buffer.size()) {
        size_t len = std::min(buffer.size() - at, size_t(8 * (1 + rng() % 200)));
        iov.push_back({buffer.data() + at, len});
        at += len;
      }
    }
    DiskRWRequest req = {first, count, uint32_t(buffer.size()), uint32_t(iov.size()), iov.data()};
    if (kind < 3) {
      // The last argument of rwv is the direction, true for a write. Plain and vectored calls
      // share the model, so data written one way is also read back the other.
      DiskResult r = vectored ? n->rwv(n, &req, true) : n->write(n, first, count, buffer.data());
      ASSERT_EQ(r, DISK_SUCCESS) << "write " << first << "+" << count;
      // Zeros are recorded like any other data. On a child they must hide the parent's bytes, so a
      // child that dropped them as a root disk does would be caught here.
      for (uint32_t i = 0; i < count; i++) {
        model->levels[level][first + i].assign(buffer.begin() + i * 512, buffer.begin() + (i + 1) * 512);
      }
    } else {
      DiskResult r = vectored ? n->rwv(n, &req, false) : n->read(n, first, count, buffer.data());
      ASSERT_EQ(r, DISK_SUCCESS) << "read " << first << "+" << count;
      for (uint32_t i = 0; i < count; i++) {
        ASSERT_EQ(memcmp(buffer.data() + i * 512, model->Sector(first + i, level + 1).data(), 512), 0)
            << "sector " << first + i << " at level " << level;
      }
    }
  }
}

// Reads the three windows in large transfers that cross grains and the member boundary, and
// compares them sector by sector. The depth is the number of levels the opened file can see, its
// own included.
void Verify(DiskNode *n, const Model &model, size_t depth) {
  const uint32_t windows[] = {0, 0x3FF800 - 200, n->capacity - 300};
  std::vector<uint8_t> buffer(300 * 512);
  for (uint32_t base : windows) {
    uint32_t count = std::min<uint32_t>(300, n->capacity - base);
    ASSERT_EQ(n->read(n, base, count, buffer.data()), DISK_SUCCESS);
    for (uint32_t i = 0; i < count; i++) {
      ASSERT_EQ(memcmp(buffer.data() + i * 512, model.Sector(base + i, depth).data(), 512), 0)
          << "sector " << base + i << " with " << depth << " levels";
    }
  }
}

TEST_F(CowDiskTest, RandomTransfersMatchAModelAcrossMembersAndAChainOfThree) {
  // The second member holds 5000 sectors, which keeps the boundary window and the end window
  // apart.
  const uint32_t capacity = 0x3FF800 + 5000;
  const std::string paths[] = {P("base.dsk"), P("redo1.dsk"), P("redo2.dsk")};
  MakeRoot(paths[0], capacity, 1, 1, capacity, "ide");
  Model model;
  model.levels.resize(3);
  for (size_t level = 0; level < 3; level++) {
    if (level > 0) {
      // The child is created after its parent has been written and closed. The order matters: a
      // parent that changes later is refused when the child is opened.
      ASSERT_TRUE(Disk_CreateChild(paths[level].c_str(), paths[level - 1].c_str(), 0)) << Pending();
    }
    DiskNode *n = OpenRW(paths[level]);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->capacity, capacity);
    // A seed per level, 11 to 13, makes the levels write different sectors and data, so a read
    // served from the wrong level shows.
    ASSERT_NO_FATAL_FAILURE(Exercise(n, &model, level, uint32_t(11 + level), 300));
    Disk_Close(n);
    // Every level reads back whole after a reopen, and the levels below are untouched:
    // a child's writes only ever go to the child.
    for (size_t below = 0; below <= level; below++) {
      DiskNode *r = OpenRO(paths[below]);
      ASSERT_NE(r, nullptr);
      ASSERT_NO_FATAL_FAILURE(Verify(r, model, below + 1));
      Disk_Close(r);
    }
  }
}

TEST_F(CowDiskTest, AChildOfAPlainDiskReadsZerosPastTheParentsEnd) {
  // 100 sectors: the last grain of the child reaches 28 sectors past the parent.
  std::vector<uint8_t> parentData = Pattern(100, 5);
  // Builds a plain disk by hand: raw data in one file, and a text descriptor that maps sectors 0
  // to 99 onto it.
  std::string extent = P("flat.dat"), descriptor = P("flat.pln");
  FILE *f = fopen(extent.c_str(), "wb");
  fwrite(parentData.data(), 1, parentData.size(), f);
  fclose(f);
  f = fopen(descriptor.c_str(), "w");
  fprintf(f, "DRIVETYPE ide\nCYLINDERS 1\nHEADS 1\nSECTORS 100\nCAPACITY 100\nACCESS \"%s\" 0 100\n",
          extent.c_str());
  fclose(f);
  ASSERT_TRUE(Disk_CreateChild(P("flat.redo").c_str(), descriptor.c_str(), 0)) << Pending();
  DiskNode *n = OpenRW(P("flat.redo"));
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->capacity, 100u);
  std::vector<uint8_t> one = Pattern(1, 9);
  // Sector 99 is in the grain for sectors 96 to 127. Allocating it means filling 96 to 98 from the
  // parent, while nothing exists to copy for 100 to 127.
  ASSERT_EQ(n->write(n, 99, 1, one.data()), DISK_SUCCESS) << Pending();
  std::vector<uint8_t> back(100 * 512);
  ASSERT_EQ(n->read(n, 0, 100, back.data()), DISK_SUCCESS);
  EXPECT_TRUE(memcmp(back.data(), parentData.data(), 99 * 512) == 0);
  EXPECT_TRUE(memcmp(back.data() + 99 * 512, one.data(), 512) == 0);
  // Sector 100 would fit in the grain just allocated, but the capacity sets the limit, not the
  // space in the file.
  EXPECT_EQ(n->write(n, 100, 1, one.data()), DISK_RANGE_REFUSED);
  Disk_Close(n);
  // Reads the extent directly, so a write that went to the parent would be seen even if the child
  // read back correctly.
  f = fopen(extent.c_str(), "rb");
  std::vector<uint8_t> still(parentData.size());
  ASSERT_EQ(fread(still.data(), 1, still.size(), f), still.size());
  fclose(f);
  EXPECT_EQ(still, parentData);
}

// ---------------------------------------------------------------------------------------
// Files written by someone else.

TEST_F(CowDiskTest, HostileHeadersAreRefusedWithTheirMessage) {
  // Each case spoils one field of a valid header and names the message it must cause. Where the
  // flags become 11, that is the fresh value 3 plus bit 8, which makes the member fields count;
  // the second word then spoils one of them. The bad root entries point at sector 2 in the header,
  // sector 4 in the table, and sector 1000 in a file of 5 sectors.
  struct Case {
    const char *what;
    off_t offset;
    uint32_t value;
    const char *message;
    off_t offset2 = 0;  // a second word, where one field alone stays valid
    uint32_t value2 = 0;
  } cases[] = {
      {"version", 4, 3, "Unsupported version (3)"},
      {"flags", 8, 16, "invalid flags"},
      {"capacity", 12, 0x500000, "invalid capacity"},
      {"grain", 16, 16, "invalid grain size"},
      {"root offset", 20, 3, "invalid root table offset"},
      {"root entries", 24, 2, "root table size does not match"},
      {"geometry", 32, 2, "Number sectors does not match geometry"},
      {"root entry in the header", 2048, 2, "root table entry 0 points outside"},
      {"root entry in the table", 2048, 4, "root table entry 0 points outside"},
      {"root entry past the end", 2048, 1000, "root table entry 0 points outside"},
      {"member count", 8, 11, "invalid member count", 1652, 0},
      {"member number", 8, 11, "invalid member number", 1648, 1},
      {"member capacity", 8, 11, "invalid member capacity", 1676, 100},
      {"whole capacity", 8, 11, "invalid capacity of the whole disk", 1668, 0x3FF800 + 1},
      {"recorded capacity", 1668, 4096, "capacity (4096 sectors) differs"},
  };
  for (const Case &c : cases) {
    std::string path = P(std::string("hostile.dsk"));
    // Starts each case from a fresh file, so damage from the case before cannot cause the refusal.
    unlink(path.c_str());
    MakeRoot(path, 1, 64, 32, 2048);
    PokeWord(path, c.offset, c.value);
    // An offset of 0 means there is no second word, so this field cannot name the first word of
    // the file.
    if (c.offset2) PokeWord(path, c.offset2, c.value2);
    // Without this, the message of an earlier case could still be pending and match.
    Msg_Reset(false);
    EXPECT_EQ(Disk_Open(path.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), nullptr) << c.what;
    EXPECT_NE(Pending().find(c.message), std::string::npos) << c.what << ": " << Pending();
  }
}

TEST_F(CowDiskTest, AZeroMemberCapacityOpensOnlyWhenPermitted) {
  std::string path = P("zero.dsk");
  MakeRoot(path, 4192257, 1, 1, 4192257, "ide");
  char *m1 = COWFormat_MemberName(path.c_str(), 1);
  // Both members get the same zero, so they agree with each other and the value itself is what
  // decides the open.
  PokeWord(path, 1676, 0);
  PokeWord(m1, 1676, 0);
  EXPECT_EQ(Disk_Open(path.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), nullptr);
  EXPECT_NE(Pending().find("invalid member capacity"), std::string::npos) << Pending();
  // Takes effect on the next open in the same process, so this setting must be asked for again and
  // not remembered from the refused open.
  permissiveHeader = true;
  DiskNode *n = OpenRO(path);
  ASSERT_NE(n, nullptr);
  // The capacity still comes out whole, although no member states how much one file holds.
  EXPECT_EQ(n->capacity, 4192257u);
  Disk_Close(n);
  free(m1);
}

TEST_F(CowDiskTest, ALeafEntryOutsideTheDataAreaFailsTransfersAndRefusesWrites) {
  std::string path = P("leaf.dsk");
  MakeRoot(path, 1, 64, 32, 2048);
  DiskNode *n = OpenRW(path);
  ASSERT_NE(n, nullptr);
  std::vector<uint8_t> data = Pattern(1, 2);
  // Allocates the leaf block at sector 5 and the first grain at sector 9, so the file ends at
  // sector 41 and the cases have an entry to spoil.
  ASSERT_EQ(n->write(n, 0, 1, data.data()), DISK_SUCCESS);
  Disk_Close(n);
  // Sector 4 is the root table, 1 is in the header, and 41 is the first sector beyond the file,
  // whose last is 40. The last case therefore tests the bound exactly.
  struct { const char *what; uint32_t value; } cases[] = {
      {"into the root table", 4}, {"into the header", 1}, {"past the end", 41}};
  for (const auto &c : cases) {
    PokeWord(path, 5 * 512, c.value);  // leaf entry 0
    posts.clear();
    n = OpenRW(path);
    // The open succeeds: a bad leaf entry comes to light when a transfer needs its leaf block, not
    // before.
    ASSERT_NE(n, nullptr);
    std::vector<uint8_t> back(512);
    EXPECT_EQ(n->read(n, 0, 1, back.data()), DISK_READ_FAILED) << c.what;
    ASSERT_EQ(posts.size(), 1u) << c.what;
    EXPECT_NE(posts[0].find("is inconsistent"), std::string::npos);
    // Sector 40 belongs to grain 1, whose own entry was not touched. The write fails all the same,
    // because allocating more through a map known to be wrong could overwrite data.
    EXPECT_EQ(n->write(n, 40, 1, data.data()), DISK_WRITE_FAILED) << c.what;
    Disk_Close(n);
  }
  EXPECT_EQ(FileSize(path), 41 * 512);  // nothing was written through the bad map
}

// ---------------------------------------------------------------------------------------
// Parents.

TEST_F(CowDiskTest, AParentThatIsNotADiskFileIsRefused) {
  std::string base = P("base.dsk"), child = P("child.dsk");
  MakeRoot(base, 1, 64, 32, 2048);
  ASSERT_TRUE(Disk_CreateChild(child.c_str(), base.c_str(), 0)) << Pending();
  // Opening a FIFO for reading normally blocks until a writer appears, so a parent opened before
  // its type is checked could hang the test here.
  mkfifo(P("fifo").c_str(), 0600);
  const std::string parents[] = {"/dev/sda", "/dev/null", "ndp://server/disk.dsk", "NDP://x/y",
                                 P("fifo")};
  for (const std::string &parent : parents) {
    // The parent's name is a field of 1024 bytes at offset 32. Padding to the full length removes
    // the longer path stored there by the create.
    PokeBytes(child, 32, parent + std::string(1024 - parent.size(), '\0'));
    Msg_Reset(false);
    EXPECT_EQ(Disk_Open(child.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), nullptr) << parent;
    // A machine without /dev/sda reports a missing file instead, so there only the refusal is
    // checked. Names with a scheme do not begin with a slash and must always give the message.
    bool missing = parent[0] == '/' && access(parent.c_str(), F_OK) != 0;
    if (!missing) {
      EXPECT_NE(Pending().find("only disk files may be parents"), std::string::npos)
          << parent << ": " << Pending();
    }
  }
}

TEST_F(CowDiskTest, ParentNamesResolveFromTheChildsDirectory) {
  ASSERT_EQ(mkdir(P("vm").c_str(), 0700), 0);
  // With a null buffer getcwd allocates the string itself, hence the free at the end.
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(P("vm").c_str()), 0);
  MakeRoot("base.dsk", 1, 64, 32, 2048);
  ASSERT_TRUE(Disk_CreateChild("base.dsk.REDO", "base.dsk", 0)) << Pending();
  // Moves away from the directory before opening. A name resolved from the working directory would
  // now mean /base.dsk, so the open below can only find the parent through the child's own path.
  ASSERT_EQ(chdir("/"), 0);
  std::string stored;
  {
    int fd = open(P("vm/base.dsk.REDO").c_str(), O_RDONLY);
    char name[1024] = {};
    ASSERT_EQ(pread(fd, name, sizeof name, 32), ssize_t(sizeof name));
    close(fd);
    stored = name;
  }
  // The name is stored as it was given, relative, which lets the two files move together to
  // another directory.
  EXPECT_EQ(stored, "base.dsk");
  DiskNode *n = OpenRO(P("vm/base.dsk.REDO"));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(std::string(n->parent->fileName), P("vm/base.dsk"));
  Disk_Close(n);
  // Renamed to its parent's name, a redo log would be its own parent.
  PokeBytes(P("vm/base.dsk.REDO"), 32, std::string("base.dsk.REDO") + std::string(20, '\0'));
  Msg_Reset(false);
  EXPECT_EQ(Disk_Open(P("vm/base.dsk.REDO").c_str(), 0, DISK_MODE_PERSISTENT, nullptr), nullptr);
  EXPECT_NE(Pending().find("same name as its parent"), std::string::npos) << Pending();
  // The working directory belongs to the whole process, so later tests would otherwise run from
  // the root directory.
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

TEST_F(CowDiskTest, AChildWhoseParentChangedIsRefused) {
  std::string base = P("base.dsk"), child = P("base.dsk.REDO");
  MakeRoot(base, 1, 64, 32, 2048);
  ASSERT_TRUE(Disk_CreateChild(child.c_str(), base.c_str(), 0)) << Pending();
  // The first write gives the parent a new generation, and the clean close keeps it. The child was
  // made against the old one; sectors it has not written come from the parent, so its contents
  // would have changed underneath it.
  DiskNode *n = OpenRW(base);
  ASSERT_NE(n, nullptr);
  std::vector<uint8_t> data = Pattern(1, 1);
  ASSERT_EQ(n->write(n, 0, 1, data.data()), DISK_SUCCESS);
  Disk_Close(n);
  Msg_Reset(false);
  EXPECT_EQ(Disk_Open(child.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), nullptr);
  EXPECT_NE(Pending().find("Disk version mismatch"), std::string::npos) << Pending();
}

TEST_F(CowDiskTest, ALoopOfRedoLogsEndsWithAMessage) {
  std::string a = P("a.dsk"), b = P("b.dsk"), root = P("root.dsk");
  MakeRoot(root, 1, 64, 32, 2048);
  ASSERT_TRUE(Disk_CreateChild(a.c_str(), root.c_str(), 0));
  ASSERT_TRUE(Disk_CreateChild(b.c_str(), a.c_str(), 0));
  // Now a names b and b names a. Neither file names itself, so the comparison of a child's name
  // with its parent's does not catch this, and the walk up the chain has to be bounded.
  PokeBytes(a, 32, b + std::string(1024 - b.size(), '\0'));
  Msg_Reset(false);
  EXPECT_EQ(Disk_Open(a.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), nullptr);
  EXPECT_NE(Pending().find("loops or is too long"), std::string::npos) << Pending();
}

// ---------------------------------------------------------------------------------------
// Marks and watches.

TEST_F(CowDiskTest, AVectoredFirstWriteMarksEveryMemberDirtyAndCloseMarksThemClean) {
  std::string path = P("v.dsk");
  MakeRoot(path, 4192257, 1, 1, 4192257, "ide");
  char *second = COWFormat_MemberName(path.c_str(), 1);
  std::string m1 = second;
  free(second);
  DiskNode *n = OpenRW(path);
  ASSERT_NE(n, nullptr);
  std::vector<uint8_t> data = Pattern(2, 4);
  struct iovec v = {data.data(), data.size()};
  // Two sectors, the last of member 0 and the first of member 1, with one buffer for both.
  DiskRWRequest req = {4192255, 2, uint32_t(data.size()), 1, &v};
  ASSERT_EQ(n->rwv(n, &req, true), DISK_SUCCESS);
  // Checked while the disk is still open: the generation in each header must already differ from
  // the saved one.
  for (const std::string &m : {path, m1}) EXPECT_NE(Word(m, 1060), Word(m, 1636)) << m;
  Disk_Close(n);
  for (const std::string &m : {path, m1}) {
    EXPECT_EQ(Word(m, 1060), Word(m, 1636)) << m;
    // After a clean close the first free sector is the end of the file, counted in sectors.
    EXPECT_EQ(Word(m, 28), uint32_t(FileSize(m) / 512)) << m;
  }
  // A nonpersistent open writes nothing at close.
  n = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_NONPERSISTENT, nullptr);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->write(n, 0, 1, data.data()), DISK_SUCCESS);
  Disk_Close(n);
  // The write made the disk dirty, and a close in this mode leaves that mark standing.
  EXPECT_NE(Word(path, 1060), Word(path, 1636));
  COWDisk_SetCheckHooks(nullptr);
}

TEST_F(CowDiskTest, TheRedoLogSizeWatchFollowsItsSetting) {
  std::string base = P("base.dsk");
  MakeRoot(base, 16, 64, 32, 16 * 2048);
  // The quiet case and the watched case write the same amount to a redo log of their own, so the
  // setting is the only difference that matters.
  struct { bool noChecks; bool hinted; } cases[] = {{true, false}, {false, true}};
  for (const auto &c : cases) {
    std::string child = P(c.noChecks ? "quiet.REDO" : "watched.REDO");
    ASSERT_TRUE(Disk_CreateChild(child.c_str(), base.c_str(), 0)) << Pending();
    // Set before the open, so the disk is opened under the setting being tested.
    noSpaceChecks = c.noChecks;
    hints.clear();
    DiskNode *n = OpenRW(child);
    ASSERT_NE(n, nullptr);
    // 3.25 MB of grains: past the warning mark of a 4 MB limit, short of the limit.
    std::vector<uint8_t> data = Pattern(6656, 8);
    // 6656 sectors are 208 grains of 32, or 3.25 MB. Reaching 4 MB would end the process, as a
    // later test shows.
    ASSERT_EQ(n->write(n, 0, 6656, data.data()), DISK_SUCCESS);
    Disk_Close(n);
    bool hinted = false;
    // Looks through all the hints, since others may have been shown as well and do not count.
    for (const auto &h : hints) hinted |= h.find("cannot grow beyond 4 MB") != std::string::npos;
    EXPECT_EQ(hinted, c.hinted) << (c.noChecks ? "noSpaceSizeChecks TRUE" : "FALSE");
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Two users of one disk.

TEST_F(CowDiskTest, TwoUsersOfOneSharedStateSeeEachOthersGrains) {
  std::string path = P("shared.dsk");
  MakeRoot(path, 16, 64, 32, 16 * 2048);
  // One state handed to both opens, with the user id changed in between: a is opened as user 1 and
  // b as user 2. It must outlive both nodes, so it stays in the test's frame until they are
  // closed.
  DiskSharedState shared = {};
  shared.userId = 1;
  DiskNode *a = OpenRW(path);
  ASSERT_NE(a, nullptr);
  Disk_Close(a);
  a = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, &shared);
  shared.userId = 2;
  DiskNode *b = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, &shared);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  DiskNode *users[2] = {a, b};
  Model model;
  // One level is enough: whichever user writes, the data goes to the same file, and both are
  // checked against the same model.
  model.levels.resize(1);
  std::mt19937 rng(21);
  for (int op = 0; op < 400; op++) {
    DiskNode *n = users[rng() % 2];
    // Two leaf blocks' worth of sectors, so both users keep stale copies of both.
    uint32_t first = rng() % (2 * 16384 - 80), count = 1 + rng() % 80;
    if (rng() % 2) {
      std::vector<uint8_t> data = Pattern(count, uint32_t(rng()));
      ASSERT_EQ(n->write(n, first, count, data.data()), DISK_SUCCESS);
      for (uint32_t i = 0; i < count; i++) {
        model.levels[0][first + i].assign(data.begin() + i * 512, data.begin() + (i + 1) * 512);
      }
    } else {
      std::vector<uint8_t> back(size_t(count) * 512);
      ASSERT_EQ(n->read(n, first, count, back.data()), DISK_SUCCESS);
      for (uint32_t i = 0; i < count; i++) {
        ASSERT_EQ(memcmp(back.data() + i * 512, model.Sector(first + i, 1).data(), 512), 0)
            << "user " << (n == a ? 1 : 2) << " sector " << first + i;
      }
    }
  }
  // Between operations nobody holds the lock, so a word other than 0 would mean that some path
  // returned without releasing it.
  EXPECT_EQ(shared.lockWord, 0u);
  Disk_Close(b);
  Disk_Close(a);
  // The primary user's close made the file clean with the end both of them grew.
  EXPECT_EQ(Word(path, 1060), Word(path, 1636));
  EXPECT_EQ(Word(path, 28), uint32_t(FileSize(path) / 512));
}

// ---------------------------------------------------------------------------------------
// Power-on opens of files that need a check.

int checks = 0;
// Counts the calls and reports success without touching the file, which separates the decision to
// check from what a check does.
int FakeCheck(const char *, bool, DiskMode, uint32_t) {
  checks++;
  return 0;
}
std::vector<int> hintAnswers;
// Records the hint and takes the next answer from the front of the queue. An empty queue answers
// 0, which is OK.
int AnsweringHint(const char *text, int, bool *) {
  hints.push_back(text);
  int a = hintAnswers.empty() ? 0 : hintAnswers.front();
  if (!hintAnswers.empty()) hintAnswers.erase(hintAnswers.begin());
  return a;
}

TEST_F(CowDiskTest, APowerOnOpenOfAnUncleanDiskAsksOrChecksByItsState) {
  // Copies the hooks now installed and replaces only the hint functions, so posts and questions
  // still reach the fixture's. Both hint routes are covered, whichever one the disk layer takes.
  MsgHookTable hooks;
  Msg_GetHooks(&hooks);
  hooks.hint = hooks.hintLocal = AnsweringHint;
  Msg_SetHooks(&hooks);
  static const COWDiskCheckHooks checkHooks = {FakeCheck};
  COWDisk_SetCheckHooks(&checkHooks);
  constexpr int kOK = 0, kCancel = 1;
  // One row for each state of the header, open mode and answer. A dirty disk opened persistently
  // is checked without asking. Cancel on a dirty nonpersistent disk skips the check but still
  // opens it, while Cancel on an inconsistent one refuses the open; OK there opens it unchecked.
  struct Case {
    const char *what;
    uint32_t flags;  // the header's flags (3: clean-capable root, 7: inconsistent, 1: no flag 2)
    bool dirty;      // savedGeneration differs
    DiskMode mode;
    int answer;
    const char *hint;  // a fragment of the hint shown, or NULL when none
    bool checked;
    bool opens;
  } cases[] = {
      {"dirty, writable", 3, true, DISK_MODE_PERSISTENT, kOK, nullptr, true, true},
      {"dirty, nonpersistent, OK", 3, true, DISK_MODE_NONPERSISTENT, kOK, "is nonpersistent. A virtual machine", true, true},
      {"dirty, nonpersistent, Cancel", 3, true, DISK_MODE_NONPERSISTENT, kCancel, "is nonpersistent. A virtual machine", false, true},
      {"inconsistent, writable, OK", 7, false, DISK_MODE_PERSISTENT, kOK, "Press OK to fix the errors", true, true},
      {"inconsistent, nonpersistent, Cancel", 7, false, DISK_MODE_NONPERSISTENT, kCancel, "inconsistent and nonpersistent", false, false},
      {"inconsistent, nonpersistent, OK", 7, false, DISK_MODE_NONPERSISTENT, kOK, "inconsistent and nonpersistent", false, true},
      {"older disk, nonpersistent", 1, false, DISK_MODE_NONPERSISTENT, kOK, "created with an older version of Halvex", true, true},
      {"clean", 3, false, DISK_MODE_PERSISTENT, kOK, nullptr, false, true},
  };
  for (const Case &c : cases) {
    std::string path = P("check.dsk");
    unlink(path.c_str());
    MakeRoot(path, 1, 64, 32, 2048);
    PokeWord(path, 8, c.flags);
    // Any difference counts as dirty, so one more than the generation is enough.
    if (c.dirty) PokeWord(path, 1636, Word(path, 1060) + 1);
    hints.clear();
    hintAnswers = {c.answer};
    checks = 0;
    Msg_Reset(false);
    DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_POWERON | DISK_OPEN_WRITEABLE, c.mode, nullptr);
    EXPECT_EQ(n != nullptr, c.opens) << c.what << ": " << Pending();
    EXPECT_EQ(checks, c.checked ? 1 : 0) << c.what;
    if (c.hint) {
      // Exactly one hint, so the single queued answer was the one used and not the default for an
      // empty queue.
      ASSERT_EQ(hints.size(), 1u) << c.what;
      EXPECT_NE(hints[0].find(c.hint), std::string::npos) << c.what << ": " << hints[0];
    } else {
      EXPECT_TRUE(hints.empty()) << c.what;
    }
    // One row refuses the open, so this call also runs with a null node and relies on Disk_Close
    // accepting it.
    Disk_Close(n);
  }
  COWDisk_SetCheckHooks(nullptr);
}

TEST_F(CowDiskTest, WithoutACheckerAnUncleanDiskOpensButIsNotCalledCleanAtClose) {
  // A table whose function is null, as in a program that has no checker to offer.
  static const COWDiskCheckHooks none = {nullptr};
  COWDisk_SetCheckHooks(&none);
  std::string path = P("unchecked.dsk");
  MakeRoot(path, 1, 64, 32, 2048);
  PokeWord(path, 1636, Word(path, 1060) + 1);
  DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_POWERON | DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(n, nullptr) << Pending();
  Disk_Close(n);
  // The open was writable and the close orderly, yet the mark must stay: making the two words
  // equal would hide that the disk was never checked.
  EXPECT_NE(Word(path, 1060), Word(path, 1636));
  COWDisk_SetCheckHooks(nullptr);
}

}  // namespace

namespace {

TEST_F(CowDiskTest, ARedoLogThatReachesItsLimitEndsTheProcess) {
  // A forked child shares this test's files (a re-executed one would make its own).
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string base = P("base.dsk"), child = P("base.dsk.REDO");
  MakeRoot(base, 16, 64, 32, 16 * 2048);
  ASSERT_TRUE(Disk_CreateChild(child.c_str(), base.c_str(), 0)) << Pending();
  // The statement runs in a forked process. Status 3 means the open failed and 0 means the write
  // returned; the predicate rejects both and accepts any other end, by signal or by status. The
  // empty pattern accepts whatever was printed.
  EXPECT_EXIT(
      {
        DiskNode *n = Disk_Open(child.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
        if (!n) exit(3);
        std::vector<uint8_t> data = Pattern(8192, 6);  // 4 MB of grains
        n->write(n, 0, 8192, data.data());
        exit(0);  // not reached: the limit ends the process first
      },
      [](int status) { return !(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)); },
      "");
  // What the child left behind is a redo log that reached the limit.
  EXPECT_GE(FileSize(child), off_t(4) << 20);
}

}  // namespace

namespace {

TEST_F(CowDiskTest, AHeaderRenewalCutShortBetweenMembersIsCompletedByAWritableOpen) {
  // A renewal rewrites the headers one after another, beginning with member 0. Being one step
  // ahead there is the only gap an interruption can leave with two members, so a writable open may
  // close it. The other gaps are refused, as is a read-only open, which cannot write the missing
  // header.
  struct Case {
    const char *what;
    uint32_t sequence0, sequence1;
    uint32_t flags;
    bool opens;
  } cases[] = {
      {"cut short after member 0", 1, 0, DISK_OPEN_WRITEABLE, true},
      {"the same, opened read-only", 1, 0, 0, false},
      {"member 1 ahead of member 0", 0, 1, DISK_OPEN_WRITEABLE, false},
      {"two renewals apart", 2, 0, DISK_OPEN_WRITEABLE, false},
  };
  for (const Case &c : cases) {
    std::string path = P("renew.dsk");
    char *second = COWFormat_MemberName(path.c_str(), 1);
    std::string m1 = second;
    free(second);
    // Both files go, since a member left from the last case would bring its sequence along.
    unlink(path.c_str());
    unlink(m1.c_str());
    MakeRoot(path, 4192257, 1, 1, 4192257, "ide");
    // What a renewal leaves in a member it reached: the next sequence, a new generation.
    PokeWord(path, 1672, c.sequence0);
    // A fresh disk has sequence 0 and the same generation in both members, so only a member with a
    // nonzero sequence gets a new generation. The amounts 7 and 9 just have to make it differ.
    if (c.sequence0) PokeWord(path, 1060, Word(path, 1060) + 7);
    PokeWord(m1, 1672, c.sequence1);
    if (c.sequence1) PokeWord(m1, 1060, Word(m1, 1060) + 9);
    Msg_Reset(false);
    DiskNode *n = Disk_Open(path.c_str(), c.flags, DISK_MODE_PERSISTENT, nullptr);
    EXPECT_EQ(n != nullptr, c.opens) << c.what << ": " << Pending();
    if (!n) {
      EXPECT_NE(Pending().find("Sanity check on sequence number fails"), std::string::npos) << c.what;
      continue;
    }
    Disk_Close(n);
    // Member 1 has caught up with member 0 in both words. Opening and closing without a write adds
    // no further step, so the sequence is still the one set above.
    EXPECT_EQ(Word(m1, 1672), c.sequence0) << c.what;
    EXPECT_EQ(Word(m1, 1060), Word(path, 1060)) << c.what;
  }
}

}  // namespace

namespace {

TEST_F(CowDiskTest, TheLastMembersMapReachesOverItsWholeShare) {
  // 2047 MB and 1025 MB as "scsi": 512 whole cylinders of 128 x 32 in the second member
  // would map 2097152 of its 2097153 sectors.
  std::string path = P("share.dsk");
  // 4192256 sectors in the first member and 2097153 in the second.
  const uint32_t capacity = 6289409;
  MakeRoot(path, capacity, 1, 1, capacity, "scsi");
  DiskNode *n = OpenRW(path);
  ASSERT_NE(n, nullptr);
  std::vector<uint8_t> data = Pattern(1, 12);
  // The last sector is number 2097152 within the second member, the first one that 512 whole
  // cylinders would leave out. At 16384 sectors for a root entry it needs entry 128, one more than
  // the 128 entries, 0 to 127, that those cylinders fill.
  ASSERT_EQ(n->write(n, capacity - 1, 1, data.data()), DISK_SUCCESS) << Pending();
  Disk_Close(n);
  // Opened again so that the data comes through the map stored in the file and not from anything
  // the writing node still held.
  n = OpenRO(path);
  ASSERT_NE(n, nullptr);
  std::vector<uint8_t> back(512);
  ASSERT_EQ(n->read(n, capacity - 1, 1, back.data()), DISK_SUCCESS);
  EXPECT_EQ(back, data);
  Disk_Close(n);
}

}  // namespace
