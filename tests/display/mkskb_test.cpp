// The scan-code layer: what reaches the guest, what the hot keys take, the raw parser,
// releasing held keys and Ctrl-Alt-Del.
#include "display/mkskb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input_fixture.h"

namespace {

// One keyboard event, used both as input to the scan-code layer and as expected output. Equality
// covers scan code and direction, so whole vectors of events can be compared in order.
struct Key {
  int32_t scan;
  bool down;
  bool operator==(const Key &o) const { return scan == o.scan && down == o.down; }
};
// Found by gtest through Key's namespace, so a failed vector comparison shows scan codes in hex,
// such as "0x11d down", instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Key &k) {
  return os << std::hex << "0x" << k.scan << (k.down ? " down" : " up");
}

// What the hooks record and answer. They sit at namespace scope because the hook lambdas capture
// nothing, so Start has to reset them for each run.
std::vector<Key> sent;
std::vector<std::string> actions;
bool active = true;
bool remote = false;

// The entries are positional: active, remote, key to the guest, Escape hot key, terminal hot key.
// Reordering them would wire a test variable to the wrong question.
const MKSKBHooks kHooks = {
    [] { return active; },
    [] { return remote; },
    [](int32_t scan, bool down) { sent.push_back({scan, down}); },
    [] { actions.push_back("escape"); },
    [](int32_t n) { actions.push_back("vt " + std::to_string(n)); },
};

constexpr Key D(int32_t s) { return {s, true}; }
constexpr Key U(int32_t s) { return {s, false}; }

class MKSKBTest : public ::testing::Test {
 protected:
  // The preferences are opened before the power-on so that it runs with them in place. The records
  // are cleared after it, so a test sees only what its own keys cause.
  void Start(const std::string &prefs = "") {
    home.Open(prefs);
    MKSKB_SetHooks(&kHooks);
    MKSKB_PowerOn();
    sent.clear();
    actions.clear();
    active = true;
    remote = false;
  }
  // Tests that loop over cases also call this by hand after each case, and gtest calls it once
  // more at the end, so it has to bear being run twice in a row.
  void TearDown() override {
    MKSKB_SetHooks(nullptr);
    home.Close();
  }
  void Type(std::initializer_list<Key> keys) {
    for (const Key &k : keys) MKSKB_KeyEvent(k.scan, k.down);
  }
  inputtest::PrefHome home;
};

TEST_F(MKSKBTest, HotKeysWithTheDefaultModifiers) {
  Start();
  // Control-Alt-Escape: the host takes Escape, press and release.
  Type({D(0x1D), D(0x38), D(0x01), U(0x01), U(0x38), U(0x1D)});
  // The modifiers reached the guest before Escape completed the combination, so their releases
  // must follow, or the guest would keep them held. Only Escape is missing, in both directions.
  EXPECT_EQ(sent, (std::vector<Key>{D(0x1D), D(0x38), U(0x38), U(0x1D)}));
  EXPECT_EQ(actions, std::vector<std::string>{"escape"});

  // Control-Alt-Space-Escape: Space is swallowed and lets Escape through.
  sent.clear();
  actions.clear();
  // This round uses the right-hand Control and Alt (0x11D, 0x138), which count as modifiers just
  // as the left ones do.
  Type({D(0x11D), D(0x138), D(0x39), U(0x39), D(0x01), U(0x01), U(0x138), U(0x11D)});
  EXPECT_EQ(sent, (std::vector<Key>{D(0x11D), D(0x138), D(0x01), U(0x01), U(0x138), U(0x11D)}));
  EXPECT_TRUE(actions.empty());

  // Another key with the modifiers goes to the guest; so does Escape without them.
  sent.clear();
  Type({D(0x1D), D(0x38), D(0x1E), U(0x1E), U(0x38), U(0x1D), D(0x01), U(0x01)});
  EXPECT_EQ(sent, (std::vector<Key>{D(0x1D), D(0x38), D(0x1E), U(0x1E), U(0x38), U(0x1D), D(0x01), U(0x01)}));
  EXPECT_TRUE(actions.empty());
}

TEST_F(MKSKBTest, TerminalHotKeysOnlyInTheLocalSetUps) {
  Start();
  // F1 to F10 are contiguous, so 0x44 gives 0x44 - 0x3B + 1 = 10. F11 and F12 (0x57, 0x58) lie
  // outside that run and need their own mapping.
  Type({D(0x1D), D(0x38), D(0x3B), U(0x3B), D(0x44), U(0x44), D(0x57), U(0x57), D(0x58), U(0x58)});
  EXPECT_EQ(actions, (std::vector<std::string>{"vt 1", "vt 10", "vt 11", "vt 12"}));
  EXPECT_EQ(sent, (std::vector<Key>{D(0x1D), D(0x38)}));

  // Control and Alt are still down from the first half, so the same F1 that switched terminals now
  // goes to the guest solely because remote is true.
  remote = true;
  sent.clear();
  actions.clear();
  Type({D(0x3B), U(0x3B)});
  EXPECT_EQ(sent, (std::vector<Key>{D(0x3B), U(0x3B)}));
  EXPECT_TRUE(actions.empty());
}

TEST_F(MKSKBTest, ModifierSettings) {
  struct Case {
    std::string prefs;
    std::vector<Key> keys;
    bool fires;
  };
  // A setting of 1 requires the modifier, 0 requires it to be up, and -1 ignores it; either side's
  // key counts, as 0x36 shows for Shift. With Control and Alt both at -1, a bare Escape fires.
  const Case cases[] = {
      {"gui.hotkey.shift = 0\n", {D(0x2A), D(0x1D), D(0x38), D(0x01)}, false},
      {"gui.hotkey.shift = 1\n", {D(0x1D), D(0x38), D(0x01)}, false},
      {"gui.hotkey.shift = 1\n", {D(0x36), D(0x1D), D(0x38), D(0x01)}, true},
      {"gui.hotkey.alt = 0\n", {D(0x1D), D(0x01)}, true},
      {"gui.hotkey.alt = 0\n", {D(0x1D), D(0x38), D(0x01)}, false},
      {"gui.hotkey.control = -1\ngui.hotkey.alt = -1\n", {D(0x01)}, true},
      {"gui.controlShiftAlt = TRUE\n", {D(0x1D), D(0x38), D(0x01)}, false},
      {"gui.controlShiftAlt = TRUE\n", {D(0x2A), D(0x1D), D(0x38), D(0x01)}, true},
      {"mks.disableHotkeys = TRUE\n", {D(0x1D), D(0x38), D(0x01)}, false},
  };
  for (const Case &c : cases) {
    Start(c.prefs);
    for (const Key &k : c.keys) MKSKB_KeyEvent(k.scan, k.down);
    EXPECT_EQ(!actions.empty(), c.fires) << c.prefs;
    // Every case ends by pressing Escape, so that press is the last event sent exactly when the
    // hot key did not take it. The emptiness check guards back() when Escape was the only key and
    // was taken.
    EXPECT_EQ(!sent.empty() && sent.back() == D(0x01), !c.fires) << c.prefs;
    TearDown();
  }
}

TEST_F(MKSKBTest, RawBytesFromTheTerminal) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    std::vector<Key> keys;
    const char *log;
  };
  // Bit 0x80 marks a release and an 0xE0 prefix adds 0x100: E0 C8 becomes 0x48 + 0x100 = 0x148 up.
  // Repeated presses collapse into one. A bad byte after 0xE1 is dropped with its sequence, and
  // the next byte is parsed afresh.
  const Case cases[] = {
      {"Pause", {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, {D(0x100), U(0x100)}, nullptr},
      {"Print Screen without its fake shift", {0xE0, 0x2A, 0xE0, 0x37, 0xE0, 0xB7, 0xE0, 0xAA},
       {D(0x137), U(0x137)}, nullptr},
      {"autorepeat", {0x1E, 0x1E, 0x1E, 0x9E}, {D(0x1E), U(0x1E)}, nullptr},
      {"E0 keys", {0xE0, 0x48, 0xE0, 0xC8}, {D(0x148), U(0x148)}, nullptr},
      {"bad after E1", {0xE1, 0x30, 0x1E}, {D(0x1E)}, "MKS KB bad scancode sequence 0xe1 0x30\n"},
      {"bad after E1 1D", {0xE1, 0x1D, 0x30, 0x1E}, {D(0x1E)}, "MKS KB bad scancode sequence 0xe1 0x1d 0x30\n"},
  };
  for (const Case &c : cases) {
    Start();
    MKSKB_RawScancodes(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(sent, c.keys) << c.what;
    // State 0 means no prefix is pending; a leftover one would change the meaning of the next
    // byte.
    EXPECT_EQ(MKSKB_State()->parserState, 0) << c.what;
    if (c.log) {
      EXPECT_NE(home.Log().find(c.log), std::string::npos) << c.what << home.Log();
    }
    TearDown();
  }
  // A sequence split over two reads goes on where it stopped.
  Start();
  const uint8_t first[] = {0xE0}, second[] = {0x1D};
  MKSKB_RawScancodes(first, 1);
  MKSKB_RawScancodes(second, 1);
  EXPECT_EQ(sent, (std::vector<Key>{D(0x11D)}));
}

TEST_F(MKSKBTest, ReleaseAllLetsGoOfKeysThenModifiers) {
  Start();
  Type({D(0x2A), D(0x1D), D(0x138), D(0x1E), D(0x148), D(0x100)});
  sent.clear();
  MKSKB_ReleaseAllKeys();
  // Ordinary keys go first, in ascending scan code rather than press order, then Control, Alt and
  // Shift. Letting go of the modifiers first would leave the guest with the keys held unmodified
  // for a moment.
  EXPECT_EQ(sent, (std::vector<Key>{U(0x1E), U(0x100), U(0x148), U(0x1D), U(0x138), U(0x2A)}));
  for (int32_t scan = 0; scan < MKSKB_SCANCODES; scan++) EXPECT_FALSE(MKSKB_IsKeyDown(scan)) << scan;
  // Nothing is held any more, so a second call must not send releases again.
  sent.clear();
  MKSKB_ReleaseAllKeys();
  EXPECT_TRUE(sent.empty());
}

TEST_F(MKSKBTest, ControlAltDelete) {
  struct Case {
    const char *what;
    std::vector<Key> held;
    bool keypad;
    std::vector<Key> expected;
  };
  // Only modifiers not already held are pressed and released around Delete. A held Delete is
  // released first so the guest sees a new press, and is then left down, matching what the user
  // still holds.
  const Case cases[] = {
      {"nothing held", {}, false, {D(0x1D), D(0x38), D(0x153), U(0x153), U(0x1D), U(0x38)}},
      {"keypad Delete", {}, true, {D(0x1D), D(0x38), D(0x53), U(0x53), U(0x1D), U(0x38)}},
      {"Control held", {D(0x1D)}, false, {D(0x38), D(0x153), U(0x153), U(0x38)}},
      {"Delete held", {D(0x153)}, false, {U(0x153), D(0x1D), D(0x38), D(0x153), U(0x1D), U(0x38)}},
  };
  for (const Case &c : cases) {
    Start("gui.hotkey.control = 0\n");
    for (const Key &k : c.held) MKSKB_KeyEvent(k.scan, k.down);
    sent.clear();
    MKSKB_SendControlAltDelete(c.keypad);
    EXPECT_EQ(sent, c.expected) << c.what;
    // The keys went straight to the guest: what we hold is unchanged.
    EXPECT_FALSE(MKSKB_IsKeyDown(MKSKB_LALT)) << c.what;
    for (const Key &k : c.held) EXPECT_TRUE(MKSKB_IsKeyDown(k.scan)) << c.what;
    TearDown();
  }
}

TEST_F(MKSKBTest, OutOfRangeAndInactive) {
  Start();
  // 512 is the first code past the end. The query must answer false for such codes too, not only
  // the key event.
  for (int32_t scan : {-1, 512, 100000, INT32_MIN}) {
    MKSKB_KeyEvent(scan, true);
    EXPECT_FALSE(MKSKB_IsKeyDown(scan));
    EXPECT_NE(home.Log().find("MKS KB scan code " + std::to_string(scan) + " out of range, dropped\n"),
              std::string::npos)
        << scan;
  }
  MKSKB_KeyEvent(511, true);
  EXPECT_TRUE(MKSKB_IsKeyDown(511));
  EXPECT_EQ(sent, (std::vector<Key>{D(511)}));

  // While inactive, a key is neither sent nor recorded as down, so it cannot linger as held once
  // the guest is active again.
  active = false;
  sent.clear();
  MKSKB_KeyEvent(0x1E, true);
  MKSKB_SendControlAltDelete(false);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(MKSKB_IsKeyDown(0x1E));
}

}  // namespace
