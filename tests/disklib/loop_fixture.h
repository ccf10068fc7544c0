// A loop device that a test attaches over its own file, so that disk tests reach a real
// block device without touching any disk of the machine. Detached when it goes.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

class LoopDevice {
 public:
  // Attaches backingPath; skipReason says why when no loop device can be had.
  bool Attach(const std::string &backingPath, std::string *skipReason) {
    int backing = open(backingPath.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) {
      *skipReason = "cannot open the backing file";
      return false;
    }
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
      *skipReason = std::string("no loop devices: /dev/loop-control: ") + strerror(errno);
      close(backing);
      return false;
    }
    // Another process may take the free device between the two calls; ask again then.
    for (int attempt = 0; attempt < 8 && fd_ < 0; attempt++) {
      int n = ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) {
        *skipReason = std::string("no free loop device: ") + strerror(errno);
        break;
      }
      path_ = "/dev/loop" + std::to_string(n);
      int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        *skipReason = path_ + ": " + strerror(errno);
        break;
      }
      struct loop_config config = {};
      config.fd = uint32_t(backing);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;  // detached when the test lets go
      if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        fd_ = fd;
        break;
      }
      int err = errno;
      close(fd);
      if (err != EBUSY) {
        *skipReason = path_ + ": cannot attach: " + strerror(err);
        break;
      }
    }
    close(control);
    close(backing);
    return fd_ >= 0;
  }
  ~LoopDevice() {
    if (fd_ < 0) return;
    ioctl(fd_, LOOP_CLR_FD, 0);
    close(fd_);
  }
  const std::string &Path() const { return path_; }
  int Fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};
