// What the FIFO tests share: a per-pixel model of the guest picture written apart from the
// raster library (one pixel at a time, the raster operations as a switch), and a stand-in
// viewer behind the memory back end's server hooks that keeps its own copy of the picture
// the way a remote client does: dirty rectangles are read from the frame buffer, fills and
// copies are repeated on its copy.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "display/svgamem.h"

namespace fifotest {

// A picture of width x height pixels of P bytes, bpl bytes a line, inside a frame of
// frameHeight lines (the lines and columns past the picture must never change).
struct Image {
  int width = 0, height = 0, P = 4, bpl = 0;
  std::vector<uint8_t> bytes;

  uint32_t Get(int x, int y) const {
    uint32_t v = 0;
    memcpy(&v, &bytes[(size_t)y * bpl + (size_t)x * P], P);
    return v;
  }
  void Put(int x, int y, uint32_t v) { memcpy(&bytes[(size_t)y * bpl + (size_t)x * P], &v, P); }
  uint32_t Mask() const { return P == 4 ? 0xFFFFFFFFu : (1u << (8 * P)) - 1; }
};

inline uint32_t Rop(uint32_t rop, uint32_t s, uint32_t d) {
  switch (rop) {
    case 0: return 0;
    case 1: return s & d;
    case 2: return s & ~d;
    case 3: return s;
    case 4: return ~s & d;
    case 5: return d;
    case 6: return s ^ d;
    case 7: return s | d;
    case 8: return ~(s | d);
    case 9: return ~(s ^ d);
    case 10: return ~d;
    case 11: return s | ~d;
    case 12: return ~s;
    case 13: return ~s | d;
    case 14: return ~(s & d);
    default: return ~0u;
  }
}

struct Box {
  int64_t x, y, w, h;
  bool Empty() const { return w <= 0 || h <= 0; }
  bool Contains(int64_t px, int64_t py) const {
    return px >= x && px < x + w && py >= y && py < y + h;
  }
};

// The destination cut to the picture; *dx, *dy how far its corner moved.
inline Box ClipBox(const Image &img, Box b, int64_t *dx = nullptr, int64_t *dy = nullptr) {
  int64_t kx = b.x < 0 ? -b.x : 0, ky = b.y < 0 ? -b.y : 0;
  b.x += kx, b.y += ky, b.w -= kx, b.h -= ky;
  if (b.x + b.w > img.width) b.w = img.width - b.x;
  if (b.y + b.h > img.height) b.h = img.height - b.y;
  if (dx) *dx = kx;
  if (dy) *dy = ky;
  return b;
}

inline Box ModelFill(Image &img, uint32_t rop, uint32_t colour, Box b) {
  b = ClipBox(img, b);
  for (int64_t y = b.y; y < b.y + b.h; y++)
    for (int64_t x = b.x; x < b.x + b.w; x++)
      img.Put((int)x, (int)y, Rop(rop, colour, img.Get((int)x, (int)y)) & img.Mask());
  return b;
}

// A copy on the picture: source and destination cut together, every source pixel read
// before any is written.
inline Box ModelCopy(Image &img, uint32_t rop, int64_t sx, int64_t sy, Box d) {
  std::vector<uint32_t> src;
  Box out = {0, 0, 0, 0};
  for (int64_t y = 0; y < d.h; y++)
    for (int64_t x = 0; x < d.w; x++) {
      int64_t fx = sx + x, fy = sy + y, tx = d.x + x, ty = d.y + y;
      bool in = fx >= 0 && fy >= 0 && tx >= 0 && ty >= 0 && fx < img.width && tx < img.width &&
                fy < img.height && ty < img.height;
      src.push_back(in ? img.Get((int)fx, (int)fy) : 0);
    }
  Image old = img;
  int64_t x1 = INT64_MAX, y1 = INT64_MAX, x2 = INT64_MIN, y2 = INT64_MIN;
  for (int64_t y = 0; y < d.h; y++)
    for (int64_t x = 0; x < d.w; x++) {
      int64_t fx = sx + x, fy = sy + y, tx = d.x + x, ty = d.y + y;
      bool in = fx >= 0 && fy >= 0 && tx >= 0 && ty >= 0 && fx < img.width && tx < img.width &&
                fy < img.height && ty < img.height;
      if (!in) continue;
      img.Put((int)tx, (int)ty, Rop(rop, src[y * d.w + x], old.Get((int)tx, (int)ty)) & img.Mask());
      x1 = std::min(x1, tx), y1 = std::min(y1, ty);
      x2 = std::max(x2, tx + 1), y2 = std::max(y2, ty + 1);
    }
  if (x1 < x2) out = {x1, y1, x2 - x1, y2 - y1};
  return out;
}

// A tile given pixel by pixel, covering the destination from tile pixel (sx, sy) on the
// destination's (uncut) corner.
template <typename TileFn>
Box ModelTile(Image &img, uint32_t rop, int64_t tw, int64_t th, TileFn tile, int64_t sx,
              int64_t sy, Box d) {
  Box c = ClipBox(img, d);
  for (int64_t y = c.y; y < c.y + c.h; y++)
    for (int64_t x = c.x; x < c.x + c.w; x++) {
      int64_t u = ((sx + (x - d.x)) % tw + tw) % tw, v = ((sy + (y - d.y)) % th + th) % th;
      img.Put((int)x, (int)y, Rop(rop, tile(u, v), img.Get((int)x, (int)y)) & img.Mask());
    }
  return c;
}

// The stand-in viewer: its picture, the rectangles the server was told of, and the kinds
// of calls in order ("dirty", "fill", "copy", "flush", "define-cursor", "cursor",
// "bypass").
struct Viewer {
  const uint8_t *fb = nullptr;  // the frame buffer announced in the layout
  Image image;
  std::vector<Box> reported;
  std::vector<std::string> calls;
  bool announced = false;

  void Reset(const Image &start) {
    image = start;
    reported.clear();
    calls.clear();
  }
};

inline Viewer &TheViewer() {
  static Viewer viewer;
  return viewer;
}

inline const SVGARemoteServerHooks &ViewerHooks() {
  static const SVGARemoteServerHooks hooks = {
      [](int32_t, int32_t, void *fb, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
         uint32_t, uint32_t, uint32_t) {
        TheViewer().fb = static_cast<const uint8_t *>(fb);
        TheViewer().announced = true;
      },
      [](int32_t, int32_t) {},
      [](int32_t, int32_t) {},
      [](int32_t x, int32_t y, int32_t w, int32_t h) {
        Viewer &v = TheViewer();
        v.calls.push_back("dirty");
        v.reported.push_back({x, y, w, h});
        for (int row = y; row < y + h; row++)
          memcpy(&v.image.bytes[(size_t)row * v.image.bpl + (size_t)x * v.image.P],
                 v.fb + (size_t)row * v.image.bpl + (size_t)x * v.image.P, (size_t)w * v.image.P);
      },
      [] { TheViewer().calls.push_back("flush"); },
      [](int32_t rop, uint32_t pixel, int32_t x, int32_t y, int32_t w, int32_t h) {
        Viewer &v = TheViewer();
        v.calls.push_back("fill");
        v.reported.push_back({x, y, w, h});
        ModelFill(v.image, (uint32_t)rop, pixel, {x, y, w, h});
      },
      [](int32_t rop, int32_t sx, int32_t sy, int32_t x, int32_t y, int32_t w, int32_t h) {
        Viewer &v = TheViewer();
        v.calls.push_back("copy");
        v.reported.push_back({x, y, w, h});
        ModelCopy(v.image, (uint32_t)rop, sx, sy, {x, y, w, h});
      },
      [](const uint32_t *, int32_t) {},
      [](uint32_t, int32_t, int32_t, int32_t, int32_t, const uint32_t *, int32_t,
         const uint32_t *, int32_t) { TheViewer().calls.push_back("define-cursor"); },
      [](uint32_t, bool, int32_t, int32_t) {
        TheViewer().calls.push_back("cursor");
        return false;  // the viewer leaves the cursor to the frame buffer
      },
      [](int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
        TheViewer().calls.push_back("bypass");
      },
  };
  return hooks;
}

// Pixels that differ between two pictures.
inline std::vector<std::pair<int, int>> Changed(const Image &a, const Image &b) {
  std::vector<std::pair<int, int>> out;
  for (int y = 0; y < a.height; y++)
    for (int x = 0; x < a.width; x++)
      if (a.Get(x, y) != b.Get(x, y)) out.push_back({x, y});
  return out;
}

inline bool Covered(const std::vector<Box> &boxes, int x, int y) {
  for (const Box &b : boxes)
    if (b.Contains(x, y)) return true;
  return false;
}

// Packs bytes into the words of a command's data, padded with zeros to whole words.
inline std::vector<uint32_t> Words(const std::vector<uint8_t> &bytes) {
  std::vector<uint32_t> w((bytes.size() + 3) / 4, 0);
  if (!bytes.empty()) memcpy(w.data(), bytes.data(), bytes.size());
  return w;
}

}  // namespace fifotest
