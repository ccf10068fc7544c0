// The input of svgafifo_fuzz, shared with its seed writer: a header that picks the guest
// mode and the continued-command state, then the bytes of the "SVGAFIFO" region (its four
// registers and the ring) exactly as the guest may leave them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace svgafifofuzz {

// Header bytes.
constexpr size_t kBitsPerPixel = 0;  // 8, 16, 24 or 32 by its low two bits
constexpr size_t kWidth = 1;         // 1 + value % 64
constexpr size_t kHeight = 2;        // 1 + value % 48
constexpr size_t kCapabilities = 3;
constexpr size_t kFlags = 4;         // bit 0 full screen, bit 1 cursor bypass, bit 2 continued
constexpr size_t kContinued = 5;     // 44 bytes: the continued-command fields
constexpr size_t kCmdDataSize = 49;  // u16: bytes of a continued command's buffer
constexpr size_t kHeaderSize = 51;
constexpr size_t kMinFIFO = 16;

inline uint32_t BitsPerPixel(uint8_t pick) {
  static constexpr uint32_t kDepths[4] = {8, 16, 24, 32};
  return kDepths[pick & 3];
}

}  // namespace svgafifofuzz
