// The XiGFullScreen back end: our own client requests, the frame buffer mapped for the
// mode set, the offset found by an accelerated fill.
#include "display/xfullscreen.h"

#include <algorithm>
#include <cstring>

#include "display/xfullscreen_impl.h"
#include "display/xinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/preference.h"

namespace {

XInfoXiGState xig = {0, -1, -1, {}, 0, 0};

// The server is given this index directly as the mode to set, so the order of xig.modes must stay
// as xigGetModes delivered it.
int32_t XiGModeIndex(void) { return xig.initial >= 0 ? xig.initial : xig.current; }
// Kept apart from the mode because XiGSetMode may already be working on another mode, with another
// size, when the old mapping is released.
uint32_t xigMappedKB;  // the size the mapping was made with

// Can be called repeatedly: the pointer is cleared after unmapping, and a null pointer skips the
// release.
void XiGUnmap(void) {
  XInfo *x = XFullScreenX();
  if (x->fb.mapped != nullptr) XFullScreenOps()->xigUnmapFramebuffer(x->fb.mapped, xigMappedKB);
  x->fb.mapped = nullptr;
}

// Enables the extension, sets the mode, replaces the mapping and publishes it in XInfo. When it
// fails after the old mapping was dropped, fb.mapped is left null rather than pointing at released
// memory.
bool XiGSetMode(void) {
  XInfo *x = XFullScreenX();
  const int32_t index = XiGModeIndex();
  if (index < 0 || index >= static_cast<int32_t>(xig.modes.size())) return false;
  const XiGMode &m = xig.modes[static_cast<size_t>(index)];
  Log_Message("XInfoXiGSetMode: mode %d\n", index);
  Log_Message("XInfoXiGSetMode: image (%d, %d)\n", m.imageWidth, m.imageHeight);
  Log_Message("XInfoXiGSetMode: viewport (%d, %d)\n", m.viewportWidth, m.viewportHeight);
  Log_Message("XInfoXiGSetMode: origin (%d, %d)\n", xig.originX, xig.originY);
  XFullScreenOps()->xigEnable(x->display, x->screen, 1);
  if (!XFullScreenOps()->xigSetMode(x->display, x->screen, index)) {
    Msg_Append("msg.xinfo.XiGCantSetMode", "Unable to set mode.\n");
    return false;
  }
  // Waits until the server has carried out the mode set, so the memory is mapped in the new mode.
  XSync(x->display, False);
  // Dropped only after the new mode was accepted, and before the new mapping is made, so there is
  // never more than one.
  XiGUnmap();
  uint8_t *mapped = XFullScreenOps()->xigMapFramebuffer(x->display, x->screen, m.physicalAddress, m.sizeKB);
  if (mapped == nullptr) {
    Msg_Append("msg.xinfo.XiGCantMap", "Unable to map frame buffer.\n");
    return false;
  }
  // Must come after XiGUnmap, which still needs the old size: going from a mapping of 8192 KB to
  // one of 16384 KB, the unmap has to see 8192.
  xigMappedKB = m.sizeKB;
  // The mode's own numbers describe the mapping: what they claim beyond it is not used.
  const uint64_t bpl = m.bytesPerLine;
  uint64_t height = m.viewportHeight > 0 ? static_cast<uint64_t>(m.viewportHeight) : 0;
  // A pitch of 0 would divide by zero here, so the test comes first; size then becomes 0.
  if (bpl > 0 && height > XFS_MAX_MODE_BYTES / bpl) height = XFS_MAX_MODE_BYTES / bpl;
  uint64_t size = bpl * height;
  // With 4096 bytes per line and 768 lines the mode claims 3145728 bytes; if sizeKB is 2048, the
  // size published is 2097152.
  if (size > static_cast<uint64_t>(m.sizeKB) * 1024) size = static_cast<uint64_t>(m.sizeKB) * 1024;
  // Clamped before the cast for the same reason as in DGA 2: a negative sum would otherwise become
  // an enormous height.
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

// With direct graphics off this records the choice without contacting the server, which XiGInit
// relies on. A request that matches no mode changes nothing.
bool XiGSwitch(int32_t width, int32_t height, int32_t depth, int32_t bitsPerPixel, int32_t x, int32_t y) {
  const int32_t index = XFullScreen_PickXiGMode(xig.modes, width, height, depth, bitsPerPixel);
  if (index < 0) return false;
  xig.current = index;
  Log_Message("Setting XiGFullScreen origin to (%d,%d)\n", x, y);
  xig.originX = xig.originY = 0;
  if (XFullScreenX()->directGraphics) return XiGSetMode();
  return true;
}

// The grab taken here is given back by XiGOn or XiGOff, depending on their arguments.
void XiGBegin(const char *, const char *) {
  XGrabServer(XFullScreenX()->display);
  XFullScreenX()->directGraphics = false;
}

// Saves the screen saver first, so the failure path has something to restore. The first argument
// is ignored; keepGrab decides about the grab on success and on failure alike.
bool XiGOn(bool, bool keepGrab) {
  XInfo *x = XFullScreenX();
  XFullScreenSaveScreenSaver();
  if (XiGModeIndex() >= 0 && XiGSetMode()) {
    x->directGraphics = true;
    if (!keepGrab) XUngrabServer(x->display);
    return true;
  }
  XFullScreenRestoreScreenSaver();
  Msg_Append("msg.xinfo.dgaFailed", "Unable to turn on direct graphics.\n");
  if (!keepGrab) XUngrabServer(x->display);
  return false;
}

void XiGOff(bool ungrab) {
  XInfo *x = XFullScreenX();
  if (x->directGraphics) {
    // The mapping goes before the extension is disabled, while the mode it belongs to is still
    // set.
    XiGUnmap();
    XFullScreenOps()->xigEnable(x->display, x->screen, 0);
    XFullScreenRestoreScreenSaver();
    x->directGraphics = false;
  }
  // Applies even if direct graphics never came on, as after a failed XiGOn that kept the grab.
  if (ungrab) XUngrabServer(x->display);
}

bool XiGIsOn(void) { return XFullScreenX()->fullScreenAvailable && XFullScreenX()->directGraphics; }

const XFullScreenFillSearch kXiGSearch = {true,
                               "msg.xinfo.XiGFindFBOffsetWait",
                               "msg.xinfo.XiGFindFBOffsetFailed",
                               "Found some XiGFullScreen data:\n",
                               "XiGFullScreen buffer is all zero!\n",
                               XiGBegin,
                               XiGOn,
                               XiGOff};

// Reports true in every case; a failure leaves a warning and cleared flags behind.
bool XiGInit(void) {
  XInfo *x = XFullScreenX();
  xig.modes.clear();
  XFullScreenOps()->xigGetModes(x->display, x->screen, &xig.modes);
  xig.count = static_cast<int32_t>(xig.modes.size());
  if (xig.count == 0) {
    Msg_Append("msg.xinfo.XfsQueryModesFailed", "No XiGFullScreen modes found\n");
  } else {
    // Has to precede XiGSwitch, which would set the mode at once if the flag were still up.
    x->directGraphics = false;
    XiGSwitch(x->rootWidth, x->rootHeight, x->visual.depth, x->bitsPerPixel, 0, 0);
    xig.initial = xig.current;
    const XiGMode *m = xig.current >= 0 ? &xig.modes[static_cast<size_t>(xig.current)] : nullptr;
    // The kind of the mode must agree with the class of the visual: a true-colour mode is refused
    // for a PseudoColor visual, and visuals of other classes match neither case.
    const bool fits = m != nullptr && ((m->visualKind == XFS_XIG_KIND_PSEUDO && x->visual.c_class == PseudoColor) ||
                                       (m->visualKind == XFS_XIG_KIND_TRUE && x->visual.c_class == TrueColor));
    if (!fits) {
      Msg_Append("msg.xinfo.XiGFSNoMatch", "No matching XiGFullScreen mode found\n");
    } else {
      x->fb.start = 0;
      // The height is a 16-bit signed number, so a negative one counts as 0, and it is widened
      // before the multiplication. 768 lines of 4096 bytes give 3145728.
      x->fb.size = x->fb.bankSize = static_cast<uint64_t>(std::max<int16_t>(0, m->viewportHeight)) * m->bytesPerLine;
      x->fb.pitch = static_cast<int32_t>(m->bytesPerLine);
      x->fb.width = m->viewportWidth;
      x->fb.height = m->viewportHeight;
      x->fb.offset = 0;
      x->fb.mapped = nullptr;
      // No capability flag of the mode is consulted here, unlike DGA 2; acceleration is assumed
      // unless the preference turns it off.
      x->accelAvailable = !Preference_GetBool(false, "xinfo.noDGAAccel");
      x->pixmapAvailable = false;
      x->fullScreenAvailable = true;
    }
  }
  if (Msg_Present()) {
    Msg_PostLocal(MSG_WARNING, "msg.xinfo.XiGFSInitFailed",
                  "Xi Graphics full screen (XiGFullScreen extension) initialization failed.\n");
    XFullScreenClearFlags();
  }
  return true;
}

// The trial mapping is released and the extension disabled before the search, which goes through
// XiGBegin, XiGOn and XiGOff on its own. Returns true without trying when initialisation found no
// usable full screen.
bool XiGPowerOn(void) {
  XInfo *x = XFullScreenX();
  if (!x->fullScreenAvailable) return true;
  bool ok = XiGSetMode();
  if (ok) {
    XiGUnmap();
    XFullScreenOps()->xigEnable(x->display, x->screen, 0);
    ok = XFullScreenFillFindOffset(kXiGSearch);
  }
  if (ok) return true;
  Msg_Append("msg.xinfo.XiGPowerOnFailed", "Xi Graphics full screen (XiGFullScreen extension) power on failed.\n");
  x->fullScreenAvailable = false;
  return false;
}

// Positional like the DGA 2 table: the order has to match the fields of XFSBackendOps.
const XFSBackendOps kXiG = {"XiGFullScreen", XiGInit, XiGPowerOn, XiGBegin, XiGOn, XiGOff, XiGIsOn, XiGSwitch};

}  // namespace

const XFSBackendOps *XFullScreen_XiG(void) { return &kXiG; }
XInfoXiGState *XFullScreen_XiGState(void) { return &xig; }
// Forgets the values without unmapping anything. A live mapping must be released beforehand,
// because its size is lost here.
void XFullScreenResetXiG(void) {
  xig = XInfoXiGState{0, -1, -1, {}, 0, 0};
  xigMappedKB = 0;
}
