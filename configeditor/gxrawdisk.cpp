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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/gxutil.h"
#include "disklib/diskmarshall.h"
#include "disklib/saferawdisk.h"
#include "foundation/msg.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kSafeRawDiskSave = 142;
constexpr int kSafeRawDiskLoad = 143;
constexpr int kAccessColumns = 3;
// Longest text shown for a partition type or device: they come from the QEL process.
constexpr size_t kTextMax = 64;

struct RawEditor {
  Widget shell, box, fileLabel, deviceLabel, rowsForm, rows;
  Widget toggles[SAFERAWDISK_MAX_RANGES][kAccessColumns];
  SafeRawDiskInfo *info;
  std::string file;
  bool done;
} raw;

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
    return;
  }
  static uint8_t buffer[DISKMARSHALL_BUFFER_SIZE];
  size_t length = 0;
  if (!Disk_MarshallSafeRawInfo(info, buffer, sizeof buffer, &length)) {
    Msg_Post(MSG_ERROR, "msg.guiide.rawsave", "The raw disk description is too large to be saved.\n");
    return;
  }
  QELfer_Send(kSafeRawDiskSave, nullptr, raw.file.c_str(), QELferBlob{buffer, (uint32_t)length});
  Close();
}

void Build(Widget parent) {
  raw.shell = XtVaCreatePopupShell("rawdiskeditor", xmDialogShellWidgetClass, parent, XmNtitle,
                                   "Halvex Remote Console Raw Disk Editor", XmNdeleteResponse, XmUNMAP, nullptr);
  raw.box = XtVaCreateWidget("dialog", xmMessageBoxWidgetClass, raw.shell, XmNdialogStyle,
                             XmDIALOG_PRIMARY_APPLICATION_MODAL, XmNautoUnmanage, False, nullptr);
  XtUnmanageChild(XmMessageBoxGetChild(raw.box, XmDIALOG_HELP_BUTTON));
  XtUnmanageChild(XmMessageBoxGetChild(raw.box, XmDIALOG_OK_BUTTON));
  XtAddCallback(raw.box, XmNcancelCallback, CancelCallback, nullptr);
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
  raw.rowsForm = XtVaCreateManagedWidget("form", xmFormWidgetClass, rc, nullptr);
}

void BuildRows(void) {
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
  XtManageChild(raw.rows);
}

// FALSE (with the user told) when there is nothing to edit.
bool Load(void) {
  QELferOwnedBlob first = {}, second = {};
  char *error = nullptr;
  if (QELfer_Send(kSafeRawDiskLoad, nullptr, raw.file.c_str(), &first, &second, &error) != QELFER_OK) return false;
  SafeRawDiskInfo *info = Disk_UnmarshallSafeRawInfo(static_cast<const uint8_t *>(first.data), first.size);
  SafeRawDiskInfo *other = Disk_UnmarshallSafeRawInfo(static_cast<const uint8_t *>(second.data), second.size);
  uint32_t firstSize = first.size;
  free(first.data);
  free(second.data);
  SafeRawDisk_FreeInfo(other);
  bool ok = false;
  if (error != nullptr) {
    Msg_Post(MSG_ERROR, "msg.guiide.badsaferawdisk", "%.200s\nThe safe raw disk \"%s\" cannot be edited.\n", error,
             raw.file.c_str());
  } else if (info == nullptr && firstSize > 0) {
    Msg_Post(MSG_ERROR, "msg.guiide.badrawform", "The description of the safe raw disk \"%s\" cannot be read.\n",
             raw.file.c_str());
  } else if (info == nullptr) {
    Msg_Post(MSG_INFO, "msg.gui.nullPartition",
             "The safe raw disk %s is valid,\nbut can only be edited manually by user request\n"
             "(saferawdisk.mustMatch = FALSE).\n",
             raw.file.c_str());
  } else {
    ok = true;
  }
  free(error);
  if (!ok) {
    SafeRawDisk_FreeInfo(info);
    return false;
  }
  SafeRawDisk_FreeInfo(raw.info);
  raw.info = info;
  SetLabel(raw.deviceLabel, std::string(info->device, strnlen(info->device, sizeof info->device)));
  BuildRows();
  return true;
}

}  // namespace

void GXRawDisk_Edit(Widget parent, const char *file) {
  if (file == nullptr || file[0] == '\0') {
    Msg_Post(MSG_ERROR, "msg.gui.badfilename", "To edit a raw disk file you must\nfirst enter a name for it.\n");
    return;
  }
  if (raw.shell == nullptr) Build(parent);
  raw.file = file;
  SetLabel(raw.fileLabel, raw.file);
  if (!Load()) return;
  raw.done = false;
  XtManageChild(raw.box);
  GuiHost_ModalLoop(&raw.done);
}
