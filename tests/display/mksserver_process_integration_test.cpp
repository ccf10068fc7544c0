// The server set-up as a process of its own (tests/display/mksserver_helper.cpp runs its
// module rows), beside the QEL stand-in of tests/peers/qel_svga.py, which owns the shared
// memory and the guest's frame buffer: the guest's pixels travel from the stand-in's file
// through the SVGA front end and the memory back end to stand-in viewers on the
// rendezvous socket.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/poll.h"
#include "mksserver_fixture.h"

namespace {

using mkstest::Viewer;

// The stand-in's frame-buffer region starts here in its backing file (qel_svga.py).
constexpr int kFBInFile = 0x20000;
constexpr int kWidth = 256, kHeight = 64, kBpp = 4;

class ServerProcess : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvex-mksserver-proc.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    root = dir + "/rendezvous";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    logPath = dir + "/helper.log";
    setenv("HALVEX_HELPER_LOG", logPath.c_str(), 1);
    Poll_Init();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_TRUE(qel.Run({HALVEX_PYTHON, std::string(HALVEX_PEERS_DIR) + "/qel_svga.py", "--fd",
                         "130", "--dir", dir},
                        sv[0]));
    ASSERT_TRUE(helper.Run({std::string(HALVEX_BINARY_DIR) + "/tests/mksserver_helper", "--root",
                            root, "--number", "5", "--config", "RemoteDisplay.depth=24", "--config",
                            "RemoteDisplay.maxWidth=256", "--config", "RemoteDisplay.maxHeight=64",
                            "--config", "RemoteDisplay.compressionType=hextile"},
                           sv[1]));
    close(sv[0]);
    close(sv[1]);
    ASSERT_EQ(helper.Next("STARTED"), "STARTED") << ipctest::ReadFile(logPath);
    socketPath = root + "/" + std::to_string(getuid()) + "/5/mks-fd";
    if (const struct passwd *pw = getpwuid(getuid())) {
      socketPath = root + "/" + pw->pw_name + "/5/mks-fd";
    }
  }

  void TearDown() override {
    viewers.clear();
    helper.Stop();  // its input closes; it ends when the QEL stand-in goes
    qel.Stop();
    if (HasFailure()) fprintf(stderr, "%s\n", ipctest::ReadFile(logPath).c_str());
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  std::string Ask(const std::string &command, const std::string &answer) {
    helper.Cmd(command);
    return helper.Next(answer);
  }

  // Writes a guest picture of bands and a few marks, the kind that tiles code well.
  std::vector<uint8_t> PaintGuest(uint8_t seed) {
    std::vector<uint8_t> picture((size_t)kWidth * kHeight * kBpp);
    for (size_t i = 0; i < picture.size(); i++) {
      size_t pixel = i / kBpp, x = pixel % kWidth, y = pixel / kWidth;
      picture[i] =
          i % kBpp == 3 ? 0 : (uint8_t)(seed + (y / 5) * 20 + (x % 37 == 0 ? 90 : 0) + i % kBpp);
    }
    static const char digits[] = "0123456789abcdef";
    for (int y = 0; y < kHeight; y += 8) {
      std::string hex;
      for (size_t i = (size_t)y * kWidth * kBpp; i < (size_t)(y + 8) * kWidth * kBpp; i++) {
        hex += digits[picture[i] >> 4];
        hex += digits[picture[i] & 15];
      }
      EXPECT_EQ(Ask("write " + std::to_string(kFBInFile + y * kWidth * kBpp) + " " + hex, "WRITE"),
                "WRITE 0");
    }
    return picture;
  }

  Viewer &Connect(const std::string &user) {
    viewers.push_back(std::make_unique<Viewer>());
    Viewer &v = *viewers.back();
    EXPECT_TRUE(v.Start(socketPath, user));
    EXPECT_EQ(v.Next("READY"), "READY");
    return v;
  }

  std::string dir, root, logPath, socketPath;
  Viewer qel, helper;
  std::vector<std::unique_ptr<Viewer>> viewers;
};

TEST_F(ServerProcess, TheGuestPictureReachesEveryViewerThroughTheMemoryBackEnd) {
  // The QEL process brings the SVGA device up and powers the display program on.
  for (const char *id : {"193", "195", "280", "196", "202"})
    EXPECT_EQ(Ask(std::string("qel ") + id, "QEL"), "QEL ");
  std::vector<uint8_t> picture = PaintGuest(1);

  std::vector<Viewer *> seen;
  for (int i = 0; i < 3; i++) {
    Viewer &v = Connect("viewer" + std::to_string(i));
    EXPECT_EQ(v.Next("MSG 280"), "MSG 280");
    seen.push_back(&v);
  }
  // The guest posts an update of its whole screen; the back end announces the layout and
  // tells the server, which the viewers then ask.
  EXPECT_EQ(Ask("set pendingUpdates[0].x2 256", "SET"), "SET 0");
  EXPECT_EQ(Ask("set pendingUpdates[0].y2 64", "SET"), "SET 0");
  EXPECT_EQ(Ask("set pendingCount 1", "SET"), "SET 0");
  EXPECT_EQ(Ask("set changeCount 1", "SET"), "SET 0");
  for (Viewer *v : seen) v->Cmd("send 320");
  for (Viewer *v : seen) {
    ASSERT_TRUE(ipctest::PollUntil(
        [&] {
          v->Sync();
          return v->Image(dir + "/img") == picture;
        },
        20))
        << v->Log();
    std::vector<std::string> layout = mkstest::Grep(v->all, "MSG 329");
    ASSERT_FALSE(layout.empty());
    EXPECT_EQ(layout[0], "MSG 329 256 64 0 0 24 4 1024 32 256 64 16711680 65280 255");
    EXPECT_FALSE(mkstest::Grep(v->all, "MSG 332").empty());  // hextile, as configured
    for (const std::string &l : v->all) EXPECT_NE(l.rfind("ERR", 0), 0u) << l;
  }

  // One viewer goes; the others see the next picture, pushed or pulled.
  seen[1]->Cmd("quit");
  ASSERT_TRUE(ipctest::PollUntil([&] { return Ask("viewers", "VIEWERS") == "VIEWERS 2"; }, 10));
  picture = PaintGuest(9);
  EXPECT_EQ(Ask("set pendingCount 1", "SET"), "SET 0");
  EXPECT_EQ(Ask("set changeCount 1", "SET"), "SET 0");
  for (Viewer *v : {seen[0], seen[2]}) {
    ASSERT_TRUE(ipctest::PollUntil(
        [&] {
          v->Sync();
          return v->Image(dir + "/img") == picture;
        },
        20));
  }

  // A viewer that tries to power the display program off is closed; the server stays on.
  seen[2]->Cmd(
      "raw 76179112000000000100000019010500"
      "0000000000000000");
  EXPECT_EQ(seen[2]->Next("CLOSED"), "CLOSED");
  picture = PaintGuest(17);
  EXPECT_EQ(Ask("set pendingCount 1", "SET"), "SET 0");
  EXPECT_EQ(Ask("set changeCount 1", "SET"), "SET 0");
  ASSERT_TRUE(ipctest::PollUntil(
      [&] {
        seen[0]->Sync();
        return seen[0]->Image(dir + "/img") == picture;
      },
      20));
  EXPECT_TRUE(mkstest::Grep(seen[0]->all, "MSG 281").empty());
  EXPECT_NE(ipctest::ReadFile(logPath).find("sent message 281, which a viewer may not send"),
            std::string::npos);
}

}  // namespace
