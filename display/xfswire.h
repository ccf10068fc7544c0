// XFSWire: the bytes of the full-screen X requests that this program speaks itself: the
// XiGFullScreen extension, the two accelerated requests it adds to "XFree86-DGA", and the
// host-mouse requests of "XFree86-Misc".
//
// Owns only encoding and decoding, field by field, little-endian (the byte order of this
// client, which the server answers in). Nothing here touches a connection, so every byte
// can be checked in a test and every reply decoder fuzzed: replies come from the X server
// and are hostile, so each decoder checks the reply's own length and counts against the
// bytes that really arrived before it reads a field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Minor opcodes.
constexpr uint8_t XFS_DGA_ACCEL_COPY_AREA = 10;
constexpr uint8_t XFS_DGA_ACCEL_FILL_RECTANGLE = 11;
constexpr uint8_t XFS_XIG_QUERY_VERSION = 1;
constexpr uint8_t XFS_XIG_GET_MODES = 2;
constexpr uint8_t XFS_XIG_ENABLE = 3;
constexpr uint8_t XFS_XIG_STORE_COLORS = 4;
constexpr uint8_t XFS_XIG_SET_MODE = 5;
constexpr uint8_t XFS_XIG_ACCEL = 6;
constexpr uint8_t XFS_MISC_QUERY_VERSION = 0;
constexpr uint8_t XFS_MISC_GET_MOUSE_SETTINGS = 3;
constexpr uint8_t XFS_MISC_SET_MOUSE_SETTINGS = 5;

constexpr size_t XFS_REPLY_HEADER = 32;  // every X reply starts with 32 bytes
constexpr size_t XFS_XIG_MODE_SIZE = 60;
// A real server offers a few dozen modes; more than this is a broken or hostile reply,
// refused before anything is allocated for it.
constexpr uint32_t XFS_XIG_MAX_MODES = 1024;
// A store-colours request must fit the core protocol's 16-bit request length.
constexpr uint32_t XFS_XIG_MAX_COLORS = (0xFFFFu * 4 - 16) / 8;
// A mouse device path longer than this is not a path the server has open.
constexpr uint32_t XFS_MISC_MAX_DEVICE_NAME = 4096;
// The bytes of a get-mouse-settings reply before its device name.
constexpr size_t XFS_MISC_MOUSE_REPLY_FIXED = 44;

// The accelerate operation: the low byte a raster operation in ternary form (0xCC takes
// the source, which for a fill is the colour), 0x10000 a screen-to-screen copy.
constexpr uint32_t XFS_XIG_ROP_COPY = 0xCC;
constexpr uint32_t XFS_XIG_ACCEL_SCREEN_COPY = 0x10000;

// One record of the XiGFullScreen mode list, the fields this program reads.
struct XiGMode {
  int16_t viewportWidth, viewportHeight;
  int16_t imageWidth, imageHeight;
  uint32_t bytesPerLine;
  uint8_t bitsPerPixel;
  uint8_t visualKind;  // 1 PseudoColor, 2 TrueColor
  uint32_t colors;     // 1 << depth
  uint32_t physicalAddress;
  uint32_t sizeKB;
};
constexpr uint8_t XFS_XIG_KIND_PSEUDO = 1;
constexpr uint8_t XFS_XIG_KIND_TRUE = 2;

struct XiGColor {
  uint16_t red, green, blue;
};

// The block of the accelerate request.
struct XiGAccelBlock {
  uint32_t operation;
  uint32_t planeMask;
  uint32_t color;
  int16_t dstX, dstY, width, height, srcX, srcY;
};

// The host mouse settings of XFree86-Misc.
struct XFSMouseSettings {
  std::string device;
  int32_t type;
  int32_t baudRate, sampleRate, resolution, buttons;
  bool emulate3Buttons;
  int32_t emulate3Timeout;
  bool chordMiddle;
  int32_t flags;
};

// Requests. Each returns the whole request with byte 0 the extension's major opcode.
std::vector<uint8_t> XFSWire_DGAAccelCopyArea(uint8_t major, uint16_t screen, uint32_t drawable,
                                              uint32_t gc, int16_t srcX, int16_t srcY, int16_t width,
                                              int16_t height, int16_t dstX, int16_t dstY);
std::vector<uint8_t> XFSWire_DGAAccelFillRectangle(uint8_t major, uint16_t screen, uint32_t drawable,
                                                   uint32_t gc, int16_t x, int16_t y, int16_t width,
                                                   int16_t height);
std::vector<uint8_t> XFSWire_XiGQueryVersion(uint8_t major);
std::vector<uint8_t> XFSWire_XiGGetModes(uint8_t major, uint32_t screen);
std::vector<uint8_t> XFSWire_XiGEnable(uint8_t major, uint32_t screen, uint32_t flag);
// Empty when count is above XFS_XIG_MAX_COLORS.
std::vector<uint8_t> XFSWire_XiGStoreColors(uint8_t major, uint32_t screen, uint32_t first,
                                            const XiGColor *colors, uint32_t count);
std::vector<uint8_t> XFSWire_XiGSetMode(uint8_t major, uint32_t screen, uint32_t index);
std::vector<uint8_t> XFSWire_XiGAccel(uint8_t major, uint32_t screen, const XiGAccelBlock *block);
std::vector<uint8_t> XFSWire_MiscQueryVersion(uint8_t major);
std::vector<uint8_t> XFSWire_MiscGetMouseSettings(uint8_t major);
std::vector<uint8_t> XFSWire_MiscSetMouseSettings(uint8_t major, const XFSMouseSettings *settings);

// The number of bytes a reply holds beyond its 32-byte header (its length field x 4).
// FALSE when fewer than 32 bytes are given.
bool XFSWire_ReplyExtra(const uint8_t *reply, size_t size, uint64_t *extra);

// Reply decoders: reply is the whole reply as read (header and data). FALSE when the
// reply is short, its length field disagrees with what was read, or a count overruns.
bool XFSWire_DecodeVersion(const uint8_t *reply, size_t size, int32_t *major, int32_t *minor);
bool XFSWire_DecodeXiGModes(const uint8_t *reply, size_t size, std::vector<XiGMode> *modes);
// The enable reply: the value when success and flag are both set, else 0.
uint32_t XFSWire_DecodeXiGEnable(const uint8_t *reply, size_t size, uint32_t flag);
bool XFSWire_DecodeSuccess(const uint8_t *reply, size_t size);
bool XFSWire_DecodeMouseSettings(const uint8_t *reply, size_t size, XFSMouseSettings *settings);
// One XiGMode from its 60-byte record.
void XFSWire_DecodeXiGModeRecord(const uint8_t *record, XiGMode *mode);
