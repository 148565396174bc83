// The waitable timer of the Linux platform layer: an auto-reset timer whose expiries, however many
// have passed, are taken by one wait, on a timerfd. Here, how it meets the system calls.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "os/os.h"
#include "os_fault.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t ms100ns = 10000;  // one millisecond in the timer's 100 ns units

Os::Handle NewTimer() {
  Os::Handle h = Os::CreateWaitableTimerA();
  EXPECT_NE(h, nullptr) << Os::GetLastError();
  return h;
}

// What the timer does (auto-reset, expiries that pass count as one, a single expiry, relative and
// absolute due times, waits with a time limit, no handle) is tested on every layer in the
// contract table (contract_test.cpp). A negative period is refused; Windows refuses it too, but
// Wine accepts it, so it is not in the table.
TEST(WaitableTimer, RefusesANegativePeriod) {
  Os::Handle h = NewTimer();
  EXPECT_FALSE(Os::SetWaitableTimer(h, -ms100ns, -1));
  EXPECT_EQ(Os::GetLastError(), static_cast<CARD32>(EINVAL));
}

// Failures of the system calls come back as the layer's failure results with their errno.
TEST(WaitableTimer, SystemCallFailuresAreReported) {
  OsFault::Guard g;
  OsFault::Sys().timerfd_create = OsFault::TimerCreateFails;
  EXPECT_EQ(Os::CreateWaitableTimerA(), nullptr);
  EXPECT_EQ(Os::GetLastError(), static_cast<CARD32>(EMFILE));
  OsFault::Sys().timerfd_create = Os::Posix::sysDefault.timerfd_create;

  Os::Handle h = NewTimer();
  OsFault::Sys().timerfd_settime = OsFault::TimerSetFails;
  EXPECT_FALSE(Os::SetWaitableTimer(h, -ms100ns, 1));
  EXPECT_EQ(Os::GetLastError(), static_cast<CARD32>(EINVAL));
  OsFault::Sys().timerfd_settime = Os::Posix::sysDefault.timerfd_settime;

  ASSERT_TRUE(Os::SetWaitableTimer(h, -ms100ns, 1));
  OsFault::Sys().read = OsFault::ReadFails;
  EXPECT_EQ(Os::WaitForSingleObject(h, Os::infinite), Os::waitFailed);
  EXPECT_EQ(Os::GetLastError(), static_cast<CARD32>(EIO));
}

// A read cut short by a signal is made again; the caller sees one successful wait.
std::atomic<int> interrupted{0};
ssize_t InterruptOnce(int fd, void* p, size_t n) {
  if (interrupted.fetch_add(1) == 0) {
    errno = EINTR;
    return -1;
  }
  return Os::Posix::sysDefault.read(fd, p, n);
}
int InterruptPollOnce(pollfd* fds, nfds_t n, int ms) {
  if (interrupted.fetch_add(1) == 0) {
    errno = EINTR;
    return -1;
  }
  return Os::Posix::sysDefault.poll(fds, n, ms);
}
TEST(WaitableTimer, InterruptedWaitsGoOn) {
  OsFault::Guard g;
  Os::Handle h = NewTimer();
  ASSERT_TRUE(Os::SetWaitableTimer(h, -ms100ns, 0));
  OsFault::Sys().read = InterruptOnce;
  EXPECT_EQ(Os::WaitForSingleObject(h, Os::infinite), Os::waitObject0);
  EXPECT_EQ(interrupted.load(), 2);

  interrupted = 0;
  OsFault::Sys().read = Os::Posix::sysDefault.read;
  OsFault::Sys().poll = InterruptPollOnce;
  ASSERT_TRUE(Os::SetWaitableTimer(h, -5 * ms100ns, 0));
  EXPECT_EQ(Os::WaitForSingleObject(h, 5000), Os::waitObject0);
  EXPECT_EQ(interrupted.load(), 2);
}

}  // namespace
