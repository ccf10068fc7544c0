// The copy-on-write header: golden bytes, hostile values poked at named offsets into a
// freshly made header, sizes at creation, the clean-state test and member names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/cowformat.h"
#include "foundation/msg.h"

namespace {

// Fixed counter: generation 0x11223344 ^ 0x55667788 = 0x444444CC.
uint64_t FixedTsc(void) { return 0x1122334455667788ull; }
constexpr uint32_t kFixedGeneration = 0x444444CC;

// Each test runs with the counter fixed, so COWFormat_InitRoot and COWFormat_InitChild stamp the
// same generation each time and the golden bytes can include it. Passing a null table at teardown
// puts the real counter back, which the generation test also does halfway through.
class CowFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static storage keeps the table alive after SetUp returns, whether or not the callee holds on
    // to the pointer.
    static const COWFormatSeams seams = {FixedTsc};
    COWFormat_SetSeams(&seams);
  }
  void TearDown() override { COWFormat_SetSeams(nullptr); }
};

// A stretch of expected bytes at its offset in the header. A golden lists just the stretches that
// matter and leaves the rest to Expand.
struct ByteRun {
  size_t offset;
  std::vector<uint8_t> bytes;
};
using Golden = std::vector<ByteRun>;

// Starts from a header of zeros, so comparing with the result also demands that the bytes no run
// mentions are zero. Nothing checks the runs against the size: offset plus length must stay within
// COW_HEADER_SIZE, as the last member run does by ending at 1676 + 4 = 1680.
std::vector<uint8_t> Expand(const Golden &golden) {
  std::vector<uint8_t> out(COW_HEADER_SIZE, 0);
  for (const ByteRun &run : golden) std::copy(run.bytes.begin(), run.bytes.end(), out.begin() + run.offset);
  return out;
}

// A 1 MB root disk, 4 cylinders x 16 heads x 32 sectors, drive type "ide".
const Golden kRootGolden = {
    {0, {0x43, 0x4F, 0x57, 0x44}},     // "COWD"
    {4, {1, 0, 0, 0}},                 // version
    {8, {3, 0, 0, 0}},                 // root | check capable
    {12, {0x00, 0x08, 0, 0}},          // 2048 sectors
    {16, {32, 0, 0, 0}},               // grain
    {20, {4, 0, 0, 0}},                // root table at sector 4
    {24, {1, 0, 0, 0}},                // one root entry
    {28, {5, 0, 0, 0}},                // first free sector
    {32, {4, 0, 0, 0, 16, 0, 0, 0, 32, 0, 0, 0}},
    {1060, {0xCC, 0x44, 0x44, 0x44}},  // generation
    {1636, {0xCC, 0x44, 0x44, 0x44}},  // saved generation
    {1640, {'i', 'd', 'e'}},
};

// A redo log over "base.dsk" of generation 0x01020304.
const Golden kChildGolden = {
    {0, {0x43, 0x4F, 0x57, 0x44}},
    {4, {1, 0, 0, 0}},
    {8, {2, 0, 0, 0}},  // check capable only
    {12, {0x00, 0x08, 0, 0}},
    {16, {32, 0, 0, 0}},
    {20, {4, 0, 0, 0}},
    {24, {1, 0, 0, 0}},
    {28, {5, 0, 0, 0}},
    {32, {'b', 'a', 's', 'e', '.', 'd', 's', 'k'}},
    {1056, {4, 3, 2, 1}},
    {1060, {0xCC, 0x44, 0x44, 0x44}},
    {1636, {0xCC, 0x44, 0x44, 0x44}},
    {1640, {'r', 'e', 'd', 'o'}},
};

// Member 1 of a two-member root disk: its share is 2048 sectors.
const Golden kMemberGolden = {
    {0, {0x43, 0x4F, 0x57, 0x44}},
    {4, {2, 0, 0, 0}},
    {8, {11, 0, 0, 0}},  // root | check capable | member
    {12, {0x00, 0x08, 0, 0}},
    {16, {32, 0, 0, 0}},
    {20, {4, 0, 0, 0}},
    {24, {1, 0, 0, 0}},
    {28, {5, 0, 0, 0}},
    {32, {4, 0, 0, 0, 16, 0, 0, 0, 32, 0, 0, 0}},
    {1648, {1, 0, 0, 0}},                           // member number
    {1652, {2, 0, 0, 0}},                           // member count
    {1656, {0x0F, 0x10, 0, 0, 16, 0, 0, 0, 63, 0, 0, 0}},  // 4111/16/63
    {1668, {0x00, 0x00, 0x40, 0x00}},               // whole capacity 0x3FF800 + 2048
    {1672, {7, 0, 0, 0}},                           // sequence
    {1676, {0x00, 0xF8, 0x3F, 0x00}},               // member capacity
};

// Builds a member by hand on top of a root of 4 x 16 x 32 = 2048 sectors, the share of the second
// member. The member fields must agree with each other for COWFormat_Decode to take them: number 1
// is below count 2, and the whole capacity is one full member plus this share.
COWDiskHeader MemberHeader() {
  COWDiskHeader h;
  EXPECT_TRUE(COWFormat_InitRoot(&h, 4, 16, 32, ""));
  h.version = COW_VERSION_MULTI;
  h.flags |= COW_FLAG_MEMBER;
  // Both generations go to zero together, which is why the member golden has no runs at 1060 and
  // 1636.
  h.generation = h.savedGeneration = 0;
  h.memberNumber = 1;
  h.memberCount = 2;
  h.wholeCylinders = 4111;
  h.wholeHeads = 16;
  h.wholeSectors = 63;
  // 0x3FF800 + 0x800 = 0x400000: member 0 is full and the remaining 2048 sectors equal this
  // member's own capacity.
  h.wholeCapacity = COW_MEMBER_CAPACITY + 2048;
  h.sequence = 7;
  h.memberCapacity = COW_MEMBER_CAPACITY;
  return h;
}

// The vector is allocated at full size first, because the encoder gets a bare pointer and no
// length.
std::vector<uint8_t> Encoded(const COWDiskHeader &h) {
  std::vector<uint8_t> out(COW_HEADER_SIZE);
  COWFormat_Encode(&h, out.data());
  return out;
}

// Checks both directions separately: the encoder against bytes written out by hand, then the
// decoder against the header that was encoded. A mistake made alike in both would survive a plain
// round trip but not the golden comparison.
TEST_F(CowFormatTest, FreshHeadersEncodeToTheGoldenBytesAndDecodeBack) {
  COWDiskHeader root, child;
  ASSERT_TRUE(COWFormat_InitRoot(&root, 4, 16, 32, "ide"));
  ASSERT_TRUE(COWFormat_InitChild(&child, "base.dsk", 0x01020304, 2048, "redo"));
  struct Case {
    const char *name;
    COWDiskHeader header;
    const Golden &golden;
  } cases[] = {{"root", root, kRootGolden},
               {"child", child, kChildGolden},
               {"member", MemberHeader(), kMemberGolden}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = Encoded(c.header);
    EXPECT_EQ(bytes, Expand(c.golden));
    COWDiskHeader decoded;
    ASSERT_EQ(COWFormat_Decode(bytes, &decoded), COW_HEADER_OK);
    // Compares the whole structure, unused string bytes and any padding included, so initialising
    // and decoding must both leave every byte defined. A new field has to be set in both places or
    // this fails.
    EXPECT_EQ(memcmp(&decoded, &c.header, sizeof decoded), 0);
  }
  COWDiskHeader h;
  ASSERT_EQ(COWFormat_Decode(Expand(kChildGolden), &h), COW_HEADER_OK);
  EXPECT_STREQ(h.parentName, "base.dsk");
  EXPECT_EQ(h.parentGeneration, 0x01020304u);
  EXPECT_EQ(h.generation, kFixedGeneration);
  EXPECT_EQ(h.cylinders, 0u);  // a child's area at 32 is its parent's name, not geometry
  EXPECT_EQ(COWFormat_MemberCount(&h), 1u);
  // Without the member flag the accessors answer for a disk of one file, rather than returning the
  // stored fields, which are zero here.
  EXPECT_EQ(COWFormat_MemberCapacity(&h), COW_SINGLE_MEMBER_CAPACITY);
}

enum Base { ROOT, CHILD, MEMBER };

// One change to a fresh header and the error it must give. The other fields keep valid values, so
// the refusal can be put down to the poked one.
struct Poke {
  const char *what;
  Base base;
  size_t offset;
  uint32_t value;        // written as a 32-bit word unless fill is set
  // When fill is set, value is ignored. With fill 0 a value of 0 is still written: "parent name
  // empty" puts four zero bytes over "base", so the name begins with its NUL.
  int fill;              // > 0: that many bytes of 'x' at offset instead
  COWHeaderError expected;
};

// Some rows depend on the order or width of the decoder's checks. A root capacity past one file
// also needs more than one root entry, yet must be reported as a bad capacity. "sectors overflow"
// gives 4 x 16 x 0x08000001 = 2^33 + 64, which would look like a harmless 64 if multiplied in 32
// bits. A member capacity of 1024 is a whole number of grains, so it passes that test and fails
// because the share is 2048.
const Poke kPokes[] = {
    {"magic", ROOT, COW_OFF_MAGIC, 0x44574F44, 0, COW_HEADER_BAD_MAGIC},
    {"version 0", ROOT, COW_OFF_VERSION, 0, 0, COW_HEADER_BAD_VERSION},
    {"version 3", ROOT, COW_OFF_VERSION, 3, 0, COW_HEADER_BAD_VERSION},
    {"flags 16", ROOT, COW_OFF_FLAGS, 16, 0, COW_HEADER_BAD_FLAGS},
    {"flags all", ROOT, COW_OFF_FLAGS, 0xFFFFFFFF, 0, COW_HEADER_BAD_FLAGS},
    {"grain 0", ROOT, COW_OFF_GRAIN, 0, 0, COW_HEADER_BAD_GRAIN},
    {"grain 31", ROOT, COW_OFF_GRAIN, 31, 0, COW_HEADER_BAD_GRAIN},
    {"grain huge", ROOT, COW_OFF_GRAIN, 0x80000000, 0, COW_HEADER_BAD_GRAIN},
    {"root in header", ROOT, COW_OFF_ROOT_OFFSET, 3, 0, COW_HEADER_BAD_ROOT_OFFSET},
    {"root far away", ROOT, COW_OFF_ROOT_OFFSET, 0xFFFFFFFF, 0, COW_HEADER_BAD_ROOT_OFFSET},
    {"root capacity past one file", ROOT, COW_OFF_CAPACITY, COW_SINGLE_MEMBER_CAPACITY + 1, 0,
     COW_HEADER_BAD_CAPACITY},
    {"capacity without its root table", ROOT, COW_OFF_CAPACITY, 16385, 0,
     COW_HEADER_BAD_ROOT_ENTRIES},
    {"no root entries", ROOT, COW_OFF_ROOT_ENTRIES, 0, 0, COW_HEADER_BAD_ROOT_ENTRIES},
    {"root entries huge", ROOT, COW_OFF_ROOT_ENTRIES, 0xFFFFFFFF, 0, COW_HEADER_BAD_ROOT_ENTRIES},
    {"heads overflow", ROOT, COW_OFF_HEADS, 0x10000000, 0, COW_HEADER_BAD_GEOMETRY},
    {"sectors overflow", ROOT, COW_OFF_SECTORS, 0x08000001, 0, COW_HEADER_BAD_GEOMETRY},
    {"cylinders overflow", ROOT, COW_OFF_CYLINDERS, 0xFFFFFFFF, 0, COW_HEADER_BAD_GEOMETRY},
    {"node name unterminated", ROOT, COW_OFF_NODE_NAME, 0, int(COW_NODE_NAME_SIZE),
     COW_HEADER_BAD_NODE_NAME},
    {"description unterminated", ROOT, COW_OFF_DESCRIPTION, 0, int(COW_DESCRIPTION_SIZE),
     COW_HEADER_BAD_DESCRIPTION},
    {"drive type unterminated", ROOT, COW_OFF_DRIVE_TYPE, 0, int(COW_DRIVE_TYPE_SIZE),
     COW_HEADER_BAD_DRIVE_TYPE},
    {"parent name unterminated", CHILD, COW_OFF_PARENT_NAME, 0, int(COW_PARENT_NAME_SIZE),
     COW_HEADER_BAD_PARENT_NAME},
    {"parent name empty", CHILD, COW_OFF_PARENT_NAME, 0, 0, COW_HEADER_BAD_PARENT_NAME},
    {"member count 0", MEMBER, COW_OFF_MEMBER_COUNT, 0, 0, COW_HEADER_BAD_MEMBER_COUNT},
    {"member count huge", MEMBER, COW_OFF_MEMBER_COUNT, COW_MAX_MEMBERS + 1, 0,
     COW_HEADER_BAD_MEMBER_COUNT},
    {"member number past count", MEMBER, COW_OFF_MEMBER_NUMBER, 2, 0,
     COW_HEADER_BAD_MEMBER_NUMBER},
    {"member capacity 0", MEMBER, COW_OFF_MEMBER_CAPACITY, 0, 0, COW_HEADER_BAD_MEMBER_CAPACITY},
    {"member capacity past one file", MEMBER, COW_OFF_MEMBER_CAPACITY,
     COW_SINGLE_MEMBER_CAPACITY + COW_GRAIN_SECTORS, 0, COW_HEADER_BAD_MEMBER_CAPACITY},
    {"member capacity off grain", MEMBER, COW_OFF_MEMBER_CAPACITY, COW_MEMBER_CAPACITY + 1, 0,
     COW_HEADER_BAD_MEMBER_CAPACITY},
    {"root share past member capacity", MEMBER, COW_OFF_MEMBER_CAPACITY, 1024, 0,
     COW_HEADER_BAD_CAPACITY},
    {"whole disk within the first member", MEMBER, COW_OFF_WHOLE_CAPACITY, COW_MEMBER_CAPACITY,
     0, COW_HEADER_BAD_WHOLE_CAPACITY},
    {"whole disk past the members", MEMBER, COW_OFF_WHOLE_CAPACITY, 2 * COW_MEMBER_CAPACITY + 1,
     0, COW_HEADER_BAD_WHOLE_CAPACITY},
    {"whole heads overflow", MEMBER, COW_OFF_WHOLE_HEADS, 0x10000000, 0,
     COW_HEADER_BAD_WHOLE_GEOMETRY},
};

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value, which a
// function returning bytes cannot do.
std::vector<uint8_t> BaseBytes(Base base) {
  COWDiskHeader h;
  switch (base) {
    case ROOT: EXPECT_TRUE(COWFormat_InitRoot(&h, 4, 16, 32, "ide")); break;
    case CHILD: EXPECT_TRUE(COWFormat_InitChild(&h, "base.dsk", 1, 2048, "")); break;
    case MEMBER: h = MemberHeader(); break;
  }
  return Encoded(h);
}

// Writes the low byte first whatever the host's byte order, and without the encoder: 2048 becomes
// 00 08 00 00. The four bytes must lie inside the vector.
void Put32(std::vector<uint8_t> &b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) b[offset + i] = uint8_t(v >> (8 * i));
}

TEST_F(CowFormatTest, HostileValuesAtNamedOffsetsAreRefusedByTheirField) {
  for (const Poke &p : kPokes) {
    SCOPED_TRACE(p.what);
    std::vector<uint8_t> bytes = BaseBytes(p.base);
    COWDiskHeader h;
    ASSERT_EQ(COWFormat_Decode(bytes, &h), COW_HEADER_OK);  // the fresh header is fine
    if (p.fill > 0) {
      // Covers the field to its last byte, so no NUL is left in it, and stops there, so the
      // neighbouring field stays valid.
      memset(bytes.data() + p.offset, 'x', size_t(p.fill));
    } else {
      Put32(bytes, p.offset, p.value);
    }
    // The text after the comparison is evaluated only on a mismatch, so the second decode just
    // names the error that came instead.
    EXPECT_EQ(COWFormat_Decode(bytes, &h), p.expected)
        << COWFormat_ErrorText(COWFormat_Decode(bytes, &h));
  }
}

TEST_F(CowFormatTest, ValuesTheFormatAllowsAreAccepted) {
  // A child maps its whole parent, of any 32-bit size, so its capacity has no file bound.
  std::vector<uint8_t> child = BaseBytes(CHILD);
  Put32(child, COW_OFF_CAPACITY, 0xFFFFFFFF);
  // Has to change along with the capacity: one root entry maps 512 x 32 = 16384 sectors, and
  // 0xFFFFFFFF sectors rounded up need 262144 of them.
  Put32(child, COW_OFF_ROOT_ENTRIES, 262144);
  COWDiskHeader h;
  EXPECT_EQ(COWFormat_Decode(child, &h), COW_HEADER_OK);
  // Without the member flag the member fields mean nothing and are not judged.
  std::vector<uint8_t> root = BaseBytes(ROOT);
  Put32(root, COW_OFF_MEMBER_COUNT, 0xFFFFFFFF);
  Put32(root, COW_OFF_MEMBER_CAPACITY, 0);
  EXPECT_EQ(COWFormat_Decode(root, &h), COW_HEADER_OK);
  EXPECT_EQ(COWFormat_MemberCount(&h), 1u);
  // Heads above 255 and more than 63 sectors a track are geometry the format carries;
  // only a product past 32 bits is refused.
  struct Geometry {
    Base base;
    size_t cylinders, heads, sectors;
    uint32_t c, hd, sc;
  } geometries[] = {
      {ROOT, COW_OFF_CYLINDERS, COW_OFF_HEADS, COW_OFF_SECTORS, 2, 256, 64},
      {ROOT, COW_OFF_CYLINDERS, COW_OFF_HEADS, COW_OFF_SECTORS, 1, 65535, 65535},
      {MEMBER, COW_OFF_WHOLE_CYLINDERS, COW_OFF_WHOLE_HEADS, COW_OFF_WHOLE_SECTORS, 16, 1024, 255},
  };
  // 65535 x 65535 = 4,294,836,225 still fits in 32 bits, if barely. The first row multiplies to
  // 32768 sectors while the capacity stays 2048, so the decoder does not require the two to match.
  for (const Geometry &g : geometries) {
    std::vector<uint8_t> bytes = BaseBytes(g.base);
    Put32(bytes, g.cylinders, g.c);
    Put32(bytes, g.heads, g.hd);
    Put32(bytes, g.sectors, g.sc);
    EXPECT_EQ(COWFormat_Decode(bytes, &h), COW_HEADER_OK) << g.hd << " heads, " << g.sc << " sectors";
  }
  // A nonzero byte after a string's NUL is tolerated; the decoded string stops at the NUL.
  root = BaseBytes(ROOT);
  // The last byte of the eight-byte field, well past the NUL that follows "ide".
  root[COW_OFF_DRIVE_TYPE + 7] = 'z';
  ASSERT_EQ(COWFormat_Decode(root, &h), COW_HEADER_OK);
  EXPECT_STREQ(h.driveType, "ide");
  // A header is only the first 1680 bytes; more bytes are ignored, fewer refused.
  root = BaseBytes(ROOT);
  EXPECT_EQ(COWFormat_Decode(std::span(root.data(), COW_HEADER_SIZE - 1), &h), COW_HEADER_SHORT);
  root.resize(2048, 0xEE);
  EXPECT_EQ(COWFormat_Decode(root, &h), COW_HEADER_OK);
}

// Covers the arithmetic that lays out a new file, mostly on both sides of a rounding step or
// limit.
TEST_F(CowFormatTest, SizesAtCreation) {
  EXPECT_EQ(COWFormat_RootEntries(2048, COW_GRAIN_SECTORS), 1u);
  EXPECT_EQ(COWFormat_FirstFreeSector(COW_ROOT_OFFSET, 1), 5u);
  EXPECT_EQ(COWFormat_RootEntries(16384, COW_GRAIN_SECTORS), 1u);
  EXPECT_EQ(COWFormat_RootEntries(16385, COW_GRAIN_SECTORS), 2u);
  // Rounding up by first adding 16383 in 32 bits would wrap to 16382 and give 0 entries, so this
  // value guards the width of the sum.
  EXPECT_EQ(COWFormat_RootEntries(0xFFFFFFFF, COW_GRAIN_SECTORS), 262144u);
  EXPECT_EQ(COWFormat_RootSectors(128), 1u);
  // A root entry takes four bytes, so 128 fill one 512-byte sector and the next one starts
  // another.
  EXPECT_EQ(COWFormat_RootSectors(129), 2u);
  // The largest disk one file holds: 4,193,025 sectors plus 1279 map sectors = 0x400000.
  EXPECT_TRUE(COWFormat_FitsOneFile(4193025));
  EXPECT_FALSE(COWFormat_FitsOneFile(4193026));
  COWDiskHeader h;
  // 1511 x 185 x 15 is exactly the largest size that fits; the refusal below is one sector more.
  EXPECT_TRUE(COWFormat_InitRoot(&h, 1511, 185, 15, "scsi"));
  EXPECT_EQ(h.capacity, 4193025u);
  // A pattern no valid header starts with, so a refused call that had begun to fill in the header
  // would show in the magic at the end.
  memset(&h, 0x5A, sizeof h);
  EXPECT_FALSE(COWFormat_InitRoot(&h, 2096513, 2, 1, "ide"));   // 4,193,026 sectors
  // The product is 2^33, which is 0 in 32 bits and would pass as a tiny disk.
  EXPECT_FALSE(COWFormat_InitRoot(&h, 2, 0x80000000, 2, "ide"));  // product past 32 bits
  EXPECT_FALSE(COWFormat_InitRoot(&h, 4, 16, 32, "12345678"));  // drive type too long
  EXPECT_FALSE(COWFormat_InitChild(&h, "", 0, 2048, ""));
  // A name as long as its field leaves no room for the NUL.
  EXPECT_FALSE(COWFormat_InitChild(&h, std::string(COW_PARENT_NAME_SIZE, 'p').c_str(), 0, 1, ""));
  EXPECT_EQ(h.magic, 0x5A5A5A5Au);  // refused headers are left alone
}

TEST_F(CowFormatTest, MapArithmeticAndUsedSpace) {
  // Root entries count 16384 sectors and leaf entries 32, so sector 49319 leaves 167 after three
  // root entries, and 167 is five grains and 7 sectors.
  COWMapPosition p = COWFormat_Locate(3 * 16384 + 5 * 32 + 7, COW_GRAIN_SECTORS);
  EXPECT_EQ(p.rootIndex, 3u);
  EXPECT_EQ(p.leafIndex, 5u);
  EXPECT_EQ(p.grainOffset, 7u);
  p = COWFormat_Locate(0xFFFFFFFF, COW_GRAIN_SECTORS);
  // The last index is one below the 262144 entries that COWFormat_RootEntries gives for this size.
  EXPECT_EQ(p.rootIndex, 262143u);
  EXPECT_EQ(p.leafIndex, 511u);
  EXPECT_EQ(p.grainOffset, 31u);

  COWDiskHeader h;
  ASSERT_TRUE(COWFormat_InitChild(&h, "p", 0, 2048, ""));
  EXPECT_EQ(COWFormat_DataSectors(&h, 5 * 512), 0u);        // a redo log without changes
  EXPECT_EQ(COWFormat_DataSectors(&h, 5 * 512 + 511), 0u);  // extra bytes are ignored
  // Two sectors less the five of header and root table would go below zero, so the result stops at
  // 0.
  EXPECT_EQ(COWFormat_DataSectors(&h, 2 * 512), 0u);        // shorter than its map
  // 41 whole sectors less those five leave 36, the size of one four-sector leaf block and one
  // 32-sector grain.
  EXPECT_EQ(COWFormat_DataSectors(&h, 41 * 512 + 1), 36u);
}

TEST_F(CowFormatTest, GenerationIsHighWordXorLowWord) {
  EXPECT_EQ(COWFormat_NewGeneration(), kFixedGeneration);
  // Drops the fixed counter, which would return the same generation twice.
  COWFormat_SetSeams(nullptr);
  uint32_t a = COWFormat_NewGeneration();
  uint32_t b = COWFormat_NewGeneration();
  EXPECT_NE(a, b);  // the real counter moves between reads
}

// Texts caught by RecordPost, copied so they outlive the call. The list is shared, so each case
// clears it before its check.
std::vector<std::string> posts;
int RecordPost(MsgType, const char *, const char *text) {
  posts.push_back(text);
  return 0;
}

TEST_F(CowFormatTest, CleanStateTest) {
  MsgHookTable hooks;
  Msg_GetHooks(&hooks);
  // Kept before the two post hooks are replaced, so the last line can put back the table as it
  // was.
  MsgHookTable saved = hooks;
  hooks.post = hooks.postLocal = RecordPost;
  Msg_SetHooks(&hooks);
  COWDiskHeader clean;
  ASSERT_TRUE(COWFormat_InitRoot(&clean, 4, 16, 32, ""));
  // A fresh header has 5 here; 37 makes the comparison with the file size count, as the row with
  // 10 shows that a small value is let through.
  clean.freeSector = 37;
  struct Case {
    const char *what;
    // Flags to clear and to set on the clean header. Generation is compared with the saved one,
    // which COWFormat_InitRoot made equal to the fixed value, so 1 means dirty.
    uint32_t flagsOff, flagsOn, generation, freeSector;
    uint64_t fileBytes;
    COWCleanState expected;
  } cases[] = {
      {"clean", 0, 0, kFixedGeneration, 37, 37 * 512, COW_CLEAN},
      {"clean, a byte past the last sector", 0, 0, kFixedGeneration, 37, 37 * 512 + 1, COW_CLEAN},
      {"small free sector is not compared", 0, 0, kFixedGeneration, 10, 37 * 512, COW_CLEAN},
      {"not check capable", COW_FLAG_CHECK_CAPABLE, 0, kFixedGeneration, 37, 37 * 512,
       COW_NOT_CHECK_CAPABLE},
      {"inconsistent", 0, COW_FLAG_INCONSISTENT, kFixedGeneration, 37, 37 * 512,
       COW_INCONSISTENT},
      {"dirty", 0, 0, 1, 37, 37 * 512, COW_DIRTY},
      {"truncated", 0, 0, kFixedGeneration, 37, 36 * 512, COW_TRUNCATED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    posts.clear();
    COWDiskHeader h = clean;
    h.flags = (h.flags & ~c.flagsOff) | c.flagsOn;
    h.generation = c.generation;
    h.freeSector = c.freeSector;
    EXPECT_EQ(COWFormat_CheckClean(&h, "d.dsk", c.fileBytes), c.expected);
    // Only truncation is put to the user, in one message that counts whole sectors: 36 x 512 bytes
    // against a stored 37. The other states are reported by the return value alone.
    if (c.expected == COW_TRUNCATED) {
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0],
                "The disk 'd.dsk' size (36 sectors) is not identical to that stored in the "
                "header (37 sectors).");
    } else {
      EXPECT_TRUE(posts.empty());
    }
  }
  Msg_SetHooks(&saved);
}

// Member 0 keeps the path as it is. Later ones get k + 1 in at least two digits before the last
// dot, or at the end if there is none: 8 gives -09, 9 gives -10 and 1024 gives -1025.
TEST_F(CowFormatTest, MemberNames) {
  struct Case {
    const char *path;
    uint32_t k;
    const char *expected;
  } cases[] = {
      {"disk.dsk", 0, "disk.dsk"},     {"disk.dsk", 1, "disk-02.dsk"},
      {"disk.dsk", 8, "disk-09.dsk"},  {"disk.dsk", 9, "disk-10.dsk"},
      {"disk.dsk", 1024, "disk-1025.dsk"},
      {"vm/disk", 1, "vm/disk-02"},    {"vm/disk", 2, "vm/disk-03"},
      {"a.b/disk", 1, "a-02.b/disk"},  {"x.tar.dsk", 1, "x.tar-02.dsk"},
  };
  for (const Case &c : cases) {
    char *name = COWFormat_MemberName(c.path, c.k);
    EXPECT_STREQ(name, c.expected) << c.path << " " << c.k;
    // The name is allocated for the caller, even for member 0 where it equals the path.
    free(name);
  }
}

}  // namespace
