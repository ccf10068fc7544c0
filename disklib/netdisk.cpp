// The network disk client.
#include "disklib/netdisk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "disklib/netdiskcache.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"

namespace {

constexpr const char *kTag = "F(859)";
constexpr const char *kScheme = "ndp://";
// The length of kScheme without its NUL; ParseAddress and NetDisk_OpenOnSockets skip this many
// characters to reach the host, so the two constants must change together.
constexpr size_t kSchemeLength = 6;
constexpr uint16_t kVersion = 1;
constexpr size_t kServerPathSize = 1024;
constexpr size_t kInfoTextSize = 1024;
// The fixed width of the information image depends on this: ParseInfo places extents at 1056 + i *
// 1036, and 1056 + 16 * 1036 = 17632, which is where the drive type field begins.
constexpr uint32_t kMaxInfoExtents = 16;
// The cache key of a disk: a number no other open of this process had, and a constant.
constexpr uint32_t kCacheTag2 = 4;

// What the client keeps for an open disk beside its sockets. The remote handle is the server's
// name for the disk and goes into the header of each request after the open; node is the head of
// the local chain and is freed by Teardown, not through this table.
struct HandleEntry {
  uint32_t remoteHandle;
  DiskNode *node;
  uint32_t cacheTag;  // unique for every open of the process's life
};

// Both arrays are indexed by the same slot, which the head node carries in netSlot. A slot is
// taken by TakeEntry, gets its handle entry once OpenRemoteDisk has succeeded, and is cleared in
// both arrays by FreeConnection.
struct NetDiskTables {
  bool ready = false;
  NetDiskConnection connections[NETDISK_MAX_CONNECTIONS];
  HandleEntry handles[NETDISK_HANDLES];
  uint32_t nextCacheTag = 1;
};
NetDiskTables nd;

// Descriptor 0 is a valid file, so unused entries must hold -1 before CloseSockets or RoundTrip
// looks at them. The ready flag keeps a later call from wiping connections that are open.
void NetDiskInit() {
  if (nd.ready) return;
  for (NetDiskConnection &c : nd.connections) c = {-1, -1, 0, false};
  nd.ready = true;
}

void Put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The floor of 1 matters because poll takes a negative timeout as "wait forever" and 0 as "do not
// wait": a configured 0 or -5 becomes 1 ms, so a wait stays bounded.
int TimeoutMs(const char *key, int32_t defaultMs) { return std::max(1, int(Disk_ConfigGetLong(defaultMs, key))); }

// Accepts the success code, two single codes and one contiguous range. The comparison is unsigned,
// so a negative number from the wire becomes a large value and must match a listed code like any
// other. A new disk result outside the range has to be added here, or RoundTrip closes the
// connection when a server returns it.
bool ValidResult(int32_t value) {
  const uint32_t r = uint32_t(value);
  return r == DISK_SUCCESS || r == DISK_MEMBER_HEADER_FAILED || r == DISK_RANGE_REFUSED ||
         (r >= DISK_SEEK_FAILED && r <= DISK_READ_ONLY_EXTENT);
}

// Setting each descriptor to -1 makes a second call harmless. That happens regularly: Broken
// closes the sockets first, and FreeConnection calls this again when the disk is finally closed.
void CloseSockets(NetDiskConnection &c) {
  for (int *fd : {&c.controlSocket, &c.dataSocket}) {
    if (*fd < 0) continue;
    shutdown(*fd, SHUT_RDWR);
    close(*fd);
    *fd = -1;
  }
}

// Gives the slot back for reuse. The handle entry is cleared along with the connection, so the
// next disk in this slot cannot inherit the old remote handle or cache tag.
void FreeConnection(uint32_t slot) {
  NetDiskConnection &c = nd.connections[slot];
  CloseSockets(c);
  c = {-1, -1, 0, false};
  nd.handles[slot] = {};
}

// The server broke the protocol or went away: one message, and the disk answers I/O
// errors from then on.
void Broken(uint32_t slot, const char *why) {
  NetDiskConnection &c = nd.connections[slot];
  // A connection that is already down reports nothing again. The entry stays inUse after this
  // function, because the node still refers to the slot; only FreeConnection releases it.
  if (c.controlSocket < 0) return;
  Log_Warning("NETDISK: closing the connection to the disk server: %s\n", why);
  Msg_Append("msg.netdisk.broken", "The connection to the disk server was closed: %s.\n", why);
  CloseSockets(c);
}

// Waits for fd to be ready; FALSE with *why when the wait runs out or fails.
bool Wait(int fd, short events, int timeoutMs, const char **why) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, timeoutMs);
    // Any returned event counts as ready, including an error or hang-up. The send, recv or
    // SO_ERROR query that follows then finds out what happened and reports it.
    if (n > 0) return true;
    if (n == 0) {
      *why = "the server did not answer in time";
      return false;
    }
    if (errno != EINTR) {
      *why = "waiting for the server failed";
      return false;
    }
  }
}

// Each wait is bounded by the reply timeout; a transfer that keeps moving may take longer.
bool SendAll(int fd, const void *data, size_t n, int timeoutMs, const char **why) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (n > 0) {
    // The socket is non-blocking, so the call is tried first and Wait is entered only when the
    // kernel buffer is full. MSG_NOSIGNAL turns a peer that has gone away into an error return;
    // without it SIGPIPE could end the process.
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k > 0) {
      p += k;
      n -= size_t(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Wait(fd, POLLOUT, timeoutMs, why)) return false;
      continue;
    }
    *why = "sending to the server failed";
    return false;
  }
  return true;
}

// Returns true only with all n bytes in place. On failure the front of the buffer may already be
// overwritten, and the stream position is lost, which is why callers give up the connection
// instead of retrying.
bool RecvAll(int fd, void *data, size_t n, int timeoutMs, const char **why) {
  uint8_t *p = static_cast<uint8_t *>(data);
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k > 0) {
      p += k;
      n -= size_t(k);
      continue;
    }
    if (k == 0) {
      *why = "the server closed the connection";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!Wait(fd, POLLIN, timeoutMs, why)) return false;
      continue;
    }
    *why = "receiving from the server failed";
    return false;
  }
  return true;
}

// Nothing may be waiting after a reply: the server speaks only when asked, and only on
// the data connection. (A server that hangs up after its last reply is seen at the next
// request.)
bool NothingMore(const NetDiskConnection &c, const char **why) {
  uint8_t byte;
  // MSG_PEEK leaves the byte in the queue and MSG_DONTWAIT keeps the check from blocking. A return
  // of 0 or -1 passes, so neither an empty queue nor a closed peer fails here.
  if (recv(c.dataSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
    *why = "the server sent more than its reply";
    return false;
  }
  if (recv(c.controlSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
    *why = "the server sent on the request connection";
    return false;
  }
  return true;
}

// One round trip. The request goes to the control connection; then payload goes out on
// the data connection; then incoming bytes and the reply arrive there.
struct Exchange {
  // A length of 0 skips its step, and the pointer beside it is then not used. The buffers belong
  // to the caller and must stay valid until RoundTrip returns.
  const uint8_t *request;
  size_t requestLength;
  const void *payload;
  size_t payloadLength;
  void *incoming;
  size_t incomingLength;
};

// Returns true when the exchange itself worked, even if the server reports a failed operation in
// *result. False means the connection is closed and errno is EIO; *result should not be used then.
// With dataResult set, the number must also pass ValidResult; callers that expect a truth value or
// ignore the answer pass false.
bool RoundTrip(uint32_t slot, const Exchange &x, int32_t *result, bool dataResult) {
  NetDiskConnection &c = nd.connections[slot];
  if (c.controlSocket < 0) {
    errno = EIO;
    return false;
  }
  const int timeout = TimeoutMs(NETDISK_REPLY_TIMEOUT_KEY, NETDISK_REPLY_TIMEOUT_DEFAULT_MS);
  const char *why = "";
  uint8_t reply[NETDISK_REPLY_SIZE];
  // The steps run in wire order and stop at the first failure, with why set by the step that
  // failed. Incoming data is read before the result is known, so the server has to send the full
  // length even for an operation that failed: a read of 8 sectors brings 4096 bytes and then the
  // reply.
  bool ok = SendAll(c.controlSocket, x.request, x.requestLength, timeout, &why) &&
            (!x.payloadLength || SendAll(c.dataSocket, x.payload, x.payloadLength, timeout, &why)) &&
            (!x.incomingLength || RecvAll(c.dataSocket, x.incoming, x.incomingLength, timeout, &why)) &&
            RecvAll(c.dataSocket, reply, sizeof reply, timeout, &why) && NothingMore(c, &why);
  if (ok) {
    *result = int32_t(Get32(reply + 8));
    if (dataResult && !ValidResult(*result)) {
      ok = false;
      why = "the server's result is no disk result";
    }
  }
  if (!ok) {
    Broken(slot, why);
    errno = EIO;
    return false;
  }
  // The server's error number becomes the local errno, so a caller that gets a failing disk result
  // can still report the cause. It must be read before another library call changes it.
  errno = int(Get32(reply + 12));
  return true;
}

// The header every request after the open starts with.
void Header(uint8_t *request, uint32_t length, uint16_t opcode, uint32_t slot) {
  // Fills the first 12 bytes: total length, opcode, version and remote handle. Operation arguments
  // start at offset 12, so a request buffer is at least that long, and length must equal the bytes
  // actually sent.
  Put32(request, length);
  Put16(request + 4, opcode);
  Put16(request + 6, kVersion);
  Put32(request + 8, nd.handles[slot].remoteHandle);
}

// Only the head of a chain has netSlot set. Nodes below it keep the 0 from calloc, an entry
// TakeEntry never hands out.
uint32_t Slot(const DiskNode *node) { return node->netSlot; }

// A round trip with no data either way: the reply's result, or failed.
DiskResult SimpleOp(DiskNode *node, uint16_t opcode, DiskResult failed) {
  uint8_t request[12];
  Header(request, sizeof request, opcode, Slot(node));
  int32_t result;
  if (!RoundTrip(Slot(node), {request, sizeof request, nullptr, 0, nullptr, 0}, &result, true)) {
    return failed;
  }
  return DiskResult(result);
}

// For operations that answer yes or no. A broken connection also gives false, so the caller cannot
// tell it from a "no" by the return value alone.
bool TruthOp(DiskNode *node, uint16_t opcode) {
  uint8_t request[12];
  Header(request, sizeof request, opcode, Slot(node));
  int32_t result;
  if (!RoundTrip(Slot(node), {request, sizeof request, nullptr, 0, nullptr, 0}, &result, false)) {
    return false;
  }
  // Only the low byte carries the answer: 0x101 is true, while 0x100 is false.
  return (result & 0xFF) != 0;
}

DiskResult ReadOp(DiskNode *node, uint32_t first, uint32_t count, void *buffer) {
  uint8_t request[24];
  Header(request, sizeof request, NETDISK_OP_READ, Slot(node));
  Put32(request + 12, first);
  Put32(request + 16, count);
  Put32(request + 20, 0);
  int32_t result;
  // The data lands directly in the caller's buffer, which must hold count * 512 bytes. It is
  // filled before the result is known, so its contents count only when the result is DISK_SUCCESS.
  Exchange x = {request, sizeof request, nullptr, 0, buffer, size_t(count) * DISK_SECTOR_SIZE};
  if (!RoundTrip(Slot(node), x, &result, true)) return DISK_READ_FAILED;
  return DiskResult(result);
}

DiskResult WriteOp(DiskNode *node, uint32_t first, uint32_t count, const void *buffer) {
  uint32_t tag1, tag2;
  NetDisk_CacheTags(node, &tag1, &tag2);
  // The cached sectors are dropped before the request goes out. If the write fails halfway, the
  // server's contents are uncertain, and a later cached read must not answer with the data from
  // before it.
  NetDiskCache_Drop(tag1, tag2, first, count);
  uint8_t request[20];
  Header(request, sizeof request, NETDISK_OP_WRITE, Slot(node));
  Put32(request + 12, first);
  Put32(request + 16, count);
  int32_t result;
  Exchange x = {request, sizeof request, buffer, size_t(count) * DISK_SECTOR_SIZE, nullptr, 0};
  if (!RoundTrip(Slot(node), x, &result, true)) return DISK_WRITE_FAILED;
  return DiskResult(result);
}

// Scattered pieces are joined in one temporary buffer, because the protocol moves a request's
// sectors as a single run. For a write the pieces are gathered first; for a read they are filled
// only after success, so a failed read leaves the caller's memory untouched.
DiskResult RWvOp(DiskNode *node, DiskRWRequest *request, bool isWrite) {
  const DiskResult failed = isWrite ? DISK_WRITE_FAILED : DISK_READ_FAILED;
  const uint64_t bytes = uint64_t(request->count) * DISK_SECTOR_SIZE;
  uint64_t total = 0;
  // The sum is kept in 64 bits and compared before anything is copied, since the copies below
  // trust it: 8 sectors need 4096 bytes, so pieces of 1024 and 3072 pass, and 1024 and 2048 are
  // refused.
  for (uint32_t i = 0; i < request->iovCount; i++) total += request->iov[i].iov_len;
  if (total != bytes) return failed;  // the pieces must take exactly the sectors
  // At least one byte is asked for, because malloc(0) may return NULL and a request of no sectors
  // would then look like a lack of memory.
  uint8_t *temp = static_cast<uint8_t *>(malloc(std::max<size_t>(size_t(bytes), 1)));
  if (!temp) {
    Msg_Append("msg.netdisk.nem", "Not enough memory for a transfer of %u sectors.\n", request->count);
    return failed;
  }
  DiskResult r;
  if (isWrite) {
    size_t at = 0;
    for (uint32_t i = 0; i < request->iovCount; i++) {
      memcpy(temp + at, request->iov[i].iov_base, request->iov[i].iov_len);
      at += request->iov[i].iov_len;
    }
    r = WriteOp(node, request->sector, request->count, temp);
  } else {
    // Goes through the node's own read pointer rather than ReadOp, so a vectored read uses the
    // cache whenever the disk was opened with it.
    r = node->read(node, request->sector, request->count, temp);
    if (r == DISK_SUCCESS) {
      size_t at = 0;
      for (uint32_t i = 0; i < request->iovCount; i++) {
        memcpy(request->iov[i].iov_base, temp + at, request->iov[i].iov_len);
        at += request->iov[i].iov_len;
      }
    }
  }
  free(temp);
  return r;
}

DiskResult WritevOp(DiskNode *node, DiskRWRequest *request) { return RWvOp(node, request, true); }

int SpecialOp(DiskNode *, const uint8_t *, DiskPacketResult *, uint8_t *, uint32_t) {
  PANIC_NOT_IMPLEMENTED(kTag);
}

DiskResult FlushOp(DiskNode *node) { return SimpleOp(node, NETDISK_OP_FLUSH, DISK_WRITE_FAILED); }

bool QueryOp(DiskNode *node) { return TruthOp(node, NETDISK_OP_QUERY); }

// The force flag is the single byte at offset 12; the three bytes after it go out as zero. A lost
// connection is returned as DISK_READ_FAILED, otherwise the server's own disk result is passed on.
int ReleaseOp(DiskNode *node, bool force) {
  uint8_t request[16] = {};
  Header(request, sizeof request, NETDISK_OP_RELEASE, Slot(node));
  request[12] = force ? 1 : 0;
  int32_t result;
  if (!RoundTrip(Slot(node), {request, sizeof request, nullptr, 0, nullptr, 0}, &result, true)) {
    return DISK_READ_FAILED;
  }
  return result;
}

// Grants the lock locally, with no request to the server.
bool LockOp(const char *, DiskNode *, bool, bool) { return true; }

// Frees the chain below the node and the node; the connection is the caller's business.
void FreeChain(DiskNode *node) {
  while (node) {
    // The parent must be read before Disk_FreeNode, as the node is gone afterwards. A NULL start
    // is fine, which lets a failed open pass an empty chain.
    DiskNode *parent = node->parent;
    Disk_FreeNode(node);
    node = parent;
  }
}

// The connection goes first because the slot number is read from the node. Afterwards the node
// pointer is invalid for the caller too.
void Teardown(DiskNode *node) {
  FreeConnection(Slot(node));
  FreeChain(node);
}

// On a connection that is already broken RoundTrip returns at once, so closing such a disk does
// not wait for a timeout; the local side is freed all the same.
void CloseOp(DiskNode *node) {
  uint8_t request[12];
  Header(request, sizeof request, NETDISK_OP_CLOSE, Slot(node));
  int32_t result;
  // The disk goes away whatever the server answers.
  RoundTrip(Slot(node), {request, sizeof request, nullptr, 0, nullptr, 0}, &result, false);
  Teardown(node);
}

// The node is freed whichever answer is returned, so the caller must not use or close it after
// this call.
bool UnlinkOp(DiskNode *node) {
  bool removed = TruthOp(node, NETDISK_OP_UNLINK);
  // The server has let go of a disk it removed: nothing is left to close there.
  Teardown(node);
  return removed;
}

// A text field of the information image; FALSE when it does not end within its width.
bool InfoText(const uint8_t *image, size_t offset, size_t width, char **out) {
  // The search stays within the field's width, so strdup below cannot run into the next field. The
  // copy belongs to the DiskInfo.
  const void *nul = memchr(image + offset, '\0', width);
  if (!nul) return false;
  *out = strdup(reinterpret_cast<const char *>(image + offset));
  return *out != nullptr;
}

// Reads the fixed-offset image into info, with a plain and a copy-on-write layout sharing the
// space from offset 1052. On false, info may already own some strings; GetInfoOp releases them
// with Disk_FreeInfo.
bool ParseInfo(const uint8_t *image, DiskInfo *info) {
  if (!InfoText(image, 0, kInfoTextSize, &info->fileName)) return false;
  info->capacity = Get32(image + 1024);
  info->cylinders = Get32(image + 1028);
  info->heads = Get32(image + 1032);
  info->sectors = Get32(image + 1036);
  info->generation = Get32(image + 1040);
  info->attr0 = image[1044];
  info->isRoot = image[1045];
  info->readOnly = image[1046];
  const uint32_t kind = Get32(image + 1048);
  if (!InfoText(image, 17632, 8, &info->driveType)) return false;
  info->memberCount = Get32(image + 17640);
  if (kind == DISK_KIND_PLAIN) {
    const uint32_t count = Get32(image + 1052);
    // Checked before kind is set and before the loop, since the count comes from the server and
    // would otherwise index past the extents and past the image.
    if (count > kMaxInfoExtents) return false;
    info->kind = kind;  // from here Disk_FreeInfo frees the extents' names
    for (uint32_t i = 0; i < count; i++) {
      const size_t at = 1056 + size_t(i) * 1036;
      DiskInfoExtent &e = info->plain.extents[i];
      if (!InfoText(image, at, kInfoTextSize, &e.file)) return false;
      // Raised only once this extent's name exists, so that after a failure at extent 2 the count
      // is 2 and covers exactly the names of extents 0 and 1.
      info->plain.extentCount = i + 1;
      e.firstSector = Get32(image + at + 1024);
      e.sectorCount = Get32(image + at + 1028);
      e.allocatedSectors = Get32(image + at + 1032);
    }
    return true;
  }
  if (kind == DISK_KIND_COW) {
    info->kind = kind;
    info->cow.allocatedSectors = Get32(image + 2076);
    info->cow.usedSectors = Get32(image + 2080);
    return InfoText(image, 1052, kInfoTextSize, &info->cow.parentName) &&
           InfoText(image, 2084, kInfoTextSize, &info->cow.nodeName) &&
           InfoText(image, 3108, 17632 - 3108, &info->cow.description);
  }
  return false;  // no other kind lives on a disk server
}

bool GetInfoOp(DiskNode *node, DiskInfo *info) {
  uint8_t request[16];
  Header(request, sizeof request, NETDISK_OP_GETINFO, Slot(node));
  Put32(request + 12, 0);
  // The image always has this full size, whatever the disk's kind, and is received even when the
  // result turns out to be a failure.
  std::vector<uint8_t> image(NETDISK_INFO_IMAGE_SIZE);
  int32_t result;
  Exchange x = {request, sizeof request, nullptr, 0, image.data(), image.size()};
  if (!RoundTrip(Slot(node), x, &result, true)) return false;
  // The image is parsed before the result is looked at, so a malformed one closes the connection
  // whatever the result says. A well-formed image with a failing result only fails this call and
  // leaves the disk usable.
  if (!ParseInfo(image.data(), info)) {
    Disk_FreeInfo(info);
    Broken(Slot(node), "the disk information is malformed");
    return false;
  }
  if (uint32_t(result) != DISK_SUCCESS) {
    Disk_FreeInfo(info);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Opening.

// What an address names: 0 not ours, -1 ours but unusable, 1 host, port and server path.
int ParseAddress(const char *path, std::string *host, long *port, std::string *serverPath) {
  if (!Disk_ConfigGetBool(false, "disk.enableNetdisk")) return 0;
  if (strncmp(path, kScheme, kSchemeLength) != 0) return 0;
  if (strlen(path) > NETDISK_MAX_ADDRESS) {
    Msg_Append("msg.netdisk.tooLong", "The network disk address %.64s... is too long.\n", path);
    return -1;
  }
  const char *rest = path + kSchemeLength;
  const char *slash = strchr(rest, '/');
  if (!slash) {
    Msg_Append("msg.netdisk.noPath", "The network disk address %s names no disk.\n", path);
    return -1;
  }
  std::string hostPort(rest, slash);
  *port = 0;
  size_t colon = hostPort.find(':');
  if (colon != std::string::npos) {
    std::string digits = hostPort.substr(colon + 1);
    char *end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old value
    // would make a good port look bad.
    errno = 0;
    long p = strtol(digits.c_str(), &end, 10);
    // The data connection goes to the next port, so the last one cannot be used.
    if (digits.empty() || *end || errno || p < 0 || p > 65534) {
      Msg_Append("msg.netdisk.badPort", "The network disk address %s has a bad port.\n", path);
      return -1;
    }
    *port = p;
    hostPort.resize(colon);
  }
  *host = hostPort;
  *serverPath = slash;
  return 1;
}

bool ConnectTo(int fd, uint32_t address, long port, int timeoutMs) {
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = address;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) return true;
  // EINPROGRESS is the normal answer of a non-blocking connect. The socket becomes writable when
  // the attempt ends, whether it succeeded or not, so SO_ERROR must be asked for the outcome.
  // errno is set on each failing path because OpenConnection puts it in its message.
  if (errno != EINPROGRESS) return false;
  const char *why;
  if (!Wait(fd, POLLOUT, timeoutMs, &why)) {
    errno = ETIMEDOUT;
    return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  errno = err;
  return err == 0;
}

// A free entry for two connected sockets, or -1 (the sockets are closed then).
int TakeEntry(int controlSocket, int dataSocket, uint32_t address) {
  NetDiskInit();
  // Entry 0 is never handed out, which is why the limit in the message is one less than the table
  // size.
  for (int i = 1; i < NETDISK_MAX_CONNECTIONS; i++) {
    NetDiskConnection &c = nd.connections[i];
    if (c.inUse) continue;
    for (int fd : {controlSocket, dataSocket}) {
      // Sockets handed in through NetDisk_OpenOnSockets may be blocking. The reply timeout depends
      // on this flag: a blocking recv would wait inside the kernel and never reach Wait.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails on a socket pair
    }
    c = {controlSocket, dataSocket, address, true};
    return i;
  }
  Msg_Append("msg.netdisk.tooMany", "Too many network disks are open; at most %d can be.\n",
             NETDISK_MAX_CONNECTIONS - 1);
  close(controlSocket);
  close(dataSocket);
  return -1;
}

// Makes the control connection to port and the data connection to port + 1, so 9000 uses 9000 and
// 9001. On failure both sockets are closed and a message is pending; on success the table entry
// owns them.
int OpenConnection(uint32_t address, long port) {
  const int timeout = TimeoutMs(NETDISK_CONNECT_TIMEOUT_KEY, NETDISK_CONNECT_TIMEOUT_DEFAULT_MS);
  int fds[2] = {-1, -1};
  for (int i = 0; i < 2; i++) {
    fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fds[i] < 0) {
      perror("socket");
      Msg_Append("msg.netdisk.socket", "Cannot make a connection to the disk server: %s.\n",
                 Msg_ErrnoText());
      if (i == 1) close(fds[0]);
      return -1;
    }
  }
  for (int i = 0; i < 2; i++) {
    if (!ConnectTo(fds[i], address, port + i, timeout)) {
      fprintf(stderr, "clientConnect -- connect: %s\n", strerror(errno));
      Msg_Append("msg.netdisk.connect", "Cannot connect to the disk server: %s.\n", Msg_ErrnoText());
      close(fds[0]);
      close(fds[1]);
      return -1;
    }
  }
  return TakeEntry(fds[0], fds[1], address);
}

// A node as the disk layer makes one, but an open that runs out of memory fails instead
// of ending the process: the server decides how many nodes it describes.
DiskNode *AllocNode(const char *serverPath, DiskSharedState *shared) {
  DiskNode *node = static_cast<DiskNode *>(calloc(1, sizeof(DiskNode)));
  char *name = strdup(serverPath);
  // Either allocation may have failed; free accepts NULL, so one branch covers both cases.
  if (!node || !name) {
    free(node);
    free(name);
    return nullptr;
  }
  node->fileName = name;
  node->sectorSize = DISK_SECTOR_SIZE;
  node->sectorShift = 9;
  node->shared = shared;
  return node;
}

// Takes the image's numbers into a fresh node; FALSE when they cannot describe a disk
// this client can serve.
bool TakeImage(const uint8_t *image, DiskNode *node, uint32_t *remoteHandle) {
  // The fields are stored before the usability check at the end, so a refused node is still filled
  // in. The caller links it into the chain regardless and frees it from there.
  node->kind = Get32(image);
  node->seenGen = Get32(image + 8);
  node->seenRoot = Get32(image + 12);
  node->seenLeaf = Get32(image + 16);
  node->seenSize = Get32(image + 20);
  node->userId = image[24];
  node->capacity = Get32(image + 32);
  const uint32_t sectorSize = Get32(image + 36), sectorShift = Get32(image + 40);
  node->cylinders = Get32(image + 44);
  node->heads = Get32(image + 48);
  node->sectorsPerTrack = Get32(image + 52);
  node->biosCylinders = Get32(image + 56);
  node->biosHeads = Get32(image + 60);
  node->biosSectors = Get32(image + 64);
  node->generation = Get32(image + 68);
  node->attr0 = image[72];
  node->attr1 = image[73];
  node->attr2 = image[74];
  node->locked = image[75];
  node->writeLocked = image[76];
  *remoteHandle = Get32(image + 88);
  // Requests move 512-byte sectors; a node of other sectors would be misread.
  return node->kind >= DISK_KIND_RAW && node->kind <= DISK_KIND_SAFERAW &&
         sectorSize == DISK_SECTOR_SIZE && sectorShift == 9;
}

// Sends the open request, builds the node chain from the answers and equips its head with the
// operations. It takes over the slot: each failure frees the chain and the connection and returns
// DISK_NODE_FAILED.
DiskNode *OpenRemoteDisk(uint32_t slot, const char *path, const std::string &serverPath,
                         uint32_t flags, DiskMode mode, DiskSharedState *shared) {
  if (serverPath.size() >= kServerPathSize) {
    Msg_Append("msg.netdisk.tooLong", "The network disk address %.64s... is too long.\n", path);
    FreeConnection(slot);
    return DISK_NODE_FAILED;
  }
  uint8_t request[NETDISK_OPEN_REQUEST_SIZE] = {};
  Put32(request, NETDISK_OPEN_REQUEST_SIZE);
  Put16(request + 4, NETDISK_OP_OPEN);
  Put16(request + 6, kVersion);
  // The request is zeroed and the path is shorter than its 1024-byte field, so the path ends with
  // a NUL on the wire without one being copied.
  memcpy(request + 8, serverPath.data(), serverPath.size());
  request[1032] = (flags & DISK_OPEN_WRITEABLE) ? 1 : 0;
  request[1033] = (flags & DISK_OPEN_POWERON) ? 1 : 0;
  Put32(request + 1036, mode);
  if (shared) {
    const uint32_t words[6] = {shared->userId,    shared->lockWord,  shared->genCount,
                               shared->rootCount, shared->leafCount, shared->sizeCount};
    for (int i = 0; i < 6; i++) Put32(request + 1040 + 4 * i, words[i]);
  }
  NetDiskConnection &c = nd.connections[slot];
  const int timeout = TimeoutMs(NETDISK_REPLY_TIMEOUT_KEY, NETDISK_REPLY_TIMEOUT_DEFAULT_MS);
  const char *why = "";
  DiskNode *first = nullptr, *last = nullptr;
  uint32_t firstHandle = 0;
  bool ok = SendAll(c.controlSocket, request, sizeof request, timeout, &why);
  // Each round reads a reply; a nonzero result means a node image follows, and zero ends the list.
  // A disk with two parents therefore arrives as three reply and image pairs and one closing
  // reply. The first node is the disk itself, and each later one becomes the parent of the node
  // before it.
  for (int n = 0; ok; n++) {
    uint8_t reply[NETDISK_REPLY_SIZE];
    if (!RecvAll(c.dataSocket, reply, sizeof reply, timeout, &why)) {
      ok = false;
      break;
    }
    errno = int(Get32(reply + 12));
    if (Get32(reply + 8) == 0) break;
    // Tested before the image is read, so exactly NETDISK_MAX_CHAIN nodes are accepted and the
    // server cannot make the client allocate without end.
    if (n == NETDISK_MAX_CHAIN) {
      why = "the server describes more disks than a chain holds";
      ok = false;
      break;
    }
    uint8_t image[NETDISK_NODE_IMAGE_SIZE];
    if (!RecvAll(c.dataSocket, image, sizeof image, timeout, &why)) {
      ok = false;
      break;
    }
    DiskNode *node = AllocNode(serverPath.c_str(), shared);
    if (!node) {
      why = "out of memory";
      ok = false;
      break;
    }
    uint32_t handle;
    bool usable = TakeImage(image, node, &handle);
    node->shared = shared;
    // The node is linked before usable is tested, so that FreeChain also reaches a refused one.
    // Only the first node's handle is kept, as requests address the chain through its head.
    if (!first) {
      first = node;
      firstHandle = handle;
    } else {
      last->parent = node;
    }
    last = node;
    if (!usable) {
      why = "the server describes a disk that cannot be served";
      ok = false;
    }
  }
  if (ok && !NothingMore(c, &why)) ok = false;
  if (ok && (!first || firstHandle == 0)) {
    why = first ? "the server gave the disk no handle" : "the server did not open the disk";
    ok = false;
  }
  if (!ok) {
    Msg_Append("msg.netdisk.openFailed", "Cannot open the network disk %s: %s.\n", path, why);
    Log_Warning("NETDISK: open of %s failed: %s\n", path, why);
    FreeChain(first);
    FreeConnection(slot);
    return DISK_NODE_FAILED;
  }
  uint32_t tag = nd.nextCacheTag++;
  if (nd.nextCacheTag == 0) nd.nextCacheTag = 1;  // 0 never names a disk
  // From here the slot and the head node refer to each other; Header, Slot and NetDisk_CacheTags
  // depend on both being set before an operation runs.
  nd.handles[slot] = {firstHandle, first, tag};
  first->netSlot = slot;
  char *name = strdup(path);
  if (!name) {
    Msg_Append("msg.netdisk.nem", "Not enough memory to open the network disk %s.\n", path);
    FreeChain(first);
    FreeConnection(slot);
    return DISK_NODE_FAILED;
  }
  free(first->fileName);
  // The head carries the full address it was opened by, while its parents keep the server path.
  first->fileName = name;
  // The choice is made once, at open; changing the setting later does not affect a disk that is
  // already open.
  first->read = Disk_ConfigGetBool(false, "disk.netdiskCache") ? clientNode_cachedReadOp : ReadOp;
  first->rwv = RWvOp;
  first->write = WriteOp;
  first->writev = WritevOp;
  first->atapi = SpecialOp;
  first->scsi = SpecialOp;
  first->close = CloseOp;
  // A plain disk keeps the NULL flush pointer from calloc.
  if (first->kind != DISK_KIND_PLAIN) first->flush = FlushOp;
  first->unlink = UnlinkOp;
  first->getInfo = GetInfoOp;
  first->query = QueryOp;
  first->release = ReleaseOp;
  first->lock = LockOp;
  return first;
}

}  // namespace

DiskNode *NetDisk_Open(const char *path, uint32_t flags, DiskMode mode, DiskSharedState *shared) {
  std::string host, serverPath;
  long port;
  int parsed = ParseAddress(path, &host, &port, &serverPath);
  // The two failures differ for the caller: NULL says the name is not a network disk, while
  // DISK_NODE_FAILED says it is one that could not be opened.
  if (parsed <= 0) return parsed == 0 ? nullptr : DISK_NODE_FAILED;
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *found = nullptr;
  int gai = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (gai != 0 || !found) {
    fprintf(stderr, "gethostbyname: %s\n", gai_strerror(gai));
    if (found) freeaddrinfo(found);
    return nullptr;  // not a disk we can find: maybe another type's name
  }
  uint32_t address = reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  int slot = OpenConnection(address, port);
  if (slot < 0) return DISK_NODE_FAILED;
  return OpenRemoteDisk(uint32_t(slot), path, serverPath, flags, mode, shared);
}

DiskNode *NetDisk_OpenOnSockets(const char *path, uint32_t flags, DiskMode mode,
                                DiskSharedState *shared, int controlSocket, int dataSocket) {
  const char *slash = strncmp(path, kScheme, kSchemeLength) == 0 ? strchr(path + kSchemeLength, '/')
                                                                : path;
  int slot = TakeEntry(controlSocket, dataSocket, 0);
  if (slot < 0) return DISK_NODE_FAILED;
  return OpenRemoteDisk(uint32_t(slot), path, slash ? slash : "/", flags, mode, shared);
}

// Reads from the server without going through node->read, and so without the cache even when the
// disk was opened with it.
DiskResult NetDisk_ReadDirect(DiskNode *node, uint32_t first, uint32_t count, void *buffer) {
  return ReadOp(node, first, count, buffer);
}

void NetDisk_CacheTags(const DiskNode *node, uint32_t *tag1, uint32_t *tag2) {
  *tag1 = nd.handles[node->netSlot % NETDISK_HANDLES].cacheTag;
  *tag2 = kCacheTag2;
}

// Counts entries rather than live sockets: a broken connection is included until its disk is
// closed.
int NetDisk_ConnectionsInUse(void) {
  NetDiskInit();
  int n = 0;
  for (const NetDiskConnection &c : nd.connections) n += c.inUse ? 1 : 0;
  return n;
}
