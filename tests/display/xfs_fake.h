// A fake of the full-screen extensions and of /dev/mem, fed from the test: which
// extensions answer and with what versions, the mode lists, the DGA 1 video parameters,
// a frame buffer in ordinary memory, and the failures to inject. The fake's video memory
// behaves as a real card's would for the offset search: when direct graphics goes on, the
// X server's root (read back from the test's Xvfb) appears in it at `offset` with `pitch`
// bytes per line; an accelerated fill writes its colour at `offset`.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "display/xfsops.h"

namespace xfsfake {

// The state behind kOps. A test sets the answers and the failure switches, the operations append
// what they were asked to the lists, and the test reads those back. All mapping routes hand out a
// pointer into the one memory vector, so it must not be resized while mapped. Display, root,
// memory, offset and pitch have to be set before direct graphics goes on with showRoot.
struct Server {
  // XFree86-Misc.
  bool misc = false;
  int32_t miscMajor = 0, miscMinor = 4;
  XFSMouseSettings mouse{"/dev/psaux", 6, 1200, 100, 400, 3, false, 50, false, 0};
  bool miscSetFails = false;
  // Holds accepted settings; a refused request returns before it is recorded.
  std::vector<XFSMouseSettings> mouseSets;

  // XiGFullScreen.
  bool xig = false;
  bool xigVersionAnswers = true;
  int32_t xigMajor = 1, xigMinor = 0;
  std::vector<XiGMode> xigModes;
  bool xigSetModeFails = false, xigMapFails = false;
  std::vector<int32_t> xigModesSet;
  std::vector<uint32_t> xigEnables;
  int xigAccels = 0;

  // XFree86-DGA.
  bool dga = false;
  int32_t dgaMajor = 1, dgaMinor = 0;
  // Leaves out the graphics bit, which the flags query adds from graphicsOn.
  uint32_t dga1Flags = XFS_DGA1_PRESENT | XFS_DGA1_ACCEL;
  uint32_t videoBase = 0xE0000000u;
  // The bank is in bytes and the memory in kilobytes: 2048 * 1024 bytes equal 2048 KB, so by
  // default one bank covers everything.
  int32_t videoWidth = 700, bankSize = 2048 * 1024, memoryKB = 2048;
  bool getVideoFails = false;
  bool devMemOpenFails = false, devMemMapFails = false;
  bool directVideoFails = false;
  bool showRoot = true;  // direct graphics puts the root into the memory
  int directVideoCalls = 0;
  // Shared by both DGA generations: direct video and the DGA 2 mode change set it, and the DGA 1
  // flags query reports it.
  bool graphicsOn = false;
  std::vector<XFSDGAMode> dga2Modes;
  std::vector<int32_t> dga2ModesSet;
  int dga2Fills = 0;
  // When false, fills are still recorded in accels but leave the memory alone, and dga2Fills does
  // not count them.
  bool fillsSearch = true;  // an accelerated fill is the offset search's (clears the memory)
  bool framebufferOpen = false;

  // The accelerated drawing of full screen, as the requests carry it. function and
  // foreground are the GC's (DGA 1.x), -1 for the others.
  struct Accel {
    std::string kind;  // "dga1 fill", "dga1 copy", "dga2 fill", "dga2 copy", "xig"
    int32_t x, y, w, h, sx, sy;
    uint32_t color, operation;
    int32_t function;
    int64_t foreground;
    Drawable drawable;
  };
  std::vector<Accel> accels;
  std::vector<std::vector<XiGColor>> xigColors;
  // Colormaps installed through DGA, as "dga1 <id>" or "dga2 <id>".
  std::vector<std::string> dgaColormaps;
  bool dga1InstallColormapFails = false;

  // VidMode.
  bool vidMode = false;
  std::vector<XFSVidMode> vidModes;
  std::vector<int32_t> vidSwitches;
  bool vidSwitchFails = false;

  // The video memory: filled with noise, the root appears at offset.
  std::vector<uint8_t> memory;
  uint64_t offset = 0;
  uint64_t pitch = 0;
  bool memoryMapped = false;
  Display *display = nullptr;
  Window root = None;

  // Fixed seed, so the noise is the same in every run; the first byte is 220. The size is left as
  // it is, so an empty memory stays empty.
  void FillNoise() {
    uint32_t v = 12345;
    for (uint8_t &b : memory) {
      v = v * 1103515245u + 12345u;
      // Taken from the middle of the word, because the low bits of such a generator repeat after
      // short periods.
      b = static_cast<uint8_t>(v >> 16);
    }
  }

  // What a card shows: the server's root, line by line, at offset.
  void ShowRoot() {
    XWindowAttributes a;
    XGetWindowAttributes(display, root, &a);
    XImage *image = XGetImage(display, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                              AllPlanes, ZPixmap);
    // Without an image the memory keeps its former contents, and the root does not appear.
    if (image == nullptr) return;
    // The visible bytes of a line, without padding: 640 pixels at 32 bits make 2560. The source
    // then advances by the image's own line length and the destination by pitch, which may differ.
    const size_t rowBytes = static_cast<size_t>(a.width) * static_cast<size_t>(image->bits_per_pixel / 8);
    for (int y = 0; y < a.height; y++) {
      const size_t at = offset + static_cast<size_t>(y) * pitch;
      // Lines that would run past the end are skipped, so a memory smaller than the screen holds
      // just the upper part.
      if (at + rowBytes <= memory.size()) {
        memcpy(memory.data() + at, image->data + static_cast<size_t>(y) * static_cast<size_t>(image->bytes_per_line),
               rowBytes);
      }
    }
    XDestroyImage(image);
  }

  // Ignores the rectangle of the request: everything becomes zero except the four colour bytes at
  // offset, in host byte order. If fewer than four bytes remain there, no colour is written.
  void Fill(uint32_t color) {
    std::fill(memory.begin(), memory.end(), 0);
    if (offset + 4 <= memory.size()) memcpy(memory.data() + offset, &color, 4);
  }
};

// Returns a reference so that a test can assign the pointer. As the function is inline, all source
// files of the program share the one static, which starts out null.
inline Server *&Current() {
  static Server *server = nullptr;
  return server;
}
// Does not check for null, so Current() must be set before an operation runs.
inline Server &S() { return *Current(); }

// Xlib answers from its own copy of the GC, so changes not yet sent to the server are included.
// The failure value -1 is outside the range of GC functions.
inline int32_t GCFunctionOf(Display *d, GC gc) {
  XGCValues v;
  return XGetGCValues(d, gc, GCFunction, &v) ? v.function : -1;
}
// The wider type keeps the failure value -1 apart from a foreground of 0xFFFFFFFF.
inline int64_t GCForegroundOf(Display *d, GC gc) {
  XGCValues v;
  return XGetGCValues(d, gc, GCForeground, &v) ? static_cast<int64_t>(v.foreground) : -1;
}

// Filled by position, so the lambdas must stand in the order of the XFSOps members; several share
// a signature, and swapping two of those would still compile. They capture nothing, as function
// pointers require, and so reach their state through S().
inline const XFSOps kOps = {
    [](Display *, int32_t *major, int32_t *minor) {
      if (!S().misc) return false;
      *major = S().miscMajor;
      *minor = S().miscMinor;
      return true;
    },
    [](Display *, XFSMouseSettings *m) {
      if (!S().misc) return false;
      *m = S().mouse;
      return true;
    },
    [](Display *, const XFSMouseSettings *m) {
      if (S().miscSetFails) return false;
      S().mouseSets.push_back(*m);
      // The accepted settings become what the next query returns, as a real server would keep
      // them.
      S().mouse = *m;
      return true;
    },
    [](Display *) { return S().xig; },
    [](Display *, int32_t *major, int32_t *minor) {
      if (!S().xig || !S().xigVersionAnswers) return false;
      *major = S().xigMajor;
      *minor = S().xigMinor;
      return true;
    },
    [](Display *, int, std::vector<XiGMode> *modes) {
      *modes = S().xigModes;
      return S().xig;
    },
    [](Display *, int, uint32_t flag) {
      S().xigEnables.push_back(flag);
      return flag;
    },
    [](Display *, int, int32_t index) {
      if (S().xigSetModeFails) return false;
      S().xigModesSet.push_back(index);
      return true;
    },
    [](Display *, int, const XiGAccelBlock *block) {
      S().xigAccels++;
      S().accels.push_back({"xig", block->dstX, block->dstY, block->width, block->height, block->srcX, block->srcY,
                            block->color, block->operation, -1, -1, None});
      // A block of zero width is counted and recorded but leaves the memory alone, as does any
      // operation other than copy.
      if (block->operation == XFS_XIG_ROP_COPY && block->width > 0 && S().fillsSearch) S().Fill(block->color);
    },
    [](Display *, int, uint32_t, uint32_t) -> uint8_t * {
      // The requested address and size are ignored; the caller gets the start of the memory.
      if (S().xigMapFails) return nullptr;
      S().memoryMapped = true;
      return S().memory.data();
    },
    [](uint8_t *, uint32_t) { S().memoryMapped = false; },
    [](Display *, int32_t *eventBase, int32_t *errorBase) {
      *eventBase = 90;
      *errorBase = 150;
      return S().dga;
    },
    [](Display *, int32_t *major, int32_t *minor) {
      *major = S().dgaMajor;
      *minor = S().dgaMinor;
      return S().dga;
    },
    [](Display *, int, uint32_t *flags) {
      *flags = S().dga1Flags | (S().graphicsOn ? XFS_DGA1_GRAPHICS : 0);
      return S().dga;
    },
    [](Display *, int, uint32_t *base, int32_t *width, int32_t *bank, int32_t *ramKB) {
      if (S().getVideoFails) return false;
      *base = S().videoBase;
      *width = S().videoWidth;
      *bank = S().bankSize;
      *ramKB = S().memoryKB;
      return true;
    },
    [](Display *, int, uint32_t flags) {
      // Counted before the failure check, so refused attempts count as well.
      S().directVideoCalls++;
      if (S().directVideoFails) return false;
      S().graphicsOn = (flags & XFS_DGA1_GRAPHICS) != 0;
      if (S().graphicsOn && S().showRoot) S().ShowRoot();
      return true;
    },
    [](Display *, int, std::vector<XFSDGAMode> *modes) {
      *modes = S().dga2Modes;
      return S().dga;
    },
    [](Display *, int, int32_t number) {
      S().dga2ModesSet.push_back(number);
      // Mode 0 ends direct graphics and returns no memory pointer. Unlike DGA 1, switching on does
      // not put the root into the memory.
      S().graphicsOn = number != 0;
      return number != 0 ? XFSDGADevice{true, S().memory.data()} : XFSDGADevice{false, nullptr};
    },
    [](Display *, int) {
      S().framebufferOpen = true;
      return true;
    },
    [](Display *, int) { S().framebufferOpen = false; },
    [](Display *, int, int32_t, int32_t, int) {},
    [](Display *, int) {},
    [](Display *, int, long) {},
    [](Display *, int, int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t color) {
      S().accels.push_back({"dga2 fill", x, y, static_cast<int32_t>(w), static_cast<int32_t>(h), 0, 0, color, 0, -1,
                            -1, None});
      if (!S().fillsSearch) return;
      S().dga2Fills++;
      S().Fill(color);
    },
    [](Display *, int) {},
    [](Display *, int32_t *major, int32_t *minor) {
      *major = 2;
      *minor = 2;
      return S().vidMode;
    },
    [](Display *, int, std::vector<XFSVidMode> *modes) {
      *modes = S().vidModes;
      return S().vidMode;
    },
    [](Display *, int, int32_t index) {
      if (S().vidSwitchFails) return false;
      S().vidSwitches.push_back(index);
      return true;
    },
    [](Display *, int, int32_t, int32_t) { return true; },
    [](uint64_t base, uint64_t size, bool *openFailed) -> uint8_t * {
      *openFailed = S().devMemOpenFails;
      // Both failures give a null pointer and the same errno; openFailed alone tells them apart.
      if (S().devMemOpenFails || S().devMemMapFails) {
        errno = EACCES;
        return nullptr;
      }
      // The base must match exactly and the size must fit. The memory is empty by default, so any
      // size above 0 is refused until a test gives it one.
      if (base != S().videoBase || size > S().memory.size()) {
        errno = EINVAL;
        return nullptr;
      }
      S().memoryMapped = true;
      return S().memory.data();
    },
    [](uint8_t *, uint64_t) { S().memoryMapped = false; },
    [](const void *) { return 0xE0000u; },
    [](Display *d, int, Drawable drawable, GC gc, int x, int y, unsigned w, unsigned h) {
      // The request carries no colour, so that field is 0 and the GC's function and foreground are
      // recorded instead.
      S().accels.push_back({"dga1 fill", x, y, static_cast<int32_t>(w), static_cast<int32_t>(h), 0, 0, 0, 0,
                            GCFunctionOf(d, gc), GCForegroundOf(d, gc), drawable});
      return S().dga;
    },
    [](Display *d, int, Drawable drawable, GC gc, int sx, int sy, unsigned w, unsigned h, int x, int y) {
      // The request names the source first, but Accel stores the destination first.
      S().accels.push_back({"dga1 copy", x, y, static_cast<int32_t>(w), static_cast<int32_t>(h), sx, sy, 0, 0,
                            GCFunctionOf(d, gc), -1, drawable});
      return S().dga;
    },
    [](Display *, int, int32_t sx, int32_t sy, uint32_t w, uint32_t h, int32_t x, int32_t y) {
      S().accels.push_back({"dga2 copy", x, y, static_cast<int32_t>(w), static_cast<int32_t>(h), sx, sy, 0, 0, -1,
                            -1, None});
    },
    [](Display *, int, uint32_t first, const XiGColor *colors, uint32_t count) {
      // Blank entries stand in for the colours before first, so the index equals the pixel: two
      // colours stored from 5 give seven entries, the new ones at 5 and 6.
      std::vector<XiGColor> got(first, XiGColor{});
      got.insert(got.end(), colors, colors + count);
      S().xigColors.push_back(got);
    },
    [](Display *, int, Colormap colormap) {
      S().dgaColormaps.push_back("dga1 " + std::to_string(colormap));
      return !S().dga1InstallColormapFails;
    },
    [](Display *, int, Colormap colormap) { S().dgaColormaps.push_back("dga2 " + std::to_string(colormap)); },
};

}  // namespace xfsfake
