// The DGA 1 back end: direct video over the root, the frame buffer mapped from /dev/mem
// and found by comparing the search window's rows with the video memory.
#include "display/xfullscreen.h"

#include <algorithm>
#include <cstring>

#include "display/xfullscreen_impl.h"
#include "display/xinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/preference.h"

namespace {

// Brings up DGA 1 direct video and finds the screen in the mapped memory. DGA1Init runs DGA1Setup,
// which checks the server's flags and geometry, maps the memory and calls DGA1FindOffset; only
// when all of that succeeds does fullScreenAvailable become true. Direct graphics follows a fixed
// order: DGA1Begin returns with the X server grabbed, DGA1On switches the mode and may keep the
// grab, and DGA1Off switches back and can release it. Failures travel as appended messages, and
// the shared state is in XInfo.
constexpr const char *kTag = "F(876)";

// Carries the test square's width and pixel size through the search's untyped data pointer to
// ReadRootRow.
struct RowReader {
  int32_t width;
  int32_t bytesPerPixel;
};

// One root row as the server has it, in the visual's depth and pixel size.
bool ReadRootRow(int32_t row, uint8_t *out, void *data) {
  const RowReader *r = static_cast<const RowReader *>(data);
  XInfo *x = XFullScreenX();
  // Reading the root also picks up the test window lying over it, so this is the row as the server
  // believes it drew it.
  XImage *image = XGetImage(x->display, x->root, 0, row, static_cast<unsigned>(r->width), 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  // The bytes are compared directly with video memory, so another depth or pixel size would make
  // the comparison meaningless, and a shorter line would make the copy run past the image.
  const bool ok = image->depth == x->visual.depth && image->bits_per_pixel == x->bitsPerPixel &&
                  static_cast<int64_t>(image->bytes_per_line) >= static_cast<int64_t>(r->width) * r->bytesPerPixel;
  if (ok) memcpy(out, image->data, static_cast<size_t>(r->width) * static_cast<size_t>(r->bytesPerPixel));
  XDestroyImage(image);
  return ok;
}

uint32_t DGA1Flags(bool *ok) {
  uint32_t flags = 0;
  *ok = XFullScreenOps()->dga1QueryDirectVideo(XFullScreenX()->display, XFullScreenX()->screen, &flags);
  // Giving 0 on failure lets callers test bits directly: in DGA1Begin a failed query counts as
  // direct graphics being off and ends the loop.
  return *ok ? flags : 0;
}

void DGA1Begin(const char *id, const char *text) {
  static const MsgButton kContinue[] = {{"msg.xinfo.dgaOnContinue", "Continue"}, {nullptr, nullptr}};
  Display *d = XFullScreenX()->display;
  uint32_t flags;
  for (;;) {
    // Grabbing before the query stops another client from switching direct graphics on between the
    // answer and our own switch.
    XGrabServer(d);
    bool ok;
    flags = DGA1Flags(&ok);
    if (!(flags & XFS_DGA1_GRAPHICS)) break;
    // The client that holds direct graphics needs the server to finish, so the grab is dropped
    // while the question is shown, then taken again for a new query.
    XUngrabServer(d);
    // Where the question cannot be shown nobody can answer it: go on rather than spin.
    if (Msg_QuestionLocal(kContinue, id, "%s", text != nullptr ? text : "") < 0) {
      // Keeps the promise that this function returns with the server grabbed.
      XGrabServer(d);
      break;
    }
  }
  if (flags & XFS_DGA1_KEYBOARD) Log_Message("XINFO DGA in direct keyboard mode but not in direct graphics mode\n");
  if (flags & XFS_DGA1_MOUSE) Log_Message("XINFO DGA in direct mouse mode but not in direct graphics mode\n");
  if (flags & XFS_DGA1_COLORMAP) Log_Message("XINFO DGA in direct colormap mode but not in direct graphics mode\n");
}

bool DGA1On(bool directInput, bool keepGrab) {
  XInfo *x = XFullScreenX();
  XFullScreenSaveScreenSaver();
  // Clear, request, sync, then look: an X error arrives later than the call that caused it, and
  // this order ties it to this request. The other DGA calls here use the same pattern.
  XInfo_ClearError();
  const bool ok = XFullScreenOps()->dga1DirectVideo(
      x->display, x->screen,
      directInput ? (XFS_DGA1_GRAPHICS | XFS_DGA1_MOUSE | XFS_DGA1_KEYBOARD) : XFS_DGA1_GRAPHICS);
  XInfo_Sync();
  if (XInfo_LastError() != 0) {
    Msg_Append("msg.xinfo.dgaFailedReason", "Unable to turn on direct graphics: %s\n", XInfo_ErrorText().c_str());
    XFullScreenRestoreScreenSaver();
    return false;
  }
  if (!ok) {
    Msg_Append("msg.xinfo.dgaFailed", "Unable to turn on direct graphics.\n");
    // The failure paths undo the screen saver change but leave the grab in place; the caller
    // releases it through DGA1Off(true).
    XFullScreenRestoreScreenSaver();
    return false;
  }
  x->directGraphics = true;
  if (!keepGrab) XUngrabServer(x->display);
  return true;
}

void DGA1Off(bool ungrab) {
  XInfo *x = XFullScreenX();
  // After a failed DGA1On this is false, so only the ungrab below happens and the screen saver is
  // not restored twice.
  if (x->directGraphics) {
    XFullScreenRestoreScreenSaver();
    XInfo_ClearError();
    const bool ok = XFullScreenOps()->dga1DirectVideo(x->display, x->screen, 0);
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

// Asks the server instead of relying on the directGraphics flag. A failed query or an X error
// counts as off, and so does a back end that never finished its set-up.
bool DGA1IsOn(void) {
  if (!XFullScreenX()->fullScreenAvailable) return false;
  XInfo_ClearError();
  bool ok;
  const uint32_t flags = DGA1Flags(&ok);
  XInfo_Sync();
  return ok && XInfo_LastError() == 0 && (flags & XFS_DGA1_GRAPHICS) != 0;
}

bool DGA1FindOffset(void) {
  XInfo *x = XFullScreenX();
  XFSTestSquare square = XFullScreen_TestSquare(x->bitsPerPixel, x->rootWidth, x->rootHeight);
  const int64_t range = static_cast<int64_t>(x->fb.size) - static_cast<int64_t>(x->fb.pitch) * x->rootHeight;
  if (XFullScreenUseCachedOffset(range)) return true;
  // The grab taken here lasts until DGA1Off(true), so no other client can draw over the square
  // while it is being compared.
  DGA1Begin("msg.xinfo.dgaFindFBOffsetWait", "Testing display...\n");
  XFullScreenTestWindow window;
  XFullScreenDrawTestWindow(&window, x->rootWidth, x->rootHeight, square.width, square.height);
  int64_t offset = -1;
  // No direct input is needed for a test, and keeping the grab holds the picture still during the
  // search.
  if (DGA1On(false, true)) {
    XInfo_Sync();
    XFullScreenTakeActiveTerminalAsHome();
    RowReader reader{square.width, square.bytesPerPixel};
    offset = XFullScreen_SearchRows(x->fb.mapped, x->fb.size, static_cast<uint64_t>(x->fb.pitch),
                                    range > 0 ? static_cast<uint64_t>(range) : 0, square, ReadRootRow, &reader);
  }
  // Called whether or not DGA1On succeeded, because the grab from DGA1Begin has to be released
  // either way.
  DGA1Off(true);
  XFullScreenFreeTestWindow(&window);
  if (offset < 0) {
    Msg_Append("msg.xinfo.dgaFindFBOffsetFailed", "Failed to find frame buffer offset.\n");
    return false;
  }
  x->fb.offset = offset;
  return true;
}

// Every step either fails with its message appended or leads to the next.
bool DGA1Setup(void) {
  XInfo *x = XFullScreenX();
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
  // Acceleration needs both the server's flag and the absence of the user's preference against it.
  x->accelAvailable = (flags & XFS_DGA1_ACCEL) && !Preference_GetBool(false, "xinfo.noDGAAccel");
  x->pixmapAvailable = false;
  Log_Message("XINFO DGA acceleration %s\n", XFullScreenSupported(x->accelAvailable));
  Log_Message("XINFO DGA pixmap %s\n", XFullScreenSupported(x->pixmapAvailable));

  uint32_t base = 0;
  int32_t width = 0, bank = 0, memoryKB = 0;
  XInfo_ClearError();
  ok = XFullScreenOps()->dga1GetVideo(x->display, x->screen, &base, &width, &bank, &memoryKB);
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
  // One whole screen must fit: 1024 pixels at 16 bits make a pitch of 2048, and 768 such rows need
  // 1572864 bytes.
  if (pitch * x->rootHeight > size) {
    Msg_Append("msg.xinfo.dgaTooWide",
               "XFree86 DGA display width times height is bigger than frame buffer (%d > %d).\n",
               static_cast<int>(pitch * x->rootHeight), static_cast<int>(size));
    return false;
  }
  // The record is filled before the remaining checks, so it may hold values after a failure;
  // fullScreenAvailable tells whether they can be used.
  x->fb.start = base;
  x->fb.size = static_cast<uint64_t>(size);
  x->fb.bankSize = bank > 0 ? static_cast<uint64_t>(bank) : 0;
  x->fb.pitch = static_cast<int32_t>(pitch);
  x->fb.width = x->rootWidth;
  x->fb.height = x->rootHeight;
  Log_Message("XINFO DGA start 0x%08x size %d bank size %d pitch %d\n", base, static_cast<int>(size), bank,
              static_cast<int>(pitch));
  // The pad is in bits, hence the factor of 8: a pitch of 1025 bytes is 8200 bits, which leaves 8
  // over a 32-bit pad and is refused.
  if (x->scanlinePad > 0 && (pitch * 8) % x->scanlinePad != 0) {
    Msg_Append("msg.xinfo.dgaBadPitch",
               "XFree86 DGA width times pixel size (%d) is not a multiple of scanline pad (%d).\n",
               static_cast<int>(pitch), x->scanlinePad);
    return false;
  }
  // The memory is mapped and searched as one linear block, so a single bank must cover all of it.
  if (static_cast<int64_t>(bank) < size) {
    Msg_Append("msg.xinfo.dgaBanked", "XFree86 DGA frame buffer is banked (bank size %d < memory size %d).\n", bank,
               static_cast<int>(size));
    return false;
  }
  bool openFailed = false;
  uint8_t *mapped = XFullScreenOps()->mapPhysical(base, static_cast<uint64_t>(size), &openFailed);
  if (mapped == nullptr) {
    if (openFailed) {
      Msg_Append("msg.xinfo.dgaOpenDevMemFailed", "Failed to open /dev/mem to map XFree86 DGA frame buffer: %s.\n",
                 Msg_ErrnoText());
    } else {
      Msg_Append("msg.xinfo.dgaMMapFailed", "Failed to map XFree86 DGA frame buffer: %s.\n", Msg_ErrnoText());
    }
    return false;
  }
  // Stored before the search, which reads through fb.mapped. The mapping stays recorded here even
  // when no offset is found.
  x->fb.mapped = mapped;
  x->fb.mappedSize = static_cast<uint64_t>(size);
  Log_Message("XINFO DGA addr 0x%08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(mapped)));
  if (!DGA1FindOffset()) return false;
  x->fullScreenAvailable = true;
  return true;
}

bool DGA1Init(void) {
  // The result is not needed: each failure has appended a message, and Msg_Present picks that up.
  DGA1Setup();
  if (Msg_Present()) {
    Msg_PostLocal(MSG_WARNING, "msg.xinfo.dgaInitFailed",
                  "XFree86 direct graphics (DGA extension) initialization failed.\n");
  }
  return true;
}

// The entries are positional and must follow the member order of XFSBackendOps.
const XFSBackendOps kDGA1 = {"DGA 1", DGA1Init, nullptr, DGA1Begin, DGA1On, DGA1Off, DGA1IsOn, nullptr};

}  // namespace

const XFSBackendOps *XFullScreen_DGA1(void) { return &kDGA1; }
