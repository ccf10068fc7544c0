// Two processes sharing one HOME: each sees the other's change within the save and
// reload period, and neither loses its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/poll.h"
#include "foundation/preference.h"

extern char **environ;

namespace {

bool HasValue(const char *key, const char *value) {
  char *v = Preference_GetString(nullptr, key);
  bool same = v && strcmp(v, value) == 0;
  free(v);
  return same;
}

// Runs our poll loop (and so our save timer) until done() or the deadline.
bool RunUntil(const std::function<bool()> &done, int seconds = 10) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Poll_Loop(false, nullptr, POLL_CLASS_MAIN);
  }
  return true;
}

TEST(PreferenceIntegration, TwoProcessesSharingHomeSeeEachOtherAndKeepTheirOwn) {
  char tmpl[] = "/tmp/pref_int.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl, home = base + "/home", root = base + "/root";
  ASSERT_EQ(system(("mkdir -p '" + home + "' '" + root + "'").c_str()), 0);
  std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);

  Poll_Init();
  Preference_SetSystemRoot(root.c_str());
  ASSERT_TRUE(Preference_Init());
  // Both change a key before either has seen the other's save.
  ASSERT_TRUE(Preference_SetString("fromA", "a.key"));

  std::string helper = HALVEX_BINARY_DIR "/tests/preference_helper";
  const char *args[] = {helper.c_str(), root.c_str(), "set", "b.key", "fromB", "wait", "a.key", "fromA",
                        "set", "b.second", "2", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, const_cast<char **>(args), environ), 0);

  EXPECT_TRUE(RunUntil([] { return HasValue("b.key", "fromB"); }));
  int status = -1;
  EXPECT_TRUE(RunUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
  // Its last change, saved as it exited.
  EXPECT_TRUE(RunUntil([] { return HasValue("b.second", "2"); }));
  EXPECT_TRUE(HasValue("a.key", "fromA"));
  Preference_Exit();

  std::ifstream in(home + "/.halvex/preferences");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_NE(text.find("a.key = \"fromA\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("b.key = \"fromB\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("b.second = \"2\"\n"), std::string::npos) << text;

  Preference_SetSystemRoot(nullptr);
  setenv("HOME", savedHome.c_str(), 1);
  ASSERT_EQ(system(("rm -rf '" + base + "'").c_str()), 0);
}

}  // namespace
