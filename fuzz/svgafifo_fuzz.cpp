// Fuzzes the command FIFO with ring contents, ring registers and continued-command state as
// a guest and the QEL process may leave them. The frame buffer is exactly the picture and
// the FIFO region exactly the bytes given, so the sanitizer sees any access past either;
// Update aborts on a rectangle outside the picture. Three passes run, so that a command
// continued in one pass is resumed in the next.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgaemulate.h"
#include "display/svgafifo.h"
#include "display/svgamem.h"
#include "svgafifo_fuzz_input.h"

namespace {

using namespace svgafifofuzz;

struct alignas(8) StateBlock {
  SVGAState state;
};

bool CheckedUpdate(SVGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  const int32_t w = (int32_t)s->reg[SVGA_REG_WIDTH], h = (int32_t)s->reg[SVGA_REG_HEIGHT];
  if (x1 < 0 || y1 < 0 || x2 > w || y2 > h || x1 >= x2 || y1 >= y2) abort();
  return true;
}

int32_t NoLong(const char *, int32_t def) { return def; }
bool NoBool(const char *, bool def) { return def; }

void FreeObjects(void) {
  for (uint32_t id = 0; id < SVGA_GUEST_OBJECTS; id++) SVGAEmulate_FreeHook(id, true);
  for (uint32_t id = 0; id < SVGA_INTERNAL_OBJECTS; id++) SVGAEmulate_FreeHook(id, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHeaderSize + kMinFIFO) return 0;
  static StateBlock block;
  memset(&block, 0, sizeof block);
  SVGAState *s = &block.state;
  const uint32_t bpp = BitsPerPixel(data[kBitsPerPixel]);
  const uint32_t width = 1 + data[kWidth] % 64, height = 1 + data[kHeight] % 48;
  s->reg[SVGA_REG_ENABLE] = 1;
  s->reg[SVGA_REG_WIDTH] = s->reg[SVGA_REG_MAX_WIDTH] = width;
  s->reg[SVGA_REG_HEIGHT] = s->reg[SVGA_REG_MAX_HEIGHT] = height;
  s->reg[SVGA_REG_BITS_PER_PIXEL] = bpp;
  s->reg[SVGA_REG_BYTES_PER_LINE] = width * bpp / 8;
  s->reg[SVGA_REG_CAPABILITIES] = data[kCapabilities];
  s->pixelMask = 0xFFFFFFFFu;
  s->fullScreen = data[kFlags] & 1;
  s->cursorBypass = (data[kFlags] >> 1) & 1;
  s->cmdContinued = (data[kFlags] >> 2) & 1;
  memcpy(&s->continued, data + kContinued, sizeof s->continued);
  std::vector<uint8_t> fb((size_t)width * height * bpp / 8);
  std::vector<uint32_t> fifo((size - kHeaderSize) / 4);
  if (fifo.size() < kMinFIFO / 4) return 0;
  memcpy(fifo.data(), data + kHeaderSize, fifo.size() * 4);

  SVGAUI_ResetForTest();
  SVGARemote_ResetForTest();
  static const SVGARemoteConfigSource config = {NoLong, NoBool};
  SVGARemote_SetConfigSource(&config);
  SVGAUIHooks ui = {};
  SVGACursorHooks cursor = {};
  SVGAFIFO_FillHooks(&ui, &cursor);
  SVGAUI_SetHooks(&ui);
  SVGACursor_SetHooks(&cursor);
  SVGAUIModule *m = SVGAUI_Module();
  SVGAUI_AttachState(s);
  m->ops = svgaRemoteOps;
  m->ops.update = CheckedUpdate;
  m->poweredOn = true;
  m->fb = fb.data();
  m->fbSize = fb.size();
  m->fifo = fifo.data();
  m->fifoSize = fifo.size() * 4;
  m->objects = static_cast<SVGAObject *>(calloc(SVGA_GUEST_OBJECTS, sizeof(SVGAObject)));
  m->internalObjects = static_cast<SVGAObject *>(calloc(SVGA_INTERNAL_OBJECTS, sizeof(SVGAObject)));
  uint16_t dataSize;
  memcpy(&dataSize, data + kCmdDataSize, 2);
  if (s->cmdContinued) SVGAUI_AllocFIFOData(dataSize);

  for (int pass = 0; pass < 3; pass++) SVGAUIProcessFIFO(s);

  FreeObjects();
  m->fb = nullptr;
  m->fifo = nullptr;
  SVGAUI_ResetForTest();
  return 0;
}
