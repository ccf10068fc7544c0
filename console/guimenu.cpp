/*
 * Builds the menu bar and toolbar from constant tables and keeps them in step with preferences and
 * a state word. Menu rows become widgets recorded by name, for GuiHost_MenuItem, and those with a
 * mask also for GuiHost_ApplySensitivity. A toggle's callback writes its preference, and a View
 * toggle also changes the window; GuiHostApplyPreferences goes the other way, with
 * applyingPreferences set so that nothing is written back. Pulldowns are watched while open, so
 * that the MKS thread is told and GuiHost_CloseMenus knows what to close. The menu bar must be
 * built before items are looked up.
 */
#include "console/guimenu.h"

#include <Xm/CascadeB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Separator.h>
#include <Xm/ToggleB.h>

#include <cstring>
#include <vector>

#include "console/guichooser.h"
#include "console/guidevices.h"
#include "console/guidialog.h"
#include "console/guieditor.h"
#include "console/guihelp.h"
#include "console/guihost.h"
#include "console/guiicons.h"
#include "console/guimain.h"
#include "console/guimemory.h"
#include "console/guipower.h"
#include "console/guisuper.h"
#include "console/gxutil.h"
#include "foundation/panic.h"
#include "foundation/preference.h"
#include "ipc/qelfer.h"

namespace {

using Item = GuiMenuItem;
// How a row starts: usable, greyed, or built but not shown. BuildItem makes a hidden row
// insensitive as well.
constexpr GuiMenuStart kOn = GUIMENU_START_SENSITIVE;
constexpr GuiMenuStart kOff = GUIMENU_START_INSENSITIVE;
constexpr GuiMenuStart kHidden = GUIMENU_START_UNMANAGED;

constexpr Item Push(const char *label, const char *name, GuiMenuStart start, uint32_t mask = 0,
                    XtCallbackProc action = nullptr) {
  return {label, name, GUIMENU_PUSH, start, mask, action, {nullptr, 0}};
}
void PrefToggleChanged(Widget w, XtPointer, XtPointer);
void GX_ViewToggle(Widget w, XtPointer, XtPointer);
void FitToGuest(Widget w, XtPointer, XtPointer);
// Asked once, when the item is built, so a later change of the setting does not add or remove it.
bool CheckpointingEnabled(void) { return Preference_GetBool(false, "gui.enablecheckpointing"); }
void GX_Help(Widget, XtPointer, XtPointer) { GuiHost_HelpFor("help"); }
void GX_ConfigEditor(Widget, XtPointer, XtPointer) { GuiHost_OpenConfigEditor(); }
constexpr Item Toggle(const char *label, const char *name, XtCallbackProc action = PrefToggleChanged) {
  return {label, name, GUIMENU_TOGGLE, kOn, 0, action, {nullptr, 0}};
}
// The null label is allowed because BuildItem returns for separators before it reads one.
constexpr Item Separator() { return {nullptr, "sep", GUIMENU_SEPARATOR, kOn, 0, nullptr, {nullptr, 0}}; }
constexpr Item Cascade(const char *label, const char *name, GuiMenuStart start,
                       GuiMenuTable sub = {nullptr, 0}, uint32_t mask = 0) {
  return {label, name, GUIMENU_CASCADE, start, mask, nullptr, sub};
}
// Takes the count from the array type, so adding a row needs no second edit. Only the pointer is
// kept, so the array must have static storage, as the tables here do.
template <size_t N>
constexpr GuiMenuTable Table(const Item (&items)[N]) {
  return {items, (int)N};
}

// The names must match kPrefToggles: PrefToggleChanged and GuiHostApplyPreferences find the
// setting by the widget's name, and a toggle without a match does nothing.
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

// Hidden rows are built all the same, so code that looks them up by name can show them later. The
// cascades without a table get an empty submenu.
constexpr Item kFile[] = {
    Push("New...", "New", kHidden, 0, GX_FileNew),
    Push("Wizard...", "Wizard", kHidden, 0, GX_Wizard),
    Push("Open...", "Open", kOn, 22, GX_FileOpen),
    Separator(),
    Cascade("Open Recent", "recent", kOff),
    Cascade("Instant Restore", "suspended", kHidden),
    Separator(),
    Push("Save", "Save", kOff, 0, GX_Save),
    Push("Save As...", "Save As", kOff, 0, GX_SaveAs),
    {"Checkpoint As...", "Checkpoint As", GUIMENU_PUSH, kOff, 0, GX_CheckpointAs, {nullptr, 0}, CheckpointingEnabled},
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
    Push("Configuration Editor", "Configuration Editor", kOn, 0, GX_ConfigEditor),
    Push("Show All Hints", "showall", kOn, 0, GX_ShowAllHints),
    Cascade("Input Preferences", "Input Preferences", kOn, Table(kInputPreferences)),
    Push("Host Reserved Memory...", "Memory", kHidden, 0, GX_Memory),
    Push("Install Tools Floppy", "Install Tools", kOff, 1),
};


// The toggle names must match kViewToggles and the names ApplyView compares, or the toggle has no
// effect.
constexpr Item kView[] = {
    Push("Full Screen", "Full Screen", kOff, 0, GX_FullScreen),
    Push("Fit", "Fit", kOff, 1, FitToGuest),
    Toggle("Autofit", "autofit", GX_ViewToggle),
    Toggle("Toolbar", "Toolbar", GX_ViewToggle),
    Toggle("Status Bar", "Status Bar", GX_ViewToggle),
    Toggle("Icons", "Icons", GX_ViewToggle),
};

constexpr Item kHelp[] = {
    Push("Help", "Help", kOn, 0, GX_Help),
    Push("Product Information", "Info", kHidden, 0, GX_ProductInfo),
    Push("Technical Support", "Support", kHidden, 0, GX_TechSupport),
    Push("About Halvex Remote Console", "About", kHidden, 0, GX_About),
};

// Mnemonic 0 means none. The names Devices and Help are also compared in GuiHostCreateMenuBar, so
// renaming either changes how its menu is treated.
constexpr GuiMenu kMenus[] = {
    {"File", 'F', "File", Table(kFile)},
    {"Power", 0, "Power", Table(kPower)},
    {"Settings", 0, "Settings", Table(kSettings)},
    {"Devices", 0, "Devices", {nullptr, 0}},
    {"View", 0, "View", Table(kView)},
    {"Help", 'H', "Help", Table(kHelp)},
};

// The row number ties three things together: GuiHostCreateToolbar uses it for the row here, the
// picture from GuiIcons_Toolbar and the slot in toolbarButtons. Reordering the rows means
// reordering all of them.
constexpr GuiToolbarItem kToolbar[GUIHOST_TOOL_COUNT] = {
    {"On", nullptr, "Off", nullptr, true, false, GX_PowerToggle},
    {"reset", nullptr, nullptr, nullptr, true, false, GX_Reset},
    {"Full Screen", nullptr, nullptr, nullptr, true, false, GX_FullScreen},
    {"Suspend", nullptr, "Resume", nullptr, false, false, GX_SuspendResume},
    {"Grab", "Redirect keyboard and mouse to the VM", nullptr, nullptr, true, false, GX_Grab},
    {"Help", nullptr, nullptr, nullptr, true, true, GX_Help},
};

struct Built {
  const char *name;
  Widget widget;
};
// Filled in build order and searched from the front, so of two items with one name the first is
// found. Names are kept by pointer and must outlive the list.
std::vector<Built> builtItems;

struct Sensitivity {
  Widget widget;
  uint32_t mask;
};
// BuildItem enters no row whose mask is 0, so GuiHost_ApplySensitivity leaves such an item as it
// is.
std::vector<Sensitivity> sensitivities;

XmString Text(const char *text) { return XmStringCreateLocalized(const_cast<char *>(text)); }

// Open pulldowns, so the display program lets go of the keyboard while one is up.
constexpr int kMaxOpenMenus = 20;
Widget openMenus[kMaxOpenMenus];
int openMenuCount;
constexpr int kMKSRelease = 300;

void MenuShown(Widget menu, XtPointer, XtPointer) {
  if (openMenuCount == kMaxOpenMenus) Panic("Too many menus.\n");
  openMenus[openMenuCount++] = menu;
  if (GuiMain_GetMKSThread()) QELfer_Send(kMKSRelease, GuiMain_GetMKSThread(), (int32_t)1, (int32_t)0);
}

void MenuHidden(Widget menu, XtPointer, XtPointer) {
  // The search starts at the newest, but a menu may leave from any position: with A, B and C open,
  // hiding B leaves A and C in order.
  int at = openMenuCount - 1;
  while (at >= 0 && openMenus[at] != menu) at--;
  if (at < 0) Panic("Lost one menu.\n");
  for (int i = at; i + 1 < openMenuCount; i++) openMenus[i] = openMenus[i + 1];
  openMenuCount--;
  if (GuiMain_GetMKSThread()) QELfer_Send(kMKSRelease, GuiMain_GetMKSThread(), (int32_t)0, (int32_t)0);
}

// Motif's own escape, as the keyboard gives it. The action ignores an event it has seen
// already, so a fresh key press stands in for the key.
void EscapeMenu(Widget menu) {
  Display *d = XtDisplay(menu);
  XEvent e = {};
  e.xkey.type = KeyPress;
  e.xkey.display = d;
  e.xkey.window = XtWindow(menu);
  e.xkey.root = RootWindowOfScreen(XtScreen(menu));
  e.xkey.time = XtLastTimestampProcessed(d);
  e.xkey.serial = NextRequest(d);
  e.xkey.same_screen = True;
  XtCallActionProc(menu, const_cast<char *>("MenuGadgetEscape"), &e, nullptr, 0);
}

// --- Toggles bound to preferences --------------------------------------------------------

struct PrefToggle {
  const char *name;
  const char *key;
  bool isLong;     // set shows a value below 11; set writes 1, cleared 100000
  int32_t defaultValue;
};
// For the two settings stored as numbers the default is judged like a stored value: 1 is below 11,
// so autoungrab starts set; 1000000 is not, so autoscroll starts cleared.
constexpr PrefToggle kPrefToggles[] = {
    {"grabkey", "pref.grabOnKeyPress", false, 1},
    {"grabmouse", "pref.grabOnMouseClick", false, 1},
    {"autograb", "pref.motionGrab", false, 1},
    {"autoraise", "pref.autoRaise", false, 0},
    {"autoungrab", "pref.motionUngrabBarrier", true, 1},
    {"hidecursor", "pref.warpCursorOnUngrab", false, 1},
    {"autoscroll", "pref.motionScrollBarrier", true, 1000000},
    {"exchangeselection", "pref.exchangeSelections", false, 1},
};
// The written values lie on either side of the limit: 1 is below 11 and reads back as set, 100000
// is not and reads back as cleared. A number stored by other means is judged the same way, so 10
// shows as set and 11 as cleared.
constexpr int32_t kLongSet = 1;
constexpr int32_t kLongCleared = 100000;
constexpr int32_t kLongSetBelow = 11;
// While true, toggle callbacks write no preference, so loading settings cannot store them again.
bool applyingPreferences;

const PrefToggle *PrefToggleOf(Widget w) {
  for (const PrefToggle &t : kPrefToggles) {
    if (strcmp(XtName(w), t.name) == 0) return &t;
  }
  return nullptr;
}

bool PrefToggleValue(const PrefToggle &t) {
  if (t.isLong) return Preference_GetLong(t.defaultValue, t.key) < kLongSetBelow;
  return Preference_GetBool(t.defaultValue != 0, t.key);
}

void PrefToggleChanged(Widget w, XtPointer, XtPointer) {
  const PrefToggle *t = PrefToggleOf(w);
  if (!t || applyingPreferences) return;
  bool set = XmToggleButtonGetState(w);
  if (t->isLong) {
    Preference_SetLong(set ? kLongSet : kLongCleared, t->key);
  } else {
    Preference_SetBool(set, t->key);
  }
  // Shows what the preference now holds rather than what was clicked, so a write that did not take
  // is visible. False keeps this from running the callback again.
  XmToggleButtonSetState(w, PrefToggleValue(*t), False);
}

struct ViewToggle {
  const char *name;
  const char *key;
  bool defaultValue;
};
constexpr ViewToggle kViewToggles[] = {
    {"autofit", "pref.autoFit", true},
    {"Toolbar", "pref.toolbar", true},
    {"Status Bar", "pref.statusBar", true},
    {"Icons", "pref.toolbarIcons", false},
};

// Central widgets hang below the toolbar and above the status bar; a hidden one hands
// its edge to the menu bar or the form.
void Reattach(GuiHostState *st) {
  bool toolbar = XtIsManaged(st->toolbar), status = XtIsManaged(st->bottomForm);
  Widget central[5] = {st->scrolled, st->central[0], st->central[1], st->central[2], st->central[3]};
  for (Widget w : central) {
    XtVaSetValues(w, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, toolbar ? st->toolbar : st->menuBar,
                  XmNtopOffset, toolbar ? 0 : 4, NULL);
    if (status) {
      XtVaSetValues(w, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, st->bottomForm, XmNbottomOffset, 0, NULL);
    } else {
      XtVaSetValues(w, XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 4, NULL);
    }
  }
}

void ShowBar(GuiHostState *st, Widget bar, bool shown) {
  if (XtIsManaged(bar) == shown) return;
  GuiHost_ShowWidget(bar, shown, true);
  // Reattach reads which bars are managed, so it must follow the change.
  Reattach(st);
}

// Pictures and text differ in size. The toolbar takes its new height and the window keeps
// its own: with the shell held to its size the form would refuse the toolbar's request and
// cut the pictures, so the shell is let to follow and then given its old size back, which
// the central area below the toolbar absorbs. A hidden toolbar stays hidden.
void SwitchToolbarPictures(GuiHostState *st, bool pictures) {
  Boolean allow = False;
  Dimension width = 0, height = 0;
  XtVaGetValues(st->shell, XmNallowShellResize, &allow, XmNwidth, &width, XmNheight, &height, NULL);
  XtVaSetValues(st->shell, XmNallowShellResize, True, NULL);
  for (GXToolbarButton *b : st->toolbarButtons) {
    // The switch call takes no target state, so buttons already in the wanted one must be skipped
    // or they would flip away from it.
    if (b && b->showsPictures != pictures) GX_ToolbarButtonSwitchIcons(b);
  }
  if (XtIsRealized(st->shell)) XtVaSetValues(st->shell, XmNwidth, width, XmNheight, height, NULL);
  XtVaSetValues(st->shell, XmNallowShellResize, allow, NULL);
}

void ApplyView(GuiHostState *st, const char *name, bool on) {
  if (strcmp(name, "Toolbar") == 0) {
    ShowBar(st, st->toolbar, on);
  } else if (strcmp(name, "Status Bar") == 0) {
    ShowBar(st, st->bottomForm, on);
  } else if (strcmp(name, "Icons") == 0) {
    SwitchToolbarPictures(st, on);
  } else if (strcmp(name, "autofit") == 0) {
    // FitToGuest reads the shell's resize permission and puts it back, so the new value is set
    // before the call. Fitting happens only on the change from off to on, not each time settings
    // are reapplied.
    bool changed = st->autoFit != on;
    st->autoFit = on;
    XtVaSetValues(st->shell, XmNallowShellResize, on, NULL);
    if (changed && on) FitToGuest(nullptr, nullptr, nullptr);
  }
}

// Fit: the window takes the guest screen's size (the clip window's first child); a guest
// of 1x1 has not drawn yet and counts as the default 760x500.
void FitToGuest(Widget, XtPointer, XtPointer) {
  GuiHostState *st = GuiHost_State();
  if (!st->clip || !XtIsRealized(st->clip)) return;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  int width = 760, height = 500;
  if (XQueryTree(st->display, XtWindow(st->clip), &root, &parent, &children, &count) && count > 0) {
    XWindowAttributes a;
    if (XGetWindowAttributes(st->display, children[0], &a) && !(a.width == 1 && a.height == 1)) {
      width = a.width;
      height = a.height;
    }
  }
  if (children) XFree(children);
  Boolean allow = False;
  XtVaGetValues(st->shell, XmNallowShellResize, &allow, NULL);
  XtVaSetValues(st->shell, XmNallowShellResize, True, NULL);
  // The scrolled area gets 8 more each way than the guest screen, so the default 760x500 becomes
  // 768x508.
  XtVaSetValues(st->scrolled, XmNwidth, (Dimension)(width + 8), XmNheight, (Dimension)(height + 8), NULL);
  if (st->vm) XtVaSetValues(st->vm, XmNx, 0, XmNy, 0, NULL);
  XtVaSetValues(st->shell, XmNallowShellResize, allow, NULL);
}

void GX_ViewToggle(Widget w, XtPointer, XtPointer) {
  for (const ViewToggle &v : kViewToggles) {
    if (strcmp(XtName(w), v.name) != 0) continue;
    bool on = XmToggleButtonGetState(w);
    // The view still follows the toggle while settings are being applied; only the write is left
    // out.
    if (!applyingPreferences) Preference_SetBool(on, v.key);
    ApplyView(GuiHost_State(), v.name, on);
  }
}

void BuildItems(Widget pulldown, const GuiMenuTable &table);

// Returns null for an item its present test rules out. Such an item has no entry in builtItems, so
// GuiHost_MenuItem returns null for it too.
Widget BuildItem(Widget pulldown, const Item &item) {
  if (item.present && !item.present()) return nullptr;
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
      // A cascade with its own rows names the submenu after itself; an empty one, such as "Open
      // Recent", gets the name "openrecentmenu".
      Widget sub = XmCreatePulldownMenu(pulldown, const_cast<char *>(item.sub.count ? item.name : "openrecentmenu"),
                                        nullptr, 0);
      GuiHost_WatchMenu(sub);
      w = XtVaCreateWidget(item.name, xmCascadeButtonWidgetClass, pulldown, XmNsubMenuId, sub, NULL);
      BuildItems(sub, item.sub);
      break;
    }
  }
  XmString label = Text(item.label);
  XtVaSetValues(w, XmNlabelString, label, NULL);
  XmStringFree(label);
  // A row with neither action nor submenu starts greyed even when marked as starting sensitive.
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
    GuiHost_WatchMenu(pulldown);
    Widget cascade = XtVaCreateManagedWidget(menu.name, xmCascadeButtonWidgetClass, bar,
                                             XmNlabelString, label, XmNsubMenuId, pulldown, NULL);
    XmStringFree(label);
    if (menu.mnemonic) XtVaSetValues(cascade, XmNmnemonic, (KeySym)menu.mnemonic, NULL);
    if (strcmp(menu.name, "Help") == 0) XtVaSetValues(bar, XmNmenuHelpWidget, cascade, NULL);
    // Of the top-level cascades only this one is recorded, so looking up "Help" gives the item
    // inside that menu and not its cascade. It starts greyed, its pulldown being empty.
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
    GXToolbarButton *b = GX_CreateToolbarButton(parent, state->shell, row.label0, row.tip0, row.label1,
                                                row.tip1, GuiIcons_Toolbar(i), row.action, nullptr);
    // As in the menus, a button without an action starts greyed whatever its row says.
    GX_ToolbarButtonSetSensitive(b, row.sensitive && row.action != nullptr);
    if (!row.managed) XtUnmanageChild(GX_ToolbarButtonWidget(b));
    state->toolbarButtons[i] = b;
  }
}

void GuiHost_WatchMenu(Widget pulldown) {
  // Both callbacks belong together and must be in place before the menu first opens: MenuHidden
  // panics over a menu that MenuShown never recorded.
  XtAddCallback(pulldown, XmNmapCallback, MenuShown, nullptr);
  XtAddCallback(pulldown, XmNunmapCallback, MenuHidden, nullptr);
}

int GuiHost_OpenMenuCount(void) { return openMenuCount; }

void GuiHost_CloseMenus(void) {
  // Innermost first; each pop-down takes its menu off the stack. A menu that does not
  // go stops the loop rather than spinning on it.
  while (openMenuCount > 0) {
    // Only MenuHidden lowers the count, through the unmap callback, so an unchanged count means
    // the escape closed nothing.
    int before = openMenuCount;
    EscapeMenu(openMenus[openMenuCount - 1]);
    if (openMenuCount == before) break;
  }
}

// Input settings only move their toggle; view settings are also applied to the window, even when
// their menu item is missing. Toggles are set without notifying, which is why ApplyView is called
// directly. With no state or no shell yet, that part is skipped and only the toggles are set.
void GuiHostApplyPreferences(void) {
  applyingPreferences = true;
  for (const PrefToggle &t : kPrefToggles) {
    Widget w = GuiHost_MenuItem(t.name);
    if (w) XmToggleButtonSetState(w, PrefToggleValue(t), False);
  }
  GuiHostState *st = GuiHost_State();
  for (const ViewToggle &v : kViewToggles) {
    bool on = Preference_GetBool(v.defaultValue, v.key);
    Widget w = GuiHost_MenuItem(v.name);
    if (w) XmToggleButtonSetState(w, on, False);
    if (st && st->shell) ApplyView(st, v.name, on);
  }
  GuiMemory_ApplyPreferences();
  applyingPreferences = false;
}

Widget GuiHost_MenuItem(const char *name) {
  for (const Built &b : builtItems) {
    if (strcmp(b.name, name) == 0) return b.widget;
  }
  return nullptr;
}

// Entries are not checked for duplicates; if a widget is entered twice, the later entry decides.
void GuiHost_AddSensitivity(Widget widget, uint32_t mask) { sensitivities.push_back({widget, mask}); }

int GuiHost_SensitivityCount(void) { return (int)sensitivities.size(); }

void GuiHost_ApplySensitivity(uint32_t state) {
  // One shared bit is enough: with state 4, mask 22 (16+4+2) gives 4 and the widget is usable,
  // while mask 9 (8+1) gives 0 and it is greyed.
  for (const Sensitivity &s : sensitivities) XtSetSensitive(s.widget, (s.mask & state) != 0);
}

void GX_Fit(Widget widget, XtPointer client, XtPointer callData) { FitToGuest(widget, client, callData); }

void GX_Exit(Widget, XtPointer, XtPointer) { GuiMain_UserExit(); }

