// The toolbar's pictures, with the main window built in this process on an Xvfb of its
// own: the View menu's "Icons" entry switches every button between text and pictures, and
// what each button's window shows (read back pixel by pixel) is the picture of its state,
// armed while pressed and insensitive while off limits.
#include <gtest/gtest.h>

#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <X11/Shell.h>

#include <cstring>

#include "console/guihost.h"
#include "console/guiicons.h"
#include "console/guimenu.h"
#include "console/guipower.h"
#include "console/gxutil.h"
#include "guihost_fixture.h"
#include "foundation/log.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace {

using consoletest::LabelText;
using consoletest::WaitFor;

class Toolbar : public ::testing::Test {
 protected:
  static consoletest::Session s;

  static void SetUpTestSuite() {
    ASSERT_TRUE(s.Start());
    consoletest::UseSessionInProcess(s, "toolbar.log");
    Preference_Init();
    ASSERT_TRUE(consoletest::StartMainWindow());
  }
  static void TearDownTestSuite() { s.Stop(); }

  GuiHostState *st() { return GuiHost_State(); }
  Display *dpy() { return st()->display; }
  GXToolbarButton *Button(GuiHostToolbarSlot slot) { return st()->toolbarButtons[slot]; }

  void Pump() { consoletest::PumpMainWindow(); }
  // Pumps the console's events while waiting.
  bool PumpUntil(const std::function<bool()> &cond, double seconds = 10) {
    return WaitFor([&] {
      Pump();
      return cond();
    }, seconds);
  }

  // The widget's middle in root coordinates, as the server has the window.
  std::pair<int, int> Middle(Widget w) {
    Dimension width = 0, height = 0;
    XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, NULL);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy(), XtWindow(w), DefaultRootWindow(dpy()), width / 2, height / 2, &x, &y, &child);
    return {x, y};
  }
  void Pointer(Widget w, const std::string &then) {
    auto [x, y] = Middle(w);
    s.X("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " " + then);
  }
  bool Viewable(Widget w) {
    XWindowAttributes a;
    return XtIsRealized(w) && XGetWindowAttributes(dpy(), XtWindow(w), &a) && a.map_state == IsViewable;
  }

  // View > Icons, clicked as a user does.
  void ClickIcons() {
    Widget view = XtNameToWidget(st()->menuBar, "View");
    Widget icons = GuiHost_MenuItem("Icons");
    ASSERT_NE(view, nullptr);
    ASSERT_NE(icons, nullptr);
    bool posted = false;
    for (int attempt = 0; attempt < 3 && !posted; attempt++) {
      Pointer(view, "click 1");
      posted = PumpUntil([&] { return Viewable(XtParent(icons)); }, 5);
      if (!posted) s.X("xdotool key Escape");
    }
    ASSERT_TRUE(posted) << "the View menu did not open";
    Pointer(icons, "click 1");
    ASSERT_TRUE(PumpUntil([&] { return !Viewable(XtParent(icons)); }));
  }

  // Whether the window shows exactly the pixmap's pixels somewhere inside it.
  bool Shows(Widget w, Pixmap picture) {
    if (picture == None) return false;
    Pump();
    Window root;
    int px, py;
    unsigned pw, ph, border, depth;
    if (!XGetGeometry(dpy(), picture, &root, &px, &py, &pw, &ph, &border, &depth)) return false;
    Dimension width = 0, height = 0;
    XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, NULL);
    XImage *want = XGetImage(dpy(), picture, 0, 0, pw, ph, AllPlanes, ZPixmap);
    XImage *seen = XGetImage(dpy(), XtWindow(w), 0, 0, width, height, AllPlanes, ZPixmap);
    bool found = false;
    for (int oy = 0; want && seen && !found && oy + (int)ph <= (int)height; oy++) {
      for (int ox = 0; !found && ox + (int)pw <= (int)width; ox++) {
        bool same = true;
        for (int y = 0; same && y < (int)ph; y++) {
          for (int x = 0; same && x < (int)pw; x++) same = XGetPixel(want, x, y) == XGetPixel(seen, ox + x, oy + y);
        }
        found = same;
      }
    }
    if (want) XDestroyImage(want);
    if (seen) XDestroyImage(seen);
    return found;
  }
  bool ShowsPicture(GuiHostToolbarSlot slot, int state, int kind) {
    GXToolbarButton *b = Button(slot);
    return Shows(GX_ToolbarButtonWidget(b), b->pixmaps[state][kind]);
  }
  unsigned char LabelType(GuiHostToolbarSlot slot) {
    unsigned char type = 0;
    XtVaGetValues(GX_ToolbarButtonWidget(Button(slot)), XmNlabelType, &type, NULL);
    return type;
  }
  void Picture(const std::string &name) {
    Pump();
    int w = 0, h = 0;
    s.Screenshot(XtWindow(st()->toolbar), name, &w, &h);
  }
  void UsePictures(bool on) {
    XmToggleButtonSetState(GuiHost_MenuItem("Icons"), on, True);
    Pump();
  }
};
consoletest::Session Toolbar::s;

constexpr int kNormal = 0, kArmed = 1, kInsensitive = 2;

TEST_F(Toolbar, TheIconsEntrySwitchesEveryButtonToItsPictureAndBack) {
  Widget icons = GuiHost_MenuItem("Icons");
  ASSERT_NE(icons, nullptr);
  EXPECT_TRUE(XtIsSensitive(icons)) << "the entry is offered";
  EXPECT_FALSE(XmToggleButtonGetState(icons));
  // Off, with no configuration yet: only help may be pressed.
  GuiHost_SetConfigKnown(false);
  GuiHost_AppStateCallback(1, 0, GUI_STATE_NOT_SUSPENDED, nullptr);
  GuiHost_AppStateCallback(0, 0, GUI_STATE_OFF, nullptr);
  Pump();
  Dimension width = 0, height = 0;
  XtVaGetValues(st()->shell, XmNwidth, &width, XmNheight, &height, NULL);
  const GuiHostToolbarSlot shown[] = {GUIHOST_TOOL_POWER, GUIHOST_TOOL_RESET, GUIHOST_TOOL_FULLSCREEN,
                                      GUIHOST_TOOL_GRAB, GUIHOST_TOOL_HELP};
  for (GuiHostToolbarSlot slot : shown) EXPECT_EQ(LabelType(slot), XmSTRING) << slot;

  ClickIcons();
  EXPECT_TRUE(Preference_GetBool(false, "pref.toolbarIcons"));
  EXPECT_TRUE(XmToggleButtonGetState(icons));
  for (GuiHostToolbarSlot slot : shown) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(LabelType(slot), XmPIXMAP);
    bool sensitive = XtIsSensitive(GX_ToolbarButtonWidget(Button(slot)));
    EXPECT_EQ(sensitive, slot == GUIHOST_TOOL_HELP);
    EXPECT_TRUE(ShowsPicture(slot, 0, sensitive ? kNormal : kInsensitive));
    EXPECT_FALSE(ShowsPicture(slot, 0, sensitive ? kInsensitive : kNormal));
  }
  Picture("console_toolbar_pictures");
  Dimension width2 = 0, height2 = 0;
  XtVaGetValues(st()->shell, XmNwidth, &width2, XmNheight, &height2, NULL);
  EXPECT_EQ(width2, width);
  EXPECT_EQ(height2, height);
  EXPECT_TRUE(XtIsManaged(st()->toolbar));

  ClickIcons();
  EXPECT_FALSE(Preference_GetBool(true, "pref.toolbarIcons"));
  for (GuiHostToolbarSlot slot : shown) EXPECT_EQ(LabelType(slot), XmSTRING) << slot;
  EXPECT_EQ(LabelText(GX_ToolbarButtonWidget(Button(GUIHOST_TOOL_POWER))), "Power On");
  EXPECT_EQ(LabelText(GX_ToolbarButtonWidget(Button(GUIHOST_TOOL_HELP))), "Help");
}

// Power state changes turn the buttons: their pictures follow, per state, sensitivity
// and the press of the mouse.
TEST_F(Toolbar, PicturesFollowTheStateTheSensitivityAndThePress) {
  UsePictures(true);
  GuiHost_SetConfigKnown(true);
  GuiHost_SetQELType(4);  // the suspend button exists
  GuiHost_AppStateCallback(1, 0, GUI_STATE_NOT_SUSPENDED, nullptr);
  GuiHost_AppStateCallback(0, 0, GUI_STATE_OFF, nullptr);
  EXPECT_TRUE(ShowsPicture(GUIHOST_TOOL_POWER, 0, kNormal));
  EXPECT_TRUE(ShowsPicture(GUIHOST_TOOL_RESET, 0, kInsensitive));
  EXPECT_TRUE(ShowsPicture(GUIHOST_TOOL_SUSPEND, 0, kInsensitive));

  GuiHost_AppStateCallback(0, 0, GUI_STATE_ON, nullptr);
  EXPECT_EQ(GX_ToolbarButtonGetState(Button(GUIHOST_TOOL_POWER)), 1);
  EXPECT_TRUE(ShowsPicture(GUIHOST_TOOL_POWER, 1, kNormal)) << "the power-off picture";
  EXPECT_FALSE(ShowsPicture(GUIHOST_TOOL_POWER, 0, kNormal));
  EXPECT_TRUE(ShowsPicture(GUIHOST_TOOL_RESET, 0, kNormal));
  EXPECT_TRUE(ShowsPicture(GUIHOST_TOOL_SUSPEND, 0, kNormal));
  EXPECT_TRUE(ShowsPicture(GUIHOST_TOOL_GRAB, 0, kNormal));
  Picture("console_toolbar_pictures_on");

  // Held down, the grab button shows its armed picture; let go, its normal one again
  // (the grab it asks for goes nowhere: no display program runs here).
  Widget grab = GX_ToolbarButtonWidget(Button(GUIHOST_TOOL_GRAB));
  Pointer(grab, "mousedown 1");
  EXPECT_TRUE(PumpUntil([&] { return ShowsPicture(GUIHOST_TOOL_GRAB, 0, kArmed); }));
  EXPECT_FALSE(ShowsPicture(GUIHOST_TOOL_GRAB, 0, kNormal));
  s.X("xdotool mouseup 1");
  EXPECT_TRUE(PumpUntil([&] { return ShowsPicture(GUIHOST_TOOL_GRAB, 0, kNormal); }));

  // Suspended to disk and off: the suspend button turns to Resume, the power button is
  // off limits in its power-on state.
  GuiHost_AppStateCallback(1, 0, GUI_STATE_SUSPENDED, nullptr);
  GuiHost_AppStateCallback(0, 0, GUI_STATE_OFF, nullptr);
  EXPECT_EQ(GX_ToolbarButtonGetState(Button(GUIHOST_TOOL_SUSPEND)), 1);
  EXPECT_TRUE(ShowsPicture(GUIHOST_TOOL_SUSPEND, 1, kNormal)) << "the resume picture";
  EXPECT_TRUE(ShowsPicture(GUIHOST_TOOL_POWER, 0, kInsensitive));
  EXPECT_TRUE(ShowsPicture(GUIHOST_TOOL_GRAB, 0, kInsensitive));
  Picture("console_toolbar_pictures_suspended");

  // Back to text, the labels are those of the states the buttons are in.
  UsePictures(false);
  EXPECT_EQ(LabelText(GX_ToolbarButtonWidget(Button(GUIHOST_TOOL_SUSPEND))), "Resume");
  EXPECT_EQ(LabelText(GX_ToolbarButtonWidget(Button(GUIHOST_TOOL_POWER))), "Power On");
  GuiHost_AppStateCallback(1, 0, GUI_STATE_NOT_SUSPENDED, nullptr);
  GuiHost_AppStateCallback(0, 0, GUI_STATE_OFF, nullptr);
}

// A picture that cannot be made leaves its button with its text; the state that has one
// shows it.
TEST_F(Toolbar, AButtonWithoutItsPictureKeepsItsText) {
  static const char *const kBroken[] = {"this is no picture"};
  const GXToolbarImages *resume = GuiIcons_Toolbar(GUIHOST_TOOL_SUSPEND);
  const GXToolbarImages images[2] = {{kBroken, kBroken, kBroken}, resume[1]};
  Widget shell = XtVaAppCreateShell("spare", "Hvx", topLevelShellWidgetClass, dpy(), XmNallowShellResize, True, NULL);
  Widget row = XtVaCreateManagedWidget("row", xmRowColumnWidgetClass, shell, NULL);
  GXToolbarButton *b = GX_CreateToolbarButton(row, shell, "Zero", "tip zero", "One", "tip one", images, nullptr, nullptr);
  XtRealizeWidget(shell);
  ASSERT_TRUE(PumpUntil([&] { return Viewable(b->button); }));
  EXPECT_EQ(b->pixmaps[0][0], (Pixmap)None);
  ASSERT_NE(b->pixmaps[1][0], (Pixmap)None);
  GX_ToolbarButtonSwitchIcons(b);
  unsigned char type = 0;
  XtVaGetValues(b->button, XmNlabelType, &type, NULL);
  EXPECT_EQ(type, XmSTRING);
  EXPECT_EQ(LabelText(b->button), "Zero");
  GX_ToolbarButtonToggle(b);
  XtVaGetValues(b->button, XmNlabelType, &type, NULL);
  EXPECT_EQ(type, XmPIXMAP);
  EXPECT_TRUE(Shows(b->button, b->pixmaps[1][0]));
  EXPECT_EQ(LabelText(b->tooltip->label), "tip one");
  // A toolbar button lives as long as the window: the record stays, out of sight.
  static GXToolbarButton *kept = b;
  (void)kept;
  XtUnmapWidget(shell);
  Pump();
}

}  // namespace
