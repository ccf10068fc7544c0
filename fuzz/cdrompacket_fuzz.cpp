// Fuzzes the virtual CD-ROM with packets a guest sends, over an in-memory host drive.
// Each input is a run of commands: a size byte for the data buffer, then a 12-byte
// packet. No answer may write past the buffer or claim more bytes than it holds.
#include <linux/cdrom.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disklib/cdrom.h"
#include "disklib/cdromhost.h"
#include "disklib/disk.h"
#include "foundation/msg.h"

namespace {

// Replacement host calls answer from a 64 KiB array and a few variables, so the drive code runs
// without a device while the input steers its tray, media and clock. The first run fills the disc
// and installs the calls. Every run then creates and attaches a node, sends it the packets in
// order and closes it. State left by one packet, such as an ejected disc, is what the next one
// meets.
constexpr size_t kDiscBytes = 32 * 2048;
uint8_t disc[kDiscBytes];
bool present = true;
bool changed = false;
time_t clockNow = 1;

int Fail(int err) {
  errno = err;
  return -1;
}
int FakeOpen(const char *) { return 100; }
// Without a disc this fails with ENOMEDIUM, while FakeOpen still succeeds, so a node can be
// attached to an empty drive.
int FakeReopen(int) { return present ? 101 : Fail(ENOMEDIUM); }
int FakeClose(int) { return 0; }
ssize_t FakePread(int, void *b, size_t n, off_t off) {
  // An offset equal to kDiscBytes passes and reads 0 bytes, like end of file; only one beyond it
  // is EIO. A 4096-byte read at 63488 returns the last 2048 bytes.
  if (!present || off < 0 || uint64_t(off) > kDiscBytes) return Fail(EIO);
  size_t k = std::min(n, kDiscBytes - size_t(off));
  memcpy(b, disc + off, k);
  return ssize_t(k);
}
ssize_t FakePreadv(int fd, const struct iovec *iov, int count, off_t off) {
  ssize_t total = 0;
  for (int i = 0; i < count; i++) {
    ssize_t n = FakePread(fd, iov[i].iov_base, iov[i].iov_len, off + total);
    if (n < 0) return n;
    total += n;
    // A short piece means the disc ended, so later pieces stay untouched and the bytes so far are
    // returned, as preadv does.
    if (size_t(n) < iov[i].iov_len) break;
  }
  return total;
}
int FakeIoctl(int, unsigned long request, void *arg) {
  switch (request) {
    case CDROMVOLREAD:
    case CDROM_LOCKDOOR:
    case CDROMPLAYMSF:
    case CDROMPAUSE:
    case CDROMRESUME:
    case CDROMSTOP:
      return 0;
    case CDROM_SET_OPTIONS:
    case CDROM_CLEAR_OPTIONS:
      return CDO_LOCK;
    case CDROM_DRIVE_STATUS:
      return present ? CDS_DISC_OK : CDS_NO_DISC;
    case CDROM_MEDIA_CHANGED: {
      // Reading the flag clears it, so one change is reported once.
      int r = changed;
      changed = false;
      return r;
    }
    case CDROM_DISC_STATUS:
      return CDS_MIXED;
    case CDROMEJECT:
      present = false;
      return 0;
    case CDROMCLOSETRAY:
      // Closing the tray brings the disc back and counts as a media change.
      present = changed = true;
      return 0;
    case CDROMREADTOCHDR: {
      // A drive that reports every track there can be, and some that cannot.
      auto *h = static_cast<struct cdrom_tochdr *>(arg);
      h->cdth_trk0 = 0;
      h->cdth_trk1 = 0xFF;
      return present ? 0 : Fail(ENOMEDIUM);
    }
    case CDROMREADTOCENTRY: {
      auto *e = static_cast<struct cdrom_tocentry *>(arg);
      e->cdte_adr = 0xF;
      e->cdte_ctrl = 0xF;
      // Addresses run far past the 32 sectors of data: track 3 starts at 3000.
      e->cdte_addr.lba = e->cdte_track * 1000;
      return present ? 0 : Fail(ENOMEDIUM);
    }
    case CDROMMULTISESSION:
      static_cast<struct cdrom_multisession *>(arg)->xa_flag = 1;
      return 0;
    case CDROMSUBCHNL: {
      auto *s = static_cast<struct cdrom_subchnl *>(arg);
      s->cdsc_audiostatus = 0xFF;
      s->cdsc_adr = 0xF;
      return present ? 0 : Fail(ENOMEDIUM);
    }
    case CDROMREADAUDIO: {
      auto *ra = static_cast<struct cdrom_read_audio *>(arg);
      if (ra->nframes < 0 || ra->nframes > 75) abort();  // we ask in small pieces
      memset(ra->buf, 0x5A, size_t(ra->nframes) * 2352);
      return 0;
    }
    default:
      return Fail(ENOTTY);
  }
}
time_t FakeNow(void) { return clockNow; }
// Filled by position, so the order must match the fields of CDROMHostSeams.
constexpr CDROMHostSeams kSeams = {FakeOpen,   FakeReopen, FakeClose, FakePread,
                                   FakePreadv, FakeIoctl,  FakeNow};
int QuietPost(MsgType, const char *, const char *) { return 0; }
int QuietHint(const char *, int, bool *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    MsgHookTable hooks;
    Msg_GetHooks(&hooks);
    hooks.post = hooks.postLocal = QuietPost;
    hooks.hint = hooks.hintLocal = QuietHint;
    Msg_SetHooks(&hooks);
    CDROMHost_SetSeams(&kSeams);
    for (size_t i = 0; i < kDiscBytes; i++) disc[i] = uint8_t(i);
    return true;
  }();
  (void)once;
  // An eject in an earlier input must not carry over into this one.
  present = true;
  changed = false;
  DiskNode *node = CDROM_CreateNode("/dev/fake-cdrom", nullptr, nullptr);
  if (!CDROM_Attach(node)) abort();
  constexpr size_t kStep = 1 + CDROM_PACKET_BYTES;
  for (size_t at = 0; at + kStep <= size; at += kStep) {
    // Buffers from nothing to a few sectors of audio frames.
    const uint32_t dataSize = uint32_t(data[at]) * 37;
    // The 16 extra bytes are a guard checked after the command; they also keep the pointer valid
    // when dataSize is 0.
    std::vector<uint8_t> buffer(dataSize + 16, 0xCC);
    DiskPacketResult result;
    const uint8_t *packet = data + at + 1;
    // The packet's last byte picks the entry point, and the handler still sees that byte
    // unchanged.
    if (packet[11] & 0x80) {
      node->scsi(node, packet, &result, buffer.data(), dataSize);
    } else {
      node->atapi(node, packet, &result, buffer.data(), dataSize);
    }
    if (result.length > dataSize) abort();
    for (size_t i = dataSize; i < buffer.size(); i++) {
      if (buffer[i] != 0xCC) abort();
    }
    // Between commands, 0 to 3 seconds pass and the disc may be swapped, so the next packet meets
    // the new state.
    clockNow += packet[10] & 3;
    if (packet[10] & 4) changed = true;
  }
  Disk_Close(node);
  Msg_Reset(false);
  return 0;
}
