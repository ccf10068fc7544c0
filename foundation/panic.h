// Panic: the end of a process whose own invariants broke.
//
// Only our own broken invariants end up here; input from a peer never does (a malformed
// message closes that peer instead). Every caller passes one of the three fixed forms
// with its source file's tag, the letter F and the file's number in parentheses
// ("F(581)"), so a log line names the place without a symbol table.
#pragma once

#include <cstdarg>

[[noreturn]] void Panic(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Panic_V(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

#define PANIC_NOT_IMPLEMENTED(tag) Panic("NOT_IMPLEMENTED %s:%d\n", (tag), __LINE__)
#define PANIC_PANIC(tag) Panic("PANIC %s:%d\n", (tag), __LINE__)
#define PANIC_BUG(tag, bugNr) Panic("BUG %s:%d bugNr=%d\n", (tag), __LINE__, (int)(bugNr))
