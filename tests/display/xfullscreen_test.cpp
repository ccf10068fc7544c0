// The choices of full screen that need no X server: which mode a resolution switch takes
// (VidMode, DGA 2, XiGFullScreen), the DGA 1 test square, and the two searches over
// video memory held in ordinary memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "display/xfullscreen.h"
#include "display/xinfo.h"

namespace {

TEST(FullScreenModes, VidModeTakesTheSmallestSurplusOrKeepsTheCurrentMode) {
  const std::vector<XFSVidMode> modes = {{1024, 768, 0}, {800, 600, 0}, {640, 480, 0}};
  struct Case {
    int32_t width, height, current, want;
  };
  const Case cases[] = {
      {800, 600, 0, 1},    // exact
      {700, 500, 0, 1},    // the nearest above
      {640, 480, 1, 2},    // exact, from another mode
      {1280, 1024, 2, 2},  // nothing fits: no change
      {1024, 500, 1, 0},   // only the first is wide enough
      {1025, 400, 0, 0},   // surplus above 0 but too narrow: no change
  };
  for (const Case &c : cases) {
    EXPECT_EQ(XInfo_PickVidMode(modes, c.current, c.width, c.height), c.want) << c.width << "x" << c.height;
  }
  EXPECT_EQ(XInfo_PickVidMode({}, 0, 640, 480), -1);
}

TEST(FullScreenModes, DGA2AndXiGPickAmongModesOfThePixelFormat) {
  const std::vector<XFSDGAMode> dga = {
      {1, 0, 0, 0, 0, 16, 16, 640, 480},  // another format
      {2, 0, 0, 0, 0, 24, 32, 1024, 768},
      {3, 0, 0, 0, 0, 24, 32, 800, 600},
      {4, 0, 0, 0, 0, 24, 32, 800, 600},  // a tie keeps the earlier
      {5, 0, 0, 0, 0, 24, 32, 640, 400},  // too low
  };
  EXPECT_EQ(XFullScreen_PickDGA2Mode(dga, 640, 480, 24, 32), 2);
  EXPECT_EQ(XFullScreen_PickDGA2Mode(dga, 900, 700, 24, 32), 1);
  EXPECT_EQ(XFullScreen_PickDGA2Mode(dga, 640, 480, 16, 16), 0);
  EXPECT_EQ(XFullScreen_PickDGA2Mode(dga, 1280, 1024, 24, 32), -1);

  auto xig = [](int16_t w, int16_t h, uint8_t bpp, uint32_t colors) {
    XiGMode m{};
    m.viewportWidth = w;
    m.viewportHeight = h;
    m.bitsPerPixel = bpp;
    m.colors = colors;
    return m;
  };
  const std::vector<XiGMode> modes = {xig(640, 480, 8, 256), xig(1024, 768, 32, 1u << 24),
                                      xig(800, 600, 32, 1u << 24), xig(640, 480, 32, 1u << 16)};
  EXPECT_EQ(XFullScreen_PickXiGMode(modes, 640, 480, 24, 32), 2) << "colours follow the depth";
  EXPECT_EQ(XFullScreen_PickXiGMode(modes, 640, 480, 8, 8), 0);
  EXPECT_EQ(XFullScreen_PickXiGMode(modes, 640, 480, 16, 32), 3);
  EXPECT_EQ(XFullScreen_PickXiGMode(modes, 1600, 1200, 24, 32), -1);
}

TEST(FullScreenSearch, TheTestSquareFollowsThePixelSize) {
  struct Case {
    int32_t bitsPerPixel, rootWidth, rootHeight;
    XFSTestSquare want;
  };
  const Case cases[] = {
      {8, 1024, 768, {1, 32, 32, 32, 32, 29}},
      {16, 1024, 768, {2, 16, 16, 32, 16, 13}},
      {24, 1024, 768, {3, 11, 11, 33, 11, 3}},
      {32, 1024, 768, {4, 8, 8, 32, 8, 5}},
      {8, 20, 10, {1, 20, 10, 20, 10, 9}},  // a root smaller than the square
  };
  for (const Case &c : cases) {
    const XFSTestSquare s = XFullScreen_TestSquare(c.bitsPerPixel, c.rootWidth, c.rootHeight);
    EXPECT_EQ(s.bytesPerPixel, c.want.bytesPerPixel) << c.bitsPerPixel;
    EXPECT_EQ(s.width, c.want.width) << c.bitsPerPixel;
    EXPECT_EQ(s.height, c.want.height) << c.bitsPerPixel;
    EXPECT_EQ(s.rowBytes, c.want.rowBytes) << c.bitsPerPixel;
    EXPECT_EQ(s.rowsToCheck, c.want.rowsToCheck) << c.bitsPerPixel;
    EXPECT_EQ(s.firstRow, c.want.firstRow) << c.bitsPerPixel;
  }
}

// A screen of rows as the X server would read them back, copied into video memory.
struct Screen {
  XFSTestSquare square;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<int32_t> reads;
  int32_t failRow = -1;
};

bool ReadRow(int32_t row, uint8_t *out, void *data) {
  Screen *s = static_cast<Screen *>(data);
  s->reads.push_back(row);
  if (row == s->failRow) return false;
  memcpy(out, s->rows[static_cast<size_t>(row)].data(), s->rows[static_cast<size_t>(row)].size());
  return true;
}

Screen MakeScreen(int32_t bitsPerPixel) {
  Screen s;
  s.square = XFullScreen_TestSquare(bitsPerPixel, 640, 480);
  for (int32_t r = 0; r < s.square.height; r++) {
    std::vector<uint8_t> row(static_cast<size_t>(s.square.rowBytes), 0xFF);
    // The two lines of the square.
    row[static_cast<size_t>((r * s.square.width / 2 / s.square.height) * s.square.bytesPerPixel)] = 0xFE;
    row[static_cast<size_t>((s.square.width - 1 - r * s.square.width / 2 / s.square.height) *
                            s.square.bytesPerPixel)] = 0xFE;
    s.rows.push_back(row);
  }
  return s;
}

TEST(FullScreenSearch, RowsAreFoundWhereTheCardPutThemAndOnlyThere) {
  for (int32_t bpp : {8, 16, 24, 32}) {
    Screen screen = MakeScreen(bpp);
    const uint64_t pitch = 700 * static_cast<uint64_t>(screen.square.bytesPerPixel);
    const uint64_t height = 480;
    std::vector<uint8_t> memory(pitch * height + 70000, 0xFF);
    const uint64_t range = memory.size() - pitch * height;
    const uint64_t offset = 40001;
    // A decoy before the real screen: its first row matches, the others do not.
    memcpy(memory.data() + 1000 + static_cast<uint64_t>(screen.square.firstRow) * pitch,
           screen.rows[static_cast<size_t>(screen.square.firstRow)].data(), screen.rows[0].size());
    for (int32_t r = 0; r < screen.square.height; r++) {
      memcpy(memory.data() + offset + static_cast<uint64_t>(r) * pitch, screen.rows[static_cast<size_t>(r)].data(),
             screen.rows[0].size());
    }
    EXPECT_EQ(XFullScreen_SearchRows(memory.data(), memory.size(), pitch, range, screen.square, ReadRow, &screen),
              static_cast<int64_t>(offset))
        << bpp;
    EXPECT_LE(screen.reads.size(), static_cast<size_t>(screen.square.height)) << "each row is read once";

    // Beyond the range it is not looked for.
    screen.reads.clear();
    EXPECT_EQ(XFullScreen_SearchRows(memory.data(), memory.size(), pitch, offset, screen.square, ReadRow, &screen),
              -1)
        << bpp;
    // A row that cannot be read ends the search.
    Screen failing = MakeScreen(bpp);
    failing.failRow = (failing.square.firstRow + 509) % failing.square.height;
    EXPECT_EQ(XFullScreen_SearchRows(memory.data(), memory.size(), pitch, range, failing.square, ReadRow, &failing),
              -1)
        << bpp;
    // A range that would read past the memory is refused before anything is read.
    screen.reads.clear();
    EXPECT_EQ(XFullScreen_SearchRows(memory.data(), memory.size(), pitch, memory.size(), screen.square, ReadRow,
                                     &screen),
              -1)
        << bpp;
    EXPECT_TRUE(screen.reads.empty());
  }
}

TEST(FullScreenSearch, TheFillIsTheFirstNonZeroWordWithinTheLimit) {
  std::vector<uint8_t> memory(4096, 0);
  EXPECT_EQ(XFullScreen_FirstNonZero(memory.data(), memory.size()), -1);
  memory[1030] = 0x55;
  EXPECT_EQ(XFullScreen_FirstNonZero(memory.data(), memory.size()), 1028);
  EXPECT_EQ(XFullScreen_FirstNonZero(memory.data(), 1028), -1) << "nothing past the limit is read";
  EXPECT_EQ(XFullScreen_FirstNonZero(memory.data(), 1031), -1) << "nor a word that the limit cuts";
}

TEST(FullScreenSearch, TheTestImageIsAnXPMOfItsSizeAndColours) {
  const std::vector<const char *> &lines = XFullScreen_TestImage();
  ASSERT_EQ(lines.size(), static_cast<size_t>(1 + XFS_TEST_IMAGE_COLORS + XFS_TEST_IMAGE_HEIGHT));
  EXPECT_STREQ(lines[0], "313 139 37 1");
  std::string used;
  for (size_t i = 1 + XFS_TEST_IMAGE_COLORS; i < lines.size(); i++) {
    ASSERT_EQ(strlen(lines[i]), static_cast<size_t>(XFS_TEST_IMAGE_WIDTH));
    for (const char *p = lines[i]; *p; p++) {
      if (used.find(*p) == std::string::npos) used += *p;
    }
  }
  EXPECT_EQ(used.size(), static_cast<size_t>(XFS_TEST_IMAGE_COLORS)) << "every colour is drawn";
}

}  // namespace
