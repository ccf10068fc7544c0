// The console's test messages 240-249 between our C++ side (bound as the console) and
// the Python stand-in of the QEL process, which checks every answer against the fixture
// values as the protocol describes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/catalog.h"
#include "ipc/ipc_fixture.h"
#include "ipc/raw_peer.h"

namespace {

TEST(CatalogRoundTrip, TestMessagesWithTheirFixtureValues) {
  std::string out = std::string(testing::TempDir()) + "/catalog_roundtrip_" +
                    std::to_string(getpid()) + ".out";
  ipctest::Env env;
  env.Start();
  IPCCatalog_RegisterAll();
  IPCCatalog_BindProgram(IPCCATALOG_PROGRAM_CONSOLE);

  int fds[2];
  // Both ends close on exec, so the script inherits only the duplicate made below and not our end
  // of the pair.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = dup(fds[1]);  // without close-on-exec
    FILE *report = freopen(out.c_str(), "w", stdout);
    (void)report;
    std::string fdArg = std::to_string(fd);
    std::string script = std::string(HALVEX_PEERS_DIR) + "/ipctest_peer.py";
    execl(HALVEX_PYTHON, HALVEX_PYTHON, script.c_str(), "--fd", fdArg.c_str(), (char *)nullptr);
    // Reached only when execl fails. _exit skips the exit handlers copied from the test process,
    // and the status 127 fails the check below.
    _exit(127);
  }
  // With our copy of the peer's end closed, the peer's exit shows up as end of file on fds[0].
  close(fds[1]);
  IPCConnection connection = IPC_MakeConnection(fds[0]);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "QEL", IPC_THREAD_QEL, IPC_ROLE_QEL, &connection);
  IPCThread *qel = IPC_DeclareThread(&desc, false);
  ASSERT_NE(qel, nullptr);
  IPC_SetCloseCallback(qel, RawPeerIgnoreClose, nullptr);

  // Serve the peer until it is done.
  int status = -1;
  // The handlers run inside the poll loop, so the parent cannot simply block in waitpid; it tests
  // for the exit between passes, for at most 60 seconds.
  bool exited = ipctest::PollUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 60);
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  std::string report = ipctest::ReadFile(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  // Message 240 has no output part, so the peer can only report it as sent. Whether its values
  // arrived intact is read from our own log below.
  for (const char *line :
       {"sent 240 IPCTest_AtomicIn", "ok 241 IPCTest_AtomicOut", "ok 242 IPCTest_AtomicMixed1",
        "ok 243 IPCTest_AtomicMixed2", "ok 244 IPCTest_ArrayMixed1", "ok 245 IPCTest_ArrayMixed2",
        "ok 246 IPCTest_ArrayMixed3", "ok 247 IPCTest_ReturnInt", "ok 248 IPCTest_ReturnDouble",
        "ok 249 IPCTest_ReturnString"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
  std::string logText = env.Log();
  EXPECT_NE(logText.find("IPCTest_AtomicIn: fixture values received"), std::string::npos)
      << logText;
  // A handler that finds a wrong value logs this text, so it must be absent.
  EXPECT_EQ(logText.find("differs from the fixture"), std::string::npos) << logText;

  env.Stop();
  unlink(out.c_str());
}

}  // namespace
