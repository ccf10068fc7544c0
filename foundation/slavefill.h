// SlaveFill: filling a named row of a module table with its module's functions.
//
// The "Init" and "PowerOn" tables carry the rows of the kernel-monitor and
// shared-memory modules by name, with their barrier rows around them, before those
// modules exist; a module fills its own rows at start-up so the order and the barriers
// stay where the table puts them.
#pragma once

#include "foundation/slavewalk.h"

// Sets init and exit of the row called name. FALSE (logged) when the table has no such
// row.
bool SlaveFill_Row(SlaveWalkEntry *table, const char *name, SlaveWalkInitFn init,
                   SlaveWalkExitFn exit);
