// The monitor-action ring in the shared area: producer, consumer and state words.
//
// The block is a layout shared with the QEL process and the monitor, so the producer
// follows the published algorithm: the write index always holds a slot number (0-31), a
// slot is claimed by compare-and-swap of the write index to the next one, and an entry
// becomes visible to the consumer when the count grows. Producers of this process may
// run in several threads; so that no one counts its entry while an earlier claimed slot
// is still being written, a producer raises the count only once the count covers every
// slot between the read index and its own. Nothing is taken over on a timer: a claim is
// only ever finished by its own producer.
#include "foundation/monaction.h"

#include <sched.h>

#include <atomic>
#include <cstdint>

#include "foundation/log.h"
#include "foundation/mem.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/slavewalk.h"

namespace {

constexpr const char *kTag = "F(708)";
constexpr uint32_t kSlotMask = MONITOR_ACTION_SLOTS - 1;
// Next value of a state word, by current value and the change to on.
constexpr uint8_t kNextState[6][2] = {
    // on = FALSE, on = TRUE
    {3, 1}, {2, 1}, {2, 4}, {3, 4}, {5, 4}, {5, 4},
};

using Word = std::atomic_ref<uint32_t>;

MonitorActionQueue *MonitorActionQueueOf() { return ProcessGlobals_Get()->monitorActions; }

MonitorActionQueue *MonitorActionRequireQueue() {
  MonitorActionQueue *queue = MonitorActionQueueOf();
  if (!queue) PANIC_BUG(kTag, 5512);
  return queue;
}

// Claims the slot at the write index; *ahead gets how many slots lay between the read
// index and ours then. A full ring is fatal.
uint32_t MonitorActionClaim(MonitorActionQueue *queue, uint32_t *ahead) {
  Word write(queue->writeIndex);
  Word read(queue->readIndex);
  for (;;) {
    uint32_t seen = write.load(std::memory_order_acquire);
    uint32_t slot = seen & kSlotMask;
    uint32_t next = (slot + 1) & kSlotMask;
    uint32_t readSlot = read.load(std::memory_order_acquire) & kSlotMask;
    *ahead = (slot - readSlot) & kSlotMask;
    if (next == readSlot) {
      // Full only if the index is still the one we compared: a stale one may simply
      // have been lapped by other producers and the consumer meanwhile.
      if (write.load(std::memory_order_acquire) != seen) continue;
      PANIC_NOT_IMPLEMENTED(kTag);
    }
    if (write.compare_exchange_weak(seen, next, std::memory_order_acq_rel)) return slot;
  }
}

// Waits until every slot claimed before ours is counted, then counts ours. The read
// index is read before the count: the consumer lowers the count before it moves the
// index on, so the pair can only understate how far the count reaches, never overstate.
// A count beyond the ring (a damaged word) waits for nothing, and neither does a slot
// the read index has already passed (a peer that counts out of order let the consumer
// take it): the distance to it then exceeds the one at the claim.
void MonitorActionPublish(MonitorActionQueue *queue, uint32_t slot, uint32_t aheadAtClaim) {
  Word read(queue->readIndex);
  Word count(queue->count);
  for (;;) {
    uint32_t ahead = (slot - read.load(std::memory_order_acquire)) & kSlotMask;
    if (ahead > aheadAtClaim || count.load(std::memory_order_acquire) >= ahead) break;
    sched_yield();
  }
  count.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

bool MonitorAction_Init(void) {
  void *block = SharedArea_Alloc("MonitorAction", MONITOR_ACTION_QUEUE_SIZE);
  // Its words are changed atomically, which needs them aligned.
  if (block && reinterpret_cast<uintptr_t>(block) % alignof(uint32_t) != 0) {
    Log_Warning("MonitorAction: block at unaligned area offset %lld refused\n",
                (long long)(static_cast<uint8_t *>(block) -
                            static_cast<uint8_t *>(SharedArea_Base())));
    block = nullptr;
  }
  if (!block) {
    Msg_Post(MSG_ERROR, "msg.monitorAction.noSharedAreaMem",
             "Failed to allocate shared memory for monitor actions.\n");
    return false;
  }
  ProcessGlobals_Get()->monitorActions = static_cast<MonitorActionQueue *>(block);
  return true;
}

void MonitorAction_Exit(void) { ProcessGlobals_Get()->monitorActions = nullptr; }

void MonitorAction_Post(int32_t, MonitorAction action) {
  MonitorActionQueue *queue = MonitorActionRequireQueue();
  uint32_t ahead = 0;
  uint32_t slot = MonitorActionClaim(queue, &ahead);
  MonitorAction &entry = queue->actions[slot];
  for (int i = 0; i < 3; i++) Word(entry.args[i]).store(action.args[i], std::memory_order_relaxed);
  Word(entry.code).store(action.code, std::memory_order_release);
  MonitorActionPublish(queue, slot, ahead);
}

uint32_t MonitorAction_NextState(uint32_t current, bool on) {
  if (current >= sizeof(kNextState) / sizeof(kNextState[0])) return 0;
  return kNextState[current][on ? 1 : 0];
}

void MonitorAction_SetState(int32_t vcpu, uint32_t id, bool on) {
  MonitorActionQueue *queue = MonitorActionRequireQueue();
  if (id >= MONITOR_ACTION_STATES) PANIC_PANIC(kTag);
  Word word(queue->state[id]);
  uint32_t current = word.load(std::memory_order_acquire);
  for (;;) {
    uint32_t next = MonitorAction_NextState(current, on);
    if (next == current) break;
    if (word.compare_exchange_weak(current, next, std::memory_order_acq_rel)) break;
  }
  std::atomic_ref<uint8_t>(queue->pending).store(1, std::memory_order_release);
  if (Word(queue->count).load(std::memory_order_acquire) == 0) {
    MonitorAction_Post(vcpu, MonitorAction{MONITOR_ACTION_STATE_CHANGED, {0, 0, 0}});
  }
}

bool MonitorAction_Find(int32_t, uint32_t code, uint32_t argument) {
  MonitorActionQueue *queue = MonitorActionQueueOf();
  if (!queue) return false;
  uint32_t slot = Word(queue->readIndex).load(std::memory_order_acquire) & kSlotMask;
  uint32_t end = Word(queue->writeIndex).load(std::memory_order_acquire) & kSlotMask;
  for (; slot != end; slot = (slot + 1) & kSlotMask) {
    MonitorAction &entry = queue->actions[slot];
    if (Word(entry.code).load(std::memory_order_acquire) == code &&
        Word(entry.args[0]).load(std::memory_order_relaxed) == argument) {
      return true;
    }
  }
  return false;
}

int32_t MonitorAction_FreeSlots(void) {
  MonitorActionQueue *queue = MonitorActionQueueOf();
  if (!queue) return 0;
  uint32_t count = Word(queue->count).load(std::memory_order_acquire);
  return count >= kSlotMask ? 0 : (int32_t)(kSlotMask - count);
}

bool MonitorAction_Take(MonitorAction *out) {
  MonitorActionQueue *queue = MonitorActionQueueOf();
  if (!queue || Word(queue->count).load(std::memory_order_acquire) == 0) return false;
  Word read(queue->readIndex);
  uint32_t slot = read.load(std::memory_order_relaxed) & kSlotMask;
  MonitorAction &entry = queue->actions[slot];
  out->code = Word(entry.code).load(std::memory_order_acquire);
  for (int i = 0; i < 3; i++) out->args[i] = Word(entry.args[i]).load(std::memory_order_relaxed);
  // The count goes down first: a producer that reads the index and then the count sees
  // at most as many entries ahead of it as there are. The slot is free for producers
  // once the index has passed it.
  Word(queue->count).fetch_sub(1, std::memory_order_acq_rel);
  read.store((slot + 1) & kSlotMask, std::memory_order_release);
  return true;
}
