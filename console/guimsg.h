// GuiMsg: user messages shown as Motif message boxes.
//
// Owns the cached message boxes "info", "warning" and "error" (children of the main
// window's shell) and the post hooks of the user-message layer that show them. Each
// post waits in the modal loop until the user answers it.
#pragma once

void GuiMsg_InstallHooks(void);
// The post hook: shows text in the box of the type; returns 0 once answered.
int Gui_MsgPost(int type, const char *id, const char *text);
