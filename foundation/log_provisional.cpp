// Stand-in for the log until its real module lands: same interface, lines on a file
// named by Log_Init or standard error. Removed when foundation/log.cpp arrives.
#include "foundation/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Descriptor 2 is standard error, so lines go there until Log_Init opens a named file.
int logFd = 2;
char *logName = nullptr;

void LogWriteLine(const char *format, va_list args) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (n < 0) return;
  // The return value of vsnprintf is the uncut length, so the buffer is measured instead: a
  // message of 2000 characters writes 1023 bytes.
  size_t len = strnlen(buf, sizeof buf);
  ssize_t ignored = write(logFd, buf, len);
  (void)ignored;
}
}  // namespace

// A null name or a failed open leaves the current descriptor and name in force, and the caller is
// not told.
void Log_Init(const char *explicitName, const char *, const char *) {
  if (!explicitName) return;
  int fd = open(explicitName, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  logFd = fd;
  // A pointer obtained earlier from Log_GetFileName dies here.
  free(logName);
  logName = strdup(explicitName);
}
void Log_Exit(void) {}
void Log_MessageV(const char *format, va_list args) { LogWriteLine(format, args); }
void Log_Message(const char *format, ...) {
  va_list a;
  va_start(a, format);
  LogWriteLine(format, a);
  va_end(a);
}
void Log_Warning(const char *format, ...) {
  va_list a;
  va_start(a, format);
  LogWriteLine(format, a);
  va_end(a);
}
void Log_SetThreadName(const char *) {}
void Log_SetDirectory(const char *) {}
const char *Log_GetFileName(void) { return logName; }
int Log_GetFd(void) { return logFd; }
void Log_SwitchFile(const char *name, bool) { Log_Init(name, nullptr, nullptr); }
