// All 16 raster operations at 1, 2 and 4 bytes per pixel against the X server itself:
// the same fill (XFillRectangle) and overlapping copy (XCopyArea) with the GC function on
// an Xvfb pixmap of depth 8, 16 and 24, read back with XGetImage, must give the bytes our
// fill and copy give on the same starting frame. The test starts its own Xvfb.
// gtest before Xlib: Xlib's None and Bool macros would break gtest's own names.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "raster/rop.h"

namespace {

int XErrorsSeen = 0;
int RecordXError(Display *, XErrorEvent *) {
  XErrorsSeen++;
  return 0;
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The pid that an X server wrote into its display's lock file.
pid_t LockOwner(int display) {
  FILE *f = fopen(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), "r");
  if (!f) return -1;
  long pid = -1;
  if (fscanf(f, "%ld", &pid) != 1) pid = -1;
  fclose(f);
  return static_cast<pid_t>(pid);
}

class RasterXServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    XSetErrorHandler(RecordXError);
    for (int n = 40 + getpid() % 50; n < 400 && !dpy_; n++) {
      if (Exists("/tmp/.X" + std::to_string(n) + "-lock") || Exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
      StartServer(n);
    }
  }
  static void TearDownTestSuite() {
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // Starts Xvfb on :n and polls until it accepts us. Another test may have taken the
  // number in the meantime: then our server exits, or the lock file names another pid.
  static void StartServer(int n) {
    const std::string name = ":" + std::to_string(n);
    const pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", name.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24",
             static_cast<char *>(nullptr));
      _exit(127);
    }
    const double deadline = Now() + 20;
    while (Now() < deadline) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      if (LockOwner(n) == pid) {
        if (Display *d = XOpenDisplay(name.c_str())) {
          dpy_ = d;
          pid_ = pid;
          return;
        }
      }
      usleep(10000);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  // One frame W x H at `depth`: the server's pixmap and our bytes, reset to `start`.
  void Check(int depth, int bpp);

  static inline Display *dpy_ = nullptr;
  static inline pid_t pid_ = -1;
};

constexpr int kW = 64, kH = 20;

struct Move {
  int sx, sy, dx, dy;
};
// Source 37 x 9 (vector blocks and a tail) moved in every direction, overlapping.
constexpr Move kMoves[] = {{10, 5, 15, 10}, {15, 10, 10, 5}, {10, 5, 15, 5}, {15, 5, 10, 5},
                           {10, 5, 11, 5},  {12, 8, 9, 3},   {10, 5, 10, 5}};
constexpr int kCopyW = 37, kCopyH = 9;

void RasterXServerTest::Check(int depth, int bpp) {
  ASSERT_NE(dpy_, nullptr) << "no Xvfb could be started";
  ASSERT_EQ(ImageByteOrder(dpy_), LSBFirst);
  int count = 0;
  XPixmapFormatValues *formats = XListPixmapFormats(dpy_, &count);
  int bitsPerPixel = 0;
  for (int i = 0; i < count; i++)
    if (formats[i].depth == depth) bitsPerPixel = formats[i].bits_per_pixel;
  XFree(formats);
  ASSERT_EQ(bitsPerPixel, 8 * bpp) << "depth " << depth;

  const Window root = DefaultRootWindow(dpy_);
  const Pixmap pm = XCreatePixmap(dpy_, root, kW, kH, depth);
  const GC gc = XCreateGC(dpy_, pm, 0, nullptr);
  XSetGraphicsExposures(dpy_, gc, False);
  // Bits of a pixel word that the depth holds: the server keeps no others.
  const uint32_t mask = depth == 24 ? 0xFFFFFF : (1u << depth) - 1;
  const size_t bpl = size_t{kW} * bpp;
  std::mt19937 rng(depth);

  std::vector<uint8_t> start(bpl * kH);
  auto reset = [&](std::vector<uint8_t> &ours) {
    for (size_t i = 0; i < start.size(); i += bpp) {
      const uint32_t v = rng() & mask;
      memcpy(&start[i], &v, bpp);
    }
    ours = start;
    XImage *img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), depth, ZPixmap, 0,
                               reinterpret_cast<char *>(start.data()), kW, kH, 8 * bpp, bpl);
    XSetFunction(dpy_, gc, GXcopy);
    XPutImage(dpy_, pm, gc, img, 0, 0, 0, 0, kW, kH);
    img->data = nullptr;
    XDestroyImage(img);
  };
  auto compare = [&](const std::vector<uint8_t> &ours, const std::string &what) {
    XImage *img = XGetImage(dpy_, pm, 0, 0, kW, kH, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr) << what;
    ASSERT_EQ(img->bits_per_pixel, 8 * bpp);
    int bad = 0;
    for (int y = 0; y < kH && bad < 3; y++)
      for (int x = 0; x < kW && bad < 3; x++) {
        uint32_t server = 0, mine = 0;
        memcpy(&server, img->data + y * img->bytes_per_line + x * bpp, bpp);
        memcpy(&mine, &ours[y * bpl + x * bpp], bpp);
        if ((server & mask) != (mine & mask)) {
          ADD_FAILURE() << what << " pixel (" << x << "," << y << "): server " << std::hex << (server & mask)
                        << " ours " << (mine & mask);
          bad++;
        }
      }
    XDestroyImage(img);
  };

  std::vector<uint8_t> ours;
  for (int rop = 0; rop < 16; rop++) {
    for (const int fx : {0, 3}) {
      reset(ours);
      const uint32_t pixel = rng() & mask;
      XSetFunction(dpy_, gc, rop);
      XSetForeground(dpy_, gc, pixel);
      XFillRectangle(dpy_, pm, gc, fx, 2, kW - fx - 5, 15);
      Raster_ROPFillRect(ours.data(), bpl, bpp, pixel, rop, fx, 2, kW - fx - 5, 15);
      compare(ours, "fill rop " + std::to_string(rop) + " x " + std::to_string(fx));
    }
    for (const Move &m : kMoves) {
      reset(ours);
      XSetFunction(dpy_, gc, rop);
      XCopyArea(dpy_, pm, pm, gc, m.sx, m.sy, kCopyW, kCopyH, m.dx, m.dy);
      Raster_ROPCopyRect(ours.data(), bpl, bpp, m.sx, m.sy, rop, m.dx, m.dy, kCopyW, kCopyH);
      compare(ours, "copy rop " + std::to_string(rop) + " from " + std::to_string(m.sx) + "," +
                        std::to_string(m.sy) + " to " + std::to_string(m.dx) + "," + std::to_string(m.dy));
    }
  }
  XFreeGC(dpy_, gc);
  XFreePixmap(dpy_, pm);
  XSync(dpy_, False);
  EXPECT_EQ(XErrorsSeen, 0);
}

TEST_F(RasterXServerTest, Depth8OneBytePerPixel) { Check(8, 1); }
TEST_F(RasterXServerTest, Depth16TwoBytesPerPixel) { Check(16, 2); }
TEST_F(RasterXServerTest, Depth24FourBytesPerPixel) { Check(24, 4); }

}  // namespace
