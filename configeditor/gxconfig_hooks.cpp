// Hooks the editor into the console at program start: the console's hook table (its menu
// entry, the editor made before a command or a device panel needs it, the save question,
// what the device panels ask of it) and the console's messages that belong to the editor.
// The console sits below the editor and cannot name it, so this runs as a static
// initializer (the program links the whole archive); the tables it writes are plain
// constant-initialized data.
#include "configeditor/gxconfig.h"
#include "configeditor/gxethernet.h"
#include "configeditor/gxide.h"
#include "configeditor/gxmisc.h"
#include "configeditor/gxplaindisk.h"
#include "console/guieditor.h"
#include "console/guihost.h"
#include "ipc/catalog.h"

namespace {

void BindConfigEditor(void) {
  IPCCatalog_Bind(355, GuiHost_MarkModified);
  IPCCatalog_Bind(395, GuiHost_SetMemoryInfo);
  IPCCatalog_Bind(399, GuiHost_GetDiskInfoDone);
  IPCCatalog_Bind(400, GuiHost_DiskCOWCreateDone);
  IPCCatalog_Bind(401, GuiHost_DiskPlainCreateDone);
  IPCCatalog_Bind(402, GuiHost_ConfigRevert);
  IPCCatalog_Bind(403, GuiHost_ChangeGeneration);
}

void CreateEditor(void) {
  if (GXConfig_Editor() != nullptr) return;
  GuiHostState *host = GuiHost_State();
  GXConfig_Create(host, host->shell);
}

bool AskSaveChanges(void) { return GXConfig_AskSaveChanges(GXConfig_Editor()); }

constexpr GuiHostConfigEditorHooks kEditorHooks = {
    GXConfig_Open,       CreateEditor,     AskSaveChanges,     GXConfig_SelectEntry, GXConfig_DevicePanelStatesChanged,
    GXNet_SetQELType,    GXConfig_IsModified};

struct Install {
  Install() {
    IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_CONSOLE, BindConfigEditor);
    GuiHost_SetConfigEditorHooks(&kEditorHooks);
  }
} install;

}  // namespace
