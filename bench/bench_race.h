// BenchRace: our code against its peer in one run, timed in turns.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>

// Times each function in turn for a number of rounds and keeps each one's best time:
// interleaving keeps a burst of load on the machine from falling on one side only. Each
// timed run follows an untimed one of the same function, so it finds the caches as it
// leaves them itself rather than as its rival did.
template <class... F>
std::array<double, sizeof...(F)> BenchRace(F &&...f) {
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
