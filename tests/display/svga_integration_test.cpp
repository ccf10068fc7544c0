// The SVGA front end against the QEL stand-in of tests/peers/qel_svga.py: the stand-in
// owns the shared state in its backing file, sends the SVGA messages and records our
// replies; a recording back end stands for the memory back end. The stand-in's layout
// table is written from the shared format on its own, so the two layouts check each
// other field by field.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "display/svga.h"
#include "display/svgaops.h"
#include "foundation/mem.h"
#include "foundation/msg.h"
#include "ipc/catalog.h"
#include "ipc/ipc_fixture.h"
#include "qel_svga_messages.h"
#include "svga_fake.h"

namespace {

using namespace qelsvga;

using svgatest::Fake;

// The stand-in's defaults (see qel_svga.py).
constexpr int64_t kFBInFile = 0x20000;
// With its start at 0x20000 the region ends at 0x60000 in the backing file.
constexpr uint64_t kFBRegionSize = 0x40000;
constexpr uint64_t kFIFOSize = 0x10000;

class SVGAStandIn : public testing::Test {
 protected:
  void Start(const std::vector<std::string> &args = {}) {
    env.Start("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
    // Static, so the binder is added once per process although Start runs many times; later runs
    // only check the first result again.
    static bool binderAdded = IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, SVGAUI_BindMessages);
    ASSERT_TRUE(binderAdded);
    IPCCatalog_Init();  // binds the display program's handlers, ours among them
    qelsvga::RegisterMessages();
    Msg_Reset(false);
    SVGAUI_ResetForTest();
    Fake().Reset();
    // Filled anew on each start, because a test may have cleared a slot. The table is a member so
    // that the registered pointer stays good until Stop withdraws it.
    remote = svgatest::FullTable();
    SVGAOps_Register(SVGA_BACKEND_REMOTE, &remote);
    qel = env.StartStandIn("qel_svga.py", "halvex-svga-test", args, &pid, &dir);
    ASSERT_NE(qel, nullptr);
    ASSERT_TRUE(Mem_Init());
    ASSERT_TRUE(SharedArea_Init());
  }

  // Our side goes down; the stand-in sees the socket close and must end with status 0.
  void Stop() {
    // The front end lets go of its state before the shared area and the memory under it are taken
    // down.
    SVGAUI_ResetForTest();
    SVGAOps_Register(SVGA_BACKEND_REMOTE, nullptr);
    SharedArea_Exit();
    Mem_Exit();
    env.StopStandIn(&pid, &dir);
    seen.clear();
    Msg_Reset(false);
  }
  void TearDown() override {
    if (pid > 0) Stop();
  }

  // Has the stand-in send message id with integer arguments; the reply's values.
  std::string Send(int id, const std::string &args = "") {
    // The arguments are one comma-separated text, such as "256,32", and the reply comes back as
    // text too: "1024" for a value, "None" for a message without one. The reply buffer is copied
    // and then freed here.
    char *out = nullptr;
    EXPECT_EQ(QELfer_Send(kMsgSend, qel, (int32_t)id, args.c_str(), &out), QELFER_OK);
    std::string text = out ? out : "";
    free(out);
    return text;
  }
  // The value travels as 32 bits, so 0x80000001 is sent as a negative number with the same bit
  // pattern.
  void Set(const char *field, int64_t value) {
    int32_t done = -1;
    EXPECT_EQ(QELfer_Send(kMsgSetField, qel, field, (int32_t)value, &done), QELFER_OK);
    EXPECT_EQ(done, 0) << field;
  }
  // Starts at -1, so a call that fails cannot pass for a field that reads 0.
  int32_t Get(const char *field) {
    int32_t value = -1;
    EXPECT_EQ(QELfer_Send(kMsgGetField, qel, field, &value), QELFER_OK);
    return value;
  }
  // Runs the loop until what the stand-in has received from us reads `want` (everything
  // since the last wait); FALSE, with what came, when it does not within the bound.
  bool WaitSeen(const std::string &want) {
    bool ok = ipctest::PollUntil(
        [&] {
          char *out = nullptr;
          // An empty answer is skipped, as it would add a stray comma.
          if (QELfer_Send(kMsgSeen, qel, &out) == QELFER_OK && out && *out) {
            seen += (seen.empty() ? "" : ",") + std::string(out);
          }
          free(out);
          return seen.size() >= want.size();
        },
        10);
    EXPECT_EQ(seen, want);
    bool match = ok && seen == want;
    seen.clear();
    return match;
  }
  bool WaitCall(const std::string &call) {
    return ipctest::PollUntil(
        [&] {
          // Searches the whole list and removes nothing, so a call recorded earlier also matches.
          // Tests therefore wait for arguments that have not been used since the list was last
          // cleared.
          for (const std::string &c : Fake().calls) {
            if (c == call) return true;
          }
          return false;
        },
        10);
  }
  // Init, SharedArea, PowerOn, MapShared as the QEL process sends them.
  void BringUp() {
    // Four messages but three replies: 195, which maps the shared area, is not answered.
    Send(193);
    Send(195);
    Send(196);
    Send(202);
    ASSERT_TRUE(WaitSeen("192:1,192:1,192:1"));
    ASSERT_NE(SVGAUI_Module()->state, nullptr);
    // Calls made during bring-up are dropped, so a test can expect an empty list until something
    // is drawn.
    Fake().calls.clear();
  }

  ipctest::Env env;
  IPCThread *qel = nullptr;
  pid_t pid = -1;
  std::string dir;
  std::string seen;
  SVGAOps remote;
};

struct FieldCase {
  const char *name;
  int64_t value;
  std::function<int64_t(const SVGAState *)> ours;
};

TEST_F(SVGAStandIn, TheLayoutMatchesTheStandInFieldByField) {
  Start({"--no-init"});
  Send(195);
  // Message 195 brings no reply to wait for, so the mapped state pointer itself is the signal.
  ASSERT_TRUE(ipctest::PollUntil([] { return SVGAUI_Module()->state != nullptr; }, 10));
  SVGAState *s = SVGAUI_Module()->state;
  EXPECT_EQ((uint8_t *)s, (uint8_t *)SharedArea_Base() + 4096);

  const FieldCase cases[] = {
      {"lock", 1, [](const SVGAState *s) { return s->lock.lock; }},
      {"lockWaiters", 0x80000001, [](const SVGAState *s) { return s->lock.waiters; }},
      {"displayActive", 2, [](const SVGAState *s) { return s->displayActive; }},
      {"fullScreenAvailable", 3, [](const SVGAState *s) { return s->fullScreenAvailable; }},
      {"fullScreen", 4, [](const SVGAState *s) { return s->fullScreen; }},
      {"resizePending", 5, [](const SVGAState *s) { return s->resizePending; }},
      {"backendOwnsFB", 6, [](const SVGAState *s) { return s->backendOwnsFB; }},
      {"fullScreenDisabled", 7, [](const SVGAState *s) { return s->fullScreenDisabled; }},
      {"reg[0]", 0x1000, [](const SVGAState *s) { return s->reg[0]; }},
      {"reg[17]", 0x1017, [](const SVGAState *s) { return s->reg[SVGA_REG_CAPABILITIES]; }},
      {"reg[27]", 0x1027, [](const SVGAState *s) { return s->reg[SVGA_REG_CURSOR_ON]; }},
      {"palette[0]", 0x1111, [](const SVGAState *s) { return s->palette[0].red; }},
      {"palette[767]", 0x2222, [](const SVGAState *s) { return s->palette[255].blue; }},
      {"dgaFB", 0x3333, [](const SVGAState *s) { return s->dgaFB; }},
      {"changeMap[0]", 0x4444, [](const SVGAState *s) { return s->changeMap[0]; }},
      {"changeMap[128]", 0x5555, [](const SVGAState *s) { return s->changeMap[128]; }},
      {"changedThisTick", 8, [](const SVGAState *s) { return s->changedThisTick; }},
      {"changeMapDirty", 9, [](const SVGAState *s) { return s->changeMapDirty; }},
      {"colormapDirty", 10, [](const SVGAState *s) { return s->colormapDirty; }},
      {"bypassRectValid", 11, [](const SVGAState *s) { return s->bypassRectValid; }},
      {"changeCount", 0x6666, [](const SVGAState *s) { return s->changeCount; }},
      {"ticksWithoutChange", 0x6667, [](const SVGAState *s) { return s->ticksWithoutChange; }},
      {"pixelMask", 0xffffff, [](const SVGAState *s) { return s->pixelMask; }},
      {"originX", -5, [](const SVGAState *s) { return s->originX; }},
      {"originY", -6, [](const SVGAState *s) { return s->originY; }},
      {"cursorHeight", 0x7777, [](const SVGAState *s) { return s->cursorHeight; }},
      {"bypassRect[5]", 0x7778, [](const SVGAState *s) { return s->bypassRect[5]; }},
      {"saveUnderRect[3]", 0x7779, [](const SVGAState *s) { return s->saveUnderRect[3]; }},
      {"continued[10]", 0x777a, [](const SVGAState *s) { return s->continued.cmdWords; }},
      {"internalObjects", 0x777b, [](const SVGAState *s) { return s->internalObjects; }},
      {"explicitUpdates", 12, [](const SVGAState *s) { return s->explicitUpdates; }},
      {"trackPages", 13, [](const SVGAState *s) { return s->trackPages; }},
      {"pendingUpdates[0].x1", -1, [](const SVGAState *s) { return s->pendingUpdates[0].x1; }},
      {"pendingUpdates[4].y2", -7, [](const SVGAState *s) { return s->pendingUpdates[4].y2; }},
      {"pendingCount", 0x8888, [](const SVGAState *s) { return s->pendingCount; }},
      {"lastUpdateKind", 0x8889, [](const SVGAState *s) { return s->lastUpdateKind; }},
      {"drawQueueLength", 0x888a, [](const SVGAState *s) { return s->drawQueueLength; }},
      {"drawQueue[1015]", 14, [](const SVGAState *s) { return s->drawQueue[1015]; }},
      {"capsWindow", 0x9990, [](const SVGAState *s) { return s->capsWindow; }},
      {"ropsFullScreen", 0x9993, [](const SVGAState *s) { return s->ropsFullScreen; }},
      {"shmPath", 0x9994, [](const SVGAState *s) { return s->shmPath; }},
      {"fbRegionSize", 0x9995, [](const SVGAState *s) { return s->fbRegionSize; }},
      {"maxChangeCount", 0x9996, [](const SVGAState *s) { return s->maxChangeCount; }},
      {"maxChangeTick", 0x9997, [](const SVGAState *s) { return s->maxChangeTick; }},
      {"maxNoChangeTick", 0x9998, [](const SVGAState *s) { return s->maxNoChangeTick; }},
      {"backend", 0x9999, [](const SVGAState *s) { return s->backend; }},
  };
  // All written first, then all read: a field that overlapped another would lose.
  for (const FieldCase &c : cases) Set(c.name, c.value);
  for (const FieldCase &c : cases) EXPECT_EQ(c.ours(s), c.value) << c.name;

  // And the other way: what we store, the stand-in reads at its offset.
  s->reg[SVGA_REG_BUSY] = 0xabcd;
  s->ticks = 0x1234;
  s->cursorID = 77;
  s->imageRemade = 1;
  EXPECT_EQ(Get("reg[22]"), 0xabcd);
  EXPECT_EQ(Get("ticks"), 0x1234);
  EXPECT_EQ(Get("cursorID"), 77);
  EXPECT_EQ(Get("imageRemade"), 1);
  Stop();
}

TEST_F(SVGAStandIn, TheLifeCycleMapsTheRegionsAndDrawsWhatTheGuestWrote) {
  Start();
  // Has to happen before BringUp, since the capability register is written during it.
  remote.displayCursorBypass = nullptr;  // so our capability write shows in the file
  BringUp();
  SVGAUIModule *m = SVGAUI_Module();
  ASSERT_NE(m->fb, nullptr);
  EXPECT_EQ(m->fbSize, kFBRegionSize);
  EXPECT_NE(m->fifo, nullptr);
  EXPECT_EQ(m->fifoSize, kFIFOSize);
  EXPECT_NE(m->transport, nullptr);
  // The 1 agrees with what the recording back end answers for every slot by default,
  // GetCapabilities included.
  EXPECT_EQ(Get("reg[17]"), 0x01);
  EXPECT_EQ(Get("fb"), 0);  // address fields carry no address

  // Our frame buffer is the stand-in's file at the region's offset.
  const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  // The bytes go in through the file at 0x20000 + 4096 = 0x21000 and are read through our mapping
  // at 4096, so a wrong region offset would show.
  int32_t done = -1;
  EXPECT_EQ(QELfer_Send(kMsgWriteFile, qel, (int32_t)(kFBInFile + 4096),
                        QELferBlob{pixels.data(), (uint32_t)pixels.size()}, &done),
            QELFER_OK);
  EXPECT_EQ(memcmp(static_cast<uint8_t *>(m->fb) + 4096, pixels.data(), pixels.size()), 0);

  // The guest writes pages 0 and 1: the 10 ms poll draws rows 0-7 and clears the map.
  Set("changeMap[0]", 3);
  Set("changeMapDirty", 1);
  // The count goes last, after the map it belongs to, because the poll can run between these
  // calls.
  Set("changeCount", 1);
  // A page covers four rows of this screen: bits 0 and 1 of the map give rows 0 to 7, so y2 is 8
  // and exclusive. With bit 0 alone, as in the held-lock test, it is 4.
  ASSERT_TRUE(WaitCall("Update(0,0,256,8)"));
  // Waiting for 190 also empties the record, so it does not turn up in the next WaitSeen.
  EXPECT_TRUE(WaitSeen("190"));
  EXPECT_EQ(Get("changeMapDirty"), 0);
  EXPECT_EQ(Get("changeCount"), 0);
  // Both the lock and the busy register must be back at 0 once the step is over, or the other
  // process would go on waiting.
  EXPECT_EQ(Get("lock"), 0);
  EXPECT_EQ(Get("reg[22]"), 0);

  // A posted update.
  Set("pendingUpdates[0].x1", 2);
  Set("pendingUpdates[0].y1", 3);
  Set("pendingUpdates[0].x2", 10);
  Set("pendingUpdates[0].y2", 12);
  Set("pendingCount", 1);
  Set("changeCount", 1);
  // The posted rectangle reaches the back end as it was written, without rounding to pages or
  // whole rows.
  ASSERT_TRUE(WaitCall("Update(2,3,10,12)"));
  EXPECT_EQ(Get("pendingCount"), 0);
  EXPECT_EQ(Get("lastUpdateKind"), 1);

  // The calls answer at once.
  Fake().results[SVGAOP_GET_BYTES_PER_LINE] = 1024;
  Fake().results[SVGAOP_ESTIMATE_FB_SIZE] = 0x300000;
  EXPECT_EQ(Send(197, "640,480,1048576,2560"), "1");
  EXPECT_EQ(Send(211, "256,32"), "1024");
  EXPECT_EQ(Send(204), "3145728");
  EXPECT_EQ(Send(205), "1");
  EXPECT_EQ(Send(201), "None");
  Send(209, "1");
  // The comparison is exact, so this also shows that neither the posted update nor the calls above
  // sent a message of their own.
  EXPECT_TRUE(WaitSeen("192:1"));
  // The list still holds the earlier updates, hence the search for a part of it. The four calls
  // must stand next to each other, in the order in which the messages were sent.
  std::string calls = Fake().Joined();
  EXPECT_NE(calls.find("ChangeFBGeometry(640,480,1048576,2560) GetBytesPerLine(256,32) "
                       "EstimateFBSize() GetCapabilities()"),
            std::string::npos)
      << calls;

  // These two undo the bring-up, and each is answered; only after both replies are the pointers
  // checked.
  Send(203);
  Send(194);
  EXPECT_TRUE(WaitSeen("192:1,192:1"));
  EXPECT_EQ(m->state, nullptr);
  EXPECT_EQ(m->fb, nullptr);
  Stop();
}

TEST_F(SVGAStandIn, AHeldLockDelaysTheStepUntilTheQELProcessLetsGo) {
  Start();
  BringUp();
  // The lock is taken before the change is announced, so no poll can draw in between.
  Set("lock", 1);
  Set("changeMap[0]", 1);
  Set("changeMapDirty", 1);
  Set("changeCount", 1);
  // Busy turning true shows that the step has begun and is waiting for the lock. Without this wait
  // the checks below could pass merely because no poll had run yet.
  ASSERT_TRUE(ipctest::PollUntil([] { return SVGAUI_Module()->busy; }, 10));
  EXPECT_EQ(Fake().Joined(), "");
  // The change must stay recorded while the step waits, or the update would be lost.
  EXPECT_EQ(Get("changeCount"), 1);
  EXPECT_EQ(Get("changeMapDirty"), 1);

  Set("lock", 0);
  ASSERT_TRUE(WaitCall("Update(0,0,256,4)"));
  EXPECT_TRUE(WaitSeen("190"));
  EXPECT_FALSE(SVGAUI_Module()->busy);
  EXPECT_EQ(Get("lock"), 0);
  Stop();
}

TEST_F(SVGAStandIn, HostileRegionsAndBlocksAreRefusedWithoutEndingTheProcess) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    const char *replies;  // to Init, PowerOn and MapShared
    // In the first three cases the state block is good and only MapShared fails. In the last two
    // the state is never mapped, so PowerOn fails as well, while Init still succeeds.
    bool stateMapped;
  };
  // The oversized frame buffer would end at 0x20000 + 0x7ffff000 = 0x8001f000, beyond the signed
  // 32-bit range as well as the file. The unaligned block lies two bytes past 4096, the offset at
  // which the layout test finds the block.
  const Case cases[] = {
      {"a frame buffer past the file", {"--set", "fbRegionSize=0x7ffff000"}, "192:1,192:1,192:0",
       true},
      {"a FIFO of no bytes", {"--set", "reg[19]=0"}, "192:1,192:1,192:0", true},
      {"a transfer window past the file", {"--offset", "SVGATRANSPORT=0x7f800"},
       "192:1,192:1,192:0", true},
      {"a state block past the area", {"--block", "SVGA=14000"}, "192:1,192:0,192:0", false},
      {"an unaligned state block", {"--block", "SVGA=4098"}, "192:1,192:0,192:0", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.args);
    // The messages are sent one by one because BringUp insists on three successes.
    Send(193);
    Send(195);
    Send(196);
    Send(202);
    EXPECT_TRUE(WaitSeen(c.replies));
    EXPECT_EQ(SVGAUI_Module()->state != nullptr, c.stateMapped);
    // Nothing half-mapped stays behind to be drawn from.
    EXPECT_EQ(SVGAUI_Module()->fb, nullptr);
    EXPECT_EQ(SVGAUI_Module()->fifo, nullptr);
    EXPECT_EQ(SVGAUI_Module()->transport, nullptr);
    Stop();
  }
}

}  // namespace
