/*
 * Takes the console from its command line to an endless poll loop. GuiMain_Main gives up borrowed
 * ids, lets GuiMain_ParseOptions fill the one shared options record, possibly from an options file
 * parsed like a second command line, and hands over to GuiMain_Start. That picks the remote or the
 * local start, each of which sets up its services in a fixed order and then walks steps that
 * include GuiMain_Init and GuiMain_LateInit. Passwords must leave the argument vector before the
 * toolkit sees it, and the QEL thread must be known before GuiMain_Init registers with it.
 */
#include "console/guimain.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/guiconnect.h"
#include "console/guihost.h"
#include "console/guipower.h"
#include "ipc/ipcstart.h"
#include "ipc/appstate.h"
#include "console/guisuper.h"
#include "foundation/dlg.h"
#include "foundation/hostinfo.h"
#include "foundation/kurno.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "foundation/sig.h"
#include "foundation/slavewalk.h"
#include "foundation/util.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace {

constexpr const char *kProductName = "Halvex Remote Console";
constexpr const char *kBuildKeyword = "$Name: build-896 $";
constexpr const char *kVersionKeyword = "0.3.0 $Name: build-896 $";
// "+": options end at the first argument that is not one, so what follows the target
// stays in the vector.
constexpr const char *kOptionString = "+xXqCgGd L:S s:u:h:p:c:P:vo";
constexpr int kHUIRegister = 610;
constexpr int kHUIGetQELType = 621;
// The ids we ask the QEL process to keep us informed of, in the order it expects them.
constexpr int32_t kRegisterIds[] = {10, 9, 3, 5, 7, 8, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 17};

// Other code reaches this record through GuiMain_Options. Apart from the password, the text fields
// set by the parse point into the argument vector or an options file's words, so that text must
// outlive them.
GuiMainOptions options;
// Counts each options file entered and is not lowered again, so the eighth is still read and a
// ninth ends the program.
int optionsFileDepth;

const char *ProgramName(void) { return options.programName ? options.programName : "halvex-console"; }

// A "$Name: x $" keyword's content; the rest of the text is kept.
std::string ParseKeyword(const char *text) {
  // Sized for the whole input plus terminator, as the parsed text is expected to be no longer than
  // its source; the second resize cuts at the terminator. "0.3.0 $Name: build-896 $" becomes
  // "0.3.0 build-896".
  std::string out(strlen(text) + 1, '\0');
  Util_ParseNameKeyword(text, out.data());
  out.resize(strlen(out.c_str()));
  return out;
}

// The second conversion is there only to catch trailing text: "902" yields one conversion and
// passes, "902x" yields two and is refused. On refusal *port keeps its old value.
bool ParsePort(const char *text, int32_t *port) {
  int value = 0;
  char rest[2];
  if (sscanf(text, "%d%1s", &value, rest) != 1) return false;
  // Port 0 and negatives would silently become 902 further down; refuse them here.
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// Start-up steps of the remote set-up, in walking order. QELfer stands before GuiMain because
// GuiMain_Init sends through it; Preference has no init step because StartRemote has already run
// Preference_Init.
SlaveWalkEntry uiInitModules[] = {
    {"Preference", nullptr, Preference_Exit},
    {"Sig", Sig_Init, nullptr},
    {"QELfer", QELfer_Init, QELfer_Exit},
    {"Dlg", Dlg_Init, Dlg_Exit},
    {"GuiHost", GuiHost_Init, nullptr},
    {"GuiMain", GuiMain_Init, nullptr},
    {"GuiHostLate", GuiHost_LateInit, nullptr},
    {"GuiMainLate", GuiMain_LateInit, nullptr},
    {nullptr, nullptr, nullptr},
};

SlaveWalkEntry uiPowerOnModules[] = {
    {"Poll", nullptr, Poll_Exit},
    {"SigUI", SigUI_Init, SigUI_Exit},
    {"GuiHost", GuiHost_PowerOnInit, nullptr},
    {nullptr, nullptr, nullptr},
};

bool sigUIActive;

void DropSetUid(void) {
  // A set-uid install must not run the toolkit, the login or the peers with borrowed
  // rights; the saved id stays for the few opens that ask for it explicitly.
  if (getegid() != getgid() && setegid(getgid()) != 0) _exit(1);
  if (geteuid() != getuid() && seteuid(getuid()) != 0) _exit(1);
}

[[noreturn]] void StartRemote(void) {
  Poll_Init();
  IPC_Init();
  GuiConsole_AddBinders();
  IPCCatalog_SetProgram(IPCCATALOG_PROGRAM_CONSOLE);
  IPCCatalog_Init();
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, "UI", IPC_THREAD_CONSOLE, IPC_ROLE_REMOTE_UI, nullptr);
  if (!IPC_DeclareThread(&desc, true)) Panic("Cannot declare the own IPC thread \"UI\"\n");
  Preference_Init();
  Log_Init(nullptr, "log.uiFileName", "-console");
  // A missing user directory or a failed login makes GuiMain_Init return false, which ends the
  // program here with status 1.
  if (!Slave_WalkTable(uiInitModules, true, nullptr)) exit(1);
  Log_Message("Starting UI main loop.\n");
  for (;;) Poll_Loop(true, nullptr, POLL_CLASS_MAIN);
}

[[noreturn]] void StartLocal(void) {
  Slave_AddInitModule(false, "GuiHost", GuiHost_Init, nullptr);
  Slave_AddInitModule(false, "GuiMain", GuiMain_Init, nullptr);
  Slave_AddInitModule(false, "GuiHostLate", GuiHost_LateInit, nullptr);
  Slave_AddInitModule(false, "GuiMainLate", GuiMain_LateInit, nullptr);
  Slave_AddInitModule(false, "UIReady", SlaveWalkTable_Barrier, nullptr);
  Slave_AddInitModule(false, "MKSStart", SlaveWalkTable_Barrier, nullptr);
  GuiConsole_AddBinders();
  IPCThreadDesc own, second;
  IPC_InitThreadDesc(&own, "UI", IPC_THREAD_CONSOLE, IPC_ROLE_LOCAL_UI, nullptr);
  IPC_InitThreadDesc(&second, "MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, nullptr);
  IPCThread *qel = nullptr, *mks = nullptr;
  if (!Slave_Init(&own, &second, &qel, &mks)) exit(1);
  // In the local set-up GuiMain_Init does not connect but still sends to the QEL thread, so the
  // peers must be adopted before Slave_InitModules runs the steps.
  GuiMain_AdoptQEL(qel);
  GuiMain_AdoptLocalMKS(mks);
  Preference_Init();
  Log_Init(options.logFile, nullptr, "-console");
  // As for the display program: only a machine set up for it goes on without the device.
  if (Preference_GetBool(false, "kurno.standIn")) {
    Log_Message("UI: the kernel monitor device is the stand-in (setting \"kurno.standIn\")\n");
    Kurno_SetSeams(Kurno_StandInSeams());
  }
  if (!Slave_InitModules()) exit(1);
  Log_Message("Starting UI main loop.\n");
  for (;;) Poll_Loop(true, nullptr, POLL_CLASS_MAIN);
}

}  // namespace

GuiMainOptions *GuiMain_Options(void) { return &options; }

void GuiMain_FreeSecret(char *secret) {
  if (!secret) return;
  explicit_bzero(secret, strlen(secret));
  free(secret);
}

void GuiMain_TakePasswords(int argc, char **argv, GuiMainOptions *opts) {
  // A dry run of the real parse over a copy of the pointers, only to find every "-p"
  // argument: its text is copied and blanked before the toolkit or anything else reads
  // the vector, so it never shows in process listings.
  std::string saved;
  char **copy = static_cast<char **>(calloc((size_t)argc + 1, sizeof(char *)));
  if (!copy) Panic("Out of memory\n");
  // Only the pointers are copied, so optarg still leads to the original text: "-psecret" turns
  // into "-p" and six blanks, which the later parse still reads as an option with its argument.
  memcpy(copy, argv, (size_t)argc * sizeof(char *));
  int savedOpterr = opterr;
  opterr = 0;
  // Zero makes glibc's getopt start afresh and read the leading "+" again; it is set once more
  // below for the next parse.
  optind = 0;
  int c;
  while ((c = getopt(argc, copy, kOptionString)) != -1) {
    if (c != 'p' || !optarg) continue;
    GuiMain_FreeSecret(opts->password);
    opts->password = strdup(optarg);
    if (!opts->password) Panic("Out of memory\n");
    memset(optarg, ' ', strlen(optarg));
  }
  opterr = savedOpterr;
  optind = 0;
  free(copy);
}

const char *GuiMain_ProductVersion(void) {
  static const std::string version = ParseKeyword(kVersionKeyword);
  return version.c_str();
}

void GuiMain_PrintVersion(void) {
  printf("%s build=%s product='%s'\n", kProductName, ParseKeyword(kBuildKeyword).c_str(),
         ParseKeyword(kVersionKeyword).c_str());
  fflush(stdout);
}

void GuiMain_Usage(void) {
  fprintf(stderr,
          "Usage: %s <flags> [[user@]host:]vm\nwhere <flags> are:\n\t-h host\t\tconnect to "
          "HOST\n\t-P port\t\tport on HOST\n\t-u user\t\tconnect as USER\n\t-p password\tpassword "
          "for USER@HOST\n\t-c vm\t\tname of vm to connect to\n\t-v   \t\tprint program "
          "version\n\nor: %s -o optionsfile\nwhere optionsfile contains the command line "
          "options\nseparated by spaces or tabs with \\ as the quoting character.\n",
          ProgramName(), ProgramName());
  exit(1);
}

void GuiMain_ReadOptionsFile(const char *path, const char *programName) {
  if (++optionsFileDepth > GUIMAIN_MAX_OPTIONS_FILE_DEPTH) {
    fprintf(stderr, "%s: Options files nested too deeply at %s\n", programName, path);
    exit(1);
  }
  FILE *file = fopen(path, "r");
  if (!file) {
    fprintf(stderr, "%s: Cannot open command line options file %s: %s\n", programName, path,
            strerror(errno));
    exit(1);
  }
  char line[GUIMAIN_OPTIONS_LINE_SIZE];
  // Only the first line counts. An empty file leaves an empty line, which parses as a command line
  // without options.
  if (!fgets(line, sizeof line, file)) line[0] = '\0';
  fclose(file);
  // fgets stores at most 1999 characters here, so a full buffer may mean a cut line and is
  // refused; 1998 characters, newline included, is the longest accepted.
  if (strlen(line) >= GUIMAIN_OPTIONS_LINE_SIZE - 1) {
    fprintf(stderr, "%s: Line too long in file %s\n", programName, path);
    exit(1);
  }
  // Never freed: the option fields point into these words for the life of the process.
  // The parse moves the vector's entries, so the words are kept apart, reachable; the
  // vector itself goes once the parse is done.
  static char **words;
  char **argv = static_cast<char **>(calloc(GUIMAIN_MAX_OPTIONS_WORDS + 2, sizeof(char *)));
  words = static_cast<char **>(calloc(GUIMAIN_MAX_OPTIONS_WORDS + 2, sizeof(char *)));
  if (!argv || !words) Panic("Out of memory\n");
  int argc = 0;
  argv[argc++] = const_cast<char *>(programName);
  const char *p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0' || *p == '\n') break;
    std::string word;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') {
      if (*p == '\\') {
        p++;
        if (*p == '\0' || *p == '\n') break;
      }
      word += *p++;
    }
    // The vector has 100 slots: the program name, up to 98 words and a closing NULL. With 98 words
    // argc is 99, so one more is refused.
    if (argc > GUIMAIN_MAX_OPTIONS_WORDS) {
      fprintf(stderr, "%s: Too many arguments in options file %s\n", programName, path);
      exit(1);
    }
    argv[argc] = words[argc] = strdup(word.c_str());
    if (!argv[argc]) Panic("Out of memory\n");
    argc++;
  }
  explicit_bzero(line, sizeof line);
  GuiMain_ParseOptions(&argc, argv);
  free(argv);
}

void GuiMain_ParseOptions(int *argc, char **argv) {
  // An options file replaces the command line altogether: "-o" counts only as the first of exactly
  // two arguments, and elsewhere among the options it ends in the usage text.
  if (*argc == 3 && strcmp(argv[1], "-o") == 0) {
    GuiMain_ReadOptionsFile(argv[2], argv[0]);
    return;
  }
  options.programName = argv[0];
  Hostinfo_ProgramName(argv[0]);
  GuiMain_TakePasswords(*argc, argv, &options);
  if (!GuiHost_InitToolkit(argc, argv)) {
    fprintf(stderr, "Cannot initialize X Toolkit.\n");
    exit(1);
  }
  opterr = 0;
  optind = 0;
  int c;
  while ((c = getopt(*argc, argv, kOptionString)) != -1) {
    switch (c) {
      case 'L': options.logFile = optarg; break;
      case 'S': options.local = true; break;
      case 'u': options.user = optarg; break;
      case 'h': options.host = optarg; break;
      case 'p': break;  // taken and blanked by GuiMain_TakePasswords
      case 'c': options.vm = optarg; break;
      case 'P':
        if (!ParsePort(optarg, &options.port)) {
          fprintf(stderr, "Bad port number \"%s\"\n", optarg);
          GuiMain_Usage();
        }
        break;
      case 'v': GuiMain_PrintVersion(); break;
      case 'x': case 'X': case 'q': case 'C': case 'g': case 'G': case 'd': case 's': break;
      // The option string lists a space, so an argument such as "- " arrives here and gets its own
      // hint before the usage text.
      case ' ':
        fprintf(stderr, "There is a space character in your options.\nPerhaps you are not quoting "
                        "properly in a script.\n");
        GuiMain_Usage();
      default: GuiMain_Usage();
    }
  }
  int next = optind;
  if (next < *argc && argv[next][0] != '-') options.target = argv[next++];
  // What is left moves down behind the program name: "prog -P 902 box extra" ends as "prog extra"
  // with *argc 2 and "box" as the target.
  int out = 1;
  for (int i = next; i < *argc; i++) argv[out++] = argv[i];
  argv[out] = nullptr;
  *argc = out;
  optind = 0;
}

bool GuiMain_IsRemote(void) { return !options.local; }

SlaveWalkEntry *GuiMain_PowerOnModules(void) { return uiPowerOnModules; }

void GuiMain_Main(int argc, char **argv) {
  DropSetUid();
  // A lone "-v" is answered before the toolkit starts; beside other options the version is printed
  // and start-up goes on.
  if (argc == 2 && strcmp(argv[1], "-v") == 0) {
    GuiMain_PrintVersion();
    exit(0);
  }
  GuiMain_ParseOptions(&argc, argv);
  GuiHost_SetArgv(argc, argv);
  GuiMain_Start();
}

void GuiMain_Start(void) {
  if (GuiMain_IsRemote()) StartRemote();
  StartLocal();
}

// Both set-ups run this as a start-up step. The remote one needs its user directory, then the
// login, then the MKS start, and returns false at the first that fails. The local one goes
// straight to the registrations, its peers having been adopted already.
bool GuiMain_Init(void) {
  if (GuiMain_IsRemote()) {
    char *home = Util_ExpandString("~/.halvex");
    if (!home || !Util_MakeSureDirExists(home, 0755)) {
      Msg_Append("msg.gui.userdir",
                 "Cannot proceed without directory \"%s\".\nIt is needed to store user "
                 "preferences and other information.\n",
                 home ? home : "~/.halvex");
      free(home);
      return false;
    }
    free(home);
    if (!GuiMain_Connect()) return false;
    GuiHost_SetConfigKnown(true);
    if (!GuiMain_StartMKS()) return false;
  }
  for (int machine = 0; machine < APPSTATE_COUNT; machine++) {
    AppState_Register(machine, GuiHost_AppStateCallback, nullptr);
  }
  for (int32_t id : kRegisterIds) QELfer_Send(kHUIRegister, GuiMain_GetQELThread(), id);
  return true;
}

bool GuiMain_LateInit(void) {
  QELfer_Send(kHUIGetQELType, GuiMain_GetQELThread());
  return true;
}

bool SigUI_Init(void) {
  static char owner[] = "UI";
  Sig_Callback(SIGINT, SIG_MODE_DEFERRED, Sig_IgnoreCallback, owner);
  Sig_Callback(SIGHUP, SIG_MODE_DEFERRED, Sig_IgnoreCallback, owner);
  sigUIActive = true;
  return true;
}

void SigUI_Exit(void) {
  // Makes a teardown without a preceding SigUI_Init, or a second one, do nothing.
  if (!sigUIActive) return;
  Sig_Callback(SIGINT, SIG_MODE_CRASH, nullptr, nullptr);
  Sig_Callback(SIGHUP, SIG_MODE_CRASH, nullptr, nullptr);
  sigUIActive = false;
}
