// The host mouse: the type names, every protocol's decoder over a table of byte streams
// (packets, resynchronisation, bytes a hostile device may send), and the device path
// through a FIFO the test makes in place of a mouse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "display/hostmouse.h"
#include "foundation/msg.h"

namespace {

using Events = std::vector<HostMouseEvent>;

// Serves as the callback for both the direct decoder calls and the installed sink, so data must
// point to an Events vector. It stores a copy of the event, which keeps the result usable after
// the callback returns.
void Collect(const HostMouseEvent *e, void *data) { static_cast<Events *>(data)->push_back(*e); }

// Button fields are compared by value, not by truth: a PS/2 middle button reported as 4 does not
// match an expected 1.
bool Same(const HostMouseEvent &a, const HostMouseEvent &b) {
  return a.dx == b.dx && a.dy == b.dy && a.wheel == b.wheel && a.left == b.left &&
         a.middle == b.middle && a.right == b.right;
}

// Fields come out in the same order as the brace lists of the tables, so a failure message can be
// read against its case. The split-stream test compares these strings instead of calling Same, so
// a field left out here would go unchecked there.
std::string Show(const Events &events) {
  std::string s;
  for (const HostMouseEvent &e : events) {
    s += "(" + std::to_string(e.dx) + "," + std::to_string(e.dy) + "," + std::to_string(e.wheel) +
         "," + std::to_string(e.left) + "," + std::to_string(e.middle) + "," +
         std::to_string(e.right) + ")";
  }
  return s;
}

// Each call builds a new decoder with zeroed packet state, so half a packet left by one case
// cannot leak into the next. The initialiser is positional and depends on the member order of
// HostMouse.
Events Decode(int32_t protocol, const std::vector<uint8_t> &bytes) {
  HostMouse m{protocol, -1, {}, 0, 0, 0, 0};
  Events out;
  HostMouse_Decode(&m, bytes.data(), bytes.size(), Collect, &out);
  return out;
}

TEST(HostMouseTypes, NamesSelectTheirProtocolWhateverTheCase) {
  struct Case {
    const char *name;
    int32_t protocol;
  } cases[] = {
      {"IMPS/2", HOSTMOUSE_IMPS2},
      {"IntelliMouse PS/2", HOSTMOUSE_IMPS2},
      {"ps/2", HOSTMOUSE_PS2},
      {"PS2", HOSTMOUSE_PS2},
      {"MSS", HOSTMOUSE_MICROSOFT_SERIAL},
      {"mouseman", HOSTMOUSE_MOUSEMAN_SERIAL},
      {"MouseSystems", HOSTMOUSE_MOUSE_SYSTEMS},
      {"logitech mouseman+ ps/2", HOSTMOUSE_MOUSEMAN_PLUS_PS2},
      {"AutoDetect", HOSTMOUSE_AUTODETECT},
      {"ps/2 ", HOSTMOUSE_NONE},
      {"", HOSTMOUSE_NONE},
      {"usb", HOSTMOUSE_NONE},
  };
  // The whole name has to match: "ps/2" selects a protocol, while the same name with a trailing
  // blank yields HOSTMOUSE_NONE, as do the empty string and a null pointer.
  for (const Case &c : cases) EXPECT_EQ(HostMouse_LookupType(c.name), c.protocol) << c.name;
  EXPECT_EQ(HostMouse_LookupType(nullptr), HOSTMOUSE_NONE);
}

struct DecodeCase {
  const char *what;
  int32_t protocol;
  std::vector<uint8_t> bytes;
  Events expected;
};

TEST(HostMouseDecode, EveryProtocolOverATableOfStreams) {
  // In the second PS/2 case, 0x3F sets both sign bits, so 0xFF becomes 255 - 256 = -1 and 0xFE
  // becomes -2. A first byte needs bit 3, which is why 0x05 and 0x00 are skipped before 0x09.
  // Microsoft packets carry the top two bits of each delta in the first byte: 0x43 then 0x3F gives
  // 0xC0 | 0x3F = 0xFF, or -1. Mouse Systems adds its pairs: dx is 1 + -1 = 0 and dy is 2 + 3 = 5.
  const DecodeCase cases[] = {
      // PS/2: buttons left 1, right 2, middle 4; signs in bits 4 and 5.
      {"ps2 motion", HOSTMOUSE_PS2, {0x08, 5, 3}, {{5, 3, 0, 0, 0, 0}}},
      {"ps2 negative and buttons", HOSTMOUSE_PS2, {0x3F, 0xFF, 0xFE}, {{-1, -2, 0, 1, 4, 2}}},
      {"ps2 joined mid-packet", HOSTMOUSE_PS2, {0x05, 0x00, 0x09, 1, 2},
       {{1, 2, 0, 1, 0, 0}}},
      {"ps2 two packets", HOSTMOUSE_PS2, {0x08, 1, 1, 0x0A, 0, 0},
       {{1, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 2}}},
      {"ps2 partial packet waits", HOSTMOUSE_PS2, {0x08, 1}, {}},
      {"imps2 wheel", HOSTMOUSE_IMPS2, {0x08, 0, 0, 0xFF}, {{0, 0, -1, 0, 0, 0}}},
      {"imps2 needs four bytes", HOSTMOUSE_IMPS2, {0x08, 0, 0}, {}},
      // MouseMan+: an extended packet of type 1 carries the wheel and no motion.
      {"mouseman+ wheel down", HOSTMOUSE_MOUSEMAN_PLUS_PS2, {0xC8, 0xD2, 0x0C},
       {{0, 0, -4, 0, 0, 0}}},
      {"mouseman+ wheel up", HOSTMOUSE_MOUSEMAN_PLUS_PS2, {0xC8, 0xD6, 0x01},
       {{0, 0, 1, 0, 0, 0}}},
      {"mouseman+ extended other type", HOSTMOUSE_MOUSEMAN_PLUS_PS2, {0xC8, 0xE2, 0x00},
       {{0, 0, 0, 0, 0, 0}}},
      {"mouseman+ ordinary packet", HOSTMOUSE_MOUSEMAN_PLUS_PS2, {0x09, 7, 9},
       {{7, 9, 0, 1, 0, 0}}},
      {"mouseman+ large dx without the magic", HOSTMOUSE_MOUSEMAN_PLUS_PS2, {0xC8, 0xD3, 0x0C},
       {{0xD3, 0x0C, 0, 0, 0, 0}}},
      // Microsoft serial: dy positive upwards, so the device's downward delta is negated.
      {"ms dx -1", HOSTMOUSE_MICROSOFT_SERIAL, {0x43, 0x3F, 0x00}, {{-1, 0, 0, 0, 0, 0}}},
      {"ms buttons and dy", HOSTMOUSE_MICROSOFT_SERIAL, {0x70, 0x00, 0x05},
       {{0, -5, 0, 1, 0, 1}}},
      {"ms most negative dy", HOSTMOUSE_MICROSOFT_SERIAL, {0x48, 0x00, 0x00},
       {{0, 128, 0, 0, 0, 0}}},
      {"ms ignores a fourth byte", HOSTMOUSE_MICROSOFT_SERIAL, {0x40, 1, 1, 0x20}, {{1, -1, 0, 0, 0, 0}}},
      {"ms data before a first byte", HOSTMOUSE_MICROSOFT_SERIAL, {0x01, 0x02, 0x40, 2, 0},
       {{2, 0, 0, 0, 0, 0}}},
      {"ms lost bytes restart the packet", HOSTMOUSE_MICROSOFT_SERIAL, {0x60, 0x40, 3, 4},
       {{3, -4, 0, 0, 0, 0}}},
      {"mouseman middle without motion", HOSTMOUSE_MOUSEMAN_SERIAL, {0x60, 1, 2, 0x20, 0x40, 0, 0},
       {{1, -2, 0, 1, 0, 0}, {0, 0, 0, 1, 1, 0}, {0, 0, 0, 0, 1, 0}}},
      {"mouseman middle release", HOSTMOUSE_MOUSEMAN_SERIAL, {0x40, 0, 0, 0x20, 0x40, 0, 0, 0x00},
       {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 0}}},
      // Mouse Systems: buttons active low, two delta pairs summed.
      {"mousesystems", HOSTMOUSE_MOUSE_SYSTEMS, {0x83, 1, 2, 0xFF, 3},
       {{0, 5, 0, 1, 0, 0}}},
      {"mousesystems no buttons", HOSTMOUSE_MOUSE_SYSTEMS, {0x87, 0x80, 0x80, 0x80, 0x80},
       {{-256, -256, 0, 0, 0, 0}}},
      {"mousesystems delta looks like sync", HOSTMOUSE_MOUSE_SYSTEMS, {0x80, 0x81, 0, 0, 0},
       {{-127, 0, 0, 1, 1, 1}}},
      {"mousesystems waits for sync", HOSTMOUSE_MOUSE_SYSTEMS, {1, 2, 0x87, 0, 0, 0, 0, 9, 0x87},
       {{0, 0, 0, 0, 0, 0}}},
      {"autodetect drops", HOSTMOUSE_AUTODETECT, {0x08, 1, 1, 0x40, 1, 1}, {}},
  };
  for (const DecodeCase &c : cases) {
    const Events got = Decode(c.protocol, c.bytes);
    // Comparing the counts first keeps the loop from indexing past the shorter list, and makes a
    // missing or surplus event fail the case.
    bool same = got.size() == c.expected.size();
    for (size_t i = 0; same && i < got.size(); i++) same = Same(got[i], c.expected[i]);
    EXPECT_TRUE(same) << c.what << ": got " << Show(got) << " expected " << Show(c.expected);
  }
}

TEST(HostMouseDecode, ByteByByteEqualsOneBatch) {
  // The pump hands over whatever a read gave: a packet split across reads decodes alike.
  const std::vector<uint8_t> stream = {0x3F, 0x10, 0xF0, 0x05, 0x08, 0x01, 0x02, 0x0C, 7, 7};
  // Steps through the protocol constants as consecutive integers, so the range follows their
  // numbering in the header.
  for (int32_t protocol = HOSTMOUSE_PS2; protocol <= HOSTMOUSE_MOUSEMAN_PLUS_PS2; protocol++) {
    // Under the PS/2 rules the stream yields (-240,-16), drops 0x05 as a first byte, then yields
    // (1,2) and (7,7) with the middle button down.
    const Events whole = Decode(protocol, stream);
    // One decoder must live through the whole inner loop, since the bytes of an unfinished packet
    // are kept in it between calls.
    HostMouse m{protocol, -1, {}, 0, 0, 0, 0};
    Events split;
    for (uint8_t b : stream) HostMouse_Decode(&m, &b, 1, Collect, &split);
    EXPECT_EQ(Show(whole), Show(split)) << "protocol " << protocol;
  }
}

class HostMouseDevice : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, but TearDown still runs.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/hostmouse_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fifo = dir + "/mouse";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Msg_Reset(false);
    HostMouse_SetSink(Collect, &events);
  }
  void TearDown() override {
    // The sink points at this fixture's events member, so it is detached before the fixture is
    // destroyed.
    HostMouse_SetSink(nullptr, nullptr);
    // A test may have installed an operations table that is its own local variable, so the table
    // must not stay in use after that test.
    HostMouse_SetDeviceOps(nullptr);
    Msg_Reset(false);
    // The FIFO goes first because rmdir removes only an empty directory.
    unlink(fifo.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, fifo;
  Events events;
};

TEST_F(HostMouseDevice, ReadsWhatTheDeviceHoldsAndNeverWaits) {
  HostMouse *m = HostMouse_Open(fifo.c_str(), "PS/2");
  ASSERT_NE(m, nullptr);
  HostMouse_Read(m);  // no writer yet: the read must not block
  EXPECT_TRUE(events.empty());
  // A non-blocking open for writing fails on a FIFO without a reader, so this has to come after
  // HostMouse_Open.
  int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0);
  // One full packet plus the first byte of the next: the read must deliver one event and keep 0x08
  // for later.
  const uint8_t bytes[] = {0x09, 2, 3, 0x08};
  ASSERT_EQ(write(w, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  HostMouse_Read(m);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(Same(events[0], {2, 3, 0, 1, 0, 0}));
  const uint8_t rest[] = {0xFF, 0x00};  // the packet that began in the last read
  ASSERT_EQ(write(w, rest, sizeof rest), 2);
  HostMouse_Read(m);
  ASSERT_EQ(events.size(), 2u);
  // The kept 0x08 has its sign bits clear, so 0xFF counts as +255 here and not as -1.
  EXPECT_TRUE(Same(events[1], {255, 0, 0, 0, 0, 0}));
  // Closing the only writer turns the next read from "no data yet" into end of file.
  close(w);
  HostMouse_Read(m);  // end of file stops the read too
  HostMouse_Close(m);
}

TEST_F(HostMouseDevice, OpenFailuresLeaveTheirMessage) {
  // The FIFO exists, so only the type name can cause this failure.
  EXPECT_EQ(HostMouse_Open(fifo.c_str(), "serial-usb"), nullptr);
  EXPECT_NE(std::string(Msg_GetMessages()).find("Unsupported host mouse type \"serial-usb\"."),
            std::string::npos)
      << Msg_GetMessages();
  Msg_Reset(false);
  const std::string missing = dir + "/none";
  // The type is valid this time, which leaves the missing path as the cause.
  EXPECT_EQ(HostMouse_Open(missing.c_str(), "ps2"), nullptr);
  EXPECT_NE(std::string(Msg_GetMessages()).find("Cannot open host mouse device \"" + missing + "\""),
            std::string::npos)
      << Msg_GetMessages();
}

// A device that never runs dry: the pump takes a bounded share and returns.
long EndlessRead(int, void *buffer, size_t size) {
  auto *p = static_cast<uint8_t *>(buffer);
  // Repeats a motionless PS/2 packet: 0x08, 0, 0.
  for (size_t i = 0; i < size; i++) p[i] = (i % 3 == 0) ? 0x08 : 0x00;
  // Returning a multiple of three makes each read end on a packet boundary; a request for 64 bytes
  // returns 63, or 21 packets.
  return static_cast<long>(size - size % 3);
}
// The number is never used as a real descriptor, because read and close are replaced along with
// open.
int FakeOpen(const char *) { return 99; }
int FakeClose(int) { return 0; }

TEST_F(HostMouseDevice, AnEndlessDeviceCannotHoldThePump) {
  const HostMouseDeviceOps endless = {FakeOpen, EndlessRead, FakeClose};
  // Installed before the open, so that the made-up path reaches FakeOpen and not the file system.
  HostMouse_SetDeviceOps(&endless);
  HostMouse *m = HostMouse_Open("/dev/zero-like", "ps2");
  ASSERT_NE(m, nullptr);
  HostMouse_Read(m);
  // Each full-sized read gives HOSTMOUSE_READ_SIZE / 3 events, rounded down, so the total shows
  // exactly how many reads one pump made.
  EXPECT_EQ(events.size(), static_cast<size_t>(HOSTMOUSE_READS_PER_PUMP) * (HOSTMOUSE_READ_SIZE / 3));
  // Closed while the fake table is still installed, so 99 goes to FakeClose.
  HostMouse_Close(m);
}

}  // namespace
