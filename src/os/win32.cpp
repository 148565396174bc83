// The win32 implementation of the platform layer: each function forwards to the Windows call
// it is named after, with the arguments the modules rely on, through the call table of
// win32_sys.h. A failing call of a named object, the waitable timer or the log file says on
// standard error which object, which call and why, in one "Os:" line as on Linux. Sections, in
// the same order as in posix.cpp:
//   system-call table, errors, storage, critical sections, process, standard handles, timer
//   resolution and clock, system time, handles and waits, named objects, waitable timer,
//   console control handler, files, command line and current directory.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// after windows.h, which it needs
#include <mmsystem.h>
// <windows.h> maps these names to their A or W forms by macros; the layer's functions of the
// same names keep their own.
#undef GetCurrentDirectory

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../CmdLine.h"
#include "ctrl_handlers.h"
#include "os.h"
#include "win32_sys.h"

namespace Os {

// ---- System-call table --------------------------------------------------------------------------
namespace Win32 {
namespace {

// The late calls of win32_sys.h.
BOOL WINAPI SetProcessInformation(HANDLE h, PROCESS_INFORMATION_CLASS c, LPVOID p, DWORD n) {
  const auto f =
      Loaded<decltype(&::SetProcessInformation)>("kernel32.dll", "SetProcessInformation");
  if (f == nullptr) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return f(h, c, p, n);
}
}  // namespace

const Syscalls sysDefault = {
#define TOVREL_DEFAULT(name, failure) .name = ::name,
    TOVREL_WIN32_CALLS(TOVREL_DEFAULT)
#undef TOVREL_DEFAULT
#define TOVREL_LATE(name, failure) .name = Win32::name,
        TOVREL_WIN32_LATE_CALLS(TOVREL_LATE)
#undef TOVREL_LATE
};
Syscalls sys = sysDefault;
}  // namespace Win32

using Win32::sys;

// ---- Errors -------------------------------------------------------------------------------------
CARD32 GetLastError() {
  return ::GetLastError();
}

namespace {
// Says on standard error, in one line, which object of the layer failed (what, and its name
// when it has one), in which call and why: the system's message for the last error and its
// code. The last error stays as the call set it, for the module's own text that follows:
//   Os: object "Local\Tovrel_Main_Buffer": MapViewOfFile failed: Not enough memory (error 8)
void Explain(const char* what, const char* name, const char* call) {
  const DWORD e = ::GetLastError();
  char meaning[256];
  const DWORD m = Win32::SystemMessage(e, meaning, sizeof meaning);
  char s[MAX_PATH + 512];
  const char* why = m > 0 ? meaning : "unknown error";
  const unsigned long code = e;
  const int n = name != nullptr
                    ? std::snprintf(s, sizeof s, "Os: %s \"%s\": %s failed: %s (error %lu)\r\n",
                                    what, name, call, why, code)
                    : std::snprintf(s, sizeof s, "Os: %s: %s failed: %s (error %lu)\r\n", what,
                                    call, why, code);
  DWORD w = 0;
  if (n > 0)
    sys.WriteFile(
        ::GetStdHandle(STD_ERROR_HANDLE), s,
        static_cast<DWORD>(std::min<std::size_t>(static_cast<std::size_t>(n), sizeof s - 1)), &w,
        nullptr);
  ::SetLastError(e);
}

// The names of the named objects and the timers that the process has made, for the lines of
// Explain: a handle alone does not say which object it is. Objects are never closed, so the
// list only grows, by one entry for each object a module makes.
SRWLOCK namesLock = SRWLOCK_INIT;
std::vector<std::pair<HANDLE, std::string>> names;  // under namesLock; "" for a timer

void Remember(HANDLE h, const char* name) {
  ::AcquireSRWLockExclusive(&namesLock);
  names.emplace_back(h, name);
  ::ReleaseSRWLockExclusive(&namesLock);
}

// Explain for a call on the handle h: a named object, a timer or something else.
void ExplainHandle(HANDLE h, const char* call) {
  const DWORD e = ::GetLastError();
  std::string name;
  bool known = false;
  ::AcquireSRWLockShared(&namesLock);
  for (const auto& [k, v] : names)
    if (k == h) name = v, known = true;
  ::ReleaseSRWLockShared(&namesLock);
  ::SetLastError(e);
  if (!known)
    Explain("handle", nullptr, call);
  else if (name.empty())
    Explain("waitable timer", nullptr, call);
  else
    Explain("object", name.c_str(), call);
}
}  // namespace

// ---- Storage ------------------------------------------------------------------------------------
void* Allocate(CARD32 n) {
  return n == 0 ? nullptr : ::HeapAlloc(::GetProcessHeap(), 0, n);
}

// ---- Critical sections --------------------------------------------------------------------------
CARD32 CriticalSectionSize() {
  return sizeof(CRITICAL_SECTION);
}

void InitializeCriticalSection(void* cs) {
  ::InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(cs));
}

void EnterCriticalSection(void* cs) {
  ::EnterCriticalSection(static_cast<CRITICAL_SECTION*>(cs));
}

void LeaveCriticalSection(void* cs) {
  ::LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(cs));
}

// ---- Process ------------------------------------------------------------------------------------
void ExitProcess(BYTE code) {
  ::ExitProcess(code);
}

void StartProcess() {}

CARD32 GetCurrentProcessId() {
  return ::GetCurrentProcessId();
}

// ---- Standard handles ---------------------------------------------------------------------------
const File InvalidFile = reinterpret_cast<File>(INVALID_HANDLE_VALUE);

File StdIn() {
  return reinterpret_cast<File>(::GetStdHandle(STD_INPUT_HANDLE));
}
File StdOut() {
  return reinterpret_cast<File>(::GetStdHandle(STD_OUTPUT_HANDLE));
}
File StdErr() {
  return reinterpret_cast<File>(::GetStdHandle(STD_ERROR_HANDLE));
}

bool WriteFile(File f, const void* p, CARD32 n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    DWORD w = 0;
    if (!sys.WriteFile(reinterpret_cast<HANDLE>(f), c, n, &w, nullptr)) return false;
    c += w;
    n -= w;
  }
  return true;
}

// ---- Timer resolution and clock -----------------------------------------------------------------
// Windows 11 need not give a process the resolution it asked for while the process's windows are
// hidden or minimised (power throttling); the runner starts the programs in hidden consoles. So
// the process first asks to be left out of that throttling. A system without the call (before
// Windows 8), or that does not know its class or flag, refuses: it then has no such throttling,
// and the refusal changes nothing and is said nowhere.
CARD32 timeBeginPeriod(CARD32 ms) {
  PROCESS_POWER_THROTTLING_STATE keep = {};
  keep.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  keep.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
  keep.StateMask = 0;  // the resolution asked for holds
  sys.SetProcessInformation(::GetCurrentProcess(), ProcessPowerThrottling, &keep, sizeof keep);
  return sys.timeBeginPeriod(ms);
}
CARD32 timeEndPeriod(CARD32 ms) {
  return sys.timeEndPeriod(ms);
}
CARD32 timeGetTime() {
  return ::timeGetTime();
}

std::int64_t QueryPerformanceCounter() {
  LARGE_INTEGER t;
  ::QueryPerformanceCounter(&t);
  return t.QuadPart;
}

std::int64_t QueryPerformanceFrequency() {
  LARGE_INTEGER f;
  ::QueryPerformanceFrequency(&f);
  return f.QuadPart;
}

// ---- System time --------------------------------------------------------------------------------
void GetSystemTime(SYSTEMTIME& t) {
  ::SYSTEMTIME s;
  ::GetSystemTime(&s);
  t.wYear = s.wYear;
  t.wMonth = s.wMonth;
  t.wDayOfWeek = s.wDayOfWeek;
  t.wDay = s.wDay;
  t.wHour = s.wHour;
  t.wMinute = s.wMinute;
  t.wSecond = s.wSecond;
  t.wMilliseconds = s.wMilliseconds;
}

// ---- Handles and waits --------------------------------------------------------------------------
CARD32 WaitForSingleObject(Handle h, CARD32 ms) {
  const DWORD r = sys.WaitForSingleObject(h, ms);
  if (r == WAIT_FAILED) ExplainHandle(h, "WaitForSingleObject");
  return r;
}

// ---- Named objects ------------------------------------------------------------------------------
// The handle of a named object that call has just made or opened: remembered by its name, the
// call's last error (0, or errAlreadyExists) kept for the module; null, with the line, when the
// call failed.
namespace {
HANDLE Named(HANDLE h, const CHAR* name, const char* call) {
  if (h == nullptr) {
    Explain("object", name, call);
    return nullptr;
  }
  const DWORD e = ::GetLastError();
  Remember(h, name);
  ::SetLastError(e);
  return h;
}
}  // namespace

Handle CreateFileMappingA(const CHAR* name, CARD32 size) {
  return Named(sys.CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name),
               name, "CreateFileMappingA");
}

void* MapViewOfFile(Handle mapping, CARD32 size) {
  void* v = sys.MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size);
  if (v == nullptr) ExplainHandle(mapping, "MapViewOfFile");
  return v;
}

// Quiet, as an observer's answers are no failures of the process: no line on standard error.
bool ReadMapping(const CHAR* name, CARD32 offset, void* to, CARD32 n) {
  if (offset > 0xFFFFFFFFu - n) {
    ::SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    return false;
  }
  const HANDLE m = sys.OpenFileMappingA(FILE_MAP_READ, FALSE, name);
  if (m == nullptr) return false;
  const void* v = sys.MapViewOfFile(m, FILE_MAP_READ, 0, 0, offset + n);
  const DWORD e = ::GetLastError();
  if (v != nullptr) {
    std::memcpy(to, static_cast<const char*>(v) + offset, n);
    ::UnmapViewOfFile(v);
  }
  sys.CloseHandle(m);
  ::SetLastError(e);
  return v != nullptr;
}

// The handle is kept with the view, so the object stays while the observer lives, as any
// holder's does, and the view shows what its last writer left. Quiet, as ReadMapping is.
const void* WatchMapping(const CHAR* name, CARD32 size) {
  if (size == 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const HANDLE m = sys.OpenFileMappingA(FILE_MAP_READ, FALSE, name);
  if (m == nullptr) return nullptr;
  const void* v = sys.MapViewOfFile(m, FILE_MAP_READ, 0, 0, size);
  if (v == nullptr) {
    const DWORD e = ::GetLastError();
    sys.CloseHandle(m);
    ::SetLastError(e);
  }
  return v;
}

Handle CreateMutexA(const CHAR* name) {
  return Named(sys.CreateMutexA(nullptr, FALSE, name), name, "CreateMutexA");
}

// A release by a thread that does not own the mutex is an answer, not a failure: no line.
bool ReleaseMutex(Handle mutex) {
  if (sys.ReleaseMutex(mutex)) return true;
  if (::GetLastError() != ERROR_NOT_OWNER) ExplainHandle(mutex, "ReleaseMutex");
  return false;
}

// ---- Waitable timer -----------------------------------------------------------------------------
static_assert(waitTimeout == WAIT_TIMEOUT);

Handle CreateWaitableTimerA() {
  HANDLE h = sys.CreateWaitableTimerA(nullptr, FALSE, nullptr);
  if (h == nullptr)
    Explain("waitable timer", nullptr, "CreateWaitableTimerA");
  else
    Remember(h, "");
  return h;
}

bool SetWaitableTimer(Handle h, std::int64_t due, INT32 periodMs) {
  LARGE_INTEGER d;
  d.QuadPart = due;
  if (sys.SetWaitableTimer(h, &d, periodMs, nullptr, nullptr, FALSE)) return true;
  ExplainHandle(h, "SetWaitableTimer");
  return false;
}

// ---- Console control handler --------------------------------------------------------------------
// The system calls its handlers with the WINAPI convention, which on 32-bit Windows is not the
// one of HandlerRoutine. So the layer keeps its own list and gives the system one handler of
// its own, installed with the first entry, that calls the entries newest first on the system's
// signal thread until one returns nonzero; when none does, it passes the signal on.
static_assert(ctrlCEvent == CTRL_C_EVENT && ctrlBreakEvent == CTRL_BREAK_EVENT &&
              ctrlCloseEvent == CTRL_CLOSE_EVENT && ctrlLogoffEvent == CTRL_LOGOFF_EVENT &&
              ctrlShutdownEvent == CTRL_SHUTDOWN_EVENT);
namespace {
struct HandlersLock {
  SRWLOCK l = SRWLOCK_INIT;
  void lock() { ::AcquireSRWLockExclusive(&l); }
  void unlock() { ::ReleaseSRWLockExclusive(&l); }
};
CtrlHandlerList<HandlersLock> handlers;

BOOL WINAPI Dispatch(DWORD ct) {
  return handlers.Dispatch(ct) ? TRUE : FALSE;
}
}  // namespace

bool SetConsoleCtrlHandler(HandlerRoutine h, bool add) {
  const CARD32 e = handlers.Change(
      h, add, {ERROR_INVALID_PARAMETER, ERROR_NOT_ENOUGH_MEMORY},
      []() -> CARD32 {
        if (sys.SetConsoleCtrlHandler(Dispatch, TRUE)) return ERROR_SUCCESS;
        return ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_GEN_FAILURE;
      },
      [] { sys.SetConsoleCtrlHandler(Dispatch, FALSE); });
  if (e != ERROR_SUCCESS) ::SetLastError(e);
  return e == ERROR_SUCCESS;
}

// ---- Files --------------------------------------------------------------------------------------
namespace {
File LogFailed(const char* name, const char* call) {
  Explain("log file", name, call);
  return InvalidFile;
}
}  // namespace

bool FileExists(const char* name) {
  return sys.GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

// Share mode 0: no other process can open the file while it is open here.
File OpenFileForAppend(const char* name) {
  HANDLE h = sys.CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
  if (h == INVALID_HANDLE_VALUE) return LogFailed(name, "CreateFileA");
  LARGE_INTEGER zero{};
  if (!sys.SetFilePointerEx(h, zero, nullptr, FILE_END)) {
    const DWORD e = ::GetLastError();
    sys.CloseHandle(h);
    ::SetLastError(e);
    return LogFailed(name, "SetFilePointerEx");
  }
  return reinterpret_cast<File>(h);
}

File CreateNewFile(const char* name) {
  HANDLE h =
      sys.CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? LogFailed(name, "CreateFileA") : reinterpret_cast<File>(h);
}

bool GetFileSize(File f, std::uint64_t& n) {
  LARGE_INTEGER s;
  if (!sys.GetFileSizeEx(reinterpret_cast<HANDLE>(f), &s)) return false;
  n = static_cast<std::uint64_t>(s.QuadPart);
  return true;
}

bool CloseHandle(File f) {
  return sys.CloseHandle(reinterpret_cast<HANDLE>(f)) != 0;
}

bool MayMoveFile(const char*) {
  return true;
}

bool DeleteFileA(const char* name) {
  if (sys.DeleteFileA(name)) return true;
  LogFailed(name, "DeleteFileA");
  return false;
}

bool MoveFileA(const char* from, const char* to) {
  if (sys.MoveFileA(from, to)) return true;
  LogFailed(from, "MoveFileA");
  return false;
}

// ---- Command line and current directory ---------------------------------------------------------

// The argument list is the command line of GetCommandLineA, cut by CmdLine::Split on first
// use. The C run-time's argv is not used: its rules for backslashes before a quote and for
// doubled quotes differ from the ones the programs document.
namespace {
std::vector<std::string> args;
bool haveArgs = false;

const std::vector<std::string>& List() {
  if (!haveArgs) {
    const char* c = ::GetCommandLineA();
    args = CmdLine::Split(Text(c, static_cast<CARD32>(std::strlen(c))));
    haveArgs = true;
  }
  return args;
}
}  // namespace

void MainArgs(int, const CHAR* const*) {}

void SetArgs(CARD32 n, const CHAR* const* v) {
  args.assign(v, v + n);
  haveArgs = true;
}

CARD32 ArgCount() {
  return List().empty() ? 0 : static_cast<CARD32>(List().size() - 1);
}

Text GetArg(CARD32 i) {
  if (i >= List().size()) return Text("", 0);
  return Text(args[i].data(), static_cast<CARD32>(args[i].size()));
}

// GetCurrentDirectoryA reports the drive letter, ":" and the path from the root ("D:\work",
// "D:\"). Asked with a buffer that is too small, it returns the size needed instead, so the
// path is read whole first and cut to the caller's array afterwards.
BOOL8 GetCurrentDirectory(CHAR* s, CARD32 m) {
  if (m > 0) s[0] = '\0';
  const DWORD need = sys.GetCurrentDirectoryA(0, nullptr);
  if (need == 0) return false;
  std::string p(need, '\0');
  const DWORD n = sys.GetCurrentDirectoryA(need, p.data());
  if (n == 0 || n >= need) return false;  // failed, or the directory changed in between
  const std::size_t k = std::min<std::size_t>(n, m);
  std::memcpy(s, p.data(), k);
  if (k < m) s[k] = '\0';
  return true;
}

}  // namespace Os
