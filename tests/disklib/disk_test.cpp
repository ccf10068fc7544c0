// The disk layer: type-table dispatch, names and geometry, range-checked and
// scatter/gather I/O over an in-memory disk type, disk-file locks across processes and
// the Retry/Abort question through scripted message hooks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disklib/disk.h"
#include "foundation/file.h"
#include "foundation/lock.h"
#include "foundation/msg.h"
#include "disk_fixture.h"

namespace {

// ---------------------------------------------------------------------------------------
// Scripted message hooks.

std::vector<std::string> posts, hints, questions;
// Both answer lists are scripts read from the front, one entry per call, and progress keeps the
// percentages in the order they came. DiskTest::SetUp empties them, so a test starts with no
// script left over.
std::vector<int> hintAnswers, questionAnswers, progress;

int RecordPost(MsgType, const char *, const char *text) {
  posts.push_back(text);
  return 0;
}
// Takes the next scripted answer and returns 0 once the script is used up. The text is recorded
// before the answer is chosen, so a hint the test did not script still shows up in hints.
int ScriptedHint(const char *text, int, bool *) {
  hints.push_back(text);
  if (hintAnswers.empty()) return 0;
  int a = hintAnswers.front();
  hintAnswers.erase(hintAnswers.begin());
  return a;
}
// Works like ScriptedHint, but a used-up script answers 1, the answer that makes
// COWDiskRetryOrAbort end the process. With 0, Retry, as the default, a caller that loops until
// the operation succeeds could spin for good.
int ScriptedQuestion(const char *const *, const char *text) {
  questions.push_back(text);
  if (questionAnswers.empty()) return 1;
  int a = questionAnswers.front();
  questionAnswers.erase(questionAnswers.begin());
  return a;
}
int RecordProgress(const char *, int percent, bool) {
  progress.push_back(percent);
  return 0;
}

// The content of the disk the Mine opener hands out, set by a test before the open.
std::vector<uint8_t> mineContent;

bool netdiskEnabled = false, lockingEnabled = true;
// Reads the two switches at each call, so a test can flip a setting after the hooks are installed
// and the next library call sees it. Other keys get the library's own default.
bool FakeConfig(bool defaultValue, const char *key) {
  if (strcmp(key, "disk.enableNetdisk") == 0) return netdiskEnabled;
  if (strcmp(key, "disk.locking") == 0) return lockingEnabled;
  return defaultValue;
}

// mkdtemp replaces the X's in place, which is why the template is a writable array and not a
// pointer to a literal.
std::string TempDir() {
  char tmpl[] = "/tmp/disk_test.XXXXXX";
  char *dir = mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  return dir ? dir : "";
}

// A file that cannot be opened gives an empty string, so a comparison with real content fails
// instead of needing a check of its own.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DiskTest : public ::testing::Test {
 protected:
  MsgHookTable saved;
  std::string dir;
  void SetUp() override {
    DiskFixture_SetMsgHooks(&saved, {.post = RecordPost, .hint = ScriptedHint,
                                     .progress = RecordProgress, .question = ScriptedQuestion});
    // Static, so the table is still there after SetUp returns, while the test body runs library
    // calls that go through it.
    static const DiskHooks diskHooks = {FakeConfig};
    Disk_SetHooks(&diskHooks);
    posts.clear();
    hints.clear();
    questions.clear();
    hintAnswers.clear();
    questionAnswers.clear();
    progress.clear();
    netdiskEnabled = false;
    lockingEnabled = true;
    // Tests compare the whole of Msg_GetMessages, so text left pending by an earlier test would
    // break them.
    Msg_Reset(false);
    dir = TempDir();
  }
  // The type table goes first: tests install tables that are locals of their own body, and those
  // are gone by the time this runs. mineContent is emptied here because SetUp does not do it.
  void TearDown() override {
    Disk_SetTypeTable(nullptr);
    Disk_SetHooks(nullptr);
    Disk_SetFormatHooks(nullptr);
    mineContent.clear();
    Msg_SetHooks(&saved);
    Msg_Reset(false);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
};

// ---------------------------------------------------------------------------------------
// An in-memory disk type.

struct MemDisk {
  // The whole disk as 512-byte sectors. MakeMemNode sizes it to the node's capacity, and MemRead
  // and MemWrite check against that capacity only, so the two must agree.
  std::vector<uint8_t> data;
  // Count transfers that went through; a refused one returns before the increment. Tests use the
  // difference to prove that nothing was written.
  int reads = 0, writes = 0;
};
// SetUp resets neither this counter nor lockAnswer and lockCalls below, so a test that looks at
// them sets them itself and puts lockAnswer back to true.
int closes = 0;
bool lockAnswer = true;
std::vector<std::string> lockCalls;

// The sum is made in 64 bits so that it cannot wrap: first 0xFFFFFFF0 with count 0x20 gives
// 0x100000010 and is refused, where a 32-bit sum would give 0x10 and pass on a 64-sector disk.
DiskResult MemRead(DiskNode *n, uint32_t first, uint32_t count, void *buffer) {
  auto *m = static_cast<MemDisk *>(n->priv);
  if (uint64_t(first) + count > n->capacity) return DISK_READ_FAILED;
  memcpy(buffer, m->data.data() + size_t(first) * 512, size_t(count) * 512);
  m->reads++;
  return DISK_SUCCESS;
}
DiskResult MemWrite(DiskNode *n, uint32_t first, uint32_t count, const void *buffer) {
  auto *m = static_cast<MemDisk *>(n->priv);
  if (uint64_t(first) + count > n->capacity) return DISK_WRITE_FAILED;
  memcpy(m->data.data() + size_t(first) * 512, buffer, size_t(count) * 512);
  m->writes++;
  return DISK_SUCCESS;
}
void MemClose(DiskNode *n) {
  closes++;
  Disk_FreeNode(n);  // the MemDisk belongs to the test
}
// The strings are heap copies, not pointers into the node, because the caller reads them after the
// node that Disk_GetInfo opened may be gone and hands them to Disk_FreeInfo.
bool MemGetInfo(DiskNode *n, DiskInfo *info) {
  info->fileName = strdup(n->fileName);
  info->capacity = n->capacity;
  info->cylinders = n->cylinders;
  info->heads = n->heads;
  info->sectors = n->sectorsPerTrack;
  info->kind = DISK_KIND_COW;
  info->cow.parentName = strdup("parent.dsk");
  info->cow.nodeName = strdup("");
  info->cow.description = strdup("");
  info->driveType = strdup("ide");
  return true;
}
// Records the path and both flags as one string, such as "d.dsk write info", so a test can check
// the arguments and the number of calls in one comparison.
bool FakeLock(const char *path, DiskNode *, bool writeLock, bool useInfoName) {
  lockCalls.push_back(std::string(path) + (writeLock ? " write" : " read") +
                      (useInfoName ? " info" : ""));
  return lockAnswer;
}

// The one store behind every node made without a disk of its own. Making another such node wipes
// it, so two of them cannot hold different content at once.
MemDisk memDisk;

// Two heads of 16 sectors make 32 sectors a cylinder, so 64 sectors give the geometry 2/2/16. The
// node only borrows the disk, whose content and counters start again from zero here; a count taken
// before this call means nothing after it.
DiskNode *MakeMemNode(const char *path, uint32_t capacity, MemDisk *disk = &memDisk) {
  DiskNode *n = Disk_AllocNode(path, 512, nullptr);
  n->kind = DISK_KIND_COW;
  n->capacity = capacity;
  n->cylinders = capacity / 32;
  n->heads = 2;
  n->sectorsPerTrack = 16;
  n->read = MemRead;
  n->write = MemWrite;
  n->close = MemClose;
  n->getInfo = MemGetInfo;
  n->lock = FakeLock;
  n->priv = disk;
  disk->data.assign(size_t(capacity) * 512, 0);
  disk->reads = disk->writes = 0;
  return n;
}

std::vector<std::string> openerCalls;
std::vector<uint32_t> openerFlags;

// Null means the path is not of this type and the search may go on. The message is left on
// purpose: the dispatch test checks that it does not survive into what the caller sees.
DiskNode *NotMine(const char *path, uint32_t, DiskMode, DiskSharedState *) {
  openerCalls.push_back("notmine");
  Msg_Append("msg.test.notMine", "not mine\n");
  return nullptr;
}
// DISK_NODE_FAILED says the path is of this type but could not be opened. That differs from null:
// later table entries are not tried, and Disk_Open still gives its caller a null node.
DiskNode *MineButBroken(const char *, uint32_t, DiskMode, DiskSharedState *) {
  openerCalls.push_back("broken");
  return DISK_NODE_FAILED;
}
// The content is put in after MakeMemNode, which would otherwise zero it. It replaces the whole
// vector, so mineContent has to be 64 * 512 bytes long to match the node's capacity.
DiskNode *Mine(const char *path, uint32_t flags, DiskMode, DiskSharedState *) {
  openerCalls.push_back("mine");
  openerFlags.push_back(flags);
  DiskNode *n = MakeMemNode(path, 64);
  if (!mineContent.empty()) memDisk.data = mineContent;
  return n;
}

// The opener calls show how far the search went. In the third case Mine stands behind the broken
// type and must not be reached; in the fourth the broken type stands behind Mine, which has
// already taken the path.
TEST_F(DiskTest, TypeTableDispatch) {
  struct Case {
    const char *what;
    std::vector<DiskTypeEntry> table;
    bool expectNode;
    std::vector<std::string> calls;
    const char *pending;
  } cases[] = {
      {"no type", {{nullptr, nullptr}}, false, {},
       "\"x.dsk\" is not a recognized disk type.\n"},
      {"nobody's", {{"a", NotMine}, {"b", NotMine}, {nullptr, nullptr}}, false,
       {"notmine", "notmine"}, "\"x.dsk\" is not a recognized disk type.\n"},
      {"a failed open stops the search", {{"a", NotMine}, {"b", MineButBroken}, {"c", Mine},
       {nullptr, nullptr}}, false, {"notmine", "broken"}, ""},
      {"second type takes it", {{"a", NotMine}, {"c", Mine}, {"b", MineButBroken},
       {nullptr, nullptr}}, true, {"notmine", "mine"}, ""},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    openerCalls.clear();
    Msg_Reset(false);
    Disk_SetTypeTable(c.table.data());
    DiskNode *node = Disk_Open("x.dsk", 0, DISK_MODE_PERSISTENT, nullptr);
    EXPECT_EQ(node != nullptr, c.expectNode);
    EXPECT_EQ(openerCalls, c.calls);
    // A type that did not recognise the path leaves no message behind.
    EXPECT_EQ(std::string(Msg_GetMessages()), c.pending);
    // The node is null in the three cases that fail, so this line also relies on Disk_Close
    // accepting null.
    Disk_Close(node);
  }
}

TEST_F(DiskTest, NetdiskSettingRequiresLocalNamesToExist) {
  DiskTypeEntry table[] = {{"a", NotMine}, {nullptr, nullptr}};
  Disk_SetTypeTable(table);
  std::string missing = dir + "/missing.dsk";
  struct Case {
    bool enabled;
    std::string path;
    std::vector<std::string> calls;
    std::string pending;
  } cases[] = {
      {false, missing, {"notmine"}, "\"" + missing + "\" is not a recognized disk type.\n"},
      {true, missing, {},
       "Failed to open disk " + missing + ": No such file or directory.\n"},
      {true, "NDP://server/disk", {"notmine"},
       "\"NDP://server/disk\" is not a recognized disk type.\n"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.path);
    netdiskEnabled = c.enabled;
    openerCalls.clear();
    Msg_Reset(false);
    EXPECT_EQ(Disk_Open(c.path.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), nullptr);
    EXPECT_EQ(openerCalls, c.calls);
    EXPECT_EQ(std::string(Msg_GetMessages()), c.pending);
  }
}

TEST_F(DiskTest, OpenWithLockCallsTheLockSlotAndClosesANodeWhoseLockFailed) {
  DiskTypeEntry table[] = {{"c", Mine}, {nullptr, nullptr}};
  Disk_SetTypeTable(table);
  for (bool answer : {true, false}) {
    lockAnswer = answer;
    lockCalls.clear();
    closes = 0;
    DiskNode *n = Disk_Open("d.dsk", DISK_OPEN_LOCK | DISK_OPEN_WRITELOCK | DISK_OPEN_WRITEABLE,
                            DISK_MODE_PERSISTENT, nullptr);
    EXPECT_EQ(n != nullptr, answer);
    EXPECT_EQ(lockCalls, std::vector<std::string>{"d.dsk write info"});
    // A failed lock returns null, so the caller has no node to close and Disk_Open must have done
    // it. The check stands before the Disk_Close below, which would add a close of its own in the
    // successful case.
    EXPECT_EQ(closes, answer ? 0 : 1);
    Disk_Close(n);
  }
  // lockAnswer is still false from the loop's last round. Without DISK_OPEN_LOCK the slot must not
  // be asked at all, so the list stays empty.
  lockCalls.clear();
  Disk_Close(Disk_Open("d.dsk", 0, DISK_MODE_PERSISTENT, nullptr));
  EXPECT_TRUE(lockCalls.empty());
  lockAnswer = true;
}

TEST_F(DiskTest, InfoAndUnlinkGoThroughTheSlots) {
  DiskTypeEntry table[] = {{"c", Mine}, {nullptr, nullptr}};
  Disk_SetTypeTable(table);
  DiskInfo info;
  // Takes a name, not a node: the library opens the disk itself and fills info through the getInfo
  // slot. The strings belong to the caller until Disk_FreeInfo, which also nulls fileName.
  ASSERT_TRUE(Disk_GetInfo(&info, "d.dsk"));
  EXPECT_STREQ(info.fileName, "d.dsk");
  EXPECT_EQ(info.capacity, 64u);
  EXPECT_STREQ(info.cow.parentName, "parent.dsk");
  Disk_FreeInfo(&info);
  EXPECT_EQ(info.fileName, nullptr);
  closes = 0;
  EXPECT_FALSE(Disk_Unlink("d.dsk"));  // the memory type has no unlink slot
  // The node opened for the deletion is closed even though the deletion is refused.
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(std::string(Msg_GetMessages()), "Cannot delete d.dsk: operation not supported.\n");
}

// The node keeps the pointer to the shared state and also its own copy of four values from it.
// They are all different, 11 to 14, so a mix-up between two of the seen fields would show. With no
// shared state the user id and seenGen are zero.
TEST_F(DiskTest, AllocNodeCopiesTheSharedState) {
  DiskSharedState shared = {2, 0, 11, 12, 13, 14};
  DiskNode *n = Disk_AllocNode("cd", DISK_CDROM_SECTOR_SIZE, &shared);
  EXPECT_STREQ(n->fileName, "cd");
  EXPECT_EQ(n->sectorSize, 2048u);
  // The shift is the base-two logarithm of the sector size: 1 << 11 is 2048, and 1 << 9 is the 512
  // checked further down.
  EXPECT_EQ(n->sectorShift, 11u);
  EXPECT_EQ(n->userId, 2);
  EXPECT_EQ(n->shared, &shared);
  EXPECT_EQ(n->seenGen, 11u);
  EXPECT_EQ(n->seenRoot, 12u);
  EXPECT_EQ(n->seenLeaf, 13u);
  EXPECT_EQ(n->seenSize, 14u);
  EXPECT_EQ(n->read, nullptr);
  EXPECT_EQ(n->priv, nullptr);
  Disk_FreeNode(n);
  n = Disk_AllocNode("d", 512, nullptr);
  EXPECT_EQ(n->sectorShift, 9u);
  EXPECT_EQ(n->userId, 0);
  EXPECT_EQ(n->seenGen, 0u);
  Disk_FreeNode(n);
}

// 14 is 2 + 4 + 8, the bits for writeable, lock and writelock. 0x3F sets six bits but yields five
// names, so the hex number in front can tell more than the names do.
TEST_F(DiskTest, FlagNamesAndModeNames) {
  EXPECT_STREQ(Disk_FlagsToString(14), "0xe=writeable|lock|writelock");
  EXPECT_STREQ(Disk_FlagsToString(0), "0x0=");
  EXPECT_STREQ(Disk_FlagsToString(0x3F), "0x3f=poweron|writeable|lock|writelock|osync");
  struct Case {
    uint32_t mode;
    const char *name;
  } cases[] = {{1, "persistent"}, {2, "nonpersistent"}, {3, "undoable"},
               {4, "undoable"},   {0, ""},              {5, ""}};
  for (const Case &c : cases) {
    // The caller owns this string and frees it, even when it is empty for a mode outside 1 to 4.
    // The result of Disk_FlagsToString above is not freed.
    char *name = Disk_ModeName(c.mode);
    EXPECT_STREQ(name, c.name) << c.mode;
    free(name);
  }
}

// For "scsi" the geometry grows until the cylinders fall below 1024. 1000 sectors and one byte
// become 1001 sectors and fill one cylinder of 64 * 32 = 2048. 4194305 sectors need 1025 cylinders
// even at 128 * 32, so 255 * 63 = 16065 is used: 261 cylinders hold 4192965 sectors, too few,
// which makes 262.
TEST_F(DiskTest, DefaultGeometry) {
  struct Case {
    const char *type;
    uint64_t bytes;
    uint32_t c, h, s;
    uint64_t roundedBytes;
  } cases[] = {
      // 64 heads would need 1024 cylinders, which is not below 1024.
      {"scsi", 2097152ull * 512, 512, 128, 32, 2097152ull * 512},
      {"scsi", 1000 * 512 + 1, 1, 64, 32, 2048 * 512},
      {"scsi", 4194304ull * 512 + 512, 262, 255, 63, 262ull * 255 * 63 * 512},
      {"ide", 16514064ull * 512, 16383, 16, 63, 16514064ull * 512},
      {"ide", 16514063ull * 512, 17476, 15, 63, 17476ull * 945 * 512},
      {"ide", 100ull * 512 * 16514064 + 1, 16383, 16, 63, (100ull * 16514064 + 1) * 512},
      {"SCSI", 2048 * 512, 3, 15, 63, 3 * 945 * 512},  // only "scsi" exactly is SCSI
  };
  // For "ide", 16383 * 16 * 63 is exactly 16514064 sectors. One sector fewer uses 15 heads:
  // 16514063 / 945 rounds up to 17476 cylinders. A hundred times the limit keeps 16383/16/63 and
  // only rounds the size up to a whole sector.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.bytes));
    // The size goes in as asked and comes back as rounded, so the call gets a copy and the table
    // keeps its input.
    uint64_t bytes = c.bytes;
    uint32_t cyl = 0, heads = 0, sectors = 0;
    Disk_DefaultGeometry(c.type, &bytes, &cyl, &heads, &sectors);
    EXPECT_EQ(cyl, c.c);
    EXPECT_EQ(heads, c.h);
    EXPECT_EQ(sectors, c.s);
    EXPECT_EQ(bytes, c.roundedBytes);
  }
}

// ---------------------------------------------------------------------------------------
// Range checks.

// The node's own check allows [8, 40); the one below it allows writes only below 32.
bool OwnRange(DiskNode *, uint32_t first, uint32_t *end, bool) {
  // *end is the first sector after the range. A refusal sets it to where the allowed part stops:
  // first itself when nothing may be moved, or 40 for the request 39+2, whose end comes in as 41.
  if (first < 8 || first >= 40) {
    *end = first;
    return false;
  }
  if (*end > 40) {
    *end = 40;
    return false;
  }
  return true;
}
bool ReadOnlyTop(DiskNode *, uint32_t first, uint32_t *end, bool isWrite) {
  // Writing 30+4 comes in with the end 34 and leaves with 32. The maximum matters when first lies
  // beyond 32: for first 36 the end becomes 36, an empty range, and not a value below the start.
  if (isWrite && *end > 32) {
    *end = std::max<uint32_t>(first, 32);
    return false;
  }
  return true;
}

// Both checks must agree: writing 30+4 passes the node's own check and is refused by the one
// below, while reading it passes both. An empty request at 40 is still refused. For 10 +
// 0xFFFFFFFF a 32-bit end would wrap to 9, which both checks would accept, so the refusal depends
// on the library noticing the overflow.
TEST_F(DiskTest, RangeChecksGuardEveryTransferDownTheChain) {
  DiskNode *node = MakeMemNode("m", 64);
  DiskNode *below = Disk_AllocNode("below", 512, nullptr);
  // This node serves only as a link in the chain. It has no read or write slot, and the transfers
  // go through the slots of the node above it.
  below->rangeCheck = ReadOnlyTop;
  node->rangeCheck = OwnRange;
  node->rangeNext = below;
  std::vector<uint8_t> buffer(64 * 512, 0xAB);
  struct Case {
    uint32_t first, count;
    bool write;
    DiskResult expected;
  } cases[] = {
      {8, 32, false, DISK_SUCCESS},         {8, 24, true, DISK_SUCCESS},
      {7, 2, false, DISK_RANGE_REFUSED},    {39, 2, false, DISK_RANGE_REFUSED},
      {30, 4, true, DISK_RANGE_REFUSED},    {30, 4, false, DISK_SUCCESS},
      {40, 0, false, DISK_RANGE_REFUSED},   {0xFFFFFFF0u, 0x20, false, DISK_RANGE_REFUSED},
      {10, 0xFFFFFFFFu, true, DISK_RANGE_REFUSED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count) + (c.write ? " w" : " r"));
    int writesBefore = memDisk.writes;
    // The first argument names the node whose chain of checks applies, the second the node that
    // moves the data. Here they are the same; the call with a null check node below separates
    // them.
    DiskResult r = c.write ? Disk_WriteRange(node, node, c.first, c.count, buffer.data())
                           : Disk_ReadRange(node, node, c.first, c.count, buffer.data());
    EXPECT_EQ(r, c.expected);
    if (c.expected != DISK_SUCCESS) {
      // The code alone would not show that the refusal came before the transfer; the unchanged
      // counter does.
      EXPECT_EQ(memDisk.writes, writesBefore);
    }
  }
  // Without a check node the node's own bounds are all that apply.
  EXPECT_EQ(Disk_ReadRange(nullptr, node, 0, 8, buffer.data()), DISK_SUCCESS);
  // An empty write slot (not opened "writeable") refuses instead of crashing.
  node->write = nullptr;
  EXPECT_EQ(Disk_WriteRange(nullptr, node, 8, 1, buffer.data()), DISK_WRITE_FAILED);
  // The chain link does not own this node, so the test frees it itself.
  Disk_FreeNode(below);
  Disk_Close(node);
}

// ---------------------------------------------------------------------------------------
// Scatter/gather.

TEST_F(DiskTest, SplitRequestCutsTheStraddlingIovec) {
  // 700 + 324 + 512 bytes make three sectors, but the first sector ends inside a, so a cut after
  // it has to split an iovec.
  std::vector<uint8_t> a(700), b(324), c(512);
  struct iovec iov[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  DiskRWRequest request = {100, 3, 1536, 3, iov};
  DiskRWRequest part = {0, 1, 0, 0, nullptr};
  DiskSplitRemainder rest;
  // part.count goes in as the number of sectors to cut off; the other fields of part are filled
  // in. The request moves on by that much, and the 188 bytes of a beyond the cut are kept in rest.
  Disk_SplitRequest(&part, &request, &rest);
  EXPECT_EQ(part.sector, 100u);
  EXPECT_EQ(part.count, 1u);
  EXPECT_EQ(part.bytes, 512u);
  EXPECT_EQ(part.iovCount, 1u);
  EXPECT_EQ(part.iov[0].iov_len, 512u);
  EXPECT_EQ(rest.tail.iov_base, a.data() + 512);
  EXPECT_EQ(rest.tail.iov_len, 188u);
  EXPECT_EQ(request.sector, 101u);
  EXPECT_EQ(request.count, 2u);
  EXPECT_EQ(request.bytes, 1024u);
  // Puts the kept tail back as the request's first iovec. Only then do its iovecs describe the
  // 1024 bytes still to be moved, so this call belongs between two splits.
  Disk_RestoreRequest(&request, &rest);
  ASSERT_EQ(request.iovCount, 3u);
  EXPECT_EQ(request.iov[0].iov_base, a.data() + 512);
  EXPECT_EQ(request.iov[0].iov_len, 188u);
  // A cut on an iovec boundary leaves no tail.
  part.count = 1;
  // The 188 bytes left of a and the 324 of b make exactly 512, so the part takes two whole iovecs.
  // The request then starts at the third entry of the caller's own array.
  Disk_SplitRequest(&part, &request, &rest);
  EXPECT_EQ(part.iovCount, 2u);
  EXPECT_EQ(rest.tail.iov_len, 0u);
  EXPECT_EQ(request.iov, &iov[2]);
  EXPECT_EQ(request.iovCount, 1u);
}

TEST_F(DiskTest, RWvByBlocksMovesEveryByteThroughTheBounceBuffer) {
  constexpr uint32_t kSectors = 300;  // more than two 64 KB blocks
  DiskNode *node = MakeMemNode("m", 400);
  // Odd-sized pieces so that block cuts fall inside iovecs.
  std::vector<size_t> sizes = {1, 70000, 511, 3000, 60000};
  size_t total = 0;
  for (size_t s : sizes) total += s;
  // The first five pieces hold 133512 bytes of the 153600, so the last gets 20088. The block cuts
  // at bytes 65536 and 131072 then fall inside the pieces of 70000 and 60000.
  sizes.push_back(size_t(kSectors) * 512 - total);
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<struct iovec> iov;
  uint32_t counter = 0;
  for (size_t s : sizes) {
    pieces.emplace_back(s);
    // The counter runs on from one piece to the next, so a byte shifted or lost at a piece
    // boundary changes what follows it.
    for (auto &byte : pieces.back()) byte = uint8_t(counter++ * 7 + 3);
  }
  for (auto &p : pieces) iov.push_back({p.data(), p.size()});
  std::vector<uint8_t> expected;
  for (auto &p : pieces) expected.insert(expected.end(), p.begin(), p.end());

  DiskRWRequest request = {50, kSectors, kSectors * 512, uint32_t(iov.size()), iov.data()};
  ASSERT_EQ(Disk_RWvByBlocks(node, node, &request, true), DISK_SUCCESS);
  EXPECT_EQ(memDisk.writes, 3);  // 128 + 128 + 44 sectors
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), memDisk.data.begin() + 50 * 512));

  // Zeroed so that the read below cannot pass on the bytes left from the write.
  for (auto &p : pieces) std::fill(p.begin(), p.end(), 0);
  // A transfer in blocks may trim and shift iovecs as a split does, so both the array and the
  // request are built anew before they are used again.
  for (size_t i = 0; i < pieces.size(); i++) iov[i] = {pieces[i].data(), pieces[i].size()};
  request = {50, kSectors, kSectors * 512, uint32_t(iov.size()), iov.data()};
  ASSERT_EQ(Disk_RWvByBlocks(nullptr, node, &request, false), DISK_SUCCESS);
  std::vector<uint8_t> got;
  for (auto &p : pieces) got.insert(got.end(), p.begin(), p.end());
  EXPECT_EQ(got, expected);

  // iovecs shorter than the sectors, or a range past the node, are refused whole.
  for (size_t i = 0; i < pieces.size(); i++) iov[i] = {pieces[i].data(), pieces[i].size()};
  // One byte short of 300 sectors. The write counter shows that the lengths are added up before
  // the first block moves, not found short at the last one.
  iov.back().iov_len -= 1;
  request = {50, kSectors, kSectors * 512, uint32_t(iov.size()), iov.data()};
  int writes = memDisk.writes;
  EXPECT_EQ(Disk_RWvByBlocks(nullptr, node, &request, true), DISK_RANGE_REFUSED);
  EXPECT_EQ(memDisk.writes, writes);
  // Only the length is put right: a request refused for its length leaves the iovecs as they were.
  iov.back().iov_len += 1;
  // Blocks of 128 sectors from 200 would run to 328 and then to 456, past the capacity of 400. So
  // the first block fits by itself and only the range as a whole is too long.
  request = {200, kSectors, kSectors * 512, uint32_t(iov.size()), iov.data()};
  EXPECT_EQ(Disk_RWvByBlocks(nullptr, node, &request, false), DISK_READ_FAILED);
  Disk_Close(node);
}

// ---------------------------------------------------------------------------------------
// Disk-file locks across processes.

// A child that holds a disk-file lock until told to let go.
struct LockHolder {
  pid_t pid = -1;
  // The parent's ends of two pipes. The child sends one byte with the lock result, waits for one
  // byte of command, unlocks, sends one byte with that result and exits.
  int toChild = -1, fromChild = -1;
  // The constructor returns without waiting for the child. The test has to call Answer once before
  // it relies on the lock, and before Release, which would otherwise take the lock result for the
  // unlock result.
  LockHolder(const std::string &path, bool shared) {
    int down[2], up[2];
    EXPECT_EQ(pipe(down), 0);
    EXPECT_EQ(pipe(up), 0);
    pid = fork();
    if (pid == 0) {
      // Each side closes the ends it does not use. If the child kept its copy of the writing end,
      // its read below would wait forever once the parent was gone; without it the read returns 0
      // and the child leaves.
      close(down[1]);
      close(up[0]);
      char r = char(Disk_LockFile(path.c_str(), path.c_str(), shared));
      if (write(up[1], &r, 1) != 1) _exit(3);
      char cmd;
      if (read(down[0], &cmd, 1) != 1) _exit(4);
      r = Disk_UnlockFile(path.c_str(), path.c_str(), true, shared) ? 1 : 0;
      if (write(up[1], &r, 1) != 1) _exit(3);
      // _exit and not exit: the child is a copy of the test process and must not run its exit
      // handlers or flush its buffered output a second time.
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    toChild = down[1];
    fromChild = up[0];
  }
  // Blocks until the child writes, which also makes it the point where the two processes are in
  // step. It returns -1 with a failed expectation if the child ended without writing.
  int Answer() {
    char r = -1;
    EXPECT_EQ(read(fromChild, &r, 1), 1);
    return r;
  }
  int Release() {
    char cmd = 'u';
    EXPECT_EQ(write(toChild, &cmd, 1), 1);
    int r = Answer();
    int status = 0;
    // Waits for the child to end, so that it leaves no zombie and no longer runs when the test
    // goes on.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    close(toChild);
    close(fromChild);
    return r;
  }
};

TEST_F(DiskTest, WriteLockOfAnotherProcessRefusesWithTheHint) {
  std::string disk = dir + "/disk.dsk";
  { std::ofstream(disk) << "x"; }
  LockHolder holder(disk, false);
  ASSERT_EQ(holder.Answer(), DISK_LOCK_LOCKED);
  for (bool shared : {false, true}) {
    hints.clear();
    Msg_Reset(false);
    // The first argument is the name shown to the user, the second the file that is locked. They
    // differ here, so the checks below can tell that messages carry the name and that lock file
    // names come from the path.
    EXPECT_EQ(Disk_LockFile("my disk", disk.c_str(), shared), DISK_LOCK_FAILED);
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_NE(hints[0].find("Opening disk my disk failed because it is locked by other VMs."),
              std::string::npos);
    EXPECT_NE(hints[0].find(disk + ".READLOCK\n" + disk + ".WRITELOCK\n"), std::string::npos);
    EXPECT_EQ(std::string(Msg_GetMessages()), "Disk file my disk is locked by other VMs.\n");
  }
  EXPECT_EQ(holder.Release(), 1);
  // The lock can be had once the holder has let go, so the refusals above left nothing behind that
  // blocks it.
  EXPECT_EQ(Disk_LockFile(disk.c_str(), disk.c_str(), false), DISK_LOCK_LOCKED);
  EXPECT_TRUE(Disk_UnlockFile(disk.c_str(), disk.c_str(), true, false));
}

TEST_F(DiskTest, ReadLocksAreSharedAcrossProcesses) {
  std::string disk = dir + "/disk.dsk";
  { std::ofstream(disk) << "x"; }
  LockHolder holder(disk, true);
  ASSERT_EQ(holder.Answer(), DISK_LOCK_LOCKED);
  EXPECT_EQ(Disk_LockFile(disk.c_str(), disk.c_str(), true), DISK_LOCK_LOCKED);
  EXPECT_TRUE(hints.empty());
  // Given back while the child still holds its own. The child's release below must still succeed,
  // so dropping one read lock may not remove the other.
  EXPECT_TRUE(Disk_UnlockFile(disk.c_str(), disk.c_str(), true, true));
  EXPECT_EQ(holder.Release(), 1);
}

TEST_F(DiskTest, LockErrorAsksAndCancelRefuses) {
  // A lock beside a file in a directory that does not exist cannot be made.
  std::string disk = dir + "/none/disk.dsk";
  struct Case {
    int answer;
    int expected;
    const char *pending;
  } cases[] = {
      {1, DISK_LOCK_FAILED, "Failed to lock disk file d for writing.\n"},
      {0, DISK_LOCK_UNLOCKED, ""},
  };
  // Answer 1 cancels: the lock fails and the message stays pending. Answer 0 goes on without a
  // lock, which is reported as DISK_LOCK_UNLOCKED and not as an error.
  for (const Case &c : cases) {
    hints.clear();
    hintAnswers = {c.answer};
    Msg_Reset(false);
    EXPECT_EQ(Disk_LockFile("d", disk.c_str(), false), c.expected);
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_NE(hints[0].find("An error occurred while attempting to lock disk d. Halvex Remote "
                            "Console cannot detect"),
              std::string::npos);
    // The lock layer's own reason stays in front of ours; OK clears both.
    std::string pending = Msg_GetMessages();
    std::string tail = c.pending;
    // Compares the end of the text only, because the lock layer's reason comes first and its
    // wording is not fixed here.
    EXPECT_TRUE(pending.size() >= tail.size() &&
                pending.compare(pending.size() - tail.size(), tail.size(), tail) == 0)
        << pending;
    if (tail.empty()) {
      EXPECT_EQ(pending, "");
    }
  }
}

TEST_F(DiskTest, LockSlotSkipsSecondaryUsersAndTheLockingSetting) {
  std::string disk = dir + "/disk.dsk";
  { std::ofstream(disk) << "x"; }
  DiskSharedState shared = {2, 0, 0, 0, 0, 0};
  DiskNode *n = Disk_AllocNode(disk.c_str(), 512, &shared);
  // The user id in the shared state is 2, so this is not the first user. Disk_Lock then reports
  // success without a lock: locked stays 0 and no lock file appears. A true result therefore does
  // not prove that a lock is held.
  EXPECT_TRUE(Disk_Lock(disk.c_str(), n, true, false));
  EXPECT_EQ(n->locked, 0);
  EXPECT_FALSE(File_Exists((disk + ".WRITELOCK").c_str()));
  Disk_FreeNode(n);

  n = Disk_AllocNode(disk.c_str(), 512, nullptr);
  lockingEnabled = false;
  EXPECT_TRUE(Disk_Lock(disk.c_str(), n, true, false));
  EXPECT_EQ(n->locked, 0);
  EXPECT_FALSE(File_Exists((disk + ".WRITELOCK").c_str()));
  // The same node is used again, so the setting is looked up at each lock and not when the node is
  // made.
  lockingEnabled = true;
  EXPECT_TRUE(Disk_Lock(disk.c_str(), n, true, false));
  EXPECT_EQ(n->locked, 1);
  EXPECT_EQ(n->writeLocked, 1);
  EXPECT_TRUE(File_Exists((disk + ".WRITELOCK").c_str()));
  EXPECT_TRUE(Disk_Unlock(n));
  EXPECT_FALSE(File_Exists((disk + ".WRITELOCK").c_str()));
  // Unlocking a lock that is gone reports it.
  EXPECT_FALSE(Disk_Unlock(n));
  ASSERT_FALSE(posts.empty());
  EXPECT_NE(posts.back().find("Error unlocking disk file " + disk + "."), std::string::npos);
  Disk_FreeNode(n);
}

// ---------------------------------------------------------------------------------------
// Files.

TEST_F(DiskTest, CopyFileReportsProgressAndCopiesEveryByte) {
  std::string from = dir + "/a.dsk", to = dir + "/b.dsk";
  std::string content(40000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 13);
  { std::ofstream(from, std::ios::binary) << content; }
  ASSERT_TRUE(Disk_CopyFile(from.c_str(), to.c_str()));
  EXPECT_EQ(Slurp(to), content);
  // The list starts with -1 and ends with 101, both outside 0 to 100, so a progress hook has to
  // accept such values around the real percentages.
  EXPECT_EQ(progress, (std::vector<int>{-1, 0, 33, 66, 101}));

  Msg_Reset(false);
  EXPECT_FALSE(Disk_CopyFile((dir + "/missing").c_str(), to.c_str()));
  // rfind with position 0 tests for a prefix. The system's reason follows it and is not compared.
  EXPECT_EQ(std::string(Msg_GetMessages()).rfind("Failed to open " + dir + "/missing:\n", 0), 0u);
  Msg_Reset(false);
  EXPECT_FALSE(Disk_CopyFile(from.c_str(), (dir + "/no/dir").c_str()));
  EXPECT_EQ(std::string(Msg_GetMessages()).rfind("Failed to create " + dir + "/no/dir:\n", 0), 0u);

  std::string moved = dir + "/c.dsk";
  EXPECT_TRUE(Disk_RenameFile(from.c_str(), moved.c_str()));
  EXPECT_FALSE(File_Exists(from.c_str()));
  EXPECT_EQ(Slurp(moved), content);
}

// ---------------------------------------------------------------------------------------
// Creation through the format hooks.

MemDisk created;
// The size a created disk really gets, whatever size was asked for. A test lowers it to make the
// copy run out of room.
uint32_t createdCapacity = 16;
bool unlinkAnswer = true;
int unlinks = 0;
std::vector<std::string> createCalls;

// Frees the node even when it answers false, so whoever calls the unlink slot must not close the
// node afterwards.
bool MemUnlink(DiskNode *n) {
  unlinks++;
  MemClose(n);
  return unlinkAnswer;
}
// Writes its arguments down as one line and makes the node over created, not memDisk. A copy has
// source and destination open together, and sharing one store would wipe the source.
DiskNode *FakeCOWCreate(const char *path, uint32_t c, uint32_t h, uint32_t s, uint32_t capacity,
                        DiskNode *parent, DiskSharedState *, uint32_t reserveKB,
                        const char *driveType) {
  char line[256];
  snprintf(line, sizeof line, "%s %u/%u/%u %u parent=%s reserve=%u type=%s", path, c, h, s,
           capacity, parent ? parent->fileName : "-", reserveKB, driveType ? driveType : "-");
  createCalls.push_back(line);
  DiskNode *n = MakeMemNode(path, createdCapacity, &created);
  n->unlink = MemUnlink;
  return n;
}
bool shrinkAnswer = true;
bool FakeShrink(const char *path) {
  createCalls.push_back(std::string("shrink ") + path);
  return shrinkAnswer;
}
// Two slots are left empty, and the last test of this fixture checks that creating a plain disk
// and renaming a disk are refused politely rather than called through null.
const DiskFormatHooks kCOWOnly = {FakeCOWCreate, nullptr, FakeShrink, nullptr};

class DiskCreateTest : public DiskTest {
 protected:
  // A member and not a local, because the library uses the table from SetUp until TearDown takes
  // it away.
  DiskTypeEntry table[2] = {{"c", Mine}, {nullptr, nullptr}};
  void SetUp() override {
    // The base goes first: its message hooks and directory have to be there, and what follows
    // resets only what it leaves alone.
    DiskTest::SetUp();
    Disk_SetTypeTable(table);
    Disk_SetFormatHooks(&kCOWOnly);
    createCalls.clear();
    openerCalls.clear();
    openerFlags.clear();
    lockCalls.clear();
    unlinks = 0;
    unlinkAnswer = true;
    createdCapacity = 64;
  }
};

TEST_F(DiskCreateTest, CopyWritesOnlySectorsThatAreNotZero) {
  COWDiskParams params = {DISK_KIND_COW, 100, "scsi"};
  mineContent.assign(64 * 512, 0);
  ASSERT_TRUE(Disk_CreateCopy("new.dsk", "src.dsk", &params));
  // The new disk starts out as zeros, so leaving out zero sectors loses nothing. The geometry
  // 2/2/16 in the call comes from the source, which is opened with a read lock.
  EXPECT_EQ(created.writes, 0);  // an all-zero source writes nothing
  EXPECT_EQ(createCalls, std::vector<std::string>{"new.dsk 2/2/16 64 parent=- reserve=100 type=scsi"});
  EXPECT_EQ(lockCalls, std::vector<std::string>{"src.dsk read info"});
  mineContent[3 * 512 + 7] = 1;
  // The last byte of the last sector, so a scan that stops short of the end would miss it. With
  // sector 3 that makes two sectors with content and two writes, counted from zero because
  // creating the disk again resets the counter.
  mineContent[63 * 512 + 511] = 2;
  ASSERT_TRUE(Disk_CreateCopy("new.dsk", "src.dsk", &params));
  EXPECT_EQ(created.writes, 2);
  EXPECT_EQ(created.data, mineContent);
}

TEST_F(DiskCreateTest, AFailedCopyRemovesTheHalfMadeDisk) {
  COWDiskParams params = {DISK_KIND_COW, 0, "ide"};
  mineContent.assign(64 * 512, 0);
  mineContent[40 * 512] = 1;  // past the end of the 16-sector destination
  // Overrides the 64 from SetUp. Creation succeeds, and the copy fails only when it writes sector
  // 40, which leaves a half-made disk to remove.
  createdCapacity = 16;
  for (bool answer : {true, false}) {
    unlinkAnswer = answer;
    unlinks = 0;
    Msg_Reset(false);
    EXPECT_FALSE(Disk_CreateCopy("new.dsk", "src.dsk", &params));
    // One unlink whether it succeeds or not. Its failure adds a second message and does not
    // replace the first.
    EXPECT_EQ(unlinks, 1);
    EXPECT_EQ(std::string(Msg_GetMessages()),
              std::string("Aborting creation of disk new.dsk\n") +
                  (answer ? "" : "Failed to cleanup incomplete disk new.dsk\n"));
  }
}

TEST_F(DiskCreateTest, ChildShrinkAndFormatsThatAreNotBuilt) {
  // Geometry and capacity reach the create hook as zeros, and the parent is passed as an open
  // node. It is opened with the lock flag alone, so neither writeable nor with a write lock.
  ASSERT_TRUE(Disk_CreateChild("redo.dsk", "base.dsk", 512));
  EXPECT_EQ(createCalls,
            std::vector<std::string>{"redo.dsk 0/0/0 0 parent=base.dsk reserve=512 type=ide"});
  EXPECT_EQ(openerFlags, std::vector<uint32_t>{DISK_OPEN_LOCK});

  createCalls.clear();
  openerFlags.clear();
  DiskSharedState shared = {1, 0, 0, 0, 0, 0};
  DiskNode *n = MakeMemNode("base.dsk", 64);
  n->shared = &shared;
  for (bool answer : {true, false}) {
    shrinkAnswer = answer;
    posts.clear();
    // Takes over the node passed in and returns a newly opened one, so n must be replaced and only
    // the last is closed below. A failed shrink costs one posted message, but the disk is still
    // opened again, with flags 14: writeable, lock and writelock.
    n = Disk_StartShrink(n, "base.dsk", DISK_MODE_UNDOABLE);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(posts.size(), answer ? 0u : 1u);
  }
  EXPECT_EQ(createCalls, (std::vector<std::string>{"shrink base.dsk", "shrink base.dsk"}));
  EXPECT_EQ(openerFlags, (std::vector<uint32_t>{14, 14}));
  Disk_Close(n);

  // A plain descriptor while plain disks are not built: refused, nothing created.
  uint32_t plain[4] = {DISK_KIND_PLAIN, 0, 0, 0};
  Msg_Reset(false);
  createCalls.clear();
  // The descriptor is passed as a plain pointer, and the kind stands first in it, as it does in
  // COWDiskParams. That is how one call can take descriptors of different kinds.
  EXPECT_FALSE(Disk_Create("p.dsk", 1, 1, 1, 1, plain));
  EXPECT_TRUE(createCalls.empty());
  EXPECT_EQ(std::string(Msg_GetMessages()),
            "Cannot create p.dsk: this kind of disk is not supported.\n");
  Msg_Reset(false);
  EXPECT_FALSE(Disk_Rename("a.dsk", "b.dsk", DISK_KIND_COW));
  EXPECT_EQ(std::string(Msg_GetMessages()),
            "Cannot rename a.dsk: this kind of disk is not supported.\n");
}

// ---------------------------------------------------------------------------------------
// Retry or Abort.

TEST_F(DiskTest, RetryRepeatsAndNothingIsAskedWithoutAFailure) {
  DiskNode *n = Disk_AllocNode("/vm/disk.dsk", 512, nullptr);
  // The last argument says whether the operation failed. When it is false the error number does
  // not matter: the result is false and nobody is asked. True means the caller should try again.
  EXPECT_FALSE(COWDiskRetryOrAbort(n, ENOSPC, "write", false));
  EXPECT_TRUE(questions.empty());
  questionAnswers = {0};
  EXPECT_TRUE(COWDiskRetryOrAbort(n, ENOSPC, "write", true));
  questionAnswers = {0};
  EXPECT_TRUE(COWDiskRetryOrAbort(n, EIO, "read", true));
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0],
            "Operation on file /vm/disk.dsk failed (write: No space left on device).\n\nThe "
            "host filesystem may be full.  If so, you may be able\nto continue this Halvex "
            "Remote Console session by deleting some files,\nthen pressing Retry.  Otherwise, "
            "pressing Abort will terminate\nthis session.");
  EXPECT_EQ(questions[1].rfind("Operation on file /vm/disk.dsk failed (read: Input/output error).",
                               0),
            0u);
  Disk_FreeNode(n);
}

// Prints because the death test matches the dying process's stderr; a text stored by RecordPost
// would be lost with that process.
int PrintPost(MsgType, const char *, const char *text) {
  fprintf(stderr, "POST<%s>\n", text);
  return 0;
}

TEST_F(DiskTest, AbortWarnsAndEndsTheProcess) {
  // A plain fork of this process after SetUp: the threadsafe style would run SetUp
  // again in the child, whose directory nobody would remove once it dies.
  GTEST_FLAG_SET(death_test_style, "fast");
  DiskNode *n = Disk_AllocNode("/vm/disk.dsk", 512, nullptr);
  // The block runs in the forked child, so the changed hooks and the scripted Abort do not reach
  // this process. The node is therefore still allocated here and is freed below.
  EXPECT_DEATH(
      {
        MsgHookTable hooks;
        Msg_GetHooks(&hooks);
        hooks.post = hooks.postLocal = PrintPost;
        Msg_SetHooks(&hooks);
        questionAnswers = {1};
        COWDiskRetryOrAbort(n, EIO, "seek", true);
      },
      "POST<File /vm/disk.dsk may be corrupted");
  Disk_FreeNode(n);
}

}  // namespace
