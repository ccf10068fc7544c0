// NetDiskCache: the block cache of network disk reads. The module owns one static pool
// of 2048 buffers of 1 KB (two sectors each), found through 256 hash chains by block and
// by the disk's key pair, and reused least recently released first. Writes never go
// through it, but they drop the blocks they cover so that no older data is served.
//
// Positions are 64-bit; a block whose fill from the server fails is not kept.
#pragma once

#include <cstdint>

#include "disklib/disk.h"

constexpr int NETDISKCACHE_BUFFERS = 2048;
constexpr int NETDISKCACHE_BUCKETS = 256;
constexpr uint32_t NETDISKCACHE_BLOCK_SIZE = 1024;

struct NetDiskCacheBuffer {
  uint8_t data[NETDISKCACHE_BLOCK_SIZE];
  NetDiskCacheBuffer *newer;  // LRU list, toward the most recent end
  NetDiskCacheBuffer *older;  // toward the victim end
  NetDiskCacheBuffer *hashNext;
  uint32_t block;  // holds sectors 2 x block and 2 x block + 1
  uint32_t tag1;   // the rest of the key; 0/0: holds no block
  uint32_t tag2;
  uint8_t refCount;
};

// The buffer holding the block, pinned; filled from the server on a miss. NULL when the
// fill failed (*result says why) or every buffer is pinned.
NetDiskCacheBuffer *netdiskCache_GetBlock(uint32_t tag1, uint32_t tag2, uint32_t block,
                                          DiskNode *node, uint32_t firstSector,
                                          DiskResult *result);
void netdiskCache_Release(NetDiskCacheBuffer *buffer);
// The read slot of a network disk opened with the cache on.
DiskResult clientNode_cachedReadOp(DiskNode *node, uint32_t first, uint32_t count, void *buffer);
// Forgets the blocks of [first, first + count) of a disk (before a write reaches them).
void NetDiskCache_Drop(uint32_t tag1, uint32_t tag2, uint32_t first, uint32_t count);
