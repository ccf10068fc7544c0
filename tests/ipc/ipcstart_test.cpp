// Start of a peer program with the stub program tests/ipc/ipcstart_helper.cpp: what the
// child finds on its descriptors, its argv, the two program paths and their failure
// texts, and the child side that numbers its threads as its parent does.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/msg.h"
#include "ipc/catalog.h"
#include "ipc/ipcstart.h"
#include "ipc/login_fixture.h"

namespace {

using ipctest::ReadFile;

const std::string kStub = std::string(HALVEX_BINARY_DIR) + "/tests/ipcstart_helper";
constexpr int kUIThreadIDMsg = 536;
constexpr int32_t kSiblingId = 17;

int32_t AnswerUIThreadID() { return kSiblingId; }

class IPCStart : public ::testing::Test {
 protected:
  ipctest::Env env;
  logintest::Sandbox box;
  std::string record;
  ipctest::CloseRecord closes;

  void SetUp() override {
    env.Start();  // we are the console "UI"
    box.Start();
    record = box.Path("record");
    setenv("HALVEX_STUB_RECORD", record.c_str(), 1);
    // The qualified path: <libdir>/bin/<program>.
    ASSERT_TRUE(Preference_SetString(box.dir.c_str(), "libdir"));
    mkdir(box.Path("bin").c_str(), 0755);
    ASSERT_EQ(symlink(kStub.c_str(), box.Path("bin/stubprog").c_str()), 0);
  }

  void TearDown() override {
    unsetenv("HALVEX_STUB_RECORD");
    box.Stop();
    env.Stop();
  }

  // IPC_CreateThread with the child's standard error going to the file "stderr".
  IPCThread *Start(const char *name, const char *program, std::vector<const char *> argv,
                   IPCSecondConnection *second = nullptr, bool asRoot = false) {
    argv.push_back(nullptr);
    int saved = dup(2);
    int f = open(box.Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(f, 2);
    close(f);
    IPCThreadDesc d;
    IPC_InitThreadDesc(&d, name, IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, nullptr);
    IPCThread *t = IPC_CreateThread(&d, second, program, const_cast<char *const *>(argv.data()), asRoot);
    dup2(saved, 2);
    close(saved);
    // Without a close callback IPC ends the process when the peer goes.
    if (t && t != IPC_CHILD_NO_PROGRAM) IPC_SetCloseCallback(t, ipctest::RecordClose, &closes);
    return t;
  }

  int Wait(IPCThread *t) {
    EXPECT_NE(t, nullptr);
    if (!t) return -1;
    EXPECT_GT(IPC_GetThreadPid(t), 0);
    return env.WaitChild(IPC_GetThreadPid(t));
  }

  std::string Stderr() { return ReadFile(box.Path("stderr")); }
};

TEST_F(IPCStart, StubGetsSocketOn130AndArgvAsGiven) {
  // A descriptor the parent forgot to mark close-on-exec must not reach the program.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  IPCThread *t = Start("RMKS", "stubprog", {"halvex-mks", "report", "-L", "/tmp/a log file"});
  close(leak);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(IPC_GetThreadName(t), "RMKS");
  EXPECT_NE(fcntl(IPC_GetThreadSocket(t), F_GETFD) & FD_CLOEXEC, 0);
  pid_t pid = IPC_GetThreadPid(t);
  EXPECT_EQ(Wait(t), 0) << Stderr();
  std::string r = ReadFile(record);
  EXPECT_EQ(r.substr(0, r.find("uid=")),
            "fd130=unix-stream\nfd131=closed\nothers=\nargc=4\nargv[0]=halvex-mks\n"
            "argv[1]=report\nargv[2]=-L\nargv[3]=/tmp/a log file\n");
  std::string log = env.Log();
  EXPECT_NE(log.find("Creating thread 'RMKS', type 8 from stubprog, pid=" + std::to_string(pid) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Trying Thread RMKS with qualified name " + box.Path("bin/stubprog")), std::string::npos);
  EXPECT_EQ(log.find("config name"), std::string::npos);
  // The child's end of the pair is gone from here, so its exit closes the peer.
  EXPECT_TRUE(ipctest::PollUntil([&] { return closes.calls == 1; }));
  EXPECT_TRUE(closes.unexpected);
}

TEST_F(IPCStart, ConfiguredPathFirstThenQualifiedThenExit1) {
  const std::string missing = box.Path("missing-program");
  ASSERT_TRUE(Preference_SetString(missing.c_str(), "thread.RMKS"));
  IPCThread *t = Start("RMKS", "stubprog", {"halvex-mks", "report"});
  EXPECT_EQ(Wait(t), 0);
  EXPECT_EQ(Stderr(), "Could not execve " + missing + ": No such file or directory.\n");
  EXPECT_NE(ReadFile(record).find("argv[1]=report"), std::string::npos);
  EXPECT_NE(env.Log().find("Trying thread RMKS with config name " + missing + "\n"), std::string::npos);

  // Neither path runs: both failures are written, and the child ends with status 1.
  t = Start("RMKS", "no-such-program", {"halvex-mks"});
  EXPECT_EQ(Wait(t), 1);
  EXPECT_EQ(Stderr(), "Could not execve " + missing + ": No such file or directory.\n"
                      "Could not execve " + box.Path("bin/no-such-program") +
                          ": No such file or directory.\n");
}

TEST_F(IPCStart, Descriptor130InUseOrAlreadyTheChildsEnd) {
  ASSERT_EQ(fcntl(130, F_GETFD), -1) << "descriptor 130 is busy in the test process";
  int null = open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(null, 130), 130);
  close(null);
  IPCThread *t = Start("RMKS", "stubprog", {"halvex-mks", "report"});
  close(130);
  EXPECT_EQ(Wait(t), 1);
  EXPECT_EQ(Stderr(), "FD 130 is already in use\n");

  // With every descriptor below 128 taken (Start keeps standard error on 128 and opens
  // and closes 129), the pair is (129, 130) and the child's end already is 130: it must
  // be kept, not moved onto itself and closed.
  std::vector<int> fillers;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd > 127) {
      close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  t = Start("RMKS", "stubprog", {"halvex-mks", "report"});
  EXPECT_EQ(IPC_GetThreadSocket(t), 129);
  for (int fd : fillers) close(fd);
  EXPECT_EQ(Wait(t), 0) << Stderr();
  EXPECT_EQ(ReadFile(record).substr(0, 18), "fd130=unix-stream\n");
}

TEST_F(IPCStart, ChildWithoutProgramGoesOnAsACopy) {
  IPCThreadDesc d;
  IPC_InitThreadDesc(&d, "Copy", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, nullptr);
  IPCThread *t = IPC_CreateThread(&d, nullptr, nullptr, nullptr, false);
  if (t != IPC_CHILD_NO_PROGRAM) IPC_SetCloseCallback(t, ipctest::RecordClose, &closes);
  if (t == IPC_CHILD_NO_PROGRAM) {
    int type = 0;
    socklen_t len = sizeof type;
    bool ok = getsockopt(IPC_InheritedFd(), SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
    _exit(ok ? 0 : 1);
  }
  EXPECT_EQ(Wait(t), 0);
  EXPECT_NE(env.Log().find("Creating thread 'Copy', type 8 from self, pid=" +
                           std::to_string(IPC_GetThreadPid(t)) + "\n"),
            std::string::npos);
}

TEST_F(IPCStart, SlaveInitConnectsAndTakesItsIdsFromTheParent) {
  // We play the QEL process for a display program started beside a console: the child
  // starts a fresh poll loop, gets its sibling on 131 and asks us for all three ids.
  IPCCatalog_Init();
  QELfer_SetHandler(kUIThreadIDMsg, IPC_THREAD_QEL, &AnswerUIThreadID);
  int sibling[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sibling), 0);
  int dropped[2];
  ASSERT_EQ(pipe2(dropped, O_CLOEXEC), 0);
  IPCSecondConnection second = {sibling[1], dropped[0]};
  IPCThread *t = Start("MKS", "stubprog", {"ipcstart_helper", "slave"}, &second);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(second.closeFd, dropped[0]) << "only the child forgets it";
  pid_t pid = IPC_GetThreadPid(t);
  const int32_t childId = IPC_GetThreadID(t);  // forgotten once the peer closes
  int status = -1;
  ASSERT_TRUE(ipctest::PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Stderr();
  char expected[200];
  snprintf(expected, sizeof expected, "ok=1 own=%d qel=%d ui=%d qelfd=130 uifd=131 fresh=1\n",
           childId, IPC_GetThreadID(IPC_MyThread()), kSiblingId);
  std::string r = ReadFile(record);
  EXPECT_EQ(r, std::string("fd130=unix-stream\nfd131=unix-stream\nothers=\n") + expected);
  close(sibling[0]);
  close(sibling[1]);
  close(dropped[0]);
  close(dropped[1]);
}

// A set-user-id-root parent (real uid nobody, effective uid 0), played by a forked
// child of the test: only a qualified path with asRoot keeps root.
TEST_F(IPCStart, PrivilegesOfTheStartedProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play a set-user-id-root parent";
  const uid_t nobody = 65534;
  mkdir(box.Path("out").c_str(), 0777);
  chmod(box.Path("out").c_str(), 0777);
  const std::string out = box.Path("out/record");
  setenv("HALVEX_STUB_RECORD", out.c_str(), 1);
  struct Case {
    const char *name;
    bool preferenceNamed;
    bool asRoot;
    uid_t euid;
  } cases[] = {
      {"preference-named, asRoot", true, true, nobody},
      {"qualified, asRoot", false, true, 0},
      {"qualified, not asRoot", false, false, nobody},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(out.c_str());
    if (c.preferenceNamed) {
      ASSERT_TRUE(Preference_SetString(kStub.c_str(), "thread.RMKS"));
    } else {
      ASSERT_TRUE(Preference_SetString(box.Path("missing").c_str(), "thread.RMKS"));
    }
    pid_t parent = fork();
    if (parent == 0) {
      if (setresuid(nobody, 0, 0) != 0) _exit(10);
      IPCThread *t = Start("RMKS", "stubprog", {"halvex-mks", "report"}, nullptr, c.asRoot);
      int status = -1;
      if (!t || waitpid(IPC_GetThreadPid(t), &status, 0) < 0) _exit(11);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 12);
    }
    int status = -1;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << Stderr();
    std::string r = ReadFile(out);
    EXPECT_NE(r.find("uid=" + std::to_string(nobody) + " euid=" + std::to_string(c.euid) + "\n"),
              std::string::npos)
        << r;
  }
}

std::string postedText;
MsgType postedType;
int RecordPost(MsgType type, const char *, const char *text) {
  postedType = type;
  postedText = text ? text : "";
  return 0;
}

TEST_F(IPCStart, LocalRemoteUIFromPath) {
  MsgHookTable saved;
  Msg_GetHooks(&saved);
  MsgHookTable hooks = saved;
  hooks.post = RecordPost;
  hooks.postLocal = RecordPost;
  Msg_SetHooks(&hooks);
  Msg_Reset(false);
  const char *oldPath = getenv("PATH");
  std::string savedPath = oldPath ? oldPath : "";
  mkdir(box.Path("path").c_str(), 0755);
  box.Write("path/halvex-console", "#!/bin/sh\necho \"$0|$1|$#\" > \"$HALVEX_STUB_RECORD\"\n", 0755);
  setenv("PATH", box.Path("path").c_str(), 1);

  IPC_StartLocalRemoteUI("server:/vm/a b.cfg");
  EXPECT_TRUE(ipctest::PollUntil([&] { return ReadFile(record).size() > 0; }));
  EXPECT_EQ(ReadFile(record), box.Path("path/halvex-console") + "|server:/vm/a b.cfg|1\n");
  std::string log = env.Log();
  size_t at = log.find("IPC: forked remote UI with pid ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(postedText, "");
  // Nobody waits for the launched console: the poll loop collects it once it ends, so it
  // does not stay behind as a zombie (WNOWAIT looks without collecting).
  pid_t launched = (pid_t)atoi(log.c_str() + at + strlen("IPC: forked remote UI with pid "));
  ASSERT_GT(launched, 0);
  EXPECT_TRUE(ipctest::PollUntil([&] {
    siginfo_t info = {};
    return waitid(P_PID, (id_t)launched, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
  })) << "process " << launched << " was left unreaped";

  setenv("PATH", box.Path("empty").c_str(), 1);
  IPC_StartLocalRemoteUI("x");
  setenv("PATH", savedPath.c_str(), 1);
  Msg_SetHooks(&saved);
  EXPECT_EQ(postedType, MSG_ERROR);
  EXPECT_NE(postedText.find("Failed to execute halvex-console: No such file or directory.\n"
                            "Please make sure halvex-console has been installed correctly.\n"),
            std::string::npos)
      << postedText;
}

}  // namespace
