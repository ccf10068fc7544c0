// halvex-mks -S -g, started by a stand-in QEL process on descriptor 130: it walks its
// start-up table with the QEL process's barriers, powers on when told, answers the power-on
// and ends with status 0 on MKSMain_DoExit; where the kernel monitor device is missing (as
// on a machine without it), the walk fails at that row and the program ends with status 1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string PeerPython() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : HALVEX_PYTHON; }

int WaitBounded(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 50; i++) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

TEST(MksWithoutDisplay, WalksItsTableMeetsTheBarriersPowersOnAndExits) {
  char templ[] = "/tmp/halvex-nodisplay-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  std::string dir = templ, record = dir + "/qel.log";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t qel = fork();
  if (qel == 0) {
    if (chdir(HALVEX_PEERS_DIR) != 0) _exit(126);
    close(sv[1]);
    std::string fd = std::to_string(sv[0]);
    std::string py = PeerPython();
    execl(py.c_str(), py.c_str(), "mks_qel.py", "--fd", fd.c_str(), "--out", record.c_str(),
          (char *)nullptr);
    _exit(127);
  }
  close(sv[0]);
  pid_t mks = fork();
  if (mks == 0) {
    dup2(sv[1], 130);
    setenv("HOME", dir.c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    std::string program = std::string(HALVEX_BINARY_DIR) + "/mks/halvex-mks";
    std::string log = dir + "/mks.log";
    execl(program.c_str(), program.c_str(), "-S", "-g", "-P", "4711", "-L", log.c_str(),
          (char *)nullptr);
    _exit(127);
  }
  close(sv[1]);
  int status = WaitBounded(mks, 30);
  WaitBounded(qel, 10);
  std::string seen = ReadFile(record), log = ReadFile(dir + "/mks.log");
  system(("rm -rf '" + dir + "'").c_str());
  if (access("/dev/kurno", F_OK) != 0) {
    // Without the kernel monitor device the walk stops at its row, tells the QEL process,
    // undoes what it did and the program ends with status 1.
    EXPECT_EQ(status, 1) << seen << log;
    EXPECT_NE(seen.find("recv 460 ['Init'"), std::string::npos) << seen;
    EXPECT_NE(seen.find("recv 463 ['Init']"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("sent 280"), std::string::npos) << "a failed start-up is never powered on";
    EXPECT_NE(log.find("Failed to initialized monitor device."), std::string::npos) << log;
    return;
  }
  EXPECT_EQ(status, 0) << seen << log;
  // The walk of "Init" meets the QEL process at its two barrier rows.
  EXPECT_NE(seen.find("recv 462 ['Init', 'MKSStart'"), std::string::npos) << seen;
  EXPECT_NE(seen.find("recv 462 ['Init', 'MKSEnd'"), std::string::npos) << seen;
  EXPECT_NE(seen.find("recv 540 [1]"), std::string::npos) << "the power-on is answered";
  EXPECT_NE(log.find("Local MKS exit."), std::string::npos) << log;
}

}  // namespace
