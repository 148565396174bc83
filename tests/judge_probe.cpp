// The judge probe: see judge_probe.h. On Windows the program judge_probe.exe: it judges each
// directory named on its command line and writes the results one after another, each followed
// by a line "====".
#include "judge_probe.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>

#include "Judge.h"
#include "Junit.h"
#include "StatsLayout.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace JudgeProbe {
namespace {

// A machine of each platform, every fact known; a run without one has none known.
Proc::Machine MachineOf(const std::string& platform) {
  // Every field left unset here stays unknown, so a platform name other than the three below
  // returns a machine with no fact known.
  Proc::Machine m;
  if (platform == "linux") {
    m.kernel = "6.1.0-31-rt-amd64";
    m.preemptRt = true;
    // emplace engages the optional command line so that the indexed assignments below have an
    // object to write into.
    m.kernelCmdline.emplace();
    (*m.kernelCmdline)[0] = "2,3";   // isolcpus
    (*m.kernelCmdline)[2] = "poll";  // idle
    (*m.kernelCmdline)[4] = "";      // intel_idle.max_cstate, given without a value
    m.cpuModel = "AMD EPYC 7B13 64-Core Processor";
    m.cpus = 4;
    m.clocksource = "tsc";
    m.virtualised = true;
    m.hypervisorVendor = "QEMU";
    m.cpuDmaLatencyHeld = true;
    m.cpuDmaLatencyUs = 0;
    m.stealPercent = 2.5;
    m.stealSeconds = 36.04;
  } else if (platform == "linux-plain") {  // no hold, on bare metal: the kernel's defaults
    m.kernel = "6.1.0-31-amd64";
    m.preemptRt = false;
    m.cpus = 8;
    m.virtualised = false;
    // cpuDmaLatencyHeld is left unset here, which the report gives as null, while the latency in
    // effect is still known.
    m.cpuDmaLatencyUs = 2000000000;
  } else if (platform == "windows") {
    m.windowsVersion = "10.0";
    m.windowsBuild = 19045;
    // Both this range and timerResolutionNow are in units the report divides by ten: 5000 comes
    // out as 500.0 us and 10000 as 1000.0 us.
    m.timerResolutionRange = {{5000, 156250}};
    m.timerResolutionNow = 10000;
    m.priorityClass = "HIGH_PRIORITY_CLASS";
  }
  return m;
}

}  // namespace

std::string Output(const std::string& dir) {
  Judge::Run r;
  r.dir = dir;
  std::ifstream file(dir + "/run.txt");
  // The leading newline lets the later search for "\ncut\n" match a "cut" on the very first line
  // too; a missing run.txt leaves only this newline, so no fact is read.
  std::string content(1, '\n');
  content.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  std::istringstream in(content);
  std::int64_t start = 0;
  // Times are offsets from start, so "start" must come before any timed fact. A missing number
  // reads as 0, which gives start itself.
  const auto at = [&](std::istream& s) {
    std::int64_t t = 0;
    s >> t;
    return start + t;
  };
  // The programs' statistics objects, as the fixtures fill them in.
  std::shared_ptr<StatsLayout::TStats> stats[2];
  const auto figures = [&](int i) -> StatsLayout::TStats& {
    if (stats[i] == nullptr) {
      stats[i] = std::make_shared<StatsLayout::TStats>();
      r.programs[i].stats = stats[i];
    }
    return *stats[i];
  };
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    std::string key, rest;
    int i = 0;
    s >> key;
    if (key == "start") {
      s >> start;
      r.startUtcMs = start;
    } else if (key == "arg") {
      // substr(4) skips "arg " and keeps the rest of the line as one word, with its spaces, tabs
      // and quotes.
      r.commandLine.push_back(line.substr(4));
    } else if (key == "end") {
      r.endUtcMs = at(s);
    } else if (key == "duration") {
      std::uint32_t v;
      s >> v;
      r.durationOptionMs = v;
    } else if (key == "user_stop") {
      r.userStopUtcMs = at(s);
      s >> r.userStop;
    } else if (key == "ended_first") {
      r.endedFirstUtcMs = at(s);
      s >> r.endedFirst;
    } else if (key == "min_on_time") {
      s >> rest;
      r.minOnTimePercent = std::strtod(rest.c_str(), nullptr);
    } else if (key == "max_lateness") {
      std::uint64_t v;
      s >> v;
      r.maxLatenessUs = v;
    } else if (key == "for") {
      std::uint32_t v;
      s >> v;
      r.forMs = v;
    } else if (key == "for_stop") {
      r.forStopUtcMs = at(s);
    } else if (key == "still") {
      s >> r.longestStillMs;
    } else if (key == "priority") {
      // The rest of the line, spaces included, after the blanks that follow the key.
      std::getline(s >> std::ws, r.priority);
    } else if (key == "machine") {
      s >> rest;
      r.machine = MachineOf(rest);
    } else if (s >> i; i < 0 || i > 1) {
      continue;
    } else if (Judge::Program& p = r.programs[i]; key == "program") {
      s >> p.name;
      p.started = true;
      p.console = dir + "/" + p.name + ".out";
    } else if (key == "not_started") {
      p.started = false;
    } else if (key == "exit") {
      int code;
      s >> code;
      p.exitCode = code;
    } else if (key == "signal") {
      s >> p.signal;
    } else if (key == "stop_sent") {
      p.stopSent = true;
      p.stopSentUtcMs = at(s);
    } else if (key == "killed") {
      p.killed = true;
    } else if (key == "ended") {
      p.endedUtcMs = at(s);
    } else if (key == "served") {
      StatsLayout::TStats& st = figures(i);
      s >> st.served >> st.missed >> st.seconds;
    } else if (key == "late") {
      StatsLayout::TStats& st = figures(i);
      std::uint64_t us = 0, count = 0;
      s >> us >> count;
      // Counts add up, so several late lines in the same bucket accumulate, while maxLate keeps
      // the exact largest lateness rather than its bucket's bound.
      st.hist[StatsLayout::Bucket(us)] += count;
      st.maxLate = std::max(st.maxLate, us);
    } else if (key == "late_at") {
      StatsLayout::TStats& st = figures(i);
      s >> st.maxLateAt >> st.periodUs;
    } else if (key == "worst") {
      std::size_t t = 0;
      s >> t;
      s >> figures(i).worst[t];
    } else if (key == "blocks") {
      StatsLayout::TStats& st = figures(i);
      s >> st.blocksRead >> st.blocksNew >> st.blocksRepeated >> st.blocksSkipped;
    } else if (key == "no_figures") {
      std::getline(s >> std::ws, p.statsNote);
    } else if (key == "seen") {
      // The runner saw the log's lines go by while the program ran: from its last start marker.
      std::ifstream log(dir + "/" + Judge::LogName(p.name, 0), std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(log), {});
      Judge::LineSplitter lines(Judge::LineSplitter::End::crLf, bytes.size());
      lines.Add(bytes);
      std::string_view l;
      std::uint64_t at;
      while (lines.Next(l, at)) p.seen.See(l);
      if (lines.Rest(l, at)) p.seen.See(l);
    }
  }
  // "cut": a stop came before the judging read anything.
  static const std::atomic<bool> cut{true};
  // "cut" counts only as a whole line of its own, wherever it stands in run.txt.
  if (content.find("\ncut\n") != std::string::npos) r.cut = &cut;
  const Judge::Report rep = Judge::Decide(r);
  return Judge::Json(rep) + "----\n" + Judge::Text(rep, "tovrel-run.json") + "----\n" +
         Junit::Xml(rep);
}

}  // namespace JudgeProbe

#ifdef _WIN32
int main(int argc, char** argv) {
  // Without binary mode each "\n" would become CR LF, and the output could not equal the Linux
  // build's byte for byte.
  _setmode(_fileno(stdout), _O_BINARY);  // the bytes as they are, no CR added
  for (int i = 1; i < argc; ++i) {
    const std::string s = JudgeProbe::Output(argv[i]) + "====\n";
    std::fwrite(s.data(), 1, s.size(), stdout);
  }
  // A failed flush gives exit code 1, so output lost on the way out shows in the exit code.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
#endif
