// Slave walk: module tables, the start-up and shut-down walk, the barriers with the QEL
// process, and the per-process globals.
//
// A module with start-up or shut-down work is one row {name, init, exit} of a table; a
// process comes up by walking a table in order and goes down by walking it in reverse. A
// process that a QEL process started walks in lock-step with it: the walk announces
// itself and every barrier row to the QEL process and waits for its answer (messages
// 460-464), in nested poll passes over the IPC class.
#pragma once

#include <cstdint>

struct PollState;
// Defined by the shared-memory module.
struct MemState;
struct MonitorActionQueue;

typedef bool (*SlaveWalkInitFn)(void);
typedef void (*SlaveWalkExitFn)(void);

// One row; a table ends with a row whose name is NULL or "".
struct SlaveWalkEntry {
  const char *name;
  SlaveWalkInitFn init;
  SlaveWalkExitFn exit;
};

// Markers: a row with SlaveWalkTable_Barrier as init is a barrier point of the init pass,
// one with SlaveWalkTable_ExitBarrier as exit a barrier point of the exit pass. The walker
// never calls them.
bool SlaveWalkTable_Barrier(void);
void SlaveWalkTable_ExitBarrier(void);

// Room of each run-time table, the terminator included.
constexpr int SLAVE_TABLE_CAPACITY = 20;

// The walker. barrierName (or NULL) names the walk to the QEL process.
bool Slave_WalkTable(SlaveWalkEntry *table, bool doInit, const char *barrierName);
// Inserts a row first (atFront) or last. The table must be zero-filled up to capacity;
// a table that already holds capacity - 1 rows is refused (FALSE, logged).
bool SlaveWalkTable_Insert(SlaveWalkEntry *table, int capacity, bool atFront, const char *name,
                           SlaveWalkInitFn init, SlaveWalkExitFn exit);
bool Slave_AddInitModule(bool atFront, const char *name, SlaveWalkInitFn init, SlaveWalkExitFn exit);
bool Slave_AddPowerOnModule(bool atFront, const char *name, SlaveWalkInitFn init,
                            SlaveWalkExitFn exit);
// The run-time tables "Init" and "PowerOn" (SLAVE_TABLE_CAPACITY rows each).
SlaveWalkEntry *Slave_InitTable(void);
SlaveWalkEntry *Slave_PowerOnTable(void);

// The early start-up of a process that a QEL process started, Slave_Init, connects
// through IPC and lives there (ipc/ipcstart.h).
bool Slave_InitModules(void);
void Slave_ExitModules(void);
bool Slave_PowerOnModules(bool doInit);

// Meeting the other processes of the virtual machine outside a walk (the log switch
// does): message 460 and its wait, message 461 and its wait with the answer.
void BarrierFirst(const char *walkName);
bool BarrierLast(const char *walkName);

// Handler of message 464: the QEL process ends a barrier wait with its answer.
void BarrierDone(int32_t result);

// What the barriers need of IPC, filled by the IPC/catalog layer at its init.
// sendFirst/sendLast/sendBarrier/sendFail send messages 460/461/462/463 to the QEL
// process; waitStep is QELfer_WaitStep; ownThreadId this process's IPC thread id. With
// no sender installed there is no QEL process to ask: a barrier wait then answers TRUE
// at once without waiting (and logs it), so a stand-alone walk still completes.
struct SlaveBarrierHooks {
  void (*sendFirst)(const char *walkName, int32_t threadId);
  void (*sendLast)(const char *walkName, int32_t threadId);
  void (*sendBarrier)(const char *walkName, const char *pointName, int32_t threadId);
  void (*sendFail)(const char *walkName);
  void (*waitStep)(bool dispatchAll);
  int32_t (*ownThreadId)(void);
};
// Copies the table; NULL empties it.
void Slave_SetBarrierHooks(const SlaveBarrierHooks *hooks);

// The "QELfer" row of "Init" starts the IPC message layer, which sits above this folder:
// IPC_Init fills the slot with QELfer_Init. Without it the row has nothing to start and
// passes.
struct SlaveIPCHooks {
  bool (*messageLayerInit)(void);
};
// Copies the table; NULL empties it.
void Slave_SetIPCHooks(const SlaveIPCHooks *hooks);

// The per-process block of globals, reached through ProcessGlobals_Get().
struct ProcessGlobals {
  PollState *poll;
  MemState *mem;
  MonitorActionQueue *monitorActions;
  int32_t rendezvousNumber;  // "-P" of the display program, 0 in the console
  bool poweredOn;            // set when the power-on walk succeeded, cleared at power-off
};
ProcessGlobals *ProcessGlobals_Get(void);
