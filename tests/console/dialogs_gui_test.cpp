// The console's dialogs, the QEL process's dialog queue, the server file chooser, the
// browser launcher and every way the console ends, driven through the real program
// against the QEL stand-in (told what to send over its control socket) and the stand-in
// display program; a picture of each dialog kind goes under the build tree.
#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include <map>

#include "console_fixture.h"

namespace {

using consoletest::Lines;
using consoletest::ReadFile;
using consoletest::WaitFor;

// The console of the local set-up, with the kernel monitor device's stand-in.
const std::string kLocalConsole = std::string(HALVEX_BINARY_DIR) + "/tests/dialogs_local_helper";

// The Python of the X stand-ins: Debian's, which has the X library, when it is there.
std::string XPython() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : HALVEX_PYTHON; }

class DialogsGui : public ::testing::Test {
 protected:
  consoletest::Session s;
  unsigned long window = 0;

  void SetUp() override { ASSERT_TRUE(s.Start()) << "no Xvfb"; }
  void TearDown() override { s.Stop(); }

  void Launch(std::vector<std::string> daemonOptions = {}) {
    daemonOptions.insert(daemonOptions.end(), {"--control", s.Path("control")});
    s.StartDaemon(daemonOptions);
    StartConsole();
    ASSERT_TRUE(WaitFor([&] { return LogHas("Starting UI main loop.\n"); })) << s.Log();
    window = s.WaitWindow("halvex");
    ASSERT_NE(window, 0u);
  }
  // The console, with pathPrefix (when set) first in its PATH.
  std::string pathPrefix;
  void StartConsole() {
    if (pathPrefix.empty()) {
      s.StartConsole(s.LoginArgs());
      return;
    }
    std::vector<std::string> env = s.Environment();
    for (std::string &v : env) {
      if (v.rfind("PATH=", 0) == 0) v = "PATH=" + pathPrefix + ":" + v.substr(5);
    }
    std::vector<std::string> argv = {consoletest::kConsole};
    for (const std::string &a : s.LoginArgs()) argv.push_back(a);
    s.console.pid = consoletest::Spawn(argv, env, s.Path("console.out"), s.Path("console.err"));
    s.consolePid = s.console.pid;
  }
  // The local set-up: the console that a QEL process started ("-S"), with the QEL
  // process and its display program on descriptors 130 and 131 (both played by
  // qel_local_ui.py).
  void LaunchLocal(std::vector<std::string> qelOptions) {
    int qel[2], mks[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, qel), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, mks), 0);
    std::vector<std::string> argv = {HALVEX_PYTHON, consoletest::kPeers + "/qel_local_ui.py", "--fd",
                                     std::to_string(qel[1]), "--mks-fd", std::to_string(mks[1]), "--qel-record",
                                     s.Path("qel.jsonl"), "--mks-record", s.Path("mks.jsonl"), "--control",
                                     s.Path("control")};
    argv.insert(argv.end(), qelOptions.begin(), qelOptions.end());
    s.authd.pid = consoletest::Spawn(argv, {"PATH=/usr/bin:/bin", "HOME=" + s.home}, "", s.Path("authd.err"),
                                     {qel[1], mks[1]});
    close(qel[1]);
    close(mks[1]);
    ASSERT_EQ(dup2(qel[0], 130), 130);
    ASSERT_EQ(dup2(mks[0], 131), 131);
    close(qel[0]);
    close(mks[0]);
    // Started by a QEL process, the console logs only where it is told to.
    localLog = s.Path("local.log");
    s.console.pid = consoletest::Spawn({kLocalConsole, "-S", "-L", localLog}, s.Environment(),
                                       s.Path("console.out"), s.Path("console.err"), {130, 131});
    s.consolePid = s.console.pid;
    close(130);
    close(131);
    ASSERT_TRUE(WaitFor([&] { return LogHas("Starting UI main loop.\n"); })) << Log();
    window = s.WaitWindow("halvex");
    ASSERT_NE(window, 0u);
  }
  std::string localLog;
  std::string Log() { return localLog.empty() ? s.Log() : ReadFile(localLog); }
  bool LogHas(const std::string &text) { return Log().find(text) != std::string::npos; }

  void Send(int id, const std::string &json) { s.Control("send " + std::to_string(id) + " " + json); }

  // The values of every message of that id the stand-in got ("in"), replies or not.
  std::vector<std::string> Got(const std::string &file, int id, bool reply) {
    std::vector<std::string> out;
    std::string key = "\"dir\": \"in\", \"id\": " + std::to_string(id) + ",";
    for (const std::string &line : Lines(ReadFile(s.Path(file)))) {
      if (line.find(key) == std::string::npos) continue;
      if ((line.find("\"reply\": true") != std::string::npos) != reply) continue;
      size_t v = line.find("\"values\": ") + 10;
      out.push_back(line.substr(v, line.rfind('}') - v));
    }
    return out;
  }
  std::vector<std::string> QEL(int id, bool reply = false) { return Got("qel.jsonl", id, reply); }

  // Every viewable leaf window under w, with its place on the screen.
  using Leaf = consoletest::Leaf;
  std::vector<Leaf> Leaves(unsigned long w) { return consoletest::ViewableLeaves(s.x, w); }

  // The lowest row of viewable push buttons (exactly `count` leaf windows 20 to 60
  // pixels high around the same middle; a default button is taller) under a window,
  // left to right.
  std::vector<unsigned long> ButtonRow(unsigned long w, size_t count) {
    std::vector<Leaf> leaves;
    for (const Leaf &l : Leaves(w)) {
      if (l.height >= 20 && l.height <= 60 && l.width <= 300) leaves.push_back(l);
    }
    auto middle = [](const Leaf &l) { return l.y + l.height / 2; };
    std::sort(leaves.begin(), leaves.end(), [&](const Leaf &l, const Leaf &r) { return middle(l) < middle(r); });
    std::vector<unsigned long> best;
    for (size_t i = 0; i < leaves.size();) {
      size_t j = i + 1;
      while (j < leaves.size() && middle(leaves[j]) - middle(leaves[j - 1]) <= 3) j++;
      if (j - i == count) {
        std::vector<Leaf> row(leaves.begin() + (ptrdiff_t)i, leaves.begin() + (ptrdiff_t)j);
        std::sort(row.begin(), row.end(), [](const Leaf &l, const Leaf &r) { return l.x < r.x; });
        best.clear();
        for (const Leaf &l : row) best.push_back(l.window);
      }
      i = j;
    }
    return best;
  }

  // The open menu panes: viewable override-redirect windows on the root that hold
  // entries.
  std::vector<unsigned long> OpenMenus() {
    std::vector<unsigned long> out;
    Window root, up, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(s.x, DefaultRootWindow(s.x), &root, &up, &children, &n)) return out;
    for (unsigned int i = 0; i < n; i++) {
      XWindowAttributes a;
      if (XGetWindowAttributes(s.x, children[i], &a) && a.override_redirect && a.map_state == IsViewable &&
          !Leaves(children[i]).empty()) {
        out.push_back(children[i]);
      }
    }
    if (children) XFree(children);
    return out;
  }
  // Clicks the menu bar's cascade at that x and returns the pane it opens (0 when none).
  unsigned long OpenMenuAt(int x) {
    Click(window, x, 12);
    std::vector<unsigned long> open;
    WaitFor([&] { return (open = OpenMenus()).size() == 1; }, 10);
    return open.size() == 1 ? open[0] : 0;
  }
  // A pane's entries top to bottom, without its separators.
  std::vector<Leaf> MenuEntries(unsigned long menu) {
    std::vector<Leaf> entries;
    for (const Leaf &l : Leaves(menu)) {
      if (l.height >= 15) entries.push_back(l);
    }
    std::sort(entries.begin(), entries.end(), [](const Leaf &l, const Leaf &r) { return l.y < r.y; });
    return entries;
  }
  static constexpr int kFileMenuX = 20;
  static constexpr int kHelpMenuX = 746;

  // A browser command that writes each argument it gets as one line.
  std::string BrowserScript(const std::string &name, const std::string &record) {
    std::string script = s.Path(name);
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << record
                          << "'\n";
    chmod(script.c_str(), 0755);
    return script;
  }
  // The display program asked its two questions: it is up and reads what we send.
  bool DisplayProgramUp() {
    for (const std::string &line : Lines(ReadFile(s.Path("mks.jsonl")))) {
      if (line.find("\"id\": 411,") != std::string::npos && line.find("\"reply\": true") != std::string::npos) return true;
    }
    return false;
  }
  void Click(unsigned long w, int x = 8, int y = 8) {
    s.X("xdotool mousemove --window " + std::to_string(w) + " " + std::to_string(x) + " " + std::to_string(y) +
        " sleep 0.05 click 1");
  }
  void Picture(unsigned long w, const std::string &name) {
    int width = 0, height = 0;
    s.X("xdotool sleep 0.3");  // let the toolkit finish drawing the new window
    EXPECT_FALSE(s.Screenshot(w, name, &width, &height).empty()) << name;
  }
  bool Gone(const std::string &className) {
    return WaitFor([&] { return s.Window(className) == 0; }, 10);
  }
  void CloseByWindowManager(unsigned long w) {
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(s.x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(s.x, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(s.x, w, False, NoEventMask, &e);
    XFlush(s.x);
  }
};

// Each hook slot reached through the QEL process's relayed requests: the dialog shows,
// the button pressed through XTEST comes back as the reply.
TEST_F(DialogsGui, EachHookShowsItsDialogAndReturnsTheButtonPressed) {
  Launch();
  Send(420, R"([3, "msg.test.disk", "The disk is full."])");
  unsigned long box = s.WaitWindow("error_popup");
  ASSERT_NE(box, 0u);
  EXPECT_EQ(s.Title(box), "Halvex Remote Console Error");
  Picture(box, "dialog_error");
  s.PressReturn(box);
  ASSERT_TRUE(WaitFor([&] { return QEL(420, true).size() == 1; }));
  EXPECT_TRUE(Gone("error_popup"));

  // Paths pushed by the QEL process name the configuration in every title from now on.
  Send(370, R"(["/vm/a.cfg", "/vm/a-copy.cfg", "Alpha", null])");
  Send(423, R"([["Yes", "No", "Later"], "Keep the changes?"])");
  unsigned long question = s.WaitWindow("question_popup");
  ASSERT_NE(question, 0u);
  EXPECT_EQ(s.Title(question), "Halvex Remote Console Dialog (Alpha)");
  Picture(question, "dialog_question");
  std::vector<unsigned long> buttons = ButtonRow(question, 3);
  ASSERT_EQ(buttons.size(), 3u);
  Click(buttons[2]);
  ASSERT_TRUE(WaitFor([&] { return QEL(423, true).size() == 1; }));
  EXPECT_EQ(QEL(423, true)[0], "[2]");

  Send(425, R"(["Save often.", 1])");
  unsigned long hint = s.WaitWindow("hint_popup");
  ASSERT_NE(hint, 0u);
  EXPECT_EQ(s.Title(hint), "Halvex Remote Console Hint (Alpha)");
  Picture(hint, "dialog_hint");
  buttons = ButtonRow(hint, 2);
  ASSERT_EQ(buttons.size(), 2u);
  // Tick "never again" (the toggle below the buttons) and press Cancel.
  XWindowAttributes a;
  XGetWindowAttributes(s.x, buttons[0], &a);
  Window child;
  int bx, by;
  XTranslateCoordinates(s.x, buttons[0], hint, 0, 0, &bx, &by, &child);
  s.X("xdotool mousemove --window " + std::to_string(hint) + " " + std::to_string(40) + " " +
      std::to_string(by + a.height + 14) + " sleep 0.05 click 1");
  Click(buttons[1]);
  ASSERT_TRUE(WaitFor([&] { return QEL(425, true).size() == 1; }));
  EXPECT_EQ(QEL(425, true)[0], "[0, 1]");  // showAgain FALSE, Cancel

  // The same hint with OK only: Return answers 0 and showAgain stays.
  Send(425, R"(["Only OK here.", 0])");
  hint = s.WaitWindow("hint_popup");
  ASSERT_NE(hint, 0u);
  EXPECT_EQ(ButtonRow(hint, 2).size(), 0u);
  s.PressReturn(hint);
  ASSERT_TRUE(WaitFor([&] { return QEL(425, true).size() == 2; }));
  EXPECT_EQ(QEL(425, true)[1], "[1, 0]");

  Send(424, R"(["Copying the disk", -1, 1])");
  unsigned long progress = s.WaitWindow("status_popup");
  ASSERT_NE(progress, 0u);
  EXPECT_EQ(s.Title(progress), "Halvex Remote Console Status");
  Send(424, R"(["", 40, 1])");
  ASSERT_TRUE(WaitFor([&] { return QEL(424, true).size() == 2; }));
  Picture(progress, "dialog_progress");
  Send(424, R"(["", 20, 1])");
  Send(424, R"(["", 101, 1])");
  EXPECT_TRUE(Gone("status_popup"));
  Send(424, R"(["", 101, 1])");
  ASSERT_TRUE(WaitFor([&] { return LogHas("removing progress bar twice\n"); }));
  EXPECT_TRUE(LogHas("GX_Status: progress indicator is going backwards.\n"));
  EXPECT_TRUE(s.console.Running());
}

// A dialog the QEL process asks for is answered back with its sequence; it leaves the
// queue only when revoked, so the next one waits; a revoke closes a shown dialog.
TEST_F(DialogsGui, RemoteDialogsAreAnsweredQueuedAndRevoked) {
  Launch();
  Send(351, R"([2, 0, "Replace the disk?", ["Replace", "Keep"], 7])");
  unsigned long question = s.WaitWindow("question_popup");
  ASSERT_NE(question, 0u);
  std::vector<unsigned long> buttons = ButtonRow(question, 2);
  ASSERT_EQ(buttons.size(), 2u);
  Click(buttons[1]);
  ASSERT_TRUE(WaitFor([&] { return QEL(609).size() == 1; }));
  EXPECT_EQ(QEL(609)[0], "[7, 1, -1]");

  // Answered, not revoked: the next dialog waits behind it.
  Send(351, R"([0, 2, "The host is low on memory.", [], 8])");
  ASSERT_TRUE(WaitFor([&] { return LogHas("There are 2 dialogs in the queue.\n"); }));
  EXPECT_EQ(s.Window("warning_popup"), 0u);
  Send(352, "[7, 0, 0]");
  unsigned long warning = s.WaitWindow("warning_popup");
  ASSERT_NE(warning, 0u);
  Picture(warning, "dialog_warning");

  // Revoked while shown: it closes without an answer.
  Send(352, "[8, 0, 0]");
  EXPECT_TRUE(Gone("warning_popup"));
  Send(352, "[8, 0, 0]");
  ASSERT_TRUE(WaitFor([&] { return LogHas("Dialog sequence 8 is already gone.\n"); }));
  EXPECT_EQ(QEL(609).size(), 1u);

  // Home-page messages have their own box with the link button.
  Send(351, R"([0, 8, "A new version is out.", [], 9])");
  unsigned long link = s.WaitWindow("linkdialog_popup");
  ASSERT_NE(link, 0u);
  Picture(link, "dialog_homepage");
  Send(352, "[9, 0, 0]");
  EXPECT_TRUE(Gone("linkdialog_popup"));
}

// The QEL process's dialog for a server without a configured machine: each answer
// goes back as HUI_InitialDialogRecv.
TEST_F(DialogsGui, TheInitialDialogSendsTheUsersChoice) {
  Launch();
  Send(385, R"([["/vm/a.cfg", "/vm/b.cfg"]])");
  unsigned long dialog = s.WaitWindow("newvm");
  ASSERT_NE(dialog, 0u);
  EXPECT_EQ(s.Title(dialog), "Halvex Remote Console");
  Picture(dialog, "dialog_initial");
  // OK and Cancel of the box are gadgets (no windows of their own); Exit is ours.
  std::vector<unsigned long> exitButton = ButtonRow(dialog, 1);
  ASSERT_EQ(exitButton.size(), 1u);
  Click(exitButton[0]);
  ASSERT_TRUE(WaitFor([&] { return QEL(608).size() == 1; }));
  EXPECT_EQ(QEL(608)[0], "[-5]");
  EXPECT_TRUE(Gone("newvm"));

  // Return is OK, with the wizard chosen; Escape is Cancel.
  for (const char *key : {"Return", "Escape"}) {
    Send(385, R"([["/vm/c.cfg"]])");
    dialog = s.WaitWindow("newvm");
    ASSERT_NE(dialog, 0u);
    s.X("xdotool mousemove --window " + std::to_string(dialog) + " 200 20 sleep 0.1 key " + key);
    EXPECT_TRUE(Gone("newvm")) << key;
  }
  ASSERT_TRUE(WaitFor([&] { return QEL(608).size() == 3; }));
  EXPECT_EQ(QEL(608)[1], "[-2]");
  EXPECT_EQ(QEL(608)[2], "[-4]");

  Send(385, R"([[]])");
  ASSERT_NE(s.WaitWindow("newvm"), 0u);
  Send(384, "[]");
  EXPECT_TRUE(Gone("newvm"));
}

// Peer messages that must not end or confuse the console: each is refused with a log
// line and the console goes on.
TEST_F(DialogsGui, UnexpectedMessagesAreRefusedAndTheConsoleGoesOn) {
  Launch();
  struct Case {
    int id;
    const char *values;
    const char *log;
  } cases[] = {
      {393, R"([1, ["a", "b"]])", "GuiHost_FileBrowseDirDone outside a file search refused\n"},
      {394, R"([1, ["a"]])", "GuiHost_FileBrowseFileDone outside a file search refused\n"},
      {396, R"(["/vm/a.vmdk", 1, 134514000])", "GUI: Gui_SetFileExistence with unknown continuation 134514000 refused\n"},
      {397, R"(["/vm", 1, 0, 0])", "GUI: Gui_SetFreeSpace with unknown continuation 0 refused\n"},
      {351, R"([5, 0, "?", [], 3])", "GUI: remote dialog of unknown kind 5 refused\n"},
      {351, R"([2, 0, "No buttons?", [], 4])", "GUI: remote question 4 without buttons refused\n"},
      {358, "[41, 6]", "GUI: cannot remove status message id 41 tid 6\n"},
  };
  for (const Case &c : cases) {
    Send(c.id, c.values);
    EXPECT_TRUE(WaitFor([&] { return LogHas(c.log); }, 10)) << c.id << " " << c.values;
  }
  // The refused dialogs were answered "none", so the QEL process does not wait for ever.
  EXPECT_EQ(QEL(609), (std::vector<std::string>{"[3, -1, -1]", "[4, -1, -1]"}));
  EXPECT_TRUE(s.console.Running());
}

// The chooser lists the tree the stand-in serves and returns the chosen server path.
TEST_F(DialogsGui, TheFileChooserBrowsesTheServerAndReturnsThePath) {
  std::string root = s.Path("server");
  for (const char *d : {"", "/vms", "/vms/old", "/iso"}) mkdir((root + d).c_str(), 0755);
  for (const char *f : {"/vms/a.cfg", "/vms/b.cfg", "/vms/notes.txt"}) std::ofstream(root + f) << "x";
  Launch({"--browse-root", root});
  Send(389, "[\"" + root + "/vms\"]");
  Send(422, R"(["Open a configuration", "b.cfg"])");
  unsigned long chooser = s.WaitWindow("fileSelection_popup");
  ASSERT_NE(chooser, 0u);
  EXPECT_EQ(s.Title(chooser), "Open a configuration");
  ASSERT_TRUE(WaitFor([&] { return !QEL(631).empty(); }));
  EXPECT_EQ(QEL(630)[0], "[\"" + root + "/vms/\"]");
  EXPECT_EQ(QEL(631)[0], "[\"" + root + "/vms/\", \"*\"]");
  Picture(chooser, "dialog_file_chooser");
  // Return in the selection text (the directory shown and the suggestion) is OK.
  s.X("xdotool sleep 0.2 key Return");
  ASSERT_TRUE(WaitFor([&] { return QEL(422, true).size() == 1; }));
  EXPECT_EQ(QEL(422, true)[0], "[\"" + root + "/vms/b.cfg\"]");
  EXPECT_TRUE(Gone("fileSelection_popup"));
}

// The browser is the user's own preference, the URL one argument however it looks, and
// a help id opens our own page under the library directory.
TEST_F(DialogsGui, TheBrowserGetsThePagesURLAsOneArgument) {
  std::string script = BrowserScript("browser.sh", s.Path("urls"));
  s.WriteConfig("webBrowser = \"" + script + " --new %s\"\nlibdir = \"" + s.dir + "\"\n");
  // The server's configuration names another browser; it must not be the one run.
  Launch({"--config", "webBrowser=/bin/touch " + s.Path("server-browser-ran") + " %s"});
  std::string url = "http://example.test/a b?x=1&y='$(id)'";
  Send(365, "[\"http://example.test/a b?x=1&y='$(id)'\"]");
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(s.Path("urls"))).size() == 2; }));
  EXPECT_EQ(Lines(ReadFile(s.Path("urls"))), (std::vector<std::string>{"--new", url}));
  Send(366, R"(["console"])");
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(s.Path("urls"))).size() == 4; }));
  EXPECT_EQ(Lines(ReadFile(s.Path("urls")))[3], "file:" + s.dir + "/help/console.html");
  // The Help menu's first entry opens the first page of our help.
  s.X("xdotool mousemove --window " + std::to_string(window) + " 746 12 click 1 sleep 0.3 key Return");
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(s.Path("urls"))).size() == 6; }));
  EXPECT_EQ(Lines(ReadFile(s.Path("urls")))[5], "file:" + s.dir + "/help/index.html");
  Send(366, R"(["no.such.help"])");
  unsigned long box = s.WaitWindow("error_popup");
  ASSERT_NE(box, 0u);
  s.PressReturn(box);
  EXPECT_TRUE(LogHas("Cannot find help for id `no.such.help'."));
  EXPECT_NE(access(s.Path("server-browser-ran").c_str(), F_OK), 0);
}

// The window manager's close walks the exit: the QEL process is asked, its
// GuiMain_DoExit ends the console, the display program is told to expect it first.
TEST_F(DialogsGui, CloseByTheWindowManagerWalksTheExitAndEndsWithZero) {
  Launch();
  // A display program still starting would find the console gone before it read a word.
  ASSERT_TRUE(WaitFor([&] { return DisplayProgramUp(); })) << ReadFile(s.Path("mks.jsonl"));
  CloseByWindowManager(window);
  EXPECT_EQ(s.console.WaitExit(), 0);
  EXPECT_EQ(QEL(592).size(), 1u);
  std::string mks;
  EXPECT_TRUE(WaitFor([&] { return (mks = ReadFile(s.Path("mks.jsonl"))).find("\"id\": 283,") != std::string::npos; }));
  size_t expect = mks.find("\"id\": 282, \"name\": \"MKSMain_SetExpectUIToDie\"");
  ASSERT_NE(expect, std::string::npos);
  EXPECT_LT(expect, mks.find("\"id\": 283, \"name\": \"MKSMain_DoExit\""));
  EXPECT_TRUE(LogHas("Remote UI exit.\n"));
}

// A QEL process that never answers the exit request does not keep the console.
TEST_F(DialogsGui, AnUnansweredExitRequestEndsAfterItsTimeout) {
  Launch({"--no-exit-answer", "--config", "gui.exitTimeout=1"});
  CloseByWindowManager(window);
  EXPECT_EQ(s.console.WaitExit(), 0);
  EXPECT_TRUE(LogHas("did not end the console within 1 s"));
}

TEST_F(DialogsGui, TheDisplayProgramEndingUnexpectedlyEndsTheConsoleWithOne) {
  s.extraEnv = {"HALVEX_MKS_ACTION=exit"};
  s.StartDaemon({"--control", s.Path("control")});
  s.StartConsole(s.LoginArgs());
  EXPECT_EQ(s.console.WaitExit(), 1);
  EXPECT_TRUE(LogHas("UI: Thread MKS exited unexpectedly.\n"));
}

// Losing the QEL process withdraws its dialogs, tells the user and ends non-zero.
TEST_F(DialogsGui, LosingTheQELProcessShowsTheLossAndEndsNonZero) {
  Launch();
  Send(351, R"([2, 0, "Still there?", ["Yes", "No"], 11])");
  ASSERT_NE(s.WaitWindow("question_popup"), 0u);
  s.Control("close");
  unsigned long info = s.WaitWindow("info_popup");
  ASSERT_NE(info, 0u);
  EXPECT_EQ(s.Window("question_popup"), 0u);
  Picture(info, "dialog_qel_lost");
  EXPECT_TRUE(LogHas("UI: Thread QEL exited unexpectedly.\n"));
  s.PressReturn(info);
  EXPECT_EQ(s.console.WaitExit(), 1);
}

TEST_F(DialogsGui, TheServerDisplayProgramsLossShowsTheMessageAndEndsNonZero) {
  s.extraEnv = {"HALVEX_MKS_ACTION=servergone"};
  Launch();
  unsigned long info = s.WaitWindow("info_popup");
  ASSERT_NE(info, 0u);
  ASSERT_TRUE(WaitFor([&] { return LogHas("MKS: The connection with the remote virtual machine"); }));
  s.PressReturn(info);
  EXPECT_EQ(s.console.WaitExit(), 1);
}

// Help's entries of a server of type 1: the product and support pages open in the
// user's browser, and the about box shows the server's product and version (two rows:
// a name and a value label each, beside the logo, above the notice, separator and OK).
TEST_F(DialogsGui, TheHelpMenuOpensTheProductAndSupportPagesAndTheAboutBox) {
  std::string script = BrowserScript("browser.sh", s.Path("urls"));
  s.WriteConfig("webBrowser = \"" + script + " %s\"\nurl.webHost = \"www.example.test\"\n");
  Launch({"--server-product", "Halvex Server", "--server-version", "2.1 build-77"});
  struct Page {
    size_t entry;
    const char *url;
  } pages[] = {
      {1, "http://www.example.test/products"},
      {2, "http://www.example.test/forms/tessaly/support.cfm"},
  };
  std::vector<Leaf> entries;
  for (const Page &p : pages) {
    unsigned long menu = OpenMenuAt(kHelpMenuX);
    ASSERT_NE(menu, 0u);
    // Product Information and Technical Support are offered to this type of server.
    ASSERT_TRUE(WaitFor([&] { return (entries = MenuEntries(menu)).size() == 4; }, 5)) << entries.size();
    Click(entries[p.entry].window);
    ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(s.Path("urls"))).size() == p.entry; })) << p.url;
    EXPECT_EQ(Lines(ReadFile(s.Path("urls"))).back(), p.url);
  }
  unsigned long menu = OpenMenuAt(kHelpMenuX);
  ASSERT_NE(menu, 0u);
  entries = MenuEntries(menu);
  ASSERT_EQ(entries.size(), 4u);
  Click(entries[3].window);
  unsigned long about = s.WaitWindow("about_popup");
  ASSERT_NE(about, 0u);
  EXPECT_EQ(s.Title(about), "About Halvex Remote Console");
  EXPECT_EQ(QEL(1).size(), 1u);
  Picture(about, "dialog_about");
  std::vector<Leaf> leaves = Leaves(about);
  EXPECT_EQ(leaves.size(), 2u * 2 + 4);
  // The logo (top left) opens the home page; OK (lowest) closes the box.
  std::sort(leaves.begin(), leaves.end(), [](const Leaf &l, const Leaf &r) {
    return l.y != r.y ? l.y < r.y : l.x < r.x;
  });
  Click(leaves.front().window);
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(s.Path("urls"))).size() == 3; }));
  EXPECT_EQ(Lines(ReadFile(s.Path("urls"))).back(), "http://www.example.test");
  Click(leaves.back().window);
  EXPECT_TRUE(Gone("about_popup"));
  EXPECT_TRUE(s.console.Running());
}

// A server of type 2 does not offer its product and support pages; the about box puts
// our own product and version above what the server tells (here only its version).
TEST_F(DialogsGui, TheAboutBoxOfARemoteConsoleOfType2ShowsOurRowsAboveTheServers) {
  Launch({"--qel-type", "2", "--server-version", "2.1 build-77"});
  unsigned long menu = OpenMenuAt(kHelpMenuX);
  ASSERT_NE(menu, 0u);
  std::vector<Leaf> entries;
  ASSERT_TRUE(WaitFor([&] { return (entries = MenuEntries(menu)).size() == 2; }, 5)) << entries.size();
  Click(entries[1].window);
  unsigned long about = s.WaitWindow("about_popup");
  ASSERT_NE(about, 0u);
  Picture(about, "dialog_about_type2");
  // Remote UI Product, Remote UI Version and Server Version; no Server Product.
  EXPECT_EQ(Leaves(about).size(), 3u * 2 + 4);
  CloseByWindowManager(about);
  EXPECT_TRUE(Gone("about_popup"));
}

// A post that arrives while a menu is open closes the menu first, so the message box
// gets the keyboard; so does a post from a menu entry's own command.
TEST_F(DialogsGui, AMenuOpenWhenAPostArrivesIsClosedFirst) {
  s.WriteConfig("tag.help = \"\"\n");
  Launch();
  ASSERT_NE(OpenMenuAt(kFileMenuX), 0u);
  Send(420, R"([0, "msg.test.menu", "Look here."])");
  unsigned long box = s.WaitWindow("info_popup");
  ASSERT_NE(box, 0u);
  EXPECT_TRUE(WaitFor([&] { return OpenMenus().empty(); }, 5));
  Picture(box, "dialog_after_menu");
  s.PressReturn(box);
  ASSERT_TRUE(WaitFor([&] { return QEL(420, true).size() == 1; }));
  EXPECT_TRUE(Gone("info_popup"));

  // Help > Help without a page for its id posts the error from inside the entry's command.
  unsigned long menu = OpenMenuAt(kHelpMenuX);
  ASSERT_NE(menu, 0u);
  Click(MenuEntries(menu).at(0).window);
  box = s.WaitWindow("error_popup");
  ASSERT_NE(box, 0u);
  EXPECT_TRUE(WaitFor([&] { return OpenMenus().empty(); }, 5));
  s.PressReturn(box);
  EXPECT_TRUE(Gone("error_popup"));
  EXPECT_TRUE(LogHas("Cannot find help for id `help'."));
  EXPECT_TRUE(s.console.Running());
}

// File "Save As": the chooser starts at the configuration's Save As suggestion on the
// server, and the chosen path goes back to the QEL process to save there.
TEST_F(DialogsGui, SaveAsChoosesAServerPathAndSavesThere) {
  std::string root = s.Path("server");
  for (const char *d : {"", "/vms"}) mkdir((root + d).c_str(), 0755);
  std::ofstream(root + "/vms/a.cfg") << "x";
  Launch({"--browse-root", root});
  Send(370, "[\"" + root + "/vms/a.cfg\", \"" + root + "/vms/a-copy.cfg\", \"Alpha\", null]");
  Send(389, "[\"" + root + "/vms\"]");
  ASSERT_TRUE(WaitFor([&] { return LogHas("Config file: " + root + "/vms/a.cfg\n"); }));
  unsigned long menu = OpenMenuAt(kFileMenuX);
  ASSERT_NE(menu, 0u);
  // Open, Open Recent, Save, Save As, Exit.
  std::vector<Leaf> entries = MenuEntries(menu);
  ASSERT_EQ(entries.size(), 5u);
  Click(entries[3].window);
  unsigned long chooser = s.WaitWindow("fileSelection_popup");
  ASSERT_NE(chooser, 0u);
  EXPECT_EQ(s.Title(chooser), "Save As...");
  ASSERT_TRUE(WaitFor([&] { return !QEL(631).empty(); }));
  Picture(chooser, "dialog_save_as");
  s.PressReturn(chooser);
  ASSERT_TRUE(WaitFor([&] { return QEL(533).size() == 1; }));
  EXPECT_EQ(QEL(533)[0], "[\"" + root + "/vms/a-copy.cfg\", 0]");
  EXPECT_TRUE(Gone("fileSelection_popup"));
}

// The default browser is driven through the window of a running one: the console finds
// the window, takes its lock, sends the command and reads the answer. A browser that
// refuses, answers nonsense or does not answer in time is reported and a new one is
// started; without any browser window a new one is started at once. The new one gets
// the URL as one argument.
TEST_F(DialogsGui, TheRunningBrowserIsDrivenThroughItsWindowElseANewOneStarts) {
  std::string bin = s.Path("bin");
  mkdir(bin.c_str(), 0755);
  std::string started = s.Path("started");
  std::ofstream(bin + "/netscape") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << started
                                   << "'\necho -- >> '" << started << "'\n";
  chmod((bin + "/netscape").c_str(), 0755);
  s.WriteConfig("browser.timeout = 1\n");
  pathPrefix = bin;
  Launch();
  struct Case {
    const char *what;
    std::vector<std::string> browser;  // browser_window.py's options
    bool window;
    bool unlocks;   // the console gives the lock back
    bool failure;   // reported, then a new browser started
  } cases[] = {
      {"answered", {"--response", "200 executed"}, true, true, false},
      {"a progress line first", {"--response", "101 loading", "--response", "200 done"}, true, true, false},
      {"a lock left by another", {"--held-lock", "pid1@elsewhere", "--response", "200 done"}, true, true, false},
      {"refused", {"--response", "500 refused"}, true, true, true},
      {"too short to be an answer", {"--response", "200"}, true, false, true},
      {"no answer in time", {}, true, true, true},
      {"no browser window", {}, false, false, false},
  };
  int newBrowsers = 0, reports = 0;
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    std::string record = s.Path("browser" + std::to_string(i)), ready = record + ".ready";
    consoletest::Child browser;
    if (c.window) {
      std::vector<std::string> argv = {XPython(), consoletest::kPeers + "/browser_window.py", "--display",
                                       s.display, "--record", record, "--ready", ready};
      argv.insert(argv.end(), c.browser.begin(), c.browser.end());
      browser.pid = consoletest::Spawn(argv, {"PATH=/usr/bin:/bin"}, "", s.Path("browser.err"));
      ASSERT_TRUE(WaitFor([&] { return access(ready.c_str(), F_OK) == 0; }));
    }
    std::string url = "http://example.test/page" + std::to_string(i) + "?a='b c'&d=$HOME";
    Send(365, "[\"" + url + "\"]");
    if (c.window) {
      ASSERT_TRUE(WaitFor([&] { return !Lines(ReadFile(record)).empty(); }));
      std::string line = Lines(ReadFile(record))[0];
      EXPECT_NE(line.find("\"command\": \"openURL(" + url + ", halvex-window, raise)\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"lock\": \"pid" + std::to_string(s.consolePid) + "@"), std::string::npos) << line;
    }
    if (c.failure) {
      unsigned long box = s.WaitWindow("error_popup");
      ASSERT_NE(box, 0u);
      reports++;
      s.PressReturn(box);
      EXPECT_TRUE(Gone("error_popup"));
    }
    if (c.unlocks) {
      EXPECT_TRUE(WaitFor([&] { return ReadFile(record).find("{\"unlocked\": true}") != std::string::npos; }));
    }
    if (c.failure || !c.window) {
      newBrowsers++;
      std::vector<std::string> lines;
      ASSERT_TRUE(WaitFor([&] {
        lines = Lines(ReadFile(started));
        return std::count(lines.begin(), lines.end(), "--") == newBrowsers;
      }));
      EXPECT_EQ(lines[lines.size() - 2], url);
      EXPECT_EQ(lines.size(), 2u * (size_t)newBrowsers);  // one argument each
    }
    browser.Stop();
  }
  std::vector<std::string> lines = Lines(ReadFile(started));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "--"), newBrowsers);
  size_t at = 0;
  int logged = 0;
  std::string log = s.Log();
  while ((at = log.find("Failure controlling running netscape.", at)) != std::string::npos) logged++, at++;
  EXPECT_EQ(logged, reports);
  EXPECT_TRUE(s.console.Running());
}

// The local set-up leaves a running guest only after the user said so: Cancel keeps the
// console and asks nothing; OK asks the QEL process, which ends the console.
TEST_F(DialogsGui, TheLocalSetUpAsksBeforeItLeavesARunningGuest) {
  ASSERT_NO_FATAL_FAILURE(LaunchLocal({"--app-state", "0=1872"}));
  for (size_t press : {1u, 0u}) {  // Cancel, then OK
    CloseByWindowManager(window);
    unsigned long hint = s.WaitWindow("hint_popup");
    ASSERT_NE(hint, 0u) << Log();
    EXPECT_TRUE(QEL(586).empty());
    std::vector<unsigned long> buttons = ButtonRow(hint, 2);
    ASSERT_EQ(buttons.size(), 2u);
    if (press == 1) {
      Picture(hint, "dialog_exit_hint");
      // The whole text shows, wrapped: three lines of dark pixels above the buttons, left
      // of the scroll bar.
      int width = 0, height = 0;
      std::vector<uint8_t> rgb = s.Screenshot(hint, "dialog_exit_hint", &width, &height);
      int hx, hy, bx, by;
      Window child;
      XTranslateCoordinates(s.x, hint, DefaultRootWindow(s.x), 0, 0, &hx, &hy, &child);
      XTranslateCoordinates(s.x, buttons[0], DefaultRootWindow(s.x), 0, 0, &bx, &by, &child);
      int lines = 0;
      bool inLine = false;
      for (int y = 0; y < by - hy - 10 && y < height; y++) {
        bool dark = false;
        for (int x = 10; x < width * 4 / 5 && !dark; x++) {
          const uint8_t *p = &rgb[((size_t)y * width + x) * 3];
          dark = p[0] < 0x40 && p[1] < 0x40 && p[2] < 0x40;
        }
        if (dark && !inLine) lines++;
        inLine = dark;
      }
      EXPECT_EQ(lines, 3);
    }
    Click(buttons[press]);
    EXPECT_TRUE(Gone("hint_popup"));
  }
  EXPECT_EQ(s.console.WaitExit(), 0);
  EXPECT_EQ(QEL(586).size(), 1u);
  EXPECT_TRUE(LogHas("Local UI exit.\n"));
}

// With the guest off there is nothing to warn about: the exit goes straight on.
TEST_F(DialogsGui, TheLocalSetUpLeavesAGuestThatIsOffWithoutAsking) {
  ASSERT_NO_FATAL_FAILURE(LaunchLocal({}));
  CloseByWindowManager(window);
  EXPECT_EQ(s.console.WaitExit(), 0);
  EXPECT_EQ(QEL(586).size(), 1u);
  EXPECT_FALSE(LogHas("hint.gui.exit"));
  EXPECT_TRUE(LogHas("Local UI exit.\n"));
}

}  // namespace
