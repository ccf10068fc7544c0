// The command FIFO behind the real front end and memory back end, with a stand-in viewer
// on the server hooks: every command at 8, 16 and 32 bits per pixel against a per-pixel
// model, the rectangles the viewer is told of against the pixels that changed, the ring's
// wrap, a guest that stops half-way and goes on, and hostile ring contents.
#include "display/svgafifo.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgaemulate.h"
#include "display/svgamem.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "svga_logfile.h"
#include "svgafifo_fixture.h"

namespace {

using fifotest::Box;
using fifotest::Image;
using fifotest::TheViewer;

// A 60 x 40 picture in a 64 x 48 frame: the columns and lines past the picture must never
// change.
constexpr int kFrameWidth = 64, kFrameHeight = 48, kWidth = 60, kHeight = 40;
// Ring offsets are bytes from the start of the FIFO memory, and the words before this offset hold
// min, max, next command and stop. The first word a guest can queue therefore sits at
// ring[kRingStart / 4].
constexpr uint32_t kRingStart = SVGA_FIFO_REGISTERS_BYTES;

struct alignas(8) StateBlock {
  SVGAState state;
};

// Lives outside the fixture because the lookup in kConfig captures nothing and can reach
// namespace-scope data alone. SetUpFrame fills it before it powers the front end on.
std::map<std::string, int32_t> config;
const SVGARemoteConfigSource kConfig = {
    [](const char *key, int32_t def) {
      // A key that is not in the map falls back to the caller's default, so a setting the tests do
      // not list behaves as if the user had left it out. Boolean settings take their default in
      // the same way.
      auto it = config.find(key);
      return it != config.end() ? it->second : def;
    },
    [](const char *, bool def) { return def; },
};

// Fixture that plays both the guest and the screen. A test queues words in ring, lets Step run a
// pass, draws what it expects into model with plain per-pixel code, and has ExpectFrame compare
// fb, the viewer's copy and the reported rectangles. SetUpFrame must come first, since until then
// s is null and fb and ring are empty.
class FIFOTest : public testing::Test {
 protected:
  // Opens the log and nothing else. The frame is left to the test, because pixel size and ring
  // size differ from test to test and the case tables need a new frame for each row.
  void SetUp() override {
    // The log module keeps writing into a file it opened once: every test gets its own.
    static int tests = 0;
    log.Open(("svgafifo" + std::to_string(tests++)).c_str());
  }
  // May run several times in one test as long as Down comes between two calls. A failed ASSERT in
  // here returns from this helper and does not end the calling test.
  void SetUpFrame(int bpp, uint32_t fifoBytes = 16384) {
    // Set before anything can fail, so that TearDown still powers off and removes the hooks when
    // an ASSERT further down leaves early.
    up = true;
    Poll_Init();  // power-on registers the front end's poll
    Msg_Reset(false);
    SVGAUI_ResetForTest();
    config = {{"RemoteDisplay.depth", bpp},       {"RemoteDisplay.bpp", bpp},
              {"RemoteDisplay.width", kWidth},     {"RemoteDisplay.height", kHeight},
              {"RemoteDisplay.maxWidth", kFrameWidth}, {"RemoteDisplay.maxHeight", kFrameHeight}};
    SVGARemote_SetConfigSource(&kConfig);
    SVGARemote_SetServerHooks(&fifotest::ViewerHooks());
    SVGARemote_Register();
    SVGAUIHooks ui = {};
    SVGACursorHooks cursor = {};
    SVGAFIFO_FillHooks(&ui, &cursor);
    SVGAUI_SetHooks(&ui);
    SVGACursor_SetHooks(&cursor);
    block = std::make_unique<StateBlock>();
    memset(block.get(), 0, sizeof *block);
    // s points into block and follows it to each new frame. Register values and flags that an
    // earlier case changed, such as a narrowed pixelMask, are gone with the old block.
    s = &block->state;
    s->reg[SVGA_REG_ENABLE] = 1;
    s->displayActive = 1;
    s->reg[SVGA_REG_CAPABILITIES] = 0x3F;
    P = bpp / 8;
    // Shifting a 32-bit value by 32 is undefined in C++, so the full mask is written out for
    // 4-byte pixels. The shift serves the others: 8 bits give 0xFF and 16 bits give 0xFFFF.
    s->pixelMask = P == 4 ? 0xFFFFFFFFu : (1u << bpp) - 1;
    // Room for 4 bytes a pixel at every depth: 64 x 48 x 4 = 12288 bytes, of which an 8-bit frame
    // uses the first 3072. The unused tail is compared with the model too, so a write past the
    // frame's last line shows up.
    fb.assign((size_t)kFrameWidth * kFrameHeight * 4, 0);
    ring.assign(fifoBytes / 4, 0);
    SVGAUIModule *m = SVGAUI_Module();
    SVGAUI_AttachState(s);
    // The module gets raw pointers into the two vectors. Neither fb nor ring may be resized
    // between here and Down, or the device would go on using freed memory.
    m->fb = fb.data();
    m->fbSize = fb.size();
    m->fifo = ring.data();
    m->fifoSize = fifoBytes;
    SVGAUI_PowerOn();
    ASSERT_TRUE(m->poweredOn);
    // The model below uses the same pitch, kFrameWidth * P. If the device chose another one, each
    // later comparison would fail for a reason that has nothing to do with the command under test.
    ASSERT_EQ(s->reg[SVGA_REG_BYTES_PER_LINE], (uint32_t)(kFrameWidth * P));
    SetRing(kRingStart, fifoBytes, kRingStart);
    // Every byte 0x40-0x7F, different between neighbours: the colours the tests draw have
    // bit 7 set, so a pixel drawn is a pixel changed.
    model = Image{kWidth, kHeight, P, kFrameWidth * P, {}};
    model.bytes.assign(fb.size(), 0);
    // The multipliers make neighbours differ, so a copy that is off by one pixel or one line is
    // noticed. At 8 bits the pixel at (0, 0) is 0x40, the one to its right 0x47 and the one below
    // it 0x4D.
    for (int y = 0; y < kFrameHeight; y++)
      for (int x = 0; x < kFrameWidth; x++)
        for (int k = 0; k < P; k++)
          model.bytes[(size_t)y * model.bpl + x * P + k] =
              (uint8_t)(0x40 | ((x * (7 + k) + y * (13 + 2 * k)) & 0x3F));
    memcpy(fb.data(), model.bytes.data(), fb.size());
    // The viewer starts with the same picture as the frame. From here on its copy can stay equal
    // to fb only if it is told of the changes.
    TheViewer().Reset(model);
  }
  void TearDown() override {
    // The log is closed last, so that lines written while powering off still have a file to go to.
    // Down does nothing when the test has already called it.
    Down();
    log.Close();
  }
  // Powers off and forgets the frame (a table of cases sets up one frame per case).
  void Down() {
    if (!up) return;
    up = false;
    // Power-off comes first, while the hooks and the configuration are still in place for whatever
    // it calls. They are taken away after that, and the poll, which SetUpFrame started first, ends
    // last.
    SVGAUI_PowerOff();
    SVGAUI_ResetForTest();
    SVGAUI_SetHooks(nullptr);
    SVGACursor_SetHooks(nullptr);
    SVGARemote_SetServerHooks(nullptr);
    SVGARemote_SetConfigSource(nullptr);
    SVGAOps_Register(SVGA_BACKEND_REMOTE, nullptr);
    Poll_Exit();
  }

  void SetRing(uint32_t min, uint32_t max, uint32_t at) {
    // Order of the ring's four registers: min, max, next command, stop. The guest moves next
    // command and the device moves stop; giving both the same value makes the ring empty.
    ring[0] = min;
    ring[1] = max;
    ring[2] = at;
    ring[3] = at;
  }
  uint32_t Next() const { return ring[2]; }
  uint32_t Stop() const { return ring[3]; }
  // Words the guest may still queue: the ring keeps one word free so that full and empty
  // differ.
  uint32_t Room() const {
    uint32_t words = (ring[1] - ring[0]) / 4;
    // The ring's size is added before stop is subtracted, so the unsigned sum does not go below
    // zero once next command has wrapped. With min 16, max 56, next 20 and stop 44 it is (20 + 40
    // - 44) % 40 = 16 bytes, or 4 words, which leaves room for 10 - 1 - 4 = 5.
    uint32_t queued = (ring[2] + ring[1] - ring[0] - ring[3]) % (ring[1] - ring[0]) / 4;
    return words - 1 - queued;
  }
  // The guest queues words at next command, wrapping from max to min.
  void Queue(const std::vector<uint32_t> &words) {
    // There is no check against Room. Queuing more than that would overwrite words not yet read,
    // or bring next command round to stop so that a full ring looks empty.
    for (uint32_t w : words) {
      ring[Next() / 4] = w;
      // Max is one past the last word, so next command goes back to min instead of ever resting on
      // max.
      ring[2] = Next() + 4 == ring[1] ? ring[0] : Next() + 4;
    }
  }
  // One front-end update, which makes one pass over the FIFO. Nothing that was queued is executed
  // before this is called.
  void Step() { SVGAUIUpdate(false); }
  void Run(const std::vector<uint32_t> &words) {
    Queue(words);
    Step();
  }
  // A colour of the screen's size with bit 7 set in every byte.
  uint32_t Colour(uint32_t v) const { return (0x80808080u | (v * 0x01030507u)) & model.Mask(); }

  // The frame equals the model byte for byte, the viewer's copy equals the frame, every
  // changed pixel was reported and, when exact, every reported pixel changed.
  void ExpectFrame(const Image &before, bool exact) {
    // Compared inside EXPECT_TRUE, not with EXPECT_EQ, so that a failure prints one sentence and
    // not the contents of two frames. The caller must have applied the command to model already.
    EXPECT_TRUE(fb == model.bytes) << "the frame differs from the model";
    EXPECT_TRUE(TheViewer().image.bytes == fb) << "the viewer's picture differs from the frame";
    std::vector<bool> reported((size_t)kWidth * kHeight, false);
    for (const Box &b : TheViewer().reported) {
      EXPECT_TRUE(b.x >= 0 && b.y >= 0 && b.x + b.w <= kWidth && b.y + b.h <= kHeight)
          << "reported " << b.x << "," << b.y << " " << b.w << "x" << b.h;
      // The EXPECT above does not stop the test, so the box is clamped here to keep the index into
      // reported in range. The bounds are 64 bits wide so that a nonsensical box cannot overflow
      // them.
      for (int64_t y = std::max<int64_t>(b.y, 0); y < std::min<int64_t>(b.y + b.h, kHeight); y++)
        for (int64_t x = std::max<int64_t>(b.x, 0); x < std::min<int64_t>(b.x + b.w, kWidth); x++)
          reported[y * kWidth + x] = true;
    }
    size_t changed = 0, missed = 0, extra = 0;
    for (int y = 0; y < kHeight; y++)
      for (int x = 0; x < kWidth; x++) {
        // Judged by the value before and after, not by what was drawn. A pixel painted with the
        // colour it already had counts as unchanged, which is why commands that can do so are run
        // with exact off.
        bool c = before.Get(x, y) != model.Get(x, y);
        changed += c;
        missed += c && !reported[y * kWidth + x];
        extra += !c && reported[y * kWidth + x];
      }
    EXPECT_EQ(missed, 0u) << "changed pixels not reported";
    if (exact) {
      // Without this a command that drew and reported nothing at all would pass, provided the
      // model's function did nothing either.
      EXPECT_GT(changed, 0u);
      EXPECT_EQ(extra, 0u) << "reported pixels that did not change";
    }
  }
  // Reads the whole log again on each call and counts plain substrings. The table tests write all
  // their cases into one file, so they compare with the count taken just before the command.
  int CountInLog(const std::string &text) {
    std::string t = log.Text();
    int n = 0;
    for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) n++;
    return n;
  }

  // Commands that make objects, with the model's view of them.
  std::vector<uint8_t> bitmapBits;  // rows of RowBytes(w, 1) bytes
  int bitmapW = 0, bitmapH = 0;
  std::vector<uint32_t> DefineBitmap(uint32_t id, int w, int h) {
    bitmapW = w, bitmapH = h;
    // Rows are padded to whole 32-bit words: 8 pixels take 4 bytes, and so do 9 or 12.
    const size_t row = SVGAEmulate_RowBytes(w, 1);
    bitmapBits.assign(row * h, 0);
    // Bytes run 11, 48, 85 and so on. As 37 is odd, a value does not come back within 256 bytes,
    // so a row or byte taken from the wrong place is noticed. The padding gets values as well, and
    // would show if it were drawn.
    for (size_t i = 0; i < bitmapBits.size(); i++) bitmapBits[i] = (uint8_t)(i * 37 + 11);
    // Builds the words without queuing them, so that a test can send them whole, in pieces or cut
    // into scanlines. Four header words come before the data, a number that ScanlineBitmap and the
    // continued-define test rely on.
    std::vector<uint32_t> words = {SVGA_CMD_DEFINE_BITMAP, id, (uint32_t)w, (uint32_t)h};
    for (uint32_t v : fifotest::Words(bitmapBits)) words.push_back(v);
    return words;
  }
  bool Bit(int64_t u, int64_t v) const {
    const size_t row = SVGAEmulate_RowBytes(bitmapW, 1);
    // The leftmost pixel is the highest bit of its byte. Column 10 is in byte 1, at bit 7 - 2 = 5.
    return (bitmapBits[v * row + u / 8] >> (7 - u % 8)) & 1;
  }
  std::vector<uint8_t> pixmapBits;
  int pixmapW = 0, pixmapH = 0;
  std::vector<uint32_t> DefinePixmap(uint32_t id, int w, int h) {
    pixmapW = w, pixmapH = h;
    const size_t row = SVGAEmulate_RowBytes(w, 8 * P);
    pixmapBits.assign(row * h, 0);
    for (int v = 0; v < h; v++)
      for (int u = 0; u < w; u++) {
        // Pattern colours have bit 7 set in each byte and the background has it clear. Copy, XOR
        // and OR therefore all change each pixel they touch, which lets the pixmap cases demand
        // exact reports.
        uint32_t px = Colour(u * 5 + v * 11 + 1);
        memcpy(&pixmapBits[v * row + u * P], &px, P);
      }
    // Five header words here, one more than for a bitmap, because a pixmap carries its depth.
    // ScanlinePixmap skips the same five.
    std::vector<uint32_t> words = {SVGA_CMD_DEFINE_PIXMAP, id, (uint32_t)w, (uint32_t)h,
                                   (uint32_t)(8 * P)};
    for (uint32_t v : fifotest::Words(pixmapBits)) words.push_back(v);
    return words;
  }
  uint32_t PixmapPixel(int64_t u, int64_t v) const {
    // Cleared first because the copy fills just P bytes; at 8 and 16 bits the upper ones must be
    // zero for the comparison with the model.
    uint32_t px = 0;
    memcpy(&px, &pixmapBits[v * SVGAEmulate_RowBytes(pixmapW, 8 * P) + u * P], P);
    return px;
  }
  Box BitmapTile(uint32_t rop, uint32_t fg, uint32_t bg, int64_t sx, int64_t sy, Box d) {
    // Set bits take fg and clear bits bg. (sx, sy) is the pattern position that falls on d's top
    // left corner: a fill passes the corner's own coordinates, while a copy passes the source
    // position from the command.
    return fifotest::ModelTile(
        model, rop, bitmapW, bitmapH, [&](int64_t u, int64_t v) { return Bit(u, v) ? fg : bg; },
        sx, sy, d);
  }
  Box PixmapTile(uint32_t rop, int64_t sx, int64_t sy, Box d) {
    return fifotest::ModelTile(model, rop, pixmapW, pixmapH,
                               [&](int64_t u, int64_t v) { return PixmapPixel(u, v); }, sx, sy, d);
  }

  // An 8 x 6 cursor with hot spot (2, 3): AND mask of depth 1, XOR mask at screen depth.
  static constexpr int kCursorW = 8, kCursorH = 6, kHotX = 2, kHotY = 3;
  std::vector<uint32_t> DefineCursor(uint32_t id) {
    std::vector<uint8_t> andBits(SVGAEmulate_RowBytes(kCursorW, 1) * kCursorH);
    // A row is 8 pixels, so its first byte holds the whole mask and the other three are padding.
    // The rows differ (0xC3, 0xD2 and so on), which gives away a mask drawn from the wrong line.
    for (int v = 0; v < kCursorH; v++) andBits[v * 4] = (uint8_t)(0xC3 ^ (v * 0x11));
    std::vector<uint8_t> xorBits(SVGAEmulate_RowBytes(kCursorW, 8 * P) * kCursorH);
    for (size_t i = 0; i < xorBits.size(); i++) xorBits[i] = (uint8_t)(i * 29 + 3);
    // Kept for ModelCursor, which has to draw from the same masks that the command carries.
    cursorAnd = andBits;
    cursorXor = xorBits;
    std::vector<uint32_t> words = {SVGA_CMD_DEFINE_CURSOR, id, kHotX, kHotY, kCursorW, kCursorH,
                                   1, (uint32_t)(8 * P)};
    for (uint32_t v : fifotest::Words(andBits)) words.push_back(v);
    for (uint32_t v : fifotest::Words(xorBits)) words.push_back(v);
    return words;
  }
  // The model draws the cursor with its hot spot at (x, y).
  void ModelCursor(int x, int y) {
    for (int v = 0; v < kCursorH; v++)
      for (int u = 0; u < kCursorW; u++) {
        // The position names the hot spot, not the corner. A cursor at (20, 15) has its top left
        // pixel at (18, 12).
        int px = x - kHotX + u, py = y - kHotY + v;
        if (px < 0 || py < 0 || px >= kWidth || py >= kHeight) continue;
        // One mask bit is widened to a whole pixel. A set bit keeps the screen pixel, which the
        // XOR mask then flips in places; a clear bit drops it, so that the XOR value itself is
        // shown.
        uint32_t a = (cursorAnd[v * 4 + u / 8] >> (7 - u % 8)) & 1 ? model.Mask() : 0;
        uint32_t xr = 0;
        memcpy(&xr, &cursorXor[v * SVGAEmulate_RowBytes(kCursorW, 8 * P) + u * P], P);
        model.Put(px, py, (model.Get(px, py) & a) ^ xr);
      }
  }
  std::vector<uint8_t> cursorAnd, cursorXor;

  svgatest::LogFile log;
  // True between SetUpFrame and Down. It keeps Down from tearing the same frame down twice.
  bool up = false;
  std::unique_ptr<StateBlock> block;
  SVGAState *s = nullptr;
  int P = 4;
  std::vector<uint8_t> fb;
  std::vector<uint32_t> ring;
  // The picture as it ought to be, in the same layout as fb. Tests draw into it by hand after the
  // device has run.
  Image model;
};

// --- Every command at every pixel size ---

class FIFOCommandTest : public FIFOTest, public testing::WithParamInterface<int> {};

// One row of the command table. The functions take the fixture as an argument and capture nothing,
// so the same table serves each pixel size.
struct CommandCase {
  const char *name;
  // Objects and state the command needs, run through the FIFO before the picture is taken.
  std::function<void(FIFOTest &)> setup;
  // Queues the command (and writes what the guest writes into the frame itself).
  std::function<void(FIFOTest &)> command;
  // The model's view of the command.
  std::function<void(FIFOTest &)> apply;
  // Every reported pixel changes (false where a command reports more than it changes,
  // like a cursor move or a mask that leaves pixels as they were).
  bool exact;
  // Text that must appear exactly once more after the command than before it, or null when the log
  // is not looked at.
  const char *logLine;
  // Set for cursor cases, where apply draws on the picture as it was before setup. The cursor that
  // setup put up is thereby expected to be gone from its old place.
  bool fromBare = false;
};

// The fixture's protected members, for the case table.
struct Access : FIFOTest {
  using FIFOTest::BitmapTile;
  using FIFOTest::Colour;
  using FIFOTest::DefineBitmap;
  using FIFOTest::DefineCursor;
  using FIFOTest::DefinePixmap;
  using FIFOTest::fb;
  using FIFOTest::model;
  using FIFOTest::ModelCursor;
  using FIFOTest::P;
  using FIFOTest::PixmapTile;
  using FIFOTest::Queue;
  using FIFOTest::s;
};
Access &A(FIFOTest &t) { return static_cast<Access &>(t); }
// Negative coordinates travel as two's complement words: U(-10) is 0xFFFFFFF6.
uint32_t U(int v) { return (uint32_t)v; }

void ScanlineBitmap(FIFOTest &t, uint32_t id, int w, int h) {
  // The whole define is built but not queued. It supplies the rows to cut up and leaves bitmapBits
  // set for the model.
  std::vector<uint32_t> whole = A(t).DefineBitmap(id, w, h);
  const size_t rowWords = SVGAEmulate_RowBytes(w, 1) / 4;
  for (int line = 0; line < h; line++) {
    std::vector<uint32_t> cmd = {SVGA_CMD_DEFINE_BITMAP_SCANLINE, id, U(w), U(h), U(line)};
    cmd.insert(cmd.end(), whole.begin() + 4 + line * rowWords,
               whole.begin() + 4 + (line + 1) * rowWords);
    A(t).Queue(cmd);
  }
}

void ScanlinePixmap(FIFOTest &t, uint32_t id, int w, int h) {
  std::vector<uint32_t> whole = A(t).DefinePixmap(id, w, h);
  const uint32_t depth = 8 * A(t).P;
  const size_t rowWords = SVGAEmulate_RowBytes(w, depth) / 4;
  for (int line = 0; line < h; line++) {
    std::vector<uint32_t> cmd = {SVGA_CMD_DEFINE_PIXMAP_SCANLINE, id, U(w), U(h), depth,
                                 U(line)};
    // Like the bitmap version but with five header words to skip. A row of the 4-pixel-wide table
    // case is 1, 2 or 4 words at 8, 16 and 32 bits.
    cmd.insert(cmd.end(), whole.begin() + 5 + line * rowWords,
               whole.begin() + 5 + (line + 1) * rowWords);
    A(t).Queue(cmd);
  }
}

const std::vector<CommandCase> &Cases() {
  static const std::vector<CommandCase> cases = {
      {"update after the guest wrote the frame", nullptr,
       [](FIFOTest &t) {
         // Written straight into the frame, as a guest does that draws by itself. The device
         // learns of the change from the update alone, so the viewer's copy stays behind until
         // that command runs.
         for (int y = 6; y < 13; y++)
           for (int x = 5; x < 15; x++) {
             uint32_t px = A(t).Colour(x + y);
             memcpy(&A(t).fb[(size_t)y * A(t).model.bpl + x * A(t).P], &px, A(t).P);
           }
         A(t).Queue({SVGA_CMD_UPDATE, 5, 6, 10, 7});
       },
       [](FIFOTest &t) {
         for (int y = 6; y < 13; y++)
           for (int x = 5; x < 15; x++) A(t).model.Put(x, y, A(t).Colour(x + y));
       },
       true, nullptr},
      {"fill", nullptr,
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_RECT_FILL, A(t).Colour(1), 3, 4, 20, 10}); },
       [](FIFOTest &t) { fifotest::ModelFill(A(t).model, 3, A(t).Colour(1), {3, 4, 20, 10}); },
       true, nullptr},
      {"fill cut at the left and bottom", nullptr,
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_RECT_FILL, A(t).Colour(2), U(-10), 30, 25, 30}); },
       [](FIFOTest &t) { fifotest::ModelFill(A(t).model, 3, A(t).Colour(2), {-10, 30, 25, 30}); },
       true, nullptr},
      {"fill colour masked to the pixel", nullptr,
       [](FIFOTest &t) {
         // Narrower than the pixel on purpose, with a colour of all ones. The fill must come out
         // as 0x00FF00FF at 32 bits and 0x00FF at 16, not as the raw word from the ring.
         A(t).s->pixelMask = A(t).model.Mask() & 0x00FF00FFu;
         A(t).Queue({SVGA_CMD_RECT_FILL, 0xFFFFFFFFu, 1, 1, 7, 7});
       },
       [](FIFOTest &t) {
         fifotest::ModelFill(A(t).model, 3, A(t).model.Mask() & 0x00FF00FFu, {1, 1, 7, 7});
       },
       true, nullptr},
      {"copy down and right over itself", nullptr,
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_RECT_COPY, 10, 10, 15, 13, 20, 12}); },
       [](FIFOTest &t) { fifotest::ModelCopy(A(t).model, 3, 10, 10, {15, 13, 20, 12}); }, true,
       nullptr},
      {"copy from left of the screen", nullptr,
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_RECT_COPY, U(-4), 2, 30, 20, 10, 8}); },
       [](FIFOTest &t) { fifotest::ModelCopy(A(t).model, 3, -4, 2, {30, 20, 10, 8}); }, true,
       nullptr},
      {"xor fill", nullptr,
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_RECT_ROP_FILL, A(t).Colour(3), 2, 2, 30, 30, 6}); },
       [](FIFOTest &t) { fifotest::ModelFill(A(t).model, 6, A(t).Colour(3), {2, 2, 30, 30}); },
       true, nullptr},
      {"invert past the right edge", nullptr,
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_RECT_ROP_FILL, 0, 40, 0, 30, 50, 10}); },
       [](FIFOTest &t) { fifotest::ModelFill(A(t).model, 10, 0, {40, 0, 30, 50}); }, true,
       nullptr},
      {"copy inverted", nullptr,
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_RECT_ROP_COPY, 0, 0, 7, 9, 25, 20, 12}); },
       [](FIFOTest &t) { fifotest::ModelCopy(A(t).model, 12, 0, 0, {7, 9, 25, 20}); }, true,
       nullptr},
      {"xor copy to the left on the same rows", nullptr,
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_RECT_ROP_COPY, 10, 5, 7, 5, 30, 10, 6}); },
       [](FIFOTest &t) { fifotest::ModelCopy(A(t).model, 6, 10, 5, {7, 5, 30, 10}); }, true,
       nullptr},
      {"bitmap fill starts the pattern at the screen's origin",
       [](FIFOTest &t) { A(t).Queue(A(t).DefineBitmap(7, 8, 8)); },
       [](FIFOTest &t) {
         // A fill carries no source position, so pixel (3, 5) shows pattern pixel (3, 5), and the
         // second repeat of the 8-pixel pattern starts at x = 8, not at x = 11.
         A(t).Queue({SVGA_CMD_RECT_BITMAP_FILL, 7, 3, 5, 16, 16, A(t).Colour(4), A(t).Colour(5)});
       },
       [](FIFOTest &t) {
         A(t).BitmapTile(3, A(t).Colour(4), A(t).Colour(5), 3, 5, {3, 5, 16, 16});
       },
       true, nullptr},
      {"bitmap copy cut at the left keeps its phase",
       [](FIFOTest &t) { A(t).Queue(A(t).DefineBitmap(7, 12, 5)); },
       [](FIFOTest &t) {
         // The source starts at column 3 and two columns fall off the left edge, so screen column
         // 0 must show pattern column 5. Cutting the rectangle without moving the source would
         // show column 3 there.
         A(t).Queue({SVGA_CMD_RECT_BITMAP_COPY, 7, 3, 1, U(-2), 4, 20, 9, A(t).Colour(6),
                     A(t).Colour(7)});
       },
       [](FIFOTest &t) {
         A(t).BitmapTile(3, A(t).Colour(6), A(t).Colour(7), 3, 1, {-2, 4, 20, 9});
       },
       true, nullptr},
      {"xor bitmap fill", [](FIFOTest &t) { A(t).Queue(A(t).DefineBitmap(9, 5, 7)); },
       [](FIFOTest &t) {
         A(t).Queue({SVGA_CMD_RECT_ROP_BITMAP_FILL, 9, 20, 10, 33, 17, A(t).Colour(8),
                     A(t).Colour(9), 6});
       },
       [](FIFOTest &t) {
         A(t).BitmapTile(6, A(t).Colour(8), A(t).Colour(9), 20, 10, {20, 10, 33, 17});
       },
       true, nullptr},
      {"or bitmap copy", [](FIFOTest &t) { A(t).Queue(A(t).DefineBitmap(9, 16, 3)); },
       [](FIFOTest &t) {
         // OR still changes each pixel here, because both colours have bit 7 set and the
         // background has it clear. The case can therefore ask for an exact report.
         A(t).Queue({SVGA_CMD_RECT_ROP_BITMAP_COPY, 9, 5, 2, 1, 30, 40, 8, A(t).Colour(10),
                     A(t).Colour(11), 7});
       },
       [](FIFOTest &t) {
         A(t).BitmapTile(7, A(t).Colour(10), A(t).Colour(11), 5, 2, {1, 30, 40, 8});
       },
       true, nullptr},
      {"pixmap fill", [](FIFOTest &t) { A(t).Queue(A(t).DefinePixmap(11, 5, 3)); },
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_RECT_PIXMAP_FILL, 11, 4, 7, 23, 11}); },
       [](FIFOTest &t) { A(t).PixmapTile(3, 4, 7, {4, 7, 23, 11}); }, true, nullptr},
      {"pixmap copy cut at the top", [](FIFOTest &t) { A(t).Queue(A(t).DefinePixmap(11, 6, 4)); },
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_RECT_PIXMAP_COPY, 11, 2, 1, 9, U(-3), 17, 12}); },
       [](FIFOTest &t) { A(t).PixmapTile(3, 2, 1, {9, -3, 17, 12}); }, true, nullptr},
      {"xor pixmap fill", [](FIFOTest &t) { A(t).Queue(A(t).DefinePixmap(12, 3, 3)); },
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_RECT_ROP_PIXMAP_FILL, 12, 0, 0, 60, 40, 6}); },
       [](FIFOTest &t) { A(t).PixmapTile(6, 0, 0, {0, 0, 60, 40}); }, true, nullptr},
      {"or pixmap copy", [](FIFOTest &t) { A(t).Queue(A(t).DefinePixmap(12, 7, 2)); },
       [](FIFOTest &t) {
         // The rectangle runs to (70, 50), past both far edges, so a 10 x 10 part of it is seen.
         A(t).Queue({SVGA_CMD_RECT_ROP_PIXMAP_COPY, 12, 6, 1, 50, 30, 20, 20, 7});
       },
       [](FIFOTest &t) { A(t).PixmapTile(7, 6, 1, {50, 30, 20, 20}); }, true, nullptr},
      {"bitmap defined a scanline at a time", [](FIFOTest &t) { ScanlineBitmap(t, 13, 9, 6); },
       [](FIFOTest &t) {
         A(t).Queue({SVGA_CMD_RECT_BITMAP_FILL, 13, 0, 0, 30, 30, A(t).Colour(12),
                     A(t).Colour(13)});
       },
       [](FIFOTest &t) {
         A(t).BitmapTile(3, A(t).Colour(12), A(t).Colour(13), 0, 0, {0, 0, 30, 30});
       },
       true, nullptr},
      {"pixmap defined a scanline at a time", [](FIFOTest &t) { ScanlinePixmap(t, 14, 4, 5); },
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_RECT_PIXMAP_FILL, 14, 10, 10, 30, 20}); },
       [](FIFOTest &t) { A(t).PixmapTile(3, 10, 10, {10, 10, 30, 20}); }, true, nullptr},
      {"cursor shown", [](FIFOTest &t) {
         A(t).Queue(A(t).DefineCursor(3));
         A(t).Queue({SVGA_CMD_MOVE_CURSOR, 20, 15});
       },
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_DISPLAY_CURSOR, 3, 1}); },
       [](FIFOTest &t) { A(t).ModelCursor(20, 15); }, false, nullptr, true},
      {"cursor moved off the corner", [](FIFOTest &t) {
         // The command then asks for (-5, 5000) while the model draws at (0, 39), since the
         // position is held inside the picture. With the corner at (-2, 36), 6 x 4 pixels of the
         // cursor remain in view.
         A(t).Queue(A(t).DefineCursor(3));
         A(t).Queue({SVGA_CMD_MOVE_CURSOR, 20, 15});
         A(t).Queue({SVGA_CMD_DISPLAY_CURSOR, 3, 1});
       },
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_MOVE_CURSOR, U(-5), 5000}); },
       [](FIFOTest &t) { A(t).ModelCursor(0, 39); }, false, nullptr, true},
      {"cursor hidden", [](FIFOTest &t) {
         A(t).Queue(A(t).DefineCursor(3));
         // The corner lands at (56, -2), so the cursor is cut at the top and on the right. Hiding
         // it must put back exactly the part that was drawn. With no apply function, the expected
         // picture is the bare one.
         A(t).Queue({SVGA_CMD_MOVE_CURSOR, 58, 1});
         A(t).Queue({SVGA_CMD_DISPLAY_CURSOR, 3, 1});
       },
       [](FIFOTest &t) { A(t).Queue({SVGA_CMD_DISPLAY_CURSOR, 3, 0}); }, nullptr, false, nullptr,
       true},
      {"freed bitmap draws nothing", [](FIFOTest &t) { A(t).Queue(A(t).DefineBitmap(7, 8, 8)); },
       [](FIFOTest &t) {
         // The free and the fill run in one pass, so the object must be gone at once for the next
         // command. The model stays as it was, and the refusal is looked for in the log.
         A(t).Queue({SVGA_CMD_FREE_OBJECT, 7});
         A(t).Queue({SVGA_CMD_RECT_BITMAP_FILL, 7, 0, 0, 10, 10, A(t).Colour(1), A(t).Colour(2)});
       },
       nullptr, false, "SVGAEmulate_RectBitmapCopy: Object not of bitmap type"},
  };
  return cases;
}

TEST_P(FIFOCommandTest, EveryCommandMatchesTheModelAndReportsWhatChanged) {
  for (const CommandCase &c : Cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets a new frame, ring and state, so objects or a cursor left by one case cannot
    // help or harm the next.
    SetUpFrame(GetParam());
    const Image bare = model;
    if (c.setup) {
      c.setup(*this);
      Step();
      // Stops the test here, because words left over from the set-up would run together with the
      // command and blur what it did.
      ASSERT_EQ(Stop(), Next()) << "the set-up was not consumed";
      // What the set-up drew (a cursor) is part of the picture the command starts from.
      model.bytes.assign(fb.begin(), fb.end());
      ASSERT_TRUE(TheViewer().image.bytes == fb);
    }
    // What the set-up reported is dropped, so the rectangles checked at the end come from the
    // command alone.
    TheViewer().reported.clear();
    const Image before = model;
    const int logged = c.logLine ? CountInLog(c.logLine) : 0;
    c.command(*this);
    Step();
    EXPECT_EQ(Stop(), Next()) << "the command was not consumed";
    // A cursor is modelled on the picture without any cursor.
    if (c.fromBare) model = bare;
    if (c.apply) c.apply(*this);
    if (c.logLine) EXPECT_EQ(CountInLog(c.logLine), logged + 1) << log.Text();
    ExpectFrame(before, c.exact);
    // Must run before the next SetUpFrame, which registers the poll, the hooks and the back end
    // again.
    Down();
  }
}

INSTANTIATE_TEST_SUITE_P(PixelSizes, FIFOCommandTest, testing::Values(8, 16, 32),
                         [](const testing::TestParamInfo<int> &i) {
                           return std::to_string(i.param) + "bpp";
                         });

// --- The ring ---

TEST_F(FIFOTest, CommandsThatWrapFromTheEndToMinAreReadWhole) {
  SetUpFrame(32, kRingStart + 4 * 10);  // a ring of 10 words
  // Starts at word 7 of 10, so a six-word fill takes words 7, 8 and 9 and then 0, 1 and 2. That
  // leaves stop at word 3, and the seven-word command after it ends exactly on max.
  SetRing(kRingStart, kRingStart + 40, kRingStart + 4 * 7);
  const Image before = model;
  Run({SVGA_CMD_RECT_FILL, Colour(1), 1, 1, 5, 5});  // 3 words before max, 3 after min
  EXPECT_EQ(Stop(), kRingStart + 4 * 3);
  Run({SVGA_CMD_RECT_ROP_FILL, Colour(2), 4, 2, 9, 3, 6});  // ends on max: next is min
  EXPECT_EQ(Next(), kRingStart);
  EXPECT_EQ(Stop(), kRingStart);
  fifotest::ModelFill(model, 3, Colour(1), {1, 1, 5, 5});
  fifotest::ModelFill(model, 6, Colour(2), {4, 2, 9, 3});
  ExpectFrame(before, true);
}

TEST_F(FIFOTest, ACommandHalfQueuedWaitsWholeForALaterPass) {
  SetUpFrame(16);
  const Image before = model;
  const std::vector<uint32_t> fill = {SVGA_CMD_RECT_FILL, Colour(3), 2, 3, 4, 5};
  // Three of the six words. The device can see that it is a fill but has no size for it yet, so it
  // must leave stop alone and draw nothing.
  Run({fill.begin(), fill.begin() + 3});
  EXPECT_EQ(Stop(), kRingStart) << "stop moved past a command not yet queued";
  EXPECT_TRUE(fb == model.bytes);
  Run({fill.begin() + 3, fill.end()});
  EXPECT_EQ(Stop(), Next());
  fifotest::ModelFill(model, 3, Colour(3), {2, 3, 4, 5});
  ExpectFrame(before, true);

  // A define that fits the pass's buffer (128 x 64: 256 words) waits the same way.
  const std::vector<uint32_t> define = DefineBitmap(4, 128, 64);
  Run({define.begin(), define.begin() + 100});
  // All 100 words, 400 bytes, are still in the ring. The flag below shows that the command is
  // waiting there and was not taken in parts.
  EXPECT_EQ(Stop(), Next() - 400);
  EXPECT_EQ(s->cmdContinued, 0);
  Run({define.begin() + 100, define.end()});
  EXPECT_EQ(Stop(), Next());
  EXPECT_NE(SVGAEmulate_Image(4, true, SVGA_OBJECT_BITMAP), nullptr);
}

TEST_F(FIFOTest, ALargeDefineContinuesOverPassesAsTheGuestStopsAndGoesOn) {
  // The define is 4 + 8192 words and the ring takes 1023 at a time, so it needs nine passes. It
  // could not wait in the ring as a whole, which forces the device to keep the data itself.
  SetUpFrame(32, kRingStart + 4 * 1024);  // far smaller than the bitmap's 8192 data words
  const std::vector<uint32_t> define = DefineBitmap(5, 1024, 256);
  size_t sent = 0;
  int passes = 0;
  while (sent < define.size()) {
    const size_t n = std::min<size_t>(Room(), define.size() - sent);
    Run({define.begin() + sent, define.begin() + sent + n});
    sent += n;
    passes++;
    ASSERT_EQ(Stop(), Next()) << "every word taken is given back to the guest";
    if (sent < define.size()) {
      ASSERT_EQ(s->cmdContinued, 1);
      // The four header words are not counted as data. After the first pass 1023 words are sent
      // and 1019 read.
      ASSERT_EQ(s->continued.cmdWordsRead, sent - 4);
      ASSERT_EQ(s->continued.cmdWords, 8192u);
    }
  }
  EXPECT_GT(passes, 8);
  EXPECT_EQ(s->cmdContinued, 0);
  EXPECT_EQ(SVGAUI_Module()->cmdData, nullptr) << "the continued command's buffer outlived it";
  const Image before = model;
  // Reads rows 200 to 239 of 256, data that arrived in the later passes. Words stored at the wrong
  // place after a pause would change the picture.
  Run({SVGA_CMD_RECT_BITMAP_COPY, 5, 500, 200, 0, 0, 60, 40, Colour(1), Colour(2)});
  BitmapTile(3, Colour(1), Colour(2), 500, 200, {0, 0, 60, 40});
  ExpectFrame(before, true);
}

TEST_F(FIFOTest, UpdatesReachTheServerBeforeALaterCopyAndMergeBeyondFifteen) {
  SetUpFrame(32);
  Queue({SVGA_CMD_UPDATE, 0, 0, 4, 4});
  Queue({SVGA_CMD_UPDATE, 10, 10, 4, 4});
  Queue({SVGA_CMD_RECT_COPY, 0, 0, 30, 20, 5, 5});
  Step();
  std::string calls;
  for (const std::string &c : TheViewer().calls) calls += c + " ";
  // The copy reads pixels the guest wrote itself, so the server has to know them first. Both
  // updates go out and are flushed before the copy, although all three commands came in one pass.
  EXPECT_EQ(calls, "dirty dirty flush copy ");

  TheViewer().reported.clear();
  // A sixteenth disjoint rectangle makes the list its bounding box.
  for (int i = 0; i < 16; i++) Queue({SVGA_CMD_UPDATE, U(3 * i), U(2 * i), 1, 1});
  Step();
  // The last rectangle is the pixel at (45, 30), so the box round all sixteen runs from (0, 0) and
  // is 46 x 31.
  ASSERT_EQ(TheViewer().reported.size(), 1u);
  const Box b = TheViewer().reported[0];
  EXPECT_EQ(std::vector<int64_t>({b.x, b.y, b.w, b.h}), std::vector<int64_t>({0, 0, 46, 31}));
}

TEST_F(FIFOTest, ACommandWithoutItsCapabilityIsRefusedAndThePassGoesOn) {
  SetUpFrame(32);
  s->reg[SVGA_REG_CAPABILITIES] = 0x6b;  // no raster operations
  const Image before = model;
  Queue({SVGA_CMD_RECT_ROP_FILL, Colour(1), 0, 0, 10, 10, 6});
  Queue({SVGA_CMD_RECT_FILL, Colour(2), 20, 20, 5, 5});
  Step();
  EXPECT_EQ(CountInLog("SVGA not capable - cmd 13 (SVGA_CMD_RECT_ROP_FILL)"), 1);
  // The refused command's arguments are skipped with it. If they were not, the fill behind it
  // would be read from the wrong word.
  EXPECT_EQ(Stop(), Next());
  fifotest::ModelFill(model, 3, Colour(2), {20, 20, 5, 5});
  ExpectFrame(before, true);
}

// --- Hostile ring contents ---

struct HostileCase {
  const char *name;
  // May write the ring's registers or the device's state directly as well as queue commands.
  std::function<void(FIFOTest &)> act;
  // Logged exactly once; NULL for a rectangle wholly off the frame, which guests draw in
  // normal use (a window moved off the screen) and which is cut away without a word.
  const char *logLine;
  // What the guest does to make the ring usable again (nothing: it still is).
  std::function<void(FIFOTest &)> fix;
  bool frameUsable = true;  // false where the case breaks the mode itself
};

struct HostileAccess : FIFOTest {
  using FIFOTest::Colour;
  using FIFOTest::DefineCursor;
  using FIFOTest::Queue;
  using FIFOTest::ring;
  using FIFOTest::s;
  using FIFOTest::SetRing;
};
HostileAccess &H(FIFOTest &t) { return static_cast<HostileAccess &>(t); }

void Continued(FIFOTest &t, uint32_t cmd, uint32_t width, uint32_t height, uint32_t words) {
  // Sets the state as it would be after a pass that had taken the header and none of the data. No
  // buffer is made here, so a case that wants one calls SVGAUI_AllocFIFOData first.
  SVGAState *s = H(t).s;
  s->cmdContinued = 1;
  s->continued.cmdID = cmd;
  s->continued.cmdObjectID = 3;
  s->continued.cmdWidth = width;
  s->continued.cmdHeight = height;
  s->continued.cmdDepth = 1;
  s->continued.cmdAndDepth = 1;
  s->continued.cmdWords = words;
  s->continued.cmdWordsRead = 0;
}

// Puts back all four registers, whichever one the case spoiled. The size must be the default one
// of SetUpFrame, which the hostile cases use.
void FixRing(FIFOTest &t) { H(t).SetRing(kRingStart, 16384, kRingStart); }

const std::vector<HostileCase> &HostileCases() {
  static const std::vector<HostileCase> cases = {
      {"fill wholly right of the frame",
       [](FIFOTest &t) { H(t).Queue({SVGA_CMD_RECT_FILL, 1, 1000, 0, 5, 5}); }, nullptr, nullptr},
      {"copy from wholly above the frame",
       [](FIFOTest &t) { H(t).Queue({SVGA_CMD_RECT_COPY, 0, U(-500), 0, 0, 10, 10}); }, nullptr,
       nullptr},
      {"update wholly below the frame",
       [](FIFOTest &t) { H(t).Queue({SVGA_CMD_UPDATE, 0, 4000, 10, 10}); }, nullptr, nullptr},
      {"command id 22", [](FIFOTest &t) { H(t).Queue({22}); },
       "SVGA Unknown command 0x16 in FIFO", nullptr},
      {"command id 0xffffffff", [](FIFOTest &t) { H(t).Queue({0xFFFFFFFFu}); },
       "SVGA Unknown command 0xffffffff in FIFO", nullptr},
      {"command id 0", [](FIFOTest &t) { H(t).Queue({0}); }, "SVGA Unknown command 0x0 in FIFO",
       nullptr},
      {"fill whose right edge wraps",
       [](FIFOTest &t) { H(t).Queue({SVGA_CMD_RECT_FILL, 1, 0x7FFFFFF0u, 0, 0x20, 5}); },
       "rectangle 2147483632,0 32x5 wraps", nullptr},
      {"fill of negative width",
       [](FIFOTest &t) { H(t).Queue({SVGA_CMD_RECT_FILL, 1, 10, 10, U(-5), 5}); },
       "rectangle 10,10 -5x5 wraps", nullptr},
      {"copy whose source edge wraps",
       [](FIFOTest &t) { H(t).Queue({SVGA_CMD_RECT_COPY, 0x7FFFFFFFu, 0, 0, 0, 10, 10}); },
       "(SVGA_CMD_RECT_COPY): rectangle", nullptr},
      {"update of negative height",
       [](FIFOTest &t) { H(t).Queue({SVGA_CMD_UPDATE, 0, 0, 5, 0x80000000u}); },
       "(SVGA_CMD_UPDATE): rectangle 0,0 5x-2147483648 wraps", nullptr},
      {"bitmap of 0xffffffff squared",
       [](FIFOTest &t) {
         // No data follows. The size alone must be enough for a refusal, or the device would wait
         // for words that cannot come.
         H(t).Queue({SVGA_CMD_DEFINE_BITMAP, 1, 0xFFFFFFFFu, 0xFFFFFFFFu});
       },
       "SVGA SVGA_CMD_DEFINE_BITMAP of 4294967295x4294967295 at depth 1 refused", nullptr},
      {"pixmap beyond the object limit",
       [](FIFOTest &t) { H(t).Queue({SVGA_CMD_DEFINE_PIXMAP, 1, 32767, 32767, 32}); },
       "SVGA SVGA_CMD_DEFINE_PIXMAP of 32767x32767 at depth 32 refused", nullptr},
      {"pixmap at another depth is consumed and dropped",
       [](FIFOTest &t) {
         // Two rows of 2 x 16 bits are one word each. Both must be skipped although the pixmap is
         // dropped, or 0xAAAAAAAA would be taken for the next command.
         H(t).Queue({SVGA_CMD_DEFINE_PIXMAP, 1, 2, 2, 16, 0xAAAAAAAAu, 0xBBBBBBBBu});
       },
       "SVGA Pixmap depth not equal to screen depth", nullptr},
      {"cursor mask at depth 7",
       [](FIFOTest &t) { H(t).Queue({SVGA_CMD_DEFINE_CURSOR, 1, 0, 0, 1, 1, 7, 1, 0, 0}); },
       "Cursor AND mask depth not equal to screen depth", nullptr},
      {"bitmap fill of object 600",
       [](FIFOTest &t) {
         H(t).Queue({SVGA_CMD_RECT_BITMAP_FILL, 600, 0, 0, 5, 5, 1, 2});
       },
       "SVGA Drawing object ID out of range", nullptr},
      {"pixmap fill of an object never defined",
       [](FIFOTest &t) { H(t).Queue({SVGA_CMD_RECT_PIXMAP_FILL, 8, 0, 0, 5, 5}); },
       "SVGAEmulate_RectPixmapCopy: Object not of pixmap type", nullptr},
      {"raster op 99",
       [](FIFOTest &t) { H(t).Queue({SVGA_CMD_RECT_ROP_FILL, 1, 0, 0, 5, 5, 99}); },
       "SVGA raster op 99 of cmd 13", nullptr},
      {"cursor shown from object 500",
       [](FIFOTest &t) { H(t).Queue({SVGA_CMD_DISPLAY_CURSOR, 500, 1}); },
       "SVGA Drawing object ID out of range", nullptr},
      {"min inside the registers", [](FIFOTest &t) { H(t).ring[0] = 4; },
       "SVGA FIFO bounds min 4 max", FixRing},
      {"max past the region", [](FIFOTest &t) { H(t).ring[1] = 16388; },
       "max 16388 next", FixRing},
      {"next command not on a word", [](FIFOTest &t) { H(t).ring[2] = kRingStart + 6; },
       "next 22", FixRing},
      {"stop on max", [](FIFOTest &t) { H(t).ring[3] = 16384; }, "stop 16384 do not fit", FixRing},
      {"min above max",
       [](FIFOTest &t) {
         // Both values are whole words within the FIFO memory, so it is their order that must be
         // noticed.
         H(t).ring[0] = 8000;
         H(t).ring[1] = 4000;
       },
       "min 8000 max 4000", FixRing},
      {"continued command without its data",
       [](FIFOTest &t) { Continued(t, SVGA_CMD_DEFINE_BITMAP, 1024, 256, 8192); },
       "SVGA continued command 0x4 does not match its data", nullptr},
      {"continued command longer than its buffer",
       [](FIFOTest &t) {
         // The count of 8192 words is right for 1024 x 256 at depth 1, so the 64-byte buffer is
         // the one thing that does not fit.
         SVGAUI_AllocFIFOData(64);
         Continued(t, SVGA_CMD_DEFINE_BITMAP, 1024, 256, 8192);
       },
       "(0 of 8192 words, 64 bytes held)", nullptr},
      {"continued command whose count disagrees with its size",
       [](FIFOTest &t) {
         // Now the buffer, at 16384 words, is large enough for the 16000 claimed. What gives the
         // state away is the size, which makes 8192.
         SVGAUI_AllocFIFOData(65536);
         Continued(t, SVGA_CMD_DEFINE_BITMAP, 1024, 256, 16000);
       },
       "SVGA continued command 0x4 does not match its data", nullptr},
      {"continued command of another id",
       [](FIFOTest &t) { Continued(t, SVGA_CMD_RECT_FILL, 1, 1, 1); },
       "SVGA Unknown continued command 0x2 in FIFO", nullptr},
      {"save-under larger than what was saved",
       [](FIFOTest &t) {
         H(t).Queue(H(t).DefineCursor(3));
         H(t).Queue({SVGA_CMD_MOVE_CURSOR, 20, 15});
         H(t).Queue({SVGA_CMD_DISPLAY_CURSOR, 3, 1});
         // The cursor must really be on the screen before its saved rectangle is spoiled, so a
         // pass runs here. The move that follows then tries to restore an area far outside the
         // frame.
         SVGAUIUpdate(false);
         for (uint32_t &v : H(t).s->saveUnderRect) v = 1000;
         H(t).Queue({SVGA_CMD_MOVE_CURSOR, 30, 30});
       },
       "SVGAEmulate: saved cursor area 1000,1000 1000x1000 does not fit", nullptr},
      {"bytes per line shorter than a row",
       [](FIFOTest &t) {
         // A row of 60 pixels at 32 bits needs 240 bytes. The ring itself stays good, but no later
         // fill can be expected to draw, hence frameUsable is false.
         H(t).s->reg[SVGA_REG_BYTES_PER_LINE] = 8;
         H(t).Queue({SVGA_CMD_RECT_FILL, 1, 0, 0, 60, 40});
       },
       "does not fit the frame buffer", nullptr, false},
      {"40 bits per pixel",
       [](FIFOTest &t) {
         H(t).s->reg[SVGA_REG_BITS_PER_PIXEL] = 40;
         H(t).Queue({SVGA_CMD_RECT_FILL, 1, 0, 0, 60, 40});
       },
       "does not fit the frame buffer", nullptr, false},
  };
  return cases;
}

TEST_F(FIFOTest, HostileRingContentsAreSurvivedAndLoggedOnce) {
  for (const HostileCase &c : HostileCases()) {
    SCOPED_TRACE(c.name);
    SetUpFrame(32);
    // Compared with this copy and not with the model, because some cases may draw inside the
    // picture. The strip to the right of it and below it must stay as it was in each case.
    const std::vector<uint8_t> start = fb;
    const int logged = c.logLine ? CountInLog(c.logLine) : 0;
    c.act(*this);
    Step();
    Step();  // a ring that lies is looked at again, but not logged again
    if (c.logLine) {
      EXPECT_EQ(CountInLog(c.logLine), logged + 1) << log.Text();
    } else {
      EXPECT_TRUE(fb == start) << "a rectangle off the frame drew";
      EXPECT_TRUE(TheViewer().reported.empty()) << "a rectangle off the frame was reported";
    }
    // Nothing past the picture changed, whatever the guest asked.
    for (int y = 0; y < kFrameHeight; y++)
      for (int x = 0; x < kFrameWidth; x++)
        if (x >= kWidth || y >= kHeight)
          ASSERT_EQ(memcmp(&fb[(size_t)y * model.bpl + x * 4],
                           &start[(size_t)y * model.bpl + x * 4], 4),
                    0)
              << x << "," << y;
    if (c.fix) c.fix(*this);
    if (c.frameUsable) {
      // The ring goes on: the next command is executed.
      Run({SVGA_CMD_RECT_FILL, Colour(9), 59, 39, 1, 1});
      uint32_t px = 0;
      memcpy(&px, &fb[(size_t)39 * model.bpl + 59 * 4], 4);
      EXPECT_EQ(px, Colour(9));
      EXPECT_EQ(Stop(), Next());
    }
    Down();
  }
}

TEST_F(FIFOTest, ARingFullOfBadWordsLogsABoundedNumberOfLines) {
  SetUpFrame(32);
  // Each bad word is a command of its own, since an unknown one has no known length. Of the 100,
  // 32 are logged and 68 counted in the closing line.
  Queue(std::vector<uint32_t>(100, 0xBAD));
  Step();
  EXPECT_EQ(Stop(), Next());
  EXPECT_EQ(CountInLog("SVGA Unknown command 0xbad in FIFO"), 32);
  EXPECT_EQ(CountInLog("SVGA FIFO: 68 more bad commands in this pass not logged"), 1);
  // Lines of the emulation count as well: fills from an object that is not there.
  for (int i = 0; i < 40; i++) Queue({SVGA_CMD_RECT_PIXMAP_FILL, 8, 0, 0, 5, 5});
  // The allowance starts afresh with each pass: 32 of the 40 fills are logged and 8 counted,
  // although the pass before had used its share up.
  Step();
  EXPECT_EQ(CountInLog("SVGAEmulate_RectPixmapCopy: Object not of pixmap type"), 32);
  EXPECT_EQ(CountInLog("SVGA FIFO: 8 more bad commands in this pass not logged"), 1);
}

TEST_F(FIFOTest, InFullScreenTheBackEndDrawsAndUpdatesAreSkipped) {
  SetUpFrame(32);
  s->fullScreen = 1;
  Run({SVGA_CMD_UPDATE, 0, 0, 10, 10});
  Run({SVGA_CMD_RECT_FILL, Colour(1), 0, 0, 10, 10});
  EXPECT_EQ(Stop(), Next());
  std::string calls;
  for (const std::string &c : TheViewer().calls) calls += c + " ";
  // One call in all: the fill went to the server's own drawing hook, and no dirty rectangle was
  // sent for either command.
  EXPECT_EQ(calls, "fill ") << "an update reached the server in full screen";
  EXPECT_EQ(s->drawnSinceSync, 1);
  // The full-screen back end drew on the screen; the frame in memory is synced later.
  EXPECT_TRUE(fb == model.bytes);
}

TEST_F(FIFOTest, TheBypassCursorIsHiddenUnderDrawingAndShownAfter) {
  SetUpFrame(32);
  s->reg[SVGA_REG_CAPABILITIES] |= SVGA_CAP_CURSOR_BYPASS;
  s->cursorWidth = 8;
  s->cursorHeight = 8;
  s->reg[SVGA_REG_CURSOR_ID] = 2;
  s->reg[SVGA_REG_CURSOR_X] = 10;
  s->reg[SVGA_REG_CURSOR_Y] = 10;
  s->reg[SVGA_REG_CURSOR_ON] = 1;
  // The cursor is set up through the registers, not through FIFO commands, and has to be shown
  // once by hand so that the device has a rectangle to compare drawing with.
  SVGAUI_DisplayCursorBypass();
  ASSERT_EQ(s->bypassRectValid, 1);
  TheViewer().calls.clear();
  // A fill away from the cursor leaves it alone; one over it hides it first and shows it
  // again at the end of the pass.
  Run({SVGA_CMD_RECT_FILL, Colour(1), 40, 30, 5, 5});
  std::string calls;
  for (const std::string &c : TheViewer().calls) calls += c + " ";
  EXPECT_EQ(calls, "fill ");
  TheViewer().calls.clear();
  Run({SVGA_CMD_RECT_FILL, Colour(2), 12, 12, 5, 5});
  calls.clear();
  for (const std::string &c : TheViewer().calls) calls += c + " ";
  // The dirty call is the frame's own pixels going back over the cursor, ahead of the fill. The
  // bypass call puts the cursor up again once the drawing is done.
  EXPECT_EQ(calls, "dirty fill bypass ");
  EXPECT_EQ(s->cursorVisible, 1u);
  EXPECT_EQ(s->bypassRectValid, 1);
}

TEST_F(FIFOTest, ShowingTheCursorAlreadyShownDrawsNothing) {
  SetUpFrame(16);
  Queue(DefineCursor(3));
  Queue({SVGA_CMD_MOVE_CURSOR, 20, 15});
  Run({SVGA_CMD_DISPLAY_CURSOR, 3, 1});
  const std::vector<uint8_t> shown = fb;
  // Cleared after the first showing, so any call found below comes from the repeated command.
  TheViewer().calls.clear();
  Run({SVGA_CMD_DISPLAY_CURSOR, 3, 1});
  EXPECT_TRUE(TheViewer().calls.empty());
  EXPECT_TRUE(fb == shown);
}

TEST_F(FIFOTest, TheEmulationDrawsNothingAtAPixelSizeItCannotDraw) {
  SetUpFrame(32);
  s->reg[SVGA_REG_BITS_PER_PIXEL] = 40;
  // Called directly, because a fill sent through the ring is already turned down when the mode is
  // checked. Each of the two calls must do its own check, hence two lines in the log.
  SVGAEmulate_RectFill(s, false, 0xFFFFFFFFu, 0, 0, 10, 10);
  SVGAEmulate_RectROPCopy(s, false, 0, 0, 6, 5, 5, 10, 10);
  EXPECT_EQ(CountInLog("SVGAEmulate: Unsupported frame buffer depth"), 2);
  EXPECT_TRUE(fb == model.bytes);
}

TEST_F(FIFOTest, APassCountsWhatItExecuted) {
  SetUpFrame(32);
  // Called without Step, which discards the count. An empty ring counts nothing.
  EXPECT_EQ(SVGAUIProcessFIFO(s), 0) << "an empty ring";
  Queue({SVGA_CMD_RECT_FILL, Colour(1), 0, 0, 2, 2});
  Queue({22});                                      // not counted
  Queue({SVGA_CMD_FREE_OBJECT, 3});                 // not counted
  Queue({SVGA_CMD_RECT_FILL, Colour(1), 500, 0, 2, 2});  // counted, draws nothing
  Queue({SVGA_CMD_UPDATE, 0, 0, 2, 2});
  // Two fills and the update. The fill at x = 500 counts although it is cut away completely, so
  // the count tells of commands executed and not of pixels drawn.
  EXPECT_EQ(SVGAUIProcessFIFO(s), 3);
}

TEST_F(FIFOTest, ObjectsAreReusedWhenTheyFitAndTheCursorAnswersWhatToRedraw) {
  SetUpFrame(32);
  const std::vector<uint32_t> bits(6, 0x11223344u);
  ASSERT_TRUE(SVGAEmulate_DefinePixmap(s, 11, true, 3, 2, 32, bits.data()));
  const SVGAImage *first = SVGAEmulate_Image(11, true, SVGA_OBJECT_PIXMAP);
  ASSERT_NE(first, nullptr);
  const uint8_t *storage = first->bits;
  // Same size and depth, but no bits. The storage must stay where it is and keep its contents,
  // whose first byte is the low byte of 0x11223344.
  ASSERT_TRUE(SVGAEmulate_DefinePixmap(s, 11, true, 3, 2, 32, nullptr));
  EXPECT_EQ(SVGAEmulate_Image(11, true, SVGA_OBJECT_PIXMAP)->bits, storage);
  EXPECT_EQ(storage[0], 0x44) << "a redefinition without bits kept the old ones";
  ASSERT_TRUE(SVGAEmulate_DefinePixmap(s, 11, true, 3, 2, 16, nullptr));
  EXPECT_EQ(SVGAEmulate_Image(11, true, SVGA_OBJECT_PIXMAP)->depth, 16u);

  Run(DefineCursor(3));
  int32_t x, y, w, h;
  // Shown at (4, 4) with hot spot (2, 3): the whole 8 x 6 cursor from (2, 1).
  SVGAEmulate_DisplayCursor(s, false, 3, true, 4, 4, &x, &y, &w, &h);
  EXPECT_EQ(std::vector<int32_t>({x, y, w, h}), std::vector<int32_t>({2, 1, 8, 6}));
  // Moved: the old and the new place together.
  SVGAEmulate_DisplayCursor(s, false, 3, true, 20, 10, &x, &y, &w, &h);
  // Old box (2, 1) to (10, 7) and new box (18, 7) to (26, 13) together make 24 x 12 from (2, 1).
  // One rectangle thus covers both the restored and the newly drawn pixels.
  EXPECT_EQ(std::vector<int32_t>({x, y, w, h}), std::vector<int32_t>({2, 1, 24, 12}));
  // Hidden: the saved place, then nothing.
  SVGAEmulate_DisplayCursor(s, false, 3, false, 20, 10, &x, &y, &w, &h);
  EXPECT_EQ(std::vector<int32_t>({x, y, w, h}), std::vector<int32_t>({18, 7, 8, 6}));
  SVGAEmulate_DisplayCursor(s, false, 3, false, 20, 10, &x, &y, &w, &h);
  // Only the size is looked at, since an empty rectangle has no meaningful position.
  EXPECT_EQ(std::vector<int32_t>({w, h}), std::vector<int32_t>({0, 0}));
  EXPECT_TRUE(fb == model.bytes) << "the frame is not as before the cursor";
}

TEST_F(FIFOTest, ObjectsTogetherStayWithinTheirBudget) {
  SetUpFrame(32);
  // 2048 x 2048 at 32 bits: the largest object; eight of them are the whole budget.
  for (uint32_t id = 0; id < 8; id++) {
    // 2048 x 2048 x 4 bytes is 16 MiB, so the eight take 128 MiB.
    ASSERT_TRUE(SVGAEmulate_DefinePixmap(s, id, true, 2048, 2048, 32, nullptr)) << id;
  }
  EXPECT_FALSE(SVGAEmulate_DefinePixmap(s, 8, true, 2048, 2048, 32, nullptr));
  // A 64 x 64 bitmap needs just 512 bytes and is refused as well, so bitmaps and pixmaps draw on
  // one budget and the limit is exact.
  EXPECT_FALSE(SVGAEmulate_DefineBitmap(s, 9, true, 64, 64, nullptr));
  EXPECT_EQ(CountInLog("more refused"), 2);
  // Redefining one in place needs nothing more; freeing one makes room again.
  EXPECT_TRUE(SVGAEmulate_DefinePixmap(s, 3, true, 2048, 2048, 32, nullptr));
  SVGAEmulate_FreeObject(s, 5);
  // Takes the room that object 5 gave back, under another id. The budget goes by bytes held, not
  // by which ids are in use.
  EXPECT_TRUE(SVGAEmulate_DefinePixmap(s, 8, true, 2048, 2048, 32, nullptr));
}

}  // namespace
