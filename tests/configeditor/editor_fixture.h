// The configuration editor of the real console against the QEL stand-in: start, open the
// editor from the Settings menu, click and type into it with XTEST, press its buttons,
// answer message boxes, and read what reached the stand-in.
//
// The outline with every page is taller than the dialog. A test finds its entries one of
// two ways: at the dialog's own height, the entries of the first groups by their row from
// the top (Row, Slot) and those after the device groups by their place from the end
// (EntryFromEnd); or, with keepTall, in a dialog made tall enough that the drive, floppy
// and Ethernet groups stay on screen opened, by their row (Row, Expand).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../console/console_fixture.h"

namespace editortest {

using consoletest::Lines;
using consoletest::ReadFile;
using consoletest::WaitFor;

class EditorGui : public ::testing::Test {
 protected:
  consoletest::Session s;
  unsigned long window = 0, editor = 0;

  // With keepTall the editor is made this tall.
  static constexpr int kEditorWidth = 640, kEditorHeight = 720;
  // Outline rows are this far apart, the first one at kFirstRow.
  static constexpr int kFirstRow = 25, kRowHeight = 26;
  // Lines of the user's own preference file, written before the console starts.
  std::string userPreferences;

  // With open FALSE the editor is left for the test to open (OpenMenu). An "@" in a
  // configuration value or an option stands for the directory of the disks the stand-in
  // looks at and makes (Root()).
  void Start(const std::vector<std::string> &config, const std::vector<std::string> &more = {}, bool open = true) {
    ASSERT_TRUE(s.Start()) << "no Xvfb";
    if (!userPreferences.empty()) s.WriteConfig(userPreferences);
    mkdir(Root().c_str(), 0755);
    auto rooted = [&](std::string text) {
      for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, Root());
      return text;
    };
    std::vector<std::string> options = {"--control", s.Path("control"), "--generation", "7", "--disk-root", Root()};
    for (const std::string &m : more) options.push_back(rooted(m));
    for (const std::string &c : config) options.insert(options.end(), {"--config", rooted(c)});
    s.StartDaemon(options);
    s.StartConsole(s.LoginArgs());
    ASSERT_TRUE(WaitFor([&] { return s.Log().find("Starting UI main loop.\n") != std::string::npos; }));
    window = s.WaitWindow("halvex");
    ASSERT_NE(window, 0u);
    if (open) Open();
  }
  void TearDown() override { s.Stop(); }

  // Settings > Configuration Editor, without waiting for the editor.
  void OpenMenu() {
    s.X("xdotool mousemove --window " + std::to_string(window) + " 120 12 click 1 sleep 0.6 key Return");
  }
  std::string Root() const { return s.Path("disks"); }

  void Open() {
    // A key typed before the menu is posted misses: the walk is tried again after closing it.
    for (int attempt = 0; attempt < 4 && editor == 0; attempt++) {
      if (attempt > 0) s.X("xdotool key Escape key Escape");
      OpenMenu();
      editor = s.WaitWindow("config_popup", 5);
    }
    ASSERT_NE(editor, 0u);
    if (keepTall) KeepTall();
    s.X("xdotool sleep 0.3");
  }
  // The dialog takes its own size again whenever a panel asks for more room; with
  // keepTall the height is put back after every click (the width stays the dialog's).
  // Tests written against the dialog's own height after its first panel leave it off.
  bool keepTall = false;
  void KeepTall() {
    if (!EditorShown()) return;
    std::pair<int, int> size = Size();
    if (size.second == kEditorHeight) return;
    s.X("xdotool windowsize " + std::to_string(editor) + " " + std::to_string(std::max(size.first, kEditorWidth)) +
        " " + std::to_string(kEditorHeight));
    EXPECT_TRUE(WaitFor([&] { return Size().second == kEditorHeight; }, 5));
  }
  std::pair<int, int> Size() {
    int w = 0, h = 0;
    for (const std::string &line : Lines(s.X("xwininfo -id " + std::to_string(editor)))) {
      if (line.find("  Width:") != std::string::npos) w = atoi(line.c_str() + line.find(':') + 1);
      if (line.find("  Height:") != std::string::npos) h = atoi(line.c_str() + line.find(':') + 1);
    }
    return {w, h};
  }
  void Click(int x, int y) {
    s.X("xdotool mousemove --window " + std::to_string(editor) + " " + std::to_string(x) + " " + std::to_string(y) +
        " sleep 0.1 click 1 sleep 0.2");
    if (keepTall) KeepTall();
  }
  // The outline entry on that row (0 is the first); x picks the label of the entry's level.
  void Row(int row, int x = 50) { Click(x, kFirstRow + kRowHeight * row); }
  // Opens a collapsed group entry on that row with its state picture.
  void Expand(int row) { Click(22, kFirstRow + kRowHeight * row); }
  // At the dialog's own height: the outline entry n places before the last one ("MiscIcon"),
  // at x (110 reaches a slot's label, 50 a top-level entry's). The outline is scrolled to
  // its end first (a click into the trough below the slider pages down, one on the slider
  // does nothing), where the entries after the device groups keep their place counted from
  // the end.
  void EntryFromEnd(int n, int x = 50) {
    s.X("xdotool mousemove --window " + std::to_string(editor) + " 210 458 click --repeat 8 --delay 80 1 sleep 0.2");
    Click(x, 466 - kRowHeight * n);
  }
  // Outline entries of the drives page: SCSI slots 0-6, then IDE slots P-M, P-S, S-M, S-S.
  void Slot(bool scsi, int i) { Row((scsi ? 1 : 9) + i, 110); }
  void Picture(const std::string &name) {
    int w = 0, h = 0;
    s.Screenshot(editor, name, &w, &h);
  }
  // The values of every QEL_SetConfigChanges the stand-in got, as recorded.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const std::string &line : Lines(ReadFile(s.Path("qel.jsonl")))) {
      if (line.find("\"name\": \"QEL_SetConfigChanges\"") == std::string::npos) continue;
      size_t v = line.find("\"values\": ");
      out.push_back(line.substr(v + 11, line.rfind(']') - v - 11));
    }
    return out;
  }
  // The one change dictionary sent at the generation of the stand-in.
  std::vector<std::string> ChangeAt7(const std::string &dictionary) { return {"7, \"" + Hex(dictionary) + "\""}; }
  void Field(int x, int y, const std::string &text) {
    Click(x, y);
    s.X("xdotool key End key --delay 2 --repeat 30 BackSpace");
    s.X("xdotool type --delay 10 '" + text + "'");
  }
  // The IDE panel at the dialog's own height.
  static constexpr int kNameX = 400, kNameY = 126, kWriteThroughX = 254, kWriteThroughY = 175;
  static constexpr int kCapacityX = 370, kCapacityY = 225, kCreateX = 435, kShrinkX = 487, kInstallX = 278, kInstallY = 317;
  // The Edit... and Create... buttons of the plain and raw disk rows.
  static constexpr int kRawEditX = 263, kRawEditY = 221, kCreateDotsX = 317;
  // The creator: its two storage toggles and the field each shows.
  static constexpr int kFilesX = 45, kFilesY = 85, kDeviceY = 113, kSizeX = 71, kDeviceX = 121, kStorageFieldY = 175;
  // The name field's Choose..., the creator's, and the chooser's selection field.
  static constexpr int kChooseX = 558, kCreatorChooseX = 265, kSelectionX = 200, kSelectionY = 357;
  // The raw disk editor's Change... button.
  static constexpr int kChangeX = 514, kChangeY = 37;
  // The plain disk editor: a row's read-only toggle and Delete button, and OK.
  static constexpr int kReadOnlyX = 415, kDeleteX = 520, kFirstExtentY = 86, kExtentStep = 27, kEditorOKX = 45;
  // The dialog's width follows its panels, so the OK/Save/Cancel/Help row is found in the
  // window tree: the four equal-height windows of the bottom 40 pixels, left to right.
  enum { kOK, kSave, kCancel, kHelp };
  void Button(int which) {
    int left = 0, top = 0, height = 0;
    for (const std::string &line : Lines(s.X("xwininfo -id " + std::to_string(editor)))) {
      if (line.find("Absolute upper-left X:") != std::string::npos) left = atoi(line.c_str() + line.find(':') + 1);
      if (line.find("Absolute upper-left Y:") != std::string::npos) top = atoi(line.c_str() + line.find(':') + 1);
      if (line.find("Height:") != std::string::npos) height = atoi(line.c_str() + line.find(':') + 1);
    }
    std::vector<std::pair<int, int>> found;  // absolute x, then centre in the editor
    for (const std::string &line : Lines(s.X("xwininfo -tree -id " + std::to_string(editor)))) {
      int w, h, rx, ry, ax, ay;
      size_t paren = line.find("()");
      if (paren == std::string::npos ||
          sscanf(line.c_str() + paren + 2, " %dx%d+%d+%d +%d+%d", &w, &h, &rx, &ry, &ax, &ay) != 6) {
        continue;
      }
      if (ay - top > height - 40 && w >= 40 && w < 150 && h >= 20 && h < 40) {
        found.push_back({ax - left + w / 2, ay - top + h / 2});
      }
    }
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found.size(), 4u) << s.X("xwininfo -tree -id " + std::to_string(editor));
    Click(found[which].first, found[which].second);
  }
  bool EditorShown() { return s.Window("config_popup") != 0; }
  // Answers a message box of that class and waits until it is unmapped (a box is reused:
  // the next queued message maps it again at once, so "gone" would never be seen).
  bool Answer(const std::string &className) {
    unsigned long box = s.WaitWindow(className, 10);
    if (box == 0) return false;
    int w = 0, h = 0;
    s.Screenshot(box, "configeditor_" + className, &w, &h);
    return s.PressReturnAndWaitUnmap(box);
  }
  std::string Record() { return ReadFile(s.Path("qel.jsonl")); }
  // How many times the console sent that message (the stand-in's replies not counted).
  size_t Count(const std::string &name) {
    size_t n = 0;
    for (const std::string &line : Lines(Record())) {
      if (line.find("\"name\": \"" + name + "\", \"reply\": false") != std::string::npos) n++;
    }
    return n;
  }
  // Whether the stand-in recorded that message with exactly these values.
  bool Got(const std::string &name, const std::string &values, bool reply = false) {
    return Record().find("\"name\": \"" + name + "\", \"reply\": " + (reply ? "true" : "false") + ", \"values\": [" +
                         values + "]") != std::string::npos;
  }

  // The log with the time stamps and thread names taken off every line, so a message
  // posted over several lines reads as it was posted.
  std::string PlainLog() {
    std::string out;
    for (const std::string &line : Lines(s.Log())) {
      size_t bar = line.find("UI|");
      out += (bar != std::string::npos && bar < 24 ? line.substr(bar + 3) : line) + "\n";
    }
    return out;
  }
  // The message of that id was posted with exactly that text.
  bool Posted(const std::string &id, std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return PlainLog().find(": " + id + "\n" + text + "\n") != std::string::npos;
  }
  void ClickIn(unsigned long window, int x, int y) {
    s.X("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) +
        " sleep 0.1 click 1 sleep 0.2");
  }
  // Empties the focused text field and types the text (nothing for "").
  void Retype(const std::string &text) {
    s.X("xdotool key End key --delay 1 --repeat 160 BackSpace");
    if (!text.empty()) s.X("xdotool type --delay 10 '" + text + "'");
  }
  // Waits for the dialog, writes its PNG; *height is its height (buttons sit at the bottom).
  unsigned long Dialog(const std::string &className, const std::string &png, int *height = nullptr) {
    unsigned long w = s.WaitWindow(className, 10);
    if (w == 0) return 0;
    s.X("xdotool sleep 0.4");
    int width = 0, h = 0;
    s.Screenshot(w, png, &width, &h);
    if (height) *height = h;
    return w;
  }
  // The recorded values of every message of that name the console sent, in order.
  std::vector<std::string> Sent(const std::string &name) {
    std::vector<std::string> out;
    std::string key = "\"dir\": \"in\", \"id\": ";
    for (const std::string &line : Lines(ReadFile(s.Path("qel.jsonl")))) {
      if (line.find(key) == std::string::npos || line.find("\"name\": \"" + name + "\", \"reply\": false") == std::string::npos) {
        continue;
      }
      size_t v = line.find("\"values\": ");
      out.push_back(line.substr(v + 11, line.rfind(']') - v - 11));
    }
    return out;
  }
  static std::string U32(uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; }
  static std::string Str(const std::string &t) { return U32((uint32_t)t.size() + 1) + t + '\0'; }
  // One extent of the plain form: file, no source device unless given, the flags.
  static std::string Extent(const std::string &file, uint32_t first, uint32_t count, uint32_t readOnly,
                            uint32_t allocate, uint32_t copy, uint32_t create, const std::string &source = "") {
    return Str(file) + (source.empty() ? U32(0) : Str(source)) + U32(readOnly) + U32(first) + U32(count) +
           U32(allocate) + U32(copy) + U32(create);
  }
  void Spit(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  // Picks a path in the server file chooser that the click opened: it is typed as the
  // selection and taken with OK. *title is the chooser's title. The QEL process has named
  // Root() as the directory to start in (StartInRoot).
  bool Choose(const std::string &path, std::string *title) {
    unsigned long chooser = Dialog("fileSelection_popup", "configeditor_chooser");
    if (chooser == 0) return false;
    *title = s.Title(chooser);
    ClickIn(chooser, kSelectionX, kSelectionY);
    Retype(path);
    s.X("xdotool key Return");
    return WaitFor([&] { return s.Window("fileSelection_popup") == 0; }, 10);
  }

  void StartInRoot() { s.Control("send 389 [\"" + Root() + "/\"]"); }

  // The hex form of a serialised dictionary, as the stand-in records a blob.
  static std::string Hex(const std::string &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  }
};

}  // namespace editortest
