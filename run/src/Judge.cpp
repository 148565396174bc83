// Judge: the log line, this run's lines and their figures, the verdict, and the reports. In this
// order:
//   numbers and times   figures written without the C locale: "3,598,112", "99.95", UTC dates
//   the log line        Parse and the lines the verdict looks for (JudgeContract.h)
//   reading the logs    files read in chunks, line by line, never whole
//   this run's lines    the last start marker of the newest generation that has one, then
//                       everything after it through the current file
//   the verdict         Decide: the facts, the rules of each program, the verdict's rows, the
//                       run's figures
//   the reports         Text and Json (the page is Page.cpp's)
#include "Judge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "JudgeContract.h"
#include "os/printable.h"

namespace Judge {

namespace {

namespace C = JudgeContract;

// The start marker may carry a time a little before the runner's own start: the two read the
// clock at different moments and the log's resolution may be coarse.
constexpr std::int64_t clockSlackMs = 2000;

}  // namespace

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

std::string Micros(std::uint64_t us) {
  return Grouped(static_cast<std::int64_t>(us)) + " us";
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

namespace {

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

}  // namespace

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

namespace {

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

bool StartsWith(std::string_view s, std::string_view head) {
  return s.substr(0, head.size()) == head;
}

}  // namespace

std::string Clock(std::int64_t ms) {
  const std::int64_t s = std::max<std::int64_t>(ms, 0) / 1000;
  return std::to_string(s / 3600) + ":" + Pad(static_cast<unsigned>(s / 60 % 60), 2) + ":" +
         Pad(static_cast<unsigned>(s % 60), 2);
}

std::string ClockMs(std::int64_t ms, bool always) {
  const auto rest = static_cast<unsigned>(std::max<std::int64_t>(ms, 0) % 1000);
  return always || rest != 0 ? Clock(ms) + "." + Pad(rest, 3) : Clock(ms);
}

std::optional<Line> Parse(std::string_view s) {
  // The text may be empty.
  if (s.size() < C::textAt) return {};
  const size_t sep[] = {C::timeAt - 1, C::msAt - 1, C::ticksAt - 1, C::moduleAt - 1};
  for (const size_t at : sep)
    if (s[at] != (at == C::msAt - 1 ? C::millisecondPoint : C::fieldSeparator)) return {};
  unsigned y, mo, d, h, mi, se, ms;
  if (!Digits(s, 0, 4, y) || !Digits(s, 4, 2, mo) || !Digits(s, 6, 2, d) ||
      !Digits(s, C::timeAt, 2, h) || !Digits(s, C::timeAt + 2, 2, mi) ||
      !Digits(s, C::timeAt + 4, 2, se) || !Digits(s, C::msAt, C::msDigits, ms))
    return {};
  static const unsigned monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > monthDays[mo - 1] || h > 23 || mi > 59 || se > 59)
    return {};
  Line l;
  for (size_t i = C::ticksAt; i < C::ticksAt + C::ticksDigits; ++i) {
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
  // The name column is filled with blanks; a longer name pushes the rest.
  const size_t end = s.find(C::fieldSeparator, C::moduleAt);
  if (end == std::string_view::npos || end == C::moduleAt || end - C::moduleAt > C::moduleMaxLen)
    return {};
  const size_t level = C::moduleAt + std::max<size_t>(end - C::moduleAt, C::moduleWidth) + 1;
  if (s.size() < level + 2) return {};
  for (size_t i = end; i < level; ++i)
    if (s[i] != C::fieldSeparator) return {};
  if (std::string_view(C::levels).find(s[level]) == std::string_view::npos ||
      s[level + 1] != C::fieldSeparator)
    return {};
  l.utcMs = DaysFromCivil(y, mo, d) * 86400000 +
            static_cast<std::int64_t>(((h * 60 + mi) * 60 + se) * 1000 + ms);
  l.module = s.substr(C::moduleAt, end - C::moduleAt);
  l.level = s[level];
  l.text = s.substr(level + 2);
  return l;
}

bool IsStart(const Line& l) {
  return l.module == C::startModule && l.level == C::levelMessage && l.text == C::startText;
}

std::optional<Line> StartAtEnd(std::string_view raw) {
  // The marker has a length of its own and the id 0: only the line's end is looked at.
  if (raw.size() < C::startLineLen) return {};
  const std::string_view m = raw.substr(raw.size() - C::startLineLen);
  if (m.substr(C::moduleAt, C::moduleWidth + 1) != std::string(C::startModule) + C::fieldSeparator)
    return {};
  std::optional<Line> l = Parse(m);
  if (!l || !IsStart(*l)) return {};
  return l;
}

std::optional<std::uint32_t> RunTime(const Line& l) {
  if (l.module != C::configModule || l.level != C::levelMessage) return {};
  std::string_view t = l.text;
  t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
  if (!StartsWith(t, C::runTimeLine.View())) return {};
  const std::optional<std::uint64_t> v = Decimal(t.substr(C::runTimeLine.View().size()));
  if (!v || *v > 0xFFFFFFFFu) return {};
  return static_cast<std::uint32_t>(*v);
}

bool IsTornBlock(const Line& l) {
  return l.level == C::levelError && StartsWith(l.text, C::tornBlock);
}

std::optional<std::uint64_t> Periods(const Line& l) {
  if (l.module != C::motModule || l.level != C::levelMessage || !StartsWith(l.text, C::periodCount))
    return {};
  return Decimal(l.text.substr(std::string_view(C::periodCount).size()));
}

bool IsLastLine(const Line& l) {
  return l.module == C::logModule && l.level == C::levelMessage && l.text == C::lastLine;
}

bool IsAbandoned(std::string_view fatalLine) {
  return fatalLine.find(C::abandonedReport.View()) != std::string_view::npos;
}

bool IsRefused(std::string_view fatalLine) {
  return fatalLine.find(C::tooMany) != std::string_view::npos;
}

bool IsSignalled(std::string_view consoleLine) {
  return consoleLine.find(C::signalLine.View()) != std::string_view::npos;
}

std::string LogName(const std::string& name, int generation) {
  if (generation == 0) return name + C::logExtension;
  return name + Pad(static_cast<unsigned>(generation), C::generationDigits) + C::logExtension;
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
  if (l.level == C::levelFatal) fatal.push_back({std::string(raw), l.utcMs});
  orderlyEnd = IsLastLine(l);
}

std::optional<Line> LogFacts::See(std::string_view raw) {
  const std::optional<Line> l = Parse(raw);
  if (!l) return {};
  if (IsStart(*l)) *this = LogFacts();
  if (!found && !IsStart(*l)) return {};
  Add(*l, raw);
  return l;
}

// ---- Reading the logs -------------------------------------------------------------------------

LineSplitter::LineSplitter(End end, std::size_t longest, std::uint64_t offset)
    : end_(end), longest_(longest), at_(offset) {}

void LineSplitter::Add(std::string_view bytes) {
  Drop();
  buf_.append(bytes);
}

bool LineSplitter::Next(std::string_view& line, std::uint64_t& offset) {
  const std::string_view sep = end_ == End::crLf ? "\r\n" : "\n";
  const size_t e = buf_.find(sep, std::max(pos_, from_));
  if (e == std::string::npos) {
    // A CR at the end may begin the next CR LF.
    from_ = std::max(pos_, buf_.size() - std::min(buf_.size(), sep.size() - 1));
    return false;
  }
  line = Trim(std::string_view(buf_).substr(pos_, e - pos_));
  offset = at_ + pos_;
  pos_ = from_ = e + sep.size();
  return true;
}

bool LineSplitter::Rest(std::string_view& line, std::uint64_t& offset) {
  Drop();
  if (buf_.empty()) return false;
  line = Trim(buf_);
  offset = at_;
  pos_ = from_ = buf_.size();
  return true;
}

// Lets go of the lines handed out, and of the front of a line too long.
void LineSplitter::Drop() {
  buf_.erase(0, pos_);
  at_ += pos_;
  from_ -= pos_;
  pos_ = 0;
  if (buf_.size() > longest_) {
    const size_t cut = buf_.size() - longest_;
    buf_.erase(0, cut);
    at_ += cut;
    from_ = from_ > cut ? from_ - cut : 0;
  }
}

std::string_view LineSplitter::Trim(std::string_view line) const {
  if (end_ == End::lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

namespace {

// The longest line handed out whole, far longer than any line the programs write. Of a longer
// one (bytes that are no log lines: a log file pre-sized with zeros, say, with the next line
// written after them) only its last maxLine bytes are handed out, with their offset.
constexpr size_t maxLine = 64 * 1024;

// Where the judging reads: the working folder, and whether it is to stop reading.
struct Source {
  Proc::FolderPtr own;  // dir opened for the judging, when the run gave no folder
  std::string why;      // why that failed
  const Proc::Folder* folder;
  const std::atomic<bool>* cut;
  std::string dir;  // the folder as the report names it

  explicit Source(const Run& r) : folder(r.folder), cut(r.cut), dir(r.dir) {
    if (folder == nullptr) {
      own = Proc::OpenFolder(r.dir, false, why);
      folder = own.get();
    }
  }
  bool Cut() const { return cut != nullptr && cut->load(); }
};

// Calls fn(line, offset, number) for every line of the file name of the folder from byte offset
// on, the first numbered first; a last piece without a line end is a line too. Only a regular
// file of the user's is read, and only as far as it reached when it was opened: a file that
// grows without end is read to that size. The file is read in chunks: a log of 128 MiB is never
// held whole, and neither is a line. Reading stops when the source is cut. False when it cannot
// be opened, with why.
template <class Fn>
bool ForEachLine(const Source& src, const std::string& name, LineSplitter::End end,
                 std::uint64_t offset, std::uint64_t number, Fn fn, std::string* why = nullptr,
                 bool* absent = nullptr) {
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
  LineSplitter lines(end, maxLine, offset);
  std::string_view line;
  std::uint64_t at = 0;
  for (std::uint64_t next = offset; next < size && !src.Cut();) {
    const long long got =
        Proc::ReadAt(in.get(), next, chunk.data(),
                     static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), size - next)));
    if (got <= 0) break;
    next += static_cast<std::uint64_t>(got);
    lines.Add(std::string_view(chunk.data(), static_cast<size_t>(got)));
    while (lines.Next(line, at)) fn(line, at, number++);
  }
  if (lines.Rest(line, at)) fn(line, at, number);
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

// ---- This run's lines -------------------------------------------------------------------------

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
  for (; gen <= C::generations && !last; ++gen) {
    ForEachLine(src, LogName(name, gen), LineSplitter::End::crLf, 0, 1,
                [&](std::string_view s, std::uint64_t offset, std::uint64_t number) {
                  if (const std::optional<Line> l = StartAtEnd(s))
                    last = Marker{offset + (s.size() - C::startLineLen), number, l->utcMs};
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
    if (ForEachLine(src, file, LineSplitter::End::crLf, f.files.empty() ? last->offset : 0, 1, add))
      f.files.push_back(Join(src.dir, file));
  }
  return f;
}

// This run's lines of program p's log: as the log has them at the end, or, when they cannot be
// read there (the folder removed during the run, say) or the judging is cut short, as the runner
// saw them go by while the program ran; then why in note.
LogFacts ReadFacts(const Source& src, const Program& p, std::int64_t since, std::string& note) {
  LogFacts f;
  if (src.folder != nullptr) f = ThisRun(src, p.name, since);
  if (p.seen.found && (!f.found || src.Cut())) {
    note = src.Cut() ? "its log was read in part; what the runner saw of it while the program ran "
                       "is judged"
                     : "its log of this run could not be read at the end; what the runner saw of "
                       "it while the program ran is judged";
    f = p.seen;
    f.files.clear();
  }
  return f;
}

// How long program p ran by this run's lines f: its last line's ticks against its first
// ("log"); or, when it ended without its last lines (a signal, a kill), so that its log stops
// where it last wrote, which may be its start-up, from its start marker to its end as the runner
// saw it ("end"), when that is longer.
std::pair<std::int64_t, const char*> Ran(const Program& p, const LogFacts& f) {
  const std::int64_t ticks = static_cast<std::uint32_t>(f.lastTicks - f.firstTicks);
  if (!f.orderlyEnd && p.endedUtcMs > 0 && p.endedUtcMs - f.firstUtc > ticks)
    return {p.endedUtcMs - f.firstUtc, "end"};
  return {ticks, "log"};
}

// Whether it ran its full run time: its log states the run time, and it ran that long.
bool FullTime(const Program& p, const LogFacts& f) {
  return f.found && f.dur && Ran(p, f).first >= *f.dur;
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
      src, name, LineSplitter::End::lf, 0, 1,
      [&](std::string_view l, std::uint64_t, std::uint64_t) {
        if (IsSignalled(l)) c.signalled = true;
        if (l.find_first_not_of(" \t") != std::string_view::npos) c.last = l;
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

// What the rules of a program look at: the run, the program and its partner, the lines of this
// run of their logs, its figures, and, for a rule of the fatal reports, the report asked about.
struct Facts {
  const Run& run;
  const Program &p, &other;
  const LogFacts &log, &otherLog;
  const ProgramReport& d;
  bool otherSignalled;  // the partner's console shows that a Ctrl+C stopped it
  bool beforePair;      // the user stopped the run before the pair ran
  const Fatal* fatal = nullptr;

  bool Stopped() const { return d.stoppedByCtrlC || p.stopSent; }
  // The fatal report came once the partner, stopped with Ctrl+C, had ended.
  bool AfterPartnersStop() const {
    return (otherSignalled || other.stopSent) && otherLog.found && fatal->utcMs >= otherLog.lastUtc;
  }
};

// The rules of each program, in groups asked in this order. Of a group only the first row that
// holds counts: it gives a fault (its exit code 1 or 2, its kind, its line), a note (its line),
// or nothing (the rest of the group is not asked). A row of the presence group that holds ends
// the program's rules; the fatal group is asked of each fatal report of its log in turn.
enum class Group { presence, tornBlock, fatal, ending, onTime, lateness };
enum class Gives { fault, note, nothing };
struct Rule {
  Group group;
  Gives gives;
  int code;
  const char* kind;
  bool (*holds)(const Facts&);
  std::string (*line)(const Facts&);
};

const Rule rules[] = {
    // Not started, or no start marker of this run: before the pair ran, the user's stop.
    {Group::presence, Gives::nothing, 0, "",
     [](const Facts& x) { return x.beforePair && (!x.p.started || !x.log.found); }, nullptr},
    {Group::presence, Gives::fault, 2, "a program not started",
     [](const Facts& x) { return !x.p.started; },
     [](const Facts& x) { return x.p.name + " was not started"; }},
    {Group::presence, Gives::fault, 2, "no log of this run",
     [](const Facts& x) { return !x.log.found; },
     [](const Facts& x) {
       return x.p.name + ": no log lines of this run in " + x.d.log +
              "; its console: " + x.d.consoleLast;
     }},

    {Group::tornBlock, Gives::fault, 1, "a torn block",
     [](const Facts& x) { return !x.log.check.empty(); },
     [](const Facts& x) { return x.log.check; }},

    // The partner, stopped with Ctrl+C in the middle of a copy, left the mutex abandoned: met
    // once the partner had ended, that is the stop's doing.
    {Group::fatal, Gives::note, 0, "",
     [](const Facts& x) { return IsAbandoned(x.fatal->line) && x.AfterPartnersStop(); },
     [](const Facts& x) {
       return x.p.name + " met the mutex of Main abandoned by " + x.other.name +
              ", which was stopped with Ctrl+C in the middle of a copy: a consequence of the "
              "stop, not a fault: " +
              x.fatal->line;
     }},
    {Group::fatal, Gives::fault, 2, "an abandoned mutex",
     [](const Facts& x) { return IsAbandoned(x.fatal->line); },
     [](const Facts& x) { return x.fatal->line; }},
    {Group::fatal, Gives::fault, 2, "a refused participant",
     [](const Facts& x) { return IsRefused(x.fatal->line); },
     [](const Facts& x) { return x.fatal->line; }},
    {Group::fatal, Gives::fault, 2, "a fatal report", [](const Facts&) { return true; },
     [](const Facts& x) { return x.fatal->line; }},

    // Before the pair ran, how it ended, and how long, is the stop's doing.
    {Group::ending, Gives::nothing, 0, "", [](const Facts& x) { return x.beforePair; }, nullptr},
    {Group::ending, Gives::fault, 2, "no end after Ctrl+C",
     [](const Facts& x) { return x.p.killed; },
     [](const Facts& x) {
       return x.p.name + " had not ended " + std::to_string(x.run.stopLimitMs / 1000) +
              " s after Ctrl+C and was killed";
     }},
    {Group::ending, Gives::fault, 2, "an exit by a signal",
     [](const Facts& x) { return !x.p.signal.empty(); },
     [](const Facts& x) {
       return x.p.name + " was ended by signal " + x.p.signal + " after " + Grouped(*x.d.ms) +
              " ms";
     }},
    {Group::ending, Gives::fault, 2, "no end", [](const Facts& x) { return !x.p.exitCode; },
     [](const Facts& x) { return x.p.name + " had not ended when the run was judged"; }},
    {Group::ending, Gives::note, 0, "",
     [](const Facts& x) { return *x.p.exitCode == 9 && x.Stopped(); },
     [](const Facts& x) {
       return x.p.name + " ended with 9: a second halt while its shutdown after Ctrl+C was running";
     }},
    {Group::ending, Gives::fault, 2, "a second halt",
     [](const Facts& x) { return *x.p.exitCode == 9; },
     [](const Facts& x) {
       return x.p.name +
              " ended with exit code 9 (a second halt during its shutdown); its console: " +
              x.d.consoleLast;
     }},
    {Group::ending, Gives::fault, 2, "an unexpected exit code",
     [](const Facts& x) { return *x.p.exitCode != 255; },
     [](const Facts& x) {
       return x.p.name + " ended with exit code " + std::to_string(*x.p.exitCode) + " (" +
              x.d.meaning + ")";
     }},
    {Group::ending, Gives::fault, 2, "an early end",
     [](const Facts& x) {
       return !FullTime(x.p, x.log) && !x.Stopped() && x.log.check.empty() && x.log.fatal.empty();
     },
     [](const Facts& x) {
       return x.p.name + " ended after " + Grouped(*x.d.ms) + " of its " +
              (x.log.dur ? Grouped(*x.log.dur) : std::string("(unknown)")) +
              " ms with neither a stop nor a report in its log; its console: " + x.d.consoleLast;
     }},

    {Group::onTime, Gives::nothing, 0, "", [](const Facts& x) { return x.beforePair; }, nullptr},
    {Group::onTime, Gives::fault, 2, "no on-time figure",
     [](const Facts& x) { return x.run.minOnTimePercent && !x.d.onTimePercent; },
     [](const Facts& x) {
       return x.p.name + ": no period count in its log, so --min-on-time " +
              Short(*x.run.minOnTimePercent, 3) + " cannot be checked";
     }},
    {Group::onTime, Gives::fault, 2, "below the minimum on time",
     [](const Facts& x) {
       return x.run.minOnTimePercent && *x.d.onTimePercent < *x.run.minOnTimePercent;
     },
     [](const Facts& x) {
       return x.p.name + ": " + Fixed(*x.d.onTimePercent, 2) + " % on time, below the minimum of " +
              Short(*x.run.minOnTimePercent, 3) + " % (--min-on-time)";
     }},

    // A gate that cannot be checked fails, as --min-on-time without a period count does: a run
    // must not pass a limit that nothing was held against.
    {Group::lateness, Gives::nothing, 0, "", [](const Facts& x) { return x.beforePair; }, nullptr},
    {Group::lateness, Gives::fault, 2, "no lateness figure",
     [](const Facts& x) { return x.run.maxLatenessUs && (!x.d.figures || !x.d.figures->lateness); },
     [](const Facts& x) {
       const std::string why =
           x.d.figures ? "no wake-up counted in its figures"
                       : "no figures of its own" +
                             (x.p.statsNote.empty() ? std::string() : " (" + x.p.statsNote + ")");
       return x.p.name + ": " + why + ", so --max-lateness " + Micros(*x.run.maxLatenessUs) +
              " cannot be checked";
     }},
    {Group::lateness, Gives::fault, 2, "a period too late",
     [](const Facts& x) {
       return x.run.maxLatenessUs && (*x.d.figures->lateness)[6] > *x.run.maxLatenessUs;
     },
     [](const Facts& x) {
       const ProgramReport::Figures& f = *x.d.figures;
       std::string at;
       if (f.maxLateAtUs)
         at = ", the period due " + ClockMs(static_cast<std::int64_t>(*f.maxLateAtUs / 1000)) +
              " into its run";
       return x.p.name + ": a period " + Micros((*f.lateness)[6]) + " late" + at +
              ", above the maximum of " + Micros(*x.run.maxLatenessUs) + " (--max-lateness)";
     }},
};

// What the faults of a group fail.
Check CheckOf(Group g) {
  switch (g) {
    case Group::tornBlock:
      return Check::blocks;
    case Group::onTime:
      return Check::onTime;
    case Group::lateness:
      return Check::lateness;
    default:
      return Check::ran;
  }
}

// Asks the rows of group g; what the first that holds gives goes to faults or notes. Whether
// one held.
bool Ask(Group g, const Facts& x, std::vector<Fault>& faults, std::vector<std::string>& notes) {
  for (const Rule& rule : rules) {
    if (rule.group != g || !rule.holds(x)) continue;
    if (rule.gives == Gives::fault)
      faults.push_back({rule.code, rule.kind, rule.line(x), CheckOf(g),
                        static_cast<int>(&x.p - x.run.programs)});
    if (rule.gives == Gives::note) notes.push_back(rule.line(x));
    return true;
  }
  return false;
}

// The verdict's rows, in the order of the verdict table: the first that holds decides.
struct Outcome {
  const Run& run;
  const std::vector<Fault>& faults;  // the first is the verdict's: exit code 1 before 2
  bool beforePair;
};
struct VerdictRow {
  bool (*holds)(const Outcome&);
  const char* verdict;
  int exitCode;
  std::string (*reason)(const Outcome&);
};

const VerdictRow verdicts[] = {
    {[](const Outcome& o) { return !o.faults.empty() && o.faults[0].code == 1; }, "FAIL", 1,
     [](const Outcome& o) { return o.faults[0].kind; }},
    {[](const Outcome& o) { return !o.faults.empty(); }, "FAIL", 2,
     [](const Outcome& o) { return o.faults[0].kind; }},
    {[](const Outcome& o) { return o.beforePair; }, "STOPPED", 3,
     [](const Outcome& o) {
       return "stopped by the user (" + o.run.userStop +
              ") before the pair ran; nothing was checked";
     }},
    {[](const Outcome& o) { return o.run.forStopUtcMs != 0; }, "PASS", 0,
     [](const Outcome& o) {
       return "ran for " + ClockMs(*o.run.forMs, false) +
              " as --for asked; no torn block, no fault";
     }},
    {[](const Outcome& o) { return !o.run.userStop.empty(); }, "PASS", 0,
     [](const Outcome& o) {
       return "stopped by the user (" + o.run.userStop + "); no torn block, no fault";
     }},
    {[](const Outcome& o) { return !o.run.endedFirst.empty(); }, "PASS", 0,
     [](const Outcome& o) {
       const Program* const p = o.run.programs;
       return o.run.endedFirst + " ended, " + (p[0].name == o.run.endedFirst ? p[1] : p[0]).name +
              " was stopped with Ctrl+C; no torn block, no fault";
     }},
    {[](const Outcome&) { return true; }, "PASS", 0,
     [](const Outcome&) {
       return std::string("both ran their full time; no torn block, no fault");
     }},
};

// The figures of a program's statistics object, as the report shows them.
ProgramReport::Figures FiguresOf(const StatsLayout::TStats& s, bool receiver) {
  using StatsLayout::Percentile;
  ProgramReport::Figures f;
  f.served = s.served;
  f.missed = s.missed;
  for (std::uint32_t i = 0; i < StatsLayout::buckets; ++i)
    if (s.hist[i] != 0) f.histogram.emplace_back(StatsLayout::UpperBound(i), s.hist[i]);
  if (!f.histogram.empty())
    f.lateness = {f.histogram.front().first,
                  Percentile(s.hist, 1, 2),
                  Percentile(s.hist, 9, 10),
                  Percentile(s.hist, 99, 100),
                  Percentile(s.hist, 999, 1000),
                  Percentile(s.hist, 9999, 10000),
                  s.maxLate};
  const std::uint64_t seconds = std::min<std::uint64_t>(s.seconds, StatsLayout::secondsKept);
  f.worstPerSecond.assign(s.worst, s.worst + seconds);
  if (receiver) f.blocks = {s.blocksRead, s.blocksNew, s.blocksRepeated, s.blocksSkipped};
  if (f.lateness && s.periodUs != 0 && s.maxLateAt != 0) f.maxLateAtUs = s.maxLateAt * s.periodUs;
  return f;
}

}  // namespace

Report Decide(const Run& r) {
  Report out;
  out.commandLine = r.commandLine;
  out.startUtcMs = r.startUtcMs;
  out.endUtcMs = r.endUtcMs;
  out.durationOptionMs = r.durationOptionMs;
  out.minOnTimePercent = r.minOnTimePercent;
  out.maxLatenessUs = r.maxLatenessUs;
  out.forMs = r.forMs;
  out.priority = r.priority;
  out.runnerStillMs = r.runnerStillMs;
  out.machine = r.machine;

  // The facts of each program, and its figures.
  const Source src(r);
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
    if (src.folder != nullptr)
      consoles[i] = ReadConsole(src, p.name + ".out");
    else
      consoles[i].last = "(its console output could not be read: the folder " + r.dir +
                         " cannot be opened: " + src.why + ")";
    facts[i] = ReadFacts(src, p, r.startUtcMs, d.logNote);
    const LogFacts& f = facts[i];
    d.stoppedByCtrlC = consoles[i].signalled;
    d.consoleLast = consoles[i].last;
    if (!f.found) continue;
    d.logFiles = f.files;
    if (!f.files.empty()) d.logFirstLine = f.firstLine;
    d.runMsSetting = f.dur;
    d.periods = f.periods;
    std::tie(d.ms, d.msFrom) = Ran(p, f);
    if (d.periods && *d.ms > 0)
      d.onTimePercent =
          std::round(10000.0 * static_cast<double>(*d.periods) / static_cast<double>(*d.ms)) / 100;
    d.clockGapMs = f.clockGap;
  }
  for (int i = 0; i < 2; ++i)
    if (r.programs[i].stats != nullptr)
      out.programs[i].figures = FiguresOf(*r.programs[i].stats, i == 0);
  // The user stopped the run before the pair ran: a program not started or without a start
  // marker of this run, or a stop before the later of the two markers.
  bool beforePair = false;
  if (!r.userStop.empty()) {
    for (int i = 0; i < 2; ++i)
      beforePair = beforePair || !r.programs[i].started || !facts[i].found ||
                   r.userStopUtcMs < facts[i].firstUtc;
  }

  // The rules of each program.
  std::vector<Fault> faults;
  for (int i = 0; i < 2; ++i) {
    Facts x{r,
            r.programs[i],
            r.programs[1 - i],
            facts[i],
            facts[1 - i],
            out.programs[i],
            consoles[1 - i].signalled,
            beforePair};
    if (Ask(Group::presence, x, faults, out.notes)) continue;
    Ask(Group::tornBlock, x, faults, out.notes);
    for (const Fatal& l : facts[i].fatal) {
      x.fatal = &l;
      Ask(Group::fatal, x, faults, out.notes);
    }
    x.fatal = nullptr;
    Ask(Group::ending, x, faults, out.notes);
    Ask(Group::onTime, x, faults, out.notes);
    Ask(Group::lateness, x, faults, out.notes);
  }

  // The verdict.
  std::stable_sort(faults.begin(), faults.end(),
                   [](const Fault& a, const Fault& b) { return a.code < b.code; });
  out.faults = faults;
  const Outcome outcome{r, out.faults, beforePair};
  for (const VerdictRow& v : verdicts) {
    if (!v.holds(outcome)) continue;
    out.verdict = v.verdict;
    out.exitCode = v.exitCode;
    out.reason = v.reason(outcome);
    if (!out.faults.empty()) out.line = out.faults[0].line;
    break;
  }

  // The run's figures and notes.
  out.cut = src.Cut();
  if (out.cut)
    out.notes.push_back(
        "the judging was cut short by a second stop: the logs were read in part, and the figures "
        "are of what was read");
  for (const ProgramReport& d : out.programs)
    if (!d.logNote.empty()) out.notes.push_back(d.name + ": " + d.logNote);
  for (const Program& p : r.programs)
    if (p.started && p.stats == nullptr && !p.statsNote.empty())
      out.notes.push_back(p.name + ": no figures of its own: " + p.statsNote);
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

  if (r.forMs && r.forStopUtcMs == 0 && r.userStop.empty())
    out.notes.push_back("the pair ended before --for " + ClockMs(*r.forMs, false) + " was over");

  if (r.forStopUtcMs != 0)
    out.stopped = "by the runner after " + Clock(r.forStopUtcMs - r.startUtcMs) +
                  ", when the pair had run for " + ClockMs(*r.forMs, false) + " as --for asked";
  else if (!r.userStop.empty())
    out.stopped = "by the user (" + r.userStop + ") after " + Clock(r.userStopUtcMs - r.startUtcMs);
  else if (!r.endedFirst.empty())
    out.stopped = "by the runner after " + Clock(r.endedFirstUtcMs - r.startUtcMs) + ", when " +
                  r.endedFirst + " had ended";
  return out;
}

bool RanItsTime(const Run& r, int i) {
  const Source src(r);
  std::string note;
  return FullTime(r.programs[i], ReadFacts(src, r.programs[i], r.startUtcMs, note));
}

// ---- The reports ------------------------------------------------------------------------------

// s as the text of an element or an attribute's value: as the screen shows it (Os::Printable:
// no control character, nothing but well-formed UTF-8), without the two characters that XML 1.0
// forbids among those (U+FFFE and U+FFFF, written \xEF\xBF\xBE and \xEF\xBF\xBF), and with the
// five characters of the markup as references.
std::string Markup(std::string_view s) {
  const std::string p = Os::Printable(s);
  std::string o;
  o.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (const std::string_view u = std::string_view(p).substr(i, 3);
        u == "\xEF\xBF\xBE" || u == "\xEF\xBF\xBF") {
      o += u[2] == '\xBE' ? "\\xEF\\xBF\\xBE" : "\\xEF\\xBF\\xBF";
      i += 2;
      continue;
    }
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      case '\'':
        o += "&#39;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

namespace {

// A timer resolution in 100 ns as microseconds with one decimal.
std::string Us(std::uint32_t hundredNs) {
  return std::to_string(hundredNs / 10) + "." + std::to_string(hundredNs % 10);
}

}  // namespace

// The machine for the reports: what it is, the kernel command line's settings, and what it did
// during the run; each part only as far as it is known.
std::vector<std::pair<std::string, std::string>> MachineParts(const Proc::Machine& m) {
  std::vector<std::string> is, cmdline, during;
  std::vector<std::pair<std::string, std::string>> parts;
  if (m.kernel)
    is.push_back("Linux " + *m.kernel +
                 (!m.preemptRt   ? ""
                  : *m.preemptRt ? " (PREEMPT_RT)"
                                 : " (not PREEMPT_RT)"));
  if (m.windowsVersion)
    is.push_back("Windows " + *m.windowsVersion +
                 (m.windowsBuild ? " build " + std::to_string(*m.windowsBuild) : ""));
  if (m.cpus)
    is.push_back(std::to_string(*m.cpus) + " processors online" +
                 (m.cpuModel ? " (" + *m.cpuModel + ")" : ""));
  else if (m.cpuModel)
    is.push_back("processor " + *m.cpuModel);
  if (m.clocksource) is.push_back("clock source " + *m.clocksource);
  if (m.virtualised)
    is.push_back(*m.virtualised
                     ? "virtualised" +
                           (m.hypervisorVendor ? " (" + *m.hypervisorVendor + ")" : std::string())
                     : "not virtualised");
  if (m.timerResolutionRange)
    is.push_back("timer resolution " + Us((*m.timerResolutionRange)[0]) + " to " +
                 Us((*m.timerResolutionRange)[1]) + " us");
  if (m.kernelCmdline)
    for (size_t k = 0; k < m.kernelCmdline->size(); ++k)
      if (const auto& v = (*m.kernelCmdline)[k])
        cmdline.push_back(std::string(Proc::Machine::cmdlineKeys[k]) +
                          (v->empty() ? "" : "=" + *v));
  if (m.stealPercent && m.stealSeconds)
    during.push_back("steal time " + Fixed(*m.stealPercent, 1) + " % (" +
                     Fixed(*m.stealSeconds, 2) + " processor-seconds)");
  const std::string held = m.cpuDmaLatencyHeld == true ? ", held at 0 us by the runner" : "";
  // The kernel's value when nobody asks for a wake-up latency: 2,000 s.
  constexpr std::int64_t noLatencyAsked = 2000000000;
  if (m.cpuDmaLatencyUs && *m.cpuDmaLatencyUs >= noLatencyAsked)
    during.push_back("no wake-up latency asked for (/dev/cpu_dma_latency" + held + ")");
  else if (m.cpuDmaLatencyUs)
    during.push_back("wake-up latency " + Grouped(*m.cpuDmaLatencyUs) +
                     " us in effect (/dev/cpu_dma_latency" + held + ")");
  else if (!held.empty())
    during.push_back("/dev/cpu_dma_latency" + held);
  if (m.timerResolutionNow)
    during.push_back("timer resolution " + Us(*m.timerResolutionNow) + " us in effect");
  if (m.priorityClass) during.push_back("the programs' priority class " + *m.priorityClass);
  const auto join = [&](const std::vector<std::string>& v, const char* label, const char* sep) {
    std::string s;
    for (const std::string& p : v) s += (s.empty() ? "" : sep) + p;
    if (!s.empty()) parts.emplace_back(label, s);
  };
  join(is, "what it is", ", ");
  join(cmdline, "kernel command line", " ");
  join(during, "during the run", "; ");
  if (parts.empty()) parts.emplace_back("what it is", "not known");
  return parts;
}

std::string Text(const Report& r, const std::string& jsonPath, const std::string& junitPath) {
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
  std::string run = Clock(r.endUtcMs - r.startUtcMs), about;
  if (setting) {
    about = "the programs' run time: " + Clock(*setting);
    if (r.durationOptionMs) about += ", a copy built for --duration";
  }
  if (r.forMs) about += (about.empty() ? "" : "; ") + ("--for " + ClockMs(*r.forMs, false));
  if (!about.empty()) run += " (" + about + ")";
  line("Run time:", run);
  line("Stopped:", r.stopped.empty() ? "no: the programs ended by themselves" : r.stopped);
  line("Stall:", r.longestStallMs < 0
                     ? "not known"
                     : "longest " + Grouped(r.longestStallMs) + " ms (" + r.longestStall + ")");
  if (r.minOnTimePercent)
    line("Minimum:", Short(*r.minOnTimePercent, 3) + " % on time (--min-on-time)");
  if (r.maxLatenessUs) line("Maximum:", Micros(*r.maxLatenessUs) + " lateness (--max-lateness)");
  if (!r.priority.empty()) line("Priority:", r.priority);
  for (size_t i = 0; const auto& [label, text] : MachineParts(r.machine))
    line(i++ ? "" : "Machine:", label == "what it is" ? text : label + ": " + text);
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
    if (const auto& f = d.figures) {
      line("",
           d.name + " lateness: " +
               (f->lateness ? "median " + Micros((*f->lateness)[1]) + ", p99 " +
                                  Micros((*f->lateness)[3]) + ", max " + Micros((*f->lateness)[6])
                            : std::string("no period served")) +
               "; missed periods: " + Grouped(static_cast<std::int64_t>(f->missed)));
    }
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
  if (!junitPath.empty()) line("JUnit:", junitPath);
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

std::string OptB(const std::optional<bool>& b) {
  return b ? B(*b) : "null";
}

// The machine's member of the report, a member of the top level.
std::string MachineJson(const Proc::Machine& m) {
  std::string cmdline = "null", latency = "null", timer = "null";
  if (m.kernelCmdline) {
    std::vector<std::string> keys;
    for (size_t k = 0; k < m.kernelCmdline->size(); ++k)
      keys.push_back(M(Proc::Machine::cmdlineKeys[k], Opt((*m.kernelCmdline)[k])));
    cmdline = Block(keys, '{', 2);
  }
  if (m.cpuDmaLatencyHeld || m.cpuDmaLatencyUs)
    latency = Block(
        {M("held_by_runner", OptB(m.cpuDmaLatencyHeld)), M("in_effect_us", N(m.cpuDmaLatencyUs))},
        '{', 2);
  if (m.timerResolutionRange || m.timerResolutionNow) {
    const auto us = [](const std::optional<std::uint32_t>& v) { return v ? Us(*v) : "null"; };
    const auto& range = m.timerResolutionRange;
    timer = Block({M("min", us(range ? std::optional((*range)[0]) : std::nullopt)),
                   M("max", us(range ? std::optional((*range)[1]) : std::nullopt)),
                   M("current", us(m.timerResolutionNow))},
                  '{', 2);
  }
  const auto fixed = [](const std::optional<double>& v, int d) {
    return v ? Fixed(*v, d) : "null";
  };
  return Block(
      {M("kernel", Opt(m.kernel)), M("preempt_rt", OptB(m.preemptRt)), M("kernel_cmdline", cmdline),
       M("cpu_model", Opt(m.cpuModel)), M("cpus", N(m.cpus)), M("clocksource", Opt(m.clocksource)),
       M("virtualised", OptB(m.virtualised)), M("hypervisor_vendor", Opt(m.hypervisorVendor)),
       M("cpu_dma_latency", latency), M("steal_percent", fixed(m.stealPercent, 1)),
       M("steal_seconds", fixed(m.stealSeconds, 2)), M("windows_version", Opt(m.windowsVersion)),
       M("windows_build", N(m.windowsBuild)), M("timer_resolution_us", timer),
       M("priority_class", Opt(m.priorityClass))},
      '{', 1);
}

}  // namespace

std::string Json(const Report& r) {
  std::vector<std::string> words, faults, notes, programs;
  for (const std::string& w : r.commandLine) words.push_back(Q(w));
  for (const Fault& f : r.faults)
    faults.push_back(Block({M("kind", Q(f.kind)), M("line", Q(f.line))}, '{', 2));
  for (const std::string& n : r.notes) notes.push_back(Q(n));
  for (const ProgramReport& d : r.programs) {
    std::vector<std::string> files;
    for (const std::string& f : d.logFiles) files.push_back(Q(f));
    const std::optional<std::string> onTime =
        d.onTimePercent ? std::optional<std::string>(Short(*d.onTimePercent, 2)) : std::nullopt;
    std::vector<std::string> members = {
        M("name", Q(d.name)),
        M("started", B(d.started)),
        M("exit_code", N(d.exitCode)),
        M("signal", Opt(NonEmpty(d.signal))),
        M("meaning", Q(d.meaning)),
        M("stopped_by_ctrl_c", B(d.stoppedByCtrlC)),
        M("stop_sent", B(d.stopSent)),
        M("killed", B(d.killed)),
        M("log", Q(d.log)),
        M("log_files", Block(files, '[', 3)),
        M("log_first_line", N(d.logFirstLine)),
        M("console", Opt(NonEmpty(d.console))),
        M("console_last_line", Opt(d.started ? NonEmpty(d.consoleLast) : std::nullopt)),
        M("run_ms_setting", N(d.runMsSetting)),
        M("periods", N(d.periods)),
        M("ms", N(d.ms)),
        M("ms_from", Opt(NonEmpty(d.msFrom))),
        M("on_time_percent", onTime ? *onTime : "null"),
        M("clock_gap_ms", d.clockGapMs < 0 ? "null" : std::to_string(d.clockGapMs))};
    if (const auto& f = d.figures) {
      const auto n = [](std::uint64_t v) { return std::to_string(v); };
      std::vector<std::string> late, hist, blocks;
      static const char* const lateNames[] = {"min", "p50", "p90", "p99", "p99_9", "p99_99", "max"};
      if (f->lateness)
        for (size_t i = 0; i < f->lateness->size(); ++i)
          late.push_back(M(lateNames[i], n((*f->lateness)[i])));
      for (const auto& [bound, count] : f->histogram)
        hist.push_back("[" + n(bound) + ", " + n(count) + "]");
      std::string worst = "[";
      for (const std::uint32_t w : f->worstPerSecond)
        worst += (worst.size() > 1 ? ", " : "") + n(w);
      members.push_back(M("served_periods", n(f->served)));
      members.push_back(M("missed_periods", n(f->missed)));
      members.push_back(M("lateness_us", f->lateness ? Block(late, '{', 3) : "null"));
      members.push_back(M("histogram", Block(hist, '[', 3)));
      members.push_back(M("worst_per_second_us", worst + "]"));
      if (f->blocks) {
        static const char* const blockNames[] = {"read", "new", "repeated", "skipped"};
        for (size_t i = 0; i < f->blocks->size(); ++i)
          blocks.push_back(M(blockNames[i], n((*f->blocks)[i])));
        members.push_back(M("blocks", Block(blocks, '{', 3)));
      }
    }
    programs.push_back(Block(members, '{', 2));
  }
  const std::optional<std::string> minOnTime =
      r.minOnTimePercent ? std::optional<std::string>(Short(*r.minOnTimePercent, 3)) : std::nullopt;
  return Block(
             {M("file_version", std::to_string(fileVersion)),
              M("command_line", Block(words, '[', 1)),
              M("machine", MachineJson(r.machine)),
              M("verdict", Q(r.verdict)),
              M("reason", Q(r.reason)),
              M("line", Opt(NonEmpty(r.line))),
              M("exit_code", std::to_string(r.exitCode)),
              M("faults", Block(faults, '[', 1)),
              M("notes", Block(notes, '[', 1)),
              M("start_utc", Q(Utc(r.startUtcMs, 'T') + "Z")),
              M("end_utc", Q(Utc(r.endUtcMs, 'T') + "Z")),
              M("run_seconds", Short(static_cast<double>(r.endUtcMs - r.startUtcMs) / 1000, 3)),
              M("duration_option_ms", N(r.durationOptionMs)),
              M("for_ms", N(r.forMs)),
              M("stopped", Opt(NonEmpty(r.stopped))),
              M("longest_stall_ms",
                r.longestStallMs < 0 ? "null" : std::to_string(r.longestStallMs)),
              M("longest_stall", Opt(NonEmpty(r.longestStall))),
              M("min_on_time_percent", minOnTime ? *minOnTime : "null"),
              M("max_lateness_us", N(r.maxLatenessUs)),
              M("priority", Opt(NonEmpty(r.priority))),
              M("runner_still_ms", r.runnerStillMs < 0 ? "null" : std::to_string(r.runnerStillMs)),
              M("judging_cut", B(r.cut)),
              M("programs", Block(programs, '[', 1))},
             '{', 0) +
         "\n";
}

}  // namespace Judge
