#include "console/guimenu.h"

#include <Xm/CascadeB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Separator.h>
#include <Xm/ToggleB.h>

#include <cstring>
#include <vector>

#include "console/guihost.h"
#include "console/guimain.h"
#include "console/guipower.h"
#include "console/guisuper.h"
#include "console/gxutil.h"
#include "foundation/preference.h"

namespace {

using Item = GuiMenuItem;
constexpr GuiMenuStart kOn = GUIMENU_START_SENSITIVE;
constexpr GuiMenuStart kOff = GUIMENU_START_INSENSITIVE;
constexpr GuiMenuStart kHidden = GUIMENU_START_UNMANAGED;

constexpr Item Push(const char *label, const char *name, GuiMenuStart start, uint32_t mask = 0,
                    XtCallbackProc action = nullptr) {
  return {label, name, GUIMENU_PUSH, start, mask, action, {nullptr, 0}};
}
constexpr Item Toggle(const char *label, const char *name) {
  return {label, name, GUIMENU_TOGGLE, kOn, 0, nullptr, {nullptr, 0}};
}
constexpr Item Separator() { return {nullptr, "sep", GUIMENU_SEPARATOR, kOn, 0, nullptr, {nullptr, 0}}; }
constexpr Item Cascade(const char *label, const char *name, GuiMenuStart start,
                       GuiMenuTable sub = {nullptr, 0}, uint32_t mask = 0) {
  return {label, name, GUIMENU_CASCADE, start, mask, nullptr, sub};
}
template <size_t N>
constexpr GuiMenuTable Table(const Item (&items)[N]) {
  return {items, (int)N};
}

constexpr Item kInputPreferences[] = {
    Toggle("Grab on Key Press", "grabkey"),
    Toggle("Grab on Mouse Click", "grabmouse"),
    Toggle("Grab when Cursor Enters Window", "autograb"),
    Toggle("Raise Window to Top on Grab", "autoraise"),
    Separator(),
    Toggle("Ungrab when Cursor Leaves Window", "autoungrab"),
    Toggle("Hide Cursor on Ungrab", "hidecursor"),
    Toggle("Scroll When Cursor Approaches Window Edge", "autoscroll"),
    Toggle("Enable Copy and Paste to and from Virtual Machine", "exchangeselection"),
};

constexpr Item kFile[] = {
    Push("New...", "New", kHidden),
    Push("Wizard...", "Wizard", kHidden, 0, GX_Wizard),
    Push("Open...", "Open", kOn, 22, GX_FileOpen),
    Separator(),
    Cascade("Open Recent", "recent", kOff),
    Cascade("Instant Restore", "suspended", kHidden),
    Separator(),
    Push("Save", "Save", kOff, 0, GX_Save),
    Push("Save As...", "Save As", kOff),
    Separator(),
    Push("Exit", "Exit", kOn, 0, GX_Exit),
};

constexpr Item kPower[] = {
    Push("Power On", "Power On", kOff, 0, GX_PowerToggle),
    Push("Power Reset", "Power Reset", kOff, 9, GX_Reset),
    Separator(),
    Push("Suspend VM", "Suspend VM", kHidden, 0, GX_SuspendResume),
    Push("Resume VM", "Resume VM", kHidden, 0, GX_SuspendResume),
    Push("Send Ctl-Alt-Del", "ctlaltdel", kOff, 1, GX_CtrlAltDel),
    Push("Grab", "grab", kOff, 1, GX_Grab),
};

constexpr Item kSettings[] = {
    Push("Configuration Editor", "Configuration Editor", kHidden),
    Push("Show All Hints", "showall", kOn, 0, GX_ShowAllHints),
    Cascade("Input Preferences", "Input Preferences", kOn, Table(kInputPreferences)),
    Push("Host Reserved Memory...", "Memory", kHidden),
    Push("Install Tools Floppy", "Install Tools", kOff, 1),
};


constexpr Item kView[] = {
    Push("Full Screen", "Full Screen", kOff, 0, GX_FullScreen),
    Push("Fit", "Fit", kOff, 1),
    Toggle("Autofit", "autofit"),
    Toggle("Toolbar", "Toolbar"),
    Toggle("Status Bar", "Status Bar"),
    Toggle("Icons", "Icons"),
};

constexpr Item kHelp[] = {
    Push("Help", "Help", kOn),
    Push("Product Information", "Info", kHidden),
    Push("Technical Support", "Support", kHidden),
    Push("About Halvex Remote Console", "About", kHidden),
};

constexpr GuiMenu kMenus[] = {
    {"File", 'F', "File", Table(kFile)},
    {"Power", 0, "Power", Table(kPower)},
    {"Settings", 0, "Settings", Table(kSettings)},
    {"Devices", 0, "Devices", {nullptr, 0}},
    {"View", 0, "View", Table(kView)},
    {"Help", 'H', "Help", Table(kHelp)},
};

constexpr GuiToolbarItem kToolbar[GUIHOST_TOOL_COUNT] = {
    {"On", nullptr, "Off", nullptr, true, false, GX_PowerToggle},
    {"reset", nullptr, nullptr, nullptr, true, false, GX_Reset},
    {"Full Screen", nullptr, nullptr, nullptr, true, false, GX_FullScreen},
    {"Suspend", nullptr, "Resume", nullptr, false, false, GX_SuspendResume},
    {"Grab", "Redirect keyboard and mouse to the VM", nullptr, nullptr, true, false, GX_Grab},
    {"Help", nullptr, nullptr, nullptr, true, true, nullptr},
};

struct Built {
  const char *name;
  Widget widget;
};
std::vector<Built> builtItems;

struct Sensitivity {
  Widget widget;
  uint32_t mask;
};
std::vector<Sensitivity> sensitivities;

XmString Text(const char *text) { return XmStringCreateLocalized(const_cast<char *>(text)); }

void BuildItems(Widget pulldown, const GuiMenuTable &table);

Widget BuildItem(Widget pulldown, const Item &item) {
  Widget w = nullptr;
  switch (item.kind) {
    case GUIMENU_SEPARATOR:
      return XtVaCreateManagedWidget(item.name, xmSeparatorWidgetClass, pulldown, NULL);
    case GUIMENU_PUSH:
      w = XtVaCreateWidget(item.name, xmPushButtonWidgetClass, pulldown, NULL);
      if (item.action) XtAddCallback(w, XmNactivateCallback, item.action, nullptr);
      break;
    case GUIMENU_TOGGLE:
      w = XtVaCreateWidget(item.name, xmToggleButtonWidgetClass, pulldown, NULL);
      if (item.action) XtAddCallback(w, XmNvalueChangedCallback, item.action, nullptr);
      break;
    case GUIMENU_CASCADE: {
      Widget sub = XmCreatePulldownMenu(pulldown, const_cast<char *>(item.sub.count ? item.name : "openrecentmenu"),
                                        nullptr, 0);
      w = XtVaCreateWidget(item.name, xmCascadeButtonWidgetClass, pulldown, XmNsubMenuId, sub, NULL);
      BuildItems(sub, item.sub);
      break;
    }
  }
  XmString label = Text(item.label);
  XtVaSetValues(w, XmNlabelString, label, NULL);
  XmStringFree(label);
  bool offered = item.action != nullptr || item.kind == GUIMENU_CASCADE;
  XtSetSensitive(w, item.start == kOn && offered);
  if (item.start != kHidden) XtManageChild(w);
  if (item.sensitivityMask) GuiHost_AddSensitivity(w, item.sensitivityMask);
  builtItems.push_back({item.name, w});
  return w;
}

void BuildItems(Widget pulldown, const GuiMenuTable &table) {
  for (int i = 0; i < table.count; i++) BuildItem(pulldown, table.items[i]);
}

}  // namespace

void GuiHostCreateMenuBar(GuiHostState *state, Widget parent) {
  Widget bar = XmCreateMenuBar(parent, const_cast<char *>("menu_bar"), nullptr, 0);
  for (const GuiMenu &menu : kMenus) {
    // The Devices pulldown is the QEL process's to fill (console/guidevices.h).
    const bool devices = strcmp(menu.name, "Devices") == 0;
    Widget pulldown = XmCreatePulldownMenu(
        bar, const_cast<char *>(devices ? "configurabledevicemenu" : menu.name), nullptr, 0);
    XmString label = Text(menu.label);
    Widget cascade = XtVaCreateManagedWidget(menu.name, xmCascadeButtonWidgetClass, bar,
                                             XmNlabelString, label, XmNsubMenuId, pulldown, NULL);
    XmStringFree(label);
    if (menu.mnemonic) XtVaSetValues(cascade, XmNmnemonic, (KeySym)menu.mnemonic, NULL);
    if (strcmp(menu.name, "Help") == 0) XtVaSetValues(bar, XmNmenuHelpWidget, cascade, NULL);
    if (devices) {
      XtSetSensitive(cascade, False);
      builtItems.push_back({menu.name, cascade});
    }
    BuildItems(pulldown, menu.items);
  }
  XtManageChild(bar);
  state->menuBar = bar;
}

void GuiHostCreateToolbar(GuiHostState *state, Widget parent) {
  for (int i = 0; i < GUIHOST_TOOL_COUNT; i++) {
    const GuiToolbarItem &row = kToolbar[i];
    GXToolbarButton *b = GX_CreateToolbarButton(parent, state->shell, row.label0, row.tip0,
                                                row.label1, row.tip1, nullptr, row.action, nullptr);
    GX_ToolbarButtonSetSensitive(b, row.sensitive && row.action != nullptr);
    if (!row.managed) XtUnmanageChild(GX_ToolbarButtonWidget(b));
    state->toolbarButtons[i] = b;
  }
}

Widget GuiHost_MenuItem(const char *name) {
  for (const Built &b : builtItems) {
    if (strcmp(b.name, name) == 0) return b.widget;
  }
  return nullptr;
}

void GuiHost_AddSensitivity(Widget widget, uint32_t mask) { sensitivities.push_back({widget, mask}); }

int GuiHost_SensitivityCount(void) { return (int)sensitivities.size(); }

void GuiHost_ApplySensitivity(uint32_t state) {
  for (const Sensitivity &s : sensitivities) XtSetSensitive(s.widget, (s.mask & state) != 0);
}

void GX_Exit(Widget, XtPointer, XtPointer) {
  if (GuiMain_IsRemote()) {
    GuiMain_RequestExit();
    return;
  }
  // The local set-up's hint and the QEL process's part of the exit come with the power
  // states; until then the QEL process is asked directly.
  GuiMain_RequestQELExit();
}

