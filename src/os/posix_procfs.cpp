// The posix platform layer: what /proc tells of processes and locks, for the lines that name who
// holds a lock or owns a mutex, and for the runner's run lock. Best effort throughout: what /proc
// does not tell (a process that has ended, another PID namespace, another user's files) is
// reported as not found, never as a failure. Sections, in order:
//   files of /proc, processes, locks.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os.h"
#include "posix_internal.h"
#include "printable.h"

namespace Os {
using namespace Posix;

// ---- Files of /proc -----------------------------------------------------------------------------
bool Posix::ReadProcFile(const char* path, char* s, size_t n) {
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

// ---- Processes ----------------------------------------------------------------------------------
// The name is the process's own (/proc/<pid>/comm), and the uid that of its entry. Another user
// may name a process with escape sequences that would clear the screen or hide what follows: the
// name is shown Printable.
const char* Posix::NameProcess(pid_t pid, Reason& who) {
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

// From /proc/<tid>/status, which every thread has, though /proc lists only processes.
pid_t Posix::ProcessOfThread(pid_t tid) {
  char p[64], status[4096];
  std::snprintf(p, sizeof p, "/proc/%d/status", static_cast<int>(tid));
  if (!ReadProcFile(p, status, sizeof status)) return 0;
  const char* t = std::strstr(status, "\nTgid:");
  int pid = 0;
  return t != nullptr && std::sscanf(t, "\nTgid: %d", &pid) == 1 ? static_cast<pid_t>(pid) : 0;
}

// ---- Locks --------------------------------------------------------------------------------------
// The kernel lists every lock in /proc/locks, with the process that took it, except an OFD lock,
// which belongs to an open file rather than a process ("-1"): that one is found through the
// "lock:" lines that /proc/<pid>/fdinfo/<fd> shows for each open file of a process.
bool Posix::ParseLockLine(const char* l, LockLine& k) {
  char type[8], end[24];
  // A waiter's line has "->" where the kind stands, and the fields after it do not scan.
  if (std::sscanf(l, "%*d: %15s %*s %7s %d %x:%x:%llu %llu %23s", k.kind, type, &k.pid, &k.devMajor,
                  &k.devMinor, &k.ino, &k.from, end) != 8)
    return false;
  k.write = std::strcmp(type, "WRITE") == 0;
  if (std::strcmp(end, "EOF") == 0) {
    k.to = ULLONG_MAX;
    return true;
  }
  char* rest = nullptr;
  k.to = std::strtoull(end, &rest, 10);
  return *rest == '\0';
}

bool Posix::LockLine::Covers(const struct stat& st, off_t byte) const {
  const auto b = static_cast<unsigned long long>(byte);
  return devMajor == major(st.st_dev) && devMinor == minor(st.st_dev) && ino == st.st_ino &&
         from <= b && b <= to;
}

namespace {
// Whether found(k) holds for some lock of the text, the lines of /proc/locks or of an fdinfo
// file (where "lock:" stands before each lock). Each line is read by itself.
template <class F>
bool AnyLock(const char* text, F found) {
  for (const char* l = text; l != nullptr && *l != '\0';) {
    const char* next = std::strchr(l, '\n');
    char line[256];
    std::snprintf(line, sizeof line, "%.*s", static_cast<int>(next != nullptr ? next - l : 255), l);
    const char* lock = std::strncmp(line, "lock:", 5) == 0 ? line + 5 : line;
    LockLine k{};
    if (ParseLockLine(lock, k) && found(k)) return true;
    l = next != nullptr ? next + 1 : nullptr;
  }
  return false;
}
}  // namespace

std::string Posix::FlockHolder(const struct stat& st) {
  std::vector<char> locks(1 << 20);
  if (!ReadProcFile("/proc/locks", locks.data(), locks.size())) return "";
  int pid = 0;
  if (!AnyLock(locks.data(), [&](const LockLine& k) {
        pid = k.pid;
        return std::strcmp(k.kind, "FLOCK") == 0 && k.pid > 0 && k.Covers(st, 0);
      }))
    return "";
  Reason who;
  return NameProcess(pid, who);
}

// Each process of /proc whose open files the user may see (its own), each open file, each lock.
pid_t Posix::OfdWriteHolder(const struct stat& st, off_t byte) {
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
      if (AnyLock(info.data(), [&](const LockLine& k) {
            return std::strcmp(k.kind, "OFDLCK") == 0 && k.write && k.Covers(st, byte);
          }))
        found = static_cast<pid_t>(pid);
    }
    sys.closedir(fds);
  }
  sys.closedir(procs);
  return found;
}

}  // namespace Os
