// MonitorAction: the ring of requests from this process to the virtual machine monitor.
//
// Owns the layout of the "MonitorAction" block of the shared area (a format shared with
// the QEL process and the monitor, pinned below), its producer (MonitorAction_Post), a
// consumer (MonitorAction_Take, the monitor's side, also used by tests) and the state
// machine of its 16 state words. The block lives in memory that other processes write:
// indexes read from it are taken modulo 32 and the count is clamped, so nothing in it
// can make us index outside the ring.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t MONITOR_ACTION_SLOTS = 32;
constexpr uint32_t MONITOR_ACTION_STATES = 16;
constexpr uint32_t MONITOR_ACTION_QUEUE_SIZE = 592;
// The action SetState posts when it finds the ring empty.
constexpr uint32_t MONITOR_ACTION_STATE_CHANGED = 402;

// One request: its code, then three arguments.
struct MonitorAction {
  uint32_t code;
  uint32_t args[3];
};

// The block "MonitorAction": 32-bit little-endian words.
struct MonitorActionQueue {
  uint32_t count;       // entries in the ring
  uint32_t readIndex;   // advanced by the consumer
  uint32_t writeIndex;  // the next slot a producer fills; see MonitorAction_Post
  uint8_t pending;      // set to 1 by every state change
  uint8_t reserved[3];
  uint32_t state[MONITOR_ACTION_STATES];
  MonitorAction actions[MONITOR_ACTION_SLOTS];
};
static_assert(sizeof(MonitorAction) == 16);
static_assert(offsetof(MonitorActionQueue, count) == 0);
static_assert(offsetof(MonitorActionQueue, readIndex) == 4);
static_assert(offsetof(MonitorActionQueue, writeIndex) == 8);
static_assert(offsetof(MonitorActionQueue, pending) == 12);
static_assert(offsetof(MonitorActionQueue, state) == 16);
static_assert(offsetof(MonitorActionQueue, actions) == 80);
static_assert(sizeof(MonitorActionQueue) == MONITOR_ACTION_QUEUE_SIZE);

// Module-table init "MonitorAction": the queue is the block "MonitorAction" of the shared
// area. FALSE (with the error posted) when the QEL process gives none.
bool MonitorAction_Init(void);
// Module-table exit: forgets the queue.
void MonitorAction_Exit(void);

// The vcpu argument of the operations below is not used.
// Appends one action. A missing queue and a full ring are fatal.
void MonitorAction_Post(int32_t vcpu, MonitorAction action);
// Moves state word id (0-15) through the state machine, sets the pending flag, and posts
// MONITOR_ACTION_STATE_CHANGED when the ring is empty.
void MonitorAction_SetState(int32_t vcpu, uint32_t id, bool on);
// TRUE when an action with that code and first argument lies between the read and the
// write index.
bool MonitorAction_Find(int32_t vcpu, uint32_t code, uint32_t argument);
// 31 minus the count (0 when the count says the ring is full or more).
int32_t MonitorAction_FreeSlots(void);

// The consumer: takes the oldest complete entry. FALSE when the ring is empty.
bool MonitorAction_Take(MonitorAction *out);
// The state machine of one word: the value after a change to on.
uint32_t MonitorAction_NextState(uint32_t current, bool on);
