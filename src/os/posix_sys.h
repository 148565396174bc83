// The system calls of the posix platform layer, as one table of function pointers. The layer's
// files (posix*.cpp) and the runner's process control (proc_posix.cpp) call the system only
// through this table; a test may replace an entry to make a call fail or to feed it chosen values
// (tests/os_fault.h restores the table afterwards). The calls that cannot fail (getpid, getppid,
// geteuid, gettid, isatty, sched_getscheduler and sched_getparam of an unreaped child, setting
// up attributes and signal sets) are made directly. Then the layout of a mutex file and what the
// layer reads inside the C library's mutex, which tests use too.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace Os::Posix {

// A call that reports its failure by returning the error number (0 on success), not by errno.
struct ErrorNumber {};
inline constexpr ErrorNumber errorNumber{};

// The one list of the table's entries, in the order of the layer's sections (posix_internal.h),
// then the runner's:
//   X(name, type, failure)
// name is the call's own; a call that the layer makes with one fixed command carries it in its
// name (fcntl_GETFD is fcntl(fd, F_GETFD)). failure is what the call returns when it fails with
// errno set, or errorNumber. The table, its defaults (posix.cpp) and the tests' list of names
// are made from this list. The "Os:" lines and the runner's messages name a failed call as its
// entry is named here.
#define TOVREL_POSIX_CALLS(X)                                                                     \
  /* Clock, timer slack, standard handles and writes that fail half-way. */                       \
  X(clock_gettime, int(clockid_t clk, timespec * ts), -1)                                         \
  X(prctl, int(int option, unsigned long arg), -1) /* prctl(option, arg, 0, 0, 0) */              \
  X(fcntl_GETFD, int(int fd), -1)                  /* fcntl(fd, F_GETFD) */                       \
  X(write, ssize_t(int fd, const void* p, size_t n), -1)                                          \
  X(lseek, off_t(int fd, off_t offset, int whence), -1)                                           \
  X(ftruncate, int(int fd, off_t length), -1)                                                     \
  X(open, int(const char* name, int flags, mode_t mode), -1)                                      \
  X(close, int(int fd), -1)                                                                       \
  X(fstat, int(int fd, struct stat* st), -1)                                                      \
  /* Named objects: the session directory, the object files and their locks, the mappings */      \
  /* and the mutexes. */                                                                          \
  X(mkdir, int(const char* path, mode_t mode), -1)                                                \
  X(openat, int(int dir, const char* path, int flags, mode_t mode), -1)                           \
  X(fstatat, int(int dir, const char* path, struct stat* st, int flags), -1)                      \
  X(fchmod, int(int fd, mode_t mode), -1)                                                         \
  X(chmod, int(const char* path, mode_t mode), -1)                                                \
  X(fchmodat, int(int dir, const char* path, mode_t mode, int flags), -1)                         \
  X(kill, int(pid_t pid, int sig), -1)                                                            \
  X(fdopendir, DIR*(int fd), nullptr)                                                             \
  X(readdir, dirent*(DIR * d), nullptr)                                                           \
  X(closedir, int(DIR * d), -1)                                                                   \
  /* fcntl(fd, cmd, l) with an OFD lock command: F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK */        \
  X(fcntl_OFD, int(int fd, int cmd, struct flock* l), -1)                                         \
  X(posix_fallocate, int(int fd, off_t offset, off_t len), errorNumber)                           \
  X(renameat2, int(int olddir, const char* from, int newdir, const char* to, unsigned flags), -1) \
  X(unlinkat, int(int dir, const char* path, int flags), -1)                                      \
  X(mmap, void*(void* a, size_t n, int prot, int flags, int fd, off_t offset), MAP_FAILED)        \
  X(munmap, int(void* a, size_t n), -1)                                                           \
  X(pread, ssize_t(int fd, void* p, size_t n, off_t offset), -1)                                  \
  X(pthread_mutex_init, int(pthread_mutex_t * m, const pthread_mutexattr_t* a), errorNumber)      \
  X(pthread_mutex_trylock, int(pthread_mutex_t * m), errorNumber)                                 \
  X(pthread_mutex_clocklock, int(pthread_mutex_t * m, clockid_t clk, const timespec* deadline),   \
    errorNumber)                                                                                  \
  X(pthread_mutex_unlock, int(pthread_mutex_t * m), errorNumber)                                  \
  X(pthread_mutex_consistent, int(pthread_mutex_t * m), errorNumber)                              \
  /* Waitable timer. */                                                                           \
  X(timerfd_create, int(int clk, int flags), -1)                                                  \
  X(timerfd_settime, int(int fd, int flags, const itimerspec* now, itimerspec* old), -1)          \
  X(read, ssize_t(int fd, void* p, size_t n), -1)                                                 \
  X(poll, int(pollfd * fds, nfds_t n, int ms), -1)                                                \
  /* Console control handler. */                                                                  \
  X(pthread_sigmask, int(int how, const sigset_t* set, sigset_t* old), errorNumber)               \
  X(pthread_create, int(pthread_t * t, const pthread_attr_t* a, void* (*f)(void*), void* arg),    \
    errorNumber)                                                                                  \
  X(sigwait, int(const sigset_t* set, int* sig), errorNumber)                                     \
  X(sigaction, int(int sig, const struct sigaction* act, struct sigaction* old), -1)              \
  X(raise, int(int sig), -1)                                                                      \
  /* Files and the current directory (with open, close, fstat, write and renameat2 above). */     \
  X(unlink, int(const char* name), -1)                                                            \
  X(flock, int(int fd, int op), -1)                                                               \
  X(getcwd, char*(char* buf, size_t size), nullptr)                                               \
  /* The runner's process control (proc_posix.cpp), with the calls above. */                      \
  X(fsync, int(int fd), -1)                                                                       \
  X(getrandom, ssize_t(void* p, size_t n, unsigned flags), -1)                                    \
  X(pipe2, int(int* fds, int flags), -1)                                                          \
  X(fork, pid_t(), -1)                                                                            \
  /* In the child, between fork and exec, with prctl, sigaction, pthread_sigmask, write: */       \
  X(setsid, pid_t(), -1)                                                                          \
  X(sched_setscheduler, int(pid_t pid, int policy, const sched_param* p), -1)                     \
  X(dup2, int(int from, int to), -1)                                                              \
  X(fchdir, int(int fd), -1)                                                                      \
  X(execve, int(const char* path, char* const* argv, char* const* envp), -1)                      \
  /* Back in the runner. */                                                                       \
  X(waitpid, pid_t(pid_t pid, int* status, int options), -1)                                      \
  X(ioctl_TIOCGWINSZ, int(int fd, winsize* w), -1) /* ioctl(fd, TIOCGWINSZ, w) */                 \
  X(readlink, ssize_t(const char* path, char* buf, size_t n), -1)

// An entry: a pointer to a function of the call's type.
template <class F>
using Call = F*;

struct Syscalls {
#define TOVREL_ENTRY(name, type, failure) Call<type> name;
  TOVREL_POSIX_CALLS(TOVREL_ENTRY)
#undef TOVREL_ENTRY
};

extern Syscalls sys;
// The table as the shipped build fills it.
extern const Syscalls sysDefault;

// The layout of a named mutex's file: the header that a process checks before it uses the
// mutex (posix.cpp, mutexes), then the mutex. The same for every bitness up to the mutex.
// Bump mutexVersion with every change of this layout or of the meaning of a field, so that
// processes of two versions refuse each other's mutexes instead of misreading them, and give
// the new version's layout in MutexLayout below: the build checks it for each ABI.
inline constexpr std::uint32_t mutexVersion = 1;
struct MutexFile {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t size;  // sizeof(pthread_mutex_t)
  std::uint32_t abi;
  std::uint64_t nsDev, nsIno;  // the creator's PID namespace
  pthread_mutex_t m;
};

// The layout of a version of the mutex file on the ABI of this build: its size and the offsets
// of its fields. A version that is not listed has no layout, and does not build.
struct MutexLayout {
  std::size_t size, magic, version, mutexSize, abi, nsDev, nsIno, m;
};
constexpr MutexLayout MutexLayoutOf(std::uint32_t version) {
#if defined(__x86_64__) && defined(__LP64__)
  constexpr std::size_t mutex = 40;  // sizeof(pthread_mutex_t) of x86-64 Linux
#elif defined(__i386__)
  constexpr std::size_t mutex = 24;  // sizeof(pthread_mutex_t) of i386 Linux
#else
#error "the mutex file's layout is not known for this ABI: add its pthread_mutex_t size"
#endif
  if (version == 1) return {32 + mutex, 0, 4, 8, 12, 16, 24, 32};
  throw "the mutex file's layout of this version is not given";  // not a constant: no build
}
inline constexpr MutexLayout mutexLayout = MutexLayoutOf(mutexVersion);
static_assert(sizeof(MutexFile) == mutexLayout.size &&
                  offsetof(MutexFile, magic) == mutexLayout.magic &&
                  offsetof(MutexFile, version) == mutexLayout.version &&
                  offsetof(MutexFile, size) == mutexLayout.mutexSize &&
                  offsetof(MutexFile, abi) == mutexLayout.abi &&
                  offsetof(MutexFile, nsDev) == mutexLayout.nsDev &&
                  offsetof(MutexFile, nsIno) == mutexLayout.nsIno &&
                  offsetof(MutexFile, m) == mutexLayout.m,
              "the mutex file's layout changed: give it a new mutexVersion and its layout");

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
// The list words of a robust mutex. glibc links each robust mutex that a thread owns into a list
// that starts at a head in the thread's own descriptor (the head that it gave the kernel with
// set_robust_list); each word points to the next word of its neighbour on the list, or to the
// head. Its unlock takes the mutex off the list by writing through them, and the kernel follows
// them when the thread ends. x86-64 links both ways (next and previous); i386 only forwards.
constexpr std::size_t mutexNextAt = offsetof(pthread_mutex_t, __data.__list.__next);
inline const void* MutexListNext(const pthread_mutex_t& m) {
  return __atomic_load_n(&m.__data.__list.__next, __ATOMIC_RELAXED);
}
#if __PTHREAD_MUTEX_HAVE_PREV
constexpr std::size_t mutexPrevAt = offsetof(pthread_mutex_t, __data.__list.__prev);
inline const void* MutexListPrev(const pthread_mutex_t& m) {
  return __atomic_load_n(&m.__data.__list.__prev, __ATOMIC_RELAXED);
}
#endif
#endif

}  // namespace Os::Posix
