// Rectangle list: the changed areas of a frame buffer as a few disjoint rectangles.
//
// The list owns nothing but its 16 entries and never grows: it holds the banded union of
// every rectangle added since it was cleared as at most 15 disjoint rectangles, and
// collapses to the bounding box when a 16th would be needed. Its owner (a client slot of
// the remote display server, a pass over the SVGA command FIFO) keeps it by value.
#pragma once

#include <cstdint>

// x <= px < x + width, y <= py < y + height; a width or height below 1 is empty.
struct UpdateRect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};

constexpr int RECTLIST_ENTRIES = 16;

// Used entries are packed from entry 0; the first empty entry ends the list.
struct RectList {
  UpdateRect rect[RECTLIST_ENTRIES];
};

void RectList_Clear(RectList *list);

// Adds one rectangle; returns the area covered by the whole list afterwards (saturated at
// INT32_MAX for areas that a 32-bit result cannot hold).
int32_t RectList_Add(RectList *list, int32_t x, int32_t y, int32_t width, int32_t height);
