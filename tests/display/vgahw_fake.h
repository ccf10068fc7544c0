// A model VGA adapter behind the real-adapter back end's seam: the miscellaneous output
// (which moves the CRT controller between the colour and the mono ports), feature
// control, the enable ports, the sequencer, the graphics controller, the CRT controller
// with its register lock and the retrace-access gate of registers 16 and 17, the
// attribute controller with its index/data flip-flop and the palette locked while the
// palette source bit is set, the DAC with its read and write indices and three-component
// auto-increment, and the four planes behind the window: read map and read modes 0 and 1
// (colour compare), map mask, write modes 0 and 1 with the latches, chain-4.
//
// Options pick how this adapter answers the latch test, where its chained mode keeps a
// pixel, and a broken plane. Every port access is traced in order; /dev/mem and the
// mapping are modelled with their failures.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display/vgahw.h"

namespace vgahwfake {

struct Options {
  bool crtcLatches = true;             // CRT register 0x22 gives the latch of the read map
  bool readMode1KeepsLatches = false;  // reads in read mode 1 do not load the latches
  // Where chain-4 keeps window byte j of plane j mod 4: the standard adapter at offset
  // j AND NOT 3, others packed at j / 4.
  bool packedChain4 = false;
  int stuckPlane = -1;  // a plane whose memory ignores writes
};

// Everything a save must find and a load must put back.
struct Registers {
  uint8_t misc, featureControl, videoEnable, adapterEnable;
  uint8_t seqIndex, seq[5];
  uint8_t gfxIndex, gfx[9];
  uint8_t crtcIndex, crtc[25];
  uint8_t attrIndex, paletteSource, attr[21];
  uint8_t dacMask, dacReading, dac[768];
};

struct PortOp {
  bool write;
  uint16_t port;
  uint8_t value;
  bool operator==(const PortOp &) const = default;
};

constexpr uint8_t kLightPenHigh = 0xA5, kLightPenLow = 0x5A;

struct Adapter {
  Options options;
  Registers r{};
  bool attrData = false;  // the next write to 3C0 is data
  uint8_t dacReadIndex = 0, dacWriteIndex = 0;
  int dacReadComponent = 0, dacWriteComponent = 0;
  uint8_t dacPending[3] = {};
  uint8_t inputStatus0 = 0x10, inputStatus1 = 0x09;
  uint8_t planes[4][65536] = {};
  uint8_t latches[4] = {};
  std::vector<PortOp> trace;
  int unknownPorts = 0;

  // The platform around it.
  bool privileged = true;
  int openErrno = 0;  // /dev/mem refuses with it
  int mapErrno = 0;   // the mapping fails with it
  std::vector<std::string> opened;
  int openFds = 0, maps = 0, unmaps = 0;
  off_t mapOffset = -1;
  size_t mapLength = 0;

  uint16_t CrtcBase() const { return (r.misc & 1) ? 0x3D0 : 0x3B0; }
  bool Chain4() const { return (r.seq[4] & 0x08) != 0; }

  // The window offset as a CPU address of the memory map the graphics controller selects.
  bool Decode(uint32_t offset, uint32_t *address) const {
    static constexpr uint32_t kBase[4] = {0, 0, 0x10000, 0x18000};
    static constexpr uint32_t kSize[4] = {0x20000, 0x10000, 0x8000, 0x8000};
    const int map = (r.gfx[6] >> 2) & 3;
    if (offset < kBase[map] || offset >= kBase[map] + kSize[map]) return false;
    *address = offset - kBase[map];
    return true;
  }
  uint32_t PlaneOffset(uint32_t address) const {
    if (!Chain4()) return address & 0xFFFF;
    return (options.packedChain4 ? address >> 2 : address & ~3u) & 0xFFFF;
  }
  // What the adapter shows as pixel j of a chained 256-colour picture.
  uint8_t ChainedPixel(uint32_t j) const {
    return planes[j & 3][(options.packedChain4 ? j >> 2 : j & ~3u) & 0xFFFF];
  }
  uint32_t Latches() const {
    return latches[0] | latches[1] << 8 | latches[2] << 16 | (uint32_t)latches[3] << 24;
  }

  uint8_t ReadWindow(uint32_t offset) {
    uint32_t a;
    if (!Decode(offset, &a)) return 0xFF;
    const uint32_t o = PlaneOffset(a);
    const bool mode1 = (r.gfx[5] & 0x08) != 0;
    if (!(mode1 && options.readMode1KeepsLatches)) {
      for (int p = 0; p < 4; p++) latches[p] = planes[p][o];
    }
    if (!mode1) return planes[Chain4() ? (a & 3) : (r.gfx[4] & 3)][o];
    uint8_t result = 0xFF;
    for (int p = 0; p < 4; p++) {
      if ((r.gfx[7] & (1 << p)) == 0) continue;
      const uint8_t colour = (r.gfx[2] & (1 << p)) ? 0xFF : 0x00;
      result &= (uint8_t) ~(planes[p][o] ^ colour);
    }
    return result;
  }

  void WriteWindow(uint32_t offset, uint8_t v) {
    uint32_t a;
    if (!Decode(offset, &a)) return;
    const uint32_t o = PlaneOffset(a);
    uint8_t planeMask = r.seq[2] & 0x0F;
    if (Chain4()) planeMask &= (uint8_t)(1 << (a & 3));
    uint8_t out[4];
    switch (r.gfx[5] & 3) {
      case 0: {
        const int rotate = r.gfx[3] & 7;
        const uint8_t data = (uint8_t)((v >> rotate) | (v << ((8 - rotate) & 7)));
        for (int p = 0; p < 4; p++) {
          uint8_t b = (r.gfx[1] & (1 << p)) ? ((r.gfx[0] & (1 << p)) ? 0xFF : 0x00) : data;
          switch ((r.gfx[3] >> 3) & 3) {
            case 1:
              b &= latches[p];
              break;
            case 2:
              b |= latches[p];
              break;
            case 3:
              b ^= latches[p];
              break;
            default:
              break;
          }
          out[p] = (uint8_t)((b & r.gfx[8]) | (latches[p] & ~r.gfx[8]));
        }
        break;
      }
      case 1:
        memcpy(out, latches, 4);
        break;
      default:
        return;  // write modes 2 and 3: the back end never uses them
    }
    for (int p = 0; p < 4; p++) {
      if ((planeMask & (1 << p)) && p != options.stuckPlane) planes[p][o] = out[p];
    }
  }

  uint8_t CrtcRead(uint8_t i) const {
    if (i == 0x22) return options.crtcLatches ? latches[r.gfx[4] & 3] : 0xFF;
    if (i >= 25) return 0xFF;
    if ((r.crtc[3] & 0x80) == 0 && (i == 16 || i == 17))
      return i == 16 ? kLightPenHigh : kLightPenLow;
    return r.crtc[i];
  }
  void CrtcWrite(uint8_t i, uint8_t v) {
    if (i >= 25) return;
    if (r.crtc[17] & 0x80) {
      if (i < 7) return;
      if (i == 7) {
        r.crtc[7] = (uint8_t)((r.crtc[7] & ~0x10) | (v & 0x10));
        return;
      }
    }
    r.crtc[i] = v;
  }

  void Out(uint16_t port, uint8_t v) {
    trace.push_back({true, port, v});
    const uint16_t crtc = CrtcBase();
    switch (port) {
      case 0x3C0:
        if (!attrData) {
          r.attrIndex = v & 0x1F;
          r.paletteSource = (v & 0x20) ? 1 : 0;
        } else if (r.attrIndex < 21 && !(r.attrIndex < 16 && r.paletteSource)) {
          r.attr[r.attrIndex] = v;
        }
        attrData = !attrData;
        return;
      case 0x3C2:
        r.misc = v;
        return;
      case 0x3C3:
        r.videoEnable = v;
        return;
      case 0x3C4:
        r.seqIndex = v;
        return;
      case 0x3C5:
        if (r.seqIndex < 5) r.seq[r.seqIndex] = v;
        return;
      case 0x3C6:
        r.dacMask = v;
        return;
      case 0x3C7:
        r.dacReading = 1, dacReadIndex = v, dacReadComponent = 0;
        return;
      case 0x3C8:
        r.dacReading = 0, dacWriteIndex = v, dacWriteComponent = 0;
        return;
      case 0x3C9:
        dacPending[dacWriteComponent++] = v & 0x3F;
        if (dacWriteComponent == 3) {
          memcpy(&r.dac[dacWriteIndex * 3], dacPending, 3);
          dacWriteIndex++;
          dacWriteComponent = 0;
        }
        return;
      case 0x3CE:
        r.gfxIndex = v;
        return;
      case 0x3CF:
        if (r.gfxIndex < 9) r.gfx[r.gfxIndex] = v;
        return;
      case 0x46E8:
        r.adapterEnable = v;
        return;
      default:
        break;
    }
    if (port == crtc + 4) {
      r.crtcIndex = v;
    } else if (port == crtc + 5) {
      CrtcWrite(r.crtcIndex, v);
    } else if (port == crtc + 0xA) {
      r.featureControl = v;
    } else {
      unknownPorts++;
    }
  }

  uint8_t In(uint16_t port) {
    const uint8_t v = InValue(port);
    trace.push_back({false, port, v});
    return v;
  }
  uint8_t InValue(uint16_t port) {
    const uint16_t crtc = CrtcBase();
    switch (port) {
      case 0x3C0:
        return (uint8_t)(r.attrIndex | (r.paletteSource ? 0x20 : 0));
      case 0x3C1:
        return r.attrIndex < 21 ? r.attr[r.attrIndex] : 0xFF;
      case 0x3C2:
        return inputStatus0;
      case 0x3C3:
        return r.videoEnable;
      case 0x3C4:
        return r.seqIndex;
      case 0x3C5:
        return r.seqIndex < 5 ? r.seq[r.seqIndex] : 0xFF;
      case 0x3C6:
        return r.dacMask;
      case 0x3C7:
        return r.dacReading ? 3 : 0;
      case 0x3C8:
        return dacWriteIndex;
      case 0x3C9: {
        const uint8_t v = r.dac[dacReadIndex * 3 + dacReadComponent++];
        if (dacReadComponent == 3) dacReadIndex++, dacReadComponent = 0;
        return v;
      }
      case 0x3CA:
        return r.featureControl;
      case 0x3CC:
        return r.misc;
      case 0x3CE:
        return r.gfxIndex;
      case 0x3CF:
        return r.gfxIndex < 9 ? r.gfx[r.gfxIndex] : 0xFF;
      default:
        break;
    }
    if (port == crtc + 4) return r.crtcIndex;
    if (port == crtc + 5) return CrtcRead(r.crtcIndex);
    if (port == crtc + 0xA) {
      attrData = false;
      return inputStatus1;
    }
    unknownPorts++;
    return 0xFF;  // nothing answers: the bus floats high
  }
};

inline Adapter *&Current() {
  static Adapter *a = nullptr;
  return a;
}

// Stands for the mapped window; the model is reached through the seam's read and write.
inline uint8_t windowToken[1];
constexpr int kMemoryFd = 77;

inline uint8_t SeamIn(uint16_t port) { return Current()->In(port); }
inline void SeamOut(uint16_t port, uint8_t value) { Current()->Out(port, value); }
inline bool SeamPortsReachable() { return Current()->privileged; }
inline int SeamOpenMemory(const char *path) {
  Current()->opened.push_back(path);
  if (Current()->openErrno != 0) return errno = Current()->openErrno, -1;
  Current()->openFds++;
  return kMemoryFd;
}
inline void *SeamMap(int fd, size_t length, off_t offset) {
  if (fd != kMemoryFd) return errno = EBADF, nullptr;
  if (Current()->mapErrno != 0) return errno = Current()->mapErrno, nullptr;
  Current()->maps++;
  Current()->mapOffset = offset;
  Current()->mapLength = length;
  return windowToken;
}
inline int SeamUnmap(void *address, size_t) {
  if (address != windowToken) return errno = EINVAL, -1;
  Current()->unmaps++;
  return 0;
}
inline int SeamClose(int fd) {
  if (fd != kMemoryFd) return errno = EBADF, -1;
  Current()->openFds--;
  return 0;
}
inline uint8_t SeamRead(volatile uint8_t *, uint32_t offset) {
  return Current()->ReadWindow(offset);
}
inline void SeamWrite(volatile uint8_t *, uint32_t offset, uint8_t value) {
  Current()->WriteWindow(offset, value);
}

constexpr DVGASeams kSeams = {SeamIn,    SeamOut,   SeamPortsReachable, SeamOpenMemory, SeamMap,
                              SeamUnmap, SeamClose, SeamRead,           SeamWrite};

// The registers a register file describes, as a load must leave them on the adapter.
inline Registers FromFile(const uint8_t *f) {
  Registers r{};
  r.misc = f[DVGA_MISC], r.featureControl = f[DVGA_FEATURE];
  r.videoEnable = f[DVGA_VIDEO_ENABLE], r.adapterEnable = f[DVGA_ADAPTER_ENABLE];
  r.seqIndex = f[DVGA_SEQ_INDEX], r.gfxIndex = f[DVGA_GFX_INDEX], r.crtcIndex = f[DVGA_CRTC_INDEX];
  memcpy(r.seq, f + DVGA_SEQ, 5);
  memcpy(r.gfx, f + DVGA_GFX, 9);
  memcpy(r.crtc, f + DVGA_CRTC, 25);
  r.attrIndex = f[DVGA_ATTR_INDEX] & 0x1F;
  r.paletteSource = f[DVGA_PALETTE_SOURCE] ? 1 : 0;
  memcpy(r.attr, f + DVGA_ATTR, 21);
  r.dacMask = f[DVGA_DAC_MASK], r.dacReading = f[DVGA_DAC_READING] ? 1 : 0;
  memcpy(r.dac, f + DVGA_DAC, 768);
  return r;
}

// The registers that differ, by name: "" when none.
inline std::string Diff(const Registers &got, const Registers &want) {
  std::string out;
  auto one = [&out](const char *name, int i, uint8_t g, uint8_t w) {
    if (g == w) return;
    char line[80];
    if (i < 0) {
      snprintf(line, sizeof line, "%s 0x%02x != 0x%02x\n", name, g, w);
    } else {
      snprintf(line, sizeof line, "%s[%d] 0x%02x != 0x%02x\n", name, i, g, w);
    }
    out += line;
  };
  one("misc", -1, got.misc, want.misc);
  one("featureControl", -1, got.featureControl, want.featureControl);
  one("videoEnable", -1, got.videoEnable, want.videoEnable);
  one("adapterEnable", -1, got.adapterEnable, want.adapterEnable);
  one("seqIndex", -1, got.seqIndex, want.seqIndex);
  one("gfxIndex", -1, got.gfxIndex, want.gfxIndex);
  one("crtcIndex", -1, got.crtcIndex, want.crtcIndex);
  one("attrIndex", -1, got.attrIndex, want.attrIndex);
  one("paletteSource", -1, got.paletteSource, want.paletteSource);
  one("dacMask", -1, got.dacMask, want.dacMask);
  one("dacReading", -1, got.dacReading, want.dacReading);
  for (int i = 0; i < 5; i++) one("seq", i, got.seq[i], want.seq[i]);
  for (int i = 0; i < 9; i++) one("gfx", i, got.gfx[i], want.gfx[i]);
  for (int i = 0; i < 25; i++) one("crtc", i, got.crtc[i], want.crtc[i]);
  for (int i = 0; i < 21; i++) one("attr", i, got.attr[i], want.attr[i]);
  for (int i = 0; i < 768; i++) one("dac", i, got.dac[i], want.dac[i]);
  return out;
}

}  // namespace vgahwfake
