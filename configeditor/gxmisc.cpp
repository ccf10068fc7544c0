/*
 * Builds the memory, guest OS and miscellaneous pages of the configuration editor and keeps a
 * local copy of their values in one record reached through a file-wide pointer. Read fills the
 * copy from the configuration and Show pushes it into the widgets, while the widget callbacks
 * carry user edits back into the copy and mark the page dirty. Apply runs Write, which hands the
 * dirty pages to ConfigChanges; Revert drops the edits by reading and showing again. The memory
 * scale stays hidden until the answer to a request sent during creation arrives in
 * GuiHost_SetMemoryInfo.
 */
#include "configeditor/gxmisc.h"

#include <Xm/ComboBox.h>
#include <Xm/Container.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/IconG.h>
#include <Xm/LabelG.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configeditor/configchanges.h"
#include "configeditor/gxconfig.h"
#include "console/guichooser.h"
#include "console/guihelp.h"
#include "console/guimenu.h"
#include "console/gxutil.h"
#include "foundation/msg.h"
#include "ipc/config.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kGetMemoryInfo = 615;
// The scale's bounds whatever the QEL process says: the smallest guest and a ceiling far
// above any host this console drives, so a hostile maximum cannot overflow the steps.
constexpr int32_t kMinMemoryMB = 4, kMaxMemoryMB = 1 << 20;
// Longest redo log directory kept, in bytes; the configuration value, the chooser's path and the
// combo box text are all held to it.
constexpr size_t kRedoLogDirMax = 4095;
constexpr uint32_t kMaskPoweredOffOrIdle = 3, kMaskPoweredOff = 2;

// `name` is the value stored under guestOS and matched without regard to case; `label` is only
// shown on the radio button.
struct GuestOS {
  const char *name;
  const char *label;
};
// The position in this table is the guest index used by the toggles, their callback data and
// guest.index. Only the name reaches the configuration, so rows can move without changing stored
// settings.
constexpr GuestOS kGuests[] = {
    {"dos", "MS DOS"},         {"win31", "Windows 3.1"},       {"win95", "Windows 95"}, {"win98", "Windows 98"},
    {"winME", "Windows Millenium"}, {"nt4", "Windows NT 4.0"}, {"win2000", "Windows 2000"}, {"linux", "Linux"},
    {"freebsd", "FreeBSD"},    {"os2", "OS/2 (experimental)"}, {"other", "Other"},
};
constexpr int kGuestCount = sizeof kGuests / sizeof kGuests[0];

// The option toggles, in panel order; `key` is written in the order of kWriteOrder.
enum Option { O_HOTKEY, O_POWERON, O_FULLSCREEN, O_POWEROFF, O_APM, O_HIDE, O_RESIZE, O_COUNT };
// `defaultValue` is what Read passes along for a key that may not be set; `mask` goes to
// GuiHost_AddSensitivity for the toggle.
struct OptionRow {
  const char *widget, *labelKey, *label, *key;
  bool defaultValue;
  uint32_t mask;
};
// Indexed by Option, so the rows must stay in the order of the enum. Read takes the keys from here
// but Write spells them out again, so a renamed key has to change in both places.
constexpr OptionRow kOptions[O_COUNT] = {
    {"hotkey", "ShiftMsg", "Require SHIFT in hot key sequences\n(CTL-ALT-SHIFT instead of CTL-ALT).",
     "gui.controlShiftAlt", false, kMaskPoweredOffOrIdle},
    {"poweron", "PowerOnAtStartupMsg", "Power on when program starts.", "gui.powerOnAtStartUp", false,
     kMaskPoweredOffOrIdle},
    {"fullscreen", "SwitchToFullScreenMsg", "Switch to full screen at every power on.", "gui.fullScreenAtPowerOn",
     false, kMaskPoweredOffOrIdle},
    {"poweroff", "ExitAtPowerOffMsg.tessaly", "Exit at power off (also at suspend to disk).", "gui.exitAtPowerOff",
     false, kMaskPoweredOffOrIdle},
    {"useapm", "UseApmMsg", "Use APM features of guest OS when suspending.", "apmSuspend", false,
     kMaskPoweredOffOrIdle},
    {"hide", "HidePartitionMsg", "Hide partition type of read-only partitions.", "hard-disk.enableIBR", false,
     kMaskPoweredOff},
    {"resize", "fullScreenResizeMsg", "Find best resolution in full screen mode.", "gui.fullScreenResize", true,
     kMaskPoweredOff},
};

}  // namespace

struct ConfigMisc {
  struct {
    ConfigPage page;  // first: the outline entry carries its address
    Widget panel, hostLabel, scale;
    // The value as configured, not as shown: Show clamps only the slider, so a size outside the
    // scale survives until the user moves it.
    int32_t memsize;
    // Set by the page's callbacks and cleared by Write and Revert. Write skips a page that is not
    // dirty, so opening the editor and applying does not write untouched values.
    bool dirty;
  } memory;
  struct {
    ConfigPage page;  // first: the outline entry carries its address
    Widget panel;
    Widget toggles[O_COUNT];
    bool values[O_COUNT];
    // The negation of suspendToDisk. No callback here changes it, and Write negates it again, so
    // the setting goes back as it was read.
    bool suspendToDiskInverted;
    Widget loggingCombo, redoCombo;
    // 0 is logging off, 1 normal, 2 debug. The combo box offers only the last two.
    int32_t loggingLevel;
    std::string redoLogDir;
    bool dirty;
  } misc;
  struct {
    ConfigPage page;  // first: the outline entry carries its address
    Widget panel;
    Widget toggles[kGuestCount];
    // Index into kGuests, or -1 when the configured name matches no row.
    int32_t index;
    bool dirty;
  } guest;
  ConfigEditor *editor;
  // True while the code itself sets widgets; the value callbacks then return at once, so a refresh
  // is not taken for a user edit.
  bool refreshing;
};

namespace {

// Null until GXMisc_CreatePages runs. The callbacks use it unchecked because they are registered
// only after it is set.
ConfigMisc *misc;

// Refills the local copy only; the widgets need a Show afterwards, and the dirty flags are left to
// the caller.
void Read(void) {
  ConfigMisc *m = misc;
  m->memory.memsize = Config_GetLong(32, "memsize");
  // guestOS wins, and hint.guestOS is consulted only when it is absent. The fallback "unknown"
  // matches no row, so the index becomes -1 and no radio button is set.
  char *guest = Config_GetStringNoDefault("guestOS");
  if (guest == nullptr) guest = Config_GetString("unknown", "hint.guestOS");
  m->guest.index = GXMisc_GuestOSIndex(guest);
  free(guest);
  for (int i = 0; i < O_COUNT; i++) m->misc.values[i] = Config_GetBool(kOptions[i].defaultValue, "%s", kOptions[i].key);
  m->misc.suspendToDiskInverted = !Config_GetBool(true, "suspendToDisk");
  char *redo = Config_GetString("", "redoLogDir");
  m->misc.redoLogDir = redo ? std::string(redo, strnlen(redo, kRedoLogDirMax)) : "";
  free(redo);
  bool logging = Config_GetBool(true, "logging");
  // Logging off gives 0 without looking at debug; logging on gives 2 with debug set and 1 without.
  m->misc.loggingLevel = !logging ? 0 : Config_GetBool(false, "debug") ? 2 : 1;
}

void Show(void) {
  ConfigMisc *m = misc;
  m->refreshing = true;
  int max = 0;
  // The maximum is read back from the widget because GuiHost_SetMemoryInfo may have replaced the
  // initial 2048.
  XtVaGetValues(m->memory.scale, XmNmaximum, &max, nullptr);
  // The upper bound is raised to the minimum if needed, since std::clamp requires ordered bounds.
  // With a maximum of 2048 and a memsize of 4096 the slider stands at 2048 while the copy keeps
  // 4096.
  XmScaleSetValue(m->memory.scale, std::clamp(m->memory.memsize, kMinMemoryMB, std::max(max, kMinMemoryMB)));
  for (int i = 0; i < O_COUNT; i++) XmToggleButtonSetState(m->misc.toggles[i], m->misc.values[i], False);
  XmTextFieldSetString(XtNameToWidget(m->misc.redoCombo, "*Text"), const_cast<char *>(m->misc.redoLogDir.c_str()));
  // Levels 0 and 1 both select position 0, Normal; level 2 selects position 1, Debug.
  XtVaSetValues(m->misc.loggingCombo, XmNselectedPosition, m->misc.loggingLevel > 0 ? m->misc.loggingLevel - 1 : 0,
                nullptr);
  // Each toggle is set explicitly, so an index of -1 clears the whole group.
  for (int i = 0; i < kGuestCount; i++) XmToggleButtonGadgetSetState(m->guest.toggles[i], i == m->guest.index, False);
  m->refreshing = false;
}

// Apply handler. A dirty misc page is written whole, including options the user did not touch.
void Write(Widget, XtPointer, XtPointer) {
  ConfigMisc *m = misc;
  if (m->memory.dirty) ConfigChanges_SetLong(m->memory.memsize, "memsize");
  if (m->misc.dirty) {
    const bool *v = m->misc.values;
    ConfigChanges_SetBool(v[O_HOTKEY], "gui.controlShiftAlt");
    ConfigChanges_SetBool(v[O_POWERON], "gui.powerOnAtStartUp");
    ConfigChanges_SetBool(v[O_FULLSCREEN], "gui.fullScreenAtPowerOn");
    ConfigChanges_SetBool(v[O_APM], "apmSuspend");
    ConfigChanges_SetBool(!m->misc.suspendToDiskInverted, "suspendToDisk");
    ConfigChanges_SetBool(v[O_POWEROFF], "gui.exitAtPowerOff");
    ConfigChanges_SetBool(v[O_HIDE], "hard-disk.enableIBR");
    ConfigChanges_SetBool(v[O_RESIZE], "gui.fullScreenResize");
    ConfigChanges_SetString(m->misc.redoLogDir.c_str(), "redoLogDir");
    // The level is split over two booleans that Read joins again: 0 gives false and false, 1 gives
    // true and false, 2 gives true and true.
    ConfigChanges_SetBool(m->misc.loggingLevel > 0, "logging");
    ConfigChanges_SetBool(m->misc.loggingLevel > 1, "debug");
  }
  // The index test keeps the table lookup in range.
  if (m->guest.dirty && m->guest.index >= 0) {
    ConfigChanges_SetString(kGuests[m->guest.index].name, "guestOS");
    // An existing hint is replaced by a marker, but a configuration without one does not gain the
    // key. Read does not reach the marker while guestOS is set.
    if (!Config_NotSet("hint.guestOS")) ConfigChanges_SetString("(obsolete---use guestOS instead)", "hint.guestOS");
  }
  m->memory.dirty = m->misc.dirty = m->guest.dirty = false;
}

// Revert handler: unsaved edits are overwritten by the configured values, and the flags are
// cleared so that a later Apply does not write them.
void Revert(Widget, XtPointer, XtPointer) {
  Read();
  Show();
  misc->memory.dirty = misc->misc.dirty = misc->guest.dirty = false;
}

void SelectMemory(ConfigEditor *editor, ConfigPage *, int32_t) { GXConfig_ShowPanel(editor, misc->memory.panel); }
void SelectMisc(ConfigEditor *editor, ConfigPage *, int32_t) { GXConfig_ShowPanel(editor, misc->misc.panel); }
void SelectGuest(ConfigEditor *editor, ConfigPage *, int32_t) { GXConfig_ShowPanel(editor, misc->guest.panel); }

// Serves both dragging and release. Dragging only snaps the slider to a multiple of 4; the value
// is stored on release. For example, 67 snaps to 68 and 66 to 64.
void ScaleChanged(Widget w, XtPointer, XtPointer callData) {
  if (misc->refreshing) return;
  auto *cb = static_cast<XmScaleCallbackStruct *>(callData);
  int32_t rounded = GXMisc_RoundMemory(cb->value);
  if (rounded != cb->value) {
    // Guards the snap, so that a callback it might cause does not come back into this function.
    misc->refreshing = true;
    XmScaleSetValue(w, rounded);
    misc->refreshing = false;
  }
  // The comparison keeps a release at the stored size from marking the editor changed.
  if (cb->reason == XmCR_VALUE_CHANGED && rounded != misc->memory.memsize) {
    misc->memory.memsize = rounded;
    misc->memory.dirty = true;
    GXConfig_MarkChanged();
  }
}

// One callback for all option toggles; the client data is the Option index given at creation.
void OptionChanged(Widget w, XtPointer client, XtPointer) {
  if (misc->refreshing) return;
  int i = (int)(intptr_t)client;
  bool value = XmToggleButtonGetState(w);
  if (value == misc->misc.values[i]) return;
  misc->misc.values[i] = value;
  misc->misc.dirty = true;
  GXConfig_MarkChanged();
  // Shown only when the user turns the option on, because a refresh has already returned above.
  if (i == O_RESIZE && value) {
    Msg_Hint(true, "hint.guiX.modeSwitchEnable", MSG_HINT_OK,
             "With resolution switching enabled, %s will change resolutions on the host to best match the "
             "resolution requested by the virtual machine (only while in full-screen mode).  However, if your "
             "XF86Config defines modelines that are invalid or incorrect then your monitor may not display "
             "correctly in certain resolutions.  If you switch resolutions or switch to full-screen mode and have "
             "any problems, immediately exit full-screen mode and either fix your X configuration or disable "
             "this option.",
             "Halvex Remote Console");
  }
}

void LoggingChanged(Widget, XtPointer, XtPointer callData) {
  if (misc->refreshing) return;
  auto *cb = static_cast<XmComboBoxCallbackStruct *>(callData);
  int position = 0;
  XtVaGetValues(misc->misc.loggingCombo, XmNselectedPosition, &position, nullptr);
  (void)cb;
  // Zero-based position to level: Normal gives 1, Debug gives 2. If logging was off, picking
  // Normal differs from level 0 and so turns logging on. A position of -1, no selection, gives 0
  // and is dropped.
  int32_t level = position + 1;
  if (level < 1 || level > 2 || level == misc->misc.loggingLevel) return;
  misc->misc.loggingLevel = level;
  misc->misc.dirty = true;
  GXConfig_MarkChanged();
}

void RedoLogChanged(Widget, XtPointer, XtPointer callData) {
  if (misc->refreshing) return;
  std::string value;
  // On false there is no usable text, and the stored directory stays as it is.
  if (!GXConfig_ComboText(callData, kRedoLogDirMax, &value)) return;
  if (value == misc->misc.redoLogDir) return;
  misc->misc.redoLogDir = value;
  misc->misc.dirty = true;
  GXConfig_MarkChanged();
}

void GuestChanged(Widget, XtPointer client, XtPointer callData) {
  if (misc->refreshing) return;
  auto *cb = static_cast<XmToggleButtonCallbackStruct *>(callData);
  int i = (int)(intptr_t)client;
  // A radio box reports both the button going off and the one coming on; only the latter names the
  // new guest.
  if (!cb->set || i == misc->guest.index) return;
  misc->guest.index = i;
  misc->guest.dirty = true;
  GXConfig_MarkChanged();
}

// The caller must free the returned XmString. Without a key the default is duplicated, so both
// branches yield a heap string for the one free below.
XmString Text(const char *key, const char *englishDefault) {
  char *label = key ? GXConfig_Label(key, englishDefault) : strdup(englishDefault);
  XmString xs = XmStringCreateLocalized(label);
  free(label);
  return xs;
}

// The panels are attached to all four sides of the same form and so lie on top of each other. They
// are managed but unmapped, which keeps them invisible until GXConfig_ShowPanel picks one.
Widget Frame(Widget detail, const char *name, const char *titleKey, const char *title) {
  Widget frame = XtVaCreateManagedWidget(name, xmFrameWidgetClass, detail, XmNtopAttachment, XmATTACH_FORM,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                         XmNbottomAttachment, XmATTACH_FORM, XmNmappedWhenManaged, False, nullptr);
  XmString xs = Text(titleKey, title);
  XtVaCreateManagedWidget("title", xmLabelGadgetClass, frame, XmNframeChildType, XmFRAME_TITLE_CHILD, XmNlabelString,
                          xs, nullptr);
  XmStringFree(xs);
  return frame;
}

// `data` is the address of the page's ConfigPage, stored in the icon's user data so that a
// selected entry leads back to its page. It must outlive the icon.
Widget Entry(Widget container, const char *name, Widget parent, const char *key, const char *label, void *data) {
  XmString xs = Text(key, label);
  Widget w = XtVaCreateManagedWidget(name, xmIconGadgetClass, container, XmNentryParent, parent, XmNlabelString, xs,
                                     XmNuserData, data, XmNshadowThickness, 0, nullptr);
  XmStringFree(xs);
  return w;
}

void CreateMemoryPanel(ConfigMisc *m, Widget detail) {
  m->memory.panel = Frame(detail, "memory", "MemoryMBMsg", "Memory (MB)");
  GX_RegisterHelp(m->memory.panel, "memConfig");
  Widget rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, m->memory.panel, XmNmarginWidth, 10,
                                      XmNmarginHeight, 24, nullptr);
  Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, rc, nullptr);
  // Created unmanaged, like the host label below: both appear once GuiHost_SetMemoryInfo knows the
  // real maximum.
  m->memory.scale = XtVaCreateWidget("scale", xmScaleWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                     XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNminimum,
                                     kMinMemoryMB, XmNmaximum, 2048, XmNshowValue, XmNEAR_SLIDER, XmNorientation,
                                     XmHORIZONTAL, XmNwidth, 350, nullptr);
  XtAddCallback(m->memory.scale, XmNvalueChangedCallback, ScaleChanged, nullptr);
  XtAddCallback(m->memory.scale, XmNdragCallback, ScaleChanged, nullptr);
  m->memory.hostLabel = XtVaCreateWidget("label", xmLabelGadgetClass, form, XmNtopAttachment, XmATTACH_WIDGET,
                                         XmNtopWidget, m->memory.scale, XmNtopOffset, 20, XmNleftAttachment,
                                         XmATTACH_FORM, nullptr);
  // Sent last, because the handler of the answer uses the scale and the label and may run before
  // the other panels exist.
  QELfer_Send(kGetMemoryInfo, nullptr);
}

void ChosenRedoLogDir(void *, const char *path) {
  GX_ComboSelect(misc->misc.redoCombo, path);
  Widget text = XtNameToWidget(misc->misc.redoCombo, "*Text");
  if (text) {
    // The path is cut to the same limit as the configured value, and the cursor goes to its end so
    // that the last directories of a long path are in view.
    std::string value(path, strnlen(path, kRedoLogDirMax));
    XmTextFieldSetString(text, const_cast<char *>(value.c_str()));
    XmTextFieldSetInsertionPosition(text, (XmTextPosition)value.size());
  }
}

void CreateMiscPanel(ConfigMisc *m, Widget detail, Widget dialog) {
  m->misc.panel = Frame(detail, "Misc", "MiscMsg", "Misc");
  GX_RegisterHelp(m->misc.panel, "MiscConfig");
  Widget form = XtVaCreateManagedWidget("form", xmRowColumnWidgetClass, m->misc.panel, XmNmarginWidth, 15,
                                        XmNmarginHeight, 15, nullptr);
  for (int i = 0; i < O_COUNT; i++) {
    XmString xs = Text(kOptions[i].labelKey, kOptions[i].label);
    m->misc.toggles[i] =
        XtVaCreateManagedWidget(kOptions[i].widget, xmToggleButtonWidgetClass, form, XmNlabelString, xs, XmNalignment,
                                XmALIGNMENT_BEGINNING, XmNindicatorOn, XmINDICATOR_CHECK_BOX, nullptr);
    XmStringFree(xs);
    XtAddCallback(m->misc.toggles[i], XmNvalueChangedCallback, OptionChanged, (XtPointer)(intptr_t)i);
    GuiHost_AddSensitivity(m->misc.toggles[i], kOptions[i].mask);
  }
  Widget redo = XtVaCreateManagedWidget("redolog", xmRowColumnWidgetClass, form, XmNorientation, XmHORIZONTAL, nullptr);
  XmString xs = Text(nullptr, "Redo Log\nDirectory:");
  XtVaCreateManagedWidget("label", xmLabelGadgetClass, redo, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
  m->misc.redoCombo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, redo, XmNcomboBoxType, XmDROP_DOWN_COMBO_BOX,
                                              XmNcolumns, 25, XmNarrowSize, 0, nullptr);
  XtAddCallback(m->misc.redoCombo, XmNselectionCallback, RedoLogChanged, nullptr);
  GuiHost_AddSensitivity(m->misc.redoCombo, kMaskPoweredOff);
  char *choose = GXConfig_Label("Choose...Msg", "Choose...");
  Widget button = GX_CreatePushButton(choose, "choose", redo, nullptr, nullptr);
  free(choose);
  GX_AttachChooser(button, XmNactivateCallback, "", dialog, ChosenRedoLogDir, nullptr, 1);
  GuiHost_AddSensitivity(button, kMaskPoweredOff);
  Widget logging = XtVaCreateManagedWidget("form", xmRowColumnWidgetClass, form, XmNorientation, XmHORIZONTAL, nullptr);
  xs = Text(nullptr, "Logging level");
  XtVaCreateManagedWidget("label", xmLabelGadgetClass, logging, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
  m->misc.loggingCombo = XtVaCreateManagedWidget("loggingcb", xmComboBoxWidgetClass, logging, XmNcomboBoxType,
                                                 XmDROP_DOWN_LIST, XmNvisibleItemCount, 2, XmNcolumns, 8, nullptr);
  // Position 0 in the add call appends, so Normal becomes item 0 and Debug item 1. Show and
  // LoggingChanged depend on this order.
  for (auto [key, label] : {std::pair{"NormalMsg", "Normal"}, std::pair{"DebugMsg", "Debug"}}) {
    XmString item = Text(key, label);
    XmComboBoxAddItem(m->misc.loggingCombo, item, 0, False);
    XmStringFree(item);
  }
  XtAddCallback(m->misc.loggingCombo, XmNselectionCallback, LoggingChanged, nullptr);
  GuiHost_AddSensitivity(m->misc.loggingCombo, kMaskPoweredOff);
}

void CreateGuestPanel(ConfigMisc *m, Widget detail) {
  m->guest.panel = Frame(detail, "GuestOS", "GuestOSMsg", "Guest OS");
  GX_RegisterHelp(m->guest.panel, "GuestOSConfig");
  Widget radio = XmCreateRadioBox(m->guest.panel, const_cast<char *>("radiobox"), nullptr, 0);
  XtVaSetValues(radio, XmNmarginWidth, 25, XmNmarginHeight, 25, nullptr);
  for (int i = 0; i < kGuestCount; i++) {
    XmString xs = XmStringCreateLocalized(const_cast<char *>(kGuests[i].label));
    m->guest.toggles[i] = XtVaCreateManagedWidget("toggle", xmToggleButtonGadgetClass, radio, XmNlabelString, xs,
                                                  XmNselectColor, BlackPixelOfScreen(XtScreen(radio)), nullptr);
    XmStringFree(xs);
    XtAddCallback(m->guest.toggles[i], XmNvalueChangedCallback, GuestChanged, (XtPointer)(intptr_t)i);
  }
  // XmCreateRadioBox returns an unmanaged widget; managing it after its toggles lets it be laid
  // out once with all of them.
  XtManageChild(radio);
}

}  // namespace

// Rounds to a multiple of 4, down except when the remainder is 3: 65 and 66 give 64, 67 gives 68.
// Negative values go toward zero, so -7 gives -4.
int32_t GXMisc_RoundMemory(int32_t mb) {
  int32_t r = mb % 4;
  if (r < 0) return mb - r;
  return r == 3 ? mb + 1 : mb - r;
}

// Clamps before rounding up, so adding 3 cannot overflow whatever came in. 1022 gives 1024, 0
// gives 4, and the ceiling is already a multiple of 4.
int32_t GXMisc_ScaleMaximum(int32_t maxMB) {
  if (maxMB < kMinMemoryMB) maxMB = kMinMemoryMB;
  if (maxMB > kMaxMemoryMB) maxMB = kMaxMemoryMB;
  return (maxMB + 3) / 4 * 4;
}

// The slider's large step: about a tenth of the maximum, rounded up to a multiple of 4. A maximum
// of 1024 gives 102, then 104.
int32_t GXMisc_ScaleMultiple(int32_t maximum) { return (maximum / 10 + 3) / 4 * 4; }

// Returns -1 for null or an unknown name. Case is ignored, so "LINUX" finds row 7.
int GXMisc_GuestOSIndex(const char *value) {
  for (int i = kGuestCount - 1; value && i >= 0; i--) {
    if (strcasecmp(kGuests[i].name, value) == 0) return i;
  }
  return -1;
}

ConfigMisc *GXMisc_CreatePages(GuiHostState *, ConfigEditor *editor, Widget container, Widget parentEntry,
                               Widget detail, Widget dialog) {
  // The parentheses zero the plain members, so flags start false and widgets null. The pointer
  // must be set before the panels are built, since an early memory answer reaches the record
  // through it.
  misc = new ConfigMisc();
  misc->editor = editor;
  misc->memory.page.select = SelectMemory;
  misc->misc.page.select = SelectMisc;
  misc->guest.page.select = SelectGuest;
  Entry(container, "memoryIcon", parentEntry, "memoryMsg", "Memory", &misc->memory.page);
  Entry(container, "GuestOSIcon", parentEntry, "GuestOSMsg", "Guest OS", &misc->guest.page);
  Entry(container, "MiscIcon", parentEntry, "MiscMsg", "Misc", &misc->misc.page);
  CreateMemoryPanel(misc, detail);
  CreateMiscPanel(misc, detail, dialog);
  CreateGuestPanel(misc, detail);
  // These two panels are restricted as a whole; the misc panel registers its controls one by one
  // because their masks differ.
  GuiHost_AddSensitivity(misc->memory.panel, kMaskPoweredOff);
  GuiHost_AddSensitivity(misc->guest.panel, kMaskPoweredOff);
  GXConfig_OnApply(editor, Write, misc);
  GXConfig_OnRevert(editor, Revert, misc);
  // Last, because Show touches widgets of all three panels.
  Read();
  Show();
  return misc;
}

void GuiHost_SetMemoryInfo(int32_t hostMB, int32_t maxMB) {
  // An answer that comes before the pages exist is dropped.
  if (misc == nullptr) return;
  int32_t maximum = GXMisc_ScaleMaximum(maxMB);
  XtVaSetValues(misc->memory.scale, XmNmaximum, maximum, XmNscaleMultiple, GXMisc_ScaleMultiple(maximum), nullptr);
  XtManageChild(misc->memory.scale);
  char text[128];
  snprintf(text, sizeof text, "Total host RAM: %u MB", (unsigned)hostMB);
  XmString xs = XmStringCreateLocalized(text);
  XtVaSetValues(misc->memory.hostLabel, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
  XtManageChild(misc->memory.hostLabel);
  // The answer can arrive while the other panels are still being built (it is a safe
  // call, handled inside our own waits): only the scale is touched here.
  misc->refreshing = true;
  // If the answer comes during creation, memsize is still 0 and the slider goes to 4; the Read and
  // Show at the end of GXMisc_CreatePages then place it properly against the maximum set here.
  XmScaleSetValue(misc->memory.scale, std::clamp(misc->memory.memsize, kMinMemoryMB, maximum));
  misc->refreshing = false;
}
