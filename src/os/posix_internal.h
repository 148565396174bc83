// What the files of the posix platform layer share, and with them the runner's part on Linux
// (proc_posix.cpp): the one loop that retries an interrupted call, the one text of an error
// number and the one "Os:" line, the checks of what is the user's own, where "Local\Name" lives,
// and what /proc tells of processes and locks. Not installed, and included by no module: the
// modules see os.h alone. The files and their sections:
//   posix.cpp          system-call table, errors, storage, critical sections, process, standard
//                      handles, timer resolution and clock, system time, handles and waits,
//                      waitable timer, console control handler, command line and current
//                      directory;
//   posix_session.cpp  the session directory and the checks of the user's own files;
//   posix_objects.cpp  object lifetime and mappings;
//   posix_mutex.cpp    mutexes;
//   posix_files.cpp    files;
//   posix_procfs.cpp   what /proc tells: process names, lock lines, who holds a lock;
//   proc_posix.cpp     (the runner's) what Linux's files tell of the machine.
#pragma once

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "os.h"
#include "posix_sys.h"
#include "proc.h"

namespace Os::Posix {

// ---- Interrupted calls --------------------------------------------------------------------------
// Runs an interruptible call again for as long as it fails with EINTR: the Windows calls that
// these stand for are not interrupted by signals. With errorNumber, for a call that reports its
// error as its result (0 on success): again while that result is EINTR.
template <class F>
auto Retry(F f) {
  for (;;) {
    auto r = f();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}
template <class F>
int Retry(F f, ErrorNumber) {
  int e = 0;
  Retry([&] {
    e = f();
    errno = e;
    return e == EINTR ? -1 : 0;
  });
  return e;
}

// ---- Errors (posix.cpp) -------------------------------------------------------------------------
// The one place where a native error becomes the layer's last-error value.
void SetError(int e);

// What the error number e means, as the system says it: "No space left on device" ("unknown
// error" for a number it does not know).
const char* ErrorMeaning(int e);
// The same with the error's name, as every line of the layer and the runner gives it: "No space
// left on device (ENOSPC)".
struct ErrorText {
  explicit ErrorText(int e);
  char text[128];
};

// Writes one line (format, without its line end) on standard error, unless the calling thread
// is Quiet.
[[gnu::format(printf, 1, 2)]] void Say(const char* format, ...);

// Says on standard error, in one line, which object of the layer failed, in which system call and
// why, and sets the last error to e; returns -1. The call is named as the call table names it.
// The modules' own texts, with the bare error code, follow it unchanged:
//   Os: object "/run/user/1000/Tovrel_Main_Buffer": posix_fallocate failed: No space left on
//   device (ENOSPC)
// An object without a name (the waitable timer) is named by its kind alone (path null):
//   Os: waitable timer: timerfd_create failed: Too many open files (EMFILE)
int Explain(const char* what, const char* path, const char* call, int e);

// Explains on standard error why the session directory ("session directory"), an object file in
// it ("object") or a file of the log ("log file") is refused, and fails with err (the last error);
// returns -1. Nothing is created, opened or changed through a refused file.
int Refuse(const char* what, const char* path, const char* why, int err = EACCES);

// While one lives on a thread, the thread's Explain and Refuse only set the last error: for an
// observer that asks again and again (ReadMapping), whose failures are answers.
struct Quiet {
  Quiet();
  ~Quiet();
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  bool was_;
};

// The text of a refusal that names a value (a uid, a mode, a size, a process), held by the
// caller.
struct Reason {
  char text[160];
  [[gnu::format(printf, 2, 3)]] const char* Say(const char* format, ...);
};

// The calling thread's id.
inline pid_t ThisThread() {
  return ::gettid();
}

// ---- Handles and waits (posix.cpp) --------------------------------------------------------------
// Every handle of the layer points to a record that begins with its kind, so that one wait
// serves every kind of object, as on Windows. A mapping is no waitable object: a wait on it
// fails, as on Windows.
enum class Kind : CARD32 { mapping = 0x4D617070, mutex = 0x4D757478, timer = 0x54696D72 };
struct HandleRec {
  Kind kind;
};
// The wait of a mutex (posix_mutex.cpp).
CARD32 WaitMutex(HandleRec* h, CARD32 ms);

// ---- The session directory and the user's own files (posix_session.cpp) ------------------------
// Why a directory or a file is not uid's own, shut to others (null when it is): it must belong
// to uid and have none of the permission bits in shut (077: group and others may not open it,
// 022: they may not write to it).
const char* NotPrivate(const struct stat& s, uid_t uid, mode_t shut, Reason& why);
// Why a file is not one of the user's own to use (null when it is): it must be a regular file
// of the effective uid with none of the permission bits in shut (NotPrivate) and no other name.
const char* NotOwnFile(const struct stat& s, mode_t shut, Reason& why);
// Why a file cannot be an object (null when it can): nobody else may open it.
const char* NotOurs(const struct stat& s, Reason& why);
// The error code of a refused file: ELOOP for a link and EISDIR for a directory, as the open
// itself would fail on them, EACCES for anything else.
int RefusalCode(const struct stat& s);

// The file name of object "Local\Name", or of "Name"; null with the last error set (and a line
// on standard error) for a name that cannot be a file of the session directory.
const CHAR* FileName(const CHAR* name);
// Where "Local\Name" lives: the descriptor of the session directory for the object file file,
// checked as safe for objects; path receives the directory's path. make: the fallback directory
// is made when it is not there (an observer makes nothing). -1 with the last error set and a
// line on standard error otherwise.
int OpenSessionDir(char (&path)[PATH_MAX], const CHAR* file, bool make);

// The two locked bytes of an object file (the scheme: posix_objects.cpp, object lifetime).
constexpr off_t guardByte = 0;
constexpr off_t liveByte = 1;
// The object file file of the directory dir opened read-only, when some process holds it: a
// regular file of the user's own that nobody else may open, whose liveness byte is held. Looked
// at only: no lock is taken and nothing is made or changed. The descriptor, with the file's
// status in st and making set when the byte is held exclusive (a creator found no live holder
// and makes the object anew in a fresh file: this one is no live object any more, though the
// name leads to one a moment later); -1 with errno set otherwise (ENOENT when nobody holds it,
// EACCES, ELOOP or EISDIR for what is no object file of the user's).
int OpenLive(int dir, const CHAR* file, struct stat& st, bool& making);

// ---- Object lifetime (posix_objects.cpp) --------------------------------------------------------
// Creates or opens the object file of name (see there); the object's descriptor, holding the
// liveness byte shared, or -1 with the last error set.
int CreateOrOpen(const CHAR* name, off_t size, int (*init)(int fd, const char*& call),
                 bool& created, struct stat& st, char (&path)[PATH_MAX + NAME_MAX + 2]);

// ---- What /proc tells (posix_procfs.cpp) --------------------------------------------------------
// Reads a small file of /proc whole into s (n bytes, NUL-terminated); false when it cannot.
bool ReadProcFile(const char* path, char* s, size_t n);
// "process 1234 (TovrelRcv, uid 1000)", from the process's entry in /proc, for a line that says
// who holds or owns something; "process 1234" when /proc does not tell (the process has ended
// meanwhile, or lives in another PID namespace). The name is shown Printable.
const char* NameProcess(pid_t pid, Reason& who);
// The process of the thread tid (its thread group); 0 when /proc does not tell.
pid_t ProcessOfThread(pid_t tid);

// One lock as the kernel lists it, in a line of /proc/locks or a "lock:" line of
// /proc/<pid>/fdinfo/<fd>:
//   1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF
//   1: OFDLCK ADVISORY  WRITE -1 fe:00:5678 0 1
struct LockLine {
  char kind[16];                // FLOCK, OFDLCK, POSIX, ...
  bool write;                   // WRITE, otherwise READ
  int pid;                      // the holder's; -1 for an OFD lock, which belongs to no process
  unsigned devMajor, devMinor;  // the file's device
  unsigned long long ino;
  unsigned long long from, to;  // the bytes locked, to included (EOF: every byte from `from` on)
  // Whether it is a lock on the file st that covers byte.
  bool Covers(const struct stat& st, off_t byte) const;
};
// Reads a lock line (from its number on); false for anything else, a waiter's line
// ("1: -> FLOCK ...") included.
bool ParseLockLine(const char* l, LockLine& k);
// Who holds a flock on the file st: "process 1234 (TovrelRcv, uid 1000)", "" when the kernel's
// list of locks names nobody. The log's refusals and the runner's run lock say it so.
std::string FlockHolder(const struct stat& st);
// The process that holds an OFD write lock over byte of the file st, found in the "lock:" lines
// of the user's own processes' open files; 0 when none is found.
pid_t OfdWriteHolder(const struct stat& st, off_t byte);

// ---- What Linux's files tell of the machine (proc_posix.cpp) ------------------------------------
// The texts as the kernel writes them, read by Proc::LookAtMachine; each reading takes any text
// and tells nothing of what it cannot find.

// The processors' time as the first line of /proc/stat counts it, in clock ticks:
//   cpu  user nice system idle iowait irq softirq steal guest guest_nice
// steal is the time a hypervisor ran something else; total is the sum of the first eight (guest
// time is counted in user and nice already). Nothing when the first line is no "cpu" line of
// eight numbers or more (a kernel before steal time was counted).
struct CpuTicks {
  std::uint64_t steal = 0, total = 0;
};
std::optional<CpuTicks> ParseCpuLine(std::string_view stat);
// The steal time from count a to count b: in % of all the processors' time, rounded to 1
// decimal, and in processor-seconds (hz ticks a second), rounded to 2. Nothing when no time was
// counted in between or a count went back.
std::optional<std::pair<double, double>> StealBetween(CpuTicks a, CpuTicks b, long hz);
// The values of Proc::Machine::cmdlineKeys in /proc/cmdline: as given, the last when a key is
// given twice, without the double quotes around a value with blanks; "" for a key without a
// value. The words after "--" are init's, not the kernel's.
using CmdlineValues = std::array<std::optional<std::string>, Proc::Machine::cmdlineKeys.size()>;
CmdlineValues ParseCmdline(std::string_view cmdline);
// Of /proc/cpuinfo: the first "model name", and whether the first "flags" line has the
// "hypervisor" flag (nothing without a "flags" line: not every architecture has one).
struct CpuInfo {
  std::optional<std::string> model;
  std::optional<bool> hypervisor;
};
CpuInfo ParseCpuInfo(std::string_view cpuinfo);

}  // namespace Os::Posix
