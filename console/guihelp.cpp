/*
 * Turns a help id or a plain address into a page shown in the user's browser. A help id resolves
 * through the preferences and the built-in page table to a file: address, which then takes the
 * same path as any other address. That path either starts the configured browser through the shell
 * or first tries to drive a running one through properties on its X window: find the window, take
 * its lock, write each command, wait for the answer, release the lock. The atoms, lock text and
 * cached virtual root in the shared state serve that remote control.
 */
#include "console/guihelp.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/preference.h"
#include "foundation/url.h"

namespace {

constexpr int32_t kDefaultBrowserTimeoutSeconds = 8;
// Ten refused attempts with 50 ms after each make about half a second; the eleventh takes the lock
// whatever it holds.
constexpr int kLockAttempts = 10;
constexpr int kLockWaitMS = 50;
// XGetWindowProperty counts in 32-bit units, so this reads up to 256 KB of a property in one
// request.
constexpr long kMaxPropertyLongs = 65536;
constexpr int kProductsURL = 16;
constexpr int kSupportURL = 9;

// Our own pages for the help ids the console and the QEL process ask for; a preference
// "tag.<id>" names another page.
struct HelpPage {
  const char *id;
  const char *page;
};
constexpr HelpPage kHelpPages[] = {
    {"index", "index.html"},
    {"help", "index.html"},  // the Help menu entry and the toolbar's help button
    {"console", "console.html"},
    {"dialogs", "dialogs.html"},
    {"power", "console.html#power"},
    {"configurationEditor", "config.html"},
    {"ideConfig", "config.html#drives"},
    {"floppyConfig", "config.html#floppy"},
    {"netConfig", "config.html#ethernet"},
    {"serialConfig", "config.html#serial"},
    {"parallelConfig", "config.html#parallel"},
    {"mouseConfig", "config.html#mouse"},
    {"soundConfig", "config.html#sound"},
    {"memConfig", "config.html#memory"},
    {"GuestOSConfig", "config.html#guestos"},
    {"MiscConfig", "config.html#misc"},
};

struct HelpEntry {
  // Compared by pointer alone; the id beside it is a copy, so the caller's string need not outlive
  // the registration.
  Widget widget;
  std::string id;
};

struct HelpState {
  std::string directory;
  Display *display;
  std::vector<HelpEntry> registry;
  // Filled by Mozilla_RemoteCommand for its connection; the helpers below use them and must run
  // after that.
  Atom version, lock, command, response;
  // The screen that vroot was found for; -1 means nothing is cached.
  int vrootScreen = -1;
  Window vroot;
  // Built once by Lock as "pid<number>@<host>"; Unlock compares the property with it to see that
  // the lock is still ours.
  std::string lockText;
};
HelpState help;

// Runs the rest of an operation with the real user id when we run as root.
struct RealUser {
  bool switched = false;
  RealUser() {
    // Only the effective id changes. In a set-user-id root program the saved id stays root, which
    // is what lets the destructor switch back.
    if (geteuid() == 0 && getuid() != 0) switched = seteuid(getuid()) == 0;
  }
  ~RealUser() {
    if (switched && seteuid(0) != 0) Log_Warning("GuiHost_GoToURL: cannot take back the effective user id\n");
  }
};

// An absent property, or one that is not 8-bit STRING data, gives an empty string; *ok tells only
// whether the request itself succeeded. With remove set, reading and deleting are one request, so
// no other client can write in between.
std::string PropertyString(Display *d, Window w, Atom property, bool remove, bool *ok) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  *ok = XGetWindowProperty(d, w, property, 0, kMaxPropertyLongs, remove ? True : False, XA_STRING, &type,
                           &format, &count, &after, &data) == Success;
  std::string out;
  if (*ok && data && type == XA_STRING && format == 8) out.assign(reinterpret_cast<char *>(data), count);
  if (data) XFree(data);
  return out;
}

// Some window managers keep the client windows under a virtual root and mark it with this
// property. The first child carrying a well-formed one supplies the window to search; otherwise it
// is the real root.
Window VirtualRoot(Display *d) {
  int screen = DefaultScreen(d);
  if (help.vrootScreen == screen) return help.vroot;
  Window root = RootWindow(d, screen), parent, *children = nullptr;
  unsigned int n = 0;
  // Set before the search, so the real root stands when the query fails or no child qualifies.
  help.vroot = root;
  Atom swm = XInternAtom(d, "__SWM_VROOT", False);
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; i++) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char *data = nullptr;
      if (XGetWindowProperty(d, children[i], swm, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                             &data) == Success && type == XA_WINDOW && format == 32 && count == 1 && data) {
        // Xlib hands out 32-bit property items as C longs, so the value is read as an unsigned
        // long even where that is eight bytes wide.
        help.vroot = (Window) * reinterpret_cast<unsigned long *>(data);
        XFree(data);
        break;
      }
      if (data) XFree(data);
    }
    if (children) XFree(children);
  }
  help.vrootScreen = screen;
  return help.vroot;
}

// A window counts as a browser when its version property is not empty. XQueryTree lists children
// from bottom to top, so walking the list backwards finds the topmost browser first.
int FindWindow(Display *d, Window *out) {
  Window root = VirtualRoot(d), parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) {
    Msg_Append("msg.mozilla.xquerytree", "XQueryTree failed on display %s.\n", DisplayString(d));
    return MOZILLA_FAILED;
  }
  if (n == 0) {
    Msg_Append("msg.mozilla.nowindows", "Display %s has no windows to search for a browser.\n", DisplayString(d));
    return MOZILLA_FAILED;
  }
  int result = MOZILLA_NO_WINDOW;
  for (unsigned int i = n; i-- > 0;) {
    bool ok;
    // Our windows are top-level clients; a window manager's frame would hide the client
    // one level down.
    Window candidates[2] = {children[i], 0};
    Window r2, p2, *inner = nullptr;
    unsigned int m = 0;
    if (XQueryTree(d, children[i], &r2, &p2, &inner, &m) && m > 0) candidates[1] = inner[m - 1];
    if (inner) XFree(inner);
    for (Window w : candidates) {
      if (w && !PropertyString(d, w, help.version, false, &ok).empty()) {
        *out = w;
        result = MOZILLA_DONE;
        break;
      }
    }
    // The break above leaves only the candidate loop; this one ends the search, so that *out keeps
    // the first match.
    if (result == MOZILLA_DONE) break;
  }
  XFree(children);
  return result;
}

// The lock is a property on the browser's window that names its holder, and it binds only clients
// that look at it. False comes back only when the host name cannot be had; a lock held by another
// client is waited for and then overwritten.
bool Lock(Display *d, Window w) {
  if (help.lockText.empty()) {
    const char *host = Hostinfo_HostName();
    if (!host) {
      Msg_Append("msg.mozilla.gethostname", "gethostname: %s", Msg_ErrnoText());
      Msg_Append("msg.mozilla.lock", "Cannot obtain a lock for controlling netscape.\n");
      return false;
    }
    char text[256];
    snprintf(text, sizeof text, "pid%d@%s", (int)getpid(), host);
    help.lockText = text;
  }
  for (int attempt = 1;; attempt++) {
    // The grab makes the read and the write one step for other clients. Without it two of them
    // could both find the property empty and both believe they hold the lock.
    XGrabServer(d);
    bool ok;
    std::string held = PropertyString(d, w, help.lock, false, &ok);
    bool take = !ok || held.empty() || attempt > kLockAttempts;
    if (take) {
      XChangeProperty(d, w, help.lock, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(help.lockText.data()), (int)help.lockText.size());
    }
    XUngrabServer(d);
    // Pushes the ungrab out of Xlib's buffer before the sleep; otherwise the display would stay
    // frozen and the present holder could not release its lock.
    XSync(d, False);
    if (take) return true;
    usleep(kLockWaitMS * 1000);
  }
}

// A failed read, an empty value and a foreign text each get their own message, and all of them
// give MOZILLA_FAILED.
int Unlock(Display *d, Window w) {
  bool ok;
  std::string held = PropertyString(d, w, help.lock, true, &ok);
  bool bad = true;
  if (!ok) {
    Msg_Append("msg.mozilla.property", "unable to read and delete _MOZILLA_LOCK property\n");
  } else if (held.empty()) {
    Msg_Append("msg.mozilla.invalid", "invalid data on _MOZILLA_LOCK of window 0x%x.\n", (unsigned)w);
  } else if (held != help.lockText) {
    Msg_Append("msg.mozilla.stolen", "_MOZILLA_LOCK was stolen!  Expected \"%s\", saw \"%s\"!\n",
               help.lockText.c_str(), held.c_str());
  } else {
    bad = false;
  }
  if (!bad) return MOZILLA_DONE;
  Msg_Append("msg.mozilla.unlock", "Error while unlocking netscape.\n");
  return MOZILLA_FAILED;
}

// Writes the command property and waits for the response property. The first digit of the answer
// decides: 1 keeps waiting, 2 is success, and 3, 4 and 5 are returned as the result code.
int SendOne(Display *d, Window w, std::string command, bool raise) {
  if (!raise) {
    // The option goes inside the last parenthesis: "openURL(x)" becomes "openURL(x, noraise)", and
    // a bare "back" becomes "back(noraise)".
    size_t close = command.rfind(')');
    command = close == std::string::npos ? command + "(noraise)" : command.substr(0, close) + ", noraise)";
  }
  XChangeProperty(d, w, help.command, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(command.data()), (int)command.size());
  XFlush(d);
  int64_t timeout = (int64_t)Preference_GetLong(kDefaultBrowserTimeoutSeconds, "browser.timeout") * 1000;
  // The timer counts microseconds, so it is divided down to the milliseconds of the timeout: the
  // default of 8 seconds puts the deadline 8000 ms ahead.
  int64_t deadline = Hostinfo_SystemTimerUS() / 1000 + timeout;
  for (;;) {
    // The answer arrives as X events: wait on the connection itself, never longer than
    // what is left of the time limit.
    while (!XPending(d)) {
      int64_t left = deadline - Hostinfo_SystemTimerUS() / 1000;
      if (left <= 0) {
        Msg_Append("msg.mozilla.timeout",
                   "Netscape is not responding.\nPlease make sure it is not stopped.\nYou may also try "
                   "to quit Netscape and restart it.\n");
        return MOZILLA_TIMEOUT;
      }
      struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, (int)std::min<int64_t>(left, 1000));
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == DestroyNotify && e.xdestroywindow.window == w) {
      Msg_Append("msg.mozilla.destroyed", "window 0x%x was destroyed.\n", (unsigned)w);
      return MOZILLA_GONE;
    }
    // Reading the answer below deletes the property, which raises a PropertyNotify of its own; the
    // state test keeps that deletion from being taken for another answer.
    if (e.type != PropertyNotify || e.xproperty.window != w || e.xproperty.atom != help.response ||
        e.xproperty.state != PropertyNewValue) {
      continue;
    }
    bool ok;
    std::string r = PropertyString(d, w, help.response, true, &ok);
    if (!ok) {
      Msg_Append("msg.mozilla.failed", "Failed reading _MOZILLA_RESPONSE from window 0x%0x.\n", (unsigned)w);
      return MOZILLA_GONE;
    }
    // The code below looks at the first character and prints the text from the fifth on, so a
    // shorter answer is refused here.
    if (r.size() < 5) {
      Msg_Append("msg.mozilla.response", "Invalid data on _MOZILLA_RESPONSE property of window 0x%0x.\n",
                 (unsigned)w);
      return MOZILLA_GONE;
    }
    switch (r[0]) {
      case '1':
        // Continues the outer loop: the final answer is still to come, and the deadline is not
        // extended.
        continue;
      case '2':
        return MOZILLA_DONE;
      case '3':
        Msg_Append("msg.mozilla.internal", "Internal error: server wants more information? (%s)\n", r.c_str());
        return MOZILLA_MORE_INFO;
      case '4':
      case '5':
        Msg_Append("msg.mozilla.negative", "Negative completion: %s\n", r.c_str() + 4);
        // Gives 4 or 5, which have no name in MozillaResult; being positive, they count as a
        // failure in GuiHost_GoToURL.
        return r[0] - '0';
      default:
        Msg_Append("msg.mozilla.unrecognized", "Unrecognised _MOZILLA_RESPONSE from window 0x%x: %s.\n",
                   (unsigned)w, r.c_str());
        return MOZILLA_GONE;
    }
  }
}

// The doubled percent sign prints as a single one, so the user sees a configuration line that can
// be copied as it stands.
void NoNetscape(void) {
  Msg_Hint(true, "hint.gui.netscape", MSG_HINT_OK,
           "%s could not find Netscape and is therefore unable to provide the information you "
           "requested.\n\nPlease install Netscape.  If you wish to use a different Web browser, say "
           "`mybrowser', please place the following line in your \"%s/config\" file:\n\nwebBrowser = "
           "mybrowser %%s\n",
           "Halvex Remote Console", "~/.halvex");
  Msg_Post(MSG_ERROR, "msg.gui.netscape", "Cannot find netscape.\n");
}

}  // namespace

// Inside single quotes the shell expands nothing, so the quote itself is the one character that
// needs care: it's becomes 'it'\''s'. NULL gives '', an empty word.
std::string GX_ShellQuote(const char *word) {
  std::string out = "'";
  for (const char *p = word ? word : ""; *p; p++) {
    if (*p == '\'') {
      out += "'\\''";
    } else {
      out += *p;
    }
  }
  return out + "'";
}

// For example "mybrowser -new %s" with file:a gives "mybrowser -new 'file:a' &". The URL is quoted
// before it is put in, so the template must not put quotes of its own around %s.
std::string GX_BrowserCommand(const std::string &browserTemplate, const char *url) {
  std::string quoted = GX_ShellQuote(url);
  size_t at = browserTemplate.find("%s");
  std::string command = at == std::string::npos ? browserTemplate + " " + quoted
                                                : browserTemplate.substr(0, at) + quoted + browserTemplate.substr(at + 2);
  return command + " &";
}

bool GX_FindInPath(const char *name) {
  const char *path = getenv("PATH");
  if (!path || !name) return false;
  for (const char *p = path;;) {
    const char *end = strchr(p, ':');
    size_t length = end ? (size_t)(end - p) : strlen(p);
    char full[1000];
    int n = snprintf(full, sizeof full, "%.*s/%s", (int)length, p, name);
    struct stat st;
    // snprintf returns the length it wanted, so a path too long for the buffer is skipped instead
    // of being tested in its cut form.
    if (n > 0 && n < 999 && stat(full, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return true;
    if (!end) return false;
    p = end + 1;
  }
}

// Must run before the first GuiHost_HelpFor, which builds its addresses from the directory.
// Without a display GuiHost_GoToURL skips the remote control.
void GX_InitHelp(Display *display) {
  char *libdir = Preference_GetPathName(HALVEX_LIBDIR_DEFAULT, "libdir");
  help.directory = std::string(libdir ? libdir : HALVEX_LIBDIR_DEFAULT) + "/help";
  free(libdir);
  if (help.directory.size() > GUIHELP_MAX_URL) help.directory.resize(GUIHELP_MAX_URL);
  help.display = display;
}

const char *GX_HelpDirectory(void) { return help.directory.c_str(); }

void GX_RegisterHelp(Widget widget, const char *helpId) {
  // Inserted at the front: GX_HelpForWidget stops at the first match, so a later registration of
  // the same widget wins.
  help.registry.insert(help.registry.begin(), {widget, helpId ? helpId : ""});
}

void GX_HelpForWidget(Widget widget) {
  for (const HelpEntry &e : help.registry) {
    if (e.widget == widget) {
      GuiHost_HelpFor(e.id.c_str());
      return;
    }
  }
  Msg_Post(MSG_ERROR, "msg.gui.nohelp", "No help available for this item.\n");
}

// The built-in page is only the default of the preference, so an id missing from the table still
// works when "tag.<id>" names a page. For instance "power" gives console.html#power in the help
// directory.
void GuiHost_HelpFor(const char *helpId) {
  const char *id = helpId ? helpId : "";
  const char *builtIn = "";
  for (const HelpPage &page : kHelpPages) {
    if (strcmp(page.id, id) == 0) builtIn = page.page;
  }
  char key[300];
  snprintf(key, sizeof key, "tag.%.280s", id);
  char *page = Preference_GetString(builtIn, key);
  // A page name that climbs out of the help directory is no page of ours.
  if (!page || !*page || strstr(page, "..")) {
    Msg_Post(MSG_ERROR, "msg.gui.nohelp", "Cannot find help for id `%s'.\n", id);
    free(page);
    return;
  }
  char url[GUIHELP_MAX_URL + 1];
  snprintf(url, sizeof url, "file:%s/%s", help.directory.c_str(), page);
  free(page);
  GuiHost_GoToURL(url);
}

void GuiHost_GoToURL(const char *url) {
  if (!url) return;
  char *browser = Preference_GetString("netscape %s", "webBrowser");
  std::string browserTemplate = browser ? browser : "";
  free(browser);
  if (browserTemplate.empty()) return;
  // Lives until the return, so the X connection and any browser started from here run as the real
  // user.
  RealUser realUser;
  // Only the first eight characters count, so a template with further options after the name also
  // takes the remote-control path.
  if (browserTemplate.compare(0, 8, "netscape") != 0) {
    Log_Message("GuiHost_GoToURL: starting the browser for %s\n", url);
    Hostinfo_Execute(GX_BrowserCommand(browserTemplate, url).c_str(), false);
    return;
  }
  int result = MOZILLA_NO_WINDOW;
  // A connection of its own: the wait for the browser's answer reads X events, and the
  // toolkit's events must not be among them.
  Display *control = help.display ? XOpenDisplay(DisplayString(help.display)) : nullptr;
  if (control) {
    std::string open = "openURL(" + std::string(url) + ", halvex-window, raise)";
    const char *commands[] = {open.c_str(), nullptr};
    result = Mozilla_RemoteCommand(control, 0, commands);
    XCloseDisplay(control);
    // The next call opens a new connection, so the virtual root is searched again instead of being
    // taken from this one.
    help.vrootScreen = -1;
  }
  if (result == MOZILLA_DONE) return;
  // MOZILLA_NO_WINDOW is the one negative code: no running browser is an ordinary case, and its
  // pending texts are dropped. A positive code is reported before a new browser is started.
  if (result > 0) {
    Msg_Post(MSG_ERROR, "msg.gx_main.netscape", "Failure controlling running netscape.\nStarting a new netscape.\n");
  } else {
    Msg_Reset(false);
  }
  if (GX_FindInPath("netscape")) {
    Hostinfo_Execute(GX_BrowserCommand("netscape %s", url).c_str(), false);
  } else {
    NoNetscape();
  }
}

void GX_OpenURLEntry(int id) {
  char *url = Url_Get(id, true);
  if (!url) Panic("No address for entry %d of the URL table\n", id);
  GuiHost_GoToURL(url);
  free(url);
}

void GX_ProductInfo(Widget, XtPointer, XtPointer) { GX_OpenURLEntry(kProductsURL); }

void GX_TechSupport(Widget, XtPointer, XtPointer) { GX_OpenURLEntry(kSupportURL); }

// "-raise" and "-noraise" are not sent; they set how the commands after them are sent. The first
// command that fails ends the list.
int Mozilla_RemoteCommand(Display *d, Window window, const char *const *commands) {
  // Atoms belong to a connection's server; interned again for each connection.
  {
    help.version = XInternAtom(d, "_MOZILLA_VERSION", False);
    help.lock = XInternAtom(d, "_MOZILLA_LOCK", False);
    help.command = XInternAtom(d, "_MOZILLA_COMMAND", False);
    help.response = XInternAtom(d, "_MOZILLA_RESPONSE", False);
  }
  bool ok;
  if (window) {
    if (PropertyString(d, window, help.version, false, &ok).empty()) {
      Msg_Append("msg.mozilla.notnetscape", "window 0x%x is not a Netscape window.\n", (unsigned)window);
      return MOZILLA_FAILED;
    }
  } else {
    int found = FindWindow(d, &window);
    if (found != MOZILLA_DONE) return found;
  }
  // Must precede the first command: an answer that arrived before the events were selected would
  // go unnoticed, and SendOne would wait out its time limit.
  XSelectInput(d, window, PropertyChangeMask | StructureNotifyMask);
  if (!Lock(d, window)) return MOZILLA_FAILED;
  bool raise = true;
  int result = MOZILLA_DONE;
  for (int i = 0; commands && commands[i] && result == MOZILLA_DONE; i++) {
    if (strcmp(commands[i], "-raise") == 0) {
      raise = true;
    } else if (strcmp(commands[i], "-noraise") == 0) {
      raise = false;
    } else {
      result = SendOne(d, window, commands[i], raise);
    }
  }
  // A destroyed window has no lock left to remove, and touching it would only raise an X error.
  if (result == MOZILLA_GONE) return result;
  int unlocked = Unlock(d, window);
  return unlocked != MOZILLA_DONE ? unlocked : result;
}
