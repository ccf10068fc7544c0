#include "console/guimsg.h"

#include <Xm/MessageB.h>
#include <Xm/DialogS.h>

#include "console/guihost.h"
#include "console/gxutil.h"
#include "foundation/msg.h"

namespace {

struct Box {
  const char *name;
  const char *title;
  unsigned char dialogType;
  Widget widget;
  bool done;
};
Box boxes[] = {
    {"info", "Information", XmDIALOG_INFORMATION, nullptr, false},
    {"warning", "Warning", XmDIALOG_WARNING, nullptr, false},
    {"error", "Error", XmDIALOG_ERROR, nullptr, false},
};

Box *BoxOf(int type) {
  if (type == MSG_ERROR) return &boxes[2];
  if (type == MSG_WARNING) return &boxes[1];
  return &boxes[0];
}

void Answered(Widget, XtPointer client, XtPointer) {
  Box *box = static_cast<Box *>(client);
  box->done = true;
  XtUnmanageChild(box->widget);
}

Widget Build(Box *box) {
  Arg args[4];
  int n = 0;
  XtSetArg(args[n], XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL), n++;
  XtSetArg(args[n], XmNdialogType, box->dialogType), n++;
  Widget w = XmCreateMessageDialog(GuiHost_GetShell(), const_cast<char *>(box->name), args, n);
  XtVaSetValues(XtParent(w), XmNtitle, box->title, XmNdeleteResponse, XmUNMAP, NULL);
  XtUnmanageChild(XmMessageBoxGetChild(w, XmDIALOG_CANCEL_BUTTON));
  XtUnmanageChild(XmMessageBoxGetChild(w, XmDIALOG_HELP_BUTTON));
  XtAddCallback(w, XmNokCallback, Answered, box);
  XtAddCallback(XtParent(w), XmNpopdownCallback, GX_SetDoneFlag, &box->done);
  return w;
}

int PostHook(MsgType type, const char *id, const char *text) { return Gui_MsgPost(type, id, text); }

// The hint box: OK, and Cancel when asked for; 0 for OK, 1 for Cancel.
struct HintBox {
  Widget widget;
  bool done;
  int answer;
};
HintBox hintBox;

void HintAnswered(Widget, XtPointer client, XtPointer) {
  hintBox.answer = client ? 1 : 0;
  hintBox.done = true;
  XtUnmanageChild(hintBox.widget);
}

int HintHook(const char *text, int buttons, bool *) {
  if (!GuiHost_GetShell()) return 0;
  if (!hintBox.widget) {
    Arg args[2];
    int n = 0;
    XtSetArg(args[n], XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL), n++;
    hintBox.widget = XmCreateMessageDialog(GuiHost_GetShell(), const_cast<char *>("hint"), args, n);
    XtVaSetValues(XtParent(hintBox.widget), XmNtitle, "Hint", XmNdeleteResponse, XmUNMAP, NULL);
    XtUnmanageChild(XmMessageBoxGetChild(hintBox.widget, XmDIALOG_HELP_BUTTON));
    XtAddCallback(hintBox.widget, XmNokCallback, HintAnswered, nullptr);
    XtAddCallback(hintBox.widget, XmNcancelCallback, HintAnswered, &hintBox);
    XtAddCallback(XtParent(hintBox.widget), XmNpopdownCallback, GX_SetDoneFlag, &hintBox.done);
  }
  Widget cancel = XmMessageBoxGetChild(hintBox.widget, XmDIALOG_CANCEL_BUTTON);
  if (buttons == MSG_HINT_OKCANCEL) {
    XtManageChild(cancel);
  } else {
    XtUnmanageChild(cancel);
  }
  XmString s = XmStringCreateLocalized(const_cast<char *>(text ? text : ""));
  XtVaSetValues(hintBox.widget, XmNmessageString, s, NULL);
  XmStringFree(s);
  // A box closed by the window manager counts as Cancel.
  hintBox.answer = 1;
  hintBox.done = false;
  XtManageChild(hintBox.widget);
  GuiHost_ModalLoop(&hintBox.done);
  return buttons == MSG_HINT_OKCANCEL ? hintBox.answer : 0;
}

}  // namespace

int Gui_MsgPost(int type, const char *, const char *text) {
  if (!GuiHost_GetShell()) return 0;
  Box *box = BoxOf(type);
  if (!box->widget) box->widget = Build(box);
  XmString s = XmStringCreateLocalized(const_cast<char *>(text ? text : ""));
  XtVaSetValues(box->widget, XmNmessageString, s, NULL);
  XmStringFree(s);
  box->done = false;
  XtManageChild(box->widget);
  GuiHost_ModalLoop(&box->done);
  return 0;
}

void GuiMsg_InstallHooks(void) {
  MsgHookTable hooks;
  Msg_GetHooks(&hooks);
  hooks.post = PostHook;
  hooks.postLocal = PostHook;
  hooks.hint = HintHook;
  hooks.hintLocal = HintHook;
  Msg_SetHooks(&hooks);
}
