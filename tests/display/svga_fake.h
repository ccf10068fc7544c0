// A recording back end for the SVGA front-end tests: every one of the 37 slots appends
// "Name(arguments)" to one call list (the state argument left out), and answers what the
// test set for that slot (true / 1 by default).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "display/svga.h"
#include "display/svgaops.h"

namespace svgatest {

struct FakeBackend {
  std::vector<std::string> calls;
  uint64_t results[SVGAOP_COUNT];
  int updateCalls = 0;
  int failUpdateCall = -1;  // the 0-based Update call that answers false
  // Seen during each Update: the busy register and the lock word.
  std::vector<uint32_t> busyDuringUpdate, lockDuringUpdate;
  // Run inside PowerOn (e.g. to rewrite the back end's own table).
  void (*onPowerOn)(void) = nullptr;

  void Reset() {
    calls.clear();
    for (uint64_t &r : results) r = 1;
    updateCalls = 0;
    failUpdateCall = -1;
    busyDuringUpdate.clear();
    lockDuringUpdate.clear();
    onPowerOn = nullptr;
  }
  std::string Joined() const {
    std::string out;
    for (const std::string &c : calls) out += (out.empty() ? "" : " ") + c;
    return out;
  }
};

inline FakeBackend &Fake() {
  static FakeBackend fake;
  return fake;
}

template <typename T>
void AppendArg(std::string &text, bool &first, T value) {
  if constexpr (std::is_same_v<T, SVGAState *>) {
    return;  // always the module's state
  } else {
    if (!first) text += ",";
    first = false;
    if constexpr (std::is_pointer_v<T>) text += value ? "p" : "null";
    else text += std::to_string(value);
  }
}

template <int Slot, typename R, typename... A>
struct Recorder {
  static R Call(A... args) {
    FakeBackend &f = Fake();
    std::string text = std::string(SVGAOps_SlotName(Slot)) + "(";
    [[maybe_unused]] bool first = true;
    (AppendArg(text, first, args), ...);
    f.calls.push_back(text + ")");
    if constexpr (Slot == SVGAOP_UPDATE) {
      SVGAState *s = SVGAUI_Module()->state;
      f.busyDuringUpdate.push_back(s ? s->reg[SVGA_REG_BUSY] : 0);
      f.lockDuringUpdate.push_back(s ? s->lock.lock : 0);
      if (f.updateCalls++ == f.failUpdateCall) return false;
    }
    if constexpr (Slot == SVGAOP_POWER_ON) {
      if (f.onPowerOn) f.onPowerOn();
    }
    if constexpr (!std::is_void_v<R>) return (R)f.results[Slot];
  }
};

template <int Slot, typename R, typename... A>
void Fill(R (*&slot)(A...)) {
  slot = &Recorder<Slot, R, A...>::Call;
}

// A table with every slot filled.
inline SVGAOps FullTable() {
  SVGAOps o = {};
  Fill<SVGAOP_INIT>(o.init);
  Fill<SVGAOP_EXIT>(o.exit);
  Fill<SVGAOP_ESTIMATE_FB_SIZE>(o.estimateFBSize);
  Fill<SVGAOP_POWER_ON>(o.powerOn);
  Fill<SVGAOP_CHANGE_FB_GEOMETRY>(o.changeFBGeometry);
  Fill<SVGAOP_POWER_OFF>(o.powerOff);
  Fill<SVGAOP_NO_OP>(o.noOp);
  Fill<SVGAOP_UNMAP_MEMORY>(o.unmapMemory);
  Fill<SVGAOP_GET_CAPABILITIES>(o.getCapabilities);
  Fill<SVGAOP_RESIZE_WINDOW>(o.resizeWindow);
  Fill<SVGAOP_UPDATE_COLORMAP>(o.updateColormap);
  Fill<SVGAOP_UPDATE>(o.update);
  Fill<SVGAOP_FLUSH>(o.flush);
  Fill<SVGAOP_PROCESS_QUEUE>(o.processQueue);
  Fill<SVGAOP_SYNC_FB>(o.syncFB);
  Fill<SVGAOP_OFFSCREEN_INIT>(o.offscreenInit);
  Fill<SVGAOP_OFFSCREEN_PUT>(o.offscreenPut);
  Fill<SVGAOP_GET_BYTES_PER_LINE>(o.getBytesPerLine);
  Fill<SVGAOP_GET_FB_GEOMETRY>(o.getFBGeometry);
  Fill<SVGAOP_RECT_FILL>(o.rectFill);
  Fill<SVGAOP_RECT_COPY>(o.rectCopy);
  Fill<SVGAOP_DEFINE_BITMAP>(o.defineBitmap);
  Fill<SVGAOP_DEFINE_PIXMAP>(o.definePixmap);
  Fill<SVGAOP_FREE_OBJECT>(o.freeObject);
  Fill<SVGAOP_RECT_BITMAP_FILL>(o.rectBitmapFill);
  Fill<SVGAOP_RECT_PIXMAP_FILL>(o.rectPixmapFill);
  Fill<SVGAOP_RECT_BITMAP_COPY>(o.rectBitmapCopy);
  Fill<SVGAOP_RECT_PIXMAP_COPY>(o.rectPixmapCopy);
  Fill<SVGAOP_RECT_ROP_FILL>(o.rectROPFill);
  Fill<SVGAOP_RECT_ROP_COPY>(o.rectROPCopy);
  Fill<SVGAOP_RECT_ROP_BITMAP_FILL>(o.rectROPBitmapFill);
  Fill<SVGAOP_RECT_ROP_PIXMAP_FILL>(o.rectROPPixmapFill);
  Fill<SVGAOP_RECT_ROP_BITMAP_COPY>(o.rectROPBitmapCopy);
  Fill<SVGAOP_RECT_ROP_PIXMAP_COPY>(o.rectROPPixmapCopy);
  Fill<SVGAOP_DEFINE_CURSOR>(o.defineCursor);
  Fill<SVGAOP_DISPLAY_CURSOR>(o.displayCursor);
  Fill<SVGAOP_DISPLAY_CURSOR_BYPASS>(o.displayCursorBypass);
  return o;
}

}  // namespace svgatest
