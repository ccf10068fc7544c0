// The SVGA front end against a recording back end: the order of the update step, the
// change-map walk, the poll's thresholds and lock, the life-cycle handlers with their
// replies on the wire, and hostile values in the shared state.
#include "display/svga.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "display/svgaops.h"
#include "ipc/catalog.h"
#include "ipc/ipc_fixture.h"
#include "ipc/raw_peer.h"
#include "svga_fake.h"

namespace {

using svgatest::Fake;

// Change-map pages are 4096 bytes, as the walk cases below work out, so this is 128 pages: bits 0
// to 127 fall inside the memory and a higher bit lies past it.
constexpr size_t kFBBytes = 512 * 1024;

// Gives the state at least 8-byte alignment when the tests allocate it on the heap rather than
// share it with a real peer process.
struct alignas(8) StateBlock {
  SVGAState state;
};

// The hooks are plain functions with no context argument, so what they count or answer has to live
// at file level. SetUp puts these values back before each fixture test, otherwise one test would
// see the counts of another.
int freedGuest = 0, freedInternal = 0;
void CountFree(uint32_t, bool guest) { (guest ? freedGuest : freedInternal)++; }
bool hasDisplay = false;
bool HasDisplay(void) { return hasDisplay; }
int fifoPasses = 0;
// Writes itself into the same list as the back end's calls, so that a test can check where the
// FIFO pass falls between the queue and the pending updates.
int32_t FifoPass(SVGAState *) {
  Fake().calls.push_back("FIFO");
  return fifoPasses;
}

// Runs the front end in this process, with a raw peer declared as the QEL process to collect the
// replies and two fake back-end tables to collect the drawing calls. The shared state and the
// frame buffer are ordinary memory owned by the fixture, so a test can write registers and flags
// as the other side would.
class SVGATest : public testing::Test {
 protected:
  void SetUp() override {
    env.Start("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
    IPCCatalog_RegisterAll();
    peer = std::make_unique<RawPeer>([](const RawMessage &) { return std::nullopt; });
    ASSERT_NE(RawPeerDeclare(*peer, "QEL", IPC_THREAD_QEL, IPC_ROLE_QEL), nullptr);
    SVGAUI_ResetForTest();
    Fake().Reset();
    freedGuest = freedInternal = 0;
    hasDisplay = false;
    fifoPasses = 0;
    SVGAUIHooks hooks = {HasDisplay, nullptr, nullptr, CountFree};
    SVGAUI_SetHooks(&hooks);
    remote = svgatest::FullTable();
    x = svgatest::FullTable();
    // The tables are registered by address. A test may therefore empty a slot of remote or x after
    // SetUp and the next power-on sees the change; the members must stay alive until TearDown
    // unregisters them.
    SVGAOps_Register(SVGA_BACKEND_REMOTE, &remote);
    SVGAOps_Register(SVGA_BACKEND_X, &x);
    block = std::make_unique<StateBlock>();
    // Zeroed so that a test sets just the flags it is about: no lock held, no pending updates, no
    // dirty map.
    memset(block.get(), 0, sizeof *block);
    fb.assign(kFBBytes, 0);
    s = &block->state;
    s->reg[SVGA_REG_ENABLE] = 1;
    s->displayActive = 1;
    s->reg[SVGA_REG_MAX_WIDTH] = 4096;
    s->reg[SVGA_REG_MAX_HEIGHT] = 4096;
    s->reg[SVGA_REG_FB_SIZE] = kFBBytes;
    // 256 pixels of 4 bytes fill a 1024-byte line, so one 4096-byte page holds 4 full rows. Page 0
    // is rows 0 to 3, which is why so many tests expect Update(0,0,256,4).
    SetMode(256, 64, 1024);
    SVGAUI_AttachState(s);
    // The memory and its size are set by hand after the state is attached. Power-off clears these
    // pointers, so a test that powers on a second time has to repeat these three steps.
    SVGAUI_Module()->fb = fb.data();
    SVGAUI_Module()->fbSize = fb.size();
  }
  void TearDown() override {
    // The module is reset while the state, the memory and the tables it points to still exist;
    // they go with the fixture's members afterwards.
    SVGAUI_ResetForTest();
    SVGAUI_SetHooks(nullptr);
    SVGAOps_Register(SVGA_BACKEND_REMOTE, nullptr);
    SVGAOps_Register(SVGA_BACKEND_X, nullptr);
    env.Stop();
    peer.reset();
  }

  void SetMode(uint32_t width, uint32_t height, uint32_t bytesPerLine, uint32_t bpp = 32,
               uint32_t offset = 0) {
    s->reg[SVGA_REG_WIDTH] = width;
    s->reg[SVGA_REG_HEIGHT] = height;
    s->reg[SVGA_REG_BYTES_PER_LINE] = bytesPerLine;
    s->reg[SVGA_REG_BITS_PER_PIXEL] = bpp;
    s->reg[SVGA_REG_FB_OFFSET] = offset;
  }
  // Adds to the bits already there, it does not replace them: page 37 is bit 5 of word 1. The
  // dirty flag is set even for an empty list, which gives a dirty map without bits.
  void SetPages(std::initializer_list<int> pages) {
    for (int p : pages) s->changeMap[p / 32] |= 1u << (p % 32);
    s->changeMapDirty = 1;
  }
  // Waits for the reply to message 192 and then forgets the PowerOn() call, so that a test's
  // expected list starts with its own actions. The reply itself stays in the peer's record: later
  // counts of 192 start from one.
  void PowerOn() {
    SVGAUI_PowerOn();
    ASSERT_EQ(Messages(192, 1).back(), 1);
    Fake().calls.clear();
  }

  // The int payloads of message id from us to the QEL process, waiting (bounded) until
  // there are at least n of them.
  std::vector<int32_t> Messages(uint16_t id, size_t n) {
    std::vector<int32_t> out;
    // The peer keeps what it has received, so the list is rebuilt on each try and covers the whole
    // test, not just the last action. If the wait runs out, the shorter list is returned and the
    // caller's comparison fails.
    ipctest::PollUntil(
        [&] {
          out.clear();
          for (const RawMessage &m : peer->Received()) {
            if (m.id != id) continue;
            // A payload of fewer than 4 bytes shows up as -1, which no test can mistake for a
            // reply of 0 or 1.
            int32_t v = -1;
            if (m.payload.size() >= 4) memcpy(&v, m.payload.data(), 4);
            out.push_back(v);
          }
          return out.size() >= n;
        },
        10);
    return out;
  }
  // Messages already sent: one pass of the loop pushes out what was queued.
  size_t CountSent(uint16_t id) {
    // Asking for at least 0 messages makes the wait end at its first look. That suits a check that
    // nothing was sent, where waiting for a message would only use up the time limit.
    for (int i = 0; i < 3; i++) Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
    return Messages(id, 0).size();
  }
  // Finds out by removing the timer, since removal tells whether it was there, and puts it back
  // with the same arguments. The callback, data, period and real-time flag must match those of the
  // front end's own registration.
  static bool PollRegistered() {
    bool was = Poll_CallbackRealTimeRemove(SVGAUIPoll, nullptr, true);
    if (was) Poll_CallbackRealTime(SVGAUIPoll, nullptr, 10000, true);
    return was;
  }
  // Counts over the whole log, so a test that repeats an action compares with the count it took
  // before.
  int CountInLog(const std::string &text) {
    std::string log = env.Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  }

  ipctest::Env env;
  std::unique_ptr<RawPeer> peer;
  SVGAOps remote, x;
  std::unique_ptr<StateBlock> block;
  std::vector<uint8_t> fb;
  SVGAState *s = nullptr;
};

// Checks the table's slot order against the slot numbers, which the rest of the code relies on
// when it names a missing operation.
TEST(SVGAOpsTable, SlotsAreNamedOnceAndOnlySlots0To18AreRequired) {
  std::set<std::string> names;
  for (int32_t slot = 0; slot < SVGAOP_COUNT; slot++) {
    ASSERT_NE(SVGAOps_SlotName(slot), nullptr) << slot;
    names.insert(SVGAOps_SlotName(slot));
  }
  EXPECT_EQ(names.size(), (size_t)SVGAOP_COUNT);
  EXPECT_EQ(SVGAOps_SlotName(-1), nullptr);
  EXPECT_EQ(SVGAOps_SlotName(SVGAOP_COUNT), nullptr);
  EXPECT_STREQ(SVGAOps_SlotName(SVGAOP_RECT_ROP_COPY), "RectROPCopy");

  SVGAOps full = svgatest::FullTable();
  EXPECT_EQ(SVGAOps_FirstMissingRequired(&full), -1);
  EXPECT_FALSE(SVGAOps_SlotFilled(&full, SVGAOP_COUNT));
  for (int32_t slot = 0; slot < SVGAOP_COUNT; slot++) {
    SVGAOps ops = full;
    // Empty exactly this slot through its bytes, as the table's order says.
    memset(reinterpret_cast<unsigned char *>(&ops) + slot * sizeof(void (*)(void)), 0,
           sizeof(void (*)(void)));
    EXPECT_FALSE(SVGAOps_SlotFilled(&ops, slot)) << slot;
    // An empty required slot is reported by its own number; an empty optional one leaves the table
    // complete, shown as -1.
    EXPECT_EQ(SVGAOps_FirstMissingRequired(&ops), slot < SVGAOP_FIRST_OPTIONAL ? slot : -1)
        << SVGAOps_SlotName(slot);
  }
  SVGAOps empty = {};
  // With everything missing the lowest slot is the one reported.
  EXPECT_EQ(SVGAOps_FirstMissingRequired(&empty), SVGAOP_INIT);
}

// Gives one step work for each of its parts, so the single list of calls shows their order.
TEST_F(SVGATest, TheUpdateStepRunsItsPartsInOrderUnderTheLock) {
  PowerOn();
  SVGAUIHooks hooks = {HasDisplay, nullptr, FifoPass, CountFree};
  SVGAUI_SetHooks(&hooks);
  fifoPasses = 1;
  s->resizePending = 1;
  s->colormapDirty = 1;
  s->drawQueueLength = 7;
  s->pendingCount = 2;
  s->pendingUpdates[0] = {1, 2, 3, 4, 0};
  s->pendingUpdates[1] = {10, 20, 30, 40, 0};
  SetPages({0});
  // SyncFB() needs both this flag and the true passed to the step; the next test passes false with
  // the flag set and gets no sync.
  s->drawnSinceSync = 1;

  SVGAUIUpdate(true);
  EXPECT_EQ(Fake().Joined(),
            "ResizeWindow() UpdateColormap() ProcessQueue() FIFO Update(1,2,3,4) "
            "Update(10,20,30,40) Update(0,0,256,4) Flush() SyncFB()");
  // Every Update ran with the lock held and the busy register set.
  EXPECT_EQ(Fake().lockDuringUpdate, (std::vector<uint32_t>{1, 1, 1}));
  EXPECT_EQ(Fake().busyDuringUpdate, (std::vector<uint32_t>{1, 1, 1}));
  EXPECT_EQ(s->resizePending, 0);
  EXPECT_EQ(s->colormapDirty, 0);
  EXPECT_EQ(s->drawQueueLength, 0u);
  EXPECT_EQ(s->pendingCount, 0u);
  EXPECT_EQ(s->changeMapDirty, 0);
  // Each part that runs overwrites the kind, so the last one, the sync, is what remains.
  EXPECT_EQ(s->lastUpdateKind, SVGA_LAST_UPDATE_SYNC);
  EXPECT_EQ(s->lock.lock, 0u);
  EXPECT_EQ(s->reg[SVGA_REG_BUSY], 0u);
  EXPECT_FALSE(SVGAUI_Module()->busy);
  // Message 190 tells the QEL process that the map was walked to its end and cleared.
  EXPECT_EQ(Messages(190, 1).size(), 1u);
}

// Flush() follows only when a part of the step has drawn something, and the kind names the part
// that ran last.
TEST_F(SVGATest, QuietStepsNeitherFlushNorSyncAndKindsFollowWhatRan) {
  PowerOn();
  s->drawnSinceSync = 1;
  SVGAUIUpdate(false);  // nothing to do; no sync without the flag
  EXPECT_EQ(Fake().Joined(), "");

  s->drawQueueLength = 1;
  SVGAUIUpdate(false);
  EXPECT_EQ(Fake().Joined(), "ProcessQueue() Flush()");
  EXPECT_EQ(s->lastUpdateKind, SVGA_LAST_UPDATE_QUEUE);

  Fake().calls.clear();
  s->pendingCount = 1;
  s->pendingUpdates[0] = {0, 0, 8, 8, 0};
  SVGAUIUpdate(false);
  EXPECT_EQ(Fake().Joined(), "Update(0,0,8,8) Flush()");
  EXPECT_EQ(s->lastUpdateKind, SVGA_LAST_UPDATE_PENDING);

  // In full screen the pending updates are dropped undrawn and the map is left alone.
  Fake().calls.clear();
  s->fullScreen = 1;
  s->pendingCount = 3;
  SetPages({0});
  SVGAUIUpdate(false);
  EXPECT_EQ(Fake().Joined(), "");
  EXPECT_EQ(s->pendingCount, 0u);
  EXPECT_EQ(s->changeMapDirty, 1);
}

// Pending entries are kept or dropped as a whole. When the second of two fails, the first is drawn
// again in the next step, and the map has to wait until the entries are through.
TEST_F(SVGATest, AFailedPendingUpdateKeepsTheEntriesAndSkipsTheMap) {
  PowerOn();
  s->pendingCount = 2;
  s->pendingUpdates[0] = {0, 0, 8, 8, 0};
  s->pendingUpdates[1] = {8, 8, 16, 16, 0};
  SetPages({0});
  // The number counts from 0, so 1 refuses the second Update. It refuses once: the next step gets
  // all three through.
  Fake().failUpdateCall = 1;
  SVGAUIUpdate(false);
  EXPECT_EQ(Fake().Joined(), "Update(0,0,8,8) Update(8,8,16,16)");
  EXPECT_EQ(s->pendingCount, 2u);
  EXPECT_EQ(s->changeMapDirty, 1);
  EXPECT_EQ(s->lock.lock, 0u);
  EXPECT_EQ(CountInLog("SVGA Update failed: will retry later\n"), 1);

  // The next step draws them all, then the map.
  Fake().calls.clear();
  SVGAUIUpdate(false);
  EXPECT_EQ(Fake().Joined(), "Update(0,0,8,8) Update(8,8,16,16) Update(0,0,256,4) Flush()");
  EXPECT_EQ(s->pendingCount, 0u);
}

TEST_F(SVGATest, AnUpdateFailingInTheWalkEndsItWithoutClearingTheMap) {
  PowerOn();
  // A line of 8192 bytes spans two pages, so a page is half a row. Page 1 is the right half of row
  // 0; page 5 starts at byte 20480, which is row 2 plus 4096 bytes, hence x 1024 in row 2.
  SetMode(2048, 16, 8192);
  SetPages({1, 5});
  Fake().failUpdateCall = 0;
  SVGAUIUpdate(false);
  // The walk stops at the refused band, so page 5 is not tried. Unlike a failed pending update,
  // this step still ends with Flush().
  EXPECT_EQ(Fake().Joined(), "Update(1024,0,2048,1) Flush()");
  EXPECT_EQ(s->lock.lock, 0u);
  // No message 190 yet, since the QEL process may take the map as handled only after a walk that
  // got to its end.
  EXPECT_EQ(CountSent(190), 0u);
  // The map stays marked, so the next step walks it again and draws what was refused.
  EXPECT_EQ(s->changeMapDirty, 1);
  Fake().calls.clear();
  SVGAUIUpdate(false);
  EXPECT_EQ(Fake().Joined(), "Update(1024,0,2048,1) Update(1024,2,2048,3) Flush()");
  EXPECT_EQ(s->changeMapDirty, 0);
  EXPECT_EQ(CountSent(190), 1u);
}

// One mode with its dirty pages. The pages are bit numbers counted from the start of the frame
// buffer, not from the visible offset, and updates leaves out the closing Flush().
struct WalkCase {
  const char *what;
  uint32_t width, height, bytesPerLine, offset, fbSizeRegister;
  std::vector<int> pages;
  const char *updates;
};

TEST_F(SVGATest, TheChangeMapWalkTurnsPageRunsIntoBands) {
  // Some cases by number: with 16384-byte lines, pages 0 and 2 are x 0 to 1024 and 2048 to 3072 of
  // row 0, and the merged band also covers the clean page between them. With an offset of 2048,
  // page 0 holds only 2048 visible bytes, so 2 rows. With an offset of 8192 the screen starts at
  // page 2. A size register of 8192 leaves pages 0 and 1, so page 5 is not read.
  const WalkCase cases[] = {
      {"a run inside one row", 2048, 16, 8192, 0, kFBBytes, {1}, "Update(1024,0,2048,1)"},
      {"a run over rows is full width", 256, 64, 1024, 0, kFBBytes, {0, 1}, "Update(0,0,256,8)"},
      {"runs on adjacent rows merge", 2048, 16, 8192, 0, kFBBytes, {1, 3},
       "Update(1024,0,2048,2)"},
      {"runs on the same row merge", 4096, 8, 16384, 0, kFBBytes, {0, 2}, "Update(0,0,3072,1)"},
      {"a row between gives two", 2048, 16, 8192, 0, kFBBytes, {1, 5},
       "Update(1024,0,2048,1) Update(1024,2,2048,3)"},
      {"the offset moves the first row", 256, 64, 1024, 2048, kFBBytes, {0}, "Update(0,0,256,2)"},
      {"pages before the offset are not read", 256, 64, 1024, 8192, kFBBytes, {0, 2},
       "Update(0,0,256,4)"},
      {"bands are cut to the height", 256, 4, 1024, 0, kFBBytes, {0, 1}, "Update(0,0,256,4)"},
      {"pages past the memory are not read", 256, 64, 1024, 0, 8192, {0, 5},
       "Update(0,0,256,4)"},
      {"a dirty map without bits draws nothing", 256, 64, 1024, 0, kFBBytes, {}, ""},
  };
  PowerOn();
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(c.what);
    Fake().calls.clear();
    memset(s->changeMap, 0, sizeof s->changeMap);
    SetMode(c.width, c.height, c.bytesPerLine, 32, c.offset);
    s->reg[SVGA_REG_FB_SIZE] = c.fbSizeRegister;
    size_t clearsBefore = CountSent(190);
    // Called for the dirty flag alone: it takes an initializer list, not a vector, so the loop
    // below sets the bits.
    SetPages({});
    for (int p : c.pages) s->changeMap[p / 32] |= 1u << (p % 32);
    SVGAUIUpdate(false);
    std::string want = c.updates;
    if (!want.empty()) want += " Flush()";
    EXPECT_EQ(Fake().Joined(), want);
    EXPECT_EQ(s->changeMapDirty, 0);
    // The message goes out even when the map held no bits, because the walk was completed all the
    // same.
    EXPECT_EQ(CountSent(190), clearsBefore + 1);
  }
}

// With explicit updates the map counts only if pages are tracked as well; otherwise it stays dirty
// and untouched.
TEST_F(SVGATest, ExplicitUpdatesWithoutPageTrackingNeverWalkTheMap) {
  PowerOn();
  s->explicitUpdates = 1;
  s->trackPages = 0;
  SetPages({0});
  SVGAUIUpdate(false);
  EXPECT_EQ(Fake().Joined(), "");
  EXPECT_EQ(s->changeMapDirty, 1);

  s->trackPages = 1;
  SVGAUIUpdate(false);
  EXPECT_EQ(Fake().Joined(), "Update(0,0,256,4) Flush()");
}

TEST_F(SVGATest, HostileGeometryDrawsNothingAndIsLoggedOnce) {
  struct Bad {
    const char *what;
    uint32_t width, height, bytesPerLine, bpp, offset;
  };
  // Several rows aim at one check each. A row of 256 pixels needs 1024 bytes, so 1000 is too
  // short. An offset of 0xfffff000 plus a line of 0xffffffff passes 32 bits and would wrap in
  // 32-bit sums. At 8 bits, 40000 by 2 needs 80000 bytes and fits the memory, so only a limit on
  // the width refuses it.
  const Bad cases[] = {
      {"no bits per pixel", 256, 64, 1024, 0, 0},
      {"bits per pixel not whole bytes", 256, 64, 1024, 12, 0},
      {"huge bits per pixel", 256, 64, 1024, 0xffffffff, 0},
      {"no bytes per line", 256, 64, 0, 32, 0},
      {"a line shorter than a row", 256, 64, 1000, 32, 0},
      {"offset at the end of the frame buffer", 256, 64, 1024, 32, (uint32_t)kFBBytes},
      {"huge height", 256, 0xffffffff, 1024, 32, 0},
      {"huge width", 0xffffffff, 64, 1024, 32, 0},
      {"huge line and offset", 256, 2, 0xffffffff, 32, 0xfffff000},
      {"no width", 0, 64, 1024, 32, 0},
      {"wider than any mode", 40000, 2, 40000, 8, 0},
  };
  PowerOn();
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.what);
    Fake().calls.clear();
    // The maximum registers are raised as well, as they would otherwise cut the mode to 4096 by
    // 4096 before the other checks saw the large values.
    s->reg[SVGA_REG_MAX_WIDTH] = 0xffffffff;
    s->reg[SVGA_REG_MAX_HEIGHT] = 0xffffffff;
    SetMode(c.width, c.height, c.bytesPerLine, c.bpp, c.offset);
    s->reg[SVGA_REG_FB_SIZE] = 0xffffffff;
    memset(s->changeMap, 0xff, sizeof s->changeMap);
    s->changeMapDirty = 1;
    s->pendingCount = 1;
    s->pendingUpdates[0] = {0, 0, 8, 8, 0};
    int logged = CountInLog("does not fit the frame buffer");
    // Two steps with the same bad mode may add only one log line, or a poll would fill the log.
    // The pending entry survives, ready for a mode that fits.
    SVGAUIUpdate(false);
    SVGAUIUpdate(false);
    EXPECT_EQ(Fake().Joined(), "");
    EXPECT_EQ(s->pendingCount, 1u);
    EXPECT_EQ(s->lock.lock, 0u);
    EXPECT_EQ(CountInLog("does not fit the frame buffer"), logged + 1);
  }
}

TEST_F(SVGATest, HostileCountsAndCoordinatesAreBoundedAndClipped) {
  PowerOn();
  // The count claims far more entries than the array can hold, so the step must bound it. Entries
  // after the fifth are still zero from SetUp and draw nothing.
  s->pendingCount = 0xffffffff;
  s->pendingUpdates[0] = {-100, -5, 30000, 30000, 0};  // clipped to the mode
  s->pendingUpdates[1] = {300, 0, 400, 10, 0};         // right of the mode: nothing
  s->pendingUpdates[2] = {20, 20, 10, 10, 0};          // inverted: nothing
  s->pendingUpdates[3] = {-32768, -32768, -1, -1, 0};  // left of the mode: nothing
  s->pendingUpdates[4] = {0, 63, 256, 64, 0};
  SVGAUIUpdate(false);
  EXPECT_EQ(Fake().Joined(), "Update(0,0,256,64) Update(0,63,256,64) Flush()");
  EXPECT_EQ(s->pendingCount, 0u);

  // Every bit of the map and a memory size far past it: the walk stays inside the map
  // and the mode.
  Fake().calls.clear();
  // The register alone would allow about a million pages. The mode needs 64 rows of 1024 bytes,
  // which is 16 pages, and the walk joins them into one band.
  s->reg[SVGA_REG_FB_SIZE] = 0xffffffff;
  memset(s->changeMap, 0xff, sizeof s->changeMap);
  s->changeMapDirty = 1;
  SVGAUIUpdate(false);
  EXPECT_EQ(Fake().Joined(), "Update(0,0,256,64) Flush()");
}

TEST(SVGAGeometry, TheModeMustLieInsideTheFrameBuffer) {
  auto block = std::make_unique<StateBlock>();
  memset(block.get(), 0, sizeof *block);
  SVGAState *s = &block->state;
  s->reg[SVGA_REG_WIDTH] = 640;
  s->reg[SVGA_REG_HEIGHT] = 480;
  s->reg[SVGA_REG_MAX_WIDTH] = 800;
  // Lower than the 480 rows of the mode, so the height is cut before the size is checked; uncut,
  // the mode would need 921664 bytes and be refused.
  s->reg[SVGA_REG_MAX_HEIGHT] = 400;
  s->reg[SVGA_REG_BITS_PER_PIXEL] = 24;
  s->reg[SVGA_REG_BYTES_PER_LINE] = 1920;
  s->reg[SVGA_REG_FB_OFFSET] = 64;
  SVGAGeometry g = {};
  // The height is cut to the host's 400 rows: 64 + 1920 * 399 + 1920 bytes.
  const uint64_t exact = 64 + 1920ull * 400;
  ASSERT_TRUE(SVGAUI_ReadGeometry(s, exact, &g));
  EXPECT_EQ(g.width, 640u);
  EXPECT_EQ(g.height, 400u);
  EXPECT_EQ(g.bytesPerPixel, 3u);
  EXPECT_EQ(g.fbSize, exact);
  EXPECT_FALSE(SVGAUI_ReadGeometry(s, exact - 1, &g));
  EXPECT_FALSE(SVGAUI_ReadGeometry(nullptr, exact, &g));
}

TEST_F(SVGATest, ThePollBatchesChangesUntilAThresholdIsReached) {
  PowerOn();
  // An update is due at 10 changes, at 10 ticks, or after 3 ticks in a row without a change. Here
  // the last comes first: the fourth poll is the third quiet one, with ticks still far from 10.
  s->maxChangeCount = 10;
  s->maxChangeTick = 10;
  s->maxNoChangeTick = 3;
  s->colormapDirty = 1;  // what an update step will show

  SVGAUIPoll(nullptr);  // no change counted: nothing at all
  EXPECT_EQ(s->ticks, 0u);

  s->changeCount = 1;
  s->changedThisTick = 1;
  SVGAUIPoll(nullptr);
  EXPECT_EQ(s->ticks, 1u);
  EXPECT_EQ(s->ticksWithoutChange, 0u);
  EXPECT_EQ(s->changedThisTick, 0);
  SVGAUIPoll(nullptr);
  SVGAUIPoll(nullptr);
  EXPECT_EQ(s->ticksWithoutChange, 2u);
  EXPECT_EQ(Fake().Joined(), "");
  SVGAUIPoll(nullptr);  // the third quiet tick
  EXPECT_EQ(Fake().Joined(), "UpdateColormap() Flush()");
  EXPECT_EQ(s->changeCount, 0u);
  EXPECT_EQ(s->ticks, 0u);

  // Enough changes update at once.
  Fake().calls.clear();
  s->colormapDirty = 1;
  s->changeCount = 10;
  s->changedThisTick = 1;
  SVGAUIPoll(nullptr);
  EXPECT_EQ(Fake().Joined(), "UpdateColormap() Flush()");

  // Nothing while the SVGA screen is not the one shown or SVGA is off.
  Fake().calls.clear();
  s->colormapDirty = 1;
  s->changeCount = 10;
  s->displayActive = 0;
  SVGAUIPoll(nullptr);
  s->displayActive = 1;
  s->reg[SVGA_REG_ENABLE] = 0;
  SVGAUIPoll(nullptr);
  EXPECT_EQ(Fake().Joined(), "");
  EXPECT_EQ(s->ticks, 0u);
}

// In this mode ticks run even with no change counted. With a limit of 3 they go 1, 2, 0, 1, 2, 0,
// and each return to 0 is an update.
TEST_F(SVGATest, ExplicitUpdatesPollEveryMaxChangeTickTicks) {
  PowerOn();
  s->explicitUpdates = 1;
  s->maxChangeTick = 3;
  for (int tick = 1; tick <= 6; tick++) {
    s->colormapDirty = 1;
    SVGAUIPoll(nullptr);
    bool updated = !Fake().calls.empty();
    EXPECT_EQ(updated, tick % 3 == 0) << tick;
    EXPECT_EQ(s->ticks, (uint32_t)(tick % 3)) << tick;
    Fake().calls.clear();
  }
}

TEST_F(SVGATest, AHeldLockSkipsTheStepAndKeepsTheCounters) {
  PowerOn();
  s->maxChangeCount = 2;
  s->maxChangeTick = 100;
  s->maxNoChangeTick = 100;
  // Five changes against a limit of 2 make an update due on the first poll, so only the lock can
  // hold it back.
  s->changeCount = 5;
  s->colormapDirty = 1;
  s->lock.lock = 1;  // the QEL process holds it
  SVGAUIPoll(nullptr);
  EXPECT_EQ(Fake().Joined(), "");
  // The module's own busy flag stays set to mark the step as owed, while the shared busy register
  // is left at 0 and the lock is not released by a side that did not take it. As the counters are
  // kept, the next poll tries again.
  EXPECT_TRUE(SVGAUI_Module()->busy);
  EXPECT_EQ(s->changeCount, 5u);
  EXPECT_EQ(s->ticks, 1u);
  EXPECT_EQ(s->lock.lock, 1u);
  EXPECT_EQ(s->reg[SVGA_REG_BUSY], 0u);

  s->lock.lock = 0;
  SVGAUIPoll(nullptr);
  EXPECT_EQ(Fake().Joined(), "UpdateColormap() Flush()");
  EXPECT_FALSE(SVGAUI_Module()->busy);
  EXPECT_EQ(s->changeCount, 0u);
  EXPECT_EQ(s->ticks, 0u);
}

TEST_F(SVGATest, PowerOnTakesTheMemoryBackEndWithoutADisplay) {
  // Bit 0x40 is the cursor bypass capability and is the one taken away; 0x01 has to survive.
  s->reg[SVGA_REG_CAPABILITIES] = 0x41;
  remote.displayCursorBypass = nullptr;
  SVGAUI_PowerOn();
  EXPECT_EQ(Messages(192, 1), (std::vector<int32_t>{1}));
  EXPECT_EQ(Fake().Joined(), "PowerOn()");
  EXPECT_TRUE(SVGAUI_Module()->poweredOn);
  EXPECT_NE(SVGAUI_Module()->objects, nullptr);
  EXPECT_NE(SVGAUI_Module()->internalObjects, nullptr);
  EXPECT_EQ(SVGAUI_Module()->ops.displayCursorBypass, nullptr);
  // Without a bypass slot the capability goes, whatever the QEL process wrote.
  EXPECT_EQ(s->reg[SVGA_REG_CAPABILITIES], 0x01u);
  EXPECT_TRUE(PollRegistered());
}

// The power-on callback has no argument, so a test must point this at its table before powering
// on.
SVGAOps *xTableForPowerOn = nullptr;
void RewriteXTable(void) {
  xTableForPowerOn->rectFill = nullptr;
  xTableForPowerOn->defineCursor = nullptr;
}

// A back end may change its own table while it powers on, so a copy taken only beforehand would
// keep calling slots that are now empty. Losing defineCursor alone is enough to drop the
// capability, although the bypass slot is still filled.
TEST_F(SVGATest, PowerOnWithADisplayCopiesTheXTableAgainAfterItsPowerOn) {
  hasDisplay = true;
  s->reg[SVGA_REG_CAPABILITIES] = 0x40;
  xTableForPowerOn = &x;
  Fake().onPowerOn = RewriteXTable;
  SVGAUI_PowerOn();
  EXPECT_EQ(Messages(192, 1), (std::vector<int32_t>{1}));
  EXPECT_EQ(SVGAUI_Module()->ops.rectFill, nullptr);
  EXPECT_EQ(SVGAUI_Module()->ops.defineCursor, nullptr);
  EXPECT_EQ(s->reg[SVGA_REG_CAPABILITIES], 0u);

  // Both cursor slots filled: the capability stays.
  SVGAUI_PowerOff();
  SVGAUI_AttachState(s);
  SVGAUI_Module()->fb = fb.data();
  SVGAUI_Module()->fbSize = fb.size();
  x = svgatest::FullTable();
  Fake().onPowerOn = nullptr;
  s->reg[SVGA_REG_CAPABILITIES] = 0x40;
  SVGAUI_PowerOn();
  // Third reply of the test, after one power-on and one power-off.
  EXPECT_EQ(Messages(192, 3).back(), 1);
  EXPECT_EQ(s->reg[SVGA_REG_CAPABILITIES], 0x40u);
}

// Empties a required slot, whereas RewriteXTable empties optional ones and lets the power-on
// succeed.
void DropXFlush(void) { xTableForPowerOn->flush = nullptr; }

TEST_F(SVGATest, PowerOnFailuresReplyZeroAndLeaveThePollUnregistered) {
  // The back end refuses.
  Fake().results[SVGAOP_POWER_ON] = 0;
  SVGAUI_PowerOn();
  EXPECT_EQ(Messages(192, 1).back(), 0);
  EXPECT_FALSE(SVGAUI_Module()->poweredOn);
  EXPECT_EQ(SVGAUI_Module()->objects, nullptr);
  EXPECT_FALSE(PollRegistered());

  // A table without one of the always-filled slots is never powered on.
  Fake().Reset();
  remote.flush = nullptr;
  SVGAUI_PowerOn();
  EXPECT_EQ(Messages(192, 2).back(), 0);
  EXPECT_EQ(Fake().Joined(), "");
  EXPECT_EQ(CountInLog("lacks the Flush operation"), 1);

  // No back end of the needed kind.
  SVGAOps_Register(SVGA_BACKEND_REMOTE, nullptr);
  SVGAUI_PowerOn();
  EXPECT_EQ(Messages(192, 3).back(), 0);

  // An X back end that empties an always-filled slot during its power-on is taken down.
  hasDisplay = true;
  xTableForPowerOn = &x;
  Fake().onPowerOn = DropXFlush;
  SVGAUI_PowerOn();
  EXPECT_EQ(Messages(192, 4).back(), 0);
  // The missing slot shows only after the back end is up, so it has to be powered off again; the
  // copied table is then emptied so that no later step calls into it.
  EXPECT_EQ(Fake().Joined(), "PowerOn() PowerOff()");
  EXPECT_EQ(SVGAUI_Module()->ops.update, nullptr);

  // Nothing drawn by a step without a powered-on back end.
  Fake().calls.clear();
  s->colormapDirty = 1;
  SVGAUIUpdate(false);
  EXPECT_EQ(Fake().Joined(), "");
  // The flag stays set, so the work is not lost but waits for a back end.
  EXPECT_EQ(s->colormapDirty, 1);
  EXPECT_FALSE(PollRegistered());
}

TEST_F(SVGATest, PowerOffFreesEveryObjectAndStopsThePoll) {
  PowerOn();
  // Comes from malloc because power-off takes the block over and clears the pointer.
  SVGAUI_Module()->cmdData = malloc(16);
  SVGAUI_Module()->cmdDataSize = 16;
  SVGAUI_PowerOff();
  EXPECT_EQ(Messages(192, 2).back(), 1);
  EXPECT_EQ(Fake().Joined(), "PowerOff()");
  EXPECT_EQ(freedGuest, (int)SVGA_GUEST_OBJECTS);
  EXPECT_EQ(freedInternal, (int)SVGA_INTERNAL_OBJECTS);
  EXPECT_EQ(SVGAUI_Module()->objects, nullptr);
  EXPECT_EQ(SVGAUI_Module()->cmdData, nullptr);
  EXPECT_EQ(SVGAUI_Module()->state, nullptr);
  EXPECT_EQ(SVGAUI_Module()->fb, nullptr);

  // The timer stays and does nothing.
  Fake().calls.clear();
  // The test can still write through s, as the fixture owns that memory; the module has dropped
  // its pointer, so the poll must not act on these values.
  s->changeCount = 1000;
  s->colormapDirty = 1;
  SVGAUIPoll(nullptr);
  EXPECT_EQ(Fake().Joined(), "");
  EXPECT_TRUE(PollRegistered());
}

TEST_F(SVGATest, HandlersPassTheirValuesToTheActiveTable) {
  // Before power-on the state-taking handlers refuse.
  EXPECT_FALSE(SVGAUI_ChangeFBGeometry(640, 480, 1 << 20, 2560));
  EXPECT_FALSE(SVGAUI_GetCapabilities());
  EXPECT_EQ(SVGAUI_GetBytesPerLine(640, 32), 0);
  Fake().results[SVGAOP_ESTIMATE_FB_SIZE] = 3 << 20;
  EXPECT_EQ(SVGAUI_EstimateFBSize(), 3 << 20);  // state-free: asks the back end to come
  EXPECT_EQ(Fake().Joined(), "EstimateFBSize()");

  PowerOn();
  Fake().results[SVGAOP_CHANGE_FB_GEOMETRY] = 0;
  EXPECT_FALSE(SVGAUI_ChangeFBGeometry(640, 480, 1 << 20, 2560));
  Fake().results[SVGAOP_CHANGE_FB_GEOMETRY] = 1;
  EXPECT_TRUE(SVGAUI_ChangeFBGeometry(800, 600, 2 << 20, 3200));
  // Negative values are turned down before the table is asked: the list below shows only the two
  // calls with valid sizes.
  EXPECT_FALSE(SVGAUI_ChangeFBGeometry(-1, 600, 2 << 20, 3200));
  EXPECT_FALSE(SVGAUI_ChangeFBGeometry(800, 600, 2 << 20, -3200));
  Fake().results[SVGAOP_GET_BYTES_PER_LINE] = 4096;
  EXPECT_EQ(SVGAUI_GetBytesPerLine(1024, 32), 4096);
  EXPECT_TRUE(SVGAUI_GetCapabilities());
  SVGAUI_ResizeWindow();
  SVGAUI_UpdateColormap();
  SVGAUI_UnmapMemory();
  EXPECT_EQ(Fake().Joined(),
            "ChangeFBGeometry(640,480,1048576,2560) ChangeFBGeometry(800,600,2097152,3200) "
            "GetBytesPerLine(1024,32) GetCapabilities() ResizeWindow() UpdateColormap() "
            "UnmapMemory()");
  EXPECT_EQ(Messages(192, 3), (std::vector<int32_t>{1, 1, 1}));

  EXPECT_EQ(SVGAUI_GetShmPath(), nullptr);
  SVGAUI_Module()->shmPath = strdup("/dev/shm/halvex-svga");
  char *path = SVGAUI_GetShmPath();
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path, "/dev/shm/halvex-svga");
  // The caller gets a copy of its own to free, and the module keeps its string.
  EXPECT_NE(path, SVGAUI_Module()->shmPath);
  free(path);
}

TEST_F(SVGATest, UpdateDisplayRunsAStepAtOnceAndSyncsWithItsFlag) {
  PowerOn();
  s->pendingCount = 1;
  s->pendingUpdates[0] = {0, 0, 4, 4, 0};
  s->drawnSinceSync = 1;
  // The 1 asks for a sync, which takes place because drawnSinceSync is set too.
  SVGAUI_UpdateDisplay(1);
  EXPECT_EQ(Fake().Joined(), "Update(0,0,4,4) Flush() SyncFB()");
  EXPECT_EQ(Messages(192, 2).back(), 1);
}

TEST_F(SVGATest, InitAndExitUseTheXBackEndOnlyWithADisplay) {
  // Both tables are registered, yet without a display neither is called and the reply is still 1.
  SVGAUI_Init();
  SVGAUI_Exit();
  EXPECT_EQ(Fake().Joined(), "");
  EXPECT_EQ(Messages(192, 2), (std::vector<int32_t>{1, 1}));

  hasDisplay = true;
  Fake().results[SVGAOP_INIT] = 0;  // the visual checks fail
  SVGAUI_Init();
  // Exit reaches the back end even though its Init reported failure, and that failure is passed on
  // as the reply 0.
  SVGAUI_Exit();
  EXPECT_EQ(Fake().Joined(), "Init() Exit()");
  EXPECT_EQ(Messages(192, 4), (std::vector<int32_t>{1, 1, 0, 1}));

  SVGAOps_Register(SVGA_BACKEND_X, nullptr);
  SVGAUI_Init();
  EXPECT_EQ(Messages(192, 5).back(), 0);
}

TEST_F(SVGATest, ThePollOutlivesTheQELProcessWithoutEndingOurs) {
  PowerOn();
  IPC_Disconnect(IPC_LookupThreadByName("QEL"));
  // The disconnect has to be noticed first, or the step would still find a peer to send message
  // 190 to.
  ASSERT_TRUE(ipctest::PollUntil([] { return !IPC_QELConnected(); }, 10));
  // A completed walk would tell the QEL process; with none there the step just draws.
  SetPages({0});
  SVGAUIUpdate(false);
  EXPECT_EQ(Fake().Joined(), "Update(0,0,256,4) Flush()");
  SVGAUI_PowerOff();
  EXPECT_EQ(SVGAUI_Module()->state, nullptr);
}

TEST_F(SVGATest, TheBinderMatchesTheCatalogFormats) {
  // A handler whose signature did not match its row would end the process here.
  SVGAUI_BindMessages();
  for (int id : {193, 194, 195, 196, 197, 201, 202, 203, 204, 205, 206, 207, 208, 209, 211}) {
    EXPECT_TRUE(QELfer_HasHandler(id)) << id;
  }
}

}  // namespace
