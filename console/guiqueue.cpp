/*
 * Dialogs are shown one at a time here, and the same static state holds the status messages, the
 * pushed paths and the continuation tables. Local and remote requests both pass through NewRequest
 * and Enqueue, and their callers then pump the poll loop until the queue is empty. When a widget
 * closes, Gui_DialogAnswered removes a local head at once but only sends the reply for a remote
 * one, which keeps its place until it is revoked by its sequence number. Dialog widgets, status
 * line, replies and grab release are reached through the hook table, so fakes can replace them.
 */
#include "console/guiqueue.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/guidialog.h"
#include "console/guihost.h"
#include "console/guisuper.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/poll.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kHUIDialogReply = 609;
constexpr int kMKSRelease = 300;
// Continuation handles start here so that 0 (what a careless peer sends) is never one.
constexpr int32_t kFirstHandle = 1;
constexpr int kMaxContinuations = 16;

// Owned by the queue from Enqueue until RemoveAt deletes it. `result` is set only for local
// requests and points into the storage of a caller that is still waiting in Gui_DialogLocal;
// `answered` is used only for remote ones.
struct GuiDialogRequest {
  int32_t kind;
  int32_t type;
  std::string text;
  std::vector<std::string> buttons;
  int32_t sequence;
  bool remote;
  bool local;
  bool answered;
  bool revoked;
  int32_t answer;
  int32_t second;
  GuiDialogResult *result;
};

struct GuiStatusMessage {
  int32_t id;
  int32_t owner;
  std::string text;
};

struct QueueState {
  std::vector<GuiDialogRequest *> dialogs;
  bool revoking;
  std::vector<GuiStatusMessage> status;
  int32_t nextLocalId;
  char *paths[4];  // configuration, Save As, title, fourth
  char *directory;
  std::vector<GuiFileExistenceFn> existence;
  std::vector<GuiFreeSpaceFn> freeSpace;
};
// Static storage starts zeroed, so the paths are null, no revoke is running and the first local
// status id is 0.
QueueState queue;

// Reads at most `limit` bytes, so a longer text is cut rather than refused. Null becomes an empty
// string.
std::string Cut(const char *text, size_t limit) {
  if (!text) return {};
  return std::string(text, strnlen(text, limit));
}

char *CopyOrNull(const char *s) { return s ? strdup(s) : nullptr; }

void DefaultShow(int32_t kind, int32_t type, const char *text, std::span<const char *const> buttons,
                 int32_t *answer, int32_t *second) {
  if (kind == GUI_DIALOG_HINT) {
    GX_HintDialog(text, type != 0, answer, second);
  } else if (kind == GUI_DIALOG_QUESTION) {
    GX_QuestionDialog(buttons, text, answer);
  } else {
    GX_MessageBox(type, text);
  }
}
void DefaultDismiss(int32_t kind) { GX_DismissDialog(kind); }
void DefaultSetStatus(const char *text) { GuiHost_SetStatusText(text); }
bool DefaultReply(int32_t sequence, int32_t answer, int32_t second) {
  IPCThread *qel = GuiMain_GetQELThread();
  if (!qel) return false;
  QELfer_Send(kHUIDialogReply, qel, sequence, answer, second);
  return true;
}
void DefaultRelease(int32_t release) { QELfer_Send(kMKSRelease, GuiMain_GetMKSThread(), release, (int32_t)0); }
bool DefaultMKSConnected(void) { return GuiMain_GetMKSThread() != nullptr; }
void DefaultPump(void) { Poll_Loop(false, nullptr, POLL_CLASS_MAIN); }

// The initialisers are positional and must keep the member order of GuiQueueHooks.
constexpr GuiQueueHooks kDefaultHooks = {DefaultShow,  DefaultDismiss,      DefaultSetStatus, DefaultReply,
                                         DefaultRelease, DefaultMKSConnected, DefaultPump};
GuiQueueHooks hooks = kDefaultHooks;

void Release(int32_t release) {
  if (hooks.mksConnected()) hooks.release(release);
}

// Shows the front request, if there is one, and first asks the display program to release its
// grab. Both Enqueue and the removal of a head end up here, so a waiting request appears as soon
// as it reaches the front.
void ShowHead(void) {
  if (queue.dialogs.empty()) return;
  GuiDialogRequest *r = queue.dialogs.front();
  Release(1);
  std::vector<const char *> labels;
  for (const std::string &b : r->buttons) labels.push_back(b.c_str());
  if (r->kind == GUI_DIALOG_QUESTION) {
    r->second = -1;
  } else if (r->kind == GUI_DIALOG_POST) {
    r->answer = 0;
    r->second = -1;
  }
  // The widget gets pointers into the request itself. They stay valid while the queue grows
  // because the vector holds pointers to separately allocated requests, not the requests.
  hooks.show(r->kind, r->type, r->text.c_str(), labels, &r->answer, &r->second);
}

void RemoveAt(size_t index) {
  delete queue.dialogs[index];
  queue.dialogs.erase(queue.dialogs.begin() + (ptrdiff_t)index);
}

// Queues and shows; FALSE when the queue is full (the request is not kept).
bool Enqueue(GuiDialogRequest *r) {
  // Takes ownership in both outcomes: with ten requests pending, the eleventh is deleted here, and
  // the caller must not touch it after a false return.
  if ((int)queue.dialogs.size() >= GUIQUEUE_MAX_DIALOGS) {
    Log_Message("Too many pending dialogs\n");
    delete r;
    return false;
  }
  queue.dialogs.push_back(r);
  if (queue.dialogs.size() > 1) Log_Message("There are %d dialogs in the queue.\n", (int)queue.dialogs.size());
  // Only a request that finds the queue empty is shown now; a later one waits until the requests
  // ahead of it are removed.
  if (queue.dialogs.size() == 1) ShowHead();
  return true;
}

// Waits for the whole queue, not just the caller's own request. Handlers run inside the pump, so
// they can queue further dialogs and lengthen the wait.
void WaitUntilEmpty(void) {
  while (!queue.dialogs.empty()) hooks.pump();
}

// Copies the text and labels, so the caller's buffers may go away. Both answers start at -1,
// meaning none, until the widget or ShowHead changes them.
GuiDialogRequest *NewRequest(int32_t kind, int32_t type, const char *text,
                             std::span<const char *const> buttons, int32_t sequence) {
  GuiDialogRequest *r = new GuiDialogRequest{};
  r->kind = kind;
  r->type = type;
  r->text = Cut(text, GUIQUEUE_MAX_TEXT);
  size_t count = std::min(buttons.size(), (size_t)GUIQUEUE_MAX_BUTTONS);
  if (buttons.size() > count) Log_Message("GUI: dialog with %zu buttons; %zu shown\n", buttons.size(), count);
  for (size_t i = 0; i < count; i++) r->buttons.push_back(Cut(buttons[i], GUIQUEUE_MAX_LABEL));
  r->sequence = sequence;
  r->answer = -1;
  r->second = -1;
  return r;
}

// Withdraws one queued request; the widget of a shown head is closed first, with the
// revoke flag up so that its own close callback does not answer.
void Revoke(size_t index) {
  GuiDialogRequest *r = queue.dialogs[index];
  r->revoked = true;
  bool head = index == 0;
  if (head) {
    Release(0);
    hooks.dismiss(r->kind);
  }
  // The widget was dismissed first because RemoveAt deletes the request that holds its answer
  // fields.
  RemoveAt(index);
  if (head) ShowHead();
}

void ShowLastStatus(void) { hooks.setStatus(queue.status.empty() ? "" : queue.status.back().text.c_str()); }

// An id is unique only together with its owner. If the same pair was added twice, the older entry
// is found.
int FindStatus(int32_t id, int32_t owner) {
  for (size_t i = 0; i < queue.status.size(); i++) {
    if (queue.status[i].id == id && queue.status[i].owner == owner) return (int)i;
  }
  return -1;
}

}  // namespace

void GuiQueue_SetHooks(const GuiQueueHooks *h) { hooks = h ? *h : kDefaultHooks; }

// These getters return strdup copies, or null when nothing is set, and the caller frees them.
char *Gui_GetConfigPath(void) { return CopyOrNull(queue.paths[0]); }
char *Gui_GetSaveAsPath(void) { return CopyOrNull(queue.paths[1]); }
char *Gui_GetConfigTitle(void) { return CopyOrNull(queue.paths[2]); }
char *Gui_GetFourthPath(void) { return CopyOrNull(queue.paths[3]); }
char *Gui_GetDirectory(void) { return CopyOrNull(queue.directory); }
bool Gui_HasConfigFile(void) { return queue.paths[0] != nullptr; }

// Replaces the four paths together. A null argument clears its slot rather than keeping the old
// value, so a null `config` makes Gui_HasConfigFile return false.
void Gui_UpdatePaths(const char *config, const char *saveAs, const char *title, const char *fourth) {
  const char *in[4] = {config, saveAs, title, fourth};
  for (int i = 0; i < 4; i++) {
    free(queue.paths[i]);
    queue.paths[i] = in[i] ? strdup(Cut(in[i], GUIQUEUE_MAX_TEXT).c_str()) : nullptr;
  }
  Log_Message("Config file: %s\n", config ? config : "(null)");
}

void Gui_ChangeDirectory(const char *directory) {
  free(queue.directory);
  queue.directory = directory ? strdup(Cut(directory, GUIQUEUE_MAX_TEXT).c_str()) : nullptr;
}

// When the list already holds 20 entries the text is still displayed but not stored, so a later
// replace or remove with this id will not find it.
void Gui_AddStatusMessageWithId(const char *text, int32_t id, int32_t owner) {
  std::string copy = Cut(text, GUIQUEUE_MAX_TEXT);
  if ((int)queue.status.size() >= GUIQUEUE_MAX_STATUS) {
    Log_Message("Status message list overflow.\n");
  } else {
    queue.status.push_back({id, owner, copy});
  }
  hooks.setStatus(copy.c_str());
}

void Gui_RemoveStatusMessage2(int32_t id, int32_t owner) {
  int i = FindStatus(id, owner);
  if (i < 0) {
    Log_Message("GUI: cannot remove status message id %d tid %d\n", id, owner);
    // The text on display may be one that overflowed the list and was never stored, so the newest
    // stored entry is put back.
    ShowLastStatus();
    return;
  }
  bool last = i == (int)queue.status.size() - 1;
  queue.status.erase(queue.status.begin() + i);
  // Removing an older entry leaves the line alone, since it shows the newest one.
  if (last) ShowLastStatus();
}

void Gui_ReplaceStatusMessage2(int32_t id, const char *text, int32_t owner) {
  int i = FindStatus(id, owner);
  if (i < 0) {
    Log_Message("GUI: cannot replace status message id %d tid %d\n", id, owner);
    return;
  }
  queue.status[i].text = Cut(text, GUIQUEUE_MAX_TEXT);
  // An entry below the newest only has its stored text changed; the new text appears once the
  // entries above it are removed.
  if (i == (int)queue.status.size() - 1) hooks.setStatus(queue.status[i].text.c_str());
}

int32_t Gui_AddStatusMessage(const char *text) {
  // Local ids count up from 0 and may equal a peer's ids; the owner value keeps the two apart.
  int32_t id = queue.nextLocalId++;
  Gui_AddStatusMessageWithId(text, id, GUIQUEUE_LOCAL_OWNER);
  return id;
}
void Gui_ReplaceStatusMessage(int32_t id, const char *text) {
  Gui_ReplaceStatusMessage2(id, text, GUIQUEUE_LOCAL_OWNER);
}
void Gui_RemoveStatusMessage(int32_t id) { Gui_RemoveStatusMessage2(id, GUIQUEUE_LOCAL_OWNER); }
int GuiQueue_StatusCount(void) { return (int)queue.status.size(); }
const char *GuiQueue_StatusText(int index) {
  return index >= 0 && index < (int)queue.status.size() ? queue.status[index].text.c_str() : nullptr;
}

// Blocks in a nested poll loop, so `result` must stay valid until this returns. The answers are
// written when the dialog is closed, which can be earlier than the return if other dialogs are
// still queued.
void Gui_DialogLocal(int32_t kind, int32_t type, const char *text, std::span<const char *const> buttons,
                     int32_t sequence, GuiDialogResult *result) {
  result->answer = -1;
  result->second = -1;
  GuiDialogRequest *r = NewRequest(kind, type, text, buttons, sequence);
  r->local = true;
  r->result = result;
  if (!Enqueue(r)) return;
  WaitUntilEmpty();
}

// Each refusal replies -1, -1 so that the asking process gets an answer. An accepted request is
// answered from Gui_DialogAnswered, while this call keeps pumping until the queue is empty.
void Gui_DialogRemote(int32_t kind, int32_t type, const char *text, std::span<const char *const> buttons,
                      int32_t sequence) {
  if (kind < GUI_DIALOG_POST || kind > GUI_DIALOG_QUESTION) {
    Log_Message("GUI: remote dialog of unknown kind %d refused\n", kind);
    hooks.reply(sequence, -1, -1);
    return;
  }
  size_t n = buttons.size();
  if (kind == GUI_DIALOG_QUESTION && n == 0) {
    Log_Message("GUI: remote question %d without buttons refused\n", sequence);
    hooks.reply(sequence, -1, -1);
    return;
  }
  GuiDialogRequest *r = NewRequest(kind, type, text, buttons.first(n), sequence);
  r->remote = true;
  // A full queue cannot show it; the QEL process gets "no answer" rather than waiting
  // for ever.
  if (!Enqueue(r)) {
    hooks.reply(sequence, -1, -1);
    return;
  }
  WaitUntilEmpty();
}

// Called once the user has closed the head's widget. Calls made during a revoke are ignored,
// because the widget is then being closed by the program and not by the user.
void Gui_DialogAnswered(void) {
  if (queue.revoking || queue.dialogs.empty()) return;
  GuiDialogRequest *head = queue.dialogs.front();
  if (head->local) {
    head->result->answer = head->answer;
    head->result->second = head->second;
    RemoveAt(0);
    ShowHead();
    Release(0);
    return;
  }
  // The request stays queued after its reply, so this flag keeps a second close from sending a
  // second one. The next dialog is shown only when the revoke for this sequence arrives.
  if (head->answered) return;
  head->answered = true;
  if (!hooks.reply(head->sequence, head->answer, head->second)) {
    Log_Message("%s:%d reply dropped\n", __FILE__, __LINE__);
  }
}

void Gui_DialogRevoke(int32_t sequence, int32_t, int32_t) {
  queue.revoking = true;
  // Only remote requests are matched, since a local caller picks its own sequence number and it
  // may equal a remote one.
  size_t i = 0;
  while (i < queue.dialogs.size() && !(queue.dialogs[i]->remote && queue.dialogs[i]->sequence == sequence)) i++;
  if (i == queue.dialogs.size()) {
    Log_Message("Dialog sequence %d is already gone.\n", sequence);
  } else {
    Revoke(i);
  }
  queue.revoking = false;
}

void GuiQueue_RevokeAllRemote(void) {
  queue.revoking = true;
  // Walks from the back so that the head goes last. By then no other remote request is left, and
  // the ShowHead inside Revoke can only bring up a local one.
  for (size_t i = queue.dialogs.size(); i-- > 0;) {
    if (i < queue.dialogs.size() && queue.dialogs[i]->remote) Revoke(i);
  }
  queue.revoking = false;
}

int GuiQueue_Count(void) { return (int)queue.dialogs.size(); }

namespace {
// Registering the same function again returns its old handle, so repeated requests do not fill the
// table. Handles are the index plus 1: the third function gets 3. With 16 entries taken, a new
// function gets -1.
template <typename Fn>
int32_t Register(std::vector<Fn> &table, Fn fn) {
  for (size_t i = 0; i < table.size(); i++) {
    if (table[i] == fn) return kFirstHandle + (int32_t)i;
  }
  if ((int)table.size() >= kMaxContinuations) return -1;
  table.push_back(fn);
  return kFirstHandle + (int32_t)table.size() - 1;
}
template <typename Fn>
Fn Lookup(const std::vector<Fn> &table, int32_t handle, const char *what) {
  // The subtraction is done in 64 bits so that the lowest 32-bit handle cannot overflow. Handle 0
  // gives -1 and is refused.
  int64_t i = (int64_t)handle - kFirstHandle;
  if (i < 0 || i >= (int64_t)table.size()) {
    Log_Message("GUI: %s with unknown continuation %d refused\n", what, handle);
    return nullptr;
  }
  return table[(size_t)i];
}
}  // namespace

int32_t GuiQueue_FileExistenceHandle(GuiFileExistenceFn fn) { return Register(queue.existence, fn); }
int32_t GuiQueue_FreeSpaceHandle(GuiFreeSpaceFn fn) { return Register(queue.freeSpace, fn); }

void Gui_SetFileExistence(const char *path, int32_t exists, int32_t handle) {
  GuiFileExistenceFn fn = Lookup(queue.existence, handle, "Gui_SetFileExistence");
  if (fn) fn(path ? path : "", exists != 0);
}

void Gui_SetFreeSpace(const char *path, int32_t high, int32_t low, int32_t handle) {
  GuiFreeSpaceFn fn = Lookup(queue.freeSpace, handle, "Gui_SetFreeSpace");
  // The low half is made unsigned before it is widened; otherwise a set top bit would fill the
  // high half with ones. With high 1 and low -1 the result is 8589934591.
  if (fn) fn(path ? path : "", ((uint64_t)(uint32_t)high << 32) | (uint32_t)low);
}

void Gui_WarnCollision(void) {
  Msg_Post(MSG_ERROR, "msg.gui.warncollision",
           "You and another user of this VM tried to apply your\nconfiguration changes at the same time,  "
           "Your changes\nhave been discarded.\n");
}
