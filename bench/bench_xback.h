// BenchXBack: the console's side of a benchmark of an X back end: the console's own
// connection with the mapped parent window the back end draws into, and XInfo opened on
// it with the hints the back end posts silenced (nobody is there to answer them).
#pragma once

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "display/xinfo.h"
#include "foundation/msg.h"

inline int BenchXBackNoHint(const char *, int, bool *) { return 0; }

// The console's connection to screen with a w x h parent; nullptr, the state skipped, when
// the screen or XInfo cannot be opened. The caller closes XInfo, then the connection.
inline Display *BenchXBack_Open(benchmark::State &state, const std::string &screen, int w, int h) {
  Display *d = XOpenDisplay(screen.c_str());
  if (d == nullptr) {
    state.SkipWithError("no display");
    return nullptr;
  }
  Window parent = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, (unsigned)w, (unsigned)h, 0, 0, 0);
  XMapWindow(d, parent);
  XSync(d, False);
  MsgHookTable hooks;
  Msg_GetHooks(&hooks);
  hooks.hint = hooks.hintLocal = BenchXBackNoHint;
  Msg_SetHooks(&hooks);
  if (!XInfo_Open(screen.c_str(), (uint32_t)parent, 0)) {
    state.SkipWithError("no X back end display");
    XCloseDisplay(d);
    return nullptr;
  }
  return d;
}
