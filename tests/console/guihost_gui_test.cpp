// The main window built in this process on an Xvfb of its own: what it gives the display
// program, how it follows the display program's window, its LED table's bounds, and that
// the power-off teardown leaves it listening to the X server.
#include <gtest/gtest.h>

#include <Xm/Xm.h>

#include <cstring>

#include "console/guieditor.h"
#include "console/guihost.h"
#include "guihost_fixture.h"
#include "foundation/log.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace {

using consoletest::LabelText;

// What RecordingSelect saw during one run of the poll loop. The timeout starts at -1, which no
// real timeout gives, so a wait with no timeout at all still reads as -1 afterwards and fails the
// check for at least 0.
struct SelectSeen {
  bool xInReadSet = false;
  long timeoutUS = -1;
} seen;
// Stays -1 until the suite has a window; RecordingSelect then skips the set test, as FD_ISSET on a
// negative descriptor is undefined.
int xFd = -1;

// Stands in for select inside the poll loop and then really waits. The arguments have to be read
// before the call, because select overwrites the sets and, on Linux, the timeout too. Over several
// calls the read flag sticks once it is true, while the timeout is that of the latest bounded
// call: 0 s and 100000 us give 100000.
int RecordingSelect(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout) {
  if (r && xFd >= 0 && xFd < nfds) seen.xInReadSet = seen.xInReadSet || FD_ISSET(xFd, r);
  if (timeout) seen.timeoutUS = timeout->tv_sec * 1000000L + timeout->tv_usec;
  return select(nfds, r, w, e, timeout);
}

// One window serves the whole suite, so whatever a test changes is still there for the next one.
// Each test therefore sets the machine state, lists or devices it depends on, and some put the
// window back at their end.
class GuiHostWindow : public ::testing::Test {
 protected:
  static consoletest::Session s;
  static std::string logPath;

  // The order matters: the session supplies the display and home that the in-process set-up points
  // at, the log and poll loop come before the preferences and the window, and the descriptor
  // exists only once the toolkit has connected.
  static void SetUpTestSuite() {
    ASSERT_TRUE(s.Start());
    logPath = consoletest::UseSessionInProcess(s, "window.log");
    Preference_Init();
    ASSERT_TRUE(consoletest::StartMainWindow());
    xFd = ConnectionNumber(GuiHost_State()->display);
  }
  static void TearDownTestSuite() { s.Stop(); }

  GuiHostState *st() { return GuiHost_State(); }
  void Pump() { consoletest::PumpMainWindow(); }
};
consoletest::Session GuiHostWindow::s;
std::string GuiHostWindow::logPath;

TEST_F(GuiHostWindow, DisplayParamsNameOurDisplayAndTheGuestWindows) {
  char *display = nullptr;
  int32_t vm = 0, clip = 0;
  GuiHost_GetDisplayParams(&display, &vm, &clip);
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(std::string(display), s.display);
  // The display name is handed over as the caller's own allocation, so it is freed here, after the
  // last comparison that reads it.
  free(display);
  // X resource ids use at most 29 bits, so the trip through int32_t and back loses nothing.
  EXPECT_EQ((Window)vm, XtWindow(st()->vm));
  EXPECT_EQ((Window)clip, XtWindow(st()->clip));
  // Another client (the display program) can see both windows.
  XWindowAttributes a;
  // The session's own connection asks here, so success shows the ids are valid to a client other
  // than the one that made the windows.
  EXPECT_NE(XGetWindowAttributes(s.x, (Window)vm, &a), 0);
  EXPECT_NE(XGetWindowAttributes(s.x, (Window)clip, &a), 0);
  // and may select ButtonPress on them: we have given it up.
  XGetWindowAttributes(st()->display, (Window)vm, &a);
  // your_event_mask is the mask of the client that asks, hence the query over the console's own
  // connection. X lets only one client at a time select ButtonPress on a window; a second one gets
  // BadAccess.
  EXPECT_EQ(a.your_event_mask & ButtonPressMask, 0);
}

TEST_F(GuiHostWindow, TheGuestWidgetFollowsOnlyAMappedWindow) {
  Dimension width = 0, height = 0;
  XtVaGetValues(st()->vm, XmNwidth, &width, XmNheight, &height, NULL);
  Window child = XCreateSimpleWindow(s.x, DefaultRootWindow(s.x), 0, 0, 321, 123, 0, 0, 0);
  // The window is made on one connection and looked up on another, and the server keeps no order
  // between the two. Without this round trip the lookup could come before the creation; the later
  // syncs do the same for the map and the destroy.
  XSync(s.x, False);
  GuiHost_ResizeVmWindow((int32_t)child);
  Pump();
  Dimension w2 = 0, h2 = 0;
  XtVaGetValues(st()->vm, XmNwidth, &w2, XmNheight, &h2, NULL);
  // The child is 321 by 123 but not mapped yet, so the guest widget must keep the size read at the
  // start.
  EXPECT_EQ(w2, width);
  EXPECT_EQ(h2, height);
  XMapWindow(s.x, child);
  XSync(s.x, False);
  GuiHost_ResizeVmWindow((int32_t)child);
  Pump();
  XtVaGetValues(st()->vm, XmNwidth, &w2, XmNheight, &h2, NULL);
  EXPECT_EQ(w2, 321);
  EXPECT_EQ(h2, 123);
  XDestroyWindow(s.x, child);
  XSync(s.x, False);
  // A window that does not exist is logged and changes nothing.
  GuiHost_ResizeVmWindow((int32_t)child);
  EXPECT_NE(consoletest::ReadFile(logPath).find("UI asked to resize to nonexistent child"), std::string::npos);
}

// Adds one LED more than the table holds. The expected log line names id 109, so ids 100 to 108
// fill nine slots and the tenth is refused. The 80-character name is cut to one less than the
// buffer, which leaves room for the terminator.
TEST_F(GuiHostWindow, LEDsAreBoundedAndLongNamesCut) {
  std::string longName(80, 'L');
  for (int id = 100; id < 100 + GUIHOST_MAX_LEDS + 1; id++) GuiHost_AddLED(id, longName.c_str(), id % 8);
  EXPECT_EQ(st()->ledCount, GUIHOST_MAX_LEDS);
  EXPECT_EQ(strlen(st()->leds[0].name), (size_t)GUIHOST_LED_NAME_SIZE - 1);
  EXPECT_NE(consoletest::ReadFile(logPath).find("Bug 5815: (9): id=109 name="), std::string::npos);
  GuiHost_UpdateLED(100, 1);
  EXPECT_EQ(st()->leds[0].state, 1);
  GuiHost_UpdateLED(4242, 2);  // not in the table
  GuiHost_UpdateLED(100, 7);   // not a state
  EXPECT_EQ(st()->leds[0].state, 1);
}

TEST_F(GuiHostWindow, PowerOffTeardownLeavesTheXConnectionAndTimers) {
  // The power-off walk ends with the poll loop's exit, which drops every registration
  // made to be dropped then; ours must survive it.
  Poll_Exit();
  Poll_SetSelectFunction(RecordingSelect);
  // Cleared just before the loop runs, so that only this run's select calls count.
  seen = SelectSeen{};
  Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  Poll_SetSelectFunction(nullptr);
  EXPECT_TRUE(seen.xInReadSet);
  EXPECT_GE(seen.timeoutUS, 0);
  // At most one flush period, give or take the loop's few milliseconds of slack; without
  // our timers the wait would be unbounded (or the 1 s one).
  EXPECT_LE(seen.timeoutUS, 150000) << "the 100 ms timer is gone";
}

}  // namespace

#include "console/guimenu.h"
#include "console/guipower.h"

namespace {

TEST_F(GuiHostWindow, EachStateGivesItsSensitivitySplashAndStatus) {
  GuiHost_SetConfigKnown(true);
  struct Step {
    const char *name;
    int machine1, machine0;
    int central;  // -1: the guest area
    const char *status;
    bool powerOn, reset, ctlaltdel, open, resumeButton;
  };
  // The rows run in order on the same window, so each also tests the change from the row before:
  // the last one goes back to off from a checkpointed machine and must undo the Resume state.
  const Step steps[] = {
      {"off", 1876, 1870, 0, "Click Power On to start execution.", true, false, false, true, false},
      {"on", 1876, 1872, -1, " ", true, true, true, false, false},
      {"suspended to disk", 1875, 1870, 2, "Click Resume to start execution.", false, false, false, true, true},
      {"checkpointed", 1874, 1870, 3, "Click Resume to start execution.", false, false, false, true, true},
      {"off again", 1876, 1873, 0, "Click Power On to start execution.", true, false, false, true, false},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    GuiHost_AppStateCallback(1, 0, step.machine1, nullptr);
    GuiHost_AppStateCallback(0, 0, step.machine0, nullptr);
    Pump();
    Widget shown = step.central < 0 ? st()->scrolled : st()->central[step.central];
    EXPECT_TRUE(XtIsManaged(shown));
    // At most one of the central widgets may be managed. With the guest area shown, none of them
    // equals the shown widget, so all must be unmanaged.
    for (Widget w : st()->central) {
      if (w != shown) {
        EXPECT_FALSE(XtIsManaged(w));
      }
    }
    EXPECT_EQ(LabelText(st()->statusLabel), step.status);
    EXPECT_EQ(XtIsSensitive(GuiHost_MenuItem("Power On")), step.powerOn);
    EXPECT_EQ(XtIsSensitive(GX_ToolbarButtonWidget(st()->toolbarButtons[GUIHOST_TOOL_POWER])), step.powerOn);
    EXPECT_EQ(XtIsSensitive(GuiHost_MenuItem("Power Reset")), step.reset);
    EXPECT_EQ(XtIsSensitive(GX_ToolbarButtonWidget(st()->toolbarButtons[GUIHOST_TOOL_RESET])), step.reset);
    EXPECT_EQ(XtIsSensitive(GuiHost_MenuItem("ctlaltdel")), step.ctlaltdel);
    EXPECT_EQ(XtIsSensitive(GuiHost_MenuItem("Open")), step.open);
    // Remote: full screen never.
    EXPECT_FALSE(XtIsSensitive(GuiHost_MenuItem("Full Screen")));
    // The suspend button doubles as the resume button: state 1 is expected in just the two rows
    // whose status line says to click Resume.
    EXPECT_EQ(GX_ToolbarButtonGetState(st()->toolbarButtons[GUIHOST_TOOL_SUSPEND]), step.resumeButton ? 1 : 0);
  }
}

// The editor's unsaved changes (through the console's hook table up to it) make "Save"
// sensitive while the machine is off; without an editor, or with nothing to save, it is not.
bool editorModified = false;
bool EditorModified(void) { return editorModified; }
// Only the hook that reports unsaved changes is filled in. The table has static storage, so its
// address stays valid however long the console holds on to it.
constexpr GuiHostConfigEditorHooks kModifiedOnly = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, EditorModified};

TEST_F(GuiHostWindow, SaveFollowsTheEditorsUnsavedChanges) {
  GuiHost_SetConfigKnown(true);
  GuiHost_AppStateCallback(1, 0, 1876, nullptr);
  GuiHost_AppStateCallback(0, 0, 1870, nullptr);
  GuiHost_SetConfigEditorHooks(&kModifiedOnly);
  // Both directions are tried, and the flag takes effect through the explicit sensitivity update
  // that follows it.
  for (bool modified : {false, true, false}) {
    editorModified = modified;
    GuiHost_UpdateSensitivity();
    Pump();
    EXPECT_EQ(XtIsSensitive(GuiHost_MenuItem("Save")), modified) << modified;
  }
  // The flag is set to true after the hooks are taken away, so an insensitive "Save" can only come
  // from there being no editor.
  GuiHost_SetConfigEditorHooks(nullptr);
  editorModified = true;
  GuiHost_UpdateSensitivity();
  EXPECT_FALSE(XtIsSensitive(GuiHost_MenuItem("Save"))) << "no editor, nothing to save";
}

}  // namespace

#include "console/guidevices.h"

namespace {

TEST_F(GuiHostWindow, RecentListsAreBoundedAndRebuiltOnlyWhenTheyChange) {
  std::vector<std::string> paths;
  for (int i = 0; i < 12; i++) paths.push_back("/vm/" + std::to_string(i) + ".cfg");
  std::vector<const char *> names;
  // These pointers refer into the strings of paths, so they are collected once that vector is
  // complete; growing it later could move the strings and leave them dangling.
  for (const std::string &p : paths) names.push_back(p.c_str());
  names.push_back("");
  GuiHost_SetMRU(0, names);
  // Twelve names go in and eight stay, so index 7 is the last one kept. The log counts four
  // dropped, not five: the empty string at the end is no name.
  ASSERT_EQ(GuiDevices_RecentCount(0), GUIDEVICES_MAX_RECENT);
  EXPECT_STREQ(GuiDevices_Recent(0, 7), "/vm/7.cfg");
  EXPECT_NE(consoletest::ReadFile(logPath).find("holds at most 8 names; 4 dropped"), std::string::npos);
  Widget cascade = GuiHost_MenuItem("recent");
  Widget pulldown = nullptr;
  XtVaGetValues(cascade, XmNsubMenuId, &pulldown, NULL);
  ASSERT_NE(pulldown, nullptr);
  GuiHost_SetMRU(0, names);  // the same names: nothing is rebuilt
  Widget again = nullptr;
  XtVaGetValues(cascade, XmNsubMenuId, &again, NULL);
  // A rebuilt menu would be a new widget, so the same submenu id shows that the unchanged list was
  // left alone.
  EXPECT_EQ(again, pulldown);
  const char *empty[] = {""};
  // A list holding just the empty string clears the menu, and the cascade then has no submenu.
  GuiHost_SetMRU(0, empty);
  XtVaGetValues(cascade, XmNsubMenuId, &again, NULL);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(GuiDevices_RecentCount(0), 0);
  GuiHost_SetMRU(5, empty);  // no such list: logged, nothing else
  EXPECT_NE(consoletest::ReadFile(logPath).find("GuiHost_SetMRU: no list 5"), std::string::npos);
}

TEST_F(GuiHostWindow, ConfigurableDevicesAreBoundedAndLabelled) {
  // Devices left by an earlier test would take up slots and shift which name is the first to be
  // dropped.
  GuiDevices_Clear();
  for (int i = 0; i < GUIDEVICES_MAX_DEVICES + 3; i++) {
    GuiHost_RegisterConfigurableDevice(("dev" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(GuiDevices_DeviceCount(), GUIDEVICES_MAX_DEVICES);
  // The table is full at this point, yet a name already in it must be reported as a duplicate.
  GuiHost_RegisterConfigurableDevice("dev0");
  std::string log = consoletest::ReadFile(logPath);
  EXPECT_NE(log.find("Duplicate configurable device dev0"), std::string::npos);
  EXPECT_NE(log.find("Configurable device dev64 dropped"), std::string::npos);
  GuiHost_Connect("nosuch", nullptr);
  EXPECT_NE(consoletest::ReadFile(logPath).find("Configurable device nosuch was not registered."), std::string::npos);
  Widget pulldown = nullptr;
  XtVaGetValues(GuiHost_MenuItem("Devices"), XmNsubMenuId, &pulldown, NULL);
  ASSERT_NE(pulldown, nullptr);
  // The lookup goes by widget name, which stays "dev3" while the label text changes with each
  // connection.
  Widget dev3 = XtNameToWidget(pulldown, "dev3");
  ASSERT_NE(dev3, nullptr);
  std::string longResource(600, 'r');
  GuiHost_Connect("dev3", longResource.c_str());
  EXPECT_EQ(LabelText(dev3).size(), (size_t)GUIDEVICES_LABEL_SIZE - 1);
  // rfind with position 0 matches only at the start, so this is a prefix test: the cut takes the
  // end of the resource and keeps the device name.
  EXPECT_EQ(LabelText(dev3).rfind("dev3 -> rrr", 0), 0u);
  GuiHost_Connect("dev3", nullptr);
  EXPECT_EQ(LabelText(dev3), "dev3 (not connected)");
  GuiDevices_Clear();
  EXPECT_EQ(GuiDevices_DeviceCount(), 0);
}

}  // namespace

#include <Xm/ToggleB.h>

namespace {

TEST_F(GuiHostWindow, InputPreferenceTogglesWriteAndFollowTheirPreferences) {
  Widget ungrab = GuiHost_MenuItem("autoungrab");
  ASSERT_NE(ungrab, nullptr);
  EXPECT_TRUE(XmToggleButtonGetState(ungrab));  // default 1: below 11
  // The last argument makes the toggle call its value-changed callbacks, as a click would; without
  // it the preference would not be written.
  XmToggleButtonSetState(ungrab, False, True);  // the user clears it
  EXPECT_EQ(Preference_GetLong(-1, "pref.motionUngrabBarrier"), 100000);
  EXPECT_FALSE(XmToggleButtonGetState(ungrab));
  struct Case {
    int32_t value;
    bool shown;
  };
  // The two values sit on either side of the limit: 10 shows the toggle set, 11 shows it clear.
  for (const Case c : {Case{10, true}, Case{11, false}}) {
    Preference_SetLong(c.value, "pref.motionUngrabBarrier");
    GuiHostApplyPreferences();
    EXPECT_EQ(XmToggleButtonGetState(ungrab), c.shown) << c.value;
    // Applying must move the toggle without running its callback. Otherwise clearing it for 11
    // would store 100000, as the user's click did above.
    EXPECT_EQ(Preference_GetLong(-1, "pref.motionUngrabBarrier"), c.value) << "applying wrote it back";
  }
  Widget raise = GuiHost_MenuItem("autoraise");
  XmToggleButtonSetState(raise, True, True);
  EXPECT_TRUE(Preference_GetBool(false, "pref.autoRaise"));
}

TEST_F(GuiHostWindow, TheToolbarToggleHidesItAndTheAreaMovesUp) {
  Widget toggle = GuiHost_MenuItem("Toolbar");
  ASSERT_NE(toggle, nullptr);
  XmToggleButtonSetState(toggle, False, True);
  Pump();
  EXPECT_FALSE(XtIsManaged(st()->toolbar));
  EXPECT_FALSE(Preference_GetBool(true, "pref.toolbar"));
  Widget top = nullptr;
  XtVaGetValues(st()->central[0], XmNtopWidget, &top, NULL);
  // The splash is attached below the toolbar, so hiding the toolbar has to reattach it to the menu
  // bar, and showing it again has to reverse that.
  EXPECT_EQ(top, st()->menuBar);
  XmToggleButtonSetState(toggle, True, True);
  Pump();
  EXPECT_TRUE(XtIsManaged(st()->toolbar));
  XtVaGetValues(st()->central[0], XmNtopWidget, &top, NULL);
  EXPECT_EQ(top, st()->toolbar);
}

}  // namespace

namespace {

TEST_F(GuiHostWindow, FitSizesTheGuestAreaToTheGuestScreen) {
  GuiHost_ShowVmOrSplash(true);  // the guest area, as when the machine is on
  Pump();
  struct Case {
    int guestWidth, guestHeight, areaWidth, areaHeight;
  };
  // A 640 by 480 guest gets an area 8 pixels larger each way, 648 by 488. A 1 by 1 guest gets 768
  // by 508 instead of 9 by 9, so small guests meet a lower bound.
  for (const Case c : {Case{640, 480, 648, 488}, Case{1, 1, 768, 508}}) {
    XtVaSetValues(st()->vm, XmNwidth, (Dimension)c.guestWidth, XmNheight, (Dimension)c.guestHeight, NULL);
    Pump();
    GX_Fit(nullptr, nullptr, nullptr);
    Pump();
    Dimension w = 0, h = 0;
    // Starting at -1 keeps a position that was never filled in from passing as the expected 0.
    Position x = -1, y = -1;
    XtVaGetValues(st()->scrolled, XmNwidth, &w, XmNheight, &h, NULL);
    XtVaGetValues(st()->vm, XmNx, &x, XmNy, &y, NULL);
    EXPECT_EQ(w, c.areaWidth) << c.guestWidth;
    EXPECT_EQ(h, c.areaHeight) << c.guestWidth;
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
  }
  // Puts the splash back, since the window outlives this test.
  GuiHost_ShowVmOrSplash(false);
  Pump();
}

}  // namespace
