// The consistency checker of copy-on-write files.
#include "disklib/cowcheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowformat.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/url.h"

namespace {

// Checks one copy-on-write file in passes that share one CheckState. The header is decoded first,
// since the later table sizes and offsets come from it; then the root table and its leaf blocks
// are read into a list of blocks with the map entry that names each, and that list is sorted by
// file sector so that overlaps and holes show up between neighbours. Bad entries go to a second
// list, which drives the repair. The header is written last, after the repair has been synced. The
// grain iterator at the end is separate: it takes a sorted snapshot of an open node's map and
// hands it out grain by grain.
constexpr const char *kProductName = "Halvex Remote Console";
constexpr int kUrlDiskChecker = 12;
constexpr int kUrlIncident = 7;
constexpr uint16_t kLeafBlock = 0xFFFF;
// The grain iterator is what grows in steps of this size; the back-map vectors of the checker grow
// by themselves.
constexpr size_t kBackMapStep = 32768;  // records a back-map grows by  // leafIndex of a back-map record for a leaf block itself
constexpr MsgButton kYesNo[] = {
    {"msg.disk.yesButton", "Yes"}, {"msg.disk.noButton", "No"}, {nullptr, nullptr}};
constexpr int kYes = 0;

// One map entry seen from the file's side: the sector it points to and where the entry stands. A
// rootIndex with leafIndex kLeafBlock is the root entry itself; any other leafIndex is the entry's
// place within that root entry's leaf block. The overlapped mark is set by FindOverlapsAndHoles so
// that a record in two overlaps is counted once.
struct BackMapEntry {
  uint32_t sector;
  uint16_t rootIndex;
  uint16_t leafIndex;
  uint8_t overlapped;
};

// The state of one run, passed from step to step. The header starts zeroed, so it can be dumped
// whatever the decoder managed to fill in. An entry lands either in backMap, when its whole block
// lies inside the file, or in strayMap, when it doesn't; zero entries land in neither.
struct CheckState {
  const char *path;
  int fd = -1;
  bool canFix = false;
  bool locked = false;
  COWDiskHeader header = {};
  uint32_t fileSectors = 0;
  uint32_t dataStart = 0;
  std::vector<uint32_t> root;
  std::vector<BackMapEntry> backMap, strayMap;
  COWCheckFindings found = {};
};

// The file stores numbers with the low byte first, so the bytes 78 56 34 12 give 0x12345678 on a
// host of either byte order. The casts widen each byte before the shift.
uint32_t Get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// A short read counts as a failure, so callers either have the whole block or none they may use.
// There is no retry here, unlike the transfers of an open disk.
bool ReadAt(int fd, void *buffer, size_t bytes, uint64_t offset) {
  return pread(fd, buffer, bytes, off_t(offset)) == ssize_t(bytes);
}
bool WriteAt(int fd, const void *buffer, size_t bytes, uint64_t offset) {
  return pwrite(fd, buffer, bytes, off_t(offset)) == ssize_t(bytes);
}

// Written to the log before the header is judged, so that the log of a refused file shows the
// fields it was refused for.
void DumpHeader(const COWDiskHeader &h) {
  char magic[5] = {char(h.magic), char(h.magic >> 8), char(h.magic >> 16), char(h.magic >> 24), 0};
  Log_Message("\nHeader dump\n-----------\n\n");
  Log_Message("Magic Number: %u (\"%s\")\n", h.magic, magic);
  Log_Message("Header Version: %u\n", h.version);
  Log_Message("Flags: 0x%08X ( %s%s%s)\n", h.flags, (h.flags & COW_FLAG_ROOT) ? "Root " : "",
              (h.flags & COW_FLAG_CHECK_CAPABLE) ? "Check capable " : "",
              (h.flags & COW_FLAG_INCONSISTENT) ? "Inconsistent " : "");
  // Dividing by 2048 turns sectors of 512 bytes into MB: 4194304 sectors show as 2048 MB.
  Log_Message("Number of sectors on the virtual disk: %u (%u MB)\n", h.capacity, h.capacity / 2048);
  Log_Message("Size of 3rd-level blocks: %u sectors\n", h.grain);
  Log_Message("Offset to the 1st-level block: %u sectors\n", h.rootOffset);
  Log_Message("Number of entries in the 1st-level block: %u\n", h.rootEntries);
  Log_Message("Useless offset of the next sector to allocate: %u sectors\n", h.freeSector);
  if (h.flags & COW_FLAG_ROOT) {
    Log_Message("Geometry: %u Cylinders, %u Heads, %u Sectors\n", h.cylinders, h.heads, h.sectors);
  } else {
    Log_Message("Parent node file name: %s\n", h.parentName);
    Log_Message("Parent node last modification timestamp: %u\n", h.parentGeneration);
  }
  Log_Message("Last modification timestamp: %u\n", h.generation);
  Log_Message("Saved modification timestamp: %u\n", h.savedGeneration);
  Log_Message("Node file name: \"%s\"\n", h.nodeName);
  Log_Message("Node description: \"%s\"\n", h.description);
  Log_Message("Drive Type: %s\n\n", h.driveType[0] ? h.driveType : "ide");
}

// Every field the map walk relies on has been validated by the decoder; a header it
// refuses is corrupt as far as the checker is concerned, so nothing is sized from it.
bool AnalyseHeader(CheckState *cs, const uint8_t *raw) {
  COWHeaderError error = COWFormat_Decode(std::span<const uint8_t>(raw, COW_HEADER_SIZE), &cs->header);
  DumpHeader(cs->header);
  Log_Message("Header analysis\n---------------\n\n");
  if (error != COW_HEADER_OK) {
    Log_Message("Invalid header: %s\n", COWFormat_ErrorText(error));
    // The URL is released after the message is built, and a null URL or log name is replaced by an
    // empty string because both go to a %s.
    char *incident = Url_Get(kUrlIncident, false);
    const char *log = Log_GetFileName();
    Msg_Append("msg.cowdisk.invalid.hdr",
               "The virtual disk \"%s\" has a corrupt %s header.\nPlease file an incident about "
               "this problem under the\nVirtual Disk category at \"%s\"\nand attach the log file "
               "(%s).\n\nWe appreciate your feedback        -- the %s team.\n",
               cs->path, kProductName, incident ? incident : "", log ? log : "", kProductName);
    free(incident);
    return false;
  }
  const COWDiskHeader &h = cs->header;
  // This is the first sector after the root table. Every later range check uses it as the lower
  // bound for a root entry, and an empty map counts as a hole from here on.
  cs->dataStart = uint32_t(COWFormat_FirstFreeSector(h.rootOffset, h.rootEntries));
  // A difference is only logged. It adds nothing to the findings, because the analysis takes the
  // end of the data from the file's size and not from this field.
  if (h.freeSector != cs->dataStart) Log_Message("Invalid offset of next sector to allocate: %d\n", int(h.freeSector));
  return true;
}

// Reads the root table and every leaf block into the back-maps.
bool BuildBackMap(CheckState *cs) {
  const COWDiskHeader &h = cs->header;
  Log_Message("\nBlock map analysis\n------------------\n\n");
  Log_Message("The size of the file \"%s\" is %u sectors.\n", cs->path, cs->fileSectors);
  // The table is read in whole sectors, so the buffer can be longer than the entries in use; only
  // the first rootEntries words are decoded.
  std::vector<uint8_t> raw(size_t(COWFormat_RootSectors(h.rootEntries)) * COW_SECTOR_BYTES);
  if (!ReadAt(cs->fd, raw.data(), raw.size(), uint64_t(h.rootOffset) * COW_SECTOR_BYTES)) {
    Msg_Append("msg.cowdisk.error.readRootBlock", "Unable to read the 1st-level block.\n");
    return false;
  }
  cs->root.resize(h.rootEntries);
  for (uint32_t i = 0; i < h.rootEntries; i++) cs->root[i] = Get32(raw.data() + 4 * i);
  Log_Message("Checking for unambiguous errors.\n");
  // Starting at -1 makes the first entry report 0 percent. Afterwards a call is made only when the
  // number changes, so a large table doesn't flood the user interface.
  int lastPercent = -1;
  uint8_t leaf[COW_LEAF_ENTRIES * COW_ENTRY_BYTES];
  uint32_t leafBlocksWithErrors = 0, rootErrors = 0;
  for (uint32_t r = 0; r < h.rootEntries; r++) {
    // The product is taken in 64 bits so that a large index can't wrap. Entry 16 of 64 gives 1600
    // / 64 = 25.
    int percent = int(uint64_t(r) * 100 / h.rootEntries);
    if (percent != lastPercent) {
      Msg_Progress(percent, false, "msg.cowdisk.unamb.checkStatus", "Checking for unambiguous errors in %s", cs->path);
      lastPercent = percent;
    }
    uint32_t e = cs->root[r];
    // Zero means that no leaf block was allocated for this stretch of the disk, which is normal
    // and no error.
    if (e == 0) continue;
    // The whole leaf block has to fit, not just its first sector. If a leaf block took 4 sectors
    // and the file had 1000, entry 996 would pass and 997 would fail, because 997 + 4 is 1001. The
    // sum is made in 64 bits so an entry near the 32-bit limit can't wrap past the test.
    if (e < cs->dataStart || uint64_t(e) + COW_LEAF_SECTORS > cs->fileSectors) {
      Log_Message("The 1st-level entry [%u] is invalid\n", r);
      // The block behind a bad root entry is never read: whatever lies there isn't known to be a
      // leaf, and its words would only add false errors.
      cs->strayMap.push_back({e, uint16_t(r), kLeafBlock, 0});
      cs->found.unambiguous++;
      rootErrors++;
      continue;
    }
    cs->backMap.push_back({e, uint16_t(r), kLeafBlock, 0});
    if (!ReadAt(cs->fd, leaf, sizeof leaf, uint64_t(e) * COW_SECTOR_BYTES)) {
      Msg_Append("msg.cowdisk.failed.readLeafBlock", "Unable to read a 2nd-level block.\n");
      return false;
    }
    uint32_t errors = 0;
    for (uint32_t j = 0; j < COW_LEAF_ENTRIES; j++) {
      uint32_t g = Get32(leaf + 4 * j);
      if (g == 0) continue;
      // A leaf block is appended to the file before the grains it names, so a grain that starts
      // before the end of its own leaf can't be right. The sum can't wrap, because the leaf was
      // found to end inside the file.
      if (g < e + COW_LEAF_SECTORS) {
        Log_Message(" The leaf offset [%u] points to an invalid block of sectors\n", g);
      } else if (uint64_t(g) + h.grain > cs->fileSectors) {
        Log_Message(" The leaf offset [%u] points to a block of sectors beyond EOF\n", g);
      } else {
        cs->backMap.push_back({g, uint16_t(r), uint16_t(j), 0});
        continue;
      }
      Log_Message("The 2nd-level entry [%u] in the 2nd-level block [%u] is invalid\n", j, r);
      cs->strayMap.push_back({g, uint16_t(r), uint16_t(j), 0});
      cs->found.unambiguous++;
      errors++;
    }
    if (errors) {
      Log_Message("Found %d unambiguous errors in 2nd level block [%u]\n", int(errors), r);
      leafBlocksWithErrors++;
    }
  }
  if (leafBlocksWithErrors) Log_Message("Found unambiguous errors in %d leafBlocks\n", int(leafBlocksWithErrors));
  if (rootErrors) Log_Message("Found %d unambiguous errors in 1st level block\n", int(rootErrors));
  Msg_Progress(101, false, "msg.cowdisk.unamb.checkStatus", "Checking for unambiguous errors in %s", cs->path);
  return true;
}

// Leaf blocks have a fixed length while grains take theirs from the header. The overlap and hole
// passes both depend on this to know where a block ends.
uint32_t BlockLength(const CheckState *cs, const BackMapEntry &b) {
  return b.leafIndex == kLeafBlock ? COW_LEAF_SECTORS : cs->header.grain;
}

// Only writes the log line; the counting is done by the caller. The caller passes the block with
// the lower sector, or an equal one, as prev, and the four wordings cover which of the two is a
// leaf block.
void LogOverlap(const BackMapEntry &prev, const BackMapEntry &cur) {
  bool prevLeaf = prev.leafIndex == kLeafBlock, curLeaf = cur.leafIndex == kLeafBlock;
  if (prevLeaf && curLeaf) {
    Log_Message("The 1st-level entries [%u] and [%u] overlap with the same 2nd-level block\n", prev.rootIndex,
                cur.rootIndex);
  } else if (curLeaf) {
    Log_Message("The 2nd-level entry [%u] of block [%u] and the 1st-level entry [%u] overlap\n", prev.leafIndex,
                prev.rootIndex, cur.rootIndex);
  } else if (prevLeaf) {
    Log_Message("The 1st-level entry [%u] and the 2nd-level entry [%u] of block [%u] overlap\n", prev.rootIndex,
                cur.leafIndex, cur.rootIndex);
  } else {
    Log_Message("The 2nd-level entry [%u] of block [%u] and 2nd-level entry [%u] of block [%u] overlap\n",
                prev.leafIndex, prev.rootIndex, cur.leafIndex, cur.rootIndex);
  }
}

// Needs the back-map that BuildBackMap filled. Sorting it by sector means that each block has to
// be compared only with the one before it. Overlaps are marked in a first pass because the second,
// which looks for holes, leaves out pairs with a marked block.
void FindOverlapsAndHoles(CheckState *cs) {
  auto bySector = [](const BackMapEntry &a, const BackMapEntry &b) { return a.sector < b.sector; };
  std::sort(cs->backMap.begin(), cs->backMap.end(), bySector);
  std::sort(cs->strayMap.begin(), cs->strayMap.end(), bySector);
  Log_Message("Checking for ambiguous errors.\n");
  auto &map = cs->backMap;
  int lastPercent = -1;
  for (size_t i = 1; i < map.size(); i++) {
    int percent = int(uint64_t(i) * 100 / map.size());
    if (percent != lastPercent) {
      Msg_Progress(percent, false, "msg.cowdisk.amb.checkStatus", "Checking for ambiguous errors in %s", cs->path);
      lastPercent = percent;
    }
    const BackMapEntry &prev = map[i - 1];
    // With a grain of 128 sectors at 1000, a next block at 1128 just touches it and is fine, while
    // one at 1100 overlaps. Two entries with the same sector overlap too. The sum can't wrap,
    // since each block in this list ends within the file.
    if (map[i].sector < prev.sector + BlockLength(cs, prev)) {
      LogOverlap(prev, map[i]);
      // This counts blocks and not pairs. Three blocks that overlap in a chain give 2 for the
      // first pair and 1 for the second, so 3 in all; the test has to come before the mark is set.
      if (!map[i - 1].overlapped) cs->found.ambiguous++;
      map[i - 1].overlapped = 1;
      map[i].overlapped = 1;
      cs->found.ambiguous++;
    }
  }
  Msg_Progress(101, false, "msg.cowdisk.amb.checkStatus", "Checking for ambiguous errors in %s", cs->path);
  for (size_t i = 0; i + 1 < map.size(); i++) {
    // Where an overlap was found, the end of a block says nothing reliable about the space behind
    // it, so no hole is counted next to it.
    if (map[i].overlapped || map[i + 1].overlapped) continue;
    uint32_t end = map[i].sector + BlockLength(cs, map[i]);
    bool leaf = map[i].leafIndex == kLeafBlock;
    // Two leaf blocks in a row are only noted in the log and don't change a count.
    if (leaf && map[i + 1].leafIndex == kLeafBlock) {
      Log_Message("The 2nd-level block [%u] is not followed by a 3rd-level block off1: [%u], off2: [%u].\n",
                  map[i].rootIndex, map[i].sector, map[i + 1].sector);
    }
    // A block at 1000 with 128 sectors ends at 1128. If the next starts there, nothing is missing;
    // if it starts at 1160, the hole is 32 sectors long.
    if (map[i + 1].sector <= end) continue;
    if (leaf) {
      Log_Message("There is a hole of %d sectors after the 2nd-level block [%u]\n", int(map[i + 1].sector - end),
                  map[i].rootIndex);
    } else {
      Log_Message("There is a hole of %d sectors after the 3rd-level block [%u][%u]\n", int(map[i + 1].sector - end),
                  map[i].rootIndex, map[i].leafIndex);
    }
    cs->found.holes++;
  }
  if (!map.empty() && map.back().leafIndex == kLeafBlock) Log_Message("The last block is not a 3rd-level block.\n");
  // With no block at all, the whole area after the root table counts as one hole. Space that was
  // reserved when the file was made, and which no entry names, is reported as a hole as well.
  uint32_t lastEnd = map.empty() ? cs->dataStart : map.back().sector + BlockLength(cs, map.back());
  if (lastEnd < cs->fileSectors) {
    Log_Message("There is a hole of %d sectors after the last block.\n", int(cs->fileSectors - lastEnd));
    cs->found.holes++;
  }
  Log_Message("Found %d holes\n", int(cs->found.holes));
}

// Clears every invalid entry: in the root table, and in each leaf block that holds one.
bool FixUnambiguous(CheckState *cs) {
  const COWDiskHeader &h = cs->header;
  bool rootChanged = false;
  // Holds each root index once, so a leaf block with many bad entries is read and written a single
  // time.
  std::vector<uint16_t> leaves;
  for (const BackMapEntry &b : cs->strayMap) {
    if (b.leafIndex == kLeafBlock) {
      Log_Message("Clearing 1st-level entry [%u]\n", b.rootIndex);
      // Changed in memory only. The table goes to the file after the leaf blocks, in one write.
      cs->root[b.rootIndex] = 0;
      rootChanged = true;
    } else if (std::find(leaves.begin(), leaves.end(), b.rootIndex) == leaves.end()) {
      leaves.push_back(b.rootIndex);
    }
  }
  uint8_t leaf[COW_LEAF_ENTRIES * COW_ENTRY_BYTES];
  for (uint16_t r : leaves) {
    uint64_t at = uint64_t(cs->root[r]) * COW_SECTOR_BYTES;
    if (cs->root[r] == 0) continue;  // the leaf block itself was cleared
    if (!ReadAt(cs->fd, leaf, sizeof leaf, at)) {
      Msg_Append("msg.dskcheck.errorfix.readLeafBlock", "Unable to read a 2nd-level block.\n");
      return false;
    }
    // Goes through the whole stray list for each leaf block and clears all entries that belong to
    // it before the block is written back.
    for (const BackMapEntry &b : cs->strayMap) {
      if (b.rootIndex != r || b.leafIndex == kLeafBlock) continue;
      Log_Message("Clearing 2nd-level entry [%u] in the 2nd-level block [%u]\n", b.leafIndex, r);
      Put32(leaf + 4 * b.leafIndex, 0);
    }
    if (!WriteAt(cs->fd, leaf, sizeof leaf, at)) {
      Msg_Append("msg.dskcheck.errorfix.writeLeafBlock", "Unable to write 2nd-level block after fixing it.\n");
      return false;
    }
  }
  if (rootChanged) {
    // The buffer starts as zeros, so the words behind the last entry in the final table sector are
    // written as zero.
    std::vector<uint8_t> raw(size_t(COWFormat_RootSectors(h.rootEntries)) * COW_SECTOR_BYTES, 0);
    for (uint32_t i = 0; i < h.rootEntries; i++) Put32(raw.data() + 4 * i, cs->root[i]);
    if (!WriteAt(cs->fd, raw.data(), raw.size(), uint64_t(h.rootOffset) * COW_SECTOR_BYTES)) {
      Msg_Append("msg.dskcheck.errorfix.writeRootBlock", "Unable to write 1st-level block after fixing it.\n");
      return false;
    }
  }
  // Set once all writes were accepted. The result still depends on the sync, because the caller
  // may mark the header clean only after the cleared entries have reached the disk.
  cs->found.fixed = 1;
  return fdatasync(cs->fd) == 0;
}

// Tells the user the outcome when nothing may be written; Analyse calls it only if canFix is
// false. It changes neither the file nor the counts.
void Verdict(CheckState *cs) {
  const COWCheckFindings &f = cs->found;
  char *url = Url_Get(kUrlDiskChecker, false);
  const char *u = url ? url : "";
  Msg_Reset(false);
  // Holes alone don't make a disk inconsistent: they only waste space. They count in the wording
  // only together with bad entries, and then the user is told the errors are ambiguous.
  if (f.unambiguous == 0 && f.ambiguous == 0) {
    Log_Message("COWDISK: No unambiguous or ambiguous errors.\n");
    Msg_Hint(true, "hint.cowdisk.analyze.noerrs", MSG_HINT_OK, "The virtual disk \"%s\" is consistent.\n", cs->path);
  } else if (f.ambiguous == 0 && f.holes) {
    Log_Message("COWDISK: Found %d unambiguous errors and %d hole(s).\n", int(f.unambiguous), int(f.holes));
    Msg_Hint(true, "hint.cowdisk.unamb.holes.found", MSG_HINT_OK,
             "Found %d unambiguous errors and %d holes.\nThe virtual disk \"%s\" has ambiguous "
             "errors.\n\nPlease read the detailed information available at\n\"%s\"\nto fix these errors.\n",
             int(f.unambiguous), int(f.holes), cs->path, u);
  } else if (f.ambiguous == 0) {
    Log_Message("COWDISK: Found %d unambiguous errors.\n", int(f.unambiguous));
    Msg_Hint(true, "hint.cowdisk.unamb.errs.found", MSG_HINT_OK,
             "Found %d unambiguous errors.\nThe virtual disk \"%s\" has unambiguous errors.\n\nPlease "
             "read the detailed information available at\n\"%s\"\nto fix these errors.\n",
             int(f.unambiguous), cs->path, u);
  } else if (f.unambiguous) {
    Log_Message("COWDISK: Found %d ambiguous and %d unambiguous errors.\n", int(f.ambiguous), int(f.unambiguous));
    Msg_Hint(true, "hint.cowdisk.unamb-amb.errs.found", MSG_HINT_OK,
             "Found %d unambiguous errors.\nFound %d ambiguous errors.\nThe virtual disk \"%s\" has "
             "ambiguous errors.\n\nPlease read the detailed information available at\n\"%s\"\nto fix "
             "these errors.\n",
             int(f.unambiguous), int(f.ambiguous), cs->path, u);
  } else {
    Log_Message("COWDISK: Found %d ambiguous errors.\n", int(f.ambiguous));
    Msg_Hint(true, "hint.cowdisk.amb.errs.found", MSG_HINT_OK,
             "Found %d ambiguous errors.\nThe virtual disk \"%s\" has ambiguous errors.\n\nPlease read "
             "the detailed information available at\n\"%s\"\nto fix these errors.\n",
             int(f.ambiguous), cs->path, u);
  }
  free(url);
}

// The analysis proper; FALSE with a message pending when the file cannot be passed.
bool Analyse(CheckState *cs, const uint8_t *raw) {
  // The passes run in this order because each needs what the one before it filled in, and a
  // failure stops the run before anything is written.
  if (!AnalyseHeader(cs, raw) || !BuildBackMap(cs)) return false;
  FindOverlapsAndHoles(cs);
  const COWCheckFindings &f = cs->found;
  // A file that can't be fixed still gives true, whatever was found. A caller that needs to know
  // about errors has to look at the counts in the findings.
  if (!cs->canFix) {
    Verdict(cs);
    return true;
  }
  char *url = Url_Get(kUrlDiskChecker, false);
  // Copied into a string so that the returns below don't each have to free the URL.
  std::string u = url ? url : "";
  free(url);
  // When two entries claim the same sectors, nothing in the file says which one is right, so there
  // is no repair to offer and the file is left as it was.
  if (f.ambiguous) {
    Log_Message("COWDISK: Found %d ambiguous errors\n", int(f.ambiguous));
    Msg_Append("msg.cowdisk.amb.errs.found",
               "Found %d ambiguous errors.\nThe virtual disk \"%s\" has ambiguous errors.\n\nPlease "
               "read the detailed information available at\n\"%s\"\nto fix these errors.\n",
               int(f.ambiguous), cs->path, u.c_str());
    return false;
  }
  // Bad entries together with holes are refused in the same way, without asking. Clearing the
  // entries would give up sectors that may still hold their data.
  if (f.unambiguous && f.holes) {
    Log_Message("COWDISK: Found %d unambiguous errors and %d holes.\n", int(f.unambiguous), int(f.holes));
    Msg_Append("msg.cowdisk.amb.errs.found",
               "Found %d unambiguous errors and %d holes.\nThe virtual disk \"%s\" has ambiguous "
               "errors.\n\nPlease read the detailed information available at\n\"%s\"\nto fix these errors.\n",
               int(f.unambiguous), int(f.holes), cs->path, u.c_str());
    return false;
  }
  if (f.unambiguous) {
    int answer = Msg_Question(kYesNo, "msg.cowdisk.fixunamb", "The disk '%s' contains %d errors.\nDo you want to fix them?\n",
                              cs->path, int(f.unambiguous));
    // Any answer but Yes leaves the file untouched and its check unfinished, so the caller sees a
    // failure.
    if (answer != kYes) {
      Log_Message("COWDISK: Refused to fix unambiguous errors for %s\n", cs->path);
      return false;
    }
    if (!FixUnambiguous(cs)) return false;
  }
  // Mark the file consistent. The generation stays: rolling it back to the saved one
  // would make a child taken before the unclean close match a parent that has changed.
  COWDiskHeader h = cs->header;
  // From here on the header describes a checked file: the inconsistent flag is dropped, the next
  // grain goes to the end of the file, and the saved generation equals the current one, which is
  // how a clean close looks. This comes after the repair so that a crash in between leaves the
  // file still unmarked.
  h.flags = (h.flags & ~COW_FLAG_INCONSISTENT) | COW_FLAG_CHECK_CAPABLE;
  h.freeSector = cs->fileSectors;
  h.savedGeneration = h.generation;
  uint8_t out[COW_HEADER_SIZE];
  COWFormat_Encode(&h, out);
  if (!WriteAt(cs->fd, out, sizeof out, 0) || fdatasync(cs->fd) != 0) {
    Msg_Append("msg.cowdisk.error.hdrWrite", "Unable to write %u bytes: %s of disk header.\n\n",
               unsigned(sizeof out), Msg_ErrnoText());
    return false;
  }
  cs->found.marked = 1;
  Log_Message("COWDISK: Virtual disk %s is consistent.\n", cs->path);
  return true;
}

}  // namespace

// Opens the file itself, so callers that hold it open should close it first. Each step below runs
// only if the ones before it succeeded, and all of them end at the common unlock and close. If the
// open fails, the function returns before findings is written.
int COWDisk_Check(const char *path, uint32_t memberNumber, bool readOnly, DiskMode mode,
                  bool sizeCheck, COWCheckFindings *findings) {
  CheckState cs;
  cs.path = path;
  cs.canFix = mode != DISK_MODE_NONPERSISTENT && !readOnly;
  cs.fd = open(path, (cs.canFix ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (cs.fd < 0) {
    if (cs.canFix) {
      Msg_Append("msg.cowdisk.write.open.err", "Unable to open the virtual disk \"%s\"\nfor writing: %s.\n", path, Msg_ErrnoText());
    } else {
      Msg_Append("msg.cowdisk.read.open.err", "Unable to open the virtual disk \"%s\"\nfor reading: %s.\n", path, Msg_ErrnoText());
    }
    return -1;
  }
  int result = -1;
  uint8_t raw[COW_HEADER_SIZE];
  struct stat sb;
  // Only member 0 asks for the lock. Other members keep this start value, so locked stays false
  // for them and nothing is unlocked at the end.
  int lock = DISK_LOCK_UNLOCKED;
  // The magic number is read before the lock is requested, so that no lock is made for a file that
  // is no virtual disk.
  if (!ReadAt(cs.fd, raw, sizeof raw, 0)) {
    Msg_Append("msg.cowdisk.error.headerNoLock",
               "Unable to read header of the virtual disk. \"%s\" doesn't appear to be a virtual disk.\n", path);
  } else if (Get32(raw) != COW_MAGIC) {
    Msg_Append("msg.cowdisk.error.magic", "Wrong magic number %u in \"%s\"  This does not appear to be a virtual disk.\n",
               Get32(raw), path);
  } else if (memberNumber == 0 &&
             (lock = Disk_LockFile(path, path, !cs.canFix)) == DISK_LOCK_FAILED) {
    // the lock's own message is pending
  } else if ((cs.locked = lock == DISK_LOCK_LOCKED), fstat(cs.fd, &sb) != 0) {
    Msg_Append("msg.cowdisk.statFailed", "Failed to get size of %s: %s.\n", path, Msg_ErrnoText());
  } else {
    if (sb.st_size % COW_SECTOR_BYTES) {
      Log_Message("Virtual disk size (%ld) is not a multiple of the sector\nsize (%u).  Extra bytes will be ignored.\n",
                  long(sb.st_size), COW_SECTOR_BYTES);
    }
    // Rounded down to whole sectors and held at the 32-bit limit. With 512-byte sectors a file of
    // 1000300 bytes has 1953 sectors and the last 364 bytes are ignored.
    cs.fileSectors = uint32_t(std::min<uint64_t>(uint64_t(sb.st_size) / COW_SECTOR_BYTES, UINT32_MAX));
    // The header again, now that the file is locked.
    if (!ReadAt(cs.fd, raw, sizeof raw, 0)) {
      Msg_Append("msg.cowdisk.continue.header", "Unable to read header of the locked virtual disk\n\"%s\".\n", path);
    } else {
      COWDiskHeader h;
      bool analyse = true;
      // A header that doesn't decode is analysed anyway, so that the error is reported and isn't
      // skipped as if the file needed no check.
      if (sizeCheck && COWFormat_Decode(std::span<const uint8_t>(raw, sizeof raw), &h) == COW_HEADER_OK) {
        analyse = COWDisk_NeedsCheck(&h, path, uint64_t(sb.st_size));
      }
      if (!analyse || Analyse(&cs, raw)) {
        Log_Message("\n");
        result = 0;
      }
    }
  }
  // The lock goes only if this call got it. The counts are handed out after a failed analysis too,
  // so they can be those of an unfinished run.
  if (cs.locked) Disk_UnlockFile(path, path, true, !cs.canFix);
  close(cs.fd);
  if (findings) *findings = cs.found;
  return result;
}

int BigCOWDisk_Check(const char *path, bool readOnly, DiskMode mode, bool sizeCheck) {
  COWDiskHeader h;
  COWHeaderError error;
  if (!COWDisk_ReadHeader(path, &h, &error)) {
    COWDisk_AppendHeaderError(path, &h, error);
    return -1;
  }
  // The number of members comes from the header at path alone; the members' names are built from
  // that path and an index.
  uint32_t count = COWFormat_MemberCount(&h);
  for (uint32_t k = 0; k < count; k++) {
    char *member = COWFormat_MemberName(path, k);
    // A name that can't be built counts as a failed check. The name is freed after the log line
    // that still uses it, and free accepts null.
    int r = member ? COWDisk_Check(member, k, readOnly, mode, sizeCheck) : -1;
    if (r != 0) Log_Message("BigCOWDisk_Check: Disk check failure %s\n", member ? member : path);
    free(member);
    if (r != 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// The grain iterator.

struct COWGrainIterator {
  // Pairs a grain's place in the file with the place on the disk that it holds. The list is sorted
  // by the first and callers work with the second.
  struct Grain {
    uint32_t fileSector;
    uint32_t diskSector;
  };
  std::vector<Grain> grains;
  size_t next = 0;
};

// Takes a snapshot of the map: grains allocated after this call aren't in it. The result is null
// on every failure. The node must be an open copy-on-write one, because its state is used without
// a test.
bool COWDisk_CreateGrainIterator(DiskNode *node, COWGrainIterator **iterator) {
  *iterator = nullptr;
  COWDiskState *st = COWDisk_State(node);
  auto *it = new (std::nothrow) COWGrainIterator;
  if (!it) {
    Msg_Append("msg.createIterator.iterState.notEnoughMemory", "Unable to allocate %u bytes of memory.\n",
               unsigned(sizeof *it));
    return false;
  }
  uint32_t entries[COW_LEAF_ENTRIES];
  for (uint32_t r = 0; r < st->rootEntries; r++) {
    if (st->rootTable[r] == 0) continue;
    if (!COWDisk_LeafBlock(node, r, entries)) {
      Msg_Append("msg.createIter.error.readLeafBlock", "Unable to read 2nd-level block.\n");
      delete it;
      return false;
    }
    for (uint32_t j = 0; j < COW_LEAF_ENTRIES; j++) {
      if (entries[j] == 0) continue;
      // The position in the map gives the disk sector. If a leaf had 512 entries and a grain 128
      // sectors, entry 3 of leaf 2 would be (1024 + 3) * 128 = sector 131456.
      uint64_t disk = (uint64_t(r) * COW_LEAF_ENTRIES + j) * st->grain;
      if (disk > UINT32_MAX) continue;  // beyond what a 32-bit sector names: never written
      if (it->grains.size() == it->grains.capacity()) {
        // Grown in steps; a step that fails stops the walk with a message (the
        // exception never leaves this function).
        try {
          it->grains.reserve(it->grains.capacity() + kBackMapStep);
        } catch (const std::bad_alloc &) {
          Msg_Append("msg.createIter.error.bmAppend", "Unable to continue: Cannot allocate memory.\n");
          delete it;
          return false;
        }
      }
      it->grains.push_back({entries[j], uint32_t(disk)});
    }
  }
  using Grain = COWGrainIterator::Grain;
  // The map yields grains in disk order, but they were appended in the order of their first
  // writes. Sorting by file sector turns the later walk into one forward pass.
  std::sort(it->grains.begin(), it->grains.end(),
            [](const Grain &a, const Grain &b) { return a.fileSector < b.fileSector; });
  *iterator = it;
  return true;
}

// The length is always the whole grain and isn't cut at the disk's capacity. After the last grain
// the outputs stay as they were, and further calls keep giving false.
bool COWDisk_NextGrain(DiskNode *node, COWGrainIterator *iterator, uint32_t *diskSector, uint32_t *count,
                       uint32_t *fileSector) {
  if (iterator->next >= iterator->grains.size()) return false;
  const COWGrainIterator::Grain &g = iterator->grains[iterator->next++];
  *diskSector = g.diskSector;
  *count = COWDisk_State(node)->grain;
  if (fileSector) *fileSector = g.fileSector;
  return true;
}

uint32_t COWDisk_GrainCount(const COWGrainIterator *iterator) { return uint32_t(iterator->grains.size()); }
// Starts the same list over without reading the map again.
void COWDisk_RewindGrains(COWGrainIterator *iterator) { iterator->next = 0; }
void COWDisk_FreeGrainIterator(COWGrainIterator *iterator) { delete iterator; }
