// GuiMsg: the console's user-message hooks.
//
// Owns the hook table the console installs in the user-message layer: posts, hints and
// questions go through the dialog queue (console/guiqueue.h), progress to the progress
// window and file names to the server file chooser. Each hook returns once the user
// closed its dialog.
#pragma once

// Installs the console's hooks, unless a QEL peer exists and the configuration value
// "gui.shellmsg" holds (then messages stay on the terminal).
void GuiMsg_InstallHooks(void);
int Gui_MsgPost(int type, const char *id, const char *text);
// labels is NULL-ended; the index of the chosen button, -1 when closed without one.
int Gui_MsgQuestion(const char *const *labels, const char *text);
// 0 OK, 1 Cancel; *showAgain becomes FALSE when the user ticked "never again".
int Gui_MsgHint(const char *text, int buttons, bool *showAgain);
