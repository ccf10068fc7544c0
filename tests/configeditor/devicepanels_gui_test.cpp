// The console's Devices menu and the editor's device panels of the real program against the
// QEL stand-in: Edit and the QEL process's pop-up message open the editor at the device's
// panel, the entries send exactly the device messages, an unknown device is told, and File
// Open and New make the console forget which devices the machine named.
#include <functional>

#include "editor_fixture.h"

namespace {

using consoletest::Lines;
using consoletest::WaitFor;
using namespace std::string_literals;

class DevicePanelsGui : public editortest::EditorGui {
 protected:
  DevicePanelsGui() { keepTall = true; }
  // Outline rows with the floppy group opened (the panels are the floppy page's).
  enum { kFloppyGroup = 13, kFloppy0, kFloppy1 };
  static constexpr int kNameX = 300, kNameY = 147, kRemoveX = 600, kButtonsY = 649;
  enum { kConnect, kEdit };

  void Send(int id, const std::string &values) { s.Control("send " + std::to_string(id) + " " + values); }
  // The editor is made by the first device the QEL process names; its last page reads this.
  bool EditorMade() { return Record().find("\"sound.startConnected\"") != std::string::npos; }
  void TypeName(const std::string &text) {
    Click(kNameX, kNameY);
    s.X("xdotool key End type --delay 10 '" + text + "'");
  }
  // Devices > the device on that row > that entry, by keyboard, until done() holds. A key
  // typed before a pulldown is posted misses: the walk is tried again after closing it.
  bool Menu(int device, int entry, const std::function<bool()> &done, const std::string &picture = "") {
    for (int attempt = 0; attempt < 4; attempt++) {
      if (attempt > 0) s.X("xdotool key Escape key Escape key Escape");
      std::string walk = "xdotool mousemove --window " + std::to_string(window) + " 180 12 click 1 sleep 0.6";
      for (int i = 0; i < device; i++) walk += " key Down";
      s.X(walk + " key Right sleep 0.4");
      if (!picture.empty() && attempt == 0) {
        int w = 0, h = 0;
        s.Screenshot(DefaultRootWindow(s.x), picture, &w, &h);
      }
      std::string choose = "xdotool";
      for (int i = 0; i < entry; i++) choose += " key Down";
      s.X(choose + " key Return");
      if (WaitFor(done, 5)) return true;
    }
    return false;
  }
  // The device messages the stand-in got, in order.
  std::vector<std::string> DeviceMessages() {
    std::vector<std::string> out;
    for (const std::string &line : Lines(Record())) {
      if (line.find("\"dir\": \"in\"") == std::string::npos || line.find("\"name\": \"Device_") == std::string::npos) {
        continue;
      }
      size_t name = line.find("\"name\": \"") + 9;
      size_t values = line.find("\"values\": ");
      out.push_back(line.substr(name, line.find('"', name) - name) + " " +
                    line.substr(values + 10, line.rfind(']') - values - 9));
    }
    return out;
  }
  void OK() {
    Button(kOK);
    ASSERT_TRUE(WaitFor([&] { return !EditorShown(); }));
  }
  // How the panel's "Type" and "Path" labels are drawn: in black while the panel is
  // sensitive, in greys while it is not; "none" while they are not drawn at all.
  std::string Labels(const std::string &picture) {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb = s.Screenshot(editor, picture, &w, &h);
    int black = 0, grey = 0;
    for (int y = 60; y < 128 && y < h; y++) {
      for (int x = 240; x < 330 && x < w; x++) {
        const uint8_t *p = &rgb[((size_t)y * w + x) * 3];
        if (p[0] == 0 && p[1] == 0 && p[2] == 0) {
          black++;
        } else if (p[0] < 0xa0 && p[1] < 0xa0 && p[2] < 0xa0) {
          grey++;
        }
      }
    }
    return black > 0 ? "black" : grey > 0 ? "grey" : "none";
  }
  unsigned long WaitEditor() {
    editor = s.WaitWindow("config_popup", 10);
    if (editor != 0) KeepTall();
    return editor;
  }
};

TEST_F(DevicePanelsGui, EditOpensTheEditorAtTheDevicesPanelWhichFollowsItsConnection) {
  Start({"floppy1.present=TRUE"}, {"--app-state", "0=1872"}, false);
  Send(361, "[\"floppy1\"]");
  Send(361, "[\"floppy0\"]");
  ASSERT_TRUE(WaitFor([&] { return EditorMade(); }));
  ASSERT_TRUE(Menu(0, kEdit, [&] { return EditorShown(); }, "devices_menu"));
  ASSERT_NE(WaitEditor(), 0u);
  // Named by the machine, not connected: the name may change, the drive not be removed.
  TypeName("/b");
  Click(kRemoveX, kButtonsY);
  EXPECT_EQ(Labels("configeditor_popup_floppy1"), "black");
  Send(362, "[\"floppy1\", \"/dev/fd1\"]");  // connected while the panel shows: nothing more
  EXPECT_TRUE(WaitFor([&] { return Labels("configeditor_popup_floppy1_connected") == "grey"; }));
  TypeName("x");
  Click(kRemoveX, kButtonsY);
  OK();
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  EXPECT_EQ(Changes(), ChangeAt7("floppy1.fileName\0/b\0"s));
  EXPECT_TRUE(DeviceMessages().empty());
}

TEST_F(DevicePanelsGui, TheEntriesSendTheDeviceMessagesAndThePopUpMessageOpensTheEditor) {
  Start({}, {"--app-state", "0=1872"}, false);
  Send(361, "[\"floppy0\"]");
  ASSERT_TRUE(WaitFor([&] { return EditorMade(); }));
  ASSERT_TRUE(Menu(0, kConnect, [&] { return DeviceMessages().size() == 1; }));
  Send(362, "[\"floppy0\", \"/dev/fd0\"]");
  ASSERT_TRUE(Menu(0, kConnect, [&] { return DeviceMessages().size() == 2; }, "devices_menu_connected"));
  ASSERT_TRUE(Menu(0, kEdit, [&] { return DeviceMessages().size() == 3; }));
  EXPECT_EQ(DeviceMessages(), (std::vector<std::string>{"Device_Connect [\"floppy0\", 1]",
                                                        "Device_Connect [\"floppy0\", 0]",
                                                        "Device_DisconnectAndEdit [\"floppy0\"]"}));
  // A connected device is edited only once the QEL process has disconnected it.
  EXPECT_FALSE(EditorShown());
  Send(362, "[\"floppy0\", null]");
  Send(406, "[\"floppy0\"]");
  ASSERT_NE(WaitEditor(), 0u);
  TypeName("/c");
  OK();
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  EXPECT_EQ(Changes(), ChangeAt7("floppy0.fileName\0/c\0"s));

  Send(406, "[\"floppy9\"]");
  ASSERT_TRUE(Answer("info_popup"));
  EXPECT_NE(s.Log().find("msg.guix.unknownpopupdevice\nDevice floppy9 cannot be edited.\n"), std::string::npos);
  EXPECT_FALSE(EditorShown());
}

// floppy1 is named before the file message and floppy0 after it; across the next power-on
// the one the console forgot counts as in use, the other is editable.
class FileMessages : public DevicePanelsGui {
 protected:
  void Run(int id, const std::string &name, const std::string &values) {
    Start({}, {"--app-state", "0=1872"}, false);
    Send(361, "[\"floppy1\"]");
    Send(id, "[]");
    ASSERT_TRUE(WaitFor([&] { return Got(name, values); }));
    Send(361, "[\"floppy0\"]");
    s.Control("state 0 1870");
    s.Control("state 0 1872");
    ASSERT_TRUE(WaitFor([&] { return Got("Gui_AppStateChangeStateCallback", "0, 1872"); }));
    Open();
    Expand(kFloppyGroup);
    Row(kFloppy1, 85);
    TypeName("/x");
    Row(kFloppy0, 85);
    TypeName("/y");
    OK();
    ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
    EXPECT_EQ(Changes(), ChangeAt7("floppy0.fileName\0/y\0"s));
  }
};

TEST_F(FileMessages, FileOpenForgetsWhichDevicesTheMachineNamed) { Run(387, "Main_FileOpen", ""); }
TEST_F(FileMessages, FileNewForgetsWhichDevicesTheMachineNamed) { Run(388, "Main_OpenConfig", "null, 1"); }

}  // namespace
