// GXConfig: the configuration editor's frame, one per process.
//
// Owns the "config" dialog, its outline of device entries and the detail area where one
// page panel at a time is mapped, the OK/Save/Cancel/Help buttons, the hidden apply and
// revert toggles that carry the pages' hooks, and the changed/modified state. Values live
// in the QEL process: the pages read them through the configuration calls, and OK sends
// the change dictionary (configchanges.h) whole, tagged with the configuration generation.
#pragma once

#include <X11/Intrinsic.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct GuiHostState;
struct ConfigEditor;
struct ConfigPage;

// select (editor, page, position): the page shows the item at that position and maps
// its panel.
typedef void (*ConfigPageSelectFn)(ConfigEditor *editor, ConfigPage *page, int32_t position);

// showState (page): the shown slot's panel takes the sensitivity its connection-state
// word allows; NULL for a page whose entries are no device panels.
typedef void (*ConfigPageStateFn)(ConfigPage *page);

// The leading fields every page record starts with; the frame relies on nothing else.
struct ConfigPage {
  ConfigPageSelectFn select;
  Widget selectedEntry;
  ConfigPageStateFn showState;
};

// The client data of a device panel's pop-up: which slot of which page.
struct ConfigSlotRef {
  int32_t slot;
  ConfigPage *page;
  ConfigEditor *editor;
  bool scsi;
};

struct ConfigIdePage;
struct ConfigMisc;

struct ConfigEditor {
  Widget dialog;
  Widget applyToggle;
  Widget cancelToggle;
  Widget shownPanel;
  Widget saveButton;
  Widget container;
  ConfigIdePage *idePage;
  ConfigMisc *miscPages;
  bool destroyed;
  bool changed;
  bool modified;
};

ConfigEditor *GXConfig_Create(GuiHostState *guiHost, Widget parentShell);
void GXConfig_Show(ConfigEditor *editor);
// Creates the editor on first use, then shows it (the Settings menu's entry).
void GXConfig_Open(void);
void GXConfig_Revert(void);
// Before the console leaves the configuration: with applied edits not yet saved, asks to
// Save, Save As..., Discard or Cancel; FALSE when the user cancels.
bool GXConfig_AskSaveChanges(ConfigEditor *editor);
void GXConfig_SetModified(bool value);
bool GXConfig_IsModified(void);
Widget GXConfig_GetDialog(void);
ConfigEditor *GXConfig_Editor(void);
// OK: the IDE check, the pages' apply, the send; FALSE (dialog stays) when refused.
bool GXConfig_Apply(ConfigEditor *editor);
// Selects the entry as a click would, without calling the page's select, and opens its
// parent (the console's device-panel pop-up calls the page's pop-up next).
void GXConfig_SelectEntry(Widget container, Widget entry, Widget parentEntry);
// The console changed connection-state words: the shown device panel follows them.
void GXConfig_DevicePanelStatesChanged(void);

// For the pages.
void GXConfig_OnApply(ConfigEditor *editor, XtCallbackProc fn, XtPointer page);
void GXConfig_OnRevert(ConfigEditor *editor, XtCallbackProc fn, XtPointer page);
void GXConfig_ShowPanel(ConfigEditor *editor, Widget panel);
void GXConfig_MarkChanged(void);
// A label's text: the configuration's value of key, else the English default; cut so a
// hostile value cannot blow up a widget. The caller frees.
char *GXConfig_Label(const char *key, const char *englishDefault);
// The text a combo box's callback hands over (callData of its selection callback), cut at
// max bytes; FALSE when it hands over none.
bool GXConfig_ComboText(XtPointer callData, size_t max, std::string *text);

// IPC handlers of the console bound by the editor.
void GuiHost_ChangeGeneration(int32_t generation, int32_t poweringOn);  // 403
void GuiHost_ConfigRevert(void);                                        // 402
void GuiHost_MarkModified(int32_t modified);                            // 355
