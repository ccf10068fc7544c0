// Regions of the backing file and the shared area, against the QEL stand-in that owns
// the file: what we map must be the file's bytes at the offset the stand-in gave, and
// offsets or names that do not fit must be refused without mapping anything.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "mem_support.h"

namespace {

using memtest::kAreaOffset;
using memtest::QELStandIn;

// msync reports ENOMEM for a range that holds an unmapped page, so only that errno counts as
// unmapped. The address must be page-aligned: otherwise msync fails with EINVAL and the page is
// taken as mapped.
bool IsMapped(void *address) {
  return msync(address, 4096, MS_ASYNC) == 0 || errno != ENOMEM;
}

std::string Pending() {
  const char *text = Msg_GetMessages();
  return text ? text : "";
}

class MemTest : public ::testing::Test {
 protected:
  QELStandIn qel;
  void TearDown() override { qel.Stop(); }
};

TEST_F(MemTest, TheAreaIsTheBackingFileAtTheGivenOffset) {
  qel.Start();
  ASSERT_TRUE(Mem_Init());
  ASSERT_TRUE(SharedArea_Init());
  auto *base = static_cast<uint8_t *>(SharedArea_Base());
  ASSERT_NE(base, nullptr);

  const MemRegion *region = Mem_FindRegion(base);
  ASSERT_NE(region, nullptr);
  EXPECT_STREQ(region->name, "SharedArea");
  EXPECT_EQ(region->size, SHARED_AREA_SIZE);
  EXPECT_EQ(region->flags, MEM_FLAG_KEEP | MEM_FLAG_SHARED);
  EXPECT_EQ(region->fileOffset, kAreaOffset);
  EXPECT_EQ(ProcessGlobals_Get()->mem->endOffset, (uint64_t)kAreaOffset + SHARED_AREA_SIZE);

  // Our stores are the file's bytes, and the file's bytes are what we read.
  memcpy(base + 100, "\x01\x02\x03\x04", 4);
  EXPECT_EQ(qel.FileBytes(kAreaOffset + 100, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // The low half comes first: 0x55667788 followed by 0x11223344 are the little-endian bytes of the
  // 64-bit time 0x1122334455667788.
  qel.PokeFile(kAreaOffset + SHARED_AREA_TIME_OFFSET, memtest::Words({0x55667788, 0x11223344}));
  qel.PokeFile(kAreaOffset + SHARED_AREA_MISC_FLAG_OFFSET, {7});
  EXPECT_EQ(SharedArea_GetTime(), 0x1122334455667788ull);
  EXPECT_EQ(SharedArea_MiscFlag(), 7);

  EXPECT_EQ(SharedArea_Alloc("MonitorAction", MONITOR_ACTION_QUEUE_SIZE), base + memtest::kActionBlock);

  Mem_Free(base + 1);  // no region starts there
  EXPECT_EQ(Mem_FindRegion(base), region);

  // The area survives Mem_Exit and goes with SharedArea_Exit.
  Mem_Exit();
  EXPECT_EQ(ProcessGlobals_Get()->mem, nullptr);
  EXPECT_EQ(Mem_FindRegion(base), region);
  // A store through the old pointer must still reach the file, which shows that Mem_Exit left the
  // mapping itself in place and not just its record.
  base[200] = 0x5a;
  EXPECT_EQ(qel.FileBytes(kAreaOffset + 200, 1), (std::vector<uint8_t>{0x5a}));
  SharedArea_Exit();
  EXPECT_EQ(SharedArea_Base(), nullptr);
  EXPECT_EQ(Mem_FindRegion(base), nullptr);
  EXPECT_FALSE(IsMapped(base));
  EXPECT_EQ(SharedArea_GetTime(), 0u);
  EXPECT_EQ(SharedArea_MiscFlag(), 0);
}

TEST_F(MemTest, StreamRegionsAreSharedOnlyWhenAskedAndTheHintIsOnlyAHint) {
  qel.Start();
  ASSERT_TRUE(Mem_Init());
  ASSERT_TRUE(SharedArea_Init());
  FILE *stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(ftruncate(fileno(stream), 8192), 0);

  // A hint at a live mapping must not replace it.
  void *area = SharedArea_Base();
  auto *shared = static_cast<uint8_t *>(
      Mem_AllocFromStream("shared", 4096, area, MEM_FLAG_SHARED, stream, 4096));
  auto *priv = static_cast<uint8_t *>(Mem_AllocFromStream(nullptr, 4096, nullptr, 0, stream, 4096));
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(priv, nullptr);
  EXPECT_NE((void *)shared, area);
  EXPECT_EQ(Mem_FindRegion(area)->fileOffset, kAreaOffset);
  shared[0] = 'S';
  priv[1] = 'P';
  uint8_t got[2] = {};
  // Byte 0 was stored through the shared mapping, byte 1 only in the private copy, so the file
  // must still hold the zero that ftruncate put there.
  ASSERT_EQ(pread(fileno(stream), got, 2, 4096), 2);
  EXPECT_EQ(got[0], 'S');
  EXPECT_EQ(got[1], 0);

  // Past the end of the stream's file: refused.
  EXPECT_EQ(Mem_AllocFromStream("late", 8192, nullptr, MEM_FLAG_SHARED, stream, 4096), nullptr);
  Mem_Free(shared);
  Mem_Free(priv);
  EXPECT_FALSE(IsMapped(shared));
  fclose(stream);
}

struct BadOffset {
  const char *what;
  std::vector<std::string> args;
  const char *message;
};

TEST_F(MemTest, RegionOffsetsThatDoNotFitTheFileAreRefused) {
  // The area is 16384 bytes: at 0x7ffff000 it would end at 2147495936, beyond a signed 32-bit
  // integer, so the range check must not wrap. In the last row the offset 0x10000 is the usual
  // one, but the area would end at 0x14000, past the file's 0x11000 bytes.
  const BadOffset cases[] = {
      {"negative", {"--offset", "SharedArea=-4096"}, "file offset -4096 at"},
      {"not page-aligned", {"--offset", "SharedArea=100"}, "file offset 100 at"},
      {"runs past the end", {"--offset", "SharedArea=0x1f000"}, "file offset 126976 at"},
      {"far past the end", {"--offset", "SharedArea=0x7ffff000"}, "file offset 2147479552 at"},
      {"file too short", {"--file-size", "0x11000"}, "file offset 65536 at"},
  };
  for (const BadOffset &c : cases) {
    SCOPED_TRACE(c.what);
    qel.Start(c.args);
    ASSERT_TRUE(Mem_Init());
    EXPECT_FALSE(SharedArea_Init());
    EXPECT_EQ(SharedArea_Base(), nullptr);
    EXPECT_EQ(ProcessGlobals_Get()->mem->regions, nullptr);
    // Every refused offset is reported as EINVAL, and the message gives the offset in decimal, so
    // 0x1f000 is looked for as 126976.
    std::string expected = std::string("Could not mmap 16384 bytes of memory from ") + c.message +
                           " 0x0: " + Msg_ErrnoToText(EINVAL) + ".\n";
    EXPECT_NE(Pending().find(expected), std::string::npos) << Pending();
    qel.Stop();
  }
}

struct BlockCase {
  const char *block;
  bool areaGivesIt;
  bool ringTakesIt;
};

TEST_F(MemTest, BlocksMustLieInsideTheAreaAndTheRingAligned) {
  // The ring takes 592 bytes (80 before the slots, then 32 slots of 16), so in an area of 16384
  // the last offset that fits is 15792. Offset 8194 fits too, but 8194 % 4 is 2, so the area hands
  // it out and the ring turns it down.
  const BlockCase cases[] = {
      {"MonitorAction=-8", false, false},
      {"MonitorAction=15793", false, false},  // one byte past the area
      {"MonitorAction=15792", true, true},    // ends exactly at the area's end
      {"MonitorAction=8194", true, false},    // inside, but its words unaligned
  };
  for (const BlockCase &c : cases) {
    SCOPED_TRACE(c.block);
    qel.Start({"--block", c.block});
    ASSERT_TRUE(Mem_Init());
    ASSERT_TRUE(SharedArea_Init());
    void *block = SharedArea_Alloc("MonitorAction", MONITOR_ACTION_QUEUE_SIZE);
    EXPECT_EQ(block != nullptr, c.areaGivesIt);
    EXPECT_EQ(MonitorAction_Init(), c.ringTakesIt);
    EXPECT_EQ(ProcessGlobals_Get()->monitorActions != nullptr, c.ringTakesIt);
    qel.Stop();
  }
  // Larger than the area: not even asked.
  qel.Start();
  ASSERT_TRUE(Mem_Init());
  ASSERT_TRUE(SharedArea_Init());
  EXPECT_EQ(SharedArea_Alloc("Huge", SHARED_AREA_SIZE + 1), nullptr);
  EXPECT_EQ(SharedArea_Alloc("Empty", 0), nullptr);
}

TEST_F(MemTest, TheBackingFileMustBeARegularFileReachedWithoutALink) {
  // The link points at the real backing file, so only its being a link can cause the refusal.
  struct Case {
    const char *what;
    void (*make)(const std::string &dir);
  } cases[] = {
      {"symbolic link",
       [](const std::string &dir) { ASSERT_EQ(symlink((dir + "/backing").c_str(), (dir + "/other").c_str()), 0); }},
      {"directory", [](const std::string &dir) { ASSERT_EQ(mkdir((dir + "/other").c_str(), 0700), 0); }},
      {"missing", [](const std::string &) {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    qel.Start({"--answer-path", "other"});
    // The entry can only be made after Start, which sets up the directory, and before Mem_Init,
    // which opens the path.
    c.make(qel.dir);
    EXPECT_FALSE(Mem_Init());
    EXPECT_EQ(ProcessGlobals_Get()->mem, nullptr);
    std::string expected = "Can't open temporary file \"" + qel.dir + "/other\" for mapped memory.\n";
    EXPECT_EQ(Pending(), expected);
    qel.Stop();
  }
}

TEST_F(MemTest, WithoutAQELProcessThereIsNoBackingFile) {
  // Only our own side is started, so there is no peer to ask for the path and the message shows an
  // empty one. The later calls must report failure in that state, not crash.
  qel.env.Start("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
  IPCCatalog_Init();
  Msg_Reset(false);
  EXPECT_FALSE(Mem_Init());
  EXPECT_EQ(Pending(), "Can't open temporary file \"\" for mapped memory.\n");
  EXPECT_EQ(Mem_Alloc("SharedArea", SHARED_AREA_SIZE, nullptr, MEM_FLAG_KEEP), nullptr);
  EXPECT_FALSE(SharedArea_Init());
}

TEST(MemLayoutTest, AMisalignedRowStopsTheProcess) {
  int count = 0;
  const SharedAreaField *rows = SharedArea_Layout(&count);
  ASSERT_GT(count, 0);
  SharedAreaCheckLayout(rows, count);  // our own layout passes
  // The third value acts as an alignment mask: 0 accepts any offset, while 1393 & 15 is 1, so the
  // second row stops the process. The message gives the mask plus one, 16.
  const SharedAreaField bad[] = {{"rpc.type", 1376, 0}, {"rpc.block", 1393, 15}};
  EXPECT_DEATH(SharedAreaCheckLayout(bad, 2), "Offset for rpc.block is 1393 which is not 16-byte aligned\\.");
}

TEST(MemFlagsTest, TheForbiddenFlagIsFatal) {
  MemState state = {nullptr, -1, 0};
  ProcessGlobals_Get()->mem = &state;
  FILE *stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(ftruncate(fileno(stream), 4096), 0);
  EXPECT_DEATH(Mem_AllocFromStream("x", 4096, nullptr, MEM_FLAG_FORBIDDEN, stream, 0),
               "NOT_IMPLEMENTED F\\(769\\)");
  EXPECT_EQ(state.regions, nullptr);
  // The state lives on this test's stack, so the global pointer has to be cleared before
  // returning, or later tests would follow a dangling one.
  ProcessGlobals_Get()->mem = nullptr;
  fclose(stream);
}

}  // namespace
