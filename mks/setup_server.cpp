// The two set-ups that a QEL process starts: without a display ("-S -g", on the server,
// rendering the guest screen into memory for the remote display server) and the local
// one beside a console ("-S", drawing into the console's window). This file holds their
// start-up table, where the server's rows belong, and the wiring of the SVGA and VGA
// screens.
#include "display/mkscore.h"
#include "display/mksserver.h"
#include "display/mksvt.h"
#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgafifo.h"
#include "display/svgamem.h"
#include "display/svgax.h"
#include "display/vga.h"
#include "display/vgahw.h"
#include "display/vgamem.h"
#include "display/vgax.h"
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
  static const MKSServerCoreHooks core = {MKS_HasDisplay, nullptr, MKS_SetPointerPositions,
                                          MKS_PointerLeft, MouseParams, nullptr};
  MKSServer_SetCoreHooks(&core);
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, MKSServer_BindMessages);
  MKSServer_ConnectSVGARemote();
  MKSServer_ConnectVGARemote();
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

// Both SVGA back ends and the FIFO pass with its software emulation: the front end
// chooses between the back ends at every power-on by whether the program has a display.
void WireSVGA(void) {
  SVGAX_Register();
  SVGARemote_Register();
  SVGAUIHooks ui = {};
  SVGACursorHooks cursor = {};
  ui.hasDisplay = MKS_HasDisplay;
  SVGAFIFO_FillHooks(&ui, &cursor);
  SVGAUI_SetHooks(&ui);
  SVGACursor_SetHooks(&cursor);
}

// The VGA back ends and the VGA messages of the QEL process; as for SVGA, the front end
// chooses at every power-on: with a display the real adapter's back end (full-screen VGA)
// and then the X back end, without one the memory back end.
void WireVGA(void) {
  DVGA_Register();
  VGAX_Register();
  VGARemote_Register();
  static const VGAUIHooks ui = {MKS_HasDisplay};
  VGAUI_SetHooks(&ui);
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, VGAUI_BindMessages);
}

// The real adapter's back end prepares full-screen VGA through the core: the terminal
// of our own and the host mouse.
void WireTerminal(void) {
  static const DVGAHooks hooks = {MKS_PrepareFullScreenVGA};
  DVGA_SetHooks(&hooks);
}

// The start of both set-ups; withConsole declares the console peer on descriptor 131.
bool StartLocal(const MKSMainOptions *options, bool withConsole) {
  if (!AddRows()) return false;
  MKSMain_AddBinders();
  // The back ends first: connecting the server fills the memory back-end's hooks and the
  // front end's frame-buffer slot over what WireSVGA set.
  WireSVGA();
  WireVGA();
  WireTerminal();
  ConnectServer();
  IPCThreadDesc own, uiDesc;
  IPC_InitThreadDesc(&own, "MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, nullptr);
  IPC_InitThreadDesc(&uiDesc, "UI", IPC_THREAD_CONSOLE, IPC_ROLE_LOCAL_UI, nullptr);
  IPCThread *qel = nullptr, *ui = nullptr;
  Slave_Init(&own, withConsole ? &uiDesc : nullptr, &qel, withConsole ? &ui : nullptr);
  MKSMain_SetQELThread(qel);
  if (qel != nullptr) IPC_SetCloseCallback(qel, MKSMainQELClosed, nullptr);
  if (withConsole) {
    MKS_SetUIThread(ui);
    if (ui != nullptr) IPC_SetCloseCallback(ui, MKSMainUIClosed, nullptr);
  }
  Preference_Init();
  Log_Init(options->logFile, nullptr, nullptr);
  // Only a machine set up for it (a demonstration server) goes on without the device.
  if (Preference_GetBool(false, "kurno.standIn")) {
    Log_Message("MKS: the kernel monitor device is the stand-in (setting \"kurno.standIn\")\n");
    Kurno_SetSeams(Kurno_StandInSeams());
  }
  return Slave_InitModules();
}

}  // namespace

bool MKSMainStartNoDisplay(const MKSMainOptions *options) { return StartLocal(options, false); }

bool MKSMainStartLocal(const MKSMainOptions *options) { return StartLocal(options, true); }
