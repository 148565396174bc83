// Page: the report as tovrel-run.html, for a person to read in a browser. One file that needs
// no network and no script: its style and its plots (SVG) are inside it. Drawn from the Report
// alone, like Text and Json, with their figures written the same way. In this order:
//   text        other processes' bytes made safe for the page
//   blocks      a table of labels and values
//   plots       logarithmic axes, the histogram of lateness, the worst lateness of each second
//   the page    Page
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Judge.h"
#include "StatsLayout.h"
#include "os/printable.h"

namespace Judge {

namespace {

// ---- Text -------------------------------------------------------------------------------------

// s as the text of an element or an attribute's value. A log or console line, a path or a word
// of the command line may hold any bytes: they are shown as the screen report shows them, so the
// page is valid UTF-8 whatever they held (Markup).
std::string H(std::string_view s) {
  return Markup(s);
}

std::string Count(std::uint64_t v) {
  return Grouped(static_cast<std::int64_t>(v));
}

// ---- Blocks -----------------------------------------------------------------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A table of labels and their values, the values HTML already (escaped with H where they come
// from outside); nothing when there are none. The run's facts, each program's figures and the
// machine are each such a table.
std::string LabelValues(const Pairs& pairs, const std::string& cls) {
  if (pairs.empty()) return "";
  std::string o = "<table class=\"" + cls + "\">\n";
  for (const auto& [label, value] : pairs)
    o += "<tr><th scope=\"row\">" + H(label) + "</th><td>" + value + "</td></tr>\n";
  return o + "</table>\n";
}

// ---- Plots ------------------------------------------------------------------------------------
//
// Both plots are drawn in a box of 760 x 300 units, the data within the margins. A logarithmic
// axis places a value v >= 0 at log10(1 + v): a lateness or a count of 0 has its place at the
// start, and from 10 on the axis is the plain logarithm within a twentieth of a decade. Its ends
// are powers of ten (0 when a value below 1 is shown), with a tick at each.

constexpr double boxW = 760, boxH = 300;
constexpr double left = 78, right = 40, top = 16, bottom = 48;
constexpr double plotL = left, plotR = boxW - right, plotT = top, plotB = boxH - bottom;
// The worst lateness of each second is drawn as at most this many points: a longer run's
// seconds are taken in groups, each point the worst of its group (a day: groups of 24 s).
constexpr std::uint64_t mostPoints = 3600;
// A second whose worst lateness reached a whole period of 1 ms missed it: a stall, marked.
constexpr std::uint64_t stallUs = 1000;

std::string N(double x) {
  return Fixed(x, 1);
}

struct LogAxis {
  double lo = 0, hi = 1;    // the ends, as values
  double from = 0, to = 1;  // and where they are drawn

  // The axis over the values [least, most], drawn from `from` to `to`.
  LogAxis(double least, double most, double f, double t) : from(f), to(t) {
    lo = least < 1 ? 0 : std::pow(10, std::floor(std::log10(least)));
    hi = 10;
    while (hi <= most) hi *= 10;
  }
  double At(double v) const {
    const double a = std::log10(1 + lo), b = std::log10(1 + hi);
    return from + (to - from) * (std::log10(1 + std::max(v, 0.0)) - a) / (b - a);
  }
  // Its ticks: lo, then each power of ten up to hi.
  std::vector<double> Ticks() const {
    std::vector<double> v;
    if (lo == 0) v.push_back(0);
    for (double t = std::max(lo, 1.0); t <= hi * 1.0001; t *= 10) v.push_back(t);
    return v;
  }
};

std::string Label(double x, double y, const std::string& cls, const std::string& anchor,
                  const std::string& text) {
  return "<text class=\"" + cls + "\" x=\"" + N(x) + "\" y=\"" + N(y) + "\" text-anchor=\"" +
         anchor + "\">" + text + "</text>\n";
}

std::string HLine(double x1, double x2, double y, const std::string& cls) {
  return "<line class=\"" + cls + "\" x1=\"" + N(x1) + "\" y1=\"" + N(y) + "\" x2=\"" + N(x2) +
         "\" y2=\"" + N(y) + "\"/>\n";
}

std::string VLine(double x, double y1, double y2, const std::string& cls) {
  return "<line class=\"" + cls + "\" x1=\"" + N(x) + "\" y1=\"" + N(y1) + "\" x2=\"" + N(x) +
         "\" y2=\"" + N(y2) + "\"/>\n";
}

// The frame of a plot: its axes, a grid line and a label at each tick of the vertical axis and
// at each of the horizontal one's (ticks: where, and the label), and the axes' titles.
std::string Frame(const std::vector<std::pair<double, std::string>>& xTicks, const LogAxis& y,
                  const std::string& xTitle, const std::string& yTitle) {
  std::string o;
  for (const double t : y.Ticks()) {
    o += HLine(plotL, plotR, y.At(t), "grid");
    o += Label(plotL - 6, y.At(t) + 4, "tick", "end", Grouped(std::llround(t)));
  }
  for (const auto& [x, label] : xTicks) {
    o += VLine(x, plotT, plotB, "grid");
    o += Label(x, plotB + 16, "tick", "middle", label);
  }
  o += HLine(plotL, plotR, plotB, "axis") + VLine(plotL, plotT, plotB, "axis");
  o += Label((plotL + plotR) / 2, boxH - 8, "title", "middle", xTitle);
  o += "<text class=\"title\" text-anchor=\"middle\" transform=\"translate(16 " +
       N((plotT + plotB) / 2) + ") rotate(-90)\">" + yTitle + "</text>\n";
  return o;
}

std::string Svg(const std::string& id, const std::string& label, const std::string& body) {
  return "<svg id=\"" + id + "\" viewBox=\"0 0 " + N(boxW) + " " + N(boxH) +
         "\" role=\"img\" aria-label=\"" + label + "\" xmlns=\"http://www.w3.org/2000/svg\">\n" +
         body + "</svg>\n";
}

// The histogram of a program's lateness: a bar for each non-empty bucket, where its values lie,
// as high as its count; both axes logarithmic.
std::string Histogram(const std::string& id, const ProgramReport::Figures& f) {
  // Each bucket holds the values from the one after the previous bucket's upper bound to its
  // own (StatsLayout.h): below 2048 us a single value.
  const auto low = [](std::uint64_t upper) -> std::uint64_t {
    const std::uint32_t i = StatsLayout::Bucket(upper);
    return i == 0 ? 0 : StatsLayout::UpperBound(i - 1) + 1;
  };
  std::uint64_t most = 0;
  for (const auto& [upper, count] : f.histogram) most = std::max(most, count);
  const LogAxis x(static_cast<double>(low(f.histogram.front().first)),
                  static_cast<double>(f.histogram.back().first) + 1, plotL, plotR);
  const LogAxis y(0, static_cast<double>(most), plotB, plotT);
  std::vector<std::pair<double, std::string>> xTicks;
  for (const double t : x.Ticks()) xTicks.emplace_back(x.At(t), Grouped(std::llround(t)));
  std::string o = Frame(xTicks, y, "lateness, us (logarithmic)", "wake-ups (logarithmic)");
  for (const auto& [upper, count] : f.histogram) {
    const std::uint64_t lo = low(upper);
    // From its first value, as wide as its values reach, but at least 1 and at most 4 units:
    // on a logarithmic axis the single values below 10 us would make broad blocks.
    const double x0 = x.At(static_cast<double>(lo)),
                 x1 = std::clamp(x.At(static_cast<double>(upper) + 1), x0 + 1, x0 + 4),
                 y0 = y.At(static_cast<double>(count));
    const std::string values = lo == upper ? Micros(upper) : Count(lo) + " to " + Micros(upper);
    o += "<rect class=\"bar\" x=\"" + N(x0) + "\" y=\"" + N(y0) + "\" width=\"" + N(x1 - x0) +
         "\" height=\"" + N(plotB - y0) + "\"><title>" + values + ": " + Count(count) +
         "</title></rect>\n";
  }
  return Svg(id, "histogram of the lateness", o);
}

// A step of the time axis that gives at most 8 ticks over seconds s.
std::uint64_t TimeStep(std::uint64_t s) {
  static const std::uint64_t steps[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                        600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  for (const std::uint64_t st : steps)
    if (s / st <= 8) return st;
  return s / 8 + 1;
}

// The worst lateness of each second of a program's run as a line, a point a second (or the
// worst of each group of seconds of a long run), stalls marked, and the end of its run: a line
// at its last second, labelled with why it ended.
std::string Seconds(const std::string& id, const ProgramReport::Figures& f,
                    const std::string& end) {
  const std::vector<std::uint32_t>& w = f.worstPerSecond;
  const std::uint64_t n = w.size(), group = (n + mostPoints - 1) / mostPoints;
  std::vector<std::uint32_t> points;
  for (std::uint64_t at = 0; at < n; at += group)
    points.push_back(
        *std::max_element(w.begin() + static_cast<std::ptrdiff_t>(at),
                          w.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + group))));
  const std::uint32_t least = *std::min_element(w.begin(), w.end()),
                      most = *std::max_element(w.begin(), w.end());
  const LogAxis y(least, std::max<double>(most, stallUs), plotB, plotT);
  const auto x = [&](double s) { return plotL + (plotR - plotL) * s / static_cast<double>(n); };
  std::vector<std::pair<double, std::string>> xTicks;
  const std::uint64_t step = TimeStep(n);
  for (std::uint64_t t = 0; t <= n; t += step)
    xTicks.emplace_back(x(static_cast<double>(t)), Clock(static_cast<std::int64_t>(t) * 1000));
  std::string o =
      Frame(xTicks, y,
            group == 1 ? "time into the run, a point a second"
                       : "time into the run, each point the worst of " + Count(group) + " seconds",
            "worst lateness, us (logarithmic)");
  o += HLine(plotL, plotR, y.At(stallUs), "limit");
  o += Label(plotL + 4, y.At(stallUs) - 4, "limit", "start",
             "a stall: " + Micros(stallUs) + " or more, a whole period");
  std::string line, stalls;
  for (size_t k = 0; k < points.size(); ++k) {
    const std::uint64_t from = k * group, to = std::min(n, from + group);
    const double px = x(static_cast<double>(from + to) / 2), py = y.At(points[k]);
    if (!line.empty()) line += ' ';
    line += N(px) + "," + N(py);
    if (points[k] >= stallUs)
      stalls += "<circle class=\"stall\" cx=\"" + N(px) + "\" cy=\"" + N(py) +
                "\" r=\"3.5\"><title>" + Clock(static_cast<std::int64_t>(from) * 1000) + ": " +
                Micros(points[k]) + "</title></circle>\n";
  }
  o += "<polyline class=\"worst\" points=\"" + line + "\"/>\n" + stalls;
  o += "<g class=\"stop\">" + VLine(x(static_cast<double>(n)), plotT, plotB, "stop") +
       Label(x(static_cast<double>(n)) - 4, plotT + 12, "stop", "end", end) + "</g>\n";
  return Svg(id, "worst lateness of each second", o);
}

// Why a program's run ended, in a few words, for the mark at its end.
std::string EndOf(const Report& r, const ProgramReport& d) {
  if (d.stopSent && !r.stopped.empty()) return "stopped " + r.stopped;
  if (d.exitCode) return "ended by itself, exit code " + std::to_string(*d.exitCode);
  return d.meaning;
}

// ---- The page ---------------------------------------------------------------------------------

constexpr const char* style = R"(
body { font: 15px/1.45 system-ui, sans-serif; margin: 2em auto; max-width: 62em; padding: 0 1em;
  color: #1b1b1b; background: #fff; }
h1 { font-size: 1.5em; margin-bottom: 0.3em; }
h2 { font-size: 1.2em; margin-top: 1.8em; border-bottom: 1px solid #ccc; }
h3 { font-size: 1em; margin-top: 1.2em; }
.verdict { font-size: 1.25em; font-weight: 600; padding: 0.5em 0.8em; border-radius: 4px; }
.PASS { background: #e3f4e1; border-left: 6px solid #2e7d32; }
.FAIL { background: #fbe3e1; border-left: 6px solid #c62828; }
.STOPPED { background: #eceff1; border-left: 6px solid #607d8b; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { text-align: left; padding: 0.15em 1em 0.15em 0; vertical-align: top; }
th { font-weight: 500; color: #555; white-space: nowrap; }
table.figures td { text-align: right; font-variant-numeric: tabular-nums; }
code { font: 13px/1.4 ui-monospace, monospace; overflow-wrap: anywhere; }
.word { background: #f1f1f1; border: 1px solid #ddd; border-radius: 3px; padding: 0 0.2em; }
li { margin: 0.25em 0; }
figure { margin: 1em 0; }
figcaption { color: #555; font-size: 0.9em; }
svg { width: 100%; max-width: 760px; height: auto; display: block; }
svg text { font: 11px sans-serif; fill: #333; }
svg text.title { font-size: 12px; }
svg .grid { stroke: #e4e4e4; stroke-width: 1; }
svg .axis { stroke: #333; stroke-width: 1; }
svg .bar { fill: #3b6fb6; }
svg .worst { fill: none; stroke: #3b6fb6; stroke-width: 1.2; }
svg .stall { fill: #c62828; }
svg line.limit { stroke: #c62828; stroke-dasharray: 4 3; }
svg text.limit { fill: #c62828; }
svg line.stop { stroke: #111; stroke-width: 2; }
svg text.stop { fill: #111; font-weight: 600; }
)";

std::string ProgramSection(const Report& r, const ProgramReport& d, int i) {
  std::string o =
      "<section class=\"program\" id=\"program-" + std::to_string(i) + "\">\n<h2>" + H(d.name) +
      "</h2>\n<p>" +
      H((d.exitCode ? "exit code " + std::to_string(*d.exitCode) + ", " : "") + d.meaning) +
      "</p>\n";
  if (!d.started) return o + "</section>\n";
  Pairs p;
  if (d.periods) p.emplace_back("periods", Count(*d.periods));
  if (d.ms)
    p.emplace_back("ms", Grouped(*d.ms) + (d.msFrom == "end" ? " (start marker to its end)" : ""));
  if (d.onTimePercent) p.emplace_back("on time", Fixed(*d.onTimePercent, 2) + " %");
  if (const auto& f = d.figures) {
    p.emplace_back("periods served", Count(f->served));
    p.emplace_back("missed periods", Count(f->missed));
    static const char* const names[] = {"lateness min", "lateness median", "lateness p90",
                                        "lateness p99", "lateness p99.9",  "lateness p99.99",
                                        "lateness max"};
    if (f->lateness)
      for (size_t k = 0; k < f->lateness->size(); ++k)
        p.emplace_back(names[k], Micros((*f->lateness)[k]));
    if (f->blocks) {
      static const char* const blocks[] = {"blocks read", "blocks new", "blocks repeated",
                                           "blocks skipped"};
      for (size_t k = 0; k < f->blocks->size(); ++k)
        p.emplace_back(blocks[k], Count((*f->blocks)[k]));
    }
  }
  o += LabelValues(p, "figures");
  std::string log = d.logFiles.empty() ? H(d.log) : "";
  for (size_t k = 0; k < d.logFiles.size(); ++k) {
    if (k > 0) log += ", then ";
    log += H(d.logFiles[k]);
    if (k == 0 && d.logFirstLine)
      log += " (this run from line " + std::to_string(*d.logFirstLine) + ")";
  }
  o += "<p>Log: <code>" + log + "</code></p>\n";
  const auto& f = d.figures;
  if (!f) return o + "<p>No figures of its own (the notes say why).</p>\n</section>\n";
  const std::string id = std::to_string(i);
  if (!f->histogram.empty())
    o += "<figure>\n<h3>Lateness of each wake-up</h3>\n" + Histogram("histogram-" + id, *f) +
         "<figcaption>How many wake-ups came how late: a bar for each bucket counted (" +
         Count(f->histogram.size()) +
         "), below 2,048 us one a microsecond, above within 1/1024 of the value.</figcaption>\n"
         "</figure>\n";
  if (!f->worstPerSecond.empty()) {
    std::uint64_t stalled = 0;
    for (const std::uint32_t w : f->worstPerSecond) stalled += w >= stallUs;
    o += "<figure>\n<h3>Worst lateness of each second</h3>\n" +
         Seconds("seconds-" + id, *f, H(EndOf(r, d))) + "<figcaption>" +
         Count(f->worstPerSecond.size()) + " seconds; " + Count(stalled) +
         (stalled == 1 ? " second" : " seconds") + " with a stall (red: a worst lateness of " +
         Micros(stallUs) +
         " or more, a whole period missed). The run ends at the black line: " + H(EndOf(r, d)) +
         ".</figcaption>\n</figure>\n";
  }
  return o + "</section>\n";
}

}  // namespace

std::string Page(const Report& r) {
  std::string o =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Tovrel run: " +
      H(r.verdict) + "</title>\n<style>" + style + "</style>\n</head>\n<body>\n" +
      "<h1>Tovrel run report</h1>\n<p class=\"verdict " + H(r.verdict) + "\" id=\"verdict\">" +
      H(r.verdict + ": " + r.reason) + "</p>\n";
  if (!r.line.empty()) o += "<p>Why: <code>" + H(r.line) + "</code></p>\n";

  Pairs run = {{"started", H(Utc(r.startUtcMs, ' ')) + " UTC"},
               {"ended", H(Utc(r.endUtcMs, ' ')) + " UTC"}};
  std::optional<std::uint32_t> setting = r.programs[0].runMsSetting;
  if (!setting) setting = r.programs[1].runMsSetting;
  std::string length = Clock(r.endUtcMs - r.startUtcMs);
  if (setting) {
    length += " (the programs' run time: " + Clock(*setting);
    if (r.durationOptionMs) length += ", a copy built for --duration";
    length += ")";
  }
  run.emplace_back("run time", length);
  run.emplace_back("stopped",
                   H(r.stopped.empty() ? "no: the programs ended by themselves" : r.stopped));
  run.emplace_back("longest stall", r.longestStallMs < 0 ? "not known"
                                                         : Grouped(r.longestStallMs) + " ms (" +
                                                               H(r.longestStall) + ")");
  if (r.minOnTimePercent)
    run.emplace_back("minimum", Short(*r.minOnTimePercent, 3) + " % on time (--min-on-time)");
  if (r.maxLatenessUs)
    run.emplace_back("maximum", Micros(*r.maxLatenessUs) + " lateness (--max-lateness)");
  if (r.forMs) run.emplace_back("for", Clock(*r.forMs) + " (--for)");
  if (!r.priority.empty()) run.emplace_back("priority", H(r.priority));
  o += "<section id=\"run\">\n<h2>Run</h2>\n" + LabelValues(run, "run") + "</section>\n";

  if (!r.faults.empty()) {
    o += "<section id=\"faults\">\n<h2>Faults</h2>\n<ul>\n";
    for (const Fault& f : r.faults)
      o += "<li>" + H(f.kind) + ": <code>" + H(f.line) + "</code></li>\n";
    o += "</ul>\n</section>\n";
  }
  if (!r.notes.empty()) {
    o += "<section id=\"notes\">\n<h2>Notes</h2>\n<ul>\n";
    for (const std::string& n : r.notes) o += "<li>" + H(n) + "</li>\n";
    o += "</ul>\n</section>\n";
  }
  for (int i = 0; i < 2; ++i) o += ProgramSection(r, r.programs[i], i);
  Pairs machine;
  for (const auto& [label, text] : MachineParts(r.machine)) machine.emplace_back(label, H(text));
  o += "<section id=\"machine\">\n<h2>Machine</h2>\n" + LabelValues(machine, "machine") +
       "</section>\n";

  std::string words;
  for (const std::string& w : r.commandLine) {
    if (!words.empty()) words += ' ';
    words += "<span class=\"word\">" + H(w) + "</span>";
  }
  o += "<section id=\"command-line\">\n<h2>Command line</h2>\n<p><code>" + words +
       "</code></p>\n</section>\n";
  return o + "</body>\n</html>\n";
}

}  // namespace Judge
