// The model VGA adapter of mkslocal_helper as a test sees it from outside the program: the
// helper keeps a copy of the model's registers, latches and planes in a file that it maps
// shared, brought up to date after every port and window access and every terminal
// switch, so a test reads what is on the "adapter" (and which terminal shows it) at any
// moment without reaching into the program.
//
// The environment picks the file and what the platform refuses: HALVEX_TEST_ADAPTER names
// the file, HALVEX_TEST_ADAPTER_FAULT is "ports" (no I/O privilege), "devmem" (/dev/mem
// refuses the open) or "mmap" (the window cannot be mapped).
#pragma once

#include <cstdint>

#include "display/vgahw_fake.h"

namespace mkstest {

struct AdapterMirror {
  int32_t activeTerminal;  // the stand-in console's terminal on the screen
  vgahwfake::Registers r;
  uint8_t latches[4];
  uint8_t planes[4][65536];
};

constexpr const char *kAdapterFileVar = "HALVEX_TEST_ADAPTER";
constexpr const char *kAdapterFaultVar = "HALVEX_TEST_ADAPTER_FAULT";

}  // namespace mkstest
