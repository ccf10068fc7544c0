// The remote display server against stand-in viewers (tests/peers/mks_viewer.py, written
// from the protocol alone) that reach it through the rendezvous socket with descriptor
// passing: the answers to the viewers' requests, the cutting and coding of pieces, flow
// control, the eleventh viewer, colormap, cursor, fills and copies, selection, viewers
// that come and go, and viewers that break the rules.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <set>

#include "ipc/ipc.h"
#include "mksserver_fixture.h"
#include "raster/rectlist.h"

namespace {

using mkstest::Grep;
using mkstest::Pushed;
using mkstest::ServerTest;
using mkstest::Viewer;
using mkstest::Words;

// "MSG 330 x y w h n" -> {x, y, w, h}.
std::vector<int> Piece(const std::string &line) {
  std::vector<std::string> w = Words(line);
  return {std::stoi(w[2]), std::stoi(w[3]), std::stoi(w[4]), std::stoi(w[5])};
}

std::vector<std::string> Pieces(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &l : lines) {
    if (l.rfind("MSG 330", 0) == 0 || l.rfind("MSG 331", 0) == 0 || l.rfind("MSG 332", 0) == 0) {
      out.push_back(l);
    }
  }
  return out;
}

void ExpectNoErrors(const Viewer &v) {
  for (const std::string &l : v.all) EXPECT_NE(l.rfind("ERR", 0), 0u) << l;
}

TEST_F(ServerTest, FirstRequestSendsLayoutAndTheWindowInPiecesOfWholeBlocks) {
  MKSServer_PowerOn();
  Layout(640, 480, 16, 16);
  Viewer &v = ConnectAccepted();
  EXPECT_EQ(v.Next("MSG 280"), "MSG 280");  // a powered-on server greets a new viewer
  std::vector<std::string> answer = Initial(v);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(Grep(answer, "MSG 329"),
            std::vector<std::string>{"MSG 329 640 480 0 0 16 4 1280 16 640 480 63488 2016 31"});
  // 640 x 480 at 2 bytes: blocks of 512 bytes, 31 across (496 pixels) in one row of 16,
  // then the 144 pixels left; 30 rows, 60 pieces, from the top, each row from the left.
  std::vector<std::string> pieces = Pieces(answer);
  ASSERT_EQ(pieces.size(), 60u) << v.Log();
  for (size_t i = 0; i < pieces.size(); i++) {
    int row = (int)i / 2;
    std::vector<int> want = i % 2 == 0 ? std::vector<int>{0, row * 16, 496, 16}
                                       : std::vector<int>{496, row * 16, 144, 16};
    EXPECT_EQ(Piece(pieces[i]), want) << pieces[i];
    EXPECT_EQ(pieces[i].rfind("MSG 330", 0), 0u);  // "none": raw
  }
  EXPECT_EQ(v.Image(TempPath("img")), Window(0, 0, 640, 480));
  ExpectNoErrors(v);
}

// The pieces between the 339 and 340 of one update request.
std::vector<std::string> Update(Viewer &v, int counter) {
  v.Cmd("send 321 " + std::to_string(counter) + " 1000");
  std::vector<std::string> got = v.Until("MSG 340", 30);
  return got;
}

TEST_F(ServerTest, RectanglesAreCutIntoPiecesOfWholeBlocksAndLinesWiderThanAPieceAreSplit) {
  struct Case {
    int32_t fbWidth, fbHeight, bits;
    UpdateRect rect;
    std::vector<std::vector<int>> pieces;  // all of them, or the first and last
    size_t count;
  } cases[] = {
      {400, 300, 8, {0, 0, 100, 100}, {{0, 0, 100, 100}}, 1},
      {400, 300, 8, {0, 0, 200, 100}, {{0, 0, 200, 64}, {0, 64, 200, 36}}, 2},
      {400, 300, 8, {10, 20, 300, 60}, {{10, 20, 300, 48}, {10, 68, 300, 12}}, 2},
      // A line of 20000 bytes: pieces of 15 blocks (240 pixels) across.
      {5000, 4, 32, {0, 0, 5000, 2}, {{0, 0, 240, 2}, {4800, 0, 200, 2}}, 21},
  };
  MKSServer_PowerOn();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.fbWidth << "x" << c.fbHeight << "x" << c.bits);
    Layout(c.fbWidth, c.fbHeight, c.bits);
    Viewer &v = ConnectAccepted();
    Initial(v);
    MKSServer_AddDirtyRect(c.rect.x, c.rect.y, c.rect.width, c.rect.height);
    std::vector<std::string> pieces = Pieces(Update(v, 1));
    ASSERT_EQ(pieces.size(), c.count) << v.Log();
    EXPECT_EQ(Piece(pieces.front()), c.pieces.front());
    EXPECT_EQ(Piece(pieces.back()), c.pieces.back());
    EXPECT_EQ(v.Image(TempPath("img")), Window(0, 0, c.fbWidth, c.fbHeight));
    ExpectNoErrors(v);
    v.Cmd("quit");
    viewers.clear();
    ASSERT_TRUE(ipctest::PollUntil([] { return MKSServer_ConnectionCount() == 0; }, 10));
  }
}

// UI-like content: a plain background with a few bars.
void PaintUI(std::vector<uint8_t> &fb, int32_t width, int32_t height, int32_t bpp) {
  for (int32_t y = 0; y < height; y++) {
    for (int32_t x = 0; x < width; x++) {
      uint8_t v = (y / 24) % 5 == 0 ? 0x40 : (x / 100) % 3 == 0 && y % 7 == 0 ? 0x90 : 0xEE;
      memset(fb.data() + ((size_t)y * width + x) * bpp, v, (size_t)bpp);
    }
  }
}

TEST_F(ServerTest, EachPieceIsCodedWithTheConfiguredMethodOrRawWhenCodingDoesNotPay) {
  struct Case {
    const char *previous, *compression;
    bool ui;
    int32_t width, height, bits;
    const char *message;
  } cases[] = {
      {nullptr, "none", true, 320, 200, 16, "MSG 330"},
      {nullptr, "RLE", true, 320, 200, 16, "MSG 331"},
      {nullptr, "hextile", true, 320, 200, 32, "MSG 332"},
      {"rle", "bogus", true, 320, 200, 16, "MSG 331"},       // an unknown name keeps the method
      {nullptr, "hextile", false, 320, 200, 16, "MSG 330"},  // every pixel differs
      // One line of 16284 bytes: its hextile stream does not fit the send buffer.
      {nullptr, "hextile", false, 4071, 1, 32, "MSG 330"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.compression);
    if (c.previous) {
      mkstest::gCompression = c.previous;
      MKSServer_PowerOn();
    }
    mkstest::gCompression = c.compression;
    MKSServer_PowerOn();
    Layout(c.width, c.height, c.bits);
    if (c.ui) PaintUI(fb, c.width, c.height, bpp);
    Viewer &v = ConnectAccepted();
    std::vector<std::string> pieces = Pieces(Initial(v));
    ASSERT_FALSE(pieces.empty());
    for (const std::string &p : pieces) EXPECT_EQ(p.rfind(c.message, 0), 0u) << p;
    EXPECT_EQ(v.Image(TempPath("img")), Window(0, 0, c.width, c.height));
    ExpectNoErrors(v);
    v.Cmd("quit");
    viewers.clear();
    ASSERT_TRUE(ipctest::PollUntil([] { return MKSServer_ConnectionCount() == 0; }, 10));
  }
}

TEST_F(ServerTest, RegionsArePushedOnlyWhileTheViewerKeepsUp) {
  MKSServer_PowerOn();
  Layout(1024, 768, 32);
  Viewer &v = ConnectAccepted("slow");
  Initial(v);
  ExpectNoErrors(v);

  // Small and up to date: pushed at the flush, without a request.
  MKSServer_AddDirtyRect(0, 0, 100, 100);
  MKSServer_Flush();
  std::vector<std::string> pushed = Pieces(Pushed(v.Sync()));
  ASSERT_EQ(pushed.size(), 4u) << v.Log();
  EXPECT_EQ(Piece(pushed[0]), (std::vector<int>{0, 0, 100, 32}));

  // More than 102400 pixels waits for the viewer's request.
  MKSServer_AddDirtyRect(0, 0, 400, 300);
  MKSServer_Flush();
  std::vector<std::string> lines = v.Sync();
  EXPECT_TRUE(Pieces(Pushed(lines)).empty());
  EXPECT_EQ(Pieces(lines).size(), 38u);

  // A write queue of more than 16 messages holds a small region back too.
  IPCThread *peer = PeerOf("slow");
  ASSERT_NE(peer, nullptr);
  int small = 4096;
  setsockopt(IPC_GetThreadSocket(peer), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  v.Cmd("pause");
  MKSServer_AddDirtyRect(0, 0, 1024, 768);
  v.Cmd("send 321 2 0");
  int32_t messages = 0;
  int64_t bytes = 0;
  ASSERT_TRUE(ipctest::PollUntil([&] {
    IPC_GetWriteQueueSize(peer, &messages, &bytes);
    return messages > MKSSERVER_PUSH_MAX_MESSAGES;
  }));
  MKSServer_AddDirtyRect(0, 0, 10, 10);
  MKSServer_Flush();
  v.Cmd("resume");
  EXPECT_EQ(Pieces(v.Until("MSG 340 2")).size(), 5u * 48u);
  lines = v.Sync();
  EXPECT_TRUE(Pieces(Pushed(lines)).empty());
  std::vector<std::string> pieces = Pieces(lines);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(Piece(pieces[0]), (std::vector<int>{0, 0, 10, 10}));
  EXPECT_EQ(v.Image(TempPath("img")), Window(0, 0, 1024, 768));
  ExpectNoErrors(v);
}

TEST_F(ServerTest, TheEleventhViewerIsRefusedAndASlotFreedIsTakenAgain) {
  MKSServer_PowerOn();
  Layout(64, 48, 16);
  for (int i = 0; i < MKSSERVER_MAX_CLIENTS; i++) ConnectAccepted("v" + std::to_string(i));
  ASSERT_EQ(MKSServer_ConnectionCount(), MKSSERVER_MAX_CLIENTS);
  Viewer &eleventh = Connect("v10");
  EXPECT_EQ(eleventh.Next("CLOSED"), "CLOSED");
  EXPECT_EQ(MKSServer_ConnectionCount(), MKSSERVER_MAX_CLIENTS);
  EXPECT_NE(env.Log().find("MKS server too many open connections - connection refused.\n"),
            std::string::npos);

  viewers[3]->Cmd("quit");
  ASSERT_TRUE(ipctest::PollUntil(
      [] { return MKSServer_ConnectionCount() == MKSSERVER_MAX_CLIENTS - 1; }, 10));
  Viewer &late = ConnectAccepted("late");
  EXPECT_EQ(MKSServer_ConnectionCount(), MKSSERVER_MAX_CLIENTS);
  Initial(late);
  EXPECT_EQ(late.Image(TempPath("img")), Window(0, 0, 64, 48));
  ExpectNoErrors(late);
}

TEST_F(ServerTest, ColormapKeepsTheFirst256EntriesAndReachesViewersWithTheirPicture) {
  MKSServer_PowerOn();
  Layout(64, 32, 8);
  std::vector<uint32_t> entries(300);
  for (size_t i = 0; i < entries.size(); i++) entries[i] = (uint32_t)(i * 0x010203) & 0xFFFFFF;
  MKSServer_SetColormap(entries.data(), (int32_t)entries.size());
  std::string log = env.Log();
  size_t at = log.find("MKS server color limit of 256 exceeded.\n");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(log.find("color limit", at + 20), std::string::npos);  // once

  Viewer &v = ConnectAccepted();
  std::vector<std::string> answer = Initial(v);
  std::vector<std::string> cmap = Grep(answer, "MSG 333");
  ASSERT_EQ(cmap.size(), 1u);
  std::vector<std::string> w = Words(cmap[0]);
  ASSERT_EQ(w.size(), 4u + 256u);
  EXPECT_EQ(w[2], "0");
  EXPECT_EQ(w[3], "256");
  EXPECT_EQ(w[4 + 255], "0100fd");  // 255 * 0x010203 in 24 bits, the 256th entry
  // The colormap goes before the pixels.
  EXPECT_LT(std::find(answer.begin(), answer.end(), cmap[0]) - answer.begin(),
            std::find_if(answer.begin(), answer.end(), [](const std::string &l) {
              return l.rfind("MSG 330", 0) == 0;
            }) - answer.begin());
  // A later change reaches the viewer at its next request.
  MKSServer_SetColormap(entries.data(), 4);
  std::vector<std::string> next = Grep(Update(v, 1), "MSG 333");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(Words(next[0]).size(), 4u + 4u);
  ExpectNoErrors(v);
}

TEST_F(ServerTest, CursorReachesViewersThatAreUpToDateAndWaitsForOneThatIsBehind) {
  MKSServer_PowerOn();
  Layout(640, 480, 32);
  Viewer &a = ConnectAccepted("a");
  Viewer &b = ConnectAccepted("b");
  Initial(a);
  Initial(b);
  // A 64 x 64 cursor at 32 bits: 512 bytes of AND mask and 16384 of XOR mask.
  // b falls behind with a region too large to push; a catches up with its request.
  MKSServer_AddDirtyRect(0, 0, 640, 480);
  MKSServer_Flush();
  Update(a, 1);
  std::vector<uint32_t> andMask(64 * 2, 0xF0F0F0F0), xorMask(64 * 64, 0x00123456);
  MKSServer_DefineCursor(7, 3, 4, 64, 64, andMask.data(), 1, xorMask.data(), 32);
  EXPECT_TRUE(MKSServer_DisplayCursor(7, true, 100, 50));
  EXPECT_EQ(a.Next("MSG 336"), "MSG 336 7 3 4 64 64 1 32 4224");
  EXPECT_EQ(a.Next("MSG 337"), "MSG 337 7 1 100 50");
  std::vector<std::string> answer = Update(b, 1);
  EXPECT_TRUE(Grep(Pushed(answer), "MSG 336").empty());
  EXPECT_TRUE(Grep(answer, "MSG 337").empty());
  EXPECT_EQ(Grep(answer, "MSG 336"), std::vector<std::string>{"MSG 336 7 3 4 64 64 1 32 4224"});
  MKSServer_DisplayCursorBypass(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(a.Next("MSG 338"), "MSG 338 1 2 3 4 5 6");
  EXPECT_EQ(b.Next("MSG 338"), "MSG 338 1 2 3 4 5 6");
  ExpectNoErrors(a);
  ExpectNoErrors(b);
}

TEST_F(ServerTest, FillsAndCopiesReachViewersUpToDateAndTheOthersGetThePixels) {
  MKSServer_PowerOn();
  Layout(640, 480, 16);
  Viewer &a = ConnectAccepted("a");
  Viewer &b = ConnectAccepted("b");
  Initial(a);
  Initial(b);
  MKSServer_AddDirtyRect(0, 0, 640, 480);  // b stays behind; a catches up
  Update(a, 1);

  // The test draws into its frame buffer what the back end would, then tells the server.
  auto fill = [&](int32_t x, int32_t y, int32_t w, int32_t h, uint16_t pixel) {
    for (int32_t r = y; r < y + h; r++)
      for (int32_t c = x; c < x + w; c++) memcpy(&fb[(size_t)r * bytesPerLine + c * 2], &pixel, 2);
  };
  fill(10, 10, 30, 20, 0xBEEF);
  MKSServer_RectFill(3, 0xBEEF, 10, 10, 30, 20);
  EXPECT_EQ(a.Next("MSG 334"), "MSG 334 10 10 30 20 3 48879");
  // A copy whose destination begins left of the window: the source moves along.
  std::vector<uint8_t> before = fb;
  for (int32_t r = 0; r < 30; r++)
    memcpy(&fb[(size_t)r * bytesPerLine], &before[(size_t)(50 + r) * bytesPerLine + 60 * 2],
           30 * 2);
  MKSServer_RectCopy(3, 50, 50, -10, 0, 40, 30);
  EXPECT_EQ(a.Next("MSG 335"), "MSG 335 0 0 30 30 3 60 50");
  EXPECT_EQ(a.Image(TempPath("a")), Window(0, 0, 640, 480));

  std::vector<std::string> answer = Update(b, 1);
  EXPECT_TRUE(Grep(answer, "MSG 334").empty());
  EXPECT_TRUE(Grep(answer, "MSG 335").empty());
  EXPECT_EQ(b.Image(TempPath("b")), Window(0, 0, 640, 480));
  ExpectNoErrors(a);
  ExpectNoErrors(b);
}

TEST_F(ServerTest, RectanglesAreClippedToTheWindowInsideTheFrameBuffer) {
  MKSServer_PowerOn();
  Layout(640, 480, 16);
  Viewer &v = ConnectAccepted();
  Initial(v);
  struct Case {
    UpdateRect rect;
    std::vector<int> piece;  // empty: nothing sent
  } cases[] = {
      {{-10, -10, 50, 50}, {0, 0, 40, 40}},
      {{600, 460, 100, 100}, {600, 460, 40, 20}},
      {{-100, 0, 50, 10}, {}},
      {{640, 0, 10, 10}, {}},
      {{0, 470, INT32_MAX, INT32_MAX}, {0, 470, 640, 10}},
  };
  int counter = 1;
  for (const Case &c : cases) {
    MKSServer_AddDirtyRect(c.rect.x, c.rect.y, c.rect.width, c.rect.height);
    std::vector<std::string> pieces = Pieces(Update(v, counter++));
    if (c.piece.empty()) {
      EXPECT_TRUE(pieces.empty()) << c.rect.x;
    } else {
      ASSERT_FALSE(pieces.empty()) << c.rect.x;
      EXPECT_EQ(Piece(pieces[0]), c.piece);
    }
  }
  std::string log = env.Log();
  for (const char *line :
       {"MKS server rectangle off screen.\n", "MKS server rectangle clipped in X.\n",
        "MKS server rectangle clipped in Y.\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // A window whose origin and size reach past the frame buffer: only the part inside is
  // read and sent; a negative origin counts as outside.
  MKSServer_SetWindowSize(600, 400);
  MKSServer_SetWindowOrigin(100, 100);
  std::vector<std::string> answer = Update(v, counter++);
  ASSERT_EQ(Grep(answer, "MSG 329").size(), 1u);
  std::vector<uint8_t> image = v.Image(TempPath("img"));
  ASSERT_EQ(image.size(), 600u * 400 * 2);
  for (int32_t y = 0; y < 380; y++) {
    ASSERT_EQ(
        memcmp(&image[(size_t)y * 1200], &fb[(size_t)(100 + y) * bytesPerLine + 200], 540 * 2), 0)
        << "row " << y;
  }
  MKSServer_SetWindowOrigin(-5, 10);
  MKSServer_AddDirtyRect(0, 0, 600, 400);
  Update(v, counter++);
  EXPECT_NE(env.Log().find("MKS server window origin outside frame buffer.\n"), std::string::npos);
  image = v.Image(TempPath("img"));
  for (int32_t y = 0; y < 400; y++) {
    ASSERT_EQ(memcmp(&image[(size_t)y * 1200], &fb[(size_t)(10 + y) * bytesPerLine], 600 * 2), 0)
        << "row " << y;
  }
  ExpectNoErrors(v);
}

TEST_F(ServerTest, AWindowThatShrinksBeforeTheRequestGetsOnlyPiecesInsideIt) {
  // A guest's mode change: the region was collected for 640 x 480, the window is then
  // 640 x 400 when the viewer asks.
  MKSServer_PowerOn();
  Layout(640, 480, 16);
  Viewer &v = ConnectAccepted();
  Initial(v);
  MKSServer_AddDirtyRect(0, 300, 640, 180);
  MKSServer_SetWindowSize(640, 400);
  std::vector<std::string> pieces = Pieces(Update(v, 1));
  ASSERT_FALSE(pieces.empty());
  for (const std::string &p : pieces) {
    std::vector<int> r = Piece(p);
    EXPECT_LE(r[1] + r[3], 400) << p;
  }
  ExpectNoErrors(v);
}

TEST_F(ServerTest, ALayoutChangeBetweenTwoRequestsBringsTheLayoutAndTheWholeWindow) {
  MKSServer_PowerOn();
  Layout(320, 200, 16);
  Viewer &v = ConnectAccepted();
  Initial(v);
  EXPECT_TRUE(Pieces(Update(v, 1)).empty());
  Layout(160, 100, 32);
  std::vector<std::string> answer = Update(v, 2);
  EXPECT_EQ(answer.front().rfind("MSG 339 2 1000", 0), 0u) << answer.front();
  EXPECT_EQ(Grep(answer, "MSG 329"),
            std::vector<std::string>{"MSG 329 160 100 0 0 24 4 640 32 160 100 63488 2016 31"});
  EXPECT_EQ(answer.back(), "MSG 340 2 1000");
  EXPECT_EQ(v.Image(TempPath("img")), Window(0, 0, 160, 100));
  ExpectNoErrors(v);
}

TEST_F(ServerTest, ViewersJoinAndLeaveWhileOthersAreServed) {
  MKSServer_PowerOn();
  Layout(320, 240, 16);
  Viewer &a = ConnectAccepted("a");
  Viewer &b = ConnectAccepted("b");
  Initial(a);
  b.Cmd("send 320");
  b.Cmd("quit");  // gone in the middle of its answer
  ASSERT_TRUE(ipctest::PollUntil([] { return MKSServer_ConnectionCount() == 1; }, 10));
  Viewer &c = ConnectAccepted("c");
  for (uint8_t &byte : fb) byte ^= 0x5A;
  MKSServer_AddDirtyRect(0, 0, 320, 240);
  Initial(c);
  Update(a, 1);
  EXPECT_TRUE(ipctest::PollUntil([] { return MKSServer_ConnectionCount() == 2; }, 10));
  Viewer &d = ConnectAccepted("d");
  Initial(d);
  for (Viewer *v : {&a, &c, &d}) {
    EXPECT_EQ(v->Image(TempPath("img")), Window(0, 0, 320, 240));
    ExpectNoErrors(*v);
  }
  MKSServer_PowerOff();
  for (Viewer *v : {&a, &c, &d}) EXPECT_EQ(v->Next("MSG 281"), "MSG 281");
}

TEST_F(ServerTest, SelectionTravelsBetweenViewersAndTheGuest) {
  MKSServer_PowerOn();
  Layout(64, 48, 16);
  Viewer &a = ConnectAccepted("a");
  Viewer &b = ConnectAccepted("b");
  // Nobody has a selection: the guest is told to ask again, and every viewer is asked.
  EXPECT_EQ(MKSServer_GetSelLength(), -1);
  EXPECT_EQ(a.Next("MSG 341"), "MSG 341");
  EXPECT_EQ(b.Next("MSG 341"), "MSG 341");

  b.Cmd("sel " + std::string("68656c6c6f2c20677565737421"));  // "hello, guest!"
  b.Sync();
  EXPECT_EQ(MKSServer_GetSelLength(), 13);
  std::string text;
  for (uint32_t w; (w = MKSServer_GetNextSelPiece()) != 0 || text.size() < 13;) {
    text.append(reinterpret_cast<const char *>(&w), 4);
    if (text.size() > 64) break;
  }
  EXPECT_EQ(text.substr(0, 13), "hello, guest!");
  EXPECT_EQ(MKSServer_GetNextSelPiece(), 0u);

  // The guest's selection goes to every viewer with its 0 byte.
  const char guest[] = "from the guest";
  MKSServer_SetSelLength((int32_t)strlen(guest));
  uint32_t words[4] = {};
  memcpy(words, guest, strlen(guest));
  for (uint32_t w : words) MKSServer_SetNextSelPiece(w);
  EXPECT_EQ(a.Next("MSG 342"), "MSG 342 14 66726f6d20746865206775657374");
  EXPECT_EQ(b.Next("MSG 342"), "MSG 342 14 66726f6d20746865206775657374");

  // A length that fills every word sent is cut to leave room for the 0 byte.
  a.Cmd("selraw 8 4142434445464748");
  a.Sync();
  EXPECT_NE(env.Log().find("MKS server invalid selection length.\n"), std::string::npos);
  EXPECT_EQ(MKSServer_GetSelLength(), 7);
  ExpectNoErrors(a);
  ExpectNoErrors(b);
}

// Each row: what a hostile viewer sends. It is closed; the other viewer and the server go
// on.
TEST_F(ServerTest, AViewerThatBreaksTheRulesIsClosedAndTheOthersAreServed) {
  const std::string header = "76179112";  // magic, little-endian
  auto raw = [&](uint32_t length, uint16_t id, const std::string &payload) {
    char h[64];
    snprintf(h, sizeof h, "%02x%02x%02x%02x01000000%02x%02x0500%016x", length & 0xFF,
             (length >> 8) & 0xFF, (length >> 16) & 0xFF, length >> 24, id & 0xFF, id >> 8, 0);
    return "raw " + header + h + payload;
  };
  struct Row {
    const char *what;
    std::string command;
    const char *line = nullptr;  // the server's own refusal, where it is the role check
  } rows[] = {
      {"power off the machine (281)", "", "sent message 281, which a viewer may not send"},
      {"end the server (283)", "", "sent message 283, which a viewer may not send"},
      {"speak as a server (329)", "", "sent message 329, which a viewer may not send"},
      {"a reply to nothing", "", "sent reply 3, which a viewer may not send"},
      {"a message id out of range", ""},
      {"a scan code past 511", "send 322 512 1"},
      {"a negative scan code", "send 322 -1 1"},
      {"a key neither down nor up", "send 322 30 2"},
      {"a negative selection length", "selraw -1 41424344"},
      {"a selection longer than its words", "selraw 1000 41424344"},
      {"a short payload", ""},
      {"a long payload", ""},
      {"a bad magic", "raw 0000000000000000000000000000000000000000000000000000"},
  };
  rows[0].command = raw(0, 281, "");
  rows[1].command = raw(0, 283, "");
  rows[2].command = raw(52, 329, std::string(104, '0'));
  rows[3].command = raw(4, 0x8000 | 3, "1c000000");
  rows[4].command = raw(0, 1023, "");
  rows[10].command = raw(4, 321, "01000000");
  rows[11].command = raw(12, 321, "010000000200000003000000");

  MKSServer_PowerOn();
  Layout(64, 48, 16);
  Viewer &good = ConnectAccepted("good");
  Initial(good);
  int counter = 1;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Viewer &bad = ConnectAccepted("bad");
    Initial(bad);
    bad.Cmd(row.command);
    EXPECT_EQ(bad.Next("CLOSED"), "CLOSED") << bad.Log();
    if (row.line) EXPECT_NE(env.Log().find(row.line), std::string::npos) << row.line;
    ASSERT_TRUE(ipctest::PollUntil([] { return MKSServer_ConnectionCount() == 1; }, 10));
    MKSServer_AddDirtyRect(0, 0, 8, 8);
    std::vector<std::string> answer = Update(good, counter++);
    EXPECT_EQ(Pieces(answer).size(), 1u) << good.Log();
    EXPECT_FALSE(good.closed);
  }
  EXPECT_EQ(good.Image(TempPath("img")), Window(0, 0, 64, 48));
  ExpectNoErrors(good);
}

TEST_F(ServerTest, AViewerThatLeavesItsQueueUnreadIsClosedAndNothingOfItReachesTheNext) {
  MKSServer_PowerOn();
  Layout(1024, 768, 32);
  Viewer &good = ConnectAccepted("good");
  Initial(good);
  Viewer &stuck = ConnectAccepted("stuck");
  IPCThread *peer = PeerOf("stuck");
  ASSERT_NE(peer, nullptr);
  int small = 4096;
  setsockopt(IPC_GetThreadSocket(peer), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  stuck.Cmd("pause");
  // Each first request queues the whole window again: about 200 pieces.
  for (int i = 0; i < 8; i++) stuck.Cmd("send 320");
  ASSERT_TRUE(ipctest::PollUntil([] { return MKSServer_ConnectionCount() == 1; }, 30));
  EXPECT_NE(env.Log().find("MKS server closing remote connection"), std::string::npos);
  // The slot goes to a new viewer, which gets its own messages only: the power-on, then
  // the layout before any piece.
  Viewer &next = ConnectAccepted("next");
  std::vector<std::string> answer = Initial(next);
  ASSERT_FALSE(answer.empty());
  ASSERT_GE(next.all.size(), 3u);
  EXPECT_EQ(next.all[1], "MSG 280");
  EXPECT_EQ(next.all[2].rfind("MSG 329", 0), 0u) << next.Log();
  EXPECT_EQ(next.Image(TempPath("img")), Window(0, 0, 1024, 768));
  ExpectNoErrors(next);
  MKSServer_AddDirtyRect(0, 0, 16, 16);
  EXPECT_EQ(Pieces(Update(good, 1)).size(), 1u);
  ExpectNoErrors(good);
}

TEST_F(ServerTest, AViewerWhoseRegionCannotBeSentIsClosedNotLeftWithoutASlot) {
  MKSServer_PowerOn();
  Layout(64, 48, 16);
  MKSServer_SetFBLayout(64, 48, fb.data(), 0, 0, 12, 4, 128, 12, 0xF00, 0xF0, 0xF);
  EXPECT_NE(env.Log().find("MKS server invalid bits_per_pixel (12).\n"), std::string::npos);
  Viewer &v = ConnectAccepted();
  v.Cmd("send 320");
  EXPECT_EQ(v.Next("CLOSED"), "CLOSED") << v.Log();
  EXPECT_TRUE(ipctest::PollUntil([] { return MKSServer_ConnectionCount() == 0; }, 10));
}

// What the server sends the QEL process, read off the other end of its socket pair.
struct QELEnd {
  int fd = -1;
  // The next message: its id and payload words.
  bool Next(int *id, std::vector<int32_t> *words) {
    uint8_t header[24];
    if (!ReadAll(header, sizeof header)) return false;
    uint32_t length;
    uint16_t raw;
    memcpy(&length, header + 4, 4);
    memcpy(&raw, header + 12, 2);
    *id = raw & 0x7FFF;
    words->assign(length / 4, 0);
    return ReadAll(reinterpret_cast<uint8_t *>(words->data()), length);
  }
  bool ReadAll(uint8_t *p, size_t n) {
    while (n > 0) {
      bool ready = ipctest::PollUntil(
          [&] {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval tv{0, 0};
            return select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
          },
          10);
      if (!ready) return false;
      ssize_t got = read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= (size_t)got;
    }
    return true;
  }
};

std::vector<std::string> gCoreCalls;

TEST_F(ServerTest, InputGoesToTheMachineAndNotificationsToEveryViewer) {
  static const MKSServerCoreHooks hooks = {
      nullptr,
      nullptr,  // keys go straight to the QEL process
      [](int32_t hx, int32_t hy, int32_t gx, int32_t gy) {
        gCoreCalls.push_back("grab " + std::to_string(hx) + " " + std::to_string(hy) + " " +
                             std::to_string(gx) + " " + std::to_string(gy));
      },
      [](bool left) { gCoreCalls.push_back(std::string("pointerLeft ") + (left ? "1" : "0")); },
      [](int32_t *resolution, int32_t *rate) { *resolution = 4, *rate = 100; },
      mkstest::ConfigString,
  };
  MKSServer_SetCoreHooks(&hooks);
  gCoreCalls.clear();
  QELEnd qelEnd;
  ASSERT_NE(env.SocketPeer("QEL", IPC_THREAD_QEL, IPC_ROLE_QEL, &qelEnd.fd, nullptr), nullptr);
  env.KeepFd(qelEnd.fd);
  MKSServer_PowerOn();
  Layout(64, 48, 16);
  Viewer &a = ConnectAccepted("a");
  Viewer &b = ConnectAccepted("b");
  a.Cmd("send 322 286 1");  // E0 1E: 9 bits
  a.Cmd("send 323 -3 4 1 1 0 1 0");
  a.Cmd("send 326 10 20 30 40");
  a.Cmd("send 327 1");
  a.Cmd("send 328");
  struct Want {
    int id;
    std::vector<int32_t> words;
  } wants[] = {{160, {286, 1}}, {161, {-3, 4, 1, 1, 0, 1, 0}}, {589, {}}};
  for (const Want &w : wants) {
    int id = 0;
    std::vector<int32_t> words;
    ASSERT_TRUE(qelEnd.Next(&id, &words));
    EXPECT_EQ(id, w.id);
    EXPECT_EQ(words, w.words);
  }
  EXPECT_EQ(gCoreCalls, (std::vector<std::string>{"grab 10 20 30 40", "pointerLeft 1"}));

  MKSServer_SetPointer(5, 6);
  MKSServer_SetLEDs(7);
  MKSServer_SetMouseParams();
  for (Viewer *v : {&a, &b}) {
    EXPECT_EQ(v->Next("MSG 343"), "MSG 343 5 6");
    EXPECT_EQ(v->Next("MSG 344"), "MSG 344 7");
    EXPECT_EQ(v->Next("MSG 345"), "MSG 345 4 100");
    ExpectNoErrors(*v);
  }
}

std::string gPosted;

TEST_F(ServerTest, WithoutItsRendezvousDirectoryTheServerDoesNotStart) {
  MKSServer_Exit();
  IPCConnect_Exit();  // the process directory goes
  MsgHookTable hooks = *Msg_ConsoleHooks();
  hooks.post = [](MsgType, const char *id, const char *text) {
    gPosted += std::string(id) + ": " + (text ? text : "");
    return 0;
  };
  Msg_SetHooks(&hooks);
  gPosted.clear();
  EXPECT_FALSE(MKSServer_Init());
  Msg_SetHooks(nullptr);
  // The reason comes first, then the server's own line.
  EXPECT_EQ(gPosted.rfind("msg.mksServer.initFailed: Cannot bind UNIX socket to ", 0), 0u) << gPosted;
  EXPECT_NE(gPosted.find("Remote display initialization failed."), std::string::npos) << gPosted;
}

// A viewer on a socket pair in this process that reads nothing: what the server leaves in
// its write queue is then exactly what the socket did not take.
TEST_F(ServerTest, FlowControlCountsTheQueuedBytesAsWellAsTheMessages) {
  MKSServer_PowerOn();
  Layout(1024, 768, 32);
  int other = -1;
  IPCThread *peer = env.SocketPeer("mks", IPC_THREAD_MKS, IPC_ROLE_REMOTE_MKS, &other, nullptr);
  ASSERT_NE(peer, nullptr);
  env.KeepFd(other);
  int small = 4096;
  setsockopt(IPC_GetThreadSocket(peer), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  MKSServer_Accept(peer);
  MKSServer_Flush();  // nothing to send: up to date

  // Four pieces of 15360 bytes: pushed, and most of them wait in the queue.
  MKSServer_AddDirtyRect(0, 0, 240, 64);
  MKSServer_Flush();
  int32_t messages = 0;
  int64_t bytes = 0;
  IPC_GetWriteQueueSize(peer, &messages, &bytes);
  ASSERT_LE(messages, MKSSERVER_PUSH_MAX_MESSAGES);
  ASSERT_GT(bytes, MKSSERVER_PUSH_MAX_BYTES);

  // Few messages but many bytes: a small change waits.
  MKSServer_AddDirtyRect(0, 100, 10, 10);
  MKSServer_Flush();
  int32_t after = 0;
  IPC_GetWriteQueueSize(peer, &after, &bytes);
  EXPECT_EQ(after, messages);

  // Once the viewer has read everything, the next flush pushes again.
  uint8_t sink[65536];
  ASSERT_TRUE(ipctest::PollUntil([&] {
    while (recv(other, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    IPC_GetWriteQueueSize(peer, &after, &bytes);
    return after == 0;
  }));
  MKSServer_Flush();
  IPC_GetWriteQueueSize(peer, &after, &bytes);
  uint8_t header[24 + 16];
  ssize_t got = after > 0 ? 1 : recv(other, header, sizeof header, MSG_DONTWAIT);
  EXPECT_TRUE(after > 0 || got == (ssize_t)sizeof header);
  if (after == 0 && got == (ssize_t)sizeof header) {
    uint16_t id;
    int32_t rect[4];
    memcpy(&id, header + 12, 2);
    memcpy(rect, header + 24, 16);
    EXPECT_EQ(id, 330);
    EXPECT_EQ(std::vector<int>(rect, rect + 4), (std::vector<int>{0, 100, 10, 10}));
  }
}
}  // namespace
