// The SVGA front end: shared state, the poll, the update step and the life-cycle messages
// of the QEL process.
#include "display/svga.h"
#include "display/svgashared.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/mem.h"
#include "foundation/poll.h"
#include "ipc/catalog.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kMsgClearChangeMap = 190;
constexpr int kMsgReturnSuccess = 192;
constexpr int64_t kPollIntervalUS = 10000;
constexpr uint64_t kChangeMapPages = (uint64_t)SVGA_CHANGE_MAP_WORDS * 32;

SVGAUIModule svgaModule;

using svgashared::Load;
using svgashared::Reg;
using svgashared::Store;

// Sending by destination type to a QEL process that is gone is fatal in the message
// layer, and the poll may outlive the QEL process: every send checks first.
void SVGAReply(bool ok) {
  if (IPC_QELConnected()) QELfer_Send(kMsgReturnSuccess, nullptr, (int32_t)(ok ? 1 : 0));
}

bool SVGAHasDisplay(void) {
  return svgaModule.hooks.hasDisplay != nullptr && svgaModule.hooks.hasDisplay();
}

// The table power-on takes, or, once powered on, the active copy.
const SVGAOps *SVGAChosenOps(void) {
  if (svgaModule.poweredOn) return &svgaModule.ops;
  return SVGAOps_Instance(SVGAHasDisplay() ? SVGA_BACKEND_X : SVGA_BACKEND_REMOTE);
}

// Slots other than 0-18 may be empty even while powered on; slots 0-18 are checked at
// power-on, so a handler only needs to know that a back end is up.
bool SVGAReady(const char *what) {
  if (svgaModule.state != nullptr && svgaModule.poweredOn) return true;
  Log_Warning("SVGA: %s before the SVGA back end is powered on ignored\n", what);
  return false;
}

void SVGAFreeObjectTable(SVGAObject **table, uint32_t count, bool guest) {
  if (*table == nullptr) return;
  if (svgaModule.hooks.freeObject != nullptr) {
    for (uint32_t id = 0; id < count; id++) svgaModule.hooks.freeObject(id, guest);
  }
  free(*table);
  *table = nullptr;
}

void SVGAFreeObjects(void) {
  SVGAFreeObjectTable(&svgaModule.objects, SVGA_GUEST_OBJECTS, true);
  SVGAFreeObjectTable(&svgaModule.internalObjects, SVGA_INTERNAL_OBJECTS, false);
}

// Unmaps what MapShared mapped. A frame buffer that the back end owns is not ours to
// unmap; it is only forgotten when the back end goes (forgetBackendFB).
void SVGAUnmapRegions(bool forgetBackendFB) {
  SVGAUIModule &m = svgaModule;
  bool ours = m.fb != nullptr && Mem_FindRegion(m.fb) != nullptr;
  if (ours) Mem_Free(m.fb);
  if (ours || forgetBackendFB) {
    bool hadFB = m.fb != nullptr;
    m.fb = nullptr;
    m.fbSize = 0;
    if (hadFB && m.hooks.setFBPointer != nullptr) m.hooks.setFBPointer(nullptr, 0);
  }
  if (m.fifo != nullptr) Mem_Free(m.fifo);
  if (m.transport != nullptr) Mem_Free(m.transport);
  m.fifo = m.transport = nullptr;
  m.fifoSize = 0;
}

// Maps one named region of the QEL process's backing file; NULL (logged) when the size
// is zero or the region cannot be mapped (Mem_Alloc checks it against the file).
void *SVGAMapRegion(const char *name, uint64_t size) {
  if (size == 0) {
    Log_Warning("SVGA: the QEL process gives region \"%s\" a size of 0\n", name);
    return nullptr;
  }
  void *p = Mem_Alloc(name, size, nullptr, 0);
  if (p == nullptr) Log_Warning("SVGA: region \"%s\" of %llu bytes not mapped\n", name,
                                (unsigned long long)size);
  return p;
}

bool SVGAMapShared(void) {
  SVGAUIModule &m = svgaModule;
  if (m.state == nullptr) {
    Log_Warning("SVGA: MapShared without the shared state\n");
    return false;
  }
  SVGAUnmapRegions(false);  // a repeated MapShared replaces the earlier mappings
  SVGAState *s = m.state;
  bool ok = true;
  if (!Load(s->backendOwnsFB)) {
    uint64_t size = Load(s->fbRegionSize);
    m.fb = SVGAMapRegion("SVGAFB", size);
    m.fbSize = m.fb != nullptr ? size : 0;
    ok = ok && m.fb != nullptr;
  }
  uint64_t fifoSize = Reg(s, SVGA_REG_FIFO_SIZE);
  m.fifo = SVGAMapRegion("SVGAFIFO", fifoSize);
  m.fifoSize = m.fifo != nullptr ? fifoSize : 0;
  m.transport = SVGAMapRegion("SVGATRANSPORT", SVGA_TRANSPORT_SIZE);
  ok = ok && m.fifo != nullptr && m.transport != nullptr;
  // The layout's address fields are ours to write; they never carry an address.
  Store(s->fb, 0u);
  Store(s->fifo, 0u);
  Store(s->transport, 0u);
  if (!ok) {
    // All or nothing: a half-mapped set would let a later step use a region that is not
    // there.
    SVGAUnmapRegions(false);
    return false;
  }
  if (m.fb != nullptr && m.hooks.setFBPointer != nullptr) m.hooks.setFBPointer(m.fb, m.fbSize);
  return true;
}

bool SVGAPowerOnBackend(void) {
  SVGAUIModule &m = svgaModule;
  SVGAState *s = m.state;
  if (s == nullptr) {
    Log_Warning("SVGA: PowerOn without the shared state\n");
    return false;
  }
  bool display = SVGAHasDisplay();
  const char *which = display ? "X" : "memory";
  const SVGAOps *table = SVGAOps_Instance(display ? SVGA_BACKEND_X : SVGA_BACKEND_REMOTE);
  if (table == nullptr) {
    Log_Warning("SVGA: no %s back end in this program\n", which);
    return false;
  }
  int32_t missing = SVGAOps_FirstMissingRequired(table);
  if (missing >= 0) {
    Log_Warning("SVGA: the %s back end lacks the %s operation\n", which, SVGAOps_SlotName(missing));
    return false;
  }
  m.poweredOn = false;
  m.ops = *table;
  SVGAFreeObjects();
  m.objects = static_cast<SVGAObject *>(calloc(SVGA_GUEST_OBJECTS, sizeof(SVGAObject)));
  m.internalObjects = static_cast<SVGAObject *>(calloc(SVGA_INTERNAL_OBJECTS, sizeof(SVGAObject)));
  Store(s->objects, 0u);
  Store(s->internalObjects, 0u);
  if (m.objects == nullptr || m.internalObjects == nullptr || !m.ops.powerOn(s)) {
    SVGAFreeObjects();
    m.ops = SVGAOps{};
    return false;
  }
  // The X back end's power-on may have put accelerated drawing into its own table.
  if (display) {
    m.ops = *table;
    missing = SVGAOps_FirstMissingRequired(&m.ops);
    if (missing >= 0) {
      Log_Warning("SVGA: the X back end dropped its %s operation at power-on\n",
                  SVGAOps_SlotName(missing));
      if (m.ops.powerOff != nullptr) m.ops.powerOff(s);
      SVGAFreeObjects();
      m.ops = SVGAOps{};
      return false;
    }
  }
  if (m.ops.defineCursor == nullptr || m.ops.displayCursorBypass == nullptr) {
    std::atomic_ref<uint32_t>(s->reg[SVGA_REG_CAPABILITIES])
        .fetch_and(~SVGA_CAP_CURSOR_BYPASS, std::memory_order_relaxed);
  }
  m.poweredOn = true;
  // One timer however often the QEL process powers on: the poll reads the module's
  // current state, not a pointer given at registration.
  Poll_CallbackRealTimeRemove(SVGAUIPoll, nullptr, true);
  Poll_CallbackRealTime(SVGAUIPoll, nullptr, kPollIntervalUS, true);
  return true;
}

// --- Update step ---

// Clips a rectangle to the checked guest picture and hands it to Update; an empty
// rectangle is done without the back end. *drew records that the back end was called.
bool SVGADrawRect(SVGAState *s, const SVGAGeometry &g, int64_t x1, int64_t y1, int64_t x2,
                  int64_t y2, bool *drew) {
  x1 = std::max<int64_t>(x1, 0);
  y1 = std::max<int64_t>(y1, 0);
  x2 = std::min<int64_t>(x2, g.width);
  y2 = std::min<int64_t>(y2, g.height);
  if (x1 >= x2 || y1 >= y2) return true;
  *drew = true;
  return svgaModule.ops.update(s, (int32_t)x1, (int32_t)y1, (int32_t)x2, (int32_t)y2);
}

uint64_t SVGAGeometryKey(const SVGAState *s) {
  uint64_t key = 1469598103934665603ull;
  for (SVGARegister r : {SVGA_REG_WIDTH, SVGA_REG_HEIGHT, SVGA_REG_MAX_WIDTH, SVGA_REG_MAX_HEIGHT,
                         SVGA_REG_BITS_PER_PIXEL, SVGA_REG_BYTES_PER_LINE, SVGA_REG_FB_OFFSET}) {
    key = (key ^ Reg(s, r)) * 1099511628211ull;
  }
  return (key ^ svgaModule.fbSize) * 1099511628211ull;
}

// The checked geometry; a refused one is logged once until the registers change.
bool SVGAGeometryForDrawing(const SVGAState *s, SVGAGeometry *g) {
  if (SVGAUI_ReadGeometry(s, svgaModule.fbSize, g)) {
    svgaModule.refusedGeometryKey = 0;
    return true;
  }
  uint64_t key = SVGAGeometryKey(s);
  if (key != svgaModule.refusedGeometryKey) {
    svgaModule.refusedGeometryKey = key;
    Log_Warning("SVGA: guest mode %ux%u, %u bits per pixel, %u bytes per line at offset %u does "
                "not fit the frame buffer of %llu bytes; not drawn\n",
                Reg(s, SVGA_REG_WIDTH), Reg(s, SVGA_REG_HEIGHT), Reg(s, SVGA_REG_BITS_PER_PIXEL),
                Reg(s, SVGA_REG_BYTES_PER_LINE), Reg(s, SVGA_REG_FB_OFFSET),
                (unsigned long long)svgaModule.fbSize);
  }
  return false;
}

// Draws the pending updates; FALSE (entries kept) when one fails.
bool SVGADrawPending(SVGAState *s, const SVGAGeometry &g, bool *flush) {
  uint32_t count = std::min<uint32_t>(Load(s->pendingCount), SVGA_MAX_PENDING_UPDATES);
  bool drew = false;
  for (uint32_t i = 0; i < count; i++) {
    const SVGAPendingUpdate &u = s->pendingUpdates[i];
    if (!SVGADrawRect(s, g, Load(u.x1), Load(u.y1), Load(u.x2), Load(u.y2), &drew)) {
      Log_Warning("SVGA Update failed: will retry later\n");
      return false;
    }
  }
  if (count > 0) {
    Store(s->pendingCount, 0u);
    Store(s->lastUpdateKind, SVGA_LAST_UPDATE_PENDING);
    *flush = true;
  }
  return true;
}

// The first page at or after `from` (below `limit`) whose bit equals `set`; limit when
// there is none. Whole words without such a bit are skipped at once.
uint64_t SVGANextPage(const uint32_t *words, uint64_t from, uint64_t limit, bool set) {
  while (from < limit) {
    uint32_t word = words[from / 32];
    if (!set) word = ~word;
    word &= ~0u << (from % 32);
    if (word != 0) return std::min<uint64_t>(from - from % 32 + __builtin_ctz(word), limit);
    from = from - from % 32 + 32;
  }
  return limit;
}

struct SVGABand {
  int64_t x1, y1, x2, y2;
};

// Turns runs of written pages into row bands and draws each band of adjacent rows once.
// FALSE when an Update failed (the walk ends uncompleted).
bool SVGAWalkChangeMap(SVGAState *s, const SVGAGeometry &g, bool *flush) {
  // A copy, so that a run's start and end are found in the same bits even while the
  // QEL process keeps writing the map.
  uint32_t words[SVGA_CHANGE_MAP_WORDS];
  for (int i = 0; i < SVGA_CHANGE_MAP_WORDS; i++) words[i] = Load(s->changeMap[i]);

  const int64_t B = g.bytesPerLine;
  const int64_t P = g.bytesPerPixel;
  const int64_t O = g.fbOffset;
  uint64_t pages = ((uint64_t)Reg(s, SVGA_REG_FB_SIZE) + SVGA_PAGE_SIZE - 1) / SVGA_PAGE_SIZE;
  uint64_t limit = std::min(pages, kChangeMapPages);
  uint64_t page = (uint64_t)O / SVGA_PAGE_SIZE;
  SVGABand pending = {0, 0, 0, -1};
  while (true) {
    uint64_t f = SVGANextPage(words, page, limit, true);
    if (f >= limit) break;
    uint64_t e = SVGANextPage(words, f + 1, limit, false);
    int64_t start = std::max<int64_t>((int64_t)(f * SVGA_PAGE_SIZE) - O, 0);
    int64_t last = (int64_t)(e * SVGA_PAGE_SIZE) - O - 1;
    SVGABand band;
    band.y1 = start / B;
    band.y2 = last / B;
    if (band.y1 != band.y2) {
      band.x1 = 0;
      band.x2 = B / P;
    } else {
      band.x1 = (start % B) / P;
      band.x2 = (last % B) / P + 1;
    }
    band.y2 += 1;
    band.x2 = std::min<int64_t>(band.x2, g.width);
    band.y2 = std::min<int64_t>(band.y2, g.height);
    if (band.y1 > pending.y2) {
      if (pending.y2 > 0 &&
          !SVGADrawRect(s, g, pending.x1, pending.y1, pending.x2, pending.y2, flush)) {
        return false;
      }
      pending = band;
    } else {
      pending.y2 = band.y2;
      pending.x1 = std::min(pending.x1, band.x1);
      pending.x2 = std::max(pending.x2, band.x2);
    }
    page = e;
  }
  return pending.y2 <= 0 ||
         SVGADrawRect(s, g, pending.x1, pending.y1, pending.x2, pending.y2, flush);
}

}  // namespace

SVGAUIModule *SVGAUI_Module(void) { return &svgaModule; }

void SVGAUI_SetHooks(const SVGAUIHooks *hooks) {
  svgaModule.hooks = hooks != nullptr ? *hooks : SVGAUIHooks{};
}

void SVGAUI_ResetForTest(void) {
  free(svgaModule.objects);
  free(svgaModule.internalObjects);
  free(svgaModule.cmdData);
  free(svgaModule.shmPath);
  svgaModule = SVGAUIModule{};
}

void SVGAUI_AttachState(SVGAState *state) { svgaModule.state = state; }

bool SVGAUI_ReadGeometry(const SVGAState *s, uint64_t fbSize, SVGAGeometry *out) {
  if (s == nullptr || out == nullptr) return false;
  SVGAGeometry g = {};
  g.width = std::min(Reg(s, SVGA_REG_WIDTH), Reg(s, SVGA_REG_MAX_WIDTH));
  g.height = std::min(Reg(s, SVGA_REG_HEIGHT), Reg(s, SVGA_REG_MAX_HEIGHT));
  g.bitsPerPixel = Reg(s, SVGA_REG_BITS_PER_PIXEL);
  g.bytesPerLine = Reg(s, SVGA_REG_BYTES_PER_LINE);
  g.fbOffset = Reg(s, SVGA_REG_FB_OFFSET);
  g.fbSize = fbSize;
  switch (g.bitsPerPixel) {
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      return false;
  }
  g.bytesPerPixel = g.bitsPerPixel / 8;
  if (g.width == 0 || g.height == 0 || g.bytesPerLine == 0) return false;
  if (g.width > SVGA_MAX_DIMENSION || g.height > SVGA_MAX_DIMENSION) return false;
  uint64_t rowBytes = (uint64_t)g.width * g.bytesPerPixel;
  if (rowBytes > g.bytesPerLine) return false;
  // The last byte of the last row, all in 64 bits: none of these can wrap.
  uint64_t end = (uint64_t)g.fbOffset + (uint64_t)g.bytesPerLine * (g.height - 1) + rowBytes;
  if (end > fbSize) return false;
  *out = g;
  return true;
}

void SVGAUIUpdate(bool flag) {
  SVGAUIModule &m = svgaModule;
  SVGAState *s = m.state;
  if (s == nullptr || !m.poweredOn) return;
  // Never wait for the QEL process: a held lock skips the step and the next tick retries.
  if (std::atomic_ref<uint32_t>(s->lock.lock).exchange(1, std::memory_order_acquire) != 0) {
    m.busy = true;
    return;
  }
  Store(s->reg[SVGA_REG_BUSY], 1u);
  bool flush = false;
  bool released = false;
  if (Load(s->resizePending)) {
    m.ops.resizeWindow(s);
    Store(s->resizePending, (uint8_t)0);
  }
  if (Load(s->colormapDirty)) {
    m.ops.updateColormap(s);
    Store(s->colormapDirty, (uint8_t)0);
    flush = true;
  }
  if (Load(s->drawQueueLength) != 0) {
    m.ops.processQueue(s);
    Store(s->drawQueueLength, 0u);
    Store(s->lastUpdateKind, SVGA_LAST_UPDATE_QUEUE);
    flush = true;
  }
  if (m.hooks.fifoPass != nullptr && m.hooks.fifoPass(s) > 0) flush = true;
  SVGAGeometry g;
  if (Load(s->fullScreen)) {
    Store(s->pendingCount, 0u);
  } else if (SVGAGeometryForDrawing(s, &g) && SVGADrawPending(s, g, &flush) &&
             !(Load(s->explicitUpdates) && !Load(s->trackPages)) && Load(s->changeMapDirty)) {
    Store(s->changeMapDirty, (uint8_t)0);
    if (SVGAWalkChangeMap(s, g, &flush)) {
      // Given back first, so that the QEL process can clear the map at once.
      Poll_SharedLockRelease(&s->lock);
      released = true;
      if (IPC_QELConnected()) QELfer_Send(kMsgClearChangeMap, nullptr);
    } else {
      // The map still holds the pages the failed Update did not draw: walk it again on
      // a later step rather than lose those rectangles.
      Store(s->changeMapDirty, (uint8_t)1);
    }
  }
  if (flush) m.ops.flush(s);
  if (flag && Load(s->drawnSinceSync)) {
    m.ops.syncFB(s);
    Store(s->lastUpdateKind, SVGA_LAST_UPDATE_SYNC);
  }
  if (!released) Poll_SharedLockRelease(&s->lock);
  m.busy = false;
  Store(s->reg[SVGA_REG_BUSY], 0u);
}

void SVGAUIPoll(void *) {
  SVGAUIModule &m = svgaModule;
  SVGAState *s = m.state;
  if (s == nullptr || !m.poweredOn) return;
  if (Reg(s, SVGA_REG_ENABLE) == 0 || !Load(s->displayActive)) return;
  if (Load(s->explicitUpdates) && (Load(s->fullScreen) || !Load(s->trackPages))) {
    uint32_t ticks = Load(s->ticks) + 1;
    Store(s->ticks, ticks);
    if (ticks >= Load(s->maxChangeTick)) {
      SVGAUIUpdate(false);
      if (!m.busy) Store(s->ticks, 0u);
    }
    return;
  }
  uint32_t changes = Load(s->changeCount);
  if (changes == 0) return;
  uint32_t ticks = Load(s->ticks) + 1;
  Store(s->ticks, ticks);
  uint32_t quiet = Load(s->changedThisTick) ? 0 : Load(s->ticksWithoutChange) + 1;
  Store(s->ticksWithoutChange, quiet);
  if (changes < Load(s->maxChangeCount) && ticks < Load(s->maxChangeTick) &&
      quiet < Load(s->maxNoChangeTick)) {
    Store(s->changedThisTick, (uint8_t)0);
    return;
  }
  SVGAUIUpdate(false);
  if (!m.busy) {
    Store(s->changeCount, 0u);
    Store(s->ticks, 0u);
  }
  Store(s->changedThisTick, (uint8_t)0);
}

// --- Message handlers ---

void SVGAUI_Init(void) {
  bool ok = true;
  if (SVGAHasDisplay()) {
    const SVGAOps *x = SVGAOps_Instance(SVGA_BACKEND_X);
    if (x == nullptr || x->init == nullptr) {
      Log_Warning("SVGA: no X back end in this program\n");
      ok = false;
    } else {
      ok = x->init();
    }
  }
  SVGAReply(ok);
}

void SVGAUI_Exit(void) {
  if (SVGAHasDisplay()) {
    const SVGAOps *x = SVGAOps_Instance(SVGA_BACKEND_X);
    if (x != nullptr && x->exit != nullptr) x->exit();
  }
  SVGAReply(true);
}

void SVGAUI_SharedArea(void) {
  void *p = SharedArea_Alloc("SVGA", SVGA_STATE_SIZE);
  if (p == nullptr) {
    Log_Warning("SVGA: the shared SVGA state is not mapped\n");
    return;
  }
  // The lock word is exchanged atomically: the block must be aligned for it.
  if (reinterpret_cast<uintptr_t>(p) % alignof(SVGAState) != 0) {
    Log_Warning("SVGA: the QEL process places the SVGA state unaligned; not used\n");
    return;
  }
  SVGAUI_AttachState(static_cast<SVGAState *>(p));
}

void SVGAUI_PowerOn(void) { SVGAReply(SVGAPowerOnBackend()); }

bool SVGAUI_ChangeFBGeometry(int32_t width, int32_t height, int32_t size, int32_t bytesPerLine) {
  if (!SVGAReady("ChangeFBGeometry")) return false;
  if (width < 0 || height < 0 || size < 0 || bytesPerLine < 0) {
    Log_Warning("SVGA: ChangeFBGeometry %d x %d, %d bytes, %d bytes per line refused\n", width,
                height, size, bytesPerLine);
    return false;
  }
  return svgaModule.ops.changeFBGeometry(svgaModule.state, (uint32_t)width, (uint32_t)height,
                                         (uint32_t)size, (uint32_t)bytesPerLine);
}

char *SVGAUI_GetShmPath(void) {
  return svgaModule.shmPath != nullptr ? strdup(svgaModule.shmPath) : nullptr;
}

void SVGAUI_MapShared(void) { SVGAReply(SVGAMapShared()); }

void SVGAUI_PowerOff(void) {
  SVGAUIModule &m = svgaModule;
  free(m.cmdData);
  m.cmdData = nullptr;
  m.cmdDataSize = 0;
  SVGAFreeObjects();
  if (m.state != nullptr && m.poweredOn) m.ops.powerOff(m.state);
  SVGAUnmapRegions(true);
  m.poweredOn = false;
  m.ops = SVGAOps{};
  m.busy = false;
  m.state = nullptr;
  SVGAReply(true);
}

int32_t SVGAUI_EstimateFBSize(void) {
  const SVGAOps *ops = SVGAChosenOps();
  if (ops == nullptr || ops->estimateFBSize == nullptr) return 0;
  return (int32_t)ops->estimateFBSize();
}

bool SVGAUI_GetCapabilities(void) {
  if (!SVGAReady("GetCapabilities")) return false;
  svgaModule.ops.getCapabilities(svgaModule.state);
  return true;
}

void SVGAUI_UnmapMemory(void) {
  bool ok = SVGAReady("UnmapMemory");
  if (ok) svgaModule.ops.unmapMemory(svgaModule.state);
  SVGAReply(ok);
}

void SVGAUI_ResizeWindow(void) {
  bool ok = SVGAReady("ResizeWindow");
  if (ok) svgaModule.ops.resizeWindow(svgaModule.state);
  SVGAReply(ok);
}

void SVGAUI_UpdateColormap(void) {
  if (SVGAReady("UpdateColormap")) svgaModule.ops.updateColormap(svgaModule.state);
}

void SVGAUI_UpdateDisplay(int32_t flag) {
  bool ok = SVGAReady("UpdateDisplay");
  if (ok) SVGAUIUpdate(flag != 0);
  SVGAReply(ok);
}

int32_t SVGAUI_GetBytesPerLine(int32_t width, int32_t bitsPerPixel) {
  if (!SVGAReady("GetBytesPerLine")) return 0;
  return (int32_t)svgaModule.ops.getBytesPerLine(svgaModule.state, width, bitsPerPixel);
}

void SVGAUI_BindMessages(void) {
  IPCCatalog_Bind(193, SVGAUI_Init);
  IPCCatalog_Bind(194, SVGAUI_Exit);
  IPCCatalog_Bind(195, SVGAUI_SharedArea);
  IPCCatalog_Bind(196, SVGAUI_PowerOn);
  IPCCatalog_Bind(197, SVGAUI_ChangeFBGeometry);
  IPCCatalog_Bind(201, SVGAUI_GetShmPath);
  IPCCatalog_Bind(202, SVGAUI_MapShared);
  IPCCatalog_Bind(203, SVGAUI_PowerOff);
  IPCCatalog_Bind(204, SVGAUI_EstimateFBSize);
  IPCCatalog_Bind(205, SVGAUI_GetCapabilities);
  IPCCatalog_Bind(206, SVGAUI_UnmapMemory);
  IPCCatalog_Bind(207, SVGAUI_ResizeWindow);
  IPCCatalog_Bind(208, SVGAUI_UpdateColormap);
  IPCCatalog_Bind(209, SVGAUI_UpdateDisplay);
  IPCCatalog_Bind(211, SVGAUI_GetBytesPerLine);
}
