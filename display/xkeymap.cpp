/*
 * Translates X keycodes into machine scan codes. Power-on selects either a fixed keycode map or a
 * table file keyed by keysym name, the file being set directly, named by a language, or found by
 * comparing the server's keyboard mapping with a list of known layouts. Lookups then go through a
 * cache of 256 entries, and user settings can override single keys. XKeymap_PowerOn must succeed
 * first because it empties the cache: before that the cache holds zeros, which count as finished
 * answers.
 */
#include "display/xkeymap.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display/userrights.h"
#include "foundation/dictionary.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/preference.h"
#include "foundation/url.h"

namespace {

constexpr const char *kTag = "F(104)";
constexpr const char *kProductName = "Halvex Remote Console";
// The URL-table row of the keyboard-mapping note.
constexpr int kKeymapNoteUrl = 8;
// The largest value a scan code can have; 511 is the cache's "not yet known".
constexpr int32_t kMaxScancode = 510;

// Keycodes 9 to 96 are the scan code plus 8, so 38 becomes 30. The range 97 to 117 needs the list,
// whose values carry 0x100 to mark extended keys. Keycodes 120 to 135 follow the plus-8 rule
// again, giving 112 to 127. The rest stay 0, meaning no scan code.
constexpr std::array<uint16_t, 256> XKeymapBuildKeycodeMap() {
  std::array<uint16_t, 256> map{};
  for (int k = 9; k <= 96; k++) map[k] = (uint16_t)(k - 8);
  constexpr uint16_t extended[] = {
      0x147,  // 97 Home
      0x148,  // 98 Up
      0x149,  // 99 Page Up
      0x14B,  // 100 Left
      0x14C,  // 101 keypad centre
      0x14D,  // 102 Right
      0x14F,  // 103 End
      0x150,  // 104 Down
      0x151,  // 105 Page Down
      0x152,  // 106 Insert
      0x153,  // 107 Delete
      0x11C,  // 108 keypad Enter
      0x11D,  // 109 right Control
      0x100,  // 110 Pause
      0x137,  // 111 Print Screen
      0x135,  // 112 keypad divide
      0x138,  // 113 right Alt
      0x100,  // 114 Break
      0x15B,  // 115 left Windows
      0x15C,  // 116 right Windows
      0x15D,  // 117 Menu
  };
  // The position in the list decides the keycode, so an entry added or dropped in the middle would
  // shift the keys behind it.
  for (int i = 0; i < (int)(sizeof extended / sizeof extended[0]); i++) map[97 + i] = extended[i];
  for (int k = 120; k <= 135; k++) map[k] = (uint16_t)(k - 8);
  return map;
}

// State shared by the functions below. The table is owned here and kept until XKeymap_Exit, while
// the display is only borrowed. A cache entry is a scan code, 0 for an unmapped key, or
// XKEYMAP_UNKNOWN.
struct XKeymapModule {
  bool keycodeMode;
  Display *display;
  Dictionary *table;
  uint16_t cache[256];
};

XKeymapModule xkeymap = {false, nullptr, nullptr, {}};

// --- Language detection -------------------------------------------------------------

struct XKeymapPair {
  // The first two keysyms of one key, normally without and with Shift.
  KeySym first, second;
};

// How a detector is judged: two keys matching its pairs, one key matching a pair or the first
// keysym, a first keysym alone, or no match at all.
enum XKeymapTest { XKEYMAP_PAIRS_TWICE, XKEYMAP_PAIR, XKEYMAP_FIRST, XKEYMAP_NEVER };

// Slots a row does not use hold NoSymbol, which the matching functions skip.
struct XKeymapDetector {
  const char *small;  // without the extra keys of the larger keyboard
  const char *large;
  XKeymapTest test;
  XKeymapPair pairs[2];
  KeySym firsts[2];
};

// In order: the first that matches names the table. Swiss layouts share section/degree
// and must be asked before German (ssharp).
//
// The Portuguese tilde key is a dead key in today's maps, a plain one in older ones.
//
// Japanese is told by the keys that only a Japanese layout has: Zenkaku_Hankaku left of
// 1, or at/grave right of P. Today's X keymaps give every layout the Hiragana_Katakana,
// Henkan and Muhenkan keys of the Japanese keyboard, so those say nothing.
constexpr XKeymapDetector kDetectors[] = {
    {"be101", "be104", XKEYMAP_PAIRS_TWICE, {{XK_twosuperior, XK_threesuperior}, {XK_mu, XK_sterling}}, {}},
    {"chfr101", "chfr104", XKEYMAP_PAIRS_TWICE, {{XK_section, XK_degree}, {XK_egrave, XK_udiaeresis}}, {}},
    {"chde101", "chde104", XKEYMAP_PAIRS_TWICE, {{XK_section, XK_degree}, {XK_udiaeresis, XK_egrave}}, {}},
    {"de101", "de104", XKEYMAP_FIRST, {}, {XK_ssharp, NoSymbol}},
    {"dk101", "dk104", XKEYMAP_PAIR, {{XK_onehalf, XK_section}, {NoSymbol, NoSymbol}}, {}},
    {"es101", "es104", XKEYMAP_PAIR, {{XK_exclamdown, XK_questiondown}, {NoSymbol, NoSymbol}}, {}},
    {nullptr, nullptr, XKEYMAP_NEVER, {}, {}},
    {"fr101", "fr104", XKEYMAP_PAIR, {{XK_asterisk, XK_mu}, {NoSymbol, NoSymbol}}, {}},
    {"gb101", "gb104", XKEYMAP_PAIR, {{XK_grave, XK_notsign}, {NoSymbol, NoSymbol}}, {}},
    {"is101", "is104", XKEYMAP_PAIR, {{XK_thorn, XK_THORN}, {NoSymbol, NoSymbol}}, {}},
    {"it101", "it104", XKEYMAP_PAIR, {{XK_ugrave, XK_section}, {NoSymbol, NoSymbol}}, {}},
    {"jp106", "jp109", XKEYMAP_PAIR, {{XK_at, XK_grave}, {NoSymbol, NoSymbol}}, {XK_Zenkaku_Hankaku, NoSymbol}},
    {"no101", "no104", XKEYMAP_PAIR, {{XK_bar, XK_section}, {NoSymbol, NoSymbol}}, {}},
    {"pt101", "pt104", XKEYMAP_PAIR, {{XK_asciitilde, XK_asciicircum}, {XK_dead_tilde, XK_dead_circumflex}}, {}},
    {"se101", "se104", XKEYMAP_PAIR, {{XK_section, XK_onehalf}, {NoSymbol, NoSymbol}}, {}},
    {"us101", "us104", XKEYMAP_PAIR, {{XK_grave, XK_asciitilde}, {NoSymbol, NoSymbol}}, {}},
};
// Guards the number of rows; adding or removing a layout means changing it here too.
static_assert(sizeof kDetectors / sizeof kDetectors[0] == 16);

// The keysyms lie in one flat array, a row for each keycode. With minimum keycode 8 and 4 keysyms
// per keycode, keycode 10 at index 1 is element 2 * 4 + 1 = 9. The keycode must lie within the
// mapping's range; an index beyond the row gives NoSymbol.
KeySym XKeymapSym(const XKeymapMapping *m, int keycode, int index) {
  if (index >= m->keysymsPerKeycode) return NoSymbol;
  return m->keysyms[(int64_t)(keycode - m->minKeycode) * m->keysymsPerKeycode + index];
}

bool XKeymapHasFirst(const XKeymapMapping *m, KeySym sym) {
  if (sym == NoSymbol) return false;
  for (int k = m->minKeycode; k <= m->maxKeycode; k++) {
    if (XKeymapSym(m, k, 0) == sym) return true;
  }
  return false;
}

// Counts keys, not pairs: the break lets a key count once, and one pair found on two keys counts
// twice.
int XKeymapCountPairs(const XKeymapMapping *m, const XKeymapPair *pairs, int n) {
  if (m->keysymsPerKeycode < 2) return 0;
  int count = 0;
  for (int k = m->minKeycode; k <= m->maxKeycode; k++) {
    KeySym a = XKeymapSym(m, k, 0), b = XKeymapSym(m, k, 1);
    for (int i = 0; i < n; i++) {
      // Without the NoSymbol test, an unused pair would match every key that has no keysyms, and
      // layouts would be detected at random.
      if (pairs[i].first != NoSymbol && a == pairs[i].first && b == pairs[i].second) {
        count++;
        break;
      }
    }
  }
  return count;
}

// The Belgian and Swiss rows need two matching keys since a single one is shared between layouts:
// section/degree occurs in both Swiss rows, and only egrave/udiaeresis or its reverse separates
// them.
bool XKeymapDetectorMatches(const XKeymapMapping *m, const XKeymapDetector *d) {
  switch (d->test) {
    case XKEYMAP_PAIRS_TWICE:
      return XKeymapCountPairs(m, d->pairs, 2) >= 2;
    case XKEYMAP_PAIR:
      return XKeymapCountPairs(m, d->pairs, 2) >= 1 || XKeymapHasFirst(m, d->firsts[0]);
    case XKEYMAP_FIRST:
      return XKeymapHasFirst(m, d->firsts[0]) || XKeymapHasFirst(m, d->firsts[1]);
    case XKEYMAP_NEVER:
      break;
  }
  return false;
}

// --- Table and lookup ---------------------------------------------------------------

KeySym XKeymapFirstKeysym(int keycode) {
  int per = 0;
  KeySym *syms = XGetKeyboardMapping(xkeymap.display, (KeyCode)keycode, 1, &per);
  if (!syms) return NoSymbol;
  KeySym sym = per > 0 ? syms[0] : NoSymbol;
  // The Japanese key right of the slash gives backslash like the yen key; its third
  // keysym tells them apart.
  if (sym == XK_backslash && per > 2 && syms[2] == XK_kana_RO) sym = XK_kana_RO;
  XFree(syms);
  return sym;
}

// Turns a value outside 0 to 510 into 0, so a bad setting unmaps the key. In particular 511 cannot
// reach the cache, where it would read as not yet known.
int32_t XKeymapBounded(int32_t value, const char *what) {
  if (value >= 0 && value <= kMaxScancode) return value;
  Log_Message("XKEYMAP %s scan code 0x%x out of range, ignored\n", what, (unsigned)value);
  return 0;
}

// Loads the table and checks it by one key: "space" must have a usable scan code, otherwise the
// file counts as invalid. A null language makes the message name the path instead. On failure the
// text is only appended, for the caller to show.
bool XKeymapLoadTable(const char *path, const char *language) {
  if (!xkeymap.table) xkeymap.table = Dictionary_Create();
  if (!xkeymap.table) PANIC_NOT_IMPLEMENTED(kTag);
  bool loaded;
  {
    // The path came from the settings: it is opened as the user would open it.
    UserRightsScope user;
    loaded = Dictionary_Load(xkeymap.table, path, DICT_SOURCE_FILE);
  }
  DictionaryValue *space = loaded ? Dictionary_Lookup(xkeymap.table, DICT_LONG, "space") : nullptr;
  if (!space || space->longValue <= 0 || space->longValue > kMaxScancode) {
    Msg_Append("msg.xkeymap.badTable", "Keymap table %s\"%s\" is invalid or incomplete.\n",
               language ? "for " : "", language ? language : path);
    return false;
  }
  return true;
}

// The settings are asked in order of strength: useKeycodeMap wins over noKeycodeMap. Without
// either, a local XFree86 server uses the keycode map, a remote one only if its own setting allows
// it, and other servers use keysyms.
bool XKeymapChooseKeycodeMode(const XKeymapServer *server) {
  if (Preference_GetBool(false, "xkeymap.useKeycodeMap")) return true;
  if (Preference_GetBool(false, "xkeymap.noKeycodeMap") || !server->xfree86) return false;
  if (!server->local) return Preference_GetBool(false, "xkeymap.useKeycodeMapIfXFree86");
  return true;
}

}  // namespace

// Built at compile time, so it is ready before any dynamic initialization runs.
constinit const std::array<uint16_t, 256> xkeymapKeycodeMap = XKeymapBuildKeycodeMap();

const char *XKeymap_DetectFromMapping(const XKeymapMapping *m) {
  // These limits keep the index computed in XKeymapSym from going negative and refuse mappings
  // without keysyms.
  if (!m || !m->keysyms || m->keysymsPerKeycode < 1 || m->minKeycode < 0 ||
      m->maxKeycode < m->minKeycode || m->maxKeycode > 255) {
    return nullptr;
  }
  // The larger keyboard is assumed only when both Alt_L and Meta_L are the first keysym of some
  // key.
  bool large = XKeymapHasFirst(m, XK_Alt_L) && XKeymapHasFirst(m, XK_Meta_L);
  for (const XKeymapDetector &d : kDetectors) {
    if (XKeymapDetectorMatches(m, &d)) return large ? d.large : d.small;
  }
  return nullptr;
}

const char *XKeymapDetectLanguage(Display *display) {
  if (!display) PANIC_BUG(kTag, 1);
  int minKeycode = 0, maxKeycode = 0, per = 0;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  KeySym *syms = nullptr;
  // X keycodes lie between 8 and 255. A range outside that is not requested; syms stays null and
  // ends in the same message as a failed request.
  if (minKeycode >= 8 && maxKeycode <= 255 && minKeycode <= maxKeycode) {
    syms = XGetKeyboardMapping(display, (KeyCode)minKeycode, maxKeycode - minKeycode + 1, &per);
  }
  if (!syms) {
    Msg_Append("msg.xkeymap.xkeymapFailed", "Can't get X keymap.\n");
    return nullptr;
  }
  XKeymapMapping mapping = {minKeycode, maxKeycode, per, syms};
  const char *name = XKeymap_DetectFromMapping(&mapping);
  XFree(syms);
  if (!name) {
    char *url = Url_Get(kKeymapNoteUrl, true);
    Msg_Append("msg.xkeymap.detectLanguageFailed",
               "Failed to determine language-specific keyboard mapping.\nPlease see \"%s\"\nfor more information.\n",
               url ? url : "");
    free(url);
  }
  return name;
}

// In keycode mode no table is needed. Otherwise a table file from the settings comes first, then a
// language from the settings, and detection last. A false return skips the cache flush, so lookups
// should not follow it.
bool XKeymap_PowerOn(const XKeymapServer *server) {
  xkeymap.display = server->display;
  xkeymap.keycodeMode = XKeymapChooseKeycodeMode(server);
  if (!xkeymap.keycodeMode) {
    char *file = Preference_GetPathName(nullptr, "xkeymap.fileName");
    bool ok;
    if (file && *file) {
      ok = XKeymapLoadTable(file, nullptr);
    } else {
      char *language = Preference_GetString(nullptr, "xkeymap.language");
      if (!language) {
        const char *detected = server->display ? XKeymapDetectLanguage(server->display) : nullptr;
        if (!detected) {
          free(file);
          return false;
        }
        // Copied because the detected name is a constant, while a name from the settings is freed;
        // the copy lets both be freed the same way below.
        language = strdup(detected);
        char *url = Url_Get(kKeymapNoteUrl, true);
        Msg_HintLocal(true, "hint.xkeymap.notLocal", MSG_HINT_OK,
                      "Because you are not using an XFree86 server running on the local machine, a "
                      "language-specific mapping from X keysyms to machine scancodes will be used, based on "
                      "the detected keyboard type of \"%s\".\n\nHowever, because X keyboard mappings vary, "
                      "this program's language-specific mapping may not be correct for your keyboard in all "
                      "the details.\n\nYou can override specific key mappings in the virtual-machine "
                      "configuration.\nFor more information, please see the %s\nKeyboard Mapping tech note "
                      "in the Getting Started Guide\navailable at \"%s\".\n",
                      language, kProductName, url ? url : "");
        free(url);
      }
      // The name is appended to the library directory, and a slash would let it point to a file
      // outside the xkeymap folder.
      if (strchr(language, '/')) {
        Msg_Append("msg.xkeymap.badLanguage", "Language name \"%s\" must not contain '/'.\nGood try.\n",
                   language);
        free(language);
        free(file);
        return false;
      }
      char *libdir = Preference_GetPathName(HALVEX_LIBDIR_DEFAULT, "libdir");
      std::string path = std::string(libdir ? libdir : HALVEX_LIBDIR_DEFAULT) + "/xkeymap/" + language;
      free(libdir);
      // Sets ok instead of returning, so the language and file strings are still freed below.
      if (path.size() > XKEYMAP_MAX_PATH) {
        Msg_Append("msg.xkeymap.badTable", "Keymap table %s\"%s\" is invalid or incomplete.\n", "for ",
                   language);
        ok = false;
      } else {
        ok = XKeymapLoadTable(path.c_str(), language);
      }
      free(language);
    }
    free(file);
    if (!ok) return false;
  }
  // Entries from an earlier power-on may come from another mode or table and must not survive it.
  XKeymap_FlushCache();
  return true;
}

// The display is only forgotten, not closed. Clearing both pointers makes a second call harmless
// and keeps later lookups from using them.
void XKeymap_Exit(void) {
  if (xkeymap.table) Dictionary_Free(xkeymap.table);
  xkeymap.table = nullptr;
  xkeymap.display = nullptr;
}

bool XKeymap_UsesKeycodeMap(void) { return xkeymap.keycodeMode; }

// Makes the next lookup of each keycode compute its answer afresh, settings included.
void XKeymap_FlushCache(void) {
  for (uint16_t &entry : xkeymap.cache) entry = XKEYMAP_UNKNOWN;
}

// Computes a keycode's scan code once and keeps it, so a changed setting shows only after a flush.
// The base value comes from the keycode map or the table, then an override may replace it.
// Keycodes outside 0 to 255 give 0 and are not cached.
uint16_t XKeymap_KeycodeToScancode(int keycode) {
  if (keycode < 0 || keycode > 255) return 0;
  uint16_t &entry = xkeymap.cache[keycode];
  if (entry != XKEYMAP_UNKNOWN) return entry;

  const char *name = nullptr;
  if (xkeymap.display) {
    KeySym sym = XKeymapFirstKeysym(keycode);
    // The string belongs to Xlib and must not be freed. It is fetched in keycode mode too, because
    // the keysym overrides below apply in both modes.
    if (sym != NoSymbol) name = XKeysymToString(sym);
  }
  if (xkeymap.keycodeMode) {
    entry = xkeymapKeycodeMap[keycode];
  } else if (name && xkeymap.table) {
    // The lookup leaves the name in the table with 0, as a record of keys seen unmapped.
    DictionaryValue *v = Dictionary_Get(xkeymap.table, Dictionary_LongValue(0), DICT_LONG, name);
    entry = (uint16_t)XKeymapBounded(v ? v->longValue : 0, name);
  } else {
    entry = 0;
  }

  char key[64];
  snprintf(key, sizeof key, "xkeymap.keycode.%d", keycode);
  // XKEYMAP_UNKNOWN doubles as "not set". An override for the keycode beats one for the keysym,
  // and a value of 0 unmaps the key. One out of range, such as 600, also ends as 0 and does not
  // fall back to the base value.
  int32_t over = Preference_GetLong(XKEYMAP_UNKNOWN, key);
  if (over == XKEYMAP_UNKNOWN && name) {
    std::string symKey = std::string("xkeymap.keysym.") + name;
    over = Preference_GetLong(XKEYMAP_UNKNOWN, symKey.c_str());
  }
  if (over != XKEYMAP_UNKNOWN) entry = (uint16_t)XKeymapBounded(over, key);
  return entry;
}
