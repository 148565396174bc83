// What the runner reads of the machine from Linux's files (Os::Posix::ParseCpuLine,
// StealBetween, ParseCmdline, ParseCpuInfo): texts as the kernel writes them, and texts that are
// cut short or garbled, which tell nothing rather than something wrong.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "os/posix_internal.h"

namespace {

using namespace Os::Posix;

// The first line of /proc/stat: the steal time is its eighth number, the total the sum of the
// first eight (guest time is in user time already). A line without steal time (fewer than eight
// numbers), another line first, a number that is not one, or a sum past 64 bits: nothing.
TEST(Machine, TheProcessorsTimeFromProcStat) {
  const struct {
    const char* text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> ticks;  // steal, total
  } cases[] = {
      {"cpu  1569968 9730 505831 2555699 9373 0 2779 83335 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n",
       {{83335, 4736715}}},
      {"cpu  10 0 0 90 0 0 0 0", {{0, 100}}},
      {"cpu  10 0 0 80 0 0 0 10 5 5\n", {{10, 100}}},
      {"cpu  10 0 0 80 0 0 0\n", std::nullopt},
      {"cpu0 10 0 0 80 0 0 0 10 0 0\n", std::nullopt},
      {"intr 10 0 0 80 0 0 0 10 0 0\n", std::nullopt},
      {"cpu  10 0 0 80 0 0 x 10 0 0\n", std::nullopt},
      {"cpu  10 0 0 80 0 0 -1 10 0 0\n", std::nullopt},
      {"cpu  18446744073709551615 1 0 0 0 0 0 0\n", std::nullopt},
      {"cpu  99999999999999999999 0 0 0 0 0 0 0\n", std::nullopt},
      {"", std::nullopt},
      {"cpu ", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<CpuTicks> t = ParseCpuLine(c.text);
    EXPECT_EQ(t.has_value(), c.ticks.has_value()) << "\"" << c.text << "\"";
    if (t && c.ticks) {
      EXPECT_EQ(std::pair(t->steal, t->total), *c.ticks) << "steal, total of \"" << c.text << "\"";
    }
  }
}

// Over the run: the steal ticks against all ticks, and as processor-seconds at hz ticks a second;
// nothing when no time was counted or a count went back.
TEST(Machine, TheStealTimeOverTheRun) {
  const struct {
    CpuTicks from, to;
    long hz;
    std::optional<std::pair<double, double>> steal;  // percent, seconds
  } cases[] = {
      {{100, 1000}, {133, 2000}, 100, {{3.3, 0.33}}},
      {{0, 0}, {2, 3000}, 100, {{0.1, 0.02}}},
      {{0, 0}, {0, 3000}, 100, {{0.0, 0.0}}},
      {{50, 1000}, {1050, 2000}, 250, {{100.0, 4.0}}},
      {{0, 1000}, {0, 1000}, 100, std::nullopt},
      {{10, 1000}, {5, 2000}, 100, std::nullopt},
      {{0, 2000}, {0, 1000}, 100, std::nullopt},
      {{0, 1000}, {2000, 2000}, 100, std::nullopt},
      {{0, 1000}, {10, 2000}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = StealBetween(c.from, c.to, c.hz);
    const std::string what = "steal " + std::to_string(c.from.steal) + " of " +
                             std::to_string(c.from.total) + " to " + std::to_string(c.to.steal) +
                             " of " + std::to_string(c.to.total) + " at " + std::to_string(c.hz);
    ASSERT_EQ(s.has_value(), c.steal.has_value()) << what;
    if (s) {
      EXPECT_DOUBLE_EQ(s->first, c.steal->first) << what;
      EXPECT_DOUBLE_EQ(s->second, c.steal->second) << what;
    }
  }
}

// The kernel command line: only the settings that bear on lateness, as given (the last of a key
// given twice, "" for a key without a value, without the quotes of a value with blanks); words
// that only begin like a key, and init's words after "--", are not the kernel's settings.
TEST(Machine, TheKernelCommandLinesSettings) {
  static_assert(Proc::Machine::cmdlineKeys.size() == 6);
  using V = CmdlineValues;
  const std::optional<std::string> none;
  const struct {
    const char* text;
    V values;  // isolcpus, nohz_full, idle, rcu_nocbs, intel_idle.max_cstate, processor.max_cstate
  } cases[] = {
      {"BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet\n", {}},
      {"isolcpus=2,3 nohz_full=2-3 idle=poll rcu_nocbs=2-3 intel_idle.max_cstate=0 "
       "processor.max_cstate=1\n",
       {"2,3", "2-3", "poll", "2-3", "0", "1"}},
      {"isolcpus=1 quiet isolcpus=managed_irq,domain,2-3", {"managed_irq,domain,2-3"}},
      {"\tnohz_full   idle=halt\n", {none, "", "halt"}},
      {"isolcpus=\"nohz,domain 2\" x", {"nohz,domain 2"}},
      {"xisolcpus=1 isolcpus_x=2 rcu_nocbs= -- isolcpus=3 idle=poll", {none, none, none, ""}},
      {"isolcpus=\"unterminated idle=poll", {"unterminated idle=poll"}},
      {"", {}},
      {"=== = \"\" --", {}},
  };
  for (const auto& c : cases) {
    const V v = ParseCmdline(c.text);
    for (size_t k = 0; k < v.size(); ++k)
      EXPECT_EQ(v[k], c.values[k]) << Proc::Machine::cmdlineKeys[k] << " of \"" << c.text << "\"";
  }
}

// /proc/cpuinfo: the first model name, and whether the first flags line has the hypervisor
// flag; without a flags line (another architecture) or a model name, nothing.
TEST(Machine, TheProcessorFromCpuinfo) {
  const struct {
    const char* text;
    std::optional<std::string> model;
    std::optional<bool> hypervisor;
  } cases[] = {
      {"processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\nflags\t\t: fpu vme "
       "hypervisor lahf_lm\n\nprocessor\t: 1\nmodel name\t: Other\nflags\t\t: fpu\n",
       "AMD EPYC 7B13", true},
      {"model name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nflags\t\t: fpu hypervisor_x xhypervisor\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz", false},
      {"flags\t: hypervisor\nmodel name\t: A\n", "A", true},
      {"processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd\nCPU part\t: 0xd0c\n", std::nullopt,
       std::nullopt},
      {"model name\t:\nmodel name : B \nflags:\n", "B", false},
      {"model name\nflags hypervisor\n::::\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const CpuInfo i = ParseCpuInfo(c.text);
    EXPECT_EQ(i.model, c.model) << "\"" << c.text << "\"";
    EXPECT_EQ(i.hypervisor, c.hypervisor) << "\"" << c.text << "\"";
  }
}

}  // namespace
