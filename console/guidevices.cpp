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
#include "ipc/qelfer.h"

namespace {

constexpr int kMainOpenConfig = 532;
constexpr int kDeviceConnect = 510;
constexpr const char *kListCascades[2] = {"recent", "suspended"};

struct RecentList {
  std::vector<std::string> names;
  Widget pulldown = nullptr;
};
RecentList lists[2];

struct Device {
  std::string name;
  bool connected = false;
  Widget cascade = nullptr;
  Widget connect = nullptr;
};
std::vector<Device> devices;  // newest first
Widget devicePulldown;

void SetLabel(Widget w, const char *text) {
  XmString s = XmStringCreateLocalized(const_cast<char *>(text));
  XtVaSetValues(w, XmNlabelString, s, NULL);
  XmStringFree(s);
}

void OpenRecent(Widget, XtPointer client, XtPointer) {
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

void ConnectEntry(Widget, XtPointer client, XtPointer) {
  size_t index = (size_t)(uintptr_t)client;
  // Entries are found by position from the oldest: the list grows at its front.
  if (index >= devices.size()) return;
  Device &d = devices[devices.size() - 1 - index];
  QELfer_Send(kDeviceConnect, GuiMain_GetQELThread(), d.name.c_str(), (int32_t)(d.connected ? 0 : 1));
}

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
}

}  // namespace

void GuiHost_OpenConfig(const char *path) {
  QELfer_Send(kMainOpenConfig, GuiMain_GetQELThread(), path, (int32_t)1);
}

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
  if (kept == r.names && (r.pulldown || kept.empty())) return;
  Widget cascade = GuiHost_MenuItem(kListCascades[list]);
  if (r.pulldown) {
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
    XtAddCallback(entry, XmNactivateCallback, list == 0 ? OpenRecent : InstantRestore, (XtPointer)(uintptr_t)i);
  }
  XtVaSetValues(cascade, XmNsubMenuId, r.pulldown, NULL);
  GuiHost_UpdateSensitivity();
}

int GuiDevices_RecentCount(int list) { return list == 0 || list == 1 ? (int)lists[list].names.size() : 0; }

const char *GuiDevices_Recent(int list, int index) {
  if (index < 0 || index >= GuiDevices_RecentCount(list)) return nullptr;
  return lists[list].names[(size_t)index].c_str();
}

void GuiHost_RegisterConfigurableDevice(const char *name) {
  if (!name) return;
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
  d.connect = XtVaCreateManagedWidget("connect", xmPushButtonWidgetClass, actions, NULL);
  XtAddCallback(d.connect, XmNactivateCallback, ConnectEntry, (XtPointer)(uintptr_t)devices.size());
  devices.insert(devices.begin(), d);
  ShowConnection(&devices.front(), nullptr);
}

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
  devices.clear();
  Widget cascadeOfMenu = GuiHost_MenuItem("Devices");
  if (cascadeOfMenu) XtSetSensitive(cascadeOfMenu, False);
  if (devicePulldown) {
    if (cascadeOfMenu) XtVaSetValues(cascadeOfMenu, XmNsubMenuId, nullptr, NULL);
    XtDestroyWidget(devicePulldown);
    devicePulldown = nullptr;
  }
}
