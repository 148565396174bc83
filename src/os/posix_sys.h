// The system calls of the posix platform layer, as one table of function pointers.
// posix.cpp calls the system only through this table; a test may replace an entry to make a
// call fail or to feed it chosen values (tests/os_fault.h restores the table afterwards).
// Variadic calls have fixed-signature wrappers. Then the layout of a mutex file and what the
// layer reads inside the C library's mutex, which tests use too.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace Os::Posix {

struct Syscalls {
  int (*clock_gettime)(clockid_t clk, timespec* ts);
  int (*prctl)(int option, unsigned long arg);
  ssize_t (*write)(int fd, const void* p, size_t n);
  int (*open)(const char* name, int flags, mode_t mode);
  int (*close)(int fd);
  int (*stat)(const char* name, struct stat* st);
  int (*fstat)(int fd, struct stat* st);
  int (*flock)(int fd, int op);
  int (*unlink)(const char* name);
  int (*renameat2)(int olddir, const char* from, int newdir, const char* to, unsigned flags);
  // Start-up of the process and writes that fail half-way.
  int (*fdFlags)(int fd);  // fcntl(fd, F_GETFD)
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ftruncate)(int fd, off_t length);
  // Named objects: the session directory, the object files and their OFD locks, mappings and
  // the named mutexes (with open, close, fstat and renameat2 above).
  uid_t (*geteuid)();
  pid_t (*getpid)();
  int (*mkdir)(const char* path, mode_t mode);
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  int (*fstatat)(int dir, const char* path, struct stat* st, int flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*chmod)(const char* path, mode_t mode);
  int (*fchmodat)(int dir, const char* path, mode_t mode, int flags);
  int (*kill)(pid_t pid, int sig);
  DIR* (*fdopendir)(int fd);
  dirent* (*readdir)(DIR* d);
  int (*closedir)(DIR* d);
  int (*ofdLock)(int fd, int cmd, struct flock* l);  // fcntl(fd, F_OFD_SETLK[W], l)
  int (*posix_fallocate)(int fd, off_t offset, off_t len);
  int (*unlinkat)(int dir, const char* path, int flags);
  void* (*mmap)(void* a, size_t n, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* a, size_t n);
  int (*mutexTrylock)(pthread_mutex_t* m);
  int (*mutexClockLock)(pthread_mutex_t* m, clockid_t clk, const timespec* deadline);
  int (*mutexUnlock)(pthread_mutex_t* m);
  int (*mutexConsistent)(pthread_mutex_t* m);
  // Waitable timer.
  int (*timerfd_create)(int clk, int flags);
  int (*timerfd_settime)(int fd, int flags, const itimerspec* now, itimerspec* old);
  ssize_t (*read)(int fd, void* p, size_t n);
  int (*poll)(pollfd* fds, nfds_t n, int ms);
  // Console control handler.
  int (*pthread_sigmask)(int how, const sigset_t* set, sigset_t* old);
  int (*pthread_create)(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg);
  int (*sigwait)(const sigset_t* set, int* sig);
  int (*sigaction)(int sig, const struct sigaction* act, struct sigaction* old);
  int (*raise)(int sig);
  // Current directory.
  char* (*getcwd)(char* buf, size_t size);
};

extern Syscalls sys;
// The table as the shipped build fills it.
extern const Syscalls sysDefault;

// The layout of a named mutex's file: the header that a process checks before it uses the
// mutex (posix.cpp, mutexes), then the mutex. The same for every bitness up to the mutex.
struct MutexFile {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t size;  // sizeof(pthread_mutex_t)
  std::uint32_t abi;
  std::uint64_t nsDev, nsIno;  // the creator's PID namespace
  pthread_mutex_t m;
};
static_assert(offsetof(MutexFile, nsDev) == 16 && offsetof(MutexFile, m) == 32,
              "the header has one layout for every bitness");

// What the layer reads inside the C library's pthread mutex, for which there is no call: only
// with glibc, whose layout it is; with another C library the checks that use it are left out.
#if defined(__GLIBC__)
// The word in which glibc keeps a mutex's type, robustness and sharing, and from which every
// lock takes its path.
constexpr std::size_t mutexKindAt = offsetof(pthread_mutex_t, __data.__kind);
inline int MutexKind(const pthread_mutex_t& m) {
  return m.__data.__kind;
}
// The owning thread's id of a robust mutex (0 when nobody owns it), which glibc's unlock checks.
inline pid_t MutexOwner(const pthread_mutex_t& m) {
  return __atomic_load_n(&m.__data.__owner, __ATOMIC_RELAXED);
}
// The futex word of a robust mutex: the owner's thread id (0 when free), with a bit for
// "waiters sleep here" and one for "the owner died".
constexpr std::size_t mutexWordAt = offsetof(pthread_mutex_t, __data.__lock);
constexpr std::uint32_t mutexWaitersBit = 0x80000000u;
constexpr std::uint32_t mutexTidMask = 0x3FFFFFFFu;
inline std::uint32_t MutexWord(const pthread_mutex_t& m) {
  return static_cast<std::uint32_t>(__atomic_load_n(&m.__data.__lock, __ATOMIC_RELAXED));
}
#endif

}  // namespace Os::Posix
