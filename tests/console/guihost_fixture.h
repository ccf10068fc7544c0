// The console's main window built inside the test process on the Xvfb of a
// consoletest::Session: the start the in-process window tests share, and the helpers
// that let the toolkit catch up and read a label back.
#pragma once

#include <Xm/Xm.h>

#include <cstdlib>
#include <string>

#include "console/guihost.h"
#include "console_fixture.h"
#include "foundation/log.h"
#include "foundation/poll.h"

namespace consoletest {

// This process as the session's console: HOME and DISPLAY point into the session, the
// log goes to logName there, and the poll loop is ready. Returns the log's path.
inline std::string UseSessionInProcess(const Session &s, const char *logName) {
  setenv("HOME", s.home.c_str(), 1);
  setenv("DISPLAY", s.display.c_str(), 1);
  std::string path = s.Path(logName);
  Log_Init(path.c_str(), nullptr, nullptr);
  Poll_Init();
  return path;
}

// The toolkit and the main window, as the program starts them.
inline bool StartMainWindow() {
  std::string name = "halvex-console";
  char *argv[] = {name.data(), nullptr};
  int argc = 1;
  return GuiHost_InitToolkit(&argc, argv) && GuiHost_Init();
}

// The X server's replies and the toolkit's events for what the test just did.
inline void PumpMainWindow() {
  for (int i = 0; i < 5; i++) {
    XSync(GuiHost_State()->display, False);
    GuiHost_ProcessXEvents();
  }
}

inline std::string LabelText(Widget label) {
  XmString xs = nullptr;
  XtVaGetValues(label, XmNlabelString, &xs, NULL);
  char *text = static_cast<char *>(
      XmStringUnparse(xs, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
  std::string out = text ? text : "";
  XtFree(text);
  XmStringFree(xs);
  return out;
}

}  // namespace consoletest
