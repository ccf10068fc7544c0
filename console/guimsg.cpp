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
  Msg_SetHooks(&hooks);
}
