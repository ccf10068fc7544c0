/*
 * Keeps the console's two peer handles and decides whether the loss of a peer ends the process.
 * Close callbacks compare each loss with an expected-end flag, so a planned exit must raise that
 * flag before the peer goes away. A user's exit normally travels to the QEL process and comes back
 * as GuiMain_DoExit, which shuts down in order and ends the process. GuiMain_RequestExit calls
 * GuiMain_DoExit directly when no QEL peer is connected, and a timer does so when the answer takes
 * too long.
 */
#include "console/guisuper.h"

#include <unistd.h>

#include <cstdlib>

#include "console/guieditor.h"
#include "console/guihost.h"
#include "console/guimain.h"
#include "console/guiqueue.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "foundation/slavewalk.h"
#include "ipc/config.h"
#include "ipc/ipc.h"
#include "ipc/ipcstart.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kQELRequestExit = 586;
constexpr int kQELProcessUIExitRequest = 592;
constexpr int kMKSMainSetExpectUIToDie = 282;
constexpr int kMKSMainDoExit = 283;
// How long an exit waits for the QEL process's GuiMain_DoExit before it ends anyway
// (configuration value "gui.exitTimeout", seconds).
constexpr int32_t kDefaultExitTimeoutSeconds = 10;

struct SuperState {
  IPCThread *qel;
  IPCThread *mks;
  bool mksEndExpected;
  bool qelConnected;
  bool qelEndExpected;
  bool serverMKSLossExpected;
  // A loss that ends the console is a failure, whatever path the end then takes.
  int exitStatus;
  // While a file search waits, a lost QEL process is only noted; the chooser closes
  // first and the loss is handled when the hold ends.
  bool holdQELLoss;
  bool qelLossHeld;
  bool exitTimerArmed;
};
SuperState super;

const char *ExpectedText(bool expected) { return expected ? "as expected" : "unexpectedly"; }

// The handle is cleared before anything else so that no later code sends to a closed peer. An
// unexpected loss ends the process with _exit, which skips the exit handlers.
void MKSClosed(IPCThread *, void *, bool) {
  super.mks = nullptr;
  Log_Message("UI: Thread MKS exited %s.\n", ExpectedText(super.mksEndExpected));
  if (!super.mksEndExpected) {
    IPC_CloseAllExcept(nullptr);
    _exit(1);
  }
}

// In the local set-up the console ends immediately with status 1. In the remote one the user is
// told first, and the exit then goes through GuiMain_RequestExit, which finds no connection and
// ends without waiting.
void QELLost(void) {
  if (!GuiMain_IsRemote()) {
    IPC_CloseAllExcept(nullptr);
    _exit(1);
  }
  super.exitStatus = 1;
  // Nobody is left to revoke what the QEL process asked; its dialogs go now, so that
  // the loss message is not queued behind them for ever.
  GuiQueue_RevokeAllRemote();
  Msg_Post(MSG_INFO, "msg.guimain.qel.lost",
           "UI: The connection with the remote virtual machine\nhas been lost. This application "
           "will terminate.\n");
  GuiMain_RequestExit();
}

void QELClosed(IPCThread *, void *, bool) {
  // Only the connected flag drops here; the handle itself stays set until QELFreed runs. Test
  // GuiMain_QELConnected, not the handle, to learn whether the peer is still there.
  super.qelConnected = false;
  Log_Message("UI: Thread QEL exited %s.\n", ExpectedText(super.qelEndExpected));
  if (super.qelEndExpected) return;
  if (super.holdQELLoss) {
    super.qelLossHeld = true;
    return;
  }
  QELLost();
}

void ExitTimedOut(void *) {
  Log_Message("The QEL process did not end the console within %d s of the exit request; ending now.\n",
              Config_GetLong(kDefaultExitTimeoutSeconds, "gui.exitTimeout"));
  GuiMain_DoExit();
}

void QELFreed(IPCThread *thread, void *) {
  // The comparison protects a newer peer that was adopted before the old one was freed.
  if (super.qel == thread) super.qel = nullptr;
}

}  // namespace

void GuiMain_SetQELThread(IPCThread *peer) { super.qel = peer; }
IPCThread *GuiMain_GetQELThread(void) { return super.qel; }
void GuiMain_SetMKSThread(IPCThread *peer) { super.mks = peer; }
IPCThread *GuiMain_GetMKSThread(void) { return super.mks; }
bool GuiMain_QELConnected(void) { return super.qelConnected; }

void GuiMain_AdoptQEL(IPCThread *peer) {
  super.qel = peer;
  super.qelConnected = true;
  // A new peer starts with its end unexpected, even if the previous one was told to go.
  super.qelEndExpected = false;
  IPC_SetCloseCallback(peer, QELClosed, nullptr);
  IPC_SetFreeCallback(peer, QELFreed, nullptr);
}

bool GuiMain_StartMKS(void) {
  const char *log = Log_GetFileName();
  char program[] = "halvex-mks", r[] = "-R", l[] = "-L";
  // The vector must end in a null entry. Without a log file it is just the program and "-R"; with
  // one, "-L" and the path fill the next two slots and the fifth stays null.
  char *argv[5] = {program, r, nullptr, nullptr, nullptr};
  if (log && *log) {
    argv[2] = l;
    argv[3] = const_cast<char *>(log);
  }
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "RMKS", IPC_THREAD_MKS, IPC_ROLE_REMOTE_MKS, nullptr);
  IPCThread *peer = IPC_CreateThread(&desc, nullptr, program, argv, false);
  if (!peer || peer == IPC_CHILD_NO_PROGRAM) return false;
  super.mks = peer;
  super.mksEndExpected = false;
  IPC_SetCloseCallback(peer, MKSClosed, nullptr);
  return true;
}

void GuiMain_ExpectQELEnd(bool expected) { super.qelEndExpected = expected; }

void GuiMain_AdoptLocalMKS(IPCThread *peer) {
  super.mks = peer;
  if (peer) IPC_SetCloseCallback(peer, MKSClosed, nullptr);
}

void GuiMain_RequestExit(void) {
  if (!super.qelConnected) {
    GuiMain_DoExit();
    return;
  }
  QELfer_Send(kQELProcessUIExitRequest, super.qel);
  // A repeated exit request is sent again but does not restart the timer, so the first request
  // fixes the deadline.
  if (!super.exitTimerArmed) {
    super.exitTimerArmed = true;
    int64_t seconds = Config_GetLong(kDefaultExitTimeoutSeconds, "gui.exitTimeout");
    // The delay is in microseconds and at least one second: the default 10 becomes 10000000. The
    // 64-bit product matters because 2148 seconds would already exceed 32 bits.
    Poll_CallbackRealTime(ExitTimedOut, nullptr, (seconds < 1 ? 1 : seconds) * 1000000, false);
  }
}

void GuiMain_HoldQELLoss(bool hold) {
  super.holdQELLoss = hold;
  if (hold || !super.qelLossHeld) return;
  // Cleared before the loss is handled, so that one recorded loss is acted on once.
  super.qelLossHeld = false;
  QELLost();
}

void GuiMain_UserExit(void) {
  // Applied edits not yet saved are offered a save before either set-up leaves.
  if (GuiMain_IsRemote()) {
    if (!GuiHost_AskSaveChanges()) return;
    GuiMain_RequestExit();
    return;
  }
  GuiHostState *st = GuiHost_State();
  if (st && st->powerState == GUIHOST_POWER_ON) {
    int answer = Msg_Hint(true, "hint.gui.exit", MSG_HINT_OKCANCEL,
                          "Please make sure that your guest OS is in a safe state before you exit.\n\nClick "
                          "OK to exit, Cancel to cancel.\n");
    // Answer 1 is Cancel, the second button.
    if (answer == 1) return;
  }
  GuiHost_CreateConfigEditor();
  if (!GuiHost_AskSaveChanges()) return;
  if (st) st->busy = false;
  GuiMain_RequestQELExit();
}

// Unlike GuiMain_RequestExit, this starts no timer, so the console stays until the QEL process
// ends it.
void GuiMain_RequestQELExit(void) { QELfer_Send(kQELRequestExit, super.qel); }

// Does not return. Modules are powered off before any peer is told to go, and the exit status
// stays 0 unless an earlier loss set it to 1.
void GuiMain_DoExit(void) {
  if (ProcessGlobals_Get()->poweredOn) Slave_PowerOnModules(false);
  if (GuiMain_IsRemote()) {
    // Raised before the messages below, since an unexpected close would make MKSClosed end the
    // process at once with status 1.
    super.mksEndExpected = true;
    if (super.mks) {
      QELfer_Send(kMKSMainSetExpectUIToDie, super.mks, (int32_t)1);
      // Tested again because the first send may have closed the peer, in which case MKSClosed has
      // cleared the handle.
      if (super.mks) QELfer_Send(kMKSMainDoExit, super.mks);
    }
  } else {
    BarrierFirst("Exit");
    Slave_ExitModules();
    super.qelEndExpected = true;
    super.serverMKSLossExpected = true;
    BarrierLast("Exit");
  }
  super.qelEndExpected = true;
  QELfer_Exit();
  Log_Message(GuiMain_IsRemote() ? "Remote UI exit.\n" : "Local UI exit.\n");
  exit(super.exitStatus);
}

void GuiMain_SetExpectMKSToDie(int32_t flag) { super.mksEndExpected = flag != 0; }

void GuiMain_ServerMKSGone(void) {
  // Only our own display program speaks for the server's one.
  IPCThread *caller = IPC_CurrentCaller();
  // A call with no peer behind it is accepted; a call from any peer other than our display program
  // is logged and dropped.
  if (caller && caller != super.mks) {
    Log_Message("GuiMain_ServerMKSGone from %s refused\n", IPC_GetThreadName(caller));
    return;
  }
  if (super.serverMKSLossExpected) {
    Log_Message("Remote UI: Thread \"Local MKS\" exited as expected.\n");
    return;
  }
  super.exitStatus = 1;
  Msg_Post(MSG_INFO, "msg.guimain.servermks.lost",
           "MKS: The connection with the remote virtual machine\nhas been lost. This application "
           "will terminate.\n");
  GuiMain_RequestExit();
}
