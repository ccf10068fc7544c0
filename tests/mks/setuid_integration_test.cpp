// A set-uid copy of halvex-mks started by another user in the remote set-up gives up the
// raised identity for good before it talks to anybody: when it asks the console for the
// display, its real, effective, saved and file-system user ids are all the caller's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

bool CopyFile(const std::string &from, const std::string &to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return in.good() && out.good();
}

// Runs program as user pw with descriptor 130 on a socket pair; returns the pid and the
// test's end of the pair.
pid_t StartAs(const struct passwd *pw, const std::string &program, const char *arg, int *ours) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(sv[1], 130);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), arg, (char *)nullptr);
    _exit(127);
  }
  close(sv[1]);
  *ours = sv[0];
  return pid;
}

std::string UidLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) == 0) return line;
  }
  return "";
}

TEST(MksSetUid, RemoteSetUpDropsTheRaisedIdentityBeforeItTalks) {
  struct passwd *pw = getpwnam("nobody");
  if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  char templ[] = "/tmp/halvex-setuid-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  std::string dir = templ;
  chmod(dir.c_str(), 0755);
  std::string mks = dir + "/halvex-mks", probe = dir + "/id";
  ASSERT_TRUE(CopyFile(std::string(HALVEX_BINARY_DIR) + "/mks/halvex-mks", mks));
  ASSERT_TRUE(CopyFile("/usr/bin/id", probe));
  chmod(mks.c_str(), 04755);
  chmod(probe.c_str(), 04755);

  // Only where the kernel honours the set-uid bit does the test show anything.
  std::string command = "setpriv --reuid=" + std::to_string(pw->pw_uid) + " --regid=" +
                        std::to_string(pw->pw_gid) + " --clear-groups " + probe + " -u";
  FILE *p = popen(command.c_str(), "r");
  char buffer[64] = "";
  if (p) {
    if (!fgets(buffer, sizeof buffer, p)) buffer[0] = '\0';
    pclose(p);
  }
  if (atoi(buffer) != 0) {
    system(("rm -rf '" + dir + "'").c_str());
    GTEST_SKIP() << "set-uid is not honoured under /tmp here";
  }

  int ours = -1;
  pid_t pid = StartAs(pw, mks, "-R", &ours);
  ASSERT_GT(pid, 0);
  // Its first message goes to the console: by then the identity must be gone.
  pollfd pf = {ours, POLLIN, 0};
  bool spoke = poll(&pf, 1, 20000) == 1;
  std::string uids = UidLine(pid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ours);
  system(("rm -rf '" + dir + "'").c_str());
  ASSERT_TRUE(spoke) << "the display program never asked the console";
  std::string n = std::to_string(pw->pw_uid);
  EXPECT_EQ(uids, "Uid:\t" + n + "\t" + n + "\t" + n + "\t" + n);
}

}  // namespace
