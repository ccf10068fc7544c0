// The absolute pointer policy of the MKS core: whether a grabbed pointer motion goes to
// the guest as relative motion, moves the guest tools' pointer, scrolls the view or
// leaves the window.
#include <algorithm>

#include "display/mkscore.h"
#include "display/mksx.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kMsgScrollTo = 376;
// Motions after the guest tools last placed the pointer before it counts as theirs no more.
constexpr int32_t kToolsMotionLimit = 11;

}  // namespace

bool MKS_PointerMotion(int32_t dx, int32_t dy, bool buttonHeld) {
  MKSState *mks = MKS_State();
  int32_t ungrab = buttonHeld ? 100000 : mks->ungrabBarrier;
  int32_t scroll = buttonHeld ? 0 : mks->scrollBarrier;
  if (!mks->toolsPointer || mks->toolsMotionCount >= kToolsMotionLimit || mks->mode == MKS_MODE_FULL_SCREEN) {
    mks->toolsMotionCount++;
    return true;
  }
  int32_t x1 = mks->visibleX1, y1 = mks->visibleY1, x2 = mks->visibleX2, y2 = mks->visibleY2;
  if (!mks->freeCursor) {
    mks->guestX = std::clamp(mks->guestX, x1, std::max(x1, x2 - 1));
    mks->guestY = std::clamp(mks->guestY, y1, std::max(y1, y2 - 1));
  }
  // 64 bits: the barriers come from the preferences and the deltas from the X server.
  int64_t nx = (int64_t)mks->guestX + dx, ny = (int64_t)mks->guestY + dy;
  bool scrolls = (mks->viewX > 0 && nx < (int64_t)x1 - scroll) || (mks->viewY > 0 && ny < (int64_t)y1 - scroll) ||
                 (mks->viewRight < mks->windowWidth && nx >= (int64_t)x2 + scroll) ||
                 (mks->viewBottom < mks->windowHeight && ny >= (int64_t)y2 + scroll);
  bool out = nx < (int64_t)x1 - ungrab || ny < (int64_t)y1 - ungrab || nx >= (int64_t)x2 + ungrab ||
             ny >= (int64_t)y2 + ungrab;
  if (out && (!scrolls || scroll < ungrab)) {
    mks->guestX = (int32_t)std::clamp<int64_t>(nx, INT32_MIN, INT32_MAX);
    mks->guestY = (int32_t)std::clamp<int64_t>(ny, INT32_MIN, INT32_MAX);
    MKSX_Ungrab(true, false);
    return false;
  }
  if (!out && !scrolls) {
    if (mks->freeCursor || (nx >= x1 && nx < x2 && ny >= y1 && ny < y2)) {
      mks->toolsMotionCount++;
      return true;
    }
    nx = std::clamp<int64_t>(nx, x1, std::max(x1, x2 - 1));
    ny = std::clamp<int64_t>(ny, y1, std::max(y1, y2 - 1));
  } else {
    nx = std::clamp<int64_t>(nx, 0, std::max(0, mks->windowWidth - 1));
    ny = std::clamp<int64_t>(ny, 0, std::max(0, mks->windowHeight - 1));
    int32_t viewWidth = mks->viewRight - mks->viewX, viewHeight = mks->viewBottom - mks->viewY;
    if (nx < mks->viewX) {
      mks->viewX = (int32_t)nx;
    } else if (nx >= mks->viewRight) {
      mks->viewX = (int32_t)nx - viewWidth + 1;
    }
    if (ny < mks->viewY) {
      mks->viewY = (int32_t)ny;
    } else if (ny >= mks->viewBottom) {
      mks->viewY = (int32_t)ny - viewHeight + 1;
    }
    mks->viewRight = mks->viewX + viewWidth;
    mks->viewBottom = mks->viewY + viewHeight;
    mks->visibleX1 = std::max(mks->viewX, 0);
    mks->visibleY1 = std::max(mks->viewY, 0);
    mks->visibleX2 = std::min(mks->viewRight, mks->windowWidth);
    mks->visibleY2 = std::min(mks->viewBottom, mks->windowHeight);
    IPCThread *ui = MKS_GetUIThread();
    if (ui) QELfer_Send(kMsgScrollTo, ui, mks->viewX, mks->viewY);
  }
  mks->guestX = (int32_t)nx;
  mks->guestY = (int32_t)ny;
  mks->hostX += dx;
  mks->hostY += dy;
  return false;
}
