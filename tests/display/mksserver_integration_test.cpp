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

namespace {

using mkstest::Grep;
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

}  // namespace
