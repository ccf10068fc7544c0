// A burst of 1000 application-state changes through the console's state handler (the
// one message 350 reaches), with the window built on an Xvfb of our own, until the X
// server has seen everything; beside the floor of 1000 bare XtSetSensitive calls on the
// same widgets.
#include <Xm/Xm.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "console/guihost.h"
#include "console/guimenu.h"
#include "console/guipower.h"
#include "ipc/appstate.h"
#include "foundation/poll.h"
#include "foundation/preference.h"

namespace {

// Runs the console's window code inside this process and times bursts of changes to it.
// Window.Start brings up Xvfb, the toolkit and the state callbacks once, and both benchmarks then
// share that window. Each burst ends with Settle, so the time includes the server's work and not
// just the queuing of requests. The burst length is a multiple of 4, so every cycle of four steps
// completes.
constexpr int kBurst = 1000;

struct Window {
  pid_t xvfb = -1;
  std::string dir;
  bool ready = false;

  bool Start() {
    if (ready) return true;
    char tmpl[] = "/tmp/halvex-state-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/.halvex").c_str(), 0755);
    // The console code runs in this process, so HOME and DISPLAY are changed here rather than in a
    // child's environment.
    setenv("HOME", dir.c_str(), 1);
    int fds[2];
    if (pipe(fds) != 0) return false;
    xvfb = fork();
    if (xvfb == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1), dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", (char *)nullptr);
      _exit(127);
    }
    // Only Xvfb may hold the write end, or its early death would not end the read loop below.
    close(fds[1]);
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    setenv("DISPLAY", (":" + number).c_str(), 1);
    Poll_Init();
    Preference_Init();
    std::string name = "halvex-console";
    char *argv[] = {name.data(), nullptr};
    int argc = 1;
    if (!GuiHost_InitToolkit(&argc, argv) || !GuiHost_Init()) return false;
    GuiHost_SetConfigKnown(true);
    // The same callback serves every machine index, so changes to machines 0, 1 and 2 below all
    // arrive at it.
    for (int machine = 0; machine < APPSTATE_COUNT; machine++) {
      AppState_Register(machine, GuiHost_AppStateCallback, nullptr);
    }
    AppState_SetState(0, GUI_STATE_OFF);
    ready = true;
    return true;
  }
  void Settle() {
    // XSync sends the buffered requests and waits until the server has handled them; events that
    // this brings in are then processed.
    XSync(GuiHost_State()->display, False);
    GuiHost_ProcessXEvents();
  }
  ~Window() {
    if (xvfb > 0) {
      // Only the child sets its group, so the group may not exist yet if it is stopped very early;
      // the second kill covers that case.
      kill(-xvfb, SIGKILL);
      kill(xvfb, SIGKILL);
      waitpid(xvfb, nullptr, 0);
    }
    if (!dir.empty()) {
      std::string command = "rm -rf '" + dir + "'";
      if (system(command.c_str()) != 0) {
      }
    }
  }
};
Window window;

void BM_StateBurst(benchmark::State &state) {
  if (!window.Start()) {
    state.SkipWithError("no window");
    return;
  }
  for (auto _ : state) {
    // Suspended and back, with the configuration modified and saved in between: every
    // change moves the splash, the status text and the sensitivity.
    for (int i = 0; i < kBurst; i++) {
      // Machines 1 and 2 take turns: i = 5 gives 5 % 4 = 1, a modified configuration. After 1000
      // steps each case has run 250 times and both machines are back, so the next burst starts
      // from the same states.
      switch (i % 4) {
        case 0: AppState_SetState(1, GUI_STATE_SUSPENDED); break;
        case 1: AppState_SetState(2, GUI_STATE_CONFIG_MODIFIED); break;
        case 2: AppState_SetState(1, GUI_STATE_NOT_SUSPENDED); break;
        case 3: AppState_SetState(2, GUI_STATE_CONFIG_LOADED); break;
      }
    }
    window.Settle();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_StateBurst)->Unit(benchmark::kMillisecond);

void BM_BareSetSensitiveFloor(benchmark::State &state) {
  if (!window.Start()) {
    state.SkipWithError("no window");
    return;
  }
  // The lookups stay outside the loop, leaving only the sensitivity calls to be timed.
  Widget widgets[] = {GuiHost_MenuItem("Power On"), GuiHost_MenuItem("Power Reset"), GuiHost_MenuItem("Open"),
                      GuiHost_MenuItem("ctlaltdel")};
  for (auto _ : state) {
    // Four widgets are switched on for i = 0 to 3, off for 4 to 7, and so on. The last pass (i / 4
    // = 249) switches them off, so the next burst starts with a real change too; setting an
    // unchanged value would cost almost nothing.
    for (int i = 0; i < kBurst; i++) XtSetSensitive(widgets[i % 4], (i / 4) % 2 == 0);
    window.Settle();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BareSetSensitiveFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
