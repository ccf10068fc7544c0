// Commit of a redo log into its disk through the undo policy, killed with SIGKILL at
// random points: afterwards either the redo log is still there and reads as the disk the
// user had (and a second commit finishes the job), or it is gone and the disk holds the
// committed data; the disk passes the checker either way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "disklib/cowcheck.h"
#include "disklib/cowdisk.h"
#include "disklib/disk.h"
#include "disklib/redolog.h"
#include "disklib/cowshrink.h"
#include "foundation/msg.h"
#include "disk_fixture.h"

namespace {

// The hooks below share these variables with the tests: Progress records every percentage and, in
// a forked child, reports it through progressPipe, while FreeSpace returns whatever a test has put
// in freeSpace. Each test writes into a redo log, closes it, calls Commit with the disk's name,
// then checks which files remain and what they read as.
constexpr uint32_t kCapacity = 40 * 16384;  // 40 root entries: progress in 40 steps
// Negative means no reporting. Only the child sets it, after the fork, so commits run by the
// parent never write to a pipe.
int progressPipe = -1;
std::vector<int> progress;
int64_t freeSpace = int64_t(1) << 40;
int64_t FreeSpace(const char *) { return freeSpace; }
int Quiet(MsgType, const char *, const char *) { return 0; }
int QuietHint(const char *, int, bool *) { return 0; }
int Progress(const char *, int percent, bool) {
  progress.push_back(percent);
  // One int per progress call, so the parent can count calls by counting ints. A short write ends
  // the child with a status that the parent does not accept.
  if (progressPipe >= 0 && write(progressPipe, &percent, sizeof percent) != sizeof percent) _exit(5);
  return 0;
}
int AnswerYes(const char *const *, const char *) { return 0; }
bool Config(bool defaultValue, const char *key) {
  if (strcmp(key, "cowdisk.useFsync") == 0) return true;
  return defaultValue;
}
char *String(const char *defaultValue, const char *key) {
  // Selects the commit, so that handling the redo log merges it into the disk without a test
  // having to choose.
  if (strcmp(key, "disk.undoAction") == 0) return strdup("commit");
  // Both paths return heap memory from strdup. A null default is passed on as null because strdup
  // must not be given one.
  return defaultValue ? strdup(defaultValue) : nullptr;
}

class CowCommitTest : public ::testing::Test {
 protected:
  MsgHookTable saved;
  std::string dir;
  void SetUp() override {
    DiskFixture_SetMsgHooks(&saved, {.post = Quiet, .hint = QuietHint, .progress = Progress,
                                     .question = AnswerYes});
    static const DiskHooks diskHooks = {Config, nullptr, String};
    Disk_SetHooks(&diskHooks);
    dir = DiskFixture_MakeDir("cowcommit_test");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    // Takes the FreeSpace hook away again, so a small freeSpace left by one test cannot make a
    // commit in another fail.
    COWShrink_SetSpaceHooks(nullptr);
    DiskFixture_Restore(saved, dir);
  }
  // Every range ever written (the rest of the disk is zeros in the model), or the whole
  // disk when ranges is empty.
  static void ExpectReads(const std::string &path, const std::vector<uint8_t> &model, const std::string &when,
                          const std::vector<std::pair<uint32_t, uint32_t>> &ranges = {}) {
    DiskNode *n = Disk_Open(path.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
    ASSERT_NE(n, nullptr) << when << ": " << Msg_GetMessages();
    std::vector<std::pair<uint32_t, uint32_t>> all = ranges;
    if (all.empty()) all.push_back({0, kCapacity});
    for (const auto &[first, count] : all) {
      std::vector<uint8_t> back(size_t(count) * 512);
      ASSERT_EQ(n->read(n, first, count, back.data()), DISK_SUCCESS) << when;
      ASSERT_EQ(memcmp(back.data(), model.data() + size_t(first) * 512, back.size()), 0)
          << when << " sectors " << first << "+" << count;
    }
    Disk_Close(n);
  }
  // Only the disk's name goes in, so the redo log must be named as the disk plus .REDO, as the
  // tests do. The names are passed in writable buffers with their sizes, hence the copy.
  static bool Commit(const std::string &disk) {
    char d[4096], r[4096];
    snprintf(d, sizeof d, "%s", disk.c_str());
    DiskMode mode = DISK_MODE_UNDOABLE;
    return Disk_HandleRedoLog(d, sizeof d, r, sizeof r, &mode, false, true);
  }
};

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The redo log holds two grains, sectors 32 to 63 and 64 to 95. If the parent lacks them, 2 * 32 *
// 512 = 32768 free bytes are still too few. If it has them nothing is needed, yet zero free bytes
// are refused and one is enough.
TEST_F(CowCommitTest, ACommitNeedsRoomForTheGrainsTheParentLacks) {
  static const COWSpaceHooks space = {FreeSpace};
  COWShrink_SetSpaceHooks(&space);
  struct Case {
    const char *what;
    int64_t free;
    bool parentHasTheGrains;
    bool ok;
  } cases[] = {
      {"plenty of room", int64_t(1) << 40, false, true},
      {"exactly the two grains free", 2 * 32 * 512, false, false},
      {"nothing needed, one byte free", 1, true, true},
      {"nothing needed, nothing free", 0, true, false},
  };
  int i = 0;
  for (const Case &c : cases) {
    std::string disk = dir + "/d" + std::to_string(i++) + ".dsk", redo = disk + ".REDO";
    COWDiskParams params = {DISK_KIND_COW, 0, "scsi"};
    ASSERT_TRUE(Disk_Create(disk.c_str(), kCapacity / 2048, 64, 32, kCapacity, &params));
    std::vector<uint8_t> data(64 * 512);
    // Sector k of the data is filled with k + 1, so 1 to 64: a sector that was dropped, swapped or
    // left as zeros shows up in the comparison.
    for (size_t b = 0; b < data.size(); b++) data[b] = uint8_t(b / 512 + 1);
    if (c.parentHasTheGrains) {
      // Old contents at the same place, so the parent already has both grains and the commit must
      // replace every 0xEE byte.
      std::vector<uint8_t> old(64 * 512, 0xEE);
      DiskNode *n = Disk_Open(disk.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
      ASSERT_NE(n, nullptr);
      ASSERT_EQ(n->write(n, 32, 64, old.data()), DISK_SUCCESS);
      Disk_Close(n);
    }
    ASSERT_TRUE(Disk_CreateChild(redo.c_str(), disk.c_str(), 0)) << c.what << ": " << Msg_GetMessages();
    DiskNode *n = Disk_Open(redo.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_UNDOABLE, nullptr);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->write(n, 32, 64, data.data()), DISK_SUCCESS);
    Disk_Close(n);
    std::string before = Slurp(disk);
    // Set only after the disk and redo log are built, so the limit applies to the commit and not
    // to their creation.
    freeSpace = c.free;
    progress.clear();
    Msg_Reset(false);
    EXPECT_EQ(Commit(disk), c.ok) << c.what << ": " << Msg_GetMessages();
    if (c.ok) {
      EXPECT_NE(access(redo.c_str(), F_OK), 0) << c.what;
      std::vector<uint8_t> model(size_t(kCapacity) * 512, 0);
      memcpy(model.data() + 32 * 512, data.data(), data.size());
      // The written sectors 32 to 95 with one grain on either side, which must still be zeros.
      ExpectReads(disk, model, c.what, {{0, 128}});
      // One bar from 0 to 100.
      ASSERT_FALSE(progress.empty()) << c.what;
      EXPECT_EQ(progress.front(), -1) << c.what;
      EXPECT_EQ(progress.back(), 101) << c.what;
      // A second bar would start again at -1 after higher values and break the order, so sorted
      // means a single bar.
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << c.what;
      EXPECT_NE(std::find(progress.begin(), progress.end(), 0), progress.end()) << c.what;
      EXPECT_NE(std::find(progress.begin(), progress.end(), 100), progress.end()) << c.what;
    } else {
      EXPECT_NE(std::string(Msg_GetMessages()).find("Not enough free space available to commit"), std::string::npos)
          << c.what << ": " << Msg_GetMessages();
      EXPECT_EQ(access(redo.c_str(), F_OK), 0) << c.what;
      // After the refusal the redo log must still give the user's data over the disk, so nothing
      // is lost and the commit can be tried again.
      ExpectReads(redo, [&] {
        std::vector<uint8_t> m(size_t(kCapacity) * 512, 0);
        memcpy(m.data() + 32 * 512, data.data(), data.size());
        return m;
      }(), c.what, {{0, 128}});
    }
  }
}

TEST_F(CowCommitTest, ACommitIntoAPlainDiskSkipsItsReadOnlyExtent) {
  std::string a = dir + "/a.img", ro = dir + "/ro.img", plain = dir + "/d.pln", redo = plain + ".REDO";
  { std::ofstream(a, std::ios::binary) << std::string(64 * 512, '\0'); }
  { std::ofstream(ro, std::ios::binary) << std::string(64 * 512, '\x30'); }
  {
    // 1 * 2 * 64 = 128 sectors: the first 64 are the writable file, the last 64 the read-only one.
    std::ofstream(plain) << "DRIVETYPE ide\nCYLINDERS 1\nHEADS 2\nSECTORS 64\nACCESS " << a << " 0 64\nRDONLY " << ro
                         << " 64 64\n";
  }
  ASSERT_TRUE(Disk_CreateChild(redo.c_str(), plain.c_str(), 0)) << Msg_GetMessages();
  // Across the end of the writable extent into the read-only one, in one grain run.
  std::vector<uint8_t> data(96 * 512, 0xAB);
  DiskNode *n = Disk_Open(redo.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_UNDOABLE, nullptr);
  ASSERT_NE(n, nullptr) << Msg_GetMessages();
  // Sectors 16 to 111, so 48 fall in each extent. The write succeeds in full because it goes to
  // the redo log; only the commit meets the read-only extent.
  ASSERT_EQ(n->write(n, 16, 96, data.data()), DISK_SUCCESS);
  Disk_Close(n);
  Msg_Reset(false);
  // A message from before the commit, to show that dropping the extent's refusals does not also
  // drop what was already pending.
  Msg_Append("msg.test.before", "pending before the commit\n");
  ASSERT_TRUE(Commit(plain)) << Msg_GetMessages();
  // The extent's refusals are no failure: nothing of them is left for the caller to show.
  EXPECT_EQ(std::string(Msg_GetMessages()), "pending before the commit\n");
  EXPECT_NE(access(redo.c_str(), F_OK), 0);
  std::string written = Slurp(a);
  EXPECT_EQ(written.substr(0, 16 * 512), std::string(16 * 512, '\0'));
  EXPECT_EQ(written.substr(16 * 512), std::string(48 * 512, '\xAB'));
  EXPECT_EQ(Slurp(ro), std::string(64 * 512, '\x30'));
}

// The model and the disk carry over from run to run, so damage from an early kill would still be
// noticed later. The fixed seed repeats the writes and kill counts, though the exact moment of
// each kill still varies.
TEST_F(CowCommitTest, ACommitKilledAnywhereLosesNothing) {
  std::string disk = dir + "/disk.dsk", redo = disk + ".REDO";
  COWDiskParams params = {DISK_KIND_COW, 0, "scsi"};
  ASSERT_TRUE(Disk_Create(disk.c_str(), kCapacity / 2048, 64, 32, kCapacity, &params));
  std::vector<uint8_t> model(size_t(kCapacity) * 512, 0);
  std::mt19937 rng(8);
  std::vector<std::pair<uint32_t, uint32_t>> touched;
  int interrupted = 0;
  for (int run = 0; run < 20; run++) {
    std::string when = "run " + std::to_string(run);
    ASSERT_TRUE(Disk_CreateChild(redo.c_str(), disk.c_str(), 0)) << when << ": " << Msg_GetMessages();
    {
      DiskNode *n = Disk_Open(redo.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_UNDOABLE, nullptr);
      ASSERT_NE(n, nullptr);
      for (int i = 0; i < 80; i++) {
        // first is at most kCapacity - 65 and count at most 64, so a write never runs past the end
        // of the disk.
        uint32_t first = rng() % (kCapacity - 64), count = 1 + rng() % 64;
        std::vector<uint8_t> data(size_t(count) * 512);
        uint8_t fill = uint8_t(rng());
        for (size_t b = 0; b < data.size(); b++) data[b] = uint8_t(fill + b / 512);
        ASSERT_EQ(n->write(n, first, count, data.data()), DISK_SUCCESS);
        memcpy(model.data() + size_t(first) * 512, data.data(), data.size());
        // With the grains around it: a grain copied whole must not bring in stray bytes.
        uint32_t from = first / 32 * 32, to = std::min(kCapacity, (first + count + 31) / 32 * 32);
        touched.push_back({from, to - from});
      }
      Disk_Close(n);
    }
    int events[2];
    ASSERT_EQ(pipe(events), 0);
    // From 1 to 48 progress reports. If the commit makes fewer than that, the child may finish
    // first, and the reading ends at the end of the pipe.
    int killAfter = int(1 + rng() % 48);
    pid_t pid = fork();
    if (pid == 0) {
      close(events[0]);
      progressPipe = events[1];
      // _exit keeps the child from running the test framework's exit handlers and from flushing
      // buffers it shares in copy with the parent.
      _exit(Commit(disk) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    // The parent must give up its own write end, or its read would never see the end of the pipe
    // once the child is gone.
    close(events[1]);
    int seen = 0, percent;
    while (seen < killAfter && read(events[0], &percent, sizeof percent) == sizeof percent) seen++;
    kill(pid, SIGKILL);
    int status = 0;
    // Nothing on disk is looked at before the child has been reaped, so no write of its can still
    // be under way. The read end stays open until then, so the child is not stopped by a broken
    // pipe instead of the kill.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(events[0]);
    // A child that had already finished is fine, but only with a successful commit.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << when;
    if (access(redo.c_str(), F_OK) == 0) {
      interrupted++;
      // The redo log still stands over its disk and reads as the disk the user had.
      ASSERT_NO_FATAL_FAILURE(ExpectReads(redo, model, when + ", redo log", touched));
      ASSERT_TRUE(Commit(disk)) << when << ": " << Msg_GetMessages();
      EXPECT_NE(access(redo.c_str(), F_OK), 0) << when;
    }
    COWCheckFindings f = {};
    ASSERT_EQ(COWDisk_Check(disk.c_str(), 0, false, DISK_MODE_PERSISTENT, false, &f), 0) << when;
    // Holes are left out of the sum on purpose: a kill between storing a grain and its leaf entry
    // may leave one, and it costs space but no data.
    EXPECT_EQ(f.unambiguous + f.ambiguous, 0u) << when;
    ASSERT_NO_FATAL_FAILURE(ExpectReads(disk, model, when + ", disk", touched));
  }
  // The runs compare only the touched ranges; this one reads the whole disk and so also finds
  // stray bytes anywhere else.
  ASSERT_NO_FATAL_FAILURE(ExpectReads(disk, model, "at the end"));
  EXPECT_GT(interrupted, 0);  // some kills must have landed inside a commit
}

}  // namespace
