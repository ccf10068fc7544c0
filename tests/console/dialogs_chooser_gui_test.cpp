// The file-name prompt and a chooser attached to a button, built in this process on an
// Xvfb of its own against the QEL stand-in that serves a directory tree: what the user
// types or picks on the server reaches the caller. The user is XTEST (xdotool), driven
// from a timer of our own poll loop while the dialogs run their modal loops.
#include <gtest/gtest.h>

#include <Xm/FileSB.h>
#include <Xm/PushB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/Xm.h>

#include <functional>

#include "console/guichooser.h"
#include "console/guiconnect.h"
#include "console/guihost.h"
#include "console/guiqueue.h"
#include "console/guisuper.h"
#include "guihost_fixture.h"
#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace {

using consoletest::Lines;
using consoletest::ReadFile;
using consoletest::WaitFor;

// What the user does, one step a tick: each step answers TRUE once it is done. After the
// time limit every dialog is closed, so a step that never comes true fails the test
// instead of leaving a modal loop running for ever.
struct Script {
  std::vector<std::function<bool()>> steps;
  size_t next = 0;
  int64_t deadline = 0;
  bool timedOut = false;
};
Script script;
constexpr int64_t kTickUS = 100000;
constexpr int64_t kScriptLimitUS = 20 * 1000000;

// The shells our dialogs hang under: the main window's and the test's own.
std::vector<Widget> roots;

Widget Find(const char *name) {
  for (Widget root : roots) {
    Widget w = XtNameToWidget(root, name);
    if (w) return w;
  }
  return nullptr;
}

void CloseEverything(void) {
  for (const char *name : {"*fileSelection", "*getfiledialog"}) {
    Widget w = Find(name);
    if (w && XtIsManaged(w)) XtUnmanageChild(w);
  }
}

void Tick(void *) {
  if (script.next >= script.steps.size() || script.timedOut) return;
  if (Hostinfo_SystemTimerUS() > script.deadline) {
    script.timedOut = true;
    CloseEverything();
    return;
  }
  if (script.steps[script.next]()) script.next++;
  Poll_CallbackRealTime(Tick, nullptr, kTickUS, false);
}

void Play(std::vector<std::function<bool()>> steps) {
  script = {};
  script.steps = std::move(steps);
  script.deadline = Hostinfo_SystemTimerUS() + kScriptLimitUS;
  Poll_CallbackRealTime(Tick, nullptr, kTickUS, false);
}

struct Picked {
  std::string path;
  int calls = 0;
};
void RecordPath(void *client, const char *path) {
  auto *p = static_cast<Picked *>(client);
  p->path = path ? path : "";
  p->calls++;
}

class ChooserCallers : public ::testing::Test {
 protected:
  static consoletest::Session s;
  static consoletest::Child qel;
  static std::string root;

  static void SetUpTestSuite() {
    ASSERT_TRUE(s.Start());
    setenv("HOME", s.home.c_str(), 1);
    setenv("DISPLAY", s.display.c_str(), 1);
    root = s.Path("server");
    for (const char *d : {"", "/vms", "/iso"}) mkdir((root + d).c_str(), 0755);
    for (const char *f : {"/vms/a.cfg", "/vms/b.cfg", "/iso/boot.iso"}) std::ofstream(root + f) << "x";

    Log_Init(s.Path("chooser.log").c_str(), nullptr, nullptr);
    Poll_Init();
    IPC_Init();
    GuiConsole_AddBinders();
    IPCCatalog_SetProgram(IPCCATALOG_PROGRAM_CONSOLE);
    IPCCatalog_Init();
    IPCThreadDesc self;
    IPC_InitThreadDesc(&self, "UI", IPC_THREAD_CONSOLE, IPC_ROLE_REMOTE_UI, nullptr);
    ASSERT_NE(IPC_DeclareThread(&self, true), nullptr);
    Preference_Init();
    ASSERT_TRUE(QELfer_Init());

    int fds[2], mks[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, mks), 0);
    int theirs = dup(fds[1]);  // without close-on-exec
    qel.pid = consoletest::Spawn({HALVEX_PYTHON, consoletest::kPeers + "/qel_local_ui.py", "--fd",
                                  std::to_string(theirs), "--mks-fd", std::to_string(mks[1]), "--browse-root",
                                  root, "--qel-record", s.Path("qel.jsonl")},
                                 {"PATH=/usr/bin:/bin", "HOME=" + s.home}, "", s.Path("qel.err"), {theirs, mks[1]});
    close(theirs);
    close(fds[1]);
    close(mks[0]);
    close(mks[1]);
    IPCConnection connection = IPC_MakeConnection(fds[0]);
    IPCThreadDesc desc;
    IPC_InitThreadDesc(&desc, "QEL", IPC_THREAD_QEL, IPC_ROLE_QEL, &connection);
    IPCThread *peer = IPC_DeclareThread(&desc, false);
    ASSERT_NE(peer, nullptr);
    GuiMain_AdoptQEL(peer);

    ASSERT_TRUE(consoletest::StartMainWindow());
    roots = {GuiHost_GetShell()};
    Gui_ChangeDirectory((root + "/vms").c_str());
  }
  static void TearDownTestSuite() {
    // Our end of the QEL peer goes with the process; the stand-in ends when it reads
    // the end of its stream, or here.
    GuiMain_ExpectQELEnd(true);
    qel.Stop();
    s.Stop();
  }

  // Steps of the user.
  static std::function<bool()> Shown(const char *className, unsigned long *window) {
    return [=] { return (*window = s.Window(className)) != 0; };
  }
  // The chooser has asked the QEL process for that many file listings in all.
  static std::function<bool()> Listed(size_t searches) {
    return [=] { return SearchesSoFar() >= searches; };
  }
  static std::function<bool()> Do(std::function<void()> action) {
    return [=] {
      action();
      return true;
    };
  }
  static void ClickWidget(Widget w) {
    if (!w) return;
    s.X("xdotool mousemove --window " + std::to_string(XtWindow(w)) + " 8 8 sleep 0.05 click 1");
  }
  // Clicks into a text (it takes the focus so), replaces what it holds when given a text,
  // and presses the key.
  static void TypeIn(Widget w, const std::string &text, const char *key) {
    if (!w) return;
    std::string window = std::to_string(XtWindow(w));
    s.X("xdotool mousemove --window " + window + " 20 10 sleep 0.05 click 1 sleep 0.1");
    if (!text.empty()) {
      // The click's own effect on the text shows only once we dispatch it: a margin of
      // further BackSpaces covers it.
      long length = XmIsTextField(w) ? (long)XmTextFieldGetLastPosition(w) : (long)XmTextGetLastPosition(w);
      s.X("xdotool key End key --delay 2 --repeat " + std::to_string(length + 64) + " BackSpace");
      s.X("xdotool type --delay 5 '" + text + "'");
    }
    s.X(std::string("xdotool key ") + key);
  }
  static Widget ChooserText() {
    Widget fs = Find("*fileSelection");
    return fs ? XmFileSelectionBoxGetChild(fs, XmDIALOG_TEXT) : nullptr;
  }
  static size_t SearchesSoFar() {
    size_t n = 0;
    for (const std::string &line : Lines(ReadFile(s.Path("qel.jsonl")))) {
      if (line.find("\"dir\": \"in\", \"id\": 631,") != std::string::npos) n++;
    }
    return n;
  }
};
consoletest::Session ChooserCallers::s;
consoletest::Child ChooserCallers::qel;
std::string ChooserCallers::root;

// The prompt's Choose... button browses the server; the chosen path lands in the field
// and OK hands it to the caller. Cancel hands nothing back.
TEST_F(ChooserCallers, TheFileNamePromptTakesAChosenServerPath) {
  static unsigned long prompt, chooser;
  static std::string title;
  size_t searches = SearchesSoFar();
  Play({
      Shown("getfilepopup", &prompt),
      Do([] { ClickWidget(Find("*getfilepopup*choose")); }),
      Shown("fileSelection_popup", &chooser),
      Listed(searches + 1),
      Do([] {
        int w, h;
        s.Screenshot(chooser, "dialog_prompt_chooser", &w, &h);
        TypeIn(ChooserText(), root + "/vms/b.cfg", "Return");
      }),
      [] { return s.Window("fileSelection_popup") == 0; },
      Do([] {
        int w, h;
        s.Screenshot(prompt, "dialog_file_name_prompt", &w, &h);
        title = s.Title(prompt);
        TypeIn(Find("*getfiledialog*text"), "", "Return");
      }),
  });
  char buffer[4096] = "unchanged";
  EXPECT_TRUE(GX_GetFileName("Device or file to use:", GuiHost_GetShell(), sizeof buffer, buffer));
  EXPECT_FALSE(script.timedOut) << "stuck at step " << script.next;
  EXPECT_EQ(std::string(buffer), root + "/vms/b.cfg");
  EXPECT_EQ(title, "Halvex Remote Console");

  Play({Shown("getfilepopup", &prompt), Do([] { TypeIn(Find("*getfiledialog*text"), "", "Escape"); })});
  strcpy(buffer, "unchanged");
  EXPECT_FALSE(GX_GetFileName("Device or file to use:", GuiHost_GetShell(), sizeof buffer, buffer));
  EXPECT_FALSE(script.timedOut) << "stuck at step " << script.next;
  EXPECT_STREQ(buffer, "unchanged");
}

// A chooser attached to a button opens on the button's callback with its title and any
// file type, and hands the chosen path to the setter; the closure goes with the button.
TEST_F(ChooserCallers, AnAttachedChooserHandsThePathToItsSetter) {
  Widget holder = XtVaAppCreateShell("holder", "Hvx", topLevelShellWidgetClass, GuiHost_State()->display, NULL);
  Widget button = XtVaCreateManagedWidget("pick", xmPushButtonWidgetClass, holder, XmNwidth, 120, XmNheight, 40,
                                          NULL);
  Picked picked;
  GX_AttachChooser(button, XmNactivateCallback, "Pick a disk", holder, RecordPath, &picked, XmFILE_ANY_TYPE);
  XtRealizeWidget(holder);
  roots.push_back(holder);
  static unsigned long chooser;
  static std::string title;
  static Widget target;
  target = button;
  size_t searches = SearchesSoFar();
  Play({
      [] { return s.Window("holder") != 0; },
      Do([] { ClickWidget(target); }),
      Shown("fileSelection_popup", &chooser),
      Listed(searches + 1),
      Do([] {
        title = s.Title(chooser);
        TypeIn(ChooserText(), root + "/iso/boot.iso", "Return");
      }),
  });
  int64_t deadline = Hostinfo_SystemTimerUS() + kScriptLimitUS + 1000000;
  while (picked.calls == 0 && !script.timedOut && Hostinfo_SystemTimerUS() < deadline) {
    Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  }
  EXPECT_FALSE(script.timedOut) << "stuck at step " << script.next;
  EXPECT_EQ(title, "Pick a disk");
  EXPECT_EQ(picked.calls, 1);
  EXPECT_EQ(picked.path, root + "/iso/boot.iso");
  roots.pop_back();
  XtDestroyWidget(holder);
  GuiHost_ProcessXEvents();
}

}  // namespace
