// The display program's core state without a display: the requests of peers that the
// core must refuse instead of ending the process, the release nesting, a power-on twice,
// the GUI option mask and hot-key text, and the selection store's bounds.
#include <gtest/gtest.h>

#include <cstring>

#include "display/mkscore.h"
#include "display/mksselection.h"
#include "display/svga.h"

namespace {

class MKSCore : public ::testing::Test {
 protected:
  void SetUp() override {
    MKS_SetProcessKind(false, false);
    ASSERT_TRUE(MKS_Init());
    MKS_PowerOn();
  }
  void TearDown() override {
    MKS_PowerOff();
    MKS_Exit();
    *MKS_State() = MKSState{};
  }
};

TEST_F(MKSCore, PowerOnWithoutADisplayIsWindowedAndAPowerOnAgainKeepsOneStateEach) {
  MKSState *s = MKS_State();
  EXPECT_EQ(s->mode, MKS_MODE_WINDOWED);
  EXPECT_EQ(s->guestX, 320);
  EXPECT_EQ(s->guestY, 240);
  ASSERT_NE(s->svgaState, nullptr);
  s->svgaState->reg[SVGA_REG_ENABLE] = 1;
  MKS_PowerOn();  // the areas of the first power-on are given back, not leaked
  EXPECT_EQ(s->svgaState->reg[SVGA_REG_ENABLE], 0u) << "a fresh zeroed state";
  MKS_PowerOff();
  EXPECT_EQ(s->mode, MKS_MODE_OFF);
  EXPECT_EQ(s->svgaState, nullptr) << "the power-on's states go with the power-off";
}

TEST_F(MKSCore, ScreenSwitchWhileForceStoppedIsRefusedNotFatal) {
  MKSState *s = MKS_State();
  s->mode = MKS_MODE_FORCE_STOPPED;
  MKS_EnableSVGA(1);
  EXPECT_EQ(s->svgaState->reg[SVGA_REG_ENABLE], 0u);
  s->mode = MKS_MODE_WINDOWED;
  MKS_EnableSVGA(1);
  EXPECT_EQ(s->svgaState->reg[SVGA_REG_ENABLE], 1u);
  EXPECT_EQ(s->svgaState->resizePending, 1);
}

TEST_F(MKSCore, ReleaseNestingCountsAndAForcedSwitchDuringItIsRefused) {
  MKSState *s = MKS_State();
  MKS_Release(1, 0);
  MKS_Release(1, 0);
  EXPECT_EQ(s->releaseNesting, 2);
  MKS_FullScreen(1, 1);  // forced, while released: refused with a line
  EXPECT_EQ(s->mode, MKS_MODE_WINDOWED);
  MKS_Release(0, 0);
  EXPECT_EQ(s->releaseNesting, 1);
  MKS_Release(0, 0);
  EXPECT_EQ(s->releaseNesting, 0);
  MKS_Release(0, 0);  // taking back what was never released: logged, no underflow
  EXPECT_EQ(s->releaseNesting, 0);
  EXPECT_FALSE(MKS_IsGrabbed());
}

TEST_F(MKSCore, GUIOptionsAndHotkeyTextFromTheDefaults) {
  // motionGrab, ungrab barrier 1, exchangeSelections, warpCursorOnUngrab, always 0x800;
  // capability bit 0x8 is set, so 0x200 is not.
  EXPECT_EQ(MKS_GUIOptions(), 0x833u);
  MKS_State()->mode = MKS_MODE_FULL_SCREEN;
  EXPECT_EQ(MKS_GUIOptions(), 0x873u);
  EXPECT_STREQ(MKS_HotkeyText("%sEscape"), "Control-Alt-Escape");
}

TEST(MKSSelection, HoldsTheTextWithinItsLengthAndBound) {
  const char text[] = "hello, guest";  // 12 bytes: 3 pieces and a NUL piece
  MKSX_SelectionSetLength(12);
  uint32_t pieces[5] = {};
  memcpy(pieces, text, sizeof text);
  for (uint32_t p : pieces) MKSX_SelectionSetPiece(p);  // the extra ones are dropped
  EXPECT_EQ(MKSX_SelectionLength(), 12);
  EXPECT_STREQ(MKSX_SelectionRead(), "hello, guest");
  EXPECT_EQ(MKSX_SelectionNextPiece(), pieces[0]);
  MKSX_SelectionNextPiece();
  MKSX_SelectionNextPiece();
  EXPECT_EQ(MKSX_SelectionNextPiece(), 0u) << "nothing past the end";
  MKSX_SelectionSetLength(-1);
  EXPECT_EQ(MKSX_SelectionLength(), 0);
  MKSX_SelectionSetLength(MKSX_SELECTION_MAX + 1);
  EXPECT_EQ(MKSX_SelectionLength(), 0);
  EXPECT_EQ(MKSX_SelectionRead(), nullptr);
}

}  // namespace
