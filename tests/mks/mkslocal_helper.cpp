// halvex-mks with the platform devices that its local set-up reaches answered by
// stand-ins, for the tests of the set-ups that a QEL process starts: the kernel monitor
// device (this machine has none, and the start-up walk needs one), the Linux console
// with its virtual terminals (the real ones belong to this machine: the program must not
// switch them or redirect the kernel's messages) and the host mouse. Everything else is
// the program itself.
#include <cerrno>
#include <cstdlib>

#include "display/hostmouse.h"
#include "display/vt.h"
#include "display/vt_fake.h"
#include "foundation/kurno.h"
#include "ipc/ipcconnect.h"
#include "mks/mksmain.h"

namespace {

// A mouse that is there and never moves.
const HostMouseDeviceOps kStillMouse = {
    [](const char *) { return 200; },
    [](int, void *, size_t) -> long {
      errno = EAGAIN;
      return -1;
    },
    [](int) { return 0; },
};

}  // namespace

int main(int argc, char **argv) {
  Kurno_SetSeams(Kurno_StandInSeams());
  static vtfake::Kernel console;
  vtfake::Current() = &console;
  VT_SetDeviceOps(&vtfake::kOps);
  HostMouse_SetDeviceOps(&kStillMouse);
  // The rendezvous tree of a test lives in the test's own directory, never the real one
  // that parallel tests (and real users) share.
  if (const char *root = getenv("HALVEX_TEST_SOCKET_ROOT")) IPCConnect_SetRoot(root);
  return MKSMain_Main(argc, argv);
}
