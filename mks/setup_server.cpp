// The set-up without a display: the display program that a QEL process starts on the
// server with "-S -g". It renders the guest screen into memory for the remote display
// server; this file holds its start-up table, where the server's rows belong.
#include "display/mkscore.h"
#include "display/mksserver.h"
#include "display/svgacursor.h"
#include "display/svgafifo.h"
#include "display/svgamem.h"
#include "foundation/kurno.h"
#include "foundation/log.h"
#include "foundation/preference.h"
#include "foundation/slavewalk.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "ipc/ipcconnect.h"
#include "ipc/ipcstart.h"
#include "mks/mksmain.h"
#include "mks/mksmsg.h"
#include "mks/sigmks.h"

namespace {

struct MKSSetUpRow {
  const char *name;
  SlaveWalkInitFn init;
  SlaveWalkExitFn exit;
};

// Added to the end of the "Init" table, in order ("IPCConnect" goes to its front).
constexpr MKSSetUpRow kInitRows[] = {
    {"Msg", MKSMsg_Init, nullptr},
    {"MKSStart", SlaveWalkTable_Barrier, SlaveWalkTable_ExitBarrier},
    {"MKS", MKS_Init, MKS_Exit},
    {"MKSServer", MKSServer_Init, MKSServer_Exit},
    {"MKSEnd", SlaveWalkTable_Barrier, SlaveWalkTable_ExitBarrier},
};

// Added to the end of the "PowerOn" table.
constexpr MKSSetUpRow kPowerOnRows[] = {
    {"SigMKS", SigMKS_PowerOn, SigMKS_PowerOff},
    {"MKSServer", MKSServer_PowerOn, MKSServer_PowerOff},
};

void MouseParams(int32_t *resolution, int32_t *rate) {
  *resolution = MKS_State()->mouseResolution;
  *rate = MKS_State()->mouseRate;
}

// The remote display server and the memory back end that feeds it; the guest's command
// FIFO is drained in every update step, its commands the memory back end cannot do
// itself drawn by the software emulation.
void ConnectServer(void) {
  SVGAUIHooks front = SVGAUI_Module()->hooks;
  SVGACursorHooks cursor = {};
  SVGAFIFO_FillHooks(&front, &cursor);
  SVGAUI_SetHooks(&front);
  SVGACursor_SetHooks(&cursor);
  static const MKSServerCoreHooks core = {MKS_HasDisplay, nullptr, MKS_SetPointerPositions,
                                          MKS_PointerLeft, MouseParams, nullptr};
  MKSServer_SetCoreHooks(&core);
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, MKSServer_BindMessages);
  SVGARemote_Register();
  MKSServer_ConnectSVGARemote();
}

bool AddRows(void) {
  bool ok = Slave_AddInitModule(true, "IPCConnect", IPCConnect_Init, IPCConnect_Exit);
  for (const MKSSetUpRow &row : kInitRows) {
    ok = ok && Slave_AddInitModule(false, row.name, row.init, row.exit);
  }
  for (const MKSSetUpRow &row : kPowerOnRows) {
    ok = ok && Slave_AddPowerOnModule(false, row.name, row.init, row.exit);
  }
  return ok;
}

}  // namespace

bool MKSMainStartNoDisplay(const MKSMainOptions *options) {
  if (!AddRows()) return false;
  MKSMain_AddBinders();
  ConnectServer();
  IPCThreadDesc own;
  IPC_InitThreadDesc(&own, "MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, nullptr);
  IPCThread *qel = nullptr;
  Slave_Init(&own, nullptr, &qel, nullptr);
  MKSMain_SetQELThread(qel);
  if (qel != nullptr) IPC_SetCloseCallback(qel, MKSMainQELClosed, nullptr);
  Preference_Init();
  Log_Init(options->logFile, nullptr, nullptr);
  // Only a machine set up for it (a demonstration server) goes on without the device.
  if (Preference_GetBool(false, "kurno.standIn")) {
    Log_Message("MKS: the kernel monitor device is the stand-in (setting \"kurno.standIn\")\n");
    Kurno_SetSeams(Kurno_StandInSeams());
  }
  return Slave_InitModules();
}
