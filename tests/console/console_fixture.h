// Shared set-up of the console's program tests: an Xvfb of their own (the display
// number comes back through -displayfd), a sandbox with a fresh HOME and TMPDIR, the
// stand-in daemon on a loopback port, the real halvex-console, and the helpers that
// read its windows (xdotool, xprop) and write a PNG of one (XGetImage, zlib).
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace consoletest {

inline const std::string kConsole = std::string(HALVEX_BINARY_DIR) + "/console/halvex-console";
inline const std::string kPeers = HALVEX_PEERS_DIR;

inline std::string ReadFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Polls cond every 20 ms; FALSE after `seconds`.
inline bool WaitFor(const std::function<bool()> &cond, double seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Child {
  pid_t pid = -1;

  // Running and not yet reaped (a zombie counts as gone).
  bool Running() {
    if (pid <= 0) return false;
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      exitStatus = status;
      pid = -1;
      return false;
    }
    return r == 0;
  }
  // The exit status once it has ended within the time, else -1.
  int WaitExit(double seconds = 20) {
    if (!WaitFor([&] { return !Running(); }, seconds)) return -1;
    return WIFEXITED(exitStatus) ? WEXITSTATUS(exitStatus) : 128 + WTERMSIG(exitStatus);
  }
  void Stop() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    if (!WaitFor([&] { return !Running(); }, 5)) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  int exitStatus = 0;
};

// Runs argv in its own process group; keepFds stay open in the child, stdout/stderr go to
// the given files ("" for /dev/null).
inline pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &out, const std::string &err, std::vector<int> keepFds = {}) {
  pid_t pid = fork();
  if (pid != 0) {
    // Both sides set the group, so a stop right after the start finds it.
    if (pid > 0) setpgid(pid, pid);
    return pid;
  }
  setpgid(0, 0);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  int o = out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = err.empty() ? null : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(o, 1);
  dup2(e, 2);
  for (int fd = 3; fd < 1024; fd++) {
    bool keep = false;
    for (int k : keepFds) keep = keep || k == fd;
    if (!keep) close(fd);
  }
  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &v : env) envp.push_back(const_cast<char *>(v.c_str()));
  envp.push_back(nullptr);
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

// Output of a shell command (for the X tools); stderr dropped.
inline std::string Run(const std::string &command) {
  std::string out;
  FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

inline void WritePNG(const std::string &path, int width, int height, const std::vector<uint8_t> &rgb) {
  auto chunk = [](std::string &f, const char *kind, const std::string &data) {
    auto be32 = [&](uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) f.push_back((char)(v >> s));
    };
    be32((uint32_t)data.size());
    std::string body = std::string(kind, 4) + data;
    f += body;
    be32((uint32_t)crc32(0, reinterpret_cast<const Bytef *>(body.data()), (uInt)body.size()));
  };
  std::string raw;
  for (int y = 0; y < height; y++) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char *>(&rgb[(size_t)y * width * 3]), (size_t)width * 3);
  }
  uLongf size = compressBound((uLong)raw.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(raw.data()),
            (uLong)raw.size(), 6);
  packed.resize(size);
  std::string header;
  for (int s = 24; s >= 0; s -= 8) header.push_back((char)(width >> s));
  for (int s = 24; s >= 0; s -= 8) header.push_back((char)(height >> s));
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::string file = "\x89PNG\r\n\x1a\n";
  chunk(file, "IHDR", header);
  chunk(file, "IDAT", packed);
  chunk(file, "IEND", "");
  std::ofstream(path, std::ios::binary) << file;
}

class Session {
 public:
  std::string dir, home, tmp, display;
  int displayNumber = -1;
  Child xvfb, authd, console;
  int port = 0;
  Display *x = nullptr;
  pid_t consolePid = -1;  // kept after the process ended, for its log's name
  std::vector<std::string> extraEnv;  // further variables of the console (and its children)
  std::string screen = "1024x768x24";  // Xvfb's screen 0, set before Start

  // Starts the X server and makes the sandbox; FALSE when Xvfb did not come up.
  bool Start() {
    char tmpl[] = "/tmp/halvex-console-test-XXXXXX";
    dir = mkdtemp(tmpl);
    home = dir + "/home";
    tmp = dir + "/tmp";
    mkdir(home.c_str(), 0700);
    mkdir(tmp.c_str(), 0700);
    mkdir((home + "/.halvex").c_str(), 0755);
    WriteConfig("");
    int fds[2];
    if (pipe(fds) != 0) return false;
    xvfb.pid = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp",
                      "-screen", "0", screen},
                     {"PATH=/usr/bin:/bin"}, "", "", {fds[1]});
    close(fds[1]);
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) == 1) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) return false;
    displayNumber = atoi(number.c_str());
    display = ":" + number;
    x = XOpenDisplay(display.c_str());
    return x != nullptr;
  }

  void Stop() {
    console.Stop();
    authd.Stop();
    if (x) XCloseDisplay(x);
    x = nullptr;
    xvfb.Stop();
    if (!dir.empty() && !getenv("HALVEX_KEEP_TEST_LOGS")) Run("rm -rf '" + dir + "'");
  }

  // ~/.halvex/config: the stand-in display program plus the given lines.
  void WriteConfig(const std::string &lines) {
    std::ofstream(home + "/.halvex/config")
        << "thread.RMKS = \"" << kPeers << "/mks_standin.py\"\n" << lines;
  }

  std::string Path(const std::string &name) const { return dir + "/" + name; }

  // The daemon stand-in on a loopback port of its own, playing the QEL process.
  void StartDaemon(const std::vector<std::string> &options) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length);
    listen(listener, 1);
    port = ntohs(addr.sin_port);
    std::vector<std::string> argv = {HALVEX_PYTHON, kPeers + "/authd.py", "--listen-fd",
                                     std::to_string(listener), "--qel-ui", "--record", Path("authd.txt"),
                                     "--qel-record", Path("qel.jsonl")};
    argv.insert(argv.end(), options.begin(), options.end());
    authd.pid = Spawn(argv, {"PATH=/usr/bin:/bin", "HOME=" + home}, "", Path("authd.err"), {listener});
    close(listener);
  }

  // One line to the daemon stand-in's control socket, for a stand-in started with
  // "--control" Path("control").
  void Control(const std::string &line) const {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Path("control").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::string text = line + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
  }

  std::vector<std::string> Environment() const {
    std::vector<std::string> env = {"HOME=" + home, "TMPDIR=" + tmp, "LANG=C", "DISPLAY=" + display,
                                    "PATH=/usr/bin:/bin", "HALVEX_MKS_RECORD=" + dir + "/mks.jsonl"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
  }

  void StartConsole(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kConsole};
    argv.insert(argv.end(), args.begin(), args.end());
    console.pid = Spawn(argv, Environment(), Path("console.out"), Path("console.err"));
    consolePid = console.pid;
  }

  // The standard remote login against the stand-in.
  std::vector<std::string> LoginArgs() const {
    return {"-h", "127.0.0.1", "-P", std::to_string(port), "-u", "alice", "-p", "s3cret!", "-c", "/vm/a.cfg"};
  }

  std::string LogPath() const {
    struct passwd *pw = getpwuid(getuid());
    return tmp + "/halvex-console-" + (pw ? pw->pw_name : "") + "-" + std::to_string(consolePid) + ".log";
  }
  std::string Log() const { return ReadFile(LogPath()); }

  // Bounded: an X client stuck on a server that no longer answers must fail the test, not
  // hang it until the suite's own timeout.
  std::string X(const std::string &command) const {
    return Run("DISPLAY=" + display + " timeout 30 " + command);
  }

  // The first visible window of that class name ("halvex", "getconnection", "error_popup"),
  // 0 when none.
  unsigned long Window(const std::string &className) const {
    std::string out = X("xdotool search --onlyvisible --classname '^" + className + "$'");
    return out.empty() ? 0 : strtoul(out.c_str(), nullptr, 10);
  }
  unsigned long WaitWindow(const std::string &className, double seconds = 20) const {
    unsigned long w = 0;
    WaitFor([&] { return (w = Window(className)) != 0; }, seconds);
    return w;
  }
  std::string Title(unsigned long window) const {
    std::string out = X("xprop -id " + std::to_string(window) + " WM_NAME");
    size_t q = out.find('"');
    return q == std::string::npos ? "" : out.substr(q + 1, out.rfind('"') - q - 1);
  }

  // Presses Return in a window and waits until that window is unmapped. A dialog that the
  // console reuses for the next queued message is mapped again at once, so polling for the
  // window to be gone can miss it; the unmap event cannot be missed.
  // A window the console destroys instead of unmapping counts as gone too; selecting on it
  // then fails with BadWindow, which must not end the test program.
  bool PressReturnAndWaitUnmap(unsigned long window, double seconds = 10) const {
    SelectQuietly(window, StructureNotifyMask);
    PressReturn(window);
    XEvent ev;
    bool gone = WaitFor([&] {
      return XCheckTypedWindowEvent(x, window, UnmapNotify, &ev) == True ||
             XCheckTypedWindowEvent(x, window, DestroyNotify, &ev) == True;
    }, seconds);
    SelectQuietly(window, NoEventMask);
    return gone;
  }
  void SelectQuietly(unsigned long window, long mask) const {
    XSync(x, False);
    XErrorHandler previous = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    XSelectInput(x, window, mask);
    XSync(x, False);
    XSetErrorHandler(previous);
  }
  // Presses Return with the pointer inside the window (focus follows the pointer).
  void PressReturn(unsigned long window, int x = 20, int y = 20) const {
    X("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " +
      std::to_string(y) + " sleep 0.1 key Return");
  }

  // The text fields of a window (200 pixels wide, as the connection dialog makes them),
  // top to bottom.
  std::vector<unsigned long> TextFields(unsigned long window) const {
    std::vector<std::pair<int, unsigned long>> found;
    for (const std::string &line : Lines(X("xwininfo -tree -id " + std::to_string(window)))) {
      size_t id = line.find("0x");
      size_t size = line.find(" 200x");
      if (id == std::string::npos || size == std::string::npos) continue;
      size_t plus = line.find('+', size);
      size_t absolute = line.find('+', line.find(' ', plus) + 1);
      int y = atoi(line.c_str() + line.find('+', absolute + 1) + 1);
      found.push_back({y, strtoul(line.c_str() + id, nullptr, 16)});
    }
    std::sort(found.begin(), found.end());
    std::vector<unsigned long> out;
    for (auto &f : found) out.push_back(f.second);
    return out;
  }
  // Clicks into a text field (focus follows the click), empties it when asked and types
  // the text.
  void TypeInto(unsigned long field, const std::string &text, bool clear = false) const {
    std::string w = std::to_string(field);
    X("xdotool mousemove --window " + w + " 100 15 sleep 0.05 click 1" +
      (clear ? " key End key --delay 2 --repeat 12 BackSpace" : ""));
    if (!text.empty()) X("xdotool type --delay 10 '" + text + "'");
  }

  // One pixel of the screen as 0xRRGGBB (-1 when it cannot be read).
  int ScreenPixel(int px, int py) {
    XImage *image = XGetImage(x, DefaultRootWindow(x), px, py, 1, 1, AllPlanes, ZPixmap);
    if (!image) return -1;
    int p = (int)(XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
    return p;
  }

  // The window's pixels as RGB, written as PNG under the build tree; empty on failure.
  std::vector<uint8_t> Screenshot(unsigned long window, const std::string &name, int *width, int *height) {
    XSync(x, False);
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, window, &a)) return {};
    XImage *image = XGetImage(x, window, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
    if (!image) return {};
    std::vector<uint8_t> rgb((size_t)a.width * a.height * 3);
    for (int yy = 0; yy < a.height; yy++) {
      for (int xx = 0; xx < a.width; xx++) {
        unsigned long p = XGetPixel(image, xx, yy);
        uint8_t *d = &rgb[((size_t)yy * a.width + xx) * 3];
        d[0] = (uint8_t)(p >> 16), d[1] = (uint8_t)(p >> 8), d[2] = (uint8_t)p;
      }
    }
    XDestroyImage(image);
    std::string out = std::string(HALVEX_BINARY_DIR) + "/test-artifacts";
    mkdir(out.c_str(), 0755);
    WritePNG(out + "/" + name + ".png", a.width, a.height, rgb);
    *width = a.width;
    *height = a.height;
    return rgb;
  }
};

// The local set-up: the QEL stand-in starts the console with "-S" and plays its QEL
// process, recording both peers' messages and the console's log under the session and
// naming mru as the recently used configurations; more options go to the stand-in.
inline pid_t SpawnLocalQEL(Session &s, const std::string &mru, const std::vector<std::string> &more) {
  // No kernel monitor device here: the console takes the stand-in of its own.
  s.WriteConfig("kurno.standIn = \"TRUE\"\n");
  std::vector<std::string> argv = {HALVEX_PYTHON, kPeers + "/qel_local_ui.py", "--console", kConsole, "--log",
                                   s.Path("console.log"), "--qel-record", s.Path("qel.jsonl"), "--mks-record",
                                   s.Path("mks.jsonl"), "--control", s.Path("control"), "--qel-type", "4",
                                   "--after-type", "mru=1:" + mru};
  argv.insert(argv.end(), more.begin(), more.end());
  return Spawn(argv, s.Environment(), s.Path("qel.out"), s.Path("qel.err"));
}

// A viewable leaf window with its place on the screen. Buttons and labels are leaves: a
// window with viewable children is a container around them.
struct Leaf {
  unsigned long window;
  int x, y, width, height;
};

inline std::vector<Leaf> ViewableLeaves(Display *x, unsigned long w) {
  std::vector<Leaf> leaves;
  std::function<bool(Window)> walk = [&](Window parent) {
    Window root, up, *children = nullptr;
    unsigned int n = 0;
    bool any = false;
    if (!XQueryTree(x, parent, &root, &up, &children, &n)) return false;
    for (unsigned int i = 0; i < n; i++) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable) continue;
      any = true;
      if (walk(children[i])) continue;
      int ax, ay;
      Window child;
      XTranslateCoordinates(x, children[i], a.root, 0, 0, &ax, &ay, &child);
      leaves.push_back({children[i], ax, ay, a.width, a.height});
    }
    if (children) XFree(children);
    return any;
  };
  walk(w);
  return leaves;
}

// A request the console sent a stand-in: an "in" line of its record that is no reply,
// with the id, the name and the values (the JSON array) as recorded.
struct RecordedRequest {
  std::string id, name, values;
};

// The requests of a stand-in's record (its qel.jsonl text) from line `from` on.
inline std::vector<RecordedRequest> RecordedRequests(const std::string &record, size_t from = 0) {
  std::vector<RecordedRequest> out;
  std::vector<std::string> lines = Lines(record);
  for (size_t i = from; i < lines.size(); i++) {
    const std::string &line = lines[i];
    if (line.find("\"dir\": \"in\"") == std::string::npos || line.find("\"reply\": false") == std::string::npos) continue;
    size_t id = line.find("\"id\": ") + 6;
    size_t name = line.find("\"name\": \"") + 9;
    size_t values = line.find("\"values\": ") + 10;
    out.push_back({line.substr(id, line.find(',', id) - id), line.substr(name, line.find('"', name) - name),
                   line.substr(values, line.rfind('}') - values)});
  }
  return out;
}

}  // namespace consoletest
