// The console's handlers in the message catalog.
#include "console/guichooser.h"
#include "console/guiconnect.h"
#include "console/guidevices.h"
#include "console/guieditor.h"
#include "console/guihelp.h"
#include "console/guihost.h"
#include "console/guiinitial.h"
#include "console/guipower.h"
#include "console/guiqueue.h"
#include "console/guisuper.h"
#include "console/guiwizard.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"

namespace {

// The QEL process tells every user interface of scroll sizes, full screen and grab, but in
// this console the display program owns all three: the messages are taken off the wire so
// that they are not refused as unknown, and nothing else happens.
void GuiIgnoreScrollSizes(int32_t, int32_t) {}
// The parameter is unused but stays in the signature, because the handler is bound by its function
// type.
void GuiIgnoreFullScreen(int32_t) {}
void GuiIgnoreGrabInput(int32_t) {}

// The number is the key, so rows may stand in any order (406 sits between 388 and 390), but a
// number and its handler must move together. Handlers take different parameters, so a swapped pair
// would also mix up the arguments.
void BindConsoleWindow(void) {
  IPCCatalog_Bind(353, GuiHost_GetDisplayParams);
  IPCCatalog_Bind(354, GuiHost_ToolInstallCallback);
  IPCCatalog_Bind(360, GuiHost_SetMRU);
  IPCCatalog_Bind(361, GuiHost_RegisterConfigurableDevice);
  IPCCatalog_Bind(362, GuiHost_Connect);
  IPCCatalog_Bind(386, GuiHost_FileWizard);
  IPCCatalog_Bind(387, GuiHost_FileOpen);
  IPCCatalog_Bind(388, GuiHost_FileNew);
  IPCCatalog_Bind(406, GuiHost_PopupDevicePanel);
  IPCCatalog_Bind(390, GuiIgnoreScrollSizes);
  IPCCatalog_Bind(391, GuiIgnoreFullScreen);
  IPCCatalog_Bind(392, GuiIgnoreGrabInput);
  IPCCatalog_Bind(363, GuiHost_SetBusyCursor);
  IPCCatalog_Bind(364, GuiHost_SetUserName);
  IPCCatalog_Bind(367, GuiHost_AddLED);
  IPCCatalog_Bind(368, GuiHost_UpdateLED);
  IPCCatalog_Bind(369, GuiHost_RemoveLED);
  IPCCatalog_Bind(371, GuiHost_UpdateMHz);
  IPCCatalog_Bind(372, GuiHost_UpdateAppConfigFile);
  IPCCatalog_Bind(374, GuiHost_Configure);
  IPCCatalog_Bind(375, GuiHost_FullScreenCallback);
  IPCCatalog_Bind(376, GuiHost_ScrollTo);
  IPCCatalog_Bind(377, GuiHost_SetVTNumber);
  IPCCatalog_Bind(378, GuiHost_NotifyResize);
  IPCCatalog_Bind(379, GuiHost_SetShellColormap);
  IPCCatalog_Bind(380, GuiHost_Raise);
  IPCCatalog_Bind(381, GuiHost_ResizeVmWindow);
  IPCCatalog_Bind(405, GuiHost_SetQELType);
  IPCCatalog_Bind(410, GuiMain_ServerMKSGone);
  IPCCatalog_Bind(411, GuiMain_GetConnectionInfo);
  IPCCatalog_Bind(412, GuiMain_SetExpectMKSToDie);
  IPCCatalog_Bind(413, GuiMain_DoExit);
}

// Shares one number space with BindConsoleWindow: 351 and 352 are here, 353 and 354 there. No
// number appears in both lists, and a new row has to keep it that way.
void BindDialogs(void) {
  IPCCatalog_Bind(351, Gui_DialogRemote);
  IPCCatalog_Bind(352, Gui_DialogRevoke);
  IPCCatalog_Bind(357, Gui_AddStatusMessageWithId);
  IPCCatalog_Bind(358, Gui_RemoveStatusMessage2);
  IPCCatalog_Bind(359, Gui_ReplaceStatusMessage2);
  IPCCatalog_Bind(365, GuiHost_GoToURL);
  IPCCatalog_Bind(366, GuiHost_HelpFor);
  IPCCatalog_Bind(370, Gui_UpdatePaths);
  IPCCatalog_Bind(384, GuiHost_InitialDialogForget);
  IPCCatalog_Bind(385, GuiHost_InitialDialog);
  IPCCatalog_Bind(373, IPC_Farewell);
  IPCCatalog_Bind(389, Gui_ChangeDirectory);
  // This row and the next deliver the answers that the file chooser waits for. Without them a
  // search would run until its timeout and then count as failed.
  IPCCatalog_Bind(393, GuiHost_FileBrowseDirDone);
  IPCCatalog_Bind(394, GuiHost_FileBrowseFileDone);
  IPCCatalog_Bind(396, Gui_SetFileExistence);
  IPCCatalog_Bind(397, Gui_SetFreeSpace);
  IPCCatalog_Bind(404, Gui_WarnCollision);
}

}  // namespace

void GuiConsole_AddBinders(void) {
  // Keeps the two binders from being added again when the function is called more than once.
  static bool added;
  if (added) return;
  // Set before the binders are added, so a call that came back in here meanwhile would return at
  // once.
  added = true;
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_CONSOLE, BindConsoleWindow);
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_CONSOLE, BindDialogs);
}
