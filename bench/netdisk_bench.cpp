// Network disk reads of 64 KiB through the client and the stand-in disk server of
// tests/peers/ndp_server.py on loopback, beside a bare socket loop that sends the same
// read requests and receives the same bytes (the floor):
//   Sequential / Random: the client without its cache; ratio = ours per floor, in
//     throughput.
//   SequentialCached / RandomCached: the client with its cache warm (the disk fits it);
//     goal: at least 0.5x the floor.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/disk.h"
#include "disklib/netdisk.h"

namespace {

// Starts a disk server as a child process and times the same batch of 64 KiB reads through a
// NetDisk node and through a hand-written socket client. Reads drives all four rows: it starts the
// server once, sets the cache switch before opening the disk, warms the cache if asked, then times
// both clients back to back in each iteration. Their summed times give the throughputs and the
// ratio.
constexpr uint32_t kCapacity = 4096;  // 2 MiB: as much as the cache holds
constexpr uint32_t kChunkSectors = 128;  // 64 KiB
constexpr int kBatch = 64;

bool cacheOn = false;
bool BenchConfig(bool defaultValue, const char *key) {
  if (strcmp(key, "disk.enableNetdisk") == 0) return true;
  if (strcmp(key, "disk.netdiskCache") == 0) return cacheOn;
  return defaultValue;
}
constexpr DiskHooks kHooks = {BenchConfig};

// Binds to loopback only. Port 0 lets the kernel pick a free port, and -1 means the port could not
// be bound or listened on.
int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Owns the server process. The clients need two neighbouring ports, so Start takes a free port and
// tries the next one up, beginning again with a new pair if that is taken. 65535 has no neighbour
// and is skipped.
struct Server {
  pid_t pid = -1;
  int port = 0;
  bool Start() {
    int fds[2] = {-1, -1};
    for (int attempt = 0; attempt < 50 && fds[1] < 0; attempt++) {
      if (fds[0] >= 0) close(fds[0]);
      fds[0] = Listen(0);
      struct sockaddr_in sa;
      socklen_t len = sizeof sa;
      getsockname(fds[0], reinterpret_cast<struct sockaddr *>(&sa), &len);
      port = ntohs(sa.sin_port);
      if (port < 65535) fds[1] = Listen(port + 1);
    }
    if (fds[1] < 0) return false;
    int ready[2];
    if (pipe(ready) != 0) return false;
    pid = fork();
    if (pid == 0) {
      // Survives the exec, so the server does not outlive a benchmark that crashes before the
      // destructor runs.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(ready[1], 1);
      std::string script = std::string(HALVEX_PEERS_DIR) + "/ndp_server.py";
      std::string a = std::to_string(fds[0]), b = std::to_string(fds[1]);
      execl(HALVEX_PYTHON, HALVEX_PYTHON, script.c_str(), "--listen-fds", a.c_str(), b.c_str(),
            "--capacity", std::to_string(kCapacity).c_str(), nullptr);
      _exit(127);
    }
    close(fds[0]);
    close(fds[1]);
    // With the parent's write end closed, a child that dies before printing gives end of file, so
    // the read returns 0 and Start reports failure instead of hanging.
    close(ready[1]);
    char line[16];
    bool started = read(ready[0], line, sizeof line) > 0;
    close(ready[0]);
    return started;
  }
  ~Server() {
    // The guard matters: pid starts at -1, and kill(-1) would signal every process the user may
    // signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};
Server server;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) abort();
  int one = 1;
  // Requests are small, and without this Nagle's algorithm could hold one back and distort the
  // timing.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}
// recv may return part of what was asked for, so this loops until n bytes are in. A closed
// connection aborts too.
void RecvAll(int fd, void *p, size_t n) {
  for (uint8_t *at = static_cast<uint8_t *>(p); n > 0;) {
    ssize_t k = recv(fd, at, n, 0);
    if (k <= 0) abort();
    at += k;
    n -= size_t(k);
  }
}
void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// The floor: the protocol by hand, with nothing checked and nothing copied twice.
struct BareClient {
  int control, data;
  uint32_t handle = 0;
  explicit BareClient(const char *path) {
    control = Connect(server.port);
    data = Connect(server.port + 1);
    uint8_t open[NETDISK_OPEN_REQUEST_SIZE] = {};
    Put32(open, sizeof open);
    open[4] = NETDISK_OP_OPEN;
    open[6] = 1;
    memcpy(open + 8, path, strlen(path));
    if (send(control, open, sizeof open, 0) != ssize_t(sizeof open)) abort();
    uint8_t reply[16], image[NETDISK_NODE_IMAGE_SIZE];
    // Replies arrive until one has bytes 8 to 11 all zero; any other is followed by a node image.
    // The first nonzero handle found at offset 88 is kept for the reads.
    for (;;) {
      RecvAll(data, reply, sizeof reply);
      if (!reply[8] && !reply[9] && !reply[10] && !reply[11]) break;
      RecvAll(data, image, sizeof image);
      if (!handle) memcpy(&handle, image + 88, 4);
    }
  }
  void Read(uint32_t first, uint32_t count, uint8_t *out) {
    uint8_t request[24] = {};
    Put32(request, 24);
    request[4] = NETDISK_OP_READ;
    request[6] = 1;
    Put32(request + 8, handle);
    Put32(request + 12, first);
    Put32(request + 16, count);
    if (send(control, request, sizeof request, 0) != 24) abort();
    RecvAll(data, out, size_t(count) * 512);
    uint8_t reply[16];
    // The reply comes after the sectors and must be consumed, or the next Read would take its 16
    // bytes as data.
    RecvAll(data, reply, sizeof reply);
  }
  ~BareClient() {
    close(control);
    close(data);
  }
};

std::vector<uint32_t> Starts(bool random) {
  std::vector<uint32_t> starts;
  uint64_t x = 12345;
  for (int i = 0; i < kBatch; i++) {
    if (random) {
      // The fixed seed repeats the same offsets in every run. The high bits are used because the
      // low bits of such a generator have short periods. The largest start is 3967, so a read ends
      // at sector 4095 at the latest.
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      starts.push_back(uint32_t((x >> 33) % (kCapacity - kChunkSectors)));
    } else {
      // 64 chunks of 128 sectors cover the disk twice: i = 32 gives 4096, which wraps to 0.
      starts.push_back(uint32_t(i * kChunkSectors) % kCapacity);
    }
  }
  return starts;
}

void Reads(benchmark::State &state, bool random, bool cached) {
  static bool started = server.Start();
  if (!started) {
    state.SkipWithError("the stand-in disk server did not start");
    return;
  }
  Disk_SetHooks(&kHooks);
  cacheOn = cached;
  std::string address = "ndp://127.0.0.1:" + std::to_string(server.port) + "/bench";
  DiskNode *node = NetDisk_Open(address.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
  if (!node || node == DISK_NODE_FAILED) {
    state.SkipWithError("the network disk did not open");
    return;
  }
  BareClient bare("/bench");
  std::vector<uint8_t> buf(kChunkSectors * 512);
  const std::vector<uint32_t> starts = Starts(random);
  if (cached) {  // warm: every block once
    for (uint32_t s = 0; s < kCapacity; s += kChunkSectors) node->read(node, s, kChunkSectors, buf.data());
  }
  double ours = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t s : starts) {
      if (node->read(node, s, kChunkSectors, buf.data()) != DISK_SUCCESS) abort();
    }
    auto t1 = std::chrono::steady_clock::now();
    for (uint32_t s : starts) bare.Read(s, kChunkSectors, buf.data());
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    floor += std::chrono::duration<double>(t2 - t1).count();
    benchmark::DoNotOptimize(buf.data());
  }
  double bytes = double(state.iterations()) * kBatch * kChunkSectors * 512;
  state.counters["ours_MiBps"] = bytes / ours / (1 << 20);
  state.counters["floor_MiBps"] = bytes / floor / (1 << 20);
  // The byte count cancels out: 0.02 s for ours against 0.01 s for the floor gives 0.5.
  state.counters["ratio"] = floor / ours;  // ours per floor, in throughput
  Disk_Close(node);
}

void Sequential(benchmark::State &state) { Reads(state, false, false); }
void Random(benchmark::State &state) { Reads(state, true, false); }
void SequentialCached(benchmark::State &state) { Reads(state, false, true); }
void RandomCached(benchmark::State &state) { Reads(state, true, true); }
// Real time is used because much of a read is spent waiting for the server process, which this
// process's CPU time would miss.
BENCHMARK(Sequential)->Iterations(5)->UseRealTime();
BENCHMARK(Random)->Iterations(5)->UseRealTime();
BENCHMARK(SequentialCached)->Iterations(5)->UseRealTime();
BENCHMARK(RandomCached)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
