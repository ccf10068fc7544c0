/*
 * Reads and changes X server state over the caller's connection: a lock word on the root window,
 * the keyboard indicators, and the modifier mapping. LED work goes through XKB where the server
 * has it and otherwise, on an XFree86 server, through core keyboard control; saving and restoring
 * use the same split, so both must see the same server flags. Changing the modifier map builds on
 * the key faking, which finds the event of its own request by serial number and folds other queued
 * events of that key into the caller's key bits.
 */
#include "display/mksxhost.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <cstring>

#include "foundation/log.h"

namespace {

constexpr const char *kIndicatorNames[3] = {"Scroll Lock", "Num Lock", "Caps Lock"};
// The core LED numbers that stand for the guest's LED bits on an XFree86 server without
// XKB: bit 0 Scroll Lock is LED 3, bit 1 Num Lock LED 2, bit 2 Caps Lock LED 1.
constexpr int kCoreLED[3] = {3, 2, 1};
// Rows of an X modifier map run Shift, Lock, Control, Mod1 to Mod5, counted from 0. As skip bits,
// rows 1 and 4 together give 0x12.
constexpr int kLockRow = 1;
constexpr int kMod2Row = 4;

// Xlib takes format 32 property data as an array of long, even where long has 64 bits, so the
// value must stay a long.
void MKSXHostWriteLock(const MKSXHostServer *server, long value) {
  XChangeProperty(server->display, server->root, server->lockAtom, server->cardinalAtom, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(&value), 1);
}

// Asks for one 32-bit unit of whatever type is there, so that a wrong type can be logged instead
// of coming back as an empty reply. A longer property shows up as a non-zero rest.
bool MKSXHostLockHeld(const MKSXHostServer *server) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char *data = nullptr;
  int status = XGetWindowProperty(server->display, server->root, server->lockAtom, 0, 1, False, AnyPropertyType,
                                  &type, &format, &items, &left, &data);
  bool held = false;
  if (status != Success) {
    Log_Message("MKS lock got status %d\n", status);
  } else if (type != server->cardinalAtom) {
    char *name = type != None ? XGetAtomName(server->display, type) : nullptr;
    Log_Message("MKS lock got type %s\n", name ? name : "None");
    if (name) XFree(name);
  } else if (format != 32) {
    Log_Message("MKS lock got format %d\n", format);
  } else if (items != 1 || !data) {
    Log_Message("MKS lock got %d item(s)\n", (int)items);
  } else if (left != 0) {
    Log_Message("MKS lock got resid %d\n", (int)left);
  } else {
    long value = reinterpret_cast<long *>(data)[0];
    if (value == 1) {
      Log_Message("MKS lock already locked\n");
      held = true;
    } else if (value != 0) {
      Log_Message("MKS lock bad value %ld\n", value);
    }
  }
  // Freed on every path, since a reply that fails the checks can still carry a buffer.
  if (data) XFree(data);
  return held;
}

// One bit per keycode, lowest bit first: keycode 38 is byte 4, bit 6. Keycode 0 and anything
// outside the 256 bits read as up.
bool MKSXHostKeyDown(const MKSXKeyBits *bits, int keycode) {
  return keycode > 0 && keycode < 256 && ((bits->bits[keycode >> 3] >> (keycode & 7)) & 1);
}

void MKSXHostSetKeyBit(MKSXKeyBits *bits, int keycode, bool down) {
  if (keycode <= 0 || keycode >= 256) return;
  if (down) {
    bits->bits[keycode >> 3] = (char)(bits->bits[keycode >> 3] | (1 << (keycode & 7)));
  } else {
    bits->bits[keycode >> 3] = (char)(bits->bits[keycode >> 3] & ~(1 << (keycode & 7)));
  }
}

struct MKSXEchoScan {
  int keycode;
  unsigned long serial;
  MKSXKeyBits *bits;
};

// Runs inside XCheckIfEvent with the display locked, so it must not call Xlib. An event's serial
// is the last request the server had handled, which ties the faked key to its request. Returning
// False leaves a foreign event queued, but its direction is still recorded in the key bits.
Bool MKSXHostIsEcho(Display *, XEvent *event, XPointer arg) {
  MKSXEchoScan *scan = reinterpret_cast<MKSXEchoScan *>(arg);
  if (event->type != KeyPress && event->type != KeyRelease) return False;
  if ((int)event->xkey.keycode != scan->keycode) return False;
  if (event->xkey.serial == scan->serial) return True;
  if (scan->bits) MKSXHostSetKeyBit(scan->bits, scan->keycode, event->type == KeyPress);
  return False;
}

// Every keycode of a map's rows, in row order; rows skipped by the mask are left out.
template <typename Fn>
void MKSXHostEachKey(const XModifierKeymap *map, uint32_t skipRows, Fn fn) {
  // Each row holds max_keypermod slots, with 0 for an empty one: at 4 slots per row, row 4 starts
  // at index 16. A keycode may appear in several rows, so callers must cope with repeats.
  if (!map || !map->modifiermap || map->max_keypermod < 0 || map->max_keypermod > 255) return;
  for (int row = 0; row < 8; row++) {
    if (skipRows & (1u << row)) continue;
    for (int i = 0; i < map->max_keypermod; i++) {
      int keycode = map->modifiermap[row * map->max_keypermod + i];
      if (keycode) fn(keycode);
    }
  }
}

}  // namespace

bool MKSXHost_Init(MKSXHostServer *server) {
  server->lockAtom = XInternAtom(server->display, MKSX_LOCK_NAME, False);
  server->cardinalAtom = XA_CARDINAL;
  for (int i = 0; i < 3; i++) server->indicatorAtoms[i] = XInternAtom(server->display, kIndicatorNames[i], False);
  return server->lockAtom != None;
}

bool MKSXHost_TakeLock(const MKSXHostServer *server) {
  // The server grab makes the test and the write one step; without it two programs could both find
  // the lock free.
  XGrabServer(server->display);
  bool held = MKSXHostLockHeld(server);
  if (!held) MKSXHostWriteLock(server, 1);
  XUngrabServer(server->display);
  // The ungrab may still sit in Xlib's output buffer, and until it is sent all other clients stay
  // blocked.
  XFlush(server->display);
  return !held;
}

void MKSXHost_ReleaseLock(const MKSXHostServer *server) {
  // Writes 0 and keeps the property, while clearing deletes it; the lock test takes either as
  // free.
  MKSXHostWriteLock(server, 0);
  XFlush(server->display);
}

void MKSXHost_ClearLock(const MKSXHostServer *server) {
  XDeleteProperty(server->display, server->root, server->lockAtom);
  XFlush(server->display);
}

void MKSXHost_SetLEDs(const MKSXHostServer *server, int32_t leds) {
  Display *dpy = server->display;
  if (server->xkb) {
    for (int i = 0; i < 3; i++) {
      Bool state = False;
      int index = 0;
      // An indicator the server does not know is skipped, and the others are still set.
      if (!XkbGetNamedIndicator(dpy, server->indicatorAtoms[i], &index, &state, nullptr, nullptr)) continue;
      bool want = (leds >> i) & 1;
      if ((bool)state != want) XkbSetNamedIndicator(dpy, server->indicatorAtoms[i], True, want, False, nullptr);
    }
    return;
  }
  if (!server->xfree86) return;
  XKeyboardState current;
  XGetKeyboardControl(dpy, &current);
  for (int i = 0; i < 3; i++) {
    bool want = (leds >> i) & 1;
    // Bit n-1 of led_mask is LED n. Guest value 5 (Scroll Lock and Caps Lock) therefore wants LEDs
    // 3 and 1, mask bits 2 and 0.
    bool now = (current.led_mask >> (kCoreLED[i] - 1)) & 1;
    if (want == now) continue;
    XKeyboardControl control;
    control.led = kCoreLED[i];
    control.led_mode = want ? LedModeOn : LedModeOff;
    XChangeKeyboardControl(dpy, KBLed | KBLedMode, &control);
  }
}

void MKSXHost_SaveLEDs(const MKSXHostServer *server, MKSXSavedLEDs *saved) {
  *saved = MKSXSavedLEDs{};
  Display *dpy = server->display;
  if (server->xkb) {
    for (int i = 0; i < 3; i++) {
      Bool state = False;
      int index = 0;
      XkbIndicatorMapRec map{};
      if (!XkbGetNamedIndicator(dpy, server->indicatorAtoms[i], &index, &state, &map, nullptr)) continue;
      saved->state[i] = state;
      saved->flags[i] = map.flags;
      saved->map[i] = map;
      saved->mapValid[i] = true;
      // Changed only after the original map is stored above; the call then sets the map alone and
      // leaves the light as it is.
      map.flags = XkbIM_NoAutomatic;
      XkbSetNamedIndicator(dpy, server->indicatorAtoms[i], False, False, False, &map);
    }
    saved->valid = true;
  } else if (server->xfree86) {
    XKeyboardState current;
    XGetKeyboardControl(dpy, &current);
    saved->coreMask = (uint32_t)current.led_mask;
    saved->valid = true;
  }
}

void MKSXHost_RestoreLEDs(const MKSXHostServer *server, MKSXSavedLEDs *saved) {
  if (!saved->valid) return;
  Display *dpy = server->display;
  if (server->xkb) {
    for (int i = 0; i < 3; i++) {
      if (!saved->mapValid[i]) continue;
      // A light the server drove itself is put out, and its restored map decides from there. The
      // state goes first, while the map from the save still applies, because the original flags
      // may forbid explicit changes.
      bool state = (saved->flags[i] & XkbIM_NoAutomatic) ? saved->state[i] : false;
      XkbSetNamedIndicator(dpy, server->indicatorAtoms[i], True, state, False, nullptr);
      XkbIndicatorMapRec map = saved->map[i];
      map.flags = (unsigned char)saved->flags[i];
      XkbSetNamedIndicator(dpy, server->indicatorAtoms[i], False, False, False, &map);
    }
  } else if (server->xfree86) {
    for (int i = 0; i < 3; i++) {
      XKeyboardControl control;
      control.led = kCoreLED[i];
      control.led_mode = ((saved->coreMask >> (kCoreLED[i] - 1)) & 1) ? LedModeOn : LedModeOff;
      XChangeKeyboardControl(dpy, KBLed | KBLedMode, &control);
    }
  }
  // A second restore without a new save does nothing.
  saved->valid = false;
}

void MKSXHost_FakeKey(const MKSXHostServer *server, int keycode, bool down, MKSXKeyBits *bits) {
  Display *dpy = server->display;
  // The serial is predicted, so no other request may come between this line and the fake key.
  MKSXEchoScan scan = {keycode, NextRequest(dpy), bits};
  XTestFakeKeyEvent(dpy, (unsigned)keycode, down, CurrentTime);
  // Waits until the server has handled the key, so its event is already queued when the search
  // starts; False keeps the queued events.
  XSync(dpy, False);
  bool found = false;
  XEvent event;
  // An event with the right serial but the other direction is taken out and dropped, and the
  // search goes on.
  while (XCheckIfEvent(dpy, &event, MKSXHostIsEcho, reinterpret_cast<XPointer>(&scan))) {
    found = true;
    if ((event.type == KeyPress) == down) break;
  }
  if (!found) Log_Message("MKS could not find key event for 0x%02x %s\n", keycode, down ? "down" : "up");
}

// The new map stays the caller's; only the map fetched here is freed. Keys let go are pressed
// again even when the server answers busy or refuses, apart from the skipped toggle rows.
MKSXMapResult MKSXHost_SetModifierMap(const MKSXHostServer *server, XModifierKeymap *map) {
  Display *dpy = server->display;
  MKSXKeyBits bits;
  memset(&bits, 0, sizeof bits);
  XQueryKeymap(dpy, bits.bits);
  XModifierKeymap *current = XGetModifierMapping(dpy);

  // The server refuses a new map while one of its keys is down: let go of them first.
  MKSXKeyBits released;
  memset(&released, 0, sizeof released);
  if (server->xtest) {
    // The faked release does not clear its own bit in bits, so the released set is what stops a
    // second release of a key listed twice. It also records which keys to press again.
    auto release = [&](int keycode) {
      if (!MKSXHostKeyDown(&bits, keycode) || MKSXHostKeyDown(&released, keycode)) return;
      MKSXHostSetKeyBit(&released, keycode, true);
      MKSXHost_FakeKey(server, keycode, false, &bits);
    };
    MKSXHostEachKey(current, 0, release);
    MKSXHostEachKey(map, 0, release);
  }

  int status = XSetModifierMapping(dpy, map);
  MKSXMapResult result = MKSX_MAP_DONE;
  if (status == MappingBusy) {
    result = MKSX_MAP_BUSY;
  } else if (status == MappingFailed) {
    Log_Message("MKS set modifier mapping failed: %d, giving up\n", status);
  }

  if (server->xtest) {
    // Without XKB the Lock keys (and Num Lock on XFree86) toggle: pressing them again
    // would change the state they stand for.
    uint32_t skip = server->xkb ? 0 : ((1u << kLockRow) | (server->xfree86 ? (1u << kMod2Row) : 0));
    MKSXKeyBits pressed;
    memset(&pressed, 0, sizeof pressed);
    auto press = [&](int keycode) {
      if (!MKSXHostKeyDown(&released, keycode) || MKSXHostKeyDown(&pressed, keycode)) return;
      MKSXHostSetKeyBit(&pressed, keycode, true);
      MKSXHost_FakeKey(server, keycode, true, nullptr);
    };
    // Both maps are walked, as a released key may be in only one of them; the pressed set keeps a
    // key found in both from being pressed twice.
    MKSXHostEachKey(current, skip, press);
    MKSXHostEachKey(map, skip, press);
  }
  if (current) XFreeModifiermap(current);
  return result;
}
