// Start-up of halvex-console: from exec to its main window mapped (against the stand-in
// daemon on loopback, under an Xvfb of our own), beside the floor of a bare Motif program
// that maps one main window with a menu bar; and the idle wake-ups of a connected console
// (voluntary context switches, one per poll pass that sleeps, over 10 s).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <Xm/CascadeB.h>
#include <Xm/MainW.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Times programs from the outside: World holds a private Xvfb and a scratch home, Spawn starts a
// process in them, and WaitMapped watches the server for the new window. World.Start must succeed
// first, since the other steps use its connection and directory. The floor benchmark runs this
// same binary again with --bare-motif, so BareMotif executes in a child and never in the measuring
// process. The benchmarks share one World, which is torn down after main returns.
const std::string kConsole = std::string(HALVEX_BINARY_DIR) + "/console/halvex-console";
std::string selfPath;

// Each child leads its own process group, which Stop relies on. Only descriptors 0 to 2 and those
// in keep survive into the child, so it cannot hold our X connection or a pipe end open. A failed
// exec shows only as exit status 127.
pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::vector<int> keep = {}) {
  pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) setpgid(pid, pid);  // both sides: a stop right after the start finds it
    return pid;
  }
  setpgid(0, 0);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0), dup2(null, 1), dup2(null, 2);
  for (int fd = 3; fd < 1024; fd++) {
    bool k = false;
    for (int f : keep) k = k || f == fd;
    if (!k) close(fd);
  }
  // The arrays point into the child's own copies of the strings, which stay alive until exec
  // replaces the process.
  std::vector<char *> a, e;
  for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
  a.push_back(nullptr);
  for (const std::string &s : env) e.push_back(const_cast<char *>(s.c_str()));
  e.push_back(nullptr);
  execvpe(a[0], a.data(), e.data());
  _exit(127);
}

void Stop(pid_t pid) {
  // The guard matters because of the negation below: 0 would signal our own group, and -1 would
  // become process 1.
  if (pid <= 0) return;
  // The negative pid kills the whole group, so helpers that stayed in it go too; only the leader
  // is our child to reap.
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct World {
  pid_t xvfb = -1;
  std::string display, dir, home;
  Display *x = nullptr;

  bool Start() {
    // Later benchmarks reuse the running server; x is set only once a connection exists.
    if (x) return true;
    char tmpl[] = "/tmp/halvex-console-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    home = dir + "/home";
    mkdir(home.c_str(), 0700);
    mkdir((home + "/.halvex").c_str(), 0755);
    mkdir((dir + "/tmp").c_str(), 0700);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a console starts.
    std::ofstream(home + "/.halvex/config") << "thread.RMKS = \"" << HALVEX_PEERS_DIR << "/mks_standin.py\"\n";
    int fds[2];
    if (pipe(fds) != 0) return false;
    xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp"},
                 {"PATH=/usr/bin:/bin"}, {fds[1]});
    // With our write end closed, an Xvfb that dies early gives end of file here instead of a 20 s
    // wait. The number then stays empty and XOpenDisplay fails.
    close(fds[1]);
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    display = ":" + number;
    x = XOpenDisplay(display.c_str());
    // On the root window this mask reports the mapping of its direct children, the top-level
    // windows WaitMapped looks for.
    if (x) XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    return x != nullptr;
  }
  ~World() {
    // The connection closes before the server is killed, because Xlib ends the process by default
    // when it loses its server, and the directory would then remain.
    if (x) XCloseDisplay(x);
    Stop(xvfb);
    if (!dir.empty()) {
      std::string command = "rm -rf '" + dir + "'";
      if (system(command.c_str()) != 0) {
      }
    }
  }
  // This is the child's whole environment, not an addition to ours. HOME is the directory where
  // Start wrote .halvex/config.
  std::vector<std::string> Env() const {
    return {"HOME=" + home, "TMPDIR=" + dir + "/tmp", "LANG=C", "DISPLAY=" + display, "PATH=/usr/bin:/bin"};
  }

  // A daemon stand-in on a fresh loopback port; its port.
  int StartDaemon(pid_t *pid) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
    bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length);
    // Listening before the daemon starts lets a console connect at once: the connection waits in
    // the backlog until Python accepts it.
    listen(listener, 1);
    *pid = Spawn({"python3", std::string(HALVEX_PEERS_DIR) + "/authd.py", "--listen-fd", std::to_string(listener),
                  "--qel-ui"},
                 {"PATH=/usr/bin:/bin", "HOME=" + home}, {listener});
    // The daemon inherited its own copy, so the socket stays open there.
    close(listener);
    return ntohs(addr.sin_port);
  }

  // Waits for a top-level window of that class to be mapped; FALSE after 20 s.
  bool WaitMapped(const char *className) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Xlib's queue is emptied before the poll below, since events already read from the socket
      // would not wake it.
      while (XPending(x)) {
        XEvent e;
        XNextEvent(x, &e);
        if (e.type != MapNotify) continue;
        XClassHint hint;
        if (XGetClassHint(x, e.xmap.window, &hint)) {
          bool match = hint.res_class && strcmp(hint.res_class, className) == 0;
          XFree(hint.res_name);
          XFree(hint.res_class);
          if (match) return true;
        }
      }
      struct pollfd p = {ConnectionNumber(x), POLLIN, 0};
      // An event ends this wait early; the 5 ms limit only lets the deadline be checked again.
      poll(&p, 1, 5);
    }
    return false;
  }
};

World world;

void BM_BareMotifMapped(benchmark::State &state) {
  if (!world.Start()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  for (auto _ : state) {
    // The timed part spans fork, exec, toolkit start-up and mapping; killing the child is left
    // out.
    pid_t pid = Spawn({selfPath, "--bare-motif"}, world.Env());
    if (!world.WaitMapped("BareMotif")) state.SkipWithError("the bare program never mapped");
    state.PauseTiming();
    Stop(pid);
    state.ResumeTiming();
  }
}
// Real time is used because the work happens in another process, whose CPU time would not count
// here.
BENCHMARK(BM_BareMotifMapped)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_ConsoleMainWindowMapped(benchmark::State &state) {
  if (!world.Start()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  for (auto _ : state) {
    // Each round gets a fresh daemon and port, set up outside the timed part.
    state.PauseTiming();
    pid_t daemon = -1;
    int port = world.StartDaemon(&daemon);
    state.ResumeTiming();
    pid_t pid = Spawn({kConsole, "-h", "127.0.0.1", "-P", std::to_string(port), "-u", "alice", "-p", "s3cret!",
                       "-c", "/vm/a.cfg"},
                      world.Env());
    if (!world.WaitMapped("Hvx")) state.SkipWithError("the console never mapped its window");
    state.PauseTiming();
    Stop(pid);
    Stop(daemon);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConsoleMainWindowMapped)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

long VoluntarySwitches(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // Matching at position 0 skips the "nonvoluntary" line, and 24 is the length of the matched
    // prefix. The count is that of the process's main thread.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return atol(line.c_str() + 24);
  }
  return -1;
}

void BM_ConsoleIdleWakeups(benchmark::State &state) {
  if (!world.Start()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  double perSecond = 0;
  for (auto _ : state) {
    pid_t daemon = -1;
    int port = world.StartDaemon(&daemon);
    pid_t pid = Spawn({kConsole, "-h", "127.0.0.1", "-P", std::to_string(port), "-u", "alice", "-p", "s3cret!",
                       "-c", "/vm/a.cfg"},
                      world.Env());
    world.WaitMapped("Hvx");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // connected and settled
    long before = VoluntarySwitches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    long after = VoluntarySwitches(pid);
    // With 150 switches before and 190 after, this gives 40 / 10 = 4 wake-ups per second.
    perSecond = (double)(after - before) / 10.0;
    Stop(pid);
    Stop(daemon);
  }
  state.counters["wakeups_per_s"] = perSecond;
}
BENCHMARK(BM_ConsoleIdleWakeups)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The floor: what the toolkit alone costs to map a main window with a menu bar.
int BareMotif(int argc, char **argv) {
  XtAppContext app;
  // The class name given here is the one WaitMapped compares, so the two must agree.
  Widget shell = XtVaOpenApplication(&app, "BareMotif", nullptr, 0, &argc, argv, nullptr,
                                     sessionShellWidgetClass, XmNwidth, 770, XmNheight, 571, NULL);
  Widget main = XmCreateMainWindow(shell, const_cast<char *>("main"), nullptr, 0);
  Widget bar = XmCreateMenuBar(main, const_cast<char *>("bar"), nullptr, 0);
  const char *menus[] = {"File", "Power", "Settings", "Devices", "View", "Help"};
  for (const char *name : menus) {
    Widget pulldown = XmCreatePulldownMenu(bar, const_cast<char *>(name), nullptr, 0);
    XtVaCreateManagedWidget(name, xmPushButtonWidgetClass, pulldown, NULL);
    XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, bar, XmNsubMenuId, pulldown, NULL);
  }
  // Children are managed before the shell is realized, so the layout is settled before the window
  // appears.
  XtManageChild(bar);
  XtManageChild(main);
  XtRealizeWidget(shell);
  // The loop runs until the parent kills this process.
  XtAppMainLoop(app);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  selfPath = argv[0];
  // This test comes first so that the child never registers as a benchmark run of its own.
  if (argc > 1 && strcmp(argv[1], "--bare-motif") == 0) return BareMotif(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
