// Full-frame updates of the SVGA X back end: a 1024 x 768 guest frame at 16 and 32 bits
// per pixel put into the SVGA window of an Xvfb of the bench's own by the Update slot
// (through the shared-memory frame buffer, and at 32 bits also through the plain image),
// each followed by the SyncFB slot. Beside it the floor: a bare loop of XShmPutImage of
// a shared image of the same size and XSync.
//
// Counters: updates_per_s of each row; the lines printed at the end give back end / floor
// time per update (goal for the shared path: at most 1.1).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_xback.h"
#include "bench/bench_xvfb.h"
#include "display/svga.h"
#include "display/svgax.h"
#include "display/xinfo.h"
#include "foundation/msg.h"

namespace {

constexpr int kW = 1024, kH = 768;

BenchXvfb xvfb;


bool sharedWanted;
bool NoShm(void) { return !sharedWanted; }

void BM_BackendUpdate(benchmark::State &state) {
  const int bpp = (int)state.range(0);
  sharedWanted = state.range(1) != 0;
  Display *d = BenchXBack_Open(state, BenchXvfb_Screen(xvfb, bpp), kW, kH);
  if (d == nullptr) return;
  SVGAX_SetNoShmSource(NoShm);
  SVGAUI_ResetForTest();
  static SVGAState svga;
  memset(&svga, 0, sizeof svga);
  std::vector<uint8_t> fb((size_t)kW * kH * 4 + 4096, 0x3C);
  SVGAUIModule *m = SVGAUI_Module();
  m->fb = fb.data();
  m->fbSize = fb.size();
  SVGAUI_AttachState(&svga);
  svga.reg[SVGA_REG_ENABLE] = 1;
  svga.reg[SVGA_REG_WIDTH] = svga.reg[SVGA_REG_MAX_WIDTH] = kW;
  svga.reg[SVGA_REG_HEIGHT] = svga.reg[SVGA_REG_MAX_HEIGHT] = kH;
  if (!svgaxOps.init() || !svgaxOps.powerOn(&svga)) {
    state.SkipWithError("power-on failed");
  } else {
    SVGAX_MapWindow(&svga, true);
    uint8_t *pixels = static_cast<uint8_t *>(m->fb);
    uint32_t frame = 0;
    for (auto _ : state) {
      // The guest changed the frame: one word of it, so that every put is a new picture.
      memcpy(pixels + (size_t)(frame++ % kH) * svga.reg[SVGA_REG_BYTES_PER_LINE], &frame, 4);
      svgaxOps.update(&svga, 0, 0, kW, kH);
      svgaxOps.syncFB(&svga);
    }
    state.counters["updates_per_s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["shared"] = SVGAX_SharedSegments() > 0 ? 1 : 0;
    svgaxOps.powerOff(&svga);
  }
  SVGAUI_ResetForTest();
  XInfo_Close();
  XCloseDisplay(d);
}

void BM_FloorShmPut(benchmark::State &state) {
  BenchXvfb_FloorPut(state, BenchXvfb_Screen(xvfb, (int)state.range(0)), kW, kH, true,
                     "updates_per_s");
}

BENCHMARK(BM_BackendUpdate)
    ->Args({16, 1})
    ->Args({32, 1})
    ->Args({32, 0})
    ->ArgNames({"bpp", "shared"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FloorShmPut)->ArgNames({"bpp"})->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  static const BenchXvfbRatio rows[] = {
      {"BM_BackendUpdate/bpp:16/shared:1/real_time", "BM_FloorShmPut/bpp:16/real_time", "shared 16 bpp"},
      {"BM_BackendUpdate/bpp:32/shared:1/real_time", "BM_FloorShmPut/bpp:32/real_time", "shared 32 bpp"},
      {"BM_BackendUpdate/bpp:32/shared:0/real_time", "BM_FloorShmPut/bpp:32/real_time", "plain 32 bpp"},
  };
  return BenchXvfb_RunWithRatios(argc, argv, &xvfb, rows);
}
