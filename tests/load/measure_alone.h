// Holds the machine for one measurement of rates: ctest runs test programs
// side by side, and two shaped links loaded at once on one machine would
// measure each other's share of the CPU.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zandrel::testing {

class MeasureAlone {
 public:
  MeasureAlone() : fd_(::open("/tmp/zandrel-shaped-link.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~MeasureAlone() {
    if (fd_ >= 0) ::close(fd_);
  }
  MeasureAlone(const MeasureAlone&) = delete;
  MeasureAlone& operator=(const MeasureAlone&) = delete;

 private:
  int fd_;
};

}  // namespace zandrel::testing
