// The monitor-action ring in the shared area: producer, consumer and state words.
//
// Producers may run in more than one thread or process at once. A producer owns its
// slot from the moment it claims it until the entry is whole and counted: the claim
// marks the write index busy (the slot number plus kWriteBusy, so a reader that takes
// the index modulo 32 still sees the slot as not yet written), and only after the slot
// and the count are written does the index move on. So no second producer can count
// its entry while an earlier slot is still half written, and the consumer, which trusts
// the count, never sees a slot before it is complete.
#include "foundation/monaction.h"

#include <sched.h>

#include <atomic>
#include <cstdint>

#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/mem.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/slavewalk.h"

namespace {

constexpr const char *kTag = "F(708)";
constexpr uint32_t kSlotMask = MONITOR_ACTION_SLOTS - 1;
constexpr uint32_t kWriteBusy = MONITOR_ACTION_SLOTS;
// A claim held longer than this belongs to a producer that died between its few
// stores (or the word was scribbled on): it is taken over rather than waited for.
constexpr int64_t kBusyLimitUS = 1000000;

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

// Claims the slot at the write index; returns it with the index held busy. A full ring
// is fatal.
uint32_t MonitorActionClaim(MonitorActionQueue *queue) {
  Word write(queue->writeIndex);
  Word read(queue->readIndex);
  int64_t busySince = -1;
  for (;;) {
    uint32_t seen = write.load(std::memory_order_acquire);
    if (seen & kWriteBusy) {
      int64_t now = Hostinfo_SystemTimerUS();
      if (busySince < 0) busySince = now;
      if (now - busySince < kBusyLimitUS) {
        sched_yield();
        continue;
      }
      Log_Warning("MonitorAction: write index held busy (%u) for over %lld us; taking it over\n",
                  seen, (long long)kBusyLimitUS);
    }
    uint32_t slot = seen & kSlotMask;
    if (!write.compare_exchange_weak(seen, slot | kWriteBusy, std::memory_order_acq_rel)) continue;
    // Only once the slot is ours is the write index current: compared before the claim,
    // a read index that moved on while another producer posted would look like a full
    // ring.
    uint32_t readSlot = read.load(std::memory_order_acquire) & kSlotMask;
    if (((slot + 1) & kSlotMask) == readSlot) PANIC_NOT_IMPLEMENTED(kTag);
    return slot;
  }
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
  uint32_t slot = MonitorActionClaim(queue);
  MonitorAction &entry = queue->actions[slot];
  for (int i = 0; i < 3; i++) Word(entry.args[i]).store(action.args[i], std::memory_order_relaxed);
  Word(entry.code).store(action.code, std::memory_order_release);
  Word(queue->count).fetch_add(1, std::memory_order_acq_rel);
  Word(queue->writeIndex).store((slot + 1) & kSlotMask, std::memory_order_release);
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
  // The slot is free for producers once the index has passed it.
  read.store((slot + 1) & kSlotMask, std::memory_order_release);
  Word(queue->count).fetch_sub(1, std::memory_order_acq_rel);
  return true;
}
