// COWSanity: an independent shadow of one copy-on-write file's block map, kept when the
// setting "cowdisk.sanity" is TRUE (a debugging aid, off by default).
//
// Owns a copy of the root table, a copy of every leaf block the file engine loaded, and
// a bitmap of the file sectors that hold leaf blocks. The engine reports every change of
// the map and every lookup; at the first sign that the map in memory and the shadow
// disagree (an entry changed behind the engine's back, a grain over a leaf block, an
// entry outside the data area) the process stops with a dump to the log, before a wrong
// write can reach the file. It changes nothing in the file.
#pragma once

#include <cstdint>

struct COWSanityState;

constexpr uint32_t COW_SANITY_LEAF = 1293;   // COWSanityMark: a leaf block
constexpr uint32_t COW_SANITY_GRAIN = 1294;  // COWSanityMark: a grain
constexpr int64_t COW_SANITY_CHECK_ALL = -1;

COWSanityState *COWSanity_Alloc(uint32_t capacity, uint32_t grain, uint32_t rootSector,
                                uint32_t rootEntries, uint32_t startDyn, uint32_t freeSector,
                                const uint32_t *rootTable);
void COWSanity_Free(COWSanityState *state);
// Before every append of count sectors at freeSector.
void COWSanitySetEnd(COWSanityState *state, uint32_t freeSector, uint32_t count);
// With COW_SANITY_CHECK_ALL every entry must equal the shadow; with an index, that entry
// is new (its shadow was 0) and every other must equal the shadow.
void COWSanityRootUpdate(COWSanityState *state, const uint32_t *rootTable, int64_t index);
void COWSanityLeafLoad(COWSanityState *state, uint32_t rootIndex, uint32_t leafSector,
                       const uint32_t *leaf);
void COWSanityLeafUpdate(COWSanityState *state, uint32_t rootIndex, const uint32_t *leaf,
                         int64_t index);
void COWSanityMark(COWSanityState *state, uint32_t sector, uint32_t kind);
// A lookup of sector gave result (0: unmapped).
void COWSanityLookup(COWSanityState *state, uint32_t sector, uint32_t result);

// What a failed check does after the dump: the core dump by default; tests record it.
void COWSanity_SetFailureHook(void (*fail)(int assertion));  // NULL restores the default
