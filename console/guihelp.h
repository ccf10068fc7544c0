// GuiHelp: help pages and the web-browser launcher.
//
// Owns the help directory ("<libdir>/help", our own pages), the registry of widgets
// with a help id, and the remote control of an already running Netscape-protocol
// browser over its window properties. The browser command is the user's own preference
// "webBrowser" (never a value the server sends); the URL always reaches the shell as
// one quoted word and the template is never used as a format.
#pragma once

#include <X11/Intrinsic.h>

#include <string>

constexpr size_t GUIHELP_MAX_URL = 999;

void GX_InitHelp(Display *display);
const char *GX_HelpDirectory(void);
void GX_RegisterHelp(Widget widget, const char *helpId);
void GX_HelpForWidget(Widget widget);
// Handlers of 366 and 365 as well.
void GuiHost_HelpFor(const char *helpId);
void GuiHost_GoToURL(const char *url);
// Opens entry id of the URL table (with its query parameters) in the browser. Every
// entry we ask for is in our own table, so one without an address is our own fault.
void GX_OpenURLEntry(int id);
// Help "Product Information" and "Technical Support".
void GX_ProductInfo(Widget, XtPointer, XtPointer);
void GX_TechSupport(Widget, XtPointer, XtPointer);

// The shell command that starts the browser: template with its first "%s" replaced by
// the quoted URL (the URL appended when there is none), run in the background.
std::string GX_BrowserCommand(const std::string &browserTemplate, const char *url);
// "'...'" with every quote closed, escaped and reopened.
std::string GX_ShellQuote(const char *word);
bool GX_FindInPath(const char *name);

// Result codes of Mozilla_RemoteCommand.
enum MozillaResult {
  MOZILLA_DONE = 0,
  MOZILLA_NO_WINDOW = -1,
  MOZILLA_MORE_INFO = 3,
  MOZILLA_GONE = 6,
  MOZILLA_FAILED = 7,
  MOZILLA_TIMEOUT = 8,
};
// Sends the commands (NULL-ended) to the browser window (0: search for one); error
// texts go to the pending user message. Each wait for an answer watches the X
// connection's descriptor and gives up after the preference "browser.timeout" (s).
int Mozilla_RemoteCommand(Display *display, Window window, const char *const *commands);
