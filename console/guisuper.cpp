#include "console/guisuper.h"

#include <unistd.h>

#include <cstdlib>

#include "console/guimain.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/slavewalk.h"
#include "ipc/ipc.h"
#include "ipc/ipcstart.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kQELRequestExit = 586;
constexpr int kQELProcessUIExitRequest = 592;
constexpr int kMKSMainSetExpectUIToDie = 282;
constexpr int kMKSMainDoExit = 283;

struct SuperState {
  IPCThread *qel;
  IPCThread *mks;
  bool mksEndExpected;
  bool qelConnected;
  bool qelEndExpected;
  bool serverMKSLossExpected;
};
SuperState super;

const char *ExpectedText(bool expected) { return expected ? "as expected" : "unexpectedly"; }

void MKSClosed(IPCThread *, void *, bool) {
  super.mks = nullptr;
  Log_Message("UI: Thread MKS exited %s.\n", ExpectedText(super.mksEndExpected));
  if (!super.mksEndExpected) {
    IPC_CloseAllExcept(nullptr);
    _exit(1);
  }
}

void QELClosed(IPCThread *, void *, bool) {
  super.qelConnected = false;
  Log_Message("UI: Thread QEL exited %s.\n", ExpectedText(super.qelEndExpected));
  if (super.qelEndExpected) return;
  if (!GuiMain_IsRemote()) {
    IPC_CloseAllExcept(nullptr);
    _exit(1);
  }
  Msg_Post(MSG_INFO, "msg.guimain.qel.lost",
           "UI: The connection with the remote virtual machine\nhas been lost. This application "
           "will terminate.\n");
  GuiMain_RequestExit();
}

void QELFreed(IPCThread *thread, void *) {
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
  super.qelEndExpected = false;
  IPC_SetCloseCallback(peer, QELClosed, nullptr);
  IPC_SetFreeCallback(peer, QELFreed, nullptr);
}

bool GuiMain_StartMKS(void) {
  const char *log = Log_GetFileName();
  char program[] = "halvex-mks", r[] = "-R", l[] = "-L";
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
}

void GuiMain_RequestQELExit(void) { QELfer_Send(kQELRequestExit, super.qel); }

void GuiMain_DoExit(void) {
  if (ProcessGlobals_Get()->poweredOn) Slave_PowerOnModules(false);
  if (GuiMain_IsRemote()) {
    super.mksEndExpected = true;
    if (super.mks) {
      QELfer_Send(kMKSMainSetExpectUIToDie, super.mks, (int32_t)1);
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
  exit(0);
}

void GuiMain_SetExpectMKSToDie(int32_t flag) { super.mksEndExpected = flag != 0; }

void GuiMain_ServerMKSGone(void) {
  if (super.serverMKSLossExpected) {
    Log_Message("Remote UI: Thread \"Local MKS\" exited as expected.\n");
    return;
  }
  Msg_Post(MSG_INFO, "msg.guimain.servermks.lost",
           "MKS: The connection with the remote virtual machine\nhas been lost. This application "
           "will terminate.\n");
  GuiMain_RequestExit();
}
