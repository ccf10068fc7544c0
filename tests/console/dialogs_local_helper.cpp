// halvex-console with the kernel monitor device answered by its stand-in, for the tests
// of the local set-up (the console that a QEL process starts): this machine has no such
// device, and the start-up walk needs one. Everything else is the program itself.
#include "console/guimain.h"
#include "foundation/kurno.h"

int main(int argc, char **argv) {
  Kurno_SetSeams(Kurno_StandInSeams());
  GuiMain_Main(argc, argv);
}
