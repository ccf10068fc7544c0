// halvex-mks with the kernel monitor device answered by a fake, for the tests of the
// set-ups that a QEL process starts: this machine has no such device, and the start-up
// walk needs one. Everything else is the program itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/kurno.h"
#include "ipc/ipcconnect.h"
#include "mks/mksmain.h"

namespace {

int FakeOpen(const char *) { return open("/dev/null", O_RDWR | O_CLOEXEC); }
int FakeClose(int fd) { return close(fd); }
int FakeCloexec(int) { return 0; }
int FakeIoctl(int, uint32_t command, unsigned long) {
  switch (command) {
    case KURNO_CMD_VERSION: return KURNO_VERSION;
    case KURNO_CMD_ALLOW_CORE_DUMP: return 1;
    default: return 0;
  }
}
// I/O privilege is never raised for a test.
int FakeIOPL(int) { return 0; }
uint32_t FakeProbe(void) { return 0; }

constexpr KurnoSeams kFakeDevice = {FakeOpen, FakeClose, FakeCloexec, FakeIoctl, FakeIOPL, FakeProbe};

}  // namespace

int main(int argc, char **argv) {
  Kurno_SetSeams(&kFakeDevice);
  // The rendezvous tree of a test lives in the test's own directory, never the real one
  // that parallel tests (and real users) share.
  if (const char *root = getenv("HALVEX_TEST_SOCKET_ROOT")) IPCConnect_SetRoot(root);
  return MKSMain_Main(argc, argv);
}
