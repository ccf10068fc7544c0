// The floppy and Ethernet pages of the real console's configuration editor against the QEL
// stand-in: what each page shows of the configuration it is served, the change dictionary
// its edits send, image creation, and what the machine's power state and the QEL
// process's device messages leave editable.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "editor_fixture.h"

namespace {

using consoletest::WaitFor;
using namespace std::string_literals;

class DevicePagesGui : public editortest::EditorGui {
 protected:
  DevicePagesGui() { keepTall = true; }
  // Outline rows with both groups opened: the floppy group, its two drives, the Ethernet
  // group and its three adapters.
  enum { kFloppyGroup = 13, kFloppy0, kFloppy1, kNetGroup, kNet0, kNet1, kNet2 };
  // Panel widgets (both panels put their rows in the same places).
  static constexpr int kTypeArrowX = 462, kTypeArrowY = 71, kNameX = 300, kNameY = 147;
  static constexpr int kStartX = 253, kStartY = 196, kCreateX = 613, kCreateY = 196;
  static constexpr int kInstallX = 278, kRemoveX = 600, kButtonsY = 649;

  void OpenGroups() {
    Expand(kFloppyGroup);
    Expand(kNetGroup);
  }
  // Pops the type list up and clicks its row (rows are 17 pixels apart).
  void PickType(int row) {
    Click(kTypeArrowX, kTypeArrowY);
    s.X("xdotool sleep 0.3");
    Click(375, 99 + 17 * row);
  }
  void Install() { Click(kInstallX, kButtonsY); }
  void Remove() { Click(kRemoveX, kButtonsY); }
  void TypeName(const std::string &text) {
    Click(kNameX, kNameY);
    s.X("xdotool key End type --delay 10 '" + text + "'");
  }
  void OK() {
    size_t before = Changes().size();
    Button(kOK);
    EXPECT_TRUE(WaitFor([&] { return !EditorShown(); }));
    // An apply without changes sends nothing: give a dictionary the time to arrive.
    WaitFor([&] { return Changes().size() > before; }, 2);
  }
  void State(int machine, int value) {
    s.Control("state " + std::to_string(machine) + " " + std::to_string(value));
    s.X("xdotool sleep 0.3");
    KeepTall();
  }
  void Send(int id, const std::string &values) {
    s.Control("send " + std::to_string(id) + " " + values);
    s.X("xdotool sleep 0.3");
    KeepTall();
  }
  bool Logged(const std::string &text) { return s.Log().find(text) != std::string::npos; }

  // The rows picked in turn for adapter 0, and the connection type that is then written.
  void OfferedTypes(const std::string &qelType, std::vector<int> rows, const std::string &written) {
    Start({"ethernet0.present=TRUE", "ethernet1.present=TRUE", "ethernet1.connectionType=MONITOR_DEV"},
          {"--qel-type", qelType});
    OpenGroups();
    Row(kNet1, 85);
    Picture("configeditor_ethernet_monitor_qel" + qelType);
    Row(kNet0, 85);
    for (int row : rows) PickType(row);
    OK();
    EXPECT_EQ(Changes(), ChangeAt7("ethernet0.connectionType\0"s + written + "\0"s));
  }
};

constexpr int kOn = 1872, kOff = 1870;

// The name field of both pages is an editable combo box without arrow or shadow of its
// own: the user must still see where to type. Down a column through the field, the panel
// is one flat colour unless the field draws its sunken border.
TEST_F(DevicePagesGui, TheNameFieldsOfTheFloppyAndEthernetPanelsAreVisible) {
  Start({"floppy0.fileType=file", "floppy0.fileName=/vm/a.flp", "ethernet0.present=TRUE",
         "ethernet0.connectionType=custom", "ethernet0.vnet=/dev/vmnet3"});
  OpenGroups();
  for (int row : {(int)kFloppy0, (int)kNet0}) {
    Row(row, 85);
    int w = 0, h = 0;
    std::vector<uint8_t> rgb = s.Screenshot(editor, "configeditor_name_field_row" + std::to_string(row), &w, &h);
    ASSERT_GT(w, 400);
    ASSERT_GT(h, kNameY + 20);
    std::set<int> colours;
    for (int y = kNameY - 20; y <= kNameY + 20; y++) {
      const uint8_t *p = &rgb[((size_t)y * w + 400) * 3];
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
    EXPECT_GE(colours.size(), 2u) << "outline row " << row << ": no field is drawn around the name";
  }
}

TEST_F(DevicePagesGui, FloppyDrivesWithoutKeysAreADeviceAndNothingAndEditsAreSentInSlotOrder) {
  Start({});
  // Drive 0 is installed by default, which the QEL process is told to keep.
  EXPECT_TRUE(Got("ConfigMarkModified", "\"floppy0.present\""));
  OpenGroups();
  Row(kFloppy0, 85);
  Picture("configeditor_floppy");
  PickType(1);  // File
  TypeName("/vm/new.flp");
  Click(kStartX, kStartY);
  Row(kFloppy1, 85);
  Install();
  Picture("configeditor_floppy_installed");
  OK();
  EXPECT_EQ(Changes(), ChangeAt7("floppy0.fileType\0file\0floppy0.fileName\0/vm/new.flp\0floppy0.startConnected\0false\0"
                            "floppy1.present\0true\0"s));
}

TEST_F(DevicePagesGui, AFloppyImageIsOfferedOnlyForAMissingFileAndItsCreationIsReported) {
  Start({"floppy1.present=TRUE", "floppy1.fileType=FILE", "floppy1.fileName=/vm/old.flp"},
        {"--existing", "/vm/old.flp"});
  OpenGroups();
  Row(kFloppy1, 85);  // "FILE" reads as an image file: its existence is asked
  EXPECT_TRUE(WaitFor([&] { return Count("HUI_GetFileExistence") > 0; }));
  EXPECT_NE(Record().find("\"name\": \"HUI_GetFileExistence\", \"reply\": false, \"values\": [\"/vm/old.flp\", "),
            std::string::npos);
  Click(kCreateX, kCreateY);  // the file is there: Create stays insensitive
  s.X("xdotool sleep 0.3");
  EXPECT_EQ(Count("HUI_FloppyImageCreate"), 0u);

  TypeName("2");  // /vm/old.flp2 does not exist
  ASSERT_TRUE(WaitFor([&] { return Record().find("[\"/vm/old.flp2\", 0, ") != std::string::npos; }));
  s.X("xdotool sleep 0.3");
  Picture("configeditor_floppy_create");
  Click(kCreateX, kCreateY);
  ASSERT_TRUE(Answer("info_popup"));
  EXPECT_TRUE(Got("HUI_FloppyImageCreate", "\"/vm/old.flp2\""));
  EXPECT_TRUE(Logged("msg.guifloppy.creation.begin"));
  EXPECT_TRUE(Logged("Creation of the \"/vm/old.flp2\" floppy image in progress..."));
  size_t asked = Count("HUI_GetFileExistence");
  Click(kCreateX, kCreateY);  // still creating
  s.X("xdotool sleep 0.3");
  EXPECT_EQ(Count("HUI_FloppyImageCreate"), 1u);

  // The answer asks again; the stand-in now has the file, so Create stays off.
  Send(398, "[1]");
  ASSERT_TRUE(Answer("info_popup"));
  EXPECT_TRUE(Logged("The floppy image has been successfully created."));
  EXPECT_TRUE(WaitFor([&] { return Count("HUI_GetFileExistence") == asked + 1; }));
  Click(kCreateX, kCreateY);
  s.X("xdotool sleep 0.3");
  EXPECT_EQ(Count("HUI_FloppyImageCreate"), 1u);
  Send(398, "[0]");
  ASSERT_TRUE(Answer("error_popup"));
  EXPECT_TRUE(Logged("msg.guifloppy.creation.end.failure"));
  EXPECT_TRUE(Logged("Unable to create the floppy image."));
  OK();
  EXPECT_EQ(Changes(), ChangeAt7("floppy1.fileName\0/vm/old.flp2\0"s));
}

TEST_F(DevicePagesGui, AHostileFloppyNameIsCutBeforeItIsAskedAbout) {
  Start({"floppy1.present=TRUE", "floppy1.fileType=file", "floppy1.fileName=/" + std::string(5000, 'a')}, {});
  OpenGroups();
  Row(kFloppy1, 85);
  ASSERT_TRUE(WaitFor([&] { return Count("HUI_GetFileExistence") > 0; }));
  // The name asked about is the first 999 bytes, whatever the continuation's handle.
  EXPECT_NE(Record().find("\"HUI_GetFileExistence\", \"reply\": false, \"values\": [\"/" + std::string(998, 'a') +
                          "\", "),
            std::string::npos);
  EXPECT_TRUE(s.console.Running());
}

TEST_F(DevicePagesGui, UnknownStoredTypesAreReportedShownAsTheFirstRowAndNotWrittenBack) {
  Start({"floppy1.present=TRUE", "floppy1.fileType=tape", "ethernet2.present=TRUE",
         "ethernet2.connectionType=token-ring"},
        {}, false);
  // Both are reported while the editor is made, before it shows.
  // A key typed before the menu is posted misses: the walk is tried again after closing it.
  for (int attempt = 0; attempt < 4 && s.Window("error_popup") == 0; attempt++) {
    if (attempt > 0) s.X("xdotool key Escape key Escape");
    OpenMenu();
    s.WaitWindow("error_popup", 10);
  }
  ASSERT_TRUE(Answer("error_popup"));
  ASSERT_TRUE(Answer("error_popup"));
  editor = s.WaitWindow("config_popup");
  ASSERT_NE(editor, 0u);
  KeepTall();
  for (const char *text : {"msg.gx_floppy.type", "Unknown floppy type tape.", "msg.gx_net.type",
                           "Unknown net connection type \"token-ring\"."}) {
    EXPECT_TRUE(Logged(text)) << text;
  }
  OpenGroups();
  Row(kFloppy1, 85);
  Picture("configeditor_floppy_unknown");
  Row(kNet2, 85);
  Picture("configeditor_ethernet_unknown");
  OK();
  EXPECT_TRUE(Changes().empty());
}

TEST_F(DevicePagesGui, TheToolsFloppyRereadsDriveZeroAndMarksTheConfigurationModifiedWhileHidden) {
  Start({});
  Button(kCancel);
  ASSERT_TRUE(WaitFor([&] { return !EditorShown(); }));
  size_t reads = Count("ConfigGetString");
  Send(354, "[1]");
  EXPECT_TRUE(WaitFor([&] { return Got("AppState_ChangeState", "2, 1879"); }));
  EXPECT_TRUE(Got("ConfigGetString", "11, \"floppy0.fileType\", \"device\""));
  EXPECT_GT(Count("ConfigGetString"), reads);
  // The console's own handler ran too: it asks whether the tools floppy is in.
  EXPECT_TRUE(Got("ConfigGetBool", "11, \"toolsFloppyInserted\", 0"));
  EXPECT_TRUE(s.console.Running());
}

// Drive 1 is not installed; each step tries Install and typing a name, and the dictionary
// shows which of them the state let through.
TEST_F(DevicePagesGui, FloppyEditingFollowsThePowerStateAndTheDrivesConnection) {
  Start({}, {"--app-state", "0=1872"});  // the editor is opened while the machine runs
  OpenGroups();
  Row(kFloppy1, 85);
  Install();
  TypeName("/x");  // in use by the running machine: nothing may be edited
  Picture("configeditor_floppy_running");
  Send(361, "[\"floppy1\"]");  // registered, not connected: the name only
  Install();
  TypeName("/a");
  Send(362, "[\"floppy1\", \"/dev/fd0\"]");  // connected: nothing
  TypeName("b");
  Send(362, "[\"floppy1\", null]");
  TypeName("c");
  Send(362, "[\"floppy0\", \"/dev/fd1\"]");  // another drive's connection changes nothing here
  TypeName("d");
  State(0, kOff);  // powered off: everything
  Install();
  OK();
  EXPECT_EQ(Changes(), ChangeAt7("floppy1.present\0true\0floppy1.fileName\0/acd\0"s));
  // The console's own handlers still ran: the Devices menu knows the drive.
  EXPECT_FALSE(Logged("Configurable device floppy1 was not registered."));
}

TEST_F(DevicePagesGui, TheEthernetPanelIsEditableOnlyWhilePoweredOff) {
  Start({});
  OpenGroups();
  Row(kNet2, 85);
  State(0, kOn);
  Install();
  Picture("configeditor_ethernet_running");
  State(0, kOff);
  Install();
  OK();
  EXPECT_EQ(Changes(), ChangeAt7("ethernet2.present\0true\0"s));
}

// The monitor device is the fourth row, offered only by a QEL process of type 2; a stored one
// reads as that row whatever the type. Elsewhere a click on the fourth row's place picks
// nothing.
TEST_F(DevicePagesGui, AQELProcessOfType2OffersTheMonitorDevice) { OfferedTypes("2", {3}, "monitor_dev"); }
TEST_F(DevicePagesGui, OtherQELProcessesOfferThreeConnectionTypes) { OfferedTypes("1", {3, 2}, "custom"); }

TEST_F(DevicePagesGui, ACustomNetworkIsEditedOnItsOwnRowAndReselectingATypeStillCounts) {
  Start({"ethernet0.present=TRUE", "ethernet0.connectionType=custom", "ethernet0.vnet=/dev/vmnet3",
         "ethernet1.present=TRUE", "ethernet1.connectionType=hostOnly", "ethernet1.vnet=/dev/vmnet9"});
  OpenGroups();
  Row(kNet0, 85);
  Picture("configeditor_ethernet");
  TypeName("1");
  s.X("xdotool key Return");
  Row(kNet1, 85);  // the network row is not shown: its stored value is kept and not written
  Picture("configeditor_ethernet_hostonly");
  PickType(1);  // host-only again
  Row(kNet2, 85);
  Install();
  OK();
  EXPECT_EQ(Changes(), ChangeAt7("ethernet0.vnet\0/dev/vmnet31\0ethernet1.connectionType\0hostOnly\0"
                            "ethernet2.present\0true\0"s));
}

// A revert from the QEL process while the dialog is open drops the edits and leaves the
// panel on the slot the outline shows: the Install after it goes to that slot.
TEST_F(DevicePagesGui, ARevertKeepsThePanelOnTheSlotShown) {
  Start({});
  OpenGroups();
  for (int row : {kFloppy1, kNet1}) {
    if (!EditorShown()) {
      editor = 0;
      Open();
    }
    Row(row, 85);
    Install();
    Send(402, "[]");
    Install();
    OK();
  }
  EXPECT_EQ(Changes(), (std::vector<std::string>{ChangeAt7("floppy1.present\0true\0"s)[0],
                                                 ChangeAt7("ethernet1.present\0true\0"s)[0]}));
}

// Choose... browses the server and puts the chosen path where the user would type it.
TEST_F(DevicePagesGui, ChooseFillsTheDrivesNameAndTheAdaptersNetworkFromTheServersFiles) {
  std::string root = s.Path("server");
  for (const char *d : {"", "/vms"}) mkdir((root + d).c_str(), 0755);
  std::ofstream(root + "/vms/a.flp") << "x";
  Start({"ethernet0.present=TRUE", "ethernet0.connectionType=custom"}, {"--browse-root", root});
  Send(389, "[\"" + root + "/vms\"]");
  OpenGroups();
  struct Case {
    int row, chooseX;
  } cases[] = {{kFloppy0, 605}, {kNet0, 580}};
  for (const Case &c : cases) {
    Row(c.row, 85);
    size_t listed = Count("FileBrowse_File");
    Click(c.chooseX, kNameY);
    unsigned long chooser = s.WaitWindow("fileSelection_popup");
    ASSERT_NE(chooser, 0u) << c.row;
    ASSERT_TRUE(WaitFor([&] { return Count("FileBrowse_File") > listed; })) << c.row;
    s.X("xdotool sleep 0.5");
    int w = 0, h = 0;
    s.Screenshot(chooser, "configeditor_choose", &w, &h);
    // The file in the Files list, then OK.
    for (const char *at : {" 350 101", " 45 417"}) {
      s.X("xdotool mousemove --window " + std::to_string(chooser) + at + " sleep 0.1 click 1 sleep 0.2");
    }
    ASSERT_TRUE(WaitFor([&] { return s.Window("fileSelection_popup") == 0; })) << c.row;
  }
  OK();
  std::string path = root + "/vms/a.flp";
  EXPECT_EQ(Changes(), ChangeAt7("floppy0.fileName\0"s + path + "\0ethernet0.vnet\0"s + path + "\0"s));
}

}  // namespace
