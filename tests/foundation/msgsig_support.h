// Shared by the message, dialog, signal and panic tests: a temporary HOME with its own
// preference layers, and a forked child whose standard input is a given text and whose
// standard error is captured byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace msgsig {

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A HOME and a system root of our own, so no real preference file is ever read. The
// text given becomes "~/.halvex/config"; the log goes to a file in the same place.
class TempHome : public ::testing::Test {
 protected:
  void SetUpHome(const std::string &config) {
    char tmpl[] = "/tmp/msgsig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const char *home = getenv("HOME");
    savedHome = home ? home : "";
    setenv("HOME", dir.c_str(), 1);
    ASSERT_EQ(system(("mkdir -p '" + dir + "/.halvex' '" + dir + "/root'").c_str()), 0);
    std::ofstream(dir + "/.halvex/config") << config;
    Preference_SetSystemRoot((dir + "/root").c_str());
    Poll_Init();
    ASSERT_TRUE(Preference_Init());
    logPath = dir + "/test.log";
    Log_Init(logPath.c_str(), nullptr, nullptr);
  }
  void SetUp() override { SetUpHome(""); }
  void TearDown() override {
    Preference_Exit();
    Preference_SetSystemRoot(nullptr);
    setenv("HOME", savedHome.c_str(), 1);
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  }
  std::string Log() { return ReadFile(logPath); }

  std::string dir, savedHome, logPath;
};

struct ChildResult {
  int status = -1;  // as waitpid gives it
  std::string err;  // everything the child wrote to standard error

  bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool Signaled(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// Runs body in a forked child with input on its standard input; the child exits with
// body's result unless body ends it first. Core files are switched off in the child.
inline ChildResult RunChild(const std::function<int()> &body, const std::string &input = "") {
  ChildResult r;
  int in[2], err[2];
  if (pipe(in) < 0 || pipe(err) < 0) return r;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(err[1], 2);
    close(in[0]), close(in[1]), close(err[0]), close(err[1]);
    clearerr(stdin);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    int code = body();
    fflush(nullptr);
    _exit(code);
  }
  close(in[0]);
  close(err[1]);
  if (!input.empty()) {
    ssize_t ignored = write(in[1], input.data(), input.size());
    (void)ignored;
  }
  close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, (size_t)n);
  close(err[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

}  // namespace msgsig
