// Faults of the system calls under the platform layer, injected through its call table: each call
// that can fail fails in turn, with the errors a real system gives. A failure is reported (the
// call's error code, then the module's fatal text or run-time error and its exit code), never
// taken for success and never a crash, and it leaves nothing half made: the same request succeeds
// once the fault is gone. EINTR, which the Windows calls never see, is retried. The runner's
// process control calls the system through the same table, and its calls fail here too.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Cfg.h"
#include "JudgeContract.h"
#include "Log.h"
#include "MMSys.h"
#include "Mot.h"
#include "Tovrel.h"
#include "child.h"
#include "os/os.h"
#include "os/proc.h"
#include "os_fault.h"
#include "steps.h"

namespace {

namespace fs = std::filesystem;
using Os::Posix::sysDefault;

using OsFault::fault;

// A write that takes nothing (and would again, for ever; the fault gives up after 1000).
ssize_t WritesNothing(int, const void*, size_t) {
  if (++fault.calls < 1000) return 0;
  errno = EIO;
  return -1;
}

// Inject, and a few faults of a kind of their own under names that are not calls.
void Inject(const std::string& entry, int err, int skip = 0, int intr = 0) {
  if (entry == "write0") {
    OsFault::Inject("write", 0);
    OsFault::Sys().write = WritesNothing;
    return;
  }
  ASSERT_TRUE(OsFault::Inject(entry, err, skip, intr)) << entry << " is no entry of the table";
  // A close that fails has closed the descriptor all the same (Linux frees it in any case).
  fault.after = entry == "close";
}

// ---- The platform layer -------------------------------------------------------------------------

// One request to the layer: true when every call of it succeeded, with the last error.
using Request = std::function<bool(const std::string& name)>;

bool Mapping(const std::string& name) {
  Os::Handle m = Os::CreateFileMappingA(("Local\\" + name).c_str(), 4096);
  BYTE* a = m == nullptr ? nullptr : static_cast<BYTE*>(Os::MapViewOfFile(m, 4096));
  if (a == nullptr) return false;
  a[4095] = 1;  // touches the last page: no SIGBUS
  return true;
}

bool Mutex(const std::string& name, CARD32 ms) {
  Os::Handle m = Os::CreateMutexA(("Local\\" + name).c_str());
  return m != nullptr && Os::WaitForSingleObject(m, ms) == Os::waitObject0 && Os::ReleaseMutex(m);
}

// An observer's read of a mapping that this process holds: true when it reads the bytes written.
bool ReadBack(const std::string& name) {
  Os::Handle m = Os::CreateFileMappingA(("Local\\" + name).c_str(), 16);
  BYTE* a = m == nullptr ? nullptr : static_cast<BYTE*>(Os::MapViewOfFile(m, 16));
  if (a == nullptr) return false;
  std::memset(a, 0x6B, 16);
  BYTE b[4] = {};
  return Os::ReadMapping(("Local\\" + name).c_str(), 12, b, 4) && b[0] == 0x6B && b[3] == 0x6B;
}

bool Timer(std::int64_t due, CARD32 ms) {
  Os::Handle t = Os::CreateWaitableTimerA();
  return t != nullptr && Os::SetWaitableTimer(t, due, 0) &&
         Os::WaitForSingleObject(t, ms) == Os::waitObject0;
}

bool AppendLine(const std::string& name) {
  Os::File h =
      fs::exists(name) ? Os::OpenFileForAppend(name.c_str()) : Os::CreateNewFile(name.c_str());
  if (h == Os::InvalidFile) return false;
  std::uint64_t n = 0;
  const bool ok = Os::WriteFile(h, "line\r\n", 6) && Os::GetFileSize(h, n) && n > 0;
  return Os::CloseHandle(h) && ok;
}

// A write that the file-size limit cuts after 2 bytes is taken out again: true when the write
// fails (EFBIG) and the file is as it was.
bool AppendCut(const std::string& name) {
  std::ofstream(name) << "x";
  Os::File h = Os::OpenFileForAppend(name.c_str());
  if (h == Os::InvalidFile) return false;
  const auto write = OsFault::Sys().write;
  OsFault::Sys().write = [](int fd, const void* p, size_t n) -> ssize_t {
    static thread_local bool cut = false;
    if ((cut = !cut)) return sysDefault.write(fd, p, std::min<size_t>(n, 2));
    errno = EFBIG;
    return -1;
  };
  const bool failed = !Os::WriteFile(h, "line\r\n", 6);
  const CARD32 e = Os::GetLastError();
  OsFault::Sys().write = write;
  Os::CloseHandle(h);
  const bool same = Child::ReadFile(name) == "x";
  fs::remove(name);
  return failed && e == EFBIG && same;
}

// The layer's temporary file of a creator that has ended (the pid is beyond any pid in use) is
// swept when a new object is made: true when the mapping is made. A file that a fault left is
// taken out afterwards.
bool Sweep(const std::string& name) {
  const std::string left = Steps::SessionDir() + "/.tovrel-1073741823-0";
  std::ofstream(left) << "x";
  chmod(left.c_str(), 0600);
  const bool ok = Mapping(name);
  fs::remove(left);
  return ok;
}

// A mutex whose owner, another process, was killed while it owned it: the next wait is told so
// (waitAbandoned). Each request has a mutex of its own.
bool Abandoned(const std::string& name) {
  static int n = 0;
  const std::string m = "Local\\" + name + "_" + std::to_string(n++);
  Os::Handle h = Os::CreateMutexA(m.c_str());
  if (h == nullptr) return false;
  auto owner = Steps::Run({"mtx", m, "wait", "kill"});
  if (!owner.Wait()) return false;
  return Os::WaitForSingleObject(h, Os::infinite) == Os::waitAbandoned && Os::ReleaseMutex(h);
}

// A file under the object's name that a process made under a umask of 0577 and left before it
// became an object: its mode is repaired, and the object is made in it. The file is opened as a
// user who is not root opens it: refused while its owner may not read and write it.
bool RepairFile(const std::string& name) {
  const std::string f = Steps::SessionDir() + "/" + name;
  std::ofstream(f) << "";
  chmod(f.c_str(), 0200);
  const auto openat = OsFault::Sys().openat;
  OsFault::Sys().openat = [](int d, const char* p, int fl, mode_t m) {
    struct stat st {};
    if (fstatat(d, p, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 0600) != 0600) {
      errno = EACCES;
      return -1;
    }
    return sysDefault.openat(d, p, fl, m);
  };
  const bool ok = Mapping(name);
  OsFault::Sys().openat = openat;
  return ok;
}

// The session directory from /dev/shm/tovrel-<uid>, on a machine without /run/user/<uid> and
// without $XDG_RUNTIME_DIR. The object made there is taken out afterwards.
bool Fallback(const std::string& name) {
  const std::string x = Steps::SessionDir();
  unsetenv("XDG_RUNTIME_DIR");
  const auto fstatat = OsFault::Sys().fstatat;
  OsFault::Sys().fstatat = [](int d, const char* p, struct stat* s, int fl) {
    if (std::strncmp(p, "/run/user/", 10) == 0) {
      errno = ENOENT;
      return -1;
    }
    return sysDefault.fstatat(d, p, s, fl);
  };
  const bool ok = Mapping(name);
  const CARD32 e = Os::GetLastError();
  OsFault::Sys().fstatat = fstatat;
  setenv("XDG_RUNTIME_DIR", x.c_str(), 1);
  fs::remove("/dev/shm/tovrel-" + std::to_string(geteuid()) + "/" + name);
  return ok && e == 0;
}

const std::map<std::string, Request> requests = {
    {"mapping", Mapping},
    {"read mapping", ReadBack},
    {"mutex", [](const std::string& n) { return Mutex(n, Os::infinite); }},
    {"mutex 50 ms", [](const std::string& n) { return Mutex(n, 50); }},
    {"timer", [](const std::string&) { return Timer(-10000, Os::infinite); }},
    {"timer 1 s", [](const std::string&) { return Timer(-10000, 1000); }},
    {"timer at", [](const std::string&) { return Timer(0, Os::infinite); }},  // absolute, past
    {"append", AppendLine},
    {"rename",
     [](const std::string& n) {
       fs::remove(n + ".b");
       std::ofstream(n + ".a") << "x";
       return Os::MoveFileA((n + ".a").c_str(), (n + ".b").c_str()) &&
              Os::DeleteFileA((n + ".b").c_str());
     }},
    {"period",
     [](const std::string&) {
       return Os::timeBeginPeriod(1) == Os::timerrNoError &&
              Os::timeEndPeriod(1) == Os::timerrNoError;
     }},
    {"cwd",
     [](const std::string&) {
       CHAR s[4096];
       return Os::GetCurrentDirectory(s, sizeof s) && s[0] == '/';
     }},
    {"append cut", AppendCut},
    {"sweep", Sweep},
    {"abandoned", Abandoned},
    {"fallback", Fallback},
    {"repair file", RepairFile},
    {"start",
     [](const std::string&) {
       Os::StartProcess();
       return true;
     }},
    {"dir 0500",
     [](const std::string& n) {
       chmod(Steps::SessionDir().c_str(), 0500);
       return Mapping(n);
     }},
};

// The layer's temporary files of unfinished objects.
bool NoTemporaryFiles() {
  for (const auto& e : fs::directory_iterator(Steps::SessionDir()))
    if (e.path().filename().string()[0] == '.') return false;
  return true;
}

// The table of failing calls of the Linux layer: each runs in this process.
struct CallFault {
  const char* entry;
  int err, skip;
  const char* request;
  int want = -1;  // the request's last error: -1 err; 0 it works, the failure being harmless
};
const CallFault callFaults[] = {
    // Start-up: a standard descriptor that seems closed is opened on /dev/null, and a signal
    // that cannot be ignored keeps its default.
    {"fcntl_GETFD", EBADF, 0, "start", 0},
    {"sigaction", EINVAL, 0, "start", 0},
    // The session directory, the object file, its locks, the fresh file and its rename.
    {"mkdir", EACCES, 0, "fallback"},
    {"chmod", EPERM, 0, "dir 0500"},
    {"fchmodat", EPERM, 0, "repair file", EACCES},
    {"openat", EACCES, 0, "mapping"},
    {"openat", EMFILE, 1, "mapping"},
    {"openat", ENOSPC, 2, "mapping"},
    {"fstatat", EIO, 0, "mapping"},
    {"fstatat", EACCES, 2, "mapping"},
    {"fstat", EIO, 0, "mapping"},
    {"fstat", EIO, 1, "mapping"},
    {"fstat", EIO, 2, "mapping"},
    {"fstat", EIO, 3, "mapping"},
    {"fstat", EIO, 4, "mapping"},  // measuring the file again for the view
    {"fcntl_OFD", ENOLCK, 0, "mapping"},
    {"fcntl_OFD", EIO, 1, "mapping"},
    {"fcntl_OFD", ENOLCK, 2, "mapping"},
    {"fchmod", EPERM, 0, "mapping"},
    {"posix_fallocate", ENOSPC, 0, "mapping"},
    {"posix_fallocate", EIO, 0, "mutex"},
    {"renameat2", EIO, 0, "mapping"},
    {"renameat2", ENOSPC, 0, "mutex"},
    {"mmap", ENOMEM, 0, "mapping"},
    {"mmap", ENOMEM, 0, "mutex"},     // the fresh mutex file's initialisation
    {"mmap", EAGAIN, 1, "mutex"},     // the mutex's mapping
    {"fstatat", EACCES, 3, "mutex"},  // the PID namespace of a fresh mutex
    {"pthread_mutex_init", EAGAIN, 0, "mutex"},
    {"pread", EIO, 0, "read mapping"},
    {"pthread_mutex_trylock", EAGAIN, 0, "mutex"},
    {"pthread_mutex_unlock", EINVAL, 0, "mutex"},
    {"pthread_mutex_consistent", ENOTRECOVERABLE, 0, "abandoned"},
    {"munmap", EINVAL, 0, "mutex", 0},  // the fresh mutex file's mapping for its set-up
    // The sweep of the temporary files that ended creators left: best effort.
    {"kill", EPERM, 0, "sweep", 0},
    {"fdopendir", ENOMEM, 0, "sweep", 0},
    {"readdir", EIO, 0, "sweep", 0},
    {"closedir", EIO, 0, "sweep", 0},
    {"unlinkat", EIO, 0, "sweep", 0},
    {"pthread_mutex_clocklock", EINVAL, 0, "mutex 50 ms"},
    {"clock_gettime", EINVAL, 0, "mutex 50 ms"},
    // The waitable timer.
    {"timerfd_create", EMFILE, 0, "timer"},
    {"timerfd_create", ENOMEM, 0, "timer"},
    {"timerfd_settime", EINVAL, 0, "timer"},
    {"clock_gettime", EINVAL, 0, "timer at"},
    {"read", EIO, 0, "timer"},
    {"poll", ENOMEM, 0, "timer 1 s"},
    {"read", EIO, 0, "timer 1 s"},
    // Files.
    {"open", EACCES, 0, "append"},
    {"open", ENOSPC, 0, "append"},
    {"flock", EWOULDBLOCK, 0, "append"},
    {"write", ENOSPC, 0, "append"},
    {"write", EIO, 0, "append"},
    {"write0", 0, 0, "append"},
    {"close", EIO, 0, "append"},
    {"lseek", EIO, 0, "append cut", EFBIG},  // the bytes written cannot be taken out
    {"ftruncate", EIO, 0, "append cut", EFBIG},
    {"fstat", EIO, 0, "append"},
    {"renameat2", EACCES, 0, "rename"},
    {"renameat2", EEXIST, 0, "rename"},
    {"unlink", EACCES, 0, "rename"},
    {"unlink", EBUSY, 0, "rename"},
    {"prctl", EPERM, 0, "period"},
    {"prctl", EINVAL, 1, "period"},
    {"getcwd", EACCES, 0, "cwd"},
    {"getcwd", ENOENT, 0, "cwd"},
};

TEST(Faults, EachFailingCallFailsTheRequestWithItsErrorAndLeavesNothingHalfMade) {
  int k = 0;
  for (const auto& c : callFaults) {
    const std::string name = "F" + std::to_string(k++) + "_" + c.entry;
    SCOPED_TRACE(name + " " + c.request + " " + std::strerror(c.err));
    bool ok = true;
    CARD32 err = 0;
    int calls = 0;
    {
      OsFault::Guard g;
      Inject(c.entry, c.err, c.skip);
      ok = requests.at(c.request)(name);
      err = Os::GetLastError();
      calls = fault.calls;
    }
    EXPECT_EQ(ok, c.want == 0) << "the fault was not reported as the case thinks";
    EXPECT_GT(calls, c.skip) << "the entry was not called as often as the case thinks";
    if (std::string(c.entry) == "write0") {
      EXPECT_EQ(err, unsigned(EIO));
      EXPECT_EQ(calls, 1) << "a write that takes nothing is not tried again";
    } else if (c.want != 0) {
      EXPECT_EQ(err, unsigned(c.want < 0 ? c.err : c.want));
    }
    EXPECT_TRUE(NoTemporaryFiles());
    EXPECT_TRUE(requests.at(c.request)(name)) << "once the fault is gone";
  }
}

// The calls of the console control handler, whose failures a process of its own shows (the
// signals are blocked in the main thread of the process that installs a handler, which is the
// step runner here): installing the handler fails with the error, and once the fault is gone it
// works; a signal that no handler takes ends the process as the signal would, or, when the
// signal cannot be raised again, with exit code 128 + the signal; a listener whose sigwait
// fails takes no signal any more, and says so.
struct StepFault {
  const char* steps;
  const char* out;
  int code, signal;
  const char* err = nullptr;  // standard error, where the case looks at it
};
const StepFault stepFaults[] = {
    {"fault pthread_sigmask 22 0 ctrl nofault ctrl", "fault|ctrl! 22|nofault|ctrl|", 0, 0},
    {"fault pthread_create 11 0 ctrl nofault ctrl", "fault|ctrl! 11|nofault|ctrl|", 0, 0},
    {"fault raise 22 0 sigint", "fault|", 128 + SIGINT, 0},
    {"fault sigaction 22 0 sigint", "fault|", 0, SIGINT},
    {"fault sigwait 22 0 sigint", "fault|sigint not taken|", 0, 0,
     "Os: console control: sigwait failed: Invalid argument (EINVAL)\r\n"},
};

TEST(Faults, TheConsoleHandlersCallsFailInAProcessOfTheirOwn) {
  for (const StepFault& c : stepFaults) {
    SCOPED_TRACE(c.steps);
    std::vector<std::string> steps;
    std::istringstream in(c.steps);
    for (std::string w; in >> w;) steps.push_back(w);
    auto p = Steps::Run(steps, Steps::Dir("s" + std::to_string(&c - stepFaults)));
    ASSERT_TRUE(p.Wait()) << p.Ending();
    std::string out = c.out;
    std::replace(out.begin(), out.end(), '|', '\n');
    EXPECT_EQ(p.Out(), out) << p.Err();
    if (c.err != nullptr) {
      EXPECT_EQ(p.Err(), c.err);
    }
    EXPECT_EQ(p.Signalled(), c.signal) << p.Ending();
    if (c.signal == 0) {
      EXPECT_EQ(p.Code(), c.code) << p.Ending();
    }
  }
}

// ---- The runner's process control ---------------------------------------------------------------
// The runner's calls go through the layer's table too, and fail as the layer's do: each request
// fails cleanly with a why that names the call and the system's reason (or goes on without what
// the call would have given, where its contract says so), leaves no file behind, and works once
// the fault is gone. A call of the child between fork and exec fails in the child, which tells
// the runner through its pipe.

// What a request of the runner came to: whether it worked, and what it says.
struct Outcome {
  bool ok;
  std::string says;
};
using RunnerRequest = std::function<Outcome(const Proc::Folder* f)>;

// Waits until the runner's program has ended, without taking its end (WNOWAIT), and then asks
// Ended: a program that Ended does not see end is taken here, so that none is left over.
Outcome EndOf(Proc::ProgramPtr p) {
  siginfo_t info{};
  while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  Proc::Ending e;
  const bool seen = Proc::Ended(p.get(), e);
  if (!seen) sysDefault.waitpid(info.si_pid, nullptr, 0);
  return {seen && e.exitCode == 0, seen ? "" : "its end was not seen"};
}

// Starts /bin/true in the folder, at real-time priority when realTime, and waits for its end.
Outcome StartTrue(const Proc::Folder* f, bool realTime) {
  std::string got, refused, why;
  Proc::ProgramPtr p =
      Proc::Start("/bin/true", f, "true.out",
                  realTime ? std::optional(Proc::RealTime{}) : std::nullopt, got, refused, why);
  if (p == nullptr) return {false, why};
  const Outcome o = EndOf(std::move(p));
  return {o.ok, o.says + refused};
}

// The console's width with standard output on a pseudo-terminal of 132 columns made here.
Outcome Width(const Proc::Folder*) {
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  winsize w{};
  w.ws_row = 24;
  w.ws_col = 132;
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ioctl(m, TIOCSWINSZ, &w) != 0)
    return {false, "no pseudo-terminal"};
  const int t = open(ptsname(m), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int out = dup(STDOUT_FILENO);
  dup2(t, STDOUT_FILENO);
  const int width = Proc::OutWidth();
  dup2(out, STDOUT_FILENO);
  close(out);
  close(t);
  close(m);
  return {width == 132, "width " + std::to_string(width)};
}

const std::map<std::string, RunnerRequest> runnerRequests = {
    {"run lock",
     [](const Proc::Folder* f) {
       std::string why;
       return Outcome{Proc::TakeRunLock(f, "tovrel-run.lock", why) == Proc::Lock::taken, why};
     }},
    {"start", [](const Proc::Folder* f) { return StartTrue(f, false); }},
    {"start rt", [](const Proc::Folder* f) { return StartTrue(f, true); }},
    {"ended",
     [](const Proc::Folder* f) {
       std::string got, refused, why;
       Proc::ProgramPtr p =
           Proc::Start("/bin/true", f, "true.out", std::nullopt, got, refused, why);
       return p == nullptr ? Outcome{false, why} : EndOf(std::move(p));
     }},
    {"interrupt",
     [](const Proc::Folder* f) {
       std::string got, refused, why;
       Proc::ProgramPtr p =
           Proc::Start("/bin/true", f, "true.out", std::nullopt, got, refused, why);
       if (p == nullptr) return Outcome{false, why};
       // Sent before the program's end was seen: it has ended by itself or by the signal.
       const bool sent = Proc::Interrupt(p.get(), why);
       EndOf(std::move(p));
       return Outcome{sent, why};
     }},
    {"write whole",
     [](const Proc::Folder* f) {
       std::string why;
       const bool written = Proc::WriteWhole(f, "tovrel-run.json", "{}\n", why);
       return Outcome{written && Child::ReadFile(Proc::PathIn(f, "tovrel-run.json")) == "{}\n",
                      why};
     }},
    {"read",
     [](const Proc::Folder* f) {
       std::ofstream(Proc::PathIn(f, "a.log")) << "line\n";
       bool absent = false;
       std::string why;
       const Proc::FilePtr file = Proc::OpenRead(f, "a.log", absent, why);
       char b[8] = {};
       const long long n = file == nullptr ? -1 : Proc::ReadAt(file.get(), 0, b, sizeof b);
       return Outcome{n == 5, why + "read " + std::to_string(n)};
     }},
    {"width", Width},
    {"self dir",
     [](const Proc::Folder*) {
       const std::string dir = Proc::SelfDir();
       return Outcome{dir == fs::read_symlink("/proc/self/exe").parent_path().string(), dir};
     }},
};

// Whether text holds the parts of pattern, separated by "*", in their order.
bool Holds(const std::string& text, const std::string& pattern) {
  size_t at = 0;
  for (size_t from = 0; from <= pattern.size();) {
    const size_t star = std::min(pattern.find('*', from), pattern.size());
    at = text.find(pattern.substr(from, star - from), at);
    if (at == std::string::npos) return false;
    at += star - from;
    from = star + 1;
  }
  return true;
}

struct RunnerFault {
  const char* entry;
  int err;
  const char* request;
  const char* says;  // parts of what the request says, "*" between them; {dir} the folder's path
  bool ok = false;   // the request works all the same, without what the call would have given
};
const RunnerFault runnerFaults[] = {
    {"flock", EIO, "run lock", "flock \"{dir}/tovrel-run.lock\": Input/output error"},
    {"pipe2", EMFILE, "start", "pipe2: Too many open files"},
    {"fork", EAGAIN, "start", "start \"/bin/true\": fork: Resource temporarily unavailable"},
    // In the child.
    {"setsid", EPERM, "start", "start \"/bin/true\": setsid: Operation not permitted"},
    {"pthread_sigmask", EINVAL, "start", "start \"/bin/true\": pthread_sigmask: Invalid argument"},
    {"dup2", EBADF, "start", "start \"/bin/true\": dup2: Bad file descriptor"},
    {"fchdir", EACCES, "start", "start \"/bin/true\": fchdir: Permission denied"},
    {"execve", ENOEXEC, "start", "start \"/bin/true\": execve: Exec format error"},
    // A priority refused is no failure: the program runs at the runner's own, and it is said.
    {"sched_setscheduler", EINVAL, "start rt", "sched_setscheduler: Invalid argument (EINVAL)",
     true},
    // Back in the runner: a failed wait is not taken for the program's end.
    {"waitpid", ECHILD, "ended", "its end was not seen"},
    {"kill", ESRCH, "interrupt", "kill SIGINT: No such process"},
    {"fsync", EIO, "write whole", "fsync \"{dir}/tovrel-run.json.*\": Input/output error"},
    {"pread", EIO, "read", "read -1"},
    // The temporary name is made from the process and the clock instead.
    {"getrandom", ENOSYS, "write whole", "", true},
    // A width that cannot be told is 80.
    {"ioctl_TIOCGWINSZ", EIO, "width", "width 80"},
    // A program's directory that cannot be told is the current one.
    {"readlink", EACCES, "self dir", "."},
};

TEST(Faults, TheRunnersCallsFailThroughTheTableAndSaySo) {
  int k = 0;
  const auto Folder = [&] {
    std::string why;
    Proc::FolderPtr f = Proc::OpenFolder(fs::absolute("run" + std::to_string(k++)), true, why);
    EXPECT_NE(f, nullptr) << why;
    return f;
  };
  for (const RunnerFault& c : runnerFaults) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.request + " " + std::strerror(c.err));
    const Proc::FolderPtr f = Folder();
    ASSERT_NE(f, nullptr);
    Outcome o;
    {
      OsFault::Guard g;
      Inject(c.entry, c.err);
      o = runnerRequests.at(c.request)(f.get());
    }
    EXPECT_EQ(o.ok, c.ok) << o.says;
    std::string says = c.says;
    if (const size_t at = says.find("{dir}"); at != std::string::npos)
      says.replace(at, 5, Proc::FolderPath(f.get()));
    EXPECT_TRUE(Holds(o.says, says)) << o.says;
    for (const auto& e : fs::directory_iterator(Proc::FolderPath(f.get())))
      EXPECT_EQ(e.path().filename().string().rfind("tovrel-run.json.", 0), std::string::npos)
          << e.path() << " is left over";
    const Proc::FolderPtr again = Folder();
    ASSERT_NE(again, nullptr);
    const Outcome works = runnerRequests.at(c.request)(again.get());
    EXPECT_TRUE(works.ok) << "once the fault is gone: " << works.says;
  }
}

// Every call of the table's list fails in some case of the three tables above.
TEST(Faults, EveryCallOfTheTableIsMadeToFail) {
  for (const std::string& n : OsFault::Names()) {
    const bool inProcess = std::any_of(std::begin(callFaults), std::end(callFaults),
                                       [&](const CallFault& c) { return n == c.entry; });
    const bool inStepRunner =
        std::any_of(std::begin(stepFaults), std::end(stepFaults), [&](const StepFault& c) {
          return std::string(c.steps).find("fault " + n + " ") != std::string::npos;
        });
    const bool inRunner = std::any_of(std::begin(runnerFaults), std::end(runnerFaults),
                                      [&](const RunnerFault& c) { return n == c.entry; });
    EXPECT_TRUE(inProcess || inStepRunner || inRunner) << n << " is never made to fail";
  }
}

// EINTR interrupts no Windows call: the layer calls again, and the request succeeds.
TEST(Faults, AnInterruptedCallIsCalledAgain) {
  struct Case {
    const char* entry;
    int skip;
    const char* request;
  } cases[] = {
      {"openat", 0, "mapping"},
      {"openat", 2, "mapping"},
      {"fcntl_OFD", 0, "mapping"},
      {"fcntl_OFD", 1, "mapping"},
      {"posix_fallocate", 0, "mapping"},
      {"open", 0, "append"},
      {"flock", 0, "append"},
      {"write", 0, "append"},
      {"read", 0, "timer"},
      {"poll", 0, "timer 1 s"},
      {"read", 0, "timer 1 s"},
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string name = "I" + std::to_string(k++) + "_" + c.entry;
    SCOPED_TRACE(name + " " + c.request);
    OsFault::Guard g;
    Inject(c.entry, 0, c.skip, 3);
    EXPECT_TRUE(requests.at(c.request)(name)) << Os::GetLastError();
    EXPECT_EQ(fault.intr, 0) << "the entry was not interrupted as often as the case thinks";
  }
}

// A write that would block on a non-blocking descriptor (a console shared with a program that
// made it so) waits until it can write: WriteFile on Windows blocks too.
TEST(Faults, AWriteThatWouldBlockWaitsAndWritesEverything) {
  OsFault::Guard g;
  Inject("write", 0, 0, 0);
  OsFault::Sys().write = [](int fd, const void* p, size_t n) -> ssize_t {
    if (++fault.calls <= 3) {
      errno = EAGAIN;
      return -1;
    }
    return sysDefault.write(fd, p, std::min<size_t>(n, 2));  // and in pieces
  };
  Os::File h = Os::CreateNewFile("a.log");
  ASSERT_NE(h, Os::InvalidFile);
  EXPECT_TRUE(Os::WriteFile(h, "line\r\n", 6));
  EXPECT_EQ(Child::ReadFile("a.log"), "line\r\n");
}

// ---- The modules on top -------------------------------------------------------------------------

// Injects the fault named by the first three arguments (entry, error, skip), then does the fourth:
//   tovrel   attaches a reader to Main        log      starts the log and writes a line
//   rotate   starts the log on a full file    mmsys    asks for the timer resolution
CHILD_ROLE(Faulted) {
  static OsFault::Guard g;
  const std::string what = args.at(3);
  if (what == "rotate") {
    std::ofstream("TovrelRcv016.log") << "oldest";
    std::ofstream("TovrelRcv.log") << "current";
    fs::resize_file("TovrelRcv.log", 134217728);
  }
  Inject(args.at(0), std::stoi(args.at(1)), std::stoi(args.at(2)));
  if (what == "tovrel") {
    Tovrel::Start();
    Tovrel::NewRdr(Tovrel::idMain);
  } else if (what == "log" || what == "rotate") {
    Log::Start();
    Log::Write(Cfg::midLog, Log::lvlMsg, "a line", false);
  } else if (what == "mmsys") {
    MMSys::Start();
  } else if (what == "mot") {
    Mot::Start();
  }
  return 0;
}

// Each failure ends the program with the module's own text: a fatal line on the log and the
// console, a run-time error or a fatal error on standard error. All of them come at start-up,
// where the chain of shutdowns ends the program with the return code's default, 255. (A write
// that fails everywhere would take standard error with it: the log's full device is a real
// fault in log_test and realfaults_test.)
TEST(Faults, TheModulesReportEachFailureAndEnd) {
  const std::string e = std::to_string(EACCES), n = std::to_string(ENOSPC),
                    m = std::to_string(ENOMEM), io = std::to_string(EIO);
  // The layer's own line: the object, the call, the error.
  const std::string s = Steps::SessionDir();
  auto Os = [](const std::string& what, const std::string& call, const char* why) {
    return "Os: " + what + ": " + call + " failed: " + why + "\r\n";
  };
  const std::string mutex = "object \"" + s + "/" + JudgeContract::countsMutex.File() + "\"",
                    buffer = "object \"" + s + "/" + JudgeContract::countsBuffer.File() + "\"";
  // A file of the log, in the case's own directory, which the loop puts in for "{dir}".
  const std::string logIn = "log file \"{dir}/";
  struct Case {
    const char* entry;
    int err, skip;
    const char* what;
    std::string fatal;  // the log's F line of Tovrel, or empty
    std::string err_;   // standard error, or empty
    int code;
  } cases[] = {
      {"openat", EACCES, 0, "tovrel", "NewMtx: CreateMutex failed, error code " + e,
       Os("session directory \"" + s + "\"", "openat", "Permission denied (EACCES)"), 255},
      {"posix_fallocate", ENOSPC, 0, "tovrel", "NewMtx: CreateMutex failed, error code " + n,
       Os(mutex, "posix_fallocate", "No space left on device (ENOSPC)"), 255},
      {"posix_fallocate", ENOSPC, 1, "tovrel", "NewShm: CreateFileMapping failed, error code " + n,
       Os(buffer, "posix_fallocate", "No space left on device (ENOSPC)"), 255},
      {"mmap", ENOMEM, 2, "tovrel", "NewShm: MapViewOfFile failed, error code " + m,
       Os(buffer, "mmap", "Cannot allocate memory (ENOMEM)"), 255},
      {"fcntl_OFD", EIO, 0, "tovrel", "NewMtx: CreateMutex failed, error code " + io,
       Os(mutex, "fcntl_OFD", "Input/output error (EIO)"), 255},
      {"open", EACCES, 0, "log", "",
       Os(logIn + "TovrelRcv.log\"", "open", "Permission denied (EACCES)") +
           "Run-time error: Log: create \"TovrelRcv.log\" failed, error code " + e + "\r\n",
       255},
      {"unlink", EACCES, 0, "rotate", "",
       Os(logIn + "TovrelRcv016.log\"", "unlink", "Permission denied (EACCES)") +
           "Run-time error: Log: delete \"TovrelRcv016.log\" failed, error code " + e + "\r\n",
       255},
      {"renameat2", EIO, 0, "rotate", "",
       Os(logIn + "TovrelRcv.log\"", "renameat2", "Input/output error (EIO)") +
           "Run-time error: Log: rename \"TovrelRcv.log\" failed, error code " + io + "\r\n",
       255},
      {"prctl", EPERM, 0, "mmsys", "", "MMSys: timeBeginPeriod failed\r\n", 255},
      {"timerfd_create", EMFILE, 0, "mot",
       "NewWinTimer: CreateWaitableTimer failed, err " + std::to_string(EMFILE),
       Os("waitable timer", "timerfd_create", "Too many open files (EMFILE)"), 255},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.what);
    const std::string dir = Steps::Dir("p" + std::to_string(k++));
    auto p =
        Child::Start("Faulted", {c.entry, std::to_string(c.err), std::to_string(c.skip), c.what},
                     Child::Options{dir, {}});
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.Code(), c.code) << p.Err();
    std::string err = c.err_;
    if (const size_t at = err.find("{dir}"); at != std::string::npos) err.replace(at, 5, dir);
    EXPECT_EQ(p.Err(), err);
    if (!c.fatal.empty()) {
      const std::string log = Child::ReadFile(dir + "/TovrelRcv.log");
      EXPECT_NE(log.find(" F " + c.fatal + "\r\n"), std::string::npos) << log;
      EXPECT_NE(p.Out().find(" F " + c.fatal + "\r\n"), std::string::npos) << p.Out();
    }
  }
}

}  // namespace
