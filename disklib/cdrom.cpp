// The virtual CD-ROM: sector reads and the guest's packet commands.
#include "disklib/cdrom.h"

#include <linux/cdrom.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "disklib/cdromhost.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"

namespace {

constexpr const char *kTag = "F(503)";

// Opcodes of the command set.
enum : uint8_t {
  kTestUnitReady = 0x00,
  // The two six-byte mode commands have cases only in CDROMScsi; reaching CDROMAtapi directly they
  // end as unknown commands.
  kModeSelect6 = 0x15,
  kModeSense6 = 0x1A,
  kStartStopUnit = 0x1B,
  kPreventAllow = 0x1E,
  kReadCapacity = 0x25,
  kSeek = 0x2B,
  kReadSubChannel = 0x42,
  kReadToc = 0x43,
  kReadHeader = 0x44,
  kPlayAudio10 = 0x45,
  kPlayAudioMsf = 0x47,
  kPauseResume = 0x4B,
  kStopPlayScan = 0x4E,
  kModeSelect10 = 0x55,
  kModeSense10 = 0x5A,
  kLoadUnload = 0xA6,
  kReadCdMsf = 0xB9,
  kScan = 0xBA,
  kSetCdSpeed = 0xBB,
  kPlayCd = 0xBC,
  kMechanismStatus = 0xBD,
  kReadCd = 0xBE,
};

// The frame offset of LBA 0 (two seconds of lead-in at 75 frames a second).
constexpr int64_t kMsfOffset = 150;
constexpr uint8_t kLeadOut = 0xAA;
constexpr int kMaxTrack = 99;
// Audio frames asked of the host driver at a time.
constexpr uint32_t kAudioFramesPerCall = 8;

// Valid only for nodes made by CDROM_CreateNode, which puts the state in priv.
CDROMState *StateOf(DiskNode *node) { return static_cast<CDROMState *>(node->priv); }

uint32_t BE16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
// Packet fields are big-endian. Each byte is widened before the shift, since a first byte of 0x80
// or more shifted by 24 would not fit a signed int.
uint32_t BE32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBE16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutBE32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}

void SetSense(DiskPacketResult *r, uint8_t key, uint8_t asc, uint8_t ascq = 0) {
  r->senseKey = key;
  r->asc = asc;
  r->ascq = ascq;
}
// Key 5 is an illegal request and 0x24 an invalid field in the packet; this is also how refused
// but known commands end.
void InvalidField(DiskPacketResult *r) { SetSense(r, 5, 0x24); }
// Key 2 means not ready, with 0x3A for no medium present.
void NoMedium(DiskPacketResult *r) { SetSense(r, 2, 0x3A); }

// An answer built here goes to the guest cut to the length it allows and to the buffer.
void Reply(DiskPacketResult *result, uint8_t *data, uint32_t dataSize, const uint8_t *answer,
           uint32_t total, uint32_t allocation) {
  // With a 36-byte answer, an allocation of 12 and a large buffer, 12 bytes go out. The length
  // field inside the answer still tells the full size, so the guest can ask again with more room.
  uint32_t n = std::min({total, allocation, dataSize});
  // With no buffer dataSize is 0, so memcpy is never handed a null pointer.
  if (n) memcpy(data, answer, n);
  result->length = n;
}

// The medium check: FALSE with the sense set when there is no medium to work on.
bool MediumReady(CDROMState *state, DiskPacketResult *result) {
  int fd = CDROMOpenData(state);
  // A changed disc is reported as a unit attention (key 6) and the command is not carried out, so
  // that the guest drops what it remembers of the old disc before going on.
  if (fd == CDROM_DATA_CHANGED) {
    SetSense(result, 6, 0x28);
    return false;
  }
  if (fd < 0) {
    NoMedium(result);
    return false;
  }
  return true;
}

// Shows the user the packet and then fails the command as an invalid field. All twelve bytes are
// read, so p must point to a full packet; a bugNumber of 0 picks the message without a number.
void NotImplemented(const uint8_t *p, DiskPacketResult *result, int bugNumber) {
  if (bugNumber) {
    Msg_Post(MSG_WARNING, "msg.cdrom.notImplementedBug",
             "CDROM:  Your virtual machine has sent a CDROM command\nthat we have not "
             "implemented.  The command packet was:\n0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x "
             "0x%x 0x%x 0x%x 0x%x\n\nThis is not a fatal error, but may cause a failure in "
             "the\n\napplication trying to access the CDROM. This is already\nfiled internally "
             "as Bug Number %d.\n",
             p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], bugNumber);
  } else {
    Msg_Post(MSG_WARNING, "msg.cdrom.notImplemented",
             "CDROM:  Your virtual machine has sent a CDROM command\nthat we have not "
             "implemented.  The command packet was:\n\n0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x "
             "0x%x 0x%x 0x%x 0x%x\n\nThis is not a fatal error, but may cause a failure in "
             "the\napplication trying to access the CDROM\n",
             p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]);
  }
  InvalidField(result);
}

void LbaToMsf(int64_t lba, uint8_t msf[3]) {
  // A minute has 60 * 75 = 4500 frames. LBA 16 becomes 166, which is 0 minutes, 2 seconds and 16
  // frames.
  uint32_t x = uint32_t(lba + kMsfOffset) & 0xFFFFFF;
  msf[0] = uint8_t(x / 4500);
  msf[1] = uint8_t((x % 4500) / 75);
  msf[2] = uint8_t(x % 75);
}

// An MSF address as an LBA; FALSE when a second or frame is out of its range.
bool MsfToLba(const uint8_t *p, int64_t *lba) {
  // The minute is not limited here. 00:02:16 gives (0 * 60 + 2) * 75 + 16 - 150 = 16, while
  // addresses below 00:02:00 come out negative and are left to the caller.
  if (p[1] >= 60 || p[2] >= 75) return false;
  *lba = (int64_t(p[0]) * 60 + p[1]) * 75 + p[2] - kMsfOffset;
  return true;
}

// Writes four bytes in either form: a zero and then minute, second and frame, or the block number
// big-endian. The flag must match the format asked of the host, as the union holds only that one.
void PutAddress(uint8_t *out, const union cdrom_addr &a, bool msf) {
  if (msf) {
    out[0] = 0;
    out[1] = a.msf.minute;
    out[2] = a.msf.second;
    out[3] = a.msf.frame;
  } else {
    PutBE32(out, uint32_t(a.lba));
  }
}

// One track descriptor of a TOC; FALSE when the host cannot say.
bool TocEntry(int fd, uint8_t track, bool msf, uint8_t *out) {
  struct cdrom_tocentry e = {};
  e.cdte_track = track;
  e.cdte_format = msf ? CDROM_MSF : CDROM_LBA;
  if (CDROMHost_Ioctl(fd, CDROMREADTOCENTRY, &e) != 0) {
    Log_Message("ATAPI_CDROM: CDROMREADTOCENTRY for Track %d: %s\n", track, Msg_ErrnoText());
    return false;
  }
  out[0] = 0;
  out[1] = uint8_t(e.cdte_adr << 4 | e.cdte_ctrl);
  out[2] = track;
  out[3] = 0;
  PutAddress(out + 4, e.cdte_addr, msf);
  return true;
}

void ReadToc(CDROMState *state, const uint8_t *p, DiskPacketResult *result, uint8_t *data,
             uint32_t dataSize) {
  uint32_t format = p[2] & 7;
  // The format may come in the top two bits of the last byte instead, and counts there only when
  // byte 2 names none: 0x40 in p[9] selects format 1.
  if (format == 0) format = p[9] >> 6;
  const bool msf = (p[1] & 2) != 0;
  const uint32_t allocation = BE16(p + 7);
  const int fd = state->dataFd;
  uint8_t answer[CDROM_SMALL_ANSWER_MAX] = {};
  struct cdrom_tochdr header = {};
  switch (format) {
    case 0: {
      if (CDROMHost_Ioctl(fd, CDROMREADTOCHDR, &header) != 0) return NoMedium(result);
      answer[2] = header.cdth_trk0;
      answer[3] = header.cdth_trk1;
      uint32_t n = 4;
      // The whole TOC is built, and the guest gets as much of it as it allows.
      int last = std::min<int>(header.cdth_trk1, kMaxTrack);
      // p[6] is the first track wanted. On a disc with tracks 1 to 3, a 2 there yields tracks 2
      // and 3, and 0xAA yields none, leaving the lead-out alone. Capping last at 99 bounds the
      // answer at 4 + 99 * 8 + 8 = 804 bytes.
      for (int t = std::max<int>(header.cdth_trk0, p[6]); t >= 1 && t <= last; t++) {
        if (!TocEntry(fd, uint8_t(t), msf, answer + n)) return NoMedium(result);
        n += 8;
      }
      if (!TocEntry(fd, kLeadOut, msf, answer + n)) return NoMedium(result);
      n += 8;
      // The length field does not count its own two bytes: three tracks and the lead-out make n =
      // 4 + 4 * 8 = 36, and the field says 34.
      PutBE16(answer, n - 2);
      return Reply(result, data, dataSize, answer, n, allocation);
    }
    case 1: {
      struct cdrom_multisession ms = {};
      ms.addr_format = CDROM_LBA;
      if (CDROMHost_Ioctl(fd, CDROMMULTISESSION, &ms) != 0) return NoMedium(result);
      if (ms.xa_flag && ms.addr.lba != 0) {
        Log_Message("ATAPI_CDROM: Multisession disc present, but only reporting one session.\n");
      }
      if (CDROMHost_Ioctl(fd, CDROMREADTOCHDR, &header) != 0) return NoMedium(result);
      // Ten bytes follow the length field: the first and last session numbers, both 1, and one
      // eight-byte descriptor of the first track. That makes the 12 bytes handed to Reply.
      PutBE16(answer, 0x000A);
      answer[2] = 1;
      answer[3] = 1;
      if (!TocEntry(fd, header.cdth_trk0, msf, answer + 4)) return NoMedium(result);
      return Reply(result, data, dataSize, answer, 12, allocation);
    }
    case 2:
      return NotImplemented(p, result, 1541);
    default:
      return;
  }
}

void ReadSubChannel(CDROMState *state, const uint8_t *p, DiskPacketResult *result, uint8_t *data,
                    uint32_t dataSize) {
  // Only the current position is served, the one format the host call below gives.
  if (p[3] != 1) {
    Log_Message("ATAPI_CDROM: We don't do subchannel requests of type 0x%x\n", p[3]);
    return NotImplemented(p, result, 0);
  }
  const bool msf = (p[1] & 2) != 0;
  struct cdrom_subchnl sub = {};
  sub.cdsc_format = msf ? CDROM_MSF : CDROM_LBA;
  if (CDROMHost_Ioctl(state->dataFd, CDROMSUBCHNL, &sub) != 0) return NoMedium(result);
  // Kept because CDROMAtapi and ReadyForRead go by this field to decide whether playing audio must
  // be stopped; the host's answer shows when a track has ended by itself.
  state->audioStatus = sub.cdsc_audiostatus;
  const uint32_t allocation = BE16(p + 7);
  uint8_t answer[16] = {};
  answer[1] = sub.cdsc_audiostatus;
  uint32_t total = 4;
  // The position block is added only when the guest sets the Q-channel bit and allows more than
  // the header. Otherwise the four-byte header goes out alone, with a data length of 0.
  if ((p[2] & 0x40) && allocation != 4) {
    // Twelve bytes follow the header: format code, ADR and control, track, index and two four-byte
    // addresses, so 4 + 12 = 16 in all.
    answer[3] = 12;
    answer[4] = 1;
    // ADR values above 3 are passed on as 1, the value for position data.
    uint8_t adr = sub.cdsc_adr > 3 ? 1 : sub.cdsc_adr;
    answer[5] = uint8_t(adr << 4 | sub.cdsc_ctrl);
    answer[6] = sub.cdsc_trk;
    answer[7] = sub.cdsc_ind;
    PutAddress(answer + 8, sub.cdsc_absaddr, msf);
    PutAddress(answer + 12, sub.cdsc_reladdr, msf);
    total = 16;
  }
  Reply(result, data, dataSize, answer, total, allocation);
}

// length counts the parameter bytes after the code and length bytes and may not exceed 18, the
// size of bytes and of the room ModeSense keeps for them. Values not listed are zero, as in the
// first page.
struct ModePage {
  uint8_t code;
  uint8_t length;
  uint8_t bytes[18];
};
constexpr ModePage kModePages[] = {
    {0x01, 6, {0x00, 0x01}},
    {0x0E, 14, {0x04, 0, 0, 0, 0, 0x4B, 0x01, 0xFF, 0x02, 0xFF, 0x04, 0x00, 0x08, 0x00}},
    {0x2A, 18, {0, 0, 0x71, 0x43, 0x29, 0, 0, 0xB0, 0, 0x02, 0, 0x20, 0, 0xB0, 0, 0, 0, 0}},
};
constexpr uint32_t kCapabilitiesLockByte = 4;  // within page 0x2A: bit 1 while locked

void ModeSense(CDROMState *state, const uint8_t *p, bool tenByte, DiskPacketResult *result,
               uint8_t *data, uint32_t dataSize) {
  const uint32_t control = p[2] >> 6, code = p[2] & 0x3F;
  // The top two bits choose which values are wanted: 3 asks for saved ones, and none are kept.
  if (control == 3) {
    Log_Message("ATAPI_CDROM: Mode Sense Saved Parameters not Supported\n");
    return SetSense(result, 5, 0x39);
  }
  const uint32_t allocation = tenByte ? BE16(p + 7) : p[4];
  const ModePage *page = nullptr;
  for (const ModePage &m : kModePages) {
    if (m.code == code) page = &m;
  }
  // Only the codes in kModePages are answered; a request for all pages at once (0x3F) matches none
  // and is refused too.
  if (!page) {
    Log_Message("ATAPI_CDROM: Mode Sense for Unsupported Page 0x%X\n", code);
    return InvalidField(result);
  }
  uint8_t answer[8 + 2 + 18] = {};
  // An eight-byte header, two bytes of page header and the parameters. Page 0x2A gives 8 + 2 + 18
  // = 28, and the length field, which leaves itself out, says 26.
  const uint32_t total = 8 + 2 + page->length;
  PutBE16(answer, total - 2);
  // A missing disc does not fail the command; it only turns the medium type into 0x70, so the
  // guest can read the drive's abilities from an empty drive.
  answer[2] = CDROMOpenData(state) >= 0 && CDROM_present(state) ? uint8_t(CDROMHost_type(state)) : 0x70;
  answer[8] = page->code;
  answer[9] = page->length;
  // Control 1 asks which bits may be changed. The parameters then stay zero, which tells the guest
  // that none can be.
  if (control != 1) {
    memcpy(answer + 10, page->bytes, page->length);
    // The lock state is put into the copy, never into the shared table: the byte 0x29 goes out as
    // 0x2B while the drive is locked.
    if (page->code == 0x2A && state->locked) answer[10 + kCapabilitiesLockByte] |= 2;
  }
  Reply(result, data, dataSize, answer, total, allocation);
}

// READ CD and READ CD MSF.
void ReadCd(DiskNode *node, const uint8_t *p, bool msf, DiskPacketResult *result, uint8_t *data,
            uint32_t dataSize) {
  CDROMState *state = StateOf(node);
  const uint32_t type = (p[1] >> 2) & 7;
  int64_t start, length;
  if (msf) {
    int64_t end;
    if (!MsfToLba(p + 3, &start) || !MsfToLba(p + 6, &end)) return InvalidField(result);
    // The end address is exclusive: 00:02:00 to 00:02:10 is 10 blocks, and equal addresses are a
    // read of nothing, which succeeds.
    length = end - start;
  } else {
    // Read as signed, so that a block number with the top bit set is caught by the test for a
    // negative start below.
    start = int32_t(BE32(p + 2));
    length = int64_t(p[6]) << 16 | int64_t(p[7]) << 8 | p[8];
  }
  if (length == 0) return;
  if (length < 0) return InvalidField(result);
  // Below 00:02:00, or a negative block: no block of the medium is there.
  if (start < 0) return SetSense(result, 5, 0x21);
  // These bits ask for sub-channel data next to the sectors, which neither read path delivers.
  if ((p[10] & 7) != 0) return NotImplemented(p, result, 0);
  const uint8_t flags = p[9];
  if (type > 5) {
    Log_Message("ATAPI_CDROM: Received READ_CD%s Type: %d Sector: %d Length: %d Flags 0x%x\n",
                msf ? "_MSF" : "", int(type), int(start), int(length), flags);
    return InvalidField(result);
  }
  // The sector type and the flags together pick one of two paths: user data only (0x10) is read as
  // data sectors, and whole raw sectors (0xF8) as audio frames. Other combinations are refused.
  bool audio;
  if (type == 0 && flags == 0x10) {
    Log_Message("ATAPI_CDROM: Format is User Data only, hoping we have a data CD\n");
    audio = false;
  } else if (type == 0 && flags == 0xF8) {
    Log_Message("ATAPI_CDROM: Passing READ_CD to READ_CDDA (was 1997)\n");
    audio = true;
  } else if (type == 0) {
    return NotImplemented(p, result, 1692);
  } else if (type == 1) {
    if (flags != 0xF8) {
      Log_Message("ATAPI_CDROM: Read CDDA with unexpected format 0x%x\n", flags);
      return NotImplemented(p, result, 2938);
    }
    audio = true;
  } else if (type == 2 && flags == 0x10) {
    audio = false;
  } else {
    if (type != 2) {
      Log_Message("ATAPI_CDROM: Received READ_CD%s Type: %d Sector: %d Length: %d Flags 0x%x\n",
                  msf ? "_MSF" : "", int(type), int(start), int(length), flags);
    }
    return NotImplemented(p, result, 0);
  }
  // The two paths deliver blocks of different size, so the buffer test needs the right one. It is
  // done in 64 bits, as a large block count times the sector size can pass 32.
  const uint64_t sectorBytes = audio ? CDROM_AUDIO_FRAME_SIZE : DISK_CDROM_SECTOR_SIZE;
  // Every block asked for is transferred, so all of them must fit the buffer, and they
  // must be addressable blocks.
  if (uint64_t(length) * sectorBytes > dataSize) return InvalidField(result);
  if (uint64_t(start) + uint64_t(length) > UINT32_MAX) return SetSense(result, 5, 0x21);
  const uint32_t first = uint32_t(start), count = uint32_t(length);
  if (!audio) {
    // Goes through the node's own read function, which opens the medium again, so the disc may
    // still turn out to be gone or changed after the check in CDROMAtapi.
    switch (node->read(node, first, count, data)) {
      case DISK_SUCCESS:
        result->length = count * DISK_CDROM_SECTOR_SIZE;
        return;
      case DISK_NO_MEDIUM:
        return NoMedium(result);
      case DISK_MEDIUM_CHANGED:
        return SetSense(result, 6, 0x28);
      default:
        return SetSense(result, 5, 0x64);
    }
  }
  for (uint32_t done = 0; done < count;) {
    // A read of 20 frames goes out as 8, 8 and 4.
    uint32_t n = std::min(count - done, kAudioFramesPerCall);
    struct cdrom_read_audio ra = {};
    ra.addr.lba = int(first + done);
    ra.addr_format = CDROM_LBA;
    ra.nframes = int(n);
    ra.buf = data + size_t(done) * CDROM_AUDIO_FRAME_SIZE;
    if (CDROMHost_Ioctl(state->dataFd, CDROMREADAUDIO, &ra) != 0) {
      Log_Message("ATAPI_CDROM: CDROMREADAUDIO Failed: '%s'\n", Msg_ErrnoText());
      // A failure part way reports no data at all, although earlier frames may already be in the
      // buffer.
      result->length = 0;
      return SetSense(result, 5, 0x64);
    }
    done += n;
  }
  result->length = count * CDROM_AUDIO_FRAME_SIZE;
}

void StartStopUnit(CDROMState *state, const uint8_t *p, DiskPacketResult *result) {
  const bool loej = (p[4] & 2) != 0, start = (p[4] & 1) != 0;
  // A drive that is not attached fails only a plain start. Stopping, ejecting and loading succeed
  // with nothing done.
  if (!state->attached) {
    if (!loej && start) NoMedium(result);
    return;
  }
  if (!loej) {
    Log_Message("ATAPI_CDROM: Ignoring a Unit Start or Stop\n");
    MediumReady(state, result);
    return;
  }
  // Loading comes before the lock test, since a lock holds the disc in and need not keep the tray
  // from closing.
  if (start) return CDROMStartStop(state, false, result);
  if (state->locked) {
    Log_Message("ATAPI_CDROM: Eject requested while drive locked!\n");
    return SetSense(result, 2, 0x53);
  }
  CDROMStartStop(state, true, result);
}

// Every n other than 6 logs twelve bytes, so p must hold a full packet then.
void LogPacket(const char *what, const uint8_t *p, int n) {
  if (n == 6) {
    Log_Message("ATAPI_CDROM: %s 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X\n", what, p[0], p[1], p[2], p[3],
                p[4], p[5]);
  } else {
    Log_Message("ATAPI_CDROM: %s 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X 0x%X\n",
                what, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]);
  }
}

// Commands that end playback before they run. Status queries such as the sub-channel read are left
// out, so the guest can follow a playing track.
bool StopsAudio(uint8_t opcode) {
  switch (opcode) {
    case kPlayAudio10:
    case kPlayAudioMsf:
    case kPlayCd:
    case kReadCd:
    case kReadHeader:
    case kReadCdMsf:
    case kSeek:
    case kSetCdSpeed:
    case kStartStopUnit:
      return true;
    default:
      return false;
  }
}

// Runs one packet and leaves the outcome in result: sense values for a failure, length for the
// data put in the buffer. The test for a ready unit is the one command that returns 0; the others
// return 1, failed or not.
int CDROMAtapi(DiskNode *node, const uint8_t *p, DiskPacketResult *result, uint8_t *data,
               uint32_t dataSize) {
  CDROMState *state = StateOf(node);
  const uint8_t opcode = p[0];
  if (state->audioStatus == CDROMSTATE_AUDIO_PLAYING && StopsAudio(opcode)) CDROMStop(state);
  *result = {};
  // With no buffer the size is forced to 0, so Reply copies nothing and ReadCd refuses any read of
  // one block or more.
  if (!data) dataSize = 0;
  switch (opcode) {
    case kTestUnitReady:
      CDROMDriveStatus(state, result);
      return 0;
    case kStartStopUnit:
      StartStopUnit(state, p, result);
      break;
    case kPreventAllow:
      if (state->attached) CDROMPreventRemoval(state, (p[4] & 1) != 0);
      break;
    case kReadCapacity: {
      // Only the medium check depends on the disc; the two values that follow are fixed, a last
      // block address and the block size.
      if (!MediumReady(state, result)) break;
      uint8_t answer[8];
      PutBE32(answer, 0x001FFFFF);
      PutBE32(answer + 4, DISK_CDROM_SECTOR_SIZE);
      Reply(result, data, dataSize, answer, 8, 8);
      break;
    }
    case kSeek:
    case kStopPlayScan:
      break;
    case kReadSubChannel:
      if (MediumReady(state, result)) ReadSubChannel(state, p, result, data, dataSize);
      break;
    case kReadToc:
      if (MediumReady(state, result)) ReadToc(state, p, result, data, dataSize);
      break;
    case kReadHeader:
    case kScan:
    case kPlayCd:
      Log_Message("ATAPI_CDROM: Command 0x%X not implemented.\n", opcode);
      NotImplemented(p, result, 0);
      break;
    case kPlayAudio10: {
      if (!MediumReady(state, result)) break;
      uint32_t length = BE16(p + 7);
      if (length == 0) break;
      // Signed and 64 bits wide, so that adding the length cannot overflow. LbaToMsf turns both
      // ends into times, as the host plays by those: block 0 for 75 blocks runs from 00:02:00 to
      // 00:03:00.
      int64_t start = int32_t(BE32(p + 2));
      uint8_t from[3], to[3];
      LbaToMsf(start, from);
      LbaToMsf(start + length, to);
      CDROMPlayMSF(state, from, to, result);
      break;
    }
    case kPlayAudioMsf:
      if (!MediumReady(state, result)) break;
      // A start of all 0xFF means "from the current position" and is refused before the bytes
      // could be taken for a time.
      if (p[3] == 0xFF && p[4] == 0xFF && p[5] == 0xFF) {
        NotImplemented(p, result, 0);
        break;
      }
      CDROMPlayMSF(state, p + 3, p + 6, result);
      break;
    case kPauseResume:
      if (MediumReady(state, result)) CDROMPauseResume(state, (p[8] & 1) != 0, result);
      break;
    case kModeSelect10:
      Log_Message("ATAPI_CDROM: Mode Select Ignored.\n");
      InvalidField(result);
      break;
    case kModeSense10:
      Log_Message("ATAPI_CDROM: Mode Sense (Almost) Completely Emulated.\n");
      LogPacket("Mode Sense Packet", p, 12);
      ModeSense(state, p, true, result, data, dataSize);
      break;
    case kLoadUnload:
      Log_Message("ATAPI_CDROM: We are not a CD Changer.\n");
      InvalidField(result);
      break;
    case kReadCdMsf:
    case kReadCd:
      if (MediumReady(state, result)) ReadCd(node, p, opcode == kReadCdMsf, result, data, dataSize);
      break;
    case kSetCdSpeed:
      // Bytes 4 and 5 hold the write speed, which must be 0. A read speed is accepted without
      // being acted on.
      if (BE16(p + 4) != 0) InvalidField(result);
      break;
    case kMechanismStatus: {
      uint8_t answer[8] = {};
      // The allocation in bytes 8 and 9, cut to the eight bytes there are: 4 gives 4, and 256 (1
      // and 0) gives 8.
      uint32_t n = p[8] == 0 && p[9] < 8 ? p[9] : 8;
      Reply(result, data, dataSize, answer, n, n);
      break;
    }
    default:
      Log_Message("ATAPI_CDROM: Unknown command 0x%X.\n", opcode);
      SetSense(result, 5, 0x20);
      break;
  }
  return 1;
}

// Handles the two six-byte mode commands itself and passes the rest to CDROMAtapi, so both
// interfaces share one command set.
int CDROMScsi(DiskNode *node, const uint8_t *p, DiskPacketResult *result, uint8_t *data,
              uint32_t dataSize) {
  if (p[0] == kModeSelect6) {
    *result = {};
    // Succeeds with nothing changed, whereas the ten-byte form ends in an invalid field.
    LogPacket("Mode Select(6) Ignored Packet", p, 6);
    return 1;
  }
  if (p[0] != kModeSense6) return CDROMAtapi(node, p, result, data, dataSize);
  *result = {};
  Log_Message("ATAPI_CDROM: Mode Sense(6) (Almost) Completely Emulated.\n");
  LogPacket("Mode Sense Packet", p, 6);
  // This path does not pass through CDROMAtapi, so the size for a missing buffer is forced to 0
  // here as well.
  ModeSense(StateOf(node), p, false, result, data ? data : nullptr, data ? dataSize : 0);
  return 1;
}

// ---------------------------------------------------------------------------------------
// Sector reads.

// Opens the medium for a read; DISK_SUCCESS with *fd, or the result to give.
DiskResult ReadyForRead(CDROMState *state, int *fd, const char *noMediumLine) {
  if (!state->attached) return DISK_NO_MEDIUM;
  // Sector reads can arrive without a packet, so playing audio is stopped here too and not only in
  // CDROMAtapi. It happens before the medium is opened.
  if (state->audioStatus == CDROMSTATE_AUDIO_PLAYING) CDROMStop(state);
  *fd = CDROMOpenData(state);
  // Must come before the test for a negative descriptor, so that a changed disc is not reported as
  // a missing one.
  if (*fd == CDROM_DATA_CHANGED) return DISK_MEDIUM_CHANGED;
  if (*fd < 0) {
    Log_Message("%s", noMediumLine);
    return DISK_NO_MEDIUM;
  }
  return DISK_SUCCESS;
}

// line is a format taking two strings, the file name and the error text. It is logged before
// CDROM_present is asked, since that call could overwrite errno.
DiskResult ReadFailed(DiskNode *node, const char *line) {
  Log_Message(line, node->fileName, Msg_ErrnoText());
  return CDROM_present(StateOf(node)) ? DISK_MEDIUM_FAILED : DISK_NO_MEDIUM;
}

DiskResult CDROMRead(DiskNode *node, uint32_t sector, uint32_t count, void *buffer) {
  int fd;
  DiskResult r = ReadyForRead(StateOf(node), &fd, "ATAPI_CDROM: Attempted Read with no media present.\n");
  if (r != DISK_SUCCESS) return r;
  // 64-bit offsets: a DVD image is larger than 2 GB.
  const uint64_t bytes = uint64_t(count) * DISK_CDROM_SECTOR_SIZE;
  const off_t offset = off_t(uint64_t(sector) * DISK_CDROM_SECTOR_SIZE);
  // A short read does not set errno, so without this the log would name some earlier, unrelated
  // error.
  errno = 0;
  ssize_t n = CDROMHost_Pread(fd, buffer, size_t(bytes), offset);
  // A partial read counts as a failure; the buffer may then hold some of the sectors.
  if (n < 0 || uint64_t(n) != bytes) return ReadFailed(node, "ATAPI_CDROM: read for %s failed: %s\n");
  return DISK_SUCCESS;
}

DiskResult CDROMRWv(DiskNode *node, DiskRWRequest *request, bool isWrite) {
  // Refused before anything else, so a write neither stops audio nor opens the medium.
  if (isWrite) return DISK_WRITE_FAILED;
  // Summed in 64 bits, so that many large pieces cannot wrap round to the expected size.
  uint64_t total = 0;
  for (uint32_t i = 0; i < request->iovCount; i++) total += request->iov[i].iov_len;
  const uint64_t bytes = uint64_t(request->count) * DISK_CDROM_SECTOR_SIZE;
  // The iovecs must take exactly the sectors asked for.
  if (total != bytes || request->iovCount > uint32_t(INT32_MAX)) return DISK_READ_FAILED;
  int fd;
  DiskResult r = ReadyForRead(StateOf(node), &fd, "ATAPI_CDROM: Attempted readv with no media present.\n");
  if (r != DISK_SUCCESS) return r;
  errno = 0;
  ssize_t n = CDROMHost_Preadv(fd, request->iov, int(request->iovCount),
                               off_t(uint64_t(request->sector) * DISK_CDROM_SECTOR_SIZE));
  if (n < 0 || uint64_t(n) != bytes) return ReadFailed(node, "ATAPI_CDROM: readv for %s failed: %s\n");
  return DISK_SUCCESS;
}

bool CDROMGetInfo(DiskNode *node, DiskInfo *info) {
  // info receives a string of its own, to be freed with free; running out of memory panics rather
  // than handing back NULL.
  info->fileName = strdup(StateOf(node)->devicePath);
  if (!info->fileName) PANIC_NOT_IMPLEMENTED(kTag);
  info->capacity = node->capacity;
  info->attr0 = node->attr0;
  info->isRoot = 1;
  info->readOnly = 1;
  info->kind = DISK_KIND_CDROM;
  info->driveType = nullptr;
  return true;
}

}  // namespace

DiskNode *CDROM_CreateNode(const char *path, void *, DiskSharedState *shared) {
  if (!path) path = "";
  DiskNode *node = Disk_AllocNode(path, DISK_CDROM_SECTOR_SIZE, shared);
  node->kind = DISK_KIND_CDROM;
  node->attr0 = 1;
  node->attr1 = 1;
  // Clamped before the cast to unsigned: 0 and -5 both become 1, while -5 cast as it stands would
  // be an interval of about four thousand million.
  int32_t ttl = std::max<int32_t>(1, Disk_ConfigGetLong(8, "cdrom.modeSenseInterval"));
  Log_Message("ATAPI_CDROM: cdrom.modeSenseInterval=%d\n", ttl);
  // The state has to be in priv before any callback below runs, since they fetch it through
  // StateOf.
  node->priv = CDROMHost_NewState(path, uint32_t(ttl));
  node->read = CDROMRead;
  node->rwv = CDROMRWv;
  node->atapi = CDROMAtapi;
  node->scsi = CDROMScsi;
  node->close = CDROMHost_Close;
  node->getInfo = CDROMGetInfo;
  node->release = CDROMHost_Release;
  return node;
}

// Kept apart from creating the node. Until the state counts as attached, sector reads answer that
// there is no medium.
bool CDROM_Attach(DiskNode *node) { return CDROMHost_Attach(StateOf(node)); }
