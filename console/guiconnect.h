// GuiConnect: the login of the remote set-up.
//
// Owns the five values of a connection (user, host, port, password, virtual machine)
// while the connect loop runs, the connection dialog "getconnection" with its masked
// password field, the login through the daemon, the IPC peer "QEL" with its version
// check, and the answer to the display program's request for the same data. Every
// value is our own copy: the password's is zeroed whenever it is replaced or dropped.
#pragma once

#include <cstddef>
#include <cstdint>

// What a target "[[user@]host:]vm" names: malloc'd copies or NULL. *user is only set
// from the target itself; the login-name default is the caller's. Returns TRUE when a
// virtual machine is named (or no target was given).
struct GuiTarget {
  char *user;
  char *host;
  char *vm;
  bool hostWithoutUser;  // a ':' was present, so the user defaults to the login name
};
bool GuiMain_ParseTarget(const char *target, GuiTarget *out);
void GuiMain_FreeTarget(GuiTarget *target);

// TRUE when a value may go into a daemon command line (no CR or LF).
bool GuiMain_IsLineSafe(const char *text);

// The port text of the dialog: empty means 902; else one decimal number in 1..65535.
bool GuiMain_ParseDialogPort(const char *text, int32_t *port);

// The password field's edit: the range start..end of the typed password is replaced by
// count bytes of text. FALSE (and a message posted at the next poll pass) for text that
// is not 8-bit, which is then not taken.
bool GX_PasswordEdit(size_t start, size_t end, const char *text, size_t count, unsigned long format);
// The password as typed so far (for the tests).
const char *GX_PasswordText(void);

bool GuiMain_Connect(void);
bool GX_ConnectDialog(char **user, char **host, int32_t *port, char **password, char **vm);

// Handler of message 411: only the display program's own peer is answered.
void GuiMain_GetConnectionInfo(char **user, char **host, char **password, char **vm,
                               int32_t *port);

// Adds the console's catalog bindings (called before the catalog is registered).
void GuiConsole_AddBinders(void);
