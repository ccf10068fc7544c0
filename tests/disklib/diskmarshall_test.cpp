// The flat form of disk descriptions: golden bytes of each form, round trips, the buffer
// limit, and hostile forms refused before anything is copied.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskmarshall.h"
#include "foundation/msg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the flat byte form of plain and safe raw disk descriptions in both directions. Tests fill
// a description, or spell out a form with U32 and Str, then compare it with fixed bytes, read it
// back and write it again. The hostile cases start from a small valid form and change one thing,
// so a refusal can be traced to that change. Words are little-endian, 63 becoming 3f 00 00 00.
// Message text is state shared between tests, so it is reset before a test searches it.
void U32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
// A string is its length with the NUL counted, then its bytes: "ide" gives 4 and 69 64 65 00. NULL
// gives a length of 0 and no bytes, unlike an empty string, whose length is 1.
void Str(Bytes &b, const char *s) {
  if (!s) return U32(b, 0);
  U32(b, uint32_t(strlen(s) + 1));
  b.insert(b.end(), s, s + strlen(s) + 1);
}
// Takes two digits at a time and skips spaces only between pairs, so each group needs an even
// number of digits.
Bytes Hex(const char *text) {
  Bytes out;
  for (const char *p = text; *p;) {
    if (*p == ' ') {
      p++;
      continue;
    }
    out.push_back(uint8_t(strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

// calloc leaves count at 0 and the names of the extents NULL, so AddExtent starts at extent 0. The
// block and its strings belong to the caller, who releases them with PlainDisk_FreeParams.
PlainDiskParams *NewPlain(const char *driveType) {
  auto *p = static_cast<PlainDiskParams *>(calloc(1, sizeof(PlainDiskParams)));
  p->kind = DISK_KIND_PLAIN;
  p->driveType = driveType ? strdup(driveType) : nullptr;
  return p;
}
// Appends at count and raises it; callers keep within PLAINDISK_MAX_EXTENTS. The names are copied,
// because PlainDisk_FreeParams releases them with the description.
void AddExtent(PlainDiskParams *p, const char *file, const char *source, uint32_t first,
               uint32_t count, uint8_t readOnly, uint8_t allocate, uint8_t create, uint8_t copy) {
  PlainDiskExtent &e = p->extents[p->count++];
  e.file = strdup(file);
  e.sourceDevice = source ? strdup(source) : nullptr;
  e.firstSector = first;
  e.sectorCount = count;
  e.readOnly = readOnly;
  e.allocate = allocate;
  e.create = create;
  e.copyFromDevice = copy;
}

// The 0xAB fill makes a byte that was counted but not written show up in a comparison. The check
// is an EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
// the result is empty.
Bytes MarshallPlain(const PlainDiskParams *p) {
  Bytes buffer(DISKMARSHALL_BUFFER_SIZE, 0xAB);
  size_t length = 0;
  EXPECT_TRUE(Disk_MarshallPlainParams(p, buffer.data(), buffer.size(), &length));
  buffer.resize(length);
  return buffer;
}
Bytes MarshallSafeRaw(const SafeRawDiskInfo *info) {
  Bytes buffer(DISKMARSHALL_BUFFER_SIZE, 0xAB);
  size_t length = 0;
  EXPECT_TRUE(Disk_MarshallSafeRawInfo(info, buffer.data(), buffer.size(), &length));
  buffer.resize(length);
  return buffer;
}

class DiskMarshallTest : public ::testing::Test {
 protected:
  void SetUp() override { Msg_Reset(false); }
  void TearDown() override { Msg_Reset(false); }
};

// ---------------------------------------------------------------------------------------
// The plain form.

TEST_F(DiskMarshallTest, PlainFormsAreTheseBytes) {
  PlainDiskParams *empty = NewPlain("ide");
  EXPECT_EQ(MarshallPlain(empty), Hex("04000000 69646500 00000000"));
  PlainDisk_FreeParams(empty);

  PlainDiskParams *p = NewPlain("scsi");
  // An extent is written as file, source, read-only, first sector, sector count, allocate, copy,
  // create. The last two are the other way round in AddExtent, so create 1 and copy 0 here appear
  // as 00000000 and then 01000000.
  AddExtent(p, "a.dat", nullptr, 63, 1000, 1, 1, 1, 0);
  AddExtent(p, "/dev/sda1", "/dev/sda", 2048, 16, 0, 0, 0, 1);
  EXPECT_EQ(MarshallPlain(p), Hex("05000000 73637369 00"          // "scsi"
                                  "02000000"                      // two extents
                                  "06000000 612e6461 7400"        // "a.dat"
                                  "00000000"                      // no source device
                                  "01000000 3f000000 e8030000"    // read-only, 63, 1000
                                  "01000000 00000000 01000000"    // allocate, copy, create
                                  "0a000000 2f646576 2f736461 3100"  // "/dev/sda1"
                                  "09000000 2f646576 2f736461 00"    // "/dev/sda"
                                  "00000000 00080000 10000000"
                                  "00000000 01000000 00000000"));
  PlainDisk_FreeParams(p);

  // A description without a drive type writes a NULL string.
  PlainDiskParams *none = NewPlain(nullptr);
  EXPECT_EQ(MarshallPlain(none), Hex("00000000 00000000"));
  PlainDisk_FreeParams(none);
}

TEST_F(DiskMarshallTest, PlainDescriptionsComeBackAsTheyWent) {
  PlainDiskParams *p = NewPlain("ide");
  // Fills the description to its limit and takes the four flags from the bits of the index: extent
  // 5 has readOnly and create set, allocate and copyFromDevice clear. Every third extent, from 0
  // on, has a source device.
  for (uint32_t i = 0; i < PLAINDISK_MAX_EXTENTS; i++) {
    std::string file = "/vm/disk" + std::to_string(i) + ".dat";
    AddExtent(p, file.c_str(), i % 3 ? nullptr : "/dev/hdb", i * 1000, 999 + i, i & 1,
              (i >> 1) & 1, (i >> 2) & 1, (i >> 3) & 1);
  }
  Bytes form = MarshallPlain(p);
  PlainDiskParams *back = Disk_UnmarshallPlainParams(form.data(), form.size());
  ASSERT_NE(back, nullptr) << Msg_GetMessages();
  EXPECT_EQ(back->kind, uint32_t(DISK_KIND_PLAIN));
  EXPECT_STREQ(back->driveType, "ide");
  ASSERT_EQ(back->count, p->count);
  for (uint32_t i = 0; i < p->count; i++) {
    SCOPED_TRACE(i);
    const PlainDiskExtent &a = p->extents[i], &b = back->extents[i];
    EXPECT_STREQ(a.file, b.file);
    if (a.sourceDevice) {
      EXPECT_STREQ(a.sourceDevice, b.sourceDevice);
    } else {
      EXPECT_EQ(b.sourceDevice, nullptr);  // a length of 0 reads back as NULL
    }
    EXPECT_EQ(a.firstSector, b.firstSector);
    EXPECT_EQ(a.sectorCount, b.sectorCount);
    EXPECT_EQ(a.readOnly, b.readOnly);
    EXPECT_EQ(a.allocate, b.allocate);
    EXPECT_EQ(a.create, b.create);
    EXPECT_EQ(a.copyFromDevice, b.copyFromDevice);
  }
  // And written again, the same bytes.
  EXPECT_EQ(MarshallPlain(back), form);
  PlainDisk_FreeParams(back);
  PlainDisk_FreeParams(p);

  // Flags keep their low byte.
  Bytes flags;
  Str(flags, "ide");
  U32(flags, 1);
  Str(flags, "f");
  Str(flags, nullptr);
  // In the order of the form: read-only 0x101 keeps 01, first sector 5, sector count 6, allocate
  // 0x200 keeps 00, copy 0x1ff keeps ff, create 7. The words are cut to a byte, not turned into 0
  // or 1.
  for (uint32_t v : {0x101u, 5u, 6u, 0x200u, 0x1ffu, 0x7u}) U32(flags, v);
  PlainDiskParams *f = Disk_UnmarshallPlainParams(flags.data(), flags.size());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->extents[0].readOnly, 1);
  EXPECT_EQ(f->extents[0].allocate, 0);
  EXPECT_EQ(f->extents[0].copyFromDevice, 0xff);
  EXPECT_EQ(f->extents[0].create, 7);
  PlainDisk_FreeParams(f);
}

TEST_F(DiskMarshallTest, AFormMustEndBeforeTheBufferDoes) {
  PlainDiskParams *p = NewPlain("ide");
  // One byte more than the form needs, so buffer[12] is a guard while the size passed is 12.
  Bytes buffer(13, 0xAB);
  size_t length = 99;
  // 12 bytes of form in a 12-byte buffer do not fit, and nothing lands past the buffer.
  EXPECT_FALSE(Disk_MarshallPlainParams(p, buffer.data(), 12, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer[12], 0xAB);
  EXPECT_NE(std::string(Msg_GetMessages()).find("disk marshall buffer overflow\n"), std::string::npos);
  Msg_Reset(false);
  // A form has to be strictly shorter than the buffer: 12 bytes pass in 13, and the spare byte
  // stays unwritten.
  EXPECT_TRUE(Disk_MarshallPlainParams(p, buffer.data(), 13, &length));
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(buffer[12], 0xAB);

  // Long names on many extents pass the dialogs' buffer: refused, nothing past it.
  std::string longName(700, 'x');
  // p had no extents until now, so this fills it exactly. Each extent takes 4 + 701 + 4 + 24 = 733
  // bytes.
  for (int i = 0; i < PLAINDISK_MAX_EXTENTS; i++) AddExtent(p, longName.c_str(), nullptr, 0, 1, 0, 0, 0, 0);
  Bytes big(DISKMARSHALL_BUFFER_SIZE + 16, 0xAB);
  EXPECT_FALSE(Disk_MarshallPlainParams(p, big.data(), DISKMARSHALL_BUFFER_SIZE, &length));
  for (size_t i = DISKMARSHALL_BUFFER_SIZE; i < big.size(); i++) ASSERT_EQ(big[i], 0xAB);
  PlainDisk_FreeParams(p);

  SafeRawDiskInfo *info = SafeRawDisk_NewInfo();
  snprintf(info->device, sizeof info->device, "/dev/sdb");
  Bytes form = MarshallSafeRaw(info);  // 9 + 4 + 4 bytes
  ASSERT_EQ(form.size(), 17u);
  EXPECT_FALSE(Disk_MarshallSafeRawInfo(info, buffer.data(), 17, &length));
  Bytes room(18);
  EXPECT_TRUE(Disk_MarshallSafeRawInfo(info, room.data(), 18, &length));
  SafeRawDisk_FreeInfo(info);
}

// ---------------------------------------------------------------------------------------
// The safe raw form.

TEST_F(DiskMarshallTest, SafeRawFormsAreTheseBytesAndComeBack) {
  SafeRawDiskInfo *info = SafeRawDisk_NewInfo();
  snprintf(info->device, sizeof info->device, "/dev/sdb");
  // Range ends are exclusive: 0 to 63 is 63 sectors, and the next range starts at 63. The two
  // ranges differ in access, text and hole, so a mixed-up field shows.
  ASSERT_TRUE(SafeRawDisk_AddRange(info, 0, 63, SAFERAWDISK_RDONLY, "MBR", false));
  ASSERT_TRUE(SafeRawDisk_AddRange(info, 63, 1001, SAFERAWDISK_ACCESS, nullptr, true));
  info->action = SAFERAWDISK_ALLOW_ALL;  // not carried
  Bytes form = MarshallSafeRaw(info);
  EXPECT_EQ(form, Hex("09000000 2f646576 2f736462 00"  // "/dev/sdb"
                      "02000000"
                      "00000000 3f000000 01000000 04000000 4d425200 00000000"
                      "3f000000 e9030000 02000000 00000000 01000000"));
  SafeRawDiskInfo *back = Disk_UnmarshallSafeRawInfo(form.data(), form.size());
  ASSERT_NE(back, nullptr) << Msg_GetMessages();
  EXPECT_STREQ(back->device, "/dev/sdb");
  ASSERT_EQ(back->count, 2u);
  EXPECT_STREQ(back->ranges[0].text, "MBR");
  EXPECT_EQ(back->ranges[1].text, nullptr);
  EXPECT_EQ(back->ranges[1].hole, 1);
  EXPECT_EQ(back->ranges[1].end, 1001u);
  EXPECT_EQ(back->action, 0u);
  EXPECT_EQ(back->brCount, 0u);
  EXPECT_EQ(MarshallSafeRaw(back), form);
  SafeRawDisk_FreeInfo(back);

  // Every range a description may hold.
  SafeRawDisk_FreeInfo(info);
  info = SafeRawDisk_NewInfo();
  // 63 characters and the NUL make 64 bytes, the longest device name accepted;
  // HostileFieldsAreRefused tries 65.
  snprintf(info->device, sizeof info->device, "%s", std::string(63, 'd').c_str());
  for (uint32_t i = 0; i < SAFERAWDISK_MAX_RANGES; i++) {
    // The ranges touch without overlapping, 0 to 10, 10 to 20 and so on. Access runs through 0, 1
    // and 2, odd ranges carry a text, and range 7 alone is a hole.
    ASSERT_TRUE(SafeRawDisk_AddRange(info, i * 10, i * 10 + 10, i % 3, i % 2 ? "Linux" : nullptr, i == 7));
  }
  form = MarshallSafeRaw(info);
  back = Disk_UnmarshallSafeRawInfo(form.data(), form.size());
  ASSERT_NE(back, nullptr) << Msg_GetMessages();
  EXPECT_EQ(MarshallSafeRaw(back), form);
  SafeRawDisk_FreeInfo(back);
  SafeRawDisk_FreeInfo(info);

  // No description at all: an empty device and no ranges.
  EXPECT_EQ(MarshallSafeRaw(nullptr), Hex("01000000 00 00000000"));
}

// ---------------------------------------------------------------------------------------
// Hostile forms.

Bytes PlainForm() {
  // A valid form with one extent. The drive type takes 4 + 4 bytes, which puts the count at 8; a
  // change to any string here moves the offsets that HostileFieldsAreRefused relies on.
  Bytes b;
  Str(b, "ide");
  U32(b, 1);
  Str(b, "disk.dat");
  Str(b, "/dev/sda");
  for (uint32_t v : {0u, 0u, 100u, 1u, 0u, 1u}) U32(b, v);
  return b;
}
// The device takes 4 + 9 bytes, so the count is at 13, followed by start at 17, end at 21, access
// at 25 and text length at 29. The whole form is 43 bytes.
Bytes SafeRawForm() {
  Bytes b;
  Str(b, "/dev/sdb");
  U32(b, 1);
  for (uint32_t v : {0u, 100u, 2u}) U32(b, v);
  Str(b, "Linux");
  U32(b, 0);
  return b;
}
// The form with the u32 at offset `at` replaced.
Bytes Poke(Bytes b, size_t at, uint32_t v) {
  // b is a copy, so cases made from one form do not disturb each other. The caller keeps at + 3
  // inside the form.
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
  return b;
}

TEST_F(DiskMarshallTest, MissingInputGivesNothingAndNoMessage) {
  Bytes form = PlainForm();
  EXPECT_EQ(Disk_UnmarshallPlainParams(nullptr, 12), nullptr);
  EXPECT_EQ(Disk_UnmarshallPlainParams(form.data(), 0), nullptr);
  EXPECT_EQ(Disk_UnmarshallSafeRawInfo(nullptr, 12), nullptr);
  EXPECT_EQ(Disk_UnmarshallSafeRawInfo(form.data(), 0), nullptr);
  EXPECT_FALSE(Msg_Present());
}

TEST_F(DiskMarshallTest, EveryCutOfAFormIsRefused) {
  Bytes plain = PlainForm(), safe = SafeRawForm();
  PlainDiskParams *whole = Disk_UnmarshallPlainParams(plain.data(), plain.size());
  ASSERT_NE(whole, nullptr);
  PlainDisk_FreeParams(whole);
  // Starts at 1 because an empty form counts as missing input, which is refused without a message.
  for (size_t n = 1; n < plain.size(); n++) {
    SCOPED_TRACE(n);
    Bytes cut(plain.begin(), plain.begin() + n);  // its own allocation: ASan sees overreads
    EXPECT_EQ(Disk_UnmarshallPlainParams(cut.data(), cut.size()), nullptr);
  }
  for (size_t n = 1; n < safe.size(); n++) {
    SCOPED_TRACE(n);
    Bytes cut(safe.begin(), safe.begin() + n);
    EXPECT_EQ(Disk_UnmarshallSafeRawInfo(cut.data(), cut.size()), nullptr);
  }
  EXPECT_NE(std::string(Msg_GetMessages()).find("malformed"), std::string::npos);
}

TEST_F(DiskMarshallTest, HostileFieldsAreRefused) {
  const Bytes plain = PlainForm(), safe = SafeRawForm();
  // Offsets in the plain form: drive type 0, count 8, file length 12, its text 16,
  // source length 25; in the safe raw form: device length 0, count 13, access 25,
  // text length 29.
  Bytes embeddedNul = plain;
  // Byte 17 is the "i" of "disk.dat". The length and the final NUL still agree, so only the NUL in
  // the middle is wrong.
  embeddedNul[17] = 0;
  Bytes noNul = plain;
  noNul[24] = 'x';
  Bytes trailing = plain;
  trailing.push_back(0);
  Bytes noFile;
  Str(noFile, "ide");
  U32(noFile, 1);
  Str(noFile, nullptr);
  Str(noFile, "/dev/sda");
  for (uint32_t v : {0u, 0u, 100u, 1u, 0u, 1u}) U32(noFile, v);
  Bytes seventeen;
  Str(seventeen, "ide");
  U32(seventeen, 17);
  // All 17 extents are really written, so it is the count that fails and not a shortage of bytes.
  for (int i = 0; i < 17; i++) {
    Str(seventeen, "f");
    Str(seventeen, nullptr);
    for (int k = 0; k < 6; k++) U32(seventeen, 0);
  }
  struct Case {
    const char *name;
    Bytes form;
  } plainCases[] = {
      {"17 extents", seventeen},
      {"count past the bytes", Poke(plain, 8, 2)},
      {"huge count", Poke(plain, 8, 0xFFFFFFFF)},
      {"file length past the end", Poke(plain, 12, 1000)},
      {"file length of 4 GiB", Poke(plain, 12, 0xFFFFFFFF)},
      {"drive type length past the end", Poke(plain, 0, 0x7FFFFFFF)},
      {"string without its NUL", noNul},
      {"NUL inside a string", embeddedNul},
      {"extent without a file", noFile},
      {"bytes after the form", trailing},
  };
  for (const Case &c : plainCases) {
    SCOPED_TRACE(c.name);
    // Without this the message of an earlier case would satisfy the search below.
    Msg_Reset(false);
    EXPECT_EQ(Disk_UnmarshallPlainParams(c.form.data(), c.form.size()), nullptr);
    EXPECT_NE(std::string(Msg_GetMessages()).find("The plain disk description received is malformed"),
              std::string::npos);
  }

  Bytes longDevice;
  Str(longDevice, std::string(64, 'd').c_str());  // 65 bytes with its NUL
  U32(longDevice, 0);
  Bytes thirtyThree;
  Str(thirtyThree, "/dev/sdb");
  U32(thirtyThree, 33);
  // Each range is one sector with a valid access word and no text, so the number of ranges is the
  // only thing wrong.
  for (uint32_t i = 0; i < 33; i++) {
    for (uint32_t v : {i * 2, i * 2 + 1, 2u, 0u, 0u}) U32(thirtyThree, v);
  }
  // Offset 21 is the end of the range, and 0 makes it equal to the start. A text length of 7 in
  // place of 6 pulls the first byte of the hole word into the text and leaves only 3 bytes for
  // that word.
  Case safeCases[] = {
      {"device of 65 bytes", longDevice},
      {"33 ranges", thirtyThree},
      {"access word 3", Poke(safe, 25, 3)},
      {"empty range", Poke(safe, 21, 0)},
      {"text length past the end", Poke(safe, 29, 7)},
      {"huge count", Poke(safe, 13, 0xFFFFFFFF)},
  };
  for (const Case &c : safeCases) {
    SCOPED_TRACE(c.name);
    Msg_Reset(false);
    EXPECT_EQ(Disk_UnmarshallSafeRawInfo(c.form.data(), c.form.size()), nullptr);
    EXPECT_NE(std::string(Msg_GetMessages()).find("The safe raw disk description received is malformed"),
              std::string::npos);
  }
  // The same forms unpoked are fine, so each case failed for its own field.
  SafeRawDiskInfo *ok = Disk_UnmarshallSafeRawInfo(safe.data(), safe.size());
  EXPECT_NE(ok, nullptr);
  SafeRawDisk_FreeInfo(ok);
  PlainDiskParams *okPlain = Disk_UnmarshallPlainParams(plain.data(), plain.size());
  EXPECT_NE(okPlain, nullptr);
  PlainDisk_FreeParams(okPlain);
}

}  // namespace
