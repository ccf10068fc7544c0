/*
 * Runs the external wizard as a child process, collects what it prints and opens the configuration
 * it names. GuiWizard_Run forks and learns over a second pipe whether the exec worked, then runs a
 * modal loop in which the poll callbacks gather output until end of file, the size limit or the
 * timeout. Whichever comes first sets `done`, after which the callbacks are removed, the child is
 * reaped and the answer is checked. The two GuiHost entry points decide who may start it and with
 * which path.
 */
#include "console/guiwizard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/guidevices.h"
#include "console/guihost.h"
#include "console/guimain.h"
#include "console/guisuper.h"
#include "console/gxutil.h"
#include "ipc/config.h"
#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "ipc/ipc.h"

namespace {

// Lives on the stack of GuiWizard_Run and is shared with both poll callbacks, which end the modal
// loop by setting `done`.
struct WizardRun {
  int fd = -1;
  pid_t pid = -1;
  std::string output;
  bool done = false;
  bool timedOut = false;
};

void WizardTimeout(void *data) {
  WizardRun *run = static_cast<WizardRun *>(data);
  run->timedOut = true;
  run->done = true;
}

// Does one read per call. An interrupted or empty read just waits for the next event; end of file
// or another error finishes the run.
void WizardReadable(void *data) {
  WizardRun *run = static_cast<WizardRun *>(data);
  char buffer[256];
  ssize_t n = read(run->fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    run->done = true;
    return;
  }
  // Cannot wrap around, because the append below never lets the output grow past the limit.
  size_t room = GUIWIZARD_MAX_OUTPUT - run->output.size();
  run->output.append(buffer, std::min((size_t)n, room));
  // More than an answer's worth: the rest is not read, the wizard is not waited for.
  if (run->output.size() >= (size_t)GUIWIZARD_MAX_OUTPUT) run->done = true;
}

// The child's end: our words only, no shell; a failed exec is reported on `report`.
[[noreturn]] void ExecWizard(const std::vector<std::string> &words, int out, int report) {
  int null = open("/dev/null", O_RDONLY);
  // If descriptor 0 was closed, open already returned 0 and nothing has to be moved.
  if (null >= 0 && null != 0) {
    dup2(null, 0);
    close(null);
  }
  dup2(out, 1);
  // Error output joins the answer, so a complaint from the wizard ends up in the text that
  // GuiWizard_Run checks and shows.
  dup2(out, 2);
  if (out > 2) close(out);
  std::vector<char *> argv;
  for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  // Saved at once, before another call can change it. The parent reads exactly this integer as the
  // reason for the failure.
  int err = errno;
  if (write(report, &err, sizeof err) != (ssize_t)sizeof err) {
  }
  // Ends the child without running the exit handlers it inherited from the console.
  _exit(127);
}

}  // namespace

bool GuiWizard_Run(const char *path, int32_t qelType, GuiWizardOpenFn openFn) {
  std::vector<std::string> words = {path, "--", "-x", "-maxCOWDiskSize", "65536"};
  if (qelType == 2) words.push_back("-zuv");
  if (qelType == 3) words.push_back("-qjd");
  std::string line;
  for (const std::string &w : words) line += (line.empty() ? "" : " ") + w;
  Log_Message("Wizard : %s\n", line.c_str());

  int pipeFds[2], report[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    close(report[0]);
    ExecWizard(words, pipeFds[1], report[1]);
  }
  // The parent must drop its own write ends. While it held them, neither the read on `report` nor
  // the wizard's output would reach end of file.
  close(pipeFds[1]);
  close(report[1]);
  int execError = 0;
  // Blocks until the exec is decided. On success close-on-exec shuts the child's end and the read
  // returns 0; on failure a whole errno value arrives.
  bool started = pid > 0 && read(report[0], &execError, sizeof execError) != (ssize_t)sizeof execError;
  close(report[0]);
  if (!started) {
    if (pid > 0) waitpid(pid, nullptr, 0);
    close(pipeFds[0]);
    Msg_Post(MSG_ERROR, "msg.gx_main.nowizard", "Cannot run the Wizard (%s: %s)\n", path,
             strerror(pid > 0 ? execError : errno));
    return false;
  }

  WizardRun run;
  run.fd = pipeFds[0];
  run.pid = pid;
  int32_t timeoutMs = Preference_GetLong(GUIWIZARD_TIMEOUT_DEFAULT_MS, GUIWIZARD_TIMEOUT_KEY);
  if (timeoutMs <= 0) timeoutMs = GUIWIZARD_TIMEOUT_DEFAULT_MS;
  Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC | POLL_FLAG_READ, WizardReadable, &run, POLL_DEVICE, run.fd, 0);
  // Milliseconds become microseconds, in 64 bits because anything above 2147483 ms would overflow
  // a 32-bit product.
  Poll_Callback(POLL_CS_MAIN, 0, WizardTimeout, &run, POLL_REALTIME, (int64_t)timeoutMs * 1000, 0);
  GuiHost_ModalLoop(&run.done);
  // Both callbacks hold the address of `run`, so they must be gone before this function returns,
  // and the reader before its descriptor is closed.
  Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC, WizardReadable, &run, POLL_DEVICE);
  Poll_CallbackRemove(POLL_CS_MAIN, 0, WizardTimeout, &run, POLL_REALTIME);
  close(run.fd);
  // Reaped in every case: a wizard still running after its answer is ended.
  if (waitpid(pid, nullptr, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (run.timedOut) {
    Log_Message("Wizard gave no answer within %d ms\n", timeoutMs);
  }
  // A timeout does not discard the output: a complete line that arrived earlier is still accepted,
  // while no output at all fails the prefix check below.
  std::string answer = run.output;
  bool cut = answer.size() >= (size_t)GUIWIZARD_MAX_OUTPUT;
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  // One line: a cut answer or a second line would hand the QEL process a path we never
  // saw whole.
  if (answer.rfind("file:", 0) != 0 || cut || answer.find('\n') != std::string::npos) {
    Msg_Post(MSG_ERROR, "msg.gx_main.badwizard", "Unexpected output from the Wizard:\n%s\n", answer.c_str());
    return false;
  }
  // The 5 is the length of "file:", so "file:/vm/a.cfg" opens "/vm/a.cfg". A bare "file:" opens
  // nothing but still returns true.
  if (answer.size() > 5 && openFn) openFn(answer.c_str() + 5);
  return true;
}

void GuiHost_RunWizard(int32_t qelType) {
  if (GuiMain_IsRemote()) {
    // The path is the server's to name: run only by a console on the server's machine.
    Log_Message("The wizard runs only in the local set-up\n");
    return;
  }
  char *path = Config_GetString(nullptr, "wizard.fullPath");
  if (!path || !*path) {
    free(path);
    Msg_Post(MSG_ERROR, "msg.gx_main.missingwizard", "This installation does not include the Wizard.\n");
    return;
  }
  GuiWizard_Run(path, qelType, GuiHost_OpenConfig);
  free(path);
}

void GuiHost_FileWizard(void) {
  IPCThread *caller = IPC_CurrentCaller();
  // A call that does not come from a peer is refused too, not only one from the wrong peer.
  if (!caller || caller != GuiMain_GetQELThread()) {
    Log_Message("GuiHost_FileWizard refused to %s\n", caller ? IPC_GetThreadName(caller) : "(none)");
    return;
  }
  GuiHost_RunWizard(GuiHost_GetQELType());
}
