// The win32 implementation of Proc, the runner's part of the operating system. Handles are made
// non-inheritable, and a program is given only its three standard handles (an explicit
// handle list). Sections, as in proc.h:
//   programs, the real-time mode, the run lock, Main's first byte, the console, files.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os.h"
#include "proc.h"

namespace Proc {
namespace {

std::string Why(const std::string& call) {
  const DWORD e = ::GetLastError();
  char text[256] = "";
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, e, 0, text, sizeof text, nullptr);
  std::string t(text, n);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return call + ": error " + std::to_string(e) + (t.empty() ? "" : " (" + t + ")");
}

std::string SelfPath() {
  char p[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameA(nullptr, p, sizeof p);
  return n == 0 || n >= sizeof p ? std::string() : std::string(p, n);
}

}  // namespace

// ---- Programs -----------------------------------------------------------------------------------
struct Program {
  HANDLE process = nullptr;
  DWORD id = 0;
  bool ended = false;
  Ending ending;
};

// Each program runs in a console of its own (CREATE_NEW_CONSOLE), its window hidden: the Ctrl+C
// of the runner's console reaches the runner alone, and closing the runner's window sends the
// programs nothing; the runner stops them itself. A process group of their own in the runner's
// console (CREATE_NEW_PROCESS_GROUP and CTRL_BREAK_EVENT) would do on Windows, but Wine 8 does
// not deliver CTRL_BREAK_EVENT and ignores every console event in a new process group; the
// console of their own works on both.
//
// The real-time mode is a creation flag: the program's process class is REALTIME from its start
// on. Windows gives a process HIGH instead, without an error, when its user lacks the right to
// raise priorities (SeIncreaseBasePriorityPrivilege), so the class is read back for the report.
// Wine 8 ignores the class of CreateProcess ("ignoring some flags"): NORMAL is read back there.
// The runner keeps its own class.
ProgramPtr Start(const std::string& exe, const std::string& dir, const std::string& out,
                 const std::optional<RealTime>& realTime, std::string& got, std::string& refused,
                 std::string& why) {
  got.clear();
  refused.clear();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE o = ::CreateFileA(out.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (o == INVALID_HANDLE_VALUE) {
    why = Why("CreateFileA \"" + out + "\"");
    return nullptr;
  }
  const HANDLE in = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    why = Why("CreateFileA \"NUL\"");
    ::CloseHandle(o);
    return nullptr;
  }
  HANDLE handles[] = {in, o};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string list(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  STARTUPINFOEXA si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = o;
  si.StartupInfo.hStdError = o;
  PROCESS_INFORMATION pi{};
  std::string cmd = "\"" + exe + "\"";
  const bool made = ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                handles, sizeof handles, nullptr, nullptr);
  if (made) si.lpAttributeList = attrs;
  const bool started = made && ::CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                                CREATE_NEW_CONSOLE | EXTENDED_STARTUPINFO_PRESENT |
                                                    (realTime ? REALTIME_PRIORITY_CLASS : 0),
                                                nullptr, dir.c_str(), &si.StartupInfo, &pi);
  if (!started) why = Why("CreateProcessA \"" + exe + "\"");
  if (made) ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(in);
  ::CloseHandle(o);
  if (!started) return nullptr;
  ::CloseHandle(pi.hThread);
  if (realTime) {
    const DWORD c = ::GetPriorityClass(pi.hProcess);
    got = c == REALTIME_PRIORITY_CLASS ? "REALTIME_PRIORITY_CLASS"
          : c == HIGH_PRIORITY_CLASS   ? "HIGH_PRIORITY_CLASS"
          : c == NORMAL_PRIORITY_CLASS ? "NORMAL_PRIORITY_CLASS"
          : c == 0 ? "a class that could not be read (" + Why("GetPriorityClass") + ")"
                   : "priority class " + std::to_string(c);
    if (c != REALTIME_PRIORITY_CLASS) refused = "REALTIME_PRIORITY_CLASS not granted";
  }
  ProgramPtr p(new Program);
  p->process = pi.hProcess;
  p->id = pi.dwProcessId;
  return p;
}

void ProgramDeleter::operator()(Program* p) const {
  ::CloseHandle(p->process);
  delete p;
}

bool Ended(Program* p, Ending& e) {
  if (!p->ended && ::WaitForSingleObject(p->process, 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    p->ended = true;
    if (::GetExitCodeProcess(p->process, &code)) p->ending.exitCode = static_cast<int>(code);
  }
  if (p->ended) e = p->ending;
  return p->ended;
}

// A process can send a console event only to the console it is attached to, and leaving the
// runner's own console would close it when the runner is its only process (a double-click). So
// a helper, TovrelRun itself in its helper role without a console of its own, attaches to the
// program's console and sends CTRL_C_EVENT there (HelperRole). The handle of the program stays
// open until the runner ends, so its process id is not given to another process meanwhile.
bool Interrupt(Program* p) {
  if (p->ended) return false;
  const std::string self = SelfPath();
  std::string cmd = "\"" + self + "\" --ctrl-c " + std::to_string(p->id);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessA(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &si, &pi))
    return false;
  ::CloseHandle(pi.hThread);
  DWORD code = 1;
  if (::WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(pi.hProcess, &code))
    ::TerminateProcess(pi.hProcess, 1);
  ::CloseHandle(pi.hProcess);
  return code == 0;
}

void Kill(Program* p) {
  if (!p->ended) ::TerminateProcess(p->process, 1);
}

// The helper ignores the event itself (SetConsoleCtrlHandler(nullptr, TRUE)); in the program's
// console there is no one else but the program.
std::optional<int> HelperRole(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--ctrl-c") != 0) return std::nullopt;
  const DWORD id = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  ::FreeConsole();
  if (id == 0 || !::AttachConsole(id)) return 1;
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? 0 : 1;
}

// ---- The real-time mode -------------------------------------------------------------------------
// The programs ask for the 1 ms timer resolution themselves; there is nothing the runner holds.
struct LatencyHold {};

void LatencyHoldDeleter::operator()(LatencyHold* h) const {
  delete h;
}

LatencyHoldPtr HoldLowLatency(std::string& got) {
  got.clear();
  return nullptr;
}

// ---- The run lock -------------------------------------------------------------------------------
// The file opened without sharing: a second open fails with ERROR_SHARING_VIOLATION until the
// runner ends, however it ends.
Lock TakeRunLock(const std::string& path, std::string& why) {
  const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) return Lock::taken;  // open until the runner ends
  if (::GetLastError() == ERROR_SHARING_VIOLATION) return Lock::busy;
  why = Why("CreateFileA \"" + path + "\"");
  return Lock::failed;
}

// ---- Main's first byte --------------------------------------------------------------------------
std::optional<std::uint8_t> MainFirstByte(Program* receiver) {
  if (receiver == nullptr || receiver->ended) return std::nullopt;
  const HANDLE m = ::OpenFileMappingA(FILE_MAP_READ, FALSE, "Local\\Tovrel_Main_Buffer");
  if (m == nullptr) return std::nullopt;
  std::optional<std::uint8_t> b;
  if (const void* v = ::MapViewOfFile(m, FILE_MAP_READ, 0, 0, 1); v != nullptr) {
    b = *static_cast<const volatile std::uint8_t*>(v);
    ::UnmapViewOfFile(v);
  }
  ::CloseHandle(m);
  return b;
}

// ---- The console --------------------------------------------------------------------------------
bool OutIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int OutWidth() {
  CONSOLE_SCREEN_BUFFER_INFO i{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &i))
    return i.srWindow.Right - i.srWindow.Left + 1;
  return 80;
}

namespace {
// Line ends become CR LF, as Windows programs write them. A failed write (the reader gone, the
// console closed) ends the write, and the text is lost.
void WriteAll(DWORD which, const std::string& s) {
  std::string t;
  for (char c : s) {
    if (c == '\n') t += '\r';
    t += c;
  }
  Os::WriteFile(reinterpret_cast<Os::File>(::GetStdHandle(which)), t.data(),
                static_cast<CARD32>(t.size()));
}
}  // namespace

void Out(const std::string& s) {
  WriteAll(STD_OUTPUT_HANDLE, s);
}

void Err(const std::string& s) {
  WriteAll(STD_ERROR_HANDLE, s);
}

// Under Wine a program started from a Linux terminal is alone in its console too (the shell is
// no Windows process), and such a user has not double-clicked: Wine is told by its ntdll's own
// export, and the window is kept only on Windows.
bool ConsoleIsOwnAlone() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  if (ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr) return false;
  DWORD ids[4];
  return ::GetConsoleProcessList(ids, 4) == 1;
}

void WaitForKey() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  ::FlushConsoleInputBuffer(in);
  for (;;) {
    INPUT_RECORD r{};
    DWORD n = 0;
    if (!::ReadConsoleInputA(in, &r, 1, &n)) return;
    if (n == 1 && r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown) return;
  }
}

std::string StopName(std::uint32_t ctrlType) {
  switch (ctrlType) {
    case Os::ctrlCEvent:
      return "Ctrl+C";
    case Os::ctrlBreakEvent:
      return "Ctrl+Break";
    case Os::ctrlCloseEvent:
      return "the console closed";
    case Os::ctrlShutdownEvent:
      return "shutdown";
  }
  return "console event " + std::to_string(ctrlType);
}

// ---- Files --------------------------------------------------------------------------------------
std::string SelfDir() {
  const std::string p = SelfPath();
  const size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string ProgramFile(const std::string& dir, const std::string& name) {
  return dir + "\\" + name + ".exe";
}

bool MoveOver(const std::string& from, const std::string& to, std::string& why) {
  if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  why = Why("MoveFileExA \"" + from + "\" to \"" + to + "\"");
  return false;
}

}  // namespace Proc
