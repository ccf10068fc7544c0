// The sanity shadow of a copy-on-write file's block map.
#include "disklib/cowsanity.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "disklib/cowformat.h"
#include "foundation/log.h"
#include "foundation/panic.h"

// Compares a copy-on-write block map with a second copy built only from what callers report.
// Allocation copies the root table and marks its leaf blocks; a leaf's entries arrive when it is
// loaded, which must come before updates or nonzero lookups in it. An update compares the
// untouched entries first, then takes in the new one and passes it to COWSanityMark. Checks store
// their operands in the state beforehand, so Dump can print them before it calls the failure hook.
// The reporting calls return at once on a null state.
struct COWSanityState {
  uint32_t numSectors, gran, startRoot, numRoots, startDyn;
  uint32_t pos, type, sector, off, index;  // the last check, for the dump
  uint32_t fileSize;
  std::vector<uint32_t> bitmap;  // a set bit: a sector of a leaf block
  uint32_t freeSector;
  // The leaf last loaded or updated; Dump prints the shadow of rootIdx.
  uint32_t rootIdx, leafPos;
  std::vector<uint32_t> rootShadow;
  // Every leaf block the engine holds, by root index: it keeps several in memory.
  std::unordered_map<uint32_t, std::array<uint32_t, COW_LEAF_ENTRIES>> leafShadow;
  uint8_t holeWarned;
};

namespace {

void DefaultFailure(int) { Panic_CoreDump(); }
// One hook for the whole process, shared by every state. If it returns, the caller carries on
// after the failed check.
void (*failure)(int) = DefaultFailure;

void Dump(COWSanityState *s, int assertion, int line) {
  void *frames[32];
  int n = backtrace(frames, 32);
  char **names = backtrace_symbols(frames, n);
  for (int i = 0; names && i < n; i++) Log_Message("%s\n", names[i]);
  // backtrace_symbols returns a single allocation, so one free covers all the strings.
  free(names);
  if (s) {
    Log_Warning("Params numSectors=%d gran=%d startRoot=%d numRoots=%d startDyn=%d \n", int(s->numSectors),
                int(s->gran), int(s->startRoot), int(s->numRoots), int(s->startDyn));
    Log_Warning("Args pos=%d type=%d sector=%d off=%d index=%d\n", int(s->pos), int(s->type), int(s->sector),
                int(s->off), int(s->index));
    Log_Warning("Sanity settings fileSize=%d freeSector=%d rootIdx=%d leafPos=%d \n", int(s->fileSize),
                int(s->freeSector), int(s->rootIdx), int(s->leafPos));
    for (uint32_t i = 0; i < s->rootShadow.size(); i++) {
      if (s->rootShadow[i]) Log_Warning("RootIdx %d %d\n", int(i), int(s->rootShadow[i]));
    }
    // find, unlike operator[], adds no empty leaf when none is held.
    auto it = s->leafShadow.find(s->rootIdx);
    if (it != s->leafShadow.end()) {
      for (uint32_t j = 0; j < COW_LEAF_ENTRIES; j++) {
        if (it->second[j]) Log_Warning("LeafIdx %d %d\n", int(j), int(it->second[j]));
      }
    }
  }
  Log_Warning("VirtualDiskConsistency preventive  %s:%d\n", "cowsanity", line);
  failure(assertion);
}

#define SANITY(s, cond, n)                      \
  do {                                          \
    if (!(cond)) Dump((s), (n), __LINE__);      \
  } while (0)

// Sectors past the bitmap's end count as unmarked. Sector 70 is bit 6 of word 2.
bool Marked(const COWSanityState *s, uint64_t sector) {
  return sector / 32 < s->bitmap.size() && (s->bitmap[sector / 32] >> (sector % 32) & 1);
}

// Rounds up to whole words and never shrinks: 33 sectors need two words, and new bits start clear.
void Grow(COWSanityState *s, uint64_t sectors) {
  if (s->bitmap.size() * 32 < sectors) s->bitmap.resize((sectors + 31) / 32, 0);
}

// Assertions A and B and the hole warning.
void CheckSector(COWSanityState *s, uint32_t sector) {
  s->sector = sector;
  SANITY(s, sector >= s->startDyn, 1);
  SANITY(s, sector < s->freeSector, 2);
  if ((sector - s->startDyn) % COW_LEAF_SECTORS != 0 && !s->holeWarned) {
    Log_Message("COWSanity. Hole discovered at pos=%d\n", int(sector));
    s->holeWarned = 1;
  }
}

}  // namespace

void COWSanity_SetFailureHook(void (*fail)(int)) { failure = fail ? fail : DefaultFailure; }

COWSanityState *COWSanity_Alloc(uint32_t capacity, uint32_t grain, uint32_t rootSector, uint32_t rootEntries,
                                uint32_t startDyn, uint32_t freeSector, const uint32_t *rootTable) {
  COWSanityState *s = new COWSanityState{};
  s->numSectors = capacity;
  s->gran = grain;
  s->startRoot = rootSector;
  s->numRoots = rootEntries;
  s->startDyn = startDyn;
  // Must be set before the marks below, because CheckSector measures each leaf block against it.
  s->freeSector = freeSector;
  // About 1.01 bits per disk sector; it grows with the file where a child's does not fit.
  uint64_t bits = uint64_t(capacity) + capacity / 100 + startDyn + 1;
  Grow(s, std::max<uint64_t>(bits, freeSector));
  Log_Message("COWSanity_Alloc %d KB \n", int(bits / 8192));
  s->rootShadow.assign(rootTable, rootTable + rootEntries);
  for (uint32_t i = 0; i < rootEntries; i++) {
    if (rootTable[i]) COWSanityMark(s, rootTable[i], COW_SANITY_LEAF);
  }
  return s;
}

void COWSanity_Free(COWSanityState *s) {
  if (!s) return;
  Log_Message("COWSanity_Free \n");
  delete s;
}

// Raises the limit ahead of the append, so the new sectors pass CheckSector: 128 sectors at 1000
// give an end of 1128, making 1127 the last one accepted.
void COWSanitySetEnd(COWSanityState *s, uint32_t freeSector, uint32_t count) {
  if (!s) return;
  s->freeSector = freeSector + count;
  Grow(s, uint64_t(freeSector) + count);
}

void COWSanityRootUpdate(COWSanityState *s, const uint32_t *root, int64_t index) {
  if (!s) return;
  s->index = uint32_t(index);
  for (uint32_t i = 0; i < s->numRoots; i++) {
    // The comparison is done in 64 bits, so -1 matches no entry and the whole table is checked.
    if (i == index) continue;
    s->pos = i;
    SANITY(s, root[i] == s->rootShadow[i], 3);
  }
  if (index < 0) return;
  SANITY(s, index < int64_t(s->numRoots), 4);
  SANITY(s, s->rootShadow[index] == 0, 5);
  s->rootShadow[index] = root[index];
  COWSanityMark(s, root[index], COW_SANITY_LEAF);
}

void COWSanityLeafLoad(COWSanityState *s, uint32_t rootIndex, uint32_t leafSector, const uint32_t *leaf) {
  if (!s) return;
  s->rootIdx = rootIndex;
  s->leafPos = leafSector;
  auto &shadow = s->leafShadow[rootIndex];
  for (uint32_t j = 0; j < COW_LEAF_ENTRIES; j++) {
    shadow[j] = leaf[j];
    if (!leaf[j]) continue;
    s->pos = j;
    // A grain must lie after the leaf block that maps it.
    SANITY(s, leaf[j] > leafSector, 6);
    CheckSector(s, leaf[j]);
    for (uint32_t k = 0; k < s->gran; k++) SANITY(s, !Marked(s, uint64_t(leaf[j]) + k), 7);
  }
}

void COWSanityLeafUpdate(COWSanityState *s, uint32_t rootIndex, const uint32_t *leaf, int64_t index) {
  if (!s) return;
  auto it = s->leafShadow.find(rootIndex);
  SANITY(s, it != s->leafShadow.end(), 8);
  s->rootIdx = rootIndex;
  s->index = uint32_t(index);
  for (uint32_t j = 0; j < COW_LEAF_ENTRIES; j++) {
    if (j == index) continue;
    s->pos = j;
    SANITY(s, leaf[j] == it->second[j], 9);
  }
  if (index < 0) return;
  // Unlike a root entry, a leaf entry may replace a nonzero one; the old value is not checked.
  it->second[index] = leaf[index];
  // Reads the root shadow, so a new leaf block has to be reported through COWSanityRootUpdate
  // first.
  SANITY(s, leaf[index] > s->rootShadow[rootIndex], 10);
  COWSanityMark(s, leaf[index], COW_SANITY_GRAIN);
}

void COWSanityMark(COWSanityState *s, uint32_t sector, uint32_t kind) {
  if (!s) return;
  s->type = kind;
  CheckSector(s, sector);
  if (kind == COW_SANITY_LEAF) {
    // Two leaf blocks are never adjacent: a grain always follows its leaf block's first use.
    SANITY(s, sector == 0 || !Marked(s, uint64_t(sector) - 1) || Marked(s, sector), 11);
    // The writes below index the bitmap without a bounds check, so it must already cover the whole
    // block.
    Grow(s, uint64_t(sector) + COW_LEAF_SECTORS);
    for (uint32_t k = 0; k < COW_LEAF_SECTORS; k++) s->bitmap[(sector + k) / 32] |= 1u << ((sector + k) % 32);
  } else {
    // Grains are only checked, not recorded: the bitmap holds leaf blocks alone.
    for (uint32_t k = 0; k < s->gran; k++) SANITY(s, !Marked(s, uint64_t(sector) + k), 12);
  }
}

// Recomputes the answer from the shadow. With gran 128, sector 300 is offset 44 in grain 2; if
// that entry holds 5000, the result must be 5044. An empty entry or a leaf not loaded makes 0 the
// expected result.
void COWSanityLookup(COWSanityState *s, uint32_t sector, uint32_t result) {
  if (!s) return;
  uint32_t r = sector / (s->gran * COW_LEAF_ENTRIES);
  s->off = sector;
  auto it = s->leafShadow.find(r);
  uint32_t expected = 0;
  if (r < s->numRoots && s->rootShadow[r] && it != s->leafShadow.end()) {
    uint32_t e = it->second[(sector / s->gran) % COW_LEAF_ENTRIES];
    expected = e ? e + sector % s->gran : 0;
  }
  SANITY(s, result == expected, 13);
}
