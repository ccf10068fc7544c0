/*
 * Keeps a local copy of each floppy drive's settings and moves it between the configuration, the
 * outline entries and one shared panel. ReadSlot fills the copy, ShowSlot puts the current drive
 * into the widgets, and the widget callbacks store an edit in the copy and flag it dirty; Apply
 * then writes the flagged values and Revert reads everything again. The callbacks work through one
 * global page pointer and its current drive, so current must be set before they run. Creating an
 * image is asynchronous: the request goes out, Create stays grey, and the answer starts a new
 * existence query.
 */
#include "configeditor/gxfloppy.h"

#include <Xm/ComboBox.h>
#include <Xm/Form.h>
#include <Xm/PushBG.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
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
#include "console/guidevices.h"
#include "console/guiqueue.h"
#include "console/gxutil.h"
#include "foundation/msg.h"
#include "ipc/catalog.h"
#include "ipc/config.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kGetFileExistence = 616;
constexpr int kFloppyImageCreate = 618;
constexpr int kFloppyImageCreateDone = 398;
// A file name longer than this is cut: the chooser and the QEL process's file messages
// take no longer paths, and a hostile value must not make a text field of megabytes.
constexpr size_t kNameMax = GUICHOOSER_MAX_PATH;

// The row number serves as the slot's type and as the position in the type list, so kFile must
// remain the index of the "file" row and kTypeCount the number of rows.
constexpr GXPanelType kTypes[] = {{"device", "Device"}, {"file", "File"}};
constexpr int kTypeCount = 2;
constexpr int kFile = 1;

// Indexes FloppySlot::dirty; F_COUNT must stay last because it sizes that array.
enum Field { F_PRESENT, F_TYPE, F_NAME, F_START, F_COUNT };

// The type is a row of kTypes and is used as an index without a further check, so whoever stores
// it must keep it in range.
struct FloppySlot {
  Widget entry;
  bool present;
  int32_t type;
  std::string fileName;
  bool startConnected;
  bool dirty[F_COUNT];
  int32_t connState;  // written by the console's device-panel table
};

}  // namespace

// The device-panel table holds pointers to the connState and refs members, so the record must stay
// at one address for as long as those registrations last.
struct ConfigFloppyPage {
  ConfigPage page;  // first: the outline entries carry its address
  ConfigEditor *editor;
  Widget group, typeCombo, nameCombo, nameText, startConnected, createButton;
  GXPanel panel;
  FloppySlot slots[GXFLOPPY_DRIVES];
  ConfigSlotRef refs[GXFLOPPY_DRIVES];
  int current;
  int shownType = -1;  // the row the type list shows, -1 before the first
  std::string pendingPath;  // the existence answer that counts
  bool creating;
  bool refreshing;  // the panel is being filled from the slot: callbacks are not edits
};

namespace {

// Null until GXFloppy_CreatePage runs. The handlers of answers test it, while the widget callbacks
// rely on it being set.
ConfigFloppyPage *floppy;

// Replaces the local copy with the configured values and clears the dirty flags, so unapplied
// edits of this drive are lost. The entry widget and the connection state are left alone.
void ReadSlot(int i) {
  FloppySlot &s = floppy->slots[i];
  // The default depends on the drive: with nothing configured, drive 0 counts as installed and
  // drive 1 as not installed.
  s.present = Config_GetBool(i == 0, "floppy%d.present", i);
  if (i == 0 && s.present) Config_MarkModified("floppy0.present");
  char *type = Config_GetString("device", "floppy%d.fileType", i);
  int t = GXPanel_Match(kTypes, kTypeCount, type);
  // The message quotes the configured text, so it has to be posted before that text is freed
  // below.
  if (t < 0) Msg_Post(MSG_ERROR, "msg.gx_floppy.type", "Unknown floppy type %.100s.\n", type ? type : "");
  s.type = t < 0 ? 0 : t;
  free(type);
  char *name = Config_GetStringNoDefault("floppy%d.fileName", i);
  std::string value = GXPanel_Cut(name, kNameMax);
  free(name);
  if (value != s.fileName) s.fileName = value;
  s.startConnected = Config_GetBool(true, "floppy%d.startConnected", i);
  memset(s.dirty, 0, sizeof s.dirty);
}

// Writes just the values flagged dirty, then clears the flags, so a second Apply without new edits
// writes nothing.
void WriteSlot(int i) {
  FloppySlot &s = floppy->slots[i];
  if (s.dirty[F_PRESENT]) ConfigChanges_SetBool(s.present, "floppy%d.present", i);
  if (s.dirty[F_TYPE]) ConfigChanges_SetString(kTypes[s.type].name, "floppy%d.fileType", i);
  if (s.dirty[F_NAME]) ConfigChanges_SetString(s.fileName.c_str(), "floppy%d.fileName", i);
  if (s.dirty[F_START]) ConfigChanges_SetBool(s.startConnected, "floppy%d.startConnected", i);
  memset(s.dirty, 0, sizeof s.dirty);
}

void UpdateEntry(int i) {
  GXPanel_SetEntryLabel(floppy->slots[i].entry, floppy->slots[i].present, kTypes[floppy->slots[i].type]);
}

// Names can change while a query is under way. If "a.img" was asked about and then "ab.img",
// pendingPath holds "ab.img" and the late answer for "a.img" is dropped.
void FileExists(const char *path, bool exists) {
  if (floppy == nullptr || floppy->creating || floppy->pendingPath != path) return;
  XtSetSensitive(floppy->createButton, !exists);
}

// Create is offered only once the QEL process has said the file is not there yet.
void ExistenceStep(void) {
  // Greyed before anything else, so an early return or a slow answer leaves the button off and not
  // in the state of the previous file.
  XtSetSensitive(floppy->createButton, False);
  const FloppySlot &s = floppy->slots[floppy->current];
  if (floppy->creating || s.type != kFile || s.fileName.empty()) return;
  floppy->pendingPath = s.fileName;
  QELfer_Send(kGetFileExistence, nullptr, floppy->pendingPath.c_str(), GuiQueue_FileExistenceHandle(FileExists));
}

// The frame's sensitivity also governs the widgets inside it, as Xt combines a widget's own flag
// with its ancestors'. For a registered but unconnected drive the frame stays usable while the
// three controls above it here are locked by their own flags.
void ApplySensitivity(void) {
  const FloppySlot &s = floppy->slots[floppy->current];
  bool unregistered = s.connState == GUIDEVICE_UNREGISTERED;
  XtSetSensitive(floppy->startConnected, unregistered);
  XtSetSensitive(floppy->panel.install, unregistered && !s.present);
  XtSetSensitive(floppy->panel.remove, unregistered && s.present);
  XtSetSensitive(floppy->panel.frame, s.connState != GUIDEVICE_CONNECTED);
}

// Fills the panel from the slot and makes that drive current, which has to come first because
// ApplySensitivity and ExistenceStep look the drive up through current.
void ShowSlot(int i) {
  FloppySlot &s = floppy->slots[i];
  floppy->current = i;
  // Setting the combo box text fires the value-changed callback; with this flag up, NameChanged
  // and TypeChanged return at once and nothing is marked dirty.
  floppy->refreshing = true;
  // Set only when it differs: the list may be popped up with the user moving through it.
  if (floppy->shownType != s.type) XtVaSetValues(floppy->typeCombo, XmNselectedPosition, s.type, nullptr);
  floppy->shownType = s.type;
  // Left alone when it already holds the name, so a refresh after typing keeps the cursor.
  if (GXPanel_ComboText(floppy->nameCombo, kNameMax) != s.fileName) GXPanel_SetComboText(floppy->nameCombo, s.fileName);
  // False means the toggle changes without calling StartChanged, which would flip the stored
  // value.
  XmToggleButtonGadgetSetState(floppy->startConnected, s.startConnected, False);
  ApplySensitivity();
  floppy->refreshing = false;
  if (s.type == kFile) {
    // Only an image file can be created, so a drive of the device type has no Create button at
    // all.
    XtManageChild(floppy->createButton);
    ExistenceStep();
  } else {
    XtUnmanageChild(floppy->createButton);
  }
}

// Flags a field of the current drive, so the new value must already belong to that drive. The flag
// stays up even if the user puts the old value back.
void Changed(int field) {
  floppy->slots[floppy->current].dirty[field] = true;
  GXConfig_MarkChanged();
}

// Both outline entries carry the same page address, so the drive is found by comparing the
// selected entry widget. If neither matches, the current drive is kept.
void Select(ConfigEditor *editor, ConfigPage *, int32_t) {
  for (int i = 0; i < GXFLOPPY_DRIVES; i++) {
    if (floppy->slots[i].entry == floppy->page.selectedEntry) floppy->current = i;
  }
  UpdateEntry(floppy->current);
  ShowSlot(floppy->current);
  GXConfig_ShowPanel(editor, floppy->panel.frame);
}

// Covers both drives, since edits made to one remain pending after the user moves to the other.
void Apply(Widget, XtPointer, XtPointer) {
  for (int i = 0; i < GXFLOPPY_DRIVES; i++) WriteSlot(i);
}

// Reads both drives before refilling the panel, so that ShowSlot shows the configured values and
// not the abandoned edits.
void Revert(Widget, XtPointer, XtPointer) {
  for (int i = 0; i < GXFLOPPY_DRIVES; i++) {
    ReadSlot(i);
    UpdateEntry(i);
  }
  ShowSlot(floppy->current);
}

void TypeChanged(Widget, XtPointer, XtPointer) {
  if (floppy->refreshing) return;
  // Stays -1 if the widget yields no position, and the range test below then rejects it before it
  // can index kTypes.
  int position = -1;
  XtVaGetValues(floppy->typeCombo, XmNselectedPosition, &position, nullptr);
  FloppySlot &s = floppy->slots[floppy->current];
  if (position < 0 || position >= kTypeCount || position == s.type) return;
  s.type = position;
  Changed(F_TYPE);
  UpdateEntry(floppy->current);
  // A new type changes whether Create is shown, so the whole panel is refreshed.
  ShowSlot(floppy->current);
}

// Runs for each change of the text, including single keystrokes, and each new name starts a new
// existence query through ShowSlot.
void NameChanged(Widget, XtPointer, XtPointer) {
  if (floppy->refreshing) return;
  std::string value = GXPanel_ComboText(floppy->nameCombo, kNameMax);
  FloppySlot &s = floppy->slots[floppy->current];
  // Setting the same text again is not an edit; without this test it would flag the name dirty.
  if (value == s.fileName) return;
  s.fileName = value;
  Changed(F_NAME);
  UpdateEntry(floppy->current);
  ShowSlot(floppy->current);
}

// Flips the stored value instead of reading the widget. This works because ShowSlot has set the
// toggle from the same value without a callback.
void StartChanged(Widget, XtPointer, XtPointer) {
  if (floppy->refreshing) return;
  FloppySlot &s = floppy->slots[floppy->current];
  s.startConnected = !s.startConnected;
  Changed(F_START);
}

// Flags the field just when the value really changes. ApplySensitivity then swaps which of Install
// and Remove can be pressed.
void SetPresent(bool present) {
  FloppySlot &s = floppy->slots[floppy->current];
  if (s.present != present) {
    s.present = present;
    Changed(F_PRESENT);
  }
  UpdateEntry(floppy->current);
  ApplySensitivity();
}
void Install(Widget, XtPointer, XtPointer) { SetPresent(true); }
void Remove(Widget, XtPointer, XtPointer) { SetPresent(false); }

void CreateImage(Widget, XtPointer, XtPointer) {
  std::string path = GXPanel_ComboText(floppy->nameCombo, kNameMax);
  // Must be set before ExistenceStep: that call then greys Create and returns without a query, and
  // FileExists ignores an answer still under way.
  floppy->creating = true;
  ExistenceStep();
  QELfer_Send(kFloppyImageCreate, nullptr, path.c_str());
  Msg_Post(MSG_INFO, "msg.guifloppy.creation.begin", "Creation of the \"%s\" floppy image in progress...\n",
           path.c_str());
}

// The chosen path goes in as if typed, so the name callback stores it.
void ChosenFile(void *, const char *path) {
  GX_ComboSelect(floppy->nameCombo, path);
  // Cut to the same limit that NameChanged and ShowSlot use when they read the text, so the stored
  // name and the shown one compare equal.
  GXPanel_SetComboText(floppy->nameCombo, GXPanel_Cut(path, kNameMax));
}

// Builds the widgets that ShowSlot and ApplySensitivity use, so it has to run before either of
// them.
void CreatePanel(Widget detail, Widget dialog) {
  GXPanel_Create(detail, "floppy", "FloppyDriveMsg", "Floppy Drive", Install, Remove, nullptr, kGXPanelSlotLayout,
                 &floppy->panel);
  Widget rc = floppy->panel.rc;
  Widget typeRow = XtVaCreateManagedWidget("fileType", xmRowColumnWidgetClass, rc, XmNorientation, XmHORIZONTAL,
                                           nullptr);
  Widget labelForm = XtVaCreateManagedWidget("labelForm", xmFormWidgetClass, typeRow, XmNwidth, 100, nullptr);
  GXPanel_LabelGadget(labelForm, "label", "FileTypeMsg", "Type");
  Widget value = XtVaCreateManagedWidget("value", xmFormWidgetClass, typeRow, nullptr);
  // A drop-down list takes no typed text, so a selection is one of the rows.
  floppy->typeCombo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, value, XmNcomboBoxType, XmDROP_DOWN_LIST,
                                              XmNcolumns, 13, nullptr);
  GXPanel_SetItems(floppy->typeCombo, kTypes, kTypeCount);
  XtAddCallback(floppy->typeCombo, XmNselectionCallback, TypeChanged, nullptr);

  Widget nameRow = XtVaCreateManagedWidget("fileName", xmRowColumnWidgetClass, rc, nullptr);
  Widget labelBox = XtVaCreateManagedWidget("label", xmFormWidgetClass, nameRow, nullptr);
  GXPanel_LabelGadget(labelBox, "label", "PathMsg", "Path");
  Widget nameValue = XtVaCreateManagedWidget("value", xmRowColumnWidgetClass, nameRow, XmNorientation, XmHORIZONTAL,
                                             nullptr);
  Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, nameValue, nullptr);
  floppy->nameCombo = XtVaCreateManagedWidget("cb", xmComboBoxWidgetClass, form, XmNcomboBoxType,
                                              XmDROP_DOWN_COMBO_BOX, XmNcolumns, 44, XmNarrowSize, 0,
                                              XmNshadowThickness, 0, XmNtopAttachment, XmATTACH_FORM,
                                              XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM,
                                              XmNrightAttachment, XmATTACH_FORM, nullptr);
  floppy->nameText = XtNameToWidget(floppy->nameCombo, "*Text");
  GXPanel_FrameComboText(floppy->nameCombo);
  // The callback goes on the combo box's inner text widget to catch typing as well as list
  // choices; the lookup by name can yield null.
  if (floppy->nameText) XtAddCallback(floppy->nameText, XmNvalueChangedCallback, NameChanged, nullptr);
  Widget choose = XtVaCreateManagedWidget("choose", xmFormWidgetClass, nameValue, nullptr);
  char *text = GXConfig_Label("Choose...Msg", "Choose...");
  XmString xs = XmStringCreateLocalized(text);
  // The label string is the caller's to free, and the XmString made from it is a copy.
  free(text);
  Widget button = XtVaCreateManagedWidget("button", xmPushButtonGadgetClass, choose, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
  // The last argument is the file-type mask that gxide.cpp calls kAnyFileType, so devices can be
  // chosen as well as regular files.
  GX_AttachChooser(button, XmNactivateCallback, "", dialog, ChosenFile, nullptr, 3);

  Widget bottom = XtVaCreateManagedWidget("form", xmFormWidgetClass, rc, nullptr);
  xs = XmStringCreateLocalized(const_cast<char *>("Start Connected"));
  floppy->startConnected = XtVaCreateManagedWidget("startconnected", xmToggleButtonGadgetClass, bottom,
                                                   XmNlabelString, xs, XmNindicatorOn, XmINDICATOR_CHECK_BOX,
                                                   XmNleftAttachment, XmATTACH_FORM, nullptr);
  XmStringFree(xs);
  XtAddCallback(floppy->startConnected, XmNvalueChangedCallback, StartChanged, nullptr);
  xs = XmStringCreateLocalized(const_cast<char *>("Create"));
  // Created without being managed, unlike its neighbours: ShowSlot decides from the drive's type
  // whether it appears.
  floppy->createButton = XtVaCreateWidget("create", xmPushButtonGadgetClass, bottom, XmNlabelString, xs,
                                          XmNrightAttachment, XmATTACH_FORM, nullptr);
  XmStringFree(xs);
  XtAddCallback(floppy->createButton, XmNactivateCallback, CreateImage, nullptr);
  GXPanel_Finish(&floppy->panel);
  GX_RegisterHelp(floppy->panel.frame, "floppyConfig");
}

// Entry point from the device-panel table. The reference registered for the drive gives the slot
// number directly, so no search by entry is needed.
void Popup(void *client) {
  const ConfigSlotRef *ref = static_cast<const ConfigSlotRef *>(client);
  floppy->current = ref->slot;
  UpdateEntry(floppy->current);
  ShowSlot(floppy->current);
  GXConfig_ShowPanel(floppy->editor, floppy->panel.frame);
}

// A change of connection state alters what may be edited but no value, so the fields are not
// refilled.
void ShowState(ConfigPage *) { ApplySensitivity(); }
void ToolInstall(void *page) { GXFloppy_ToolInstall(static_cast<ConfigFloppyPage *>(page)); }

}  // namespace

ConfigFloppyPage *GXFloppy_CreatePage(GuiHostState *, ConfigEditor *editor, Widget container, Widget parentEntry,
                                      Widget detail, Widget dialog) {
  // The parentheses value-initialize the record: flags, widgets and connection states that have no
  // initializer start as zero or null.
  floppy = new ConfigFloppyPage();
  floppy->page.select = Select;
  floppy->page.showState = ShowState;
  floppy->editor = editor;
  floppy->group = GXPanel_GroupEntry(container, "floppy", parentEntry, "FloppyDrivesMsg", "Floppy Drives");
  // For each drive the values are read first and the entry is created next, because UpdateEntry
  // needs both to set the label.
  for (int i = 0; i < GXFLOPPY_DRIVES; i++) {
    ReadSlot(i);
    floppy->slots[i].entry = GXPanel_SlotEntry(container, "floppyN", floppy->group, &floppy->page);
    UpdateEntry(i);
    XtManageChild(floppy->slots[i].entry);
    floppy->refs[i] = {i, &floppy->page, editor, false};
    char name[16];
    snprintf(name, sizeof name, "floppy%d", i);
    GuiHost_RegisterDevicePanel(name, floppy->slots[i].entry, floppy->group, container, Popup,
                                &floppy->slots[i].connState, &floppy->refs[i]);
  }
  CreatePanel(detail, dialog);
  GXConfig_OnApply(editor, Apply, floppy);
  GXConfig_OnRevert(editor, Revert, floppy);
  for (FloppySlot &s : floppy->slots) memset(s.dirty, 0, sizeof s.dirty);
  GuiHost_SetToolInstallHook(ToolInstall, floppy);
  IPCCatalog_Bind(kFloppyImageCreateDone, GuiHost_FloppyImageCreateDone);
  // Last, because it needs the finished panel and the values of drive 0.
  ShowSlot(0);
  return floppy;
}

// Looks at the dirty flags alone, so it reports edits made since the last read or write of the
// slots, not a difference in values.
bool GXFloppy_IsModified(const ConfigFloppyPage *page) {
  for (const FloppySlot &s : page->slots) {
    for (bool d : s.dirty) {
      if (d) return true;
    }
  }
  return false;
}

void GXFloppy_ToolInstall(ConfigFloppyPage *page) {
  if (page == nullptr) return;
  // Unapplied edits of drive 0 are dropped here; those of drive 1 stay pending.
  ReadSlot(0);
  UpdateEntry(0);
  // Said explicitly, because ReadSlot has just cleared the dirty flags of drive 0 and they cannot
  // show the change.
  GXConfig_SetModified(true);
  ShowSlot(0);
}

void GuiHost_FloppyImageCreateDone(int32_t success) {
  if (success) {
    Msg_Post(MSG_INFO, "msg.guifloppy.creation.end.success", "The floppy image has been successfully created.\n");
  } else {
    Msg_Post(MSG_ERROR, "msg.guifloppy.creation.end.failure", "Unable to create the floppy image.\n");
  }
  // Tested after the messages, so the outcome is reported even when there is no page to refresh.
  if (floppy == nullptr) return;
  // Cleared before ExistenceStep, which otherwise returns without asking. If the file is still
  // absent after a failure, the new answer makes Create available again.
  floppy->creating = false;
  ExistenceStep();
}
