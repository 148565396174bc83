// Replacing entries of the platform layer's call table in a test: posix_sys.h on Linux,
// win32_sys.h on Windows (the step runner steps.exe). The guard puts the shipped table back when
// it goes out of scope. Inject makes an entry fail by its name, which is the call's; the names
// and the failing functions are made from the table's one list of calls.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// after windows.h, which it needs
#include <mmsystem.h>

#include "os/win32_sys.h"
#else
#include <errno.h>
#include <sys/mman.h>

#include "os/posix_sys.h"
#endif

#include <atomic>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace OsFault {

#ifdef _WIN32
namespace Layer = Os::Win32;
#else
namespace Layer = Os::Posix;
#endif
using Layer::Syscalls;

inline Syscalls& Sys() {
  return Layer::sys;
}

struct Guard {
  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { Layer::sys = Layer::sysDefault; }
};

// The fault of the entry that Inject replaced: the first `skip` calls go through, then `intr`
// calls fail with EINTR (Linux), then every call fails with `err` (none when it is 0). With
// `after`, a failing call is made all the same and only its result is a failure (a close that
// closes and reports an error). Calls may come from any thread of the process (a console
// signal's listener).
struct Fault {
  std::atomic<int> skip{0}, intr{0}, err{0};
  std::atomic<bool> after{false};
  std::atomic<int> calls{0};  // calls of the replaced entry
};
inline Fault fault;

// True when this call is to fail, with e the error.
inline bool Fails(int& e) {
  ++fault.calls;
  if (fault.skip > 0) {
    --fault.skip;
    return false;
  }
  if (fault.intr > 0) {
    --fault.intr;
#ifdef _WIN32
    e = 0;
#else
    e = EINTR;
#endif
    return true;
  }
  e = fault.err;
  return e != 0;
}

// Faulty<type>::Call<Entry> stands for the entry Entry (Entry::entry, Entry::Failure()): it fails
// as Fails says, the way the call reports a failure, and otherwise calls the shipped function.
template <class F>
struct Faulty;
#ifdef _WIN32
template <class R, class... A>
struct Faulty<R(WINAPI*)(A...)> {
  template <class Entry>
  static R WINAPI Call(A... a) {
    auto fail = [](int e) {
      ::SetLastError(static_cast<DWORD>(e));
      return (R)(Entry::Failure());
    };
    int e = 0;
    if (!fault.after) return Fails(e) ? fail(e) : (Layer::sysDefault.*Entry::entry)(a...);
    const R r = (Layer::sysDefault.*Entry::entry)(a...);
    return Fails(e) ? fail(e) : r;
  }
};
#else
template <class R, class... A>
struct Faulty<R (*)(A...)> {
  template <class Entry>
  static R Call(A... a) {
    auto fail = [](int e) -> R {
      if constexpr (std::is_same_v<decltype(Entry::Failure()), Os::Posix::ErrorNumber>) {
        return e;
      } else {
        errno = e;
        return (R)(Entry::Failure());
      }
    };
    int e = 0;
    if (!fault.after) return Fails(e) ? fail(e) : (Layer::sysDefault.*Entry::entry)(a...);
    const R r = (Layer::sysDefault.*Entry::entry)(a...);
    return Fails(e) ? fail(e) : r;
  }
};
#endif

namespace Entries {
#ifdef _WIN32
#define TOVREL_FAULTY(name, failure)               \
  struct name {                                    \
    static constexpr auto entry = &Syscalls::name; \
    static auto Failure() { return failure; }      \
  };
TOVREL_WIN32_CALLS(TOVREL_FAULTY)
TOVREL_WIN32_LATE_CALLS(TOVREL_FAULTY)
#else
using Os::Posix::errorNumber;
#define TOVREL_FAULTY(name, type, failure)         \
  struct name {                                    \
    static constexpr auto entry = &Syscalls::name; \
    static auto Failure() { return failure; }      \
  };
TOVREL_POSIX_CALLS(TOVREL_FAULTY)
#endif
#undef TOVREL_FAULTY
}  // namespace Entries

// How to make each entry of the list fail, by the entry's name.
using Install = void (*)(Syscalls&);
inline const std::map<std::string, Install>& Installs() {
  static const std::map<std::string, Install> m = {
#ifdef _WIN32
#define TOVREL_INSTALL(name, failure) \
  {#name, [](Syscalls& s) { s.name = Faulty<decltype(s.name)>::Call<Entries::name>; }},
      TOVREL_WIN32_CALLS(TOVREL_INSTALL) TOVREL_WIN32_LATE_CALLS(TOVREL_INSTALL)
#else
#define TOVREL_INSTALL(name, type, failure) \
  {#name, [](Syscalls& s) { s.name = Faulty<decltype(s.name)>::Call<Entries::name>; }},
      TOVREL_POSIX_CALLS(TOVREL_INSTALL)
#endif
#undef TOVREL_INSTALL
  };
  return m;
}

// The names of the table's entries, in the list's order.
inline std::vector<std::string> Names() {
  std::vector<std::string> v;
#ifdef _WIN32
#define TOVREL_NAME(name, failure) v.push_back(#name);
  TOVREL_WIN32_CALLS(TOVREL_NAME)
  TOVREL_WIN32_LATE_CALLS(TOVREL_NAME)
#else
#define TOVREL_NAME(name, type, failure) v.push_back(#name);
  TOVREL_POSIX_CALLS(TOVREL_NAME)
#endif
#undef TOVREL_NAME
  return v;
}

// Makes the entry of that name fail with err after skip calls that go through, and intr calls
// that are interrupted (Linux: EINTR); false for a name that is not in the list.
inline bool Inject(const std::string& name, int err, int skip = 0, int intr = 0) {
  const auto i = Installs().find(name);
  if (i == Installs().end()) return false;
  fault.skip = skip;
  fault.intr = intr;
  fault.err = err;
  fault.after = false;
  fault.calls = 0;
  i->second(Sys());
  return true;
}

#ifndef _WIN32
// Failing calls of the waitable timer, for the tests of the timer and of the executive:
// creating it fails as with a full descriptor table, arming it as with a setting the system
// refuses, and a wait (the read of the timer) as with an input/output error.
inline int TimerCreateFails(int, int) {
  errno = EMFILE;
  return -1;
}
inline int TimerSetFails(int, int, const itimerspec*, itimerspec*) {
  errno = EINVAL;
  return -1;
}
inline ssize_t ReadFails(int, void*, size_t) {
  errno = EIO;
  return -1;
}
#endif

}  // namespace OsFault
