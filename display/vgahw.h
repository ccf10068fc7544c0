// DVGA: the real VGA adapter back end of full-screen VGA.
//
// Owns the default register file (a 640 x 480 16-colour set-up in which each plane is
// read and written at the window's start), the mapping of the physical VGA window (made
// once per process), the latch method the latch test settled on, the switch buffer of a
// power-on (the host's saved registers, latches and planes, and where the guest's are),
// and the exchange of the whole adapter state between the host and the guest's emulated
// adapter (the register file inside VGAState, its latches and the shared VGA memory).
// Fills slots 0-3 of its VGAOps table; drawing is the X back end's.
//
// The adapter is reached only through DVGASeams: its I/O ports, whether the process may
// use them, /dev/mem and the window's bytes. Tests put a model adapter behind the seam
// and never touch the ports or physical memory.
//
// The guest's register file lives in memory the QEL process writes: it is copied once
// at the start of a switch and only that copy is programmed, every count taken from it
// is bounded, and nothing in it is ever used as an address.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "display/vga.h"
#include "display/vgaops.h"

// The register file: the layout of VGAState from attrIndex to inputStatus1, counted
// from 0. The same layout holds the host's saved registers.
constexpr size_t DVGA_FILE_SIZE = 844;
constexpr size_t DVGA_FILE_BASE = offsetof(VGAState, attrIndex);
constexpr size_t DVGAFileOffset(size_t stateOffset) { return stateOffset - DVGA_FILE_BASE; }
constexpr size_t DVGA_ATTR_INDEX = DVGAFileOffset(offsetof(VGAState, attrIndex));
constexpr size_t DVGA_ATTR_FLIP_FLOP = DVGAFileOffset(offsetof(VGAState, attrFlipFlop));
constexpr size_t DVGA_PALETTE_SOURCE = DVGAFileOffset(offsetof(VGAState, attrPaletteSource));
constexpr size_t DVGA_ATTR = DVGAFileOffset(offsetof(VGAState, attr));
constexpr size_t DVGA_SEQ_INDEX = DVGAFileOffset(offsetof(VGAState, seqIndex));
constexpr size_t DVGA_SEQ = DVGAFileOffset(offsetof(VGAState, seq));
constexpr size_t DVGA_GFX_INDEX = DVGAFileOffset(offsetof(VGAState, gfxIndex));
constexpr size_t DVGA_GFX = DVGAFileOffset(offsetof(VGAState, gfx));
constexpr size_t DVGA_CRTC_INDEX = DVGAFileOffset(offsetof(VGAState, crtcIndex));
constexpr size_t DVGA_CRTC = DVGAFileOffset(offsetof(VGAState, crtc));
constexpr size_t DVGA_DAC_INDEX = DVGAFileOffset(offsetof(VGAState, dacIndex));
constexpr size_t DVGA_DAC_COMPONENT = DVGAFileOffset(offsetof(VGAState, dacComponent));
constexpr size_t DVGA_DAC_READING = DVGAFileOffset(offsetof(VGAState, dacReading));
constexpr size_t DVGA_DAC = DVGAFileOffset(offsetof(VGAState, dac));
constexpr size_t DVGA_MISC = DVGAFileOffset(offsetof(VGAState, miscOutput));
constexpr size_t DVGA_DAC_MASK = DVGAFileOffset(offsetof(VGAState, dacMask));
constexpr size_t DVGA_FEATURE = DVGAFileOffset(offsetof(VGAState, featureControl));
constexpr size_t DVGA_VIDEO_ENABLE = DVGAFileOffset(offsetof(VGAState, videoEnable));
constexpr size_t DVGA_ADAPTER_ENABLE = DVGAFileOffset(offsetof(VGAState, adapterEnable));
constexpr size_t DVGA_INPUT_STATUS0 = DVGAFileOffset(offsetof(VGAState, inputStatus0));
constexpr size_t DVGA_INPUT_STATUS1 = DVGAFileOffset(offsetof(VGAState, inputStatus1));
static_assert(DVGA_SEQ_INDEX == 24 && DVGA_GFX_INDEX == 30 && DVGA_CRTC_INDEX == 40);
static_assert(DVGA_DAC_INDEX == 66 && DVGA_DAC == 69 && DVGA_MISC == 837);
static_assert(DVGA_INPUT_STATUS1 == DVGA_FILE_SIZE - 1);

// The physical VGA window.
constexpr off_t DVGA_WINDOW_BASE = 0xA0000;
constexpr size_t DVGA_WINDOW_SIZE = 131072;
constexpr const char *DVGA_MEMORY_DEVICE = "/dev/mem";

// What the latch test found: how the four graphics latches are saved and loaded.
enum DVGALatchMethod : int32_t {
  DVGA_LATCH_UNTESTED = 0,
  DVGA_LATCH_CRTC = 1,       // CRT register 0x22 gives the latch of the read map
  DVGA_LATCH_READ_MODE = 2,  // reads in read mode 1 leave the latches alone
  DVGA_LATCH_NONE = 3,       // neither: latches are not kept
};

// The platform seam. The real table issues in/out instructions and maps /dev/mem.
struct DVGASeams {
  uint8_t (*in)(uint16_t port);
  void (*out)(uint16_t port, uint8_t value);
  // Whether the process may use the adapter's ports. A port access without I/O privilege
  // would end the process, so nothing touches a port before this said yes.
  bool (*portsReachable)(void);
  // Opens path read-write with the effective user id 0 for the call; fd or -1 (errno).
  int (*openMemory)(const char *path);
  // A shared read-write mapping; NULL (errno) on failure.
  void *(*map)(int fd, size_t length, off_t offset);
  int (*unmap)(void *address, size_t length);
  int (*close)(int fd);
  // One byte of the mapped window at offset (below DVGA_WINDOW_SIZE).
  uint8_t (*read)(volatile uint8_t *window, uint32_t offset);
  void (*write)(volatile uint8_t *window, uint32_t offset, uint8_t value);
};
const DVGASeams *DVGA_RealSeams(void);
void DVGA_SetSeams(const DVGASeams *seams);  // copied; NULL restores the real ones

// What the back end needs of the display core, filled at start-up. prepareFullScreen
// (MKS_PrepareFullScreenVGA) allocates the terminal and opens the host mouse, appending
// its messages on failure; without it full-screen VGA is not offered.
struct DVGAHooks {
  bool (*prepareFullScreen)(void);
};
void DVGA_SetHooks(const DVGAHooks *hooks);  // copied; NULL empties it

// The table (slots 0-3 filled) and its registration as the real-adapter back end.
const VGAOps *DVGA_Ops(void);
void DVGA_Register(void);

// Exchanges the adapter's owner: with onRealAdapter clear the host's state is saved and
// the guest's loaded, with it set the guest's is saved into VGAState and the shared
// memory and the host's loaded. Only between power-on and power-off; the terminal
// switch must have been acknowledged (nobody else uses the adapter).
void DVGA_SwitchState(VGAState *state);

DVGALatchMethod DVGA_LatchMethod(void);
// The default register file as UIInit wrote it (DVGA_FILE_SIZE bytes).
const uint8_t *DVGA_DefaultRegisters(void);
// Forgets the mapping, the latch method and the switch buffer without touching the
// adapter; for the start of a test.
void DVGA_ResetForTest(void);
