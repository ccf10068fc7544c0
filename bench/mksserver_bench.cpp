// The remote display server answering update requests for a 1024 x 768 x 32 guest frame
// with UI-like content that changes everywhere between updates, served with hextile to 1
// and to 10 viewers on socket pairs (a thread reads and drops what the viewers receive).
//
// Counters: updates/s (whole frames answered to every viewer), server_cpu_us (processor
// time of the server's thread per update: coding, cutting, marshalling and writing),
// vs_one_viewer (10 viewers: server time against one viewer's, from the fastest of rounds
// that alternate between the two, goal at most 3),
// vs_vnc_hextile (one viewer: libvncserver's hextile encoding of the same frame against
// our whole update, goal at least 3, the ratio the codec is held to); goal_met is 1 where
// the goal of the row holds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <rfb/rfb.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "display/mksserver.h"
#include "foundation/log.h"
#include "foundation/poll.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "ipc/ipcconnect.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kW = 1024, kH = 768, kBpp = 4;

struct Frame {
  std::vector<uint8_t> px = std::vector<uint8_t>(size_t(kW) * kH * kBpp);
  void Fill(int x, int y, int w, int h, uint32_t v) {
    for (int j = std::max(y, 0); j < std::min(y + h, kH); j++)
      for (int i = std::max(x, 0); i < std::min(x + w, kW); i++)
        memcpy(&px[(size_t(j) * kW + i) * 4], &v, 4);
  }
};

// A desktop with windows, title bars, text-like strokes and buttons; `shift` moves every
// window so that two frames differ everywhere.
Frame MakeUI(int shift, uint32_t desktop) {
  Frame f;
  std::mt19937 rng(7 + shift);
  f.Fill(0, 0, kW, kH, desktop);
  const int wins[][4] = {{40, 30, 600, 420}, {380, 200, 560, 480}, {120, 520, 300, 200}};
  for (const auto &w : wins) {
    int x = w[0] + shift, y = w[1] + shift / 2;
    f.Fill(x - 1, y - 1, w[2] + 2, w[3] + 2, 0x282828);
    f.Fill(x, y, w[2], w[3], 0xD4D0C8);
    f.Fill(x, y, w[2], 20, 0x0A246A);
    f.Fill(x + 8, y + 28, w[2] - 16, w[3] - 70, 0xFFFFFF);
    for (int row = 0; row < (w[3] - 74) / 16; row++) {
      int len = int(rng() % ((w[2] - 20) / 8));
      for (int c = 0; c < len; c++) {
        uint32_t shape = rng();
        int cx = x + 10 + c * 8, cy = y + 33 + row * 16;
        if (shape & 1) f.Fill(cx + 1, cy, 1, 9, 0);
        if (shape & 2) f.Fill(cx + 5, cy + 2, 1, 7, 0);
        if (shape & 4) f.Fill(cx + 1, cy + 4, 5, 1, 0);
      }
    }
    for (int b = 0; b < 3; b++) f.Fill(x + w[2] - 90 * (b + 1), y + w[3] - 34, 80, 24, 0x808080);
  }
  return f;
}

double ThreadCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The server in this process with its viewers on socket pairs; a thread reads the
// viewers' ends and drops the bytes.
struct Bench {
  std::vector<IPCThread *> peers;
  std::vector<int> viewerFds;
  std::vector<uint8_t> fb = std::vector<uint8_t>(size_t(kW) * kH * kBpp);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> received{0};
  std::thread reader;
  std::string root;

  explicit Bench(int viewers) {
    Log_Init(nullptr, nullptr, nullptr);
    Poll_Init();
    IPC_Reset();
    IPCThreadDesc self;
    IPC_InitThreadDesc(&self, "MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, nullptr);
    IPC_DeclareThread(&self, true);
    QELfer_Init();
    static bool added = IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, MKSServer_BindMessages);
    (void)added;
    IPCCatalog_Init();
    static const MKSServerCoreHooks hooks = {
        nullptr, nullptr, nullptr,
        nullptr, nullptr, [](const char *, const char *) { return strdup("hextile"); }};
    MKSServer_SetCoreHooks(&hooks);
    char tmpl[] = "/tmp/halvex-mksserver-bench.XXXXXX";
    root = mkdtemp(tmpl) ? tmpl : "";
    IPCConnect_SetRoot(root.c_str());
    IPCConnect_Init();
    MKSServer_Init();
    MKSServer_PowerOn();
    MKSServer_SetFBLayout(kW, kH, fb.data(), 0, 0, 24, 4, kW * kBpp, 32, 0xFF0000, 0xFF00, 0xFF);
    MKSServer_SetFBPointer(fb.data(), fb.size());
    for (int i = 0; i < viewers; i++) {
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      IPCConnection c = IPC_MakeConnection(sv[0]);
      IPCThreadDesc d;
      IPC_InitThreadDesc(&d, "mks", IPC_THREAD_MKS, IPC_ROLE_REMOTE_MKS, &c);
      IPCThread *peer = IPC_DeclareThread(&d, false);
      MKSServer_Accept(peer);
      peers.push_back(peer);
      viewerFds.push_back(sv[1]);
    }
    reader = std::thread([this] {
      std::vector<pollfd> fds;
      for (int fd : viewerFds) fds.push_back({fd, POLLIN, 0});
      std::vector<char> sink(1 << 20);
      while (!stop) {
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (pollfd &p : fds) {
          if (!(p.revents & POLLIN)) continue;
          ssize_t n = read(p.fd, sink.data(), sink.size());
          if (n > 0) received += n;
        }
      }
    });
    // The first request of each viewer, so that every later one is an update.
    for (IPCThread *peer : peers) {
      IPCThread *saved = IPC_SetCurrentCaller(peer);
      MKSServer_RequestInitial();
      IPC_SetCurrentCaller(saved);
    }
    Drain();
  }

  ~Bench() {
    stop = true;
    reader.join();
    MKSServer_PowerOff();
    MKSServer_Exit();
    IPCConnect_Exit();
    IPCConnect_SetRoot(nullptr);
    if (!root.empty()) std::filesystem::remove_all(root);
    QELfer_Exit();
    IPC_Reset();
    for (int fd : viewerFds) close(fd);
    MKSServer_SetCoreHooks(nullptr);
  }

  bool Queued() {
    for (IPCThread *p : peers) {
      int32_t m = 0;
      int64_t b = 0;
      IPC_GetWriteQueueSize(p, &m, &b);
      if (m > 0) return true;
    }
    return false;
  }
  void Drain() {
    while (Queued()) Poll_Loop(false, nullptr, POLL_CLASS_IPC);
  }

  // One update: the whole frame changed, the first `answered` viewers (all when 0) ask
  // and are answered.
  void Update(int counter, size_t answered = 0) {
    MKSServer_AddDirtyRect(0, 0, kW, kH);
    if (answered == 0) answered = peers.size();
    for (IPCThread *peer : std::vector<IPCThread *>(peers.begin(), peers.begin() + answered)) {
      IPCThread *saved = IPC_SetCurrentCaller(peer);
      MKSServer_RequestUpdate(counter, 0);
      IPC_SetCurrentCaller(saved);
    }
    Drain();
  }
};

const Frame &FrameAt(int i) {
  static const Frame frames[2] = {MakeUI(0, 0x3A6EA5), MakeUI(24, 0x2F5F8F)};
  return frames[i & 1];
}

// libvncserver's hextile encoder on one whole frame, its output to /dev/null.
double VncHextileSeconds(const Frame &frame) {
  static char name[] = "mksserver_bench";
  char *argv[] = {name, nullptr};
  int argc = 1;
  rfbLogEnable(0);
  rfbScreenInfoPtr screen = rfbGetScreen(&argc, argv, kW, kH, 8, 3, kBpp);
  screen->frameBuffer = reinterpret_cast<char *>(const_cast<uint8_t *>(frame.px.data()));
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  rfbClientPtr client = rfbNewClient(screen, fds[0]);
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(devNull, fds[0]);
  close(devNull);
  close(fds[1]);
  double best = 1e9;
  for (int i = 0; i < 20; i++) {
    auto start = std::chrono::steady_clock::now();
    rfbSendRectEncodingHextile(client, 0, 0, kW, kH);
    rfbSendUpdateBuf(client);
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void BM_ServeUpdates(benchmark::State &state) {
  const int viewers = int(state.range(0));
  Bench bench(viewers);
  double cpu = 0, bestCPU = 1e9;
  int counter = 0;
  const int64_t receivedBefore = bench.received;
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(bench.fb.data(), FrameAt(counter).px.data(), bench.fb.size());
    state.ResumeTiming();
    double start = ThreadCPUSeconds();
    bench.Update(counter++);
    double used = ThreadCPUSeconds() - start;
    cpu += used;
    bestCPU = std::min(bestCPU, used);
  }
  const double perUpdate = cpu / double(std::max<int64_t>(state.iterations(), 1));
  state.counters["updates/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["server_cpu_us"] = perUpdate * 1e6;
  // What one viewer received per update (all viewers receive the same).
  state.counters["bytes_per_viewer"] = double(bench.received - receivedBefore) /
                                       double(std::max<int64_t>(state.iterations(), 1)) / viewers;
  if (MKSServer_ConnectionCount() != viewers) state.SkipWithError("a viewer was closed");
  if (viewers == 1) {
    double ratio = VncHextileSeconds(FrameAt(0)) / bestCPU;
    state.counters["vs_vnc_hextile"] = ratio;
    state.counters["goal_met"] = ratio >= 3.0;
  } else {
    // The ratio from the fastest of many rounds that alternate between answering one
    // viewer and all of them, so that other load on the machine stays out of it.
    double bestOne = 1e9, bestAll = 1e9;
    for (int round = 0; round < 40; round++) {
      for (size_t answered : {size_t(1), size_t(0)}) {
        memcpy(bench.fb.data(), FrameAt(counter).px.data(), bench.fb.size());
        double start = ThreadCPUSeconds();
        bench.Update(counter++, answered);
        double used = ThreadCPUSeconds() - start;
        double &best = answered == 1 ? bestOne : bestAll;
        best = std::min(best, used);
      }
    }
    double ratio = bestAll / bestOne;
    state.counters["vs_one_viewer"] = ratio;
    state.counters["goal_met"] = ratio <= 3.0;
  }
}
BENCHMARK(BM_ServeUpdates)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
