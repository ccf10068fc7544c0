// The remote display server inside the test process, served to stand-in viewers
// (tests/peers/mks_viewer.py) that reach it through its rendezvous socket with descriptor
// passing. The test owns a frame buffer of its own and drives the server's operations; a
// viewer reports every message as a line, which the fixture reads from the poll loop.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "display/mksserver.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/slavewalk.h"
#include "ipc/catalog.h"
#include "ipc/ipc_fixture.h"
#include "ipc/ipcconnect.h"

namespace mkstest {

// One stand-in viewer: a child process on two pipes.
struct Viewer {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  std::string partial;
  std::deque<std::string> lines;  // unread lines
  std::vector<std::string> all;   // every line, for failure messages
  bool closed = false;
  bool eof = false;

  static void OnReadable(void *data) {
    auto *v = static_cast<Viewer *>(data);
    char buf[65536];
    ssize_t n = read(v->out, buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN) {
        v->eof = true;
        Poll_CallbackDeviceRemove(OnReadable, v, true);
      }
      return;
    }
    v->partial.append(buf, (size_t)n);
    size_t at;
    while ((at = v->partial.find('\n')) != std::string::npos) {
      std::string line = v->partial.substr(0, at);
      v->partial.erase(0, at + 1);
      if (line == "CLOSED") v->closed = true;
      v->lines.push_back(line);
      v->all.push_back(line);
    }
  }

  bool Start(const std::string &socketPath, const std::string &user) {
    return Run({HALVEX_PYTHON, std::string(HALVEX_PEERS_DIR) + "/mks_viewer.py", "--socket",
                socketPath, "--user", user});
  }

  // Runs a program on the two pipes; peerFd, when given, becomes its descriptor 130.
  bool Run(std::vector<std::string> argv, int peerFd = -1) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      if (peerFd >= 0) dup2(peerFd, 130);
      for (int fd = 3; fd < 1024; fd++) {
        if (fd != 130) close(fd);
      }
      setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
      std::vector<char *> cargv;
      for (std::string &a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
    Poll_CallbackDevice(OnReadable, this, out, true);
    return true;
  }

  void Cmd(const std::string &line) {
    std::string l = line + "\n";
    if (in >= 0) ipctest::WriteAll(in, std::vector<uint8_t>(l.begin(), l.end()));
  }

  // Waits for the next line that starts with prefix, dropping the ones before it; the
  // line, or "" when none came within the bound.
  std::string Next(const std::string &prefix, int seconds = 20) {
    std::string found;
    ipctest::PollUntil(
        [&] {
          while (!lines.empty()) {
            std::string l = lines.front();
            lines.pop_front();
            if (l.rfind(prefix, 0) == 0) {
              found = l;
              return true;
            }
          }
          return eof;
        },
        seconds);
    return found;
  }

  // Every line up to and including the first that starts with prefix.
  std::vector<std::string> Until(const std::string &prefix, int seconds = 20) {
    std::vector<std::string> got;
    bool done = false;
    ipctest::PollUntil(
        [&] {
          while (!lines.empty() && !done) {
            got.push_back(lines.front());
            lines.pop_front();
            done = got.back().rfind(prefix, 0) == 0;
          }
          return done || eof;
        },
        seconds);
    return got;
  }

  // Everything the server has sent so far, up to the end of the answer to an update
  // request (requests are answered in order). What the server pushed by itself comes
  // before that answer's 339; the request also brings what the region still held.
  int syncCounter = 100000;
  std::vector<std::string> Sync(int seconds = 30) {
    std::string counter = std::to_string(syncCounter++);
    Cmd("send 321 " + counter + " 0");
    return Until("MSG 340 " + counter, seconds);
  }

  std::vector<uint8_t> Image(const std::string &path) {
    Cmd("image " + path);
    std::vector<uint8_t> bytes;
    if (Next("IMAGE").empty()) return bytes;
    std::string data = ipctest::ReadFile(path);
    unlink(path.c_str());
    return std::vector<uint8_t>(data.begin(), data.end());
  }

  std::string Log() const {
    std::string text;
    for (const std::string &l : all) text += l + "\n";
    return text;
  }

  void Stop() {
    if (out >= 0) {
      Poll_CallbackDeviceRemove(OnReadable, this, true);
      close(out);
      out = -1;
    }
    if (in >= 0) {
      close(in);
      in = -1;
    }
    if (pid > 0) {
      // The viewer ends when its input closes; a stuck one is killed.
      int status;
      for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(10000);
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      pid = -1;
    }
  }
  ~Viewer() { Stop(); }
};

// Splits a line into its words.
inline std::vector<std::string> Words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

inline std::string gCompression = "none";
inline char *ConfigString(const char *key, const char *def) {
  if (strcmp(key, "RemoteDisplay.compressionType") == 0) return strdup(gCompression.c_str());
  return def ? strdup(def) : nullptr;
}

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    env.Start("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
    static bool added = IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, MKSServer_BindMessages);
    ASSERT_TRUE(added);
    IPCCatalog_Init();
    Msg_Reset(false);
    char tmpl[] = "/tmp/halvex-mksserver-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    IPCConnect_SetRoot(root.c_str());
    ProcessGlobals_Get()->rendezvousNumber = 77;
    ASSERT_TRUE(IPCConnect_Init()) << Msg_GetMessages();
    char dir[4096];
    ASSERT_TRUE(IPCSocketDirPath(false, dir, sizeof dir));
    socketPath = std::string(dir) + "/mks-fd";
    static const MKSServerCoreHooks hooks = {nullptr, nullptr, nullptr,
                                             nullptr, nullptr, ConfigString};
    MKSServer_SetCoreHooks(&hooks);
    ASSERT_TRUE(MKSServer_Init()) << Msg_GetMessages();
    gCompression = "none";
  }

  void TearDown() override {
    viewers.clear();
    MKSServer_PowerOff();
    MKSServer_Exit();
    IPCConnect_Exit();
    env.Stop();
    IPCConnect_SetRoot(nullptr);
    MKSServer_SetCoreHooks(nullptr);
    std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // A frame buffer of the test's own with a layout of width x height at bitsPerPixel,
  // filled with a pattern that differs in every pixel.
  void Layout(int32_t width, int32_t height, int32_t bitsPerPixel, int32_t depth = 0) {
    bpp = bitsPerPixel / 8;
    fbWidth = width;
    bytesPerLine = width * bpp;
    fb.assign((size_t)bytesPerLine * height, 0);
    for (size_t i = 0; i < fb.size(); i++) fb[i] = (uint8_t)(i * 7 + i / 251);
    if (depth == 0) depth = bitsPerPixel == 32 ? 24 : bitsPerPixel;
    MKSServer_SetFBLayout(width, height, fb.data(), 0, 0, depth, 4, bytesPerLine, bitsPerPixel,
                          0xF800, 0x7E0, 0x1F);
    MKSServer_SetFBPointer(fb.data(), fb.size());
  }

  // The window (x0, y0, w, h) of the frame buffer as a viewer's image holds it.
  std::vector<uint8_t> Window(int32_t x0, int32_t y0, int32_t w, int32_t h) const {
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < h; y++) {
      const uint8_t *row = fb.data() + (size_t)(y0 + y) * bytesPerLine + (size_t)x0 * bpp;
      out.insert(out.end(), row, row + (size_t)w * bpp);
    }
    return out;
  }

  Viewer &Connect(const std::string &user = "viewer") {
    viewers.push_back(std::make_unique<Viewer>());
    Viewer &v = *viewers.back();
    EXPECT_TRUE(v.Start(socketPath, user));
    EXPECT_EQ(v.Next("READY"), "READY");
    return v;
  }

  // Connects a viewer and waits until the server holds it in a slot.
  Viewer &ConnectAccepted(const std::string &user = "viewer") {
    int before = MKSServer_ConnectionCount();
    Viewer &v = Connect(user);
    EXPECT_TRUE(ipctest::PollUntil([&] { return MKSServer_ConnectionCount() > before; }, 10));
    return v;
  }

  // Sends 320 and collects the whole answer.
  std::vector<std::string> Initial(Viewer &v) {
    v.Cmd("send 320");
    return v.Sync();
  }

  // The server's peer of the viewer that connected with this user name.
  static IPCThread *PeerOf(const std::string &user) {
    for (int i = 0; i < MKSSERVER_MAX_CLIENTS; i++) {
      IPCThread *t = MKSServer_ClientPeer(i);
      const char *u = t ? IPC_GetThreadUserName(t) : nullptr;
      if (u && user == u) return t;
    }
    return nullptr;
  }

  std::string TempPath(const char *name) const { return root + "/" + name; }

  ipctest::Env env;
  std::string root, socketPath;
  std::vector<uint8_t> fb;
  int32_t bpp = 0, fbWidth = 0, bytesPerLine = 0;
  std::vector<std::unique_ptr<Viewer>> viewers;
};

// The lines before the first answer to an update request: what the server pushed.
inline std::vector<std::string> Pushed(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &l : lines) {
    if (l.rfind("MSG 339", 0) == 0) break;
    out.push_back(l);
  }
  return out;
}

// The lines of a list that start with prefix.
inline std::vector<std::string> Grep(const std::vector<std::string> &lines,
                                     const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

}  // namespace mkstest
