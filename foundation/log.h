// Log: one log file per process, written in whole lines.
//
// Every line starts with the time stamp "%b %d %H:%M:%S: " and the thread prefix
// "<name>|" (both only at the start of a line, both settings). Log_Message and
// Log_Warning both write only while logging is on, and format into 1024 bytes.
//
// The module owns the log state: the descriptor (its number stays the same across
// switches), the current file name and the line settings. The file is opened with O_APPEND and
// every line goes out in one write, so two processes sharing a file (the display
// program appends to the console's log) interleave whole lines. A log name that is a
// symbolic link, or that changes between the open and the check, is refused.
#pragma once

#include <cstdarg>

// explicitName: used as it is (the "-L" name). Otherwise configKey names a path setting
// (the virtual machine's configuration while a QEL process is connected, else the
// preferences); unset, the default "<tmp>/halvex<suffix>-$USER-$PID.log" is used. Neither
// name nor key: the process logs nowhere. No usable file ends the process with status
// 1, after the reason has gone to the log and to standard error.
void Log_Init(const char *explicitName, const char *configKey, const char *suffix);
// Clears the initialized flag; the file stays open until the process ends.
void Log_Exit(void);

void Log_Message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Log_Warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Log_MessageV(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

// The thread prefix of every line becomes "<name>|".
void Log_SetThreadName(const char *name);
// Directory of the default file name; NULL clears it (the temporary directory then).
void Log_SetDirectory(const char *dir);
// The current file name (the log's own string, not a copy), or NULL.
const char *Log_GetFileName(void);
// The log descriptor, -1 while no file is open.
int Log_GetFd(void);
// Switches to name without moving the old content; removeOld removes the old file.
// Failure is fatal. Also the handler of message 661 (LogSlaveSwitchFile).
void Log_SwitchFile(const char *name, bool removeOld);

// Handler of message 660: meets every process of the virtual machine at the barrier
// "Log" so that they switch together; the barrier's answer.
bool LogSlaveSwitchFileStart(void);
// Handler of message 662: new logging and append settings from the QEL process; the
// line settings are read again.
void LogUpdateState(bool logging, bool append);

// What the log (and the file layer's message texts) need from the layers above the
// foundation, filled at their init: IPC the own thread name and whether a QEL process is
// connected, the catalog the configuration calls (asked only while a QEL process is
// connected), the URL table's "logFile" parameter and the barrier of the module walk
// that message 660 meets. A NULL slot keeps its default, which is the answer of a
// process without peers.
struct LogHooks {
  const char *(*ownThreadName)(void);  // own IPC thread name; default ""
  bool (*qelConnected)(void);          // an IPC peer of type 1 is known; default FALSE
  // Config_GetPathName (NULL, key) / Config_GetString (default, key): copies owned by
  // the caller. Defaults: NULL / a copy of the default.
  char *(*configGetPathName)(const char *key);
  char *(*configGetString)(const char *defaultValue, const char *key);
  // The URL parameter "logFile" follows the current file. Default: nothing.
  void (*setLogFileParam)(const char *name);
  // BarrierFirst / BarrierLast (walkName) of the module walk (messages 460, 461).
  // Defaults: the module walk's own, which answer TRUE while no QEL process is there.
  void (*barrierFirst)(const char *walkName);
  bool (*barrierLast)(const char *walkName);
};
// Copies the table; NULL restores every default.
void Log_SetHooks(const LogHooks *hooks);
// The hooks in force; every slot is set.
const LogHooks *Log_GetHooks(void);
