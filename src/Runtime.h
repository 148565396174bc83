// Runtime: the program halt on which every end of a program runs, the finaliser list, the
// run-time error report, and a record of the order in which modules did their start-up work.
//
// How a program ends, and with which exit code. Every end is a call of HaltProgram(code):
//   - The first halt sets the halt-in-progress mark and runs the finalisers. Once Lib3 has
//     started, its finaliser runs the termination chain, newest link first, and the chain's
//     last link, Lib3.Halt, calls HaltProgram(rc): that second halt finds the mark set and
//     ends the process with rc, the return code (255 from Lib3's start-up on, 0 after the help
//     text). So the first halt's own code never reaches the exit code; it does only in a halt
//     before Lib3 has started, which ends the process with its code at once (no finaliser).
//   - A halt that begins while a halt is in progress (on any thread: a second Ctrl+C, the
//     run time ending while a signal's shutdown runs, a failure inside a shutdown step) ends
//     the process at once with its own code; the links not yet run are skipped.
// So the code a caller passes says how the process ends when it halts during a shutdown:
//   - HaltProgram(9): the main modules when the run time is over or a block check fails,
//     ConSigs for a console signal (and when its handler cannot be installed), Tovrel's Fatal,
//     Config after the help text (it first sets the return code to 0). As a first halt each
//     ends with rc; during a shutdown, with 9 at once.
//   - Lib3.Halt (code rc): Mot's Fatal and the log's refused registration, which end with rc
//     whether or not a shutdown is running.
//   - Lib3.FatalError(text): the text and a line end on standard error, then HaltProgram(9);
//     for reports that cannot or must not go to the log: MMSys, which starts before the log
//     and shuts down after it, and Config's command-line errors.
//   - RunTimeError (and Check): a failed run-time check, and a failed file operation of the
//     log: the report "Run-time error: <what>" on standard error, then HaltProgram(9).
// The process ends through Os::ExitProcess; everything the programs write is written
// unbuffered, so nothing waits in a buffer at that moment.
#pragma once

#include "Types.h"

namespace Runtime {

using TProc = void (*)();

// Halts the program: runs the finalisers, most recently registered first, then ends the process
// with exit code `code`. A halt that begins while a halt is in progress ends the process at
// once with its own code. The test and the setting of the halt-in-progress mark are one atomic
// step, so two threads that halt at once never both run the finalisers.
[[noreturn]] void HaltProgram(BYTE code);

// Adds p to the front of the finaliser list.
void RegisterFinaliser(TProc p);

// A failed run-time check: one report line on standard error, then a halt with code 9.
[[noreturn]] void RunTimeError(Text what);

// Checks a condition that the program relies on; a false one is a run-time error.
inline void Check(bool ok, Text what) {
  if (!ok) RunTimeError(what);
}

// Start procedures call this right before their own start-up work, so that the order in which
// the modules started can be read back (StartCount, StartName).
void NoteStart(const char* module);
CARD32 StartCount();
const char* StartName(CARD32 i);

}  // namespace Runtime
