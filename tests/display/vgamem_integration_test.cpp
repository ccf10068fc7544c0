// The VGA front end and the memory renderer behind the real message layer, driven by the
// QEL stand-in of tests/peers/qel_vga.py: power-on maps the stand-in's shared state and
// video memory and reads the thresholds and the frame-buffer format from its
// configuration; the stand-in then writes a text screen, and the poll renders it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display/vga.h"
#include "display/vgamem.h"
#include "foundation/mem.h"
#include "foundation/msg.h"
#include "ipc/catalog.h"
#include "ipc/ipc_fixture.h"

namespace {

constexpr int kMsgSend = 960;
constexpr int kMsgSeen = 961;
constexpr int kMsgGetField = 963;
constexpr int kMsgText = 964;

int dirtyRects = 0;
const VGARemoteServerHooks kServer = {
    nullptr, nullptr, nullptr, [](int32_t, int32_t, int32_t, int32_t) { dirtyRects++; }, nullptr,
};

class VGAStandIn : public testing::Test {
 protected:
  void SetUp() override {
    env.Start("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
    static bool added = IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, VGAUI_BindMessages);
    ASSERT_TRUE(added);
    IPCCatalog_Init();
    static const ipctest::TestRow rows[] = {
        {kMsgSend, "QELVga_Send", ">d>s<s", QELFER_SAFE_CALL},
        {kMsgSeen, "QELVga_Seen", "<s", QELFER_SAFE_CALL},
        {kMsgGetField, "QELVga_GetField", ">s<d", QELFER_SAFE_CALL},
        {kMsgText, "QELVga_Text", ">d>d>d>s<d", QELFER_SAFE_CALL},
    };
    ipctest::RegisterRows(rows);
    Msg_Reset(false);
    VGAUI_ResetForTest();
    VGAUI_SetConfigSource(nullptr);
    VGARemote_ResetForTest();
    VGARemote_SetServerHooks(&kServer);
    VGARemote_Register();
    dirtyRects = 0;
  }
  // Starts the stand-in with the test's configuration and placements.
  void StartStandIn(const std::vector<std::string> &extra) {
    qel = env.StartStandIn("qel_vga.py", "halvex-vgamem-test", extra, &pid, &dir);
    ASSERT_NE(qel, nullptr);
    ASSERT_TRUE(Mem_Init());
    ASSERT_TRUE(SharedArea_Init());
  }
  void TearDown() override {
    VGAUI_ResetForTest();
    VGARemote_ResetForTest();
    VGARemote_SetServerHooks(nullptr);
    VGAOps_Register(VGA_BACKEND_REMOTE, nullptr);
    SharedArea_Exit();
    Mem_Exit();
    env.StopStandIn(&pid, &dir);
  }
  void Send(int id) {
    char *out = nullptr;
    EXPECT_EQ(QELfer_Send(kMsgSend, qel, (int32_t)id, "", &out), QELFER_OK);
    free(out);
  }
  std::string Seen() {
    char *out = nullptr;
    EXPECT_EQ(QELfer_Send(kMsgSeen, qel, &out), QELFER_OK);
    std::string text = out ? out : "";
    free(out);
    return text;
  }
  int32_t Get(const char *field) {
    int32_t value = -1;
    EXPECT_EQ(QELfer_Send(kMsgGetField, qel, field, &value), QELFER_OK);
    return value;
  }

  ipctest::Env env;
  IPCThread *qel = nullptr;
  pid_t pid = -1;
  std::string dir;
};

TEST_F(VGAStandIn, PowerOnRendersTheGuestsTextAndPowersOff) {
  StartStandIn({"--config", "RemoteDisplay.depth=24", "--config", "vga.maxChangeTick=1", "--config",
                "vga.maxNoChangeTick=7"});
  Send(233);
  ASSERT_TRUE(ipctest::PollUntil([] { return VGAUI_Module()->poweredOn; }, 10));
  std::string seen;
  ASSERT_TRUE(
      ipctest::PollUntil([&] { return (seen += Seen()).find("230:") != std::string::npos; }, 10));
  EXPECT_EQ(seen, "230:1");
  // What power-on wrote into the stand-in's state: the thresholds from its configuration
  // and the format; no address.
  EXPECT_EQ(Get("maxChangeCount"), 80000);
  EXPECT_EQ(Get("maxChangeTick"), 1);
  EXPECT_EQ(Get("maxNoChangeTick"), 7);
  EXPECT_EQ(Get("pixelWidth"), 740);
  EXPECT_EQ(Get("bitsPerPixel"), 32);
  EXPECT_EQ(Get("bytesPerLine"), 2960);
  EXPECT_EQ(Get("memory"), 0);
  EXPECT_EQ(Get("frameBuffer"), 0);

  int32_t ok = -1;
  ASSERT_EQ(QELfer_Send(kMsgText, qel, (int32_t)2, (int32_t)3, (int32_t)0x1F, "Hi", &ok),
            QELFER_OK);
  ASSERT_EQ(ok, 0);
  ASSERT_TRUE(ipctest::PollUntil([] { return dirtyRects >= 2; }, 10));
  // The cells at column 3 and 4 of row 2: each glyph row is the character's code, the
  // foreground palette 15 and the background palette 1 of a grey ramp.
  VGARemoteFrame f = VGARemote_Frame();
  ASSERT_NE(f.pixels, nullptr);
  auto pixel = [&](int x, int y) {
    uint32_t v;
    memcpy(&v, f.pixels + (size_t)y * f.bytesPerLine + (size_t)x * 4, 4);
    return v;
  };
  auto grey = [](int i) {
    uint32_t c = (uint32_t)(i * 63 / 255);
    uint32_t b = c << 2 | c >> 4;
    return b << 16 | b << 8 | b;
  };
  const char *text = "Hi";
  for (int cell = 0; cell < 2; cell++) {
    for (int y = 32; y < 48; y++) {
      for (int c = 0; c < 9; c++) {
        bool on = c < 8 && ((text[cell] >> (7 - c)) & 1);
        ASSERT_EQ(pixel((3 + cell) * 9 + c, y), on ? grey(15) : grey(1))
            << cell << "," << c << "," << y;
      }
    }
  }
  EXPECT_EQ(Get("changeCount"), 0);
  EXPECT_EQ(Get("paletteChanged"), 0);
  EXPECT_EQ(Get("dirtyBox[0]"), 160);  // emptied after the drawing

  Send(234);
  ASSERT_TRUE(ipctest::PollUntil([] { return !VGAUI_Module()->poweredOn; }, 10));
  seen.clear();
  ASSERT_TRUE(
      ipctest::PollUntil([&] { return (seen += Seen()).find("230:") != std::string::npos; }, 10));
  EXPECT_EQ(seen, "230:1");
  EXPECT_EQ(VGARemote_Frame().pixels, nullptr);
}

}  // namespace

// A power-on that cannot succeed answers 0 and leaves the process running and powered off:
// a bad format, a video-memory region the QEL process does not place, one that does not
// fit its file, and a state block outside the shared area.
TEST_F(VGAStandIn, AFailedPowerOnAnswersZeroAndTheProcessGoesOn) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
  } cases[] = {
      {"bits per pixel 12",
       {"--config", "RemoteDisplay.depth=8", "--config", "RemoteDisplay.bpp=12"}},
      {"no region", {"--offset", "VGA=-1"}},
      {"region past the file", {"--offset", "VGA=0x50000"}},
      {"block outside the area", {"--block", "VGA=16000"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartStandIn(c.args);
    Send(233);
    std::string seen;
    ASSERT_TRUE(
        ipctest::PollUntil([&] { return (seen += Seen()).find("230:") != std::string::npos; }, 10));
    EXPECT_EQ(seen, "230:0");
    EXPECT_FALSE(VGAUI_Module()->poweredOn);
    EXPECT_EQ(VGAUI_Module()->state, nullptr);
    EXPECT_EQ(VGARemote_Frame().pixels, nullptr);
    TearDown();
    SetUp();
  }
}
