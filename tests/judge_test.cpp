// The judge's rules as one table of log fixtures. Each case writes the programs' logs, their
// console files and what the runner saw (run.txt, judge_probe.h) into a directory of its own and
// expects the verdict, the exit code and the figures: members of the JSON report, read back by
// a strict reader, and lines of the screen report. The table runs against the judge of this
// build (tovrel_tests) and against judge_probe.exe of each Windows build under its Wine
// (wine_tests), whose output must also equal this build's, byte for byte.
//
// The fixtures are logs as users' disks hold them, written out here letter by letter: the
// programs' contract with the judge (JudgeContract.h). In this build, the lines of such logs are
// also checked one by one against what the judge recognises, and so are the lines that the
// modules write today.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child.h"
#include "judge_probe.h"
#include "logs.h"
#ifdef TOVREL_JUDGE_ON_WINE
#include "wine.h"
#else
#include "ConSigsInternal.h"
#include "Judge.h"
#include "JudgeContract.h"
#include "Log.h"
#include "Mot.h"
#include "TovrelRcv.h"
#include "os/os.h"
#include "steps.h"
#endif

namespace {

// ---- The fixtures -----------------------------------------------------------------------------

constexpr std::int64_t t0 = 1772359200000;  // 2026-03-01 10:00:00.000 UTC: every run's start

// One log line, CR LF included, written at t0 + wall ms (UTC, within that day) with the tick
// count ticks.
std::string Ln(std::int64_t wall, std::uint32_t ticks, const std::string& module, char level,
               const std::string& text) {
  const std::int64_t t = 10 * 3600000 + wall;
  char h[64];
  std::snprintf(h, sizeof h, "20260301 %02d%02d%02d.%03d %08X %-8s %c ",
                static_cast<int>(t / 3600000), static_cast<int>(t / 60000 % 60),
                static_cast<int>(t / 1000 % 60), static_cast<int>(t % 1000), ticks, module.c_str(),
                level);
  return h + text + "\r\n";
}

// The line without its line end, as the report quotes it.
std::string Bare(std::string l) {
  l.resize(l.size() - 2);
  return l;
}

// The orderly end of a run started at t0 + at, after ms: Mot's period count, the log's last line.
std::string End(std::int64_t at, std::uint32_t ms, std::uint64_t periods) {
  return Ln(at + ms, ms, "Mot", 'M', "DoneModule: " + std::to_string(periods)) +
         Ln(at + ms, ms, "Log", 'M', "DoneModule");
}

// One run of a program in its log, started at t0 + at: 5 lines of start-up (the start marker
// first, "dur : <dur>" of Config), the lines `between`, and, unless ms is empty, End.
std::string Run(std::int64_t at, std::optional<std::uint32_t> ms, std::uint64_t periods,
                const std::string& between = "", std::uint32_t dur = 3600000) {
  std::string s = Ln(at, 0, "00000000", 'M', std::string(40, '=')) +
                  Ln(at, 0, "Log", 'M', "Register:  1 \"Log\"") +
                  Ln(at, 0, "Log", 'M', "ticks        0") +
                  Ln(at + 1, 1, "Config", 'M', "  dur : " + std::to_string(dur)) +
                  Ln(at + 1, 1, "Tovrel", 'M', "NewShm: MapViewOfFile succeeded") + between;
  return ms ? s + End(at, *ms, periods) : s;
}

const std::string sig = "ConSigs: Signal received, terminating.\r\n";  // a console after Ctrl+C
const std::string torn = Ln(1956, 1956, "TovrelRc", 'E', "Check: 5 128  11 11 11 11 11 22 11 11");
const std::string abandonedAt11955 =
    Ln(11955, 11955, "Tovrel", 'F', "Enter: WaitForSingleObject returned 128");
const std::string abandonedAt5000 =
    Ln(5000, 5000, "Tovrel", 'F', "Enter: WaitForSingleObject returned 128");
const std::string refused =
    Ln(204, 4, "Tovrel", 'F', "IncCnt: Too many writers for buffer \"Main\".");
const std::string odd = Ln(2, 2, "Tovrel", 'F', "NewShm: \x01\x7f\xe9\xff \"q\" \\ \ttab");
const std::string markup =
    Ln(2, 2, "Tovrel", 'F', "NewShm: <a href='x'>&amp;</a> \xEF\xBF\xBE\xEF\xBF\xBF\x0b ]]>");
const std::string stopBoth = "user_stop 11900 Ctrl+C\nstop_sent 0 11900\nstop_sent 1 11900\n";
// The runner's command line in every case: its words come back as they were given.
const std::vector<std::string> commandLine = {"TovrelRun", "--min-on-time", "99.5",
                                              "a folder \"q\" \\ \xe9\t"};
const std::string bothFull = "exit 0 255\nexit 1 255\n";

// ---- The table --------------------------------------------------------------------------------
// A case: the files of its directory, run.txt after the lines "start <t0>", "program 0
// TovrelRcv" and "program 1 TovrelSnd"; the JSON members it expects, named by their path
// ("programs.1.ms", "faults.0.line"), with strings as their bytes, other values as written,
// "<absent>" for a member that must not be there; whole lines of the screen report. "@" stands
// for the case's directory.
struct File {
  std::string name, bytes;
};
struct Case {
  const char* name;
  std::vector<File> files;
  std::string run;
  std::vector<std::pair<std::string, std::string>> json;
  std::vector<std::string> text;
};

const std::string absent = "<absent>";
const std::string full = "both ran their full time; no torn block, no fault";
const std::string byUser = "stopped by the user (Ctrl+C); no torn block, no fault";
const std::string stoppedEarly =
    "stopped by the user (Ctrl+C) before the pair ran; nothing was checked";
const std::string fromRunner = "Main byte 0 not moving while both programs ran, seen by the runner";

// The logs of a run of 5 s of both programs, with their period counts.
std::vector<File> FiveSeconds(std::uint64_t rcvPeriods, std::uint64_t sndPeriods) {
  return {{"TovrelRcv.log", Run(0, 5004, rcvPeriods, "", 5000)},
          {"TovrelSnd.log", Run(200, 5001, sndPeriods, "", 5000)}};
}

const Case cases[] = {
    {"AFullRunPasses",
     {{"TovrelRcv.log", Run(0, 3600004, 3598112)}, {"TovrelSnd.log", Run(200, 3600001, 3599000)}},
     bothFull + "end 3600300\nstill 40\npriority SCHED_FIFO 80; /dev/cpu_dma_latency held at 0\n",
     {{"verdict", "PASS"},
      {"exit_code", "0"},
      {"reason", full},
      {"line", "null"},
      {"faults.0", absent},
      {"notes.0", absent},
      {"stopped", "null"},
      {"start_utc", "2026-03-01T10:00:00.000Z"},
      {"run_seconds", "3600.3"},
      {"longest_stall_ms", "40"},
      {"priority", "SCHED_FIFO 80; /dev/cpu_dma_latency held at 0"},
      {"programs.0.periods", "3598112"},
      {"programs.0.ms", "3600004"},
      {"programs.0.ms_from", "log"},
      {"programs.0.on_time_percent", "99.95"},
      {"programs.0.run_ms_setting", "3600000"},
      {"programs.0.log_files.0", "@/TovrelRcv.log"},
      {"programs.0.log_first_line", "1"},
      {"programs.1.on_time_percent", "99.97"},
      // What the runner does not know of the machine is null.
      {"machine.kernel", "null"},
      {"machine.kernel_cmdline", "null"},
      {"machine.steal_percent", "null"},
      {"machine.timer_resolution_us", "null"},
      {"machine.priority_class", "null"}},
     {"  Verdict:   PASS: " + full,
      "             3,598,112 periods in 3,600,004 ms, 99.95 % on time",
      "  Run time:  1:00:00 (the programs' run time: 1:00:00)",
      "  Stopped:   no: the programs ended by themselves",
      "  Stall:     longest 40 ms (" + fromRunner + ")",
      "  Priority:  SCHED_FIFO 80; /dev/cpu_dma_latency held at 0",
      "             log: @/TovrelRcv.log (this run from line 1)", "  Report:    tovrel-run.json"}},
    {"CtrlCPasses",
     {{"TovrelRcv.log", Run(0, 11950, 11700)},
      {"TovrelSnd.log", Run(200, 11760, 11500)},
      {"TovrelRcv.out", sig},
      {"TovrelSnd.out", sig}},
     stopBoth + bothFull + "end 12000\n",
     {{"verdict", "PASS"},
      {"exit_code", "0"},
      {"reason", byUser},
      {"notes.0", absent},
      {"stopped", "by the user (Ctrl+C) after 0:00:11"},
      {"programs.1.stopped_by_ctrl_c", "true"},
      {"programs.1.stop_sent", "true"}},
     {"  Verdict:   PASS: " + byUser}},
    {"CtrlCWithExitCode9IsANote",
     {{"TovrelRcv.log", Run(0, 11950, 11700)},
      {"TovrelSnd.log", Run(200, 11760, 11500)},
      {"TovrelRcv.out", sig},
      {"TovrelSnd.out", sig}},
     stopBoth + "exit 0 255\nexit 1 9\nend 12000\n",
     {{"verdict", "PASS"},
      {"exit_code", "0"},
      {"programs.1.exit_code", "9"},
      {"notes.0",
       "TovrelSnd ended with 9: a second halt while its shutdown after Ctrl+C was running"}},
     {"  TovrelSnd: exit code 9, a second halt while its shutdown was running"}},
    {"ExitCode9WithoutAStopFails",
     {{"TovrelRcv.log", Run(0, 3600004, 3598112)}, {"TovrelSnd.log", Run(200, 3600001, 3599000)}},
     "exit 0 255\nexit 1 9\nend 3600300\n",
     {{"verdict", "FAIL"},
      {"exit_code", "2"},
      {"reason", "a second halt"},
      {"line",
       "TovrelSnd ended with exit code 9 (a second halt during its shutdown); its console: (no "
       "console output)"}},
     {}},
    {"ATornBlockFailsWithExitCode1",
     {{"TovrelRcv.log", Run(0, 1957, 1950, torn)},
      {"TovrelRcv.out", torn},
      {"TovrelSnd.log", Run(200, 1900, 1890)},
      {"TovrelSnd.out", sig}},
     "ended_first 1980 TovrelRcv\nstop_sent 1 1980\n" + bothFull + "end 2150\n",
     {{"verdict", "FAIL"},
      {"exit_code", "1"},
      {"reason", "a torn block"},
      {"line", Bare(torn)},
      {"faults.0.kind", "a torn block"},
      {"faults.1", absent},
      {"stopped", "by the runner after 0:00:01, when TovrelRcv had ended"}},
     {"  Verdict:   FAIL: a torn block", "  Why:       " + Bare(torn)}},
    {"AMutexAbandonedByAStoppedPartnerIsANote",
     {{"TovrelRcv.log", Run(0, 11960, 11700, abandonedAt11955)},
      {"TovrelRcv.out", abandonedAt11955},
      {"TovrelSnd.log", Run(200, 11750, 11500)},
      {"TovrelSnd.out", sig}},
     stopBoth + bothFull + "end 12000\n",
     {{"verdict", "PASS"},
      {"reason", byUser},
      {"notes.0",
       "TovrelRcv met the mutex of Main abandoned by TovrelSnd, which was stopped "
       "with Ctrl+C in the middle of a copy: a consequence of the stop, not a fault: " +
           Bare(abandonedAt11955)}},
     {}},
    {"AMutexAbandonedWithoutAStopFails",
     {{"TovrelRcv.log", Run(0, 5001, 4990, abandonedAt5000)},
      {"TovrelSnd.log", Run(200, 5000, 4990)},
      {"TovrelSnd.out", sig}},
     "ended_first 5100 TovrelRcv\nstop_sent 1 5100\n" + bothFull + "end 5300\n",
     {{"verdict", "FAIL"},
      {"exit_code", "2"},
      {"reason", "an abandoned mutex"},
      {"line", Bare(abandonedAt5000)},
      {"notes.0", absent}},
     {}},
    {"ARefusedParticipantFails",
     {{"TovrelRcv.log", Run(0, 310, 300)},
      {"TovrelRcv.out", sig},
      {"TovrelSnd.log", Run(200, 5, 0, refused)},
      {"TovrelSnd.out", refused}},
     "ended_first 300 TovrelSnd\nstop_sent 0 300\n" + bothFull + "end 400\n",
     {{"verdict", "FAIL"},
      {"exit_code", "2"},
      {"reason", "a refused participant"},
      {"line", Bare(refused)},
      {"faults.1", absent}},
     {"  Why:       " + Bare(refused)}},
    // Killed by a signal, it wrote no last line: its log ends with its start-up.
    {"AKilledProgramFailsWithTheTimeItRan",
     {{"TovrelRcv.log", Run(0, 10300, 10250)},
      {"TovrelRcv.out", sig},
      {"TovrelSnd.log", Run(200, std::nullopt, 0)}},
     "signal 1 SIGKILL\nended 1 10212\nended_first 10250 TovrelSnd\nstop_sent 0 10250\n"
     "exit 0 255\nend 10400\n",
     {{"verdict", "FAIL"},
      {"exit_code", "2"},
      {"reason", "an exit by a signal"},
      {"line", "TovrelSnd was ended by signal SIGKILL after 10,012 ms"},
      {"programs.1.exit_code", "null"},
      {"programs.1.signal", "SIGKILL"},
      {"programs.1.meaning", "ended by signal SIGKILL"},
      {"programs.1.ms", "10012"},
      {"programs.1.ms_from", "end"},
      {"programs.1.periods", "null"}},
     {"  TovrelSnd: ended by signal SIGKILL",
      "             no period count in its log (ran 10,012 ms, from its start marker to its end)"}},
    // The log was rotated during the run: its start is in generation 1, an older run (with a
    // torn block) in generation 2. Generation 1 had been grown with zeros before this run (as
    // truncate does), so this run's start marker follows 200,000 bytes with no line end.
    {"ARotationDuringTheRunPasses",
     {{"TovrelRcv002.log", Run(-30000000, 1957, 1950,
                               Ln(-30000000 + 1956, 1956, "TovrelRc", 'E', "Check: 5 128  11 22"))},
      {"TovrelRcv001.log",
       Run(-20000000, 3600000, 3599000) + std::string(200000, '\0') + Run(0, std::nullopt, 0)},
      {"TovrelRcv.log", End(0, 3600004, 3598112)},
      {"TovrelSnd.log", Run(200, 3600001, 3599000)}},
     bothFull + "end 3600300\n",
     {{"verdict", "PASS"},
      {"reason", full},
      {"programs.0.log_files.0", "@/TovrelRcv001.log"},
      {"programs.0.log_files.1", "@/TovrelRcv.log"},
      {"programs.0.log_files.2", absent},
      {"programs.0.log_first_line", "8"},
      {"programs.0.run_ms_setting", "3600000"},
      {"programs.0.periods", "3598112"},
      {"programs.0.ms", "3600004"}},
     {"             log: @/TovrelRcv001.log (this run from line 8), then @/TovrelRcv.log"}},
    // Earlier runs with a torn block and a refusal before this run in the receiver's log; the
    // sender's log holds only a run of 5 s before this one.
    {"EarlierRunsInTheLogDoNotCount",
     {{"TovrelRcv.log", Run(-7200000, 1957, 1950,
                            Ln(-7200000 + 1956, 1956, "TovrelRc", 'E', "Check: 5 128  11 22")) +
                            Run(-3600000, 5, 0,
                                Ln(-3600000 + 4, 4, "Tovrel", 'F',
                                   "IncCnt: Too many readers for buffer \"Main\".")) +
                            Run(0, 3600004, 3598112)},
      {"TovrelSnd.log", Run(-5000, 3000, 2990)},
      {"TovrelSnd.out", "Log: the sender's last word\r\n"}},
     bothFull + "end 3600300\n",
     {{"verdict", "FAIL"},
      {"exit_code", "2"},
      {"reason", "no log of this run"},
      {"line",
       "TovrelSnd: no log lines of this run in @/TovrelSnd.log; its console: Log: the sender's "
       "last word"},
      {"faults.1", absent},
      {"programs.0.log_first_line", "17"},
      {"programs.0.periods", "3598112"},
      {"programs.1.log_files.0", absent},
      {"programs.1.ms", "null"}},
     {}},
    // Logs of this run in the folder, none of them the receiver's.
    {"AnotherProgramsLogDoesNotCount",
     {{"Tovrel.log", Run(0, 3600004, 3598112)},
      {"TovrelRcvX.log", Run(0, 3600004, 3598112)},
      {"TovrelRcv017.log", Run(0, 3600004, 3598112)},
      {"TovrelSnd.log", Run(200, 3600001, 3599000)}},
     bothFull + "end 3600300\n",
     {{"verdict", "FAIL"},
      {"reason", "no log of this run"},
      {"line",
       "TovrelRcv: no log lines of this run in @/TovrelRcv.log; its console: (no console output)"},
      {"programs.0.periods", "null"},
      {"programs.1.periods", "3599000"}},
     {"             log: @/TovrelRcv.log (no lines of this run)"}},
    {"CtrlCBeforeTheSenderStartedIsNoFailure",
     {{"TovrelRcv.log", Run(0, 120, 0)}, {"TovrelRcv.out", sig}},
     "user_stop 100 Ctrl+C\nstop_sent 0 100\nexit 0 255\nnot_started 1\nend 150\n",
     {{"verdict", "STOPPED"},
      {"exit_code", "3"},
      {"reason", stoppedEarly},
      {"faults.0", absent},
      {"programs.1.started", "false"},
      {"programs.1.meaning", "not started"},
      {"programs.1.exit_code", "null"},
      {"programs.1.console_last_line", "null"}},
     {"  Verdict:   STOPPED: " + stoppedEarly, "  TovrelSnd: not started"}},
    {"CtrlCBeforeTheSendersStartMarkerIsNoFailure",
     {{"TovrelRcv.log", Run(0, 190, 0)},
      {"TovrelRcv.out", sig},
      {"TovrelSnd.log", Run(180, 10, 0)},
      {"TovrelSnd.out", sig}},
     "user_stop 150 Ctrl+C\nstop_sent 0 150\nstop_sent 1 150\n" + bothFull + "end 250\n",
     {{"verdict", "STOPPED"}, {"exit_code", "3"}, {"reason", stoppedEarly}},
     {}},
    {"BelowTheMinimumOnTimeFails",
     {{"TovrelRcv.log", Run(0, 20001, 19990, "", 20000)},
      {"TovrelSnd.log", Run(200, 20000, 14940, "", 20000)}},
     "duration 20000\nmin_on_time 99\n" + bothFull + "end 20300\n",
     {{"verdict", "FAIL"},
      {"exit_code", "2"},
      {"reason", "below the minimum on time"},
      {"line", "TovrelSnd: 74.70 % on time, below the minimum of 99 % (--min-on-time)"},
      {"faults.1", absent},
      {"min_on_time_percent", "99"},
      {"duration_option_ms", "20000"},
      {"programs.1.on_time_percent", "74.7"}},
     {"  Run time:  0:00:20 (the programs' run time: 0:00:20, a copy built for --duration)",
      "  Minimum:   99 % on time (--min-on-time)",
      "             14,940 periods in 20,000 ms, 74.70 % on time"}},
    // The sender stood still for 5 s.
    {"AStallOfSecondsIsReported",
     {{"TovrelRcv.log", Run(0, 30001, 29990, "", 30000)},
      {"TovrelSnd.log", Run(200, 30000, 24950, "", 30000)}},
     bothFull + "still 5012\nend 30300\n",
     {{"verdict", "PASS"},
      {"longest_stall_ms", "5012"},
      {"longest_stall", fromRunner},
      {"notes.0",
       "a stall of 5,012 ms (" + fromRunner + "): a program or the machine stood still"}},
     {"  Stall:     longest 5,012 ms (" + fromRunner + ")"}},
    // The receiver's log: 1 s of ticks while the UTC clock went on by 4 s.
    {"AStallInALogsClocksIsReported",
     {{"TovrelRcv.log",
       Run(0, std::nullopt, 0,
           Ln(1000, 1000, "Tovrel", 'M', "a") + Ln(5000, 2000, "Tovrel", 'M', "b") +
               Ln(33001, 30001, "Mot", 'M', "DoneModule: 29990") +
               Ln(33001, 30001, "Log", 'M', "DoneModule"),
           30000)},
      {"TovrelSnd.log", Run(200, 30000, 29990, "", 30000)}},
     bothFull + "end 33300\n",
     {{"verdict", "PASS"},
      {"longest_stall_ms", "3000"},
      {"longest_stall",
       "TovrelRcv's log: its tick clock and the UTC clock apart by that much "
       "from one line to the next"},
      {"programs.0.clock_gap_ms", "3000"},
      {"programs.1.clock_gap_ms", "0"}},
     {}},
    // Bytes of any value in a log line and on the console come back as they were.
    {"AStopWhileJudgingEndsItWithWhatTheRunnerSaw",
     {{"TovrelRcv.log", Run(0, 11950, 11700)},
      {"TovrelSnd.log", Run(200, 11760, 11500)},
      {"TovrelRcv.out", sig},
      {"TovrelSnd.out", sig}},
     stopBoth + bothFull + "end 12000\ncut\nseen 0\nseen 1\n",
     {{"verdict", "PASS"},
      {"judging_cut", "true"},
      {"notes.0",
       "the judging was cut short by a second stop: the logs were read in part, and "
       "the figures are of what was read"},
      {"notes.1",
       "TovrelRcv: its log was read in part; what the runner saw of it while the "
       "program ran is judged"},
      {"programs.0.periods", "11700"},
      {"programs.0.log_files.0", absent}},
     {"             log: @/TovrelRcv.log (the lines the runner saw while it ran)"}},
    // The programs' figures (judge_probe.h): the lateness from the histogram's buckets, exact
    // below 2048 us, the upper bound of its bucket above (a 2,000,050 us stall counts in the
    // bucket up to 2,000,895), the largest exact; the receiver's blocks.
    {"TheFiguresOfBothProgramsAreReported",
     FiveSeconds(5000, 5000),
     bothFull + "end 5300\n" +
         "served 0 5000 0 5\nlate 0 40 2000\nlate 0 52 2200\nlate 0 60 300\nlate 0 180 490\n"
         "late 0 300 10\nworst 0 0 180\nworst 0 1 300\nblocks 0 5000 4990 10 3\n"
         "served 1 5000 0 5\nlate 1 50 5000\n",
     {{"verdict", "PASS"},
      {"notes.0", absent},
      {"programs.0.served_periods", "5000"},
      {"programs.0.missed_periods", "0"},
      {"programs.0.lateness_us.min", "40"},
      {"programs.0.lateness_us.p50", "52"},
      {"programs.0.lateness_us.p90", "60"},
      {"programs.0.lateness_us.p99", "180"},
      {"programs.0.lateness_us.p99_9", "300"},
      {"programs.0.lateness_us.p99_99", "300"},
      {"programs.0.lateness_us.max", "300"},
      {"programs.0.histogram.0.0", "40"},
      {"programs.0.histogram.0.1", "2000"},
      {"programs.0.histogram.4.0", "300"},
      {"programs.0.histogram.4.1", "10"},
      {"programs.0.histogram.5", absent},
      {"programs.0.worst_per_second_us.0", "180"},
      {"programs.0.worst_per_second_us.1", "300"},
      {"programs.0.worst_per_second_us.4", "0"},
      {"programs.0.worst_per_second_us.5", absent},
      {"programs.0.blocks.read", "5000"},
      {"programs.0.blocks.new", "4990"},
      {"programs.0.blocks.repeated", "10"},
      {"programs.0.blocks.skipped", "3"},
      {"programs.1.lateness_us.p50", "50"},
      {"programs.1.histogram.0.1", "5000"},
      {"programs.1.histogram.1", absent},
      {"programs.1.blocks", absent}},
     {"             TovrelRcv lateness: median 52 us, p99 180 us, max 300 us; missed periods: 0",
      "             TovrelSnd lateness: median 50 us, p99 50 us, max 50 us; missed periods: 0"}},
    {"AStallShowsInTheFigures",
     FiveSeconds(3001, 4999),
     bothFull + "end 5300\n" +
         "served 0 5000 1999 5\nlate 0 45 3000\nlate 0 2000050 1\nworst 0 0 45\n"
         "worst 0 1 2000050\nworst 0 2 1000051\nworst 0 3 45\nworst 0 4 45\n"
         "blocks 0 3001 3001 0 1999\n"
         "no_figures 1 another process (4242) held its statistics object, so it recorded none\n",
     {{"verdict", "PASS"},
      {"notes.0",
       "TovrelSnd: no figures of its own: another process (4242) held its statistics object, so "
       "it recorded none"},
      {"programs.0.missed_periods", "1999"},
      {"programs.0.lateness_us.p99", "45"},
      {"programs.0.lateness_us.p99_99", "2000895"},
      {"programs.0.lateness_us.max", "2000050"},
      {"programs.0.histogram.1.0", "2000895"},
      {"programs.0.histogram.1.1", "1"},
      {"programs.0.worst_per_second_us.1", "2000050"},
      {"programs.0.worst_per_second_us.2", "1000051"},
      {"programs.0.blocks.skipped", "1999"},
      {"programs.1.lateness_us", absent},
      {"programs.1.histogram", absent}},
     {"             TovrelRcv lateness: median 45 us, p99 45 us, max 2,000,050 us; missed "
      "periods: 1,999"}},
    {"WithoutFiguresANoteSaysWhy",
     FiveSeconds(5000, 5000),
     bothFull + "end 5300\n" +
         "no_figures 0 it ended before the runner found its statistics object\n"
         "no_figures 1 it ended before its statistics object was set up\n",
     {{"verdict", "PASS"},
      {"notes.0",
       "TovrelRcv: no figures of its own: it ended before the runner found its statistics "
       "object"},
      {"notes.1",
       "TovrelSnd: no figures of its own: it ended before its statistics object was set up"},
      {"programs.0.served_periods", absent},
      {"programs.0.missed_periods", absent},
      {"programs.0.lateness_us", absent},
      {"programs.0.worst_per_second_us", absent},
      {"programs.0.blocks", absent},
      {"programs.1.missed_periods", absent}},
     {}},
    {"TheMachineOnLinuxIsReported",
     FiveSeconds(5000, 5000),
     bothFull + "end 5300\nmachine linux\n",
     {{"verdict", "PASS"},
      {"machine.kernel", "6.1.0-31-rt-amd64"},
      {"machine.preempt_rt", "true"},
      {"machine.kernel_cmdline.isolcpus", "2,3"},
      {"machine.kernel_cmdline.nohz_full", "null"},
      {"machine.kernel_cmdline.idle", "poll"},
      {"machine.kernel_cmdline.rcu_nocbs", "null"},
      {"machine.kernel_cmdline.intel_idle.max_cstate", ""},
      {"machine.kernel_cmdline.processor.max_cstate", "null"},
      {"machine.cpu_model", "AMD EPYC 7B13 64-Core Processor"},
      {"machine.cpus", "4"},
      {"machine.clocksource", "tsc"},
      {"machine.virtualised", "true"},
      {"machine.hypervisor_vendor", "QEMU"},
      {"machine.cpu_dma_latency.held_by_runner", "true"},
      {"machine.cpu_dma_latency.in_effect_us", "0"},
      {"machine.steal_percent", "2.5"},
      {"machine.steal_seconds", "36.04"},
      {"machine.windows_version", "null"},
      {"machine.windows_build", "null"},
      {"machine.timer_resolution_us", "null"},
      {"machine.priority_class", "null"}},
     {"  Machine:   Linux 6.1.0-31-rt-amd64 (PREEMPT_RT), 4 processors online (AMD EPYC 7B13 "
      "64-Core Processor), clock source tsc, virtualised (QEMU)",
      "             kernel command line: isolcpus=2,3 idle=poll intel_idle.max_cstate",
      "             during the run: steal time 2.5 % (36.04 processor-seconds); wake-up latency 0 "
      "us in effect (/dev/cpu_dma_latency, held at 0 us by the runner)"}},
    {"AMachineWithNoLatencyAskedForSaysSo",
     FiveSeconds(5000, 5000),
     bothFull + "end 5300\nmachine linux-plain\n",
     {{"machine.cpu_dma_latency.held_by_runner", "null"},
      {"machine.cpu_dma_latency.in_effect_us", "2000000000"},
      {"machine.virtualised", "false"}},
     {"  Machine:   Linux 6.1.0-31-amd64 (not PREEMPT_RT), 8 processors online, not virtualised",
      "             during the run: no wake-up latency asked for (/dev/cpu_dma_latency)"}},
    {"TheMachineOnWindowsIsReported",
     FiveSeconds(5000, 5000),
     bothFull + "end 5300\nmachine windows\n",
     {{"machine.kernel", "null"},
      {"machine.kernel_cmdline", "null"},
      {"machine.cpus", "null"},
      {"machine.virtualised", "null"},
      {"machine.cpu_dma_latency", "null"},
      {"machine.steal_percent", "null"},
      {"machine.windows_version", "10.0"},
      {"machine.windows_build", "19045"},
      {"machine.timer_resolution_us.min", "500.0"},
      {"machine.timer_resolution_us.max", "15625.0"},
      {"machine.timer_resolution_us.current", "1000.0"},
      {"machine.priority_class", "HIGH_PRIORITY_CLASS"}},
     {"  Machine:   Windows 10.0 build 19045, timer resolution 500.0 to 15625.0 us",
      "             during the run: timer resolution 1000.0 us in effect; the programs' priority "
      "class HIGH_PRIORITY_CLASS"}},
    // --max-lateness: the receiver stood still for 2 s in period 1,234 of 1,000 us.
    {"APeriodLaterThanTheMaximumFails",
     FiveSeconds(5000, 5000),
     bothFull + "end 5300\nmax_lateness 500\n" +
         "served 0 5000 1999 5\nlate 0 40 3000\nlate 0 2000050 1\nlate_at 0 1234 1000\n"
         "served 1 5000 0 5\nlate 1 50 5000\n",
     {{"verdict", "FAIL"},
      {"exit_code", "2"},
      {"reason", "a period too late"},
      {"line",
       "TovrelRcv: a period 2,000,050 us late, the period due 0:00:01.234 into its run, above the "
       "maximum of 500 us (--max-lateness)"},
      {"faults.1", absent},
      {"max_lateness_us", "500"}},
     {"  Maximum:   500 us lateness (--max-lateness)"}},
    // A limit that nothing can be held against fails; without the option, the same run passes
    // (WithoutFiguresANoteSaysWhy).
    {"MaxLatenessWithoutFiguresFails",
     FiveSeconds(5000, 5000),
     bothFull + "end 5300\nmax_lateness 500\nserved 0 5000 0 5\nlate 0 500 5000\n" +
         "no_figures 1 another process (4242) held its statistics object, so it recorded none\n",
     {{"verdict", "FAIL"},
      {"exit_code", "2"},
      {"reason", "no lateness figure"},
      {"line",
       "TovrelSnd: no figures of its own (another process (4242) held its statistics object, so "
       "it recorded none), so --max-lateness 500 us cannot be checked"},
      {"faults.1", absent}},
     {}},
    // --for: the runner stopped the programs of an hour after 3 s, as a Ctrl+C of the user's would.
    {"ARunStoppedWhenForWasOverPasses",
     {{"TovrelRcv.log", Run(0, 3340, 3300)},
      {"TovrelSnd.log", Run(200, 3150, 3100)},
      {"TovrelRcv.out", sig},
      {"TovrelSnd.out", sig}},
     "for 3000\nfor_stop 3300\nstop_sent 0 3300\nstop_sent 1 3300\n" + bothFull + "end 3400\n",
     {{"verdict", "PASS"},
      {"exit_code", "0"},
      {"reason", "ran for 0:00:03 as --for asked; no torn block, no fault"},
      {"for_ms", "3000"},
      {"max_lateness_us", "null"},
      {"notes.0", absent},
      {"stopped", "by the runner after 0:00:03, when the pair had run for 0:00:03 as --for asked"}},
     {"  Run time:  0:00:03 (the programs' run time: 1:00:00; --for 0:00:03)"}},
    {"APairThatEndsBeforeForIsOverSaysSo",
     FiveSeconds(5000, 5000),
     "for 600000\n" + bothFull + "end 5300\n",
     {{"verdict", "PASS"},
      {"reason", full},
      {"for_ms", "600000"},
      {"notes.0", "the pair ended before --for 0:10:00 was over"}},
     {}},
    // Markup and characters that XML forbids in a log line: the JUnit file stays valid.
    {"MarkupInALineGivesValidJunit",
     {{"TovrelRcv.log", Run(0, 3, 0, markup)},
      {"TovrelRcv.out", markup},
      {"TovrelSnd.log", Run(200, 5, 0)},
      {"TovrelSnd.out", sig}},
     "ended_first 10 TovrelRcv\nstop_sent 1 10\n" + bothFull + "end 300\n",
     {{"verdict", "FAIL"}, {"reason", "a fatal report"}, {"line", Bare(markup)}},
     {}},
    {"OddBytesGiveValidJson",
     {{"TovrelRcv.log", Run(0, 3, 0, odd)},
      {"TovrelRcv.out", odd},
      {"TovrelSnd.log", Run(200, 5, 0)},
      {"TovrelSnd.out", sig}},
     "ended_first 10 TovrelRcv\nstop_sent 1 10\n" + bothFull + "end 300\n",
     {{"verdict", "FAIL"},
      {"reason", "a fatal report"},
      {"line", Bare(odd)},
      {"programs.0.console_last_line", Bare(odd)}},
     // On the screen, the control characters and the bytes that are not UTF-8 escaped.
     {"  Why:       20260301 100000.002 00000002 Tovrel   F NewShm: \\x01\\x7F\\xE9\\xFF \"q\" \\ "
      "\\x09tab"}},
};

// ---- Reading the report -----------------------------------------------------------------------

// A strict reader of JSON that flattens a document into members named by their path. Strings
// give their bytes: \u00XX is the byte XX, and a character beyond Latin-1 or a byte that is not
// ASCII is refused, as the report writes every other byte as \u00XX.
struct Reader {
  std::string_view s;
  std::map<std::string, std::string>& out;
  size_t i = 0;
  std::string error;

  bool Fail(const std::string& what) {
    error = what + " at byte " + std::to_string(i);
    return false;
  }
  void Blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  }
  bool Str(std::string& v) {
    if (i >= s.size() || s[i] != '"') return Fail("no string");
    for (++i; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i++]);
      if (c == '"') return true;
      if (c < 0x20 || c >= 0x80) return Fail("a raw control character or non-ASCII byte");
      if (c != '\\') {
        v += static_cast<char>(c);
        continue;
      }
      if (i >= s.size()) break;
      const char e = s[i++];
      const std::string_view plain = "\"\\/bfnrt", real = "\"\\/\b\f\n\r\t";
      if (const size_t k = plain.find(e); k != std::string_view::npos) {
        v += real[k];
      } else if (e == 'u' && i + 4 <= s.size()) {
        unsigned x = 0;
        for (const char h : s.substr(i, 4)) {
          const size_t d = std::string_view("0123456789abcdef").find(static_cast<char>(h | 0x20));
          if (d == std::string_view::npos) return Fail("a bad \\u escape");
          x = x * 16 + static_cast<unsigned>(d);
        }
        if (x > 0xFF) return Fail("a character beyond Latin-1");
        v += static_cast<char>(x);
        i += 4;
      } else {
        return Fail("a bad escape");
      }
    }
    return Fail("an unterminated string");
  }
  bool Value(const std::string& path) {
    const auto at = [&](const std::string& k) { return path.empty() ? k : path + "." + k; };
    Blanks();
    if (i >= s.size()) return Fail("no value");
    const char c = s[i];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i;
      Blanks();
      out[path] = std::string{c, close};  // the container itself
      if (i < s.size() && s[i] == close) return ++i, true;
      for (int n = 0;; ++n) {
        std::string k = std::to_string(n);
        Blanks();
        if (c == '{') {
          k.clear();
          if (!Str(k)) return false;
          Blanks();
          if (i >= s.size() || s[i++] != ':') return Fail("no colon");
        }
        if (!Value(at(k))) return false;
        Blanks();
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        if (i < s.size() && s[i] == close) return ++i, true;
        return Fail("no comma or end");
      }
    }
    if (c == '"') return Str(out[path]);
    const size_t from = i;
    while (i < s.size() &&
           std::string_view("+-.0123456789Eaeflnrstu").find(s[i]) != std::string_view::npos)
      ++i;
    const std::string v(s.substr(from, i - from));
    static const std::regex number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?)");
    if (v != "true" && v != "false" && v != "null" && !std::regex_match(v, number))
      return Fail("no value");
    out[path] = v;
    return true;
  }
};

std::string Subst(std::string s, const std::string& dir) {
  for (size_t k; (k = s.find('@')) != std::string::npos;) s.replace(k, 1, dir);
  return s;
}

// Writes the case into the directory dir.
void Write(const Case& c, const std::string& dir) {
  std::filesystem::create_directories(dir);
  const auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f << bytes;
    ASSERT_TRUE(f.good()) << dir << "/" << name;
  };
  for (const File& f : c.files) put(f.name, f.bytes);
  std::string args;
  for (const std::string& w : commandLine) args += "arg " + w + "\n";
  put("run.txt", "start " + std::to_string(t0) + "\n" + args +
                     "program 0 TovrelRcv\nprogram 1 TovrelSnd\n" + c.run);
}

// Checks the judge's output for the case in dir (judge_probe.h).
void Check(const Case& c, const std::string& dir, const std::string& output) {
  const size_t cut = output.find("}\n----\n"), xml = output.find("\n----\n<?xml ", cut);
  ASSERT_NE(xml, std::string::npos) << Child::Excerpt(output);
  const std::string json = output.substr(0, cut + 2), text = output.substr(cut + 7, xml - cut - 6);
  std::map<std::string, std::string> m;
  Reader r{json, m, 0, ""};
  ASSERT_TRUE(r.Value("")) << "not JSON: " << r.error << "\n" << Child::Excerpt(json);
  r.Blanks();
  ASSERT_EQ(r.i, json.size()) << "more after the JSON document\n" << Child::Excerpt(json);
  // Every report: its version first, then the runner's command line, word by word.
  EXPECT_EQ(json.rfind("{\n  \"file_version\": 2,\n", 0), 0u)
      << "the report does not begin with its version\n"
      << Child::Excerpt(json);
  std::vector<std::pair<std::string, std::string>> want = c.json;
  for (size_t i = 0; i <= commandLine.size(); ++i)
    want.emplace_back("command_line." + std::to_string(i),
                      i < commandLine.size() ? commandLine[i] : absent);
  for (const auto& [path, value] : want) {
    const auto it = m.find(path);
    if (value == absent)
      EXPECT_EQ(it, m.end()) << path << " is there: " << (it == m.end() ? "" : it->second);
    else if (it == m.end())
      ADD_FAILURE() << path << " is missing\n" << Child::Excerpt(json);
    else
      EXPECT_EQ(it->second, Subst(value, dir)) << path;
  }
  for (const std::string& l : c.text)
    EXPECT_NE(("\n" + text).find("\n" + Subst(l, dir) + "\n"), std::string::npos)
        << "no line \"" << Subst(l, dir) << "\" in the report:\n"
        << Child::Excerpt(text);
}

#ifndef TOVREL_JUDGE_ON_WINE

class JudgeTable : public testing::TestWithParam<size_t> {};

TEST_P(JudgeTable, Case) {
  const Case& c = cases[GetParam()];
  ASSERT_NO_FATAL_FAILURE(Write(c, c.name));
  Check(c, c.name, JudgeProbe::Output(c.name));
}

INSTANTIATE_TEST_SUITE_P(, JudgeTable, testing::Range<size_t>(0, std::size(cases)),
                         [](const testing::TestParamInfo<size_t>& i) {
                           return std::string(cases[i.param].name);
                         });

// ---- The JUnit file ---------------------------------------------------------------------------
#ifdef TOVREL_PYTHON
// The JUnit file of every case, as Python's XML parser reads it (it refuses a document that is
// not well-formed XML 1.0): the suite's counts, then each case's name and what it holds, a line
// each. Several cases are expected in whole.
TEST(JudgeJunit, EveryCaseGivesValidXmlAndTheChecksAsTheVerdictSays) {
  const std::string late =
      "TovrelRcv: a period 2,000,050 us late, the period due 0:00:01.234 "
      "into its run, above the maximum of 500 us (--max-lateness)";
  const std::string ran =
      "exit code 255, halted: the end of every run (run time over, a stop, or "
      "a fault in its log); ran ";
  const std::map<std::string, std::string> want = {
      {"APeriodLaterThanTheMaximumFails",
       "Tovrel 7 1 0 FAIL\n"
       "intact blocks: passed: no torn block in the receiver's log\n"
       "TovrelRcv ran: passed: " +
           ran +
           "5004 ms\n"
           "TovrelRcv on time: passed: 99.92 % on time\n"
           "TovrelRcv lateness: failure: " +
           late +
           "\n"
           "TovrelSnd ran: passed: " +
           ran +
           "5001 ms\n"
           "TovrelSnd on time: passed: 99.98 % on time\n"
           "TovrelSnd lateness: passed: max 50 us, median 50 us, p99 50 us; missed periods: 0; "
           "maximum 500 us\n"},
      {"BelowTheMinimumOnTimeFails",
       "Tovrel 7 1 0 FAIL\n"
       "intact blocks: passed: no torn block in the receiver's log\n"
       "TovrelRcv ran: passed: " +
           ran +
           "20001 ms\n"
           "TovrelRcv on time: passed: 99.95 % on time; minimum 99.00 %\n"
           "TovrelRcv lateness: passed: no figures of its own\n"
           "TovrelSnd ran: passed: " +
           ran +
           "20000 ms\n"
           "TovrelSnd on time: failure: TovrelSnd: 74.70 % on time, below the minimum of 99 % "
           "(--min-on-time)\n"
           "TovrelSnd lateness: passed: no figures of its own\n"},
      {"ATornBlockFailsWithExitCode1",
       "Tovrel 7 1 0 FAIL\nintact blocks: failure: " + Bare(torn) + "\n"},
      {"AnotherProgramsLogDoesNotCount",
       "Tovrel 7 1 3 FAIL\n"
       "intact blocks: skipped: TovrelRcv: no log lines of this run; not checked\n"
       "TovrelRcv ran: failure: TovrelRcv: no log lines of this run in @/TovrelRcv.log; its "
       "console: (no console output)\n"
       "TovrelRcv on time: skipped: TovrelRcv: no log lines of this run; not checked\n"
       "TovrelRcv lateness: skipped: TovrelRcv: no log lines of this run; not checked\n"},
      {"CtrlCBeforeTheSenderStartedIsNoFailure",
       "Tovrel 7 0 7 STOPPED\nintact blocks: skipped: " + stoppedEarly + "\n"},
      {"MarkupInALineGivesValidJunit",
       "Tovrel 7 1 0 FAIL\n"
       "intact blocks: passed: no torn block in the receiver's log\n"
       "TovrelRcv ran: failure: 20260301 100000.002 00000002 Tovrel   F NewShm: <a href='x'>&amp;"
       "</a> \\xEF\\xBF\\xBE\\xEF\\xBF\\xBF\\x0B ]]>\n"},
      {"OddBytesGiveValidJson",
       "Tovrel 7 1 0 FAIL\n"
       "intact blocks: passed: no torn block in the receiver's log\n"
       "TovrelRcv ran: failure: 20260301 100000.002 00000002 Tovrel   F NewShm: "
       "\\x01\\x7F\\xE9\\xFF \"q\" \\ \\x09tab\n"},
  };
  Child::Args files = {
      "-c",
      "import sys, xml.dom.minidom as m\n"
      "for f in sys.argv[1:]:\n"
      "  s = m.parse(f).getElementsByTagName('testsuite')[0]\n"
      "  a = s.getAttribute; p = s.getElementsByTagName('property')\n"
      "  print(f, a('name'), a('tests'), a('failures'), a('skipped'),\n"
      "        p[0].getAttribute('value'))\n"
      "  for c in s.getElementsByTagName('testcase'):\n"
      "    x = [e for e in c.childNodes if e.nodeType == e.ELEMENT_NODE][0]\n"
      "    t = x.getAttribute('message') if x.tagName != 'system-out' \\\n"
      "        else x.firstChild.data\n"
      "    k = {'failure': 'failure', 'skipped': 'skipped'}.get(x.tagName, 'passed')\n"
      "    print(c.getAttribute('name') + ': ' + k + ': ' + t)\n"};
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Write(c, c.name));
    const std::string out = JudgeProbe::Output(c.name);
    const size_t xml = out.find("\n----\n<?xml ");
    ASSERT_NE(xml, std::string::npos) << c.name;
    std::ofstream(std::string(c.name) + ".xml", std::ios::binary) << out.substr(xml + 6);
    files.push_back(std::string(c.name) + ".xml");
  }
  Child::Proc p = Child::Exec(TOVREL_PYTHON, files, {"", {"PYTHONIOENCODING=utf-8"}});
  ASSERT_TRUE(p.Wait()) << p.Ending();
  ASSERT_EQ(p.Code(), 0) << "a JUnit file that is not valid XML:\n" << Child::Excerpt(p.Err());
  // Each case's part of the summary, from the line that names its file.
  const std::string all = p.Out();
  for (const auto& [name, summary] : want) {
    const size_t at = all.find(name + ".xml ");
    ASSERT_NE(at, std::string::npos) << name;
    const std::string got = all.substr(at + name.size() + 5);
    const std::string expected = Subst(summary, name);
    EXPECT_EQ(got.substr(0, expected.size()), expected) << name;
  }
}
#endif

// ---- The programs' contract with the judge ----------------------------------------------------

// What the judge recognises in a line of a log or of a console, in words; "" for nothing.
std::string Recognised(std::string_view raw) {
  std::vector<std::string> v;
  if (const std::optional<Judge::Line> l = Judge::Parse(raw)) {
    if (Judge::IsStart(*l)) v.push_back("the start marker");
    if (const auto ms = Judge::RunTime(*l)) v.push_back("the run time " + std::to_string(*ms));
    if (Judge::IsTornBlock(*l)) v.push_back("a torn block");
    if (const auto n = Judge::Periods(*l)) v.push_back("the period count " + std::to_string(*n));
    if (Judge::IsLastLine(*l)) v.push_back("the last line");
    if (l->level == 'F' && Judge::IsAbandoned(raw)) v.push_back("an abandoned mutex");
    if (l->level == 'F' && Judge::IsRefused(raw)) v.push_back("a refused participant");
  } else if (Judge::StartAtEnd(raw)) {
    v.push_back("the start marker at the end");
  }
  if (Judge::IsSignalled(raw)) v.push_back("a stop by a signal");
  std::string s;
  for (const std::string& w : v) s += (s.empty() ? "" : ", ") + w;
  return s;
}

// Lines as the logs and the console files on users' disks hold them, and what the judge must
// recognise in each: rewording a piece of JudgeContract.h fails here.
TEST(JudgeContract, TheLinesOfStoredLogsAreRecognisedAsBefore) {
  const std::pair<std::string, std::string> stored[] = {
      {"20261212 190640.123 0000A1B2 00000000 M ========================================",
       "the start marker"},
      {std::string(5, '\0') +
           "20261212 190640.123 0000A1B2 00000000 M ========================================",
       "the start marker at the end"},
      {"20261212 190640.124 0000A1B3 Config   M   dur : 3600000", "the run time 3600000"},
      {"20261212 190707.343 000007A4 TovrelRc E Check: 5 128  11 11 11 11 11 22 11 11",
       "a torn block"},
      {"20261212 200640.200 0036EED0 Mot      M DoneModule: 3598112", "the period count 3598112"},
      {"20261212 200640.200 0036EED0 Log      M DoneModule", "the last line"},
      {"20261212 190645.000 00001388 Tovrel   F Enter: WaitForSingleObject returned 128",
       "an abandoned mutex"},
      {"20261212 190640.130 0000A1B9 Tovrel   F IncCnt: Too many readers for buffer \"Main\".",
       "a refused participant"},
      {"ConSigs: Signal received, terminating.", "a stop by a signal"},
      // Lines that look alike and are none of these.
      {"20261212 190640.124 0000A1B3 Config   M   prt : 666", ""},
      {"20261212 190640.129 0000A1B8 Mot      M InitModule: 0", ""},
      {"20261212 190645.000 00001388 Tovrel   F Enter: WaitForSingleObject failed, err 6", ""},
  };
  for (const auto& [line, what] : stored)
    EXPECT_EQ(Recognised(line), what) << "in the line, as stored logs hold it:\n  " << line;

  const std::pair<std::string, std::string> names[] = {
      {Judge::LogName("TovrelRcv", 0), "TovrelRcv.log"},
      {Judge::LogName("TovrelRcv", 1), "TovrelRcv001.log"},
      {Judge::LogName("TovrelRcv", JudgeContract::generations), "TovrelRcv016.log"},
      // The objects that programs of every version meet on.
      {JudgeContract::mainBuffer.Name(), "Local\\Tovrel_Main_Buffer"},
      {JudgeContract::mainMutex.Name(), "Local\\Tovrel_Main_Mutex"},
      {JudgeContract::countsBuffer.Name(), "Local\\Tovrel_Counts_Buffer"},
      {JudgeContract::countsMutex.File(), "Tovrel_Counts_Mutex"},
  };
  for (const auto& [name, was] : names)
    EXPECT_EQ(name, was) << "a name that logs or objects of earlier runs have";
}

// What the judge recognises in the lines of a file, one entry a line that it recognises.
std::vector<std::string> RecognisedIn(const std::string& bytes, Judge::LineSplitter::End end) {
  Judge::LineSplitter lines(end, bytes.size());
  lines.Add(bytes);
  std::vector<std::string> v;
  std::string_view l;
  std::uint64_t at;
  const auto take = [&] {
    if (std::string r = Recognised(l); !r.empty()) v.push_back(r);
  };
  while (lines.Next(l, at)) take();
  if (lines.Rest(l, at)) take();
  return v;
}

// A program that finds a torn block at once, written by the modules themselves: the start
// marker, the receiver's Check line, Mot's count of no period, the log's last line.
CHILD_ROLE(TornBlockAtOnce) {
  Mot::Start();
  const BYTE block[128] = {7, 8};
  TovrelRcv::Check(block, sizeof block, sizeof block);
  return 3;
}

// A program stopped by a signal as soon as it runs: its console handler's line.
CHILD_ROLE(StoppedAtOnce) {
  Log::Start();
  ConSigs::Handler(Os::ctrlCEvent);
  return 3;
}

// The lines that the modules write today, each where the judge looks for it: rewording a module
// fails here.
TEST(JudgeContract, TheLinesTheModulesWriteAreRecognised) {
  using End = Judge::LineSplitter::End;
  const std::string log = Judge::LogName("TovrelRcv", 0);
  const auto inLog = [&](const std::string& dir) {
    return RecognisedIn(Child::ReadFile(dir + "/" + log), End::crLf);
  };
  struct Made {
    const char* what;
    std::vector<std::string> recognised;
    std::vector<std::string> want;
  };
  std::vector<Made> made;

  Child::Proc torn = Child::Start("TornBlockAtOnce", {}, {Steps::Dir("torn"), {}});
  ASSERT_TRUE(torn.Wait()) << torn.Ending();
  made.push_back({"a torn block",
                  inLog(Steps::Dir("torn")),
                  {"the start marker", "a torn block", "the period count 0", "the last line"}});

  Child::Proc stopped = Child::Start("StoppedAtOnce");
  ASSERT_TRUE(stopped.Wait()) << stopped.Ending();
  made.push_back(
      {"a stop by a signal", RecognisedIn(stopped.Out(), End::lf), {"a stop by a signal"}});

  Child::Proc config = Child::Exec(CONFIG_CHILD_RCV, {}, {Steps::Dir("config"), {}});
  ASSERT_TRUE(config.Wait()) << config.Ending();
  made.push_back(
      {"the configuration listing",
       inLog(Steps::Dir("config")),
       {"the start marker", "the run time " + std::to_string(TOVREL_RUN_MS), "the last line"}});

  Child::Proc refused = Steps::Run({"tovrel", "rdr", "back"}, Steps::Dir("refused"));
  ASSERT_TRUE(refused.Wait()) << refused.Ending();
  made.push_back({"a refused reader",
                  inLog(Steps::Dir("refused")),
                  {"the start marker", "a refused participant", "the last line"}});

  // The test holds the mutex of Main, so that it stays the object that its owner abandons.
  // Handles live as long as the process; kept where the leak checker sees it.
  static Os::Handle held;
  held = Os::CreateMutexA(JudgeContract::mainMutex.Name());
  ASSERT_NE(held, nullptr);
  Child::Proc owner = Steps::Run({"mtx", JudgeContract::mainMutex.Name(), "wait", "kill"});
  ASSERT_TRUE(owner.Wait()) << owner.Ending();
  Child::Proc abandoned =
      Steps::Run({"tovrel", "wrtr", "main", "write", "1", "128"}, Steps::Dir("abandoned"));
  ASSERT_TRUE(abandoned.Wait()) << abandoned.Ending();
  made.push_back({"an abandoned mutex",
                  inLog(Steps::Dir("abandoned")),
                  {"the start marker", "an abandoned mutex", "the last line"}});

  for (const Made& m : made)
    EXPECT_EQ(m.recognised, m.want)
        << "what the judge recognises in the lines of " << m.what << ", as the modules write them";
}

#else

// Every case at once, in one start of the probe: Wine's start in a fresh prefix takes seconds.
class JudgeOnWine : public WineTest {};

TEST_P(JudgeOnWine, EveryCaseAsOnLinux) {
  Child::Args dirs;
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Write(c, c.name));
    dirs.push_back(c.name);
  }
  Child::Proc p = Win(Exe("probe/judge_probe.exe"), dirs);
  ASSERT_TRUE(p.Wait(std::chrono::seconds(120))) << p.Ending();
  ASSERT_EQ(p.Code(), 0) << p.Ending();
  const std::string out = p.Out();
  size_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t end = out.find("====\n", at);
    ASSERT_NE(end, std::string::npos) << p.Ending();
    const std::string one = out.substr(at, end - at);
    at = end + 5;
    Check(c, c.name, one);
    EXPECT_TRUE(Logs::Same(one, JudgeProbe::Output(c.name))) << "Windows against Linux";
  }
}

TOVREL_WINE_BUILDS(JudgeOnWine);

#endif

}  // namespace
