// Full redraws of the VGA X back end in an Xvfb of the bench's own at 24 bits: an 80 x 25
// text screen of 9 x 16 cells (720 x 400) drawn with one stippled fill a cell from the
// font pixmaps, and the same screen with glyphs of 8 rows shown twice, which every cell
// renders into the main image and puts; a 640 x 480 16-colour screen through the
// shared-memory image and, without shared memory, as one mask a colour. Each redraw ends
// with XSync. Beside them the floor: a put of an image of the picture's size (shared, or
// plain for the redraw without shared memory) and XSync, what any back end that sends
// the pixels pays.
//
// Counters: redraws_per_s; the lines printed at the end give back end / floor time.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_xback.h"
#include "bench/bench_xvfb.h"
#include "display/vga.h"
#include "display/vgax.h"
#include "display/xinfo.h"
#include "foundation/msg.h"

namespace {

BenchXvfb xvfb;
bool noShm;

struct alignas(8) StateBlock {
  VGAState state;
};


enum Screen { kText = 0, kTextTall = 1, kPlanar = 2 };

void Fill(VGAState *s, std::vector<uint8_t> &memory, Screen screen) {
  std::mt19937 rng(7);
  for (uint8_t &b : memory) b = (uint8_t)rng();
  for (int i = 0; i < VGA_DAC_ENTRIES * 3; i++) s->dac[i] = (uint8_t)(rng() & 0x3F);
  for (int i = 0; i < 16; i++) s->attr[i] = (uint8_t)i;
  if (screen == kPlanar) {
    s->attr[VGA_ATTR_MODE_CONTROL] = VGA_MODE_GRAPHICS;
    s->gfx[VGA_GFX_MISC] = 1;
    s->unitsPerCell = 1, s->cellWidth = 8, s->cellHeight = 1, s->rowPitch = 80;
    s->boxWidth = 80, s->boxHeight = 480, s->pixelWidth = 640, s->pixelHeight = 480;
  } else {
    s->attr[VGA_ATTR_MODE_CONTROL] = 0x0C;
    s->crtc[VGA_CRTC_MAX_SCAN] = screen == kText ? 15 : 7;
    s->unitsPerCell = 2, s->cellWidth = 9, s->cellHeight = 16, s->rowPitch = 160;
    s->boxWidth = 160, s->boxHeight = 25, s->pixelWidth = 720, s->pixelHeight = 400;
  }
  s->dirtyBox[0] = s->dirtyBox[1] = 0;
  s->dirtyBox[2] = (int32_t)s->boxWidth;
  s->dirtyBox[3] = (int32_t)s->boxHeight;
}

void BM_Redraw(benchmark::State &state) {
  const Screen screen = (Screen)state.range(0);
  noShm = state.range(1) == 0;
  Display *d = BenchXBack_Open(state, BenchXvfb_Screen(xvfb, 32), VGA_SCREEN_WIDTH, VGA_SCREEN_HEIGHT);
  if (d == nullptr) return;
  static const VGAConfigSource config = {
      [](const char *, int32_t def) { return def; },
      [](const char *key, bool def) { return strcmp(key, "vga.noSHM") == 0 ? noShm : def; },
  };
  VGAUI_ResetForTest();
  VGAUI_SetConfigSource(&config);
  auto block = std::make_unique<StateBlock>();
  memset(block.get(), 0, sizeof *block);
  VGAState *s = &block->state;
  std::vector<uint8_t> memory(VGA_MEMORY_SIZE);
  Fill(s, memory, screen);
  const VGAOps *tables[] = {&vgaxOps};
  VGAUI_AttachForTest(s, memory.data(), tables, 1);
  Display *own = XInfo_Get()->display;
  if (!vgaxOps.powerOn(s) || !vgaxOps.updateColormap(s)) {
    state.SkipWithError("power-on failed");
  } else {
    uint32_t frame = 0;
    for (auto _ : state) {
      // The guest changed a byte, so that every redraw is a new picture.
      memory[(frame++ * 4099) % VGA_MEMORY_SIZE] ^= 0x5A;
      s->dirtyBox[0] = s->dirtyBox[1] = 0;
      s->dirtyBox[2] = (int32_t)s->boxWidth;
      s->dirtyBox[3] = (int32_t)s->boxHeight;
      VGAUIDrawDirty(s);
      XSync(own, False);
    }
    state.counters["redraws_per_s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["shared"] = VGAX_SharedMemory() ? 1 : 0;
    vgaxOps.powerOff(s);
  }
  VGAUI_ResetForTest();
  VGAUI_SetConfigSource(nullptr);
  XInfo_Close();
  XCloseDisplay(d);
}

// A bare put of an image of the screen's picture size, shared or plain, and XSync.
void BM_FloorPut(benchmark::State &state) {
  const bool text = (Screen)state.range(0) != kPlanar;
  BenchXvfb_FloorPut(state, BenchXvfb_Screen(xvfb, 32), text ? 720 : 640, text ? 400 : 480,
                     state.range(1) != 0, "redraws_per_s");
}

BENCHMARK(BM_Redraw)
    ->Args({kText, 1})
    ->Args({kTextTall, 1})
    ->Args({kPlanar, 1})
    ->Args({kPlanar, 0})
    ->ArgNames({"screen", "shared"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FloorPut)
    ->Args({kText, 1})
    ->Args({kPlanar, 1})
    ->Args({kPlanar, 0})
    ->ArgNames({"screen", "shared"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  static const BenchXvfbRatio rows[] = {
      {"BM_Redraw/screen:0/shared:1/real_time", "BM_FloorPut/screen:0/shared:1/real_time",
       "text, font fills"},
      {"BM_Redraw/screen:1/shared:1/real_time", "BM_FloorPut/screen:0/shared:1/real_time",
       "text, rendered cells"},
      {"BM_Redraw/screen:2/shared:1/real_time", "BM_FloorPut/screen:2/shared:1/real_time",
       "planar, shared image"},
      {"BM_Redraw/screen:2/shared:0/real_time", "BM_FloorPut/screen:2/shared:0/real_time",
       "planar, masks a colour"},
  };
  return BenchXvfb_RunWithRatios(argc, argv, &xvfb, rows);
}
