// The posix implementation of the platform layer, on Linux system calls.
//
// It gives the modules the behaviour that the Windows calls of win32.cpp give them, and says
// in a comment wherever Linux cannot match Windows exactly. Sections, in order:
//   system-call table, errors, storage, critical sections, process, standard handles,
//   timer resolution and clock, system time, handles and waits, named objects (session
//   directory, object lifetime, mappings, mutexes), waitable timer, console control handler,
//   files, command line and current directory.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "ctrl_handlers.h"
#include "os.h"
#include "posix_sys.h"
#include "printable.h"

#if defined(__SANITIZE_THREAD__)
#define TOVREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOVREL_TSAN 1
#endif
#endif
#ifdef TOVREL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace Os {

// ---- System-call table --------------------------------------------------------------------------
// The defaults are the system's own functions, found by the entries' names, except where a
// function of the same name here stands in between: for a fixed signature, a fixed command, or
// a checker's needs. Looked up from within this namespace, such a name hides the system's.
namespace Posix {
namespace Calls {
int prctl(int option, unsigned long arg) {
  return ::prctl(option, arg, 0UL, 0UL, 0UL);
}
int open(const char* name, int flags, mode_t mode) {
  return ::open(name, flags, mode);
}
int openat(int dir, const char* path, int flags, mode_t mode) {
  return ::openat(dir, path, flags, mode);
}
int fcntl_OFD(int fd, int cmd, struct flock* l) {
  return ::fcntl(fd, cmd, l);
}
int fcntl_GETFD(int fd) {
  return ::fcntl(fd, F_GETFD);
}
// ThreadSanitizer's run-time (GCC 12, clang 14) watches pthread_mutex_timedlock but not
// pthread_mutex_clocklock: in a build under it the call is announced as a try of the lock, so
// that a mutex owned through it is not taken for free by the checker.
int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clk, const timespec* deadline) {
#ifdef TOVREL_TSAN
  __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
  const int e = ::pthread_mutex_clocklock(m, clk, deadline);
  const bool owned = e == 0 || e == EOWNERDEAD;
  __tsan_mutex_post_lock(
      m, owned ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
  return e;
#else
  return ::pthread_mutex_clocklock(m, clk, deadline);
#endif
}
#ifdef TOVREL_TSAN
// ThreadSanitizer takes an unlock by a thread that does not own the mutex for a misuse, though
// the mutex refuses it (EPERM) and changes nothing. In a build under it such an unlock is
// refused here, by the owner that the mutex records, and never reaches the checker (with glibc;
// elsewhere the checker reports it).
int pthread_mutex_unlock(pthread_mutex_t* m) {
#if defined(__GLIBC__)
  if (MutexOwner(*m) != ::gettid()) return EPERM;
#endif
  return ::pthread_mutex_unlock(m);
}
#endif

constexpr Syscalls Defaults() {
  return {
#define TOVREL_DEFAULT(name, type, failure) .name = name,
      TOVREL_POSIX_CALLS(TOVREL_DEFAULT)
#undef TOVREL_DEFAULT
  };
}
}  // namespace Calls

const Syscalls sysDefault = Calls::Defaults();
Syscalls sys = sysDefault;
}  // namespace Posix

using Posix::sys;

namespace {

// ---- Errors -------------------------------------------------------------------------------------
thread_local CARD32 lastError = 0;

// The one place where a native error becomes the layer's last-error value.
void SetError(int e) {
  lastError = static_cast<CARD32>(e);
}

// Says on standard error, in one line, which object of the layer failed, in which system call
// and why, and sets the last error to e; returns -1. The modules' own texts, with the bare
// error code, follow it unchanged:
//   Os: object "/run/user/1000/Tovrel_Main_Buffer": posix_fallocate failed: No space left on
//   device (ENOSPC)
// An object without a name (the waitable timer) is named by its kind alone:
//   Os: waitable timer: timerfd_create failed: Too many open files (EMFILE)
int Explain(const char* what, const char* path, const char* call, int e) {
  const char* name = strerrorname_np(e);
  const char* meaning = strerrordesc_np(e);
  char s[PATH_MAX + NAME_MAX + 200];
  const int n = std::snprintf(
      s, sizeof s, "Os: %s%s%s%s: %s failed: %s (%s)\r\n", what, path != nullptr ? " \"" : "",
      path != nullptr ? path : "", path != nullptr ? "\"" : "", call,
      meaning != nullptr ? meaning : "unknown error", name != nullptr ? name : "?");
  if (n > 0) sys.write(STDERR_FILENO, s, std::min(static_cast<size_t>(n), sizeof s - 1));
  SetError(e);
  return -1;
}

// Runs an interruptible call again for as long as it fails with EINTR: the Windows calls that
// these stand for are not interrupted by signals.
template <class F>
auto Retry(F f) {
  for (;;) {
    auto r = f();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

}  // namespace

CARD32 GetLastError() {
  return lastError;
}

// ---- Storage ------------------------------------------------------------------------------------
void* Allocate(CARD32 n) {
  return n == 0 ? nullptr : std::malloc(n);
}

// ---- Critical sections --------------------------------------------------------------------------
// A recursive pthread mutex: re-entrant for its owner, like a critical section.
CARD32 CriticalSectionSize() {
  return sizeof(pthread_mutex_t);
}

void InitializeCriticalSection(void* cs) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(static_cast<pthread_mutex_t*>(cs), &a);
  pthread_mutexattr_destroy(&a);
}

void EnterCriticalSection(void* cs) {
  pthread_mutex_lock(static_cast<pthread_mutex_t*>(cs));
}

void LeaveCriticalSection(void* cs) {
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(cs));
}

// ---- Process ------------------------------------------------------------------------------------
// _exit, not exit: static destructors must not run while another thread still runs.
void ExitProcess(BYTE code) {
  ::_exit(code);
}

// A standard descriptor that is closed (a program started with ">&-", or by a service manager)
// would be taken by the next file the program opens, the log, and the console output would land
// in it. Each is opened on /dev/null first: the lowest free number is the one that is closed.
// A write to a pipe whose reader has gone, or past the file-size limit, raises SIGPIPE or
// SIGXFSZ, which would end the process at once; ignored, they make the write fail with EPIPE or
// EFBIG, as a failed write fails on Windows.
void StartProcess() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (sys.fcntl_GETFD(fd) == -1 && errno == EBADF) {
      const int n = Retry([] { return sys.open("/dev/null", O_RDWR, 0); });
      if (n >= 0 && n != fd) sys.close(n);  // only when fd was opened meanwhile
    }
  }
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sys.sigaction(SIGPIPE, &sa, nullptr);
  sys.sigaction(SIGXFSZ, &sa, nullptr);
}

// ---- Standard handles ---------------------------------------------------------------------------
const File InvalidFile = -1;

File StdIn() {
  return STDIN_FILENO;
}
File StdOut() {
  return STDOUT_FILENO;
}
File StdErr() {
  return STDERR_FILENO;
}

// A write to a regular file that fails after part of the bytes went in (the file-size limit
// or the device filled up in the middle) takes them out again: a line of the log is written
// whole or not at all.
namespace {
void TakeBack(int fd, CARD32 written) {
  struct stat st {};
  if (written == 0 || sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t end = sys.lseek(fd, 0, SEEK_CUR);
  if (end >= static_cast<off_t>(written)) sys.ftruncate(fd, end - written);
}
}  // namespace

bool WriteFile(File f, const void* p, CARD32 n) {
  const char* c = static_cast<const char*>(p);
  CARD32 written = 0;
  while (n > 0) {
    const ssize_t w = Retry([&] { return sys.write(static_cast<int>(f), c, n); });
    // A descriptor that another program made non-blocking (a shared console pipe) would
    // block: wait until it takes more, as the Windows call blocks.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{static_cast<int>(f), POLLOUT, 0};
      if (Retry([&] { return sys.poll(&p, 1, -1); }) >= 0) continue;
    }
    // A write that takes nothing would take nothing again: an error, not a loop for ever.
    if (w <= 0) {
      const int e = w < 0 ? errno : EIO;
      TakeBack(static_cast<int>(f), written);
      SetError(e);
      return false;
    }
    c += w;
    n -= static_cast<CARD32>(w);
    written += static_cast<CARD32>(w);
  }
  return true;
}

// ---- Timer resolution and clock -----------------------------------------------------------------
// Linux has no process-wide timer resolution. What stands for it is the timer slack of the
// thread that asks (the main thread): the kernel may defer that thread's sleeps and polls by up
// to the slack, 50 us by default. timeBeginPeriod sets it to the finest value, 1 ns, and
// timeEndPeriod puts the saved value back. The slack belongs to one thread and only that thread
// may change it, so a timeEndPeriod on another thread (a shutdown run by a console signal) only
// counts the request as given back: the asking thread ends with the process a moment later.
namespace {
std::atomic<int> periods{0};
unsigned long savedSlack = 0;
pid_t slackTid = 0;

pid_t ThisThread() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}
}  // namespace

CARD32 timeBeginPeriod(CARD32 ms) {
  if (ms == 0) return timerrNoCanDo;
  if (periods.load() == 0) {
    const int old = sys.prctl(PR_GET_TIMERSLACK, 0);
    if (old < 0 || sys.prctl(PR_SET_TIMERSLACK, 1) != 0) {
      SetError(errno);
      return timerrNoCanDo;
    }
    savedSlack = static_cast<unsigned long>(old);
    slackTid = ThisThread();
  }
  periods.fetch_add(1);
  return timerrNoError;
}

CARD32 timeEndPeriod(CARD32 ms) {
  if (ms == 0 || periods.load() == 0) return timerrNoCanDo;
  if (periods.fetch_sub(1) == 1 && ThisThread() == slackTid) {
    if (sys.prctl(PR_SET_TIMERSLACK, savedSlack) != 0) {
      SetError(errno);
      return timerrNoCanDo;
    }
  }
  return timerrNoError;
}

// CLOCK_MONOTONIC counts from the start of the system and never goes backwards.
CARD32 timeGetTime() {
  timespec ts{};
  sys.clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<CARD32>(ms);
}

// ---- System time --------------------------------------------------------------------------------
void GetSystemTime(SYSTEMTIME& t) {
  timespec ts{};
  sys.clock_gettime(CLOCK_REALTIME, &ts);
  tm u{};
  const time_t s = ts.tv_sec;
  gmtime_r(&s, &u);
  t.wYear = static_cast<CARD16>(u.tm_year + 1900);
  t.wMonth = static_cast<CARD16>(u.tm_mon + 1);
  t.wDayOfWeek = static_cast<CARD16>(u.tm_wday);
  t.wDay = static_cast<CARD16>(u.tm_mday);
  t.wHour = static_cast<CARD16>(u.tm_hour);
  t.wMinute = static_cast<CARD16>(u.tm_min);
  t.wSecond = static_cast<CARD16>(u.tm_sec);
  t.wMilliseconds = static_cast<CARD16>(ts.tv_nsec / 1000000);
}

// ---- Handles and waits --------------------------------------------------------------------------
// Every handle of the layer points to a record that begins with its kind, so that one wait
// serves every kind of object, as on Windows.
namespace {
// A mapping is no waitable object: a wait on it fails, as on Windows.
enum class Kind : CARD32 { mapping = 0x4D617070, mutex = 0x4D757478, timer = 0x54696D72 };
struct HandleRec {
  Kind kind;
};
// The timer's wait stays out of line: inlined, its registers would be saved and restored on
// every wait for a mutex, which the block path makes twice a millisecond.
CARD32 WaitMutex(HandleRec* h, CARD32 ms);                    // named objects section
[[gnu::noinline]] CARD32 WaitTimer(HandleRec* h, CARD32 ms);  // waitable timer section
}  // namespace

CARD32 WaitForSingleObject(Handle h, CARD32 ms) {
  HandleRec* r = static_cast<HandleRec*>(h);
  if (r != nullptr) {
    switch (r->kind) {
      case Kind::mutex:
        return WaitMutex(r, ms);
      case Kind::timer:
        return WaitTimer(r, ms);
      case Kind::mapping:
        break;
    }
  }
  SetError(EBADF);
  return waitFailed;
}

// ---- Named objects ------------------------------------------------------------------------------

// Windows keeps a named object in the kernel and deletes it when its last handle is gone. Here
// "Local\Name" is the file Name in the session directory, and its lifetime is carried by two OFD
// locks (fcntl F_OFD_SETLK / F_OFD_SETLKW) on that file. The kernel drops them when their
// process dies, SIGKILL included; unlike classic fcntl locks they survive the closing of another
// descriptor of the file and tell two opens in one process apart. Only OFD locks are used (flock
// and OFD locks ignore each other).
//   byte 0, the creation guard: taken exclusive around one create-or-open, and only then;
//   byte 1, the liveness lock: every holder keeps it shared for the rest of its life.
// Creating or opening an object:
//   1. open the name (O_CREAT, O_NOFOLLOW, mode 0600) and check the file: regular, ours, no
//      group or other bits;
//   2. take the guard, waiting while another process creates or opens the object (tried in
//      pauses of up to 10 ms; after a second the holder is named on standard error);
//   3. check that the name still leads to this file, with one link; if a creator renamed a
//      fresh file over it meanwhile, close it and start again;
//   4. try the liveness byte exclusive, without waiting.
//      Got it: no live process holds the object, so it is new. Remove the temporary files of
//        creators that have ended (SweepTemporaries). Build a fresh file under a temporary name
//        of this process beside it, take its liveness byte shared at once, reserve its pages
//        (posix_fallocate), initialise it and rename it over the name, still under the old
//        file's guard; the old file is then closed, which gives its guard back. Report
//        "created" (0).
//      Did not: the object lives. Take its liveness byte shared, give the guard back and
//        report "opened" (183).
// So only a process that holds the guard and has seen that nobody lives on a file may replace
// it, and nobody ever truncates or re-initialises a file in place: a process that still maps
// it would fault. Object descriptors are close-on-exec, so no child keeps an object alive, and
// never closed, so a process holds its objects until it ends. The file of an object whose last
// holder has ended stays on disk; to every later process it is a new object.
//
// Where this differs from Windows (the README lists the same):
//   - the namespace belongs to the user, not to a logon session;
//   - mappings and mutexes share one directory: a mapping opened on a mutex's name opens the
//     mutex's file as plain bytes (Windows fails with ERROR_INVALID_HANDLE), while a mutex
//     opened on a mapping's name fails with EPROTO;
//   - a mutex cannot be shared with a process of another bitness or PID namespace (EPROTO).
namespace {

// -- Session directory
// $XDG_RUNTIME_DIR when it is set to an absolute path (the per-user runtime directory: the
// user's own, mode 0700, on tmpfs). Without it (cron, a service, "sudo -u", some remote shells)
// /run/user/<uid> when it exists and is a safe directory of the user's own, so that such a
// process meets the user's terminal programs; else /dev/shm/tovrel-<uid>, made here. Keyed on
// the user, so that a sender and a receiver in two terminals of one user meet.
// /run/user/<uid> may appear while a program runs (at the user's first login): a program
// started before then keeps its objects in /dev/shm/tovrel-<uid>. So that one started after
// still meets it, an object that lives there (some process holds it) is met there, both without
// $XDG_RUNTIME_DIR and with it naming /run/user/<uid>; only new objects go to /run/user/<uid>.
// "Naming" is by directory, not by spelling: "/run/user/<uid>/", "/var/run/user/<uid>" (where
// /var/run leads to /run) or a path through any other link to a parent all name it. A variable
// that is itself a link (no trailing slash) is taken as written, and refused as a link.

// The text of a refusal that names a value (a uid, a mode, a size, a process), held by the
// caller.
struct Reason {
  char text[160];
  [[gnu::format(printf, 2, 3)]] const char* Say(const char* format, ...) {
    va_list a;
    va_start(a, format);
    std::vsnprintf(text, sizeof text, format, a);
    va_end(a);
    return text;
  }
};

// Explains on standard error why the session directory ("session directory") or an object file
// in it ("object") is refused and fails with err; nothing is created, opened or changed through
// a refused file.
int Refuse(const char* what, const char* path, const char* why, int err = EACCES) {
  char s[PATH_MAX + NAME_MAX + 200];
  const int n = std::snprintf(s, sizeof s, "Os: %s \"%s\" refused: %s\r\n", what, path, why);
  if (n > 0) sys.write(STDERR_FILENO, s, std::min(static_cast<size_t>(n), sizeof s - 1));
  SetError(err);
  return -1;
}
int RefuseDir(const char* dir, const char* why) {
  return Refuse("session directory", dir, why);
}
int DirFailed(const char* dir, const char* call, int e) {
  return Explain("session directory", dir, call, e);
}

// Why a directory or a file is not uid's own, shut to others (null when it is): it must belong
// to uid and have none of the permission bits in shut (077: group and others may not open it,
// 022: they may not write to it).
const char* NotPrivate(const struct stat& s, uid_t uid, mode_t shut, Reason& why) {
  if (s.st_uid != uid)
    return why.Say("it belongs to uid %u, not to uid %u", static_cast<unsigned>(s.st_uid),
                   static_cast<unsigned>(uid));
  if ((s.st_mode & shut) != 0)
    return why.Say("its mode %04o lets group or others %s",
                   static_cast<unsigned>(s.st_mode & 07777),
                   (shut & 044) != 0 ? "in" : "write to it");
  return nullptr;
}

// The descriptor of the directory at path, after checking that objects are safe in it: a
// directory, not a symbolic link, owned by uid, with no group or other permission bits. One
// that only lacks some of its owner's bits (made under a umask such as 0177) gets mode 0700:
// the layer sets the modes it relies on itself. -1 with the last error set and a line on
// standard error otherwise.
int CheckedDir(const char* path, uid_t uid) {
  struct stat l {};
  if (sys.fstatat(AT_FDCWD, path, &l, AT_SYMLINK_NOFOLLOW) != 0)
    return DirFailed(path, "lstat", errno);
  if (S_ISLNK(l.st_mode)) return RefuseDir(path, "it is a symbolic link");
  if (!S_ISDIR(l.st_mode)) return RefuseDir(path, "it is not a directory");
  // Owner and mode are checked before the open too, so that another user's directory is never
  // opened (and its refusal says why, rather than failing the open with EACCES).
  Reason why;
  if (const char* bad = NotPrivate(l, uid, 077, why); bad != nullptr) return RefuseDir(path, bad);
  // Checked as a real directory of the user's own: neither another user nor a link is
  // changed here.
  if ((l.st_mode & 0700) != 0700 && sys.chmod(path, 0700) != 0)
    return DirFailed(path, "chmod", errno);
  const int d = Retry([&] {
    return sys.openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  });
  if (d < 0) return DirFailed(path, "open", errno);
  // The checks are made again on the open directory, so that what is checked is what is used.
  struct stat s {};
  if (sys.fstat(d, &s) != 0) {
    const int e = errno;
    sys.close(d);
    return DirFailed(path, "fstat", e);
  }
  const char* bad = s.st_dev != l.st_dev || s.st_ino != l.st_ino
                        ? "it was replaced while it was checked"
                        : NotPrivate(s, uid, 077, why);
  if (bad != nullptr) {
    sys.close(d);
    return RefuseDir(path, bad);
  }
  return d;
}

bool LivesIn(const char* dir, const CHAR* file, uid_t uid);  // objects section

// Whether the paths a and b name one directory (the same device and inode), whatever their
// spelling: links to a parent, "." and "..", doubled and trailing slashes. A last component that
// is a link is not followed (lstat), so a link is never the same as the directory it leads to.
bool SameDir(const char* a, const char* b) {
  struct stat sa {
  }, sb{};
  return sys.fstatat(AT_FDCWD, a, &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
         sys.fstatat(AT_FDCWD, b, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The descriptor of the session directory for the object file file (CheckedDir); path
// receives the directory's path.
int OpenSessionDir(char (&path)[PATH_MAX], const CHAR* file) {
  const uid_t uid = ::geteuid();
  char run[PATH_MAX], fallback[PATH_MAX];
  std::snprintf(run, sizeof run, "/run/user/%u", static_cast<unsigned>(uid));
  std::snprintf(fallback, sizeof fallback, "/dev/shm/tovrel-%u", static_cast<unsigned>(uid));
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  const bool named = x != nullptr && x[0] == '/';
  if (named && !SameDir(x, run)) {
    if (std::strlen(x) >= sizeof path) {
      std::snprintf(path, sizeof path, "%.*s...", 64, x);
      return Refuse("session directory", path, "$XDG_RUNTIME_DIR is too long", ENAMETOOLONG);
    }
    std::strcpy(path, x);
    return CheckedDir(path, uid);
  }
  // The user's runtime directory, when it is there and safe; without $XDG_RUNTIME_DIR a
  // missing or unsafe one is passed over without a word, as if there were none.
  struct stat r {};
  const bool usable = named || (sys.fstatat(AT_FDCWD, run, &r, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(r.st_mode) && r.st_uid == uid && (r.st_mode & 077) == 0);
  if (usable && !LivesIn(fallback, file, uid)) {
    std::strcpy(path, run);
    return CheckedDir(path, uid);
  }
  std::strcpy(path, fallback);
  if (sys.mkdir(path, 0700) != 0 && errno != EEXIST) return DirFailed(path, "mkdir", errno);
  return CheckedDir(path, uid);
}

// The file name of object "Local\Name", or of "Name" (Windows puts such names into the session
// namespace too). Name must be a plain file name of 1 to NAME_MAX characters that holds no
// "/", "\" or ".." and does not begin with "." (the layer's temporary files do). Null with the
// last error set otherwise; "Global\..." names fail this way, for there is no namespace
// beyond the session here.
const CHAR* FileName(const CHAR* name) {
  static constexpr CHAR local[] = "Local\\";
  if (name == nullptr) {
    SetError(EINVAL);
    return nullptr;
  }
  if (std::strncmp(name, local, sizeof local - 1) == 0) name += sizeof local - 1;
  const size_t n = strnlen(name, NAME_MAX + 1);
  if (n > NAME_MAX) {
    char cut[80];
    std::snprintf(cut, sizeof cut, "%.*s...", 64, name);
    Refuse("object name", cut, "it is longer than 255 characters", ENAMETOOLONG);
    return nullptr;
  }
  if (n == 0 || name[0] == '.' || std::strpbrk(name, "/\\") != nullptr ||
      std::strstr(name, "..") != nullptr) {
    Refuse("object name", name, "it is empty, begins with \".\" or holds \"/\", \"\\\" or \"..\"",
           EINVAL);
    return nullptr;
  }
  return name;
}

// -- Object lifetime (the scheme above)
constexpr off_t guardByte = 0;
constexpr off_t liveByte = 1;
// How often a create-or-open starts again because the name was replaced under it.
constexpr int maxAttempts = 100;

// One byte of an OFD lock: type F_WRLCK, F_RDLCK or F_UNLCK; wait: block until it is granted.
int Lock(int fd, off_t byte, short type, bool wait) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  l.l_pid = 0;  // must be 0 for OFD locks
  return Retry([&] { return sys.fcntl_OFD(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l); });
}

// Why a file is not one of the user's own to use (null when it is): it must be a regular file
// of the effective uid with none of the permission bits in shut (NotPrivate) and no other name.
const char* NotOwnFile(const struct stat& s, mode_t shut, Reason& why) {
  if (S_ISLNK(s.st_mode)) return "it is a symbolic link";
  if (S_ISDIR(s.st_mode)) return "it is a directory";
  if (!S_ISREG(s.st_mode)) return "it is not a regular file";
  if (const char* bad = NotPrivate(s, ::geteuid(), shut, why); bad != nullptr) return bad;
  if (s.st_nlink > 1) return why.Say("it has %u names", static_cast<unsigned>(s.st_nlink));
  return nullptr;
}

// Why a file cannot be an object (null when it can): nobody else may open it.
const char* NotOurs(const struct stat& s, Reason& why) {
  return NotOwnFile(s, 077, why);
}

// Whether a live object file of the name is in the directory dir: a regular file of uid's own
// in a private directory of uid's, whose liveness byte some process holds. Only looked at: no
// lock is taken and nothing is made or changed; anything else reads as no live object.
bool LivesIn(const char* dir, const CHAR* file, uid_t uid) {
  const int d = Retry([&] {
    return sys.openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  });
  if (d < 0) return false;
  struct stat s {};
  Reason why;
  int fd = -1;
  if (sys.fstat(d, &s) == 0 && NotPrivate(s, uid, 077, why) == nullptr)
    fd = Retry([&] {
      return sys.openat(d, file, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    });
  sys.close(d);
  if (fd < 0) return false;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = liveByte;
  l.l_len = 1;
  const bool live = sys.fstat(fd, &s) == 0 && NotOurs(s, why) == nullptr &&
                    sys.fcntl_OFD(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  sys.close(fd);
  return live;
}

// The error code of a refused object file: ELOOP for a link and EISDIR for a directory, as the
// open itself would fail on them, EACCES for anything else.
int RefusalCode(const struct stat& s) {
  return S_ISLNK(s.st_mode) ? ELOOP : S_ISDIR(s.st_mode) ? EISDIR : EACCES;
}

std::atomic<CARD32> tmpCount{0};
constexpr char tmpPrefix[] = ".tovrel-";

// What a create-or-open has done so far, undone in reverse order when it ends; a step that
// succeeds for good takes its descriptor out with Keep. path is the object file's path, for
// the line on standard error that explains a failure.
struct Undo {
  int dir = -1;       // the session directory
  int fd = -1;        // the file under the name, holding the guard once it is taken
  int fresh = -1;     // the fresh file of a new object
  CHAR tmp[48] = "";  // the fresh file's temporary name, while it has one: made by this process
  const char* path = "";

  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (tmp[0] != '\0') sys.unlinkat(dir, tmp, 0);
    if (fresh >= 0) sys.close(fresh);
    if (fd >= 0) sys.close(fd);  // gives back the guard and the liveness byte, if held
    if (dir >= 0) sys.close(dir);
  }
  // A failed call: the line on standard error, the last error, -1.
  int Fail(const char* call, int e) { return Explain("object", path, call, e); }
  static int Keep(int& d) {
    const int k = d;
    d = -1;
    return k;
  }
};

// Removes the temporary files of creators that have ended: killed while they built a new object
// (SIGKILL, or a console signal whose halt ends the process at once), they left a file of a
// reserved size under a name that nobody else uses. Called under the creation guard of the
// object being created. A temporary file is "<prefix><pid>-<n>"; its creator takes the file's
// liveness byte shared right after making it, and no other process ever locks it. So a file is
// removed only when its liveness byte is free and no process <pid> exists: the creator has
// ended (a pid in use again keeps the file until that process too has ended). Only regular
// files of the user's own with one name are touched. Best effort: a failure leaves the file.
void SweepTemporaries(int dir) {
  const int d = Retry([&] { return sys.openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (d < 0) return;
  DIR* list = sys.fdopendir(d);
  if (list == nullptr) {
    sys.close(d);
    return;
  }
  const pid_t self = ::getpid();
  while (const dirent* e = sys.readdir(list)) {
    if (std::strncmp(e->d_name, tmpPrefix, sizeof tmpPrefix - 1) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name + sizeof tmpPrefix - 1, &end, 10);
    if (pid <= 0 || pid == self || end == nullptr || *end != '-') continue;
    if (sys.kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // it lives
    struct stat l {};
    if (sys.fstatat(dir, e->d_name, &l, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(l.st_mode)) continue;
    const int t = Retry([&] {
      return sys.openat(dir, e->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    });
    if (t < 0) continue;
    struct stat st {
    }, now{};
    Reason why;
    if (sys.fstat(t, &st) == 0 && NotOurs(st, why) == nullptr &&
        Lock(t, liveByte, F_WRLCK, false) == 0 &&
        sys.fstatat(dir, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      sys.unlinkat(dir, e->d_name, 0);
    sys.close(t);
  }
  sys.closedir(list);
}

// Builds a new object in a fresh file and renames it over the name file. On entry u.fd is the
// file under the name and holds both its guard and its liveness byte exclusive. Returns the
// fresh file's descriptor, holding its liveness byte shared, with its status in st; -1 with
// the last error set on failure.
int Fresh(Undo& u, const CHAR* file, off_t size, int (*init)(int fd, const char*& call),
          struct stat& st) {
  SweepTemporaries(u.dir);
  const pid_t pid = ::getpid();
  for (int attempt = 0; u.fresh < 0; ++attempt) {
    // Temporary names are this process's own; one taken so often is somebody's trap. A name
    // that is taken is not this process's: it is never removed.
    if (attempt == maxAttempts) {
      u.tmp[0] = '\0';
      Refuse("object", u.path, "every temporary name of this process is taken", EEXIST);
      return -1;
    }
    std::snprintf(u.tmp, sizeof u.tmp, "%s%d-%u", tmpPrefix, static_cast<int>(pid),
                  static_cast<unsigned>(tmpCount.fetch_add(1)));
    u.fresh = Retry([&] {
      return sys.openat(u.dir, u.tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (u.fresh < 0) {
      const int e = errno;
      u.tmp[0] = '\0';
      if (e != EEXIST) return u.Fail("open of a fresh file", e);
    }
  }
  // Liveness of the fresh file, shared, at once: from now on a sweep of another process leaves
  // it alone, and from the rename on it is an object with one holder.
  if (Lock(u.fresh, liveByte, F_RDLCK, false) != 0) return u.Fail("fcntl(F_OFD_SETLK)", errno);
  if (sys.fchmod(u.fresh, 0600) != 0) return u.Fail("fchmod", errno);  // whatever the umask
  // Reserve every page now. On tmpfs, a file that is only made longer reserves nothing, and a
  // full file system would later raise SIGBUS in whoever touches a page instead of failing here.
  // It reports its error as its result, EINTR included (a large reservation may be interrupted).
  int e;
  while ((e = sys.posix_fallocate(u.fresh, 0, size)) == EINTR) {
  }
  if (e != 0) return u.Fail("posix_fallocate", e);
  if (init != nullptr) {
    const char* call = "";
    if (const int e = init(u.fresh, call); e != 0) return u.Fail(call, e);
  }
  if (sys.renameat2(u.dir, u.tmp, u.dir, file, 0) != 0) return u.Fail("rename", errno);
  u.tmp[0] = '\0';
  if (sys.fstat(u.fresh, &st) != 0) return u.Fail("fstat", errno);
  // The old file is no object any more. Undo closes it, which gives back its guard: whoever
  // waits for it finds the name replaced and starts again on the fresh file.
  return Undo::Keep(u.fresh);
}

// A file of the user's own under an object's name that only lacks some of its owner's bits
// (left by a process that made it under a umask such as 0277 and ended before it became an
// object) gets mode 0600, so that it can be opened and replaced. Nothing else is changed.
void RepairMode(int dir, const CHAR* file) {
  struct stat l {};
  Reason why;
  if (sys.fstatat(dir, file, &l, AT_SYMLINK_NOFOLLOW) == 0 && NotOurs(l, why) == nullptr &&
      (l.st_mode & 0600) != 0600)
    sys.fchmodat(dir, file, 0600, AT_SYMLINK_NOFOLLOW);
}

bool ReadProcFile(const char* path, char* s, size_t n);  // files section

// "process 1234 (TovrelRcv, uid 1000)", from the process's entry in /proc, for a line that says
// who holds or owns an object; "process 1234" when /proc does not tell (the process has ended
// meanwhile, or lives in another PID namespace). Another user may name a process with escape
// sequences that would clear the screen or hide what follows: the name is shown Printable.
const char* NameProcess(pid_t pid, Reason& who) {
  char p[64], comm[32] = "";
  std::snprintf(p, sizeof p, "/proc/%d/comm", static_cast<int>(pid));
  ReadProcFile(p, comm, sizeof comm);
  comm[std::strcspn(comm, "\n")] = '\0';
  struct stat ps {};
  std::snprintf(p, sizeof p, "/proc/%d", static_cast<int>(pid));
  if (comm[0] == '\0' || sys.fstatat(AT_FDCWD, p, &ps, 0) != 0)
    return who.Say("process %d", static_cast<int>(pid));
  return who.Say("process %d (%s, uid %u)", static_cast<int>(pid), Printable(comm).c_str(),
                 static_cast<unsigned>(ps.st_uid));
}

// The process that holds the creation guard of the object file st, found in the "lock:" lines
// that /proc/<pid>/fdinfo shows for each open file of the user's own processes (the kernel's
// list of locks shows no process for an OFD lock); 0 when none is found.
pid_t GuardHolder(const struct stat& st) {
  const int d =
      Retry([&] { return sys.openat(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (d < 0) return 0;
  DIR* procs = sys.fdopendir(d);
  if (procs == nullptr) {
    sys.close(d);
    return 0;
  }
  pid_t found = 0;
  std::vector<char> info(4096);
  while (const dirent* p = found == 0 ? sys.readdir(procs) : nullptr) {
    char* end = nullptr;
    const long pid = std::strtol(p->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/fdinfo", pid);
    const int f =
        Retry([&] { return sys.openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (f < 0) continue;  // another user's, or gone
    DIR* fds = sys.fdopendir(f);
    if (fds == nullptr) {
      sys.close(f);
      continue;
    }
    while (const dirent* e = found == 0 ? sys.readdir(fds) : nullptr) {
      if (e->d_name[0] == '.') continue;
      std::snprintf(path, sizeof path, "/proc/%ld/fdinfo/%.16s", pid, e->d_name);
      if (!ReadProcFile(path, info.data(), info.size())) continue;
      // "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:1234 0 1": a write lock over byte 0, the
      // guard (a creator holds the liveness byte next to it too).
      for (const char* l = std::strstr(info.data(), "OFDLCK"); l != nullptr && found == 0;
           l = std::strstr(l + 1, "OFDLCK")) {
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0, from = 1, to = 1;
        if (std::sscanf(l, "OFDLCK %*s WRITE %*d %x:%x:%llu %llu %llu", &maj, &min, &ino, &from,
                        &to) == 5 &&
            maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino &&
            from <= static_cast<unsigned long long>(guardByte) &&
            to >= static_cast<unsigned long long>(guardByte))
          found = static_cast<pid_t>(pid);
      }
    }
    sys.closedir(fds);
  }
  sys.closedir(procs);
  return found;
}

// Takes the creation guard of fd, the object file at path with status st. Whoever holds it
// creates or opens the object, which takes a moment; one that holds it for longer (a process
// stopped in the middle, say) is named on standard error after a second, once, and waited for
// all the same, in pauses of up to 10 ms. 0, or -1 with errno set.
int TakeGuard(int fd, const char* path, const struct stat& st) {
  int waited = 0;  // ms, roughly
  for (int pause = 1;; pause = std::min(pause * 2, 10)) {
    if (Lock(fd, guardByte, F_WRLCK, false) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES) return -1;
    if (waited < 1000 && waited + pause >= 1000) {
      const pid_t holder = GuardHolder(st);
      Reason who;
      char s[PATH_MAX + NAME_MAX + 300];
      const int n = std::snprintf(
          s, sizeof s, "Os: object \"%s\": waiting for %s, which creates or opens it\r\n", path,
          holder == 0 ? "another process" : NameProcess(holder, who));
      if (n > 0) sys.write(STDERR_FILENO, s, std::min(static_cast<size_t>(n), sizeof s - 1));
    }
    waited += pause;
    sys.poll(nullptr, 0, pause);
  }
}

// Creates or opens the object file of name. A new object is a fresh file of size bytes, all
// zero, which init (when given; it returns 0 or an error number) prepares before anybody can
// open it. Returns the object's descriptor, which holds the liveness byte shared, with created
// and the file's status st set; -1 with the last error set on failure, leaving nothing behind
// but possibly an empty file under the name, which is no live object. path receives the
// object file's path, for messages.
int CreateOrOpen(const CHAR* name, off_t size, int (*init)(int fd, const char*& call),
                 bool& created, struct stat& st, char (&path)[PATH_MAX + NAME_MAX + 2]) {
  const CHAR* file = FileName(name);
  if (file == nullptr) return -1;
  Undo u;
  char dir[PATH_MAX];
  u.dir = OpenSessionDir(dir, file);
  if (u.dir < 0) return -1;
  std::snprintf(path, sizeof path, "%s/%s", dir, file);
  u.path = path;
  Reason why;
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    if (u.fd >= 0) sys.close(Undo::Keep(u.fd));
    // Something other than a regular file under the name is refused before it is opened, so
    // that no FIFO or device is ever opened through it; the checks after the open decide.
    struct stat l {};
    if (sys.fstatat(u.dir, file, &l, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(l.st_mode))
      return Refuse("object", path, NotOurs(l, why), RefusalCode(l));
    u.fd = Retry([&] {
      return sys.openat(u.dir, file, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    });
    if (u.fd < 0 && errno == EACCES) {
      RepairMode(u.dir, file);
      u.fd = Retry([&] {
        return sys.openat(u.dir, file, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
      });
    }
    if (u.fd < 0 && errno == ELOOP) return Refuse("object", path, "it is a symbolic link", ELOOP);
    if (u.fd < 0 && errno == EISDIR) return Refuse("object", path, "it is a directory", EISDIR);
    if (u.fd < 0) return u.Fail("open", errno);
    if (sys.fstat(u.fd, &st) != 0) return u.Fail("fstat", errno);
    if (const char* bad = NotOurs(st, why); bad != nullptr)
      return Refuse("object", path, bad, RefusalCode(st));
    // A file made just now under a umask that took owner bits away: its mode is set here, so
    // that a process that ends before the object is built leaves nothing unusable behind.
    if ((st.st_mode & 0600) != 0600 && sys.fchmod(u.fd, 0600) != 0) return u.Fail("fchmod", errno);
    // The creation guard: wait while another process creates or opens this object.
    if (TakeGuard(u.fd, path, st) != 0) return u.Fail("fcntl(F_OFD_SETLK)", errno);
    // The name must still lead to this file: a creator may have renamed a fresh file over it
    // while we waited. Then the file we hold is no object any more: start again.
    struct stat n {};
    if (sys.fstatat(u.dir, file, &n, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return u.Fail("lstat", errno);
    }
    if (sys.fstat(u.fd, &st) != 0) return u.Fail("fstat", errno);
    if (n.st_dev != st.st_dev || n.st_ino != st.st_ino || st.st_nlink == 0) continue;
    // Linked elsewhere too, meanwhile: not ours alone.
    if (const char* bad = NotOurs(st, why); bad != nullptr) return Refuse("object", path, bad);
    // The liveness byte, tried exclusive without waiting: every holder keeps it shared, so
    // getting it means that no live process holds the object.
    if (Lock(u.fd, liveByte, F_WRLCK, false) == 0) {
      created = true;
      return Fresh(u, file, size, init, st);
    }
    if (errno != EAGAIN && errno != EACCES) return u.Fail("fcntl(F_OFD_SETLK)", errno);
    // The object lives. Hold it for the rest of our life (nobody holds the byte exclusive
    // except under the guard, which is ours), then give the guard back.
    if (Lock(u.fd, liveByte, F_RDLCK, true) != 0) return u.Fail("fcntl(F_OFD_SETLKW)", errno);
    if (Lock(u.fd, guardByte, F_UNLCK, false) != 0) return u.Fail("fcntl(F_OFD_SETLK)", errno);
    created = false;
    return Undo::Keep(u.fd);
  }
  Refuse("object", path, "it was replaced again and again while it was opened", EAGAIN);
  return -1;
}

// -- Mappings
// The file holds exactly the bytes of the mapping, from offset 0, with no header, so that an
// outside tool can read it.
struct MappingRec {
  HandleRec h;
  int fd;
  CARD32 size;  // the size its creator gave
  CHAR* path;   // the object file's path, for messages
};

}  // namespace

Handle CreateFileMappingA(const CHAR* name, CARD32 size) {
  // Windows needs a size for a mapping backed by the paging file too.
  if (size == 0) {
    SetError(EINVAL);
    return nullptr;
  }
  bool created = false;
  struct stat st {};
  char path[PATH_MAX + NAME_MAX + 2];
  const int fd = CreateOrOpen(name, size, nullptr, created, st, path);
  if (fd < 0) return nullptr;
  // An opened mapping keeps the size its creator gave, whatever the caller asks for now, as on
  // Windows: an object file never changes its size.
  const CARD32 n = created ? size : static_cast<CARD32>(std::min<off_t>(st.st_size, 0xFFFFFFFF));
  // The path is only for messages: none when memory is short.
  MappingRec* r = new (std::nothrow) MappingRec{{Kind::mapping}, fd, n, strdup(path)};
  if (r == nullptr) {
    sys.close(fd);  // gives the object back
    SetError(ENOMEM);
    return nullptr;
  }
  SetError(created ? 0 : errAlreadyExists);
  return r;
}

void* MapViewOfFile(Handle mapping, CARD32 size) {
  HandleRec* h = static_cast<HandleRec*>(mapping);
  if (h == nullptr || h->kind != Kind::mapping) {
    SetError(EBADF);
    return nullptr;
  }
  const MappingRec* r = reinterpret_cast<MappingRec*>(h);
  if (size == 0) size = r->size;
  // A view beyond the end of the object would raise SIGBUS where it is touched; Windows refuses
  // it at once, and so does this. The file is measured again: another process of the user may
  // have cut it since it was opened (one that cuts it after this check still can, which on
  // Windows no process can do; objects of one user trust each other).
  const char* path = r->path != nullptr ? r->path : "?";
  struct stat st {};
  if (sys.fstat(r->fd, &st) != 0) {
    Explain("object", path, "fstat", errno);
    return nullptr;
  }
  if (size > r->size || st.st_size < static_cast<off_t>(size)) {
    Reason why;
    Refuse("object", path,
           why.Say("it holds %lld bytes, fewer than a view of %u",
                   static_cast<long long>(std::min<off_t>(st.st_size, r->size)), size),
           EOVERFLOW);
    return nullptr;
  }
  void* a = sys.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, 0);
  if (a == MAP_FAILED) {
    Explain("object", path, "mmap", errno);
    return nullptr;
  }
  return a;
}

namespace {

// -- Mutexes
// A robust, process-shared, recursive pthread mutex in a small file of its own, behind a header
// that a process checks before it uses the mutex: the futex word holds thread ids of the
// creator's PID namespace, and a 32-bit and a 64-bit process lay the mutex out differently.
// mutexVersion (posix_sys.h) names the layout of the file.
constexpr CARD32 mutexMagic = 0x786D7654;  // "Tvmx"
using Posix::mutexVersion;
constexpr CARD32 abiTag = static_cast<CARD32>(sizeof(void*) * 8) |
                          (std::endian::native == std::endian::little ? 0x4C00 : 0x4200);
using Posix::MutexFile;

// One per mutex file and process, shared by every handle of the mutex in the process: the
// pthread mutex is mapped only once per process (its robust list links it by address). Which
// thread owns the mutex, and how often, the pthread mutex alone keeps.
struct MutexObj {
  MutexObj* next;
  dev_t dev;
  ino_t ino;
  MutexFile* f;
  const char* path;  // the file's path, for messages
};
// A handle of a mutex. It points to the pthread mutex itself too, so that a wait and a release
// reach it in one step.
struct MutexRec {
  HandleRec h;
  pthread_mutex_t* m;
  MutexObj* o;
};

pthread_mutex_t objsLock = PTHREAD_MUTEX_INITIALIZER;
// Changed under objsLock; a record, once on the list, never changes, so that a release may
// walk the list without the lock (ListWordOf).
std::atomic<MutexObj*> objs{nullptr};

int PidNs(std::uint64_t& dev, std::uint64_t& ino) {
  struct stat s {};
  if (sys.fstatat(AT_FDCWD, "/proc/self/ns/pid", &s, 0) != 0) return errno;
  dev = s.st_dev;
  ino = s.st_ino;
  return 0;
}

// A robust, process-shared, recursive mutex, owned by nobody; 0 or an error number.
int InitMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  const int e = pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  return e;
}

// Prepares a fresh mutex file: the header, then the mutex, owned by nobody.
int InitMutexFile(int fd, const char*& call) {
  std::uint64_t dev = 0, ino = 0;
  call = "stat of /proc/self/ns/pid";
  if (const int e = PidNs(dev, ino); e != 0) return e;
  call = "mmap";
  void* p = sys.mmap(nullptr, sizeof(MutexFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return errno;
  call = "pthread_mutex_init";
  MutexFile* f = static_cast<MutexFile*>(p);
  f->magic = mutexMagic;
  f->version = mutexVersion;
  f->size = sizeof(pthread_mutex_t);
  f->abi = abiTag;
  f->nsDev = dev;
  f->nsIno = ino;
  const int e = InitMutex(&f->m);
  sys.munmap(p, sizeof(MutexFile));
  return e;
}

#if defined(__GLIBC__)
// The kind of a mutex as InitMutex makes it (Posix::MutexKind). A mutex of another kind in a
// live file (its bytes overwritten by another process of the user) could send the lock down
// the priority-protocol paths, which abort the process on values they do not expect: such a
// file is refused instead. With another C library the kind is not checked.
int OurMutexKind() {
  static const int k = [] {
    pthread_mutex_t m;
    InitMutex(&m);
    const int r = Posix::MutexKind(m);
    pthread_mutex_destroy(&m);
    return r;
  }();
  return k;
}
#endif

// Maps a mutex file after checking its header; null with the last error set otherwise (EPROTO,
// and a message naming the file at path, for a file that is no mutex of this layout, bitness
// and PID namespace).
MutexFile* MapMutexFile(int fd, const struct stat& st, const char* path) {
  if (st.st_size < static_cast<off_t>(sizeof(MutexFile))) {
    Refuse("object", path, "it is too small for a mutex", EPROTO);
    return nullptr;
  }
  std::uint64_t dev = 0, ino = 0;
  if (const int e = PidNs(dev, ino); e != 0) {
    Explain("object", path, "stat of /proc/self/ns/pid", e);
    return nullptr;
  }
  void* p = sys.mmap(nullptr, sizeof(MutexFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    Explain("object", path, "mmap", errno);
    return nullptr;
  }
  MutexFile* f = static_cast<MutexFile*>(p);
  const char* bad = f->magic != mutexMagic       ? "it holds no mutex"
                    : f->version != mutexVersion ? "its mutex has another layout version"
                    : f->size != sizeof(pthread_mutex_t) || f->abi != abiTag
                        ? "its mutex is of another ABI (bitness)"
                    : f->nsDev != dev || f->nsIno != ino ? "its mutex is of another PID namespace"
                                                         : nullptr;
#if defined(__GLIBC__)
  if (bad == nullptr && Posix::MutexKind(f->m) != OurMutexKind())
    bad = "its mutex is of another kind";
#endif
  if (bad != nullptr) {
    sys.munmap(p, sizeof(MutexFile));
    Refuse("object", path, bad, EPROTO);
    return nullptr;
  }
  return f;
}

// The process's record of the mutex file that fd (status st) has open, made on the first open
// in the process. A later open's descriptor is closed: the first one holds the liveness byte
// for the process. Null with the last error set on failure; fd is closed then too.
MutexObj* Attach(int fd, const struct stat& st, const char* path) {
  pthread_mutex_lock(&objsLock);
  MutexObj* o = objs.load(std::memory_order_relaxed);
  while (o != nullptr && !(o->dev == st.st_dev && o->ino == st.st_ino)) o = o->next;
  if (o != nullptr) {
    sys.close(fd);
  } else if (MutexFile* f = MapMutexFile(fd, st, path); f == nullptr) {
    sys.close(fd);
  } else if (o = new (std::nothrow) MutexObj{objs.load(std::memory_order_relaxed), st.st_dev,
                                             st.st_ino, f, strdup(path)};
             o == nullptr) {
    sys.munmap(f, sizeof(MutexFile));
    sys.close(fd);
    SetError(ENOMEM);
  } else {
    objs.store(o, std::memory_order_release);
  }
  pthread_mutex_unlock(&objsLock);
  return o;
}

const char* MutexPath(const MutexObj* o) {
  return o->path != nullptr ? o->path : "?";
}

// A deadline ms milliseconds from now on the monotonic clock, so that setting the system clock
// neither stretches nor cuts a wait; false (and the "Os:" line) when the clock cannot be read.
bool Deadline(const MutexRec* r, CARD32 ms, timespec& t) {
  if (sys.clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
    Explain("mutex", MutexPath(r->o), "clock_gettime", errno);
    return false;
  }
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return true;
}

// Why a mapped mutex can no longer be used, or null. Another process of the user may overwrite
// a live mutex file: its header is checked again before each lock and release (a few loads of
// one cache line), and with glibc the mutex's kind, which would otherwise send the lock down
// paths that abort the process on values they do not expect.
const char* Unusable(const MutexRec* r) {
  const MutexFile* f = r->o->f;
  if (f->magic != mutexMagic || f->version != mutexVersion || f->abi != abiTag)
    return "its header was overwritten";
#if defined(__GLIBC__)
  if (Posix::MutexKind(*r->m) != OurMutexKind()) return "its mutex is of another kind";
#endif
  return nullptr;
}

#if defined(__GLIBC__)
// The calling thread's id and the head of its list of robust mutexes (Posix::MutexListNext),
// asked for once per thread.
struct ThreadIds {
  pid_t tid;
  const void* head;
};
thread_local ThreadIds threadIds{};

const ThreadIds& Me() {
  if (threadIds.tid == 0) {
    void* head = nullptr;
    size_t n = 0;
    ::syscall(SYS_get_robust_list, 0, &head, &n);  // of the calling thread: cannot fail
    threadIds.head = head;
    threadIds.tid = ThisThread();
  }
  return threadIds;
}

// Whether p is the list word of a mutex of this process other than m's own.
bool ListWordOf(const void* p, const pthread_mutex_t* m) {
  if (p == &m->__data.__list.__next) return false;
  for (const MutexObj* o = objs.load(std::memory_order_acquire); o != nullptr; o = o->next)
    if (p == &o->f->m.__data.__list.__next) return true;
  return false;
}
#endif

// Why the release of a mutex would write through list words that another process has
// rewritten, or null. Only a mutex that the calling thread owns is taken off its list by the
// unlock (any other unlock fails and touches nothing), and then each of its list words must
// lead to the head of the thread's list or to another of the process's mutexes: the layer's
// mutexes are the only robust ones in the process. The words of the one mutex that the thread
// owns, the programs' case, both lead to the head: a few loads and compares. What this cannot
// catch: a rewrite after the check, before the unlock or while the thread still owns the mutex
// when it ends (the kernel then follows the words, which ends the list walk, not the process),
// and on i386, whose unlock walks the whole list, the words of the thread's other mutexes.
const char* ListRewritten(const MutexRec* r, Reason& why) {
#if defined(__GLIBC__)
  const ThreadIds& me = Me();
  if (Posix::MutexOwner(*r->m) != me.tid) return nullptr;
  const void* next = Posix::MutexListNext(*r->m);
#if __PTHREAD_MUTEX_HAVE_PREV
  const void* prev = Posix::MutexListPrev(*r->m);
#else
  const void* prev = me.head;
#endif
  if (next == me.head && prev == me.head) return nullptr;
  const auto ok = [&](const void* p) { return p == me.head || ListWordOf(p, r->m); };
  if (ok(next) && ok(prev)) return nullptr;
  return why.Say(
      "its list words were rewritten: next %p, previous %p; each must be this thread's "
      "list head %p or another mutex's",
      next, prev, me.head);
#else
  (void)r;
  (void)why;
  return nullptr;
#endif
}

// After a slice in which the mutex stayed taken: whether its owner still exists. A thread that
// ends owning a robust mutex has it marked by the kernel before the thread is gone, so an owner
// that no longer exists means a futex word written by someone else, which no release will ever
// clear: refused rather than waited on for ever. (The word's thread ids are those of the PID
// namespace that the header pins, this process's own.)
const char* OwnerGone(const MutexRec* r, Reason& why) {
#if defined(__GLIBC__)
  const pid_t owner = static_cast<pid_t>(Posix::MutexWord(*r->m) & Posix::mutexTidMask);
  if (owner != 0 && sys.kill(owner, 0) != 0 && errno == ESRCH)
    return why.Say("its owner, thread %d, no longer exists, and the mutex does not say so",
                   static_cast<int>(owner));
#else
  (void)r;
  (void)why;
#endif
  return nullptr;
}

// The process of the thread tid (its thread group, from /proc/<tid>/status, which every thread
// has, though /proc lists only processes); 0 when /proc does not tell.
pid_t ProcessOfThread(pid_t tid) {
  char p[64], status[4096];
  std::snprintf(p, sizeof p, "/proc/%d/status", static_cast<int>(tid));
  if (!ReadProcFile(p, status, sizeof status)) return 0;
  const char* t = std::strstr(status, "\nTgid:");
  int pid = 0;
  return t != nullptr && std::sscanf(t, "\nTgid: %d", &pid) == 1 ? static_cast<pid_t>(pid) : 0;
}

// Says on standard error for whom a wait without a limit waits, when the mutex's owner is a live
// thread of another process: a partner that holds it, stopped or in a debugger, or a thread id
// that another process of the user wrote into the futex word, which no release will ever clear.
// The layer cannot tell the two apart, so the wait goes on; this line is all it does, as for an
// opener kept waiting for the creation guard. True when said.
bool SayOwner(const MutexRec* r) {
#if defined(__GLIBC__)
  const pid_t owner = static_cast<pid_t>(Posix::MutexWord(*r->m) & Posix::mutexTidMask);
  const pid_t pid = owner != 0 ? ProcessOfThread(owner) : 0;
  if (pid == 0 || pid == ::getpid()) return false;
  Reason who;
  char thread[48] = "", s[PATH_MAX + NAME_MAX + 300];
  if (owner != pid) std::snprintf(thread, sizeof thread, "thread %d of ", static_cast<int>(owner));
  const int n = std::snprintf(s, sizeof s, "Os: mutex \"%s\": waiting for %s%s, which owns it\r\n",
                              MutexPath(r->o), thread, NameProcess(pid, who));
  if (n > 0) sys.write(STDERR_FILENO, s, std::min(static_cast<size_t>(n), sizeof s - 1));
  return true;
#else
  (void)r;
  return false;
#endif
}

// A wait without a limit sleeps in slices of this length. The futex word of a robust mutex
// tells a releasing owner whether anyone sleeps on it; a waiter that is woken and then killed
// before it takes the mutex has used up the wake-up, and the word may then show nobody waiting:
// no later release, and no owner's death, wakes the waiters left asleep. At the end of each
// slice a waiter tries again, so such a lost wake-up costs one slice, and an owner that died
// meanwhile is reported all the same. An uncontended lock never reads the clock. From the
// slice that ends a second into the wait, the owner is named on standard error (SayOwner), once.
constexpr CARD32 waitSliceMs = 100;
constexpr int sayOwnerAfter = 1000 / waitSliceMs;

CARD32 WaitMutex(HandleRec* h, CARD32 ms) {
  const MutexRec* r = reinterpret_cast<MutexRec*>(h);
  if (const char* bad = Unusable(r); bad != nullptr) {
    Refuse("mutex", MutexPath(r->o), bad, EPROTO);
    return waitFailed;
  }
  timespec t{};
  const char* call = "pthread_mutex_clocklock";
  int e;
  if (ms == infinite) {
    call = "pthread_mutex_trylock";
    e = sys.pthread_mutex_trylock(r->m);
    int slices = 0;
    bool said = false;
    while (e == EBUSY || e == ETIMEDOUT) {
      call = "pthread_mutex_clocklock";
      Reason why;
      if (const char* gone = e == ETIMEDOUT ? OwnerGone(r, why) : nullptr; gone != nullptr) {
        Refuse("mutex", MutexPath(r->o), gone, EPROTO);
        return waitFailed;
      }
      if (e == ETIMEDOUT && !said) {
        slices = std::min(slices + 1, sayOwnerAfter);
        if (slices == sayOwnerAfter) said = SayOwner(r);
      }
      if (!Deadline(r, waitSliceMs, t)) return waitFailed;
      e = sys.pthread_mutex_clocklock(r->m, CLOCK_MONOTONIC, &t);
    }
  } else {
    // Without the clock there is no deadline: the wait fails rather than time out at once.
    if (!Deadline(r, ms, t)) return waitFailed;
    e = sys.pthread_mutex_clocklock(r->m, CLOCK_MONOTONIC, &t);
  }
  if (e == ETIMEDOUT) return waitTimeout;
  if (e == EOWNERDEAD) {
    // The owning thread ended while it owned the mutex, and the calling thread owns it now, as
    // on Windows. It is made consistent at once: a robust mutex given back while inconsistent
    // refuses every later owner for good. Should this thread too end while owning it, the next
    // waiter is told the same.
    if (const int c = sys.pthread_mutex_consistent(r->m); c != 0) {
      Explain("mutex", MutexPath(r->o), "pthread_mutex_consistent", c);
      return waitFailed;
    }
    return waitAbandoned;
  }
  if (e != 0) {
    Explain("mutex", MutexPath(r->o), call, e);
    return waitFailed;
  }
  return waitObject0;
}

}  // namespace

Handle CreateMutexA(const CHAR* name) {
  bool created = false;
  struct stat st {};
  char path[PATH_MAX + NAME_MAX + 2];
  const int fd = CreateOrOpen(name, sizeof(MutexFile), InitMutexFile, created, st, path);
  MutexObj* o = fd < 0 ? nullptr : Attach(fd, st, path);
  if (o == nullptr) return nullptr;
  // Without a handle the process keeps the mutex open all the same, as it keeps every object.
  MutexRec* r = new (std::nothrow) MutexRec{{Kind::mutex}, &o->f->m, o};
  if (r == nullptr) {
    SetError(ENOMEM);
    return nullptr;
  }
  SetError(created ? 0 : errAlreadyExists);
  return r;
}

bool ReleaseMutex(Handle mutex) {
  HandleRec* h = static_cast<HandleRec*>(mutex);
  if (h == nullptr || h->kind != Kind::mutex) {
    SetError(EBADF);
    return false;
  }
  const MutexRec* r = reinterpret_cast<MutexRec*>(h);
  Reason why;
  const char* bad = Unusable(r);
  if (bad == nullptr) bad = ListRewritten(r, why);
  if (bad != nullptr) {
    Refuse("mutex", MutexPath(r->o), bad, EPROTO);
    return false;
  }
  // Only the owning thread may give the mutex back, once for each time it got it. The robust
  // recursive mutex checks this itself: for any other thread (the mutex free, owned by another
  // thread or process, or left by an owner that died) its unlock fails with EPERM and changes
  // nothing, and it counts its owner's re-entries.
  const int e = sys.pthread_mutex_unlock(r->m);
  if (e == 0) return true;
  if (e == EPERM)
    SetError(errNotOwner);
  else
    Explain("mutex", MutexPath(r->o), "pthread_mutex_unlock", e);
  return false;
}

// ---- Waitable timer -----------------------------------------------------------------------------
// A timerfd on CLOCK_MONOTONIC. Its count of expirations stands for the signalled state: a read
// waits until the count is above 0 and sets it back to 0, so any number of expiries since the
// last wait count as one, as with an auto-reset timer; timerfd_settime also sets the count to
// 0, as arming a Windows timer resets it.
namespace {
struct TimerRec {
  HandleRec h;  // first: a handle points to it
  int fd;
};
static_assert(std::is_standard_layout_v<TimerRec>);

TimerRec* AsTimer(Handle h) {
  HandleRec* r = static_cast<HandleRec*>(h);
  return r != nullptr && r->kind == Kind::timer ? reinterpret_cast<TimerRec*>(r) : nullptr;
}

constexpr std::uint64_t unitsPerSec = 10000000;         // 100 ns units
constexpr std::uint64_t secs1601To1970 = 11644473600u;  // the two epochs apart

// The time from now to the due time of SetWaitableTimer, at least 1 ns (an it_value of 0 would
// disarm the timer); false when the clock cannot be read (errno set). An absolute due time is
// turned into a relative one here: unlike on Windows, a later change of the system clock does
// not move the expiry.
bool DueFromNow(std::int64_t due, timespec& ts) {
  std::uint64_t units = 0;
  if (due < 0) {
    units = static_cast<std::uint64_t>(-(due + 1)) + 1;  // also for the most negative value
  } else {
    timespec now{};
    if (sys.clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const std::uint64_t nowUnits =
        (static_cast<std::uint64_t>(now.tv_sec) + secs1601To1970) * unitsPerSec +
        static_cast<std::uint64_t>(now.tv_nsec) / 100;
    const std::uint64_t d = static_cast<std::uint64_t>(due);
    units = d > nowUnits ? d - nowUnits : 0;
  }
  ts.tv_sec = static_cast<time_t>(units / unitsPerSec);
  ts.tv_nsec = static_cast<long>(units % unitsPerSec) * 100;
  if (ts.tv_sec == 0 && ts.tv_nsec == 0) ts.tv_nsec = 1;
  return true;
}

// Milliseconds of CLOCK_MONOTONIC, not wrapped.
std::uint64_t MonotonicMs() {
  timespec ts{};
  sys.clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Waits at most ms milliseconds for fd to become readable: waitObject0, waitTimeout or
// waitFailed. A poll cut short by a signal goes on with the time that is left.
CARD32 PollIn(int fd, CARD32 ms) {
  const std::uint64_t end = MonotonicMs() + ms;
  for (;;) {
    const std::uint64_t now = MonotonicMs();
    const std::uint64_t left = end > now ? end - now : 0;
    pollfd p{fd, POLLIN, 0};
    const int k = sys.poll(&p, 1, static_cast<int>(std::min<std::uint64_t>(left, INT_MAX)));
    if (k > 0) return waitObject0;
    if (k == 0 && left <= INT_MAX) return waitTimeout;
    if (k < 0 && errno != EINTR) {
      Explain("waitable timer", nullptr, "poll", errno);
      return waitFailed;
    }
  }
}

// An infinite wait is one blocking read. A wait with a limit polls first and then reads; it
// relies on no other thread waiting on the same timer meanwhile, which could take the expiry
// between the poll and the read and leave this read waiting for the next one.
CARD32 WaitTimer(HandleRec* r, CARD32 ms) {
  const TimerRec* t = reinterpret_cast<TimerRec*>(r);
  if (ms != infinite) {
    const CARD32 p = PollIn(t->fd, ms);
    if (p != waitObject0) return p;
  }
  std::uint64_t n = 0;
  const ssize_t k = Retry([&] { return sys.read(t->fd, &n, sizeof n); });
  if (k != static_cast<ssize_t>(sizeof n)) {
    Explain("waitable timer", nullptr, "read", k < 0 ? errno : EIO);
    return waitFailed;
  }
  return waitObject0;
}
}  // namespace

Handle CreateWaitableTimerA() {
  TimerRec* t = new (std::nothrow) TimerRec{{Kind::timer}, -1};
  if (t == nullptr) {
    SetError(ENOMEM);
    return nullptr;
  }
  t->fd = sys.timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (t->fd < 0) {
    Explain("waitable timer", nullptr, "timerfd_create", errno);
    delete t;
    return nullptr;
  }
  return &t->h;
}

bool SetWaitableTimer(Handle h, std::int64_t due, INT32 periodMs) {
  TimerRec* t = AsTimer(h);
  if (t == nullptr || periodMs < 0) {
    SetError(t == nullptr ? EBADF : EINVAL);
    return false;
  }
  itimerspec its{};
  if (!DueFromNow(due, its.it_value)) {
    Explain("waitable timer", nullptr, "clock_gettime", errno);
    return false;
  }
  its.it_interval.tv_sec = periodMs / 1000;
  its.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000;
  if (sys.timerfd_settime(t->fd, 0, &its, nullptr) != 0) {
    Explain("waitable timer", nullptr, "timerfd_settime", errno);
    return false;
  }
  return true;
}

// ---- Console control handler --------------------------------------------------------------------
// The console signals are Linux signals here: SIGINT for Ctrl+C, SIGQUIT for Ctrl+Break, SIGHUP
// for closing the console, SIGTERM for system shutdown. Linux has no logoff signal.
//
// Windows calls the handlers on a thread that it starts for each signal. Here the first
// installation blocks the four signals in the calling thread, which must be the main thread
// before any other thread exists, so that every thread started later inherits the mask; one
// listener thread then takes them with sigwait and starts a thread for each signal that calls
// the handlers, newest first. A second signal is thus handled while the handlers of the first
// still run. When no handler takes a signal, its thread gives it back its default disposition
// and raises it on itself, which ends the process as the signal would have. A thread that
// already ran before the installation does not block the signals: one that is delivered to it
// has its default effect there.
namespace {
constexpr int ctrlSigs[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr CARD32 ctrlTypes[] = {ctrlCEvent, ctrlBreakEvent, ctrlCloseEvent, ctrlShutdownEvent};

// The list's lock, a pthread mutex that needs no initialisation at run time.
struct HandlersLock {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  void lock() { pthread_mutex_lock(&m); }
  void unlock() { pthread_mutex_unlock(&m); }
};
CtrlHandlerList<HandlersLock> handlers;
bool listening = false;  // under the list's lock

sigset_t CtrlSet() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : ctrlSigs) sigaddset(&s, sig);
  return s;
}

CARD32 CtrlType(int sig) {
  for (CARD32 i = 0; i < sizeof ctrlSigs / sizeof ctrlSigs[0]; ++i)
    if (ctrlSigs[i] == sig) return ctrlTypes[i];
  return ctrlCEvent;  // sigwait returns only the signals of the set
}

// Starts f(arg) on a new detached thread; 0 or an error number.
int StartThread(void* (*f)(void*), void* arg) {
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int e = sys.pthread_create(&t, &a, f, arg);
  pthread_attr_destroy(&a);
  return e;
}

// No handler took the signal: its default disposition, then the signal again, on this thread.
void DefaultAction(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sys.sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sys.pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  sys.raise(sig);
  ExitProcess(static_cast<BYTE>(128 + sig));  // only if the signal did not end the process
}

// The thread of one signal (arg: the signal number).
void* Dispatch(void* arg) {
  const int sig = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  if (!handlers.Dispatch(CtrlType(sig))) DefaultAction(sig);
  return nullptr;
}

// The listener. When no thread can be started for a signal, its handlers run on the listener
// itself, and a further signal waits until they return.
void* Listen(void*) {
  const sigset_t set = CtrlSet();
  for (;;) {
    int sig = 0;
    const int e = sys.sigwait(&set, &sig);
    if (e == EINTR) continue;
    if (e != 0) {  // only for an invalid set: no signal can be taken any more, and this says so
      Explain("console control", nullptr, "sigwait", e);
      return nullptr;
    }
    void* arg = reinterpret_cast<void*>(static_cast<std::intptr_t>(sig));
    if (StartThread(Dispatch, arg) != 0) Dispatch(arg);
  }
}

// Blocks the signals in the calling thread and starts the listener; 0 or an error number. A
// failure leaves the signal mask as it was.
int StartListener() {
  const sigset_t set = CtrlSet();
  sigset_t old;
  int e = sys.pthread_sigmask(SIG_BLOCK, &set, &old);
  if (e != 0) return e;
  e = StartThread(Listen, nullptr);
  if (e != 0) sys.pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return e;
}
}  // namespace

// The listener is started with the first entry and runs for the rest of the process.
bool SetConsoleCtrlHandler(HandlerRoutine h, bool add) {
  const CARD32 e = handlers.Change(
      h, add, {EINVAL, ENOMEM},
      [] {
        if (listening) return 0;
        const int e = StartListener();
        listening = e == 0;
        return e;
      },
      [] {});
  if (e != 0) SetError(static_cast<int>(e));
  return e == 0;
}

// ---- Files --------------------------------------------------------------------------------------
// Windows opens the log without sharing, so that a second process cannot open it. Here the open
// takes an exclusive flock without waiting; a second program's open finds it taken and fails
// (EWOULDBLOCK) with a line on standard error that names the process that holds it. The kernel
// drops the lock when the descriptor is closed or the process ends.
//
// The log lives in the current directory, which may be shared with other users (mode 1777) and
// hold anything under the log's name. Only a regular file of the user's own, with one name and
// no group or other write bit, is written to: a link is not followed, a FIFO or device is not
// opened (nor waited for: the open does not block), and anything else is refused with a line on
// standard error and EACCES (ELOOP for a link, EISDIR for a directory), before a byte is written.
//
// The log is private: a new one is made with mode 0600, and one that group or others may read
// (made by an earlier version with 0644) loses those bits when it is opened. A flock needs no
// more than a descriptor open for reading, so a log that another user could open could be held
// by them for ever, and every start would fail. (An OFD or classic write lock would not help:
// it is refused as well while another user holds a read lock, which a read-only descriptor
// gets.) A process that opened the log before it was made private keeps its descriptor; the
// refusal then names it.
//
// The generations of a rotation are deleted and renamed only when they pass the same check as
// the log (MayMoveFile): nothing of another user's is touched, root's starts included. The check
// and the call that follows it are two steps; whoever swaps a file in between needs the right
// to rename in the directory, which lets them delete or rename there anyway.
namespace {
const char* NotOwnLog(const struct stat& s, Reason& why) {
  return NotOwnFile(s, 022, why);
}

// The log file's path for a line on standard error: name in the current directory.
void LogPath(const char* name, char (&path)[PATH_MAX + NAME_MAX + 2]) {
  char cwd[PATH_MAX];
  if (name[0] != '/' && sys.getcwd(cwd, sizeof cwd) != nullptr)
    std::snprintf(path, sizeof path, "%s/%s", std::strcmp(cwd, "/") == 0 ? "" : cwd, name);
  else
    std::snprintf(path, sizeof path, "%s", name);
}

File RefuseLog(const char* name, const char* why, int err) {
  char path[PATH_MAX + NAME_MAX + 2];
  LogPath(name, path);
  Refuse("log file", path, why, err);
  return InvalidFile;
}

bool ExplainLog(const char* name, const char* call, int e) {
  char path[PATH_MAX + NAME_MAX + 2];
  LogPath(name, path);
  Explain("log file", path, call, e);
  return false;
}

// Reads a small file of /proc whole into s (n bytes, NUL-terminated); false when it cannot.
bool ReadProcFile(const char* path, char* s, size_t n) {
  const int fd = Retry([&] { return sys.open(path, O_RDONLY | O_CLOEXEC, 0); });
  if (fd < 0) return false;
  size_t k = 0;
  for (ssize_t r = 1; r > 0 && k + 1 < n; k += static_cast<size_t>(r)) {
    r = Retry([&] { return sys.read(fd, s + k, n - 1 - k); });
    if (r < 0) k = 0, r = 0;
  }
  sys.close(fd);
  s[k] = '\0';
  return k > 0;
}

// Who holds the flock on the file st, "it is in use by process 1234 (TovrelRcv, uid 1000)";
// "it is in use by another process" when the kernel's list does not tell (the lock has gone
// meanwhile, or its holder is in another PID namespace).
const char* Holder(const struct stat& st, Reason& why) {
  const std::string who = Posix::FlockHolder(st);
  if (who.empty()) return "it is in use by another process";
  return why.Say("it is in use by %s", who.c_str());
}

File OpenExclusive(const char* name, int flags) {
  Reason why;
  struct stat st {};
  // Looked at before it is opened, so that nothing but a regular file is ever opened.
  if ((flags & O_CREAT) == 0 && sys.fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode))
    return RefuseLog(name, NotOwnLog(st, why), RefusalCode(st));
  const int fd = Retry([&] {
    return sys.open(
        name, flags | O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  });
  if (fd < 0 && errno == ELOOP) return RefuseLog(name, "it is a symbolic link", ELOOP);
  // Another program's log, or nothing, where the name was a moment ago (EEXIST, ENOENT), or a
  // directory that the user may not write to (EACCES).
  if (fd < 0) {
    ExplainLog(name, "open", errno);
    return InvalidFile;
  }
  auto Fail = [&](const char* call, int e) {
    sys.close(fd);
    ExplainLog(name, call, e);
    return InvalidFile;
  };
  // O_NONBLOCK changes nothing for the regular file that alone is kept.
  if (sys.fstat(fd, &st) != 0) return Fail("fstat", errno);
  if (const char* bad = NotOwnLog(st, why); bad != nullptr) {
    sys.close(fd);
    return RefuseLog(name, bad, RefusalCode(st));
  }
  if ((st.st_mode & 077) != 0 && sys.fchmod(fd, st.st_mode & 07700) != 0)
    return Fail("fchmod", errno);
  if (Retry([&] { return sys.flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    const int e = errno;
    if (e != EWOULDBLOCK) return Fail("flock", e);
    sys.close(fd);
    return RefuseLog(name, Holder(st, why), e);
  }
  return fd;
}
}  // namespace

// Who holds a flock on the file st, from the kernel's list of locks (/proc/locks) and
// NameProcess: "process 1234 (TovrelRcv, uid 1000)"; "" when the list names nobody.
std::string Posix::FlockHolder(const struct stat& st) {
  std::vector<char> locks(1 << 20);
  if (!ReadProcFile("/proc/locks", locks.data(), locks.size())) return "";
  // Each line: "N: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>"; a
  // process that waits for the lock has a line of its own that begins "N: ->".
  for (char* l = locks.data(); l != nullptr && *l != '\0';) {
    char* next = std::strchr(l, '\n');
    if (next != nullptr) *next++ = '\0';
    char kind[16];
    int pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(l, "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &pid, &maj, &min, &ino) == 5 &&
        std::strcmp(kind, "FLOCK") == 0 && pid > 0 && maj == major(st.st_dev) &&
        min == minor(st.st_dev) && ino == st.st_ino) {
      Reason who;
      return NameProcess(pid, who);
    }
    l = next;
  }
  return "";
}

// A name that exists as anything, a symbolic link that leads nowhere included.
bool FileExists(const char* name) {
  struct stat st;
  return sys.fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

File OpenFileForAppend(const char* name) {
  return OpenExclusive(name, 0);
}

File CreateNewFile(const char* name) {
  return OpenExclusive(name, O_CREAT | O_EXCL);
}

bool GetFileSize(File f, std::uint64_t& n) {
  struct stat st;
  if (sys.fstat(static_cast<int>(f), &st) != 0) {
    SetError(errno);
    return false;
  }
  n = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// A descriptor is closed once, whatever close reports: retrying after EINTR could close a
// descriptor that another thread has opened meanwhile.
bool CloseHandle(File f) {
  if (sys.close(static_cast<int>(f)) != 0 && errno != EINTR) {
    SetError(errno);
    return false;
  }
  return true;
}

bool MayMoveFile(const char* name) {
  struct stat st {};
  if (sys.fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || ExplainLog(name, "lstat", errno);
  Reason why;
  if (const char* bad = NotOwnLog(st, why); bad != nullptr) {
    RefuseLog(name, bad, RefusalCode(st));
    return false;
  }
  return true;
}

bool DeleteFileA(const char* name) {
  if (!MayMoveFile(name)) return false;
  if (sys.unlink(name) != 0) return ExplainLog(name, "unlink", errno);
  return true;
}

// RENAME_NOREPLACE: like MoveFile, a taken name is an error rather than replaced.
bool MoveFileA(const char* from, const char* to) {
  if (!MayMoveFile(from)) return false;
  if (sys.renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0)
    return ExplainLog(from, "rename", errno);
  return true;
}

// ---- Command line and current directory ---------------------------------------------------------

// The argument list is the argv list as the entry point received it: on Linux the caller of the
// program has already cut its words, so no splitting rule applies, and an empty word is an
// argument like any other.
namespace {
std::vector<std::string> args;
}

void MainArgs(int argc, const CHAR* const* argv) {
  SetArgs(argc > 0 ? static_cast<CARD32>(argc) : 0, argv);
}

void SetArgs(CARD32 n, const CHAR* const* v) {
  args.assign(v, v + n);
}

CARD32 ArgCount() {
  return args.empty() ? 0 : static_cast<CARD32>(args.size() - 1);
}

Text GetArg(CARD32 i) {
  if (i >= args.size()) return Text("", 0);
  return Text(args[i].data(), static_cast<CARD32>(args[i].size()));
}

// Linux has no drive letters: the path is getcwd's, from "/". getcwd fails with ERANGE while
// its buffer is too small, so the buffer grows until the whole path fits, and only then is the
// path cut to the caller's array.
BOOL8 GetCurrentDirectory(CHAR* s, CARD32 m) {
  std::string p(256, '\0');
  while (sys.getcwd(p.data(), p.size()) == nullptr) {
    if (errno != ERANGE) {
      SetError(errno);
      if (m > 0) s[0] = '\0';
      return false;
    }
    p.resize(p.size() * 2);
  }
  const std::size_t n = std::min<std::size_t>(std::strlen(p.c_str()), m);
  std::memcpy(s, p.data(), n);
  if (n < m) s[n] = '\0';
  return true;
}

}  // namespace Os
