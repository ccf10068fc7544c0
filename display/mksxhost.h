// MKSXHost: the X server state that a grab changes for the guest and gives back after:
// the inter-process grab lock on the root window, the keyboard LEDs, the modifier map
// and the keys held down while it changes, faked with XTEST.
//
// Owns nothing but the records it is handed: the caller (the grab steps of the X input)
// keeps the saved LEDs and modifier map. Every X reply it reads (the lock property, the
// indicator maps, the key bits) is checked before use.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdint>

// The root property that every display program on one X server takes before it grabs.
constexpr const char *MKSX_LOCK_NAME = "_HALVEX_LOCK_0";

struct MKSXHostServer {
  Display *display;
  Window root;
  bool xkb;
  bool xtest;
  bool xfree86;
  Atom lockAtom, cardinalAtom;
  Atom indicatorAtoms[3];  // "Scroll Lock", "Num Lock", "Caps Lock": guest LED bits 0, 1, 2
};

// Interns the atoms; FALSE when the server refused.
bool MKSXHost_Init(MKSXHostServer *server);

// With the server grabbed: TRUE when the lock was free (anything but a CARDINAL 1 of one
// item counts as free, with a log line) and is now ours.
bool MKSXHost_TakeLock(const MKSXHostServer *server);
void MKSXHost_ReleaseLock(const MKSXHostServer *server);
// The user chose to override a lock that nobody releases.
void MKSXHost_ClearLock(const MKSXHostServer *server);

struct MKSXSavedLEDs {
  bool valid;
  uint32_t coreMask;  // without XKB
  bool state[3];
  uint32_t flags[3];
  bool mapValid[3];
  XkbIndicatorMapRec map[3];
};

// Guest LED bits: 0 Scroll Lock, 1 Num Lock, 2 Caps Lock.
void MKSXHost_SetLEDs(const MKSXHostServer *server, int32_t leds);
// Saves the LEDs and stops the server from driving them itself, so the guest's stay.
void MKSXHost_SaveLEDs(const MKSXHostServer *server, MKSXSavedLEDs *saved);
void MKSXHost_RestoreLEDs(const MKSXHostServer *server, MKSXSavedLEDs *saved);

// The 256 key bits as XQueryKeymap gives them.
struct MKSXKeyBits {
  char bits[32];
};

// Sends one XTEST key and takes its own event out of the queue; other events of that key
// stay queued and update bits.
void MKSXHost_FakeKey(const MKSXHostServer *server, int keycode, bool down, MKSXKeyBits *bits);

enum MKSXMapResult { MKSX_MAP_DONE, MKSX_MAP_BUSY };
// Sets a modifier map with the modifier keys released around the change (with XTEST),
// pressed again afterwards. BUSY leaves the step for the next pass; a refused map is
// logged and counts as done.
MKSXMapResult MKSXHost_SetModifierMap(const MKSXHostServer *server, XModifierKeymap *map);
