// The remote set-up: the display program that the console starts to show a guest that
// runs on a server.
#include <cstdlib>
#include <cstring>

#include "display/mksclient.h"
#include "display/mkscore.h"
#include "foundation/dlg.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "foundation/sig.h"
#include "foundation/slavewalk.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "ipc/ostrakine.h"
#include "mks/mksmain.h"
#include "mks/mksmsg.h"
#include "mks/sigmks.h"

namespace {

// Starts the display program in a fixed order: our own thread, the console peer on the inherited
// descriptor, the message catalog, the module table, and last the connection to the server. The
// console supplies the connection data, and MKSMainConnectServer turns it into a socket and a
// second peer, which it hands to MKSClient. When that peer closes, ServerClosed takes it away from
// MKSClient and tells the console. Power-on and power-off walk a second, shorter table.
constexpr const char *kTag = "F(874)";
constexpr int kMsgGetConnectionInfo = 411;
constexpr int kMsgServerMKSGone = 410;

// Does nothing, so undoing the table leaves signal handling and IPC as they are.
void NoExit(void) {}

SlaveWalkEntry remoteInitTable[] = {
    {"Sig", Sig_Init, NoExit},
    {"QELfer", QELfer_Init, QELfer_Exit},
    {"Dlg", Dlg_Init, Dlg_Exit},
    {"IPC", IPC_Init, NoExit},
    // Messages reach the console before the MKS row runs: its failures are the user's
    // to read (a display too small, a window that is gone).
    {"Msg", MKSMsg_Init, nullptr},
    {"MKS", MKS_Init, MKS_Exit},
    {"MKSClient", MKSClient_Init, MKSClient_Exit},
    {nullptr, nullptr, nullptr},
};

// Poll has no power-on step because MKSMainStartRemote has already called Poll_Init.
SlaveWalkEntry remotePowerOnTable[] = {
    {"Poll", nullptr, Poll_Exit},
    {"SigMKS", SigMKS_PowerOn, SigMKS_PowerOff},
    {"MKSClient", MKSClient_PowerOn, MKSClient_PowerOff},
    {nullptr, nullptr, nullptr},
};

void ServerClosed(IPCThread *, void *, bool) {
  // Cleared before the console is told, so that MKSClient no longer holds the closed peer while
  // the message is sent.
  MKSClient_SetServer(nullptr);
  IPCThread *ui = MKS_GetUIThread();
  if (ui != nullptr) QELfer_Send(kMsgServerMKSGone, ui);
}

void ServerFreed(IPCThread *thread, void *) {
  MKSClient_SetServer(nullptr);
  IPC_FreeThread(thread);
}

void FreeSecret(char *text) {
  if (text == nullptr) return;
  // A plain memset just before free may be optimised away; explicit_bzero is not.
  explicit_bzero(text, strlen(text));
  free(text);
}

}  // namespace

bool MKSMainStartRemote(const MKSMainOptions *options) {
  // Called ahead of the table's IPC row, since threads are declared before the table is walked.
  IPC_Init();
  IPCThreadDesc own;
  IPC_InitThreadDesc(&own, "MKS", IPC_THREAD_MKS, IPC_ROLE_REMOTE_MKS, nullptr);
  if (IPC_DeclareThread(&own, true) == nullptr) PANIC_NOT_IMPLEMENTED(kTag);
  Poll_Init();
  // Has to come before the walk, where MKSMsg_Init reads a preference.
  Preference_Init();
  Log_Init(options->logFile, nullptr, nullptr);

  IPCConnection connection = IPC_MakeConnection(IPC_INHERITED_FD);
  IPCThreadDesc uiDesc;
  IPC_InitThreadDesc(&uiDesc, "UI", IPC_THREAD_CONSOLE, IPC_ROLE_REMOTE_UI, &connection);
  IPCThread *ui = IPC_DeclareThread(&uiDesc, false);
  if (ui == nullptr) PANIC_NOT_IMPLEMENTED(kTag);
  // Must precede the walk and the connection: the message hooks and MKSMainConnectServer both get
  // the console from MKS_GetUIThread.
  MKS_SetUIThread(ui);
  IPC_SetCloseCallback(ui, MKSMainUIClosed, nullptr);

  MKSMain_AddBinders();
  IPCCatalog_SetProgram(IPCCATALOG_PROGRAM_DISPLAY);
  IPCCatalog_Init();
  if (!Slave_WalkTable(remoteInitTable, true, nullptr)) return false;
  return MKSMainConnectServer();
}

bool MKSMainConnectServer(void) {
  IPCThread *ui = MKS_GetUIThread();
  char *user = nullptr, *host = nullptr, *password = nullptr, *config = nullptr;
  int32_t port = 0;
  if (ui == nullptr ||
      QELfer_Send(kMsgGetConnectionInfo, ui, &user, &host, &password, &config, &port) != QELFER_OK) {
    Msg_PostLocal(MSG_ERROR, "msg.mksmain.noconnectinfo",
                  "The console did not give the connection data.\n");
    return false;
  }
  OstrakineConnectParams *params = Ostrakine_ConnectParamsNew(host, port, user, password);
  // Wiped before the connection attempt, so this copy of the password does not stay in memory
  // while it runs.
  FreeSecret(password);
  OstrakineStatus *status = Ostrakine_StatusNew();
  // A failed allocation also gives -1 and so shares the failure path below; with no status, text
  // stays null and the message says "out of memory".
  int fd = params != nullptr && status != nullptr
               ? Ostrakine_ConnectSocket(params, status, config, "mks", true)
               : -1;
  bool ok = fd >= 0;
  if (ok) {
    IPCConnection connection = IPC_MakeConnection(fd);
    IPCThreadDesc desc;
    // Not a local role: the server is across the network (or behind the daemon's socket)
    // and must never move our log or our working directory, nor send the QEL process's
    // local messages.
    IPC_InitThreadDesc(&desc, "ServerMKS", IPC_THREAD_MKS, IPC_ROLE_REMOTE_MKS, &connection);
    IPCThread *server = IPC_DeclareThread(&desc, false);
    if (server == nullptr) PANIC_NOT_IMPLEMENTED(kTag);
    // Both callbacks are in place before MKSClient gets the server, so a close finds ServerClosed
    // ready to clear it.
    IPC_SetCloseCallback(server, ServerClosed, nullptr);
    IPC_SetFreeCallback(server, ServerFreed, nullptr);
    MKSClient_SetServer(server);
  } else {
    char *text = nullptr;
    if (status != nullptr) Ostrakine_StatusGetError(status, &text);
    Msg_Append("msg.mksmain.badconnect", "Cannot connect to the server: %s\n",
               text != nullptr ? text : "out of memory");
    free(text);
    Msg_PostLocal(MSG_ERROR, "msg.guimain.noconnect",
                  "Cannot connect to VM \"%s\" for user \"%s\" at host \"%s\"\n",
                  config ? config : "", user ? user : "", host ? host : "");
  }
  if (status != nullptr) Ostrakine_StatusFree(status);
  if (params != nullptr) Ostrakine_ConnectParamsFree(params);
  // Kept until here because the failure message quotes all three.
  free(user);
  free(host);
  free(config);
  return ok;
}

bool MKSMainRemotePowerOn(void) { return Slave_WalkTable(remotePowerOnTable, true, nullptr); }

void MKSMainRemotePowerOff(void) { Slave_WalkTable(remotePowerOnTable, false, nullptr); }
