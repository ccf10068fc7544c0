// The log against the plain way of writing the same lines (one write(2) each), and the
// cost of a call while logging is off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/log.h"

namespace {

// Times a million formatted lines through Log_Message against an snprintf and write for each line,
// then a single Log_Message call with logging switched off. The first benchmark opens the log on a
// file in a temporary directory and gives only the log's time as its iteration time; the plain
// writes show up in the counters. The second toggles LogUpdateState around its loop and leaves
// logging on.
constexpr int kLines = 1000000;

// The lambda runs once per process, so both files of the benchmark share one directory. mkdtemp
// rewrites the X's in place, hence the local array.
std::string BenchDirectory() {
  static std::string dir = [] {
    char pattern[] = "/tmp/halvex-log-bench-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    return std::string(pattern);
  }();
  return dir;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LogMessageVsWrite(benchmark::State &state) {
  std::string logPath = BenchDirectory() + "/bench.log";
  std::string rawPath = BenchDirectory() + "/raw.log";
  Log_Init(logPath.c_str(), nullptr, nullptr);
  LogUpdateState(true, false);
  int raw = open(rawPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
  if (raw < 0) {
    state.SkipWithError("cannot open the comparison file");
    return;
  }
  double logSeconds = 0, rawSeconds = 0;
  for (auto _ : state) {
    // Every pass starts with empty files. O_APPEND puts the next raw write at the new end, offset
    // 0, instead of leaving a hole.
    ftruncate(Log_GetFd(), 0);
    ftruncate(raw, 0);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; i++) Log_Message("bench line %d of the log, some text %s\n", i, "here");
    double logPass = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    char line[1024];
    for (int i = 0; i < kLines; i++) {
      int n = snprintf(line, sizeof line, "bench line %d of the log, some text %s\n", i, "here");
      benchmark::DoNotOptimize(write(raw, line, n));
    }
    double rawPass = SecondsSince(start);
    state.SetIterationTime(logPass);
    logSeconds += logPass;
    rawSeconds += rawPass;
  }
  close(raw);
  double passes = (double)state.iterations();
  // Averaged over the passes, then per line: 0.6 s over 3 passes is 200 ns.
  state.counters["log_ns_per_line"] = logSeconds / passes / kLines * 1e9;
  state.counters["write_ns_per_line"] = rawSeconds / passes / kLines * 1e9;
  state.counters["ratio_log_to_write"] = rawSeconds > 0 ? logSeconds / rawSeconds : 0;
  unlink(logPath.c_str());
  unlink(rawPath.c_str());
}
BENCHMARK(BM_LogMessageVsWrite)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// With logging off a call must cost next to nothing: the text is not even formatted.
void BM_LogMessageOff(benchmark::State &state) {
  LogUpdateState(false, false);
  int i = 0;
  for (auto _ : state) {
    Log_Message("bench line %d of the log, some text %s\n", i++, "here");
    benchmark::ClobberMemory();
  }
  LogUpdateState(true, false);
}
BENCHMARK(BM_LogMessageOff);

}  // namespace

BENCHMARK_MAIN();
