// BenchXvfb: the benchmarks' own X server, with a 1024 x 768 screen at 24 bits (screen 0)
// and one at 16 bits (screen 1), so that one server serves both pixel depths a
// benchmark compares. It picks its own display number: other X servers run beside it.
// Also the floor every X back end is held against (a bare put of an image and XSync) and
// the main that prints each back end's time over its floor.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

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

// A put of a w x h image at the screen's default depth, through shared memory or plain,
// and XSync: what any back end that sends those pixels pays. One word changes before every
// put, so that each is a new picture. The rate goes to the named counter.
inline void BenchXvfb_FloorPut(benchmark::State &state, const std::string &screen, int w, int h,
                               bool shared, const char *counter) {
  Display *d = XOpenDisplay(screen.c_str());
  if (d == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  const int sc = DefaultScreen(d);
  Window win = XCreateSimpleWindow(d, RootWindow(d, sc), 0, 0, w, h, 0, 0, 0);
  XMapWindow(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XShmSegmentInfo shm = {};
  XImage *image;
  std::vector<char> plain;
  if (shared) {
    image =
        XShmCreateImage(d, DefaultVisual(d, sc), DefaultDepth(d, sc), ZPixmap, nullptr, &shm, w, h);
    shm.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * h, IPC_CREAT | 0600);
    shm.shmaddr = image->data = (char *)shmat(shm.shmid, nullptr, 0);
    shm.readOnly = True;
    XShmAttach(d, &shm);
    XSync(d, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
  } else {
    image = XCreateImage(d, DefaultVisual(d, sc), DefaultDepth(d, sc), ZPixmap, 0, nullptr, w, h,
                         32, 0);
    plain.assign((size_t)image->bytes_per_line * h, 0);
    image->data = plain.data();
  }
  memset(image->data, 0x3C, (size_t)image->bytes_per_line * h);
  uint32_t frame = 0;
  for (auto _ : state) {
    memcpy(image->data + (size_t)(frame++ % h) * image->bytes_per_line, &frame, 4);
    if (shared) {
      XShmPutImage(d, win, gc, image, 0, 0, 0, 0, w, h, False);
    } else {
      XPutImage(d, win, gc, image, 0, 0, 0, 0, w, h);
    }
    XSync(d, False);
  }
  state.counters[counter] =
      benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  if (shared) {
    XShmDetach(d, &shm);
    XSync(d, False);
    shmdt(shm.shmaddr);
  }
  image->data = nullptr;
  XDestroyImage(image);
  XCloseDisplay(d);
}

// One line of the ratios: the back end's row over its floor's row, by benchmark name.
struct BenchXvfbRatio {
  const char *backend, *floor, *label;
};

// The main of a bench that needs the server: runs the benchmarks given on the command line
// on x, then prints "back end/floor <label>: <ratio>" for each row whose two runs ran.
inline int BenchXvfb_RunWithRatios(int argc, char **argv, BenchXvfb *x,
                                   std::span<const BenchXvfbRatio> rows) {
  static std::map<std::string, double> seconds;
  class RatioReporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run> &runs) override {
      for (const Run &r : runs) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
      ConsoleReporter::ReportRuns(runs);
    }
  };
  benchmark::Initialize(&argc, argv);
  if (!BenchXvfb_Start(x)) {
    fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const BenchXvfbRatio &r : rows) {
    if (seconds.count(r.backend) && seconds.count(r.floor) && seconds[r.floor] > 0) {
      printf("back end/floor %s: %.2f\n", r.label, seconds[r.backend] / seconds[r.floor]);
    }
  }
  BenchXvfb_Stop(x);
  benchmark::Shutdown();
  return 0;
}
