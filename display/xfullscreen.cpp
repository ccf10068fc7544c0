// The parts of the full-screen back ends that they share: the screen saver, the cached
// offset, the search window, the fill search, the mode choices, the DGA 1 row search and
// the test image.
#include "display/xfullscreen.h"

#include <X11/Xutil.h>
#include <X11/xpm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "display/vt.h"
#include "display/xfullscreen_impl.h"
#include "display/xinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/preference.h"

namespace {

// Locates the visible screen inside mapped video memory and provides the display handling that the
// search needs. XFullScreenFillFindOffset draws a test window, switches direct graphics on, fills
// a square at the origin and takes the first non-zero word as the screen's start.
// XFullScreen_SearchRows instead compares memory with rows that a callback reads. Results and
// saved settings live in the XInfo record behind XFullScreenX(), so order matters: save the screen
// saver before restoring it, draw the window before direct graphics goes on, and free it after
// direct graphics goes off.
constexpr int32_t kRowStep = 509;
// Caps the comparisons per candidate. A square from XFullScreen_TestSquare is at most 32 rows
// high, so each of its rows is checked.
constexpr int32_t kMaxRowsChecked = 400;

// ~mask + 1 is the two's complement negation, so only the lowest set bit survives: 0xF800 gives
// 0x0800. A zero mask gives 0.
unsigned long LowBit(unsigned long mask) { return mask & (~mask + 1); }

void PutTestImage(XFullScreenTestWindow *t, int32_t width, int32_t height) {
  XInfo *x = XFullScreenX();
  XpmAttributes attributes{};
  // The Xpm library reads only the attribute fields named in this mask. XpmReturnPixels makes it
  // report the pixels it allocated, which the clean-up needs later.
  attributes.valuemask = XpmVisual | XpmColormap | XpmDepth | XpmReturnPixels;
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
    XpmFreeAttributes(&attributes);
    return;
  }
  // On a colormapped screen the picture's colours are cells of ours: given back with the window.
  t->imagePixels.assign(attributes.pixels, attributes.pixels + attributes.npixels);
  // Centred: a 1024 x 768 window puts the 313 x 139 picture at (355, 314). In a smaller window the
  // origin goes negative and the server clips the picture.
  XPutImage(x->display, t->window, t->gc, image, 0, 0, (width - image->width) / 2, (height - image->height) / 2,
            static_cast<unsigned>(image->width), static_cast<unsigned>(image->height));
  XDestroyImage(image);
  // This releases the library's pixel list, which is why imagePixels takes a copy first.
  XpmFreeAttributes(&attributes);
}

// Waits for the server before the processor reads video memory or depends on the mode switch; each
// extension has its own way to wait.
void SyncFor(bool xig) {
  if (xig) XSync(XFullScreenX()->display, False);
  else XFullScreenOps()->dga2Sync(XFullScreenX()->display, XFullScreenX()->screen);
}

// The picture of the search window: bands of 37 colours around the centre.
std::vector<std::string> BuildTestImage(void) {
  // The index is the colour number: a dot, 26 letters and 10 digits make 37. The assertion leaves
  // out the terminating zero.
  static const char kChars[] = ".abcdefghijklmnopqrstuvwxyz0123456789";
  static_assert(sizeof kChars - 1 == XFS_TEST_IMAGE_COLORS);
  std::vector<std::string> lines;
  // The XPM header line: width, height, colours and characters per pixel, here "313 139 37 1".
  lines.push_back(std::to_string(XFS_TEST_IMAGE_WIDTH) + " " + std::to_string(XFS_TEST_IMAGE_HEIGHT) + " " +
                  std::to_string(XFS_TEST_IMAGE_COLORS) + " 1");
  for (int i = 0; i < XFS_TEST_IMAGE_COLORS; i++) {
    char line[32];
    // Hues round the colour wheel, the first one white.
    const int r = i == 0 ? 255 : (i * 97) % 256, g = i == 0 ? 255 : (i * 53 + 80) % 256,
              b = i == 0 ? 255 : (i * 31 + 160) % 256;
    // For i = 1 the components are 97, 133 and 191, giving "a c #6185BF".
    snprintf(line, sizeof line, "%c c #%02X%02X%02X", kChars[i], r, g, b);
    lines.push_back(line);
  }
  for (int y = 0; y < XFS_TEST_IMAGE_HEIGHT; y++) {
    std::string row(XFS_TEST_IMAGE_WIDTH, '.');
    for (int x = 0; x < XFS_TEST_IMAGE_WIDTH; x++) {
      const int dx = x - XFS_TEST_IMAGE_WIDTH / 2, dy = (y - XFS_TEST_IMAGE_HEIGHT / 2) * 2;
      // Both terms are non-negative, so the remainder is a valid index. At the top left dx = -156
      // and dy = -138, so the band is 43380 / 400 = 108, and 108 % 37 = 34 picks '7'.
      const int band = (dx * dx + dy * dy) / 400 + (x / 24);
      row[static_cast<size_t>(x)] = kChars[band % XFS_TEST_IMAGE_COLORS];
    }
    lines.push_back(row);
  }
  return lines;
}

// The first of the wanted modes whose viewport holds width x height with the least to
// spare; -1 when none does.
template <typename Mode, typename Wanted>
int32_t SmallestFittingMode(const std::vector<Mode> &modes, int32_t width, int32_t height, Wanted wanted) {
  int32_t best = -1;
  int64_t bestSurplus = 0;
  for (size_t i = 0; i < modes.size(); i++) {
    const Mode &m = modes[i];
    if (!wanted(m)) continue;
    // Rejecting modes that are too small in either direction keeps the surplus below from going
    // negative, so a wide but low mode cannot win.
    if (m.viewportWidth < width || m.viewportHeight < height) continue;
    // For 800 x 600, a 1024 x 768 viewport has a surplus of 224 + 168 = 392 and beats 1152 x 864
    // with 616.
    const int64_t surplus =
        static_cast<int64_t>(m.viewportWidth) - width + static_cast<int64_t>(m.viewportHeight) - height;
    if (best < 0 || surplus < bestSurplus) {
      best = static_cast<int32_t>(i);
      bestSurplus = surplus;
    }
  }
  return best;
}

}  // namespace

const char *XFullScreenSupported(bool yes) { return yes ? "supported" : "not supported"; }

// Reads the settings first, then sets the timeout to 0, which disables the saver, and resets it in
// case it is already showing. Pair each call with one restore: a second save in between would
// record the 0 as the user's timeout.
void XFullScreenSaveScreenSaver(void) {
  XInfoScreenSaver *s = &XFullScreenX()->savedScreenSaver;
  XGetScreenSaver(XFullScreenX()->display, &s->timeout, &s->interval, &s->preferBlanking, &s->allowExposures);
  XSetScreenSaver(XFullScreenX()->display, 0, s->interval, s->preferBlanking, s->allowExposures);
  XResetScreenSaver(XFullScreenX()->display);
}

void XFullScreenRestoreScreenSaver(void) {
  const XInfoScreenSaver *s = &XFullScreenX()->savedScreenSaver;
  XSetScreenSaver(XFullScreenX()->display, s->timeout, s->interval, s->preferBlanking, s->allowExposures);
}

void XFullScreenClearFlags(void) {
  XFullScreenX()->fullScreenAvailable = XFullScreenX()->accelAvailable = XFullScreenX()->pixmapAvailable = false;
}

// The cached offset of "_HALVEX_0", when it fits and its terminal still exists.
bool XFullScreenUseCachedOffset(int64_t range) {
  XInfo *x = XFullScreenX();
  if (Preference_GetBool(false, "xinfo.dgaAlwaysSearch")) return false;
  // A negative offset or a terminal below 1 means nothing usable is cached. Beyond range a whole
  // screen would run past the end of the memory, and a negative range rejects every offset.
  if (x->cachedOffset < 0 || x->cachedTerminal < 1 || x->cachedOffset > range) return false;
  if (VT_SetHome(x->cachedTerminal)) {
    x->fb.offset = x->cachedOffset;
    return true;
  }
  // fb.offset is left alone here, so the caller carries on with a full search.
  Msg_PostLocal(MSG_WARNING, "msg.xinfo.badSavedHomeVT", "Saved display information corrupted.  Must retest display.\n");
  return false;
}

// After the test image is on the screen the X server's terminal is the one we are on.
void XFullScreenTakeActiveTerminalAsHome(void) {
  if (!VT_SetHome(-1)) Msg_Reset(true);
}

// Puts the window at the root's origin and draws a V over the square in its corner, so that each
// row of the square holds foreground pixels. The caller passes the record to
// XFullScreenFreeTestWindow afterwards, even when the search fails.
void XFullScreenDrawTestWindow(XFullScreenTestWindow *t, int32_t width, int32_t height, int32_t squareWidth, int32_t squareHeight) {
  XInfo *x = XFullScreenX();
  Display *d = x->display;
  const Screen *screen = ScreenOfDisplay(d, x->screen);
  const unsigned long background = WhitePixelOfScreen(const_cast<Screen *>(screen));
  // A window's colormap must belong to its visual, so only the default visual can share the
  // default colormap. ownColormap tells the clean-up which case applied.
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
    // With 5-6-5 masks the parts are 0xF000, 0x07C0 and 0x001E, giving 0xF7DE against a white of
    // 0xFFFF.
    foreground = (r & ~LowBit(r)) | (g & ~LowBit(g)) | (b & ~LowBit(b));
  } else if (XAllocColorCells(d, t->colormap, False, nullptr, 0, &t->cell, 1)) {
    t->cellAllocated = true;
    XColor white{};
    white.pixel = t->cell;
    white.red = white.green = white.blue = 0xFFFF;
    white.flags = DoRed | DoGreen | DoBlue;
    // The cell shows white, but video memory holds its index, and the search compares indexes
    // rather than colours.
    XStoreColor(d, t->colormap, &white);
    foreground = t->cell;
  } else {
    foreground = BlackPixelOfScreen(const_cast<Screen *>(screen));
  }
  XSetWindowAttributes wa{};
  wa.background_pixel = background;
  // Must be set explicitly: the default copies the parent's border, which the server refuses when
  // the window's depth differs from the root's.
  wa.border_pixel = 0;
  // Keeps the window manager from moving or framing the window, which has to stay at the origin.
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

// Frees only what the record says was obtained, and colours before the colormap they belong to.
// The fields are not cleared, so call it once per drawn window.
void XFullScreenFreeTestWindow(XFullScreenTestWindow *t) {
  Display *d = XFullScreenX()->display;
  if (t->cellAllocated) XFreeColors(d, t->colormap, &t->cell, 1, 0);
  if (t->gc != nullptr) XFreeGC(d, t->gc);
  if (t->window != None) XDestroyWindow(d, t->window);
  // In a colormap of our own the picture's cells disappear with the colormap; in the shared
  // default one they must be given back singly.
  if (!t->imagePixels.empty() && !t->ownColormap) {
    XFreeColors(d, t->colormap, t->imagePixels.data(), static_cast<int>(t->imagePixels.size()), 0);
  }
  if (t->ownColormap) XFreeColormap(d, t->colormap);
  XSync(d, False);
}

bool XFullScreenFillFindOffset(const XFullScreenFillSearch &s) {
  XInfo *x = XFullScreenX();
  // The memory left over after one whole screen: 4194304 bytes less 2048 x 768 leaves 2621440.
  // Computed in 64 bits so that it can go negative.
  const int64_t range = static_cast<int64_t>(x->fb.size) - static_cast<int64_t>(x->fb.pitch) * x->fb.height;
  if (XFullScreenUseCachedOffset(range)) return true;
  s.begin(s.waitId, "Testing display...\n");
  const XFSTestSquare square = XFullScreen_TestSquare(x->bitsPerPixel, x->fb.width, x->fb.height);
  XFullScreenTestWindow window;
  XFullScreenDrawTestWindow(&window, x->fb.width, x->fb.height, square.width, square.height);
  int64_t offset = -1;
  if (s.on(false, true)) {
    SyncFor(s.xig);
    XFullScreenTakeActiveTerminalAsHome();
    if (s.xig) {
      // Zeroing the block leaves the destination at 0, 0, so the fill begins at the first visible
      // pixel.
      XiGAccelBlock block{};
      block.operation = XFS_XIG_ROP_COPY;
      block.planeMask = 0xFFFFFFFFu;
      block.color = XFS_TEST_COLOR;
      block.width = block.height = XFS_TEST_FILL;
      XFullScreenOps()->xigAccel(x->display, x->screen, &block);
    } else {
      XFullScreenOps()->dga2FillRectangle(x->display, x->screen, 0, 0, XFS_TEST_FILL, XFS_TEST_FILL, XFS_TEST_COLOR);
    }
    // The fill must have reached video memory before the scan reads it.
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
  // Runs even when switching on failed, because the argument also asks for the server grab to be
  // released.
  s.off(true);
  XFullScreenFreeTestWindow(&window);
  if (offset < 0) {
    Msg_Append(s.failId, "Failed to find frame buffer offset.\n");
    return false;
  }
  x->fb.offset = offset;
  return true;
}

void XFullScreen_Reset(void) {
  XFullScreenResetDGA2();
  XFullScreenResetXiG();
}

int32_t XFullScreen_PickDGA2Mode(const std::vector<XFSDGAMode> &modes, int32_t width, int32_t height, int32_t depth,
                                 int32_t bitsPerPixel) {
  return SmallestFittingMode(modes, width, height, [&](const XFSDGAMode &m) {
    return m.depth == depth && m.bitsPerPixel == bitsPerPixel;
  });
}

int32_t XFullScreen_PickXiGMode(const std::vector<XiGMode> &modes, int32_t width, int32_t height, int32_t depth,
                                int32_t bitsPerPixel) {
  // Matches the 1 << depth stored in each record: depth 8 gives 256, depth 16 gives 65536. The
  // guard keeps the shift defined and the value within the record's 32 bits.
  const uint64_t colors = depth >= 0 && depth < 32 ? (1ull << depth) : 0;
  return SmallestFittingMode(modes, width, height, [&](const XiGMode &m) {
    return m.bitsPerPixel == bitsPerPixel && m.colors == colors;
  });
}

XFSTestSquare XFullScreen_TestSquare(int32_t bitsPerPixel, int32_t rootWidth, int32_t rootHeight) {
  XFSTestSquare s{};
  s.bytesPerPixel = std::max(1, bitsPerPixel / 8);
  // Rounds 32 / bytesPerPixel up, so an unclipped row has at least the 32 bytes that the row
  // search hashes: 32 pixels at 1 byte, 16 at 2, 11 at 3 (33 bytes) and 8 at 4.
  const int32_t n = (s.bytesPerPixel + 31) / s.bytesPerPixel;
  s.width = std::max(1, std::min(rootWidth, n));
  // The lower bound of 1 also keeps the modulo by height below from dividing by zero.
  s.height = std::max(1, std::min(rootHeight, n));
  s.rowBytes = s.bytesPerPixel * s.width;
  s.rowsToCheck = std::min(s.height, kMaxRowsChecked);
  s.firstRow = kRowStep % s.height;
  return s;
}

int64_t XFullScreen_SearchRows(const uint8_t *memory, uint64_t size, uint64_t pitch, uint64_t range,
                               const XFSTestSquare &square, XFSReadRowFn readRow, void *data) {
  // Equal to the number of bits in the hash. Each step shifts left by one, so a byte has left the
  // 32-bit value after 32 more steps and never needs subtracting.
  constexpr uint64_t kHashBytes = 32;
  const uint64_t rowBytes = static_cast<uint64_t>(square.rowBytes);
  if (memory == nullptr || rowBytes < kHashBytes || range == 0 || square.height < 1) return -1;
  // Every candidate's rows must lie inside the memory: the last row of the square at the
  // last candidate is the furthest any comparison reads.
  const uint64_t lastRow = static_cast<uint64_t>(square.height - 1);
  if (pitch != 0 && lastRow > (UINT64_MAX - rowBytes - range) / pitch) return -1;
  // With 8 rows, pitch 4096, range 1000 and 32 bytes a row, the furthest read ends at 28672 + 999
  // + 32 = 29703, which must not exceed size.
  if (lastRow * pitch + (range - 1) + rowBytes > size) return -1;
  std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(square.height));
  // Rows are read on first use and kept, since readRow may be a server round trip; an empty vector
  // marks a row not read yet.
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
  // Primes the hash with 31 bytes; the loop adds the 32nd for each candidate.
  for (uint64_t i = 0; i < kHashBytes - 1; i++) hash = (hash << 1) ^ base[i];
  for (uint64_t o = 0; o < range; o++) {
    hash = (hash << 1) ^ base[o + kHashBytes - 1];
    // Different bytes can share a hash, so a match only earns the full comparison.
    if (hash != want || memcmp(base + o, reference, rowBytes) != 0) continue;
    bool all = true;
    int32_t r = square.firstRow;
    for (int32_t k = 1; k < square.rowsToCheck; k++) {
      // 509 is prime, so the steps visit each row once before repeating unless the height is a
      // multiple of 509. Height 8 gives 5, 2, 7, 4, 1, 6, 3, 0.
      r = (r + kRowStep) % square.height;
      const uint8_t *expect = row(r);
      // Without the expected row no candidate can be confirmed, so the whole search ends.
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

// Finds the screen's start only if the memory below the fill is zero. It steps by whole words, so
// the result is a multiple of 4 and up to three trailing bytes go unread.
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
  // These pointers refer into the static strings above, which are built first and must never
  // change afterwards.
  static const std::vector<const char *> pointers = [] {
    std::vector<const char *> p;
    for (const std::string &l : lines) p.push_back(l.c_str());
    return p;
  }();
  return pointers;
}
