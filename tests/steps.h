// The step runner (steps.cpp): the other process of the multi-process tests. On Linux it is the
// "steps" child role of the test binary; each Windows build carries it as bin/probe/steps.exe,
// which the tests under Wine start. It runs the steps given as its arguments in order and writes
// one line per step to standard output, so that a test can follow it.
//
// Steps on the platform layer. mtx and timer add a handle; wait, try, waitms, rel and arm work
// on the current one (the last made, or the one picked with h); view on the last mapping, poke on
// the last view, peek on the last view or watched view:
//   mtx NAME       CreateMutexA                      -> "mtx <last error>" or "mtx! <error>"
//   timer          CreateWaitableTimerA              -> "timer" or "timer! <error>"
//   h K            the K-th handle made, from 0, becomes the current one -> "h"
//   wait           WaitForSingleObject, no time-out  -> "wait <result>"
//   try            WaitForSingleObject, 0 ms         -> "try <result>"
//   waitms MS      WaitForSingleObject, MS ms        -> "waitms <result>"
//   rel            ReleaseMutex                      -> "rel" or "rel! <error>"
//   arm DUE P      SetWaitableTimer, due time DUE (100 ns units, negative: from now), period
//                  P ms                              -> "arm" or "arm! <error>"
//   shm NAME SIZE  CreateFileMappingA                -> "shm <last error>" or "shm! <error>"
//   view SIZE      MapViewOfFile                     -> "view" or "view! <error>"
//   at OFF         later peeks and pokes start at byte OFF of the view -> "at"
//   peek N         N bytes of the view               -> "peek <hex>"
//   poke V N       sets N bytes of the view to V     -> "poke"
//   readmap NAME OFF N  ReadMapping: N bytes at OFF of the mapping NAME, as an observer that
//                  holds nothing                     -> "readmap <hex>" or "readmap! <error>"
//   watch NAME SIZE  WatchMapping: a view of the mapping NAME that the observer keeps, which
//                  later peeks read                  -> "watch" or "watch! <error>"
//   stats NAME     a whole copy of the statistics object NAME, read so (stats.h)
//                                                    -> "stats <name>=<value> ..." or "stats!
//                                                    <why>"
//   qpc MS         the high-resolution clock against timeGetTime over MS ms -> "qpc" when it
//                  has a frequency, never went back and measured the time alike, else "qpc! <what>"
// Steps on Tovrel (the last reader and the last writer are the current ones):
//   tovrel         Tovrel::Start                     -> "tovrel"
//   rdr ID, wrtr ID  NewRdr, NewWrtr of main or back -> "rdr", "wrtr"
//   write V N      Write of N bytes of value V       -> "write <result>"
//   read N         Read of N bytes                   -> "read <result> <hex>"
//   writeloop F    writes uniform 128-byte blocks, the value going up by one, until Go(F)
//                                                    -> "writeloop <blocks written>"
//   chk TABLE      checks one of the tables of steps.cpp -> "chk ok"
// Steps of the process:
//   thread ... end runs the steps up to "end" on a new thread, which then ends; the process
//                  goes on when it has ended         -> their lines, then "end"
//   hold F         -> "hold F", then waits until the test calls Go(F)
//   sleep MS       -> "sleep"
//   clock          starts a stopwatch                -> "clock"
//   since MS       -> "since MS+" when at least MS ms have passed since clock,
//                     "since only <ms>" otherwise
//   exit           ends the process at once with code 0, owning whatever it owns
//   kill           ends the process the hard way (Linux: SIGKILL), whatever it owns
// Faults and more of the layer:
//   fault CALL ERR SKIP  makes the call CALL of the layer's call table fail with ERR after SKIP
//                  calls that work (os_fault.h)      -> "fault" or "fault! no call CALL"
//   faultafter CALL ERR SKIP  the same, but the call is made before it reports ERR
//   nofault        puts the shipped call table back  -> "nofault"
//   calls          the names of the call table's entries -> "calls <name> <name> ..."
//   append FILE    opens FILE (or makes it), writes a line, measures it and closes it
//                                                    -> "append <size>" or "append! <error>"
//   move A B, del A  MoveFileA, DeleteFileA          -> "move", "del" or "move! <error>", ...
//   cwd            GetCurrentDirectory               -> "cwd" or "cwd! <error>"
//   period         timeBeginPeriod(1), timeEndPeriod(1) -> "period", "period! <result>" or
//                                                       "period! end"
//   ctrl           installs a console handler that takes nothing, and takes it off again
//                                                    -> "ctrl" or "ctrl! [remove ]<error>"
// Linux only:
//   sigint         installs such a handler and sends itself SIGINT, which ends the process;
//                  "sigint not taken" after 2 s if it goes on
//   uid N          gives up root for user and group N -> "uid"
//   lock KIND FILE opens FILE read-only and keeps a shared lock on all of it: KIND flock,
//                  posix (fcntl F_SETLK) or ofd (F_OFD_SETLK) -> "lock" or "lock! <errno>"
// Windows only:
//   ctrlc          installs the console handler of ConSigs, then sends Ctrl+C to its own
//                  console group; the handler halts the program (exit code 99 if it never does)
//   procs EXE      the running processes of the program file EXE ("TovrelRcv.exe") -> "procs <n>"
//   endall EXE     ends them with TerminateProcess and waits up to 60 s until they have ended
//                                                    -> "endall <n>" or "endall! <still running>"
//   gone EXE MS    waits up to MS ms until every process of EXE has ended
//                                                    -> "gone" or "gone! <still running>"
// After the last step the process ends with exit code 0.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "child.h"

namespace Steps {

// The directory of the running test, which its children share.
inline std::string TestDir() {
  return getenv("TOVREL_TEST_DIR");
}

// The session directory of the running test.
inline std::string SessionDir() {
  return getenv("XDG_RUNTIME_DIR");
}

// Starts a child that runs the steps, in the test's current directory or in dir.
inline Child::Proc Run(const Child::Args& steps, const std::string& dir = "",
                       const std::vector<std::string>& env = {}) {
  return Child::Start("steps", steps, Child::Options{dir, env});
}

// A fresh directory of the test for a child of its own (a program keeps its log file, which
// only one process may have open, in its current directory).
inline std::string Dir(const std::string& name) {
  const std::string d = TestDir() + "/" + name;
  mkdir(d.c_str(), 0700);
  return d;
}

// Lets the "hold f" and "writeloop f" steps of every child go on (also those under Wine).
inline std::string GoFile(const std::string& f) {
  return TestDir() + "/go-" + f;
}
inline void Go(const std::string& f) {
  std::ofstream{GoFile(f)};
}

}  // namespace Steps
