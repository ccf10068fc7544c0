// Lock files across real processes: exclusive and shared locks, stale owners, the
// file-system trust rules and flock mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/lock.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace {

long fakeFsType = 0xEF53;  // ext4 unless a test says otherwise
// Reports fakeFsType for whatever path is asked about, so the outcome of a lock does not depend on
// the file system that /tmp happens to be on.
int FakeStatfs(const char *, struct statfs *out) {
  memset(out, 0, sizeof *out);
  out->f_type = fakeFsType;
  return 0;
}
const FileLockSeams kFakeSeams = {FakeStatfs};

std::vector<std::string> posted;
// The text must not be null, since it goes straight into a std::string.
int RecordPost(MsgType, const char *, const char *text) {
  posted.push_back(text);
  return 0;
}

// Returns an empty string for a missing file as well as for an empty one; use Exists to tell them
// apart.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// access follows symbolic links, so a link whose target is gone counts as missing.
bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The line a lock file holds for an owner: the process id right-aligned in ten columns, then a
// newline. For 1234 that is six spaces, the digits and the newline, 11 bytes in all.
std::string PidLine(pid_t pid) {
  char line[32];
  snprintf(line, sizeof line, "%10d\n", int(pid));
  return line;
}

// A child process that runs one lock operation per command byte it reads and answers
// with the result, so a test can hold locks in several live processes at once.
struct Locker {
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;

  // The child is a copy of the test process at the time of the fork: it keeps the seams, hooks and
  // preferences set by then, and later changes in the test do not reach it. Set preferences before
  // creating a Locker.
  explicit Locker(const std::string &path) {
    int down[2], up[2];
    EXPECT_EQ(pipe(down), 0);
    EXPECT_EQ(pipe(up), 0);
    pid = fork();
    if (pid == 0) {
      // The child must drop its own copy of the command pipe's write end, or its read below would
      // never see end of file and Die would wait forever.
      close(down[1]);
      close(up[0]);
      char cmd;
      while (read(down[0], &cmd, 1) == 1) {
        // The answer to an unknown command, distinct from the results 1, 0 and -1 that the tests
        // expect of lock calls.
        int r = -9;
        switch (cmd) {
          case 'x': r = File_Lock(path.c_str(), false, nullptr, 0); break;
          case 's': r = File_Lock(path.c_str(), true, nullptr, 0); break;
          case 'X': r = File_Unlock(path.c_str(), false, nullptr, 0); break;
          case 'S': r = File_Unlock(path.c_str(), true, nullptr, 0); break;
        }
        // One signed byte is enough for the small results and keeps their sign on the way through
        // the pipe.
        signed char out = static_cast<signed char>(r);
        if (write(up[1], &out, 1) != 1) _exit(3);
      }
      // _exit ends the child without running the exit handlers and static destructors it inherited
      // from the test program.
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    toChild = down[1];
    fromChild = up[0];
  }
  // Waits for the answer before returning, so operations sent to different Lockers happen strictly
  // in the order in which the test calls them. The start value -8 marks a missing answer.
  int Do(char cmd) {
    signed char r = -8;
    EXPECT_EQ(write(toChild, &cmd, 1), 1);
    EXPECT_EQ(read(fromChild, &r, 1), 1);
    return r;
  }
  // Ends the child without unlocking, leaving its locks stale.
  void Die() {
    // Closing the command pipe ends the child's read loop. A child forked later inherits this
    // write end too, so end Lockers in reverse order of creation, as scope exit does; otherwise
    // the wait below would not finish while the later child lives.
    close(toChild);
    close(fromChild);
    int status;
    // The child has to be reaped as well: until then it is a zombie whose process id still exists,
    // and its locks would not look stale.
    waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Locker() {
    // Die sets pid to -1, so a child already ended by the test is not waited for twice.
    if (pid > 0) Die();
  }
};

// Gives each test a fresh directory with a small disk.img in it, a faked file system type and
// recorded posts. Home directory and preferences are shared by the whole suite.
class LockTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/halvex-lock-home-XXXXXX";
    home_ = mkdtemp(tmpl);
    // HOME, TMPDIR and the system root are redirected before Preference_Init, so that the
    // preferences start from an empty directory and not from the user's own settings. TMPDIR also
    // decides where device locks go.
    setenv("HOME", home_.c_str(), 1);
    setenv("TMPDIR", home_.c_str(), 1);
    Preference_SetSystemRoot(home_.c_str());
    Poll_Init();
    Preference_Init();
  }
  static void TearDownTestSuite() {
    Preference_Exit();
    Preference_SetSystemRoot(nullptr);
    std::string cmd = "rm -rf '" + home_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  void SetUp() override {
    char tmpl[] = "/tmp/halvex-lock-XXXXXX";
    dir_ = mkdtemp(tmpl);
    file_ = dir_ + "/disk.img";
    std::ofstream(file_) << "data";
    FileLock_SetSeams(&kFakeSeams);
    fakeFsType = 0xEF53;
    Msg_GetHooks(&saved_);
    MsgHookTable hooks = saved_;
    hooks.post = hooks.postLocal = RecordPost;
    Msg_SetHooks(&hooks);
    posted.clear();
    Msg_Reset(false);
  }
  void TearDown() override {
    Msg_SetHooks(&saved_);
    Msg_Reset(false);
    FileLock_SetSeams(nullptr);
    // Preferences outlive a single test, so the two that tests here change are set back; otherwise
    // flock mode or an allowed file system type would leak into the next test.
    Preference_SetBool(false, "host.useFlock");
    Preference_SetLong(0, "host.FSSupportLocking1");
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  static std::string home_;
  std::string dir_, file_;
  MsgHookTable saved_;
};
std::string LockTest::home_;

// Shows the result codes used throughout: 1 when the lock is taken or released, 0 when another
// live process holds it, -1 for an error.
TEST_F(LockTest, ExclusiveLockIsOneOwnersAndLeavesOnlyItsFile) {
  Locker first(file_), second(file_);
  EXPECT_EQ(first.Do('x'), 1);
  EXPECT_EQ(second.Do('x'), 0);
  EXPECT_EQ(second.Do('s'), 0);  // a reader waits for the writer too

  std::string lock = file_ + ".WRITELOCK";
  EXPECT_EQ(Slurp(lock), PidLine(first.pid));
  struct stat st;
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  // The lock file is read-only for everybody, its owner included; the mask also covers the set-id
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_FALSE(Exists(file_ + ".MULTILOCK"));
  EXPECT_FALSE(Exists(file_ + ".READLOCK"));

  EXPECT_EQ(second.Do('X'), -1);  // not its lock: it stays
  EXPECT_TRUE(Exists(lock));
  EXPECT_EQ(first.Do('X'), 1);
  EXPECT_FALSE(Exists(lock));
  EXPECT_EQ(second.Do('x'), 1);
}

// The dead owner's lock file is replaced within the one File_Lock call: the caller gets 1, a
// single post tells the user, and the file then holds the caller's process id.
TEST_F(LockTest, StaleWriteLockOfADeadProcessIsRemovedWithItsMessage) {
  {
    Locker dead(file_);
    ASSERT_EQ(dead.Do('x'), 1);
    dead.Die();
  }
  ASSERT_TRUE(Exists(file_ + ".WRITELOCK"));
  EXPECT_EQ(File_Lock(file_.c_str(), false, nullptr, 0), 1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], "It appears that a previous instance of Halvex\nhas exited abnormally without removing "
                       "lock file\n" + file_ + ".WRITELOCK.\nIt will be removed automatically.");
  EXPECT_EQ(Slurp(file_ + ".WRITELOCK"), PidLine(getpid()));
  EXPECT_EQ(File_Unlock(file_.c_str(), false, nullptr, 0), 1);
}

TEST_F(LockTest, ReadersShareTheListAndTheLastOneRemovesIt) {
  Locker a(file_), b(file_), c(file_);
  EXPECT_EQ(a.Do('s'), 1);
  EXPECT_EQ(b.Do('s'), 1);
  EXPECT_EQ(c.Do('s'), 1);
  std::string list = file_ + ".READLOCK";
  // Readers are listed in the order in which they took the lock, one line each.
  EXPECT_EQ(Slurp(list), PidLine(a.pid) + PidLine(b.pid) + PidLine(c.pid));
  EXPECT_FALSE(Exists(file_ + ".WRITELOCK"));

  Locker writer(file_);
  EXPECT_EQ(writer.Do('x'), 0);  // live readers keep a writer out

  // The first and the last reader leave, so the rewritten list must keep the middle line intact.
  // The file goes away when its last reader does.
  EXPECT_EQ(a.Do('S'), 1);
  EXPECT_EQ(c.Do('S'), 1);
  EXPECT_EQ(Slurp(list), PidLine(b.pid));
  EXPECT_EQ(b.Do('S'), 1);
  EXPECT_FALSE(Exists(list));
  EXPECT_EQ(writer.Do('x'), 1);
}

TEST_F(LockTest, ReadersOfDeadProcessesAreDroppedOrMakeTheListStale) {
  Locker live(file_);
  {
    Locker dead(file_);
    ASSERT_EQ(dead.Do('s'), 1);
    ASSERT_EQ(live.Do('s'), 1);
    pid_t deadPid = dead.pid;
    dead.Die();
    // The list holds a dead and a live reader. When the live one unlocks, the dead entry is
    // dropped along with its own, which leaves nothing to keep.
    EXPECT_EQ(live.Do('S'), 1);
    // The dead reader is posted and dropped: the list is gone.
    EXPECT_FALSE(Exists(file_ + ".READLOCK"));
    (void)deadPid;
  }
  {
    Locker dead(file_);
    ASSERT_EQ(dead.Do('s'), 1);
    dead.Die();
  }
  // Only dead readers listed: the list is stale and a writer gets in.
  EXPECT_EQ(File_Lock(file_.c_str(), false, nullptr, 0), 1);
  EXPECT_FALSE(Exists(file_ + ".READLOCK"));
  EXPECT_EQ(File_Unlock(file_.c_str(), false, nullptr, 0), 1);
}

// A shared request by the process that already holds the write lock succeeds without creating a
// reader list, so the single exclusive unlock is enough to release everything.
TEST_F(LockTest, WriterMayAlsoReadItsOwnFile) {
  EXPECT_EQ(File_Lock(file_.c_str(), false, nullptr, 0), 1);
  EXPECT_EQ(File_Lock(file_.c_str(), true, nullptr, 0), 1);
  EXPECT_FALSE(Exists(file_ + ".READLOCK"));
  EXPECT_EQ(File_Unlock(file_.c_str(), false, nullptr, 0), 1);
}

TEST_F(LockTest, FileSystemTypesDecideWhetherLockFilesAreTrusted) {
  // This type is refused outright, with a message that names the directory and the type but,
  // unlike the one for an unknown type below, suggests no setting.
  fakeFsType = 0x4D44;
  char base[1000];
  EXPECT_EQ(File_Lock(file_.c_str(), false, base, sizeof base), -1);
  EXPECT_EQ(std::string(Msg_GetMessages()),
            "Halvex Remote Console does not support locking on\ndirectory " + dir_ + "\n(filesystem type = 0x4d44)\n");
  Msg_Reset(false);

  // Today's local file systems are trusted as they are.
  for (long type : {0x01021994L, 0x58465342L, 0x9123683EL, 0x794C7630L, 0xEF53L}) {
    fakeFsType = type;
    EXPECT_EQ(File_Lock(file_.c_str(), false, nullptr, 0), 1) << std::hex << type << Msg_GetMessages();
    EXPECT_EQ(File_Unlock(file_.c_str(), false, nullptr, 0), 1);
  }

  fakeFsType = 0x73717368;  // squashfs: unknown until a setting allows it
  EXPECT_EQ(File_Lock(file_.c_str(), false, nullptr, 0), -1);
  EXPECT_NE(std::string(Msg_GetMessages()).find("(filesystem type = 0x73717368).\n\nIf this file system does "
                                                "support file locking then you\ncan enable its use by setting\n"
                                                "    host.FSSupportLocking1 = 0x73717368\n"),
            std::string::npos);
  // Clears the refusal so that the last check of this test can show that an allowed type adds no
  // message.
  Msg_Reset(false);
  Preference_SetLong(0x73717368, "host.FSSupportLocking1");
  EXPECT_EQ(File_Lock(file_.c_str(), false, nullptr, 0), 1);
  EXPECT_EQ(File_Unlock(file_.c_str(), false, nullptr, 0), 1);
  EXPECT_FALSE(Msg_Present());
}

TEST_F(LockTest, RealFileSystemWorksOnceItsTypeIsAllowed) {
  FileLock_SetSeams(nullptr);
  struct statfs st;
  ASSERT_EQ(statfs(dir_.c_str(), &st), 0);
  // The cast narrows the type to 32 bits, so one with the top bit set, such as 0x9123683E, is
  // passed as the negative number -1859950530.
  Preference_SetLong(int32_t(st.f_type), "host.FSSupportLocking1");
  EXPECT_EQ(File_Lock(file_.c_str(), false, nullptr, 0), 1) << Msg_GetMessages();
  EXPECT_EQ(File_Unlock(file_.c_str(), false, nullptr, 0), 1);
}

TEST_F(LockTest, DeviceLocksLiveInTheTemporaryDirectory) {
  char base[1000];
  // The result is the path to which lock suffixes are added. A device keeps its last name
  // component but moves to TMPDIR, so /dev/hdb gives hdb in the suite's home directory; an
  // ordinary file keeps its own path, even if it does not exist yet.
  ASSERT_TRUE(FileLockDirectory("/dev/hdb", base, sizeof base));
  EXPECT_EQ(std::string(base), home_ + "/hdb");
  ASSERT_TRUE(FileLockDirectory((dir_ + "/missing.img").c_str(), base, sizeof base));
  EXPECT_EQ(std::string(base), dir_ + "/missing.img");
  // Longer than the 1000-byte result buffer: the call has to fail with a message instead of
  // returning a shortened path, which could belong to another file.
  std::string longPath(1200, 'a');
  EXPECT_FALSE(FileLockDirectory(("/dev/" + longPath).c_str(), base, sizeof base));
  EXPECT_TRUE(Msg_Present());
}

TEST_F(LockTest, MalformedOwnerLinesAreErrorsNotOverflows) {
  const struct {
    const char *content;
    int expected;
  } cases[] = {
      {"      1234\n", 1},
      {"        42 hostname\n", 1},
      {"garbage\n", -1},
      {"", -1},
      {"99999999999999999999 h\n", -1},
  };
  std::string base = dir_ + "/owner";
  for (const auto &c : cases) {
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before the owner is read.
    std::ofstream(base + ".LOCK", std::ios::trunc) << c.content;
    int pid = 0;
    char host[16];
    EXPECT_EQ(FileLockReadOwner(base.c_str(), ".LOCK", &pid, host, sizeof host), c.expected) << c.content;
  }
  // A host name of 5000 characters meets a 16-byte buffer: the result is an error, not a shortened
  // name. A missing file, tested last, gives 0, while an existing empty one gives -1.
  std::ofstream(base + ".LOCK", std::ios::trunc) << "7 " << std::string(5000, 'h') << "\n";
  int pid = 0;
  char host[16];
  EXPECT_EQ(FileLockReadOwner(base.c_str(), ".LOCK", &pid, host, sizeof host), -1);
  EXPECT_EQ(FileLockReadOwner((dir_ + "/none").c_str(), ".LOCK", &pid, host, sizeof host), 0);
}

TEST_F(LockTest, TemporaryLockFileIsNeverWrittenThroughALink) {
  std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious";
  char temp[64];
  // The link is planted under the file's name plus .t and the process id padded to five digits, so
  // process 42 would use .t00042. Creating the lock must still succeed and leave the link's target
  // unchanged.
  snprintf(temp, sizeof temp, ".t%05d", int(getpid()));
  ASSERT_EQ(symlink(victim.c_str(), (file_ + temp).c_str()), 0);
  EXPECT_EQ(File_CreateLockFile(file_.c_str(), ".LOCK", file_.c_str(), true), 1);
  EXPECT_EQ(Slurp(victim), "precious");
  EXPECT_EQ(Slurp(file_ + ".LOCK"), PidLine(getpid()));
  EXPECT_EQ(File_RemoveLockFile(file_.c_str(), ".LOCK"), 1);
}

// Device locks live in the shared temporary directory, where anybody can plant a FIFO
// under a lock's name: the lock must fail at once instead of waiting for a writer.
TEST_F(LockTest, FifoPlantedAsALockFileIsAnErrorNotAWait) {
  for (const char *suffix : {".WRITELOCK", ".READLOCK"}) {
    SCOPED_TRACE(suffix);
    std::string fifo = file_ + suffix;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Runs in a child process, so a hang ends with the alarm's signal there; that is not exit code
    // 0 and fails the test without blocking the program.
    EXPECT_EXIT(
        {
          alarm(5);  // the fault is a wait without end; the alarm ends it
          int r = File_Lock(file_.c_str(), false, nullptr, 0);
          _exit(r == -1 && Msg_Present() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(unlink(fifo.c_str()), 0);
    // The failed attempt must not leave its MULTILOCK file behind either, and the FIFO is removed
    // first so that the next round tests one suffix at a time.
    EXPECT_FALSE(Exists(file_ + ".MULTILOCK"));
  }
}

TEST_F(LockTest, FlockModeHoldsTheDescriptorUntilUnlock) {
  // Set before any Locker is created, because the children take their copy of the preferences when
  // they are forked.
  Preference_SetBool(true, "host.useFlock");
  {
    // Started before we lock: a child forked later would share our descriptor's lock.
    Locker other(file_);
    EXPECT_EQ(File_Lock(file_.c_str(), false, nullptr, 0), 1);
    EXPECT_EQ(other.Do('x'), 0);
    EXPECT_EQ(other.Do('s'), 0);
  }
  EXPECT_FALSE(Exists(file_ + ".WRITELOCK"));  // no lock files in this mode
  EXPECT_EQ(File_Unlock(file_.c_str(), false, nullptr, 0), 1);
  // Forked after our unlock, so these children inherit no locked descriptor. Their two shared
  // locks coexist and make our exclusive request return 0.
  Locker a(file_), b(file_);
  EXPECT_EQ(a.Do('s'), 1);
  EXPECT_EQ(b.Do('s'), 1);
  EXPECT_EQ(File_Lock(file_.c_str(), false, nullptr, 0), 0);
  EXPECT_EQ(File_Unlock(file_.c_str(), false, nullptr, 0), -1);  // nothing of ours held
}

TEST_F(LockTest, CleaningStaleWriteLocksKeepsTheLockedFiles) {
  {
    Locker dead(file_);
    ASSERT_EQ(dead.Do('x'), 1);
    dead.Die();
  }
  // A second lock, held by this live process, shows that cleaning removes the dead owner's lock
  // file but neither a live one nor the data files.
  std::string other = dir_ + "/other.img";
  std::ofstream(other) << "x";
  ASSERT_EQ(File_Lock(other.c_str(), false, nullptr, 0), 1);
  EXPECT_EQ(File_CleanStaleWriteLocks(dir_.c_str()), 1);
  EXPECT_FALSE(Exists(file_ + ".WRITELOCK"));
  EXPECT_TRUE(Exists(file_));
  EXPECT_TRUE(Exists(other + ".WRITELOCK"));
  EXPECT_EQ(File_Unlock(other.c_str(), false, nullptr, 0), 1);
}

}  // namespace
