// The posix implementation of the platform layer, on Linux system calls.
//
// It gives the modules the behaviour that the Windows calls of win32.cpp give them, and says
// in a comment wherever Linux cannot match Windows exactly. The layer is six files, each of one
// kind of thing, that share posix_internal.h. This one holds, in order:
//   system-call table, errors, storage, critical sections, process, standard handles,
//   timer resolution and clock, system time, handles and waits, waitable timer, console control
//   handler, command line and current directory.
// The named objects of os.h's order are in posix_session.cpp (the session directory),
// posix_objects.cpp (object lifetime and mappings) and posix_mutex.cpp (mutexes), the files in
// posix_files.cpp; what /proc tells of processes and locks is read in posix_procfs.cpp.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "posix_internal.h"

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
int ioctl_TIOCGWINSZ(int fd, winsize* w) {
  return ::ioctl(fd, TIOCGWINSZ, w);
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

using namespace Posix;

// ---- Errors -------------------------------------------------------------------------------------
namespace {
thread_local CARD32 lastError = 0;
thread_local bool quiet = false;  // Quiet
}  // namespace

void Posix::SetError(int e) {
  lastError = static_cast<CARD32>(e);
}

CARD32 GetLastError() {
  return lastError;
}

const char* Posix::ErrorMeaning(int e) {
  const char* meaning = strerrordesc_np(e);
  return meaning != nullptr ? meaning : "unknown error";
}

Posix::ErrorText::ErrorText(int e) {
  const char* name = strerrorname_np(e);
  std::snprintf(text, sizeof text, "%s (%s)", ErrorMeaning(e), name != nullptr ? name : "?");
}

// One write, so that the line is not cut by another thread's; a line too long for the buffer is
// cut, but keeps its end.
void Posix::Say(const char* format, ...) {
  if (quiet) return;
  char s[PATH_MAX + NAME_MAX + 300];
  va_list a;
  va_start(a, format);
  const int n = std::vsnprintf(s, sizeof s - 2, format, a);
  va_end(a);
  if (n < 0) return;
  const size_t k = std::min(static_cast<size_t>(n), sizeof s - 3);
  s[k] = '\r';
  s[k + 1] = '\n';
  sys.write(STDERR_FILENO, s, k + 2);
}

int Posix::Explain(const char* what, const char* path, const char* call, int e) {
  const ErrorText t(e);
  if (path != nullptr)
    Say("Os: %s \"%s\": %s failed: %s", what, path, call, t.text);
  else
    Say("Os: %s: %s failed: %s", what, call, t.text);
  SetError(e);
  return -1;
}

int Posix::Refuse(const char* what, const char* path, const char* why, int err) {
  Say("Os: %s \"%s\" refused: %s", what, path, why);
  SetError(err);
  return -1;
}

Posix::Quiet::Quiet() : was_(quiet) {
  quiet = true;
}
Posix::Quiet::~Quiet() {
  quiet = was_;
}

const char* Posix::Reason::Say(const char* format, ...) {
  va_list a;
  va_start(a, format);
  std::vsnprintf(text, sizeof text, format, a);
  va_end(a);
  return text;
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

CARD32 GetCurrentProcessId() {
  return static_cast<CARD32>(::getpid());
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
  return static_cast<CARD32>(QueryPerformanceCounter() / 1000000);
}

std::int64_t QueryPerformanceCounter() {
  timespec ts{};
  sys.clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t QueryPerformanceFrequency() {
  return 1000000000;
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
// Each handle points to a record that begins with its kind (HandleRec, posix_internal.h).
namespace {
// The timer's wait stays out of line: inlined, its registers would be saved and restored on
// every wait for a mutex, which the block path makes twice a millisecond.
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
  return static_cast<std::uint64_t>(QueryPerformanceCounter()) / 1000000u;
}

// Waits at most ms milliseconds for fd to become readable: waitObject0, waitTimeout or
// waitFailed. A poll cut short by a signal goes on with the time that is left.
CARD32 PollIn(int fd, CARD32 ms) {
  const std::uint64_t end = MonotonicMs() + ms;
  for (;;) {
    std::uint64_t left = 0;
    const int k = Retry([&] {
      const std::uint64_t now = MonotonicMs();
      left = end > now ? end - now : 0;
      pollfd p{fd, POLLIN, 0};
      return sys.poll(&p, 1, static_cast<int>(std::min<std::uint64_t>(left, INT_MAX)));
    });
    if (k > 0) return waitObject0;
    if (k < 0) {
      Explain("waitable timer", nullptr, "poll", errno);
      return waitFailed;
    }
    if (left <= INT_MAX) return waitTimeout;  // else more than a poll can wait is left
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
    const int e = Retry([&] { return sys.sigwait(&set, &sig); }, errorNumber);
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
