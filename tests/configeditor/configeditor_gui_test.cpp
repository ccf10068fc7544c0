// The configuration editor of the real console, opened from the Settings menu against the
// QEL stand-in: edits made with XTEST reach the stand-in as one change dictionary tagged
// with the generation, and a generation change from another user discards local edits.
#include <gtest/gtest.h>


#include "editor_fixture.h"

namespace {

using consoletest::ReadFile;
using consoletest::WaitFor;
using namespace std::string_literals;

class EditorGui : public editortest::EditorSession {
 protected:
  EditorGui() { keepTall = false; }
  // Outline entries: SCSI slots 0-6, then IDE slots P-M, P-S, S-M, S-S.
  void Slot(bool scsi, int i) { Row((scsi ? 1 : 9) + i, 110); }
  static constexpr int kNameX = 400, kNameY = 126, kWriteThroughX = 254, kWriteThroughY = 175;
  static constexpr int kCapacityX = 370, kCapacityY = 225, kCreateX = 435, kInstallX = 278, kInstallY = 284;
  static constexpr int kRawEditX = 280, kRawEditY = 225;
  // The rows of the entries below the drives (the floppy and Ethernet groups closed).
  enum { kMouseRow = 15, kSoundRow, kMemoryRow, kGuestRow, kMiscRow };
};

TEST_F(EditorGui, EditsReachTheQELProcessAsOneChangeDictionaryWithTheGeneration) {
  Start({"ide0:0.present=TRUE", "ide0:0.fileName=/vm/a.dsk", "ide0:0.mode=persistent"});
  Picture("configeditor_open");
  Slot(false, 0);
  Field(kNameX, kNameY, "/vm/b.dsk");
  Click(kWriteThroughX, kWriteThroughY);
  Picture("configeditor_ide");
  Slot(true, 2);
  Click(kInstallX, kInstallY);
  Picture("configeditor_scsi");
  EXPECT_TRUE(Changes().empty()) << "nothing is sent before OK";
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); })) << s.Log();
  std::string dict = "ide0:0.fileName\0/vm/b.dsk\0ide0:0.writeThrough\0true\0"
                     "scsi0:2.present\0true\0scsi0.present\0true\0"s;
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex(dict) + "\""});
  EXPECT_TRUE(WaitFor([&] { return !EditorShown(); }));
  EXPECT_NE(ReadFile(s.Path("qel.jsonl")).find("\"name\": \"AppState_ChangeState\", \"reply\": false, \"values\": [2, 1879]"),
            std::string::npos);

  // Opened again (the stand-in now holds the changes, so "scsi0.present" agrees), OK
  // without edits sends nothing but still closes.
  editor = 0;
  Open();
  Button(kOK);
  EXPECT_TRUE(WaitFor([&] { return !EditorShown(); }));
  s.X("xdotool sleep 0.3");
  EXPECT_EQ(Changes().size(), 1u);
}

TEST_F(EditorGui, ASlaveWithoutItsMasterBlocksOKUntilTheMasterIsInstalled) {
  Start({"ide0:1.present=TRUE", "ide0:1.fileName=/vm/s.dsk"});
  Button(kOK);
  ASSERT_TRUE(Answer("error_popup"));
  EXPECT_NE(s.Log().find("msg.config.ideslave"), std::string::npos);
  EXPECT_TRUE(EditorShown());
  // Cancel runs the same check on the stored slots.
  Button(kCancel);
  ASSERT_TRUE(Answer("error_popup"));
  EXPECT_TRUE(EditorShown());
  Slot(false, 0);
  Click(kInstallX, kInstallY);
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex("ide0:0.present\0true\0"s) + "\""});
}

TEST_F(EditorGui, AnotherUsersGenerationDiscardsLocalEditsAndIsAdopted) {
  Start({"ide0:0.present=TRUE", "ide0:0.fileName=/vm/a.dsk"});
  Slot(false, 0);
  Click(kWriteThroughX, kWriteThroughY);
  s.Control("generation 9 0");
  ASSERT_TRUE(Answer("warning_popup"));
  EXPECT_NE(s.Log().find("msg.config.collision"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return !EditorShown(); }));
  s.X("xdotool sleep 0.3");
  EXPECT_TRUE(Changes().empty()) << "the discarded edit is not sent";

  // The generation of the message is kept over the one the reset read (the stand-in still
  // answers 7); the echo of our own apply at that generation posts nothing.
  editor = 0;
  Open();
  Slot(false, 0);
  Click(kWriteThroughX, kWriteThroughY);
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  EXPECT_EQ(Changes(), std::vector<std::string>{"9, \"" + Hex("ide0:0.writeThrough\0true\0"s) + "\""});
}

TEST_F(EditorGui, VirtualDiskCreationChecksTheCapacityAndSendsItInBytes) {
  Start({"ide0:0.present=TRUE", "ide0:0.fileName=/vm/new.dsk"});
  Slot(false, 0);
  size_t creates = Count("HUI_DiskCOWCreate");
  for (const char *bad : {"0", "65537", "12ab", ""}) {
    Field(kCapacityX, kCapacityY, bad);
    Click(kCreateX, kCapacityY);
    ASSERT_TRUE(Answer("error_popup")) << bad;
  }
  EXPECT_EQ(Count("HUI_DiskCOWCreate"), creates);
  Field(kCapacityX, kCapacityY, "0x10");
  Click(kCreateX, kCapacityY);
  ASSERT_TRUE(Answer("info_popup"));
  ASSERT_TRUE(WaitFor([&] { return Count("HUI_DiskCOWCreate") == creates + 1; }));
  EXPECT_NE(ReadFile(s.Path("qel.jsonl"))
                .find("\"name\": \"HUI_DiskCOWCreate\", \"reply\": false, \"values\": [\"/vm/new.dsk\", \"ide\", 0, 16777216]"),
            std::string::npos);
  Field(kCapacityX, kCapacityY, "65536");
  Click(kCreateX, kCapacityY);
  s.X("xdotool sleep 0.5");
  // Still creating: the button does not send again until the answer.
  EXPECT_EQ(Count("HUI_DiskCOWCreate"), creates + 1);
}

TEST_F(EditorGui, TheRawDiskEditorSavesItsRangesInTheFlatFormAndRefusesOverlapsWithDifferentRights) {
  Start({"ide0:0.present=TRUE", "ide0:0.deviceType=rawDisk", "ide0:0.fileName=/vm/r.raw"},
        {"--raw-disk", "/vm/r.raw=/dev/sdb;63-1000-0-Linux;500-2000-0-FAT32;4000-8000-2-NTFS"});
  Slot(false, 0);
  Picture("configeditor_rawdisk_slot");
  Click(kRawEditX, kRawEditY);
  unsigned long rawEditor = s.WaitWindow("rawdiskeditor", 10);
  ASSERT_NE(rawEditor, 0u);
  s.X("xdotool sleep 0.3");
  int w = 0, h = 0;
  s.Screenshot(rawEditor, "configeditor_rawdisk_editor", &w, &h);
  auto click = [&](int x, int y) {
    s.X("xdotool mousemove --window " + std::to_string(rawEditor) + " " + std::to_string(x) + " " + std::to_string(y) +
        " sleep 0.1 click 1 sleep 0.2");
  };
  // Columns no access, read only, read/write; one row per range.
  auto toggle = [&](int row, int column) { click(118 + 51 * column, 108 + 21 * row); };
  toggle(1, 1);  // FAT32 read only while the overlapping Linux range has no access
  click(39, 208);
  ASSERT_TRUE(Answer("warning_popup"));
  EXPECT_NE(s.Log().find("msg.guix_disk_manager.partoverlap"), std::string::npos);
  EXPECT_EQ(Count("Disk_SafeRawDiskSave"), 0u);
  ASSERT_NE(s.Window("rawdiskeditor"), 0u) << "the editor stays open";
  toggle(0, 1);
  click(39, 208);
  ASSERT_TRUE(WaitFor([&] { return Count("Disk_SafeRawDiskSave") == 1; }));
  auto u32 = [](uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; };
  auto str = [&](const std::string &t) { return u32((uint32_t)t.size() + 1) + t + '\0'; };
  std::string form = str("/dev/sdb") + u32(3) + u32(63) + u32(1000) + u32(1) + str("Linux") + u32(0) + u32(500) +
                     u32(2000) + u32(1) + str("FAT32") + u32(0) + u32(4000) + u32(8000) + u32(2) + str("NTFS") + u32(0);
  EXPECT_NE(ReadFile(s.Path("qel.jsonl"))
                .find("\"name\": \"Disk_SafeRawDiskSave\", \"reply\": false, \"values\": [\"/vm/r.raw\", \"" +
                      Hex(form) + "\"]"),
            std::string::npos)
      << ReadFile(s.Path("qel.jsonl"));
  EXPECT_TRUE(WaitFor([&] { return s.Window("rawdiskeditor") == 0; }));
}

TEST_F(EditorGui, ARawDiskTheQELProcessCannotLoadOrDescribesBadlyOpensNoEditor) {
  // An error text from the QEL process, then a form whose range count runs past its bytes.
  Start({"ide0:0.present=TRUE", "ide0:0.deviceType=rawDisk", "ide0:0.fileName=/vm/gone.raw", "ide0:1.present=TRUE",
         "ide0:1.deviceType=rawDisk", "ide0:1.fileName=/vm/bad.raw"},
        {"--raw-disk", "/vm/bad.raw=!040000007364620000ffffff"});
  struct Case {
    int slot;
    const char *id;
  } cases[] = {{0, "msg.guiide.badsaferawdisk"}, {1, "msg.guiide.badrawform"}};
  for (const Case &c : cases) {
    Slot(false, c.slot);
    Click(kRawEditX, kRawEditY);
    ASSERT_TRUE(Answer("error_popup")) << c.id;
    EXPECT_NE(s.Log().find(c.id), std::string::npos) << c.id;
    EXPECT_EQ(s.Window("rawdiskeditor"), 0u) << c.id;
  }
  EXPECT_TRUE(s.console.Running());
}

TEST_F(EditorGui, GuestOSAndMiscEntriesWriteEveryKeyOfTheirEntry) {
  Start({"hint.guestOS=win98", "memsize=64", "suspendToDisk=FALSE"});
  Row(kMemoryRow);
  Picture("configeditor_memory");
  Row(kGuestRow);
  Picture("configeditor_guestos");
  Click(295, 269);  // Linux
  Row(kMiscRow);
  Click(300, 240);  // "Find best resolution" off: no hint, all eleven keys written
  Picture("configeditor_misc");
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  std::string dict =
      "gui.controlShiftAlt\0false\0gui.powerOnAtStartUp\0false\0gui.fullScreenAtPowerOn\0false\0"
      "apmSuspend\0false\0suspendToDisk\0false\0gui.exitAtPowerOff\0false\0hard-disk.enableIBR\0false\0"
      "gui.fullScreenResize\0false\0redoLogDir\0\0logging\0true\0debug\0false\0"
      "guestOS\0linux\0hint.guestOS\0(obsolete---use guestOS instead)\0"s;
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex(dict) + "\""});
}

TEST_F(EditorGui, SoundDeviceTypedWithTheFocusStillInItsFieldIsSentWithPresent) {
  Start({});
  Row(kSoundRow);
  Picture("configeditor_sound");
  Click(278, 202);  // Install
  Field(320, 101, "/dev/audio");
  // Closed by the window manager with the typed path not yet chosen: it still counts.
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = editor;
  event.xclient.message_type = XInternAtom(s.x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(s.x, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(s.x, editor, False, NoEventMask, &event);
  XFlush(s.x);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex("sound.present\0true\0sound.device\0/dev/audio\0"s) + "\""});
  EXPECT_TRUE(WaitFor([&] { return !EditorShown(); }));
}

TEST_F(EditorGui, MouseSpecifyPutsTheRememberedDeviceAndWritesOnlyTheDevice) {
  Start({"mouse.hostType=imps/2"});  // an alias: shown as its canonical row, not rewritten
  Row(kMouseRow);
  Picture("configeditor_mouse");
  Click(285, 189);  // Specify
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex("mouse.fileName\0/dev/mouse\0"s) + "\""});
}

}  // namespace
