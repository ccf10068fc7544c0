// The real VGA adapter back end: the default register file, the window mapping, the
// latch test, and the save and load of registers, latches and planes that make a switch.
#include "display/vgahw.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "display/vgashared.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"

namespace {

constexpr const char *kTag = "F(891)";

// Ports (colour addresses: a switch always runs with bit 0 of the miscellaneous output
// set; only the state loaded last may move the CRT controller to the mono ports).
constexpr uint16_t kAttrPort = 0x3C0, kAttrRead = 0x3C1;
constexpr uint16_t kMiscWrite = 0x3C2, kInputStatus0 = 0x3C2;
constexpr uint16_t kVideoEnable = 0x3C3, kAdapterEnable = 0x46E8;
constexpr uint16_t kSeqIndex = 0x3C4, kSeqData = 0x3C5;
constexpr uint16_t kDacMask = 0x3C6, kDacReadIndex = 0x3C7, kDacState = 0x3C7;
constexpr uint16_t kDacWriteIndex = 0x3C8, kDacData = 0x3C9;
constexpr uint16_t kFeatureRead = 0x3CA, kMiscRead = 0x3CC;
constexpr uint16_t kGfxIndex = 0x3CE, kGfxData = 0x3CF;
constexpr uint16_t kCrtcIndex = 0x3D4, kCrtcData = 0x3D5;
constexpr uint16_t kInputStatus1 = 0x3DA, kFeatureWrite = 0x3DA;

constexpr uint8_t kEnableValue = 9;  // video subsystem and adapter enabled
constexpr uint8_t kSeqMapMask = 2, kSeqMemoryMode = 4;
constexpr uint8_t kSeqScreenOff = 0x20, kSeqChain4 = 0x08;
constexpr uint8_t kGfxColourCompare = 2, kGfxReadMap = 4, kGfxMode = 5, kGfxDontCare = 7;
constexpr uint8_t kCrtcHBlankEnd = 3, kCrtcRetraceEnd = 17, kCrtcUnderline = 20;
constexpr uint8_t kCrtcModeControl = 23, kCrtcLatch = 0x22;
constexpr uint8_t kRetraceAccess = 0x80;  // CRT 3: CRT 16 and 17 read as themselves
constexpr uint8_t kProtect = 0x80;        // CRT 17: registers 0-7 locked
constexpr uint8_t kDoubleWord = 0x40, kWordMode = 0x40;
constexpr uint8_t kPaletteSourceBit = 0x20;

constexpr uint32_t kLatchPattern = 0x12345678, kLatchOther = 0x87654321;
constexpr uint32_t kPlaneSize = VGA_PLANE_SIZE;
constexpr int kDacValues = VGA_DAC_ENTRIES * 3;

// Where one state lives: the host's in the switch buffer, the guest's in VGAState and
// the shared memory.
struct DVGAStateRef {
  uint8_t *registers;  // DVGA_FILE_SIZE bytes
  uint32_t *latches;   // plane p in bits 8p to 8p + 7
  uint8_t *planes;     // VGA_PLANES x VGA_PLANE_SIZE
};

struct DVGASwitchBuffer {
  DVGAStateRef host;
  uint8_t hostRegisters[DVGA_FILE_SIZE];
  uint32_t hostLatches;
  uint8_t hostPlanes[VGA_MEMORY_SIZE];
  DVGAStateRef guest;
};

struct DVGAModule {
  DVGASeams seams = *DVGA_RealSeams();
  DVGAHooks hooks = {};
  uint8_t defaults[DVGA_FILE_SIZE] = {};
  volatile uint8_t *window = nullptr;  // mapped once per process
  DVGALatchMethod latchMethod = DVGA_LATCH_UNTESTED;
  DVGASwitchBuffer *buffer = nullptr;
};

DVGAModule dvga;

using vgashared::Load;
using vgashared::Store;

// --- Ports ---

uint8_t In(uint16_t port) { return dvga.seams.in(port); }
void Out(uint16_t port, uint8_t value) { dvga.seams.out(port, value); }

uint8_t Indexed(uint16_t index, uint16_t data, uint8_t i) {
  Out(index, i);
  return In(data);
}
void SetIndexed(uint16_t index, uint16_t data, uint8_t i, uint8_t value) {
  Out(index, i);
  Out(data, value);
}
uint8_t Seq(uint8_t i) { return Indexed(kSeqIndex, kSeqData, i); }
void SetSeq(uint8_t i, uint8_t v) { SetIndexed(kSeqIndex, kSeqData, i, v); }
void SetGfx(uint8_t i, uint8_t v) { SetIndexed(kGfxIndex, kGfxData, i, v); }
uint8_t Gfx(uint8_t i) { return Indexed(kGfxIndex, kGfxData, i); }
uint8_t Crtc(uint8_t i) { return Indexed(kCrtcIndex, kCrtcData, i); }
void SetCrtc(uint8_t i, uint8_t v) { SetIndexed(kCrtcIndex, kCrtcData, i, v); }

// The DAC is slow on some adapters: every access is followed by two status reads.
void DacDelay() {
  In(kInputStatus1);
  In(kInputStatus1);
}

uint8_t Window(uint32_t offset) { return dvga.seams.read(dvga.window, offset); }
void SetWindow(uint32_t offset, uint8_t value) { dvga.seams.write(dvga.window, offset, value); }

uint8_t LatchByte(uint32_t latches, int plane) { return (uint8_t)(latches >> (8 * plane)); }

// --- Registers ---

void SaveRegisters(uint8_t *file) {
  Out(kVideoEnable, kEnableValue);
  Out(kAdapterEnable, kEnableValue);
  const uint8_t misc = In(kMiscRead);
  file[DVGA_MISC] = misc;
  Out(kMiscWrite, misc | 0x01);  // the CRT controller at the colour ports from here on
  file[DVGA_DAC_MASK] = In(kDacMask);
  file[DVGA_FEATURE] = In(kFeatureRead);
  file[DVGA_INPUT_STATUS0] = In(kInputStatus0);
  file[DVGA_INPUT_STATUS1] = In(kInputStatus1);  // also resets the attribute flip-flop
  file[DVGA_SEQ_INDEX] = In(kSeqIndex);
  for (uint8_t i = 0; i < VGA_NUM_SEQ; i++) file[DVGA_SEQ + i] = Seq(i);
  file[DVGA_GFX_INDEX] = In(kGfxIndex);
  for (uint8_t i = 0; i < VGA_NUM_GFX; i++) file[DVGA_GFX + i] = Gfx(i);
  file[DVGA_CRTC_INDEX] = In(kCrtcIndex);
  // Register 3 gates what 16 and 17 read as, and 17 locks 0-7: both are opened first.
  const uint8_t blankEnd = Crtc(kCrtcHBlankEnd);
  if ((blankEnd & kRetraceAccess) == 0) Out(kCrtcData, blankEnd | kRetraceAccess);
  const uint8_t retraceEnd = Crtc(kCrtcRetraceEnd);
  Out(kCrtcData, retraceEnd & ~kProtect);
  for (uint8_t i = 0; i < VGA_NUM_CRTC; i++) {
    if (i != kCrtcHBlankEnd && i != kCrtcRetraceEnd) file[DVGA_CRTC + i] = Crtc(i);
  }
  file[DVGA_CRTC + kCrtcHBlankEnd] = blankEnd;
  file[DVGA_CRTC + kCrtcRetraceEnd] = retraceEnd;
  const uint8_t attrIndex = In(kAttrPort);
  file[DVGA_ATTR_INDEX] = attrIndex & 0x1F;
  file[DVGA_PALETTE_SOURCE] = (attrIndex & kPaletteSourceBit) ? 1 : 0;
  for (uint8_t i = 0; i < VGA_NUM_ATTR; i++) {
    In(kInputStatus1);
    Out(kAttrPort, i);
    file[DVGA_ATTR + i] = In(kAttrRead);
  }
  file[DVGA_DAC_READING] = (In(kDacState) & 3) == 3 ? 1 : 0;
  Out(kDacReadIndex, 0);
  for (int i = 0; i < kDacValues; i++) {
    file[DVGA_DAC + i] = In(kDacData);
    DacDelay();
  }
}

void LoadRegisters(const uint8_t *file) {
  Out(kAdapterEnable, kEnableValue);
  Out(kVideoEnable, kEnableValue);
  Out(kMiscWrite, 0x01);
  SetSeq(0, 0);       // synchronous reset
  Out(kSeqIndex, 1);  // and the screen dark meanwhile
  Out(kSeqData, In(kSeqData) | kSeqScreenOff);
  Out(kDacMask, file[DVGA_DAC_MASK]);
  Out(kFeatureWrite, file[DVGA_FEATURE]);
  for (uint8_t i = 2; i < VGA_NUM_SEQ; i++) SetSeq(i, file[DVGA_SEQ + i]);
  for (uint8_t i = 0; i < VGA_NUM_GFX; i++) SetGfx(i, file[DVGA_GFX + i]);
  Out(kGfxIndex, file[DVGA_GFX_INDEX]);
  const uint8_t blankEnd = file[DVGA_CRTC + kCrtcHBlankEnd];
  uint8_t retraceEnd = file[DVGA_CRTC + kCrtcRetraceEnd];
  SetCrtc(kCrtcRetraceEnd, retraceEnd & ~kProtect);
  SetCrtc(kCrtcHBlankEnd, blankEnd | kRetraceAccess);
  for (uint8_t i = 0; i < VGA_NUM_CRTC; i++) {
    if (i != kCrtcHBlankEnd && i != kCrtcRetraceEnd) SetCrtc(i, file[DVGA_CRTC + i]);
  }
  SetCrtc(kCrtcHBlankEnd, blankEnd);
  // An enabled vertical interrupt (bit 5 clear) is loaded held and cleared (bit 4
  // clear): nothing on this side would answer it.
  if ((retraceEnd & 0x30) == 0x10) retraceEnd &= ~0x10;
  SetCrtc(kCrtcRetraceEnd, retraceEnd);
  Out(kCrtcIndex, file[DVGA_CRTC_INDEX]);
  // The palette takes writes only while the palette source bit is clear.
  In(kInputStatus1);
  for (uint8_t i = 0; i < VGA_NUM_ATTR; i++) {
    Out(kAttrPort, i);
    Out(kAttrPort, file[DVGA_ATTR + i]);
  }
  Out(kAttrPort, (uint8_t)((file[DVGA_ATTR_INDEX] & 0x1F) |
                           (file[DVGA_PALETTE_SOURCE] ? kPaletteSourceBit : 0)));
  // The index write leaves the controller expecting data; a state that expected an
  // index gets that back.
  if (!file[DVGA_ATTR_FLIP_FLOP]) In(kInputStatus1);
  Out(kDacWriteIndex, 0);
  for (int i = 0; i < kDacValues; i++) {
    Out(kDacData, file[DVGA_DAC + i]);
    DacDelay();
  }
  // Back to where the DAC stood inside an entry. More than two components done would
  // have moved it to the next entry: a larger count is not a DAC state.
  const uint8_t dacIndex = file[DVGA_DAC_INDEX];
  const int components = std::min<int>(file[DVGA_DAC_COMPONENT], 2);
  if (file[DVGA_DAC_READING]) {
    Out(kDacReadIndex, dacIndex);
    for (int c = 0; c < components; c++) In(kDacData);
  } else {
    Out(kDacWriteIndex, dacIndex);
    for (int c = 0; c < components; c++) Out(kDacData, file[DVGA_DAC + dacIndex * 3 + c]);
  }
  SetSeq(1, file[DVGA_SEQ + 1]);
  SetSeq(0, file[DVGA_SEQ + 0]);
  Out(kSeqIndex, file[DVGA_SEQ_INDEX]);
  Out(kMiscWrite, file[DVGA_MISC]);
  Out(kAdapterEnable, file[DVGA_ADAPTER_ENABLE]);
  Out(kVideoEnable, file[DVGA_VIDEO_ENABLE]);
}

// --- Planes ---

// A 256-colour mode of the guest chains the planes: byte j of the window is pixel j,
// kept in plane j mod 4. Adapters differ in where their chained mode puts it, so such a
// state is read and written a second time through the chained mode itself.
bool Chained(const uint8_t *file) {
  return (file[DVGA_SEQ + kSeqMemoryMode] & kSeqChain4) != 0 &&
         (file[DVGA_CRTC + kCrtcModeControl] & kWordMode) == 0 &&
         (file[DVGA_CRTC + kCrtcUnderline] & kDoubleWord) != 0;
}

// Runs body with the hardware in the chained arrangement, then puts the three bits back.
template <typename Body>
void WithChaining(Body &&body) {
  const uint8_t memoryMode = Seq(kSeqMemoryMode);
  const uint8_t modeControl = Crtc(kCrtcModeControl);
  const uint8_t underline = Crtc(kCrtcUnderline);
  SetSeq(kSeqMemoryMode, memoryMode | kSeqChain4);
  SetCrtc(kCrtcModeControl, modeControl & ~kWordMode);
  SetCrtc(kCrtcUnderline, underline | kDoubleWord);
  body();
  SetSeq(kSeqMemoryMode, memoryMode);
  SetCrtc(kCrtcModeControl, modeControl);
  SetCrtc(kCrtcUnderline, underline);
}

void SavePlanes(uint8_t *planes, const uint8_t *file) {
  for (int p = 0; p < (int)VGA_PLANES; p++) {
    SetGfx(kGfxReadMap, (uint8_t)p);
    uint8_t *plane = planes + (size_t)p * kPlaneSize;
    for (uint32_t j = 0; j < kPlaneSize; j++) plane[j] = Window(j);
  }
  if (!Chained(file)) return;
  WithChaining([planes] {
    for (int p = 0; p < (int)VGA_PLANES; p++) {
      SetGfx(kGfxReadMap, (uint8_t)p);
      uint8_t *plane = planes + (size_t)p * kPlaneSize;
      for (uint32_t j = (uint32_t)p; j < kPlaneSize; j += 4) plane[j & ~3u] = Window(j);
    }
  });
}

void LoadPlanes(const uint8_t *planes, const uint8_t *file) {
  for (int p = 0; p < (int)VGA_PLANES; p++) {
    SetSeq(kSeqMapMask, (uint8_t)(1 << p));
    const uint8_t *plane = planes + (size_t)p * kPlaneSize;
    for (uint32_t j = 0; j < kPlaneSize; j++) SetWindow(j, plane[j]);
  }
  if (!Chained(file)) return;
  WithChaining([planes] {
    SetSeq(kSeqMapMask, 0x0F);
    for (int p = 0; p < (int)VGA_PLANES; p++) {
      const uint8_t *plane = planes + (size_t)p * kPlaneSize;
      for (uint32_t j = (uint32_t)p; j < kPlaneSize; j += 4) SetWindow(j, plane[j & ~3u]);
    }
  });
}

// --- Latches ---

// Plane p's byte at offset, read in read mode 1 (colour compare 0x0F) with only plane p
// cared for: the result is that plane's byte.
uint8_t ComparedByte(int plane, uint32_t offset) {
  SetGfx(kGfxDontCare, (uint8_t)(1 << plane));
  return Window(offset);
}

// Stores the latches at offset through write mode 1, with the reads that set it up in
// read mode 1; the graphics mode goes back to read and write mode 0 after.
template <typename BeforeStore>
void StoreLatchesAt(uint32_t offset, BeforeStore &&before) {
  const uint8_t mode = Gfx(kGfxMode);
  SetGfx(kGfxMode, (uint8_t)((mode & 0xF4) | 0x09));
  SetGfx(kGfxColourCompare, 0x0F);
  before();
  SetSeq(kSeqMapMask, 0x0F);
  SetWindow(offset, 0);
  SetGfx(kGfxMode, (uint8_t)(mode & 0xF4));
}

uint32_t PlanesAt(uint32_t offset) {
  uint32_t value = 0;
  for (int p = 0; p < (int)VGA_PLANES; p++) {
    SetGfx(kGfxReadMap, (uint8_t)p);
    value |= (uint32_t)Window(offset) << (8 * p);
  }
  return value;
}

uint32_t CrtcLatches() {
  uint32_t value = 0;
  for (int p = 0; p < (int)VGA_PLANES; p++) {
    SetGfx(kGfxReadMap, (uint8_t)p);
    value |= (uint32_t)Crtc(kCrtcLatch) << (8 * p);
  }
  return value;
}

void WritePlaneBytes(uint32_t offset, uint32_t value) {
  for (int p = 0; p < (int)VGA_PLANES; p++) {
    SetSeq(kSeqMapMask, (uint8_t)(1 << p));
    SetWindow(offset, LatchByte(value, p));
  }
}

void LatchTest() {
  for (int p = 0; p < (int)VGA_PLANES; p++) {
    SetSeq(kSeqMapMask, (uint8_t)(1 << p));
    SetWindow(0, LatchByte(kLatchPattern, p));
    SetWindow(1, LatchByte(kLatchOther, p));
    SetWindow(2, 0xFF);
  }
  DVGALatchMethod method = DVGA_LATCH_NONE;
  const uint32_t readBack = PlanesAt(0);  // the last of these reads leaves the pattern latched
  if (readBack != kLatchPattern) {
    Log_Warning("VGA latch test value 0x%08x != pattern 0x%08x\n", readBack, kLatchPattern);
  } else if (CrtcLatches() == kLatchPattern) {
    method = DVGA_LATCH_CRTC;
  } else {
    StoreLatchesAt(2, [] {
      for (int p = 0; p < (int)VGA_PLANES; p++) ComparedByte(p, 1);
    });
    if (PlanesAt(2) == kLatchPattern) method = DVGA_LATCH_READ_MODE;
  }
  if (method == DVGA_LATCH_NONE) {
    Log_Warning("VGA: Can't read the graphics processor latch on this VGA adaptor\n");
  }
  dvga.latchMethod = method;
}

// Through write mode 1: the four bytes at offset 0 kept (read in read mode 1, which on
// such an adapter leaves the latches alone), the latches stored there and read back, the
// bytes put back.
uint32_t ReadModeLatches() {
  uint32_t saved = 0;
  StoreLatchesAt(0, [&saved] {
    for (int p = 0; p < (int)VGA_PLANES; p++) saved |= (uint32_t)ComparedByte(p, 0) << (8 * p);
  });
  const uint32_t latches = PlanesAt(0);
  WritePlaneBytes(0, saved);
  return latches;
}

// A state's latches are saved before its planes, whose reads load them, but on the first
// switch the test that tells how comes only after the planes. So that the first owner
// gets its latches back too, both ways are tried then (the CRT read first: it disturbs
// nothing) and the test's answer picks one.
void SaveLatches(uint32_t *latches, uint32_t *byCrtc, uint32_t *byReadMode) {
  switch (dvga.latchMethod) {
    case DVGA_LATCH_UNTESTED:
      *byCrtc = CrtcLatches();
      *byReadMode = ReadModeLatches();
      return;
    case DVGA_LATCH_CRTC:
      Store(*latches, CrtcLatches());
      return;
    case DVGA_LATCH_READ_MODE:
      Store(*latches, ReadModeLatches());
      return;
    default:
      return;
  }
}

// The bytes go to offset 0 and one read latches them; the planes loaded next put that
// offset right again.
void LoadLatches(const uint32_t *latches) {
  if (dvga.latchMethod != DVGA_LATCH_CRTC && dvga.latchMethod != DVGA_LATCH_READ_MODE) return;
  WritePlaneBytes(0, Load(*latches));
  (void)Window(0);
}

// --- The switch ---

void Switch(const DVGAStateRef &from, const DVGAStateRef &to) {
  // Each file is read once: the guest's lives in memory the QEL process may write.
  uint8_t saved[DVGA_FILE_SIZE], target[DVGA_FILE_SIZE];
  memcpy(saved, from.registers, sizeof saved);
  memcpy(target, to.registers, sizeof target);
  SaveRegisters(saved);
  memcpy(from.registers, saved, sizeof saved);
  LoadRegisters(dvga.defaults);
  const bool untested = dvga.latchMethod == DVGA_LATCH_UNTESTED;
  uint32_t byCrtc = 0, byReadMode = 0;
  SaveLatches(from.latches, &byCrtc, &byReadMode);
  SavePlanes(from.planes, saved);
  if (untested) {
    LatchTest();
    if (dvga.latchMethod == DVGA_LATCH_CRTC) Store(*from.latches, byCrtc);
    if (dvga.latchMethod == DVGA_LATCH_READ_MODE) Store(*from.latches, byReadMode);
  }
  LoadLatches(to.latches);
  LoadPlanes(to.planes, target);
  LoadRegisters(target);
}

void WriteDefaults() {
  uint8_t *f = dvga.defaults;
  memset(f, 0, DVGA_FILE_SIZE);
  f[DVGA_PALETTE_SOURCE] = 1;
  f[DVGA_ATTR + VGA_ATTR_MODE_CONTROL] = 0x01;
  f[DVGA_ATTR + 18] = 0x0F;  // colour plane enable
  f[DVGA_SEQ + 0] = 0x03, f[DVGA_SEQ + 1] = 0x21, f[DVGA_SEQ + 4] = 0x06;
  f[DVGA_GFX + 3] = 0x00, f[DVGA_GFX + 5] = 0x00, f[DVGA_GFX + 6] = 0x01, f[DVGA_GFX + 8] = 0xFF;
  static constexpr uint8_t kCrtc0to9[] = {0x63, 0x4F, 0x52, 0x98, 0x53,
                                          0x18, 0x06, 0x3E, 0x00, 0x40};
  static constexpr uint8_t kCrtc16to19[] = {0xE9, 0x2C, 0xDF, 0x28};
  static constexpr uint8_t kCrtc21to24[] = {0xE9, 0xED, 0xC3, 0xFF};
  memcpy(f + DVGA_CRTC, kCrtc0to9, sizeof kCrtc0to9);
  memcpy(f + DVGA_CRTC + 16, kCrtc16to19, sizeof kCrtc16to19);
  memcpy(f + DVGA_CRTC + 21, kCrtc21to24, sizeof kCrtc21to24);
  f[DVGA_MISC] = 0xC7;
  f[DVGA_DAC_MASK] = 0xFF;
  f[DVGA_VIDEO_ENABLE] = kEnableValue, f[DVGA_ADAPTER_ENABLE] = kEnableValue;
}

// Once per process; the mapping stays until UIExit.
bool MapWindow() {
  if (dvga.window != nullptr) return true;
  const int fd = dvga.seams.openMemory(DVGA_MEMORY_DEVICE);
  if (fd < 0) {
    Msg_Append("msg.dvga.devMem", "Cannot open /dev/mem: %s.\n", Msg_ErrnoText());
    return false;
  }
  void *address = dvga.seams.map(fd, DVGA_WINDOW_SIZE, DVGA_WINDOW_BASE);
  const int mapErrno = errno;
  dvga.seams.close(fd);
  if (address == nullptr) {
    Msg_Append("msg.dvga.mmap", "Cannot map VGA physical frame buffer: %s.\n",
               Msg_ErrnoToText(mapErrno));
    return false;
  }
  dvga.window = static_cast<volatile uint8_t *>(address);
  return true;
}

void FreeBuffer() {
  delete dvga.buffer;
  dvga.buffer = nullptr;
}

// Everything a switch needs, or false with the reason appended (or logged when the
// program has no part that could show it).
bool Prepare(VGAState *s) {
  if (dvga.hooks.prepareFullScreen == nullptr) {
    Log_Message("DVGA: no full-screen VGA in this program\n");
    return false;
  }
  if (!dvga.hooks.prepareFullScreen()) return false;
  if (!dvga.seams.portsReachable()) {
    Msg_Append("msg.dvga.noIOPrivilege",
               "Cannot reach the VGA adapter's I/O ports: the process has no I/O privilege.\n");
    return false;
  }
  if (!MapWindow()) return false;
  // The front end only reads the video memory and keeps it const; the region itself is
  // mapped read-write, and the switch writes the guest's planes back into it.
  uint8_t *guestPlanes = const_cast<uint8_t *>(VGAUI_Module()->memory);
  if (guestPlanes == nullptr) {
    Log_Warning("DVGA: the video memory region is not mapped\n");
    return false;
  }
  FreeBuffer();
  dvga.buffer = new (std::nothrow) DVGASwitchBuffer;
  if (dvga.buffer == nullptr) {
    Msg_Append("msg.dvga.noMem", "Cannot allocate memory for full-screen VGA.\n");
    return false;
  }
  DVGASwitchBuffer &b = *dvga.buffer;
  memset(b.hostRegisters, 0, sizeof b.hostRegisters);
  b.hostLatches = 0;
  b.host = {b.hostRegisters, &b.hostLatches, b.hostPlanes};
  b.guest = {&s->attrIndex, &s->latches, guestPlanes};
  // The enable ports are written, never read: the host gets the values a switch leaves.
  b.hostRegisters[DVGA_VIDEO_ENABLE] = kEnableValue;
  b.hostRegisters[DVGA_ADAPTER_ENABLE] = kEnableValue;
  return true;
}

// --- Slots ---

bool DVGAUIInit(void) {
  WriteDefaults();
  return true;
}

void DVGAUIExit(void) {
  if (dvga.window == nullptr) return;
  dvga.seams.unmap(const_cast<uint8_t *>(dvga.window), DVGA_WINDOW_SIZE);
  dvga.window = nullptr;
}

// Always true: the guest's VGA screen works in the window without full screen.
bool DVGAPowerOn(VGAState *s) {
  if (s == nullptr) return true;
  memcpy(&s->attrIndex, dvga.defaults, DVGA_FILE_SIZE);
  if (Prepare(s)) {
    Store(s->fullScreenVGAAvailable, (uint8_t)1);
    return true;
  }
  FreeBuffer();
  Store(s->fullScreenVGAAvailable, (uint8_t)0);
  if (Msg_Present()) {
    Msg_Post(MSG_WARNING, "msg.dvga.powerOnFailed", "Full-screen VGA will not be available.\n");
  }
  return true;
}

// Full screen is no longer offered once the buffer is gone: a switch would have nothing
// to save into.
void DVGAPowerOff(VGAState *s) {
  FreeBuffer();
  if (s != nullptr) Store(s->fullScreenVGAAvailable, (uint8_t)0);
}

constexpr VGAOps kDVGAOps = {
    DVGAUIInit, DVGAUIExit, DVGAPowerOn, DVGAPowerOff, nullptr, nullptr,
    nullptr,    nullptr,    nullptr,     nullptr,      nullptr, nullptr,
};

}  // namespace

void DVGA_SetSeams(const DVGASeams *seams) { dvga.seams = seams ? *seams : *DVGA_RealSeams(); }
void DVGA_SetHooks(const DVGAHooks *hooks) { dvga.hooks = hooks ? *hooks : DVGAHooks{}; }

const VGAOps *DVGA_Ops(void) { return &kDVGAOps; }
void DVGA_Register(void) { VGAOps_Register(VGA_BACKEND_DVGA, &kDVGAOps); }

void DVGA_SwitchState(VGAState *s) {
  if (s == nullptr || dvga.buffer == nullptr || dvga.window == nullptr) PANIC_PANIC(kTag);
  const DVGASwitchBuffer &b = *dvga.buffer;
  // The guest's addresses were taken at power-on: another state is not the one powered on.
  if (b.guest.registers != &s->attrIndex) PANIC_PANIC(kTag);
  if (Load(s->onRealAdapter)) {
    Switch(b.guest, b.host);
  } else {
    Switch(b.host, b.guest);
  }
}

DVGALatchMethod DVGA_LatchMethod(void) { return dvga.latchMethod; }
const uint8_t *DVGA_DefaultRegisters(void) { return dvga.defaults; }

void DVGA_ResetForTest(void) {
  FreeBuffer();
  dvga.window = nullptr;
  dvga.latchMethod = DVGA_LATCH_UNTESTED;
  memset(dvga.defaults, 0, sizeof dvga.defaults);
}
