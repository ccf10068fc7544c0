// XFullScreenImpl: what the files of the full-screen back ends share (xfullscreen.cpp:
// the screen saver, the cached offset, the search window and the fill search;
// xfullscreen_dga1.cpp, xfullscreen_dga2.cpp, xfullscreen_xig.cpp: one back end each).
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "display/xfullscreen.h"
#include "display/xinfo.h"

// A DGA 2 or XiGFullScreen mode taller than this many bytes is cut: the rest of the
// mapping is never drawn into.
constexpr uint64_t XFS_MAX_MODE_BYTES = 0xFF0000;
// The square that the DGA 2 and XiGFullScreen searches fill, and its colour.
constexpr uint32_t XFS_TEST_COLOR = 0x33CC55;
constexpr int32_t XFS_TEST_FILL = 500;

inline XInfo *XFullScreenX(void) { return XInfo_Get(); }
inline const XFSOps *XFullScreenOps(void) { return XFS_Ops(); }

const char *XFullScreenSupported(bool yes);
void XFullScreenSaveScreenSaver(void);
void XFullScreenRestoreScreenSaver(void);
// Full screen unavailable, with neither acceleration nor pixmaps.
void XFullScreenClearFlags(void);
// The cached offset of "_HALVEX_0" when it fits the range and its terminal still exists.
bool XFullScreenUseCachedOffset(int64_t range);
void XFullScreenTakeActiveTerminalAsHome(void);

// The override-redirect window of the search, with the test image and the two lines.
struct XFullScreenTestWindow {
  Window window = None;
  GC gc = nullptr;
  Colormap colormap = None;
  bool ownColormap = false;
  unsigned long cell = 0;
  bool cellAllocated = false;
  std::vector<unsigned long> imagePixels;  // the colours the test image took
};
void XFullScreenDrawTestWindow(XFullScreenTestWindow *t, int32_t width, int32_t height, int32_t squareWidth,
                               int32_t squareHeight);
void XFullScreenFreeTestWindow(XFullScreenTestWindow *t);

// The DGA 2 and XiGFullScreen search: one back end's operations and texts.
struct XFullScreenFillSearch {
  bool xig;
  const char *waitId, *failId, *foundText, *zeroText;
  void (*begin)(const char *, const char *);
  bool (*on)(bool, bool);
  void (*off)(bool);
};
bool XFullScreenFillFindOffset(const XFullScreenFillSearch &s);

// Back to the state before any initialisation, per back end.
void XFullScreenResetDGA2(void);
void XFullScreenResetXiG(void);
