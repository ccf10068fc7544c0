// Start of a peer program (parent side) and the start of a process whose parents wait
// on descriptors 130 and 131 (child side).
#include "ipc/ipcstart.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/hostinfo.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "foundation/util.h"
#include "ipc/catalog.h"
#include "ipc/config.h"
#include "ipc/qelfer.h"

// Starts another program, or a forked copy of this one, at the far end of a socket pair, and sets
// up a process that was started that way. IPC_CreateThread forks: the parent declares the peer and
// returns it, while the child places its descriptors, marks the rest close-on-exec and tries the
// configured path before the qualified one. In the new program Slave_Init leads to
// IPC_ConnectSlave, which declares the threads on the inherited descriptors and then asks over
// them for thread ids. IPC_StartLocalRemoteUI stands apart: it starts a console without a socket
// and learns of a failed exec through a pipe.
extern char **environ;

namespace {

constexpr const char *kFdTag = "F(765)";
constexpr const char *kChildTag = "F(764)";
constexpr int kPathSize = 4095;

constexpr int kMsgCallerID = 271;
constexpr int kMsgGetCurrentThreadID = 272;
constexpr int kMsgUIThreadID = 536;
constexpr int kMsgMKSThreadID = 537;

// Leaves with _exit, so that the child neither runs the parent's exit handlers nor flushes stdio
// buffers copied by fork. dprintf writes straight to the descriptor and needs no flush.
[[noreturn]] void IPCChildFail(const char *format, int fd, int err) {
  dprintf(STDERR_FILENO, format, fd, strerror(err));
  _exit(1);
}

// Puts fd on target in the child; exits the child on failure.
void IPCChildMoveFd(int fd, int target) {
  // Matters most when fd already is the target: no dup2 follows then, and a close-on-exec flag
  // left set would close the socket at execve.
  if (fcntl(fd, F_SETFD, 0) < 0) IPCChildFail("Socket %d will close on exec: %s\n", fd, errno);
  if (fd == target) return;
  // F_GETFD fails on a closed descriptor, so any other answer means that the number is taken. dup2
  // would silently close whatever is there.
  if (fcntl(target, F_GETFD) != -1) {
    dprintf(STDERR_FILENO, "FD %d is already in use\n", target);
    _exit(1);
  }
  if (dup2(fd, target) < 0) IPCChildFail("Could not dup2 socket %d: %s\n", fd, errno);
  close(fd);
}

void IPCSetCloexecRange(unsigned first, unsigned last) {
  if (first > last) return;
  if (close_range(first, last, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Older kernels lack the flag: walk the descriptors that are really open.
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return;
  int own = dirfd(dir);
  while (struct dirent *e = readdir(dir)) {
    char *end;
    long fd = strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of the walk itself, which
    // closedir ends.
    if (*end || end == e->d_name || fd == own) continue;
    if (fd >= (long)first && fd <= (long)last) fcntl((int)fd, F_SETFD, FD_CLOEXEC);
  }
  closedir(dir);
}

// Only 0-2 and the peer descriptors may reach the program: whatever else the parent
// holds (its other peers, its log, files) must not leak into another program.
void IPCCloexecAllBut(bool keepSecond) {
  // The two ranges leave a gap for the peers: 3 to 129, then from 132 on with a second peer or
  // from 131 on without one.
  IPCSetCloexecRange(3, IPC_INHERITED_FD - 1);
  IPCSetCloexecRange(keepSecond ? IPC_SECOND_INHERITED_FD + 1 : IPC_INHERITED_FD + 1, ~0U);
}

// execve with the effective ids chosen for the program; returns the failure's errno.
int IPCPosixExec(const char *path, char *const argv[], bool asRoot) {
  bool wasRoot = geteuid() == 0;
  gid_t oldEgid = getegid();
  if (asRoot) {
    if (seteuid(0) != 0) Log_Message("Could not raise to root for %s: %s\n", path, strerror(errno));
  } else {
    // A set-id parent must not pass its extra privileges on.
    if (setegid(getgid()) != 0 || seteuid(getuid()) != 0) {
      int err = errno;
      dprintf(STDERR_FILENO, "Could not drop privileges for %s: %s\n", path, strerror(err));
      return err;
    }
  }
  execve(path, argv, environ);
  // Saved at once, since the calls that restore the ids can overwrite errno.
  int err = errno;
  // Reached only after a failed execve. The user id comes back before the group id, because
  // regaining root is what permits the setegid. IPC_CreateThread relies on this when it tries the
  // qualified path as root after the configured one failed with lowered ids.
  if (seteuid(wasRoot ? 0 : getuid()) != 0 || setegid(oldEgid) != 0) {
    // Staying at the lower ids is the safe way to fail.
  }
  return err;
}

}  // namespace

// The QEL process reads "thread.<name>" from its configuration, other processes from the
// preferences. An empty value, or one of 4095 bytes or more, counts as unset.
void IPC_ProgramPaths(const char *peerName, const char *program, char **configured,
                      char **qualified) {
  char key[kPathSize];
  Util_SafeSnprintf(key, sizeof key, "thread.%s", peerName ? peerName : "");
  if (IPC_MyThreadType() == IPC_THREAD_QEL) {
    *configured = Config_GetPathName(nullptr, "%s", key);
  } else {
    *configured = Preference_GetPathName(nullptr, key);
  }
  if (*configured && (**configured == '\0' || strlen(*configured) >= (size_t)kPathSize)) {
    free(*configured);
    *configured = nullptr;
  }
  char *libdir = Preference_GetString(HALVEX_LIBDIR_DEFAULT, "libdir");
  *qualified = Util_Asprintf(nullptr, "%s/bin/%s", libdir ? libdir : HALVEX_LIBDIR_DEFAULT, program);
  free(libdir);
  if (!*qualified) PANIC_NOT_IMPLEMENTED(kFdTag);
}

// Returns twice when there is no program: with the peer in the parent and with
// IPC_CHILD_NO_PROGRAM in the child. With a program the child never returns; it becomes the
// program or exits with 1.
IPCThread *IPC_CreateThread(const IPCThreadDesc *desc, IPCSecondConnection *secondConnection,
                            const char *program, char *const argv[], bool asRoot) {
  char *configured = nullptr;
  char *qualified = nullptr;
  if (program) IPC_ProgramPaths(desc->name, program, &configured, &qualified);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    Log_Message("Could not create socket pair: %s\n", strerror(errno));
    PANIC_NOT_IMPLEMENTED(kFdTag);
  }
  int parentEnd = sv[0], childEnd = sv[1];
  pid_t pid = fork();
  if (pid < 0) {
    Log_Message("Could not fork: %s\n", strerror(errno));
    PANIC_NOT_IMPLEMENTED(kFdTag);
  }

  if (pid > 0) {
    // The parent must drop the child's end, or its own copy would keep the socket open and the
    // child's exit would never show as end of file.
    close(childEnd);
    IPCConnection connection = desc->connection ? *desc->connection : IPC_MakeConnection(parentEnd);
    // The template supplies the other fields, but its descriptor is replaced by our end of the
    // pair. Working on copies leaves the caller's structures unchanged.
    connection.fd = parentEnd;
    IPCThreadDesc d = *desc;
    d.connection = &connection;
    IPCThread *thread = IPC_DeclareThread(&d, false);
    if (!thread) PANIC_NOT_IMPLEMENTED(kFdTag);
    IPC_SetThreadPid(thread, pid);
    if (program) {
      Log_Message("Creating thread '%s', type %d from %s, pid=%d\n", desc->name, (int)desc->type,
                  program, (int)pid);
    } else {
      Log_Message("Creating thread '%s', type %d from self, pid=%d\n", desc->name, (int)desc->type,
                  (int)pid);
    }
    free(configured);
    free(qualified);
    return thread;
  }

  // The child.
  close(parentEnd);
  bool hasSecond = secondConnection && secondConnection->fd >= 0;
  // Closed before the moves, so that a descriptor sitting on 130 or 131 here frees that number for
  // IPCChildMoveFd.
  if (secondConnection && secondConnection->closeFd >= 0) {
    close(secondConnection->closeFd);
    secondConnection->closeFd = -1;
  }
  IPCChildMoveFd(childEnd, IPC_INHERITED_FD);
  if (hasSecond) IPCChildMoveFd(secondConnection->fd, IPC_SECOND_INHERITED_FD);

  if (!program) {
    free(configured);
    free(qualified);
    return IPC_CHILD_NO_PROGRAM;
  }

  IPCCloexecAllBut(hasSecond);
  if (configured) {
    Log_Message("Trying thread %s with config name %s\n", desc->name, configured);
    // A path that a preference names is never run with raised privileges.
    int err = IPCPosixExec(configured, argv, false);
    dprintf(STDERR_FILENO, "Could not execve %s: %s.\n", configured, strerror(err));
  }
  Log_Message("Trying Thread %s with qualified name %s\n", desc->name, qualified);
  // Reached when no path was configured or when its execve failed; only this attempt honours
  // asRoot.
  int err = IPCPosixExec(qualified, argv, asRoot);
  dprintf(STDERR_FILENO, "Could not execve %s: %s.\n", qualified, strerror(err));
  _exit(1);
}

// A declaration that fails panics, while a failed exchange of ids is logged and gives false. The
// output pointers are filled before that exchange, so they can be set even when the result is
// false.
bool IPC_ConnectSlave(const IPCThreadDesc *ownDesc, const IPCThreadDesc *secondDesc,
                      IPCThread **qelThread, IPCThread **secondThread) {
  if (!IPC_DeclareThread(ownDesc, true)) PANIC_NOT_IMPLEMENTED(kChildTag);

  IPCConnection qelConnection = IPC_MakeConnection(IPC_INHERITED_FD);
  IPCThreadDesc qelDesc;
  IPC_InitThreadDesc(&qelDesc, "QEL", IPC_THREAD_QEL, IPC_ROLE_QEL, &qelConnection);
  IPCThread *qel = IPC_DeclareThread(&qelDesc, false);
  if (!qel) PANIC_NOT_IMPLEMENTED(kChildTag);
  if (qelThread) *qelThread = qel;

  IPCThread *second = nullptr;
  if (secondDesc) {
    IPCConnection c = secondDesc->connection ? *secondDesc->connection
                                             : IPC_MakeConnection(IPC_SECOND_INHERITED_FD);
    // The inherited number wins over any descriptor in the template, because that is where the
    // parent placed the sibling.
    c.fd = IPC_SECOND_INHERITED_FD;
    IPCThreadDesc d = *secondDesc;
    d.connection = &c;
    second = IPC_DeclareThread(&d, false);
    if (!second) PANIC_NOT_IMPLEMENTED(kChildTag);
    if (secondThread) *secondThread = second;
  }

  IPCCatalog_Init();

  // Number our threads as the QEL process does, so logical ids agree across processes.
  IPCThreadRef qelRef(&qel);
  IPCThreadRef secondRef(&second);
  if (!IPC_AdoptThreadID(qel)) {
    Log_Message("IPC: could not get our thread id from the QEL process\n");
    return false;
  }
  int32_t id = 0;
  // qel is tested again after the exchange: qelRef holds the address of this pointer, and it may
  // be null by then.
  if (!qel || QELfer_Send(kMsgGetCurrentThreadID, qel, &id) != QELFER_OK || !qel) {
    Log_Message("IPC: could not get the thread id of the QEL process\n");
    return false;
  }
  qel->id = qel->logicalId = id;
  if (second) {
    // The sibling's name picks the question: "UI" is asked for with message 536, any other name
    // with 537.
    int msg = strcmp(second->name, "UI") == 0 ? kMsgUIThreadID : kMsgMKSThreadID;
    id = 0;
    if (!qel || QELfer_Send(msg, qel, &id) != QELFER_OK || !second) {
      Log_Message("IPC: could not get the thread id of %s\n", secondDesc->name);
      return false;
    }
    second->id = second->logicalId = id;
  }
  return true;
}

bool Slave_Init(const IPCThreadDesc *ownDesc, const IPCThreadDesc *secondDesc,
                IPCThread **qelThread, IPCThread **secondThread) {
  Poll_Init();
  if (!IPC_Init()) return false;
  return IPC_ConnectSlave(ownDesc, secondDesc, qelThread, secondThread);
}

void IPC_DeclareSelf(const IPCThreadDesc *desc) {
  if (!IPC_DeclareThread(desc, true)) PANIC_NOT_IMPLEMENTED(kChildTag);
  IPCCatalog_Init();
}

void IPC_StartLocalRemoteUI(const char *argument) {
  // The child reports a failed exec through a close-on-exec pipe: a forked child's
  // pending message would never reach us.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    Msg_Append("msg.ipc.forkLocalRemoteUIFailed", "Unable to create process: %s\n", strerror(errno));
  } else {
    pid_t pid = fork();
    if (pid < 0) {
      Msg_Append("msg.ipc.forkLocalRemoteUIFailed", "Unable to create process: %s\n", strerror(errno));
      close(report[0]);
      close(report[1]);
    } else if (pid == 0) {
      close(report[0]);
      int err = 0;
      // The group goes first, because a process whose effective user is no longer root may lack
      // the right to change its group.
      if (setegid(getgid()) != 0 || seteuid(getuid()) != 0) {
        err = errno;
      } else {
        char *const args[] = {const_cast<char *>("halvex-console"), const_cast<char *>(argument),
                              nullptr};
        execvp("halvex-console", args);
        err = errno;
      }
      ssize_t ignored = write(report[1], &err, sizeof err);
      (void)ignored;
      _exit(1);
    } else {
      // Without this close the parent would hold a write end itself, and the read below would
      // never see end of file after a successful exec.
      close(report[1]);
      int err = 0;
      ssize_t n;
      do {
        n = read(report[0], &err, sizeof err);
      } while (n < 0 && errno == EINTR);
      close(report[0]);
      // A whole int is the errno of a child that failed; end of file (n is 0) means that the exec
      // closed the pipe. Waiting is short in the failed case, since that child exits right after
      // its write.
      if (n == (ssize_t)sizeof err) {
        int status;
        waitpid(pid, &status, 0);
        Msg_Append("msg.ipc.execLocalRemoteUIFailed",
                   "Failed to execute %s: %s.\nPlease make sure %s has been installed correctly.\n",
                   "halvex-console", strerror(err), "halvex-console");
      } else {
        Log_Message("IPC: forked remote UI with pid %d\n", (int)pid);
        Hostinfo_ReapLater(pid);  // it lives on its own; nobody waits for it
      }
    }
  }
  // The branches above only append their messages; this posts them together.
  if (Msg_Present()) Msg_Post(MSG_ERROR, "msg.ipc.noLocalRemoteUI", "\n");
}
