// Hooks the editor into the console at program start: its menu entry, what the console's
// device panels and File menu need of it, and the console's messages that belong to the
// editor. The console sits below the editor and cannot name
// it, so this runs as a static initializer (the program links the whole archive); both
// tables it writes are plain constant-initialized arrays.
#include "configeditor/gxconfig.h"
#include "configeditor/gxethernet.h"
#include "configeditor/gxide.h"
#include "configeditor/gxmisc.h"
#include "configeditor/gxplaindisk.h"
#include "console/guidevices.h"
#include "console/guihost.h"
#include "console/guimenu.h"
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
  if (GXConfig_Editor() == nullptr) GXConfig_Create(GuiHost_State(), GuiHost_GetShell());
}

bool AskSaveChanges(void) { return GXConfig_AskSaveChanges(GXConfig_Editor()); }

constexpr GuiEditorHooks kEditorHooks = {CreateEditor,        GXConfig_Open,    GXConfig_SelectEntry,
                                         GXConfig_DevicePanelStatesChanged, GXNet_SetQELType, AskSaveChanges};

struct Install {
  Install() {
    IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_CONSOLE, BindConfigEditor);
    GuiHost_SetConfigEditorOpener(GXConfig_Open);
    GuiHost_SetEditorHooks(&kEditorHooks);
  }
} install;

}  // namespace
