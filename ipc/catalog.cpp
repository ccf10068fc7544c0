// Registration of the catalog, the local-peer check and the thread-name priorities.
#include "ipc/catalog.h"

#include <cstring>
#include <sys/socket.h>

#include "foundation/log.h"
#include "foundation/panic.h"
#include "ipc/ipc.h"

namespace {

constexpr const char *kTag = "F(766)";

struct IPCThreadPriorityRow {
  const char *name;
  int priority;
};

// Unsafe calls only travel from a higher to a lower priority, so this order is what
// keeps two processes from waiting on each other's unsafe calls.
constexpr IPCThreadPriorityRow kThreadPriorities[] = {
    {"AIO", 6}, {"CONTROL", 1}, {"MKS", 5}, {"QEL", 4}, {"UI", 2}, {"SERVER", 3}, {nullptr, -1},
};

}  // namespace

int IPCCatalog_ThreadPriority(const char *name) {
  if (name == nullptr) {
    return -1;
  }
  for (const IPCThreadPriorityRow *row = kThreadPriorities; row->name != nullptr; row++) {
    if (strcmp(row->name, name) == 0) {
      return row->priority;
    }
  }
  return -1;
}

IPCCatalogProgram IPCCatalog_ProgramOfThreadType(uint32_t threadType) {
  switch (threadType) {
    case IPC_THREAD_CONSOLE:
      return IPCCATALOG_PROGRAM_CONSOLE;
    case IPC_THREAD_MKS:
      return IPCCATALOG_PROGRAM_DISPLAY;
    default:
      return IPCCATALOG_PROGRAM_OTHER;
  }
}

uint32_t IPCCatalog_DestType(int id) {
  const IPCCatalogRow *row = IPCCatalog_FindRow(id);
  if (row == nullptr) {
    PANIC_BUG(kTag, 7001);  // a binding of ours names an id the catalog lacks
  }
  return row->message.destType;
}

void IPCCatalog_RegisterAll(void) {
  for (const IPCCatalogRow &row : IPCCatalog_Rows()) {
    QELfer_RegisterRow(&row.message);
  }
}

bool IPCCatalog_CallerIsLocal(void) {
  IPCThread *caller = IPC_CurrentCaller();
  if (caller == nullptr) {
    return true;  // called by this process itself, not on a peer's behalf
  }
  constexpr uint32_t kLocalRoles =
      IPC_ROLE_QEL | IPC_ROLE_LOCAL_UI | IPC_ROLE_LOCAL_MKS | IPC_ROLE_LOCAL_OTHER;
  if ((caller->roleSet & kLocalRoles) == 0) {
    return false;
  }
  // The roles say what the peer claims to be; the socket says where it is. Both must
  // say local: a peer that we declared with a local role may still be reached over TCP.
  struct sockaddr_storage address;
  socklen_t length = sizeof address;
  int fd = IPC_GetThreadSocket(caller);
  if (fd < 0 || getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) {
    return false;
  }
  return address.ss_family == AF_UNIX;
}

void IPCCatalog_RefuseNonLocal(int id) {
  IPCThread *caller = IPC_CurrentCaller();
  Log_Warning("IPC: %s from %s refused: only a local peer may send it\n", QELfer_MessageName(id),
              caller != nullptr ? IPC_GetThreadName(caller) : "?");
}

void IPCTest_FixtureBlob(uint8_t out[IPCTEST_BLOB_WORDS * 4]) {
  for (int i = 0; i < IPCTEST_BLOB_WORDS; i++) {
    uint32_t word = (uint32_t)(IPCTEST_BLOB_FIRST_WORD + i);
    for (int b = 0; b < 4; b++) {
      out[i * 4 + b] = (uint8_t)(word >> (8 * b));
    }
  }
}
