// GuiWizard: the configuration wizard, a separate program the console starts to make a
// new configuration and whose "file:<path>" line it reads back.
//
// The wizard's path comes from the server's configuration ("wizard.fullPath"), so it is
// run as one program with fixed arguments (never through a shell), only in the local
// set-up, with standard input on /dev/null; its output is read through the poll loop to
// its end, bounded in size (GUIWIZARD_MAX_OUTPUT) and time (setting "wizard.timeoutMs"),
// and the child is always reaped.
#pragma once

#include <cstdint>

constexpr int GUIWIZARD_MAX_OUTPUT = 999;
constexpr const char *GUIWIZARD_TIMEOUT_KEY = "wizard.timeoutMs";
constexpr int32_t GUIWIZARD_TIMEOUT_DEFAULT_MS = 600000;

typedef void (*GuiWizardOpenFn)(const char *path);

// File "Wizard": runs the wizard named by the configuration for the QEL type.
void GuiHost_RunWizard(int32_t qelType);
// Runs the wizard at path and waits (in the poll loop) for its answer; a "file:" line with
// a path is handed to open. FALSE when it could not run or answered something else (the
// message is posted).
bool GuiWizard_Run(const char *path, int32_t qelType, GuiWizardOpenFn open);
// Handler of message 386: only the QEL process's own peer may ask.
void GuiHost_FileWizard(void);
