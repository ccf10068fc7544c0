// COWFormat: the on-disk layout of copy-on-write disk files.
//
// Owns the 1680-byte header (COWDiskHeader) with its byte-exact encoder and decoder and
// the validation of every field against a named limit, the arithmetic of the two-level
// block map (root table, leaf blocks, grains), the sizes at creation, the clean-state
// test at open, the names of the member files of a multi-file disk and the generation
// numbers made from the CPU time-stamp counter.
//
// A header on disk was written by someone else: COWFormat_Decode converts every field
// and validates it before any caller uses a value to size, seek or allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Layout constants. Every offset and size in the file counts 512-byte sectors.
constexpr uint32_t COW_MAGIC = 0x44574F43;  // "COWD"
constexpr uint32_t COW_VERSION_SINGLE = 1;
constexpr uint32_t COW_VERSION_MULTI = 2;
constexpr size_t COW_HEADER_SIZE = 1680;
constexpr uint32_t COW_HEADER_SECTORS = 4;  // the header area, zero-padded after 1680 bytes
constexpr uint32_t COW_GRAIN_SECTORS = 32;
constexpr uint32_t COW_ROOT_OFFSET = 4;
constexpr uint32_t COW_LEAF_ENTRIES = 512;
constexpr uint32_t COW_LEAF_SECTORS = 4;
constexpr uint32_t COW_ENTRY_BYTES = 4;
constexpr uint32_t COW_SECTOR_BYTES = 512;
// Sectors a member of a multi-file disk covers (2047 MB).
constexpr uint32_t COW_MEMBER_CAPACITY = 0x3FF800;
// A file without the member flag is a disk of one member covering this many sectors;
// it is also the most sectors one file may hold, its map included (2 GB).
constexpr uint32_t COW_SINGLE_MEMBER_CAPACITY = 0x400000;
constexpr uint32_t COW_MAX_FILE_SECTORS = 0x400000;
// Members needed to cover every 32-bit sector number: ceil(2^32 / COW_MEMBER_CAPACITY).
constexpr uint32_t COW_MAX_MEMBERS = 1025;
// freeSector values at or above this take part in the truncation test at open.
constexpr uint32_t COW_MIN_CHECKED_FREE_SECTOR = 11;

// Flags.
constexpr uint32_t COW_FLAG_ROOT = 1;
constexpr uint32_t COW_FLAG_CHECK_CAPABLE = 2;
constexpr uint32_t COW_FLAG_INCONSISTENT = 4;
constexpr uint32_t COW_FLAG_MEMBER = 8;
constexpr uint32_t COW_FLAGS_MAX = 15;

// Fixed string fields (NUL-terminated inside the field).
constexpr size_t COW_PARENT_NAME_SIZE = 1024;
constexpr size_t COW_NODE_NAME_SIZE = 60;
constexpr size_t COW_DESCRIPTION_SIZE = 512;
constexpr size_t COW_DRIVE_TYPE_SIZE = 8;

// Byte offsets of the fields. The geometry of a root file and the parent name of a child
// share the area at 32.
constexpr size_t COW_OFF_MAGIC = 0;
constexpr size_t COW_OFF_VERSION = 4;
constexpr size_t COW_OFF_FLAGS = 8;
constexpr size_t COW_OFF_CAPACITY = 12;
constexpr size_t COW_OFF_GRAIN = 16;
constexpr size_t COW_OFF_ROOT_OFFSET = 20;
constexpr size_t COW_OFF_ROOT_ENTRIES = 24;
constexpr size_t COW_OFF_FREE_SECTOR = 28;
constexpr size_t COW_OFF_CYLINDERS = 32;
constexpr size_t COW_OFF_HEADS = 36;
constexpr size_t COW_OFF_SECTORS = 40;
constexpr size_t COW_OFF_PARENT_NAME = 32;
constexpr size_t COW_OFF_PARENT_GENERATION = 1056;
constexpr size_t COW_OFF_GENERATION = 1060;
constexpr size_t COW_OFF_NODE_NAME = 1064;
constexpr size_t COW_OFF_DESCRIPTION = 1124;
constexpr size_t COW_OFF_SAVED_GENERATION = 1636;
constexpr size_t COW_OFF_DRIVE_TYPE = 1640;
constexpr size_t COW_OFF_MEMBER_NUMBER = 1648;
constexpr size_t COW_OFF_MEMBER_COUNT = 1652;
constexpr size_t COW_OFF_WHOLE_CYLINDERS = 1656;
constexpr size_t COW_OFF_WHOLE_HEADS = 1660;
constexpr size_t COW_OFF_WHOLE_SECTORS = 1664;
constexpr size_t COW_OFF_WHOLE_CAPACITY = 1668;
constexpr size_t COW_OFF_SEQUENCE = 1672;
constexpr size_t COW_OFF_MEMBER_CAPACITY = 1676;

// The decoded header. cylinders/heads/sectors are those of a root file (zero in a
// child); parentName that of a child (empty in a root file).
struct COWDiskHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t flags;
  uint32_t capacity;
  uint32_t grain;
  uint32_t rootOffset;
  uint32_t rootEntries;
  uint32_t freeSector;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  char parentName[COW_PARENT_NAME_SIZE];
  uint32_t parentGeneration;
  uint32_t generation;
  char nodeName[COW_NODE_NAME_SIZE];
  char description[COW_DESCRIPTION_SIZE];
  uint32_t savedGeneration;
  char driveType[COW_DRIVE_TYPE_SIZE];
  uint32_t memberNumber;
  uint32_t memberCount;
  uint32_t wholeCylinders;
  uint32_t wholeHeads;
  uint32_t wholeSectors;
  uint32_t wholeCapacity;
  uint32_t sequence;
  uint32_t memberCapacity;
};

// Why a header was refused; COWFormat_ErrorText names the field.
enum COWHeaderError : int {
  COW_HEADER_OK = 0,
  COW_HEADER_SHORT,             // fewer than COW_HEADER_SIZE bytes
  COW_HEADER_BAD_MAGIC,
  COW_HEADER_BAD_VERSION,
  COW_HEADER_BAD_FLAGS,
  COW_HEADER_BAD_CAPACITY,
  COW_HEADER_BAD_GRAIN,
  COW_HEADER_BAD_ROOT_OFFSET,
  COW_HEADER_BAD_ROOT_ENTRIES,
  COW_HEADER_BAD_GEOMETRY,
  COW_HEADER_BAD_PARENT_NAME,
  COW_HEADER_BAD_NODE_NAME,
  COW_HEADER_BAD_DESCRIPTION,
  COW_HEADER_BAD_DRIVE_TYPE,
  COW_HEADER_BAD_MEMBER_COUNT,
  COW_HEADER_BAD_MEMBER_NUMBER,
  COW_HEADER_BAD_MEMBER_CAPACITY,
  COW_HEADER_BAD_WHOLE_CAPACITY,
  COW_HEADER_BAD_WHOLE_GEOMETRY,
};
// A static English text ("bad magic number", ...).
const char *COWFormat_ErrorText(COWHeaderError error);

// Writes the header in its file form (exactly COW_HEADER_SIZE bytes).
void COWFormat_Encode(const COWDiskHeader *header, uint8_t out[COW_HEADER_SIZE]);
// Reads, converts and validates. On anything but COW_HEADER_OK *header holds what was
// converted so far and must not be used.
COWHeaderError COWFormat_Decode(std::span<const uint8_t> bytes, COWDiskHeader *header);
// Validates a converted header (what Decode does after converting).
COWHeaderError COWFormat_Validate(const COWDiskHeader *header);

// Block-map arithmetic, in 64 bits where a product could overflow.
uint32_t COWFormat_RootEntries(uint32_t capacity, uint32_t grain);
uint32_t COWFormat_RootSectors(uint32_t rootEntries);
// The first sector after the map of a fresh file: rootOffset + the root table's sectors.
uint64_t COWFormat_FirstFreeSector(uint32_t rootOffset, uint32_t rootEntries);
// TRUE when a root disk of one file with this capacity stays within
// COW_MAX_FILE_SECTORS including its map.
bool COWFormat_FitsOneFile(uint32_t capacity);
// Sectors of the data part of a file of fileBytes bytes (0 when the file is shorter
// than its map): a redo log whose data part is 0 holds no changes.
uint64_t COWFormat_DataSectors(const COWDiskHeader *header, uint64_t fileBytes);
// Where disk sector s lies in the map of a file of the given grain.
struct COWMapPosition {
  uint32_t rootIndex;
  uint32_t leafIndex;
  uint32_t grainOffset;
};
COWMapPosition COWFormat_Locate(uint32_t sector, uint32_t grain);
// The member count and member capacity a header stands for (a file without the member
// flag is one member of COW_SINGLE_MEMBER_CAPACITY sectors).
uint32_t COWFormat_MemberCount(const COWDiskHeader *header);
uint32_t COWFormat_MemberCapacity(const COWDiskHeader *header);

// Headers of new single-file disks, with a new generation. FALSE (header untouched) when
// the geometry overflows, the disk does not fit one file, or a name does not fit its field.
bool COWFormat_InitRoot(COWDiskHeader *header, uint32_t cylinders, uint32_t heads,
                        uint32_t sectors, const char *driveType);
bool COWFormat_InitChild(COWDiskHeader *header, const char *parentName,
                         uint32_t parentGeneration, uint32_t capacity, const char *driveType);

// A generation: the time-stamp counter's high word XOR its low word.
uint32_t COWFormat_NewGeneration(void);
// Where the time-stamp counter is read; tests fix it.
struct COWFormatSeams {
  uint64_t (*readTimeStampCounter)(void);
};
void COWFormat_SetSeams(const COWFormatSeams *seams);  // copied; NULL restores the real one

// The clean-state test at open (primary user, power-on opens).
enum COWCleanState : int {
  COW_CLEAN = 0,
  COW_NOT_CHECK_CAPABLE,
  COW_INCONSISTENT,
  COW_DIRTY,
  COW_TRUNCATED,  // also posts "msg.cowdisk.dirtytrun"
};
// Logs the result's line; fileBytes is the file's size.
COWCleanState COWFormat_CheckClean(const COWDiskHeader *header, const char *path,
                                   uint64_t fileBytes);

// The file name of member k of the disk at path (member 0 is the path itself); a copy
// owned by the caller.
char *COWFormat_MemberName(const char *path, uint32_t k);
