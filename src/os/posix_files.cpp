// The posix platform layer: the files of the log, opened relative to the current directory and
// without sharing, as on Windows. One section:
//   files.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "os.h"
#include "posix_internal.h"

namespace Os {
using namespace Posix;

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

// Who holds the flock on the file st, "it is in use by process 1234 (TovrelRcv, uid 1000)";
// "it is in use by another process" when the kernel's list does not tell (the lock has gone
// meanwhile, or its holder is in another PID namespace).
const char* Holder(const struct stat& st, Reason& why) {
  const std::string who = FlockHolder(st);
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
    return errno == ENOENT || ExplainLog(name, "fstatat", errno);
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
    return ExplainLog(from, "renameat2", errno);
  return true;
}

}  // namespace Os
