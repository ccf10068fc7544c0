// The full-screen requests and replies, field by field.
#include "display/xfswire.h"

#include <cstring>

namespace {

// Appends little-endian fields; the finished request carries its length in words.
struct WireWriter {
  std::vector<uint8_t> bytes;

  // size is the length of the whole request in bytes, header included. It must be a multiple of 4
  // and equal to what the encoder then appends, because the length field is written here, before
  // the other fields: 28 bytes give 7 words.
  WireWriter(uint8_t major, uint8_t minor, size_t size) {
    bytes.reserve(size);
    U8(major);
    U8(minor);
    U16(static_cast<uint16_t>(size / 4));
  }
  void U8(uint8_t v) { bytes.push_back(v); }
  // Built from shifts, so the low byte comes first whatever the host's byte order: 0x1234 goes out
  // as 34 12.
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  // Negative values keep their two's complement bits: -1 becomes FF FF.
  void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void Zero(size_t n) { bytes.insert(bytes.end(), n, 0); }
};

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t *p) {
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The reply's length field must describe exactly the bytes read: a longer or shorter
// read means the caller and the server disagree about where the reply ends.
bool ReplyConsistent(const uint8_t *reply, size_t size) {
  uint64_t extra = 0;
  // With a length field of 2 the size must be the header plus 8 bytes exactly. Passing also proves
  // that size is at least XFS_REPLY_HEADER, which the decoders rely on when they read header
  // fields or subtract from size.
  return XFSWire_ReplyExtra(reply, size, &extra) && XFS_REPLY_HEADER + extra == size;
}

}  // namespace

std::vector<uint8_t> XFSWire_DGAAccelCopyArea(uint8_t major, uint16_t screen, uint32_t drawable,
                                              uint32_t gc, int16_t srcX, int16_t srcY, int16_t width,
                                              int16_t height, int16_t dstX, int16_t dstY) {
  WireWriter w(major, XFS_DGA_ACCEL_COPY_AREA, 28);
  w.U16(screen);
  // Fills the word begun by the 16-bit screen, so that drawable starts at byte 8.
  w.Zero(2);
  w.U32(drawable);
  w.U32(gc);
  w.I16(srcX);
  w.I16(srcY);
  // The destination goes out before the size, the reverse of the parameter order. Six 16-bit
  // fields after 16 bytes make up the 28 announced.
  w.I16(dstX);
  w.I16(dstY);
  w.I16(width);
  w.I16(height);
  return w.bytes;
}

std::vector<uint8_t> XFSWire_DGAAccelFillRectangle(uint8_t major, uint16_t screen, uint32_t drawable,
                                                   uint32_t gc, int16_t x, int16_t y, int16_t width,
                                                   int16_t height) {
  WireWriter w(major, XFS_DGA_ACCEL_FILL_RECTANGLE, 24);
  w.U16(screen);
  w.Zero(2);
  w.U32(drawable);
  w.U32(gc);
  w.I16(x);
  w.I16(y);
  w.I16(width);
  w.I16(height);
  return w.bytes;
}

std::vector<uint8_t> XFSWire_XiGQueryVersion(uint8_t major) {
  WireWriter w(major, XFS_XIG_QUERY_VERSION, 8);
  w.Zero(4);
  return w.bytes;
}

std::vector<uint8_t> XFSWire_XiGGetModes(uint8_t major, uint32_t screen) {
  WireWriter w(major, XFS_XIG_GET_MODES, 8);
  w.U32(screen);
  return w.bytes;
}

std::vector<uint8_t> XFSWire_XiGEnable(uint8_t major, uint32_t screen, uint32_t flag) {
  WireWriter w(major, XFS_XIG_ENABLE, 12);
  // The flag precedes the screen here; the other XiG requests that carry a screen put it first.
  w.U32(flag);
  w.U32(screen);
  return w.bytes;
}

std::vector<uint8_t> XFSWire_XiGStoreColors(uint8_t major, uint32_t screen, uint32_t first,
                                            const XiGColor *colors, uint32_t count) {
  // Refuses before anything is built; XFSCall treats the empty vector as a failure. A null colors
  // is accepted when count is 0.
  if (count > XFS_XIG_MAX_COLORS || (count > 0 && colors == nullptr)) return {};
  // A 16-byte fixed part and 8 bytes per colour: 3 colours make 40 bytes, or 10 words.
  WireWriter w(major, XFS_XIG_STORE_COLORS, 16 + 8 * static_cast<size_t>(count));
  w.U32(screen);
  w.U32(first);
  w.U32(count);
  for (uint32_t i = 0; i < count; i++) {
    // Each record runs blue, green, red, and a zero field fills it to 8 bytes.
    w.U16(colors[i].blue);
    w.U16(colors[i].green);
    w.U16(colors[i].red);
    w.U16(0);
  }
  return w.bytes;
}

std::vector<uint8_t> XFSWire_XiGSetMode(uint8_t major, uint32_t screen, uint32_t index) {
  WireWriter w(major, XFS_XIG_SET_MODE, 12);
  w.U32(screen);
  w.U32(index);
  return w.bytes;
}

std::vector<uint8_t> XFSWire_XiGAccel(uint8_t major, uint32_t screen, const XiGAccelBlock *block) {
  // The 44 bytes are the header (4), five words (20), six 16-bit fields (12) and two closing words
  // (8). The block is read without a check, so it must not be null.
  WireWriter w(major, XFS_XIG_ACCEL, 44);
  w.U32(screen);
  w.U32(block->operation);
  w.U32(block->planeMask);
  w.U32(block->color);
  // Holds the place of a word in the layout; without it the coordinates would not start at byte
  // 24.
  w.U32(0);
  w.I16(block->dstX);
  w.I16(block->dstY);
  w.I16(block->width);
  w.I16(block->height);
  w.I16(block->srcX);
  w.I16(block->srcY);
  w.U32(0);
  w.U32(0);
  return w.bytes;
}

std::vector<uint8_t> XFSWire_MiscQueryVersion(uint8_t major) {
  WireWriter w(major, XFS_MISC_QUERY_VERSION, 4);
  return w.bytes;
}

std::vector<uint8_t> XFSWire_MiscGetMouseSettings(uint8_t major) {
  WireWriter w(major, XFS_MISC_GET_MOUSE_SETTINGS, 4);
  return w.bytes;
}

// The device is never changed from here: its length goes out as 0 and no name follows,
// so the server keeps the device it has.
std::vector<uint8_t> XFSWire_MiscSetMouseSettings(uint8_t major, const XFSMouseSettings *s) {
  WireWriter w(major, XFS_MISC_SET_MOUSE_SETTINGS, 36);
  w.U32(static_cast<uint32_t>(s->type));
  w.U32(static_cast<uint32_t>(s->baudRate));
  w.U32(static_cast<uint32_t>(s->sampleRate));
  w.U32(static_cast<uint32_t>(s->resolution));
  w.U32(static_cast<uint32_t>(s->buttons));
  // Flags go out as exactly 0 or 1, and the two zero bytes after the pair bring the timeout to a
  // word boundary.
  w.U8(s->emulate3Buttons ? 1 : 0);
  w.U8(s->chordMiddle ? 1 : 0);
  w.U16(0);
  w.U32(static_cast<uint32_t>(s->emulate3Timeout));
  w.U32(static_cast<uint32_t>(s->flags));
  return w.bytes;
}

bool XFSWire_ReplyExtra(const uint8_t *reply, size_t size, uint64_t *extra) {
  // Both checks come before the length word at byte 4 is read. The result is in bytes and 64 bits
  // wide, so no length value overflows it.
  if (reply == nullptr || size < XFS_REPLY_HEADER) return false;
  *extra = static_cast<uint64_t>(Get32(reply + 4)) * 4;
  return true;
}

bool XFSWire_DecodeVersion(const uint8_t *reply, size_t size, int32_t *major, int32_t *minor) {
  // On a failed check the caller's version variables are left untouched.
  if (!ReplyConsistent(reply, size)) return false;
  *major = Get16(reply + 8);
  *minor = Get16(reply + 10);
  return true;
}

// Reads up to byte 59, so r must point at a complete record. The four dimensions are signed 16-bit
// values, widened with their sign; bytes not read here have no field in XiGMode.
void XFSWire_DecodeXiGModeRecord(const uint8_t *r, XiGMode *m) {
  m->viewportWidth = static_cast<int16_t>(Get16(r + 12));
  m->viewportHeight = static_cast<int16_t>(Get16(r + 14));
  m->imageWidth = static_cast<int16_t>(Get16(r + 16));
  m->imageHeight = static_cast<int16_t>(Get16(r + 18));
  m->bytesPerLine = Get32(r + 28);
  m->bitsPerPixel = r[32];
  m->visualKind = r[33];
  m->colors = Get32(r + 44);
  m->physicalAddress = Get32(r + 52);
  m->sizeKB = Get32(r + 56);
}

// The data may run past count records (the server pads or sends more than it counts);
// only count records are read, and they must all be there.
bool XFSWire_DecodeXiGModes(const uint8_t *reply, size_t size, std::vector<XiGMode> *modes) {
  // Cleared first, so each failure below leaves an empty list.
  modes->clear();
  if (!ReplyConsistent(reply, size)) return false;
  const uint32_t count = Get32(reply + 8);
  // Bounds the count before it sizes the vector.
  if (count > XFS_XIG_MAX_MODES) return false;
  const uint64_t need = static_cast<uint64_t>(count) * XFS_XIG_MODE_SIZE;
  // The subtraction cannot wrap, since ReplyConsistent has already required a full header. Spare
  // bytes after the last record are allowed.
  if (need > size - XFS_REPLY_HEADER) return false;
  modes->resize(count);
  for (uint32_t i = 0; i < count; i++) {
    XFSWire_DecodeXiGModeRecord(reply + XFS_REPLY_HEADER + static_cast<size_t>(i) * XFS_XIG_MODE_SIZE,
                                &(*modes)[i]);
  }
  return true;
}

uint32_t XFSWire_DecodeXiGEnable(const uint8_t *reply, size_t size, uint32_t flag) {
  if (!ReplyConsistent(reply, size)) return 0;
  // The second byte of the reply is the success mark. The value at byte 8 is returned only when
  // that is set and the caller was enabling; 0 covers every other case.
  return reply[1] != 0 && flag != 0 ? Get32(reply + 8) : 0;
}

bool XFSWire_DecodeSuccess(const uint8_t *reply, size_t size) {
  return ReplyConsistent(reply, size) && reply[1] != 0;
}

bool XFSWire_DecodeMouseSettings(const uint8_t *reply, size_t size, XFSMouseSettings *s) {
  // The fixed part must be complete before the name length at byte 40 is read and before the
  // subtraction below.
  if (!ReplyConsistent(reply, size) || size < XFS_MISC_MOUSE_REPLY_FIXED) return false;
  const uint32_t nameLength = Get32(reply + 40);
  // The name must fit both our limit and the bytes that arrived. Nothing is written to s before
  // this point, so a rejected reply leaves it unchanged.
  if (nameLength > XFS_MISC_MAX_DEVICE_NAME || nameLength > size - XFS_MISC_MOUSE_REPLY_FIXED) return false;
  s->type = static_cast<int32_t>(Get32(reply + 8));
  s->baudRate = static_cast<int32_t>(Get32(reply + 12));
  s->sampleRate = static_cast<int32_t>(Get32(reply + 16));
  s->resolution = static_cast<int32_t>(Get32(reply + 20));
  s->buttons = static_cast<int32_t>(Get32(reply + 24));
  // From type to flags, each field sits 4 bytes later than in the set request: this flag is at 28
  // here and at 24 there. A change to one layout should be compared with the other.
  s->emulate3Buttons = reply[28] != 0;
  s->chordMiddle = reply[29] != 0;
  s->emulate3Timeout = static_cast<int32_t>(Get32(reply + 32));
  s->flags = static_cast<int32_t>(Get32(reply + 36));
  const char *name = reinterpret_cast<const char *>(reply + XFS_MISC_MOUSE_REPLY_FIXED);
  // A name that stops at a NUL before its length ends there: what follows is padding.
  s->device.assign(name, strnlen(name, nameLength));
  return true;
}
