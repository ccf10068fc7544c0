// Loader: data that travels inside the program's own executable.
//
// Extra, non-loaded sections of the executable each hold one zlib stream; the section
// header's entry-size field records the uncompressed length. The console keeps its
// splash images there. The reader understands ELF64 (our own programs) and ELF32
// section tables, and treats both as untrusted: every offset, size and name index is
// checked against the file before anything is read or allocated.
#pragma once

#include <cstddef>
#include <cstdint>

// Loader ids, the argument of Loader_LoadSection.
enum LoaderSectionId {
  LOADER_VMM = 0,
  LOADER_VMM2 = 1,
  LOADER_BIOS430 = 2,
  LOADER_SBIOS = 3,
  LOADER_VBIOS = 4,
  LOADER_NVRAM = 5,
  LOADER_SPLASH = 6,
  LOADER_SPLASH2 = 7,
  LOADER_TCLRPC = 8,
  LOADER_SPLASH3 = 9,
  LOADER_SPLASH4 = 10,
  LOADER_BIOS440 = 11,
  LOADER_NUM_IDS = 12,
};

// The source of the reader: a descriptor, or (fd below 0) a memory buffer.
struct LoaderHandle {
  int fd;
  const uint8_t *buffer;
  size_t size;
  size_t offset;
};

constexpr int kLoaderMaxSections = 64;
constexpr size_t kLoaderNameSize = 32;

struct LoaderSection {
  char name[kLoaderNameSize];
  uint64_t address;           // sh_addr
  uint64_t size;              // sh_size: the stored (compressed) bytes
  uint64_t uncompressedSize;  // sh_entsize
  uint64_t fileOffset;        // base + sh_offset
};

// Results of ElfLoadHeaders.
enum : int {
  LOADER_ELF_OK = 0,
  LOADER_ELF_NOT_ELF = 8,
  LOADER_ELF_ERROR = -1,
};

int64_t LoaderRead(LoaderHandle *handle, void *destination, size_t count);
int64_t LoaderSeek(LoaderHandle *handle, int64_t offset, int whence);
void LoaderClose(LoaderHandle *handle);
// Reads the section table of the ELF image at base into sections (64 records, the
// unused ones zeroed).
int ElfLoadHeaders(LoaderHandle *handle, uint64_t base, LoaderSection *sections, uint64_t *entry);

// The named section of the file, or NULL; sections is the caller's 64-record table.
// A section table that cannot be read is fatal: this is the program's own executable.
const LoaderSection *Loader_FindSection(int fd, LoaderSection *sections, const char *name);
// Inflates the section into destination, whose capacity is its uncompressed size.
bool Loader_ReadSection(int fd, const LoaderSection *section, uint8_t *destination);
// The uncompressed section of the id, NUL-terminated, owned by the caller (free()).
bool Loader_LoadSection(int id, uint8_t **buffer, size_t *size);
// The section of the id written to a new temporary file; the name is owned by the caller.
char *Loader_WriteNvramTemp(int id);
