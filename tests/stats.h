// A program's statistics object (StatsLayout.h) as a reader in another process reads it: a whole
// copy through Os::ReadMapping, its figures by name, and what a stall of the program must show in
// them. For the tests and for the step runner's "stats" step (steps.h), which reads it so under
// Wine; nothing here needs the test framework.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "StatsLayout.h"
#include "os/os.h"

namespace StatsRead {

using StatsLayout::TStats;
using Figures = std::map<std::string, std::uint64_t>;

// A whole copy of the object of that name, read between two readings of its seq (StatsLayout.h);
// null when no live process holds it (why: "error <last error>"), or when no copy within a few
// seconds was whole (a program stopped in the middle of a change; why: "no whole copy").
inline std::unique_ptr<TStats> Read(const std::string& name, std::string& why) {
  auto s = std::make_unique<TStats>();
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t before = 1, after = 1;
    if (!Os::ReadMapping(name.c_str(), StatsLayout::seqAt, &before, sizeof before) ||
        !Os::ReadMapping(name.c_str(), 0, s.get(), sizeof(TStats)) ||
        !Os::ReadMapping(name.c_str(), StatsLayout::seqAt, &after, sizeof after)) {
      why = "error " + std::to_string(Os::GetLastError());
      return nullptr;
    }
    if (StatsLayout::Settled(before, after)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  why = "no whole copy";
  return nullptr;
}

// The figures of a copy, by their names in TStats; besides them "woken", the wake-ups that the
// histogram counts, "median" and "p99" of their lateness, and "worstAtMax", the worst entry of
// the second in which the largest lateness was due.
inline Figures Of(const TStats& s) {
  Figures f = {
      {"magic", s.magic},
      {"version", s.version},
      {"size", s.size},
      {"pid", s.pid},
      {"periodUs", s.periodUs},
      {"frequency", s.frequency},
      {"start", s.start},
      {"last", s.last},
      {"served", s.served},
      {"missed", s.missed},
      {"maxLate", s.maxLate},
      {"maxLateAt", s.maxLateAt},
      {"seconds", s.seconds},
      {"blocksRead", s.blocksRead},
      {"blocksNew", s.blocksNew},
      {"blocksRepeated", s.blocksRepeated},
      {"blocksSkipped", s.blocksSkipped},
      {"median", StatsLayout::Percentile(s.hist, 1, 2)},
      {"p99", StatsLayout::Percentile(s.hist, 99, 100)},
  };
  std::uint64_t woken = 0;
  for (std::uint64_t n : s.hist) woken += n;
  f["woken"] = woken;
  const std::uint64_t t = s.periodUs != 0 ? s.maxLateAt * s.periodUs / 1000000 : 0;
  f["worstAtMax"] = t < StatsLayout::secondsKept ? s.worst[t] : 0;
  return f;
}

// The figures in one line, "name=value ...", and back.
inline std::string Line(const Figures& f) {
  std::string l;
  for (const auto& [k, v] : f) l += (l.empty() ? "" : " ") + k + "=" + std::to_string(v);
  return l;
}
inline Figures Parse(const std::string& line) {
  Figures f;
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) f[w.substr(0, eq)] = std::stoull(w.substr(eq + 1));
  }
  return f;
}

// The figures that read() gives once they show a stall of stallMs milliseconds, the first reading
// after the program went on (a wake-up that late), or the last reading when none does within limit.
template <class ReadFigures>
Figures AfterStall(ReadFigures read, std::uint64_t stallMs, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Figures f = read();
    if (f["maxLate"] >= (stallMs - 100) * 1000 || std::chrono::steady_clock::now() > end) return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What is wrong, one line each, with the figures of a program that stood still for about
// stallMs milliseconds while it ran (empty when nothing): the object is of this layout; the
// wake-ups and the missed periods make up the periods served; one lateness covers the stall, and
// the worst of its second shows it; the missed periods cover most of the stall; the blocks read,
// if any, are each new or repeated.
inline std::string StallProblems(Figures f, std::uint64_t stallMs) {
  std::ostringstream w;
  auto Expect = [&](bool ok, const std::string& what) {
    if (!ok) w << what << " (" << Line(f) << ")\n";
  };
  Expect(f["magic"] == StatsLayout::magic && f["version"] == StatsLayout::version &&
             f["size"] == sizeof(TStats),
         "not an object of this layout");
  Expect(f["frequency"] > 0 && f["periodUs"] == 1000 && f["start"] > 0,
         "no clock, period or start");
  Expect(f["woken"] + f["missed"] == f["served"],
         "the wake-ups and the missed periods do not add up to the periods served");
  // The stall and the time around it: a loaded machine adds to it, never takes from it.
  Expect(f["maxLate"] >= (stallMs - 100) * 1000,
         "the largest lateness is shorter than the stall of " + std::to_string(stallMs) + " ms");
  Expect(f["missed"] >= stallMs - stallMs / 8,
         "fewer missed periods than the stall's " + std::to_string(stallMs) + " ms");
  Expect(f["served"] >= stallMs, "fewer periods served than the stall's milliseconds");
  Expect(f["worstAtMax"] == std::min<std::uint64_t>(f["maxLate"], UINT32_MAX),
         "the worst of the second of the largest lateness is not the largest lateness");
  Expect(f["seconds"] >= stallMs / 1000 + 1, "fewer seconds of the run than the stall's");
  Expect(f["blocksRead"] == f["blocksNew"] + f["blocksRepeated"],
         "the blocks read are not each new or repeated");
  return w.str();
}

}  // namespace StatsRead
