// Fuzzes what a viewer sends the remote display server: the input is the byte stream of
// one viewer's connection (headers and payloads as they come), played into a server that
// has a small picture and a second, well-behaved viewer. Whatever the stream, the server
// must survive, hold the first viewer to its own messages and keep the second one.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "display/mksserver.h"
#include "foundation/log.h"
#include "foundation/poll.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "ipc/ipcconnect.h"
#include "ipc/qelfer.h"

namespace {

std::vector<uint8_t> fb(64 * 48 * 2);
IPCThread *steady = nullptr;
int steadyEnd = -1;

char *Hextile(const char *, const char *) { return strdup("hextile"); }

IPCThread *Viewer(int *otherEnd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  IPCConnection c = IPC_MakeConnection(sv[0]);
  IPCThreadDesc d;
  IPC_InitThreadDesc(&d, "mks", IPC_THREAD_MKS, IPC_ROLE_REMOTE_MKS, &c);
  IPCThread *peer = IPC_DeclareThread(&d, false);
  if (peer == nullptr) abort();
  MKSServer_Accept(peer);
  *otherEnd = sv[1];
  return peer;
}

void Drain(int fd) {
  uint8_t sink[65536];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

bool SetUp() {
  Log_Init(nullptr, nullptr, nullptr);
  Poll_Init();
  IPC_Reset();
  IPCThreadDesc self;
  IPC_InitThreadDesc(&self, "MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS, nullptr);
  IPC_DeclareThread(&self, true);
  QELfer_Init();
  IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, MKSServer_BindMessages);
  IPCCatalog_Init();
  static char root[] = "/tmp/halvex-mksserver-fuzz.XXXXXX";
  if (!mkdtemp(root)) abort();
  IPCConnect_SetRoot(root);
  atexit([] { std::filesystem::remove_all(root); });
  IPCConnect_Init();
  static const MKSServerCoreHooks core = {nullptr, nullptr, nullptr, nullptr, nullptr, Hextile};
  MKSServer_SetCoreHooks(&core);
  if (!MKSServer_Init()) abort();
  MKSServer_PowerOn();
  for (size_t i = 0; i < fb.size(); i++) fb[i] = (uint8_t)(i / 97);
  MKSServer_SetFBLayout(64, 48, fb.data(), 0, 0, 16, 4, 128, 16, 0xF800, 0x7E0, 0x1F);
  MKSServer_SetFBPointer(fb.data(), fb.size());
  steady = Viewer(&steadyEnd);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = SetUp();
  (void)ready;
  if (size > 65536) return 0;
  int end = -1;
  IPCThread *peer = Viewer(&end);
  IPCThreadRef ref(&peer);
  (void)!write(end, data, size);
  shutdown(end, SHUT_WR);
  for (int pass = 0; pass < 64 && peer != nullptr && !IPC_IsThreadClosed(peer); pass++) {
    Poll_Loop(false, nullptr, POLL_CLASS_IPC);
    QELfer_DispatchPending();
    Drain(end);
    Drain(steadyEnd);
  }
  if (peer != nullptr && !IPC_IsThreadClosed(peer)) IPC_CloseThread(peer);
  QELfer_DispatchPending();
  close(end);
  Drain(steadyEnd);
  // The steady viewer is still served.
  if (MKSServer_ConnectionCount() != 1 || MKSServer_ClientPeer(0) != steady) abort();
  MKSServer_AddDirtyRect(0, 0, 8, 8);
  MKSServer_Flush();
  Drain(steadyEnd);
  return 0;
}
