// Proc: what the runner (TovrelRun) asks of the operating system, and only the runner: starting
// the two programs, stopping them the way a user would, seeing them end, the run lock of a
// working directory, the console it writes to, and the user's stop. (The first byte of Main,
// for the live status, it reads through the platform layer, Os::ReadMapping.) proc_posix.cpp
// and proc_win32.cpp define the same functions in the same order. No system header is included
// here.
//
// Sections: the working folder, programs, the real-time mode, the machine, the run lock, the
// console, files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Proc {

// ---- The working folder -------------------------------------------------------------------------
// The working folder, opened once and held for the run: every file of the runner's in it is
// opened relative to this handle, so that the folder renamed or replaced meanwhile changes
// nothing. Given back by the deleter.
struct Folder;
struct FolderDeleter {
  void operator()(Folder* f) const;
};
using FolderPtr = std::unique_ptr<Folder, FolderDeleter>;

// Opens the folder path, making it first when make and it is not there (posix: mode 0755 set
// explicitly, whatever the umask). Only a real directory (not a symbolic link, not a reparse
// point) that belongs to the user who runs the runner and that no other user can write to is
// taken; root is no exception. Null otherwise, with why naming the owner and the mode ("it
// belongs to uid 2402, not to uid 0 who runs the runner (mode 1777)"), or the call that failed
// and the system's reason.
FolderPtr OpenFolder(const std::string& path, bool make, std::string& why);
// The folder's path as it was given to OpenFolder (made absolute).
const std::string& FolderPath(const Folder* f);
// The path of the file name in the folder, for messages and reports.
std::string PathIn(const Folder* f, const std::string& name);

// A file of the folder, opened for reading. Given back by the deleter.
struct File;
struct FileDeleter {
  void operator()(File* f) const;
};
using FilePtr = std::unique_ptr<File, FileDeleter>;

// Opens the file name of the folder for reading: only a regular file of the user's, never
// through a symbolic link or reparse point, and never waiting (a FIFO or a device is refused,
// not opened for good). Null otherwise: absent is true when nothing of that name is there; why
// says what it is and whose ("a FIFO", "a symbolic link", "it belongs to uid 2402"), or the
// call that failed and why. A file that a running Windows program holds without sharing is
// not there to read (why says so).
FilePtr OpenRead(const Folder* f, const std::string& name, bool& absent, std::string& why);
// The size of the file now.
std::uint64_t FileSize(const File* f);
// Reads up to n bytes at offset into buf: the count read, 0 at the end of the file, -1 when the
// read failed.
long long ReadAt(const File* f, std::uint64_t offset, char* buf, std::size_t n);

// The size of the file name of the folder when it is a regular file of the user's, also while a
// running Windows program holds it without sharing; nothing otherwise.
std::optional<std::uint64_t> SizeOf(const Folder* f, const std::string& name);

// Writes data as the file name of the folder, in one step: a temporary file is created
// exclusively under a name that cannot be planted in advance, written, flushed to the disk and
// put in place of name, so that a reader sees the old file or the new one. False on failure,
// with why (the call and the system's reason: "write: No space left on device"); nothing of
// the temporary file is left then.
bool WriteWhole(const Folder* f, const std::string& name, const std::string& data,
                std::string& why);

// Whether a file can be made in the folder now: one is made exclusively under a temporary name
// and removed again. False with why.
bool CanWrite(const Folder* f, std::string& why);

// Whether a running process holds the file name of the folder for writing (a program of an
// earlier runner that still runs there): "" when none does; otherwise who, as far as the
// system tells ("process 1234 (TovrelRcv, uid 1000)", win32 "a running program holds it
// without sharing").
std::string WrittenBy(const Folder* f, const std::string& name);

// ---- Programs -----------------------------------------------------------------------------------
// A program started by Start. Its record is given back by the deleter (win32: with the handle
// of its process, which keeps its process id from being given to another process until then).
struct Program;
struct ProgramDeleter {
  void operator()(Program* p) const;
};
using ProgramPtr = std::unique_ptr<Program, ProgramDeleter>;

// How a program ended: its exit code, or the signal that ended it ("SIGKILL"; posix only).
struct Ending {
  std::optional<int> exitCode;
  std::string signal;
};

// The real-time priority that Start is asked for: posix, SCHED_FIFO at level (1 to 99); win32,
// the REALTIME priority class (level unused). Nothing: the priority the runner has.
struct RealTime {
  int level = 80;
};

// Starts the program exe in the working folder, its standard input the null device, its
// standard output and error the file out of the folder (created, or emptied when it is a
// regular file of the user's; anything else there is refused with why), in a group of
// its own, so that the Ctrl+C of the runner's terminal or console reaches the runner alone:
// posix, a session of its own; win32, a console of its own, hidden. Nothing of the runner is
// inherited but the three standard handles. Null on failure, with why.
// The program does not outlive the runner: posix, the runner's death (SIGKILL included) sends
// it SIGINT, the Ctrl+C it stops on, from the runner's main thread that starts it and lives for
// the run (the kernel sends it again each time the program passes to another of the dying
// runner's threads, so a program may be told twice, the second Ctrl+C of its exit code 9);
// win32, it runs in a job object that ends it when the runner's last handle closes.
// With realTime, the program runs at that priority from its first instruction on, the runner
// itself never does; got says what the program runs at as the system reports it ("SCHED_FIFO
// 80", "HIGH_PRIORITY_CLASS") and refused why it is less than was asked ("" when it is not).
// A priority refused is no failure: the program is started at the runner's own then.
ProgramPtr Start(const std::string& exe, const Folder* dir, const std::string& out,
                 const std::optional<RealTime>& realTime, std::string& got, std::string& refused,
                 std::string& why);
// Whether the program has ended; if so, how. Does not wait.
bool Ended(Program* p, Ending& e);
// Stops the program as a user's Ctrl+C would: posix, SIGINT; win32, CTRL_C_EVENT in its
// console (see proc_win32.cpp). False when it could not be sent (the program may have ended),
// with why.
bool Interrupt(Program* p, std::string& why);
// Ends the program at once (SIGKILL, TerminateProcess).
void Kill(Program* p);
// The program's process id, as it reads its own (Os::GetCurrentProcessId).
std::uint32_t Id(const Program* p);
// win32: the priority class the program runs in, as GetPriorityClass reads it
// ("NORMAL_PRIORITY_CLASS"); nothing when it cannot be read, and always on posix, where the
// scheduling policy is what Start's got says.
std::optional<std::string> PriorityClassOf(const Program* p);

// win32: the runner's helper role. TovrelRun started with "--ctrl-c <process id>" sends Ctrl+C
// to the console of that process and ends with 0 when it was sent; Interrupt starts it so.
// Returns the exit code when args are that role's; otherwise nothing (always on posix).
std::optional<int> HelperRole(int argc, char** argv);

// ---- The real-time mode -------------------------------------------------------------------------
// What the real-time mode holds for the whole machine while the pair runs, given back by the
// deleter. posix: /dev/cpu_dma_latency held open with 0 written, so that the processors do not
// sleep deeper than a wake-up within 0 us allows. win32: nothing (null, got empty).
// got: what it holds ("/dev/cpu_dma_latency held at 0 us"), or why not
// ("/dev/cpu_dma_latency: Permission denied").
struct LatencyHold;
struct LatencyHoldDeleter {
  void operator()(LatencyHold* h) const;
};
using LatencyHoldPtr = std::unique_ptr<LatencyHold, LatencyHoldDeleter>;
LatencyHoldPtr HoldLowLatency(std::string& got);

// ---- The machine --------------------------------------------------------------------------------
// What a reader needs to compare the runs of two machines, and what the machine did during the
// run that explains lateness. A fact the system does not tell is nothing, never a guess; a file
// that cannot be read is nothing too, never a failure. posix fills the Linux facts, win32 the
// Windows facts; the others stay nothing.
struct Machine {
  // The kernel command line's settings that bear on lateness, in the order of Machine's
  // kernelCmdline.
  static constexpr std::array<const char*, 6> cmdlineKeys = {"isolcpus",
                                                             "nohz_full",
                                                             "idle",
                                                             "rcu_nocbs",
                                                             "intel_idle.max_cstate",
                                                             "processor.max_cstate"};

  // Linux.
  std::optional<std::string> kernel;  // the kernel's release (uname -r)
  std::optional<bool> preemptRt;      // a PREEMPT_RT kernel (uname -v, /sys/kernel/realtime)
  // The value of each of cmdlineKeys on the kernel command line as given ("" for a key without
  // a value), nothing for a key not given; nothing at all when /proc/cmdline cannot be read.
  std::optional<std::array<std::optional<std::string>, cmdlineKeys.size()>> kernelCmdline;
  std::optional<std::string> cpuModel;          // /proc/cpuinfo's first "model name"
  std::optional<std::uint32_t> cpus;            // the processors online
  std::optional<std::string> clocksource;       // the kernel's current clock source
  std::optional<bool> virtualised;              // the "hypervisor" flag of /proc/cpuinfo
  std::optional<std::string> hypervisorVendor;  // virtualised: the DMI system vendor
  // /dev/cpu_dma_latency: whether the runner held it (the real-time mode), and the wake-up
  // latency in us that the kernel had in effect while both programs ran (readable by root only).
  std::optional<bool> cpuDmaLatencyHeld;
  std::optional<std::int64_t> cpuDmaLatencyUs;
  // The CPU time a hypervisor took from the others over the run, in % of all processors' time
  // and in processor-seconds (/proc/stat's steal time).
  std::optional<double> stealPercent, stealSeconds;
  // Windows.
  std::optional<std::string> windowsVersion;  // "10.0" (RtlGetVersion: major.minor)
  std::optional<std::uint32_t> windowsBuild;
  // The timer resolution in 100 ns: the finest and the coarsest the system offers, and the one
  // in effect while both programs ran (they ask for 1 ms).
  std::optional<std::array<std::uint32_t, 2>> timerResolutionRange;
  std::optional<std::uint32_t> timerResolutionNow;
  std::optional<std::string> priorityClass;  // the programs' (PriorityClassOf)

  // posix: the processors' steal and total time counted at LookAtMachine, in clock ticks.
  std::optional<std::array<std::uint64_t, 2>> ticksAtStart;
};

// The facts that stay as they are for the run, and the start of what is counted over it.
Machine LookAtMachine();
// What is in effect while both programs run: posix, the wake-up latency of /dev/cpu_dma_latency;
// win32, the timer resolution. The last look is what the report shows.
void LookDuringRun(Machine& m);
// At the end of the run: posix, the steal time since LookAtMachine; win32, nothing.
void LookAtEnd(Machine& m);

// ---- The run lock -------------------------------------------------------------------------------
enum class Lock { taken, busy, failed };
// Takes the run lock of the working folder: its file name, created if need be (posix, mode
// 0600: only its user can open it), held exclusively until the runner ends (posix, flock;
// win32, opened without sharing) and never inherited by a program. busy: another process holds
// it, and why names it as far as the system tells ("process 1234 (TovrelRun, uid 1000)").
// failed: why says what failed (a name that is not a regular file of the user's is refused).
Lock TakeRunLock(const Folder* f, const std::string& name, std::string& why);

// ---- The console --------------------------------------------------------------------------------
// Whether standard output is a terminal or console, and its width in characters (80 when it
// cannot be told).
bool OutIsTerminal();
int OutWidth();
// Writes s to standard output; a failure (the reader gone, the terminal closed) is ignored.
void Out(const std::string& s);
// The same on standard error.
void Err(const std::string& s);
// win32: whether the runner's console is its own alone (started by a double-click, the window
// goes when the runner ends). Always false on posix.
bool ConsoleIsOwnAlone();
// Waits for a key in the runner's console (win32); returns at once elsewhere.
void WaitForKey();
// The name of a stop that the console control handler was given (Os::ctrlCEvent, ...), as the
// user knows it: "Ctrl+C", and posix "SIGHUP", "SIGTERM", ..., win32 "the console closed", ...
std::string StopName(std::uint32_t ctrlType);

// ---- Files --------------------------------------------------------------------------------------
// The directory of the running program (TovrelRun itself).
std::string SelfDir();
// The file of the program name in the directory dir ("TovrelRcv", win32 "TovrelRcv.exe").
std::string ProgramFile(const std::string& dir, const std::string& name);

}  // namespace Proc
