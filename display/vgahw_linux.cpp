// The real seam of the VGA adapter back end: in and out instructions on the adapter's
// ports, the guarded check that they may be used, and the /dev/mem window.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csetjmp>

#include "display/vgahw.h"
#include "foundation/sig.h"

namespace {

uint8_t RealIn(uint16_t port) {
  uint8_t value;
  __asm__ __volatile__("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void RealOut(uint16_t port, uint8_t value) {
  __asm__ __volatile__("outb %0, %1" : : "a"(value), "Nd"(port));
}

// Without I/O privilege the first in instruction faults. The read of the miscellaneous
// output register changes nothing on the adapter, so it is made once under the signal
// layer's probe guard, which turns the fault into an answer.
bool RealPortsReachable(void) {
  volatile bool reachable = false;
  if (SigGuardSet(sigsetjmp(*SigGuardBuffer(), 1)) == 0) {
    (void)RealIn(0x3CC);
    SigGuardClear();
    reachable = true;
  }
  return reachable;
}

// /dev/mem needs root; a set-uid install runs as the user otherwise, so the effective id
// is 0 for the one open and goes back to the real user right after.
int RealOpenMemory(const char *path) {
  const bool wasRoot = geteuid() == 0;
  if (!wasRoot) (void)!seteuid(0);
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (!wasRoot) (void)!seteuid(getuid());
  return fd;
}

void *RealMap(int fd, size_t length, off_t offset) {
  void *address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  return address == MAP_FAILED ? nullptr : address;
}

int RealUnmap(void *address, size_t length) { return munmap(address, length); }
int RealClose(int fd) { return close(fd); }

// Byte accesses, each one made: the window is the adapter's, not memory, and in planar
// modes every read loads the latches.
uint8_t RealRead(volatile uint8_t *window, uint32_t offset) { return window[offset]; }
void RealWrite(volatile uint8_t *window, uint32_t offset, uint8_t value) { window[offset] = value; }

constexpr DVGASeams kRealSeams = {RealIn,  RealOut,   RealPortsReachable, RealOpenMemory, RealMap,
                                  RealUnmap, RealClose, RealRead,          RealWrite};

}  // namespace

const DVGASeams *DVGA_RealSeams(void) { return &kRealSeams; }
