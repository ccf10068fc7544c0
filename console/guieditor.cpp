#include "console/guieditor.h"

#include "console/guisuper.h"

namespace {

const GuiHostConfigEditorHooks *editorHooks;

}  // namespace

void GuiHost_SetConfigEditorHooks(const GuiHostConfigEditorHooks *hooks) { editorHooks = hooks; }

void GuiHost_OpenConfigEditor(void) {
  if (editorHooks && editorHooks->open) editorHooks->open();
}

void GuiHost_Configure(void) { GuiHost_OpenConfigEditor(); }

void GuiHost_CreateConfigEditor(void) {
  if (editorHooks && editorHooks->create) editorHooks->create();
}

bool GuiHost_AskSaveChanges(void) {
  // The question reads its text from the configuration, and both ways to save are
  // messages to the QEL process: with it gone, leaving cannot lose more than it did.
  if (!editorHooks || !editorHooks->askSaveChanges || !GuiMain_QELConnected()) return true;
  return editorHooks->askSaveChanges();
}

void GuiHost_SelectEditorEntry(Widget container, Widget entry, Widget parentEntry) {
  if (editorHooks && editorHooks->selectEntry) editorHooks->selectEntry(container, entry, parentEntry);
}

void GuiHost_EditorPanelStatesChanged(void) {
  if (editorHooks && editorHooks->panelStatesChanged) editorHooks->panelStatesChanged();
}

void GuiHost_EditorSetQELType(int32_t type) {
  if (editorHooks && editorHooks->setQELType) editorHooks->setQELType(type);
}

bool GuiHost_EditorIsModified(void) { return editorHooks && editorHooks->isModified && editorHooks->isModified(); }
