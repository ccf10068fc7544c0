// Socket-pair ping-pong driven by the poll loop against the same ping-pong driven by a
// bare select() loop. Each round trip is two passes with one ready descriptor each,
// so the loop's own cost per pass (copying the sets, the dispatch walk, the timer and
// main-loop checks) is what separates the two. The counter "ratio" is the poll loop's
// time over the bare loop's; the goal is at most 1.2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/poll.h"

namespace {

constexpr int kRoundTrips = 2000;

struct PingPong {
  int ping[2];  // ping[0] is "our" end, ping[1] the echoing end
  int roundTrips = 0;
  int target = 0;
  bool done = false;
};

void EchoSide(void *data) {
  PingPong *p = static_cast<PingPong *>(data);
  char c;
  if (read(p->ping[1], &c, 1) == 1 && write(p->ping[1], &c, 1) != 1) p->done = true;
}

void OurSide(void *data) {
  PingPong *p = static_cast<PingPong *>(data);
  char c;
  if (read(p->ping[0], &c, 1) != 1) {
    p->done = true;
    return;
  }
  if (++p->roundTrips == p->target) {
    p->done = true;
    return;
  }
  if (write(p->ping[0], &c, 1) != 1) p->done = true;
}

bool OpenPair(PingPong *p) { return socketpair(AF_UNIX, SOCK_STREAM, 0, p->ping) == 0; }

void ClosePair(PingPong *p) {
  close(p->ping[0]);
  close(p->ping[1]);
}

// kRoundTrips through Poll_Loop; the registrations live for the whole run.
void RunPoll(PingPong *p) {
  p->roundTrips = 0;
  p->target = kRoundTrips;
  p->done = false;
  char c = 'x';
  if (write(p->ping[0], &c, 1) != 1) return;
  Poll_Loop(true, &p->done, POLL_CLASS_MAIN);
}

// The same exchange through select() with a hand-written dispatch.
void RunSelect(PingPong *p) {
  p->roundTrips = 0;
  p->target = kRoundTrips;
  p->done = false;
  char c = 'x';
  if (write(p->ping[0], &c, 1) != 1) return;
  fd_set watched;
  FD_ZERO(&watched);
  FD_SET(p->ping[0], &watched);
  FD_SET(p->ping[1], &watched);
  int nfds = (p->ping[0] > p->ping[1] ? p->ping[0] : p->ping[1]) + 1;
  while (!p->done) {
    fd_set r = watched;
    struct timeval tv = {1, 0};
    if (select(nfds, &r, nullptr, nullptr, &tv) <= 0) continue;
    if (FD_ISSET(p->ping[1], &r)) EchoSide(p);
    if (FD_ISSET(p->ping[0], &r)) OurSide(p);
  }
}

struct PollSetUp {
  PingPong p;
  bool ok;
  PollSetUp() {
    Poll_Init();
    ok = OpenPair(&p);
    if (ok) {
      Poll_CallbackDevice(EchoSide, &p, p.ping[1], true);
      Poll_CallbackDevice(OurSide, &p, p.ping[0], true);
    }
  }
  ~PollSetUp() {
    if (!ok) return;
    Poll_CallbackDeviceRemove(EchoSide, &p, true);
    Poll_CallbackDeviceRemove(OurSide, &p, true);
    ClosePair(&p);
  }
};

void BM_PingPongPollLoop(benchmark::State &state) {
  PollSetUp s;
  if (!s.ok) {
    state.SkipWithError("socketpair failed");
    return;
  }
  for (auto _ : state) {
    RunPoll(&s.p);
    benchmark::DoNotOptimize(s.p.roundTrips);
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_PingPongPollLoop);

void BM_PingPongBareSelect(benchmark::State &state) {
  PingPong p;
  if (!OpenPair(&p)) {
    state.SkipWithError("socketpair failed");
    return;
  }
  for (auto _ : state) {
    RunSelect(&p);
    benchmark::DoNotOptimize(p.roundTrips);
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  ClosePair(&p);
}
BENCHMARK(BM_PingPongBareSelect);

// Both loops alternately in one run, so that both see the same machine state; reports
// the ratio of their times.
void BM_PingPongRatio(benchmark::State &state) {
  PollSetUp s;
  PingPong bare;
  if (!s.ok || !OpenPair(&bare)) {
    state.SkipWithError("socketpair failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration pollTime{}, selectTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    RunPoll(&s.p);
    auto t1 = Clock::now();
    RunSelect(&bare);
    auto t2 = Clock::now();
    pollTime += t1 - t0;
    selectTime += t2 - t1;
  }
  state.counters["ratio"] = selectTime.count() > 0 ? (double)pollTime.count() / (double)selectTime.count() : 0;
  ClosePair(&bare);
}
BENCHMARK(BM_PingPongRatio);

}  // namespace

BENCHMARK_MAIN();
