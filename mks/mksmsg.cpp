// The display program's message hooks: every user message goes to a peer.
#include "mks/mksmsg.h"

#include <cstdlib>
#include <vector>

#include "display/mkscore.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/preference.h"
#include "ipc/ipc.h"

namespace {

// Sends each user message to a peer in one call and returns what the peer wrote into a local
// variable. MKSMsg_Init picks the routes once, by whether the set-up is remote: the QEL functions
// send with a null thread, the UI functions look up the console's thread on each call. File choice
// and progress have only the null-thread route, so they panic in the remote set-up.
constexpr const char *kTag = "F(873)";
// The 600s go out with a null thread, the 420s to the console's thread. Posts, questions and hints
// take the same arguments on both routes.
enum : int {
  kHUIPostX = 600,
  kHUIChoose = 601,
  kHUIQuestionX = 602,
  kHUIProgress = 603,
  kHUIHintX = 604,
  kMsgPostBlocking = 420,
  kMsgQuestionRemote = 423,
  kMsgHintRemote = 425,
};

// The labels and the closing empty entry: the array's count on the wire counts it too.
std::vector<const char *> QuestionLabels(const char *const *labels) {
  // Labels "Yes", "No", null give three entries, the null included; a null labels pointer gives
  // just the null one.
  std::vector<const char *> out;
  for (int i = 0; labels != nullptr && labels[i] != nullptr; i++) out.push_back(labels[i]);
  out.push_back(nullptr);
  return out;
}

int MKSMsgPostQEL(MsgType type, const char *id, const char *text) {
  QELfer_Send(kHUIPostX, nullptr, (int32_t)type, id, text);
  return 0;
}

char *MKSMsgChooseFile(const char *title, const char *suggestion) {
  if (MKS_IsRemote()) PANIC_NOT_IMPLEMENTED(kTag);
  char *name = nullptr;
  QELfer_Send(kHUIChoose, nullptr, title, suggestion, &name);
  return name;
}

int MKSMsgQuestionQEL(const char *const *labels, const char *text) {
  std::vector<const char *> all = QuestionLabels(labels);
  int32_t answer = 0;
  QELfer_Send(kHUIQuestionX, nullptr, std::span<const char *const>(all.data(), all.size()),
              text, &answer);
  return answer;
}

int MKSMsgProgress(const char *text, int percent, bool cancellable) {
  if (MKS_IsRemote()) PANIC_NOT_IMPLEMENTED(kTag);
  int32_t answer = 0;
  QELfer_Send(kHUIProgress, nullptr, text, (int32_t)percent, (int32_t)cancellable, &answer);
  return answer;
}

int MKSMsgHintQEL(const char *text, int buttons, bool *showAgain) {
  int32_t answer = 0;
  // Starts at 1, so a hint whose answer leaves it alone is still shown next time.
  uint8_t again = 1;
  QELfer_Send(kHUIHintX, nullptr, text, (int32_t)buttons, &again, &answer);
  if (showAgain != nullptr) *showAgain = again != 0;
  return answer;
}

int MKSMsgPostUI(MsgType type, const char *id, const char *text) {
  IPCThread *ui = MKS_GetUIThread();
  // The text is logged before the panic, as there is no console to show it.
  if (ui == nullptr) {
    Log_Message("Illegal MsgPostLocal(%s) from MKS -- see log\n%s\n", id ? id : "", text ? text : "");
    PANIC_BUG(kTag, 1);
  }
  QELfer_Send(kMsgPostBlocking, ui, (int32_t)type, id, text);
  return 0;
}

int MKSMsgQuestionUI(const char *const *labels, const char *text) {
  IPCThread *ui = MKS_GetUIThread();
  if (ui == nullptr) PANIC_NOT_IMPLEMENTED(kTag);
  std::vector<const char *> all = QuestionLabels(labels);
  int32_t answer = 0;
  QELfer_Send(kMsgQuestionRemote, ui, std::span<const char *const>(all.data(), all.size()),
              text, &answer);
  return answer;
}

int MKSMsgHintUI(const char *text, int buttons, bool *showAgain) {
  IPCThread *ui = MKS_GetUIThread();
  // Unlike a post or a question, a hint without a console is not fatal: it returns 1 and leaves
  // showAgain untouched.
  if (ui == nullptr) {
    Log_Message("Illegal Msg_HintLocal from remote MKS -- see log\n%s\n", text ? text : "");
    return 1;
  }
  int32_t answer = 0;
  uint8_t again = 1;
  QELfer_Send(kMsgHintRemote, ui, text, (int32_t)buttons, &again, &answer);
  if (showAgain != nullptr) *showAgain = again != 0;
  return answer;
}

}  // namespace

bool MKSMsg_Init(void) {
  if (Preference_GetBool(false, "gui.shellMsg")) return true;
  bool remote = MKS_IsRemote();
  // The last three slots go to the console in both set-ups; the first, third and fifth follow the
  // set-up.
  MsgHookTable table = {
      remote ? MKSMsgPostUI : MKSMsgPostQEL,
      MKSMsgChooseFile,
      remote ? MKSMsgQuestionUI : MKSMsgQuestionQEL,
      MKSMsgProgress,
      remote ? MKSMsgHintUI : MKSMsgHintQEL,
      MKSMsgPostUI,
      MKSMsgQuestionUI,
      MKSMsgHintUI,
  };
  Msg_SetHooks(&table);
  return true;
}
