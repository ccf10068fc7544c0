// GuiSuper: the console's handles to its two direct peers, the start of the display
// program, what the loss of each peer means, and the end of the process.
//
// Owns the QEL and display-program peers ("connected" for the display program means
// GuiMain_GetMKSThread returns a peer), the expected-end flags, and the close and free
// callbacks installed on both peers.
#pragma once

#include <cstdint>

struct IPCThread;

void GuiMain_SetQELThread(IPCThread *peer);
IPCThread *GuiMain_GetQELThread(void);
void GuiMain_SetMKSThread(IPCThread *peer);
IPCThread *GuiMain_GetMKSThread(void);
bool GuiMain_QELConnected(void);

// Installs the QEL peer's close and free callbacks and marks it connected.
void GuiMain_AdoptQEL(IPCThread *peer);
// Starts the display program as peer "RMKS" ("-R", and "-L <log>" when we log to a
// file); FALSE when it cannot be started.
bool GuiMain_StartMKS(void);

void GuiMain_RequestExit(void);
// File "Exit" and the window manager's close: the remote set-up asks for the exit; the
// local one first warns about a running guest (hint "hint.gui.exit", Cancel keeps the
// console) and then asks the QEL process, which ends us later.
void GuiMain_UserExit(void);
void GuiMain_RequestQELExit(void);
// While held, the QEL peer's close is only recorded; releasing the hold handles it.
void GuiMain_HoldQELLoss(bool hold);

// Handlers.
void GuiMain_DoExit(void);                      // 413
void GuiMain_SetExpectMKSToDie(int32_t flag);   // 412
void GuiMain_ServerMKSGone(void);               // 410
void GuiMain_ExpectQELEnd(bool expected);
// The local set-up: the display program came with us on descriptor 131.
void GuiMain_AdoptLocalMKS(IPCThread *peer);
