// Junit: the report as JUnit XML (Junit.h). In this order: the text of the document, the cases
// of the checks, the document.
#include "Junit.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "os/printable.h"

namespace Junit {
namespace {

// ---- The text of the document -----------------------------------------------------------------

// s as the text of an element or an attribute's value.
std::string X(std::string_view s) {
  return Judge::Markup(s);
}

// Milliseconds as seconds with 3 decimals.
std::string Seconds(std::int64_t ms) {
  ms = ms < 0 ? 0 : ms;
  const std::string frac = std::to_string(ms % 1000);
  return std::to_string(ms / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

// A percentage with 2 decimals, whatever the locale.
std::string Percent(double v) {
  char b[32];
  const auto [end, ec] = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, 2);
  return ec == std::errc() ? std::string(b, end) : "?";
}

std::string Us(std::uint64_t v) {
  return std::to_string(v) + " us";
}

// ---- The cases of the checks ------------------------------------------------------------------

struct Case {
  std::string name, classname;
  std::vector<const Judge::Fault*> failures;
  std::string skipped;  // why it was not checked; "" when it was
  std::string out;      // what was measured
};

// The faults of check c found in program i's rules (any program's when i is negative).
std::vector<const Judge::Fault*> FaultsOf(const Judge::Report& r, Judge::Check c, int i) {
  std::vector<const Judge::Fault*> v;
  for (const Judge::Fault& f : r.faults)
    if (f.check == c && (i < 0 || f.program == i)) v.push_back(&f);
  return v;
}

// A program's log had no lines of this run: its periods were not judged.
std::string NotChecked(const Judge::ProgramReport& d) {
  if (d.ms) return "";
  return d.name + (d.started ? ": no log lines of this run" : ": not started") + "; not checked";
}

std::vector<Case> Cases(const Judge::Report& r) {
  using Judge::Check;
  std::vector<Case> cases;
  const Judge::ProgramReport& rcv = r.programs[0];
  cases.push_back({"intact blocks", "Tovrel", FaultsOf(r, Check::blocks, -1), NotChecked(rcv),
                   "no torn block in the receiver's log"});
  for (int i = 0; i < 2; ++i) {
    const Judge::ProgramReport& d = r.programs[i];
    const std::string cls = "Tovrel." + d.name;
    std::string ran = d.exitCode ? "exit code " + std::to_string(*d.exitCode) + ", " : "";
    ran += d.meaning;
    if (d.ms) ran += "; ran " + std::to_string(*d.ms) + " ms";
    cases.push_back({d.name + " ran", cls, FaultsOf(r, Check::ran, i), "", ran});

    std::string onTime = d.onTimePercent ? Percent(*d.onTimePercent) + " % on time"
                                         : std::string("no period count in its log");
    if (r.minOnTimePercent) onTime += "; minimum " + Percent(*r.minOnTimePercent) + " %";
    cases.push_back(
        {d.name + " on time", cls, FaultsOf(r, Check::onTime, i), NotChecked(d), onTime});

    std::string late = "no figures of its own";
    if (d.figures && d.figures->lateness) {
      const auto& l = *d.figures->lateness;
      late = "max " + Us(l[6]) + ", median " + Us(l[1]) + ", p99 " + Us(l[3]) +
             "; missed periods: " + std::to_string(d.figures->missed);
    } else if (d.figures) {
      late = "no wake-up counted";
    }
    if (r.maxLatenessUs) late += "; maximum " + Us(*r.maxLatenessUs);
    cases.push_back(
        {d.name + " lateness", cls, FaultsOf(r, Check::lateness, i), NotChecked(d), late});
  }
  for (Case& c : cases) {
    if (r.verdict == "STOPPED") c.skipped = r.reason;
    if (!c.failures.empty()) c.skipped.clear();
  }
  return cases;
}

}  // namespace

// ---- The document -----------------------------------------------------------------------------

std::string Xml(const Judge::Report& r) {
  const std::vector<Case> cases = Cases(r);
  size_t failures = 0, skipped = 0;
  for (const Case& c : cases) {
    failures += !c.failures.empty();
    skipped += c.failures.empty() && !c.skipped.empty();
  }
  std::string o = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  o += "  <testsuite name=\"Tovrel\" tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
       std::to_string(failures) + "\" errors=\"0\" skipped=\"" + std::to_string(skipped) +
       "\" time=\"" + Seconds(r.endUtcMs - r.startUtcMs) + "\">\n";
  o += "    <properties>\n";
  const auto property = [&](const char* name, const std::string& value) {
    o += "      <property name=\"" + std::string(name) + "\" value=\"" + X(value) + "\"/>\n";
  };
  property("verdict", r.verdict);
  property("exit_code", std::to_string(r.exitCode));
  property("reason", r.reason);
  o += "    </properties>\n";
  for (const Case& c : cases) {
    o += "    <testcase classname=\"" + X(c.classname) + "\" name=\"" + X(c.name) + "\">\n";
    if (!c.failures.empty()) {
      std::string all;
      for (const Judge::Fault* f : c.failures) all += X(f->kind) + ": " + X(f->line) + "\n";
      o += "      <failure message=\"" + X(c.failures[0]->line) + "\" type=\"" +
           X(c.failures[0]->kind) + "\">" + all + "</failure>\n";
    } else if (!c.skipped.empty()) {
      o += "      <skipped message=\"" + X(c.skipped) + "\"/>\n";
    } else {
      o += "      <system-out>" + X(c.out) + "</system-out>\n";
    }
    o += "    </testcase>\n";
  }
  if (!r.notes.empty()) {
    o += "    <system-out>";
    for (const std::string& n : r.notes) o += "Note: " + X(n) + "\n";
    o += "</system-out>\n";
  }
  o += "  </testsuite>\n</testsuites>\n";
  return o;
}

}  // namespace Junit
