// The VGA front end: shared state, the poll, the drawing of the dirty box and the
// life-cycle messages of the QEL process.
#include "display/vga.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "display/vgashared.h"
#include "foundation/log.h"
#include "foundation/mem.h"
#include "foundation/poll.h"
#include "ipc/catalog.h"
#include "ipc/config.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace {

// One reply code serves all four handlers; the payload is 1 for success and 0 for failure.
constexpr int kMsgReturnSuccess = 230;
constexpr int64_t kPollIntervalUS = 10000;

// The thresholds: keys and defaults.
constexpr struct {
  // The member pointer lets power-on fill all three thresholds in one loop, so a new threshold
  // needs only a row here.
  const char *key;
  int32_t defaultValue;
  uint32_t VGAState::*field;
} kThresholds[] = {
    {"vga.maxChangeCount", 80000, &VGAState::maxChangeCount},
    {"vga.maxChangeTick", 4, &VGAState::maxChangeTick},
    {"vga.maxNoChangeTick", 2, &VGAState::maxNoChangeTick},
};

int32_t ConfigLongFromQEL(const char *key, int32_t defaultValue) {
  // The key goes in as an argument of "%s", not as the format, so a percent sign in a key is not
  // interpreted.
  return Config_GetLong(defaultValue, "%s", key);
}
bool ConfigBoolFromQEL(const char *key, bool defaultValue) {
  return Config_GetBool(defaultValue, "%s", key);
}
constexpr VGAConfigSource kConfigFromQEL = {ConfigLongFromQEL, ConfigBoolFromQEL};

// The configuration source must be in place from the start, because VGAUI_ConfigLong and
// VGAUI_ConfigBool call through its pointers without testing them.
VGAUIModule VGAFreshModule(void) {
  VGAUIModule m = {};
  m.config = kConfigFromQEL;
  return m;
}
VGAUIModule vgaModule = VGAFreshModule();

using vgashared::Crtc;
using vgashared::Gfx;
using vgashared::Load;
using vgashared::Store;

// The QEL process may be gone while the poll or a late handler runs: every send checks.
void VGAReply(bool ok) {
  if (IPC_QELConnected()) QELfer_Send(kMsgReturnSuccess, nullptr, (int32_t)(ok ? 1 : 0));
}

bool VGAHasDisplay(void) {
  return vgaModule.hooks.hasDisplay != nullptr && vgaModule.hooks.hasDisplay();
}

// The tables that power-on walks: with an X display the real adapter then the X window,
// else the memory renderer alone. A back end that is not in this program is left out.
int VGAChooseTables(const VGAOps **out) {
  // The order here is the order of every later walk. The caller's array needs room for
  // VGA_MAX_TABLES entries, and the result may be 0, which power-on treats as a failure.
  static constexpr VGABackend kWithDisplay[] = {VGA_BACKEND_DVGA, VGA_BACKEND_X};
  static constexpr VGABackend kWithout[] = {VGA_BACKEND_REMOTE};
  bool display = VGAHasDisplay();
  const VGABackend *list = display ? kWithDisplay : kWithout;
  int n = display ? 2 : 1;
  int count = 0;
  for (int i = 0; i < n; i++) {
    const VGAOps *t = VGAOps_Instance(list[i]);
    if (t != nullptr) out[count++] = t;
  }
  return count;
}

// Walks the slot over every table in use; the first false answer stops a bool walk.
template <typename Fn>
bool VGAEach(Fn &&fn) {
  for (int i = 0; i < vgaModule.tableCount; i++) {
    if (!fn(*vgaModule.tables[i])) return false;
  }
  return true;
}

// Returns the old value and stores the new one in a single step. The poll uses it both to try the
// lock (an old value of 0 means it was free and is now ours) and to consume the changed flag
// without losing a change set in between.
uint32_t VGAExchange(uint32_t &word, uint32_t value) {
  return std::atomic_ref<uint32_t>(word).exchange(value, std::memory_order_acq_rel);
}

// The screen's box, cut to what memory can hold.
int64_t BoxWidth(const VGAState *s) { return std::min<int64_t>(Load(s->boxWidth), VGA_MAX_BOX); }
int64_t BoxHeight(const VGAState *s) { return std::min<int64_t>(Load(s->boxHeight), VGA_MAX_BOX); }

// Leaves an inverted, empty box that can grow by plain minimum and maximum. With a box of 160 x 25
// it becomes (160, 25, 0, 0); marking columns 4 to 8 of row 3 then gives (4, 3, 8, 4).
void VGAResetBox(VGAState *s) {
  Store(s->dirtyBox[0], (int32_t)BoxWidth(s));
  Store(s->dirtyBox[1], (int32_t)BoxHeight(s));
  Store(s->dirtyBox[2], (int32_t)0);
  Store(s->dirtyBox[3], (int32_t)0);
}

// On failure the module record may be partly filled, so the caller must run VGAForget. poweredOn
// is set only once each back end has come up.
bool VGAMapAndPowerOn(void) {
  VGAUIModule &m = vgaModule;
  void *area = SharedArea_Alloc("VGA", VGA_STATE_SIZE);
  if (area == nullptr) {
    Log_Warning("VGA: the shared VGA state is not mapped\n");
    return false;
  }
  // The lock word and counters are changed atomically: the block must be aligned.
  if (reinterpret_cast<uintptr_t>(area) % alignof(VGAState) != 0) {
    Log_Warning("VGA: the QEL process places the VGA state unaligned; not used\n");
    return false;
  }
  VGAState *s = static_cast<VGAState *>(area);
  void *memory = Mem_Alloc("VGA", VGA_MEMORY_SIZE, nullptr, 0);
  if (memory == nullptr) {
    Log_Warning("VGA: the video memory region \"VGA\" of %u bytes is not mapped\n",
                VGA_MEMORY_SIZE);
    return false;
  }
  Store(s->memory, 0u);
  m.state = s;
  m.memory = static_cast<const uint8_t *>(memory);
  memset(m.pixelValues, 0, sizeof m.pixelValues);
  for (const auto &t : kThresholds) {
    // A negative setting turns into a very large threshold: -1 is stored as 4294967295, which in
    // practice switches that condition off.
    Store(s->*t.field, (uint32_t)VGAUI_ConfigLong(t.key, t.defaultValue));
  }
  m.tableCount = VGAChooseTables(m.tables);
  if (m.tableCount == 0) {
    Log_Warning("VGA: no %s back end in this program\n", VGAHasDisplay() ? "X" : "memory");
    return false;
  }
  for (int i = 0; i < m.tableCount; i++) {
    const VGAOps &o = *m.tables[i];
    // A back end without a powerOn slot counts as powered on.
    if (o.powerOn == nullptr || o.powerOn(s)) continue;
    // The failing back end cleans up after itself; those before it are powered off again,
    // so that nothing stays half up.
    for (int j = 0; j < i; j++) {
      if (m.tables[j]->powerOff != nullptr) m.tables[j]->powerOff(s);
    }
    return false;
  }
  m.poweredOn = true;
  // One timer however often the QEL process powers on: the poll reads the module's
  // current state.
  Poll_CallbackRealTimeRemove(VGAUIPoll, nullptr, true);
  Poll_CallbackRealTime(VGAUIPoll, nullptr, kPollIntervalUS, true);
  return true;
}

// Only the video memory is released; the shared state is just forgotten. Clearing state also
// silences the timer, which stays registered after power-off and finds nothing to poll.
void VGAForget(void) {
  VGAUIModule &m = vgaModule;
  // The region is looked up first, since it may already have been freed elsewhere while our
  // pointer still names it.
  if (m.memory != nullptr && Mem_FindRegion(m.memory) != nullptr) Mem_Free((void *)m.memory);
  m.state = nullptr;
  m.memory = nullptr;
  m.tableCount = 0;
  m.poweredOn = false;
  memset(m.pixelValues, 0, sizeof m.pixelValues);
}

void VGAPowerOffTables(void) {
  VGAState *s = vgaModule.state;
  // After a failed power-on poweredOn is false, so back ends that were already powered off are not
  // told a second time.
  if (s != nullptr && vgaModule.poweredOn) {
    VGAEach([s](const VGAOps &o) {
      if (o.powerOff != nullptr) o.powerOff(s);
      return true;
    });
  }
  VGAForget();
}

}  // namespace

VGAUIModule *VGAUI_Module(void) { return &vgaModule; }

void VGAUI_SetHooks(const VGAUIHooks *hooks) {
  vgaModule.hooks = hooks != nullptr ? *hooks : VGAUIHooks{};
}

void VGAUI_SetConfigSource(const VGAConfigSource *source) {
  vgaModule.config = source != nullptr ? *source : kConfigFromQEL;
}

int32_t VGAUI_ConfigLong(const char *key, int32_t defaultValue) {
  return vgaModule.config.getLong(key, defaultValue);
}

bool VGAUI_ConfigBool(const char *key, bool defaultValue) {
  return vgaModule.config.getBool(key, defaultValue);
}

void VGAUI_Refuse(const VGAState *s, const char *what) {
  // The key starts from the address of the text, not its characters, and then mixes in each
  // geometry field in turn, so swapping two values also changes it. Only the last refusal is
  // remembered: two modes refused in alternation are logged every time.
  uint64_t key = reinterpret_cast<uintptr_t>(what);
  for (uint32_t v : {Load(s->unitsPerCell), Load(s->cellWidth), Load(s->cellHeight),
                     Load(s->boxWidth), Load(s->boxHeight), Load(s->pixelWidth)}) {
    key = (key ^ v) * 1099511628211ull;
  }
  if (key == vgaModule.refusedKey) return;
  vgaModule.refusedKey = key;
  Log_Warning(
      "VGA: %s mode with %u units per cell, cells of %u x %u pixels, a box of %u x %u "
      "and a picture %u pixels wide; not drawn\n",
      what, Load(s->unitsPerCell), Load(s->cellWidth), Load(s->cellHeight), Load(s->boxWidth),
      Load(s->boxHeight), Load(s->pixelWidth));
}

void VGAUI_ResetForTest(void) {
  // The configuration source survives the reset because an empty record would hold null function
  // pointers. The hooks do not survive, so the module then behaves as if there were no X display.
  VGAConfigSource config = vgaModule.config;
  vgaModule = VGAUIModule{};
  vgaModule.config = config;
}

void VGAUI_AttachForTest(VGAState *state, const uint8_t *memory, const VGAOps *const *tables,
                         int count) {
  VGAUIModule &m = vgaModule;
  m.state = state;
  m.memory = memory;
  // The count is cut to the size of the table array. No timer is registered here, so the caller
  // runs the poll itself.
  m.tableCount = std::clamp(count, 0, VGA_MAX_TABLES);
  for (int i = 0; i < m.tableCount; i++) m.tables[i] = tables[i];
  m.poweredOn = state != nullptr;
}

void VGAUIPoll(void *) {
  VGAUIModule &m = vgaModule;
  VGAState *s = m.state;
  if (s == nullptr || !m.poweredOn || m.memory == nullptr) return;
  if (!Load(s->displayActive) || Load(s->onRealAdapter) || Load(s->svgaShown)) return;
  uint32_t changes = Load(s->changeCount);
  // Without changes the tick counter stands still, so the waiting time is measured from the first
  // change onwards.
  if (changes == 0) return;
  uint32_t ticks = Load(s->ticks) + 1;
  Store(s->ticks, ticks);
  uint32_t quiet = VGAExchange(s->changed, 0) != 0 ? 0 : Load(s->ticksWithoutChange) + 1;
  Store(s->ticksWithoutChange, quiet);
  // Any one condition is enough to draw. With the defaults, steady small changes are drawn on the
  // 4th tick, after about 40 ms; a single burst is drawn on the 3rd, when the quiet count has gone
  // 0, 1, 2; 80000 changes are drawn on the next tick.
  if (changes < Load(s->maxChangeCount) && ticks < Load(s->maxChangeTick) &&
      quiet < Load(s->maxNoChangeTick)) {
    return;
  }
  // Never wait for the QEL process: a held lock skips the tick and the next one retries.
  if (VGAExchange(s->lock.lock, 1) != 0) return;
  // A resize takes the whole tick. The box and the change count are kept, so the pending changes
  // are still there to be drawn at the new size on a later tick.
  if (Load(s->resizePending)) {
    Store(s->resizePending, (uint8_t)0);
    VGAEach([s](const VGAOps &o) {
      if (o.resize != nullptr) o.resize(s);
      return true;
    });
  } else {
    bool colours = true;
    if (Load(s->paletteChanged)) {
      // The colours must be current before pixels are made from them. If a back end fails, the
      // flag stays set and the drawing is put off, so both are tried again.
      colours = VGAEach(
          [s](const VGAOps &o) { return o.updateColormap == nullptr || o.updateColormap(s); });
      if (colours) Store(s->paletteChanged, (uint8_t)0);
    }
    // The box and the counters are cleared only after a successful draw; a failed one leaves them
    // for the next attempt. The cursor follows the cells because drawing a cell may have painted
    // over it.
    if (colours && VGAUIDrawDirty(s)) {
      VGAResetBox(s);
      Store(s->dirtyMarked, (uint8_t)0);
      VGAUIDrawCursor(s);
      Store(s->changeCount, 0u);
      Store(s->ticks, 0u);
      Store(s->ticksWithoutChange, 0u);
    }
  }
  Poll_SharedLockRelease(&s->lock);
  // The flush comes after the lock is released, so the QEL process is not held up while a back end
  // sends its output.
  VGAEach([s](const VGAOps &o) {
    if (o.flush != nullptr) o.flush(s);
    return true;
  });
}

bool VGAUIDrawDirty(VGAState *s) {
  if (s == nullptr || vgaModule.memory == nullptr) return false;
  int64_t x1 = std::max<int64_t>(Load(s->dirtyBox[0]), 0);
  int64_t y1 = std::max<int64_t>(Load(s->dirtyBox[1]), 0);
  int64_t x2 = std::min<int64_t>(Load(s->dirtyBox[2]), BoxWidth(s));
  int64_t y2 = std::min<int64_t>(Load(s->dirtyBox[3]), BoxHeight(s));
  // An empty box is a success, not a failure: the poll must still clear its counters, or it would
  // try again on every tick.
  if (x1 >= x2 || y1 >= y2) return true;
  if (!vgashared::GraphicsMode(s)) {
    VGAUIDrawText(s, x1, y1, x2, y2);
    return true;
  }
  // The order decides when several bits are set: the CGA bit wins over 256 colours, and planar is
  // what remains.
  int slot = (Gfx(s, VGA_GFX_MODE) & VGA_GFX_MODE_CGA)                         ? VGAOP_DRAW_CGA
             : (vgashared::Attr(s, VGA_ATTR_MODE_CONTROL) & VGA_MODE_256) != 0 ? VGAOP_DRAW_256
                                                                               : VGAOP_DRAW_PLANAR;
  int32_t a = (int32_t)x1, b = (int32_t)y1, c = (int32_t)x2, d = (int32_t)y2;
  return VGAEach([&](const VGAOps &o) {
    auto fn = slot == VGAOP_DRAW_CGA   ? o.drawCGA
              : slot == VGAOP_DRAW_256 ? o.draw256
                                       : o.drawPlanar;
    // A back end without the slot is passed over as done; the first one that answers false ends
    // the walk and makes the whole draw fail.
    return fn == nullptr || fn(s, a, b, c, d);
  });
}

// The x values count address units, k to a cell, while y counts text rows. The character is read
// from plane 0 and the attribute from plane 1 at the same address.
void VGAUIDrawText(VGAState *s, int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  const uint8_t *mem = vgaModule.memory;
  if (s == nullptr || mem == nullptr) return;
  const int64_t k = Load(s->unitsPerCell);
  if (k == 0) {
    VGAUI_Refuse(s, "text");
    return;
  }
  // No back end shows a cell past the screen's edge: a cell is at least one pixel, so at
  // most that many rows and columns can be seen, whatever the box claims.
  x1 = std::max<int64_t>(x1, 0) / k * k;
  // The edges are widened to whole cells, so that a half-touched cell is drawn completely. With k
  // = 2, x1 = 5 and x2 = 7 become 4 and 8, which draws columns 2 and 3.
  x2 = std::min<int64_t>((std::min(x2, VGA_MAX_BOX) + k - 1) / k, VGA_SCREEN_WIDTH) * k;
  y1 = std::max<int64_t>(y1, 0);
  y2 = std::min<int64_t>(y2, VGA_SCREEN_HEIGHT);
  const uint64_t base = (uint64_t)Load(s->startAddress) * (uint64_t)k;
  const uint64_t pitch = Load(s->rowPitch);
  for (int64_t y = y1; y < y2; y++) {
    for (int64_t x = x1; x < x2; x += k) {
      // With a start address of 10, k = 2 and a pitch of 160, column 3 of row 1 lies at 20 + 160 +
      // 6 = 186. The sum is in 64 bits and wraps only in VGAUI_PlaneByte.
      uint64_t address = base + (uint64_t)y * pitch + (uint64_t)x;
      VGAUIDrawCell(s, VGAUI_PlaneByte(mem, 0, address), VGAUI_PlaneByte(mem, 1, address), x / k,
                    y);
    }
  }
}

void VGAUIDrawCell(VGAState *s, uint32_t character, uint32_t attribute, int64_t column,
                   int64_t row) {
  if (s == nullptr || column < 0 || row < 0) return;
  const uint32_t k = Load(s->unitsPerCell);
  // The division rounds down, so a partial cell at the right edge is not drawn: a width of 81 with
  // k = 2 gives columns 0 to 39.
  if (k == 0 || column >= Load(s->boxWidth) / k || row >= Load(s->boxHeight)) return;
  // The box sizes are full 32-bit values here, not cut to VGA_MAX_BOX, so a column or row inside
  // them could still overflow the slot's int32_t.
  if (column > INT32_MAX || row > INT32_MAX) return;
  VGAEach([&](const VGAOps &o) {
    if (o.drawChar != nullptr)
      o.drawChar(s, character & 0xFF, attribute & 0xFF, (int32_t)column, (int32_t)row);
    return true;
  });
}

void VGAUIDrawCursor(VGAState *s) {
  if (s == nullptr || (Gfx(s, VGA_GFX_MISC) & VGA_GFX_MISC_GRAPHICS) != 0) return;
  // The minimum of 1 keeps a pitch of 0 or 1 from causing a division by zero below.
  const uint32_t h = std::max<uint32_t>(Load(s->rowPitch) / 2, 1);
  // The 16-bit cast makes the distance wrap as the addresses do: a cursor at 0x0010 with a start
  // address of 0xFFF0 is 32 positions in, not a negative distance.
  const uint32_t o = (uint16_t)(Load(s->cursorLocation) - Load(s->startAddress));
  const int32_t column = (int32_t)(o % h), row = (int32_t)(o / h);
  VGAEach([&](const VGAOps &ops) {
    if (ops.drawCursor != nullptr) ops.drawCursor(s, column, row);
    return true;
  });
}

void VGAUI_MarkAllDirty(VGAState *s) {
  const uint32_t bw = Load(s->boxWidth), bh = Load(s->boxHeight);
  if (bw == 0 || bh == 0) return;
  // The old box is replaced rather than grown, since the full screen covers whatever it held.
  Store(s->dirtyBox[0], 0);
  Store(s->dirtyBox[1], 0);
  Store(s->dirtyBox[2], (int32_t)std::min<int64_t>(bw, VGA_MAX_BOX));
  Store(s->dirtyBox[3], (int32_t)std::min<int64_t>(bh, VGA_MAX_BOX));
  Store(s->changed, 1u);
}

void VGAUI_MarkDirty(VGAState *s, int32_t x1, int32_t y1, int32_t x2, int32_t y2, bool drawNow) {
  if (s == nullptr || Load(s->onRealAdapter)) return;
  const uint64_t k = Load(s->unitsPerCell);
  const uint64_t unit = (uint64_t)Load(s->cellWidth) * k;
  const int64_t cellHeight = Load(s->cellHeight);
  // A cell height of 0 would divide by zero below: nothing of such a screen is drawn.
  if (unit == 0 || cellHeight == 0) return;
  const int64_t cellWidth = Load(s->cellWidth);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  int64_t left = x1 / (int64_t)unit;
  int64_t top = y1 / cellHeight;
  // Cut to the largest box before the multiplication, which could pass 63 bits otherwise.
  int64_t right =
      std::min<int64_t>(((int64_t)std::max(x2, 0) + cellWidth - 1) / cellWidth, VGA_MAX_BOX) *
      (int64_t)k;
  // The exclusive lower edge rounds up to a whole row: with cells 16 pixels high, y2 = 17 gives 2.
  // The 64-bit cast keeps the addition from overflowing near INT32_MAX.
  int64_t bottom = ((int64_t)std::max(y2, 0) + cellHeight - 1) / cellHeight;
  Store(s->dirtyMarked, (uint8_t)1);
  const int64_t bw = BoxWidth(s), bh = BoxHeight(s);
  // A rectangle that starts beyond the screen leaves the box and the counters alone.
  if (left < bw && top < bh) {
    right = std::min(right, bw);
    bottom = std::min(bottom, bh);
    Store(s->dirtyBox[0], (int32_t)std::min<int64_t>(Load(s->dirtyBox[0]), left));
    Store(s->dirtyBox[1], (int32_t)std::min<int64_t>(Load(s->dirtyBox[1]), top));
    Store(s->dirtyBox[2], (int32_t)std::max<int64_t>(Load(s->dirtyBox[2]), right));
    Store(s->dirtyBox[3], (int32_t)std::max<int64_t>(Load(s->dirtyBox[3]), bottom));
    Store(s->changed, 1u);
    // Adding the full threshold makes the next poll draw without waiting: with the default, a
    // count of 5 becomes 80005. The addition is atomic because the QEL process shares this
    // counter.
    std::atomic_ref<uint32_t>(s->changeCount)
        .fetch_add(Load(s->maxChangeCount), std::memory_order_relaxed);
  }
  // The box is not emptied here, so the poll draws the same area again and then resets the
  // counters.
  if (drawNow) VGAUIDrawDirty(s);
}

// --- Message handlers ---

void VGAUIInit(void) {
  const VGAOps *tables[VGA_MAX_TABLES];
  // The tables are chosen afresh because the module's own list is filled only at power-on and
  // emptied at power-off.
  int n = VGAChooseTables(tables);
  bool ok = true;
  for (int i = 0; i < n && ok; i++) {
    if (tables[i]->uiInit != nullptr) ok = tables[i]->uiInit();
  }
  VGAReply(ok);
}

void VGAUIExit(void) {
  const VGAOps *tables[VGA_MAX_TABLES];
  int n = VGAChooseTables(tables);
  for (int i = 0; i < n; i++) {
    if (tables[i]->uiExit != nullptr) tables[i]->uiExit();
  }
  VGAReply(true);
}

void VGAUIPowerOn(void) {
  VGAPowerOffTables();  // a second power-on starts afresh
  bool ok = VGAMapAndPowerOn();
  // Drops whatever the failed attempt had mapped, so that the poll and a later power-on find an
  // empty record.
  if (!ok) VGAForget();
  VGAReply(ok);
}

void VGAUIPowerOff(void) {
  VGAPowerOffTables();
  VGAReply(true);
}

void VGAUI_BindMessages(void) {
  IPCCatalog_Bind(231, VGAUIInit);
  IPCCatalog_Bind(232, VGAUIExit);
  IPCCatalog_Bind(233, VGAUIPowerOn);
  IPCCatalog_Bind(234, VGAUIPowerOff);
}
