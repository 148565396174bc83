// The posix implementation of Proc, the runner's part of the operating system, on Linux. Every
// interruptible call is retried on EINTR (Retry); every descriptor is close-on-exec, so a
// program inherits only its three standard descriptors. Sections, as in proc.h:
//   programs, the real-time mode, the run lock, Main's first byte, the console, files.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "os.h"
#include "proc.h"

namespace Proc {
namespace {

template <typename F>
auto Retry(F f) {
  for (;;) {
    const auto r = f();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

std::string Why(const char* call, int e) {
  return std::string(call) + ": " + strerror(e);
}

// The same with the error's name: "sched_setscheduler: Operation not permitted (EPERM)".
std::string WhyNamed(const char* call, int e) {
  const char* name = strerrorname_np(e);
  return Why(call, e) + (name != nullptr ? std::string(" (") + name + ")" : "");
}

}  // namespace

// ---- Programs -----------------------------------------------------------------------------------
struct Program {
  pid_t pid = -1;
  bool ended = false;
  Ending ending;
  std::string mainPath;  // the object file of Main that the program maps, once seen
};

// posix_spawn with a session of its own (setsid): the terminal's Ctrl+C, and its SIGHUP when it
// closes, go to the runner's session only. The runner blocks the console signals in its main
// thread and ignores SIGPIPE and SIGXFSZ (Os::StartProcess, Os::SetConsoleCtrlHandler); the
// program gets an empty signal mask and the default actions back, as from a shell.
//
// The real-time priority is set by the child before exec (POSIX_SPAWN_SETSCHEDULER): the
// program's main thread, which runs the 1 ms period, has it from its first instruction, and every
// thread it starts inherits it; the runner, which runs all the time and never needs it, stays as
// it is. A child that may not set it fails before exec, and posix_spawn gives back EPERM (the
// failed child is reaped by the C library): the program is started again without it. The
// kernel's real-time throttling (sched_rt_runtime_us) leaves the other tasks their share should
// a program spin.
ProgramPtr Start(const std::string& exe, const std::string& dir, const std::string& out,
                 const std::optional<RealTime>& realTime, std::string& got, std::string& refused,
                 std::string& why) {
  got.clear();
  refused.clear();
  const int fd = Retry([&] {
    return open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  });
  if (fd < 0) {
    why = Why(("open \"" + out + "\"").c_str(), errno);
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fd, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, s);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  const auto spawn = [&](bool rt, pid_t& pid) {
    posix_spawnattr_t a;
    posix_spawnattr_init(&a);
    posix_spawnattr_setsigmask(&a, &none);
    posix_spawnattr_setsigdefault(&a, &defaults);
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (rt) {
      sched_param sp{};
      sp.sched_priority = realTime->level;
      posix_spawnattr_setschedpolicy(&a, SCHED_FIFO);
      posix_spawnattr_setschedparam(&a, &sp);
      flags |= POSIX_SPAWN_SETSCHEDULER;
    }
    posix_spawnattr_setflags(&a, flags);
    const int e = posix_spawn(&pid, exe.c_str(), &fa, &a, argv, environ);
    posix_spawnattr_destroy(&a);
    return e;
  };
  pid_t pid = -1;
  int e = spawn(realTime.has_value(), pid);
  if (e == EPERM && realTime) {
    refused = WhyNamed("sched_setscheduler", e);
    e = spawn(false, pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(fd);
  if (e != 0) {
    why = Why(("start \"" + exe + "\"").c_str(), e);
    return nullptr;
  }
  if (realTime) {
    // What the program runs at, as the kernel tells it; it has not been waited for, so the pid is
    // still the program's.
    sched_param sp{};
    const int policy = sched_getscheduler(pid);
    if (policy == SCHED_FIFO && sched_getparam(pid, &sp) == 0)
      got = "SCHED_FIFO " + std::to_string(sp.sched_priority);
    else
      got = policy == SCHED_OTHER ? "normal priority" : "policy " + std::to_string(policy);
  }
  ProgramPtr p(new Program);
  p->pid = pid;
  return p;
}

void ProgramDeleter::operator()(Program* p) const {
  delete p;
}

bool Ended(Program* p, Ending& e) {
  if (!p->ended) {
    int st = 0;
    const pid_t r = Retry([&] { return waitpid(p->pid, &st, WNOHANG); });
    if (r == p->pid) {
      p->ended = true;
      if (WIFEXITED(st)) {
        p->ending.exitCode = WEXITSTATUS(st);
      } else if (WIFSIGNALED(st)) {
        const char* abbrev = sigabbrev_np(WTERMSIG(st));
        p->ending.signal = abbrev != nullptr ? std::string("SIG") + abbrev
                                             : "signal " + std::to_string(WTERMSIG(st));
      }
    }
  }
  if (p->ended) e = p->ending;
  return p->ended;
}

// Until Ended has seen the end, the pid is the runner's unreaped child: never another process.
bool Interrupt(Program* p) {
  return !p->ended && kill(p->pid, SIGINT) == 0;
}

void Kill(Program* p) {
  if (!p->ended) kill(p->pid, SIGKILL);
}

std::optional<int> HelperRole(int, char**) {
  return std::nullopt;
}

// ---- The real-time mode -------------------------------------------------------------------------
// The kernel keeps the processors out of idle states slower to leave than the value written for
// as long as the descriptor stays open (the PM QoS interface); closing it ends the request. A
// 32-bit binary value is what the interface reads.
struct LatencyHold {
  int fd = -1;
};

void LatencyHoldDeleter::operator()(LatencyHold* h) const {
  close(h->fd);
  delete h;
}

LatencyHoldPtr HoldLowLatency(std::string& got) {
  static const char* const path = "/dev/cpu_dma_latency";
  const int fd = Retry([&] { return open(path, O_WRONLY | O_CLOEXEC); });
  if (fd < 0) {
    got = Why(path, errno);
    return nullptr;
  }
  const std::int32_t zero = 0;
  if (Retry([&] { return write(fd, &zero, sizeof zero); }) != static_cast<ssize_t>(sizeof zero)) {
    got = Why((std::string("write ") + path).c_str(), errno);
    close(fd);
    return nullptr;
  }
  got = std::string(path) + " held at 0 us";
  LatencyHoldPtr h(new LatencyHold);
  h->fd = fd;
  return h;
}

// ---- The run lock -------------------------------------------------------------------------------
// flock on a file of its own: the kernel drops it when the runner ends, however it ends.
Lock TakeRunLock(const std::string& path, std::string& why) {
  const int fd =
      Retry([&] { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644); });
  if (fd < 0) {
    why = Why(("open \"" + path + "\"").c_str(), errno);
    return Lock::failed;
  }
  if (Retry([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    const int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return Lock::busy;
    why = Why(("flock \"" + path + "\"").c_str(), e);
    return Lock::failed;
  }
  return Lock::taken;  // the descriptor stays open until the runner ends
}

// ---- Main's first byte --------------------------------------------------------------------------
// The object file is the one that the receiver maps, named in /proc/<pid>/maps: where the
// platform layer keeps the user's objects is its own decision, and the runner reads what the
// receiver actually uses.
namespace {
std::string MappedMain(pid_t pid) {
  static const std::string tail = "/Tovrel_Main_Buffer";
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string l; std::getline(maps, l);) {
    const size_t at = l.find('/');
    if (at == std::string::npos || l.size() < tail.size() ||
        l.compare(l.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    return l.substr(at);
  }
  return "";
}
}  // namespace

std::optional<std::uint8_t> MainFirstByte(Program* receiver) {
  if (receiver == nullptr || receiver->ended) return std::nullopt;
  if (receiver->mainPath.empty()) receiver->mainPath = MappedMain(receiver->pid);
  if (receiver->mainPath.empty()) return std::nullopt;
  const int fd = Retry([&] {
    return open(receiver->mainPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  });
  if (fd < 0) {
    receiver->mainPath.clear();  // looked up again next time
    return std::nullopt;
  }
  struct stat s {};
  std::uint8_t b = 0;
  const bool read =
      fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && Retry([&] { return pread(fd, &b, 1, 0); }) == 1;
  close(fd);
  if (!read) return std::nullopt;
  return b;
}

// ---- The console --------------------------------------------------------------------------------
bool OutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

int OutWidth() {
  winsize w{};
  if (Retry([&] { return ioctl(STDOUT_FILENO, TIOCGWINSZ, &w); }) == 0 && w.ws_col > 0)
    return w.ws_col;
  return 80;
}

namespace {
// SIGPIPE is ignored (Os::StartProcess): a reader that has gone is an EPIPE here, a closed
// terminal an EIO; either ends the write, and the text is lost.
void WriteAll(int fd, const std::string& s) {
  const char* c = s.data();
  size_t n = s.size();
  while (n > 0) {
    const ssize_t w = Retry([&] { return write(fd, c, n); });
    if (w <= 0) return;
    c += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

void Out(const std::string& s) {
  WriteAll(STDOUT_FILENO, s);
}

void Err(const std::string& s) {
  WriteAll(STDERR_FILENO, s);
}

bool ConsoleIsOwnAlone() {
  return false;
}

void WaitForKey() {}

std::string StopName(std::uint32_t ctrlType) {
  switch (ctrlType) {
    case Os::ctrlCEvent:
      return "Ctrl+C";
    case Os::ctrlBreakEvent:
      return "SIGQUIT";
    case Os::ctrlCloseEvent:
      return "SIGHUP";
    case Os::ctrlShutdownEvent:
      return "SIGTERM";
  }
  return "signal";
}

// ---- Files --------------------------------------------------------------------------------------
std::string SelfDir() {
  char p[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", p, sizeof p - 1);
  if (n <= 0) return ".";
  const std::string s(p, static_cast<size_t>(n));
  const size_t slash = s.rfind('/');
  return slash == 0 ? "/" : s.substr(0, slash);
}

std::string ProgramFile(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

bool MoveOver(const std::string& from, const std::string& to, std::string& why) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  why = Why(("rename \"" + from + "\" to \"" + to + "\"").c_str(), errno);
  return false;
}

}  // namespace Proc
