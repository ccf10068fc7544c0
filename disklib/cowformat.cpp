// The copy-on-write disk header: byte-exact coding, validation, map arithmetic.
#include "disklib/cowformat.h"

#include <x86intrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/msg.h"

namespace {

// The fields tile the header without a gap: each one starts where the one before ends.
static_assert(COW_OFF_VERSION == COW_OFF_MAGIC + 4);
static_assert(COW_OFF_FREE_SECTOR + 4 == COW_OFF_PARENT_NAME);
static_assert(COW_OFF_CYLINDERS == COW_OFF_PARENT_NAME && COW_OFF_SECTORS + 4 <= COW_OFF_PARENT_GENERATION);
static_assert(COW_OFF_PARENT_NAME + COW_PARENT_NAME_SIZE == COW_OFF_PARENT_GENERATION);
static_assert(COW_OFF_GENERATION + 4 == COW_OFF_NODE_NAME);
static_assert(COW_OFF_NODE_NAME + COW_NODE_NAME_SIZE == COW_OFF_DESCRIPTION);
static_assert(COW_OFF_DESCRIPTION + COW_DESCRIPTION_SIZE == COW_OFF_SAVED_GENERATION);
static_assert(COW_OFF_DRIVE_TYPE + COW_DRIVE_TYPE_SIZE == COW_OFF_MEMBER_NUMBER);
static_assert(COW_OFF_MEMBER_CAPACITY + 4 == COW_HEADER_SIZE);
static_assert(COW_HEADER_SIZE <= COW_HEADER_SECTORS * COW_SECTOR_BYTES);
static_assert(uint64_t(COW_MAX_MEMBERS) * COW_MEMBER_CAPACITY >= (uint64_t(1) << 32));
static_assert(uint64_t(COW_MAX_MEMBERS - 1) * COW_MEMBER_CAPACITY < (uint64_t(1) << 32));

// Little-endian access at a checked offset of a header buffer.
uint32_t CowGet32(const uint8_t *p, size_t offset) {
  return uint32_t(p[offset]) | uint32_t(p[offset + 1]) << 8 | uint32_t(p[offset + 2]) << 16 |
         uint32_t(p[offset + 3]) << 24;
}
void CowPut32(uint8_t *p, size_t offset, uint32_t v) {
  p[offset] = uint8_t(v);
  p[offset + 1] = uint8_t(v >> 8);
  p[offset + 2] = uint8_t(v >> 16);
  p[offset + 3] = uint8_t(v >> 24);
}
// A fixed string field: TRUE when a NUL lies inside it; the copy is always terminated.
bool CowGetString(const uint8_t *p, size_t offset, char *out, size_t size) {
  const void *nul = memchr(p + offset, 0, size);
  memcpy(out, p + offset, size);
  out[size - 1] = '\0';
  return nul != nullptr;
}
void CowPutString(uint8_t *p, size_t offset, const char *s, size_t size) {
  size_t n = strnlen(s, size - 1);
  memcpy(p + offset, s, n);
  memset(p + offset + n, 0, size - n);
}
bool CowTerminated(const char *s, size_t size) { return memchr(s, 0, size) != nullptr; }

// The format sets no limit on any one value (files written elsewhere carry heads above
// 255 or more than 63 sectors a track); only the product must stay a 32-bit sector count.
bool CowGeometryValid(uint32_t cylinders, uint32_t heads, uint32_t sectors) {
  return uint64_t(cylinders) * heads * sectors <= UINT32_MAX;
}

uint64_t CowRealTimeStampCounter(void) { return __rdtsc(); }

COWFormatSeams cowSeams = {CowRealTimeStampCounter};

constexpr const char *kErrorTexts[] = {
    "valid",
    "header too short",
    "bad magic number",
    "unsupported version",
    "invalid flags",
    "invalid capacity",
    "invalid grain size",
    "invalid root table offset",
    "root table size does not match the capacity",
    "invalid geometry",
    "invalid parent name",
    "invalid node name",
    "invalid description",
    "invalid drive type",
    "invalid member count",
    "invalid member number",
    "invalid member capacity",
    "invalid capacity of the whole disk",
    "invalid geometry of the whole disk",
};
static_assert(sizeof kErrorTexts / sizeof kErrorTexts[0] == COW_HEADER_BAD_WHOLE_GEOMETRY + 1);

}  // namespace

const char *COWFormat_ErrorText(COWHeaderError error) {
  if (error < 0 || error > COW_HEADER_BAD_WHOLE_GEOMETRY) return "unknown error";
  return kErrorTexts[error];
}

namespace {

// The word fields at fixed places, in file order. The geometry of a root file is apart:
// its bytes are the parent name's in a child.
struct CowWord {
  size_t offset;
  uint32_t COWDiskHeader::*field;
};
constexpr CowWord kWords[] = {
    {COW_OFF_MAGIC, &COWDiskHeader::magic},
    {COW_OFF_VERSION, &COWDiskHeader::version},
    {COW_OFF_FLAGS, &COWDiskHeader::flags},
    {COW_OFF_CAPACITY, &COWDiskHeader::capacity},
    {COW_OFF_GRAIN, &COWDiskHeader::grain},
    {COW_OFF_ROOT_OFFSET, &COWDiskHeader::rootOffset},
    {COW_OFF_ROOT_ENTRIES, &COWDiskHeader::rootEntries},
    {COW_OFF_FREE_SECTOR, &COWDiskHeader::freeSector},
    {COW_OFF_PARENT_GENERATION, &COWDiskHeader::parentGeneration},
    {COW_OFF_GENERATION, &COWDiskHeader::generation},
    {COW_OFF_SAVED_GENERATION, &COWDiskHeader::savedGeneration},
    {COW_OFF_MEMBER_NUMBER, &COWDiskHeader::memberNumber},
    {COW_OFF_MEMBER_COUNT, &COWDiskHeader::memberCount},
    {COW_OFF_WHOLE_CYLINDERS, &COWDiskHeader::wholeCylinders},
    {COW_OFF_WHOLE_HEADS, &COWDiskHeader::wholeHeads},
    {COW_OFF_WHOLE_SECTORS, &COWDiskHeader::wholeSectors},
    {COW_OFF_WHOLE_CAPACITY, &COWDiskHeader::wholeCapacity},
    {COW_OFF_SEQUENCE, &COWDiskHeader::sequence},
    {COW_OFF_MEMBER_CAPACITY, &COWDiskHeader::memberCapacity},
};
constexpr CowWord kGeometry[] = {
    {COW_OFF_CYLINDERS, &COWDiskHeader::cylinders},
    {COW_OFF_HEADS, &COWDiskHeader::heads},
    {COW_OFF_SECTORS, &COWDiskHeader::sectors},
};

// The text fields every file has, with the error that names each one.
struct CowText {
  size_t offset;
  size_t size;
  size_t member;  // offsetof the field in COWDiskHeader
  COWHeaderError error;
};
constexpr CowText kTexts[] = {
    {COW_OFF_NODE_NAME, COW_NODE_NAME_SIZE, offsetof(COWDiskHeader, nodeName),
     COW_HEADER_BAD_NODE_NAME},
    {COW_OFF_DESCRIPTION, COW_DESCRIPTION_SIZE, offsetof(COWDiskHeader, description),
     COW_HEADER_BAD_DESCRIPTION},
    {COW_OFF_DRIVE_TYPE, COW_DRIVE_TYPE_SIZE, offsetof(COWDiskHeader, driveType),
     COW_HEADER_BAD_DRIVE_TYPE},
};
char *CowTextField(COWDiskHeader *h, const CowText &t) {
  return reinterpret_cast<char *>(h) + t.member;
}
const char *CowTextField(const COWDiskHeader *h, const CowText &t) {
  return reinterpret_cast<const char *>(h) + t.member;
}

}  // namespace

void COWFormat_Encode(const COWDiskHeader *h, uint8_t out[COW_HEADER_SIZE]) {
  memset(out, 0, COW_HEADER_SIZE);
  for (const CowWord &w : kWords) CowPut32(out, w.offset, h->*w.field);
  if (h->flags & COW_FLAG_ROOT) {
    for (const CowWord &w : kGeometry) CowPut32(out, w.offset, h->*w.field);
  } else {
    CowPutString(out, COW_OFF_PARENT_NAME, h->parentName, COW_PARENT_NAME_SIZE);
  }
  for (const CowText &t : kTexts) CowPutString(out, t.offset, CowTextField(h, t), t.size);
}

COWHeaderError COWFormat_Decode(std::span<const uint8_t> bytes, COWDiskHeader *h) {
  memset(h, 0, sizeof *h);
  if (bytes.size() < COW_HEADER_SIZE) return COW_HEADER_SHORT;
  const uint8_t *p = bytes.data();
  for (const CowWord &w : kWords) h->*w.field = CowGet32(p, w.offset);
  COWHeaderError textError = COW_HEADER_OK;
  if (h->flags & COW_FLAG_ROOT) {
    for (const CowWord &w : kGeometry) h->*w.field = CowGet32(p, w.offset);
  } else if (!CowGetString(p, COW_OFF_PARENT_NAME, h->parentName, COW_PARENT_NAME_SIZE)) {
    textError = COW_HEADER_BAD_PARENT_NAME;
  }
  for (const CowText &t : kTexts) {
    if (!CowGetString(p, t.offset, CowTextField(h, t), t.size) && textError == COW_HEADER_OK) {
      textError = t.error;
    }
  }
  // The copies are always terminated, so the string checks of Validate would pass a
  // field that had no NUL on disk: the first such field is reported here.
  COWHeaderError error = COWFormat_Validate(h);
  return error != COW_HEADER_OK ? error : textError;
}

COWHeaderError COWFormat_Validate(const COWDiskHeader *h) {
  if (h->magic != COW_MAGIC) return COW_HEADER_BAD_MAGIC;
  if (h->version != COW_VERSION_SINGLE && h->version != COW_VERSION_MULTI) {
    return COW_HEADER_BAD_VERSION;
  }
  if (h->flags > COW_FLAGS_MAX) return COW_HEADER_BAD_FLAGS;
  bool root = (h->flags & COW_FLAG_ROOT) != 0;
  bool member = (h->flags & COW_FLAG_MEMBER) != 0;
  // Every sector and map computation divides by the grain and sizes grains by it.
  if (h->grain != COW_GRAIN_SECTORS) return COW_HEADER_BAD_GRAIN;
  // The root table follows the header; anywhere else it would overlap the header.
  if (h->rootOffset != COW_ROOT_OFFSET) return COW_HEADER_BAD_ROOT_OFFSET;
  // The member fields come first: a root member's capacity is judged by its share.
  if (member) {
    if (h->memberCount < 1 || h->memberCount > COW_MAX_MEMBERS) return COW_HEADER_BAD_MEMBER_COUNT;
    if (h->memberNumber >= h->memberCount) return COW_HEADER_BAD_MEMBER_NUMBER;
    // Member k starts at k x memberCapacity of the whole disk: that must be a 32-bit
    // sector for every member.
    uint64_t span = uint64_t(h->memberCount - 1) * h->memberCapacity;
    if (h->memberCapacity == 0 || h->memberCapacity > COW_SINGLE_MEMBER_CAPACITY ||
        h->memberCapacity % COW_GRAIN_SECTORS != 0 || span > UINT32_MAX) {
      return COW_HEADER_BAD_MEMBER_CAPACITY;
    }
  }
  // A root file maps only its own share; a child maps the whole parent, which any 32-bit
  // sector count may describe.
  if (root && h->capacity > (member ? h->memberCapacity : COW_SINGLE_MEMBER_CAPACITY)) {
    return COW_HEADER_BAD_CAPACITY;
  }
  // The root table is read whole and indexed by sector: its size must follow from the
  // capacity, never from the file alone.
  if (h->rootEntries != COWFormat_RootEntries(h->capacity, h->grain)) {
    return COW_HEADER_BAD_ROOT_ENTRIES;
  }
  if (root) {
    if (!CowGeometryValid(h->cylinders, h->heads, h->sectors)) return COW_HEADER_BAD_GEOMETRY;
  } else {
    if (!CowTerminated(h->parentName, COW_PARENT_NAME_SIZE) || h->parentName[0] == '\0') {
      return COW_HEADER_BAD_PARENT_NAME;
    }
  }
  for (const CowText &t : kTexts) {
    if (!CowTerminated(CowTextField(h, t), t.size)) return t.error;
  }
  if (member) {
    // Every member covers part of the whole disk, the last one possibly less than a share.
    uint64_t span = uint64_t(h->memberCount - 1) * h->memberCapacity;
    if (h->wholeCapacity <= span || h->wholeCapacity > span + h->memberCapacity) {
      return COW_HEADER_BAD_WHOLE_CAPACITY;
    }
    if (!CowGeometryValid(h->wholeCylinders, h->wholeHeads, h->wholeSectors)) {
      return COW_HEADER_BAD_WHOLE_GEOMETRY;
    }
  }
  return COW_HEADER_OK;
}

uint32_t COWFormat_RootEntries(uint32_t capacity, uint32_t grain) {
  uint64_t perEntry = uint64_t(grain) * COW_LEAF_ENTRIES;
  if (perEntry == 0) return 0;
  return uint32_t((uint64_t(capacity) + perEntry - 1) / perEntry);
}

uint32_t COWFormat_RootSectors(uint32_t rootEntries) {
  return uint32_t((uint64_t(rootEntries) * COW_ENTRY_BYTES + COW_SECTOR_BYTES - 1) /
                  COW_SECTOR_BYTES);
}

uint64_t COWFormat_FirstFreeSector(uint32_t rootOffset, uint32_t rootEntries) {
  return uint64_t(rootOffset) + COWFormat_RootSectors(rootEntries);
}

bool COWFormat_FitsOneFile(uint32_t capacity) {
  // About 5 map sectors per 16384 data sectors: 4 for a leaf block, 1/4 for root entries.
  return uint64_t(capacity) <= COW_MAX_FILE_SECTORS - (uint64_t(capacity) * 5) / 16384;
}

uint64_t COWFormat_DataSectors(const COWDiskHeader *h, uint64_t fileBytes) {
  uint64_t fileSectors = fileBytes / COW_SECTOR_BYTES;
  uint64_t map = COWFormat_FirstFreeSector(h->rootOffset, h->rootEntries);
  return fileSectors > map ? fileSectors - map : 0;
}

COWMapPosition COWFormat_Locate(uint32_t sector, uint32_t grain) {
  uint64_t perEntry = uint64_t(grain) * COW_LEAF_ENTRIES;
  return {uint32_t(sector / perEntry), uint32_t((sector / grain) % COW_LEAF_ENTRIES),
          sector % grain};
}

uint32_t COWFormat_MemberCount(const COWDiskHeader *h) {
  return (h->flags & COW_FLAG_MEMBER) ? h->memberCount : 1;
}

uint32_t COWFormat_MemberCapacity(const COWDiskHeader *h) {
  return (h->flags & COW_FLAG_MEMBER) ? h->memberCapacity : COW_SINGLE_MEMBER_CAPACITY;
}

namespace {

bool CowInitCommon(COWDiskHeader *h, uint32_t flags, uint32_t capacity, const char *driveType) {
  const char *type = driveType ? driveType : "";
  if (strlen(type) >= COW_DRIVE_TYPE_SIZE) return false;
  memset(h, 0, sizeof *h);
  h->magic = COW_MAGIC;
  h->version = COW_VERSION_SINGLE;
  h->flags = flags;
  h->capacity = capacity;
  h->grain = COW_GRAIN_SECTORS;
  h->rootOffset = COW_ROOT_OFFSET;
  h->rootEntries = COWFormat_RootEntries(capacity, COW_GRAIN_SECTORS);
  h->freeSector = uint32_t(COWFormat_FirstFreeSector(COW_ROOT_OFFSET, h->rootEntries));
  h->generation = COWFormat_NewGeneration();
  h->savedGeneration = h->generation;
  snprintf(h->driveType, sizeof h->driveType, "%s", type);
  return true;
}

}  // namespace

bool COWFormat_InitRoot(COWDiskHeader *h, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                        const char *driveType) {
  if (!CowGeometryValid(cylinders, heads, sectors)) return false;
  uint32_t capacity = cylinders * heads * sectors;
  if (!COWFormat_FitsOneFile(capacity)) return false;
  COWDiskHeader fresh;
  if (!CowInitCommon(&fresh, COW_FLAG_ROOT | COW_FLAG_CHECK_CAPABLE, capacity, driveType)) {
    return false;
  }
  fresh.cylinders = cylinders;
  fresh.heads = heads;
  fresh.sectors = sectors;
  *h = fresh;
  return true;
}

bool COWFormat_InitChild(COWDiskHeader *h, const char *parentName, uint32_t parentGeneration,
                         uint32_t capacity, const char *driveType) {
  if (!parentName || !*parentName || strlen(parentName) >= COW_PARENT_NAME_SIZE) return false;
  COWDiskHeader fresh;
  if (!CowInitCommon(&fresh, COW_FLAG_CHECK_CAPABLE, capacity, driveType)) return false;
  snprintf(fresh.parentName, sizeof fresh.parentName, "%s", parentName);
  fresh.parentGeneration = parentGeneration;
  *h = fresh;
  return true;
}

uint32_t COWFormat_NewGeneration(void) {
  uint64_t tsc = cowSeams.readTimeStampCounter();
  return uint32_t(tsc >> 32) ^ uint32_t(tsc);
}

void COWFormat_SetSeams(const COWFormatSeams *seams) {
  cowSeams = seams && seams->readTimeStampCounter ? *seams
                                                  : COWFormatSeams{CowRealTimeStampCounter};
}

COWCleanState COWFormat_CheckClean(const COWDiskHeader *h, const char *path, uint64_t fileBytes) {
  if (!(h->flags & COW_FLAG_CHECK_CAPABLE)) {
    Log_Message("Virtual disk %s is not checkcapable\n", path);
    return COW_NOT_CHECK_CAPABLE;
  }
  if (h->flags & COW_FLAG_INCONSISTENT) {
    Log_Message("Virtual disk %s is inconsistent\n", path);
    return COW_INCONSISTENT;
  }
  if (h->savedGeneration != h->generation) {
    Log_Message("Virtual disk %s is checkcapable but dirty\n", path);
    return COW_DIRTY;
  }
  uint64_t fileSectors = fileBytes / COW_SECTOR_BYTES;
  if (h->freeSector >= COW_MIN_CHECKED_FREE_SECTOR && h->freeSector != fileSectors) {
    Msg_Post(MSG_ERROR, "msg.cowdisk.dirtytrun",
             "The disk '%s' size (%d sectors) is not identical to that stored in the header "
             "(%d sectors).\n",
             path, int(fileSectors), int(h->freeSector));
    Log_Message("Virtual disk %s is checkcapable but dirty (possibly truncated)\n", path);
    return COW_TRUNCATED;
  }
  Log_Message("Virtual disk %s is checkcapable and consistent\n", path);
  return COW_CLEAN;
}

char *COWFormat_MemberName(const char *path, uint32_t k) {
  std::string name = path ? path : "";
  if (k == 0) return strdup(name.c_str());
  char suffix[16];
  uint64_t number = uint64_t(k) + 1;
  snprintf(suffix, sizeof suffix, number <= 9 ? "-0%llu" : "-%llu", (unsigned long long)number);
  // Split at the last '.' of the whole path, even a directory's: the member files of
  // existing disks were named that way, and must still be found.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    name += suffix;
  } else {
    name.insert(dot, suffix);
  }
  return strdup(name.c_str());
}
