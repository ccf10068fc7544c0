/*
 * Runs the foundation's file calls against real descriptors, pipes, links and directories, and
 * checks results, errno, file contents and modes. A FileTest test works in its own directory under
 * /tmp, built through Path, Write and Read and deleted in TearDown; the name, text and line tests
 * need no directory. Some steps change state of the whole process, such as the umask, working
 * directory, signal handlers, timer or message hooks, so the order of change, call and restore
 * matters. The prompt test drives the copy code through a scripted question hook, whose script,
 * counter and file to remove are globals set afresh for each case.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/file.h"
#include "foundation/msg.h"

namespace {

class FileTest : public testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
  // array and not a string literal. The message reset matters because tests search Msg_GetMessages
  // for a text they expect their own calls to have produced.
  void SetUp() override {
    char pattern[] = "/tmp/halvex-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    Msg_Reset(false);
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    Msg_Reset(false);
  }
  std::string Path(const std::string &name) const { return dir + "/" + name; }
  // Returns void because a failing ASSERT leaves the function with a plain return; that ends the
  // helper, not the test that called it. O_TRUNC drops any longer old content. The mode 0644
  // counts only when the file is created, so rewriting a file keeps a mode set earlier with chmod.
  void Write(const std::string &name, const std::string &content) const {
    int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
    close(fd);
  }
  // The text "<missing>" keeps a file that cannot be opened apart from an empty one, which gives
  // "". A read error ends the loop just as end of file does.
  std::string Read(const std::string &path) const {
    std::string content;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, n);
    close(fd);
    return content;
  }
  std::string dir;
};

TEST_F(FileTest, OpenActionsAndAccess) {
  struct Case {
    const char *what;
    bool exists;
    int access;
    FileIOOpenAction action;
    FileIOResult result;
    int error;         // errno for FILEIO_ERROR
    const char *left;  // content afterwards ("<missing>" when there is no file)
  };
  const Case cases[] = {
      {"open missing", false, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, FILEIO_ERROR, ENOENT, "<missing>"},
      {"open existing", true, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, FILEIO_SUCCESS, 0, "old content"},
      {"truncate existing", true, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_EMPTY, FILEIO_SUCCESS, 0, ""},
      {"truncate missing", false, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_EMPTY, FILEIO_ERROR, ENOENT, "<missing>"},
      {"create missing", false, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE, FILEIO_SUCCESS, 0, ""},
      {"create keeps existing", true, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE, FILEIO_SUCCESS, 0, "old content"},
      {"exclusive on existing", true, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE, FILEIO_OPEN_ERROR_EXIST, 0,
       "old content"},
      {"exclusive on missing", false, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE, FILEIO_SUCCESS, 0, ""},
      {"create-empty existing", true, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY, FILEIO_SUCCESS, 0, ""},
      {"delete at once", true, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_DELETE_ASAP, FILEIO_OPEN, FILEIO_SUCCESS, 0,
       "<missing>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Cases share the name f, so what the last one left must go first. For the first case there is
    // nothing to remove and the failure is ignored.
    unlink(Path("f").c_str());
    if (c.exists) Write("f", "old content");
    // A value FileIO_Open has to overwrite: on failure the test expects -1 here, so a descriptor
    // left untouched would show up as 12345.
    int fd = 12345;
    errno = 0;
    FileIOResult result = FileIO_Open(&fd, Path("f").c_str(), c.access, c.action);
    // Taken before any EXPECT runs, since the test library's own calls may change errno.
    int error = errno;
    EXPECT_EQ(result, c.result);
    // An existing file under FILEIO_OPEN_CREATE_SAFE has its own result, FILEIO_OPEN_ERROR_EXIST,
    // so the 0 in that row's error column is not compared.
    if (c.result == FILEIO_ERROR) {
      EXPECT_EQ(error, c.error);
    }
    if (result == FILEIO_SUCCESS) {
      EXPECT_GE(fd, 0);
      EXPECT_EQ(FileIO_Close(fd), FILEIO_SUCCESS);
    } else {
      EXPECT_EQ(fd, -1);
    }
    // Read after the close, so the "delete at once" row shows that the name is gone once the
    // descriptor has been closed.
    EXPECT_EQ(Read(Path("f")), c.left);
  }

  // A new file is private whatever the umask lets through.
  mode_t old = umask(0);
  int fd;
  unlink(Path("f").c_str());
  ASSERT_EQ(FileIO_Open(&fd, Path("f").c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE), FILEIO_SUCCESS);
  umask(old);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // With the umask at 0 nothing is masked out of the mode given at creation, so 0600 has to come
  // from FileIO_Open itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FileIO_Close(fd);

  // The access bits pick the open mode.
  struct Mode {
    int access;
    int mode;
  };
  for (Mode m : {Mode{FILEIO_OPEN_ACCESS_READ, O_RDONLY}, Mode{FILEIO_OPEN_ACCESS_WRITE, O_WRONLY},
                 Mode{FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, O_RDWR},
                 Mode{FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_SYNC, O_WRONLY | O_SYNC}}) {
    ASSERT_EQ(FileIO_Open(&fd, Path("f").c_str(), m.access, FILEIO_OPEN), FILEIO_SUCCESS);
    // F_GETFL can report further flags, so the result is masked down to the access mode and
    // O_SYNC. The file f still exists from the exclusive create above, which lets plain
    // FILEIO_OPEN succeed for each mode.
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_SYNC), m.mode) << m.access;
    FileIO_Close(fd);
  }
}

TEST_F(FileTest, ReadWriteSeekResults) {
  Write("sixty", std::string(60, 'x'));
  int fd;
  ASSERT_EQ(FileIO_Open(&fd, Path("sixty").c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN),
            FILEIO_SUCCESS);
  char buffer[100];
  size_t done = 999;
  // Asking for 100 bytes of a 60-byte file gives the end-of-file result and still delivers the 60
  // bytes. A caller has to look at the count, not just the result, to know what is in the buffer.
  EXPECT_EQ(FileIO_Read(fd, buffer, 100, &done), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(done, 60u);
  EXPECT_EQ(FileIO_Read(fd, buffer, 1, &done), FILEIO_READ_ERROR_EOF);
  EXPECT_EQ(done, 0u);

  EXPECT_EQ(FileIO_Seek(fd, 10, FILEIO_SEEK_BEGIN), 10);
  EXPECT_EQ(FileIO_Write(fd, "0123456789", 10, &done), FILEIO_SUCCESS);
  EXPECT_EQ(done, 10u);
  // The write began at 10 and moved the position to 20, so going back 5 gives 15. The next read
  // then takes bytes 15 to 19, the second half of the digits.
  EXPECT_EQ(FileIO_Seek(fd, -5, FILEIO_SEEK_CURRENT), 15);
  EXPECT_EQ(FileIO_Read(fd, buffer, 5, &done), FILEIO_SUCCESS);
  EXPECT_EQ(std::string(buffer, 5), "56789");
  // The ten digits replaced bytes inside the file, so its size is still 60.
  EXPECT_EQ(FileIO_Seek(fd, 0, FILEIO_SEEK_END), 60);
  // Positions beyond 4 GB are 64-bit all the way.
  EXPECT_EQ(FileIO_Seek(fd, int64_t(5) << 32, FILEIO_SEEK_BEGIN), int64_t(5) << 32);
  EXPECT_EQ(FileIO_Seek(fd, 0, (FileIOSeekOrigin)7), -1);
  EXPECT_EQ(FileIO_Sync(fd), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_Close(fd), FILEIO_SUCCESS);

  // A descriptor that is not open: errors, not end of file.
  errno = 0;
  // fd still holds the old number after the close, and nothing has been opened since that could
  // have taken it over. That is why EBADF can be relied on here.
  EXPECT_EQ(FileIO_Read(fd, buffer, 1, &done), FILEIO_ERROR);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(FileIO_Write(fd, buffer, 1, &done), FILEIO_ERROR);
  EXPECT_EQ(FileIO_Close(fd), FILEIO_ERROR);
  // Changes just the caller's variable to -1; the descriptor was closed before.
  FileIO_Invalidate(&fd);
  EXPECT_EQ(fd, -1);
}

TEST_F(FileTest, WriteErrorReportsWhatWasWritten) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With no read end left, a write to the pipe fails with EPIPE.
  close(fds[0]);
  // By default SIGPIPE would kill the test process before the write could return its error.
  signal(SIGPIPE, SIG_IGN);
  size_t done = 99;
  errno = 0;
  EXPECT_EQ(FileIO_Write(fds[1], "abc", 3, &done), FILEIO_ERROR);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(done, 0u);
  close(fds[1]);
}

// Written in a signal handler and read by the test, hence volatile sig_atomic_t.
volatile sig_atomic_t alarms = 0;
void CountAlarm(int) { alarms = alarms + 1; }

// A pipe that delivers its data in pieces while a timer keeps interrupting the read:
// the read must come back with everything, neither short nor with EINTR.
TEST_F(FileTest, ReadCollectsPiecesAcrossInterrupts) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // Four pieces of 8 bytes fill the 32-byte buffer exactly, with 20 ms before each so that the
  // parent has to wait between them. The child leaves with _exit, which skips the exit handlers
  // and stream flushing it inherited from the test process.
  if (child == 0) {
    close(fds[0]);
    for (int i = 0; i < 4; i++) {
      usleep(20000);
      if (write(fds[1], "abcdefgh", 8) != 8) _exit(1);
    }
    _exit(0);
  }
  // While the parent held a write end the pipe could not reach end of file, and a child that died
  // early would leave the read waiting for good.
  close(fds[1]);
  struct sigaction action = {};
  action.sa_handler = CountAlarm;  // no SA_RESTART: reads fail with EINTR
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  // A tick every 2 ms gives roughly ten interruptions in each 20 ms gap. Handler and timer are set
  // after the fork, so the child's sleeps and writes are not interrupted.
  struct itimerval timer = {{0, 2000}, {0, 2000}};
  setitimer(ITIMER_REAL, &timer, nullptr);

  char buffer[32];
  size_t done = 0;
  FileIOResult result = FileIO_Read(fds[0], buffer, sizeof buffer, &done);

  struct itimerval off = {};
  // The timer is stopped before the old handler comes back; a late SIGALRM under the default
  // action would end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  close(fds[0]);
  int status;
  waitpid(child, &status, 0);
  EXPECT_EQ(result, FILEIO_SUCCESS);
  EXPECT_EQ(done, sizeof buffer);
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
  // Shows that the timer did fire; without a tick the test would say nothing about interrupted
  // reads.
  EXPECT_GT(alarms, 0);
}

TEST(FileIOText, ResultTexts) {
  struct Case {
    int result;
    const char *english;
  };
  const Case cases[] = {
      {FILEIO_SUCCESS, "Success"},
      {FILEIO_ERROR, "Generic error"},
      {FILEIO_OPEN_ERROR_EXIST, "The file already exists"},
      {FILEIO_READ_ERROR_EOF, "Tried to read beyond the end of the file"},
      {4, "Error message not implemented"},
      {-1, "Error message not implemented"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(FileIO_ErrorEnglish((FileIOResult)c.result), c.english) << c.result;
    // For FILEIO_ERROR, FileIO_MsgError answers with the system's text for errno instead of the
    // fixed English one, which is checked after the loop.
    if (c.result != FILEIO_ERROR) {
      EXPECT_STREQ(FileIO_MsgError((FileIOResult)c.result), c.english) << c.result;
    }
  }
  errno = ENOSPC;
  EXPECT_STREQ(FileIO_MsgError(FILEIO_ERROR), strerror(ENOSPC));
}

// The directory part keeps its trailing slash, so directory and base put together give the path
// again: "a/b/" and "c" for "a/b/c". Each part is a separate allocation that the caller frees.
TEST(FileName, SplitName) {
  struct Case {
    const char *path, *directory, *base;
  };
  const Case cases[] = {
      {"a/b/c", "a/b/", "c"}, {"c", "", "c"}, {"/c", "/", "c"}, {"/a/b/", "/a/b/", ""}, {"", "", ""},
  };
  for (const Case &c : cases) {
    char *volume, *directory, *base;
    File_SplitName(c.path, &volume, &directory, &base);
    EXPECT_STREQ(volume, "") << c.path;
    EXPECT_STREQ(directory, c.directory) << c.path;
    EXPECT_STREQ(base, c.base) << c.path;
    free(volume);
    free(directory);
    free(base);
  }
  char *base;
  // A null pointer skips a part the caller does not want, and there is then nothing to free for
  // it.
  File_SplitName("x/y", nullptr, nullptr, &base);
  EXPECT_STREQ(base, "y");
  free(base);
}

TEST_F(FileTest, FullPath) {
  char *cwd = File_Cwd(nullptr);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  mkdir(Path("sub").c_str(), 0700);
  Write("sub/there", "");
  struct Case {
    const char *path;
    std::string full;
  };
  char real[PATH_MAX];
  // Resolved in case /tmp is itself reached through a link; the expected paths have to start from
  // the same real directory that the working directory reports.
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  const Case cases[] = {
      {"sub/../sub/there", std::string(real) + "/sub/there"},  // exists: resolved
      {"sub/missing", std::string(real) + "/sub/missing"},     // does not: joined
      {"/abs/../path", "/abs/../path"},                        // absolute: unchanged
      {"", real},
      {nullptr, real},
  };
  for (const Case &c : cases) {
    char *full = File_FullPath(c.path);
    EXPECT_EQ(full ? std::string(full) : "<null>", c.full) << (c.path ? c.path : "NULL");
    free(full);
  }
  // 5000 characters exceed PATH_MAX, which is 4096 on Linux.
  std::string tooLong(5000, 'a');
  EXPECT_EQ(File_FullPath(tooLong.c_str()), nullptr);
  // A working directory that was removed under us: no path, and the user is told why.
  mkdir(Path("gone").c_str(), 0700);
  ASSERT_EQ(chdir(Path("gone").c_str()), 0);
  ASSERT_EQ(rmdir(Path("gone").c_str()), 0);
  EXPECT_EQ(File_FullPath("x"), nullptr);
  EXPECT_NE(strstr(Msg_GetMessages(), "Unable to retrieve the current working directory"), nullptr);
  // Leaves the removed directory, so that TearDown and later tests run from one that exists.
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_TRUE(File_IsFullPath("/x"));
  EXPECT_FALSE(File_IsFullPath("x"));
  EXPECT_TRUE(File_Exists(dir.c_str()));
  EXPECT_FALSE(File_Exists(Path("nothing").c_str()));
}

TEST_F(FileTest, UnlinkRemovesLinkTargetsSafely) {
  char *cwd = File_Cwd(nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  mkdir(Path("d").c_str(), 0700);
  // A relative target means the file beside the link, not one in the working directory.
  Write("d/target", "t");
  // The working directory is dir, so resolving the link text "target" from there would hit this
  // decoy instead of d/target.
  Write("target", "decoy");
  ASSERT_EQ(symlink("target", Path("d/link").c_str()), 0);
  EXPECT_EQ(File_Unlink(Path("d/link").c_str()), 0);
  EXPECT_FALSE(File_Exists(Path("d/target").c_str()));
  EXPECT_EQ(Read(Path("target")), "decoy");

  // A dangling link goes without complaint.
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
  EXPECT_EQ(File_Unlink(Path("dangling").c_str()), 0);
  struct stat st;
  // lstat looks at the link itself. A check that follows links would report a dangling one as
  // absent even if it were still there.
  EXPECT_NE(lstat(Path("dangling").c_str(), &st), 0);

  // A target too long to read whole is refused: its first 1024 bytes name another file.
  std::string longTarget = dir + "/victim";
  while (longTarget.size() < 1100) longTarget += "/x";
  ASSERT_EQ(symlink(longTarget.c_str(), Path("long").c_str()), 0);
  Write("victim", "v");
  EXPECT_EQ(File_Unlink(Path("long").c_str()), -1);
  EXPECT_EQ(lstat(Path("long").c_str(), &st), 0);
  EXPECT_EQ(Read(Path("victim")), "v");

  // A plain file.
  EXPECT_EQ(File_Unlink(Path("victim").c_str()), 0);
  EXPECT_EQ(File_Unlink(Path("victim").c_str()), -1);
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

// A result above 0 is the line's length plus one, whether or not a newline ended it: "def" at the
// end of the input gives 4. 0 means end of file and -1 a line that does not fit. With size 5,
// "abc" fits with its newline and terminator, while "abcd" is refused even without a newline.
TEST(FileReadLine, LinesAndLimits) {
  struct Case {
    const char *input;
    size_t size;
    std::vector<int> results;  // successive File_ReadLine results
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"abc\ndef", 16, {4, 4, 0}, {"abc", "def"}},
      {"\n\nx\n", 16, {1, 1, 2, 0}, {"", "", "x"}},
      {"", 16, {0}, {}},
      {"abc\n", 5, {4, 0}, {"abc"}},  // size - 2 characters fit
      {"abcd\n", 5, {-1}, {}},        // one more does not
      {"abcd", 5, {-1}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    FILE *f = fmemopen(const_cast<char *>(c.input), strlen(c.input), "r");
    // fmemopen may refuse a length of zero, so empty input is read from /dev/null, which is at end
    // of file from the start.
    if (!c.input[0]) f = fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    size_t line = 0;
    for (int expected : c.results) {
      char buffer[64];
      int got = File_ReadLine(f, buffer, c.size);
      EXPECT_EQ(got, expected);
      if (got > 0) {
        ASSERT_LT(line, c.lines.size());
        EXPECT_EQ(buffer, c.lines[line++]);
      }
    }
    fclose(f);
  }
}

TEST_F(FileTest, FreeSpaceOfPathNotThereYet) {
  struct statfs sf;
  ASSERT_EQ(statfs(dir.c_str(), &sf), 0);
  // Widened before multiplying, so the byte count cannot overflow a narrower type. The missing
  // path is expected to give the figure of dir, its nearest existing parent.
  int64_t expected = (int64_t)sf.f_bavail * sf.f_bsize;
  int64_t got = File_GetFreeSpace(Path("missing/deeper").c_str());
  // Others write to the same file system meanwhile: allow a little drift.
  EXPECT_NEAR((double)got, (double)expected, 64.0 * 1024 * 1024);
  EXPECT_GT(got, 0);
  // A file in the way is not a missing component.
  Write("file", "");
  EXPECT_EQ(File_GetFreeSpace(Path("file/below").c_str()), -1);
  // Holds as long as /tmp is on a local file system.
  EXPECT_FALSE(File_IsRemote(dir.c_str()));
}

TEST_F(FileTest, MakeTempNumbersAndMode) {
  std::string prefix = Path("f.");
  Write("f.0", "");
  Write("f.1", "");
  // A planted link is a taken name, never followed.
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("f.2").c_str()), 0);
  mode_t old = umask(0);
  char *name = nullptr;
  int fd = File_MakeTemp(prefix.c_str(), &name);
  umask(old);
  ASSERT_GE(fd, 0);
  ASSERT_NE(name, nullptr);
  // Numbers are tried from 0 upwards and taken names skipped: f.0 and f.1 are files and f.2 is a
  // link, which leaves f.3.
  EXPECT_EQ(std::string(name), Path("f.3"));
  // Creating a file through the dangling link f.2 would have made victim appear.
  EXPECT_FALSE(File_Exists(Path("victim").c_str()));
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  close(fd);
  free(name);

  // A relative prefix lands in the temporary directory.
  setenv("TMPDIR", dir.c_str(), 1);
  fd = File_MakeTemp("rel", &name);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(name), Path("rel0"));
  close(fd);
  free(name);

  // A directory that does not exist: a message, no descriptor.
  fd = File_MakeTemp(Path("none/f").c_str(), &name);
  EXPECT_EQ(fd, -1);
  // name still held the pointer freed above, so this shows that a failed call overwrites it with
  // null.
  EXPECT_EQ(name, nullptr);
  EXPECT_NE(strstr(Msg_GetMessages(), "Failed to create temporary file"), nullptr);
}

TEST_F(FileTest, ReplaceKeepsModeAndRefusesLinks) {
  Write("target", "old");
  chmod(Path("target").c_str(), 0640);
  Write("new", "new content");
  chmod(Path("new").c_str(), 0600);
  ASSERT_TRUE(File_Replace(Path("target").c_str(), Path("new").c_str()));
  EXPECT_EQ(Read(Path("target")), "new content");
  EXPECT_FALSE(File_Exists(Path("new").c_str()));
  struct stat st;
  ASSERT_EQ(stat(Path("target").c_str(), &st), 0);
  // The new file had 0600 and the old target 0640, so the mode must have been carried over from
  // the file being replaced.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The new file being a link (someone else's file) is refused.
  Write("elsewhere", "secret");
  chmod(Path("elsewhere").c_str(), 0600);
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("new").c_str()), 0);
  EXPECT_FALSE(File_Replace(Path("target").c_str(), Path("new").c_str()));
  EXPECT_EQ(Read(Path("target")), "new content");
  ASSERT_EQ(stat(Path("elsewhere").c_str(), &st), 0);
  // chmod follows links, so giving the new name the target's 0640 before noticing the link would
  // have changed this file's mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(strstr(Msg_GetMessages(), "Failed to rename"), nullptr);
}

TEST_F(FileTest, CopyFromFdToFd) {
  std::string content;
  for (int i = 0; i < 3000; i++) content += (char)('a' + i % 26);
  Write("src", content);
  int src = open(Path("src").c_str(), O_RDONLY);
  int dst = open(Path("dst").c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_TRUE(File_CopyFromFdToFd(src, dst));
  close(src);
  close(dst);
  EXPECT_EQ(Read(Path("dst")), content);

  // A source that cannot be read is an error, not an empty file.
  int directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  dst = open(Path("dst2").c_str(), O_WRONLY | O_CREAT, 0600);
  // A directory opens for reading, but read on its descriptor fails, which gives a read error with
  // no special device.
  EXPECT_FALSE(File_CopyFromFdToFd(directory, dst));
  EXPECT_NE(strstr(Msg_GetMessages(), "Read error: "), nullptr);
  close(directory);
  close(dst);
}

// The question hook answers from a script so that each prompt path is exercised.
std::vector<int> answers;
int questionsAsked = 0;
std::string fileToRemoveOnRetry;
// The answer is the index of the label: 0 retries, 1 overwrites, 2 cancels. On a retry the file
// can be removed inside the call, as though the user had moved it away before answering. A
// question beyond the end of the script makes at() throw instead of looping.
int ScriptedQuestion(const char *const *labels, const char *text) {
  EXPECT_STREQ(labels[0], "Retry");
  EXPECT_STREQ(labels[1], "Overwrite");
  EXPECT_STREQ(labels[2], "Cancel");
  EXPECT_NE(strstr(text, "file that Halvex Remote Console was about to create already exists"), nullptr);
  int answer = answers.at(questionsAsked++);
  if (answer == 0 && !fileToRemoveOnRetry.empty()) unlink(fileToRemoveOnRetry.c_str());
  return answer;
}

TEST_F(FileTest, CreatePromptAndCopies) {
  MsgHookTable saved;
  Msg_GetHooks(&saved);
  // Starts as a copy of the current table, so hooks other than the two question ones stay as they
  // were.
  MsgHookTable hooks = saved;
  hooks.question = ScriptedQuestion;
  hooks.questionLocal = ScriptedQuestion;
  Msg_SetHooks(&hooks);

  Write("src", "short");
  Write("dst", "a much longer old content");
  struct Case {
    const char *what;
    std::vector<int> answers;
    bool removeOnRetry;
    bool copied;
    const char *left;
  };
  const Case cases[] = {
      {"overwrite leaves exactly the new content", {1}, false, true, "short"},
      {"cancel keeps the old file", {2}, false, false, "a much longer old content"},
      {"retry after the file moved away", {0}, true, true, "short"},
      {"retry while it is still there, then cancel", {0, 2}, false, false, "a much longer old content"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier case may have overwritten dst, so the old content is put back each time.
    Write("dst", "a much longer old content");
    answers = c.answers;
    questionsAsked = 0;
    fileToRemoveOnRetry = c.removeOnRetry ? Path("dst") : "";
    Msg_Reset(false);
    EXPECT_EQ(File_CopyFromNameToName(Path("src").c_str(), Path("dst").c_str()), c.copied);
    EXPECT_EQ(questionsAsked, (int)c.answers.size());
    // "short" has fewer characters than the old text, so overwriting without truncating would
    // leave "shorth longer old content".
    EXPECT_EQ(Read(Path("dst")), c.left);
    if (!c.copied) {
      EXPECT_NE(strstr(Msg_GetMessages(), "Unable to create a new"), nullptr);
    }
  }
  Msg_SetHooks(&saved);

  // A missing destination needs no question; a missing source creates nothing.
  questionsAsked = 0;
  answers.clear();
  EXPECT_TRUE(File_CopyFromNameToName(Path("src").c_str(), Path("fresh").c_str()));
  EXPECT_EQ(Read(Path("fresh")), "short");
  EXPECT_FALSE(File_CopyFromNameToName(Path("nosrc").c_str(), Path("fresh2").c_str()));
  EXPECT_FALSE(File_Exists(Path("fresh2").c_str()));
  EXPECT_NE(strstr(Msg_GetMessages(), "for read access"), nullptr);
}

}  // namespace
