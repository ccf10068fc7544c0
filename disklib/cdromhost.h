// CDROMHost: the host CD-ROM drive behind one virtual CD-ROM. The module owns the drive
// state of a CD-ROM node, connecting to the drive and giving it up, media presence and
// changes, the disc type, the guest's medium lock carried to the host door, and the
// audio and tray commands, all through the Linux CD-ROM driver.
//
// The drive is opened by name exactly once, without following a link and with the
// rights of the user who runs us; the descriptor for sector reads is opened again from
// that descriptor, never by name, so no link swapped in between can show us another
// file. The driver calls go through a table of functions so that tests stand in a fake
// drive over image files.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <ctime>

#include "disklib/disk.h"

// Audio status codes (the ASCQ of a successful TEST UNIT READY).
constexpr uint32_t CDROMSTATE_AUDIO_PLAYING = 0x11;
constexpr uint32_t CDROMSTATE_AUDIO_PAUSED = 0x12;
constexpr uint32_t CDROMSTATE_AUDIO_NO_STATUS = 0x15;

// The seam to the driver. Each slot behaves as the system call it stands for: -1 with
// errno set on failure; ioctl returns what the driver returns.
struct CDROMHostSeams {
  int (*open)(const char *path);          // by name: read-only, non-blocking, no link
  int (*reopen)(int fd);                  // the same device again, read-only, for data
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void *buffer, size_t count, off_t offset);
  ssize_t (*preadv)(int fd, const struct iovec *iov, int count, off_t offset);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  time_t (*now)(void);
};
// Copies the table; NULL restores the real calls.
void CDROMHost_SetSeams(const CDROMHostSeams *seams);

// The private state of a CD-ROM node (node->priv).
struct CDROMState {
  char *devicePath;         // owned
  int hostFd;               // the drive opened by name; -1 while detached
  bool uniform;             // the driver answers the uniform CD-ROM calls on hostFd
  int dataFd;               // for sector reads and commands that need a medium; -1 closed
  uint32_t locked;          // 1 while the guest prevents medium removal
  uint32_t audioStatus;
  time_t noMediumTime;      // when the drive was last found without a medium; 0: not cached
  uint32_t statusTtl;       // seconds a no-medium finding is trusted
  uint8_t attached;
  uint8_t dataOpen;
  uint32_t savedOptions;    // CDO_LOCK and CDO_AUTO_CLOSE that we cleared at set-up
};

// What the guest's command answers with.
enum CDROMDataOpen : int {
  CDROM_DATA_ABSENT = -1,   // detached or no medium
  CDROM_DATA_CHANGED = -2,  // the medium was changed
};

CDROMState *CDROMHost_NewState(const char *path, uint32_t statusTtl);
// Opens the drive by name and checks it answers as a CD-ROM; FALSE with a message.
bool CDROMVerifyDevice(CDROMState *state);
// Takes over the uniform driver's options; without that driver the drive works with
// sector reads only.
void CDROMSetupUniform(CDROMState *state);
// Verify, set up and mark attached.
bool CDROMHost_Attach(CDROMState *state);

int CDROMOpenData(CDROMState *state);
void CDROMCloseData(CDROMState *state);
bool CDROM_present(CDROMState *state);
bool CDROMStatusCached(CDROMState *state);
// The MMC medium type: 1 data, 2 audio, 3 mixed, 4 XA, 0x70 no disc, 0 other.
uint32_t CDROMHost_type(CDROMState *state);
void CDROMPreventRemoval(CDROMState *state, bool prevent);

void CDROMStop(CDROMState *state);
void CDROMPauseResume(CDROMState *state, bool resume, DiskPacketResult *result);
void CDROMPlayMSF(CDROMState *state, const uint8_t start[3], const uint8_t end[3],
                  DiskPacketResult *result);
void CDROMStartStop(CDROMState *state, bool eject, DiskPacketResult *result);
void CDROMDriveStatus(CDROMState *state, DiskPacketResult *result);

// The host driver's calls for the packet layer (-1 with errno on failure).
int CDROMHost_Ioctl(int fd, unsigned long request, void *arg);
ssize_t CDROMHost_Pread(int fd, void *buffer, size_t count, off_t offset);
ssize_t CDROMHost_Preadv(int fd, const struct iovec *iov, int count, off_t offset);

// The node slots: release gives the drive up, close frees everything.
int CDROMHost_Release(DiskNode *node, bool force);
void CDROMHost_Close(DiskNode *node);
