// Safe raw disks: descriptors read and refused, ranges after loading, the text form byte
// for byte, the match against a device's partition table, the rights enforced at every
// entry point over a real loop device, the one-time "Allow" and the edited boot records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disklib/disk.h"
#include "disklib/loop_fixture.h"
#include "disklib/rawdisk.h"
#include "disklib/saferawdisk.h"
#include "foundation/file.h"
#include "foundation/log.h"
#include "foundation/msg.h"

namespace {

// Shared between the tests and the hook functions, which can't reach the fixture. SetUp resets all
// four variables, so a test starts with no questions, no script and both switches off.
std::vector<std::string> questions;
// Button indexes used up from the front, one for each question. A denial needs two entries, as its
// confirmation is a question of its own.
std::vector<int> answers;
bool mustMatch = false;
bool enableIBR = false;

// Each text is recorded whether or not an answer was scripted, so a test can count the questions
// it did not expect. The fallback 3 is the same index as kDenyAll.
int ScriptedQuestion(const char *const *, const char *text) {
  questions.push_back(text);
  if (answers.empty()) return 3;  // an unscripted question denies
  int a = answers.front();
  answers.erase(answers.begin());
  return a;
}
int QuietPost(MsgType, const char *, const char *) { return 0; }
int QuietHint(const char *, int, bool *) { return 0; }
// The two switches are read at each call, which lets a test turn matching on between one load and
// the next. Locking and network disks are off; other keys keep the library's default.
bool TestConfig(bool defaultValue, const char *key) {
  if (strcmp(key, "disk.locking") == 0) return false;
  if (strcmp(key, "disk.enableNetdisk") == 0) return false;
  if (strcmp(key, "saferawdisk.mustMatch") == 0) return mustMatch;
  if (strcmp(key, "hard-disk.enableIBR") == 0) return enableIBR;
  return defaultValue;
}
constexpr DiskHooks kHooks = {TestConfig};

// Answers of the access question and of its confirmation.
constexpr int kAllow = 0, kAllowAll = 1, kDeny = 2, kDenyAll = 3, kYes = 0, kNo = 1;

// Says yes to anything, including a descriptor or a directory. Tests that use it therefore open
// through SafeRawDisk_Open directly, and the one that needs a directory refused removes the seams
// first.
bool FakeIsBlock(const struct stat *) { return true; }
int FakeGeometry(int, RawDiskKernelGeometry *g) {
  *g = {16, 63, 4, 0};
  return 0;
}
// The size comes from the file behind the descriptor, rounded down to whole sectors: an image of
// 32768 bytes counts as 64.
int FakeSectors(int fd, uint64_t *n) {
  struct stat st;
  fstat(fd, &st);
  *n = uint64_t(st.st_size) / 512;
  return 0;
}
// Fails the way a regular file does when it is sent a device request, so the code under test takes
// its path for unsupported ioctls.
int NoIoctl(int, uint8_t *) {
  errno = ENOTTY;
  return -1;
}
int NoScsi(int, int32_t *) {
  errno = EINVAL;
  return -1;
}
// A regular file that passes for a block device, where no real one is needed.
constexpr RawDiskSeams kFileSeams = {FakeIsBlock, FakeGeometry, FakeSectors,
                                     NoIoctl,     NoIoctl,      NoScsi};

// A file that can't be opened yields an empty string and no error, so a missing file shows up as a
// failed comparison in the test.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Replaces the whole file. The stream is flushed and closed on return, so the next open by path
// sees all of the data.
void Spit(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Every sector different from its neighbours.
std::vector<uint8_t> Pattern(uint32_t sectors) {
  std::vector<uint8_t> data(size_t(sectors) * 512);
  // Since 512 is a multiple of 256, the index gives the same bytes in each sector and the sector
  // number shifts them by 13: sector 0 starts with 0, sector 1 with 13, sector 2 with 26. The
  // contents repeat after 256 sectors, so a mix-up by exactly that distance would go unnoticed.
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t((i / 512) * 13 + i);
  return data;
}

// Lowest byte first, as partition tables store numbers, whatever the host's byte order: 937 is
// 0x3A9 and becomes A9 03 00 00.
void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
// A boot record at sector n of image with entries {slot, status, type, start, size}.
void Table(std::vector<uint8_t> &image, uint32_t n,
           std::initializer_list<std::array<uint32_t, 5>> rows) {
  uint8_t *s = image.data() + size_t(n) * 512;
  // Clears just the four 16-byte entries, so the rest of the sector keeps the pattern it had and
  // slots without a row read as unused.
  memset(s + 446, 0, 64);
  s[510] = 0x55;
  s[511] = 0xAA;
  for (const auto &r : rows) {
    // Slots count from 1, as partitions do: slot 1 is at byte 446, slot 2 at 462. A slot of 0
    // would write in front of the table.
    uint8_t *e = s + 446 + 16 * (r[0] - 1);
    e[0] = uint8_t(r[1]);
    e[4] = uint8_t(r[2]);
    // The start is stored as given. In a logical partition's entry it is relative to the sector
    // that holds the record, so 63 in the record at sector 1000 means sector 1063.
    Put32(e + 8, r[3]);
    Put32(e + 12, r[4]);
  }
}

// Ranges are half-open: end is the first sector after the range, while the descriptor text names
// the last sector inside it. "ACCESS 0 99" is thus {0, 100}.
struct RangeView {
  uint32_t first, end, access;
  bool operator==(const RangeView &) const = default;
};
// Copies the values out, so the result can still be compared after the record has been freed. The
// order is kept, because the tests check it too.
std::vector<RangeView> Ranges(const SafeRawDiskInfo *info) {
  std::vector<RangeView> out;
  for (uint32_t i = 0; i < info->count; i++) {
    out.push_back({info->ranges[i].first, info->ranges[i].end, info->ranges[i].access});
  }
  return out;
}
// GoogleTest finds this function through the argument's type and uses it in failure messages;
// without it a mismatch would be printed as raw bytes.
void PrintTo(const RangeView &r, std::ostream *os) {
  *os << "[" << r.first << "," << r.end << ")=" << r.access;
}

constexpr uint32_t NO = SAFERAWDISK_NO_ACCESS, RO = SAFERAWDISK_RDONLY, RW = SAFERAWDISK_ACCESS;
// The largest exclusive end. "ACCESS 0 4294967294" loads as {0, END}, so the last sector a
// descriptor can name is 4294967294; one more would need an end that doesn't fit in 32 bits.
constexpr uint32_t END = SAFERAWDISK_END;

// Each test gets its own directory with a descriptor, an image and a log file. The message hooks,
// disk hooks and seams are process-wide, so TearDown puts them back even when a test changed none
// of them.
class SafeRawDiskTest : public ::testing::Test {
 protected:
  MsgHookTable savedHooks;
  std::string dir, logPath, descriptor, image;

  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/saferawdisk_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    logPath = dir + "/log";
    descriptor = dir + "/disk.srd";
    image = dir + "/image";
    // The log goes to a file in the test's directory, so that a test can read back what the
    // library reported there.
    Log_Init(logPath.c_str(), nullptr, nullptr);
    Msg_GetHooks(&savedHooks);
    // Starts from the current table, so hooks that are not replaced here keep working. Post, hint
    // and question each have a local twin, which must be replaced as well or some messages would
    // still reach the original handler.
    MsgHookTable hooks = savedHooks;
    hooks.post = hooks.postLocal = QuietPost;
    hooks.hint = hooks.hintLocal = QuietHint;
    hooks.question = hooks.questionLocal = ScriptedQuestion;
    Msg_SetHooks(&hooks);
    Msg_Reset(false);
    Disk_SetHooks(&kHooks);
    questions.clear();
    answers.clear();
    mustMatch = false;
    enableIBR = false;
  }
  void TearDown() override {
    RawDisk_SetSeams(nullptr);
    Disk_SetHooks(nullptr);
    Msg_SetHooks(&savedHooks);
    Msg_Reset(false);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  void WriteImage(const std::vector<uint8_t> &data) {
    Spit(image, std::string(data.begin(), data.end()));
  }
  // Reads the file again at each call, bypassing the open node, so it shows what reached the
  // device and not what the guest would see. The sector has to lie inside the image, or the
  // iterators run past its end.
  std::vector<uint8_t> ImageSector(uint32_t n) {
    std::string all = Slurp(image);
    return std::vector<uint8_t>(all.begin() + n * 512, all.begin() + (n + 1) * 512);
  }
};

// ---------------------------------------------------------------------------------------
// Reading descriptors.

TEST_F(SafeRawDiskTest, DescriptorsAreAcceptedOrRefusedAsTheirLinesSay) {
  const std::string longName(64, 'd');
  // With the slash this makes 63 characters, the longest name accepted; longName has one more and
  // is refused.
  const std::string justFits = "/" + std::string(62, 'd');
  std::string manyRanges = "DEVICE /dev/sdb\n";
  // The ranges touch but don't overlap (0 to 9, 10 to 19 and so on up to 329), so their number is
  // the one thing left to object to.
  for (int i = 0; i < 33; i++) manyRanges += "ACCESS " + std::to_string(i * 10) + " " + std::to_string(i * 10 + 9) + "\n";
  std::string manyComments = "DEVICE /dev/sdb\nACCESS 0 9\n";
  for (int i = 0; i < 1001; i++) manyComments += "#\n";
  struct Case {
    const char *name;
    std::string text;
    // Three outcomes are told apart. A recognised descriptor with bad contents is BROKEN and
    // leaves a message; text that doesn't read as a descriptor is NOT_MINE and leaves none, so
    // that the file can still be tried as another kind of disk.
    int result;
    const char *message;  // a fragment of the pending text, or "" for none
  } cases[] = {
      {"one-sector range", "# c\n\nDEVICE /dev/sdb\nACCESS 0 0\n", SAFERAWDISK_READ_OK, ""},
      {"device name of 63 characters", "DEVICE " + justFits + "\nRDONLY 5 9\n", SAFERAWDISK_READ_OK, ""},
      {"end below start", "DEVICE /dev/sdb\nACCESS 10 9\n", SAFERAWDISK_READ_BROKEN,
       "The range of sectors [10 ; 9]\n"},
      {"last sector no transfer reaches", "DEVICE /dev/sdb\nACCESS 0 4294967295\n",
       SAFERAWDISK_READ_BROKEN, "is invalid"},
      {"conflicting overlap", "DEVICE /dev/sdb\nRDONLY 0 99\nACCESS 50 149\n",
       SAFERAWDISK_READ_BROKEN, "The ranges [0 ; 99] and [50 ; 149]\n"},
      {"only closed ranges", "DEVICE /dev/sdb\nNO_ACCESS 0 99\n", SAFERAWDISK_READ_BROKEN,
       "should contain\nat least one 'ACCESS' or 'RDONLY' sector range"},
      {"device name of 64 characters", "DEVICE " + longName + "\nACCESS 0 9\n",
       SAFERAWDISK_READ_BROKEN, "is too long"},
      {"no device", "ACCESS 0 9\n", SAFERAWDISK_READ_BROKEN, "does not\nspecify a raw disk device"},
      {"33 ranges", manyRanges, SAFERAWDISK_READ_BROKEN, "Too many ranges"},
      {"a plain disk descriptor", "DRIVETYPE ide\nCYLINDERS 1\n", SAFERAWDISK_READ_NOT_MINE, ""},
      {"a number that is not one", "DEVICE /dev/sdb\nACCESS 0 9x\n", SAFERAWDISK_READ_NOT_MINE, ""},
      {"a line of 257 characters", "DEVICE /dev/sdb\n#" + std::string(256, 'x') + "\n",
       SAFERAWDISK_READ_NOT_MINE, ""},
      {"1001 comment lines", manyComments, SAFERAWDISK_READ_NOT_MINE, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Msg_Reset(false);
    Spit(descriptor, c.text);
    // Starts as a pointer that is neither null nor valid, so the next checks prove that a refusal
    // sets it to null and doesn't just leave it untouched.
    SafeRawDiskInfo *info = reinterpret_cast<SafeRawDiskInfo *>(1);
    EXPECT_EQ(SafeRawDisk_Read(descriptor.c_str(), &info), c.result);
    EXPECT_EQ(info != nullptr, c.result == SAFERAWDISK_READ_OK);
    EXPECT_NE(std::string(Msg_GetMessages()).find(c.message), std::string::npos)
        << Msg_GetMessages();
    // An empty fragment is found in any text, so the search above proves nothing for these rows;
    // this check does.
    if (*c.message == '\0') {
      EXPECT_FALSE(Msg_Present()) << Msg_GetMessages();
    }
    // Also reached with null in the refused cases, which the function has to accept.
    SafeRawDisk_FreeInfo(info);
  }
}

// The loaded list must run from sector 0 to END with no gap and no overlap. Ranges that overlap
// with equal rights are joined, so 0 to 99 and 50 to 149 become {0, 150}, and whatever the text
// doesn't mention is filled in as NO_ACCESS.
TEST_F(SafeRawDiskTest, LoadingCoversEverySectorExactlyOnce) {
  struct Case {
    const char *text;
    std::vector<RangeView> expected;
  } cases[] = {
      {"DEVICE /dev/sdb\nACCESS 0 99\nACCESS 50 149\n", {{0, 150, RW}, {150, END, NO}}},
      {"DEVICE /dev/sdb\nRDONLY 10 19\nACCESS 20 29\nRDONLY 40 49\n",
       {{0, 10, NO}, {10, 20, RO}, {20, 30, RW}, {30, 40, NO}, {40, 50, RO}, {50, END, NO}}},
      {"DEVICE /dev/sdb\nACCESS 0 4294967294\n", {{0, END, RW}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Spit(descriptor, c.text);
    SafeRawDiskInfo *device = nullptr, *info = nullptr;
    ASSERT_EQ(SafeRawDisk_Load(descriptor.c_str(), &device, &info), SAFERAWDISK_READ_OK)
        << Msg_GetMessages();
    EXPECT_EQ(device, nullptr);  // no match asked for
    EXPECT_EQ(Ranges(info), c.expected);
    // The state before any access: the user has not decided anything yet, and no boot record has
    // been registered.
    EXPECT_EQ(info->action, uint32_t(SAFERAWDISK_ASK));
    EXPECT_EQ(info->brCount, 0u);
    SafeRawDisk_FreeInfo(info);
  }
}

// ---------------------------------------------------------------------------------------
// The text form.

TEST_F(SafeRawDiskTest, TheDescriptorIsWrittenByteForByteAndReadsBack) {
  SafeRawDiskInfo *info = SafeRawDisk_NewInfo();
  snprintf(info->device, sizeof info->device, "/dev/sdb");
  ASSERT_TRUE(SafeRawDisk_AddRange(info, 0, 63, RO, "MBR", false));
  ASSERT_TRUE(SafeRawDisk_AddRange(info, 63, 1001, RW, "Linux", false));
  ASSERT_TRUE(SafeRawDisk_AddRange(info, 1001, 3000, RO, "Extended", true));
  // Lies inside the extended range added just before, which is marked as a hole. The container is
  // cut around it: 1001 to 1099 and 2000 to 2999 are written as hole pieces, with 1100 to 1999
  // between them.
  ASSERT_TRUE(SafeRawDisk_AddRange(info, 1100, 2000, RW, "FAT16", false));
  ASSERT_TRUE(SafeRawDisk_Write(descriptor.c_str(), info)) << Msg_GetMessages();
  const std::string expected =
      "DEVICE /dev/sdb\n"
      "\n"
      "# Partition type: MBR\n"
      "RDONLY 0 62\n"
      "# Partition type: Linux\n"
      "ACCESS 63 1000\n"
      "# Extended partition hole\n"
      "RDONLY 1001 1099\n"
      "# Partition type: FAT16\n"
      "ACCESS 1100 1999\n"
      "# Extended partition hole\n"
      "RDONLY 2000 2999\n";
  EXPECT_EQ(Slurp(descriptor), expected);
  // After writing, the record is prepared for use: the rest of the device is closed.
  ASSERT_GT(info->count, 0u);
  EXPECT_EQ(info->ranges[info->count - 1].end, END);
  EXPECT_EQ(info->ranges[info->count - 1].access, NO);
  SafeRawDisk_FreeInfo(info);

  SafeRawDiskInfo *back = nullptr;
  ASSERT_EQ(SafeRawDisk_Read(descriptor.c_str(), &back), SAFERAWDISK_READ_OK);
  // The outer part of the device is missing here, unlike after Write or Load: reading returns the
  // ranges of the text and adds no closing one up to END.
  EXPECT_EQ(Ranges(back), (std::vector<RangeView>{{0, 63, RO}, {63, 1001, RW}, {1001, 1100, RO},
                                                  {1100, 2000, RW}, {2000, 3000, RO}}));
  // The type texts are written as comments, which reading skips, so the second text has the same
  // ranges without them. The string is the caller's to free.
  char *text = SafeRawDisk_Format(back);
  EXPECT_STREQ(text, "DEVICE /dev/sdb\n\nRDONLY 0 62\nACCESS 63 1000\nRDONLY 1001 1099\n"
                     "ACCESS 1100 1999\nRDONLY 2000 2999\n");
  free(text);
  SafeRawDisk_FreeInfo(back);
}

// The type goes into a comment line. With a line end inside it, the rest would stand on a line of
// its own and be read back as a real NO_ACCESS range.
TEST_F(SafeRawDiskTest, ATypeTextThatWouldBreakALineIsNotWritten) {
  SafeRawDiskInfo *info = SafeRawDisk_NewInfo();
  snprintf(info->device, sizeof info->device, "/dev/sdb");
  // Adding the range succeeds; the text is refused later, when the descriptor is formatted. Write
  // must then fail without leaving a file behind.
  ASSERT_TRUE(SafeRawDisk_AddRange(info, 0, 10, RW, "x\nNO_ACCESS 0 9", false));
  EXPECT_EQ(SafeRawDisk_Format(info), nullptr);
  EXPECT_FALSE(SafeRawDisk_Write(descriptor.c_str(), info));
  EXPECT_FALSE(File_Exists(descriptor.c_str()));
  SafeRawDisk_FreeInfo(info);
}

// ---------------------------------------------------------------------------------------
// The device's partition table.

TEST_F(SafeRawDiskTest, ADescriptorMatchesTheDeviceItNames) {
  std::vector<uint8_t> disk(3000 * 512, 0);
  // Partition 1 starts at 63 with 937 sectors and so ends before 1000, where the extended
  // partition begins; its 2000 sectors reach the end of the image at 3000.
  Table(disk, 0, {{1, 0x80, 0x83, 63, 937}, {2, 0, 0x05, 1000, 2000}});
  Table(disk, 1000, {{1, 0, 0x06, 63, 500}});  // logical partition at 1063
  WriteImage(disk);

  SafeRawDiskInfo *device = SafeRawDisk_GetDeviceInfo(image.c_str());
  ASSERT_NE(device, nullptr) << Msg_GetMessages();
  // The logical partition comes from the second record: 1000 + 63 = 1063, and 500 sectors end it
  // at 1563. It overlaps its container in this list, and all ranges are read-only until a
  // descriptor supplies the rights.
  EXPECT_EQ(Ranges(device), (std::vector<RangeView>{{0, 63, RO}, {63, 1000, RO}, {1000, 3000, RO},
                                                    {1063, 1563, RO}}));
  EXPECT_STREQ(device->ranges[0].text, "MBR");
  EXPECT_STREQ(device->ranges[1].text, "Linux");
  EXPECT_TRUE(device->ranges[2].hole);
  EXPECT_EQ(SafeRawDisk_PartitionIndex(device, 1100), 3);  // the logical one, not its container
  EXPECT_EQ(SafeRawDisk_PartitionIndex(device, 1010), 2);
  SafeRawDisk_FreeInfo(device);

  const std::string head = "DEVICE " + image + "\n";
  // The descriptor splits the container around the logical partition into 1000 to 1062 and 1563 to
  // 2999. Both pieces stand for one device range, so they must carry the same right; one NO_ACCESS
  // and one RDONLY is no match, and neither is a bound that is off by one sector.
  struct Case {
    const char *name;
    std::string body;
    bool matches;
    std::vector<RangeView> rights;  // the device's ranges with the descriptor's rights
  } cases[] = {
      {"every piece", "RDONLY 0 62\nACCESS 63 999\nNO_ACCESS 1000 1062\nACCESS 1063 1562\nNO_ACCESS 1563 2999\n",
       true, {{0, 63, RO}, {63, 1000, RW}, {1000, 3000, NO}, {1063, 1563, RW}}},
      {"a bound moved", "RDONLY 0 62\nACCESS 63 998\nNO_ACCESS 999 1062\nACCESS 1063 1562\nNO_ACCESS 1563 2999\n",
       false, {}},
      {"hole pieces disagree", "RDONLY 0 62\nACCESS 63 999\nNO_ACCESS 1000 1062\nACCESS 1063 1562\nRDONLY 1563 2999\n",
       false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Spit(descriptor, head + c.body);
    SafeRawDiskInfo *info = nullptr;
    ASSERT_EQ(SafeRawDisk_Read(descriptor.c_str(), &info), SAFERAWDISK_READ_OK) << Msg_GetMessages();
    SafeRawDiskInfo *matched = nullptr;
    // The return value says that the comparison could be made, and matched says how it went: null
    // means that the device differs. A false return is kept for a device that can't be examined,
    // as at the end of this test.
    ASSERT_TRUE(SafeRawDisk_MatchDevice(info, &matched));
    EXPECT_EQ(matched != nullptr, c.matches);
    if (matched) {
      EXPECT_EQ(Ranges(matched), c.rights);
    }
    SafeRawDisk_FreeInfo(matched);
    SafeRawDisk_FreeInfo(info);

    // Loading with the match on refuses what does not match.
    mustMatch = true;
    Msg_Reset(false);
    SafeRawDiskInfo *loadedDevice = nullptr, *loaded = nullptr;
    int result = SafeRawDisk_Load(descriptor.c_str(), &loadedDevice, &loaded);
    EXPECT_EQ(result, c.matches ? SAFERAWDISK_READ_OK : SAFERAWDISK_READ_BROKEN);
    if (!c.matches) {
      EXPECT_NE(std::string(Msg_GetMessages()).find("doesn't match"), std::string::npos);
    }
    SafeRawDisk_FreeInfo(loadedDevice);
    SafeRawDisk_FreeInfo(loaded);
    mustMatch = false;
  }

  // A device that cannot be examined cannot be matched.
  Spit(descriptor, "DEVICE " + dir + "/missing\nACCESS 0 9\n");
  SafeRawDiskInfo *info = nullptr;
  ASSERT_EQ(SafeRawDisk_Read(descriptor.c_str(), &info), SAFERAWDISK_READ_OK);
  // Again neither null nor valid, to prove that the failing call clears it.
  SafeRawDiskInfo *matched = reinterpret_cast<SafeRawDiskInfo *>(1);
  EXPECT_FALSE(SafeRawDisk_MatchDevice(info, &matched));
  EXPECT_EQ(matched, nullptr);
  SafeRawDisk_FreeInfo(info);
}

// ---------------------------------------------------------------------------------------
// Rights at every entry point, over a real block device.

TEST_F(SafeRawDiskTest, OnALoopDeviceOnlyTheAllowedRangesAreReachedThroughAnyEntryPoint) {
  const std::vector<uint8_t> original = Pattern(2048);
  WriteImage(original);
  LoopDevice loop;
  std::string why;
  // Where no loop device can be attached, the test is skipped with the reason and doesn't count as
  // failed.
  if (!loop.Attach(image, &why)) GTEST_SKIP() << why;
  Spit(descriptor, "DEVICE " + loop.Path() + "\nACCESS 100 199\nRDONLY 300 399\n");

  DiskNode *node = Disk_Open(descriptor.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(node, nullptr) << Msg_GetMessages();
  EXPECT_EQ(node->kind, uint32_t(DISK_KIND_SAFERAW));
  ASSERT_NE(node->parent, nullptr);
  EXPECT_EQ(node->parent->kind, uint32_t(DISK_KIND_RAW));
  EXPECT_EQ(node->capacity, 2048u);
  // Without this answer each refusal below would ask again. The second entry confirms the first;
  // after that, refusals come back without a question.
  answers = {kDenyAll, kYes};  // the first refusal denies everything from then on

  std::vector<uint8_t> buf(8 * 512), data(8 * 512, 0xC3);
  // Both vectors cut one contiguous buffer into 3 and 5 sectors. The first base is therefore also
  // the start of all 8 sectors, which is why the flat entry points can be given iov_base of
  // element 0 with a count of 8.
  struct iovec iov[2] = {{buf.data(), 3 * 512}, {buf.data() + 3 * 512, 5 * 512}};
  struct iovec wiov[2] = {{data.data(), 3 * 512}, {data.data() + 3 * 512, 5 * 512}};
  using Entry = DiskResult (*)(DiskNode *, uint32_t, bool, struct iovec *, struct iovec *);
  // The lambdas capture nothing and so convert to plain function pointers. Each one moves 8
  // sectors by a different route and has to return the same result as the others.
  struct Point {
    const char *name;
    Entry run;
  } points[] = {
      {"read slot", [](DiskNode *n, uint32_t s, bool w, struct iovec *r, struct iovec *d) {
         return w ? n->write(n, s, 8, d[0].iov_base) : n->read(n, s, 8, r[0].iov_base);
       }},
      {"vector slot", [](DiskNode *n, uint32_t s, bool w, struct iovec *r, struct iovec *d) {
         DiskRWRequest q = {s, 8, 8 * 512, 2, w ? d : r};
         return n->rwv(n, &q, w);
       }},
      {"checked wrapper", [](DiskNode *n, uint32_t s, bool w, struct iovec *r, struct iovec *d) {
         return w ? Disk_WriteRange(n, n, s, 8, d[0].iov_base) : Disk_ReadRange(n, n, s, 8, r[0].iov_base);
       }},
      {"unchecked wrapper", [](DiskNode *n, uint32_t s, bool w, struct iovec *r, struct iovec *d) {
         // With null as the first argument the wrapper has no node to ask for a range check, so
         // the refusal has to come from the node's own slot.
         return w ? Disk_WriteRange(nullptr, n, s, 8, d[0].iov_base)
                  : Disk_ReadRange(nullptr, n, s, 8, r[0].iov_base);
       }},
      {"vector wrapper", [](DiskNode *n, uint32_t s, bool w, struct iovec *r, struct iovec *d) {
         DiskRWRequest q = {s, 8, 8 * 512, 2, w ? d : r};
         return Disk_RWvRange(nullptr, n, &q, w);
       }},
      {"vector by blocks", [](DiskNode *n, uint32_t s, bool w, struct iovec *r, struct iovec *d) {
         DiskRWRequest q = {s, 8, 8 * 512, 2, w ? d : r};
         return Disk_RWvByBlocks(nullptr, n, &q, w);
       }},
  };
  // Each access covers 8 sectors. 192 to 199 and 392 to 399 end exactly on the last sector of
  // their range, 196 to 203 crosses the end at 199, and 96 to 103 starts in closed sectors and
  // runs into open ones. 2044 to 2051 passes the device's 2048 sectors.
  struct Access {
    uint32_t sector;
    bool isWrite;
    bool allowed;
  } accesses[] = {
      {100, false, true},  {192, true, true},    // inside the ACCESS range
      {300, false, true},  {392, false, true},   // reads of the RDONLY range
      {300, true, false},  {196, true, false},   // a write into RDONLY, one straddling its end
      {96, false, false},  {500, false, false},  // reads that touch closed sectors
      {2044, true, false},                       // past every range and the device end
  };
  for (const Point &p : points) {
    for (const Access &a : accesses) {
      SCOPED_TRACE(std::string(p.name) + " sector " + std::to_string(a.sector) +
                   (a.isWrite ? " write" : " read"));
      // Otherwise data left by the previous entry point could make a read that fetched nothing
      // look right.
      std::fill(buf.begin(), buf.end(), 0);
      DiskResult r = p.run(node, a.sector, a.isWrite, iov, wiov);
      EXPECT_EQ(r, a.allowed ? DISK_SUCCESS : DISK_RANGE_REFUSED) << Msg_GetMessages();
      if (a.allowed && !a.isWrite) {
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), original.begin() + a.sector * 512));
      }
    }
  }
  EXPECT_EQ(questions.size(), 2u);  // the first refusal and its confirmation, then no more
  Disk_Close(node);

  // On the device: the allowed writes landed, nothing else changed.
  ASSERT_EQ(fsync(loop.Fd()), 0);
  std::string after = Slurp(image);
  ASSERT_EQ(after.size(), original.size());
  for (uint32_t s = 0; s < 2048; s++) {
    // The one allowed write in the table. The refused write at 196 overlaps it, but would have
    // reached 200 to 203 as well, and those sectors are compared with the original.
    bool written = (s >= 192 && s < 200);
    std::string sector = after.substr(size_t(s) * 512, 512);
    if (written) {
      EXPECT_EQ(sector, std::string(512, char(0xC3))) << "sector " << s;
    } else {
      EXPECT_EQ(sector, std::string(original.begin() + s * 512, original.begin() + (s + 1) * 512))
          << "sector " << s;
    }
  }
}

// ---------------------------------------------------------------------------------------
// The access question.

TEST_F(SafeRawDiskTest, EachAnswerToTheAccessQuestionDoesWhatItSays) {
  RawDisk_SetSeams(&kFileSeams);
  WriteImage(Pattern(64));
  // Sectors 0 to 9 can be written and 10 to 19 only read; 20 to 63 are not mentioned and so are
  // closed to both.
  Spit(descriptor, "DEVICE " + image + "\nACCESS 0 9\nRDONLY 10 19\n");
  // The fake drive would pass the descriptor itself off as a device: open it as what it is.
  DiskNode *node = SafeRawDisk_Open(descriptor.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(node, nullptr) << Msg_GetMessages();
  std::vector<uint8_t> data(2 * 512, 0x77);

  // "Allow" through the checked wrapper: one question, and the slot behind it does not ask
  // again for the same sectors.
  answers = {kAllow};
  EXPECT_EQ(Disk_WriteRange(node, node, 10, 2, data.data()), DISK_SUCCESS);
  EXPECT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find("You do not have write access"), std::string::npos);
  EXPECT_NE(questions[0].find("modify 2 sector(s) starting at sector 10"), std::string::npos);
  // Read from the image, to show that the allowed write went through to the device.
  EXPECT_EQ(ImageSector(10), std::vector<uint8_t>(512, 0x77));
  // The allowance was for that one write: the next one asks again.
  answers = {kDeny, kYes};
  EXPECT_EQ(node->write(node, 10, 2, data.data()), DISK_RANGE_REFUSED);
  EXPECT_EQ(questions.size(), 3u);
  // "Deny", then "No" at the confirmation: the question comes back.
  answers = {kDeny, kNo, kAllow};
  EXPECT_EQ(node->write(node, 12, 1, data.data()), DISK_SUCCESS);
  EXPECT_EQ(questions.size(), 6u);
  // A read of closed sectors asks the read question; "Allow all" stops every later one.
  std::vector<uint8_t> buf(512);
  answers = {kAllowAll};
  EXPECT_EQ(node->read(node, 30, 1, buf.data()), DISK_SUCCESS);
  EXPECT_NE(questions.back().find("You do not have read access"), std::string::npos);
  // A write after an "Allow all" given to a read: the answer covers both directions and sectors
  // that were not part of the question.
  EXPECT_EQ(node->write(node, 40, 1, data.data()), DISK_SUCCESS);
  EXPECT_EQ(questions.size(), 7u);

  // The range check itself lowers the end to the first refused sector.
  Disk_Close(node);
  // A new node is needed, since "Allow all" still holds on the old one and would let the check
  // pass.
  node = SafeRawDisk_Open(descriptor.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(node, nullptr);
  answers = {kDenyAll, kYes};
  uint32_t end = 30;
  // Asks for writing sectors 5 to 29. Sectors 5 to 9 are writable and 10 is the first that is not,
  // so the check fails and end drops from 30 to 10, which tells the caller how far it could go.
  EXPECT_FALSE(node->rangeCheck(node, 5, &end, true));
  EXPECT_EQ(end, 10u);
  end = 15;
  // Reading 0 to 14 crosses from the ACCESS range into the RDONLY range. Both can be read, so the
  // check passes in spite of the denial given before.
  EXPECT_TRUE(node->rangeCheck(node, 0, &end, false));
  EXPECT_EQ(node->write, nullptr);  // not opened writeable
  DiskInfo info = {};
  ASSERT_TRUE(node->getInfo(node, &info));
  EXPECT_EQ(info.kind, uint32_t(DISK_KIND_SAFERAW));
  EXPECT_EQ(info.driveType, nullptr);
  // The name reported is that of the device behind the descriptor, not of the descriptor that was
  // opened.
  EXPECT_STREQ(info.fileName, image.c_str());
  Disk_FreeInfo(&info);
  Disk_Close(node);
}

// DISK_NODE_FAILED means that the file is a descriptor but can't be used, and the search for a
// fitting disk type ends there. Null means that it is something else, and leaves the file to the
// other types.
TEST_F(SafeRawDiskTest, ABrokenDescriptorStopsTheSearchAndAForeignFileDoesNot) {
  RawDisk_SetSeams(&kFileSeams);
  WriteImage(Pattern(16));
  Spit(descriptor, "DEVICE " + image + "\nNO_ACCESS 0 9\n");
  EXPECT_EQ(SafeRawDisk_Open(descriptor.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), DISK_NODE_FAILED);
  EXPECT_NE(std::string(Msg_GetMessages()).find("can be recreated"), std::string::npos);
  Msg_Reset(false);
  Spit(descriptor, "DEVICE " + dir + "\nACCESS 0 9\n");  // a directory is no raw disk
  // The real checks have to be back for this step, because FakeIsBlock would accept the directory
  // as a device.
  RawDisk_SetSeams(nullptr);
  EXPECT_EQ(SafeRawDisk_Open(descriptor.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), DISK_NODE_FAILED);
  EXPECT_NE(std::string(Msg_GetMessages()).find("is not a raw disk"), std::string::npos);
  Msg_Reset(false);
  Spit(descriptor, "something else entirely\n");
  EXPECT_EQ(SafeRawDisk_Open(descriptor.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------
// Edited boot records.

TEST_F(SafeRawDiskTest, TheGuestSeesHiddenPartitionsAndKeepsItsBootRecordWritesInMemory) {
  RawDisk_SetSeams(&kFileSeams);
  // Set before the descriptor is opened, so that the node under test has boot record editing on
  // from its first read.
  enableIBR = true;
  std::vector<uint8_t> disk = Pattern(400);
  // Partition 1 is active but closed to the guest; partition 2 is open; the extended one
  // holds a closed logical partition.
  Table(disk, 0, {{1, 0x80, 0x83, 10, 90}, {2, 0, 0x06, 100, 100}, {3, 0, 0x05, 200, 200}});
  // The logical partition covers sectors 210 to 259, since its start of 10 counts from the record
  // at 200.
  Table(disk, 200, {{1, 0, 0x07, 10, 50}});
  WriteImage(disk);
  // Partition 1 can be read but not written, which is enough to have it hidden. Sector 1 is left
  // writable next to the boot record, so the two-sector write further down mixes an edited sector
  // with an ordinary one.
  Spit(descriptor, "DEVICE " + image + "\nACCESS 0 1\nRDONLY 2 99\nACCESS 100 199\nRDONLY 200 399\n");
  DiskNode *node = SafeRawDisk_Open(descriptor.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(node, nullptr) << Msg_GetMessages();

  // One read across the master boot record and the sectors after it.
  std::vector<uint8_t> buf(4 * 512);
  // Four sectors in one request, of which just the first is a boot record: the edit must change
  // that part of the buffer and leave the other three as the device has them.
  ASSERT_EQ(node->read(node, 0, 4, buf.data()), DISK_SUCCESS);
  const uint8_t *e1 = buf.data() + 446, *e2 = e1 + 16, *e3 = e2 + 16;
  EXPECT_EQ(e1[4], 0x2D);  // hidden
  EXPECT_EQ(e1[0], 0);     // and no longer active
  EXPECT_EQ(e2[4], 0x06);  // visible
  // The active mark moves here from partition 1, so the guest still finds one active partition and
  // it is one that it may use.
  EXPECT_EQ(e2[0], 0x80);  // took over the active mark
  EXPECT_EQ(e3[4], 0x05);  // containers stay
  EXPECT_TRUE(std::equal(buf.begin() + 512, buf.end(), disk.begin() + 512));
  // The extended boot record was registered by that read and is edited too.
  std::vector<uint8_t> ebr(512);
  ASSERT_EQ(node->read(node, 200, 1, ebr.data()), DISK_SUCCESS);
  EXPECT_EQ(ebr[446 + 4], 0x2D);
  std::string log = Slurp(logPath);
  // The range follows from the table entry: start 10 and 90 sectors give 99 as the last one.
  EXPECT_NE(log.find("Hiding active partition 10 - 99"), std::string::npos) << log;
  EXPECT_NE(log.find("Active partition 100 - 199"), std::string::npos) << log;

  // The guest rewrites sector 0 through the vector slot and reads its own bytes back; the
  // device keeps its own.
  std::vector<uint8_t> guest(2 * 512, 0xEE);
  // The cut after 100 bytes falls inside sector 0, so the boot record's bytes arrive in two pieces
  // and have to be gathered from both vectors. The read below uses one vector, so the two requests
  // don't share a layout.
  struct iovec wv[2] = {{guest.data(), 100}, {guest.data() + 100, 924}};
  DiskRWRequest w = {0, 2, 1024, 2, wv};
  ASSERT_EQ(node->rwv(node, &w, true), DISK_SUCCESS);
  std::vector<uint8_t> back(2 * 512);
  struct iovec rv[1] = {{back.data(), 1024}};
  DiskRWRequest r = {0, 2, 1024, 1, rv};
  ASSERT_EQ(node->rwv(node, &r, false), DISK_SUCCESS);
  // The guest's bytes come back exactly as written, with no partition editing applied to them.
  EXPECT_EQ(back, guest);
  // Compared with the image as first written: neither the guest's write nor the edits shown to it
  // may reach the device's boot record.
  EXPECT_EQ(ImageSector(0), std::vector<uint8_t>(disk.begin(), disk.begin() + 512));
  EXPECT_EQ(ImageSector(1), std::vector<uint8_t>(512, 0xEE));  // sector 1 is no boot record
  EXPECT_NE(Slurp(logPath).find("SafeRawDiskWritevBR block 0"), std::string::npos);
  Disk_Close(node);
}

}  // namespace
