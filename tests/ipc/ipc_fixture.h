// Shared set-up of the IPC tests: a fresh poll loop and IPC layer with our own thread
// declared, a log file the test can read, socket-pair peers, and a bounded loop runner.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/poll.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace ipctest {

inline std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs class-0 passes of the loop until cond holds; FALSE after `seconds`.
inline bool PollUntil(const std::function<bool()> &cond, int seconds = 20) {
  int64_t deadline = Hostinfo_SystemTimerUS() + (int64_t)seconds * 1000000;
  while (!cond()) {
    if (Hostinfo_SystemTimerUS() > deadline) return false;
    Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  }
  return true;
}

// What the close callback of a test peer saw.
struct CloseRecord {
  int calls = 0;
  bool unexpected = false;
};
inline void RecordClose(IPCThread *, void *data, bool unexpected) {
  auto *r = static_cast<CloseRecord *>(data);
  r->calls++;
  r->unexpected = unexpected;
}

// A directory for what the child of a death test makes. In the "threadsafe" style the
// child runs the test again from its start and dies without cleaning up, so a
// directory made in the test body would be made anew there and left behind: the
// parent's is handed down in the environment instead, and only the parent removes it.
class DeathTestDir {
 public:
  DeathTestDir() {
    if (const char *inherited = getenv(kVariable)) {
      path_ = inherited;
      return;
    }
    char tmpl[] = "/tmp/halvex-death-test-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    path_ = tmpl;
    owner_ = true;
    setenv(kVariable, tmpl, 1);
  }
  ~DeathTestDir() {
    if (!owner_) return;
    unsetenv(kVariable);
    std::string cmd = "rm -rf '" + path_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  DeathTestDir(const DeathTestDir &) = delete;
  DeathTestDir &operator=(const DeathTestDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  static constexpr const char *kVariable = "HALVEX_DEATH_TEST_DIR";
  std::string path_;
  bool owner_ = false;
};

class Env {
 public:
  std::string logPath;
  // Where Start makes the log file.
  std::string dir = "/tmp";

  void Start(const char *selfName = "UI", uint32_t type = IPC_THREAD_CONSOLE,
             uint32_t roles = IPC_ROLE_LOCAL_UI) {
    std::string tmpl = dir + "/halvex-ipc-test-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd >= 0) close(fd);
    logPath = tmpl;
    Log_Init(logPath.c_str(), nullptr, nullptr);
    Poll_Init();
    IPC_Reset();
    IPCThreadDesc self;
    IPC_InitThreadDesc(&self, selfName, type, roles, nullptr);
    IPC_DeclareThread(&self, true);
    QELfer_Init();
  }

  void Stop() {
    for (pid_t pid : children) {
      int status;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    children.clear();
    for (int fd : spareFds) close(fd);
    spareFds.clear();
    QELfer_Exit();
    IPC_Reset();
    if (!getenv("HALVEX_KEEP_TEST_LOGS")) unlink(logPath.c_str());
  }

  std::string Log() const { return ReadFile(logPath); }

  // A peer on one end of a socket pair; the other end is returned in *otherEnd and is
  // the test's to use (or hand to a child).
  IPCThread *SocketPeer(const char *name, uint32_t type, uint32_t roles, int *otherEnd,
                        CloseRecord *closes) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
    IPCConnection c = IPC_MakeConnection(sv[0]);
    IPCThreadDesc d;
    IPC_InitThreadDesc(&d, name, type, roles, &c);
    IPCThread *t = IPC_DeclareThread(&d, false);
    if (t && closes) IPC_SetCloseCallback(t, RecordClose, closes);
    *otherEnd = sv[1];
    return t;
  }

  // Starts tests/peers/<script> with the arguments (argv[1] on), giving it only the
  // descriptor `keep` beyond 0-2; returns its pid.
  static pid_t SpawnPeerScript(const char *script, const std::vector<std::string> &args, int keep) {
    std::vector<std::string> argv = {HALVEX_PYTHON, std::string(HALVEX_PEERS_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t child = fork();
    if (child == 0) {
      for (int fd = 3; fd < 1024; fd++) {
        if (fd != keep) close(fd);
      }
      std::vector<char *> cargv;
      for (std::string &a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    return child;
  }

  // A QEL stand-in (tests/peers/<script>) on a socket pair, given a fresh directory
  // /tmp/<prefix>.XXXXXX for its files and the extra arguments; NULL when it cannot start.
  IPCThread *StartStandIn(const char *script, const char *prefix, const std::vector<std::string> &args,
                          pid_t *pid, std::string *dir) {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) return nullptr;
    *dir = tmpl;
    int other = -1;
    IPCThread *qel = SocketPeer("QEL", IPC_THREAD_QEL, IPC_ROLE_QEL, &other, nullptr);
    if (!qel) return nullptr;
    std::vector<std::string> argv = {"--fd", std::to_string(other), "--dir", *dir};
    argv.insert(argv.end(), args.begin(), args.end());
    *pid = SpawnPeerScript(script, argv, other);
    close(other);
    return qel;
  }

  // Ends our side, then a stand-in started by SpawnPeerScript, which must end with status
  // 0 once it sees its socket close, and removes its directory.
  void StopStandIn(pid_t *pid, std::string *dir) {
    Stop();
    if (*pid > 0) {
      EXPECT_EQ(WaitChild(*pid), 0) << "the stand-in failed";
    }
    *pid = -1;
    if (!dir->empty()) {
      std::string cmd = "rm -rf '" + *dir + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
      dir->clear();
    }
  }

  // The Python peer of tests/peers/ipc_peer.py playing a scenario on a socket pair.
  IPCThread *PythonPeer(const char *scenario, CloseRecord *closes, pid_t *pid,
                        const char *name = "MKS", uint32_t type = IPC_THREAD_MKS,
                        uint32_t roles = IPC_ROLE_LOCAL_MKS) {
    int other = -1;
    IPCThread *t = SocketPeer(name, type, roles, &other, closes);
    if (!t) return nullptr;
    pid_t child = SpawnPeerScript("ipc_peer.py", {"--fd", std::to_string(other), scenario}, other);
    close(other);
    children.push_back(child);
    *pid = child;
    return t;
  }

  // The exit status of a child started by PythonPeer, waiting at most `seconds`; the
  // status is polled every few milliseconds.
  int WaitChild(pid_t pid, int seconds = 20) {
    int status = 0;
    int64_t deadline = Hostinfo_SystemTimerUS() + (int64_t)seconds * 1000000;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (Hostinfo_SystemTimerUS() > deadline) return -1;
      usleep(2000);
    }
    for (auto it = children.begin(); it != children.end(); ++it) {
      if (*it == pid) {
        children.erase(it);
        break;
      }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void KeepFd(int fd) { spareFds.push_back(fd); }

 private:
  std::vector<pid_t> children;
  std::vector<int> spareFds;
};

// Test messages, registered as the catalog would (the sender must name the peer).
struct TestRow {
  int id;
  const char *name, *format;
  QELferKind kind;
  uint32_t senders = QELFER_ANY_SENDER;
};
template <size_t N>
void RegisterRows(const TestRow (&rows)[N]) {
  for (const TestRow &r : rows) QELfer_RegisterMessage(r.id, r.name, r.kind, r.senders, r.format, 0, true);
}

inline std::vector<uint8_t> Hex(const std::string &text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (isxdigit((unsigned char)c)) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back((uint8_t)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

inline bool WriteAll(int fd, const std::vector<uint8_t> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

}  // namespace ipctest
