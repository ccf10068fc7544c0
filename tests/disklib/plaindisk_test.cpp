// Plain disks: the descriptor text both ways, hostile descriptors, opening through the
// disk layer, transfers across extent boundaries with the range check, and creation of
// descriptors and extent files (regular files only).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "disklib/disk.h"
#include "disklib/plaindisk.h"
#include "disklib/rawdisk.h"
#include "foundation/file.h"
#include "foundation/msg.h"
#include "disk_fixture.h"

namespace {

// The hooks below are plain functions without a context argument, so what they record has to live
// at namespace scope. PlainDiskTest::SetUp empties it; tests without that fixture must clear what
// they use.
std::vector<std::string> posts, questions;
std::vector<int> questionAnswers;
int progressCalls = 0;

int RecordPost(MsgType, const char *, const char *text) {
  posts.push_back(text);
  return 0;
}
// Answers are button indexes taken from the front of questionAnswers. With the script used up the
// answer is 0, the first button: that means Yes for an overwrite question, where 1 means No. In
// the range question 1 means Ignore all.
int ScriptedQuestion(const char *const *, const char *text) {
  questions.push_back(text);
  if (questionAnswers.empty()) return 0;
  int a = questionAnswers.front();
  questionAnswers.erase(questionAnswers.begin());
  return a;
}
int RecordProgress(const char *, int, bool) {
  progressCalls++;
  return 0;
}
// NoLocking reads this at each lookup, so a test can turn locking on after SetUp has installed the
// hooks.
bool lockingOn = false;
int QuietHint(const char *, int, bool *) { return 0; }
// Despite its name it reports locking as on when lockingOn is set. Network disks are kept off, and
// other keys keep the default the caller passes in.
bool NoLocking(bool defaultValue, const char *key) {
  if (strcmp(key, "disk.locking") == 0) return lockingOn;
  if (strcmp(key, "disk.enableNetdisk") == 0) return false;
  return defaultValue;
}

// A file that cannot be opened comes back as an empty string, just like an empty file, so callers
// compare sizes or contents.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Truncates and rewrites in place. The stream is flushed and closed on return, so the file can be
// opened by name right afterwards.
void Spit(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}
// A file of n sectors, sector i filled with the byte seed + i.
void MakeSectors(const std::string &path, uint32_t n, uint8_t seed) {
  std::string data;
  // The fill byte wraps at 256: with seed 0x50, sector 308 holds 0x50 + 308 = 388, which is 0x84
  // as a byte.
  for (uint32_t i = 0; i < n; i++) data.append(512, char(seed + i));
  Spit(path, data);
}

class PlainDiskTest : public ::testing::Test {
 protected:
  // The message hooks as they were before SetUp; TearDown hands them back through
  // DiskFixture_Restore, along with the directory.
  MsgHookTable saved;
  std::string dir;
  void SetUp() override {
    DiskFixture_SetMsgHooks(&saved, {.post = RecordPost, .hint = QuietHint,
                                     .progress = RecordProgress, .question = ScriptedQuestion});
    lockingOn = false;
    // Static because Disk_SetHooks is given its address, which has to stay valid after SetUp
    // returns.
    static const DiskHooks diskHooks = {NoLocking};
    Disk_SetHooks(&diskHooks);
    posts.clear();
    questions.clear();
    questionAnswers.clear();
    progressCalls = 0;
    // Text left pending by an earlier test could satisfy a later search for a message, so it is
    // dropped here and again in TearDown.
    Msg_Reset(false);
    dir = DiskFixture_MakeDir("plaindisk_test");
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with an
    // empty directory name and writes to the root.
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    DiskFixture_Restore(saved, dir);
    Msg_Reset(false);
  }
  std::string P(const std::string &name) const { return dir + "/" + name; }
  // Msg_GetMessages may return null, which std::string cannot be built from; that case becomes an
  // empty string.
  std::string Pending() const { return Msg_GetMessages() ? Msg_GetMessages() : ""; }
};

// ---------------------------------------------------------------------------------------
// The descriptor text.

TEST(PlainDescriptorTest, WriterProducesTheExactTextAndTheReaderTakesItBack) {
  // The numbers agree with each other: 1024 * 16 * 63 = 1032192 sectors, split into two extents of
  // 516096. The descriptor is put together from stack memory and so is not given to
  // PlainDisk_FreeDescriptor, unlike the one the parser fills.
  PlainDiskDescriptor d = {};
  d.cylinders = 1024;
  d.heads = 16;
  d.sectors = 63;
  d.capacity = 1032192;
  strcpy(d.driveType, "ide");
  PlainDiskParams params = {};
  params.kind = DISK_KIND_PLAIN;
  params.count = 2;
  char a[] = "/vm/disk1.dat", b[] = "/dev/hda2";
  // The fields are file, first sector, sector count, readOnly, allocate, create, copyFromDevice
  // and source device. Of the flags just readOnly reaches the text, as RDONLY instead of ACCESS;
  // allocate and create matter during creation.
  params.extents[0] = {a, 0, 516096, 0, 1, 1, 0, nullptr};
  params.extents[1] = {b, 516096, 516096, 1, 0, 0, 0, nullptr};
  d.params = &params;
  char *text = PlainDisk_FormatDescriptor(&d);
  ASSERT_NE(text, nullptr);
  const char *golden =
      "DRIVETYPE      ide\n"
      "CYLINDERS   1024\n"
      "HEADS         16\n"
      "SECTORS       63\n"
      "CAPACITY  1032192\n"
      "ACCESS \"/vm/disk1.dat\" 0 516096\n"
      "RDONLY \"/dev/hda2\" 516096 516096\n";
  EXPECT_STREQ(text, golden);

  PlainDiskDescriptor back;
  ASSERT_EQ(PlainDisk_ParseDescriptor(text, strlen(text), &back), PLAINDISK_PARSE_OK);
  EXPECT_EQ(back.cylinders, 1024u);
  EXPECT_EQ(back.heads, 16u);
  EXPECT_EQ(back.sectors, 63u);
  EXPECT_EQ(back.capacity, 1032192u);
  EXPECT_TRUE(back.hasCapacity);
  EXPECT_STREQ(back.driveType, "ide");
  ASSERT_EQ(back.params->count, 2u);
  EXPECT_STREQ(back.params->extents[0].file, "/vm/disk1.dat");
  EXPECT_EQ(back.params->extents[0].readOnly, 0);
  EXPECT_EQ(back.params->extents[1].firstSector, 516096u);
  EXPECT_EQ(back.params->extents[1].sectorCount, 516096u);
  EXPECT_EQ(back.params->extents[1].readOnly, 1);
  EXPECT_STREQ(back.params->driveType, "ide");
  PlainDisk_FreeDescriptor(&back);
  free(text);

  // A name the reader could not take back whole is refused.
  char quoted[] = "a\"b";
  params.extents[1].file = quoted;
  EXPECT_EQ(PlainDisk_FormatDescriptor(&d), nullptr);
}

// The lines mix tabs, runs of blanks, a carriage return, quoted and bare names, and put extents
// ahead of the geometry. Extents keep the order of their lines and are not sorted: the one at
// sector 100 stays ahead of the one at sector 7.
TEST(PlainDescriptorTest, ReaderTakesHandWrittenLinesInAnyOrder) {
  const char *text =
      "# made by hand\n"
      "\n"
      "RDONLY\tplain.img 100\n"
      "SECTORS 63\r\n"
      "ACCESS \"name with blanks\"  7 3  \n"
      "HEADS 15x\n"
      "CYLINDERS 20\n"
      "DRIVETYPE scsi\n";
  PlainDiskDescriptor d;
  ASSERT_EQ(PlainDisk_ParseDescriptor(text, strlen(text), &d), PLAINDISK_PARSE_OK);
  // There is no CAPACITY line, and hasCapacity is how a caller tells that from a capacity that was
  // written down.
  EXPECT_FALSE(d.hasCapacity);
  EXPECT_EQ(d.heads, 15u);  // the text after the number is not part of it
  EXPECT_EQ(d.cylinders, 20u);
  EXPECT_STREQ(d.driveType, "scsi");
  ASSERT_EQ(d.params->count, 2u);
  EXPECT_STREQ(d.params->extents[0].file, "plain.img");
  EXPECT_EQ(d.params->extents[0].firstSector, 100u);
  EXPECT_EQ(d.params->extents[0].sectorCount, 0u);  // the whole file
  EXPECT_EQ(d.params->extents[0].readOnly, 1);
  EXPECT_STREQ(d.params->extents[1].file, "name with blanks");
  EXPECT_EQ(d.params->extents[1].firstSector, 7u);
  EXPECT_EQ(d.params->extents[1].sectorCount, 3u);
  PlainDisk_FreeDescriptor(&d);
}

// Gives 10 * 16 * 63 = 10080 sectors. The drive line can be swapped to test that key alone, and
// callers append further lines, including repeats of the same keywords.
std::string Header(const char *drive = "DRIVETYPE ide\n") {
  return std::string(drive) + "CYLINDERS 10\nHEADS 16\nSECTORS 63\n";
}
std::string Extents(int n) {
  std::string s;
  // The extents are 10 sectors long and follow one another without gaps (f0 at 0, f1 at 10), so
  // their number is the one thing that can be wrong.
  for (int i = 0; i < n; i++) s += "ACCESS f" + std::to_string(i) + " " + std::to_string(i * 10) + " 10\n";
  return s;
}

TEST(PlainDescriptorTest, HostileDescriptorsAreRefusedWithTheirReason) {
  struct Case {
    const char *what;
    // A std::string with its own length, since one case carries a NUL byte: "ACCESS f\0 0 1\n" is
    // 14 bytes, and strlen would stop after 8.
    std::string text;
    // PLAINDISK_PARSE_BAD_RANGE is for numbers that are readable one by one but whose sum or
    // product leaves the 32-bit range; a single number that is too large is
    // PLAINDISK_PARSE_INVALID.
    PlainDiskParseResult expected;
  };
  // Several cases come in pairs around a limit. A line may have 1000 characters without its
  // newline: "ACCESS " is 7, the name 989 and " 0 1" 4. An extent's exclusive end may be 2^32, so
  // 4294967295 + 1 passes and 4294967295 + 2 does not. An overflowing geometry product is accepted
  // when CAPACITY gives the size instead.
  const Case cases[] = {
      {"empty file", "", PLAINDISK_PARSE_INVALID},
      {"only comments", "# a\n\n# b\n", PLAINDISK_PARSE_INVALID},
      {"1000 skipped lines", std::string(1000, '\n') + Header() + Extents(1), PLAINDISK_PARSE_OK},
      {"1001 skipped lines", std::string(1001, '\n') + Header() + Extents(1),
       PLAINDISK_PARSE_INVALID},
      {"line of 1000 characters", Header() + "ACCESS " + std::string(989, 'x') + " 0 1\n",
       PLAINDISK_PARSE_OK},
      {"line of 1001 characters", Header() + "ACCESS " + std::string(990, 'x') + " 0 1\n",
       PLAINDISK_PARSE_INVALID},
      {"a NUL byte", Header() + std::string("ACCESS f\0 0 1\n", 14), PLAINDISK_PARSE_INVALID},
      {"unknown access word", Header() + "WRITE f 0 1\n", PLAINDISK_PARSE_INVALID},
      {"access word only", Header() + "ACCESS f\n", PLAINDISK_PARSE_INVALID},
      {"five fields", Header() + "ACCESS f 0 1 2\n", PLAINDISK_PARSE_INVALID},
      {"unterminated quote", Header() + "ACCESS \"f 0 1\n", PLAINDISK_PARSE_INVALID},
      {"empty quoted name", Header() + "ACCESS \"\" 0 1\n", PLAINDISK_PARSE_INVALID},
      {"negative sector", Header() + "ACCESS f -1 1\n", PLAINDISK_PARSE_INVALID},
      {"sector beyond 32 bits", Header() + "ACCESS f 4294967296 1\n", PLAINDISK_PARSE_INVALID},
      {"huge digit string", Header() + "ACCESS f " + std::string(400, '9') + "\n",
       PLAINDISK_PARSE_INVALID},
      {"extent ending past sector 2^32", Header() + "ACCESS f 4294967295 2\n",
       PLAINDISK_PARSE_BAD_RANGE},
      {"extent ending at sector 2^32", Header() + "ACCESS f 4294967295 1\n", PLAINDISK_PARSE_OK},
      {"cylinders beyond 32 bits", "DRIVETYPE ide\nCYLINDERS 4294967296\nHEADS 1\nSECTORS 1\n",
       PLAINDISK_PARSE_INVALID},
      {"geometry product overflows",
       "DRIVETYPE ide\nCYLINDERS 4294967295\nHEADS 255\nSECTORS 63\n", PLAINDISK_PARSE_BAD_RANGE},
      {"geometry product overflows, capacity given",
       "DRIVETYPE ide\nCYLINDERS 4294967295\nHEADS 255\nSECTORS 63\nCAPACITY 100\n",
       PLAINDISK_PARSE_OK},
      {"16 extents", Header() + Extents(16), PLAINDISK_PARSE_OK},
      {"17 extents", Header() + Extents(17), PLAINDISK_PARSE_TOO_MANY},
      {"no drive type", "CYLINDERS 10\nHEADS 16\nSECTORS 63\n" + Extents(1),
       PLAINDISK_PARSE_NO_DRIVETYPE},
      {"drive type of 8 characters", Header("DRIVETYPE abcdefgh\n"), PLAINDISK_PARSE_INVALID},
      {"drive type of 7 characters", Header("DRIVETYPE abcdefg\n"), PLAINDISK_PARSE_OK},
      {"heads 0", "DRIVETYPE ide\nCYLINDERS 10\nHEADS 0\nSECTORS 63\n", PLAINDISK_PARSE_NO_GEOMETRY},
      {"no sectors", "DRIVETYPE ide\nCYLINDERS 10\nHEADS 16\n", PLAINDISK_PARSE_NO_GEOMETRY},
      {"text after a keyword's number", Header() + "HEADS 16x\nSECTORS 63 sectors\n",
       PLAINDISK_PARSE_OK},
      {"keyword number out of range before text", Header() + "HEADS 4294967296x\n",
       PLAINDISK_PARSE_INVALID},
      {"keyword without a number", Header() + "HEADS x16\n", PLAINDISK_PARSE_INVALID},
      {"keyword repeated without end", Header() + [] {
         std::string s;
         // A few repeats are accepted, as the case with text after the numbers shows; a hundred
         // are not, so the number of keyword lines is bounded.
         for (int i = 0; i < 100; i++) s += "HEADS 16\n";
         return s;
       }(),
       PLAINDISK_PARSE_INVALID},
      {"binary junk", std::string("\x7f" "ELF\x02\x01\x01\n\xff\xfe", 10), PLAINDISK_PARSE_INVALID},
  };
  for (const Case &c : cases) {
    // Left uninitialised on purpose of the check below: a null params after a refusal must have
    // been stored by the parser. That also lets PlainDisk_FreeDescriptor be called after a failed
    // parse.
    PlainDiskDescriptor d;
    EXPECT_EQ(PlainDisk_ParseDescriptor(c.text.data(), c.text.size(), &d), c.expected) << c.what;
    if (c.expected == PLAINDISK_PARSE_OK) {
      ASSERT_NE(d.params, nullptr) << c.what;
    } else {
      EXPECT_EQ(d.params, nullptr) << c.what;
    }
    PlainDisk_FreeDescriptor(&d);
  }
}

// ---------------------------------------------------------------------------------------
// Opening.

TEST_F(PlainDiskTest, OpenCoversTheWholeFileWhenTheCountIsLeftOut) {
  // Twelve sectors match the geometry 1 * 1 * 12, and the ACCESS line gives just a first sector.
  // The open has to fill in the missing count from the file's size, which both getInfo and
  // PlainDisk_GetParams then report.
  MakeSectors(P("a.img"), 12, 0);
  Spit(P("d.pln"), "# comment\nDRIVETYPE ide\nCYLINDERS 1\nHEADS 1\nSECTORS 12\nACCESS " +
                       P("a.img") + " 0\n");
  DiskNode *node = Disk_Open(P("d.pln").c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(node, nullptr) << Pending();
  EXPECT_EQ(node->kind, uint32_t(DISK_KIND_PLAIN));
  EXPECT_EQ(node->capacity, 12u);
  DiskInfo info;
  ASSERT_TRUE(node->getInfo(node, &info));
  EXPECT_EQ(info.plain.extentCount, 1u);
  EXPECT_EQ(info.plain.extents[0].sectorCount, 12u);
  EXPECT_EQ(info.readOnly, 0);
  EXPECT_STREQ(info.driveType, "ide");
  Disk_FreeInfo(&info);
  uint32_t c, h, s, cap;
  // The returned block belongs to the caller and is released with PlainDisk_FreeParams, separately
  // from the node, which still has to be closed.
  PlainDiskParams *p = PlainDisk_GetParams(node, &c, &h, &s, &cap);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->count, 1u);
  EXPECT_EQ(p->extents[0].sectorCount, 12u);
  EXPECT_EQ(cap, 12u);
  PlainDisk_FreeParams(p);
  Disk_Close(node);
}

TEST_F(PlainDiskTest, OpenFailuresNameTheirReason) {
  MakeSectors(P("a.img"), 4, 0);
  // One byte less than a sector, so with the count left out there is not a single whole sector to
  // map.
  Spit(P("short.img"), std::string(511, 'x'));
  std::string tooMany = Header();
  // The extents are contiguous and name an existing file, which leaves the count of 17 as the sole
  // reason to refuse.
  for (int i = 0; i < 17; i++) tooMany += "ACCESS " + P("a.img") + " " + std::to_string(i * 4) + " 4\n";
  struct Case {
    const char *what;
    std::string text;
    // The same missing extent ends differently by flag: with DISK_OPEN_POWERON the open fails at
    // once, without it the disk opens with that extent closed.
    uint32_t flags;
    std::string message;  // empty: the open goes on
  };
  const Case cases[] = {
      {"17 extents", tooMany, 0, "Too many extents.\nA plain disk has a maximum of 16 extents.\n"},
      {"missing drive type", "CYLINDERS 1\nHEADS 1\nSECTORS 4\nACCESS a 0\n", 0,
       "Failed to find DRIVETYPE key in"},
      {"missing geometry", "DRIVETYPE ide\nHEADS 1\nSECTORS 4\nACCESS a 0\n", 0,
       "Disk geometry not specified."},
      {"short extent", Header() + "ACCESS " + P("short.img") + " 0\n", 0,
       "Extent '" + P("short.img") + "' has less than one sector.\n"},
      {"missing extent at power-on", Header() + "RDONLY " + P("gone.img") + " 0 4\n",
       DISK_OPEN_POWERON, "Can't open " + P("gone.img") + " for reading:"},
      {"missing extent otherwise", Header() + "RDONLY " + P("gone.img") + " 0 4\n", 0, ""},
  };
  for (const Case &c : cases) {
    Msg_Reset(false);
    Spit(P("d.pln"), c.text);
    // Three outcomes have to be told apart: a node, DISK_NODE_FAILED for an open that went wrong,
    // and nullptr for a file that is not a descriptor. Testing for null alone would take
    // DISK_NODE_FAILED for a usable node.
    DiskNode *node = PlainDisk_Open(P("d.pln").c_str(), c.flags, DISK_MODE_PERSISTENT, nullptr);
    if (c.message.empty()) {
      ASSERT_NE(node, nullptr) << c.what;
      ASSERT_NE(node, DISK_NODE_FAILED) << c.what << Pending();
      // The closed extent fails its transfers instead of touching another descriptor.
      uint8_t buf[512];
      EXPECT_EQ(node->read(node, 0, 1, buf), DISK_SEEK_FAILED) << c.what;
      Disk_Close(node);
      continue;
    }
    EXPECT_EQ(node, DISK_NODE_FAILED) << c.what;
    EXPECT_NE(Pending().find(c.message), std::string::npos) << c.what << ": " << Pending();
  }
}

// A readable file with other contents gives nullptr, so another disk type may try it, and leaves
// "Invalid format" pending. A file that cannot be opened at all gives DISK_NODE_FAILED, because no
// other type could do better.
TEST_F(PlainDiskTest, FilesThatAreNotDescriptorsAreLeftToOtherTypes) {
  MakeSectors(P("a.img"), 4, 7);
  EXPECT_EQ(PlainDisk_Open(P("a.img").c_str(), 0, DISK_MODE_PERSISTENT, nullptr), nullptr);
  EXPECT_NE(Pending().find("Invalid format"), std::string::npos);
  Msg_Reset(false);
  EXPECT_EQ(PlainDisk_Open(P("none").c_str(), 0, DISK_MODE_PERSISTENT, nullptr), DISK_NODE_FAILED);
  EXPECT_NE(Pending().find("Can't open " + P("none") + " for reading"), std::string::npos);
}

// What Disk_LockFile answers for path in another process (which then lets go).
int LockAnswerInChild(const std::string &path, bool shared) {
  // The child gets a copy of the parent's memory, so the lockingOn value set before the call
  // applies there too. Its answer travels back as the exit status; -1 means the child did not exit
  // normally.
  pid_t pid = fork();
  if (pid == 0) {
    int answer = Disk_LockFile(path.c_str(), path.c_str(), shared);
    if (answer == DISK_LOCK_LOCKED) Disk_UnlockFile(path.c_str(), path.c_str(), true, shared);
    // _exit skips the exit handlers and stream flushing inherited from the parent, which would
    // otherwise write buffered test output twice.
    _exit(answer);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A writable extent is locked exclusively and a RDONLY one shared, which is why b.img admits
// another reader but no writer. Closing the node, or failing part way through the open, has to
// give back the locks already taken, or the files would stay locked for others.
TEST_F(PlainDiskTest, PowerOnLocksEveryExtentAndAFailedOpenReleasesThem) {
  lockingOn = true;
  MakeSectors(P("a.img"), 4, 0);
  MakeSectors(P("b.img"), 4, 0);
  Spit(P("d.pln"), Header() + "ACCESS " + P("a.img") + " 0\nRDONLY " + P("b.img") + " 4\n");
  DiskNode *node = PlainDisk_Open(P("d.pln").c_str(), DISK_OPEN_POWERON, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(node, DISK_NODE_FAILED) << Pending();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(LockAnswerInChild(P("a.img"), true), DISK_LOCK_FAILED);   // write-locked
  EXPECT_EQ(LockAnswerInChild(P("b.img"), true), DISK_LOCK_LOCKED);   // read-locked: shared
  EXPECT_EQ(LockAnswerInChild(P("b.img"), false), DISK_LOCK_FAILED);
  Disk_Close(node);
  EXPECT_EQ(LockAnswerInChild(P("a.img"), false), DISK_LOCK_LOCKED);

  // The second extent is missing: the first one's lock is let go with the failed open.
  Spit(P("d.pln"), Header() + "ACCESS " + P("a.img") + " 0\nACCESS " + P("gone.img") + " 4 4\n");
  EXPECT_EQ(PlainDisk_Open(P("d.pln").c_str(), DISK_OPEN_POWERON, DISK_MODE_PERSISTENT, nullptr),
            DISK_NODE_FAILED);
  EXPECT_NE(Pending().find("Can't open " + P("gone.img") + " for writing"), std::string::npos);
  EXPECT_EQ(LockAnswerInChild(P("a.img"), false), DISK_LOCK_LOCKED);
}

// ---------------------------------------------------------------------------------------
// Transfers.

class PlainDiskIOTest : public PlainDiskTest {
 protected:
  // Stays null if SetUp stops early. TearDown still runs in that case and checks for it.
  DiskNode *node = nullptr;
  // Sectors 0-3 in a.img, 4-5 uncovered, 6-9 in b.img (its sectors 2-5), 10-11 read-only
  // in c.img.
  void SetUp() override {
    PlainDiskTest::SetUp();
    // The seeds make a byte tell its origin: 0x10 to 0x13 is a.img, 0x20 to 0x25 b.img, 0x30 and
    // 0x31 c.img, with the low digit giving the sector inside the file.
    MakeSectors(P("a.img"), 4, 0x10);
    MakeSectors(P("b.img"), 6, 0x20);
    MakeSectors(P("c.img"), 2, 0x30);
    // b.img has six sectors but just four are mapped, so its last two must stay out of reach.
    // c.img has no count and is mapped whole, as disk sectors 10 and 11.
    Spit(P("d.pln"), Header() + "ACCESS " + P("a.img") + " 0 4\nACCESS " + P("b.img") +
                         " 6 4\nRDONLY " + P("c.img") + " 10\n");
    node = Disk_Open(P("d.pln").c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
    ASSERT_NE(node, nullptr) << Pending();
  }
  void TearDown() override {
    // The disk is closed before the base class gives up the directory its files are in.
    if (node) Disk_Close(node);
    PlainDiskTest::TearDown();
  }
};

// A transfer is cut where one extent ends and the next begins, and each piece is addressed from
// the start of its extent. The uncovered sectors 4 and 5 are avoided here.
TEST_F(PlainDiskIOTest, ReadsAndWritesSplitAtExtentBoundaries) {
  std::vector<uint8_t> buf(4 * 512);
  ASSERT_EQ(node->read(node, 2, 2, buf.data()), DISK_SUCCESS);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[512], 0x13);
  // Sector 6 is b.img's first sector: byte 0 of the file.
  ASSERT_EQ(node->read(node, 8, 4, buf.data()), DISK_SUCCESS);
  // Disk sector 8 is 8 - 6 = 2 sectors into b.img, hence 0x22. The third sector read is disk
  // sector 10, the first of c.img, hence 0x30.
  EXPECT_EQ(buf[0], 0x22);
  EXPECT_EQ(buf[512], 0x23);
  EXPECT_EQ(buf[1024], 0x30);
  EXPECT_EQ(buf[1536], 0x31);

  std::vector<uint8_t> pattern(2 * 512);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = uint8_t(i * 7);
  ASSERT_EQ(node->write(node, 8, 2, pattern.data()), DISK_SUCCESS);
  std::string b = Slurp(P("b.img"));
  // The write goes into the existing file in place; its length must not change, though the last
  // two sectors are outside the extent.
  ASSERT_EQ(b.size(), 6u * 512);
  EXPECT_EQ(memcmp(b.data() + 2 * 512, pattern.data(), pattern.size()), 0);
  EXPECT_EQ(uint8_t(b[4 * 512]), 0x24);  // untouched after the range
}

TEST_F(PlainDiskIOTest, VectoredTransfersCrossExtentsInsideAnIovec) {
  // Sectors 8-11 run from b.img into c.img, through iovecs that straddle sector and
  // extent boundaries.
  std::vector<uint8_t> whole(4 * 512);
  // The lengths add up to 700 + 1000 + 348 = 2048 bytes, four sectors. The change from b.img to
  // c.img comes at byte 1024, inside the second iovec, so that buffer has to be split between two
  // files.
  struct iovec iov[3] = {{whole.data(), 700}, {whole.data() + 700, 1000}, {whole.data() + 1700, 348}};
  // The fields are first sector, sector count, byte count, number of iovecs and the iovecs. The
  // byte count must agree both with the sectors and with the sum of the iovec lengths.
  DiskRWRequest req = {8, 4, 4 * 512, 3, iov};
  ASSERT_EQ(node->rwv(node, &req, false), DISK_SUCCESS);
  EXPECT_EQ(whole[0], 0x22);
  EXPECT_EQ(whole[699], 0x23);
  EXPECT_EQ(whole[1023], 0x23);
  EXPECT_EQ(whole[1024], 0x30);
  EXPECT_EQ(whole[2047], 0x31);

  std::vector<uint8_t> data(3 * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13 + 1);
  // 100 + 1436 bytes make three sectors, written to disk sectors 1 to 3, the rest of a.img.
  // Neither iovec is a whole number of sectors.
  struct iovec wiov[2] = {{data.data(), 100}, {data.data() + 100, data.size() - 100}};
  DiskRWRequest wreq = {1, 3, uint32_t(data.size()), 2, wiov};
  ASSERT_EQ(node->rwv(node, &wreq, true), DISK_SUCCESS);
  std::string a = Slurp(P("a.img"));
  EXPECT_EQ(memcmp(a.data() + 512, data.data(), data.size()), 0);
  // A vectored write into the read-only extent reaches nothing.
  DiskRWRequest ro = {10, 1, 512, 1, wiov};
  // The request points at the array, so this change still reaches it: one iovec now covers the
  // single sector asked for.
  wiov[0].iov_len = 512;
  // The vectored path answers DISK_READ_FAILED here, while node->write on the same sector answers
  // DISK_READ_ONLY_EXTENT; the two codes are not interchangeable for a caller.
  EXPECT_EQ(node->rwv(node, &ro, true), DISK_READ_FAILED);
  EXPECT_EQ(uint8_t(Slurp(P("c.img"))[0]), 0x30);
}

TEST_F(PlainDiskIOTest, RangeCheckRefusesGapsAndAsksUntilIgnoreAll) {
  // The end is exclusive and is passed both ways: on a refusal it is lowered to the first sector
  // that may not be used. Asking for 2 to 8 leaves 4, where the gap begins, and the question
  // speaks of the remaining 8 - 4 = 4 sectors, although 6 and 7 are covered.
  uint32_t end = 6;
  EXPECT_TRUE(node->rangeCheck(node, 0, &(end = 4), false));
  EXPECT_TRUE(node->rangeCheck(node, 6, &(end = 6), true));  // empty
  EXPECT_FALSE(node->rangeCheck(node, 2, &(end = 8), false));
  EXPECT_EQ(end, 4u);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find("4 sector(s) starting at sector 4,\nwhich is outside of the disk"),
            std::string::npos)
      << questions[0];

  uint8_t buf[512 * 4];
  // Ignore all silences later questions but grants nothing. The read that raised the question is
  // refused, the next one into the gap is refused without asking, and a range that is fully
  // covered still goes through.
  questionAnswers = {1};  // Ignore all
  EXPECT_EQ(Disk_ReadRange(node, node, 3, 2, buf), DISK_RANGE_REFUSED);
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_EQ(Disk_ReadRange(node, node, 5, 1, buf), DISK_RANGE_REFUSED);
  EXPECT_EQ(questions.size(), 2u);  // no further question
  EXPECT_EQ(Disk_ReadRange(node, node, 6, 4, buf), DISK_SUCCESS);
}

// There are two barriers. Disk_WriteRange asks the range check first and is refused there with a
// question. Calling node->write directly skips that check, and the transfer itself then refuses
// with a pending message.
TEST_F(PlainDiskIOTest, WritesIntoAReadOnlyExtentAreRefused) {
  std::vector<uint8_t> data(2 * 512, 0xEE);
  EXPECT_EQ(Disk_WriteRange(node, node, 10, 1, data.data()), DISK_RANGE_REFUSED);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find("which is in a read only extent of the disk\n"), std::string::npos);
  EXPECT_EQ(node->write(node, 10, 1, data.data()), DISK_READ_ONLY_EXTENT);
  EXPECT_NE(Pending().find("read only extent"), std::string::npos);
  EXPECT_EQ(uint8_t(Slurp(P("c.img"))[0]), 0x30);
  // Reads from it pass the check.
  EXPECT_EQ(Disk_ReadRange(node, node, 10, 2, data.data()), DISK_SUCCESS);
  EXPECT_EQ(data[0], 0x30);
}

TEST_F(PlainDiskTest, TransfersBeyond4GBOfAnExtentUseTheFullOffset) {
  // A sparse extent of 5 GB: a 32-bit file offset would wrap into its first gigabyte.
  std::string big = P("big.img");
  int fd = open(big.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  // Extending by ftruncate leaves a hole, so hardly any disk space is used. File systems that
  // cannot do this make the test skip, not fail.
  if (ftruncate(fd, 5ll << 30) != 0) {
    close(fd);
    GTEST_SKIP() << "no sparse 5 GB file in " << dir;
  }
  Spit(P("d.pln"), Header() + "ACCESS " + big + " 0\n");
  DiskNode *node = Disk_Open(P("d.pln").c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(node, nullptr) << Pending();
  // 9 * 2^20 sectors * 512 = 4831838208 bytes. Cut to 32 bits that would be 536870912, the start
  // of sector 2^20, which is what sector % 2^23 computes below, 2^23 sectors being 4 GB.
  const uint32_t sector = 9u << 20;  // byte 4.5 GB
  std::vector<uint8_t> data(1024, 0x5A), back(1024);
  struct iovec iov = {data.data(), data.size()};
  DiskRWRequest req = {sector, 2, 1024, 1, &iov};
  ASSERT_EQ(node->rwv(node, &req, true), DISK_SUCCESS);
  // Reads through a descriptor of the test's own, so the position is checked without relying on
  // the code that did the write.
  ASSERT_EQ(pread(fd, back.data(), back.size(), off_t(sector) * 512), ssize_t(back.size()));
  EXPECT_EQ(back, data);
  EXPECT_EQ(pread(fd, back.data(), 1, off_t(sector % (1u << 23)) * 512), 1);
  EXPECT_EQ(back[0], 0);  // nothing landed at the wrapped offset
  std::vector<uint8_t> viaRead(1024);
  ASSERT_EQ(node->read(node, sector, 2, viaRead.data()), DISK_SUCCESS);
  EXPECT_EQ(viaRead, data);
  close(fd);
  Disk_Close(node);
}

// ---------------------------------------------------------------------------------------
// Creation and descriptions.

TEST(PlainParamsTest, FileParamsSplitA3GBIdeDiskAtWholeCylinders) {
  uint64_t bytes = 3ull << 30;
  uint32_t c = 0, h = 0, s = 0;
  PlainDiskParams *p = PlainDisk_GetFileParams("/vm/big.pln", "ide", &bytes, &c, &h, &s);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->count, 2u);
  EXPECT_EQ(h * s, 945u);
  uint64_t first = uint64_t(p->extents[0].sectorCount) * 512;
  EXPECT_EQ(p->extents[0].sectorCount % 945, 0u);
  EXPECT_LE(first, 0x7FE00000u);
  EXPECT_GT(first + 945 * 512, 0x7FE00000u);
  // The file names come from the descriptor's: the extension is dropped, then a number counted
  // from 1 and .dat are added.
  EXPECT_STREQ(p->extents[0].file, "/vm/big1.dat");
  EXPECT_STREQ(p->extents[1].file, "/vm/big2.dat");
  EXPECT_EQ(p->extents[1].firstSector, p->extents[0].sectorCount);
  // bytes is passed by pointer, so the sum is compared with the value the call leaves there.
  EXPECT_EQ(uint64_t(p->extents[0].sectorCount) + p->extents[1].sectorCount, bytes / 512);
  EXPECT_TRUE(p->extents[1].allocate && p->extents[1].create);
  EXPECT_FALSE(p->extents[1].readOnly || p->extents[1].copyFromDevice);
  PlainDisk_FreeParams(p);

  // A size of zero is not an error: the result is a block without extents, which still has to be
  // freed.
  bytes = 0;
  p = PlainDisk_GetFileParams("/a.b/c", "ide", &bytes, &c, &h, &s);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->count, 0u);
  PlainDisk_FreeParams(p);
}

// The extents leave gaps of 63, 1024 and 1025 sectors: the first two end at 63 + 1000 = 1063 and
// 2087 + 100 = 2187. Gaps up to the limit get an extent of their own; the last is one sector too
// large, stays open and is reported in a post.
TEST(PlainParamsTest, GapsUpTo1024SectorsAreFilled) {
  // The block and its strings come from the heap because PlainDisk_FreeParams releases them at the
  // end.
  PlainDiskParams *p = static_cast<PlainDiskParams *>(calloc(1, sizeof(PlainDiskParams)));
  p->kind = DISK_KIND_PLAIN;
  p->driveType = strdup("ide");
  p->count = 3;
  p->extents[0] = {strdup("/dev/x1"), 63, 1000, 0, 0, 0, 0, nullptr};
  p->extents[1] = {strdup("/dev/x2"), 1063 + 1024, 100, 0, 0, 0, 0, nullptr};
  p->extents[2] = {strdup("/dev/x3"), 2187 + 1025, 100, 0, 0, 0, 0, nullptr};
  // This test has no fixture, so it saves the hooks, replaces both post functions and puts the old
  // ones back itself.
  MsgHookTable saved, hooks;
  Msg_GetHooks(&saved);
  hooks = saved;
  hooks.post = hooks.postLocal = RecordPost;
  Msg_SetHooks(&hooks);
  posts.clear();
  ASSERT_TRUE(PlainDisk_FillGaps("/vm/disk.pln", "/dev/x", p));
  Msg_SetHooks(&saved);
  ASSERT_EQ(p->count, 5u);
  // A new file is numbered by its place in the finished list, counted from 1. The second entry is
  // a partition, so the second new file is disk3.dat and there is no disk2.dat.
  const struct { const char *file; uint32_t first, count; } want[] = {
      {"/vm/disk1.dat", 0, 63}, {"/dev/x1", 63, 1000}, {"/vm/disk3.dat", 1063, 1024},
      {"/dev/x2", 2087, 100}, {"/dev/x3", 3212, 100}};
  for (int i = 0; i < 5; i++) {
    EXPECT_STREQ(p->extents[i].file, want[i].file) << i;
    EXPECT_EQ(p->extents[i].firstSector, want[i].first) << i;
    EXPECT_EQ(p->extents[i].sectorCount, want[i].count) << i;
  }
  // A gap may hold data, such as the boot track, so its extent is to be filled from the device and
  // not with zeros.
  EXPECT_TRUE(p->extents[2].copyFromDevice && p->extents[2].allocate);
  EXPECT_STREQ(p->extents[2].sourceDevice, "/dev/x");
  ASSERT_EQ(posts.size(), 1u);  // the 1025-sector gap
  EXPECT_NE(posts[0].find("large gap"), std::string::npos);

  // Overlap fails.
  p->extents[4].firstSector = 2000;  // inside x2
  // With its start at 2000 the last extent begins before the one ahead of it has ended at 2187, so
  // the list is no longer in ascending order.
  EXPECT_FALSE(PlainDisk_FillGaps("/vm/disk.pln", "/dev/x", p));
  PlainDisk_FreeParams(p);
  Msg_Reset(false);
}

TEST_F(PlainDiskTest, CreateWritesTheDescriptorAndPreparesEveryExtent) {
  MakeSectors(P("exist.img"), 8, 0x40);
  // Long enough to contain device sectors 308 to 311, which the third extent copies.
  MakeSectors(P("source.dev"), 320, 0x50);
  PlainDiskParams *p = static_cast<PlainDiskParams *>(calloc(1, sizeof(PlainDiskParams)));
  p->kind = DISK_KIND_PLAIN;
  p->driveType = strdup("ide");
  p->count = 3;
  // The three extents cover creation with zeros (0 to 299), an existing file used read-only (300
  // to 307) and a copy from a device (308 to 311), 312 sectors in all.
  p->extents[0] = {strdup(P("new.dat").c_str()), 0, 300, 0, 1, 1, 0, nullptr};
  p->extents[1] = {strdup(P("exist.img").c_str()), 300, 8, 1, 0, 0, 0, nullptr};
  p->extents[2] = {strdup(P("copy.dat").c_str()), 308, 4, 0, 1, 1, 1, strdup(P("source.dev").c_str())};
  ASSERT_TRUE(Disk_Create(P("d.pln").c_str(), 1, 16, 20, 312, p)) << Pending();
  EXPECT_EQ(Slurp(P("d.pln")), "DRIVETYPE      ide\nCYLINDERS      1\nHEADS         16\n"
                               "SECTORS       20\nCAPACITY     312\nACCESS \"" + P("new.dat") +
                                   "\" 0 300\nRDONLY \"" + P("exist.img") + "\" 300 8\nACCESS \"" +
                                   P("copy.dat") + "\" 308 4\n");
  std::string made = Slurp(P("new.dat"));
  EXPECT_EQ(made, std::string(300 * 512, '\0'));
  EXPECT_GT(progressCalls, 0);
  std::string copy = Slurp(P("copy.dat"));
  ASSERT_EQ(copy.size(), 4u * 512);
  EXPECT_EQ(uint8_t(copy[0]), uint8_t(0x50 + 308));  // device sector 308 is file sector 0
  EXPECT_EQ(uint8_t(copy[3 * 512]), uint8_t(0x50 + 311));
  // The creator does not take over the parameters; the caller frees them afterwards.
  PlainDisk_FreeParams(p);

  DiskNode *node = Disk_Open(P("d.pln").c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(node, nullptr) << Pending();
  // The stored CAPACITY decides, not the geometry, whose product is 1 * 16 * 20 = 320.
  EXPECT_EQ(node->capacity, 312u);
  uint8_t buf[3 * 512];
  // Sectors 299 to 301 run from the last zeroed sector of new.dat into the first two of exist.img.
  ASSERT_EQ(node->read(node, 299, 3, buf), DISK_SUCCESS);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[512], 0x40);
  EXPECT_EQ(buf[1024], 0x41);
  EXPECT_TRUE(node->unlink(node));
  EXPECT_FALSE(File_Exists(P("d.pln").c_str()));
  EXPECT_FALSE(File_Exists(P("new.dat").c_str()));
  // The source was just read during the copy and is not an extent of this disk, so removing the
  // disk leaves it alone.
  EXPECT_TRUE(File_Exists(P("source.dev").c_str()));
}

TEST_F(PlainDiskTest, CreateFailuresStopWithTheirReason) {
  MakeSectors(P("exist.img"), 8, 0x40);
  struct Case {
    const char *what;
    // Holds plain pointers into the path strings declared below, which therefore have to live as
    // long as the table.
    PlainDiskExtent extent;
    std::vector<int> answers;
    std::string message;
  };
  std::string exist = P("exist.img"), missing = P("missing.img"), dev = P("nodev");
  std::string fifo = P("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Case cases[] = {
      {"FIFO as an existing read-only extent", {fifo.data(), 0, 8, 1, 0, 0, 0, nullptr}, {},
       "Unable to open or create extent " + fifo + ": not a regular file or block device.\n"},
      {"overwrite refused", {exist.data(), 0, 8, 0, 1, 1, 0, nullptr}, {1},
       "Disk create cancelled.\n"},
      {"existing file too short", {exist.data(), 0, 9, 0, 0, 0, 0, nullptr}, {},
       "Unable to seek to end of " + exist},
      {"missing file", {missing.data(), 0, 8, 0, 0, 0, 0, nullptr}, {},
       "Unable to open or create extent " + missing},
      {"missing source device", {missing.data(), 0, 8, 0, 1, 1, 1, dev.data()}, {},
       "Unable to open device " + dev},
  };
  for (const Case &c : cases) {
    Msg_Reset(false);
    unlink(P("d.pln").c_str());  // each case makes a new descriptor
    questions.clear();
    questionAnswers = c.answers;
    PlainDiskParams params = {};
    params.kind = DISK_KIND_PLAIN;
    char ide[] = "ide";
    params.driveType = ide;
    params.count = 1;
    params.extents[0] = c.extent;
    DiskNode *node = PlainDisk_Create(P("d.pln").c_str(), 1, 1, 8, 8, &params, nullptr);
    EXPECT_EQ(node, DISK_NODE_FAILED) << c.what;
    EXPECT_NE(Pending().find(c.message), std::string::npos) << c.what << ": " << Pending();
    // Just the overwrite case has an answer in its script; the others must fail without asking
    // anything.
    EXPECT_EQ(questions.size(), c.answers.size()) << c.what;
    // Removes what an attempt may have left behind, since later cases count on this file being
    // absent.
    unlink(missing.c_str());
  }
  // The refused overwrite left the file as it was.
  EXPECT_EQ(Slurp(exist).size(), 8u * 512);
  // The size alone would not show an overwrite with zeros, so a byte of sector 1 is checked as
  // well: 0x40 + 1.
  EXPECT_EQ(uint8_t(Slurp(exist)[512]), 0x41);
}

int FakeGeometry(int, RawDiskKernelGeometry *g) {
  *g = {16, 63, 10, 0};
  return 0;
}
// Agrees with FakeGeometry: 10 cylinders * 16 heads * 63 sectors = 10080, the capacity the test
// expects.
int FakeSectors(int, uint64_t *n) {
  *n = 10 * 16 * 63;
  return 0;
}
// Answers as a device does that lacks the request, so the code under test has to get by with the
// geometry and size from the other two functions.
int NoIoctl(int, uint8_t *) {
  errno = EINVAL;
  return -1;
}
int NoScsi(int, int32_t *) {
  errno = EINVAL;
  return -1;
}
// Lets a regular file pass where a block device is required, so the test needs no real drive.
bool AnyIsBlock(const struct stat *) { return true; }

TEST_F(PlainDiskTest, DeviceParamsTakeTheDataPartitionsOfADevice) {
  // A regular file standing in for a drive: its first sector holds a partition table with
  // two data partitions and an empty extended one.
  std::string table(512, '\0');
  // Fills a slot of the table in the standard layout: type at byte 4, start at 8 and size at 12,
  // low byte first.
  auto entry = [&](int slot, uint8_t type, uint32_t start, uint32_t size) {
    char *e = &table[446 + 16 * (slot - 1)];
    e[4] = char(type);
    for (int i = 0; i < 4; i++) e[8 + i] = char(start >> (8 * i));
    for (int i = 0; i < 4; i++) e[12 + i] = char(size >> (8 * i));
  };
  entry(1, 0x83, 63, 1000);
  entry(2, 0x83, 2087, 100);
  table[510] = char(0x55);
  table[511] = char(0xAA);
  std::string dev = P("sdz");
  Spit(dev, table + std::string(4096 * 512, '\0'));
  static const RawDiskSeams seams = {AnyIsBlock, FakeGeometry, FakeSectors, NoIoctl, NoIoctl, NoScsi};
  RawDisk_SetSeams(&seams);
  uint32_t c = 0, h = 0, s = 0, cap = 0;
  PlainDiskParams *p = PlainDisk_GetDeviceParams(dev.c_str(), "ide", &c, &h, &s, &cap);
  // Passing null drops the replacements. It is done before the first assertion, so a failing one
  // cannot leave them in place for other tests.
  RawDisk_SetSeams(nullptr);
  ASSERT_NE(p, nullptr) << Pending();
  EXPECT_EQ(c, 10u);
  EXPECT_EQ(h, 16u);
  EXPECT_EQ(s, 63u);
  EXPECT_EQ(cap, 10080u);
  ASSERT_EQ(p->count, 2u);
  // An extent's file is the device path with the partition number added.
  EXPECT_EQ(std::string(p->extents[0].file), dev + "1");
  EXPECT_EQ(p->extents[0].firstSector, 63u);
  EXPECT_EQ(p->extents[0].sectorCount, 1000u);
  EXPECT_EQ(std::string(p->extents[1].file), dev + "2");
  EXPECT_EQ(p->extents[1].firstSector, 2087u);
  EXPECT_FALSE(p->extents[1].readOnly || p->extents[1].create || p->extents[1].allocate);
  // The boot track and the 1024 sectors between the partitions get extents of their own.
  ASSERT_TRUE(PlainDisk_FillGaps(P("vm.pln").c_str(), dev.c_str(), p));
  // Sectors 0 to 62 ahead of the first partition and 1063 to 2086 between the two become vm1.dat
  // and vm3.dat; 2087 - 1063 = 1024 is just within the limit for filling.
  ASSERT_EQ(p->count, 4u);
  EXPECT_EQ(std::string(p->extents[0].file), P("vm1.dat"));
  EXPECT_EQ(std::string(p->extents[2].file), P("vm3.dat"));
  EXPECT_EQ(p->extents[2].firstSector, 1063u);
  EXPECT_EQ(p->extents[2].sectorCount, 1024u);
  PlainDisk_FreeParams(p);

  // A device whose table is empty has no partitions to offer.
  std::string empty(512, '\0');
  // The signature is valid, so the table itself is readable and the failure is due to its having
  // no entries.
  empty[510] = char(0x55);
  empty[511] = char(0xAA);
  Spit(dev, empty + std::string(4096 * 512, '\0'));
  RawDisk_SetSeams(&seams);
  EXPECT_EQ(PlainDisk_GetDeviceParams(dev.c_str(), "ide", &c, &h, &s, &cap), nullptr);
  RawDisk_SetSeams(nullptr);
  EXPECT_NE(Pending().find("No valid partitions found on " + dev), std::string::npos) << Pending();
}


// ---------------------------------------------------------------------------------------
// Copies, locks, replacement and removal against files that are already there.

// A plain disk of 8 sectors in one file: sector i holds seed + i, except the zero sectors.
void MakeSource(const std::string &descriptor, const std::string &image, uint8_t seed,
                std::vector<int> zeroSectors) {
  MakeSectors(image, 8, seed);
  std::string data = Slurp(image);
  // Replaces whole sectors by the same number of bytes, so the sectors behind them keep their
  // positions.
  for (int z : zeroSectors) data.replace(size_t(z) * 512, 512, std::string(512, '\0'));
  Spit(image, data);
  Spit(descriptor, "DRIVETYPE ide\nCYLINDERS 1\nHEADS 1\nSECTORS 8\nACCESS " + image + " 0\n");
}

PlainDiskParams *OneExtent(const std::string &file, uint8_t create, uint8_t allocate) {
  auto *p = static_cast<PlainDiskParams *>(calloc(1, sizeof(PlainDiskParams)));
  p->kind = DISK_KIND_PLAIN;
  p->driveType = strdup("ide");
  p->count = 1;
  // The fields come in the order allocate, create, the reverse of this function's parameters.
  p->extents[0] = {strdup(file.c_str()), 0, 8, 0, allocate, create, 0, nullptr};
  return p;
}

TEST_F(PlainDiskTest, ACopyIntoAnExistingExtentWritesTheSourcesZerosToo) {
  // Sectors 2 and 5 are zero in the source and 0x72 and 0x75 in the old file. A copy that skips
  // zero sectors would leave those old bytes in place.
  MakeSource(P("src.pln"), P("src.img"), 0x10, {2, 5});
  MakeSectors(P("old.img"), 8, 0x70);  // the destination's extent, full of old data
  PlainDiskParams *into = OneExtent(P("old.img"), 0, 0);
  ASSERT_TRUE(Disk_CreateCopy(P("dst.pln").c_str(), P("src.pln").c_str(), into)) << Pending();
  EXPECT_EQ(Slurp(P("old.img")), Slurp(P("src.img")));
  PlainDisk_FreeParams(into);

  // Into a new extent the zeros need not be written: it reads zeros where they were skipped.
  unlink(P("dst.pln").c_str());
  PlainDiskParams *fresh = OneExtent(P("new.img"), 1, 1);
  ASSERT_TRUE(Disk_CreateCopy(P("dst.pln").c_str(), P("src.pln").c_str(), fresh)) << Pending();
  EXPECT_EQ(Slurp(P("new.img")), Slurp(P("src.img")));
  // Tells whether a sector of the new disk already reads as zeros and can be skipped. It holds for
  // a freshly created extent and for sector 8, just past the end, but not once the extent takes
  // its contents from a device.
  EXPECT_TRUE(PlainDisk_NewSectorIsZero(fresh, 2));
  EXPECT_TRUE(PlainDisk_NewSectorIsZero(fresh, 8));  // no extent: nothing to keep there
  fresh->extents[0].copyFromDevice = 1;
  EXPECT_FALSE(PlainDisk_NewSectorIsZero(fresh, 2));
  PlainDisk_FreeParams(fresh);
}

// Another process (a running virtual machine) that holds a disk-file lock until told.
struct LockHolder {
  pid_t pid = -1;
  // The write end of the pipe the child waits on. Closing it is the signal to let go; nothing is
  // ever written to it.
  int release = -1;
  // Returns after the child has reported by one byte whether it has the lock, so the caller can
  // rely on the lock being held without any delay of its own.
  bool Start(const std::string &path, bool shared) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // If the child kept its copy of the write end, its read below would never see the end of the
      // pipe and Stop would wait forever.
      close(go[1]);
      char ok = Disk_LockFile(path.c_str(), path.c_str(), shared) == DISK_LOCK_LOCKED ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      while (read(go[0], &c, 1) > 0) {
      }
      Disk_UnlockFile(path.c_str(), path.c_str(), ok, shared);
      _exit(0);
    }
    // With this copy closed, a child that dies before reporting makes the read below return 0
    // instead of blocking.
    close(ready[1]);
    close(go[0]);
    release = go[1];
    char ok = 0;
    bool got = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    return got;
  }
  void Stop() {
    // Makes a second call harmless; the destructor calls Stop again after a test already has.
    if (pid <= 0) return;
    close(release);
    int status;
    // Waiting for the child ensures that its lock is gone before the test goes on.
    waitpid(pid, &status, 0);
    pid = -1;
  }
  ~LockHolder() { Stop(); }
};

TEST_F(PlainDiskTest, CreationRefusesFilesARunningMachineHoldsAndTruncatesNothing) {
  lockingOn = true;
  struct Case {
    const char *what;
    std::string locked;  // the file another process holds
    bool shared;
  } cases[] = {
      {"extent write-locked", P("busy.img"), false},
      {"extent read-locked", P("busy.img"), true},
      {"descriptor write-locked", P("d.pln"), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are made anew each time, so a change by one case cannot hide in the next.
    MakeSectors(P("busy.img"), 8, 0x60);
    Spit(P("d.pln"), "the old descriptor\n");
    const std::string before = Slurp(P("busy.img")), descriptorBefore = Slurp(P("d.pln"));
    Msg_Reset(false);
    questions.clear();
    // With consent given in advance, the lock is the one thing left that can stop the creation.
    questionAnswers = {0, 0};  // Yes to every overwrite, were one asked
    LockHolder vm;
    ASSERT_TRUE(vm.Start(c.locked, c.shared));
    PlainDiskParams *p = OneExtent(P("busy.img"), 1, 1);
    // Where the extent is the locked file, the old descriptor is removed so that the refusal
    // concerns the extent alone.
    if (c.locked != P("d.pln")) unlink(P("d.pln").c_str());
    DiskNode *node = PlainDisk_Create(P("d.pln").c_str(), 1, 1, 8, 8, p, nullptr);
    PlainDisk_FreeParams(p);
    vm.Stop();
    EXPECT_EQ(node, DISK_NODE_FAILED);
    EXPECT_NE(Pending().find("is locked by other VMs"), std::string::npos) << Pending();
    // The contents must be the same, which they would not be if the file were truncated before its
    // lock was tried.
    EXPECT_EQ(Slurp(P("busy.img")), before);
    if (c.locked == P("d.pln")) {
      EXPECT_EQ(Slurp(P("d.pln")), descriptorBefore);
      EXPECT_TRUE(questions.empty());  // refused before anything was asked
    }
  }
}

TEST_F(PlainDiskTest, AnExistingDescriptorIsReplacedOnlyWhenAllowedAndNeverThroughALink) {
  // Another user's file, and a link to it where the new descriptor goes.
  Spit(P("victim"), "precious\n");
  // Giving a file to another owner needs root privileges, so the test fails at this point without
  // them.
  ASSERT_EQ(chown(P("victim").c_str(), 12345, 12345), 0);
  ASSERT_EQ(symlink(P("victim").c_str(), P("d.pln").c_str()), 0);
  PlainDiskParams *p = OneExtent(P("new.img"), 1, 1);

  questionAnswers = {1};  // No
  EXPECT_EQ(PlainDisk_Create(P("d.pln").c_str(), 1, 1, 8, 8, p, nullptr), DISK_NODE_FAILED);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], P("d.pln") + " exists, overwrite it?");
  EXPECT_NE(Pending().find("Disk create cancelled.\n"), std::string::npos);
  struct stat st;
  // lstat looks at the link itself, where stat would follow it to the target.
  ASSERT_EQ(lstat(P("d.pln").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Were the extent file still there, the second attempt could ask about it too and the count of
  // one question would not hold.
  unlink(P("new.img").c_str());

  questions.clear();
  questionAnswers = {0};  // Yes
  Msg_Reset(false);
  DiskNode *node = PlainDisk_Create(P("d.pln").c_str(), 1, 1, 8, 8, p, nullptr);
  ASSERT_NE(node, DISK_NODE_FAILED) << Pending();
  Disk_Close(node);
  EXPECT_EQ(questions.size(), 1u);
  // The link was replaced by a new regular file, not written through, so its target keeps its
  // contents.
  EXPECT_EQ(Slurp(P("victim")), "precious\n");
  ASSERT_EQ(lstat(P("d.pln").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Slurp(P("d.pln")).rfind("DRIVETYPE ", 0), 0u);
  PlainDisk_FreeParams(p);
}

TEST_F(PlainDiskTest, UnlinkRemovesOnlyTheExtentsThisDiskOwns) {
  char outside[] = "/tmp/plaindisk_outside.XXXXXX";
  ASSERT_NE(mkdtemp(outside), nullptr);
  std::string elsewhere = std::string(outside) + "/user.img";
  ASSERT_EQ(mkdir(P("sub").c_str(), 0700), 0);
  // One file for each situation: in the descriptor's directory, in a directory below it, used
  // read-only, reached through a link, and outside the directory.
  for (const std::string &f : {P("own.img"), P("sub/inner.img"), P("base.img"), P("victim"), elsewhere}) {
    MakeSectors(f, 4, 0x20);
  }
  ASSERT_EQ(chown(P("victim").c_str(), 12345, 12345), 0);
  ASSERT_EQ(symlink(P("victim").c_str(), P("link.img").c_str()), 0);
  // own.img is listed twice, so its second removal finds nothing there and must not fail the whole
  // call. The inner file is named by a relative path with .. in it that still ends below the
  // descriptor's directory.
  Spit(P("d.pln"), Header() + "ACCESS " + P("own.img") + " 0\nACCESS sub/../sub/inner.img 4\n"
                        "RDONLY " + P("base.img") + " 8\nACCESS " + P("link.img") + " 12\n"
                        "ACCESS " + elsewhere + " 16\nACCESS " + P("own.img") + " 20\n");
  // Relative extent names are the descriptor's own when it is opened from its directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  bool removed = Disk_Unlink(P("d.pln").c_str());
  // Restored before the result is checked, so a failed check does not leave later tests in another
  // working directory.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(removed) << Pending();
  // Writable files at or below the descriptor's directory go, along with the descriptor. The
  // read-only extent, the link, its target and the file elsewhere stay.
  struct Want {
    std::string file;
    bool exists;
  } wants[] = {{P("d.pln"), false},    {P("own.img"), false}, {P("sub/inner.img"), false},
               {P("base.img"), true},  {P("link.img"), true}, {P("victim"), true},
               {elsewhere, true}};
  for (const Want &w : wants) {
    struct stat st;
    EXPECT_EQ(lstat(w.file.c_str(), &st) == 0, w.exists) << w.file;
  }
  EXPECT_EQ(Slurp(P("victim")).size(), 4u * 512);
  // This directory is not below the fixture's own, so the test has to remove it itself.
  std::string cmd = std::string("rm -rf '") + outside + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

// Files planted where a descriptor or an extent is expected: nothing blocks, nothing is
// read past what was there at the open, and a damaged descriptor is refused whole.
TEST_F(PlainDiskTest, HostileFilesInPlaceOfDescriptorsAndExtents) {
  MakeSectors(P("a.img"), 4, 0x30);
  const std::string good = Header() + "ACCESS " + P("a.img") + " 0\n";
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  Spit(P("theirs.pln"), good);
  ASSERT_EQ(chown(P("theirs.pln").c_str(), 12345, 12345), 0);
  ASSERT_EQ(symlink(P("theirs.pln").c_str(), P("link.pln").c_str()), 0);
  MakeSectors(P("theirs.img"), 4, 0x40);
  ASSERT_EQ(chown(P("theirs.img").c_str(), 12345, 12345), 0);
  ASSERT_EQ(symlink(P("theirs.img").c_str(), P("link.img").c_str()), 0);
  // The lines on both sides of the damaged one are valid; skipping just that line would open a
  // disk with part of its contents missing.
  Spit(P("damaged.pln"), Header() + "ACCESS " + P("a.img") + " 0 4\nHEADS\x01\x02 garbage\n" +
                             "ACCESS " + P("a.img") + " 4 4\n");
  Spit(P("grows.pln"), good);
  Spit(P("grows-extent.pln"), Header() + "ACCESS " + P("grows.img") + " 0\n");
  MakeSectors(P("grows.img"), 4, 0x50);
  auto withExtent = [&](const char *access, const std::string &file) {
    // The path length keeps the descriptors apart: /dev/zero has 9 characters, and the path of
    // link.img is 4 longer than that of fifo.
    std::string name = P(std::string("x-") + access + std::to_string(file.size()) + ".pln");
    Spit(name, Header() + access + " " + file + " 0 4\n");
    return name;
  };
  // Stands for the three results of PlainDisk_Open: a node, DISK_NODE_FAILED and nullptr.
  enum Outcome { kOpens, kRefusedOpen, kInvalid };
  struct Case {
    const char *what;
    std::string descriptor;
    Outcome outcome;
    std::string message;  // part of the pending message
  } cases[] = {
      {"FIFO as descriptor", P("fifo"), kRefusedOpen,
       "Can't open " + P("fifo") + " for reading: not a regular file.\n"},
      {"/dev/zero as descriptor", "/dev/zero", kRefusedOpen,
       "Can't open /dev/zero for reading: not a regular file.\n"},
      {"link to another user's descriptor", P("link.pln"), kOpens, ""},
      {"damaged line in the middle", P("damaged.pln"), kInvalid, "Invalid format"},
      {"descriptor that grows while read", P("grows.pln"), kOpens, ""},
      {"FIFO as read-only extent", withExtent("RDONLY", P("fifo")), kRefusedOpen,
       "Can't open " + P("fifo") + " for reading: not a regular file or block device.\n"},
      {"FIFO as writable extent", withExtent("ACCESS", P("fifo")), kRefusedOpen,
       "Can't open " + P("fifo") + " for writing: not a regular file or block device.\n"},
      {"/dev/zero as extent", withExtent("RDONLY", "/dev/zero"), kRefusedOpen,
       "Can't open /dev/zero for reading: not a regular file or block device.\n"},
      {"link to another user's extent", withExtent("RDONLY", P("link.img")), kOpens, ""},
      {"extent that grows while opened", P("grows-extent.pln"), kOpens, ""},
  };
  // Growth: a writer keeps appending comment lines to the descriptor and sectors to the
  // extent all through the cases.
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    // O_APPEND puts each write at the current end of the file, so the original lines and sectors
    // stay intact while the files grow.
    int d = open(P("grows.pln").c_str(), O_WRONLY | O_APPEND);
    int e = open(P("grows.img").c_str(), O_WRONLY | O_APPEND);
    std::string sector(512, 'g');
    while (!stop) {
      if (write(d, "# more\n", 7) != 7 || write(e, sector.data(), sector.size()) != 512) break;
      std::this_thread::yield();
    }
    close(d);
    close(e);
  });
  // Should an open block on the FIFO after all, a writer comes after a while so that the
  // case fails instead of hanging the suite.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Opening a FIFO for both reading and writing does not block on Linux and supplies the missing
    // end to whichever side is waiting.
    if (!done) close(open(P("fifo").c_str(), O_RDWR | O_NONBLOCK));
  });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Msg_Reset(false);
    // With the power-on flag an extent that cannot be opened fails the whole open; without it the
    // disk could open with that extent closed.
    DiskNode *node = PlainDisk_Open(c.descriptor.c_str(), DISK_OPEN_POWERON, DISK_MODE_PERSISTENT,
                                    nullptr);
    std::string pending = Pending();
    if (c.what == std::string("descriptor that grows while read")) {
      // Whatever was appended before the open counts; the open ends either way.
      if (node == nullptr) {
        EXPECT_NE(pending.find("Invalid format"), std::string::npos) << pending;
        continue;
      }
    }
    switch (c.outcome) {
      case kOpens:
        ASSERT_NE(node, nullptr) << pending;
        ASSERT_NE(node, DISK_NODE_FAILED) << pending;
        {
          uint8_t buf[512];
          // Sector 3 is the last of the four sectors that the extents had when they were made, so
          // it can be read however far the growing one has got.
          EXPECT_EQ(node->read(node, 3, 1, buf), DISK_SUCCESS);
        }
        Disk_Close(node);
        break;
      case kRefusedOpen:
        EXPECT_EQ(node, DISK_NODE_FAILED);
        EXPECT_NE(pending.find(c.message), std::string::npos) << pending;
        break;
      case kInvalid:
        EXPECT_EQ(node, nullptr);
        EXPECT_NE(pending.find(c.message), std::string::npos) << pending;
        break;
    }
  }
  // Both threads refer to locals of this function, so they are told to end and joined before those
  // go out of scope.
  done = true;
  stop = true;
  grower.join();
  watchdog.join();
}

}  // namespace
