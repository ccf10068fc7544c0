// Fuzzes the network disk client with what a disk server sends: the input is the whole
// stream of the data connection (node chain, data, images and replies), after which the
// server hangs up. The client opens, reads with and without the cache, writes, asks for
// the information and closes; nothing may crash, leak a connection or overrun a buffer.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklib/disk.h"
#include "disklib/netdisk.h"
#include "foundation/msg.h"

namespace {

bool cacheOn = false;
bool FuzzConfig(bool defaultValue, const char *key) {
  if (strcmp(key, "disk.netdiskCache") == 0) return cacheOn;
  return defaultValue;
}
int32_t FuzzLong(int32_t defaultValue, const char *key) {
  if (strcmp(key, NETDISK_REPLY_TIMEOUT_KEY) == 0) return 20;
  return defaultValue;
}
constexpr DiskHooks kHooks = {FuzzConfig, FuzzLong};
// What a socket pair holds without a reader.
constexpr size_t kMaxStream = 60000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > kMaxStream + 1) return 0;
  static bool once = [] {
    Disk_SetHooks(&kHooks);
    return true;
  }();
  (void)once;
  cacheOn = data[0] & 1;
  data++;
  size--;
  int control[2], stream[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) abort();
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream) != 0) abort();
  int big = 1 << 20;
  setsockopt(stream[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(control[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (size && write(stream[1], data, size) != ssize_t(size)) abort();
  shutdown(stream[1], SHUT_WR);
  DiskNode *node = NetDisk_OpenOnSockets("ndp://fuzz/disk", DISK_OPEN_WRITEABLE,
                                         DISK_MODE_PERSISTENT, nullptr, control[0], stream[0]);
  if (node && node != DISK_NODE_FAILED) {
    std::vector<uint8_t> buf(8 * 512);
    node->read(node, 1, 3, buf.data());
    node->read(node, 1, 3, buf.data());
    node->write(node, 2, 2, buf.data());
    struct iovec iov[2] = {{buf.data(), 100}, {buf.data() + 100, 4 * 512 - 100}};
    DiskRWRequest r = {0, 4, 4 * 512, 2, iov};
    node->rwv(node, &r, false);
    DiskInfo info = {};
    if (node->getInfo(node, &info)) {
      if (info.kind == DISK_KIND_PLAIN && info.plain.extentCount > DISK_INFO_MAX_EXTENTS) abort();
    }
    Disk_FreeInfo(&info);
    if (node->flush) node->flush(node);
    node->query(node);
    node->release(node, false);
    for (DiskNode *n = node->parent; n; n = n->parent) {
      if (n->sectorSize != 512) abort();
    }
    Disk_Close(node);
  }
  if (NetDisk_ConnectionsInUse() != 0) abort();
  close(control[1]);
  close(stream[1]);
  Msg_Reset(false);
  return 0;
}
