// The configuration editor of the real console, opened from the Settings menu against the
// QEL stand-in: edits made with XTEST reach the stand-in as one change dictionary tagged
// with the generation, and a generation change from another user discards local edits.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "editor_fixture.h"

namespace {

using consoletest::Lines;
using consoletest::ReadFile;
using consoletest::WaitFor;
using editortest::EditorGui;
using namespace std::string_literals;

// The QEL process may ask the console to show the editor (GuiHost_Configure).
TEST_F(EditorGui, TheQELProcessCanShowTheEditor) {
  // The final false leaves the editor closed, so the window found later can only come from the
  // message sent below.
  Start({"ide0:0.present=TRUE"}, {}, false);
  EXPECT_EQ(s.Window("config_popup"), 0u);
  s.Control("send 374 []");
  editor = s.WaitWindow("config_popup", 10);
  ASSERT_NE(editor, 0u) << s.Log();
  Picture("configeditor_by_qel");
}

// Help opens the page about what is shown: the page of the panel on the right, or the
// editor's own page while no panel is shown.
TEST_F(EditorGui, HelpOpensThePageOfThePanelShown) {
  // mkdtemp writes the generated name over the X characters, so the template has to be a writable
  // array.
  char tmpl[] = "/tmp/halvex-editor-help-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, script = dir + "/browser.sh", urls = dir + "/urls";
  // The script stands in for the browser and appends its first argument as one line, so every
  // press of Help that works adds exactly one line to the urls file.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << urls << "'\n";
  chmod(script.c_str(), 0755);
  // Set before Start so that the console comes up with the script as its browser; %s is where the
  // address goes.
  userPreferences = "webBrowser = \"" + script + " %s\"\n";
  Start({});
  struct Case {
    std::function<void()> show;
    const char *page;
  } cases[] = {
      {[] {}, "/help/config.html"},
      {[&] { Slot(false, 0); }, "/help/config.html#drives"},
      {[&] { EntryFromEnd(3); }, "/help/config.html#sound"},
      {[&] { EntryFromEnd(0); }, "/help/config.html#misc"},
  };
  // Counts the addresses already checked. Each round waits until the file has more than n lines,
  // then reads line n, so an address left by an earlier round cannot satisfy a later one.
  size_t n = 0;
  for (const Case &c : cases) {
    // The first case does nothing here, which leaves the editor without a panel and so expects the
    // page without an anchor.
    c.show();
    Button(kHelp);
    ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(urls)).size() > n; })) << c.page << s.Log();
    std::string url = Lines(ReadFile(urls))[n++];
    // Compares only the end, because the directory in front depends on the installation. The
    // length test comes first: for an address shorter than the page the unsigned subtraction would
    // wrap and compare would throw.
    EXPECT_TRUE(url.size() > strlen(c.page) && url.compare(url.size() - strlen(c.page), std::string::npos, c.page) == 0)
        << url;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(url.rfind("file:", 0), 0u) << url;
  }
  // The two files go first because rmdir removes only an empty directory.
  unlink(script.c_str());
  unlink(urls.c_str());
  rmdir(dir.c_str());
}

// The window list names the machine whose settings the editor shows, at every opening.
TEST_F(EditorGui, TheEditorsTitleNamesTheConfigurationItShows) {
  Start({});
  // Without a configuration named by the QEL process the title falls back to "new file".
  EXPECT_EQ(s.Title(editor), "Halvex Remote Console: new file");
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !EditorShown(); }));
  s.Control("send 370 [\"/vm/a.cfg\", null, \"Alpha\", null]");
  // The message is handled asynchronously. Opening the editor before the log line appears could
  // still show the old title.
  ASSERT_TRUE(WaitFor([&] { return s.Log().find("Config file: /vm/a.cfg") != std::string::npos; })) << s.Log();
  editor = 0;
  Open();
  EXPECT_EQ(s.Title(editor), "Halvex Remote Console: Alpha");
}

// A configuration file changed behind the server's back is named in the warning.
TEST_F(EditorGui, TheWarningAboutAFileChangedElsewhereNamesIt) {
  // The editor is not opened by Start, since the configuration must have its name before the
  // opening that raises the warning.
  Start({}, {"--file-was-modified"}, false);
  s.Control("send 370 [\"/vm/a.cfg\", null, \"Alpha\", null]");
  ASSERT_TRUE(WaitFor([&] { return s.Log().find("Config file: /vm/a.cfg") != std::string::npos; })) << s.Log();
  OpenMenu();
  // The warning has to be answered first; the editor is waited for only afterwards.
  ASSERT_TRUE(Answer("warning_popup")) << s.Log();
  EXPECT_NE(s.WaitWindow("config_popup", 10), 0u);
  // The text uses the display name "Alpha" from the message, not the path /vm/a.cfg.
  EXPECT_TRUE(Posted("msg.gx_config.modified", "The configuration file \"Alpha\"\nwas modified by another program.\n"))
      << PlainLog();
}

TEST_F(EditorGui, EditsReachTheQELProcessAsOneChangeDictionaryWithTheGeneration) {
  Start({"ide0:0.present=TRUE", "ide0:0.fileName=/vm/a.dsk", "ide0:0.mode=persistent"});
  Picture("configeditor_open");
  Slot(false, 0);
  Field(kNameX, kNameY, "/vm/b.dsk");
  Click(kWriteThroughX, kWriteThroughY);
  Picture("configeditor_ide");
  // The first argument selects SCSI instead of IDE, so this is the slot written below as scsi0:2.
  Slot(true, 2);
  Click(kInstallX, kInstallY);
  Picture("configeditor_scsi");
  EXPECT_TRUE(Changes().empty()) << "nothing is sent before OK";
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); })) << s.Log();
  // Only keys whose values differ from the starting ones appear: present and mode of ide0:0 were
  // not edited and are missing. Installing the SCSI device also turns on its adapter, which adds
  // scsi0.present.
  std::string dict = "ide0:0.fileName\0/vm/b.dsk\0ide0:0.writeThrough\0true\0"
                     "scsi0:2.present\0true\0scsi0.present\0true\0"s;
  // The message carries the generation, 7, and then the dictionary in hexadecimal, which lets its
  // NULs travel inside a text argument. Comparing the whole list also proves that a single message
  // was sent.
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
  // An absent message cannot be waited for, so a late one gets a moment to arrive before the count
  // is checked.
  s.X("xdotool sleep 0.3");
  EXPECT_EQ(Changes().size(), 1u);
}

TEST_F(EditorGui, ASlaveWithoutItsMasterBlocksOKUntilTheMasterIsInstalled) {
  // Starts in the forbidden state: a slave on the first channel and no master, before any edit is
  // made.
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
  // One message with one key: the two refused attempts sent nothing, and the slave's own settings
  // were not repeated.
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex("ide0:0.present\0true\0"s) + "\""});
}

TEST_F(EditorGui, AnotherUsersGenerationDiscardsLocalEditsAndIsAdopted) {
  Start({"ide0:0.present=TRUE", "ide0:0.fileName=/vm/a.dsk"});
  Slot(false, 0);
  Click(kWriteThroughX, kWriteThroughY);
  // Generation 9 differs from the editor's 7 while an edit is pending and nobody is powering on,
  // the combination that gives the collision warning.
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
  // The same click as before the reset. Had the discarded edit survived, this click would have
  // switched write-through off again instead of on.
  Click(kWriteThroughX, kWriteThroughY);
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  // Tagged 9, the generation from the other user's message, although the reset read 7.
  EXPECT_EQ(Changes(), std::vector<std::string>{"9, \"" + Hex("ide0:0.writeThrough\0true\0"s) + "\""});
}

TEST_F(EditorGui, VirtualDiskCreationChecksTheCapacityAndSendsItInBytes) {
  Start({"ide0:0.present=TRUE", "ide0:0.fileName=/vm/new.dsk"});
  Slot(false, 0);
  // Counts are taken relative to this start, so calls made while the editor opened do not disturb
  // the checks.
  size_t creates = Count("HUI_DiskCOWCreate");
  // Zero, one megabyte above the limit, a number with trailing letters and an empty field: each is
  // refused with an error before anything is sent.
  for (const char *bad : {"0", "65537", "12ab", ""}) {
    Field(kCapacityX, kCapacityY, bad);
    Click(kCreateX, kCapacityY);
    ASSERT_TRUE(Answer("error_popup")) << bad;
  }
  EXPECT_EQ(Count("HUI_DiskCOWCreate"), creates);
  // The field accepts hexadecimal: 0x10 is 16 megabytes, and 16 * 1048576 gives the 16777216 bytes
  // expected below.
  Field(kCapacityX, kCapacityY, "0x10");
  Click(kCreateX, kCapacityY);
  ASSERT_TRUE(Answer("info_popup"));
  ASSERT_TRUE(WaitFor([&] { return Count("HUI_DiskCOWCreate") == creates + 1; }));
  EXPECT_NE(ReadFile(s.Path("qel.jsonl"))
                .find("\"name\": \"HUI_DiskCOWCreate\", \"reply\": false, \"values\": [\"/vm/new.dsk\", \"ide\", 0, 16777216]"),
            std::string::npos);
  // 65536 is the largest capacity allowed, so the value is no reason for refusal and only the
  // creation still running can hold the click back.
  Field(kCapacityX, kCapacityY, "65536");
  Click(kCreateX, kCapacityY);
  s.X("xdotool sleep 0.5");
  // Still creating: the button does not send again until the answer.
  EXPECT_EQ(Count("HUI_DiskCOWCreate"), creates + 1);
}

TEST_F(EditorGui, TheRawDiskEditorSavesItsRangesInTheFlatFormAndRefusesOverlapsWithDifferentRights) {
  Start({"ide0:0.present=TRUE", "ide0:0.deviceType=rawDisk", "ide0:0.fileName=/vm/r.raw"},
        {"--raw-disk", "/vm/r.raw=/dev/sdb;63-1000-0-Linux;500-2000-0-FAT32;4000-8000-2-NTFS", "--disk-info",
         "/vm/r.raw=1:8000:5:0:/dev/sdb"});
  // The slot's disk starts with Linux and FAT32 both without access and NTFS read/write. Linux and
  // FAT32 share sectors 500 to 1000, while NTFS, from 4000 on, touches neither.
  Slot(false, 0);
  Picture("configeditor_rawdisk_slot");
  Click(kRawEditX, kRawEditY);
  unsigned long rawEditor = s.WaitWindow("rawdiskeditor", 10);
  ASSERT_NE(rawEditor, 0u);
  s.X("xdotool sleep 0.3");
  int w = 0, h = 0;
  s.Screenshot(rawEditor, "configeditor_rawdisk_editor", &w, &h);
  // Clicks at coordinates relative to the raw disk editor's window, so the place where the window
  // was put does not matter. The pauses let each click take effect before the next.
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
  // The warning stops the save altogether; no form is sent with the conflicting rights.
  EXPECT_EQ(Count("Disk_SafeRawDiskSave"), 0u);
  ASSERT_NE(s.Window("rawdiskeditor"), 0u) << "the editor stays open";
  // Linux becomes read only as well. The overlapping ranges now have equal rights, which is enough
  // for the save to go through although they still overlap.
  toggle(0, 1);
  click(39, 208);
  ASSERT_TRUE(WaitFor([&] { return Count("Disk_SafeRawDiskSave") == 1; }));
  // Four bytes, least significant first: 1000 becomes e8 03 00 00.
  auto u32 = [](uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; };
  // The length in front of a string counts its terminating NUL, so "Linux" is sent as 6, five
  // letters and a NUL.
  auto str = [&](const std::string &t) { return u32((uint32_t)t.size() + 1) + t + '\0'; };
  // The device and the number of ranges come first, then for each range its two sector numbers,
  // its access, its name and a closing 0. The access is the column chosen: 1 for the two ranges
  // just changed, 2 for the untouched NTFS.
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
  // A descriptor the QEL process cannot read, a form whose range count runs past its
  // bytes, and a valid descriptor that matches no device (no form at all).
  Start({"ide0:0.present=TRUE", "ide0:0.deviceType=rawDisk", "ide0:0.fileName=@/gone.raw", "ide0:1.present=TRUE",
         "ide0:1.deviceType=rawDisk", "ide0:1.fileName=/vm/bad.raw", "ide1:0.present=TRUE",
         "ide1:0.deviceType=rawDisk", "ide1:0.fileName=/vm/loose.raw"},
        {"--raw-disk", "/vm/bad.raw=!040000007364620000ffffff", "--raw-disk", "/vm/loose.raw=!", "--disk-info",
         "@/gone.raw=1:100:5:0:/dev/sdb", "--disk-info", "/vm/bad.raw=1:100:5:0:/dev/sdb", "--disk-info",
         "/vm/loose.raw=1:100:5:0:/dev/sdb"});
  // Yes sets the unreadable one aside and asks for the device of a new one.
  Spit(Root() + "/gone.raw", "DEVICE /dev/sdb\n");
  Slot(false, 0);
  Click(kRawEditX, kRawEditY);
  ASSERT_TRUE(Answer("question_popup"));
  // Yes is reported as reply 0, so zero here means consent.
  EXPECT_NE(PlainLog().find("Msg_Question: msg.guiide.badsaferawdisk reply=0\n"), std::string::npos);
  unsigned long prompt = Dialog("getfilepopup", "configeditor_rawdisk_device_prompt");
  ASSERT_NE(prompt, 0u);
  // The unreadable descriptor is renamed with its bytes intact, and its old name is free for the
  // new one.
  EXPECT_EQ(ReadFile(Root() + "/gone.raw.old"), "DEVICE /dev/sdb\n");
  EXPECT_EQ(access((Root() + "/gone.raw").c_str(), F_OK), -1);
  // The pointer is moved into the prompt first so that the Escape key reaches it. Cancelling here
  // must leave the device question unasked.
  s.X("xdotool mousemove --window " + std::to_string(prompt) + " 20 20 sleep 0.1 key Escape");
  ASSERT_TRUE(WaitFor([&] { return s.Window("getfilepopup") == 0; }));
  EXPECT_TRUE(Sent("Disk_SafeRawDiskGetInfo").empty());

  struct Case {
    int slot;
    const char *popup, *id;
  } cases[] = {{1, "error_popup", "msg.guiide.badrawform"}, {2, "info_popup", "msg.gui.nullPartition"}};
  // A malformed form is an error, whereas a descriptor matching no device is only information. In
  // both cases the editor must stay closed.
  for (const Case &c : cases) {
    Slot(false, c.slot);
    Click(kRawEditX, kRawEditY);
    ASSERT_TRUE(Answer(c.popup)) << c.id;
    EXPECT_NE(s.Log().find(c.id), std::string::npos) << c.id;
    EXPECT_EQ(s.Window("rawdiskeditor"), 0u) << c.id;
  }
  // A range count larger than the data must end in a message and not bring the console down.
  EXPECT_TRUE(s.console.Running());
}

TEST_F(EditorGui, ARawDiskIsCreatedOnTheFirstDeviceTheQELProcessAccepts) {
  Start({"ide0:0.present=TRUE", "ide0:0.deviceType=rawDisk", "ide0:0.fileName=@/new.raw"},
        {"--raw-device", "/dev/sdc=/dev/sdc;0-63-1-MBR;63-2000-0-Linux", "--raw-device",
         "/dev/sdd=/dev/sdd;0-100-2-FAT16"});
  Slot(false, 0);
  Picture("configeditor_rawdisk_new");
  Click(kCreateDotsX, kRawEditY);
  struct Refusal {
    std::string device, id, text;
  } refusals[] = {
      {"", "msg.guiide.create.baddevicename", "You must specify a valid device name.\n"},
      {"/dev/none", "msg.gui.invaliddevice", "No such device.\n/dev/none is not a valid raw disk device\n"},
  };
  // A refused device asks again.
  for (const Refusal &r : refusals) {
    unsigned long prompt = Dialog("getfilepopup", "configeditor_rawdisk_create_prompt");
    ASSERT_NE(prompt, 0u) << r.device;
    std::vector<unsigned long> fields = s.TextFields(prompt);
    ASSERT_FALSE(fields.empty());
    s.TypeInto(fields[0], r.device, true);
    s.X("xdotool key Return");
    ASSERT_TRUE(Answer("error_popup")) << r.device;
    EXPECT_TRUE(Posted(r.id, r.text)) << r.device << PlainLog();
  }
  // The prompt that follows the second refusal; this time the device exists.
  unsigned long prompt = s.WaitWindow("getfilepopup", 10);
  ASSERT_NE(prompt, 0u);
  s.TypeInto(s.TextFields(prompt)[0], "/dev/sdc", true);
  s.X("xdotool key Return");
  int height = 0;
  unsigned long rawEditor = Dialog("rawdiskeditor", "configeditor_rawdisk_created", &height);
  ASSERT_NE(rawEditor, 0u);
  // The empty name is missing from the list: the console refuses it by itself, while /dev/none is
  // refused only after the QEL process was asked.
  EXPECT_EQ(Sent("Disk_SafeRawDiskGetInfo"), (std::vector<std::string>{"\"/dev/none\"", "\"/dev/sdc\""}));
  EXPECT_TRUE(Sent("Disk_SafeRawDiskLoad").empty()) << "the new device's description is shown, nothing is loaded";

  // Change... swaps in another device's partitions.
  ClickIn(rawEditor, kChangeX, kChangeY);
  prompt = s.WaitWindow("getfilepopup", 10);
  ASSERT_NE(prompt, 0u);
  s.TypeInto(s.TextFields(prompt)[0], "/dev/sdd", true);
  s.X("xdotool key Return");
  // The save below must not be clicked while the prompt is still open, or it could store the
  // previous device's partitions.
  ASSERT_TRUE(WaitFor([&] { return s.Window("getfilepopup") == 0; }));
  // The height is read again because the window now lists one range instead of two, and Save is
  // found by its distance from the bottom edge.
  Dialog("rawdiskeditor", "configeditor_rawdisk_changed", &height);
  ClickIn(rawEditor, 39, height - 25);  // Save
  ASSERT_TRUE(WaitFor([&] { return Sent("Disk_SafeRawDiskSave").size() == 1; }));
  // Holds the second device's single range and nothing of /dev/sdc, so the change replaced the
  // list and did not add to it.
  std::string form = Str("/dev/sdd") + U32(1) + U32(0) + U32(100) + U32(2) + Str("FAT16") + U32(0);
  EXPECT_EQ(Sent("Disk_SafeRawDiskSave")[0], "\"" + Root() + "/new.raw\", \"" + Hex(form) + "\"");
}

TEST_F(EditorGui, GuestOSAndMiscEntriesWriteEveryKeyOfTheirEntry) {
  Start({"hint.guestOS=win98", "memsize=64", "suspendToDisk=FALSE"});
  // Entries are counted from the end of the list, 0 being Misc. Memory is shown but not edited,
  // and so memsize must be missing from the changes.
  EntryFromEnd(2);  // Memory
  Picture("configeditor_memory");
  EntryFromEnd(1);  // Guest OS
  Picture("configeditor_guestos");
  Click(295, 269);  // Linux
  EntryFromEnd(0);  // Misc
  Click(300, 240);  // "Find best resolution" off: no hint, all eleven keys written
  Picture("configeditor_misc");
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  // The order is not that of the clicks: the Misc keys precede guestOS although Guest OS was
  // chosen first. The old hint is overwritten with a text, not removed, and the empty redoLogDir
  // appears as two NULs in a row.
  std::string dict =
      "gui.controlShiftAlt\0false\0gui.powerOnAtStartUp\0false\0gui.fullScreenAtPowerOn\0false\0"
      "apmSuspend\0false\0suspendToDisk\0false\0gui.exitAtPowerOff\0false\0hard-disk.enableIBR\0false\0"
      "gui.fullScreenResize\0false\0redoLogDir\0\0logging\0true\0debug\0false\0"
      "guestOS\0linux\0hint.guestOS\0(obsolete---use guestOS instead)\0"s;
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex(dict) + "\""});
}

TEST_F(EditorGui, SoundDeviceTypedWithTheFocusStillInItsFieldIsSentWithPresent) {
  Start({});
  EntryFromEnd(3);  // Sound
  Picture("configeditor_sound");
  Click(278, 202);  // Install
  // The path is typed without Return, so the field still has the focus and has not reported its
  // value when the window closes.
  Field(320, 101, "/dev/audio");
  // Closed by the window manager with the typed path not yet chosen: it still counts.
  XEvent event = {};
  // Builds the message a window manager sends when the user closes a window: the protocol atom
  // goes in the first data word, in format 32.
  event.xclient.type = ClientMessage;
  event.xclient.window = editor;
  event.xclient.message_type = XInternAtom(s.x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(s.x, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(s.x, editor, False, NoEventMask, &event);
  // XSendEvent only queues the request; without the flush it could stay in the client's buffer
  // while the test waits.
  XFlush(s.x);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex("sound.present\0true\0sound.device\0/dev/audio\0"s) + "\""});
  EXPECT_TRUE(WaitFor([&] { return !EditorShown(); }));
}

TEST_F(EditorGui, MouseSpecifyPutsTheRememberedDeviceAndWritesOnlyTheDevice) {
  Start({"mouse.hostType=imps/2"});  // an alias: shown as its canonical row, not rewritten
  EntryFromEnd(4);  // Mouse
  Picture("configeditor_mouse");
  Click(285, 189);  // Specify
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  // mouse.hostType is missing because "imps/2" was only displayed under its canonical name.
  // Rewriting it would have changed the file without an edit by the user.
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex("mouse.fileName\0/dev/mouse\0"s) + "\""});
}


// The mouse and sound devices, like every other path of the editor, can be picked from the
// server's files; the mouse's Choose... is offered only once Specify makes its field
// editable.
TEST_F(EditorGui, ChooseFillsTheMouseAndSoundDevicesFromTheServersFiles) {
  std::string root = s.Path("server");
  // The empty suffix creates the root itself first, since mkdir makes one level at a time.
  for (const char *d : {"", "/dev"}) mkdir((root + d).c_str(), 0755);
  std::ofstream(root + "/dev/input0") << "x";
  Start({}, {"--browse-root", root});
  s.Control("send 389 [\"" + root + "/dev\"]");
  struct Case {
    int fromEnd, specifyX, specifyY, chooseX, chooseY;
  } cases[] = {{4, 285, 189, 549, 239}, {3, 0, 0, 566, 103}};  // Mouse, Sound
  for (const Case &c : cases) {
    EntryFromEnd(c.fromEnd);
    // A zero specifyX marks a panel without Specify, the sound panel. For the mouse, Choose... is
    // tried before Specify to prove it does nothing yet.
    if (c.specifyX) {
      Click(c.chooseX, c.chooseY);
      s.X("xdotool sleep 0.3");
      EXPECT_EQ(s.Window("fileSelection_popup"), 0u) << "Choose... is off while the mouse is autodetected";
      Click(c.specifyX, c.specifyY);
    }
    // Taken before the click, so the wait below is met only by entries listed for this chooser and
    // not by those of the previous round.
    size_t listed = Count("FileBrowse_File");
    Click(c.chooseX, c.chooseY);
    unsigned long chooser = s.WaitWindow("fileSelection_popup", 10);
    ASSERT_NE(chooser, 0u) << c.fromEnd;
    ASSERT_TRUE(WaitFor([&] { return Count("FileBrowse_File") > listed; })) << c.fromEnd;
    s.X("xdotool sleep 0.5");
    for (const char *at : {" 350 101", " 45 417"}) {  // the file in the Files list, then OK
      s.X("xdotool mousemove --window " + std::to_string(chooser) + at + " sleep 0.1 click 1 sleep 0.2");
    }
    ASSERT_TRUE(WaitFor([&] { return s.Window("fileSelection_popup") == 0; })) << c.fromEnd;
  }
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  std::string path = root + "/dev/input0";
  // The sound device was never installed, yet choosing its path sends sound.present as false along
  // with it.
  EXPECT_EQ(Changes(), ChangeAt7("mouse.fileName\0"s + path + "\0sound.present\0false\0sound.device\0"s + path +
                                 "\0"s));
}

// The redo-log directory is picked among the server's directories like any other path.
TEST_F(EditorGui, ChooseFillsTheRedoLogDirectoryFromTheServersDirectories) {
  std::string root = s.Path("server");
  for (const char *d : {"", "/redo"}) mkdir((root + d).c_str(), 0755);
  Start({}, {"--browse-root", root});
  s.Control("send 389 [\"" + root + "\"]");
  EntryFromEnd(0);  // Misc
  // Remembered before the click so that the test can tell when this chooser has received its
  // listing.
  size_t listed = Count("FileBrowse_File");
  Click(546, 277);  // Choose...
  unsigned long chooser = s.WaitWindow("fileSelection_popup", 10);
  ASSERT_NE(chooser, 0u);
  ASSERT_TRUE(WaitFor([&] { return Count("FileBrowse_File") > listed; }));
  s.X("xdotool sleep 0.5");
  int w = 0, h = 0;
  s.Screenshot(chooser, "configeditor_choose_redolog", &w, &h);
  ClickIn(chooser, 200, 357);  // the Selection field
  // The full path is typed in place of the selection, which names the directory itself rather than
  // something inside it.
  Retype(root + "/redo");
  s.X("xdotool mousemove --window " + std::to_string(chooser) + " 45 417 sleep 0.1 click 1 sleep 0.2");  // OK
  ASSERT_TRUE(WaitFor([&] { return s.Window("fileSelection_popup") == 0; }));
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  // Searches for the pair inside the message because the Misc entry writes its other keys too.
  // Hexadecimal keeps two digits a byte, so a run of bytes remains a run of text.
  EXPECT_NE(Changes()[0].find(Hex("redoLogDir\0"s + root + "/redo\0"s)), std::string::npos) << Changes()[0];
}

TEST_F(EditorGui, APlainDiskOfNewFilesIsMadeOnTheServerAsItsEditorLeftItAndEditedAgain) {
  Start({"ide0:0.present=TRUE", "ide0:0.deviceType=plainDisk", "ide0:0.fileName=@/new.pln"},
        {"--plain-extent-sectors", "2048"});
  Slot(false, 0);
  Picture("configeditor_plaindisk_slot");
  Click(kCreateDotsX, kRawEditY);
  unsigned long creator = Dialog("getfilepopup", "configeditor_plaindisk_creator");
  ASSERT_NE(creator, 0u);
  ClickIn(creator, kFilesX, kFilesY);
  struct Refusal {
    const char *size, *id, *text;
  } refusals[] = {
      {"", "msg.gui.ide.nomegabytes", "Unspecified disk size.\n"},
      {"12x", "msg.guiidebadmegabytes", "Invalid disk size \"12x\".\n"},
      // Its sectors would not fit the 32 bits they are sent in.
      {"2097152", "msg.guiidebadmegabytes", "Invalid disk size \"2097152\".\n"},
  };
  // The largest refusal is exact: 2097152 megabytes of 2048 sectors make 4294967296, one more than
  // 32 bits can hold. Each attempt leaves the creator open for the next.
  for (const Refusal &r : refusals) {
    ClickIn(creator, kSizeX, kStorageFieldY);
    Retype(r.size);
    s.X("xdotool key Return");
    ASSERT_TRUE(Answer("error_popup")) << r.size;
    EXPECT_TRUE(Posted(r.id, r.text)) << r.size << PlainLog();
    EXPECT_NE(s.Window("getfilepopup"), 0u) << "the creator stays open";
  }
  // All three sizes were rejected by the console itself, before the QEL process was asked for the
  // disk's parameters.
  EXPECT_TRUE(Sent("Disk_GetPlainFileParams").empty());
  ClickIn(creator, kSizeX, kStorageFieldY);
  Retype("2");
  s.X("xdotool key Return");
  int height = 0;
  // This local variable hides the fixture's editor, so the clicks below go to the plain disk
  // editor while the fixture keeps the main window.
  unsigned long editor = Dialog("pdepopup", "configeditor_plaindisk_editor", &height);
  ASSERT_NE(editor, 0u);
  // 2 megabytes are 4096 sectors, which at 2048 sectors a file gives the two extents edited below.
  EXPECT_EQ(Sent("Disk_GetPlainFileParams"), std::vector<std::string>{"\"" + Root() + "/new.pln\", \"ide\", 4096"});
  // The second file read only, the first deleted (after the hint, answered OK).
  ClickIn(editor, kReadOnlyX, kFirstExtentY + kExtentStep);
  // Deleted after the second row was marked read only, while both rows still stood at their
  // original heights.
  ClickIn(editor, kDeleteX, kFirstExtentY);
  ASSERT_TRUE(Answer("hint_popup"));
  s.X("xdotool sleep 0.4");
  Dialog("pdepopup", "configeditor_plaindisk_editor_deleted", &height);
  ClickIn(editor, kEditorOKX, height - 34);
  ASSERT_TRUE(WaitFor([&] { return Sent("Disk_CreatePlainDisk").size() == 1; }));
  // The remaining extent keeps its start at sector 2048; deleting the first one leaves a hole and
  // does not move it down.
  std::string form = Str("ide") + U32(1) + Extent(Root() + "/new2.dat", 2048, 2048, 1, 1, 0, 1);
  // The cylinders are rounded up to cover the capacity: 4096 sectors over 16 * 63 = 1008 give a
  // little more than 4, hence 5.
  EXPECT_EQ(Sent("Disk_CreatePlainDisk")[0], "\"" + Root() + "/new.pln\", 5, 16, 63, 4096, \"" + Hex(form) + "\"");
  ASSERT_TRUE(Answer("info_popup"));
  EXPECT_TRUE(Posted("msg.guiide.creation.plain.end.success", "The plain disk has been successfully created.\n"));
  EXPECT_EQ(ReadFile(Root() + "/new.pln"), "DRIVETYPE      ide\nCYLINDERS      5\nHEADS         16\nSECTORS       63\n"
                                           "CAPACITY    4096\nRDONLY \"" + Root() + "/new2.dat\" 2048 2048\n");
  // The new file has its full length at once, 2048 sectors of 512 zero bytes.
  EXPECT_EQ(ReadFile(Root() + "/new2.dat"), std::string(2048 * 512, '\0'));
  EXPECT_EQ(access((Root() + "/new1.dat").c_str(), F_OK), -1) << "a deleted extent is not made";

  // The slot now names an existing plain disk: Edit... reads it back from the QEL process
  // and OK sends it as it is, the extent no longer to be made.
  Picture("configeditor_plaindisk_exists");
  Click(kRawEditX, kRawEditY);
  editor = Dialog("pdepopup", "configeditor_plaindisk_edit", &height);
  ASSERT_NE(editor, 0u);
  ClickIn(editor, kEditorOKX, height - 34);
  // The first creation stays in the record, so the second is recognised by the count reaching 2.
  ASSERT_TRUE(WaitFor([&] { return Sent("Disk_CreatePlainDisk").size() == 2; }));
  // Of the four flags the first, read only, is kept from the stored descriptor, while the second
  // and fourth fall from 1 to 0 because the file already exists.
  form = Str("ide") + U32(1) + Extent(Root() + "/new2.dat", 2048, 2048, 1, 0, 0, 0);
  EXPECT_EQ(Sent("Disk_CreatePlainDisk")[1], "\"" + Root() + "/new.pln\", 5, 16, 63, 4096, \"" + Hex(form) + "\"");
  ASSERT_TRUE(Answer("info_popup"));
}

TEST_F(EditorGui, APlainDiskOfDevicePartitionsGetsItsSmallGapsCopiedFromTheDevice) {
  Start({"ide0:0.present=TRUE", "ide0:0.deviceType=plainDisk", "ide0:0.fileName=@/part.pln"},
        {"--plain-device", "@/dev.img=63+937,1000+1000", "--browse-root", "@"});
  std::string device;
  // Each sector is filled with the low byte of its own number, so the copied file shows which
  // sectors it was taken from.
  for (int sector = 0; sector < 2000; sector++) device += std::string(512, (char)(sector & 0xff));
  Spit(Root() + "/dev.img", device);
  // Partition contents differ from the device image, and their lengths match the 937 and 1000
  // sectors announced for the device.
  Spit(Root() + "/dev.img1", std::string(937 * 512, 'a'));
  Spit(Root() + "/dev.img2", std::string(1000 * 512, 'b'));
  StartInRoot();
  Slot(false, 0);
  Click(kCreateDotsX, kRawEditY);
  unsigned long creator = Dialog("getfilepopup", "configeditor_plaindisk_creator_start");
  ASSERT_NE(creator, 0u);
  ClickIn(creator, kFilesX, kDeviceY);
  Dialog("getfilepopup", "configeditor_plaindisk_creator_device");
  struct Refusal {
    std::string device, id, text;
  } refusals[] = {
      {"", "msg.guiide.create.baddevicename", "You must specify a valid device name.\n"},
      {"/dev/none", "msg.gui.badplaindiskdevice", "No such device.\n/dev/none is an invalid plain disk device.\n"},
  };
  for (const Refusal &r : refusals) {
    ClickIn(creator, kDeviceX, kStorageFieldY);
    Retype(r.device);
    s.X("xdotool key Return");
    ASSERT_TRUE(Answer("error_popup")) << r.device;
    EXPECT_TRUE(Posted(r.id, r.text)) << r.device << PlainLog();
  }
  // The device is picked on the server with the creator's Choose...
  ClickIn(creator, kCreatorChooseX, kStorageFieldY);
  std::string title;
  ASSERT_TRUE(Choose(Root() + "/dev.img", &title));
  EXPECT_EQ(title, "Browse");
  // Puts the focus back into the device field after the chooser, so that Return accepts the
  // creator with the path just picked.
  ClickIn(creator, kDeviceX, kStorageFieldY);
  s.X("xdotool key Return");
  int height = 0;
  unsigned long editor = Dialog("pdepopup", "configeditor_plaindisk_partitions", &height);
  ASSERT_NE(editor, 0u);
  ClickIn(editor, kEditorOKX, height - 34);
  ASSERT_TRUE(WaitFor([&] { return Sent("Disk_CreatePlainDisk").size() == 1; }));
  // The first partition starts at sector 63, which leaves sectors 0 to 62 uncovered. They become a
  // read-only file filled from the device; the partitions join at 1000 and are used directly, with
  // nothing to create.
  std::string form = Str("ide") + U32(3) + Extent(Root() + "/part1.dat", 0, 63, 1, 1, 1, 1, Root() + "/dev.img") +
                     Extent(Root() + "/dev.img1", 63, 937, 0, 0, 0, 0) + Extent(Root() + "/dev.img2", 1000, 1000, 0, 0, 0, 0);
  // 2000 sectors over 1008 a cylinder round up to 2.
  EXPECT_EQ(Sent("Disk_CreatePlainDisk")[0], "\"" + Root() + "/part.pln\", 2, 16, 63, 2000, \"" + Hex(form) + "\"");
  ASSERT_TRUE(Answer("info_popup"));
  EXPECT_EQ(ReadFile(Root() + "/part.pln"),
            "DRIVETYPE      ide\nCYLINDERS      2\nHEADS         16\nSECTORS       63\nCAPACITY    2000\n"
            "RDONLY \"" + Root() + "/part1.dat\" 0 63\nACCESS \"" + Root() + "/dev.img1\" 63 937\n"
            "ACCESS \"" + Root() + "/dev.img2\" 1000 1000\n");
  // The gap file holds the device's first 63 sectors, 32256 bytes, and not zeros as a plain new
  // file would.
  EXPECT_EQ(ReadFile(Root() + "/part1.dat"), device.substr(0, 63 * 512));
}


TEST_F(EditorGui, TheDiskRowsFollowWhatTheQELProcessSaysOfTheShownFileOnly) {
  // A plain disk named by a virtual disk slot; a plain disk whose form claims 17
  // extents; a shrinkable virtual disk of 200 MB.
  Start({"ide0:0.present=TRUE", "ide0:0.fileName=@/old.pln", "ide0:1.present=TRUE", "ide0:1.deviceType=plainDisk",
         "ide0:1.fileName=@/bad.pln", "ide1:0.present=TRUE", "ide1:0.fileName=/vm/v.dsk"},
        {"--free-space", "5368709120", "--disk-info", "/vm/v.dsk=1:409600:3:1:", "--disk-info", "@/bad.pln=1:100:2:0:",
         "--plain-params", "@/bad.pln=040000006964650011000000", "--browse-root", "@"});
  StartInRoot();
  // The descriptor has to exist before its slot is shown, because showing the slot is what makes
  // the console ask about the file.
  Spit(Root() + "/old.pln", "DRIVETYPE ide\nCYLINDERS 1\nHEADS 16\nSECTORS 63\nACCESS \"" + Root() + "/x.dat\" 0 1008\n");
  Slot(false, 0);
  ASSERT_TRUE(WaitFor([&] { return !Sent("HUI_GetFreeSpace").empty(); }));
  // The free-space request shows only that the questions went out; the pause gives the answers
  // time to reach the panel.
  s.X("xdotool sleep 0.5");
  Picture("configeditor_ide_plain_found");
  // An answer for a path no longer shown changes nothing (it would make the slot a raw disk).
  s.Control("send 399 [\"/vm/elsewhere\", 1, 100, 5, 0, \"/dev/x\"]");

  Slot(false, 1);
  Click(kRawEditX, kRawEditY);
  ASSERT_TRUE(Answer("error_popup"));
  EXPECT_TRUE(Posted("msg.guiide.badplainform", "The plain disk description received is malformed.\n"
                                                "The description of the plain disk " + Root() + "/bad.pln cannot be read.\n"))
      << PlainLog();
  EXPECT_EQ(s.Window("pdepopup"), 0u);

  Slot(false, 2);
  // std::unique drops only neighbouring repeats, so a doubled selection counts once while a file
  // asked about again later would still show.
  auto asked = [&](const std::string &name) {
    // The container reports a click as two selections; each shows the slot.
    std::vector<std::string> all = Sent(name);
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  };
  // Three distinct questions, one for each slot shown so far.
  ASSERT_TRUE(WaitFor([&] { return asked("HUI_GetDiskInfo").size() == 3; }));
  s.X("xdotool sleep 0.5");
  Picture("configeditor_ide_virtual_found");
  Click(kShrinkX, kCapacityY);
  ASSERT_TRUE(Answer("question_popup"));
  // The shrink is sent only once the question has been answered.
  ASSERT_TRUE(WaitFor([&] { return Sent("Disk_BigCOWDiskShrink").size() == 1; }));
  EXPECT_EQ(Sent("Disk_BigCOWDiskShrink")[0], "\"/vm/v.dsk\"");
  // Each shown slot asked about its own file, with the continuations the console owns.
  EXPECT_EQ(asked("HUI_GetDiskInfo"),
            (std::vector<std::string>{"\"" + Root() + "/old.pln\"", "\"" + Root() + "/bad.pln\"", "\"/vm/v.dsk\""}));
  std::vector<std::string> existence = asked("HUI_GetFileExistence");
  ASSERT_EQ(existence.size(), 3u);
  // Compares the 13 characters up to and including the space after the path; what follows are
  // continuation values the test does not fix.
  EXPECT_EQ(existence[2].substr(0, 13), "\"/vm/v.dsk\", ");
  // The free space is split into high and low 32-bit halves: 5368709120 is 1 * 4294967296 +
  // 1073741824.
  EXPECT_NE(ReadFile(s.Path("qel.jsonl")).find("\"name\": \"Gui_SetFreeSpace\", \"reply\": false, \"values\": [\"/vm/v.dsk\", 1, 1073741824, "),
            std::string::npos);

  // The name field's Choose... browses the server; the path chosen is the slot's file.
  Click(kChooseX, kNameY);
  std::string title;
  ASSERT_TRUE(Choose(Root() + "/w.dsk", &title));
  EXPECT_EQ(title, "Choose...");
  EXPECT_FALSE(Sent("FileBrowse_Dir").empty());
  Button(kOK);
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }));
  // The first slot's type became plainDisk from what was found in its file, without a click. Had
  // the answer for /vm/elsewhere been applied, it would read rawDisk here. The slot with the
  // malformed description contributes nothing.
  EXPECT_EQ(Changes(), std::vector<std::string>{"7, \"" + Hex("ide0:0.deviceType\0plainDisk\0ide1:0.fileName\0"s + Root() +
                                                              "/w.dsk\0"s) + "\""});
}

}  // namespace
