// IPC start: running another program as an IPC peer, and the child side of it.
//
// Owns the parent side (a UNIX stream socket pair, fork, the child's end moved to
// descriptor 130 and a second peer to 131, the program's path from "thread.<name>" or
// "<libdir>/bin/<program>", the effective user id around execve), the child side that
// declares the QEL process and a sibling on those descriptors and takes its thread ids
// from the QEL process (with Slave_Init, the start-up that leads to it), the declaration
// of a process that starts on its own, and the launcher of a console without a
// connection. IPC_InheritedFd (130) is in ipc/ipc.h.
//
// The child inherits only 0, 1, 2, 130 and 131: every other descriptor is close-on-exec
// by the time the program runs. A program named by a preference ("thread.<name>") is
// never run with raised privileges.
#pragma once

#include <cstdint>

#include "ipc/ipc.h"

constexpr int IPC_SECOND_INHERITED_FD = 131;

// A second peer of the child (callers outside this system fill it).
struct IPCSecondConnection {
  int fd;       // becomes the child's 131, -1 none
  int closeFd;  // closed in the child (set to -1 there), -1 none
};

// What IPC_CreateThread returns in a child that runs no program.
inline IPCThread *const IPC_CHILD_NO_PROGRAM = reinterpret_cast<IPCThread *>(static_cast<intptr_t>(-1));

// Starts a peer and declares it. program NULL: the child goes on as a copy of the
// parent (and gets IPC_CHILD_NO_PROGRAM). argv is the child's argument vector, argv[0]
// included, ended by NULL. asRoot runs the program with effective user id 0 (never a
// program named by a preference). desc->connection, when given, is the template of the
// peer's connection (its strings pass to the peer). In the parent: the declared peer
// with its pid.
IPCThread *IPC_CreateThread(const IPCThreadDesc *desc, IPCSecondConnection *secondConnection,
                            const char *program, char *const argv[], bool asRoot);

// The child side: declares the own thread, the QEL process on 130 and (secondDesc) the
// sibling on 131, registers the catalog and takes the thread ids from the QEL process.
// Failures are fatal; returns TRUE.
bool IPC_ConnectSlave(const IPCThreadDesc *ownDesc, const IPCThreadDesc *secondDesc,
                      IPCThread **qelThread, IPCThread **secondThread);

// The early start-up of a process that a QEL process started, before its module walk
// (foundation/slavewalk.h): Poll_Init, IPC_Init, then IPC_ConnectSlave with the four
// arguments.
bool Slave_Init(const IPCThreadDesc *ownDesc, const IPCThreadDesc *secondDesc,
                IPCThread **qelThread, IPCThread **secondThread);

// A process that starts on its own: declares the own thread and registers the catalog.
void IPC_DeclareSelf(const IPCThreadDesc *desc);

// Starts "halvex-console" with one argument and no IPC connection (nothing calls it).
void IPC_StartLocalRemoteUI(const char *argument);

// The two paths that IPC_CreateThread tries for a program (malloc'd, caller frees):
// *configured from "thread.<peerName>" (NULL when unset), *qualified "<libdir>/bin/<program>".
void IPC_ProgramPaths(const char *peerName, const char *program, char **configured,
                      char **qualified);
