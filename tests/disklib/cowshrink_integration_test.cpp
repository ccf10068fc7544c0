// Shrink: a disk with all-zero grains rebuilt without them and checked against a model,
// declining and children changing nothing, and shrinks killed with SIGKILL at random
// points leaving the disk the user had or the shrunk one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "disklib/cowcheck.h"
#include "disklib/cowdisk.h"
#include "disklib/cowshrink.h"
#include "disklib/disk.h"
#include "foundation/msg.h"
#include "disk_fixture.h"

namespace {

constexpr uint32_t kCapacity = 40 * 64 * 32;
std::vector<int> progress;
int answer = 0;
int progressPipe = -1;
int Quiet(MsgType, const char *, const char *) { return 0; }
int QuietHint(const char *, int, bool *) { return 0; }
int cancelAt = -1;  // the scan's percent at which the user presses Cancel, -1 never
int Progress(const char *, int percent, bool cancellable) {
  progress.push_back(percent);
  if (progressPipe >= 0 && write(progressPipe, &percent, sizeof percent) != sizeof percent) _exit(5);
  return cancellable && cancelAt >= 0 && percent >= cancelAt;
}
std::vector<std::string> questions, posts;
std::vector<std::string> choices;  // the chooser's answers in turn; none left: no choice
int spaceAnswer = 0;  // to "choose another location"
int Ask(const char *const *, const char *text) {
  questions.push_back(text);
  return strncmp(text, "Not enough free space", 21) == 0 ? spaceAnswer : answer;
}
int Post(MsgType, const char *id, const char *) {
  posts.push_back(id ? id : "");
  return 0;
}
char *Choose(const char *, const char *) {
  if (choices.empty()) return nullptr;
  std::string c = choices.front();
  choices.erase(choices.begin());
  return strdup(c.c_str());
}
// Free space: none where the temporary file would go beside the disk, plenty elsewhere.
int64_t NoRoomBesideTheDisk(const char *path) {
  const std::string p = path, beside = "/disk.dsk.tmp";
  bool isBeside = p.size() > beside.size() && p.compare(p.size() - beside.size(), beside.size(), beside) == 0;
  return isBeside ? 0 : int64_t(1) << 40;
}
// Each bar opens with -1, climbs without going back and closes with 101.
void ExpectBars(const std::vector<int> &seen, int bars) {
  int opened = 0, last = -1;
  bool open = false;
  for (int p : seen) {
    if (p == -1) {
      EXPECT_FALSE(open);
      open = true;
      opened++;
      last = -1;
    } else if (p == 101) {
      EXPECT_TRUE(open);
      open = false;
    } else {
      EXPECT_TRUE(open);
      EXPECT_GE(p, last);
      EXPECT_LE(p, 100);
      last = p;
    }
  }
  EXPECT_FALSE(open);
  EXPECT_EQ(opened, bars);
}
bool Config(bool defaultValue, const char *key) {
  if (strcmp(key, "cowdisk.useFsync") == 0) return true;
  return defaultValue;
}
off_t FileSize(const std::string &path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CowShrinkTest : public ::testing::Test {
 protected:
  MsgHookTable saved;
  std::string dir, path;
  std::vector<uint8_t> model;  // the whole disk as it must read
  void SetUp() override {
    DiskFixture_SetMsgHooks(&saved, {.post = Post, .hint = QuietHint, .progress = Progress,
                                     .question = Ask, .chooseFile = Choose});
    static const DiskHooks diskHooks = {Config};
    Disk_SetHooks(&diskHooks);
    progress.clear();
    questions.clear();
    posts.clear();
    choices.clear();
    answer = 0;
    spaceAnswer = 0;
    cancelAt = -1;
    dir = DiskFixture_MakeDir("cowshrink_test");
    ASSERT_FALSE(dir.empty());
    path = dir + "/disk.dsk";
    COWDiskParams params = {DISK_KIND_COW, 0, "scsi"};
    ASSERT_TRUE(Disk_Create(path.c_str(), 40, 64, 32, kCapacity, &params));
    model.assign(size_t(kCapacity) * 512, 0);
    // Random data, then zeros over some of it: grains that hold only zeros.
    DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
    ASSERT_NE(n, nullptr);
    std::mt19937 rng(17);
    for (int i = 0; i < 300; i++) {
      uint32_t first = rng() % (kCapacity - 64), count = 1 + rng() % 64;
      bool zeros = i % 3 == 2;
      std::vector<uint8_t> data(size_t(count) * 512);
      for (auto &b : data) b = zeros ? 0 : uint8_t(rng());
      ASSERT_EQ(n->write(n, first, count, data.data()), DISK_SUCCESS);
      memcpy(model.data() + size_t(first) * 512, data.data(), data.size());
    }
    Disk_Close(n);
  }
  void TearDown() override {
    COWShrink_SetSpaceHooks(nullptr);
    DiskFixture_Restore(saved, dir);
  }
  void ExpectModel(const char *when) {
    DiskNode *n = Disk_Open(path.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
    ASSERT_NE(n, nullptr) << when << ": " << Msg_GetMessages();
    std::vector<uint8_t> back(model.size());
    ASSERT_EQ(n->read(n, 0, kCapacity, back.data()), DISK_SUCCESS);
    Disk_Close(n);
    ASSERT_TRUE(back == model) << when;
    COWCheckFindings f = {};
    ASSERT_EQ(COWDisk_Check(path.c_str(), 0, true, DISK_MODE_PERSISTENT, false, &f), 0) << when;
    EXPECT_EQ(f.unambiguous + f.ambiguous, 0u) << when;
  }
};

TEST_F(CowShrinkTest, ZeroGrainsAreLeftOutAndEverythingElseReadsBack) {
  off_t before = FileSize(path);
  // The disk layer closes the disk, shrinks it and opens it again for writing.
  DiskNode *n = Disk_Open(path.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(n, nullptr);
  n = Disk_StartShrink(n, path.c_str(), DISK_MODE_PERSISTENT);
  ASSERT_NE(n, nullptr) << Msg_GetMessages();
  Disk_Close(n);
  off_t after = FileSize(path);
  EXPECT_LT(after, before);
  // The scan and the copy, each a bar from 0 to 100.
  ExpectBars(progress, 2);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 0), 2);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 2);
  ExpectModel("after the shrink");
  COWCheckFindings f = {};
  ASSERT_EQ(COWDisk_Check(path.c_str(), 0, true, DISK_MODE_PERSISTENT, false, &f), 0);
  EXPECT_EQ(f.holes, 0u);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

TEST_F(CowShrinkTest, DecliningAndChildrenChangeNothing) {
  std::string bytes = Slurp(path);
  answer = 1;  // No
  EXPECT_TRUE(BigCOWDisk_Shrink(path.c_str()));
  EXPECT_EQ(Slurp(path), bytes);
  answer = 0;
  std::string redo = path + ".REDO";
  ASSERT_TRUE(Disk_CreateChild(redo.c_str(), path.c_str(), 0));
  std::string redoBytes = Slurp(redo);
  Msg_Reset(false);
  EXPECT_FALSE(BigCOWDisk_Shrink(redo.c_str()));
  EXPECT_NE(std::string(Msg_GetMessages()).find("cannot be shrunk"), std::string::npos);
  EXPECT_EQ(Slurp(redo), redoBytes);
}

TEST_F(CowShrinkTest, ACancelledScanChangesNothing) {
  std::string bytes = Slurp(path);
  cancelAt = 30;
  EXPECT_TRUE(BigCOWDisk_Shrink(path.c_str())) << Msg_GetMessages();
  EXPECT_TRUE(questions.empty());  // cancelled before the question
  EXPECT_EQ(progress.back(), 101);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 0);
  EXPECT_EQ(Slurp(path), bytes);
}

TEST_F(CowShrinkTest, ShortSpaceOffersAnotherPlaceOnTheSameFileSystem) {
  static const COWSpaceHooks space = {NoRoomBesideTheDisk};
  COWShrink_SetSpaceHooks(&space);
  std::string bytes = Slurp(path);
  // Declining the other place, or choosing none, changes nothing and is no error.
  for (int declined : {1, 0}) {
    spaceAnswer = declined;
    questions.clear();
    EXPECT_TRUE(BigCOWDisk_Shrink(path.c_str())) << Msg_GetMessages();
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_NE(questions[1].find("Not enough free space to create " + path + ".tmp.\nDo you want to choose another"),
              std::string::npos)
        << questions[1];
    EXPECT_EQ(Slurp(path), bytes);
  }
  // A directory, a file that exists, and (where the machine has one) a place on another
  // file system are refused with their reasons; a new name on the disk's own file system
  // is taken and renamed into place.
  std::string sub = dir + "/elsewhere", taken = dir + "/taken";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  { std::ofstream(taken) << "someone's"; }
  choices = {sub, taken};
  std::vector<std::string> refusals = {"msg.cowdisk.shrink.invalidPath", "msg.cowdisk.shrink.pathExists"};
  struct stat here, shm;
  std::string other;
  if (stat(dir.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && shm.st_dev != here.st_dev &&
      access("/dev/shm", W_OK) == 0) {
    other = "/dev/shm/cowshrink_test." + std::to_string(getpid());
    choices.push_back(other);
    refusals.push_back("msg.cowdisk.shrink.otherFileSystem");
  }
  choices.push_back(sub + "/disk.tmp");
  posts.clear();
  off_t before = FileSize(path);
  ASSERT_TRUE(BigCOWDisk_Shrink(path.c_str())) << Msg_GetMessages();
  EXPECT_EQ(posts, refusals);
  EXPECT_TRUE(choices.empty());
  EXPECT_LT(FileSize(path), before);
  EXPECT_NE(access((sub + "/disk.tmp").c_str(), F_OK), 0);
  if (!other.empty()) EXPECT_NE(access(other.c_str(), F_OK), 0);
  EXPECT_EQ(Slurp(taken), "someone's");
  ExpectModel("after a shrink through another place");
}

TEST_F(CowShrinkTest, ALinkedMemberKeepsItsLink) {
  std::string real = dir + "/real.dsk";
  ASSERT_EQ(rename(path.c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
  off_t before = FileSize(real);
  ASSERT_TRUE(BigCOWDisk_Shrink(path.c_str())) << Msg_GetMessages();
  struct stat ls;
  ASSERT_EQ(lstat(path.c_str(), &ls), 0);
  EXPECT_TRUE(S_ISLNK(ls.st_mode));
  EXPECT_LT(FileSize(real), before);
  ExpectModel("through the link");
}

TEST_F(CowShrinkTest, AShrinkKilledAnywhereLeavesTheOldDiskOrTheShrunkOne) {
  std::mt19937 rng(3);
  for (int run = 0; run < 20; run++) {
    int events[2];
    ASSERT_EQ(pipe(events), 0);
    int killAfter = int(1 + rng() % 260);  // progress reports of a scan and a copy
    pid_t pid = fork();
    if (pid == 0) {
      close(events[0]);
      progressPipe = events[1];
      _exit(BigCOWDisk_Shrink(path.c_str()) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    close(events[1]);
    int seen = 0, percent;
    while (seen < killAfter && read(events[0], &percent, sizeof percent) == sizeof percent) seen++;
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(events[0]);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "run " << run << " status " << status;
    ASSERT_NO_FATAL_FAILURE(ExpectModel(("run " + std::to_string(run)).c_str()));
  }
}

}  // namespace
