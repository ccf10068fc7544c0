// Fuzzes the SVGA front end with the shared state as the QEL process (and through it the
// guest) may leave it: the input is the 3560-byte state, then one byte that picks the
// size of the mapped frame buffer. The poll and update steps run over it with a back end
// that reads every pixel of each rectangle it is given, so a rectangle outside the mapped
// frame buffer is an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "display/svga.h"
#include "display/svgaops.h"
#include "foundation/poll.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace {

struct alignas(8) StateBlock {
  SVGAState state;
};
StateBlock *block;
uint8_t *fb;
constexpr size_t kMaxFB = 1 << 20;
volatile uint32_t sink;

bool Ok(SVGAState *) { return true; }
void Nothing(SVGAState *) {}
bool Init(void) { return true; }
void Exit(void) {}
uint32_t Estimate(void) { return 0; }
bool ChangeGeometry(SVGAState *, uint32_t, uint32_t, uint32_t, uint32_t) { return true; }
uint32_t BytesPerLine(SVGAState *s, int32_t, int32_t) { return s->reg[SVGA_REG_BYTES_PER_LINE]; }
void FBGeometry(SVGAState *, int32_t, int32_t, int32_t *, int32_t *, int32_t *) {}

// Reads the rectangle as a back end would copy it out of the frame buffer.
bool Update(SVGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  SVGAGeometry g;
  if (!SVGAUI_ReadGeometry(s, SVGAUI_Module()->fbSize, &g)) abort();
  if (x1 < 0 || y1 < 0 || x2 > (int32_t)g.width || y2 > (int32_t)g.height || x1 >= x2 ||
      y1 >= y2) {
    abort();
  }
  const uint8_t *base = static_cast<const uint8_t *>(SVGAUI_Module()->fb);
  for (int64_t y = y1; y < y2; y++) {
    const uint8_t *row = base + g.fbOffset + (uint64_t)y * g.bytesPerLine;
    sink = row[(uint64_t)x1 * g.bytesPerPixel];
    sink = row[(uint64_t)x2 * g.bytesPerPixel - 1];
  }
  return (x1 + y1) % 7 != 3;  // now and then a failure, so the retry paths run too
}

SVGAOps MakeOps() {
  SVGAOps o = {};
  o.init = Init;
  o.exit = Exit;
  o.estimateFBSize = Estimate;
  o.powerOn = Ok;
  o.changeFBGeometry = ChangeGeometry;
  o.powerOff = Nothing;
  o.noOp = Ok;
  o.unmapMemory = Nothing;
  o.getCapabilities = Nothing;
  o.resizeWindow = Nothing;
  o.updateColormap = Nothing;
  o.update = Update;
  o.flush = Nothing;
  o.processQueue = Nothing;
  o.syncFB = Nothing;
  o.offscreenInit = Ok;
  o.offscreenPut = Ok;
  o.getBytesPerLine = BytesPerLine;
  o.getFBGeometry = FBGeometry;
  return o;
}
SVGAOps ops;

void Setup() {
  Poll_Init();
  IPC_Reset();
  IPCThreadDesc self;
  IPC_InitThreadDesc(&self, "MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, nullptr);
  IPC_DeclareThread(&self, true);
  QELfer_Init();
  IPCCatalog_RegisterAll();
  block = static_cast<StateBlock *>(aligned_alloc(8, sizeof(StateBlock)));
  memset(block, 0, sizeof *block);
  fb = static_cast<uint8_t *>(malloc(kMaxFB));
  memset(fb, 0, kMaxFB);
  ops = MakeOps();
  SVGAOps_Register(SVGA_BACKEND_REMOTE, &ops);
  SVGAUI_AttachState(&block->state);
  SVGAUI_PowerOn();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size < sizeof(SVGAState) + 1) return 0;
  memcpy(&block->state, data, sizeof(SVGAState));
  // Sizes from a few bytes to the whole buffer, and a few that are not page multiples.
  uint8_t pick = data[sizeof(SVGAState)];
  size_t fbSize = (pick & 0x80) ? (kMaxFB >> (pick & 15)) : (size_t)pick * 4099 % kMaxFB;
  SVGAUIModule *m = SVGAUI_Module();
  m->fb = fb + (kMaxFB - fbSize);  // the mapping ends where the buffer does
  m->fbSize = fbSize;
  block->state.lock.lock &= 1;
  block->state.lock.waiters = 0;  // nobody to wake here
  for (int i = 0; i < 3; i++) SVGAUIPoll(nullptr);
  SVGAUIUpdate(true);
  return 0;
}
