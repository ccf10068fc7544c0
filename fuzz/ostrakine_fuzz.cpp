// Fuzzes the login client's reading of what the authentication daemon says: the banner,
// the replies to USER and XPAS and to CONNECT. The input is everything the daemon sends;
// it is written to the daemon's end of the connection, whose write side is then shut
// down, so every read ends in data or end of file and a run never waits for the timeout.
//
// The client only reaches a daemon through its own connect (TCP, or a socketpair with a
// started program), so the daemon's end is a socket accepted on 127.0.0.1 by a thread
// that plays the daemon for this one connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ipc/ostrakine.h"

namespace {

// The daemon's side never goes silent, so no run waits for this; it only has to outlast
// a busy machine's scheduling of the daemon thread and stay far below the fuzzer's hang
// limit.
constexpr int32_t kReplyTimeoutMs = 2000;

struct Daemon {
  int listener = -1;
  int32_t port = 0;
};

Daemon Setup() {
  Daemon d;
  d.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d.listener < 0) abort();
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(d.listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(d.listener, 4) != 0 ||
      getsockname(d.listener, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    abort();
  }
  d.port = ntohs(a.sin_port);
  Ostrakine_SetTimeoutMs(kReplyTimeoutMs);
  return d;
}

// The daemon's side of one connection: says everything at once, then ends its output
// and swallows the commands until the client closes.
void PlayDaemon(int listener, const uint8_t *data, size_t size) {
  struct pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) abort();  // the client always connects
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the client gave up and closed
    done += size_t(n);
  }
  shutdown(fd, SHUT_WR);
  char sink[4096];
  while (read(fd, sink, sizeof sink) > 0) {
  }
  close(fd);
}

// The client reads the daemon byte by byte (after "200 Connect " the socket carries IPC,
// which must stay unread), so a run costs a few microseconds per input byte. This bound
// keeps a run near 5 ms and still holds lines up to the line limit and replies up to the
// line-count limit; the overflow of the joined reply is the unit tests' ("endless").
constexpr size_t kMaxInput = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Daemon daemon = Setup();
  if (size > kMaxInput) return -1;  // not kept in the corpus
  OstrakineConnectParams *params = Ostrakine_ConnectParamsNew("127.0.0.1", daemon.port, "fuzz", "secret");
  OstrakineStatus *status = Ostrakine_StatusNew();
  if (!params || !status) abort();

  std::thread peer(PlayDaemon, daemon.listener, data, size);
  int fd = Ostrakine_ConnectSocket(params, status, "/vm/fuzz.cfg", "ui", true);
  char *text = nullptr;
  OstrakineError error = Ostrakine_StatusGetError(status, &text);
  if (fd >= 0) {
    if (error != OSTRAKINE_SUCCESS || Ostrakine_StatusGetFd(status) != fd) abort();
    close(fd);
  } else if (error == OSTRAKINE_SUCCESS || Ostrakine_StatusGetFd(status) >= 0) {
    abort();  // a failure must say so and leave no socket open
  }
  // The daemon never stays silent: only a real wait could have timed out.
  if (error == OSTRAKINE_ERR_TIMEOUT) abort();
  peer.join();
  free(text);
  Ostrakine_StatusFree(status);
  Ostrakine_ConnectParamsFree(params);
  return 0;
}
