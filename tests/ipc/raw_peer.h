// A stand-in peer for tests, on the far end of a socket pair, that speaks the wire by hand
// (24-byte header, payload bytes built and read here) so that what our code puts on the
// wire is checked against the protocol itself, not against our own marshaller.
//
// It runs on its own thread and touches nothing but its descriptor: it records every
// message and answers each request for which the test's answer function gives a reply
// payload.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipc/ipc.h"

struct RawMessage {
  uint32_t seq = 0;
  uint16_t id = 0;  // with the reply bit
  uint16_t priority = 0;
  uint64_t timestamp = 0;
  std::vector<uint8_t> payload;
};

// Payload builders, little-endian, as the protocol lays out items.
struct RawPayload {
  std::vector<uint8_t> bytes;
  RawPayload &U32(uint32_t v) {
    for (int i = 0; i < 4; i++) bytes.push_back((uint8_t)(v >> (8 * i)));
    return *this;
  }
  RawPayload &U64(uint64_t v) {
    for (int i = 0; i < 8; i++) bytes.push_back((uint8_t)(v >> (8 * i)));
    return *this;
  }
  RawPayload &Byte(uint8_t v) { return U32(v); }
  RawPayload &Double(double v) {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    return U64(bits);
  }
  // n = length + 1 and the NUL; NULL is n = 0.
  RawPayload &String(const char *s) {
    if (s == nullptr) return U32(0);
    size_t n = strlen(s) + 1;
    U32((uint32_t)n);
    bytes.insert(bytes.end(), s, s + n);
    return *this;
  }
};

class RawPeer {
 public:
  using Answer = std::function<std::optional<std::vector<uint8_t>>(const RawMessage &)>;

  // fds[0] is ours to declare as an IPC peer; the raw peer keeps fds[1].
  explicit RawPeer(Answer answer) : answer_(std::move(answer)) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) == 0) {
      thread_ = std::thread([this] { Run(); });
    }
  }
  // Over a connection the test made (a TCP pair, say): localFd ours, remoteFd the peer's.
  RawPeer(Answer answer, int localFd, int remoteFd) : answer_(std::move(answer)) {
    fds_[0] = localFd;
    fds_[1] = remoteFd;
    thread_ = std::thread([this] { Run(); });
  }
  ~RawPeer() { Stop(); }

  int LocalFd() const { return fds_[0]; }

  // Ends the peer: the far end is shut down so that its read loop sees end of file.
  void Stop() {
    if (fds_[1] >= 0) {
      shutdown(fds_[1], SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

  std::vector<RawMessage> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  // Sends a request of our own (as the QEL process would); returns its sequence number.
  uint32_t SendRequest(uint16_t id, uint16_t priority, const std::vector<uint8_t> &payload) {
    uint32_t seq = nextSeq_++;
    WriteMessage(seq, id, priority, 0, payload);
    return seq;
  }

 private:
  bool ReadAll(void *buffer, size_t size) {
    uint8_t *p = static_cast<uint8_t *>(buffer);
    while (size > 0) {
      ssize_t n = read(fds_[1], p, size);
      if (n <= 0) return false;
      p += n;
      size -= (size_t)n;
    }
    return true;
  }
  static uint32_t GetU32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
  }
  void WriteMessage(uint32_t seq, uint16_t id, uint16_t priority, uint64_t timestamp,
                    const std::vector<uint8_t> &payload) {
    RawPayload header;
    header.U32(0x12911776u).U32((uint32_t)payload.size()).U32(seq);
    header.bytes.push_back((uint8_t)id);
    header.bytes.push_back((uint8_t)(id >> 8));
    header.bytes.push_back((uint8_t)priority);
    header.bytes.push_back((uint8_t)(priority >> 8));
    header.U64(timestamp);
    std::vector<uint8_t> wire = header.bytes;
    wire.insert(wire.end(), payload.begin(), payload.end());
    std::lock_guard<std::mutex> lock(writeMutex_);
    size_t done = 0;
    while (done < wire.size()) {
      ssize_t n = write(fds_[1], wire.data() + done, wire.size() - done);
      if (n <= 0) return;
      done += (size_t)n;
    }
  }
  void Run() {
    for (;;) {
      uint8_t header[24];
      if (!ReadAll(header, sizeof header)) return;
      RawMessage m;
      uint32_t magic = GetU32(header);
      uint32_t length = GetU32(header + 4);
      if (magic != 0x12911776u || length > (1u << 20)) return;
      m.seq = GetU32(header + 8);
      m.id = (uint16_t)(header[12] | header[13] << 8);
      m.priority = (uint16_t)(header[14] | header[15] << 8);
      m.timestamp = (uint64_t)GetU32(header + 16) | (uint64_t)GetU32(header + 20) << 32;
      m.payload.resize(length);
      if (length > 0 && !ReadAll(m.payload.data(), length)) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(m);
      }
      if ((m.id & 0x8000) != 0) continue;  // a reply to one of our requests
      std::optional<std::vector<uint8_t>> reply = answer_(m);
      if (reply) WriteMessage(m.seq, (uint16_t)(m.id | 0x8000), m.priority, m.timestamp, *reply);
    }
  }

  Answer answer_;
  int fds_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::mutex writeMutex_;
  std::vector<RawMessage> received_;
  uint32_t nextSeq_ = 1;
};

inline void RawPeerIgnoreClose(IPCThread *, void *, bool) {}

// Declares our end of the raw peer as the IPC peer name (type, roles); its loss is
// expected in tests, so it does not end the process.
inline IPCThread *RawPeerDeclare(RawPeer &peer, const char *name, uint32_t type,
                                 uint32_t roles) {
  IPCConnection connection = IPC_MakeConnection(peer.LocalFd());
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, name, type, roles, &connection);
  IPCThread *thread = IPC_DeclareThread(&desc, false);
  if (thread != nullptr) IPC_SetCloseCallback(thread, RawPeerIgnoreClose, nullptr);
  return thread;
}
