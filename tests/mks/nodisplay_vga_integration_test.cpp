// halvex-mks -S -g beside the QEL stand-in of tests/peers/mks_local_qel.py: the VGA memory
// renderer feeds the remote display server, so that a viewer on the rendezvous socket
// (tests/peers/mks_viewer.py) receives the guest's VGA text screen in pieces, pixel for
// pixel as the per-pixel model of tests/display has it; when the guest enables its SVGA
// screen the viewer gets the SVGA layout, and when it goes back to VGA the VGA layout
// again, with the picture in the colours that the guest set meanwhile.
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstring>
#include <string>
#include <vector>

#include "display/mksserver_fixture.h"
#include "display/vga_model.h"
#include "foundation/poll.h"
#include "mks/local_fixture.h"
#include "mks/vgax_check.h"

namespace {

using mkstest::LocalRun;
using mkstest::Viewer;
using mkstest::WaitForFile;

// The layout message of the VGA frame buffer (740 x 480, depth 24 in 32 bits, true
// colour) with the window of a picture of w x h.
std::string VGALayout(int w, int h) {
  return "MSG 329 740 480 0 0 24 4 2960 32 " + std::to_string(w) + " " + std::to_string(h) +
         " 16711680 65280 255";
}

// The viewer's image (window rows, 4 bytes a pixel) against the model of the guest that
// the stand-in's file holds now; mismatches, the first few described.
int ImageMismatches(const std::vector<uint8_t> &image, int w, int h, LocalRun &run,
                    std::string *why) {
  vgatest::Guest g;
  if (!run.ReadGuest(&g) || image.size() != (size_t)w * h * 4) {
    *why = "an image of " + std::to_string(image.size()) + " bytes";
    return -1;
  }
  int column, row;
  vgatest::CursorCell(*g.s, &column, &row);
  vgatest::Model model{g, 24, false};
  int bad = 0;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint32_t got;
      memcpy(&got, &image[((size_t)y * w + x) * 4], 4);
      const int64_t want = model.Pixel(column, row, x, y);
      if ((int64_t)(got & 0xFFFFFF) != std::max<int64_t>(want, 0) && bad++ < 4) {
        *why += "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") is " +
                std::to_string(got) + ", the model has " + std::to_string(want) + "; ";
      }
    }
  }
  return bad;
}

bool ShowsTheModel(Viewer &v, int w, int h, LocalRun &run, std::string *why) {
  return ipctest::PollUntil(
      [&] {
        v.Sync();
        why->clear();
        return ImageMismatches(v.Image(run.dir + "/image"), w, h, run, why) == 0;
      },
      20);
}

TEST(MksWithoutDisplayVGA, AViewerGetsTheVGAScreenThenTheSVGAOneAndTheVGAOneAgain) {
  Poll_Init();
  LocalRun run;
  // The SVGA frame buffer at the stand-in's guest size, which its region holds.
  ASSERT_TRUE(run.Start("", None,
                        {"--vga", "--config", "RemoteDisplay.depth=24", "--config",
                         "RemoteDisplay.maxWidth=160", "--config", "RemoteDisplay.maxHeight=120"}));
  ASSERT_TRUE(WaitForFile(run.dir + "/vga-text", 30)) << mkstest::ReadFile(run.log);
  std::string user = std::to_string(getuid());
  if (const struct passwd *pw = getpwuid(getuid())) user = pw->pw_name;
  // The rendezvous directory is numbered by the QEL process id the program was given.
  const std::string socketPath =
      run.dir + "/sockets/" + user + "/" + std::to_string(getpid()) + "/mks-fd";
  Viewer v;
  ASSERT_TRUE(v.Start(socketPath, "viewer"));
  ASSERT_EQ(v.Next("READY"), "READY") << mkstest::ReadFile(run.log);
  v.Cmd("send 320");
  std::string why;
  EXPECT_TRUE(ShowsTheModel(v, 720, 400, run, &why)) << why << v.Log();
  std::vector<std::string> layouts = mkstest::Grep(v.all, "MSG 329");
  ASSERT_FALSE(layouts.empty());
  EXPECT_EQ(layouts.back(), VGALayout(720, 400));
  // The whole screen does not fit one message: it came in pieces.
  size_t pieces = 0;
  for (const char *kind : {"MSG 330", "MSG 331", "MSG 332"})
    pieces += mkstest::Grep(v.all, kind).size();
  EXPECT_GT(pieces, 1u);
  for (const char *mode : {"text", "planar"}) {
    run.Signal(std::string("next-") + mode);
  }
  ASSERT_TRUE(WaitForFile(run.dir + "/vga-256", 30)) << mkstest::ReadFile(run.log);
  v.Cmd("send 321 1 0");
  EXPECT_TRUE(ShowsTheModel(v, 640, 400, run, &why)) << why;
  run.Signal("next-256");

  // The SVGA screen: its layout replaces the VGA one.
  ASSERT_TRUE(WaitForFile(run.dir + "/svga", 30)) << mkstest::ReadFile(run.log);
  ASSERT_TRUE(ipctest::PollUntil(
      [&] {
        v.Cmd("send 321 2 0");
        v.Sync();
        layouts = mkstest::Grep(v.all, "MSG 329");
        return layouts.back().rfind("MSG 329 160 120 ", 0) == 0;
      },
      20))
      << layouts.back();
  run.Signal("next-svga");

  // VGA again: its layout, and the picture in the colours the guest set meanwhile.
  ASSERT_TRUE(WaitForFile(run.dir + "/vga-back", 30)) << mkstest::ReadFile(run.log);
  ASSERT_TRUE(ipctest::PollUntil(
      [&] {
        v.Cmd("send 321 3 0");
        v.Sync();
        return mkstest::Grep(v.all, "MSG 329").back() == VGALayout(640, 400);
      },
      20))
      << mkstest::Grep(v.all, "MSG 329").back();
  EXPECT_TRUE(ShowsTheModel(v, 640, 400, run, &why)) << why;
  for (const std::string &l : v.all) EXPECT_NE(l.rfind("ERR", 0), 0u) << l;
  v.Cmd("quit");
  v.Stop();
  run.Quit();
}

}  // namespace
