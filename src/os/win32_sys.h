// The Windows calls of the win32 platform layer, as one table of function pointers. win32.cpp
// calls the system only through this table, so that a test may replace an entry to make a call
// fail (tests/os_fault.h; the step runner's "fault" step). The calls that cannot fail (the last
// error, critical sections and slim locks, the standard handles, the clocks and the date, the
// command line, the process's heap, id and end, the unmapping of a view) are made directly.
// Include after <windows.h> and <mmsystem.h>.
#pragma once

namespace Os::Win32 {

// The list of the table's entries, in the order of win32.cpp's sections:
//   X(name, failure)
// name is the Windows call's; failure is what it returns when it fails (the last error set).
// The table, its defaults and the tests' list of names are made from this list.
#define TOVREL_WIN32_CALLS(X)                    \
  X(WriteFile, FALSE)                            \
  X(timeBeginPeriod, TIMERR_NOCANDO)             \
  X(timeEndPeriod, TIMERR_NOCANDO)               \
  X(WaitForSingleObject, WAIT_FAILED)            \
  X(CreateFileMappingA, nullptr)                 \
  X(MapViewOfFile, nullptr)                      \
  X(OpenFileMappingA, nullptr)                   \
  X(CreateMutexA, nullptr)                       \
  X(ReleaseMutex, FALSE)                         \
  X(CreateWaitableTimerA, nullptr)               \
  X(SetWaitableTimer, FALSE)                     \
  X(SetConsoleCtrlHandler, FALSE)                \
  X(GetFileAttributesA, INVALID_FILE_ATTRIBUTES) \
  X(CreateFileA, INVALID_HANDLE_VALUE)           \
  X(SetFilePointerEx, FALSE)                     \
  X(GetFileSizeEx, FALSE)                        \
  X(CloseHandle, FALSE)                          \
  X(DeleteFileA, FALSE)                          \
  X(MoveFileA, FALSE)                            \
  X(GetCurrentDirectoryA, 0)

// The calls that older Windows lack, in the same form. The program never links to them: the
// table's default for each is the layer's own function of the same name and type (win32.cpp),
// which looks the system's up in kernel32 at run time and calls it, or fails with
// ERROR_PROC_NOT_FOUND where there is none.
//   SetProcessInformation: Windows 8 on.
#define TOVREL_WIN32_LATE_CALLS(X) X(SetProcessInformation, FALSE)

struct Syscalls {
#define TOVREL_ENTRY(name, failure) decltype(&::name) name;
  TOVREL_WIN32_CALLS(TOVREL_ENTRY)
  TOVREL_WIN32_LATE_CALLS(TOVREL_ENTRY)
#undef TOVREL_ENTRY
};

extern Syscalls sys;
// The table as the shipped build fills it: the system's own functions.
extern const Syscalls sysDefault;

// The function of that name in a system library that every process has loaded (kernel32.dll,
// ntdll.dll), as the type F; null where the library has none (an older Windows, Wine).
template <class F>
F Loaded(const char* library, const char* name) {
  const HMODULE m = ::GetModuleHandleA(library);
  const FARPROC f = m != nullptr ? ::GetProcAddress(m, name) : nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(f));
}

// The system's message for the error e, without the line end and the full stop that end it, in
// out (size characters, NUL-terminated); its length, 0 when the system has none. The layer's
// "Os:" lines and the runner's refusals both say an error so.
inline DWORD SystemMessage(DWORD e, char* out, DWORD size) {
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e,
                             0, out, size, nullptr);
  while (n > 0 &&
         (out[n - 1] == '\r' || out[n - 1] == '\n' || out[n - 1] == ' ' || out[n - 1] == '.'))
    --n;
  if (size > 0) out[n < size ? n : size - 1] = '\0';
  return n;
}

}  // namespace Os::Win32
