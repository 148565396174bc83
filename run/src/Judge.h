// Judge: the one place that reads the programs' logs and decides a run of the pair. It parses
// the log line, finds this run's lines (across a rotation during the run, past earlier runs in
// the same log), takes the figures from them (periods, milliseconds run, on time, the longest
// stall it can tell), applies the verdict rules that the README states, and writes the report
// for the screen, as tovrel-run.json and as tovrel-run.html. It reads files only; it starts,
// signals and waits for nothing (that is the runner's part, TovrelRun.cpp). What it recognises in
// the programs' lines is their contract with it, JudgeContract.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "StatsLayout.h"
#include "os/proc.h"

namespace Judge {

// One line of a program's log, "YYYYMMDD HHMMSS.mmm TTTTTTTT <module, 8 wide> L <text>", with
// the tick count in hexadecimal (JudgeContract.h); the views point into the text given to Parse.
struct Line {
  std::int64_t utcMs = 0;  // the line's UTC time, milliseconds since 1970-01-01
  std::uint32_t ticks = 0;
  std::string_view module;  // the module's name, without the padding
  char level = 0;           // 'M', 'W', 'E' or 'F'
  std::string_view text;
};

// The line (without its line end) parsed; nothing when it is not a log line.
std::optional<Line> Parse(std::string_view line);

// The lines the judge recognises:
// the start marker, the separator line that a program writes when it starts: a run's first line;
bool IsStart(const Line& l);
// the start marker at the end of the line raw, which may begin with bytes that are no log line
// (a log file pre-sized with zeros, whose last bytes had no line end), when it ends so;
std::optional<Line> StartAtEnd(std::string_view raw);
// the programs' run time in ms from the configuration listing ("dur : <ms>");
std::optional<std::uint32_t> RunTime(const Line& l);
// a torn block found by the receiver (the "Check: " line);
bool IsTornBlock(const Line& l);
// Mot's period count at the end ("DoneModule: <n>");
std::optional<std::uint64_t> Periods(const Line& l);
// the log's own last line ("DoneModule"), the end of an orderly shutdown;
bool IsLastLine(const Line& l);
// of a fatal report: a mutex received abandoned ("Enter: WaitForSingleObject returned 128"), or a
// participant refused ("IncCnt: Too many ...");
bool IsAbandoned(std::string_view fatalLine);
bool IsRefused(std::string_view fatalLine);
// and of a program's console output, the line of its handler when a signal stopped it.
bool IsSignalled(std::string_view consoleLine);

// The file name of a generation of program name's log: 0 the current one, <name>.log, 1 to 16
// the older ones, <name>001.log (the newest) to <name>016.log.
std::string LogName(const std::string& name, int generation);

// The lines of bytes that come piece by piece (a file read in chunks, or as it grows). A log's
// line ends with CR LF: an LF alone is part of the line. A console's ends with LF, and a CR just
// before it is dropped: the programs write CR LF, a Linux terminal's output as captured has LF
// alone. Of a line longer than `longest` that has no end in sight only its last `longest` bytes
// are kept (bytes that are no log lines: a log pre-sized with zeros, say).
class LineSplitter {
 public:
  enum class End { crLf, lf };
  // offset: where in its file the first byte added lies.
  LineSplitter(End end, std::size_t longest, std::uint64_t offset = 0);
  // Adds the next bytes, once Next has handed out every line of the earlier ones.
  void Add(std::string_view bytes);
  // The next complete line and its offset in the file; false when there is none (yet). The
  // view is valid until the next Add.
  bool Next(std::string_view& line, std::uint64_t& offset);
  // At the end of a file: the bytes after the last line end as its last line, if there are any.
  bool Rest(std::string_view& line, std::uint64_t& offset);

 private:
  void Drop();
  std::string_view Trim(std::string_view line) const;
  End end_;
  std::size_t longest_;
  std::string buf_;       // the bytes not yet handed out from pos_ on
  std::uint64_t at_;      // the offset of buf_[0]
  std::size_t pos_ = 0;   // where the next line begins in buf_
  std::size_t from_ = 0;  // no line end begins before this index of buf_
};

// A fatal report of a log ("F" level) and its time.
struct Fatal {
  std::string line;
  std::int64_t utcMs = 0;
};

// What this run's lines of one program's log say, from its start marker on: as the judge reads
// them at the end, or as the runner saw them go by while the program ran (Add each line).
struct LogFacts {
  bool found = false;              // a start marker of this run was seen
  std::vector<std::string> files;  // the files that hold the lines, oldest first
  std::uint64_t firstLine = 0;     // the marker's line in files[0]
  std::int64_t firstUtc = 0, lastUtc = 0;
  std::uint32_t firstTicks = 0, lastTicks = 0;
  std::optional<std::uint32_t> dur;
  std::optional<std::uint64_t> periods;
  std::string check;  // the first torn block
  std::vector<Fatal> fatal;
  bool orderlyEnd = false;  // its last line is the log's own "DoneModule"
  std::int64_t clockGap = -1;

  // Takes in the next line of this run (the start marker first); raw is the whole line.
  void Add(const Line& l, std::string_view raw);
  // Takes the next line of the log (without its line end) as the runner sees it go by: a start
  // marker begins this run's lines anew, and a line before the first is not of this run.
  // Returns the line parsed when it is one of this run.
  std::optional<Line> See(std::string_view raw);
};

// What the runner saw of one program.
struct Program {
  std::string name;             // "TovrelRcv" or "TovrelSnd": its logs are <dir>/<name>.log,
                                // <dir>/<name>001.log, ...
  std::string console;          // the file that holds its captured console output
  bool started = false;         // false: the run was stopped before it was started
  std::optional<int> exitCode;  // none: ended by a signal, or never started
  std::string signal;           // the signal that ended it ("SIGKILL"), if one did
  bool stopSent = false;        // the runner stopped it (its Ctrl+C)
  std::int64_t stopSentUtcMs = 0;
  bool killed = false;          // it had not ended long after the runner's Ctrl+C and was killed
  std::int64_t endedUtcMs = 0;  // when the runner saw it end (0: not known). A program ended
                                // by a signal writes no last line: its run time is then taken
                                // from its start marker to this time.
  LogFacts seen;  // this run's log lines as the runner saw them go by: what is judged when the
                  // log can no longer be read at the end (the folder removed, say)
  // A whole copy of its statistics object (StatsLayout.h), taken after it ended; null when there
  // is none, statsNote saying why ("another process held ...").
  std::shared_ptr<const StatsLayout::TStats> stats;
  std::string statsNote;
};

// What the runner saw of the run.
struct Run {
  std::vector<std::string> commandLine;  // the runner's own, word by word as it was given
  std::string dir;                       // the working directory
  std::int64_t startUtcMs = 0, endUtcMs = 0;
  std::optional<std::uint32_t> durationOptionMs;  // --duration, when the copy was built for it
  std::string userStop;  // "" or how the user stopped the run: "Ctrl+C", "SIGTERM", ...
  std::int64_t userStopUtcMs = 0;
  std::string endedFirst;  // the program whose own end made the runner stop the other, if any
  std::int64_t endedFirstUtcMs = 0;
  std::optional<double> minOnTimePercent;      // --min-on-time
  std::optional<std::uint64_t> maxLatenessUs;  // --max-lateness
  std::optional<std::uint32_t> forMs;          // --for
  std::int64_t forStopUtcMs = 0;  // when the runner stopped both because --for was over; 0: never
  std::int64_t longestStillMs = -1;  // the longest time the runner saw Main's byte 0 not moving
                                     // while both programs ran; -1 when it could not tell
  std::string priority;              // what the real-time mode got ("" when it was not asked for)
  Program programs[2];               // the receiver, then the sender
  std::int64_t stopLimitMs = 15000;  // how long a program is given to end after its Ctrl+C
  std::int64_t runnerStillMs = -1;   // the longest time the runner itself did not run (its own
                                     // clock showed the gap); -1 when it never stood still
  Proc::Machine machine;             // what the machine is, and what it did during the run
  // The working folder, through which every file is read (only regular files of the user's);
  // null: dir is opened for the judging.
  const Proc::Folder* folder = nullptr;
  // Set (by a second stop, say) while the logs are read: the judging ends at once with what it
  // has read, and the report says so.
  const std::atomic<bool>* cut = nullptr;
};

// What a fault fails: the blocks (a torn block), a program's run (its presence, a fatal report,
// its end), its periods on time (--min-on-time), its lateness (--max-lateness).
enum class Check { blocks, ran, onTime, lateness };

// A reason to fail the run: its kind ("a torn block") and the line that says why (a log line,
// or a sentence of the judge's own). code is the runner's exit code it stands for (1 or 2);
// program the index of the program whose rules found it.
struct Fault {
  int code = 2;
  std::string kind, line;
  Check check = Check::ran;
  int program = 0;
};

// One program's part of the report.
struct ProgramReport {
  std::string name;
  bool started = false;
  std::optional<int> exitCode;
  std::string signal;
  std::string meaning;          // what its exit code or signal means
  bool stoppedByCtrlC = false;  // its console output says that a Ctrl+C stopped it
  bool stopSent = false, killed = false;
  std::string log;                            // its current log file, <dir>/<name>.log
  std::vector<std::string> logFiles;          // the files that hold this run's lines, oldest first
  std::optional<std::uint64_t> logFirstLine;  // the start marker's line in logFiles[0]
  std::string console, consoleLast;           // the console file and its last line
  std::string logNote;  // why this run's lines are what the runner saw rather than the log's
  std::optional<std::uint32_t> runMsSetting;  // "dur : <ms>" of its log
  std::optional<std::uint64_t> periods;       // Mot's "DoneModule: <n>"
  std::optional<std::int64_t> ms;             // how long it ran
  std::string msFrom;  // "log": its last line's ticks against its first; "end": its start
                       // marker's time to its end as the runner saw it (no last line of its own)
  std::optional<double> onTimePercent;  // periods against ms, rounded to 2 decimals
  // The largest gap between its tick clock and the UTC clock from one line of its log to the
  // next; -1: fewer than 2 lines.
  std::int64_t clockGapMs = -1;
  // The figures of its statistics object, when they were read (otherwise a note says why).
  struct Figures {
    std::uint64_t served = 0;  // periods served: by a wake-up of their own, or passed as missed
    std::uint64_t missed = 0;
    // Lateness in us: the least, the median, the 90th, 99th, 99.9th and 99.99th percentiles and
    // the largest; none when no wake-up was counted. Values of 2048 us and above are the upper
    // bounds of their histogram buckets (within 1/1024), but for the largest, which is exact.
    std::optional<std::array<std::uint64_t, 7>> lateness;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> histogram;  // [upper bound, count]
    std::vector<std::uint32_t> worstPerSecond;                       // us, one a second
    std::optional<std::array<std::uint64_t, 4>> blocks;  // the receiver's: read, new, repeated,
                                                         // skipped
    // When in its run the largest lateness came: the due time of its period, in us from the
    // arming of the timer; none when its period or the period's length is not known.
    std::optional<std::uint64_t> maxLateAtUs;
  };
  std::optional<Figures> figures;
};

// The verdict and its figures: what the screen report and the JSON show.
//   PASS      exit 0  no torn block, no fault: both ran their full time, or the user stopped
//                     them, or the runner stopped them when --for was over, or one ended and
//                     the runner stopped the other
//   FAIL      exit 1  a torn block (the receiver's "Check: " line)
//   FAIL      exit 2  any other fault: a fatal report, an abandoned mutex not caused by a stop,
//                     a refused participant, an exit by a signal, no end after Ctrl+C, an
//                     unexpected exit code, a second halt (exit code 9) without a stop, an early
//                     end, a program not started, no log of this run, a run below --min-on-time
//                     (or without a period count to hold against it), a period later than
//                     --max-lateness (or no lateness figure to hold against it)
//   STOPPED   exit 3  the user stopped the run before the pair ran (a program not started or
//                     without a start marker of this run, or the stop came before both start
//                     markers) and the logs report no fault: "stopped by the user (Ctrl+C)
//                     before the pair ran; nothing was checked". Not a failure of the pair.
// Notes: exit code 9 after a stop, a mutex abandoned by a partner stopped with Ctrl+C, a stall
// of a second or more.
// Decide holds these rules as two tables, in this order: the rules of each program, which give
// the faults and the notes, and the verdict's rows, which give the verdict from them.
struct Report {
  std::vector<std::string> commandLine;  // the runner's
  std::string verdict;                   // "PASS", "FAIL" or "STOPPED"
  std::string reason;
  int exitCode = 2;  // the runner's exit code: 0 PASS, 1 a torn block, 2 any other failure,
                     // 3 stopped by the user before the pair ran
  std::string line;  // FAIL: the line that says why (the first fault's)
  std::vector<Fault> faults;  // the first is the verdict's, the rest are shown as "Also:"
  std::vector<std::string> notes;
  std::int64_t startUtcMs = 0, endUtcMs = 0;
  std::optional<std::uint32_t> durationOptionMs;
  std::string stopped;               // who stopped the run and when; "" when nobody did
  std::int64_t longestStallMs = -1;  // the longest stall the judge can tell; -1: none known
  std::string longestStall;          // where that figure comes from
  std::optional<double> minOnTimePercent;
  std::optional<std::uint64_t> maxLatenessUs;
  std::optional<std::uint32_t> forMs;
  std::string priority;
  std::int64_t runnerStillMs = -1;  // the longest time the runner itself stood still
  Proc::Machine machine;
  bool cut = false;  // the judging was cut short: the logs were read in part
  ProgramReport programs[2];
};

Report Decide(const Run& r);
// Whether program i ran its full run time, as Decide tells it: its log of this run states the
// run time and shows that the program ran that long. For the runner, once the program has ended.
bool RanItsTime(const Run& r, int i);

// The report for the screen, ending with the path of the JSON file (and of the JUnit file, when
// one was written).
std::string Text(const Report& r, const std::string& jsonPath, const std::string& junitPath = "");
// The report as tovrel-run.json (one schema on every platform), version fileVersion: within a
// version members are only ever added; a member that changes its meaning makes a new version.
constexpr int fileVersion = 2;
std::string Json(const Report& r);

// The report as tovrel-run.html (Page.cpp): one page that a browser shows with no network and
// no script, its style and its plots inside: the verdict, each program's figures with its
// lateness as a histogram and second by second, the notes, the faults and the command line.
std::string Page(const Report& r);
// s as the text of an element or an attribute's value of the page or the JUnit file: as the
// screen shows it (Os::Printable: no control character, nothing but well-formed UTF-8), without
// U+FFFE and U+FFFF (which XML 1.0 forbids: as \xEF\xBF\xBE, \xEF\xBF\xBF), and with the five
// characters of the markup as references.
std::string Markup(std::string_view s);
// The machine in parts, each a label ("what it is", "kernel command line", "during the run")
// and its text, only the parts it tells; as the screen report and the page show it.
std::vector<std::pair<std::string, std::string>> MachineParts(const Proc::Machine& m);

// Milliseconds as "H:MM:SS", whole seconds (a negative time as 0:00:00).
std::string Clock(std::int64_t ms);
// The same with the milliseconds, "H:MM:SS.mmm"; unless always, only when they are not 0.
std::string ClockMs(std::int64_t ms, bool always = true);
// The reports' figures, written without the C locale: 3598112 as "3,598,112"; x with exactly d
// decimals, rounded half away from zero ("99.50"); and with at most d, trailing zeros dropped
// ("99.5", "100"); a UTC time as "2026-12-12 19:28:40.393" (sep ' ') or "...12T19:..." (sep 'T').
std::string Grouped(std::int64_t x);
// Microseconds as the reports show them: "3,830 us".
std::string Micros(std::uint64_t us);
std::string Fixed(double x, int d);
std::string Short(double x, int d);
std::string Utc(std::int64_t ms, char sep);

}  // namespace Judge
