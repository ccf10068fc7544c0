// The "PowerOn" walk of the shared-memory modules against the QEL stand-in: the rows
// meet the stand-in at every barrier, map the area and the ring from its backing file,
// and go down again; a region the stand-in places badly fails the whole walk.
#include <cstring>

#include "mem_support.h"

namespace {

using memtest::kActionsInFile;
using memtest::Words;

constexpr const char *kWalkedBarriers =
    "460:PowerOn,462:PowerOn/Mem1,462:PowerOn/Mem2,462:PowerOn/SharedArea1,"
    "462:PowerOn/SharedArea2,462:PowerOn/SlaveEnd,461:PowerOn";

class MemPowerOn : public ::testing::Test {
 protected:
  memtest::QELStandIn qel;
  void TearDown() override { qel.Stop(); }
};

TEST_F(MemPowerOn, TheWalkMapsTheAreaAndTheRingBetweenItsBarriers) {
  qel.Start();
  ASSERT_TRUE(Slave_PowerOnModules(true));
  EXPECT_EQ(qel.Barriers(), kWalkedBarriers);

  ProcessGlobals *globals = ProcessGlobals_Get();
  ASSERT_NE(globals->mem, nullptr);
  auto *area = static_cast<uint8_t *>(SharedArea_Base());
  ASSERT_NE(area, nullptr);
  ASSERT_EQ((void *)globals->monitorActions, (void *)(area + memtest::kActionBlock));

  MonitorAction_Post(0, MonitorAction{7, {1, 2, 3}});
  MonitorAction_Post(0, MonitorAction{0xdeadbeef, {0xffffffff, 0, 0x80000000}});
  EXPECT_EQ(qel.FileBytes(kActionsInFile, 16), Words({2, 0, 2, 0}));
  EXPECT_EQ(qel.FileBytes(kActionsInFile + 80, 32),
            ipctest::Hex("07000000 01000000 02000000 03000000"
                         "efbeadde ffffffff 00000000 00000080"));

  ASSERT_TRUE(Slave_PowerOnModules(false));
  EXPECT_EQ(globals->monitorActions, nullptr);
  EXPECT_EQ(SharedArea_Base(), nullptr);
  EXPECT_EQ(globals->mem, nullptr);
  EXPECT_EQ(Mem_FindRegion(area), nullptr);
}

TEST_F(MemPowerOn, ARegionOutsideTheFileFailsTheWalkForEveryone) {
  qel.Start({"--offset", "SharedArea=-4096"});
  EXPECT_FALSE(Slave_PowerOnModules(true));
  EXPECT_EQ(qel.Barriers(),
            "460:PowerOn,462:PowerOn/Mem1,462:PowerOn/Mem2,462:PowerOn/SharedArea1,"
            "463:PowerOn,462:PowerOn/SlaveEnd,461:PowerOn");
  // What came up before the failure went down again.
  EXPECT_EQ(ProcessGlobals_Get()->mem, nullptr);
  EXPECT_EQ(SharedArea_Base(), nullptr);
  EXPECT_EQ(ProcessGlobals_Get()->monitorActions, nullptr);
}

}  // namespace
