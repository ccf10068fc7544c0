// Log: one log file per process, written in whole lines.
//
// Every line starts with the time stamp "%b %d %H:%M:%S: " and the thread prefix
// "<name>|" (both only at the start of a line, both settings). Log_Message and
// Log_Warning both write only while logging is on, and format into 1024 bytes.
#pragma once

#include <cstdarg>

void Log_Init(const char *explicitName, const char *configKey, const char *suffix);
void Log_Exit(void);

void Log_Message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Log_Warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Log_MessageV(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

void Log_SetThreadName(const char *name);
void Log_SetDirectory(const char *dir);
const char *Log_GetFileName(void);
int Log_GetFd(void);
void Log_SwitchFile(const char *name, bool removeOld);
