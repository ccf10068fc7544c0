// The grabbed pointer without an X server: the motion box the centring warp keeps it in,
// and the absolute pointer policy that decides between relative motion for the guest,
// moving the guest tools' pointer, scrolling the view and leaving the window.
#include <gtest/gtest.h>

#include <string>

#include "display/mkscore.h"
#include "display/mksx.h"

namespace {

TEST(MKSXMotionBox, MarginFallsBackOnSmallScreensAndTinyOnesAreRefused) {
  struct Case {
    int width, height;
    bool ok;
    int16_t box[4];
  };
  const Case cases[] = {
      {640, 480, true, {100, 100, 540, 380}}, {300, 300, true, {100, 100, 200, 200}},
      {250, 250, true, {1, 1, 249, 249}},     {640, 250, true, {1, 1, 639, 249}},
      {12, 12, true, {1, 1, 11, 11}},         {11, 11, false, {1, 1, 10, 10}},
      {640, 11, false, {1, 1, 639, 10}},
  };
  for (const Case &c : cases) {
    int16_t box[4] = {};
    EXPECT_EQ(MKSX_MotionBox(c.width, c.height, box), c.ok) << c.width << "x" << c.height;
    for (int i = 0; i < 4; i++) EXPECT_EQ(box[i], c.box[i]) << c.width << "x" << c.height << " " << i;
  }
}

// A 640 x 480 guest window seen through a 320 x 240 clip window at the origin: the view
// can scroll right and down.
class PointerPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    *MKS_State() = MKSState{};
    MKSState *s = MKS_State();
    s->mode = MKS_MODE_WINDOWED;
    s->grabbed = true;
    s->toolsPointer = true;
    s->windowWidth = 640, s->windowHeight = 480;
    s->viewX = s->viewY = 0;
    s->viewRight = 320, s->viewBottom = 240;
    s->visibleX1 = s->visibleY1 = 0;
    s->visibleX2 = 320, s->visibleY2 = 240;
    s->ungrabBarrier = 1, s->scrollBarrier = 100000;
    s->hostX = s->hostY = 500;
  }
  void TearDown() override { *MKS_State() = MKSState{}; }
  void Guest(int32_t x, int32_t y) { MKS_State()->guestX = x, MKS_State()->guestY = y; }
};

TEST_F(PointerPolicy, RelativeWithoutTheToolsPointerOrInFullScreen) {
  MKSState *s = MKS_State();
  s->toolsPointer = false;
  EXPECT_TRUE(MKS_PointerMotion(5, 5, false));
  s->toolsPointer = true;
  s->mode = MKS_MODE_FULL_SCREEN;
  EXPECT_TRUE(MKS_PointerMotion(5, 5, false));
  s->mode = MKS_MODE_WINDOWED;
  // Eleven motions without the tools placing the pointer still move theirs; from then on
  // the motion goes to the guest as relative motion.
  s->toolsMotionCount = 0;
  Guest(100, 100);
  for (int i = 0; i < 11; i++) MKS_PointerMotion(1, 0, false);
  EXPECT_EQ(s->toolsMotionCount, 11);
  s->guestX = 100;
  EXPECT_TRUE(MKS_PointerMotion(1000, 0, false)) << "the 12th";
  EXPECT_EQ(s->guestX, 100) << "relative motion leaves the tools pointer alone";
}

TEST_F(PointerPolicy, InsideMovesTheToolsPointerRelatively) {
  MKSState *s = MKS_State();
  Guest(100, 100);
  EXPECT_TRUE(MKS_PointerMotion(5, -5, false));
  EXPECT_EQ(s->toolsMotionCount, 1);
  // Within the ungrab barrier but outside the visible area: held at the edge.
  s->ungrabBarrier = 10;
  Guest(318, 100);
  EXPECT_FALSE(MKS_PointerMotion(5, 0, false));
  EXPECT_EQ(s->guestX, 319);
  EXPECT_EQ(s->hostX, 505);
  EXPECT_TRUE(s->grabbed);
}

TEST_F(PointerPolicy, TwoPixelsPastTheEdgeLeavesTheWindow) {
  MKSState *s = MKS_State();
  s->enterGrabSuppressed = true;
  Guest(319, 100);
  EXPECT_FALSE(MKS_PointerMotion(2, 0, false));
  EXPECT_EQ(s->guestX, 321);
  EXPECT_FALSE(s->enterGrabSuppressed) << "the pointer may grab again when it comes back";
  EXPECT_EQ(s->viewX, 0) << "no scroll";
}

TEST_F(PointerPolicy, WithBothBarriersAtOneTheViewScrolls) {
  MKSState *s = MKS_State();
  s->scrollBarrier = 1;
  s->enterGrabSuppressed = true;
  Guest(319, 100);
  EXPECT_FALSE(MKS_PointerMotion(2, 0, false));
  EXPECT_EQ(s->viewX, 2);
  EXPECT_EQ(s->viewRight, 322);
  EXPECT_EQ(s->visibleX1, 2);
  EXPECT_EQ(s->visibleX2, 322);
  EXPECT_EQ(s->guestX, 321);
  EXPECT_TRUE(s->enterGrabSuppressed) << "still grabbed";
  // A button held scrolls at once and never ungrabs.
  Guest(100, 239);
  EXPECT_FALSE(MKS_PointerMotion(0, 50, true));
  EXPECT_EQ(s->viewY, 50);
  EXPECT_EQ(s->visibleY2, 290);
  // The view stops at the window's far edge.
  Guest(400, 289);
  EXPECT_FALSE(MKS_PointerMotion(0, 100000, true));
  EXPECT_EQ(s->guestY, 479);
  EXPECT_EQ(s->viewBottom, 480);
}

}  // namespace
