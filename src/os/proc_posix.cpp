// The posix implementation of Proc, the runner's part of the operating system, on Linux. It
// calls the system through the platform layer's call table (posix_sys.h), so that a test can
// make any of its calls fail, and shares the layer's helpers (posix_internal.h): every
// interruptible call is retried on EINTR (Retry), and an error is told in the layer's words.
// Every descriptor is close-on-exec, so a program inherits only its three standard descriptors.
// Every file of the working folder is opened relative to the folder's descriptor, with
// O_NOFOLLOW and O_NONBLOCK, and kept only when it is a regular file of the user's. Sections, as
// in proc.h:
//   the working folder, programs, the real-time mode, the machine, the run lock, the console,
//   files.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "os.h"
#include "posix_internal.h"
#include "printable.h"
#include "proc.h"

namespace Proc {
namespace {

using Os::Posix::Retry;
using Os::Posix::sys;

// "write: No space left on device": the call (and what it was made on) and the system's reason.
std::string Why(const std::string& call, int e) {
  return call + ": " + Os::Posix::ErrorMeaning(e);
}

// The same with the error's name: "sched_setscheduler: Operation not permitted (EPERM)".
std::string WhyNamed(const std::string& call, int e) {
  return call + ": " + Os::Posix::ErrorText(e).text;
}

std::string Quoted(const std::string& call, const std::string& path) {
  return call + " \"" + Os::Printable(path) + "\"";
}

// "uid 1000 (alice)", or "uid 1000" when the user database does not name it.
std::string User(uid_t uid) {
  passwd pw{}, *found = nullptr;
  char buf[1024];
  std::string s = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    s += " (" + Os::Printable(found->pw_name) + ")";
  return s;
}

std::string Mode(mode_t m) {
  char t[8];
  std::snprintf(t, sizeof t, "%04o", static_cast<unsigned>(m & 07777));
  return t;
}

// What a file of the folder is when it is not a regular file of the user's; "" when it is one.
std::string NotOwnRegular(const struct stat& st) {
  const mode_t t = st.st_mode & S_IFMT;
  const char* kind = t == S_IFREG    ? nullptr
                     : t == S_IFLNK  ? "a symbolic link"
                     : t == S_IFIFO  ? "a FIFO"
                     : t == S_IFDIR  ? "a directory"
                     : t == S_IFSOCK ? "a socket"
                     : t == S_IFCHR  ? "a character device"
                     : t == S_IFBLK  ? "a block device"
                                     : "not a regular file";
  if (kind != nullptr) return std::string("it is ") + kind + ", not a regular file";
  if (st.st_uid != geteuid())
    return "it belongs to " + User(st.st_uid) + ", not to " + User(geteuid()) +
           " who runs the runner";
  return "";
}

}  // namespace

// ---- The working folder -------------------------------------------------------------------------
// The folder is opened once, with O_NOFOLLOW (its last component is no symbolic link) and
// O_DIRECTORY, and checked by fstat on that descriptor: the user's own, and no group or other
// write bit (a 1777 folder such as /tmp is anybody's). Everything after goes through the
// descriptor, so that another user who could rename a parent folder still cannot swap the
// folder under the run.
struct Folder {
  int fd = -1;
  std::string path;
};

void FolderDeleter::operator()(Folder* f) const {
  sys.close(f->fd);
  delete f;
}

FolderPtr OpenFolder(const std::string& path, bool make, std::string& why) {
  bool made = false;
  if (make) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (sys.mkdir(path.c_str(), 0755) == 0)
      made = true;
    else if (errno != EEXIST) {
      why = "it cannot be made: " + Why("mkdir", errno);
      return nullptr;
    }
  }
  const int fd = Retry([&] {
    return sys.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  });
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if ((e == ELOOP || e == ENOTDIR) &&
        sys.fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      why =
          S_ISLNK(st.st_mode) ? "it is a symbolic link, not a directory" : "it is not a directory";
    else
      why = "it cannot be opened: " + Why("open", e);
    return nullptr;
  }
  FolderPtr f(new Folder{fd, path});
  struct stat st {};
  if (sys.fstat(fd, &st) != 0) {
    why = "it cannot be opened: " + Why("fstat", errno);
    return nullptr;
  }
  // Made here: 0755 whatever the umask.
  if (made && (st.st_mode & 07777) != 0755 && sys.fchmod(fd, 0755) == 0)
    st.st_mode = S_IFDIR | 0755;
  if (st.st_uid != geteuid()) {
    why = "it belongs to " + User(st.st_uid) + ", not to " + User(geteuid()) +
          " who runs the runner (mode " + Mode(st.st_mode) + ")";
    return nullptr;
  }
  if ((st.st_mode & 022) != 0) {
    why = "other users can write to it (mode " + Mode(st.st_mode) + "); \"chmod go-w\" makes it " +
          "the user's alone";
    return nullptr;
  }
  return f;
}

const std::string& FolderPath(const Folder* f) {
  return f->path;
}

std::string PathIn(const Folder* f, const std::string& name) {
  return f->path + (!f->path.empty() && f->path.back() == '/' ? "" : "/") + name;
}

namespace {
// The file name of the folder opened with flags, when it is a regular file of the user's: looked
// at before it is opened, so that nothing else is ever opened, and again on the descriptor, so
// that a file put there meanwhile is not taken. -1 otherwise, with absent or why.
int OpenChecked(const Folder* f, const std::string& name, int flags, mode_t mode, bool& absent,
                std::string& why) {
  absent = false;
  struct stat st {};
  if (sys.fstatat(f->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (const std::string bad = NotOwnRegular(st); !bad.empty()) {
      why = Os::Printable(name) + " refused: " + bad;
      return -1;
    }
  } else if (errno == ENOENT && (flags & O_CREAT) == 0) {
    absent = true;
    why = Os::Printable(name) + " is not there";
    return -1;
  }
  const int fd = Retry([&] {
    return sys.openat(f->fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      mode);
  });
  if (fd < 0) {
    absent = errno == ENOENT && (flags & O_CREAT) == 0;
    why = Why(Quoted("open", PathIn(f, name)), errno);
    return -1;
  }
  if (sys.fstat(fd, &st) != 0) {
    why = Why(Quoted("fstat", PathIn(f, name)), errno);
    sys.close(fd);
    return -1;
  }
  if (const std::string bad = NotOwnRegular(st); !bad.empty()) {
    why = Os::Printable(name) + " refused: " + bad;
    sys.close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

struct File {
  int fd = -1;
};

void FileDeleter::operator()(File* f) const {
  sys.close(f->fd);
  delete f;
}

FilePtr OpenRead(const Folder* f, const std::string& name, bool& absent, std::string& why) {
  const int fd = OpenChecked(f, name, O_RDONLY, 0, absent, why);
  if (fd < 0) return nullptr;
  return FilePtr(new File{fd});
}

std::uint64_t FileSize(const File* f) {
  struct stat st {};
  return sys.fstat(f->fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

long long ReadAt(const File* f, std::uint64_t offset, char* buf, std::size_t n) {
  return Retry([&] { return sys.pread(f->fd, buf, n, static_cast<off_t>(offset)); });
}

std::optional<std::uint64_t> SizeOf(const Folder* f, const std::string& name) {
  bool absent = false;
  std::string why;
  const FilePtr file = OpenRead(f, name, absent, why);
  if (file == nullptr) return std::nullopt;
  return FileSize(file.get());
}

namespace {
// A name for a temporary file beside name that nobody can guess before it is made:
// "<name>.<16 random hex digits>".
std::string TemporaryName(const std::string& name) {
  std::uint64_t r = 0;
  if (sys.getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    r = static_cast<std::uint64_t>(getpid()) << 32 ^ static_cast<std::uint64_t>(clock());
  char t[24];
  std::snprintf(t, sizeof t, ".%016llx", static_cast<unsigned long long>(r));
  return name + t;
}

// Creates a temporary file beside name exclusively (O_EXCL: never one that is there already),
// with mode (less the umask); -1 with why.
int CreateTemporary(const Folder* f, const std::string& name, mode_t mode, std::string& tmp,
                    std::string& why) {
  for (int tries = 0; tries < 8; ++tries) {
    tmp = TemporaryName(name);
    const int fd = Retry([&] {
      return sys.openat(f->fd, tmp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    });
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      why = Why(Quoted("open", PathIn(f, tmp)), errno);
      return -1;
    }
  }
  why = Why(Quoted("open", PathIn(f, tmp)), EEXIST);
  return -1;
}
}  // namespace

bool WriteWhole(const Folder* f, const std::string& name, const std::string& data,
                std::string& why) {
  std::string tmp;
  const int fd = CreateTemporary(f, name, 0644, tmp, why);
  if (fd < 0) return false;
  const auto fail = [&](const char* call, int e) {
    why = Why(Quoted(call, PathIn(f, call == std::string("rename") ? name : tmp)), e);
    sys.close(fd);
    sys.unlinkat(f->fd, tmp.c_str(), 0);
    return false;
  };
  for (size_t at = 0; at < data.size();) {
    const ssize_t w = Retry([&] { return sys.write(fd, data.data() + at, data.size() - at); });
    if (w < 0) return fail("write", errno);
    if (w == 0) return fail("write", EIO);
    at += static_cast<size_t>(w);
  }
  if (Retry([&] { return sys.fsync(fd); }) != 0) return fail("fsync", errno);
  if (sys.renameat2(f->fd, tmp.c_str(), f->fd, name.c_str(), 0) != 0) return fail("rename", errno);
  sys.close(fd);
  return true;
}

bool CanWrite(const Folder* f, std::string& why) {
  std::string tmp;
  const int fd = CreateTemporary(f, ".tovrel-run-probe", 0600, tmp, why);
  if (fd < 0) return false;
  sys.close(fd);
  sys.unlinkat(f->fd, tmp.c_str(), 0);
  return true;
}

// The programs lock their logs (flock) for as long as they run.
std::string WrittenBy(const Folder* f, const std::string& name) {
  struct stat st {};
  if (sys.fstatat(f->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return "";
  return Os::Posix::FlockHolder(st);
}

// ---- Programs -----------------------------------------------------------------------------------
struct Program {
  pid_t pid = -1;
  bool ended = false;
  Ending ending;
};

// The program is started by fork and exec, and the child sets up before exec what the program
// must have from its first instruction on:
// - a session of its own (setsid): the terminal's Ctrl+C, and its SIGHUP when it closes, go to
//   the runner's session only;
// - the parent-death signal SIGINT (PR_SET_PDEATHSIG): when the runner ends, however it ends,
//   SIGKILL included, the kernel stops the program the way Ctrl+C does. The signal follows the
//   thread that forked, so the runner starts the programs from its main thread, which lives for
//   the run; a runner that died before the child set it is seen by getppid, and the child ends
//   before exec;
// - an empty signal mask and the default actions (the runner blocks the console signals in its
//   main thread and ignores SIGPIPE and SIGXFSZ: Os::StartProcess, Os::SetConsoleCtrlHandler),
//   as from a shell;
// - the real-time priority when asked for (SCHED_FIFO): the program's main thread, which runs the
//   1 ms period, has it from its first instruction, and every thread it starts inherits it; the
//   runner, which runs all the time and never needs it, stays as it is. A child that may not set
//   it goes on without, and says so through the pipe; the kernel's real-time throttling
//   (sched_rt_runtime_us) leaves the other tasks their share should a program spin.
// Between fork and exec the child calls only what is safe in a child of a threaded process. It
// reports each failure as a record (what, errno) through a close-on-exec pipe: the parent reads
// until the exec closes it.
ProgramPtr Start(const std::string& exe, const Folder* dir, const std::string& out,
                 const std::optional<RealTime>& realTime, std::string& got, std::string& refused,
                 std::string& why) {
  got.clear();
  refused.clear();
  bool absent = false;
  const int fd = OpenChecked(dir, out, O_WRONLY | O_CREAT, 0644, absent, why);
  if (fd < 0) return nullptr;
  if (sys.ftruncate(fd, 0) != 0) {
    why = Why(Quoted("ftruncate", PathIn(dir, out)), errno);
    sys.close(fd);
    return nullptr;
  }
  const int null = Retry([] { return sys.open("/dev/null", O_RDONLY | O_CLOEXEC, 0); });
  int report[2];
  if (null < 0 || sys.pipe2(report, O_CLOEXEC) != 0) {
    why = Why(null < 0 ? "open \"/dev/null\"" : "pipe2", errno);
    sys.close(fd);
    if (null >= 0) sys.close(null);
    return nullptr;
  }
  enum : int { schedRefused = 1, setupFailed = 2 };
  struct Record {
    int what, err, step;
  };
  sigset_t none;
  sigemptyset(&none);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  const pid_t runner = getpid();
  const pid_t pid = sys.fork();
  if (pid == 0) {
    const auto tell = [&](int what, int step) {
      const Record r{what, errno, step};
      (void)!sys.write(report[1], &r, sizeof r);
    };
    const auto fail = [&](int step) {
      tell(setupFailed, step);
      _exit(127);
    };
    if (sys.prctl(PR_SET_PDEATHSIG, SIGINT) != 0) fail(0);
    if (getppid() != runner) _exit(127);  // the runner has gone already
    if (sys.setsid() < 0) fail(1);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGXFSZ})
      sys.sigaction(sig, &dfl, nullptr);
    if (const int e = sys.pthread_sigmask(SIG_SETMASK, &none, nullptr); e != 0) {
      errno = e;  // the call gives its error as its result
      fail(2);
    }
    if (realTime) {
      sched_param sp{};
      sp.sched_priority = realTime->level;
      if (sys.sched_setscheduler(0, SCHED_FIFO, &sp) != 0) tell(schedRefused, 3);
    }
    if (sys.dup2(null, STDIN_FILENO) < 0 || sys.dup2(fd, STDOUT_FILENO) < 0 ||
        sys.dup2(fd, STDERR_FILENO) < 0)
      fail(4);
    if (sys.fchdir(dir->fd) != 0) fail(5);
    sys.execve(exe.c_str(), argv, environ);
    fail(6);
  }
  const int forkErr = errno;
  sys.close(report[1]);
  sys.close(fd);
  sys.close(null);
  if (pid < 0) {
    sys.close(report[0]);
    why = Why("start \"" + exe + "\": fork", forkErr);
    return nullptr;
  }
  Record r{};
  for (ssize_t n; (n = Retry([&] { return sys.read(report[0], &r, sizeof r); })) == sizeof r;) {
    if (r.what == schedRefused) refused = WhyNamed("sched_setscheduler", r.err);
    if (r.what == setupFailed) break;
  }
  sys.close(report[0]);
  if (r.what == setupFailed) {
    static const char* const steps[] = {"prctl PR_SET_PDEATHSIG",
                                        "setsid",
                                        "pthread_sigmask",
                                        "sched_setscheduler",
                                        "dup2",
                                        "fchdir",
                                        "execve"};
    int st = 0;
    Retry([&] { return sys.waitpid(pid, &st, 0); });
    why = Why("start \"" + exe + "\": " + steps[r.step], r.err);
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
    const pid_t r = Retry([&] { return sys.waitpid(p->pid, &st, WNOHANG); });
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
bool Interrupt(Program* p, std::string& why) {
  if (p->ended) {
    why = "it has ended";
    return false;
  }
  if (sys.kill(p->pid, SIGINT) == 0) return true;
  why = Why("kill SIGINT", errno);
  return false;
}

void Kill(Program* p) {
  if (!p->ended) sys.kill(p->pid, SIGKILL);
}

std::uint32_t Id(const Program* p) {
  return static_cast<std::uint32_t>(p->pid);
}

std::optional<std::string> PriorityClassOf(const Program*) {
  return std::nullopt;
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
  sys.close(h->fd);
  delete h;
}

LatencyHoldPtr HoldLowLatency(std::string& got) {
  static const char* const path = "/dev/cpu_dma_latency";
  const int fd = Retry([&] { return sys.open(path, O_WRONLY | O_CLOEXEC, 0); });
  if (fd < 0) {
    got = Why(path, errno);
    return nullptr;
  }
  const std::int32_t zero = 0;
  if (Retry([&] { return sys.write(fd, &zero, sizeof zero); }) !=
      static_cast<ssize_t>(sizeof zero)) {
    got = Why((std::string("write ") + path).c_str(), errno);
    sys.close(fd);
    return nullptr;
  }
  got = std::string(path) + " held at 0 us";
  LatencyHoldPtr h(new LatencyHold);
  h->fd = fd;
  return h;
}

// ---- The machine --------------------------------------------------------------------------------
}  // namespace Proc

namespace Os::Posix {

std::optional<CpuTicks> ParseCpuLine(std::string_view stat) {
  const std::string_view line = stat.substr(0, stat.find('\n'));
  if (line.substr(0, 4) != "cpu ") return std::nullopt;
  CpuTicks t;
  const char* at = line.data() + 4;
  const char* const end = line.data() + line.size();
  for (int k = 0; k < 8; ++k) {
    while (at < end && *at == ' ') ++at;
    std::uint64_t v = 0;
    const auto [next, ec] = std::from_chars(at, end, v);
    if (ec != std::errc() || (next < end && *next != ' ')) return std::nullopt;
    if (__builtin_add_overflow(t.total, v, &t.total)) return std::nullopt;
    if (k == 7) t.steal = v;
    at = next;
  }
  return t;
}

std::optional<std::pair<double, double>> StealBetween(CpuTicks a, CpuTicks b, long hz) {
  if (hz <= 0 || b.total <= a.total || b.steal < a.steal || b.steal - a.steal > b.total - a.total)
    return std::nullopt;
  const auto steal = static_cast<double>(b.steal - a.steal);
  return std::pair{std::round(1000 * steal / static_cast<double>(b.total - a.total)) / 10,
                   std::round(100 * steal / static_cast<double>(hz)) / 100};
}

CmdlineValues ParseCmdline(std::string_view cmdline) {
  CmdlineValues v;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\0'; };
  for (size_t i = 0; i < cmdline.size();) {
    if (blank(cmdline[i])) {
      ++i;
      continue;
    }
    // A word ends at a blank outside double quotes; the quotes are not part of it.
    std::string word;
    for (bool quoted = false; i < cmdline.size() && (quoted || !blank(cmdline[i])); ++i) {
      if (cmdline[i] == '"')
        quoted = !quoted;
      else
        word += cmdline[i];
    }
    if (word == "--") break;
    const size_t eq = word.find('=');
    const std::string_view key = std::string_view(word).substr(0, eq);
    for (size_t k = 0; k < v.size(); ++k)
      if (key == Proc::Machine::cmdlineKeys[k])
        v[k] = eq == std::string::npos ? std::string() : word.substr(eq + 1);
  }
  return v;
}

CpuInfo ParseCpuInfo(std::string_view cpuinfo) {
  CpuInfo c;
  const auto trim = [](std::string_view s) {
    const size_t from = s.find_first_not_of(" \t");
    if (from == std::string_view::npos) return std::string_view();
    return s.substr(from, s.find_last_not_of(" \t") - from + 1);
  };
  while (!cpuinfo.empty() && (!c.model || !c.hypervisor)) {
    const size_t nl = cpuinfo.find('\n');
    const std::string_view line = cpuinfo.substr(0, nl);
    cpuinfo = nl == std::string_view::npos ? std::string_view() : cpuinfo.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (key == "model name" && !c.model && !value.empty()) c.model = std::string(value);
    if (key == "flags" && !c.hypervisor) {
      std::string flags(1, ' ');
      flags.append(value).append(1, ' ');
      c.hypervisor = flags.find(" hypervisor ") != std::string::npos;
    }
  }
  return c;
}

}  // namespace Os::Posix

namespace Proc {
namespace {

// The text of a small file of /proc or /sys, at most n - 1 bytes, without the blanks and the
// line end that close it; nothing when it cannot be read or holds nothing else.
std::optional<std::string> ReadText(const char* path, size_t n) {
  std::string buf(n, '\0');
  if (!Os::Posix::ReadProcFile(path, buf.data(), n)) return std::nullopt;
  buf.resize(std::strlen(buf.c_str()));
  while (!buf.empty() && (buf.back() == '\n' || buf.back() == ' ' || buf.back() == '\t'))
    buf.pop_back();
  if (buf.empty()) return std::nullopt;
  return buf;
}

// The first line of /proc/stat, which comes first in its first 4 KiB.
std::optional<Os::Posix::CpuTicks> CpuTicksNow() {
  const std::optional<std::string> stat = ReadText("/proc/stat", 4096);
  return stat ? Os::Posix::ParseCpuLine(*stat) : std::nullopt;
}

}  // namespace

// A kernel built with PREEMPT_RT says so in its version (older ones wrote "PREEMPT RT"), and
// from 6.12 on also in /sys/kernel/realtime. The DMI system vendor names the hypervisor only on
// a virtual machine ("QEMU", "Microsoft Corporation"); on real hardware it names the maker, so
// it is read only when the processor says it is virtualised. The first processor's block of
// /proc/cpuinfo, which holds the model and the flags, is well within its first 16 KiB.
Machine LookAtMachine() {
  Machine m;
  utsname u{};
  if (uname(&u) == 0) {
    const std::string_view version = u.version;
    m.kernel = u.release;
    m.preemptRt = version.find("PREEMPT_RT") != std::string_view::npos ||
                  version.find("PREEMPT RT") != std::string_view::npos ||
                  ReadText("/sys/kernel/realtime", 8) == "1";
  }
  if (const std::optional<std::string> c = ReadText("/proc/cmdline", 8192))
    m.kernelCmdline = Os::Posix::ParseCmdline(*c);
  if (const std::optional<std::string> c = ReadText("/proc/cpuinfo", 16384)) {
    Os::Posix::CpuInfo info = Os::Posix::ParseCpuInfo(*c);
    m.cpuModel = std::move(info.model);
    m.virtualised = info.hypervisor;
  }
  if (m.virtualised == true) m.hypervisorVendor = ReadText("/sys/class/dmi/id/sys_vendor", 256);
  if (const long n = sysconf(_SC_NPROCESSORS_ONLN); n > 0) m.cpus = static_cast<std::uint32_t>(n);
  m.clocksource = ReadText("/sys/devices/system/clocksource/clocksource0/current_clocksource", 256);
  m.cpuDmaLatencyHeld = false;  // the runner says so when its hold is taken
  if (const auto t = CpuTicksNow()) m.ticksAtStart = {t->steal, t->total};
  return m;
}

// Reading /dev/cpu_dma_latency gives the latency in effect, the least of all requests, as a
// 32-bit binary value; the open adds a request of the default (no limit), which changes nothing
// and ends with the close. Only root may open it.
void LookDuringRun(Machine& m) {
  const int fd = Retry([] { return sys.open("/dev/cpu_dma_latency", O_RDONLY | O_CLOEXEC, 0); });
  if (fd < 0) return;
  std::int32_t us = 0;
  if (Retry([&] { return sys.read(fd, &us, sizeof us); }) == static_cast<ssize_t>(sizeof us))
    m.cpuDmaLatencyUs = us;
  sys.close(fd);
}

void LookAtEnd(Machine& m) {
  const auto end = CpuTicksNow();
  if (!m.ticksAtStart || !end) return;
  const Os::Posix::CpuTicks start{(*m.ticksAtStart)[0], (*m.ticksAtStart)[1]};
  if (const auto s = Os::Posix::StealBetween(start, *end, sysconf(_SC_CLK_TCK))) {
    m.stealPercent = s->first;
    m.stealSeconds = s->second;
  }
}

// ---- The run lock -------------------------------------------------------------------------------
// flock on a file of its own, mode 0600, so that no other user can open it to hold a lock of
// its own there: the kernel drops the lock when the runner ends, however it ends. A file made
// with other modes by an earlier version is narrowed to 0600.
Lock TakeRunLock(const Folder* f, const std::string& name, std::string& why) {
  bool absent = false;
  const int fd = OpenChecked(f, name, O_RDWR | O_CREAT, 0600, absent, why);
  if (fd < 0) return Lock::failed;
  struct stat st {};
  const char* failed = sys.fstat(fd, &st) != 0                                ? "fstat"
                       : (st.st_mode & 077) != 0 && sys.fchmod(fd, 0600) != 0 ? "fchmod"
                                                                              : nullptr;
  if (failed != nullptr) {
    why = Why(Quoted(failed, PathIn(f, name)), errno);
    sys.close(fd);
    return Lock::failed;
  }
  if (Retry([&] { return sys.flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    const int e = errno;
    sys.close(fd);
    if (e != EWOULDBLOCK) {
      why = Why(Quoted("flock", PathIn(f, name)), e);
      return Lock::failed;
    }
    const std::string who = Os::Posix::FlockHolder(st);
    why = "it is held by " + (who.empty() ? std::string("another process") : who);
    return Lock::busy;
  }
  return Lock::taken;  // the descriptor stays open until the runner ends
}

// ---- The console --------------------------------------------------------------------------------
bool OutIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

int OutWidth() {
  winsize w{};
  if (Retry([&] { return sys.ioctl_TIOCGWINSZ(STDOUT_FILENO, &w); }) == 0 && w.ws_col > 0)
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
    const ssize_t w = Retry([&] { return sys.write(fd, c, n); });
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
  const ssize_t n = sys.readlink("/proc/self/exe", p, sizeof p - 1);
  if (n <= 0) return ".";
  const std::string s(p, static_cast<size_t>(n));
  const size_t slash = s.rfind('/');
  return slash == 0 ? "/" : s.substr(0, slash);
}

std::string ProgramFile(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

}  // namespace Proc
