// MKSKB: the scan-code layer every key passes on its way to the guest.
//
// Owns the bitmap of the 512 scan codes held down, the parser state of raw bytes from a
// virtual terminal, the hot-key settings (three modifier tri-states, the off switch), the
// hot key now held and the "let the next key through" flag. Keys that are not hot keys
// go to the guest through the send hook (the QEL process in the local set-ups, the remote
// display server in the remote one); the hot keys' actions are hooks of the MKS core.
// Scan codes are 9 bits: bit 8 is the E0 prefix, 0x100 is Pause.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t MKSKB_SCANCODES = 512;
constexpr int32_t MKSKB_WORDS = MKSKB_SCANCODES / 32;

constexpr int32_t MKSKB_LSHIFT = 0x2A, MKSKB_RSHIFT = 0x36;
constexpr int32_t MKSKB_LCONTROL = 0x1D, MKSKB_RCONTROL = 0x11D;
constexpr int32_t MKSKB_LALT = 0x38, MKSKB_RALT = 0x138;
constexpr int32_t MKSKB_FAKE_LSHIFT = 0x12A, MKSKB_FAKE_RSHIFT = 0x136;
constexpr int32_t MKSKB_PAUSE = 0x100;

struct MKSKBHooks {
  bool (*active)(void);                     // the mode is not off
  bool (*remote)(void);                     // the remote set-up
  void (*send)(int32_t scanCode, bool down);  // one key to the guest
  void (*escape)(void);                     // the Escape hot key
  void (*switchVT)(int32_t terminal);       // the F1-F12 hot keys
};

struct MKSKBState {
  uint32_t keyDown[MKSKB_WORDS];
  int32_t parserState;  // 0 idle, 1 after E0, 2 after E1, 3 after E1 1D
  bool disableHotkeys;
  int32_t hotkeyShift, hotkeyControl, hotkeyAlt;  // -1 any, 0 must be up, 1 must be down
  uint16_t heldHotkey;                            // 0 none
  bool bypassNextKey;
};

MKSKBState *MKSKB_State(void);
// Copied; a NULL slot does nothing (or answers FALSE).
void MKSKB_SetHooks(const MKSKBHooks *hooks);
// At power-on: the hot-key settings, then the held keys, the parser and the hot-key
// state cleared.
void MKSKB_PowerOn(void);

void MKSKB_KeyEvent(int32_t scanCode, bool down);
void MKSKB_RawScancodes(const uint8_t *bytes, size_t count);
bool MKSKB_IsKeyDown(int32_t scanCode);
void MKSKB_ReleaseAllKeys(void);                 // message 298
void MKSKB_SendControlAltDelete(bool keypad);    // message 299
// One key to the guest, without bookkeeping.
void MKSKBSendKey(int32_t scanCode, bool down);
