// The bytes of our own full-screen requests, and the reply decoders against short,
// inconsistent and overrunning replies from a hostile server.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "display/xfswire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each row compares a whole request, so a moved field, a wrong byte order or a wrong length shows
// up. Bytes 2 and 3 hold the request length in 4-byte units: the copy area row has 28 bytes and
// says 7, the accelerate row has 44 and says 11.
TEST(XFSWire, RequestsByteForByte) {
  // The wire carries the three values of a colour in reverse order, low byte first, then two zero
  // bytes: the first entry becomes 66 55 44 33 22 11 00 00.
  const XiGColor colors[2] = {{0x1122, 0x3344, 0x5566}, {0xFFFF, 0x0000, 0x8001}};
  // Fields left unset below go out as zeros, which is why the expected bytes have a zero unit
  // before the destination and two more at the end.
  XiGAccelBlock fill{};
  fill.operation = XFS_XIG_ROP_COPY;
  fill.planeMask = 0xFFFFFFFFu;
  fill.color = 0x33CC55;
  fill.dstX = 1;
  // A negative coordinate checks the signed 16-bit encoding: -2 must go out as FE FF.
  fill.dstY = -2;
  fill.width = 500;
  fill.height = 300;
  fill.srcX = 7;
  fill.srcY = 8;
  // The two booleans are sent as single bytes, side by side in one 4-byte unit, while the numbers
  // take a unit each.
  XFSMouseSettings mouse{"/dev/ignored", 6, 1200, 100, 400, 3, true, 50, false, 0x21};
  struct Case {
    const char *what;
    Bytes got, want;
  };
  const Case cases[] = {
      {"DGA copy area",
       XFSWire_DGAAccelCopyArea(0x8A, 1, 0x01020304, 0x0A0B0C0D, 10, 20, 300, 200, -5, 40),
       {0x8A, 10, 7, 0, 1, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A,
        10, 0, 20, 0, 0xFB, 0xFF, 40, 0, 0x2C, 0x01, 200, 0}},
      {"DGA fill rectangle",
       XFSWire_DGAAccelFillRectangle(0x8A, 0, 0x00400001, 0x00400002, -1, 2, 640, 480),
       {0x8A, 11, 6, 0, 0, 0, 0, 0, 0x01, 0, 0x40, 0, 0x02, 0, 0x40, 0, 0xFF, 0xFF, 2, 0, 0x80, 0x02, 0xE0, 0x01}},
      {"XiG query version", XFSWire_XiGQueryVersion(0x90), {0x90, 1, 2, 0, 0, 0, 0, 0}},
      {"XiG get modes", XFSWire_XiGGetModes(0x90, 2), {0x90, 2, 2, 0, 2, 0, 0, 0}},
      {"XiG enable", XFSWire_XiGEnable(0x90, 1, 1), {0x90, 3, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"XiG store colours", XFSWire_XiGStoreColors(0x90, 0, 16, colors, 2),
       {0x90, 4, 8, 0, 0, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0, 0,
        0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0x01, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0, 0}},
      {"XiG set mode", XFSWire_XiGSetMode(0x90, 0, 0x0102), {0x90, 5, 3, 0, 0, 0, 0, 0, 2, 1, 0, 0}},
      {"XiG accelerate", XFSWire_XiGAccel(0x90, 0, &fill),
       {0x90, 6, 11, 0, 0, 0, 0, 0, 0xCC, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x55, 0xCC, 0x33, 0,
        0, 0, 0, 0, 1, 0, 0xFE, 0xFF, 0xF4, 0x01, 0x2C, 0x01, 7, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Misc query version", XFSWire_MiscQueryVersion(0x99), {0x99, 0, 1, 0}},
      {"Misc get mouse", XFSWire_MiscGetMouseSettings(0x99), {0x99, 3, 1, 0}},
      {"Misc set mouse: the device is never sent", XFSWire_MiscSetMouseSettings(0x99, &mouse),
       {0x99, 5, 9, 0, 6, 0, 0, 0, 0xB0, 0x04, 0, 0, 100, 0, 0, 0, 0x90, 0x01, 0, 0, 3, 0, 0, 0,
        1, 0, 0, 0, 50, 0, 0, 0, 0x21, 0, 0, 0}},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The array holds two entries, so the count has to be refused before any colour is read. An
  // empty vector is the refusal.
  EXPECT_TRUE(XFSWire_XiGStoreColors(0x90, 0, 0, colors, XFS_XIG_MAX_COLORS + 1).empty())
      << "a request longer than the protocol's length field can carry";
  // With no colours the null pointer is not read, and the four fixed units remain.
  EXPECT_EQ(XFSWire_XiGStoreColors(0x90, 0, 0, nullptr, 0).size(), 16u);
}

// A reply of 32 + extra bytes with its length field saying extra.
Bytes Reply(size_t extra, uint32_t lengthWords) {
  // The size and the length field are separate arguments so that a test can make them disagree.
  // The field counts 4-byte units after the first 32 bytes, so 120 extra bytes are stated as 30.
  Bytes r(32 + extra, 0);
  r[0] = 1;
  r[4] = static_cast<uint8_t>(lengthWords);
  r[5] = static_cast<uint8_t>(lengthWords >> 8);
  r[6] = static_cast<uint8_t>(lengthWords >> 16);
  r[7] = static_cast<uint8_t>(lengthWords >> 24);
  return r;
}
// Writes low byte first, so 0xCAFE becomes FE CA 00 00. The caller must leave four bytes from the
// given position, as the index is not checked.
void Put32(Bytes *b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(Bytes *b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}

TEST(XFSWire, VersionEnableAndSuccessReplies) {
  Bytes r = Reply(0, 0);
  Put16(&r, 8, 1);
  Put16(&r, 10, 3);
  int32_t major = -1, minor = -1;
  ASSERT_TRUE(XFSWire_DecodeVersion(r.data(), r.size(), &major, &minor));
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 3);
  // The same good bytes, told to be one byte shorter than the fixed 32-byte part.
  EXPECT_FALSE(XFSWire_DecodeVersion(r.data(), 31, &major, &minor)) << "short";
  Bytes longer = Reply(0, 1);
  EXPECT_FALSE(XFSWire_DecodeVersion(longer.data(), longer.size(), &major, &minor))
      << "the length field promises data that was not read";

  Bytes e = Reply(0, 0);
  // Byte 1 is the success flag. The value at byte 8 counts only when this flag is set and the
  // request was an enable, so each condition is dropped in turn below.
  e[1] = 1;
  Put32(&e, 8, 0xCAFE);
  EXPECT_EQ(XFSWire_DecodeXiGEnable(e.data(), e.size(), 1), 0xCAFEu);
  EXPECT_EQ(XFSWire_DecodeXiGEnable(e.data(), e.size(), 0), 0u) << "only an enable returns the value";
  e[1] = 0;
  EXPECT_EQ(XFSWire_DecodeXiGEnable(e.data(), e.size(), 1), 0u) << "nor a failed one";
  EXPECT_FALSE(XFSWire_DecodeSuccess(e.data(), e.size()));
  e[1] = 1;
  EXPECT_TRUE(XFSWire_DecodeSuccess(e.data(), e.size()));
}

TEST(XFSWire, ModeListsReadOnlyTheCountedRecordsThatArrived) {
  // The count is independent of the records present, while the length field always matches the
  // data, so a refused row is refused for its count alone. A record takes 60 bytes: two records
  // and 8 bytes of padding give 128 extra bytes, or 32 units.
  auto modes = [](uint32_t count, size_t records, size_t padding) {
    Bytes r = Reply(records * 60 + padding, static_cast<uint32_t>((records * 60 + padding) / 4));
    Put32(&r, 8, count);
    for (size_t i = 0; i < records; i++) {
      const size_t at = 32 + i * 60;
      // The width differs from record to record, so reading 641 from the second one proves the
      // 60-byte step.
      Put16(&r, at + 12, static_cast<uint16_t>(640 + i));
      Put16(&r, at + 14, 480);
      Put16(&r, at + 16, 1024);
      Put16(&r, at + 18, 768);
      Put32(&r, at + 28, 2560);
      r[at + 32] = 32;
      r[at + 33] = 2;
      Put32(&r, at + 44, 1u << 24);
      Put32(&r, at + 52, 0xD0000000u);
      Put32(&r, at + 56, 4096);
    }
    return r;
  };
  std::vector<XiGMode> out;
  Bytes two = modes(2, 2, 0);
  ASSERT_TRUE(XFSWire_DecodeXiGModes(two.data(), two.size(), &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].viewportWidth, 641);
  EXPECT_EQ(out[1].viewportHeight, 480);
  EXPECT_EQ(out[1].imageWidth, 1024);
  EXPECT_EQ(out[1].imageHeight, 768);
  EXPECT_EQ(out[1].bytesPerLine, 2560u);
  EXPECT_EQ(out[1].bitsPerPixel, 32);
  EXPECT_EQ(out[1].visualKind, XFS_XIG_KIND_TRUE);
  EXPECT_EQ(out[1].colors, 1u << 24);
  EXPECT_EQ(out[1].physicalAddress, 0xD0000000u);
  EXPECT_EQ(out[1].sizeKB, 4096u);

  struct Case {
    const char *what;
    Bytes reply;
    bool ok;
    size_t count;
  };
  const Case cases[] = {
      {"data beyond the records is ignored", modes(1, 2, 8), true, 1},
      {"a count beyond the data", modes(3, 2, 0), false, 0},
      {"a count beyond any real server", modes(XFS_XIG_MAX_MODES + 1, 0, 0), false, 0},
      {"a huge count", modes(0xFFFFFFFFu, 1, 0), false, 0},
      {"no modes", modes(0, 0, 0), true, 0},
  };
  for (const Case &c : cases) {
    // The list is reused from row to row and still holds a mode when the first failing row runs,
    // so a size of 0 there shows that a failed decode empties it.
    EXPECT_EQ(XFSWire_DecodeXiGModes(c.reply.data(), c.reply.size(), &out), c.ok) << c.what;
    EXPECT_EQ(out.size(), c.count) << c.what;
  }
  // The length field still promises 120 bytes after the header, but only 116 are handed over.
  Bytes cut = modes(2, 2, 0);
  EXPECT_FALSE(XFSWire_DecodeXiGModes(cut.data(), cut.size() - 4, &out)) << "a reply cut short";
}

TEST(XFSWire, MouseSettingsAndTheirDeviceName) {
  // The fixed fields end at byte 44, where the name starts. The stated name length and the room
  // for the name are separate so that they can disagree. Room must be a multiple of 4, or the
  // length field would round down.
  auto reply = [](const char *name, uint32_t nameLength, size_t room) {
    const size_t extra = 12 + room;
    Bytes r = Reply(extra, static_cast<uint32_t>(extra / 4));
    Put32(&r, 8, 6);
    Put32(&r, 12, 1200);
    Put32(&r, 16, 100);
    Put32(&r, 20, 400);
    Put32(&r, 24, 3);
    r[28] = 1;
    r[29] = 0;
    Put32(&r, 32, 50);
    Put32(&r, 36, 0x21);
    Put32(&r, 40, nameLength);
    memcpy(r.data() + 44, name, std::min(strlen(name), room));
    return r;
  };
  XFSMouseSettings s{};
  Bytes ok = reply("/dev/psaux", 10, 12);
  ASSERT_TRUE(XFSWire_DecodeMouseSettings(ok.data(), ok.size(), &s));
  EXPECT_EQ(s.device, "/dev/psaux");
  EXPECT_EQ(s.type, 6);
  EXPECT_EQ(s.baudRate, 1200);
  EXPECT_EQ(s.sampleRate, 100);
  EXPECT_EQ(s.resolution, 400);
  EXPECT_EQ(s.buttons, 3);
  EXPECT_TRUE(s.emulate3Buttons);
  EXPECT_FALSE(s.chordMiddle);
  EXPECT_EQ(s.emulate3Timeout, 50);
  EXPECT_EQ(s.flags, 0x21);

  Bytes none = reply("", 0, 0);
  ASSERT_TRUE(XFSWire_DecodeMouseSettings(none.data(), none.size(), &s)) << "a server that sends no name";
  EXPECT_EQ(s.device, "");
  // One byte more than the 12 that follow the fixed fields.
  Bytes over = reply("/dev/psaux", 13, 12);
  EXPECT_FALSE(XFSWire_DecodeMouseSettings(over.data(), over.size(), &s)) << "a name past the reply";
  // Added to 44 in 32 bits this length wraps round to 43, which would seem to fit in the 56-byte
  // reply.
  Bytes huge = reply("/dev/psaux", 0xFFFFFFFFu, 12);
  EXPECT_FALSE(XFSWire_DecodeMouseSettings(huge.data(), huge.size(), &s));
  // These 40 bytes stop just before the field with the name length.
  Bytes shortReply = Reply(8, 2);
  EXPECT_FALSE(XFSWire_DecodeMouseSettings(shortReply.data(), shortReply.size(), &s)) << "no room for the fields";
}

}  // namespace
