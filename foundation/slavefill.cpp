// Filling named rows of the module tables.
#include "foundation/slavefill.h"

#include <cstring>

#include "foundation/log.h"

// Points the first row with a matching name at the given init and exit functions, keeping its
// place in the table; a miss changes nothing.
bool SlaveFill_Row(SlaveWalkEntry *table, const char *name, SlaveWalkInitFn init,
                   SlaveWalkExitFn exit) {
  for (SlaveWalkEntry *row = table; row->name && *row->name; row++) {
    if (strcmp(row->name, name) == 0) {
      row->init = init;
      row->exit = exit;
      return true;
    }
  }
  Log_Warning("SlaveFill_Row: no module row \"%s\"\n", name);
  return false;
}
