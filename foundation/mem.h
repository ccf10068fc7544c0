// Mem: memory shared with the QEL process through one backing file, and the shared area.
//
// Owns the named regions mapped from the backing file that the QEL process names
// (message 260), each at the file offset the QEL process gives for its name (261); the
// per-process Mem state behind ProcessGlobals::mem; and the "SharedArea", a 16384-byte
// region of fixed layout that both sides compile in, out of which further named blocks
// are carved at offsets the QEL process assigns (550).
//
// The QEL process is a peer: every offset and size it returns is checked against the
// backing file and the area before anything is mapped or touched, and a mapping is
// placed only where the kernel chooses or where our own caller hints, never at an
// address a peer supplies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Region flags.
constexpr uint32_t MEM_FLAG_FORBIDDEN = 0x1;  // must never be set by a caller
constexpr uint32_t MEM_FLAG_SHARED = 0x2;     // shared mapping of the backing file
constexpr uint32_t MEM_FLAG_KEEP = 0x200;     // survives Mem_Exit

// One mapped region.
struct MemRegion {
  char *name;  // owned copy, or NULL
  void *address;
  uint64_t size;
  uint32_t flags;
  int64_t fileOffset;
  MemRegion *next;
};

// The per-process state, reached through ProcessGlobals_Get()->mem.
struct MemState {
  MemRegion *regions;  // newest first
  int fd;              // the backing file, -1 when none
  uint64_t endOffset;  // offset + size of the last region mapped
};

// The three questions Mem asks the QEL process: the backing file's name and number
// (message 260), a region's file offset (261) and a block's offset in the area (550).
// IPC, a layer above, fills them at its catalog's init. Each answers FALSE when there is
// no QEL process to ask or the call failed; an empty slot counts as no QEL process.
struct MemQELHooks {
  bool (*backingFile)(char **fileName, int32_t *number);  // *fileName malloc'd, may be NULL
  bool (*regionOffset)(const char *name, int32_t *offset);
  bool (*sharedAreaOffset)(const char *name, uint32_t size, int32_t *offset);
};
// Copies the table; NULL empties it.
void Mem_SetQELHooks(const MemQELHooks *hooks);

// --- Regions ---
// Module-table init "Mem": the state, and the backing file named by the QEL process,
// opened read-write. FALSE (with a message appended) on failure.
bool Mem_Init(void);
// Module-table exit "Mem": closes the backing file, unmaps and frees every region that
// does not carry MEM_FLAG_KEEP, frees the state.
void Mem_Exit(void);
// Maps size bytes of the backing file at the offset the QEL process gives for name;
// the address, or NULL (with a message appended or a line logged) on failure.
void *Mem_Alloc(const char *name, uint64_t size, void *addressHint, uint32_t flags);
// The same over the file of a stdio stream at a given offset; shared when flags holds
// MEM_FLAG_SHARED, else private.
void *Mem_AllocFromStream(const char *name, uint64_t size, void *addressHint, uint32_t flags,
                          FILE *stream, int64_t offset);
// Unmaps and frees the region mapped at address; an unknown address does nothing.
void Mem_Free(void *address);
// The region mapped at address, NULL when none (also finds regions kept past Mem_Exit).
const MemRegion *Mem_FindRegion(const void *address);

// --- Shared area ---
constexpr uint32_t SHARED_AREA_SIZE = 16384;
constexpr uint32_t SHARED_AREA_TIME_OFFSET = 1352;       // u64 inside vcpu[0]
constexpr uint32_t SHARED_AREA_MISC_FLAG_OFFSET = 1804;  // byte inside misc

// One row of the layout table: a field, its offset and its alignment mask
// (alignment - 1).
struct SharedAreaField {
  const char *name;
  uint16_t offset;
  uint16_t alignMask;
};

// The layout the area is built to (the table that SharedArea_Init checks).
const SharedAreaField *SharedArea_Layout(int *count);
// Checks rows: an offset that is not a multiple of its alignment is fatal with
// "Offset for %s is %d which is not %d-byte aligned.\n".
void SharedAreaCheckLayout(const SharedAreaField *rows, int count);

// Module-table init "SharedArea": checks the layout and maps the area.
bool SharedArea_Init(void);
// Module-table exit: unmaps the area when it is mapped.
void SharedArea_Exit(void);
// The area's address, NULL when it is not mapped.
void *SharedArea_Base(void);
// The block the QEL process places for name inside the area; NULL (logged) when the
// area is not mapped, the call fails, or the block would not lie inside the area.
void *SharedArea_Alloc(const char *name, uint32_t size);
// The 64-bit value at SHARED_AREA_TIME_OFFSET, 0 without an area.
uint64_t SharedArea_GetTime(void);
// The byte at SHARED_AREA_MISC_FLAG_OFFSET, 0 without an area.
uint8_t SharedArea_MiscFlag(void);
