// A child process writes through a redo log with synchronous writes and is killed with
// SIGKILL at a random point of a write, again and again. After each kill the checker
// must find the redo log consistent or repair it, a power-on open must succeed, and every
// write the child had acknowledged must read back (the one in flight may have happened
// in part, sector by sector).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "disklib/cowcheck.h"
#include "disklib/cowdisk.h"
#include "disklib/disk.h"
#include "foundation/msg.h"
#include "disk_fixture.h"

namespace {

int Quiet(MsgType, const char *, const char *) { return 0; }
int QuietHint(const char *, int, bool *) { return 0; }
int QuietProgress(const char *, int, bool) { return 0; }
int AnswerYes(const char *const *, const char *) { return 0; }
bool Config(bool defaultValue, const char *key) {
  if (strcmp(key, "cowdisk.useFsync") == 0) return true;
  return defaultValue;
}

constexpr uint32_t kCapacity = 16 * 64 * 32;
constexpr int kRuns = 24;

struct Op {
  uint32_t first, count;
  uint8_t fill;
};
// The writes of run r, the same in the child and in the parent's model.
Op OpOf(int run, int i) {
  std::mt19937 rng(uint32_t(run * 100003 + i));
  Op op;
  op.count = 1 + rng() % 48;
  op.first = rng() % (kCapacity - op.count);
  op.fill = uint8_t(1 + rng() % 255);
  return op;
}

class CowCrashTest : public ::testing::Test {
 protected:
  MsgHookTable saved;
  std::string dir;
  void SetUp() override {
    DiskFixture_SetMsgHooks(&saved, {.post = Quiet, .hint = QuietHint, .progress = QuietProgress,
                                     .question = AnswerYes});
    static const DiskHooks diskHooks = {Config};
    Disk_SetHooks(&diskHooks);
    dir = DiskFixture_MakeDir("cowcrash_test");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    DiskFixture_Restore(saved, dir);
  }
};

TEST_F(CowCrashTest, KilledWritersLeaveARedoLogTheCheckerPassesWithEveryAcknowledgedWrite) {
  std::string base = dir + "/base.dsk", redo = dir + "/base.dsk.REDO";
  COWDiskParams params = {DISK_KIND_COW, 0, "scsi"};
  ASSERT_TRUE(Disk_Create(base.c_str(), 16, 64, 32, kCapacity, &params));
  {
    DiskNode *n = Disk_Open(base.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
    ASSERT_NE(n, nullptr);
    std::vector<uint8_t> data(size_t(kCapacity) * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i / 512 * 7 + 3);
    ASSERT_EQ(n->write(n, 0, kCapacity, data.data()), DISK_SUCCESS);
    Disk_Close(n);
  }
  ASSERT_TRUE(Disk_CreateChild(redo.c_str(), base.c_str(), 0)) << Msg_GetMessages();
  // Per sector: the values it may hold (one, or two while the killed write was on it).
  std::vector<std::vector<uint8_t>> allowed(kCapacity);
  for (uint32_t s = 0; s < kCapacity; s++) allowed[s] = {uint8_t(s * 7 + 3)};
  std::mt19937 rng(99);
  for (int run = 0; run < kRuns; run++) {
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    int killAfter = int(1 + rng() % 24);
    pid_t pid = fork();
    if (pid == 0) {
      close(acks[0]);
      DiskNode *n = Disk_Open(redo.c_str(), DISK_OPEN_WRITEABLE | DISK_OPEN_OSYNC, DISK_MODE_PERSISTENT, nullptr);
      if (!n) _exit(2);
      for (int i = 0;; i++) {
        Op op = OpOf(run, i);
        std::vector<uint8_t> data(size_t(op.count) * 512, op.fill);
        if (n->write(n, op.first, op.count, data.data()) != DISK_SUCCESS) _exit(3);
        if (write(acks[1], &i, sizeof i) != sizeof i) _exit(4);
      }
    }
    ASSERT_GT(pid, 0);
    close(acks[1]);
    int done = -1, got = 0;
    while (done + 1 < killAfter && read(acks[0], &got, sizeof got) == sizeof got) done = got;
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run << " child status " << status;
    while (read(acks[0], &got, sizeof got) == sizeof got) done = got;
    close(acks[0]);
    // Acknowledged writes are in; the next one may be in part.
    for (int i = 0; i <= done; i++) {
      Op op = OpOf(run, i);
      for (uint32_t s = op.first; s < op.first + op.count; s++) allowed[s] = {op.fill};
    }
    Op inFlight = OpOf(run, done + 1);
    for (uint32_t s = inFlight.first; s < inFlight.first + inFlight.count; s++) {
      if (allowed[s].size() == 1 && allowed[s][0] != inFlight.fill) allowed[s].push_back(inFlight.fill);
    }

    COWCheckFindings f = {};
    ASSERT_EQ(COWDisk_Check(redo.c_str(), 0, false, DISK_MODE_PERSISTENT, false, &f), 0)
        << "run " << run << ": " << Msg_GetMessages();
    EXPECT_EQ(f.ambiguous, 0u) << "run " << run;
    EXPECT_EQ(f.unambiguous, 0u) << "run " << run;
    DiskNode *n = Disk_Open(redo.c_str(), DISK_OPEN_POWERON | DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
    ASSERT_NE(n, nullptr) << "run " << run << ": " << Msg_GetMessages();
    std::vector<uint8_t> back(size_t(kCapacity) * 512);
    ASSERT_EQ(n->read(n, 0, kCapacity, back.data()), DISK_SUCCESS);
    Disk_Close(n);
    for (uint32_t s = 0; s < kCapacity; s++) {
      uint8_t v = back[size_t(s) * 512];
      const uint8_t *sector = back.data() + size_t(s) * 512;
      bool whole = std::all_of(sector, sector + 512, [v](uint8_t b) { return b == v; });
      bool ok = false;
      for (uint8_t a : allowed[s]) ok |= a == v;
      ASSERT_TRUE(ok && whole) << "run " << run << " sector " << s << " holds " << int(v);
      allowed[s] = {v};  // what it holds now is what it held when the run ended
    }
  }
}

}  // namespace
