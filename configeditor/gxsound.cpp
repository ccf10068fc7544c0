/*
 * Edits the sound device's settings in a local copy, held by one page record that the functions
 * here reach through a file-level pointer. Read fills the copy from the configuration, Show draws
 * it, the widget callbacks change it and raise dirty flags, Write sends the dirty values out on
 * apply, and Revert reads and draws again. The connection-state word is shared with the
 * device-panel table and decides which controls can be used. The panel must exist before the first
 * Show, which sets its widgets.
 */
#include "configeditor/gxsound.h"

#include <Xm/ComboBox.h>
#include <Xm/Container.h>
#include <Xm/Frame.h>
#include <Xm/IconG.h>
#include <Xm/Label.h>
#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "configeditor/configchanges.h"
#include "configeditor/gxconfig.h"
#include "configeditor/gxpanel.h"
#include "console/guichooser.h"
#include "console/guidevices.h"
#include "console/guihelp.h"
#include "console/gxutil.h"
#include "ipc/config.h"

namespace {
// Longest device path the page keeps (the file chooser's limit).
constexpr size_t kDeviceMax = 4095;
}  // namespace

// A dirty flag means "edited since the last Read or Write", not "different from the stored value":
// ticking the toggle twice leaves startDirty set.
struct ConfigSoundPage {
  ConfigPage page;  // first: the outline entry carries its address
  Widget panel, status, combo, startConnected, installButton, removeButton;
  std::string device;
  bool present;
  bool startConnectedValue;
  bool startDirty;
  bool presentDirty;  // present and device are written together
  int32_t connState;   // written by the console's device-panel table
  ConfigSlotRef ref;
  ConfigEditor *editor;
  // True while Show fills the widgets, so that DeviceChanged and StartChanged do not take the
  // page's own drawing for a user's edit.
  bool refreshing;
};

namespace {

// The callbacks use this pointer and ignore their client data, so creating a second page would
// redirect them to the new record.
ConfigSoundPage *sound;

void SetLabel(Widget w, const char *key, const char *text) {
  char *label = GXConfig_Label(key, text);
  XmString xs = XmStringCreateLocalized(label);
  XtVaSetValues(w, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
  free(label);
}

// Replaces all edited values and clears both flags, but touches no widget; the callers run Show
// afterwards to bring the panel in line.
void Read(void) {
  sound->present = Config_GetBool(false, "sound.present");
  char *device = Config_GetString("/dev/dsp", "sound.device");
  // A null result becomes an empty path, and strnlen stops the copy at kDeviceMax bytes however
  // long the string is.
  sound->device = device ? std::string(device, strnlen(device, kDeviceMax)) : "";
  free(device);
  sound->startConnectedValue = Config_GetBool(true, "sound.startConnected");
  sound->startDirty = sound->presentDirty = false;
}

// What the connection-state word leaves editable.
void ApplyState(void) {
  // The toggle and both buttons need an unregistered device, and present picks the button:
  // unregistered with present true gives Install off and Remove on.
  bool unregistered = sound->connState == GUIDEVICE_UNREGISTERED;
  XtSetSensitive(sound->startConnected, unregistered);
  XtSetSensitive(sound->installButton, unregistered && !sound->present);
  XtSetSensitive(sound->removeButton, unregistered && sound->present);
  // Insensitivity passes down to the children, so a connected device blocks the path field too. In
  // a state that is neither connected nor unregistered the path can still be edited.
  XtSetSensitive(sound->panel, sound->connState != GUIDEVICE_CONNECTED);
}

void Show(void) {
  sound->refreshing = true;
  if (sound->present) {
    SetLabel(sound->status, "PresentMsg", "Present");
  } else {
    SetLabel(sound->status, "NotPresentMsg", "Not Present");
  }
  // The combo box owns its text field, so it is looked up by name. The cursor goes to the end of
  // the path, where the device name stands.
  Widget text = XtNameToWidget(sound->combo, "*Text");
  if (text) {
    XmTextFieldSetString(text, const_cast<char *>(sound->device.c_str()));
    XmTextFieldSetInsertionPosition(text, (XmTextPosition)sound->device.size());
  }
  // False suppresses the value-changed callback, so drawing the toggle does not flip the value.
  XmToggleButtonGadgetSetState(sound->startConnected, sound->startConnectedValue, False);
  ApplyState();
  sound->refreshing = false;
}

void Write(Widget, XtPointer, XtPointer) {
  // Changing only the path also writes present, and installing also writes the path, since one
  // flag covers the pair.
  if (sound->presentDirty) {
    ConfigChanges_SetBool(sound->present, "sound.present");
    ConfigChanges_SetString(sound->device.c_str(), "sound.device");
  }
  if (sound->startDirty) ConfigChanges_SetBool(sound->startConnectedValue, "sound.startConnected");
  sound->startDirty = sound->presentDirty = false;
}

void Revert(Widget, XtPointer, XtPointer) {
  Read();
  Show();
}

void Select(ConfigEditor *editor, ConfigPage *, int32_t) {
  Show();
  GXConfig_ShowPanel(editor, sound->panel);
}

// The device-panel table opens the page through this; Select ignores its page and index arguments,
// so the values passed only fill the signature.
void Popup(void *) { Select(sound->editor, &sound->page, 0); }
// Refreshes sensitivity alone, which leaves edits not yet applied and the text being typed
// untouched.
void ShowState(ConfigPage *) { ApplyState(); }

void SetPresent(bool present) {
  // Pressing a button for the state already held marks nothing as changed, but the panel is still
  // redrawn.
  if (present != sound->present) {
    sound->present = present;
    sound->presentDirty = true;
    GXConfig_MarkChanged();
  }
  Show();
}
void Install(Widget, XtPointer, XtPointer) { SetPresent(true); }
void Remove(Widget, XtPointer, XtPointer) { SetPresent(false); }

void DeviceChanged(Widget, XtPointer, XtPointer callData) {
  if (sound->refreshing) return;
  std::string value;
  if (!GXConfig_ComboText(callData, kDeviceMax, &value)) return;
  // The combo can report a text that is already stored; returning here keeps the page from
  // becoming modified without an edit.
  if (value == sound->device) return;
  sound->device = value;
  sound->presentDirty = true;
  GXConfig_MarkChanged();
}

void StartChanged(Widget, XtPointer, XtPointer) {
  if (sound->refreshing) return;
  // The value is flipped, not read from the widget. This relies on Show having set both alike, so
  // that one click is one flip.
  sound->startConnectedValue = !sound->startConnectedValue;
  sound->startDirty = true;
  GXConfig_MarkChanged();
}

// The chooser frees path once this returns, so the pointer must not be kept. The refreshing flag
// is off here, so a selection callback from the combo counts as an edit.
void ChosenDevice(void *, const char *path) {
  GX_ComboSelect(sound->combo, path);
  GXPanel_SetComboText(sound->combo, GXPanel_Cut(path, kDeviceMax));
}

void CreatePanel(Widget detail, Widget dialog) {
  GXPanel panel;
  GXPanel_Create(detail, "sound", "SoundMsg", "Sound", Install, Remove, nullptr, {15, false}, &panel);
  sound->panel = panel.frame;
  sound->installButton = panel.install;
  sound->removeButton = panel.remove;
  Widget rc = panel.rc;
  GX_RegisterHelp(sound->panel, "soundConfig");
  sound->status = XtVaCreateManagedWidget("message", xmLabelGadgetClass, rc, XmNalignment, XmALIGNMENT_CENTER, nullptr);
  Widget row = XtVaCreateManagedWidget("fileName", xmRowColumnWidgetClass, rc, XmNorientation, XmHORIZONTAL, nullptr);
  Widget label = XtVaCreateManagedWidget("label", xmLabelWidgetClass, row, nullptr);
  SetLabel(label, "DeviceMsg", "Device");
  sound->combo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, row, XmNcomboBoxType, XmDROP_DOWN_COMBO_BOX,
                                         XmNcolumns, 30, XmNarrowSize, 0, XmNshadowThickness, 0, nullptr);
  XtAddCallback(sound->combo, XmNselectionCallback, DeviceChanged, nullptr);
  GXPanel_FrameComboText(sound->combo);
  char *choose = GXConfig_Label("Choose...Msg", "Choose...");
  // Created without a callback of its own; GX_AttachChooser adds the activation below.
  Widget button = GX_CreatePushButton(choose, "choose", row, nullptr, nullptr);
  free(choose);
  GX_AttachChooser(button, XmNactivateCallback, "", dialog, ChosenDevice, nullptr, 3);
  XmString xs = XmStringCreateLocalized(const_cast<char *>("Start Connected"));
  sound->startConnected = XtVaCreateManagedWidget("startConnected", xmToggleButtonGadgetClass, rc, XmNlabelString, xs,
                                                  XmNindicatorOn, XmINDICATOR_CHECK_BOX, nullptr);
  XmStringFree(xs);
  XtAddCallback(sound->startConnected, XmNvalueChangedCallback, StartChanged, nullptr);
  GXPanel_Finish(&panel);
}

}  // namespace

ConfigSoundPage *GXSound_CreatePage(GuiHostState *, ConfigEditor *editor, Widget container, Widget parentEntry,
                                    Widget detail, Widget dialog) {
  // The parentheses zero the plain members, so the dirty flags and refreshing start false.
  sound = new ConfigSoundPage();
  sound->page.select = Select;
  sound->page.showState = ShowState;
  sound->editor = editor;
  char *label = GXConfig_Label("SoundMsg", "Sound");
  XmString xs = XmStringCreateLocalized(label);
  free(label);
  Widget entry = XtVaCreateManagedWidget("sound", xmIconGadgetClass, container, XmNentryParent, parentEntry,
                                         XmNlabelString, xs, XmNuserData, &sound->page, XmNshadowThickness, 0, nullptr);
  XmStringFree(xs);
  CreatePanel(detail, dialog);
  Read();
  Show();
  GXConfig_OnApply(editor, Write, sound);
  GXConfig_OnRevert(editor, Revert, sound);
  sound->ref = {0, &sound->page, editor, false};
  // The table receives the addresses of connState and ref, so the record has to stay alive and in
  // place while the registration stands.
  GuiHost_RegisterDevicePanel("sound", entry, entry, container, Popup, &sound->connState, &sound->ref);
  // Show ran before the row set the word.
  ApplyState();
  return sound;
}

bool GXSound_IsModified(const ConfigSoundPage *page) { return page->startDirty || page->presentDirty; }
