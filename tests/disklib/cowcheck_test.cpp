// The consistency checker on a small written image with corruptions poked in at named
// offsets: what it finds, what it repairs, what it refuses, and what it leaves alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disklib/cowcheck.h"
#include "disklib/cowdisk.h"
#include "disklib/cowformat.h"
#include "disklib/disk.h"
#include "foundation/msg.h"
#include "disk_fixture.h"

namespace {

// The recording hooks put what the library says here, and Answer takes its replies from answers.
// Each test pokes words into a closed image, runs the check or an open, then reads both these
// lists and the raw file. SetUp empties all three at its end, so replies must be queued after it
// has run.
std::vector<std::string> hints, questions;
std::vector<int> answers;
int QuietPost(MsgType, const char *, const char *) { return 0; }
int QuietProgress(const char *, int, bool) { return 0; }
int RecordHint(const char *text, int, bool *) {
  hints.push_back(text);
  return 0;
}
int Answer(const char *const *, const char *text) {
  questions.push_back(text);
  // Replies are used up in order. With none queued the answer is 1, which is the refusal, so an
  // unexpected repair question cannot lead to a repair.
  int a = answers.empty() ? 1 : answers.front();
  if (!answers.empty()) answers.erase(answers.begin());
  return a;
}
bool Config(bool defaultValue, const char *key) {
  if (strcmp(key, "cowdisk.useFsync") == 0) return true;
  return defaultValue;
}

// Builds the value byte by byte as little-endian, so the result does not depend on the host's byte
// order. It reads the file itself and not through the library, so it shows what really reached the
// image.
uint32_t Word(const std::string &path, off_t offset) {
  int fd = open(path.c_str(), O_RDONLY);
  // Zeroed so that a failed or short read yields a defined value next to the failed expectation.
  uint8_t b[4] = {};
  EXPECT_EQ(pread(fd, b, 4, offset), 4);
  close(fd);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
// The counterpart of Word: overwrites four bytes in place, without truncating. It is used while no
// node has the image open, so no open node holds an older copy of the word.
void Poke(const std::string &path, off_t offset, uint32_t v) {
  int fd = open(path.c_str(), O_WRONLY);
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  EXPECT_EQ(pwrite(fd, b, 4, offset), 4);
  close(fd);
}
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The image: 32768 sectors, two root entries. Leaf block 0 at sector 5 maps grains at 9
// (disk sector 0) and 41 (disk sector 32); leaf block 1 at 73 maps the grain at 77 (disk
// sector 16384). The file ends at sector 109.
constexpr off_t kRoot0 = 2048, kRoot1 = 2052, kFreeSector = 28, kFlags = 8;
constexpr off_t kGeneration = 1060, kSavedGeneration = 1636;
// Offset of entry j in the leaf block at sector 5, four bytes an entry: Leaf0(1) is 2560 + 4 =
// 2564. It holds only while root entry 0 points to sector 5, which SetUp asserts.
constexpr off_t Leaf0(int j) { return 5 * 512 + 4 * j; }
constexpr uint32_t kFileSectors = 109;

class CowCheckTest : public ::testing::Test {
 protected:
  MsgHookTable saved;
  std::string dir, path;
  // Builds the image that the offsets above describe. The table test also calls this directly for
  // each of its cases, so everything a case may change has to be set again here.
  void SetUp() override {
    DiskFixture_SetMsgHooks(&saved, {.post = QuietPost, .hint = RecordHint,
                                     .progress = QuietProgress, .question = Answer});
    // Static, so the pointer handed over stays valid after SetUp returns.
    static const DiskHooks diskHooks = {Config};
    Disk_SetHooks(&diskHooks);
    dir = DiskFixture_MakeDir("cowcheck_test");
    ASSERT_FALSE(dir.empty());
    path = dir + "/disk.dsk";
    COWDiskParams params = {DISK_KIND_COW, 0, "scsi"};
    ASSERT_TRUE(Disk_Create(path.c_str(), 16, 64, 32, 32768, &params));
    DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
    ASSERT_NE(n, nullptr);
    std::vector<uint8_t> data(512, 0x77);
    // The order of these writes fixes the layout. Sector 0 brings leaf block 5 to 8 and grain 9 to
    // 40, sector 32 the grain 41 to 72, and sector 16384 needs a second leaf block at 73 to 76
    // before its grain at 77 to 108. One written sector allocates a whole grain of 32.
    for (uint32_t s : {0u, 32u, 16384u}) ASSERT_EQ(n->write(n, s, 1, data.data()), DISK_SUCCESS);
    Disk_Close(n);
    // If the allocator ever places blocks differently, these stop the test here, before a poke
    // lands on some other word and fails in a confusing way.
    ASSERT_EQ(Word(path, kRoot0), 5u);
    ASSERT_EQ(Word(path, kRoot1), 73u);
    ASSERT_EQ(Word(path, Leaf0(1)), 41u);
    ASSERT_EQ(Word(path, kFreeSector), kFileSectors);
    hints.clear();
    questions.clear();
    answers.clear();
    Msg_Reset(false);
  }
  void TearDown() override {
    DiskFixture_Restore(saved, dir);
    Msg_Reset(false);
  }
};

// The table sets out the rule for errors: unambiguous ones with no hole beside them lead to a
// question and, on yes, a repair. A hole beside an error, or any ambiguous error, fails with no
// question and leaves the poked word alone. A hole with no error passes.
TEST_F(CowCheckTest, CorruptionsAreFoundAndOnlyUnambiguousOnesRepaired) {
  // The reply is the index of the chosen button, so 0 accepts the repair.
  constexpr int kYes = 0, kNo = 1;
  constexpr off_t kWhole = -1;
  struct Word2 {
    off_t offset;
    uint32_t value;
  };
  struct Case {
    const char *what;
    std::vector<Word2> pokes;
    off_t truncateTo;  // sectors, or kWhole
    int answer;
    int result;
    // Expected counts. Entry 2 set to 6 falls in its own leaf block, 5 to 8: one unambiguous
    // error. Entry 2 set to 9 shares the grain of entry 0: two ambiguous ones, as both users
    // count. Entry 1 set to 6 also leaves 41 to 72 unreferenced, which adds a hole.
    uint32_t unambiguous, ambiguous, holes;
    bool asked;
    std::vector<Word2> after;  // words the check must have left (repairs, the clean mark)
    int last;                  // the first byte of disk sector 16384 afterwards (-1: not read)
  } cases[] = {
      {"a sound image", {}, kWhole, kYes, 0, 0, 0, 0, false, {{kFlags, 3}}, 0x77},
      {"an inconsistent flag", {{kFlags, 3 | 4}}, kWhole, kYes, 0, 0, 0, 0, false, {{kFlags, 3}}, 0x77},
      {"a wrong freeSector", {{kFreeSector, 50}}, kWhole, kYes, 0, 0, 0, 0, false, {{kFreeSector, kFileSectors}}, 0x77},
      {"a lost grain alone: a hole that stays", {{Leaf0(1), 0}}, kWhole, kYes, 0, 0, 0, 1, false,
       {{kFlags, 3}, {kFreeSector, kFileSectors}}, 0x77},
      {"a grain inside its own leaf block", {{Leaf0(2), 6}}, kWhole, kYes, 0, 1, 0, 0, true, {{Leaf0(2), 0}}, 0x77},
      {"the same, repair refused", {{Leaf0(2), 6}}, kWhole, kNo, -1, 1, 0, 0, true, {{Leaf0(2), 6}}, -1},
      {"a grain past the end", {{Leaf0(5), 500}}, kWhole, kYes, 0, 1, 0, 0, true, {{Leaf0(5), 0}}, 0x77},
      {"a leaf block in the header", {{Leaf0(7), 2}}, kWhole, kYes, 0, 1, 0, 0, true, {{Leaf0(7), 0}}, 0x77},
      {"the last grain cut off by the end", {}, 77, kYes, 0, 1, 0, 0, true, {{73 * 512, 0}, {kFreeSector, 77}}, 0},
      {"a leaf table past the end", {}, 73, kYes, 0, 1, 0, 0, true, {{kRoot1, 0}, {kFreeSector, 73}}, 0},
      {"a lost grain: a hole beside an error", {{Leaf0(1), 6}}, kWhole, kYes, -1, 1, 0, 1, false, {{Leaf0(1), 6}}, -1},
      {"a leaf block past the end, a hole before", {{kRoot1, 2000}}, kWhole, kYes, -1, 1, 0, 1, false,
       {{kRoot1, 2000}}, -1},
      {"a grain used twice", {{Leaf0(2), 9}}, kWhole, kYes, -1, 0, 2, 0, false, {{Leaf0(2), 9}}, -1},
      {"a grain over a leaf block", {{Leaf0(3), 73}}, kWhole, kYes, -1, 0, 2, 0, false, {{Leaf0(3), 73}}, -1},
  };
  for (const Case &c : cases) {
    // A fresh image per case (the fixture's last one is removed by the fixture).
    TearDown();
    SetUp();
    for (const Word2 &p : c.pokes) Poke(path, p.offset, p.value);
    if (c.truncateTo != kWhole) ASSERT_EQ(truncate(path.c_str(), c.truncateTo * 512), 0) << c.what;
    // Has to follow SetUp, which clears the queue. In cases that expect no question the reply
    // simply stays unused.
    answers = {c.answer};
    COWCheckFindings f = {};
    EXPECT_EQ(COWDisk_Check(path.c_str(), 0, false, DISK_MODE_PERSISTENT, false, &f), c.result) << c.what;
    EXPECT_EQ(f.unambiguous, c.unambiguous) << c.what;
    EXPECT_EQ(f.ambiguous, c.ambiguous) << c.what;
    EXPECT_EQ(f.holes, c.holes) << c.what;
    EXPECT_EQ(!questions.empty(), c.asked) << c.what;
    // For refused and failed cases this holds the poked value, which proves that the check did not
    // touch the entry. For repaired ones it is zero, an unmapped entry.
    for (const Word2 &w : c.after) EXPECT_EQ(Word(path, w.offset), w.value) << c.what << " at " << w.offset;
    if (c.result == 0) {
      // A passed file opens without a further check and reads.
      COWDiskHeader h;
      ASSERT_TRUE(COWDisk_ReadHeader(path.c_str(), &h)) << c.what;
      struct stat sb;
      // The size is taken after the check, so the truncated cases are judged by the length they
      // have now.
      ASSERT_EQ(stat(path.c_str(), &sb), 0);
      EXPECT_FALSE(COWDisk_NeedsCheck(&h, path.c_str(), uint64_t(sb.st_size))) << c.what;
      DiskNode *n = Disk_Open(path.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
      ASSERT_NE(n, nullptr) << c.what;
      std::vector<uint8_t> back(512);
      EXPECT_EQ(n->read(n, 16384, 1, back.data()), DISK_SUCCESS) << c.what;
      // Where truncation cost the grain or its leaf block, the repaired entry is zero and the
      // sector reads as zeros. In the other passed cases the grain at 77 is untouched and still
      // gives 0x77.
      EXPECT_EQ(back[0], c.last) << c.what;
      Disk_Close(n);
    }
  }
}

// Three signs of trouble are set at once, and a single check must clear them all without asking
// for a new generation: the saved one is brought up to the current one, not the other way round.
TEST_F(CowCheckTest, APassedFileIsMarkedConsistentWithoutMovingItsGeneration) {
  uint32_t generation = Word(path, kGeneration);
  Poke(path, kFlags, 3 | 4);                     // marked inconsistent
  Poke(path, kFreeSector, 50);                   // a stale end of file
  Poke(path, kSavedGeneration, generation - 1);  // an unclean close
  // A grain appended just before a crash, its leaf entry never written: a hole at the end.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  // Exactly one grain of 32 sectors, so the appended space is 109 to 140 and nothing refers to it.
  std::vector<uint8_t> grain(32 * 512, 0x55);
  ASSERT_EQ(write(fd, grain.data(), grain.size()), ssize_t(grain.size()));
  close(fd);
  COWCheckFindings f = {};
  ASSERT_EQ(COWDisk_Check(path.c_str(), 0, false, DISK_MODE_PERSISTENT, false, &f), 0) << Msg_GetMessages();
  EXPECT_EQ(f.holes, 1u);
  EXPECT_TRUE(f.marked);
  EXPECT_EQ(Word(path, kFlags), 3u);
  // The end of file follows the real length, 109 + 32 = 141, so the hole stays in the file and
  // later grains go behind it.
  EXPECT_EQ(Word(path, kFreeSector), kFileSectors + 32);
  EXPECT_EQ(Word(path, kGeneration), generation);
  EXPECT_EQ(Word(path, kSavedGeneration), generation);
}

// In nonpersistent mode the check returns 0 despite the error it counts. The user gets one hint
// and no question, since no repair could be stored.
TEST_F(CowCheckTest, AFileThatMayNotBeWrittenIsReportedAndLeftAsItIs) {
  Poke(path, Leaf0(2), 6);
  Poke(path, kSavedGeneration, Word(path, kGeneration) + 1);
  std::string before = Slurp(path);
  COWCheckFindings f = {};
  EXPECT_EQ(COWDisk_Check(path.c_str(), 0, false, DISK_MODE_NONPERSISTENT, false, &f), 0);
  EXPECT_EQ(f.unambiguous, 1u);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_NE(hints[0].find("has unambiguous errors"), std::string::npos) << hints[0];
  EXPECT_TRUE(questions.empty());
  // Compares the whole file, so neither a repair nor an update of the header marks can slip
  // through.
  EXPECT_EQ(Slurp(path), before);
}

// The first half has only the unclean mark, so the open succeeds. The second adds a grain used
// twice, and the open must return null with the checker's message.
TEST_F(CowCheckTest, APowerOnOpenChecksAnUncleanDiskAndStopsAtAnAmbiguousOne) {
  uint32_t generation = Word(path, kGeneration);
  Poke(path, kSavedGeneration, generation + 1);
  DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_POWERON | DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(n, nullptr) << Msg_GetMessages();
  Disk_Close(n);
  EXPECT_EQ(Word(path, kSavedGeneration), generation);
  // The open and close above left both generations equal, so the mark must be set again for the
  // second open.
  Poke(path, kSavedGeneration, generation + 1);
  Poke(path, Leaf0(2), 9);
  Msg_Reset(false);
  EXPECT_EQ(Disk_Open(path.c_str(), DISK_OPEN_POWERON | DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr), nullptr);
  EXPECT_NE(std::string(Msg_GetMessages()).find("ambiguous errors"), std::string::npos) << Msg_GetMessages();
}

// The order is by position in the file, not on the disk: disk sector 64 comes last because its
// grain was allocated last.
TEST_F(CowCheckTest, TheGrainIteratorWalksTheFileFrontToBack) {
  // One more grain, written last: at the end of the file but between others on the disk.
  DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(n, nullptr);
  std::vector<uint8_t> data(512, 0x66);
  // Sector 64 belongs to entry 2 of leaf block 0, which exists already, so only a grain is added,
  // at the old end of file, 109.
  ASSERT_EQ(n->write(n, 64, 1, data.data()), DISK_SUCCESS);
  Disk_Close(n);
  DiskNode *m = COWDisk_Open(path.c_str(), 0, 0, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(m, nullptr);
  // COWDisk_Open has two results that are not a usable node, null and DISK_NODE_FAILED, so both
  // are ruled out before m is used.
  ASSERT_NE(m, DISK_NODE_FAILED);
  COWGrainIterator *it = nullptr;
  ASSERT_TRUE(COWDisk_CreateGrainIterator(m, &it)) << Msg_GetMessages();
  EXPECT_EQ(COWDisk_GrainCount(it), 4u);
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 9}, {32, 41}, {16384, 77}, {64, kFileSectors}};
  // The second pass proves that a rewind after reaching the end gives the same grains again.
  for (int pass = 0; pass < 2; pass++) {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    uint32_t disk, count, file;
    while (COWDisk_NextGrain(m, it, &disk, &count, &file)) {
      EXPECT_EQ(count, 32u);
      seen.push_back({disk, file});
    }
    EXPECT_EQ(seen, expected) << "pass " << pass;
    COWDisk_RewindGrains(it);
  }
  COWDisk_FreeGrainIterator(it);
  // A leaf entry outside the file stops the walk with a message instead of yielding it.
  m->close(m);
  Poke(path, Leaf0(4), 5000);
  m = COWDisk_Open(path.c_str(), 0, 0, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m, DISK_NODE_FAILED);
  Msg_Reset(false);
  // The bad entry, 5000 in a file of 141 sectors, already makes the creation fail, so no grain is
  // handed out at all.
  EXPECT_FALSE(COWDisk_CreateGrainIterator(m, &it));
  EXPECT_NE(std::string(Msg_GetMessages()).find("Unable to read 2nd-level block."), std::string::npos)
      << Msg_GetMessages();
  m->close(m);
}

TEST_F(CowCheckTest, EveryMemberOfAMultiFileDiskIsChecked) {
  // Three members of at most 2047 MB of disk each; a grain in the second.
  std::string big = dir + "/big.dsk";
  COWDiskParams params = {DISK_KIND_COW, 0, "scsi"};
  // 653 * 255 * 63 is 10490445 sectors. At 2047 * 2048 = 4192256 a member, that takes two full
  // members and a shorter third.
  ASSERT_TRUE(Disk_Create(big.c_str(), 653, 255, 63, 653 * 255 * 63, &params)) << Msg_GetMessages();
  char *second = COWFormat_MemberName(big.c_str(), 1);
  ASSERT_NE(second, nullptr);
  // Copied into a string at once so that the allocated name can be freed before any later
  // assertion leaves the test.
  std::string member = second;
  free(second);
  DiskNode *n = Disk_Open(big.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(n, nullptr) << Msg_GetMessages();
  std::vector<uint8_t> data(512, 0x42);
  // Sector 7 of the second member, which makes that member allocate its first leaf block and a
  // grain under entry 0. Entry 1 stays free for the poke.
  ASSERT_EQ(n->write(n, 2047 * 2048 + 7, 1, data.data()), DISK_SUCCESS);
  Disk_Close(n);
  COWDiskHeader h;
  ASSERT_TRUE(COWDisk_ReadHeader(member.c_str(), &h));
  // The root table rounded up to whole sectors. In the small image, two entries are 8 bytes, (8 +
  // 511) / 512 = 1 sector, so data starts at 4 + 1 = 5.
  const uint32_t dataStart = h.rootOffset + (h.rootEntries * 4 + 511) / 512;
  const off_t leafEntry1 = off_t(dataStart) * 512 + 4;  // root entry 0's leaf block is the first block
  ASSERT_EQ(Word(member, off_t(h.rootOffset) * 512), dataStart);
  EXPECT_EQ(BigCOWDisk_Check(big.c_str(), false, DISK_MODE_PERSISTENT, false), 0) << Msg_GetMessages();
  // A grain inside its own leaf block in the second member: found there and repaired.
  Poke(member, leafEntry1, dataStart + 1);
  answers = {0};
  questions.clear();
  EXPECT_EQ(BigCOWDisk_Check(big.c_str(), false, DISK_MODE_PERSISTENT, false), 0) << Msg_GetMessages();
  // One question for the whole disk: the other members raised none.
  EXPECT_EQ(questions.size(), 1u);
  EXPECT_EQ(Word(member, leafEntry1), 0u);
  // Refused, the member fails the whole disk; a missing member too.
  Poke(member, leafEntry1, dataStart + 1);
  answers = {1};
  EXPECT_EQ(BigCOWDisk_Check(big.c_str(), false, DISK_MODE_PERSISTENT, false), -1);
  ASSERT_EQ(unlink(member.c_str()), 0);
  Msg_Reset(false);
  EXPECT_EQ(BigCOWDisk_Check(big.c_str(), false, DISK_MODE_PERSISTENT, false), -1);
  EXPECT_NE(std::string(Msg_GetMessages()).find(member), std::string::npos) << Msg_GetMessages();
}

}  // namespace
