// RunTovrel.cmd, the launcher that the Windows zips carry, under Wine's cmd.exe, with a Windows
// build of a short run time: the launcher and the two programs in a folder of their own, as the
// zip unpacks them, and a working folder beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "logs.h"
#include "steps.h"
#include "wine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Launcher : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    fs::create_directory("pkg");
    for (const char* exe : {"TovrelRcv.exe", "TovrelSnd.exe"})
      fs::copy_file(Exe(exe), fs::path("pkg") / exe);
    // The zip carries it with CR LF line ends, as cmd.exe reads batch files.
    const std::string text = Child::ReadFile(TOVREL_LAUNCHER);
    std::ofstream out("pkg/RunTovrel.cmd", std::ios::binary);
    for (char c : text) {
      if (c == '\n') out << '\r';
      out << c;
    }
  }

  Child::Proc Launch() { return Win("cmd", {"/c", "pkg\\RunTovrel.cmd", "work"}); }
};

// The Linux process of a Windows program of this test's Wine prefix, or -1.
pid_t WinePid(const std::string& exe) {
  const std::string prefix = "WINEPREFIX=" + std::string(getenv("WINEPREFIX"));
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string cmd = Child::ReadFile((e.path() / "cmdline").string());
    if (cmd.find("\\" + exe) == std::string::npos) continue;
    const std::string env = Child::ReadFile((e.path() / "environ").string());
    if (env.find(prefix + '\0') != std::string::npos) return std::stoi(e.path().filename());
  }
  return -1;
}

int Count(const std::string& s, const std::regex& r) {
  return static_cast<int>(std::distance(std::sregex_iterator(s.begin(), s.end(), r), {}));
}

TEST_P(Launcher, BothProgramsStartMeetAndAFullRunPasses) {
  fs::create_directory("work");
  {
    // An earlier run in the same folder that found a torn block does not count.
    std::ofstream f("work/TovrelRcv.log", std::ios::binary);
    f << "20200101 000000.000 00000000 00000000 M ========================================\r\n"
         "20200101 000000.005 00000005 TovrelRc E Check: 1 128  01 00\r\n";
  }
  Child::Proc l = Launch();
  ASSERT_TRUE(l.Wait(120s)) << l.Ending();
  EXPECT_EQ(l.Code(), 0) << l.Ending();
  const std::string out = l.Out();
  EXPECT_NE(out.find("Verdict:   PASS: both ran their full time; no torn block, no fault"),
            std::string::npos)
      << out;
  EXPECT_EQ(Count(out, std::regex(R"(TovrelRcv: exit code 255, halted)")), 1) << out;
  EXPECT_EQ(Count(out, std::regex(R"(TovrelSnd: exit code 255, halted)")), 1) << out;
  EXPECT_EQ(
      Count(out,
            std::regex(
                R"(\n +\d{1,3}(,\d{3})* periods in \d{1,3}(,\d{3})* ms, \d+\.\d\d % on time)")),
      2)
      << out;
  EXPECT_NE(out.find("TovrelRcv.log, this run from line 3"), std::string::npos) << out;
  EXPECT_NE(out.find("TovrelSnd.log, this run from line 1"), std::string::npos) << out;
  // They met: the first creates the objects (0), the other opens them (183).
  const auto r = Logs::LastRun("work/TovrelRcv.log"), s = Logs::LastRun("work/TovrelSnd.log");
  const std::string created = "CreateFileMapping succeeded, error code 0",
                    opened = "CreateFileMapping succeeded, error code 183";
  EXPECT_TRUE((Logs::Has(r, created) && !Logs::Has(r, opened) && Logs::Has(s, opened) &&
               !Logs::Has(s, created)) ||
              (Logs::Has(s, created) && !Logs::Has(s, opened) && Logs::Has(r, opened) &&
               !Logs::Has(r, created)));
}

// A block made non-uniform under the receiver: the probe writes the first two bytes of Main,
// without its mutex, a thousand times a millisecond apart, and the receiver reads one of those
// blocks before the sender's next copy makes it uniform again. (A sender held with SIGSTOP
// instead can be held at a moment that keeps the receiver from the mutex; on a loaded machine
// five such tries did not always fit into the short run.) The probe is started first and
// waits: a Windows program takes seconds to start under a loaded Wine, more than the short run
// has left once both programs have attached.
TEST_P(Launcher, ATornBlockFailsWithTheCheckLine) {
  Child::Args steps = {"hold", "ready", "shm", "Local\\Tovrel_Main_Buffer", "512", "view", "128"};
  for (int i = 0; i < 1000; ++i)
    steps.insert(steps.end(), {"poke", "2", "2", "poke", "1", "1", "sleep", "1"});
  const std::string probeDir = (fs::current_path() / "p").string();
  fs::create_directory(probeDir);
  Child::Proc w = Win(Exe("probe/steps.exe"), steps, probeDir);
  ASSERT_TRUE(w.WaitForOut("hold ready\n", 120s)) << w.Ending();  // the first start in the prefix
  Child::Proc l = Launch();
  ASSERT_TRUE(Logs::Attached("work/TovrelRcv.log", 120s)) << l.Ending();
  ASSERT_TRUE(Logs::Attached("work/TovrelSnd.log", 120s)) << l.Ending();
  Steps::Go("ready");
  const bool torn = Child::WaitForFile("work/TovrelRcv.log", " E Check: ", 60s);
  EXPECT_TRUE(w.Wait(60s)) << w.Ending();
  EXPECT_EQ(w.Out().rfind("hold ready\nshm 183\nview\npoke\npoke\nsleep\n", 0), 0u)
      << Child::Excerpt(w.Out(), 200);
  ASSERT_TRUE(torn);
  ASSERT_TRUE(l.Wait(120s)) << l.Ending();
  EXPECT_EQ(l.Code(), 1) << l.Ending();
  const std::string out = l.Out();
  EXPECT_NE(out.find("Verdict:   FAIL: a torn block"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(
          R"(\n  Why:       \d{8} \d{6}\.\d{3} [0-9A-F]{8} TovrelRc E Check: \d+ 128  [0-9A-F]{2} )")))
      << out;
  EXPECT_NE(out.find("TovrelSnd runs on: stop it with Ctrl+C in its window"), std::string::npos)
      << out;
}

// Ctrl+C in both windows (SIGINT to each program under Wine, which hands it to the console
// handler): a stop is no fault. A program stopped in the middle of a copy abandons the mutex of
// Main, and the other may halt on it: the report then says so in a note, and still passes.
TEST_P(Launcher, CtrlCInBothWindowsPasses) {
  Child::Proc l = Launch();
  // Each program is stopped as soon as its log shows that it runs: under a loaded Wine one may
  // attach seconds after the other, and the first must not have run its time by then.
  struct Program {
    const char *exe, *log;
    bool stopped;
  } programs[] = {{"TovrelRcv.exe", "work/TovrelRcv.log", false},
                  {"TovrelSnd.exe", "work/TovrelSnd.log", false}};
  const auto end = std::chrono::steady_clock::now() + 120s;
  for (int left = 2; left > 0;) {
    ASSERT_TRUE(std::chrono::steady_clock::now() < end) << "not both attached; " << l.Ending();
    for (Program& p : programs) {
      if (p.stopped || !Logs::Attached(p.log, 20ms)) continue;
      const pid_t pid = WinePid(p.exe);
      ASSERT_GT(pid, 0) << p.exe;
      kill(pid, SIGINT);
      p.stopped = true;
      --left;
    }
  }
  ASSERT_TRUE(l.Wait(120s)) << l.Ending();
  EXPECT_EQ(l.Code(), 0) << l.Ending();
  const std::string out = l.Out();
  EXPECT_NE(out.find("Verdict:   PASS: stopped before the end of the run time; no torn block, no "
                     "fault"),
            std::string::npos)
      << out;
  const bool abandoned =
      Logs::Has(Logs::LastRun("work/TovrelRcv.log"), "WaitForSingleObject returned 128") ||
      Logs::Has(Logs::LastRun("work/TovrelSnd.log"), "WaitForSingleObject returned 128");
  EXPECT_EQ(out.find("Note:      ") != std::string::npos, abandoned) << out;
}

INSTANTIATE_TEST_SUITE_P(, Launcher,
                         testing::Values(WinBuild{"x64", TOVREL_WINDOWS_SHORT_BIN, TOVREL_X64_WINE,
                                                  TOVREL_X64_WINESERVER, TOVREL_X64_PREFIX}),
                         [](const testing::TestParamInfo<WinBuild>& i) { return i.param.name; });

}  // namespace
