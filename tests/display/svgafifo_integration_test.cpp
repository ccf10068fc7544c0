// End to end: the QEL stand-in of tests/peers/qel_svga.py plays the guest, writing the
// frame buffer and queuing commands in the FIFO it shares with us; the real front end,
// FIFO pass, emulation and memory back end draw them, and a stand-in viewer on the server
// hooks ends with the pixels the guest asked for, as does the memory the QEL process sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgaemulate.h"
#include "display/svgafifo.h"
#include "display/svgamem.h"
#include "display/svgaxfer.h"
#include "foundation/mem.h"
#include "foundation/msg.h"
#include "ipc/catalog.h"
#include "ipc/ipc_fixture.h"
#include "qel_svga_messages.h"
#include "svgafifo_fixture.h"

namespace {

using namespace qelsvga;

using fifotest::Image;
using fifotest::TheViewer;

// Where the stand-in places the frame buffer in its backing file.
constexpr int32_t kFBFileOffset = 0x20000, kTransportFileOffset = 0x70000;
constexpr int kWidth = 256, kHeight = 64, kBytesPerLine = 1024;
constexpr uint32_t kRingMin = 16, kRingMax = 16 + 4 * 48;

std::map<std::string, int32_t> longs = {
    {"RemoteDisplay.depth", 24},       {"RemoteDisplay.bpp", 32},
    {"RemoteDisplay.width", kWidth},   {"RemoteDisplay.height", kHeight},
    {"RemoteDisplay.maxWidth", kWidth}, {"RemoteDisplay.maxHeight", kHeight},
};
const SVGARemoteConfigSource kConfig = {
    [](const char *key, int32_t def) {
      auto it = longs.find(key);
      return it != longs.end() ? it->second : def;
    },
    [](const char *, bool def) { return def; },
};

class FIFOStandIn : public testing::Test {
 protected:
  void SetUp() override {
    env.Start("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
    static bool added = IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, SVGAUI_BindMessages) &&
                        IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, SVGACursor_BindMessages) &&
                        IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, SVGAXfer_BindMessages);
    ASSERT_TRUE(added);
    IPCCatalog_Init();
    qelsvga::RegisterMessages();
    Msg_Reset(false);
    SVGAUI_ResetForTest();
    SVGARemote_SetConfigSource(&kConfig);
    SVGARemote_SetServerHooks(&fifotest::ViewerHooks());
    SVGARemote_Register();
    SVGAUIHooks ui = {};
    SVGACursorHooks cursor = {};
    SVGAFIFO_FillHooks(&ui, &cursor);
    SVGAUI_SetHooks(&ui);
    SVGACursor_SetHooks(&cursor);
    qel = env.StartStandIn("qel_svga.py", "halvex-svgafifo-test", {}, &pid, &dir);
    ASSERT_NE(qel, nullptr);
    ASSERT_TRUE(Mem_Init());
    ASSERT_TRUE(SharedArea_Init());
  }
  void TearDown() override {
    SVGAUI_PowerOff();  // frees every object through the emulation's hook
    SVGAUI_ResetForTest();
    SVGAUI_SetHooks(nullptr);
    SVGACursor_SetHooks(nullptr);
    SVGARemote_SetServerHooks(nullptr);
    SVGARemote_SetConfigSource(nullptr);
    SVGAOps_Register(SVGA_BACKEND_REMOTE, nullptr);
    SharedArea_Exit();
    Mem_Exit();
    env.StopStandIn(&pid, &dir);
  }
  std::string Send(int id, const std::string &args = "") {
    char *out = nullptr;
    EXPECT_EQ(QELfer_Send(kMsgSend, qel, (int32_t)id, args.c_str(), &out), QELFER_OK);
    std::string text = out ? out : "";
    free(out);
    return text;
  }
  void SetField(const char *field, int32_t value) {
    int32_t result = -1;
    EXPECT_EQ(QELfer_Send(kMsgSetField, qel, field, value, &result), QELFER_OK);
    EXPECT_EQ(result, 0) << field;
  }
  // The guest queues a command; false when the ring had no room.
  bool Queue(const std::vector<uint32_t> &words) {
    std::string text;
    for (uint32_t w : words) text += (text.empty() ? "" : ",") + std::to_string(w);
    int32_t result = -1;
    EXPECT_EQ(QELfer_Send(kMsgQueue, qel, text.c_str(), &result), QELFER_OK);
    return result == 0;
  }
  std::vector<uint32_t> Ring() {
    char *out = nullptr;
    EXPECT_EQ(QELfer_Send(kMsgRing, qel, &out), QELFER_OK);
    std::vector<uint32_t> regs;
    for (char *p = out; p && *p;) {
      regs.push_back((uint32_t)strtoul(p, &p, 10));
      if (*p == ',') p++;
    }
    free(out);
    return regs;
  }
  // The guest writes pixels straight into the frame buffer.
  void GuestWrite(int x, int y, const std::vector<uint32_t> &pixels) {
    int32_t result = -1;
    QELferBlob blob = {pixels.data(), (uint32_t)(pixels.size() * 4)};
    EXPECT_EQ(QELfer_Send(kMsgWriteFile, qel, kFBFileOffset + y * kBytesPerLine + x * 4, blob,
                          &result),
              QELFER_OK);
  }
  // Bytes of the QEL process's backing file: by default the frame buffer.
  std::vector<uint8_t> FileFrame(int32_t offset = kFBFileOffset,
                                 int32_t length = kBytesPerLine * kHeight) {
    QELferOwnedBlob blob = {};
    EXPECT_EQ(QELfer_Send(kMsgReadFile, qel, offset, length, &blob), QELFER_OK);
    std::vector<uint8_t> out(static_cast<uint8_t *>(blob.data),
                             static_cast<uint8_t *>(blob.data) + blob.size);
    free(blob.data);
    return out;
  }
  // One update step, as the QEL process forces it (the message reaches us on its own, so
  // the loop runs until the ring is drained).
  void Update() {
    Send(209, "0");
    EXPECT_TRUE(ipctest::PollUntil(
        [&] {
          std::vector<uint32_t> regs = Ring();
          return regs.size() == 4 && regs[2] == regs[3];
        },
        10));
  }

  ipctest::Env env;
  IPCThread *qel = nullptr;
  pid_t pid = -1;
  std::string dir;
};

TEST_F(FIFOStandIn, CommandsTheGuestQueuesReachTheViewerAsTheRightPixels) {
  Send(195);
  Send(196);
  Send(202);
  ASSERT_TRUE(ipctest::PollUntil([] { return SVGAUI_Module()->poweredOn; }, 10));
  ASSERT_NE(SVGAUI_Module()->fifo, nullptr);
  SetField("reg[17]", 0x3F);
  SetField("pixelMask", -1);
  int32_t result = -1;
  ASSERT_EQ(QELfer_Send(kMsgSetRing, qel, (int32_t)kRingMin, (int32_t)kRingMax, &result),
            QELFER_OK);

  Image model{kWidth, kHeight, 4, kBytesPerLine, std::vector<uint8_t>(kBytesPerLine * kHeight)};
  TheViewer().Reset(model);

  // The guest draws a patch itself and tells of it.
  for (int row = 0; row < 4; row++) {
    std::vector<uint32_t> px;
    for (int i = 0; i < 8; i++) px.push_back(0x00102030u + (uint32_t)(row * 8 + i));
    GuestWrite(100, 10 + row, px);
    for (int i = 0; i < 8; i++) model.Put(100 + i, 10 + row, px[i]);
  }
  ASSERT_TRUE(Queue({SVGA_CMD_UPDATE, 100, 10, 8, 4}));
  ASSERT_TRUE(Queue({SVGA_CMD_RECT_FILL, 0x00FF8000u, 5, 5, 40, 20}));
  Update();
  fifotest::ModelFill(model, 3, 0x00FF8000u, {5, 5, 40, 20});

  ASSERT_TRUE(Queue({SVGA_CMD_RECT_ROP_FILL, 0x00123456u, 20, 10, 50, 30, 6}));
  ASSERT_TRUE(Queue({SVGA_CMD_RECT_COPY, 0, 0, 150, 30, 60, 30}));
  Update();
  fifotest::ModelFill(model, 6, 0x00123456u, {20, 10, 50, 30});
  fifotest::ModelCopy(model, 3, 0, 0, {150, 30, 60, 30});

  // A bitmap tiled over a band: the emulation draws it, the viewer reads it back.
  const std::vector<uint32_t> rows = {0xF00F0000u, 0x0FF00000u, 0xAA550000u, 0x55AA0000u};
  std::vector<uint32_t> define = {SVGA_CMD_DEFINE_BITMAP, 2, 16, 4};
  define.insert(define.end(), rows.begin(), rows.end());
  ASSERT_TRUE(Queue(define));
  ASSERT_TRUE(Queue({SVGA_CMD_RECT_BITMAP_FILL, 2, 60, 40, 100, 20, 0x00FFFFFFu, 0x00000080u}));
  Update();
  fifotest::ModelTile(
      model, 3, 16, 4,
      [&](int64_t u, int64_t v) {
        uint8_t byte = (uint8_t)(rows[v] >> (8 * (u / 8)));
        return (byte >> (7 - u % 8)) & 1 ? 0x00FFFFFFu : 0x00000080u;
      },
      60, 40, {60, 40, 100, 20});

  // The QEL process saves the bitmap through the transfer window and restores it as
  // another object, which then draws the same pattern.
  EXPECT_EQ(Send(217, "2,1"), "16,4");
  EXPECT_EQ(Send(218, "2,1,0,16"), "1");
  std::vector<uint8_t> saved = FileFrame(kTransportFileOffset, 16);
  EXPECT_EQ(memcmp(saved.data(), rows.data(), 16), 0);
  EXPECT_EQ(Send(219, "6,1,16,4"), "1");
  int32_t written = -1;
  QELferBlob blob = {saved.data(), 16};
  ASSERT_EQ(QELfer_Send(kMsgWriteFile, qel, kTransportFileOffset, blob, &written), QELFER_OK);
  EXPECT_EQ(Send(220, "6,1,0,16"), "1");
  EXPECT_EQ(Send(218, "6,1,8,9"), "0");  // past the bitmap's 16 bytes
  ASSERT_TRUE(Queue({SVGA_CMD_RECT_BITMAP_FILL, 6, 60, 0, 100, 4, 0x00FFFFFFu, 0x00000080u}));
  Update();
  fifotest::ModelTile(
      model, 3, 16, 4,
      [&](int64_t u, int64_t v) {
        uint8_t byte = (uint8_t)(rows[v] >> (8 * (u / 8)));
        return (byte >> (7 - u % 8)) & 1 ? 0x00FFFFFFu : 0x00000080u;
      },
      60, 0, {60, 0, 100, 4});

  // Enough small fills to go round the 48-word ring several times.
  uint32_t lastNext = Ring()[2];
  int wraps = 0;
  for (int i = 0; i < 24; i++) {
    const uint32_t colour = 0x00010101u * (uint32_t)(i + 1);
    ASSERT_TRUE(Queue({SVGA_CMD_RECT_FILL, colour, (uint32_t)(8 * i), 50, 7, 7}));
    fifotest::ModelFill(model, 3, colour, {8 * i, 50, 7, 7});
    std::vector<uint32_t> regs = Ring();
    wraps += regs[2] < lastNext;
    lastNext = regs[2];
    if (i % 3 == 2) Update();
  }
  EXPECT_GE(wraps, 2);
  std::vector<uint32_t> regs = Ring();
  EXPECT_EQ(regs[3], regs[2]) << "stop did not reach next command";

  const uint8_t *fb = static_cast<const uint8_t *>(SVGAUI_Module()->fb);
  EXPECT_EQ(memcmp(fb, model.bytes.data(), model.bytes.size()), 0) << "our frame differs";
  EXPECT_TRUE(TheViewer().image.bytes == model.bytes) << "the viewer's picture differs";
  EXPECT_TRUE(FileFrame() == model.bytes) << "the QEL process's frame differs";
}

}  // namespace
