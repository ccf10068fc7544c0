// XFullScreen: the three full-screen back ends (XiGFullScreen, DGA 2, DGA 1), each a
// table of the same operations, and the search for where the visible screen begins in
// the video memory they give.
//
// Owns the state of the DGA 2 and XiGFullScreen back ends (their mode lists and chosen
// modes), the test image drawn while the offset is searched, and the search itself. The
// frame-buffer record and the flags it fills are XInfo's (display/xinfo.h); every
// extension call goes through display/xfsops.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "display/xfsops.h"

struct XFSBackendOps {
  const char *name;
  bool (*init)(void);     // TRUE always: failures leave full screen unavailable
  bool (*powerOn)(void);  // NULL: nothing to do
  void (*begin)(const char *id, const char *text);
  bool (*directGraphicsOn)(bool directInput, bool keepGrab);
  void (*directGraphicsOff)(bool ungrab);
  bool (*isDirectGraphics)(void);
  // NULL: the VidMode switch of XInfo is used.
  bool (*switchResolution)(int32_t width, int32_t height, int32_t depth, int32_t bitsPerPixel, int32_t x,
                           int32_t y);
};
const XFSBackendOps *XFullScreen_XiG(void);
const XFSBackendOps *XFullScreen_DGA2(void);
const XFSBackendOps *XFullScreen_DGA1(void);

struct XInfoDGA2State {
  std::vector<XFSDGAMode> modes;
  int32_t count;
  int32_t current;  // chosen by the resolution switch, -1 at start
  int32_t initial;  // chosen at initialisation for the root's size, -1 at start
  int32_t originX, originY;
};
struct XInfoXiGState {
  int32_t count;
  int32_t current;
  int32_t initial;
  std::vector<XiGMode> modes;
  int32_t originX, originY;
};
XInfoDGA2State *XFullScreen_DGA2State(void);
XInfoXiGState *XFullScreen_XiGState(void);
// Back to the state before any initialisation.
void XFullScreen_Reset(void);

// The mode with the smallest surplus over width x height among those accepted; -1 none.
// Ties keep the earlier.
int32_t XFullScreen_PickDGA2Mode(const std::vector<XFSDGAMode> &modes, int32_t width, int32_t height,
                                 int32_t depth, int32_t bitsPerPixel);
int32_t XFullScreen_PickXiGMode(const std::vector<XiGMode> &modes, int32_t width, int32_t height, int32_t depth,
                                int32_t bitsPerPixel);

// The geometry of the DGA 1 test square: n = (Bpp + 31) / Bpp pixels each way, clipped to
// the root, first row 509 mod height, at most 400 rows compared.
struct XFSTestSquare {
  int32_t bytesPerPixel;
  int32_t width, height;
  int32_t rowBytes;
  int32_t rowsToCheck;
  int32_t firstRow;
};
XFSTestSquare XFullScreen_TestSquare(int32_t bitsPerPixel, int32_t rootWidth, int32_t rootHeight);

// The DGA 1 search over video memory: readRow(row, out) gives the root's row as the X
// server draws it (rowBytes bytes), FALSE when it cannot be read. The offset of the first
// candidate below range whose rows all match, or -1.
typedef bool (*XFSReadRowFn)(int32_t row, uint8_t *out, void *data);
int64_t XFullScreen_SearchRows(const uint8_t *memory, uint64_t size, uint64_t pitch, uint64_t range,
                               const XFSTestSquare &square, XFSReadRowFn readRow, void *data);
// The DGA 2 and XiGFullScreen search: the byte index of the first non-zero 32-bit word in
// at most limit bytes, or -1.
int64_t XFullScreen_FirstNonZero(const uint8_t *memory, uint64_t limit);

// The test image's XPM lines (313 x 139, 37 colours).
const std::vector<const char *> &XFullScreen_TestImage(void);
constexpr int32_t XFS_TEST_IMAGE_WIDTH = 313;
constexpr int32_t XFS_TEST_IMAGE_HEIGHT = 139;
constexpr int32_t XFS_TEST_IMAGE_COLORS = 37;
