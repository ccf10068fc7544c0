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

#include <algorithm>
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

  // With open FALSE the editor is left for the test to open (OpenMenu).
  void Start(const std::vector<std::string> &config, const std::vector<std::string> &more = {}, bool open = true) {
    ASSERT_TRUE(s.Start()) << "no Xvfb";
    std::vector<std::string> options = {"--control", s.Path("control"), "--generation", "7"};
    options.insert(options.end(), more.begin(), more.end());
    for (const std::string &c : config) options.insert(options.end(), {"--config", c});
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
  // The IDE panel at the dialog's own height.
  static constexpr int kNameX = 400, kNameY = 126, kWriteThroughX = 254, kWriteThroughY = 175;
  static constexpr int kCapacityX = 370, kCapacityY = 225, kCreateX = 435, kInstallX = 278, kInstallY = 284;
  static constexpr int kRawEditX = 280, kRawEditY = 225;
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
  std::vector<std::string> Sent(const std::string &dictionary) { return {"7, \"" + Hex(dictionary) + "\""}; }
  void Field(int x, int y, const std::string &text) {
    Click(x, y);
    s.X("xdotool key End key --delay 2 --repeat 30 BackSpace");
    s.X("xdotool type --delay 10 '" + text + "'");
  }
  enum { kOK, kSave, kCancel, kHelp };
  // The dialog's width follows its panels, so the OK/Save/Cancel/Help row is found in the
  // window tree: the four equal-height windows of the bottom 40 pixels, left to right.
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

  // The hex form of a serialised dictionary, as the stand-in records a blob.
  static std::string Hex(const std::string &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  }
};

}  // namespace editortest
