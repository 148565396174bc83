// TovrelRun: the runner of the pair. It starts TovrelRcv and then TovrelSnd in a working
// directory, shows a live status while they run, stops the other program when one ends (and
// both on the user's Ctrl+C) the way a user would, and has the judge (Judge.h) decide the run:
// the report goes to tovrel-run.json in the working directory first, then to the screen. Its
// exit code is the verdict's: 0 PASS, 1 a torn block, 2 any other failure, 3 stopped by the
// user before the pair ran.
#pragma once

namespace TovrelRun {

// The runner with the command line of main; returns its exit code.
int Main(int argc, char** argv);

}  // namespace TovrelRun
