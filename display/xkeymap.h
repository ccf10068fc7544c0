// XKeymap: X keycodes to guest scan codes (9 bits, bit 8 = the E0 prefix, 0x100 = Pause).
//
// Owns the built-in map for the keycodes of a local XFree86 server, the keysym table (a
// dictionary of keysym names and scan codes, loaded once from a per-language file under
// "<libdir>/xkeymap/" or from "xkeymap.fileName"), the choice between the two, and the
// cache of 256 answers. The language of the table is detected from the server's keyboard
// mapping when no setting names it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// As Xlib declares them; the header stays free of the X macros.
typedef struct _XDisplay Display;
typedef unsigned long KeySym;

// A cache entry not yet resolved; never a scan code.
constexpr uint16_t XKEYMAP_UNKNOWN = 511;
// The longest table path we build from "libdir" and a language.
constexpr size_t XKEYMAP_MAX_PATH = 1023;

// The built-in map, indexed by the keycode of a local XFree86 server.
extern const std::array<uint16_t, 256> xkeymapKeycodeMap;

// A server's keyboard mapping as XGetKeyboardMapping gives it: keysymsPerKeycode keysyms
// for each keycode from minKeycode to maxKeycode.
struct XKeymapMapping {
  int minKeycode;
  int maxKeycode;
  int keysymsPerKeycode;
  const KeySym *keysyms;
};

// What the choice of the mode needs to know of the server.
struct XKeymapServer {
  Display *display;
  bool xfree86;
  bool local;
};

// Chooses the mode and loads the table; FALSE with a message pending when no usable
// table exists.
bool XKeymap_PowerOn(const XKeymapServer *server);
// Frees the keysym table.
void XKeymap_Exit(void);
// TRUE when the built-in keycode map is in use (XKeymapMode).
bool XKeymap_UsesKeycodeMap(void);
// The scan code of a keycode, 0 when the key has none.
uint16_t XKeymap_KeycodeToScancode(int keycode);
void XKeymap_FlushCache(void);

// The table name the mapping's keys point to ("de104", "jp106", ...), NULL when no layout
// is recognised.
const char *XKeymap_DetectFromMapping(const XKeymapMapping *mapping);
// Reads the server's mapping and detects from it; NULL (with a message appended) when
// the mapping cannot be read or nothing is recognised.
const char *XKeymapDetectLanguage(Display *display);
