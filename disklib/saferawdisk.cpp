// Safe raw disks: a host device with access rights per sector range.
#include "disklib/saferawdisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Presents a host disk through a descriptor file that gives access rights per sector range, and
// checks transfers against those ranges before handing them to a raw disk node below. Loading
// parses the file, may compare it with the device's own partitions, and then fills gaps and
// merges, so that the sorted list covers every addressable sector. Range ends are exclusive in
// memory but inclusive in the file. If boot record editing is switched on, partition tables are
// served from buffers in which partitions without full access are hidden. Those buffers, the
// ranges and the user's standing answer live in one SafeRawDiskInfo owned by the node.
constexpr const char *kTag = "F(512)";

// Partition table layout of a boot record.
constexpr size_t kTableOffset = 446;
constexpr size_t kEntrySize = 16;
// Four entries of 16 bytes fill offsets 446 to 509, right up to the two signature bytes at 510 and
// 511.
constexpr int kEntries = 4;
// The value of an entry's first byte when the partition is the one to boot.
constexpr uint8_t kActive = 0x80;
constexpr uint8_t kHiddenType = 0x2D;  // '-': a type no guest claims

// Entries of these types hold no data themselves but lead to further boot records. Their ranges
// are marked as holes, and SafeRawEditRecord follows them.
bool SafeRawIsExtendedType(uint32_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The inverse of the word table in SafeRawParse. An unknown value is written as the strictest
// right.
const char *SafeRawAccessWord(uint32_t access) {
  switch (access) {
    case SAFERAWDISK_ACCESS:
      return "ACCESS";
    case SAFERAWDISK_RDONLY:
      return "RDONLY";
    default:
      return "NO_ACCESS";
  }
}

// Writing needs full access, while reading is allowed by anything but NO_ACCESS.
bool SafeRawAllows(uint32_t access, bool isWrite) {
  return isWrite ? access == SAFERAWDISK_ACCESS : access != SAFERAWDISK_NO_ACCESS;
}

// Bytes 3F 00 00 00 give 63. Reading byte by byte also avoids an unaligned load: the start field
// of the first table entry lies at offset 454, which is not a multiple of 4.
uint32_t SafeRawLE32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Each range owns its text. With the count at 0 and the pointers cleared, the list can be filled
// or freed again.
void SafeRawFreeRanges(SafeRawDiskInfo *info) {
  for (uint32_t i = 0; i < info->count; i++) {
    free(info->ranges[i].text);
    info->ranges[i].text = nullptr;
  }
  info->count = 0;
}

// Goes through the whole array rather than brCount entries; unused slots are null, which free
// accepts. Old values in brSectors do no harm once the count is 0.
void SafeRawFreeBootRecords(SafeRawDiskInfo *info) {
  for (auto &record : info->brList) {
    free(record);
    record = nullptr;
  }
  info->brCount = 0;
}

// A deep copy of the ranges and the device name, nothing else.
SafeRawDiskInfo *SafeRawCopyRanges(const SafeRawDiskInfo *from) {
  SafeRawDiskInfo *to = SafeRawDisk_NewInfo();
  if (!to) return nullptr;
  memcpy(to->device, from->device, sizeof to->device);
  for (uint32_t i = 0; i < from->count; i++) {
    const SafeRawDiskRange &r = from->ranges[i];
    // AddRange duplicates the text, so the two infos share no memory and can be freed in either
    // order.
    if (!SafeRawDisk_AddRange(to, r.first, r.end, r.access, r.text, r.hole != 0)) {
      SafeRawDisk_FreeInfo(to);
      return nullptr;
    }
  }
  return to;
}

// ---------------------------------------------------------------------------------------
// The descriptor file.

// Splits a line into at most four blank-separated words.
int SafeRawSplit(char *line, char *words[4]) {
  // Cuts the line in place: the words point into it and last only as long as the line does.
  // "RDONLY 0 62" gives 3.
  int n = 0;
  for (char *p = line; *p;) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    // A fifth word returns 5 at once, a count the parser accepts for no kind of line.
    if (n == 4) return 5;
    words[n++] = p;
    while (*p && *p != ' ' && *p != '\t') p++;
    // Ends the word and steps past the blank; at the end of the line the pointer stays on the
    // terminator, which ends the loop.
    if (*p) *p++ = '\0';
  }
  return n;
}

bool SafeRawParseSector(const char *text, uint32_t *out) {
  if (!*text) return false;
  uint64_t v = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + uint64_t(*p - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
    // "4294967295" passes and "4294967296" is refused.
    if (v > UINT32_MAX) return false;
  }
  *out = uint32_t(v);
  return true;
}

// One line of at most SAFERAWDISK_MAX_LINE characters into buffer; FALSE at the end of
// the file, *tooLong for a longer line.
bool SafeRawReadLine(FILE *f, char *buffer, bool *tooLong) {
  *tooLong = false;
  size_t n = 0;
  // An int, not a char, so that EOF stays distinct from a byte of 0xFF.
  int c;
  bool any = false;
  while ((c = getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    // A line of exactly the maximum length is still accepted if the next character ends it. On
    // this path the buffer is not terminated, so the caller must not read it.
    if (n == size_t(SAFERAWDISK_MAX_LINE)) {
      *tooLong = true;
      return true;
    }
    buffer[n++] = char(c);
  }
  // Drops the carriage return of a CR LF line end.
  if (n > 0 && buffer[n - 1] == '\r') n--;
  buffer[n] = '\0';
  // Tells an empty line, which is true, from the end of the file. A last line without a newline is
  // also returned.
  return any;
}

// A line that does not have the format's shape makes the file "not mine", even after a valid
// DEVICE line; well-formed lines with unusable content make it broken, with a message. The checks
// on the whole list wait until all lines are read, so DEVICE and the ranges may come in any order.
int SafeRawParse(const char *path, FILE *f, SafeRawDiskInfo *info) {
  char line[SAFERAWDISK_MAX_LINE + 1];
  bool tooLong;
  int skipped = 0;
  bool haveDevice = false;
  while (SafeRawReadLine(f, line, &tooLong)) {
    if (tooLong) return SAFERAWDISK_READ_NOT_MINE;
    const char *start = line + strspn(line, " \t");
    if (*start == '\0' || *start == '#') {
      // Counts blank and comment lines over the whole file, not just those in a row.
      if (++skipped > SAFERAWDISK_MAX_SKIPPED_LINES) return SAFERAWDISK_READ_NOT_MINE;
      continue;
    }
    char *words[4];
    int n = SafeRawSplit(line, words);
    if (n == 2 && strcmp(words[0], "DEVICE") == 0) {
      // The size includes the terminator, so a name of exactly that length is already too long. A
      // later DEVICE line replaces an earlier one.
      if (strlen(words[1]) >= size_t(SAFERAWDISK_DEVICE_SIZE)) {
        Msg_Append("msg.saferawdisk.deviceTooLong",
                   "The raw disk device specified in the\nsafe raw disk %s is too long.\n", path);
        return SAFERAWDISK_READ_BROKEN;
      }
      snprintf(info->device, sizeof info->device, "%s", words[1]);
      haveDevice = true;
      continue;
    }
    static constexpr struct { const char *word; uint32_t access; } kWords[] = {
        {"ACCESS", SAFERAWDISK_ACCESS},
        {"RDONLY", SAFERAWDISK_RDONLY},
        {"NO_ACCESS", SAFERAWDISK_NO_ACCESS},
    };
    // A line without three words gets the end pointer directly, so one test below handles both a
    // wrong word count and an unknown keyword.
    const auto *kw = n == 3 ? std::find_if(std::begin(kWords), std::end(kWords),
                                           [&](const auto &k) { return strcmp(k.word, words[0]) == 0; })
                            : std::end(kWords);
    // Both are inclusive as written in the file: "RDONLY 0 62" becomes the range with first 0 and
    // end 63.
    uint32_t first, last;
    if (kw == std::end(kWords) || !SafeRawParseSector(words[1], &first) ||
        !SafeRawParseSector(words[2], &last)) {
      return SAFERAWDISK_READ_NOT_MINE;
    }
    // last + 1 may wrap; such a range is refused below as invalid.
    if (!SafeRawDisk_AddRange(info, first, last + 1, kw->access, nullptr, false)) {
      return SAFERAWDISK_READ_BROKEN;
    }
  }
  if (!haveDevice) {
    Msg_Append("msg.saferawdisk.device.required",
               "The safe raw disk %s does not\nspecify a raw disk device.\n\n", path);
    return SAFERAWDISK_READ_BROKEN;
  }
  bool anyAllowed = false;
  for (uint32_t i = 0; i < info->count; i++) {
    anyAllowed |= info->ranges[i].access != SAFERAWDISK_NO_ACCESS;
  }
  // A list made only of NO_ACCESS ranges would leave the guest nothing to read or write.
  if (!anyAllowed) {
    Msg_Append("msg.saferawdisk.range.required",
               "The safe raw disk %s should contain\nat least one 'ACCESS' or 'RDONLY' sector "
               "range.\n",
               path);
    return SAFERAWDISK_READ_BROKEN;
  }
  for (uint32_t i = 0; i < info->count; i++) {
    const SafeRawDiskRange &r = info->ranges[i];
    // end <= first: the last sector was below the first, or was the one sector
    // (0xFFFFFFFF) that no transfer can reach.
    if (r.end <= r.first) {
      // Subtracting 1 gives back the number from the file, also after a wrap: last 4294967295 was
      // stored as end 0, and 0 - 1 prints 4294967295 again.
      Msg_Append("msg.saferawdisk.range.invalid",
                 "The range of sectors [%u ; %u]\nspecified in the safe raw disk %s\nis invalid: "
                 "the end sector must be greater than\nor equal to the start sector.\n",
                 r.first, r.end - 1, path);
      return SAFERAWDISK_READ_BROKEN;
    }
  }
  // Set only when a conflict is found. The search comes after the check above because it compares
  // ends, which a wrapped range would falsify. Overlaps with equal rights pass and are merged
  // later.
  int a, b;
  if (!SafeRawDisk_FindConflict(info, &a, &b)) {
    const SafeRawDiskRange &x = info->ranges[a], &y = info->ranges[b];
    Msg_Append("msg.saferawdisk.range.overlap",
               "The ranges [%u ; %u] and [%u ; %u]\nspecified in the safe raw disk %s\noverlap "
               "and have conflicting access rights.\n",
               x.first, x.end - 1, y.first, y.end - 1, path);
    return SAFERAWDISK_READ_BROKEN;
  }
  return SAFERAWDISK_READ_OK;
}

// b starts inside a, and either reaches past it or a is not an extended partition that
// holds it.
bool SafeRawOverlaps(const SafeRawDiskRange &a, const SafeRawDiskRange &b) {
  // [0, 100) and [50, 150) overlap. A partition [163, 400) inside a hole [100, 500) does not
  // count, but [163, 600) does, because it reaches past the hole.
  return a.first <= b.first && b.first < a.end && (b.end > a.end || !a.hole);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records and range operations.

SafeRawDiskInfo *SafeRawDisk_NewInfo(void) {
  // All zero bytes mean no ranges, no texts and no boot records, so SafeRawDisk_FreeInfo can take
  // the info at any stage of filling.
  return static_cast<SafeRawDiskInfo *>(calloc(1, sizeof(SafeRawDiskInfo)));
}

// Accepts null, which lets error paths and SafeRawDisk_Open free an info that was not produced.
void SafeRawDisk_FreeInfo(SafeRawDiskInfo *info) {
  if (!info) return;
  SafeRawFreeRanges(info);
  SafeRawFreeBootRecords(info);
  free(info);
}

// Appends without sorting or checking the bounds; callers do both where they need it. The text is
// copied, and after a failure the list is as it was.
bool SafeRawDisk_AddRange(SafeRawDiskInfo *info, uint32_t first, uint32_t end, uint32_t access,
                          const char *text, bool hole) {
  if (info->count >= uint32_t(SAFERAWDISK_MAX_RANGES)) {
    Msg_Append("msg.saferawdisk.range.tooMany", "Too many ranges in a safe raw disk.\n\n");
    return false;
  }
  char *copy = nullptr;
  if (text && !(copy = strdup(text))) {
    Msg_Append("msg.saferawdisk.nem", "Not enough memory.\n\n");
    return false;
  }
  info->ranges[info->count++] = {first, end, access, copy, uint8_t(hole ? 1 : 0)};
  return true;
}

void SafeRawDisk_SortRanges(SafeRawDiskInfo *info) {
  // Stable, so ranges with the same first sector keep their relative order.
  std::stable_sort(info->ranges, info->ranges + info->count,
                   [](const SafeRawDiskRange &a, const SafeRawDiskRange &b) {
                     return a.first < b.first;
                   });
}

// Sorts, then compacts the array in place: each range either extends the last one kept or becomes
// the next one kept.
void SafeRawDisk_MergeRanges(SafeRawDiskInfo *info) {
  SafeRawDisk_SortRanges(info);
  uint32_t out = 0;
  for (uint32_t i = 0; i < info->count; i++) {
    SafeRawDiskRange &r = info->ranges[i];
    if (out > 0) {
      SafeRawDiskRange &last = info->ranges[out - 1];
      // With <= ranges that merely touch are joined too: [0, 63) and [63, 100) with equal rights
      // become [0, 100). Holes stay separate, since the merged range could not show which part was
      // the hole.
      if (r.first <= last.end && r.access == last.access && !r.hole && !last.hole) {
        // The maximum is needed because the range may lie wholly inside the one before it.
        last.end = std::max(last.end, r.end);
        // The joined range goes on under the first one's text.
        free(r.text);
        r.text = nullptr;
        continue;
      }
    }
    // The output index is at most the input index, so no range is overwritten before it has been
    // read.
    info->ranges[out++] = r;
  }
  // The slots past the end still hold copies of text pointers that moved down. They are cleared,
  // not freed, so that each text keeps one owner.
  for (uint32_t i = out; i < info->count; i++) info->ranges[i] = {};
  info->count = out;
}

// Makes the list cover everything from sector 0 up to SAFERAWDISK_END. A single range [63, 100)
// gains NO_ACCESS ranges [0, 63) and [100, SAFERAWDISK_END). If adding fails, the new ranges are
// taken out again.
bool SafeRawDisk_FillGaps(SafeRawDiskInfo *info) {
  SafeRawDisk_SortRanges(info);
  // New ranges are appended behind the old ones, so the loop has to stop at the old count; the
  // same number serves to undo the additions.
  const uint32_t before = info->count;
  uint32_t cursor = 0;
  bool ok = true;
  for (uint32_t i = 0; i < before && ok; i++) {
    const SafeRawDiskRange r = info->ranges[i];
    if (r.first > cursor) ok = SafeRawDisk_AddRange(info, cursor, r.first, SAFERAWDISK_NO_ACCESS,
                                                    nullptr, false);
    // A range nested in an earlier one ends before the cursor, which must not move back.
    cursor = std::max(cursor, r.end);
  }
  if (ok && cursor < SAFERAWDISK_END) {
    ok = SafeRawDisk_AddRange(info, cursor, SAFERAWDISK_END, SAFERAWDISK_NO_ACCESS, nullptr, false);
  }
  if (!ok) {
    // The gap ranges carry no text, so dropping them restores the list.
    for (uint32_t i = before; i < info->count; i++) info->ranges[i] = {};
    info->count = before;
    return false;
  }
  // The gap ranges were appended at the end, so the order has to be restored.
  SafeRawDisk_SortRanges(info);
  return true;
}

// Replaces the first hole by pieces for the sectors that no other range takes. A hole [100, 500)
// around partitions [163, 300) and [300, 450) becomes [100, 163) and [450, 500), placed in order
// among them. On a list that is already carved, the result is the same set of ranges.
bool SafeRawDisk_CarveHole(SafeRawDiskInfo *info) {
  // The count serves as "none found", as it is no valid index.
  uint32_t holeIndex = info->count;
  for (uint32_t i = 0; i < info->count; i++) {
    if (info->ranges[i].hole) {
      holeIndex = i;
      break;
    }
  }
  if (holeIndex == info->count) return true;
  const SafeRawDiskRange hole = info->ranges[holeIndex];
  std::vector<SafeRawDiskRange> others;
  for (uint32_t i = 0; i < info->count; i++) {
    if (i != holeIndex) others.push_back(info->ranges[i]);
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const SafeRawDiskRange &a, const SafeRawDiskRange &b) { return a.first < b.first; });
  std::vector<SafeRawDiskRange> rebuilt;
  uint32_t cursor = hole.first;
  for (const SafeRawDiskRange &r : others) {
    // Cut at the end of the hole, because the next range may start far beyond it.
    uint32_t pieceEnd = std::min(r.first, hole.end);
    // Pieces keep the hole's rights and flag but have no text. Two touching partitions leave
    // nothing between them, hence the test.
    if (pieceEnd > cursor) rebuilt.push_back({cursor, pieceEnd, hole.access, nullptr, 1});
    rebuilt.push_back(r);
    cursor = std::max(cursor, r.end);
  }
  if (hole.end > cursor) rebuilt.push_back({cursor, hole.end, hole.access, nullptr, 1});
  if (rebuilt.size() > size_t(SAFERAWDISK_MAX_RANGES)) {
    Msg_Append("msg.saferawdisk.range.tooMany", "Too many ranges in a safe raw disk.\n\n");
    return false;  // nothing of the old list was touched
  }
  // The pieces carry no text, so the hole's own is released here. The texts of the other ranges
  // move along with their structs.
  free(hole.text);
  info->count = uint32_t(rebuilt.size());
  std::copy(rebuilt.begin(), rebuilt.end(), info->ranges);
  // The slots left over may still hold pointers that now belong to moved ranges.
  for (uint32_t i = info->count; i < uint32_t(SAFERAWDISK_MAX_RANGES); i++) info->ranges[i] = {};
  return true;
}

// Returns true when there is no conflict, and sets the two indexes only otherwise. It compares
// every pair, so the list need not be sorted.
bool SafeRawDisk_FindConflict(const SafeRawDiskInfo *info, int *i, int *j) {
  for (uint32_t a = 0; a < info->count; a++) {
    for (uint32_t b = a + 1; b < info->count; b++) {
      const SafeRawDiskRange &x = info->ranges[a], &y = info->ranges[b];
      if (x.access == y.access) continue;
      // Tested both ways round, because SafeRawOverlaps only asks whether its second range starts
      // inside the first.
      if (SafeRawOverlaps(x, y) || SafeRawOverlaps(y, x)) {
        *i = int(a);
        *j = int(b);
        return false;
      }
    }
  }
  return true;
}

// Brings a list into the form the node works with. Gaps are filled before merging so that they
// join neighbouring NO_ACCESS ranges. A failure can leave the list partly prepared, so the info is
// then only good for freeing.
bool SafeRawDisk_Prepare(SafeRawDiskInfo *info) {
  if (!SafeRawDisk_FillGaps(info)) return false;
  SafeRawDisk_MergeRanges(info);
  SafeRawFreeBootRecords(info);
  // These three values are learned while boot records are edited, so they start afresh together
  // with the records.
  info->extBase = 0;
  info->needActivate = 0;
  info->firstVisible = 0;
  if (Disk_ConfigGetBool(false, "hard-disk.enableIBR")) {
    auto *record = static_cast<SafeRawDiskBootRecord *>(calloc(1, sizeof(SafeRawDiskBootRecord)));
    if (!record) {
      Msg_Append("msg.saferawdisk.nem", "Not enough memory.\n\n");
      return false;
    }
    // Only sector 0 is registered at first; the others follow as their links are found. UNREAD
    // puts off the device read until the guest asks for the sector.
    record->sector = 0;
    record->state = SAFERAWDISK_BR_UNREAD;
    info->brList[0] = record;
    info->brSectors[0] = 0;
    info->brCount = 1;
  }
  // Drops any standing "allow all" or "deny all" answer.
  info->action = SAFERAWDISK_ASK;
  return true;
}

// ---------------------------------------------------------------------------------------
// Descriptor files.

int SafeRawDisk_Read(const char *path, SafeRawDiskInfo **out) {
  *out = nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!f) {
    // If fdopen failed, the descriptor is still ours to close. After success fclose closes it
    // along with the stream.
    if (fd >= 0) close(fd);
    Msg_Append("msg.saferawdisk.file.openRead",
               "Unable to open the safe raw disk \"%s\" for reading.\n\n", path);
    return SAFERAWDISK_READ_BROKEN;
  }
  SafeRawDiskInfo *info = SafeRawDisk_NewInfo();
  if (!info) {
    fclose(f);
    Msg_Append("msg.saferawdisk.nem", "Not enough memory.\n");
    return SAFERAWDISK_READ_BROKEN;
  }
  int result = SafeRawParse(path, f, info);
  fclose(f);
  if (result != SAFERAWDISK_READ_OK) {
    // The parser may have filled part of the info before it failed.
    SafeRawDisk_FreeInfo(info);
    return result;
  }
  *out = info;
  return SAFERAWDISK_READ_OK;
}

// On success the caller owns both infos; deviceInfo stays null when the match is switched off.
// Matching has to come before Prepare, because filling and merging would change the ranges that
// are compared one by one with the device's partitions.
int SafeRawDisk_Load(const char *path, SafeRawDiskInfo **deviceInfo, SafeRawDiskInfo **out) {
  *deviceInfo = nullptr;
  *out = nullptr;
  SafeRawDiskInfo *info;
  int result = SafeRawDisk_Read(path, &info);
  if (result != SAFERAWDISK_READ_OK) return result;
  SafeRawDiskInfo *device = nullptr;
  if (Disk_ConfigGetBool(true, "saferawdisk.mustMatch")) {
    // False means the device's partitions could not be worked out. A true result with a null
    // device means they were read but differ from the descriptor.
    if (!SafeRawDisk_MatchDevice(info, &device)) {
      SafeRawDisk_FreeInfo(info);
      return SAFERAWDISK_READ_BROKEN;
    }
    if (!device) {
      Msg_Append("msg.saferawdisk.match",
                 "The partition information in the safe raw disk\n\"%s\" doesn't match the "
                 "partition information\nof the raw disk device it specifies.\n",
                 path);
      SafeRawDisk_FreeInfo(info);
      return SAFERAWDISK_READ_BROKEN;
    }
  }
  if (!SafeRawDisk_Prepare(info)) {
    SafeRawDisk_FreeInfo(device);
    SafeRawDisk_FreeInfo(info);
    return SAFERAWDISK_READ_BROKEN;
  }
  *deviceInfo = device;
  *out = info;
  return SAFERAWDISK_READ_OK;
}

// Produces text that SafeRawParse reads back to the same bounds and rights. Holes and types become
// comments, so they are lost on reading. The caller frees the result.
char *SafeRawDisk_Format(const SafeRawDiskInfo *info) {
  std::string text = "DEVICE ";
  text += info->device;
  text += "\n\n";
  // The longest line, "NO_ACCESS" with two ten-digit numbers, takes 32 characters and the
  // terminator.
  char line[64];
  for (uint32_t i = 0; i < info->count; i++) {
    const SafeRawDiskRange &r = info->ranges[i];
    if (r.hole) {
      text += "# Extended partition hole\n";
    } else if (r.text) {
      // A newline in the text would end the comment, and the rest would be parsed as a line of its
      // own.
      if (strchr(r.text, '\n')) return nullptr;
      text += "# Partition type: ";
      text += r.text;
      text += "\n";
    }
    // The end becomes inclusive again: [63, 100) is written as "63 99".
    snprintf(line, sizeof line, "%s %u %u\n", SafeRawAccessWord(r.access), r.first, r.end - 1);
    text += line;
  }
  return strdup(text.c_str());
}

// The hole has to be carved first. The file does not record the hole flag, so an extended
// partition written whole would conflict on reading with a partition inside it that has other
// rights.
bool SafeRawDisk_Write(const char *path, SafeRawDiskInfo *info) {
  if (!SafeRawDisk_CarveHole(info)) return false;
  char *text = SafeRawDisk_Format(info);
  // O_NOFOLLOW makes the open fail if the path itself is a symbolic link. A null text skips the
  // open and takes the same error path.
  int fd = text ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666) : -1;
  if (fd < 0) {
    free(text);
    Msg_Append("msg.saferawdisk.file.openWrite",
               "Unable to open the safe raw disk \"%s\" for writing.\n", path);
    return false;
  }
  size_t length = strlen(text);
  bool ok = FileIO_Write(fd, text, length, nullptr) == FILEIO_SUCCESS && fsync(fd) == 0;
  // The close stands first in the expression so that it also runs after a failed write. Its own
  // error counts as well.
  ok = close(fd) == 0 && ok;
  free(text);
  if (!ok) {
    Msg_Append("msg.saferawdisk.file.write", "Unable to write in the safe raw disk %s.\n", path);
    return false;
  }
  // Leaves the info in the same prepared form as after loading, with fresh boot record state.
  return SafeRawDisk_Prepare(info);
}

// ---------------------------------------------------------------------------------------
// The device's own description.

SafeRawDiskInfo *SafeRawDisk_GetDeviceInfo(const char *devicePath) {
  // Refused before anything is opened; this also means the copy into the device field at the end
  // cannot cut the name.
  if (strlen(devicePath) >= size_t(SAFERAWDISK_DEVICE_SIZE)) {
    Msg_Append("saferawdisk.getinfo.open", "Unable to open the \"%s\" device: %s\n", devicePath,
               Msg_ErrnoToText(ENAMETOOLONG));
    return nullptr;
  }
  int fd = -1;
  FileIOResult r = FileIO_Open(&fd, devicePath, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
  if (r != FILEIO_SUCCESS) {
    Msg_Append("saferawdisk.getinfo.open", "Unable to open the \"%s\" device: %s\n", devicePath,
               FileIO_MsgError(r));
    return nullptr;
  }
  // The entries are read back through Partition_Count and Partition_Get, so the descriptor can be
  // closed as soon as the scan is done.
  bool scanned = Partition_Scan(FdReader, &fd);
  FileIO_Close(fd);
  if (!scanned) {
    Msg_Append("saferawdisk.getinfo.partitionscan",
               "Unable to scan the partitions on the %s device.\n", devicePath);
    return nullptr;
  }
  SafeRawDiskInfo *info = SafeRawDisk_NewInfo();
  if (!info) {
    Msg_Append("msg.saferawdisk.nem", "Not enough memory.\n");
    return nullptr;
  }
  uint32_t lowest = UINT32_MAX;
  for (int i = 0; i < Partition_Count(); i++) {
    const PartitionEntry *e = Partition_Get(i);
    if (e->scheme != PARTITION_SCHEME_BIOS) continue;
    // An empty partition would become a range whose end equals its first sector.
    if (e->size == 0) {
      Msg_Append("saferawdisk.getinfo.partition",
                 "Bad partition table: A partition is smaller than a disk sector !\n");
      SafeRawDisk_FreeInfo(info);
      return nullptr;
    }
    // Added in 64 bits: a start of 4294967000 and a size of 1000 would wrap to 704 in 32 bits and
    // pass the limit below.
    uint64_t end = uint64_t(e->start) + e->size;
    if (end > SAFERAWDISK_END) {
      Msg_Append("saferawdisk.getinfo.partitionEnd",
                 "Bad partition table: A partition ends past the last sector a disk can "
                 "address.\n");
      SafeRawDisk_FreeInfo(info);
      return nullptr;
    }
    // RDONLY is only a starting value; SafeRawDisk_MatchDevice puts the descriptor's rights in its
    // place.
    if (!SafeRawDisk_AddRange(info, e->start, uint32_t(end), SAFERAWDISK_RDONLY,
                              Partition_TypeName(e->scheme, e->typeId),
                              SafeRawIsExtendedType(e->typeId))) {
      SafeRawDisk_FreeInfo(info);
      return nullptr;
    }
    lowest = std::min(lowest, e->start);
  }
  // The sectors in front of the first partition become a range of their own: with the first
  // partition at 63 this is [0, 63). A device without listed partitions gets no range at all.
  if (info->count > 0 && lowest != 0 &&
      !SafeRawDisk_AddRange(info, 0, lowest, SAFERAWDISK_RDONLY, "MBR", false)) {
    SafeRawDisk_FreeInfo(info);
    return nullptr;
  }
  SafeRawDisk_SortRanges(info);
  snprintf(info->device, sizeof info->device, "%s", devicePath);
  return info;
}

// Compares bounds only; rights may differ freely and are copied from the descriptor to the
// device's list. A mismatch is no failure: it returns true and leaves deviceInfo null.
bool SafeRawDisk_MatchDevice(SafeRawDiskInfo *info, SafeRawDiskInfo **deviceInfo) {
  *deviceInfo = nullptr;
  SafeRawDiskInfo *device = SafeRawDisk_GetDeviceInfo(info->device);
  if (!device) return false;
  // A descriptor lists the pieces of an extended partition, so the comparison needs a carved list.
  // The uncarved one is kept as the result, with the container whole.
  SafeRawDiskInfo *carved = SafeRawCopyRanges(device);
  if (!carved || !SafeRawDisk_CarveHole(carved)) {
    SafeRawDisk_FreeInfo(carved);
    SafeRawDisk_FreeInfo(device);
    return false;
  }
  SafeRawDisk_SortRanges(info);
  bool same = info->count == carved->count;
  // Both lists are sorted by first sector, so equal lists agree index by index.
  for (uint32_t i = 0; same && i < info->count; i++) {
    same = info->ranges[i].first == carved->ranges[i].first &&
           info->ranges[i].end == carved->ranges[i].end;
  }
  // The descriptor's pieces of the extended partition are the carved hole pieces; they
  // must agree on one access, which the whole extended partition then gets.
  bool haveHoleAccess = false;
  uint32_t holeAccess = 0;
  for (uint32_t i = 0; same && i < info->count; i++) {
    const SafeRawDiskRange &r = info->ranges[i];
    if (carved->ranges[i].hole) {
      // Pieces [100, 163) with RDONLY and [450, 500) with ACCESS, for example, cannot be expressed
      // as one right for the container and count as a mismatch.
      if (haveHoleAccess && holeAccess != r.access) same = false;
      haveHoleAccess = true;
      holeAccess = r.access;
      continue;
    }
    for (uint32_t k = 0; k < device->count; k++) {
      SafeRawDiskRange &d = device->ranges[k];
      // Looked up by bounds, since carving can shift the indexes between the two lists.
      if (d.first == r.first && d.end == r.end) d.access = r.access;
    }
  }
  if (same && haveHoleAccess) {
    for (uint32_t k = 0; k < device->count; k++) {
      if (device->ranges[k].hole) device->ranges[k].access = holeAccess;
    }
  }
  SafeRawDisk_FreeInfo(carved);
  if (!same) {
    SafeRawDisk_FreeInfo(device);
    return true;
  }
  *deviceInfo = device;
  return true;
}

// Scans the device anew on each call and returns an index into the sorted list, or -1 if the scan
// fails or no range holds the sector. A range in front of the first partition is counted too and
// then has index 0, which puts the first partition at 1.
int SafeRawDisk_PartitionIndex(const SafeRawDiskInfo *info, uint32_t sector) {
  SafeRawDiskInfo *device = SafeRawDisk_GetDeviceInfo(info->device);
  if (!device) return -1;
  int found = -1;
  for (uint32_t i = 0; i < device->count; i++) {
    const SafeRawDiskRange &r = device->ranges[i];
    if (sector < r.first || sector >= r.end) continue;
    // A data partition inside the extended one names the sector better than the container.
    if (found < 0 || device->ranges[found].hole) found = int(i);
  }
  SafeRawDisk_FreeInfo(device);
  return found;
}

// ---------------------------------------------------------------------------------------
// The node.

namespace {

// One access the user allowed by a single "Allow": the transfer slot that follows the
// layer's range check must not ask again for the same sectors.
struct SafeRawGrant {
  // SafeRawCheck clears this on every call, so a grant serves at most the check that comes next.
  bool valid;
  uint32_t first;
  uint32_t end;
  bool isWrite;
};

// The priv block of a safe raw node. It owns info, and the zeroed allocation makes the grant start
// out invalid.
struct SafeRawNodeState {
  SafeRawDiskInfo *info;
  SafeRawGrant grant;
};

SafeRawNodeState *SafeRawState(DiskNode *node) { return static_cast<SafeRawNodeState *>(node->priv); }

// The values are indexes into kButtons below, so the two must keep the same order.
enum SafeRawAnswer { kAllow = 0, kAllowAll = 1, kDeny = 2, kDenyAll = 3 };

// Asks about one range the rights do not allow; TRUE when the user allows it.
bool SafeRawAsk(DiskNode *node, uint32_t sector, uint32_t sectors, bool isWrite) {
  SafeRawDiskInfo *info = SafeRawState(node)->info;
  static const MsgButton kButtons[] = {{"msg.saferawdisk.button.allow", "Allow"},
                                       {"msg.saferawdisk.button.allowAll", "Allow all"},
                                       {"msg.saferawdisk.button.deny", "Deny"},
                                       {"msg.saferawdisk.button.denyAll", "Deny all"},
                                       {}};
  static const MsgButton kYesNo[] = {{"msg.yes", "Yes"}, {"msg.no", "No"}, {}};
  // The index of "No" in kYesNo.
  constexpr int kNo = 1;
  // Left only through an allow or a confirmed denial; "No" at the confirmation starts again with
  // the first question.
  for (;;) {
    int partition = SafeRawDisk_PartitionIndex(info, sector);
    int answer =
        isWrite
            ? Msg_Question(
                  kButtons, "msg.saferawdisk.check.write",
                  "You do not have write access to \"Partition %d\"\nof the raw disk \"%s\" in "
                  "file \"%s\".  Hence, we\nare unable to modify %u sector(s) starting at sector "
                  "%u.\n\nPress \"Allow\" to override access rights for this write.\nPress "
                  "\"Allow all\" to override access rights for this and\nsubsequent writes to "
                  "all safe raw disk partitions during\nthis run of the virtual machine.\n\nPress "
                  "\"Deny\" to refuse this write.\nPress \"Deny all\" to refuse this and "
                  "subsequent writes\nto all safe raw disk partitions which do not have "
                  "write\naccess during this run of the virtual machine.\n",
                  partition, info->device, node->fileName, sectors, sector)
            : Msg_Question(
                  kButtons, "msg.saferawdisk.check.read",
                  "You do not have read access to \"Partition %d\"\nof the raw disk \"%s\" in "
                  "file \"%s\".  Hence, we\nare unable to read %u sector(s) starting at sector "
                  "%u.\n\nPress \"Allow\" to override access rights for this read.\nPress "
                  "\"Allow all\" to override access rights for this and\nsubsequent reads to "
                  "all safe raw disk partitions during\nthis run of the virtual machine.\n\nPress "
                  "\"Deny\" to refuse this read.\nPress \"Deny all\" to refuse this and "
                  "subsequent reads\nto all safe raw disk partitions which do not have read\n"
                  "access during this run of the virtual machine.\n",
                  partition, info->device, node->fileName, sectors, sector);
    switch (answer) {
      case kAllow:
        return true;
      case kAllowAll:
        info->action = SAFERAWDISK_ALLOW_ALL;
        return true;
      case kDeny:
      case kDenyAll:
        break;
      default:
        Log_Message("SafeRawDisk: The value of the 'answer' variable is %d\n", answer);
        PANIC_PANIC(kTag);
    }
    // Set before the confirmation, so it holds once the denial is confirmed.
    if (answer == kDenyAll) info->action = SAFERAWDISK_DENY_ALL;
    int confirm = Msg_Question(
        kYesNo, "msg.saferawdisk.deny.access",
        "Selecting \"Deny\" or \"Deny all\" will return a fatal\ndisk error to the boot program "
        "(e.g., LILO) or guest\noperating system running in the virtual machine.  The\nboot "
        "program or guest operating system may not be able\nto handle the error(s).  This may "
        "prevent the virtual\nmachine from powering on or continuing to run.\n\nDo you want to "
        "continue?\n");
    if (confirm != kNo) return false;
    // Takes back a "Deny all" that was not confirmed.
    info->action = SAFERAWDISK_ASK;
  }
}

// The rights of [first, *end); fromSlot: a transfer slot checking what the layer's
// wrapper may already have asked about.
bool SafeRawCheck(DiskNode *node, uint32_t first, uint32_t *end, bool isWrite, bool fromSlot) {
  // On refusal *end is lowered to the first sector that is not allowed, so [first, *end) is the
  // part that may go ahead. Reading [60, 70) where NO_ACCESS starts at 63 sets *end to 63.
  SafeRawNodeState *state = SafeRawState(node);
  SafeRawDiskInfo *info = state->info;
  SafeRawGrant grant = state->grant;
  // Used up by any check, matching or not, so an old answer cannot apply to a later transfer.
  state->grant.valid = false;
  // Bounds and direction must all be the same; a part of the granted sectors, or a read after a
  // granted write, is checked anew.
  const bool granted = fromSlot && grant.valid && grant.first == first && grant.end == *end &&
                       grant.isWrite == isWrite;
  bool askedAndAllowed = false;
  if (first < *end) {
    for (uint32_t i = 0; i < info->count; i++) {
      const SafeRawDiskRange &r = info->ranges[i];
      // Skips ranges that share no sector with the request; both ends are exclusive.
      if (r.end <= first || r.first >= *end) continue;
      if (SafeRawAllows(r.access, isWrite)) continue;
      uint32_t from = std::max(r.first, first);
      bool allowed;
      switch (info->action) {
        case SAFERAWDISK_ALLOW_ALL:
          allowed = true;
          break;
        case SAFERAWDISK_DENY_ALL:
          allowed = false;
          break;
        case SAFERAWDISK_ASK:
          // The question covers only the part of this range that the request touches: 7 sectors
          // starting at 63 in the example above. A request that meets several forbidden ranges
          // asks for each.
          allowed = granted || SafeRawAsk(node, from, std::min(r.end, *end) - from, isWrite);
          // Only a fresh answer counts here, not one taken from a grant.
          askedAndAllowed |= allowed && !granted;
          break;
        default:
          Log_Message("SafeRawDisk: The value of the 'info->action' variable is %d\n",
                      int(info->action));
          PANIC_PANIC(kTag);
      }
      if (!allowed) {
        *end = from;
        return false;
      }
    }
    // Ranges cover every sector but 0xFFFFFFFF, which no transfer reaches; a sector no
    // range covers is refused all the same.
    uint64_t covered = first;
    // Each pass moves covered to the end of a range that holds it, until the request is covered or
    // a pass changes nothing. For [60, 80) over [0, 63) and [63, 100) it goes from 60 to 63 to
    // 100. Since passes repeat, the list need not be sorted.
    for (bool progress = true; progress && covered < *end;) {
      progress = false;
      for (uint32_t i = 0; i < info->count; i++) {
        const SafeRawDiskRange &r = info->ranges[i];
        if (r.first <= covered && covered < r.end) {
          covered = r.end;
          progress = true;
        }
      }
    }
    if (covered < *end) {
      *end = uint32_t(covered);
      return false;
    }
  }
  // Stored only by the range check, for the transfer slot that follows. A slot's own check uses a
  // grant up and stores none.
  if (askedAndAllowed && !fromSlot) state->grant = {true, first, *end, isWrite};
  DiskNode *next = node->rangeNext;
  // The next check down the chain has the last word and may lower *end further.
  return !next || !next->rangeCheck || next->rangeCheck(next, first, end, isWrite);
}

bool SafeRawRangeCheck(DiskNode *node, uint32_t first, uint32_t *end, bool isWrite) {
  return SafeRawCheck(node, first, end, isWrite, false);
}

// The slots' own check: the whole transfer must be allowed.
bool SafeRawSlotAllows(DiskNode *node, uint32_t first, uint32_t count, bool isWrite) {
  // Summed in 64 bits so that it cannot wrap: first 4294967290 with count 10 is refused. The
  // highest sector that can pass is 4294967294.
  uint64_t end = uint64_t(first) + count;
  if (end > UINT32_MAX) return false;
  uint32_t end32 = uint32_t(end);
  // A lowered end is dropped here, since a slot either moves the whole request or nothing.
  return SafeRawCheck(node, first, &end32, isWrite, true);
}

// ---------------------------------------------------------------------------------------
// Boot records shown to the guest.

SafeRawDiskBootRecord *SafeRawFindRecord(SafeRawDiskInfo *info, uint32_t sector) {
  // brSectors and brList run in parallel, so the index of the sector is also that of its record.
  for (uint32_t i = 0; i < info->brCount; i++) {
    if (info->brSectors[i] == sector) return info->brList[i];
  }
  return nullptr;
}

// The first registered boot record in (sector, limit), or limit.
uint32_t SafeRawNextRecord(const SafeRawDiskInfo *info, uint32_t sector, uint32_t limit) {
  uint32_t next = limit;
  // Takes the smallest match, as records are stored in the order they were found. With records at
  // 0 and 100, sector 1 and limit 200 give 100.
  for (uint32_t i = 0; i < info->brCount; i++) {
    uint32_t s = info->brSectors[i];
    if (s > sector && s < next) next = s;
  }
  return next;
}

// The partition must lie wholly inside one ACCESS range; last is inclusive here. Read-only access
// is not enough, so such a partition is hidden in the guest's table. Merging has already joined
// touching ACCESS ranges.
bool SafeRawVisible(const SafeRawDiskInfo *info, uint64_t first, uint64_t last) {
  for (uint32_t i = 0; i < info->count; i++) {
    const SafeRawDiskRange &r = info->ranges[i];
    if (r.access == SAFERAWDISK_ACCESS && r.first <= first && last < r.end) return true;
  }
  return false;
}

// Registers a further boot record; FALSE when the table is full (editing stops).
bool SafeRawRegister(SafeRawDiskInfo *info, uint64_t sector) {
  // A sector out of reach or already known needs no new record, and this is not an error. It also
  // means that links leading back to a known record add nothing.
  if (sector >= SAFERAWDISK_END || SafeRawFindRecord(info, uint32_t(sector))) return true;
  if (info->brCount >= uint32_t(SAFERAWDISK_MAX_BOOT_RECORDS)) {
    Log_Warning("Max number of boot records exceeded\n");
    return false;
  }
  auto *record = static_cast<SafeRawDiskBootRecord *>(calloc(1, sizeof(SafeRawDiskBootRecord)));
  if (!record) {
    Log_Warning("Can't allocate boot record\n");
    return true;
  }
  record->sector = uint32_t(sector);
  info->brList[info->brCount] = record;
  info->brSectors[info->brCount] = uint32_t(sector);
  info->brCount++;
  return true;
}

// Changes the buffer, not the device, and runs once for a record, right after its first read. What
// it learns stays in info for later records. Those are registered only from here, so sector 0
// comes first and extBase is set before a later record needs it.
void SafeRawEditRecord(SafeRawDiskInfo *info, SafeRawDiskBootRecord *record) {
  uint8_t *data = record->data;
  // Without the signature the bytes are not taken for a partition table, and the guest gets them
  // as they are.
  if (data[510] != 0x55 || data[511] != 0xAA) {
    Log_Warning("Bad magic in boot record\n");
    return;
  }
  const bool master = record->sector == 0;
  bool extendedSeen = false;
  for (int i = 0; i < kEntries; i++) {
    uint8_t *entry = data + kTableOffset + size_t(i) * kEntrySize;
    uint32_t type = entry[4];
    uint32_t start = SafeRawLE32(entry + 8);
    uint32_t size = SafeRawLE32(entry + 12);
    if (SafeRawIsExtendedType(type)) {
      if (extendedSeen) {
        Log_Warning("Two extended partitions in boot record\n");
        continue;
      }
      extendedSeen = true;
      // In sector 0 the start is absolute. In later records it counts from the start of the
      // extended partition: with extBase 100, a link with start 200 leads to sector 300.
      uint64_t sector = master ? start : uint64_t(info->extBase) + start;
      if (master) info->extBase = start;
      if (!SafeRawRegister(info, sector)) return;
      continue;
    }
    if (type == 0) continue;
    // Data partitions count from their own record: start 63 in the record at sector 300 means
    // sector 363.
    uint64_t first = uint64_t(record->sector) + start;
    uint64_t last = first + size - 1;  // an empty entry cannot be contained: it is hidden
    bool visible = size > 0 && SafeRawVisible(info, first, last);
    unsigned f = unsigned(first), l = unsigned(last);
    if (!visible) {
      entry[4] = kHiddenType;
      // The active mark has to move if its partition is hidden. A visible partition already seen
      // in this record takes it at once; otherwise needActivate stays set and the next visible one
      // gets it.
      if (entry[0] == kActive) {
        entry[0] = 0;
        info->needActivate = 1;
        Log_Warning("Hiding active partition %u - %u\n", f, l);
        for (int j = 0; info->firstVisible && j < kEntries; j++) {
          uint8_t *other = data + kTableOffset + size_t(j) * kEntrySize;
          // The first visible partition may belong to another record. Then no entry here matches,
          // and needActivate remains set.
          if (uint64_t(record->sector) + SafeRawLE32(other + 8) != info->firstVisible) continue;
          Log_Warning("Activating partition at %u\n", info->firstVisible);
          other[0] = kActive;
          info->needActivate = 0;
          break;
        }
      } else {
        Log_Warning("Hiding partition %u - %u\n", f, l);
      }
      continue;
    }
    // Zero stands for "none yet", so only the first visible partition is remembered.
    if (!info->firstVisible) info->firstVisible = uint32_t(first);
    if (info->needActivate) {
      entry[0] = kActive;
      info->needActivate = 0;
      Log_Warning("Active partition %u - %u\n", f, l);
    } else {
      Log_Warning("Visible partition %u - %u\n", f, l);
    }
  }
}

// Moves sectors between the guest and the device, serving registered boot records from
// their buffers. The rights were checked by the caller.
DiskResult SafeRawTransfer(DiskNode *node, uint32_t first, uint32_t count, uint8_t *buffer,
                           bool isWrite, bool vector) {
  // Splits the request at registered boot records. With records at 0 and 100, a read of [0, 200)
  // takes sector 0 from its buffer, [1, 100) from the device, 100 from its buffer and [101, 200)
  // from the device. A failure part way leaves the earlier pieces moved.
  DiskNode *raw = node->parent;
  SafeRawDiskInfo *info = SafeRawState(node)->info;
  if (info->brCount == 0) {
    return isWrite ? raw->write(raw, first, count, buffer) : raw->read(raw, first, count, buffer);
  }
  const uint32_t end = first + count;  // fits: checked by the slots
  for (uint32_t s = first; s < end;) {
    uint8_t *at = buffer + size_t(s - first) * DISK_SECTOR_SIZE;
    SafeRawDiskBootRecord *record = SafeRawFindRecord(info, s);
    if (record) {
      if (isWrite) {
        // A guest's write to a boot record stays in memory and the device keeps its old sector.
        // Later reads return the written data, because the state is no longer UNREAD and no edit
        // runs over it.
        memcpy(record->data, at, DISK_SECTOR_SIZE);
        record->state = SAFERAWDISK_BR_WRITTEN;
        Log_Message(vector ? "SafeRawDiskWritevBR block %u\n" : "SafeRawDiskWriteBR block %u\n", s);
      } else {
        if (record->state == SAFERAWDISK_BR_UNREAD) {
          DiskResult r = raw->read(raw, s, 1, record->data);
          // The state is still UNREAD, so the next read of this sector tries the device again.
          if (r != DISK_SUCCESS) return r;
          record->state = SAFERAWDISK_BR_READ;
          // Editing can register records at higher sectors of the same request. The loop looks
          // records up afresh for each piece, so those are served from their buffers too.
          SafeRawEditRecord(info, record);
        }
        memcpy(at, record->data, DISK_SECTOR_SIZE);
      }
      s++;
      continue;
    }
    uint32_t runEnd = SafeRawNextRecord(info, s, end);
    DiskResult r = isWrite ? raw->write(raw, s, runEnd - s, at) : raw->read(raw, s, runEnd - s, at);
    if (r != DISK_SUCCESS) return r;
    s = runEnd;
  }
  return DISK_SUCCESS;
}

DiskResult SafeRawRead(DiskNode *node, uint32_t first, uint32_t count, void *buffer) {
  // Checked again here although the layer may have run the range check before; a grant left by
  // that check prevents a second question.
  if (!SafeRawSlotAllows(node, first, count, false)) return DISK_RANGE_REFUSED;
  return SafeRawTransfer(node, first, count, static_cast<uint8_t *>(buffer), false, false);
}

DiskResult SafeRawWrite(DiskNode *node, uint32_t first, uint32_t count, const void *buffer) {
  if (!SafeRawSlotAllows(node, first, count, true)) return DISK_RANGE_REFUSED;
  // The raw node has no write slot when it was opened read-only.
  if (!node->parent->write) return DISK_WRITE_FAILED;
  // A write only reads from the buffer; boot records copy out of it.
  return SafeRawTransfer(node, first, count, static_cast<uint8_t *>(const_cast<void *>(buffer)),
                         true, false);
}

// Checks the rights first and then the shape of the vector. Without boot records the request goes
// down unchanged; otherwise it is moved in chunks through one contiguous buffer, which
// SafeRawTransfer needs.
DiskResult SafeRawRWv(DiskNode *node, DiskRWRequest *request, bool isWrite) {
  if (!SafeRawSlotAllows(node, request->sector, request->count, isWrite)) {
    return DISK_RANGE_REFUSED;
  }
  // The iovecs must hold exactly the sectors that were allowed.
  uint64_t total = 0;
  for (uint32_t i = 0; i < request->iovCount; i++) total += request->iov[i].iov_len;
  // Both must be exact, which is stricter than the raw node's own test. It also makes the total a
  // multiple of the sector size, as the chunk loop requires.
  if (total != uint64_t(request->count) * DISK_SECTOR_SIZE || total != request->bytes) {
    return DISK_RANGE_REFUSED;
  }
  DiskNode *raw = node->parent;
  if (isWrite && !raw->write) return DISK_WRITE_FAILED;
  if (SafeRawState(node)->info->brCount == 0) return raw->rwv(raw, request, isWrite);
  // Boot records are served from memory, so the vector goes through a bounce buffer.
  constexpr size_t kChunk = 65536;
  // One chunk holds 128 sectors. The total is a whole number of sectors, so the last, shorter
  // chunk is one too.
  std::vector<uint8_t> bounce(kChunk);
  uint32_t sector = request->sector;
  uint32_t iov = 0;
  size_t iovOffset = 0;
  for (uint64_t left = total; left > 0;) {
    size_t n = size_t(std::min<uint64_t>(left, kChunk));
    // Copies n bytes between the bounce buffer and the iovecs, starting at the current position,
    // and returns the position behind them without changing the current one. Iovecs need not end
    // on sector bounds: lengths 1000 and 1048 fill a 2048-byte chunk in two pieces.
    auto move = [&](bool toBounce) {
      size_t done = 0;
      uint32_t i = iov;
      size_t off = iovOffset;
      while (done < n) {
        size_t piece = std::min(request->iov[i].iov_len - off, n - done);
        uint8_t *base = static_cast<uint8_t *>(request->iov[i].iov_base) + off;
        if (toBounce) memcpy(bounce.data() + done, base, piece);
        else memcpy(base, bounce.data() + done, piece);
        done += piece;
        off += piece;
        // Steps on when an iovec is used up; one of length 0 is passed this way with an empty
        // copy.
        if (off == request->iov[i].iov_len) i++, off = 0;
      }
      return std::make_pair(i, off);
    };
    uint32_t sectors = uint32_t(n / DISK_SECTOR_SIZE);
    std::pair<uint32_t, size_t> next;
    // A write gathers the guest's data before the transfer, and a read hands it out only after the
    // transfer succeeded.
    if (isWrite) next = move(true);
    DiskResult r = SafeRawTransfer(node, sector, sectors, bounce.data(), isWrite, true);
    if (r != DISK_SUCCESS) return r;
    if (!isWrite) next = move(false);
    // The position moves on only now, once the chunk is done.
    iov = next.first;
    iovOffset = next.second;
    sector += sectors;
    left -= n;
  }
  return DISK_SUCCESS;
}

bool SafeRawGetInfo(DiskNode *node, DiskInfo *info) {
  DiskNode *raw = node->parent;
  // The raw node fills in everything first, so the file name reported is the device's path; only
  // the kind and the drive type are changed.
  if (!raw->getInfo || !raw->getInfo(raw, info)) return false;
  info->kind = DISK_KIND_SAFERAW;
  // The raw node allocated this string, so it has to be freed before the pointer is cleared.
  free(info->driveType);
  info->driveType = nullptr;
  return true;
}

// This node opened the raw node below, so it closes it too. The node itself goes last because its
// parent and priv are read from it until then.
void SafeRawClose(DiskNode *node) {
  if (node->locked && Disk_Unlock(node)) node->locked = 0;
  Disk_Close(node->parent);
  SafeRawNodeState *state = SafeRawState(node);
  SafeRawDisk_FreeInfo(state->info);
  free(state);
  Disk_FreeNode(node);
}

}  // namespace

DiskNode *SafeRawDisk_Open(const char *path, uint32_t flags, DiskMode mode,
                           DiskSharedState *shared) {
  SafeRawDiskInfo *device = nullptr, *info = nullptr;
  int loaded = SafeRawDisk_Load(path, &device, &info);
  // The device's list served only for the match during loading. It may be null here, which the
  // call accepts.
  SafeRawDisk_FreeInfo(device);
  // Null lets the next disk type try the file; any later failure returns DISK_NODE_FAILED instead.
  if (loaded == SAFERAWDISK_READ_NOT_MINE) return nullptr;
  if (loaded != SAFERAWDISK_READ_OK) {
    Msg_Append("msg.saferawdisk.mismatch",
               "The safe raw disk can be recreated using the\n\"Configuration Editor\" in the "
               "\"Settings\" menu\n");
    return DISK_NODE_FAILED;
  }
  auto *state = static_cast<SafeRawNodeState *>(calloc(1, sizeof(SafeRawNodeState)));
  if (!state) {
    Msg_Append("msg.saferawdisk.nem", "Not enough memory.\n");
    SafeRawDisk_FreeInfo(info);
    return DISK_NODE_FAILED;
  }
  state->info = info;
  // The device is opened with the rights of the user who runs us, like any other disk.
  DiskNode *raw = RawDisk_Open(info->device, flags, mode, shared);
  if (!raw || raw == DISK_NODE_FAILED) {
    // A null result means the path is not a block device, and the raw opener's own text does not
    // mention the descriptor; this message does.
    if (!raw) {
      Msg_Append("msg.saferawdisk.notRaw",
                 "The device specified by the safe raw disk %s\nis not a raw disk.\n", path);
    }
    SafeRawDisk_FreeInfo(info);
    free(state);
    return DISK_NODE_FAILED;
  }
  DiskNode *node = Disk_AllocNode(path, DISK_SECTOR_SIZE, shared);
  node->kind = DISK_KIND_SAFERAW;
  node->parent = raw;
  node->capacity = raw->capacity;
  Disk_CopyGeometry(node, raw);
  node->generation = raw->generation;
  node->attr1 = 0;
  node->attr2 = raw->attr2;
  node->priv = state;
  // Finds the nearest node below that has a range check of its own, so SafeRawCheck can call it
  // directly without walking the chain for each transfer.
  for (DiskNode *n = raw; n; n = n->parent) {
    if (n->rangeCheck) {
      node->rangeNext = n;
      break;
    }
  }
  node->rangeCheck = SafeRawRangeCheck;
  node->read = SafeRawRead;
  // Offered only if the raw node has the slot, because SafeRawRWv calls it directly when there are
  // no boot records.
  if (raw->rwv) node->rwv = SafeRawRWv;
  if (flags & DISK_OPEN_WRITEABLE) node->write = SafeRawWrite;
  node->getInfo = SafeRawGetInfo;
  node->close = SafeRawClose;
  node->lock = Disk_Lock;
  return node;
}
