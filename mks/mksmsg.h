// MKSMsg: the user-message hooks of the display program.
//
// A display program has no dialogs of its own: its messages go to the peer that shows
// them, the QEL process in the local set-ups and the console in the remote one, each as
// one message whose answer is the hook's result.
#pragma once

// The "Msg" row: installs the hooks unless "gui.shellMsg" keeps the console defaults.
bool MKSMsg_Init(void);
