// Ten real remote display programs (halvex-mks -R, each started by the stand-in console of
// tests/peers/mks_console.py under one Xvfb) log in through the stand-in daemon, which
// hands each connection to the rendezvous socket of the server set-up
// (tests/display/mksserver_helper.cpp beside the QEL stand-in that owns the guest frame
// buffer); every one of them shows the same guest picture.
#include "mks/remote_fixture.h"

#include "display/mksserver_fixture.h"
#include "foundation/poll.h"

namespace {

constexpr int kFBInFile = 0x20000;  // the frame-buffer region in qel_svga.py's file
// The server's maxWidth and maxHeight settings and the pending rectangle below repeat 256 and 64
// as text, so a new size must be changed there too. The height must stay a multiple of 8, because
// the picture is written eight rows at a time.
constexpr int kWidth = 256, kHeight = 64, kBpp = 4, kViewers = 10;

struct Console {
  pid_t pid = -1;
  std::string out;
};

// The guest picture is written once, before any viewer logs in, and never changes afterwards. A
// late viewer therefore cannot rely on a later update to fill in what it missed.
TEST(ServerViewers, TenRemoteDisplayProgramsShowTheSameGuestPicture) {
  mkstest::XServer x;
  ASSERT_TRUE(x.Start("800x600x24"));
  char templ[] = "/tmp/halvex-server-viewers-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string tmp = templ, root = tmp + "/rendezvous";
  mkdir(root.c_str(), 0700);
  mkdir((tmp + "/home").c_str(), 0700);
  Poll_Init();
  const std::string serverLog = tmp + "/server.log";
  setenv("HALVEX_HELPER_LOG", serverLog.c_str(), 1);

  // The QEL process and the server set-up beside it.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  mkstest::Viewer qel, server;
  ASSERT_TRUE(qel.Run({mkstest::PeerPython(), std::string(HALVEX_PEERS_DIR) + "/qel_svga.py",
                       "--fd", "130", "--dir", tmp},
                      sv[0]));
  ASSERT_TRUE(server.Run({std::string(HALVEX_BINARY_DIR) + "/tests/mksserver_helper", "--root",
                          root, "--number", "9", "--config", "RemoteDisplay.depth=24", "--config",
                          "RemoteDisplay.maxWidth=256", "--config", "RemoteDisplay.maxHeight=64"},
                         sv[1]));
  // This process takes no part in the talk between the two peers. A copy left open here would keep
  // one of them from seeing end of file when the other is gone.
  close(sv[0]);
  close(sv[1]);
  ASSERT_EQ(server.Next("STARTED"), "STARTED");
  // The second argument is only the start of the awaited line, and the whole line comes back:
  // asking for "WRITE" yields "WRITE 0".
  auto ask = [&](const std::string &command, const std::string &answer) {
    server.Cmd(command);
    return server.Next(answer);
  };
  std::string user = std::to_string(getuid());
  if (const passwd *pw = getpwuid(getuid())) user = pw->pw_name;
  // The 9 is the --number given to the server set-up above, and the two must agree.
  const std::string socketPath = root + "/" + user + "/9/mks-fd";

  // The guest's picture: bands and marks, 32 bits a pixel.
  std::vector<uint8_t> picture((size_t)kWidth * kHeight * kBpp);
  for (size_t i = 0; i < picture.size(); i++) {
    size_t p = i / kBpp, px = p % kWidth, py = p / kWidth;
    // Bytes run blue, green, red, zero. Pixel (0, 0) is on a mark and gets 110, 150, 190, 0; its
    // neighbour (1, 0) gets 30, 70, 110, 0. The step of 40 between colours exposes swapped
    // channels. Sums above 255 wrap: blue at (1, 60) is 280, stored as 24.
    picture[i] = i % kBpp == 3 ? 0 : (uint8_t)(30 + (py / 6) * 25 + (px % 29 == 0 ? 80 : 0) + i % kBpp * 40);
  }
  for (const char *id : {"193", "195", "280", "196", "202"}) {
    EXPECT_EQ(ask(std::string("qel ") + id, "QEL"), "QEL ");
  }
  static const char digits[] = "0123456789abcdef";
  // Each command carries 8 rows, 8192 bytes as 16384 hex digits; the one for y = 8 goes to offset
  // 131072 + 8192 = 139264.
  for (int y = 0; y < kHeight; y += 8) {
    std::string hex;
    for (size_t i = (size_t)y * kWidth * kBpp; i < (size_t)(y + 8) * kWidth * kBpp; i++) {
      hex += digits[picture[i] >> 4];
      hex += digits[picture[i] & 15];
    }
    EXPECT_EQ(ask("write " + std::to_string(kFBInFile + y * kWidth * kBpp) + " " + hex, "WRITE"),
              "WRITE 0");
  }
  // The pixels come first, then the rectangle's corner, then the counts, so whoever acts on the
  // counts finds the rest in place.
  for (const char *set : {"pendingUpdates[0].x2 256", "pendingUpdates[0].y2 64", "pendingCount 1",
                          "changeCount 1"}) {
    EXPECT_EQ(ask(std::string("set ") + set, "SET"), "SET 0");
  }

  // The daemon hands every login on to the server's rendezvous socket.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel pick a free one; getsockname puts it into a, from which the consoles'
  // --port is taken.
  ASSERT_EQ(bind(listener, (sockaddr *)&a, sizeof a), 0);
  // Listening starts before the daemon does, so a console that connects early waits in the queue,
  // which has room for all ten.
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, (sockaddr *)&a, &len), 0);
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", tmp + "/home"}, {"TMPDIR", tmp}, {"LANG", "C"}, {"DISPLAY", x.name}};
  pid_t authd = mkstest::Spawn({mkstest::PeerPython(), "authd.py", "--listen-fd",
                                std::to_string(listener), "--rendezvous", socketPath},
                               HALVEX_PEERS_DIR, env, listener);
  close(listener);
  std::vector<Console> consoles(kViewers);
  for (int i = 0; i < kViewers; i++) {
    consoles[i].out = tmp + "/console" + std::to_string(i);
    mkdir(consoles[i].out.c_str(), 0700);
    // Two columns 300 apart and five rows 100 apart keep the 256 x 64 windows from covering each
    // other, which would spoil the captures. The last, at (300, 400), ends at (556, 464), inside
    // the 800 x 600 screen.
    consoles[i].pid = mkstest::Spawn(
        {mkstest::PeerPython(), "mks_console.py", "--mks",
         std::string(HALVEX_BINARY_DIR) + "/mks/halvex-mks", "--display", x.name, "--width",
         std::to_string(kWidth), "--height", std::to_string(kHeight), "--x",
         std::to_string(i % 2 * 300), "--y", std::to_string(i / 2 * 100), "--port",
         std::to_string(ntohs(a.sin_port)), "--out", consoles[i].out, "--log",
         consoles[i].out + "/mks.log"},
        HALVEX_PEERS_DIR, env);
  }
  ASSERT_TRUE(ipctest::PollUntil(
      [&] { return ask("viewers", "VIEWERS") == "VIEWERS " + std::to_string(kViewers); }, 60));

  // Every console's window shows the guest's picture.
  for (int i = 0; i < kViewers; i++) {
    SCOPED_TRACE(i);
    Window w = 0;
    ASSERT_TRUE(ipctest::PollUntil(
        [&] {
          for (const std::string &line : mkstest::Lines(consoles[i].out + "/console.log")) {
            unsigned long id;
            if (sscanf(line.c_str(), "window 0x%lx", &id) == 1) w = (Window)id;
          }
          return w != 0;
        },
        20));
    mkstest::Picture shown;
    bool same = ipctest::PollUntil(
        [&] {
          shown = x.Capture(w, kWidth, kHeight);
          // A failed capture returns an empty picture, which must not be indexed; it counts as not
          // yet drawn.
          if (shown.rgb.size() != (size_t)kWidth * kHeight * 3) return false;
          for (size_t p = 0; p < (size_t)kWidth * kHeight; p++) {
            const uint8_t *g = &picture[p * kBpp];
            // The capture has red first and the guest blue first, hence the crossed indexes: pixel
            // 0 must show 190, 150, 110. The guest's fourth byte is not compared.
            if (shown.rgb[p * 3] != g[2] || shown.rgb[p * 3 + 1] != g[1] || shown.rgb[p * 3 + 2] != g[0]) {
              return false;
            }
          }
          return true;
        },
        30);
    // A good run leaves one image, from the first viewer; a viewer that differs leaves its last
    // capture as well.
    if (i == 0 || !same) {
      mkstest::WritePNG(std::string(HALVEX_BINARY_DIR) + "/server_viewer" + std::to_string(i) + ".png", shown);
    }
    EXPECT_TRUE(same) << mkstest::ReadFile(consoles[i].out + "/console.log")
                      << mkstest::ReadFile(consoles[i].out + "/mks.log");
    if (!same) fprintf(stderr, "%s\n", mkstest::ReadFile(serverLog).c_str());
  }

  // All consoles are signalled before any is waited for, so they shut down side by side. The
  // daemon, the server and the X server they use are stopped only after them.
  for (Console &c : consoles) kill(c.pid, SIGTERM);
  for (Console &c : consoles) mkstest::WaitChild(c.pid, 20);
  kill(authd, SIGTERM);
  mkstest::WaitChild(authd, 10);
  server.Stop();
  qel.Stop();
  x.Stop();
  std::string command = "rm -rf '" + tmp + "'";
  EXPECT_EQ(system(command.c_str()), 0);
}

}  // namespace
