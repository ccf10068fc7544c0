/*
 * Runs Motif file dialogs whose directory and file searches are answered by the QEL process. A
 * search sends a request and steps the message loop until the matching Done handler puts the
 * answer into the shared browse record, so only one search can be open at a time. GX_ChooseFile
 * wraps this in a modal loop and returns a string the caller frees; the save-as command, the
 * attached buttons and the file name prompt build on it. Losing the QEL process closes the dialog
 * without a choice.
 */
#include "console/guichooser.h"

#include <Xm/DialogS.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/TextF.h>
#include <Xm/List.h>
#include <Xm/Text.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/guihost.h"
#include "console/guiqueue.h"
#include "console/guisuper.h"
#include "console/gxutil.h"
#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "ipc/config.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kFileBrowseDir = 630;
constexpr int kFileBrowseFile = 631;
constexpr int kMainSaveConfig = 533;
constexpr int32_t kDefaultTimeoutSeconds = 30;

// Shared by the requester and the Done handlers. Store accepts an answer only while waiting is
// set; valid is the answer's own verdict on the search, and names is meaningful only when it is
// true.
struct BrowseState {
  bool waiting;
  bool valid;
  // Written by Ask and read by GX_ChooseFile, which cannot see a loss that happens inside a search
  // callback in any other way.
  bool qelLost;
  std::vector<std::string> names;
};
BrowseState browse;

// Lives on the stack of GX_ChooseFile while its dialog runs. The result is allocated with strdup
// and passes to the caller at the end.
struct ChooserState {
  Widget dialog;
  bool done;
  char *result;
  // Motif's own qualify procedure, kept because QualifyProc replaces it but still needs it for the
  // rest of the work.
  XmQualifyProc builtinQualify;
};
// The innermost chooser, or null when none runs; GX_ChooseFile puts the outer one back when it
// ends.
ChooserState *current;

// A null or unconvertible string becomes an empty one, so callers test only for empty. Motif
// allocates the text, hence XtFree and not free.
std::string FromXmString(XmString s) {
  if (!s) return {};
  char *text = nullptr;
  if (!XmStringGetLtoR(s, const_cast<char *>(XmFONTLIST_DEFAULT_TAG), &text) || !text) return {};
  std::string out(text);
  XtFree(text);
  return out;
}

bool IsWildcard(char c) { return c == '*' || c == '+' || c == '?' || c == '[' || c == ']'; }

void Store(int32_t valid, std::span<const char *const> names, const char *what) {
  // An answer that arrives after Ask has given up ends here, unless another search is already
  // waiting.
  if (!browse.waiting) {
    Log_Message("%s outside a file search refused\n", what);
    return;
  }
  browse.valid = valid != 0;
  browse.names.clear();
  size_t n = names.size();
  if (n > (size_t)GUICHOOSER_MAX_NAMES) {
    Log_Message("%s: %zu names, %d kept\n", what, n, GUICHOOSER_MAX_NAMES);
    n = GUICHOOSER_MAX_NAMES;
  }
  // An invalid answer leaves the list empty, and a null entry becomes an empty name.
  for (size_t i = 0; i < n && browse.valid; i++) {
    const char *name = names[i] ? names[i] : "";
    browse.names.emplace_back(name, strnlen(name, GUICHOOSER_MAX_PATH));
  }
  browse.waiting = false;
}

// Sends one listing request and waits for its answer, at most the configured time.
// FALSE when no answer came (the QEL process was lost or too slow).
bool Ask(int id, const std::string &directory, const std::string *pattern) {
  IPCThread *qel = GuiMain_GetQELThread();
  if (!qel) return false;
  // Set before the request goes out, because Store refuses whatever arrives while this is false.
  browse.waiting = true;
  browse.valid = false;
  browse.names.clear();
  // Held across the wait and the check of the connection below; there is no return before the
  // matching release.
  GuiMain_HoldQELLoss(true);
  if (pattern) {
    QELfer_Send(id, qel, directory.c_str(), pattern->c_str());
  } else {
    QELfer_Send(id, qel, directory.c_str());
  }
  // Widened before the multiplication: 30 seconds give 30,000,000 microseconds, but 3,000 seconds
  // would already overflow 32 bits.
  int64_t timeout = (int64_t)Config_GetLong(kDefaultTimeoutSeconds, "gui.fileBrowseTimeout") * 1000000;
  int64_t deadline = Hostinfo_SystemTimerUS() + timeout;
  while (browse.waiting && GuiMain_QELConnected() && Hostinfo_SystemTimerUS() < deadline) QELfer_WaitStep(true);
  // Must be taken before waiting is cleared below, or a timeout would look like an answer.
  bool answered = !browse.waiting;
  if (!answered) Log_Message("File search of %s got no answer\n", directory.c_str());
  browse.waiting = false;
  browse.qelLost = !GuiMain_QELConnected();
  // Unmanaging a shown dialog fires its unmap callback, which sets done and so ends the modal
  // loop.
  if (browse.qelLost && current) XtUnmanageChild(current->dialog);
  GuiMain_HoldQELLoss(false);
  return answered && !browse.qelLost;
}

// The names are relative to the searched directory: prefix "/home/" and name "a.txt" are listed as
// "/home/a.txt". Motif copies the items, so the strings are freed here.
void SetList(Widget fs, const char *items, const char *count, const std::string &prefix) {
  std::vector<XmString> list;
  for (const std::string &name : browse.names) {
    std::string full = (prefix + name).substr(0, GUICHOOSER_MAX_PATH);
    list.push_back(XmStringCreateLocalized(const_cast<char *>(full.c_str())));
  }
  XtVaSetValues(fs, items, list.data(), count, (int)list.size(), NULL);
  for (XmString s : list) XmStringFree(s);
}

void QualifyProc(Widget fs, XtPointer in, XtPointer out) {
  auto *data = static_cast<XmFileSelectionBoxCallbackStruct *>(in);
  // The change goes into a copy, which leaves the caller's structure as it was.
  XmFileSelectionBoxCallbackStruct copy = *data;
  XmString made = nullptr;
  if (!data->dir || FromXmString(data->dir).empty()) {
    std::string directory, pattern;
    GXChooser_SplitMask(FromXmString(data->mask).c_str(), &directory, &pattern);
    if (directory.empty()) {
      char *cd = Gui_GetDirectory();
      if (cd) {
        directory = cd;
      } else {
        Log_Message("%s:%d no directory to start the file search in\n", __FILE__, __LINE__);
      }
      free(cd);
    }
    made = XmStringCreateLocalized(const_cast<char *>(directory.c_str()));
    copy.dir = made;
  }
  if (current && current->builtinQualify) current->builtinQualify(fs, &copy, out);
  // The string has to outlive the built-in procedure, which reads it through copy.dir.
  if (made) XmStringFree(made);
}

void DirSearchProc(Widget fs, XtPointer in) {
  auto *data = static_cast<XmFileSelectionBoxCallbackStruct *>(in);
  std::string directory = FromXmString(data->dir);
  if (!Ask(kFileBrowseDir, directory, nullptr) || !browse.valid) {
    // Tells Motif that the directory cannot be used, both when no answer came and when the answer
    // was negative.
    XtVaSetValues(fs, XmNlistUpdated, False, XmNdirectoryValid, False, NULL);
    return;
  }
  SetList(fs, XmNdirListItems, XmNdirListItemCount, directory);
  XtVaSetValues(fs, XmNlistUpdated, True, XmNdirectoryValid, True, NULL);
}

void FileSearchProc(Widget fs, XtPointer in) {
  auto *data = static_cast<XmFileSelectionBoxCallbackStruct *>(in);
  std::string directory = FromXmString(data->dir);
  std::string pattern = FromXmString(data->pattern);
  if (!Ask(kFileBrowseFile, directory, &pattern) || !browse.valid) return;
  SetList(fs, XmNfileListItems, XmNfileListItemCount, directory);
  XtVaSetValues(fs, XmNlistUpdated, True, NULL);
}

void ChooserOK(Widget, XtPointer client, XtPointer callData) {
  auto *state = static_cast<ChooserState *>(client);
  auto *data = static_cast<XmFileSelectionBoxCallbackStruct *>(callData);
  std::string value = FromXmString(data->value);
  free(state->result);
  // An empty field counts as no choice. The text is duplicated because value ends with this
  // function.
  state->result = value.empty() ? nullptr : strdup(value.c_str());
  XtUnmanageChild(state->dialog);
}

void ChooserCancel(Widget, XtPointer client, XtPointer) {
  auto *state = static_cast<ChooserState *>(client);
  free(state->result);
  state->result = nullptr;
  XtUnmanageChild(state->dialog);
}

}  // namespace

void GXChooser_SplitMask(const char *mask, std::string *directory, std::string *pattern) {
  std::string m = mask ? mask : "";
  size_t end = m.size();
  for (size_t i = 0; i < m.size(); i++) {
    if (m[i] == '\\') {
      i++;  // the next character is plain
      continue;
    }
    if (IsWildcard(m[i])) {
      end = i;
      break;
    }
  }
  size_t slash = m.rfind('/', end == 0 ? std::string::npos : end - 1);
  // An empty mask, or one that starts with a wildcard, has no directory part.
  if (end == 0) slash = std::string::npos;
  if (slash == std::string::npos) {
    directory->clear();
    *pattern = m;
  } else {
    *pattern = m.substr(slash + 1);
    // Drops repeated slashes before adding one back: "/tmp//x" gives "/tmp/", and "/x" gives "/".
    size_t keep = slash;
    while (keep > 0 && m[keep - 1] == '/') keep--;
    *directory = m.substr(0, keep) + "/";
  }
  if (pattern->empty()) *pattern = "*";
}

char *GX_ChooseFile(const char *title, Widget parent, unsigned char fileTypeMask, const char *initialName) {
  if (!parent || !GuiMain_GetQELThread()) return nullptr;
  ChooserState state = {};
  // Choosers can nest through the modal loop, so the outer one is remembered and restored on both
  // ways out.
  ChooserState *outer = current;
  current = &state;
  Arg args[2];
  XtSetArg(args[0], XmNresizePolicy, XmRESIZE_GROW);
  XtSetArg(args[1], XmNfileTypeMask, fileTypeMask);
  state.dialog = XmCreateFileSelectionDialog(parent, const_cast<char *>("fileSelection"), args, 2);
  XtUnmanageChild(XmFileSelectionBoxGetChild(state.dialog, XmDIALOG_HELP_BUTTON));
  // Closing the window only unmaps it, which ends the loop with no result, like Cancel.
  XtVaSetValues(XtParent(state.dialog), XmNtitle, title ? title : "", XmNdeleteResponse, XmUNMAP, NULL);
  XtAddCallback(state.dialog, XmNunmapCallback, GX_SetDoneFlag, &state.done);
  XtAddCallback(state.dialog, XmNokCallback, ChooserOK, &state);
  XtAddCallback(state.dialog, XmNcancelCallback, ChooserCancel, &state);
  // Has to be read before the next XtVaSetValues replaces it.
  XtVaGetValues(state.dialog, XmNqualifySearchDataProc, &state.builtinQualify, NULL);
  // Cleared first because a search may already run while the procedures are being installed; the
  // test after that call catches a loss before the dialog is shown.
  browse.qelLost = false;
  XtVaSetValues(state.dialog, XmNqualifySearchDataProc, QualifyProc, XmNdirSearchProc, DirSearchProc,
                XmNfileSearchProc, FileSearchProc, NULL);
  if (browse.qelLost) {
    XtDestroyWidget(XtParent(state.dialog));
    current = outer;
    return nullptr;
  }
  XtManageChild(state.dialog);
  if (initialName && *initialName) {
    Widget text = XmFileSelectionBoxGetChild(state.dialog, XmDIALOG_TEXT);
    std::string value = initialName;
    // A bare name is added to what the dialog shows, so "/home/" and "a.cfg" become "/home/a.cfg";
    // a name with a slash replaces the text.
    if (!strchr(initialName, '/')) {
      char *shown = XmTextGetString(text);
      value = std::string(shown ? shown : "") + initialName;
      XtFree(shown);
    }
    value.resize(std::min(value.size(), GUICHOOSER_MAX_PATH));
    XmTextSetString(text, const_cast<char *>(value.c_str()));
    XmTextSetInsertionPosition(text, (XmTextPosition)value.size());
  }
  GuiHost_ModalLoop(&state.done);
  // Xt may put off the destruction, and a late unmap would then write to done in a stack frame
  // that is gone.
  XtRemoveCallback(state.dialog, XmNunmapCallback, GX_SetDoneFlag, &state.done);
  XtRemoveCallback(state.dialog, XmNokCallback, ChooserOK, &state);
  XtDestroyWidget(XtParent(state.dialog));
  current = outer;
  // A lost QEL process ends the chooser without a choice, whatever was selected.
  if (browse.qelLost) {
    free(state.result);
    return nullptr;
  }
  return state.result;
}

char *GX_MsgChooseFile(const char *title, const char *suggestion) {
  return GX_ChooseFile(title, GuiHost_GetShell(), XmFILE_REGULAR, suggestion);
}

void GX_SaveAs(Widget, XtPointer, XtPointer) {
  char *title = Config_GetString("Save As...", "SaveAs...Msg");
  char *suggestion = Gui_GetSaveAsPath();
  char *path = GX_ChooseFile(title, GuiHost_GetShell(), XmFILE_REGULAR, suggestion);
  // The thread is fetched again because the connection can end while the dialog is open.
  if (path && GuiMain_GetQELThread()) QELfer_Send(kMainSaveConfig, GuiMain_GetQELThread(), (const char *)path, (int32_t)0);
  free(path);
  free(suggestion);
  free(title);
}

// Answers request 630, as the next function answers 631; the string passed on only names the
// sender in the log.
void GuiHost_FileBrowseDirDone(int32_t valid, std::span<const char *const> names) {
  Store(valid, names, "GuiHost_FileBrowseDirDone");
}

void GuiHost_FileBrowseFileDone(int32_t valid, std::span<const char *const> names) {
  Store(valid, names, "GuiHost_FileBrowseFileDone");
}

namespace {

// One prompt is built on first use and kept for later calls; a null dialog means it has not been
// built yet.
struct PromptState {
  Widget shell, dialog, label, text;
  bool done, ok;
};
PromptState prompt;

void PromptAnswer(Widget, XtPointer client, XtPointer) {
  // The client pointer serves as a flag: the OK button and Return pass &prompt, Cancel passes
  // null. It is stored before the unmanage, whose unmap callback ends the loop.
  prompt.ok = client != nullptr;
  XtUnmanageChild(prompt.dialog);
}

void PromptChoose(Widget, XtPointer, XtPointer) {
  char *path = GX_ChooseFile("Browse", prompt.dialog, XmFILE_REGULAR, nullptr);
  // Without a choice, the text already typed stays.
  if (path) XmTextFieldSetString(prompt.text, path);
  free(path);
}

void BuildPrompt(Widget parent) {
  prompt.shell = XtVaCreatePopupShell("getfilepopup", xmDialogShellWidgetClass, parent, XmNtitle,
                                      "Halvex Remote Console", XmNdeleteResponse, XmUNMAP, NULL);
  XmString ok = XmStringCreateLocalized(const_cast<char *>("OK"));
  XmString cancel = XmStringCreateLocalized(const_cast<char *>("Cancel"));
  prompt.dialog = XtVaCreateWidget("getfiledialog", xmMessageBoxWidgetClass, prompt.shell, XmNdialogType,
                                   XmDIALOG_TEMPLATE, XmNdialogStyle, XmDIALOG_PRIMARY_APPLICATION_MODAL,
                                   XmNokLabelString, ok, XmNcancelLabelString, cancel, NULL);
  XmStringFree(ok);
  XmStringFree(cancel);
  Widget help = XmMessageBoxGetChild(prompt.dialog, XmDIALOG_HELP_BUTTON);
  if (help) XtUnmanageChild(help);
  XtAddCallback(prompt.dialog, XmNokCallback, PromptAnswer, &prompt);
  XtAddCallback(prompt.dialog, XmNcancelCallback, PromptAnswer, nullptr);
  // Closing the window sets done but leaves ok false, so it counts as Cancel.
  XtAddCallback(prompt.dialog, XmNunmapCallback, GX_SetDoneFlag, &prompt.done);
  Widget form = XtVaCreateManagedWidget("form", xmFormWidgetClass, prompt.dialog, XmNmarginWidth, 10, NULL);
  prompt.label = XtVaCreateManagedWidget("label", xmLabelWidgetClass, form, XmNalignment, XmALIGNMENT_BEGINNING,
                                         XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, NULL);
  prompt.text = XtVaCreateManagedWidget("text", xmTextFieldWidgetClass, form, XmNwidth, 200, XmNtopAttachment,
                                        XmATTACH_WIDGET, XmNtopWidget, prompt.label, XmNleftAttachment,
                                        XmATTACH_FORM, NULL);
  // Return in the field is OK, as in every other dialog of the console.
  XtAddCallback(prompt.text, XmNactivateCallback, PromptAnswer, &prompt);
  Widget choose = GX_CreatePushButton(" Choose... ", "choose", form, PromptChoose, nullptr);
  XtVaSetValues(choose, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, prompt.label, XmNleftAttachment,
                XmATTACH_WIDGET, XmNleftWidget, prompt.text, XmNleftOffset, 10, NULL);
}

// One heap record per attached button, freed by the button's destroy callback. It owns only the
// title; parent and client are borrowed.
struct GXChooser {
  char *title;
  Widget parent;
  GXChooserSetter setter;
  void *client;
  unsigned char fileTypeMask;
};

void ChooserRun(Widget, XtPointer client, XtPointer) {
  auto *c = static_cast<GXChooser *>(client);
  char *path = GX_ChooseFile(c->title, c->parent, c->fileTypeMask, nullptr);
  // The setter runs only after a real choice and may use the path only during the call.
  if (path) c->setter(c->client, path);
  free(path);
}

void ChooserFree(Widget, XtPointer client, XtPointer) {
  auto *c = static_cast<GXChooser *>(client);
  free(c->title);
  delete c;
}

}  // namespace

bool GX_GetFileName(const char *promptText, Widget parent, size_t bufferSize, char *buffer) {
  if (!parent || !buffer || bufferSize == 0) return false;
  if (!prompt.dialog) BuildPrompt(parent);
  XmString s = XmStringCreateLocalized(const_cast<char *>(promptText ? promptText : ""));
  XtVaSetValues(prompt.label, XmNlabelString, s, NULL);
  XmStringFree(s);
  // The prompt is reused, so the answers of the previous call must be cleared before it is shown.
  prompt.done = false;
  prompt.ok = false;
  XtManageChild(prompt.dialog);
  GuiHost_ModalLoop(&prompt.done);
  // A cancelled prompt leaves the caller's buffer as it was.
  if (!prompt.ok) return false;
  char *value = XmTextFieldGetString(prompt.text);
  size_t length = value ? strlen(value) : 0;
  // A name cut to fit would name another file; it is refused instead.
  bool fits = length < bufferSize;
  // The terminator needs a byte as well: a buffer of 256 takes 255 characters, and length + 1
  // copies the end mark along.
  if (fits) {
    memcpy(buffer, value ? value : "", length + 1);
  } else {
    Msg_Post(MSG_ERROR, "msg.gui.filenameTooLong", "The file name is longer than %zu characters.\n", bufferSize - 1);
  }
  XtFree(value);
  return fits;
}

void GX_AttachChooser(Widget button, const char *callbackName, const char *title, Widget parent,
                      GXChooserSetter setter, void *client, unsigned char fileTypeMask) {
  // The title is copied, so the caller's string may go away, but parent and client must stay valid
  // as long as the button can be pressed.
  auto *c = new GXChooser{title ? strdup(title) : nullptr, parent, setter, client, fileTypeMask};
  XtAddCallback(button, callbackName, ChooserRun, c);
  XtAddCallback(button, XmNdestroyCallback, ChooserFree, c);
}
