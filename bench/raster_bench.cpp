// Raster fills, copies and depth conversions on a 1920 x 1080 frame against the limit
// (memset, memmove) and against pixman. Each benchmark also times its references with the
// same best-of-N clock and reports the ratios as counters (x_<peer> = peer time / our
// time, so above 1 is faster than the peer) with goal_met = 1 when the goal holds.
//
// Goals: fill >= 0.95x memset and copy (overlapping too) >= 0.95x memmove, both ahead of
// pixman; XOR fill >= 0.8x memset; every conversion pair >= 2x pixman.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raster/convert.h"
#include "raster/rop.h"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

// A frame of whole 32-bit words (pixman addresses its bits as words).
struct Frame {
  std::vector<uint32_t> words;
  uint32_t bytesPerLine;
  Frame(uint32_t bytesPerLine, uint32_t rows) : words((size_t{bytesPerLine} * rows + 3) / 4, 0x5A5A5A5A), bytesPerLine(bytesPerLine) {}
  uint8_t *bytes() { return reinterpret_cast<uint8_t *>(words.data()); }
  int stride() const { return static_cast<int>(bytesPerLine / 4); }
};

// Times each function in turn for a number of rounds and keeps each one's best time:
// interleaving keeps a burst of load on the machine from falling on one side only. Each
// timed run follows an untimed one of the same function, so it finds the caches as it
// leaves them itself rather than as its rival did.
template <class... F>
std::array<double, sizeof...(F)> Race(F &&...f) {
  std::array<double, sizeof...(F)> best;
  best.fill(1e9);
  auto once = [](auto &fn) {
    fn();
    benchmark::ClobberMemory();
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int round = 0; round < 25; round++) {
    size_t i = 0;
    ((best[i] = std::min(best[i], once(f)), i++), ...);
  }
  return best;
}

template <class F>
void RunOurs(benchmark::State &state, F &&ours, size_t bytes) {
  for (auto _ : state) {
    ours();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void Fill(benchmark::State &state) {
  const int bpp = static_cast<int>(state.range(0));
  Frame f(kW * bpp, kH);
  const uint32_t pixel = bpp == 2 ? 0x1234 : 0x00123456;
  auto ours = [&] { Raster_FillRect(f.bytes(), f.bytesPerLine, bpp, pixel, 0, 0, kW, kH); };
  auto limit = [&] { memset(f.bytes(), 0x34, size_t{f.bytesPerLine} * kH); };
  auto pixman = [&] { pixman_fill(f.words.data(), f.stride(), 8 * bpp, 0, 0, kW, kH, pixel); };
  RunOurs(state, ours, size_t{f.bytesPerLine} * kH);
  const auto [t, tm, tp] = Race(ours, limit, pixman);
  state.counters["x_memset"] = tm / t;
  state.counters["x_pixman"] = tp / t;
  state.counters["goal_met"] = tm / t >= 0.95 && tp / t > 1.0;
}

// Whole-screen copy to a second screen below (disjoint): pixman_blt serves only this.
void Copy(benchmark::State &state) {
  const int bpp = static_cast<int>(state.range(0));
  Frame f(kW * bpp, 2 * kH);
  auto ours = [&] { Raster_CopyRect(f.bytes(), f.bytesPerLine, bpp, 0, 0, 0, kH, kW, kH); };
  auto limit = [&] { memmove(f.bytes() + size_t{f.bytesPerLine} * kH, f.bytes(), size_t{f.bytesPerLine} * kH); };
  auto pixman = [&] {
    pixman_blt(f.words.data(), f.words.data(), f.stride(), f.stride(), 8 * bpp, 8 * bpp, 0, 0, 0, kH, kW, kH);
  };
  RunOurs(state, ours, size_t{f.bytesPerLine} * kH);
  const auto [t, tm, tp] = Race(ours, limit, pixman);
  state.counters["x_memmove"] = tm / t;
  state.counters["x_pixman"] = tp / t;
  state.counters["goal_met"] = tm / t >= 0.95 && tp / t > 1.0;
}

// Overlapping scrolls of a whole screen: up and down by 16 rows, where whole lines move as
// one span and the limit is one memmove; left and right by 8 pixels, where the rows are
// not one span and the limit is one memmove a row.
void Scroll(benchmark::State &state) {
  const int bpp = static_cast<int>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  Frame f(kW * bpp, kH + 16);
  const size_t bpl = f.bytesPerLine;
  uint8_t *b = f.bytes();
  auto ours = [&] {
    if (kind == 0) Raster_CopyRect(b, bpl, bpp, 0, 16, 0, 0, kW, kH);
    if (kind == 1) Raster_CopyRect(b, bpl, bpp, 0, 0, 0, 16, kW, kH);
    if (kind == 2) Raster_CopyRect(b, bpl, bpp, 8, 0, 0, 0, kW - 8, kH);
    if (kind == 3) Raster_CopyRect(b, bpl, bpp, 0, 0, 8, 0, kW - 8, kH);
  };
  auto limit = [&] {
    if (kind == 0) memmove(b, b + 16 * bpl, bpl * kH);
    if (kind == 1) memmove(b + 16 * bpl, b, bpl * kH);
    for (size_t y = 0; kind >= 2 && y < kH; y++)
      memmove(b + y * bpl + (kind == 3 ? 8 * bpp : 0), b + y * bpl + (kind == 2 ? 8 * bpp : 0), (kW - 8) * bpp);
  };
  RunOurs(state, ours, bpl * kH);
  const auto [t, tm] = Race(ours, limit);
  state.counters["x_memmove"] = tm / t;
  state.counters["goal_met"] = tm / t >= 0.95;
}

void XorFill(benchmark::State &state) {
  const int bpp = static_cast<int>(state.range(0));
  Frame f(kW * bpp, kH);
  const uint32_t pixel = bpp == 2 ? 0x1234 : 0x00123456;
  auto ours = [&] { Raster_ROPFillRect(f.bytes(), f.bytesPerLine, bpp, pixel, RASTER_ROP_XOR, 0, 0, kW, kH); };
  auto limit = [&] { memset(f.bytes(), 0x34, size_t{f.bytesPerLine} * kH); };
  auto naive = [&] {
    uint8_t *p = f.bytes();
    for (uint32_t i = 0; i < kW * kH; i++, p += bpp) {
      uint32_t v = 0;
      memcpy(&v, p, bpp);
      v ^= pixel;
      memcpy(p, &v, bpp);
    }
  };
  RunOurs(state, ours, size_t{f.bytesPerLine} * kH);
  const auto [t, tm, tn] = Race(ours, limit, naive);
  state.counters["x_memset"] = tm / t;
  state.counters["x_naive"] = tn / t;
  state.counters["goal_met"] = tm / t >= 0.8;
}

struct Depth {
  int depth, bytes;
  pixman_format_code_t format;
};
constexpr Depth kDepths[] = {
    {15, 2, PIXMAN_x1r5g5b5}, {16, 2, PIXMAN_r5g6b5}, {24, 3, PIXMAN_r8g8b8}, {32, 4, PIXMAN_x8r8g8b8}};

void Convert(benchmark::State &state) {
  const Depth &from = kDepths[state.range(0)], &to = kDepths[state.range(1)];
  // Lines padded to whole words, as pixman needs.
  Frame src((kW * from.bytes + 3) & ~3u, kH), dst((kW * to.bytes + 3) & ~3u, kH);
  for (size_t i = 0; i < src.words.size(); i++) src.words[i] = static_cast<uint32_t>(i * 2654435761u);
  pixman_image_t *ps = pixman_image_create_bits(from.format, kW, kH, src.words.data(), src.bytesPerLine);
  pixman_image_t *pd = pixman_image_create_bits(to.format, kW, kH, dst.words.data(), dst.bytesPerLine);
  auto ours = [&] {
    Raster_ConvertRect(dst.bytes(), dst.bytesPerLine, to.depth, src.bytes(), src.bytesPerLine, from.depth, false,
                       nullptr, 0, 0, 0, 0, kW, kH);
  };
  auto pixman = [&] { pixman_image_composite32(PIXMAN_OP_SRC, ps, nullptr, pd, 0, 0, 0, 0, 0, 0, kW, kH); };
  RunOurs(state, ours, size_t{kW} * kH * from.bytes);
  const auto [t, tp] = Race(ours, pixman);
  state.counters["x_pixman"] = tp / t;
  state.counters["goal_met"] = tp / t >= 2.0;
  pixman_image_unref(ps);
  pixman_image_unref(pd);
}

BENCHMARK(Fill)->ArgName("Bpp")->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(Copy)->ArgName("Bpp")->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(Scroll)->ArgNames({"Bpp", "up_down_left_right"})->ArgsProduct({{2, 4}, {0, 1, 2, 3}})->Unit(benchmark::kMicrosecond);
BENCHMARK(XorFill)->ArgName("Bpp")->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(Convert)
    ->ArgNames({"from15_16_24_32", "to"})
    ->Apply([](benchmark::internal::Benchmark *b) {
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
          if (i != j) b->Args({i, j});
    })
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
