/*
 * Gathers what a login needs from the target, the options and, where those fall short, a Motif
 * dialog, then retries until a login succeeds or the user cancels. GuiMain_Connect drives the
 * loop: the values go through TryConnect, and a failure posts a message and leads back to the
 * dialog filled with the same values. The dialog is one static object built on first use; its
 * password field shows stars while the real bytes sit in a separate buffer. Once the peer's
 * version matches, the values are copied into the options, from which GuiMain_GetConnectionInfo
 * answers later.
 */
#include "console/guiconnect.h"

#include <Xm/DialogS.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/TextF.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console/guihost.h"
#include "console/guimain.h"
#include "console/guisuper.h"
#include "console/gxutil.h"
#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "ipc/ipc.h"
#include "ipc/ostrakine.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kIPCVersion = 3;
constexpr int kQELFarewell = 2;
constexpr int kDefaultPort = 902;
constexpr const char *kNoVMId = "msg.guiMain.noVMName";
constexpr const char *kNoVMText = "No virtual machine specified.\n";

// NULL stays NULL, so an absent value can be copied without a test at the call. The result is
// malloc'd and belongs to the caller.
char *Copy(const char *text) {
  if (!text) return nullptr;
  char *copy = strdup(text);
  if (!copy) Panic("Out of memory\n");
  return copy;
}

char *CopyRange(const char *start, size_t length) {
  char *copy = strndup(start, length);
  if (!copy) Panic("Out of memory\n");
  return copy;
}

// Takes ownership of value and frees the old string first, so value must never be the pointer
// already in the slot or point into it.
void Replace(char **slot, char *value) {
  GuiMain_FreeSecret(*slot);
  *slot = value;
}

// The values the loop works on.
struct ConnectValues {
  // Each string is malloc'd and owned here, with NULL for "not given". A NULL host means the local
  // machine, and port 0 means the default port.
  char *user;
  char *host;
  char *password;
  char *vm;
  int32_t port;
};

void PostNoVM(void) { Msg_Post(MSG_ERROR, kNoVMId, "%s", kNoVMText); }

// TryConnect has already appended the cause; this posts the sentence that names the target. The
// order of the tests matters: each branch formats only strings that the earlier ones have shown to
// be present, so no NULL reaches a %s.
void PostConnectionError(const ConnectValues &v) {
  int port = v.port ? v.port : kDefaultPort;
  if (!v.vm) {
    PostNoVM();
  } else if (!v.host && !v.user) {
    Msg_Post(MSG_ERROR, "msg.guimain.noLocalConnectNoUser",
             "Cannot connect to the local virtual machine \"%s\".\n", v.vm);
  } else if (!v.host) {
    Msg_Post(MSG_ERROR, "msg.guimain.noLocalConnectWithUser",
             "Cannot connect to the local virtual machine \"%s\" as user \"%s\".\n", v.vm, v.user);
  } else if (!v.user || !v.password) {
    Msg_Post(MSG_ERROR, "msg.guimain.noRemoteConnectNoUser",
             "Cannot connect to the remote virtual machine \"%s\" on \"%s\".\n", v.vm, v.host);
  } else {
    Msg_Post(MSG_ERROR, "msg.guimain.noRemoteConnectWithUser",
             "Cannot connect to the remote virtual machine\n\"%s\" on \"%s\" at port %d as user "
             "\"%s\".\n",
             v.vm, v.host, port, v.user);
  }
}

// Fills an empty slot only, so a user from the target or the options wins over the login name.
void DefaultUser(ConnectValues *v) {
  if (!v->user) v->user = Hostinfo_GetUser();
}

// The starting values: the target first, then the options over it (unless the target
// named no virtual machine). FALSE when the first pass must show the dialog because
// of that.
bool InitialValues(ConnectValues *v) {
  GuiMainOptions *o = GuiMain_Options();
  v->port = 0;
  if (o->target) {
    GuiTarget t = {};
    bool named = GuiMain_ParseTarget(o->target, &t);
    v->user = t.user;
    v->host = t.host;
    v->vm = t.vm;
    // With "box:/vm/a" the login name becomes the user; with "ann@box:/vm/a" ann is already set
    // and stays.
    if (t.hostWithoutUser) DefaultUser(v);
    // The user and host found so far stay in v, so the dialog opens with them filled in. The
    // options are not applied on this path.
    if (!named) {
      PostNoVM();
      return false;
    }
  }
  if (o->user) Replace(&v->user, Copy(o->user));
  if (o->password) Replace(&v->password, Copy(o->password));
  if (o->host) {
    Replace(&v->host, Copy(o->host));
    DefaultUser(v);
  }
  if (o->vm) Replace(&v->vm, Copy(o->vm));
  // A target has no place for a port, so the options are its only source; 0 is kept as "default"
  // and resolved where it is shown.
  v->port = o->port;
  return true;
}

// A local machine needs only its name. A remote one needs user, host and password as well: "box"
// with "/vm/a" but no password opens the dialog without a message, while a full login lacking just
// the virtual machine also posts one.
bool DialogNeeded(const ConnectValues &v) {
  if (!v.host && v.vm) return false;
  if (v.user && v.host && v.password) {
    if (v.vm) return false;
    PostNoVM();
  }
  return true;
}

// Called only after the version check has passed, so the kept set describes a login that worked.
// These are separate copies; the connect loop frees its own afterwards.
void Keep(const ConnectValues &v) {
  GuiMainOptions *o = GuiMain_Options();
  Replace(&o->keptUser, Copy(v.user));
  Replace(&o->keptHost, Copy(v.host));
  Replace(&o->keptPassword, Copy(v.password));
  Replace(&o->keptVM, Copy(v.vm));
  o->keptPort = v.port;
}

// Frees through GuiMain_FreeSecret and then empties the struct, so no freed pointer is left in it.
void FreeValues(ConnectValues *v) {
  GuiMain_FreeSecret(v->user);
  GuiMain_FreeSecret(v->host);
  GuiMain_FreeSecret(v->password);
  GuiMain_FreeSecret(v->vm);
  *v = ConnectValues{};
}

// One login attempt; TRUE when the peer stands and speaks our version.
bool TryConnect(ConnectValues *v) {
  OstrakineConnectParams *params = Ostrakine_ConnectParamsNew(v->host, v->port, v->user, v->password);
  OstrakineStatus *status = Ostrakine_StatusNew();
  if (!params || !status) Panic("Out of memory\n");
  int fd = Ostrakine_ConnectSocket(params, status, v->vm, "ui", true);
  if (fd < 0) {
    char *text = nullptr;
    OstrakineError code = Ostrakine_StatusGetError(status, &text);
    // The status may carry its own text, which is ours to free; without one the general text for
    // the code is used.
    Msg_Append("msg.guimain.badconnect", "Cannot connect to the server: %s.\n",
               text ? text : Ostrakine_ErrorText(code));
    free(text);
    // Only a network failure gets the hint about the server's set-up, because the other errors do
    // not point to a port that nobody listens on. Port 0 is printed as 902.
    if (code == OSTRAKINE_ERR_NETWORK) {
      Msg_Append("msg.guimain.badconnect.netfail",
                 "\nBe sure inetd (on the server) is configured to run halvex-authd on port %d.\n\n",
                 v->port ? v->port : kDefaultPort);
    }
    Ostrakine_StatusFree(status);
    Ostrakine_ConnectParamsFree(params);
    return false;
  }
  Ostrakine_StatusFree(status);
  Ostrakine_ConnectParamsFree(params);
  Log_Message("Connected to host %s user %s vm %s\n", v->host ? v->host : "(null)",
              v->user ? v->user : "(null)", v->vm);
  IPCConnection connection = IPC_MakeConnection(fd);
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "QEL", IPC_THREAD_QEL, IPC_ROLE_QEL, &connection);
  IPCThread *peer = IPC_DeclareThread(&desc, false);
  if (!peer) Panic("Cannot declare the IPC peer \"QEL\"\n");
  GuiMain_AdoptQEL(peer);
  // Until the versions agree a lost peer is one more failed attempt, not the end.
  GuiMain_ExpectQELEnd(true);
  // The reference is given the address of peer, and peer is tested again after the calls that talk
  // to the other side, since the peer may be lost during any of them.
  IPCThreadRef ref(&peer);
  // Starts at -1 so that the version compared below can only be one the peer has really answered.
  int32_t version = -1;
  // The order is needed: the thread ID is adopted before the first message is sent, and peer is
  // looked at once more between the two steps.
  bool asked = IPC_AdoptThreadID(peer) && peer &&
               QELfer_Send(kIPCVersion, peer, &version) == QELFER_OK;
  if (!asked || !peer) {
    Msg_Append("msg.guimain.badconnect", "Cannot connect to the server: %s.\n",
               Ostrakine_ErrorText(OSTRAKINE_ERR_CONNECTION_LOST));
    if (peer) IPC_Disconnect(peer);
    return false;
  }
  // The versions must be equal; there is no range of accepted ones. Only here are the values kept
  // for later requests, so a refused server leaves the earlier kept set unchanged.
  if (version == IPC_PROTOCOL_VERSION) {
    GuiMain_ExpectQELEnd(false);
    GuiHost_LateInit();
    Keep(*v);
    return true;
  }
  Msg_Append("msg.guimain.badipcversion",
             "This version of Halvex's client software is not compatible with\nthe version of "
             "the server you are trying to connect to.\n(IPC version %d vs %d).\n",
             IPC_PROTOCOL_VERSION, version);
  // Says goodbye before cutting the connection. The send itself may lose the peer, hence the test
  // before the disconnect.
  QELfer_Send(kQELFarewell, peer);
  if (peer) IPC_Disconnect(peer);
  return false;
}

// ---------------------------------------------------------------------------------------
// The dialog.

enum DialogRow { kRowHost, kRowPort, kRowVM, kRowUser, kRowPassword, kRowCount };
// Indexed by DialogRow, so the labels must stay in the order of that enum.
constexpr const char *kRowLabels[kRowCount] = {"Host:", "Port number:", "Virtual machine:", "User:",
                                               "Password:"};

// The password as typed: kept apart from the field, which shows only stars. Grown by
// hand so no copy of it is ever left behind in freed memory.
struct SecretBuffer {
  // NULL until the first Reserve. From then on data[length] is a NUL and capacity counts it, so
  // length + 1 never exceeds capacity.
  char *data = nullptr;
  size_t length = 0;
  size_t capacity = 0;

  // Wipes the whole capacity, not just length bytes: an edit that shortens the password can leave
  // old characters behind the terminator. The block itself is kept for reuse.
  void Clear() {
    if (data) explicit_bzero(data, capacity);
    length = 0;
    if (data) data[0] = '\0';
  }
  // Makes room for needed characters plus the NUL by doubling from 32: a password of 31 characters
  // still fits the first block, while 32 need 33 bytes and so a block of 64. realloc would not do
  // here, as it may move the data and free the old block unwiped.
  void Reserve(size_t needed) {
    if (needed + 1 <= capacity) return;
    size_t room = capacity ? capacity : 32;
    while (room < needed + 1) room *= 2;
    char *bigger = static_cast<char *>(calloc(room, 1));
    if (!bigger) Panic("Out of memory\n");
    if (data) {
      memcpy(bigger, data, length + 1);
      explicit_bzero(data, capacity);
      free(data);
    }
    data = bigger;
    capacity = room;
  }
  // NULL counts as the empty password. Clear comes first, so when Reserve has to grow the block
  // there is nothing left of the old password to carry over.
  void Set(const char *text) {
    Clear();
    size_t n = text ? strlen(text) : 0;
    Reserve(n);
    if (n) memcpy(data, text, n);
    length = n;
    data[n] = '\0';
  }
  // Replaces the characters start..end by count new ones, after pulling both ends into the present
  // length. With "abcd", start 1, end 3 and "X", the two bytes "d" and NUL move from offset 3 to
  // 2, X goes to offset 1, and the result is "aXd" of length 3.
  void Edit(size_t start, size_t end, const char *text, size_t count) {
    if (start > length) start = length;
    if (end > length) end = length;
    if (end < start) end = start;
    Reserve(length - (end - start) + count);
    // The + 1 carries the terminator along with the tail. Source and target may overlap, so this
    // must be memmove, and it has to run before the new text is copied in.
    memmove(data + start + count, data + end, length - end + 1);
    memcpy(data + start, text, count);
    length = length - (end - start) + count;
  }
};

// There is one dialog for the whole process; its widgets are made once and then shown and hidden.
// done ends the modal loop, and answer tells OK from every other way out.
struct ConnectDialog {
  Widget shell;
  Widget box;
  Widget fields[kRowCount];
  SecretBuffer password;
  bool done;
  bool answer;
  bool filling;  // our own SetString of the stars: not an edit of the password
};
ConnectDialog dialog;

void DialogAnswer(Widget, XtPointer client, XtPointer) {
  // The client pointer serves only as a flag: OK is registered with a non-NULL pointer, Cancel
  // with NULL.
  dialog.answer = client != nullptr;
  dialog.done = true;
  XtUnmanageChild(dialog.box);
}

void PostNot8Bit(void *) {
  Msg_Post(MSG_ERROR, "msg.gui.password.8bit",
           "The password can hold only 8-bit characters; the text typed was not taken.\n");
}

// Runs before the field changes. The real text goes to the password buffer and stars of equal
// number go to the field, so that positions in the field remain positions in the buffer for the
// next edit.
void PasswordVerify(Widget, XtPointer, XtPointer callData) {
  XmTextVerifyCallbackStruct *cbs = static_cast<XmTextVerifyCallbackStruct *>(callData);
  // SetField puts stars into the field through this same callback; taken as typing, they would
  // overwrite the real password in the buffer.
  if (dialog.filling) return;
  // A deletion arrives without text. It is passed on as an empty 8-bit string, so it only removes
  // the range and is never refused for its format.
  bool hasText = cbs->text && cbs->text->ptr && cbs->text->length > 0;
  if (!GX_PasswordEdit((size_t)cbs->startPos, (size_t)cbs->endPos, hasText ? cbs->text->ptr : "",
                       hasText ? (size_t)cbs->text->length : 0,
                       hasText ? (unsigned long)cbs->text->format : (unsigned long)XmFMT_8_BIT)) {
    // Vetoes the change, so the field keeps step with the buffer, which did not take the text
    // either.
    cbs->doit = False;
    return;
  }
  for (int i = 0; hasText && i < cbs->text->length; i++) cbs->text->ptr[i] = '*';
}

void BuildDialog(void) {
  Widget parent = GuiHost_GetShell();
  Arg args[4];
  int n = 0;
  XtSetArg(args[n], XmNtitle, "Halvex Remote Console"), n++;
  XtSetArg(args[n], XmNdeleteResponse, XmUNMAP), n++;
  dialog.shell = XmCreateDialogShell(parent, const_cast<char *>("getconnection"), args, n);
  // A message box of the plain kind brings its own OK, Cancel and Help buttons; its
  // symbol and message stay empty and are taken out.
  dialog.box = XtVaCreateWidget("box", xmMessageBoxWidgetClass, dialog.shell, XmNdialogType,
                                XmDIALOG_MESSAGE, XmNdialogStyle,
                                XmDIALOG_PRIMARY_APPLICATION_MODAL, NULL);
  const unsigned char unused[] = {XmDIALOG_SYMBOL_LABEL, XmDIALOG_MESSAGE_LABEL, XmDIALOG_SEPARATOR};
  for (unsigned char child : unused) {
    Widget w = XmMessageBoxGetChild(dialog.box, child);
    if (w && child != XmDIALOG_SEPARATOR) XtUnmanageChild(w);
  }
  XmString ok = XmStringCreateLocalized(const_cast<char *>("OK"));
  XmString cancel = XmStringCreateLocalized(const_cast<char *>("Cancel"));
  XtVaSetValues(dialog.box, XmNokLabelString, ok, XmNcancelLabelString, cancel, NULL);
  XmStringFree(ok);
  XmStringFree(cancel);
  XtAddCallback(dialog.box, XmNokCallback, DialogAnswer, &dialog);
  XtAddCallback(dialog.box, XmNcancelCallback, DialogAnswer, nullptr);
  Widget help = XmMessageBoxGetChild(dialog.box, XmDIALOG_HELP_BUTTON);
  if (help) XtUnmanageChild(help);
  // Closing the window through the window manager presses neither button. The popdown then ends
  // the wait while answer is still false, which counts as Cancel.
  XtAddCallback(dialog.shell, XmNpopdownCallback, GX_SetDoneFlag, &dialog.done);
  Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, dialog.box, XmNmarginWidth, 10,
                                        NULL);
  Widget above = nullptr;
  for (int i = 0; i < kRowCount; i++) {
    // The first row hangs from the top of the form and each later one from the row before it, so
    // the rows appear in the order of DialogRow.
    Widget row = XtVaCreateManagedWidget(
        "row", xmFormWidgetClass, form, XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment,
        XmATTACH_FORM, XmNtopAttachment, above ? XmATTACH_WIDGET : XmATTACH_FORM, XmNtopWidget,
        above, NULL);
    XmString text = XmStringCreateLocalized(const_cast<char *>(kRowLabels[i]));
    // A fixed width without recomputing gives every label the same size, which lines up the entry
    // fields beside them.
    Widget label = XtVaCreateManagedWidget(
        "label", xmLabelWidgetClass, row, XmNlabelString, text, XmNwidth, 120, XmNrecomputeSize,
        False, XmNalignment, XmALIGNMENT_END, XmNleftAttachment, XmATTACH_FORM, XmNtopAttachment,
        XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, NULL);
    XmStringFree(text);
    dialog.fields[i] = XtVaCreateManagedWidget(
        "entry", xmTextFieldWidgetClass, row, XmNwidth, 200, XmNleftAttachment, XmATTACH_WIDGET,
        XmNleftWidget, label, XmNleftOffset, 10, XmNrightAttachment, XmATTACH_FORM, NULL);
    above = row;
  }
  XtAddCallback(dialog.fields[kRowPassword], XmNmodifyVerifyCallback, PasswordVerify, nullptr);
}

// The password goes into the buffer first and only its stars into the field. filling must be set
// around XmTextFieldSetString, which calls PasswordVerify before it returns.
void SetField(int row, const char *text) {
  if (row == kRowPassword) {
    dialog.password.Set(text);
    std::string stars(dialog.password.length, '*');
    dialog.filling = true;
    XmTextFieldSetString(dialog.fields[row], stars.data());
    dialog.filling = false;
    return;
  }
  XmTextFieldSetString(dialog.fields[row], const_cast<char *>(text ? text : ""));
}

// The field's text as a new copy, NULL when empty.
char *TakeField(int row) {
  if (row == kRowPassword) {
    // Read from the buffer, as the field holds nothing but stars.
    char *value = dialog.password.length ? Copy(dialog.password.data) : nullptr;
    return value;
  }
  char *text = XmTextFieldGetString(dialog.fields[row]);
  char *value = text && *text ? Copy(text) : nullptr;
  XtFree(text);
  return value;
}

// Port 0 is shown as 902, so the user sees the port that would really be used.
void FillFields(char *user, char *host, int32_t port, char *password, char *vm) {
  char portText[16];
  snprintf(portText, sizeof portText, "%d", port ? port : kDefaultPort);
  SetField(kRowHost, host);
  SetField(kRowPort, portText);
  SetField(kRowVM, vm);
  SetField(kRowUser, user);
  SetField(kRowPassword, password);
}

// Setting the password row to "" also wipes the buffer, so the typed password does not stay in the
// hidden dialog.
void ClearFields(void) {
  for (int i = 0; i < kRowCount; i++) SetField(i, "");
}

}  // namespace

bool GX_PasswordEdit(size_t start, size_t end, const char *text, size_t count, unsigned long format) {
  if (count > 0 && format != XmFMT_8_BIT) {
    // Refused with a message rather than ending the program; the post waits for the
    // next pass so no dialog runs inside the toolkit's verify call.
    Poll_Callback(POLL_CS_MAIN, 0, PostNot8Bit, nullptr, POLL_REALTIME, 0, 0);
    return false;
  }
  dialog.password.Edit(start, end, text, count);
  return true;
}

const char *GX_PasswordText(void) { return dialog.password.data ? dialog.password.data : ""; }

// Splits at the first "@" and then at the first ":" after it. "ann@box:/vm/a" gives all three
// parts; "/vm/a" alone is a virtual machine; "ann@box" without a colon is a user and a host, and
// the result is FALSE because no virtual machine is named. The caller frees the parts, also after
// FALSE.
bool GuiMain_ParseTarget(const char *target, GuiTarget *out) {
  *out = GuiTarget{};
  if (!target) return true;
  const char *rest = target;
  const char *at = strchr(target, '@');
  if (at) {
    out->user = CopyRange(target, (size_t)(at - target));
    rest = at + 1;
  }
  const char *colon = strchr(rest, ':');
  if (colon) {
    // Nothing before the colon, as in ":/vm/a", leaves host NULL, which means the local machine.
    if (colon != rest) out->host = CopyRange(rest, (size_t)(colon - rest));
    out->hostWithoutUser = !out->user;
    if (colon[1]) out->vm = Copy(colon + 1);
  } else if (*rest) {
    if (at) {
      out->host = Copy(rest);
    } else {
      out->vm = Copy(rest);
    }
  }
  return out->vm != nullptr;
}

void GuiMain_FreeTarget(GuiTarget *target) {
  GuiMain_FreeSecret(target->user);
  GuiMain_FreeSecret(target->host);
  GuiMain_FreeSecret(target->vm);
  *target = GuiTarget{};
}

bool GuiMain_IsLineSafe(const char *text) { return !text || !strpbrk(text, "\r\n"); }

bool GuiMain_ParseDialogPort(const char *text, int32_t *port) {
  if (!text || !*text) {
    *port = kDefaultPort;
    return true;
  }
  int value = 0;
  char rest[2];
  // The %1s catches anything left after the number: "902x" converts two items and is refused,
  // while blanks after "902" are skipped and leave the count at 1. rest holds that one character
  // and its NUL.
  if (sscanf(text, "%d%1s", &value, rest) != 1 || value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// Takes the caller's five values as the initial contents and replaces them when OK is pressed;
// Cancel leaves them untouched. In both cases the fields are emptied before returning.
bool GX_ConnectDialog(char **user, char **host, int32_t *port, char **password, char **vm) {
  GuiHost_ProcessXEvents();
  if (!dialog.shell) BuildDialog();
  FillFields(*user, *host, *port, *password, *vm);
  for (;;) {
    // Both flags are reset before each showing; a done left over from the last pass would end the
    // modal loop at once.
    dialog.done = false;
    dialog.answer = false;
    XtManageChild(dialog.box);
    GuiHost_ModalLoop(&dialog.done);
    if (XtIsManaged(dialog.box)) XtUnmanageChild(dialog.box);
    if (!dialog.answer) {
      ClearFields();
      return false;
    }
    char *portText = TakeField(kRowPort);
    Replace(host, TakeField(kRowHost));
    Replace(vm, TakeField(kRowVM));
    Replace(user, TakeField(kRowUser));
    Replace(password, TakeField(kRowPassword));
    ClearFields();
    int32_t value = 0;
    // The port is parsed into a local first, so a refused text never reaches the caller's port.
    bool portOk = GuiMain_ParseDialogPort(portText, &value);
    if (portOk) {
      *port = value;
      free(portText);
      return true;
    }
    Msg_Post(MSG_ERROR, "msg.gui.badport", "Invalid port number %s.\nMust be a number between 1 and 65535.\n",
             portText ? portText : "");
    free(portText);
  }
}

bool GuiMain_Connect(void) {
  ConnectValues v = {};
  // When InitialValues fails it has already posted that no virtual machine is named; the || then
  // skips DialogNeeded, which could post the same message again.
  bool showDialog = !InitialValues(&v) || DialogNeeded(v);
  for (;;) {
    if (showDialog) {
      if (!GX_ConnectDialog(&v.user, &v.host, &v.port, &v.password, &v.vm)) {
        FreeValues(&v);
        return false;
      }
      if (!v.vm) {
        PostNoVM();
        // showDialog is still true here, so the dialog comes back with the other values as they
        // were typed.
        continue;
      }
    }
    // Values from the command line get one attempt without the dialog; each further pass starts by
    // asking the user.
    showDialog = true;
    // The daemon's commands are CR LF lines: a line break in a value would end ours early
    // and start a command of the user's choosing.
    if (!GuiMain_IsLineSafe(v.user) || !GuiMain_IsLineSafe(v.vm)) {
      Msg_Post(MSG_ERROR, "msg.guimain.lineBreak",
               "The user name and the virtual machine cannot hold a line break.\n");
      continue;
    }
    // v.vm cannot be NULL here: either DialogNeeded or the test after the dialog has made sure of
    // it. A relative local name is resolved against our own working directory; a remote name
    // belongs to the server's file system and is sent as given. If realpath fails, the name also
    // stays as it is.
    if (!v.host && v.vm[0] != '/') {
      char resolved[PATH_MAX];
      if (realpath(v.vm, resolved)) Replace(&v.vm, Copy(resolved));
    }
    if (TryConnect(&v)) {
      FreeValues(&v);
      return true;
    }
    PostConnectionError(v);
  }
}

// A refused caller gets nothing: the outputs are left as they were. Otherwise each string is a
// fresh copy, or NULL where the value was not given.
void GuiMain_GetConnectionInfo(char **user, char **host, char **password, char **vm,
                               int32_t *port) {
  IPCThread *caller = IPC_CurrentCaller();
  if (!caller || caller != GuiMain_GetMKSThread()) {
    Log_Message("GuiMain_GetConnectionInfo refused to %s\n",
                caller ? IPC_GetThreadName(caller) : "(none)");
    return;
  }
  GuiMainOptions *o = GuiMain_Options();
  // Called before the password is copied into the reply.
  QELfer_ReplyIsSecret();
  *user = o->keptUser ? Copy(o->keptUser) : nullptr;
  *host = o->keptHost ? Copy(o->keptHost) : nullptr;
  *password = o->keptPassword ? Copy(o->keptPassword) : nullptr;
  *vm = o->keptVM ? Copy(o->keptVM) : nullptr;
  *port = o->keptPort;
}
