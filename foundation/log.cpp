// Log: one file of whole lines per process.
#include "foundation/log.h"
#include "foundation/slavewalk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "foundation/file.h"
#include "foundation/hostinfo.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/preference.h"
#include "foundation/util.h"

namespace {

constexpr const char *kTag = "F(575)";
// Every message is formatted into this many bytes; longer ones are cut.
constexpr size_t kMessageSize = 1024;
// Nothing we format is this long or starts with 0x01: such a text came from memory that
// is not a log message, and is not worth writing.
constexpr size_t kSuspiciousLength = 4096;
constexpr size_t kNameSize = 4096;
constexpr size_t kCopyPiece = 16384;
constexpr size_t kStampSize = 64;
constexpr const char *kBuildKeyword = "$Name: build-896 $";

struct LogState {
  int fd = -1;
  char *fileName = nullptr;
  bool initialized = false;
  bool enabled = true;
  bool append = false;
  bool timeStamp = true;
  bool midLine = false;
  bool threadName = true;
  std::string threadPrefix = "|";
  char *directory = nullptr;
  char stamp[kStampSize] = "";
  size_t stampLength = 0;
  time_t stampSecond = -1;
};
LogState logState;

const char *LogDefaultThreadName(void) { return ""; }
bool LogDefaultQelConnected(void) { return false; }
char *LogDefaultConfigGetPathName(const char *) { return nullptr; }
char *LogDefaultConfigGetString(const char *defaultValue, const char *) {
  return defaultValue ? strdup(defaultValue) : nullptr;
}
void LogDefaultSetLogFileParam(const char *) {}
// The module walk's own barrier, which answers TRUE by itself while no QEL process is
// there to meet.
void LogDefaultBarrierFirst(const char *walkName) { BarrierFirst(walkName); }
bool LogDefaultBarrierLast(const char *walkName) { return BarrierLast(walkName); }

constexpr LogHooks kDefaultHooks = {
    LogDefaultThreadName,      LogDefaultQelConnected, LogDefaultConfigGetPathName, LogDefaultConfigGetString,
    LogDefaultSetLogFileParam, LogDefaultBarrierFirst, LogDefaultBarrierLast,
};
LogHooks logHooks = kDefaultHooks;

void LogWrite(const char *text, size_t length);

// The time stamp of this second; formatted once per second, since turning the clock
// into local time costs more than writing the line.
size_t LogStamp(void) {
  time_t now = time(nullptr);
  if (now != logState.stampSecond) {
    struct tm local;
    logState.stampLength =
        localtime_r(&now, &local) ? strftime(logState.stamp, sizeof logState.stamp, "%b %d %H:%M:%S: ", &local) : 0;
    logState.stampSecond = now;
  }
  return logState.stampLength;
}

void LogWriteText(const char *text) { LogWrite(text, strlen(text)); }

void LogWrite(const char *text, size_t length) {
  if (!logState.enabled || logState.fd < 0) return;
  if (length > kSuspiciousLength || (length > 0 && text[0] == '\x01')) {
    LogWriteText("Suspicious log message\n");
    return;
  }
  if (length == 0) return;
  if (!logState.midLine && (logState.timeStamp || logState.threadName)) {
    struct iovec pieces[3];
    int count = 0;
    if (logState.timeStamp) {
      size_t stampLength = LogStamp();
      if (stampLength > 0) pieces[count++] = {logState.stamp, stampLength};
    }
    if (logState.threadName) {
      pieces[count++] = {const_cast<char *>(logState.threadPrefix.data()), logState.threadPrefix.size()};
    }
    pieces[count++] = {const_cast<char *>(text), length};
    // One gathered write, so that a line of another process never lands inside ours.
    ssize_t ignored = writev(logState.fd, pieces, count);
    (void)ignored;
  } else {
    ssize_t ignored = write(logState.fd, text, length);
    (void)ignored;
  }
  logState.midLine = text[length - 1] != '\n';
}

// Before the process ends: the pending messages go to the log and to standard error,
// so that nobody is left with a bare exit status (the log may not even be open yet).
void LogFlushPendingForExit(void) {
  const char *pending = Msg_GetMessages();
  Log_Message("%s", pending);
  fputs(pending, stderr);
  Msg_Reset(false);
}

bool LogPref(bool defaultValue, const char *key) { return Preference_GetBool(defaultValue, key); }

void LogSetOptions(bool logging, bool append) {
  logState.enabled = logging;
  logState.append = append;
  logState.timeStamp = LogPref(true, "log.timeStamp");
  logState.threadName = LogPref(true, "log.threadName");
}

char *LogGetFileName(const char *explicitName, const char *configKey, const char *suffix) {
  if (explicitName) return strdup(explicitName);
  if (configKey) {
    char *value = logHooks.qelConnected() ? logHooks.configGetPathName(configKey)
                                          : Preference_GetPathName(nullptr, configKey);
    if (value) return value;
  }
  char *directory = logState.directory ? strdup(logState.directory) : Hostinfo_GetTmpDir(true);
  if (!directory) Panic("Cannot get temporary directory for log file.\n");
  char pattern[kNameSize];
  Util_SafeSnprintf(pattern, sizeof pattern, "%s%s%s-$USER-$PID.log", directory, "/halvex", suffix ? suffix : "");
  free(directory);
  char *name = Util_ExpandString(pattern);
  if (!name) {
    LogFlushPendingForExit();
    Panic("Cannot get log file name.\n");
  }
  return name;
}

// Opens for appending without following a link, then checks that the name still is
// the file we opened: a name swapped under us in a shared directory is refused.
int LogOpenFile(const char *name) {
  // Read access too: a switch across file systems copies the old content out of it.
  int fd = open(name, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat byName;
  if (fd < 0) {
    int saved = errno;
    if (saved == ELOOP && lstat(name, &byName) == 0 && S_ISLNK(byName.st_mode)) {
      Msg_Append("msg.log.openIsLink", "Log file '%s' is a symbolic link.\n", name);
    } else {
      Msg_Append("msg.log.openFailed", "Can't open/create log file '%s': %s\n", name, strerror(saved));
    }
    return -1;
  }
  struct stat byFd;
  if (fstat(fd, &byFd) != 0) {
    Msg_Append("msg.log.openFstatFailed", "Can't fstat file %s: '%s'\n", name, strerror(errno));
  } else if (lstat(name, &byName) != 0) {
    Msg_Append("msg.log.openLstatFailed", "Can't stat file %s: '%s'\n", name, strerror(errno));
  } else if (S_ISLNK(byName.st_mode)) {
    Msg_Append("msg.log.openIsLink", "Log file '%s' is a symbolic link.\n", name);
  } else if (byFd.st_dev != byName.st_dev || byFd.st_ino != byName.st_ino) {
    Msg_Append("msg.log.openChanged", "Log file '%s' has changed.\n", name);
  } else if (!S_ISREG(byFd.st_mode) || byFd.st_nlink != 1 || byFd.st_uid != geteuid()) {
    // The default name lies in a shared directory and is easy to guess: a file planted
    // there by someone else (to read our lines), a second name of one of our own files
    // (which a first open would truncate) or a FIFO (which would stall every write) is
    // not our log.
    Msg_Append("msg.log.openNotOwn", "Log file '%s' is not a plain file of this user.\n", name);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// Whether two descriptors are one file (a name switched to another name of the file
// already open): then there is nothing to copy and nothing to remove.
bool LogSameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool LogCopyFile(int newFd, int oldFd, const char *newName) {
  if (!logState.append && ftruncate(newFd, 0) != 0) {
    Msg_Append("msg.log.copyFtruncateFailed", "Cannot truncate log file '%s': %s\n", newName, strerror(errno));
    return false;
  }
  if (lseek(oldFd, 0, SEEK_SET) < 0) {
    Msg_Append("msg.log.copyLseekFailed", "Cannot seek to start of file '%s': %s\n", logState.fileName,
               strerror(errno));
    return false;
  }
  char piece[kCopyPiece];
  for (;;) {
    ssize_t n = read(oldFd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Msg_Append("msg.log.copyReadFailed", "Read error copying data from '%s': %s\n", logState.fileName,
                 strerror(errno));
      return false;
    }
    if (n == 0) return true;
    if (FileIO_Write(newFd, piece, (size_t)n, nullptr) != FILEIO_SUCCESS) {
      Msg_Append("msg.log.copyWriteFailed", "Write error copying data to '%s': %s\n", newName, strerror(errno));
      return false;
    }
  }
}

void LogWriteHeader(void) {
  char build[32];
  static_assert(sizeof build > sizeof "$Name: build-896 $");
  Util_ParseNameKeyword(kBuildKeyword, build);
  Log_Message("Log for Halvex Remote Console pid=%d version=%s build=%s option=%s\n", (int)getpid(), "unreleased",
              build, "Release.e.x.p");
}

void LogTakeName(char *newName) {
  free(logState.fileName);
  logState.fileName = newName;
  logHooks.setLogFileParam(newName);
}

// newName becomes the log's. removeOld: in, remove the old file after the switch; out,
// still to be removed (the removal failed).
bool LogSwitchFile(char *newName, bool moveOld, bool *removeOld) {
  if (!logState.enabled) {
    free(newName);
    return true;
  }
  if (logState.fileName && strcmp(newName, logState.fileName) == 0) {
    LogTakeName(newName);
    return true;
  }
  if (moveOld && !logState.append && logState.fileName && rename(logState.fileName, newName) == 0) {
    LogTakeName(newName);
    return true;
  }
  int newFd = LogOpenFile(newName);
  if (newFd >= 0) {
    if (logState.fd < 0) {
      if (moveOld && !logState.append && ftruncate(newFd, 0) != 0) {
        Log_Message("Cannot truncate log file '%s': %s\n", newName, strerror(errno));
      }
      logState.fd = newFd;
      logState.midLine = false;
      LogWriteHeader();
      LogTakeName(newName);
      return true;
    }
    if (LogSameFile(newFd, logState.fd)) {
      close(newFd);
      LogTakeName(newName);
      return true;
    }
    bool copied = true;
    if (moveOld) {
      copied = LogCopyFile(newFd, logState.fd, newName);
      if (!copied) {
        close(newFd);
        if (unlink(newName) != 0) {
          Msg_Append("msg.log.switchUnlinkFailed", "Failed to remove log file '%s': %s\n", newName,
                     strerror(errno));
        }
      } else {
        *removeOld = true;
      }
    }
    // The descriptor number stays: whoever holds it keeps writing into the log.
    if (copied && dup3(newFd, logState.fd, O_CLOEXEC) < 0) {
      Msg_Append("msg.log.openFailed", "Can't open/create log file '%s': %s\n", newName, strerror(errno));
      close(newFd);
      copied = false;
    }
    if (copied) {
      close(newFd);
      if (*removeOld) {
        if (unlink(logState.fileName) != 0) {
          Log_Message("Failed to unlink log file '%s': %s\n", logState.fileName, strerror(errno));
        } else {
          *removeOld = false;
        }
      }
      LogTakeName(newName);
      return true;
    }
  }
  Msg_Append("msg.log.switchFailed",
             "Unable to open log file '%s'.\nCheck your configuration to make sure that the path specified\n"
             "for the log file is legal and valid, and that you have write\nprivileges in this directory.\n",
             newName);
  if (logState.fileName) {
    Msg_Append("msg.log.switchFailedHasOldFile", "The current log file is still '%s'.\n", logState.fileName);
  }
  free(newName);
  return false;
}

}  // namespace

void Log_Init(const char *explicitName, const char *configKey, const char *suffix) {
  Log_SetThreadName(logHooks.ownThreadName());
  LogSetOptions(LogPref(true, "logging"), LogPref(false, "log.append"));
  if (!explicitName && !configKey) {
    logState.initialized = true;
    return;
  }
  char *name = LogGetFileName(explicitName, configKey, suffix);
  bool removeOld = false;
  if (!LogSwitchFile(name, explicitName == nullptr, &removeOld)) {
    Msg_Append("msg.log.initFailed", "Unable to proceed without a log file.\n");
    LogFlushPendingForExit();
    Util_ExitProcess(1);
  }
  logState.initialized = true;
}

void Log_Exit(void) { logState.initialized = false; }

// Both kinds write only while logging is on; off, the text is not even formatted.
void Log_MessageV(const char *format, va_list args) {
  if (!logState.enabled) return;
  char text[kMessageSize];
  if (vsnprintf(text, sizeof text, format, args) < 0) return;
  LogWrite(text, strnlen(text, sizeof text));
}

void Log_Message(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Log_MessageV(format, args);
  va_end(args);
}

void Log_Warning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Log_MessageV(format, args);
  va_end(args);
}

void Log_SetThreadName(const char *name) {
  logState.threadPrefix = name ? name : "";
  logState.threadPrefix += '|';
}

void Log_SetDirectory(const char *dir) {
  free(logState.directory);
  logState.directory = dir ? strdup(dir) : nullptr;
}

const char *Log_GetFileName(void) { return logState.fileName; }

int Log_GetFd(void) { return logState.fd; }

void Log_SwitchFile(const char *name, bool removeOld) {
  char *copy = strdup(name);
  if (!copy || !LogSwitchFile(copy, false, &removeOld)) {
    LogFlushPendingForExit();
    PANIC_BUG(kTag, 6910);
  }
}

bool LogSlaveSwitchFileStart(void) {
  logHooks.barrierFirst("Log");
  return logHooks.barrierLast("Log");
}

void LogUpdateState(bool logging, bool append) { LogSetOptions(logging, append); }

void Log_SetHooks(const LogHooks *hooks) {
  logHooks = kDefaultHooks;
  if (!hooks) return;
  if (hooks->ownThreadName) logHooks.ownThreadName = hooks->ownThreadName;
  if (hooks->qelConnected) logHooks.qelConnected = hooks->qelConnected;
  if (hooks->configGetPathName) logHooks.configGetPathName = hooks->configGetPathName;
  if (hooks->configGetString) logHooks.configGetString = hooks->configGetString;
  if (hooks->setLogFileParam) logHooks.setLogFileParam = hooks->setLogFileParam;
  if (hooks->barrierFirst) logHooks.barrierFirst = hooks->barrierFirst;
  if (hooks->barrierLast) logHooks.barrierLast = hooks->barrierLast;
}

const LogHooks *Log_GetHooks(void) { return &logHooks; }
