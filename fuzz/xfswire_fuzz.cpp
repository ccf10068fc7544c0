// The full-screen reply decoders over hostile replies: the first byte picks the decoder,
// the rest is the reply as read from the X server. A decoder may refuse, never read past
// what it was given (the sanitizers watch that) nor return more than the reply holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "display/xfswire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // A copy of exactly the reply's size, so a read past it is a heap overflow.
  std::vector<uint8_t> reply(data + 1, data + size);
  const uint8_t *r = reply.empty() ? nullptr : reply.data();
  switch (data[0] % 5) {
    case 0: {
      int32_t major = 0, minor = 0;
      if (XFSWire_DecodeVersion(r, reply.size(), &major, &minor) && (major > 0xFFFF || minor > 0xFFFF)) abort();
      break;
    }
    case 1: {
      std::vector<XiGMode> modes;
      const bool ok = XFSWire_DecodeXiGModes(r, reply.size(), &modes);
      if (ok && (modes.size() > XFS_XIG_MAX_MODES || 32 + modes.size() * XFS_XIG_MODE_SIZE > reply.size())) abort();
      if (!ok && !modes.empty()) abort();
      break;
    }
    case 2:
      XFSWire_DecodeXiGEnable(r, reply.size(), data[0] & 0x80);
      break;
    case 3:
      XFSWire_DecodeSuccess(r, reply.size());
      break;
    default: {
      XFSMouseSettings settings{};
      if (XFSWire_DecodeMouseSettings(r, reply.size(), &settings) &&
          (settings.device.size() > XFS_MISC_MAX_DEVICE_NAME ||
           XFS_MISC_MOUSE_REPLY_FIXED + settings.device.size() > reply.size())) {
        abort();
      }
      break;
    }
  }
  return 0;
}
