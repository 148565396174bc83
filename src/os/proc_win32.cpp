// The win32 implementation of Proc, the runner's part of the operating system. Handles are made
// non-inheritable, and a program is given only its three standard handles (an explicit
// handle list). Sections, as in proc.h:
//   the working folder, programs, the real-time mode, the machine, the run lock, the console,
//   files.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <mmsystem.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os.h"
#include "proc.h"
#include "win32_sys.h"

namespace Proc {
namespace {

std::string ErrorText(DWORD e) {
  char text[256];
  const DWORD n = Os::Win32::SystemMessage(e, text, sizeof text);
  return "error " + std::to_string(e) + (n == 0 ? "" : " (" + std::string(text, n) + ")");
}

std::string Why(const std::string& call) {
  return call + ": " + ErrorText(::GetLastError());
}

std::string SelfPath() {
  char p[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameA(nullptr, p, sizeof p);
  return n == 0 || n >= sizeof p ? std::string() : std::string(p, n);
}

}  // namespace

// ---- The working folder -------------------------------------------------------------------------
// The folder's handle is held without FILE_SHARE_DELETE and with a right to read it, so that the
// sharing check applies to it: no one can rename or delete the folder until the runner ends (nor
// one above it, which Windows refuses while a file below is open). Its files are therefore opened
// by their paths; each open takes a reparse point itself (FILE_FLAG_OPEN_REPARSE_POINT), which is
// then refused, and the file opened must be where its path says (Wine follows a Linux symbolic
// link whatever the flags), so nothing is reached through a link. Under Wine a Linux process can
// still rename the folder: Wine's sharing rules bind Windows programs only.
struct Folder {
  HANDLE h;
  std::string path;
};

void FolderDeleter::operator()(Folder* f) const {
  ::CloseHandle(f->h);
  delete f;
}

struct File {
  HANDLE h;
};

void FileDeleter::operator()(File* f) const {
  ::CloseHandle(f->h);
  delete f;
}

namespace {

// What the process token says of the runner's user: TokenUser, or TokenOwner, the owner that the
// user's new files get (the Administrators group for an elevated administrator). Empty when the
// token cannot be read.
std::vector<BYTE> TokenInfo(TOKEN_INFORMATION_CLASS c) {
  HANDLE t = nullptr;
  std::vector<BYTE> b;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t)) return b;
  DWORD n = 0;
  ::GetTokenInformation(t, c, nullptr, 0, &n);
  b.resize(n);
  if (n == 0 || !::GetTokenInformation(t, c, b.data(), n, &n)) b.clear();
  ::CloseHandle(t);
  return b;
}

PSID UserSid(const std::vector<BYTE>& user) {
  return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// A SID as the user knows it: "DOMAIN\name (S-1-...)", or the SID alone when no name is found.
std::string SidText(PSID sid) {
  std::string s = "an unknown SID";
  if (char* str = nullptr; ::ConvertSidToStringSidA(sid, &str)) {
    s = str;
    ::LocalFree(str);
  }
  char name[256], domain[256];
  DWORD nn = sizeof name, dn = sizeof domain;
  SID_NAME_USE use;
  if (!::LookupAccountSidA(nullptr, sid, name, &nn, domain, &dn, &use)) return s;
  return (domain[0] != '\0' ? std::string(domain) + "\\" : "") + name + " (" + s + ")";
}

// The rights that let a user change what a folder holds, or who may.
constexpr DWORD folderWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// "" when the object of h (opened with READ_CONTROL) is the user's: its owner the runner's user,
// or the owner that user's new files get; for a folder also no one else may change what it
// holds. Otherwise why not. An access list that lets any SID but the user, its owner, the
// system and the administrators write is refused, whatever a denying entry before it says: the
// same as a posix folder with write bits for others.
//
// Wine keeps no owners of its own for files it did not make with a security descriptor: it
// tells the Linux user who runs Wine as the token's user and any other Linux owner as
// ANONYMOUS LOGON, and makes the access list from the mode (the owner's bits for the user, the
// others' for Everyone, the group's not at all). So under Wine this check is the posix one, less
// the group.
std::string NotTheUsers(HANDLE h, bool folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD e = ::GetSecurityInfo(
      h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | (folder ? DACL_SECURITY_INFORMATION : 0),
      &owner, nullptr, folder ? &dacl : nullptr, nullptr, &sd);
  if (e != ERROR_SUCCESS) return "GetSecurityInfo: " + ErrorText(e);
  const std::vector<BYTE> user = TokenInfo(TokenUser), own = TokenInfo(TokenOwner);
  const PSID me = UserSid(user);
  const PSID myOwner =
      own.empty() ? nullptr : reinterpret_cast<const TOKEN_OWNER*>(own.data())->Owner;
  const auto mine = [&](PSID s) {
    return (me != nullptr && ::EqualSid(s, me)) || (myOwner != nullptr && ::EqualSid(s, myOwner));
  };
  std::string why;
  if (me == nullptr) {
    why = Why("GetTokenInformation");
  } else if (owner == nullptr || !mine(owner)) {
    why = "it belongs to " + (owner == nullptr ? std::string("no one") : SidText(owner)) +
          ", not to " + SidText(me) + " who runs the runner";
  } else if (folder && dacl == nullptr) {
    why = "it has no access list: everyone may write to it";
  } else if (folder) {
    for (DWORD i = 0; why.empty() && i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
      if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
          (ace->Header.AceFlags & INHERIT_ONLY_ACE) != 0 || (ace->Mask & folderWriteRights) == 0)
        continue;
      const PSID s = &ace->SidStart;
      if (mine(s) || ::IsWellKnownSid(s, WinLocalSystemSid) ||
          ::IsWellKnownSid(s, WinBuiltinAdministratorsSid) ||
          ::IsWellKnownSid(s, WinCreatorOwnerSid) || ::IsWellKnownSid(s, WinCreatorOwnerRightsSid))
        continue;
      why = SidText(s) + " may write to it, not only " + SidText(me) + " who runs the runner";
    }
  }
  ::LocalFree(sd);
  return why;
}

// Whether what was opened at path, with the information i of its handle, is a reparse point. Wine
// shows a Linux symbolic link as one only in the attributes of its path (its handle shows what
// the link leads to), and only when it leads to a directory: a link to a file looks like a file
// to these calls, and shows only by where the file opened is (OpenIn).
bool ReparsePoint(const BY_HANDLE_FILE_INFORMATION& i, const std::string& path) {
  const DWORD a = ::GetFileAttributesA(path.c_str());
  return ((i.dwFileAttributes | (a == INVALID_FILE_ATTRIBUTES ? 0 : a)) &
          FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The path of what h leads to as the system resolves it, without the "\\?\" in front ("" when
// the system cannot tell, as on some network shares).
std::string FinalPath(HANDLE h) {
  char p[MAX_PATH * 4];
  const DWORD n = ::GetFinalPathNameByHandleA(h, p, sizeof p, FILE_NAME_NORMALIZED);
  const std::string s = n == 0 || n >= sizeof p ? std::string() : std::string(p, n);
  return s.rfind("\\\\?\\", 0) == 0 ? s.substr(4) : s;
}

// Makes the folders above p that are missing, as any folder the user makes.
void MakeAbove(const std::string& p) {
  const size_t slash = p.find_last_of("\\/");
  if (slash == std::string::npos || slash < 3) return;
  const std::string up = p.substr(0, slash);
  if (::GetFileAttributesA(up.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  MakeAbove(up);
  ::CreateDirectoryA(up.c_str(), nullptr);
}

// Makes the folder p with an access list of its own, not the one it would inherit (a folder at
// the root of a drive lets every user who logs on write): full control for the user, the system
// and the administrators, reading for everyone else, as posix's mode 0755.
bool MakeFolder(const std::string& p, std::string& why) {
  const std::vector<BYTE> user = TokenInfo(TokenUser);
  char* me = nullptr;
  if (user.empty() || !::ConvertSidToStringSidA(UserSid(user), &me)) {
    why = Why("GetTokenInformation");
    return false;
  }
  const std::string sddl =
      std::string("D:P(A;OICI;FA;;;") + me + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;WD)";
  ::LocalFree(me);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                              &sa.lpSecurityDescriptor, nullptr)) {
    why = Why("ConvertStringSecurityDescriptorToSecurityDescriptorA");
    return false;
  }
  MakeAbove(p);
  const bool made = ::CreateDirectoryA(p.c_str(), &sa) || ::GetLastError() == ERROR_ALREADY_EXISTS;
  if (!made) why = "it cannot be made: " + Why("CreateDirectoryA \"" + p + "\"");
  ::LocalFree(sa.lpSecurityDescriptor);
  return made;
}

// Opens the file name of the folder f, never through a reparse point: the open takes the
// reparse point itself, which is then refused as everything but a regular file of the user's
// is (always with READ_CONTROL, for its owner). INVALID_HANDLE_VALUE otherwise, with why and the
// system's error: 0 when what is there was refused, why then saying what it is or whose. A
// folder there cannot be opened without FILE_FLAG_BACKUP_SEMANTICS ("access denied"): its
// attributes name it.
HANDLE OpenIn(const Folder* f, const std::string& name, DWORD access, DWORD share, DWORD how,
              bool inherit, DWORD& error, std::string& why) {
  why.clear();
  const std::string path = PathIn(f, name);
  // A refusal names the file, as "TovrelRcv.out refused: it is a directory".
  const auto refuse = [&](const std::string& what) { why = name + " refused: " + what; };
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inherit ? TRUE : FALSE};
  const auto open = [&](DWORD d) {
    return ::CreateFileA(path.c_str(), access | READ_CONTROL, share, &sa, d,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  // OPEN_ALWAYS as CREATE_NEW, then OPEN_EXISTING: Wine follows a Linux symbolic link whatever
  // the flags, and would make the file that a dangling one leads to; CREATE_NEW refuses every
  // link there (O_EXCL), and OPEN_EXISTING then finds nothing at its end.
  HANDLE h = open(how == OPEN_ALWAYS ? CREATE_NEW : how);
  bool exists = false;
  if (h == INVALID_HANDLE_VALUE && how == OPEN_ALWAYS && ::GetLastError() == ERROR_FILE_EXISTS) {
    exists = true;
    h = open(OPEN_EXISTING);
  }
  error = h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD a = ::GetFileAttributesA(path.c_str());
    why = error == ERROR_SHARING_VIOLATION          ? "a running program holds it without sharing"
          : exists && error == ERROR_FILE_NOT_FOUND ? "it is a symbolic link that leads nowhere"
          : a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0
              ? "it is a reparse point (a symbolic link or a junction), not a regular file"
          : a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0
              ? "it is a directory, not a regular file"
              : "";
    if (!why.empty()) refuse(why);
    if (!why.empty() && error != ERROR_SHARING_VIOLATION) error = 0;
    if (why.empty()) {
      ::SetLastError(error);
      why = Why("CreateFileA \"" + path + "\"");
    }
    return h;
  }
  // The type first: Wine opens a Linux FIFO without waiting, as a pipe, whose information
  // cannot be read.
  BY_HANDLE_FILE_INFORMATION i{};
  if (::GetFileType(h) != FILE_TYPE_DISK)
    refuse("it is a device or a pipe, not a regular file");
  else if (!::GetFileInformationByHandle(h, &i))
    why = Why("GetFileInformationByHandle \"" + path + "\"");
  else if (ReparsePoint(i, path))
    refuse("it is a reparse point (a symbolic link or a junction), not a regular file");
  else if ((i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    refuse("it is a directory, not a regular file");
  if (!why.empty()) {
    ::CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  // Where the file is: under Wine a Linux symbolic link to a file is seen only so (see
  // ReparsePoint). On Windows the open took the reparse point itself, which is there.
  std::string at = FinalPath(h), in = FinalPath(f->h);
  if (!in.empty() && in.back() != '\\') in += '\\';
  if (!at.empty() && !in.empty() && _stricmp(at.c_str(), (in + name).c_str()) != 0)
    refuse("it is a symbolic link (to " + at + "), not a regular file");
  else if (const std::string whose = NotTheUsers(h, false); !whose.empty())
    refuse(whose);
  if (why.empty()) return h;
  ::CloseHandle(h);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

FolderPtr OpenFolder(const std::string& path, bool make, std::string& why) {
  char full[MAX_PATH * 4];
  const DWORD n = ::GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) {
    why = Why("GetFullPathNameA \"" + path + "\"");
    return nullptr;
  }
  std::string p(full, n);
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (make && ::GetFileAttributesA(p.c_str()) == INVALID_FILE_ATTRIBUTES && !MakeFolder(p, why))
    return nullptr;
  // A right to read (FILE_LIST_DIRECTORY): an open with attribute rights alone is left out of the
  // sharing check, and would not keep the folder in place.
  const HANDLE h = ::CreateFileA(
      p.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = "it cannot be opened: " + Why("CreateFileA \"" + p + "\"");
    return nullptr;
  }
  FolderPtr f(new Folder{h, p});
  BY_HANDLE_FILE_INFORMATION i{};
  if (!::GetFileInformationByHandle(h, &i))
    why = Why("GetFileInformationByHandle \"" + p + "\"");
  else if (ReparsePoint(i, p))
    why = "it is a reparse point (a symbolic link or a junction), not a directory";
  else if ((i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    why = "it is not a directory";
  else
    why = NotTheUsers(h, true);
  if (!why.empty()) f.reset();
  return f;
}

const std::string& FolderPath(const Folder* f) {
  return f->path;
}

std::string PathIn(const Folder* f, const std::string& name) {
  return f->path + (f->path.back() == '\\' ? "" : "\\") + name;
}

// Shared for reading, writing and deleting, so that the reader stands in no program's way.
FilePtr OpenRead(const Folder* f, const std::string& name, bool& absent, std::string& why) {
  DWORD error = 0;
  const HANDLE h =
      OpenIn(f, name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
             OPEN_EXISTING, false, error, why);
  absent = error == ERROR_FILE_NOT_FOUND;
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return FilePtr(new File{h});
}

std::uint64_t FileSize(const File* f) {
  LARGE_INTEGER s{};
  return ::GetFileSizeEx(f->h, &s) ? static_cast<std::uint64_t>(s.QuadPart) : 0;
}

// On a handle opened for synchronous use, the offset of the OVERLAPPED is where ReadFile reads;
// at or past the end it fails with ERROR_HANDLE_EOF.
long long ReadAt(const File* f, std::uint64_t offset, char* buf, std::size_t n) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (::ReadFile(f->h, buf, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, &o))
    return got;
  return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

namespace {
// A file made beside name under a temporary name that holds 64 random bits (RtlGenRandom),
// created with CREATE_NEW, so a file planted there beforehand is never written into: its name is
// simply not taken. INVALID_HANDLE_VALUE with why.
HANDLE CreateTemporary(const Folder* f, const std::string& name, DWORD flags, std::string& tmp,
                       std::string& why) {
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int tries = 0; h == INVALID_HANDLE_VALUE && tries < 8; ++tries) {
    unsigned long long r = 0;
    if (!RtlGenRandom(&r, sizeof r)) {
      why = Why("RtlGenRandom");
      return INVALID_HANDLE_VALUE;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", r);
    tmp = PathIn(f, name + "." + hex + ".tmp");
    h = ::CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) why = Why("CreateFileA \"" + tmp + "\"");
  return h;
}
}  // namespace

// Attributes only: they are read also of a file that a running program holds without sharing.
std::optional<std::uint64_t> SizeOf(const Folder* f, const std::string& name) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!::GetFileAttributesExA(PathIn(f, name).c_str(), GetFileExInfoStandard, &a) ||
      (a.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(a.nFileSizeHigh) << 32 | a.nFileSizeLow;
}

bool WriteWhole(const Folder* f, const std::string& name, const std::string& data,
                std::string& why) {
  std::string tmp;
  const HANDLE h = CreateTemporary(f, name, 0, tmp, why);
  if (h == INVALID_HANDLE_VALUE) return false;
  why.clear();
  for (size_t at = 0; why.empty() && at < data.size();) {
    DWORD wrote = 0;
    const DWORD n = static_cast<DWORD>(std::min<size_t>(data.size() - at, 1u << 20));
    if (!::WriteFile(h, data.data() + at, n, &wrote, nullptr))
      why = Why("WriteFile \"" + tmp + "\"");
    at += wrote;
  }
  if (why.empty() && !::FlushFileBuffers(h)) why = Why("FlushFileBuffers \"" + tmp + "\"");
  ::CloseHandle(h);
  const std::string to = PathIn(f, name);
  if (why.empty() &&
      !::MoveFileExA(tmp.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    why = Why("MoveFileExA \"" + tmp + "\" to \"" + to + "\"");
  if (!why.empty()) ::DeleteFileA(tmp.c_str());
  return why.empty();
}

bool CanWrite(const Folder* f, std::string& why) {
  std::string tmp;
  const HANDLE h = CreateTemporary(f, ".tovrel-run-probe", FILE_FLAG_DELETE_ON_CLOSE, tmp, why);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

// Windows does not tell who holds a file, only that an open conflicts with one that is there:
// the programs open their logs without sharing, and a console file is held for writing.
std::string WrittenBy(const Folder* f, const std::string& name) {
  const std::string path = PathIn(f, name);
  for (const DWORD share : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
                            DWORD{FILE_SHARE_READ | FILE_SHARE_DELETE}}) {
    const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      continue;
    }
    if (::GetLastError() == ERROR_SHARING_VIOLATION)
      return share & FILE_SHARE_WRITE ? "a running program holds it without sharing"
                                      : "a running program holds it open for writing";
    return "";
  }
  return "";
}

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
//
// The program is made suspended, put in the job (Job) and only then let run, so that nothing it
// starts escapes the job. A runner that is itself in a job (a build service's, a terminal's)
// makes a nested job, which Windows 8 and later allow; where the system refuses it, the program
// is ended before it ran a single instruction, and the start fails. Under Wine the console's
// conhost.exe is started by the program itself, and so runs in the job too.
namespace {

// The job object of the programs, made at the first start and never closed by the runner: the
// system closes it when the runner ends, however it ends (TerminateProcess included), and then
// ends every program still in it (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE). Its handle is not
// inheritable, so no program holds it open. Null with why when it cannot be made.
HANDLE Job(std::string& why) {
  static std::string failed;
  static const HANDLE job = [] {
    const HANDLE j = ::CreateJobObjectA(nullptr, nullptr);
    if (j == nullptr) {
      failed = Why("CreateJobObjectA");
      return j;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION l{};
    l.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &l, sizeof l)) {
      failed = Why("SetInformationJobObject");
      ::CloseHandle(j);
      return HANDLE{nullptr};
    }
    return j;
  }();
  if (job == nullptr) why = failed;
  return job;
}

// The name of a priority class as GetPriorityClass gives it.
std::string ClassName(DWORD c) {
  return c == REALTIME_PRIORITY_CLASS       ? "REALTIME_PRIORITY_CLASS"
         : c == HIGH_PRIORITY_CLASS         ? "HIGH_PRIORITY_CLASS"
         : c == ABOVE_NORMAL_PRIORITY_CLASS ? "ABOVE_NORMAL_PRIORITY_CLASS"
         : c == NORMAL_PRIORITY_CLASS       ? "NORMAL_PRIORITY_CLASS"
         : c == BELOW_NORMAL_PRIORITY_CLASS ? "BELOW_NORMAL_PRIORITY_CLASS"
         : c == IDLE_PRIORITY_CLASS         ? "IDLE_PRIORITY_CLASS"
                                            : "priority class " + std::to_string(c);
}

}  // namespace

ProgramPtr Start(const std::string& exe, const Folder* dir, const std::string& out,
                 const std::optional<RealTime>& realTime, std::string& got, std::string& refused,
                 std::string& why) {
  got.clear();
  refused.clear();
  const HANDLE job = Job(why);
  if (job == nullptr) return nullptr;
  // The console file: opened, checked, and only then emptied.
  DWORD error = 0;
  const HANDLE o =
      OpenIn(dir, out, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
             OPEN_ALWAYS, true, error, why);
  if (o == INVALID_HANDLE_VALUE) return nullptr;
  if (!::SetEndOfFile(o)) {
    why = Why("SetEndOfFile \"" + PathIn(dir, out) + "\"");
    ::CloseHandle(o);
    return nullptr;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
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
  bool started = made && ::CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                          CREATE_NEW_CONSOLE | CREATE_SUSPENDED |
                                              EXTENDED_STARTUPINFO_PRESENT |
                                              (realTime ? REALTIME_PRIORITY_CLASS : 0),
                                          nullptr, dir->path.c_str(), &si.StartupInfo, &pi);
  if (!started) why = Why(made ? "CreateProcessA \"" + exe + "\"" : "UpdateProcThreadAttribute");
  if (made) ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(in);
  ::CloseHandle(o);
  if (!started) return nullptr;
  if (!::AssignProcessToJobObject(job, pi.hProcess))
    why = Why("AssignProcessToJobObject \"" + exe + "\"");
  else if (::ResumeThread(pi.hThread) == static_cast<DWORD>(-1))
    why = Why("ResumeThread \"" + exe + "\"");
  else
    why.clear();
  ::CloseHandle(pi.hThread);
  if (!why.empty()) {
    ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hProcess);
    return nullptr;
  }
  if (realTime) {
    const DWORD c = ::GetPriorityClass(pi.hProcess);
    got =
        c == 0 ? "a class that could not be read (" + Why("GetPriorityClass") + ")" : ClassName(c);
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
// The helper is not in the programs' job: it ends by itself, or is ended here.
namespace {
// The helper's exit code when a step fails: the step times 65536, plus the system's error.
constexpr DWORD helperAttach = 1, helperSend = 2;
constexpr DWORD helperLimitMs = 10000;
}  // namespace

bool Interrupt(Program* p, std::string& why) {
  if (p->ended) {
    why = "it has ended";
    return false;
  }
  const std::string self = SelfPath();
  std::string cmd = "\"" + self + "\" --ctrl-c " + std::to_string(p->id);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessA(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &si, &pi)) {
    why = Why("CreateProcessA \"" + self + "\" (the helper that sends Ctrl+C)");
    return false;
  }
  ::CloseHandle(pi.hThread);
  DWORD code = 0;
  const DWORD w = ::WaitForSingleObject(pi.hProcess, helperLimitMs);
  if (w == WAIT_TIMEOUT) {
    why = "the helper that sends Ctrl+C did not end within " +
          std::to_string(helperLimitMs / 1000) + " s";
    ::TerminateProcess(pi.hProcess, 1);
  } else if (w != WAIT_OBJECT_0) {
    why = Why("WaitForSingleObject (the helper that sends Ctrl+C)");
    ::TerminateProcess(pi.hProcess, 1);
  } else if (!::GetExitCodeProcess(pi.hProcess, &code)) {
    why = Why("GetExitCodeProcess (the helper that sends Ctrl+C)");
  } else if (code >> 16 == helperAttach || code >> 16 == helperSend) {
    why = std::string(code >> 16 == helperAttach ? "AttachConsole" : "GenerateConsoleCtrlEvent") +
          " in the helper that sends Ctrl+C: " + ErrorText(code & 0xFFFF);
  } else if (code != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    why = std::string("the helper that sends Ctrl+C ended with exit code ") + hex;
  }
  ::CloseHandle(pi.hProcess);
  return why.empty();
}

void Kill(Program* p) {
  if (!p->ended) ::TerminateProcess(p->process, 1);
}

std::uint32_t Id(const Program* p) {
  return p->id;
}

// The handle has PROCESS_ALL_ACCESS (CreateProcess's), and stays open until the runner ends.
std::optional<std::string> PriorityClassOf(const Program* p) {
  const DWORD c = ::GetPriorityClass(p->process);
  if (c == 0) return std::nullopt;
  return ClassName(c);
}

// The helper ignores the event itself (SetConsoleCtrlHandler(nullptr, TRUE)); in the program's
// console there is no one else but the program. A failed step ends it with that step and the
// system's error in its exit code, for Interrupt to tell.
std::optional<int> HelperRole(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--ctrl-c") != 0) return std::nullopt;
  const DWORD id = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  const auto failed = [](DWORD step) {
    return static_cast<int>(step << 16 | (::GetLastError() & 0xFFFF));
  };
  ::FreeConsole();
  if (id == 0) ::SetLastError(ERROR_INVALID_PARAMETER);
  if (id == 0 || !::AttachConsole(id)) return failed(helperAttach);
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? 0 : failed(helperSend);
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

// ---- The machine --------------------------------------------------------------------------------
// The version comes from RtlGetVersion, as ntdll has it: GetVersionEx tells a program without a
// manifest that names the newer versions that it runs on Windows 8 (6.2). The timer resolution
// comes from NtQueryTimerResolution, which no header declares: its first value is the coarsest
// interval (the least resolution), its second the finest, its third the one in effect, all in
// 100 ns. Both are looked up in ntdll, which every process has loaded.
namespace {

using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
using NtQueryTimerResolutionCall = LONG(WINAPI*)(ULONG* coarsest, ULONG* finest, ULONG* now);

// The timer resolution: the range into m when range, the one in effect always.
void TimerResolution(Machine& m, bool range) {
  const auto query =
      Os::Win32::Loaded<NtQueryTimerResolutionCall>("ntdll.dll", "NtQueryTimerResolution");
  ULONG coarsest = 0, finest = 0, now = 0;
  if (query == nullptr || query(&coarsest, &finest, &now) < 0) return;
  if (range)
    m.timerResolutionRange = {std::min(finest, coarsest), std::max(finest, coarsest)};
  else
    m.timerResolutionNow = now;
}

}  // namespace

Machine LookAtMachine() {
  Machine m;
  if (const auto get = Os::Win32::Loaded<RtlGetVersionCall>("ntdll.dll", "RtlGetVersion")) {
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (get(&v) >= 0) {
      m.windowsVersion = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion);
      m.windowsBuild = v.dwBuildNumber;
    }
  }
  TimerResolution(m, true);
  return m;
}

void LookDuringRun(Machine& m) {
  TimerResolution(m, false);
}

void LookAtEnd(Machine&) {}

// ---- The run lock -------------------------------------------------------------------------------
// The file opened without sharing: a second open fails with ERROR_SHARING_VIOLATION until the
// runner ends, however it ends. Windows does not tell which process holds a file (short of the
// Restart Manager, which Wine does not implement), so busy says only that one does.
Lock TakeRunLock(const Folder* f, const std::string& name, std::string& why) {
  DWORD error = 0;
  const HANDLE h = OpenIn(f, name, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, false, error, why);
  if (h != INVALID_HANDLE_VALUE) return Lock::taken;  // open until the runner ends
  if (error == ERROR_SHARING_VIOLATION) {
    why = "it is held open by another process (Windows does not tell which)";
    return Lock::busy;
  }
  return Lock::failed;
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

}  // namespace Proc
