// The rule of the port pages that needs no window: the host versions on which a parallel
// port is bidirectional unless stored otherwise.
#include <gtest/gtest.h>

#include "configeditor/gxserialparallel.h"

namespace {

TEST(PortRules, AParallelPortIsBidirectionalByDefaultFromHostVersionTwoPointTwo) {
  struct Case {
    int32_t major, minor;
    bool bidirectional;
  } cases[] = {{1, 9, false}, {2, 0, false}, {2, 1, false}, {2, 2, true}, {2, 10, true}, {3, 0, true}, {6, 1, true}};
  for (const Case &c : cases) {
    EXPECT_EQ(GXParallel_BidirectionalDefault(c.major, c.minor), c.bidirectional) << c.major << "." << c.minor;
  }
}

}  // namespace
