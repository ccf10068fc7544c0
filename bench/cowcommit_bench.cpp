// Commit of a redo log holding 256 MiB into a 1 GiB disk, and shrink of a 1 GiB disk with
// 256 MiB of data and 256 MiB of grains of zeros, beside `qemu-img commit` and
// `qemu-img convert` (qcow2, 16 KiB clusters) of the same data on the same machine, one
// run each. qemu-img runs as a subprocess; its images are filled with `qemu-img bench`.
//
// Counters: ours_s and qemu_s (seconds), vs_qemu (qemu's time over ours, goal at least 1:
// at most qemu-img's time), goal_met.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include "disklib/cowmulti.h"
#include "disklib/cowshrink.h"
#include "disklib/disk.h"
#include "foundation/msg.h"

namespace {

constexpr uint32_t kCylinders = 1024, kHeads = 64, kSectors = 32;  // 1 GiB
constexpr uint64_t kData = 256ull << 20;
constexpr size_t kRequest = 65536;
// qemu-img bench writes zeros unless told otherwise: its images get the byte our Fill
// writes, so both sides copy the same data and neither can skip it as zeros.
constexpr const char *kDataPattern = "--pattern=165";

struct Dir : BenchCOWDir {
  Dir() : BenchCOWDir("cowcommit_bench") {}
};

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes bytes at offset in 64 KiB requests, zeros or a pattern.
void Fill(DiskNode *n, uint64_t offset, uint64_t bytes, bool zeros) {
  std::vector<uint8_t> buffer(kRequest, zeros ? 0 : 0xA5);
  for (uint64_t at = 0; at < bytes; at += kRequest) {
    if (!zeros) buffer[0] = uint8_t(at >> 16);
    if (n->write(n, uint32_t((offset + at) / 512), kRequest / 512, buffer.data()) != DISK_SUCCESS) abort();
  }
}

void Report(benchmark::State &state, double ours, double qemu) {
  state.SetIterationTime(ours);
  state.counters["ours_s"] = ours;
  if (qemu > 0) {
    state.counters["qemu_s"] = qemu;
    state.counters["vs_qemu"] = qemu / ours;
    state.counters["goal_met"] = qemu >= ours ? 1 : 0;
  }
}

void BM_Commit(benchmark::State &state) {
  Dir dir;
  for (auto _ : state) {
    std::string base = dir.path + "/base.dsk", redo = base + ".REDO";
    COWDiskParams params = {DISK_KIND_COW, 0, "scsi"};
    if (!Disk_Create(base.c_str(), kCylinders, kHeads, kSectors, kCylinders * kHeads * kSectors, &params) ||
        !Disk_CreateChild(redo.c_str(), base.c_str(), 0)) {
      abort();
    }
    DiskNode *child = Disk_Open(redo.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_UNDOABLE, nullptr);
    Fill(child, 0, kData, false);
    Disk_Close(child);
    auto start = std::chrono::steady_clock::now();
    DiskNode *parent = Disk_Open(base.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
    DiskNode *log = BigCOWDisk_OpenFromParent(redo.c_str(), DISK_OPEN_WRITEABLE, parent, DISK_MODE_UNDOABLE, nullptr);
    if (!parent || !log || log == DISK_NODE_FAILED || !BigCOWDisk_Commit(log)) abort();
    Disk_Close(log);
    Disk_Close(parent);
    double ours = Since(start);

    std::string qbase = dir.path + "/base.qcow2", qtop = dir.path + "/top.qcow2";
    double qemu = -1;
    if (BenchCommand_Seconds({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=16384", qbase, "1G"}) >= 0 &&
        BenchCommand_Seconds({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=16384", "-b", qbase, "-F", "qcow2",
             qtop}) >= 0 &&
        BenchCommand_Seconds({"qemu-img", "bench", "-q", "-w", "-f", "qcow2", "-t", "writeback", "-c", std::to_string(kData / kRequest),
             "-s", std::to_string(kRequest), kDataPattern, qtop}) >= 0) {
      qemu = BenchCommand_Seconds({"qemu-img", "commit", "-q", "-f", "qcow2", "-t", "writeback", qtop});
    }
    Report(state, ours, qemu);
  }
}

void BM_Shrink(benchmark::State &state) {
  Dir dir;
  for (auto _ : state) {
    std::string path = dir.path + "/sparse.dsk";
    COWDiskParams params = {DISK_KIND_COW, 0, "scsi"};
    if (!Disk_Create(path.c_str(), kCylinders, kHeads, kSectors, kCylinders * kHeads * kSectors, &params)) abort();
    DiskNode *n = Disk_Open(path.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
    Fill(n, 0, 2 * kData, false);
    Fill(n, kData, kData, true);  // the second 256 MiB become grains of zeros
    Disk_Close(n);
    auto start = std::chrono::steady_clock::now();
    if (!BigCOWDisk_Shrink(path.c_str())) abort();
    double ours = Since(start);

    std::string src = dir.path + "/sparse.qcow2", dst = dir.path + "/shrunk.qcow2";
    double qemu = -1;
    std::string count = std::to_string(kData / kRequest), size = std::to_string(kRequest);
    if (BenchCommand_Seconds({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "cluster_size=16384", src, "1G"}) >= 0 &&
        BenchCommand_Seconds({"qemu-img", "bench", "-q", "-w", "-f", "qcow2", "-t", "writeback", "-c", count, "-s", size, kDataPattern,
             src}) >= 0 &&
        BenchCommand_Seconds({"qemu-img", "bench", "-q", "-w", "-f", "qcow2", "-t", "writeback", "-c", count, "-s", size, "-o",
             std::to_string(kData), "--pattern=0", src}) >= 0) {
      qemu = BenchCommand_Seconds({"qemu-img", "convert", "-q", "-f", "qcow2", "-O", "qcow2", "-o", "cluster_size=16384", "-t",
                  "writeback", src, dst});
    }
    Report(state, ours, qemu);
  }
}

BENCHMARK(BM_Commit)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shrink)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
