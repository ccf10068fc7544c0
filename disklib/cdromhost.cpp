// The host CD-ROM drive through the Linux CD-ROM driver.
#include "disklib/cdromhost.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/msg.h"
#include "foundation/panic.h"

namespace {

constexpr const char *kTag = "F(504)";
void *const kSlotCurrent = reinterpret_cast<void *>(uintptr_t(CDSL_CURRENT));

// O_NONBLOCK lets the open succeed with an empty or open tray, so the drive can be controlled
// before there is a medium. O_NOFOLLOW makes the open fail if the last part of the path is a
// symbolic link.
int RealOpen(const char *path) { return open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); }
// Opening the descriptor's own /proc entry opens the same device again (the driver then
// checks the medium, as for any open) without looking the name up a second time.
int RealReopen(int fd) {
  // The prefix takes 14 characters and an int at most 11 more, so 64 bytes hold every path with
  // its terminator.
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // O_NOFOLLOW cannot be used here because the /proc entry is itself a link. O_NONBLOCK is left
  // out so that the open fails when there is no usable medium.
  return open(path, O_RDONLY | O_CLOEXEC);
}
int RealIoctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }
time_t RealNow(void) { return time(nullptr); }

constexpr CDROMHostSeams kRealSeams = {RealOpen, RealReopen, close,  pread,
                                       preadv,   RealIoctl,  RealNow};
CDROMHostSeams seams = kRealSeams;

// The uniform calls take their argument by value, while the ioctl slot takes a pointer; this
// carries the small integer in the pointer, which is never dereferenced.
void *Arg(uintptr_t v) { return reinterpret_cast<void *>(v); }

// A negative status or CDS_NO_INFO is not counted here, so callers go on to another test instead
// of concluding that the drive is empty.
bool NoDisc(int status) {
  return status == CDS_NO_DISC || status == CDS_TRAY_OPEN || status == CDS_DRIVE_NOT_READY;
}

void SetSense(DiskPacketResult *r, uint8_t key, uint8_t asc, uint8_t ascq = 0) {
  r->senseKey = key;
  r->asc = asc;
  r->ascq = ascq;
}

void CDROMUnlockDoor(CDROMState *state) {
  // The driver answers EBUSY to an unprivileged unlock while the drive has other opens. That is an
  // ordinary state on a shared host, so it is not logged.
  if (seams.ioctl(state->hostFd, CDROM_LOCKDOOR, Arg(0)) != 0 && errno != EBUSY) {
    Log_Message("ATAPI_CDROM: LOCKDOOR failed: %s\n", Msg_ErrnoText());
  }
}

// Works on a detached state too. Clearing uniform together with the descriptor keeps later code
// from sending uniform calls to a closed drive.
void CDROMDropHost(CDROMState *state) {
  if (state->hostFd >= 0) seams.close(state->hostFd);
  state->hostFd = -1;
  state->uniform = false;
}

// Gives the host back the options we took from it, then lets the drive go.
void CDROMRestoreOptions(CDROMState *state) {
  // The options must go back before the descriptor is closed, since the call needs it. A failure
  // is only logged and the drive is released all the same.
  if (state->uniform && state->savedOptions &&
      seams.ioctl(state->hostFd, CDROM_SET_OPTIONS, Arg(state->savedOptions)) < 0) {
    Log_Message("ATAPI_CDROM: Unable to restore flags 0x%x: '%s'\n", state->savedOptions,
                Msg_ErrnoText());
  }
  CDROMDropHost(state);
}

CDROMState *StateOf(DiskNode *node) { return static_cast<CDROMState *>(node->priv); }

}  // namespace

// One table serves all drives in the process. Descriptors already open came from the previous
// table, so swap it only while no node is attached.
void CDROMHost_SetSeams(const CDROMHostSeams *table) { seams = table ? *table : kRealSeams; }

int CDROMHost_Ioctl(int fd, unsigned long request, void *arg) { return seams.ioctl(fd, request, arg); }
ssize_t CDROMHost_Pread(int fd, void *buffer, size_t count, off_t offset) {
  return seams.pread(fd, buffer, count, offset);
}
ssize_t CDROMHost_Preadv(int fd, const struct iovec *iov, int count, off_t offset) {
  return seams.preadv(fd, iov, count, offset);
}

CDROMState *CDROMHost_NewState(const char *path, uint32_t statusTtl) {
  auto *state = static_cast<CDROMState *>(calloc(1, sizeof(CDROMState)));
  char *copy = strdup(path ? path : "");
  if (!state || !copy) PANIC_NOT_IMPLEMENTED(kTag);
  state->devicePath = copy;
  // calloc leaves 0 in both descriptors, and 0 is a valid one, so they need an explicit -1. The
  // other zeros are right as they are: not attached, not locked, no cached finding.
  state->hostFd = -1;
  state->dataFd = -1;
  state->audioStatus = CDROMSTATE_AUDIO_NO_STATUS;
  state->statusTtl = statusTtl;
  return state;
}

bool CDROMVerifyDevice(CDROMState *state) {
  const char *path = state->devicePath;
  int fd = seams.open(path);
  if (fd < 0) {
    Log_Message("CDROM: Verify Open '%s' failed: '%s'\n", path, Msg_ErrnoText());
    Msg_Append("msg.cdromLin.badFileName", "CDROM: Unable to open '%s':\n\t%s\n\n", path,
               Msg_ErrnoText());
    return false;
  }
  struct cdrom_volctrl volume = {};
  // Reading the volume serves only as a probe: an ordinary file refuses this request, and the
  // value read is dropped.
  if (seams.ioctl(fd, CDROMVOLREAD, &volume) != 0) {
    Log_Message("CDROM: Verify Ioctl '%s' failed: '%s'\n", path, Msg_ErrnoText());
    Msg_Append("msg.cdromLin.badFileType",
               "CDROM: '%s' exists, but does not appear tobe a CDROM device.\n\n", path);
    seams.close(fd);
    return false;
  }
  // The previous descriptor is given up only after the new one has passed the probe, so a failed
  // check leaves the state as it was.
  if (state->hostFd >= 0) seams.close(state->hostFd);
  state->hostFd = fd;
  return true;
}

void CDROMSetupUniform(CDROMState *state) {
  state->uniform = false;
  if (state->hostFd < 0) {
    Log_Message("ATAPI_CDROM: Failed to open ioctl descriptor, cannot try Uniform Driver\n");
    return;
  }
  // Setting no options changes nothing and returns the current ones, so one call both detects the
  // uniform driver and reads the flags to be saved below.
  int options = seams.ioctl(state->hostFd, CDROM_SET_OPTIONS, Arg(0));
  if (options < 0) {
    struct utsname u = {};
    int major = 0, minor = 0;
    if (uname(&u) == 0) sscanf(u.release, "%d.%d", &major, &minor);
    if (major > 1 && minor > 1) {
      Msg_Hint(true, "hint.cdrom22.noUniformDriver", MSG_HINT_OK,
               "Your Linux kernel CDROM driver does not appear to use the Uniform CDROM Driver.  "
               "As such, you may see problems with CDROM changes being detected and poorer "
               "performance, especially with Guest OSes that poll the CDROM drive frequently.\n");
    } else {
      Msg_Hint(true, "hint.cdrom.noUniformDriver", MSG_HINT_OK,
               "Your Linux kernel CDROM driver does not appear to use the Uniform CDROM Driver.  "
               "As such, you may see problems with CDROM changes being detected and poorer "
               "performance, especially with Guest OSes that poll the CDROM drive frequently.  "
               "Linux 2.2.4 and later kernels use the  Uniform Driver in almost all CDROM "
               "drivers, including  the IDE and SCSI drivers.\n");
    }
    return;
  }
  // Neither lock the door while we hold the drive open nor close the tray on open: the
  // guest decides both.
  state->savedOptions = uint32_t(options) & (CDO_LOCK | CDO_AUTO_CLOSE);
  // Only bits that were set are saved, so restoring never turns on an option the host had off. For
  // example, options of 0xD (auto close 1, use flags 4, lock 8) save 0x9.
  if (state->savedOptions &&
      seams.ioctl(state->hostFd, CDROM_CLEAR_OPTIONS, Arg(state->savedOptions)) < 0) {
    Log_Message("ATAPI_CDROM: Unable to change OPTIONS flags\n");
  }
  state->uniform = true;
  // An unlock doubles as the test for door control. EBUSY passes, because a driver that answers so
  // does know the call.
  if (seams.ioctl(state->hostFd, CDROM_LOCKDOOR, Arg(0)) != 0 && errno != EBUSY) {
    Log_Message("ATAPI_CDROM: CDROM_LOCKDOOR: '%s'\n", Msg_ErrnoText());
    Msg_Hint(true, "hint.cdrom.noDoorLock", MSG_HINT_OK,
             "Your Linux kernel CDROM driver does not appear to support software control over "
             "the door lock. This support was first added in kernel 2.2.4. If your drive has a "
             "lockable door, you may want to upgrade your kernel to version 2.2.4 or higher.");
    Log_Message("ATAPI_CDROM: Disabling better CDROM handling b/c no Door Locking\n");
    // The sector reads still need the drive: only the uniform calls are given up.
    if (state->savedOptions) seams.ioctl(state->hostFd, CDROM_SET_OPTIONS, Arg(state->savedOptions));
    // The options were given back just above, because CDROMRestoreOptions acts only while uniform
    // is set and would skip them at close.
    state->savedOptions = 0;
    state->uniform = false;
  }
}

// Only the device check can fail the attach; a drive without the uniform driver is still attached,
// with uniform false.
bool CDROMHost_Attach(CDROMState *state) {
  if (!CDROMVerifyDevice(state)) return false;
  CDROMSetupUniform(state);
  state->attached = 1;
  return true;
}

// Returns the data descriptor, opening it on first use, or one of the negative CDROMDataOpen
// codes; callers need only test for a value below 0.
int CDROMOpenData(CDROMState *state) {
  if (!state->attached) return CDROM_DATA_ABSENT;
  if (state->locked && !state->dataOpen) Log_Message("Opening CDROM when already locked \n");
  // An open descriptor is returned without asking the drive, so a medium change is not noticed
  // here until CDROMCloseData has run.
  if (state->dataOpen) return state->dataFd;
  if (state->uniform) {
    int status = seams.ioctl(state->hostFd, CDROM_DRIVE_STATUS, kSlotCurrent);
    if (NoDisc(status)) return CDROM_DATA_ABSENT;
    // Asking clears the driver's change flag for this kind of query. The change is reported once,
    // and the next call goes on to the open.
    if (seams.ioctl(state->hostFd, CDROM_MEDIA_CHANGED, kSlotCurrent) == 1) return CDROM_DATA_CHANGED;
  }
  int fd = seams.reopen(state->hostFd);
  if (fd < 0) return CDROM_DATA_ABSENT;
  state->dataFd = fd;
  state->dataOpen = 1;
  return fd;
}

// May be called with nothing open or locked; it then does no more than unlock the door under the
// uniform driver.
void CDROMCloseData(CDROMState *state) {
  if (state->locked) {
    // The medium went away under the guest's lock (a change or an eject it did not ask
    // for): the lock has nothing left to hold.
    Log_Message("ATAPI_CDROM: Dropping the medium lock with the medium\n");
    // The lock option is cleared while the data descriptor is still open, so the driver does not
    // lock the door again on the next data open.
    state->locked = 0;
    if (state->uniform) seams.ioctl(state->hostFd, CDROM_CLEAR_OPTIONS, Arg(CDO_LOCK));
  }
  if (state->dataOpen) {
    if (seams.close(state->dataFd) != 0) PANIC_NOT_IMPLEMENTED(kTag);
    state->dataFd = -1;
    state->dataOpen = 0;
  }
  // This comes after the close because our own second descriptor would count as another user and
  // could make the driver refuse the unlock with EBUSY.
  if (state->uniform) CDROMUnlockDoor(state);
}

// Saves asking an empty drive on each guest poll. With a statusTtl of 5 and a finding at 100, the
// answer holds at 104 (4 < 5) but not at 105. A clock set back before the finding ends the trust,
// and a statusTtl of 0 disables it.
bool CDROMStatusCached(CDROMState *state) {
  if (state->noMediumTime == 0) return false;
  time_t now = seams.now();
  return now >= state->noMediumTime && now - state->noMediumTime < time_t(state->statusTtl);
}

// Does not query the media change flag, so a pending change stays there for CDROMDriveStatus or
// CDROMOpenData to report.
bool CDROM_present(CDROMState *state) {
  if (CDROMStatusCached(state)) return false;
  bool present = false;
  bool decided = false;
  if (state->uniform) {
    int status = seams.ioctl(state->hostFd, CDROM_DRIVE_STATUS, kSlotCurrent);
    if (NoDisc(status)) decided = true;
    if (status == CDS_DISC_OK) decided = present = true;
  }
  // Reached without the uniform driver, or when its status was inconclusive. A readable table of
  // contents header then proves a medium; every other result counts as none.
  if (!decided) {
    struct cdrom_tochdr header = {};
    int fd = state->dataOpen ? state->dataFd : state->hostFd;
    int r = fd >= 0 ? seams.ioctl(fd, CDROMREADTOCHDR, &header) : -1;
    if (r == 0) {
      present = true;
    } else if (r != -1) {
      if ((uint32_t(r) >> 24) == 2) {
        Log_Message("CDROM_present -- not!\n");
      } else {
        Log_Message("CDROM_present: Unexpected return value 0x%x\n", unsigned(r));
      }
    }
  }
  // Finding a medium stores 0, which ends the caching; finding none starts a new statusTtl period.
  state->noMediumTime = present ? 0 : seams.now();
  return present;
}

// Without the uniform driver the type cannot be asked for, so it is reported as 0, the same answer
// as for a failed call or an unlisted status.
uint32_t CDROMHost_type(CDROMState *state) {
  if (!state->uniform) return 0;
  switch (seams.ioctl(state->hostFd, CDROM_DISC_STATUS, kSlotCurrent)) {
    case CDS_NO_DISC:
      Log_Message("ATAPI_CDROM: In CDROMHost_type() with no disc?\n");
      return 0x70;
    case CDS_AUDIO:
      return 2;
    case CDS_DATA_1:
    case CDS_DATA_2:
      return 1;
    case CDS_XA_2_1:
    case CDS_XA_2_2:
      return 4;
    case CDS_MIXED:
      return 3;
    default:
      return 0;
  }
}

// Answers with one of three results: key 2 with 0x3A for no medium, key 6 with 0x28 for a changed
// one, or key 0 with the audio status as ASCQ.
void CDROMDriveStatus(CDROMState *state, DiskPacketResult *result) {
  if (CDROMStatusCached(state)) {
    Log_Message("CDROM: Status cached (ttl=%d seconds)\n",
                int(time_t(state->statusTtl) - (seams.now() - state->noMediumTime)));
    SetSense(result, 2, 0x3A);
    return;
  }
  bool changed = false, discOk = false;
  if (state->uniform) {
    int status = seams.ioctl(state->hostFd, CDROM_DRIVE_STATUS, kSlotCurrent);
    if (NoDisc(status)) {
      SetSense(result, 2, 0x3A);
      state->noMediumTime = seams.now();
      return;
    }
    if (status == CDS_DISC_OK) {
      discOk = true;
      if (seams.ioctl(state->hostFd, CDROM_MEDIA_CHANGED, kSlotCurrent) == 1) {
        changed = true;
        // The old descriptor belongs to the previous medium and must go before CDROMOpenData would
        // hand it back. Having consumed the change flag here, the code must remember it in
        // changed, since CDROMOpenData will not see it again.
        CDROMCloseData(state);
      }
    }
  }
  bool ok = false;
  uint32_t audio = 0;
  int fd = CDROMOpenData(state);
  if (fd >= 0) {
    struct cdrom_subchnl sub = {};
    sub.cdsc_format = CDROM_MSF;
    // The audio status comes from the drive itself, not from state->audioStatus, so playback that
    // ended by itself is reported correctly.
    if (seams.ioctl(fd, CDROMSUBCHNL, &sub) == 0) {
      ok = true;
      audio = sub.cdsc_audiostatus;
    }
  } else if (fd == CDROM_DATA_CHANGED) {
    changed = true;
  }
  // A disc the driver calls good counts as ready even if the data open or the subchannel read
  // failed.
  if (!ok && discOk) ok = true;  // audio status 0
  // A change outranks readiness, so the guest learns of the new disc first and gets the ready
  // answer on a later call.
  if (changed) {
    SetSense(result, 6, 0x28);
  } else if (!ok) {
    SetSense(result, 2, 0x3A);
    state->noMediumTime = seams.now();
    return;
  } else {
    SetSense(result, 0, 0, uint8_t(audio));
  }
  // Reached for a ready or a changed medium, both of which disprove an earlier no-medium finding.
  state->noMediumTime = 0;
}

void CDROMPreventRemoval(CDROMState *state, bool prevent) {
  if (prevent) {
    // The option has to be set before the open below, as the driver looks at it only when the data
    // descriptor is opened.
    if (state->uniform) seams.ioctl(state->hostFd, CDROM_SET_OPTIONS, Arg(CDO_LOCK));
    // The driver locks the door on a data open while the lock option is set.
    if (CDROMOpenData(state) >= 0) {
      state->locked = 1;
      // Covers a data descriptor that was already open, where no new open takes place to lock the
      // door.
      if (state->uniform) seams.ioctl(state->hostFd, CDROM_LOCKDOOR, Arg(1));
    }
    return;
  }
  if (state->uniform) seams.ioctl(state->hostFd, CDROM_CLEAR_OPTIONS, Arg(CDO_LOCK));
  // Cleared before CDROMCloseData, which would otherwise take this for a lock lost with its
  // medium, log it and clear the option twice.
  state->locked = 0;
  CDROMCloseData(state);
}

void CDROMStop(CDROMState *state) {
  // The uniform driver accepts the command on the control descriptor; without it, the data
  // descriptor and therefore a medium are needed.
  int fd = state->uniform ? state->hostFd : CDROMOpenData(state);
  if (fd < 0) {
    Log_Message("ATAPI_CDROM: Unable to issue STOP command.\n");
    return;
  }
  if (seams.ioctl(fd, CDROMSTOP, nullptr) != 0) {
    Log_Message("ATAPI_CDROM: CDROMSTOP failed: %s\n", Msg_ErrnoText());
    return;
  }
  // Recorded only after success, so a failed stop leaves the previous audio status standing.
  state->audioStatus = CDROMSTATE_AUDIO_NO_STATUS;
}

void CDROMPauseResume(CDROMState *state, bool resume, DiskPacketResult *result) {
  int fd = CDROMOpenData(state);
  int r = fd >= 0 ? seams.ioctl(fd, resume ? CDROMRESUME : CDROMPAUSE, nullptr) : -1;
  if (r != 0) {
    if (r < 0) {
      Log_Message(resume ? "ATAPI_CDROM: RESUME failed: %s\n" : "ATAPI_CDROM: PAUSE failed: %s\n",
                  Msg_ErrnoText());
    }
    // Covers both a missing medium and a refused command; audioStatus keeps its old value.
    SetSense(result, 0x0B, 0xB9);
    return;
  }
  state->audioStatus = resume ? CDROMSTATE_AUDIO_PLAYING : CDROMSTATE_AUDIO_PAUSED;
}

void CDROMPlayMSF(CDROMState *state, const uint8_t start[3], const uint8_t end[3],
                  DiskPacketResult *result) {
  // The driver's structure holds start minute, second and frame, then the same for the end. A
  // start of 0, 2, 0 and an end of 3, 10, 0 fill it in that order. Nothing is range-checked here;
  // the driver judges the addresses.
  struct cdrom_msf msf = {start[0], start[1], start[2], end[0], end[1], end[2]};
  int fd = CDROMOpenData(state);
  int r = fd >= 0 ? seams.ioctl(fd, CDROMPLAYMSF, &msf) : -1;
  if (r != 0) {
    if (r < 0) Log_Message("ATAPI_CDROM: CDROMPLAYMSF failed: %s\n", Msg_ErrnoText());
    SetSense(result, 5, 0x64);
    return;
  }
  state->audioStatus = CDROMSTATE_AUDIO_PLAYING;
}

void CDROMStartStop(CDROMState *state, bool eject, DiskPacketResult *result) {
  int fd;
  if (state->uniform) {
    // The driver refuses to eject while the drive has a second open, so our data descriptor must
    // be closed first. This also drops the guest's medium lock, so a caller that wants the lock to
    // prevent an eject has to test it beforehand.
    if (eject) CDROMCloseData(state);
    fd = state->hostFd;
  } else {
    fd = CDROMOpenData(state);
    if (fd < 0) {
      SetSense(result, 2, 0x3A);
      return;
    }
  }
  int r = seams.ioctl(fd, eject ? CDROMEJECT : CDROMCLOSETRAY, nullptr);
  // Success leaves the result untouched, so it keeps whatever sense data the caller put there.
  if (r == 0) return;
  if (!eject) {
    if (r < 0) Log_Message("ATAPI_CDROM: CDROMCLOSETRAY failed: %s\n", Msg_ErrnoText());
    SetSense(result, 4, 0xB6);
    return;
  }
  // Only a negative return has an errno to show; a positive driver code gets the second message,
  // without an error text. Both end in the same sense data.
  if (r < 0) {
    Log_Message("ATAPI_CDROM: CDROMEJECT failed: %s\n", Msg_ErrnoText());
    Msg_Post(MSG_WARNING, "msg.cdrom.ejectFail",
             "The cdrom drive failed to eject the disc with the error:\n'%s'\nPlease make sure "
             "the CDROM is not in use by the host or\nAttached to any other virtual machines.\n",
             Msg_ErrnoText());
  } else {
    Msg_Post(MSG_WARNING, "msg.cdrom.ejectFailCode",
             "The cdrom drive failed to eject the disc.  Please make\nsure the CDROM is not in "
             "use by the host or attached to\nany other virtual machines.\n");
  }
  SetSense(result, 4, 0xB6);
}

// Gives up only the data descriptor. The control descriptor, the attachment and the changed driver
// options remain, so a later read can open the medium again. Returns 0 even when the guest's lock
// made it leave the drive alone.
int CDROMHost_Release(DiskNode *node, bool force) {
  CDROMState *state = StateOf(node);
  if (!state->attached || !state->dataOpen) return 0;
  if (state->locked && !force) return 0;  // the guest still holds it
  // This already closes the data descriptor, so the call after it finds nothing open and merely
  // repeats the door unlock.
  if (state->locked) CDROMPreventRemoval(state, false);
  CDROMCloseData(state);
  return 0;
}

void CDROMHost_Close(DiskNode *node) {
  CDROMState *state = StateOf(node);
  // The lock must be released while the control descriptor is still open, as the door calls go
  // through it.
  if (state->attached && state->locked) CDROMPreventRemoval(state, false);
  if (state->locked) PANIC_BUG(kTag, 3515);
  free(state->devicePath);
  if (state->dataOpen) {
    // Closed directly, not through CDROMCloseData, so a failing close does not stop the teardown
    // with a panic.
    seams.close(state->dataFd);
    state->dataOpen = 0;
  }
  // Needs the state and its control descriptor, so it comes before the free; it also closes that
  // descriptor.
  CDROMRestoreOptions(state);
  free(state);
  Disk_FreeNode(node);
}
