// Login client of the authentication daemon.
#include "ipc/ostrakine.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/dictionary.h"
#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "foundation/util.h"
#include "ipc/ipc.h"
#include "ipc/ipcstart.h"
#include "ipc/qelfer.h"

namespace {

// Logs in to a halvex-authd daemon, over TCP when the parameters name a host and otherwise over a
// socket pair to a daemon started here, and turns the connection into an IPC stream.
// OstrakineLogin opens it, checks the banner and sends the credentials; OstrakineConnectGlobal or
// Ostrakine_ConnectSocket then sends its request and, after "200 Connect ", passes the socket to
// IPC or to the caller. An OstrakineStatus carries the descriptor, the daemon's pid and the error
// of one exchange, while OstrakineConnectParams can outlive it. Module-wide state holds the
// time-out override and the cached daemon path.
constexpr int kPathSize = 4095;
constexpr int kGlobalReplySize = 1024;
constexpr int kMsgVersion = 3;
constexpr int kMsgFarewell = 4;
// How long a started daemon may take to end once it has handed the connection on.
constexpr int kReapChecks = 300;
// Together with kReapChecks this bounds the wait at 300 times 10000 microseconds, about 3 seconds,
// during which OstrakineReapChild blocks its caller.
constexpr int kReapIntervalUS = 10000;

// Indexed by the negated error code, so the order is fixed: code -4 finds entry 4, "Permission
// denied".
constexpr const char *kErrorTexts[] = {
    "Success",
    "Out of memory",
    "Network failure",
    "Invalid arguments",
    "Permission denied",
    "Not connected",
    "Version mismatch",
    "Timeout",
    "Invalid operation for virtual machine's current state",
    "Could not exec halvex-authd",
    "No such property",
    "No such virtual machine",
    "Already connected",
    "Connection lost",
    "Unexpected response from halvex-authd",
    "Protocol error",
    "Virtual machine requires user input to continue",
};
constexpr int kNumErrors = sizeof kErrorTexts / sizeof kErrorTexts[0];
static_assert(kNumErrors == 17, "codes 0 to -16");

constexpr const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Process-wide state. The struct owns daemonPath, which has a meaning only while daemonPathKnown
// is set. A timeoutOverrideMs of 0 leaves the decision to the preference.
struct OstrakineModule {
  int32_t timeoutOverrideMs = 0;
  bool daemonPathKnown = false;
  char *daemonPath = nullptr;
  bool daemonPathFromPreference = false;
};
OstrakineModule ostrakine;

// Zeroes memory in a way the compiler may not drop.
void OstrakineWipe(void *p, size_t n) {
  if (!p) return;
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n--) *v++ = 0;
}

// Wipes before the free, because freed heap memory keeps its bytes. The length comes from strlen,
// so the secret must end with NUL.
void OstrakineFreeSecret(char *s) {
  if (!s) return;
  OstrakineWipe(s, strlen(s));
  free(s);
}

// The monotonic clock keeps deadlines right when the system time is changed.
int64_t OstrakineNowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t OstrakineDeadline() { return OstrakineNowMs() + Ostrakine_GetTimeoutMs(); }

// The first vsnprintf only measures, and it uses up its va_list, hence the copy; args is left for
// the second call, which writes. Null, on a format error or lack of memory, ends up in the status
// as no detail text.
char *OstrakineFormatV(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return nullptr;
  char *text = static_cast<char *>(malloc((size_t)n + 1));
  if (text) vsnprintf(text, (size_t)n + 1, format, args);
  return text;
}

// Sets the code and the detail text (format NULL: none).
void OstrakineStatusSet(OstrakineStatus *status, OstrakineError code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Unlike OstrakineStatusFail this leaves the socket and the daemon alone. The old text is freed
// before the new one is formatted, so no argument may point into status->errorText.
void OstrakineStatusSet(OstrakineStatus *status, OstrakineError code, const char *format, ...) {
  free(status->errorText);
  status->errorText = nullptr;
  status->error = code;
  if (format) {
    va_list args;
    va_start(args, format);
    status->errorText = OstrakineFormatV(format, args);
    va_end(args);
  }
}

// Polls with WNOHANG so that a daemon that hangs cannot hold us for good. A pid of 0 means that
// there is nothing to collect, as after a TCP login. ECHILD counts as ended, because the child has
// then been collected elsewhere. The pid is cleared even after giving up, so a second call returns
// at once.
void OstrakineReapChild(OstrakineStatus *status) {
  if (status->daemonPid <= 0) return;
  bool ended = false;
  for (int i = 0; i < kReapChecks && !ended; i++) {
    int wstatus;
    pid_t r = waitpid(status->daemonPid, &wstatus, WNOHANG);
    ended = r == status->daemonPid || (r < 0 && errno == ECHILD);
    if (!ended) usleep(kReapIntervalUS);
  }
  if (!ended) {
    Log_Message("Ostrakine: child halvex-authd process %d did not terminate\n", (int)status->daemonPid);
  }
  status->daemonPid = 0;
}

void OstrakineStatusFail(OstrakineStatus *status, OstrakineError code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Ends the whole exchange. The socket is closed before the wait for the daemon: a daemon still
// reading from it then sees end of file and can exit, where the other order could use up the full
// wait. As in OstrakineStatusSet, no argument may point into the old error text.
void OstrakineStatusFail(OstrakineStatus *status, OstrakineError code, const char *format, ...) {
  if (status->fd >= 0) {
    close(status->fd);
    status->fd = -1;
  }
  OstrakineReapChild(status);
  free(status->errorText);
  status->errorText = nullptr;
  status->error = code;
  if (format) {
    va_list args;
    va_start(args, format);
    status->errorText = OstrakineFormatV(format, args);
    va_end(args);
  }
}

// The caller frees the result. A time-out without detail reads "Timeout"; with a detail the two
// are joined, as in "Network failure: Can't find TCP protocol".
char *OstrakineFullText(OstrakineError code, const char *detail) {
  const char *base = Ostrakine_ErrorText(code);
  if (!detail) return strdup(base);
  return Util_Asprintf(nullptr, "%1$s: %2$s", base, detail);
}

bool OstrakineHasLineBreak(const char *s) { return s && strpbrk(s, "\r\n") != nullptr; }

// Waits until fd is ready for events or the deadline passes. FALSE on time-out.
bool OstrakineWait(int fd, short events, int64_t deadline) {
  for (;;) {
    // Worked out anew on each round, so that signals interrupting poll cannot stretch the total
    // wait.
    int64_t left = deadline - OstrakineNowMs();
    if (left <= 0) return false;
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, left > INT32_MAX ? INT32_MAX : (int)left);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

// --- Sending and reading ---

bool OstrakineSendCommand(OstrakineStatus *status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool OstrakineSendCommand(OstrakineStatus *status, const char *format, ...) {
  if (status->fd < 0) {
    OstrakineStatusSet(status, OSTRAKINE_ERR_NOT_CONNECTED, nullptr);
    return false;
  }
  // vsnprintf may fill OSTRAKINE_COMMAND_SIZE bytes, so an accepted n is at most one less. The CR
  // then replaces the NUL at line[n] and the LF follows it, both inside the array.
  char line[OSTRAKINE_COMMAND_SIZE + 2];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, OSTRAKINE_COMMAND_SIZE, format, args);
  va_end(args);
  if (n < 0 || n >= OSTRAKINE_COMMAND_SIZE) {
    // The values come from the user: refuse them instead of sending half a command.
    OstrakineWipe(line, sizeof line);
    OstrakineStatusFail(status, OSTRAKINE_ERR_INVALID_ARGS, "Command too long for halvex-authd");
    return false;
  }
  line[n] = '\r';
  line[n + 1] = '\n';
  ssize_t written;
  do {
    // MSG_NOSIGNAL makes a closed peer show up as an error here and not as SIGPIPE.
    written = send(status->fd, line, (size_t)n + 2, MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  // The line may hold the scrambled password.
  OstrakineWipe(line, sizeof line);
  // A partial send counts as a lost connection too. OstrakineStatusFail closes the socket, so no
  // later command can be appended to half of this one.
  if (written != n + 2) {
    OstrakineStatusFail(status, OSTRAKINE_ERR_CONNECTION_LOST, "Connection terminated by server");
    return false;
  }
  OstrakineStatusSet(status, OSTRAKINE_SUCCESS, nullptr);
  return true;
}

// One line without its CR LF. Bytes are read one at a time: after "200 Connect " the
// same stream carries IPC, which must stay in the socket for the IPC layer.
bool OstrakineReadLine(OstrakineStatus *status, char *line, int64_t deadline) {
  int n = 0;
  for (;;) {
    if (!OstrakineWait(status->fd, POLLIN, deadline)) {
      OstrakineStatusFail(status, OSTRAKINE_ERR_TIMEOUT, nullptr);
      return false;
    }
    char c;
    ssize_t r = read(status->fd, &c, 1);
    // EAGAIN goes back to the wait, which still ends at the same deadline.
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) {
      OstrakineStatusFail(status, OSTRAKINE_ERR_CONNECTION_LOST, "Connection terminated by server");
      return false;
    }
    if (c == '\n') break;
    // Tested before the store, so the array takes at most OSTRAKINE_LINE_SIZE - 2 bytes, the CR
    // among them.
    if (n >= OSTRAKINE_LINE_SIZE - 2) {
      // With the line feed still to come this line is at least 1024 bytes.
      OstrakineStatusFail(status, OSTRAKINE_ERR_PROTOCOL,
                          "Buffer overrun while reading from network connection");
      return false;
    }
    line[n++] = c;
  }
  // A line that ends with a bare LF is refused. The test for 0 comes first to keep line[n - 1]
  // inside the array.
  if (n == 0 || line[n - 1] != '\r') {
    OstrakineStatusFail(status, OSTRAKINE_ERR_PROTOCOL, "Malformed response from server");
    return false;
  }
  line[n - 1] = '\0';
  return true;
}

// Stops at the first byte that is not a digit, so on a short line the NUL ends the test before it
// can read further.
bool OstrakineIsNumbered(const char *line) {
  return isdigit((unsigned char)line[0]) && isdigit((unsigned char)line[1]) &&
         isdigit((unsigned char)line[2]);
}

// The reply code, 0 on failure. The lines are joined with "\n" into buffer. The whole
// reply must arrive within timeoutMs (the reply bound unless given).
int OstrakineReadReply(OstrakineStatus *status, char *buffer, size_t size, int32_t timeoutMs = 0) {
  if (status->fd < 0) {
    OstrakineStatusSet(status, OSTRAKINE_ERR_NOT_CONNECTED, nullptr);
    return 0;
  }
  // One deadline covers all lines, so a daemon that sends a line now and then cannot extend it.
  int64_t deadline = timeoutMs > 0 ? OstrakineNowMs() + timeoutMs : OstrakineDeadline();
  char line[OSTRAKINE_LINE_SIZE];
  size_t used = 0;
  bool overflowed = false;
  int code = 0;
  buffer[0] = '\0';
  // The first line must be numbered. Later ones are numbered or begin with four spaces, and a
  // number followed by a space ends the reply. For example "230-Welcome", "    more" and "230
  // Done" give 230 and three joined lines. Only the first line sets the code; later numbers are
  // not compared with it.
  for (int lines = 0;; lines++) {
    if (lines >= OSTRAKINE_MAX_REPLY_LINES) {
      OstrakineStatusFail(status, OSTRAKINE_ERR_PROTOCOL, "Response from halvex-authd is too long");
      return 0;
    }
    if (!OstrakineReadLine(status, line, deadline)) return 0;
    size_t len = strlen(line);
    bool numbered = len >= 4 && OstrakineIsNumbered(line);
    bool wellFormed;
    if (len < 4) {
      wellFormed = false;
    } else if (lines == 0 || numbered) {
      wellFormed = numbered && (line[3] == ' ' || line[3] == '-');
    } else {
      wellFormed = strncmp(line, "    ", 4) == 0;
    }
    if (!wellFormed) {
      OstrakineStatusFail(status, OSTRAKINE_ERR_PROTOCOL, "Badly formed response from halvex-authd");
      return 0;
    }
    // "331 " gives 3 * 100 + 3 * 10 + 1 = 331.
    if (lines == 0) code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (code == 0) {
      // 0 is how this reader says that a reply failed, with the status set; a daemon's
      // "000" would otherwise look like such a failure with no status and an open socket.
      OstrakineStatusFail(status, OSTRAKINE_ERR_PROTOCOL, "Badly formed response from halvex-authd");
      return 0;
    }

    // Counts the joining line feed from the second line on; the further 1 in the test below is the
    // NUL. With a size of 10, two lines of 4 bytes just fit: 4 + (4 + 1) + 1 = 10.
    size_t need = len + (lines ? 1 : 0);
    if (!overflowed && used + need + 1 <= size) {
      if (lines) buffer[used++] = '\n';
      memcpy(buffer + used, line, len + 1);
      used += len;
    } else {
      if (!overflowed) Log_Message("Ostrakine: buffer overflow, discarding the rest of the data\n");
      // Stays set for the rest of the reply, so that a short later line cannot follow a gap in the
      // text. The lines are still read, which leaves the socket at the end of the reply.
      overflowed = true;
      Log_Message("discarded: %s\n", line);
    }
    if (numbered && line[3] == ' ') break;
  }
  return code;
}

// Both comparisons are on prefixes, so text after the version in the banner does not matter.
bool OstrakineCheckBanner(OstrakineStatus *status, const char *banner) {
  if (strncmp(banner, OSTRAKINE_BANNER, OSTRAKINE_BANNER_LENGTH) == 0 &&
      strncmp(banner + OSTRAKINE_BANNER_LENGTH, OSTRAKINE_DAEMON_VERSION,
              strlen(OSTRAKINE_DAEMON_VERSION)) == 0) {
    return true;
  }
  OstrakineStatusFail(status, OSTRAKINE_ERR_VERSION,
                      "halvex-authd version does not match client(%2$s): %1$s", banner,
                      OSTRAKINE_DAEMON_VERSION);
  return false;
}

// The daemon speaks first, so this has to run before a command is sent; otherwise the banner would
// be taken for the reply to that command.
bool OstrakineReadBanner(OstrakineStatus *status) {
  char reply[OSTRAKINE_REPLY_SIZE];
  if (OstrakineReadReply(status, reply, sizeof reply) == 0) {
    if (status->fd < 0 && status->error == OSTRAKINE_SUCCESS) {
      OstrakineStatusSet(status, OSTRAKINE_ERR_NETWORK,
                         "Could not establish a TCP connection to the server");
    }
    return false;
  }
  return OstrakineCheckBanner(status, reply);
}

// --- TCP ---

int OstrakineTCPConnect(OstrakineStatus *status, const char *host, int32_t port) {
  // The result is a connected, blocking descriptor, or -1 with the failure in status. The
  // descriptor is not stored in status yet, so the error paths below must close it themselves.
  struct protoent *proto = getprotobyname("tcp");
  if (!proto) {
    OstrakineStatusFail(status, OSTRAKINE_ERR_NETWORK, "Can't find TCP protocol");
    return -1;
  }
  int protocol = proto->p_proto;
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  int gai = getaddrinfo(host, nullptr, &hints, &found);
  if (gai != 0 || !found) {
    OstrakineStatusFail(status, OSTRAKINE_ERR_NETWORK, "Can't get network entry for server: %1$s",
                        gai_strerror(gai ? gai : EAI_NONAME));
    return -1;
  }
  struct sockaddr_in address;
  // The hints ask for AF_INET alone, so ai_addr is a sockaddr_in and the copy has the right size.
  // Only the first address found is tried.
  memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  address.sin_port = htons((uint16_t)port);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) {
    OstrakineStatusFail(status, OSTRAKINE_ERR_NETWORK, "Can't open socket: %1$s", strerror(errno));
    return -1;
  }
  // Counted from here, so the bound covers the connect and not the name lookup above.
  int64_t deadline = OstrakineDeadline();
  int r = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
  int err = r == 0 ? 0 : errno;
  // A non-blocking connect usually answers EINPROGRESS. The socket becomes writable once the
  // attempt has succeeded or failed, and SO_ERROR then tells which, 0 meaning success. A connect
  // that completes at once skips the wait.
  if (err == EINPROGRESS) {
    if (!OstrakineWait(fd, POLLOUT, deadline)) {
      close(fd);
      OstrakineStatusFail(status, OSTRAKINE_ERR_TIMEOUT, nullptr);
      return -1;
    }
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err != 0) {
    close(fd);
    OstrakineStatusFail(status, OSTRAKINE_ERR_NETWORK, "Can't connect to server: %1$s", strerror(err));
    return -1;
  }
  // The exchanges are blocking reads bounded by poll; IPC makes it non-blocking later.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Refuses bad input before anything is opened. Without the range test the 16-bit cast in
// OstrakineTCPConnect would turn port 65536 into 0.
bool OstrakineOpenTCP(OstrakineConnectParams *params, OstrakineStatus *status) {
  if (!params->user) {
    OstrakineStatusFail(status, OSTRAKINE_ERR_INVALID_ARGS, "Must specify a username and password");
    return false;
  }
  if (params->port < 1 || params->port > 65535) {
    OstrakineStatusFail(status, OSTRAKINE_ERR_INVALID_ARGS, "Invalid port number %d (1-65535)",
                        (int)params->port);
    return false;
  }
  status->fd = OstrakineTCPConnect(status, params->host, params->port);
  if (status->fd < 0) return false;
  return OstrakineReadBanner(status);
}

// --- The local daemon ---

bool OstrakineIsExecutableFile(const char *path) {
  // access tests the real ids, AT_EACCESS the effective ones. Both must pass, so in a set-id
  // process the raised ids alone are not enough.
  return access(path, X_OK) == 0 && faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

// Searches once and caches the result: the preference, then the installed configuration file, then
// the default. A preference that is not executable is dropped here; paths from the other two
// sources are tested only in OstrakineSpawnDaemon. The returned string belongs to the module, and
// Ostrakine_ResetDaemonPath invalidates it.
const char *OstrakineDaemonPath(bool *fromPreference) {
  if (!ostrakine.daemonPathKnown) {
    char *path = Preference_GetString(nullptr, OSTRAKINE_DAEMON_PATH_KEY);
    bool fromPref = false;
    if (path && (strlen(path) >= (size_t)kPathSize || !OstrakineIsExecutableFile(path))) {
      free(path);
      path = nullptr;
    }
    if (path) fromPref = true;
    if (!path) {
      const HostinfoSeams *seams = Hostinfo_GetSeams();
      const char *config = seams && seams->installedConfigPath ? seams->installedConfigPath
                                                              : "/etc/halvex/config";
      // Opened only to learn whether the file can be read; Dictionary_Load gets the name, not this
      // descriptor.
      int fd = open(config, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        Log_Message("Could not open %s\n", config);
      } else {
        close(fd);
        Dictionary *dict = Dictionary_Create();
        if (dict) {
          Dictionary_Load(dict, config, DICT_SOURCE_FILE);
          char *value = Dictionary_GetString(dict, nullptr, "%s", OSTRAKINE_DAEMON_PATH_KEY);
          if (value && *value && strlen(value) < (size_t)kPathSize) {
            path = value;
          } else {
            free(value);
          }
          Dictionary_Free(dict);
        }
      }
    }
    if (!path) path = strdup(OSTRAKINE_DEFAULT_DAEMON_PATH);
    ostrakine.daemonPath = path;
    // Cached beside the path, because each later start has to know again whether to lower its
    // privileges.
    ostrakine.daemonPathFromPreference = fromPref;
    ostrakine.daemonPathKnown = true;
  }
  *fromPreference = ostrakine.daemonPathFromPreference;
  return ostrakine.daemonPath ? ostrakine.daemonPath : OSTRAKINE_DEFAULT_DAEMON_PATH;
}

// Gives the daemon one end of a socket pair as its stdin and stdout, and keeps the other end and
// the pid in status. A failed exec is not reported here: the child just exits, and
// OstrakineReadBanner then finds the connection closed.
bool OstrakineSpawnDaemon(OstrakineStatus *status, const char *path, bool fromPreference,
                          char *const argv[]) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    OstrakineStatusFail(status, OSTRAKINE_ERR_EXEC_AUTHD, "Socketpair() call failed");
    return false;
  }
  if (!OstrakineIsExecutableFile(path)) {
    close(sv[0]);
    close(sv[1]);
    OstrakineStatusFail(status, OSTRAKINE_ERR_EXEC_AUTHD, "%1$s does not exist or is not executable",
                        path);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    OstrakineStatusFail(status, OSTRAKINE_ERR_EXEC_AUTHD, "Could not fork()");
    return false;
  }
  if (pid == 0) {
    if (dup2(sv[1], 0) < 0 || dup2(sv[1], 1) < 0) _exit(1);
    Hostinfo_ResetProcessState();
    close(2);
    if (fromPreference) {
      // A path that a preference names is never run with raised privileges.
      if (setegid(getgid()) != 0 || seteuid(getuid()) != 0) _exit(1);
    }
    execv(path, argv);
    _exit(1);
  }
  // Needed for end of file: while this copy was open, a read would go on waiting after the daemon
  // had ended.
  close(sv[1]);
  status->fd = sv[0];
  status->daemonPid = pid;
  return true;
}

// With a user the daemon gets only its name as argument, without one also its path and "-n". The
// path is copied because argv takes non-const strings; it can be freed after the fork, since the
// child has its own memory.
bool OstrakineStartLocalDaemon(OstrakineConnectParams *params, OstrakineStatus *status) {
  bool fromPreference = false;
  const char *path = OstrakineDaemonPath(&fromPreference);
  char name[] = "halvex-authd";
  char noUser[] = "-n";
  char *pathCopy = strdup(path);
  if (!pathCopy) {
    OstrakineStatusFail(status, OSTRAKINE_ERR_NOMEM, nullptr);
    return false;
  }
  char *withUser[] = {name, nullptr};
  char *withoutUser[] = {name, pathCopy, noUser, nullptr};
  bool ok = OstrakineSpawnDaemon(status, path, fromPreference, params->user ? withUser : withoutUser);
  free(pathCopy);
  return ok && OstrakineReadBanner(status);
}

// --- Login ---

bool OstrakineLogin(OstrakineConnectParams *params, OstrakineStatus *status) {
  // Writing to a closed connection must give an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // A host selects TCP, no host the local daemon. A login without a user ends after the banner,
  // which only the local route reaches, because OstrakineOpenTCP refuses a missing user.
  bool opened = params->host ? OstrakineOpenTCP(params, status)
                             : OstrakineStartLocalDaemon(params, status);
  if (!opened || status->fd < 0) return false;
  if (!params->user) return true;

  char reply[OSTRAKINE_REPLY_SIZE];
  if (!OstrakineSendCommand(status, "USER %s", params->user)) return false;
  int code = OstrakineReadReply(status, reply, sizeof reply);
  // 331 asks for the password. A daemon that answers USER with 230 at once never gets one.
  if (code == 331) {
    if (!OstrakineSendCommand(status, "XPAS %s",
                              params->scrambledPassword ? params->scrambledPassword : "")) {
      return false;
    }
    code = OstrakineReadReply(status, reply, sizeof reply);
  }
  // OstrakineReadReply has then already set the error and closed the socket; going on would
  // replace that error with a less exact one.
  if (code == 0) return false;
  if (code == 230) return true;
  if (code == 530) {
    OstrakineStatusFail(status, OSTRAKINE_ERR_PERMISSION, "Login (username/password) incorrect");
  } else {
    OstrakineStatusFail(status, OSTRAKINE_ERR_UNEXPECTED_RESPONSE, "%s", reply);
  }
  return false;
}

// The socket pair to a local daemon is AF_UNIX and gives false, so OstrakineSetNoDelay does not
// try a TCP option on it.
bool OstrakineIsTCP(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 &&
         (domain == AF_INET || domain == AF_INET6);
}

// From here on the socket carries IPC messages: small requests that must not wait for
// Nagle's algorithm.
void OstrakineSetNoDelay(int fd) {
  if (!OstrakineIsTCP(fd)) return;
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    Log_Message("Ostrakine: could not set TCP_NODELAY: %s\n", strerror(errno));
  }
}

// Turns every three bytes into four characters and fills up a short last group with "=". The
// single byte 0x41 gives v = 0x410000, whose first two groups of six bits are both 16, so the text
// is "QQ==", and outLength is (1 + 2) / 3 * 4 = 4. The caller frees the text.
char *OstrakineBase64(const uint8_t *data, size_t length) {
  size_t outLength = (length + 2) / 3 * 4;
  char *out = static_cast<char *>(malloc(outLength + 1));
  if (!out) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t v = (uint32_t)data[i] << 16;
    if (i + 1 < length) v |= (uint32_t)data[i + 1] << 8;
    if (i + 2 < length) v |= data[i + 2];
    out[o++] = kBase64[(v >> 18) & 63];
    out[o++] = kBase64[(v >> 12) & 63];
    out[o++] = i + 1 < length ? kBase64[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < length ? kBase64[v & 63] : '=';
  }
  out[o] = '\0';
  return out;
}

// isascii is needed beside isalpha because a locale may count other bytes as letters. The exact
// length matters to Ostrakine_GetScrambleKey, which copies a fixed number of bytes.
bool OstrakineValidKey(const char *key) {
  if (!key || strlen(key) != (size_t)OSTRAKINE_SCRAMBLE_KEY_LENGTH) return false;
  for (const char *p = key; *p; p++) {
    if (!isascii((unsigned char)*p) || !isalpha((unsigned char)*p)) return false;
  }
  return true;
}

// --- GLOBAL ---

void OstrakineLostConnection(IPCThread *thread, void *data, bool unexpected) {
  auto *params = static_cast<OstrakineConnectParams *>(data);
  if (unexpected) Log_Message("Lost connection to %s\n", IPC_GetThreadName(thread));
  // Cleared before the callbacks run, so that they already see the parameters as not connected.
  params->globalThread = nullptr;
  // cb->next is read after the function returns, so a callback must not free the parameters or its
  // own entry.
  for (OstrakineLostCallback *cb = params->lostCallbacks; cb; cb = cb->next) {
    cb->fn(thread, params, unexpected);
  }
}

// Keeps a copy, so the caller may free its text afterwards. The old text is freed first, so
// params->errorText itself must not be passed in.
void OstrakineParamsSetError(OstrakineConnectParams *params, OstrakineError code, const char *text) {
  free(params->errorText);
  params->error = code;
  params->errorText = text ? strdup(text) : nullptr;
}

// Logs in, sends GLOBAL with the given type and declares the socket as a peer kept in
// params->globalThread. One peer at a time: a second connect is refused while the first is set.
// The exchange runs on a temporary status whose error is copied to params on failure.
bool OstrakineConnectGlobal(OstrakineConnectParams *params, const char *type) {
  if (params->globalThread) {
    OstrakineParamsSetError(params, OSTRAKINE_ERR_ALREADY_CONNECTED, nullptr);
    return false;
  }
  OstrakineStatus *status = Ostrakine_StatusNew();
  if (!status) {
    OstrakineParamsSetError(params, OSTRAKINE_ERR_NOMEM, nullptr);
    return false;
  }
  bool ok = false;
  char reply[kGlobalReplySize];
  if (OstrakineLogin(params, status) && OstrakineSendCommand(status, "GLOBAL %s", type)) {
    int code = OstrakineReadReply(status, reply, sizeof reply);
    if (code == 550) {
      OstrakineStatusFail(status, OSTRAKINE_ERR_PERMISSION, "%s", reply);
    } else if (code == 200 && strncmp(reply, "200 Connect ", 12) == 0) {
      OstrakineReapChild(status);
      OstrakineSetNoDelay(status->fd);
      IPCConnection connection = IPC_MakeConnection(status->fd);
      IPCThreadDesc desc;
      IPC_InitThreadDesc(&desc, "kolbrandt", IPC_THREAD_SERVER, IPC_ROLE_SERVER, &connection);
      IPCThread *thread = IPC_DeclareThread(&desc, false);
      if (!thread) Panic("Unable to declare the \"%s\" thread.\n", "kolbrandt");
      status->fd = -1;  // IPC owns it now
      // Installed before the version exchange, so that a loss during it clears globalThread
      // through OstrakineLostConnection.
      IPC_SetCloseCallback(thread, OstrakineLostConnection, params);
      params->globalThread = thread;
      IPCThreadRef ref(&thread);
      int32_t version = 0;
      QELferStatus sent = QELfer_Send(kMsgVersion, thread, &version);
      // thread is tested again because the peer can be gone after the exchange. Errors from here
      // on use OstrakineStatusSet, as the socket is no longer ours to close.
      if (!thread || sent != QELFER_OK) {
        OstrakineStatusSet(status, OSTRAKINE_ERR_CONNECTION_LOST, nullptr);
      } else if (version != IPC_PROTOCOL_VERSION) {
        Log_Message("Error: This Halvex Ostrakine API uses a different protocol  version than that "
                    "of the Halvex Server you are connecting to (version %d vs %d).\n",
                    IPC_PROTOCOL_VERSION, (int)version);
        QELfer_Send(kMsgFarewell, thread);
        Ostrakine_Disconnect(params);
        OstrakineStatusSet(status, OSTRAKINE_ERR_VERSION,
                           "the halvex server version does not match this client");
      } else {
        ok = true;
      }
    } else if (code != 0) {
      OstrakineStatusFail(status, OSTRAKINE_ERR_UNEXPECTED_RESPONSE, "%s", reply);
    }
  }
  // Serves all failed steps above, which leave their error in status. It has to run before the
  // status and its text are freed.
  if (!ok) OstrakineParamsSetError(params, status->error, status->errorText);
  Ostrakine_StatusFree(status);
  return ok;
}

// Set by the timer callback below and watched by the loop in Ostrakine_Poll.
bool ostrakinePollDone;
void OstrakinePollTimer(void *) { ostrakinePollDone = true; }

}  // namespace

const char *Ostrakine_ErrorText(int32_t code) {
  // Valid codes run from 0 down to -16. Anything else stops here, which keeps the index inside the
  // table.
  if (code > 0 || code <= -kNumErrors) return "Unknown error";
  return kErrorTexts[-code];
}

// Empty strings count as missing: without a host the local daemon is started, and without a user
// the login stops after the banner. The password is kept only in its scrambled form. Null is
// returned when a copy or the scrambling fails.
OstrakineConnectParams *Ostrakine_ConnectParamsNew(const char *host, int32_t port, const char *user,
                                                   const char *password) {
  // calloc leaves the pointers null, so that Ostrakine_ConnectParamsFree can take a half-built
  // object.
  auto *params = static_cast<OstrakineConnectParams *>(calloc(1, sizeof(OstrakineConnectParams)));
  if (!params) return nullptr;
  // 0 means "not given"; a negative port is kept so that the connect refuses it rather
  // than quietly reaching another service.
  params->port = port == 0 ? OSTRAKINE_DEFAULT_PORT : port;
  bool ok = true;
  if (host && *host) ok = ok && (params->host = strdup(host)) != nullptr;
  if (user && *user) ok = ok && (params->user = strdup(user)) != nullptr;
  if (password && *password) ok = ok && (params->scrambledPassword = Ostrakine_ScramblePassword(password));
  if (!ok) {
    Ostrakine_ConnectParamsFree(params);
    return nullptr;
  }
  return params;
}

void Ostrakine_ConnectParamsFree(OstrakineConnectParams *params) {
  if (!params) return;
  // Has to come before the frees, because OstrakineLostConnection and the registered callbacks
  // work on params.
  if (params->globalThread) Ostrakine_Disconnect(params);
  // A peer that is still set must lose its callback, or IPC could later call
  // OstrakineLostConnection with freed parameters.
  if (params->globalThread) IPC_SetCloseCallback(params->globalThread, nullptr, nullptr);
  free(params->host);
  free(params->user);
  OstrakineFreeSecret(params->scrambledPassword);
  free(params->errorText);
  while (params->lostCallbacks) {
    OstrakineLostCallback *next = params->lostCallbacks->next;
    free(params->lostCallbacks);
    params->lostCallbacks = next;
  }
  free(params);
}

OstrakineStatus *Ostrakine_StatusNew(void) {
  auto *status = static_cast<OstrakineStatus *>(malloc(sizeof(OstrakineStatus)));
  if (!status) return nullptr;
  *status = OstrakineStatus{-1, OSTRAKINE_SUCCESS, nullptr, 0};
  return status;
}

// Neither closes status->fd nor waits for the daemon. A descriptor obtained through
// Ostrakine_ConnectSocket therefore survives this call, and closing it is up to its holder.
void Ostrakine_StatusFree(OstrakineStatus *status) {
  if (!status) return;
  free(status->errorText);
  free(status);
}

int Ostrakine_StatusGetFd(const OstrakineStatus *status) { return status->fd; }

// *text is a new string that the caller frees; pass null when only the code is wanted.
OstrakineError Ostrakine_StatusGetError(const OstrakineStatus *status, char **text) {
  if (text) *text = OstrakineFullText(status->error, status->errorText);
  return status->error;
}

// The caller frees *text here too. Ostrakine_CheckConnected replaces the stored error, so read it
// before that call.
OstrakineError Ostrakine_ParamsGetError(const OstrakineConnectParams *params, char **text) {
  if (text) *text = OstrakineFullText(params->error, params->errorText);
  return params->error;
}

// The returned descriptor also stays in status->fd, so both name the same socket and it must be
// closed only once. Argument errors use OstrakineStatusSet and leave a connection already held by
// status open; once the login has begun, a failure closes the socket.
int Ostrakine_ConnectSocket(OstrakineConnectParams *params, OstrakineStatus *status,
                            const char *configPath, const char *socketName, bool start) {
  if (!configPath || !*configPath) {
    OstrakineStatusSet(status, OSTRAKINE_ERR_INVALID_ARGS, "Must specify a config pathname");
    return -1;
  }
  if (!socketName || !*socketName) {
    OstrakineStatusSet(status, OSTRAKINE_ERR_INVALID_ARGS, "Must specify a socket name");
    return -1;
  }
  if (status->fd >= 0) {
    OstrakineStatusSet(status, OSTRAKINE_ERR_ALREADY_CONNECTED, nullptr);
    return -1;
  }
  // A line break in a value would end our command early and let the rest be read as a
  // command of its own; refuse before anything is sent.
  const char *broken = OstrakineHasLineBreak(params->user)   ? "user name"
                       : OstrakineHasLineBreak(configPath) ? "configuration path"
                       : OstrakineHasLineBreak(socketName) ? "socket name"
                                                           : nullptr;
  if (broken) {
    OstrakineStatusSet(status, OSTRAKINE_ERR_INVALID_ARGS, "The %s must not contain CR, LF or NUL",
                       broken);
    return -1;
  }
  if (!OstrakineLogin(params, status)) return -1;
  if (!OstrakineSendCommand(status, start ? "CONNECT %s %s" : "CONNECT_NOSTART %s %s", configPath,
                            socketName)) {
    return -1;
  }
  char reply[OSTRAKINE_REPLY_SIZE];
  // This reply has a time-out of its own, separate from the one that bounds the login replies.
  int code = OstrakineReadReply(status, reply, sizeof reply, Ostrakine_GetConnectTimeoutMs());
  if (code == 0) return -1;
  if (code == 550) {
    OstrakineStatusFail(status, OSTRAKINE_ERR_PERMISSION, "%s", reply);
    return -1;
  }
  if (code == 551) {
    OstrakineStatusFail(status, OSTRAKINE_ERR_NO_SUCH_VM, "%s", reply);
    return -1;
  }
  // The code alone is not enough: the 12 bytes "200 Connect " must match, and any other 200 is
  // reported as unexpected.
  if (code == 200 && strncmp(reply, "200 Connect ", 12) == 0) {
    // Collected here because Ostrakine_StatusFree would not do it, and the ended daemon would stay
    // behind as a zombie.
    OstrakineReapChild(status);
    OstrakineSetNoDelay(status->fd);
    return status->fd;
  }
  OstrakineStatusFail(status, OSTRAKINE_ERR_UNEXPECTED_RESPONSE, "%s", reply);
  return -1;
}

const char *Ostrakine_GetVersion(void) { return OSTRAKINE_CLIENT_VERSION; }

// key needs room for the letters and the NUL. The two preferences are checked separately, so a bad
// key is replaced without touching a good addend, and the other way round. If even the copy of the
// default fails, the constant itself is used.
void Ostrakine_GetScrambleKey(char key[OSTRAKINE_SCRAMBLE_KEY_LENGTH + 1], uint8_t *addend) {
  char *configured = Preference_GetString(OSTRAKINE_SCRAMBLE_KEY_DEFAULT, OSTRAKINE_SCRAMBLE_KEY_PREF);
  if (!OstrakineValidKey(configured)) {
    Log_Message("Ostrakine: %s must be %d ASCII letters; using the built-in key\n",
                OSTRAKINE_SCRAMBLE_KEY_PREF, OSTRAKINE_SCRAMBLE_KEY_LENGTH);
    free(configured);
    configured = strdup(OSTRAKINE_SCRAMBLE_KEY_DEFAULT);
  }
  memcpy(key, configured ? configured : OSTRAKINE_SCRAMBLE_KEY_DEFAULT, OSTRAKINE_SCRAMBLE_KEY_LENGTH);
  key[OSTRAKINE_SCRAMBLE_KEY_LENGTH] = '\0';
  free(configured);
  int32_t a = Preference_GetLong(OSTRAKINE_SCRAMBLE_ADDEND_DEFAULT, OSTRAKINE_SCRAMBLE_ADDEND_PREF);
  if (a < 0 || a > 255) {
    Log_Message("Ostrakine: %s must be 0-255; using the built-in addend\n", OSTRAKINE_SCRAMBLE_ADDEND_PREF);
    a = OSTRAKINE_SCRAMBLE_ADDEND_DEFAULT;
  }
  *addend = (uint8_t)a;
}

// Pads the password with zero bytes to a multiple of three, combines it with key and addend and
// returns Base64, which after this padding needs no "=". Eight characters become 9 bytes and 12
// characters of text. Null stands for an empty password as well as for lack of memory; the caller
// frees the text.
char *Ostrakine_ScramblePassword(const char *password) {
  if (!password || !*password) return nullptr;
  size_t length = strlen(password);
  size_t padded = (length + 2) / 3 * 3;
  uint8_t *buffer = static_cast<uint8_t *>(calloc(padded, 1));
  if (!buffer) return nullptr;
  memcpy(buffer, password, length);
  char key[OSTRAKINE_SCRAMBLE_KEY_LENGTH + 1];
  uint8_t addend;
  Ostrakine_GetScrambleKey(key, &addend);
  for (size_t i = 0; i < padded; i++) {
    // The sum is cut to eight bits: a key letter "A" (65) and an addend of 200 give 265 - 256 = 9,
    // which turns the password byte "p" (112) into 121. The key starts again after its last
    // letter, and the padding bytes are changed as well.
    buffer[i] ^= (uint8_t)((uint8_t)key[i % OSTRAKINE_SCRAMBLE_KEY_LENGTH] + addend);
  }
  char *text = OstrakineBase64(buffer, padded);
  // Both the combined bytes and the key are wiped before their memory is given up.
  OstrakineWipe(buffer, padded);
  OstrakineWipe(key, sizeof key);
  free(buffer);
  return text;
}

// Zero or less removes the override. It acts on Ostrakine_GetTimeoutMs alone, not on the time-out
// for the CONNECT reply.
void Ostrakine_SetTimeoutMs(int32_t ms) { ostrakine.timeoutOverrideMs = ms > 0 ? ms : 0; }

// Asked anew for each deadline, so a changed override or preference takes effect with the next
// wait. A preference of zero or less gives the default.
int32_t Ostrakine_GetTimeoutMs(void) {
  if (ostrakine.timeoutOverrideMs > 0) return ostrakine.timeoutOverrideMs;
  int32_t ms = Preference_GetLong(OSTRAKINE_TIMEOUT_DEFAULT_MS, OSTRAKINE_TIMEOUT_PREF);
  return ms > 0 ? ms : OSTRAKINE_TIMEOUT_DEFAULT_MS;
}

int32_t Ostrakine_GetConnectTimeoutMs(void) {
  int32_t ms = Preference_GetLong(OSTRAKINE_CONNECT_TIMEOUT_DEFAULT_MS, OSTRAKINE_CONNECT_TIMEOUT_PREF);
  return ms > 0 ? ms : OSTRAKINE_CONNECT_TIMEOUT_DEFAULT_MS;
}

// Makes the next OstrakineDaemonPath search again, for instance after the preference has changed.
void Ostrakine_ResetDaemonPath(void) {
  free(ostrakine.daemonPath);
  ostrakine.daemonPath = nullptr;
  ostrakine.daemonPathKnown = false;
  ostrakine.daemonPathFromPreference = false;
}

// Sets up IPC only for a process without a thread of its own, so a program that already runs IPC
// keeps its declaration.
bool Ostrakine_Init(void) {
  if (!IPC_MyThread()) {
    Poll_Init();
    IPC_Init();
    IPCThreadDesc desc;
    IPC_InitThreadDesc(&desc, "Ostrakine", IPC_THREAD_CONTROL, IPC_ROLE_CONTROL, nullptr);
    IPC_DeclareSelf(&desc);
    QELfer_Init();
    Preference_Init();
  }
  return true;
}

bool Ostrakine_ConnectServer(OstrakineConnectParams *params) {
  return OstrakineConnectGlobal(params, "server");
}

bool Ostrakine_ConnectQel(OstrakineConnectParams *params) { return OstrakineConnectGlobal(params, "qel"); }

// globalThread can still be set while its peer is already closed, hence both tests.
bool Ostrakine_IsConnected(const OstrakineConnectParams *params) {
  return params->globalThread && !IPC_IsThreadClosed(params->globalThread);
}

// Changes the stored error in both cases: to not connected, or to success, which drops an earlier
// error text.
bool Ostrakine_CheckConnected(OstrakineConnectParams *params) {
  if (!Ostrakine_IsConnected(params)) {
    OstrakineParamsSetError(params, OSTRAKINE_ERR_NOT_CONNECTED, nullptr);
    return false;
  }
  OstrakineParamsSetError(params, OSTRAKINE_SUCCESS, nullptr);
  return true;
}

void Ostrakine_Disconnect(OstrakineConnectParams *params) {
  if (!Ostrakine_IsConnected(params)) return;
  IPCThread *thread = params->globalThread;
  IPCThreadRef ref(&thread);
  QELfer_Send(kMsgFarewell, thread);
  // The farewell can itself lose the peer, so the pointer and the connection are tested again.
  // globalThread is not cleared here; OstrakineLostConnection does that.
  if (thread && Ostrakine_IsConnected(params)) IPC_Disconnect(thread);
}

// Appends at the tail, so callbacks run in the order of registration, and a function added twice
// runs twice. Ostrakine_ConnectParamsFree frees the entries.
bool Ostrakine_AddLostConnectionCallback(OstrakineConnectParams *params, OstrakineLostConnectionFn fn) {
  auto *cb = static_cast<OstrakineLostCallback *>(malloc(sizeof(OstrakineLostCallback)));
  if (!cb) return false;
  cb->next = nullptr;
  cb->fn = fn;
  OstrakineLostCallback **tail = &params->lostCallbacks;
  while (*tail) tail = &(*tail)->next;
  *tail = cb;
  return true;
}

// Runs the poll loop until the timer sets the flag, so that pending events get a turn and the call
// still returns. The flag has to be cleared first, since the previous call left it set.
void Ostrakine_Poll(void) {
  ostrakinePollDone = false;
  Poll_Callback(POLL_CS_MAIN, 0, OstrakinePollTimer, nullptr, POLL_REALTIME, 1, 0);
  Poll_Loop(true, &ostrakinePollDone, POLL_CLASS_MAIN);
}
