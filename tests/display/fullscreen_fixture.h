// What the full-screen tests run on: a private Xvfb, a fresh preference home, the fake
// full-screen extensions and the fake kernel device under the display code, and the
// console's own connection that holds the "vm" window.
#pragma once

#include <X11/Xlib.h>

#include "display/input_fixture.h"
#include "display/vt.h"
#include "display/vt_fake.h"
#include "display/xfs_fake.h"
#include "display/xfsops.h"

namespace fullscreentest {

struct World {
  // Once the fake server's memory and modes are set: the code under test reaches it and
  // the fake kernel from here on.
  void InstallFakes() {
    vtfake::Current() = &kernel;
    VT_SetDeviceOps(&vtfake::kOps);
    xfsfake::Current() = &server;
    XFS_SetOps(&xfsfake::kOps);
  }
  // After the code under test has closed its display: the real calls back, the console's
  // connection, the home and the X server gone.
  void StopWorld() {
    XFS_SetOps(nullptr);
    VT_SetDeviceOps(nullptr);
    xfsfake::Current() = nullptr;
    vtfake::Current() = nullptr;
    if (console != nullptr) XCloseDisplay(console);
    console = nullptr;
    home.Close();
    x.Stop();
  }

  inputtest::XServer x;
  inputtest::PrefHome home;
  vtfake::Kernel kernel;
  xfsfake::Server server;
  Display *console = nullptr;
  Window vm = None;
};

}  // namespace fullscreentest
