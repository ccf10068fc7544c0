// The keyboard map against a real X server: layouts switched with setxkbmap are detected
// as the table they need, and the shipped tables give the scan codes of their keys.
#include "display/xkeymap.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <string>

#include "input_fixture.h"

namespace {

class XKeymapServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new inputtest::XServer;
    ASSERT_TRUE(server->Start());
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    display = XOpenDisplay(server->name.c_str());
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    XKeymap_Exit();
    if (display) XCloseDisplay(display);
    home.Close();
  }
  void Layout(const std::string &args) {
    ASSERT_TRUE(server->Run("setxkbmap " + args)) << args;
    // The server tells every client of the new mapping; our connection must see it.
    XSync(display, False);
    XEvent event;
    while (XPending(display)) {
      XNextEvent(display, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
  }
  int KeycodeOf(KeySym sym) { return XKeysymToKeycode(display, sym); }

  static inputtest::XServer *server;
  Display *display = nullptr;
  inputtest::PrefHome home;
};

inputtest::XServer *XKeymapServerTest::server = nullptr;

TEST_F(XKeymapServerTest, RealLayoutsAreDetected) {
  home.Open();
  struct Case {
    const char *args;
    const char *expected;
  };
  // Every layout today also carries the Japanese conversion keys: none of these may come
  // out as Japanese unless it is.
  const Case cases[] = {
      {"-model pc105 -layout us", "us101"},  {"-model pc105 -layout de", "de101"},
      {"-model pc105 -layout fr", "fr101"},  {"-model jp106 -layout jp", "jp106"},
      {"-model pc105 -layout no", "no101"},  {"-model pc105 -layout pt", "pt101"},
      {"-model pc105 -layout se", "se101"},  {"-model pc105 -layout gb", "gb101"},
      {"-model pc105 -layout ch", "chde101"}, {"-model pc105 -layout ch -variant fr", "chfr101"},
      {"-model pc105 -layout es", "es101"},  {"-model pc105 -layout it", "it101"},
      {"-model pc105 -layout be", "be101"},  {"-model pc105 -layout dk", "dk101"},
      {"-model pc105 -layout is", "is101"},
  };
  for (const Case &c : cases) {
    Layout(c.args);
    Msg_Reset(false);
    const char *got = XKeymapDetectLanguage(display);
    EXPECT_EQ(std::string(got ? got : "(none)"), c.expected) << c.args;
  }
}

TEST_F(XKeymapServerTest, DetectedTableGivesTheKeysScanCodes) {
  home.Open("libdir = \"" HALVEX_SOURCE_DIR "/data\"\n");
  Layout("-model pc105 -layout de");
  XKeymapServer xserver = {display, false, true};
  ASSERT_TRUE(XKeymap_PowerOn(&xserver)) << (Msg_Present() ? Msg_GetMessages() : "");
  EXPECT_FALSE(XKeymap_UsesKeycodeMap());
  ASSERT_EQ(inputtest::hinted.size(), 1u);
  EXPECT_NE(inputtest::hinted[0].find("detected keyboard type of \"de101\""), std::string::npos);

  const std::pair<KeySym, uint16_t> keys[] = {
      {XK_a, 0x1E},      {XK_z, 0x15},      {XK_y, 0x2C},    {XK_ssharp, 0x0C}, {XK_space, 0x39},
      {XK_Escape, 0x01}, {XK_KP_Enter, 0x11C}, {XK_Up, 0x148}, {XK_Print, 0x137}, {XK_Control_R, 0x11D},
  };
  for (auto [sym, scan] : keys) {
    int keycode = KeycodeOf(sym);
    ASSERT_NE(keycode, 0) << XKeysymToString(sym);
    EXPECT_EQ(XKeymap_KeycodeToScancode(keycode), scan) << XKeysymToString(sym);
  }
  // A keycode without a keysym has no scan code.
  EXPECT_EQ(XKeymap_KeycodeToScancode(255), 0);
}

TEST_F(XKeymapServerTest, OverridesReplaceEitherMode) {
  home.Open("libdir = \"" HALVEX_SOURCE_DIR "/data\"\nxkeymap.language = \"us101\"\n");
  Layout("-model pc105 -layout us");
  int a = KeycodeOf(XK_a), b = KeycodeOf(XK_b);
  ASSERT_EQ(a, 38);
  for (bool keycodeMap : {false, true}) {
    ASSERT_TRUE(Preference_SetBool(keycodeMap, "xkeymap.useKeycodeMap"));
    ASSERT_TRUE(Preference_SetLong(511, "xkeymap.keycode.38"));
    ASSERT_TRUE(Preference_SetLong(511, "xkeymap.keysym.b"));
    XKeymapServer xserver = {display, false, false};
    ASSERT_TRUE(XKeymap_PowerOn(&xserver));
    EXPECT_EQ(XKeymap_UsesKeycodeMap(), keycodeMap);
    EXPECT_EQ(XKeymap_KeycodeToScancode(a), 0x1E);
    EXPECT_EQ(XKeymap_KeycodeToScancode(b), 0x30);
    // The cache keeps answers until it is emptied; then the overrides count.
    ASSERT_TRUE(Preference_SetLong(0x10, "xkeymap.keycode.38"));
    ASSERT_TRUE(Preference_SetLong(0x11, "xkeymap.keysym.b"));
    EXPECT_EQ(XKeymap_KeycodeToScancode(a), 0x1E);
    XKeymap_FlushCache();
    EXPECT_EQ(XKeymap_KeycodeToScancode(a), 0x10) << keycodeMap;
    EXPECT_EQ(XKeymap_KeycodeToScancode(b), 0x11) << keycodeMap;
    // An override outside the scan codes counts as none.
    ASSERT_TRUE(Preference_SetLong(0x7000, "xkeymap.keycode.38"));
    XKeymap_FlushCache();
    EXPECT_EQ(XKeymap_KeycodeToScancode(a), 0) << keycodeMap;
  }
}

}  // namespace
