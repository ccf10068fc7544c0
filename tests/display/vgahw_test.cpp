// The real-adapter back end against a model adapter: what power-on prepares and how each
// of its failures is told, the guest's mode and planes programmed on entry, the host's
// registers, DAC, planes and latches given back exactly, the pinned port order around a
// load, the latch test on adapters of three kinds, chain-4 pictures on an adapter that
// packs them, and the terminal taken and handed back around the switch.
#include "display/vgahw.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "display/vga.h"
#include "display/vt.h"
#include "foundation/msg.h"
#include "foundation/msgsig_support.h"
#include "foundation/poll.h"
#include "foundation/sig.h"
#include "vga_fixture.h"
#include "vgahw_fake.h"
#include "vt_fake.h"

namespace {

using vgahwfake::Adapter;
using vgahwfake::Diff;
using vgahwfake::FromFile;
using vgahwfake::PortOp;
using vgahwfake::Registers;

struct Posted {
  MsgType type;
  std::string id, text;
};
std::vector<Posted> *posted = nullptr;

int RecordPost(MsgType type, const char *id, const char *text) {
  posted->push_back({type, id ? id : "", text ? text : ""});
  return 0;
}

// What the display core's preparation does, as far as the back end sees it.
bool prepareAnswer = true;
const char *prepareMessage = nullptr;  // appended when preparing fails
int prepareCalls = 0;
bool Prepare() {
  prepareCalls++;
  if (!prepareAnswer && prepareMessage != nullptr)
    Msg_Append("msg.mks.vtAllocFailed", "%s", prepareMessage);
  return prepareAnswer;
}
constexpr DVGAHooks kHooks = {Prepare};

// Standard register sets of three guest modes: 80 x 25 text, 640 x 480 in 16 colours,
// 320 x 200 in 256 colours with chained planes.
struct GuestMode {
  const char *name;
  uint8_t misc;
  uint8_t seq[5];
  uint8_t gfx[9];
  uint8_t crtc[25];
  uint8_t attr[21];
};
constexpr GuestMode kText = {
    "text",
    0x67,
    {0x03, 0x00, 0x03, 0x00, 0x02},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF},
    {0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00,
     0x00, 0x00, 0x50, 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A,
     0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x0C, 0x00, 0x0F, 0x08, 0x00},
};
constexpr GuestMode kPlanar = {
    "planar",
    0xE3,
    {0x03, 0x01, 0x0F, 0x00, 0x06},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0F, 0xFF},
    {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0x0B, 0x3E, 0x00, 0x40, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0xEA, 0x8C, 0xDF, 0x28, 0x00, 0xE7, 0x04, 0xE3, 0xFF},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A,
     0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x01, 0x00, 0x0F, 0x00, 0x00},
};
constexpr GuestMode kChained = {
    "chained 256 colours",
    0x63,
    {0x03, 0x01, 0x0F, 0x00, 0x0E},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x0F, 0xFF},
    {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0xBF, 0x1F, 0x00, 0x41, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x40, 0x96, 0xB9, 0xA3, 0xFF},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
     0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x41, 0x00, 0x0F, 0x00, 0x00},
};

class DVGATest : public msgsig::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    adapter = std::make_unique<Adapter>();
    vgahwfake::Current() = adapter.get();
    posted = &posts;
    prepareAnswer = true;
    prepareMessage = nullptr;
    prepareCalls = 0;
    DVGA_ResetForTest();
    DVGA_SetSeams(&vgahwfake::kSeams);
    DVGA_SetHooks(&kHooks);
    VGAUI_ResetForTest();
    const VGAOps *tables[] = {DVGA_Ops()};
    VGAUI_AttachForTest(guest.s, guest.memory.data(), tables, 1);
    Msg_GetHooks(&savedHooks);
    MsgHookTable hooks = savedHooks;
    hooks.post = RecordPost;
    hooks.postLocal = RecordPost;
    Msg_SetHooks(&hooks);
    Msg_Reset(false);
  }
  void TearDown() override {
    DVGA_Ops()->powerOff(guest.s);
    DVGA_ResetForTest();
    DVGA_SetSeams(nullptr);
    DVGA_SetHooks(nullptr);
    VGAUI_ResetForTest();
    Msg_SetHooks(&savedHooks);
    Msg_Reset(false);
    vgahwfake::Current() = nullptr;
    posted = nullptr;
    TempHome::TearDown();
  }

  // A host state of random registers, DAC, planes and latches, as an X server might
  // leave it: the CRT registers sometimes locked, sometimes at the mono ports.
  void RandomHost(uint32_t seed) {
    std::mt19937 rng(seed);
    auto byte = [&rng] { return (uint8_t)rng(); };
    Registers &r = adapter->r;
    r.misc = byte();
    r.featureControl = byte();
    r.videoEnable = r.adapterEnable = 9;
    r.seqIndex = byte(), r.gfxIndex = byte(), r.crtcIndex = byte();
    for (uint8_t &v : r.seq) v = byte();
    for (uint8_t &v : r.gfx) v = byte();
    for (uint8_t &v : r.crtc) v = byte();
    // Odd seeds leave the CRT registers open but registers 16 and 17 hidden behind
    // register 3, even ones locked; bit 1 of the seed picks the mono ports. (Locked and
    // hidden at once, register 17 cannot be read at all: no adapter owner leaves it so.)
    if (seed & 1) {
      r.crtc[3] &= 0x7F, r.crtc[17] &= 0x7F;
    } else {
      r.crtc[3] |= 0x80, r.crtc[17] |= 0x80;
    }
    r.misc = (uint8_t)((r.misc & ~1) | ((seed >> 1) & 1));
    // An enabled vertical interrupt is loaded held (tested on its own).
    if ((r.crtc[17] & 0x30) == 0x10) r.crtc[17] |= 0x20;
    r.attrIndex = byte() & 0x1F, r.paletteSource = byte() & 1;
    for (uint8_t &v : r.attr) v = byte();
    r.dacMask = byte(), r.dacReading = byte() & 1;
    for (uint8_t &v : r.dac) v = byte() & 0x3F;
    for (auto &plane : adapter->planes) {
      for (uint8_t &v : plane) v = byte();
    }
    for (uint8_t &v : adapter->latches) v = byte();
  }

  uint8_t *File() { return &guest.s->attrIndex; }

  // The QEL process's emulated adapter in a mode, after power-on wrote the defaults.
  void SetGuest(const GuestMode &m, uint32_t seed) {
    std::mt19937 rng(seed);
    guest.Fill(seed);  // planes, DAC and palette
    uint8_t *f = File();
    f[DVGA_MISC] = m.misc;
    memcpy(f + DVGA_SEQ, m.seq, 5);
    memcpy(f + DVGA_GFX, m.gfx, 9);
    memcpy(f + DVGA_CRTC, m.crtc, 25);
    memcpy(f + DVGA_ATTR, m.attr, 21);
    f[DVGA_SEQ_INDEX] = 2, f[DVGA_GFX_INDEX] = 8, f[DVGA_CRTC_INDEX] = 0x0E;
    f[DVGA_ATTR_INDEX] = 0x10, f[DVGA_PALETTE_SOURCE] = 1, f[DVGA_ATTR_FLIP_FLOP] = 0;
    f[DVGA_DAC_MASK] = 0xFF, f[DVGA_FEATURE] = 0;
    f[DVGA_DAC_READING] = 0, f[DVGA_DAC_INDEX] = 0x21, f[DVGA_DAC_COMPONENT] = 2;
    guest.s->latches = (uint32_t)rng();
  }

  void PowerOn() {
    ASSERT_TRUE(DVGA_Ops()->uiInit());
    ASSERT_TRUE(DVGA_Ops()->powerOn(guest.s));
    ASSERT_EQ(guest.s->fullScreenVGAAvailable, 1) << Msg_GetMessages();
  }
  void Enter() {
    guest.s->onRealAdapter = 0;
    DVGA_SwitchState(guest.s);
    guest.s->onRealAdapter = 1;
  }
  void Leave() {
    DVGA_SwitchState(guest.s);
    guest.s->onRealAdapter = 0;
  }
  bool PlanesEqual(const uint8_t *planes) const {
    return memcmp(adapter->planes, planes, VGA_MEMORY_SIZE) == 0;
  }

  std::unique_ptr<Adapter> adapter;
  vgatest::Guest guest;
  std::vector<Posted> posts;
  MsgHookTable savedHooks{};
};

TEST_F(DVGATest, PowerOnOffersFullScreenWithoutTouchingTheAdapter) {
  PowerOn();
  EXPECT_EQ(prepareCalls, 1) << "the terminal and host mouse are prepared";
  EXPECT_TRUE(adapter->trace.empty()) << "the adapter is the X server's until a switch";
  EXPECT_EQ(adapter->opened, std::vector<std::string>{"/dev/mem"});
  EXPECT_EQ(adapter->mapOffset, 0xA0000);
  EXPECT_EQ(adapter->mapLength, 131072u);
  EXPECT_EQ(adapter->openFds, 0) << "the descriptor is closed once mapped";
  EXPECT_TRUE(posts.empty());

  // The guest starts from the default file: 640 x 480 in 16 colours, every plane at the
  // window's start.
  EXPECT_EQ(memcmp(File(), DVGA_DefaultRegisters(), DVGA_FILE_SIZE), 0);
  const Registers r = FromFile(File());
  const uint8_t crtc[25] = {0x63, 0x4F, 0x52, 0x98, 0x53, 0x18, 0x06, 0x3E, 0x00,
                            0x40, 0,    0,    0,    0,    0,    0,    0xE9, 0x2C,
                            0xDF, 0x28, 0,    0xE9, 0xED, 0xC3, 0xFF};
  EXPECT_EQ(memcmp(r.crtc, crtc, 25), 0);
  const uint8_t seq[5] = {0x03, 0x21, 0x00, 0x00, 0x06}, gfx[9] = {0, 0, 0, 0, 0, 0, 0x01, 0, 0xFF};
  EXPECT_EQ(memcmp(r.seq, seq, 5), 0);
  EXPECT_EQ(memcmp(r.gfx, gfx, 9), 0);
  EXPECT_EQ(r.misc, 0xC7);
  EXPECT_EQ(r.dacMask, 0xFF);
  EXPECT_EQ(r.paletteSource, 1);
  EXPECT_EQ(r.attr[16], 0x01);
  EXPECT_EQ(r.attr[18], 0x0F);
  EXPECT_EQ(r.videoEnable, 9);
  EXPECT_EQ(r.adapterEnable, 9);
  EXPECT_TRUE(std::all_of(r.dac, r.dac + 768, [](uint8_t v) { return v == 0; }));

  // The window is mapped once per process and given back at UIExit.
  DVGA_Ops()->powerOff(guest.s);
  EXPECT_EQ(guest.s->fullScreenVGAAvailable, 0);
  ASSERT_TRUE(DVGA_Ops()->powerOn(guest.s));
  EXPECT_EQ(guest.s->fullScreenVGAAvailable, 1);
  EXPECT_EQ(adapter->maps, 1);
  DVGA_Ops()->uiExit();
  EXPECT_EQ(adapter->unmaps, 1);
}

TEST_F(DVGATest, EachPowerOnFailureLeavesTheWindowedScreenWithOneWarning) {
  // Msg_Post shows the pending text without its last newline.
  struct Case {
    const char *what;
    bool hook, prepares;
    const char *prepareMessage;
    bool privileged;
    int openErrno, mapErrno;
    const char *text;  // the posted warning; NULL: nothing posted
    size_t opens;
  } cases[] = {
      {"terminal refused", true, false,
       "Unable to allocate virtual terminal for full-screen VGA.\n", true, 0, 0,
       "Unable to allocate virtual terminal for full-screen VGA.\n"
       "Full-screen VGA will not be available.",
       0},
      {"preparation refused with nothing to say", true, false, nullptr, true, 0, 0, nullptr, 0},
      {"no I/O privilege", true, true, nullptr, false, 0, 0,
       "Cannot reach the VGA adapter's I/O ports: the process has no I/O privilege.\n"
       "Full-screen VGA will not be available.",
       0},
      {"/dev/mem refused", true, true, nullptr, true, EACCES, 0,
       "Cannot open /dev/mem: Permission denied.\nFull-screen VGA will not be available.", 1},
      {"mapping refused", true, true, nullptr, true, 0, ENODEV,
       "Cannot map VGA physical frame buffer: No such device.\n"
       "Full-screen VGA will not be available.",
       1},
      {"no full-screen core in the program", false, true, nullptr, true, 0, 0, nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    *adapter = Adapter{};
    posts.clear();
    DVGA_ResetForTest();
    DVGA_SetHooks(c.hook ? &kHooks : nullptr);
    prepareAnswer = c.prepares;
    prepareMessage = c.prepareMessage;
    adapter->privileged = c.privileged;
    adapter->openErrno = c.openErrno;
    adapter->mapErrno = c.mapErrno;
    guest.s->fullScreenVGAAvailable = 1;
    ASSERT_TRUE(DVGA_Ops()->uiInit());
    EXPECT_TRUE(DVGA_Ops()->powerOn(guest.s)) << "the guest's VGA screen still works";
    EXPECT_EQ(guest.s->fullScreenVGAAvailable, 0);
    EXPECT_TRUE(adapter->trace.empty());
    EXPECT_EQ(adapter->opened.size(), c.opens);
    EXPECT_EQ(adapter->openFds, 0);
    EXPECT_EQ(memcmp(File(), DVGA_DefaultRegisters(), DVGA_FILE_SIZE), 0);
    if (c.text == nullptr) {
      EXPECT_TRUE(posts.empty());
      if (!c.hook) {
        EXPECT_NE(Log().find("DVGA: no full-screen VGA in this program\n"), std::string::npos);
      }
    } else {
      ASSERT_EQ(posts.size(), 1u) << Msg_GetMessages();
      EXPECT_EQ(posts[0].type, MSG_WARNING);
      EXPECT_EQ(posts[0].id, "msg.dvga.powerOnFailed");
      EXPECT_EQ(posts[0].text, c.text);
    }
    EXPECT_FALSE(Msg_Present());
  }
}

TEST_F(DVGATest, EnteringProgramsTheGuestsModePlanesDacAndLatches) {
  for (const GuestMode *m : {&kText, &kPlanar, &kChained}) {
    SCOPED_TRACE(m->name);
    *adapter = Adapter{};
    DVGA_ResetForTest();
    RandomHost(11);
    PowerOn();
    SetGuest(*m, 5);
    Enter();
    EXPECT_EQ(Diff(adapter->r, FromFile(File())), "");
    EXPECT_TRUE(PlanesEqual(guest.memory.data())) << "the planes are copied byte for byte";
    EXPECT_EQ(adapter->Latches(), guest.s->latches);
    EXPECT_FALSE(adapter->attrData) << "the guest's controller expected an index";
    EXPECT_EQ(adapter->r.dacReading, 0);
    EXPECT_EQ(adapter->dacWriteIndex, 0x21) << "the DAC stands where the guest left it";
    EXPECT_EQ(adapter->dacWriteComponent, 2);
    EXPECT_EQ(adapter->dacPending[0], guest.s->dac[0x21 * 3]);
    EXPECT_EQ(adapter->dacPending[1], guest.s->dac[0x21 * 3 + 1]);
    EXPECT_EQ(adapter->unknownPorts, 0);
  }
}

TEST_F(DVGATest, LeavingGivesTheHostBackExactlyAndTheGuestWhatItLeftOnTheAdapter) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    *adapter = Adapter{};
    DVGA_ResetForTest();
    RandomHost(seed);
    const Registers host = adapter->r;
    const uint32_t hostLatches = adapter->Latches();
    std::vector<uint8_t> hostPlanes(&adapter->planes[0][0],
                                    &adapter->planes[0][0] + VGA_MEMORY_SIZE);
    PowerOn();
    SetGuest(kPlanar, seed + 100);
    Enter();
    // The guest draws on the real adapter and changes its palette and DAC.
    std::mt19937 rng(seed);
    for (auto &plane : adapter->planes) {
      for (int i = 0; i < 4000; i++) plane[rng() & 0xFFFF] = (uint8_t)rng();
    }
    for (int i = 0; i < 30; i++) adapter->r.dac[rng() % 768] = rng() & 0x3F;
    adapter->r.attr[3] = 0x2A, adapter->r.crtc[12] = 0x12, adapter->r.seq[2] = 0x05;
    adapter->r.dacReading = 1;
    const Registers guestOnAdapter = adapter->r;
    std::vector<uint8_t> guestPlanes(&adapter->planes[0][0],
                                     &adapter->planes[0][0] + VGA_MEMORY_SIZE);
    Leave();

    EXPECT_EQ(Diff(adapter->r, host), "");
    EXPECT_TRUE(PlanesEqual(hostPlanes.data()));
    EXPECT_EQ(adapter->Latches(), hostLatches) << "even though the first switch ran the test";
    EXPECT_EQ(Diff(FromFile(File()), guestOnAdapter), "");
    EXPECT_EQ(guest.memory, guestPlanes);
    EXPECT_EQ(File()[DVGA_INPUT_STATUS0], adapter->inputStatus0);
    EXPECT_EQ(File()[DVGA_INPUT_STATUS1], adapter->inputStatus1);
    EXPECT_EQ(adapter->unknownPorts, 0);

    // Later switches know the latch method from the start.
    adapter->latches[0] = 0xDE, adapter->latches[1] = 0xAD, adapter->latches[2] = 0xBE,
    adapter->latches[3] = 0xEF;
    Enter();
    Leave();
    EXPECT_EQ(adapter->Latches(), 0xEFBEADDEu);
    EXPECT_EQ(Diff(adapter->r, host), "");
    EXPECT_TRUE(PlanesEqual(hostPlanes.data()));
  }
}

TEST_F(DVGATest, AnEnabledVerticalInterruptIsLoadedHeld) {
  struct Case {
    uint8_t saved, loaded;
  } cases[] = {{0x1E, 0x0E}, {0x3E, 0x3E}, {0x0E, 0x0E}, {0x9C, 0x8C}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.saved);
    *adapter = Adapter{};
    DVGA_ResetForTest();
    RandomHost(7);
    PowerOn();
    SetGuest(kText, 3);
    File()[DVGA_CRTC + 17] = c.saved;
    Enter();
    EXPECT_EQ(adapter->r.crtc[17], c.loaded);
  }
}

// The load's frame: enable ports, colour addressing and the sequencer held in reset with
// the screen off before anything else, and the sequencer, miscellaneous output and
// enable ports last, in that order. The save starts by enabling the adapter and moving
// the CRT controller to the colour ports.
TEST_F(DVGATest, TheSwitchKeepsThePinnedPortOrder) {
  RandomHost(21);
  adapter->r.misc = 0x66;  // mono addressing: the CRT registers sit at 3B4
  const uint8_t hostSeq1 = adapter->r.seq[1] & ~0x20;
  adapter->r.seq[1] = hostSeq1;
  PowerOn();
  SetGuest(kPlanar, 9);
  Enter();
  const std::vector<PortOp> &t = adapter->trace;
  auto W = [](uint16_t port, uint8_t v) { return PortOp{true, port, v}; };
  auto R = [](uint16_t port, uint8_t v) { return PortOp{false, port, v}; };

  const std::vector<PortOp> savePrologue = {W(0x3C3, 9), W(0x46E8, 9), R(0x3CC, 0x66),
                                            W(0x3C2, 0x67)};
  ASSERT_GE(t.size(), savePrologue.size());
  EXPECT_TRUE(std::equal(savePrologue.begin(), savePrologue.end(), t.begin()));

  const uint8_t *f = File();
  const std::vector<PortOp> loadEpilogue = {W(0x3C4, 1),
                                            W(0x3C5, f[DVGA_SEQ + 1]),
                                            W(0x3C4, 0),
                                            W(0x3C5, f[DVGA_SEQ]),
                                            W(0x3C4, f[DVGA_SEQ_INDEX]),
                                            W(0x3C2, f[DVGA_MISC]),
                                            W(0x46E8, f[DVGA_ADAPTER_ENABLE]),
                                            W(0x3C3, f[DVGA_VIDEO_ENABLE])};
  ASSERT_GE(t.size(), loadEpilogue.size());
  EXPECT_TRUE(std::equal(loadEpilogue.begin(), loadEpilogue.end(), t.end() - loadEpilogue.size()));

  // Every load (the default file, then the guest's) opens the same way; the screen is
  // off from the host's own sequencer value on.
  const std::vector<PortOp> loadPrologue = {W(0x46E8, 9), W(0x3C3, 9), W(0x3C2, 1),
                                            W(0x3C4, 0),  W(0x3C5, 0), W(0x3C4, 1)};
  std::vector<size_t> starts;
  for (auto it = t.begin();
       (it = std::search(it, t.end(), loadPrologue.begin(), loadPrologue.end())) != t.end(); ++it) {
    starts.push_back((size_t)(it - t.begin()));
  }
  ASSERT_EQ(starts.size(), 2u);
  const size_t first = starts[0] + loadPrologue.size();
  ASSERT_LT(first + 1, t.size());
  EXPECT_EQ(t[first], R(0x3C5, hostSeq1));
  EXPECT_EQ(t[first + 1], W(0x3C5, hostSeq1 | 0x20));

  // Between a load's reset and its end the sequencer's registers 0 and 1 are not written.
  uint8_t seqIndex = 0;
  size_t resetWrites = 0;
  for (size_t i = starts[1] + 5; i < t.size() - loadEpilogue.size(); i++) {
    if (t[i].write && t[i].port == 0x3C4) seqIndex = t[i].value;
    if (t[i].write && t[i].port == 0x3C5 && seqIndex < 2) resetWrites++;
  }
  EXPECT_EQ(resetWrites, 1u) << "only the screen-off write";
}

TEST_F(DVGATest, TheLatchTestSettlesOnWhatTheAdapterCanDo) {
  struct Case {
    const char *what;
    vgahwfake::Options options;
    DVGALatchMethod method;
    std::vector<const char *> logged;  // the latch lines, in order
  } cases[] = {
      {"latches at CRT register 0x22", {true, false, false, -1}, DVGA_LATCH_CRTC, {}},
      {"read mode 1 keeps the latches", {false, true, false, -1}, DVGA_LATCH_READ_MODE, {}},
      {"neither",
       {false, false, false, -1},
       DVGA_LATCH_NONE,
       {"VGA: Can't read the graphics processor latch on this VGA adaptor\n"}},
      {"plane 2 does not take writes",
       {true, false, false, 2},
       DVGA_LATCH_NONE,
       {"VGA latch test value 0x12005678 != pattern 0x12345678\n",
        "VGA: Can't read the graphics processor latch on this VGA adaptor\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    *adapter = Adapter{};
    adapter->options = c.options;
    DVGA_ResetForTest();
    RandomHost(31);
    adapter->planes[2][0] = 0x00;
    const uint32_t hostLatches = adapter->Latches();
    const size_t logBefore = Log().size();
    PowerOn();
    SetGuest(kPlanar, 13);
    const uint32_t guestLatches = guest.s->latches;
    Enter();
    EXPECT_EQ(DVGA_LatchMethod(), c.method);
    // Each log line carries a time stamp: only what follows it is compared.
    std::vector<std::string> lines;
    std::string log = Log().substr(logBefore);
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = log.substr(at, end + 1 - at);
      if (line.find("latch") != std::string::npos) lines.push_back(line.substr(line.find('|') + 1));
    }
    EXPECT_EQ(lines, std::vector<std::string>(c.logged.begin(), c.logged.end())) << log;
    if (c.method == DVGA_LATCH_NONE) continue;
    EXPECT_EQ(adapter->Latches(), guestLatches);
    // What the guest left latched comes back with it, and saving them through offset 0
    // leaves its planes as they were.
    adapter->latches[0] = 0x01, adapter->latches[1] = 0x23, adapter->latches[2] = 0x45,
    adapter->latches[3] = 0x67;
    std::vector<uint8_t> onAdapter(&adapter->planes[0][0],
                                   &adapter->planes[0][0] + VGA_MEMORY_SIZE);
    Leave();
    EXPECT_EQ(guest.s->latches, 0x67452301u);
    EXPECT_EQ(guest.memory, onAdapter);
    EXPECT_EQ(adapter->Latches(), hostLatches) << "saved before the test could tell how";
  }
}

// On an adapter whose chained mode packs pixel j at j / 4, the guest's chained picture
// (pixel j at offset j AND NOT 3 of plane j mod 4) is still what the screen shows, and
// what the guest draws there comes back in the guest's arrangement.
TEST_F(DVGATest, AChainedPictureGoesThroughTheAdaptersOwnChainedMode) {
  adapter->options.packedChain4 = true;
  RandomHost(41);
  adapter->r.seq[4] &= ~0x08;  // the host itself is not chained
  const Registers host = adapter->r;
  std::vector<uint8_t> hostPlanes(&adapter->planes[0][0], &adapter->planes[0][0] + VGA_MEMORY_SIZE);
  PowerOn();
  SetGuest(kChained, 17);
  Enter();
  uint32_t wrong = 0;
  for (uint32_t j = 0; j < 64000; j++)
    wrong += adapter->ChainedPixel(j) != guest.Plane(j & 3, j & ~3u);
  EXPECT_EQ(wrong, 0u);

  // The guest draws through the window in its own mode (chain-4, map mask 0x0F).
  std::vector<uint8_t> drawn(64000);
  std::mt19937 rng(5);
  for (uint32_t j = 0; j < 64000; j++) {
    drawn[j] = (uint8_t)rng();
    adapter->WriteWindow(j, drawn[j]);
  }
  Leave();
  wrong = 0;
  for (uint32_t j = 0; j < 64000; j++) wrong += guest.Plane(j & 3, j & ~3u) != drawn[j];
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(Diff(adapter->r, host), "");
  EXPECT_TRUE(PlanesEqual(hostPlanes.data()));
}

TEST_F(DVGATest, ASwitchWithoutAPoweredOnStateIsABrokenInvariant) {
  auto quiet = [] {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
  };
  EXPECT_DEATH(
      {
        quiet();
        DVGA_SwitchState(guest.s);
      },
      "PANIC F\\(891\\)");
  EXPECT_DEATH(
      {
        quiet();
        DVGA_Ops()->uiInit();
        DVGA_Ops()->powerOn(guest.s);
        DVGA_Ops()->powerOff(guest.s);
        DVGA_SwitchState(guest.s);
      },
      "PANIC F\\(891\\)");
  EXPECT_DEATH(
      {
        quiet();
        DVGA_Ops()->uiInit();
        DVGA_Ops()->powerOn(guest.s);
        vgatest::Guest other;
        DVGA_SwitchState(other.s);
      },
      "PANIC F\\(891\\)");
}

// The real seam answers "no" for a process without I/O privilege instead of faulting.
[[noreturn]] void CheckRealPorts() {
  Poll_Init();
  Sig_Init();
  _exit(DVGA_RealSeams()->portsReachable() ? 1 : 0);
}

TEST(DVGARealSeam, WithoutIOPrivilegeThePortsAreReportedUnreachable) {
  EXPECT_EXIT(CheckRealPorts(), testing::ExitedWithCode(0), "");
}

// --- With the virtual terminals of the fake console ---

VTRecord *terminal = nullptr;

void OnAcquire(VTRecord *vt, void *) { VT_AckAcquire(vt); }
void OnRelease(VTRecord *vt, void *) { VT_AllowRelease(vt); }

// The core's preparation as far as the terminal goes.
bool PrepareTerminal() {
  if (terminal == nullptr) terminal = VT_Alloc(OnAcquire, OnRelease, nullptr);
  if (terminal == nullptr) {
    Msg_Append("msg.mks.vtAllocFailed",
               "Unable to allocate virtual terminal for full-screen VGA.\n");
    return false;
  }
  return true;
}
constexpr DVGAHooks kTerminalHooks = {PrepareTerminal};

void NoRelease(int32_t, int32_t) {}
bool No() { return false; }
bool Yes() { return true; }
constexpr VTHooks kVTHooks = {NoRelease, No, Yes, nullptr};

class DVGATerminalTest : public DVGATest {
 protected:
  void SetUp() override {
    DVGATest::SetUp();
    Sig_Init();
    vtfake::Current() = &kernel;
    VT_SetDeviceOps(&vtfake::kOps);
    VT_SetHooks(&kVTHooks);
    ASSERT_TRUE(VT_Init());
    ASSERT_FALSE(VT_InitFailed());
    DVGA_SetHooks(&kTerminalHooks);
  }
  void TearDown() override {
    if (terminal != nullptr) VT_Free(terminal);
    terminal = nullptr;
    VT_Exit();
    VT_SetDeviceOps(nullptr);
    VT_SetHooks(nullptr);
    vtfake::Current() = nullptr;
    DVGATest::TearDown();
  }
  vtfake::Kernel kernel;
};

TEST_F(DVGATerminalTest, TheHostStateIsBackWhenTheTerminalIsHandedBack) {
  RandomHost(51);
  const Registers host = adapter->r;
  PowerOn();
  ASSERT_NE(terminal, nullptr);
  const int32_t own = VT_Number(terminal);
  EXPECT_EQ(kernel.tty[own].displayMode, VT_DISPLAY_GRAPHICS);
  SetGuest(kText, 23);

  // The core's enter: the terminal first, then the adapter.
  VT_Enter(terminal, true);
  ASSERT_EQ(kernel.active, own);
  Enter();
  EXPECT_EQ(Diff(adapter->r, FromFile(File())), "");
  // The leave: the adapter first, then the terminal back to the X server.
  Leave();
  VT_Leave(terminal, true);
  EXPECT_EQ(kernel.active, VT_HomeNumber());
  EXPECT_EQ(Diff(adapter->r, host), "");
}

TEST_F(DVGATerminalTest, ARefusedTerminalIsToldWithTheKernelsReason) {
  kernel.failing = {"openQuery"};
  ASSERT_TRUE(DVGA_Ops()->uiInit());
  EXPECT_TRUE(DVGA_Ops()->powerOn(guest.s));
  EXPECT_EQ(guest.s->fullScreenVGAAvailable, 0);
  EXPECT_TRUE(adapter->opened.empty()) << "no /dev/mem without a terminal";
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].type, MSG_WARNING);
  EXPECT_EQ(posts[0].text,
            "Failed to get a free virtual terminal: Operation not permitted\n"
            "Unable to allocate virtual terminal for full-screen VGA.\n"
            "Full-screen VGA will not be available.");
}

}  // namespace
