// halvex-mks with the kernel monitor device answered by its stand-in, for the tests of the
// set-ups that a QEL process starts: this machine has no such device, and the start-up
// walk needs one. Everything else is the program itself.
#include <cstdlib>

#include "foundation/kurno.h"
#include "ipc/ipcconnect.h"
#include "mks/mksmain.h"

int main(int argc, char **argv) {
  Kurno_SetSeams(Kurno_StandInSeams());
  // The rendezvous tree of a test lives in the test's own directory, never the real one
  // that parallel tests (and real users) share.
  if (const char *root = getenv("HALVEX_TEST_SOCKET_ROOT")) IPCConnect_SetRoot(root);
  return MKSMain_Main(argc, argv);
}
