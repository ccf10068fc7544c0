// AppState: current values and callback lists of the QEL process's state machines.
#include "ipc/appstate.h"

#include <vector>

#include "foundation/log.h"
#include "ipc/ipc.h"

namespace {

constexpr int kQueryState = 451;

struct AppStateCallbackEntry {
  AppStateCallback fn;
  void *clientData;
};

struct AppStateMachine {
  int32_t value;
  std::vector<AppStateCallbackEntry> callbacks;  // newest first
};

struct AppStateAll {
  AppStateMachine machines[APPSTATE_COUNT];
  int nesting;
};
AppStateAll appState;

bool AppStateValidId(int id) { return id >= 0 && id < APPSTATE_COUNT; }

}  // namespace

bool AppState_Register(int id, AppStateCallback callback, void *clientData) {
  if (!AppStateValidId(id) || callback == nullptr) {
    Log_Warning("AppState: registration for machine %d refused\n", id);
    return false;
  }
  AppStateMachine &machine = appState.machines[id];
  machine.callbacks.insert(machine.callbacks.begin(), AppStateCallbackEntry{callback, clientData});
  if (machine.value == 0) {
    // Without a QEL process there is nothing to ask: the value stays unknown (0) until
    // one reports it.
    if (IPC_LookupThreadByType(IPC_TYPE_QEL) != nullptr) {
      int32_t value = 0;
      if (QELfer_Send(kQueryState, nullptr, (int32_t)id, &value) == QELFER_OK) {
        machine.value = value;
      }
    }
  }
  callback(id, 0, machine.value, clientData);
  return true;
}

void AppState_SetState(int32_t id, int32_t newValue) {
  if (!AppStateValidId(id)) {
    Log_Warning("QEL(UI): state change of unknown machine %d ignored\n", id);
    return;
  }
  AppStateMachine &machine = appState.machines[id];
  int32_t oldValue = machine.value;
  Log_Message("QEL(UI): changing state %d from %d to %d, nesting %d\n", id, oldValue, newValue,
              appState.nesting);
  appState.nesting++;
  machine.value = newValue;
  // A callback may register another one; the list as it was is the one told.
  std::vector<AppStateCallbackEntry> callbacks = machine.callbacks;
  for (const AppStateCallbackEntry &entry : callbacks) {
    entry.fn(id, oldValue, newValue, entry.clientData);
  }
  appState.nesting--;
}

void AppState_Exit(void) {
  for (AppStateMachine &machine : appState.machines) {
    machine.value = 0;
    machine.callbacks.clear();
  }
  appState.nesting = 0;
}
