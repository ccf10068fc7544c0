// AppState: the console's mirror of the QEL process's state machines.
//
// The QEL process runs three state machines (ids 0 to 2: the power state, the
// configuration's modified state and the like); the console keeps each one's current
// value (0 until fetched) and a list of callbacks per id, newest first, told of every
// change. Values come from the QEL process: asked once with AppState_QueryState
// (message 451) when the first callback registers, and pushed by
// Gui_AppStateChangeStateCallback (message 350).
#pragma once

#include <cstdint>

constexpr int APPSTATE_COUNT = 3;

typedef void (*AppStateCallback)(int id, int32_t oldValue, int32_t newValue, void *clientData);

// Puts the callback first in the id's list, fetches the value when it is still 0, and
// calls the callback at once with (id, 0, value, clientData). FALSE for an id outside
// 0-2 or a NULL callback.
bool AppState_Register(int id, AppStateCallback callback, void *clientData);
// Stores a new value and tells every callback of the id in list order; an id outside 0-2
// (which a peer may send) is logged and ignored. Also the handler of message 350.
void AppState_SetState(int32_t id, int32_t newValue);
// Forgets every value and callback.
void AppState_Exit(void);
