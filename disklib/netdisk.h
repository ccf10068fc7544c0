// NetDisk: a virtual disk on a disk server, reached over TCP as "ndp://host[:port]/path"
// (the first type of the disk layer's table). The module owns the table of connections
// (two TCP connections per open disk: requests go to the server's port, replies and bulk
// data come from port + 1, write data goes there), the table of the server's handles,
// the request and reply formats, and the node operations, each one round trip.
//
// The server is another program and is trusted for nothing: every reply, image, count
// and string it sends is checked before use, connect and every reply are bounded in time
// (settings), and a malformed or late reply closes that connection with one message:
// the disk then answers I/O errors and the process goes on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disklib/disk.h"

// Connection entries; entry 0 is never used, so at most 31 disks are open at a time.
constexpr int NETDISK_MAX_CONNECTIONS = 32;
constexpr int NETDISK_HANDLES = 256;
// The longest address, without its NUL.
constexpr size_t NETDISK_MAX_ADDRESS = 1023;
// The most nodes an open may describe (the disk and the disks below it): a server that
// sends more is not describing a disk.
constexpr int NETDISK_MAX_CHAIN = 64;

// Request opcodes.
enum NetDiskOpcode : uint16_t {
  NETDISK_OP_READ = 17,
  NETDISK_OP_WRITE = 19,
  NETDISK_OP_CLOSE = 23,
  NETDISK_OP_FLUSH = 24,
  NETDISK_OP_UNLINK = 25,
  NETDISK_OP_GETINFO = 26,
  NETDISK_OP_QUERY = 27,
  NETDISK_OP_OPEN = 28,
  NETDISK_OP_RELEASE = 29,
};
constexpr size_t NETDISK_OPEN_REQUEST_SIZE = 1064;
constexpr size_t NETDISK_REPLY_SIZE = 16;
constexpr size_t NETDISK_NODE_IMAGE_SIZE = 156;
constexpr size_t NETDISK_INFO_IMAGE_SIZE = 17644;

// Settings: how long a connect and each reply may take.
constexpr const char *NETDISK_CONNECT_TIMEOUT_KEY = "disk.netdiskConnectTimeoutMs";
constexpr int32_t NETDISK_CONNECT_TIMEOUT_DEFAULT_MS = 10000;
constexpr const char *NETDISK_REPLY_TIMEOUT_KEY = "disk.netdiskReplyTimeoutMs";
constexpr int32_t NETDISK_REPLY_TIMEOUT_DEFAULT_MS = 30000;

struct NetDiskConnection {
  int controlSocket;       // -1 when free or closed
  int dataSocket;          // -1 when free or closed
  uint32_t serverAddress;  // network byte order; 0 when free
  bool inUse;              // taken by an open disk (its sockets may have been closed)
};

// The opener of the type table: a node, NULL when the path is not a network disk (or the
// feature is off), DISK_NODE_FAILED when it is one that cannot be opened.
DiskNode *NetDisk_Open(const char *path, uint32_t flags, DiskMode mode, DiskSharedState *shared);
// The same over two connected sockets the caller made (owned by the call from then on),
// for callers that reach the server their own way.
DiskNode *NetDisk_OpenOnSockets(const char *path, uint32_t flags, DiskMode mode,
                                DiskSharedState *shared, int controlSocket, int dataSocket);

// The direct read request, without the cache.
DiskResult NetDisk_ReadDirect(DiskNode *node, uint32_t first, uint32_t count, void *buffer);
// The key pair that tells this disk's cached blocks from every other disk's, also from
// disks opened before it and since closed; never 0/0.
void NetDisk_CacheTags(const DiskNode *node, uint32_t *tag1, uint32_t *tag2);
// The number of connections in use (for tests that look for leaks).
int NetDisk_ConnectionsInUse(void);
