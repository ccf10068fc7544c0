// Module tables, the start-up and shut-down walk, and the barriers.
#include "foundation/slavewalk.h"

#include <cstring>

#include "foundation/dlg.h"
#include "foundation/hostinfo.h"
#include "foundation/kurno.h"
#include "foundation/log.h"
#include "foundation/mem.h"
#include "foundation/monaction.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "foundation/sig.h"

namespace {

// A QEL process that does not answer a barrier within this time is taken as having
// said FALSE, so a hung peer cannot freeze us at start-up for good. Setting
// "slave.barrierTimeout" (seconds, 0 waits without limit).
constexpr int32_t kBarrierTimeoutDefaultS = 300;

ProcessGlobals processGlobals;

SlaveIPCHooks slaveIPCHooks;

bool SlaveMessageLayerInit(void) {
  return slaveIPCHooks.messageLayerInit ? slaveIPCHooks.messageLayerInit() : true;
}

SlaveWalkEntry initTable[SLAVE_TABLE_CAPACITY] = {
    {"Preference", nullptr, Preference_Exit},
    {"Sig", Sig_Init, nullptr},
    {"IOPL", IOPL_Init, nullptr},
    {"Kurno", Kurno_Init, Kurno_Exit},
    {"QELfer", SlaveMessageLayerInit, nullptr},
    {"Dlg", Dlg_Init, Dlg_Exit},
};

SlaveWalkEntry powerOnTable[SLAVE_TABLE_CAPACITY] = {
    {"Mem1", SlaveWalkTable_Barrier, nullptr},
    {"Mem", Mem_Init, Mem_Exit},
    {"Mem2", SlaveWalkTable_Barrier, nullptr},
    {"SharedArea1", SlaveWalkTable_Barrier, nullptr},
    {"SharedArea", SharedArea_Init, SharedArea_Exit},
    {"SharedArea2", SlaveWalkTable_Barrier, nullptr},
    {"MonitorAction", MonitorAction_Init, MonitorAction_Exit},
    {"Poll", nullptr, Poll_Exit},
};

struct BarrierState {
  bool waiting;
  bool result;
};
BarrierState barrier;
SlaveBarrierHooks barrierHooks;

bool SlaveRowEnds(const SlaveWalkEntry &row) { return !row.name || !*row.name; }

int SlaveCountRows(const SlaveWalkEntry *table) {
  int n = 0;
  while (!SlaveRowEnds(table[n])) n++;
  return n;
}

enum SlaveBarrierKind { kBarrierFirst, kBarrierLast, kBarrierPoint };

bool SlaveCanSend(SlaveBarrierKind kind) {
  switch (kind) {
    case kBarrierFirst: return barrierHooks.sendFirst;
    case kBarrierLast: return barrierHooks.sendLast;
    case kBarrierPoint: return barrierHooks.sendBarrier;
  }
  return false;
}

// Messages 460-462 and the wait for BarrierDone. The flag is saved and restored so
// that a barrier wait nested in a handler that runs during another wait leaves the
// outer one waiting.
bool SlaveBarrier(SlaveBarrierKind kind, const char *walkName, const char *pointName) {
  if (!SlaveCanSend(kind)) {
    Log_Message("Slave: no QEL process to ask at barrier %s/%s; going on\n", walkName, pointName);
    return true;
  }
  bool saved = barrier.waiting;
  barrier.waiting = true;
  int32_t id = barrierHooks.ownThreadId ? barrierHooks.ownThreadId() : -1;
  switch (kind) {
    case kBarrierFirst: barrierHooks.sendFirst(walkName, id); break;
    case kBarrierLast: barrierHooks.sendLast(walkName, id); break;
    case kBarrierPoint: barrierHooks.sendBarrier(walkName, pointName, id); break;
  }
  int32_t timeoutS = Preference_GetLong(kBarrierTimeoutDefaultS, "slave.barrierTimeout");
  int64_t giveUp = Hostinfo_SystemTimerUS() + (int64_t)timeoutS * 1000000;
  while (barrier.waiting) {
    if (timeoutS > 0 && Hostinfo_SystemTimerUS() >= giveUp) {
      Log_Warning("Slave: no answer at barrier %s/%s within %d s; taking it as FALSE\n", walkName, pointName,
                  timeoutS);
      barrier.result = false;
      break;
    }
    if (barrierHooks.waitStep) {
      barrierHooks.waitStep(true);
    } else {
      Poll_Loop(false, nullptr, POLL_CLASS_IPC);
    }
  }
  barrier.waiting = saved;
  return barrier.result;
}

void SlaveBarrierFail(const char *walkName) {
  if (barrierHooks.sendFail) barrierHooks.sendFail(walkName);
}

// A module that succeeded may still leave a message behind; it is not the user's
// business, so it goes to the log.
void SlaveLogPending() {
  if (Msg_Present()) Msg_Reset(true);
}

// Exits of rows [0, count) from the last back to the first.
void SlaveExitPass(const SlaveWalkEntry *table, int count, const char *barrierName) {
  if (barrierName) SlaveBarrier(kBarrierFirst, barrierName, "First");
  for (int i = count - 1; i >= 0; i--) {
    const SlaveWalkEntry &row = table[i];
    if (!row.exit) continue;
    if (row.exit == SlaveWalkTable_ExitBarrier) {
      if (barrierName && !SlaveBarrier(kBarrierPoint, barrierName, row.name)) break;
      continue;
    }
    row.exit();
    SlaveLogPending();
  }
  if (barrierName) SlaveBarrier(kBarrierLast, barrierName, "Last");
}

bool SlaveInitPass(const SlaveWalkEntry *table, const char *barrierName) {
  if (barrierName) SlaveBarrier(kBarrierFirst, barrierName, "First");
  bool result = true;
  int i = 0;
  for (; !SlaveRowEnds(table[i]); i++) {
    const SlaveWalkEntry &row = table[i];
    if (!row.init) continue;
    if (row.init == SlaveWalkTable_Barrier) {
      if (barrierName && !SlaveBarrier(kBarrierPoint, barrierName, row.name)) break;
      continue;
    }
    if (row.init()) {
      SlaveLogPending();
      continue;
    }
    if (Msg_Present()) {
      Msg_Post(MSG_ERROR, "msg.slavewalktable.nopost", "Module \"%s\" initialization failed.\n", row.name);
    }
    if (barrierName) SlaveBarrierFail(barrierName);
    result = false;
    break;
  }
  // The QEL process has the last word, also after a failure it was told of, so that
  // every process of the walk can be made to fail together.
  if (barrierName) {
    SlaveBarrier(kBarrierPoint, barrierName, "SlaveEnd");
    result = SlaveBarrier(kBarrierLast, barrierName, "Last");
  }
  if (result) return true;
  SlaveExitPass(table, i, nullptr);
  return false;
}

}  // namespace

// Markers only: the walker compares against them and never calls them.
bool SlaveWalkTable_Barrier(void) { return true; }

void SlaveWalkTable_ExitBarrier(void) {}

bool Slave_WalkTable(SlaveWalkEntry *table, bool doInit, const char *barrierName) {
  if (doInit) return SlaveInitPass(table, barrierName);
  SlaveExitPass(table, SlaveCountRows(table), barrierName);
  return true;
}

bool SlaveWalkTable_Insert(SlaveWalkEntry *table, int capacity, bool atFront, const char *name,
                           SlaveWalkInitFn init, SlaveWalkExitFn exit) {
  int count = SlaveCountRows(table);
  if (count >= capacity - 1) {
    Log_Warning("SlaveWalkTable_Insert: table full, module \"%s\" not added\n", name);
    return false;
  }
  SlaveWalkEntry row = {name, init, exit};
  if (atFront && count > 0) {
    memmove(&table[1], &table[0], (size_t)count * sizeof table[0]);
    table[0] = row;
  } else {
    table[count] = row;
  }
  table[count + 1] = SlaveWalkEntry{};
  return true;
}

bool Slave_AddInitModule(bool atFront, const char *name, SlaveWalkInitFn init, SlaveWalkExitFn exit) {
  return SlaveWalkTable_Insert(initTable, SLAVE_TABLE_CAPACITY, atFront, name, init, exit);
}

bool Slave_AddPowerOnModule(bool atFront, const char *name, SlaveWalkInitFn init, SlaveWalkExitFn exit) {
  return SlaveWalkTable_Insert(powerOnTable, SLAVE_TABLE_CAPACITY, atFront, name, init, exit);
}

SlaveWalkEntry *Slave_InitTable(void) { return initTable; }
SlaveWalkEntry *Slave_PowerOnTable(void) { return powerOnTable; }

bool Slave_InitModules(void) { return Slave_WalkTable(initTable, true, "Init"); }

void Slave_ExitModules(void) { Slave_WalkTable(initTable, false, nullptr); }

bool Slave_PowerOnModules(bool doInit) {
  return Slave_WalkTable(powerOnTable, doInit, doInit ? "PowerOn" : nullptr);
}

void BarrierFirst(const char *walkName) { SlaveBarrier(kBarrierFirst, walkName, "First"); }

bool BarrierLast(const char *walkName) { return SlaveBarrier(kBarrierLast, walkName, "Last"); }

void BarrierDone(int32_t result) {
  barrier.waiting = false;
  barrier.result = result != 0;
}

void Slave_SetBarrierHooks(const SlaveBarrierHooks *hooks) { barrierHooks = hooks ? *hooks : SlaveBarrierHooks{}; }

void Slave_SetIPCHooks(const SlaveIPCHooks *hooks) { slaveIPCHooks = hooks ? *hooks : SlaveIPCHooks{}; }

ProcessGlobals *ProcessGlobals_Get(void) { return &processGlobals; }
