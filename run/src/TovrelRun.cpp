// The runner: its command line, the screen, the programs' files that it watches, the run of the
// pair and its report. What it asks of the operating system goes through Proc (os/proc.h) and
// the console control handler of the platform layer; what the run means is the judge's.
//
// It watches and stops; it never takes part: it counts nothing, locks no object and creates
// none. It reads the programs' console output (the receiver echoes a torn block there), their
// logs where the system lets it (not on Windows, where a running program holds its log without
// sharing), and the first byte of Main.
#include "TovrelRun.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Judge.h"
#include "JudgeContract.h"
#include "Junit.h"
#include "StatsLayout.h"
#include "os/os.h"
#include "os/printable.h"
#include "os/proc.h"

namespace TovrelRun {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* names[2] = {"TovrelRcv", "TovrelSnd"};
constexpr const char* reportFile = "tovrel-run.json";
constexpr const char* pageFile = "tovrel-run.html";  // the same report, for a browser
constexpr milliseconds poll{100};
constexpr milliseconds graceAfterNormalEnd{5000};  // the partner of a normal end ends by itself
constexpr milliseconds stopLimit{15000};    // a program not ended this long after Ctrl+C is killed
constexpr milliseconds startLimit{120000};  // Wine's first start in a fresh prefix is slow
constexpr milliseconds stillAfter{2000};    // Main's byte 0 unchanged this long: "not moving"
constexpr milliseconds ttyEvery{500}, plainEvery{60000};
// A gap this long between two looks of the runner (which looks every 100 ms) is the runner's own
// pause (stopped, or starved of the processor), not the pair's.
constexpr milliseconds runnerStill{1000};

std::int64_t NowUtcMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Command line -------------------------------------------------------------------------------
constexpr const char* help =
    "TovrelRun: runs TovrelRcv and TovrelSnd side by side in a working directory, shows a live\n"
    "status, stops the other program when one ends (both on Ctrl+C) and reports the verdict on\n"
    "the screen, in tovrel-run.json and in tovrel-run.html there.\n"
    "\n"
    "  TovrelRun [--bin DIR] [--duration TIME] [--for TIME] [--min-on-time PCT]\n"
    "            [--max-lateness US] [--priority[=N]] [--junit FILE] [working directory]\n"
    "  TovrelRun --duration-ms TIME\n"
    "\n"
    "  working directory   where the programs run and write their logs (default: ./tovrel-run)\n"
    "  --bin DIR           the programs' directory (default: the directory of TovrelRun)\n"
    "  --duration TIME     the programs in DIR are a copy built with this run time (30s, 10m, 1h,\n"
    "                      500ms; scripts/run --duration builds one); the status counts down from\n"
    "                      it and the report says so\n"
    "  --for TIME          stops both programs (Ctrl+C) once the pair has run for TIME and judges\n"
    "                      the run as complete: the programs as installed run an hour, and\n"
    "                      --for 10m qualifies them in ten minutes without a build\n"
    "  --min-on-time PCT   a run whose programs were on time in less than PCT % of their\n"
    "                      milliseconds fails\n"
    "  --max-lateness US   a run in which a program woke up for a period more than US\n"
    "                      microseconds late fails, as does one without a program's figures\n"
    "                      to hold against it\n"
    "  --priority[=N]      the real-time mode: both programs run at real-time priority where\n"
    "                      the user may (Linux: SCHED_FIFO N, 1 to 99, default 80, with\n"
    "                      /dev/cpu_dma_latency held at 0; Windows: the REALTIME priority\n"
    "                      class, or HIGH where Windows grants no more); the report says what it\n"
    "                      got, and without the right the pair runs as before\n"
    "  --junit FILE        also writes the verdict as JUnit XML to FILE, in a folder of the\n"
    "                      user's own that no other user can write to\n"
    "  --duration-ms TIME  shows TIME in milliseconds as --duration reads it, and ends; the\n"
    "                      other options are read as a run reads them (scripts/run asks it)\n"
    "\n"
    "Exit code: 0 PASS, 1 a torn block, 2 any other failure (of the pair or of the runner),\n"
    "3 stopped by the user before the pair ran.\n";

struct Options {
  std::vector<std::string> commandLine;
  std::string bin, dir = "tovrel-run";
  std::optional<std::uint32_t> durationMs;
  bool durationOnly = false;  // --duration-ms
  std::optional<std::uint32_t> forMs;
  std::optional<double> minOnTime;
  std::optional<std::uint64_t> maxLatenessUs;
  std::optional<std::string> junit;
  std::optional<Proc::RealTime> realTime;  // --priority
};

// A duration in milliseconds, rounded to the nearest, from 1 ms to 2^32 - 1 ms: digits, maybe a
// point and more digits, and a unit, ms, s, m or h, or none for seconds ("90", "90s", "1.5m",
// "1h", "500ms"). The one reading of a duration: scripts/run has it from --duration-ms.
std::optional<std::uint32_t> ParseDuration(const std::string& t) {
  const auto digitsFrom = [&](size_t i) {
    return std::min(t.find_first_not_of("0123456789", i), t.size());
  };
  size_t end = digitsFrom(0);
  if (end == 0) return std::nullopt;
  if (end < t.size() && t[end] == '.') {
    const size_t frac = digitsFrom(end + 1);
    if (frac == end + 1) return std::nullopt;
    end = frac;
  }
  const std::string unit = t.substr(end);
  const double f = unit.empty() || unit == "s" ? 1000
                   : unit == "ms"              ? 1
                   : unit == "m"               ? 60000
                   : unit == "h"               ? 3600000
                                               : 0;
  double v = 0;
  if (f == 0 || std::from_chars(t.data(), t.data() + end, v).ec != std::errc()) return std::nullopt;
  const double ms = v * f + 0.5;
  if (!(ms >= 1 && ms < 4294967296.0)) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}

// The options, or the text of what is wrong with them; "" and nothing for -h.
std::optional<Options> ParseArgs(int argc, char** argv, std::string& error) {
  Options o;
  o.commandLine.assign(argv, argv + argc);
  bool dirSeen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "-h" || a == "--help") {
      error.clear();
      return std::nullopt;
    } else if (a == "--bin" && hasValue) {
      o.bin = argv[++i];
    } else if ((a == "--duration" || a == "--duration-ms") && hasValue) {
      o.durationOnly = o.durationOnly || a == "--duration-ms";
      o.durationMs = ParseDuration(argv[++i]);
      if (!o.durationMs) {
        error = "'" + std::string(argv[i]) + "' is not a duration (30s, 10m, 1h, 500ms)";
        return std::nullopt;
      }
    } else if (a == "--for" && hasValue) {
      o.forMs = ParseDuration(argv[++i]);
      if (!o.forMs) {
        error = "'" + std::string(argv[i]) + "' is not a duration (30s, 10m, 1h, 500ms)";
        return std::nullopt;
      }
    } else if (a == "--max-lateness" && hasValue) {
      const std::string v = argv[++i];
      std::uint64_t us = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), us);
      if (v.empty() || v[0] == '-' || ec != std::errc() || end != v.data() + v.size()) {
        error = "'" + v + "' is not a whole number of microseconds";
        return std::nullopt;
      }
      o.maxLatenessUs = us;
    } else if (a == "--junit" && hasValue) {
      o.junit = argv[++i];
    } else if (a == "--min-on-time" && hasValue) {
      const std::string v = argv[++i];
      size_t used = 0;
      double p = -1;
      try {
        p = std::stod(v, &used);
      } catch (const std::exception&) {
      }
      if (used != v.size() || !(p >= 0 && p <= 100)) {
        error = "'" + v + "' is not a percentage from 0 to 100";
        return std::nullopt;
      }
      o.minOnTime = p;
    } else if (a == "--priority" || a.rfind("--priority=", 0) == 0) {
      o.realTime = Proc::RealTime{};
      if (a.size() > 10) {
        const std::string v = a.substr(11);
        const bool digits =
            !v.empty() && v.size() <= 2 && v.find_first_not_of("0123456789") == std::string::npos;
        const int n = digits ? std::stoi(v) : 0;
        if (n < 1 || n > 99) {
          error = "'" + v + "' is not a real-time priority from 1 to 99";
          return std::nullopt;
        }
        o.realTime->level = n;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      error =
          hasValue || (a != "--bin" && a != "--duration" && a != "--duration-ms" && a != "--for" &&
                       a != "--min-on-time" && a != "--max-lateness" && a != "--junit")
              ? "unknown option '" + a + "'"
              : "'" + a + "' needs a value";
      return std::nullopt;
    } else if (!dirSeen) {
      o.dir = a;
      dirSeen = true;
    } else {
      error = "one working directory only: '" + a + "'";
      return std::nullopt;
    }
  }
  return o;
}

// ---- The screen ---------------------------------------------------------------------------------
// Everything the runner shows goes through one thread of its own, so that a screen that does not
// take the text (a terminal held with Ctrl+S, a pipe nobody reads) never holds up the run; a
// screen that has gone only loses the text. On a terminal the status is one line rewritten in
// place, with the other lines above it; elsewhere each status is a line of its own.
class Screen {
 public:
  explicit Screen(bool tty) : tty_(tty), thread_([this] { Run(); }) {}
  ~Screen() { Finish(); }

  // A line of its own, above the status line.
  void Line(const std::string& s) { Put({s, false}); }
  // The status: on a terminal it replaces the status line, elsewhere it is a line.
  void Status(const std::string& s) {
    std::lock_guard g(m_);
    status_ = s;
    statusNew_ = true;
    cv_.notify_one();
  }
  // The last status, which stays on the screen as a line of its own; later lines go below it
  // and no status line follows.
  void LastStatus(const std::string& s) { Put({s, true}); }
  // Shows what is left, then ends the thread; waits until the screen has taken it.
  void Finish() {
    {
      std::lock_guard g(m_);
      if (quit_) return;
      quit_ = true;
      cv_.notify_one();
    }
    thread_.join();
  }

 private:
  static constexpr size_t maxItems = 1000;
  struct Item {
    std::string text;
    bool last;  // LastStatus
  };

  void Put(Item i) {
    std::lock_guard g(m_);
    if (items_.size() < maxItems) items_.push_back(std::move(i));
    cv_.notify_one();
  }

  void Run() {
    size_t shown = 0;   // the length of the status line on the terminal, 0 when none is there
    bool over = false;  // the last status has been shown
    for (;;) {
      std::deque<Item> items;
      std::string status;
      bool statusNew = false, quit = false;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return quit_ || statusNew_ || !items_.empty(); });
        items.swap(items_);
        status = status_;
        statusNew = statusNew_ && !over;
        statusNew_ = false;
        quit = quit_;
      }
      std::string out;
      for (const Item& i : items) {
        if (shown > 0) {
          out.append(1, '\r').append(shown + 2, ' ').append(1, '\r');  // and an echoed ^C
          shown = 0;
          statusNew = tty_ && !over;  // the status goes below the new lines again
        }
        out.append(i.text).append(1, '\n');
        if (i.last) {
          over = true;
          statusNew = false;
        }
      }
      if (statusNew && tty_) {
        const size_t width = static_cast<size_t>(std::max(Proc::OutWidth() - 1, 10));
        const std::string s = status.substr(0, width);
        out.append(1, '\r').append(s).append(s.size() < shown ? shown - s.size() : 0, ' ');
        shown = s.size();
      } else if (statusNew) {
        out.append(status).append(1, '\n');
      }
      if (quit && shown > 0) out += "\n";
      if (!out.empty()) Proc::Out(out);
      if (quit) return;
    }
  }

  const bool tty_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::string status_;
  bool statusNew_ = false, quit_ = false;
  std::thread thread_;
};

// ---- The user's stop ----------------------------------------------------------------------------
// The console control handler of the platform layer: Ctrl+C, and (posix) SIGQUIT, SIGHUP,
// SIGTERM, (win32) Ctrl+Break, the console closed, shutdown. The first one is the stop.
// A stop while the logs are being judged cuts the judging short.
std::atomic<std::int64_t> stopType{-1};
std::atomic<std::int64_t> stopUtcMs{0};
std::atomic<bool> reported{false}, judging{false}, judgingCut{false};

INT32 OnStop(CARD32 ct) {
  if (ct == Os::ctrlLogoffEvent) return 0;  // a service's, not the runner's
  std::int64_t none = -1;
  if (stopType.compare_exchange_strong(none, ct)) stopUtcMs = NowUtcMs();
  if (judging) judgingCut = true;
  // Windows ends the process once the handler of a closed console or of a shutdown returns:
  // the handler keeps it until the report is written, for the time Windows allows.
  if (ct == Os::ctrlCloseEvent || ct == Os::ctrlShutdownEvent) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!reported && Clock::now() < end) std::this_thread::sleep_for(poll);
  }
  return 1;
}

bool Stopped() {
  return stopType >= 0;
}

// ---- Watching the programs' files ---------------------------------------------------------------
// The lines that a file of the working folder gains, from a given size on; a file that gets
// shorter was rotated, and its successor is read from its start. Its lines end as a log's or as
// a console's (Judge::LineSplitter). Only a regular file of the user's is read (Proc::OpenRead),
// and at most a few MiB a look, so that a file that grows without end never holds up the run.
class FileLines {
 public:
  using End = Judge::LineSplitter::End;
  FileLines() = default;
  // From the file's present end on, or from its start (a file about to be made anew).
  FileLines(const Proc::Folder* folder, const std::string& name, End end, bool fromStart)
      : folder_(folder), name_(name), end_(end) {
    offset_ = fromStart ? 0 : Proc::SizeOf(folder_, name_).value_or(0);
    size_ = offset_;
  }
  // The new complete lines, without their line ends. readable: whether the file could be read
  // (a running Windows program holds its log without sharing); its size is still seen then.
  std::vector<std::string> Next(bool& readable) {
    std::vector<std::string> v;
    readable = false;
    if (folder_ == nullptr) return v;
    bool absent = false;
    std::string why;
    const Proc::FilePtr f = Proc::OpenRead(folder_, name_, absent, why);
    const std::optional<std::uint64_t> n =
        f != nullptr ? Proc::FileSize(f.get()) : Proc::SizeOf(folder_, name_);
    if (n) {
      grown_ += *n >= size_ ? *n - size_ : *n;
      size_ = *n;
      if (*n < offset_) {
        offset_ = 0;
        lines_ = Judge::LineSplitter(end_, maxRead);
      }
    }
    readable = f != nullptr;
    if (!readable || offset_ >= size_) return v;
    std::string data(static_cast<size_t>(std::min<std::uint64_t>(size_ - offset_, maxRead)), '\0');
    const long long got = Proc::ReadAt(f.get(), offset_, data.data(), data.size());
    if (got <= 0) return v;
    data.resize(static_cast<size_t>(got));
    offset_ += data.size();
    lines_.Add(data);
    std::string_view l;
    for (std::uint64_t at; lines_.Next(l, at);) v.emplace_back(l);
    return v;
  }
  // The bytes the file has gained since the start, across a rotation.
  std::uintmax_t Grown() const { return grown_; }

 private:
  static constexpr std::uint64_t maxRead = 4 << 20;
  const Proc::Folder* folder_ = nullptr;
  std::string name_;
  End end_ = End::crLf;
  Judge::LineSplitter lines_{end_, maxRead};
  std::uint64_t offset_ = 0, size_ = 0, grown_ = 0;
};

// ---- Main's first byte --------------------------------------------------------------------------
// Byte 0 of Main as the receiver sees it, or nothing when it cannot be read (not there yet, or
// the receiver has ended). Read as an observer (Os::ReadMapping), so that it changes no object's
// life: nothing is created, held or locked.
std::optional<std::uint8_t> MainFirstByte(Proc::Program* receiver) {
  Proc::Ending e;
  BYTE b = 0;
  if (receiver == nullptr || Proc::Ended(receiver, e) ||
      !Os::ReadMapping(JudgeContract::mainBuffer.Name(), 0, &b, 1))
    return std::nullopt;
  return b;
}

// ---- The programs' figures ----------------------------------------------------------------------
// Each program keeps its figures in a statistics object of its own (StatsLayout.h). The runner
// holds a read-only view of it (Os::WatchMapping) from the first look that finds it, and takes it
// for the program's when its header is complete and names the program's process; the view shows
// the figures the program left after it ended too, and a whole copy of them is what is judged.
constexpr decltype(JudgeContract::StatsObject("TovrelRcv")) statsObjects[2] = {
    JudgeContract::StatsObject("TovrelRcv"), JudgeContract::StatsObject("TovrelSnd")};
static_assert(std::string_view(names[0]) == "TovrelRcv" &&
              std::string_view(names[1]) == "TovrelSnd");

// A field of a view that its program may be writing, read with one atomic load (Stats.h writes
// each field so); a load never writes, so the read-only view takes it.
template <class T>
T Load(const T& f) {
  return std::atomic_ref<T>(const_cast<T&>(f)).load(std::memory_order_acquire);
}

struct StatsView {
  const StatsLayout::TStats* view = nullptr;
  bool ours = false;  // its header is complete, of this layout, and names the program's process
  std::string why;    // why it is not the program's, once that is known
};

// One look for a program's object, of that name, as the program of process pid holds it: found,
// and its header checked until it is complete.
void LookForStats(StatsView& v, const char* name, std::uint32_t pid) {
  if (v.ours || !v.why.empty()) return;
  if (v.view == nullptr)
    v.view = static_cast<const StatsLayout::TStats*>(
        Os::WatchMapping(name, sizeof(StatsLayout::TStats)));
  if (v.view == nullptr || Load(v.view->magic) != StatsLayout::magic) return;  // not set up yet
  const std::uint32_t version = Load(v.view->version), size = Load(v.view->size),
                      owner = Load(v.view->pid);
  if (version != StatsLayout::version || size != sizeof(StatsLayout::TStats))
    v.why = "its statistics object is of another layout (version " + std::to_string(version) +
            ", " + std::to_string(size) + " bytes)";
  else if (owner != pid)
    v.why = "another process (" + std::to_string(owner) +
            ") held its statistics object, so it recorded none";
  else
    v.ours = true;
}

// A whole copy of the figures the program left, or null with why. It is taken once the program
// has ended: nothing writes them any more (a later program of the name makes a new object), so
// seq tells only whether it ended in the middle of a change.
std::shared_ptr<const StatsLayout::TStats> CopyStats(const StatsView& v, std::string& why) {
  if (!v.ours) {
    why = !v.why.empty()      ? v.why
          : v.view != nullptr ? "it ended before its statistics object was set up"
                              : "it ended before the runner found its statistics object";
    return nullptr;
  }
  auto copy = std::make_shared<StatsLayout::TStats>();
  std::memcpy(copy.get(), v.view, sizeof(StatsLayout::TStats));
  if (StatsLayout::Settled(copy->seq, copy->seq)) return copy;
  why = "its statistics object was left in the middle of a change";
  return nullptr;
}

// ---- The run ------------------------------------------------------------------------------------
struct Prog {
  explicit Prog(Judge::Program& program) : j(program) {}
  Judge::Program& j;
  std::string exe, log;  // log: its file's name in the working folder
  Proc::ProgramPtr p;
  bool ended = false;
  Clock::time_point endedAt, stopAt;
  bool ranItsTime = false;  // it ran its full run time, as the judge tells it once it has ended
  FileLines console, logLines;
  bool ready = false;  // its console control handler is in place: a Ctrl+C stops it in order
  std::string priority, refused;  // the real-time mode: what it got, and why not more
  StatsView stats;

  bool Running() const { return p != nullptr && !ended; }
};

// Lines that the programs write before their console control handler is in place: the start
// marker, the log's registration and tick lines and, in the receiver, the registrations of
// Tovrel and Mot and Mot's first line, under 100 bytes each. The handler is installed just before
// Config registers and lists the configuration: a Config line in this run's log, or, where the
// log cannot be read, that much more than those lines, shows it in place.
constexpr std::uintmax_t bytesBeforeHandler = 600;

class Runner {
 public:
  // junitFolder: the folder of --junit's file, junitName its name there (null: no --junit).
  Runner(const Options& o, const Proc::Folder* folder, const std::string& bin,
         const Proc::Folder* junitFolder, const std::string& junitName)
      : dir_(Proc::FolderPath(folder)),
        folder_(folder),
        junitFolder_(junitFolder),
        junitName_(junitName),
        screen_(Proc::OutIsTerminal()),
        tty_(Proc::OutIsTerminal()) {
    run_.commandLine = o.commandLine;
    run_.dir = dir_;
    run_.folder = folder;
    run_.cut = &judgingCut;
    run_.durationOptionMs = o.durationMs;
    run_.minOnTimePercent = o.minOnTime;
    run_.maxLatenessUs = o.maxLatenessUs;
    run_.forMs = o.forMs;
    run_.stopLimitMs = stopLimit.count();
    realTime_ = o.realTime;
    runMs_ = o.durationMs.value_or(TOVREL_RUN_MS);
    for (int i = 0; i < 2; ++i) {
      Judge::Program& j = run_.programs[i];
      j.name = names[i];
      j.console = Proc::PathIn(folder, j.name + ".out");
      progs_[i].exe = Proc::ProgramFile(bin, j.name);
      progs_[i].log = Judge::LogName(j.name, 0);
    }
  }

  int Go();

 private:
  Prog& Rcv() { return progs_[0]; }
  Prog& Snd() { return progs_[1]; }
  bool Start(Prog& g);
  void Watch();
  void Stop(Prog& g);
  void ShowStatus(bool force);
  std::string StatusText();
  std::string PriorityText() const;
  void LookAtMachine();

  std::string dir_;
  const Proc::Folder* folder_;
  const Proc::Folder* junitFolder_;
  std::string junitName_;
  Judge::Run run_;
  Prog progs_[2] = {Prog(run_.programs[0]), Prog(run_.programs[1])};
  Screen screen_;
  bool tty_;
  std::uint32_t runMs_;
  Clock::time_point start_;
  std::optional<Clock::time_point> pairFrom_;  // --for counts from here: the sender's handler
                                               // in place, both programs running
  std::string torn_;                           // the receiver's Check line, once seen
  // Main's byte 0: the last value, when it last changed, and since when both programs ran
  // with it readable (the longest time it stood still is measured over that time only).
  std::optional<std::uint8_t> byte_;
  Clock::time_point changed_, lastShown_;
  bool watching_ = false, moving_ = false;
  bool moved_ = false;  // byte 0 was seen to change since the watching began
  std::int64_t longestStill_ = -1;
  std::optional<Proc::RealTime> realTime_;
  std::string latency_;  // what the hold of the real-time mode got
  Clock::time_point lastLook_;
  std::int64_t runnerStill_ = -1;  // the longest time the runner itself did not look
  Clock::time_point machineLook_;  // when the machine was last looked at while both ran
};

bool Runner::Start(Prog& g) {
  g.console = FileLines(folder_, g.j.name + ".out", FileLines::End::lf, true);
  g.logLines = FileLines(folder_, g.log, FileLines::End::crLf, false);
  std::string why;
  g.p = Proc::Start(g.exe, folder_, g.j.name + ".out", realTime_, g.priority, g.refused, why);
  if (g.p == nullptr) {
    screen_.Line("TovrelRun: " + g.j.name + " could not be started: " + why);
    return false;
  }
  g.j.started = true;
  return true;
}

// Sends the program its Ctrl+C once its handler is in place; a program still without one after
// the time a stop is given is killed, as is one that has not ended that long after its Ctrl+C.
void Runner::Stop(Prog& g) {
  if (!g.Running()) return;
  const auto now = Clock::now();
  if (!g.j.stopSent && g.ready) {
    g.j.stopSent = true;
    g.j.stopSentUtcMs = NowUtcMs();
    g.stopAt = now;
    if (std::string why; !Proc::Interrupt(g.p.get(), why))
      screen_.Line("TovrelRun: the Ctrl+C for " + g.j.name + " could not be sent: " + why);
  } else if (g.stopAt == Clock::time_point()) {
    g.stopAt = now;  // waiting for its handler
  }
  if (now - g.stopAt >= stopLimit && !g.j.killed) {
    g.j.killed = true;
    screen_.Line("TovrelRun: " + g.j.name + " has not ended " +
                 std::to_string(stopLimit.count() / 1000) + " s after Ctrl+C; killing it");
    Proc::Kill(g.p.get());
  }
}

// One look at everything: the programs' ends, their new console and log lines, Main's byte 0.
void Runner::Watch() {
  const auto now = Clock::now();
  // The runner's own pause: the time Main's byte 0 was not looked at is not counted as the
  // pair's; the programs' logs tell what the pair did meanwhile.
  if (lastLook_ != Clock::time_point() && now - lastLook_ >= runnerStill) {
    runnerStill_ = std::max<std::int64_t>(
        runnerStill_, std::chrono::duration_cast<milliseconds>(now - lastLook_).count());
    changed_ = now;
  }
  lastLook_ = now;
  for (Prog& g : progs_) {
    Proc::Ending e;
    if (g.Running() && Proc::Ended(g.p.get(), e)) {
      g.ended = true;
      g.endedAt = now;
      g.j.endedUtcMs = NowUtcMs();
      g.j.exitCode = e.exitCode;
      g.j.signal = e.signal;
      g.ranItsTime = Judge::RanItsTime(run_, static_cast<int>(&g - progs_));
      screen_.Line("TovrelRun: " + g.j.name + " has ended, " +
                   (e.exitCode ? "exit code " + std::to_string(*e.exitCode) : e.signal));
    }
    if (g.p == nullptr) continue;
    const auto i = &g - progs_;
    LookForStats(g.stats, statsObjects[i].Name(), Proc::Id(g.p.get()));
    bool readable = false;
    for (const std::string& l : g.console.Next(readable)) {
      screen_.Line(g.j.name + ": " + Os::Printable(l));
      const auto line = Judge::Parse(l);
      if (&g == &Rcv() && line && Judge::IsTornBlock(*line) && torn_.empty()) torn_ = l;
    }
    for (const std::string& l : g.logLines.Next(readable)) {
      const auto line = g.j.seen.See(l);
      if (!line) continue;
      if (line->module == JudgeContract::configModule) g.ready = true;
      if (const auto ms = Judge::RunTime(*line); ms && &g == &Rcv()) runMs_ = *ms;
    }
    if (!readable && g.logLines.Grown() > bytesBeforeHandler) g.ready = true;
  }
  // Main's byte 0, read only while both programs run and neither is being stopped.
  const bool both = Rcv().Running() && Snd().Running() && !Rcv().j.stopSent && !Snd().j.stopSent;
  const auto b = both ? MainFirstByte(Rcv().p.get()) : std::nullopt;
  if (b && (!byte_ || *b != *byte_)) {
    moved_ = moved_ || (watching_ && byte_.has_value());
    if (watching_)
      longestStill_ = std::max<std::int64_t>(
          longestStill_, std::chrono::duration_cast<milliseconds>(now - changed_).count());
    changed_ = now;
    byte_ = b;
  }
  if (b && !watching_) {
    watching_ = true;
    changed_ = now;
    longestStill_ = std::max<std::int64_t>(longestStill_, 0);
  } else if (!b && watching_) {
    longestStill_ = std::max<std::int64_t>(
        longestStill_, std::chrono::duration_cast<milliseconds>(now - changed_).count());
    watching_ = false;
    moved_ = false;
  }
}

// A lateness as the status line shows it, in at most 8 characters: "52 us", "12.3 ms", "2.1 s".
std::string Lateness(std::uint64_t us) {
  char b[24];
  if (us < 1000)
    std::snprintf(b, sizeof b, "%u us", static_cast<unsigned>(us));
  else if (us < 999950)
    std::snprintf(b, sizeof b, "%.1f ms", static_cast<double>(us) / 1e3);
  else
    std::snprintf(b, sizeof b, "%.1f s", static_cast<double>(us) / 1e6);
  return b;
}

// One line that fits an 80-column terminal in the usual case, the most important first, so that
// a narrower screen cuts the least: the torn blocks, the time, the programs, whether the blocks
// in Main move, and the worst lateness of a period so far of either program.
std::string Runner::StatusText() {
  const auto now = Clock::now();
  const std::int64_t elapsed = std::chrono::duration_cast<milliseconds>(now - start_).count();
  const std::int64_t runMs = std::min<std::int64_t>(runMs_, run_.forMs.value_or(runMs_));
  std::string s = (torn_.empty() ? "torn: none | " : "TORN BLOCK | ") + Judge::Clock(elapsed) +
                  "/" + Judge::Clock(runMs) + " |";
  const auto state = [](const Prog& g) -> std::string {
    if (g.p == nullptr) return "not started";
    if (g.Running()) return g.j.stopSent ? "stopping" : "runs";
    return "ended " + (g.j.exitCode ? std::to_string(*g.j.exitCode) : g.j.signal);
  };
  // Main is read only while both run.
  if (Rcv().Running() && Snd().Running() && !Rcv().j.stopSent && !Snd().j.stopSent)
    s += " Rcv, Snd run |" + std::string(!byte_       ? " Main: not there yet"
                                         : !watching_ ? " Main: not read"
                                         : moving_    ? " Main moving"
                                                      : " Main still");
  else
    s += " Rcv " + state(Rcv()) + ", Snd " + state(Snd());
  std::optional<std::uint64_t> worst;
  for (const Prog& g : progs_)
    if (g.stats.ours) worst = std::max(worst.value_or(0), Load(g.stats.view->maxLate));
  if (worst) s += " | worst " + Lateness(*worst);
  return s;
}

// What the real-time mode got, for the report: the programs' priority, the latency hold, and
// whether the pair therefore ran as without the mode.
std::string Runner::PriorityText() const {
  std::vector<const Prog*> started;
  for (const Prog& g : progs_)
    if (g.p != nullptr) started.push_back(&g);
  std::string s;
  bool normal = false;
  if (started.empty()) {
    s = "asked for; no program was started";
  } else if (std::all_of(started.begin(), started.end(), [&](const Prog* g) {
               return g->priority == started[0]->priority && g->refused == started[0]->refused;
             })) {
    const Prog& g = *started[0];
    normal = g.priority == "normal priority";
    if (normal)
      s = "asked for, not granted: " + g.refused;
    else
      s = g.priority + (started.size() == 2 ? " for both programs" : " for " + g.j.name) +
          (g.refused.empty() ? "" : " (" + g.refused + ")");
  } else {
    for (const Prog* g : started)
      s += (s.empty() ? "" : ", ") + g->j.name + ": " + g->priority +
           (g->refused.empty() ? "" : " (" + g->refused + ")");
  }
  if (!latency_.empty()) s += "; " + latency_;
  if (normal) s += "; ran at normal priority";
  return s;
}

// What the machine has in effect while both programs run, and the programs' priority class:
// the last look before they are stopped is what the report shows.
void Runner::LookAtMachine() {
  machineLook_ = Clock::now();
  Proc::LookDuringRun(run_.machine);
  const std::optional<std::string> rcv = Proc::PriorityClassOf(Rcv().p.get()),
                                   snd = Proc::PriorityClassOf(Snd().p.get());
  if (rcv && snd)
    run_.machine.priorityClass =
        *rcv == *snd ? *rcv : Rcv().j.name + ": " + *rcv + ", " + Snd().j.name + ": " + *snd;
}

// On a terminal every half second; elsewhere once a minute, and at once when blocks stop or
// start moving, a torn block shows or a program ends.
void Runner::ShowStatus(bool force) {
  const auto now = Clock::now();
  const bool moving = watching_ && moved_ && now - changed_ < stillAfter;
  force = force || (watching_ && moving != moving_);
  moving_ = moving;
  if (force || now - lastShown_ >= (tty_ ? ttyEvery : plainEvery)) {
    lastShown_ = now;
    screen_.Status(StatusText());
  }
}

int Runner::Go() {
  screen_.Line("TovrelRun: receiver and sender in " + dir_ + "; Ctrl+C stops both");
  start_ = Clock::now();
  run_.startUtcMs = NowUtcMs();
  lastShown_ = start_;
  // The machine as it is at the start, from which its steal time is counted; the latency hold
  // of the real-time mode, for as long as the programs run.
  run_.machine = Proc::LookAtMachine();
  Proc::LatencyHoldPtr hold;
  if (realTime_) hold = Proc::HoldLowLatency(latency_);
  if (hold != nullptr) run_.machine.cpuDmaLatencyHeld = true;
  // The receiver first; the sender once the receiver's handler is in place, so that a stop
  // before then leaves the sender unstarted.
  if (!Stopped() && Start(Rcv())) {
    while (!Stopped() && Rcv().Running() && !Rcv().ready && Clock::now() - start_ < startLimit) {
      Watch();
      std::this_thread::sleep_for(poll);
    }
    if (!Stopped()) Start(Snd());
  }
  bool tornShown = false;
  for (;;) {
    Watch();
    const auto now = Clock::now();
    // --for: the pair has run that long, and neither program has ended yet.
    if (run_.forMs && !pairFrom_ && Snd().ready && Rcv().Running() && Snd().Running())
      pairFrom_ = now;
    const bool forOver =
        run_.forStopUtcMs != 0 || (pairFrom_ && now - *pairFrom_ >= milliseconds(*run_.forMs) &&
                                   run_.endedFirst.empty() && Rcv().Running() && Snd().Running());
    if (Stopped() || forOver) {
      // The first stop is the run's: a Ctrl+C once --for was over changes nothing of it.
      if (run_.userStop.empty() && run_.forStopUtcMs == 0) {
        if (Stopped()) {
          run_.userStop = Proc::StopName(static_cast<std::uint32_t>(stopType.load()));
          run_.userStopUtcMs = stopUtcMs;
          screen_.Line("TovrelRun: stopping both programs (" + run_.userStop + ")");
        } else {
          run_.forStopUtcMs = NowUtcMs();
          screen_.Line("TovrelRun: the pair has run for " + Judge::ClockMs(*run_.forMs, false) +
                       " (--for); stopping both programs (Ctrl+C)");
        }
      }
      for (Prog& g : progs_) Stop(g);
    } else if (run_.endedFirst.empty()) {
      // When one program ends, the other is stopped: at once, unless the first ran its time
      // and ended normally; then it is given a moment to end by itself.
      for (int i = 0; i < 2; ++i) {
        Prog &g = progs_[i], &other = progs_[1 - i];
        if (!g.ended || !other.Running()) continue;
        const bool normal = g.j.exitCode == 255 && torn_.empty() && g.ranItsTime;
        if (normal && now - g.endedAt < graceAfterNormalEnd) continue;
        run_.endedFirst = g.j.name;
        run_.endedFirstUtcMs = NowUtcMs();
        screen_.Line("TovrelRun: " + g.j.name + " has ended; stopping " + other.j.name +
                     " (Ctrl+C)");
        break;
      }
    }
    if (!run_.endedFirst.empty())
      for (Prog& g : progs_) Stop(g);
    if (!Rcv().Running() && !Snd().Running()) break;
    if (Rcv().Running() && Snd().Running() && !Rcv().j.stopSent && !Snd().j.stopSent &&
        now - machineLook_ >= std::chrono::seconds(1))
      LookAtMachine();
    const bool tornNew = !torn_.empty() && !tornShown;
    tornShown = !torn_.empty();
    ShowStatus(tornNew);
    std::this_thread::sleep_for(poll);
  }
  hold.reset();
  for (int i = 0; i < 2; ++i) {
    Prog& g = progs_[i];
    if (!g.j.started) continue;
    LookForStats(g.stats, statsObjects[i].Name(), Proc::Id(g.p.get()));  // a header set late
    g.j.stats = CopyStats(g.stats, g.j.statsNote);
  }
  screen_.LastStatus(StatusText());
  run_.endUtcMs = NowUtcMs();
  Proc::LookAtEnd(run_.machine);
  run_.longestStillMs = longestStill_;
  run_.runnerStillMs = runnerStill_;
  if (realTime_) run_.priority = PriorityText();

  judging = true;
  const Judge::Report r = Judge::Decide(run_);
  judging = false;
  // The JSON and the page first: they are there also when the screen has gone. Each written
  // whole or not at all.
  const std::string json = Proc::PathIn(folder_, reportFile);
  const std::string page = Proc::PathIn(folder_, pageFile);
  std::string why, whyPage;
  Proc::WriteWhole(folder_, reportFile, Judge::Json(r), why);
  Proc::WriteWhole(folder_, pageFile, Judge::Page(r), whyPage);
  std::string junitWhy;
  if (junitFolder_ != nullptr) Proc::WriteWhole(junitFolder_, junitName_, Junit::Xml(r), junitWhy);
  reported = true;
  screen_.Line(Judge::Text(r, json,
                           junitFolder_ != nullptr && junitWhy.empty()
                               ? Proc::PathIn(junitFolder_, junitName_)
                               : "") +
               (whyPage.empty() ? "  Page:      " + page + "\n" : ""));
  if (!why.empty()) screen_.Line("TovrelRun: the report could not be written: " + why);
  if (!whyPage.empty()) screen_.Line("TovrelRun: the page could not be written: " + whyPage);
  if (!junitWhy.empty())
    screen_.Line("TovrelRun: the JUnit file could not be written: " + junitWhy);
  screen_.Finish();
  return why.empty() && whyPage.empty() && junitWhy.empty() ? r.exitCode : 2;
}

// The working folder: made if need be, and taken only when it is the user's own (a real
// directory that no other user can write to); its run lock taken (another live run's folder is
// refused, and nothing in it is touched); no program of an earlier run still writing in it
// (one whose runner was killed, say); a file can be made in it. Before anything starts.
Proc::FolderPtr Prepare(const std::string& dir, std::string& why) {
  Proc::FolderPtr folder = Proc::OpenFolder(dir, true, why);
  if (folder == nullptr) return nullptr;
  std::string how;
  switch (Proc::TakeRunLock(folder.get(), "tovrel-run.lock", how)) {
    case Proc::Lock::busy:
      why = "another run is live in it (tovrel-run.lock: " + how +
            "); nothing of that run was touched";
      return nullptr;
    case Proc::Lock::failed:
      why = "it cannot be written: " + how;
      return nullptr;
    case Proc::Lock::taken:
      break;
  }
  for (const char* name : names) {
    const std::string log = Judge::LogName(name, 0);
    if (const std::string who = Proc::WrittenBy(folder.get(), log); !who.empty()) {
      why = "a program still runs in it (" + log + ": " + who + "); nothing in it was touched";
      return nullptr;
    }
  }
  // Every other name the run uses is not there yet, or is a regular file of the user's.
  std::string refused;
  std::vector<std::string> files;
  for (const char* name : names) files.push_back(std::string(name) + ".out");
  for (const char* name : names) files.push_back(Judge::LogName(name, 0));
  files.push_back(reportFile);
  for (const std::string& file : files) {
    bool absent = false;
    if (Proc::OpenRead(folder.get(), file, absent, how) == nullptr && !absent)
      refused += (refused.empty() ? "" : "; ") + how;
  }
  if (!refused.empty()) {
    why = refused + "; nothing in it was touched";
    return nullptr;
  }
  if (!Proc::CanWrite(folder.get(), how)) {
    why = "it cannot be written: " + how;
    return nullptr;
  }
  return folder;
}

// The folder and name of --junit's file, taken before anything starts as the working folder is
// (a real directory of the user's own that no other user can write to; not made), so that a run
// of an hour does not end without it. In the working folder, a name of the run's own files is
// refused. Null with why.
Proc::FolderPtr JunitFolder(const std::string& file, const Proc::Folder* work, std::string& name,
                            std::string& why) {
  std::error_code ec;
  const fs::path path = fs::absolute(file, ec).lexically_normal();
  name = path.filename().string();
  if (file.empty() || name.empty() || name == "." || name == "..") {
    why = "it names no file";
    return nullptr;
  }
  Proc::FolderPtr folder = Proc::OpenFolder(path.parent_path().string(), false, why);
  if (folder == nullptr) {
    why = "its folder " + path.parent_path().string() + ": " + why;
    return nullptr;
  }
  if (Proc::FolderPath(folder.get()) == Proc::FolderPath(work)) {
    std::vector<std::string> own = {reportFile, pageFile, "tovrel-run.lock"};
    for (const char* n : names) {
      own.push_back(std::string(n) + ".out");
      for (int g = 0; g <= JudgeContract::generations; ++g) own.push_back(Judge::LogName(n, g));
    }
    if (std::find(own.begin(), own.end(), name) != own.end()) {
      why = "the run writes " + name + " itself";
      return nullptr;
    }
  }
  if (!Proc::CanWrite(folder.get(), why)) {
    why = "it cannot be written: " + why;
    return nullptr;
  }
  return folder;
}

}  // namespace

int Main(int argc, char** argv) {
  std::string error;
  const std::optional<Options> o = ParseArgs(argc, argv, error);
  if (!o && error.empty()) {
    Proc::Out(help);
    return 0;
  }
  if (!o) {
    Proc::Err("TovrelRun: " + error + "\nTry 'TovrelRun -h' for help.\n");
    return 2;
  }
  if (o->durationOnly) {
    Proc::Out(std::to_string(*o->durationMs) + "\n");
    return 0;
  }
  std::error_code ec;
  const std::string bin = fs::absolute(o->bin.empty() ? Proc::SelfDir() : o->bin, ec).string();
  std::string dir = fs::absolute(o->dir, ec).lexically_normal().string();
  // "work/" is the folder work itself, never what a link of that name leads to.
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\') && dir[dir.size() - 2] != ':')
    dir.pop_back();
  for (const char* name : names) {
    const std::string exe = Proc::ProgramFile(bin, name);
    if (!fs::is_regular_file(exe, ec)) {
      Proc::Err("TovrelRun: no program " + exe + "\n");
      return 2;
    }
  }
  std::string why;
  const Proc::FolderPtr folder = Prepare(dir, why);
  if (folder == nullptr) {
    Proc::Err("TovrelRun: working directory " + dir + " refused: " + why + "\n");
    return 2;
  }
  std::string junitName;
  Proc::FolderPtr junit;
  if (o->junit) {
    junit = JunitFolder(*o->junit, folder.get(), junitName, why);
    if (junit == nullptr) {
      Proc::Err("TovrelRun: --junit " + *o->junit + " refused: " + why + "\n");
      return 2;
    }
  }
  // The handler before any thread: on posix it blocks the console signals in the main thread,
  // and every thread started later inherits that.
  if (!Os::SetConsoleCtrlHandler(OnStop, true)) {
    Proc::Err("TovrelRun: the console control handler could not be installed\n");
    return 2;
  }
  const bool ownConsole = Proc::ConsoleIsOwnAlone();
  const int code = Runner(*o, folder.get(), bin, junit.get(), junitName).Go();
  if (ownConsole) {
    Proc::Out("\nPress a key to close this window.\n");
    Proc::WaitForKey();
  }
  return code;
}

}  // namespace TovrelRun
