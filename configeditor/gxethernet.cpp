/*
 * Copies each network adapter's configuration values into a slot, lets one shared panel edit the
 * current slot, and puts edited values into the change dictionary. Widget callbacks update the
 * slot, set a dirty flag for the field and mark the editor as changed; Apply then writes only the
 * flagged fields, while Revert reads the slots again and drops the edits. State hangs off a single
 * static page pointer, so the page must be created before a callback runs. Filling the panel from
 * a slot happens under the refreshing flag, which keeps programmatic widget changes from counting
 * as edits.
 */
#include "configeditor/gxethernet.h"

#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/PushBG.h>
#include <Xm/RowColumn.h>
#include <Xm/Xm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configeditor/configchanges.h"
#include "configeditor/gxconfig.h"
#include "configeditor/gxpanel.h"
#include "console/guichooser.h"
#include "console/guihelp.h"
#include "console/guihost.h"
#include "console/guimenu.h"
#include "console/guipower.h"
#include "console/gxutil.h"
#include "foundation/msg.h"
#include "ipc/config.h"

namespace {

// A network name longer than this is cut: the chooser's paths are shorter, and a hostile
// value must not make a text field of megabytes.
constexpr size_t kNetMax = GUICHOOSER_MAX_PATH;
constexpr int32_t kMonitorQELType = 2;
// Index of the "custom" row in kTypes, the one type for which ShowSlot maps the network name row;
// reordering the table means changing this too.
constexpr int kCustom = 2;

// The last row is offered only by a QEL process of type 2, so list positions and table
// indexes agree whichever list is shown.
constexpr GXPanelType kTypes[] = {
    {"bridged", "Bridged"}, {"hostOnly", "Host-only"}, {"custom", "Custom"}, {"monitor_dev", "Monitor Device"}};
// Must equal the number of rows in kTypes: it bounds the name match in ReadSlot and the longest
// list offered.
constexpr int kTypeCount = 4;
constexpr int kCommonTypes = 3;

// Indexes into NetSlot::dirty; F_COUNT sizes that array, so a new field goes before it.
enum Field { F_PRESENT, F_TYPE, F_VNET, F_COUNT };

struct NetSlot {
  Widget entry;
  bool present;
  // Index into kTypes, not a list position as such: it may be 3 while the list offers only rows 0
  // to 2.
  int32_t type;
  std::string vnet;
  bool dirty[F_COUNT];
};

}  // namespace

struct ConfigNetPage {
  ConfigPage page;  // first: the outline entries carry its address
  ConfigEditor *editor;
  Widget group, typeCombo, dorvi, netCombo;
  GXPanel panel;
  NetSlot slots[GXNET_ADAPTERS];
  // The slot that the panel shows and that the callbacks edit.
  int current;
  // Rows now offered in the type list; a slot type at or above this has no row to select.
  int itemCount;
  int shownType = -1;  // the row the list shows, -1 when none
  bool refreshing;  // the panel is being filled from the slot: callbacks are not edits
};

namespace {

// The callbacks get no client data and reach the page through this pointer; it is null until
// GXNet_CreatePage runs.
ConfigNetPage *net;

// Loads slot i from the configuration and clears its dirty flags, so edits not yet applied are
// lost.
void ReadSlot(int i) {
  NetSlot &s = net->slots[i];
  s.present = Config_GetBool(false, "ethernet%d.present", i);
  char *type = Config_GetString("bridged", "ethernet%d.connectionType", i);
  int t = GXPanel_Match(kTypes, kTypeCount, type);
  if (t < 0) {
    Msg_Post(MSG_ERROR, "msg.gx_net.type", "Unknown net connection type \"%.100s\".\n", type ? type : "");
  }
  // The fallback to row 0 stays in the slot and is not flagged dirty, so the stored unknown name
  // is left alone unless the user picks a type.
  s.type = t < 0 ? 0 : t;
  free(type);
  char *vnet = Config_GetString("", "ethernet%d.vnet", i);
  std::string value = GXPanel_Cut(vnet, kNetMax);
  free(vnet);
  if (value != s.vnet) s.vnet = value;
  memset(s.dirty, 0, sizeof s.dirty);
}

// Records only the fields the user touched. With slot 1 set to type 1 and F_TYPE dirty,
// "ethernet1.connectionType" becomes "hostOnly". Clearing the flags afterwards keeps a second
// apply from recording the same edits again.
void WriteSlot(int i) {
  NetSlot &s = net->slots[i];
  if (s.dirty[F_PRESENT]) ConfigChanges_SetBool(s.present, "ethernet%d.present", i);
  if (s.dirty[F_TYPE]) ConfigChanges_SetString(kTypes[s.type].name, "ethernet%d.connectionType", i);
  if (s.dirty[F_VNET]) ConfigChanges_SetString(s.vnet.c_str(), "ethernet%d.vnet", i);
  memset(s.dirty, 0, sizeof s.dirty);
}

void UpdateEntry(int i) { GXPanel_SetEntryLabel(net->slots[i].entry, net->slots[i].present, kTypes[net->slots[i].type]); }

// Makes slot i current and fills the panel from it. The refreshing flag is up throughout, since
// setting the combo boxes may run their selection callbacks, which would otherwise mark the slot
// as edited.
void ShowSlot(int i) {
  NetSlot &s = net->slots[i];
  net->current = i;
  net->refreshing = true;
  if (s.type < net->itemCount) {
    // Set only when it differs: the list may be popped up with the user moving through it.
    if (net->shownType != s.type) XtVaSetValues(net->typeCombo, XmNselectedPosition, s.type, nullptr);
  } else {
    // A monitor device stored for a QEL process that does not offer it: the list has no
    // row for it, so its label is shown without one until the user picks another type.
    char key[64];
    // Builds the label's message key from the type name, such as "monitor_devMsg" for row 3.
    snprintf(key, sizeof key, "%sMsg", kTypes[s.type].name);
    char *label = GXConfig_Label(key, kTypes[s.type].label);
    XmString xs = XmStringCreateLocalized(label);
    free(label);
    XtVaSetValues(net->typeCombo, XmNselectedItem, xs, nullptr);
    XmStringFree(xs);
  }
  net->shownType = s.type;
  // Unmapping hides the row but leaves it managed, so it keeps its space and the panel's layout
  // does not shift between types.
  XtSetMappedWhenManaged(net->dorvi, s.type == kCustom);
  GXPanel_SetComboText(net->netCombo, s.vnet);
  XtSetSensitive(net->panel.install, !s.present);
  XtSetSensitive(net->panel.remove, s.present);
  net->refreshing = false;
}

// Flags the field in the current slot, so callers must have the right slot current before they
// call this.
void Changed(int field) {
  net->slots[net->current].dirty[field] = true;
  GXConfig_MarkChanged();
}

// Finds the slot by comparing widgets with the selected entry, not by the position passed in. If
// no entry matches, the current slot stays and is shown again.
void Select(ConfigEditor *editor, ConfigPage *, int32_t) {
  for (int i = 0; i < GXNET_ADAPTERS; i++) {
    if (net->slots[i].entry == net->page.selectedEntry) net->current = i;
  }
  UpdateEntry(net->current);
  ShowSlot(net->current);
  GXConfig_ShowPanel(editor, net->panel.frame);
}

void Apply(Widget, XtPointer, XtPointer) {
  for (int i = 0; i < GXNET_ADAPTERS; i++) WriteSlot(i);
}

// Reloads the slots before showing the current one, because ShowSlot reads only the local copy.
void Revert(Widget, XtPointer, XtPointer) {
  for (int i = 0; i < GXNET_ADAPTERS; i++) {
    ReadSlot(i);
    UpdateEntry(i);
  }
  ShowSlot(net->current);
}

// Every selection counts, the row already shown included: the user chose it.
void TypeChanged(Widget, XtPointer, XtPointer) {
  if (net->refreshing) return;
  int position = -1;
  XtVaGetValues(net->typeCombo, XmNselectedPosition, &position, nullptr);
  // A negative position means no row is selected; the upper bound keeps the value within the rows
  // offered, and so within kTypes.
  if (position < 0 || position >= net->itemCount) return;
  net->slots[net->current].type = position;
  Changed(F_TYPE);
  UpdateEntry(net->current);
  // Needed after a type change because the network name row appears or disappears with it.
  ShowSlot(net->current);
}

void NetChanged(Widget, XtPointer, XtPointer callData) {
  if (net->refreshing) return;
  std::string value;
  if (!GXConfig_ComboText(callData, kNetMax, &value)) return;
  net->slots[net->current].vnet = value;
  Changed(F_VNET);
  UpdateEntry(net->current);
}

// Install and Remove change only the local slot; the configuration sees the value once Apply runs.
// Exactly one of the two buttons is left sensitive, matching the new state.
void SetPresent(bool present) {
  net->slots[net->current].present = present;
  Changed(F_PRESENT);
  UpdateEntry(net->current);
  XtSetSensitive(net->panel.install, !present);
  XtSetSensitive(net->panel.remove, present);
}
void Install(Widget, XtPointer, XtPointer) { SetPresent(true); }
void Remove(Widget, XtPointer, XtPointer) { SetPresent(false); }

void ChosenNetwork(void *, const char *path) { GX_ComboSelect(net->netCombo, path); }

void CreatePanel(Widget detail, Widget dialog) {
  GXPanel_Create(detail, "ethernet", "NetAdapterMsg", "Ethernet Adapter", Install, Remove, nullptr, kGXPanelSlotLayout,
                 &net->panel);
  GX_RegisterHelp(net->panel.frame, "netConfig");
  Widget row = XtVaCreateManagedWidget("connectionType", xmRowColumnWidgetClass, net->panel.rc, XmNorientation,
                                       XmHORIZONTAL, nullptr);
  Widget labelForm = XtVaCreateManagedWidget("labelForm", xmFormWidgetClass, row, XmNwidth, 100, nullptr);
  GXPanel_LabelGadget(labelForm, "label", "ConnectionTypeMsg", "Connection Type");
  Widget value = XtVaCreateManagedWidget("value", xmFormWidgetClass, row, nullptr);
  net->typeCombo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, value, XmNcomboBoxType, XmDROP_DOWN_LIST,
                                           XmNcolumns, 13, nullptr);
  XtAddCallback(net->typeCombo, XmNselectionCallback, TypeChanged, nullptr);

  net->dorvi = XtVaCreateManagedWidget("dorvi", xmRowColumnWidgetClass, net->panel.rc, nullptr);
  Widget labelBox = XtVaCreateManagedWidget("label", xmFormWidgetClass, net->dorvi, nullptr);
  GXPanel_LabelGadget(labelBox, "label", "DorviMsg", "Dorvi");
  Widget netValue = XtVaCreateManagedWidget("value", xmFormWidgetClass, net->dorvi, nullptr);
  net->netCombo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, netValue, XmNcomboBoxType,
                                          XmDROP_DOWN_COMBO_BOX, XmNcolumns, 40, XmNarrowSize, 0, XmNshadowThickness,
                                          0, XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM,
                                          XmNbottomAttachment, XmATTACH_FORM, nullptr);
  XtAddCallback(net->netCombo, XmNselectionCallback, NetChanged, nullptr);
  GXPanel_FrameComboText(net->netCombo);
  Widget choose = XtVaCreateManagedWidget("choose", xmFormWidgetClass, netValue, XmNleftAttachment, XmATTACH_WIDGET,
                                          XmNleftWidget, net->netCombo, XmNleftOffset, 6, XmNtopAttachment,
                                          XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, nullptr);
  char *text = GXConfig_Label("Choose...Msg", "Choose...");
  XmString xs = XmStringCreateLocalized(text);
  free(text);
  Widget button = XtVaCreateManagedWidget("button", xmPushButtonGadgetClass, choose, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
  GX_AttachChooser(button, XmNactivateCallback, "", dialog, ChosenNetwork, nullptr, 3);
  GXPanel_Finish(&net->panel);
}

}  // namespace

ConfigNetPage *GXNet_CreatePage(GuiHostState *, ConfigEditor *editor, Widget container, Widget parentEntry,
                                Widget detail, Widget dialog) {
  // The parentheses zero the plain fields, so showState stays NULL and itemCount is 0 until
  // GXNet_SetQELType sets it.
  net = new ConfigNetPage();
  net->page.select = Select;
  net->editor = editor;
  net->group = GXPanel_GroupEntry(container, "ethernet", parentEntry, "EthernetAdaptersMsg", "Ethernet Adapters");
  for (int i = 0; i < GXNET_ADAPTERS; i++) {
    // Read before the entry gets its label, which is built from the slot's presence and type.
    ReadSlot(i);
    net->slots[i].entry = GXPanel_SlotEntry(container, "netN", net->group, &net->page);
    UpdateEntry(i);
    XtManageChild(net->slots[i].entry);
  }
  CreatePanel(detail, dialog);
  // Later changes of the type come through the console.
  GXNet_SetQELType(GuiHost_GetQELType());
  // Has to follow the call above: with itemCount still 0, even an ordinary type would be treated
  // as having no row.
  ShowSlot(0);
  GuiHost_AddSensitivity(net->panel.frame, GUI_SENSE_OFF);
  // The table is applied at the console's next state change; an editor first opened while
  // the machine runs must not offer the panel until then.
  XtSetSensitive(net->panel.frame, (GuiHost_SensitivityState() & GUI_SENSE_OFF) != 0);
  GXConfig_OnApply(editor, Apply, net);
  GXConfig_OnRevert(editor, Revert, net);
  for (NetSlot &s : net->slots) memset(s.dirty, 0, sizeof s.dirty);
  return net;
}

// Reports edits not yet applied; WriteSlot and ReadSlot both clear the flags, so it is false after
// an apply or a revert.
bool GXNet_IsModified(const ConfigNetPage *page) {
  for (const NetSlot &s : page->slots) {
    for (bool d : s.dirty) {
      if (d) return true;
    }
  }
  return false;
}

void GXNet_SetQELType(int32_t type) {
  // The type may be announced before the page exists; GXNet_CreatePage asks for the current one
  // itself.
  if (net == nullptr) return;
  net->itemCount = type == kMonitorQELType ? kTypeCount : kCommonTypes;
  // The earlier value is restored instead of plain false, so a call made during a refresh does not
  // end that refresh early.
  bool refreshing = net->refreshing;
  net->refreshing = true;
  GXPanel_SetItems(net->typeCombo, kTypes, net->itemCount);
  // Makes the next ShowSlot select the row again in the rebuilt list. Without it, a slot of type 3
  // first shown by label alone would leave shownType at 3, and once the list grew to 4 rows
  // ShowSlot would skip selecting row 3.
  net->shownType = -1;
  net->refreshing = refreshing;
}
