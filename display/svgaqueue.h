// SVGAQueue: the layout of the QEL process's draw queue, shared by the display modules
// that replay it (the X back end and the remote one).
//
// Entries are read from the caller's private copy of the queue, so that what is checked is
// what is used; every offset is checked by the caller against the entry's size first.
#pragma once

#include <cstdint>
#include <cstring>

namespace svgaqueue {

// Entry header {u32 size, u32 type}; per type the fields at these offsets; a clip list is
// {u32 unused, u32 count, count x {int16 x1, y1, x2, y2}}.
constexpr uint32_t kEntryHeader = 8;
constexpr uint32_t kCopyRop = 20, kCopyClip = 24;
constexpr uint32_t kFillColour = 16, kFillRop = 28, kFillClip = 32;
constexpr uint32_t kPathColour = 8, kPathWidth = 32, kPathRop = 48, kPathData = 52,
                   kPathClip = 56;
constexpr uint32_t kClipHeader = 8, kClipRect = 8;
constexpr uint32_t kPathHeader = 16, kSegmentHeader = 8, kPoint = 4;
constexpr uint32_t kStartsLine = 0x01, kEndsLine = 0x02, kClosesLine = 0x08;
enum QueueType : uint32_t { kQueueCopy = 0, kQueueFill = 1, kQueueNothing = 2, kQueuePath = 3 };

// A little-endian reader over one entry.
struct Entry {
  const uint8_t *p;
  uint32_t size;
  uint32_t U32(uint32_t off) const {
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
  }
  int32_t I16(uint32_t off) const {
    int16_t v;
    memcpy(&v, p + off, 2);
    return v;
  }
};

// The X function (0 clear .. 15 set) of a queue raster-op index: 0 clear, 1 set, index i
// from 2 gives i - 1; -1 for an index past them.
inline int32_t QueueRop(uint32_t index) {
  if (index == 0) return 0;
  if (index == 1) return 15;
  return index <= 15 ? (int32_t)index - 1 : -1;
}

}  // namespace svgaqueue
