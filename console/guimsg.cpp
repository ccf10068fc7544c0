/*
 * Turns the message layer's posts, questions and hints into local dialogs and translates each
 * dialog's result into the value the layer expects back. GuiMsg_InstallHooks puts these functions
 * into the hook table, and messages then reach them through it.
 */
#include "console/guimsg.h"

#include <vector>

#include "console/guichooser.h"
#include "console/guidialog.h"
#include "console/guiqueue.h"
#include "console/guisuper.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "ipc/config.h"

namespace {

int PostHook(MsgType type, const char *id, const char *text) { return Gui_MsgPost(type, id, text); }

}  // namespace

int Gui_MsgPost(int type, const char *, const char *text) {
  GuiDialogResult result;
  Gui_DialogLocal(GUI_DIALOG_POST, type, text, {}, 0, &result);
  return 0;
}

int Gui_MsgQuestion(const char *const *labels, const char *text) {
  std::vector<const char *> buttons;
  // The list ends at the NULL entry or at GUIQUEUE_MAX_BUTTONS, whichever comes first; further
  // labels are dropped, and a NULL list gives no buttons.
  for (int i = 0; labels && labels[i] && i < GUIQUEUE_MAX_BUTTONS; i++) buttons.push_back(labels[i]);
  // A question nobody can answer would keep its caller waiting for ever.
  if (buttons.empty()) {
    Log_Message("Gui_MsgQuestion: a question without buttons is refused\n");
    return -1;
  }
  GuiDialogResult result;
  Gui_DialogLocal(GUI_DIALOG_QUESTION, 0, text, buttons, 0, &result);
  return result.answer;
}

int Gui_MsgHint(const char *text, int buttons, bool *showAgain) {
  GuiDialogResult result;
  Gui_DialogLocal(GUI_DIALOG_HINT, buttons == MSG_HINT_OKCANCEL ? 1 : 0, text, {}, 0, &result);
  if (showAgain) *showAgain = result.second != 1;
  // Closing the hint without a button counts as its last choice (Cancel when offered).
  if (result.answer < 0) return buttons == MSG_HINT_OKCANCEL ? 1 : 0;
  return result.answer;
}

void GuiMsg_InstallHooks(void) {
  if (GuiMain_GetQELThread() && Config_GetBool(false, "gui.shellmsg")) return;
  MsgHookTable hooks;
  // The current table is read first, so that hooks not replaced here keep their values when it is
  // set again.
  Msg_GetHooks(&hooks);
  hooks.post = PostHook;
  hooks.postLocal = PostHook;
  hooks.question = Gui_MsgQuestion;
  hooks.questionLocal = Gui_MsgQuestion;
  hooks.hint = Gui_MsgHint;
  hooks.hintLocal = Gui_MsgHint;
  hooks.progress = GX_Status;
  hooks.chooseFile = GX_MsgChooseFile;
  Msg_SetHooks(&hooks);
}
