// Judge: the log line, this run's lines and their figures, the verdict, and the reports. In this
// order:
//   numbers and times   figures written without the C locale: "3,598,112", "99.95", UTC dates
//   the log line        Parse and the lines the verdict looks for
//   reading the logs    files read in chunks, line by line, never whole
//   this run's lines    the last start marker of the newest generation that has one, then
//                       everything after it through the current file
//   the verdict         Decide
//   the reports         Text and Json
#include "Judge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "os/printable.h"

namespace Judge {

namespace {

const std::string_view signalLine = "ConSigs: Signal received, terminating.";
const std::string_view abandoned = "Enter: WaitForSingleObject returned 128";
const std::string_view refused = "IncCnt: Too many ";
// A log never has more than 16 older generations: <name>001.log (newest) to <name>016.log.
constexpr int generations = 16;
// The start marker may carry a time a little before the runner's own start: the two read the
// clock at different moments and the log's resolution may be coarse.
constexpr std::int64_t clockSlackMs = 2000;

// ---- Numbers and times ------------------------------------------------------------------------

// 3598112 -> "3,598,112".
std::string Grouped(std::int64_t x) {
  const bool neg = x < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
  std::string s;
  int n = 0;
  do {
    if (n > 0 && n % 3 == 0) s.insert(s.begin(), ',');
    s.insert(s.begin(), static_cast<char>('0' + u % 10));
    u /= 10;
    ++n;
  } while (u != 0);
  return neg ? "-" + s : s;
}

// x with exactly d decimals, rounded half away from zero, with a "." whatever the locale. The
// figures are percentages and seconds: x is held within +-1e12.
std::string Fixed(double x, int d) {
  x = std::isfinite(x) ? std::clamp(x, -1e12, 1e12) : 0;
  double scale = 1;
  for (int i = 0; i < d; ++i) scale *= 10;
  const bool neg = x < 0;
  const auto v = static_cast<std::uint64_t>(std::llround(std::fabs(x) * scale));
  const auto s = static_cast<std::uint64_t>(scale);
  std::string r = std::to_string(v / s);
  if (d > 0) {
    std::string frac = std::to_string(v % s);
    r += "." + std::string(static_cast<size_t>(d) - frac.size(), '0') + frac;
  }
  return neg && v != 0 ? "-" + r : r;
}

// x with at most d decimals, trailing zeros dropped: a JSON number ("99.95", "74.7", "100").
std::string Short(double x, int d) {
  std::string s = Fixed(x, d);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string Pad(unsigned v, int w) {
  std::string s = std::to_string(v);
  return std::string(s.size() < static_cast<size_t>(w) ? w - s.size() : 0, '0') + s;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// "2026-12-12 19:28:40.393" (sep " ") or "2026-12-12T19:28:40.393" (sep "T").
std::string Utc(std::int64_t ms, char sep) {
  std::int64_t days = ms / 86400000, rest = ms % 86400000;
  if (rest < 0) rest += 86400000, --days;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  const auto r = static_cast<unsigned>(rest);
  return Pad(static_cast<unsigned>(y), 4) + "-" + Pad(m, 2) + "-" + Pad(d, 2) + sep +
         Pad(r / 3600000, 2) + ":" + Pad(r / 60000 % 60, 2) + ":" + Pad(r / 1000 % 60, 2) + "." +
         Pad(r % 1000, 3);
}

// Milliseconds as "H:MM:SS", whole seconds.
std::string Clock(std::int64_t ms) {
  const std::int64_t s = std::max<std::int64_t>(ms, 0) / 1000;
  return std::to_string(s / 3600) + ":" + Pad(static_cast<unsigned>(s / 60 % 60), 2) + ":" +
         Pad(static_cast<unsigned>(s % 60), 2);
}

// ---- The log line -----------------------------------------------------------------------------

bool Digits(std::string_view s, size_t at, size_t n, unsigned& v) {
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// A decimal number of up to 19 digits and nothing else.
std::optional<std::uint64_t> Decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return {};
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return {};
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Mot's period count at its end, if l is that line.
std::optional<std::uint64_t> Periods(const Line& l) {
  constexpr std::string_view p = "DoneModule: ";
  if (l.module != "Mot" || l.level != 'M' || l.text.substr(0, p.size()) != p) return {};
  return Decimal(l.text.substr(p.size()));
}

}  // namespace

std::optional<Line> Parse(std::string_view s) {
  // The header is 40 characters when the module's name has at most 8; the text may be empty.
  if (s.size() < 40) return {};
  unsigned y, mo, d, h, mi, se, ms;
  if (!Digits(s, 0, 4, y) || !Digits(s, 4, 2, mo) || !Digits(s, 6, 2, d) || s[8] != ' ' ||
      !Digits(s, 9, 2, h) || !Digits(s, 11, 2, mi) || !Digits(s, 13, 2, se) || s[15] != '.' ||
      !Digits(s, 16, 3, ms) || s[19] != ' ' || s[28] != ' ')
    return {};
  static const unsigned monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > monthDays[mo - 1] || h > 23 || mi > 59 || se > 59)
    return {};
  Line l;
  for (size_t i = 20; i < 28; ++i) {
    const char c = s[i];
    unsigned x;
    if (c >= '0' && c <= '9')
      x = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      x = static_cast<unsigned>(c - 'A' + 10);
    else
      return {};
    l.ticks = l.ticks << 4 | x;
  }
  // The name column is 8 wide, filled with blanks; a longer name (up to 16) pushes the rest.
  const size_t end = s.find(' ', 29);
  if (end == std::string_view::npos || end == 29 || end - 29 > 16) return {};
  const size_t level = 29 + std::max<size_t>(end - 29, 8) + 1;
  if (s.size() < level + 2) return {};
  for (size_t i = end; i < level; ++i)
    if (s[i] != ' ') return {};
  if (std::string_view("MWEF").find(s[level]) == std::string_view::npos || s[level + 1] != ' ')
    return {};
  l.utcMs = DaysFromCivil(y, mo, d) * 86400000 +
            static_cast<std::int64_t>(((h * 60 + mi) * 60 + se) * 1000 + ms);
  l.module = s.substr(29, end - 29);
  l.level = s[level];
  l.text = s.substr(level + 2);
  return l;
}

bool IsStart(const Line& l) {
  return l.module == "00000000" && l.level == 'M' && l.text == std::string(40, '=');
}

bool IsTornBlock(const Line& l) {
  return l.level == 'E' && l.text.substr(0, 7) == "Check: ";
}

std::optional<std::uint32_t> RunTime(const Line& l) {
  if (l.module != "Config" || l.level != 'M') return {};
  std::string_view t = l.text;
  t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
  if (t.substr(0, 6) != "dur : ") return {};
  const std::optional<std::uint64_t> v = Decimal(t.substr(6));
  if (!v || *v > 0xFFFFFFFFu) return {};
  return static_cast<std::uint32_t>(*v);
}

void LogFacts::Add(const Line& l, std::string_view raw) {
  if (!found) {
    found = true;
    firstUtc = l.utcMs;
    firstTicks = l.ticks;
  } else {
    const std::int64_t ticks = static_cast<std::uint32_t>(l.ticks - lastTicks);
    clockGap = std::max(clockGap, std::abs((l.utcMs - lastUtc) - ticks));
  }
  lastUtc = l.utcMs;
  lastTicks = l.ticks;
  if (const auto d = RunTime(l)) dur = d;
  if (const auto p = Periods(l)) periods = p;
  if (check.empty() && IsTornBlock(l)) check = raw;
  if (l.level == 'F') fatal.push_back({std::string(raw), l.utcMs});
  orderlyEnd = l.module == "Log" && l.level == 'M' && l.text == "DoneModule";
}

namespace {

// ---- Reading the logs -------------------------------------------------------------------------

// The longest line handed out whole, far longer than any line the programs write. Of a longer
// one (bytes that are no log lines: a log file pre-sized with zeros, say, with the next line
// written after them) only its last maxLine bytes are handed out, with their offset.
constexpr size_t maxLine = 64 * 1024;

// Where the judging reads: the working folder, and whether it is to stop reading.
struct Source {
  const Proc::Folder* folder;
  const std::atomic<bool>* cut;
  std::string dir;  // the folder as the report names it
  bool Cut() const { return cut != nullptr && cut->load(); }
};

// Calls fn(line, offset, number) for every line of the file name of the folder from byte offset
// on, the first numbered first; a line ends with CR LF, and a last piece without one is a line
// too. Only a regular file of the user's is read, and only as far as it reached when it was
// opened: a file that grows without end is read to that size. The file is read in chunks: a log
// of 128 MiB is never held whole, and neither is a line. Reading stops when the source is cut.
// False when it cannot be opened, with why.
template <class Fn>
bool ForEachLine(const Source& src, const std::string& name, std::uint64_t offset,
                 std::uint64_t number, Fn fn, std::string* why = nullptr, bool* absent = nullptr) {
  bool gone = false;
  std::string whyNot;
  const Proc::FilePtr in = Proc::OpenRead(src.folder, name, gone, whyNot);
  if (in == nullptr) {
    if (why != nullptr) *why = whyNot;
    if (absent != nullptr) *absent = gone;
    return false;
  }
  const std::uint64_t size = Proc::FileSize(in.get());
  std::vector<char> chunk(1 << 20);
  std::string buf;  // bytes not yet handed out, from file offset `at`
  std::uint64_t at = offset, next = offset;
  size_t searchFrom = 0;  // no line end begins before this index of buf
  while (next < size && !src.Cut()) {
    const long long got =
        Proc::ReadAt(in.get(), next, chunk.data(),
                     static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), size - next)));
    if (got <= 0) break;
    next += static_cast<std::uint64_t>(got);
    buf.append(chunk.data(), static_cast<size_t>(got));
    size_t pos = 0;
    for (size_t e; (e = buf.find("\r\n", searchFrom)) != std::string::npos; searchFrom = pos) {
      fn(std::string_view(buf).substr(pos, e - pos), at + pos, number++);
      pos = e + 2;
    }
    buf.erase(0, pos);
    at += pos;
    if (buf.size() > maxLine) {  // no line end in sight: keep the line's tail only
      const size_t cut = buf.size() - maxLine;
      buf.erase(0, cut);
      at += cut;
    }
    searchFrom = buf.empty() ? 0 : buf.size() - 1;
  }
  if (!buf.empty()) fn(std::string_view(buf), at, number);
  return true;
}

std::string Join(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  const char last = dir.back();
  if (last == '/' || last == '\\') return dir + file;
  // The separator the directory itself uses: paths are shown as the user gave them.
  const bool back = dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos;
  return dir + (back ? '\\' : '/') + file;
}

std::string LogName(const std::string& name, int generation) {
  return generation == 0 ? name + ".log"
                         : name + Pad(static_cast<unsigned>(generation), 3) + ".log";
}

// ---- This run's lines -------------------------------------------------------------------------

// The length of the start marker's line: date, time, ticks, the id 0, level M, 40 '='.
constexpr size_t markerLen = 80;

// The lines of this run in the log generations of program `name` in dir: from the last start
// marker of the newest generation that has one, when that marker is of this run (written at or
// after since, less the clock's slack), through the current file. Earlier runs end before that
// marker; the logs of other programs are never opened.
LogFacts ThisRun(const Source& src, const std::string& name, std::int64_t since) {
  struct Marker {
    std::uint64_t offset = 0, number = 0;
    std::int64_t utcMs = 0;
  };
  std::optional<Marker> last;
  int gen = 0;
  for (; gen <= generations && !last; ++gen) {
    ForEachLine(src, LogName(name, gen), 0, 1,
                [&](std::string_view s, std::uint64_t offset, std::uint64_t number) {
                  // The marker has a length of its own and the id 0. It may end a line that
                  // began with bytes that are no log line (a file pre-sized with zeros, whose
                  // last bytes had no line end): only its end is looked at.
                  if (s.size() < markerLen) return;
                  const std::string_view m = s.substr(s.size() - markerLen);
                  if (m.substr(29, 9) != "00000000 ") return;
                  const std::optional<Line> l = Parse(m);
                  if (l && IsStart(*l))
                    last = Marker{offset + (s.size() - markerLen), number, l->utcMs};
                });
  }
  LogFacts f;
  if (!last || last->utcMs < since - clockSlackMs) return f;
  const auto add = [&](std::string_view s, std::uint64_t, std::uint64_t) {
    if (const std::optional<Line> l = Parse(s)) f.Add(*l, s);
  };
  f.firstLine = last->number;
  for (--gen; gen >= 0; --gen) {
    const std::string file = LogName(name, gen);
    if (ForEachLine(src, file, f.files.empty() ? last->offset : 0, 1, add))
      f.files.push_back(Join(src.dir, file));
  }
  return f;
}

// What a program's console output says: whether Ctrl+C stopped it, and its last line.
struct Console {
  bool signalled = false;
  std::string last = "(no console output)";
};

Console ReadConsole(const Source& src, const std::string& name) {
  Console c;
  std::string why;
  bool absent = false;
  const bool read = ForEachLine(
      src, name, 0, 1,
      [&](std::string_view s, std::uint64_t, std::uint64_t) {
        // The console's lines end with CR LF, or LF alone (Linux terminals' output as captured).
        for (size_t i = 0; i <= s.size();) {
          size_t j = std::min(s.find('\n', i), s.size());
          std::string_view l = s.substr(i, j - i);
          if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
          if (l.find(signalLine) != std::string_view::npos) c.signalled = true;
          if (l.find_first_not_of(" \t") != std::string_view::npos) c.last = l;
          i = j + 1;
        }
      },
      &why, &absent);
  if (!read && !absent) c.last = "(its console output could not be read: " + why + ")";
  return c;
}

// ---- The verdict ------------------------------------------------------------------------------

std::string Meaning(const Program& p, std::int64_t stopLimitMs) {
  if (!p.started) return "not started";
  if (p.killed)
    return "killed by the runner: it had not ended " + std::to_string(stopLimitMs / 1000) +
           " s after Ctrl+C";
  if (!p.signal.empty()) return "ended by signal " + p.signal;
  if (!p.exitCode) return "still running";
  switch (*p.exitCode) {
    case 0:
      return "ended after its help text: no run";
    case 255:
      return "halted: the end of every run (run time over, a stop, or a fault in its log)";
    case 9:
      return "a second halt while its shutdown was running";
    default:
      return "an exit code the programs never use";
  }
}

}  // namespace

Report Decide(const Run& r) {
  Report out;
  out.startUtcMs = r.startUtcMs;
  out.endUtcMs = r.endUtcMs;
  out.durationOptionMs = r.durationOptionMs;
  out.minOnTimePercent = r.minOnTimePercent;
  out.priority = r.priority;
  out.runnerStillMs = r.runnerStillMs;
  // The folder the files are read through: the runner's, or dir opened for the judging.
  Proc::FolderPtr own;
  std::string folderWhy;
  if (r.folder == nullptr) own = Proc::OpenFolder(r.dir, false, folderWhy);
  const Source src{r.folder != nullptr ? r.folder : own.get(), r.cut, r.dir};
  LogFacts facts[2];
  Console consoles[2];
  for (int i = 0; i < 2; ++i) {
    const Program& p = r.programs[i];
    ProgramReport& d = out.programs[i];
    d.name = p.name;
    d.started = p.started;
    d.exitCode = p.exitCode;
    d.signal = p.signal;
    d.meaning = Meaning(p, r.stopLimitMs);
    d.stopSent = p.stopSent;
    d.killed = p.killed;
    d.log = Join(r.dir, LogName(p.name, 0));
    d.console = p.console;
    // A program that was not started has no lines of this run: an older log is not read.
    if (!p.started) continue;
    if (src.folder != nullptr) {
      facts[i] = ThisRun(src, p.name, r.startUtcMs);
      consoles[i] = ReadConsole(src, p.name + ".out");
    } else {
      consoles[i].last = "(its console output could not be read: the folder " + r.dir +
                         " cannot be opened: " + folderWhy + ")";
    }
    // The log gone at the end (the folder removed during the run, say), or the judging cut
    // short: the lines the runner saw go by while the program ran are what is judged.
    if (p.seen.found && (!facts[i].found || src.Cut())) {
      d.logNote = src.Cut() ? "its log was read in part; what the runner saw of it while the "
                              "program ran is judged"
                            : "its log of this run could not be read at the end; what the runner "
                              "saw of it while the program ran is judged";
      facts[i] = p.seen;
      facts[i].files.clear();
    }
    const LogFacts& f = facts[i];
    d.stoppedByCtrlC = consoles[i].signalled;
    d.consoleLast = consoles[i].last;
    if (!f.found) continue;
    d.logFiles = f.files;
    if (!f.files.empty()) d.logFirstLine = f.firstLine;
    d.runMsSetting = f.dur;
    d.periods = f.periods;
    d.ms = static_cast<std::uint32_t>(f.lastTicks - f.firstTicks);
    d.msFrom = "log";
    // Ended without its last lines (a signal, a kill): its log stops where it last wrote, which
    // may be its start-up; the runner saw when it really ended.
    if (!f.orderlyEnd && p.endedUtcMs > 0 && p.endedUtcMs - f.firstUtc > *d.ms) {
      d.ms = p.endedUtcMs - f.firstUtc;
      d.msFrom = "end";
    }
    if (d.periods && *d.ms > 0)
      d.onTimePercent =
          std::round(10000.0 * static_cast<double>(*d.periods) / static_cast<double>(*d.ms)) / 100;
    d.clockGapMs = f.clockGap;
  }

  // The user stopped the run before the pair ran: a program not started or without a start
  // marker of this run, or a stop before the later of the two markers.
  bool beforePair = false;
  if (!r.userStop.empty()) {
    for (int i = 0; i < 2; ++i)
      beforePair = beforePair || !r.programs[i].started || !facts[i].found ||
                   r.userStopUtcMs < facts[i].firstUtc;
  }

  std::vector<Fault> faults;
  const auto fault = [&](int code, std::string kind, std::string line) {
    faults.push_back({code, std::move(kind), std::move(line)});
  };
  for (int i = 0; i < 2; ++i) {
    const Program& p = r.programs[i];
    const Program& other = r.programs[1 - i];
    const ProgramReport& d = out.programs[i];
    const LogFacts& f = facts[i];
    const bool stopped = d.stoppedByCtrlC || p.stopSent;
    if (!p.started) {
      if (!beforePair) fault(2, "a program not started", p.name + " was not started");
      continue;
    }
    if (!f.found) {
      if (!beforePair)
        fault(
            2, "no log of this run",
            p.name + ": no log lines of this run in " + d.log + "; its console: " + d.consoleLast);
      continue;
    }
    if (!f.check.empty()) fault(1, "a torn block", f.check);
    for (const Fatal& l : f.fatal) {
      // The partner, stopped with Ctrl+C in the middle of a copy, left the mutex abandoned: met
      // once the partner had ended, that is the stop's doing.
      const LogFacts& o = facts[1 - i];
      const bool afterStop =
          (consoles[1 - i].signalled || other.stopSent) && o.found && l.utcMs >= o.lastUtc;
      if (l.line.find(abandoned) != std::string::npos && afterStop)
        out.notes.push_back(p.name + " met the mutex of Main abandoned by " + other.name +
                            ", which was stopped with Ctrl+C in the middle of a copy: a "
                            "consequence of the stop, not a fault: " +
                            l.line);
      else if (l.line.find(abandoned) != std::string::npos)
        fault(2, "an abandoned mutex", l.line);
      else if (l.line.find(refused) != std::string::npos)
        fault(2, "a refused participant", l.line);
      else
        fault(2, "a fatal report", l.line);
    }
    if (beforePair) continue;  // how it ended is the stop's doing
    const bool full = f.dur && d.ms && *d.ms >= *f.dur;
    if (p.killed) {
      fault(2, "no end after Ctrl+C",
            p.name + " had not ended " + std::to_string(r.stopLimitMs / 1000) +
                " s after Ctrl+C and was killed");
    } else if (!p.signal.empty()) {
      fault(2, "an exit by a signal",
            p.name + " was ended by signal " + p.signal + " after " + Grouped(*d.ms) + " ms");
    } else if (!p.exitCode) {
      fault(2, "no end", p.name + " had not ended when the run was judged");
    } else if (*p.exitCode == 9) {
      if (stopped)
        out.notes.push_back(p.name +
                            " ended with 9: a second halt while its shutdown after Ctrl+C was "
                            "running");
      else
        fault(2, "a second halt",
              p.name +
                  " ended with exit code 9 (a second halt during its shutdown); its "
                  "console: " +
                  d.consoleLast);
    } else if (*p.exitCode != 255) {
      fault(
          2, "an unexpected exit code",
          p.name + " ended with exit code " + std::to_string(*p.exitCode) + " (" + d.meaning + ")");
    } else if (!full && !stopped && f.check.empty() && f.fatal.empty()) {
      fault(2, "an early end",
            p.name + " ended after " + Grouped(*d.ms) + " of its " +
                (f.dur ? Grouped(*f.dur) : std::string("(unknown)")) +
                " ms with neither a stop nor a report in its log; its console: " + d.consoleLast);
    }
    if (r.minOnTimePercent) {
      const std::string min = Short(*r.minOnTimePercent, 3);
      if (!d.onTimePercent)
        fault(2, "no on-time figure",
              p.name + ": no period count in its log, so --min-on-time " + min +
                  " cannot be checked");
      else if (*d.onTimePercent < *r.minOnTimePercent)
        fault(2, "below the minimum on time",
              p.name + ": " + Fixed(*d.onTimePercent, 2) + " % on time, below the minimum of " +
                  min + " % (--min-on-time)");
    }
  }

  out.cut = src.Cut();
  if (out.cut)
    out.notes.push_back(
        "the judging was cut short by a second stop: the logs were read in part, and the figures "
        "are of what was read");
  for (const ProgramReport& d : out.programs)
    if (!d.logNote.empty()) out.notes.push_back(d.name + ": " + d.logNote);
  if (r.runnerStillMs >= 1000)
    out.notes.push_back("the runner itself stood still for " + Grouped(r.runnerStillMs) +
                        " ms (its own clock shows the gap): over that time the pair's stall is "
                        "what the programs' logs show, not the runner's sampling");

  // The longest stall: what the runner saw of Main's byte 0, or a gap between a log's tick
  // clock and the UTC clock from one line to the next.
  out.longestStallMs = r.longestStillMs;
  if (r.longestStillMs >= 0)
    out.longestStall = "Main byte 0 not moving while both programs ran, seen by the runner";
  for (const ProgramReport& d : out.programs) {
    if (d.clockGapMs > out.longestStallMs) {
      out.longestStallMs = d.clockGapMs;
      out.longestStall = d.name +
                         "'s log: its tick clock and the UTC clock apart by that much "
                         "from one line to the next";
    }
  }
  if (out.longestStallMs >= 1000)
    out.notes.push_back("a stall of " + Grouped(out.longestStallMs) + " ms (" + out.longestStall +
                        "): a program or the machine stood still");

  std::stable_sort(faults.begin(), faults.end(),
                   [](const Fault& a, const Fault& b) { return a.code < b.code; });
  out.faults = faults;
  if (!faults.empty()) {
    out.verdict = "FAIL";
    out.exitCode = faults[0].code;
    out.reason = faults[0].kind;
    out.line = faults[0].line;
  } else if (beforePair) {
    out.verdict = "STOPPED";
    out.exitCode = 3;
    out.reason =
        "stopped by the user (" + r.userStop + ") before the pair ran; nothing was checked";
  } else {
    out.verdict = "PASS";
    out.exitCode = 0;
    if (!r.userStop.empty())
      out.reason = "stopped by the user (" + r.userStop + "); no torn block, no fault";
    else if (!r.endedFirst.empty())
      out.reason = r.endedFirst + " ended, " +
                   (r.programs[0].name == r.endedFirst ? r.programs[1] : r.programs[0]).name +
                   " was stopped with Ctrl+C; no torn block, no fault";
    else
      out.reason = "both ran their full time; no torn block, no fault";
  }
  if (!r.userStop.empty())
    out.stopped = "by the user (" + r.userStop + ") after " + Clock(r.userStopUtcMs - r.startUtcMs);
  else if (!r.endedFirst.empty())
    out.stopped = "by the runner after " + Clock(r.endedFirstUtcMs - r.startUtcMs) + ", when " +
                  r.endedFirst + " had ended";
  return out;
}

// ---- The reports ------------------------------------------------------------------------------

std::string Text(const Report& r, const std::string& jsonPath) {
  std::string o = "\nTovrel run report\n\n";
  const auto line = [&](std::string_view head, const std::string& s) {
    o += "  ";
    o += head;
    o += std::string(head.size() < 11 ? 11 - head.size() : 1, ' ');
    o += Os::Printable(s) + "\n";  // log and console lines are other processes' text
  };
  line("Verdict:", r.verdict + ": " + r.reason);
  if (!r.line.empty()) line("Why:", r.line);
  for (size_t i = 1; i < r.faults.size(); ++i)
    line("Also:", r.faults[i].kind + ": " + r.faults[i].line);
  for (const std::string& n : r.notes) line("Note:", n);
  line("Started:", Utc(r.startUtcMs, ' ') + " UTC");
  line("Ended:", Utc(r.endUtcMs, ' ') + " UTC");
  std::optional<std::uint32_t> setting = r.programs[0].runMsSetting;
  if (!setting) setting = r.programs[1].runMsSetting;
  std::string run = Clock(r.endUtcMs - r.startUtcMs);
  if (setting) {
    run += " (the programs' run time: " + Clock(*setting);
    if (r.durationOptionMs) run += ", a copy built for --duration";
    run += ")";
  }
  line("Run time:", run);
  line("Stopped:", r.stopped.empty() ? "no: the programs ended by themselves" : r.stopped);
  line("Stall:", r.longestStallMs < 0
                     ? "not known"
                     : "longest " + Grouped(r.longestStallMs) + " ms (" + r.longestStall + ")");
  if (r.minOnTimePercent)
    line("Minimum:", Short(*r.minOnTimePercent, 3) + " % on time (--min-on-time)");
  if (!r.priority.empty()) line("Priority:", r.priority);
  for (const ProgramReport& d : r.programs) {
    std::string head = d.name + ":";
    if (d.exitCode)
      line(head, "exit code " + std::to_string(*d.exitCode) + ", " + d.meaning);
    else
      line(head, d.meaning);
    if (!d.started) continue;
    const std::string how = d.msFrom == "end" ? ", from its start marker to its end" : "";
    if (d.periods && d.onTimePercent)
      line("", Grouped(static_cast<std::int64_t>(*d.periods)) + " periods in " + Grouped(*d.ms) +
                   " ms" + how + ", " + Fixed(*d.onTimePercent, 2) + " % on time");
    else if (d.ms)
      line("", "no period count in its log (ran " + Grouped(*d.ms) + " ms" + how + ")");
    if (d.logFiles.empty() && !d.logNote.empty()) {
      line("", "log: " + d.log + " (the lines the runner saw while it ran)");
    } else if (d.logFiles.empty()) {
      line("", "log: " + d.log + " (no lines of this run)");
    } else {
      std::string l =
          "log: " + d.logFiles[0] + " (this run from line " + std::to_string(*d.logFirstLine) + ")";
      for (size_t i = 1; i < d.logFiles.size(); ++i) l += ", then " + d.logFiles[i];
      line("", l);
    }
  }
  line("Report:", jsonPath);
  return o;
}

namespace {

// A JSON string of any bytes: each byte is a character of Latin-1, so a line that is not UTF-8
// still gives valid JSON, and its bytes come back as they were.
std::string Q(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string o = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          o += "\\u00";
          o += hex[c >> 4];
          o += hex[c & 15];
        } else {
          o += ch;
        }
    }
  }
  return o + "\"";
}

std::string Opt(const std::optional<std::string>& s) {
  return s ? Q(*s) : "null";
}

std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return {};
  return s;
}

template <class T>
std::string N(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "null";
}

std::string B(bool b) {
  return b ? "true" : "false";
}

// Members of an object or items of an array, one a line, indented as a nesting depth asks.
std::string Block(const std::vector<std::string>& items, char open, int depth) {
  const char close = open == '{' ? '}' : ']';
  if (items.empty()) return std::string{open, close};
  const std::string in(static_cast<size_t>(2 * (depth + 1)), ' ');
  std::string o(1, open);
  for (size_t i = 0; i < items.size(); ++i) o += (i ? ",\n" : "\n") + in + items[i];
  return o + "\n" + std::string(static_cast<size_t>(2 * depth), ' ') + close;
}

std::string M(const char* key, const std::string& value) {
  return Q(std::string_view(key)) + ": " + value;
}

}  // namespace

std::string Json(const Report& r) {
  std::vector<std::string> faults, notes, programs;
  for (const Fault& f : r.faults)
    faults.push_back(Block({M("kind", Q(f.kind)), M("line", Q(f.line))}, '{', 2));
  for (const std::string& n : r.notes) notes.push_back(Q(n));
  for (const ProgramReport& d : r.programs) {
    std::vector<std::string> files;
    for (const std::string& f : d.logFiles) files.push_back(Q(f));
    const std::optional<std::string> onTime =
        d.onTimePercent ? std::optional<std::string>(Short(*d.onTimePercent, 2)) : std::nullopt;
    programs.push_back(Block(
        {M("name", Q(d.name)), M("started", B(d.started)), M("exit_code", N(d.exitCode)),
         M("signal", Opt(NonEmpty(d.signal))), M("meaning", Q(d.meaning)),
         M("stopped_by_ctrl_c", B(d.stoppedByCtrlC)), M("stop_sent", B(d.stopSent)),
         M("killed", B(d.killed)), M("log", Q(d.log)), M("log_files", Block(files, '[', 3)),
         M("log_first_line", N(d.logFirstLine)), M("console", Opt(NonEmpty(d.console))),
         M("console_last_line", Opt(d.started ? NonEmpty(d.consoleLast) : std::nullopt)),
         M("run_ms_setting", N(d.runMsSetting)), M("periods", N(d.periods)), M("ms", N(d.ms)),
         M("ms_from", Opt(NonEmpty(d.msFrom))), M("on_time_percent", onTime ? *onTime : "null"),
         M("clock_gap_ms", d.clockGapMs < 0 ? "null" : std::to_string(d.clockGapMs))},
        '{', 2));
  }
  const std::optional<std::string> minOnTime =
      r.minOnTimePercent ? std::optional<std::string>(Short(*r.minOnTimePercent, 3)) : std::nullopt;
  return Block(
             {M("verdict", Q(r.verdict)), M("reason", Q(r.reason)),
              M("line", Opt(NonEmpty(r.line))), M("exit_code", std::to_string(r.exitCode)),
              M("faults", Block(faults, '[', 1)), M("notes", Block(notes, '[', 1)),
              M("start_utc", Q(Utc(r.startUtcMs, 'T') + "Z")),
              M("end_utc", Q(Utc(r.endUtcMs, 'T') + "Z")),
              M("run_seconds", Short(static_cast<double>(r.endUtcMs - r.startUtcMs) / 1000, 3)),
              M("duration_option_ms", N(r.durationOptionMs)),
              M("stopped", Opt(NonEmpty(r.stopped))),
              M("longest_stall_ms",
                r.longestStallMs < 0 ? "null" : std::to_string(r.longestStallMs)),
              M("longest_stall", Opt(NonEmpty(r.longestStall))),
              M("min_on_time_percent", minOnTime ? *minOnTime : "null"),
              M("priority", Opt(NonEmpty(r.priority))),
              M("runner_still_ms", r.runnerStillMs < 0 ? "null" : std::to_string(r.runnerStillMs)),
              M("judging_cut", B(r.cut)), M("programs", Block(programs, '[', 1))},
             '{', 0) +
         "\n";
}

}  // namespace Judge
