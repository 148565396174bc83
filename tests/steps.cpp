// The step runner: see steps.h for the steps. One source for both platforms: on Linux it is the
// "steps" child role of the test binary, on Windows the program steps.exe of each Windows build
// (bin/probe), which the tests under Wine start. Steps that only make sense on one platform are
// marked where they are run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Tovrel.h"
#include "TovrelTable.h"
#include "os/os.h"
#include "stats.h"

#ifdef _WIN32
// <windows.h>, from os_fault.h, for the one call that the platform layer does not carry
// (GenerateConsoleCtrlEvent) and for ending the process the hard way.
#include "ConSigs.h"
#include "Lib3.h"
#include "os_fault.h"
// After <windows.h>: the process list, for the steps on the processes of a program.
#include <tlhelp32.h>
// <windows.h> maps the name to its A or W form by a macro; the layer's function keeps its own.
#undef GetCurrentDirectory
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "os_fault.h"
#include "steps.h"
#endif

namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// On Windows straight to the system, so that the lines are written while the layer's WriteFile
// is made to fail.
void Out(const std::string& s) {
  const std::string l = s + "\n";
#ifdef _WIN32
  DWORD w = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), l.data(), static_cast<DWORD>(l.size()), &w,
              nullptr);
#else
  Os::WriteFile(Os::StdOut(), l.data(), static_cast<CARD32>(l.size()));
#endif
}

std::string Num(CARD32 x) {
  return std::to_string(x);
}

CARD32 Card(const std::string& s) {
  return static_cast<CARD32>(std::strtoul(s.c_str(), nullptr, 0));
}

std::string Hex(const BYTE* p, CARD32 n) {
  std::string s;
  char h[4];
  for (CARD32 k = 0; k < n; ++k) {
    std::snprintf(h, sizeof h, "%02X", p[k]);
    s += h;
  }
  return s;
}

// The file whose appearance lets "hold f" and "writeloop f" go on: go-<f> in the directory of
// the running test (TOVREL_TEST_DIR), or in the current directory when there is none. Under
// Wine the test's Linux directory is reached through drive Z:, the root of the file system.
std::string GoFile(const std::string& f) {
  const char* d = std::getenv("TOVREL_TEST_DIR");
  if (d == nullptr) return "go-" + f;
#ifdef _WIN32
  if (d[0] == '/') return std::string("Z:") + d + "/go-" + f;
#endif
  return std::string(d) + "/go-" + f;
}

bool Given(const std::string& f) {
  return Os::FileExists(GoFile(f).c_str());
}

Tovrel::TId Id(const std::string& s) {
  return s == "main" ? Tovrel::idMain : Tovrel::idBack;
}

// Buffer tables that the program does not carry, for the check of the table.
struct Table {
  Tovrel::TBufCfgs t;
};
const std::map<std::string, Table> tables = {
    {"shipped", {{{"Main", 512, 1, 2}, {"Back", 1, 0, 0}}}},
    {"counts", {{{"Counts", 512, 1, 2}, {"Back", 1, 0, 0}}}},
    {"countsLen0", {{{"Main", 512, 1, 2}, {"Counts", 0, 0, 0}}}},
    {"lowerCounts", {{{"counts", 512, 1, 2}, {"Back", 1, 0, 0}}}},
    {"duplicate", {{{"Main", 512, 1, 2}, {"Main", 1, 0, 0}}}},
    {"duplicateLen0", {{{"Main", 0, 1, 2}, {"Main", 0, 0, 0}}}},
    {"len0", {{{"Main", 512, 1, 2}, {"Back", 0, 0, 0}}}},
    {"full",
     {{{{'S', 'i', 'x', 't', 'e', 'e', 'n', 'C', 'h', 'a', 'r', 'N', 'a', 'm', 'e', 's'}, 1, 0, 0},
       {{'S', 'i', 'x', 't', 'e', 'e', 'n', 'C', 'h', 'a', 'r', 'N', 'a', 'm', 'e', 's'},
        1,
        0,
        0}}}},
};

// The "qpc MS" step: the high-resolution clock read again and again while timeGetTime goes on by
// MS ms, each reading checked against the one before; then the time that each clock measured
// between the first and the last reading. Bounds generous enough for a loaded machine, which may
// take the processor between the readings of the two clocks, and for a millisecond clock that
// moves in steps of several milliseconds; a clock of the wrong unit is far outside them.
std::string HighResolutionClock(CARD32 ms) {
  const std::int64_t f = Os::QueryPerformanceFrequency();
  if (f <= 0) return "qpc! frequency " + std::to_string(f);
  const CARD32 m0 = Os::timeGetTime();
  const std::int64_t q0 = Os::QueryPerformanceCounter();
  std::int64_t q = q0;
  CARD32 m = m0;
  while (m - m0 < ms) {
    const std::int64_t n = Os::QueryPerformanceCounter();
    if (n < q) return "qpc! back by " + std::to_string(q - n) + " ticks";
    q = n;
    m = Os::timeGetTime();
  }
  const std::int64_t byCounter = (q - q0) * 1000 / f, byMs = m - m0;
  if (byCounter < byMs - 50 - byMs / 4 || byCounter > byMs + 50 + byMs / 4)
    return "qpc! " + std::to_string(byCounter) + " ms by the counter, " + std::to_string(byMs) +
           " by timeGetTime";
  return "qpc";
}

// A console control handler that takes no signal, for the "ctrl" step.
INT32 PassOn(CARD32) {
  return 0;
}

#ifndef _WIN32
// Opens the file read-only and takes a shared lock on all of it, which the process then keeps:
// kind flock, posix (fcntl F_SETLK) or ofd (F_OFD_SETLK).
std::string LockFile(const std::string& kind, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "lock! " + Num(static_cast<CARD32>(errno));
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  int r = 0;
  do {
    r = kind == "flock"   ? flock(fd, LOCK_SH | LOCK_NB)
        : kind == "posix" ? fcntl(fd, F_SETLK, &l)
                          : fcntl(fd, F_OFD_SETLK, &l);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? "lock" : "lock! " + Num(static_cast<CARD32>(errno));
}
#endif

#ifdef _WIN32
// The running processes of the program file name ("TovrelRcv.exe"), opened with access: those of
// this Wine prefix under Wine.
std::vector<HANDLE> Processes(const std::string& name, DWORD access) {
  std::vector<HANDLE> v;
  const HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return v;
  PROCESSENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32First(snap, &e); ok; ok = ::Process32Next(snap, &e))
    if (_stricmp(e.szExeFile, name.c_str()) == 0)
      if (const HANDLE h = ::OpenProcess(access, FALSE, e.th32ProcessID)) v.push_back(h);
  ::CloseHandle(snap);
  return v;
}

// How many of the processes h have not ended within ms; closes them.
size_t StillRunning(const std::vector<HANDLE>& h, DWORD ms) {
  size_t n = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (HANDLE p : h) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (::WaitForSingleObject(p, static_cast<DWORD>(std::max<long long>(left.count(), 0))) !=
        WAIT_OBJECT_0)
      ++n;
    ::CloseHandle(p);
  }
  return n;
}
#endif

// What the steps work on. The steps of a "thread" run on another thread while the main thread
// waits for it to end, so the two never touch this at the same time.
struct State {
  std::vector<Os::Handle> handles;  // mutexes and timers, in the order they were made
  Os::Handle cur = nullptr;         // the one that wait, try, waitms, rel and arm work on
  Os::Handle shm = nullptr;
  BYTE* view = nullptr;        // the last view, which poke writes
  const BYTE* seen = nullptr;  // the last view or watched view, which peek reads
  CARD32 at = 0;               // where peek and poke start in the view
  Clock::time_point clock = Clock::now();
  Tovrel::TRdrDesc* rdr = nullptr;
  Tovrel::TWrtrDesc* wrtr = nullptr;
};

// Runs the steps args[from, to); the process's exit code when a step ends the run early,
// otherwise -1.
int Run(State& s, const Args& args, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const std::string& step = args[i];
    auto arg = [&]() -> const std::string& {
      if (i + 1 >= to) {
        Out("missing argument of " + step);
        std::exit(2);
      }
      return args[++i];
    };
    auto made = [&](Os::Handle h) {
      if (h != nullptr) s.handles.push_back(h);
      s.cur = h;
    };
    if (step == "mtx") {
      made(Os::CreateMutexA(arg().c_str()));
      Out((s.cur != nullptr ? "mtx " : "mtx! ") + Num(Os::GetLastError()));
    } else if (step == "timer") {
      made(Os::CreateWaitableTimerA());
      Out(s.cur != nullptr ? "timer" : "timer! " + Num(Os::GetLastError()));
    } else if (step == "h") {
      s.cur = s.handles.at(Card(arg()));
      Out("h");
    } else if (step == "wait") {
      Out("wait " + Num(Os::WaitForSingleObject(s.cur, Os::infinite)));
    } else if (step == "try") {
      Out("try " + Num(Os::WaitForSingleObject(s.cur, 0)));
    } else if (step == "waitms") {
      const CARD32 ms = Card(arg());
      Out("waitms " + Num(Os::WaitForSingleObject(s.cur, ms)));
    } else if (step == "rel") {
      Out(Os::ReleaseMutex(s.cur) ? "rel" : "rel! " + Num(Os::GetLastError()));
    } else if (step == "arm") {
      const std::int64_t due = std::strtoll(arg().c_str(), nullptr, 0);
      const INT32 period = static_cast<INT32>(std::strtol(arg().c_str(), nullptr, 0));
      Out(Os::SetWaitableTimer(s.cur, due, period) ? "arm" : "arm! " + Num(Os::GetLastError()));
    } else if (step == "shm") {
      const std::string name = arg();
      s.shm = Os::CreateFileMappingA(name.c_str(), Card(arg()));
      Out((s.shm != nullptr ? "shm " : "shm! ") + Num(Os::GetLastError()));
    } else if (step == "view") {
      BYTE* v = static_cast<BYTE*>(Os::MapViewOfFile(s.shm, Card(arg())));
      if (v != nullptr) s.view = v, s.seen = v;
      Out(v != nullptr ? "view" : "view! " + Num(Os::GetLastError()));
    } else if (step == "watch") {
      const std::string name = arg();
      const BYTE* v = static_cast<const BYTE*>(Os::WatchMapping(name.c_str(), Card(arg())));
      if (v != nullptr) s.seen = v;
      Out(v != nullptr ? "watch" : "watch! " + Num(Os::GetLastError()));
    } else if (step == "readmap") {
      const std::string name = arg();
      const CARD32 off = Card(arg());
      BYTE x[4096] = {};
      const CARD32 n = std::min<CARD32>(Card(arg()), sizeof x);
      Out(Os::ReadMapping(name.c_str(), off, x, n) ? "readmap " + Hex(x, n)
                                                   : "readmap! " + Num(Os::GetLastError()));
    } else if (step == "stats") {
      std::string why;
      const std::unique_ptr<StatsRead::TStats> st = StatsRead::Read(arg(), why);
      Out(st != nullptr ? "stats " + StatsRead::Line(StatsRead::Of(*st)) : "stats! " + why);
    } else if (step == "qpc") {
      Out(HighResolutionClock(Card(arg())));
    } else if (step == "at") {
      s.at = Card(arg());
      Out("at");
    } else if (step == "peek") {
      Out("peek " + Hex(s.seen + s.at, Card(arg())));
    } else if (step == "poke") {
      const BYTE v = static_cast<BYTE>(Card(arg()));
      std::memset(s.view + s.at, v, Card(arg()));
      Out("poke");
    } else if (step == "thread") {
      size_t end = i + 1;
      while (end < to && args[end] != "end") ++end;
      if (end == to) {
        Out("thread without end");
        std::exit(2);
      }
      int code = -1;
      std::thread t([&] { code = Run(s, args, i + 1, end); });
      t.join();
      if (code >= 0) return code;
      Out("end");
      i = end;
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(Card(arg())));
      Out("sleep");
    } else if (step == "clock") {
      s.clock = Clock::now();
      Out("clock");
    } else if (step == "since") {
      const CARD32 ms = Card(arg());
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.clock);
      Out(took.count() >= ms ? "since " + Num(ms) + "+"
                             : "since only " + std::to_string(took.count()));
    } else if (step == "tovrel") {
      Tovrel::Start();
      Out("tovrel");
    } else if (step == "rdr") {
      s.rdr = Tovrel::NewRdr(Id(arg()));
      Out("rdr");
    } else if (step == "wrtr") {
      s.wrtr = Tovrel::NewWrtr(Id(arg()));
      Out("wrtr");
    } else if (step == "write") {
      BYTE x[4096];
      std::memset(x, static_cast<int>(Card(arg())), sizeof x);
      Out("write " + Num(Tovrel::Write(s.wrtr, x, Card(arg()))));
    } else if (step == "read") {
      BYTE x[4096] = {};
      const CARD32 n = Tovrel::Read(s.rdr, x, Card(arg()));
      Out("read " + Num(n) + " " + Hex(x, n));
    } else if (step == "writeloop") {
      const std::string f = arg();
      BYTE x[128];
      BYTE v = 0;
      CARD32 n = 0;
      while (!Given(f)) {
        for (int k = 0; k < 100; ++k, ++n) {
          std::memset(x, ++v, sizeof x);
          Tovrel::Write(s.wrtr, x, sizeof x);
        }
      }
      Out("writeloop " + Num(n));
    } else if (step == "chk") {
      Tovrel::ChkCfgs(tables.at(arg()).t);
      Out("chk ok");
    } else if (step == "hold") {
      const std::string f = arg();
      Out("hold " + f);
      while (!Given(f)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else if (step == "exit") {
      Os::ExitProcess(0);
    } else if (step == "kill") {
#ifdef _WIN32
      ::TerminateProcess(::GetCurrentProcess(), 9);
#else
      raise(SIGKILL);
#endif
    } else if (step == "fault" || step == "faultafter") {
      const std::string name = arg();
      const int err = static_cast<int>(Card(arg()));
      const int skip = static_cast<int>(Card(arg()));
      const bool ok = OsFault::Inject(name, err, skip);
      OsFault::fault.after = step == "faultafter";
      Out(ok ? step : step + "! no call " + name);
    } else if (step == "nofault") {
      OsFault::Sys() = OsFault::Layer::sysDefault;
      Out("nofault");
    } else if (step == "calls") {
      std::string l = "calls";
      for (const std::string& n : OsFault::Names()) l += " " + n;
      Out(l);
    } else if (step == "append") {
      const std::string name = arg();
      Os::File h = Os::FileExists(name.c_str()) ? Os::OpenFileForAppend(name.c_str())
                                                : Os::CreateNewFile(name.c_str());
      std::uint64_t n = 0;
      bool ok = h != Os::InvalidFile && Os::WriteFile(h, "line\r\n", 6) && Os::GetFileSize(h, n);
      CARD32 e = ok ? 0 : Os::GetLastError();
      if (h != Os::InvalidFile && !Os::CloseHandle(h) && ok) ok = false, e = Os::GetLastError();
      Out(ok ? "append " + Num(static_cast<CARD32>(n)) : "append! " + Num(e));
    } else if (step == "move") {
      const std::string from = arg(), to = arg();
      Out(Os::MoveFileA(from.c_str(), to.c_str()) ? "move" : "move! " + Num(Os::GetLastError()));
    } else if (step == "del") {
      Out(Os::DeleteFileA(arg().c_str()) ? "del" : "del! " + Num(Os::GetLastError()));
    } else if (step == "cwd") {
      CHAR d[4096];
      Out(Os::GetCurrentDirectory(d, sizeof d) ? "cwd" : "cwd! " + Num(Os::GetLastError()));
    } else if (step == "period") {
      const CARD32 b = Os::timeBeginPeriod(1);
      Out(b != Os::timerrNoError                      ? "period! " + Num(b)
          : Os::timeEndPeriod(1) != Os::timerrNoError ? "period! end"
                                                      : "period");
    } else if (step == "ctrl") {
      Out(!Os::SetConsoleCtrlHandler(PassOn, true)    ? "ctrl! " + Num(Os::GetLastError())
          : !Os::SetConsoleCtrlHandler(PassOn, false) ? "ctrl! remove " + Num(Os::GetLastError())
                                                      : "ctrl");
#ifndef _WIN32
      // Linux only: the user and signals are Linux things.
    } else if (step == "sigint") {
      if (!Os::SetConsoleCtrlHandler(PassOn, true)) {
        Out("sigint! " + Num(Os::GetLastError()));
        continue;
      }
      kill(getpid(), SIGINT);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      Out("sigint not taken");
    } else if (step == "uid") {
      const CARD32 u = Card(arg());
      if (setgid(u) != 0 || setuid(u) != 0) {
        Out("uid! " + Num(static_cast<CARD32>(errno)));
        return 2;
      }
      Out("uid");
    } else if (step == "lock") {
      const std::string kind = arg(), path = arg();
      Out(LockFile(kind, path));
#else
      // Windows only: Linux sends a signal to the process instead (console_test.cpp).
    } else if (step == "ctrlc") {
      // Wine refuses Ctrl+C events on the console that a process started from Linux with
      // redirected output gets: the process takes a console of its own, keeping its output.
      HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE), err = ::GetStdHandle(STD_ERROR_HANDLE);
      ::FreeConsole();
      if (!::AllocConsole()) {
        Out("console! " + Num(Os::GetLastError()));
        return 2;
      }
      ::SetStdHandle(STD_OUTPUT_HANDLE, out);
      ::SetStdHandle(STD_ERROR_HANDLE, err);
      Lib3::Start();
      ConSigs::Start();
      if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        Out("ctrlc! " + Num(Os::GetLastError()));
        return 2;
      }
      std::this_thread::sleep_for(std::chrono::seconds(20));
      return 99;
    } else if (step == "procs") {
      const std::vector<HANDLE> h = Processes(arg(), SYNCHRONIZE);
      Out("procs " + std::to_string(h.size()));
      for (HANDLE p : h) ::CloseHandle(p);
    } else if (step == "endall") {
      const std::vector<HANDLE> h = Processes(arg(), PROCESS_TERMINATE | SYNCHRONIZE);
      for (HANDLE p : h) ::TerminateProcess(p, 9);
      const size_t n = h.size(), left = StillRunning(h, 60000);
      Out(left == 0 ? "endall " + std::to_string(n) : "endall! " + std::to_string(left));
    } else if (step == "gone") {
      const std::string name = arg();
      const size_t left = StillRunning(Processes(name, SYNCHRONIZE), Card(arg()));
      Out(left == 0 ? "gone" : "gone! " + std::to_string(left));
#endif
    } else {
      Out("unknown step " + step);
      return 2;
    }
  }
  return -1;
}

int RunAll(const Args& args) {
  State s;
  const int code = Run(s, args, 0, args.size());
  return code >= 0 ? code : 0;
}

}  // namespace

#ifdef _WIN32
int main(int argc, char** argv) {
  return RunAll(Args(argv + 1, argv + argc));
}
#else
// The role ends the process, so the call table that fault steps change is left as it is: a
// console listener that a step started still reads it.
CHILD_ROLE(steps) {
  return RunAll(args);
}
#endif
