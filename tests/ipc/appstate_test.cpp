// Application state: registration asks the QEL process once, changes reach every
// callback in order, and a change from inside a callback shows its nesting.
#include "ipc/appstate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log.h"
#include "ipc/catalog.h"
#include "ipc/ipc_fixture.h"
#include "ipc/raw_peer.h"

namespace {

// One recorded callback; tag is the client data, which tells apart callbacks that share the same
// function.
struct Call {
  int id;
  int32_t oldValue;
  int32_t newValue;
  int tag;
};
std::vector<Call> calls;

// The tests pass small integers as client data, so the pointer is turned back into a number by way
// of intptr_t.
void Record(int id, int32_t oldValue, int32_t newValue, void *clientData) {
  calls.push_back({id, oldValue, newValue, (int)(intptr_t)clientData});
}

// Machine 0 moving to 10 moves machine 1 to 20 from inside the callback.
void Cascade(int id, int32_t oldValue, int32_t newValue, void *clientData) {
  // Recorded before the nested change, so the outer call comes first in calls.
  Record(id, oldValue, newValue, clientData);
  if (id == 0 && newValue == 10) AppState_SetState(1, 20);
}

// The registrations and values live in the module and not in the fixture, so they are dropped
// before and after each test.
class AppStateTest : public testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    AppState_Exit();
  }
  void TearDown() override { AppState_Exit(); }
};

TEST_F(AppStateTest, RegisterWithoutQELCallsBackAtOnceWithZero) {
  ASSERT_TRUE(AppState_Register(2, Record, (void *)1));
  // The callback has already run by the time the registration returns.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, 2);
  EXPECT_EQ(calls[0].oldValue, 0);
  EXPECT_EQ(calls[0].newValue, 0);
  EXPECT_EQ(calls[0].tag, 1);
}

TEST_F(AppStateTest, IdsOutsideTheThreeMachinesAreRefused) {
  for (int id : {-1, 3, 1000}) {
    EXPECT_FALSE(AppState_Register(id, Record, nullptr)) << id;
    // SetState reports no result, so a refused id can only be seen from its lack of effect.
    AppState_SetState(id, 5);
  }
  // A valid id does not help if there is no callback to call.
  EXPECT_FALSE(AppState_Register(0, nullptr, nullptr));
  EXPECT_TRUE(calls.empty());
  // Nothing was stored anywhere: machine 0 still reads 0 to a new callback.
  ASSERT_TRUE(AppState_Register(0, Record, nullptr));
  EXPECT_EQ(calls.back().newValue, 0);
}

TEST_F(AppStateTest, ChangesReachEveryCallbackNewestFirstWithOldAndNew) {
  ASSERT_TRUE(AppState_Register(1, Record, (void *)1));
  ASSERT_TRUE(AppState_Register(1, Record, (void *)2));
  ASSERT_TRUE(AppState_Register(0, Record, (void *)3));
  // Drops the calls made by the registrations themselves, leaving only those caused by changes.
  calls.clear();
  AppState_SetState(1, 5);
  AppState_SetState(1, 6);
  // Two callbacks times two changes. The callback with tag 3 belongs to machine 0 and is not
  // called.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].tag, 2);
  EXPECT_EQ(calls[1].tag, 1);
  // Entries 0 and 1 come from the change to 5, entries 2 and 3 from the change to 6. Both
  // callbacks see the first change before the second begins.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(calls[i].oldValue, 0);
    EXPECT_EQ(calls[i].newValue, 5);
    EXPECT_EQ(calls[i + 2].oldValue, 5);
    EXPECT_EQ(calls[i + 2].newValue, 6);
    EXPECT_EQ(calls[i].id, 1);
  }
}

TEST_F(AppStateTest, ChangeFromInsideACallbackLogsNestingOne) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // log.
  std::string log = std::string(testing::TempDir()) + "/appstate_test_" +
                    std::to_string(getpid()) + ".log";
  unlink(log.c_str());
  Log_Init(log.c_str(), nullptr, nullptr);
  ASSERT_TRUE(AppState_Register(0, Cascade, nullptr));
  ASSERT_TRUE(AppState_Register(1, Record, nullptr));
  calls.clear();
  // The change runs Cascade, which moves machine 1 before this call returns, so the inner change
  // is logged with nesting 1.
  AppState_SetState(0, 10);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].id, 1);
  EXPECT_EQ(calls[1].newValue, 20);
  std::string text = ipctest::ReadFile(log);
  EXPECT_NE(text.find("QEL(UI): changing state 0 from 0 to 10, nesting 0"), std::string::npos)
      << text;
  EXPECT_NE(text.find("QEL(UI): changing state 1 from 0 to 20, nesting 1"), std::string::npos)
      << text;
  unlink(log.c_str());
}

// With a QEL process: the first registration asks it (message 451), a second one is
// answered from the stored value, and message 350 from the QEL process is a change.
class AppStateWithQEL : public AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    env_.Start();
    IPCCatalog_RegisterAll();
    IPCCatalog_BindProgram(IPCCATALOG_PROGRAM_CONSOLE);
    peer_ = std::make_unique<RawPeer>(
        [](const RawMessage &m) -> std::optional<std::vector<uint8_t>> {
          // Every state question gets 1879 as its answer; other messages get no reply.
          if (m.id == 451) return RawPayload().U32(1879).bytes;
          return std::nullopt;
        });
    ASSERT_NE(RawPeerDeclare(*peer_, "QEL", IPC_THREAD_QEL, IPC_ROLE_QEL), nullptr);
  }
  void TearDown() override {
    env_.Stop();
    peer_.reset();
    AppStateTest::TearDown();
  }
  ipctest::Env env_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(AppStateWithQEL, FirstRegistrationAsksSecondDoesNot) {
  ASSERT_TRUE(AppState_Register(2, Record, (void *)1));
  ASSERT_TRUE(AppState_Register(2, Record, (void *)2));
  ASSERT_EQ(calls.size(), 2u);
  for (const Call &c : calls) {
    // The stored value counts as news to a new callback, so the second one also sees a step from 0
    // to 1879.
    EXPECT_EQ(c.oldValue, 0);
    EXPECT_EQ(c.newValue, 1879);
  }
  std::vector<RawMessage> got = peer_->Received();
  // A single request, carrying machine number 2, shows that the second registration was served
  // from the stored value.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 451);
  EXPECT_EQ(got[0].payload, RawPayload().U32(2).bytes);
}

TEST_F(AppStateWithQEL, Message350IsAStateChangeAndBadIdsAreDropped) {
  ASSERT_TRUE(AppState_Register(1, Record, nullptr));
  calls.clear();
  // The payload is the machine number and then the new value. The bad one is sent first, so that
  // if it were not dropped, it would show up as an extra call.
  peer_->SendRequest(350, 4, RawPayload().U32(7).U32(1).bytes);  // machine 7: ignored
  peer_->SendRequest(350, 4, RawPayload().U32(1).U32(1878).bytes);
  ASSERT_TRUE(ipctest::PollUntil([] { return !calls.empty(); }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, 1);
  // The old value is the one that the registration fetched from the peer.
  EXPECT_EQ(calls[0].oldValue, 1879);
  EXPECT_EQ(calls[0].newValue, 1878);
}

}  // namespace
