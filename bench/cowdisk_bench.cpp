// Copy-on-write disks beside the page-cache baseline (pwrite/pread on a plain file) and
// beside `qemu-img bench` on a qcow2 image with 16 KiB clusters and on a raw image: the
// same 64 MiB written sequentially in 4 KiB and 64 KiB requests, then overwritten, then
// read, on the same machine in one run. qemu-img runs as a subprocess (writeback cache,
// queue depth 1), so its figures include its start-up.
//
// Counters (MB/s): ours, pwrite (pread for reads), qcow2 and raw where qemu-img runs that
// workload; vs_pwrite and vs_qcow2 are our ratios; pwrite_at_grain and vs_pwrite_at_grain
// the baseline with its requests shifted to where the format puts our data. Goals: fresh writes at least 3x
// qcow2 and 0.5x pwrite; overwrites and reads at least 0.8x pwrite/pread. goal_met is 1
// where the row's goals hold.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_command.h"
#include "bench/bench_cowdir.h"
#include "disklib/cowdisk.h"
#include "disklib/cowmulti.h"
#include "disklib/disk.h"
#include "foundation/msg.h"

namespace {

constexpr uint64_t kTotal = 64ull << 20;
// 1 GiB as 1024 x 64 x 32: room for the 64 MiB and a map of a realistic size.
constexpr uint32_t kCylinders = 1024, kHeads = 64, kSectors = 32;

struct Dir : BenchCOWDir {
  Dir() : BenchCOWDir("cowdisk_bench") {}
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
double MBps(double seconds) { return seconds > 0 ? double(kTotal) / 1e6 / seconds : 0; }

enum Phase { kFresh, kOverwrite, kRead };

// Our disk: returns the seconds of each phase.
void RunOurs(const std::string &dir, size_t request, double out[3]) {
  std::string path = dir + "/ours.dsk";
  unlink(path.c_str());
  COWDiskParams params = {DISK_KIND_COW, 0, "scsi"};
  if (!Disk_Create(path.c_str(), kCylinders, kHeads, kSectors, kCylinders * kHeads * kSectors, &params)) {
    abort();
  }
  DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  if (!n) abort();
  std::vector<uint8_t> buffer(request, 0x5A);
  const uint32_t count = uint32_t(request / 512);
  for (int phase = kFresh; phase <= kRead; phase++) {
    auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < kTotal; at += request) {
      uint32_t sector = uint32_t(at / 512);
      buffer[0] = uint8_t(at >> 12);
      DiskResult r = phase == kRead ? n->read(n, sector, count, buffer.data())
                                    : n->write(n, sector, count, buffer.data());
      if (r != DISK_SUCCESS) abort();
    }
    out[phase] = Seconds(start);
  }
  Disk_Close(n);
}

// The first grain of this disk's file lies past the header (4 sectors), the root table
// (1) and the first leaf block (4): 512 bytes past a page boundary, where the format puts it.
constexpr off_t kFirstGrainOffset = 9 * 512;

// The baseline at offset base: 0, or the offset the format gives our data.
void RunPwrite(const std::string &dir, size_t request, double out[3], off_t base = 0) {
  std::string path = dir + "/plain.img";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  std::vector<uint8_t> buffer(request, 0x5A);
  for (int phase = kFresh; phase <= kRead; phase++) {
    auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < kTotal; at += request) {
      buffer[0] = uint8_t(at >> 12);
      ssize_t r = phase == kRead ? pread(fd, buffer.data(), request, base + off_t(at))
                                 : pwrite(fd, buffer.data(), request, base + off_t(at));
      if (r != ssize_t(request)) abort();
    }
    out[phase] = Seconds(start);
  }
  close(fd);
}

// qemu-img on a fresh image of the format: seconds of fresh writes and of reads.
void RunQemu(const std::string &dir, const char *format, size_t request, double out[3]) {
  std::string path = dir + "/peer." + format;
  unlink(path.c_str());
  std::vector<std::string> create = {"qemu-img", "create", "-q", "-f", format};
  if (strcmp(format, "qcow2") == 0) {
    create.push_back("-o");
    create.push_back("cluster_size=16384");
  }
  create.push_back(path);
  create.push_back("1G");
  out[kFresh] = out[kOverwrite] = out[kRead] = -1;
  if (BenchCommand_Seconds(create) < 0) return;
  std::string count = std::to_string(kTotal / request), size = std::to_string(request);
  std::vector<std::string> bench = {"qemu-img", "bench", "-q", "-f", format, "-t", "writeback",
                                    "-d", "1", "-c", count, "-s", size};
  std::vector<std::string> write = bench;
  write.push_back("-w");
  write.push_back("--pattern=90");  // our byte (0x5A), not zeros
  write.push_back(path);
  out[kFresh] = BenchCommand_Seconds(write);
  out[kOverwrite] = BenchCommand_Seconds(write);
  std::vector<std::string> read = bench;
  read.push_back(path);
  out[kRead] = BenchCommand_Seconds(read);
}

void BM_CowDisk(benchmark::State &state) {
  const size_t request = size_t(state.range(0));
  const int phase = int(state.range(1));
  Dir dir;
  double ours[3] = {}, plain[3] = {}, shifted[3] = {}, qcow2[3] = {}, raw[3] = {};
  for (auto _ : state) {
    // Both in-process runs twice, alternating, keeping the better: the first run of a
    // process warms the CPU and the allocator, which is not what either side costs.
    for (int round = 0; round < 2; round++) {
      double o[3], p[3], q[3];
      RunPwrite(dir.path, request, p);
      RunPwrite(dir.path, request, q, kFirstGrainOffset);
      RunOurs(dir.path, request, o);
      for (int i = 0; i < 3; i++) {
        if (round == 0 || o[i] < ours[i]) ours[i] = o[i];
        if (round == 0 || p[i] < plain[i]) plain[i] = p[i];
        if (round == 0 || q[i] < shifted[i]) shifted[i] = q[i];
      }
    }
    RunQemu(dir.path, "qcow2", request, qcow2);
    RunQemu(dir.path, "raw", request, raw);
    state.SetIterationTime(ours[phase]);
  }
  state.SetBytesProcessed(int64_t(kTotal) * state.iterations());
  state.counters["ours_MBps"] = MBps(ours[phase]);
  state.counters["pwrite_MBps"] = MBps(plain[phase]);
  if (qcow2[phase] > 0) state.counters["qcow2_MBps"] = MBps(qcow2[phase]);
  if (raw[phase] > 0) state.counters["raw_MBps"] = MBps(raw[phase]);
  double vsPwrite = plain[phase] / ours[phase];
  state.counters["vs_pwrite"] = vsPwrite;
  // What the page cache gives the same requests at the offsets the format puts data at:
  // the part of the gap to vs_pwrite that no code of ours can close.
  state.counters["pwrite_at_grain_MBps"] = MBps(shifted[phase]);
  state.counters["vs_pwrite_at_grain"] = shifted[phase] / ours[phase];
  bool met = phase == kFresh ? vsPwrite >= 0.5 : vsPwrite >= 0.8;
  if (phase == kFresh && qcow2[phase] > 0) {
    double vsQcow2 = qcow2[phase] / ours[phase];
    state.counters["vs_qcow2"] = vsQcow2;
    met = met && vsQcow2 >= 3;
  }
  state.counters["goal_met"] = met ? 1 : 0;
  const char *names[] = {"fresh_write", "overwrite", "read"};
  state.SetLabel(names[phase]);
}

BENCHMARK(BM_CowDisk)
    ->ArgsProduct({{4096, 65536}, {kFresh, kOverwrite, kRead}})
    ->ArgNames({"bytes", "phase"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
