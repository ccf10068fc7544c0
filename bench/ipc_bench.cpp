// IPC against a bare socket pair, across two processes:
//   CallRoundTrip: a call with a 64-byte blob each way through our IPC, against a bare
//     ping-pong of the same bytes (header included); the ratio is the overhead of the
//     message layer (goal: within 1.2x).
//   Throughput1MB: posts of 1 MB messages, against a bare write/read loop of the same
//     bytes; the ratio is ours per bare (goal: at least 0.8x). The posts pipeline.
//   Call1MB: calls of 1 MB each answered before the next goes, against a bare exchange of
//     the same shape (1 MB out, the small answer back); ours per bare (goal: at least 0.8x).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/log.h"
#include "foundation/poll.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kEchoId = 960;    // ">b<b": the server answers the blob it got
constexpr int kSinkId = 961;    // ">b": the server takes it and answers nothing
constexpr int kSyncId = 962;    // "<d": the server answers how many sinks it took
constexpr int kTakeId = 963;    // ">b<d": the server answers the size of the blob it got
constexpr uint32_t kSmall = 64;
constexpr uint32_t kBig = QELFER_MAX_PAYLOAD - 4;

int sinks = 0;
bool serverDone = false;

void Echo(QELferBlob in, QELferOwnedBlob *out) {
  out->data = malloc(in.size);
  memcpy(out->data, in.data, in.size);
  out->size = in.size;
}
void Sink(QELferBlob) { sinks++; }
int32_t Sync(void) { return sinks; }
int32_t Take(QELferBlob in) { return static_cast<int32_t>(in.size); }
void ServerClosed(IPCThread *, void *, bool) { serverDone = true; }

void Register(void) {
  QELfer_RegisterMessage(kEchoId, "Bench_Echo", QELFER_SAFE_CALL, QELFER_ANY_SENDER, ">b<b", 0, true);
  QELfer_RegisterMessage(kSinkId, "Bench_Sink", QELFER_ASYNC, QELFER_ANY_SENDER, ">b", 0, true);
  QELfer_RegisterMessage(kSyncId, "Bench_Sync", QELFER_SAFE_CALL, QELFER_ANY_SENDER, "<d", 0, true);
  QELfer_RegisterMessage(kTakeId, "Bench_Take", QELFER_SAFE_CALL, QELFER_ANY_SENDER, ">b<d", 0, true);
}

IPCThread *SetUpProcess(const char *self, uint32_t type, const char *peerName, int fd) {
  char logName[] = "/tmp/halvex-ipc-bench-XXXXXX";
  int lf = mkstemp(logName);
  if (lf >= 0) close(lf);
  Log_Init(logName, nullptr, nullptr);
  if (!getenv("HALVEX_KEEP_BENCH_LOG")) unlink(logName);
  Poll_Init();
  IPC_Reset();
  IPCThreadDesc d;
  IPC_InitThreadDesc(&d, self, type, IPC_ROLE_LOCAL_UI, nullptr);
  IPC_DeclareThread(&d, true);
  QELfer_Init();
  Register();
  IPCConnection c = IPC_MakeConnection(fd);
  IPC_InitThreadDesc(&d, peerName, IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &c);
  return IPC_DeclareThread(&d, false);
}

// Our IPC on both ends: the child serves until the parent closes.
struct IPCPair {
  pid_t child = -1;
  IPCThread *peer = nullptr;
  IPCPair() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    child = fork();
    if (child == 0) {
      close(sv[0]);
      IPCThread *p = SetUpProcess("MKS", IPC_THREAD_MKS, "UI", sv[1]);
      QELfer_SetHandler(kEchoId, 0, &Echo);
      QELfer_SetHandler(kSinkId, 0, &Sink);
      QELfer_SetHandler(kSyncId, 0, &Sync);
      QELfer_SetHandler(kTakeId, 0, &Take);
      IPC_SetCloseCallback(p, ServerClosed, nullptr);
      serverDone = false;
      Poll_Loop(true, &serverDone, POLL_CLASS_MAIN);
      _exit(0);
    }
    close(sv[1]);
    peer = SetUpProcess("UI", IPC_THREAD_CONSOLE, "MKS", sv[0]);
    IPC_SetCloseCallback(peer, ServerClosed, nullptr);
  }
  ~IPCPair() {
    if (IPC_IsValidThread(peer) && !peer->closed) IPC_Disconnect(peer);
    int status;
    waitpid(child, &status, 0);
    QELfer_Exit();
    IPC_Reset();
  }
};

// The same bytes over a bare socket pair with blocking reads and writes.
struct BarePair {
  pid_t child = -1;
  int fd = -1;
  // answer: the bytes a message is answered with (0 for a sink that answers a batch).
  explicit BarePair(bool echo, uint32_t payload, uint32_t answer = 0) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    child = fork();
    if (child == 0) {
      close(sv[0]);
      std::vector<uint8_t> buf(QELFER_HEADER_SIZE + payload);
      for (;;) {
        if (!ReadAll(sv[1], buf.data(), buf.size())) _exit(0);
        if (echo && !WriteAll(sv[1], buf.data(), answer ? answer : buf.size())) _exit(0);
        // A sink answers one byte to a chunk whose first byte is 1: the end of a batch.
        if (!echo && buf[0] == 1 && !WriteAll(sv[1], buf.data(), 1)) _exit(0);
      }
    }
    close(sv[1]);
    fd = sv[0];
  }
  ~BarePair() {
    close(fd);
    int status;
    waitpid(child, &status, 0);
  }
  static bool ReadAll(int fd, uint8_t *p, size_t n) {
    while (n) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r, n -= (size_t)r;
    }
    return true;
  }
  static bool WriteAll(int fd, const uint8_t *p, size_t n) {
    while (n) {
      ssize_t r = write(fd, p, n);
      if (r <= 0) return false;
      p += r, n -= (size_t)r;
    }
    return true;
  }
};

using Clock = std::chrono::steady_clock;

// Both pairs live side by side and every iteration runs a batch through each, so a
// change of machine load during the run hits both sides alike.
void CallRoundTrip(benchmark::State &state) {
  const int batch = 200;
  std::vector<uint8_t> blob(kSmall, 0x5a);
  // The wire form of the same call: header, blob size, blob.
  std::vector<uint8_t> wire(QELFER_HEADER_SIZE + 4 + kSmall, 0x5a);
  double ours = 0, bare = 0;
  BarePair barePair(true, 4 + kSmall);
  IPCPair pair;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; i++) {
      QELferOwnedBlob out{};
      if (QELfer_Send(kEchoId, pair.peer, QELferBlob{blob.data(), kSmall}, &out) != QELFER_OK ||
          out.size != kSmall) {
        state.SkipWithError("call failed");
        return;
      }
      free(out.data);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < batch; i++) {
      BarePair::WriteAll(barePair.fd, wire.data(), wire.size());
      BarePair::ReadAll(barePair.fd, wire.data(), wire.size());
    }
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
  }
  double calls = (double)state.iterations() * batch;
  state.counters["ipc_us_per_call"] = ours / calls * 1e6;
  state.counters["bare_us_per_call"] = bare / calls * 1e6;
  state.counters["ratio"] = ours / bare;
  state.counters["goal_met"] = ours / bare <= 1.2;
}
BENCHMARK(CallRoundTrip)->Iterations(20)->UseRealTime();

void Throughput1MB(benchmark::State &state) {
  const int batch = 32;
  std::vector<uint8_t> blob(kBig, 0xa5);
  std::vector<uint8_t> wire(QELFER_HEADER_SIZE + QELFER_MAX_PAYLOAD, 0xa5);
  double ours = 0, bare = 0;
  int32_t sent = 0;
  BarePair barePair(false, QELFER_MAX_PAYLOAD);
  IPCPair pair;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; i++) {
      if (QELfer_Send(kSinkId, pair.peer, QELferBlob{blob.data(), kBig}) != QELFER_OK) {
        state.SkipWithError("post failed");
        return;
      }
    }
    int32_t taken = 0;
    // Everything has arrived once the server answers how much it took.
    if (QELfer_Send(kSyncId, pair.peer, &taken) != QELFER_OK || taken != (sent += batch)) {
      state.SkipWithError("the server did not take every post");
      return;
    }
    auto t1 = Clock::now();
    for (int i = 0; i < batch; i++) {
      wire[0] = i == batch - 1;
      BarePair::WriteAll(barePair.fd, wire.data(), wire.size());
    }
    uint8_t ack;
    BarePair::ReadAll(barePair.fd, &ack, 1);  // everything has arrived
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
  }
  double bytes = (double)state.iterations() * batch * (QELFER_HEADER_SIZE + QELFER_MAX_PAYLOAD);
  state.counters["ipc_MBps"] = bytes / ours / 1e6;
  state.counters["bare_MBps"] = bytes / bare / 1e6;
  state.counters["ratio"] = bare / ours;  // ours per bare, in throughput
  state.counters["goal_met"] = bare / ours >= 0.8;
}
BENCHMARK(Throughput1MB)->Iterations(10)->UseRealTime();

void Call1MB(benchmark::State &state) {
  const int batch = 16;
  std::vector<uint8_t> blob(kBig, 0xa5);
  std::vector<uint8_t> wire(QELFER_HEADER_SIZE + QELFER_MAX_PAYLOAD, 0xa5);
  const uint32_t answerBytes = QELFER_HEADER_SIZE + 4;
  double ours = 0, bare = 0;
  BarePair barePair(true, QELFER_MAX_PAYLOAD, answerBytes);
  IPCPair pair;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; i++) {
      int32_t taken = 0;
      if (QELfer_Send(kTakeId, pair.peer, QELferBlob{blob.data(), kBig}, &taken) != QELFER_OK ||
          taken != static_cast<int32_t>(kBig)) {
        state.SkipWithError("call failed");
        return;
      }
    }
    auto t1 = Clock::now();
    for (int i = 0; i < batch; i++) {
      BarePair::WriteAll(barePair.fd, wire.data(), wire.size());
      BarePair::ReadAll(barePair.fd, wire.data(), answerBytes);
    }
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
  }
  const double calls = (double)state.iterations() * batch;
  state.counters["ipc_us_per_call"] = ours / calls * 1e6;
  state.counters["bare_us_per_call"] = bare / calls * 1e6;
  state.counters["ratio"] = bare / ours;  // ours per bare, in calls per second
  state.counters["goal_met"] = bare / ours >= 0.8;
}
BENCHMARK(Call1MB)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
