// Helpers of the keyboard and input tests: a private preference home, the messages and
// hints that the code under test shows, its log, and a private Xvfb.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace inputtest {

inline std::vector<std::string> posted;
inline std::vector<std::string> hinted;

inline int RecordPost(MsgType, const char *id, const char *text) {
  posted.push_back(std::string(id ? id : "") + ": " + (text ? text : ""));
  return 0;
}
inline int RecordHint(const char *text, int, bool *) {
  hinted.push_back(text ? text : "");
  return 0;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// HOME, the preference system root and the log live in one temporary directory; the
// messages and hints are recorded instead of shown.
class PrefHome {
 public:
  void Open(const std::string &userPrefs = "") {
    char tmpl[] = "/tmp/halvex-input-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    std::string home = base + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home + "/.halvex").c_str(), 0700), 0);
    if (!userPrefs.empty()) WriteFile(home + "/.halvex/preferences", userPrefs);
    const char *old = getenv("HOME");
    savedHome = old ? old : "";
    setenv("HOME", home.c_str(), 1);
    Preference_SetSystemRoot((base + "/root").c_str());
    Poll_Init();
    ASSERT_TRUE(Preference_Init());
    logPath = base + "/test.log";
    Log_Init(logPath.c_str(), nullptr, nullptr);
    Msg_GetHooks(&savedMsg);
    MsgHookTable hooks = savedMsg;
    hooks.post = hooks.postLocal = RecordPost;
    hooks.hint = hooks.hintLocal = RecordHint;
    Msg_SetHooks(&hooks);
    Msg_Reset(false);
    posted.clear();
    hinted.clear();
  }
  void Close() {
    if (base.empty()) return;
    Msg_Reset(false);
    Msg_SetHooks(&savedMsg);
    Log_Exit();
    Preference_Exit();
    Poll_Exit();
    setenv("HOME", savedHome.c_str(), 1);
    std::string cmd = "rm -rf '" + base + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    base.clear();
  }
  std::string Log() const { return ReadFile(logPath); }

  std::string base;
  std::string logPath;

 private:
  std::string savedHome;
  MsgHookTable savedMsg{};
};

// A private X server; the display number is the one Xvfb picked itself.
class XServer {
 public:
  bool Start(const char *screen = "640x480x24") {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
             screen, (char *)nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    name = ":" + number;
    return true;
  }
  // Runs a command with this server as DISPLAY; TRUE when it exits 0.
  bool Run(const std::string &command) const {
    std::string cmd = "DISPLAY=" + name + " " + command + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
  }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~XServer() { Stop(); }

  pid_t pid = -1;
  std::string name;
};

}  // namespace inputtest
