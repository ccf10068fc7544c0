// The change dictionary the editor sends whole, the notice a generation change posts, and
// the IDE master/slave rule that guards OK.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "configeditor/configchanges.h"
#include "configeditor/gxmisc.h"
#include "configeditor/gxmouse.h"

namespace {

// Empties the pending dictionary and returns its bytes. Keys and values each end in a NUL, so the
// string is built from pointer and size; built from the pointer alone it would stop after the
// first key. The buffer belongs to the caller and is released with free. A null buffer comes with
// size 0 and gives an empty string.
std::string Take() {
  char *buffer = nullptr;
  size_t size = 0;
  ConfigChanges_Take(&buffer, &size);
  std::string out(buffer ? buffer : "", size);
  free(buffer);
  return out;
}

using namespace std::string_literals;

TEST(ConfigChanges, TypedSettersSerializeInOrderAndTheLastValueOfAKeyWins) {
  // The dictionary outlives a single test, so each test that uses it clears it first.
  ConfigChanges_Clear();
  EXPECT_TRUE(ConfigChanges_IsEmpty());
  EXPECT_TRUE(ConfigChanges_SetBool(true, "ide%d:%d.present", 0, 1));
  EXPECT_TRUE(ConfigChanges_SetString("/vm/disk one.dsk", "%s.fileName", "scsi0:3"));
  EXPECT_TRUE(ConfigChanges_SetLong(-64, "memsize"));
  EXPECT_TRUE(ConfigChanges_SetBool(false, "IDE0:1.present"));  // names ignore case
  EXPECT_FALSE(ConfigChanges_IsEmpty());
  // The key set twice keeps its first place and first spelling, "ide0:1.present", and takes the
  // later value false. The s suffix keeps the embedded NULs in the expected string.
  EXPECT_EQ(Take(), "ide0:1.present\0false\0scsi0:3.fileName\0/vm/disk one.dsk\0memsize\0-64\0"s);
  // Taking empties it: the next OK with no edits has nothing to send.
  char *buffer = reinterpret_cast<char *>(1);
  // Both outputs start with values that an empty take must overwrite, so the checks fail if either
  // is left untouched.
  size_t size = 7;
  ConfigChanges_Take(&buffer, &size);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buffer, nullptr);
}

TEST(ConfigChanges, KeysThatDoNotFitAndValuesThatCannotBeStoredAreRefused) {
  ConfigChanges_Clear();
  // As long as the key limit, which leaves no room for the terminating NUL; one character less is
  // the longest key accepted.
  std::string longKey(CONFIGCHANGES_KEY_SIZE, 'k');
  EXPECT_FALSE(ConfigChanges_SetBool(true, "%s", longKey.c_str()));
  EXPECT_TRUE(ConfigChanges_SetBool(true, "%s", longKey.substr(0, CONFIGCHANGES_KEY_SIZE - 1).c_str()));
  // A file name that a hostile configuration put a newline into cannot be written back.
  EXPECT_FALSE(ConfigChanges_SetString("a\nb = c", "ide0:0.fileName"));
  // The refused calls left no partial entry behind: the one accepted key is the whole dictionary.
  EXPECT_EQ(Take(), longKey.substr(0, CONFIGCHANGES_KEY_SIZE - 1) + "\0true\0"s);
}

TEST(ConfigGeneration, NoticeOfAGenerationChange) {
  struct Case {
    bool changed, shown, poweringOn;
    int32_t incoming, own;
    ConfigGenerationNotice notice;
  } cases[] = {
      {false, false, false, 9, 3, CONFIGGEN_SILENT},            // hidden, nothing edited
      {false, false, true, 9, 3, CONFIGGEN_SILENT},
      {false, true, false, 9, 3, CONFIGGEN_INFO_CHANGED},
      {false, true, true, 9, 3, CONFIGGEN_INFO_POWERING_ON},
      {true, true, true, 3, 3, CONFIGGEN_WARN_POWERON},         // power-on wins over our own echo
      {true, false, false, 9, 3, CONFIGGEN_WARN_COLLISION},
      {true, true, false, 3, 3, CONFIGGEN_SILENT},              // the answer to our own apply
      {true, true, false, -2147483647 - 1, 3, CONFIGGEN_WARN_COLLISION},
  };
  // The last row passes the smallest 32-bit value as the incoming generation; it must simply count
  // as different from 3.
  for (const Case &c : cases) {
    EXPECT_EQ(ConfigGeneration_Notice(c.changed, c.shown, c.poweringOn, c.incoming, c.own), c.notice)
        << c.changed << c.shown << c.poweringOn << " " << c.incoming << " " << c.own;
  }
  EXPECT_EQ(ConfigGeneration_NoticeId(CONFIGGEN_SILENT), nullptr);
  EXPECT_STREQ(ConfigGeneration_NoticeId(CONFIGGEN_WARN_COLLISION), "msg.config.collision");
  EXPECT_TRUE(ConfigGeneration_NoticeIsWarning(CONFIGGEN_WARN_POWERON));
  EXPECT_FALSE(ConfigGeneration_NoticeIsWarning(CONFIGGEN_INFO_POWERING_ON));
  EXPECT_STREQ(ConfigGeneration_NoticeText(CONFIGGEN_INFO_POWERING_ON), "Another user is powering on.\n");
}

TEST(ConfigIde, EverySlaveNeedsItsMaster) {
  struct Case {
    bool present[4];
    bool ok;
  } cases[] = {
      {{false, false, false, false}, true}, {{true, true, true, true}, true},  {{false, true, false, false}, false},
      {{false, false, false, true}, false}, {{true, false, false, true}, false}, {{false, false, true, false}, true},
      {{true, true, false, false}, true},
  };
  // Slots run master, slave, master, slave. In {true, false, false, true} the last slave still
  // lacks a master, because the one present sits on the other channel.
  for (const Case &c : cases) {
    EXPECT_EQ(ConfigIde_SlavesHaveMasters(c.present), c.ok)
        << c.present[0] << c.present[1] << c.present[2] << c.present[3];
  }
}

TEST(ConfigMisc, MemoryStepsOfFourAndTheScaleBounds) {
  struct Case {
    int32_t in, out;
  } rounding[] = {{64, 64}, {65, 64}, {66, 64}, {67, 68}, {4, 4}, {7, 8}, {0, 0}};
  // Rounds to the nearest multiple of four, a tie going down: 66 lies midway between 64 and 68 and
  // gives 64, while 67 gives 68.
  for (const Case &c : rounding) EXPECT_EQ(GXMisc_RoundMemory(c.in), c.out) << c.in;
  // The maximum is rounded up instead, 1021 to 1024, and a multiple such as 1024 stays as it is.
  EXPECT_EQ(GXMisc_ScaleMaximum(1021), 1024);
  EXPECT_EQ(GXMisc_ScaleMultiple(1024), 104);
  EXPECT_EQ(GXMisc_ScaleMaximum(1024), 1024);
  // Hostile maxima stay inside the scale's range and cannot overflow the rounding.
  EXPECT_EQ(GXMisc_ScaleMaximum(2147483647), 1 << 20);
  EXPECT_EQ(GXMisc_ScaleMaximum(-5), 4);
}

TEST(ConfigMisc, GuestOSValuesMatchRowsWithoutRegardToCase) {
  EXPECT_EQ(GXMisc_GuestOSIndex("win98"), 3);
  EXPECT_EQ(GXMisc_GuestOSIndex("WINme"), 4);
  EXPECT_EQ(GXMisc_GuestOSIndex("other"), 10);
  EXPECT_EQ(GXMisc_GuestOSIndex("unknown"), -1);
  EXPECT_EQ(GXMisc_GuestOSIndex(nullptr), -1);
}

TEST(ConfigMouse, AliasesShareTheirCanonicalRow) {
  struct Case {
    const char *name;
    int code;
  } cases[] = {{"autodetect", 0}, {"PS2", 1}, {"mss", 3}, {"IntelliMousePS/2", 4}, {"mousemanplusps/2", 6},
               {"serial", -1},    {nullptr, -1}};
  // A null name yields -1 like an unknown one; the message replaces it because a null C string
  // must not be streamed.
  for (const Case &c : cases) EXPECT_EQ(GXMouse_TypeCode(c.name), c.code) << (c.name ? c.name : "NULL");
  EXPECT_STREQ(GXMouse_CanonicalName(4), "Intellimouse PS/2");
  EXPECT_STREQ(GXMouse_CanonicalName(3), "Microsoft serial");
  // Codes just outside the rows on either side give null instead of indexing the table.
  EXPECT_EQ(GXMouse_CanonicalName(7), nullptr);
  EXPECT_EQ(GXMouse_CanonicalName(-1), nullptr);
}

}  // namespace
