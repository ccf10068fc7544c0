// The DGA 2 back end: the modes of the library, the frame buffer of the mode set, the
// offset found by a fill.
#include "display/xfullscreen.h"

#include <algorithm>
#include <cstring>

#include "display/xfullscreen_impl.h"
#include "display/xinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/preference.h"

namespace {

// Drives full screen through DGA 2 and hands the dispatcher a table of functions. DGA2Init queries
// the modes, picks one for the root window's size and depth, and sets the availability flags.
// DGA2PowerOn then tries that mode once and runs the shared fill search, which turns direct
// graphics on and off through kDGA2Search. The chosen mode lives in the dga2 state below, while
// the resulting frame buffer and the directGraphics flag live in XInfo, where the other back ends
// keep theirs. Initialisation has to come before power-on, because without a mode index
// DGA2SetMode refuses to run.
XInfoDGA2State dga2 = {{}, 0, -1, -1, 0, 0};

// Yields an index into dga2.modes, not a server mode number. The mode recorded by DGA2Init wins
// over current; the result is -1 while neither is set.
int32_t DGA2ModeIndex(void) { return dga2.initial >= 0 ? dga2.initial : dga2.current; }

// Sets the mode and publishes its memory in XInfo's frame buffer. The caller must have opened the
// DGA frame buffer and must close it when this returns false, as DGA2On and DGA2PowerOn do.
bool DGA2SetMode(void) {
  XInfo *x = XFullScreenX();
  const int32_t index = DGA2ModeIndex();
  if (index < 0 || index >= static_cast<int32_t>(dga2.modes.size())) return false;
  const XFSDGAMode &m = dga2.modes[static_cast<size_t>(index)];
  Log_Message("XInfoDGA2SetMode: mode %d\n", m.number);
  Log_Message("XInfoDGA2SetMode: image (%d, %d)\n", m.imageWidth, m.imageHeight);
  Log_Message("XInfoDGA2SetMode: viewport (%d, %d)\n", m.viewportWidth, m.viewportHeight);
  Log_Message("XInfoDGA2SetMode: origin (%d, %d)\n", dga2.originX, dga2.originY);
  const XFSDGADevice device = XFullScreenOps()->dga2SetMode(x->display, x->screen, m.number);
  // The pitch check also protects the division by bpl below.
  if (!device.present || device.data == nullptr || m.bytesPerScanline <= 0) return false;
  XFullScreenOps()->dga2InstallDeviceColormap(x->display, x->screen);
  XFullScreenOps()->dga2SetViewport(x->display, x->screen, dga2.originX, dga2.originY, XFS_DGA2_FLIP_RETRACE);
  const uint64_t bpl = static_cast<uint64_t>(m.bytesPerScanline);
  uint64_t height = m.imageHeight > 0 ? static_cast<uint64_t>(m.imageHeight) : 0;
  // Dividing the limit avoids multiplying untrusted numbers first. With 4096 bytes per line the
  // limit of 0xFF0000 bytes allows 4080 lines, so an image of 8192 lines is cut to 4080.
  if (height > XFS_MAX_MODE_BYTES / bpl) height = XFS_MAX_MODE_BYTES / bpl;
  // Taken before height is cut to the viewport, so size covers the off-screen lines too. An image
  // of 4080 lines at 4096 bytes with a 768-line viewport gives a size of 16711680 and a height of
  // 768.
  const uint64_t size = bpl * height;
  // A negative sum must become 0 before the cast, or it would turn into a huge unsigned number and
  // the cut below would do nothing.
  const uint64_t visible = static_cast<uint64_t>(std::max(0, m.viewportHeight + dga2.originY));
  if (height > visible) height = visible;
  x->fb.mapped = device.data;
  x->fb.size = x->fb.bankSize = size;
  x->fb.pitch = m.bytesPerScanline;
  x->fb.width = m.imageWidth;
  x->fb.height = static_cast<int32_t>(height);
  // The offset stays what the search found: every later mode set would otherwise send
  // the guest's screen to the start of the memory instead of where the screen begins.
  x->fb.start = static_cast<uint64_t>(XFullScreenOps()->physicalPage(device.data)) * 4096;
  Log_Message("XINFO DGA start 0x%08x size %d bank size %d pitch %d\n", static_cast<unsigned>(x->fb.start),
              static_cast<int>(size), static_cast<int>(size), x->fb.pitch);
  Log_Message("XINFO DGA addr 0x%08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(device.data)));
  return true;
}

// Selects a mode for the requested geometry. The hardware is touched only while direct graphics is
// on; otherwise the choice is just recorded.
bool DGA2Switch(int32_t width, int32_t height, int32_t depth, int32_t bitsPerPixel, int32_t x, int32_t y) {
  const int32_t index = XFullScreen_PickDGA2Mode(dga2.modes, width, height, depth, bitsPerPixel);
  // Nothing has been changed yet, so a request without a matching mode leaves the previous choice
  // in place.
  if (index < 0) return false;
  dga2.current = index;
  Log_Message("Setting DGA origin to (%d,%d)\n", x, y);
  dga2.originX = dga2.originY = 0;
  if (XFullScreenX()->directGraphics) return DGA2SetMode();
  return true;
}

// Takes the server grab that DGA2On releases unless keepGrab is set, and that DGA2Off releases
// when ungrab is set. The two texts are unused but belong to the shared signature.
void DGA2Begin(const char *, const char *) {
  XGrabServer(XFullScreenX()->display);
  XFullScreenX()->directGraphics = false;
}

// Either everything is on at return, or the screen saver is restored and a message appended. The
// grab follows keepGrab in both cases, so a caller that keeps it must release it even after a
// failure.
bool DGA2On(bool, bool keepGrab) {
  XInfo *x = XFullScreenX();
  XFullScreenSaveScreenSaver();
  bool ok = false;
  if (DGA2ModeIndex() >= 0) {
    ok = XFullScreenOps()->dga2OpenFramebuffer(x->display, x->screen) && DGA2SetMode();
  }
  if (ok) {
    x->directGraphics = true;
    if (!keepGrab) XUngrabServer(x->display);
    // Input is selected only once the mode is set and the flag is up; a failed attempt never gets
    // here.
    XFullScreenOps()->dga2SelectInput(x->display, x->screen, XFS_DGA2_INPUT_MASK);
    return true;
  }
  XFullScreenOps()->dga2CloseFramebuffer(x->display, x->screen);
  XFullScreenRestoreScreenSaver();
  Msg_Append("msg.xinfo.dgaFailed", "Unable to turn on direct graphics.\n");
  if (!keepGrab) XUngrabServer(x->display);
  return false;
}

// Undoes DGA2On. Calling it with direct graphics already off skips the restoring and deals with
// the grab alone.
void DGA2Off(bool ungrab) {
  XInfo *x = XFullScreenX();
  if (x->directGraphics) {
    if (dga2.initial >= 0 && dga2.initial != dga2.current &&
        dga2.initial < static_cast<int32_t>(dga2.modes.size())) {
      XFullScreenOps()->dga2SetMode(x->display, x->screen, dga2.modes[static_cast<size_t>(dga2.initial)].number);
    }
    // Mode 0 is DGA's request to leave direct access and return to the normal screen, so it comes
    // last, before the frame buffer is closed.
    XFullScreenOps()->dga2SetMode(x->display, x->screen, 0);
    XFullScreenOps()->dga2CloseFramebuffer(x->display, x->screen);
    XFullScreenRestoreScreenSaver();
    x->directGraphics = false;
  }
  // Outside the test above, so that a grab from DGA2Begin is released even when turning on had
  // failed.
  if (ungrab) XUngrabServer(x->display);
}

bool DGA2IsOn(void) { return XFullScreenX()->fullScreenAvailable && XFullScreenX()->directGraphics; }

// The entries are positional and must follow the field order of XFullScreenFillSearch; the leading
// false marks this as not the XiG search.
const XFullScreenFillSearch kDGA2Search = {false,
                                "msg.xinfo.dgaFindFBOffsetWait",
                                "msg.xinfo.dgaFindFBOffsetFailed",
                                "Found some DGA data:\n",
                                "DGA buffer is all zero!\n",
                                DGA2Begin,
                                DGA2On,
                                DGA2Off};

// Returns true even when no mode is usable. Failure shows as a posted warning and cleared flags,
// so the program carries on without full screen.
bool DGA2Init(void) {
  XInfo *x = XFullScreenX();
  dga2.modes.clear();
  XFullScreenOps()->dga2QueryModes(x->display, x->screen, &dga2.modes);
  dga2.count = static_cast<int32_t>(dga2.modes.size());
  if (dga2.count > 0) DGA2Switch(x->rootWidth, x->rootHeight, x->visual.depth, x->bitsPerPixel, dga2.originX,
                                 dga2.originY);
  // Modes may exist while none suits the root window; current is then still -1 from the reset
  // state and the failure branch is taken.
  if (dga2.count > 0 && dga2.current >= 0) {
    const XFSDGAMode &m = dga2.modes[static_cast<size_t>(dga2.current)];
    const uint64_t bpl = m.bytesPerScanline > 0 ? static_cast<uint64_t>(m.bytesPerScanline) : 0;
    const uint64_t lines = m.imageHeight > 0 ? static_cast<uint64_t>(m.imageHeight) : 0;
    x->fb.start = 0;
    x->fb.size = x->fb.bankSize = bpl * lines;
    x->fb.pitch = m.bytesPerScanline;
    x->fb.offset = 0;
    x->fb.mapped = nullptr;
    // Both operations are required: a mode that offers blits but no rectangle fills counts as
    // unaccelerated. The preference can veto acceleration but cannot grant it.
    x->accelAvailable = (m.flags & (XFS_DGA2_FILL_RECT | XFS_DGA2_BLIT_RECT)) ==
                            (XFS_DGA2_FILL_RECT | XFS_DGA2_BLIT_RECT) &&
                        !Preference_GetBool(false, "xinfo.noDGAAccel");
    x->pixmapAvailable = (m.flags & XFS_DGA2_PIXMAP) != 0;
    Log_Message("XINFO DGA acceleration %s\n", XFullScreenSupported(x->accelAvailable));
    Log_Message("XINFO DGA pixmap %s\n", XFullScreenSupported(x->pixmapAvailable));
    // From here on DGA2ModeIndex answers with this mode.
    dga2.initial = dga2.current;
    x->directGraphics = false;
    x->fullScreenAvailable = true;
  } else {
    Msg_Append("msg.xinfo.dgaQueryModesFailed", "No DGA modes found\n");
  }
  if (Msg_Present()) {
    Msg_PostLocal(MSG_WARNING, "msg.xinfo.dgaInitFailed",
                  "XFree86 direct graphics (DGA extension) initialization failed.\n");
    XFullScreenClearFlags();
  }
  return true;
}

// Missing full screen is no reason to refuse power-on, hence the early true. Otherwise the mode
// gets a trial run, which is fully undone before the search starts, because the search switches
// direct graphics on by itself.
bool DGA2PowerOn(void) {
  XInfo *x = XFullScreenX();
  if (!x->fullScreenAvailable) return true;
  bool ok = XFullScreenOps()->dga2OpenFramebuffer(x->display, x->screen) && DGA2SetMode();
  if (ok) {
    XFullScreenOps()->dga2SetMode(x->display, x->screen, 0);
    XFullScreenOps()->dga2CloseFramebuffer(x->display, x->screen);
    ok = XFullScreenFillFindOffset(kDGA2Search);
  }
  if (ok) return true;
  XFullScreenOps()->dga2CloseFramebuffer(x->display, x->screen);
  Msg_Append("msg.xinfo.dgaPowerOnFailed", "XFree86 direct graphics (DGA extension) power on failed.\n");
  // Makes DGA2IsOn report false and lets a later power-on take the early return.
  x->fullScreenAvailable = false;
  return false;
}

const XFSBackendOps kDGA2 = {"DGA 2", DGA2Init, DGA2PowerOn, DGA2Begin, DGA2On, DGA2Off, DGA2IsOn, DGA2Switch};

}  // namespace

const XFSBackendOps *XFullScreen_DGA2(void) { return &kDGA2; }
XInfoDGA2State *XFullScreen_DGA2State(void) { return &dga2; }
// Restores the starting values; with both indexes at -1, DGA2SetMode fails until DGA2Init has
// chosen again.
void XFullScreenResetDGA2(void) { dga2 = XInfoDGA2State{{}, 0, -1, -1, 0, 0}; }
