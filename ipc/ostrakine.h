// Ostrakine: the login client of the authentication daemon halvex-authd.
//
// Owns the connection parameters (host, port, user, scrambled password), the status of
// one connection attempt, the error codes 0 to -16 with their fixed texts, the daemon's
// CR LF line protocol (banner, USER, XPAS, CONNECT, GLOBAL), the password scramble with
// its key and addend, the start of a local daemon on a socket pair, and the GLOBAL
// connection to the server daemon itself. After "200 Connect " the socket belongs to
// the caller, who hands it to IPC.
//
// Every wait on the daemon is bounded (connect and each reply, the setting
// "ostrakine.timeoutMs"); a silent daemon gives -7. The plain password never leaves
// Ostrakine_ConnectParamsNew, and every buffer that held it or its scrambled form is
// zeroed before it is freed; the XPAS line is never logged.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct IPCThread;

enum OstrakineError : int32_t {
  OSTRAKINE_SUCCESS = 0,
  OSTRAKINE_ERR_NOMEM = -1,
  OSTRAKINE_ERR_NETWORK = -2,
  OSTRAKINE_ERR_INVALID_ARGS = -3,
  OSTRAKINE_ERR_PERMISSION = -4,
  OSTRAKINE_ERR_NOT_CONNECTED = -5,
  OSTRAKINE_ERR_VERSION = -6,
  OSTRAKINE_ERR_TIMEOUT = -7,
  OSTRAKINE_ERR_BAD_STATE = -8,
  OSTRAKINE_ERR_EXEC_AUTHD = -9,
  OSTRAKINE_ERR_NO_PROPERTY = -10,
  OSTRAKINE_ERR_NO_SUCH_VM = -11,
  OSTRAKINE_ERR_ALREADY_CONNECTED = -12,
  OSTRAKINE_ERR_CONNECTION_LOST = -13,
  OSTRAKINE_ERR_UNEXPECTED_RESPONSE = -14,
  OSTRAKINE_ERR_PROTOCOL = -15,
  OSTRAKINE_ERR_NEEDS_INPUT = -16,
};

constexpr int32_t OSTRAKINE_DEFAULT_PORT = 902;
constexpr const char *OSTRAKINE_BANNER = "220 Halvex Authentication Daemon Version ";
constexpr int OSTRAKINE_BANNER_LENGTH = 41;
constexpr const char *OSTRAKINE_DAEMON_VERSION = "0.06";
constexpr const char *OSTRAKINE_CLIENT_VERSION = "0.02";
constexpr const char *OSTRAKINE_DEFAULT_DAEMON_PATH = "/usr/sbin/halvex-authd";
constexpr const char *OSTRAKINE_DAEMON_PATH_KEY = "authd.fullpath";

// Protocol sizes.
constexpr int OSTRAKINE_COMMAND_SIZE = 1024;  // a command before its CR LF
constexpr int OSTRAKINE_LINE_SIZE = 1024;     // one reply line, line feed included
constexpr int OSTRAKINE_REPLY_SIZE = 4096;    // a joined reply kept for the caller
// A reply is cut (-15) after this many lines: a daemon that never sends the last line
// must not keep us reading for ever.
constexpr int OSTRAKINE_MAX_REPLY_LINES = 256;

// The scramble shared with the daemon. The preferences "ostrakine.scrambleKey" (8 ASCII
// letters) and "ostrakine.scrambleAddend" (0-255) replace these defaults; an unusable
// value is logged and the default kept.
constexpr const char *OSTRAKINE_SCRAMBLE_KEY_PREF = "ostrakine.scrambleKey";
constexpr const char *OSTRAKINE_SCRAMBLE_ADDEND_PREF = "ostrakine.scrambleAddend";
constexpr const char *OSTRAKINE_SCRAMBLE_KEY_DEFAULT = "Halvexus";
constexpr int32_t OSTRAKINE_SCRAMBLE_ADDEND_DEFAULT = 0x5d;
constexpr int OSTRAKINE_SCRAMBLE_KEY_LENGTH = 8;

// Bound on connect and on each reply: "ostrakine.timeoutMs", default 30 s.
constexpr const char *OSTRAKINE_TIMEOUT_PREF = "ostrakine.timeoutMs";
constexpr int32_t OSTRAKINE_TIMEOUT_DEFAULT_MS = 30000;
// The reply to CONNECT comes only once the server has started the virtual machine's
// process, which can take minutes on a loaded host: its own bound,
// "ostrakine.connectTimeoutMs", default 5 minutes.
constexpr const char *OSTRAKINE_CONNECT_TIMEOUT_PREF = "ostrakine.connectTimeoutMs";
constexpr int32_t OSTRAKINE_CONNECT_TIMEOUT_DEFAULT_MS = 300000;

typedef void (*OstrakineLostConnectionFn)(IPCThread *thread, struct OstrakineConnectParams *params,
                                          bool unexpected);

struct OstrakineLostCallback {
  OstrakineLostCallback *next;
  OstrakineLostConnectionFn fn;
};

struct OstrakineConnectParams {
  char *host;               // NULL: a local daemon
  char *user;               // NULL: none
  char *scrambledPassword;  // NULL: no password given
  int32_t port;             // 1-65535 is used; anything else is refused at connect time
  IPCThread *globalThread;  // the GLOBAL connection, NULL when none
  OstrakineError error;
  char *errorText;
  OstrakineLostCallback *lostCallbacks;  // in the order added
};

struct OstrakineStatus {
  int fd;
  OstrakineError error;
  char *errorText;
  pid_t daemonPid;  // a locally started daemon, 0 none
};

// Parameters. port 0 or less: 902 (a negative port is kept and refused when used).
// NULL only when memory runs out. password is scrambled at once and never stored.
OstrakineConnectParams *Ostrakine_ConnectParamsNew(const char *host, int32_t port, const char *user,
                                                   const char *password);
void Ostrakine_ConnectParamsFree(OstrakineConnectParams *params);

OstrakineStatus *Ostrakine_StatusNew(void);
// Frees the text and the record; never closes the socket (after a successful connect the
// caller owns it).
void Ostrakine_StatusFree(OstrakineStatus *status);
int Ostrakine_StatusGetFd(const OstrakineStatus *status);
// The code; *text (when given) gets a malloc'd copy of the full error text.
OstrakineError Ostrakine_StatusGetError(const OstrakineStatus *status, char **text);
OstrakineError Ostrakine_ParamsGetError(const OstrakineConnectParams *params, char **text);
// The fixed text of a code ("Unknown error" for any other value).
const char *Ostrakine_ErrorText(int32_t code);

// Logs in and asks to be connected to the virtual machine configPath with the socket
// name socketName ("ui", "mks"). Returns the descriptor, which now carries IPC, or -1
// with the status's code and text set.
int Ostrakine_ConnectSocket(OstrakineConnectParams *params, OstrakineStatus *status,
                            const char *configPath, const char *socketName, bool start);

const char *Ostrakine_GetVersion(void);

// The scramble: NUL-terminated Base64 of the password padded with zero bytes to a
// multiple of 3 and XORed with the key stream. NULL for an empty password or no memory.
char *Ostrakine_ScramblePassword(const char *password);
// The key and addend in force (key: 8 letters and a NUL).
void Ostrakine_GetScrambleKey(char key[OSTRAKINE_SCRAMBLE_KEY_LENGTH + 1], uint8_t *addend);

// Timeout of connect and of each reply in milliseconds; SetTimeoutMs(0) goes back to
// the setting.
void Ostrakine_SetTimeoutMs(int32_t ms);
int32_t Ostrakine_GetTimeoutMs(void);
// Bound on the reply to CONNECT, from its setting.
int32_t Ostrakine_GetConnectTimeoutMs(void);

// Forgets the remembered daemon path, so the next local start looks it up again.
void Ostrakine_ResetDaemonPath(void);

// GLOBAL connection to the server daemon (nothing in the system calls these).
bool Ostrakine_Init(void);
bool Ostrakine_ConnectServer(OstrakineConnectParams *params);
bool Ostrakine_ConnectQel(OstrakineConnectParams *params);
bool Ostrakine_IsConnected(const OstrakineConnectParams *params);
bool Ostrakine_CheckConnected(OstrakineConnectParams *params);
void Ostrakine_Disconnect(OstrakineConnectParams *params);
bool Ostrakine_AddLostConnectionCallback(OstrakineConnectParams *params, OstrakineLostConnectionFn fn);
void Ostrakine_Poll(void);
