// Partition tables read from disk images built in memory: the master boot record, the
// extended chain, BSD slices, and tables built to break the scanner.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "disklib/partition.h"
#include "foundation/msg.h"

namespace {

using Sector = std::vector<uint8_t>;

// A sparse disk: sectors not written read as zeros.
struct FakeDisk {
  std::map<uint64_t, Sector> sectors;
  int reads = 0;

  // Resizing keeps the bytes already there, so Table, Label and later calls can write into the
  // same sector. The reference stays good while other sectors are added, since std::map does not
  // move its elements.
  Sector &At(uint64_t n) {
    Sector &s = sectors[n];
    s.resize(kPartitionSectorSize, 0);
    return s;
  }
  // A description sector with its signature and the given entries {slot, type, start, size}.
  void Table(uint64_t n, std::initializer_list<std::array<uint32_t, 4>> rows) {
    Sector &s = At(n);
    s[510] = 0x55;
    s[511] = 0xAA;
    for (const auto &r : rows) {
      // Slots count from 1: slot 1 starts at byte 446 and slot 4 at 494, ending at 510 where the
      // signature begins. The bytes left unset, such as the cylinder/head/sector fields, stay
      // zero.
      uint8_t *e = &s[446 + 16 * (r[0] - 1)];
      e[4] = uint8_t(r[1]);
      Put(e + 8, r[2]);
      Put(e + 12, r[3]);
    }
  }
  // The label goes into the slice's second sector, so a slice at 100 has it in sector 101. Entries
  // are 16 bytes from byte 148: index 21 ends at byte 500, and an index 22 would run past the
  // sector's 512 bytes.
  void Label(uint64_t sliceStart, uint16_t count, std::initializer_list<std::array<uint32_t, 4>> rows) {
    Sector &s = At(sliceStart + 1);
    Put(&s[0], 0x82564557);
    Put(&s[132], 0x82564557);
    s[138] = uint8_t(count);
    s[139] = uint8_t(count >> 8);
    for (const auto &r : rows) {  // {index, size, offset, fstype}
      uint8_t *e = &s[148 + 16 * r[0]];
      Put(e, r[1]);
      Put(e + 4, r[2]);
      e[12] = uint8_t(r[3]);
    }
  }
  static void Put(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
  }
  static bool Read(void *context, uint64_t first, uint32_t count, uint8_t *buffer) {
    FakeDisk *disk = static_cast<FakeDisk *>(context);
    disk->reads++;
    for (uint32_t i = 0; i < count; i++) {
      auto it = disk->sectors.find(first + i);
      if (it == disk->sectors.end()) {
        memset(buffer + i * kPartitionSectorSize, 0, kPartitionSectorSize);
      } else {
        memcpy(buffer + i * kPartitionSectorSize, it->second.data(), kPartitionSectorSize);
      }
    }
    return true;
  }
};

std::vector<std::array<uint32_t, 6>> Listed() {
  std::vector<std::array<uint32_t, 6>> out;
  for (int i = 0; i < Partition_Count(); i++) {
    const PartitionEntry *e = Partition_Get(i);
    out.push_back({e->number, e->container, e->scheme, e->typeId, e->start, e->size});
  }
  return out;
}

// What the scan writes to standard error.
struct StderrCapture {
  // Descriptor 2 itself is redirected, so output is caught whichever way it is written. The flush
  // first sends text buffered earlier to the old target.
  StderrCapture() {
    fflush(stderr);
    saved = dup(2);
    file = tmpfile();
    dup2(fileno(file), 2);
  }
  // Call it once: it puts descriptor 2 back and closes both the saved descriptor and the file.
  // There is no destructor, so until it runs stderr stays redirected.
  std::string Text() {
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rewind(file);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    fclose(file);
    return out;
  }
  int saved;
  FILE *file;
};

// Two bases are at work. A data entry counts from the sector of its own table: 2500 + 63 = 2563. A
// link counts from the start of the whole extended partition: 2000 + 1500 = 3500, not 2500 + 1500.
// Links inside the chain are followed but not listed, and logical numbers begin at 5 although
// slots 3 and 4 are empty.
TEST(PartitionTest, MasterBootRecordAndExtendedChainWithAbsoluteStarts) {
  FakeDisk disk;
  disk.Table(0, {{1, 0x83, 63, 1000}, {2, 0x05, 2000, 9000}});
  disk.Table(2000, {{1, 0x83, 63, 100}, {2, 0x05, 500, 600}});  // logical 5, link to +500
  disk.Table(2500, {{1, 0x82, 63, 200}, {2, 0x05, 1500, 600}});  // logical 6
  disk.Table(3500, {{1, 0x07, 63, 300}});                        // logical 7, end of chain
  ASSERT_TRUE(Partition_Scan(FakeDisk::Read, &disk));
  std::vector<std::array<uint32_t, 6>> expected = {
      {1, 0, 0, 0x83, 63, 1000}, {2, 1, 0, 0x05, 2000, 9000}, {5, 0, 0, 0x83, 2063, 100},
      {6, 0, 0, 0x82, 2563, 200}, {7, 0, 0, 0x07, 3563, 300}};
  EXPECT_EQ(Listed(), expected);
  EXPECT_EQ(Partition_Find(6)->start, 2563u);
  EXPECT_EQ(Partition_Find(3), nullptr);
  EXPECT_EQ(Partition_Get(5), nullptr);
  EXPECT_EQ(Partition_Get(-1), nullptr);
}

// The label's partitions are listed straight after their slice, ahead of primary 3, and are
// numbered from 5. Index 1 has size 0 and uses up no number, so index 2 becomes 6. Label offsets
// are absolute disk sectors: 164 comes back as 164, not 264.
TEST(PartitionTest, BsdSliceListsItsLabelsPartitions) {
  FakeDisk disk;
  disk.Table(0, {{1, 0xA5, 100, 5000}, {3, 0x0c, 6000, 10}});
  disk.Label(100, 3, {{0, 400, 164, 7}, {1, 0, 0, 0}, {2, 800, 564, 1}});
  ASSERT_TRUE(Partition_Scan(FakeDisk::Read, &disk));
  std::vector<std::array<uint32_t, 6>> expected = {
      {1, 1, 0, 0xA5, 100, 5000}, {5, 0, 1, 7, 164, 400}, {6, 0, 1, 1, 564, 800}, {3, 0, 0, 0x0c, 6000, 10}};
  EXPECT_EQ(Listed(), expected);
}

TEST(PartitionTest, BadTablesFailWithTheirTexts) {
  struct Case {
    const char *what;
    void (*build)(FakeDisk &);
    bool ok;
    const char *text;
  };
  const Case cases[] = {
      {"no signature", [](FakeDisk &d) { d.At(0); }, false, "Invalid sector magic number\n"},
      {"second extended entry ignored",
       [](FakeDisk &d) {
         // Sector 300 is left unwritten and so has no signature; following the second entry would
         // fail the scan.
         d.Table(0, {{1, 0x05, 100, 10}, {2, 0x0f, 300, 10}});
         d.Table(100, {{1, 0x83, 1, 5}});
       },
       true,
       "The partition table has a bad format: only one extended partition entry is allowed in a description "
       "sector. Ignoring additional extended partition.\n"},
      {"BSD slice inside the chain",
       [](FakeDisk &d) {
         d.Table(0, {{1, 0x05, 100, 10}});
         d.Table(100, {{1, 0xA6, 1, 5}});
       },
       false,
       "The partition table has a bad format: a BSD slice partition entry is not allowed in a non-MBR "
       "description sector\n"},
      {"two data entries in the chain",
       [](FakeDisk &d) {
         d.Table(0, {{1, 0x05, 100, 10}});
         d.Table(100, {{1, 0x83, 1, 5}, {2, 0x83, 6, 5}});
       },
       false,
       "The partition table has a bad format: only one partition entry is allowed in a non-MBR description "
       "sector\n"},
      {"bad slice magic",
       [](FakeDisk &d) { d.Table(0, {{1, 0xA5, 100, 10}}); }, false, "Invalid slice magic number\n"},
      {"chain that links to itself",
       [](FakeDisk &d) {
         d.Table(0, {{1, 0x05, 100, 10}});
         // A link of 0 leads to 100 + 0, the very sector that holds it.
         d.Table(100, {{1, 0x83, 1, 5}, {2, 0x05, 0, 10}});
       },
       false, "The partition table has a bad format: the extended partition chain loops.\n"},
      {"logical start past 32 bits",
       [](FakeDisk &d) {
         d.Table(0, {{1, 0x05, 0xFFFFFF00u, 10}});
         // 0xFFFFFF00 + 0x200 = 0x100000100, one bit more than a 32-bit start can hold.
         d.Table(0xFFFFFF00u, {{1, 0x83, 0x200, 5}});
       },
       false, "The partition table has a bad format: a partition starts beyond the 32-bit sector range.\n"},
  };
  for (const Case &c : cases) {
    FakeDisk disk;
    c.build(disk);
    StderrCapture err;
    // The checks below are EXPECT so that Text() runs, and stderr comes back, even when the result
    // is wrong.
    bool ok = Partition_Scan(FakeDisk::Read, &disk);
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(err.Text(), c.text) << c.what;
  }
}

TEST(PartitionTest, ALongChainStopsAtTheThirtyThirdEntryAndAtItsLength) {
  FakeDisk disk;
  disk.Table(0, {{1, 0x05, 1000, 100000}});
  for (uint32_t k = 0; k < 40; k++) {  // each link one sector further
    // Sector 1000 + k links to 1000 + k + 1. With the extended partition itself this makes 41
    // entries, more than the table stores.
    disk.Table(1000 + k, {{1, 0x83, 1, 1}, {2, 0x05, k + 1, 1}});
  }
  StderrCapture err;
  EXPECT_FALSE(Partition_Scan(FakeDisk::Read, &disk));
  EXPECT_EQ(err.Text(), "Not enough room to store the partition table. Note to developers: Increase "
                        "LOOP_SRV_MAX_PARTITIONS\n");
  EXPECT_EQ(Partition_Count(), kPartitionMaxEntries);  // what was stored stays

  // Links without data entries store nothing; the chain's length stops them.
  FakeDisk empty;
  empty.Table(0, {{1, 0x05, 1000, 100000}});
  for (uint32_t k = 0; k < 100; k++) empty.Table(1000 + k, {{2, 0x05, k + 1, 1}});
  StderrCapture err2;
  EXPECT_FALSE(Partition_Scan(FakeDisk::Read, &empty));
  EXPECT_EQ(err2.Text(), "The partition table has a bad format: the extended partition chain is too long.\n");
  EXPECT_LE(empty.reads, 64);
}

// The sector has room for (512 - 148) / 16 = 22 whole entries, so the count of 60000 is cut to 22
// with a message and the scan still succeeds. Indexes 1 to 20 are empty, which makes index 21
// number 6.
TEST(PartitionTest, LabelCountBeyondItsSectorReadsOnlyWhatIsThere) {
  FakeDisk disk;
  disk.Table(0, {{1, 0xB7, 100, 5000}});
  disk.Label(100, 60000, {{0, 10, 200, 7}, {21, 20, 300, 1}});
  StderrCapture err;
  ASSERT_TRUE(Partition_Scan(FakeDisk::Read, &disk));
  EXPECT_EQ(err.Text(), "The disklabel lists 60000 partitions; only the 22 its sector holds are read.\n");
  std::vector<std::array<uint32_t, 6>> expected = {
      {1, 1, 0, 0xB7, 100, 5000}, {5, 0, 1, 7, 200, 10}, {6, 0, 1, 1, 300, 20}};
  EXPECT_EQ(Listed(), expected);
}

TEST(PartitionTest, NamesAndPrintedList) {
  const struct {
    uint32_t scheme, id;
    const char *name;
  } names[] = {{0, 0x83, "Linux"}, {0, 0x0f, "Win95 Ext'd (LBA)"}, {0, 0xff, "BBT"}, {0, 0x99, "Unknown"},
               {1, 0x11, "Linux"}, {1, 0x0a, "Unknown"}, {1, 0x42, "Unknown"}, {2, 0x83, "Bug!"}};
  for (const auto &n : names) EXPECT_STREQ(Partition_TypeName(n.scheme, n.id), n.name) << n.id;
  EXPECT_STREQ(Partition_SchemeName(0), "BIOS");
  EXPECT_STREQ(Partition_SchemeName(1), "BSD");
  EXPECT_STREQ(Partition_SchemeName(7), "Bug!");

  FakeDisk disk;
  // 3000000000 lies above 2^31, so a start printed as a signed number would show up negative; it
  // also fills the ten-character column exactly.
  disk.Table(0, {{1, 0x83, 63, 1000}, {2, 0x05, 3000000000u, 9000}});
  disk.Table(3000000000u, {{1, 0x82, 63, 100}});
  ASSERT_TRUE(Partition_Scan(FakeDisk::Read, &disk));
  for (bool dataOnly : {false, true}) {
    FILE *f = tmpfile();
    Partition_Print(fileno(f), dataOnly);
    rewind(f);
    std::string out(4096, '\0');
    out.resize(fread(out.data(), 1, out.size(), f));
    fclose(f);
    std::string expected =
        "Nr      Start       Size Type Id Sytem                   \n"
        "-- ---------- ---------- ---- -- ------------------------\n"
        " 1         63       1000 BIOS 83 Linux\n";
    // Containers are left out of the data-only list. The id column is hexadecimal, two wide and
    // padded with a blank.
    if (!dataOnly) expected += " 2 3000000000       9000 BIOS  5 Extended\n";
    expected += " 5 3000000063        100 BIOS 82 Linux swap\n";
    EXPECT_EQ(out, expected) << dataOnly;
  }
}

TEST(PartitionTest, DeviceReaderSeeksAndReadsWholeSectors) {
  char name[] = "/tmp/halvex-part-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  std::vector<uint8_t> image(3 * kPartitionSectorSize);
  for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i / kPartitionSectorSize + 1);
  ASSERT_EQ(write(fd, image.data(), image.size()), ssize_t(image.size()));
  uint8_t buf[2 * kPartitionSectorSize];
  ASSERT_TRUE(FdReader(&fd, 1, 2, buf));
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(buf[kPartitionSectorSize], 3);
  Msg_Reset(false);
  // Sectors 2 and 3 are asked for but the image ends after sector 2, so a partial read counts as a
  // failure.
  EXPECT_FALSE(FdReader(&fd, 2, 2, buf));  // past the end
  EXPECT_NE(std::string(Msg_GetMessages()).find("Unable to read from the device: "), std::string::npos);
  Msg_Reset(false);
  // This sector number times 512 does not fit a signed 64-bit file offset, so the seek is what
  // fails.
  EXPECT_FALSE(FdReader(&fd, ~uint64_t(0) / 2, 1, buf));
  EXPECT_NE(std::string(Msg_GetMessages()).find("Unable to seek on the device: "), std::string::npos);
  Msg_Reset(false);
  close(fd);
}

}  // namespace
