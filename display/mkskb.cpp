/*
 * Carries key presses and releases to the guest and holds back those that are host hot keys. Raw
 * keyboard bytes are assembled into scan codes and join the path of ready-made key events, which
 * updates a bitmap of held keys, tests for a hot key and only then calls the send hook. The
 * bitmap, the hot-key settings and the parser position share one state record that power-on
 * resets; the hooks are kept apart and survive it.
 */
#include "display/mkskb.h"

#include "foundation/log.h"
#include "foundation/preference.h"

namespace {

MKSKBState mkskb = {};
MKSKBHooks mkskbHooks = {};

constexpr int32_t kModifiers[] = {MKSKB_LCONTROL, MKSKB_RCONTROL, MKSKB_LALT,
                                  MKSKB_RALT,     MKSKB_LSHIFT,   MKSKB_RSHIFT};

bool MKSKBInRange(int32_t scanCode) { return scanCode >= 0 && scanCode < MKSKB_SCANCODES; }

// The caller checks the range first. Code 0x153 (339) lands in word 10, bit 19.
void MKSKBSetBit(int32_t scanCode, bool down) {
  uint32_t bit = 1u << (scanCode & 31);
  if (down) {
    mkskb.keyDown[scanCode >> 5] |= bit;
  } else {
    mkskb.keyDown[scanCode >> 5] &= ~bit;
  }
}

bool MKSKBActive(void) { return mkskbHooks.active && mkskbHooks.active(); }
bool MKSKBRemote(void) { return mkskbHooks.remote && mkskbHooks.remote(); }

// A setting of 1 needs either side held, 0 needs both up, and -1 accepts anything; other values
// never match.
bool MKSKBModifierMatches(int32_t setting, int32_t left, int32_t right) {
  if (setting == -1) return true;
  bool down = MKSKB_IsKeyDown(left) || MKSKB_IsKeyDown(right);
  return setting == 1 ? down : (setting == 0 && !down);
}

bool MKSKBModifiersMatch(void) {
  return !mkskb.disableHotkeys &&
         MKSKBModifierMatches(mkskb.hotkeyShift, MKSKB_LSHIFT, MKSKB_RSHIFT) &&
         MKSKBModifierMatches(mkskb.hotkeyControl, MKSKB_LCONTROL, MKSKB_RCONTROL) &&
         MKSKBModifierMatches(mkskb.hotkeyAlt, MKSKB_LALT, MKSKB_RALT);
}

// TRUE when the key belongs to the host and must not reach the guest.
bool MKSKBHotkey(int32_t scanCode, bool down) {
  if (!down) {
    // The guest never saw this key go down, so its release is swallowed too, even if the modifiers
    // were let go first.
    if (scanCode != 0 && scanCode == mkskb.heldHotkey) {
      mkskb.heldHotkey = 0;
      return true;
    }
    return false;
  }
  // Set by the Space hot key: the next press reaches the guest even if it would match a hot key.
  if (mkskb.bypassNextKey) {
    mkskb.bypassNextKey = false;
    return false;
  }
  if (!MKSKBModifiersMatch()) return false;
  uint16_t previous = mkskb.heldHotkey;
  // Recorded before a hook runs, so a release handled inside the hook is already recognised as the
  // hot key's.
  mkskb.heldHotkey = (uint16_t)scanCode;
  if (scanCode == 0x01) {
    if (mkskbHooks.escape) mkskbHooks.escape();
    return true;
  }
  if (scanCode == 0x39) {
    mkskb.bypassNextKey = true;
    return true;
  }
  if (!MKSKBRemote()) {
    int32_t terminal = 0;
    // F1-F10 give 1-10 (0x3B - 0x3A = 1); F11 and F12 follow on below, 0x57 - 0x4C = 11.
    if (scanCode >= 0x3B && scanCode <= 0x44) terminal = scanCode - 0x3A;
    if (scanCode == 0x57 || scanCode == 0x58) terminal = scanCode - 0x4C;
    if (terminal) {
      if (mkskbHooks.switchVT) mkskbHooks.switchVT(terminal);
      return true;
    }
  }
  // Not a hot key after all: an earlier one may still be held and its release must still be
  // caught.
  mkskb.heldHotkey = previous;
  return false;
}

void MKSKBRawKey(int32_t scanCode, bool down) {
  if (scanCode == MKSKB_FAKE_LSHIFT || scanCode == MKSKB_FAKE_RSHIFT) return;
  if (down && MKSKB_IsKeyDown(scanCode)) return;  // the terminal's autorepeat
  MKSKB_KeyEvent(scanCode, down);
}

}  // namespace

MKSKBState *MKSKB_State(void) { return &mkskb; }

void MKSKB_SetHooks(const MKSKBHooks *hooks) { mkskbHooks = hooks ? *hooks : MKSKBHooks{}; }

void MKSKB_PowerOn(void) {
  mkskb = MKSKBState{};
  mkskb.disableHotkeys = Preference_GetBool(false, "mks.disableHotkeys");
  if (Preference_GetBool(false, "gui.controlShiftAlt")) {
    mkskb.hotkeyShift = mkskb.hotkeyControl = mkskb.hotkeyAlt = 1;
  } else {
    // With the defaults the hot keys need Control and Alt held and Shift up.
    mkskb.hotkeyShift = Preference_GetTriState(0, "gui.hotkey.shift");
    mkskb.hotkeyControl = Preference_GetTriState(1, "gui.hotkey.control");
    mkskb.hotkeyAlt = Preference_GetTriState(1, "gui.hotkey.alt");
  }
}

bool MKSKB_IsKeyDown(int32_t scanCode) {
  if (!MKSKBInRange(scanCode)) return false;
  return (mkskb.keyDown[scanCode >> 5] >> (scanCode & 31)) & 1;
}

void MKSKBSendKey(int32_t scanCode, bool down) {
  if (mkskbHooks.send) mkskbHooks.send(scanCode, down);
}

void MKSKB_KeyEvent(int32_t scanCode, bool down) {
  if (!MKSKBActive()) return;
  // Scan codes reach us from the remote display clients too: one outside the map would
  // index past it.
  if (!MKSKBInRange(scanCode)) {
    Log_Message("MKS KB scan code %d out of range, dropped\n", scanCode);
    return;
  }
  // Recorded before the hot-key test, so swallowed keys count as held as well and the modifier
  // check sees current state.
  MKSKBSetBit(scanCode, down);
  if (MKSKBHotkey(scanCode, down)) return;
  MKSKBSendKey(scanCode, down);
}

// The parser state outlives the call, so a sequence may be split between two buffers. Bytes E0 D3
// give a release of 0x153.
void MKSKB_RawScancodes(const uint8_t *bytes, size_t count) {
  for (size_t i = 0; i < count; i++) {
    uint8_t byte = bytes[i];
    bool down = true;
    // The two prefixes have the top bit set themselves and must not be taken for releases.
    if (byte != 0xE0 && byte != 0xE1 && (byte & 0x80)) {
      down = false;
      byte &= 0x7F;
    }
    int32_t scanCode = -1;
    switch (mkskb.parserState) {
      case 0:
        if (byte == 0xE0) {
          mkskb.parserState = 1;
        } else if (byte == 0xE1) {
          mkskb.parserState = 2;
        } else {
          scanCode = byte;
        }
        break;
      case 1:
        scanCode = byte | 0x100;
        mkskb.parserState = 0;
        break;
      case 2:
        if (byte == 0x1D) {
          mkskb.parserState = 3;
        } else {
          Log_Message("MKS KB bad scancode sequence 0x%02x 0x%02x\n", 0xE1, byte);
          mkskb.parserState = 0;
        }
        break;
      // Pause arrives as E1 1D 45 and its release as E1 9D C5; the last byte decides which.
      default:
        if (byte == 0x45) {
          scanCode = MKSKB_PAUSE;
        } else {
          Log_Message("MKS KB bad scancode sequence 0x%02x 0x%02x 0x%02x\n", 0xE1, 0x1D, byte);
        }
        mkskb.parserState = 0;
        break;
    }
    if (scanCode >= 0) MKSKBRawKey(scanCode, down);
  }
}

// Modifiers go last, so the other keys are released while their combination still holds. Going
// through the normal event path clears the bitmap and keeps a held hot key's release from the
// guest.
void MKSKB_ReleaseAllKeys(void) {
  for (int32_t code = 1; code < MKSKB_SCANCODES - 1; code++) {
    if (code == MKSKB_FAKE_LSHIFT || code == MKSKB_FAKE_RSHIFT) continue;
    bool modifier = false;
    for (int32_t m : kModifiers) modifier = modifier || m == code;
    if (!modifier && MKSKB_IsKeyDown(code)) MKSKB_KeyEvent(code, false);
  }
  for (int32_t m : kModifiers) {
    if (MKSKB_IsKeyDown(m)) MKSKB_KeyEvent(m, false);
  }
}

// Sends directly, past the bitmap and the hot-key test, and leaves the guest with the keys the
// user really holds. With only Control held, it sends Alt down, Delete down, Delete up, Alt up.
void MKSKB_SendControlAltDelete(bool keypad) {
  if (!MKSKBActive()) return;
  int32_t del = keypad ? 0x53 : 0x153;
  bool delDown = MKSKB_IsKeyDown(del);
  bool controlDown = MKSKB_IsKeyDown(MKSKB_LCONTROL);
  bool altDown = MKSKB_IsKeyDown(MKSKB_LALT);
  // A Delete already held is let go first, so that the guest sees a fresh press.
  if (delDown) MKSKBSendKey(del, false);
  if (!controlDown) MKSKBSendKey(MKSKB_LCONTROL, true);
  if (!altDown) MKSKBSendKey(MKSKB_LALT, true);
  MKSKBSendKey(del, true);
  if (!delDown) MKSKBSendKey(del, false);
  if (!controlDown) MKSKBSendKey(MKSKB_LCONTROL, false);
  if (!altDown) MKSKBSendKey(MKSKB_LALT, false);
}
