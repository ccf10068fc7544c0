// Raster fills, copies and depth conversions on a 1920 x 1080 frame against the limit
// (memset, memmove) and against pixman. Each benchmark also times its references with the
// same best-of-N clock and reports the ratios as counters (x_<peer> = peer time / our
// time, so above 1 is faster than the peer) with goal_met = 1 when the goal holds.
//
// Goals: fill >= 0.95x memset and copy (overlapping too) >= 0.95x memmove, both ahead of
// pixman; XOR fill >= 0.8x memset on page-aligned frames; every conversion pair >= 2x pixman;
// a rectangle-list addition takes at most pixman's region union of the same rectangle;
// pseudo colour >= 2x pixman and >= 0.5x the memcpy of the destination.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_race.h"
#include "raster/convert.h"
#include "raster/rectlist.h"
#include "raster/rop.h"
#include "raster/tile.h"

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
  const auto [t, tm, tp] = BenchRace(ours, limit, pixman);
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
  const auto [t, tm, tp] = BenchRace(ours, limit, pixman);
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
  const auto [t, tm] = BenchRace(ours, limit);
  state.counters["x_memmove"] = tm / t;
  state.counters["goal_met"] = tm / t >= 0.95;
}

// A real frame buffer starts on a page; a heap vector starts 16 bytes past one, which
// splits every 32-byte access of a row across two cache lines.
struct PageFrame {
  uint8_t *base;
  uint32_t bytesPerLine;
  PageFrame(uint32_t bytesPerLine, uint32_t rows)
      : base(static_cast<uint8_t *>(std::aligned_alloc(4096, (size_t{bytesPerLine} * rows + 4095) & ~size_t{4095}))),
        bytesPerLine(bytesPerLine) {
    memset(base, 0x5A, size_t{bytesPerLine} * rows);
  }
  ~PageFrame() { std::free(base); }
  uint8_t *bytes() { return base; }
};

void XorFill(benchmark::State &state) {
  const int bpp = static_cast<int>(state.range(0));
  PageFrame f(kW * bpp, kH);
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
  const auto [t, tm, tn] = BenchRace(ours, limit, naive);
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
  const auto [t, tp] = BenchRace(ours, pixman);
  state.counters["x_pixman"] = tp / t;
  state.counters["goal_met"] = tp / t >= 2.0;
  pixman_image_unref(ps);
  pixman_image_unref(pd);
}

// Sequences of additions that a flush ends: each sequence starts on a cleared list (an empty
// region for pixman) and times every addition of it.
using RectSeq = std::vector<UpdateRect>;

// 16 rectangles of up to 64 x 64 anywhere on the screen: most such sequences outgrow the
// banded list and end as its bounding box.
std::vector<RectSeq> ScatteredSequences() {
  std::mt19937 rng(27);
  std::vector<RectSeq> seqs(512);
  for (RectSeq &seq : seqs)
    for (int i = 0; i < 16; i++)
      seq.push_back({static_cast<int32_t>(rng() % (kW - 64)), static_cast<int32_t>(rng() % (kH - 64)),
                     static_cast<int32_t>(1 + rng() % 64), static_cast<int32_t>(1 + rng() % 64)});
  return seqs;
}

// A line of typing: each key draws its 8 x 16 glyph cell and moves a 2-pixel cursor to the
// next cell; a sequence is the 16 additions of 8 keys, starting anywhere on a text line.
std::vector<RectSeq> TypingSequences() {
  std::mt19937 rng(28);
  std::vector<RectSeq> seqs(512);
  for (RectSeq &seq : seqs) {
    const int32_t x0 = static_cast<int32_t>(rng() % 200) * 8, y = static_cast<int32_t>(rng() % 60) * 16;
    for (int k = 0; k < 8; k++) {
      seq.push_back({x0 + 8 * k, y, 8, 16});
      seq.push_back({x0 + 8 * (k + 1), y, 2, 16});
    }
  }
  return seqs;
}

void RectListUnion(benchmark::State &state) {
  const std::vector<RectSeq> seqs = state.range(0) == 0 ? ScatteredSequences() : TypingSequences();
  size_t adds = 0;
  for (const RectSeq &seq : seqs) adds += seq.size();
  int64_t sink = 0;
  auto ours = [&] {
    RectList list;
    for (const RectSeq &seq : seqs) {
      RectList_Clear(&list);
      for (const UpdateRect &r : seq) sink += RectList_Add(&list, r.x, r.y, r.width, r.height);
    }
    benchmark::DoNotOptimize(sink);
  };
  auto pixman = [&] {
    pixman_region32_t region;
    for (const RectSeq &seq : seqs) {
      pixman_region32_init(&region);
      for (const UpdateRect &r : seq) pixman_region32_union_rect(&region, &region, r.x, r.y, r.width, r.height);
      sink += pixman_region32_n_rects(&region);
      pixman_region32_fini(&region);
    }
    benchmark::DoNotOptimize(sink);
  };
  RunOurs(state, ours, 0);
  const auto [t, tp] = BenchRace(ours, pixman);
  state.counters["ns_per_add"] = t * 1e9 / static_cast<double>(adds);
  state.counters["pixman_ns_per_add"] = tp * 1e9 / static_cast<double>(adds);
  state.counters["x_pixman"] = tp / t;
  state.counters["goal_met"] = tp / t >= 1.0;
}

// 8-bit pseudo colour through a palette, against pixman's indexed source and against the
// memcpy of the destination's bytes (goal: 2x pixman and 0.5x that memcpy).
void ConvertPseudo(benchmark::State &state) {
  const Depth &to = kDepths[state.range(0)];
  Frame src(kW, kH), dst((kW * to.bytes + 3) & ~3u, kH), copy((kW * to.bytes + 3) & ~3u, kH);
  for (size_t i = 0; i < src.words.size(); i++) src.words[i] = static_cast<uint32_t>(i * 2654435761u);
  static pixman_indexed_t indexed;
  uint32_t palette[256];
  for (uint32_t i = 0; i < 256; i++) palette[i] = indexed.rgba[i] = (i * 0x9E3779B9u) & 0xFFFFFF;
  pixman_image_t *ps = pixman_image_create_bits(PIXMAN_c8, kW, kH, src.words.data(), src.bytesPerLine);
  pixman_image_set_indexed(ps, &indexed);
  pixman_image_t *pd = pixman_image_create_bits(to.format, kW, kH, dst.words.data(), dst.bytesPerLine);
  auto ours = [&] {
    Raster_ConvertRect(dst.bytes(), dst.bytesPerLine, to.depth, src.bytes(), src.bytesPerLine, 8, true, palette, 0,
                       0, 0, 0, kW, kH);
  };
  auto pixman = [&] { pixman_image_composite32(PIXMAN_OP_SRC, ps, nullptr, pd, 0, 0, 0, 0, 0, 0, kW, kH); };
  auto limit = [&] { memcpy(copy.bytes(), dst.bytes(), size_t{dst.bytesPerLine} * kH); };
  RunOurs(state, ours, size_t{kW} * kH);
  const auto [t, tp, tm] = BenchRace(ours, pixman, limit);
  state.counters["x_pixman"] = tp / t;
  state.counters["x_memcpy"] = tm / t;
  state.counters["goal_met"] = tp / t >= 2.0 && tm / t >= 0.5;
  pixman_image_unref(ps);
  pixman_image_unref(pd);
}

// A whole screen covered by a small tile, against pixman's normal repeat of the same tile
// (goal: at least pixman's speed at every pixel size and tile size).
void Tile(benchmark::State &state) {
  const int bpp = static_cast<int>(state.range(0));
  const uint32_t side = static_cast<uint32_t>(state.range(1));
  constexpr pixman_format_code_t kFormats[] = {PIXMAN_a8, PIXMAN_r5g6b5, PIXMAN_r8g8b8, PIXMAN_a8r8g8b8};
  Frame tile((side * bpp + 3) & ~3u, side), f((kW * bpp + 3) & ~3u, kH);
  for (size_t i = 0; i < tile.words.size(); i++) tile.words[i] = static_cast<uint32_t>(i * 2654435761u);
  pixman_image_t *pt = pixman_image_create_bits(kFormats[bpp - 1], side, side, tile.words.data(), tile.bytesPerLine);
  pixman_image_set_repeat(pt, PIXMAN_REPEAT_NORMAL);
  pixman_image_t *pd = pixman_image_create_bits(kFormats[bpp - 1], kW, kH, f.words.data(), f.bytesPerLine);
  auto ours = [&] {
    Raster_TileRect(f.bytes(), f.bytesPerLine, tile.bytes(), tile.bytesPerLine, bpp, 3, 5, side, side, 0, 0, kW, kH);
  };
  auto pixman = [&] { pixman_image_composite32(PIXMAN_OP_SRC, pt, nullptr, pd, 3, 5, 0, 0, 0, 0, kW, kH); };
  RunOurs(state, ours, size_t{kW} * kH * bpp);
  const auto [t, tp] = BenchRace(ours, pixman);
  state.counters["x_pixman"] = tp / t;
  state.counters["goal_met"] = tp / t >= 1.0;
  pixman_image_unref(pt);
  pixman_image_unref(pd);
}

BENCHMARK(Tile)->ArgNames({"Bpp", "side"})->ArgsProduct({{1, 2, 3, 4}, {8, 16, 64}})->Unit(benchmark::kMicrosecond);
BENCHMARK(ConvertPseudo)->ArgName("to15_16_24_32")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(RectListUnion)->ArgName("scattered_typing")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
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
