// The host reserved memory dialog, built in this process on an Xvfb of its own and used
// with the pointer as a user does: moving the slider clears "Use recommended value",
// setting it puts the slider back on the recommended value, Cancel (or the window's
// close) puts back what the dialog showed when it opened, and OK writes it. The "prefqel."
// values live with the QEL process; here a recording stand-in in the preference hooks
// holds them.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <Xm/MessageB.h>
#include <Xm/Scale.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <functional>
#include <map>

#include "console/guihost.h"
#include "console/guimemory.h"
#include "guihost_fixture.h"
#include "foundation/log.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace {

using consoletest::WaitFor;

// The QEL process's side of the "prefqel." keys: its values and the writes it got.
struct QELPreferences {
  std::map<std::string, int32_t> values;
  std::string writes;
} qel;

bool QELGetBool(bool defaultValue, const char *key) {
  auto it = qel.values.find(key);
  return it == qel.values.end() ? defaultValue : it->second != 0;
}
int32_t QELGetLong(int32_t defaultValue, const char *key) {
  auto it = qel.values.find(key);
  return it == qel.values.end() ? defaultValue : it->second;
}
void QELSetBool(bool value, const char *key) {
  qel.writes += std::string(key) + "=" + (value ? "TRUE" : "FALSE") + " ";
  qel.values[key] = value;
}
void QELSetLong(int32_t value, const char *key) {
  qel.writes += std::string(key) + "=" + std::to_string(value) + " ";
  qel.values[key] = value;
}

constexpr int kRecommended = 128;  // of 256 MB; the advice ranges over 32 to 204

class MemoryDialog : public ::testing::Test {
 protected:
  static consoletest::Session s;

  static void SetUpTestSuite() {
    ASSERT_TRUE(s.Start());
    s.WriteConfig("hostMem = \"256\"\n");
    consoletest::UseSessionInProcess(s, "memory.log");
    PreferenceHooks hooks = {};
    hooks.getBool = QELGetBool;
    hooks.getLong = QELGetLong;
    hooks.setBool = QELSetBool;
    hooks.setLong = QELSetLong;
    Preference_SetHooks(&hooks);
    Preference_Init();
    qel.values = {{"prefqel.checkReservedMemoryLimit", 0}};
    ASSERT_TRUE(consoletest::StartMainWindow());
  }
  static void TearDownTestSuite() {
    Preference_SetHooks(nullptr);
    s.Stop();
  }

  Display *dpy() { return GuiHost_State()->display; }
  Widget Dialog() { return XtNameToWidget(GuiHost_GetShell(), "memory"); }
  Widget Child(const char *path) { return XtNameToWidget(Dialog(), path); }
  Widget UseDefault() { return Child("newvm.rc.usedefault"); }
  Widget Slider() { return Child("newvm.rc.slider"); }
  Widget MemoryCheck() { return Child("newvm.rc.form.memorycheck"); }
  Widget ReservedCheck() { return Child("newvm.rc.form.reservedcheck"); }
  Widget Button(unsigned char which) { return XmMessageBoxGetChild(Child("newvm"), which); }
  int SliderValue() {
    int value = -1;
    XmScaleGetValue(Slider(), &value);
    return value;
  }
  void Pump() { consoletest::PumpMainWindow(); }
  bool Set(Widget toggle) { return XmToggleButtonGetState(toggle); }
  // The dialog's buttons are gadgets: they live in their parent's window.
  bool Viewable(Widget w) {
    XWindowAttributes a;
    return w && XtIsRealized(w) && XtIsManaged(w) && XGetWindowAttributes(dpy(), XtWindowOfObject(w), &a) &&
           a.map_state == IsViewable;
  }

  // Clicks the widget at (fx, fy) of its size.
  void Click(Widget w, double fx = 0.5, double fy = 0.5) {
    Dimension width = 0, height = 0;
    XtVaGetValues(w, XmNwidth, &width, XmNheight, &height, NULL);
    Position gx = 0, gy = 0;
    if (!XtIsWidget(w)) XtVaGetValues(w, XmNx, &gx, XmNy, &gy, NULL);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy(), XtWindowOfObject(w), DefaultRootWindow(dpy()), gx + (int)(width * fx),
                          gy + (int)(height * fy), &x, &y, &child);
    s.X("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  }
  // Clicks the slider's trough near one end: the slider moves a page that way.
  void Page(bool up) { Click(XtNameToWidget(Slider(), "Scrollbar"), up ? 0.97 : 0.03); }

  // Opens the dialog and runs the steps while it is up, one after the other, each until
  // it answers TRUE; the dialog must be closed by the last of them. FALSE when a step did
  // not come about within its time (the dialog is then cancelled).
  using Step = std::function<bool()>;
  bool Run(std::vector<Step> steps) {
    struct Script {
      MemoryDialog *test;
      std::vector<Step> steps;
      size_t at = 0;
      int ticks = 0;
      bool failed = false;
    } script{this, std::move(steps)};
    steps.clear();
    constexpr int kTicksPerStep = 200;  // of 25 ms
    auto tick = [](void *data) {
      Script *sc = static_cast<Script *>(data);
      if (sc->at >= sc->steps.size()) return;
      if (sc->steps[sc->at]()) {
        sc->at++;
        sc->ticks = 0;
      } else if (++sc->ticks > kTicksPerStep) {
        sc->failed = true;
        MemoryDialog *t = sc->test;
        ADD_FAILURE() << "step " << sc->at << " did not come about: recommended " << t->Set(t->UseDefault())
                      << ", slider " << t->SliderValue() << ", checks " << t->Set(t->MemoryCheck()) << " "
                      << t->Set(t->ReservedCheck());
        sc->at = sc->steps.size();
        XtCallCallbacks(sc->test->Button(XmDIALOG_CANCEL_BUTTON), XmNactivateCallback, nullptr);
      }
    };
    Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, tick, &script, POLL_REALTIME, 25000, 0);
    GX_Memory(nullptr, nullptr, nullptr);
    Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC, tick, &script, POLL_REALTIME);
    return !script.failed && script.at == script.steps.size();
  }
  static Step Do(std::function<void()> action) {
    return [action] {
      action();
      return true;
    };
  }
  // Sends the window manager's close to the dialog, as a click on its close box would.
  void Close() {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = XtWindow(Dialog());
    event.xclient.message_type = XInternAtom(dpy(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(dpy(), "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy(), XtWindow(Dialog()), False, NoEventMask, &event);
    XFlush(dpy());
  }
  void Picture(const std::string &name) {
    Pump();
    int w = 0, h = 0;
    s.Screenshot(XtWindow(Dialog()), name, &w, &h);
  }
  // Recommended value, both checks as the QEL process keeps them.
  bool ShowsWhatItOpenedWith() {
    return Set(UseDefault()) && SliderValue() == kRecommended && Set(MemoryCheck()) && !Set(ReservedCheck());
  }
  bool Opened() { return Dialog() && Viewable(Button(XmDIALOG_OK_BUTTON)); }
  std::string Writes(bool useDefault, int slider = 0) {
    std::string out = std::string("prefqel.useRecommendedLockedMemSize=") + (useDefault ? "TRUE " : "FALSE ");
    if (!useDefault) out += "prefqel.maxLockedMemSize=" + std::to_string(slider) + " ";
    return out + "prefqel.checkPhysicalHostMemoryLimit=TRUE prefqel.checkReservedMemoryLimit=FALSE ";
  }
};
consoletest::Session MemoryDialog::s;

TEST_F(MemoryDialog, CancelPutsBackWhatTheDialogShowedWhenItOpened) {
  qel.writes.clear();
  int moved = -1;
  ASSERT_TRUE(Run({
      [&] { return Opened() && ShowsWhatItOpenedWith(); },
      Do([&] { Page(true); }),
      // Moving the slider clears "Use recommended value".
      [&] { return SliderValue() > kRecommended && !Set(UseDefault()); },
      Do([&] { Click(UseDefault()); }),
      // Setting it puts the slider back on the recommended value.
      [&] { return Set(UseDefault()) && SliderValue() == kRecommended; },
      Do([&] { Page(false); }),
      [&] { return (moved = SliderValue()) < kRecommended && !Set(UseDefault()); },
      Do([&] { Click(Child("newvm.rc.form.button")); }),
      [&] { return Viewable(MemoryCheck()) && Viewable(ReservedCheck()); },
      Do([&] { Picture("console_memory_dialog_advanced"); }),
      Do([&] {
        Click(MemoryCheck());
        Click(ReservedCheck());
      }),
      [&] { return !Set(MemoryCheck()) && Set(ReservedCheck()); },
      Do([&] { Click(Button(XmDIALOG_CANCEL_BUTTON)); }),
  }));
  EXPECT_EQ(qel.writes, "");
  EXPECT_TRUE(Set(UseDefault()));
  EXPECT_EQ(SliderValue(), kRecommended);
  EXPECT_TRUE(Set(MemoryCheck()));
  EXPECT_FALSE(Set(ReservedCheck()));
  // Opened again it shows the same, and OK writes it.
  ASSERT_TRUE(Run({
      [&] { return Opened() && ShowsWhatItOpenedWith(); },
      Do([&] { Click(Button(XmDIALOG_OK_BUTTON)); }),
  }));
  EXPECT_EQ(qel.writes, Writes(true));
}

TEST_F(MemoryDialog, OkWritesTheSlidersValueOnceTheRecommendedOneIsLeft) {
  qel.writes.clear();
  int moved = -1;
  ASSERT_TRUE(Run({
      [&] { return Opened() && Set(UseDefault()); },
      Do([&] { Page(true); }),
      [&] { return (moved = SliderValue()) > kRecommended && !Set(UseDefault()); },
      Do([&] { Click(Button(XmDIALOG_OK_BUTTON)); }),
  }));
  EXPECT_EQ(qel.writes, Writes(false, moved));
  // Set and cleared again, the toggle leaves the slider on the recommended value.
  qel.writes.clear();
  ASSERT_TRUE(Run({
      [&] { return Opened() && !Set(UseDefault()) && SliderValue() == moved; },
      Do([&] { Click(UseDefault()); }),
      [&] { return Set(UseDefault()) && SliderValue() == kRecommended; },
      Do([&] { Click(UseDefault()); }),
      [&] { return !Set(UseDefault()) && SliderValue() == kRecommended; },
      Do([&] { Click(Button(XmDIALOG_OK_BUTTON)); }),
  }));
  EXPECT_EQ(qel.writes, Writes(false, kRecommended));
}

// Closed by the window manager, the dialog is cancelled: nothing is written and what it
// showed when it opened is back.
TEST_F(MemoryDialog, ClosingTheWindowIsACancel) {
  qel.writes.clear();
  bool useDefault = false;
  int value = -1;
  ASSERT_TRUE(Run({
      [&] {
        useDefault = Set(UseDefault());
        value = SliderValue();
        return Opened();
      },
      Do([&] { Click(UseDefault()); }),
      [&] { return Set(UseDefault()) != useDefault; },
      Do([&] { Page(true); }),
      [&] { return SliderValue() != value; },
      Do([&] { Close(); }),
  }));
  EXPECT_EQ(qel.writes, "");
  EXPECT_EQ(Set(UseDefault()), useDefault);
  EXPECT_EQ(SliderValue(), value);
  Pump();
  EXPECT_FALSE(Viewable(Child("newvm")));
}

}  // namespace
