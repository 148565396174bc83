// The posix platform layer: the named mutexes, objects of their own beside the mappings, made
// and kept alive by the same lifetime (posix_objects.cpp). One section:
//   mutexes.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "os.h"
#include "posix_internal.h"

namespace Os {
using namespace Posix;

// ---- Mutexes ------------------------------------------------------------------------------------
// A robust, process-shared, recursive pthread mutex in a small file of its own, behind a header
// that a process checks before it uses the mutex: the futex word holds thread ids of the
// creator's PID namespace, and a 32-bit and a 64-bit process lay the mutex out differently.
// mutexVersion (posix_sys.h) names the layout of the file.
constexpr CARD32 mutexMagic = 0x786D7654;  // "Tvmx"
using Posix::mutexVersion;
constexpr CARD32 abiTag = static_cast<CARD32>(sizeof(void*) * 8) |
                          (std::endian::native == std::endian::little ? 0x4C00 : 0x4200);
using Posix::MutexFile;

namespace {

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
  const int e = sys.pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  return e;
}

// Prepares a fresh mutex file: the header, then the mutex, owned by nobody.
int InitMutexFile(int fd, const char*& call) {
  std::uint64_t dev = 0, ino = 0;
  call = "fstatat of /proc/self/ns/pid";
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
    Explain("object", path, "fstatat of /proc/self/ns/pid", e);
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
  char thread[48] = "";
  if (owner != pid) std::snprintf(thread, sizeof thread, "thread %d of ", static_cast<int>(owner));
  Say("Os: mutex \"%s\": waiting for %s%s, which owns it", MutexPath(r->o), thread,
      NameProcess(pid, who));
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

}  // namespace

CARD32 Posix::WaitMutex(HandleRec* h, CARD32 ms) {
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

}  // namespace Os
