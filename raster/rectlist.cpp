// Banded union of update rectangles in fixed storage.
//
// Every addition rebuilds the whole list: the y edges of all entries cut the plane into
// bands, each band's row is the sorted union of the entries' x spans, and a rectangle of the
// output stays open for as long as the bands below it have a span with exactly its left and
// right edges. Coordinates are carried in 64 bits inside, since x + width of two 32-bit
// values does not fit 32 bits; results that a 32-bit field cannot hold are saturated.
//
// The rebuilt list depends only on the region it covers, so a list that Add left behind is
// already its own rebuild. Two additions therefore need no rebuild at all: one that lies
// inside an entry (the region does not change) and one that neither overlaps nor touches
// any entry (it becomes one more rectangle at its place in the top-then-left order, and
// every other entry stays as it is). Scattered changes are almost all of the second kind.
// A saturated entry no longer describes the region exactly, so both shortcuts are kept to
// lists whose coordinates and sizes stay well inside 32 bits.
#include "raster/rectlist.h"

#include <algorithm>
#include <climits>

namespace {

constexpr int kMaxEdges = 2 * RECTLIST_ENTRIES;
// A rebuilt list must leave its last entry free for the next addition to wait in.
constexpr int kMaxBanded = RECTLIST_ENTRIES - 1;

struct Span {
  int64_t x1;
  int64_t x2;
};

struct OutRect {
  int64_t x1;
  int64_t x2;
  int64_t top;
  int64_t bottom;
};

// An entry widened to 64 bits: right and bottom edges cannot overflow.
struct Box {
  int64_t x1;
  int64_t y1;
  int64_t x2;
  int64_t y2;
};

// Edges within +-2^30 keep every width, height and edge of a rebuild exact in 32 bits.
constexpr int64_t kTame = (int64_t{1} << 30) - 1;

bool RectListEmpty(const UpdateRect &r) { return r.width < 1 || r.height < 1; }

int32_t RectListSaturate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Adds an entry's area to a running sum that stops just past what the result can show:
// 16 areas of up to 2^62 each would overflow a 64-bit sum.
int64_t RectListAddArea(int64_t area, const UpdateRect &r) {
  return std::min(area + int64_t{r.width} * r.height, int64_t{1} << 40);
}

Box RectListBox(const UpdateRect &r) { return {r.x, r.y, int64_t{r.x} + r.width, int64_t{r.y} + r.height}; }

int32_t RectListCollapse(RectList *list, int n) {
  int64_t x1 = INT64_MAX, y1 = INT64_MAX, x2 = INT64_MIN, y2 = INT64_MIN;
  for (int i = 0; i < n; i++) {
    const Box b = RectListBox(list->rect[i]);
    x1 = std::min(x1, b.x1);
    y1 = std::min(y1, b.y1);
    x2 = std::max(x2, b.x2);
    y2 = std::max(y2, b.y2);
  }
  RectList_Clear(list);
  UpdateRect &box = list->rect[0];
  box = {RectListSaturate(x1), RectListSaturate(y1), RectListSaturate(x2 - x1), RectListSaturate(y2 - y1)};
  return RectListSaturate(int64_t{box.width} * box.height);
}

// The sorted row of one band: the union of the x spans of the entries that cover it, spans
// that overlap or touch joined into one.
int RectListBandRow(const Box *boxes, int n, int64_t e, Span *row) {
  int count = 0;
  for (int i = 0; i < n; i++) {
    if (boxes[i].y1 > e || e >= boxes[i].y2) continue;
    // Insertion by x1: a band rarely covers more than a handful of entries.
    int j = count++;
    for (; j > 0 && row[j - 1].x1 > boxes[i].x1; j--) row[j] = row[j - 1];
    row[j] = {boxes[i].x1, boxes[i].x2};
  }
  int merged = 0;
  for (int s = 0; s < count; s++) {
    if (merged > 0 && row[s].x1 <= row[merged - 1].x2) row[merged - 1].x2 = std::max(row[merged - 1].x2, row[s].x2);
    else row[merged++] = row[s];
  }
  return merged;
}

// Rebuilds the n entries (the new one last) as bands; false on overflow.
bool RectListBand(const RectList *list, int n, OutRect *out, int *outCount) {
  Box boxes[RECTLIST_ENTRIES];
  int64_t edges[kMaxEdges];
  int edgeCount = 0;
  for (int i = 0; i < n; i++) {
    boxes[i] = RectListBox(list->rect[i]);
    edges[edgeCount++] = boxes[i].y1;
    edges[edgeCount++] = boxes[i].y2;
  }
  // Insertion keeps the few edges of a small list cheaper than a general sort would.
  int distinct = 0;
  for (int i = 0; i < edgeCount; i++) {
    const int64_t e = edges[i];
    int j = distinct;
    while (j > 0 && edges[j - 1] > e) j--;
    if (j > 0 && edges[j - 1] == e) continue;
    for (int m = distinct; m > j; m--) edges[m] = edges[m - 1];
    edges[j] = e;
    distinct++;
  }
  edgeCount = distinct;

  // The open rectangles are exactly the spans of the band above, in the same order, so a
  // band is matched against them by one walk over both sorted rows.
  Span prev[RECTLIST_ENTRIES], row[RECTLIST_ENTRIES];
  int openIndex[RECTLIST_ENTRIES], nextOpen[RECTLIST_ENTRIES];
  int prevCount = 0;
  *outCount = 0;
  for (int k = 0; k < edgeCount; k++) {
    const int64_t e = edges[k];
    const int rowCount = RectListBandRow(boxes, n, e, row);
    int p = 0;
    for (int s = 0; s < rowCount; s++) {
      nextOpen[s] = -1;
      while (p < prevCount && prev[p].x1 < row[s].x1) out[openIndex[p++]].bottom = e;
      if (p < prevCount && prev[p].x1 == row[s].x1) {
        if (prev[p].x2 == row[s].x2) nextOpen[s] = openIndex[p];
        else out[openIndex[p]].bottom = e;
        p++;
      }
    }
    for (; p < prevCount; p++) out[openIndex[p]].bottom = e;
    for (int s = 0; s < rowCount; s++) {
      if (nextOpen[s] >= 0) continue;
      if (*outCount == kMaxBanded) return false;
      nextOpen[s] = (*outCount)++;
      out[nextOpen[s]] = {row[s].x1, row[s].x2, e, e};
    }
    std::copy(row, row + rowCount, prev);
    std::copy(nextOpen, nextOpen + rowCount, openIndex);
    prevCount = rowCount;
  }
  return true;
}

}  // namespace

void RectList_Clear(RectList *list) {
  for (UpdateRect &r : list->rect) r = {0, 0, 0, 0};
}

int32_t RectList_Add(RectList *list, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (width == 0 || height == 0) return 0;
  if (RectListEmpty(list->rect[0])) {
    list->rect[0] = {x, y, width, height};
    return RectListSaturate(int64_t{width} * height);
  }
  const Box add = {x, y, int64_t{x} + width, int64_t{y} + height};
  int n = 0, before = 0;
  auto tame = [](const Box &b) { return (b.x1 >= -kTame) & (b.y1 >= -kTame) & (b.x2 <= kTame) & (b.y2 <= kTame); };
  bool inside = false, apart = true, exact = tame(add);
  int64_t area = 0;
  for (; n < RECTLIST_ENTRIES && !RectListEmpty(list->rect[n]); n++) {
    const UpdateRect &r = list->rect[n];
    const Box b = RectListBox(r);
    area = RectListAddArea(area, r);
    // Bitwise, not short-circuit: scattered rectangles make every early exit a coin toss.
    exact &= tame(b);
    inside |= (b.x1 <= add.x1) & (add.x2 <= b.x2) & (b.y1 <= add.y1) & (add.y2 <= b.y2);
    // Touching counts: a touching rectangle may join its neighbour's span or column.
    apart &= !((add.x1 <= b.x2) & (b.x1 <= add.x2) & (add.y1 <= b.y2) & (b.y1 <= add.y2));
    // Entries before the addition's place in top-then-left order.
    before += (b.y1 < add.y1) | ((b.y1 == add.y1) & (b.x1 < add.x1));
  }
  // A negative size is empty: it leaves the union as it is.
  if (width < 0 || height < 0) return RectListSaturate(area);
  // Only a list filled by hand can have no free entry; it is as full as a banded overflow.
  if (n == RECTLIST_ENTRIES) return RectListCollapse(list, n);
  if (exact && inside) return RectListSaturate(area);

  // One entry and an addition whose union is one rectangle (a line of typing grows this
  // way): that rectangle is the whole rebuild.
  if (exact && n == 1) {
    const Box b = RectListBox(list->rect[0]);
    const bool rows = b.y1 == add.y1 && b.y2 == add.y2 && add.x1 <= b.x2 && b.x1 <= add.x2;
    const bool columns = b.x1 == add.x1 && b.x2 == add.x2 && add.y1 <= b.y2 && b.y1 <= add.y2;
    const bool covers = add.x1 <= b.x1 && b.x2 <= add.x2 && add.y1 <= b.y1 && b.y2 <= add.y2;
    if (rows || columns || covers) {
      const Box u = {std::min(b.x1, add.x1), std::min(b.y1, add.y1), std::max(b.x2, add.x2), std::max(b.y2, add.y2)};
      list->rect[0] = {static_cast<int32_t>(u.x1), static_cast<int32_t>(u.y1), static_cast<int32_t>(u.x2 - u.x1),
                       static_cast<int32_t>(u.y2 - u.y1)};
      return RectListSaturate(RectListAddArea(0, list->rect[0]));
    }
  }

  list->rect[n] = {x, y, width, height};
  if (exact && apart) {
    if (n == kMaxBanded) return RectListCollapse(list, n + 1);
    // A banded list is sorted, so the entries before the addition's place are its first ones.
    std::rotate(list->rect + before, list->rect + n, list->rect + n + 1);
    return RectListSaturate(RectListAddArea(area, list->rect[before]));
  }

  n++;
  OutRect out[RECTLIST_ENTRIES];
  int outCount = 0;
  if (!RectListBand(list, n, out, &outCount)) return RectListCollapse(list, n);
  RectList_Clear(list);
  area = 0;
  for (int o = 0; o < outCount; o++) {
    UpdateRect &r = list->rect[o];
    r = {RectListSaturate(out[o].x1), RectListSaturate(out[o].top), RectListSaturate(out[o].x2 - out[o].x1),
         RectListSaturate(out[o].bottom - out[o].top)};
    area = RectListAddArea(area, r);
  }
  return RectListSaturate(area);
}
