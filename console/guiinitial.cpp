/*
 * Asks the user how to get a virtual machine and sends the choice to the QEL thread as one
 * integer: a GUIINITIAL_ code or the index of a recent configuration. GX_InitialDialog builds the
 * dialog on first use, refills the list on later calls and returns without waiting. The reply
 * leaves later, from a button or list callback that goes through Answer. The static `initial` ties
 * these steps together, and its names stand in the same order as the list rows.
 */
#include "console/guiinitial.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ToggleB.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/guidevices.h"
#include "console/guihost.h"
#include "console/guisuper.h"
#include "console/gxutil.h"
#include "foundation/log.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kHUIInitialDialogRecv = 608;
constexpr int32_t kQELTypeNoWizard = 2;
// Longest part of a name that is kept, in bytes; the rest is cut off.
constexpr size_t kMaxName = 999;

// One instance serves every call. The two flags record the layout that was built; `editor` stays
// NULL without withWizard, and `list` stays NULL without withList.
struct InitialState {
  Widget dialog;
  bool withList, withWizard;
  Widget wizard, editor, open, list;
  std::vector<std::string> names;
};
InitialState initial;

// Takes the dialog down itself because the box is built with XmNautoUnmanage off. With no QEL
// thread the dialog still closes, but no answer is sent.
void Answer(int32_t answer) {
  XtUnmanageChild(initial.dialog);
  IPCThread *qel = GuiMain_GetQELThread();
  if (qel) QELfer_Send(kHUIInitialDialogRecv, qel, answer);
}

// The toggles are asked before the list. ToggleChosen and ItemChosen each clear the other group,
// so at most one source should hold a choice.
int32_t Chosen(void) {
  if (XmToggleButtonGetState(initial.open)) return GUIINITIAL_OPEN;
  if (XmToggleButtonGetState(initial.wizard)) return GUIINITIAL_WIZARD;
  if (initial.editor && XmToggleButtonGetState(initial.editor)) return GUIINITIAL_EDITOR;
  if (initial.list) {
    int *positions = nullptr, count = 0;
    if (XmListGetSelectedPos(initial.list, &positions, &count) && count > 0) {
      // Motif counts list positions from 1: the third row gives position 3 and the answer 2, the
      // index in initial.names. The position array belongs to the caller, hence the XtFree.
      int32_t index = positions[0] - 1;
      XtFree(reinterpret_cast<char *>(positions));
      return index;
    }
  }
  return GUIINITIAL_NOTHING;
}

void OK(Widget, XtPointer, XtPointer) { Answer(Chosen()); }
void Cancel(Widget, XtPointer, XtPointer) { Answer(GUIINITIAL_CANCEL); }
void Exit(Widget, XtPointer, XtPointer) { Answer(GUIINITIAL_EXIT); }

// A radio box reports the button going off as well as the one going on; only the latter may clear
// the list selection.
void ToggleChosen(Widget w, XtPointer, XtPointer call) {
  auto *data = static_cast<XmToggleButtonCallbackStruct *>(call);
  if (data->set && initial.list) XmListDeselectAllItems(initial.list);
  (void)w;
}

// The radio box knows nothing of the list, so picking a row must clear the toggles by hand, or
// Chosen would return a toggle's code instead of the row. The last False suppresses the
// value-changed callbacks.
void ItemChosen(Widget, XtPointer, XtPointer) {
  for (Widget t : {initial.wizard, initial.editor, initial.open}) {
    if (t) XmToggleButtonSetState(t, False, False);
  }
}

Widget Toggle(Widget radio, const char *name, const char *label, bool set) {
  Widget t = XtVaCreateManagedWidget(name, xmToggleButtonWidgetClass, radio, XmNset, set ? XmSET : XmUNSET, NULL);
  // The widget copies the compound string, so it is freed here right after being set.
  XmString s = XmStringCreateLocalized(const_cast<char *>(label));
  XtVaSetValues(t, XmNlabelString, s, NULL);
  XmStringFree(s);
  XtAddCallback(t, XmNvalueChangedCallback, ToggleChosen, nullptr);
  return t;
}

// Places the text 8 pixels below `above`, or below the top edge of the form when `above` is NULL.
// The returned widget serves as the anchor for the next one.
Widget Label(Widget parent, const char *text, Widget above) {
  Widget l = XtVaCreateManagedWidget("label", xmLabelWidgetClass, parent, XmNalignment, XmALIGNMENT_BEGINNING,
                                     XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment,
                                     above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget, above, XmNtopOffset,
                                     8, NULL);
  XmString s = XmStringCreateLocalized(const_cast<char *>(text));
  XtVaSetValues(l, XmNlabelString, s, NULL);
  XmStringFree(s);
  return l;
}

void Build(bool withList, bool withWizard) {
  initial.withList = withList;
  initial.withWizard = withWizard;
  // With XmDO_NOTHING, a close request from the window manager neither hides the dialog nor sends
  // an answer.
  Widget shell = XtVaCreatePopupShell("newvm", xmDialogShellWidgetClass, GuiHost_GetShell(), XmNtitle,
                                      "Halvex Remote Console", XmNdeleteResponse, XmDO_NOTHING, NULL);
  // A template box has only the buttons whose labels it is created with.
  XmString ok = XmStringCreateLocalized(const_cast<char *>("OK"));
  XmString cancel = XmStringCreateLocalized(const_cast<char *>("Cancel"));
  // Created unmanaged: managing a dialog shell's child is what pops it up, and GX_InitialDialog
  // does that once the list is filled.
  initial.dialog = XtVaCreateWidget("newvm", xmMessageBoxWidgetClass, shell, XmNdialogType, XmDIALOG_TEMPLATE,
                                    XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL, XmNautoUnmanage, False,
                                    XmNokLabelString, ok, XmNcancelLabelString, cancel, NULL);
  XmStringFree(ok);
  XmStringFree(cancel);
  XtAddCallback(initial.dialog, XmNokCallback, OK, nullptr);
  XtAddCallback(initial.dialog, XmNcancelCallback, Cancel, nullptr);
  Widget help = XmMessageBoxGetChild(initial.dialog, XmDIALOG_HELP_BUTTON);
  if (help) XtUnmanageChild(help);
  GX_CreatePushButton("Exit", "Exit", initial.dialog, Exit, nullptr);

  Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, initial.dialog, XmNmarginWidth, 10, NULL);
  Widget top = Label(form, "To run Halvex Remote Console, you must first configure a virtual machine.", nullptr);
  Widget radio = XmCreateRadioBox(form, const_cast<char *>("radio"), nullptr, 0);
  XtVaSetValues(radio, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, top, XmNleftAttachment, XmATTACH_FORM,
                NULL);
  // Set from the start, so pressing OK straight away on a fresh dialog answers GUIINITIAL_WIZARD.
  // This toggle is present whatever withWizard says; that flag governs the editor toggle and the
  // hint for new users.
  initial.wizard = Toggle(radio, "wizard", "Run the Configuration Wizard.", true);
  initial.editor = withWizard ? Toggle(radio, "editor", "Run the Configuration Editor.", false) : nullptr;
  initial.open = Toggle(radio, "open", "Open an existing configuration.", false);
  XtManageChild(radio);
  // `last` is the lowest widget so far, so the optional parts below stack correctly whichever of
  // them are present.
  Widget last = radio;
  if (withWizard) {
    last = Label(form, "For new users, the configuration wizard is the easiest way to create a virtual machine.",
                 last);
  }
  if (withList) {
    last = Label(form, "You may also select a recently used configuration:", last);
    Arg args[4];
    int n = 0;
    XtSetArg(args[n], XmNheight, 112), n++;
    // A constant size policy keeps long names from widening the list; they scroll sideways
    // instead.
    XtSetArg(args[n], XmNlistSizePolicy, XmCONSTANT), n++;
    XtSetArg(args[n], XmNselectionPolicy, XmBROWSE_SELECT), n++;
    initial.list = XmCreateScrolledList(form, const_cast<char *>("list"), args, n);
    // XmCreateScrolledList returns the list inside a scrolled window. That parent is the form's
    // child, so the attachments go on it.
    XtVaSetValues(XtParent(initial.list), XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, last,
                  XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, NULL);
    XtAddCallback(initial.list, XmNbrowseSelectionCallback, ItemChosen, nullptr);
    // A double click acts as OK. Its first click has already run ItemChosen, so Chosen finds the
    // toggles off and reaches the selected row.
    XtAddCallback(initial.list, XmNdefaultActionCallback, OK, nullptr);
    XtManageChild(initial.list);
  }
}

}  // namespace

// Without a main window it returns at once and nothing is answered.
void GX_InitialDialog(std::span<const char *const> names, bool withList, bool withWizard) {
  if (!GuiHost_GetShell()) return;
  GuiHost_ProcessXEvents();
  // The flags matter only on the call that builds the dialog; later calls reuse that layout, which
  // is why the code below tests initial.withList and not the parameter.
  if (!initial.dialog) Build(withList, withWizard);
  initial.names.clear();
  for (const char *name : names) {
    if ((int)initial.names.size() >= GUIINITIAL_MAX_NAMES) break;
    // Null and empty names are skipped and do not count towards the limit. strnlen bounds the
    // copy, so a name of 1200 bytes keeps its first 999.
    if (name && *name) initial.names.emplace_back(name, strnlen(name, kMaxName));
  }
  if (!initial.withList) {
    // Nothing to choose from: the first recent configuration opens at once.
    if (!initial.names.empty()) {
      GuiHost_OpenConfig(initial.names[0].c_str());
      return;
    }
  } else {
    XmListDeleteAllItems(initial.list);
    for (const std::string &name : initial.names) {
      XmString s = XmStringCreateLocalized(const_cast<char *>(name.c_str()));
      // Position 0 appends at the end, which keeps row n matched to names[n - 1] as Chosen
      // expects.
      XmListAddItemUnselected(initial.list, s, 0);
      XmStringFree(s);
    }
  }
  XtManageChild(initial.dialog);
}

// Always asks for the list, so an empty set of names still shows the dialog, with an empty list.
// The editor toggle is left out for QEL type 2.
void GuiHost_InitialDialog(std::span<const char *const> names) {
  GX_InitialDialog(names, true, GuiHost_GetQELType() != kQELTypeNoWizard);
}

// Hides the dialog without sending an answer. The widgets are kept for the next call, and nothing
// happens if the dialog was never built.
void GuiHost_InitialDialogForget(void) {
  if (initial.dialog) XtUnmanageChild(initial.dialog);
}
