// The posix platform layer: the named objects' lifetime and the mappings. Sections, in order:
//   object lifetime, mappings.
// Where an object lives is posix_session.cpp's; the mutexes, objects of their own, are in
// posix_mutex.cpp.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os.h"
#include "posix_internal.h"

namespace Os {
using namespace Posix;

// ---- Object lifetime ----------------------------------------------------------------------------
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
// An observer that takes no part (ReadMapping) takes neither byte: it tests the liveness byte
// (F_OFD_GETLK) and reads the file only while some process holds it (OpenLive).
//
// Where this differs from Windows (the README lists the same):
//   - the namespace belongs to the user, not to a logon session;
//   - mappings and mutexes share one directory: a mapping opened on a mutex's name opens the
//     mutex's file as plain bytes (Windows fails with ERROR_INVALID_HANDLE), while a mutex
//     opened on a mapping's name fails with EPROTO;
//   - a mutex cannot be shared with a process of another bitness or PID namespace (EPROTO).
namespace {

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
      if (e != EEXIST) return u.Fail("openat of a fresh file", e);
    }
  }
  // Liveness of the fresh file, shared, at once: from now on a sweep of another process leaves
  // it alone, and from the rename on it is an object with one holder.
  if (Lock(u.fresh, liveByte, F_RDLCK, false) != 0) return u.Fail("fcntl_OFD", errno);
  if (sys.fchmod(u.fresh, 0600) != 0) return u.Fail("fchmod", errno);  // whatever the umask
  // Reserve every page now. On tmpfs, a file that is only made longer reserves nothing, and a
  // full file system would later raise SIGBUS in whoever touches a page instead of failing here.
  // It reports its error as its result, EINTR included (a large reservation may be interrupted).
  const int e = Retry([&] { return sys.posix_fallocate(u.fresh, 0, size); }, errorNumber);
  if (e != 0) return u.Fail("posix_fallocate", e);
  if (init != nullptr) {
    const char* call = "";
    if (const int e = init(u.fresh, call); e != 0) return u.Fail(call, e);
  }
  if (sys.renameat2(u.dir, u.tmp, u.dir, file, 0) != 0) return u.Fail("renameat2", errno);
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
      const pid_t holder = OfdWriteHolder(st, guardByte);
      Reason who;
      Say("Os: object \"%s\": waiting for %s, which creates or opens it", path,
          holder == 0 ? "another process" : NameProcess(holder, who));
    }
    waited += pause;
    sys.poll(nullptr, 0, pause);
  }
}

}  // namespace

// Creates or opens the object file of name. A new object is a fresh file of size bytes, all
// zero, which init (when given; it returns 0 or an error number) prepares before anybody can
// open it. Returns the object's descriptor, which holds the liveness byte shared, with created
// and the file's status st set; -1 with the last error set on failure, leaving nothing behind
// but possibly an empty file under the name, which is no live object. path receives the
// object file's path, for messages.
int Posix::CreateOrOpen(const CHAR* name, off_t size, int (*init)(int fd, const char*& call),
                        bool& created, struct stat& st, char (&path)[PATH_MAX + NAME_MAX + 2]) {
  const CHAR* file = FileName(name);
  if (file == nullptr) return -1;
  Undo u;
  char dir[PATH_MAX];
  u.dir = OpenSessionDir(dir, file, true);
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
    if (u.fd < 0) return u.Fail("openat", errno);
    if (sys.fstat(u.fd, &st) != 0) return u.Fail("fstat", errno);
    if (const char* bad = NotOurs(st, why); bad != nullptr)
      return Refuse("object", path, bad, RefusalCode(st));
    // A file made just now under a umask that took owner bits away: its mode is set here, so
    // that a process that ends before the object is built leaves nothing unusable behind.
    if ((st.st_mode & 0600) != 0600 && sys.fchmod(u.fd, 0600) != 0) return u.Fail("fchmod", errno);
    // The creation guard: wait while another process creates or opens this object.
    if (TakeGuard(u.fd, path, st) != 0) return u.Fail("fcntl_OFD", errno);
    // The name must still lead to this file: a creator may have renamed a fresh file over it
    // while we waited. Then the file we hold is no object any more: start again.
    struct stat n {};
    if (sys.fstatat(u.dir, file, &n, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return u.Fail("fstatat", errno);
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
    if (errno != EAGAIN && errno != EACCES) return u.Fail("fcntl_OFD", errno);
    // The object lives. Hold it for the rest of our life (nobody holds the byte exclusive
    // except under the guard, which is ours), then give the guard back.
    if (Lock(u.fd, liveByte, F_RDLCK, true) != 0) return u.Fail("fcntl_OFD", errno);
    if (Lock(u.fd, guardByte, F_UNLCK, false) != 0) return u.Fail("fcntl_OFD", errno);
    created = false;
    return Undo::Keep(u.fd);
  }
  Refuse("object", path, "it was replaced again and again while it was opened", EAGAIN);
  return -1;
}

// ---- Mappings -----------------------------------------------------------------------------------
// The file holds exactly the bytes of the mapping, from offset 0, with no header, so that an
// outside tool can read it.
namespace {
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

// The observer finds the file where the session-directory rule puts the name, as a holder would,
// but makes nothing (not even the fallback directory) and takes no lock: it reads a live object
// (OpenLive), or nothing. A file whose last holder has ended, or that a creator is replacing, is
// no mapping to read, as on Windows, where the object has gone with its last handle.
namespace {
// The object file of name, opened read-only while a process holds it and at least end bytes
// long; -1 otherwise, with the error in e (the caller sets it, under its Quiet).
int OpenObserved(const CHAR* name, off_t end, struct stat& st, int& e) {
  const CHAR* file = FileName(name);
  char dir[PATH_MAX];
  const int d = file == nullptr ? -1 : OpenSessionDir(dir, file, false);
  if (d < 0) {
    e = static_cast<int>(GetLastError());
    return -1;
  }
  bool making = false;
  int fd = OpenLive(d, file, st, making);
  e = fd < 0 ? errno : making ? ENOENT : st.st_size < end ? EOVERFLOW : 0;
  sys.close(d);
  if (e != 0 && fd >= 0) {
    sys.close(fd);
    fd = -1;
  }
  return fd;
}
}  // namespace

bool ReadMapping(const CHAR* name, CARD32 offset, void* to, CARD32 n) {
  Quiet quiet;
  struct stat st {};
  int e = 0;
  const int fd = OpenObserved(name, static_cast<off_t>(offset) + n, st, e);
  if (fd >= 0) {
    const ssize_t r = Retry([&] { return sys.pread(fd, to, n, offset); });
    e = r < 0 ? errno : r != static_cast<ssize_t>(n) ? EOVERFLOW : 0;  // cut shorter meanwhile
    sys.close(fd);
  }
  if (e != 0) SetError(e);
  return e == 0;
}

// Found as ReadMapping finds it, and mapped read-only while a process holds it. The observer
// takes no lock and keeps only the view: the file stays in the session directory after its last
// holder ended, so the view goes on showing the bytes it held last. A creator that later makes
// the name anew renames a fresh file over it (it never reuses this one), so the view never shows
// another object's bytes.
const void* WatchMapping(const CHAR* name, CARD32 size) {
  Quiet quiet;
  if (size == 0) {
    SetError(EINVAL);
    return nullptr;
  }
  struct stat st {};
  int e = 0;
  const int fd = OpenObserved(name, size, st, e);
  void* a = MAP_FAILED;
  if (fd >= 0) {
    a = sys.mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (a == MAP_FAILED) e = errno;
    sys.close(fd);  // the view holds the file; no lock went with the descriptor
  }
  if (e != 0) {
    SetError(e);
    return nullptr;
  }
  return a;
}

}  // namespace Os
