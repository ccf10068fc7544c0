// The undo policy: redo logs found beside the disk or in a redo directory, and committed,
// discarded, kept or appended to by the keep flag, "disk.undoAction" or the user's answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/disk.h"
#include "disklib/redolog.h"
#include "foundation/msg.h"
#include "disk_fixture.h"

namespace {

// The hooks below are plain functions with no access to the fixture, so what they read and record
// lives at namespace scope and outlasts a single test. Keys are full setting names: a general one
// such as "disk.undoAction", or a disk's path followed by ".redoLogDir" for that disk alone.
std::map<std::string, std::string> settings;
std::vector<std::string> questions;
// Index of the button that Ask presses, counted from 0 in the order the labels are given; -1 means
// the question got no answer.
int answer = -1;
int Quiet(MsgType, const char *, const char *) { return 0; }
int QuietProgress(const char *, int, bool) { return 0; }
int QuietHint(const char *, int, bool *) { return 0; }
// Grows in step with questions, one set of labels for each question. SetUp leaves it alone, so a
// test that looks up a set by index has to clear it first.
std::vector<std::vector<std::string>> buttonSets;
// The labels end with a null pointer, and a null array is recorded as an empty set. Both records
// are made before the answer is returned, so they exist for cancelled questions too.
int Ask(const char *const *labels, const char *text) {
  questions.push_back(text);
  std::vector<std::string> set;
  for (int i = 0; labels && labels[i]; i++) set.push_back(labels[i]);
  buttonSets.push_back(set);
  return answer;
}
bool Bool(bool defaultValue, const char *key) {
  if (strcmp(key, "cowdisk.useFsync") == 0) return true;
  return defaultValue;
}
// The result is a fresh heap copy even when it is the default, so the caller can free it without
// touching the map or a literal. Null comes back when there is neither a setting nor a default.
char *String(const char *defaultValue, const char *key) {
  auto it = settings.find(key);
  if (it != settings.end()) return strdup(it->second.c_str());
  return defaultValue ? strdup(defaultValue) : nullptr;
}

class RedoLogTest : public ::testing::Test {
 protected:
  MsgHookTable saved;
  std::string dir;
  void SetUp() override {
    DiskFixture_SetMsgHooks(&saved, {.post = Quiet, .hint = QuietHint, .progress = QuietProgress,
                                     .question = Ask});
    // Static, because the library is handed a pointer to this table and the calls that consult it
    // come after SetUp has returned.
    static const DiskHooks diskHooks = {Bool, nullptr, String};
    Disk_SetHooks(&diskHooks);
    settings.clear();
    questions.clear();
    answer = -1;
    dir = DiskFixture_MakeDir("redolog_test");
    ASSERT_FALSE(dir.empty());
    Msg_Reset(false);
  }
  void TearDown() override {
    DiskFixture_Restore(saved, dir);
    Msg_Reset(false);
  }
  std::string P(const std::string &name) const { return dir + "/" + name; }
  // A disk whose sector 0 holds `base`, and (when redo is not empty) a redo log at redo
  // whose sector 0 holds `change` (none: an empty log).
  void Make(const std::string &disk, uint8_t base, const std::string &redo, int change) {
    // An ASSERT that fails in here or in Put leaves just that helper, not the test that called it;
    // the later checks on the disk's contents then fail as well.
    COWDiskParams params = {DISK_KIND_COW, 0, "scsi"};
    ASSERT_TRUE(Disk_Create(disk.c_str(), 1, 64, 32, 2048, &params));
    Put(disk, base);
    if (redo.empty()) return;
    // The base gets its data before the child is created on top of it, so the parent is already
    // complete when the log starts to refer to it.
    ASSERT_TRUE(Disk_CreateChild(redo.c_str(), disk.c_str(), 0)) << Msg_GetMessages();
    if (change >= 0) Put(redo, uint8_t(change));
  }
  void Put(const std::string &path, uint8_t v) {
    DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
    ASSERT_NE(n, nullptr) << Msg_GetMessages();
    std::vector<uint8_t> s(512, v);
    ASSERT_EQ(n->write(n, 0, 1, s.data()), DISK_SUCCESS);
    Disk_Close(n);
  }
  // Returns the first byte of sector 0, or -1 when the disk can't be opened or read. No byte has
  // that value, so a failure shows up as a mismatch in the caller's comparison instead of passing
  // as data.
  static int Get(const std::string &path) {
    DiskNode *n = Disk_Open(path.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
    if (!n) return -1;
    std::vector<uint8_t> s(512);
    int v = n->read(n, 0, 1, s.data()) == DISK_SUCCESS ? s[0] : -1;
    Disk_Close(n);
    return v;
  }
  // The call edits both paths in place, so they travel through fixed buffers and are copied back
  // whatever the result. A cancelled case can therefore still check which log was found; r starts
  // zeroed, so an untouched one gives an empty string.
  bool Handle(std::string *disk, std::string *redo, DiskMode *mode, bool keep, bool opening) {
    char d[4096], r[4096] = {};
    snprintf(d, sizeof d, "%s", disk->c_str());
    bool ok = Disk_HandleRedoLog(d, sizeof d, r, sizeof r, mode, keep, opening);
    *disk = d;
    *redo = r;
    return ok;
  }
};

// The base holds 1 and a filled log holds 9, so sector 0 tells the outcomes apart: 9 after a
// commit, 1 after a discard, keep, append or cancel. Whether the log file still exists then
// separates a discard from the rest.
TEST_F(RedoLogTest, ThePolicyCommitsDiscardsKeepsAppendsOrCancels) {
  constexpr int kNone = -1;
  struct Case {
    const char *what;
    const char *undoAction;  // "" when not set
    // The index depends on the buttons offered: 2 is "Append" when an undoable disk is opened, but
    // would be "Cancel" for a nonpersistent one.
    int answer;              // the user's button, kNone for no answer
    DiskMode mode;
    bool keep, opening;
    int change;  // the redo log's data, kNone for an empty log
    bool ok;
    bool asked;
    bool redoStays;
    int diskAfter;  // sector 0 of the disk afterwards
    // Compared just in the rows that succeed; a cancelled row is checked for its message instead.
    DiskMode modeAfter;
  } cases[] = {
      {"setting commit", "commit", kNone, DISK_MODE_UNDOABLE, false, true, 9, true, false, false, 9, DISK_MODE_UNDOABLE},
      {"setting discard", "Discard", kNone, DISK_MODE_UNDOABLE, false, true, 9, true, false, false, 1, DISK_MODE_UNDOABLE},
      {"setting keep, opening undoable", "keep", kNone, DISK_MODE_UNDOABLE, false, true, 9, true, false, true, 1, DISK_MODE_UNDOABLE_APPEND},
      {"setting keep, opening nonpersistent: Cancel", "keep", kNone, DISK_MODE_NONPERSISTENT, false, true, 9, false, false, true, 1, DISK_MODE_NONPERSISTENT},
      {"a bad setting asks", "maybe", 1, DISK_MODE_UNDOABLE, false, false, 9, true, true, false, 1, DISK_MODE_UNDOABLE},
      {"an empty log goes without asking", "", kNone, DISK_MODE_UNDOABLE, false, true, kNone, true, false, false, 1, DISK_MODE_UNDOABLE},
      {"the keep flag wins over an empty log", "", kNone, DISK_MODE_NONPERSISTENT, true, true, kNone, true, false, true, 1, DISK_MODE_UNDOABLE_APPEND},
      {"the keep flag when closing", "discard", kNone, DISK_MODE_UNDOABLE, true, false, 9, true, false, true, 1, DISK_MODE_UNDOABLE},
      {"the user commits when closing", "", 0, DISK_MODE_UNDOABLE, false, false, 9, true, true, false, 9, DISK_MODE_UNDOABLE},
      {"the user appends when opening", "", 2, DISK_MODE_UNDOABLE, false, true, 9, true, true, true, 1, DISK_MODE_UNDOABLE_APPEND},
      {"no answer when opening cancels", "", kNone, DISK_MODE_UNDOABLE, false, true, 9, false, true, true, 1, DISK_MODE_UNDOABLE},
      {"no answer when closing undoable keeps", "", kNone, DISK_MODE_UNDOABLE, false, false, 9, true, true, true, 1, DISK_MODE_UNDOABLE},
      {"no answer when closing nonpersistent discards", "", kNone, DISK_MODE_NONPERSISTENT, false, false, 9, true, true, false, 1, DISK_MODE_NONPERSISTENT},
  };
  int i = 0;
  for (const Case &c : cases) {
    std::string disk = P("d" + std::to_string(i++) + ".dsk"), redo;
    Make(disk, 1, disk + ".REDO", c.change);
    settings.clear();
    // An unset action must be absent from the map, since String would return an empty entry as a
    // real setting instead of falling back to the default.
    if (*c.undoAction) settings["disk.undoAction"] = c.undoAction;
    answer = c.answer;
    // Cleared after Make, so that the count covers the call under test and nothing from building
    // the disk and its log.
    questions.clear();
    Msg_Reset(false);
    DiskMode mode = c.mode;
    EXPECT_EQ(Handle(&disk, &redo, &mode, c.keep, c.opening), c.ok) << c.what << ": " << Msg_GetMessages();
    EXPECT_EQ(redo, disk + ".REDO") << c.what;
    EXPECT_EQ(!questions.empty(), c.asked) << c.what;
    EXPECT_EQ(access(redo.c_str(), F_OK) == 0, c.redoStays) << c.what;
    // This opens the base disk itself and not the log, so a change that is still waiting in the
    // log doesn't show.
    EXPECT_EQ(Get(disk), c.diskAfter) << c.what;
    if (c.ok) {
      EXPECT_EQ(mode, c.modeAfter) << c.what;
    } else {
      EXPECT_NE(std::string(Msg_GetMessages()).find("Canceled redo operation"), std::string::npos) << c.what;
    }
  }
}

// The answer stays at the -1 from SetUp, so each row runs as an unanswered question and Handle's
// result is ignored; text and labels are recorded before that matters. The log has to hold data,
// because an empty one is dropped without asking.
TEST_F(RedoLogTest, TheQuestionNamesTheModeAndTheDiskWithTheButtonsOfItsSituation) {
  using Labels = std::vector<std::string>;
  struct Case {
    DiskMode mode;
    bool opening;
    const char *text;  // %s: the disk path
    Labels buttons;
  } cases[] = {
      {DISK_MODE_UNDOABLE, true, "A redo log for undoable disk %s was found.\n",
       {"Commit", "Discard", "Append", "Cancel"}},
      {DISK_MODE_UNDOABLE_APPEND, true, "A redo log for undoable disk %s was found.\n",
       {"Commit", "Discard", "Append", "Cancel"}},
      {DISK_MODE_NONPERSISTENT, true, "A redo log for nonpersistent disk %s was found.\n",
       {"Commit", "Discard", "Cancel"}},
      {DISK_MODE_UNDOABLE, false, "Select an action for the redo log of undoable disk %s.\n",
       {"Commit", "Discard", "Keep"}},
      {DISK_MODE_NONPERSISTENT, false, "Select an action for the redo log of nonpersistent disk %s.\n",
       {"Commit", "Discard"}},
  };
  int i = 0;
  for (const Case &c : cases) {
    std::string disk = P("q" + std::to_string(i++) + ".dsk"), redo;
    Make(disk, 1, disk + ".REDO", 9);
    questions.clear();
    buttonSets.clear();
    Msg_Reset(false);
    DiskMode mode = c.mode;
    Handle(&disk, &redo, &mode, false, c.opening);
    char text[4096];
    snprintf(text, sizeof text, c.text, disk.c_str());
    // Must be fatal: the next two checks index the first element of each record.
    ASSERT_EQ(questions.size(), 1u) << text;
    // The message layer shows the text without its last line end.
    EXPECT_EQ(questions[0] + "\n", text);
    EXPECT_EQ(buttonSets[0], c.buttons) << text;
  }
}

// Both disks have the same file name, so their logs share the prefix "disk.dsk.REDO_" in one
// directory. A search by name alone could return either; the right one has to be recognised by the
// parent it was made for.
TEST_F(RedoLogTest, ARedoDirectoryIsSearchedByTheParentsIdentityPastLockFiles) {
  ASSERT_EQ(mkdir(P("a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(P("b").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(P("redo").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(P("own").c_str(), 0700), 0);
  std::string a = P("a/disk.dsk"), b = P("b/disk.dsk");
  Make(a, 1, P("redo/disk.dsk.REDO_aaaaaa"), 5);
  Make(b, 2, P("redo/disk.dsk.REDO_bbbbbb"), 6);
  // Lock files of the logs share their prefix.
  for (const char *lock : {"disk.dsk.REDO_aaaaaa.WRITELOCK", "disk.dsk.REDO_bbbbbb.READLOCK", "disk.dsk.REDO_x.t01234"}) {
    int fd = open(P(std::string("redo/") + lock).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Two spaces, four digits and a line end make the 7 bytes. The contents are no disk, so the
    // search has to get past these files without failing.
    ASSERT_EQ(write(fd, "  1234\n", 7), 7);
    close(fd);
  }
  settings["redoLogDir"] = P("redo");
  // With this setting a log that is found is neither merged nor removed, and nobody is asked, so
  // the loop tests just which path was chosen.
  settings["disk.undoAction"] = "keep";
  for (const auto &[disk, log] : {std::pair{a, P("redo/disk.dsk.REDO_aaaaaa")}, std::pair{b, P("redo/disk.dsk.REDO_bbbbbb")}}) {
    std::string d = disk, redo;
    DiskMode mode = DISK_MODE_UNDOABLE;
    ASSERT_TRUE(Handle(&d, &redo, &mode, false, false)) << Msg_GetMessages();
    EXPECT_EQ(redo, log);
  }
  // The disk's own setting wins over the general one; a new log there gets a new name.
  settings[a + ".redoLogDir"] = P("own");
  // The directory "own" is empty, so no log is found although one for this disk still lies in
  // "redo". The call succeeds all the same and returns the usual prefix plus six characters.
  std::string d = a, redo;
  DiskMode mode = DISK_MODE_UNDOABLE;
  ASSERT_TRUE(Handle(&d, &redo, &mode, false, true)) << Msg_GetMessages();
  EXPECT_EQ(redo.compare(0, P("own/disk.dsk.REDO_").size(), P("own/disk.dsk.REDO_")), 0) << redo;
  EXPECT_EQ(redo.size(), P("own/disk.dsk.REDO_").size() + 6);
  // Only a name has been chosen at this point; the file itself must not exist yet.
  EXPECT_NE(access(redo.c_str(), F_OK), 0);
}

}  // namespace
