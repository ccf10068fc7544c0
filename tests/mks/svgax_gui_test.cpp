// The SVGA X back end in this process against an Xvfb of its own: the guest frame buffer
// at the visual's format (8-bit pseudo colour, 16 and 24 bits true colour) put into the
// SVGA window through a shared-memory image or the plain image and read back with
// XGetImage; the shared-memory fallback when the X server cannot attach the segment; the
// draw queue, the GC cache and exposures; and FIFO commands drawn in the window and the
// frame buffer alike (an XOR exactly once), with a PNG of the window.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgaemulate.h"
#include "display/svgafifo.h"
#include "display/svgax.h"
#include "display/xinfo.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "mks/remote_fixture.h"

namespace {

using mkstest::Picture;
using mkstest::XServer;

constexpr int kW = 64, kH = 48;
constexpr uint64_t kFBBytes = 64 * 1024;
constexpr uint32_t kFIFOBytes = 4096;

bool noShm = true;
bool NoShm(void) { return noShm; }
int CaptureHint(const char *, int, bool *) { return 0; }
int CapturePost(MsgType, const char *, const char *) { return 0; }

// One guest pixel value at the frame buffer's format.
uint32_t Pattern(int x, int y, int bpp) {
  uint32_t v = (uint32_t)(x * 7 + y * 131) * 2654435761u;
  if (bpp == 8) return v >> 24;
  if (bpp == 16) return v >> 16;
  return v & 0xFFFFFF;
}

struct Screen {
  const char *spec;  // Xvfb screen
  int bpp;           // the frame buffer's bits per pixel that it gives
};

class SVGAXWindow : public ::testing::TestWithParam<Screen> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.Start(GetParam().spec, asUser)) << "no Xvfb";
    Poll_Init();
    MsgHookTable hooks;
    Msg_GetHooks(&saved);
    hooks = saved;
    hooks.hint = CaptureHint;
    hooks.hintLocal = CaptureHint;
    hooks.post = CapturePost;
    hooks.postLocal = CapturePost;
    Msg_SetHooks(&hooks);
    parent = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, kW, kH, 0, 0, 0);
    XMapWindow(x.display, parent);
    XSync(x.display, False);
    ASSERT_TRUE(XInfo_Open(x.name.c_str(), (uint32_t)parent, 0));
    SVGAUI_ResetForTest();
    memset(&state, 0, sizeof state);
    fb.assign(kFBBytes, 0);
    fifo.assign(kFIFOBytes / 4, 0);
    SVGAUIModule *m = SVGAUI_Module();
    m->fb = fb.data();
    m->fbSize = fb.size();
    m->fifo = fifo.data();
    m->fifoSize = kFIFOBytes;
    m->objects = static_cast<SVGAObject *>(calloc(SVGA_GUEST_OBJECTS, sizeof(SVGAObject)));
    m->internalObjects =
        static_cast<SVGAObject *>(calloc(SVGA_INTERNAL_OBJECTS, sizeof(SVGAObject)));
    SVGAUI_AttachState(&state);
    SVGAUIHooks ui = {};
    SVGACursorHooks cursor = {};
    SVGAFIFO_FillHooks(&ui, &cursor);
    SVGAUI_SetHooks(&ui);
    SVGACursor_SetHooks(&cursor);
    state.reg[SVGA_REG_ENABLE] = 1;
    state.reg[SVGA_REG_WIDTH] = state.reg[SVGA_REG_MAX_WIDTH] = kW;
    state.reg[SVGA_REG_HEIGHT] = state.reg[SVGA_REG_MAX_HEIGHT] = kH;
    state.reg[SVGA_REG_CAPABILITIES] = 0x3F;
    state.pixelMask = 0xFFFFFFFF;
    state.displayActive = 1;
    fifo[0] = 16;
    fifo[1] = kFIFOBytes;
    fifo[2] = fifo[3] = 16;
    SVGAX_SetNoShmSource(NoShm);
  }

  void TearDown() override {
    if (poweredOn) svgaxOps.powerOff(&state);
    for (uint32_t id = 0; id < SVGA_GUEST_OBJECTS; id++) SVGAEmulate_FreeHook(id, true);
    for (uint32_t id = 0; id < SVGA_INTERNAL_OBJECTS; id++) SVGAEmulate_FreeHook(id, false);
    SVGAUI_ResetForTest();
    SVGAUI_SetHooks(nullptr);
    SVGACursor_SetHooks(nullptr);
    SVGAX_SetNoShmSource(nullptr);
    XInfo_Close();
    Msg_SetHooks(&saved);
    Msg_Reset(false);
    x.Stop();
  }

  void PowerOn(bool shared) {
    noShm = !shared;
    ASSERT_TRUE(svgaxOps.init());
    ASSERT_TRUE(svgaxOps.powerOn(&state));
    poweredOn = true;
    SVGAUIModule *m = SVGAUI_Module();
    m->ops = svgaxOps;
    m->poweredOn = true;
    SVGAX_MapWindow(&state, true);
    // The map's exposure is handled before any test drawing.
    XInfo_PumpEvents();
  }

  uint8_t *FB() { return static_cast<uint8_t *>(SVGAUI_Module()->fb); }
  uint32_t BPL() { return state.reg[SVGA_REG_BYTES_PER_LINE]; }
  int Bpp() { return (int)state.reg[SVGA_REG_BITS_PER_PIXEL]; }

  uint32_t FBPixel(int px, int py) {
    uint32_t v = 0;
    memcpy(&v, FB() + (size_t)py * BPL() + (size_t)px * (Bpp() / 8), (size_t)Bpp() / 8);
    return v;
  }
  void SetFBPixel(int px, int py, uint32_t v) {
    memcpy(FB() + (size_t)py * BPL() + (size_t)px * (Bpp() / 8), &v, (size_t)Bpp() / 8);
  }
  void FillPattern() {
    for (int py = 0; py < kH; py++)
      for (int px = 0; px < kW; px++) SetFBPixel(px, py, Pattern(px, py, Bpp()));
  }

  // The window's pixel values as the server holds them.
  std::vector<uint32_t> WindowPixels() {
    XSync(XInfo_Get()->display, False);
    XImage *image =
        XGetImage(x.display, SVGAX_Window(), 0, 0, kW, kH, AllPlanes, ZPixmap);
    std::vector<uint32_t> v;
    if (image == nullptr) return v;
    for (int py = 0; py < kH; py++)
      for (int px = 0; px < kW; px++) v.push_back((uint32_t)XGetPixel(image, px, py));
    XDestroyImage(image);
    return v;
  }
  uint32_t DepthMask() {
    uint32_t d = state.reg[SVGA_REG_DEPTH];
    return d >= 32 ? 0xFFFFFFFFu : (1u << d) - 1;
  }
  // Every pixel of the window equals the frame buffer's; the first difference otherwise.
  std::string WindowMatchesFB() {
    std::vector<uint32_t> w = WindowPixels();
    if (w.size() != (size_t)kW * kH) return "no window image";
    for (int py = 0; py < kH; py++) {
      for (int px = 0; px < kW; px++) {
        if (w[(size_t)py * kW + px] != (FBPixel(px, py) & DepthMask())) {
          return "(" + std::to_string(px) + "," + std::to_string(py) + "): window " +
                 std::to_string(w[(size_t)py * kW + px]) + " frame buffer " +
                 std::to_string(FBPixel(px, py));
        }
      }
    }
    return "";
  }

  void Queue(const std::vector<uint32_t> &words) {
    for (uint32_t word : words) {
      fifo[fifo[2] / 4] = word;
      fifo[2] = fifo[2] + 4 == kFIFOBytes ? 16 : fifo[2] + 4;
    }
  }

  void WritePNG(const char *name) {
    Picture p = x.Capture(SVGAX_Window(), kW, kH);
    if (Bpp() != 32) {
      // The capture reads 24-bit true colour; other visuals go through their colours.
      XImage *image = XGetImage(x.display, SVGAX_Window(), 0, 0, kW, kH, AllPlanes, ZPixmap);
      XWindowAttributes a;
      XGetWindowAttributes(x.display, SVGAX_Window(), &a);
      p.width = kW, p.height = kH;
      p.rgb.assign((size_t)kW * kH * 3, 0);
      for (int py = 0; image && py < kH; py++) {
        for (int px = 0; px < kW; px++) {
          XColor c = {};
          c.pixel = XGetPixel(image, px, py);
          XQueryColor(x.display, a.colormap, &c);
          uint8_t *o = &p.rgb[((size_t)py * kW + px) * 3];
          o[0] = (uint8_t)(c.red >> 8), o[1] = (uint8_t)(c.green >> 8), o[2] = (uint8_t)(c.blue >> 8);
        }
      }
      if (image) XDestroyImage(image);
    }
    std::string path = std::string(HALVEX_BINARY_DIR) + "/tests/svgax_" + name + "_" +
                       std::to_string(Bpp()) + ".png";
    EXPECT_TRUE(mkstest::WritePNG(path, p)) << path;
  }

  XServer x;
  const char *asUser = nullptr;
  Window parent = None;
  SVGAState state;
  std::vector<uint8_t> fb;
  std::vector<uint32_t> fifo;
  bool poweredOn = false;
  MsgHookTable saved{};
};

TEST_P(SVGAXWindow, TakesTheVisualsFormatAndPutsTheFrameBufferThroughEitherImage) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared memory" : "plain image");
    PowerOn(shared);
    EXPECT_EQ(Bpp(), GetParam().bpp);
    EXPECT_EQ(SVGAX_SharedSegments(), shared ? 1 : 0);
    EXPECT_EQ(FB() == fb.data(), !shared) << "the shared segments are the frame buffer";
    const XVisualInfo &v = XInfo_Get()->visual;
    if (v.c_class == PseudoColor) {
      EXPECT_EQ(state.reg[SVGA_REG_PSEUDOCOLOR], 1u);
      EXPECT_EQ(state.reg[SVGA_REG_RED_MASK], (1u << v.bits_per_rgb) - 1);
      for (int i = 0; i < 256; i++) {
        state.palette[i] = {(uint16_t)i, (uint16_t)(255 - i), (uint16_t)((i * 3) & 0xFF)};
      }
      svgaxOps.updateColormap(&state);
      XWindowAttributes a;
      XSync(XInfo_Get()->display, False);
      XGetWindowAttributes(x.display, SVGAX_Window(), &a);
      XColor c = {};
      c.pixel = 200;
      XQueryColor(x.display, a.colormap, &c);
      // 8-bit components scaled to 16 bits: 0xFF is 0xFFFF.
      EXPECT_EQ(c.red, 200 * 0x101);
      EXPECT_EQ(c.green, 55 * 0x101);
    } else {
      EXPECT_EQ(state.reg[SVGA_REG_RED_MASK], (uint32_t)v.red_mask);
      EXPECT_EQ(state.reg[SVGA_REG_BLUE_MASK], (uint32_t)v.blue_mask);
    }
    FillPattern();
    EXPECT_TRUE(svgaxOps.update(&state, 0, 0, kW, kH));
    svgaxOps.syncFB(&state);
    EXPECT_EQ(WindowMatchesFB(), "");
    if (shared) {
      // The QEL process attaches the same segment through the key file and writes the
      // guest's pixels there; an update shows them.
      char *path = SVGAUI_GetShmPath();
      ASSERT_NE(path, nullptr);
      int id = shmget(ftok(path, 0), 0, 0);
      free(path);
      ASSERT_GE(id, 0);
      auto *other = static_cast<uint8_t *>(shmat(id, nullptr, 0));
      ASSERT_NE(other, (void *)-1);
      memset(other + (size_t)10 * BPL(), 0x5A, BPL());
      shmdt(other);
      svgaxOps.update(&state, 0, 10, kW, 11);
      svgaxOps.syncFB(&state);
      EXPECT_EQ(WindowMatchesFB(), "");
      EXPECT_EQ(FBPixel(3, 10), Bpp() == 8 ? 0x5Au : Bpp() == 16 ? 0x5A5Au : 0x5A5A5A5Au);
    }
    WritePNG(shared ? "shared" : "plain");
    svgaxOps.powerOff(&state);
    poweredOn = false;
    EXPECT_EQ(SVGAUI_Module()->shmPath, nullptr);
    SVGAUI_Module()->fb = fb.data();
    SVGAUI_Module()->fbSize = fb.size();
  }
}

TEST_P(SVGAXWindow, UpdatesAreCutToTheGuestScreenAndHostileOriginsPutNothing) {
  PowerOn(false);
  FillPattern();
  svgaxOps.update(&state, 0, 0, kW, kH);
  std::vector<uint32_t> before = WindowPixels();
  // Past the screen is cut; an empty rectangle after cutting still answers true.
  SetFBPixel(kW - 1, 0, 0);
  EXPECT_TRUE(svgaxOps.update(&state, kW - 1, -5, kW + 1000, 1));
  EXPECT_TRUE(svgaxOps.update(&state, kW + 10, 0, kW + 20, 5));
  EXPECT_EQ(WindowMatchesFB(), "");
  // An origin that the QEL process wrote outside the image puts nothing at all.
  state.originX = 30000;
  SetFBPixel(0, 0, Pattern(0, 0, Bpp()) ^ 1);
  EXPECT_TRUE(svgaxOps.update(&state, 0, 0, kW, kH));
  state.originX = -1;
  EXPECT_TRUE(svgaxOps.update(&state, 0, 0, kW, kH));
  EXPECT_EQ(WindowPixels()[0], Pattern(0, 0, Bpp()));
  state.originX = 0;
  (void)before;
}

TEST_P(SVGAXWindow, FIFOCommandsDrawTheWindowAndTheFrameBufferAlikeWithXOROnce) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared memory" : "plain image");
    PowerOn(shared);
    FillPattern();
    svgaxOps.update(&state, 0, 0, kW, kH);  // the put stays queued: XOR must wait for it
    const uint32_t colour = Bpp() == 8 ? 0xA5 : Bpp() == 16 ? 0xA5A5 : 0xA5A5A5;
    // X fills and copies, an XOR fill, then a bitmap fill that the emulation draws.
    Queue({SVGA_CMD_RECT_FILL, colour, 2, 2, 10, 6});
    Queue({SVGA_CMD_RECT_COPY, 0, 0, 40, 30, 12, 8});
    Queue({SVGA_CMD_RECT_ROP_FILL, colour, 20, 10, 16, 16, GXxor});
    Queue({SVGA_CMD_DEFINE_BITMAP, 7, 8, 8, 0xF0, 0x0F, 0xF0, 0x0F,
           0xF0, 0x0F, 0xF0, 0x0F});  // rows of bytes, first pixel in the top bit
    Queue({SVGA_CMD_RECT_BITMAP_FILL, 7, 4, 36, 16, 8, colour, 0});
    const SVGAXCounters before = *SVGAX_Counters();
    EXPECT_EQ(SVGAUIProcessFIFO(&state), 5);
    svgaxOps.syncFB(&state);
    EXPECT_EQ(SVGAX_Counters()->fills, before.fills + 2) << "fill and XOR fill by X";
    EXPECT_EQ(SVGAX_Counters()->copies, before.copies + 1) << "the copy by X";
    EXPECT_EQ(fifo[3], fifo[2]) << "the ring is consumed";
    EXPECT_EQ(WindowMatchesFB(), "");
    EXPECT_EQ(FBPixel(25, 15), Pattern(25, 15, Bpp()) ^ colour);
    EXPECT_EQ(FBPixel(3, 3), colour);
    // The pattern is aligned to the screen: (8, 36) is the bitmap's column 0 of row 4.
    EXPECT_EQ(FBPixel(8, 36), colour);
    EXPECT_EQ(FBPixel(12, 36), 0u);
    EXPECT_EQ(FBPixel(12, 37), colour);
    WritePNG(shared ? "fifo_shared" : "fifo_plain");
    svgaxOps.powerOff(&state);
    poweredOn = false;
    SVGAUI_Module()->fb = fb.data();
    SVGAUI_Module()->fbSize = fb.size();
    fifo[2] = fifo[3] = 16;
  }
}

INSTANTIATE_TEST_SUITE_P(Visuals, SVGAXWindow,
                         ::testing::Values(Screen{"320x240x8", 8}, Screen{"320x240x16", 16},
                                           Screen{"320x240x24", 32}),
                         [](const auto &info) { return std::to_string(info.param.bpp) + "bpp"; });

// --- One 24-bit server for the rest ---

class SVGAXQueue : public SVGAXWindow {};

// Draw-queue entries, byte for byte.
struct QueueWriter {
  std::vector<uint8_t> bytes;
  void U32(size_t at, uint32_t v) { memcpy(&bytes[at], &v, 4); }
  void I16(size_t at, int32_t v) {
    int16_t s = (int16_t)v;
    memcpy(&bytes[at], &s, 2);
  }
  size_t Entry(uint32_t type, uint32_t size) {
    size_t at = bytes.size();
    bytes.resize(at + size, 0);
    U32(at, size);
    U32(at + 4, type);
    return at;
  }
  void Rect(size_t at, int x1, int y1, int x2, int y2) {
    I16(at + 8, x1), I16(at + 10, y1), I16(at + 12, x2), I16(at + 14, y2);
  }
  void Clips(size_t at, std::initializer_list<std::array<int, 4>> rects) {
    U32(at + 4, (uint32_t)rects.size());
    size_t r = at + 8;
    for (auto &c : rects) {
      I16(r, c[0]), I16(r + 2, c[1]), I16(r + 4, c[2]), I16(r + 6, c[3]);
      r += 8;
    }
  }
  void Into(SVGAState *s) {
    ASSERT_LE(bytes.size(), sizeof s->drawQueue);
    memcpy(s->drawQueue, bytes.data(), bytes.size());
    s->drawQueueLength = (uint32_t)bytes.size();
  }
};

TEST_P(SVGAXQueue, FillsAndCopiesRunInOrderWithTheirClipsAndEmptyTheQueue) {
  PowerOn(true);
  FillPattern();
  svgaxOps.update(&state, 0, 0, kW, kH);
  std::vector<uint32_t> start = WindowPixels();
  QueueWriter q;
  // A copy of (0,0)-(8,8) to (30,30), then a fill of (0,0)-(20,20) clipped to two
  // rectangles (the fill overwrites the copy's source afterwards, so order shows).
  size_t c = q.Entry(0, 24 + 8);
  q.Rect(c, 30, 30, 38, 38);
  q.I16(c + 16, 0), q.I16(c + 18, 0);
  q.U32(c + 20, 4);  // GXcopy
  size_t f = q.Entry(1, 32 + 8 + 16);
  q.Rect(f, 0, 0, 20, 20);
  q.U32(f + 16, 0x123456);
  q.U32(f + 28, 4);
  q.Clips(f + 32, {{{0, 0, 4, 4}}, {{10, 10, 12, 20}}});
  q.Into(&state);
  svgaxOps.processQueue(&state);
  EXPECT_EQ(state.drawQueueLength, 0u);
  std::vector<uint32_t> w = WindowPixels();
  auto at = [&](const std::vector<uint32_t> &v, int px, int py) { return v[(size_t)py * kW + px]; };
  EXPECT_EQ(at(w, 35, 35), at(start, 5, 5)) << "the copy read the source before the fill";
  EXPECT_EQ(at(w, 2, 2), 0x123456u);
  EXPECT_EQ(at(w, 11, 19), 0x123456u);
  EXPECT_EQ(at(w, 6, 6), at(start, 6, 6)) << "outside the clips";
  EXPECT_EQ(at(w, 12, 12), at(start, 12, 12)) << "x2 of a clip is exclusive";

  // Hostile entries: a clip count past the entry and an entry past the length end the
  // entry or the walk, without drawing.
  QueueWriter bad;
  size_t b = bad.Entry(1, 40);
  bad.Rect(b, 0, 0, 64, 48);
  bad.U32(b + 16, 0xFFFFFF);
  bad.U32(b + 28, 4);
  bad.U32(b + 36, 1000);  // clip count
  size_t b2 = bad.Entry(1, 40);
  bad.Rect(b2, 0, 0, 64, 48);
  bad.U32(b2 + 28, 4);
  bad.U32(b2, 4000);  // size past the queue
  bad.Into(&state);
  svgaxOps.processQueue(&state);
  EXPECT_EQ(state.drawQueueLength, 0u);
  EXPECT_EQ(WindowPixels(), w);
}

TEST_P(SVGAXQueue, TheGCCacheKeepsFourAndEvictsTheLeastRecentlyUsed) {
  PowerOn(false);
  auto fill = [&](uint32_t colour) { svgaxOps.rectFill(&state, colour, 0, 0, 4, 4); };
  const SVGAXCounters &n = *SVGAX_Counters();
  for (uint32_t c : {1, 2, 3, 4}) fill(c);
  EXPECT_EQ(n.gcsCreated, 4u);
  EXPECT_EQ(n.gcChanges, 4u);
  fill(1);  // a hit renews 1
  EXPECT_EQ(n.gcChanges, 4u);
  fill(5);  // evicts 2, the least recently used
  EXPECT_EQ(n.gcsCreated, 4u);
  EXPECT_EQ(n.gcChanges, 5u);
  fill(1);
  fill(3);
  EXPECT_EQ(n.gcChanges, 5u);
  fill(2);
  EXPECT_EQ(n.gcChanges, 6u);
  EXPECT_EQ(WindowPixels()[0], 2u);
}

TEST_P(SVGAXQueue, ALongPathGoesOutAsPolylinesOf99PointsSharingTheirEnds) {
  PowerOn(false);
  QueueWriter q;
  const uint32_t points = 230;  // as many as the queue holds
  size_t p = q.Entry(3, 56 + 8 + 16 + 8 + points * 4);
  q.U32(p + 8, 0xFF00FF);
  q.U32(p + 32, 1);
  q.U32(p + 48, 4);
  q.U32(p + 52, 64);  // path data after the empty clip list
  q.U32(p + 64 + 4, 1);  // one segment
  q.U32(p + 80, 0);      // no flags
  q.U32(p + 84, points);
  for (uint32_t i = 0; i < points; i++) {
    q.I16(p + 88 + i * 4, (int)(i % 60));
    q.I16(p + 90 + i * 4, (int)(i / 60) * 10);
  }
  q.Into(&state);
  svgaxOps.processQueue(&state);
  EXPECT_EQ(SVGAX_Counters()->lines, 3u) << "99, 99 and 34 points";
  EXPECT_EQ(WindowPixels()[(size_t)10 * kW + 5], 0xFF00FFu) << "a point of the second polyline";
}

void ExposeHandler(XEvent *event) { SVGAX_Expose(SVGAUI_Module()->state, event); }

TEST_P(SVGAXQueue, AfterAnExposeQueuedCopiesRedrawTheirDestinationsFromTheFrameBuffer) {
  PowerOn(false);
  XInfo_StartEvents(ExposeHandler);
  FillPattern();
  svgaxOps.update(&state, 0, 0, kW, kH);
  for (bool exposeFirst : {false, true}) {
    SCOPED_TRACE(exposeFirst ? "exposed" : "not exposed");
    // The window's source area differs from the frame buffer's destination area.
    QueueWriter q;
    for (int i = 0; i < 2; i++) {
      size_t c = q.Entry(0, 32);
      q.Rect(c, 40, 30 + i * 8, 48, 38 + i * 8);
      q.U32(c + 20, 4);  // source (0, 0)
    }
    if (exposeFirst) {
      // The server sends the exposure; the first copy's event pump takes it in.
      XUnmapWindow(x.display, SVGAX_Window());
      XMapWindow(x.display, SVGAX_Window());
      XSync(x.display, False);
    }
    q.Into(&state);
    svgaxOps.processQueue(&state);
    std::vector<uint32_t> w = WindowPixels();
    const uint32_t second = w[(size_t)40 * kW + 42];
    if (exposeFirst) {
      EXPECT_EQ(second, FBPixel(42, 40)) << "the second copy was redrawn from memory";
    } else {
      EXPECT_EQ(second, FBPixel(2, 2)) << "the second copy copied the window";
    }
    svgaxOps.update(&state, 0, 0, kW, kH);
  }
  XInfo_StopEvents();
}

TEST_P(SVGAXQueue, TheBypassCursorIsTheANDThenTheXORImageOverTheWindow) {
  PowerOn(false);
  FillPattern();
  svgaxOps.update(&state, 0, 0, kW, kH);
  std::vector<uint32_t> start = WindowPixels();
  // 8 x 8: the AND mask (depth 1) clears the left half, the XOR mask (screen depth) puts a
  // colour over the top half.
  std::vector<uint32_t> andMask(8, 0x0F), xorMask(64, 0);
  for (int i = 0; i < 32; i++) xorMask[i] = 0x00FF00;
  svgaxOps.defineCursor(&state, 1, 0, 0, 8, 8, andMask.data(), 1, xorMask.data(), 32);
  // Drawn from image column 2, row 1, at (20, 20), 6 x 7.
  svgaxOps.displayCursorBypass(&state, 20, 20, 6, 7, 2, 1);
  std::vector<uint32_t> w = WindowPixels();
  auto at = [&](const std::vector<uint32_t> &v, int px, int py) { return v[(size_t)py * kW + px]; };
  EXPECT_EQ(at(w, 20, 20), 0x00FF00u) << "image (2, 1): cleared, then the colour";
  EXPECT_EQ(at(w, 23, 20), at(start, 23, 20) ^ 0x00FF00u) << "image (5, 1): kept, then XOR";
  EXPECT_EQ(at(w, 20, 24), 0u) << "image (2, 5): cleared, no colour";
  EXPECT_EQ(at(w, 23, 24), at(start, 23, 24)) << "image (5, 5): untouched";
  EXPECT_EQ(at(w, 26, 20), at(start, 26, 20)) << "outside the width asked";
  // An image rectangle past the cursor's images draws nothing.
  svgaxOps.displayCursorBypass(&state, 0, 0, 8, 8, 4, 4);
  EXPECT_EQ(at(WindowPixels(), 0, 0), at(start, 0, 0));
}

TEST_P(SVGAXQueue, AGeometryChangeRemakesTheImagesWithinTheMaximum) {
  PowerOn(true);
  const uint32_t max = state.reg[SVGA_REG_FB_MAX_SIZE];
  ASSERT_GT(max, 0u);
  EXPECT_FALSE(svgaxOps.changeFBGeometry(&state, 32, 24, max + 4096, 128)) << "beyond the maximum";
  EXPECT_FALSE(svgaxOps.changeFBGeometry(&state, 32, 24, 4096, 64)) << "lines too short";
  EXPECT_TRUE(svgaxOps.changeFBGeometry(&state, 32, 24, 32 * 24 * 4, 128));
  EXPECT_EQ(state.reg[SVGA_REG_MAX_WIDTH], 32u);
  EXPECT_EQ(state.reg[SVGA_REG_MAX_HEIGHT], 24u);
  EXPECT_EQ(state.imageRemade, 1);
  EXPECT_EQ(SVGAX_SharedSegments(), 1);
  state.reg[SVGA_REG_WIDTH] = 32;
  state.reg[SVGA_REG_HEIGHT] = 24;
  for (int py = 0; py < 24; py++)
    for (int px = 0; px < 32; px++) SetFBPixel(px, py, Pattern(px, py, 32));
  svgaxOps.update(&state, 0, 0, 32, 24);
  svgaxOps.syncFB(&state);
  EXPECT_EQ(WindowPixels()[(size_t)23 * kW + 31], Pattern(31, 23, 32));
  // Between UnmapMemory and the next images nothing is put.
  svgaxOps.unmapMemory(&state);
  const uint64_t puts = SVGAX_Counters()->puts;
  EXPECT_TRUE(svgaxOps.update(&state, 0, 0, 32, 24));
  EXPECT_EQ(SVGAX_Counters()->puts, puts);
}

INSTANTIATE_TEST_SUITE_P(TrueColor, SVGAXQueue, ::testing::Values(Screen{"320x240x24", 32}),
                         [](const auto &) { return std::string("24bit"); });

// An X server that runs as another user cannot attach our segment (mode 0700): the
// back end falls back to the plain image and leaves no segment behind.
class SVGAXNoAttach : public SVGAXWindow {
 protected:
  void SetUp() override {
    asUser = "nobody";
    SVGAXWindow::SetUp();
  }
};

TEST_P(SVGAXNoAttach, AFailedAttachFallsBackToThePlainImage) {
  if (getuid() != 0) GTEST_SKIP() << "the server runs as another user only when we are root";
  PowerOn(true);
  EXPECT_EQ(SVGAX_SharedSegments(), 0);
  EXPECT_EQ(FB(), fb.data());
  EXPECT_EQ(SVGAUI_Module()->shmPath, nullptr) << "no key file without a shared frame buffer";
  FillPattern();
  svgaxOps.update(&state, 0, 0, kW, kH);
  EXPECT_EQ(WindowMatchesFB(), "");
}

INSTANTIATE_TEST_SUITE_P(OtherUser, SVGAXNoAttach, ::testing::Values(Screen{"320x240x24", 32}),
                         [](const auto &) { return std::string("24bit"); });

TEST(SVGAXColorScale, MapsComponentsIntoTheMask) {
  struct Case {
    int bits;
    uint32_t mask, in, out;
  } cases[] = {
      {8, 0xFFFF, 0xFF, 0xFFFF}, {8, 0xFFFF, 0x80, 0x8080}, {8, 0xF800, 0xFF, 0xF800},
      {8, 0xF800, 0x7F, 0x7800}, {8, 0x1F, 0xFF, 0x1F},     {4, 0xFFFF, 0xF, 0xFFFF},
      {8, 0xFF0000, 0x12, 0x120000},
  };
  for (const Case &c : cases) {
    SVGAXColorScale s;
    SVGAX_MakeColorScale(&s, c.bits, c.mask);
    EXPECT_EQ(SVGAX_ScaleColor(&s, c.in), c.out) << c.bits << " bits into " << std::hex << c.mask;
  }
  SVGAXColorScale s;
  SVGAX_MakeColorScale(&s, 8, 0xFFFF);
  EXPECT_EQ(s.multiplier, 0x101u);
  SVGAX_MakeColorScale(&s, 8, 0xF800);
  EXPECT_EQ(s.multiplier, 256u);
  EXPECT_EQ(s.shift, 0);
}

}  // namespace
