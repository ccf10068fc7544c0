// MKSVT: the display core's virtual terminal and host mouse of full-screen VGA.
//
// Owns the terminal that is allocated the first time full-screen VGA is prepared (kept
// until the X side exits), the host mouse opened with it (closed at power-off), the LEDs
// the terminal showed when the guest took it over, and the 10 ms pump that reads the
// terminal's raw keyboard and the host mouse while the guest runs full screen on the
// terminal. The terminals themselves are display/vt.h's, the mouse display/hostmouse.h's;
// the switches that move the screen between X and the terminal are the core's
// (mksfullscreen.cpp).
#pragma once

#include <cstdint>

#include "display/hostmouse.h"
#include "display/vt.h"

struct MKSVTState {
  VTRecord *terminal;  // NULL when none
  HostMouse *mouse;    // NULL when none
  int32_t savedLEDs;   // the terminal's LEDs at the entry into full-screen VGA
  bool pumping;
};
MKSVTState *MKSVT_State(void);

// The start of the X side: the virtual terminals (a display program without them still
// shows the guest in a window). TRUE always.
bool MKSVT_Init(void);
// Frees the terminal and the mouse, then ends the virtual terminals.
void MKSVT_Exit(void);
// Closes the host mouse (power-off).
void MKSVT_PowerOff(void);

// Allocates the terminal when there is none and opens the host mouse, from the
// configuration or the X server's mouse settings. FALSE with the reason appended.
bool MKS_PrepareFullScreenVGA(void);

// Where "mouse.hostType" and "mouse.fileName" are read: the virtual machine's
// configuration by default (a new string or NULL). NULL restores it.
typedef char *(*MKSVTConfigFn)(const char *key, const char *defaultValue);
void MKSVT_SetConfigSource(MKSVTConfigFn lookup);

// The mode is full screen with the VGA screen shown.
bool MKSVT_FullScreenVGA(void);
// The terminal's keyboard and the host mouse are read every 10 ms between these.
void MKSVT_StartPump(void);
void MKSVT_StopPump(void);
// The guest's bell on the terminal; FALSE when there is no terminal.
bool MKSVT_Beep(int32_t on, int32_t tone);

// The kernel's switch signals for the program's own terminal (mksfullscreen.cpp).
void MKSFullScreen_TerminalAcquired(VTRecord *terminal, void *data);
void MKSFullScreen_TerminalReleased(VTRecord *terminal, void *data);
