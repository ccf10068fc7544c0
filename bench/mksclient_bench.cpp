// Full-screen updates of the remote display client: 1024 x 768 frames of UI-like content
// at 16 and 32 bits per pixel, coded as the server cuts them (hextile pieces of at most
// 16284 raw bytes), written into a socket pair as the server's messages and drawn by our
// client (IPC read, decode, the shared image, puts) into a window of an Xvfb of the
// bench's own. Beside it the floor: a bare loop that decodes the same pieces with our
// codec into a shared image and puts it with XShmPutImage.
//
// Counters: updates_per_s of each row; the lines printed at the end give client / floor
// time per update for each depth (goal: at most 1.3).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_xvfb.h"
#include "display/mksclient.h"
#include "display/mksclientx.h"
#include "display/mkscore.h"
#include "display/xinfo.h"
#include "foundation/poll.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "raster/codec.h"

namespace {

constexpr int kW = 1024, kH = 768;

// --- The X server ---

BenchXvfb xvfb;

// --- The frame and its messages ---

uint32_t Rgb(int bpp, int r, int g, int b) {
  if (bpp == 16) return uint32_t(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
  return uint32_t((r << 16) | (g << 8) | b);
}

struct Frame {
  int bpp;
  std::vector<uint8_t> px;
  int Bpp() const { return bpp / 8; }
  void Fill(int x, int y, int w, int h, uint32_t v) {
    for (int r = std::max(0, y); r < std::min(kH, y + h); r++)
      for (int c = std::max(0, x); c < std::min(kW, x + w); c++)
        memcpy(&px[((size_t)r * kW + c) * Bpp()], &v, Bpp());
  }
};

// Desktop, windows with title bars, text and buttons, and icons.
Frame MakeUIFrame(int bpp) {
  Frame f{bpp, std::vector<uint8_t>((size_t)kW * kH * (bpp / 8))};
  std::mt19937 rng(7);
  f.Fill(0, 0, kW, kH, Rgb(bpp, 58, 110, 165));
  const int wins[][4] = {{40, 30, 600, 420}, {380, 200, 560, 480}, {120, 520, 300, 200}};
  for (const auto &w : wins) {
    f.Fill(w[0] - 1, w[1] - 1, w[2] + 2, w[3] + 2, Rgb(bpp, 40, 40, 40));
    f.Fill(w[0], w[1], w[2], w[3], Rgb(bpp, 212, 208, 200));
    f.Fill(w[0], w[1], w[2], 20, Rgb(bpp, 10, 36, 106));
    f.Fill(w[0] + 8, w[1] + 28, w[2] - 16, w[3] - 70, Rgb(bpp, 255, 255, 255));
    for (int line = 0; line < (w[3] - 74) / 16; line++) {
      for (int ch = 0; ch < (w[2] - 20) / 8; ch++) {
        uint32_t bits = rng();
        if (bits % 7 == 0) continue;  // a space
        for (int gy = 0; gy < 9; gy++)
          for (int gx = 0; gx < 6; gx++)
            if ((bits >> ((gy * 6 + gx) % 31)) & 1)
              f.Fill(w[0] + 10 + ch * 8 + gx, w[1] + 32 + line * 16 + gy, 1, 1, Rgb(bpp, 0, 0, 0));
      }
    }
    for (int b = 0; b < 3; b++) {
      int bx = w[0] + w[2] - 90 * (b + 1), by = w[1] + w[3] - 34;
      f.Fill(bx, by, 80, 24, Rgb(bpp, 255, 255, 255));
      f.Fill(bx + 1, by + 1, 78, 22, Rgb(bpp, 212, 208, 200));
    }
  }
  for (int i = 0; i < 8; i++) {
    for (int y = 0; y < 32; y++)
      for (int x = 0; x < 32; x++)
        f.Fill(960 + x, 40 + i * 60 + y, 1, 1, Rgb(bpp, (x * 8) & 255, (y * 8) & 255, (i * 30) & 255));
  }
  return f;
}

struct Piece {
  int x, y, w, h;
  std::vector<uint8_t> data;
};

// Pieces of at most 16284 raw bytes, as the server cuts a full-screen change.
std::vector<Piece> CodePieces(const Frame &f) {
  int pw = f.bpp == 16 ? 128 : 64, ph = 63;
  std::vector<Piece> out;
  std::vector<uint8_t> buffer(64 * 1024);
  for (int y = 0; y < kH; y += ph) {
    for (int x = 0; x < kW; x += pw) {
      int w = std::min(pw, kW - x), h = std::min(ph, kH - y);
      int32_t n = Raster_CmpRect(f.px.data(), kW * f.Bpp(), f.Bpp(), RASTER_CMP_HEXTILE, x, y, w, h,
                                 buffer.data(), buffer.size());
      out.push_back({x, y, w, h, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
    }
  }
  return out;
}

void Put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

void AppendMessage(std::vector<uint8_t> &out, int id, const std::vector<uint8_t> &payload) {
  static uint32_t seq = 1;
  QELferHeader h = {QELFER_MAGIC, (uint32_t)payload.size(), seq++, (uint16_t)id, 5, 0};
  uint8_t header[QELFER_HEADER_SIZE];
  QELfer_EncodeHeader(&h, header);
  out.insert(out.end(), header, header + QELFER_HEADER_SIZE);
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> LayoutMessage(int bpp) {
  std::vector<uint8_t> p;
  uint32_t r = bpp == 16 ? 0xF800 : 0xFF0000, g = bpp == 16 ? 0x07E0 : 0xFF00, b = bpp == 16 ? 0x1F : 0xFF;
  for (uint32_t v : {(uint32_t)kW, (uint32_t)kH, 0u, 0u, (uint32_t)(bpp == 16 ? 16 : 24), 4u,
                     (uint32_t)(kW * bpp / 8), (uint32_t)bpp, (uint32_t)kW, (uint32_t)kH, r, g, b})
    Put32(p, v);
  std::vector<uint8_t> out;
  AppendMessage(out, 329, p);
  return out;
}

// One update: every piece as a 332, then the end of the answer with its counter.
std::vector<uint8_t> UpdateMessages(const std::vector<Piece> &pieces, uint32_t counter) {
  std::vector<uint8_t> out;
  for (const Piece &pc : pieces) {
    std::vector<uint8_t> p;
    for (int v : {pc.x, pc.y, pc.w, pc.h}) Put32(p, (uint32_t)v);
    uint32_t words = (uint32_t)(pc.data.size() + 3) / 4;
    Put32(p, words);
    p.insert(p.end(), pc.data.begin(), pc.data.end());
    p.resize(p.size() + (words * 4 - pc.data.size()), 0);
    AppendMessage(out, 332, p);
  }
  std::vector<uint8_t> end;
  Put32(end, counter);
  Put32(end, 0);
  AppendMessage(out, 340, end);
  return out;
}

// --- Our client, in this process ---

int serverFd = -1;
bool clientReady;
Display *ownerDisplay;  // the "console's" connection, which owns the parent window

bool SetUpClient(const std::string &displayName, int bpp) {
  if (!clientReady) {
    IPC_Init();
    IPCThreadDesc own;
    IPC_InitThreadDesc(&own, "MKS", IPC_THREAD_MKS, IPC_ROLE_REMOTE_MKS, nullptr);
    IPC_DeclareThread(&own, true);
    Poll_Init();
    IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, MKSClient_BindMessages);
    IPCCatalog_SetProgram(IPCCATALOG_PROGRAM_DISPLAY);
    IPCCatalog_Init();
    QELfer_Init();
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    int size = 4 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    serverFd = sv[0];
    IPCConnection c = IPC_MakeConnection(sv[1]);
    IPCThreadDesc desc;
    IPC_InitThreadDesc(&desc, "ServerMKS", IPC_THREAD_MKS, IPC_ROLE_REMOTE_MKS, &c);
    MKSClient_SetServer(IPC_DeclareThread(&desc, false));
    MKS_SetProcessKind(true, true);
    clientReady = true;
  }
  MKSClient_Exit();
  XInfo_Close();
  if (ownerDisplay) XCloseDisplay(ownerDisplay);
  ownerDisplay = XOpenDisplay(displayName.c_str());
  if (!ownerDisplay) return false;
  int s = DefaultScreen(ownerDisplay);
  Window parent = XCreateSimpleWindow(ownerDisplay, RootWindow(ownerDisplay, s), 0, 0, kW, kH, 0,
                                      BlackPixel(ownerDisplay, s), BlackPixel(ownerDisplay, s));
  XMapWindow(ownerDisplay, parent);
  XSync(ownerDisplay, False);
  if (!XInfo_Open(displayName.c_str(), (uint32_t)parent, (uint32_t)parent)) return false;
  MKSClient_Init();
  std::vector<uint8_t> layout = LayoutMessage(bpp);
  if (write(serverFd, layout.data(), layout.size()) != (ssize_t)layout.size()) return false;
  while (MKSClient_State()->image.data == nullptr) Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  return true;
}

std::map<int, double> clientSeconds, floorSeconds;

void BM_ClientFullScreenUpdate(benchmark::State &state) {
  int bpp = (int)state.range(0);
  std::string name = BenchXvfb_Screen(xvfb, bpp);
  if (!SetUpClient(name, bpp)) {
    state.SkipWithError("no client");
    return;
  }
  std::vector<Piece> pieces = CodePieces(MakeUIFrame(bpp));
  uint32_t counter = 0;
  // Made once; only the counter of the closing message changes from update to update.
  std::vector<uint8_t> bytes = UpdateMessages(pieces, 0);
  size_t counterAt = bytes.size() - 8;
  // The server's side: one thread that lives as long as the row, as the server process
  // does, woken for each update (a thread started per update would time its own start).
  std::mutex mutex;
  std::condition_variable wake;
  bool go = false, stop = false;
  std::thread writer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return go || stop; });
      if (stop) return;
      go = false;
      lock.unlock();
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = write(serverFd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
      }
      lock.lock();
    }
  });
  for (auto _ : state) {
    ++counter;
    for (int i = 0; i < 4; i++) bytes[counterAt + i] = (uint8_t)(counter >> (8 * i));
    {
      std::lock_guard<std::mutex> lock(mutex);
      go = true;
    }
    wake.notify_one();
    while (MKSClient_State()->lastAnswered != counter) Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
    XSync(XInfo_Get()->display, False);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_one();
  writer.join();
  state.counters["updates_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

// The floor: decode the same pieces into a shared image, one full put, wait for it.
void BM_FloorDecodeAndShmPut(benchmark::State &state) {
  int bpp = (int)state.range(0);
  std::string name = BenchXvfb_Screen(xvfb, bpp);
  Display *d = XOpenDisplay(name.c_str());
  if (!d) {
    state.SkipWithError("no display");
    return;
  }
  int s = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, kW, kH, 0, 0, 0);
  XMapWindow(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XShmSegmentInfo shm;
  XImage *image = XShmCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap, nullptr, &shm, kW, kH);
  shm.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * kH, IPC_CREAT | 0600);
  shm.shmaddr = image->data = (char *)shmat(shm.shmid, nullptr, 0);
  shm.readOnly = True;
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  std::vector<Piece> pieces = CodePieces(MakeUIFrame(bpp));
  int Bpp = bpp / 8;
  for (auto _ : state) {
    for (const Piece &pc : pieces) {
      Raster_UncmpRect(image->data, (uint32_t)image->bytes_per_line, pc.data.data(), pc.w, Bpp,
                       RASTER_CMP_HEXTILE, pc.x, pc.y, pc.w, pc.h, pc.data.size());
    }
    XShmPutImage(d, w, gc, image, 0, 0, 0, 0, kW, kH, False);
    XSync(d, False);
  }
  state.counters["updates_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  XShmDetach(d, &shm);
  XSync(d, False);
  shmdt(shm.shmaddr);
  image->data = nullptr;
  XDestroyImage(image);
  XCloseDisplay(d);
}

BENCHMARK(BM_ClientFullScreenUpdate)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorDecodeAndShmPut)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each row's real time per iteration for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      // With repetitions, the median stands for the row.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      std::string n = r.benchmark_name();
      int bpp = n.find("/16") != std::string::npos ? 16 : 32;
      double t = r.GetAdjustedRealTime();
      if (n.find("Client") != std::string::npos) clientSeconds[bpp] = t;
      if (n.find("Floor") != std::string::npos) floorSeconds[bpp] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!BenchXvfb_Start(&xvfb)) {
    fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int bpp : {16, 32}) {
    if (clientSeconds.count(bpp) && floorSeconds.count(bpp) && floorSeconds[bpp] > 0) {
      double ratio = clientSeconds[bpp] / floorSeconds[bpp];
      printf("client/floor %d bpp: %.2f (goal at most 1.3): %s\n", bpp, ratio,
             ratio <= 1.3 ? "met" : "not met");
    }
  }
  BenchXvfb_Stop(&xvfb);
  benchmark::Shutdown();
  return 0;
}
