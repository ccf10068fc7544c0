// The console's test messages 240-249 between our C++ side (bound as the console) and
// the Python stand-in of the QEL process, which checks every answer against the fixture
// values as the protocol describes them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/poll.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"

namespace {

void IgnoreClose(IPCThread *, void *, bool) {}

std::string ReadFile(const std::string &name) {
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CatalogRoundTrip, TestMessagesWithTheirFixtureValues) {
  std::string base = std::string(testing::TempDir()) + "/catalog_roundtrip_" +
                     std::to_string(getpid());
  std::string log = base + ".log";
  std::string out = base + ".out";
  unlink(log.c_str());
  Log_Init(log.c_str(), nullptr, nullptr);
  Poll_Init();
  ASSERT_TRUE(IPC_Init());
  IPCThreadDesc self;
  IPC_InitThreadDesc(&self, "UI", IPC_THREAD_CONSOLE, IPC_ROLE_LOCAL_UI, nullptr);
  ASSERT_NE(IPC_DeclareThread(&self, true), nullptr);
  QELfer_Init();
  IPCCatalog_RegisterAll();
  IPCCatalog_BindProgram(IPCCATALOG_PROGRAM_CONSOLE);

  int fds[2];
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
    _exit(127);
  }
  close(fds[1]);
  IPCConnection connection = IPC_MakeConnection(fds[0]);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "QEL", IPC_THREAD_QEL, IPC_ROLE_QEL, &connection);
  IPCThread *qel = IPC_DeclareThread(&desc, false);
  ASSERT_NE(qel, nullptr);
  IPC_SetCloseCallback(qel, IgnoreClose, nullptr);

  // Serve the peer until it is done; each step waits in the poll loop.
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    QELfer_WaitStep(true);
  }
  if (!WIFEXITED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  std::string report = ReadFile(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  for (const char *line :
       {"sent 240 IPCTest_AtomicIn", "ok 241 IPCTest_AtomicOut", "ok 242 IPCTest_AtomicMixed1",
        "ok 243 IPCTest_AtomicMixed2", "ok 244 IPCTest_ArrayMixed1", "ok 245 IPCTest_ArrayMixed2",
        "ok 246 IPCTest_ArrayMixed3", "ok 247 IPCTest_ReturnInt", "ok 248 IPCTest_ReturnDouble",
        "ok 249 IPCTest_ReturnString"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
  std::string logText = ReadFile(log);
  EXPECT_NE(logText.find("IPCTest_AtomicIn: fixture values received"), std::string::npos)
      << logText;
  EXPECT_EQ(logText.find("differs from the fixture"), std::string::npos) << logText;

  IPC_Reset();
  QELfer_Exit();
  Poll_Exit();
  unlink(log.c_str());
  unlink(out.c_str());
}

}  // namespace
