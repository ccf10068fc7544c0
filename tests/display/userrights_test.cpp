// Paths that settings name are opened with the rights of the user who started the
// program, even while the program runs with raised rights.
#include "display/userrights.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "display/xkeymap.h"
#include "input_fixture.h"

namespace {

constexpr uid_t kNobody = 65534;

// Runs fn in a child whose real ids are nobody's while its effective ids stay root's, as
// in a program installed with raised rights. The result is the child's exit code.
template <typename Fn>
int AsRaisedNobody(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(kNobody, 0, 0) != 0 || setresuid(kNobody, 0, 0) != 0) _exit(100);
    _exit(fn());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class UserRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take the user's rights away";
    home.Open();
    ASSERT_EQ(chmod(home.base.c_str(), 0755), 0);
    secret = home.base + "/secret";
    open = home.base + "/open";
    inputtest::WriteFile(secret, "space = 0x39\n");
    inputtest::WriteFile(open, "space = 0x39\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(chmod(open.c_str(), 0644), 0);
  }
  void TearDown() override {
    XKeymap_Exit();
    home.Close();
  }
  inputtest::PrefHome home;
  std::string secret, open;
};

TEST_F(UserRightsTest, OpenUsesTheRealUser) {
  int result = AsRaisedNobody([&] {
    // The raised rights alone could read it.
    int fd = ::open(secret.c_str(), O_RDONLY);
    if (fd < 0) return 1;
    close(fd);
    fd = UserRights_Open(secret.c_str(), O_RDONLY);
    if (fd >= 0 || errno != EACCES) return 2;
    fd = UserRights_Open(open.c_str(), O_RDONLY);
    if (fd < 0) return 3;
    close(fd);
    // Afterwards the process has its raised rights again.
    fd = ::open(secret.c_str(), O_RDONLY);
    if (fd < 0) return 4;
    close(fd);
    return 0;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(UserRightsTest, KeymapFileFromTheSettingsIsReadAsTheUser) {
  for (const std::string *file : {&secret, &open}) {
    ASSERT_TRUE(Preference_SetString(file->c_str(), "xkeymap.fileName"));
    int result = AsRaisedNobody([&] {
      XKeymapServer server = {nullptr, false, false};
      return XKeymap_PowerOn(&server) ? 0 : 1;
    });
    EXPECT_EQ(result, file == &secret ? 1 : 0) << *file;
  }
}

}  // namespace
