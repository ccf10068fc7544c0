/*
 * Runs the serial and the parallel port pages with one set of functions, steered by a PortKind
 * table for what differs. ReadPort fills a slot from the configuration, ShowPort copies the
 * current slot into the one panel that the ports of a page share, and the widget callbacks write
 * edits back to that slot and flag them as dirty. Apply hands the flagged fields to ConfigChanges,
 * while Revert reads everything again. While ShowPort fills the panel, refreshing keeps the
 * callbacks from taking its own changes for edits. The entries must exist before UpdateEntry, and
 * the panel before ShowPort.
 */
#include "configeditor/gxserialparallel.h"

#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/IconG.h>
#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/PushBG.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "configeditor/configchanges.h"
#include "configeditor/gxconfig.h"
#include "configeditor/gxpanel.h"
#include "console/guichooser.h"
#include "console/guidevices.h"
#include "console/guihelp.h"
#include "console/gxutil.h"
#include "foundation/hostinfo.h"
#include "foundation/msg.h"
#include "ipc/config.h"

namespace {

// Longest file name a port keeps: what the file chooser and the configuration calls carry.
constexpr size_t kPathMax = 4095;
// A stored type is quoted back to the user in an error; more of a hostile value says nothing.
constexpr int kQuotedMax = 100;
// Sizes the slots of both kinds of page, so GXPARALLEL_PORTS may not be larger than this.
constexpr int kMaxPorts = GXSERIAL_PORTS;

struct NameLabel {
  const char *name;
  const char *label;
};
// The order counts: a row's index is the value of PortSlot::type and the position in the type
// list. Row 0 also stands in for a stored type that is not known.
constexpr NameLabel kSerialTypes[] = {{"device", "Device"}, {"file", "File"}, {"tty", "TTY"}};
constexpr NameLabel kParallelTypes[] = {{"device", "Device"}, {"file", "File"}};
// Indexed by port number without a check, so each list needs a name for every port of its kind.
constexpr const char *kSerialNames[] = {"COM1", "COM2", "COM3", "COM4"};
constexpr const char *kParallelNames[] = {"LPT1", "LPT2", "LPT3", "LPT4"};

// What the two pages differ in.
struct PortKind {
  const char *stem;  // key prefix, group entry, panel and device names: "serial", "parallel"
  const char *groupKey, *groupLabel;
  const char *titleKey, *titleLabel;
  const char *helpId;
  const NameLabel *types;
  int typeCount;
  const char *const *shortNames;
  int ports;
  const char *typeErrorId, *typeErrorText;
  bool bidirectional;  // the parallel rule: a bidirectional port is never a file
  int spacing;
};
constexpr PortKind kSerial = {.stem = "serial",
                              .groupKey = "SerialPortsMsg",
                              .groupLabel = "Serial Ports",
                              .titleKey = "SerialPortMsg",
                              .titleLabel = "Serial Port",
                              .helpId = "serialConfig",
                              .types = kSerialTypes,
                              .typeCount = (int)std::size(kSerialTypes),
                              .shortNames = kSerialNames,
                              .ports = GXSERIAL_PORTS,
                              .typeErrorId = "msg.gx_serial.type",
                              .typeErrorText = "Unknown serial type %.*s.\n",
                              .bidirectional = false,
                              .spacing = 20};
constexpr PortKind kParallel = {.stem = "parallel",
                                .groupKey = "ParallelPortsMsg",
                                .groupLabel = "Parallel Ports",
                                .titleKey = "ParallelPortMsg",
                                .titleLabel = "Parallel Port",
                                .helpId = "parallelConfig",
                                .types = kParallelTypes,
                                .typeCount = (int)std::size(kParallelTypes),
                                .shortNames = kParallelNames,
                                .ports = GXPARALLEL_PORTS,
                                .typeErrorId = "msg.gx_parallel.type",
                                .typeErrorText = "Unknown parallel type %.*s.\n",
                                .bidirectional = true,
                                .spacing = 10};

// Indexes of the dirty flags, one for each configuration key that a port can write.
enum Field { F_PRESENT, F_TYPE, F_FILE, F_BIDIRECTIONAL, F_START, F_COUNT };

// The working copy of one port. type is an index into the types of the kind and must stay within
// typeCount, because TypeName does not check it. dirty marks what differs from the configuration
// by an edit.
struct PortSlot {
  Widget entry;
  bool present;
  int32_t type;
  std::string fileName;
  bool bidirectional;
  bool startConnected;
  bool dirty[F_COUNT];
  int32_t connState;  // written by the console's device-panel table
};

}  // namespace

struct ConfigPortPage {
  ConfigPage page;  // first: the outline entries carry its address
  const PortKind *kind;
  Widget panel, typeCombo, nameCombo, bidirectional, startConnected, installButton, removeButton;
  PortSlot slots[kMaxPorts];
  ConfigSlotRef refs[kMaxPorts];
  // The slot shown in the panel. The callbacks of the panel carry only the page, so this is what
  // tells them which port an edit belongs to.
  int current;
  bool refreshing;  // the panel is being filled from the port: callbacks are not edits
};

namespace {

const char *TypeName(const ConfigPortPage *pg, const PortSlot &s) { return pg->kind->types[s.type].name; }
// Compared by name, so the answer does not depend on the row where a table keeps "file".
bool IsFile(const ConfigPortPage *pg, const PortSlot &s) { return strcmp(TypeName(pg, s), "file") == 0; }

// A null value, as for a port without a file name, becomes an empty string.
std::string Cut(const char *text) { return text ? std::string(text, strnlen(text, kPathMax)) : std::string(); }

void SetLabel(Widget w, const char *text) {
  XmString xs = XmStringCreateLocalized(const_cast<char *>(text));
  XtVaSetValues(w, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
}

// Builds the message key from the stored name: "tty" looks up "ttyMsg" and falls back to "TTY".
// The caller frees the result.
char *TypeLabel(const NameLabel &row) {
  char key[64];
  snprintf(key, sizeof key, "%sMsg", row.name);
  return GXConfig_Label(key, row.label);
}

void ReadPort(ConfigPortPage *pg, int i) {
  const PortKind *k = pg->kind;
  PortSlot &s = pg->slots[i];
  s.present = Config_GetBool(false, "%s%d.present", k->stem, i);
  // An older configuration names an installed parallel port this way; it is never written.
  if (k->bidirectional) s.present = Config_GetBool(false, "parallel%d.devicePresent", i) || s.present;
  char *type = Config_GetString("device", "%s%d.fileType", k->stem, i);
  // An unknown type shows as row 0 and is reported. No dirty flag is set for it, so Apply leaves
  // the stored text alone unless the user picks another type.
  s.type = 0;
  bool matched = false;
  for (int t = 0; t < k->typeCount && type; t++) {
    // Case is ignored on reading, so "File" and "file" give the same row. Writing uses the
    // spelling of the table.
    if (strcasecmp(k->types[t].name, type) == 0) {
      s.type = t;
      matched = true;
    }
  }
  // The format takes a precision and a string, in that order, and the precision has to be an int,
  // hence the type of kQuotedMax.
  if (!matched) Msg_Post(MSG_ERROR, k->typeErrorId, k->typeErrorText, kQuotedMax, type ? type : "");
  free(type);
  char *file = Config_GetString(nullptr, "%s%d.fileName", k->stem, i);
  std::string name = Cut(file);
  free(file);
  if (name != s.fileName) s.fileName = name;
  if (k->bidirectional) {
    bool byDefault = GXParallel_BidirectionalDefault(Hostinfo_OSVersion(0), Hostinfo_OSVersion(1));
    s.bidirectional = Config_GetBool(byDefault, "parallel%d.bidirectional", i);
    // Needs s.type, so it comes after the type has been read. The conflict is only reported: both
    // values stay in the slot, and ApplyState greys the toggle out.
    if (s.bidirectional && IsFile(pg, s)) {
      Msg_Post(MSG_ERROR, "msg.gx_parallel.conflict",
               "Error in configuration file: device parallel%d is\nbidirectional yet connected to a file.\n", i);
    }
  }
  s.startConnected = Config_GetBool(true, "%s%d.startConnected", k->stem, i);
  // The slot now equals the configuration, so any earlier edit of this port is forgotten.
  memset(s.dirty, 0, sizeof s.dirty);
}

// Writes only what was edited, so a default that ReadPort filled in does not end up in the
// configuration. After a change of the path of COM2, for example, serial1.fileName is the single
// key set. Clearing the flags keeps a second Apply from writing it again.
void WritePort(ConfigPortPage *pg, int i) {
  const char *stem = pg->kind->stem;
  PortSlot &s = pg->slots[i];
  if (s.dirty[F_PRESENT]) ConfigChanges_SetBool(s.present, "%s%d.present", stem, i);
  if (s.dirty[F_TYPE]) ConfigChanges_SetString(TypeName(pg, s), "%s%d.fileType", stem, i);
  if (s.dirty[F_FILE]) ConfigChanges_SetString(s.fileName.c_str(), "%s%d.fileName", stem, i);
  if (s.dirty[F_BIDIRECTIONAL]) ConfigChanges_SetBool(s.bidirectional, "%s%d.bidirectional", stem, i);
  if (s.dirty[F_START]) ConfigChanges_SetBool(s.startConnected, "%s%d.startConnected", stem, i);
  memset(s.dirty, 0, sizeof s.dirty);
}

// The outline text is the short name and the type, such as "COM1  Device", or the text for a
// missing port. It has to be called after each change of present or type.
void UpdateEntry(ConfigPortPage *pg, int i) {
  PortSlot &s = pg->slots[i];
  char *text = s.present ? TypeLabel(pg->kind->types[s.type]) : GXConfig_Label("Add...Msg", "Not Installed");
  std::string label = std::string(pg->kind->shortNames[i]) + "  " + text;
  free(text);
  SetLabel(s.entry, label.c_str());
}

// What the shown port's connection-state word leaves editable.
void ApplyState(ConfigPortPage *pg) {
  const PortSlot &s = pg->slots[pg->current];
  bool unregistered = s.connState == GUIDEVICE_UNREGISTERED;
  // Serial pages have no such toggle, and the pointer is null there.
  if (pg->bidirectional) XtSetSensitive(pg->bidirectional, unregistered && !IsFile(pg, s));
  XtSetSensitive(pg->startConnected, unregistered);
  XtSetSensitive(pg->installButton, unregistered && !s.present);
  XtSetSensitive(pg->removeButton, unregistered && s.present);
  XtSetSensitive(pg->panel, s.connState != GUIDEVICE_CONNECTED);
}

void ShowPort(ConfigPortPage *pg, int i) {
  PortSlot &s = pg->slots[i];
  pg->current = i;
  // Setting the list position or the text can call the same callbacks as a user's action, and
  // without this flag showing a port could mark it as changed.
  pg->refreshing = true;
  XtVaSetValues(pg->typeCombo, XmNselectedPosition, s.type, nullptr);
  // The path goes straight into the text part of the combo box, since it need not be an item of
  // the list.
  Widget text = XtNameToWidget(pg->nameCombo, "*Text");
  if (text) {
    XmTextFieldSetString(text, const_cast<char *>(s.fileName.c_str()));
    XmTextFieldSetInsertionPosition(text, (XmTextPosition)s.fileName.size());
  }
  if (pg->bidirectional) XmToggleButtonGadgetSetState(pg->bidirectional, s.bidirectional, False);
  // The last argument, False, sets the toggle without calling its callback.
  XmToggleButtonGadgetSetState(pg->startConnected, s.startConnected, False);
  ApplyState(pg);
  pg->refreshing = false;
}

ConfigPortPage *PageOf(XtPointer client) { return static_cast<ConfigPortPage *>(client); }

// Flags the field on the current slot, so current must still be the port that was edited.
void Changed(ConfigPortPage *pg, int field) {
  pg->slots[pg->current].dirty[field] = true;
  GXConfig_MarkChanged();
}

void Select(ConfigEditor *editor, ConfigPage *page, int32_t) {
  // The page record begins with its ConfigPage: the frame hands back what the entry carries.
  ConfigPortPage *pg = reinterpret_cast<ConfigPortPage *>(page);
  // All entries of the page carry the same page address, so the port is found by comparing the
  // entry widgets. Without a match the port shown last stays current.
  for (int i = 0; i < pg->kind->ports; i++) {
    if (pg->slots[i].entry == pg->page.selectedEntry) pg->current = i;
  }
  UpdateEntry(pg, pg->current);
  ShowPort(pg, pg->current);
  GXConfig_ShowPanel(editor, pg->panel);
}

void Apply(Widget, XtPointer client, XtPointer) {
  ConfigPortPage *pg = PageOf(client);
  // All ports are written, not just the shown one, since edits to the others stay in their slots
  // when the user moves on.
  for (int i = 0; i < pg->kind->ports; i++) WritePort(pg, i);
}

// Drops the edits of every port by reading them again, then refills the panel, which would
// otherwise still show the old values. The connection state is not part of the configuration and
// is left as it is.
void Revert(Widget, XtPointer client, XtPointer) {
  ConfigPortPage *pg = PageOf(client);
  for (int i = 0; i < pg->kind->ports; i++) {
    ReadPort(pg, i);
    UpdateEntry(pg, i);
  }
  ShowPort(pg, pg->current);
}

void TypeChanged(Widget combo, XtPointer client, XtPointer) {
  ConfigPortPage *pg = PageOf(client);
  if (pg->refreshing) return;
  int position = -1;
  XtVaGetValues(combo, XmNselectedPosition, &position, nullptr);
  PortSlot &s = pg->slots[pg->current];
  // Choosing the type that is already set is no edit. The range check is what keeps s.type a valid
  // index for TypeName.
  if (position < 0 || position >= pg->kind->typeCount || position == s.type) return;
  s.type = position;
  s.dirty[F_TYPE] = true;
  if (pg->kind->bidirectional && IsFile(pg, s)) {
    // A file cannot answer: the stored port stops being bidirectional with the switch.
    s.bidirectional = false;
    // Flagged even if the port was not bidirectional before: switching LPT1 to a file makes Apply
    // write both parallel0.fileType and parallel0.bidirectional.
    s.dirty[F_BIDIRECTIONAL] = true;
  }
  GXConfig_MarkChanged();
  // Shown again because the type decides whether the bidirectional toggle is usable, and its state
  // may just have been cleared.
  ShowPort(pg, pg->current);
  UpdateEntry(pg, pg->current);
}

void NameChanged(Widget, XtPointer client, XtPointer callData) {
  ConfigPortPage *pg = PageOf(client);
  if (pg->refreshing) return;
  std::string value;
  if (!GXConfig_ComboText(callData, kPathMax, &value)) return;
  PortSlot &s = pg->slots[pg->current];
  // The same text again is not an edit, so the page does not become modified by it.
  if (value == s.fileName) return;
  s.fileName = value;
  Changed(pg, F_FILE);
  UpdateEntry(pg, pg->current);
}

void BidirectionalChanged(Widget w, XtPointer client, XtPointer) {
  ConfigPortPage *pg = PageOf(client);
  if (pg->refreshing) return;
  pg->slots[pg->current].bidirectional = XmToggleButtonGadgetGetState(w);
  Changed(pg, F_BIDIRECTIONAL);
  ShowPort(pg, pg->current);
}

void StartChanged(Widget, XtPointer client, XtPointer) {
  ConfigPortPage *pg = PageOf(client);
  if (pg->refreshing) return;
  PortSlot &s = pg->slots[pg->current];
  // Flips the stored value and does not ask the widget. This holds because ShowPort sets the
  // toggle from the slot each time a port is shown, so the two start out equal.
  s.startConnected = !s.startConnected;
  Changed(pg, F_START);
}

// Shared by Install and Remove. The buttons are set directly, which agrees with ApplyState because
// they can be pressed only while the port is unregistered.
void SetPresent(ConfigPortPage *pg, bool present) {
  PortSlot &s = pg->slots[pg->current];
  if (s.present != present) {
    s.present = present;
    Changed(pg, F_PRESENT);
  }
  UpdateEntry(pg, pg->current);
  XtSetSensitive(pg->installButton, !present);
  XtSetSensitive(pg->removeButton, present);
}
void Install(Widget, XtPointer client, XtPointer) { SetPresent(PageOf(client), true); }
void Remove(Widget, XtPointer client, XtPointer) { SetPresent(PageOf(client), false); }

// Only the combo box is touched here; the slot gets its new path from NameChanged.
void ChoosePath(void *client, const char *path) { GX_ComboSelect(static_cast<Widget>(client), path); }

// Reaches a port from outside the outline, so slot, page and editor come from the reference and
// not from a selected entry. The rest matches Select.
void Popup(void *client) {
  const ConfigSlotRef *ref = static_cast<const ConfigSlotRef *>(client);
  ConfigPortPage *pg = reinterpret_cast<ConfigPortPage *>(ref->page);
  pg->current = ref->slot;
  UpdateEntry(pg, pg->current);
  ShowPort(pg, pg->current);
  GXConfig_ShowPanel(ref->editor, pg->panel);
}

// Only the sensitivity is worked out again; the values in the panel stay, so typing in progress is
// not disturbed.
void ShowState(ConfigPage *page) { ApplyState(reinterpret_cast<ConfigPortPage *>(page)); }

Widget Toggle(Widget parent, const char *name, const char *text, XtCallbackProc cb, ConfigPortPage *pg) {
  XmString xs = XmStringCreateLocalized(const_cast<char *>(text));
  Widget w = XtVaCreateManagedWidget(name, xmToggleButtonGadgetClass, parent, XmNlabelString, xs, XmNindicatorOn,
                                     XmINDICATOR_CHECK_BOX, nullptr);
  XmStringFree(xs);
  XtAddCallback(w, XmNvalueChangedCallback, cb, pg);
  return w;
}

Widget Form(const char *name, Widget parent) { return XtVaCreateManagedWidget(name, xmFormWidgetClass, parent, nullptr); }

Widget Row(const char *name, Widget parent) {
  return XtVaCreateManagedWidget(name, xmRowColumnWidgetClass, parent, XmNorientation, XmHORIZONTAL, nullptr);
}

void CreatePanel(ConfigPortPage *pg, Widget detail, Widget dialog) {
  const PortKind *k = pg->kind;
  GXPanel panel;
  GXPanel_Create(detail, k->stem, k->titleKey, k->titleLabel, Install, Remove, pg, {k->spacing, false}, &panel);
  pg->panel = panel.frame;
  pg->installButton = panel.install;
  pg->removeButton = panel.remove;
  Widget rc = panel.rc;
  GX_RegisterHelp(pg->panel, k->helpId);

  Widget fileType = Row("fileType", rc);
  Widget labelForm = XtVaCreateManagedWidget("labelForm", xmFormWidgetClass, fileType, XmNwidth, 100, nullptr);
  GXPanel_LabelGadget(labelForm, "label", "FileTypeMsg", "Type");
  pg->typeCombo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, Form("value", fileType), XmNcomboBoxType,
                                          XmDROP_DOWN_LIST, XmNvisibleItemCount, k->typeCount, XmNcolumns, 13,
                                          nullptr);
  for (int t = 0; t < k->typeCount; t++) {
    char *label = TypeLabel(k->types[t]);
    XmString xs = XmStringCreateLocalized(label);
    // Position 0 appends, which keeps the items in the order of the types table, as TypeChanged
    // and ShowPort expect.
    XmComboBoxAddItem(pg->typeCombo, xs, 0, False);
    XmStringFree(xs);
    free(label);
  }
  XtAddCallback(pg->typeCombo, XmNselectionCallback, TypeChanged, pg);

  Widget fileName = Row("fileName", rc);
  GXPanel_LabelGadget(Form("label", fileName), "label", "PathMsg", "Path");
  Widget value = Row("value", fileName);
  // Wider than 30 columns the row does not fit beside the Choose button in the detail area,
  // and the form hides it whole.
  pg->nameCombo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, Form("form", value), XmNcomboBoxType,
                                          XmDROP_DOWN_COMBO_BOX, XmNcolumns, 30, XmNarrowSize, 0,
                                          XmNshadowThickness, 0, nullptr);
  XtAddCallback(pg->nameCombo, XmNselectionCallback, NameChanged, pg);
  GXPanel_FrameComboText(pg->nameCombo);
  char *choose = GXConfig_Label("Choose...Msg", "Choose...");
  XmString xs = XmStringCreateLocalized(choose);
  free(choose);
  Widget button = XtVaCreateManagedWidget("button", xmPushButtonGadgetClass, Form("choose", value), XmNlabelString,
                                          xs, nullptr);
  XmStringFree(xs);
  GX_AttachChooser(button, XmNactivateCallback, "", dialog, ChoosePath, pg->nameCombo, XmFILE_ANY_TYPE);

  // Made only for the parallel kind; the null pointer left on serial pages is what ShowPort and
  // ApplyState test.
  if (k->bidirectional) pg->bidirectional = Toggle(rc, "bidirectional", "Bidirectional", BidirectionalChanged, pg);
  pg->startConnected = Toggle(rc, "startconnected", "Start Connected", StartChanged, pg);
  GXPanel_Finish(&panel);
}

// data becomes the userData of the entry: the page for a port, null for the group, which has no
// panel of its own.
Widget Entry(Widget container, const char *name, Widget parent, const char *label, XtPointer data) {
  XmString xs = XmStringCreateLocalized(const_cast<char *>(label));
  Widget w = XtVaCreateManagedWidget(name, xmIconGadgetClass, container, XmNentryParent, parent, XmNlabelString, xs,
                                     XmNuserData, data, XmNoutlineState, XmEXPANDED, XmNshadowThickness, 0, nullptr);
  XmStringFree(xs);
  return w;
}

ConfigPortPage *CreatePage(const PortKind *k, ConfigEditor *editor, Widget container, Widget parentEntry,
                           Widget detail, Widget dialog) {
  // The parentheses zero the record, so the optional widgets start out null, the flags false and
  // current at 0. Callbacks and the device table keep addresses inside it, so it must not be moved
  // or freed while they are in use.
  ConfigPortPage *pg = new ConfigPortPage();
  pg->page.select = Select;
  pg->page.showState = ShowState;
  pg->kind = k;
  char *label = GXConfig_Label(k->groupKey, k->groupLabel);
  Widget group = Entry(container, k->stem, parentEntry, label, nullptr);
  free(label);
  std::string entryName = std::string(k->stem) + "N";
  for (int i = 0; i < k->ports; i++) {
    PortSlot &s = pg->slots[i];
    // Read before the entry gets its text, because UpdateEntry needs the present flag and the
    // type. The entry itself starts with an empty label.
    ReadPort(pg, i);
    s.entry = Entry(container, entryName.c_str(), group, "", &pg->page);
    UpdateEntry(pg, i);
    pg->refs[i] = {i, &pg->page, editor, false};
    std::string device = std::string(k->stem) + std::to_string(i);
    // The device name is the configuration stem with the port number, such as "serial0" for COM1.
    // The table receives the address of connState and of the slot's reference, not copies of them.
    GuiHost_RegisterDevicePanel(device.c_str(), s.entry, group, container, Popup, &s.connState, &pg->refs[i]);
  }
  CreatePanel(pg, detail, dialog);
  // Follows CreatePanel because it writes to the panel's widgets. The first port is shown until
  // the user selects one.
  ShowPort(pg, 0);
  GXConfig_OnApply(editor, Apply, pg);
  GXConfig_OnRevert(editor, Revert, pg);
  return pg;
}

// Looks at the flags, not at the values: a port that was installed and then removed again still
// counts as modified until Apply or Revert clears it.
bool AnyDirty(const ConfigPortPage *pg) {
  for (int i = 0; i < pg->kind->ports; i++) {
    for (bool d : pg->slots[i].dirty) {
      if (d) return true;
    }
  }
  return false;
}

}  // namespace

ConfigPortPage *GXSerial_CreatePage(GuiHostState *, ConfigEditor *editor, Widget container, Widget parentEntry,
                                    Widget detail, Widget dialog) {
  return CreatePage(&kSerial, editor, container, parentEntry, detail, dialog);
}

ConfigPortPage *GXParallel_CreatePage(GuiHostState *, ConfigEditor *editor, Widget container, Widget parentEntry,
                                      Widget detail, Widget dialog) {
  return CreatePage(&kParallel, editor, container, parentEntry, detail, dialog);
}

bool GXSerial_IsModified(const ConfigPortPage *page) { return AnyDirty(page); }
bool GXParallel_IsModified(const ConfigPortPage *page) { return AnyDirty(page); }

// True from version 2.2 on: 2.1 and 1.9 give false, 2.2 and 3.0 give true. The minor number counts
// only when the major one is 2.
bool GXParallel_BidirectionalDefault(int32_t major, int32_t minor) { return major > 2 || (major == 2 && minor > 1); }
