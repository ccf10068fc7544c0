// Raw host disks: a block device under /dev as a virtual disk.
#include "disklib/rawdisk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/scsi.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/file.h"
#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"

namespace {

// Opens a host block device and wraps it in a disk node whose operations move whole sectors at the
// matching device offset. RawDisk_Open checks the path, opens it, probes geometry and capacity,
// and stores the descriptor in the node's priv block, from which the later operations fetch it.
// The device queries go through one process-wide function table, so a replacement has to be
// installed before the open that should use it. The node owns the descriptor and the priv block
// until RawDiskClose releases both.
constexpr const char *kTag = "F(511)";
constexpr const char *kProductName = "Halvex Remote Console";
constexpr const char *kBusScsi = "SCSI";
constexpr const char *kBusIde = "IDE";

// Identity words the probe reads.
constexpr size_t kIdentityCylinders = 1;
constexpr size_t kIdentityHeads = 3;
constexpr size_t kIdentitySectors = 6;
// These are bytes 120 to 123 of the block, so they still lie inside the 142 bytes that the
// obsolete call fills.
constexpr size_t kIdentityLbaLow = 60;  // 60-61: addressable sectors, low word first
// The largest cylinder count a drive's identity can claim; a bigger disk is still used
// whole, but its cylinder count cannot say so.
constexpr uint64_t kMaxIdentityCylinders = 65535;
// What identities of big drives report in place of their real cylinder count.
constexpr uint32_t kBigDiskCylinders = 16383;
// Marks a big disk only together with 16383 cylinders; the head count is not part of the test.
constexpr uint32_t kBigDiskSectors = 63;

// ---------------------------------------------------------------------------------------
// The real driver calls.

bool RealIsBlockDevice(const struct stat *st) { return S_ISBLK(st->st_mode); }

// Writes to the caller's struct only on success. After a failure RawDiskGetGeometry clears the
// struct itself, so no field is read unset.
int RealGetGeometry(int fd, RawDiskKernelGeometry *geometry) {
  struct hd_geometry g = {};
  if (ioctl(fd, HDIO_GETGEO, &g) != 0) return -1;
  geometry->heads = g.heads;
  geometry->sectors = g.sectors;
  geometry->cylinders = g.cylinders;
  geometry->start = uint32_t(g.start);  // only reported, never used to address
  return 0;
}

// BLKGETSIZE stores an unsigned long, so the call gets a local of exactly that type; where long
// has 32 bits, a pointer to the 64-bit result would be only half filled.
int RealGetSectors(int fd, uint64_t *sectors) {
  unsigned long n = 0;
  if (ioctl(fd, BLKGETSIZE, &n) != 0) return -1;
  *sectors = n;
  return 0;
}

int RealGetIdentity(int fd, uint8_t *identity) { return ioctl(fd, HDIO_GET_IDENTITY, identity); }

int RealGetObsoleteIdentity(int fd, uint8_t *identity) {
  // The old call fills only its first 142 bytes, which hold every word the probe reads.
  return ioctl(fd, HDIO_OBSOLETE_IDENTITY, identity);
}

// The call fills two ints, hence the array of two. RawDisk_Open uses only whether it succeeds.
int RealGetScsiIdLun(int fd, int32_t idLun[2]) { return ioctl(fd, SCSI_IOCTL_GET_IDLUN, idLun); }

constexpr RawDiskSeams kRealSeams = {
    RealIsBlockDevice, RealGetGeometry,         RealGetSectors,
    RealGetIdentity,   RealGetObsoleteIdentity, RealGetScsiIdLun,
};

// The table in force for every raw disk of the process. Calls read it without a lock.
RawDiskSeams rawDiskSeams = kRealSeams;

// ---------------------------------------------------------------------------------------
// Geometry probe.

struct RawDiskGeometry {
  // The fields are 32 bits wide so that both sources fit: the identity's 16-bit words and the
  // kernel's 8-bit and 16-bit fields.
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

// Word w lies in bytes 2w and 2w+1, low byte first: bytes FF 3F at offsets 2 and 3 make word 1
// equal to 0x3FFF, or 16383. The word index must stay below 256.
uint32_t RawDiskIdentityWord(const uint8_t *identity, size_t word) {
  return uint32_t(identity[2 * word]) | uint32_t(identity[2 * word + 1]) << 8;
}

// The drive identity, or FALSE when the device gives none.
bool RawDiskReadIdentity(int fd, uint8_t *identity) {
  // A call that fills only part of the block then leaves zeros rather than stack bytes.
  memset(identity, 0, RAWDISK_IDENTITY_SIZE);
  if (rawDiskSeams.getIdentity(fd, identity) == 0) return true;
  // Only EPERM leads to the old call. Any other error means there is no identity, and the caller
  // falls back on the kernel's geometry.
  if (errno != EPERM) return false;
  Log_Message("RAWDISK: Old kernel detected, using HDIO_OBSOLETE_IDENTITY.\n");
  memset(identity, 0, RAWDISK_IDENTITY_SIZE);
  return rawDiskSeams.getObsoleteIdentity(fd, identity) == 0;
}

// The size the device reports, cut to what a node's 32-bit sector numbers reach.
uint32_t RawDiskFitCapacity(const char *path, uint64_t sectors) {
  // UINT32_MAX itself still passes unchanged; 4294967296 sectors become 4294967295, with a log
  // line.
  if (sectors <= UINT32_MAX) return uint32_t(sectors);
  Log_Message("RAWDISK: %s has %llu sectors; only the first %u can be used.\n", path,
              (unsigned long long)sectors, UINT32_MAX);
  return UINT32_MAX;
}

// Fills three results from sources that may each fail: the kernel geometry, the capacity and the
// geometry the node will show. Disagreements between them are only logged. The one cause for
// returning false is an identity with zero heads or zero sectors per track; a device without any
// identity still succeeds on the kernel's numbers.
bool RawDiskGetGeometry(const char *path, int fd, RawDiskGeometry *identityGeometry,
                        RawDiskKernelGeometry *kernel, uint32_t *capacity) {
  *capacity = 0;
  if (rawDiskSeams.getGeometry(fd, kernel) != 0) {
    Log_Message("Rawdisk: Unable to get geometry of '%s': %s\n", path, Msg_ErrnoText());
    *kernel = {};
  }
  // The cast makes the whole product 64-bit; the small fields would otherwise multiply as signed
  // int. The largest product, 255 x 255 x 65535 = 4261413375, still fits 32 bits, so the fallback
  // below can narrow it without loss.
  const uint64_t kernelProduct = uint64_t(kernel->heads) * kernel->sectors * kernel->cylinders;
  uint64_t sectors = 0;
  if (rawDiskSeams.getSectors(fd, &sectors) == 0) {
    *capacity = RawDiskFitCapacity(path, sectors);
  } else {
    Log_Message("RAWDISK: Unable to get capacity of '%s': %s\n", path, Msg_ErrnoText());
    *capacity = uint32_t(kernelProduct);  // at most 255 x 255 x 65535
  }

  uint8_t identity[RAWDISK_IDENTITY_SIZE];
  if (!RawDiskReadIdentity(fd, identity)) {
    *identityGeometry = {kernel->cylinders, kernel->heads, kernel->sectors};
    // Only logged: the capacity stays as it is. A kernel geometry of 1024/255/63, for example,
    // describes 16450560 sectors, which a larger disk exceeds.
    if (*capacity != kernelProduct) {
      Log_Message("RAWDISK: Capacity %u doesn't match geometry %u/%u/%u\n", *capacity,
                  unsigned(kernel->cylinders), unsigned(kernel->heads), unsigned(kernel->sectors));
    }
    return true;
  }

  const uint32_t idCylinders = RawDiskIdentityWord(identity, kIdentityCylinders);
  const uint32_t idHeads = RawDiskIdentityWord(identity, kIdentityHeads);
  const uint32_t idSectors = RawDiskIdentityWord(identity, kIdentitySectors);
  // A low word of 0 and a high word of 0x0100 give 0x01000000, or 16777216 sectors.
  const uint32_t idAddressable = RawDiskIdentityWord(identity, kIdentityLbaLow) |
                                 RawDiskIdentityWord(identity, kIdentityLbaLow + 1) << 16;
  // Has to come before the division below, which a zero in either field would make undefined.
  if (idHeads == 0 || idSectors == 0) {
    Log_Message("RAWDISK: File \"%s\" has an invalid geometry in its IDE\nIdentity structure "
                "(%u/%u/%u).  Please make sure it is actually\nan IDE disk and not a cdrom or "
                "other IDE device.\n",
                path, idCylinders, idHeads, idSectors);
    return false;
  }
  // The cylinder count that the capacity implies, rounded down: 78165360 sectors with 16 heads and
  // 63 sectors per track give 77545.
  const uint64_t computed = uint64_t(*capacity) / idHeads / idSectors;
  // The first number logged is the shortfall. The capacity keeps the smaller value the device
  // reported, so the node does not claim the sectors beyond it.
  if (*capacity < idAddressable) {
    Log_Message("RAWDISK: Linux's calculated capacity of %s is %u sectors\nRAWDISK: smaller "
                "than the actual size of the disk (%u).\nRAWDISK: %s will therefore likely "
                "not work completely\nRAWDISK: correctly as a rawdisk with %s.\n",
                path, idAddressable - *capacity, idAddressable, path, kProductName);
  }
  // With 16 heads and 63 sectors per track the limit is 65535 x 1008 = 66059280 sectors; the 77545
  // cylinders of the example above are past it.
  if (computed > kMaxIdentityCylinders) {
    Log_Message("RAWDISK: %s is bigger than 33 Gigabytes, but will be\nRAWDISK: restricted to "
                "that size within %s.\n",
                path, kProductName);
  }
  *identityGeometry = {idCylinders, idHeads, idSectors};
  // A big drive's identity is expected to differ from the computed count, so both are logged, as
  // in 77545(16383)/16/63, without the mismatch line. The node still gets the identity's 16383.
  if (idCylinders == kBigDiskCylinders && idSectors == kBigDiskSectors &&
      computed > kBigDiskCylinders) {
    Log_Message("RAWDISK: BIG Disk %s: %llu(%u)/%u/%u\n", path, (unsigned long long)computed,
                idCylinders, idHeads, idSectors);
  } else {
    if (idCylinders != computed) {
      Log_Message("RAWDISK: Calculated %llu cyls for %s, but linux says %u\n",
                  (unsigned long long)computed, path, idCylinders);
    }
    Log_Message("RAWDISK: Disk %s: %u/%u/%u\n", path, idCylinders, idHeads, idSectors);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Node operations.

RawDiskPriv *RawDiskState(DiskNode *node) { return static_cast<RawDiskPriv *>(node->priv); }

// Sector numbers are 32-bit, so the byte offset always fits an off_t.
bool RawDiskSeek(DiskNode *node, uint32_t sector) {
  // Widened before multiplying: in 32 bits, sector 8388608 times 512 would wrap to 0 and address
  // the start of the disk.
  int64_t offset = int64_t(sector) * DISK_SECTOR_SIZE;
  if (FileIO_Seek(RawDiskState(node)->fd, offset, FILEIO_SEEK_BEGIN) == offset) return true;
  Msg_Append("msg.disk.seekFailed", "Failed to seek to block %u of disk %s: %s\n", sector,
             node->fileName, Msg_ErrnoText());
  return false;
}

// One transfer of whole sectors; anything short of all of them is a failure.
DiskResult RawDiskTransfer(DiskNode *node, uint32_t first, uint32_t count, void *buffer,
                           bool isWrite) {
  // The seek sets the descriptor's single file position, which the transfer then uses. Nothing
  // else may move that position between the two steps, so transfers on one node must not overlap.
  if (!RawDiskSeek(node, first)) return DISK_SEEK_FAILED;
  int fd = RawDiskState(node)->fd;
  size_t bytes = size_t(count) * DISK_SECTOR_SIZE;
  size_t done = 0;
  FileIOResult r = isWrite ? FileIO_Write(fd, buffer, bytes, &done)
                           : FileIO_Read(fd, buffer, bytes, &done);
  // Both tests are needed: the status reports errors, the count shows whether every byte was
  // moved.
  if (r == FILEIO_SUCCESS && done == bytes) return DISK_SUCCESS;
  // The message names the first sector of the transfer, not the one where it stopped.
  Msg_Append(isWrite ? "msg.disk.writeFailed" : "msg.disk.readFailed",
             isWrite ? "Failed to write block %u of disk %s: %s\n"
                     : "Failed to read block %u of disk %s: %s\n",
             first, node->fileName, FileIO_MsgError(r));
  return isWrite ? DISK_WRITE_FAILED : DISK_READ_FAILED;
}

DiskResult RawDiskRead(DiskNode *node, uint32_t first, uint32_t count, void *buffer) {
  return RawDiskTransfer(node, first, count, buffer, false);
}

DiskResult RawDiskWrite(DiskNode *node, uint32_t first, uint32_t count, const void *buffer) {
  // FileIO_Write only reads from the buffer.
  return RawDiskTransfer(node, first, count, const_cast<void *>(buffer), true);
}

// The range checks passed the request's sectors, so its iovecs may not reach past them:
// a write would land on sectors nobody allowed.
bool RawDiskRequestFits(const DiskRWRequest *request) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < request->iovCount; i++) total += request->iov[i].iov_len;
  // With a count of 8 the limit is 4096 bytes: two iovecs of 2048 pass if bytes is also 4096,
  // while a total of 4608 is refused. The equality matters because the result of the system call
  // is later compared with bytes.
  return total == request->bytes && total <= uint64_t(request->count) * DISK_SECTOR_SIZE;
}

// Moves the whole request with one readv or writev. A short transfer is not continued, so after a
// failed write some of the leading sectors may already be on the device.
DiskResult RawDiskRWv(DiskNode *node, DiskRWRequest *request, bool isWrite) {
  if (!RawDiskSeek(node, request->sector)) return DISK_SEEK_FAILED;
  int fd = RawDiskState(node)->fd;
  int iovCount = int(request->iovCount);
  ssize_t n = -1;
  if (RawDiskRequestFits(request)) {
    errno = 0;
    n = isWrite ? writev(fd, request->iov, iovCount) : readv(fd, request->iov, iovCount);
    if (n == ssize_t(request->bytes)) return DISK_SUCCESS;
  } else {
    // No system call was made and n is still -1, so this errno becomes the reason shown in the
    // message.
    errno = EINVAL;
  }
  // A transfer that stops short without an error ran into the end of the device.
  const char *why = n < 0 ? Msg_ErrnoText()
                          : isWrite ? Msg_ErrnoToText(ENOSPC)
                                    : FileIO_MsgError(FILEIO_READ_ERROR_EOF);
  // The -1 of a failed call is reported as 0 bytes moved.
  long long got = n < 0 ? 0 : n;
  if (isWrite) {
    Msg_Append("msg.disk.writevFailed",
               "Failed to writev %u blocks starting from sector %u\nof disk %s: %s. Read %lld "
               "bytes of %u expected.\n",
               request->count, request->sector, node->fileName, why, got, request->bytes);
    return DISK_WRITE_FAILED;
  }
  Msg_Append("msg.disk.readvFailed",
             "Failed to readv %u blocks starting from sector %u\nof disk %s: %s. Read %lld "
             "bytes of %u expected.\n",
             request->count, request->sector, node->fileName, why, got, request->bytes);
  return DISK_READ_FAILED;
}

// The unlock comes first because it works on the node, and the node is freed last. The priv
// pointer is fetched up front since both the descriptor and the block are reached through it.
void RawDiskClose(DiskNode *node) {
  RawDiskPriv *priv = RawDiskState(node);
  if (node->locked && Disk_Unlock(node)) node->locked = 0;
  FileIO_Close(priv->fd);
  free(priv);
  Disk_FreeNode(node);
}

// The strings of a DiskInfo are heap copies because their holder releases them; a bus name handed
// out directly would be a static string that free must not get.
char *RawDiskCopy(const char *text) {
  char *copy = strdup(text);
  if (!copy) PANIC_NOT_IMPLEMENTED(kTag);
  return copy;
}

bool RawDiskGetInfo(DiskNode *node, DiskInfo *info) {
  info->fileName = RawDiskCopy(node->fileName);
  info->capacity = node->capacity;
  info->cylinders = node->cylinders;
  info->heads = node->heads;
  info->sectors = node->sectorsPerTrack;
  info->generation = node->generation;
  info->attr0 = node->attr0;
  info->isRoot = 1;
  // Tests the path at the time of the call, with the real user id, and does not depend on the
  // flags the node was opened with.
  info->readOnly = access(node->fileName, W_OK) != 0;
  info->kind = DISK_KIND_RAW;
  info->driveType = RawDiskCopy(RawDiskState(node)->busType);
  return true;
}

// O_SYNC is added only for writable opens; without DISK_OPEN_WRITEABLE the sync flag has no
// effect.
int RawDiskOpenFlags(uint32_t flags) {
  if (!(flags & DISK_OPEN_WRITEABLE)) return O_RDONLY;
  if (!(flags & DISK_OPEN_OSYNC)) return O_RDWR;
  Log_Message("RAWDISK: Opening Disks with O_SYNC\n");
  return O_RDWR | O_SYNC;
}

}  // namespace

// The table is copied by value, so the caller's struct need not outlive the call.
void RawDisk_SetSeams(const RawDiskSeams *seams) { rawDiskSeams = seams ? *seams : kRealSeams; }

// Resources are taken in the order descriptor, private block, node, and each failure releases what
// was taken before it. The node comes last, so no error path has to free one.
DiskNode *RawDisk_Open(const char *path, uint32_t flags, DiskMode, DiskSharedState *shared) {
  struct stat st;
  if (stat(path, &st) != 0) {
    Msg_Append("msg.rawdisk.notFound", "Failed to open rawdisk %s: %s\n", path, Msg_ErrnoText());
    return DISK_NODE_FAILED;
  }
  // Tested before open, so a path of some other kind is not opened here at all.
  if (!rawDiskSeams.isBlockDevice(&st)) {
    Msg_Append("msg.rawdisk.notDevice", "Failed to open rawdisk %s: not a raw device.\n", path);
    return nullptr;
  }
  // O_CLOEXEC keeps programs started by this process from inheriting the device.
  int fd = open(path, RawDiskOpenFlags(flags) | O_CLOEXEC);
  if (fd < 0) {
    Msg_Append("msg.rawdisk.openFailed", "Failed to open %s: %s\n", path, Msg_ErrnoText());
    return DISK_NODE_FAILED;
  }
  RawDiskGeometry geometry;
  RawDiskKernelGeometry kernel;
  uint32_t capacity;
  if (!RawDiskGetGeometry(path, fd, &geometry, &kernel, &capacity)) {
    FileIO_Close(fd);
    return DISK_NODE_FAILED;
  }
  RawDiskPriv *priv = static_cast<RawDiskPriv *>(calloc(1, sizeof(RawDiskPriv)));
  if (!priv) {
    Msg_Append("msg.disk.outOfInfoMemory", "Out of memory for disk information.\n");
    FileIO_Close(fd);
    return DISK_NODE_FAILED;
  }
  int32_t idLun[2] = {};
  priv->fd = fd;
  priv->reserved = 0;
  // The ids are not looked at: a device that answers the SCSI query counts as SCSI, and failure
  // for whatever reason counts as IDE.
  priv->busType = rawDiskSeams.getScsiIdLun(fd, idLun) == 0 ? kBusScsi : kBusIde;

  // The layer's allocator ends the process when memory runs out, so there is no
  // node-memory failure to report here.
  DiskNode *node = Disk_AllocNode(path, DISK_SECTOR_SIZE, shared);
  node->kind = DISK_KIND_RAW;
  node->capacity = capacity;
  node->cylinders = geometry.cylinders;
  node->heads = geometry.heads;
  node->sectorsPerTrack = geometry.sectors;
  // These come from the kernel even when the fields above come from the drive's identity, and they
  // are 0 if the kernel gave no geometry.
  node->biosCylinders = kernel.cylinders;
  node->biosHeads = kernel.heads;
  node->biosSectors = kernel.sectors;
  node->generation = 0;
  node->attr0 = node->attr1 = node->attr2 = 0;
  node->priv = priv;
  Log_Message("DISK: ROOT RawDisk %s (%u/%u/%u) BIOS Geo (%u/%u/%u)\n", path, node->cylinders,
              node->heads, node->sectorsPerTrack, node->biosCylinders, node->biosHeads,
              node->biosSectors);
  node->read = RawDiskRead;
  // Set on read-only nodes too; there the descriptor is O_RDONLY, so the kernel refuses a writev.
  node->rwv = RawDiskRWv;
  // Left out on a read-only node. SafeRawWrite looks at this slot before it sends anything down.
  if (flags & DISK_OPEN_WRITEABLE) node->write = RawDiskWrite;
  node->close = RawDiskClose;
  node->getInfo = RawDiskGetInfo;
  node->lock = Disk_Lock;
  return node;
}
