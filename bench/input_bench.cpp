// Key latency from an XTEST press to the scan code on the server socket, under a private
// Xvfb:
//   BareXlib: a bare Xlib client with the keyboard grabbed forwards each key event as 8
//     bytes over a socket pair (the floor).
//   HalvexMks: the real halvex-mks -R, grabbed, between the stand-in console and daemon;
//     the stand-in server hands us its socket and we read MKSServer_RequestKeyboard.
// Each reports the median and the 99th percentile in microseconds over 10000 keys; the
// second also the ratio of its median to the floor's (goal: within 1.5x).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both benchmarks start their own Xvfb and run the same TypeKeys loop on it; they differ in the
// process that receives the keys and in the wait function that reads each key back from a socket.
// BareXlib stores its median in floorMedian and Report divides later medians by it, so BareXlib
// has to be registered, and run, before HalvexMks. A wait that fails ends the typing early, and
// the samples taken so far are still reported.
constexpr int kKeys = 10000;
constexpr uint32_t kMagic = 0x12911776;
constexpr int kRequestKeyboard = 322;
constexpr uint32_t kScanA = 0x1E;

// In microseconds. It stays 0 when BareXlib has not run, for example when a filter picks only
// HalvexMks, and Report then leaves out ratio_median.
double floorMedian = 0;

int64_t NowNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The timeout covers each wait for more bytes, not the whole read. A false result (timeout, end of
// stream or error) may have consumed part of the data, so the stream can't be taken to stand at a
// message boundary afterwards.
bool ReadFull(int fd, void *buffer, size_t size, int timeoutMs = 5000) {
  char *p = static_cast<char *>(buffer);
  while (size > 0) {
    pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) != 1) return false;
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= (size_t)n;
  }
  return true;
}

// With -displayfd the X server picks a free display number and writes it, with a newline, once it
// accepts connections. Start blocks on that line, so clients can connect as soon as it returns
// true.
struct Xvfb {
  pid_t pid = -1;
  std::string name;
  bool Start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", (char *)nullptr);
      _exit(127);
    }
    // The parent's copy of the write end must go: if Xvfb can't be executed, the child's exit then
    // closes the last one and the read loop ends instead of blocking forever.
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') name += c;
    close(fds[0]);
    name = ":" + name;
    // A lone ":" means the pipe closed before a display number came.
    return name.size() > 1;
  }
  ~Xvfb() {
    // A pid of -1 must not reach kill, which would take it as every process we may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

void Report(benchmark::State &state, std::vector<double> &us) {
  std::sort(us.begin(), us.end());
  // With 10000 samples the median is element 5000 and the 99th percentile element 9900 of the
  // sorted list.
  double median = us.empty() ? 0 : us[us.size() / 2];
  double p99 = us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  state.counters["keys"] = (double)us.size();
  if (floorMedian > 0) state.counters["ratio_median"] = median / floorMedian;
}

// One timed press per key; the release is waited for too, untimed, so every press starts
// from a key that is up.
template <typename WaitFn>
std::vector<double> TypeKeys(Display *typist, int keycode, WaitFn waitFor) {
  std::vector<double> us;
  us.reserve(kKeys);
  for (int i = 0; i < kKeys; i++) {
    int64_t t0 = NowNS();
    XTestFakeKeyEvent(typist, (unsigned)keycode, True, CurrentTime);
    // The flush sends the press out of Xlib's buffer. waitFor reads another socket and would not
    // flush it, so without this the key would never be typed.
    XFlush(typist);
    if (!waitFor(true)) break;
    us.push_back((double)(NowNS() - t0) / 1000.0);
    XTestFakeKeyEvent(typist, (unsigned)keycode, False, CurrentTime);
    XFlush(typist);
    if (!waitFor(false)) break;
  }
  return us;
}

void BareXlib(benchmark::State &state) {
  for (auto _ : state) {
    Xvfb x;
    if (!x.Start()) {
      state.SkipWithError("no Xvfb");
      return;
    }
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_t child = fork();
    if (child == 0) {
      close(pair[0]);
      close(ready[0]);
      // The child opens its own connection after the fork, as does the parent below; an Xlib
      // connection can't be shared between two processes.
      Display *d = XOpenDisplay(x.name.c_str());
      Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
      XSelectInput(d, w, KeyPressMask | KeyReleaseMask);
      XMapWindow(d, w);
      // The grab is retried because the X server refuses it until the window is viewable. The byte
      // on the ready pipe follows the grab, so the parent types nothing that the child would miss.
      XSync(d, False);
      while (XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) usleep(1000);
      (void)!write(ready[1], "r", 1);
      for (;;) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        // Two words in host byte order: the keycode, then 1 for a press or 0 for a release. The
        // parent checks the second word.
        uint32_t out[2] = {event.xkey.keycode, event.type == KeyPress ? 1u : 0u};
        if (write(pair[1], out, sizeof out) != (ssize_t)sizeof out) _exit(0);
      }
    }
    close(pair[1]);
    // Without this close, the read below would not see the end of the pipe if the child died
    // before its grab.
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) {
      state.SkipWithError("forwarder did not start");
      return;
    }
    close(ready[0]);
    Display *typist = XOpenDisplay(x.name.c_str());
    int keycode = XKeysymToKeycode(typist, XK_a);
    std::vector<double> us = TypeKeys(typist, keycode, [&](bool down) {
      uint32_t in[2];
      // Takes exactly one event; one of the wrong direction fails the wait and ends the run.
      return ReadFull(pair[0], in, sizeof in) && in[1] == (down ? 1u : 0u);
    });
    XCloseDisplay(typist);
    close(pair[0]);
    // The child sits in XNextEvent and would not notice the closed socket, so it is killed.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::sort(us.begin(), us.end());
    if (!us.empty()) floorMedian = us[us.size() / 2];
    Report(state, us);
  }
}

// The system's interpreter has python3-xlib, which the stand-in console needs.
std::string PeerPython() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : HALVEX_PYTHON; }

pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int keepFd = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    // The scripts are named by relative paths, which resolve in this directory.
    if (chdir(HALVEX_PEERS_DIR) != 0) _exit(127);
    // putenv keeps the pointer it is given, hence the copy. The entries add to the inherited
    // environment or replace parts of it.
    for (const std::string &e : env) putenv(strdup(e.c_str()));
    if (!getenv("HALVEX_KEEP_BENCH_OUTPUT")) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // Clears close-on-exec, so the program finds the descriptor open under the number passed on
    // its command line.
    if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Reads server-socket messages until a 322 of the key; skips everything else. FALSE
// when nothing of it came within a second.
bool WaitKey(int fd, uint32_t scan, bool down) {
  int64_t deadline = NowNS() + 1000000000LL;
  while (NowNS() < deadline) {
    uint8_t header[24];
    if (!ReadFull(fd, header, sizeof header)) return false;
    uint32_t magic, length;
    uint16_t id;
    memcpy(&magic, header, 4);
    memcpy(&length, header + 4, 4);
    memcpy(&id, header + 12, 2);
    // A wrong magic means we are out of step with the messages. The 1 MiB cap bounds the
    // allocation below.
    if (magic != kMagic || length > (1u << 20)) return false;
    std::vector<uint8_t> payload(length);
    if (length && !ReadFull(fd, payload.data(), length)) return false;
    // The top bit of the id is ignored: 0x0142 and 0x8142 both count as 322. The payload has been
    // read by now, so skipping leaves the stream at the next header.
    if ((id & 0x7FFF) != kRequestKeyboard || length < 8) continue;
    uint32_t code, state;
    memcpy(&code, payload.data(), 4);
    memcpy(&state, payload.data() + 4, 4);
    if (code == scan && state == (down ? 1u : 0u)) return true;
  }
  return false;
}

void HalvexMks(benchmark::State &state) {
  for (auto _ : state) {
    Xvfb x;
    if (!x.Start()) {
      state.SkipWithError("no Xvfb");
      return;
    }
    char templ[] = "/tmp/halvex-input-bench-XXXXXX";
    if (!mkdtemp(templ)) return;
    std::string tmp = templ, out = tmp + "/out", sock = tmp + "/relay";
    mkdir(out.c_str(), 0700);
    mkdir((tmp + "/home").c_str(), 0700);
    mkdir((tmp + "/home/.halvex").c_str(), 0700);
    std::ofstream(tmp + "/home/.halvex/config") << "libdir = \"" HALVEX_SOURCE_DIR "/data\"\n";
    std::vector<std::string> env = {"HOME=" + tmp + "/home", "TMPDIR=" + tmp, "LANG=C", "DISPLAY=" + x.name};

    // The relay socket must be listening before the daemon is spawned, since the daemon is given
    // its path to connect to.
    int relay = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un ua = {};
    ua.sun_family = AF_UNIX;
    snprintf(ua.sun_path, sizeof ua.sun_path, "%s", sock.c_str());
    bind(relay, (sockaddr *)&ua, sizeof ua);
    listen(relay, 1);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left 0, so the kernel picks a free one; getsockname below fetches it for the
    // console's --port.
    bind(listener, (sockaddr *)&a, sizeof a);
    listen(listener, 1);
    getsockname(listener, (sockaddr *)&a, &len);
    pid_t authd = Spawn({PeerPython(), "authd.py", "--listen-fd", std::to_string(listener), "--mks-scenario",
                         "relay:" + sock, "--mks-out", out},
                        env, listener);
    close(listener);
    pid_t console = Spawn({PeerPython(), "mks_console.py", "--mks", std::string(HALVEX_BINARY_DIR) + "/mks/halvex-mks",
                           "--display", x.name, "--width", "200", "--height", "150", "--port",
                           std::to_string(ntohs(a.sin_port)), "--out", out},
                          env);
    int server = -1;
    pollfd pfd = {relay, POLLIN, 0};
    if (poll(&pfd, 1, 30000) == 1) {
      int conn = accept(relay, nullptr, nullptr);
      char byte;
      char control[CMSG_SPACE(sizeof(int))];
      iovec iov = {&byte, 1};
      msghdr msg = {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // The descriptor travels as ancillary data beside one ordinary byte. The kernel installs it
      // as a new descriptor of this process, so it outlives conn and is closed separately at the
      // end.
      if (recvmsg(conn, &msg, 0) == 1) {
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        if (c && c->cmsg_type == SCM_RIGHTS) memcpy(&server, CMSG_DATA(c), sizeof(int));
      }
      close(conn);
    }
    close(relay);
    std::vector<double> us;
    Display *typist = XOpenDisplay(x.name.c_str());
    unsigned long window = 0;
    std::string consoleLog = ReadFile(out + "/console.log");
    // window stays 0 if the log does not begin with this text, and the typing is then skipped.
    sscanf(consoleLog.c_str(), "window 0x%lx", &window);
    if (server >= 0 && typist && window) {
      // A click in the window grabs; keys reach the server from then on.
      XWarpPointer(typist, None, window, 0, 0, 0, 0, 100, 75);
      XTestFakeButtonEvent(typist, 1, True, CurrentTime);
      XTestFakeButtonEvent(typist, 1, False, CurrentTime);
      XFlush(typist);
      int keycode = XKeysymToKeycode(typist, XK_a);
      bool grabbed = false;
      int64_t deadline = NowNS() + 20 * 1000000000LL;
      // We can't see when the grab takes effect, so press and release pairs are sent until a
      // release comes through. Waiting for the release also consumes the press before it, so the
      // timed run starts with the key up.
      while (!grabbed && NowNS() < deadline) {
        XTestFakeKeyEvent(typist, (unsigned)keycode, True, CurrentTime);
        XTestFakeKeyEvent(typist, (unsigned)keycode, False, CurrentTime);
        XFlush(typist);
        grabbed = WaitKey(server, kScanA, false);
      }
      if (grabbed) {
        us = TypeKeys(typist, keycode, [&](bool down) { return WaitKey(server, kScanA, down); });
      }
    }
    if (typist) XCloseDisplay(typist);
    if (server < 0) {
      state.SkipWithError("the stand-in server did not hand its socket over");
    } else if (us.size() < (size_t)kKeys) {
      state.SkipWithError("the keys did not all arrive");
    }
    Report(state, us);
    if (server >= 0) close(server);
    kill(console, SIGTERM);
    waitpid(console, nullptr, 0);
    kill(authd, SIGTERM);
    waitpid(authd, nullptr, 0);
    std::string cmd = "rm -rf '" + tmp + "'";
    if (!getenv("HALVEX_KEEP_BENCH_OUTPUT")) (void)!system(cmd.c_str());
  }
}

// One iteration is enough, as each already types kKeys keys and computes its own statistics.
BENCHMARK(BareXlib)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HalvexMks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
