// Plain disks: descriptor format, opening, extent I/O, creation and descriptions.
#include "disklib/plaindisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/partition.h"
#include "disklib/rawdisk.h"
#include "foundation/file.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"

namespace {

// Turns a text descriptor into a disk made of up to PLAINDISK_MAX_EXTENTS files or host
// partitions, and back. Opening reads the text, parses it into PlainDiskParams, moves each extent
// into a slot of the node's PlainDiskState and opens it; creation starts from such params, writes
// the descriptor and prepares each extent file. The node's callbacks then find the extent covering
// a sector and transfer at a 64-bit offset in its file. The state owns the file names, descriptors
// and locks until PlainClose. The params builders at the end describe new or partition-backed
// disks, and the gap filler expects their extents in ascending sector order.
constexpr const char *kTag = "F(862)";

// A descriptor is a few hundred bytes; the longest valid one is bounded by its line
// limits (every skipped line plus the extent and header lines at full length). Anything
// larger is not a descriptor, and we refuse to read a multi-gigabyte disk image as text.
constexpr size_t kMaxDescriptorBytes =
    (PLAINDISK_MAX_LINE + 1) * (PLAINDISK_MAX_SKIPPED_LINES + PLAINDISK_MAX_EXTENTS + 64);
// Keyword lines beyond the five a descriptor needs: repeats are allowed (the last one
// wins), but only so many.
constexpr int kMaxKeywordLines = 64;
// Largest file PlainDisk_GetFileParams makes: just under 2 GB, for file systems that
// cannot hold more in one file.
constexpr uint64_t kMaxExtentFileBytes = 0x7FE00000;
// One past the last sector a 32-bit sector number reaches: the end of the last extent.
constexpr uint64_t kSectorLimit = uint64_t(UINT32_MAX) + 1;
// Gaps between partitions up to this many sectors get an extent of their own.
constexpr uint32_t kMaxFilledGap = 1024;
// Zeros are written to newly allocated extents in steps of this many sectors.
constexpr uint32_t kAllocStepSectors = 128;

// The answers tested below are positions in these arrays: kIgnoreAll is the second button and kYes
// the first of its own set. Reordering the buttons means changing those constants too. The null
// pair ends each list.
constexpr MsgButton kContinueButtons[] = {
    {"msg.plaindisk.button.continue", "Continue"},
    {"msg.plaindisk.button.ignoreAll", "Ignore all"},
    {nullptr, nullptr},
};
constexpr int kIgnoreAll = 1;
constexpr MsgButton kYesNo[] = {{"msg.button.yes", "Yes"}, {"msg.button.no", "No"}, {nullptr, nullptr}};
constexpr int kYes = 0;

// ---------------------------------------------------------------------------------------
// Overflow-safe helpers.

bool PlainAddU64(uint64_t a, uint64_t b, uint64_t *sum) { return !__builtin_add_overflow(a, b, sum); }
bool PlainMulU64(uint64_t a, uint64_t b, uint64_t *product) {
  return !__builtin_mul_overflow(a, b, product);
}

// Carriage return counts as a blank, so a descriptor with CR LF line ends parses the same as one
// with plain line feeds: "HEADS 16\r" still yields 16.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reads an unsigned decimal at *p (after blanks), at most limit; advances *p.
bool ParseU32(const char **p, const char *end, uint32_t limit, uint32_t *value) {
  // Works on a local copy of the cursor, so *p and *value change only on success and a caller may
  // try something else at the same place. The text is bounded by end, not by a terminating zero.
  const char *s = *p;
  while (s < end && IsBlank(*s)) s++;
  // At least one digit is required, which also refuses a sign: "-1" and "+1" both fail here.
  if (s == end || *s < '0' || *s > '9') return false;
  uint64_t v = 0;
  while (s < end && *s >= '0' && *s <= '9') {
    v = v * 10 + uint64_t(*s - '0');
    // Checking after each digit keeps v within the 32-bit limit before the next step, so v * 10 +
    // 9 stays far inside 64 bits however many digits follow. 4294967295 passes with UINT32_MAX as
    // the limit; 4294967296 fails at its last digit.
    if (v > limit) return false;
    s++;
  }
  *value = uint32_t(v);
  *p = s;
  return true;
}

// True for an empty range as well, which is how an empty line counts as skippable and how an
// extent line without a count is recognised.
bool OnlyBlanks(const char *s, const char *end) {
  for (; s < end; s++) {
    if (!IsBlank(*s)) return false;
  }
  return true;
}

// "KEYWORD <blanks> <number>". What follows the number is ignored, as descriptors
// written by other tools rely on ("HEADS 16x" is 16 heads); the number itself must fit.
bool MatchNumber(const char *line, const char *end, const char *keyword, uint32_t *value) {
  size_t n = strlen(keyword);
  // The length must exceed the keyword before line[n] is read, since the text carries no
  // terminator. The blank after it keeps "HEADSET 5" from matching HEADS, and the comparison
  // starts at the line's first character, so an indented keyword does not match.
  if (size_t(end - line) <= n || memcmp(line, keyword, n) != 0 || !IsBlank(line[n])) return false;
  const char *p = line + n;
  return ParseU32(&p, end, UINT32_MAX, value);
}

// Copies n bytes of unterminated text into a new C string that the caller frees; NULL when memory
// runs out.
char *DupRange(const char *s, size_t n) {
  char *copy = static_cast<char *>(malloc(n + 1));
  if (!copy) return nullptr;
  memcpy(copy, s, n);
  copy[n] = '\0';
  return copy;
}

char *DupOrNull(const char *s) { return s ? strdup(s) : nullptr; }

// The zeroed block matters: every extent slot starts with null pointers and count 0, so
// PlainDisk_FreeParams can release the description at any stage of being filled. driveType is
// never null in a description returned from here, since a null argument becomes an empty string.
PlainDiskParams *NewParams(const char *driveType) {
  auto *p = static_cast<PlainDiskParams *>(calloc(1, sizeof(PlainDiskParams)));
  if (!p) return nullptr;
  p->kind = DISK_KIND_PLAIN;
  p->driveType = strdup(driveType ? driveType : "");
  if (!p->driveType) {
    free(p);
    return nullptr;
  }
  return p;
}

// What a descriptor line turned out to be. Keyword is also the starting value in the parser, so a
// recognised keyword line needs no assignment and only a malformed DRIVETYPE line changes it to
// Invalid.
enum class LineKind { Keyword, Extent, Invalid };

// One extent line: access word, file name (quoted or up to a blank), first sector and an
// optional count.
LineKind ParseExtentLine(const char *line, const char *end, PlainDiskExtent *extent) {
  // Accepts lines such as RDONLY "my disk.dat" 0 63 or ACCESS disk.dat 63. The access word must
  // start the line and be followed by a blank. The slot is written only after the whole line has
  // been accepted, so an Invalid result leaves it as it was.
  const char *p = line;
  bool readOnly;
  if (end - p > 6 && memcmp(p, "RDONLY", 6) == 0 && IsBlank(p[6])) {
    readOnly = true;
  } else if (end - p > 6 && memcmp(p, "ACCESS", 6) == 0 && IsBlank(p[6])) {
    readOnly = false;
  } else {
    return LineKind::Invalid;
  }
  p += 6;
  while (p < end && IsBlank(*p)) p++;
  const char *name, *nameEnd;
  if (p < end && *p == '"') {
    // Inside quotes blanks belong to the name, and there is no escape for a quote. A missing
    // closing quote, or anything but a blank straight after it, makes the line invalid.
    name = ++p;
    while (p < end && *p != '"') p++;
    if (p == end) return LineKind::Invalid;
    nameEnd = p++;
    if (p < end && !IsBlank(*p)) return LineKind::Invalid;
  } else {
    name = p;
    while (p < end && !IsBlank(*p)) p++;
    nameEnd = p;
  }
  // Catches both an empty pair of quotes and an access word with nothing after it.
  if (nameEnd == name) return LineKind::Invalid;
  uint32_t first, count = 0;
  if (!ParseU32(&p, end, UINT32_MAX, &first)) return LineKind::Invalid;
  // An absent count stays 0, which PlainDisk_Open replaces with the length of the file. When
  // something does follow the first sector, it must be one number and nothing more, unlike the
  // keyword lines, which ignore a tail.
  if (!OnlyBlanks(p, end) && (!ParseU32(&p, end, UINT32_MAX, &count) || !OnlyBlanks(p, end))) {
    return LineKind::Invalid;
  }
  // The copied name now belongs to the slot; the parser releases it through PlainDisk_FreeParams,
  // or directly for its spare slot.
  extent->file = DupRange(name, size_t(nameEnd - name));
  if (!extent->file) return LineKind::Invalid;
  extent->firstSector = first;
  extent->sectorCount = count;
  extent->readOnly = readOnly;
  return LineKind::Extent;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The descriptor file.

PlainDiskParseResult PlainDisk_ParseDescriptor(const char *text, size_t length,
                                               PlainDiskDescriptor *out) {
  *out = PlainDiskDescriptor{};
  // A zero byte marks binary data, and it would also cut short any name or drive type stored as a
  // C string. Both tests come before any allocation, so this return has nothing to release.
  if (length > kMaxDescriptorBytes || memchr(text, '\0', length)) return PLAINDISK_PARSE_INVALID;
  PlainDiskParams *params = NewParams("");
  if (!params) return PLAINDISK_PARSE_INVALID;
  // These track whether each required value is present, and not merely whether its line was seen.
  // The geometry flags follow the last line: "HEADS 16" followed by "HEADS 0" ends with haveHeads
  // false.
  bool haveDriveType = false, haveCylinders = false, haveHeads = false, haveSectors = false;
  int skipped = 0, keywords = 0, other = 0;
  PlainDiskParseResult result = PLAINDISK_PARSE_OK;
  const char *end = text + length;
  for (const char *line = text; line < end && result == PLAINDISK_PARSE_OK;) {
    const char *nl = static_cast<const char *>(memchr(line, '\n', size_t(end - line)));
    const char *lineEnd = nl ? nl : end;
    const char *next = nl ? nl + 1 : end;
    // The length excludes the line feed but includes a carriage return. A last line without a line
    // feed is parsed like the others, as lineEnd is then the end of the text.
    if (size_t(lineEnd - line) > PLAINDISK_MAX_LINE) {
      result = PLAINDISK_PARSE_INVALID;
      break;
    }
    // Only a '#' in the first column starts a comment. One that follows blanks makes the line fall
    // through to the keyword and extent tests, which reject it.
    if (OnlyBlanks(line, lineEnd) || *line == '#') {
      if (++skipped > PLAINDISK_MAX_SKIPPED_LINES) result = PLAINDISK_PARSE_INVALID;
      line = next;
      continue;
    }
    // Counts the lines that are neither blank nor comments. With none of them the text is reported
    // as invalid instead of as a descriptor that lacks its drive type.
    other++;
    uint32_t v;
    LineKind kind = LineKind::Keyword;
    // A keyword whose number is missing or exceeds 32 bits does not match, so it drops through the
    // chain to ParseExtentLine, which refuses it because it starts with neither access word.
    // "HEADS 99999999999" therefore makes the descriptor invalid.
    if (MatchNumber(line, lineEnd, "CYLINDERS", &v)) {
      out->cylinders = v;
      haveCylinders = v != 0;
    } else if (MatchNumber(line, lineEnd, "HEADS", &v)) {
      out->heads = v;
      haveHeads = v != 0;
    } else if (MatchNumber(line, lineEnd, "SECTORS", &v)) {
      out->sectors = v;
      haveSectors = v != 0;
    } else if (MatchNumber(line, lineEnd, "CAPACITY", &v)) {
      out->capacity = v;
      out->hasCapacity = true;
    } else if (lineEnd - line > 9 && memcmp(line, "DRIVETYPE", 9) == 0 && IsBlank(line[9])) {
      const char *p = line + 9;
      while (p < lineEnd && IsBlank(*p)) p++;
      const char *word = p;
      while (p < lineEnd && !IsBlank(*p)) p++;
      size_t n = size_t(p - word);
      // The drive type is a single word. The length test comes before the copy so that the word
      // and its terminator fit in out->driveType; a second word on the line is refused.
      if (n == 0 || n > PLAINDISK_MAX_DRIVETYPE || !OnlyBlanks(p, lineEnd)) {
        kind = LineKind::Invalid;
      } else {
        memcpy(out->driveType, word, n);
        out->driveType[n] = '\0';
        haveDriveType = true;
      }
    } else if (params->count == PLAINDISK_MAX_EXTENTS) {
      // All slots are in use, so the line is parsed into a spare one merely to tell the two errors
      // apart: a well-formed extra extent reports too many extents, while a malformed line reports
      // an invalid descriptor.
      PlainDiskExtent spare = {};
      kind = ParseExtentLine(line, lineEnd, &spare);
      free(spare.file);
      if (kind == LineKind::Extent) result = PLAINDISK_PARSE_TOO_MANY;
    } else {
      kind = ParseExtentLine(line, lineEnd, &params->extents[params->count]);
      if (kind == LineKind::Extent) {
        // The count goes up before the range check, so a refused extent is already part of params
        // and its name is freed with the rest.
        const PlainDiskExtent &e = params->extents[params->count++];
        uint64_t extentEnd;
        // The end may equal kSectorLimit because it is exclusive: first sector 4294967295 with
        // count 1 ends at 4294967296 and passes, while count 2 is a bad range. A count of 0 passes
        // here and is limited later, when the file's size is known.
        if (!PlainAddU64(e.firstSector, e.sectorCount, &extentEnd) || extentEnd > kSectorLimit) {
          result = PLAINDISK_PARSE_BAD_RANGE;
        }
      }
    }
    // Repeated keywords are tolerated up to kMaxKeywordLines, counted over all keywords together
    // and not for each one.
    if (kind == LineKind::Keyword && ++keywords > kMaxKeywordLines) kind = LineKind::Invalid;
    if (kind == LineKind::Invalid) result = PLAINDISK_PARSE_INVALID;
    line = next;
  }
  // From here each test runs only while the result is still OK, so the first problem found is the
  // one reported: an empty descriptor, then the drive type, then the geometry, then the size.
  if (result == PLAINDISK_PARSE_OK && other == 0) result = PLAINDISK_PARSE_INVALID;
  if (result == PLAINDISK_PARSE_OK && !haveDriveType) result = PLAINDISK_PARSE_NO_DRIVETYPE;
  if (result == PLAINDISK_PARSE_OK && !(haveCylinders && haveHeads && haveSectors)) {
    result = PLAINDISK_PARSE_NO_GEOMETRY;
  }
  // A missing capacity, or one of 0, makes PlainDisk_Open multiply the geometry in 32 bits, so the
  // product must fit. The first product of two 32-bit values cannot overflow 64 bits; the second
  // can and is checked. 1024 cylinders, 16 heads and 63 sectors give 1032192.
  if (result == PLAINDISK_PARSE_OK && (!out->hasCapacity || out->capacity == 0)) {
    uint64_t chs;
    if (!PlainMulU64(uint64_t(out->cylinders) * out->heads, out->sectors, &chs) ||
        chs > UINT32_MAX) {
      result = PLAINDISK_PARSE_BAD_RANGE;
    }
  }
  if (result == PLAINDISK_PARSE_OK) {
    // Replaces the empty string NewParams was given with the word from the file. If the copy
    // fails, driveType is null, which the release below accepts.
    free(params->driveType);
    params->driveType = strdup(out->driveType);
    if (!params->driveType) result = PLAINDISK_PARSE_INVALID;
  }
  // Handing over params before the check lets one call release everything on failure. On success
  // the caller owns out->params and ends it with PlainDisk_FreeDescriptor; on failure out->params
  // is null.
  out->params = params;
  if (result != PLAINDISK_PARSE_OK) PlainDisk_FreeDescriptor(out);
  return result;
}

// Releases the params and clears the pointer, so a second call on the same descriptor does
// nothing. The descriptor structure itself belongs to the caller.
void PlainDisk_FreeDescriptor(PlainDiskDescriptor *descriptor) {
  if (!descriptor) return;
  PlainDisk_FreeParams(descriptor->params);
  descriptor->params = nullptr;
}

// Builds the text that PlainDisk_ParseDescriptor reads: the drive type, geometry and capacity,
// then one line per extent with the name always quoted so that blanks survive. Returns a malloc'd
// string the caller frees, or NULL if a name cannot be represented or the copy fails.
char *PlainDisk_FormatDescriptor(const PlainDiskDescriptor *d) {
  std::string text;
  char line[PLAINDISK_MAX_LINE + 64];
  snprintf(line, sizeof line, "DRIVETYPE %8s\n", d->driveType);
  text += line;
  snprintf(line, sizeof line, "CYLINDERS %6u\nHEADS     %6u\nSECTORS   %6u\nCAPACITY  %6u\n",
           d->cylinders, d->heads, d->sectors, d->capacity);
  text += line;
  const PlainDiskParams *p = d->params;
  uint32_t count = p ? std::min<uint32_t>(p->count, PLAINDISK_MAX_EXTENTS) : 0;
  for (uint32_t i = 0; i < count; i++) {
    const PlainDiskExtent &e = p->extents[i];
    // A name the reader cannot take back whole is refused rather than written.
    if (!e.file || !*e.file || strpbrk(e.file, "\"\n\r") || strlen(e.file) > PLAINDISK_MAX_LINE - 40) {
      return nullptr;
    }
    // With the longest numbers, everything on this line except the name takes 31 characters: the
    // access word, three spaces, two quotes and two ten-digit numbers. The 40 held back in the
    // name check therefore keep the line within PLAINDISK_MAX_LINE and within the buffer.
    snprintf(line, sizeof line, "%s \"%s\" %u %u\n", e.readOnly ? "RDONLY" : "ACCESS", e.file,
             e.firstSector, e.sectorCount);
    text += line;
  }
  return strdup(text.c_str());
}

void PlainDisk_FreeParams(PlainDiskParams *params) {
  if (!params) return;
  // Walks every slot and not just count of them, because the builders store a name in a slot
  // before they raise count; a failure between the two would otherwise leak it. Unused slots are
  // null from calloc, and free accepts that.
  for (int i = 0; i < PLAINDISK_MAX_EXTENTS; i++) {
    free(params->extents[i].file);
    free(params->extents[i].sourceDevice);
  }
  free(params->driveType);
  free(params);
}

// ---------------------------------------------------------------------------------------
// Nodes.

namespace {

// Null once PlainClose has released the state; the callbacks assume a node that is still open.
PlainDiskState *StateOf(DiskNode *node) { return static_cast<PlainDiskState *>(node->priv); }

// Opens a descriptor or an extent named by someone else. O_NONBLOCK keeps a FIFO with no
// writer from blocking us in open(); fstat then refuses anything but a regular file (or,
// for an extent, a block device: a host partition). The descriptor is returned in
// blocking mode. -1 on failure, with *why the reason for the user's message.
int PlainOpenFile(const char *path, int flags, bool allowDevice, struct stat *st,
                  const char **why) {
  int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = Msg_ErrnoText();
    return -1;
  }
  int fileFlags = 0;
  // Three calls share one failure path: the file's status, its current flags, and the flags
  // written back without O_NONBLOCK. The reason is taken before close, which could change errno.
  if (fstat(fd, st) != 0 || (fileFlags = fcntl(fd, F_GETFL)) < 0 ||
      fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) != 0) {
    *why = Msg_ErrnoText();
    close(fd);
    return -1;
  }
  if (!S_ISREG(st->st_mode) && !(allowDevice && S_ISBLK(st->st_mode))) {
    *why = allowDevice ? "not a regular file or block device" : "not a regular file";
    close(fd);
    return -1;
  }
  return fd;
}

// The first extent (in descriptor order) that covers sector, or NULL.
PlainDiskOpenExtent *FindExtent(PlainDiskState *s, uint32_t sector) {
  for (uint32_t i = 0; i < s->count; i++) {
    PlainDiskOpenExtent &e = s->extents[i];
    // The end is computed in 64 bits, since first sector plus count can reach 4294967296 and would
    // wrap to 0 in 32 bits. An extent with count 0 covers nothing, so callers that step from
    // extent to extent always move forward. Where extents overlap, the earlier line of the
    // descriptor wins.
    if (sector >= e.firstSector && uint64_t(sector) < uint64_t(e.firstSector) + e.sectorCount) {
      return &e;
    }
  }
  return nullptr;
}

// Releases whatever each counted slot holds, in whatever state it is: the lock goes first while
// the name is still there, then the descriptor if it was opened, then the name. Resetting the
// fields leaves no slot claiming a lock or an open file.
void CloseExtents(PlainDiskState *s) {
  for (uint32_t i = 0; i < s->count; i++) {
    PlainDiskOpenExtent &e = s->extents[i];
    Disk_UnlockFile(e.file, e.file, e.locked != PLAINDISK_EXTENT_UNLOCKED,
                    e.locked == PLAINDISK_EXTENT_READ_LOCKED);
    e.locked = PLAINDISK_EXTENT_UNLOCKED;
    if (e.opened) FileIO_Close(e.fd);
    e.opened = 0;
    e.fd = -1;
    free(e.file);
    e.file = nullptr;
  }
}

// The close callback, also used to abandon a node whose opening or creation failed partway.
// Extents are released while the node still exists, and the node itself is freed last, so neither
// the node nor its fileName may be used afterwards.
void PlainClose(DiskNode *node) {
  Disk_Unlock(node);
  PlainDiskState *s = StateOf(node);
  if (s) {
    CloseExtents(s);
    free(s);
  }
  node->priv = nullptr;
  Disk_FreeNode(node);
}

// Checks [first, *end) against the extents before a transfer. On refusal it lowers *end to the
// first sector that cannot be accessed. With extents covering 0-99 and 200-299, a request for 50
// to 250 steps to sector 100, finds no extent, sets *end to 100 and returns false. An empty range
// returns true.
bool PlainRangeCheck(DiskNode *node, uint32_t first, uint32_t *end, bool isWrite) {
  PlainDiskState *s = StateOf(node);
  uint32_t sector = first;
  while (sector < *end) {
    PlainDiskOpenExtent *e = FindExtent(s, sector);
    if (!e) {
      // The policy governs only the question. Whatever the user answers, and also once "Ignore
      // all" has silenced it, the range is cut and false returned.
      if (s->rangePolicy != PLAINDISK_RANGE_REFUSE) {
        int answer = Msg_Question(
            kContinueButtons, "msg.plaindisk.range_violation",
            "There is an attempt to access\n%u sector(s) starting at sector %u,\nwhich is "
            "outside of the disk %s.\n\nPress \"Continue\" to proceed.\nPress \"Ignore all\" "
            "to proceed with no further\nwarnings for this error.\n",
            *end - sector, sector, node->fileName);
        if (answer == kIgnoreAll) s->rangePolicy = PLAINDISK_RANGE_REFUSE;
      }
      *end = sector;
      return false;
    }
    uint64_t extentEnd = uint64_t(e->firstSector) + e->sectorCount;
    if (isWrite && !e->writable) {
      if (s->writeProtectPolicy != PLAINDISK_WRITEPROTECT_REFUSE) {
        // Counts only the sectors that lie in this read-only extent, as the request may run on
        // into others.
        uint32_t n = uint32_t(std::min<uint64_t>(*end, extentEnd) - sector);
        int answer = Msg_Question(
            kContinueButtons, "msg.plaindisk.write_protect",
            "There is an attempt to write\n%u sector(s) starting at sector %u,\nwhich is in a "
            "read only extent of the disk\n%s.\n\nPress \"Continue\" to proceed.\nPress "
            "\"Ignore all\" to proceed with no further\nwarnings for this error.\n",
            n, sector, node->fileName);
        if (answer == kIgnoreAll) s->writeProtectPolicy = PLAINDISK_WRITEPROTECT_REFUSE;
      }
      *end = sector;
      return false;
    }
    if (extentEnd >= *end) return true;
    // The cast loses nothing: extentEnd is below *end here, which is itself a 32-bit value.
    sector = uint32_t(extentEnd);
  }
  return true;
}

// Selects the direction in the code shared by PlainRead and PlainWrite.
enum class Op { Read, Write };

// One contiguous transfer inside one extent at a 64-bit byte offset of its file.
DiskResult ExtentTransfer(DiskNode *node, PlainDiskOpenExtent *e, uint32_t sector, Op op,
                          void *buffer, size_t bytes) {
  // The caller has made sure that sector lies in this extent, so the subtraction cannot go below
  // zero. Widening before the multiplication matters for sectors 8388608 and up, whose byte
  // offsets pass 4 GB.
  uint64_t offset = uint64_t(sector - e->firstSector) * DISK_SECTOR_SIZE;
  if (!e->opened || FileIO_Seek(e->fd, int64_t(offset), FILEIO_SEEK_BEGIN) != int64_t(offset)) {
    // An extent whose file could not be opened may stay in the list when the disk is not opened
    // for power-on. No system call has failed in that case, so errno is set for the message to
    // have a reason.
    if (!e->opened) errno = EBADF;
    Msg_Append("msg.plaindisk.seekFailed", "Failed to seek to block %d of disk %s: %s.\n",
               int(sector), node->fileName, Msg_ErrnoText());
    return DISK_SEEK_FAILED;
  }
  FileIOResult r = op == Op::Read ? FileIO_Read(e->fd, buffer, bytes, nullptr)
                                  : FileIO_Write(e->fd, buffer, bytes, nullptr);
  if (r == FILEIO_SUCCESS) return DISK_SUCCESS;
  const char *why = r == FILEIO_READ_ERROR_EOF ? "end of file" : Msg_ErrnoText();
  if (op == Op::Read) {
    Msg_Append("msg.plaindisk.readFailed", "Failed to read block %d of disk %s: %s.\n",
               int(sector), node->fileName, why);
    return DISK_READ_FAILED;
  }
  Msg_Append("msg.plaindisk.writeFailed", "Failed to write block %d of disk %s: %s.\n",
             int(sector), node->fileName, why);
  return DISK_WRITE_FAILED;
}

// Walks [first, first + count) piece by piece, one extent at a time. A sector no extent
// covers fails the transfer as a seek failure instead of touching any file.
DiskResult PlainTransfer(DiskNode *node, uint32_t first, uint32_t count, Op op, uint8_t *buffer) {
  // A request spanning extents is split. With extents covering 0-99 and 100-199, reading 20
  // sectors from 90 takes 10 sectors at byte 46080 of the first file, moves buffer on by 5120,
  // then takes 10 at byte 0 of the second. A later failure leaves the earlier pieces transferred.
  PlainDiskState *s = StateOf(node);
  uint64_t end = uint64_t(first) + count;
  if (end > kSectorLimit) end = kSectorLimit;
  // The counter is 64 bits wide so that a transfer ending at sector 4294967296 leaves the loop; in
  // 32 bits it would wrap to 0. Below end it always fits the 32-bit argument of FindExtent.
  for (uint64_t sector = first; sector < end;) {
    PlainDiskOpenExtent *e = FindExtent(s, uint32_t(sector));
    if (!e) {
      Msg_Append("msg.plaindisk.seekFailed", "Failed to seek to block %d of disk %s: %s.\n",
                 int(sector), node->fileName, "outside every extent");
      return DISK_SEEK_FAILED;
    }
    uint64_t pieceEnd = std::min<uint64_t>(end, uint64_t(e->firstSector) + e->sectorCount);
    size_t bytes = size_t(pieceEnd - sector) * DISK_SECTOR_SIZE;
    if (op == Op::Write && !e->writable) {
      Msg_Append("msg.plaindisk.writeProtected", "Failed to write block %d of disk %s: %s.\n",
                 int(sector), node->fileName, "read only extent");
      return DISK_READ_ONLY_EXTENT;
    }
    DiskResult r = ExtentTransfer(node, e, uint32_t(sector), op, buffer, bytes);
    if (r != DISK_SUCCESS) return r;
    buffer += bytes;
    sector = pieceEnd;
  }
  return DISK_SUCCESS;
}

DiskResult PlainRead(DiskNode *node, uint32_t first, uint32_t count, void *buffer) {
  return PlainTransfer(node, first, count, Op::Read, static_cast<uint8_t *>(buffer));
}

DiskResult PlainWrite(DiskNode *node, uint32_t first, uint32_t count, const void *buffer) {
  // The shared code takes a writable pointer for the sake of reads; with Op::Write the buffer is
  // only passed to FileIO_Write, so dropping const changes nothing for the caller.
  return PlainTransfer(node, first, count, Op::Write,
                       const_cast<uint8_t *>(static_cast<const uint8_t *>(buffer)));
}

// The iovecs are walked against the extents: each stretch of an iovec that falls in one
// extent is one transfer at its 64-bit file offset.
DiskResult PlainDiskRWv(DiskNode *node, DiskRWRequest *request, bool isWrite) {
  PlainDiskState *s = StateOf(node);
  // The position is kept in bytes because an iovec may end in the middle of a sector. Starting at
  // sector 10, a first iovec of 700 bytes moves it from 5120 to 5820, so the next iovec begins at
  // byte 188 of sector 11.
  uint64_t sectorByte = uint64_t(request->sector) * DISK_SECTOR_SIZE;
  uint64_t left = request->bytes;
  for (uint32_t i = 0; i < request->iovCount && left > 0; i++) {
    auto *base = static_cast<uint8_t *>(request->iov[i].iov_base);
    // The request's byte total caps the last iovec used, so a list longer than the request is not
    // transferred past it.
    uint64_t len = std::min<uint64_t>(request->iov[i].iov_len, left);
    while (len > 0) {
      uint64_t sector = sectorByte / DISK_SECTOR_SIZE;
      uint32_t within = uint32_t(sectorByte % DISK_SECTOR_SIZE);
      // The test comes before the cast: sector 4294967296 would otherwise become 0 and reach the
      // first extent's data.
      PlainDiskOpenExtent *e = sector <= UINT32_MAX ? FindExtent(s, uint32_t(sector)) : nullptr;
      if (!e) {
        Msg_Append("msg.plaindisk.seekFailed", "Failed to seek to block %d of disk %s: %s.\n",
                   int(sector), node->fileName, "outside every extent");
        Log_Warning("PlainDiskRWv: Failed to seek to block %d of disk %s: %s.\n", int(sector),
                    node->fileName, "outside every extent");
        return DISK_SEEK_FAILED;
      }
      // node->write doubles as the flag for a writeable disk, as PlainDisk_Open sets it only with
      // DISK_OPEN_WRITEABLE. The test is needed here because this callback serves both directions
      // and is installed on read-only disks as well.
      if (isWrite && (!e->writable || !node->write)) {
        // A read-only extent, or a disk not opened writeable: nothing reaches the file.
        Msg_Append("msg.plaindisk.readFailed", "Failed to %s block %d of disk %s: %s.\n",
                   "write", int(sector), node->fileName, "read only extent");
        Log_Warning("PlainDiskRWv: Failed to %s block %d of disk %s: %s.\n", "write",
                    int(sector), node->fileName, "read only extent");
        return DISK_READ_FAILED;
      }
      uint64_t extentEndByte = (uint64_t(e->firstSector) + e->sectorCount) * DISK_SECTOR_SIZE;
      // Stops at whichever comes first, the end of the iovec or the end of the extent. It is at
      // least 1, as the extent covers the current sector, so the inner loop always advances. The
      // rest of a split iovec goes to the next extent's file.
      uint64_t n = std::min<uint64_t>(len, extentEndByte - sectorByte);
      uint64_t offset = (sector - e->firstSector) * DISK_SECTOR_SIZE + within;
      bool ok = e->opened && FileIO_Seek(e->fd, int64_t(offset), FILEIO_SEEK_BEGIN) == int64_t(offset);
      if (!ok) {
        if (!e->opened) errno = EBADF;
        Msg_Append("msg.plaindisk.seekFailed", "Failed to seek to block %d of disk %s: %s.\n",
                   int(sector), node->fileName, Msg_ErrnoText());
        Log_Warning("PlainDiskRWv: Failed to seek to block %d of disk %s: %s.\n", int(sector),
                    node->fileName, Msg_ErrnoText());
        return DISK_SEEK_FAILED;
      }
      FileIOResult r = isWrite ? FileIO_Write(e->fd, base, size_t(n), nullptr)
                               : FileIO_Read(e->fd, base, size_t(n), nullptr);
      if (r != FILEIO_SUCCESS) {
        const char *verb = isWrite ? "write" : "read";
        const char *why = r == FILEIO_READ_ERROR_EOF ? "end of file" : Msg_ErrnoText();
        Msg_Append("msg.plaindisk.readFailed", "Failed to %s block %d of disk %s: %s.\n", verb,
                   int(sector), node->fileName, why);
        Log_Warning("PlainDiskRWv: Failed to %s block %d of disk %s: %s.\n", verb, int(sector),
                    node->fileName, why);
        return DISK_READ_FAILED;
      }
      base += n;
      len -= n;
      left -= n;
      sectorByte += n;
    }
  }
  return DISK_SUCCESS;
}

// Fills info with copies that the caller releases with Disk_FreeInfo. Clearing it first lets the
// failure paths call Disk_FreeInfo with some strings not yet made.
bool PlainGetInfo(DiskNode *node, DiskInfo *info) {
  PlainDiskState *s = StateOf(node);
  *info = DiskInfo{};
  info->fileName = strdup(node->fileName);
  info->capacity = node->capacity;
  info->cylinders = node->cylinders;
  info->heads = node->heads;
  info->sectors = node->sectorsPerTrack;
  info->generation = 0;
  info->attr0 = node->attr0;
  info->isRoot = 1;
  // Starts as read-only and is cleared by the first writable extent, so a disk mixing both kinds
  // reports itself as writable.
  info->readOnly = 1;
  info->kind = DISK_KIND_PLAIN;
  info->plain.extentCount = s->count;
  for (uint32_t i = 0; i < s->count; i++) {
    const PlainDiskOpenExtent &e = s->extents[i];
    if (e.writable) info->readOnly = 0;
    DiskInfoExtent &out = info->plain.extents[i];
    out.file = strdup(e.file);
    out.firstSector = e.firstSector;
    out.sectorCount = e.sectorCount;
    struct stat st;
    // An extent that is not open is looked up by name instead. UINT32_MAX stands for an allocation
    // that is unknown or too large for the field; it is not an error of the call.
    bool known = e.opened ? fstat(e.fd, &st) == 0 : stat(e.file, &st) == 0;
    out.allocatedSectors =
        known && uint64_t(st.st_blocks) < UINT32_MAX ? uint32_t(st.st_blocks) : UINT32_MAX;
    if (!out.file) {
      Disk_FreeInfo(info);
      return false;
    }
  }
  info->driveType = strdup(s->driveType);
  // The two single strings are checked together at the end, since nothing in between reads them.
  if (!info->fileName || !info->driveType) {
    Disk_FreeInfo(info);
    return false;
  }
  return true;
}

// The real directory a file name lies in (the name itself need not exist); "" when it
// cannot be resolved.
std::string PlainRealDirectory(const std::string &name) {
  size_t slash = name.rfind('/');
  // Three cases: "disk.dat" lies in ".", "/disk.dat" in "/", and "/vm/a/disk.dat" in "/vm/a". The
  // root needs its own case because cutting at slash 0 would leave an empty name.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  char resolved[PATH_MAX];
  return realpath(dir.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Why an extent is not this disk's to remove, or NULL when it is: only a writable extent
// (a read-only one may be a base image other disks share), a regular file named as it is
// (a link may point at anything of anyone), lying in the descriptor's directory or below
// it (a descriptor may name any file of the user).
const char *PlainExtentNotOwned(const PlainDiskOpenExtent &e, const std::string &descriptorDir) {
  // The order of the tests matters: lstat looks at the name itself and does not follow a link, so
  // a symbolic link is refused as not a regular file before its directory is considered.
  if (!e.writable) return "a read-only extent";
  struct stat st;
  if (lstat(e.file, &st) != 0) return nullptr;  // gone: the removal reports it
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  std::string dir = PlainRealDirectory(e.file);
  if (descriptorDir.empty() || dir.empty()) return "its directory cannot be resolved";
  // A matching prefix is not enough: with the descriptor in "/vm", the directory "/vm2" starts
  // with the same letters, but the character after the prefix is '2' and not '/', so it is
  // outside. "/" already ends in the separator and is handled apart.
  bool inside = dir == descriptorDir ||
                (dir.compare(0, descriptorDir.size(), descriptorDir) == 0 &&
                 (descriptorDir == "/" || dir[descriptorDir.size()] == '/'));
  return inside ? nullptr : "outside the descriptor's directory";
}

bool PlainUnlink(DiskNode *node) {
  PlainDiskState *s = StateOf(node);
  // Everything needed for the removal is copied into strings first, because PlainClose below frees
  // the extent names, the state and the node. The node is gone after this call whether or not the
  // removal succeeds.
  std::string descriptor = node->fileName;
  std::string descriptorDir = PlainRealDirectory(descriptor);
  std::vector<std::string> files;
  for (uint32_t i = 0; i < s->count; i++) {
    const PlainDiskOpenExtent &e = s->extents[i];
    if (const char *why = PlainExtentNotOwned(e, descriptorDir)) {
      Log_Message("PLAINDISK: %s kept when %s is removed: %s\n", e.file, descriptor.c_str(), why);
      continue;
    }
    // Two extents may share one file.
    if (std::find(files.begin(), files.end(), e.file) == files.end()) files.push_back(e.file);
  }
  // Closing before unlinking gives up the locks and descriptors while the files still have their
  // names.
  PlainClose(node);
  bool ok = true;
  // The descriptor goes last, after the extents it names. A failed removal adds its message and
  // the loop goes on, so the result is false if any file could not be removed, though the others
  // are gone.
  files.push_back(descriptor);
  for (const std::string &f : files) {
    if (File_Unlink(f.c_str()) != 0) {
      Msg_Append("msg.plaindisk.unlinkFailed", "Failed to remove %s for the file system.\n",
                 f.c_str());
      ok = false;
    }
  }
  return ok;
}

// A node with its state; the slots are filled by the caller.
DiskNode *NewPlainNode(const char *path, DiskSharedState *shared, const char *driveType) {
  // The new state is attached to the node, and PlainClose frees it. write and rwv are left to the
  // callers: PlainDisk_Open installs rwv and, if asked, write, while PlainDisk_Create installs
  // only write.
  auto *s = static_cast<PlainDiskState *>(calloc(1, sizeof(PlainDiskState)));
  if (!s) return nullptr;
  // calloc leaves 0 here, which is a valid descriptor number; -1 marks a slot with no open file.
  for (auto &e : s->extents) e.fd = -1;
  snprintf(s->driveType, sizeof s->driveType, "%s", driveType ? driveType : "");
  DiskNode *node = Disk_AllocNode(path, DISK_SECTOR_SIZE, shared);
  node->kind = DISK_KIND_PLAIN;
  node->priv = s;
  node->rangeCheck = PlainRangeCheck;
  node->read = PlainRead;
  node->close = PlainClose;
  node->unlink = PlainUnlink;
  node->getInfo = PlainGetInfo;
  node->lock = Disk_Lock;
  return node;
}

// Reads the whole descriptor: at most the size it had when opened (a file that keeps
// growing is not followed), refusing files too large to be one.
bool ReadDescriptorFile(const char *path, std::string *text, const char **why) {
  struct stat st;
  int fd = PlainOpenFile(path, O_RDONLY, false, &st, why);
  if (fd < 0) return false;
  text->clear();
  // One byte more than a descriptor may hold is enough for the parser to refuse it.
  uint64_t want = std::min<uint64_t>(uint64_t(st.st_size), kMaxDescriptorBytes + 1);
  text->resize(size_t(want));
  size_t got = 0;
  FileIOResult r = FileIO_Read(fd, text->data(), text->size(), &got);
  // errno is saved because FileIO_Close may overwrite it before the message text is made.
  int err = errno;
  FileIO_Close(fd);
  // Only a real read error fails. Reaching the end early is accepted, and got then gives the true
  // length.
  if (r == FILEIO_ERROR) {
    *why = Msg_ErrnoToText(err);
    return false;
  }
  text->resize(got);  // a file that shrank meanwhile gives what it still had
  return true;
}

}  // namespace

// Three results: an open node; nullptr when the text is not a valid plain descriptor; and
// DISK_NODE_FAILED when the file cannot be read or the descriptor was recognised but cannot be
// used. Callers must test for both failure values. The parser frees its own params on failure, so
// these early returns release nothing.
DiskNode *PlainDisk_Open(const char *path, uint32_t flags, DiskMode, DiskSharedState *shared) {
  std::string text;
  const char *why = "";
  if (!ReadDescriptorFile(path, &text, &why)) {
    Msg_Append("msg.plaindisk.openFailed", "Can't open %s for reading: %s.\n", path, why);
    return DISK_NODE_FAILED;
  }
  PlainDiskDescriptor d;
  switch (PlainDisk_ParseDescriptor(text.data(), text.size(), &d)) {
    case PLAINDISK_PARSE_OK:
      break;
    case PLAINDISK_PARSE_INVALID:
      Msg_Append("msg.plaindisk.wrongtype", "Failed to open %s: Invalid format.\n", path);
      return nullptr;
    case PLAINDISK_PARSE_TOO_MANY:
      Msg_Append("msg.plaindisk.tooManyExtents",
                 "Failed to open %s: Too many extents.\nA plain disk has a maximum of %d "
                 "extents.\n",
                 path, PLAINDISK_MAX_EXTENTS);
      return DISK_NODE_FAILED;
    case PLAINDISK_PARSE_NO_DRIVETYPE:
      Msg_Append("msg.plaindisk.noDriveType", "Failed to find DRIVETYPE key in %s.\n", path);
      return DISK_NODE_FAILED;
    case PLAINDISK_PARSE_NO_GEOMETRY:
      Msg_Append("msg.plaindisk.noGeometry",
                 "Failed to open %s: Disk geometry not specified.\nThe number of cylinders, "
                 "sectors, and heads must all\nbe specified in the plain disk file.\n",
                 path);
      return DISK_NODE_FAILED;
    case PLAINDISK_PARSE_BAD_RANGE:
      Msg_Append("msg.plaindisk.badRange",
                 "Failed to open %s: An extent or the geometry lies beyond the last sector "
                 "a disk can address.\n",
                 path);
      return DISK_NODE_FAILED;
  }
  bool poweron = (flags & DISK_OPEN_POWERON) != 0;
  if (!d.hasCapacity) Log_Message("PlainDisk %s does not have capacity info.\n", path);
  DiskNode *node = NewPlainNode(path, shared, d.driveType);
  if (!node) {
    PlainDisk_FreeDescriptor(&d);
    Msg_Append("msg.plaindisk.info_alloc", "Unable to allocate info structure.\n");
    return DISK_NODE_FAILED;
  }
  node->cylinders = d.cylinders;
  node->heads = d.heads;
  node->sectorsPerTrack = d.sectors;
  // The product is used only when the capacity is missing or 0, the very case in which the parser
  // has verified that it fits 32 bits. All three factors are at least 1, so no partial product
  // exceeds the total.
  node->capacity = d.capacity ? d.capacity : d.cylinders * d.heads * d.sectors;  // checked
  node->rwv = PlainDiskRWv;
  if (flags & DISK_OPEN_WRITEABLE) node->write = PlainWrite;
  if (poweron) {
    Log_Message("DISK: ROOT PlainDisk %s (%u/%u/%u)\n", path, d.cylinders, d.heads, d.sectors);
  }
  bool osync = (flags & DISK_OPEN_OSYNC) != 0;
  PlainDiskState *s = StateOf(node);
  bool failed = false;
  for (uint32_t i = 0; i < d.params->count && !failed; i++) {
    PlainDiskExtent &src = d.params->extents[i];
    PlainDiskOpenExtent &e = s->extents[i];
    // The name moves from the description to the slot. Clearing src.file keeps
    // PlainDisk_FreeDescriptor from freeing a string the node now owns.
    e.file = src.file;
    src.file = nullptr;
    e.firstSector = src.firstSector;
    e.sectorCount = src.sectorCount;
    e.writable = !src.readOnly;
    // Raised before anything can fail, so that PlainClose reaches this slot and releases its name,
    // descriptor and lock.
    s->count = i + 1;
    int access = e.writable ? O_RDWR : O_RDONLY;
    if (osync && e.writable) {
      Log_Message("PLAINDISK: Opening Disks with O_SYNC\n");
      access |= O_SYNC;
    }
    struct stat st;
    const char *why = "";
    e.fd = PlainOpenFile(e.file, access, true, &st, &why);
    if (e.fd < 0) {
      // Only a power-on open insists on every extent. Otherwise the slot stays with opened at 0:
      // the disk can still be described, and a transfer that reaches the extent fails. If the
      // descriptor gave it no count, it covers no sector at all.
      if (poweron) {
        if (e.writable) {
          Msg_Append("msg.plaindisk.openFailedWrite", "Can't open %s for writing: %s.\n", e.file,
                     why);
        } else {
          Msg_Append("msg.plaindisk.openFailedRead", "Can't open %s for reading: %s.\n", e.file,
                     why);
        }
        failed = true;
      }
      continue;
    }
    e.opened = 1;
    // Seeking to the end gives the size of a block device as well, for which st_size would be 0. A
    // failed seek returns a negative value and is caught by the same test.
    int64_t size = FileIO_Seek(e.fd, 0, FILEIO_SEEK_END);
    if (size < int64_t(DISK_SECTOR_SIZE)) {
      Msg_Append("msg.plaindisk.shortextent", "Extent '%s' has less than one sector.\n", e.file);
      failed = true;
      continue;
    }
    if (e.sectorCount == 0) {
      // The whole file, as far as a sector number can reach from the first sector.
      uint64_t whole = uint64_t(size) / DISK_SECTOR_SIZE;
      // The file's sectors are limited twice: to what remains before sector 4294967296, and to
      // what the 32-bit field holds, which matters when firstSector is 0. A 1 MB file gives 2048
      // sectors; the same file at first sector 4294967295 gives 1.
      e.sectorCount = uint32_t(std::min<uint64_t>({whole, kSectorLimit - e.firstSector, UINT32_MAX}));
    }
    if (poweron) {
      // Locks are taken only for power-on, as a read lock on read-only extents and a write lock on
      // the others. A result that is neither failed nor locked lets the open go on, with the slot
      // marked unlocked so that closing has no lock to give back.
      int answer = Disk_LockFile(e.file, e.file, !e.writable);
      if (answer == DISK_LOCK_FAILED) {
        failed = true;
        continue;
      }
      e.locked = answer != DISK_LOCK_LOCKED ? PLAINDISK_EXTENT_UNLOCKED
                 : e.writable                 ? PLAINDISK_EXTENT_WRITE_LOCKED
                                              : PLAINDISK_EXTENT_READ_LOCKED;
      Log_Message("DISK: %s extent %u (%s) %s, numSecs = %u\n",
                  e.writable ? "Read/write" : "Read only", i, e.file,
                  e.locked ? "locked" : "not locked", e.sectorCount);
    }
  }
  // Done before looking at failed, so both outcomes release the description. The names already
  // moved to the slots are not affected.
  PlainDisk_FreeDescriptor(&d);
  if (failed) {
    PlainClose(node);
    return DISK_NODE_FAILED;
  }
  return node;
}

// ---------------------------------------------------------------------------------------
// Creation.

namespace {

// What PlainDisk_Create must wind up after the extents, whether they succeeded or not: the
// descriptor file to close, and a progress display to end if one was shown.
struct CreateRun {
  DiskNode *node;
  int descriptorFd = -1;
  bool progressShown = false;
};

uint32_t Low(uint64_t v) { return uint32_t(v); }
uint32_t High(uint64_t v) { return uint32_t(v >> 32); }

// A seek counts as done only when the resulting position is the requested one, so both an error
// and a different position give false.
bool SeekTo(int fd, uint64_t offset) {
  return FileIO_Seek(fd, int64_t(offset), FILEIO_SEEK_BEGIN) == int64_t(offset);
}

// Opens the extent's file as creation asks; FALSE with a message pending. A file that
// creation writes is write-locked first, so that the extent of a running virtual machine
// is neither emptied nor overwritten: its lock refuses the creation before anything is
// asked or truncated.
bool OpenExtentForCreate(const PlainDiskExtent &x, PlainDiskOpenExtent *e) {
  // Read-only describes the finished disk and not the creation: an extent that is to be allocated,
  // created or copied into must be opened for writing first. The filler extents of
  // PlainDisk_FillGaps are such a case, read-only with all three set.
  bool readOnly = x.readOnly && !x.allocate && !x.create && !x.copyFromDevice;
  int access = readOnly ? FILEIO_OPEN_ACCESS_READ
                        : FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
  if (!readOnly) {
    int answer = Disk_LockFile(x.file, x.file, false);
    if (answer == DISK_LOCK_FAILED) return false;
    // Recorded at once in the slot, which the caller has already counted, so a later failure here
    // still gives the lock back through PlainClose.
    if (answer == DISK_LOCK_LOCKED) e->locked = PLAINDISK_EXTENT_WRITE_LOCKED;
  }
  FileIOResult r;
  if (x.create) {
    // The first attempt refuses an existing file instead of emptying it. Only after the user
    // agrees is it opened again with FILEIO_OPEN_EMPTY; any other answer ends the creation with
    // the file's contents unchanged.
    r = FileIO_Open(&e->fd, x.file, access, FILEIO_OPEN_CREATE_SAFE);
    if (r == FILEIO_OPEN_ERROR_EXIST) {
      if (Msg_Question(kYesNo, "msg.plaindisk.fileExists", "%s exists, overwrite it?\n", x.file) !=
          kYes) {
        Msg_Append("msg.plaindisk.create_cancelled", "Disk create cancelled.\n");
        return false;
      }
      r = FileIO_Open(&e->fd, x.file, access, FILEIO_OPEN_EMPTY);
    }
  } else {
    // An existing extent is named by the user and may be anything: the same check as at
    // open, so that a FIFO does not block us.
    struct stat st;
    const char *why = "";
    e->fd = PlainOpenFile(x.file, readOnly ? O_RDONLY : O_RDWR, true, &st, &why);
    if (e->fd < 0) {
      Msg_Append("msg.plaindisk.create_extent", "Unable to open or create extent %s: %s.\n",
                 x.file, why);
      return false;
    }
    r = FILEIO_SUCCESS;
  }
  if (r != FILEIO_SUCCESS) {
    e->fd = -1;
    Msg_Append("msg.plaindisk.create_extent", "Unable to open or create extent %s: %s.\n", x.file,
               FileIO_MsgError(r));
    return false;
  }
  // Set only on success, which tells CloseExtents that there is a descriptor to close.
  e->opened = 1;
  return true;
}

// An existing file or device must already hold every sector of the extent.
bool CheckExistingExtent(const PlainDiskExtent &x, int fd) {
  // Reads the very last byte of the extent: for 100 sectors that is offset 51199. The read is what
  // proves the length, because seeking past the end of a regular file succeeds. With a count of 0
  // there is no last byte, and only the seek to the start is tried.
  if (x.sectorCount > 0) {
    uint64_t last = uint64_t(x.sectorCount) * DISK_SECTOR_SIZE - 1;
    uint8_t byte;
    if (!SeekTo(fd, last)) {
      Msg_Append("msg.plaindisk.seek_failed1", "Unable to seek to end of %s: %s.\n", x.file,
                 Msg_ErrnoText());
      return false;
    }
    FileIOResult r = FileIO_Read(fd, &byte, 1, nullptr);
    if (r != FILEIO_SUCCESS) {
      Msg_Append("msg.plaindisk.seek_failed2", "Unable to seek to end of %s: %s.\n", x.file,
                 r == FILEIO_READ_ERROR_EOF ? "file too short" : Msg_ErrnoText());
      return false;
    }
  }
  if (!SeekTo(fd, 0)) {
    Msg_Append("msg.plaindisk.seek_failed3", "Unable to seek to beginning of %s: %s.\n", x.file,
               Msg_ErrnoText());
    return false;
  }
  return true;
}

// Progress at every sector index whose low 8 bits are 128; FALSE when the user cancels.
bool AllocProgress(CreateRun *run, const PlainDiskExtent &x, uint64_t sector) {
  // That is sector 128, 384, 640 and so on, every second step when zeros are written 128 sectors
  // at a time. An extent of 128 sectors or fewer shows no progress.
  if ((sector & 0xFF) != 128) return true;
  // The product is formed in 64 bits, where a 32-bit sector number times 100 cannot overflow.
  // Sector 384 of 1024 gives 37. The count is not 0, since the caller's loop runs only below it.
  int percent = int(sector * 100 / x.sectorCount);
  run->progressShown = true;
  if (Msg_Progress(percent, true, "msg.plaindisk.create_status", "Allocating extent %s.",
                   x.file) != 0) {
    Msg_Append("msg.plaindisk.create_cancelled", "Disk create cancelled.\n");
    return false;
  }
  return true;
}

// Every block of the extent is touched so the file system allocates it; where the file
// ends, zeros are written up to the next multiple of 128 sectors (capped at the extent).
bool AllocateExtent(CreateRun *run, const PlainDiskExtent &x, int fd) {
  static const std::vector<uint8_t> zeros(size_t(kAllocStepSectors) * DISK_SECTOR_SIZE, 0);
  // Data already in the file is visited one sector at a time; the step grows only once the end of
  // the file has been met. A new extent of 300 sectors is written as 128, 128 and 44 sectors, at
  // sectors 0, 128 and 256.
  uint64_t step = 1;
  for (uint64_t sector = 0; sector < x.sectorCount; sector += step) {
    if (!AllocProgress(run, x, sector)) return false;
    uint64_t offset = sector * DISK_SECTOR_SIZE;
    if (!SeekTo(fd, offset)) {
      Msg_Append("msg.plaindisk.seek_failed4", "Unable to seek to offset 0x%x%x in %s: %s.\n",
                 Low(offset), High(offset), x.file, Msg_ErrnoText());
      return false;
    }
    uint8_t byte = 0;
    FileIOResult r = FileIO_Read(fd, &byte, 1, nullptr);
    if (r == FILEIO_READ_ERROR_EOF) {
      // Rounds up to the next multiple of 128, so the first write after existing data realigns: a
      // file ending after sector 4 gets 123 sectors from sector 5 to 127, and the following steps
      // start on multiples of 128. The zeros buffer holds 128 sectors, the most a step can be.
      uint64_t next = (sector / kAllocStepSectors + 1) * kAllocStepSectors;
      next = std::min<uint64_t>(next, x.sectorCount);
      step = next - sector;
      // The position is set again before every access, because each read or write moves it.
      if (!SeekTo(fd, offset)) {
        Msg_Append("msg.plaindisk.seek_failed5", "Unable to seek to offset 0x%x%x in %s: %s.\n",
                   Low(offset), High(offset), x.file, Msg_ErrnoText());
        return false;
      }
      if (FileIO_Write(fd, zeros.data(), size_t(step) * DISK_SECTOR_SIZE, nullptr) !=
          FILEIO_SUCCESS) {
        Msg_Append("msg.plaindisk.write_failed1", "Unable to write block at offset 0x%x%x\nin file %s: %s.\n",
                   Low(offset), High(offset), x.file, Msg_ErrnoText());
        return false;
      }
      // Reads the first byte back, so the write below returns what the file now holds and the new
      // block is known to be readable.
      if (!SeekTo(fd, offset) || FileIO_Read(fd, &byte, 1, nullptr) != FILEIO_SUCCESS) {
        Msg_Append("msg.plaindisk.read_failed1", "Unable to read byte at offset 0x%x%x\nin file %s: %s.\n",
                   Low(offset), High(offset), x.file, Msg_ErrnoText());
        return false;
      }
    } else if (r != FILEIO_SUCCESS) {
      Msg_Append("msg.plaindisk.read_failed1", "Unable to read byte at offset 0x%x%x\nin file %s: %s.\n",
                 Low(offset), High(offset), x.file, Msg_ErrnoText());
      return false;
    }
    if (!SeekTo(fd, offset)) {
      Msg_Append("msg.plaindisk.seek_failed6", "Unable to seek to offset 0x%x%x in %s: %s.\n",
                 Low(offset), High(offset), x.file, Msg_ErrnoText());
      return false;
    }
    // Puts back the same byte that was read, so existing contents survive while the write makes
    // the file system allocate a block that was a hole.
    if (FileIO_Write(fd, &byte, 1, nullptr) != FILEIO_SUCCESS) {
      Msg_Append("msg.plaindisk.write_failed2", "Unable to write block at offset 0x%x%x\nin file %s: %s.\n",
                 Low(offset), High(offset), x.file, Msg_ErrnoText());
      return false;
    }
  }
  return true;
}

// Device sector first + i goes to file sector i.
bool CopyFromDevice(const PlainDiskExtent &x, int fd) {
  int dev;
  FileIOResult r = FileIO_Open(&dev, x.sourceDevice ? x.sourceDevice : "", FILEIO_OPEN_ACCESS_READ,
                               FILEIO_OPEN);
  if (r != FILEIO_SUCCESS) {
    Msg_Append("msg.plaindisk.dev_open", "Unable to open device %s: %s.\n",
               x.sourceDevice ? x.sourceDevice : "", FileIO_MsgError(r));
    return false;
  }
  uint8_t sector[DISK_SECTOR_SIZE];
  bool ok = true;
  for (uint64_t i = 0; i < x.sectorCount && ok; i++) {
    // Both offsets are computed in 64 bits. The device side counts from the start of the whole
    // device and the file side from the start of the extent: for an extent at sector 63, the
    // device is read from byte 32256 and the file written from byte 0.
    uint64_t from = (uint64_t(x.firstSector) + i) * DISK_SECTOR_SIZE;
    uint64_t to = i * DISK_SECTOR_SIZE;
    if (!SeekTo(dev, from)) {
      Msg_Append("msg.plaindisk.seek_failed7", "Unable to seek to offset 0x%x%x in %s: %s.\n",
                 Low(from), High(from), x.sourceDevice, Msg_ErrnoText());
      ok = false;
    } else if (!SeekTo(fd, to)) {
      Msg_Append("msg.plaindisk.seek_failed8", "Unable to seek to offset 0x%x%x in %s: %s.\n",
                 Low(to), High(to), x.file, Msg_ErrnoText());
      ok = false;
    } else if ((r = FileIO_Read(dev, sector, sizeof sector, nullptr)) != FILEIO_SUCCESS) {
      // The first failing step leaves its message and clears ok, which ends the loop; the device
      // is closed on that path as well.
      Msg_Append("msg.plaindisk.read_failed2", "Unable to read block at offset 0x%x%x\nin file %s: %s.\n",
                 Low(from), High(from), x.sourceDevice,
                 r == FILEIO_READ_ERROR_EOF ? "end of file" : Msg_ErrnoText());
      ok = false;
    } else if (FileIO_Write(fd, sector, sizeof sector, nullptr) != FILEIO_SUCCESS) {
      Msg_Append("msg.plaindisk.write_failed3", "Unable to write block at offset 0x%x%x\nin file %s: %s.\n",
                 Low(to), High(to), x.file, Msg_ErrnoText());
      ok = false;
    }
  }
  FileIO_Close(dev);
  return ok;
}

// Makes the descriptor file: write-locked first (the descriptor of a running virtual
// machine is never replaced), asked about when one exists, then created anew with
// O_EXCL|O_NOFOLLOW, so that a link planted at the name is removed rather than written
// through. FALSE with a message pending.
bool CreateDescriptorFile(DiskNode *node, const char *path, int *fd) {
  int answer = Disk_LockFile(path, path, false);
  if (answer == DISK_LOCK_FAILED) return false;
  if (answer == DISK_LOCK_LOCKED) {
    // Noted on the node right away, so that PlainClose finds the lock recorded if a later step
    // fails.
    node->locked = 1;
    node->writeLocked = 1;
  }
  // O_EXCL makes the open fail if anything has the name, a symbolic link included. Mode 0600 gives
  // access to the owner alone.
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  *fd = open(path, kFlags, 0600);
  if (*fd < 0 && errno == EEXIST) {
    if (Msg_Question(kYesNo, "msg.plaindisk.fileExists", "%s exists, overwrite it?\n", path) !=
        kYes) {
      Msg_Append("msg.plaindisk.create_cancelled", "Disk create cancelled.\n");
      return false;
    }
    // A file that vanished while the question was on screen is as good as removed, so ENOENT is
    // accepted. The second open uses the same flags, so a name taken again in between makes the
    // creation fail instead of being overwritten.
    if (unlink(path) != 0 && errno != ENOENT) {
      Msg_Append("msg.plaindisk.create", "Unable to create file %s: %s.\n", path, Msg_ErrnoText());
      return false;
    }
    *fd = open(path, kFlags, 0600);
  }
  if (*fd < 0) {
    Msg_Append("msg.plaindisk.create", "Unable to create file %s: %s.\n", path, Msg_ErrnoText());
    return false;
  }
  return true;
}

}  // namespace

// Looks up the first extent covering the sector, in the same order as FindExtent, and answers from
// its flags: a created extent that is not copied from a device gives true, an existing or copied
// one false. A sector no extent covers gives true, and a missing description false.
bool PlainDisk_NewSectorIsZero(const PlainDiskParams *params, uint32_t sector) {
  if (!params) return false;
  uint32_t n = std::min<uint32_t>(params->count, PLAINDISK_MAX_EXTENTS);
  for (uint32_t i = 0; i < n; i++) {
    const PlainDiskExtent &x = params->extents[i];
    if (sector < x.firstSector || uint64_t(sector) >= uint64_t(x.firstSector) + x.sectorCount) {
      continue;
    }
    return x.create && !x.copyFromDevice;
  }
  return true;
}

DiskNode *PlainDisk_Create(const char *path, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                           uint32_t capacity, const PlainDiskParams *params,
                           DiskSharedState *shared) {
  // The description may have come from another process in its flat form.
  if (!params || params->count > PLAINDISK_MAX_EXTENTS) {
    Msg_Append("msg.plaindisk.create", "Unable to create file %s: %s.\n", path,
               "the description holds more than 16 extents");
    return DISK_NODE_FAILED;
  }
  DiskNode *node = NewPlainNode(path, shared, params->driveType);
  if (!node) {
    Msg_Append("msg.plaindisk.info_alloc", "Unable to allocate info structure.\n");
    return DISK_NODE_FAILED;
  }
  node->cylinders = cylinders;
  node->heads = heads;
  node->sectorsPerTrack = sectors;
  node->capacity = capacity;
  node->write = PlainWrite;
  PlainDiskDescriptor d = {};
  d.cylinders = cylinders;
  d.heads = heads;
  d.sectors = sectors;
  d.capacity = capacity;
  d.hasCapacity = true;
  // The drive type is cut to the size of the field, as it also is in the node's state.
  snprintf(d.driveType, sizeof d.driveType, "%s", params->driveType ? params->driveType : "");
  // The descriptor only borrows the caller's params, and formatting only reads them. That is why d
  // is not passed to PlainDisk_FreeDescriptor, which would free them.
  d.params = const_cast<PlainDiskParams *>(params);
  // The text is made before any file is touched, so a name that cannot be written in a descriptor
  // fails the creation with nothing on disk changed. It also guarantees that every x.file below is
  // non-null.
  char *text = PlainDisk_FormatDescriptor(&d);
  CreateRun run{node};
  bool ok = true;
  if (!text) {
    Msg_Append("msg.plaindisk.create", "Unable to create file %s: %s.\n", path,
               "an extent name holds a quote or a line break");
    ok = false;
  }
  if (ok) ok = CreateDescriptorFile(node, path, &run.descriptorFd);
  // The descriptor is written before the extents are prepared. If a later extent fails, the files
  // already made remain on disk, since PlainClose releases locks and descriptors but removes
  // nothing.
  if (ok && FileIO_Write(run.descriptorFd, text, strlen(text), nullptr) != FILEIO_SUCCESS) {
    Msg_Append("msg.plaindisk.create", "Unable to create file %s: %s.\n", path, Msg_ErrnoText());
    ok = false;
  }
  free(text);
  PlainDiskState *s = StateOf(node);
  for (uint32_t i = 0; ok && i < params->count; i++) {
    const PlainDiskExtent &x = params->extents[i];
    PlainDiskOpenExtent &e = s->extents[i];
    // Counted before the slot is filled, as in PlainDisk_Open, so that a failure partway still
    // releases this extent.
    s->count = i + 1;
    e.file = strdup(x.file);
    e.firstSector = x.firstSector;
    e.sectorCount = x.sectorCount;
    e.writable = !x.readOnly;
    if (!e.file) PANIC_PANIC(kTag);
    ok = OpenExtentForCreate(x, &e);
    if (!ok) break;
    // Extents that are not allocated must already be long enough. Allocated ones are filled with
    // zeros unless a device copy follows, as the copy writes every sector itself and filling first
    // would write them twice.
    if (!x.allocate) {
      ok = CheckExistingExtent(x, e.fd);
    } else if (!x.copyFromDevice) {
      ok = AllocateExtent(&run, x, e.fd);
    }
    if (ok && x.copyFromDevice) ok = CopyFromDevice(x, e.fd);
  }
  // Ends the progress display on success, failure and cancellation alike, but only if one was
  // started.
  if (run.progressShown) Msg_Progress(101, false, "msg.plaindisk.create_status", "Allocating extent %s.", "");
  if (run.descriptorFd >= 0) FileIO_Close(run.descriptorFd);
  if (!ok) {
    PlainClose(node);
    return DISK_NODE_FAILED;
  }
  return node;
}

// The same creation for callers that expect a null pointer on failure: it translates
// DISK_NODE_FAILED and passes no shared state.
DiskNode *PlainDisk_CreateSlot(const char *path, uint32_t cylinders, uint32_t heads,
                               uint32_t sectors, uint32_t capacity, const void *descriptor) {
  DiskNode *node = PlainDisk_Create(path, cylinders, heads, sectors, capacity,
                                    static_cast<const PlainDiskParams *>(descriptor), nullptr);
  return node == DISK_NODE_FAILED ? nullptr : node;
}

// ---------------------------------------------------------------------------------------
// Descriptions.

PlainDiskParams *PlainDisk_GetParams(DiskNode *node, uint32_t *cylinders, uint32_t *heads,
                                     uint32_t *sectors, uint32_t *capacity) {
  // Describes an open plain disk as params the caller frees. The counts come from the open slots,
  // so an extent listed without one shows the length found at opening. The four outputs are
  // written only on success.
  if (!node || node->kind != DISK_KIND_PLAIN || !node->priv) return nullptr;
  PlainDiskState *s = StateOf(node);
  PlainDiskParams *p = NewParams(s->driveType);
  bool ok = p != nullptr;
  for (uint32_t i = 0; ok && i < s->count; i++) {
    PlainDiskExtent &x = p->extents[i];
    x.file = strdup(s->extents[i].file);
    x.firstSector = s->extents[i].firstSector;
    x.sectorCount = s->extents[i].sectorCount;
    x.readOnly = !s->extents[i].writable;
    p->count = i + 1;
    ok = x.file != nullptr;
  }
  if (!ok) {
    PlainDisk_FreeParams(p);
    Msg_Append("msg.plaindisk.malloc3", "Malloc failed in PlainDisk_GetParams.\n");
    return nullptr;
  }
  *cylinders = node->cylinders;
  *heads = node->heads;
  *sectors = node->sectorsPerTrack;
  *capacity = node->capacity;
  return p;
}

namespace {

// The path without an extension that follows its last '/'.
std::string BaseName(const char *path) {
  std::string base = path ? path : "";
  size_t dot = base.rfind('.');
  size_t slash = base.rfind('/');
  // The dot must come after the last slash: "vm/disk.cfg" becomes "vm/disk", while "vm.old/disk"
  // stays whole because its dot belongs to the directory.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  return base;
}

}  // namespace

PlainDiskParams *PlainDisk_GetFileParams(const char *basePath, const char *driveType,
                                         uint64_t *capacityBytes, uint32_t *cylinders,
                                         uint32_t *heads, uint32_t *sectors) {
  PlainDiskParams *p = NewParams(driveType);
  if (!p) {
    Msg_Append("msg.plaindisk.nem", "Not enough memory.\n\n");
    return nullptr;
  }
  // The capacity and geometry are passed by pointer, so the code below works with the values this
  // call leaves in them.
  Disk_DefaultGeometry(driveType, capacityBytes, cylinders, heads, sectors);
  uint64_t cylinderBytes = uint64_t(*heads) * *sectors * DISK_SECTOR_SIZE;
  // Rounds the largest file down to whole cylinders, so each extent but the last ends on a
  // cylinder boundary. With 16 heads and 63 sectors a cylinder is 516096 bytes and 4156 of them
  // fit, so the second extent starts at sector 4189248. A cylinder of 0 bytes, or one above the
  // limit, gives 0.
  uint64_t largest = cylinderBytes ? kMaxExtentFileBytes / cylinderBytes * cylinderBytes : 0;
  std::string base = BaseName(basePath);
  uint64_t done = 0;
  while (done < *capacityBytes) {
    // The test for 0 also keeps the loop from running forever, as done would not advance.
    if (p->count == PLAINDISK_MAX_EXTENTS || largest == 0) {
      Msg_Append("msg.plaindisk.extents.tooMany", "Too many extents in this plain disk.\n\n");
      PlainDisk_FreeParams(p);
      return nullptr;
    }
    uint64_t size = std::min(*capacityBytes - done, largest);
    PlainDiskExtent &x = p->extents[p->count];
    char name[4096];
    int n = snprintf(name, sizeof name, "%s%u%s", base.c_str(), p->count + 1, ".dat");
    // A name that snprintf had to cut is treated as a failure instead of creating a file under a
    // shortened name. Names count from 1: base "vm/disk" gives "vm/disk1.dat", then
    // "vm/disk2.dat".
    x.file = n > 0 && size_t(n) < sizeof name ? strdup(name) : nullptr;
    if (!x.file || done / DISK_SECTOR_SIZE > UINT32_MAX) {
      Msg_Append("msg.plaindisk.nem", "Not enough memory.\n\n");
      PlainDisk_FreeParams(p);
      return nullptr;
    }
    x.firstSector = uint32_t(done / DISK_SECTOR_SIZE);
    x.sectorCount = uint32_t(size / DISK_SECTOR_SIZE);
    x.allocate = 1;
    x.create = 1;
    p->count++;
    done += size;
  }
  return p;
}

PlainDiskParams *PlainDisk_GetDeviceParams(const char *device, const char *driveType,
                                           uint32_t *cylinders, uint32_t *heads,
                                           uint32_t *sectors, uint32_t *capacity) {
  PlainDiskParams *p = NewParams(driveType);
  if (!p) {
    Msg_Append("msg.plaindisk.malloc1", "Malloc failed in PlainDisk_GetDeviceParams.\n");
    return nullptr;
  }
  // The raw disk is opened only to learn the geometry and capacity, and it is closed again before
  // the device is read directly for its partition tables.
  DiskNode *raw = RawDisk_Open(device, DISK_OPEN_LOCK, DISK_MODE_NONPERSISTENT, nullptr);
  if (!raw || raw == DISK_NODE_FAILED) {
    Msg_Append("msg.plaindisk.no_partitions", "No valid partitions found on %s.\n", device);
    PlainDisk_FreeParams(p);
    return nullptr;
  }
  *cylinders = raw->cylinders;
  *heads = raw->heads;
  *sectors = raw->sectorsPerTrack;
  *capacity = raw->capacity;
  Disk_Close(raw);
  int fd;
  FileIOResult r = FileIO_Open(&fd, device, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
  if (r != FILEIO_SUCCESS) {
    Msg_Append("msg.plaindisk.openFailed", "Can't open %s for reading: %s.\n", device,
               FileIO_MsgError(r));
    PlainDisk_FreeParams(p);
    return nullptr;
  }
  // The scan reads through fd and stores its entries in the partition module's own list, so the
  // descriptor can be closed before the entries are used. The list lasts until the next scan in
  // this process.
  bool scanned = Partition_Scan(FdReader, &fd);
  FileIO_Close(fd);
  if (!scanned) {
    Msg_Append("msg.plaindisk.partitionscan", "Unable to scan partitions on %s.\n", device);
    PlainDisk_FreeParams(p);
    return nullptr;
  }
  for (int i = 0; i < Partition_Count() && p->count < PLAINDISK_MAX_EXTENTS; i++) {
    const PartitionEntry *e = Partition_Get(i);
    // Containers are left out because the sectors of an extended partition include the logical
    // partitions listed separately, which would appear twice. Entries of BSD slices are skipped
    // along with empty ones.
    if (!e || e->scheme != PARTITION_SCHEME_BIOS || e->container || e->size == 0) continue;
    char name[4096];
    // Appends the partition number to the device name, so "/dev/sda" and number 5 give
    // "/dev/sda5". The other flags stay 0 from calloc: the extent is an existing device, opened
    // for reading and writing.
    snprintf(name, sizeof name, "%s%u", device, e->number);
    PlainDiskExtent &x = p->extents[p->count];
    x.file = strdup(name);
    if (!x.file) {
      Msg_Append("msg.plaindisk.malloc1", "Malloc failed in PlainDisk_GetDeviceParams.\n");
      PlainDisk_FreeParams(p);
      return nullptr;
    }
    // The whole partition: the gap filler below moves its cursor by the same count.
    x.firstSector = e->start;
    x.sectorCount = e->size;
    p->count++;
  }
  if (p->count == 0) {
    Msg_Append("msg.plaindisk.no_partitions", "No valid partitions found on %s.\n", device);
    PlainDisk_FreeParams(p);
    return nullptr;
  }
  return p;
}

// Inserts an extent in front of each partition that leaves a gap of 1 to kMaxFilledGap sectors
// before it. Extents must be sorted by first sector, since one that starts below the cursor is
// reported as an overlap. Space after the last partition is not considered. On failure params
// stays with the caller, including fillers already inserted.
bool PlainDisk_FillGaps(const char *basePath, const char *sourceDevice, PlainDiskParams *params) {
  if (params->count > PLAINDISK_MAX_EXTENTS) {
    Msg_Append("msg.plaindisk.too_many_extents", "Extent limit exceeded.\n");
    return false;
  }
  std::string base = BaseName(basePath);
  uint64_t cursor = 0;
  for (uint32_t i = 0; i < params->count; i++) {
    PlainDiskExtent &x = params->extents[i];
    if (x.firstSector < cursor) {
      Msg_Append("msg.plaindisk.overlap", "Overlapping partitions found.\n");
      return false;
    }
    // A first partition at sector 63 leaves a gap of 63, filled by an extent for sectors 0 to 62.
    // One at sector 2048 leaves 2048, more than the limit, so no extent is added and the user is
    // only told about it.
    uint64_t gap = x.firstSector - cursor;
    if (gap >= 1 && gap <= kMaxFilledGap) {
      if (params->count == PLAINDISK_MAX_EXTENTS) {
        Msg_Append("msg.plaindisk.too_many_extents", "Extent limit exceeded.\n");
        return false;
      }
      char name[4096];
      snprintf(name, sizeof name, "%s%u.dat", base.c_str(), i + 1);
      PlainDiskExtent fill = {};
      fill.file = strdup(name);
      fill.sourceDevice = DupOrNull(sourceDevice);
      if (!fill.file || (sourceDevice && !fill.sourceDevice)) PANIC_PANIC(kTag);
      fill.firstSector = uint32_t(cursor);
      fill.sectorCount = uint32_t(gap);
      // The filler is created as a file and loaded from the source device, then treated as
      // read-only when the disk is used.
      fill.readOnly = fill.allocate = fill.create = fill.copyFromDevice = 1;
      // Moves the partition and all after it up one slot; the check for a full list above
      // guarantees the room. Ownership of the strings moves with the bytes, so overwriting slot i
      // afterwards loses nothing.
      memmove(&params->extents[i + 1], &params->extents[i],
              sizeof(PlainDiskExtent) * (params->count - i));
      params->extents[i] = fill;
      params->count++;
      // The cursor now equals the partition's first sector. The next pass meets that partition at
      // i + 1 with a gap of 0, so it is not filled a second time, and the cursor moves on to its
      // end.
      cursor += gap;
      continue;  // the partition itself is now at i + 1
    }
    if (gap > kMaxFilledGap) {
      Msg_Post(MSG_INFO, "msg.plaindisk.large_gap",
               "There is a large gap between partitions on this\ndisk.  Attempts to access "
               "sectors in this gap will\ngenerate warning messages.\n");
    }
    cursor = uint64_t(x.firstSector) + x.sectorCount;
  }
  return true;
}
