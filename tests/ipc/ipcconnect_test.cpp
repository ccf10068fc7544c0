// Rendezvous sockets: the directory tree and its modes, descriptors handed over with the
// preamble becoming peers that speak IPC (the client is tests/peers/rendezvous_client.py,
// which never links our code), broken control messages, idle clients, foreign senders
// and foreign directories, and the per-configuration lock link.
//
// Every test works in a root of its own, never in the real "/tmp/.halvex".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/lock.h"
#include "foundation/msg.h"
#include "foundation/preference.h"
#include "foundation/slavewalk.h"
#include "ipc/catalog.h"
#include "ipc/ipc_fixture.h"
#include "ipc/ipcconnect.h"

namespace {

// SetUp stores this as the process's rendezvous number. It then turns up as the last part of the
// process directory, as in "<userDir>/4242", and as "pid=4242" when a second process lock is
// refused.
constexpr int kRendezvousNumber = 4242;
// Serves as both user id and group id, in AsNobody and in the chown of the foreign directory test.
constexpr uid_t kNobody = 65534;

// Posted messages pile up here, one after another, so tests search it with find instead of
// comparing it whole. SetUp clears it, and tests that provoke several failures clear it again
// before each one.
std::string gPosted;
// Stands in for both the post and the postLocal hook. A null text adds nothing.
int RecordPost(MsgType, const char *, const char *text) {
  gPosted += text ? text : "";
  return 0;
}

// What a test saw of one accepted peer, taken while it is alive.
struct Accepted {
  std::string name;
  uint32_t roleSet = 0;
  int32_t id = -1;
  // These flags keep "no string came" apart from "an empty string came", since user and second are
  // "" in both cases.
  bool hasUser = false, hasSecond = false;
  std::string user, second;
  uint64_t connectTime = 0;
  // Stays -1 if the option cannot be read, so a failed getsockopt also fails the check for 1.
  int noDelay = -1;
  // Rendezvous connections still waiting at the moment of the accept callback. The idle client
  // test relies on it, because a count taken later could not show that both were there together.
  int pendingAtAccept = -1;
  uint64_t lastReceiveAtClose = 0;
  bool closed = false;
};
std::vector<Accepted> gAccepted;

// Copies the strings instead of keeping the pointers: tests look at the record after the client
// has exited, when the peer may be gone. The data pointer has to be the one Listen handed to
// IPC_Listen.
void OnAccept(IPCThread *peer, void *data) {
  EXPECT_EQ(data, &gAccepted);
  Accepted a;
  a.name = IPC_GetThreadName(peer);
  a.roleSet = peer->roleSet;
  a.id = IPC_GetThreadID(peer);
  const char *u = IPC_GetThreadUserName(peer);
  const char *s = IPC_GetThreadSecondName(peer);
  a.hasUser = u != nullptr;
  a.hasSecond = s != nullptr;
  a.user = u ? u : "";
  a.second = s ? s : "";
  a.connectTime = IPC_GetThreadConnectTime(peer);
  socklen_t len = sizeof a.noDelay;
  getsockopt(IPC_GetThreadSocket(peer), IPPROTO_TCP, TCP_NODELAY, &a.noDelay, &len);
  a.pendingAtAccept = IPCConnect_PendingCount();
  gAccepted.push_back(a);
}

// Finds the record by thread id. Records already closed are passed over, so if an id came up again
// for a later peer, the earlier record would keep its own time.
void OnClose(IPCThread *peer, void *, bool) {
  for (Accepted &a : gAccepted) {
    if (a.id == IPC_GetThreadID(peer) && !a.closed) {
      a.closed = true;
      a.lastReceiveAtClose = IPC_GetThreadLastReceiveTime(peer);
    }
  }
}

// Does nothing when called; what matters is that a repeating timer is registered with the loop.
void Tick(void *) {}

// Uses lstat, so a symbolic link reports itself and not its target. A path that cannot be examined
// gives 0, which the tests read as "does not exist", and leaves *owner alone. The result includes
// the file type bits, hence the masks with 07777 at the callers.
mode_t ModeOf(const std::string &path, uid_t *owner = nullptr) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  if (owner) *owner = st.st_uid;
  return st.st_mode;
}

// The descriptor that the directory walk itself opens is counted too. It adds the same amount to
// each call, so the difference between two counts is what carries meaning.
int OpenFdCount() {
  int n = 0;
  for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

// Moves on by one character after a match, so overlapping matches count separately: "aa" is found
// twice in "aaa".
size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Lets a preamble with NUL bytes travel as a program argument, which would otherwise end at the
// first NUL. "alice\0" becomes "616c69636500".
std::string HexOf(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte of 0x80 or more would give a negative
  // index into digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One descriptor-passing message: the byte carrying fds (none: plain data), then data.
bool SendRendezvous(int fd, const std::vector<int> &fds, const std::string &data) {
  // A stream socket needs at least one byte of ordinary data to carry a control message, so this
  // byte goes out even though its value is of no interest.
  char byte = 0;
  struct iovec iov = {&byte, 1};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Holds at most four descriptors, and a longer fds would run past its end. The alignment is
  // needed because the buffer is accessed as a cmsghdr.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  // With no descriptors msg_control stays null, so the byte arrives without any control message.
  // The "no control message" case depends on that.
  if (!fds.empty()) {
    msg.msg_control = control;
    // CMSG_SPACE counts the padding after the data and CMSG_LEN does not. With a 16-byte header
    // and 8-byte alignment, one descriptor takes 24 bytes of space but has a length of 20.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  // The listener may already have closed its end. MSG_NOSIGNAL turns that into a false result
  // instead of a SIGPIPE that would kill the process.
  if (sendmsg(fd, &msg, MSG_NOSIGNAL) != 1) return false;
  // The preamble is a second, separate send, so no descriptors are attached to it. Empty data
  // counts as success.
  return data.empty() || send(fd, data.data(), data.size(), MSG_NOSIGNAL) == (ssize_t)data.size();
}

int ConnectTo(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the reason connect failed is put back for the caller. The
    // foreign sender test tells EACCES from other failures by it.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Statfs that calls every file system a local disk, so the lock link can be tested
// wherever the temporary directory lives.
int LocalDiskStatfs(const char *, struct statfs *out) {
  // Leaves each field other than the type at zero, and reports success without looking at the
  // path.
  memset(out, 0, sizeof *out);
  out->f_type = 0xEF53;
  return 0;
}

class IPCConnectTest : public ::testing::Test {
 protected:
  ipctest::Env env;
  // dir is the temporary directory that TearDown deletes, and the other four paths lie below it:
  // root, then userDir, then procDir, then the listener's socket.
  std::string dir, root, userDir, procDir, socketPath;
  std::string savedHome;
  // Processes forked but not yet reaped. A pid has to leave this list once it is reaped, or
  // TearDown would signal a number that may belong to another process by then.
  std::vector<pid_t> children;

  void SetUp() override {
    char tmpl[] = "/tmp/halvex-rdv-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    root = dir + "/.halvex";
    const char *home = getenv("HOME");
    savedHome = home ? home : "";
    mkdir((dir + "/home").c_str(), 0700);
    // HOME and the system preference root point into the temporary directory before
    // Preference_Init runs.
    setenv("HOME", (dir + "/home").c_str(), 1);
    Preference_SetSystemRoot((dir + "/system").c_str());
    env.Start("MKS", IPC_THREAD_MKS, IPC_ROLE_LOCAL_MKS);
    Preference_Init();
    IPCCatalog_RegisterAll();
    IPCCatalog_BindProgram(IPCCATALOG_PROGRAM_DISPLAY);
    IPCConnect_SetRoot(root.c_str());
    // The root and this number must both be in place before the paths are asked for below, because
    // procDir is built from them.
    ProcessGlobals_Get()->rendezvousNumber = kRendezvousNumber;
    char path[4096];
    // The flag picks the level: true gives the user's directory, false the process directory
    // inside it.
    ASSERT_TRUE(IPCSocketDirPath(true, path, sizeof path));
    userDir = path;
    ASSERT_TRUE(IPCSocketDirPath(false, path, sizeof path));
    procDir = path;
    // The file name is the listener's name, "mks" in Listen, followed by "-fd".
    socketPath = procDir + "/mks-fd";
    gPosted.clear();
    gAccepted.clear();
    Msg_Reset(false);
    // Starts from a copy of the console hooks, so the hooks that are not replaced below keep
    // working as usual.
    MsgHookTable hooks = *Msg_ConsoleHooks();
    hooks.post = RecordPost;
    hooks.postLocal = RecordPost;
    Msg_SetHooks(&hooks);
    // Keeps loop passes short, so waits on child processes see their exit promptly.
    Poll_CallbackRealTime(Tick, nullptr, 10000, true);
  }

  void TearDown() override {
    // Children are still listed here when a test ended during a wait. They are killed and reaped
    // before the listener and the directories they may be using go away.
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    IPCConnect_Exit();
    env.Stop();
    Poll_CallbackRealTimeRemove(Tick, nullptr, true);
    Msg_SetHooks(Msg_ConsoleHooks());
    Msg_Reset(false);
    FileLock_SetSeams(nullptr);
    IPCConnect_SetRoot(nullptr);
    Preference_Exit();
    Preference_SetSystemRoot(nullptr);
    setenv("HOME", savedHome.c_str(), 1);
    // With an error code, a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Needs a successful IPCConnect_Init first, since the socket is created inside the process
  // directory. The name "mks" has to agree with socketPath, which the clients connect to.
  bool Listen() {
    IPCThreadDesc desc;
    IPC_InitThreadDesc(&desc, "mks", IPC_THREAD_MKS, IPC_ROLE_REMOTE_MKS, nullptr);
    return IPC_Listen(&desc, OnAccept, &gAccepted, OnClose);
  }

  // Runs the Python client with a preamble; its report lands in *report.
  int RunClient(const std::string &preamble, std::string *report) {
    // The list is back at its earlier size after each run, so successive runs within one test use
    // the same file name.
    std::string out = dir + "/client-" + std::to_string(children.size()) + ".out";
    pid_t pid = fork();
    if (pid == 0) {
      // The child must not keep copies of our sockets, because a connection stays open for as long
      // as any process holds its descriptor.
      for (int fd = 3; fd < 1024; fd++) close(fd);
      std::string script = std::string(HALVEX_PEERS_DIR) + "/rendezvous_client.py";
      std::string hex = HexOf(preamble);
      setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
      execl(HALVEX_PYTHON, HALVEX_PYTHON, script.c_str(), "--socket", socketPath.c_str(),
            "--preamble", hex.c_str(), "--out", out.c_str(), (char *)nullptr);
      // Reached when execl fails. _exit leaves without running the exit handlers that the child
      // inherited from the test program.
      _exit(127);
    }
    children.push_back(pid);
    int status = -1;
    // A blocking waitpid would deadlock here: the listener lives in this process and has to keep
    // running for the client to get its answers. WNOHANG makes each check return at once.
    bool done = ipctest::PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60);
    children.pop_back();
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    *report = ipctest::ReadFile(out);
    // A death by signal is reported as 128 plus the signal number, as shells do, so SIGKILL gives
    // 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Forks a child that takes the nobody user and runs fn; its exit status.
  int AsNobody(const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid == 0) {
      // The order is fixed: once setuid has given up root, the groups can no longer be changed.
      // Status 90 means the switch itself failed and lies apart from the codes that handOver
      // returns.
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(90);
      // fn runs in a forked copy of the process, so nothing it changes in memory reaches the test.
      // The exit status is the whole answer.
      _exit(fn());
    }
    children.push_back(pid);
    int status = -1;
    bool done = ipctest::PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    children.pop_back();
    if (!done) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(IPCConnectTest, DirectoryTreeWithItsModesAndStaleEntriesRemoved) {
  // Both passes share one fixture. Removing root at the end of the first pass lets the second
  // build its stale tree from nothing.
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale tree" : "fresh tree");
    if (stale) {
      // A root with a wrong mode, a user directory others may write, and a process
      // directory left over with a socket and a file in it.
      ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
      ASSERT_EQ(mkdir(userDir.c_str(), 0700), 0);
      // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022. chmod is not, so the
      // directory is writable for others whatever the umask.
      ASSERT_EQ(chmod(userDir.c_str(), 0777), 0);
      ASSERT_EQ(mkdir(procDir.c_str(), 0700), 0);
      int old = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
      ASSERT_EQ(bind(old, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
      // Closing a bound Unix socket leaves its file behind, which is how a process that died would
      // leave it. Binding the same path again fails while that file exists.
      close(old);
      int f = open((procDir + "/leftover").c_str(), O_CREAT | O_WRONLY, 0644);
      close(f);
    }
    ASSERT_TRUE(IPCConnect_Init()) << gPosted;
    // An unlikely uid to start from: if ModeOf failed it would leave this value in place and the
    // owner check would fail.
    uid_t owner = 12345;
    EXPECT_TRUE(S_ISDIR(ModeOf(root)));
    // The sticky bit lets each user create a directory here while keeping them from removing or
    // renaming those of others.
    EXPECT_EQ(ModeOf(root) & 07777, 01777u);
    EXPECT_EQ(ModeOf(userDir, &owner) & 07777, 0755u);
    EXPECT_EQ(owner, getuid());
    EXPECT_EQ(ModeOf(procDir) & 07777, 0755u);
    // In the stale pass this shows that the old socket and the leftover file are both gone.
    EXPECT_TRUE(std::filesystem::is_empty(procDir));
    EXPECT_EQ(userDir, root + "/" + std::filesystem::path(userDir).filename().string());
    EXPECT_EQ(procDir, userDir + "/" + std::to_string(kRendezvousNumber));

    ASSERT_TRUE(Listen()) << Msg_GetMessages();
    mode_t m = ModeOf(socketPath, &owner);
    EXPECT_TRUE(S_ISSOCK(m));
    EXPECT_EQ(m & 0777, 0600u) << "only its user may connect";
    EXPECT_EQ(owner, getuid());

    IPCConnect_Exit();
    EXPECT_EQ(ModeOf(procDir), 0u) << "the process directory goes at exit";
    EXPECT_TRUE(S_ISDIR(ModeOf(userDir)));
    std::filesystem::remove_all(root);
  }

  // A name that would not fit the socket address is refused, not truncated.
  ASSERT_TRUE(IPCConnect_Init());
  // One character over the limit. The expected message holds the complete path, which shows that
  // nothing was cut off.
  std::string longName(IPCCONNECT_MAX_NAME + 1, 'n');
  IPCThreadDesc desc;
  IPC_InitThreadDesc(&desc, longName.c_str(), IPC_THREAD_MKS, IPC_ROLE_REMOTE_MKS, nullptr);
  Msg_Reset(false);
  EXPECT_FALSE(IPC_Listen(&desc, OnAccept, &gAccepted, OnClose));
  EXPECT_NE(std::string(Msg_GetMessages()).find("Socket name ``" + procDir + "/" + longName + "-fd'' is too long.\n"),
            std::string::npos)
      << Msg_GetMessages();
}

TEST_F(IPCConnectTest, LinksInTheTreeAreNeverFollowed) {
  std::string victim = dir + "/victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
  // A file inside the link's target, so that a cleanup which followed the link would leave a
  // visible trace.
  int f = open((victim + "/precious").c_str(), O_CREAT | O_WRONLY, 0644);
  close(f);

  // The root or the user directory as a link: refused.
  struct Case {
    const char *what;
    std::string link;
  } refused[] = {{"root", root}, {"user directory", userDir}};
  for (const Case &c : refused) {
    SCOPED_TRACE(c.what);
    // remove_all deletes a link itself and not what it points to, so victim survives from one case
    // to the next.
    std::filesystem::remove_all(root);
    // The user directory link needs a real root to sit in. In the other case root itself is the
    // link, so nothing may exist there yet.
    if (c.link == userDir) {
      ASSERT_EQ(mkdir(root.c_str(), 01777), 0);
    }
    ASSERT_EQ(symlink(victim.c_str(), c.link.c_str()), 0);
    gPosted.clear();
    EXPECT_FALSE(IPCConnect_Init());
    EXPECT_NE(gPosted.find("Cannot stat " + c.link + ": "), std::string::npos) << gPosted;
    EXPECT_NE(gPosted.find("Failed to initialize server connections."), std::string::npos);
    EXPECT_EQ(ModeOf(victim) & 07777, 0755u) << "the target's mode is untouched";
  }

  // A stale process directory that is a link: the link goes, its target stays whole.
  std::filesystem::remove_all(root);
  ASSERT_EQ(mkdir(root.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(userDir.c_str(), 0755), 0);
  ASSERT_EQ(symlink(victim.c_str(), procDir.c_str()), 0);
  EXPECT_TRUE(IPCConnect_Init()) << gPosted;
  // ModeOf does not follow links, so this holds only if a real directory has taken the link's
  // place.
  EXPECT_TRUE(S_ISDIR(ModeOf(procDir)));
  EXPECT_TRUE(std::filesystem::exists(victim + "/precious"));
}

TEST_F(IPCConnectTest, DirectoryOwnedByAnotherUserIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a directory to another user needs root";
  }
  struct Case {
    const char *what;
    std::string path;
  } cases[] = {{"user directory", userDir}, {"root", root}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root);
    ASSERT_EQ(mkdir(root.c_str(), 01777), 0);
    // Repeats the mode given to mkdir because the umask may have removed the write bits. With root
    // correct, the owner is what stands out.
    ASSERT_EQ(chmod(root.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(userDir.c_str(), 0755), 0);
    // One of the two directories changes hands in each case, so the path in the message shows
    // which level was caught.
    ASSERT_EQ(chown(c.path.c_str(), kNobody, kNobody), 0);
    gPosted.clear();
    EXPECT_FALSE(IPCConnect_Init());
    std::string text = "Directory " + c.path + " is not owned by uid " + std::to_string(getuid()) + "\n";
    EXPECT_NE(gPosted.find(text), std::string::npos) << gPosted;
    EXPECT_NE(gPosted.find("Failed to initialize server connections."), std::string::npos);
    // The same text goes two ways: posted to the user as it stands, and logged with a prefix.
    EXPECT_NE(env.Log().find("Cannot start - " + text), std::string::npos) << env.Log();
    EXPECT_EQ(ModeOf(procDir), 0u) << "nothing is made in a foreign directory";
  }
}

TEST_F(IPCConnectTest, PassedDescriptorWithPreambleBecomesAPeer) {
  ASSERT_TRUE(IPCConnect_Init()) << gPosted;
  ASSERT_TRUE(Listen());
  using namespace std::string_literals;
  struct Case {
    // The rows use the s suffix because a plain literal would end at its first NUL and lose the
    // second string.
    std::string preamble;
    const char *user;    // NULL: none
    const char *second;  // NULL: none
  } cases[] = {
      {"alice\0"s, "alice", nullptr},
      {"alice\0ticket-7\0"s, "alice", "ticket-7"},
      {"alice\0x"s, "alice", nullptr},  // one byte after the NUL is no second string
      {"alice\0xy"s, "alice", "xy"},
      {""s, nullptr, nullptr},
      {std::string(70, 'b'), "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", nullptr},
  };
  // The cases cover where the preamble splits. The first NUL ends the user name, and two or more
  // bytes after it make a second string, with or without a closing NUL. An empty preamble gives
  // neither string, and 70 bytes without a NUL give a shortened name.
  for (const Case &c : cases) {
    SCOPED_TRACE("preamble " + HexOf(c.preamble));
    size_t before = gAccepted.size();
    std::string report;
    ASSERT_EQ(RunClient(c.preamble, &report), 0) << env.Log();
    // Exactly one more record: the rendezvous connection that carried the descriptor must not
    // become a peer as well.
    ASSERT_EQ(gAccepted.size(), before + 1);
    const Accepted &a = gAccepted.back();
    EXPECT_EQ(a.name, "mks");
    EXPECT_EQ(a.roleSet, IPC_ROLE_REMOTE_MKS);
    EXPECT_EQ(a.hasUser, c.user != nullptr);
    EXPECT_EQ(a.user, c.user ? c.user : "");
    EXPECT_EQ(a.hasSecond, c.second != nullptr);
    EXPECT_EQ(a.second, c.second ? c.second : "");
    EXPECT_EQ(a.noDelay, 1) << "a TCP connection is set to no delay";
    EXPECT_GT(a.connectTime, 0u);
    // The peer answered its own id and the user name that came with it.
    EXPECT_NE(report.find("callerId=" + std::to_string(a.id) + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("userName=" + std::string(c.user ? c.user : "(null)") + "\n"),
              std::string::npos)
        << report;
    // The client has exited, but its peer is closed when the loop notices, so the test has to wait
    // for the callback.
    ASSERT_TRUE(ipctest::PollUntil([&] { return gAccepted.back().closed; }))
        << "the listener's close callback runs when the client goes";
    EXPECT_GE(gAccepted.back().lastReceiveAtClose, a.connectTime);
    EXPECT_NE(env.Log().find("Accepted new connection at "), std::string::npos);
  }
  EXPECT_EQ(IPCConnect_PendingCount(), 0);
}

TEST_F(IPCConnectTest, BrokenControlMessagesAreDroppedWithALogLine) {
  ASSERT_TRUE(IPCConnect_Init()) << gPosted;
  ASSERT_TRUE(Listen());
  const std::string invalid = "IPCAcceptConnection: Could not receive fd on ";
  const std::string notSocket = "is not a usable stream socket";
  enum Kind { kNoControl, kTwoFds, kHangUp, kPipe };
  struct Case {
    const char *what;
    Kind kind;
    // The log line that the case has to produce. Three of the four share one.
    const std::string *line;
  } cases[] = {
      {"no control message", kNoControl, &invalid},
      {"two descriptors", kTwoFds, &invalid},
      {"hangs up at once", kHangUp, &invalid},
      {"a pipe instead of a socket", kPipe, &notSocket},
  };
  // Taken after Listen, so the listener's own descriptors are in both counts and cancel out.
  int fdsBefore = OpenFdCount();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The log keeps growing over the cases, and an earlier one may have written the same line.
    // Waiting for the count to rise proves that this case wrote its own.
    size_t seen = Count(env.Log(), *c.line);
    int client = ConnectTo(socketPath);
    ASSERT_GE(client, 0) << strerror(errno);
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(pipe(b), 0);
    switch (c.kind) {
      case kNoControl:
        // The explicit length of 6 keeps the closing NUL in the string.
        EXPECT_TRUE(SendRendezvous(client, {}, std::string("alice\0", 6)));
        break;
      case kTwoFds:
        EXPECT_TRUE(SendRendezvous(client, {a[0], b[0]}, std::string("alice\0", 6)));
        break;
      case kHangUp:
        // Nothing is sent; the close below is the whole case.
        break;
      case kPipe:
        EXPECT_TRUE(SendRendezvous(client, {b[0]}, std::string("alice\0", 6)));
        break;
    }
    close(client);
    // A descriptor in flight keeps its own reference, so our copies can go right after sending.
    // From here on, extra descriptors in the count are ones the receiving side has left open.
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
    ASSERT_TRUE(ipctest::PollUntil([&] { return Count(env.Log(), *c.line) > seen; })) << env.Log();
    if (*c.line == invalid) {
      EXPECT_NE(env.Log().find(": invalid control message\n"), std::string::npos);
    }
    EXPECT_TRUE(ipctest::PollUntil([&] { return IPCConnect_PendingCount() == 0; }));
    EXPECT_TRUE(gAccepted.empty()) << "no peer is declared";
  }
  EXPECT_EQ(OpenFdCount(), fdsBefore) << "every descriptor that came in was closed";
}

TEST_F(IPCConnectTest, AClientThatSendsNothingDoesNotStopOtherAccepts) {
  ASSERT_TRUE(IPCConnect_Init()) << gPosted;
  ASSERT_TRUE(Listen());
  int idle = ConnectTo(socketPath);
  ASSERT_GE(idle, 0);
  // Without this wait the second client might connect first, and the test would no longer show an
  // accept that happens while another connection is pending.
  ASSERT_TRUE(ipctest::PollUntil([] { return IPCConnect_PendingCount() == 1; }));

  std::string report;
  ASSERT_EQ(RunClient(std::string("bob\0", 4), &report), 0) << env.Log();
  ASSERT_EQ(gAccepted.size(), 1u);
  EXPECT_EQ(gAccepted[0].user, "bob");
  // One, not two: the idle client still counts, while bob's own connection has already left the
  // count when the callback runs.
  EXPECT_EQ(gAccepted[0].pendingAtAccept, 1) << "the idle client was still waiting meanwhile";
  EXPECT_NE(report.find("userName=bob\n"), std::string::npos) << report;
  close(idle);
}

TEST_F(IPCConnectTest, RendezvousConnectionsThatStallAreDroppedAfterTheSetting) {
  // Set before the listener exists, so both stalled connections below fall under it.
  ASSERT_TRUE(Preference_SetLong(100, IPCCONNECT_TIMEOUT_KEY));
  ASSERT_TRUE(IPCConnect_Init()) << gPosted;
  ASSERT_TRUE(Listen());
  int fdsBefore = OpenFdCount();

  // One sends nothing; one hands over a descriptor and half a preamble, and stays.
  int idle = ConnectTo(socketPath);
  int half = ConnectTo(socketPath);
  ASSERT_GE(idle, 0);
  ASSERT_GE(half, 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // "ali" has no NUL and the connection stays open, so the listener cannot tell that the name is
  // finished. This client stalls one stage later than the idle one and gets a different log line.
  ASSERT_TRUE(SendRendezvous(half, {pair[0]}, "ali"));
  // With our copy gone, the listener holds the last one. The end of file read from pair[1] below
  // therefore proves that the listener closed it.
  close(pair[0]);
  for (int fd : {idle, pair[1]}) {
    struct timeval tv = {20, 0};  // a missed close fails the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Both have to be seen waiting first. Otherwise the wait for zero could succeed before either
  // had been accepted.
  ASSERT_TRUE(ipctest::PollUntil([] { return IPCConnect_PendingCount() == 2; }));
  ASSERT_TRUE(ipctest::PollUntil([] { return IPCConnect_PendingCount() == 0; }));
  std::string log = env.Log();
  EXPECT_NE(log.find("timed out before its descriptor"), std::string::npos) << log;
  EXPECT_NE(log.find("timed out in its preamble"), std::string::npos) << log;
  EXPECT_TRUE(gAccepted.empty());
  char byte;
  EXPECT_EQ(read(idle, &byte, 1), 0) << "the rendezvous connection was closed";
  EXPECT_EQ(read(pair[1], &byte, 1), 0) << "the passed descriptor was closed too";
  for (int fd : {idle, half, pair[1]}) close(fd);
  EXPECT_EQ(OpenFdCount(), fdsBefore);
}

TEST_F(IPCConnectTest, OnlyOurUserOrRootMayHandUsAConnection) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "playing another user needs root";
  }
  ASSERT_TRUE(IPCConnect_Init()) << gPosted;
  ASSERT_TRUE(Listen());
  std::string path = socketPath;
  // Runs in the child as nobody, and its return value becomes the exit status. 10 means the
  // socket's mode refused us, 11 that connect failed otherwise, 12 that no pair could be made, 13
  // that the descriptor was still held somewhere, and 0 that it was dropped.
  auto handOver = [path] {
    int fd = ConnectTo(path);
    if (fd < 0) return errno == EACCES ? 10 : 11;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 12;
    // The listener may drop us before we are done writing: what matters is that it
    // takes no descriptor of ours.
    SendRendezvous(fd, {pair[0]}, std::string("mallory\0", 8));
    close(fd);
    char byte;
    struct timeval tv = {20, 0};
    setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    close(pair[0]);
    // End of file means no process holds the other end any more. If someone kept it, the receive
    // timeout makes read return -1 and the result is 13.
    return read(pair[1], &byte, 1) == 0 ? 0 : 13;
  };
  // mkdtemp creates the directory with mode 0700, which would stop nobody before the socket was
  // reached and give the same EACCES for the wrong reason.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // so only the socket's own mode stands in the way
  // The socket's mode keeps another user out altogether.
  EXPECT_EQ(AsNobody(handOver), 10);

  // Even when the mode would let them in, the sender is checked.
  ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
  EXPECT_EQ(AsNobody(handOver), 0);
  ASSERT_TRUE(ipctest::PollUntil([&] {
    return env.Log().find("refused connection on") != std::string::npos;
  })) << env.Log();
  EXPECT_NE(env.Log().find("from uid " + std::to_string(kNobody) + "\n"), std::string::npos);
  EXPECT_TRUE(gAccepted.empty());
  EXPECT_EQ(IPCConnect_PendingCount(), 0);
}

TEST_F(IPCConnectTest, ProcessLockLinkNamesTheServingProcess) {
  const FileLockSeams seams = {LocalDiskStatfs};
  FileLock_SetSeams(&seams);
  ASSERT_TRUE(IPCConnect_Init()) << gPosted;
  ASSERT_TRUE(Listen());
  const char *config = "/vm/a b.cfg";
  // The link is the configuration path flattened into one file name: "/" becomes %2f, the space
  // %20 and "." %2e.
  std::string link = root + "/%2fvm%2fa%20b%2ecfg";
  // A missing link gives an empty string instead of an exception, so a failed comparison is
  // reported as such.
  auto target = [](const std::string &p) {
    std::error_code ec;
    return std::filesystem::read_symlink(p, ec).string();
  };

  ASSERT_TRUE(IPC_ProcessLock(config, true, "mks")) << Msg_GetMessages();
  EXPECT_EQ(target(link), procDir);
  EXPECT_FALSE(std::filesystem::exists(link + ".LOCK")) << "the lock file is gone again";

  // We serve it: a second claim finds the listener behind the link.
  Msg_Reset(false);
  EXPECT_FALSE(IPC_ProcessLock(config, true, "mks"));
  EXPECT_NE(std::string(Msg_GetMessages())
                .find("Another process is already running for this config file : pid=" +
                      std::to_string(kRendezvousNumber) + "\n"),
            std::string::npos)
      << Msg_GetMessages();

  // Passing false gives the claim up and removes the link, since it points to our own process
  // directory.
  EXPECT_TRUE(IPC_ProcessLock(config, false, "mks"));
  EXPECT_FALSE(std::filesystem::is_symlink(link));

  // A link whose owner is gone is replaced; another process's link is not ours to remove.
  std::string gone = dir + "/gone/77";
  ASSERT_EQ(symlink(gone.c_str(), link.c_str()), 0);
  // Giving up a claim that we do not hold still succeeds; the next line checks that the link was
  // left as it was.
  EXPECT_TRUE(IPC_ProcessLock(config, false, "mks"));
  EXPECT_EQ(target(link), gone);
  EXPECT_TRUE(IPC_ProcessLock(config, true, "mks")) << Msg_GetMessages();
  EXPECT_NE(env.Log().find("Removing stale symlink " + link + "\n"), std::string::npos);
  EXPECT_EQ(target(link), procDir);
}

TEST_F(IPCConnectTest, ALongConfigurationPathStillFindsTheServingProcess) {
  const FileLockSeams seams = {LocalDiskStatfs};
  FileLock_SetSeams(&seams);
  ASSERT_TRUE(IPCConnect_Init()) << gPosted;
  ASSERT_TRUE(Listen());
  // The link name alone is longer than a socket address can hold.
  std::string config = "/vm/" + std::string(120, 'x') + ".cfg";
  ASSERT_TRUE(IPC_ProcessLock(config.c_str(), true, "mks")) << Msg_GetMessages();
  Msg_Reset(false);
  EXPECT_FALSE(IPC_ProcessLock(config.c_str(), true, "mks"));
  EXPECT_NE(std::string(Msg_GetMessages()).find("Another process is already running for this config file"),
            std::string::npos)
      << Msg_GetMessages();
  // A serving process that could not be reached through the long link would look gone, and its
  // link would be replaced. The absence of this line shows that it did not happen.
  EXPECT_EQ(env.Log().find("Removing stale symlink"), std::string::npos);
  EXPECT_TRUE(IPC_ProcessLock(config.c_str(), false, "mks"));
}

}  // namespace
