// The serial and parallel port pages of the real console's editor against the QEL stand-in:
// what the stand-in's configuration shows, the exact change dictionary that the user's edits
// send, the parallel port's rule that a file is never bidirectional, the texts posted for
// stored values the pages refuse, and the ports of a running machine left as they are.
#include <sys/utsname.h>

#include <cstdio>

#include "editor_fixture.h"

namespace {

using consoletest::ReadFile;
using consoletest::WaitFor;
using editortest::EditorGui;
using namespace std::string_literals;

class PortPages : public EditorGui {
 protected:
  // Outline entries counted from its end (Misc is 0).
  enum { kLPT2 = 5, kLPT1 = 6, kCOM4 = 8, kCOM3 = 9, kCOM2 = 10, kCOM1 = 11 };
  // Panel rows: the serial panel spaces its rows wider than the parallel one.
  static constexpr int kTypeX = 411, kTypeY = 71, kPathX = 350, kChooseX = 540;
  static constexpr int kSerialPathY = 118, kSerialStartY = 175;
  static constexpr int kParallelPathY = 110, kBidirectionalY = 155, kParallelStartY = 191;
  static constexpr int kToggleX = 254, kInstallX = 278, kRemoveX = 602, kButtonsY = 447;

  void Port(int fromEnd) { EntryFromEnd(fromEnd, 110); }
  // Moves the type list's selection one row up or down, as the keyboard does.
  void TypeStep(const char *key) {
    Click(kTypeX, kTypeY);
    s.X("xdotool key Escape sleep 0.2 key "s + key + " sleep 0.3");
  }
  // Types a path into the port's name box and chooses it with Return.
  void Path(int y, const std::string &text) {
    Field(kPathX, y, text);
    s.X("xdotool key Return sleep 0.2");
  }
  void NothingSentAfterOK() {
    Button(kOK);
    ASSERT_TRUE(WaitFor([&] { return !EditorShown(); }));
    s.X("xdotool sleep 0.5");
    EXPECT_TRUE(Changes().empty()) << Changes()[0];
  }
  size_t LogCount(const std::string &text) {
    std::string log = s.Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  }
  static bool HostDrivesParallelBothWays() {
    struct utsname u;
    int major = 0, minor = 0;
    if (uname(&u) != 0 || sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 2 || (major == 2 && minor > 1);
  }
};

TEST_F(PortPages, SerialPortsShowTheStoredValuesAndSendOnlyWhatTheUserChanged) {
  Start({"serial0.present=TRUE", "serial0.fileType=tty", "serial0.fileName=/dev/ttyS0", "serial2.present=TRUE",
         "serial2.fileType=FILE", "serial2.fileName=/var/log/com3"});
  Port(kCOM1);
  Picture("configeditor_serial");
  TypeStep("Up");  // read as "TTY", the last row: one up is "file"
  Path(kSerialPathY, "/tmp/com1.log");
  Click(kToggleX, kSerialStartY);
  Port(kCOM2);
  Click(kInstallX, kButtonsY);
  Picture("configeditor_serial_installed");
  // Read without regard to case as "file": one row up is "device", a change.
  Port(kCOM3);
  TypeStep("Up");
  Click(kRemoveX, kButtonsY);
  EXPECT_TRUE(Changes().empty()) << "nothing is sent before OK";
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  std::string dict = "serial0.fileType\0file\0serial0.fileName\0/tmp/com1.log\0serial0.startConnected\0false\0"
                     "serial1.present\0true\0serial2.present\0false\0serial2.fileType\0device\0"s;
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex(dict) + "\""});
}

TEST_F(PortPages, TheServerFileChooserPutsItsPathIntoThePort) {
  std::string root = s.Path("server");
  mkdir(root.c_str(), 0755);
  Start({"serial3.present=TRUE"}, {"--browse-root", root});
  Port(kCOM4);
  Click(kChooseX, kSerialPathY);
  unsigned long chooser = s.WaitWindow("fileSelection_popup");
  ASSERT_NE(chooser, 0u);
  // The selection field, emptied, then the server path; Return is the chooser's OK.
  s.X("xdotool sleep 0.3 mousemove --window " + std::to_string(chooser) +
      " 200 358 click 1 key End key --delay 1 --repeat 120 BackSpace type '/srv/serial; touch x'");
  s.X("xdotool key Return");
  ASSERT_TRUE(WaitFor([&] { return s.Window("fileSelection_popup") == 0; }));
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex("serial3.fileName\0/srv/serial; touch x\0"s) + "\""});
}

TEST_F(PortPages, ParallelPortsReadTheOlderPresenceKeyAndAFileIsNeverBidirectional) {
  Start({"parallel0.present=TRUE", "parallel1.devicePresent=TRUE", "parallel1.fileName=/dev/parport0"});
  Port(kLPT1);
  Picture("configeditor_parallel");
  // To a file: the port stops being bidirectional, and the toggle cannot set it again.
  TypeStep("Down");
  Click(kToggleX, kBidirectionalY);
  Picture("configeditor_parallel_file");
  // Installed through the older key alone: Remove acts, and writes the key of today.
  Port(kLPT2);
  Click(kToggleX, kBidirectionalY);
  Click(kRemoveX, kButtonsY);
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  // Without a stored value the port is bidirectional on a host from 2.2 on.
  std::string flipped = HostDrivesParallelBothWays() ? "false" : "true";
  std::string dict = "parallel0.fileType\0file\0parallel0.bidirectional\0false\0parallel1.present\0false\0"
                     "parallel1.bidirectional\0"s +
                     flipped + '\0';
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex(dict) + "\""});
}

TEST_F(PortPages, StoredValuesThePagesRefuseArePostedWithTheirTextsAndNotRewritten) {
  Start({"serial3.present=TRUE", "serial3.fileType=modem%s%n", "parallel0.present=TRUE", "parallel0.fileType=file",
         "parallel0.bidirectional=TRUE"},
        {}, false);
  OpenMenu();
  // Both are posted while the pages are made, before the editor shows.
  ASSERT_TRUE(Answer("error_popup"));
  ASSERT_TRUE(Answer("error_popup"));
  editor = s.WaitWindow("config_popup", 10);
  ASSERT_NE(editor, 0u);
  const std::string typeText = "msg.gx_serial.type\nUnknown serial type modem%s%n.\n";
  const std::string conflictText =
      "msg.gx_parallel.conflict\nError in configuration file: device parallel0 is\nbidirectional yet connected to a file.\n";
  EXPECT_EQ(LogCount(typeText), 1u) << s.Log();
  EXPECT_EQ(LogCount(conflictText), 1u);
  // The conflict is resolved by leaving "file" and coming back: bidirectional is cleared.
  Port(kLPT1);
  TypeStep("Up");
  TypeStep("Down");
  Port(kCOM4);
  Picture("configeditor_serial_unknown_type");
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  EXPECT_EQ(Changes(), std::vector<std::string>{
                           "7, \"" + Hex("parallel0.fileType\0file\0parallel0.bidirectional\0false\0"s) + "\""});
  // Cancel reads every port again: the unknown type is posted again, the conflict is gone.
  editor = 0;
  Open();
  Button(kCancel);
  ASSERT_TRUE(Answer("error_popup"));
  EXPECT_TRUE(WaitFor([&] { return LogCount(typeText) == 2; }));
  EXPECT_EQ(LogCount(conflictText), 1u);
  EXPECT_EQ(Changes().size(), 1u);
}

TEST_F(PortPages, APoweredOnMachineKeepsItsPortsUntilItIsPoweredOff) {
  Start({"serial0.present=TRUE", "parallel0.present=TRUE"}, {"--app-state", "0=1872"});
  Port(kCOM1);
  Picture("configeditor_serial_powered_on");
  Click(kRemoveX, kButtonsY);
  Click(kToggleX, kSerialStartY);
  Path(kSerialPathY, "/dev/ttyS1");
  Port(kLPT1);
  Click(kToggleX, kBidirectionalY);
  Click(kRemoveX, kButtonsY);
  NothingSentAfterOK();

  s.Control("state 0 1870");
  editor = 0;
  Open();
  Port(kCOM1);
  Click(kRemoveX, kButtonsY);
  Port(kLPT1);
  Click(kToggleX, kParallelStartY);
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  EXPECT_EQ(Changes(), std::vector<std::string>{
                           "7, \"" + Hex("serial0.present\0false\0parallel0.startConnected\0false\0"s) + "\""});
}

}  // namespace
