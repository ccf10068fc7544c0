// Raw host disks: recognising a device, the geometry probe over a fake drive, sector I/O
// over a regular file that the fake drive claims is a block device, and one real loop
// device made by the test over its own file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disklib/disk.h"
#include "disklib/rawdisk.h"
#include "disklib/loop_fixture.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "disk_fixture.h"

namespace {

// ---------------------------------------------------------------------------------------
// The fake drive.

struct FakeDrive {
  // Each errno field steers one fake: zero lets the call succeed, any other value makes it return
  // -1 with that errno. Tests change these fields before opening a disk, because the probe runs
  // during the open.
  int geometryErrno = 0;  // 0: HDIO_GETGEO answers geometry
  RawDiskKernelGeometry geometry = {16, 63, 100, 0};
  int sizeErrno = 0;
  // 100 cylinders x 16 heads x 63 sectors = 100800, so the default size is exactly the default
  // geometry and a fresh drive gives no mismatch. Change one without the other and the probe has
  // something to report.
  uint64_t sectors = 100800;
  int identityErrno = ENOTTY;  // 0: HDIO_GET_IDENTITY answers identity
  int obsoleteErrno = ENOTTY;
  // Identity words as plain numbers; CopyIdentity turns them into the byte layout the probe
  // receives.
  uint16_t identity[256] = {};
  bool scsi = false;
  // Counts attempts, refused ones included. Assigning a fresh FakeDrive sets it back to zero.
  int obsoleteCalls = 0;
};
// The state behind the seam functions. They are plain function pointers with no context argument,
// so the tests and the fakes have to meet in a global.
FakeDrive drive;

bool FakeIsBlock(const struct stat *) { return true; }
// Mimics a failed ioctl: the reason goes in errno and the result is -1, so a fake can return it
// directly.
int Fail(int err) {
  errno = err;
  return -1;
}
// On failure the output is left untouched, so a caller has to go by the return value.
int FakeGeometry(int, RawDiskKernelGeometry *g) {
  if (drive.geometryErrno) return Fail(drive.geometryErrno);
  *g = drive.geometry;
  return 0;
}
int FakeSectors(int, uint64_t *n) {
  if (drive.sizeErrno) return Fail(drive.sizeErrno);
  *n = drive.sectors;
  return 0;
}
// Writes 512 bytes, low byte of each word first, whatever the byte order of the host. A cylinder
// count of 1000 (0x03E8) in word 1 becomes 0xE8 at offset 2 and 0x03 at offset 3.
void CopyIdentity(uint8_t *out) {
  for (int i = 0; i < 256; i++) {
    out[2 * i] = uint8_t(drive.identity[i]);
    out[2 * i + 1] = uint8_t(drive.identity[i] >> 8);
  }
}
int FakeIdentity(int, uint8_t *out) {
  if (drive.identityErrno) return Fail(drive.identityErrno);
  CopyIdentity(out);
  return 0;
}
// The count goes up before the errno check, so a test can tell whether the probe asked at all,
// even when the answer is a failure.
int FakeObsoleteIdentity(int, uint8_t *out) {
  drive.obsoleteCalls++;
  if (drive.obsoleteErrno) return Fail(drive.obsoleteErrno);
  CopyIdentity(out);
  return 0;
}
// Whether this call succeeds decides the bus name that getInfo reports: "SCSI" on success, "IDE"
// when it fails.
int FakeScsi(int, int32_t idLun[2]) {
  if (!drive.scsi) return Fail(EINVAL);
  idLun[0] = 0x01020304;
  idLun[1] = 0;
  return 0;
}
// The initialiser is positional, so the functions must stay in the order of the members of
// RawDiskSeams. The table has static lifetime, which keeps the pointer handed to RawDisk_SetSeams
// valid for as long as the seams are installed.
constexpr RawDiskSeams kFakeSeams = {FakeIsBlock,  FakeGeometry,         FakeSectors,
                                     FakeIdentity, FakeObsoleteIdentity, FakeScsi};

// Fills in the identity and switches the identity call to success, so a case that wants that call
// to fail must set identityErrno after calling this. The sector count is split over two words, low
// half first: 1008000 is 0xF6180, giving 0x6180 in word 60 and 0x000F in word 61.
void SetIdentity(uint16_t cylinders, uint16_t heads, uint16_t sectors, uint32_t addressable) {
  drive.identityErrno = 0;
  drive.identity[1] = cylinders;
  drive.identity[3] = heads;
  drive.identity[6] = sectors;
  drive.identity[60] = uint16_t(addressable);
  drive.identity[61] = uint16_t(addressable >> 16);
}

// Message hooks that keep the lock layer's hints off the terminal.
int QuietPost(MsgType, const char *, const char *) { return 0; }
int QuietHint(const char *, int, bool *) { return 0; }

// A file that cannot be opened gives an empty string, not an error, so callers that compare
// contents check the size or look for expected text.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The total also includes "." and ".." and the descriptor opendir itself uses. Those extras are
// the same on every call, so compare two counts and do not read one as an exact number. Returns -1
// if the directory cannot be opened.
int CountOpenFds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// Leaves out "." and ".." and with them every other name that starts with a dot. The order is
// whatever readdir gives, so sort before comparing with a fixed list.
std::vector<std::string> DirEntries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// Sector s holds the byte (s * 7 + i) at offset i: every sector differs from its neighbours.
std::vector<uint8_t> Pattern(uint32_t sectors) {
  // Widened before the multiplication so that the byte count is not computed in 32 bits.
  std::vector<uint8_t> data(size_t(sectors) * 512);
  // 512 is a multiple of 256, so the offset part starts again at zero in each sector and the
  // sector number shifts it by 7: sector 10 starts with byte 70, sector 11 with 77. The values
  // wrap at 256, so sectors 256 apart are identical.
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t((i / 512) * 7 + i);
  return data;
}

// Gives each test its own directory, log, quiet message hooks, fresh fake drive and 64-sector disk
// file. The fake seams are installed by default; a test that wants the real driver calls clears
// them itself.
class RawDiskTest : public ::testing::Test {
 protected:
  // Filled by DiskFixture_SetMsgHooks in SetUp and handed back in TearDown, so the replaced hooks
  // do not outlast the test.
  MsgHookTable savedHooks;
  std::string dir, logPath, diskPath;

  void SetUp() override {
    dir = DiskFixture_MakeDir("rawdisk_test");
    ASSERT_FALSE(dir.empty());
    logPath = dir + "/log";
    Log_Init(logPath.c_str(), nullptr, nullptr);
    DiskFixtureMsgHooks mine;
    mine.post = QuietPost;
    mine.hint = QuietHint;
    DiskFixture_SetMsgHooks(&savedHooks, mine);
    Msg_Reset(false);
    // The drive is a global, so without this the settings of one test would carry over into the
    // next.
    drive = FakeDrive();
    RawDisk_SetSeams(&kFakeSeams);
    diskPath = dir + "/disk";
    // The file has 64 sectors while the fake drive claims 100800. Opening works on the claim, but
    // transfers past sector 63 run out of file, which the short-transfer test relies on.
    WriteDisk(Pattern(64));
  }
  void TearDown() override {
    // Must happen even when a test has cleared the seams already; clearing them twice changes
    // nothing.
    RawDisk_SetSeams(nullptr);
    DiskFixture_Restore(savedHooks, dir);
    Msg_Reset(false);
  }
  // Replaces the whole file. The stream is closed when the function returns, so the data is in the
  // file before a test opens it.
  void WriteDisk(const std::vector<uint8_t> &data) {
    std::ofstream out(diskPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
  }
  std::string Log() const { return Slurp(logPath); }
  // Tests that compare this text call Msg_Reset first, so that an earlier step does not add to it.
  std::string Pending() const { return Msg_GetMessages(); }
};

// ---------------------------------------------------------------------------------------
// Recognition and opening.

TEST_F(RawDiskTest, OnlyBlockDevicesAreClaimedAndAMissingPathStopsTheSearch) {
  RawDisk_SetSeams(nullptr);  // the real test for a block device
  // A regular file or a directory is some other type's business.
  for (const std::string &path : {diskPath, dir}) {
    SCOPED_TRACE(path);
    Msg_Reset(false);
    // Two failures must be kept apart. Null means "not mine", and the layer may go on to another
    // disk type; DISK_NODE_FAILED, expected for the missing path further down, claims the path and
    // ends the search.
    EXPECT_EQ(RawDisk_Open(path.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), nullptr);
    EXPECT_EQ(Pending(), "Failed to open rawdisk " + path + ": not a raw device.\n");
  }
  // Through the layer that message is dropped before the next type is tried.
  Msg_Reset(false);
  EXPECT_EQ(Disk_Open(diskPath.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), nullptr);
  EXPECT_EQ(Pending().find("not a raw device"), std::string::npos) << Pending();
  EXPECT_NE(Pending().find("is not a recognized disk type"), std::string::npos) << Pending();

  Msg_Reset(false);
  std::string missing = dir + "/missing";
  EXPECT_EQ(RawDisk_Open(missing.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), DISK_NODE_FAILED);
  EXPECT_EQ(Pending(), "Failed to open rawdisk " + missing + ": No such file or directory\n");
}

// The fake block test lets the directory through as a device, so the failure comes from open()
// itself and not from recognition. Equal descriptor counts show that the failed attempt leaves
// nothing open.
TEST_F(RawDiskTest, ADeviceThatDoesNotOpenFailsWithItsReason) {
  // A directory cannot be opened for writing, whoever runs the test.
  Msg_Reset(false);
  int before = CountOpenFds();
  EXPECT_EQ(RawDisk_Open(dir.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr),
            DISK_NODE_FAILED);
  EXPECT_EQ(Pending(), "Failed to open " + dir + ": Is a directory\n");
  EXPECT_EQ(CountOpenFds(), before);
}

TEST_F(RawDiskTest, OpenFlagsPickTheAccessAndSynchronousWrites) {
  struct Case {
    uint32_t flags;
    int access;
    bool sync;
  } const cases[] = {
      {0, O_RDONLY, false},
      {DISK_OPEN_OSYNC, O_RDONLY, false},  // osync means nothing without writeable
      {DISK_OPEN_WRITEABLE, O_RDWR, false},
      {DISK_OPEN_WRITEABLE | DISK_OPEN_OSYNC, O_RDWR, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Disk_FlagsToString(c.flags));
    // The log keeps growing through the loop. Remembering its length lets the check below look at
    // just what this open added.
    size_t logBefore = Log().size();
    DiskNode *node = RawDisk_Open(diskPath.c_str(), c.flags, DISK_MODE_PERSISTENT, nullptr);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node, DISK_NODE_FAILED);
    int fd = static_cast<RawDiskPriv *>(node->priv)->fd;
    int fl = fcntl(fd, F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, c.access);
    // On Linux O_SYNC is more than one bit and includes O_DSYNC, so the whole mask is compared; a
    // plain non-zero test would also accept O_DSYNC alone.
    EXPECT_EQ((fl & O_SYNC) == O_SYNC, c.sync);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // a started peer must not inherit a disk
    // A read-only node has no write function at all, so callers must check the pointer before
    // using it.
    EXPECT_EQ(node->write != nullptr, (c.flags & DISK_OPEN_WRITEABLE) != 0);
    EXPECT_EQ(Log().substr(logBefore).find("RAWDISK: Opening Disks with O_SYNC\n") !=
                  std::string::npos,
              c.sync);
    Disk_Close(node);
  }
}

// ---------------------------------------------------------------------------------------
// The geometry probe.

struct GeometryCase {
  const char *name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and work by
  // changing the global drive.
  void (*setup)();
  uint32_t capacity, cylinders, heads, sectors;  // node geometry when it opens
  // The BIOS values follow the kernel geometry even where an identity overrides the node geometry
  // above, which is why the two sets differ in the identity cases.
  uint32_t biosCylinders, biosHeads, biosSectors;
  std::vector<std::string> logged;     // each must be in the log ("%s" is the path)
  std::vector<std::string> notLogged;  // none of these may be
};

// Each search starts again from the front of the text, so the path must not contain "%s" itself or
// the loop would not end.
std::string WithPath(std::string text, const std::string &path) {
  for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, path);
  return text;
}

TEST_F(RawDiskTest, GeometryProbe) {
  // With 16 heads and 63 sectors a cylinder is 1008 sectors, which explains most of the numbers.
  // Where the identity says 1008000 and the kernel 100800, the node takes 1000 cylinders from the
  // identity but keeps the kernel's capacity, and the logged 907200 is the difference between the
  // two sizes.
  const GeometryCase cases[] = {
      {"no identity: the kernel geometry serves for both", [] {}, 100800, 100, 16, 63,
       100, 16, 63, {"DISK: ROOT RawDisk %s (100/16/63) BIOS Geo (100/16/63)\n"},
       {"doesn't match"}},
      {"no identity and a size that is not whole cylinders", [] { drive.sectors = 100801; },
       100801, 100, 16, 63, 100, 16, 63,
       {"RAWDISK: Capacity 100801 doesn't match geometry 100/16/63\n"}, {}},
      {"no kernel geometry and no size",
       [] {
         // With neither answer the disk still opens, with a capacity and geometry of zero; the two
         // failures are only logged.
         drive.geometryErrno = ENOTTY;
         drive.sizeErrno = ENOTTY;
       },
       0, 0, 0, 0, 0, 0, 0,
       {"Rawdisk: Unable to get geometry of '%s': Inappropriate ioctl for device\n",
        "RAWDISK: Unable to get capacity of '%s': Inappropriate ioctl for device\n"},
       {"doesn't match"}},
      {"no size: whole cylinders of the kernel geometry", [] { drive.sizeErrno = EIO; },
       100800, 100, 16, 63, 100, 16, 63, {"RAWDISK: Unable to get capacity of"}, {}},
      {"an identity bigger than the size the kernel reports",
       [] { SetIdentity(1000, 16, 63, 1008000); }, 100800, 1000, 16, 63, 100, 16, 63,
       {"RAWDISK: Calculated 100 cyls for %s, but linux says 1000\n",
        "RAWDISK: Disk %s: 1000/16/63\n",
        "RAWDISK: Linux's calculated capacity of %s is 907200 sectors\n"
        "RAWDISK: smaller than the actual size of the disk (1008000).\n"},
       {"BIG Disk"}},
      {"identity and size agree",
       [] {
         // 1000 x 16 x 63 = 1008000, so the size and the identity agree and none of the mismatch
         // lines may appear. The BIOS geometry stays at the kernel's 100 cylinders.
         drive.sectors = 1008000;
         SetIdentity(1000, 16, 63, 1008000);
       },
       1008000, 1000, 16, 63, 100, 16, 63, {"RAWDISK: Disk %s: 1000/16/63\n"},
       {"Calculated", "smaller than", "bigger than"}},
      {"an old kernel answers the obsolete identity call",
       [] {
         drive.sectors = 1008000;
         SetIdentity(1000, 16, 63, 1008000);
         // Has to follow SetIdentity, which clears identityErrno. The identity words stay filled
         // in, and the obsolete call then delivers them.
         drive.identityErrno = EPERM;
         drive.obsoleteErrno = 0;
       },
       1008000, 1000, 16, 63, 100, 16, 63,
       {"RAWDISK: Old kernel detected, using HDIO_OBSOLETE_IDENTITY.\n",
        "RAWDISK: Disk %s: 1000/16/63\n"},
       {}},
      {"a big disk keeps its whole size",
       [] {
         // 79365 x 1008 is 79999920, which leaves 80 sectors over. The node keeps all 80000000 as
         // its capacity, while its cylinder count stays at the identity's 16383.
         drive.sectors = 80000000;  // 79365 cylinders of 16 x 63
         SetIdentity(16383, 16, 63, 80000000);
       },
       80000000, 16383, 16, 63, 100, 16, 63,
       {"RAWDISK: BIG Disk %s: 79365(16383)/16/63\n",
        "RAWDISK: %s is bigger than 33 Gigabytes, but will be\n"
        "RAWDISK: restricted to that size within Halvex Remote Console.\n"},
       {"Calculated", "smaller than"}},
      {"a size past 32-bit sector numbers is cut to what a node reaches",
       [] { drive.sectors = (uint64_t(1) << 32) + 5; }, UINT32_MAX, 100, 16, 63, 100,
       16, 63, {"RAWDISK: %s has 4294967301 sectors; only the first 4294967295 can be used.\n"},
       {}},
  };
  int obsoleteCalls = 0;
  for (const GeometryCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset first, then set up, then open: a case states just its differences from the default
    // drive, and nothing from the previous case remains.
    drive = FakeDrive();
    c.setup();
    size_t logBefore = Log().size();
    DiskNode *node = RawDisk_Open(diskPath.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
    // Taken and checked before the node is asserted, so a failed open still shows what the probe
    // logged.
    std::string log = Log().substr(logBefore);
    for (const std::string &want : c.logged) {
      EXPECT_NE(log.find(WithPath(want, diskPath)), std::string::npos) << want << "\n" << log;
    }
    // These texts are searched for as written, without WithPath, so an entry containing "%s" would
    // not match a logged path.
    for (const std::string &unwanted : c.notLogged) {
      EXPECT_EQ(log.find(unwanted), std::string::npos) << unwanted << "\n" << log;
    }
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node, DISK_NODE_FAILED);
    EXPECT_EQ(node->kind, uint32_t(DISK_KIND_RAW));
    EXPECT_EQ(node->sectorSize, 512u);
    EXPECT_EQ(node->capacity, c.capacity);
    EXPECT_EQ(node->cylinders, c.cylinders);
    EXPECT_EQ(node->heads, c.heads);
    EXPECT_EQ(node->sectorsPerTrack, c.sectors);
    EXPECT_EQ(node->biosCylinders, c.biosCylinders);
    EXPECT_EQ(node->biosHeads, c.biosHeads);
    EXPECT_EQ(node->biosSectors, c.biosSectors);
    Disk_Close(node);
    // Added up here because the drive, and its counter with it, is replaced at the start of the
    // next pass.
    obsoleteCalls += drive.obsoleteCalls;
  }
  EXPECT_EQ(obsoleteCalls, 1);  // only EPERM asks the obsolete call
}

// A zero in either field makes the geometry unusable, so the open must fail instead of falling
// back on the kernel geometry, which is valid here. Each field is zeroed in turn, with the other
// left good, so both checks are exercised separately.
TEST_F(RawDiskTest, AnIdentityWithoutHeadsOrSectorsRefusesTheDisk) {
  for (int zeroHeads = 0; zeroHeads < 2; zeroHeads++) {
    SCOPED_TRACE(zeroHeads ? "no heads" : "no sectors");
    drive = FakeDrive();
    SetIdentity(1000, zeroHeads ? 0 : 16, zeroHeads ? 63 : 0, 1008000);
    size_t logBefore = Log().size();
    int fds = CountOpenFds();
    EXPECT_EQ(RawDisk_Open(diskPath.c_str(), 0, DISK_MODE_PERSISTENT, nullptr), DISK_NODE_FAILED);
    EXPECT_EQ(CountOpenFds(), fds);  // the device was closed again
    std::string expected = "RAWDISK: File \"" + diskPath +
                           "\" has an invalid geometry in its IDE\n" +
                           (zeroHeads ? "Identity structure (1000/0/63)."
                                      : "Identity structure (1000/16/0).");
    EXPECT_NE(Log().substr(logBefore).find(expected), std::string::npos) << Log();
  }
}

// ---------------------------------------------------------------------------------------
// Node operations.

TEST_F(RawDiskTest, InfoReportsTheDeviceAndItsBus) {
  for (bool scsi : {false, true}) {
    SCOPED_TRACE(scsi ? "SCSI" : "IDE");
    drive = FakeDrive();
    drive.scsi = scsi;
    DiskNode *node = RawDisk_Open(diskPath.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node, DISK_NODE_FAILED);
    // Operations this disk type does not offer are null pointers, not functions that fail.
    EXPECT_EQ(node->atapi, nullptr);
    EXPECT_EQ(node->flush, nullptr);
    EXPECT_EQ(node->unlink, nullptr);
    DiskInfo info = {};
    ASSERT_TRUE(node->getInfo(node, &info));
    EXPECT_STREQ(info.fileName, diskPath.c_str());
    // Same text but a different pointer: the info holds its own copy of the name, so Disk_FreeInfo
    // can release it while the node still uses the original.
    EXPECT_NE(info.fileName, node->fileName);
    EXPECT_EQ(info.capacity, 100800u);
    EXPECT_EQ(info.cylinders, 100u);
    EXPECT_EQ(info.heads, 16u);
    EXPECT_EQ(info.sectors, 63u);
    EXPECT_EQ(info.isRoot, 1);
    EXPECT_EQ(info.kind, uint32_t(DISK_KIND_RAW));
    EXPECT_STREQ(info.driveType, scsi ? "SCSI" : "IDE");
    EXPECT_EQ(info.readOnly, 0);  // the test made the file, so it may write it
    Disk_FreeInfo(&info);
    Disk_Close(node);
  }
}

TEST_F(RawDiskTest, InfoSaysReadOnlyWhenTheProcessMayNotWrite) {
  // Mode 0444 denies writing to the owner too, so the check also works when the test is not run by
  // root.
  ASSERT_EQ(chmod(diskPath.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // nobody must reach the file inside
  // A child process is used because giving up root cannot be undone for the rest of the test run.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit so that it does not run the fixture's TearDown or report test
  // results a second time. Its exit code names the step that failed: 3 for dropping root, 5 for
  // the open, 6 for the info. The group is changed before the user, since after setuid the process
  // may no longer change its group.
  if (pid == 0) {
    // root may write anything, so the check runs as nobody.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    DiskNode *node = RawDisk_Open(diskPath.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
    if (!node || node == DISK_NODE_FAILED) _exit(5);
    DiskInfo info = {};
    bool ok = node->getInfo(node, &info) && info.readOnly == 1;
    _exit(ok ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this must hold before the code below is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RawDiskTest, SectorsMoveAtTheDeviceOffset) {
  DiskNode *node = RawDisk_Open(diskPath.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT,
                                nullptr);
  ASSERT_NE(node, nullptr);
  ASSERT_NE(node, DISK_NODE_FAILED);
  const std::vector<uint8_t> original = Pattern(64);

  std::vector<uint8_t> buffer(3 * 512);
  // Sector 10 starts at byte 5120 of the file, and the three sectors end just before byte 6656.
  ASSERT_EQ(node->read(node, 10, 3, buffer.data()), DISK_SUCCESS);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), original.begin() + 10 * 512));

  std::vector<uint8_t> block(2 * 512, 0xa5);
  ASSERT_EQ(node->write(node, 20, 2, block.data()), DISK_SUCCESS);

  // Scatter/gather over uneven pieces: 1.5 sectors, then the other half and one more.
  std::vector<uint8_t> a(768, 0x11), b(768, 0x22);
  struct iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  // First sector, sector count, byte count, number of iovecs, iovecs. The counts have to agree: 3
  // sectors x 512 = 1536 = 768 + 768.
  DiskRWRequest request = {30, 3, 1536, 2, iov};
  ASSERT_EQ(node->rwv(node, &request, true), DISK_SUCCESS);
  std::vector<uint8_t> c(512), d(1024);
  struct iovec back[2] = {{c.data(), c.size()}, {d.data(), d.size()}};
  // Starts one sector early and is cut differently from the write, as 512 + 1024. The first piece
  // must still hold sector 29 of the pattern. The second holds sectors 30 and 31: 768 bytes of
  // 0x11 and then the first 256 of 0x22.
  DiskRWRequest readBack = {29, 3, 1536, 2, back};
  ASSERT_EQ(node->rwv(node, &readBack, false), DISK_SUCCESS);
  EXPECT_TRUE(std::equal(c.begin(), c.end(), original.begin() + 29 * 512));
  EXPECT_TRUE(std::equal(d.begin(), d.begin() + 768, a.begin()));
  EXPECT_TRUE(std::equal(d.begin() + 768, d.end(), b.begin()));

  // iovecs that reach past the request's sectors are refused before anything moves.
  std::vector<uint8_t> wide(1024, 0xee);
  // One iovec of 1024 bytes. The first request below allows 512 bytes in two sectors; the second
  // allows 1024 bytes, but its single sector holds 512.
  struct iovec over[1] = {{wide.data(), wide.size()}};
  struct {
    const char *name;
    DiskRWRequest request;
  } const refused[] = {
      {"more bytes than the request says", {40, 2, 512, 1, over}},
      {"more bytes than its sectors hold", {40, 1, 1024, 1, over}},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.name);
    Msg_Reset(false);
    // The table is const and rwv takes a non-const request, so each pass works on a copy.
    DiskRWRequest request = r.request;
    EXPECT_EQ(node->rwv(node, &request, true), DISK_WRITE_FAILED);
    EXPECT_NE(Pending().find("Invalid argument. Read 0 bytes of"), std::string::npos) << Pending();
  }
  Disk_Close(node);

  // Compares the whole file, not just the written ranges. This also proves that the refused
  // requests left sector 40 alone and that no write spilled into a neighbouring sector.
  std::vector<uint8_t> expected = original;
  std::fill(expected.begin() + 20 * 512, expected.begin() + 22 * 512, 0xa5);
  std::copy(a.begin(), a.end(), expected.begin() + 30 * 512);
  std::copy(b.begin(), b.end(), expected.begin() + 30 * 512 + 768);
  std::string file = Slurp(diskPath);
  ASSERT_EQ(file.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                         reinterpret_cast<const uint8_t *>(file.data())));
}

TEST_F(RawDiskTest, ShortTransfersAreFailuresWithTheirCounts) {
  // The file holds 64 sectors; transfers that run past it stop short.
  DiskNode *node = RawDisk_Open(diskPath.c_str(), 0, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(node, nullptr);
  ASSERT_NE(node, DISK_NODE_FAILED);
  std::vector<uint8_t> buffer(4 * 512);

  Msg_Reset(false);
  // Sectors 62 and 63 exist and the next two do not, so half the data could be read. The result is
  // still a failure; partial data does not count as success.
  EXPECT_EQ(node->read(node, 62, 4, buffer.data()), DISK_READ_FAILED);
  // rfind with position 0 matches at the very start or not at all, so this is a "begins with"
  // test. The reason after the last colon is left open.
  EXPECT_EQ(Pending().rfind("Failed to read block 62 of disk " + diskPath + ": ", 0), 0u)
      << Pending();

  Msg_Reset(false);
  struct iovec iov[1] = {{buffer.data(), 1024}};
  // Sector 63 is the last in the file, so 512 of the 1024 bytes arrive, and the message must give
  // both counts.
  DiskRWRequest request = {63, 2, 1024, 1, iov};
  EXPECT_EQ(node->rwv(node, &request, false), DISK_READ_FAILED);
  EXPECT_EQ(Pending().rfind("Failed to readv 2 blocks starting from sector 63\nof disk " +
                                diskPath + ": ",
                            0),
            0u)
      << Pending();
  EXPECT_NE(Pending().find(". Read 512 bytes of 1024 expected.\n"), std::string::npos)
      << Pending();

  // Opened read-only: a scatter/gather write is refused by the device.
  Msg_Reset(false);
  DiskRWRequest write = {0, 2, 1024, 1, iov};
  // Unlike write, rwv exists on a read-only node because it serves reads as well. The refusal
  // therefore comes from the descriptor, and the message says "Read" even for a write.
  EXPECT_EQ(node->rwv(node, &write, true), DISK_WRITE_FAILED);
  EXPECT_EQ(Pending(), "Failed to writev 2 blocks starting from sector 0\nof disk " + diskPath +
                           ": Bad file descriptor. Read 0 bytes of 1024 expected.\n");
  Disk_Close(node);
  // 64 x 512 = 32768 bytes: neither the reads past the end nor the refused write made the file
  // longer.
  EXPECT_EQ(Slurp(diskPath).size(), 64u * 512);
}

// The fake block test makes the FIFO pass as a device. Since the seek is refused before any
// transfer starts, the test does not hang on a blocking read of an empty FIFO.
TEST_F(RawDiskTest, ADeviceThatCannotSeekFailsEveryTransfer) {
  // A FIFO opened read-write never blocks and refuses every seek.
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  DiskNode *node = RawDisk_Open(fifo.c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(node, nullptr);
  ASSERT_NE(node, DISK_NODE_FAILED);
  std::vector<uint8_t> buffer(512);
  struct iovec iov[1] = {{buffer.data(), buffer.size()}};
  DiskRWRequest request = {3, 1, 512, 1, iov};
  const std::string seekText = "Failed to seek to block 3 of disk " + fifo + ": Illegal seek\n";
  // Gives the four operations one signature so that a single loop can check them. Each lambda
  // ignores the argument it does not need, the plain buffer or the request.
  struct {
    const char *name;
    DiskResult (*run)(DiskNode *, void *, DiskRWRequest *);
  } const ops[] = {
      {"read", [](DiskNode *n, void *b, DiskRWRequest *) { return n->read(n, 3, 1, b); }},
      {"write", [](DiskNode *n, void *b, DiskRWRequest *) { return n->write(n, 3, 1, b); }},
      {"readv", [](DiskNode *n, void *, DiskRWRequest *r) { return n->rwv(n, r, false); }},
      {"writev", [](DiskNode *n, void *, DiskRWRequest *r) { return n->rwv(n, r, true); }},
  };
  for (const auto &op : ops) {
    SCOPED_TRACE(op.name);
    Msg_Reset(false);
    EXPECT_EQ(op.run(node, buffer.data(), &request), DISK_SEEK_FAILED);
    // The text is the same for reads and writes, single or scattered, and names the first block of
    // the transfer.
    EXPECT_EQ(Pending(), seekText);
  }
  Disk_Close(node);
}

TEST_F(RawDiskTest, ALockedDiskReleasesItsLockAtClose) {
  // Through the layer with the default type table: the fake drive makes the file a device.
  DiskNode *node = Disk_Open(diskPath.c_str(), DISK_OPEN_LOCK | DISK_OPEN_WRITELOCK,
                             DISK_MODE_PERSISTENT, nullptr);
  ASSERT_NE(node, nullptr) << Pending();
  EXPECT_EQ(node->kind, uint32_t(DISK_KIND_RAW));
  // Fatal, because the directory checks that follow mean nothing unless a lock was really taken.
  ASSERT_EQ(node->locked, 1);
  EXPECT_EQ(node->writeLocked, 1);
  EXPECT_GT(DirEntries(dir).size(), 2u);  // disk, log and the lock
  Disk_Close(node);
  // After the close the directory must be back to the disk and the log; a lock file left behind
  // would show up as an extra name. Sorted because readdir promises no order.
  std::vector<std::string> left = DirEntries(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"disk", "log"}));
}

// ---------------------------------------------------------------------------------------
// A real block device: a loop device over the test's own file.

TEST_F(RawDiskTest, ALoopDeviceOpensThroughTheRealDriverCalls) {
  // From here on the real ioctls answer, so the settings of the fake drive no longer matter.
  RawDisk_SetSeams(nullptr);
  const std::vector<uint8_t> original = Pattern(2048);  // 1 MiB
  // Must come before the attach, because the loop device takes its size from the file at that
  // moment: 2048 sectors, the capacity expected below.
  WriteDisk(original);
  LoopDevice loop;
  std::string why;
  // Setting up a loop device needs privileges and kernel support that a test machine may lack, so
  // failing to get one skips the test instead of failing it.
  if (!loop.Attach(diskPath, &why)) GTEST_SKIP() << why;

  DiskNode *node = Disk_Open(loop.Path().c_str(), DISK_OPEN_WRITEABLE, DISK_MODE_PERSISTENT,
                             nullptr);
  ASSERT_NE(node, nullptr) << Pending();
  EXPECT_EQ(node->kind, uint32_t(DISK_KIND_RAW));
  EXPECT_EQ(node->capacity, 2048u);
  // A loop device has no drive identity, so it keeps the kernel's geometry for both.
  EXPECT_EQ(node->cylinders, node->biosCylinders);
  EXPECT_EQ(node->heads, node->biosHeads);
  EXPECT_EQ(node->sectorsPerTrack, node->biosSectors);
  DiskInfo info = {};
  ASSERT_TRUE(node->getInfo(node, &info));
  EXPECT_STREQ(info.driveType, "IDE");  // no SCSI id
  Disk_FreeInfo(&info);

  std::vector<uint8_t> buffer(512);
  // Sector 1500 lies well past the 64 sectors of the default file, at byte 768000, so the data can
  // only come from the larger pattern written above.
  ASSERT_EQ(node->read(node, 1500, 1, buffer.data()), DISK_SUCCESS);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), original.begin() + 1500 * 512));
  std::vector<uint8_t> block(512, 0x5a);
  ASSERT_EQ(node->write(node, 7, 1, block.data()), DISK_SUCCESS);
  Disk_Close(node);

  // What went to the device reaches the file behind it.
  ASSERT_EQ(fsync(loop.Fd()), 0);
  int fd = open(diskPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> back(512);
  // Sector 7 of the device is byte 3584 of the file, since the loop device maps the file from its
  // start.
  EXPECT_EQ(pread(fd, back.data(), back.size(), 7 * 512), 512);
  close(fd);
  EXPECT_EQ(back, block);
}

}  // namespace
