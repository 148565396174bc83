// Replacing entries of the posix layer's system-call table in a test. The guard puts the
// shipped table back when it goes out of scope.
#pragma once

#include <errno.h>

#include "os/posix_sys.h"

namespace OsFault {

inline Os::Posix::Syscalls& Sys() {
  return Os::Posix::sys;
}

struct Guard {
  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { Os::Posix::sys = Os::Posix::sysDefault; }
};

// Failing calls of the waitable timer, for the tests of the timer and of the executive:
// creating it fails as with a full descriptor table, arming it as with a setting the system
// refuses, and a wait (the read of the timer) as with an input/output error.
inline int TimerCreateFails(int, int) {
  errno = EMFILE;
  return -1;
}
inline int TimerSetFails(int, int, const itimerspec*, itimerspec*) {
  errno = EINVAL;
  return -1;
}
inline ssize_t ReadFails(int, void*, size_t) {
  errno = EIO;
  return -1;
}

}  // namespace OsFault
