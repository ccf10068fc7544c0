// IPCConnect: rendezvous sockets on the local machine.
//
// A process offers named rendezvous points: UNIX-domain stream sockets "<name>-fd" in a
// per-user, per-process directory under "/tmp/.halvex". A client does not speak IPC on
// the rendezvous socket: it connects, hands over an already connected descriptor with
// SCM_RIGHTS, writes a short preamble "user\0[second\0]" and hangs up; the passed
// descriptor becomes a new IPC peer. The module owns the directory tree (root 01777,
// user directory 0755 owned by the real user, process directory made fresh at every
// start), the listeners, the rendezvous connections being read, and the per-configuration
// lock link.
//
// Only our own user or root may hand us a connection (checked with SO_PEERCRED), and the
// rendezvous connection is read from the poll loop with a bounded time, so a local client
// that connects and sends nothing holds neither the process nor the other accepts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/ipc.h"

constexpr const char *IPCCONNECT_DEFAULT_ROOT = "/tmp/.halvex";
constexpr int IPCCONNECT_BACKLOG = 3;
// The longest listener name: "<name>-fd" must fit the socket address with the directory.
constexpr size_t IPCCONNECT_MAX_NAME = 100;
// The preamble is at most 63 bytes; one more for the terminator we add.
constexpr size_t IPCCONNECT_PREAMBLE_SIZE = 64;
// How long a rendezvous connection may take for its descriptor and preamble, in
// milliseconds (setting IPCCONNECT_TIMEOUT_KEY).
constexpr int32_t IPCCONNECT_TIMEOUT_DEFAULT_MS = 5000;
constexpr const char *IPCCONNECT_TIMEOUT_KEY = "ipc.rendezvousTimeout";
// Rendezvous connections read at the same time; a further one is dropped at once, so a
// flood of idle clients cannot use up our descriptors.
constexpr int IPCCONNECT_MAX_PENDING = 8;

// Told of every peer accepted on a listener.
typedef void (*IPCAcceptCallback)(IPCThread *peer, void *data);

// Module "IPCConnect": makes the directory tree. On failure the specific message and
// "msg.ipc.connectInitFailed" are posted and FALSE is returned.
bool IPCConnect_Init(void);
// Removes the process directory (a failure is not reported) and frees every listener.
void IPCConnect_Exit(void);

// Listens on "<desc name>-fd" in the process directory; every accepted peer is declared
// with a copy of desc (its own connection in place of desc's) and gets closeFn as its
// close callback. FALSE with a message appended on failure.
bool IPC_Listen(const IPCThreadDesc *desc, IPCAcceptCallback acceptFn, void *data,
                IPCCloseCallback closeFn);

// The user directory (userOnly) or the process directory; FALSE when it does not fit.
bool IPCSocketDirPath(bool userOnly, char *buffer, size_t length);

// Keeps the lock link of a configuration file that names the process directory of the
// process serving it: create TRUE makes it (FALSE when another live process serves the
// file), create FALSE removes our own.
bool IPC_ProcessLock(const char *configPath, bool create, const char *socketName);

// The root of the tree ("/tmp/.halvex"); tests point it at a directory of their own so
// they never touch the real one. NULL restores the default.
void IPCConnect_SetRoot(const char *root);
const char *IPCConnect_Root(void);

// Rendezvous connections still being read (for tests and diagnostics).
int IPCConnect_PendingCount(void);
