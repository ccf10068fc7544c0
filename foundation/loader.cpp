// Section loader of the program's own executable.
#include "foundation/loader.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/file.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"
#include "foundation/util.h"

namespace {

constexpr const char kTag[] = "F(564)";
constexpr const char kProduct[] = "Halvex Remote Console";
// Bounds the on-stack table in ElfLoadHeaders: 63 entries of at most 64 bytes make 4032. It must
// also stay within kLoaderMaxSections, since one record of the caller's array is filled per
// section header.
constexpr int kMaxSectionCount = 63;
// Exclusive limit: a string table of 512 bytes is refused, one of 511 is read.
constexpr uint64_t kMaxStringTable = 512;
// Nothing we embed comes near this; a larger entry size means a damaged table.
constexpr uint64_t kMaxUncompressed = 256ull << 20;

// Indexed by section id, so the order of the names must match the LOADER_ ids.
constexpr const char *kSectionNames[LOADER_NUM_IDS] = {
    ".vmm",    ".vmm2",   ".bios430", ".sbios",   ".vbios",   ".nvram",
    ".splash", ".splash2", ".tclrpc", ".splash3", ".splash4", ".bios440",
};

// The two ELF classes differ only in field widths and offsets.
struct ElfLayout {
  size_t headerSize;
  size_t entryOff, entryWidth;
  size_t shoffOff, shoffWidth;
  size_t shentsizeOff, shnumOff, shstrndxOff;
  size_t sectionHeaderSize;
  // Field offsets within one section header; wordWidth is the width of the address, offset, size
  // and entry-size fields, while the name index is 4 bytes in both classes.
  size_t nameOff, addrOff, offsetOff, sizeOff, entsizeOff, wordWidth;
};
constexpr ElfLayout kElf32 = {52, 0x18, 4, 0x20, 4, 0x2E, 0x30, 0x32, 40, 0x00, 0x0C, 0x10, 0x14, 0x24, 4};
constexpr ElfLayout kElf64 = {64, 0x18, 8, 0x28, 8, 0x3A, 0x3C, 0x3E, 64, 0x00, 0x10, 0x18, 0x20, 0x38, 8};

// Assembles bytes from the highest address down, so the result does not depend on host byte order
// or alignment: 7F 45 4C 46 gives 0x464C457F. The width may be at most 8.
uint64_t LoadLE(const uint8_t *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// The size of what the handle reads from, or UINT64_MAX when it cannot be told.
uint64_t LoaderSourceSize(const LoaderHandle *handle) {
  if (handle->fd < 0) return handle->size;
  struct stat st;
  // With UINT64_MAX the range checks hardly restrict anything, and a range past the end is caught
  // by the short read instead.
  if (fstat(handle->fd, &st) != 0) return UINT64_MAX;
  return uint64_t(st.st_size);
}

int LoaderFail(const LoaderHandle *handle, const char *what, int64_t result) {
  // Saved first, because the logging calls may change errno before it is printed.
  int err = errno;
  Log_Message("%s", what);
  Log_Message("LoaderHandle: fd=%d ptr=0x%x size=%d offset=%d return=%d errno=%d:%s\n", handle->fd,
              unsigned(uintptr_t(handle->buffer)), int(handle->size), int(handle->offset), int(result),
              err, strerror(err));
  return LOADER_ELF_ERROR;
}

// Whether [offset, offset + length) lies inside a source of size bytes, without wrapping.
bool InsideSource(uint64_t offset, uint64_t length, uint64_t size) {
  // The subtraction runs only once offset <= size holds, so it cannot wrap, while offset + length
  // could. With size 100, offset 90 and length 20, the test 20 <= 10 fails.
  return offset <= size && length <= size - offset;
}

// Seeks and reads exactly count bytes; the result of the last step on failure.
bool LoaderReadAt(LoaderHandle *handle, uint64_t offset, void *destination, size_t count,
                  int64_t *last) {
  *last = LoaderSeek(handle, int64_t(offset), SEEK_SET);
  // An offset too large for int64_t turns negative in the cast and is refused here.
  if (*last < 0 || uint64_t(*last) != offset) return false;
  uint8_t *out = static_cast<uint8_t *>(destination);
  size_t done = 0;
  while (done < count) {
    int64_t n = LoaderRead(handle, out + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    *last = n;
    // End of source leaves 0 in *last and a failed read leaves -1; ElfLoadHeaders picks its "too
    // few" or "could not read" message by that sign.
    if (n <= 0) return false;
    done += size_t(n);
  }
  *last = int64_t(done);
  return true;
}

const char *SectionName(int id) {
  return id >= 0 && id < LOADER_NUM_IDS ? kSectionNames[id] : nullptr;
}

}  // namespace

// One read that may return less than count; LoaderReadAt loops for exact lengths. A memory source
// is clamped: size 10, offset 8 and count 5 copy 2 bytes, and the next call returns 0.
int64_t LoaderRead(LoaderHandle *handle, void *destination, size_t count) {
  if (handle->fd >= 0) return read(handle->fd, destination, count);
  size_t left = handle->offset < handle->size ? handle->size - handle->offset : 0;
  size_t n = count < left ? count : left;
  if (n) memcpy(destination, handle->buffer + handle->offset, n);
  handle->offset += n;
  return int64_t(n);
}

// For a memory source the new offset is not checked against the size; a position past the end
// simply makes LoaderRead return 0.
int64_t LoaderSeek(LoaderHandle *handle, int64_t offset, int whence) {
  if (handle->fd >= 0) return lseek(handle->fd, offset, whence);
  switch (whence) {
    case SEEK_SET: handle->offset = size_t(offset); break;
    case SEEK_CUR: handle->offset += size_t(offset); break;
    case SEEK_END: handle->offset = handle->size - size_t(offset); break;
    default: return -1;
  }
  return int64_t(handle->offset);
}

// The buffer is not freed, it stays the caller's. The reset makes a second close harmless and
// leaves the handle reading as an empty memory source.
void LoaderClose(LoaderHandle *handle) {
  if (handle->fd >= 0) close(handle->fd);
  handle->fd = -1;
  handle->buffer = nullptr;
  handle->size = 0;
  handle->offset = 0;
}

// Reads the ELF image that starts at base within the source and fills sections, which must have
// room for kLoaderMaxSections records. A wrong magic number returns LOADER_ELF_NOT_ELF without
// logging; other failures are logged and return LOADER_ELF_ERROR. *entry is set before the section
// table is checked, so it may hold a value even when the call fails.
int ElfLoadHeaders(LoaderHandle *handle, uint64_t base, LoaderSection *sections, uint64_t *entry) {
  uint8_t header[64];
  int64_t last = LoaderSeek(handle, int64_t(base), SEEK_SET);
  if (last < 0) return LoaderFail(handle, "Could not lseek to file header in ElfLoadHeaders\n", last);
  // The class is not known yet, so the shorter 52-byte header is read first; it covers the
  // identification bytes. A 64-bit file is then read again from base for its full 64 bytes.
  if (!LoaderReadAt(handle, base, header, kElf32.headerSize, &last)) {
    return LoaderFail(handle, "LoadHeaders:  Bad file header \n", last);
  }
  if (LoadLE(header, 4) != 0x464C457Fu) return LOADER_ELF_NOT_ELF;
  // Byte 4 is the class, 1 for 32-bit and 2 for 64-bit. Byte 5 must be 1, little-endian, because
  // LoadLE decodes nothing else.
  const ElfLayout *layout = header[4] == 2 ? &kElf64 : header[4] == 1 ? &kElf32 : nullptr;
  if (!layout || header[5] != 1) return LoaderFail(handle, "LoadHeaders:  Bad file header \n", last);
  if (layout->headerSize > kElf32.headerSize &&
      !LoaderReadAt(handle, base, header, layout->headerSize, &last)) {
    return LoaderFail(handle, "LoadHeaders:  Bad file header \n", last);
  }

  uint64_t shnum = LoadLE(header + layout->shnumOff, 2);
  uint64_t shstrndx = LoadLE(header + layout->shstrndxOff, 2);
  uint64_t shoff = LoadLE(header + layout->shoffOff, layout->shoffWidth);
  uint64_t shentsize = LoadLE(header + layout->shentsizeOff, 2);
  if (shnum > kMaxSectionCount) {
    Log_Message("Not enough section headers in Elf32LoadHeaders\n");
    return LOADER_ELF_ERROR;
  }
  *entry = LoadLE(header + layout->entryOff, layout->entryWidth);

  uint64_t sourceSize = LoaderSourceSize(handle);
  uint64_t tableBytes = shnum * layout->sectionHeaderSize;
  // The entry size must match exactly because the table is walked in steps of sectionHeaderSize.
  // Testing base first keeps sourceSize - base from wrapping in the range check.
  if (shentsize != layout->sectionHeaderSize || base > sourceSize ||
      !InsideSource(shoff, tableBytes, sourceSize - base)) {
    return LoaderFail(handle, "Could not read section headers in Elf32LoadHeaders\n", last);
  }
  uint8_t table[kMaxSectionCount * 64];
  if (!LoaderReadAt(handle, base + shoff, table, size_t(tableBytes), &last)) {
    return LoaderFail(handle, last >= 0 ? "Read too few section headers in Elf32LoadHeaders\n"
                                        : "Could not read section headers in Elf32LoadHeaders\n",
                      last);
  }

  // Also refuses a file with no sections, since an index of 0 is not below a count of 0.
  if (shstrndx >= shnum) return LoaderFail(handle, "Could not lseek to strings in ElfLoadHeaders\n", last);
  const uint8_t *strHeader = table + shstrndx * layout->sectionHeaderSize;
  uint64_t strOff = LoadLE(strHeader + layout->offsetOff, layout->wordWidth);
  uint64_t strSize = LoadLE(strHeader + layout->sizeOff, layout->wordWidth);
  if (strSize >= kMaxStringTable) {
    Log_Message("String table too large in ElfLoadHeaders\n");
    return LOADER_ELF_ERROR;
  }
  if (!InsideSource(strOff, strSize, sourceSize - base)) {
    return LoaderFail(handle, "Could not lseek to strings in ElfLoadHeaders\n", last);
  }
  char strings[kMaxStringTable];
  if (!LoaderReadAt(handle, base + strOff, strings, size_t(strSize), &last)) {
    return LoaderFail(handle, last >= 0 ? "Read too few strings in Elf32LoadHeaders\n"
                                        : "Could not reads strings in ElfLoadHeaders\n",
                      last);
  }

  // Clears every record, not just the shnum in use, so that Loader_FindSection can recognise the
  // unused ones by their empty names.
  memset(sections, 0, sizeof(LoaderSection) * kLoaderMaxSections);
  for (uint64_t i = 0; i < shnum; i++) {
    const uint8_t *h = table + i * layout->sectionHeaderSize;
    uint64_t nameIndex = LoadLE(h + layout->nameOff, 4);
    const char *name = nameIndex < strSize ? strings + nameIndex : nullptr;
    // The scan stops at the table's end, so an unterminated name is detected below: with strSize
    // 20 and nameIndex 15 it gives length 5, and 15 + 5 >= 20 is refused.
    size_t nameLen = name ? strnlen(name, size_t(strSize - nameIndex)) : 0;
    // The name must end inside the table and fit the record.
    if (!name || nameIndex + nameLen >= strSize || nameLen >= kLoaderNameSize) {
      Log_Message("Bad section name in ElfLoadHeaders\n");
      return LOADER_ELF_ERROR;
    }
    memcpy(sections[i].name, name, nameLen + 1);
    sections[i].address = LoadLE(h + layout->addrOff, layout->wordWidth);
    sections[i].size = LoadLE(h + layout->sizeOff, layout->wordWidth);
    // ELF defines this field as the size of a table entry; the embedded sections carry their
    // unpacked length in it, which sizes the output buffer in Loader_LoadSection.
    sections[i].uncompressedSize = LoadLE(h + layout->entsizeOff, layout->wordWidth);
    // Made absolute by adding base, so Loader_ReadSection can seek to it directly.
    sections[i].fileOffset = base + LoadLE(h + layout->offsetOff, layout->wordWidth);
  }
  return LOADER_ELF_OK;
}

// The result points into the caller's sections array and lives only as long as that does. NULL
// means just that no section has this name; headers that cannot be loaded are a panic.
const LoaderSection *Loader_FindSection(int fd, LoaderSection *sections, const char *name) {
  LoaderHandle handle = {fd, nullptr, 0, 0};
  uint64_t entry = 0;
  if (ElfLoadHeaders(&handle, 0, sections, &entry) != LOADER_ELF_OK) PANIC_BUG(kTag, 5710);
  for (int i = 0; i < kLoaderMaxSections; i++) {
    if (sections[i].name[0] && strcmp(sections[i].name, name) == 0) return &sections[i];
  }
  return nullptr;
}

// Unpacks one zlib-compressed section into destination, which must hold uncompressedSize bytes. It
// moves the descriptor's file position and leaves the descriptor open.
bool Loader_ReadSection(int fd, const LoaderSection *section, uint8_t *destination) {
  if (lseek(fd, off_t(section->fileOffset), SEEK_SET) < 0) {
    Msg_Append("msg.loader.biosio", "Unexpected error loading data from %s (%s).\n", section->name,
               strerror(errno));
    return false;
  }
  LoaderHandle handle = {fd, nullptr, 0, 0};
  uint64_t fileSize = LoaderSourceSize(&handle);
  const char *reason = nullptr;
  uint8_t *stored = nullptr;
  // Checked before the allocation, so a damaged size field is reported as such and not used as a
  // malloc request.
  if (!InsideSource(section->fileOffset, section->size, fileSize)) {
    reason = "Read past end of file";
  } else if (!(stored = static_cast<uint8_t *>(malloc(section->size ? section->size : 1)))) {
    reason = "Out of memory";
  } else {
    size_t done = 0;
    FileIOResult r = FileIO_Read(fd, stored, section->size, &done);
    if (r != FILEIO_SUCCESS) {
      reason = r == FILEIO_READ_ERROR_EOF ? "Read past end of file" : strerror(errno);
    } else {
      uLongf outLen = uLongf(section->uncompressedSize);
      int z = uncompress(destination, &outLen, stored, uLong(section->size));
      // outLen goes in as the capacity and comes back as the length produced. A stream yielding
      // 900 bytes where the header promises 1000 still returns Z_OK, so the lengths must be
      // compared too.
      if (z != Z_OK || outLen != section->uncompressedSize) reason = "decompression failed";
    }
  }
  free(stored);
  if (reason) {
    Msg_Post(MSG_ERROR, "msg.loader.biosio", "Unexpected error loading data from %s (%s).\n",
             section->name, reason);
    return false;
  }
  return true;
}

// On success *buffer is a malloc block that the caller frees; on failure it is NULL and a message
// has been added. size is optional, and it is already set when the section is found, even if
// loading then fails.
bool Loader_LoadSection(int id, uint8_t **buffer, size_t *size) {
  *buffer = nullptr;
  const char *name = SectionName(id);
  if (!name) {
    Msg_Append("msg.loader.badsection",
               "Cannot find section %s in executable.\nPossibly an installation error?\n", "?");
    return false;
  }
  int fd = Util_OpenSelf();
  if (fd < 0) {
    Msg_Append("msg.loader.badelf", "Cannot open %s executable file.\nPossibly an installation error?\n",
               kProduct);
    return false;
  }
  LoaderSection sections[kLoaderMaxSections];
  const LoaderSection *section = Loader_FindSection(fd, sections, name);
  bool ok = false;
  if (!section) {
    Msg_Append("msg.loader.badsection",
               "Cannot find section %s in executable.\nPossibly an installation error?\n", name);
  } else {
    if (size) *size = size_t(section->uncompressedSize);
    // The limit is tested before the addition, so the extra byte cannot wrap the size. That byte
    // holds the terminator written below, which lets text sections be used as C strings and is not
    // counted in *size.
    uint8_t *data = section->uncompressedSize <= kMaxUncompressed
                        ? static_cast<uint8_t *>(malloc(size_t(section->uncompressedSize) + 1))
                        : nullptr;
    if (!data) {
      Msg_Append("msg.loader.outofmem", "Out of memory loading ELF section %s (size %d)\n", name,
                 int(section->uncompressedSize));
    } else if (!Loader_ReadSection(fd, section, data)) {
      free(data);
    } else {
      data[section->uncompressedSize] = '\0';
      *buffer = data;
      ok = true;
    }
  }
  close(fd);
  return ok;
}

// Returns the path of a new temporary file holding the unpacked section; the caller frees the
// string and the file stays on disk. NULL means failure, with any file created here removed again.
char *Loader_WriteNvramTemp(int id) {
  char *name = nullptr;
  int out = File_MakeTemp("nvram", &name);
  if (out < 0) return nullptr;
  int self = Util_OpenSelf();
  if (self < 0) {  // no executable to copy from: the file stays empty
    close(out);
    return name;
  }
  // The descriptor only showed that the executable can be opened; Loader_LoadSection opens its
  // own.
  close(self);
  uint8_t *data = nullptr;
  size_t size = 0;
  if (!Loader_LoadSection(id, &data, &size)) {
    close(out);
    unlink(name);  // our own new file: never follow a link here
    free(name);
    return nullptr;
  }
  size_t done = 0;
  bool written = FileIO_Write(out, data, size, &done) == FILEIO_SUCCESS;
  free(data);
  close(out);
  if (!written) {
    Log_Message("BUG 7431: errno=%d\n", errno);
    unlink(name);
    Msg_Post(MSG_ERROR, "msg.loader.biosio", "Unexpected error loading data from %s (%s %s).\n",
             SectionName(id), "write error to temp file", name);
    // Freed last, because both the unlink and the message still need the path.
    free(name);
    return nullptr;
  }
  return name;
}
