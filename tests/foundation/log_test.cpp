/*
 * Drives the log through its public calls and checks what ends up in the file: name and header,
 * prefixes, settings, parallel writers, refused files, and switching or moving an open log. Log
 * state belongs to a process, so scenarios run in forked children, whose failures come back to the
 * test as an exit status. The fixture supplies temporary directories and points HOME and the
 * preference root at them. Files are read back with Lines and compared as regular expressions,
 * because time stamps and process ids vary.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace {

// Receives the name passed to the setLogFileParam hook. It lives outside the test because the
// lambda that fills it captures nothing.
std::string urlLogFile;

// "%b %d %H:%M:%S: "
const std::string kStamp = "[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: ";

// A regular expression, not plain text, hence the escaped dots. The pid must be that of the
// process that opened the log, so call this inside the scenario's child.
std::string HeaderLine(pid_t pid) {
  return "Log for Halvex Remote Console pid=" + std::to_string(pid) +
         " version=unreleased build=build-896 option=Release\\.e\\.x\\.p";
}

// Owns the directories a test creates: MakeDir notes each one in made, and TearDown removes them
// all. dir is the first and serves as home directory and preference root.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = MakeDir("/tmp");
    // The preferences a test sets live in the fixture, never in the real home or /etc.
    setenv("HOME", dir.c_str(), 1);
    Preference_SetSystemRoot(dir.c_str());
  }
  void TearDown() override {
    for (const std::string &d : made) {
      // A directory made inside dir has already gone when its turn comes; with -f, rm accepts a
      // missing path and still returns 0.
      std::string command = "rm -rf '" + d + "'";
      EXPECT_EQ(system(command.c_str()), 0);
    }
  }
  std::string MakeDir(const std::string &parent) {
    std::string pattern = parent + "/halvex-log-test-XXXXXX";
    // mkdtemp writes the final name into its argument, so it needs a writable, NUL-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    EXPECT_NE(mkdtemp(buffer.data()), nullptr);
    made.push_back(buffer.data());
    return buffer.data();
  }
  std::string Path(const std::string &name) const { return dir + "/" + name; }

  // The log belongs to the process: each scenario runs in a process of its own, so that
  // it sees the first open (and its header) and leaves nothing behind.
  static void InOwnProcess(const std::function<void()> &scenario) {
    // Output still buffered at the fork would exist in both processes and be printed twice.
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      scenario();
      fflush(stdout);
      // A failed ASSERT merely returns from the scenario, so the exit status carries the verdict.
      // A failure recorded before the fork is copied into the child and counts as well. _exit
      // skips TearDown, which leaves the directories to the parent.
      _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Both conditions are needed: a child killed by a signal has no exit status worth reading.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the scenario failed in its process";
  }

  std::string dir;
  std::vector<std::string> made;
};

// Splits a file at its newlines. A missing file gives no lines, just like an empty one.
std::vector<std::string> Lines(const std::string &path) {
  std::vector<std::string> lines;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return lines;
  std::string content;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, n);
  close(fd);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // Keeps a last line that has no newline: "a\nb" gives a and b, while "a\n" gives just a.
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The pattern has to cover the whole line, so text before or after the expected part makes it
// fail.
bool Matches(const std::string &line, const std::string &pattern) {
  return std::regex_match(line, std::regex(pattern));
}

// Other modules log too (a URL lookup, a preference read early): the texts of the
// lines of path that are one of texts (a regex alternative), prefix removed, in order.
std::vector<std::string> TextsAmong(const std::string &path, const std::string &texts) {
  std::vector<std::string> found;
  for (const std::string &line : Lines(path)) {
    // The bar must follow the stamp directly, so this finds lines written without a thread name.
    // The stamp contains no bar, so the first one marks where the text starts.
    if (Matches(line, kStamp + "\\|(" + texts + ")")) found.push_back(line.substr(line.find('|') + 1));
  }
  return found;
}

TEST_F(LogTest, DefaultNameAndHeaderLine) {
  InOwnProcess([&] {
    setenv("TMPDIR", dir.c_str(), 1);
    setenv("USER", "alice", 1);
    // The default name is built from the directory, the suffix given to Log_Init, the user and the
    // process id. It has to be computed in the child, whose id goes into it.
    std::string expected = dir + "/halvex-console-alice-" + std::to_string(getpid()) + ".log";
    // A stale file of an earlier process with our number is started afresh.
    int stale = open(expected.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(write(stale, "stale\n", 6), 6);
    close(stale);

    Log_Init(nullptr, "log.uiFileName", "-console");
    ASSERT_NE(Log_GetFileName(), nullptr);
    EXPECT_EQ(std::string(Log_GetFileName()), expected);
    std::vector<std::string> lines = Lines(expected);
    // A single line proves that the stale content was cut off and that the header is the first
    // thing written.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Matches(lines[0], kStamp + "\\|" + HeaderLine(getpid()))) << lines[0];
    struct stat st;
    ASSERT_EQ(stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  });
  InOwnProcess([&] {
    // A directory set for the log wins over the temporary directory; a configured name
    // wins over both.
    setenv("TMPDIR", "/nonexistent", 1);
    setenv("USER", "bob", 1);
    Log_SetDirectory(dir.c_str());
    Log_Init(nullptr, "log.uiFileName", "-x");
    EXPECT_EQ(std::string(Log_GetFileName()), dir + "/halvex-x-bob-" + std::to_string(getpid()) + ".log");
  });
  InOwnProcess([&] {
    Poll_Init();
    Preference_SetSystemRoot(dir.c_str());  // never the real /etc
    ASSERT_TRUE(Preference_Init());
    // The value holds a literal $HOME, which is replaced by the home directory when the name is
    // used; the fixture pointed HOME at dir.
    ASSERT_TRUE(Preference_SetString("$HOME/configured.log", "log.uiFileName"));
    Log_Init(nullptr, "log.uiFileName", "-console");
    EXPECT_EQ(std::string(Log_GetFileName()), dir + "/configured.log");
  });
}

TEST_F(LogTest, LinePrefixesCutsAndSuspiciousMessages) {
  InOwnProcess([&] {
    Log_Init(Path("l.log").c_str(), nullptr, nullptr);
    Log_SetThreadName("UI");
    // A message without a newline leaves the line open: abc, the empty text and def join into one
    // line with a single prefix.
    Log_Message("abc");
    Log_Message("%s", "");
    Log_Message("def\n");
    Log_Warning("x=%d\n", 7);
    // The 2000 characters are cut to 1023, which leaves the line open, so tail ends up on the same
    // line.
    std::string big(2000, 'a');
    Log_Message("%s", big.c_str());
    Log_Message("tail\n");
    // A text that begins with this control byte is not logged as it stands; a fixed notice takes
    // its place, and logging goes on with the next message.
    Log_Message("\x01 not a message\n");
    Log_Message("after\n");
    std::vector<std::string> lines = Lines(Path("l.log"));
    // The header, abcdef, x=7, the cut line with its tail, the notice and after: six lines from
    // nine calls after the header.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(Matches(lines[0], kStamp + "\\|Log for .*")) << lines[0];
    EXPECT_TRUE(Matches(lines[1], kStamp + "UI\\|abcdef")) << lines[1];
    EXPECT_TRUE(Matches(lines[2], kStamp + "UI\\|x=7")) << lines[2];
    EXPECT_TRUE(Matches(lines[3], kStamp + "UI\\|a{1023}tail")) << lines[3].size();
    EXPECT_TRUE(Matches(lines[4], kStamp + "UI\\|Suspicious log message")) << lines[4];
    EXPECT_TRUE(Matches(lines[5], kStamp + "UI\\|after")) << lines[5];
  });
}

TEST_F(LogTest, SettingsTurnPrefixesAndLoggingOff) {
  InOwnProcess([&] {
    Poll_Init();
    Preference_SetSystemRoot(dir.c_str());  // never the real /etc
    ASSERT_TRUE(Preference_Init());
    Log_Init(Path("l.log").c_str(), nullptr, nullptr);
    ASSERT_TRUE(Preference_SetBool(false, "log.timeStamp"));
    // Called after each change of a setting, so that the open log takes it up before the next
    // message.
    LogUpdateState(true, false);
    Log_Message("no stamp\n");
    ASSERT_TRUE(Preference_SetBool(false, "log.threadName"));
    LogUpdateState(true, false);
    Log_Message("bare\n");
    LogUpdateState(false, false);
    Log_Message("dropped\n");
    Log_Warning("dropped too\n");
    std::vector<std::string> lines = Lines(Path("l.log"));
    ASSERT_EQ(lines.size(), 3u);
    // Without the stamp the bar remains, with no thread name before it because none was set.
    // Turning off thread names removes the bar too.
    EXPECT_EQ(lines[1], "|no stamp");
    EXPECT_EQ(lines[2], "bare");
  });
  InOwnProcess([&] {
    Poll_Init();
    Preference_SetSystemRoot(dir.c_str());  // never the real /etc
    ASSERT_TRUE(Preference_Init());
    // Set before Log_Init, so the log is never opened: there is no descriptor and the file is not
    // created.
    ASSERT_TRUE(Preference_SetBool(false, "logging"));
    Log_Init(Path("off.log").c_str(), nullptr, nullptr);
    Log_Warning("nothing\n");
    EXPECT_EQ(Log_GetFd(), -1);
    EXPECT_NE(access(Path("off.log").c_str(), F_OK), 0);
  });
}

// Two processes write 10000 lines each to one file at the same time. Every line must arrive whole
// and in its writer's order, while the two writers may interleave freely.
TEST_F(LogTest, TwoProcessesAppendWholeLines) {
  constexpr int kLines = 10000;
  const std::string path = Path("shared.log");
  const std::string filler(80, 'f');
  // A starting gate: nobody writes to this pipe, and the children's reads return 0 once the last
  // write end is closed.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t writers[2];
  for (int id = 0; id < 2; id++) {
    writers[id] = fork();
    ASSERT_GE(writers[id], 0);
    if (writers[id] == 0) {
      // A child that kept its own write end would hold the gate shut and wait forever.
      close(go[1]);
      Log_Init(path.c_str(), nullptr, nullptr);
      char start;
      if (read(go[0], &start, 1) != 0) _exit(2);  // released together when the pipe closes
      for (int i = 0; i < kLines; i++) Log_Message("writer %d line %05d %s\n", id, i, filler.c_str());
      _exit(0);
    }
  }
  close(go[0]);
  // Opens the gate: the parent's write end is the last one left, since each child closes its own
  // copy.
  close(go[1]);
  for (pid_t writer : writers) {
    int status;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> lines = Lines(path);
  // 2 * 10000 messages plus one header from each process make 20002 lines; a smaller count would
  // mean lost or overwritten text.
  ASSERT_EQ(lines.size(), 2u * kLines + 2);
  std::regex header(kStamp + "\\|Log for Halvex Remote Console pid=[0-9]+ .*");
  // The stamp pattern has no groups of its own, so group 1 is the writer and group 2 the line
  // number. Five digits are enough for numbers up to 9999.
  std::regex line(kStamp + "\\|writer ([01]) line ([0-9]{5}) " + filler);
  int next[2] = {0, 0};
  int headers = 0;
  for (const std::string &text : lines) {
    std::smatch m;
    if (std::regex_match(text, header)) {
      headers++;
      continue;
    }
    ASSERT_TRUE(std::regex_match(text, m, line)) << "torn line: " << text;
    int id = std::stoi(m[1]);
    // The numbers of each writer must rise by one from 0, which catches lost, doubled and
    // reordered lines alike.
    ASSERT_EQ(std::stoi(m[2]), next[id]) << text;
    next[id]++;
  }
  EXPECT_EQ(headers, 2);
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

TEST_F(LogTest, StartUpRefusesLinksAndSaysWhy) {
  const std::string target = Path("target");
  const std::string link = Path("link.log");
  // The target does not exist yet, so a followed link would create it; the check after this one
  // looks for exactly that. Log_Init runs in a child process because it ends the program when it
  // refuses a file.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EXIT(Log_Init(link.c_str(), nullptr, nullptr), testing::ExitedWithCode(1),
              "Log file '.*link\\.log' is a symbolic link\\..*Unable to proceed without a log file\\.");
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link was followed";

  EXPECT_EXIT(Log_Init(Path("no/such/dir.log").c_str(), nullptr, nullptr), testing::ExitedWithCode(1),
              "Can't open/create log file '.*dir\\.log': No such file or directory.*"
              "Unable to open log file.*Unable to proceed without a log file\\.");
}

// Names planted beside the default name in a shared directory: a second name of a file
// of ours (the first open would truncate it), a FIFO, a file of another user.
TEST_F(LogTest, StartUpRefusesFilesThatAreNotItsOwn) {
  setenv("USER", "carol", 1);
  const std::string victim = Path("precious");
  {
    FILE *f = fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("keep me\n", f);
    fclose(f);
  }
  // The default name has the process id in it: the plant is made in the dying process.
  auto defaultName = [&] { return dir + "/halvex-m-carol-" + std::to_string(getpid()) + ".log"; };
  struct Case {
    const char *what;
    // A std::function rather than a function pointer, since the hard link case captures the path
    // of the victim file.
    std::function<bool(const std::string &)> plant;
  } cases[] = {
      {"hard link", [&](const std::string &name) { return link(victim.c_str(), name.c_str()) == 0; }},
      {"fifo", [](const std::string &name) { return mkfifo(name.c_str(), 0600) == 0; }},
      {"other user's file",
       [](const std::string &name) {
         int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         bool ok = fd >= 0 && fchown(fd, 65534, 65534) == 0;
         if (fd >= 0) close(fd);
         return ok;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "other user's file" && geteuid() != 0) {
      std::cout << "skipped the file of another user: giving a file away needs root\n";
      continue;
    }
    // The exit codes keep the outcomes apart: 1 with the message is the expected refusal, 3 means
    // the name could not be planted, and 0 means that the log accepted the file.
    EXPECT_EXIT(
        {
          if (!c.plant(defaultName())) _exit(3);
          Log_SetDirectory(dir.c_str());
          Log_Init(nullptr, "log.uiFileName", "-m");
          _exit(0);
        },
        testing::ExitedWithCode(1),
        "Log file '.*halvex-m-carol-[0-9]+\\.log' is not a plain file of this user\\..*"
        "Unable to proceed without a log file\\.");
    // Opening the hard link for a fresh log would have emptied this file, so its one line must
    // still be there after each case.
    std::vector<std::string> left = Lines(victim);
    EXPECT_EQ(left, std::vector<std::string>{"keep me"}) << "the planted name was written through";
  }
}

TEST_F(LogTest, SwitchKeepsDescriptorAndNeverLosesTheFile) {
  InOwnProcess([&] {
    // The hooks not set here stay null.
    LogHooks hooks = {};
    hooks.setLogFileParam = [](const char *name) { urlLogFile = name; };
    Log_SetHooks(&hooks);
    Log_Init(Path("a.log").c_str(), nullptr, nullptr);
    EXPECT_EQ(urlLogFile, Path("a.log"));
    Log_Message("one\n");
    int fd = Log_GetFd();
    Log_SwitchFile(Path("a.log").c_str(), true);  // the current name: nothing happens
    // The header and one: a switch to the name already in use neither starts a new file nor
    // removes the current one, although removal was asked for.
    EXPECT_EQ(Lines(Path("a.log")).size(), 2u);

    Log_SwitchFile(Path("b.log").c_str(), true);
    // The descriptor number stays the same across the switch, so code that keeps the value of
    // Log_GetFd goes on writing to the current log.
    EXPECT_EQ(Log_GetFd(), fd);
    // The URL parameter "logFile" follows the file in use.
    EXPECT_EQ(urlLogFile, Path("b.log"));
    EXPECT_NE(access(Path("a.log").c_str(), F_OK), 0);
    EXPECT_EQ(std::string(Log_GetFileName()), Path("b.log"));
    Log_Message("two\n");

    // Another name of the open file: the file must survive the "removal of the old one".
    std::string alias = dir + "/./b.log";
    Log_SwitchFile(alias.c_str(), true);
    EXPECT_EQ(std::string(Log_GetFileName()), alias);
    Log_Message("three\n");
    // The text one went to a.log, which was removed, so a switch does not carry old content over.
    // Both two and three must have survived the switch to the alias.
    EXPECT_EQ(TextsAmong(Path("b.log"), "one|two|three"), (std::vector<std::string>{"two", "three"}));
  });
  // A switch that cannot open the new file ends the process, and its message names both the file
  // that failed and the one still in use.
  EXPECT_EXIT(
      {
        Log_Init(Path("c.log").c_str(), nullptr, nullptr);
        Log_SwitchFile(Path("no/such/d.log").c_str(), false);
      },
      testing::ExitedWithCode(1),
      "Unable to open log file '.*d\\.log'.*The current log file is still '.*c\\.log'.*BUG F\\(575\\):[0-9]+ "
      "bugNr=6910");
}

TEST_F(LogTest, DefaultFileMovesWithItsContent) {
  // Once within one file system (rename), once across two (copy), when there are two.
  std::vector<std::string> targets = {MakeDir(dir)};
  struct stat tmp, shm;
  // Different device numbers mean different file systems, between which rename cannot work. Where
  // /dev/shm is missing, not writable or on the same device, the test covers the first target
  // alone.
  if (stat(dir.c_str(), &tmp) == 0 && stat("/dev/shm", &shm) == 0 && tmp.st_dev != shm.st_dev &&
      access("/dev/shm", W_OK) == 0) {
    targets.push_back(MakeDir("/dev/shm"));
  }
  for (const std::string &target : targets) {
    SCOPED_TRACE(target);
    InOwnProcess([&] {
      setenv("USER", "carol", 1);
      std::string base = "/halvex-m-carol-" + std::to_string(getpid()) + ".log";
      Log_SetDirectory(dir.c_str());
      Log_Init(nullptr, "log.uiFileName", "-m");
      Log_Message("before\n");
      int fd = Log_GetFd();
      // A second Log_Init under a new directory arrives at a new default name and moves the open
      // log there, keeping its descriptor and removing the old name.
      Log_SetDirectory(target.c_str());
      Log_Init(nullptr, "log.uiFileName", "-m");
      Log_Message("after\n");
      EXPECT_EQ(Log_GetFd(), fd);
      EXPECT_EQ(std::string(Log_GetFileName()), target + base);
      EXPECT_NE(access((dir + base).c_str(), F_OK), 0);
      // Other modules log during a start-up too; ours are the header and the two texts.
      std::vector<std::string> lines = Lines(target + base);
      ASSERT_FALSE(lines.empty());
      // The header from the first start must still be the first line, which shows that the content
      // moved along and was not started afresh.
      EXPECT_TRUE(Matches(lines[0], kStamp + "\\|" + HeaderLine(getpid())));
      EXPECT_EQ(TextsAmong(target + base, "before|after"), (std::vector<std::string>{"before", "after"}));
    });
  }
}

}  // namespace
