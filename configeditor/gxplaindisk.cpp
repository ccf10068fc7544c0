/*
 * Runs the two modal dialogs that make or edit a plain disk. The creator takes a size or a host
 * device and asks the QEL process for a geometry and a list of extents; editing an existing disk
 * fetches the same data by file name. Either way the answer goes through Unpack and Replace into
 * plain, and RunEditor shows it. The editor's callbacks change the extents in place, and its OK
 * button sends them back with the geometry. All state is in plain, so one disk is handled at a
 * time.
 */
#include "configeditor/gxplaindisk.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SeparatoG.h>
#include <Xm/TextF.h>
#include <Xm/ToggleBG.h>
#include <Xm/Xm.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "configeditor/gxide.h"
#include "console/guichooser.h"
#include "console/gxutil.h"
#include "disklib/diskmarshall.h"
#include "disklib/plaindisk.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kCreatePlainDisk = 133;
constexpr int kGetPlainParams = 134;
constexpr int kGetPlainFileParams = 135;
constexpr int kPlainDiskGetDeviceParams = 141;
// Paths of the disk messages and of the device field.
constexpr size_t kPathMax = 4095;
// The end of a long extent path is what tells extents apart; the rest is cut.
constexpr size_t kShownPathMax = 28;
// The size typed into the creator is sent in sectors (MB << 11) as a 32-bit value.
constexpr unsigned long long kMaxSizeMB = 0xFFFFFFFFull >> 11;
// Column edges of the extent table, in per cent of a row: path, start, length, read
// only, delete.
constexpr int kColumns[] = {0, 40, 55, 70, 85, 100};
// One less than the number of edges, since column c spans kColumns[c] to kColumns[c + 1].
constexpr int kColumnCount = 5;

// Filled by the QEL process together with the extents and sent back unchanged when the disk is
// created.
struct Geometry {
  uint32_t cylinders, heads, sectors, capacity;
};

// The single instance starts zeroed. Each dialog is built on first use and then kept, so a NULL
// creator or editor means not built yet.
struct PlainDialogs {
  // Creator.
  Widget creator, sizeForm, sizeField, deviceForm, deviceField, filesToggle, deviceToggle, creatorOK;
  // creatorClosed ends the modal loop, whichever way the dialog goes away. creatorDone tells an
  // accepted OK from a cancel or a closed window.
  bool creatorClosed, creatorDone;
  // Editor.
  Widget editor, editorForm, fileLabel, extentTable;
  bool editorClosed;
  // What both work on.
  Widget parent;
  std::string file, adapter;
  // Owned here and exchanged through Replace. It outlives the editor and is freed when the next
  // description arrives.
  PlainDiskParams *params;
  Geometry geometry;
} plain;

// Frees Motif's copy and returns at most kPathMax bytes; a NULL text becomes an empty string.
std::string FieldText(Widget field) {
  char *text = XmTextFieldGetString(field);
  std::string value(text ? text : "", text ? strnlen(text, kPathMax) : 0);
  XtFree(text);
  return value;
}

void SetLabel(Widget w, const char *text) {
  XmString xs = XmStringCreateLocalized(const_cast<char *>(text));
  XtVaSetValues(w, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
}

// Takes ownership of params and frees the previous description. Extents and geometry come from one
// answer and are replaced together, so CreateDisk never sends a mixed pair. Callers come here only
// after every check has passed, and a failed request leaves the old pair in place.
void Replace(PlainDiskParams *params, const Geometry &geometry) {
  PlainDisk_FreeParams(plain.params);
  plain.params = params;
  plain.geometry = geometry;
}

// A description answered by the QEL process; NULL (with the user told) when it sent
// none or a malformed one.
PlainDiskParams *Unpack(const QELferOwnedBlob &form, const char *what) {
  PlainDiskParams *params = Disk_UnmarshallPlainParams(static_cast<const uint8_t *>(form.data), form.size);
  if (params == nullptr) {
    Msg_Post(MSG_ERROR, "msg.guiide.badplainform", "The description of the plain disk %.200s cannot be read.\n",
             what);
  }
  return params;
}

// ---------------------------------------------------------------------------------------
// The creator.

// Decimal, hexadecimal after "0x" or octal after a leading 0; the whole text must be the
// number, and its sectors must fit the 32 bits they travel in.
bool ParseSize(const std::string &text, uint32_t *mb) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so
  // these are refused first.
  if (text.empty() || text[0] == '-' || text[0] == '+' || isspace((unsigned char)text[0])) return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  // "010" gives 8 and "0x10" gives 16, while "10MB" stops at the M and is refused. The largest
  // size is 2097151 MB, which is 4294965248 sectors and still fits 32 bits; one more would wrap to
  // 0.
  if (errno != 0 || *end != '\0' || v > kMaxSizeMB) return false;
  *mb = (uint32_t)v;
  return true;
}

// Checks the typed size, then asks for the extents of a disk made of files. Returns true only when
// plain holds the new description; on false the creator stays open.
bool NewFiles(void) {
  std::string size = FieldText(plain.sizeField);
  uint32_t mb = 0;
  if (size.empty()) {
    Msg_Post(MSG_ERROR, "msg.gui.ide.nomegabytes", "Unspecified disk size.\n");
    return false;
  }
  if (!ParseSize(size, &mb)) {
    Msg_Post(MSG_ERROR, "msg.guiidebadmegabytes", "Invalid disk size \"%.64s\".\n", size.c_str());
    return false;
  }
  Geometry g = {};
  QELferOwnedBlob form = {};
  char *error = nullptr;
  // The shift turns megabytes into sectors of 512 bytes: 100 MB is sent as 204800. ParseSize has
  // already made sure that it cannot overflow.
  if (QELfer_Send(kGetPlainFileParams, nullptr, plain.file.c_str(), plain.adapter.c_str(), mb << 11, &g.cylinders,
                  &g.heads, &g.sectors, &g.capacity, &form, &error) != QELFER_OK) {
    return false;
  }
  PlainDiskParams *params = nullptr;
  // The exchange itself can succeed and still carry an error text. The form is then not unpacked,
  // and params stays NULL to mark the failure.
  if (error != nullptr) {
    Msg_Post(MSG_ERROR, "msg.guiidebadparams", "%.200sThe disk cannot be created.\n", error);
  } else {
    params = Unpack(form, plain.file.c_str());
  }
  free(error);
  free(form.data);
  if (params == nullptr) return false;
  Replace(params, g);
  return true;
}

// The counterpart of NewFiles for a host device. The device is used for the request and for
// filling gaps; plain.file still names the disk.
bool DevicePartitions(void) {
  std::string device = FieldText(plain.deviceField);
  if (device.empty()) {
    Msg_Post(MSG_ERROR, "msg.guiide.create.baddevicename", "You must specify a valid device name.\n");
    return false;
  }
  Geometry g = {};
  QELferOwnedBlob form = {};
  char *error = nullptr;
  if (QELfer_Send(kPlainDiskGetDeviceParams, nullptr, device.c_str(), plain.adapter.c_str(), &g.cylinders, &g.heads,
                  &g.sectors, &g.capacity, &form, &error) != QELFER_OK) {
    return false;
  }
  PlainDiskParams *params = nullptr;
  if (error != nullptr) {
    Msg_Post(MSG_ERROR, "msg.gui.badplaindiskdevice", "%.200s%s is an invalid plain disk device.\n", error,
             device.c_str());
  } else {
    params = Unpack(form, device.c_str());
  }
  free(error);
  free(form.data);
  if (params == nullptr) return false;
  // Small gaps between the partitions become extents of their own, copied from the
  // device, named after the slot's file.
  if (!PlainDisk_FillGaps(plain.file.c_str(), device.c_str(), params)) {
    Msg_Post(MSG_ERROR, "msg.gui.badplaincopyholes", "Cannot create extents between partitions.");
    // The description has not been handed to Replace yet, so it must be freed here.
    PlainDisk_FreeParams(params);
    return false;
  }
  Replace(params, g);
  return true;
}

// With neither button set, ok stays false and nothing happens.
void CreatorOK(Widget, XtPointer, XtPointer) {
  bool ok = false;
  if (XmToggleButtonGadgetGetState(plain.filesToggle)) {
    ok = NewFiles();
  } else if (XmToggleButtonGadgetGetState(plain.deviceToggle)) {
    ok = DevicePartitions();
  }
  if (!ok) return;  // the creator stays open for a correction
  // Unmanaging runs the unmap callback, which has creatorClosed set. The modal loop gets control
  // back only after this callback returns, so it is in time to set creatorDone afterwards.
  XtUnmanageChild(plain.creator);
  plain.creatorDone = true;
}

// A change in the radio box calls this for the button going off as well as for the one going on;
// the first is ignored. The two forms share one place below the buttons, so showing one means
// hiding the other. OK becomes available with the first choice.
void StorageChosen(Widget w, XtPointer, XtPointer) {
  if (!XmToggleButtonGadgetGetState(w)) return;
  bool files = w == plain.filesToggle;
  if (files) {
    XtManageChild(plain.sizeForm);
    XtUnmanageChild(plain.deviceForm);
  } else {
    XtManageChild(plain.deviceForm);
    XtUnmanageChild(plain.sizeForm);
  }
  XtSetSensitive(plain.creatorOK, True);
}

void ChosenDevice(void *, const char *path) { XmTextFieldSetString(plain.deviceField, const_cast<char *>(path)); }

Widget Toggle(Widget parent, const char *text) {
  XmString xs = XmStringCreateLocalized(const_cast<char *>(text));
  Widget w = XtVaCreateManagedWidget("toggle", xmToggleButtonGadgetClass, parent, XmNlabelString, xs, nullptr);
  XmStringFree(xs);
  XtAddCallback(w, XmNvalueChangedCallback, StorageChosen, nullptr);
  return w;
}

// Returns the form unmanaged, with its field in *field. Both storage forms are attached below the
// same widget, and StorageChosen decides which one is seen.
Widget StorageForm(Widget parent, Widget above, const char *prompt, Dimension fieldWidth, Widget *field) {
  Widget form = XtVaCreateWidget("form", xmFormWidgetClass, parent, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
                                 above, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  XmString xs = XmStringCreateLocalized(const_cast<char *>(prompt));
  Widget label = XtVaCreateManagedWidget("label", xmLabelGadgetClass, form, XmNlabelString, xs, XmNtopAttachment,
                                         XmATTACH_FORM, XmNtopOffset, 15, XmNleftAttachment, XmATTACH_FORM, nullptr);
  XmStringFree(xs);
  *field = XtVaCreateManagedWidget("text", xmTextFieldWidgetClass, form, XmNwidth, fieldWidth, XmNtopAttachment,
                                   XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM, nullptr);
  return form;
}

void BuildCreator(Widget parent) {
  // Closing the window only unmaps it, so the dialog can be used again and the unmap callback
  // still ends the modal loop. The shell may resize because the two storage forms differ in size.
  Widget shell = XtVaCreatePopupShell("getfilepopup", xmDialogShellWidgetClass, parent, XmNtitle,
                                      "Halvex Remote Console Plain Disk Creator", XmNdeleteResponse, XmUNMAP,
                                      XmNallowShellResize, True, nullptr);
  plain.creator = XtVaCreateWidget("createplaindialog", xmMessageBoxWidgetClass, shell, XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL, nullptr);
  XtUnmanageChild(XmMessageBoxGetChild(plain.creator, XmDIALOG_HELP_BUTTON));
  plain.creatorOK = XmMessageBoxGetChild(plain.creator, XmDIALOG_OK_BUTTON);
  // A refused input keeps the creator open: OK closes it only itself.
  XtRemoveAllCallbacks(plain.creatorOK, XmNactivateCallback);
  XtAddCallback(plain.creatorOK, XmNactivateCallback, CreatorOK, nullptr);
  // OK, Cancel and the window's close button all end in an unmap, so this one callback covers
  // every way out.
  XtAddCallback(plain.creator, XmNunmapCallback, GX_SetDoneFlag, &plain.creatorClosed);
  Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, plain.creator, XmNmarginWidth, 10, nullptr);
  XmString xs = XmStringCreateLocalized(const_cast<char *>(
      "You are about to create a plain disk for your virtual\nmachine.  Select the storage location for your disk "
      "data.\n"));
  Widget label = XtVaCreateManagedWidget("label", xmLabelGadgetClass, form, XmNlabelString, xs, XmNalignment,
                                         XmALIGNMENT_BEGINNING, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                         XmATTACH_FORM, nullptr);
  XmStringFree(xs);
  Widget radio = XmCreateRadioBox(form, const_cast<char *>("radiobox"), nullptr, 0);
  XtVaSetValues(radio, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, label, XmNleftAttachment, XmATTACH_FORM,
                XmNleftOffset, 20, nullptr);
  plain.filesToggle = Toggle(radio, "Files in the host file system.");
  plain.deviceToggle = Toggle(radio, "Partitions on the host device.");
  XtManageChild(radio);
  plain.sizeForm = StorageForm(form, radio, "Enter disk size in megabytes", 100, &plain.sizeField);
  plain.deviceForm = StorageForm(form, radio, "Select host device", 200, &plain.deviceField);
  // Made without a callback of its own; the chooser attached below supplies it and returns the
  // path through ChosenDevice.
  Widget choose = GX_CreatePushButton("Choose...", "choose", plain.deviceForm, nullptr, nullptr);
  XtVaSetValues(choose, XmNtopAttachment, XmATTACH_OPPOSITE_WIDGET, XmNtopWidget, plain.deviceField,
                XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, plain.deviceField, XmNleftOffset, 10, nullptr);
  GX_AttachChooser(choose, XmNactivateCallback, "Browse", plain.creator, ChosenDevice, nullptr, 3);
}

// ---------------------------------------------------------------------------------------
// The editor.

void BuildExtentTable(void);

// Writes straight into the description that CreateDisk sends. The index is checked because a row
// can outlive its extent until the table is rebuilt.
void ReadOnlyChanged(Widget w, XtPointer client, XtPointer) {
  uint32_t i = (uint32_t)(uintptr_t)client;
  if (plain.params && i < plain.params->count) plain.params->extents[i].readOnly = XmToggleButtonGadgetGetState(w);
}

// Skips the rebuild if the editor was closed in the meantime; RunEditor builds a new table when it
// opens again.
void RebuildLater(void *) {
  if (plain.editor && XtIsManaged(plain.editor)) BuildExtentTable();
}

// Removes an extent from the description and leaves its data file alone. An answer of 1 keeps the
// extent.
void DeleteExtent(Widget, XtPointer client, XtPointer) {
  uint32_t i = (uint32_t)(uintptr_t)client;
  int answer = Msg_Hint(true, "hint.gui.plaindeleteextent", MSG_HINT_OKCANCEL,
                        "This will delete the selected extent, but it will not remove any associated data file.\n\n"
                        "Click OK to continue, Cancel to cancel.\n");
  PlainDiskParams *p = plain.params;
  if (answer != 1 && p && i < p->count) {
    // The two strings belong to the extent and must be freed before the move overwrites their
    // pointers.
    free(p->extents[i].file);
    free(p->extents[i].sourceDevice);
    // With 5 extents and i = 1, the 3 behind it move down one place. For the last extent the
    // length is 0 and nothing moves.
    memmove(&p->extents[i], &p->extents[i + 1], sizeof(PlainDiskExtent) * (p->count - i - 1));
    p->count--;
    // The vacated slot still holds the pointers of the extent that moved down, or the freed ones
    // if the last was deleted. Clearing it keeps the strings from being reached, or freed, twice.
    p->extents[p->count] = PlainDiskExtent{};
  }
  // The button whose callback this is lives in the table: it is rebuilt once the
  // callback has returned.
  Poll_CallbackRealTime(RebuildLater, nullptr, 0, false);
}

// A row of the table: its cells between the column edges, a vertical line before every
// column but the first.
Widget Row(Widget table, Widget above) {
  // The header passes no widget above and is attached to the top of the table; the other rows hang
  // below the separator they are given.
  Widget row = XtVaCreateManagedWidget("extentform", xmFormWidgetClass, table, XmNtopAttachment,
                                       above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above,
                                       XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
  for (int c = 1; c < kColumnCount; c++) {
    XtVaCreateManagedWidget("sep", xmSeparatorGadgetClass, row, XmNorientation, XmVERTICAL, XmNtopAttachment,
                            XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_POSITION,
                            XmNleftPosition, kColumns[c], nullptr);
  }
  return row;
}

// Puts a label or button between two column edges with 5 pixels of space on each side. With
// alongside given, the cell takes its top and bottom from that widget, which keeps a row's cells
// at one height.
Widget Cell(Widget row, int column, const char *name, WidgetClass cls, const char *text, Widget alongside) {
  XmString xs = XmStringCreateLocalized(const_cast<char *>(text));
  Widget w = XtVaCreateManagedWidget(name, cls, row, XmNlabelString, xs, XmNleftAttachment, XmATTACH_POSITION,
                                     XmNleftPosition, kColumns[column], XmNleftOffset, 5, XmNrightAttachment,
                                     XmATTACH_POSITION, XmNrightPosition, kColumns[column + 1], XmNrightOffset, 5,
                                     nullptr);
  XmStringFree(xs);
  if (alongside) {
    XtVaSetValues(w, XmNtopAttachment, XmATTACH_OPPOSITE_WIDGET, XmNtopWidget, alongside, XmNbottomAttachment,
                  XmATTACH_OPPOSITE_WIDGET, XmNbottomWidget, alongside, nullptr);
  }
  return w;
}

// Discards the old table and builds one from plain.params. It runs when the editor opens and after
// a deletion, because the rows carry extent indexes that shift when one is removed.
void BuildExtentTable(void) {
  if (plain.extentTable) XtDestroyWidget(plain.extentTable);
  // Created unmanaged and managed at the end, so the layout is worked out once rather than for
  // every cell.
  plain.extentTable = XtVaCreateWidget("rc", xmFormWidgetClass, plain.editorForm, XmNtopAttachment, XmATTACH_WIDGET,
                                       XmNtopWidget, plain.fileLabel, XmNtopOffset, 10, XmNleftAttachment,
                                       XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
                                       XmATTACH_FORM, nullptr);
  Widget header = Row(plain.extentTable, nullptr);
  static const char *kHeads[] = {"Path", "Start", "Length", "Read Only"};
  // The last column holds the Delete buttons and has no heading.
  for (int c = 0; c < 4; c++) {
    Widget w = Cell(header, c, "label", xmLabelGadgetClass, kHeads[c], nullptr);
    XtVaSetValues(w, XmNalignment, XmALIGNMENT_CENTER, nullptr);
  }
  Widget above = header;
  const PlainDiskParams *p = plain.params;
  // Without a description only the header is shown, and the table stops at PLAINDISK_MAX_EXTENTS
  // whatever the count says.
  for (uint32_t i = 0; p && i < p->count && i < (uint32_t)PLAINDISK_MAX_EXTENTS; i++) {
    const PlainDiskExtent &e = p->extents[i];
    Widget sep = XtVaCreateManagedWidget("sep", xmSeparatorGadgetClass, plain.extentTable, XmNorientation,
                                         XmHORIZONTAL, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
    Widget row = Row(plain.extentTable, sep);
    // The button comes first because the other cells of the row are aligned to it.
    Widget del = Cell(row, 4, "button", xmPushButtonWidgetClass, "Delete", nullptr);
    // The index travels in the pointer value itself, so there is nothing to allocate or free.
    XtAddCallback(del, XmNactivateCallback, DeleteExtent, (XtPointer)(uintptr_t)i);
    std::string path = e.file ? e.file : "";
    // A path of 28 bytes is shown whole; one of 40 becomes "..." and its last 28 bytes. Only the
    // label is shortened, not the extent's own path.
    if (path.size() > kShownPathMax) path = "..." + path.substr(path.size() - kShownPathMax);
    // Room enough for the ten digits of the largest 32-bit number and the terminator.
    char number[16];
    Cell(row, 0, "path", xmLabelGadgetClass, path.c_str(), del);
    snprintf(number, sizeof number, "%u", e.firstSector);
    Cell(row, 1, "start", xmLabelGadgetClass, number, del);
    snprintf(number, sizeof number, "%u", e.sectorCount);
    Cell(row, 2, "length", xmLabelGadgetClass, number, del);
    Widget ro = Cell(row, 3, "rw", xmToggleButtonGadgetClass, "RO", del);
    // Set without notification and before the callback is added, so building the table does not
    // write to the description.
    XmToggleButtonGadgetSetState(ro, e.readOnly != 0, False);
    XtAddCallback(ro, XmNvalueChangedCallback, ReadOnlyChanged, (XtPointer)(uintptr_t)i);
    above = row;
  }
  XtManageChild(plain.extentTable);
}

// Packs the edited description and sends it with the geometry it came with. If packing fails, the
// editor stays open with its contents kept.
void CreateDisk(Widget, XtPointer, XtPointer) {
  static uint8_t buffer[DISKMARSHALL_BUFFER_SIZE];
  size_t length = 0;
  if (plain.params == nullptr || !Disk_MarshallPlainParams(plain.params, buffer, sizeof buffer, &length)) {
    Msg_Post(MSG_ERROR, "msg.guiide.plainsave", "The plain disk description is too large to be sent.\n");
    return;
  }
  const Geometry &g = plain.geometry;
  QELfer_Send(kCreatePlainDisk, nullptr, plain.file.c_str(), g.cylinders, g.heads, g.sectors, g.capacity,
              QELferBlob{buffer, (uint32_t)length});
  // Unmaps the dialog, which ends the modal loop in RunEditor. The outcome of the creation is
  // reported separately, through GuiHost_DiskPlainCreateDone.
  XtUnmanageChild(plain.editor);
  GXIDE_ShowCurrent();
}

void BuildEditor(Widget parent) {
  Widget shell = XtVaCreatePopupShell("pdepopup", xmDialogShellWidgetClass, parent, XmNtitle,
                                      "Halvex Remote Console Plain Disk Editor", XmNdeleteResponse, XmUNMAP, nullptr);
  plain.editor = XtVaCreateWidget("pdedialog", xmMessageBoxWidgetClass, shell, XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL, nullptr);
  XtUnmanageChild(XmMessageBoxGetChild(plain.editor, XmDIALOG_HELP_BUTTON));
  Widget ok = XmMessageBoxGetChild(plain.editor, XmDIALOG_OK_BUTTON);
  // The button's own callbacks would close the dialog before CreateDisk knows whether the
  // description can be sent.
  XtRemoveAllCallbacks(ok, XmNactivateCallback);
  XtAddCallback(ok, XmNactivateCallback, CreateDisk, nullptr);
  XtAddCallback(plain.editor, XmNunmapCallback, GX_SetDoneFlag, &plain.editorClosed);
  plain.editorForm = XtVaCreateManagedWidget("pdeform", xmFormWidgetClass, plain.editor, XmNmarginWidth, 10,
                                             XmNwidth, 560, nullptr);
  plain.fileLabel = XtVaCreateManagedWidget("label", xmLabelGadgetClass, plain.editorForm, XmNalignment,
                                            XmALIGNMENT_BEGINNING, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                            XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, nullptr);
}

// Shows plain.params and returns when the editor has closed, by OK or otherwise. A description
// must have been stored with Replace before.
void RunEditor(void) {
  if (plain.editor == nullptr) BuildEditor(plain.parent);
  // Limits the label to 1000 bytes, of which "File: " takes 6. A longer path is cut on screen
  // only; the request uses plain.file.
  char text[1001];
  snprintf(text, sizeof text, "File: %s", plain.file.c_str());
  SetLabel(plain.fileLabel, text);
  BuildExtentTable();
  // Must be cleared before the loop starts, as it is still true from the last time the editor
  // closed.
  plain.editorClosed = false;
  XtManageChild(plain.editor);
  GuiHost_ModalLoop(&plain.editorClosed);
}

// Sets what both entry points share. The adapter is left alone, because the request for an
// existing disk does not carry one.
void Begin(Widget parent, const char *file) {
  plain.parent = parent;
  plain.file = file ? std::string(file, strnlen(file, kPathMax)) : "";
}

}  // namespace

void GXPlainDisk_Create(Widget parent, const char *file, const char *adapter) {
  Begin(parent, file);
  plain.adapter = adapter ? adapter : "ide";
  if (plain.creator == nullptr) BuildCreator(parent);
  // The dialog is reused, so the last choice is cleared here. No notification is sent, and OK and
  // the two forms are therefore reset by hand as well.
  XmToggleButtonGadgetSetState(plain.filesToggle, False, False);
  XmToggleButtonGadgetSetState(plain.deviceToggle, False, False);
  XtSetSensitive(plain.creatorOK, False);
  XtManageChild(plain.creator);
  XtUnmanageChild(plain.sizeForm);
  XtUnmanageChild(plain.deviceForm);
  plain.creatorDone = false;
  plain.creatorClosed = false;
  GuiHost_ModalLoop(&plain.creatorClosed);
  // Runs after the creator has closed, so the two modal loops follow one another and are not
  // nested.
  if (plain.creatorDone) RunEditor();
}

// Opens the editor on an existing disk. If the request fails or the answer cannot be unpacked, it
// returns without showing the editor, and plain keeps the earlier description.
void GXPlainDisk_Edit(Widget parent, const char *file) {
  Begin(parent, file);
  Geometry g = {};
  QELferOwnedBlob form = {};
  char *error = nullptr;
  if (QELfer_Send(kGetPlainParams, nullptr, plain.file.c_str(), &g.cylinders, &g.heads, &g.sectors, &g.capacity,
                  &form, &error) != QELFER_OK) {
    return;
  }
  PlainDiskParams *params = nullptr;
  if (error != nullptr) {
    Msg_Post(MSG_ERROR, "msg.gx.failedplaindiskopen", "%.200sCannot get parameters for plain disk %s\n", error,
             plain.file.c_str());
  } else {
    params = Unpack(form, plain.file.c_str());
  }
  free(error);
  free(form.data);
  if (params == nullptr) return;
  Replace(params, g);
  RunEditor();
}

// Called with the outcome of a creation. GXIDE_DiskCreated follows on failure too, so the disk
// page hears of the end in both cases.
void GuiHost_DiskPlainCreateDone(int32_t success) {
  if (success) {
    Msg_Post(MSG_INFO, "msg.guiide.creation.plain.end.success", "The plain disk has been successfully created.\n");
  } else {
    Msg_Post(MSG_ERROR, "msg.guiide.creation.plain.end.failure", "Unable to create the plain disk.\n");
  }
  GXIDE_DiskCreated();
}
