// The rows of the about box for each set-up and QEL type, with missing values left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/guidialog.h"

namespace {

std::vector<std::string> Flat(const std::vector<GXAboutText> &rows) {
  std::vector<std::string> out;
  for (const GXAboutText &r : rows) out.push_back(r.name + " " + r.value);
  return out;
}

TEST(AboutRows, OursAboveTheServersOnlyForARemoteConsoleOfType2Or3) {
  using Rows = std::vector<std::string>;
  const Rows both = {"Remote UI Product: Halvex Remote Console", "Remote UI Version: 0.3.0 build-896",
                     "Server Product: Halvex Server", "Server Version: 2.1"};
  const Rows server = {"Product: Halvex Server", "Version: 2.1"};
  struct Case {
    bool remote;
    int32_t type;
    const char *product;
    const char *version;
    Rows rows;
  } cases[] = {
      {true, 2, "Halvex Server", "2.1", both},
      {true, 3, "Halvex Server", "2.1", both},
      {true, 1, "Halvex Server", "2.1", server},
      {true, 4, "Halvex Server", "2.1", server},
      {false, 2, "Halvex Server", "2.1", server},
      {true, 0, "Halvex Server", "2.1", server},
      // No answer from the server, or an empty one: its rows go, ours stay.
      {true, 2, nullptr, "", {both[0], both[1]}},
      {true, 3, "", "2.1", {both[0], both[1], both[3]}},
      {false, 1, nullptr, nullptr, {}},
      {false, 1, "Halvex Server", nullptr, {server[0]}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Flat(GX_AboutRows(c.remote, c.type, "0.3.0 build-896", c.product, c.version)), c.rows)
        << c.remote << " type " << c.type;
  }
}

}  // namespace
