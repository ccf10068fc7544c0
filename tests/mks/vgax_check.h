// The VGA window read back with XGetImage and held against the per-pixel model of
// tests/display/vga_model.h: every pixel of the window, a pixel that the model leaves
// alone being the window's black background. In pseudo colour the colour that the pixel's
// cell holds in the colormap is compared with the DAC entry that the model names.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "display/vga_fixture.h"
#include "display/vga_model.h"

namespace vgatest {

// The cell that shows the text cursor as the front end computes it, or (-1, -1) in a
// graphics mode.
inline void CursorCell(const VGAState &s, int *column, int *row) {
  *column = *row = -1;
  if (s.gfx[VGA_GFX_MISC] & VGA_GFX_MISC_GRAPHICS) return;
  const uint32_t h = std::max<uint32_t>(s.rowPitch / 2, 1);
  const uint32_t o = (uint16_t)(s.cursorLocation - s.startAddress);
  *column = (int)(o % h);
  *row = (int)(o / h);
}

// Mismatching pixels of the window; the first few are described in *why.
inline int WindowMismatches(Display *d, Window w, const Guest &g, int depth, Colormap cmap,
                            int cursorColumn, int cursorRow, std::string *why) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) {
    *why = "no window";
    return -1;
  }
  XImage *image = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  if (image == nullptr) {
    *why = "no image";
    return -1;
  }
  const bool pseudo = depth == 8;
  Model model{g, depth, pseudo};
  const VGAState &s = *g.s;
  const bool mode256 = (s.attr[16] & 0x41) == 0x41 && !(s.gfx[5] & 0x20);
  std::vector<int> cellColour(256, -1);  // pseudo: the 18-bit colour each cell holds
  for (int i = 0; pseudo && i < 256; i++) {
    XColor c = {};
    c.pixel = (unsigned long)i;
    XQueryColor(d, cmap, &c);
    cellColour[i] = (c.red >> 10) << 12 | (c.green >> 10) << 6 | (c.blue >> 10);
  }
  const unsigned long black = BlackPixel(d, DefaultScreen(d));
  std::ostringstream out;
  int bad = 0;
  for (int py = 0; py < a.height; py++) {
    for (int px = 0; px < a.width; px++) {
      const int64_t want = model.Pixel(cursorColumn, cursorRow, px, py);
      const unsigned long got = XGetPixel(image, px, py);
      bool ok;
      if (want < 0) {
        ok = got == black;
      } else if (pseudo) {
        const int dac = mode256 ? (int)want : model.PaletteDac((int)want);
        const uint8_t *rgb = &s.dac[3 * dac];
        ok = cellColour[got & 0xFF] == (rgb[0] << 12 | rgb[1] << 6 | rgb[2]);
      } else {
        ok = got == (unsigned long)want;
      }
      if (!ok && bad++ < 4) {
        out << "pixel (" << px << "," << py << ") is " << got << ", the model has " << want << "; ";
      }
    }
  }
  XDestroyImage(image);
  *why = out.str();
  return bad;
}

}  // namespace vgatest
