// Fuzzes the cursor, clipping, centring and draw-queue paths with the shared SVGA state as
// the QEL process (and through it the guest) may leave it. The input is the 3560-byte
// state, one byte that picks the size of the mapped frame buffer, and one byte that picks
// the host size for the centring. The memory back end runs with a checking Update: every
// rectangle it is given must lie in the guest picture that fits the mapped frame buffer,
// and centring writes only inside that frame buffer (the sanitizer sees the rest).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgamem.h"

namespace {

struct alignas(8) StateBlock {
  SVGAState state;
};

bool CheckedUpdate(SVGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  SVGAGeometry g;
  if (!SVGAUI_ReadGeometry(s, SVGAUI_Module()->fbSize, &g)) abort();
  if (x1 < 0 || y1 < 0 || x2 > (int32_t)g.width || y2 > (int32_t)g.height || x1 >= x2 ||
      y1 >= y2) {
    abort();
  }
  return true;
}

void SoftwareCursor(SVGAState *, bool, uint32_t, bool, int32_t x, int32_t y, int32_t *rx,
                    int32_t *ry, int32_t *rw, int32_t *rh) {
  *rx = x;
  *ry = y;
  *rw = 32;
  *rh = 32;
}

int32_t NoLong(const char *, int32_t def) { return def; }
bool NoBool(const char *, bool def) { return def; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < SVGA_STATE_SIZE + 2) return 0;
  static StateBlock block;
  memcpy(&block.state, data, SVGA_STATE_SIZE);
  SVGAState *s = &block.state;
  std::vector<uint8_t> fb((size_t)data[SVGA_STATE_SIZE] << 12);
  const uint32_t host = 1u + data[SVGA_STATE_SIZE + 1] * 16u;

  SVGAUI_ResetForTest();
  SVGARemote_ResetForTest();
  static const SVGARemoteConfigSource config = {NoLong, NoBool};
  SVGARemote_SetConfigSource(&config);
  static const SVGACursorHooks hooks = {SoftwareCursor};
  SVGACursor_SetHooks(&hooks);
  SVGAUIModule *m = SVGAUI_Module();
  SVGAUI_AttachState(s);
  m->ops = svgaRemoteOps;
  m->ops.update = CheckedUpdate;
  m->poweredOn = true;
  m->fb = fb.empty() ? nullptr : fb.data();
  m->fbSize = fb.size();

  SVGAUI_DisplayCursorBypass();
  SVGAUI_CursorOff();
  SVGAUI_RestoreCursor();
  SVGAUICursorHit(s, 0, 0, 64, 64);
  SVGAUIDisplayCursor(s);
  int32_t x = (int32_t)s->cursorX, y = (int32_t)s->cursorY;
  int32_t w = (int32_t)s->cursorWidth, h = (int32_t)s->cursorHeight;
  if (SVGAUIClipRect(s, &x, &y, &w, &h) && (x < 0 || y < 0 || w < 0 || h < 0)) abort();
  int16_t ox, oy;
  SVGAUI_CenterGuest(s, host, host, s->reg[SVGA_REG_FB_OFFSET] & 0xFFFF, nullptr, 0, &ox, &oy);
  m->ops.processQueue(s);
  m->ops.updateColormap(s);
  m->ops.resizeWindow(s);
  m->fb = nullptr;
  m->fbSize = 0;
  SVGAUI_ResetForTest();
  return 0;
}
