// Rectangle codecs on whole 1024 x 768 frames at 2 and 4 bytes per pixel, beside the
// hextile and RRE encoders of libvncserver and memcpy of the same frame.
//
// Counters: Mpix/s, bytes (the coded stream), and the ratios that the codecs are held to:
// vs_vnc_hextile (our hextile encoder against libvncserver's, goal at least 3) and
// vs_memcpy (our run-length and hextile decoders against memcpy, goal at least 0.5 on the
// solid, text, varied text and UI frames); goal_met is 1 where the goal of the row holds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rfb/rfb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "raster/codec.h"

namespace {

constexpr int kW = 1024;
constexpr int kH = 768;
constexpr double kPixels = double(kW) * kH;

enum Content { kSolid, kText, kUI, kGradient, kNoise, kTextVaried, kContentCount };
const char *const kContentNames[] = {"solid", "text", "ui", "gradient", "noise", "text_varied"};

uint32_t Rgb(int bpp, int r, int g, int b) {
  if (bpp == 2) return uint32_t(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
  return uint32_t((r << 16) | (g << 8) | b);
}

struct Frame {
  int bpp;
  std::vector<uint8_t> px;
  void Set(int x, int y, uint32_t v) { memcpy(&px[(size_t(y) * kW + x) * bpp], &v, bpp); }
  void Fill(int x, int y, int w, int h, uint32_t v) {
    for (int j = y; j < y + h && j < kH; j++)
      for (int i = x; i < x + w && i < kW; i++) Set(i, j, v);
  }
};

// Glyph-like strokes in cells of 8 x 16: a few vertical and horizontal bars per character.
void DrawText(Frame *f, std::mt19937 *rng, int x0, int y0, int cols, int rows, uint32_t ink) {
  for (int row = 0; row < rows; row++) {
    int len = int((*rng)() % cols);
    for (int c = 0; c < len; c++) {
      if ((*rng)() % 6 == 0) continue;
      int cx = x0 + c * 8, cy = y0 + row * 16 + 3;
      uint32_t shape = (*rng)();
      if (shape & 1) f->Fill(cx + 1, cy, 1, 9, ink);
      if (shape & 2) f->Fill(cx + 5, cy + 2, 1, 7, ink);
      if (shape & 4) f->Fill(cx + 1, cy + 4, 5, 1, ink);
      if (shape & 8) f->Fill(cx + 1, cy + 8, 5, 1, ink);
      if (shape & 16) f->Fill(cx + 2, cy + 2, 3, 1, ink);
    }
  }
}

// Text whose strokes differ in place and length from glyph to glyph, as a real font's do:
// the run lengths of a row no longer repeat, so the decoder's branches cannot learn them.
void DrawVariedText(Frame *f, std::mt19937 *rng, int cols, int rows, uint32_t ink) {
  for (int row = 0; row < rows; row++) {
    int len = int((*rng)() % cols);
    for (int c = 0; c < len; c++) {
      if ((*rng)() % 6 == 0) continue;
      const int cx = c * 8, cy = row * 16 + 2;
      const int strokes = 1 + int((*rng)() % 4);
      for (int s = 0; s < strokes; s++) {
        const uint32_t r = (*rng)();
        if (r & 1) f->Fill(cx + int(r >> 1 & 7) % 7, cy + int(r >> 4 & 7), 1, 2 + int(r >> 7 & 7), ink);
        else f->Fill(cx + int(r >> 1 & 3), cy + int(r >> 3 & 15) % 12, 1 + int(r >> 7 & 3) + int(r >> 9 & 1), 1, ink);
      }
    }
  }
}

Frame MakeFrame(Content c, int bpp) {
  Frame f{bpp, std::vector<uint8_t>(size_t(kW) * kH * bpp)};
  std::mt19937 rng(42);
  switch (c) {
    case kSolid: f.Fill(0, 0, kW, kH, Rgb(bpp, 58, 110, 165)); break;
    case kText:
      f.Fill(0, 0, kW, kH, Rgb(bpp, 255, 255, 255));
      DrawText(&f, &rng, 0, 0, kW / 8, kH / 16, Rgb(bpp, 0, 0, 0));
      break;
    case kUI: {
      f.Fill(0, 0, kW, kH, Rgb(bpp, 58, 110, 165));
      const int wins[][4] = {{40, 30, 600, 420}, {380, 200, 560, 480}, {120, 520, 300, 200}};
      for (const auto &w : wins) {
        f.Fill(w[0] - 1, w[1] - 1, w[2] + 2, w[3] + 2, Rgb(bpp, 40, 40, 40));
        f.Fill(w[0], w[1], w[2], w[3], Rgb(bpp, 212, 208, 200));
        f.Fill(w[0], w[1], w[2], 20, Rgb(bpp, 10, 36, 106));
        DrawText(&f, &rng, w[0] + 4, w[1] + 2, 20, 1, Rgb(bpp, 255, 255, 255));
        f.Fill(w[0] + 8, w[1] + 28, w[2] - 16, w[3] - 70, Rgb(bpp, 255, 255, 255));
        DrawText(&f, &rng, w[0] + 10, w[1] + 30, (w[2] - 20) / 8, (w[3] - 74) / 16, Rgb(bpp, 0, 0, 0));
        for (int b = 0; b < 3; b++) {
          int bx = w[0] + w[2] - 90 * (b + 1), by = w[1] + w[3] - 34;
          f.Fill(bx, by, 80, 24, Rgb(bpp, 255, 255, 255));
          f.Fill(bx + 1, by + 1, 79, 23, Rgb(bpp, 128, 128, 128));
          f.Fill(bx + 1, by + 1, 78, 22, Rgb(bpp, 212, 208, 200));
        }
      }
      // Icons: small many-coloured squares on the desktop.
      for (int i = 0; i < 8; i++)
        for (int y = 0; y < 32; y++)
          for (int x = 0; x < 32; x++) f.Set(960 + x, 20 + i * 48 + y, Rgb(bpp, x * 8, y * 8, (x ^ y) * 8));
      break;
    }
    case kTextVaried:
      f.Fill(0, 0, kW, kH, Rgb(bpp, 255, 255, 255));
      DrawVariedText(&f, &rng, kW / 8, kH / 16, Rgb(bpp, 0, 0, 0));
      break;
    case kGradient:
      for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) f.Set(x, y, Rgb(bpp, x * 255 / kW, y * 255 / kH, 128));
      break;
    default:
      for (uint8_t &b : f.px) b = uint8_t(rng());
      break;
  }
  return f;
}

const Frame &CachedFrame(Content c, int bpp) {
  static std::map<std::pair<int, int>, Frame> frames;
  auto key = std::make_pair(int(c), bpp);
  auto it = frames.find(key);
  if (it == frames.end()) it = frames.emplace(key, MakeFrame(c, bpp)).first;
  return it->second;
}

size_t Room(int bpp) { return size_t(kW) * kH * bpp + size_t(kW) * kH / 64 + 4096; }

// How many times faster ours runs than the reference, timed outside Google Benchmark so
// that the ratio can be a counter: the two alternate frame by frame and the fastest frame
// of each counts, which keeps other load on the machine out of the ratio.
template <typename Ours, typename Reference>
double SpeedRatio(Ours ours, Reference reference) {
  using Clock = std::chrono::steady_clock;
  auto time = [](auto &fn) {
    auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double bestOurs = 1e9, bestReference = 1e9, total = 0;
  for (int round = 0; round < 400 && (round < 8 || total < 0.5); round++) {
    double a = time(ours), b = time(reference);
    bestOurs = std::min(bestOurs, a);
    bestReference = std::min(bestReference, b);
    total += a + b;
  }
  return bestReference / bestOurs;
}

// libvncserver's encoders need a client record; its output goes to /dev/null, so what is
// measured is their coding and buffering, not a socket.
struct VncPeer {
  rfbScreenInfoPtr screen = nullptr;
  rfbClientPtr client = nullptr;

  VncPeer(int bpp, const Frame &frame) {
    static char name[] = "codec_bench";
    char *argv[] = {name, nullptr};
    int argc = 1;
    rfbLogEnable(0);
    screen = rfbGetScreen(&argc, argv, kW, kH, bpp == 2 ? 5 : 8, 3, bpp);
    screen->frameBuffer = reinterpret_cast<char *>(const_cast<uint8_t *>(frame.px.data()));
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    client = rfbNewClient(screen, fds[0]);
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devNull, fds[0]);
    close(devNull);
    close(fds[1]);
  }

  // Bytes that the encoder sent for the frame.
  int Encode(rfbBool (*encoder)(rfbClientPtr, int, int, int, int)) {
    int before = rfbStatGetSentBytes(client);
    encoder(client, 0, 0, kW, kH);
    rfbSendUpdateBuf(client);
    return rfbStatGetSentBytes(client) - before;
  }
};

VncPeer &CachedPeer(Content c, int bpp) {
  static std::map<std::pair<int, int>, VncPeer *> peers;
  auto key = std::make_pair(int(c), bpp);
  auto it = peers.find(key);
  if (it == peers.end()) it = peers.emplace(key, new VncPeer(bpp, CachedFrame(c, bpp))).first;
  return *it->second;
}

// memcpy of a frame of the same size: the limit that the decoders are held to.
struct FrameCopy {
  std::vector<uint8_t> src, dst;
  explicit FrameCopy(int bpp) : src(size_t(kW) * kH * bpp, 1), dst(src.size()) {}
  void operator()() {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
};

void SetRate(benchmark::State &state, double bytes) {
  state.counters["Mpix/s"] = benchmark::Counter(kPixels * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
  state.counters["bytes"] = bytes;
}

void BM_Encode(benchmark::State &state, int method, Content content, int bpp) {
  const Frame &f = CachedFrame(content, bpp);
  std::vector<uint8_t> out(Room(bpp));
  int32_t n = 0;
  for (auto _ : state) {
    n = Raster_CmpRect(f.px.data(), kW * bpp, bpp, method, 0, 0, kW, kH, out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  if (n < 0) state.SkipWithError("encoder failed");
  SetRate(state, n);
  if (method == RASTER_CMP_HEXTILE) {
    VncPeer &peer = CachedPeer(content, bpp);
    double ratio = SpeedRatio(
        [&] {
          benchmark::DoNotOptimize(Raster_CmpRect(f.px.data(), kW * bpp, bpp, method, 0, 0, kW, kH, out.data(),
                                                  out.size()));
        },
        [&] { peer.Encode(rfbSendRectEncodingHextile); });
    state.counters["vs_vnc_hextile"] = ratio;
    state.counters["goal_met"] = ratio >= 3.0;
  }
}

void BM_Decode(benchmark::State &state, int method, Content content, int bpp) {
  const Frame &f = CachedFrame(content, bpp);
  std::vector<uint8_t> stream(Room(bpp));
  int32_t n = Raster_CmpRect(f.px.data(), kW * bpp, bpp, method, 0, 0, kW, kH, stream.data(), stream.size());
  if (n < 0) {
    state.SkipWithError("encoder failed");
    return;
  }
  stream.resize(n);
  std::vector<uint8_t> dst(f.px.size());
  auto decode = [&] {
    int32_t r = Raster_UncmpRect(dst.data(), kW * bpp, stream.data(), kW, bpp, method, 0, 0, kW, kH, stream.size());
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  };
  for (auto _ : state) decode();
  if (dst != f.px) state.SkipWithError("decoded frame differs");
  SetRate(state, n);
  if (method != RASTER_CMP_RAW) {
    FrameCopy copy(bpp);
    double ratio = SpeedRatio(decode, copy);
    state.counters["vs_memcpy"] = ratio;
    if (content == kSolid || content == kText || content == kUI || content == kTextVaried)
      state.counters["goal_met"] = ratio >= 0.5;
  }
}

void BM_VncEncode(benchmark::State &state, rfbBool (*encoder)(rfbClientPtr, int, int, int, int), Content content,
                  int bpp) {
  VncPeer &peer = CachedPeer(content, bpp);
  if (!peer.client) {
    state.SkipWithError("no libvncserver client");
    return;
  }
  int bytes = 0;
  for (auto _ : state) bytes = peer.Encode(encoder);
  SetRate(state, bytes);
}

void BM_Memcpy(benchmark::State &state, int bpp) {
  FrameCopy copy(bpp);
  for (auto _ : state) copy();
  SetRate(state, double(copy.src.size()));
}

const char *const kMethodNames[] = {"raw", "rle", "hextile"};

void Register() {
  for (int bpp : {2, 4}) {
    benchmark::RegisterBenchmark(("memcpy/bpp" + std::to_string(bpp)).c_str(), BM_Memcpy, bpp);
    for (int c = 0; c < kContentCount; c++) {
      Content content = Content(c);
      std::string suffix = std::string("/") + kContentNames[c] + "/bpp" + std::to_string(bpp);
      for (int m = 0; m < 3; m++) {
        benchmark::RegisterBenchmark((std::string("encode/") + kMethodNames[m] + suffix).c_str(), BM_Encode, m,
                                     content, bpp);
        benchmark::RegisterBenchmark((std::string("decode/") + kMethodNames[m] + suffix).c_str(), BM_Decode, m,
                                     content, bpp);
      }
      benchmark::RegisterBenchmark(("vnc_hextile_encode" + suffix).c_str(), BM_VncEncode, rfbSendRectEncodingHextile,
                                   content, bpp);
      benchmark::RegisterBenchmark(("vnc_rre_encode" + suffix).c_str(), BM_VncEncode, rfbSendRectEncodingRRE,
                                   content, bpp);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
