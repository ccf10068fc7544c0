// The memory back end and the cursor and transfer messages behind the real front end,
// driven by the QEL stand-in of tests/peers/qel_svga.py: power-on writes the chosen format
// into the stand-in's shared state, and the messages 198-216 arrive through our binder
// with the catalog's formats.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgamem.h"
#include "foundation/mem.h"
#include "foundation/msg.h"
#include "ipc/catalog.h"
#include "ipc/ipc_fixture.h"
#include "qel_svga_messages.h"

namespace {

using namespace qelsvga;


std::map<std::string, int32_t> longs;
const SVGARemoteConfigSource kConfig = {
    [](const char *key, int32_t def) {
      auto it = longs.find(key);
      return it != longs.end() ? it->second : def;
    },
    [](const char *, bool def) { return def; },
};

class SVGARemoteStandIn : public testing::Test {
 protected:
  void SetUp() override {
    env.Start("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
    static bool added = IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, SVGAUI_BindMessages) &&
                        IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, SVGACursor_BindMessages);
    ASSERT_TRUE(added);
    IPCCatalog_Init();
    qelsvga::RegisterMessages();
    Msg_Reset(false);
    SVGAUI_ResetForTest();
    longs.clear();
    SVGARemote_SetConfigSource(&kConfig);
    SVGARemote_Register();
    qel = env.StartStandIn("qel_svga.py", "halvex-svgamem-test", {}, &pid, &dir);
    ASSERT_NE(qel, nullptr);
    ASSERT_TRUE(Mem_Init());
    ASSERT_TRUE(SharedArea_Init());
  }
  void TearDown() override {
    SVGAUI_ResetForTest();
    SVGAOps_Register(SVGA_BACKEND_REMOTE, nullptr);
    SVGARemote_SetConfigSource(nullptr);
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

TEST_F(SVGARemoteStandIn, PowerOnWritesTheFormatAndTheTransfersAnswer) {
  longs["RemoteDisplay.depth"] = 24;
  longs["RemoteDisplay.maxWidth"] = 320;
  longs["RemoteDisplay.maxHeight"] = 200;
  Send(195);
  Send(196);
  Send(202);
  ASSERT_TRUE(ipctest::PollUntil([] { return SVGAUI_Module()->poweredOn; }, 10));
  EXPECT_EQ(Get("reg[6]"), 24);      // depth
  EXPECT_EQ(Get("reg[7]"), 32);      // bits per pixel
  EXPECT_EQ(Get("reg[12]"), 1280);   // bytes per line
  EXPECT_EQ(Get("reg[4]"), 320);
  EXPECT_EQ(Get("reg[5]"), 200);
  EXPECT_EQ(Get("reg[15]"), 258048);  // 320 x 200 x 4 rounded up to a page
  EXPECT_EQ(Get("reg[9]"), 0xFF0000);
  EXPECT_EQ(Get("fbEnd"), 256000);

  // The remote back end knows no host geometry: a mode starts at offset 0.
  EXPECT_EQ(Send(210, "320,200"), "0");
  EXPECT_EQ(Send(213, "64"), "1");
  EXPECT_EQ(Send(214, "0,64"), "1");
  EXPECT_EQ(Send(212, "32,32"), "1");
  EXPECT_EQ(Send(212, "32,33"), "0");   // past the command's data
  EXPECT_EQ(Send(213, "-1"), "0");
  EXPECT_EQ(Send(212, "0,1"), "0");     // no data any more: refused, not fatal
  EXPECT_EQ(Send(216, "0,128,0"), "1");
  EXPECT_EQ(Send(215, "0,132,0"), "0");
  // The cursor messages: hiding and restoring an invisible cursor changes nothing; the
  // bypass command (the stand-in's adapter is capable of it) turns bypass mode on.
  Send(198);
  Send(199);
  EXPECT_EQ(Get("cursorBypass"), 0);
  Send(200);
  EXPECT_EQ(Get("cursorBypass"), 1);
  EXPECT_EQ(Get("cursorVisible"), 0);
}

}  // namespace
