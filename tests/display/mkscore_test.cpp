// The display program's core state without a display: the requests of peers that the
// core must refuse instead of ending the process, the release nesting, a power-on twice,
// the GUI option mask and hot-key text, and the selection store's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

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

// The guest's text arrives as a length and 4-byte pieces; a reader takes it back.
TEST(MKSSelection, GuestTextInPiecesWithinItsLengthAndBound) {
  struct Case {
    const char *what;
    int32_t length;
    int pieces;  // sent, each the next 4 bytes of the text (zeros past it)
    MKSXSelectionState state;
  };
  const Case cases[] = {
      {"whole pieces and the NUL piece", 12, 4, MKSX_SELECTION_GUEST},
      {"a length inside the last piece completes there", 5, 2, MKSX_SELECTION_GUEST},
      {"one piece more than the text is ignored", 5, 3, MKSX_SELECTION_GUEST},
      {"two more clear it", 5, 4, MKSX_SELECTION_NONE},
      {"still receiving", 12, 2, MKSX_SELECTION_RECEIVING},
      {"the largest text", MKSX_SELECTION_MAX, MKSX_SELECTION_MAX / 4 + 1, MKSX_SELECTION_GUEST},
      {"one byte more is not taken", MKSX_SELECTION_MAX + 1, 1, MKSX_SELECTION_NONE},
      {"a negative length", -1, 1, MKSX_SELECTION_NONE},
  };
  for (const Case &c : cases) {
    std::vector<char> text((size_t)std::max(c.length, 0) + 8, 0);
    for (int32_t i = 0; i < c.length; i++) text[(size_t)i] = (char)('a' + i % 26);
    MKSX_SelectionSetLength(c.length);
    for (int i = 0; i < c.pieces; i++) {
      uint32_t piece = 0;
      if ((size_t)i * 4 + 4 <= text.size()) memcpy(&piece, &text[(size_t)i * 4], 4);
      MKSX_SelectionSetPiece(piece);
    }
    EXPECT_EQ(MKSX_SelectionState(), c.state) << c.what;
    if (c.state != MKSX_SELECTION_GUEST) continue;
    ASSERT_EQ(MKSX_SelectionLength(), c.length) << c.what;
    std::vector<char> back((size_t)c.length + 1, 0);
    EXPECT_EQ(MKSX_SelectionRead(back.data(), c.length + 1), c.length) << c.what;
    EXPECT_EQ(memcmp(back.data(), text.data(), (size_t)c.length), 0) << c.what;
    // Pieces again from the start, 0 past the end.
    ASSERT_EQ(MKSX_SelectionLength(), c.length);
    uint32_t first = 0;
    memcpy(&first, text.data(), 4);
    EXPECT_EQ(MKSX_SelectionNextPiece(), first) << c.what;
    for (int32_t at = 4; at < c.length; at += 4) MKSX_SelectionNextPiece();
    EXPECT_EQ(MKSX_SelectionNextPiece(), 0u) << c.what;
  }
  MKSX_SelectionSetLength(0);
  EXPECT_EQ(MKSX_SelectionState(), MKSX_SELECTION_NONE);
  // Without a text and without an X display to ask, the reader is told to ask again.
  EXPECT_EQ(MKSX_SelectionLength(), -1);
}

}  // namespace
