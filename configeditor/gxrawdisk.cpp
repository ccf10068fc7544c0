/*
 * Edits the access rights of the partitions in a raw disk description, with widgets and data held
 * in one static record that is reused from run to run. GetDeviceInfo parks the description of an
 * accepted device in pending; Load takes it from there or, when there is none, asks the QEL
 * process for the description of the file, and BuildRows turns it into toggles. Saving reads the
 * toggles back into that same description, checks it for overlaps, packs and sends it. Taking the
 * dialog down sets done, the flag RunEditor hands to the modal loop. Build must run before Load,
 * which writes to the labels.
 */
#include "configeditor/gxrawdisk.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configeditor/gxide.h"
#include "console/guichooser.h"
#include "console/gxutil.h"
#include "disklib/diskmarshall.h"
#include "disklib/saferawdisk.h"
#include "foundation/msg.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kSafeRawDiskGetInfo = 137;
constexpr int kSafeRawDiskSave = 142;
constexpr int kSafeRawDiskLoad = 143;
// The column number is the stored access value: 0 for no access, 1 for read only, 2 for
// read/write. BuildRows and SaveCallback both rely on this order.
constexpr int kAccessColumns = 3;
// Longest text shown for a partition type or device: they come from the QEL process.
constexpr size_t kTextMax = 64;
// The device prompt and the disk messages take paths of up to 4095 bytes.
constexpr size_t kPathMax = 4095;
const MsgButton kYesNo[] = {{"msg.disk.yesButton", "Yes"}, {"msg.disk.noButton", "No"}, {nullptr, nullptr}};

// info and pending are owned by this record and released with SafeRawDisk_FreeInfo. The entries of
// toggles follow the ranges of info, so info may not be replaced without a call of BuildRows.
struct RawEditor {
  Widget shell, box, fileLabel, deviceLabel, rowsForm, rows;
  Widget toggles[SAFERAWDISK_MAX_RANGES][kAccessColumns];
  SafeRawDiskInfo *info;     // shown in the editor
  SafeRawDiskInfo *pending;  // of a newly accepted device, taken by the next load
  std::string file;
  std::string deviceName;
  Widget parent;
  bool done;
} raw;

bool Load(void);

// strnlen stops at max, so a fixed array without a terminator is not read past its end. Null gives
// an empty string.
std::string Bounded(const char *text, size_t max) { return text ? std::string(text, strnlen(text, max)) : ""; }

// Asks the QEL process to describe the device's partitions; TRUE (and the description
// pending for the next load) when it accepts the device.
bool GetDeviceInfo(const std::string &device) {
  if (device.empty()) {
    Msg_Post(MSG_ERROR, "msg.guiide.create.baddevicename", "You must specify a valid device name.\n");
    return false;
  }
  QELferOwnedBlob form = {};
  char *error = nullptr;
  if (QELfer_Send(kSafeRawDiskGetInfo, nullptr, device.c_str(), &form, &error) != QELFER_OK) return false;
  SafeRawDiskInfo *info = Disk_UnmarshallSafeRawInfo(static_cast<const uint8_t *>(form.data), form.size);
  // An empty answer is not an error: it means that there is no description. Bytes that do not
  // unpack are one.
  bool malformed = info == nullptr && form.size > 0;
  free(form.data);
  bool ok = false;
  // The error text is looked at first, so a refusal by the QEL process is reported as such
  // whatever came in the form.
  if (error != nullptr) {
    Msg_Post(MSG_ERROR, "msg.gui.invaliddevice", "%.200s%s is not a valid raw disk device\n", error, device.c_str());
  } else if (malformed) {
    Msg_Post(MSG_ERROR, "msg.guiide.badrawform", "The description of the raw disk device %s cannot be read.\n",
             device.c_str());
  } else {
    ok = true;
  }
  free(error);
  if (!ok) {
    SafeRawDisk_FreeInfo(info);
    return false;
  }
  // Without a description the device name stays as it was.
  if (info) raw.deviceName = Bounded(info->device, sizeof info->device);
  // A description that no load has taken is released before it is replaced. pending may become
  // null here, and Load then asks for the description of the file instead.
  SafeRawDisk_FreeInfo(raw.pending);
  raw.pending = info;
  return true;
}

bool AskDevice(const char *prompt) {
  // One byte more than the longest path, for the terminator.
  char buffer[kPathMax + 1];
  do {
    if (!GX_GetFileName(prompt, raw.parent, sizeof buffer, buffer)) return false;
  } while (!GetDeviceInfo(buffer));
  // The path as typed stands until Load replaces it with the device named in the description.
  raw.deviceName = buffer;
  return true;
}

void SetLabel(Widget w, const std::string &text) {
  XmString xs = XmStringCreateLocalized(const_cast<char *>(text.c_str()));
  XtVaSetValues(w, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
}

Widget Label(WidgetClass cls, Widget parent, const std::string &text, Position x) {
  XmString xs = XmStringCreateLocalized(const_cast<char *>(text.c_str()));
  Widget w = XtVaCreateManagedWidget("label", cls, parent, XmNlabelString, xs, XmNx, x, XmNalignment,
                                     XmALIGNMENT_CENTER, nullptr);
  XmStringFree(xs);
  return w;
}

// Unmanaging the box unmaps it, which brings Unmapped and so the end of the modal loop. With
// raw.info cleared, a further Save returns at once.
void Close(void) {
  XtUnmanageChild(raw.box);
  SafeRawDisk_FreeInfo(raw.info);
  raw.info = nullptr;
}

void Unmapped(Widget, XtPointer, XtPointer) { raw.done = true; }
void CancelCallback(Widget, XtPointer, XtPointer) { Close(); }

void SaveCallback(Widget, XtPointer, XtPointer) {
  SafeRawDiskInfo *info = raw.info;
  if (info == nullptr) return;
  for (uint32_t i = 0; i < info->count; i++) {
    // Read/write is what remains when neither of the first two toggles is set: a row with only the
    // second one on gives 1, a row with only the third gives 2.
    uint32_t access = 2;
    if (XmToggleButtonGetState(raw.toggles[i][0])) {
      access = 0;
    } else if (XmToggleButtonGetState(raw.toggles[i][1])) {
      access = 1;
    }
    info->ranges[i].access = access;
  }
  int a = 0, b = 0;
  if (!SafeRawDisk_FindConflict(info, &a, &b)) {
    Msg_Post(MSG_WARNING, "msg.guix_disk_manager.partoverlap",
             "Partitions %d and %d overlap.\nConsequently, they should have the\nsame access rights.\n\nClick on "
             "the OK button, then\nmodify their access rights.\n",
             a, b);
    // The dialog stays up and keeps its description, so the user can change the toggles and save
    // again; the loop above then reads all rows afresh.
    return;
  }
  snprintf(info->device, sizeof info->device, "%s", raw.deviceName.c_str());
  // Static, so that the packing buffer takes no room on the stack.
  static uint8_t buffer[DISKMARSHALL_BUFFER_SIZE];
  size_t length = 0;
  if (!Disk_MarshallSafeRawInfo(info, buffer, sizeof buffer, &length)) {
    Msg_Post(MSG_ERROR, "msg.guiide.rawsave", "The raw disk description is too large to be saved.\n");
    return;
  }
  QELfer_Send(kSafeRawDiskSave, nullptr, raw.file.c_str(), QELferBlob{buffer, (uint32_t)length});
  Close();
  GXIDE_ShowCurrent();
}

void ChangeCallback(Widget, XtPointer, XtPointer) {
  // Load runs inside the editor that is already open and swaps its rows in place. After a
  // cancelled prompt the rows stay as they are.
  if (AskDevice("Select a new device for your virtual disk.\n")) Load();
}

void Build(Widget parent) {
  raw.parent = parent;
  // XmUNMAP makes the window manager's close hide the shell instead of destroying it, since the
  // widgets are used again by the next run.
  raw.shell = XtVaCreatePopupShell("rawdiskeditor", xmDialogShellWidgetClass, parent, XmNtitle,
                                   "Halvex Remote Console Raw Disk Editor", XmNdeleteResponse, XmUNMAP, nullptr);
  // With autoUnmanage off a button does not take the dialog down by itself, so a refused save
  // leaves it open. The box stays unmanaged until RunEditor has something to show.
  raw.box = XtVaCreateWidget("dialog", xmMessageBoxWidgetClass, raw.shell, XmNdialogStyle,
                             XmDIALOG_PRIMARY_APPLICATION_MODAL, XmNautoUnmanage, False, nullptr);
  XtUnmanageChild(XmMessageBoxGetChild(raw.box, XmDIALOG_HELP_BUTTON));
  XtUnmanageChild(XmMessageBoxGetChild(raw.box, XmDIALOG_OK_BUTTON));
  XtAddCallback(raw.box, XmNcancelCallback, CancelCallback, nullptr);
  // Either way of going away ends the modal loop. Setting done twice does no harm.
  XtAddCallback(raw.shell, XmNpopdownCallback, Unmapped, nullptr);
  XtAddCallback(raw.box, XmNunmapCallback, Unmapped, nullptr);
  GX_CreatePushButton("Save", "Save", raw.box, SaveCallback, nullptr);
  Widget rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, raw.box, nullptr);
  Widget top = XtVaCreateManagedWidget("topform", xmFormWidgetClass, rc, nullptr);
  raw.fileLabel = XtVaCreateManagedWidget("label", xmLabelWidgetClass, top, XmNleftAttachment, XmATTACH_POSITION,
                                          XmNleftPosition, 33, XmNtopAttachment, XmATTACH_FORM, nullptr);
  XtVaCreateManagedWidget("File: ", xmLabelWidgetClass, top, XmNrightAttachment, XmATTACH_WIDGET, XmNrightWidget,
                          raw.fileLabel, XmNtopAttachment, XmATTACH_FORM, nullptr);
  raw.deviceLabel = XtVaCreateManagedWidget("label", xmLabelWidgetClass, top, XmNleftAttachment, XmATTACH_POSITION,
                                            XmNleftPosition, 33, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
                                            raw.fileLabel, nullptr);
  XtVaCreateManagedWidget("Device: ", xmLabelWidgetClass, top, XmNrightAttachment, XmATTACH_WIDGET, XmNrightWidget,
                          raw.deviceLabel, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, raw.fileLabel, nullptr);
  Widget change = GX_CreatePushButton(" Change... ", "button", top, ChangeCallback, nullptr);
  XtVaSetValues(change, XmNrightAttachment, XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                XmATTACH_WIDGET, XmNleftWidget, raw.fileLabel, XmNleftOffset, 20, nullptr);
  raw.rowsForm = XtVaCreateManagedWidget("form", xmFormWidgetClass, rc, nullptr);
}

void BuildRows(void) {
  // The number of partitions differs between descriptions, so the old rows go as a whole, and
  // their toggle widgets with them.
  if (raw.rows) XtDestroyWidget(raw.rows);
  raw.rows = XtVaCreateWidget("rc", xmRowColumnWidgetClass, raw.rowsForm, nullptr);
  Widget header = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, raw.rows, XmNorientation, XmHORIZONTAL,
                                          XmNpacking, XmPACK_NONE, nullptr);
  Label(xmLabelWidgetClass, header, " ", 0);
  Label(xmLabelWidgetClass, header, "No\nAccess", 90);
  Label(xmLabelWidgetClass, header, "Read\nOnly", 140);
  Label(xmLabelWidgetClass, header, "Read/\nWrite", 190);
  Label(xmLabelWidgetClass, header, " \nType", 240);
  const SafeRawDiskInfo *info = raw.info;
  for (uint32_t i = 0; i < info->count && i < (uint32_t)SAFERAWDISK_MAX_RANGES; i++) {
    Widget row = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, raw.rows, XmNorientation, XmHORIZONTAL,
                                         XmNpacking, XmPACK_NONE, nullptr);
    char name[32];
    snprintf(name, sizeof name, "Partition %u ", i);
    Label(xmLabelGadgetClass, row, name, 0);
    Widget radio = XmCreateRadioBox(row, const_cast<char *>("radio"), nullptr, 0);
    XtVaSetValues(radio, XmNorientation, XmHORIZONTAL, XmNpacking, XmPACK_NONE, XmNx, 70, nullptr);
    // Positions inside the radio box, which itself starts at 70: the toggles stand at 100, 150 and
    // 200 in the row, 10 to the right of their headings at 90, 140 and 190. XmPACK_NONE keeps the
    // row columns from moving them.
    static const Position kX[kAccessColumns] = {30, 80, 130};
    XmString empty = XmStringCreateLocalized(const_cast<char *>(""));
    for (int c = 0; c < kAccessColumns; c++) {
      raw.toggles[i][c] = XtVaCreateManagedWidget("button", xmToggleButtonWidgetClass, radio, XmNlabelString, empty,
                                                  XmNx, kX[c], XmNset, info->ranges[i].access == (uint32_t)c,
                                                  XmNselectColor, BlackPixelOfScreen(XtScreen(radio)), nullptr);
    }
    XmStringFree(empty);
    XtManageChild(radio);
    const char *text = info->ranges[i].text ? info->ranges[i].text : "";
    Label(xmLabelGadgetClass, row, std::string(text, strnlen(text, kTextMax)), 242);
  }
  // Managed last, so the form lays out the finished rows once and not after each new child.
  XtManageChild(raw.rows);
}

// The descriptor the QEL process cannot read is set aside (when nothing of the new name
// is in the way) and a new one is made.
void OfferRecreate(void) {
  // The suffix takes four bytes: a path of 4091 still gives a name of 4095 and is renamed, one of
  // 4092 is not.
  std::string old = raw.file + ".old";
  if (old.size() <= kPathMax) renameat2(AT_FDCWD, raw.file.c_str(), AT_FDCWD, old.c_str(), RENAME_NOREPLACE);
  GXRawDisk_Create(raw.parent, raw.file.c_str());
}

// FALSE (with the user told) when there is nothing to edit.
bool Load(void) {
  SetLabel(raw.deviceLabel, raw.deviceName);
  // Taking the pending description clears it, so it serves one load and cannot turn up later under
  // another file.
  SafeRawDiskInfo *info = raw.pending;
  raw.pending = nullptr;
  if (info == nullptr) {
    QELferOwnedBlob first = {}, second = {};
    char *error = nullptr;
    if (QELfer_Send(kSafeRawDiskLoad, nullptr, raw.file.c_str(), &first, &second, &error) != QELFER_OK) return false;
    info = Disk_UnmarshallSafeRawInfo(static_cast<const uint8_t *>(first.data), first.size);
    SafeRawDiskInfo *other = Disk_UnmarshallSafeRawInfo(static_cast<const uint8_t *>(second.data), second.size);
    bool malformed = info == nullptr && first.size > 0;
    free(first.data);
    free(second.data);
    // The second description has no use in the editor and is released on every path.
    SafeRawDisk_FreeInfo(other);
    if (error != nullptr) {
      SafeRawDisk_FreeInfo(info);
      int answer = Msg_Question(kYesNo, "msg.guiide.badsaferawdisk",
                                "%.200s\nThe safe raw disk \"%s\" cannot be edited.\nDo you want to create the safe "
                                "raw disk?\n",
                                error, raw.file.c_str());
      free(error);
      // 0 is the place of Yes in kYesNo. Creating runs a whole editor of its own, so FALSE comes
      // back afterwards and the outer RunEditor does not open the dialog again.
      if (answer == 0) OfferRecreate();
      return false;
    }
    if (malformed) {
      Msg_Post(MSG_ERROR, "msg.guiide.badrawform", "The description of the safe raw disk \"%s\" cannot be read.\n",
               raw.file.c_str());
      return false;
    }
    // No error and no bytes at all: the file is accepted, but there are no ranges to show.
    if (info == nullptr) {
      Msg_Post(MSG_INFO, "msg.gui.nullPartition",
               "The safe raw disk %s is valid,\nbut can only be edited manually by user request\n"
               "(saferawdisk.mustMatch = FALSE).\n",
               raw.file.c_str());
      return false;
    }
  }
  raw.deviceName = Bounded(info->device, sizeof info->device);
  SetLabel(raw.deviceLabel, raw.deviceName);
  // When a new device is chosen in the open editor, the previous description is still held here.
  // It goes only now, after every failing path has returned, so a failed load leaves the editor
  // with what it had.
  SafeRawDisk_FreeInfo(raw.info);
  raw.info = info;
  BuildRows();
  return true;
}

// The editor on the slot's file: built on first use, filled by a load, run modally.
void RunEditor(Widget parent, const char *file) {
  if (raw.shell == nullptr) Build(parent);
  // Bounded makes a copy before the assignment; OfferRecreate comes here with a pointer into
  // raw.file itself.
  raw.file = Bounded(file, kPathMax);
  SetLabel(raw.fileLabel, raw.file);
  if (!Load()) return;
  // Still true from the last run, so it must be cleared before the loop looks at it.
  raw.done = false;
  XtManageChild(raw.box);
  GuiHost_ModalLoop(&raw.done);
}

}  // namespace

void GXRawDisk_Edit(Widget parent, const char *file) {
  if (file == nullptr || file[0] == '\0') {
    Msg_Post(MSG_ERROR, "msg.gui.badfilename", "To edit a raw disk file you must\nfirst enter a name for it.\n");
    return;
  }
  RunEditor(parent, file);
}

void GXRawDisk_Create(Widget parent, const char *file) {
  if (file == nullptr || file[0] == '\0') {
    Msg_Post(MSG_ERROR, "msg.gui.badfilename", "To create a raw disk file you must\nfirst enter a name for it.\n");
    return;
  }
  // Built ahead of the prompt because AskDevice uses raw.parent, which Build sets.
  if (raw.shell == nullptr) Build(parent);
  if (!AskDevice("You are about to create a file which will let you\naccess selected partitions on an existing "
                 "disk from\nyour virtual machine.\n\nEnter a pathname for the disk device:\n")) {
    return;
  }
  RunEditor(parent, file);
}

// Touches no widget, so it may come before the dialog exists; Load puts the name on the label.
void GXRawDisk_SetDeviceName(const char *device) { raw.deviceName = Bounded(device, kPathMax); }
