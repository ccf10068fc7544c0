// The little-endian image header of the X back ends, on images made without a server: a
// server of the other byte order is not at hand, so its images are built here field by
// field as Xlib would hand them out.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "display/xinfo.h"

namespace {

XImage *ServerImage(int bitsPerPixel, int byteOrder) {
  XImage *image = static_cast<XImage *>(calloc(1, sizeof(XImage)));
  image->width = 4;
  image->height = 2;
  image->format = ZPixmap;
  image->byte_order = byteOrder;
  image->bitmap_unit = 32;
  image->bitmap_bit_order = byteOrder;
  image->bitmap_pad = 32;
  image->depth = bitsPerPixel == 32 ? 24 : bitsPerPixel;
  image->bits_per_pixel = bitsPerPixel;
  image->bytes_per_line = image->width * bitsPerPixel / 8;
  if (!XInitImage(image)) {
    free(image);
    return nullptr;
  }
  return image;
}

TEST(XInfoImageHeader, OnlyAWideImageOfTheOtherOrderGetsOurOwnLittleEndianHeader) {
  const struct {
    int bitsPerPixel, byteOrder;
    XInfoHeader want;
  } cases[] = {
      {32, MSBFirst, XINFO_HEADER_OWN},
      {16, MSBFirst, XINFO_HEADER_OWN},
      {32, LSBFirst, XINFO_HEADER_XLIB},
      {8, MSBFirst, XINFO_HEADER_XLIB},
  };
  for (const auto &c : cases) {
    XImage *made = ServerImage(c.bitsPerPixel, c.byteOrder);
    ASSERT_NE(made, nullptr) << c.bitsPerPixel;
    XImage *image = made;
    ASSERT_EQ(XInfo_LittleEndianHeader(&image), c.want) << c.bitsPerPixel << " bpp, order " << c.byteOrder;
    EXPECT_EQ(image == made, c.want == XINFO_HEADER_XLIB) << c.bitsPerPixel;
    if (c.want == XINFO_HEADER_XLIB) {
      EXPECT_EQ(image->byte_order, c.byteOrder);
      XDestroyImage(image);
      continue;
    }
    EXPECT_EQ(image->byte_order, LSBFirst);
    EXPECT_EQ(image->bits_per_pixel, c.bitsPerPixel);
    EXPECT_EQ(image->bytes_per_line, 4 * c.bitsPerPixel / 8);
    // What a renderer stores little-endian is the pixel Xlib reads back.
    std::vector<char> data((size_t)image->bytes_per_line * image->height, 0);
    image->data = data.data();
    const uint32_t pixel = c.bitsPerPixel == 32 ? 0x00ABCDEFu : 0xBEEFu;
    for (int b = 0; b < c.bitsPerPixel / 8; b++) data[(size_t)image->bytes_per_line + 4 + b] = (char)(pixel >> (8 * b));
    EXPECT_EQ(XGetPixel(image, 4 / (c.bitsPerPixel / 8), 1), pixel) << c.bitsPerPixel;
    image->data = nullptr;
    free(image);
  }
}

}  // namespace
