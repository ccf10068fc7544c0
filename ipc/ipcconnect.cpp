// Rendezvous sockets: the directory tree under the root, the listeners, reading the
// passed descriptor and preamble of each rendezvous connection from the poll loop, and
// the per-configuration lock link.
#include "ipc/ipcconnect.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/hostinfo.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/poll.h"
#include "foundation/preference.h"
#include "foundation/slavewalk.h"
#include "foundation/util.h"

namespace {

constexpr const char *kTag = "F(807)";
constexpr size_t kPathMax = 4096;
// The preamble proper: what fits the buffer besides the terminator.
constexpr size_t kPreambleBytes = IPCCONNECT_PREAMBLE_SIZE - 1;
// Room for a few descriptors, so that a client passing more than one has all of them
// land here and closed, instead of leaking into our table.
constexpr size_t kMaxPassedFds = 4;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

struct IPCListener {
  IPCListener *next;
  char *name;
  uint32_t type;
  uint32_t roleSet;
  int fd;
  IPCAcceptCallback acceptFn;
  void *acceptData;
  IPCCloseCallback closeFn;
};

// One rendezvous connection being read: first the one byte carrying the descriptor,
// then the preamble until the client hangs up.
struct IPCRendezvous {
  bool inUse;
  IPCListener *listener;
  int fd;
  int passedFd;  // -1 until the control message came
  char preamble[IPCCONNECT_PREAMBLE_SIZE];
  size_t got;
};

struct {
  std::string root = IPCCONNECT_DEFAULT_ROOT;
  IPCListener *listeners = nullptr;
  IPCRendezvous pending[IPCCONNECT_MAX_PENDING] = {};
} cs;

void IPCAcceptConnection(void *data);
void IPCRendezvousRead(void *data);
void IPCRendezvousTimeout(void *data);

// The name of the user directory: the real user's login name, or the number when the
// password file has no entry (or an entry that is no single path component).
std::string IPCUserDirName() {
  uid_t uid = getuid();
  struct passwd *pw = getpwuid(uid);
  if (!pw || !pw->pw_name) {
    Log_Message("There isn't a user for uid %d.\n", (int)uid);
    return std::to_string((int)uid);
  }
  std::string name = pw->pw_name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::to_string((int)uid);
  }
  return name;
}

std::string IPCProcessDirName() { return std::to_string(ProcessGlobals_Get()->rendezvousNumber); }

std::string IPCUserDir() { return cs.root + "/" + IPCUserDirName(); }
std::string IPCProcessDir() { return IPCUserDir() + "/" + IPCProcessDirName(); }

// Opens a directory without following a link in its last component.
int IPCOpenDirAt(int at, const char *name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void IPCAppendStatFailure(const std::string &path) {
  Msg_Append("msg.ipc.badstat", "Cannot stat %s: %s\n", path.c_str(), strerror(errno));
}

// A directory that neither we (nor, where allowed, root) own is not ours to use.
bool IPCCheckOwner(const struct stat &st, const std::string &path, bool rootMayOwn) {
  uid_t uid = getuid();
  if (st.st_uid == uid || (rootMayOwn && st.st_uid == 0)) return true;
  Msg_Append("msg.ipc.notowner", "Directory %s is not owned by uid %d\n", path.c_str(), (int)uid);
  Log_Warning("Cannot start - Directory %s is not owned by uid %d\n", path.c_str(), (int)uid);
  return false;
}

bool IPCSetMode(int fd, const std::string &path, mode_t mode) {
  if (fchmod(fd, mode) == 0) return true;
  Msg_Append("msg.ipc.badmode", "Cannot change mode of %s to 0%o: %s\n", path.c_str(), (unsigned)mode,
             strerror(errno));
  return false;
}

// The process directory and everything in it. With report FALSE nothing is appended.
// Entries are unlinked relative to the opened directory, so a link planted in the tree
// is removed itself and never followed.
bool IPCRemoveSocketDir(bool report) {
  Fd root(IPCOpenDirAt(AT_FDCWD, cs.root.c_str()));
  if (root.fd < 0) return true;  // no root, nothing to remove
  std::string userName = IPCUserDirName();
  Fd user(IPCOpenDirAt(root.fd, userName.c_str()));
  if (user.fd < 0) return true;
  std::string procName = IPCProcessDirName();
  std::string procPath = IPCProcessDir();
  struct stat st;
  if (fstatat(user.fd, procName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(user.fd, procName.c_str(), 0) == 0) return true;
    if (report) Msg_Append("msg.ipcconnect.cantunlink", "Cannot unlink %s: %s\n", procPath.c_str(), strerror(errno));
    return false;
  }
  int procFd = IPCOpenDirAt(user.fd, procName.c_str());
  DIR *dir = procFd >= 0 ? fdopendir(procFd) : nullptr;
  if (!dir) {
    if (report) {
      Msg_Append("msg.ipcconnect.cantopendir", "Cannot open directory %s: %s\n", procPath.c_str(),
                 strerror(errno));
    }
    if (procFd >= 0) close(procFd);
    return false;
  }
  bool ok = true;
  while (struct dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (unlinkat(dirfd(dir), e->d_name, 0) != 0) {
      if (report) {
        Msg_Append("msg.ipcconnect.cantunlink", "Cannot unlink %s: %s\n",
                   (procPath + "/" + e->d_name).c_str(), strerror(errno));
      }
      ok = false;
      break;
    }
  }
  closedir(dir);
  if (!ok) return false;
  if (unlinkat(user.fd, procName.c_str(), AT_REMOVEDIR) != 0) {
    if (report) Msg_Append("msg.ipcconnect.cantrmdir", "Cannot rmdir %s: %s\n", procPath.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// Step 1: the root, sticky and writable by all, owned by root or by us.
int IPCMakeRoot() {
  const char *root = cs.root.c_str();
  struct stat st;
  if (lstat(root, &st) != 0) {
    mode_t old = umask(0);
    int rc = mkdir(root, 0777);
    int err = errno;
    umask(old);
    if (rc != 0 && err != EEXIST) {
      Msg_Append("msg.ipc.badmkdir", "Cannot make directory %s: %s\n", root, strerror(err));
      return -1;
    }
  }
  Fd fd(IPCOpenDirAt(AT_FDCWD, root));
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    IPCAppendStatFailure(cs.root);
    return -1;
  }
  if (!IPCCheckOwner(st, cs.root, true)) return -1;
  if ((st.st_mode & 01777) != 01777 && !IPCSetMode(fd.fd, cs.root, 01777)) return -1;
  return fd.Release();
}

// Step 2: our own directory in the root, 0755 and owned by the real user.
int IPCMakeUserDir(int rootFd) {
  std::string name = IPCUserDirName();
  std::string path = IPCUserDir();
  struct stat st;
  bool made = false;
  if (fstatat(rootFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (mkdirat(rootFd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      Msg_Append("msg.ipc.badusermkdir", "Cannot make directory %s: %s\n", path.c_str(),
                 strerror(errno));
      return -1;
    }
    made = true;
  }
  Fd fd(IPCOpenDirAt(rootFd, name.c_str()));
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    IPCAppendStatFailure(path);
    return -1;
  }
  if (!IPCCheckOwner(st, path, false)) return -1;
  // Whoever may write here may swap our process directory for one of theirs.
  if ((made || (st.st_mode & 022)) && (st.st_mode & 07777) != 0755 && !IPCSetMode(fd.fd, path, 0755)) {
    return -1;
  }
  return fd.Release();
}

// Step 4: the process directory, fresh.
bool IPCMakeProcessDir(int userFd) {
  std::string name = IPCProcessDirName();
  std::string path = IPCProcessDir();
  if (mkdirat(userFd, name.c_str(), 0755) != 0) {
    Msg_Append("msg.ipc.badprocessmkdir", "Cannot make directory %s: %s\n", path.c_str(),
               strerror(errno));
    return false;
  }
  Fd fd(IPCOpenDirAt(userFd, name.c_str()));
  if (fd.fd < 0) {
    IPCAppendStatFailure(path);
    return false;
  }
  return IPCSetMode(fd.fd, path, 0755);  // exact, whatever the umask says
}

bool IPCConnectInitSteps() {
  Fd root(IPCMakeRoot());
  if (root.fd < 0) return false;
  Fd user(IPCMakeUserDir(root.fd));
  if (user.fd < 0) return false;
  if (!IPCRemoveSocketDir(true)) {
    Msg_Append("msg.ipcconnect.cannotremove", "Cannot remove existing socket directory.\n");
    return false;
  }
  return IPCMakeProcessDir(user.fd);
}

// Runs fn with effective user id 0 when the process may take it; afterwards the
// effective user id is the real one unless it was 0 already.
template <typename Fn>
int IPCAsRoot(Fn fn) {
  uid_t before = geteuid();
  bool raised = before != 0 && seteuid(0) == 0;
  int rc = fn();
  int err = errno;
  if (raised && seteuid(getuid()) != 0) PANIC_PANIC(kTag);  // keeping root would be worse
  errno = err;
  return rc;
}

int64_t IPCTimeoutUS() {
  int32_t ms = Preference_GetLong(IPCCONNECT_TIMEOUT_DEFAULT_MS, IPCCONNECT_TIMEOUT_KEY);
  if (ms <= 0) ms = IPCCONNECT_TIMEOUT_DEFAULT_MS;
  return (int64_t)ms * 1000;
}

// Only our own user or root may hand us a connection: a descriptor from anyone else
// would let them speak as a peer we trust.
bool IPCPeerAllowed(int fd, int *uidOut) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    *uidOut = -1;
    return false;
  }
  *uidOut = (int)cred.uid;
  return cred.uid == 0 || cred.uid == getuid() || cred.uid == geteuid();
}

void IPCRendezvousDrop(IPCRendezvous *r) {
  Poll_CallbackRemove(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, IPCRendezvousRead, r,
                      POLL_DEVICE);
  Poll_CallbackRemove(POLL_CS_MAIN, 0, IPCRendezvousTimeout, r, POLL_REALTIME);
  if (r->fd >= 0) close(r->fd);
  if (r->passedFd >= 0) close(r->passedFd);
  *r = IPCRendezvous{};
  r->fd = -1;
  r->passedFd = -1;
}

// The one byte with the control message. 1 when the descriptor is in, 0 to wait, -1
// when the connection was dropped.
int IPCReceiveDescriptor(IPCRendezvous *r) {
  char byte;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(r->fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    Log_Warning("IPCAcceptConnection: Could not receive fd on %d: %s\n", r->fd, strerror(errno));
    IPCRendezvousDrop(r);
    return -1;
  }
  // Every descriptor that arrived is ours to close unless it is the one we take.
  int fds[kMaxPassedFds * 2];
  size_t count = 0;
  int cmsgs = 0;
  bool shapeOk = true;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    cmsgs++;
    bool rights = c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS;
    if (!rights || c->cmsg_len != CMSG_LEN(sizeof(int))) shapeOk = false;
    if (rights && c->cmsg_len >= CMSG_LEN(0)) {
      size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < k && count < sizeof fds / sizeof fds[0]; i++) {
        memcpy(&fds[count++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      }
    }
  }
  if (n != 1 || cmsgs != 1 || count != 1 || !shapeOk || (msg.msg_flags & MSG_CTRUNC)) {
    for (size_t i = 0; i < count; i++) close(fds[i]);
    Log_Warning("IPCAcceptConnection: Could not receive fd on %d: invalid control message\n", r->fd);
    IPCRendezvousDrop(r);
    return -1;
  }
  r->passedFd = fds[0];
  return 1;
}

// The preamble until 63 bytes are in or the client hung up. TRUE when it is complete.
bool IPCReadPreamble(IPCRendezvous *r) {
  while (r->got < kPreambleBytes) {
    ssize_t n = read(r->fd, r->preamble + r->got, kPreambleBytes - r->got);
    if (n > 0) {
      r->got += (size_t)n;
    } else if (n == 0) {
      return true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return false;
    } else {
      return true;  // what came so far is the preamble
    }
  }
  return true;
}

// Turns a complete rendezvous connection into a peer.
void IPCRendezvousDeclare(IPCRendezvous *r) {
  IPCListener *l = r->listener;
  int passed = r->passedFd;
  r->passedFd = -1;
  char *userName = nullptr;
  char *secondName = nullptr;
  if (r->got > 0) {
    r->preamble[r->got] = '\0';
    userName = strdup(r->preamble);
    size_t nameLen = strlen(r->preamble);
    if (nameLen + 2 < r->got) secondName = strdup(r->preamble + nameLen + 1);
    if (!userName || (nameLen + 2 < r->got && !secondName)) PANIC_NOT_IMPLEMENTED(kTag);
  }
  IPCRendezvousDrop(r);  // closes the rendezvous connection; the slot is free again

  int type = 0;
  socklen_t len = sizeof type;
  if (passed >= POLL_MAX_FD || getsockopt(passed, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_STREAM) {
    Log_Warning("IPCAcceptConnection: passed descriptor %d is not a usable stream socket\n", passed);
    close(passed);
    free(userName);
    free(secondName);
    return;
  }
  IPCConnection connection = IPC_MakeConnection(passed);
  connection.userName = userName;
  connection.secondName = secondName;
  connection.connectTimeUS = (uint64_t)Hostinfo_SystemTimerUS();
  connection.lastReceiveTimeUS = connection.connectTimeUS;
  int one = 1;
  if (setsockopt(passed, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 && errno != EOPNOTSUPP) {
    Log_Warning("IPC posix unable to set socket option to no delay:  %s\n", strerror(errno));
  }
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, l->name, l->type, l->roleSet, &connection);
  IPCThread *peer = IPC_DeclareThread(&desc, false);
  if (!peer) {
    Log_Warning("%s:%d could not open connection\n", __FILE__, __LINE__);
    close(passed);
    free(userName);
    free(secondName);
    return;
  }
  if (l->closeFn) IPC_SetCloseCallback(peer, l->closeFn, nullptr);
  Log_Message("Accepted new connection at %d for thread %s (0x%x)\n", passed, l->name,
              (unsigned)IPC_GetThreadID(peer));
  if (l->acceptFn) l->acceptFn(peer, l->acceptData);
}

void IPCRendezvousRead(void *data) {
  IPCRendezvous *r = static_cast<IPCRendezvous *>(data);
  if (!r->inUse) return;
  if (r->passedFd < 0 && IPCReceiveDescriptor(r) <= 0) return;
  if (IPCReadPreamble(r)) IPCRendezvousDeclare(r);
}

void IPCRendezvousTimeout(void *data) {
  IPCRendezvous *r = static_cast<IPCRendezvous *>(data);
  if (!r->inUse) return;
  Log_Warning("IPCAcceptConnection: rendezvous connection %d timed out %s\n", r->fd,
              r->passedFd < 0 ? "before its descriptor" : "in its preamble");
  IPCRendezvousDrop(r);
}

void IPCAcceptConnection(void *data) {
  IPCListener *l = static_cast<IPCListener *>(data);
  int fd = accept4(l->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Log_Warning("Could not accept connection on %d: %s\n", l->fd, strerror(errno));
    }
    return;
  }
  int uid = -1;
  if (!IPCPeerAllowed(fd, &uid)) {
    Log_Warning("IPCAcceptConnection: refused connection on %d from uid %d\n", l->fd, uid);
    close(fd);
    return;
  }
  IPCRendezvous *slot = nullptr;
  for (IPCRendezvous &r : cs.pending) {
    if (!r.inUse) {
      slot = &r;
      break;
    }
  }
  if (!slot || fd >= POLL_MAX_FD) {
    Log_Warning("IPCAcceptConnection: too many rendezvous connections on %d, dropped %d\n", l->fd, fd);
    close(fd);
    return;
  }
  *slot = IPCRendezvous{};
  slot->inUse = true;
  slot->listener = l;
  slot->fd = fd;
  slot->passedFd = -1;
  Poll_Callback(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, IPCRendezvousRead, slot,
                POLL_DEVICE, fd, 0);
  // Timers live in the main class; a reply wait meanwhile only postpones the drop.
  Poll_Callback(POLL_CS_MAIN, 0, IPCRendezvousTimeout, slot, POLL_REALTIME, IPCTimeoutUS(), 0);
}

void IPCListenerFree(IPCListener *l) {
  for (IPCRendezvous &r : cs.pending) {
    if (r.inUse && r.listener == l) IPCRendezvousDrop(&r);
  }
  Poll_CallbackRemove(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, IPCAcceptConnection, l,
                      POLL_DEVICE);
  close(l->fd);
  free(l->name);
  free(l);
}

// The process id that owns a lock link: the number in the last component of its target.
int IPCLinkOwnerPid(const char *linkPath) {
  char target[kPathMax];
  ssize_t n = readlink(linkPath, target, sizeof target - 1);
  if (n < 0) return -1;
  target[n] = '\0';
  while (n > 0 && target[n - 1] == '/') target[--n] = '\0';
  const char *slash = strrchr(target, '/');
  const char *last = slash ? slash + 1 : target;
  if (*last == '\0') return -1;
  return atoi(last);
}

bool IPCMakeLockLink(const std::string &linkPath) {
  std::string procDir = IPCProcessDir();
  if (symlink(procDir.c_str(), linkPath.c_str()) != 0) {
    Log_Warning("Cannot make symlink %s: %s\n", linkPath.c_str(), strerror(errno));
    Msg_Append("msg.ipc.badprocesssymlink", "Cannot make symlink %s: %s\n", linkPath.c_str(),
               strerror(errno));
    return false;
  }
  return true;
}

// TRUE when a listener still answers on the socket behind the link.
bool IPCLockLinkServed(const std::string &linkPath, const char *socketName) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string tail = std::string("/") + (socketName ? socketName : "") + "-fd";
  std::string base = linkPath;
  if (base.size() + tail.size() >= sizeof addr.sun_path) {
    // A long configuration path makes a long link name, and a cut address would never
    // reach the owner, so its live link would pass for stale and be taken over. The
    // process directory the link names is short (the owner's listeners are bound in
    // it), so go through that.
    char target[kPathMax];
    ssize_t n = readlink(linkPath.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    base = target[0] == '/' ? std::string(target) : cs.root + "/" + target;
    if (base.size() + tail.size() >= sizeof addr.sun_path) return false;  // nobody listens there
  }
  std::string path = base + tail;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return false;
  if (connect(fd.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) return true;
  return errno == EINPROGRESS || errno == EAGAIN;
}

bool IPCProcessLockCreate(const std::string &linkPath, const char *socketName) {
  struct stat st;
  if (lstat(linkPath.c_str(), &st) != 0) return IPCMakeLockLink(linkPath);
  if (IPCLockLinkServed(linkPath, socketName)) {
    int pid = IPCLinkOwnerPid(linkPath.c_str());
    Log_Warning("Another process is already running for this config file : pid=%d\n", pid);
    Msg_Append("msg.ipc.processsymlinkexists",
               "Another process is already running for this config file : pid=%d\n", pid);
    return false;
  }
  Log_Message("Removing stale symlink %s\n", linkPath.c_str());
  if (unlink(linkPath.c_str()) != 0 &&
      IPCAsRoot([&] { return unlink(linkPath.c_str()); }) != 0) {
    Log_Warning("Cannot remove stale symlink %s: %s\n", linkPath.c_str(), strerror(errno));
    Msg_Append("msg.ipc.badprocessunlinkstale", "Cannot remove stale symlink %s: %s\n",
               linkPath.c_str(), strerror(errno));
    return false;
  }
  return IPCMakeLockLink(linkPath);
}

bool IPCProcessLockRemove(const std::string &linkPath) {
  if (IPCLinkOwnerPid(linkPath.c_str()) != ProcessGlobals_Get()->rendezvousNumber) return true;
  if (unlink(linkPath.c_str()) != 0) {
    Log_Warning("Cannot remove symlink %s: %s\n", linkPath.c_str(), strerror(errno));
    Msg_Append("msg.ipc.badprocessunlink", "Cannot remove symlink %s: %s\n", linkPath.c_str(),
               strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

void IPCConnect_SetRoot(const char *root) {
  cs.root = root && *root ? root : IPCCONNECT_DEFAULT_ROOT;
}

const char *IPCConnect_Root(void) { return cs.root.c_str(); }

bool IPCSocketDirPath(bool userOnly, char *buffer, size_t length) {
  std::string path = userOnly ? IPCUserDir() : IPCProcessDir();
  if (!buffer || path.size() >= length) return false;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

bool IPCConnect_Init(void) {
  if (IPCConnectInitSteps()) return true;
  Msg_Post(MSG_ERROR, "msg.ipc.connectInitFailed", "Failed to initialize server connections.\n");
  return false;
}

void IPCConnect_Exit(void) {
  while (IPCListener *l = cs.listeners) {
    cs.listeners = l->next;
    IPCListenerFree(l);
  }
  for (IPCRendezvous &r : cs.pending) {
    if (r.inUse) IPCRendezvousDrop(&r);
  }
  IPCRemoveSocketDir(false);
}

bool IPC_Listen(const IPCThreadDesc *desc, IPCAcceptCallback acceptFn, void *data,
                IPCCloseCallback closeFn) {
  const char *descName = desc && desc->name ? desc->name : "";
  std::string dir = IPCProcessDir();
  std::string name = std::string(descName) + "-fd";
  std::string path = dir + "/" + name;
  struct sockaddr_un addr = {};
  // The address field is short; a longer path would bind somewhere else, truncated.
  if (strlen(descName) > IPCCONNECT_MAX_NAME || dir.size() + 1 + name.size() + 1 > kPathMax - 1 ||
      path.size() >= sizeof addr.sun_path) {
    Msg_Append("msg.ipc.sockettoolong", "Socket name ``%s/%s'' is too long.\n", dir.c_str(),
               name.c_str());
    return false;
  }
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) {
    Msg_Append("msg.ipc.badsocket", "Cannot create UNIX socket: %s\n", strerror(errno));
    return false;
  }
  if (fd.fd >= POLL_MAX_FD) {
    Msg_Append("msg.ipc.badsocket", "Cannot create UNIX socket: %s\n", strerror(EMFILE));
    return false;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Only its user connects: root (the daemon that hands us connections) needs no mode.
  int rc = IPCAsRoot([&] {
    mode_t old = umask(0177);
    int r = bind(fd.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    int err = errno;
    umask(old);
    if (r == 0 && geteuid() == 0 && getuid() != 0 && lchown(path.c_str(), getuid(), getgid()) != 0) {
      err = errno;
      unlink(path.c_str());
      r = -1;
    }
    errno = err;
    return r;
  });
  if (rc != 0) {
    Msg_Append("msg.ipc.badbind", "Cannot bind UNIX socket to %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  int flags = fcntl(fd.fd, F_GETFL);
  if (flags < 0 || fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    Msg_Append("msg.ipc.badnonblock", "Cannot make socket %s non-blocking: %s.\n", path.c_str(),
               strerror(errno));
    return false;
  }
  if (listen(fd.fd, IPCCONNECT_BACKLOG) != 0) {
    Msg_Append("msg.ipc.badlisten", "Cannot listen on socket %s: %s.\n", path.c_str(), strerror(errno));
    return false;
  }
  IPCListener *l = static_cast<IPCListener *>(calloc(1, sizeof(IPCListener)));
  char *copy = strdup(descName);
  if (!l || !copy) PANIC_NOT_IMPLEMENTED(kTag);
  l->name = copy;
  l->type = desc ? desc->type : 0;
  l->roleSet = desc ? desc->roleSet : 0;
  l->fd = fd.Release();
  l->acceptFn = acceptFn;
  l->acceptData = data;
  l->closeFn = closeFn;
  l->next = cs.listeners;
  cs.listeners = l;
  Poll_Callback(POLL_CS_IPC, POLL_FLAG_PERIODIC | POLL_FLAG_READ, IPCAcceptConnection, l,
                POLL_DEVICE, l->fd, 0);
  return true;
}

bool IPC_ProcessLock(const char *configPath, bool create, const char *socketName) {
  char escaped[kPathMax];
  Util_EscapeURL(configPath ? configPath : "", escaped, sizeof escaped);
  std::string linkPath = cs.root + "/" + escaped;
  if (linkPath.size() >= kPathMax) linkPath.resize(kPathMax - 1);
  if (File_CreateLockFile(linkPath.c_str(), ".LOCK", linkPath.c_str(), true) != 1) return false;
  bool result = create ? IPCProcessLockCreate(linkPath, socketName) : IPCProcessLockRemove(linkPath);
  if (File_RemoveLockFile(linkPath.c_str(), ".LOCK") != 1) result = false;
  return result;
}

int IPCConnect_PendingCount(void) {
  int n = 0;
  for (const IPCRendezvous &r : cs.pending) n += r.inUse ? 1 : 0;
  return n;
}
