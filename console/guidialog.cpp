/*
 * Puts up the message boxes, hints, questions, progress window and about box, and passes what the
 * user does back to the callers. A message, hint or question call returns once its window is
 * managed; the result arrives later through Motif callbacks, which write to the caller's pointers
 * and end in Gui_DialogAnswered. Each family keeps its widgets and pending pointers in one static
 * record, so one dialog of a family can be open at a time. The progress window is driven by
 * repeated calls that pump X events themselves, and the about box blocks in a modal loop until its
 * done flag is set.
 */
#include "console/guidialog.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/Separator.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/ScrolledW.h>
#include <Xm/Text.h>
#include <Xm/ToggleB.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/guihelp.h"
#include "console/guihost.h"
#include "console/guimain.h"
#include "console/guimenu.h"
#include "console/guiqueue.h"
#include "console/guisuper.h"
#include "foundation/log.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kMKSRelease = 300;
constexpr int kQELVersion = 1;
constexpr int kHomePageURL = 3;

// One row per message box. The type is what BoxOf matches, the name becomes the widget name, the
// word goes into the window title, and the widget stays null until GX_MessageBox first needs the
// box, after which it is reused.
struct BoxKind {
  int32_t type;
  const char *name;
  const char *word;
  unsigned char dialogType;
  Widget widget;
};
// The second information type and the configuration editor's type have no box of their
// own; they show in the information box so that the queue still moves on.
BoxKind boxes[] = {
    {0, "info", "Info", XmDIALOG_INFORMATION, nullptr},
    {2, "warning", "Warning", XmDIALOG_WARNING, nullptr},
    {3, "error", "Error", XmDIALOG_ERROR, nullptr},
    {8, "linkdialog", "Home Page Message", XmDIALOG_INFORMATION, nullptr},
};
// The message box now on screen, or null. GX_DismissDialog is told only that a message box should
// go, not which of the four, so it finds the widget here.
Widget shownBox;

// Never returns null: a type without a row, such as 1, gets the first row, the information box.
// That row must therefore stay first.
BoxKind *BoxOf(int32_t type) {
  for (BoxKind &b : boxes) {
    if (b.type == type) return &b;
  }
  return &boxes[0];
}

// "Halvex Remote Console <word> (<configuration title>)", cut to the title limit.
std::string Title(const char *word) {
  // The title is a heap string owned by this function, hence the free below. A null or empty title
  // drops the parentheses: "Halvex Remote Console Info" instead of "Halvex Remote Console Info
  // (name)".
  char *config = Gui_GetConfigTitle();
  char buffer[GUIDIALOG_MAX_TITLE + 1];
  if (config && *config) {
    snprintf(buffer, sizeof buffer, "%s %s (%s)", GUIDIALOG_PRODUCT, word, config);
  } else {
    snprintf(buffer, sizeof buffer, "%s %s", GUIDIALOG_PRODUCT, word);
  }
  free(config);
  return buffer;
}

// The title belongs to the dialog shell that Motif creates around the box, so it is set on the
// parent and not on the box itself.
void SetTitle(Widget dialog, const std::string &title) {
  XtVaSetValues(XtParent(dialog), XmNtitle, title.c_str(), NULL);
}

// Motif keeps its own copy of a compound string given as a resource, so the local one is freed
// straight away. Null text shows as an empty message.
void SetMessage(Widget dialog, const char *text) {
  XmString s = XmStringCreateLocalized(const_cast<char *>(text ? text : ""));
  XtVaSetValues(dialog, XmNmessageString, s, NULL);
  XmStringFree(s);
}

// Runs for OK, for the window manager's close and for GX_DismissDialog alike, so the queue is told
// from this one place. Unmanaging again does nothing if the box is already unmanaged. shownBox is
// cleared only if it still names this box, so that another box's record is kept.
void BoxUnmapped(Widget w, XtPointer, XtPointer) {
  XtUnmanageChild(w);
  if (shownBox == w) shownBox = nullptr;
  Gui_DialogAnswered();
}

void OpenHomePage(Widget, XtPointer, XtPointer) { GX_OpenURLEntry(kHomePageURL); }

// A dialog must not open under a menu that holds the pointer and keyboard grabs.
void PrepareToShow(void) {
  GuiHost_ProcessXEvents();
  GuiHost_CloseMenus();
}

// Called once per row. The box keeps Motif's default of unmanaging itself when one of its buttons
// is pressed, so OK needs no callback here and the unmap callback does the rest.
Widget BuildBox(BoxKind *kind) {
  Arg args[2];
  int n = 0;
  XtSetArg(args[n], XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL), n++;
  XtSetArg(args[n], XmNdialogType, kind->dialogType), n++;
  Widget w = XmCreateMessageDialog(GuiHost_GetShell(), const_cast<char *>(kind->name), args, n);
  // With XmUNMAP the window manager's close hides the box and keeps the widget, which the row goes
  // on using for later messages.
  XtVaSetValues(XtParent(w), XmNdeleteResponse, XmUNMAP, NULL);
  XtUnmanageChild(XmMessageBoxGetChild(w, XmDIALOG_CANCEL_BUTTON));
  XtUnmanageChild(XmMessageBoxGetChild(w, XmDIALOG_HELP_BUTTON));
  XtAddCallback(w, XmNunmapCallback, BoxUnmapped, nullptr);
  // Only the home page box gets a link. As a direct button child of the box it also falls under
  // the automatic unmanaging, so pressing it opens the page and closes the box.
  if (kind->type == 8) {
    Widget link = XtVaCreateManagedWidget("link", xmPushButtonWidgetClass, w, NULL);
    XmString s = XmStringCreateLocalized(const_cast<char *>("Halvex Remote Console Home Page"));
    XtVaSetValues(link, XmNlabelString, s, NULL);
    XmStringFree(s);
    XtAddCallback(link, XmNactivateCallback, OpenHomePage, nullptr);
  }
  return w;
}

// The widgets are built once and kept; the two pointers belong to the caller and are set only
// while a hint is pending.
struct HintState {
  Widget dialog, cancel, text, dontshow;
  int32_t *answer;
  int32_t *neverAgain;
};
HintState hint;

// The client data is the answer itself: 0 for OK, 1 for Cancel. Both results must be stored before
// the dialog is unmanaged, because the unmap callback drops the pointers. OK with the toggle set
// gives answer 0 and neverAgain 1.
void HintButton(Widget, XtPointer client, XtPointer) {
  if (hint.answer) *hint.answer = (int32_t)(intptr_t)client;
  if (hint.neverAgain) *hint.neverAgain = XmToggleButtonGetState(hint.dontshow) ? 1 : 0;
  XtUnmanageChild(hint.dialog);
}

// Reached after a button and also when the window is closed without one; in the second case the -1
// and 0 stored by GX_HintDialog stand, even if the toggle was set. The pointers are dropped before
// the queue is told, since the caller may then let go of its variables.
void HintUnmapped(Widget, XtPointer, XtPointer) {
  hint.answer = nullptr;
  hint.neverAgain = nullptr;
  Gui_DialogAnswered();
}

// Lays the dialog out from the bottom up: the button row and toggle sit on the lower edge, and the
// scrolled text takes the height left above them. The buttons are not direct children of the
// message box, so it does not close itself on a press and HintButton has to.
void BuildHint(void) {
  Arg args[1];
  XtSetArg(args[0], XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL);
  hint.dialog = XmCreateMessageDialog(GuiHost_GetShell(), const_cast<char *>("hint"), args, 1);
  XtVaSetValues(XtParent(hint.dialog), XmNdeleteResponse, XmUNMAP, NULL);
  // The message box serves only as a modal dialog shell here; its stock children are hidden so
  // that the form is all that shows. Some may not exist, hence the null test.
  for (unsigned char child : {XmDIALOG_OK_BUTTON, XmDIALOG_CANCEL_BUTTON, XmDIALOG_HELP_BUTTON,
                              XmDIALOG_SEPARATOR, XmDIALOG_SYMBOL_LABEL, XmDIALOG_MESSAGE_LABEL}) {
    Widget w = XmMessageBoxGetChild(hint.dialog, child);
    if (w) XtUnmanageChild(w);
  }
  Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, hint.dialog, XmNwidth, 400, XmNheight, 257,
                                        XmNmarginWidth, 12, XmNmarginHeight, 12, NULL);
  Widget form2 = XtVaCreateManagedWidget("form2", xmFormWidgetClass, form, XmNbottomAttachment, XmATTACH_FORM,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                         XmATTACH_FORM, NULL);
  Widget rc = XtVaCreateManagedWidget("rc", xmRowColumnWidgetClass, form2, XmNorientation, XmHORIZONTAL,
                                      XmNpacking, XmPACK_COLUMN, XmNentryAlignment, XmALIGNMENT_CENTER,
                                      XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment,
                                      XmATTACH_POSITION, XmNleftPosition, 35, NULL);
  // OK is the default, so Return answers a hint as it answers a message box.
  Widget ok = GX_CreatePushButton("  OK  ", "ok", rc, HintButton, (XtPointer)0);
  XtVaSetValues(hint.dialog, XmNdefaultButton, ok, XmNinitialFocus, ok, NULL);
  hint.cancel = GX_CreatePushButton(" Cancel ", "cancel", rc, HintButton, (XtPointer)1);
  hint.dontshow = XtVaCreateManagedWidget("dontshow", xmToggleButtonWidgetClass, form2, XmNtopAttachment,
                                          XmATTACH_WIDGET, XmNtopWidget, rc, XmNleftAttachment,
                                          XmATTACH_FORM, NULL);
  XmString s = XmStringCreateLocalized(const_cast<char *>("Don't ever show this hint again"));
  XtVaSetValues(hint.dontshow, XmNlabelString, s, NULL);
  XmStringFree(s);
  Widget scrolled = XtVaCreateManagedWidget(
      "scrolled", xmScrolledWindowWidgetClass, form, XmNscrollingPolicy, XmAUTOMATIC,
      XmNscrollBarDisplayPolicy, XmSTATIC, XmNshadowThickness, 2, XmNtopAttachment, XmATTACH_FORM,
      XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM, XmNbottomAttachment,
      XmATTACH_WIDGET, XmNbottomWidget, form2, XmNbottomOffset, 8, NULL);
  // The static display policy keeps both scroll bars visible at all times. The text wraps at its
  // fixed width, so the horizontal one has no use and is taken out.
  Widget horizontal = nullptr;
  XtVaGetValues(scrolled, XmNhorizontalScrollBar, &horizontal, NULL);
  if (horizontal) XtUnmanageChild(horizontal);
  Widget inner = XtVaCreateManagedWidget("form", xmFormWidgetClass, scrolled, NULL);
  // The text widget grows in height with its contents and the scrolled window around it does the
  // scrolling. It shows no cursor and takes no keyboard focus, which leaves the focus with the
  // buttons.
  hint.text = XtVaCreateManagedWidget("text", xmTextWidgetClass, inner, XmNwidth, 363, XmNeditable, False,
                                      XmNeditMode, XmMULTI_LINE_EDIT, XmNwordWrap, True,
                                      XmNcursorPositionVisible, False, XmNshadowThickness, 0, XmNresizeHeight, True,
                                      XmNtraversalOn, False, NULL);
  XtAddCallback(hint.dialog, XmNunmapCallback, HintUnmapped, nullptr);
}

// State of the one open question. The dialog may be destroyed only when the answer is settled and
// the window is unmapped, and the two flags record those steps.
struct QuestionState {
  Widget dialog;
  int32_t *answer;
  bool answered;
  bool unmapped;
};
QuestionState question;

// Destroying the shell takes the box and its buttons with it; Xt puts off the actual freeing until
// the running callback has returned. The record is emptied before the queue is told, so a question
// opened from within that call would not be wiped by this cleanup.
void QuestionFinish(void) {
  if (!question.answered || !question.unmapped) return;
  XtDestroyWidget(XtParent(question.dialog));
  question = {};
  Gui_DialogAnswered();
}

// The client data is the button's index in the caller's list, so the third button stores 2. The
// answer is marked before unmanaging, or QuestionUnmapped would take the question as unanswered
// and overwrite it with -1.
void QuestionButton(Widget, XtPointer client, XtPointer) {
  if (question.answer) *question.answer = (int32_t)(intptr_t)client;
  question.answered = true;
  XtUnmanageChild(question.dialog);
}

// A question that leaves the screen without a button press is answered with -1, which no button
// index can equal.
void QuestionUnmapped(Widget, XtPointer, XtPointer) {
  if (!question.answered) {
    if (question.answer) *question.answer = -1;
    question.answered = true;
  }
  question.unmapped = true;
  QuestionFinish();
}

// Sent with 1 when the progress window opens and 0 when it closes. Without an MKS thread there is
// nobody to tell and the call does nothing.
void Release(int32_t release) {
  if (GuiMain_GetMKSThread()) QELfer_Send(kMKSRelease, GuiMain_GetMKSThread(), release, (int32_t)0);
}

// cancelled stays set from the press until the next opening call, so every progress call in
// between reports it. value is the last position shown and serves to detect a bar that moves
// backwards.
struct StatusState {
  Widget dialog, scale, cancel;
  bool shown;
  bool cancelled;
  int value;
};
StatusState status;

void StatusCancel(Widget, XtPointer, XtPointer) { status.cancelled = true; }

// Full application modality blocks the program's other windows while progress shows. The window
// manager's close is ignored, so Cancel is the user's one way to stop, and it only sets a flag:
// the window stays until the caller closes it.
void BuildStatus(void) {
  Arg args[1];
  XtSetArg(args[0], XmNdialogStyle, XmDIALOG_FULL_APPLICATION_MODAL);
  status.dialog = XmCreateMessageDialog(GuiHost_GetShell(), const_cast<char *>("status"), args, 1);
  XtVaSetValues(XtParent(status.dialog), XmNtitle, "Halvex Remote Console Status", XmNdeleteResponse,
                XmDO_NOTHING, NULL);
  for (unsigned char child : {XmDIALOG_OK_BUTTON, XmDIALOG_CANCEL_BUTTON, XmDIALOG_HELP_BUTTON,
                              XmDIALOG_SEPARATOR, XmDIALOG_SYMBOL_LABEL, XmDIALOG_MESSAGE_LABEL}) {
    Widget w = XmMessageBoxGetChild(status.dialog, child);
    if (w) XtUnmanageChild(w);
  }
  Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, status.dialog, NULL);
  status.scale = XtVaCreateManagedWidget("statusIndicator", xmScaleWidgetClass, form, XmNminimum, 0,
                                         XmNmaximum, 100, XmNorientation, XmHORIZONTAL, XmNshowValue, True,
                                         XmNwidth, 300, XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 15,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
                                         XmATTACH_FORM, NULL);
  status.cancel = GX_CreatePushButton("Cancel", "cancel", form, StatusCancel, nullptr);
  XtVaSetValues(status.cancel, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, status.scale, XmNtopOffset, 10,
                XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 40, NULL);
}

}  // namespace

// Without a shell nothing can be shown, so the message counts as answered at once; otherwise the
// queue would wait for a box that never appears.
void GX_MessageBox(int32_t type, const char *text) {
  BoxKind *kind = BoxOf(type);
  if (!GuiHost_GetShell()) {
    Gui_DialogAnswered();
    return;
  }
  PrepareToShow();
  if (!kind->widget) kind->widget = BuildBox(kind);
  SetTitle(kind->widget, Title(kind->word));
  SetMessage(kind->widget, text);
  shownBox = kind->widget;
  XtManageChild(kind->widget);
}

// Both pointers must be non-null and stay valid until the dialog is unmapped. They start at -1 and
// 0, the result when no button is pressed or there is no shell.
void GX_HintDialog(const char *text, bool okCancel, int32_t *answer, int32_t *neverAgain) {
  *answer = -1;
  *neverAgain = 0;
  if (!GuiHost_GetShell()) {
    Gui_DialogAnswered();
    return;
  }
  PrepareToShow();
  if (!hint.dialog) BuildHint();
  SetTitle(hint.dialog, Title("Hint"));
  hint.answer = answer;
  hint.neverAgain = neverAgain;
  // The dialog is shared by all hints, so whatever the last one left must be set again: the Cancel
  // button either way, the text, and the toggle.
  if (okCancel) {
    XtManageChild(hint.cancel);
  } else {
    XtUnmanageChild(hint.cancel);
  }
  XmTextSetString(hint.text, const_cast<char *>(text ? text : ""));
  XmToggleButtonSetState(hint.dontshow, False, False);
  XtManageChild(hint.dialog);
}

// Returns before the user has answered, so the answer pointer must stay valid until the queue is
// told. Only the first missing-shell path writes it here, with -1.
void GX_QuestionDialog(std::span<const char *const> buttons, const char *text, int32_t *answer) {
  if (!GuiHost_GetShell()) {
    *answer = -1;
    Gui_DialogAnswered();
    return;
  }
  PrepareToShow();
  // The box would unmanage itself on a press before the button's own callback has
  // stored the answer; the button closes it instead.
  Arg args[2];
  XtSetArg(args[0], XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL);
  XtSetArg(args[1], XmNautoUnmanage, False);
  // Overwrites the whole record, so the previous question must have been finished or dismissed
  // first; its widget would no longer be reachable from here.
  question = {};
  question.dialog = XmCreateQuestionDialog(GuiHost_GetShell(), const_cast<char *>("question"), args, 2);
  question.answer = answer;
  XtVaSetValues(XtParent(question.dialog), XmNdeleteResponse, XmDO_NOTHING, NULL);
  // The stock buttons give way to one button per entry of the caller's list, added as extra
  // children of the box.
  for (unsigned char child : {XmDIALOG_OK_BUTTON, XmDIALOG_CANCEL_BUTTON, XmDIALOG_HELP_BUTTON}) {
    XtUnmanageChild(XmMessageBoxGetChild(question.dialog, child));
  }
  SetTitle(question.dialog, Title("Dialog"));
  SetMessage(question.dialog, text);
  for (size_t i = 0; i < buttons.size(); i++) {
    Widget b = GX_CreatePushButton(buttons[i] ? buttons[i] : "", "button", question.dialog, QuestionButton,
                                   (XtPointer)(intptr_t)i);
    // The first entry is the default button, so Return answers 0. Callers should put the choice
    // they want for Return at the front.
    if (i == 0) XtVaSetValues(question.dialog, XmNdefaultButton, b, NULL);
  }
  XtAddCallback(question.dialog, XmNunmapCallback, QuestionUnmapped, nullptr);
  XtManageChild(question.dialog);
}

// Any kind other than a message or hint is taken as the question. Messages and hints are only
// hidden, since their widgets are reused, while a question's are destroyed.
void GX_DismissDialog(int32_t kind) {
  if (kind == GUI_DIALOG_POST) {
    if (shownBox) {
      // shownBox is cleared before unmanaging, so the unmap callback already finds no box
      // recorded.
      Widget w = shownBox;
      shownBox = nullptr;
      XtUnmanageChild(w);
    }
  } else if (kind == GUI_DIALOG_HINT) {
    // No button was pressed, so the hint's answer remains -1. HintUnmapped still runs and drops
    // the caller's pointers.
    if (hint.dialog) XtUnmanageChild(hint.dialog);
  } else if (question.dialog) {
    XtDestroyWidget(XtParent(question.dialog));
    question = {};
  }
  GuiHost_ProcessXEvents();
}

// The caller must open with -1 before moving the scale: other values build the window if needed
// but do not show it. 100 still only moves the scale; it takes 101 or more to close. Without a
// shell the call does nothing and reports no cancel.
int GX_Status(const char *text, int percent, bool cancellable) {
  if (!GuiHost_GetShell()) return 0;
  if (!status.dialog) BuildStatus();
  if (percent == -1) {
    // Keeps at most the first 99 bytes of the text as the scale's title; null gives an empty one.
    std::string title(text ? text : "", 0, 99);
    XmString s = XmStringCreateLocalized(const_cast<char *>(title.c_str()));
    XtVaSetValues(status.scale, XmNtitleString, s, XmNvalue, 0, NULL);
    XmStringFree(s);
    // A cancel and a position left from the last run must not carry over, or the new task would
    // look cancelled from its first call.
    status.cancelled = false;
    status.value = 0;
    if (status.shown) Log_Message("nested progress bar\n");
    Release(1);
    status.shown = true;
    XtManageChild(status.dialog);
    if (cancellable) {
      XtManageChild(status.cancel);
    } else {
      XtUnmanageChild(status.cancel);
    }
  } else if (percent > 100) {
    if (status.shown) {
      XtUnmanageChild(status.dialog);
      status.shown = false;
      Release(0);
    } else {
      Log_Message("removing progress bar twice\n");
    }
  } else {
    // Negative values other than -1 count as 0. A step back, say from 60 to 40, is logged but
    // still shown.
    int value = percent < 0 ? 0 : percent;
    if (value < status.value) Log_Message("GX_Status: progress indicator is going backwards.\n");
    status.value = value;
    XtVaSetValues(status.scale, XmNvalue, value, NULL);
  }
  // The caller is busy with its own work between calls, so the window is redrawn and a press on
  // Cancel picked up here. The flush then sends out requests still buffered, and the return value
  // includes a press handled in these passes.
  for (int i = 0; i < 10; i++) GuiHost_ProcessXEvents();
  XFlush(XtDisplay(GuiHost_GetShell()));
  return status.cancelled ? 1 : 0;
}

namespace {

// done is the flag the modal loop watches; it lives in static storage because the dialog keeps its
// address for as long as the widget exists.
struct AboutState {
  Widget dialog;
  bool done;
};
AboutState about;

constexpr const char *kNotice =
    "Halvex Remote Console shows and controls virtual machines\nthat run on a server.";

void AboutOK(Widget, XtPointer, XtPointer) { XtUnmanageChild(about.dialog); }

Widget AboutLabel(Widget parent, const char *name, const char *text) {
  Widget l = XtVaCreateManagedWidget(name, xmLabelWidgetClass, parent, XmNalignment, XmALIGNMENT_BEGINNING, NULL);
  XmString s = XmStringCreateLocalized(const_cast<char *>(text ? text : ""));
  XtVaSetValues(l, XmNlabelString, s, NULL);
  XmStringFree(s);
  return l;
}

// Stacks the parts upwards from the bottom edge: OK, separator, notice, and then the logo and rows
// in the space that remains. Names and values go into two side-by-side columns, so both must get
// one label per row to stay level.
void BuildAbout(Pixmap logo, const GXAboutRow *rows) {
  Arg args[1];
  XtSetArg(args[0], XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL);
  about.dialog = XmCreateMessageDialog(GuiHost_GetShell(), const_cast<char *>("about"), args, 1);
  XtVaSetValues(XtParent(about.dialog), XmNtitle, "About Halvex Remote Console", XmNdeleteResponse, XmUNMAP, NULL);
  for (unsigned char child : {XmDIALOG_OK_BUTTON, XmDIALOG_CANCEL_BUTTON, XmDIALOG_HELP_BUTTON,
                              XmDIALOG_SEPARATOR, XmDIALOG_SYMBOL_LABEL, XmDIALOG_MESSAGE_LABEL}) {
    Widget w = XmMessageBoxGetChild(about.dialog, child);
    if (w) XtUnmanageChild(w);
  }
  // The unmap callback covers OK and the window manager's close, so either way out ends the modal
  // loop.
  XtAddCallback(about.dialog, XmNunmapCallback, GX_SetDoneFlag, &about.done);
  Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, about.dialog, XmNmarginWidth, 15,
                                        XmNmarginHeight, 15, NULL);
  Widget ok = GX_CreatePushButton("  OK  ", "ok", form, AboutOK, nullptr);
  XtVaSetValues(ok, XmNbottomAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 45,
                NULL);
  Widget separator = XtVaCreateManagedWidget("separator", xmSeparatorWidgetClass, form, XmNbottomAttachment,
                                             XmATTACH_WIDGET, XmNbottomWidget, ok, XmNbottomOffset, 10,
                                             XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                             NULL);
  Widget notice = AboutLabel(form, "label", kNotice);
  XtVaSetValues(notice, XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, separator, XmNbottomOffset, 10,
                XmNleftAttachment, XmATTACH_FORM, NULL);
  Widget form2 = XtVaCreateManagedWidget("form2", xmFormWidgetClass, form, XmNtopAttachment, XmATTACH_FORM,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                         XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, notice,
                                         XmNbottomOffset, 10, NULL);
  Widget logoButton = XtVaCreateManagedWidget("logobutton", xmPushButtonWidgetClass, form2, XmNleftAttachment,
                                              XmATTACH_FORM, XmNtopAttachment, XmATTACH_FORM,
                                              XmNbottomAttachment, XmATTACH_FORM, NULL);
  if (logo) XtVaSetValues(logoButton, XmNlabelType, XmPIXMAP, XmNlabelPixmap, logo, NULL);
  XtAddCallback(logoButton, XmNactivateCallback, OpenHomePage, nullptr);
  Widget left = XtVaCreateManagedWidget("left", xmRowColumnWidgetClass, form2, XmNleftAttachment, XmATTACH_WIDGET,
                                        XmNleftWidget, logoButton, XmNleftOffset, 10, XmNtopAttachment,
                                        XmATTACH_FORM, NULL);
  Widget right = XtVaCreateManagedWidget("right", xmRowColumnWidgetClass, form2, XmNleftAttachment,
                                         XmATTACH_WIDGET, XmNleftWidget, left, XmNtopAttachment, XmATTACH_FORM,
                                         NULL);
  // Stops at the first null or empty name, so the table must end with such a row; a null table
  // gives no rows.
  for (int i = 0; rows && rows[i].name && *rows[i].name; i++) {
    AboutLabel(left, "name", rows[i].name);
    AboutLabel(right, "value", rows[i].value);
  }
}

}  // namespace

void GX_AboutBox(Pixmap logo, const GXAboutRow *rows) {
  if (!GuiHost_GetShell()) return;
  if (!about.dialog) BuildAbout(logo, rows);
  // The flag is still set from the last closing, and the modal loop would end at once if it were
  // not reset before the box is shown again.
  about.done = false;
  XtManageChild(about.dialog);
  GuiHost_ModalLoop(&about.done);
}

std::vector<GXAboutText> GX_AboutRows(bool remote, int32_t qelType, const char *ownVersion,
                                      const char *serverProduct, const char *serverVersion) {
  std::vector<GXAboutText> rows;
  // Copies both strings into the row, so the result does not depend on the arguments' lifetime.
  // For a remote set-up of type 2 with a null server version, three rows come back.
  auto add = [&rows](const char *name, const char *value) {
    if (value && *value) rows.push_back({name, value});
  };
  if (remote && (qelType == 2 || qelType == 3)) {
    add("Remote UI Product:", GUIDIALOG_PRODUCT);
    add("Remote UI Version:", ownVersion);
    add("Server Product:", serverProduct);
    add("Server Version:", serverVersion);
  } else {
    add("Product:", serverProduct);
    add("Version:", serverVersion);
  }
  return rows;
}

void GX_About(Widget, XtPointer, XtPointer) {
  // Both start as null so that they count as missing, and can be freed, when there is no QEL
  // thread to ask.
  char *product = nullptr, *version = nullptr;
  IPCThread *qel = GuiMain_GetQELThread();
  // Without an answer the server's rows are missing and left out.
  if (qel) QELfer_Send(kQELVersion, qel, &product, &version);
  std::vector<GXAboutText> rows =
      GX_AboutRows(GuiMain_IsRemote(), GuiHost_GetQELType(), GuiMain_ProductVersion(), product, version);
  // The rows hold their own copies by now, so the strings from the reply can go.
  free(product);
  free(version);
  std::vector<GXAboutRow> table;
  // The table only points into the strings of rows, so rows must stay alive and unchanged until
  // the about box has closed.
  for (const GXAboutText &r : rows) table.push_back({r.name.c_str(), r.value.c_str()});
  // The null name ends the table for BuildAbout, which gets no count.
  table.push_back({nullptr, nullptr});
  GuiHostState *st = GuiHost_State();
  GX_AboutBox(st ? st->icon : None, table.data());
}
