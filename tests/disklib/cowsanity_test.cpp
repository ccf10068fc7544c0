// The sanity shadow: silent over sound random I/O, and the end of the process when the
// map in memory or in the file disagrees with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowmulti.h"
#include "disklib/cowsanity.h"
#include "disklib/disk.h"
#include "foundation/msg.h"
#include "disk_fixture.h"

namespace {

bool sanity = true;
bool Config(bool defaultValue, const char *key) {
  if (strcmp(key, "cowdisk.sanity") == 0) return sanity;
  if (strcmp(key, "cowdisk.useFsync") == 0) return true;
  return defaultValue;
}
int Quiet(MsgType, const char *, const char *) { return 0; }
std::vector<int> failures;
void Record(int assertion) { failures.push_back(assertion); }

class CowSanityTest : public ::testing::Test {
 protected:
  MsgHookTable saved;
  std::string dir, path;
  void SetUp() override {
    DiskFixture_SetMsgHooks(&saved, {.post = Quiet});
    static const DiskHooks diskHooks = {Config};
    Disk_SetHooks(&diskHooks);
    sanity = true;
    failures.clear();
    dir = DiskFixture_MakeDir("cowsanity_test");
    ASSERT_FALSE(dir.empty());
    path = dir + "/disk.dsk";
    COWDiskParams params = {DISK_KIND_COW, 0, "scsi"};
    ASSERT_TRUE(Disk_Create(path.c_str(), 40, 64, 32, 81920, &params));
  }
  void TearDown() override {
    COWSanity_SetFailureHook(nullptr);
    DiskFixture_Restore(saved, dir);
  }
  DiskNode *Open() {
    DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
    EXPECT_NE(n, nullptr) << Msg_GetMessages();
    return n;
  }
  static COWDiskState *Member(DiskNode *n) {
    return COWDisk_State(static_cast<BigCOWDiskState *>(n->priv)->members[0]);
  }
  static void Write(DiskNode *n, uint32_t first, uint32_t count) {
    std::vector<uint8_t> data(size_t(count) * 512, 0x42);
    n->write(n, first, count, data.data());
  }
};

TEST_F(CowSanityTest, SoundTransfersNeverTripTheShadowAndWithoutTheSettingThereIsNone) {
  COWSanity_SetFailureHook(Record);
  std::mt19937 rng(4);
  for (int round = 0; round < 3; round++) {
    DiskNode *n = Open();
    ASSERT_NE(n, nullptr);
    ASSERT_NE(Member(n)->sanity, nullptr);
    for (int op = 0; op < 200; op++) {
      uint32_t first = rng() % (32768 - 100), count = 1 + rng() % 100;
      std::vector<uint8_t> data(size_t(count) * 512, uint8_t(rng()));
      if (rng() % 2) {
        ASSERT_EQ(n->write(n, first, count, data.data()), DISK_SUCCESS);
      } else {
        ASSERT_EQ(n->read(n, first, count, data.data()), DISK_SUCCESS);
      }
    }
    Disk_Close(n);
  }
  EXPECT_TRUE(failures.empty()) << "assertion " << failures[0];
  sanity = false;
  DiskNode *n = Open();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Member(n)->sanity, nullptr);
  Disk_Close(n);
}

TEST_F(CowSanityTest, AMapThatDisagreesWithTheShadowEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  {
    DiskNode *n = Open();
    ASSERT_NE(n, nullptr);
    Write(n, 0, 1);      // leaf block 0 at 5, a grain at 9
    Write(n, 16384, 1);  // leaf block 1 at 41, a grain at 45
    Disk_Close(n);
  }
  auto quietChild = [] {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
  };
  // A root entry changed in memory behind the engine's back: the next leaf allocation.
  EXPECT_DEATH(
      {
        quietChild();
        DiskNode *n = Open();
        Member(n)->rootTable[1] = 9;
        Write(n, 40000, 1);  // root entry 2: a new leaf block
      },
      "Panic_CoreDump");
  // A leaf entry changed in memory: the next grain allocation in that leaf block.
  EXPECT_DEATH(
      {
        quietChild();
        DiskNode *n = Open();
        std::vector<uint8_t> back(512);
        n->read(n, 0, 1, back.data());
        for (uint32_t i = 0; i < COW_LEAF_CACHE_SLOTS; i++) {
          if (Member(n)->leafCache[i].sector == 5) Member(n)->leafCache[i].entries[7] = 45;
        }
        Write(n, 64, 1);
      },
      "Panic_CoreDump");
  // In the file: a grain entry that points at the other leaf block passes the data-area
  // test, and only the shadow knows those sectors hold a leaf block.
  int fd = open(path.c_str(), O_WRONLY);
  uint8_t entry[4] = {41, 0, 0, 0};
  ASSERT_EQ(pwrite(fd, entry, 4, 5 * 512 + 4 * 3), 4);
  close(fd);
  EXPECT_DEATH(
      {
        quietChild();
        DiskNode *n = Open();
        std::vector<uint8_t> back(512);
        n->read(n, 96, 1, back.data());
      },
      "Panic_CoreDump");
}

}  // namespace
