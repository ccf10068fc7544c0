// Real messages across processes with the Python peer of tests/peers/ipc_peer.py (which
// never links our code), and hostile bytes on a socket pair: every malformed message
// closes its peer with one log line and the process lives on.
#include <gtest/gtest.h>

#include <thread>

#include <string>
#include <utility>
#include <vector>

#include "ipc/ipc_fixture.h"
#include "ipc/raw_peer.h"

namespace {

using ipctest::Hex;

// Handlers of the test messages the peer sends us; they record what they got.
struct Got {
  std::vector<std::pair<int32_t, std::string>> posts;
  std::vector<std::string> events;
  // Stays -1 until OnSafe runs, so a test that expects a depth above 0 also fails if the handler
  // was never called.
  int safeDepth = -1;
  int unsafeCalls = 0;
  int illegalCalls = 0;
  uint32_t blobSize = 0;
  bool blobOk = false;
  int ints = 0;
} got;

// A null string travels as its own value, and building a std::string from a null pointer is
// undefined, so it is recorded as "<null>".
void OnPost(int32_t n, const char *s) { got.posts.emplace_back(n, s ? s : "<null>"); }
void OnLateAsync(int32_t) { got.events.push_back("async906"); }
int32_t OnSafe(int32_t d) {
  got.events.push_back("safe907");
  // The depth is read inside the handler because it tells whether the handler runs nested in a
  // wait for a reply. Read after the call returned, it would no longer show that.
  got.safeDepth = QELfer_WaitDepth();
  return d * 2;
}
int32_t OnUnsafe(int32_t d) {
  got.unsafeCalls++;
  return d + 100;
}
void OnBlob(QELferBlob b) {
  got.blobSize = b.size;
  // Starts true and is cleared by the first wrong byte. An empty blob therefore counts as good,
  // which is why the tests check blobSize as well.
  got.blobOk = true;
  const uint8_t *p = static_cast<const uint8_t *>(b.data);
  for (uint32_t i = 0; i < b.size; i++) {
    // The cast keeps the low 8 bits of the pattern: byte 37 must be 3, since 37 * 7 = 259 and 259
    // - 256 = 3.
    if (p[i] != (uint8_t)(i * 7)) got.blobOk = false;
  }
}
void OnIllegal(int32_t) { got.illegalCalls++; }
void OnInts(std::span<const int32_t> v) { got.ints += (int)v.size(); }

// The wire form of a reply to Test_Call (901, "<d<s") with sequence number seq.
std::vector<uint8_t> CallReply(uint32_t seq, int32_t value, const char *text) {
  // The type letters have to agree with the reply half of the format, "<d<s". The same array is
  // then used twice, first for the size and then for the bytes, so the buffer is allocated once at
  // its exact length.
  QELferValue v[2];
  v[0].type = 'd', v[0].d = value;
  v[1].type = 's', v[1].s = text;
  uint64_t size = QELfer_MarshalSize("<d<s", v);
  std::vector<uint8_t> m(QELFER_HEADER_SIZE + size);
  // The size field counts the payload only, not the header. The reply bit on top of id 901 marks
  // this as an answer, and seq is what ties it to a waiting call.
  QELferHeader h{QELFER_MAGIC, (uint32_t)size, seq, 901 | QELFER_REPLY_BIT, 2, 0};
  QELfer_EncodeHeader(&h, m.data());
  QELfer_MarshalInto("<d<s", v, m.data() + QELFER_HEADER_SIZE);
  return m;
}

class IPCTransport : public ::testing::Test {
 protected:
  ipctest::Env env;
  ipctest::CloseRecord closes;
  pid_t child = 0;

  void SetUp() override {
    env.Start();  // we are "UI", priority 2
    // Columns are id, name, format, kind and the set of roles allowed to send the message. In a
    // format '>' goes from sender to receiver and '<' comes back with the reply. Row 910 admits
    // only IPC_ROLE_QEL, so the peers of these tests, which have another role, are refused when
    // they send it.
    static const ipctest::TestRow rows[] = {
        {900, "Test_Post", ">d>s", QELFER_ASYNC, QELFER_ANY_SENDER},
        {901, "Test_Call", ">d>s<d<s", QELFER_ASYNC, QELFER_ANY_SENDER},
        {902, "Test_PostArray", ">d*s>d", QELFER_ASYNC, QELFER_ANY_SENDER},
        {904, "Test_Void", "<v", QELFER_SAFE_CALL, QELFER_ANY_SENDER},
        {905, "Test_Reverse", ">b<b", QELFER_ASYNC, QELFER_ANY_SENDER},
        {906, "Test_LateAsync", ">d", QELFER_ASYNC, QELFER_ANY_SENDER},
        {907, "Test_Safe", ">d<d", QELFER_SAFE_CALL, QELFER_ANY_SENDER},
        {908, "Test_Unsafe", ">d<d", QELFER_UNSAFE_CALL, QELFER_ANY_SENDER},
        {909, "Test_Blob", ">b", QELFER_ASYNC, QELFER_ANY_SENDER},
        {910, "Test_Illegal", ">d", QELFER_ASYNC, IPC_ROLE_QEL},
        {911, "Test_Ints", "*d>d", QELFER_ASYNC, QELFER_ANY_SENDER},
    };
    ipctest::RegisterRows(rows);
    // Only messages that come in are bound to a handler. 901, 902, 904 and 905 are left unbound
    // because this process sends them, and the "unbound id" case of the malformed input test
    // depends on 904 having no handler.
    QELfer_SetHandler(900, 0, &OnPost);
    QELfer_SetHandler(906, 0, &OnLateAsync);
    QELfer_SetHandler(907, 0, &OnSafe);
    QELfer_SetHandler(908, 0, &OnUnsafe);
    QELfer_SetHandler(909, 0, &OnBlob);
    QELfer_SetHandler(910, 0, &OnIllegal);
    QELfer_SetHandler(911, 0, &OnInts);
    // The handlers are free functions and record into a global, so what an earlier test left there
    // has to be wiped before this test has a peer.
    got = Got{};
  }
  void TearDown() override { env.Stop(); }

  IPCThread *Start(const char *scenario) {
    IPCThread *t = env.PythonPeer(scenario, &closes, &child);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a pointer.
    EXPECT_NE(t, nullptr);
    return t;
  }
  // Ends an echo-serving peer: we close, it sees EOF and exits 0.
  void Finish(IPCThread *peer) {
    // The peer may already have been closed on our side, and only an open one is disconnected. The
    // disconnect has to come before WaitChild, since the child exits on seeing EOF.
    if (!peer->closed) IPC_Disconnect(peer);
    EXPECT_EQ(env.WaitChild(child), 0);
  }
};

TEST_F(IPCTransport, PostGoesOutAndComesBack) {
  IPCThread *peer = Start("echo");
  const char *strings[] = {"a", nullptr, "c"};
  // The array carries a null in the middle to show that null entries keep their place.
  ASSERT_EQ(QELfer_Send(902, peer, 10, std::span<const char *const>(strings)), QELFER_OK);
  ASSERT_TRUE(ipctest::PollUntil([] { return got.posts.size() == 1; }));
  // 13 is 10 plus the three array entries. The "<null>" inside the joined text was written by the
  // peer: OnPost substitutes it only when the whole string is null.
  EXPECT_EQ(got.posts[0], std::make_pair(13, std::string("a,<null>,c")));
  Finish(peer);
}

TEST_F(IPCTransport, CallsReturnThePeersAnswer) {
  IPCThread *peer = Start("echo");
  int32_t d = 0;
  char *s = nullptr;
  ASSERT_EQ(QELfer_Send(901, peer, 41, "abc", &d, &s), QELFER_OK);
  EXPECT_EQ(d, 42);
  EXPECT_STREQ(s, "ABC");
  free(s);
  // s still holds the pointer freed above, so the null check below also proves that a null string
  // in the reply overwrites the output.
  ASSERT_EQ(QELfer_Send(901, peer, -1, nullptr, &d, &s), QELFER_OK);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(s, nullptr);
  // "<v": nothing travels either way, and the sender still waits for the empty reply.
  ASSERT_EQ(QELfer_Send(904, peer), QELFER_OK);
  Finish(peer);
}

TEST_F(IPCTransport, SafeCallIsAnsweredDuringAWaitWhileAPostStaysQueued) {
  IPCThread *peer = Start("safe-during-wait");
  int32_t d = 0;
  char *s = nullptr;
  ASSERT_EQ(QELfer_Send(901, peer, 1, "x", &d, &s), QELFER_OK);
  EXPECT_EQ(d, 42);
  EXPECT_STREQ(s, "after-safe");
  free(s);
  // Checked straight after the call, with no polling in between, because polling is what delivers
  // the queued 906. At this point only the safe call may have run.
  EXPECT_EQ(got.events, std::vector<std::string>{"safe907"});
  EXPECT_GT(got.safeDepth, 0);
  ASSERT_TRUE(ipctest::PollUntil([] { return got.events.size() == 2; }));
  EXPECT_EQ(got.events[1], "async906");
  Finish(peer);
}

TEST_F(IPCTransport, UnsafeCallFromALowerPriorityIsRefused) {
  Start("unsafe-low");
  ASSERT_TRUE(ipctest::PollUntil([&] { return closes.calls == 1; }));
  // The refusal happens before dispatch: the connection is closed and the handler never sees the
  // call.
  EXPECT_EQ(got.unsafeCalls, 0);
  EXPECT_TRUE(closes.unexpected);
  EXPECT_NE(env.Log().find("Unsafe call (Test_Unsafe) from lower priority process (my priority 2, "
                           "caller priority 1)"),
            std::string::npos);
  EXPECT_EQ(env.WaitChild(child), 0);  // the peer saw the close
}

TEST_F(IPCTransport, UnsafeCallFromAHigherPriorityIsAnswered) {
  IPCThread *peer = Start("unsafe-high");
  ASSERT_TRUE(ipctest::PollUntil([] { return got.unsafeCalls == 1; }));
  Finish(peer);  // exit 0 only if the answer was 101
}

TEST_F(IPCTransport, MessagesSplitIntoSingleBytesAreReassembled) {
  IPCThread *peer = Start("split");
  // Two messages are needed: the second arrives intact only if the reassembly state was reset when
  // the first was complete.
  ASSERT_TRUE(ipctest::PollUntil([] { return got.posts.size() == 2; }));
  EXPECT_EQ(got.posts[0], std::make_pair(0, std::string("piece0")));
  EXPECT_EQ(got.posts[1], std::make_pair(1, std::string("piece1")));
  Finish(peer);
}

TEST_F(IPCTransport, PayloadOf16385BytesCrossesIntoTheNextClass) {
  IPCThread *peer = Start("big");
  ASSERT_TRUE(ipctest::PollUntil([] { return got.blobSize != 0; }));
  // The blob's 4-byte length is part of the payload: 16381 + 4 = 16385, one byte more than 16 KiB.
  EXPECT_EQ(got.blobSize, 16381u);
  EXPECT_TRUE(got.blobOk);
  Finish(peer);
}

TEST_F(IPCTransport, OneMegabyteGoesThroughTheWriteQueue) {
  IPCThread *peer = Start("echo");
  // Leaves room for the blob's 4-byte length, so the payload is exactly the largest one allowed.
  std::vector<uint8_t> blob(QELFER_MAX_PAYLOAD - 4);
  // i * 13 alone repeats every 256 bytes and would hide exchanged blocks. The second term adds 1
  // for each 4096 bytes: byte 0 is 0, while byte 4096 is 1.
  for (size_t i = 0; i < blob.size(); i++) blob[i] = (uint8_t)(i * 13 + (i >> 12));
  QELferOwnedBlob back{};
  ASSERT_EQ(QELfer_Send(905, peer, QELferBlob{blob.data(), (uint32_t)blob.size()}, &back), QELFER_OK);
  ASSERT_EQ(back.size, blob.size());
  const uint8_t *p = static_cast<const uint8_t *>(back.data);
  bool reversed = true;
  // Compares against the mirrored index and stops at the first difference, so a failure gives one
  // message and not a million.
  for (size_t i = 0; i < blob.size() && reversed; i++) reversed = p[i] == blob[blob.size() - 1 - i];
  EXPECT_TRUE(reversed);
  free(back.data);
  int32_t messages;
  int64_t bytes;
  // The answer could only be made from the complete request, so by now nothing of it may be left
  // in the queue or its counters.
  IPC_GetWriteQueueSize(peer, &messages, &bytes);
  EXPECT_EQ(messages, 0);
  EXPECT_EQ(bytes, 0);
  Finish(peer);
}

TEST_F(IPCTransport, APeerThatVanishesMidMessageIsClosed) {
  Start("vanish");
  ASSERT_TRUE(ipctest::PollUntil([&] { return closes.calls == 1; }));
  EXPECT_TRUE(closes.unexpected);
  // The part that did arrive is discarded; a handler runs only for a complete message.
  EXPECT_EQ(got.blobSize, 0u);
  EXPECT_NE(env.Log().find("went away in the middle of a message"), std::string::npos);
  EXPECT_EQ(env.WaitChild(child), 0);
  // The closed record is freed once nothing holds it.
  ASSERT_TRUE(ipctest::PollUntil([] { return IPC_PeerAt(0) == nullptr; }));
}

TEST_F(IPCTransport, AStrayReplyIsDroppedAndTheConnectionStays) {
  IPCThread *peer = Start("stray-reply");
  // Messages of one connection are handled in order, so once this post is here the stray reply
  // before it has been dealt with, and the checks below are not too early.
  ASSERT_TRUE(ipctest::PollUntil([] { return got.posts.size() == 1; }));
  EXPECT_EQ(got.posts[0].second, "after-stray");
  EXPECT_FALSE(peer->closed);
  EXPECT_NE(env.Log().find("dropping reply Test_Call (seq 4242)"), std::string::npos);
  Finish(peer);
}

TEST_F(IPCTransport, AMessageFromASenderOutsideItsSetIsDropped) {
  IPCThread *peer = Start("illegal");
  ASSERT_TRUE(ipctest::PollUntil([] { return got.posts.size() == 1; }));
  EXPECT_EQ(got.posts[0].second, "after-illegal");
  EXPECT_EQ(got.illegalCalls, 0);
  EXPECT_FALSE(peer->closed);
  // The two masks have no bit in common, which is why the message is refused.
  EXPECT_NE(env.Log().find("(UI) Illegal message from MKS: 'Test_Illegal' (threadRoleSet 0x80000 "
                           "msgRoleSet 0x10000)"),
            std::string::npos);
  Finish(peer);
}

// --- Without the Python peer: the test writes the other end itself ---

// A request as the wire carries it, from a display program (priority 5).
std::vector<uint8_t> WireRequest(uint16_t id, const RawPayload &payload) {
  std::vector<uint8_t> m(QELFER_HEADER_SIZE);
  QELferHeader h{QELFER_MAGIC, (uint32_t)payload.bytes.size(), 1, id, 5, 0};
  QELfer_EncodeHeader(&h, m.data());
  m.insert(m.end(), payload.bytes.begin(), payload.bytes.end());
  return m;
}

// 5000 stray replies and 5000 messages its role may not send: the peer stays, the log
// holds the first lines of each kind as they were and, once it closes, one count each.
TEST_F(IPCTransport, StrayRepliesAndRefusedMessagesCannotFloodTheLog) {
  int other = -1;
  IPCThread *peer = env.SocketPeer("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &other, &closes);
  env.KeepFd(other);
  constexpr int kEach = 5000;
  std::vector<uint8_t> flood;
  for (int i = 0; i < kEach; i++) {
    // No call is outstanding in this test, so none of these sequence numbers can match. The first
    // one, 70000, is looked for in the log below.
    std::vector<uint8_t> stray = CallReply(70000 + (uint32_t)i, 1, "x");
    std::vector<uint8_t> illegal = WireRequest(910, RawPayload().U32((uint32_t)i));
    flood.insert(flood.end(), stray.begin(), stray.end());
    flood.insert(flood.end(), illegal.begin(), illegal.end());
  }
  // A valid message as the end marker: its arrival proves that the 10000 messages before it were
  // processed.
  std::vector<uint8_t> last = WireRequest(900, RawPayload().U32(1).String("after-flood"));
  flood.insert(flood.end(), last.begin(), last.end());
  // The flood is about 310,000 bytes, which can exceed what the socket buffers. Written from this
  // thread it could block for good, because the reading is done by the PollUntil below.
  std::thread writer([&] { ipctest::WriteAll(other, flood); });
  bool arrived = ipctest::PollUntil([] { return got.posts.size() == 1; }, 60);
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(arrived);
  EXPECT_FALSE(peer->closed);
  EXPECT_EQ(got.illegalCalls, 0);
  auto count = [&](const std::string &text) {
    std::string log = env.Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("QELfer: dropping reply Test_Call (seq "), (int)IPC_LOG_EXACT_LINES);
  EXPECT_EQ(count("QELfer: dropping reply Test_Call (seq 70000) from thread 'MKS': no call waits "
                  "for it\n"), 1);
  EXPECT_EQ(count("(UI) Illegal message from MKS: 'Test_Illegal' (threadRoleSet 0x80000 "
                  "msgRoleSet 0x10000)\n"), (int)IPC_LOG_EXACT_LINES);
  // The counts are written when the peer closes, so none may show while it is open.
  EXPECT_EQ(count("more "), 0);
  IPC_Disconnect(peer);
  // 5000 less the 5 lines logged in full. Each kind has its own limit and its own count.
  EXPECT_EQ(count("IPC: 4995 more replies no call waited for from thread MKS were not logged\n"), 1);
  EXPECT_EQ(count("IPC: 4995 more messages from a sender outside their sender set from thread MKS "
                  "were not logged\n"), 1);
}

TEST_F(IPCTransport, ACallToASilentPeerTimesOut) {
  int other = -1;
  IPCThread *peer = env.SocketPeer("QEL", IPC_THREAD_QEL, IPC_ROLE_QEL, &other, &closes);
  env.KeepFd(other);
  QELfer_SetCallTimeout(200 * 1000);
  int32_t d = 5;
  char *s = nullptr;
  // Gives the number the next call will carry, so it must be read before the send; the late answer
  // below is built with it.
  uint32_t seq = QELfer_NextSequence();
  EXPECT_EQ(QELfer_Send(901, peer, 1, "x", &d, &s), QELFER_TIMED_OUT);
  EXPECT_EQ(d, 5);  // outputs untouched
  EXPECT_NE(env.Log().find("no reply to Test_Call"), std::string::npos);
  // The late answer matches no waiting call any more: dropped, the peer stays.
  std::vector<uint8_t> late = CallReply(seq, 7, "z");
  ASSERT_TRUE(ipctest::WriteAll(other, late));
  ASSERT_TRUE(ipctest::PollUntil([&] {
    return env.Log().find("dropping reply Test_Call") != std::string::npos;
  }));
  EXPECT_FALSE(peer->closed);
}

TEST_F(IPCTransport, AReplyIsMatchedByItsPeerAndSequenceNumber) {
  int otherA = -1, otherB = -1;
  IPCThread *a = env.SocketPeer("A", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &otherA, &closes);
  IPCThread *b = env.SocketPeer("B", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &otherB, nullptr);
  env.KeepFd(otherA);
  env.KeepFd(otherB);
  // Both answers are already in the sockets when the call starts, and carry the number it will
  // use. Matching by sequence number alone could accept B's 666, so getting 7 shows that the peer
  // is compared too.
  uint32_t seq = QELfer_NextSequence();
  // B forges the answer to the call we are about to make to A; A answers for real.
  ASSERT_TRUE(ipctest::WriteAll(otherB, CallReply(seq, 666, "z")));
  ASSERT_TRUE(ipctest::WriteAll(otherA, CallReply(seq, 7, "z")));
  int32_t d = 0;
  char *s = nullptr;
  ASSERT_EQ(QELfer_Send(901, a, 1, "x", &d, &s), QELFER_OK);
  EXPECT_EQ(d, 7);
  EXPECT_STREQ(s, "z");
  free(s);
  ASSERT_TRUE(ipctest::PollUntil([&] {
    return env.Log().find("dropping reply Test_Call") != std::string::npos;
  }));
  EXPECT_FALSE(b->closed);
}

TEST_F(IPCTransport, MalformedInputClosesThePeerWithOneLogLine) {
  // Each row: the bytes a hostile peer sends, and what the log must say.
  struct Case {
    // Fields are little-endian: magic, payload size, sequence number, id, priority, then 8 zero
    // bytes. "8403" is 0x0384, or 900, and "01001000" is 0x100001, one byte over 1 MB and refused
    // from the header alone. In the array row the count is 0x40000000: times 4 bytes that is 2^32,
    // which becomes 0 in 32 bits, so a bounds check done in 32 bits would let it through.
    const char *name, *bytes, *log;
  } cases[] = {
      {"bad magic", "77179112 00000000 01000000 8403 0000 0000000000000000", "bad magic"},
      {"id out of range", "76179112 00000000 01000000 0004 0000 0000000000000000",
       "message id out of range"},
      {"payload over 1 MB", "76179112 01001000 01000000 8403 0000 0000000000000000",
       "payload over 1 MB"},
      {"unregistered id", "76179112 00000000 01000000 e703 0000 0000000000000000",
       "Bad message number: 999"},
      {"unbound id", "76179112 00000000 01000000 8803 0000 0000000000000000",
       "NOT_REACHED: Message #904"},
      {"short payload", "76179112 04000000 01000000 8403 0000 0000000000000000 01000000",
       "string length past the end"},
      {"string without NUL", "76179112 0b000000 01000000 8403 0000 0000000000000000 01000000 03000000 616263",
       "string without its NUL"},
      {"over-long payload", "76179112 0d000000 01000000 8403 0000 0000000000000000 01000000 02000000 6100 00 00 00",
       "payload longer than its items"},
      {"blob size past the end", "76179112 05000000 01000000 8d03 0000 0000000000000000 ffffffff 00",
       "blob longer than the payload"},
      {"array count past the end", "76179112 08000000 01000000 8f03 0000 0000000000000000 00000040 00000000",
       "array longer than the payload"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ipctest::CloseRecord rec;
    int other = -1;
    IPCThread *peer = env.SocketPeer("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &other, &rec);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(ipctest::WriteAll(other, Hex(c.bytes)));
    ASSERT_TRUE(ipctest::PollUntil([&] { return rec.calls == 1; }));
    EXPECT_NE(env.Log().find(c.log), std::string::npos);
    // None of the three can be negative, so a zero sum means that no post, blob or array item
    // reached a handler.
    EXPECT_EQ(got.posts.size() + got.blobSize + got.ints, 0u);
    close(other);
    // The next row starts only after this peer's record is gone, so each row begins with an empty
    // first slot.
    ASSERT_TRUE(ipctest::PollUntil([] { return IPC_PeerAt(0) == nullptr; }));
  }
}

TEST_F(IPCTransport, AMessageAndTheStartOfTheNextArriveTogether) {
  int other = -1;
  IPCThread *peer = env.SocketPeer("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &other, &closes);
  ASSERT_NE(peer, nullptr);
  env.KeepFd(other);
  std::vector<uint8_t> first = Hex("76179112 0b000000 01000000 8403 0500 0000000000000000 07000000 03000000 686900");
  std::vector<uint8_t> second = Hex("76179112 0b000000 02000000 8403 0500 0000000000000000 08000000 03000000 796f00");
  std::vector<uint8_t> chunk = first;
  // The cut falls inside the sequence number: 4 bytes of magic, 4 of size and 2 of the 4 that
  // follow.
  chunk.insert(chunk.end(), second.begin(), second.begin() + 10);  // half a header more
  ASSERT_TRUE(ipctest::WriteAll(other, chunk));
  // The first message must be delivered without waiting for the rest of the second, and the 10
  // surplus bytes must be kept for later.
  ASSERT_TRUE(ipctest::PollUntil([] { return got.posts.size() == 1; }));
  ASSERT_TRUE(ipctest::WriteAll(other, std::vector<uint8_t>(second.begin() + 10, second.end())));
  ASSERT_TRUE(ipctest::PollUntil([] { return got.posts.size() == 2; }));
  EXPECT_EQ(got.posts[0], std::make_pair(7, std::string("hi")));
  EXPECT_EQ(got.posts[1], std::make_pair(8, std::string("yo")));
  // Losing or repeating a byte at the cut would put the next header out of step, and its bad magic
  // would close the peer.
  EXPECT_EQ(closes.calls, 0);
}

TEST_F(IPCTransport, CachedDestinationsForgetFreedPeers) {
  QELfer_RegisterMessage(950, "Test_ByType", QELFER_ASYNC, QELFER_ANY_SENDER, ">d", IPC_TYPE_MKS,
                         false);
  int fx = -1, fw = -1, fz = -1;
  IPCThread *x = env.SocketPeer("X", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &fx, nullptr);
  // With a null peer the destination is looked up by the type given at registration, here
  // IPC_TYPE_MKS.
  ASSERT_EQ(QELfer_Send(950, nullptr, 1), QELFER_OK);  // found by type and cached
  uint8_t buf[64];
  // 28 bytes are the 24-byte header and one 4-byte integer.
  EXPECT_EQ(read(fx, buf, sizeof buf), 28);
  IPC_FreeThread(x);
  close(fx);
  // The freed record is taken by a QEL peer; a display program comes after it.
  IPCThread *w = env.SocketPeer("W", IPC_THREAD_QEL, IPC_ROLE_QEL, &fw, nullptr);
  IPCThread *z = env.SocketPeer("Z", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, &fz, nullptr);
  env.KeepFd(fw);
  env.KeepFd(fz);
  // The precondition of the test: a stale cache entry would now point at a live record of the
  // wrong type, not at an empty one.
  EXPECT_EQ(w, x);  // the same record, reused
  ASSERT_EQ(QELfer_Send(950, nullptr, 2), QELFER_OK);
  EXPECT_EQ(read(fz, buf, sizeof buf), 28);
  // Without this, reading from a socket that rightly holds nothing would block instead of
  // returning -1.
  fcntl(fw, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(read(fw, buf, sizeof buf), -1);  // nothing went to the QEL peer
  (void)z;
}

}  // namespace
