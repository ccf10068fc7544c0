/*
 * Keeps the menus and records behind recent configurations, suspended machines and configurable
 * devices, as the QEL process reports them. A device becomes a submenu entry when registered, and
 * its choices send requests back; labels change only when the answer arrives through
 * GuiHost_Connect. Editor panels are a separate list matched to devices by name, and each panel's
 * state word is written here for the editor to read. Panels must be registered before their device
 * for it to get an Edit entry, so registration makes the editor first.
 */
#include "console/guidevices.h"

#include <Xm/CascadeB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/guieditor.h"
#include "console/guihost.h"
#include "console/guimenu.h"
#include "console/guipower.h"
#include "console/guisuper.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kMainOpenConfig = 532;
constexpr int kDeviceConnect = 510;
constexpr int kDeviceDisconnectAndEdit = 511;
// Indexed by the list number of GuiHost_SetMRU: 0 is the recent files, 1 the suspended machines.
constexpr const char *kListCascades[2] = {"recent", "suspended"};

// pulldown is NULL while the list is empty or its cascade does not exist; otherwise its entries
// match names one for one.
struct RecentList {
  std::vector<std::string> names;
  Widget pulldown = nullptr;
};
RecentList lists[2];

// connected holds what the QEL process last reported, not what the user last asked for.
struct Device {
  std::string name;
  bool connected = false;
  Widget cascade = nullptr;
  Widget connect = nullptr;
  Widget edit = nullptr;  // only for a device with a panel
};
std::vector<Device> devices;  // newest first
Widget devicePulldown;

// stateWord points to storage of whoever registered the panel. It is written for as long as the
// panel is listed, and panels are never taken off the list, so it has to live as long.
struct DevicePanel {
  std::string name;
  Widget entry, parentEntry, container;
  GuiDevicePanelPopupFn popup;
  int32_t *stateWord;
  void *clientData;
  bool marked;  // the QEL process named the device since the last File Open or New
};
std::vector<DevicePanel> panels;

void (*toolInstallHook)(void *);
void *toolInstallClient;

// Returns the first match, as registration does not refuse a second panel of the same name. The
// pointer holds only until the next panel is added, which may move the vector.
DevicePanel *FindPanel(const char *name) {
  for (DevicePanel &p : panels) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

void PanelStatesChanged(void) { GuiHost_EditorPanelStatesChanged(); }

// The label resource keeps its own copy of the compound string, so ours is freed at once.
void SetLabel(Widget w, const char *text) {
  XmString s = XmStringCreateLocalized(const_cast<char *>(text));
  XtVaSetValues(w, XmNlabelString, s, NULL);
  XmStringFree(s);
}

void OpenRecent(Widget, XtPointer client, XtPointer) {
  // The entry's index travels in the client pointer itself; nothing is allocated for it.
  size_t index = (size_t)(uintptr_t)client;
  if (index >= lists[0].names.size()) return;
  // Kept before asking: the question runs the poll loop, where the list may be replaced.
  const std::string path = lists[0].names[index];
  GuiHost_CreateConfigEditor();
  if (GuiHost_AskSaveChanges()) GuiHost_OpenConfig(path.c_str());
}

void InstantRestore(Widget, XtPointer client, XtPointer) {
  size_t index = (size_t)(uintptr_t)client;
  if (index < lists[1].names.size()) GuiPower_InstantRestore(lists[1].names[index].c_str());
}

Device *FindDevice(const char *name) {
  for (Device &d : devices) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Entries are found by position from the oldest: the list grows at its front.
Device *DeviceAt(XtPointer client) {
  size_t index = (size_t)(uintptr_t)client;
  // Positions are counted from the oldest so that they survive insertion at the front. After A, B
  // and C the vector is C, B, A: A has position 0 and is found at 3 - 1 - 0 = 2, and C with
  // position 2 is found at 0.
  return index < devices.size() ? &devices[devices.size() - 1 - index] : nullptr;
}

// Asks for the opposite of the present state, 0 to disconnect and 1 to connect. Nothing is changed
// here; label and state follow when GuiHost_Connect is called.
void ConnectEntry(Widget, XtPointer client, XtPointer) {
  Device *d = DeviceAt(client);
  if (d) QELfer_Send(kDeviceConnect, GuiMain_GetQELThread(), d->name.c_str(), (int32_t)(d->connected ? 0 : 1));
}

// A connected device is edited once the QEL process has disconnected it: it answers with
// the pop-up message.
void EditEntry(Widget, XtPointer client, XtPointer) {
  Device *d = DeviceAt(client);
  if (d == nullptr) return;
  if (d->connected) {
    QELfer_Send(kDeviceDisconnectAndEdit, GuiMain_GetQELThread(), d->name.c_str());
  } else {
    std::string name = d->name;  // the pop-up may run a modal loop that clears the list
    GuiHost_PopupDevicePanel(name.c_str());
  }
}

// Brings everything that shows the connection into line: the device's label, its entries and the
// state word of its panel. A NULL resource means not connected.
void ShowConnection(Device *d, const char *resource) {
  char label[GUIDEVICES_LABEL_SIZE];
  d->connected = resource != nullptr;
  // Names come from the QEL process: cut to the label, never fatal.
  if (resource) {
    snprintf(label, sizeof label, "%s -> %s", d->name.c_str(), resource);
  } else {
    snprintf(label, sizeof label, "%s (not connected)", d->name.c_str());
  }
  SetLabel(d->cascade, label);
  SetLabel(d->connect, resource ? "Disconnect" : "Connect");
  if (d->edit) SetLabel(d->edit, resource ? "Disconnect and Edit" : "Edit");
  // Looked up by name each time rather than stored with the device, because adding a panel may
  // move the others.
  DevicePanel *p = FindPanel(d->name.c_str());
  if (p) {
    *p->stateWord = resource ? GUIDEVICE_CONNECTED : GUIDEVICE_NOT_CONNECTED;
    PanelStatesChanged();
  }
}

}  // namespace

void GuiHost_OpenConfig(const char *path) {
  QELfer_Send(kMainOpenConfig, GuiMain_GetQELThread(), path, (int32_t)1);
}

// Replaces a whole list and rebuilds its menu. The last element is taken as an end marker and
// never listed, and empty names are skipped: "a", "", "b", "" gives a and b.
void GuiHost_SetMRU(int32_t list, std::span<const char *const> names) {
  if (list != 0 && list != 1) {
    Log_Message("GuiHost_SetMRU: no list %d\n", list);
    return;
  }
  std::vector<std::string> kept;
  size_t count = names.size();
  if (count > 0 && names[count - 1] && names[count - 1][0]) {
    Log_Message("%s:%d newnames[%d]=0x%x (was bug 5529)\n", __FILE__, __LINE__, (int)count - 1, 1u);
  }
  // Written as i + 1 < count because count - 1 would wrap round for an empty span.
  for (size_t i = 0; i + 1 < count; i++) {
    if (!names[i] || !names[i][0]) continue;
    if ((int)kept.size() == GUIDEVICES_MAX_RECENT) {
      Log_Message("GuiHost_SetMRU: list %d holds at most %d names; %zu dropped\n", list,
                  GUIDEVICES_MAX_RECENT, count - 1 - i);
      break;
    }
    kept.push_back(names[i]);
  }
  RecentList &r = lists[list];
  // An unchanged list keeps its menu. If the names are the same but no pulldown exists, because
  // the cascade was missing last time, building it is tried again.
  if (kept == r.names && (r.pulldown || kept.empty())) return;
  Widget cascade = GuiHost_MenuItem(kListCascades[list]);
  if (r.pulldown) {
    // The cascade lets go of the submenu before it is destroyed, so that it never refers to a dead
    // widget.
    if (cascade) XtVaSetValues(cascade, XmNsubMenuId, nullptr, NULL);
    XtDestroyWidget(r.pulldown);
    r.pulldown = nullptr;
  }
  r.names = kept;
  if (!cascade || kept.empty()) {
    GuiHost_UpdateSensitivity();
    return;
  }
  r.pulldown = XmCreatePulldownMenu(XtParent(cascade), const_cast<char *>("openrecentmenu"), nullptr, 0);
  GuiHost_WatchMenu(r.pulldown);
  for (size_t i = 0; i < kept.size(); i++) {
    Widget entry = XtVaCreateManagedWidget("recent", xmPushButtonWidgetClass, r.pulldown, NULL);
    SetLabel(entry, kept[i].c_str());
    // The index stays right because the entries are destroyed and made anew whenever the names
    // change.
    XtAddCallback(entry, XmNactivateCallback, list == 0 ? OpenRecent : InstantRestore, (XtPointer)(uintptr_t)i);
  }
  XtVaSetValues(cascade, XmNsubMenuId, r.pulldown, NULL);
  GuiHost_UpdateSensitivity();
}

int GuiDevices_RecentCount(int list) { return list == 0 || list == 1 ? (int)lists[list].names.size() : 0; }

// An unknown list has a count of 0, so the range test covers it too. The pointer is good until the
// list is next replaced.
const char *GuiDevices_Recent(int list, int index) {
  if (index < 0 || index >= GuiDevices_RecentCount(list)) return nullptr;
  return lists[list].names[(size_t)index].c_str();
}

void GuiHost_RegisterConfigurableDevice(const char *name) {
  if (!name) return;
  // The panels are registered by the editor's pages as they are made. First, before any
  // widget here: making the editor may show a message and run a modal loop, in which more
  // device messages, or the power-on that clears the list, are handled.
  GuiHost_CreateConfigEditor();
  // Tested only after the editor exists, since the same device may have been registered by a
  // message handled meanwhile.
  if (FindDevice(name)) {
    Log_Message("Duplicate configurable device %s\n", name);
    return;
  }
  if ((int)devices.size() >= GUIDEVICES_MAX_DEVICES) {
    Log_Message("Configurable device %s dropped: at most %d are listed\n", name, GUIDEVICES_MAX_DEVICES);
    return;
  }
  Widget cascadeOfMenu = GuiHost_MenuItem("Devices");
  if (!cascadeOfMenu) return;
  // Made for the first device, and again for the first one after GuiDevices_Clear.
  if (!devicePulldown) {
    devicePulldown = XmCreatePulldownMenu(XtParent(cascadeOfMenu), const_cast<char *>("configurabledevicemenu"),
                                          nullptr, 0);
    GuiHost_WatchMenu(devicePulldown);
    XtVaSetValues(cascadeOfMenu, XmNsubMenuId, devicePulldown, NULL);
  }
  Device d;
  d.name = name;
  Widget actions = XmCreatePulldownMenu(devicePulldown, const_cast<char *>("deviceactions"), nullptr, 0);
  GuiHost_WatchMenu(actions);
  d.cascade = XtVaCreateManagedWidget(name, xmCascadeButtonWidgetClass, devicePulldown, XmNsubMenuId, actions, NULL);
  // The count before insertion is the new device's position from the oldest, which is what
  // DeviceAt expects.
  XtPointer position = (XtPointer)(uintptr_t)devices.size();
  d.connect = XtVaCreateManagedWidget("connect", xmPushButtonWidgetClass, actions, NULL);
  XtAddCallback(d.connect, XmNactivateCallback, ConnectEntry, position);
  // Only a device whose panel is already known gets an Edit entry. The mark keeps its state word
  // out of a later GuiDevices_SetPanelStates limited to unmarked panels.
  if (DevicePanel *p = FindPanel(name)) {
    p->marked = true;
    d.edit = XtVaCreateManagedWidget("edit", xmPushButtonWidgetClass, actions, NULL);
    XtAddCallback(d.edit, XmNactivateCallback, EditEntry, position);
  }
  // Moves every other Device, so a pointer from FindDevice must not be held across a registration.
  devices.insert(devices.begin(), d);
  // A new device starts as not connected, which also replaces the state word its panel had until
  // now.
  ShowConnection(&devices.front(), nullptr);
  // The Devices cascade opens once it has an entry.
  GuiHost_UpdateSensitivity();
}

// A NULL resource reports a disconnect. A device that was never registered is logged and otherwise
// ignored.
void GuiHost_Connect(const char *device, const char *resource) {
  Device *d = device ? FindDevice(device) : nullptr;
  if (!d) {
    Log_Message("Configurable device %s was not registered.\n", device ? device : "(null)");
    return;
  }
  ShowConnection(d, resource);
}

int GuiDevices_DeviceCount(void) { return (int)devices.size(); }

void GuiDevices_Clear(void) {
  // Emptied before the menu goes, so a callback from an old entry finds no device in DeviceAt.
  // Panels, their marks and their state words are left alone.
  devices.clear();
  Widget cascadeOfMenu = GuiHost_MenuItem("Devices");
  if (cascadeOfMenu) XtSetSensitive(cascadeOfMenu, False);
  if (devicePulldown) {
    if (cascadeOfMenu) XtVaSetValues(cascadeOfMenu, XmNsubMenuId, nullptr, NULL);
    XtDestroyWidget(devicePulldown);
    devicePulldown = nullptr;
  }
}

// The name is copied; the widgets, the state word and clientData are kept as given. A panel
// refused for lack of room returns before its state word is written.
void GuiHost_RegisterDevicePanel(const char *name, Widget entry, Widget parentEntry, Widget container,
                                 GuiDevicePanelPopupFn popupFn, int32_t *stateWord, void *clientData) {
  if (name == nullptr || stateWord == nullptr) return;
  if ((int)panels.size() >= GUIDEVICES_MAX_PANELS) {
    Log_Message("Device panel %s dropped: at most %d are kept\n", name, GUIDEVICES_MAX_PANELS);
    return;
  }
  *stateWord = GUIDEVICE_UNREGISTERED;
  // An editor first made while the machine runs or sleeps missed the state changes that
  // would have set the word: a device of a running machine counts as in use until the
  // QEL process names it.
  uint32_t sense = GuiHost_SensitivityState();
  if (GuiHost_State()->powerState == GUIHOST_POWER_ON || (sense & (GUI_SENSE_SUSPENDED | GUI_SENSE_CHECKPOINTED))) {
    *stateWord = GUIDEVICE_CONNECTED;
  }
  panels.push_back({name, entry, parentEntry, container, popupFn, stateWord, clientData, false});
}

int GuiDevices_PanelCount(void) { return (int)panels.size(); }

// With onlyUnmarked, panels whose device has been registered since the marks were last cleared
// keep their state. The editor is told once after the loop, and not at all without panels.
void GuiDevices_SetPanelStates(int32_t state, bool onlyUnmarked) {
  for (DevicePanel &p : panels) {
    if (!onlyUnmarked || !p.marked) *p.stateWord = state;
  }
  if (!panels.empty()) PanelStatesChanged();
}

void GuiDevices_ClearPanelMarks(void) {
  for (DevicePanel &p : panels) p.marked = false;
}

// The editor is opened and the device's entry selected before the panel's own function runs, which
// may be NULL.
void GuiHost_PopupDevicePanel(const char *name) {
  DevicePanel *p = name ? FindPanel(name) : nullptr;
  if (p == nullptr) {
    Msg_Post(MSG_INFO, "msg.guix.unknownpopupdevice", "Device %s cannot be edited.\n", name ? name : "");
    return;
  }
  GuiHost_OpenConfigEditor();
  GuiHost_SelectEditorEntry(p->container, p->entry, p->parentEntry);
  if (p->popup) p->popup(p->clientData);
}

// The marks go once GX_FileOpen has returned; from then on each device counts as unnamed until it
// is registered again.
void GuiHost_FileOpen(void) {
  GX_FileOpen(nullptr, nullptr, nullptr);
  GuiDevices_ClearPanelMarks();
}

void GuiHost_FileNew(void) {
  GX_FileNew(nullptr, nullptr, nullptr);
  GuiDevices_ClearPanelMarks();
}

void GuiDevices_QELTypeChanged(int32_t type) {
  GuiHost_EditorSetQELType(type);
}

// There is room for one hook: a later call replaces the earlier one, and NULL switches it off.
void GuiHost_SetToolInstallHook(void (*fn)(void *client), void *client) {
  toolInstallHook = fn;
  toolInstallClient = client;
}

void GuiDevices_RunToolInstallHook(void) {
  if (toolInstallHook) toolInstallHook(toolInstallClient);
}
