// The judge over a run described in a file: the same source runs in the tests on Linux and as
// judge_probe.exe of each Windows build (bin/probe), which the tests under Wine start.
#pragma once

#include <string>

namespace JudgeProbe {

// The run described by <dir>/run.txt judged, with the logs and console files in dir: Json() of
// the report, then a line "----", then Text() (with "tovrel-run.json" as the report's path), then
// a line "----", then the JUnit XML of it (Junit::Xml).
//
// run.txt holds one fact a line; times are milliseconds after the run's start, except start:
//   start <UTC ms>           the run's start (first)
//   arg <word>               the next word of the runner's command line (to the line's end)
//   end <ms>                 the run's end
//   duration <ms>            --duration
//   user_stop <ms> <how>     the user stopped the run ("Ctrl+C")
//   ended_first <ms> <name>  that program's end made the runner stop the other
//   min_on_time <percent>    --min-on-time
//   max_lateness <us>        --max-lateness
//   for <ms>                 --for
//   for_stop <ms>            the runner stopped both because --for was over
//   still <ms>               the longest time Main's byte 0 was seen not moving
//   priority <text>          what the real-time mode got
//   machine linux|windows    the machine as the runner saw it: a Linux or a Windows machine of
//                            every fact (MachineOf in judge_probe.cpp)
//   program <i> <name>       program i (0 the receiver, 1 the sender) was started; its console
//                            output is <dir>/<name>.out
//   not_started <i>          ... was not started
//   exit <i> <code>          ... ended with that exit code
//   signal <i> <name>        ... was ended by that signal
//   stop_sent <i> <ms>       ... was sent Ctrl+C by the runner
//   killed <i>               ... was killed after Ctrl+C
//   ended <i> <ms>           ... was seen to end
//   served <i> <served> <missed> <seconds>  ... left figures in its statistics object
//                            (StatsLayout.h): those periods served and missed and seconds
//   late <i> <us> <count>    ... and count wake-ups that late (the largest is its maxLate)
//   late_at <i> <k> <us>     ... and its largest lateness was of period k, of us each
//   worst <i> <t> <us>       ... and second t's worst lateness
//   blocks <i> <read> <new> <repeated> <skipped>  ... and the blocks it read
//   no_figures <i> <why>     ... left no figures that the runner could read, and why
std::string Output(const std::string& dir);

}  // namespace JudgeProbe
