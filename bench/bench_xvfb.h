// BenchXvfb: the benchmarks' own X server, with a 1024 x 768 screen at 24 bits (screen 0)
// and one at 16 bits (screen 1), so that one server serves both pixel depths a
// benchmark compares. It picks its own display number: other X servers run beside it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

struct BenchXvfb {
  pid_t pid = -1;
  std::string name;  // ":N" once started
};

// FALSE when the server has not told its display number within 20 s.
inline bool BenchXvfb_Start(BenchXvfb *x) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  x->pid = fork();
  if (x->pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
           "1024x768x24", "-screen", "1", "1024x768x16", (char *)nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  for (int i = 0; i < 200 && number.find('\n') == std::string::npos; i++) {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      number += c;
    }
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) return false;
  x->name = ":" + number.substr(0, number.find('\n'));
  return true;
}

inline void BenchXvfb_Stop(BenchXvfb *x) {
  if (x->pid > 0) {
    kill(x->pid, SIGTERM);
    waitpid(x->pid, nullptr, 0);
  }
}

// The screen of the given depth: 16 bits per pixel on screen 1, else screen 0.
inline std::string BenchXvfb_Screen(const BenchXvfb &x, int bpp) {
  return x.name + (bpp == 16 ? ".1" : ".0");
}
