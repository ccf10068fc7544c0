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
#include "disklib/disk.h"
#include "foundation/msg.h"

namespace {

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
  int a = answers.empty() ? 1 : answers.front();
  if (!answers.empty()) answers.erase(answers.begin());
  return a;
}
bool Config(bool defaultValue, const char *key) {
  if (strcmp(key, "cowdisk.useFsync") == 0) return true;
  return defaultValue;
}

uint32_t Word(const std::string &path, off_t offset) {
  int fd = open(path.c_str(), O_RDONLY);
  uint8_t b[4] = {};
  EXPECT_EQ(pread(fd, b, 4, offset), 4);
  close(fd);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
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
constexpr off_t Leaf0(int j) { return 5 * 512 + 4 * j; }
constexpr uint32_t kFileSectors = 109;

class CowCheckTest : public ::testing::Test {
 protected:
  MsgHookTable saved;
  std::string dir, path;
  void SetUp() override {
    Msg_GetHooks(&saved);
    MsgHookTable hooks = saved;
    hooks.post = hooks.postLocal = QuietPost;
    hooks.hint = hooks.hintLocal = RecordHint;
    hooks.question = hooks.questionLocal = Answer;
    hooks.progress = QuietProgress;
    Msg_SetHooks(&hooks);
    static const DiskHooks diskHooks = {Config};
    Disk_SetHooks(&diskHooks);
    char tmpl[] = "/tmp/cowcheck_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/disk.dsk";
    COWDiskParams params = {DISK_KIND_COW, 0, "scsi"};
    ASSERT_TRUE(Disk_Create(path.c_str(), 16, 64, 32, 32768, &params));
    DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
    ASSERT_NE(n, nullptr);
    std::vector<uint8_t> data(512, 0x77);
    for (uint32_t s : {0u, 32u, 16384u}) ASSERT_EQ(n->write(n, s, 1, data.data()), DISK_SUCCESS);
    Disk_Close(n);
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
    Disk_SetHooks(nullptr);
    Msg_SetHooks(&saved);
    Msg_Reset(false);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
};

TEST_F(CowCheckTest, CorruptionsAreFoundAndOnlyUnambiguousOnesRepaired) {
  constexpr int kYes = 0, kNo = 1;
  struct Poke2 {
    off_t offset;
    uint32_t value;
  };
  struct Case {
    const char *what;
    std::vector<Poke2> pokes;
    int answer;
    int result;
    uint32_t unambiguous, ambiguous, holes;
    bool asked;
    off_t cleared;  // an entry the repair must have set to 0, or -1
  } cases[] = {
      {"a sound image", {}, kYes, 0, 0, 0, 0, false, -1},
      {"a grain inside its own leaf block", {{Leaf0(2), 6}}, kYes, 0, 1, 0, 0, true, Leaf0(2)},
      {"the same, repair refused", {{Leaf0(2), 6}}, kNo, -1, 1, 0, 0, true, -1},
      {"a grain past the end", {{Leaf0(5), 500}}, kYes, 0, 1, 0, 0, true, Leaf0(5)},
      {"a leaf block in the header", {{Leaf0(7), 2}}, kYes, 0, 1, 0, 0, true, Leaf0(7)},
      {"a lost grain: a hole beside an error", {{Leaf0(1), 6}}, kYes, -1, 1, 0, 1, false, -1},
      {"a leaf block past the end", {{kRoot1, 2000}}, kYes, -1, 1, 0, 1, false, -1},
      {"a grain used twice", {{Leaf0(2), 9}}, kYes, -1, 0, 2, 0, false, -1},
      {"a grain over a leaf block", {{Leaf0(3), 73}}, kYes, -1, 0, 2, 0, false, -1},
  };
  for (const Case &c : cases) {
    // A fresh image per case (the fixture's last one is removed by the fixture).
    TearDown();
    SetUp();
    for (const Poke2 &p : c.pokes) Poke(path, p.offset, p.value);
    answers = {c.answer};
    COWCheckFindings f = {};
    EXPECT_EQ(COWDisk_Check(path.c_str(), 0, false, DISK_MODE_PERSISTENT, false, &f), c.result) << c.what;
    EXPECT_EQ(f.unambiguous, c.unambiguous) << c.what;
    EXPECT_EQ(f.ambiguous, c.ambiguous) << c.what;
    EXPECT_EQ(f.holes, c.holes) << c.what;
    EXPECT_EQ(!questions.empty(), c.asked) << c.what;
    if (c.cleared >= 0) {
      EXPECT_EQ(Word(path, c.cleared), 0u) << c.what;
    }
    // Whatever was refused keeps its bytes; a passed file opens and reads.
    if (c.result != 0) {
      for (const Poke2 &p : c.pokes) EXPECT_EQ(Word(path, p.offset), p.value) << c.what;
    } else {
      DiskNode *n = Disk_Open(path.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
      ASSERT_NE(n, nullptr) << c.what;
      std::vector<uint8_t> back(512);
      EXPECT_EQ(n->read(n, 16384, 1, back.data()), DISK_SUCCESS) << c.what;
      EXPECT_EQ(back[0], 0x77) << c.what;
      Disk_Close(n);
    }
  }
}

TEST_F(CowCheckTest, APassedFileIsMarkedConsistentWithoutMovingItsGeneration) {
  uint32_t generation = Word(path, kGeneration);
  Poke(path, kFlags, 3 | 4);                     // marked inconsistent
  Poke(path, kFreeSector, 50);                   // a stale end of file
  Poke(path, kSavedGeneration, generation - 1);  // an unclean close
  // A grain appended just before a crash, its leaf entry never written: a hole at the end.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  std::vector<uint8_t> grain(32 * 512, 0x55);
  ASSERT_EQ(write(fd, grain.data(), grain.size()), ssize_t(grain.size()));
  close(fd);
  COWCheckFindings f = {};
  ASSERT_EQ(COWDisk_Check(path.c_str(), 0, false, DISK_MODE_PERSISTENT, false, &f), 0) << Msg_GetMessages();
  EXPECT_EQ(f.holes, 1u);
  EXPECT_TRUE(f.marked);
  EXPECT_EQ(Word(path, kFlags), 3u);
  EXPECT_EQ(Word(path, kFreeSector), kFileSectors + 32);
  EXPECT_EQ(Word(path, kGeneration), generation);
  EXPECT_EQ(Word(path, kSavedGeneration), generation);
}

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
  EXPECT_EQ(Slurp(path), before);
}

TEST_F(CowCheckTest, APowerOnOpenChecksAnUncleanDiskAndStopsAtAnAmbiguousOne) {
  uint32_t generation = Word(path, kGeneration);
  Poke(path, kSavedGeneration, generation + 1);
  DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_POWERON | DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(n, nullptr) << Msg_GetMessages();
  Disk_Close(n);
  EXPECT_EQ(Word(path, kSavedGeneration), generation);
  Poke(path, kSavedGeneration, generation + 1);
  Poke(path, Leaf0(2), 9);
  Msg_Reset(false);
  EXPECT_EQ(Disk_Open(path.c_str(), DISK_OPEN_POWERON | DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr), nullptr);
  EXPECT_NE(std::string(Msg_GetMessages()).find("ambiguous errors"), std::string::npos) << Msg_GetMessages();
}

}  // namespace
