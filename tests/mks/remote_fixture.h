// The remote display program under test, with its peers: an Xvfb of its own, the
// stand-in console (tests/peers/mks_console.py) that creates the "vm" window and starts
// the real halvex-mks -R on descriptor 130, and the stand-in authentication daemon
// (tests/peers/authd.py) that hands the "mks" connection to the stand-in remote display
// server (tests/peers/mks_server.py) playing one scenario.
#pragma once

// gtest before Xlib: Xlib's None and Bool macros would break gtest's own names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mkstest {

inline double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

inline bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> Lines(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The index of the first line that starts with prefix, -1 for none.
inline int FindLine(const std::vector<std::string> &lines, const std::string &prefix) {
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].compare(0, prefix.size(), prefix) == 0) return (int)i;
  }
  return -1;
}

// Polls until the file exists or the time is up.
inline bool WaitForFile(const std::string &path, double seconds) {
  double deadline = Now() + seconds;
  while (Now() < deadline) {
    if (Exists(path)) return true;
    usleep(20000);
  }
  return Exists(path);
}

// Polls until a line with the prefix is in the file.
inline bool WaitForLine(const std::string &path, const std::string &prefix, double seconds) {
  double deadline = Now() + seconds;
  while (Now() < deadline) {
    if (FindLine(Lines(path), prefix) >= 0) return true;
    usleep(20000);
  }
  return false;
}

// Waits for a child with a bound; kills it when the time is up. The exit status, or -1.
inline int WaitChild(pid_t pid, double seconds) {
  double deadline = Now() + seconds;
  int status = 0;
  while (Now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Starts a program; keepFd stays open in the child (its number unchanged).
inline pid_t Spawn(const std::vector<std::string> &argv, const std::string &cwd,
                   const std::vector<std::pair<std::string, std::string>> &env, int keepFd = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  for (auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// The Python of the stand-ins: Debian's, which has the X library of the console
// stand-in, when it is there.
inline std::string PeerPython() {
  return Exists("/usr/bin/python3") ? "/usr/bin/python3" : HALVEX_PYTHON;
}

// An RGB picture, 3 bytes a pixel.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t *At(int x, int y) const { return &rgb[((size_t)y * width + x) * 3]; }
};

inline bool ReadExpected(const std::string &path, Picture *out) {
  std::string data = ReadFile(path);
  size_t nl = data.find('\n');
  if (nl == std::string::npos) return false;
  if (sscanf(data.c_str(), "%d %d", &out->width, &out->height) != 2) return false;
  out->rgb.assign(data.begin() + (long)nl + 1, data.end());
  return out->rgb.size() == (size_t)out->width * out->height * 3;
}

inline bool WritePNG(const std::string &path, const Picture &p) {
  std::vector<uint8_t> raw;
  for (int y = 0; y < p.height; y++) {
    raw.push_back(0);
    raw.insert(raw.end(), p.rgb.begin() + (long)y * p.width * 3,
               p.rgb.begin() + (long)(y + 1) * p.width * 3);
  }
  uLongf size = compressBound(raw.size());
  std::vector<uint8_t> z(size);
  if (compress(z.data(), &size, raw.data(), raw.size()) != Z_OK) return false;
  z.resize(size);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  auto be32 = [&](uint32_t v) {
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    fwrite(b, 1, 4, f);
  };
  auto chunk = [&](const char *type, const std::vector<uint8_t> &data) {
    be32((uint32_t)data.size());
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
    if (!data.empty()) crc = crc32(crc, data.data(), (uInt)data.size());
    fwrite(type, 1, 4, f);
    if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
    be32((uint32_t)crc);
  };
  fwrite("\x89PNG\r\n\x1a\n", 1, 8, f);
  std::vector<uint8_t> ihdr = {(uint8_t)(p.width >> 24), (uint8_t)(p.width >> 16), (uint8_t)(p.width >> 8),
                               (uint8_t)p.width, (uint8_t)(p.height >> 24), (uint8_t)(p.height >> 16),
                               (uint8_t)(p.height >> 8), (uint8_t)p.height, 8, 2, 0, 0, 0};
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", {});
  return fclose(f) == 0;
}

// One Xvfb for a test suite.
struct XServer {
  pid_t pid = -1;
  std::string name;
  Display *display = nullptr;

  // asUser: run the server as that user (through setpriv), so that it cannot attach the
  // shared memory of a client that runs as root.
  bool Start(const char *screen = "640x480x24", const char *asUser = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset",
                                     "-nolisten", "tcp", "-screen", "0", screen};
    if (asUser != nullptr) {
      struct passwd *pw = getpwnam(asUser);
      if (pw == nullptr) return false;
      argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                                 "--regid=" + std::to_string(pw->pw_gid), "--clear-groups"});
    }
    pid = Spawn(argv, "", {}, fds[1]);
    close(fds[1]);
    std::string number;
    double deadline = Now() + 20;
    while (Now() < deadline && number.find('\n') == std::string::npos) {
      pollfd p = {fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1) break;
        number += c;
      }
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return false;
    name = ":" + number.substr(0, number.find('\n'));
    display = XOpenDisplay(name.c_str());
    return display != nullptr;
  }

  void Stop() {
    if (display) XCloseDisplay(display);
    display = nullptr;
    if (pid > 0) {
      kill(pid, SIGTERM);
      WaitChild(pid, 10);
    }
    pid = -1;
  }

  // The window's pixels (24-bit true colour) from (0, 0), w x h.
  Picture Capture(Window window, int w, int h) const {
    Picture p;
    XSync(display, False);
    XImage *image = XGetImage(display, window, 0, 0, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
    if (!image) return p;
    p.width = w, p.height = h;
    p.rgb.resize((size_t)w * h * 3);
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        unsigned long v = XGetPixel(image, x, y);
        uint8_t *o = &p.rgb[((size_t)y * w + x) * 3];
        o[0] = (uint8_t)(v >> 16), o[1] = (uint8_t)(v >> 8), o[2] = (uint8_t)v;
      }
    }
    XDestroyImage(image);
    return p;
  }
};

// One run: the stand-in daemon with its server scenario, the stand-in console and the
// display program it starts.
struct RemoteRun {
  std::string tmp;  // HOME, TMPDIR and the stand-ins' output
  std::string out;
  pid_t authd = -1, console = -1;
  int mksStatus = -1000;

  std::string ServerLog() const { return out + "/server.log"; }
  std::string ConsoleLog() const { return out + "/console.log"; }

  // config: lines of the user's configuration file (~/.halvex/config), "" for none.
  bool Start(const XServer &x, const std::string &scenario, int width, int height,
             const std::string &config = "") {
    char templ[] = "/tmp/halvex-mks-test-XXXXXX";
    if (!mkdtemp(templ)) return false;
    tmp = templ;
    out = tmp + "/out";
    mkdir(out.c_str(), 0700);
    mkdir((tmp + "/home").c_str(), 0700);
    // The keyboard's keysym tables as the source tree has them, not as an install would.
    mkdir((tmp + "/home/.halvex").c_str(), 0700);
    if (FILE *config = fopen((tmp + "/home/.halvex/config").c_str(), "w")) {
      fprintf(config, "libdir = \"%s/data\"\n", HALVEX_SOURCE_DIR);
      fclose(config);
    }
    if (!config.empty()) {
      mkdir((tmp + "/home/.halvex").c_str(), 0700);
      std::ofstream(tmp + "/home/.halvex/config") << config;
    }
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", tmp + "/home"}, {"TMPDIR", tmp}, {"LANG", "C"}, {"DISPLAY", x.name}};

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, (sockaddr *)&a, sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (sockaddr *)&a, &len) != 0) {
      close(listener);
      return false;
    }
    int port = ntohs(a.sin_port);
    authd = Spawn({PeerPython(), "authd.py", "--listen-fd", std::to_string(listener),
                   "--mks-scenario", scenario, "--mks-out", out, "--record", out + "/authd.rec"},
                  HALVEX_PEERS_DIR, env, listener);
    close(listener);
    console = Spawn({PeerPython(), "mks_console.py", "--mks",
                     std::string(HALVEX_BINARY_DIR) + "/mks/halvex-mks", "--display", x.name,
                     "--width", std::to_string(width), "--height", std::to_string(height),
                     "--port", std::to_string(port), "--out", out, "--log", out + "/mks.log"},
                    HALVEX_PEERS_DIR, env);
    return authd > 0 && console > 0;
  }

  Window ConsoleWindow() const {
    for (const std::string &line : Lines(ConsoleLog())) {
      unsigned long w;
      if (sscanf(line.c_str(), "window 0x%lx", &w) == 1) return (Window)w;
    }
    return 0;
  }

  bool MksExited() const { return FindLine(Lines(ConsoleLog()), "mks exit") >= 0; }

  // Ends the display program through the console (283), then the stand-ins; keeps the
  // display program's exit status.
  void Stop() {
    if (console > 0) {
      kill(console, SIGTERM);
      WaitForLine(ConsoleLog(), "mks exit", 20);
      WaitChild(console, 10);
      for (const std::string &line : Lines(ConsoleLog())) {
        sscanf(line.c_str(), "mks exit %d", &mksStatus);
      }
    }
    console = -1;
    if (authd > 0) {
      kill(authd, SIGTERM);
      WaitChild(authd, 10);
    }
    authd = -1;
  }

  void Remove() {
    if (!tmp.empty()) {
      std::string command = "rm -rf '" + tmp + "'";
      if (system(command.c_str()) != 0) {
      }
    }
    tmp.clear();
  }
};

}  // namespace mkstest
