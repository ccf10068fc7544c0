// The block cache of network disk reads.
#include "disklib/netdiskcache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "disklib/netdisk.h"

namespace {

// Serves sector reads from blocks held in a static pool, asking the server only when no buffer
// holds the block. A read is cut at block boundaries; each piece pins its buffer, copies from it
// and releases it. Every buffer sits in exactly one hash chain, idle ones too, but is on the LRU
// list only while its refCount is 0, so a pinned buffer cannot be picked for reuse. Dropping a
// range strips the matching buffers of their key and moves them to bucket 0.
struct CacheState {
  bool ready = false;
  NetDiskCacheBuffer pool[NETDISKCACHE_BUFFERS];
  NetDiskCacheBuffer *buckets[NETDISKCACHE_BUCKETS];
  NetDiskCacheBuffer *mostRecent = nullptr;  // the LRU list's two ends
  NetDiskCacheBuffer *victim = nullptr;
};
CacheState cache;

constexpr uint32_t kSectorsPerBlock = NETDISKCACHE_BLOCK_SIZE / DISK_SECTOR_SIZE;

// The mask acts as a modulo only while the bucket count is a power of two; with 256, blocks 5 and
// 261 share chain 5.
NetDiskCacheBuffer *&Bucket(uint32_t block) { return cache.buckets[block & (NETDISKCACHE_BUCKETS - 1)]; }

void LruRemove(NetDiskCacheBuffer *b) {
  if (b->newer) b->newer->older = b->older;
  else cache.mostRecent = b->older;
  if (b->older) b->older->newer = b->newer;
  else cache.victim = b->newer;
  b->newer = b->older = nullptr;
}

void LruPushRecent(NetDiskCacheBuffer *b) {
  b->newer = nullptr;
  b->older = cache.mostRecent;
  if (cache.mostRecent) cache.mostRecent->newer = b;
  else cache.victim = b;
  cache.mostRecent = b;
}

void LruPushVictim(NetDiskCacheBuffer *b) {
  b->older = nullptr;
  b->newer = cache.victim;
  if (cache.victim) cache.victim->older = b;
  else cache.mostRecent = b;
  cache.victim = b;
}

void HashRemove(NetDiskCacheBuffer *b) {
  // The chain is found from b->block, so a buffer must be unlinked before its block number
  // changes; otherwise the wrong chain is searched and the old link stays.
  for (NetDiskCacheBuffer **at = &Bucket(b->block); *at; at = &(*at)->hashNext) {
    if (*at == b) {
      *at = b->hashNext;
      b->hashNext = nullptr;
      return;
    }
  }
}

void HashInsert(NetDiskCacheBuffer *b) {
  NetDiskCacheBuffer *&head = Bucket(b->block);
  b->hashNext = head;
  head = b;
}

void CacheInit() {
  if (cache.ready) return;
  for (auto &head : cache.buckets) head = nullptr;
  cache.mostRecent = cache.victim = nullptr;
  for (int i = 0; i < NETDISKCACHE_BUFFERS; i++) {
    NetDiskCacheBuffer &b = cache.pool[i];
    b.block = 0;
    b.tag1 = b.tag2 = 0;
    b.refCount = 0;
    // All buffers start with block 0, so they are strung together as bucket 0's chain, where
    // HashRemove looks for them on first use.
    b.hashNext = i + 1 < NETDISKCACHE_BUFFERS ? &cache.pool[i + 1] : nullptr;
    LruPushRecent(&b);
  }
  cache.buckets[0] = &cache.pool[0];
  cache.ready = true;
}

// Makes a buffer hold nothing; it is the next to be reused.
void Forget(NetDiskCacheBuffer *b) {
  HashRemove(b);
  b->tag1 = b->tag2 = 0;
  b->block = 0;
  HashInsert(b);
  // A pinned buffer loses its key but stays off the LRU list; its last release puts it back there.
  if (b->refCount == 0) {
    LruRemove(b);
    LruPushVictim(b);
  }
}

// Fills a buffer with its block; a block past the disk's end reads as zeros, so the last
// sector of a disk with an odd capacity can be cached like any other.
DiskResult Fill(NetDiskCacheBuffer *b, DiskNode *node, uint32_t firstSector) {
  uint32_t count = kSectorsPerBlock;
  // The sum is 64-bit so that it cannot wrap. With capacity 7, firstSector 6 gives 8 > 7 and a
  // count of 1; the block's second half stays zero.
  if (uint64_t(firstSector) + count > node->capacity) {
    count = firstSector < node->capacity ? node->capacity - firstSector : 0;
  }
  memset(b->data, 0, sizeof b->data);
  if (count == 0) return DISK_RANGE_REFUSED;
  return NetDisk_ReadDirect(node, firstSector, count, b->data);
}

}  // namespace

NetDiskCacheBuffer *netdiskCache_GetBlock(uint32_t tag1, uint32_t tag2, uint32_t block,
                                          DiskNode *node, uint32_t firstSector,
                                          DiskResult *result) {
  CacheInit();
  *result = DISK_SUCCESS;
  for (NetDiskCacheBuffer *b = Bucket(block); b; b = b->hashNext) {
    if (b->block != block || b->tag1 != tag1 || b->tag2 != tag2) continue;
    // Only an idle buffer is on the list; removing a pinned one would overwrite both list ends
    // with its null links.
    if (b->refCount == 0) LruRemove(b);
    b->refCount++;
    return b;
  }
  NetDiskCacheBuffer *b = cache.victim;
  // *result is still DISK_SUCCESS here, which is how the caller tells a fully pinned pool from a
  // failed fill.
  if (!b) {
    printf("netdiskCache -- All buffers in use\n");
    return nullptr;
  }
  LruRemove(b);
  HashRemove(b);
  b->tag1 = tag1;
  b->tag2 = tag2;
  b->block = block;
  b->refCount = 1;
  HashInsert(b);
  *result = Fill(b, node, firstSector);
  if (*result != DISK_SUCCESS) {
    // What the server did not give is not kept; the buffer is the next to be reused.
    HashRemove(b);
    b->tag1 = b->tag2 = 0;
    b->block = 0;
    b->refCount = 0;
    HashInsert(b);
    LruPushVictim(b);
    return nullptr;
  }
  return b;
}

void netdiskCache_Release(NetDiskCacheBuffer *b) {
  if (b->refCount == 0) return;
  if (--b->refCount == 0) LruPushRecent(b);
}

DiskResult clientNode_cachedReadOp(DiskNode *node, uint32_t first, uint32_t count, void *buffer) {
  uint64_t p = uint64_t(first) * DISK_SECTOR_SIZE;
  const uint64_t e = (uint64_t(first) + count) * DISK_SECTOR_SIZE;
  uint8_t *out = static_cast<uint8_t *>(buffer);
  uint32_t tag1, tag2;
  NetDisk_CacheTags(node, &tag1, &tag2);
  for (uint64_t b = p / NETDISKCACHE_BLOCK_SIZE; p < e; b++) {
    // Reading 2 sectors from sector 3 covers bytes 1536 to 2560: 512 bytes at offset 512 of block
    // 1, then 512 bytes at offset 0 of block 2.
    const uint64_t blockEnd = (b + 1) * NETDISKCACHE_BLOCK_SIZE;
    const uint64_t pieceEnd = std::min(e, blockEnd);
    const uint32_t firstSector = uint32_t(b * kSectorsPerBlock);
    DiskResult r;
    NetDiskCacheBuffer *buf = netdiskCache_GetBlock(tag1, tag2, uint32_t(b), node, firstSector, &r);
    if (!buf) {
      if (r != DISK_SUCCESS) return r;
      // Every buffer is pinned: read the piece past the cache.
      r = NetDisk_ReadDirect(node, uint32_t(p / DISK_SECTOR_SIZE),
                             uint32_t((pieceEnd - p) / DISK_SECTOR_SIZE), out);
      if (r != DISK_SUCCESS) return r;
    } else {
      memcpy(out, buf->data + (p - b * NETDISKCACHE_BLOCK_SIZE), size_t(pieceEnd - p));
      netdiskCache_Release(buf);
    }
    out += pieceEnd - p;
    p = pieceEnd;
  }
  return DISK_SUCCESS;
}

void NetDiskCache_Drop(uint32_t tag1, uint32_t tag2, uint32_t first, uint32_t count) {
  if (!cache.ready || count == 0) return;
  const uint64_t firstBlock = first / kSectorsPerBlock;
  const uint64_t lastBlock = (uint64_t(first) + count - 1) / kSectorsPerBlock;
  auto covers = [&](const NetDiskCacheBuffer &b) {
    return b.tag1 == tag1 && b.tag2 == tag2 && b.block >= firstBlock && b.block <= lastBlock;
  };
  // When the range has more blocks than the pool has buffers, one pass over the pool is shorter
  // than probing a chain for each block.
  if (lastBlock - firstBlock >= uint64_t(NETDISKCACHE_BUFFERS)) {
    for (NetDiskCacheBuffer &b : cache.pool) {
      if (covers(b)) Forget(&b);
    }
    return;
  }
  for (uint64_t block = firstBlock; block <= lastBlock; block++) {
    for (NetDiskCacheBuffer *b = Bucket(uint32_t(block)); b;) {
      // Forget relinks b at the head of bucket 0, so afterwards its hashNext no longer leads along
      // this chain.
      NetDiskCacheBuffer *next = b->hashNext;
      if (covers(*b)) Forget(b);
      b = next;
    }
  }
}
