// Judge: the one place that reads the programs' logs and decides a run of the pair. It parses
// the log line, finds this run's lines (across a rotation during the run, past earlier runs in
// the same log), takes the figures from them (periods, milliseconds run, on time, the longest
// stall it can tell), applies the verdict rules that the README states, and writes the report
// for the screen and as tovrel-run.json. It reads files only; it starts, signals and waits for
// nothing (that is the runner's part, TovrelRun.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Judge {

// One line of a program's log, "YYYYMMDD HHMMSS.mmm TTTTTTTT <module, 8 wide> L <text>", with
// the tick count in hexadecimal; the views point into the text given to Parse.
struct Line {
  std::int64_t utcMs = 0;  // the line's UTC time, milliseconds since 1970-01-01
  std::uint32_t ticks = 0;
  std::string_view module;  // the module's name, without the padding
  char level = 0;           // 'M', 'W', 'E' or 'F'
  std::string_view text;
};

// The line (without its line end) parsed; nothing when it is not a log line.
std::optional<Line> Parse(std::string_view line);

// The separator line that a program writes when it starts: the first line of a run.
bool IsStart(const Line& l);
// A torn block found by the receiver (the "Check: " line).
bool IsTornBlock(const Line& l);
// The programs' run time in ms from the configuration listing ("dur : <ms>"), if l is that line.
std::optional<std::uint32_t> RunTime(const Line& l);

// What the runner saw of one program.
struct Program {
  std::string name;     // "TovrelRcv" or "TovrelSnd": its logs are <dir>/<name>.log,
                        // <dir>/<name>001.log, ...
  std::string console;  // the file that holds its captured console output
  bool started = false;              // false: the run was stopped before it was started
  std::optional<int> exitCode;       // none: ended by a signal, or never started
  std::string signal;                // the signal that ended it ("SIGKILL"), if one did
  bool stopSent = false;             // the runner stopped it (its Ctrl+C)
  std::int64_t stopSentUtcMs = 0;
  bool killed = false;  // it had not ended long after the runner's Ctrl+C and was killed
};

// What the runner saw of the run.
struct Run {
  std::string dir;  // the working directory
  std::int64_t startUtcMs = 0, endUtcMs = 0;
  std::optional<std::uint32_t> durationOptionMs;  // --duration, when the copy was built for it
  std::string userStop;  // "" or how the user stopped the run: "Ctrl+C", "SIGTERM", ...
  std::int64_t userStopUtcMs = 0;
  std::string endedFirst;  // the program whose own end made the runner stop the other, if any
  std::int64_t endedFirstUtcMs = 0;
  std::optional<double> minOnTimePercent;  // --min-on-time
  std::int64_t longestStillMs = -1;  // the longest time the runner saw Main's byte 0 not moving
                                     // while both programs ran; -1 when it could not tell
  std::string priority;  // what the real-time mode got ("" when it was not asked for)
  Program programs[2];   // the receiver, then the sender
};

// The verdict and its figures: what the screen report and the JSON show.
struct Report {
  std::string verdict;  // "PASS", "FAIL" or what a stop before the pair ran is called
  std::string reason;
  int exitCode = 2;  // the runner's exit code: 0 PASS, 1 a torn block, 2 any other failure
  // ... the rest is the judge's own: faults, notes, per-program figures.
};

Report Decide(const Run& r);
// The report for the screen, ending with the path of the JSON file.
std::string Text(const Report& r, const std::string& jsonPath);
// The report as tovrel-run.json (one schema on every platform).
std::string Json(const Report& r);

}  // namespace Judge
