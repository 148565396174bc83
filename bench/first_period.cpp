// Preloaded into a program (LD_PRELOAD) to note two moments: when the program is loaded (the
// dynamic loader runs this library's constructor, before the program's own code) and when its
// first period begins (the first read of the first timerfd the program creates that returns an
// expiry count). Both, in nanoseconds of CLOCK_MONOTONIC, go as one line into the descriptor
// named by TOVREL_FIRST_PERIOD_FD, a pipe on which bench/run waits without polling, so that the
// harness takes no CPU from the program while it starts. Everything else passes straight through.
#include <dlfcn.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> timerFd{-1};
std::atomic<bool> noted{false};
long long loadedNs = 0;  // written once, before the program's code runs

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

long long Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

[[gnu::constructor]] void Loaded() {
  loadedNs = Now();
}

void Note() {
  const long long now = Now();
  const char* fd = std::getenv("TOVREL_FIRST_PERIOD_FD");
  if (fd == nullptr) return;
  char s[64];
  const int n = std::snprintf(s, sizeof s, "%lld %lld\n", loadedNs, now);
  // A write of a few bytes into a pipe arrives whole; bench/run reports a line that is missing.
  // One that a signal cuts short before it wrote anything is made again.
  while (write(std::atoi(fd), s, static_cast<std::size_t>(n)) < 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" int timerfd_create(int clockid, int flags) {
  static const auto next = Next<int (*)(int, int)>("timerfd_create");
  const int fd = next(clockid, flags);
  int none = -1;
  if (fd >= 0) timerFd.compare_exchange_strong(none, fd);
  return fd;
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
  const ssize_t k = next(fd, buf, n);
  if (k == 8 && fd == timerFd.load() && !noted.exchange(true)) Note();
  return k;
}
