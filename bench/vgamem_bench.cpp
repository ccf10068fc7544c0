// A full redraw of the VGA screen by the memory renderer: an 80 x 25 text screen of 9 x 16
// cells (720 x 400) and a 320 x 200 256-colour screen doubled to 640 x 400, at 16 and 32
// bits per pixel, beside memcpy of a frame of the same bytes (the floor of any renderer
// that writes every pixel once). Each reports x_memcpy = memcpy time / redraw time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "display/vga.h"
#include "display/vgamem.h"
#include "display/vgaops.h"

namespace {

// Zeroed as a whole with memset before use, so a register the constructor does not set reads as 0.
struct alignas(8) StateBlock {
  VGAState state;
};

// The configuration lambda below captures nothing and its table is static, built once, so the
// depth reaches it through this variable. The constructor must set it before powerOn.
int32_t benchDepth = 16;

struct Screen {
  std::unique_ptr<StateBlock> block = std::make_unique<StateBlock>();
  std::vector<uint8_t> memory = std::vector<uint8_t>(VGA_MEMORY_SIZE);
  VGAState *s = &block->state;

  // Sets by hand the geometry that register decoding would otherwise give, then powers on the
  // memory renderer as the one attached back end. The generator has a fixed seed, so repeated runs
  // draw the same picture.
  Screen(bool text, int32_t depth) {
    memset(block.get(), 0, sizeof *block);
    std::mt19937 rng(7);
    for (uint8_t &b : memory) b = (uint8_t)rng();
    // A VGA DAC component has 6 bits, hence the mask to 0..63.
    for (int i = 0; i < VGA_DAC_ENTRIES * 3; i++) s->dac[i] = (uint8_t)(rng() & 0x3F);
    for (int i = 0; i < 16; i++) s->attr[i] = (uint8_t)i;
    if (text) {
      s->attr[VGA_ATTR_MODE_CONTROL] = 0x0C;
      s->crtc[VGA_CRTC_MAX_SCAN] = 15;
      // The box counts units, not pixels: 160 units / 2 per cell = 80 cells of 9 pixels = 720, and
      // 25 rows of 16 = 400.
      s->unitsPerCell = 2, s->cellWidth = 9, s->cellHeight = 16, s->rowPitch = 160;
      s->boxWidth = 160, s->boxHeight = 25, s->pixelWidth = 720, s->pixelHeight = 400;
    } else {
      s->attr[VGA_ATTR_MODE_CONTROL] = VGA_MODE_GRAPHICS | VGA_MODE_256;
      s->gfx[VGA_GFX_MISC] = 1;
      // 320 units / 4 per cell = 80 cells of 8 pixels = 640, and 200 rows shown twice = 400.
      s->unitsPerCell = 4, s->cellWidth = 8, s->cellHeight = 2, s->rowPitch = 320;
      s->boxWidth = 320, s->boxHeight = 200, s->pixelWidth = 640, s->pixelHeight = 400;
    }
    static const VGAConfigSource config = {
        [](const char *key, int32_t def) {
          return strcmp(key, "RemoteDisplay.depth") == 0 ? benchDepth : def;
        },
        [](const char *, bool def) { return def; },
    };
    benchDepth = depth;
    VGAUI_ResetForTest();
    VGAUI_SetConfigSource(&config);
    VGARemote_ResetForTest();
    VGARemote_SetServerHooks(nullptr);
    const VGAOps *tables[] = {&vgaRemoteOps};
    VGAUI_AttachForTest(s, memory.data(), tables, 1);
    vgaRemoteOps.powerOn(s);
    // Kept across updateColormap and put back after it, so Redraw marks this same box whatever the
    // call does to the fields.
    uint32_t w = s->boxWidth, h = s->boxHeight;
    s->pixelWidth = text ? 720 : 640, s->pixelHeight = 400;
    vgaRemoteOps.updateColormap(s);
    s->boxWidth = w, s->boxHeight = h;
  }
  ~Screen() { VGARemote_ResetForTest(); }
  void Redraw() {
    // The full box is marked again before each draw, so no iteration is cut down to a smaller
    // dirty area.
    s->dirtyBox[0] = 0, s->dirtyBox[1] = 0;
    s->dirtyBox[2] = (int32_t)s->boxWidth, s->dirtyBox[3] = (int32_t)s->boxHeight;
    VGAUIDrawDirty(s);
  }
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void Redraw(benchmark::State &state, bool text) {
  const int32_t depth = (int32_t)state.range(0);
  Screen screen(text, depth);
  // Read after the constructor has powered the renderer on, because the line length of the frame
  // sizes both copy buffers.
  const VGARemoteFrame f = VGARemote_Frame();
  const size_t bytes = (size_t)f.bytesPerLine * 400;  // the 400 rows both screens cover
  std::vector<uint8_t> src(bytes, 0x3C), dst(bytes);
  // Best times start far above any real one. Taking the minimum of draw and copy from the same
  // loop drops iterations the system interrupted.
  double drawBest = 1e9, copyBest = 1e9;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    screen.Redraw();
    auto t1 = std::chrono::steady_clock::now();
    memcpy(dst.data(), src.data(), bytes);
    // Nothing reads dst, so without this the compiler could drop the copy and the floor would be
    // close to zero.
    benchmark::DoNotOptimize(dst.data());
    auto t2 = std::chrono::steady_clock::now();
    drawBest = std::min(drawBest, Seconds(t1 - t0));
    copyBest = std::min(copyBest, Seconds(t2 - t1));
    benchmark::ClobberMemory();
  }
  // A value of 0.5 means that a redraw takes twice as long as the copy.
  state.counters["x_memcpy"] = copyBest / drawBest;
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

void BM_TextRedraw(benchmark::State &state) { Redraw(state, true); }
void BM_Redraw256(benchmark::State &state) { Redraw(state, false); }

BENCHMARK(BM_TextRedraw)->Arg(16)->Arg(24);
BENCHMARK(BM_Redraw256)->Arg(16)->Arg(24);

}  // namespace

BENCHMARK_MAIN();
