// The keyboard map without an X server: the built-in keycode map, language detection over
// crafted keyboard mappings, and the keysym table's file checks.
#include "display/xkeymap.h"

#include <gtest/gtest.h>
#include <X11/keysym.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "input_fixture.h"

namespace {

// Each pair is an index into the built-in table and the scan code it must hold. An entry of 0
// means that the keycode has no scan code, as 0, 8, 118, 119 and 255 show, and the table must be
// long enough for index 255. Bit 0x100 sets extended keys apart: keycode 108 gives 0x11C, the
// keypad Enter, not the 0x1C of the main one.
TEST(XKeymapKeycodeMap, StandardKeysGiveTheirScanCodes) {
  const std::pair<int, uint16_t> cases[] = {
      {0, 0},       {8, 0},       {9, 0x01},    {38, 0x1E},   {65, 0x39},   {96, 0x58},
      {97, 0x147},  {101, 0x14C}, {104, 0x150}, {107, 0x153}, {108, 0x11C}, {109, 0x11D},
      {110, 0x100}, {111, 0x137}, {112, 0x135}, {113, 0x138}, {114, 0x100}, {115, 0x15B},
      {117, 0x15D}, {118, 0},     {119, 0},     {120, 0x70},  {135, 0x7F},  {136, 0},
      {255, 0},
  };
  for (auto [keycode, scan] : cases) {
    EXPECT_EQ(xkeymapKeycodeMap[keycode], scan) << "keycode " << keycode;
  }
}

// A mapping of two keysyms per keycode from keycode 8 on, each row one keycode.
struct Mapping {
  // Row after row in one flat array: keysym j of keycode k stands at (k - 8) * per + j, the layout
  // that the detector reads.
  std::vector<KeySym> syms;
  int per = 2;
  explicit Mapping(std::vector<std::pair<KeySym, KeySym>> rows) {
    for (auto [a, b] : rows) {
      syms.push_back(a);
      syms.push_back(b);
    }
  }
  // The last keycode follows from the row count: the six common rows give 12 keysyms, 12 / 2 = 6
  // keycodes, so the range is 8 to 13. The view points into syms, so the Mapping must outlive it
  // and must not grow while it is in use.
  XKeymapMapping View() const {
    return {8, 8 + (int)(syms.size() / per) - 1, per, syms.data()};
  }
};

// Keys that today's X keymaps give every layout.
const std::vector<std::pair<KeySym, KeySym>> kCommon = {
    {XK_a, XK_A},
    {XK_space, NoSymbol},
    {XK_Hiragana_Katakana, NoSymbol},
    {XK_Muhenkan, NoSymbol},
    {XK_Henkan_Mode, NoSymbol},
    {XK_Alt_L, XK_Meta_L},
};

// The extra rows go behind the common ones, so the detector meets the Japanese conversion keys and
// the Alt_L/Meta_L row before the keys that tell the layout apart.
std::vector<std::pair<KeySym, KeySym>> With(std::vector<std::pair<KeySym, KeySym>> extra) {
  std::vector<std::pair<KeySym, KeySym>> rows = kCommon;
  rows.insert(rows.end(), extra.begin(), extra.end());
  return rows;
}

// Several rows carry the marks of two layouts, which pins the order in which the detector decides.
// Swiss needs two pairs: section/degree with udiaeresis/egrave is German Swiss, with the second
// pair turned round it is French Swiss, and section/degree alone leaves ssharp to decide for
// de101. The be case also holds the asterisk/mu pair of fr, and grave/notsign beats the
// grave/asciitilde of us.
TEST(XKeymapDetect, LayoutsAreToldApartByTheirOwnKeys) {
  struct Case {
    const char *what;
    std::vector<std::pair<KeySym, KeySym>> rows;
    const char *expected;
  };
  // Meta_L chooses between the 101 and 104 tables by its place. The common rows hold it second,
  // behind Alt_L, and German stays de101; a row that has it first turns the same German keys into
  // de104.
  const Case cases[] = {
      {"us with the Japanese keys every map has", With({{XK_grave, XK_asciitilde}}), "us101"},
      {"no", With({{XK_bar, XK_section}}), "no101"},
      {"pt", With({{XK_asciitilde, XK_asciicircum}}), "pt101"},
      {"pt with dead keys", With({{XK_dead_tilde, XK_dead_circumflex}}), "pt101"},
      {"se", With({{XK_section, XK_onehalf}}), "se101"},
      {"jp by Zenkaku_Hankaku", With({{XK_Zenkaku_Hankaku, XK_Kanji}}), "jp106"},
      {"jp by at/grave", With({{XK_at, XK_grave}, {XK_asciicircum, XK_asciitilde}}), "jp106"},
      {"de", With({{XK_ssharp, XK_question}, {XK_asciicircum, XK_degree}}), "de101"},
      {"de with Meta_L first on a key", With({{XK_ssharp, XK_question}, {XK_Meta_L, NoSymbol}}), "de104"},
      {"Swiss German before German",
       With({{XK_section, XK_degree}, {XK_udiaeresis, XK_egrave}, {XK_ssharp, NoSymbol}}), "chde101"},
      {"Swiss French", With({{XK_section, XK_degree}, {XK_egrave, XK_udiaeresis}}), "chfr101"},
      {"one Swiss pair is not enough", With({{XK_section, XK_degree}, {XK_ssharp, NoSymbol}}), "de101"},
      {"be", With({{XK_twosuperior, XK_threesuperior}, {XK_mu, XK_sterling}, {XK_asterisk, XK_mu}}),
       "be101"},
      {"fr", With({{XK_twosuperior, XK_asciitilde}, {XK_asterisk, XK_mu}}), "fr101"},
      {"gb before us", With({{XK_grave, XK_notsign}, {XK_grave, XK_asciitilde}}), "gb101"},
      {"dk", With({{XK_onehalf, XK_section}}), "dk101"},
      {"es", With({{XK_exclamdown, XK_questiondown}}), "es101"},
      {"is", With({{XK_thorn, XK_THORN}}), "is101"},
      {"it", With({{XK_ugrave, XK_section}}), "it101"},
      {"nothing known", With({}), nullptr},
  };
  for (const Case &c : cases) {
    // The Mapping is a named local because the view borrows its keysyms; it has to live until the
    // detector has returned.
    Mapping m(c.rows);
    XKeymapMapping view = m.View();
    const char *got = XKeymap_DetectFromMapping(&view);
    // A std::string cannot be built from a null pointer, so both sides turn no result into the
    // same word before they are compared.
    EXPECT_EQ(std::string(got ? got : "(none)"), std::string(c.expected ? c.expected : "(none)")) << c.what;
  }
}

TEST(XKeymapDetect, OneKeysymPerKeycodeAndBadMappings) {
  // With one keysym a keycode no pair can match, but a first keysym still can.
  std::vector<KeySym> syms = {XK_grave, XK_ssharp, XK_Alt_L, XK_Meta_L};
  XKeymapMapping single = {8, 11, 1, syms.data()};
  // Four keycodes, 8 to 11, with one keysym each: ssharp alone is enough for German, and Meta_L as
  // a first keysym makes it the 104 table.
  EXPECT_STREQ(XKeymap_DetectFromMapping(&single), "de104");
  std::vector<KeySym> usOnly = {XK_grave};
  XKeymapMapping us = {8, 8, 1, usOnly.data()};
  // The us layout is known by the pair grave/asciitilde. With one keysym per keycode the second
  // half is missing, so nothing is detected.
  EXPECT_EQ(XKeymap_DetectFromMapping(&us), nullptr);

  // The keysyms are those that gave de104 above. The range -1 to 2 would cover just these four, so
  // a null answer there comes from the range check and not from a lack of matches.
  XKeymapMapping bad[] = {
      {8, 7, 1, syms.data()},    // empty range
      {8, 300, 1, syms.data()},  // past the largest keycode
      {-1, 2, 1, syms.data()},
      {8, 8, 0, syms.data()},
      {8, 8, 1, nullptr},
  };
  for (const XKeymapMapping &m : bad) EXPECT_EQ(XKeymap_DetectFromMapping(&m), nullptr);
  EXPECT_EQ(XKeymap_DetectFromMapping(nullptr), nullptr);
}

class XKeymapTableTest : public ::testing::Test {
 protected:
  // This also runs after a test whose last power-on failed, as in TableFileChecks, so XKeymap_Exit
  // has to cope with that state.
  void TearDown() override {
    XKeymap_Exit();
    home.Close();
  }
  // Without a display there is no layout to detect, so the table must come from the preferences.
  // With both server flags false the default is the keysym table, which makes the table load on
  // each call.
  bool PowerOnWithoutDisplay() {
    XKeymapServer server = {nullptr, false, false};
    return XKeymap_PowerOn(&server);
  }
  inputtest::PrefHome home;
};

// A table counts as complete when it maps space to a scan code other than 0. A missing file, a
// table without space and one with space = 0 therefore give the same message. A language names a
// table file, so a name with a slash is refused before it can lead to another directory.
TEST_F(XKeymapTableTest, TableFileChecks) {
  home.Open();
  std::string noSpace = home.base + "/nospace";
  std::string zeroSpace = home.base + "/zerospace";
  std::string good = home.base + "/good";
  inputtest::WriteFile(noSpace, "a = 0x1e\n");
  inputtest::WriteFile(zeroSpace, "space = 0\n");
  inputtest::WriteFile(good, "space = 0x39\n");
  struct Case {
    std::string file;
    std::string language;
    bool ok;
    std::string message;
  };
  const Case cases[] = {
      {noSpace, "", false, "Keymap table \"" + noSpace + "\" is invalid or incomplete.\n"},
      {zeroSpace, "", false, "Keymap table \"" + zeroSpace + "\" is invalid or incomplete.\n"},
      {home.base + "/missing", "", false,
       "Keymap table \"" + home.base + "/missing\" is invalid or incomplete.\n"},
      {good, "", true, ""},
      {"", "../../etc/x", false, "Language name \"../../etc/x\" must not contain '/'.\nGood try.\n"},
      {"", "zz101", false, "Keymap table for \"zz101\" is invalid or incomplete.\n"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(Preference_SetString(c.file.c_str(), "xkeymap.fileName"));
    ASSERT_TRUE(Preference_SetString(c.language.empty() ? nullptr : c.language.c_str(), "xkeymap.language"));
    Msg_Reset(false);
    EXPECT_EQ(PowerOnWithoutDisplay(), c.ok) << c.file << c.language;
    EXPECT_FALSE(XKeymap_UsesKeycodeMap());
    // A file that cannot be read also says why, before our own line.
    std::string pending = Msg_Present() ? Msg_GetMessages() : "";
    if (c.ok) {
      EXPECT_EQ(pending, "");
    } else {
      // The size is compared first because the subtraction is unsigned and would wrap if the
      // pending text were shorter than the expected line.
      EXPECT_TRUE(pending.size() >= c.message.size() &&
                  pending.compare(pending.size() - c.message.size(), c.message.size(), c.message) == 0)
          << pending;
    }
  }
}

// By default the keycode map needs a server that is both XFree86 and local. The IfXFree86 setting
// drops the need for local, noKeycodeMap wins over a server that has both, and useKeycodeMap works
// with neither. The language and libdir let the keysym cases power on without a display.
TEST_F(XKeymapTableTest, ModeFollowsTheSettingsAndTheServer) {
  home.Open("xkeymap.language = \"us101\"\nlibdir = \"" HALVEX_SOURCE_DIR "/data\"\n");
  struct Case {
    const char *setting;
    bool xfree86, local;
    bool keycodeMap;
  };
  const Case cases[] = {
      {nullptr, true, true, true},
      {nullptr, false, true, false},
      {nullptr, true, false, false},
      {"xkeymap.useKeycodeMapIfXFree86", true, false, true},
      {"xkeymap.noKeycodeMap", true, true, false},
      {"xkeymap.useKeycodeMap", false, false, true},
  };
  for (const Case &c : cases) {
    // All three settings are written for each case, so the one switched on by the case before is
    // off again.
    for (const char *key : {"xkeymap.useKeycodeMapIfXFree86", "xkeymap.noKeycodeMap", "xkeymap.useKeycodeMap"}) {
      ASSERT_TRUE(Preference_SetBool(c.setting && !strcmp(key, c.setting), key));
    }
    XKeymapServer server = {nullptr, c.xfree86, c.local};
    EXPECT_TRUE(XKeymap_PowerOn(&server)) << (Msg_Present() ? Msg_GetMessages() : "");
    EXPECT_EQ(XKeymap_UsesKeycodeMap(), c.keycodeMap) << (c.setting ? c.setting : "none") << c.xfree86 << c.local;
  }
}

// Power-on refuses a table that does not map space, so its success is the whole check for each
// name.
TEST_F(XKeymapTableTest, TheShippedTablesAllMapSpace) {
  home.Open("libdir = \"" HALVEX_SOURCE_DIR "/data\"\n");
  const char *names[] = {"be101", "be104", "chfr101", "chfr104", "chde101", "chde104", "de101", "de104",
                         "dk101", "dk104", "es101",   "es104",   "fr101",   "fr104",   "gb101", "gb104",
                         "is101", "is104", "it101",   "it104",   "jp106",   "jp109",   "no101", "no104",
                         "pt101", "pt104", "se101",   "se104",   "us101",   "us104"};
  for (const char *name : names) {
    ASSERT_TRUE(Preference_SetString(name, "xkeymap.language"));
    EXPECT_TRUE(PowerOnWithoutDisplay()) << name << ": " << (Msg_Present() ? Msg_GetMessages() : "");
    Msg_Reset(false);
  }
}

}  // namespace
