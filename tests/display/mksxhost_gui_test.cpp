// The X server state around a grab, on a real X server: the grab lock between display
// programs, the keyboard LEDs, the modifier map with keys held, and XTEST keys matched
// with their own events.
// gtest first: the X headers define names it uses.
#include <gtest/gtest.h>

#include "display/mksxhost.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <string>
#include <vector>

#include "input_fixture.h"

namespace {

class MKSXHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xserver = new inputtest::XServer;
    ASSERT_TRUE(xserver->Start());
  }
  static void TearDownTestSuite() {
    delete xserver;
    xserver = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(xserver, nullptr);
    home.Open();
    server = Connect();
    ASSERT_NE(server.display, nullptr);
  }
  void TearDown() override {
    if (server.display) {
      XDeleteProperty(server.display, server.root, server.lockAtom);
      XCloseDisplay(server.display);
    }
    home.Close();
  }
  MKSXHostServer Connect() {
    MKSXHostServer s{};
    s.display = XOpenDisplay(xserver->name.c_str());
    if (!s.display) return s;
    s.root = DefaultRootWindow(s.display);
    int op, event, error, major = 1, minor = 0;
    s.xkb = XkbQueryExtension(s.display, &op, &event, &error, &major, &minor);
    s.xtest = XTestQueryExtension(s.display, &event, &error, &major, &minor);
    EXPECT_TRUE(MKSXHost_Init(&s));
    return s;
  }
  long LockValue() {
    Atom type;
    int format;
    unsigned long items, left;
    unsigned char *data = nullptr;
    long value = -1;
    if (XGetWindowProperty(server.display, server.root, server.lockAtom, 0, 1, False, AnyPropertyType, &type,
                           &format, &items, &left, &data) == Success &&
        type == XA_CARDINAL && items == 1) {
      value = reinterpret_cast<long *>(data)[0];
    }
    if (data) XFree(data);
    return value;
  }
  bool Indicator(int i) {
    Bool state = False;
    XkbGetNamedIndicator(server.display, server.indicatorAtoms[i], nullptr, &state, nullptr, nullptr);
    return state;
  }
  bool KeyDown(int keycode) {
    char bits[32];
    XQueryKeymap(server.display, bits);
    return (bits[keycode >> 3] >> (keycode & 7)) & 1;
  }

  static inputtest::XServer *xserver;
  MKSXHostServer server{};
  inputtest::PrefHome home;
};

inputtest::XServer *MKSXHostTest::xserver = nullptr;

TEST_F(MKSXHostTest, LockPropertyIsTakenOnlyWhenFree) {
  struct Case {
    const char *what;
    Atom type;
    int format;
    std::vector<long> items;
    bool taken;
    const char *log;
  };
  const Case cases[] = {
      {"absent", None, 0, {}, true, "MKS lock got type None\n"},
      {"held", XA_CARDINAL, 32, {1}, false, "MKS lock already locked\n"},
      {"released", XA_CARDINAL, 32, {0}, true, nullptr},
      {"bad value", XA_CARDINAL, 32, {7}, true, "MKS lock bad value 7\n"},
      {"other type", XA_STRING, 8, {1}, true, "MKS lock got type STRING\n"},
      {"other format", XA_CARDINAL, 8, {1}, true, "MKS lock got format 8\n"},
      {"more left over", XA_CARDINAL, 32, {1, 1}, true, "MKS lock got resid 4\n"},
      {"no items", XA_CARDINAL, 32, {}, true, "MKS lock got 0 item(s)\n"},
  };
  for (const Case &c : cases) {
    XDeleteProperty(server.display, server.root, server.lockAtom);
    if (c.type != None) {
      unsigned char bytes[64] = {};
      if (c.format == 32) {
        if (!c.items.empty()) memcpy(bytes, c.items.data(), c.items.size() * sizeof(long));
      } else {
        bytes[0] = 1;
      }
      XChangeProperty(server.display, server.root, server.lockAtom, c.type, c.format, PropModeReplace, bytes,
                      c.format == 32 ? (int)c.items.size() : 1);
    }
    XSync(server.display, False);
    EXPECT_EQ(MKSXHost_TakeLock(&server), c.taken) << c.what;
    // Taken or held, the lock reads 1 afterwards.
    EXPECT_EQ(LockValue(), 1) << c.what;
    if (c.log) {
      EXPECT_NE(home.Log().find(c.log), std::string::npos) << c.what << "\n" << home.Log();
    }
  }

  // A second display program on the same server waits until the first releases.
  MKSXHostServer other = Connect();
  ASSERT_NE(other.display, nullptr);
  EXPECT_FALSE(MKSXHost_TakeLock(&other));
  MKSXHost_ReleaseLock(&server);
  XSync(server.display, False);
  EXPECT_EQ(LockValue(), 0);
  EXPECT_TRUE(MKSXHost_TakeLock(&other));
  // The user may override a lock that nobody gives back.
  EXPECT_FALSE(MKSXHost_TakeLock(&server));
  MKSXHost_ClearLock(&server);
  EXPECT_TRUE(MKSXHost_TakeLock(&server));
  XCloseDisplay(other.display);
}

TEST_F(MKSXHostTest, GuestLEDsWhileGrabbedAndTheHostsAfter) {
  ASSERT_TRUE(server.xkb);
  MKSXSavedLEDs saved;
  MKSXHost_SaveLEDs(&server, &saved);
  ASSERT_TRUE(saved.valid);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(saved.mapValid[i]) << i;
  // Caps Lock and Num Lock follow their modifiers on the host; the guest drives all three.
  for (int32_t leds : {5, 2, 7, 0}) {
    MKSXHost_SetLEDs(&server, leds);
    XSync(server.display, False);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Indicator(i), (bool)((leds >> i) & 1)) << leds << " " << i;
  }
  MKSXHost_SetLEDs(&server, 7);
  MKSXHost_RestoreLEDs(&server, &saved);
  XSync(server.display, False);
  // The host's own state: nothing locked, every indicator off, their maps as before.
  for (int i = 0; i < 3; i++) {
    EXPECT_FALSE(Indicator(i)) << i;
    XkbIndicatorMapRec map{};
    ASSERT_TRUE(XkbGetNamedIndicator(server.display, server.indicatorAtoms[i], nullptr, nullptr, &map, nullptr));
    EXPECT_EQ(map.flags, saved.flags[i]) << i;
  }
  EXPECT_FALSE(saved.valid);
}

TEST_F(MKSXHostTest, FakeKeysAreMatchedWithTheirOwnEvents) {
  ASSERT_TRUE(server.xtest);
  int a = XKeysymToKeycode(server.display, XK_a);
  // Without a window that gets the keys there is no echo to find.
  MKSXHost_FakeKey(&server, a, true, nullptr);
  MKSXHost_FakeKey(&server, a, false, nullptr);
  EXPECT_NE(home.Log().find("MKS could not find key event for 0x26 down\n"), std::string::npos) << home.Log();

  Window w = XCreateSimpleWindow(server.display, server.root, 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(server.display, w, KeyPressMask | KeyReleaseMask);
  XMapWindow(server.display, w);
  XSync(server.display, False);
  ASSERT_EQ(XGrabKeyboard(server.display, w, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  std::string before = home.Log();
  // An earlier press of the same key still queued is not taken for the echo; it updates
  // the bits.
  XTestFakeKeyEvent(server.display, a, True, CurrentTime);
  XSync(server.display, False);
  MKSXKeyBits bits{};
  MKSXHost_FakeKey(&server, a, false, &bits);
  EXPECT_EQ(home.Log(), before);
  EXPECT_TRUE((bits.bits[a >> 3] >> (a & 7)) & 1);
  EXPECT_FALSE(KeyDown(a));
  // The earlier press stays queued; the release, our own echo, is gone.
  int presses = 0, releases = 0;
  while (XPending(server.display)) {
    XEvent event;
    XNextEvent(server.display, &event);
    if (event.type == KeyPress && (int)event.xkey.keycode == a) presses++;
    if (event.type == KeyRelease && (int)event.xkey.keycode == a) releases++;
  }
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(releases, 0);
  XUngrabKeyboard(server.display, CurrentTime);
  XDestroyWindow(server.display, w);
}

TEST_F(MKSXHostTest, ModifierMapChangesWithModifiersHeld) {
  ASSERT_TRUE(server.xtest);
  Display *dpy = server.display;
  int shift = XKeysymToKeycode(dpy, XK_Shift_L);
  XModifierKeymap *original = XGetModifierMapping(dpy);
  ASSERT_NE(original, nullptr);
  XModifierKeymap *empty = XNewModifiermap(1);
  ASSERT_NE(empty, nullptr);
  memset(empty->modifiermap, 0, 8);

  // Another client holds Shift: the server would refuse the change while it is down.
  Display *typist = XOpenDisplay(xserver->name.c_str());
  ASSERT_NE(typist, nullptr);
  XTestFakeKeyEvent(typist, shift, True, CurrentTime);
  XSync(typist, False);
  ASSERT_TRUE(KeyDown(shift));
  EXPECT_EQ(XSetModifierMapping(dpy, empty), MappingBusy);

  EXPECT_EQ(MKSXHost_SetModifierMap(&server, empty), MKSX_MAP_DONE);
  XModifierKeymap *now = XGetModifierMapping(dpy);
  for (int i = 0; i < 8 * now->max_keypermod; i++) EXPECT_EQ(now->modifiermap[i], 0) << i;
  XFreeModifiermap(now);
  EXPECT_TRUE(KeyDown(shift));

  EXPECT_EQ(MKSXHost_SetModifierMap(&server, original), MKSX_MAP_DONE);
  now = XGetModifierMapping(dpy);
  ASSERT_EQ(now->max_keypermod, original->max_keypermod);
  EXPECT_EQ(memcmp(now->modifiermap, original->modifiermap, 8 * now->max_keypermod), 0);
  XFreeModifiermap(now);
  EXPECT_TRUE(KeyDown(shift));

  XTestFakeKeyEvent(typist, shift, False, CurrentTime);
  XSync(typist, False);
  XCloseDisplay(typist);
  XFreeModifiermap(empty);
  XFreeModifiermap(original);
}

}  // namespace
