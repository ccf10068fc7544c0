// Regions of the backing file that the QEL process names, and the shared area in one of
// them.
#include "foundation/mem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/monaction.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/slavewalk.h"

namespace {

constexpr const char *kRegionTag = "F(769)";

// Regions that carry MEM_FLAG_KEEP outlive the state that Mem_Exit frees; they stay
// here until Mem_Free unmaps them.
MemRegion *keptRegions;
// Start of the mapped area, or null before SharedArea_Init succeeds and after SharedArea_Exit. Its
// region carries MEM_FLAG_KEEP, so this address stays valid across Mem_Exit.
void *sharedArea;
// Every slot starts out null, and each caller tests its slot before the call; an unset slot counts
// as a refusal by the QEL process.
MemQELHooks qelHooks;

// Null before Mem_Init succeeds and after Mem_Exit, so callers must test it.
MemState *MemGetState() { return ProcessGlobals_Get()->mem; }

// The layout of the area as the QEL process compiles it. Only the fields that this
// process reads or that the layout table names are spelled out.
struct SharedAreaVcpu {
  // Opaque filler that only puts time in its place: 16 bytes of version plus 1336 make offset
  // 1352, a multiple of 8 as the atomic read in SharedArea_GetTime needs.
  uint8_t before[1336];
  uint64_t time;  // SharedArea_GetTime
  uint8_t after[16];
};
struct SharedAreaRpc {
  uint32_t type;
  uint8_t reserved[12];
  uint32_t block;
  uint8_t data[260];
};
struct SharedAreaStartTime {
  uint64_t count;
  uint64_t time;
};
struct SharedAreaMisc {
  uint8_t before[48];
  uint32_t mhzEstimate;
  uint8_t reserved[4];
  SharedAreaStartTime startTime;
  uint64_t monitorExitVtime;
  uint64_t timeInMonitor;
  uint8_t between[60];
  uint8_t flag;  // SharedArea_MiscFlag
};
struct SharedAreaLayout {
  uint8_t version[16];
  SharedAreaVcpu vcpu[1];  // vcpu[1] is where the one per-processor block ends
  SharedAreaRpc rpc;
  SharedAreaMisc misc;
};

// One block takes 1336 + 8 + 16 = 1360 bytes and starts at 16, so it ends at 1376, which is also
// where rpc begins.
constexpr uint16_t kVcpuEnd = offsetof(SharedAreaLayout, vcpu) + sizeof(SharedAreaVcpu);
constexpr uint16_t kRpc = offsetof(SharedAreaLayout, rpc);
constexpr uint16_t kMisc = offsetof(SharedAreaLayout, misc);
constexpr uint16_t kStartTime = kMisc + offsetof(SharedAreaMisc, startTime);

// These numbers are the contract with the other process. A field added, resized or padded
// differently stops the build here, where it would otherwise make both sides read different bytes
// of the same memory.
static_assert(offsetof(SharedAreaLayout, vcpu) == 16);
static_assert(kVcpuEnd == 1376);
static_assert(kRpc == 1376);
static_assert(kRpc + offsetof(SharedAreaRpc, block) == 1392);
static_assert(kRpc + offsetof(SharedAreaRpc, data) == 1396);
static_assert(kMisc == 1656);
static_assert(kMisc + offsetof(SharedAreaMisc, mhzEstimate) == 1704);
static_assert(kStartTime == 1712);
static_assert(kStartTime + offsetof(SharedAreaStartTime, time) == 1720);
static_assert(kMisc + offsetof(SharedAreaMisc, monitorExitVtime) == 1728);
static_assert(kMisc + offsetof(SharedAreaMisc, timeInMonitor) == 1736);
static_assert(offsetof(SharedAreaLayout, vcpu) + offsetof(SharedAreaVcpu, time) ==
              SHARED_AREA_TIME_OFFSET);
static_assert(kMisc + offsetof(SharedAreaMisc, flag) == SHARED_AREA_MISC_FLAG_OFFSET);
static_assert(sizeof(SharedAreaLayout) <= SHARED_AREA_SIZE);

// The third value is an alignment mask, the alignment minus one: 15 asks for 16 bytes, 7 for 8
// bytes, and 0 asks for nothing.
constexpr SharedAreaField kLayout[] = {
    {"version", offsetof(SharedAreaLayout, version), 15},
    {"vcpu[0]", offsetof(SharedAreaLayout, vcpu), 15},
    {"vcpu[1]", kVcpuEnd, 15},
    {"rpc", kRpc, 0},
    {"rpc.type", kRpc + offsetof(SharedAreaRpc, type), 0},
    {"rpc.block", kRpc + offsetof(SharedAreaRpc, block), 15},
    {"rpc.data[0]", kRpc + offsetof(SharedAreaRpc, data), 0},
    {"misc", kMisc, 0},
    {"misc.mhzEstimate", kMisc + offsetof(SharedAreaMisc, mhzEstimate), 0},
    {"misc.startTime", kStartTime, 0},
    {"misc.startTime.count", kStartTime + offsetof(SharedAreaStartTime, count), 7},
    {"misc.startTime.time", kStartTime + offsetof(SharedAreaStartTime, time), 7},
    {"misc.monitorExitVtime", kMisc + offsetof(SharedAreaMisc, monitorExitVtime), 7},
    {"misc.timeInMonitor", kMisc + offsetof(SharedAreaMisc, timeInMonitor), 7},
};

// The backing file's name comes from the QEL process: it must be an existing regular
// file (no link followed, nothing created), so a peer cannot point our writes at a
// device or make us create files.
int MemOpenBackingFile(const char *path) {
  // Write access is needed because shared regions are mapped with PROT_WRITE, which mmap refuses
  // on a descriptor opened for reading only.
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    // Set after close, which may change errno itself; Mem_Init reads errno to report why the file
    // was refused.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Whether [offset, offset + size) may be mapped from fd: page-aligned, inside the file
// as it is now (a mapping past the end faults on first touch), sizes in 64 bits.
bool MemExtentFits(int fd, int64_t offset, uint64_t size, const char *name) {
  struct stat st;
  int64_t page = sysconf(_SC_PAGESIZE);
  if (fstat(fd, &st) != 0) {
    Log_Warning("Mem: cannot size the file of region \"%s\": %s\n", name, strerror(errno));
    return false;
  }
  uint64_t fileSize = st.st_size > 0 ? (uint64_t)st.st_size : 0;
  // The order matters: a negative offset is rejected before the casts to unsigned, and offset >
  // fileSize before the subtraction, which therefore cannot wrap. Comparing with the remainder
  // also avoids the overflow that offset + size could have. With 4096-byte pages and a file of
  // 8192 bytes, offset 4096 admits a size of 4096 but not 4097. The size itself need not be a
  // multiple of the page.
  if (offset < 0 || size == 0 || offset % page != 0 || (uint64_t)offset > fileSize ||
      size > fileSize - (uint64_t)offset) {
    Log_Warning("Mem: region \"%s\" of %llu bytes at file offset %lld does not fit the file "
                "of %llu bytes\n",
                name, (unsigned long long)size, (long long)offset, (unsigned long long)fileSize);
    return false;
  }
  return true;
}

void MemReportMapFailure(uint64_t size, int64_t offset, void *hint, int err) {
  Msg_Append("msg.memPosix.mmapFileFailed",
             "Could not mmap %d bytes of memory from file offset %d at 0x%x: %s.\n", (int)size,
             (int)offset, (unsigned)(uintptr_t)hint, Msg_ErrnoToText(err));
}

// The common part of both allocators once the offset is known: check, map, link.
void *MemMapRegion(MemState *state, const char *name, uint64_t size, void *hint, uint32_t flags,
                   int fd, int64_t offset) {
  const char *shownName = name ? name : "(unnamed)";
  if (!MemExtentFits(fd, offset, size, shownName)) {
    MemReportMapFailure(size, offset, hint, EINVAL);
    return nullptr;
  }
  char *copy = nullptr;
  // The region owns its own copy of the name, so the caller's string may go away. An unnamed
  // region keeps a null name, which free accepts later.
  if (name && !(copy = strdup(name))) PANIC_NOT_IMPLEMENTED(kRegionTag);
  // The hint is only a hint: MAP_FIXED would let an address replace what is mapped there.
  int share = (flags & MEM_FLAG_SHARED) ? MAP_SHARED : MAP_PRIVATE;
  void *at = mmap(hint, size, PROT_READ | PROT_WRITE, share, fd, offset);
  if (at == MAP_FAILED) {
    // Saved first, since free and the message code may overwrite errno before the reason is
    // printed.
    int err = errno;
    free(copy);
    MemReportMapFailure(size, offset, hint, err);
    return nullptr;
  }
  if (flags & MEM_FLAG_FORBIDDEN) PANIC_NOT_IMPLEMENTED(kRegionTag);
  MemRegion *region = static_cast<MemRegion *>(calloc(1, sizeof(MemRegion)));
  if (!region) PANIC_NOT_IMPLEMENTED(kRegionTag);
  *region = MemRegion{copy, at, size, flags, offset, state->regions};
  // New regions go to the head of the list. From here on the mapping belongs to the list and is
  // released through Mem_Free or Mem_Exit.
  state->regions = region;
  // End of the region mapped last: offset 8192 with size 4096 gives 12288.
  state->endOffset = (uint64_t)offset + size;
  return at;
}

// The region must already be off its list, because the node itself is freed here.
void MemDestroyRegion(MemRegion *region) {
  munmap(region->address, region->size);
  free(region->name);
  free(region);
}

// Unlinks the region at address from a list; NULL when the list has none.
MemRegion *MemUnlink(MemRegion **list, const void *address) {
  // The loop walks the pointers that lead to each region rather than the regions, so removing the
  // head needs no special case: link then points at the list variable itself.
  for (MemRegion **link = list; *link; link = &(*link)->next) {
    if ((*link)->address == address) {
      MemRegion *found = *link;
      *link = found->next;
      return found;
    }
  }
  return nullptr;
}

// Only the exact start address matches; an address inside a region is not found.
const MemRegion *MemFindIn(const MemRegion *list, const void *address) {
  for (; list; list = list->next) {
    if (list->address == address) return list;
  }
  return nullptr;
}

}  // namespace

// The table is copied, so the caller need not keep it. Null clears all slots, after which
// Mem_Init, Mem_Alloc and SharedArea_Alloc refuse new requests that need an answer from the QEL
// process.
void Mem_SetQELHooks(const MemQELHooks *hooks) { qelHooks = hooks ? *hooks : MemQELHooks{}; }

// --- Regions ---

bool Mem_Init(void) {
  ProcessGlobals *globals = ProcessGlobals_Get();
  if (globals->mem) {
    Log_Message("Mem_Init: already initialized\n");
    return true;
  }
  MemState *state = static_cast<MemState *>(calloc(1, sizeof(MemState)));
  if (!state) {
    Msg_Append("msg.memSlave.noMem", "Can't allocate data structure for mapped memory.\n");
    return false;
  }
  // The zero left by calloc would be a valid descriptor, and the tests for an open file are fd <
  // 0.
  state->fd = -1;
  char *fileName = nullptr;
  int32_t number = 0;
  bool answered = qelHooks.backingFile && qelHooks.backingFile(&fileName, &number);
  int fd = -1;
  // Stands as the reason when no name was given and open was never tried.
  int err = EINVAL;
  if (answered && fileName && *fileName) {
    fd = MemOpenBackingFile(fileName);
    err = errno;
  } else {
    Log_Warning("Mem: the QEL process named no backing file\n");
  }
  if (fd < 0) {
    Log_Warning("Mem: backing file \"%s\": %s\n", fileName ? fileName : "", strerror(err));
    Msg_Append("msg.memPosix.tempFileOpenFailed",
               "Can't open temporary file \"%s\" for mapped memory.\n", fileName ? fileName : "");
    free(fileName);
    free(state);
    return false;
  }
  Log_Message("Mem: backing file \"%s\" (%d)\n", fileName, number);
  // The hook hands over a heap string that is freed on both the success and the failure path.
  free(fileName);
  state->fd = fd;
  globals->mem = state;
  return true;
}

void Mem_Exit(void) {
  ProcessGlobals *globals = ProcessGlobals_Get();
  MemState *state = globals->mem;
  if (!state) return;
  // Closing the descriptor does not undo mappings made from it, so kept regions remain usable.
  if (state->fd >= 0) close(state->fd);
  MemRegion *region = state->regions;
  while (region) {
    // Read before the region is freed or relinked, as both destroy the way to the rest of the
    // list.
    MemRegion *next = region->next;
    if (region->flags & MEM_FLAG_KEEP) {
      region->next = keptRegions;
      keptRegions = region;
    } else {
      MemDestroyRegion(region);
    }
    region = next;
  }
  free(state);
  globals->mem = nullptr;
}

// The caller chooses the size and the QEL process the offset, looked up by name. The mapping is
// always shared, whatever flags say, so that other processes mapping the same part of the file see
// the writes.
void *Mem_Alloc(const char *name, uint64_t size, void *addressHint, uint32_t flags) {
  MemState *state = MemGetState();
  if (!state || state->fd < 0) {
    Log_Warning("Mem_Alloc: no backing file for \"%s\"\n", name ? name : "(unnamed)");
    return nullptr;
  }
  int32_t offset = -1;
  if (!qelHooks.regionOffset || !qelHooks.regionOffset(name, &offset)) {
    Log_Warning("Mem_Alloc: no offset for \"%s\" from the QEL process\n",
                name ? name : "(unnamed)");
    return nullptr;
  }
  // A negative offset is the peer's fault, not ours: refused like any other misfit.
  return MemMapRegion(state, name, size, addressHint, flags | MEM_FLAG_SHARED, state->fd, offset);
}

// Unlike Mem_Alloc, the caller supplies the file and the offset, and the mapping is private unless
// flags has MEM_FLAG_SHARED. Mem_Init must have succeeded even though its file is not used,
// because the region is linked into that state. The stream stays the caller's and may be closed
// while the region lives.
void *Mem_AllocFromStream(const char *name, uint64_t size, void *addressHint, uint32_t flags,
                          FILE *stream, int64_t offset) {
  MemState *state = MemGetState();
  int fd = stream ? fileno(stream) : -1;
  if (!state || fd < 0) {
    Log_Warning("Mem_AllocFromStream: no state or no stream for \"%s\"\n",
                name ? name : "(unnamed)");
    return nullptr;
  }
  return MemMapRegion(state, name, size, addressHint, flags, fd, offset);
}

// Takes the start address that the allocator returned; an unknown address is ignored. The kept
// list is searched even without a state, so a kept region can be released after Mem_Exit.
void Mem_Free(void *address) {
  MemState *state = MemGetState();
  MemRegion *region = state ? MemUnlink(&state->regions, address) : nullptr;
  if (!region) region = MemUnlink(&keptRegions, address);
  if (region) MemDestroyRegion(region);
}

// The result points at the list's own node and is valid until that region is freed.
const MemRegion *Mem_FindRegion(const void *address) {
  MemState *state = MemGetState();
  const MemRegion *region = state ? MemFindIn(state->regions, address) : nullptr;
  return region ? region : MemFindIn(keptRegions, address);
}


// --- Shared area ---

const SharedAreaField *SharedArea_Layout(int *count) {
  *count = (int)(sizeof(kLayout) / sizeof(kLayout[0]));
  return kLayout;
}

void SharedAreaCheckLayout(const SharedAreaField *rows, int count) {
  for (int i = 0; i < count; i++) {
    // An aligned offset has none of the mask's bits: 1392 & 15 is 0 and passes, while 1396 & 15 is
    // 4 and would panic.
    if (rows[i].offset & rows[i].alignMask) {
      Panic("Offset for %s is %d which is not %d-byte aligned.\n", rows[i].name, rows[i].offset,
            rows[i].alignMask + 1);
    }
  }
}

// Needs a successful Mem_Init, or the allocation returns null. The layout is checked on every
// call, before any use of the area; the mapping is made only once.
bool SharedArea_Init(void) {
  int count = 0;
  const SharedAreaField *rows = SharedArea_Layout(&count);
  SharedAreaCheckLayout(rows, count);
  if (sharedArea) return true;
  sharedArea = Mem_Alloc("SharedArea", SHARED_AREA_SIZE, nullptr, MEM_FLAG_KEEP | MEM_FLAG_SHARED);
  return sharedArea != nullptr;
}

// Pointers from SharedArea_Alloc point into this mapping and die with it. The cleared pointer
// makes the readers below return 0 and lets a later SharedArea_Init map the area again.
void SharedArea_Exit(void) {
  if (!sharedArea) return;
  Mem_Free(sharedArea);
  sharedArea = nullptr;
}

void *SharedArea_Base(void) { return sharedArea; }

// Reserves nothing locally: the QEL process places the block and this side only turns the offset
// into an address. There is no matching free, as blocks last as long as the area.
void *SharedArea_Alloc(const char *name, uint32_t size) {
  if (!sharedArea) {
    Log_Warning("SharedArea_Alloc: no shared area for \"%s\"\n", name);
    return nullptr;
  }
  if (size == 0 || size > SHARED_AREA_SIZE) {
    Log_Warning("SharedArea_Alloc: \"%s\" of %u bytes cannot lie in the area\n", name, size);
    return nullptr;
  }
  int32_t offset = -1;
  if (!qelHooks.sharedAreaOffset || !qelHooks.sharedAreaOffset(name, size, &offset)) {
    Log_Warning("SharedArea_Alloc: no offset for \"%s\" from the QEL process\n", name);
    return nullptr;
  }
  // The peer's answer is checked before it becomes a pointer. The sum is taken in 64 bits, so a
  // large offset cannot wrap around into the area.
  if (offset < 0 || (uint64_t)offset + size > SHARED_AREA_SIZE) {
    Log_Warning("SharedArea_Alloc: block \"%s\" of %u bytes at offset %d lies outside the area "
                "of %u bytes\n",
                name, size, offset, SHARED_AREA_SIZE);
    return nullptr;
  }
  return static_cast<uint8_t *>(sharedArea) + offset;
}

// Both values are written by other processes while we read them.
uint64_t SharedArea_GetTime(void) {
  if (!sharedArea) return 0;
  auto *area = static_cast<SharedAreaLayout *>(sharedArea);
  // Relaxed order is enough for a lone value: the load gets the 64 bits whole, but says nothing
  // about other fields of the area.
  return std::atomic_ref<uint64_t>(area->vcpu[0].time).load(std::memory_order_relaxed);
}

uint8_t SharedArea_MiscFlag(void) {
  if (!sharedArea) return 0;
  auto *area = static_cast<SharedAreaLayout *>(sharedArea);
  // Acquire keeps later reads of the area from moving ahead of this one, so data published before
  // a releasing store of the flag is visible once its value is seen.
  return std::atomic_ref<uint8_t>(area->misc.flag).load(std::memory_order_acquire);
}
