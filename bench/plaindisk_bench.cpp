// Plain-disk 4 KiB reads and writes of written data against the limit of the same
// requests as bare pread/pwrite on the extent's descriptor. Both sides are raced in one
// run with the same best-of-N clock; x_pread = pread time / our time, goal_met when our
// reads are at least 0.9x the bare calls (the page cache holds the file, so the figure is
// the cost per request, not the disk's).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "disklib/disk.h"

namespace {

constexpr uint32_t kSectors = 16384;  // 8 MiB: inside the page cache, over the L2
constexpr uint32_t kRequests = 4096;
constexpr uint32_t kRequestSectors = 8;

bool NoLocking(bool defaultValue, const char *key) {
  if (std::string(key) == "disk.locking" || std::string(key) == "disk.enableNetdisk") return false;
  return defaultValue;
}

struct PlainDiskFixture {
  std::string dir;
  DiskNode *node = nullptr;
  int fd = -1;
  PlainDiskFixture() {
    char tmpl[] = "/tmp/plaindisk_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    static const DiskHooks hooks = {NoLocking};
    Disk_SetHooks(&hooks);
    const std::string image = dir + "/a.img", desc = dir + "/d.pln";
    std::vector<uint8_t> data(size_t{kSectors} * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return;
    const std::string text = "DRIVETYPE ide\nCYLINDERS 16\nHEADS 16\nSECTORS 64\nACCESS " + image + " 0 " +
                             std::to_string(kSectors) + "\n";
    const int d = open(desc.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (d < 0 || write(d, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
    close(d);
    node = Disk_Open(desc.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  }
  ~PlainDiskFixture() {
    if (node) Disk_Close(node);
    if (fd >= 0) close(fd);
    Disk_SetHooks(nullptr);
    if (!dir.empty()) (void)system(("rm -rf '" + dir + "'").c_str());
  }
};

template <class... F>
std::array<double, sizeof...(F)> Race(F &&...f) {
  std::array<double, sizeof...(F)> best;
  best.fill(1e9);
  auto once = [](auto &fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int round = 0; round < 15; round++) {
    size_t i = 0;
    ((best[i] = std::min(best[i], once(f)), i++), ...);
  }
  return best;
}

// Scattered 4 KiB requests, the same sequence on both sides.
void Transfer4K(benchmark::State &state) {
  const bool write = state.range(0) == 1;
  PlainDiskFixture f;
  if (!f.node) {
    state.SkipWithError("the plain disk did not open");
    return;
  }
  std::mt19937 rng(4);
  std::vector<uint32_t> sectors(kRequests);
  for (uint32_t &s : sectors) s = (rng() % (kSectors / kRequestSectors)) * kRequestSectors;
  std::vector<uint8_t> buf(kRequestSectors * 512, 0x11);
  bool ok = true;
  auto ours = [&] {
    for (uint32_t s : sectors)
      ok &= (write ? f.node->write(f.node, s, kRequestSectors, buf.data())
                   : f.node->read(f.node, s, kRequestSectors, buf.data())) == DISK_SUCCESS;
  };
  auto bare = [&] {
    for (uint32_t s : sectors)
      ok &= (write ? pwrite(f.fd, buf.data(), buf.size(), off_t{s} * 512)
                   : pread(f.fd, buf.data(), buf.size(), off_t{s} * 512)) == static_cast<ssize_t>(buf.size());
  };
  for (auto _ : state) ours();
  const auto [t, tb] = Race(ours, bare);
  if (!ok) state.SkipWithError("a transfer failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequests * buf.size()));
  state.counters["x_pread"] = tb / t;
  state.counters["goal_met"] = tb / t >= 0.9;
}

BENCHMARK(Transfer4K)->ArgName("read_write")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
