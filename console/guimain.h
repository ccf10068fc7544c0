// GuiMain: the entry of halvex-console.
//
// Owns the command line (GuiMainOptions), the options file, the version line and the
// usage text, and the start-up of both set-ups: the remote one (we log in ourselves and
// walk UIInitModules) and the local one ("-S": a QEL process started us with our peers
// on descriptors 130 and 131). Both end in the poll loop, never to return.
//
// The password of "-p" is copied and its text in the argument vector blanked before
// anything else looks at the vector; the copy is ours and is zeroed when it is replaced.
#pragma once

#include <cstdint>

struct GuiMainOptions {
  const char *programName;
  const char *logFile;
  const char *target;
  const char *user;
  const char *host;
  char *password;  // our own copy (never the argument vector's text), or NULL
  const char *vm;
  int32_t port;    // 0 when not given
  bool local;
  // The connection data of the last successful login (copies).
  char *keptUser;
  char *keptHost;
  char *keptPassword;
  char *keptVM;
  int32_t keptPort;
};

// Nested "-o" files end here: a file that names itself would recurse for ever.
constexpr int GUIMAIN_MAX_OPTIONS_FILE_DEPTH = 8;
constexpr int GUIMAIN_OPTIONS_LINE_SIZE = 2000;
constexpr int GUIMAIN_MAX_OPTIONS_WORDS = 98;

GuiMainOptions *GuiMain_Options(void);
[[noreturn]] void GuiMain_Main(int argc, char **argv);
void GuiMain_ParseOptions(int *argc, char **argv);
void GuiMain_ReadOptionsFile(const char *path, const char *programName);
[[noreturn]] void GuiMain_Usage(void);
void GuiMain_PrintVersion(void);
// The product version of the version line ("0.3.0 build-896").
const char *GuiMain_ProductVersion(void);
[[noreturn]] void GuiMain_Start(void);
bool GuiMain_IsRemote(void);
bool GuiMain_Init(void);
bool GuiMain_LateInit(void);
// The power-on table "Poll", "SigUI", "GuiHost": walked when the virtual machine powers
// on, torn down in reverse at power-off and at exit.
struct SlaveWalkEntry;
SlaveWalkEntry *GuiMain_PowerOnModules(void);
bool SigUI_Init(void);
void SigUI_Exit(void);

// Copies the password of every "-p" in the vector (the last one wins, as getopt's
// parse) and overwrites the vector's text with blanks of the same length. Exposed for
// the tests: the rest of the parse relies on it having run.
void GuiMain_TakePasswords(int argc, char **argv, GuiMainOptions *options);
// Zeroes and frees a secret string.
void GuiMain_FreeSecret(char *secret);
