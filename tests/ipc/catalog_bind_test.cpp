// Registration and binding: every row reaches the message table, each program binds
// only the messages it handles, the forwarders speak the right messages, and the
// messages that move our log are refused from a peer across the network.
#include "ipc/catalog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/core_support.h"
#include "foundation/log.h"
#include "foundation/preference.h"
#include "ipc/ipc_fixture.h"
#include "ipc/raw_peer.h"

namespace {

// What the catalog itself binds, beyond the programs' own modules.
const std::set<int> kCommonBindings = {3, 4, 250, 270, 271, 272, 273, 464, 660, 661, 662};
// The console test adds these ids to the common ones, and the display test requires every one of
// them to be unbound, so an id that both programs bind belongs in kCommonBindings instead.
const std::set<int> kConsoleBindings = {240, 241, 242, 243, 244, 245, 246, 247, 248, 249,
                                        350, 420, 421, 422, 423, 424, 425};

// Tests call Start themselves rather than in SetUp, because each picks which program the process
// plays, and one of them needs a process that has not declared its thread yet.
class CatalogProcess : public testing::Test {
 protected:
  // Only IPC_THREAD_MKS gives the thread the name "MKS"; any other type is declared as "UI",
  // whatever the roles say.
  void Start(uint32_t type, uint32_t roles) {
    env_.Start(type == IPC_THREAD_MKS ? "MKS" : "UI", type, roles);
  }
  // A QEL process on a raw peer; fds given for a TCP pair, else a socket pair.
  IPCThread *AddQEL(RawPeer::Answer answer, uint32_t roles = IPC_ROLE_QEL, int localFd = -1,
                    int remoteFd = -1) {
    // A negative localFd selects the socket pair. The new peer is built before the assignment
    // destroys an old one, so a caller that needs the old peer gone first must reset peer_ itself.
    peer_ = localFd < 0 ? std::make_unique<RawPeer>(answer)
                        : std::make_unique<RawPeer>(answer, localFd, remoteFd);
    return RawPeerDeclare(*peer_, "QEL", IPC_THREAD_QEL, roles);
  }
  void TearDown() override {
    // Our IPC layer is shut down while the peer still exists; the peer goes only afterwards.
    env_.Stop();
    peer_.reset();
  }
  ipctest::Env env_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(CatalogProcess, EveryRowIsRegisteredAsWritten) {
  Start(IPC_THREAD_CONSOLE, IPC_ROLE_LOCAL_UI);
  IPCCatalog_RegisterAll();
  int registered = 0;
  // Walking the whole id range instead of the rows checks both directions: a row that was not
  // registered, and a registered id that has no row.
  for (int id = 0; id < QELFER_NUM_MSGS; id++) {
    const IPCCatalogRow *row = IPCCatalog_FindRow(id);
    ASSERT_EQ(QELfer_IsRegistered(id), row != nullptr) << id;
    if (row == nullptr) continue;
    registered++;
    EXPECT_STREQ(QELfer_MessageName(id), row->message.name) << id;
    EXPECT_EQ(QELfer_MessageKind(id), row->message.kind) << id;
  }
  EXPECT_EQ(registered, IPCCATALOG_MESSAGE_COUNT);
  // The format of row 480 is ">d>s>s<s<v", which is split where the first "<" begins. Message 240
  // has no output part, and that is reported as a null pointer, not as an empty string.
  EXPECT_STREQ(QELfer_InputPart(480), ">d>s>s");
  EXPECT_STREQ(QELfer_OutputPart(480), "<s<v");
  EXPECT_EQ(QELfer_OutputPart(240), nullptr);
}

// Each program binds only what its column says it handles.
void ExpectBindingsWithin(uint8_t handles, const std::set<int> &mustHave) {
  // Two separate checks: a bound id must carry the program's bit in its row, and an id in mustHave
  // must be bound. A row that carries the bit but has no handler passes unless mustHave names it,
  // since a program's own modules may bind it later.
  for (const IPCCatalogRow &row : IPCCatalog_Rows()) {
    int id = row.message.id;
    if (QELfer_HasHandler(id)) {
      EXPECT_NE(row.uses & handles, 0) << id << " " << row.message.name;
    }
    if (mustHave.count(id)) {
      EXPECT_TRUE(QELfer_HasHandler(id)) << id << " " << row.message.name;
    }
  }
}

TEST_F(CatalogProcess, ConsoleBindsItsHandlers) {
  Start(IPC_THREAD_CONSOLE, IPC_ROLE_LOCAL_UI);
  IPCCatalog_Init();
  std::set<int> all = kCommonBindings;
  all.insert(kConsoleBindings.begin(), kConsoleBindings.end());
  ExpectBindingsWithin(IPCCATALOG_CONSOLE_HANDLES, all);
}

TEST_F(CatalogProcess, DisplayProgramBindsOnlyTheCommonOnes) {
  Start(IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
  IPCCatalog_Init();
  ExpectBindingsWithin(IPCCATALOG_DISPLAY_HANDLES, kCommonBindings);
  // The check above would accept a console id whose row also carries the display bit, so the
  // absence of each one is tested directly.
  for (int id : kConsoleBindings) {
    EXPECT_FALSE(QELfer_HasHandler(id)) << id;
  }
}

// A binder is a plain function without a data argument, so its calls have to be counted in a
// global.
int displayBinderCalls = 0;
void DisplayBinder(void) { displayBinderCalls++; }
void OtherBinder(void) {}

TEST_F(CatalogProcess, BindersRunForTheirProgramOnly) {
  Start(IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
  IPCCatalog_RegisterAll();
  ASSERT_TRUE(IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, DisplayBinder));
  // The argument decides which binders run, not the declared thread: this process is an MKS one,
  // yet binding the console program leaves the display binder uncalled.
  IPCCatalog_BindProgram(IPCCATALOG_PROGRAM_CONSOLE);
  EXPECT_EQ(displayBinderCalls, 0);
  IPCCatalog_BindProgram(IPCCATALOG_PROGRAM_DISPLAY);
  EXPECT_EQ(displayBinderCalls, 1);

  EXPECT_FALSE(IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_OTHER, nullptr));
  EXPECT_FALSE(IPCCatalog_AddBinder((IPCCatalogProgram)7, OtherBinder));
  // The bound of 20 ends the loop even if no limit were enforced. The same function is accepted
  // eight times, so repeats are not filtered, and the ninth call returns false and leaves added at
  // 8.
  int added = 0;
  while (added < 20 && IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_OTHER, OtherBinder)) added++;
  EXPECT_EQ(added, 8);
}

TEST(CatalogProgram, FromThreadType) {
  // The thread types are literal numbers, so the mapping is pinned by value: 6 is the console, 8
  // the display program, and the other types tried, 0 among them, fall to OTHER.
  EXPECT_EQ(IPCCatalog_ProgramOfThreadType(6), IPCCATALOG_PROGRAM_CONSOLE);
  EXPECT_EQ(IPCCatalog_ProgramOfThreadType(8), IPCCATALOG_PROGRAM_DISPLAY);
  for (uint32_t type : {0u, 1u, 2u, 4u, 34u}) {
    EXPECT_EQ(IPCCatalog_ProgramOfThreadType(type), IPCCATALOG_PROGRAM_OTHER) << type;
  }
}

TEST_F(CatalogProcess, ConsoleNamesItselfBeforeDeclaringItsThread) {
  // Env::Start would declare our thread, so the poll loop and the IPC layer are brought up by hand
  // here. With no thread type to go by, IPCCatalog_Init depends on the program named before it.
  Poll_Init();
  ASSERT_TRUE(IPC_Init());
  IPCCatalog_SetProgram(IPCCATALOG_PROGRAM_CONSOLE);
  EXPECT_TRUE(IPCCatalog_Init());
  // The named program is process-wide state that would outlast this test, so it is set back to -1
  // before the checks.
  IPCCatalog_SetProgram((IPCCatalogProgram)-1);
  std::set<int> all = kCommonBindings;
  all.insert(kConsoleBindings.begin(), kConsoleBindings.end());
  ExpectBindingsWithin(IPCCATALOG_CONSOLE_HANDLES, all);
}

// "prefqel." preferences travel as messages 650-657 once the catalog is up.
TEST_F(CatalogProcess, ForwardedPreferencesSpeakTheirMessages) {
  core_support::TempDir home;
  ASSERT_TRUE(home.ok());
  // HOME and the system root are pointed at the fresh directory before Preference_Init, so that
  // the preferences of the machine running the test stay out of it.
  setenv("HOME", home.path().c_str(), 1);
  Preference_SetSystemRoot(home.path().c_str());
  Start(IPC_THREAD_CONSOLE, IPC_ROLE_LOCAL_UI);
  IPCCatalog_Init();
  Preference_Init();
  // Only the two getters are answered. The set message, 651, gets nothing back, so
  // Preference_SetLong must return without waiting for a reply.
  ASSERT_NE(AddQEL([](const RawMessage &m) -> std::optional<std::vector<uint8_t>> {
              if (m.id == 653) return RawPayload().Byte(1).bytes;
              if (m.id == 656) return RawPayload().String("from qel").bytes;
              return std::nullopt;
            }),
            nullptr);
  // The defaults passed here, false and "d", differ from the peer's answers, so a getter that fell
  // back to its default would be noticed.
  EXPECT_TRUE(Preference_GetBool(false, "prefqel.useRecommendedLockedMemSize"));
  char *s = Preference_GetString("d", "prefqel.name");
  EXPECT_STREQ(s, "from qel");
  free(s);
  Preference_SetLong(300, "prefqel.maxLockedMemSize");
  std::vector<RawMessage> got;
  // The set call may return before the peer has read its message, hence the wait. It ends at three
  // or more messages, and the exact count after it catches a surplus one.
  ASSERT_TRUE(ipctest::PollUntil([&] { return (got = peer_->Received()).size() >= 3; }));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 653);
  EXPECT_EQ(got[0].payload,
            RawPayload().U32(0).String("prefqel.useRecommendedLockedMemSize").bytes);
  EXPECT_EQ(got[1].id, 656);
  EXPECT_EQ(got[1].payload, RawPayload().String("d").String("prefqel.name").bytes);
  EXPECT_EQ(got[2].id, 651);
  EXPECT_EQ(got[2].payload, RawPayload().U32(300).String("prefqel.maxLockedMemSize").bytes);
  Preference_Exit();
  Preference_SetSystemRoot(nullptr);
}

// Log switching from a QEL peer: taken on a local socket, refused across TCP, and refused
// from a peer without a local role.
class LogSwitchFromPeer : public CatalogProcess {
 protected:
  void SetUp() override {
    base_ = std::string(testing::TempDir()) + "/catalog_bind_" + std::to_string(getpid());
    first_ = base_ + "-first.log";
    second_ = base_ + "-second.log";
    unlink(first_.c_str());
    unlink(second_.c_str());
    Start(IPC_THREAD_CONSOLE, IPC_ROLE_LOCAL_UI);
    // This has to follow Start, which opens the environment's own log file; in the other order
    // that file would be the current one and not first_.
    Log_Init(first_.c_str(), nullptr, nullptr);
    IPCCatalog_Init();
  }
  void TearDown() override {
    CatalogProcess::TearDown();
    unlink(first_.c_str());
    unlink(second_.c_str());
  }
  // Sends 661 (second log, keep the old one) followed by a call that shows it was handled.
  bool SwitchAndWait() {
    peer_->SendRequest(661, 4, RawPayload().String(second_.c_str()).U32(0).bytes);
    // The peer's messages are handled in the order sent, so an answer to 272 means that 661 has
    // already been acted on or refused. It also shows that a refusal leaves the connection usable.
    peer_->SendRequest(272, 4, {});
    return ipctest::PollUntil([this] {
      for (const RawMessage &m : peer_->Received()) {
        // An answer carries the id of its request with the top bit set: 272 | 0x8000 is 33040.
        if (m.id == (272 | 0x8000)) return true;
      }
      return false;
    });
  }
  std::string base_, first_, second_;
};

// Two ends of a TCP connection over 127.0.0.1.
bool ConnectedTcpPair(int fds[2]) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so the kernel picks a free one and getsockname writes it back into
  // address for the connect below.
  bool ok = bind(listener, (sockaddr *)&address, sizeof address) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, (sockaddr *)&address, &length) == 0;
  fds[0] = ok ? socket(AF_INET, SOCK_STREAM, 0) : -1;
  // One thread can connect before it accepts, because the kernel completes the connection into the
  // listen queue.
  ok = ok && fds[0] >= 0 && connect(fds[0], (sockaddr *)&address, sizeof address) == 0;
  fds[1] = ok ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  return ok && fds[1] >= 0;
}

RawPeer::Answer NoAnswers() {
  return [](const RawMessage &) { return std::nullopt; };
}

// This case proves that SwitchAndWait can switch the log at all; without it the two refusals below
// could pass for an unrelated reason.
TEST_F(LogSwitchFromPeer, TakenFromALocalSocket) {
  ASSERT_NE(AddQEL(NoAnswers()), nullptr);
  ASSERT_TRUE(SwitchAndWait());
  EXPECT_STREQ(Log_GetFileName(), second_.c_str());
}

TEST_F(LogSwitchFromPeer, RefusedAcrossTheNetwork) {
  int tcp[2];
  ASSERT_TRUE(ConnectedTcpPair(tcp));
  // The role is the same as in the local case and only the socket differs. Even a loopback TCP
  // connection counts as the network.
  ASSERT_NE(AddQEL(NoAnswers(), IPC_ROLE_QEL, tcp[0], tcp[1]), nullptr);
  ASSERT_TRUE(SwitchAndWait());
  EXPECT_STREQ(Log_GetFileName(), first_.c_str());
}

TEST_F(LogSwitchFromPeer, RefusedFromARemoteRole) {
  // Here the socket is a local pair and only the role differs, so the refusal comes from the
  // sender's role.
  ASSERT_NE(AddQEL(NoAnswers(), IPC_ROLE_REMOTE_UI), nullptr);
  ASSERT_TRUE(SwitchAndWait());
  EXPECT_STREQ(Log_GetFileName(), first_.c_str());
}

// The display program binds its directory change behind the same guard.
std::vector<std::string> directories;
// The handler is a template argument of BindLocalOnly and cannot capture anything, so it records
// into a global. A null path gets a text of its own because a std::string must not be built from a
// null pointer.
void RecordDirectory(const char *path) { directories.push_back(path != nullptr ? path : "(null)"); }

TEST_F(CatalogProcess, ChangeDirectoryOnlyFromALocalPeer) {
  Start(IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
  IPCCatalog_RegisterAll();
  IPCCatalog_BindProgram(IPCCATALOG_PROGRAM_DISPLAY);
  IPCCatalog_BindLocalOnly<284, RecordDirectory>();
  directories.clear();

  int tcp[2];
  ASSERT_TRUE(ConnectedTcpPair(tcp));
  // The refused peer goes first and the accepted one second, so a single "/local" entry shows both
  // that the guard holds and that the handler works.
  for (bool local : {false, true}) {
    // Each round has a new peer with an empty list of received messages, so the first round's
    // answer to 272 cannot end the second round's wait.
    peer_.reset();
    ASSERT_NE(local ? AddQEL(NoAnswers()) : AddQEL(NoAnswers(), IPC_ROLE_QEL, tcp[0], tcp[1]),
              nullptr);
    peer_->SendRequest(284, 4, RawPayload().String(local ? "/local" : "/remote").bytes);
    peer_->SendRequest(272, 4, {});
    ASSERT_TRUE(ipctest::PollUntil([this] {
      for (const RawMessage &m : peer_->Received()) {
        if (m.id == (272 | 0x8000)) return true;
      }
      return false;
    }));
  }
  ASSERT_EQ(directories.size(), 1u);
  EXPECT_EQ(directories[0], "/local");
}

}  // namespace
