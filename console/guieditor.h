// GuiEditor: the console's way up to the configuration editor.
//
// The editor sits above the console in the layers, so the console cannot name it: the
// editor fills this one table from a static initializer at program start. Owns only the
// pointer to that table. A program without the editor (the console's own tests) leaves
// it empty: then the Settings entry does nothing and nothing is asked before leaving a
// configuration.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>

// Any slot may be NULL.
struct GuiHostConfigEditorHooks {
  void (*open)(void);            // creates the editor when absent, then shows it
  void (*create)(void);          // creates the editor when absent, so its pages register their panels
  bool (*askSaveChanges)(void);  // FALSE when the user cancels; TRUE without an editor
  void (*selectEntry)(Widget container, Widget entry, Widget parentEntry);
  void (*panelStatesChanged)(void);  // a state word changed: the shown device panel follows it
  void (*setQELType)(int32_t type);
  bool (*isModified)(void);  // the editor holds applied changes not yet saved
};

// The table lives as long as the program; NULL empties it.
void GuiHost_SetConfigEditorHooks(const GuiHostConfigEditorHooks *hooks);

void GuiHost_OpenConfigEditor(void);
// Handler of 374: the QEL process asks the console to show the configuration editor.
void GuiHost_Configure(void);
void GuiHost_CreateConfigEditor(void);
// Before the console leaves the configuration (a new one, another one, exit): asks
// whether to save applied edits; FALSE when the user cancels, and the command must not
// happen. Without a QEL process there is nothing to save to, and nothing is asked.
bool GuiHost_AskSaveChanges(void);
// What the device panels need of the editor.
void GuiHost_SelectEditorEntry(Widget container, Widget entry, Widget parentEntry);
void GuiHost_EditorPanelStatesChanged(void);
void GuiHost_EditorSetQELType(int32_t type);
// FALSE without an editor.
bool GuiHost_EditorIsModified(void);
