// The display program without a display, as far as the remote display server needs it:
// its own thread "MKS" beside the QEL process on descriptor 130, the message bindings of
// the SVGA front end and of the server, the start-up rows (IPCConnect at the front, the
// shared memory, MKSServer) and the power-on row MKSServer walked on 280 and 281, and the
// SVGA memory back end connected to the server. Viewers arrive on the rendezvous socket.
//
//   mksserver_helper --root DIR --number N [--config KEY=VALUE]...
//
// The test drives the QEL stand-in (tests/peers/qel_svga.py) through this process, one
// command a line on standard input, each answered with one line:
//   qel <id> [<a,b,...>]  the stand-in sends message id         -> "QEL <reply values>"
//   set <field> <value>   a field of the shared SVGA state       -> "SET <result>"
//   write <offset> <hex>  bytes into the stand-in's backing file -> "WRITE <result>"
//   viewers               the viewers in slots                   -> "VIEWERS <n>"
// It prints "STARTED" once its rows are up, and ends when the QEL process goes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "display/mksserver.h"
#include "display/svga.h"
#include "display/svgacursor.h"
#include "display/svgamem.h"
#include "foundation/log.h"
#include "foundation/mem.h"
#include "foundation/poll.h"
#include "foundation/slavewalk.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "ipc/ipcconnect.h"
#include "ipc/qelfer.h"

namespace {

// The stand-in's test messages (tests/peers/qel_svga.py and qel_mem.py).
constexpr int kMsgWriteFile = 951, kMsgSend = 960, kMsgSetField = 962;

std::map<std::string, std::string> config;
IPCThread *qel = nullptr;
std::string input;

int32_t ConfigLong(const char *key, int32_t def) {
  auto it = config.find(key);
  return it != config.end() ? (int32_t)strtol(it->second.c_str(), nullptr, 0) : def;
}
bool ConfigBool(const char *key, bool def) { return ConfigLong(key, def ? 1 : 0) != 0; }
char *ConfigString(const char *key, const char *def) {
  auto it = config.find(key);
  return strdup(it != config.end() ? it->second.c_str() : def);
}

SlaveWalkEntry initRows[] = {
    {"IPCConnect", IPCConnect_Init, IPCConnect_Exit},
    {"Mem", Mem_Init, Mem_Exit},
    {"SharedArea", SharedArea_Init, SharedArea_Exit},
    {"MKSServer", MKSServer_Init, MKSServer_Exit},
    {nullptr, nullptr, nullptr},
};
SlaveWalkEntry powerOnRows[] = {
    {"MKSServer", MKSServer_PowerOn, MKSServer_PowerOff},
    {nullptr, nullptr, nullptr},
};

void PowerOn(void) { Slave_WalkTable(powerOnRows, true, nullptr); }
void PowerOff(void) { Slave_WalkTable(powerOnRows, false, nullptr); }
void BindPower(void) {
  IPCCatalog_Bind(280, PowerOn);
  IPCCatalog_Bind(281, PowerOff);
}

void Say(const std::string &line) {
  std::string l = line + "\n";
  (void)!write(1, l.data(), l.size());
}

void Command(const std::string &line) {
  char verb[16] = {}, a[256] = {}, b[65536] = {};
  int n = sscanf(line.c_str(), "%15s %255s %65535s", verb, a, b);
  if (n < 1) return;
  std::string v = verb;
  if (v == "qel") {
    char *out = nullptr;
    QELfer_Send(kMsgSend, qel, (int32_t)atoi(a), n > 2 ? b : "", &out);
    Say(std::string("QEL ") + (out ? out : ""));
    free(out);
  } else if (v == "set") {
    int32_t done = -1;
    QELfer_Send(kMsgSetField, qel, (const char *)a, (int32_t)strtol(b, nullptr, 0), &done);
    Say("SET " + std::to_string(done));
  } else if (v == "write") {
    std::string hex = b;
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    int32_t done = -1;
    QELfer_Send(kMsgWriteFile, qel, (int32_t)strtol(a, nullptr, 0),
                QELferBlob{bytes.data(), (uint32_t)bytes.size()}, &done);
    Say("WRITE " + std::to_string(done));
  } else if (v == "viewers") {
    Say("VIEWERS " + std::to_string(MKSServer_ConnectionCount()));
  }
}

void OnInput(void *) {
  char buf[65536];
  ssize_t n = read(0, buf, sizeof buf);
  if (n <= 0) {
    Poll_CallbackDeviceRemove(OnInput, nullptr, true);
    return;
  }
  input.append(buf, (size_t)n);
  for (size_t at; (at = input.find('\n')) != std::string::npos;) {
    std::string line = input.substr(0, at);
    input.erase(0, at + 1);
    Command(line);
  }
}

void QELGone(IPCThread *, void *, bool) {
  Slave_WalkTable(initRows, false, nullptr);
  _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
  std::string root;
  int32_t number = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--root") root = argv[i + 1];
    if (opt == "--number") number = atoi(argv[i + 1]);
    if (opt == "--config") {
      std::string kv = argv[i + 1];
      size_t eq = kv.find('=');
      if (eq != std::string::npos) config[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  Log_Init(getenv("HALVEX_HELPER_LOG"), nullptr, nullptr);
  Poll_Init();
  IPC_Init();
  IPCThreadDesc self;
  IPC_InitThreadDesc(&self, "MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, nullptr);
  IPC_DeclareThread(&self, true);
  QELfer_Init();
  IPCConnection c = IPC_MakeConnection(IPC_INHERITED_FD);
  IPCThreadDesc qelDesc;
  IPC_InitThreadDesc(&qelDesc, "QEL", IPC_THREAD_QEL, IPC_ROLE_QEL, &c);
  qel = IPC_DeclareThread(&qelDesc, false);
  if (qel == nullptr) return 3;
  IPC_SetCloseCallback(qel, QELGone, nullptr);
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, SVGAUI_BindMessages);
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, SVGACursor_BindMessages);
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, MKSServer_BindMessages);
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, BindPower);
  IPCCatalog_Init();
  QELfer_RegisterMessage(kMsgWriteFile, "QELMem_WriteFile", QELFER_SAFE_CALL, QELFER_ANY_SENDER,
                         ">d>b<d", 0, true);
  QELfer_RegisterMessage(kMsgSend, "QELSvga_Send", QELFER_SAFE_CALL, QELFER_ANY_SENDER, ">d>s<s", 0,
                         true);
  QELfer_RegisterMessage(kMsgSetField, "QELSvga_SetField", QELFER_SAFE_CALL, QELFER_ANY_SENDER,
                         ">s>d<d", 0, true);

  IPCConnect_SetRoot(root.empty() ? nullptr : root.c_str());
  ProcessGlobals_Get()->rendezvousNumber = number;
  static const SVGARemoteConfigSource source = {ConfigLong, ConfigBool};
  SVGARemote_SetConfigSource(&source);
  SVGARemote_Register();
  static const MKSServerCoreHooks core = {nullptr, nullptr, nullptr,
                                          nullptr, nullptr, ConfigString};
  MKSServer_SetCoreHooks(&core);
  MKSServer_ConnectSVGARemote();
  if (!Slave_WalkTable(initRows, true, nullptr)) return 1;
  fcntl(0, F_SETFL, O_NONBLOCK);
  Poll_CallbackDevice(OnInput, nullptr, 0, true);
  Say("STARTED");
  bool stop = false;
  Poll_Loop(true, &stop, POLL_CLASS_MAIN);
  return 0;
}
