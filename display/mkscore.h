// MKS: the display program's core state and the handlers of its control messages.
//
// Owns the one MKSState (set-up kind, mode, release nesting, grab flag, pointer and view
// records, keyboard LEDs and mouse parameters, the guest-tools state), the console peer
// that every message for the console goes to, the VGA and SVGA state areas of a power-on
// (private zeroed memory in the remote set-up), the X event pump of a power-on, and the
// handlers 285-314, 298, 299 and 343-345. X input and grabbing (display/mksx.h) and the
// scan-code layer (display/mkskb.h) are not part of this module. The full-screen switch
// (display/mksfullscreen.cpp) serves the SVGA screen over the back end that X probing
// chose (display/xinfo.h); full-screen VGA needs a terminal of our own, which this
// program does not take.
#pragma once

#include <cstdint>

struct IPCThread;
struct SVGAState;

enum MKSMode : int32_t {
  MKS_MODE_OFF = 0,
  MKS_MODE_FULL_SCREEN = 1,
  MKS_MODE_LEAVING = 3,
  MKS_MODE_ENTERING = 4,
  MKS_MODE_WINDOWED = 5,
  MKS_MODE_FORCE_STOPPED = 6,
};

constexpr uint32_t MKS_VGA_STATE_SIZE = 1440;
constexpr uint32_t MKS_SVGA_STATE_SIZE = 3560;
constexpr uint32_t MKS_CAPABILITIES = 0x87F;
constexpr int32_t MKS_NO_POINTER = -100;

struct MKSState {
  bool initFailed;
  bool remote;
  bool gui;
  bool stopLoop;
  bool stayInFullScreen, showCursor, freeCursor, setMouseParams;
  int32_t ungrabBarrier, scrollBarrier;
  uint8_t *vgaState;
  SVGAState *svgaState;
  bool grabbed;
  bool enterGrabSuppressed;
  MKSMode mode;
  bool switchWaiting;
  int32_t releaseNesting;
  bool wasFullScreen;
  int32_t guestX, guestY;
  bool pointerLeft;
  int32_t visibleX1, visibleY1, visibleX2, visibleY2;
  int32_t viewX, viewY, viewRight, viewBottom;
  int32_t windowWidth, windowHeight;
  int32_t toolsMotionCount;
  bool toolsPointer;
  // The keys held down, the raw parser and the hot-key state are the scan-code layer's
  // (display/mkskb.h).
  int32_t leds;
  int32_t hostX, hostY;
  int32_t lastButtons;
  bool mouseParamsKnown;
  int32_t mouseResolution, mouseRate;
  uint32_t capabilities;
  bool toolsAsked;
  // Not of the record's wire-free layout, but of this process: whether the event pump of
  // a power-on runs, and the display parameters the console named.
  bool eventsStarted;
  char *displayName;
  int32_t displayWindow, displayClip;
};

MKSState *MKS_State(void);

void MKS_SetProcessKind(bool gui, bool remote);
bool MKS_HasDisplay(void);
bool MKS_IsRemote(void);
// The console peer ("UI"), NULL when there is none.
void MKS_SetUIThread(IPCThread *thread);
IPCThread *MKS_GetUIThread(void);

// The "MKS" row.
bool MKS_Init(void);
void MKS_Exit(void);

// Handlers.
void MKS_PowerOn(void);     // 285
void MKS_Finalize(void);    // 286
void MKS_PowerOff(void);    // 287
void MKS_Farewell(void);    // 288
void MKS_SetLEDs(int32_t leds);                                // 289
void MKS_SetMouseParams(int32_t resolution, int32_t rate);     // 290
void MKS_Beep(int32_t on, int32_t unused, int32_t tone);       // 291
void MKS_EnableSVGA(int32_t enable);                           // 292
bool MKS_LastKeyStillDown(void);                               // 293
void MKS_RequestFullScreen(const char *id, const char *text);  // 294
void MKS_FullScreen(int32_t enter, int32_t force);             // 295
void MKS_Grab(int32_t unused);                                 // 296
bool MKS_IsGrabbed(void);                                      // 297
void MKS_Release(int32_t release, int32_t force);              // 300
void MKS_OnPaint(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);            // 301
void MKS_ResizeView(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);  // 302
void MKS_SetFocus(int32_t);                                    // 303
void MKS_KillFocus(int32_t);                                   // 304
void MKS_SetDisplayParams(const char *name, int32_t window, int32_t clip);  // 305
void MKSBackdoorGetPtr(void);                                  // 306
void MKSBackdoorSetPtr(int32_t x, int32_t y);                  // 307
void MKSBackdoorGetSelLength(void);                            // 308
void MKSBackdoorGetNextPiece(void);                            // 309
void MKSBackdoorSetSelLength(int32_t length);                  // 310
void MKSBackdoorSetNextPiece(int32_t piece);                   // 311
void MKSBackdoorGetGUIOptions(void);                           // 312
void MKSBackdoorSetGUIOptions(int32_t mask);                   // 313
void MKSBackdoorGetScreenSize(void);                           // 314
void MKS_ClientBackdoorSetPtr(int32_t x, int32_t y);           // 343
void MKS_ClientSetLEDs(int32_t leds);                          // 344
void MKS_ClientSetMouseParams(int32_t resolution, int32_t rate);  // 345

// Functions for the input side.
void MKS_SetPointerPositions(int32_t hostX, int32_t hostY, int32_t guestX, int32_t guestY);
void MKS_PointerLeft(bool flag);
void MKS_ReadBarriers(void);
const char *MKS_HotkeyText(const char *pattern);
// The actions of the Escape and F1-F12 hot keys.
void MKS_HotkeyEscape(void);
void MKS_HotkeySwitchVT(int32_t terminal);

// The GUI option mask of message 312 from the preferences and the mode.
uint32_t MKS_GUIOptions(void);

// Binds the handlers above; passed to IPCCatalog_AddBinder by the program's start-up.
void MKS_BindMessages(void);
