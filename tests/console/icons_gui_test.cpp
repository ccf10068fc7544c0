// The window icon on an 8-bit screen of its own Xvfb: in colour while the colormap has
// room, and the monochrome bitmap once another client holds every colour cell.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <vector>

#include "console/guiicons.h"
#include "console_fixture.h"

namespace {

struct Geometry {
  unsigned width = 0, height = 0, depth = 0;
};

Geometry Of(Display *display, Pixmap pixmap) {
  Geometry g;
  Window root;
  int x, y;
  unsigned border;
  if (!XGetGeometry(display, pixmap, &root, &x, &y, &g.width, &g.height, &border, &g.depth)) return {};
  return g;
}

// Set and clear bits of a depth-1 pixmap's top-left width x height.
std::pair<int, int> Bits(Display *display, Pixmap bitmap, unsigned width, unsigned height) {
  XImage *image = XGetImage(display, bitmap, 0, 0, width, height, 1, XYPixmap);
  if (!image) return {0, 0};
  int set = 0, clear = 0;
  for (unsigned y = 0; y < height; y++) {
    for (unsigned x = 0; x < width; x++) (XGetPixel(image, (int)x, (int)y) ? set : clear)++;
  }
  XDestroyImage(image);
  return {set, clear};
}

class WindowIcon : public ::testing::Test {
 protected:
  consoletest::Session s;
  std::vector<Display *> opened;

  void SetUp() override {
    s.screen = "320x240x8";
    ASSERT_TRUE(s.Start()) << "no Xvfb";
    ASSERT_EQ(DefaultVisual(s.x, 0)->c_class, PseudoColor);
  }
  void TearDown() override {
    for (Display *d : opened) XCloseDisplay(d);
    s.Stop();
  }
  Display *Open() {
    Display *d = XOpenDisplay(s.display.c_str());
    if (d) opened.push_back(d);
    return d;
  }
};

// One test, with every connection open to its end: the pictures are kept per connection,
// and a closed connection's address may come back for the next one.
TEST_F(WindowIcon, IsInColourWhileTheColormapHasRoomAndMonochromeWhenNoColourIsLeft) {
  // Another client takes every free cell of the shared colormap, read-write, so no colour
  // of the picture can be shared or allocated.
  Display *filler = Open();
  ASSERT_NE(filler, nullptr);
  Colormap map = DefaultColormap(filler, 0);
  std::vector<unsigned long> taken;
  for (unsigned want = 256; want > 0;) {
    std::vector<unsigned long> pixels(want);
    if (XAllocColorCells(filler, map, False, nullptr, 0, pixels.data(), want)) {
      taken.insert(taken.end(), pixels.begin(), pixels.end());
    } else {
      want /= 2;
    }
  }
  XSync(filler, False);
  ASSERT_FALSE(taken.empty());

  Display *d = Open();
  ASSERT_NE(d, nullptr);
  XColor probe;
  ASSERT_FALSE(XAllocNamedColor(d, DefaultColormap(d, 0), "#1B2430", &probe, &probe)) << "a colour was left";
  for (int32_t type : {1, 2, 3, 4}) {
    Pixmap mask = None;
    Pixmap icon = GuiIcons_Window(d, type, &mask);
    ASSERT_NE(icon, None) << type;
    Geometry g = Of(d, icon);
    EXPECT_EQ(g.depth, 1u) << type;
    EXPECT_EQ(g.width, 48u) << type;
    EXPECT_EQ(g.height, 48u) << type;
    ASSERT_NE(mask, None) << type;
    Geometry m = Of(d, mask);
    EXPECT_EQ(m.depth, 1u);
    EXPECT_EQ(m.width, 66u);
    EXPECT_EQ(m.height, 62u);
    // A picture, not an empty or a full square: the drawing has both bits, and the mask
    // shows more than the drawing's set bits.
    auto [drawn, blank] = Bits(d, icon, 48, 48);
    EXPECT_GT(drawn, 100) << type;
    EXPECT_GT(blank, 100) << type;
    auto [shown, hidden] = Bits(d, mask, 66, 62);
    EXPECT_GT(shown, drawn) << type;
    EXPECT_GT(hidden, 66 * 62 - 48 * 48) << "the mask shows only what lies on the picture";
  }

  // Given back, the cells make room for the colour picture on a new connection.
  XFreeColors(filler, map, taken.data(), (int)taken.size(), 0);
  XSync(filler, False);
  Display *colour = Open();
  ASSERT_NE(colour, nullptr);
  struct Case {
    int32_t qelType;
    unsigned size;
  };
  for (const Case c : {Case{1, 49}, Case{2, 48}, Case{3, 48}, Case{4, 49}}) {
    Pixmap mask = None;
    Pixmap icon = GuiIcons_Window(colour, c.qelType, &mask);
    ASSERT_NE(icon, None) << c.qelType;
    Geometry g = Of(colour, icon);
    EXPECT_EQ(g.depth, 8u) << c.qelType;
    EXPECT_EQ(g.width, c.size) << c.qelType;
    EXPECT_EQ(g.height, c.size) << c.qelType;
    ASSERT_NE(mask, None);
    EXPECT_EQ(Of(colour, mask).width, c.size);
  }
}

}  // namespace
