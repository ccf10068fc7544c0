// What one hostile or stuck peer can make us hold, and who a handler sees as its caller
// when peers come and go under it: a peer that floods requests during a reply wait, or
// never reads our replies, is closed at a bound; a caller destroyed during a nested
// handler is never handed back to the handler it interrupted.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ipc/ipc_fixture.h"
#include "ipc/raw_peer.h"

namespace {

// The wire form of one request: header and payload.
std::vector<uint8_t> Request(uint16_t id, uint32_t seq, const RawPayload &payload) {
  RawPayload m;
  m.U32(QELFER_MAGIC).U32((uint32_t)payload.bytes.size()).U32(seq);
  m.bytes.push_back((uint8_t)id);
  m.bytes.push_back((uint8_t)(id >> 8));
  m.bytes.push_back(5);  // priority of a display program
  m.bytes.push_back(0);
  m.U64(0);
  m.bytes.insert(m.bytes.end(), payload.bytes.begin(), payload.bytes.end());
  return m.bytes;
}

struct Seen {
  int posts = 0;
  int calls = 0;
  IPCThread *outerCallerAfterWait = reinterpret_cast<IPCThread *>(1);
  IPCThread *victim = nullptr;     // the peer whose request the outer handler runs
  IPCThread *middle = nullptr;     // the peer the handlers call
  IPCThread *newcomer = nullptr;   // declared while the outer handler waits
  int newcomerFd = -1;
  ipctest::Env *env = nullptr;
} seen;

// Writes all bytes; a closed far end gives FALSE, never SIGPIPE.
bool SendAll(int fd, const std::vector<uint8_t> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

void OnPost(int32_t) { seen.posts++; }
int32_t OnCall(int32_t d) {
  seen.calls++;
  return d;
}

// The outer handler (a post from the victim) calls the middle peer and looks at its
// caller once the reply is in.
void OnOuter(int32_t) {
  int32_t d = 0;
  QELfer_Send(931, seen.middle, 1, &d);
  seen.outerCallerAfterWait = IPC_CurrentCaller();
}
// The middle peer's safe call arrives during that wait: its handler drops the victim,
// waits itself (the victim's record is freed then), and a new peer takes the record.
int32_t OnNested(int32_t d) {
  IPC_Disconnect(seen.victim);
  int32_t back = 0;
  QELfer_Send(933, seen.middle, 2, &back);
  int other = -1;
  seen.newcomer = seen.env->SocketPeer("NEW", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &other, nullptr);
  seen.newcomerFd = other;
  return d;
}

class IPCPeerLimits : public ::testing::Test {
 protected:
  ipctest::Env env;
  ipctest::CloseRecord closes;

  void SetUp() override {
    env.Start();
    static const ipctest::TestRow rows[] = {
        {920, "Test_Flood", ">d", QELFER_ASYNC},
        {921, "Test_Ask", ">d<d", QELFER_SAFE_CALL},
        {930, "Test_Outer", ">d", QELFER_ASYNC},
        {931, "Test_Middle", ">d<d", QELFER_ASYNC},
        {932, "Test_Nested", ">d<d", QELFER_SAFE_CALL},
        {933, "Test_Inner", ">d<d", QELFER_ASYNC},
    };
    ipctest::RegisterRows(rows);
    QELfer_SetHandler(920, 0, &OnPost);
    QELfer_SetHandler(921, 0, &OnCall);
    QELfer_SetHandler(930, 0, &OnOuter);
    QELfer_SetHandler(932, 0, &OnNested);
    seen = Seen{};
    seen.env = &env;
  }
  void TearDown() override {
    if (seen.newcomerFd >= 0) close(seen.newcomerFd);
    env.Stop();
  }
};

// A peer that streams posts while we wait for someone else (a server sending screen
// updates while the user answers a dialog) is left unread at the pause mark instead of
// closed: nothing it sent is lost, and it is read again once the wait is over.
TEST_F(IPCPeerLimits, APeerFloodingRequestsDuringAnotherWaitIsPausedNotClosed) {
  int other = -1;
  IPCThread *peer = env.SocketPeer("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &other, &closes);
  ASSERT_NE(peer, nullptr);
  env.KeepFd(other);
  QELfer_SetWaiting(true);
  std::vector<uint8_t> flood;
  const int sent = QELFER_MAX_PENDING_PER_PEER + 50;
  for (int i = 0; i < sent; i++) {
    std::vector<uint8_t> one = Request(920, (uint32_t)i, RawPayload().U32((uint32_t)i));
    flood.insert(flood.end(), one.begin(), one.end());
  }
  std::thread writer([&] { SendAll(other, flood); });
  ASSERT_TRUE(ipctest::PollUntil([&] { return peer->readPaused; }, 10));
  // However long the wait lasts, the queue stays at the mark and the peer stays.
  const int64_t until = Hostinfo_SystemTimerUS() + 200000;
  ipctest::PollUntil([&] { return Hostinfo_SystemTimerUS() > until; });
  EXPECT_EQ(peer->pendingCount, QELFER_PAUSE_READ_PENDING);
  EXPECT_EQ(closes.calls, 0);
  QELfer_SetWaiting(false);
  EXPECT_TRUE(ipctest::PollUntil([] { return seen.posts == QELFER_MAX_PENDING_PER_PEER + 50; }, 10))
      << seen.posts << " of " << sent << " handled";
  writer.join();
  EXPECT_FALSE(peer->readPaused);
  EXPECT_EQ(closes.calls, 0);
  EXPECT_NE(env.Log().find("requests of thread MKS wait; its socket is left unread for now"),
            std::string::npos);
}

// The peer we wait for is never paused (its reply may be behind what it queued): one that
// floods us instead of answering is closed at the bound, and the call returns.
TEST_F(IPCPeerLimits, APeerFloodingInsteadOfAnsweringOurCallIsClosedAtTheBound) {
  int other = -1;
  IPCThread *peer = env.SocketPeer("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &other, &closes);
  ASSERT_NE(peer, nullptr);
  env.KeepFd(other);
  std::vector<uint8_t> flood;
  const int sent = QELFER_MAX_PENDING_PER_PEER + 50;
  for (int i = 0; i < sent; i++) {
    std::vector<uint8_t> one = Request(920, (uint32_t)i, RawPayload().U32((uint32_t)i));
    flood.insert(flood.end(), one.begin(), one.end());
  }
  std::thread writer([&] { SendAll(other, flood); });
  int32_t answer = -1;
  EXPECT_EQ(QELfer_Send(921, peer, 1, &answer), QELFER_PEER_GONE);
  shutdown(other, SHUT_RDWR);
  writer.join();
  EXPECT_EQ(closes.calls, 1);
  EXPECT_NE(env.Log().find("QELfer: thread 'MKS' already has 1024 requests waiting; closing it"),
            std::string::npos);
  // What was queued before the bound is still handled once the wait is over.
  ASSERT_TRUE(ipctest::PollUntil([] { return IPC_PeerAt(0) == nullptr; }));
  EXPECT_EQ(seen.posts, QELFER_MAX_PENDING_PER_PEER);
}

TEST_F(IPCPeerLimits, APeerThatNeverReadsItsRepliesIsClosedAtTheBound) {
  int other = -1;
  IPCThread *peer = env.SocketPeer("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &other, &closes);
  ASSERT_NE(peer, nullptr);
  env.KeepFd(other);
  // A small send buffer on our end, so that the replies pile up in our write queue soon.
  int small = 4096;
  ASSERT_EQ(setsockopt(IPC_GetThreadSocket(peer), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t i = 0; !stop && i < 4 * (uint32_t)IPC_MAX_QUEUED_MESSAGES; i++) {
      std::vector<uint8_t> one = Request(921, i, RawPayload().U32(i));
      if (!SendAll(other, one)) return;
    }
  });
  int32_t most = 0;
  bool closed = ipctest::PollUntil(
      [&] {
        int32_t messages = 0;
        if (closes.calls == 0) IPC_GetWriteQueueSize(peer, &messages, nullptr);
        most = std::max(most, messages);
        return closes.calls == 1;
      },
      10);
  stop = true;
  shutdown(other, SHUT_RDWR);
  writer.join();
  ASSERT_TRUE(closed);
  EXPECT_LE(most, IPC_MAX_QUEUED_MESSAGES);
  EXPECT_GT(seen.calls, IPC_MAX_QUEUED_MESSAGES);
  EXPECT_NE(env.Log().find("IPC: thread MKS leaves 1024 messages"), std::string::npos);
}

TEST_F(IPCPeerLimits, ACallerDestroyedDuringANestedHandlerIsNotHandedBack) {
  std::atomic<RawPeer *> self{nullptr};
  RawPeer middle([&](const RawMessage &m) -> std::optional<std::vector<uint8_t>> {
    if ((m.id & QELFER_ID_MASK) == 931) {
      // Interrupt the outer handler's wait with a safe call of our own, then answer.
      self.load()->SendRequest(932, 5, RawPayload().U32(9).bytes);
      return RawPayload().U32(31).bytes;
    }
    if ((m.id & QELFER_ID_MASK) == 933) return RawPayload().U32(33).bytes;
    return std::nullopt;
  });
  self = &middle;
  int victimFd = -1;
  seen.victim = env.SocketPeer("VICTIM", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &victimFd, &closes);
  ASSERT_NE(seen.victim, nullptr);
  env.KeepFd(victimFd);
  seen.middle = RawPeerDeclare(middle, "MIDDLE", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
  ASSERT_NE(seen.middle, nullptr);
  IPCThread *victimRecord = seen.victim;

  ASSERT_TRUE(ipctest::WriteAll(victimFd, Request(930, 1, RawPayload().U32(1))));
  ASSERT_TRUE(ipctest::PollUntil([] {
    return seen.outerCallerAfterWait != reinterpret_cast<IPCThread *>(1);
  }));
  EXPECT_EQ(closes.calls, 1);
  // The new peer took the victim's record: the outer handler must not see it as its caller.
  EXPECT_EQ(seen.newcomer, victimRecord);
  EXPECT_EQ(seen.outerCallerAfterWait, nullptr);
  EXPECT_EQ(IPC_CurrentCaller(), nullptr);
  middle.Stop();
}

}  // namespace
