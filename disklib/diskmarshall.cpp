// The flat form of disk descriptions.
#include "disklib/diskmarshall.h"

#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/msg.h"

namespace {

// Appends items to a caller's buffer; once an item does not fit (with one byte to
// spare) nothing more is written.
struct MarshallWriter {
  uint8_t *buffer;
  size_t size;
  size_t used;
  bool overflow;

  void Bytes(const void *data, size_t n) {
    if (overflow || n >= size - used) {
      overflow = true;
      return;
    }
    memcpy(buffer + used, data, n);
    used += n;
  }
  void U32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    Bytes(b, sizeof b);
  }
  void String(const char *s) {
    if (!s) {
      U32(0);
      return;
    }
    size_t n = strlen(s) + 1;
    if (n > UINT32_MAX) {
      overflow = true;
      return;
    }
    U32(uint32_t(n));
    Bytes(s, n);
  }
};

bool MarshallFinish(const MarshallWriter &w, size_t *length) {
  if (w.overflow) {
    Log_Message("disk marshall buffer overflow\n");
    Msg_Append("msg.diskmarshall.overflow", "disk marshall buffer overflow\n");
    *length = 0;
    return false;
  }
  *length = w.used;
  return true;
}

// Reads items from the received bytes; any item that runs past them, or a string that
// does not end with its NUL exactly, fails the whole form.
struct MarshallReader {
  const uint8_t *bytes;
  size_t length;
  size_t at;
  bool bad;

  uint32_t U32() {
    if (bad || length - at < 4) {
      bad = true;
      return 0;
    }
    const uint8_t *p = bytes + at;
    at += 4;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  // A new copy, or NULL for a NULL string (*present FALSE) or a failure.
  char *String(size_t maxWithNul, bool *present) {
    *present = false;
    uint32_t n = U32();
    if (bad || n == 0) return nullptr;
    if (n > length - at || n > maxWithNul || bytes[at + n - 1] != '\0' ||
        memchr(bytes + at, '\0', n - 1) != nullptr) {
      bad = true;
      return nullptr;
    }
    char *copy = static_cast<char *>(malloc(n));
    if (!copy) {
      bad = true;
      return nullptr;
    }
    memcpy(copy, bytes + at, n);
    at += n;
    *present = true;
    return copy;
  }
};

void MarshallRefuse(const char *what) {
  Msg_Append("msg.diskmarshall.malformed", "The %s description received is malformed.\n", what);
}

}  // namespace

bool Disk_MarshallPlainParams(const PlainDiskParams *p, uint8_t *buffer, size_t size,
                              size_t *length) {
  MarshallWriter w = {buffer, size, 0, size == 0 || !buffer};
  uint32_t count = p->count;
  if (count > uint32_t(PLAINDISK_MAX_EXTENTS)) w.overflow = true;  // not a description we made
  w.String(p->driveType);
  w.U32(count);
  for (uint32_t i = 0; i < count && !w.overflow; i++) {
    const PlainDiskExtent &e = p->extents[i];
    w.String(e.file);
    w.String(e.sourceDevice);
    w.U32(e.readOnly ? 1 : 0);
    w.U32(e.firstSector);
    w.U32(e.sectorCount);
    w.U32(e.allocate ? 1 : 0);
    w.U32(e.copyFromDevice ? 1 : 0);
    w.U32(e.create ? 1 : 0);
  }
  return MarshallFinish(w, length);
}

bool Disk_MarshallSafeRawInfo(const SafeRawDiskInfo *info, uint8_t *buffer, size_t size,
                              size_t *length) {
  MarshallWriter w = {buffer, size, 0, size == 0 || !buffer};
  if (!info) {
    w.String("");
    w.U32(0);
    return MarshallFinish(w, length);
  }
  // The record's device field always ends within it.
  char device[SAFERAWDISK_DEVICE_SIZE];
  memcpy(device, info->device, sizeof device);
  device[sizeof device - 1] = '\0';
  uint32_t count = info->count;
  if (count > uint32_t(SAFERAWDISK_MAX_RANGES)) w.overflow = true;
  w.String(device);
  w.U32(count);
  for (uint32_t i = 0; i < count && !w.overflow; i++) {
    const SafeRawDiskRange &r = info->ranges[i];
    w.U32(r.first);
    w.U32(r.end);
    w.U32(r.access);
    w.String(r.text);
    w.U32(r.hole ? 1 : 0);
  }
  return MarshallFinish(w, length);
}

PlainDiskParams *Disk_UnmarshallPlainParams(const uint8_t *bytes, size_t length) {
  if (!bytes || length == 0) return nullptr;
  auto *p = static_cast<PlainDiskParams *>(calloc(1, sizeof(PlainDiskParams)));
  if (!p) {
    Msg_Append("msg.diskmarshall.nem", "Not enough memory.\n");
    return nullptr;
  }
  p->kind = DISK_KIND_PLAIN;
  MarshallReader r = {bytes, length, 0, false};
  bool present;
  p->driveType = r.String(length, &present);
  uint32_t count = r.U32();
  // An extent is at least 32 bytes, so a count the bytes cannot hold is refused too.
  if (count > uint32_t(PLAINDISK_MAX_EXTENTS)) r.bad = true;
  for (uint32_t i = 0; i < count && !r.bad; i++) {
    PlainDiskExtent &e = p->extents[i];
    e.file = r.String(length, &present);
    if (!present) r.bad = true;  // an extent names its file
    e.sourceDevice = r.String(length, &present);
    e.readOnly = uint8_t(r.U32());
    e.firstSector = r.U32();
    e.sectorCount = r.U32();
    e.allocate = uint8_t(r.U32());
    e.copyFromDevice = uint8_t(r.U32());
    e.create = uint8_t(r.U32());
    p->count = i + 1;
  }
  if (!r.bad && r.at != length) r.bad = true;  // bytes the form does not account for
  if (r.bad) {
    MarshallRefuse("plain disk");
    PlainDisk_FreeParams(p);
    return nullptr;
  }
  return p;
}

SafeRawDiskInfo *Disk_UnmarshallSafeRawInfo(const uint8_t *bytes, size_t length) {
  if (!bytes || length == 0) return nullptr;
  SafeRawDiskInfo *info = SafeRawDisk_NewInfo();
  if (!info) {
    Msg_Append("msg.diskmarshall.nem", "Not enough memory.\n");
    return nullptr;
  }
  MarshallReader r = {bytes, length, 0, false};
  bool present;
  char *device = r.String(SAFERAWDISK_DEVICE_SIZE, &present);
  if (device) {
    memcpy(info->device, device, strlen(device) + 1);
    free(device);
  }
  uint32_t count = r.U32();
  if (count > uint32_t(SAFERAWDISK_MAX_RANGES)) r.bad = true;
  for (uint32_t i = 0; i < count && !r.bad; i++) {
    SafeRawDiskRange &range = info->ranges[i];
    range.first = r.U32();
    range.end = r.U32();
    range.access = r.U32();
    range.text = r.String(length, &present);
    range.hole = uint8_t(r.U32());
    info->count = i + 1;
    // The range checks index their answers by access and walk [first, end).
    if (range.access > SAFERAWDISK_ACCESS || range.end <= range.first) r.bad = true;
  }
  if (!r.bad && r.at != length) r.bad = true;
  if (r.bad) {
    MarshallRefuse("safe raw disk");
    SafeRawDisk_FreeInfo(info);
    return nullptr;
  }
  return info;
}
