/*
 * Exercises RectList_Add through its two results: the area it returns and the entries it leaves in
 * list.rect. A list is cleared with RectList_Clear before its first addition, and Used then copies
 * out the leading entries for comparison, so their order matters as well as their extent. Fixed
 * cases pin down merging, splitting, zero and negative sizes and coordinates near the 32-bit
 * limits. Random additions are checked against a bitmap, which also covers the fallback to a
 * single bounding box once the entries run out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "raster/rectlist.h"

// Found by argument-dependent lookup, so beside the global UpdateRect.
bool operator==(const UpdateRect &a, const UpdateRect &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// GoogleTest finds this by argument-dependent lookup and prints rectangles as numbers in failure
// messages; in the unnamed namespace below it would not be found.
void PrintTo(const UpdateRect &r, std::ostream *os) {
  *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

namespace {

struct Add {
  int32_t x, y, w, h;
};

// An entry with width or height below 1 ends the list, so whatever lies behind it is ignored, not
// skipped over.
std::vector<UpdateRect> Used(const RectList &list) {
  std::vector<UpdateRect> used;
  for (const UpdateRect &r : list.rect) {
    if (r.width < 1 || r.height < 1) break;
    used.push_back(r);
  }
  return used;
}

// Returns only the result of the last addition, which is the area of the whole list by then; an
// empty adds gives 0.
int32_t AddAll(RectList *list, const std::vector<Add> &adds) {
  int32_t last = 0;
  for (const Add &a : adds) last = RectList_Add(list, a.x, a.y, a.w, a.h);
  return last;
}

struct Example {
  const char *name;
  std::vector<Add> adds;
  std::vector<UpdateRect> expected;
  // Area covered after the last addition, with overlaps counted once: "overlapping" gives 50 + 75
  // + 50 = 175, which is 100 + 100 less the shared 25.
  int32_t area;
};

TEST(RectListTest, WorkedExamples) {
  const Example examples[] = {
      {"stacked exactly", {{0, 0, 10, 10}, {0, 10, 10, 10}}, {{0, 0, 10, 20}}, 200},
      {"touching spans merge", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 20, 10}}, 200},
      {"narrower below", {{0, 0, 20, 10}, {0, 10, 10, 10}}, {{0, 0, 20, 10}, {0, 10, 10, 10}}, 300},
      {"overlapping", {{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 10, 5}, {0, 5, 15, 5}, {5, 10, 10, 5}}, 175},
      {"inside", {{0, 0, 20, 20}, {5, 5, 3, 3}}, {{0, 0, 20, 20}}, 400},
      {"negative coordinates", {{-10, -10, 10, 10}, {-5, -5, 10, 10}},
       {{-10, -10, 10, 5}, {-10, -5, 15, 5}, {-5, 0, 10, 5}}, 175},
      // Edges of the third rectangle cut no span apart: the first one stays whole.
      {"extra edges do not split", {{0, 0, 10, 30}, {20, 10, 5, 5}, {20, 5, 5, 5}},
       {{0, 0, 10, 30}, {20, 5, 5, 10}}, 350},
      // Rectangles are listed by top edge, left to right within one top edge.
      {"order of opening", {{50, 0, 5, 5}, {0, 0, 5, 10}, {20, 2, 5, 5}},
       {{0, 0, 5, 10}, {50, 0, 5, 5}, {20, 2, 5, 5}}, 100},
  };
  for (const Example &ex : examples) {
    SCOPED_TRACE(ex.name);
    RectList list;
    RectList_Clear(&list);
    EXPECT_EQ(AddAll(&list, ex.adds), ex.area);
    EXPECT_EQ(Used(list), ex.expected);
  }
}

TEST(RectListTest, ZeroSizeChangesNothing) {
  // In each of these the product of width and height is 0, even where the height is negative.
  for (Add zero : {Add{1, 2, 0, 5}, Add{1, 2, 5, 0}, Add{1, 2, 0, -3}}) {
    RectList list;
    RectList_Clear(&list);
    EXPECT_EQ(RectList_Add(&list, zero.x, zero.y, zero.w, zero.h), 0);
    EXPECT_TRUE(Used(list).empty());
    RectList_Add(&list, 0, 0, 4, 4);
    // The list still covers 16 here, so 0 reports the refused addition and not the covered area.
    EXPECT_EQ(RectList_Add(&list, zero.x, zero.y, zero.w, zero.h), 0);
    EXPECT_EQ(Used(list), (std::vector<UpdateRect>{{0, 0, 4, 4}}));
  }
}

TEST(RectListTest, NegativeSizeOnEmptyListIsStoredButCountsAsEmpty) {
  RectList list;
  RectList_Clear(&list);
  EXPECT_EQ(RectList_Add(&list, 3, 4, -5, 6), -30);
  // Read directly from the array, because Used stops at this negative width and would hide it.
  EXPECT_EQ(list.rect[0], (UpdateRect{3, 4, -5, 6}));
  EXPECT_TRUE(Used(list).empty());
  // The next rectangle finds entry 0 empty and takes its place.
  EXPECT_EQ(RectList_Add(&list, 0, 0, 2, 3), 6);
  EXPECT_EQ(Used(list), (std::vector<UpdateRect>{{0, 0, 2, 3}}));
  EXPECT_EQ(RectList_Add(&list, 0, 0, -2, -3), 6);
  EXPECT_EQ(Used(list), (std::vector<UpdateRect>{{0, 0, 2, 3}}));
}

TEST(RectListTest, SixteenthRectangleCollapsesToBoundingBox) {
  RectList list;
  RectList_Clear(&list);
  int32_t area = 0;
  // The squares run down the diagonal with gaps of 5, so none can merge and each takes one entry.
  for (int i = 0; i < 15; i++) {
    area = RectList_Add(&list, i * 10, i * 10, 5, 5);
    ASSERT_EQ(Used(list).size(), size_t(i + 1));
  }
  EXPECT_EQ(area, 15 * 25);
  // Fifteen rectangles fill entries 0 to 14; the last one stays empty and ends the list.
  EXPECT_EQ(list.rect[15].width, 0);
  // The box runs from 0 to 150 + 5 on both axes, and its full area is returned, not the 16 * 25
  // really added.
  EXPECT_EQ(RectList_Add(&list, 150, 150, 5, 5), 155 * 155);
  EXPECT_EQ(Used(list), (std::vector<UpdateRect>{{0, 0, 155, 155}}));
}

// Against a bitmap of the plane: after every addition the list covers exactly what it
// covered before plus the new rectangle, or (collapsed) exactly the bounding box of that;
// its entries are disjoint, at most 15, and the result is the covered area.
TEST(RectListTest, RandomAdditionsMatchBitmapUnion) {
  constexpr int kSide = 48, kOrigin = 4;
  // Shifts by kOrigin so that negative coordinates index the bitmap. Positions run from -4 to 35
  // and sizes reach 6, so the last pixel is 40, stored at 44, inside the 48 of a side.
  auto at = [](int px, int py) { return (py + kOrigin) * kSide + px + kOrigin; };
  std::mt19937 rng(7);
  int collapses = 0;
  for (int round = 0; round < 300; round++) {
    RectList list;
    RectList_Clear(&list);
    std::vector<uint8_t> before(kSide * kSide, 0);
    int adds = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < adds; i++) {
      int x = static_cast<int>(rng() % 40) - kOrigin, y = static_cast<int>(rng() % 40) - kOrigin;
      int w = 1 + static_cast<int>(rng() % 6), h = 1 + static_cast<int>(rng() % 6);
      std::vector<uint8_t> want = before;
      for (int py = y; py < y + h; py++)
        for (int px = x; px < x + w; px++) want[at(px, py)] = 1;
      int32_t area = RectList_Add(&list, x, y, w, h);
      std::vector<UpdateRect> used = Used(list);
      ASSERT_FALSE(used.empty());
      ASSERT_LE(used.size(), 15u);
      EXPECT_EQ(list.rect[15].width, 0);
      std::vector<uint8_t> got(kSide * kSide, 0);
      int64_t covered = 0;
      for (const UpdateRect &r : used) {
        for (int py = r.y; py < r.y + r.height; py++)
          for (int px = r.x; px < r.x + r.width; px++) {
            ASSERT_EQ(got[at(px, py)], 0) << "entries overlap";
            got[at(px, py)] = 1;
            covered++;
          }
      }
      EXPECT_EQ(area, covered);
      // A difference is accepted only as a collapse: one entry, equal to the tightest box around
      // the wanted pixels. The box corners are inclusive bitmap positions, hence the + 1 for sizes
      // and the - kOrigin for coordinates.
      if (got != want) {
        int x1 = kSide, y1 = kSide, x2 = -1, y2 = -1;
        for (int p = 0; p < kSide * kSide; p++) {
          if (!want[p]) continue;
          x1 = std::min(x1, p % kSide), x2 = std::max(x2, p % kSide);
          y1 = std::min(y1, p / kSide), y2 = std::max(y2, p / kSide);
        }
        ASSERT_EQ(used.size(), 1u) << "round " << round << " addition " << i;
        ASSERT_EQ(used[0], (UpdateRect{x1 - kOrigin, y1 - kOrigin, x2 - x1 + 1, y2 - y1 + 1}));
        collapses++;
      }
      // Carries the list's real coverage forward, so after a collapse the whole box counts as
      // covered for the next addition.
      before = got;
    }
  }
  EXPECT_GT(collapses, 0) << "the random rounds never reached the bounding-box fallback";
}

TEST(RectListTest, HugeCoordinatesDoNotWrap) {
  RectList list;
  RectList_Clear(&list);
  EXPECT_EQ(RectList_Add(&list, 0, 0, 100000, 100000), INT32_MAX);
  RectList_Clear(&list);
  RectList_Add(&list, INT32_MAX - 10, INT32_MAX - 10, 5, 5);
  // The squares meet only at a corner, and the second one's far edge is exactly INT32_MAX, the
  // last value that fits.
  EXPECT_EQ(RectList_Add(&list, INT32_MAX - 5, INT32_MAX - 5, 5, 5), 50);
  EXPECT_EQ(Used(list), (std::vector<UpdateRect>{{INT32_MAX - 10, INT32_MAX - 10, 5, 5},
                                                 {INT32_MAX - 5, INT32_MAX - 5, 5, 5}}));
  // A box wider than 32 bits is cut at the largest width rather than wrapping negative.
  RectList_Clear(&list);
  // Rows 10 apart and 5 high never touch, so the sixteenth forces the box, whose true width is
  // 2^32 - 1.
  for (int i = 0; i < 16; i++) RectList_Add(&list, i % 2 ? INT32_MAX - 1 : INT32_MIN, i * 10, 1, 5);
  std::vector<UpdateRect> used = Used(list);
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].x, INT32_MIN);
  EXPECT_EQ(used[0].width, INT32_MAX);
  // Three disjoint squares of 2^31 - 1 on a side cover more than a 64-bit sum of areas
  // holds: the result saturates instead of wrapping negative.
  RectList_Clear(&list);
  // Ends at -1 on both axes while the next squares start at 0, so a gap of one keeps the three
  // entries apart.
  RectList_Add(&list, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX);
  RectList_Add(&list, 0, INT32_MIN, INT32_MAX, INT32_MAX);
  EXPECT_EQ(RectList_Add(&list, INT32_MIN, 0, INT32_MAX, INT32_MAX), INT32_MAX);
  EXPECT_EQ(Used(list).size(), 3u);
}

}  // namespace
