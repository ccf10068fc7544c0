// halvex-mks with the platform devices that its local set-up reaches answered by
// stand-ins, for the tests of the set-ups that a QEL process starts: the kernel monitor
// device (this machine has none, and the start-up walk needs one), the Linux console
// with its virtual terminals (the real ones belong to this machine: the program must not
// switch them or redirect the kernel's messages), the host mouse, and the VGA adapter
// with its I/O ports and /dev/mem (tests run as root here: a real port access or mapping
// would reprogram this machine's own adapter). Everything else is the program itself.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "display/hostmouse.h"
#include "display/vgahw.h"
#include "display/vgahw_fake.h"
#include "display/vt.h"
#include "display/vt_fake.h"
#include "foundation/kurno.h"
#include "ipc/ipcconnect.h"
#include "mks/local_adapter.h"
#include "mks/mksmain.h"

namespace {

// The host's picture on the adapter before the program takes it: an 80 x 25 colour text
// mode, with planes, DAC and latches that no default would give, so that a test can tell
// the host's state coming back from anything else.
void SeedHostText(vgahwfake::Adapter *a) {
  vgahwfake::Registers &r = a->r;
  r.misc = 0x67, r.featureControl = 0x00, r.videoEnable = 9, r.adapterEnable = 9;
  r.seqIndex = 1, r.gfxIndex = 6, r.crtcIndex = 14;
  static constexpr uint8_t kSeq[5] = {0x03, 0x00, 0x03, 0x00, 0x02};
  static constexpr uint8_t kGfx[9] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF};
  static constexpr uint8_t kCrtc[25] = {0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00,
                                        0x4F, 0x0D, 0x0E, 0x00, 0x00, 0x01, 0xE0, 0x9C, 0x8E,
                                        0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF};
  static constexpr uint8_t kAttr[21] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14,
                                        0x07, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D,
                                        0x3E, 0x3F, 0x0C, 0x00, 0x0F, 0x08, 0x00};
  memcpy(r.seq, kSeq, sizeof kSeq);
  memcpy(r.gfx, kGfx, sizeof kGfx);
  memcpy(r.crtc, kCrtc, sizeof kCrtc);
  memcpy(r.attr, kAttr, sizeof kAttr);
  r.attrIndex = 0, r.paletteSource = 1;
  r.dacMask = 0xFF, r.dacReading = 0;
  for (int i = 0; i < 768; i++) r.dac[i] = (uint8_t)((i * 7) & 0x3F);
  for (int p = 0; p < 4; p++) {
    for (int o = 0; o < 65536; o++) a->planes[p][o] = (uint8_t)((o * (2 * p + 1)) ^ (o >> 8) ^ (p << 6));
  }
  static constexpr uint8_t kLatches[4] = {0x11, 0x22, 0x44, 0x88};
  memcpy(a->latches, kLatches, sizeof kLatches);
}

vtfake::Kernel console;
vgahwfake::Adapter adapter;
mkstest::AdapterMirror *mirror;  // NULL when no test asked for it

void MirrorRegisters() {
  if (mirror == nullptr) return;
  mirror->activeTerminal = console.active;
  mirror->r = adapter.r;
  memcpy(mirror->latches, adapter.latches, sizeof adapter.latches);
}

uint8_t MirrorIn(uint16_t port) {
  const uint8_t value = vgahwfake::SeamIn(port);
  MirrorRegisters();
  return value;
}
void MirrorOut(uint16_t port, uint8_t value) {
  vgahwfake::SeamOut(port, value);
  MirrorRegisters();
}
uint8_t MirrorRead(volatile uint8_t *window, uint32_t offset) {
  const uint8_t value = vgahwfake::SeamRead(window, offset);
  MirrorRegisters();  // a read loads the latches
  return value;
}
// A write may reach every plane at the offset the window address decodes to.
void MirrorWrite(volatile uint8_t *window, uint32_t offset, uint8_t value) {
  vgahwfake::SeamWrite(window, offset, value);
  uint32_t address;
  if (mirror == nullptr || !adapter.Decode(offset, &address)) return;
  const uint32_t o = adapter.PlaneOffset(address);
  for (int p = 0; p < 4; p++) mirror->planes[p][o] = adapter.planes[p][o];
}

// The terminal switches that the mirror follows.
VTDeviceOps terminalOps = vtfake::kOps;
int MirrorActivate(int fd, int32_t number) {
  const int result = vtfake::kOps.activate(fd, number);
  MirrorRegisters();
  return result;
}
int MirrorWaitActive(int fd, int32_t number) {
  const int result = vtfake::kOps.waitActive(fd, number);
  MirrorRegisters();
  return result;
}
int MirrorReleaseDisplay(int fd, int32_t how) {
  const int result = vtfake::kOps.releaseDisplay(fd, how);
  MirrorRegisters();
  return result;
}

void InstallConsole() {
  vtfake::Current() = &console;
  terminalOps = vtfake::kOps;
  terminalOps.activate = MirrorActivate;
  terminalOps.waitActive = MirrorWaitActive;
  terminalOps.releaseDisplay = MirrorReleaseDisplay;
  VT_SetDeviceOps(&terminalOps);
}

void InstallAdapter() {
  SeedHostText(&adapter);
  if (const char *fault = getenv(mkstest::kAdapterFaultVar)) {
    if (strcmp(fault, "ports") == 0) adapter.privileged = false;
    if (strcmp(fault, "devmem") == 0) adapter.openErrno = EACCES;
    if (strcmp(fault, "mmap") == 0) adapter.mapErrno = ENODEV;
  }
  vgahwfake::Current() = &adapter;
  if (const char *path = getenv(mkstest::kAdapterFileVar)) {
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 && ftruncate(fd, sizeof(mkstest::AdapterMirror)) == 0) {
      void *at = mmap(nullptr, sizeof(mkstest::AdapterMirror), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (at != MAP_FAILED) mirror = static_cast<mkstest::AdapterMirror *>(at);
    }
    if (fd >= 0) close(fd);
    if (mirror != nullptr) {
      MirrorRegisters();
      memcpy(mirror->planes, adapter.planes, sizeof adapter.planes);
    }
  }
  DVGASeams seams = vgahwfake::kSeams;
  seams.in = MirrorIn;
  seams.out = MirrorOut;
  seams.read = MirrorRead;
  seams.write = MirrorWrite;
  DVGA_SetSeams(&seams);
}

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
  InstallConsole();
  HostMouse_SetDeviceOps(&kStillMouse);
  InstallAdapter();
  // The rendezvous tree of a test lives in the test's own directory, never the real one
  // that parallel tests (and real users) share.
  if (const char *root = getenv("HALVEX_TEST_SOCKET_ROOT")) IPCConnect_SetRoot(root);
  return MKSMain_Main(argc, argv);
}
