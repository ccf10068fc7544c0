// The virtual CD-ROM over a fake host drive that serves an image file the test makes:
// the packet commands and their answers, media change, lock and eject, the no-medium
// cache, audio, hostile packets against a guarded buffer, release and close, and the
// real open of a drive by name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disklib/cdrom.h"
#include "disklib/cdromhost.h"
#include "disklib/disk.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "disk_fixture.h"

namespace {

// Blocks 0 to 63 can be read and the lead-out sits at 64. The image size, the fake's table of
// contents and the expected answers all derive from this number.
constexpr uint32_t kImageSectors = 64;

// An entry of the fake table of contents. The address is kept as a block number, and FillAddress
// turns it into minutes, seconds and frames when a request asks for that form.
struct FakeTrack {
  uint8_t number, adr, ctrl;
  int lba;
};

// The host drive: a tray, a disc (the image file), the uniform driver's state.
struct FakeDrive {
  std::string image;
  // Answers CDROMVOLREAD: false gives ENOTTY, as from something that is not a CD-ROM drive.
  bool isCdrom = true;
  // When false, the option, door lock, drive status and media change requests fail with EINVAL,
  // while the table of contents, audio and tray requests go on working.
  bool uniform = true;
  bool discInTray = true;
  // Kept apart from discInTray because an ejected disc stays in the tray: closing the tray makes
  // it present again without a test having to put it back.
  bool trayOpen = false;
  // Reported once and then cleared by CDROM_MEDIA_CHANGED, so a second query in a row answers "no
  // change".
  bool changed = false;
  // Starts with the door lock and tray close options set, so that a test can see attaching take
  // them away and closing bring them back.
  int options = CDO_LOCK | CDO_AUTO_CLOSE | CDO_USE_FFLAGS;
  int doorLocked = 0;
  int discStatus = CDS_DATA_1;
  int audioStatus = CDROM_AUDIO_NO_STATUS;
  // The lead-out, number 0xAA, has to come last with a real track before it: the header request
  // takes the last track number from the entry before the end, here 2.
  std::vector<FakeTrack> tracks = {{1, 1, 4, 0}, {2, 1, 0, 32}, {0xAA, 1, 0, int(kImageSectors)}};
  std::set<unsigned long> failing;  // ioctls that fail with EIO
  int ejectReturn = 0;              // a non-zero answer that is not a failure
  // Opens by path and reopens of a descriptor are recorded apart, which lets a test prove that the
  // name was used a single time.
  std::vector<std::string> namedOpens;
  int reopens = 0;
  // Descriptors handed out and not yet closed. TearDown expects none to remain.
  std::set<int> openFds;
  std::map<unsigned long, int> calls;
  struct cdrom_msf played = {};
  // The clock stands still unless a test moves it, so cache lifetimes can be checked to the second
  // without waiting.
  time_t now = 1000;

  bool Present() const { return discInTray && !trayOpen; }
  // Sums the requests of all kinds, including those that failed. Opens and sector reads are not
  // ioctls and do not count.
  int TotalCalls() const {
    int n = 0;
    for (const auto &c : calls) n += c.second;
    return n;
  }
};
// The seams are plain functions without a context argument, so the state they share has to be
// global. SetUp replaces it as a whole, and nothing carries over from one test to the next.
FakeDrive drive;

int Fail(int err) {
  errno = err;
  return -1;
}
int FakeOpen(const char *path) {
  drive.namedOpens.push_back(path);
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) drive.openFds.insert(fd);
  return fd;
}
// The descriptor passed in is ignored and the image is opened afresh. Unlike FakeOpen, this fails
// with ENOMEDIUM when no disc is present, so the drive can be open by name while its data cannot.
int FakeReopen(int) {
  drive.reopens++;
  if (!drive.Present()) return Fail(ENOMEDIUM);
  int fd = open(drive.image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) drive.openFds.insert(fd);
  return fd;
}
int FakeClose(int fd) {
  drive.openFds.erase(fd);
  return close(fd);
}
// Past the end of the image pread comes back short and does not fail: two sectors asked for at
// sector 63 give 2048 bytes of 4096. Without a disc the read fails with EIO.
ssize_t FakePread(int fd, void *b, size_t n, off_t off) {
  if (!drive.Present()) return Fail(EIO);
  return pread(fd, b, n, off);
}
ssize_t FakePreadv(int fd, const struct iovec *iov, int n, off_t off) {
  if (!drive.Present()) return Fail(EIO);
  return preadv(fd, iov, n, off);
}
void FillAddress(union cdrom_addr *a, int format, int lba) {
  if (format == CDROM_MSF) {
    // Disc time starts 150 frames before block 0, at 75 frames a second and 4500 a minute. Block
    // 32 becomes 182, which is 00:02:32.
    int x = lba + 150;
    a->msf = {uint8_t(x / 4500), uint8_t(x % 4500 / 75), uint8_t(x % 75)};
  } else {
    a->lba = lba;
  }
}
int FakeIoctl(int, unsigned long request, void *arg) {
  // Counted before the failure check, so a count of 0 proves that the request was not even tried.
  drive.calls[request]++;
  if (drive.failing.count(request)) return Fail(EIO);
  // The option and door lock requests carry a plain number in the pointer argument. For them it
  // must be used as a value and not followed as an address.
  const uintptr_t value = reinterpret_cast<uintptr_t>(arg);
  switch (request) {
    case CDROMVOLREAD:
      return drive.isCdrom ? 0 : Fail(ENOTTY);
    case CDROM_SET_OPTIONS:
      if (!drive.uniform) return Fail(EINVAL);
      // The resulting option set is the answer, so success is a non-negative number and not
      // necessarily 0.
      drive.options |= int(value);
      return drive.options;
    case CDROM_CLEAR_OPTIONS:
      if (!drive.uniform) return Fail(EINVAL);
      drive.options &= ~int(value);
      return drive.options;
    case CDROM_LOCKDOOR:
      if (!drive.uniform) return Fail(EINVAL);
      drive.doorLocked = int(value);
      return 0;
    case CDROM_DRIVE_STATUS:
      if (!drive.uniform) return Fail(EINVAL);
      return drive.trayOpen ? CDS_TRAY_OPEN : drive.discInTray ? CDS_DISC_OK : CDS_NO_DISC;
    case CDROM_MEDIA_CHANGED: {
      if (!drive.uniform) return Fail(EINVAL);
      int r = drive.changed ? 1 : 0;
      drive.changed = false;
      return r;
    }
    case CDROM_DISC_STATUS:
      return drive.Present() ? drive.discStatus : CDS_NO_DISC;
    case CDROMREADTOCHDR: {
      if (!drive.Present()) return Fail(ENOMEDIUM);
      auto *h = static_cast<struct cdrom_tochdr *>(arg);
      h->cdth_trk0 = drive.tracks.front().number;
      // With the default tracks the header says 1 to 2. The lead-out has its own entry but does
      // not count as the last track.
      h->cdth_trk1 = drive.tracks[drive.tracks.size() - 2].number;
      return 0;
    }
    case CDROMREADTOCENTRY: {
      if (!drive.Present()) return Fail(ENOMEDIUM);
      auto *e = static_cast<struct cdrom_tocentry *>(arg);
      for (const FakeTrack &t : drive.tracks) {
        if (t.number != e->cdte_track) continue;
        e->cdte_adr = t.adr & 0xF;
        e->cdte_ctrl = t.ctrl & 0xF;
        FillAddress(&e->cdte_addr, e->cdte_format, t.lba);
        return 0;
      }
      return Fail(EINVAL);
    }
    case CDROMMULTISESSION:
      if (!drive.Present()) return Fail(ENOMEDIUM);
      // No other field is touched, so the rest of the structure stays as the caller prepared it.
      static_cast<struct cdrom_multisession *>(arg)->xa_flag = 0;
      return 0;
    case CDROMSUBCHNL: {
      if (!drive.Present()) return Fail(ENOMEDIUM);
      auto *s = static_cast<struct cdrom_subchnl *>(arg);
      s->cdsc_audiostatus = uint8_t(drive.audioStatus);
      s->cdsc_adr = 1;
      s->cdsc_ctrl = 4;
      s->cdsc_trk = 1;
      s->cdsc_ind = 1;
      // The play position is fixed at block 10 for both the absolute and the relative address,
      // whatever was played before.
      FillAddress(&s->cdsc_absaddr, s->cdsc_format, 10);
      FillAddress(&s->cdsc_reladdr, s->cdsc_format, 10);
      return 0;
    }
    case CDROMREADAUDIO: {
      auto *ra = static_cast<struct cdrom_read_audio *>(arg);
      for (int f = 0; f < ra->nframes; f++) {
        // Each frame is filled with the low byte of its own block number, so a test can tell from
        // one byte which frame landed where: block 9 gives 2352 bytes of value 9.
        memset(ra->buf + f * 2352, (ra->addr.lba + f) & 0xFF, 2352);
      }
      return 0;
    }
    case CDROMPLAYMSF:
      drive.played = *static_cast<struct cdrom_msf *>(arg);
      drive.audioStatus = CDROM_AUDIO_PLAY;
      return 0;
    // These succeed without changing audioStatus. A test that needs the paused state sets it by
    // hand.
    case CDROMPAUSE:
    case CDROMRESUME:
    case CDROMSTOP:
      return 0;
    case CDROMEJECT:
      // Returned before the tray moves, so a drive that answers this way keeps its disc.
      if (drive.ejectReturn) return drive.ejectReturn;
      drive.trayOpen = true;
      return 0;
    case CDROMCLOSETRAY:
      drive.trayOpen = false;
      // Closing the tray counts as a medium change even when the same disc is still inside. The
      // next query therefore reports a new disc.
      drive.changed = true;
      return 0;
    default:
      return Fail(ENOTTY);
  }
}
time_t FakeNow(void) { return drive.now; }
// The functions are matched to the structure's fields by position, so their order must follow its
// declaration.
constexpr CDROMHostSeams kFakeSeams = {FakeOpen,   FakeReopen, FakeClose, FakePread,
                                       FakePreadv, FakeIoctl,  FakeNow};

std::vector<std::string> posts, hints;
int RecordPost(MsgType, const char *, const char *text) {
  posts.push_back(text);
  return 0;
}
int RecordHint(const char *text, int, bool *) {
  hints.push_back(text);
  return 0;
}

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Packet = std::array<uint8_t, 12>;

// What came back from one packet, gathered by Send: the handler's return value, the sense and
// length it reported, and a copy of the bytes that length covers.
struct Answer {
  int returned;
  DiskPacketResult result;
  std::vector<uint8_t> data;  // the bytes the answer says it filled
  // All three codes must match and ascq defaults to 0. Sense(0, 0) therefore rejects an answer
  // that carries an audio status such as 0x15, and tests that expect one have to name it.
  bool Sense(uint8_t key, uint8_t asc, uint8_t ascq = 0) const {
    return result.senseKey == key && result.asc == asc && result.ascq == ascq;
  }
};
// Lets a failed check print the answer. The casts keep the one-byte codes from being printed as
// characters, and the stream goes back to decimal before the length.
std::ostream &operator<<(std::ostream &os, const Answer &a) {
  return os << "sense " << int(a.result.senseKey) << "/" << std::hex << int(a.result.asc) << "/"
            << int(a.result.ascq) << std::dec << " length " << a.result.length;
}

// Gives each test a fresh fake drive, a patterned image and the recording hooks, and puts the
// seams in place before any node exists. The node has to be closed while those seams are still
// installed, because its descriptors and its door lock belong to the fake.
class CDROMTest : public ::testing::Test {
 protected:
  MsgHookTable savedHooks;
  std::string dir, logPath;
  std::vector<uint8_t> image;
  DiskNode *node = nullptr;

  void SetUp() override {
    dir = DiskFixture_MakeDir("cdrom_test");
    ASSERT_FALSE(dir.empty());
    logPath = dir + "/log";
    Log_Init(logPath.c_str(), nullptr, nullptr);
    DiskFixtureMsgHooks mine;
    mine.post = RecordPost;
    mine.hint = RecordHint;
    DiskFixture_SetMsgHooks(&savedHooks, mine);
    Msg_Reset(false);
    posts.clear();
    hints.clear();
    drive = FakeDrive();
    drive.image = dir + "/disc.iso";
    // An ISO-like image: every 2048-byte sector tells its number, sector 16 names the volume.
    image.resize(size_t(kImageSectors) * 2048);
    // The 251-byte cycle does not divide 2048, so the pattern also shifts from one sector to the
    // next and data from a wrong offset shows. Sector 2 starts with 2 * 3 + 4096 % 251 = 86.
    for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i / 2048 * 3 + i % 251);
    // One byte in, because an ISO 9660 volume descriptor begins with a type byte and has its
    // identifier after it.
    memcpy(image.data() + 16 * 2048 + 1, "CD001", 5);
    std::ofstream(drive.image, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
    CDROMHost_SetSeams(&kFakeSeams);
  }
  void TearDown() override {
    // Closing comes first: the check that follows would otherwise count the descriptors the node
    // still holds. Tests that close the node themselves set it to null, so it is not closed twice.
    if (node) Disk_Close(node);
    EXPECT_TRUE(drive.openFds.empty()) << "descriptors left open";
    CDROMHost_SetSeams(nullptr);
    DiskFixture_Restore(savedHooks, dir);
    Msg_Reset(false);
  }
  void Attach() {
    // The node is stored before attaching is tried, so TearDown closes it even when the attach
    // fails. A failed ASSERT here leaves this helper but does not end the calling test.
    node = CDROM_CreateNode(drive.image.c_str(), nullptr, nullptr);
    ASSERT_TRUE(CDROM_Attach(node)) << Msg_GetMessages();
  }
  // Sends one packet with a buffer of dataSize bytes followed by a guard that must stay.
  Answer Send(Packet p, uint32_t dataSize = 65536, bool scsi = false) {
    std::vector<uint8_t> buffer(size_t(dataSize) + 64, 0xCC);
    Answer a;
    // Filled with values that no test expects, so a handler that forgets to set the sense or the
    // length cannot pass for one that succeeded.
    a.result = {0xEE, 0xEE, 0xEE, 0xEEEE};
    // The same packet can go through either slot of the node; MODE SENSE(6) and MODE SELECT(6) are
    // sent through the SCSI one.
    a.returned = scsi ? node->scsi(node, p.data(), &a.result, buffer.data(), dataSize)
                      : node->atapi(node, p.data(), &a.result, buffer.data(), dataSize);
    EXPECT_LE(a.result.length, dataSize);
    for (size_t i = dataSize; i < buffer.size(); i++) {
      if (buffer[i] != 0xCC) {
        ADD_FAILURE() << "answer wrote past the buffer at " << i;
        break;
      }
    }
    // The length check above does not stop the test, so the copy is limited again to keep a wrong
    // length from reading beyond the buffer.
    a.data.assign(buffer.begin(), buffer.begin() + std::min<size_t>(a.result.length, dataSize));
    return a;
  }
  std::vector<uint8_t> Sectors(uint32_t first, uint32_t count) const {
    return std::vector<uint8_t>(image.begin() + first * 2048, image.begin() + (first + count) * 2048);
  }
};

// Bytes not given are 0, which is why short packets can be written as their opcode alone. The copy
// has no bound of its own: a list may hold at most 12 bytes.
Packet P(std::initializer_list<uint8_t> bytes) {
  Packet p = {};
  std::copy(bytes.begin(), bytes.end(), p.begin());
  return p;
}
// Needed inside the EXPECT macros, where the commas of a bare braced list would be taken as
// separators between macro arguments.
std::vector<uint8_t> V(std::initializer_list<uint8_t> bytes) { return bytes; }

// ---------------------------------------------------------------------------------------

TEST_F(CDROMTest, ANewNodeIsADetachedDriveWithLargeSectors) {
  node = CDROM_CreateNode(nullptr, nullptr, nullptr);
  EXPECT_EQ(node->kind, uint32_t(DISK_KIND_CDROM));
  EXPECT_EQ(node->sectorSize, 2048u);
  EXPECT_EQ(node->sectorShift, 11u);
  EXPECT_EQ(node->attr0, 1);
  EXPECT_EQ(node->attr1, 1);
  EXPECT_STREQ(node->fileName, "");
  EXPECT_EQ(node->write, nullptr);
  std::vector<uint8_t> buf(2048);
  EXPECT_EQ(node->read(node, 0, 1, buf.data()), DISK_NO_MEDIUM);
  EXPECT_TRUE(Send(P({0x00})).Sense(2, 0x3A));
  EXPECT_TRUE(Send(P({0x1B, 0, 0, 0, 0x01})).Sense(2, 0x3A));  // start without a drive
  EXPECT_TRUE(Send(P({0x1B, 0, 0, 0, 0x02})).Sense(0, 0));     // eject: nothing to do
  EXPECT_TRUE(drive.namedOpens.empty());
  DiskInfo info = {};
  ASSERT_TRUE(node->getInfo(node, &info));
  EXPECT_EQ(info.kind, uint32_t(DISK_KIND_CDROM));
  EXPECT_TRUE(info.readOnly);
  EXPECT_EQ(info.driveType, nullptr);
  Disk_FreeInfo(&info);
}

TEST_F(CDROMTest, AttachingChecksTheDriveAndTakesItsOptions) {
  drive.isCdrom = false;
  node = CDROM_CreateNode(drive.image.c_str(), nullptr, nullptr);
  EXPECT_FALSE(CDROM_Attach(node));
  EXPECT_NE(std::string(Msg_GetMessages()).find("does not appear tobe a CDROM device"), std::string::npos);
  Disk_Close(node);
  // Cleared at once, since TearDown would close the freed node again if an assertion ended the
  // test here.
  node = nullptr;
  Msg_Reset(false);

  drive.isCdrom = true;
  Attach();
  EXPECT_EQ(drive.options, CDO_USE_FFLAGS);  // no door lock on open, no tray close on open
  EXPECT_EQ(drive.doorLocked, 0);
  EXPECT_TRUE(hints.empty());
  Disk_Close(node);
  node = nullptr;
  EXPECT_EQ(drive.options, CDO_LOCK | CDO_AUTO_CLOSE | CDO_USE_FFLAGS);  // given back
}

TEST_F(CDROMTest, TheDriveIsOpenedByNameOnceWhateverHappens) {
  Attach();
  std::vector<uint8_t> buf(2 * 2048);
  ASSERT_EQ(node->read(node, 16, 2, buf.data()), DISK_SUCCESS);
  drive.changed = true;
  EXPECT_TRUE(Send(P({0x00})).Sense(6, 0x28));
  ASSERT_EQ(node->read(node, 3, 1, buf.data()), DISK_SUCCESS);  // opened again after the change
  EXPECT_TRUE(Send(P({0x1B, 0, 0, 0, 0x02})).Sense(0, 0));     // eject
  EXPECT_TRUE(Send(P({0x1B, 0, 0, 0, 0x03})).Sense(0, 0));     // load
  EXPECT_EQ(drive.namedOpens, std::vector<std::string>{drive.image});
  // One data descriptor before the change and one after it. Neither the eject nor the load
  // reopened the disc.
  EXPECT_EQ(drive.reopens, 2);
}

TEST_F(CDROMTest, TheRealDriveOpenRefusesLinksAndFilesThatAreNoDrive) {
  // From here the real system calls are used. A regular file can be opened, but it answers the
  // drive request with an error, so it gets past the open and fails the device check.
  CDROMHost_SetSeams(nullptr);
  std::string link = dir + "/cdrom";
  ASSERT_EQ(symlink(drive.image.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    const char *message;
  } cases[] = {
      {link, "CDROM: Unable to open '"},                       // a link is not followed
      {dir + "/missing", "CDROM: Unable to open '"},
      {drive.image, "does not appear tobe a CDROM device"},  // a file answers no drive call
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Msg_Reset(false);
    DiskNode *n = CDROM_CreateNode(c.path.c_str(), nullptr, nullptr);
    EXPECT_FALSE(CDROM_Attach(n));
    EXPECT_NE(std::string(Msg_GetMessages()).find(c.message), std::string::npos) << Msg_GetMessages();
    Disk_Close(n);
  }
}

TEST_F(CDROMTest, SectorReadsComeFromTheDisc) {
  Attach();
  std::vector<uint8_t> buf(4 * 2048);
  // Four sectors from 15 on take in sector 16, so the volume name must turn up in the second
  // sector of the buffer.
  ASSERT_EQ(node->read(node, 15, 4, buf.data()), DISK_SUCCESS);
  EXPECT_EQ(buf, Sectors(15, 4));
  EXPECT_EQ(memcmp(buf.data() + 2048 + 1, "CD001", 5), 0);
  // The split at 1000 bytes falls inside a sector, so the second part, of 5144 bytes, begins in
  // the middle of one. A read that treated the parts as whole sectors would misplace the data.
  std::vector<uint8_t> a(1000), b(3 * 2048 - 1000);
  struct iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  DiskRWRequest r = {5, 3, 3 * 2048, 2, iov};
  ASSERT_EQ(node->rwv(node, &r, false), DISK_SUCCESS);
  std::vector<uint8_t> joined(a);
  joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(joined, Sectors(5, 3));
  // The iovecs must take exactly the sectors asked for; writes are refused.
  DiskRWRequest shortReq = {5, 4, 3 * 2048, 2, iov};
  EXPECT_EQ(node->rwv(node, &shortReq, false), DISK_READ_FAILED);
  EXPECT_EQ(node->rwv(node, &r, true), DISK_WRITE_FAILED);
  // Past the end of the disc with the disc there; then without it.
  EXPECT_EQ(node->read(node, kImageSectors - 1, 2, buf.data()), DISK_MEDIUM_FAILED);
  drive.discInTray = false;
  EXPECT_EQ(node->read(node, 0, 1, buf.data()), DISK_NO_MEDIUM);
}

TEST_F(CDROMTest, CommandsAnswerWithTheirData) {
  Attach();
  Answer a = Send(P({0x00}));
  EXPECT_EQ(a.returned, 0);
  EXPECT_TRUE(a.Sense(0, 0, 0x15));  // no current audio status
  a = Send(P({0x25}));
  EXPECT_EQ(a.returned, 1);
  // The last block, 0x1FFFF, and the block length, 0x800 or 2048, both with the high byte first.
  // The last block does not follow the image, which ends at block 63.
  EXPECT_EQ(a.data, V({0x00, 0x1F, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00}));
  // Sector reads of the guest's driver use the read path: READ CD of three sectors by LBA
  // and the same by MSF.
  a = Send(P({0xBE, 0x00, 0, 0, 0, 20, 0, 0, 3, 0x10}));
  ASSERT_TRUE(a.Sense(0, 0)) << a;
  EXPECT_EQ(a.data, Sectors(20, 3));
  // 00:02:00 is frame 150 and so block 0. The end, 00:02:03, is block 3 and is not part of the
  // read, which leaves blocks 0 to 2.
  a = Send(P({0xB9, 0x08, 0, 0, 2, 0, 0, 2, 3, 0x10}));  // 00:02:00 to 00:02:03, Mode 1
  ASSERT_TRUE(a.Sense(0, 0)) << a;
  EXPECT_EQ(a.data, Sectors(0, 3));
  a = Send(P({0xBE, 0x04, 0, 0, 0, 9, 0, 0, 2, 0xF8}));  // CD-DA frames
  ASSERT_TRUE(a.Sense(0, 0)) << a;
  ASSERT_EQ(a.data.size(), 2u * 2352);
  EXPECT_EQ(a.data[0], 9);
  EXPECT_EQ(a.data[2352], 10);
  // Commands the drive has no answer for.
  struct {
    // Three of the rows expect sense 0/0: those commands are accepted, not refused.
    Packet packet;
    uint8_t key, asc;
  } refusals[] = {
      {P({0x12, 0, 0, 0, 36}), 5, 0x20},        // INQUIRY is answered by the drive's bus
      {P({0x28, 0, 0, 0, 0, 0, 0, 0, 1}), 5, 0x20},  // and so is READ(10)
      {P({0xBF}), 5, 0x20},
      {P({0x55}), 5, 0x24},
      {P({0xA6}), 5, 0x24},
      {P({0xBB, 0, 0, 0, 0x01, 0x60}), 5, 0x24},  // a write speed
      {P({0xBB, 0, 0xFF, 0xFF}), 0, 0},
      {P({0x2B}), 0, 0},
      {P({0x4E}), 0, 0},
  };
  for (const auto &r : refusals) {
    SCOPED_TRACE(int(r.packet[0]));
    EXPECT_TRUE(Send(r.packet).Sense(r.key, r.asc));
  }
  posts.clear();
  EXPECT_TRUE(Send(P({0x44, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})).Sense(5, 0x24));
  ASSERT_EQ(posts.size(), 1u);
  // The warning names the opcode and all eleven bytes after it, in hex without leading zeros.
  EXPECT_NE(posts[0].find("0x44 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9 0xa 0xb"), std::string::npos);
  a = Send(P({0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 8}));
  EXPECT_EQ(a.data, std::vector<uint8_t>(8, 0));
  // Bytes 8 and 9 give the size the guest allows, and the answer is the smaller of that and 8: 5
  // gives 5 bytes, 256 gives 8.
  EXPECT_EQ(Send(P({0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 5})).result.length, 5u);
  EXPECT_EQ(Send(P({0xBD, 0, 0, 0, 0, 0, 0, 0, 1, 0})).result.length, 8u);
}

TEST_F(CDROMTest, TheTableOfContentsInItsFormats) {
  Attach();
  // Format 0 in LBA form: header, tracks 1 and 2, the lead-out.
  Answer a = Send(P({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24}));
  // The length field leaves out its own two bytes: a 4-byte header and three 8-byte entries make
  // 28, so it says 26, or 0x1A. In 0x14 the high half is the fake's adr of 1 and the low half its
  // ctrl of 4.
  EXPECT_EQ(a.data, V({0x00, 0x1A, 1, 2,                          //
                       0, 0x14, 1, 0, 0, 0, 0, 0,                  // data track at 0
                       0, 0x10, 2, 0, 0, 0, 0, 32,                 // audio track at 32
                       0, 0x10, 0xAA, 0, 0, 0, 0, kImageSectors}));
  // MSF form of the same.
  a = Send(P({0x43, 0x02, 0, 0, 0, 0, 0, 0x03, 0x24}));
  ASSERT_EQ(a.data.size(), 28u);
  // Block 0 becomes 00:02:00, in the last three bytes of the entry.
  EXPECT_EQ(std::vector<uint8_t>(a.data.begin() + 4, a.data.begin() + 12),
            V({0, 0x14, 1, 0, 0, 0, 2, 0}));
  // A starting track past the last one: the header and the lead-out.
  a = Send(P({0x43, 0, 0, 0, 0, 0, 5, 0x03, 0x24}));
  EXPECT_EQ(a.data, V({0x00, 0x0A, 1, 2, 0, 0x10, 0xAA, 0, 0, 0, 0, kImageSectors}));
  // The guest allows 12 bytes: it gets 12, and the length still tells the whole TOC.
  a = Send(P({0x43, 0, 0, 0, 0, 0, 0, 0, 12}));
  ASSERT_EQ(a.data.size(), 12u);
  EXPECT_EQ(a.data[1], 0x1A);
  // Format 1 from byte 9: one session.
  a = Send(P({0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0x40}));
  EXPECT_EQ(a.data, V({0x00, 0x0A, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}));
  // Format 2 is not served; format 3 answers nothing.
  EXPECT_TRUE(Send(P({0x43, 0, 2, 0, 0, 0, 0, 0, 12})).Sense(5, 0x24));
  a = Send(P({0x43, 0, 3, 0, 0, 0, 0, 0, 12}));
  EXPECT_TRUE(a.Sense(0, 0));
  EXPECT_EQ(a.result.length, 0u);
  // A TOC that cannot be read is no medium.
  drive.failing.insert(CDROMREADTOCENTRY);
  // The header request still succeeds here and just the entries fail, so a half-read table must
  // not be answered as if it were complete.
  EXPECT_TRUE(Send(P({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24})).Sense(2, 0x3A));
}

TEST_F(CDROMTest, ModeSensePagesInBothPacketLengths) {
  Attach();
  Answer a = Send(P({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 16}));
  ASSERT_EQ(a.data.size(), 16u);
  EXPECT_EQ(a.data[0], 0x00);
  // Cut to 16 bytes, the answer still gives the length of the whole: 8 header bytes and a 20-byte
  // page make 28, less the two of the field itself.
  EXPECT_EQ(a.data[1], 0x1A);
  EXPECT_EQ(a.data[2], 1);  // a data disc
  a = Send(P({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 28}));
  EXPECT_EQ(a.data, V({0, 0x1A, 1, 0, 0, 0, 0, 0, 0x2A, 18, 0, 0, 0x71, 0x43, 0x29, 0, 0, 0xB0,
                       0, 0x02, 0, 0x20, 0, 0xB0, 0, 0, 0, 0}));
  EXPECT_TRUE(Send(P({0x1E, 0, 0, 0, 1})).Sense(0, 0));  // the guest locks the medium
  EXPECT_EQ(drive.doorLocked, 1);
  // Byte 14 goes from 0x29 to 0x2B while the door is locked, so bit 1 follows the lock state.
  EXPECT_EQ(Send(P({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 28})).data[14], 0x2B);
  EXPECT_TRUE(Send(P({0x1E, 0, 0, 0, 0})).Sense(0, 0));
  EXPECT_EQ(drive.doorLocked, 0);
  // MODE SENSE(6) through the SCSI slot, page 0x0E, and changeable values.
  a = Send(P({0x1A, 0, 0x0E, 0, 0xFF}), 65536, true);
  EXPECT_EQ(a.returned, 1);
  // The short command gets the same 8-byte header as the long one. With 16 bytes of page that
  // makes 24, and the length says 22.
  EXPECT_EQ(a.data, V({0, 22, 1, 0, 0, 0, 0, 0, 0x0E, 14, 0x04, 0, 0, 0, 0, 0x4B, 0x01, 0xFF,
                       0x02, 0xFF, 0x04, 0x00, 0x08, 0x00}));
  // The top two bits of this byte choose the kind of values and the low six the page. 0x41 asks
  // for the changeable values of page 1, which are all zero; 0xC1 below asks for its saved values.
  a = Send(P({0x1A, 0, 0x41, 0, 0xFF}), 65536, true);
  EXPECT_EQ(a.data, V({0, 14, 1, 0, 0, 0, 0, 0, 0x01, 6, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(Send(P({0x15, 0, 0, 0, 12}), 65536, true).Sense(0, 0));  // MODE SELECT(6)
  EXPECT_TRUE(Send(P({0x00}), 65536, true).Sense(0, 0, 0x15));        // others go to the packet slot
  EXPECT_TRUE(Send(P({0x5A, 0, 0xC1, 0, 0, 0, 0, 0, 28})).Sense(5, 0x39));  // saved values
  EXPECT_TRUE(Send(P({0x5A, 0, 0x05, 0, 0, 0, 0, 0, 28})).Sense(5, 0x24));  // no such page
  // Without a disc the medium type says so.
  drive.discInTray = false;
  EXPECT_EQ(Send(P({0x5A, 0, 0x01, 0, 0, 0, 0, 0, 28})).data[2], 0x70);
}

TEST_F(CDROMTest, MediumChangeLockAndEjectWithTheirSenseCodes) {
  Attach();
  drive.changed = true;
  EXPECT_TRUE(Send(P({0x25})).Sense(6, 0x28));  // the medium check sees the change
  EXPECT_TRUE(Send(P({0x25})).Sense(0, 0));
  std::vector<uint8_t> buf(2048);
  // The read makes sure that the disc is in use when the second change arrives, so the change is
  // tested against an open medium as well.
  ASSERT_EQ(node->read(node, 0, 1, buf.data()), DISK_SUCCESS);
  drive.changed = true;
  EXPECT_TRUE(Send(P({0x00})).Sense(6, 0x28));
  EXPECT_TRUE(Send(P({0x00})).Sense(0, 0, 0x15));

  EXPECT_TRUE(Send(P({0x1E, 0, 0, 0, 1})).Sense(0, 0));
  // The refusal comes from the guest's own lock, so the tray has to be still closed afterwards.
  EXPECT_TRUE(Send(P({0x1B, 0, 0, 0, 0x02})).Sense(2, 0x53));  // locked
  EXPECT_FALSE(drive.trayOpen);
  EXPECT_TRUE(Send(P({0x1E, 0, 0, 0, 0})).Sense(0, 0));
  EXPECT_TRUE(Send(P({0x1B, 0, 0, 0, 0x02})).Sense(0, 0));
  EXPECT_TRUE(drive.trayOpen);
  EXPECT_TRUE(Send(P({0x00})).Sense(2, 0x3A));
  EXPECT_TRUE(Send(P({0x25})).Sense(2, 0x3A));
  EXPECT_EQ(node->read(node, 0, 1, buf.data()), DISK_NO_MEDIUM);
  drive.now += 100;  // past the no-medium cache
  EXPECT_TRUE(Send(P({0x1B, 0, 0, 0, 0x03})).Sense(0, 0));  // load
  EXPECT_FALSE(drive.trayOpen);
  // Loading is what sets the fake's change flag. The first check after it therefore reports the
  // new medium, and the second one answers normally.
  EXPECT_TRUE(Send(P({0x00})).Sense(6, 0x28));  // a disc came in
  EXPECT_TRUE(Send(P({0x00})).Sense(0, 0, 0x15));
  EXPECT_TRUE(Send(P({0x1B, 0, 0, 0, 0x01})).Sense(0, 0));  // start: only a medium check

  // The drive refusing to eject: a warning for the user and the sense code.
  posts.clear();
  drive.failing.insert(CDROMEJECT);
  EXPECT_TRUE(Send(P({0x1B, 0, 0, 0, 0x02})).Sense(4, 0xB6));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].find("failed to eject the disc with the error"), std::string::npos);
  drive.failing.clear();
  // The two kinds of failure have different texts: a failed request adds the system's error, while
  // a non-zero answer comes with no error to name.
  drive.ejectReturn = 3;
  EXPECT_TRUE(Send(P({0x1B, 0, 0, 0, 0x02})).Sense(4, 0xB6));
  EXPECT_NE(posts.back().find("failed to eject the disc.  Please make"), std::string::npos);
  drive.failing.insert(CDROMCLOSETRAY);
  EXPECT_TRUE(Send(P({0x1B, 0, 0, 0, 0x03})).Sense(4, 0xB6));
}

TEST_F(CDROMTest, ANoMediumFindingIsTrustedForItsTimeToLive) {
  Attach();
  drive.discInTray = false;
  EXPECT_TRUE(Send(P({0x00})).Sense(2, 0x3A));
  // Taken after the first finding, so an unchanged total proves that the second answer came from
  // the cache alone.
  const int calls = drive.TotalCalls();
  drive.discInTray = true;  // the host has a disc again, but we do not ask yet
  drive.now += 7;
  EXPECT_TRUE(Send(P({0x00})).Sense(2, 0x3A));
  EXPECT_EQ(drive.TotalCalls(), calls);
  // Seven of the eight seconds have passed, so one remains. A finding that is exactly eight
  // seconds old is no longer used, as the next check shows.
  EXPECT_NE(Slurp(logPath).find("CDROM: Status cached (ttl=1 seconds)"), std::string::npos);
  drive.now += 1;  // 8 seconds, the default
  EXPECT_TRUE(Send(P({0x00})).Sense(0, 0, 0x15));
  EXPECT_GT(drive.TotalCalls(), calls);
}

TEST_F(CDROMTest, AudioPlaysPausesAndStopsBeforeAnotherCommand) {
  Attach();
  // Block 0 is 00:02:00, and 75 blocks are one second, so the play has to end at 00:03:00.
  EXPECT_TRUE(Send(P({0x45, 0, 0, 0, 0, 0, 0, 0, 75})).Sense(0, 0));  // LBA 0 for 75 blocks
  EXPECT_EQ(drive.played.cdmsf_min0, 0);
  EXPECT_EQ(drive.played.cdmsf_sec0, 2);
  EXPECT_EQ(drive.played.cdmsf_frame0, 0);
  EXPECT_EQ(drive.played.cdmsf_min1, 0);
  EXPECT_EQ(drive.played.cdmsf_sec1, 3);
  EXPECT_EQ(drive.played.cdmsf_frame1, 0);
  EXPECT_TRUE(Send(P({0x00})).Sense(0, 0, 0x11));  // playing
  EXPECT_TRUE(Send(P({0x4B, 0, 0, 0, 0, 0, 0, 0, 0})).Sense(0, 0));  // pause
  drive.audioStatus = CDROM_AUDIO_PAUSED;
  Answer sub = Send(P({0x42, 0, 0x40, 1, 0, 0, 0, 0, 16}));
  // 0x12 is the paused status, 12 the number of bytes after the 4-byte header, and both addresses
  // are the fake's fixed block 10.
  EXPECT_EQ(sub.data, V({0, 0x12, 0, 12, 1, 0x14, 1, 1, 0, 0, 0, 10, 0, 0, 0, 10}));
  drive.failing.insert(CDROMRESUME);
  EXPECT_TRUE(Send(P({0x4B, 0, 0, 0, 0, 0, 0, 0, 1})).Sense(0x0B, 0xB9));
  drive.failing.clear();
  EXPECT_TRUE(Send(P({0x4B, 0, 0, 0, 0, 0, 0, 0, 1})).Sense(0, 0));  // resume
  // Compared as a difference, so stops made by earlier commands do not matter. The fake still
  // reports paused at this point, because its resume leaves the status alone.
  const int stops = drive.calls[CDROMSTOP];
  EXPECT_TRUE(Send(P({0x2B})).Sense(0, 0));  // a seek stops the play first
  EXPECT_EQ(drive.calls[CDROMSTOP], stops + 1);
  EXPECT_TRUE(Send(P({0x47, 0, 0, 0xFF, 0xFF, 0xFF, 0, 3, 0})).Sense(5, 0x24));
  EXPECT_TRUE(Send(P({0x47, 0, 0, 0, 2, 0, 0, 3, 0})).Sense(0, 0));
  drive.failing.insert(CDROMPLAYMSF);
  EXPECT_TRUE(Send(P({0x47, 0, 0, 0, 2, 0, 0, 3, 0})).Sense(5, 0x64));
  // The play request is still set to fail, so success here shows that a length of 0 does not reach
  // the drive at all.
  EXPECT_TRUE(Send(P({0x45, 0, 0, 0, 0, 0, 0, 0, 0})).Sense(0, 0));  // length 0 plays nothing
}

TEST_F(CDROMTest, HostilePacketsGetTheirSenseCodesAndStayInTheBuffer) {
  Attach();
  struct Case {
    const char *name;
    // Sizes are checked before data is moved: 16 sectors need 32768 bytes against a buffer of
    // 4096, and two audio frames need 4704 against 4000. The count 0xFFFFFF times 2048 does not
    // even fit 32 bits, so the check must not be done in that width.
    Packet packet;
    uint32_t dataSize;
    // Block 0xFFFFFFFF is taken as -1 and refused as an address out of range. The same goes for
    // 00:01:74, which is frame 149 and so also block -1. A count of zero succeeds even with that
    // block number.
    uint8_t key, asc;
    // The bytes reported after limiting by both the packet's allowance and the buffer: a 28-byte
    // table asked for with 65535 allowed gives 20 in a 20-byte buffer, and 2 when the packet
    // allows 2.
    uint32_t length;
  } cases[] = {
      {"READ CD of more sectors than the buffer", P({0xBE, 0, 0, 0, 0, 0, 0, 0, 16, 0x10}), 4096, 5, 0x24, 0},
      {"READ CD of 16M sectors", P({0xBE, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x10}), 65536, 5, 0x24, 0},
      {"READ CD at a negative block", P({0xBE, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0x10}), 65536, 5, 0x21, 0},
      {"READ CD past the disc", P({0xBE, 0, 0, 0, 1, 0, 0, 0, 1, 0x10}), 65536, 5, 0x64, 0},
      {"READ CD past 32 bits", P({0xBE, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0x10}), 65536, 5, 0x64, 0},
      {"READ CD MSF below 00:02:00", P({0xB9, 0, 0, 0, 1, 74, 0, 2, 1, 0x10}), 65536, 5, 0x21, 0},
      {"READ CD MSF ending before it starts", P({0xB9, 0, 0, 0, 2, 5, 0, 2, 1, 0x10}), 65536, 5, 0x24, 0},
      {"READ CD MSF with second 60", P({0xB9, 0, 0, 0, 60, 0, 0, 61, 0, 0x10}), 65536, 5, 0x24, 0},
      {"READ CD MSF with frame 75", P({0xB9, 0, 0, 0, 2, 75, 0, 3, 0, 0x10}), 65536, 5, 0x24, 0},
      {"READ CD sector type 7", P({0xBE, 0x1C, 0, 0, 0, 0, 0, 0, 1, 0x10}), 65536, 5, 0x24, 0},
      {"READ CD Mode 2 form 1", P({0xBE, 0x10, 0, 0, 0, 0, 0, 0, 1, 0x10}), 65536, 5, 0x24, 0},
      {"READ CD with sub-channel data", P({0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 1}), 65536, 5, 0x24, 0},
      {"READ CD CD-DA with other flags", P({0xBE, 0x04, 0, 0, 0, 0, 0, 0, 1, 0x10}), 65536, 5, 0x24, 0},
      {"READ CD audio frames past the buffer", P({0xBE, 0x04, 0, 0, 0, 0, 0, 0, 2, 0xF8}), 4000, 5, 0x24, 0},
      {"READ CD of no sectors", P({0xBE, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x10}), 0, 0, 0, 0},
      {"READ TOC asking 64 KiB of a small buffer", P({0x43, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), 20, 0, 0, 20},
      {"READ TOC allowing 2 bytes", P({0x43, 0, 0, 0, 0, 0, 0, 0, 2}), 65536, 0, 0, 2},
      {"MODE SENSE asking more than the buffer", P({0x5A, 0, 0x2A, 0, 0, 0, 0, 0xFF, 0xFF}), 10, 0, 0, 10},
      {"MODE SENSE(10) allowing nothing", P({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 0}), 65536, 0, 0, 0},
      {"SUB-CHANNEL asking more than the buffer", P({0x42, 0, 0x40, 1, 0, 0, 0, 0xFF, 0xFF}), 8, 0, 0, 8},
      {"SUB-CHANNEL of another format", P({0x42, 0, 0x40, 2, 0, 0, 0, 0, 16}), 65536, 5, 0x24, 0},
      {"READ CAPACITY into 4 bytes", P({0x25}), 4, 0, 0, 4},
      {"MECHANISM STATUS into no buffer", P({0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 8}), 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Send also checks the guard bytes behind the buffer, so the rows with a buffer of 0 or 4
    // bytes would show even a small overrun.
    Answer a = Send(c.packet, c.dataSize);
    EXPECT_TRUE(a.Sense(c.key, c.asc)) << a;
    EXPECT_EQ(a.result.length, c.length);
  }
  // A drive whose TOC header names impossible tracks yields no TOC, never a longer one.
  drive.tracks = {{1, 1, 4, 0}, {200, 1, 0, 32}, {0xAA, 1, 0, 64}};
  // The header now claims tracks 1 to 200, beyond the 99 a disc can have, while most of those have
  // no entry. The packet allows 65535 bytes, so its own limit would not hide an overlong table.
  Answer a = Send(P({0x43, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
  EXPECT_TRUE(a.Sense(2, 0x3A)) << a;
}

TEST_F(CDROMTest, ReleaseKeepsAGuestLockUnlessForced) {
  Attach();
  EXPECT_TRUE(Send(P({0x1E, 0, 0, 0, 1})).Sense(0, 0));
  EXPECT_EQ(drive.openFds.size(), 2u);  // the drive and the data descriptor
  // Without force the guest's lock wins: the data descriptor stays open and the door stays locked.
  // The forced call below gives up both.
  node->release(node, false);
  EXPECT_EQ(drive.openFds.size(), 2u);
  EXPECT_EQ(drive.doorLocked, 1);
  node->release(node, true);
  EXPECT_EQ(drive.openFds.size(), 1u);
  EXPECT_EQ(drive.doorLocked, 0);
  std::vector<uint8_t> buf(2048);
  // A released drive is not closed. The descriptor opened by name stays, and the next read gets a
  // data descriptor from it again.
  ASSERT_EQ(node->read(node, 1, 1, buf.data()), DISK_SUCCESS);
  node->release(node, false);  // unlocked: given up
  EXPECT_EQ(drive.openFds.size(), 1u);
  // Closing a locked drive unlocks it and gives every descriptor back (TearDown checks).
  EXPECT_TRUE(Send(P({0x1E, 0, 0, 0, 1})).Sense(0, 0));
  Disk_Close(node);
  node = nullptr;
  EXPECT_EQ(drive.doorLocked, 0);
}

TEST_F(CDROMTest, WithoutTheUniformDriverOnlySectorReadsAndMediumCommandsWork) {
  drive.uniform = false;
  Attach();
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_NE(hints[0].find("does not appear to use the Uniform CDROM Driver"), std::string::npos);
  std::vector<uint8_t> buf(2048);
  ASSERT_EQ(node->read(node, 2, 1, buf.data()), DISK_SUCCESS);
  EXPECT_EQ(buf, Sectors(2, 1));
  EXPECT_TRUE(Send(P({0x00})).Sense(0, 0, 0x15));
  // The fake would still report a data disc, which gave 1 in the mode sense test, so 0 shows that
  // its disc status is not used in this state.
  EXPECT_EQ(Send(P({0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 28})).data[2], 0);  // no disc type without it
  EXPECT_EQ(drive.calls[CDROM_DRIVE_STATUS], 0);  // the uniform calls are not used (they fail)
}

}  // namespace
