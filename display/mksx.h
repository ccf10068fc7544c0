// MKSX: the X side of the MKS core: X input on the console's "vm" window, the dispatch of
// X events, key and pointer events on their way to the guest, and the grab of keyboard and
// pointer with its release.
//
// Owns the one MKSXState: the pending steps of a grab (lock, pointer grab, keyboard grab,
// LED save, modifier clear) and of an ungrab (modifier restore, keyboard and pointer
// ungrab, unlock) that the 100 ms grab worker completes, the motion box and the centring
// warp of the grabbed pointer, and what a grab saves of the X server (modifier map,
// keyboard control, pointer acceleration, LEDs) to give it back at the release. The X
// connection and its event pump and what probing found are XInfo's (display/xinfo.h), the core
// record MKSState's (display/mkscore.h), the host state changes display/mksxhost.h, the
// keyboard map display/xkeymap.h and the scan-code layer display/mkskb.h.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "display/mksxhost.h"

// The grabbed pointer stays this far from the root's edges (1 on small screens).
constexpr int MKSX_MOTION_MARGIN = 100;
// The smallest motion box we work with: below it the centring warp cannot keep up.
constexpr int MKSX_MIN_MOTION_BOX = 10;
// Grab-worker passes before a grab that never completes is given up.
constexpr int MKSX_GRAB_TRIES = 20;
constexpr long MKSX_POINTER_GRAB_MASK = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
constexpr long MKSX_VM_EVENT_MASK = 0x63003F;
constexpr long MKSX_CLIP_EVENT_MASK = 0x2003F;

struct MKSXState {
  bool focusGrab;
  bool directInput;
  bool fullScreenSVGADisableSync;
  int32_t fullScreenSVGADisableDelay;
  Window grabWindow;
  bool lockPending, pointerGrabPending, keyboardGrabPending;
  bool unlockPending, pointerUngrabPending, keyboardUngrabPending;
  unsigned long grabSerial;
  int32_t grabTries;
  bool lockObtained;  // the lock was taken at least once during this grab
  bool warpPending;
  int16_t warpX, warpY;
  int16_t boxX1, boxY1, boxX2, boxY2;
  unsigned long warpSerial;
  bool modifierClearPending, modifierRestorePending;
  XModifierKeymap *savedModifierMap;
  MKSXKeyBits savedKeyMap;
  bool keyboardControlSaved;
  XKeyboardState savedKeyboardControl;
  bool accelerationSaved;
  int32_t savedAcceleration[3];
  // The host mouse resolution and rate the grab changed through XFree86-Misc.
  bool mouseSettingsSaved;
  int32_t savedMouseResolution, savedMouseRate;
  bool pointerInside;
  Colormap installedColormap;
  bool ledSavePending;
  MKSXSavedLEDs savedLEDs;
  int32_t lastPressedKeycode;
  bool noSpeaker;
  MKSXHostServer host;
  bool workerRunning;
};

MKSXState *MKSX_State(void);

// The motion box of a root window: FALSE when it would be smaller than the smallest box.
bool MKSX_MotionBox(int rootWidth, int rootHeight, int16_t box[4]);

bool MKSX_Init(void);
void MKSX_Exit(void);
bool MKSX_PowerOn(void);
void MKSX_PowerOff(void);
void MKSX_Finalize(void);

// One X event; the handler of the X event pump (XInfo_StartEvents).
void MKSXHandleEvent(XEvent *event);
void MKSXGrabWorker(void *clientData);

void MKSX_GrabAtPointer(void);
void MKSXGrab(int rootX, int rootY, int windowX, int windowY);
void MKSX_Ungrab(bool wait, bool enterGrabSuppressed);

// A back end's colormap for its screen (forSVGA tells which one); nothing unless that
// screen is the one shown. In full-screen SVGA it goes to the screen through DGA; in a
// window it is recorded and named to the console while the pointer is inside.
void MKSX_InstallColormap(Colormap colormap, bool forSVGA);

void MKSX_SetLEDs(int32_t leds);
// The guest's mouse resolution and rate on the host mouse while grabbed.
void MKSX_SetMouseParams(int32_t resolution, int32_t rate);
void MKSX_Bell(bool on);
bool MKSX_LastKeyStillDown(void);
void MKSX_ScreenSize(int32_t *width, int32_t *height);

// The core's absolute pointer policy (display/mkspointer.cpp): TRUE when a grabbed
// pointer motion goes to the guest as relative motion.
bool MKS_PointerMotion(int32_t dx, int32_t dy, bool buttonHeld);
