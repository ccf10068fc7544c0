// Banded union of update rectangles in fixed storage.
//
// Every addition rebuilds the whole list: the y edges of all entries cut the plane into
// bands, each band's row is the sorted union of the entries' x spans, and a rectangle of the
// output stays open for as long as the bands below it have a span with exactly its left and
// right edges. Coordinates are carried in 64 bits inside, since x + width of two 32-bit
// values does not fit 32 bits; results that a 32-bit field cannot hold are saturated.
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
  bool used;
};

struct OutRect {
  int64_t x1;
  int64_t x2;
  int64_t top;
  int64_t bottom;
  bool open;
};

bool RectListEmpty(const UpdateRect &r) { return r.width < 1 || r.height < 1; }

int32_t RectListSaturate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int RectListUsed(const RectList *list) {
  int n = 0;
  while (n < RECTLIST_ENTRIES && !RectListEmpty(list->rect[n])) n++;
  return n;
}

int64_t RectListArea(const RectList *list, int n) {
  int64_t area = 0;
  for (int i = 0; i < n; i++) area += int64_t{list->rect[i].width} * list->rect[i].height;
  return area;
}

void RectListInsertEdge(int64_t *edges, int *count, int64_t e) {
  int i = 0;
  while (i < *count && edges[i] < e) i++;
  if (i < *count && edges[i] == e) return;
  for (int j = *count; j > i; j--) edges[j] = edges[j - 1];
  edges[i] = e;
  (*count)++;
}

// Merges [x1, x2) into the sorted, disjoint, non-touching spans: it absorbs every span it
// overlaps or touches, or goes in at its sorted place.
void RectListMergeSpan(Span *spans, int *count, int64_t x1, int64_t x2) {
  int first = 0;
  while (first < *count && spans[first].x2 < x1) first++;
  int last = first;
  while (last < *count && spans[last].x1 <= x2) last++;
  if (last == first) {
    for (int j = *count; j > first; j--) spans[j] = spans[j - 1];
    spans[first] = {x1, x2, false};
    (*count)++;
    return;
  }
  spans[first].x1 = std::min(spans[first].x1, x1);
  spans[first].x2 = std::max(spans[last - 1].x2, x2);
  int removed = last - first - 1;
  for (int j = first + 1; j + removed < *count; j++) spans[j] = spans[j + removed];
  *count -= removed;
}

int32_t RectListCollapse(RectList *list, int n) {
  int64_t x1 = INT64_MAX, y1 = INT64_MAX, x2 = INT64_MIN, y2 = INT64_MIN;
  for (int i = 0; i < n; i++) {
    const UpdateRect &r = list->rect[i];
    x1 = std::min<int64_t>(x1, r.x);
    y1 = std::min<int64_t>(y1, r.y);
    x2 = std::max<int64_t>(x2, int64_t{r.x} + r.width);
    y2 = std::max<int64_t>(y2, int64_t{r.y} + r.height);
  }
  RectList_Clear(list);
  UpdateRect &box = list->rect[0];
  box = {RectListSaturate(x1), RectListSaturate(y1), RectListSaturate(x2 - x1), RectListSaturate(y2 - y1)};
  return RectListSaturate(int64_t{box.width} * box.height);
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
  int n = RectListUsed(list);
  // A negative size is empty: it leaves the union as it is.
  if (width < 0 || height < 0) return RectListSaturate(RectListArea(list, n));
  // Only a list filled by hand can have no free entry; it is as full as a banded overflow.
  if (n == RECTLIST_ENTRIES) return RectListCollapse(list, n);
  list->rect[n++] = {x, y, width, height};

  int64_t edges[kMaxEdges];
  int edgeCount = 0;
  for (int i = 0; i < n; i++) {
    RectListInsertEdge(edges, &edgeCount, list->rect[i].y);
    RectListInsertEdge(edges, &edgeCount, int64_t{list->rect[i].y} + list->rect[i].height);
  }

  OutRect out[RECTLIST_ENTRIES];
  int outCount = 0;
  for (int k = 0; k < edgeCount; k++) {
    int64_t e = edges[k];
    Span spans[RECTLIST_ENTRIES];
    int spanCount = 0;
    for (int i = 0; i < n; i++) {
      const UpdateRect &r = list->rect[i];
      if (r.y <= e && e < int64_t{r.y} + r.height) RectListMergeSpan(spans, &spanCount, r.x, int64_t{r.x} + r.width);
    }
    for (int o = 0; o < outCount; o++) {
      if (!out[o].open) continue;
      bool continued = false;
      for (int s = 0; s < spanCount && !continued; s++) {
        if (spans[s].x1 == out[o].x1 && spans[s].x2 == out[o].x2) {
          spans[s].used = true;
          continued = true;
        }
      }
      if (!continued) {
        out[o].open = false;
        out[o].bottom = e;
      }
    }
    for (int s = 0; s < spanCount; s++) {
      if (spans[s].used) continue;
      if (outCount == kMaxBanded) return RectListCollapse(list, n);
      out[outCount++] = {spans[s].x1, spans[s].x2, e, e, true};
    }
  }

  RectList_Clear(list);
  int64_t area = 0;
  for (int o = 0; o < outCount; o++) {
    UpdateRect &r = list->rect[o];
    r = {RectListSaturate(out[o].x1), RectListSaturate(out[o].top), RectListSaturate(out[o].x2 - out[o].x1),
         RectListSaturate(out[o].bottom - out[o].top)};
    area += int64_t{r.width} * r.height;
  }
  return RectListSaturate(area);
}
