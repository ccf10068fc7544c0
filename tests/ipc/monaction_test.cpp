// The monitor-action ring: its bytes in the backing file as the QEL side reads them,
// the full ring, the state machine, hostile index values, and two producers at once.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "mem_support.h"

namespace {

using memtest::kActionsInFile;
using memtest::Words;

// A queue in our own memory for the tests that need no other process.
class LocalRing : public ::testing::Test {
 protected:
  alignas(16) MonitorActionQueue queue{};
  void SetUp() override { ProcessGlobals_Get()->monitorActions = &queue; }
  void TearDown() override { ProcessGlobals_Get()->monitorActions = nullptr; }
};

std::vector<uint8_t> Slice(const std::vector<uint8_t> &bytes, size_t at, size_t n) {
  return std::vector<uint8_t>(bytes.begin() + (long)at, bytes.begin() + (long)(at + n));
}

TEST(MonitorActionFileTest, PostsAndStatesAreTheBytesTheQELSideReads) {
  memtest::QELStandIn qel;
  qel.Start();
  ASSERT_TRUE(Mem_Init());
  ASSERT_TRUE(SharedArea_Init());
  // The ring as the other side left it: read and write index 5, state word 3 holding 3.
  qel.PokeFile(kActionsInFile, Words({0, 5, 5}));
  qel.PokeFile(kActionsInFile + 16 + 3 * 4, Words({3}));
  ASSERT_TRUE(MonitorAction_Init());

  MonitorAction_Post(0, MonitorAction{7, {1, 2, 3}});
  std::vector<uint8_t> ring = qel.FileBytes(kActionsInFile, MONITOR_ACTION_QUEUE_SIZE);
  ASSERT_EQ(ring.size(), MONITOR_ACTION_QUEUE_SIZE);
  EXPECT_EQ(Slice(ring, 0, 16), Words({1, 5, 6, 0}));  // count, read, write, pending
  EXPECT_EQ(Slice(ring, 80 + 5 * 16, 16), Words({7, 1, 2, 3}));
  EXPECT_EQ(Slice(ring, 80 + 6 * 16, 16), Words({0, 0, 0, 0}));

  // A state change with entries in the ring: word 3 goes 3 -> 4, pending set, nothing
  // posted.
  MonitorAction_SetState(0, 3, true);
  ring = qel.FileBytes(kActionsInFile, MONITOR_ACTION_QUEUE_SIZE);
  EXPECT_EQ(Slice(ring, 0, 16), Words({1, 5, 6, 1}));
  EXPECT_EQ(Slice(ring, 16 + 3 * 4, 4), Words({4}));

  // The consumer empties the ring; the next change posts 402 at slot 6.
  MonitorAction got{};
  ASSERT_TRUE(MonitorAction_Take(&got));
  EXPECT_EQ(got.code, 7u);
  MonitorAction_SetState(0, 0, false);
  ring = qel.FileBytes(kActionsInFile, MONITOR_ACTION_QUEUE_SIZE);
  EXPECT_EQ(Slice(ring, 0, 12), Words({1, 6, 7}));
  EXPECT_EQ(Slice(ring, 16, 4), Words({3}));
  EXPECT_EQ(Slice(ring, 80 + 6 * 16, 16), Words({402, 0, 0, 0}));
  qel.Stop();
}

TEST_F(LocalRing, ThirtyOneActionsFillTheRingAndOneMoreIsFatal) {
  queue.readIndex = queue.writeIndex = 30;  // the ring wraps on the way
  for (uint32_t i = 0; i < 31; i++) {
    EXPECT_EQ(MonitorAction_FreeSlots(), (int32_t)(31 - i));
    MonitorAction_Post(0, MonitorAction{100 + i, {i, 0, 0}});
  }
  EXPECT_EQ(MonitorAction_FreeSlots(), 0);
  EXPECT_EQ(queue.writeIndex, 29u);
  EXPECT_TRUE(MonitorAction_Find(0, 130, 30));
  EXPECT_FALSE(MonitorAction_Find(0, 130, 29));
  EXPECT_DEATH(MonitorAction_Post(0, MonitorAction{1, {0, 0, 0}}), "NOT_IMPLEMENTED F\\(708\\)");

  // Taken in order; afterwards nothing lies between the indexes.
  MonitorAction got{};
  for (uint32_t i = 0; i < 31; i++) {
    ASSERT_TRUE(MonitorAction_Take(&got));
    EXPECT_EQ(got.code, 100 + i);
  }
  EXPECT_FALSE(MonitorAction_Take(&got));
  EXPECT_FALSE(MonitorAction_Find(0, 130, 30));
  EXPECT_EQ(MonitorAction_FreeSlots(), 31);
}

TEST(MonitorActionNoQueueTest, PostingWithoutAQueueIsFatal) {
  ProcessGlobals_Get()->monitorActions = nullptr;
  EXPECT_DEATH(MonitorAction_Post(0, MonitorAction{7, {1, 2, 3}}), "BUG F\\(708\\):[0-9]+ bugNr=5512");
  EXPECT_FALSE(MonitorAction_Find(0, 7, 1));
}

TEST_F(LocalRing, StateWordsFollowTheMachine) {
  struct Row {
    uint32_t current, on, off;
  } rows[] = {{0, 1, 3}, {1, 1, 2}, {2, 4, 2}, {3, 4, 3}, {4, 4, 5}, {5, 4, 5}, {6, 0, 0}, {0xffffffff, 0, 0}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.current);
    for (bool on : {true, false}) {
      queue = MonitorActionQueue{};
      queue.state[9] = r.current;
      MonitorAction_SetState(0, 9, on);
      EXPECT_EQ(queue.state[9], on ? r.on : r.off);
      EXPECT_EQ(queue.pending, 1);
      // Empty before: the change is announced by one action 402.
      EXPECT_EQ(queue.count, 1u);
      EXPECT_TRUE(MonitorAction_Find(0, MONITOR_ACTION_STATE_CHANGED, 0));
    }
  }
  EXPECT_DEATH(MonitorAction_SetState(0, MONITOR_ACTION_STATES, true), "PANIC F\\(708\\)");
}

TEST_F(LocalRing, IndexesAndCountFromSharedMemoryStayInsideTheRing) {
  queue.readIndex = 0xffffffe3;  // slot 3
  queue.writeIndex = 0x45;       // slot 5
  queue.count = 1000;
  EXPECT_EQ(MonitorAction_FreeSlots(), 0);
  MonitorAction_Post(0, MonitorAction{9, {8, 7, 6}});
  EXPECT_EQ(queue.writeIndex, 6u);
  EXPECT_EQ(memcmp(&queue.actions[5], Words({9, 8, 7, 6}).data(), 16), 0);
  EXPECT_TRUE(MonitorAction_Find(0, 9, 8));
  MonitorAction got{};
  ASSERT_TRUE(MonitorAction_Take(&got));  // slot 3, whatever it holds
  EXPECT_EQ(queue.readIndex, 4u);
  EXPECT_EQ(queue.count, 1000u);  // 1000 + 1 - 1
}

// Slot 4 is claimed by another producer that has not counted it yet: our entry in slot 5
// is written at once but counted only after slot 4, so the consumer never takes slot 4
// half written. The write index holds a slot number throughout.
TEST_F(LocalRing, AnEntryIsCountedOnlyAfterEveryEarlierClaimedSlot) {
  queue.readIndex = 4;
  queue.writeIndex = 5;  // 4 claimed, still being written
  std::atomic<bool> posted{false};
  std::thread producer([&] {
    MonitorAction_Post(0, MonitorAction{5, {6, 7, 8}});
    posted = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::atomic_ref<uint32_t>(queue.actions[5].code).load() != 5 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(std::atomic_ref<uint32_t>(queue.actions[5].code).load(), 5u) << "slot 5 never written";
  EXPECT_EQ(std::atomic_ref<uint32_t>(queue.writeIndex).load(), 6u);
  // However long we look, slot 5 is not counted while slot 4 is not.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(std::atomic_ref<uint32_t>(queue.count).load(), 0u);
    ASSERT_FALSE(posted);
  }
  // The other producer finishes slot 4 and counts it; ours follows.
  queue.actions[4] = MonitorAction{4, {0, 0, 0}};
  std::atomic_ref<uint32_t>(queue.count).fetch_add(1);
  producer.join();
  EXPECT_EQ(queue.count, 2u);
  MonitorAction got{};
  ASSERT_TRUE(MonitorAction_Take(&got));
  EXPECT_EQ(got.code, 4u);
  ASSERT_TRUE(MonitorAction_Take(&got));
  EXPECT_EQ(got.code, 5u);
  EXPECT_EQ(got.args[2], 8u);
}

// A peer in another process produces with the published algorithm while we post: the
// write index it reads is always a slot number (a value of 32 or more would index past
// the block), and every entry of both arrives.
TEST_F(LocalRing, APeerProducingWithThePublishedAlgorithmSeesOnlySlotNumbers) {
  constexpr uint32_t kPerProducer = 50000;
  std::atomic<uint32_t> badIndexes{0};
  auto peer = [&] {
    std::atomic_ref<uint32_t> write(queue.writeIndex), read(queue.readIndex), count(queue.count);
    for (uint32_t n = 0; n < kPerProducer; n++) {
      while (MonitorAction_FreeSlots() < 4) std::this_thread::yield();
      uint32_t w;
      do {
        w = write.load();
        if (w >= MONITOR_ACTION_SLOTS) badIndexes++;
        w &= MONITOR_ACTION_SLOTS - 1;  // so that the test itself stays inside the block
      } while (!write.compare_exchange_weak(w, (w + 1) % MONITOR_ACTION_SLOTS));
      std::atomic_ref<uint32_t>(queue.actions[w].args[0]).store(n);
      std::atomic_ref<uint32_t>(queue.actions[w].code).store(2);
      count.fetch_add(1);
      (void)read;
    }
  };
  auto ours = [&] {
    for (uint32_t n = 0; n < kPerProducer; n++) {
      while (MonitorAction_FreeSlots() < 4) std::this_thread::yield();
      MonitorAction_Post(0, MonitorAction{1, {n, 0, 0}});
    }
  };
  std::thread a(ours), b(peer);
  // The peer counts its entry as soon as it has written it, not in slot order, so the
  // consumer may now and then take one of our slots a moment before we finish it: which
  // producer an entry shows is not guaranteed here, only that no index leaves 0-31 and
  // that every entry posted is taken exactly once.
  uint32_t taken = 0;
  MonitorAction got{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (taken < 2 * kPerProducer && std::chrono::steady_clock::now() < deadline) {
    if (!MonitorAction_Take(&got)) {
      std::this_thread::yield();
      continue;
    }
    taken++;
  }
  a.join();
  b.join();
  EXPECT_EQ(badIndexes.load(), 0u);
  EXPECT_EQ(taken, 2 * kPerProducer);
  EXPECT_FALSE(MonitorAction_Take(&got)) << "an entry was counted twice";
}

// Two producers and a consumer at full speed: every entry the consumer takes must be
// the whole entry its producer wrote, in each producer's order, none lost or repeated.
TEST_F(LocalRing, TwoProducersNeverShowTheConsumerAnUnfinishedSlot) {
  constexpr uint32_t kPerProducer = 200000;
  auto produce = [&](uint32_t who) {
    for (uint32_t n = 0; n < kPerProducer; n++) {
      while (MonitorAction_FreeSlots() < 4) std::this_thread::yield();
      MonitorAction_Post(0, MonitorAction{who, {n, ~n, n * 7 + who}});
    }
  };
  std::thread a(produce, 1), b(produce, 2);
  uint32_t next[3] = {0, 0, 0};
  std::string firstFault;
  MonitorAction got{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint32_t taken = 0;
  while (taken < 2 * kPerProducer && std::chrono::steady_clock::now() < deadline) {
    if (!MonitorAction_Take(&got)) {
      std::this_thread::yield();
      continue;
    }
    taken++;
    uint32_t who = got.code, n = got.args[0];
    bool whole = (who == 1 || who == 2) && got.args[1] == ~n && got.args[2] == n * 7 + who;
    if (firstFault.empty() && (!whole || n != next[who])) {
      firstFault = "entry " + std::to_string(taken) + ": code " + std::to_string(who) + " args " +
                   std::to_string(n) + "," + std::to_string(got.args[1]) + "," +
                   std::to_string(got.args[2]);
    }
    if (whole) next[who] = n + 1;
  }
  ASSERT_EQ(taken, 2 * kPerProducer) << "entries lost";
  a.join();
  b.join();
  EXPECT_EQ(firstFault, "");
  EXPECT_EQ(next[1], kPerProducer);
  EXPECT_EQ(next[2], kPerProducer);
  EXPECT_EQ(queue.count, 0u);
}

}  // namespace
