// The two rules of the port pages that need no window: the host versions on which a
// parallel port is bidirectional unless stored otherwise, and how the application state
// moves a port's connection-state word.
#include <gtest/gtest.h>

#include "configeditor/gxserialparallel.h"
#include "console/guipower.h"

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

TEST(PortRules, ThePowerStateMovesTheConnectionStateWord) {
  struct Case {
    int machine;
    int32_t newState, powerBefore;
    bool suspendedOrCheckpointed;
    int32_t before, after;
  } cases[] = {
      {0, GUI_STATE_OFF, GUI_STATE_ON, false, GXPORT_CONNECTED, GXPORT_UNKNOWN},
      {0, GUI_STATE_OFF, GUI_STATE_ON, true, GXPORT_UNKNOWN, GXPORT_CONNECTED},  // suspended or checkpointed
      {0, GUI_STATE_ON, GUI_STATE_POWERING_ON, false, GXPORT_UNKNOWN, GXPORT_CONNECTED},
      {0, GUI_STATE_POWERING_OFF, GUI_STATE_OFF, false, GXPORT_CONNECTED, GXPORT_UNKNOWN},
      {0, GUI_STATE_POWERING_OFF, GUI_STATE_ON, false, GXPORT_CONNECTED, GXPORT_CONNECTED},
      {0, GUI_STATE_POWERING_ON, GUI_STATE_OFF, false, GXPORT_UNKNOWN, GXPORT_UNKNOWN},
      {1, GUI_STATE_SUSPENDED, GUI_STATE_ON, true, GXPORT_UNKNOWN, GXPORT_CONNECTED},
      {1, GUI_STATE_CHECKPOINTED, GUI_STATE_ON, true, GXPORT_DISCONNECTED, GXPORT_CONNECTED},
      {1, GUI_STATE_NOT_SUSPENDED, GUI_STATE_OFF, false, GXPORT_CONNECTED, GXPORT_CONNECTED},
      {1, GUI_STATE_OFF, GUI_STATE_ON, false, GXPORT_CONNECTED, GXPORT_CONNECTED},  // only machine 0 powers
      {0, 0, 0, false, GXPORT_UNKNOWN, GXPORT_UNKNOWN},                            // not known yet
  };
  for (const Case &c : cases) {
    EXPECT_EQ(GXPort_StateWordAfter(c.machine, c.newState, c.powerBefore, c.suspendedOrCheckpointed, c.before), c.after)
        << "machine " << c.machine << " state " << c.newState << " from " << c.powerBefore;
  }
}

}  // namespace
