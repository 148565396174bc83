// The posix platform layer: where the named objects live, and what the layer takes for the
// user's own. Sections, in order:
//   the user's own files, the session directory, a live object looked at.
// The objects themselves are in posix_objects.cpp (lifetime, mappings) and posix_mutex.cpp.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os.h"
#include "posix_internal.h"

namespace Os {
using namespace Posix;

// ---- The user's own files -----------------------------------------------------------------------
const char* Posix::NotPrivate(const struct stat& s, uid_t uid, mode_t shut, Reason& why) {
  if (s.st_uid != uid)
    return why.Say("it belongs to uid %u, not to uid %u", static_cast<unsigned>(s.st_uid),
                   static_cast<unsigned>(uid));
  if ((s.st_mode & shut) != 0)
    return why.Say("its mode %04o lets group or others %s",
                   static_cast<unsigned>(s.st_mode & 07777),
                   (shut & 044) != 0 ? "in" : "write to it");
  return nullptr;
}

const char* Posix::NotOwnFile(const struct stat& s, mode_t shut, Reason& why) {
  if (S_ISLNK(s.st_mode)) return "it is a symbolic link";
  if (S_ISDIR(s.st_mode)) return "it is a directory";
  if (!S_ISREG(s.st_mode)) return "it is not a regular file";
  if (const char* bad = NotPrivate(s, ::geteuid(), shut, why); bad != nullptr) return bad;
  if (s.st_nlink > 1) return why.Say("it has %u names", static_cast<unsigned>(s.st_nlink));
  return nullptr;
}

const char* Posix::NotOurs(const struct stat& s, Reason& why) {
  return NotOwnFile(s, 077, why);
}

int Posix::RefusalCode(const struct stat& s) {
  return S_ISLNK(s.st_mode) ? ELOOP : S_ISDIR(s.st_mode) ? EISDIR : EACCES;
}

// ---- The session directory ----------------------------------------------------------------------
// "Local\Name" is the file Name in the session directory, which is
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
namespace {

int RefuseDir(const char* dir, const char* why) {
  return Refuse("session directory", dir, why);
}
int DirFailed(const char* dir, const char* call, int e) {
  return Explain("session directory", dir, call, e);
}

// The descriptor of the directory at path, after checking that objects are safe in it: a
// directory, not a symbolic link, owned by uid, with no group or other permission bits. One
// that only lacks some of its owner's bits (made under a umask such as 0177) gets mode 0700
// with repair (an observer changes nothing): the layer sets the modes it relies on itself. -1
// with the last error set and a line on standard error otherwise.
int CheckedDir(const char* path, uid_t uid, bool repair) {
  struct stat l {};
  if (sys.fstatat(AT_FDCWD, path, &l, AT_SYMLINK_NOFOLLOW) != 0)
    return DirFailed(path, "fstatat", errno);
  if (S_ISLNK(l.st_mode)) return RefuseDir(path, "it is a symbolic link");
  if (!S_ISDIR(l.st_mode)) return RefuseDir(path, "it is not a directory");
  // Owner and mode are checked before the open too, so that another user's directory is never
  // opened (and its refusal says why, rather than failing the open with EACCES).
  Reason why;
  if (const char* bad = NotPrivate(l, uid, 077, why); bad != nullptr) return RefuseDir(path, bad);
  // Checked as a real directory of the user's own: neither another user nor a link is
  // changed here.
  if (repair && (l.st_mode & 0700) != 0700 && sys.chmod(path, 0700) != 0)
    return DirFailed(path, "chmod", errno);
  const int d = Retry([&] {
    return sys.openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  });
  if (d < 0) return DirFailed(path, "openat", errno);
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

// Whether a live object file of the name is in the directory dir: a regular file of uid's own
// in a private directory of uid's, whose liveness byte some process holds (a creator that makes
// it anew included). Only looked at (OpenLive); anything else reads as no live object.
bool LivesIn(const char* dir, const CHAR* file, uid_t uid) {
  const int d = Retry([&] {
    return sys.openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  });
  if (d < 0) return false;
  struct stat s {};
  Reason why;
  int fd = -1;
  bool making = false;
  if (sys.fstat(d, &s) == 0 && NotPrivate(s, uid, 077, why) == nullptr)
    fd = OpenLive(d, file, s, making);
  sys.close(d);
  if (fd < 0) return false;
  sys.close(fd);
  return true;
}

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

}  // namespace

int Posix::OpenSessionDir(char (&path)[PATH_MAX], const CHAR* file, bool make) {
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
    return CheckedDir(path, uid, make);
  }
  // The user's runtime directory, when it is there and safe; without $XDG_RUNTIME_DIR a
  // missing or unsafe one is passed over without a word, as if there were none.
  struct stat r {};
  const bool usable = named || (sys.fstatat(AT_FDCWD, run, &r, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(r.st_mode) && r.st_uid == uid && (r.st_mode & 077) == 0);
  if (usable && !LivesIn(fallback, file, uid)) {
    std::strcpy(path, run);
    return CheckedDir(path, uid, make);
  }
  std::strcpy(path, fallback);
  if (make && sys.mkdir(path, 0700) != 0 && errno != EEXIST) return DirFailed(path, "mkdir", errno);
  return CheckedDir(path, uid, make);
}

// Name must be a plain file name of 1 to NAME_MAX characters that holds no "/", "\" or ".." and
// does not begin with "." (the layer's temporary files do). "Global\..." names fail this way,
// for there is no namespace beyond the session here.
const CHAR* Posix::FileName(const CHAR* name) {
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

// ---- A live object looked at --------------------------------------------------------------------
// The liveness byte is tested (F_OFD_GETLK), never taken: whoever looks holds nothing, and the
// object's life goes on as if it had not looked. A read-only descriptor takes no lock and
// closing it drops none (the layer's locks are OFD locks, each of its own open file).
int Posix::OpenLive(int dir, const CHAR* file, struct stat& st, bool& making) {
  const int fd = Retry([&] {
    return sys.openat(dir, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  });
  if (fd < 0) return -1;
  struct flock l {};
  l.l_type = F_WRLCK;  // asks for any holder, shared or exclusive
  l.l_whence = SEEK_SET;
  l.l_start = liveByte;
  l.l_len = 1;
  Reason why;
  int e = 0;
  if (sys.fstat(fd, &st) != 0)
    e = errno;
  else if (NotOurs(st, why) != nullptr)
    e = RefusalCode(st);
  else if (sys.fcntl_OFD(fd, F_OFD_GETLK, &l) != 0)
    e = errno;
  else if (l.l_type == F_UNLCK)
    e = ENOENT;  // its last holder has ended: to every later process it is no object
  if (e == 0) {
    making = l.l_type == F_WRLCK;
    return fd;
  }
  sys.close(fd);
  errno = e;
  return -1;
}

}  // namespace Os
