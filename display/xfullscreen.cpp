// The full-screen back ends and the frame-buffer offset search.
#include "display/xfullscreen.h"

#include <X11/Xutil.h>
#include <X11/xpm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "display/vt.h"
#include "display/xinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/preference.h"

namespace {

constexpr const char *kTag = "F(876)";
// A DGA 2 or XiGFullScreen mode taller than this many bytes is cut: the rest of the
// mapping is never drawn into.
constexpr uint64_t kMaxModeBytes = 0xFF0000;
constexpr uint32_t kTestColor = 0x33CC55;
constexpr int32_t kTestFill = 500;
constexpr int32_t kRowStep = 509;
constexpr int32_t kMaxRowsChecked = 400;

XInfoDGA2State dga2 = {{}, 0, -1, -1, 0, 0};
XInfoXiGState xig = {0, -1, -1, {}, 0, 0};

XInfo *X() { return XInfo_Get(); }
const XFSOps *Ops() { return XFS_Ops(); }

const char *Supported(bool yes) { return yes ? "supported" : "not supported"; }

void SaveScreenSaver(void) {
  XInfoScreenSaver *s = &X()->savedScreenSaver;
  XGetScreenSaver(X()->display, &s->timeout, &s->interval, &s->preferBlanking, &s->allowExposures);
  XSetScreenSaver(X()->display, 0, s->interval, s->preferBlanking, s->allowExposures);
  XResetScreenSaver(X()->display);
}

void RestoreScreenSaver(void) {
  const XInfoScreenSaver *s = &X()->savedScreenSaver;
  XSetScreenSaver(X()->display, s->timeout, s->interval, s->preferBlanking, s->allowExposures);
}

void ClearFlags(void) {
  X()->fullScreenAvailable = X()->accelAvailable = X()->pixmapAvailable = false;
}

// The cached offset of "_HALVEX_0", when it fits and its terminal still exists.
bool UseCachedOffset(int64_t range) {
  XInfo *x = X();
  if (Preference_GetBool(false, "xinfo.dgaAlwaysSearch")) return false;
  if (x->cachedOffset < 0 || x->cachedTerminal < 1 || x->cachedOffset > range) return false;
  if (VT_SetHome(x->cachedTerminal)) {
    x->fb.offset = x->cachedOffset;
    return true;
  }
  Msg_PostLocal(MSG_WARNING, "msg.xinfo.badSavedHomeVT", "Saved display information corrupted.  Must retest display.\n");
  return false;
}

// After the test image is on the screen the X server's terminal is the one we are on.
void TakeActiveTerminalAsHome(void) {
  if (!VT_SetHome(-1)) Msg_Reset(true);
}

// The override-redirect window of the search, with the test image and the two lines.
struct TestWindow {
  Window window = None;
  GC gc = nullptr;
  Colormap colormap = None;
  bool ownColormap = false;
  unsigned long cell = 0;
  bool cellAllocated = false;
};

unsigned long LowBit(unsigned long mask) { return mask & (~mask + 1); }

void PutTestImage(const TestWindow *t, int32_t width, int32_t height) {
  XInfo *x = X();
  XpmAttributes attributes{};
  attributes.valuemask = XpmVisual | XpmColormap | XpmDepth;
  attributes.visual = x->visual.visual;
  attributes.colormap = t->colormap;
  attributes.depth = static_cast<unsigned>(x->visual.depth);
  XImage *image = nullptr;
  const std::vector<const char *> &lines = XFullScreen_TestImage();
  if (XpmCreateImageFromData(x->display, const_cast<char **>(lines.data()), &image, nullptr, &attributes) !=
          XpmSuccess ||
      image == nullptr) {
    // Only the square in the corner is searched for: without the picture the search works.
    Log_Message("XINFO test image not drawn\n");
    return;
  }
  XPutImage(x->display, t->window, t->gc, image, 0, 0, (width - image->width) / 2, (height - image->height) / 2,
            static_cast<unsigned>(image->width), static_cast<unsigned>(image->height));
  XDestroyImage(image);
  XpmFreeAttributes(&attributes);
}

void DrawTestWindow(TestWindow *t, int32_t width, int32_t height, int32_t squareWidth, int32_t squareHeight) {
  XInfo *x = X();
  Display *d = x->display;
  const Screen *screen = ScreenOfDisplay(d, x->screen);
  const unsigned long background = WhitePixelOfScreen(const_cast<Screen *>(screen));
  if (x->visual.visual == DefaultVisualOfScreen(const_cast<Screen *>(screen))) {
    t->colormap = x->defaultColormap;
  } else {
    t->colormap = XCreateColormap(d, x->root, x->visual.visual, AllocNone);
    t->ownColormap = true;
  }
  unsigned long foreground;
  if (x->visual.c_class == TrueColor) {
    // Every bit but the lowest of each component: close to white, but not white.
    const unsigned long r = x->visual.red_mask, g = x->visual.green_mask, b = x->visual.blue_mask;
    foreground = (r & ~LowBit(r)) | (g & ~LowBit(g)) | (b & ~LowBit(b));
  } else if (XAllocColorCells(d, t->colormap, False, nullptr, 0, &t->cell, 1)) {
    t->cellAllocated = true;
    XColor white{};
    white.pixel = t->cell;
    white.red = white.green = white.blue = 0xFFFF;
    white.flags = DoRed | DoGreen | DoBlue;
    XStoreColor(d, t->colormap, &white);
    foreground = t->cell;
  } else {
    foreground = BlackPixelOfScreen(const_cast<Screen *>(screen));
  }
  XSetWindowAttributes wa{};
  wa.background_pixel = background;
  wa.border_pixel = 0;
  wa.override_redirect = True;
  wa.colormap = t->colormap;
  wa.cursor = x->blankCursor;
  t->window = XCreateWindow(d, x->root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                            x->visual.depth, InputOutput, x->visual.visual,
                            CWBackPixel | CWBorderPixel | CWOverrideRedirect | CWColormap | CWCursor, &wa);
  XGCValues gv{};
  gv.foreground = foreground;
  gv.background = background;
  t->gc = XCreateGC(d, t->window, GCForeground | GCBackground, &gv);
  XMapRaised(d, t->window);
  PutTestImage(t, width, height);
  XDrawLine(d, t->window, t->gc, 0, 0, squareWidth / 2 - 1, squareHeight - 1);
  XDrawLine(d, t->window, t->gc, squareWidth / 2, squareHeight - 1, squareWidth - 1, 0);
  XSync(d, False);
}

void FreeTestWindow(TestWindow *t) {
  Display *d = X()->display;
  if (t->cellAllocated) XFreeColors(d, t->colormap, &t->cell, 1, 0);
  if (t->gc != nullptr) XFreeGC(d, t->gc);
  if (t->window != None) XDestroyWindow(d, t->window);
  if (t->ownColormap) XFreeColormap(d, t->colormap);
  XSync(d, False);
}

// ---------------------------------------------------------------------------------------
// DGA 1.

struct RowReader {
  int32_t width;
  int32_t bytesPerPixel;
};

// One root row as the server has it, in the visual's depth and pixel size.
bool ReadRootRow(int32_t row, uint8_t *out, void *data) {
  const RowReader *r = static_cast<const RowReader *>(data);
  XInfo *x = X();
  XImage *image = XGetImage(x->display, x->root, 0, row, static_cast<unsigned>(r->width), 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const bool ok = image->depth == x->visual.depth && image->bits_per_pixel == x->bitsPerPixel &&
                  static_cast<int64_t>(image->bytes_per_line) >= static_cast<int64_t>(r->width) * r->bytesPerPixel;
  if (ok) memcpy(out, image->data, static_cast<size_t>(r->width) * static_cast<size_t>(r->bytesPerPixel));
  XDestroyImage(image);
  return ok;
}

uint32_t DGA1Flags(bool *ok) {
  uint32_t flags = 0;
  *ok = Ops()->dga1QueryDirectVideo(X()->display, X()->screen, &flags);
  return *ok ? flags : 0;
}

void DGA1Begin(const char *id, const char *text) {
  static const MsgButton kContinue[] = {{"msg.xinfo.dgaOnContinue", "Continue"}, {nullptr, nullptr}};
  Display *d = X()->display;
  uint32_t flags;
  for (;;) {
    XGrabServer(d);
    bool ok;
    flags = DGA1Flags(&ok);
    if (!(flags & XFS_DGA1_GRAPHICS)) break;
    XUngrabServer(d);
    // Where the question cannot be shown nobody can answer it: go on rather than spin.
    if (Msg_QuestionLocal(kContinue, id, "%s", text != nullptr ? text : "") < 0) {
      XGrabServer(d);
      break;
    }
  }
  if (flags & XFS_DGA1_KEYBOARD) Log_Message("XINFO DGA in direct keyboard mode but not in direct graphics mode\n");
  if (flags & XFS_DGA1_MOUSE) Log_Message("XINFO DGA in direct mouse mode but not in direct graphics mode\n");
  if (flags & XFS_DGA1_COLORMAP) Log_Message("XINFO DGA in direct colormap mode but not in direct graphics mode\n");
}

bool DGA1On(bool directInput, bool keepGrab) {
  XInfo *x = X();
  SaveScreenSaver();
  XInfo_ClearError();
  const bool ok = Ops()->dga1DirectVideo(
      x->display, x->screen,
      directInput ? (XFS_DGA1_GRAPHICS | XFS_DGA1_MOUSE | XFS_DGA1_KEYBOARD) : XFS_DGA1_GRAPHICS);
  XInfo_Sync();
  if (XInfo_LastError() != 0) {
    Msg_Append("msg.xinfo.dgaFailedReason", "Unable to turn on direct graphics: %s\n", XInfo_ErrorText().c_str());
    RestoreScreenSaver();
    return false;
  }
  if (!ok) {
    Msg_Append("msg.xinfo.dgaFailed", "Unable to turn on direct graphics.\n");
    RestoreScreenSaver();
    return false;
  }
  x->directGraphics = true;
  if (!keepGrab) XUngrabServer(x->display);
  return true;
}

void DGA1Off(bool ungrab) {
  XInfo *x = X();
  if (x->directGraphics) {
    RestoreScreenSaver();
    XInfo_ClearError();
    const bool ok = Ops()->dga1DirectVideo(x->display, x->screen, 0);
    XInfo_Sync();
    // The screen would stay the frame buffer's with no way back to the X server's.
    if (XInfo_LastError() != 0) {
      Log_Warning("XINFO Unable to turn off direct graphics: %s\n", XInfo_ErrorText().c_str());
      PANIC_NOT_IMPLEMENTED(kTag);
    }
    if (!ok) {
      Log_Warning("XINFO Unable to turn off direct graphics.\n");
      PANIC_NOT_IMPLEMENTED(kTag);
    }
    x->directGraphics = false;
  }
  if (ungrab) XUngrabServer(x->display);
}

bool DGA1IsOn(void) {
  if (!X()->fullScreenAvailable) return false;
  XInfo_ClearError();
  bool ok;
  const uint32_t flags = DGA1Flags(&ok);
  XInfo_Sync();
  return ok && XInfo_LastError() == 0 && (flags & XFS_DGA1_GRAPHICS) != 0;
}

bool DGA1FindOffset(void) {
  XInfo *x = X();
  XFSTestSquare square = XFullScreen_TestSquare(x->bitsPerPixel, x->rootWidth, x->rootHeight);
  const int64_t range = static_cast<int64_t>(x->fb.size) - static_cast<int64_t>(x->fb.pitch) * x->rootHeight;
  if (UseCachedOffset(range)) return true;
  DGA1Begin("msg.xinfo.dgaFindFBOffsetWait", "Testing display...\n");
  TestWindow window;
  DrawTestWindow(&window, x->rootWidth, x->rootHeight, square.width, square.height);
  int64_t offset = -1;
  if (DGA1On(false, true)) {
    XInfo_Sync();
    TakeActiveTerminalAsHome();
    RowReader reader{square.width, square.bytesPerPixel};
    offset = XFullScreen_SearchRows(x->fb.mapped, x->fb.size, static_cast<uint64_t>(x->fb.pitch),
                                    range > 0 ? static_cast<uint64_t>(range) : 0, square, ReadRootRow, &reader);
  }
  DGA1Off(true);
  FreeTestWindow(&window);
  if (offset < 0) {
    Msg_Append("msg.xinfo.dgaFindFBOffsetFailed", "Failed to find frame buffer offset.\n");
    return false;
  }
  x->fb.offset = offset;
  return true;
}

// Every step either fails with its message appended or leads to the next.
bool DGA1Setup(void) {
  XInfo *x = X();
  XInfo_ClearError();
  bool ok;
  const uint32_t flags = DGA1Flags(&ok);
  XInfo_Sync();
  if (XInfo_LastError() != 0) {
    Msg_Append("msg.xinfo.dgaQueryDirectVideoFailed", "Failed to query XFree86 DGA features: %s.\n",
               XInfo_ErrorText().c_str());
    return false;
  }
  if (!ok || !(flags & XFS_DGA1_PRESENT)) {
    Msg_Append("msg.xinfo.noDGAScreen", "No XFree86 DGA support for this X screen.\n");
    return false;
  }
  Log_Message("XINFO DGA DirectVideo flags 0x%x\n", flags);
  x->accelAvailable = (flags & XFS_DGA1_ACCEL) && !Preference_GetBool(false, "xinfo.noDGAAccel");
  x->pixmapAvailable = false;
  Log_Message("XINFO DGA acceleration %s\n", Supported(x->accelAvailable));
  Log_Message("XINFO DGA pixmap %s\n", Supported(x->pixmapAvailable));

  uint32_t base = 0;
  int32_t width = 0, bank = 0, memoryKB = 0;
  XInfo_ClearError();
  ok = Ops()->dga1GetVideo(x->display, x->screen, &base, &width, &bank, &memoryKB);
  XInfo_Sync();
  if (XInfo_LastError() != 0) {
    Msg_Append("msg.xinfo.dgaGetVideoFailedReason", "Failed to get XFree86 DGA video information: %s.\n",
               XInfo_ErrorText().c_str());
    return false;
  }
  if (!ok) {
    Msg_Append("msg.xinfo.dgaGetVideoFailed", "Failed to get XFree86 DGA video information.\n");
    return false;
  }
  if (width < x->rootWidth) {
    Msg_Append("msg.xinfo.dgaTooNarrow",
               "XFree86 DGA display width is smaller than root window width (%d < %d).\n", width, x->rootWidth);
    return false;
  }
  // The server's numbers are not trusted to be sane: everything in 64 bits, negative
  // sizes refused as too small.
  const int64_t pitch = static_cast<int64_t>(width) * x->bitsPerPixel / 8;
  const int64_t size = memoryKB > 0 ? static_cast<int64_t>(memoryKB) * 1024 : 0;
  if (pitch * x->rootHeight > size) {
    Msg_Append("msg.xinfo.dgaTooWide",
               "XFree86 DGA display width times height is bigger than frame buffer (%d > %d).\n",
               static_cast<int>(pitch * x->rootHeight), static_cast<int>(size));
    return false;
  }
  x->fb.start = base;
  x->fb.size = static_cast<uint64_t>(size);
  x->fb.bankSize = bank > 0 ? static_cast<uint64_t>(bank) : 0;
  x->fb.pitch = static_cast<int32_t>(pitch);
  x->fb.width = x->rootWidth;
  x->fb.height = x->rootHeight;
  Log_Message("XINFO DGA start 0x%08x size %d bank size %d pitch %d\n", base, static_cast<int>(size), bank,
              static_cast<int>(pitch));
  if (x->scanlinePad > 0 && (pitch * 8) % x->scanlinePad != 0) {
    Msg_Append("msg.xinfo.dgaBadPitch",
               "XFree86 DGA width times pixel size (%d) is not a multiple of scanline pad (%d).\n",
               static_cast<int>(pitch), x->scanlinePad);
    return false;
  }
  if (static_cast<int64_t>(bank) < size) {
    Msg_Append("msg.xinfo.dgaBanked", "XFree86 DGA frame buffer is banked (bank size %d < memory size %d).\n", bank,
               static_cast<int>(size));
    return false;
  }
  bool openFailed = false;
  uint8_t *mapped = Ops()->mapPhysical(base, static_cast<uint64_t>(size), &openFailed);
  if (mapped == nullptr) {
    if (openFailed) {
      Msg_Append("msg.xinfo.dgaOpenDevMemFailed", "Failed to open /dev/mem to map XFree86 DGA frame buffer: %s.\n",
                 Msg_ErrnoText());
    } else {
      Msg_Append("msg.xinfo.dgaMMapFailed", "Failed to map XFree86 DGA frame buffer: %s.\n", Msg_ErrnoText());
    }
    return false;
  }
  x->fb.mapped = mapped;
  x->fb.mappedSize = static_cast<uint64_t>(size);
  Log_Message("XINFO DGA addr 0x%08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(mapped)));
  if (!DGA1FindOffset()) return false;
  x->fullScreenAvailable = true;
  return true;
}

bool DGA1Init(void) {
  DGA1Setup();
  if (Msg_Present()) {
    Msg_PostLocal(MSG_WARNING, "msg.xinfo.dgaInitFailed",
                  "XFree86 direct graphics (DGA extension) initialization failed.\n");
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The search of DGA 2 and XiGFullScreen: fill a square and find its first word.

struct FillSearch {
  bool xig;
  const char *waitId, *failId, *foundText, *zeroText;
  void (*begin)(const char *, const char *);
  bool (*on)(bool, bool);
  void (*off)(bool);
};

void SyncFor(bool xig) {
  if (xig) XSync(X()->display, False);
  else Ops()->dga2Sync(X()->display, X()->screen);
}

bool FillFindOffset(const FillSearch &s) {
  XInfo *x = X();
  const int64_t range = static_cast<int64_t>(x->fb.size) - static_cast<int64_t>(x->fb.pitch) * x->fb.height;
  if (UseCachedOffset(range)) return true;
  s.begin(s.waitId, "Testing display...\n");
  const XFSTestSquare square = XFullScreen_TestSquare(x->bitsPerPixel, x->fb.width, x->fb.height);
  TestWindow window;
  DrawTestWindow(&window, x->fb.width, x->fb.height, square.width, square.height);
  int64_t offset = -1;
  if (s.on(false, true)) {
    SyncFor(s.xig);
    TakeActiveTerminalAsHome();
    if (s.xig) {
      XiGAccelBlock block{};
      block.operation = XFS_XIG_ROP_COPY;
      block.planeMask = 0xFFFFFFFFu;
      block.color = kTestColor;
      block.width = block.height = kTestFill;
      Ops()->xigAccel(x->display, x->screen, &block);
    } else {
      Ops()->dga2FillRectangle(x->display, x->screen, 0, 0, kTestFill, kTestFill, kTestColor);
    }
    SyncFor(s.xig);
    // Only what we know to be mapped is read: the mode's size.
    offset = x->fb.mapped != nullptr ? XFullScreen_FirstNonZero(x->fb.mapped, x->fb.size) : -1;
    if (offset >= 0) {
      uint32_t word;
      memcpy(&word, x->fb.mapped + offset, sizeof word);
      Log_Message("%s", s.foundText);
      Log_Message("FB addr = 0x%x, ptr = 0x%x, data = 0x%x, i = %d\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(x->fb.mapped)),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(x->fb.mapped + offset)), word,
                  static_cast<int>(offset));
    } else {
      Log_Warning("%s", s.zeroText);
    }
  }
  s.off(true);
  FreeTestWindow(&window);
  if (offset < 0) {
    Msg_Append(s.failId, "Failed to find frame buffer offset.\n");
    return false;
  }
  x->fb.offset = offset;
  return true;
}

// ---------------------------------------------------------------------------------------
// DGA 2.

int32_t DGA2ModeIndex(void) { return dga2.initial >= 0 ? dga2.initial : dga2.current; }

bool DGA2SetMode(void) {
  XInfo *x = X();
  const int32_t index = DGA2ModeIndex();
  if (index < 0 || index >= static_cast<int32_t>(dga2.modes.size())) return false;
  const XFSDGAMode &m = dga2.modes[static_cast<size_t>(index)];
  Log_Message("XInfoDGA2SetMode: mode %d\n", m.number);
  Log_Message("XInfoDGA2SetMode: image (%d, %d)\n", m.imageWidth, m.imageHeight);
  Log_Message("XInfoDGA2SetMode: viewport (%d, %d)\n", m.viewportWidth, m.viewportHeight);
  Log_Message("XInfoDGA2SetMode: origin (%d, %d)\n", dga2.originX, dga2.originY);
  const XFSDGADevice device = Ops()->dga2SetMode(x->display, x->screen, m.number);
  if (!device.present || device.data == nullptr || m.bytesPerScanline <= 0) return false;
  Ops()->dga2InstallDeviceColormap(x->display, x->screen);
  Ops()->dga2SetViewport(x->display, x->screen, dga2.originX, dga2.originY, XFS_DGA2_FLIP_RETRACE);
  const uint64_t bpl = static_cast<uint64_t>(m.bytesPerScanline);
  uint64_t height = m.imageHeight > 0 ? static_cast<uint64_t>(m.imageHeight) : 0;
  if (height > kMaxModeBytes / bpl) height = kMaxModeBytes / bpl;
  const uint64_t size = bpl * height;
  const uint64_t visible = static_cast<uint64_t>(std::max(0, m.viewportHeight + dga2.originY));
  if (height > visible) height = visible;
  x->fb.mapped = device.data;
  x->fb.size = x->fb.bankSize = size;
  x->fb.pitch = m.bytesPerScanline;
  x->fb.width = m.imageWidth;
  x->fb.height = static_cast<int32_t>(height);
  // The offset stays what the search found: every later mode set would otherwise send
  // the guest's screen to the start of the memory instead of where the screen begins.
  x->fb.start = static_cast<uint64_t>(Ops()->physicalPage(device.data)) * 4096;
  Log_Message("XINFO DGA start 0x%08x size %d bank size %d pitch %d\n", static_cast<unsigned>(x->fb.start),
              static_cast<int>(size), static_cast<int>(size), x->fb.pitch);
  Log_Message("XINFO DGA addr 0x%08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(device.data)));
  return true;
}

bool DGA2Switch(int32_t width, int32_t height, int32_t depth, int32_t bitsPerPixel, int32_t x, int32_t y) {
  const int32_t index = XFullScreen_PickDGA2Mode(dga2.modes, width, height, depth, bitsPerPixel);
  if (index < 0) return false;
  dga2.current = index;
  Log_Message("Setting DGA origin to (%d,%d)\n", x, y);
  dga2.originX = dga2.originY = 0;
  if (X()->directGraphics) return DGA2SetMode();
  return true;
}

void DGA2Begin(const char *, const char *) {
  XGrabServer(X()->display);
  X()->directGraphics = false;
}

bool DGA2On(bool, bool keepGrab) {
  XInfo *x = X();
  SaveScreenSaver();
  bool ok = false;
  if (DGA2ModeIndex() >= 0) {
    ok = Ops()->dga2OpenFramebuffer(x->display, x->screen) && DGA2SetMode();
  }
  if (ok) {
    x->directGraphics = true;
    if (!keepGrab) XUngrabServer(x->display);
    Ops()->dga2SelectInput(x->display, x->screen, XFS_DGA2_INPUT_MASK);
    return true;
  }
  Ops()->dga2CloseFramebuffer(x->display, x->screen);
  RestoreScreenSaver();
  Msg_Append("msg.xinfo.dgaFailed", "Unable to turn on direct graphics.\n");
  if (!keepGrab) XUngrabServer(x->display);
  return false;
}

void DGA2Off(bool ungrab) {
  XInfo *x = X();
  if (x->directGraphics) {
    if (dga2.initial >= 0 && dga2.initial != dga2.current &&
        dga2.initial < static_cast<int32_t>(dga2.modes.size())) {
      Ops()->dga2SetMode(x->display, x->screen, dga2.modes[static_cast<size_t>(dga2.initial)].number);
    }
    Ops()->dga2SetMode(x->display, x->screen, 0);
    Ops()->dga2CloseFramebuffer(x->display, x->screen);
    RestoreScreenSaver();
    x->directGraphics = false;
  }
  if (ungrab) XUngrabServer(x->display);
}

bool DGA2IsOn(void) { return X()->fullScreenAvailable && X()->directGraphics; }

const FillSearch kDGA2Search = {false,
                                "msg.xinfo.dgaFindFBOffsetWait",
                                "msg.xinfo.dgaFindFBOffsetFailed",
                                "Found some DGA data:\n",
                                "DGA buffer is all zero!\n",
                                DGA2Begin,
                                DGA2On,
                                DGA2Off};

bool DGA2Init(void) {
  XInfo *x = X();
  dga2.modes.clear();
  Ops()->dga2QueryModes(x->display, x->screen, &dga2.modes);
  dga2.count = static_cast<int32_t>(dga2.modes.size());
  if (dga2.count > 0) DGA2Switch(x->rootWidth, x->rootHeight, x->visual.depth, x->bitsPerPixel, dga2.originX,
                                 dga2.originY);
  if (dga2.count > 0 && dga2.current >= 0) {
    const XFSDGAMode &m = dga2.modes[static_cast<size_t>(dga2.current)];
    const uint64_t bpl = m.bytesPerScanline > 0 ? static_cast<uint64_t>(m.bytesPerScanline) : 0;
    const uint64_t lines = m.imageHeight > 0 ? static_cast<uint64_t>(m.imageHeight) : 0;
    x->fb.start = 0;
    x->fb.size = x->fb.bankSize = bpl * lines;
    x->fb.pitch = m.bytesPerScanline;
    x->fb.offset = 0;
    x->fb.mapped = nullptr;
    x->accelAvailable = (m.flags & (XFS_DGA2_FILL_RECT | XFS_DGA2_BLIT_RECT)) ==
                            (XFS_DGA2_FILL_RECT | XFS_DGA2_BLIT_RECT) &&
                        !Preference_GetBool(false, "xinfo.noDGAAccel");
    x->pixmapAvailable = (m.flags & XFS_DGA2_PIXMAP) != 0;
    Log_Message("XINFO DGA acceleration %s\n", Supported(x->accelAvailable));
    Log_Message("XINFO DGA pixmap %s\n", Supported(x->pixmapAvailable));
    dga2.initial = dga2.current;
    x->directGraphics = false;
    x->fullScreenAvailable = true;
  } else {
    Msg_Append("msg.xinfo.dgaQueryModesFailed", "No DGA modes found\n");
  }
  if (Msg_Present()) {
    Msg_PostLocal(MSG_WARNING, "msg.xinfo.dgaInitFailed",
                  "XFree86 direct graphics (DGA extension) initialization failed.\n");
    ClearFlags();
  }
  return true;
}

bool DGA2PowerOn(void) {
  XInfo *x = X();
  if (!x->fullScreenAvailable) return true;
  bool ok = Ops()->dga2OpenFramebuffer(x->display, x->screen) && DGA2SetMode();
  if (ok) {
    Ops()->dga2SetMode(x->display, x->screen, 0);
    Ops()->dga2CloseFramebuffer(x->display, x->screen);
    ok = FillFindOffset(kDGA2Search);
  }
  if (ok) return true;
  Ops()->dga2CloseFramebuffer(x->display, x->screen);
  Msg_Append("msg.xinfo.dgaPowerOnFailed", "XFree86 direct graphics (DGA extension) power on failed.\n");
  x->fullScreenAvailable = false;
  return false;
}

// ---------------------------------------------------------------------------------------
// XiGFullScreen.

int32_t XiGModeIndex(void) { return xig.initial >= 0 ? xig.initial : xig.current; }
uint32_t xigMappedKB;

void XiGUnmap(void) {
  XInfo *x = X();
  if (x->fb.mapped != nullptr) Ops()->xigUnmapFramebuffer(x->fb.mapped, xigMappedKB);
  x->fb.mapped = nullptr;
}

bool XiGSetMode(void) {
  XInfo *x = X();
  const int32_t index = XiGModeIndex();
  if (index < 0 || index >= static_cast<int32_t>(xig.modes.size())) return false;
  const XiGMode &m = xig.modes[static_cast<size_t>(index)];
  Log_Message("XInfoXiGSetMode: mode %d\n", index);
  Log_Message("XInfoXiGSetMode: image (%d, %d)\n", m.imageWidth, m.imageHeight);
  Log_Message("XInfoXiGSetMode: viewport (%d, %d)\n", m.viewportWidth, m.viewportHeight);
  Log_Message("XInfoXiGSetMode: origin (%d, %d)\n", xig.originX, xig.originY);
  Ops()->xigEnable(x->display, x->screen, 1);
  if (!Ops()->xigSetMode(x->display, x->screen, index)) {
    Msg_Append("msg.xinfo.XiGCantSetMode", "Unable to set mode.\n");
    return false;
  }
  XSync(x->display, False);
  XiGUnmap();
  uint8_t *mapped = Ops()->xigMapFramebuffer(x->display, x->screen, m.physicalAddress, m.sizeKB);
  if (mapped == nullptr) {
    Msg_Append("msg.xinfo.XiGCantMap", "Unable to map frame buffer.\n");
    return false;
  }
  xigMappedKB = m.sizeKB;
  // The mode's own numbers describe the mapping: what they claim beyond it is not used.
  const uint64_t bpl = m.bytesPerLine;
  uint64_t height = m.viewportHeight > 0 ? static_cast<uint64_t>(m.viewportHeight) : 0;
  if (bpl > 0 && height > kMaxModeBytes / bpl) height = kMaxModeBytes / bpl;
  uint64_t size = bpl * height;
  if (size > static_cast<uint64_t>(m.sizeKB) * 1024) size = static_cast<uint64_t>(m.sizeKB) * 1024;
  const uint64_t visible = static_cast<uint64_t>(std::max(0, m.viewportHeight + xig.originY));
  if (height > visible) height = visible;
  x->fb.mapped = mapped;
  x->fb.size = x->fb.bankSize = size;
  x->fb.pitch = static_cast<int32_t>(m.bytesPerLine);
  x->fb.width = m.viewportWidth;
  x->fb.height = static_cast<int32_t>(height);
  // As for DGA 2: the offset stays what the search found.
  x->fb.start = m.physicalAddress;
  Log_Message("XINFO XiGFS start 0x%08x size %d bank size %d pitch %d\n", m.physicalAddress, static_cast<int>(size),
              static_cast<int>(size), x->fb.pitch);
  Log_Message("XINFO XiGFS addr 0x%08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(mapped)));
  return true;
}

bool XiGSwitch(int32_t width, int32_t height, int32_t depth, int32_t bitsPerPixel, int32_t x, int32_t y) {
  const int32_t index = XFullScreen_PickXiGMode(xig.modes, width, height, depth, bitsPerPixel);
  if (index < 0) return false;
  xig.current = index;
  Log_Message("Setting XiGFullScreen origin to (%d,%d)\n", x, y);
  xig.originX = xig.originY = 0;
  if (X()->directGraphics) return XiGSetMode();
  return true;
}

void XiGBegin(const char *, const char *) {
  XGrabServer(X()->display);
  X()->directGraphics = false;
}

bool XiGOn(bool, bool keepGrab) {
  XInfo *x = X();
  SaveScreenSaver();
  if (XiGModeIndex() >= 0 && XiGSetMode()) {
    x->directGraphics = true;
    if (!keepGrab) XUngrabServer(x->display);
    return true;
  }
  RestoreScreenSaver();
  Msg_Append("msg.xinfo.dgaFailed", "Unable to turn on direct graphics.\n");
  if (!keepGrab) XUngrabServer(x->display);
  return false;
}

void XiGOff(bool ungrab) {
  XInfo *x = X();
  if (x->directGraphics) {
    XiGUnmap();
    Ops()->xigEnable(x->display, x->screen, 0);
    RestoreScreenSaver();
    x->directGraphics = false;
  }
  if (ungrab) XUngrabServer(x->display);
}

bool XiGIsOn(void) { return X()->fullScreenAvailable && X()->directGraphics; }

const FillSearch kXiGSearch = {true,
                               "msg.xinfo.XiGFindFBOffsetWait",
                               "msg.xinfo.XiGFindFBOffsetFailed",
                               "Found some XiGFullScreen data:\n",
                               "XiGFullScreen buffer is all zero!\n",
                               XiGBegin,
                               XiGOn,
                               XiGOff};

bool XiGInit(void) {
  XInfo *x = X();
  xig.modes.clear();
  Ops()->xigGetModes(x->display, x->screen, &xig.modes);
  xig.count = static_cast<int32_t>(xig.modes.size());
  if (xig.count == 0) {
    Msg_Append("msg.xinfo.XfsQueryModesFailed", "No XiGFullScreen modes found\n");
  } else {
    x->directGraphics = false;
    XiGSwitch(x->rootWidth, x->rootHeight, x->visual.depth, x->bitsPerPixel, 0, 0);
    xig.initial = xig.current;
    const XiGMode *m = xig.current >= 0 ? &xig.modes[static_cast<size_t>(xig.current)] : nullptr;
    const bool fits = m != nullptr && ((m->visualKind == XFS_XIG_KIND_PSEUDO && x->visual.c_class == PseudoColor) ||
                                       (m->visualKind == XFS_XIG_KIND_TRUE && x->visual.c_class == TrueColor));
    if (!fits) {
      Msg_Append("msg.xinfo.XiGFSNoMatch", "No matching XiGFullScreen mode found\n");
    } else {
      x->fb.start = 0;
      x->fb.size = x->fb.bankSize = static_cast<uint64_t>(std::max<int16_t>(0, m->viewportHeight)) * m->bytesPerLine;
      x->fb.pitch = static_cast<int32_t>(m->bytesPerLine);
      x->fb.width = m->viewportWidth;
      x->fb.height = m->viewportHeight;
      x->fb.offset = 0;
      x->fb.mapped = nullptr;
      x->accelAvailable = !Preference_GetBool(false, "xinfo.noDGAAccel");
      x->pixmapAvailable = false;
      x->fullScreenAvailable = true;
    }
  }
  if (Msg_Present()) {
    Msg_PostLocal(MSG_WARNING, "msg.xinfo.XiGFSInitFailed",
                  "Xi Graphics full screen (XiGFullScreen extension) initialization failed.\n");
    ClearFlags();
  }
  return true;
}

bool XiGPowerOn(void) {
  XInfo *x = X();
  if (!x->fullScreenAvailable) return true;
  bool ok = XiGSetMode();
  if (ok) {
    XiGUnmap();
    Ops()->xigEnable(x->display, x->screen, 0);
    ok = FillFindOffset(kXiGSearch);
  }
  if (ok) return true;
  Msg_Append("msg.xinfo.XiGPowerOnFailed", "Xi Graphics full screen (XiGFullScreen extension) power on failed.\n");
  x->fullScreenAvailable = false;
  return false;
}

const XFSBackendOps kXiG = {"XiGFullScreen", XiGInit, XiGPowerOn, XiGBegin, XiGOn, XiGOff, XiGIsOn, XiGSwitch};
const XFSBackendOps kDGA2 = {"DGA 2", DGA2Init, DGA2PowerOn, DGA2Begin, DGA2On, DGA2Off, DGA2IsOn, DGA2Switch};
const XFSBackendOps kDGA1 = {"DGA 1", DGA1Init, nullptr, DGA1Begin, DGA1On, DGA1Off, DGA1IsOn, nullptr};

// The picture of the search window: bands of 37 colours around the centre.
std::vector<std::string> BuildTestImage(void) {
  static const char kChars[] = ".abcdefghijklmnopqrstuvwxyz0123456789";
  static_assert(sizeof kChars - 1 == XFS_TEST_IMAGE_COLORS);
  std::vector<std::string> lines;
  lines.push_back(std::to_string(XFS_TEST_IMAGE_WIDTH) + " " + std::to_string(XFS_TEST_IMAGE_HEIGHT) + " " +
                  std::to_string(XFS_TEST_IMAGE_COLORS) + " 1");
  for (int i = 0; i < XFS_TEST_IMAGE_COLORS; i++) {
    char line[32];
    // Hues round the colour wheel, the first one white.
    const int r = i == 0 ? 255 : (i * 97) % 256, g = i == 0 ? 255 : (i * 53 + 80) % 256,
              b = i == 0 ? 255 : (i * 31 + 160) % 256;
    snprintf(line, sizeof line, "%c c #%02X%02X%02X", kChars[i], r, g, b);
    lines.push_back(line);
  }
  for (int y = 0; y < XFS_TEST_IMAGE_HEIGHT; y++) {
    std::string row(XFS_TEST_IMAGE_WIDTH, '.');
    for (int x = 0; x < XFS_TEST_IMAGE_WIDTH; x++) {
      const int dx = x - XFS_TEST_IMAGE_WIDTH / 2, dy = (y - XFS_TEST_IMAGE_HEIGHT / 2) * 2;
      const int band = (dx * dx + dy * dy) / 400 + (x / 24);
      row[static_cast<size_t>(x)] = kChars[band % XFS_TEST_IMAGE_COLORS];
    }
    lines.push_back(row);
  }
  return lines;
}

}  // namespace

const XFSBackendOps *XFullScreen_XiG(void) { return &kXiG; }
const XFSBackendOps *XFullScreen_DGA2(void) { return &kDGA2; }
const XFSBackendOps *XFullScreen_DGA1(void) { return &kDGA1; }
XInfoDGA2State *XFullScreen_DGA2State(void) { return &dga2; }
XInfoXiGState *XFullScreen_XiGState(void) { return &xig; }

void XFullScreen_Reset(void) {
  dga2 = XInfoDGA2State{{}, 0, -1, -1, 0, 0};
  xig = XInfoXiGState{0, -1, -1, {}, 0, 0};
  xigMappedKB = 0;
}

int32_t XFullScreen_PickDGA2Mode(const std::vector<XFSDGAMode> &modes, int32_t width, int32_t height, int32_t depth,
                                 int32_t bitsPerPixel) {
  int32_t best = -1;
  int64_t bestSurplus = 0;
  for (size_t i = 0; i < modes.size(); i++) {
    const XFSDGAMode &m = modes[i];
    if (m.depth != depth || m.bitsPerPixel != bitsPerPixel) continue;
    if (m.viewportWidth < width || m.viewportHeight < height) continue;
    const int64_t surplus =
        static_cast<int64_t>(m.viewportWidth) - width + static_cast<int64_t>(m.viewportHeight) - height;
    if (best < 0 || surplus < bestSurplus) {
      best = static_cast<int32_t>(i);
      bestSurplus = surplus;
    }
  }
  return best;
}

int32_t XFullScreen_PickXiGMode(const std::vector<XiGMode> &modes, int32_t width, int32_t height, int32_t depth,
                                int32_t bitsPerPixel) {
  const uint64_t colors = depth >= 0 && depth < 32 ? (1ull << depth) : 0;
  int32_t best = -1;
  int64_t bestSurplus = 0;
  for (size_t i = 0; i < modes.size(); i++) {
    const XiGMode &m = modes[i];
    if (m.bitsPerPixel != bitsPerPixel || m.colors != colors) continue;
    if (m.viewportWidth < width || m.viewportHeight < height) continue;
    const int64_t surplus =
        static_cast<int64_t>(m.viewportWidth) - width + static_cast<int64_t>(m.viewportHeight) - height;
    if (best < 0 || surplus < bestSurplus) {
      best = static_cast<int32_t>(i);
      bestSurplus = surplus;
    }
  }
  return best;
}

XFSTestSquare XFullScreen_TestSquare(int32_t bitsPerPixel, int32_t rootWidth, int32_t rootHeight) {
  XFSTestSquare s{};
  s.bytesPerPixel = std::max(1, bitsPerPixel / 8);
  const int32_t n = (s.bytesPerPixel + 31) / s.bytesPerPixel;
  s.width = std::max(1, std::min(rootWidth, n));
  s.height = std::max(1, std::min(rootHeight, n));
  s.rowBytes = s.bytesPerPixel * s.width;
  s.rowsToCheck = std::min(s.height, kMaxRowsChecked);
  s.firstRow = kRowStep % s.height;
  return s;
}

int64_t XFullScreen_SearchRows(const uint8_t *memory, uint64_t size, uint64_t pitch, uint64_t range,
                               const XFSTestSquare &square, XFSReadRowFn readRow, void *data) {
  constexpr uint64_t kHashBytes = 32;
  const uint64_t rowBytes = static_cast<uint64_t>(square.rowBytes);
  if (memory == nullptr || rowBytes < kHashBytes || range == 0 || square.height < 1) return -1;
  // Every candidate's rows must lie inside the memory: the last row of the square at the
  // last candidate is the furthest any comparison reads.
  const uint64_t lastRow = static_cast<uint64_t>(square.height - 1);
  if (pitch != 0 && lastRow > (UINT64_MAX - rowBytes - range) / pitch) return -1;
  if (lastRow * pitch + (range - 1) + rowBytes > size) return -1;
  std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(square.height));
  auto row = [&](int32_t r) -> const uint8_t * {
    std::vector<uint8_t> &v = rows[static_cast<size_t>(r)];
    if (v.empty()) {
      v.resize(rowBytes);
      if (!readRow(r, v.data(), data)) {
        v.clear();
        return nullptr;
      }
    }
    return v.data();
  };
  const uint8_t *reference = row(square.firstRow);
  if (reference == nullptr) return -1;
  uint32_t want = 0;
  for (uint64_t i = 0; i < kHashBytes; i++) want = (want << 1) ^ reference[i];
  const uint8_t *base = memory + static_cast<uint64_t>(square.firstRow) * pitch;
  uint32_t hash = 0;
  for (uint64_t i = 0; i < kHashBytes - 1; i++) hash = (hash << 1) ^ base[i];
  for (uint64_t o = 0; o < range; o++) {
    hash = (hash << 1) ^ base[o + kHashBytes - 1];
    if (hash != want || memcmp(base + o, reference, rowBytes) != 0) continue;
    bool all = true;
    int32_t r = square.firstRow;
    for (int32_t k = 1; k < square.rowsToCheck; k++) {
      r = (r + kRowStep) % square.height;
      const uint8_t *expect = row(r);
      if (expect == nullptr) return -1;
      if (memcmp(memory + static_cast<uint64_t>(r) * pitch + o, expect, rowBytes) != 0) {
        all = false;
        break;
      }
    }
    if (all) return static_cast<int64_t>(o);
  }
  return -1;
}

int64_t XFullScreen_FirstNonZero(const uint8_t *memory, uint64_t limit) {
  if (memory == nullptr) return -1;
  for (uint64_t i = 0; i + 4 <= limit; i += 4) {
    uint32_t word;
    memcpy(&word, memory + i, sizeof word);
    if (word != 0) return static_cast<int64_t>(i);
  }
  return -1;
}

const std::vector<const char *> &XFullScreen_TestImage(void) {
  static const std::vector<std::string> lines = BuildTestImage();
  static const std::vector<const char *> pointers = [] {
    std::vector<const char *> p;
    for (const std::string &l : lines) p.push_back(l.c_str());
    return p;
  }();
  return pointers;
}
