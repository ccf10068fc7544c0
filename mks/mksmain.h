// MKSMain: the entry of the display program halvex-mks, its command line, the three
// set-ups and the lifecycle messages 280-284.
//
// Owns the parsed command line, the peers of the set-up (the QEL process, the console),
// the expect-the-console-to-die flag, the close callbacks that end the process when a
// peer it cannot live without goes, and the module tables of the remote set-up
// (setup_remote.cpp) and of the set-up without a display (setup_server.cpp). The
// message hooks are mks/mksmsg.h, the signal hooks mks/sigmks.h.
#pragma once

#include <cstdint>

struct IPCThread;

enum MKSSetUp : int32_t {
  MKS_SETUP_NONE = 0,
  MKS_SETUP_REMOTE = 1,     // "-R": started by the console
  MKS_SETUP_LOCAL = 2,      // "-S": a QEL process beside a local console
  MKS_SETUP_NO_DISPLAY = 3, // "-S -g": a QEL process on the server, no display
};

struct MKSMainOptions {
  const char *programName;
  const char *logFile;  // "-L", NULL when absent
  int32_t qelPid;       // "-P", 0 when absent
  bool startedByQEL;    // "-S"
  bool gui;             // FALSE with "-g"
  bool remote;          // "-R"
};

// What parsing decided: go on, or end now with the status.
struct MKSMainParseResult {
  bool exit;
  int status;
};

MKSMainParseResult MKSMainParseOptions(int argc, char **argv, MKSMainOptions *out);
MKSSetUp MKSMain_SetUpOf(const MKSMainOptions *options);

// The program entry: returns the exit status.
int MKSMain_Main(int argc, char **argv);

const MKSMainOptions *MKSMain_Options(void);
IPCThread *MKSMain_GetUIThread(void);
IPCThread *MKSMain_GetQELThread(void);
void MKSMain_SetQELThread(IPCThread *thread);
// The close callbacks of the console and QEL peers.
void MKSMainUIClosed(IPCThread *thread, void *data, bool unexpected);
void MKSMainQELClosed(IPCThread *thread, void *data, bool unexpected);

// The set-ups (setup_remote.cpp, setup_server.cpp): build the set-up; FALSE when
// start-up failed.
bool MKSMainStartRemote(const MKSMainOptions *options);
bool MKSMainStartNoDisplay(const MKSMainOptions *options);
bool MKSMainConnectServer(void);
// The power-on walk and its undoing in the remote set-up.
bool MKSMainRemotePowerOn(void);
void MKSMainRemotePowerOff(void);
// The peer that may power this process on and off: the server in the remote set-up,
// the QEL process in the others.
IPCThread *MKSMainPowerPeer(void);

// Handlers.
void MKSMain_PowerOn(void);                      // 280
void MKSMain_PowerOff(void);                     // 281
void MKSMain_SetExpectUIToDie(int32_t flag);     // 282
void MKSMain_DoExit(void);                       // 283
void MKSMain_ChangeDirectory(const char *path);  // 284

// Binds 280-284; passed to IPCCatalog_AddBinder by the set-ups.
void MKSMain_BindMessages(void);
// Adds every binder of this program (core, client, SVGA, our own) before the catalog's
// registration.
void MKSMain_AddBinders(void);
