// Files planted or damaged where the foundation's readers expect a file of their own:
// every reader, against every kind of hostile file, comes back (nothing waits on a FIFO,
// nothing reads a device or a growing file without end), refuses what it must with its
// own message, and leaves the planted file and what it points to as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core_support.h"
#include "foundation/dictionary.h"
#include "foundation/hostinfo.h"
#include "foundation/lock.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace {

using core_support::ReadFile;
using core_support::TempDir;
using core_support::WriteFile;

// Every planted file names the program path first, so the installed-configuration
// reader has something to take.
constexpr const char *kFullpath = "/opt/planted/bin/halvex-console";
const std::string kFirstLine = std::string("halvex.fullpath = \"") + kFullpath + "\"\n";
constexpr uid_t kOtherUid = 4321;

enum Kind { kFifo, kDevZero, kOthersLink, kGrowing, kDamaged, kKindCount };
const char *const kKindNames[kKindCount] = {"a FIFO", "a link to /dev/zero",
                                            "a link to another user's file",
                                            "a file that grows while read",
                                            "a damaged line in the middle"};

std::vector<std::string> posted;
int RecordPost(MsgType, const char *, const char *text) {
  posted.push_back(text ? text : "");
  return 0;
}

// A file that another process appends to as soon as a reader has begun reading it: by
// then its size at the open is fixed, and what comes after must stay unread.
struct Grower {
  pid_t pid = -1;

  void Start(const std::string &path) {
    std::string text = kFirstLine;
    // Big enough that the reader is still at it when the append lands, well inside a
    // load's cap.
    for (int i = 0; text.size() < DICTIONARY_MAX_LOAD_BYTES / 2; i++) {
      text += "k" + std::to_string(i) + " = \"v\"\n";
    }
    WriteFile(path, text);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int watch = inotify_init1(0);
      if (watch < 0 || inotify_add_watch(watch, path.c_str(), IN_ACCESS) < 0) _exit(1);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      char event[sizeof(inotify_event) + 256];
      if (read(watch, event, sizeof event) <= 0) _exit(1);
      int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      const char line[] = "planted = \"yes\"\n";
      _exit(fd >= 0 && write(fd, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the appending child did not start";
    close(ready[0]);
  }
  // A reader that never reads (a lock) leaves the child waiting: it is ended here.
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// What one reader did with the planted file.
struct Outcome {
  int result = 0;        // the reader's own answer; see each reader
  std::string messages;  // pending and posted, in order
  bool planted = false;  // it took a line written after it had opened the file
};

class HostileFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.ok());
    home_ = box_ / "home";
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home_ + "/.halvex").c_str(), 0700), 0);
    savedHome_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    Preference_SetSystemRoot((box_ / "root").c_str());
    Msg_GetHooks(&savedMsg_);
    MsgHookTable hooks = savedMsg_;
    hooks.post = hooks.postLocal = RecordPost;
    Msg_SetHooks(&hooks);
    Msg_Reset(false);
    posted.clear();
    Poll_Init();
  }
  void TearDown() override {
    grower_.Stop();
    Preference_Exit();
    Preference_SetSystemRoot(nullptr);
    Hostinfo_SetSeams(nullptr);
    Msg_SetHooks(&savedMsg_);
    Msg_Reset(false);
    setenv("HOME", savedHome_.c_str(), 1);
  }

  // Puts a hostile file of the kind at path.
  void Plant(Kind kind, const std::string &path) {
    switch (kind) {
      case kFifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
      case kDevZero:
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        break;
      case kOthersLink:
        othersFile_ = box_ / "theirs.cfg";
        othersText_ = kFirstLine + "theirs = \"1\"\n";
        WriteFile(othersFile_, othersText_);
        ASSERT_EQ(chown(othersFile_.c_str(), kOtherUid, kOtherUid), 0);
        ASSERT_EQ(symlink(othersFile_.c_str(), path.c_str()), 0);
        break;
      case kGrowing:
        grower_.Start(path);
        break;
      case kDamaged:
        damagedText_ = kFirstLine + "broken line\nafter = \"kept\"\n";
        WriteFile(path, damagedText_);
        break;
      case kKindCount:
        break;
    }
  }

  // The planted file (and what it points to) after the reader.
  void ExpectUntouched(Kind kind, const std::string &path) {
    struct stat st;
    char target[256] = {};
    switch (kind) {
      case kFifo:
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        break;
      case kDevZero:
        EXPECT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/dev/zero");
        break;
      case kOthersLink:
        EXPECT_EQ(ReadFile(othersFile_), othersText_);
        ASSERT_EQ(stat(othersFile_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOtherUid);
        break;
      case kGrowing:
        grower_.Stop();
        break;
      case kDamaged:
        // Every line after the damaged one is still there.
        EXPECT_EQ(ReadFile(path), damagedText_);
        break;
      case kKindCount:
        break;
    }
  }

  static std::string Messages() {
    std::string out = Msg_GetMessages() ? Msg_GetMessages() : "";
    for (const std::string &p : posted) out += p;
    Msg_Reset(false);
    posted.clear();
    return out;
  }

  TempDir box_;
  std::string home_, savedHome_, othersFile_, othersText_, damagedText_;
  Grower grower_;
  MsgHookTable savedMsg_{};
};

struct Expect {
  int result;
  const char *message;  // a piece of what the user is told, exactly once; "" none asked
};

struct Reader {
  const char *name;
  // Where the planted file goes, under the test's directory (or HOME).
  std::function<std::string(const std::string &box, const std::string &home)> where;
  std::function<Outcome(const std::string &path, const std::string &box)> read;
  Expect expect[kKindCount];
};

// Dictionary_Load's answer; planted when the late line was read.
Outcome LoadDictionary(const std::string &path) {
  Outcome out;
  Dictionary *dict = Dictionary_Create();
  out.result = Dictionary_Load(dict, path.c_str(), DICT_SOURCE_FILE) ? 1 : 0;
  out.planted = Dictionary_IsDefined(dict, "planted");
  Dictionary_Free(dict);
  return out;
}

bool FileHolds(const std::string &path, const std::string &text) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ReadFile(path).find(text) != std::string::npos;
}

const Reader kReaders[] = {
    {"a dictionary load",
     [](const std::string &box, const std::string &) { return box + "/vm.cfg"; },
     [](const std::string &path, const std::string &) { return LoadDictionary(path); },
     {{0, "not a regular file"}, {0, "not a regular file"}, {1, ""}, {1, ""}, {0, "Malformed assignment"}}},
    {"a dictionary include",
     [](const std::string &box, const std::string &) { return box + "/inc.cfg"; },
     [](const std::string &path, const std::string &box) {
       std::string main = box + "/main.cfg";
       WriteFile(main, "before = \"1\"\ninclude \"" + path + "\"\n");
       return LoadDictionary(main);
     },
     {{0, "Cannot open dict include file"},
      {0, "Line is longer than"},
      {1, ""},
      {1, ""},
      {0, "Malformed assignment"}}},
    // 1 when a change of ours was saved to the file's name. A file that did not read
    // cleanly is never saved over; the user hears of it once, however many changes wait.
    {"the user's preferences file",
     [](const std::string &, const std::string &home) {
       return home + "/.halvex/preferences";
     },
     [](const std::string &path, const std::string &) {
       Outcome out;
       Preference_Init();
       out.planted = Preference_GetBool(false, "planted");
       for (int32_t value : {7, 8}) {
         Preference_SetLong(value, "hostile.ours");
         Preference_TimerTick();
       }
       out.result = FileHolds(path, "hostile.ours = 8") ? 1 : 0;
       Preference_Exit();
       return out;
     },
     {{0, "could not be read completely"},
      {0, "could not be read completely"},
      {1, ""},
      {1, ""},
      {0, "could not be read completely"}}},
    // 1 when the layer's first value is in force. What the layer's reader found goes to
    // the log only.
    {"a preferences layer file",
     [](const std::string &, const std::string &home) {
       return home + "/.halvex/config";
     },
     [](const std::string &, const std::string &) {
       Outcome out;
       Preference_Init();
       out.planted = Preference_GetBool(false, "planted");
       char *fullpath = Preference_GetString("", "halvex.fullpath");
       out.result = strcmp(fullpath, kFullpath) == 0 ? 1 : 0;
       free(fullpath);
       Preference_Exit();
       return out;
     },
     {{0, ""}, {0, ""}, {1, ""}, {1, ""}, {1, ""}}},
    // FileLockReadOwner's answer for "<disk>.WRITELOCK".
    {"a lock file's owner line",
     [](const std::string &box, const std::string &) {
       return box + "/disk.img.WRITELOCK";
     },
     [](const std::string &, const std::string &box) {
       Outcome out;
       int pid = 0;
       char host[64];
       out.result = FileLockReadOwner((box + "/disk.img").c_str(), ".WRITELOCK", &pid, host, sizeof host);
       return out;
     },
     {{-1, "Failed to open existing lock file"},
      {-1, "Failed to open existing lock file"},
      {-1, "Failed to open existing lock file"},
      {-1, "Failed to open existing lock file"},
      {-1, "Badly formatted lock file"}}},
    // File_Lock's answer in flock mode (unlocked again at once).
    {"the locked file in flock mode",
     [](const std::string &box, const std::string &) { return box + "/disk.img"; },
     [](const std::string &path, const std::string &) {
       Outcome out;
       Preference_Init();
       Preference_SetBool(true, "host.useFlock");
       out.result = File_Lock(path.c_str(), false, nullptr, 0);
       if (out.result == 1) EXPECT_EQ(File_Unlock(path.c_str(), false, nullptr, 0), 1);
       Preference_SetBool(false, "host.useFlock");
       Preference_Exit();
       return out;
     },
     {{-1, "not a regular file or block device"},
      {-1, "not a regular file or block device"},
      {1, ""},
      {1, ""},
      {1, ""}}},
    // 1 when the installed configuration's program path is taken.
    {"the installed configuration",
     [](const std::string &box, const std::string &) { return box + "/installed.cfg"; },
     [](const std::string &path, const std::string &) {
       Outcome out;
       HostinfoSeams seams = *Hostinfo_GetSeams();
       seams.installedConfigPath = path.c_str();
       Hostinfo_SetSeams(&seams);
       char *fullpath = Hostinfo_Fullpath();
       out.result = strcmp(fullpath, kFullpath) == 0 ? 1 : 0;
       free(fullpath);
       Hostinfo_SetSeams(nullptr);
       return out;
     },
     {{0, "not a regular file"}, {0, "not a regular file"}, {1, ""}, {1, ""}, {1, "Malformed assignment"}}},
};

size_t Occurrences(const std::string &text, const std::string &piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

TEST_F(HostileFiles, EveryReaderComesBackAndRefusesWhatItMust) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  // The fault of a reader that opens a FIFO is a wait without end; the alarm ends it.
  alarm(60);
  for (const Reader &reader : kReaders) {
    for (int k = 0; k < kKindCount; k++) {
      Kind kind = (Kind)k;
      SCOPED_TRACE(std::string(reader.name) + " against " + kKindNames[k]);
      TempDir box;
      ASSERT_TRUE(box.ok());
      std::string path = reader.where(box.path(), home_);
      Plant(kind, path);
      Outcome out = reader.read(path, box.path());
      out.messages = Messages();
      const Expect &expect = reader.expect[k];
      EXPECT_EQ(out.result, expect.result) << out.messages;
      if (*expect.message) EXPECT_EQ(Occurrences(out.messages, expect.message), 1u) << out.messages;
      EXPECT_FALSE(out.planted) << "a line written after the open was read";
      ExpectUntouched(kind, path);
      // The next reader starts with a home of its own.
      std::string cmd = "rm -rf '" + home_ + "/.halvex' && mkdir -m 0700 '" + home_ + "/.halvex'";
      ASSERT_EQ(system(cmd.c_str()), 0);
    }
  }
  alarm(0);
}

}  // namespace
