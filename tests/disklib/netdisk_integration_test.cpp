// The network disk client and its cache against the stand-in disk server of
// tests/peers/ndp_server.py on 127.0.0.1: addresses, reads and writes against a model
// with the cache off and on, node chains and information, hostile servers (each one an
// I/O error, no crash, no leaked descriptor or connection), and two disks on one cache.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "disklib/disk.h"
#include "disklib/netdisk.h"
#include "disklib/netdiskcache.h"
#include "foundation/log.h"
#include "foundation/msg.h"

namespace {

constexpr uint32_t kCapacity = 4096;
bool netdiskOn = true;
bool cacheOn = false;
int32_t replyTimeoutMs = 400;

bool TestConfig(bool defaultValue, const char *key) {
  if (strcmp(key, "disk.enableNetdisk") == 0) return netdiskOn;
  if (strcmp(key, "disk.netdiskCache") == 0) return cacheOn;
  if (strcmp(key, "disk.locking") == 0) return false;
  return defaultValue;
}
int32_t TestLong(int32_t defaultValue, const char *key) {
  if (strcmp(key, NETDISK_REPLY_TIMEOUT_KEY) == 0) return replyTimeoutMs;
  if (strcmp(key, NETDISK_CONNECT_TIMEOUT_KEY) == 0) return 2000;
  return defaultValue;
}
constexpr DiskHooks kHooks = {TestConfig, TestLong};

// The count includes ".", ".." and the descriptor opendir itself uses. These 3 extras cancel out,
// because results are only compared with each other.
int CountOpenFds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// What the stand-in's disk at a path holds before anyone writes.
std::vector<uint8_t> Pattern(const std::string &path) {
  uint32_t seed = 0;
  for (unsigned char c : path) seed += c;
  std::vector<uint8_t> data(size_t(kCapacity) * 512);
  for (size_t s = 0; s < kCapacity; s++) {
    for (size_t i = 0; i < 512; i++) data[s * 512 + i] = uint8_t(seed + 7 * s + i);
  }
  return data;
}

// A small deterministic generator, so a failing sequence can be replayed.
struct Lcg {
  uint64_t state;
  // The state wraps modulo 2^64. The low bits of such a generator repeat quickly, so the result
  // comes from the top 31 bits. It lies in 0 to bound - 1, and bound must not be 0.
  uint32_t Next(uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t((state >> 33) % bound);
  }
};

class NetDiskTest : public ::testing::Test {
 protected:
  MsgHookTable savedHooks;
  std::string dir, logPath, requestLog;
  pid_t server = -1;
  int port = 0;
  int baseFds = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/netdisk_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    logPath = dir + "/log";
    requestLog = dir + "/requests";
    Log_Init(logPath.c_str(), nullptr, nullptr);
    Msg_Reset(false);
    Disk_SetHooks(&kHooks);
    netdiskOn = true;
    cacheOn = false;
    replyTimeoutMs = 400;
    // Some servers here hang up early; a send to a closed socket could otherwise end the whole
    // test process instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    // Taken after Log_Init, so a descriptor the log keeps belongs to the baseline, and before
    // StartServer, which has to close all that it opens in this process.
    baseFds = CountOpenFds();
    StartServer();
  }
  void TearDown() override {
    EXPECT_EQ(NetDisk_ConnectionsInUse(), 0) << "a connection was left in use";
    EXPECT_EQ(CountOpenFds(), baseFds) << "a descriptor was left open";
    // server is -1 when a test has already stopped it, and kill with a pid of -1 would signal
    // every process this user may signal. waitpid collects the child so that no zombie stays.
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    Disk_SetHooks(nullptr);
    Msg_Reset(false);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // Two listeners on a port and the next one, handed to the stand-in.
  void StartServer() {
    // Binding before the fork tells the parent the port and keeps others from taking it. Listen(0)
    // lets the kernel choose; if the next port is not free, the pair is dropped and another tried,
    // up to 50 times. Port 65535 has no successor and also leads to another try.
    int fds[2] = {-1, -1};
    for (int attempt = 0; attempt < 50 && fds[1] < 0; attempt++) {
      if (fds[0] >= 0) close(fds[0]);
      fds[0] = Listen(0);
      struct sockaddr_in sa;
      socklen_t len = sizeof sa;
      getsockname(fds[0], reinterpret_cast<struct sockaddr *>(&sa), &len);
      port = ntohs(sa.sin_port);
      if (port < 65535) fds[1] = Listen(port + 1);
    }
    ASSERT_GE(fds[1], 0) << "no two free ports in a row";
    // The child's standard output goes into this pipe, and the parent takes its first bytes as the
    // sign that the server is up.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    server = fork();
    if (server == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that crashes takes its server along
      dup2(ready[1], 1);
      fcntl(fds[0], F_SETFD, 0);  // the listeners go to the stand-in
      fcntl(fds[1], F_SETFD, 0);
      // This closes both ends of the pipe as well; the write end lives on as descriptor 1.
      for (int fd = 3; fd < 1024; fd++) {
        if (fd != fds[0] && fd != fds[1]) close(fd);
      }
      std::string script = std::string(HALVEX_PEERS_DIR) + "/ndp_server.py";
      std::string a = std::to_string(fds[0]), b = std::to_string(fds[1]);
      setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
      execl(HALVEX_PYTHON, HALVEX_PYTHON, script.c_str(), "--listen-fds", a.c_str(), b.c_str(),
            "--log", requestLog.c_str(), "--capacity", std::to_string(kCapacity).c_str(), nullptr);
      // Reached only if execl fails. _exit skips the exit handlers copied from the parent, and the
      // closing pipe gives the parent a read of 0 bytes.
      _exit(127);
    }
    // The server must hold the only copies of the listeners. Otherwise the kernel would go on
    // accepting connections after its death, and NoServerListeningFailsTheOpen would not see a
    // refusal.
    close(fds[0]);
    close(fds[1]);
    // While this end is open the read below cannot see end of file, so a child that died at once
    // would leave the test waiting.
    close(ready[1]);
    char line[16] = {};
    ASSERT_GT(read(ready[0], line, sizeof line - 1), 0) << "the stand-in did not start";
    close(ready[0]);
  }
  // Port 0 asks for any free one. The socket is reachable over loopback only, and a failure
  // returns -1 with nothing left open.
  static int Listen(int p) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(p));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  std::string Address(const std::string &serverPath) const {
    return "ndp://127.0.0.1:" + std::to_string(port) + serverPath;
  }
  // Three outcomes come back: nullptr when the address is not one for the network disk,
  // DISK_NODE_FAILED when it is but the open fails, and otherwise a node the caller must close.
  DiskNode *Open(const std::string &serverPath, uint32_t flags = DISK_OPEN_WRITEABLE) {
    return NetDisk_Open(Address(serverPath).c_str(), flags, DISK_MODE_PERSISTENT, nullptr);
  }
  // The requests of one opcode the stand-in saw for a path.
  int Requests(int opcode, const std::string &serverPath) const {
    // Reads the log from its start each time, so the result is a running total for the path since
    // the server started. The path has to match in full.
    std::ifstream in(requestLog);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      int op;
      uint32_t first, count;
      std::string path;
      words >> op >> first >> count >> path;
      if (op == opcode && path == serverPath) n++;
    }
    return n;
  }
};

// ---------------------------------------------------------------------------------------
// Addresses.

TEST_F(NetDiskTest, AddressesThatAreNotOursOrCannotBeUsed) {
  struct Case {
    std::string path;
    bool enabled;
    DiskNode *expected;
    const char *message;
  } cases[] = {
      {Address("/disk/a"), false, nullptr, ""},             // the feature is off
      {"NDP://127.0.0.1:" + std::to_string(port) + "/disk/a", true, nullptr, ""},  // case counts
      {"/tmp/some/file", true, nullptr, ""},
      {"ndp://127.0.0.1", true, DISK_NODE_FAILED, "names no disk"},
      {"ndp://127.0.0.1:99999/x", true, DISK_NODE_FAILED, "has a bad port"},
      {"ndp://127.0.0.1:12x/x", true, DISK_NODE_FAILED, "has a bad port"},
      {"ndp://no-such-host.invalid/x", true, nullptr, ""},  // does not resolve: not ours
      {"ndp://127.0.0.1:1/" + std::string(1020, 'p'), true, DISK_NODE_FAILED, "is too long"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    Msg_Reset(false);
    netdiskOn = c.enabled;
    EXPECT_EQ(NetDisk_Open(c.path.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), c.expected);
    EXPECT_NE(std::string(Msg_GetMessages()).find(c.message), std::string::npos) << Msg_GetMessages();
  }
  // The disk layer tries the network disk first.
  netdiskOn = true;
  DiskNode *node = Disk_Open(Address("/disk/a").c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(node, nullptr) << Msg_GetMessages();
  EXPECT_EQ(node->netSlot, 1u);
  EXPECT_STREQ(node->fileName, Address("/disk/a").c_str());
  Disk_Close(node);
}

TEST_F(NetDiskTest, NoServerListeningFailsTheOpen) {
  // Once waitpid returns, nobody listens on the port and a connect is refused. Setting server to
  // -1 keeps TearDown from signalling a pid that has already been collected.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  server = -1;
  EXPECT_EQ(Open("/disk/a"), DISK_NODE_FAILED);
  EXPECT_NE(std::string(Msg_GetMessages()).find("Cannot connect to the disk server"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Reads and writes.

TEST_F(NetDiskTest, ReadsAndWritesMatchAModelWithTheCacheOffAndOn) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cache on" : "cache off");
    cacheOn = cached;
    // Each pass needs a disk nobody has written, because the model starts from Pattern.
    const std::string path = cached ? "/disk/model-cached" : "/disk/model";
    std::vector<uint8_t> model = Pattern(path);
    DiskNode *node = Open(path);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node, DISK_NODE_FAILED) << Msg_GetMessages();
    EXPECT_EQ(node->kind, uint32_t(DISK_KIND_COW));
    EXPECT_EQ(node->capacity, kCapacity);
    EXPECT_EQ(node->userId, 1);
    EXPECT_EQ(node->sectorSize, 512u);
    Lcg rng = {cached ? 7u : 3u};
    for (int step = 0; step < 300; step++) {
      uint32_t count = 1 + rng.Next(24);
      // Gives at most kCapacity - count - 1, so a request ends no later than sector 4094 and the
      // steps leave the last sector alone.
      uint32_t first = rng.Next(kCapacity - count);
      std::vector<uint8_t> buf(size_t(count) * 512);
      switch (rng.Next(4)) {
        case 0: {  // write
          for (auto &b : buf) b = uint8_t(rng.Next(256));
          ASSERT_EQ(node->write(node, first, count, buf.data()), DISK_SUCCESS);
          std::copy(buf.begin(), buf.end(), model.begin() + first * 512);
          break;
        }
        case 1: {  // vector write in two pieces
          for (auto &b : buf) b = uint8_t(rng.Next(256));
          // The cut is a byte offset from 0 to size - 1. It can fall inside a sector, and the
          // first piece can be empty but the second cannot.
          size_t cut = rng.Next(uint32_t(buf.size()));
          struct iovec iov[2] = {{buf.data(), cut}, {buf.data() + cut, buf.size() - cut}};
          DiskRWRequest r = {first, count, uint32_t(buf.size()), 2, iov};
          ASSERT_EQ(node->rwv(node, &r, true), DISK_SUCCESS);
          std::copy(buf.begin(), buf.end(), model.begin() + first * 512);
          break;
        }
        case 2: {  // vector read in two pieces
          size_t cut = rng.Next(uint32_t(buf.size()));
          struct iovec iov[2] = {{buf.data(), cut}, {buf.data() + cut, buf.size() - cut}};
          DiskRWRequest r = {first, count, uint32_t(buf.size()), 2, iov};
          ASSERT_EQ(node->rwv(node, &r, false), DISK_SUCCESS);
          ASSERT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + first * 512)) << step;
          break;
        }
        default:
          ASSERT_EQ(node->read(node, first, count, buf.data()), DISK_SUCCESS);
          ASSERT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + first * 512)) << step;
      }
    }
    // The last sector reads like any other, and a read past the end is refused.
    std::vector<uint8_t> last(2 * 512);
    // The steps never wrote sector 4095, so the model still has its starting pattern there.
    ASSERT_EQ(node->read(node, kCapacity - 1, 1, last.data()), DISK_SUCCESS);
    EXPECT_TRUE(std::equal(last.begin(), last.begin() + 512, model.end() - 512));
    EXPECT_EQ(node->read(node, kCapacity, 2, last.data()), DISK_RANGE_REFUSED);
    EXPECT_EQ(node->flush(node), DISK_SUCCESS);
    Disk_Close(node);
  }
}

TEST_F(NetDiskTest, TheCacheAsksTheServerOnlyForBlocksItLacks) {
  cacheOn = true;
  DiskNode *node = Open("/disk/c");
  ASSERT_NE(node, DISK_NODE_FAILED);
  const std::vector<uint8_t> model = Pattern("/disk/c");
  std::vector<uint8_t> buf(2 * 512);
  // Block 0 holds sectors 0 and 1, block 1 holds 2 and 3, so sectors 1 and 2 touch both blocks and
  // cost two requests. Sectors 0 and 3 then come from the cache, and a read of no sectors asks for
  // nothing.
  ASSERT_EQ(node->read(node, 1, 2, buf.data()), DISK_SUCCESS);  // blocks 0 and 1
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + 512));
  EXPECT_EQ(Requests(17, "/disk/c"), 2);
  ASSERT_EQ(node->read(node, 0, 1, buf.data()), DISK_SUCCESS);
  ASSERT_EQ(node->read(node, 3, 1, buf.data()), DISK_SUCCESS);
  ASSERT_EQ(node->read(node, 5, 0, buf.data()), DISK_SUCCESS);
  EXPECT_EQ(Requests(17, "/disk/c"), 2);
  // A write drops what it covers, so the next read asks again and sees the new bytes.
  std::vector<uint8_t> data(512, 0x42);
  // Sector 2 lies in block 1, so only that block is fetched again and the total goes from 2 to 3.
  ASSERT_EQ(node->write(node, 2, 1, data.data()), DISK_SUCCESS);
  ASSERT_EQ(node->read(node, 2, 1, buf.data()), DISK_SUCCESS);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  EXPECT_EQ(Requests(17, "/disk/c"), 3);
  Disk_Close(node);

  // Without the cache a read of nothing still asks.
  cacheOn = false;
  node = Open("/disk/d");
  ASSERT_NE(node, DISK_NODE_FAILED);
  // Three requests follow: the empty read and the same sector twice, since nothing is kept between
  // reads.
  ASSERT_EQ(node->read(node, 5, 0, buf.data()), DISK_SUCCESS);
  ASSERT_EQ(node->read(node, 5, 1, buf.data()), DISK_SUCCESS);
  ASSERT_EQ(node->read(node, 5, 1, buf.data()), DISK_SUCCESS);
  EXPECT_EQ(Requests(17, "/disk/d"), 3);
  Disk_Close(node);
}

TEST_F(NetDiskTest, TwoDisksOnOneCacheAreKeptApart) {
  cacheOn = true;
  DiskNode *a = Open("/disk/a");
  DiskNode *b = Open("/disk/b");
  ASSERT_NE(a, DISK_NODE_FAILED);
  ASSERT_NE(b, DISK_NODE_FAILED);
  const std::vector<uint8_t> ma = Pattern("/disk/a"), mb = Pattern("/disk/b");
  // Pattern depends on a path only through the sum of its characters, so paths with equal sums
  // would hold the same bytes and a mix-up could not be seen. Here the sums differ by 1.
  ASSERT_NE(ma, mb);
  std::vector<uint8_t> buf(8 * 512);
  // Both disks are read at the same sectors, so a cache that looked up blocks by number alone
  // would hand b the bytes of a.
  ASSERT_EQ(a->read(a, 0, 8, buf.data()), DISK_SUCCESS);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), ma.begin()));
  ASSERT_EQ(b->read(b, 0, 8, buf.data()), DISK_SUCCESS);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), mb.begin()));
  std::vector<uint8_t> ones(512, 1);
  ASSERT_EQ(a->write(a, 0, 1, ones.data()), DISK_SUCCESS);
  ASSERT_EQ(b->read(b, 0, 1, buf.data()), DISK_SUCCESS);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 512, mb.begin()));
  // A disk opened after another closed, in the same connection entry, sees its own bytes.
  Disk_Close(a);
  DiskNode *c = Open("/disk/e");
  ASSERT_NE(c, DISK_NODE_FAILED);
  ASSERT_EQ(c->read(c, 0, 8, buf.data()), DISK_SUCCESS);
  const std::vector<uint8_t> mc = Pattern("/disk/e");
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), mc.begin()));
  Disk_Close(b);
  Disk_Close(c);
}

TEST_F(NetDiskTest, ARefusedWriteIsReportedAndLeavesNothingInTheCache) {
  cacheOn = true;
  DiskNode *node = Open("/m/fail-write/x");
  ASSERT_NE(node, DISK_NODE_FAILED);
  const std::vector<uint8_t> model = Pattern("/m/fail-write/x");
  std::vector<uint8_t> buf(2 * 512), data(2 * 512, 0x99);
  // Fills the cache with sectors 10 and 11 first. If the failed write left its 0x99 bytes there,
  // the later read would return data that the server refused.
  ASSERT_EQ(node->read(node, 10, 2, buf.data()), DISK_SUCCESS);
  EXPECT_EQ(node->write(node, 10, 2, data.data()), DISK_WRITE_FAILED);
  EXPECT_EQ(errno, 28);  // the server's errno comes along
  ASSERT_EQ(node->read(node, 10, 2, buf.data()), DISK_SUCCESS);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + 10 * 512));
  Disk_Close(node);
}

// ---------------------------------------------------------------------------------------
// Chains and information.

TEST_F(NetDiskTest, ChainsKindsAndInformation) {
  DiskNode *node = Open("/chain3/child");
  ASSERT_NE(node, DISK_NODE_FAILED) << Msg_GetMessages();
  ASSERT_NE(node->parent, nullptr);
  ASSERT_NE(node->parent->parent, nullptr);
  EXPECT_EQ(node->parent->parent->parent, nullptr);
  EXPECT_EQ(node->parent->capacity, kCapacity / 2);
  EXPECT_EQ(node->parent->read, nullptr);  // only the disk itself has operations
  EXPECT_NE(node->flush, nullptr);
  EXPECT_TRUE(node->query(node));
  EXPECT_EQ(node->release(node, true), int(DISK_SUCCESS));
  DiskInfo info = {};
  ASSERT_TRUE(node->getInfo(node, &info)) << Msg_GetMessages();
  EXPECT_STREQ(info.fileName, "/chain3/child");
  EXPECT_EQ(info.kind, uint32_t(DISK_KIND_COW));
  EXPECT_EQ(info.capacity, kCapacity);
  EXPECT_STREQ(info.cow.nodeName, "node-/chain3/child");
  EXPECT_STREQ(info.cow.description, "stand-in disk");
  EXPECT_STREQ(info.driveType, "ide");
  EXPECT_EQ(info.memberCount, 1u);
  Disk_FreeInfo(&info);
  Disk_Close(node);

  node = Open("/plain/p");
  ASSERT_NE(node, DISK_NODE_FAILED);
  // A plain disk offers no flush, so a caller has to test the pointer before using it.
  EXPECT_EQ(node->flush, nullptr);
  ASSERT_TRUE(node->getInfo(node, &info));
  EXPECT_EQ(info.kind, uint32_t(DISK_KIND_PLAIN));
  ASSERT_EQ(info.plain.extentCount, 1u);
  EXPECT_STREQ(info.plain.extents[0].file, "/srv/extent1.dat");
  Disk_FreeInfo(&info);
  Disk_Close(node);
  EXPECT_EQ(Requests(24, "/plain/p"), 0);  // closing sent no flush
  EXPECT_EQ(Requests(23, "/plain/p"), 1);

  // Removing a disk lets its connection go too.
  node = Open("/disk/gone");
  ASSERT_NE(node, DISK_NODE_FAILED);
  // unlink also uses up the node, so no Disk_Close follows; the connection count in TearDown shows
  // that this one went.
  EXPECT_TRUE(node->unlink(node));
}

TEST_F(NetDiskTest, The32ndDiskDoesNotOpen) {
  std::vector<DiskNode *> nodes;
  // One disk fewer than NETDISK_MAX_CONNECTIONS can be open at a time. All of them stay open
  // during the loop, because a closed one would make room for the extra disk.
  for (int i = 0; i < NETDISK_MAX_CONNECTIONS - 1; i++) {
    DiskNode *n = Open("/disk/n" + std::to_string(i));
    ASSERT_NE(n, DISK_NODE_FAILED) << i << Msg_GetMessages();
    nodes.push_back(n);
  }
  EXPECT_EQ(Open("/disk/one-too-many"), DISK_NODE_FAILED);
  EXPECT_NE(std::string(Msg_GetMessages()).find("Too many network disks"), std::string::npos);
  for (DiskNode *n : nodes) Disk_Close(n);
}

// ---------------------------------------------------------------------------------------
// Hostile servers.

TEST_F(NetDiskTest, AServerThatMisbehavesAtOpenFailsItAndLeavesNothing) {
  for (const char *mode : {"silent-open", "endless-chain", "handle0", "sector2048", "no-node"}) {
    SCOPED_TRACE(mode);
    Msg_Reset(false);
    EXPECT_EQ(Open(std::string("/m/") + mode + "/x"), DISK_NODE_FAILED);
    EXPECT_NE(std::string(Msg_GetMessages()).find("Cannot open the network disk"), std::string::npos);
    EXPECT_EQ(NetDisk_ConnectionsInUse(), 0);
  }
}

TEST_F(NetDiskTest, AServerThatMisbehavesLaterGivesIOErrorsAndTheProcessGoesOn) {
  // kReadCached is the same read with the cache on, so that a broken reply is also met on the
  // cached path.
  enum Op { kRead, kReadCached, kWrite, kInfo };
  struct Case {
    const char *mode;
    Op op;
    DiskResult expected;  // for reads and writes
    bool late = false;
  } cases[] = {
      {"drop-read", kRead, DISK_READ_FAILED},        {"short-read", kRead, DISK_READ_FAILED},
      {"long-read", kRead, DISK_READ_FAILED, true},  {"bad-result", kRead, DISK_READ_FAILED},
      {"chatter", kRead, DISK_READ_FAILED, true},    {"silent", kRead, DISK_READ_FAILED},
      {"drop-read", kReadCached, DISK_READ_FAILED},  {"short-read", kReadCached, DISK_READ_FAILED},
      {"drop-write", kWrite, DISK_WRITE_FAILED},     {"silent", kWrite, DISK_WRITE_FAILED},
      {"info-extents", kInfo, DISK_SUCCESS},         {"info-kind", kInfo, DISK_SUCCESS},
      {"info-nonul", kInfo, DISK_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " op " + std::to_string(c.op));
    Msg_Reset(false);
    cacheOn = c.op == kReadCached;
    DiskNode *node = Open(std::string("/m/") + c.mode + "/x");
    ASSERT_NE(node, DISK_NODE_FAILED) << Msg_GetMessages();
    std::vector<uint8_t> buf(16 * 512, 0x11);
    if (c.op == kInfo) {
      DiskInfo info = {};
      EXPECT_FALSE(node->getInfo(node, &info));
      EXPECT_EQ(info.fileName, nullptr);  // nothing half-filled is handed back
    } else if (c.op == kWrite) {
      EXPECT_EQ(node->write(node, 0, 16, buf.data()), c.expected);
    } else {
      DiskResult r = node->read(node, 0, 16, buf.data());
      // Bytes nobody asked for may arrive just after the reply: then the next request
      // finds them.
      if (r == DISK_SUCCESS && c.late) r = node->read(node, 0, 16, buf.data());
      EXPECT_EQ(r, c.expected);
    }
    EXPECT_NE(std::string(Msg_GetMessages()).find("The connection to the disk server was closed"),
              std::string::npos)
        << Msg_GetMessages();
    // The connection is gone: everything after answers at once with an I/O error.
    EXPECT_EQ(node->read(node, 0, 1, buf.data()), DISK_READ_FAILED);
    EXPECT_EQ(node->write(node, 0, 1, buf.data()), DISK_WRITE_FAILED);
    DiskInfo info = {};
    EXPECT_FALSE(node->getInfo(node, &info));
    // A node whose connection has died still has to be closed, and the count must be back at 0
    // before the next case opens its own.
    Disk_Close(node);
    EXPECT_EQ(NetDisk_ConnectionsInUse(), 0);
  }
}

}  // namespace
