// The display program's entry, command line and lifecycle messages.
#include "mks/mksmain.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/mksclient.h"
#include "display/mkscore.h"
#include "display/svga.h"
#include "display/svgacursor.h"
#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/slavewalk.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"

namespace {

// A colon means the letter takes an argument. The ignored 's' keeps its own, otherwise its
// argument would be taken for an operand.
constexpr const char *kOptionString = "xXqCGdUs:L:gSRP:";

MKSMainOptions options;
IPCThread *qelThread;
// Set by message 282 and read when the UI connection closes, to tell a planned exit from a lost
// peer.
bool expectUIToDie;

// Prints to standard error and logs: the log may not be open yet when the command line
// is refused, and whoever started us must see why.
void MKSMainComplain(const char *text) {
  fputs(text, stderr);
  // Passed through "%s" so that a percent sign in the text isn't read as a format.
  Log_Message("%s", text);
}

// Accepts a whole decimal number within 32 bits, negative ones included; "12x", "" and 2147483648
// are refused and leave *out alone.
bool ParsePid(const char *text, int32_t *out) {
  if (text == nullptr || *text == '\0') return false;
  // strtol sets errno on overflow but never clears it, so an older error would otherwise look like
  // a bad pid.
  errno = 0;
  char *end = nullptr;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  *out = (int32_t)value;
  return true;
}

// Returns only when the exit was expected. Otherwise it releases the display side, closes the
// connections and ends the process with status 1, so callers must finish their own bookkeeping
// first.
void MKSMainLostPeer(const char *name, bool unexpected) {
  Log_Message("MKS: Thread %s exited %s.\n", name, unexpected ? "unexpectedly" : "as expected");
  if (!unexpected) return;
  MKS_Release(1, 1);
  IPC_CloseAllExcept(nullptr);
  exit(1);
}

// 280 and 281 power this process on and off: only the peer that owns its life may.
bool FromPowerPeer(void) {
  IPCThread *caller = IPC_CurrentCaller();
  // No current caller means the call came from inside this process, which is allowed;
  // MKSMain_DoExit relies on that.
  if (caller == nullptr || caller == MKSMainPowerPeer()) return true;
  Log_Warning("MKS: power request from %s refused\n", IPC_GetThreadName(caller));
  return false;
}

}  // namespace

MKSMainParseResult MKSMainParseOptions(int argc, char **argv, MKSMainOptions *out) {
  *out = MKSMainOptions{};
  out->programName = argc > 0 && argv[0] != nullptr ? argv[0] : "halvex-mks";
  Hostinfo_ProgramName(out->programName);
  out->gui = true;
  // Silences getopt's own messages, since refusals are reported here. Resetting optind makes the
  // scan start from the first argument even if getopt has run before.
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, kOptionString)) != -1) {
    switch (c) {
      case 'L': out->logFile = optarg; break;
      case 'P':
        if (!ParsePid(optarg, &out->qelPid)) {
          fprintf(stderr, "Bad QEL pid \"%s\"\n", optarg);
          MKSMainComplain("MKS: bad command-line options\n");
          return {true, 1};
        }
        break;
      case 'R': out->remote = true; break;
      case 'S': out->startedByQEL = true; break;
      case 'g': out->gui = false; break;
      case 'x': case 'X': case 'q': case 'C': case 'G': case 'd': case 'U': case 's':
        break;  // accepted from older starters, no effect
      // getopt returns '?' for an unknown letter or a missing argument, and both end up here.
      default:
        MKSMainComplain("MKS: bad command-line options\n");
        return {true, 1};
    }
  }
  if (!out->startedByQEL && !out->remote) {
    fprintf(stderr, "%s: this executable should not be invoked directly.\n", out->programName);
    return {true, 1};
  }
  // gui starts out true and only -g clears it, so this refuses -R with -g in either order, with or
  // without -S.
  if (out->remote && !out->gui) {
    MKSMainComplain("MKS: remote and GUI-less options are incompatible\n");
    return {true, 1};
  }
  return {false, 0};
}

// Remote wins when both -R and -S are given. -S alone is the local display, -S with -g runs
// without one.
MKSSetUp MKSMain_SetUpOf(const MKSMainOptions *o) {
  if (o->remote) return MKS_SETUP_REMOTE;
  if (o->startedByQEL) return o->gui ? MKS_SETUP_LOCAL : MKS_SETUP_NO_DISPLAY;
  return MKS_SETUP_NONE;
}

const MKSMainOptions *MKSMain_Options(void) { return &options; }
IPCThread *MKSMain_GetUIThread(void) { return MKS_GetUIThread(); }
IPCThread *MKSMain_GetQELThread(void) { return qelThread; }
void MKSMain_SetQELThread(IPCThread *thread) { qelThread = thread; }

IPCThread *MKSMainPowerPeer(void) {
  return options.remote ? MKSClient_GetServer() : qelThread;
}

void MKSMainUIClosed(IPCThread *, void *, bool) {
  // The console's close says nothing about whether it meant to go: the flag it set does.
  MKS_SetUIThread(nullptr);
  // When the console was expected to go, this returns and the process keeps running without a UI
  // thread.
  MKSMainLostPeer("UI", !expectUIToDie);
}

void MKSMainQELClosed(IPCThread *, void *, bool unexpected) {
  // Cleared first so that nobody is handed a closed connection. In a non-remote set-up there is
  // then no power peer, and FromPowerPeer refuses power requests from any other connection.
  qelThread = nullptr;
  MKSMainLostPeer("QEL", unexpected);
}

int MKSMain_Main(int argc, char **argv) {
  MKSMainParseResult parsed = MKSMainParseOptions(argc, argv, &options);
  if (parsed.exit) return parsed.status;
  MKSSetUp setUp = MKSMain_SetUpOf(&options);
  if (setUp == MKS_SETUP_REMOTE) {
    // The remote set-up talks to a console and a server on the user's behalf: a set-uid
    // identity has no business there, and is dropped for good before anything else.
    uid_t uid = getuid();
    gid_t gid = getgid();
    // Groups go first: once the user id is dropped, the process may lack the right to change them.
    // Setting real, effective and saved ids alike leaves nothing to switch back to.
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
      fprintf(stderr, "%s: cannot drop the set-uid identity: %s\n", options.programName,
              strerror(errno));
      return 1;
    }
  } else {
    // Only the effective id changes here; the saved one is kept, unlike in the remote branch.
    if (seteuid(getuid()) != 0) {
      fprintf(stderr, "%s: cannot set the effective user id: %s\n", options.programName,
              strerror(errno));
      return 1;
    }
  }
  if (setUp == MKS_SETUP_LOCAL) {
    fprintf(stderr,
            "%s: the local display set-up (\"-S\" without \"-g\") is not available: its X "
            "screen back ends are not part of this program yet.\n",
            options.programName);
    return 1;
  }
  // The pid and process kind are recorded before either start function runs, so both can rely on
  // them.
  ProcessGlobals_Get()->rendezvousNumber = options.qelPid;
  MKS_SetProcessKind(options.gui, options.remote);
  bool started = setUp == MKS_SETUP_REMOTE ? MKSMainStartRemote(&options)
                                           : MKSMainStartNoDisplay(&options);
  if (!started) return 1;
  MKS_State()->stopLoop = false;
  // The loop gets the flag's address, not its value, so handlers running inside it can change it.
  Poll_Loop(true, &MKS_State()->stopLoop, POLL_CLASS_MAIN);
  return 0;
}

void MKSMain_PowerOn(void) {
  if (!FromPowerPeer()) return;
  bool ok;
  if (options.remote) {
    ok = MKSMainRemotePowerOn();
    MKS_PowerOn();
  } else {
    ok = Slave_PowerOnModules(true);
  }
  // Set only on success; MKSMain_DoExit reads it to decide whether a power-off is still due.
  if (ok) ProcessGlobals_Get()->poweredOn = true;
}

void MKSMain_PowerOff(void) {
  if (!FromPowerPeer()) return;
  if (options.remote) {
    // The reverse of the power-on order, where MKSMainRemotePowerOn comes before MKS_PowerOn.
    MKS_PowerOff();
    MKSMainRemotePowerOff();
  } else {
    Slave_PowerOnModules(false);
  }
  ProcessGlobals_Get()->poweredOn = false;
}

void MKSMain_SetExpectUIToDie(int32_t flag) { expectUIToDie = flag != 0; }

// Never returns. Powers off if needed, then shuts the modules down (not in the remote set-up),
// then the message layer, and exits with status 0.
void MKSMain_DoExit(void) {
  if (ProcessGlobals_Get()->poweredOn) {
    IPCThread *none = nullptr;
    // The requester may not be the power peer, and MKSMain_PowerOff would then refuse. With no
    // caller set, FromPowerPeer takes it as a local call.
    IPCThread *saved = IPC_SetCurrentCaller(none);  // our own power-off, whoever asked
    MKSMain_PowerOff();
    IPC_SetCurrentCaller(saved);
  }
  if (!options.remote) {
    BarrierFirst("Exit");
    Slave_ExitModules();
    BarrierLast("Exit");
  }
  QELfer_Exit();
  Log_Message(options.remote ? "Remote MKS exit.\n" : "Local MKS exit.\n");
  exit(0);
}

// A failure is only logged, and the process stays in its current directory. A null path is caught
// before chdir and printed as "(null)".
void MKSMain_ChangeDirectory(const char *path) {
  if (path == nullptr || chdir(path) != 0) {
    Log_Warning("Could not change directory to %s: %s\n", path ? path : "(null)", Msg_ErrnoText());
  }
}

void MKSMain_BindMessages(void) {
  IPCCatalog_Bind(280, MKSMain_PowerOn);
  IPCCatalog_Bind(281, MKSMain_PowerOff);
  IPCCatalog_Bind(282, MKSMain_SetExpectUIToDie);
  IPCCatalog_Bind(283, MKSMain_DoExit);
  IPCCatalog_BindLocalOnly<284, MKSMain_ChangeDirectory>();
}

// Registers the binding functions without calling them. A new group of display messages needs its
// binder added here as well.
void MKSMain_AddBinders(void) {
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, MKSMain_BindMessages);
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, MKS_BindMessages);
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, MKSClient_BindMessages);
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, SVGAUI_BindMessages);
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, SVGACursor_BindMessages);
}
