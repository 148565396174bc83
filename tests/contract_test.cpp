// The contract of the platform layer, one table for every layer: named mappings and mutexes
// (created by the first, opened by the next, alive while some process holds them), ownership
// and abandonment of mutexes, the waitable timer and the high-resolution clock. Each case runs
// as real processes of the step runner (steps.h) against each layer: the Linux layer in the test
// build (tovrel_tests), the x86-64 Windows build under wine64 and the i686 Windows build under
// 32-bit Wine (wine_tests, wine.h). Where the layers differ by design, the case gives Windows'
// output beside Linux's and says why; both are pinned.
//
// Not in the table, as one machine cannot show them: the namespace belongs to the user on Linux
// and to the logon session on Windows (the tests run in one session of one user); a mutex is
// not shared between a 32-bit and a 64-bit process on Linux (the tests build one bitness;
// objects_test.cpp pins the refusal through the mutex file's header); a mapping's file can be
// cut shorter under a view on Linux (no process can do that on Windows); an absolute due time
// becomes a relative one on Linux when the timer is armed (the tests do not set the clock). Checks
// of the Linux layer's files, user, fault injection and system-call failures are in
// objects_test.cpp, hostile_test.cpp, faults_test.cpp and waitable_timer_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "child.h"
#include "steps.h"
#include "wine.h"

namespace {

std::string Rep(const std::string& s, int n) {
  std::string r;
  while (n-- > 0) r += s;
  return r;
}

// ---- The table ----------------------------------------------------------------------------------
// A case is a script of acts on processes 'a', 'b', ... of the step runner:
//   {Start, 'a', "steps"}  starts a with the steps, separated by blanks
//   {Until, 'a', "text"}   waits until a's output holds the text
//   {Go, 0, "f"}           lets every "hold f" go on
//   {Ends, 'a', "output"}  a ends (killed when its steps hold "kill", otherwise with code 0),
//                          having written exactly the output; "|" stands for a line end
// An Ends act with a windows text expects that output from the Windows layers instead. A case
// that does not run on a layer says why.
enum Kind { Start, Until, Go, Ends };
struct Act {
  Kind kind;
  char proc;
  std::string text;
  std::string windows = "";
};
struct Case {
  const char* name;
  std::vector<Act> acts;
  const char* notOnWindows = nullptr;  // why the case does not run on the Windows layers
};

const std::string zeros64 = Rep("00", 64);
const std::string mtx = "mtx Local\\T_Mutex ";
const std::string shm = "shm Local\\T_Buffer ";
const std::string readmap = "readmap Local\\T_Buffer ";
const std::string watch = "watch Local\\T_Buffer ";
const std::string wait21 = Rep("wait ", 21);

const Case cases[] = {
    // ---- Mappings and mutexes: created, opened, shared
    // A second open in the same process and opens in another process find the same objects.
    {"FirstCreatesWithCode0LaterOpensWith183",
     {{Start, 'a', shm + "64 " + shm + "64 " + mtx + mtx + "hold a"},
      {Until, 'a', "hold a"},
      {Start, 'b', shm + "64 " + mtx},
      {Ends, 'b', "shm 183|mtx 183|"},
      {Go, 0, "a"},
      {Ends, 'a', "shm 0|shm 183|mtx 0|mtx 183|hold a|"}}},
    // A new mapping reads as zeros; both views see the same bytes, from offset 0 to the last.
    {"BothProcessesSeeTheSameBytesStartingAtZero",
     {{Start, 'a',
       shm + "4096 view 4096 peek 4096 poke 0xA5 8 at 4095 poke 0x3C 1 at 0 hold b peek 9 at 4095 "
             "peek 1"},
      {Until, 'a', "hold b"},
      {Start, 'b', shm + "4096 view 4096 peek 9 at 4095 peek 1 at 0 poke 0x5A 4"},
      {Ends, 'b', "shm 183|view|peek " + Rep("A5", 8) + "00|at|peek 3C|at|poke|"},
      {Go, 0, "b"},
      {Ends, 'a',
       "shm 0|view|peek " + Rep("00", 4096) + "|poke|at|poke|at|hold b|peek " + Rep("5A", 4) +
           Rep("A5", 4) + "00|at|peek 3C|"}}},
    // A later opener's size does not change the mapping: its larger view is refused, one of the
    // creator's size sees the creator's bytes, and size 0 views the whole mapping.
    {"AMappingKeepsItsCreatorsSize",
     {{Start, 'a', shm + "4096 view 4096 at 4095 poke 7 1 hold a"},
      {Until, 'a', "hold a"},
      {Start, 'b', shm + "65536 view 65536 view 4096 at 4095 peek 1 view 0 peek 1"},
      // Windows: a view beyond the mapping is refused with ERROR_ACCESS_DENIED; Linux: EOVERFLOW.
      {Ends, 'b', "shm 183|view! 75|view|at|peek 07|view|peek 07|",
       "shm 183|view! 5|view|at|peek 07|view|peek 07|"},
      {Go, 0, "a"},
      {Ends, 'a', "shm 0|view|at|poke|hold a|"}}},
    // Windows maps whole pages: a view up to the end of the mapping's last page is granted (seen
    // under Wine), one beyond it refused. The Linux layer refuses every byte beyond the size.
    {"AViewLargerThanTheMappingIsRefused",
     {{Start, 'a', shm + "100 view 101 view 4096 view 4097 view 100 view 0"},
      {Ends, 'a', "shm 0|view! 75|view! 75|view! 75|view|view|",
       "shm 0|view|view|view! 5|view|view|"}}},
    // Mappings and mutexes are objects of different kinds. Windows keeps them apart by kind
    // (ERROR_INVALID_HANDLE); the Linux layer keeps both as files of one directory, so that a
    // mapping opened on a mutex's name sees the mutex's file, and a mutex opened on a mapping's
    // name finds no mutex header (EPROTO).
    {"AMappingAndAMutexOfOneName",
     {{Start, 'a', mtx + "shm Local\\T_Mutex 32 " + shm + "64 mtx Local\\T_Buffer"},
      {Ends, 'a', "mtx 0|shm 183|shm 0|mtx! 71|", "mtx 0|shm! 6|shm 0|mtx! 6|"}}},

    // ---- Lifetime
    // A live holder keeps the object, even when it is not its creator.
    {"AnyLiveHolderKeepsTheObject",
     {{Start, 'a', shm + "16 view 16 poke 9 16 hold a"},
      {Until, 'a', "hold a"},
      {Start, 'b', shm + "16 hold b"},
      {Until, 'b', "shm 183|hold b|"},
      {Go, 0, "a"},
      {Ends, 'a', "shm 0|view|poke|hold a|"},
      {Start, 'c', shm + "16 view 16 peek 2"},
      {Ends, 'c', "shm 183|view|peek 0909|"},
      {Go, 0, "b"},
      {Ends, 'b', "shm 183|hold b|"}}},
    // After the last holder has ended, normally or killed while it owned the mutex, the next
    // process creates the objects anew: code 0, zero bytes, a free mutex, the size it asks for
    // now.
    {"NewAgainAfterEveryHolderEnded",
     {{Start, 'a', shm + "16 view 16 poke 0x77 16 " + mtx + "wait wait"},
      {Ends, 'a', "shm 0|view|poke|mtx 0|wait 0|wait 0|"},  // owned twice, kept
      {Start, 'b', shm + "64 view 64 peek 64 " + mtx + "try"},
      {Ends, 'b', "shm 0|view|peek " + zeros64 + "|mtx 0|try 0|"},
      {Start, 'c', shm + "16 view 16 poke 0x77 16 " + mtx + "wait wait kill"},
      {Ends, 'c', "shm 0|view|poke|mtx 0|wait 0|wait 0|"},
      {Start, 'd', shm + "64 view 64 peek 64 " + mtx + "try"},
      {Ends, 'd', "shm 0|view|peek " + zeros64 + "|mtx 0|try 0|"}}},

    // ---- An observer (ReadMapping, WatchMapping)
    // An observer reads the bytes that the holders see, at any offset, and holds nothing: once
    // the last holder has ended, the mapping is gone though the observer still runs (on Linux its
    // file is left on disk, and is not read), and the next process creates it anew. Nothing of
    // the name is not found (2). Beyond the mapping the read is refused: on Linux (75,
    // EOVERFLOW) from the first byte past its size; Windows maps whole pages, and reads the bytes
    // past the size up to the end of the last page as zeros, refusing what lies beyond (5).
    {"AnObserverReadsAMappingAndHoldsNothing",
     {{Start, 'r', readmap + "0 4"},
      {Ends, 'r', "readmap! 2|"},
      {Start, 'a', shm + "100 view 100 poke 0x5A 100 at 96 poke 0xC3 4 hold a"},
      {Until, 'a', "hold a"},
      {Start, 'b',
       readmap + "0 4 " + readmap + "96 4 " + readmap + "98 4 " + readmap + "4096 1 hold b"},
      {Until, 'b', "hold b"},
      {Go, 0, "a"},
      {Ends, 'a', "shm 0|view|poke|at|poke|hold a|"},
      {Start, 'c', readmap + "0 4 " + shm + "16"},
      {Ends, 'c', "readmap! 2|shm 0|"},
      {Go, 0, "b"},
      {Ends, 'b', "readmap 5A5A5A5A|readmap C3C3C3C3|readmap! 75|readmap! 75|hold b|",
       "readmap 5A5A5A5A|readmap C3C3C3C3|readmap C3C30000|readmap! 5|hold b|"}}},

    // An observer's held view (WatchMapping) shows what the holder writes, later writes too, and
    // still its last bytes after the holder has ended. Nothing of the name, or a view beyond the
    // mapping, is refused as ReadMapping's read is. While the observer lives, the next process
    // of the name creates it anew on Linux (a fresh file; the view keeps the old one), but opens
    // it on Windows, where the observer's handle kept the object. Once the observer too has
    // ended, the next process creates it anew everywhere.
    {"AnObserversViewOutlivesTheHolder",
     {{Start, 'w', watch + "16"},
      {Ends, 'w', "watch! 2|"},
      {Start, 'a', shm + "16 view 16 poke 0x11 16 hold a poke 0x22 16 hold b"},
      {Until, 'a', "hold a"},
      {Start, 'o', watch + "4097 " + watch + "16 peek 2 hold c peek 2 hold d peek 2 hold e peek 2"},
      {Until, 'o', "hold c"},
      {Go, 0, "a"},
      {Until, 'a', "hold b"},
      {Go, 0, "c"},
      {Until, 'o', "hold d"},
      {Go, 0, "b"},
      {Ends, 'a', "shm 0|view|poke|hold a|poke|hold b|"},
      {Go, 0, "d"},
      {Until, 'o', "hold e"},
      {Start, 'n', shm + "16 view 16 peek 2"},
      {Ends, 'n', "shm 0|view|peek 0000|", "shm 183|view|peek 2222|"},
      {Go, 0, "e"},
      {Ends, 'o', "watch! 75|watch|peek 1111|hold c|peek 2222|hold d|peek 2222|hold e|peek 2222|",
       "watch! 5|watch|peek 1111|hold c|peek 2222|hold d|peek 2222|hold e|peek 2222|"},
      {Start, 'm', shm + "16 view 16 peek 2"},
      {Ends, 'm', "shm 0|view|peek 0000|"}}},

    // ---- Mutexes: ownership
    // One thread at a time: another thread of the owner's process and another process can
    // neither own it nor give it back. Re-entrant: owned twice, given back twice, and no more.
    {"AMutexIsOwnedByOneThreadAtATimeAndReEntrant",
     {{Start, 'a', mtx + "wait wait thread try waitms 20 rel end hold a rel rel rel hold b"},
      {Until, 'a', "hold a"},
      {Start, 'b', mtx + "try waitms 20 rel"},
      {Ends, 'b', "mtx 183|try 258|waitms 258|rel! 288|"},
      {Go, 0, "a"},
      {Until, 'a', "hold b"},
      {Start, 'c', mtx + "try rel"},
      {Ends, 'c', "mtx 183|try 0|rel|"},
      {Go, 0, "b"},
      {Ends, 'a',
       "mtx 0|wait 0|wait 0|try 258|waitms 258|rel! 288|end|hold a|rel|rel|rel! 288|hold b|"}}},
    // Two handles of one mutex in one process are one mutex: owned through one, given back
    // through the other; another thread of the process can neither own it meanwhile nor give it
    // back.
    {"TwoHandlesInOneProcessAreOneMutex",
     {{Start, 'a', mtx + mtx + "h 0 wait h 1 try thread h 0 rel h 1 try end rel h 0 rel rel"},
      {Ends, 'a', "mtx 0|mtx 183|h|wait 0|h|try 0|h|rel! 288|h|try 258|end|rel|h|rel|rel! 288|"}}},
    // Releasing a mutex that the calling thread does not own fails with ERROR_NOT_OWNER and
    // leaves the mutex as it was: free stays free, owned by another process stays owned by it.
    {"ReleaseByANonOwnerFailsAndChangesNothing",
     {{Start, 'a', mtx + "rel try rel hold a rel try waitms 20 hold c wait rel"},
      {Until, 'a', "hold a"},
      {Start, 'b', mtx + "wait hold owned rel hold end"},
      {Until, 'b', "hold owned"},
      {Go, 0, "a"},
      {Until, 'a', "hold c"},
      {Go, 0, "owned"},
      {Until, 'b', "hold end"},
      {Go, 0, "c"},
      {Ends, 'a', "mtx 0|rel! 288|try 0|rel|hold a|rel! 288|try 258|waitms 258|hold c|wait 0|rel|"},
      {Go, 0, "end"},
      {Ends, 'b', "mtx 183|wait 0|hold owned|rel|hold end|"}}},

    // ---- Mutexes: abandonment
    // An owner that ends while owning makes the mutex abandoned: the next waiter owns it and is
    // told 128, and when that one ends owning it too, the one after is told 128 again; given
    // back properly, it is free and no longer abandoned. h holds the mutex throughout, so that
    // it stays the same object (on Windows a mutex ends with its last handle).
    {"ADeadOwnerAbandonsTheMutexForEachNextWaiter",
     {{Start, 'h', mtx + "hold h"},
      {Until, 'h', "hold h"},
      {Start, 'a', mtx + "wait wait kill"},
      {Ends, 'a', "mtx 183|wait 0|wait 0|"},
      {Start, 'b', mtx + "wait exit"},
      {Ends, 'b', "mtx 183|wait 128|"},
      {Start, 'c', mtx + "wait wait rel rel rel"},
      {Ends, 'c', "mtx 183|wait 128|wait 0|rel|rel|rel! 288|"},
      {Start, 'd', mtx + "try rel"},
      {Ends, 'd', "mtx 183|try 0|rel|"},
      {Go, 0, "h"},
      {Ends, 'h', "mtx 0|hold h|"}}},
    // A waiter on another thread than its process's main thread, waiting while the owner is
    // killed (or just after): it is told 128 and owns the mutex.
    {"AWaiterOnAnotherThreadIsToldTheOwnerDied",
     {{Start, 'a', mtx + "wait hold a kill"},
      {Until, 'a', "hold a"},
      {Start, 'b', mtx + "thread wait hold b rel end"},
      {Until, 'b', "mtx 183|"},
      {Go, 0, "a"},
      {Ends, 'a', "mtx 0|wait 0|hold a|"},
      {Until, 'b', "hold b"},
      {Go, 0, "b"},
      {Ends, 'b', "mtx 183|wait 128|hold b|rel|end|"}}},
    // Ownership belongs to a thread: a thread that ends owning the mutex abandons it to the
    // next waiter of its own process too.
    {"AThreadThatEndsOwningTheMutexAbandonsIt",
     {{Start, 'a', mtx + "thread wait end wait rel wait rel"},
      {Ends, 'a', "mtx 0|wait 0|end|wait 128|rel|wait 0|rel|"}}},

    // ---- Waitable timer
    {"ATimerWithASingleExpirySignalsOnce",
     {{Start, 'a', "timer arm -10000 0 wait waitms 100"},
      {Ends, 'a', "timer|arm|wait 0|waitms 258|"}}},  // the wait reset it for good
    {"AnUnarmedTimerIsNotSignalled",
     {{Start, 'a', "timer try waitms 20"}, {Ends, 'a', "timer|try 258|waitms 258|"}}},
    // The due time counts from the call; a wait with a time limit that runs out first is told
    // 258 (WAIT_TIMEOUT). The due time, 2 s, leaves the try and the short wait after the call
    // room for a loaded machine.
    {"ARelativeDueTimeCountsFromNow",
     {{Start, 'a', "timer clock arm -20000000 0 try waitms 50 wait since 1950"},
      {Ends, 'a', "timer|clock|arm|try 258|waitms 258|wait 0|since 1950+|"}}},
    // Expiries that pass while nobody waits do not queue up: after a long pause one wait returns
    // at once, and every further wait needs an expiry of its own: 20 waits after the first need
    // 20 further periods (queued expiries would take no time).
    {"MissedExpiriesCountAsOne",
     {{Start, 'a', "timer arm -10000 1 sleep 60 clock " + wait21 + "since 15"},
      {Ends, 'a', "timer|arm|sleep|clock|" + Rep("wait 0|", 21) + "since 15+|"}}},
    {"ArmingAgainResetsTheSignalledState",
     {{Start, 'a', "timer arm -10000 0 sleep 20 arm -100000000 0 try"},
      {Ends, 'a', "timer|arm|sleep|arm|try 258|"}},
     "Wine 8 leaves a signalled timer signalled when it is armed again (try 0); the Linux layer "
     "resets it, as setting a timer does in the Windows kernel. The programs arm their timer "
     "once, before anything waits on it, so neither is relied on, and Wine's reading is not "
     "pinned as Windows'"},
    // 0 and above is an absolute time; 0 (the start of 1601) is long past and expires at once.
    {"AnAbsoluteDueTimeInThePastExpiresAtOnce",
     {{Start, 'a', "timer arm 0 0 waitms 5000"}, {Ends, 'a', "timer|arm|waitms 0|"}}},
    // No handle: the wait fails (WAIT_FAILED), and so does arming. Windows: ERROR_INVALID_HANDLE;
    // Linux: EBADF.
    {"WhatIsNoTimerIsRefused",
     {{Start, 'a', "try arm -10000 0"},
      {Ends, 'a', "try 4294967295|arm! 9|", "try 4294967295|arm! 6|"}}},

    // ---- The high-resolution clock
    // It has a frequency, never goes back, and measures 200 ms of the millisecond clock alike.
    {"TheHighResolutionClockGoesOnWithTheMillisecondClock",
     {{Start, 'a', "qpc 200"}, {Ends, 'a', "qpc|"}}},
};

// ---- Running a case -----------------------------------------------------------------------------

// A layer under test: the Linux one of this build, or a Windows build under its Wine.
struct Layer {
  std::string name;
  const WinBuild* win = nullptr;
};

void PrintTo(const Layer& l, std::ostream* os) {
  *os << l.name;
}

std::vector<Layer> Layers() {
  std::vector<Layer> v;
#ifdef TOVREL_CONTRACT_ON_WINE
  for (const WinBuild& b : WinBuilds()) v.push_back({b.name, &b});
#else
  v.push_back({"linux"});
#endif
  return v;
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> v;
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

std::string Lines(std::string s) {
  for (char& c : s)
    if (c == '|') c = '\n';
  return s;
}

class Contract : public testing::TestWithParam<std::tuple<Layer, size_t>> {
 protected:
  void SetUp() override {
#ifdef TOVREL_CONTRACT_ON_WINE
    MakeWinePrefix(*layer().win, prefix_);
#endif
  }
  void TearDown() override {
#ifdef TOVREL_CONTRACT_ON_WINE
    EndWinePrefix(*layer().win, prefix_);
#endif
  }
  const Layer& layer() const {
    return std::get<0>(GetParam());
  }

  Child::Proc Run(const std::string& steps) const {
#ifdef TOVREL_CONTRACT_ON_WINE
    return Win(*layer().win, layer().win->bin + "/probe/steps.exe", Words(steps));
#else
    return Steps::Run(Words(steps));
#endif
  }

  std::filesystem::path prefix_;
};

TEST_P(Contract, Case) {
  const Case& c = cases[std::get<1>(GetParam())];
  const bool windows = layer().win != nullptr;
  if (windows && c.notOnWindows != nullptr) GTEST_SKIP() << c.notOnWindows;
  // The first program of a case starts Wine in a fresh prefix, which takes 10 to 40 s on a
  // loaded machine.
  const std::chrono::seconds limit(windows ? 120 : 30);
  std::map<char, Child::Proc> procs;
  std::map<char, std::string> steps;
  for (const Act& a : c.acts) {
    SCOPED_TRACE(std::string(1, a.proc) + ": " + a.text);
    switch (a.kind) {
      case Start:
        steps[a.proc] = a.text;
        procs[a.proc] = Run(a.text);
        break;
      case Until:
        ASSERT_TRUE(procs.at(a.proc).WaitForOut(Lines(a.text), limit))
            << procs.at(a.proc).Out() << procs.at(a.proc).Err();
        break;
      case Go:
        Steps::Go(a.text);
        break;
      case Ends: {
        Child::Proc& p = procs.at(a.proc);
        ASSERT_TRUE(p.Wait(limit)) << p.Out() << p.Err();
        EXPECT_EQ(p.Out(), Lines(windows && !a.windows.empty() ? a.windows : a.text)) << p.Err();
        const bool killed = steps[a.proc].find("kill") != std::string::npos;
        if (!killed)
          EXPECT_EQ(p.Code(), 0);
        else if (windows)
          EXPECT_EQ(p.Code(), 9) << "TerminateProcess's exit code";
        else
          EXPECT_EQ(p.Signalled(), SIGKILL);
        break;
      }
    }
  }
}

// ---- Failing calls of the Windows layer
// ---------------------------------------------------------- Each call of the Windows layer's call
// table (win32_sys.h) fails in turn, in the step runner of each Windows build, told which call to
// fail and with which error: the request fails with that error, and once the fault is gone the same
// request works and finds nothing half made (an object that a failed create left would be opened,
// 183, not created, 0; a file handle left open would refuse the next open, 32). The Linux layer's
// table runs in faults_test.cpp.
#ifdef TOVREL_CONTRACT_ON_WINE
struct CallFault {
  const char* entry;
  int err, skip;
  std::string before;   // steps run before the fault
  std::string request;  // the steps that the fault makes fail, then run again without it
  std::string failed;   // their output with the fault, "|" for a line end
  std::string works;    // and without it
  std::string os = "";  // the start of the "Os:" line, up to " failed:", or none
  int osErr = 0;        // the code of that line when it is not err
  bool after = false;   // the call is made, and only its result is a failure
};

const CallFault callFaults[] = {
    {"CreateMutexA", 5, 0, "", "mtx Local\\F_Mutex", "mtx! 5|", "mtx 0|",
     "object \"Local\\F_Mutex\": CreateMutexA"},
    {"CreateFileMappingA", 8, 0, "", "shm Local\\F_Buffer 4096", "shm! 8|", "shm 0|",
     "object \"Local\\F_Buffer\": CreateFileMappingA"},
    {"MapViewOfFile", 8, 0, "", "shm Local\\F_View 4096 view 4096", "shm 0|view! 8|",
     "shm 183|view|", "object \"Local\\F_View\": MapViewOfFile"},
    // An observer's failure is an answer, said nowhere else.
    {"OpenFileMappingA", 5, 0, "shm Local\\F_Read 16", "readmap Local\\F_Read 0 1", "readmap! 5|",
     "readmap 00|"},
    {"WaitForSingleObject", 6, 0, "", "mtx Local\\F_Wait wait rel",
     "mtx 0|wait 4294967295|rel! 288|", "mtx 183|wait 0|rel|",
     "object \"Local\\F_Wait\": WaitForSingleObject"},
    {"ReleaseMutex", 5, 0, "mtx Local\\F_Rel", "wait rel", "wait 0|rel! 5|", "wait 0|rel|",
     "object \"Local\\F_Rel\": ReleaseMutex"},
    {"CreateWaitableTimerA", 8, 0, "", "timer", "timer! 8|", "timer|",
     "waitable timer: CreateWaitableTimerA"},
    {"SetWaitableTimer", 87, 0, "", "timer arm -10000 0", "timer|arm! 87|", "timer|arm|",
     "waitable timer: SetWaitableTimer"},
    {"WaitForSingleObject", 6, 0, "", "timer arm -10000 0 wait", "timer|arm|wait 4294967295|",
     "timer|arm|wait 0|", "waitable timer: WaitForSingleObject"},
    {"timeBeginPeriod", 5, 0, "", "period", "period! 97|", "period|"},
    // Asking not to be throttled is all the layer does with it: a system that refuses still
    // gives the resolution, and nothing is said.
    {"SetProcessInformation", 87, 0, "", "period", "period|", "period|"},
    {"timeEndPeriod", 5, 0, "", "period", "period! end|", "period|"},
    {"SetConsoleCtrlHandler", 8, 0, "", "ctrl", "ctrl! 8|", "ctrl|"},
    {"CreateFileA", 5, 0, "", "append F.log", "append! 5|", "append 6|",
     "log file \"F.log\": CreateFileA"},
    {"GetFileAttributesA", 2, 0, "append Fa.log", "append Fa.log", "append! 80|", "append 12|",
     "log file \"Fa.log\": CreateFileA", 80},
    {"SetFilePointerEx", 87, 0, "append Fb.log", "append Fb.log", "append! 87|", "append 12|",
     "log file \"Fb.log\": SetFilePointerEx"},
    {"WriteFile", 112, 0, "", "append Fc.log", "append! 112|", "append 6|"},
    {"GetFileSizeEx", 5, 0, "", "append Fd.log", "append! 5|", "append 12|"},
    {"CloseHandle", 6, 0, "", "append Fe.log", "append! 6|", "append 12|", "", 0, true},
    {"DeleteFileA", 5, 0, "append Ff.log", "del Ff.log", "del! 5|", "del|",
     "log file \"Ff.log\": DeleteFileA"},
    {"MoveFileA", 5, 0, "append Fg.log", "move Fg.log Fh.log", "move! 5|", "move|",
     "log file \"Fg.log\": MoveFileA"},
    {"GetCurrentDirectoryA", 5, 0, "", "cwd", "cwd! 5|", "cwd|"},
};

class WinFaults : public WineTest {};
TOVREL_WINE_BUILDS(WinFaults);

TEST_P(WinFaults, EachFailingCallFailsTheRequestWithItsErrorAndLeavesNothingHalfMade) {
  const std::chrono::seconds limit(120);
  // Every call of the table's list, as the step runner names them, fails in some case here.
  Child::Proc names = Win(Exe("probe/steps.exe"), {"calls"});
  ASSERT_TRUE(names.Wait(limit)) << names.Ending();
  const std::vector<std::string> calls = Words(names.Out());
  ASSERT_GT(calls.size(), 1u) << names.Out();
  for (size_t i = 1; i < calls.size(); ++i)
    EXPECT_TRUE(std::any_of(std::begin(callFaults), std::end(callFaults),
                            [&](const CallFault& f) { return calls[i] == f.entry; }))
        << calls[i] << " is never made to fail";
  for (const CallFault& f : callFaults) {
    const std::string steps = f.before + (f.before.empty() ? "" : " ") +
                              (f.after ? "faultafter " : "fault ") + f.entry + " " +
                              std::to_string(f.err) + " " + std::to_string(f.skip) + " " +
                              f.request + " nofault " + f.request;
    SCOPED_TRACE(steps);
    Child::Proc p = Win(Exe("probe/steps.exe"), Words(steps));
    ASSERT_TRUE(p.Wait(limit)) << p.Ending();
    EXPECT_EQ(p.Code(), 0) << p.Ending();
    const std::string out = p.Out();
    const std::string want =
        Lines((f.after ? "faultafter|" : "fault|") + f.failed + "nofault|" + f.works);
    EXPECT_TRUE(out.ends_with(want)) << out << p.Err();
    // The failure of a named object, the timer or the log file is explained in one line, in the
    // Linux layer's form (the system's message between the call and the code); other failures
    // are the module's to tell, as on Linux.
    const std::string err = p.Err();
    if (f.os.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with("Os: " + f.os + " failed: ")) << err;
      EXPECT_TRUE(
          err.ends_with(" (error " + std::to_string(f.osErr != 0 ? f.osErr : f.err) + ")\r\n"))
          << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}
#endif

std::vector<size_t> CaseIndexes() {
  std::vector<size_t> v;
  for (size_t i = 0; i < std::size(cases); ++i) v.push_back(i);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    , Contract, testing::Combine(testing::ValuesIn(Layers()), testing::ValuesIn(CaseIndexes())),
    [](const testing::TestParamInfo<std::tuple<Layer, size_t>>& i) {
      return std::string(cases[std::get<1>(i.param)].name) + "_" + std::get<0>(i.param).name;
    });

}  // namespace
