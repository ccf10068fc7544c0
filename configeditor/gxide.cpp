/*
 * Edits the IDE and SCSI drive slots of a configuration through one panel that is refilled for the
 * selected slot. Each slot has a local copy with dirty flags, read by ReadSlot and written back by
 * Apply. Showing a slot also sends queries about its file, and the panel is completed as the
 * answers arrive: they decide the disk sub-form, whether Create may be pressed and the free space
 * shown. Every answer is matched against the path last asked about, since the name may have
 * changed meanwhile. The code works on a global page pointer and its current slot, which must be
 * set before ShowSlot.
 */
#include "configeditor/gxide.h"

#include <Xm/ComboBox.h>
#include <Xm/Container.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/IconG.h>
#include <Xm/Label.h>
#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configeditor/configchanges.h"
#include "configeditor/gxconfig.h"
#include "configeditor/gxpanel.h"
#include "configeditor/gxplaindisk.h"
#include "configeditor/gxrawdisk.h"
#include "console/guichooser.h"
#include "console/guidevices.h"
#include "console/guihelp.h"
#include "console/guiqueue.h"
#include "console/gxutil.h"
#include "foundation/msg.h"
#include "ipc/config.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kDiskCOWCreate = 620;
constexpr int kGetFileExistence = 616;
constexpr int kGetFreeSpace = 617;
constexpr int kGetDiskInfo = 619;
constexpr int kBigCOWDiskShrink = 140;
// Kinds of disk the QEL process reports for a slot's file.
constexpr int32_t kKindNone = 1, kKindPlain = 2, kKindVirtual = 3, kKindRaw = 5;
// Free space both of whose halves are -1: the QEL process could not tell.
constexpr uint64_t kUnknownSpace = ~(uint64_t)0;
// Motif's file-type mask for any type of file: disks may be devices.
constexpr unsigned char kAnyFileType = 3;
// Slots are numbered in one run, IDE first. The arrays sized by this, kShortNames among them,
// depend on that order.
constexpr int kSlots = GXIDE_IDE_SLOTS + GXIDE_SCSI_SLOTS;
// Longest path the page keeps: the file chooser and the disk messages take 4095 bytes.
constexpr size_t kPathMax = 4095;
// With the upper limit of 65536 MB a size in bytes reaches 2 to the power 36, which is why
// CreateCOWDisk sends it in two halves.
constexpr uint32_t kMinCapacityMB = 1, kMaxCapacityMB = 65536;

// The name is what the configuration stores, and with "Msg" added it is the key of the label's
// translation; the label is the English fallback.
struct NameLabel {
  const char *name;
  const char *label;
};
// The first three rows must stay in the same order as in kScsiTypes: GuiHost_GetDiskInfoDone sets
// type 0, 1 or 2 without looking at the bus.
constexpr NameLabel kIdeTypes[] = {
    {"ata-hardDisk", "Virtual Disk"}, {"plainDisk", "Plain Disk"}, {"rawDisk", "Raw Disk"}, {"atapi-cdrom", "CD-ROM"}};
constexpr NameLabel kScsiTypes[] = {{"scsi-hardDisk", "Virtual Disk"},
                                    {"plainDisk", "Plain Disk"},
                                    {"rawDisk", "Raw Disk"},
                                    {"scsi-cdrom", "CD-ROM"},
                                    {"scsi-passthru", "Generic"}};
constexpr NameLabel kModes[] = {{"persistent", "Persistent"}, {"undoable", "Undoable"}, {"nonpersistent", "Nonpersistent"}};
constexpr const char *kShortNames[kSlots] = {"P-M",      "P-S",      "S-M",      "S-S",      "SCSI 0:0", "SCSI 0:1",
                                             "SCSI 0:2", "SCSI 0:3", "SCSI 0:4", "SCSI 0:5", "SCSI 0:6"};

struct TypeTable {
  const NameLabel *rows;
  int count;
};
// Indexed by IsScsi, IDE first, like typeCombo. The counts are written by hand and must follow the
// arrays.
constexpr TypeTable kTypeTables[2] = {{kIdeTypes, 4}, {kScsiTypes, 5}};

// Indexes IdeSlot::dirty, with F_COUNT last as its size. F_START and F_WRITETHROUGH also travel as
// client data to ToggleChanged.
enum Field { F_PRESENT, F_TYPE, F_MODE, F_FILE, F_START, F_WRITETHROUGH, F_COUNT };

// Type and mode are row numbers in the tables above and are used as indexes unchecked, so the code
// that sets them keeps them in range.
struct IdeSlot {
  Widget entry;
  bool present;
  int32_t type;
  int32_t mode;
  std::string fileName;
  bool startConnected;
  bool writeThrough;
  bool dirty[F_COUNT];
  int32_t connState;  // written by the console's device-panel table
};

}  // namespace

// The registrations keep pointers to connState and refs inside this record, so it must not move.
// The capacity text belongs to the page and not to a slot: a size typed for one new disk is
// offered for the next one too.
struct ConfigIdePage {
  ConfigPage page;  // first: the outline entries carry its address
  ConfigEditor *editor;
  Widget panel, title, typeCombo[2], modeCombo, nameField, writeThrough, startConnected;
  Widget diskForm, rawForm, rawEdit, rawCreate, plainForm, plainEdit, plainCreate, dialog, capacityField;
  Widget createButton, shrinkButton, availField, installButton, removeButton;
  Widget ideGroup, scsiGroup;
  IdeSlot slots[kSlots];  // IDE 0-3, then SCSI 0-6
  ConfigSlotRef refs[kSlots];
  int current;
  int shownKind;  // -1 none, 0 IDE, 1 SCSI
  std::string capacityText = "4000";
  bool creating;
  bool refreshing;  // the panel is being filled from the slot: callbacks are not edits
  // The paths of the queries last sent: an answer for any other path is stale.
  std::string pendingInfo, pendingExistence, pendingFreeSpace;
};

namespace {

// Null until GXIDE_CreatePage. The functions that answers and other modules call test it; the
// widget callbacks do not.
ConfigIdePage *page;

bool IsScsi(int slot) { return slot >= GXIDE_IDE_SLOTS; }

// Builds the configuration key of a slot. IDE slots go two to a channel, so slot 3 becomes
// "ide1:1"; SCSI slots count from zero again, so the first one after the IDE slots is "scsi0:0".
std::string Prefix(int slot) {
  char out[32];
  if (IsScsi(slot)) {
    snprintf(out, sizeof out, "scsi0:%d", slot - GXIDE_IDE_SLOTS);
  } else {
    snprintf(out, sizeof out, "ide%d:%d", slot / 2, slot % 2);
  }
  return out;
}

const TypeTable &Types(int slot) { return kTypeTables[IsScsi(slot) ? 1 : 0]; }

// Ignores case, so a hand-edited "RawDisk" still finds its row. A null or unknown value gives -1,
// which callers must handle before indexing.
int Match(const NameLabel *rows, int count, const char *value) {
  for (int i = 0; i < count; i++) {
    if (value && strcasecmp(rows[i].name, value) == 0) return i;
  }
  return -1;
}

// Generic SCSI devices count as well: like a CD-ROM they have no disk file to create, size or
// shrink, and ShowSlot treats them alike.
bool IsCdrom(const IdeSlot &s, int slot) {
  const char *name = Types(slot).rows[s.type].name;
  return strcmp(name, "atapi-cdrom") == 0 || strcmp(name, "scsi-cdrom") == 0 || strcmp(name, "scsi-passthru") == 0;
}

// Replaces the local copy with the configured values and drops the slot's unapplied edits. Unknown
// types and modes are reported and become row 0, which keeps later table lookups in range.
void ReadSlot(int slot) {
  IdeSlot &s = page->slots[slot];
  std::string p = Prefix(slot);
  s.present = Config_GetBool(false, "%s.present", p.c_str());
  char *type = Config_GetString(Types(slot).rows[0].name, "%s.deviceType", p.c_str());
  int t = Match(Types(slot).rows, Types(slot).count, type);
  if (t < 0) Msg_Post(MSG_ERROR, "msg.gx_ide.devtype", "Unknown device type \"%.100s\"\n", type ? type : "");
  s.type = t < 0 ? 0 : t;
  // Freed after the message above, which quotes it.
  free(type);
  char *mode = Config_GetString("persistent", "%s.mode", p.c_str());
  if (s.present && mode && strcasecmp(mode, "persistent") != 0) Config_MarkModified("%s.mode", p.c_str());
  int m = Match(kModes, 3, mode);
  if (m < 0) Msg_Post(MSG_ERROR, "msg.gx_ide.mode", "Unknown IDE mode.\n");
  s.mode = m < 0 ? 0 : m;
  free(mode);
  char *file = Config_GetPathName(nullptr, "%s.fileName", p.c_str());
  // strnlen stops counting at kPathMax, so a longer path is cut to its first 4095 bytes; a missing
  // one becomes an empty name.
  s.fileName = file ? std::string(file, strnlen(file, kPathMax)) : "";
  free(file);
  s.startConnected = Config_GetBool(true, "%s.startConnected", p.c_str());
  s.writeThrough = Config_GetBool(false, "%s.writeThrough", p.c_str());
  memset(s.dirty, 0, sizeof s.dirty);
}

// Writes just the flagged fields. The flags are cleared at the end, so values that the user did
// not touch are not written back.
void WriteSlot(int slot) {
  IdeSlot &s = page->slots[slot];
  std::string p = Prefix(slot);
  const char *c = p.c_str();
  if (s.dirty[F_PRESENT]) ConfigChanges_SetBool(s.present, "%s.present", c);
  if (s.dirty[F_TYPE]) ConfigChanges_SetString(Types(slot).rows[s.type].name, "%s.deviceType", c);
  if (s.dirty[F_MODE]) ConfigChanges_SetString(kModes[s.mode].name, "%s.mode", c);
  if (s.dirty[F_FILE]) ConfigChanges_SetString(s.fileName.c_str(), "%s.fileName", c);
  if (s.dirty[F_START]) ConfigChanges_SetBool(s.startConnected, "%s.startConnected", c);
  if (s.dirty[F_WRITETHROUGH]) ConfigChanges_SetBool(s.writeThrough, "%s.writeThrough", c);
  memset(s.dirty, 0, sizeof s.dirty);
}

void UpdateEntry(int slot) {
  IdeSlot &s = page->slots[slot];
  std::string label;
  // Reading the label waits for the QEL process, and an answer handled meanwhile (what
  // the slot's file is) may change the type: the label is read again for the new one.
  for (int attempt = 0; attempt < 3; attempt++) {
    // Copies taken before the wait, so the test at the end of the loop can tell whether the slot
    // changed under it.
    bool present = s.present;
    int32_t type = s.type;
    char key[64];
    snprintf(key, sizeof key, "%sMsg", Types(slot).rows[type].name);
    // An absent slot shows "Not Installed" in place of its type, so an installed first IDE slot
    // reads "P-M  Virtual Disk" in English.
    char *text = present ? GXConfig_Label(key, Types(slot).rows[type].label) : GXConfig_Label("Add...Msg", "Not Installed");
    label = std::string(kShortNames[slot]) + "  " + text;
    free(text);
    // The label matches the slot, so the loop ends early. After three tries the last label is used
    // even if the slot changed again, which bounds the wait.
    if (present == s.present && type == s.type) break;
  }
  XmString xs = XmStringCreateLocalized(const_cast<char *>(label.c_str()));
  XtVaSetValues(s.entry, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
}

const char *TypeName(int slot) { return Types(slot).rows[page->slots[slot].type].name; }

void SetManaged(Widget w, bool managed) {
  if (managed) {
    XtManageChild(w);
  } else {
    XtUnmanageChild(w);
  }
}

// The three Create buttons are switched together because LayoutDiskForms leaves just one of the
// three sub-forms managed, so the visible one is right whichever it is.
void SetCreateSensitive(bool on) {
  for (Widget w : {page->createButton, page->plainCreate, page->rawCreate}) XtSetSensitive(w, on);
}

// The sub-form of the slot's disk type, laid out for a file that exists (with its
// capacity in sectors) or does not.
void LayoutDiskForms(bool existing, bool isVirtual, bool shrinkable, uint32_t capacity) {
  ConfigIdePage *pg = page;
  int slot = pg->current;
  const char *type = TypeName(slot);
  bool hardDisk = strcmp(type, "ata-hardDisk") == 0 || strcmp(type, "scsi-hardDisk") == 0;
  bool plainDisk = strcmp(type, "plainDisk") == 0;
  SetManaged(pg->diskForm, hardDisk);
  SetManaged(pg->plainForm, plainDisk);
  // Whatever is neither a virtual nor a plain disk gets the raw form, so callers should bring the
  // slot here with a disk type.
  SetManaged(pg->rawForm, !hardDisk && !plainDisk);
  // While the file exists its kind fixes the slot's type, so the list is locked; it opens again
  // for a name with no disk behind it.
  XtSetSensitive(pg->typeCombo[IsScsi(slot) ? 1 : 0], !existing);
  // Undoes the lock that ShowSlot puts on the mode list for CD-ROM and generic devices.
  XtSetSensitive(pg->modeCombo, True);
  XtSetSensitive(pg->plainEdit, existing);
  XtSetSensitive(pg->rawEdit, existing);
  XtSetSensitive(pg->shrinkButton, existing && isVirtual && shrinkable);
  bool wasRefreshing = pg->refreshing;
  // Setting the field fires CapacityChanged, which would overwrite the size the user typed with
  // that of the existing disk. The earlier value is put back afterwards, so a caller that is
  // itself filling the panel keeps its flag.
  pg->refreshing = true;
  char mb[16];
  // Sectors of 512 bytes to megabytes: 2048 of them make one, so 8192000 sectors show as 4000.
  snprintf(mb, sizeof mb, "%u", capacity >> 11);
  XmTextFieldSetString(pg->capacityField, const_cast<char *>(existing ? mb : pg->capacityText.c_str()));
  pg->refreshing = wasRefreshing;
  XtSetSensitive(pg->capacityField, !existing);
}

void ExistenceAnswer(const char *path, bool exists) {
  // ShowSlot clears or replaces pendingExistence for each new name, so an answer for the name
  // before does not switch the buttons.
  if (page == nullptr || page->pendingExistence != path) return;
  SetCreateSensitive(!exists);
}

void FreeSpaceAnswer(const char *path, uint64_t space) {
  if (page == nullptr || page->pendingFreeSpace != path) return;
  // ShowSlot hides the field when it asks, so it reappears here together with a figure that
  // belongs to the current file.
  XtManageChild(page->availField);
  char text[32];
  if (space == kUnknownSpace) {
    char *unknown = GXConfig_Label("msg.guiide.unknown", "Unknown");
    snprintf(text, sizeof text, "%.20s", unknown);
    free(unknown);
  } else {
    // Bytes to whole megabytes, rounded down: 5368709120 bytes show as 5120.
    snprintf(text, sizeof text, "%llu", (unsigned long long)(space >> 20));
  }
  XmTextFieldSetString(page->availField, text);
}

// What the shown slot's connection-state word leaves editable.
void ApplyState(ConfigIdePage *pg) {
  const IdeSlot &s = pg->slots[pg->current];
  bool unregistered = s.connState == GUIDEVICE_UNREGISTERED;
  XtSetSensitive(pg->startConnected, unregistered);
  XtSetSensitive(pg->installButton, unregistered && !s.present);
  XtSetSensitive(pg->removeButton, unregistered && s.present);
  XtSetSensitive(pg->panel, s.connState != GUIDEVICE_CONNECTED);
}

// Fills the panel from a slot and sends the queries that complete it. The slot must be
// pg->current, because LayoutDiskForms and ApplyState take the slot from there.
void ShowSlot(int slot) {
  ConfigIdePage *pg = page;
  IdeSlot &s = pg->slots[slot];
  pg->refreshing = true;
  int kind = IsScsi(slot) ? 1 : 0;
  // The title and the type list are swapped just when the bus changes. The initial -1 differs from
  // both kinds, so the first call makes the swap too.
  if (kind != pg->shownKind) {
    XmString xs = XmStringCreateLocalized(const_cast<char *>(kind ? "SCSI Drive" : "IDE Drive"));
    XtVaSetValues(pg->title, XmNlabelString, xs, nullptr);
    XmStringFree(xs);
    XtUnmanageChild(pg->typeCombo[1 - kind]);
    XtManageChild(pg->typeCombo[kind]);
    pg->shownKind = kind;
  }
  XtVaSetValues(pg->typeCombo[kind], XmNselectedPosition, s.type, nullptr);
  XtVaSetValues(pg->modeCombo, XmNselectedPosition, s.mode, nullptr);
  // The field is only rewritten when it shows something else: a refresh from its own
  // callback must not move the cursor.
  char *shown = XmTextFieldGetString(pg->nameField);
  if (!shown || s.fileName != shown) {
    XmTextFieldSetString(pg->nameField, const_cast<char *>(s.fileName.c_str()));
    XmTextFieldSetInsertionPosition(pg->nameField, (XmTextPosition)s.fileName.size());
  }
  XtFree(shown);
  // False suppresses the callback here and on the next toggle; ToggleChanged flips the stored
  // value and would undo it.
  XmToggleButtonSetState(pg->startConnected, s.startConnected, False);
  XmToggleButtonSetState(pg->writeThrough, s.writeThrough, False);
  // Lowered before the layout and queries below, which do not edit the slot's text fields;
  // LayoutDiskForms raises it again for its own field.
  pg->refreshing = false;
  if (IsCdrom(s, slot)) {
    for (Widget w : {pg->diskForm, pg->rawForm, pg->plainForm, pg->writeThrough}) XtUnmanageChild(w);
    XtManageChild(pg->startConnected);
    // An existing disk shown earlier may have left this list locked, and no disk answer will
    // unlock it for this kind of device.
    XtSetSensitive(pg->typeCombo[kind], True);
    XtSetSensitive(pg->modeCombo, False);
  } else {
    XtUnmanageChild(pg->startConnected);
    XtManageChild(pg->writeThrough);
    // Forgets the previous question first, so with an empty name GuiHost_GetDiskInfoDone rejects a
    // late answer for the old file.
    pg->pendingInfo.clear();
    if (s.fileName.empty()) {
      // No name means no disk: the sub-form is laid out at once as for a new one, with the typed
      // capacity in the field.
      LayoutDiskForms(false, false, false, 0);
    } else {
      // The answer (GuiHost_GetDiskInfoDone) lays the sub-forms out.
      pg->pendingInfo = s.fileName;
      QELfer_Send(kGetDiskInfo, nullptr, s.fileName.c_str());
    }
  }
  // Off until the answer says the file is absent. While a creation runs no question is sent, so
  // the buttons stay off until GXIDE_DiskCreated.
  SetCreateSensitive(false);
  pg->pendingExistence.clear();
  if (!pg->creating && !s.fileName.empty()) {
    pg->pendingExistence = s.fileName;
    QELfer_Send(kGetFileExistence, nullptr, s.fileName.c_str(), GuiQueue_FileExistenceHandle(ExistenceAnswer));
  }
  // Hidden so that the free space of the previous file is not shown beside the new name while the
  // answer is awaited.
  XtUnmanageChild(pg->availField);
  pg->pendingFreeSpace = s.fileName;
  QELfer_Send(kGetFreeSpace, nullptr, s.fileName.c_str(), GuiQueue_FreeSpaceHandle(FreeSpaceAnswer));
  ApplyState(pg);
}

// Call it after storing the value and while the edited slot is still current, since the flag goes
// to that slot.
void Changed(int field) {
  page->slots[page->current].dirty[field] = true;
  GXConfig_MarkChanged();
}

// All slot entries carry the same page address, so the slot is found by its entry widget. An entry
// that belongs to no slot leaves the current one in place.
void Select(ConfigEditor *editor, ConfigPage *, int32_t) {
  ConfigIdePage *pg = page;
  Widget entry = pg->page.selectedEntry;
  for (int i = 0; i < kSlots; i++) {
    if (pg->slots[i].entry == entry) pg->current = i;
  }
  UpdateEntry(pg->current);
  ShowSlot(pg->current);
  GXConfig_ShowPanel(editor, pg->panel);
}

// The counterpart of Select for the device-panel table: the registered reference names the slot
// and the editor.
void Popup(void *client) {
  const ConfigSlotRef *ref = static_cast<const ConfigSlotRef *>(client);
  page->current = ref->slot;
  UpdateEntry(page->current);
  ShowSlot(page->current);
  GXConfig_ShowPanel(ref->editor, page->panel);
}

void ShowState(ConfigPage *) { ApplyState(page); }

// The table gets addresses inside the page record: the state word it writes to and the reference
// it hands back to Popup. The slot's entry must exist by now.
void RegisterPanel(int slot, Widget container, Widget group) {
  page->refs[slot] = {slot, &page->page, page->editor, IsScsi(slot)};
  GuiHost_RegisterDevicePanel(Prefix(slot).c_str(), page->slots[slot].entry, group, container, Popup,
                              &page->slots[slot].connState, &page->refs[slot]);
}

void Apply(Widget, XtPointer, XtPointer) {
  // The adapter's own flag follows from the slots: scsi0 is present when at least one SCSI slot
  // is. It is written just when that differs from the stored value, so installing scsi0:3 alone
  // turns it on and removing it again turns it off.
  bool scsiStored = Config_GetBool(false, "scsi0.present");
  bool scsiAny = false;
  for (int i = 0; i < kSlots; i++) {
    WriteSlot(i);
    if (IsScsi(i) && page->slots[i].present) scsiAny = true;
  }
  if (scsiAny != scsiStored) ConfigChanges_SetBool(scsiAny, "scsi0.present");
}

// Every slot is read again, not just the shown one, and then the panel and its queries are started
// over for the current slot.
void Revert(Widget, XtPointer, XtPointer) {
  for (int i = 0; i < kSlots; i++) {
    ReadSlot(i);
    UpdateEntry(i);
  }
  ShowSlot(page->current);
}

// The chosen label back to its row: the combo box hands over the item text.
int ComboIndex(XtPointer callData, const NameLabel *rows, int count) {
  auto *cb = static_cast<XmComboBoxCallbackStruct *>(callData);
  if (!cb || !cb->item_or_text) return -1;
  char *text = nullptr;
  text = static_cast<char *>(XmStringUnparse(cb->item_or_text, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0,
                                             XmOUTPUT_ALL));
  int found = -1;
  for (int i = 0; i < count && text; i++) {
    char key[64];
    snprintf(key, sizeof key, "%sMsg", rows[i].name);
    char *label = GXConfig_Label(key, rows[i].label);
    if (strcmp(label, text) == 0) found = i;
    // Each label is a fresh allocation, so it is freed on every pass, whether it matched or not.
    free(label);
  }
  XtFree(text);
  return found;
}

void TypeChanged(Widget, XtPointer, XtPointer callData) {
  if (page->refreshing) return;
  // Kept in a local so that all the steps below act on one slot, even though UpdateEntry waits for
  // the QEL process.
  int slot = page->current;
  int t = ComboIndex(callData, Types(slot).rows, Types(slot).count);
  if (t < 0 || t == page->slots[slot].type) return;
  page->slots[slot].type = t;
  Changed(F_TYPE);
  UpdateEntry(slot);
  // The type decides the sub-form and whether write caching or Start Connected is offered, so the
  // panel is laid out again.
  ShowSlot(slot);
}

// Nothing else in the panel or the outline label depends on the mode, so storing and flagging it
// is enough.
void ModeChanged(Widget, XtPointer, XtPointer callData) {
  if (page->refreshing) return;
  int m = ComboIndex(callData, kModes, 3);
  if (m < 0 || m == page->slots[page->current].mode) return;
  page->slots[page->current].mode = m;
  Changed(F_MODE);
}

// Runs on every change of the text, so each keystroke gives a new name and new queries; the
// pending paths sort out the answers that come too late.
void NameChanged(Widget w, XtPointer, XtPointer) {
  if (page->refreshing) return;
  char *text = XmTextFieldGetString(w);
  std::string value(text ? text : "", text ? strnlen(text, kPathMax) : 0);
  XtFree(text);
  IdeSlot &s = page->slots[page->current];
  // Without this test, text set again to the same name would mark the slot changed.
  if (value == s.fileName) return;
  s.fileName = value;
  Changed(F_FILE);
  UpdateEntry(page->current);
  ShowSlot(page->current);
}

// The chooser's path goes through the field, whose callback stores it.
void ChosenName(void *, const char *path) {
  XmTextFieldSetString(page->nameField, const_cast<char *>(path));
  // Puts the cursor after the last character, so the end of a long path, where the file name is,
  // comes into view.
  XmTextFieldSetInsertionPosition(page->nameField, (XmTextPosition)strlen(path));
}

void ToggleChanged(Widget w, XtPointer client, XtPointer) {
  if (page->refreshing) return;
  IdeSlot &s = page->slots[page->current];
  int field = (int)(intptr_t)client;
  // Any field other than F_START is taken as write-through, so a further toggle needs its own case
  // here.
  bool &value = field == F_START ? s.startConnected : s.writeThrough;
  // Flipping stays in step with the widget because ShowSlot sets both toggles from these values.
  value = !value;
  Changed(field);
}

// Sets the flag just on a real change. No ShowSlot is needed: the file and type are the same, so
// the label and the buttons are all that can differ.
void SetPresent(bool present) {
  IdeSlot &s = page->slots[page->current];
  if (s.present != present) {
    s.present = present;
    Changed(F_PRESENT);
  }
  UpdateEntry(page->current);
  ApplyState(page);
}
void Install(Widget, XtPointer, XtPointer) { SetPresent(true); }
void Remove(Widget, XtPointer, XtPointer) { SetPresent(false); }

void CapacityChanged(Widget w, XtPointer, XtPointer) {
  if (page->refreshing) return;
  char *text = XmTextFieldGetString(w);
  // At most 64 bytes are kept. No dirty flag is set, because the capacity is an argument for
  // creating a disk and not a configuration value.
  page->capacityText = std::string(text ? text : "", text ? strnlen(text, 64) : 0);
  XtFree(text);
}

// The file of every disk operation: the name field's text at the moment of the action.
std::string CurrentFile(void) {
  char *file = XmTextFieldGetString(page->nameField);
  std::string path(file ? file : "", file ? strnlen(file, kPathMax) : 0);
  XtFree(file);
  return path;
}

// The bus name that disk creation takes as an argument, from the current slot.
const char *Adapter(void) { return IsScsi(page->current) ? "scsi" : "ide"; }

// Decimal, hexadecimal after "0x" or octal after a leading 0; the whole text must be the
// number.
bool ParseCapacity(const std::string &text, uint32_t *mb) {
  if (text.empty()) return false;
  // strtoull reports overflow through errno and does not clear it on success, so an old error
  // would otherwise reject a good number.
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  // The sign needs its own test because strtoull accepts "-5" and returns a huge wrapped value
  // without an error. Text left over, as in "40MB", fails on *end. With base 0, "0x1000" gives
  // 4096 and "010" gives 8.
  if (errno != 0 || *end != '\0' || text[0] == '-' || text[0] == '+' || v < kMinCapacityMB || v > kMaxCapacityMB) {
    return false;
  }
  *mb = (uint32_t)v;
  return true;
}

void CreateCOWDisk(Widget, XtPointer, XtPointer) {
  uint32_t mb = 0;
  if (!ParseCapacity(page->capacityText, &mb)) {
    Msg_Post(MSG_ERROR, "msg.guiide.badcapacity",
             "Incorrect capacity \"%.64s\".\nIt should be a number between %u and %u MB.\n\nDisk not created.\n",
             page->capacityText.c_str(), kMinCapacityMB, kMaxCapacityMB);
    return;
  }
  // Widened before the shift: from 4096 MB on, the byte count no longer fits in 32 bits. At 65536
  // MB the high half sent below is 16 and the low half 0.
  uint64_t bytes = (uint64_t)mb << 20;
  // Stays set until GXIDE_DiskCreated. Meanwhile ShowSlot skips the existence query, so moving to
  // another slot does not bring Create back.
  page->creating = true;
  SetCreateSensitive(false);
  std::string path = CurrentFile();
  QELfer_Send(kDiskCOWCreate, nullptr, path.c_str(), Adapter(), (uint32_t)(bytes >> 32), (uint32_t)bytes);
  Msg_Post(MSG_INFO, "msg.guiide.creation.cow.begin", "Creation of the \"%s\" virtual disk in progress...\n",
           path.c_str());
}

void ShrinkDisk(Widget, XtPointer, XtPointer) {
  // The answer is the index in this table, so "Yes" must stay first; the null pair ends the list.
  static const MsgButton kYesNo[] = {{"msg.disk.yesButton", "Yes"}, {"msg.disk.noButton", "No"}, {nullptr, nullptr}};
  int answer = Msg_Question(kYesNo, "msg.guiide.shrinkQuestion",
                            "The shrink button is only effective if the\nvirtual disk has been prepared for "
                            "shrinking.\nThe virtual disk may be prepared by selecting the\nShrink tab in a recent "
                            "version of the Halvex Tools\nwhile the virtual machine is running.\n\nDo you want to "
                            "continue?\n");
  // The file name is taken after the answer, so it is the one in the field at that moment.
  if (answer == 0) QELfer_Send(kBigCOWDiskShrink, nullptr, CurrentFile().c_str());
}

void EditRawDisk(Widget, XtPointer, XtPointer) { GXRawDisk_Edit(page->dialog, CurrentFile().c_str()); }
void CreateRawDisk(Widget, XtPointer, XtPointer) { GXRawDisk_Create(page->dialog, CurrentFile().c_str()); }
void EditPlainDisk(Widget, XtPointer, XtPointer) { GXPlainDisk_Edit(page->dialog, CurrentFile().c_str()); }
// Unlike the raw disk dialog, this one is also told which bus the disk is for.
void CreatePlainDisk(Widget, XtPointer, XtPointer) {
  GXPlainDisk_Create(page->dialog, CurrentFile().c_str(), Adapter());
}

Widget Label(Widget parent, const char *name, const char *key, const char *text) {
  char *label = GXConfig_Label(key, text);
  XmString xs = XmStringCreateLocalized(label);
  Widget w = XtVaCreateManagedWidget(name, xmLabelWidgetClass, parent, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
  free(label);
  return w;
}

// Returns the list unmanaged, because the two type lists share one place and ShowSlot shows the
// one for the slot's bus.
Widget Combo(Widget parent, const NameLabel *rows, int count, XtCallbackProc cb) {
  Widget combo = XtVaCreateWidget(parent == nullptr ? "" : "typecb", xmComboBoxWidgetClass, parent, XmNcomboBoxType,
                                  XmDROP_DOWN_LIST, XmNvisibleItemCount, count, XmNcolumns, 13, nullptr);
  for (int i = 0; i < count; i++) {
    char key[64];
    snprintf(key, sizeof key, "%sMsg", rows[i].name);
    char *label = GXConfig_Label(key, rows[i].label);
    XmString xs = XmStringCreateLocalized(label);
    // Position 0 appends at the end, so the items keep the order of the rows. ShowSlot depends on
    // this when it sets the selected position from a row number.
    XmComboBoxAddItem(combo, xs, 0, False);
    XmStringFree(xs);
    free(label);
  }
  XtAddCallback(combo, XmNselectionCallback, cb, nullptr);
  return combo;
}

// Created unmanaged: ShowSlot shows Start Connected for removable devices and write-through for
// disks. The field number is packed into the client data, so one callback serves both.
Widget Toggle(Widget parent, const char *name, const char *text, int field) {
  XmString xs = XmStringCreateLocalized(const_cast<char *>(text));
  Widget w = XtVaCreateWidget(name, xmToggleButtonWidgetClass, parent, XmNlabelString, xs, XmNindicatorOn,
                              XmINDICATOR_CHECK_BOX, nullptr);
  XmStringFree(xs);
  XtAddCallback(w, XmNvalueChangedCallback, ToggleChanged, (XtPointer)(intptr_t)field);
  return w;
}

// Expects pg->dialog to be set already, because the file chooser is attached to it here.
void CreatePanel(ConfigIdePage *pg, Widget detail) {
  // The title is the drive kind's and changes with it: no catalogue key.
  GXPanel panel;
  GXPanel_Create(detail, "ide", nullptr, "IDE Drive", Install, Remove, nullptr, {20, false}, &panel);
  pg->panel = panel.frame;
  pg->title = panel.title;
  pg->installButton = panel.install;
  pg->removeButton = panel.remove;
  Widget rc = panel.rc;
  GX_RegisterHelp(pg->panel, "ideConfig");
  Widget typemode = XtVaCreateManagedWidget("typemode", xmRowColumnWidgetClass, rc, XmNorientation, XmHORIZONTAL, nullptr);
  Label(typemode, "typelabel", "DeviceTypeMsg", "Device Type");
  // Index 0 is IDE and 1 is SCSI, as in kTypeTables; ShowSlot and LayoutDiskForms pick the list by
  // that index.
  pg->typeCombo[0] = Combo(typemode, kIdeTypes, 4, TypeChanged);
  pg->typeCombo[1] = Combo(typemode, kScsiTypes, 5, TypeChanged);
  Label(typemode, "modelabel", "DeviceModeMsg", "Mode");
  pg->modeCombo = Combo(typemode, kModes, 3, ModeChanged);
  XtManageChild(pg->modeCombo);
  Widget name = XtVaCreateManagedWidget("fileName", xmRowColumnWidgetClass, rc, XmNorientation, XmHORIZONTAL, nullptr);
  Label(name, "label", "NameMsg", "Name");
  pg->nameField = XtVaCreateManagedWidget("textfield", xmTextFieldWidgetClass, name, XmNcolumns, 32, nullptr);
  XtAddCallback(pg->nameField, XmNvalueChangedCallback, NameChanged, nullptr);
  char *chooseLabel = GXConfig_Label("Choose...Msg", "Choose...");
  Widget choose = GX_CreatePushButton(chooseLabel, "choose", name, nullptr, nullptr);
  free(chooseLabel);
  GX_AttachChooser(choose, XmNactivateCallback, "Choose...", pg->dialog, ChosenName, nullptr, kAnyFileType);
  pg->writeThrough = Toggle(rc, "writethrough", "Disable write caching", F_WRITETHROUGH);
  pg->diskForm = XtVaCreateWidget("diskform", xmRowColumnWidgetClass, rc, nullptr);
  Widget capacityRow = XtVaCreateManagedWidget("form", xmRowColumnWidgetClass, pg->diskForm, XmNorientation,
                                               XmHORIZONTAL, nullptr);
  Label(capacityRow, "caplabel", "CapacityMsg", "Capacity (MB):");
  pg->capacityField = XtVaCreateManagedWidget("capvalue", xmTextFieldWidgetClass, capacityRow, XmNcolumns, 8, nullptr);
  XtAddCallback(pg->capacityField, XmNvalueChangedCallback, CapacityChanged, nullptr);
  char *create = GXConfig_Label("CreateMsg", "Create");
  pg->createButton = GX_CreatePushButton(create, "create", capacityRow, CreateCOWDisk, nullptr);
  free(create);
  char *shrink = GXConfig_Label("ShrinkMsg", "Shrink");
  pg->shrinkButton = GX_CreatePushButton(shrink, "shrink", capacityRow, ShrinkDisk, nullptr);
  free(shrink);
  Widget availRow = XtVaCreateManagedWidget("form", xmRowColumnWidgetClass, pg->diskForm, XmNorientation,
                                            XmHORIZONTAL, nullptr);
  Label(availRow, "availlabel", "AvailableMsg", "Available (MB):");
  Pixel background = 0;
  XtVaGetValues(availRow, XmNbackground, &background, nullptr);
  // A read-only text field without a frame, so it looks like a label. It appears when
  // FreeSpaceAnswer has a figure for it.
  pg->availField = XtVaCreateWidget("availvalue", xmTextFieldWidgetClass, availRow, XmNeditable, False,
                                    XmNcursorPositionVisible, False, XmNshadowThickness, 0, XmNborderColor,
                                    background, XmNcolumns, 10, nullptr);
  pg->rawForm = XtVaCreateWidget("rawdiskform", xmRowColumnWidgetClass, rc, XmNorientation, XmHORIZONTAL, nullptr);
  pg->rawEdit = GX_CreatePushButton("Edit...", "edit", pg->rawForm, EditRawDisk, nullptr);
  pg->rawCreate = GX_CreatePushButton("Create...", "create", pg->rawForm, CreateRawDisk, nullptr);
  pg->plainForm = XtVaCreateWidget("plaindiskform", xmRowColumnWidgetClass, rc, XmNorientation, XmHORIZONTAL, nullptr);
  pg->plainEdit = GX_CreatePushButton("Edit...", "edit", pg->plainForm, EditPlainDisk, nullptr);
  pg->plainCreate = GX_CreatePushButton("Create...", "create", pg->plainForm, CreatePlainDisk, nullptr);
  pg->startConnected = Toggle(rc, "startconnected", "Start Connected", F_START);
  GXPanel_Finish(&panel);
}

// The data goes into the entry's user data: the page address for a drive, null for the two group
// headings.
Widget Entry(Widget container, const char *name, Widget parent, const char *label, XtPointer data) {
  XmString xs = XmStringCreateLocalized(const_cast<char *>(label));
  Widget w = XtVaCreateManagedWidget(name, xmIconGadgetClass, container, XmNentryParent, parent, XmNlabelString, xs,
                                     XmNuserData, data, XmNoutlineState, XmEXPANDED, XmNshadowThickness, 0, nullptr);
  XmStringFree(xs);
  return w;
}

}  // namespace

ConfigIdePage *GXIDE_CreatePage(GuiHostState *, ConfigEditor *editor, Widget container, Widget parentEntry,
                                Widget detail, Widget dialog) {
  // Set before anything else, as the helpers below reach the record through the global. The
  // parentheses zero the members that have no initializer, such as the flags and the current slot.
  page = new ConfigIdePage();
  page->dialog = dialog;
  page->page.select = Select;
  page->page.showState = ShowState;
  page->editor = editor;
  // Zero would mean that the IDE list is already shown, and ShowSlot would then not manage it for
  // an IDE slot.
  page->shownKind = -1;
  char *scsi = GXConfig_Label("SCSIDrivesMsg", "SCSI Devices");
  char *ide = GXConfig_Label("IDEDrivesMsg", "IDE Drives");
  page->scsiGroup = Entry(container, "scsi", parentEntry, scsi, nullptr);
  for (int i = GXIDE_IDE_SLOTS; i < kSlots; i++) {
    ReadSlot(i);
    page->slots[i].entry = Entry(container, "scsiN", page->scsiGroup, "", &page->page);
    // This can handle answers while it waits, before the panel exists. The pending paths are still
    // empty then, so GuiHost_GetDiskInfoDone turns them away before it touches a widget.
    UpdateEntry(i);
    RegisterPanel(i, container, page->scsiGroup);
  }
  page->ideGroup = Entry(container, "ide", parentEntry, ide, nullptr);
  for (int i = 0; i < GXIDE_IDE_SLOTS; i++) {
    ReadSlot(i);
    page->slots[i].entry = Entry(container, "ideN", page->ideGroup, "", &page->page);
    UpdateEntry(i);
    RegisterPanel(i, container, page->ideGroup);
  }
  free(scsi);
  free(ide);
  // The panel is built but not filled here; the first ShowSlot, from a selection or
  // GXIDE_ShowCurrent, does that.
  CreatePanel(page, detail);
  GXConfig_OnApply(editor, Apply, page);
  GXConfig_OnRevert(editor, Revert, page);
  return page;
}

// Checks the local copies, so an installed slave without its master is found before the edits are
// applied. With no page there is nothing to object to and the result is true.
bool GXIDE_CheckSlaves(const ConfigIdePage *pg) {
  if (pg == nullptr) return true;
  bool present[GXIDE_IDE_SLOTS];
  for (int i = 0; i < GXIDE_IDE_SLOTS; i++) present[i] = pg->slots[i].present;
  return ConfigIde_SlavesHaveMasters(present);
}

// True as soon as one dirty flag is up, including one raised by GuiHost_GetDiskInfoDone when a
// file turns out to be of another kind.
bool GXIDE_IsModified(const ConfigIdePage *pg) {
  for (const IdeSlot &s : pg->slots) {
    for (bool d : s.dirty) {
      if (d) return true;
    }
  }
  return false;
}

void GuiHost_DiskCOWCreateDone(int32_t success) {
  if (success) {
    Msg_Post(MSG_INFO, "msg.guiide.creation.cow.end.success", "The virtual disk has been successfully created.\n");
  } else {
    Msg_Post(MSG_ERROR, "msg.guiide.creation.cow.end.failure", "Unable to create the virtual disk.\n");
  }
  GXIDE_DiskCreated();
}

void GXIDE_ShowCurrent(void) {
  if (page) ShowSlot(page->current);
}

// The flag must fall before ShowSlot, which otherwise skips the existence query. The fresh disk
// query then lays the panel out for the new file, or as before if the creation failed.
void GXIDE_DiskCreated(void) {
  if (page == nullptr) return;
  page->creating = false;
  ShowSlot(page->current);
}

void GuiHost_GetDiskInfoDone(const char *path, int32_t found, int32_t capacity, int32_t kind, int32_t shrinkable,
                             const char *device) {
  ConfigIdePage *pg = page;
  if (pg == nullptr || path == nullptr || pg->pendingInfo.empty() || pg->pendingInfo != path) return;
  // Taken as answered, so a second answer for the same path is ignored until ShowSlot asks again.
  pg->pendingInfo.clear();
  int slot = pg->current;
  // A file that is missing, empty or no disk is treated as a disk still to be created, so the
  // capacity can be edited.
  if (!found || capacity == 0 || kind == kKindNone) {
    LayoutDiskForms(false, false, false, 0);
    return;
  }
  // The file decides what the slot is: an existing disk of another kind changes its type.
  int type = kind == kKindVirtual ? 0 : kind == kKindPlain ? 1 : kind == kKindRaw ? 2 : -1;
  if (kind == kKindRaw) GXRawDisk_SetDeviceName(device ? device : "");
  IdeSlot &s = pg->slots[slot];
  // An unlisted kind gives -1 and leaves the type as it is. Otherwise the correction is flagged
  // like an edit, so merely showing a slot can mark the configuration changed.
  if (type >= 0 && type != s.type) {
    s.type = type;
    Changed(F_TYPE);
    // The list is moved to match without TypeChanged taking it for a choice of the user.
    pg->refreshing = true;
    XtVaSetValues(pg->typeCombo[IsScsi(slot) ? 1 : 0], XmNselectedPosition, type, nullptr);
    pg->refreshing = false;
    UpdateEntry(slot);
  }
  // Comes after the type correction because the sub-form is chosen from the slot's type.
  LayoutDiskForms(true, kind == kKindVirtual, shrinkable != 0, (uint32_t)capacity);
}
