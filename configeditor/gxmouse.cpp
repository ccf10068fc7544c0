/*
 * Builds the mouse page and keeps its widgets in step with the two keys mouse.hostType and
 * mouse.fileName. Read fills the widgets from the configuration and clears the dirty flags. The
 * user callbacks set a flag and mark the editor changed, and Write sends just the keys whose flag
 * is set. All of them work on the one record in mouse, so GXMouse_CreatePage must allocate it
 * first, then build the panel, and only then call Read. An empty device stands for automatic
 * detection throughout.
 */
#include "configeditor/gxmouse.h"

#include <Xm/ComboBox.h>
#include <Xm/Container.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/IconG.h>
#include <Xm/LabelG.h>
#include <Xm/PushBG.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "configeditor/configchanges.h"
#include "configeditor/gxconfig.h"
#include "configeditor/gxpanel.h"
#include "console/guichooser.h"
#include "console/guihelp.h"
#include "console/guimenu.h"
#include "console/gxutil.h"
#include "foundation/msg.h"
#include "ipc/config.h"

namespace {

constexpr size_t kDeviceMax = 4095;
constexpr uint32_t kMaskPoweredOff = 2;

struct TypeRow {
  const char *name;
  int code;
};
// The first row of each code is its canonical name; the others are aliases.
constexpr TypeRow kTypes[] = {
    {"autodetect", 0},
    {"PS/2", 1},
    {"ps2", 1},
    {"MouseMan serial", 2},
    {"mouseman", 2},
    {"Microsoft serial", 3},
    {"microsoft", 3},
    {"mss", 3},
    {"Intellimouse PS/2", 4},
    {"imps2", 4},
    {"imps/2", 4},
    {"intellimouseps2", 4},
    {"intellimouseps/2", 4},
    {"Mouse Systems", 5},
    {"mousesystems", 5},
    {"Logitech MouseMan+ PS/2", 6},
    {"mousemanplusps/2", 6},
};
// The codes run from 0 to 6, and each must have a row in kTypes: CreatePanel turns every canonical
// name into a list item. The items are added in code order, so a position in the type list is also
// its code.
constexpr int kCodes = 7;

}  // namespace

// The record behind the outline entry and the panel. It is never freed here, as the callbacks go
// on using it.
struct ConfigMousePage {
  ConfigPage page;  // first: the outline entry carries its address
  Widget panel, autodetect, specify, typeCombo, deviceCombo, chooseButton;
  // The device text last read or last accepted by DeviceChanged, which compares against it to
  // ignore a callback that brings no new text.
  std::string lastDevice;
  // The device put back when Autodetect is turned off. It starts as /dev/mouse and is replaced by
  // the field's text each time Autodetect is turned on.
  std::string remembered = "/dev/mouse";
  // The last known type accepted, from the configuration or the user. An unknown type read later
  // leaves it as it was.
  int code;
  bool typeDirty, deviceDirty;
  // Set while code, not the user, changes the widgets. The three change callbacks return at once
  // then, so filling the page does not mark it modified.
  bool refreshing;
};

namespace {

ConfigMousePage *mouse;

// The combo box makes its text field itself, so it is found by name. The result can be NULL, which
// TextOf and SetDevice both accept.
Widget DeviceText(void) { return XtNameToWidget(mouse->deviceCombo, "*Text"); }

// Choose... fills the device field, so it is offered exactly while the field is editable.
void SetDeviceSensitive(bool sensitive) {
  XtSetSensitive(mouse->deviceCombo, sensitive);
  XtSetSensitive(mouse->chooseButton, sensitive);
}

// Copies the field and frees the string Motif allocated. A NULL widget gives an empty string, and
// longer text is cut at kDeviceMax bytes.
std::string TextOf(Widget text) {
  char *value = text ? XmTextFieldGetString(text) : nullptr;
  std::string out(value ? value : "", value ? strnlen(value, kDeviceMax) : 0);
  XtFree(value);
  return out;
}

// Changes only the field, not lastDevice or the dirty flags. Both callers set refreshing around
// it, so that a callback caused by the new text is ignored.
void SetDevice(const std::string &device) {
  Widget text = DeviceText();
  if (!text) return;
  XmTextFieldSetString(text, const_cast<char *>(device.c_str()));
  XmTextFieldSetInsertionPosition(text, (XmTextPosition)device.size());
}

// Reloads the page and drops pending edits; used at creation and by Revert.
void Read(void) {
  mouse->refreshing = true;
  char *type = Config_GetString("autodetect", "mouse.hostType");
  // An unknown type is reported and leaves the list and the code alone. As typeDirty is cleared
  // below, Write then leaves the configured name untouched.
  int code = GXMouse_TypeCode(type);
  if (code < 0) {
    Msg_Post(MSG_ERROR, "msg.gx_mouse.type", "Unknown mouse host type \"%.100s\".\n", type ? type : "");
  } else {
    mouse->code = code;
    XtVaSetValues(mouse->typeCombo, XmNselectedPosition, code, nullptr);
  }
  free(type);
  char *device = Config_GetString("", "mouse.fileName");
  std::string value(device ? device : "", device ? strnlen(device, kDeviceMax) : 0);
  free(device);
  mouse->lastDevice = value;
  SetDevice(value);
  // Both buttons are set by hand and without notification: an empty device selects Autodetect, any
  // other text Specify.
  XmToggleButtonSetState(mouse->autodetect, value.empty(), False);
  XmToggleButtonSetState(mouse->specify, !value.empty(), False);
  SetDeviceSensitive(!value.empty());
  mouse->typeDirty = mouse->deviceDirty = false;
  mouse->refreshing = false;
}

// Writes on Apply. A type goes out under its canonical name, so after a change to row 4 the key
// holds "Intellimouse PS/2", even if it held "mss" before. An alias whose row was not changed
// stays as written. An emptied device field writes "", which Read shows as Autodetect.
void Write(Widget, XtPointer, XtPointer) {
  if (mouse->typeDirty) {
    int position = 0;
    XtVaGetValues(mouse->typeCombo, XmNselectedPosition, &position, nullptr);
    const char *name = GXMouse_CanonicalName(position);
    if (name) ConfigChanges_SetString(name, "mouse.hostType");
  }
  if (mouse->deviceDirty) ConfigChanges_SetString(TextOf(DeviceText()).c_str(), "mouse.fileName");
  mouse->typeDirty = mouse->deviceDirty = false;
}

void Revert(Widget, XtPointer, XtPointer) { Read(); }

void Select(ConfigEditor *editor, ConfigPage *, int32_t) { GXConfig_ShowPanel(editor, mouse->panel); }

void TypeChanged(Widget, XtPointer, XtPointer) {
  if (mouse->refreshing) return;
  int position = 0;
  XtVaGetValues(mouse->typeCombo, XmNselectedPosition, &position, nullptr);
  // Position and code are the same number, so the range check also guards the later name lookup.
  // Picking the current row again changes nothing.
  if (position < 0 || position >= kCodes || position == mouse->code) return;
  mouse->code = position;
  mouse->typeDirty = true;
  GXConfig_MarkChanged();
}

// Runs for both choices, since picking Specify in the radio box turns this button off. With
// /dev/ttyS0 in the field, Autodetect remembers that text and empties the field; Specify then puts
// it back and makes the field editable.
void AutodetectChanged(Widget w, XtPointer, XtPointer) {
  if (mouse->refreshing) return;
  mouse->refreshing = true;
  if (!XmToggleButtonGetState(w)) {
    SetDevice(mouse->remembered);
    SetDeviceSensitive(true);
  } else {
    // The text must be saved before the field is cleared in the next step, or there would be
    // nothing to restore.
    mouse->remembered = TextOf(DeviceText());
    SetDevice("");
    SetDeviceSensitive(false);
  }
  mouse->refreshing = false;
  mouse->deviceDirty = true;
  GXConfig_MarkChanged();
}

// Takes the new text from the callback data. Text that cannot be taken, or that equals the last
// one, leaves the page unmodified.
void DeviceChanged(Widget, XtPointer, XtPointer callData) {
  if (mouse->refreshing) return;
  std::string value;
  if (!GXConfig_ComboText(callData, kDeviceMax, &value)) return;
  if (value == mouse->lastDevice) return;
  mouse->lastDevice = value;
  mouse->deviceDirty = true;
  GXConfig_MarkChanged();
}

Widget Toggle(Widget parent, const char *name, const char *text) {
  XmString xs = XmStringCreateLocalized(const_cast<char *>(text));
  Widget w = XtVaCreateManagedWidget(name, xmToggleButtonWidgetClass, parent, XmNlabelString, xs, XmNselectColor,
                                     BlackPixelOfScreen(XtScreen(parent)), nullptr);
  XmStringFree(xs);
  return w;
}

void ChosenDevice(void *, const char *path) {
  GX_ComboSelect(mouse->deviceCombo, path);
  GXPanel_SetComboText(mouse->deviceCombo, GXPanel_Cut(path, kDeviceMax));
}

void CreatePanel(Widget detail, Widget dialog) {
  // The frame is managed but not mapped: it takes its place in the layout yet stays unseen until
  // Select has it shown.
  mouse->panel = XtVaCreateManagedWidget("mouse", xmFrameWidgetClass, detail, XmNtopAttachment, XmATTACH_FORM,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                         XmNbottomAttachment, XmATTACH_FORM, XmNmappedWhenManaged, False,
                                         XmNmarginWidth, 10, XmNmarginHeight, 24, nullptr);
  Widget title = GXPanel_LabelGadget(mouse->panel, "title", "MouseMsg", "Mouse");
  GX_RegisterHelp(mouse->panel, "mouseConfig");
  XtVaSetValues(title, XmNframeChildType, XmFRAME_TITLE_CHILD, nullptr);
  Widget rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, mouse->panel, XmNspacing, 20, nullptr);
  Widget hostType = XtVaCreateManagedWidget("hostType", xmRowColumnWidgetClass, rc, XmNorientation, XmHORIZONTAL,
                                            nullptr);
  GXPanel_LabelGadget(hostType, "label", "HostTypeMsg", "Host Mouse Type");
  mouse->typeCombo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, hostType, XmNcomboBoxType,
                                             XmDROP_DOWN_LIST, XmNvisibleItemCount, kCodes, XmNcolumns, 22, nullptr);
  for (int code = 0; code < kCodes; code++) {
    XmString xs = XmStringCreateLocalized(const_cast<char *>(GXMouse_CanonicalName(code)));
    XmComboBoxAddItem(mouse->typeCombo, xs, 0, False);
    XmStringFree(xs);
  }
  XtAddCallback(mouse->typeCombo, XmNselectionCallback, TypeChanged, nullptr);
  GXPanel_LabelGadget(rc, "fnlabel", "HostMouseDeviceMsg", "Host Mouse Device");
  Widget radio = XmCreateRadioBox(rc, const_cast<char *>("radio"), nullptr, 0);
  mouse->autodetect = Toggle(radio, "autodetect", "Autodetect");
  mouse->specify = Toggle(radio, "specify", "Specify");
  // One callback is enough, because each change of choice in the radio box also changes this
  // button.
  XtAddCallback(mouse->autodetect, XmNvalueChangedCallback, AutodetectChanged, nullptr);
  XtManageChild(radio);
  Widget fnvalue = XtVaCreateManagedWidget("fnvalue", xmRowColumnWidgetClass, rc, XmNorientation, XmHORIZONTAL,
                                           nullptr);
  mouse->deviceCombo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, fnvalue, XmNcomboBoxType,
                                               XmDROP_DOWN_COMBO_BOX, XmNcolumns, 36, XmNarrowSize, 0,
                                               XmNshadowThickness, 0, XmNsensitive, False, nullptr);
  XtAddCallback(mouse->deviceCombo, XmNselectionCallback, DeviceChanged, nullptr);
  GXPanel_FrameComboText(mouse->deviceCombo);
  Widget choose = XtVaCreateManagedWidget("choose", xmFormWidgetClass, fnvalue, nullptr);
  char *text = GXConfig_Label("Choose...Msg", "Choose...");
  XmString xs = XmStringCreateLocalized(text);
  free(text);
  mouse->chooseButton = XtVaCreateManagedWidget("button", xmPushButtonGadgetClass, choose, XmNlabelString, xs,
                                                XmNsensitive, False, nullptr);
  XmStringFree(xs);
  GX_AttachChooser(mouse->chooseButton, XmNactivateCallback, "", dialog, ChosenDevice, nullptr, 3);
}

}  // namespace

// Compares names without regard to case, so "IMPS/2" gives 4. NULL matches no row and gives -1.
int GXMouse_TypeCode(const char *name) {
  for (const TypeRow &row : kTypes) {
    if (name && strcasecmp(row.name, name) == 0) return row.code;
  }
  return -1;
}

// Returns the first row with the code, so the order of kTypes matters: code 3 gives "Microsoft
// serial", not "mss".
const char *GXMouse_CanonicalName(int code) {
  for (const TypeRow &row : kTypes) {
    if (row.code == code) return row.name;
  }
  return nullptr;
}

ConfigMousePage *GXMouse_CreatePage(GuiHostState *, ConfigEditor *editor, Widget container, Widget parentEntry,
                                    Widget detail, Widget dialog) {
  // The parentheses zero the plain members, so the code starts at 0 and the flags at false.
  mouse = new ConfigMousePage();
  mouse->page.select = Select;
  char *label = GXConfig_Label("MouseMsg", "Mouse");
  XmString xs = XmStringCreateLocalized(label);
  free(label);
  XtVaCreateManagedWidget("mouse", xmIconGadgetClass, container, XmNentryParent, parentEntry, XmNlabelString, xs,
                          XmNuserData, &mouse->page, XmNshadowThickness, 0, nullptr);
  XmStringFree(xs);
  CreatePanel(detail, dialog);
  GuiHost_AddSensitivity(mouse->panel, kMaskPoweredOff);
  // Must follow CreatePanel, as it writes into the widgets made there.
  Read();
  GXConfig_OnApply(editor, Write, mouse);
  GXConfig_OnRevert(editor, Revert, mouse);
  return mouse;
}

bool GXMouse_IsModified(const ConfigMousePage *page) { return page->typeDirty || page->deviceDirty; }
