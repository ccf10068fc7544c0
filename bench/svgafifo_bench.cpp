// Throughput of the command FIFO: passes over a ring of fills, copies and XOR fills of
// 64 x 64 and 512 x 512 rectangles on a 1024 x 768 x 32 frame, through the memory back end
// and the software emulation, against the floor of calling the raster library directly on
// the same rectangles. Each benchmark also times the floor with the same best-of-N clock
// and reports x_raster = raster time / FIFO time (1 means no cost at all), with goal_met = 1
// when the FIFO stays within 1.2x of the floor (x_raster >= 1 / 1.2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_race.h"
#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgafifo.h"
#include "display/svgamem.h"
#include "raster/rop.h"

namespace {

constexpr uint32_t kW = 1024, kH = 768, kBpp = 4, kBytesPerLine = kW * kBpp;

enum Kind { kFill = 0, kCopy = 1, kXorFill = 2 };

struct alignas(8) StateBlock {
  SVGAState state;
};

int32_t NoLong(const char *, int32_t def) { return def; }
bool NoBool(const char *, bool def) { return def; }

// The front end powered on with the memory back end over a frame and a ring that holds
// one pass of commands; the server hooks stay empty (the forwarding itself is measured,
// the server is not).
struct Bench {
  StateBlock block = {};
  std::vector<uint8_t> fb;
  std::vector<uint32_t> ring;
  uint32_t next = 0;

  Bench(const std::vector<std::vector<uint32_t>> &commands) : fb((size_t)kBytesPerLine * kH, 0x5A) {
    SVGAState *s = &block.state;
    s->reg[SVGA_REG_ENABLE] = 1;
    s->reg[SVGA_REG_WIDTH] = s->reg[SVGA_REG_MAX_WIDTH] = kW;
    s->reg[SVGA_REG_HEIGHT] = s->reg[SVGA_REG_MAX_HEIGHT] = kH;
    s->reg[SVGA_REG_BITS_PER_PIXEL] = 32;
    s->reg[SVGA_REG_DEPTH] = 24;
    s->reg[SVGA_REG_BYTES_PER_LINE] = kBytesPerLine;
    s->reg[SVGA_REG_CAPABILITIES] = 0x3F;
    s->pixelMask = 0xFFFFFFFFu;
    SVGAUI_ResetForTest();
    SVGARemote_ResetForTest();
    static const SVGARemoteConfigSource config = {NoLong, NoBool};
    SVGARemote_SetConfigSource(&config);
    SVGAUIHooks ui = {};
    SVGACursorHooks cursor = {};
    SVGAFIFO_FillHooks(&ui, &cursor);
    SVGAUI_SetHooks(&ui);
    SVGACursor_SetHooks(&cursor);
    size_t words = 4;
    for (const auto &c : commands) words += c.size();
    ring.assign(words + 1, 0);
    uint32_t at = 4;
    for (const auto &c : commands)
      for (uint32_t w : c) ring[at++] = w;
    next = at * 4;
    ring[0] = 16;
    ring[1] = (uint32_t)ring.size() * 4;
    ring[2] = next;
    SVGAUIModule *m = SVGAUI_Module();
    SVGAUI_AttachState(s);
    m->ops = svgaRemoteOps;
    m->poweredOn = true;
    m->fb = fb.data();
    m->fbSize = fb.size();
    m->fifo = ring.data();
    m->fifoSize = ring.size() * 4;
  }
  ~Bench() {
    SVGAUIModule *m = SVGAUI_Module();
    m->fb = m->fifo = nullptr;
    SVGAUI_ResetForTest();
  }
  // One pass over the commands the guest queued once: stop goes back to their start.
  void Pass() {
    ring[3] = 16;
    SVGAUIProcessFIFO(&block.state);
  }
};

struct Rect {
  uint32_t x, y, sx, sy;
};

void FIFO(benchmark::State &state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const uint32_t side = static_cast<uint32_t>(state.range(1));
  // About 4 MB of pixels a pass, spread over the frame.
  const uint32_t count = std::max<uint32_t>(4, (4u << 20) / (side * side * kBpp));
  std::vector<Rect> rects;
  std::vector<std::vector<uint32_t>> commands;
  for (uint32_t i = 0; i < count; i++) {
    const Rect r = {(i * 97) % (kW - side), (i * 61) % (kH - side), (i * 53 + 7) % (kW - side),
                    (i * 29 + 3) % (kH - side)};
    rects.push_back(r);
    const uint32_t colour = 0x00102030u + i;
    switch (kind) {
      case kFill: commands.push_back({SVGA_CMD_RECT_FILL, colour, r.x, r.y, side, side}); break;
      case kCopy:
        commands.push_back({SVGA_CMD_RECT_COPY, r.sx, r.sy, r.x, r.y, side, side});
        break;
      case kXorFill:
        commands.push_back({SVGA_CMD_RECT_ROP_FILL, colour, r.x, r.y, side, side, RASTER_ROP_XOR});
        break;
    }
  }
  Bench bench(commands);
  auto fifo = [&] { bench.Pass(); };
  auto raster = [&] {
    uint8_t *fb = bench.fb.data();
    for (uint32_t i = 0; i < count; i++) {
      const Rect &r = rects[i];
      const uint32_t colour = 0x00102030u + i;
      switch (kind) {
        case kFill: Raster_FillRect(fb, kBytesPerLine, kBpp, colour, r.x, r.y, side, side); break;
        case kCopy:
          Raster_CopyRect(fb, kBytesPerLine, kBpp, r.sx, r.sy, r.x, r.y, side, side);
          break;
        case kXorFill:
          Raster_ROPFillRect(fb, kBytesPerLine, kBpp, colour, RASTER_ROP_XOR, r.x, r.y, side, side);
          break;
      }
    }
  };
  for (auto _ : state) {
    fifo();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * side * side * kBpp));
  const auto [tf, tr] = BenchRace(fifo, raster);
  state.counters["x_raster"] = tr / tf;
  state.counters["ns_per_command_over_raster"] = (tf - tr) / count * 1e9;
  state.counters["goal_met"] = tr / tf >= 1 / 1.2;
}

BENCHMARK(FIFO)
    ->ArgNames({"kind", "side"})
    ->ArgsProduct({{kFill, kCopy, kXorFill}, {64, 512}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
