// Stand-in for the panic path until signals and panic land: prints the panic line the
// way the real path does, logs the text and ends the process with status 1.
#include "foundation/panic.h"

#include <cstdio>
#include <unistd.h>

#include "foundation/log.h"

void Panic_V(const char *format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  fprintf(stderr, "%s SLAVE PANIC: (%s) %s", "Halvex", "", text);
  Log_Warning("%s", text);
  fflush(stderr);
  _exit(1);
}

void Panic(const char *format, ...) {
  va_list a;
  va_start(a, format);
  Panic_V(format, a);
}
