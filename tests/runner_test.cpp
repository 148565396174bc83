// scripts/run as its users run it, in a terminal (tmux) and with its output in a file, against
// the programs of this build (--bin: no packages, no build): the live status, the stop of the
// other program, the verdict, the exit code and the report in tovrel-run.json.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "logs.h"
#include "steps.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string runScript = TOVREL_RUN_SCRIPT;
const std::string hourBin = fs::path(TOVREL_RCV).parent_path().string();
const std::string shortBin = fs::path(TOVREL_RCV_SHORT).parent_path().string();

// How long a run of the runner is given, Python's start included: on a loaded machine Python
// alone can take seconds to start.
constexpr auto runLimit = 90s;

std::string Work() {
  return (fs::current_path() / "work").string();
}

// The value of a Python expression over the report d, parsed by Python's json module.
std::string Report(const std::string& expr) {
  Child::Proc p = Child::Exec("/usr/bin/env", {"python3", "-c",
                                               "import json, sys\n"
                                               "d = json.load(open(sys.argv[1]))\n"
                                               "print(" +
                                                   expr + ")",
                                               Work() + "/tovrel-run.json"});
  EXPECT_TRUE(p.Wait(60s));
  EXPECT_EQ(p.Code(), 0) << p.Err();
  std::string s = p.Out();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool WaitUntil(const auto& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A terminal: a tmux server of the test's own, one window of 200 x 50 characters.
class Terminal {
 public:
  // The window stays after the command has ended, so that its last screen can be read.
  explicit Terminal(const std::string& command) {
    Tmux({"-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "50",
          command + "; exec sleep 600"});
  }
  ~Terminal() { Tmux({"kill-server"}); }  // a runner still running gets SIGHUP and stops
  std::string Screen() { return Tmux({"capture-pane", "-p"}); }
  void Keys(const std::string& k) { Tmux({"send-keys", k}); }

  // The status lines on the screen.
  std::vector<std::string> StatusLines() {
    std::vector<std::string> v;
    const std::string s = Screen();
    for (size_t i = 0; i < s.size();) {
      size_t j = s.find('\n', i);
      if (j == std::string::npos) j = s.size();
      const std::string l = s.substr(i, j - i);
      if (l.rfind("Tovrel ", 0) == 0 && l.find(" | ") != std::string::npos) v.push_back(l);
      i = j + 1;
    }
    return v;
  }

 private:
  std::string Tmux(Child::Args args) {
    args.insert(args.begin(), {"-S", (fs::current_path() / "tmux.sock").string()});
    Child::Proc p = Child::Exec(TOVREL_TMUX, args);
    EXPECT_TRUE(p.Wait());
    EXPECT_EQ(p.Code(), 0) << p.Err();
    return p.Out();
  }
};

// Writes a block that is not uniform (byte 5 differs) into the object file of Main, over and
// over, until the receiver reports it: the sender rewrites the block every millisecond.
void TearABlock(const std::string& rcvLog) {
  const std::string main = std::string(getenv("XDG_RUNTIME_DIR")) + "/Tovrel_Main_Buffer";
  const int fd = open(main.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << main;
  unsigned char b[128];
  std::fill(b, b + 128, 0x11);
  b[5] = 0x22;
  const bool seen = WaitUntil(
      [&] {
        for (int i = 0; i < 1000; ++i) EXPECT_EQ(pwrite(fd, b, sizeof b, 0), 128);
        return Logs::Has(Logs::LastRun(rcvLog), " E Check: ");
      },
      30s);
  close(fd);
  ASSERT_TRUE(seen);
}

TEST(Runner, InATerminalTheStatusChangesInPlaceAndCtrlCGivesPass) {
  const std::string rc = (fs::current_path() / "rc").string();
  Terminal t(runScript + " --bin " + hourBin + " " + Work() + "; echo $? > " + rc);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string s = t.Screen();
        return s.find("TovrelSnd runs") != s.npos && s.find(", moving") != s.npos;
      },
      runLimit))
      << t.Screen();
  const std::vector<std::string> first = t.StatusLines();
  ASSERT_EQ(first.size(), 1u) << t.Screen();
  EXPECT_NE(first[0].find("of 1:00:00"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find("torn blocks: none"), std::string::npos) << first[0];
  // One line, rewritten in place: elapsed and remaining time and the byte of Main change.
  std::vector<std::string> later;
  EXPECT_TRUE(WaitUntil(
      [&] {
        later = t.StatusLines();
        return later.size() == 1 && later != first;
      },
      30s))
      << t.Screen();

  t.Keys("C-c");
  ASSERT_TRUE(WaitUntil([&] { return !Child::ReadFile(rc).empty(); }, 30s)) << t.Screen();
  EXPECT_EQ(Child::ReadFile(rc), "0\n") << t.Screen();
  EXPECT_NE(t.Screen().find("Verdict:   PASS: stopped by the user (Ctrl+C)"), std::string::npos)
      << t.Screen();
  EXPECT_EQ(Report("d['verdict'], d['exit_code'], d['line'], d['faults']"), "PASS 0 None []");
  EXPECT_EQ(Report("d['stopped'].startswith('by the user (Ctrl+C)')"), "True");
  EXPECT_EQ(Report("[(p['name'], p['exit_code'], p['stopped_by_ctrl_c'], p['periods'] > 0) "
                   "for p in d['programs']]"),
            "[('TovrelRcv', 255, True, True), ('TovrelSnd', 255, True, True)]");
}

TEST(Runner, ABlockMadeNonUniformUnderTheReceiverFailsWithTheCheckLineAndStopsTheSender) {
  Child::Proc r = Child::Exec(runScript, {"--bin", hourBin, Work()});
  ASSERT_TRUE(Logs::Attached(Work() + "/TovrelRcv.log")) << r.Out() << r.Err();
  ASSERT_TRUE(Logs::Attached(Work() + "/TovrelSnd.log")) << r.Out() << r.Err();
  TearABlock(Work() + "/TovrelRcv.log");
  ASSERT_TRUE(r.Wait(runLimit)) << r.Out();
  EXPECT_EQ(r.Code(), 1) << r.Out() << r.Err();
  // Not a terminal: plain status lines, and the report names the Check line.
  EXPECT_NE(r.Out().find("\nTovrel 0:00:"), std::string::npos) << r.Out();
  EXPECT_NE(r.Out().find("Why:       "), std::string::npos) << r.Out();
  EXPECT_EQ(Report("d['verdict'], d['exit_code'], d['reason']"), "FAIL 1 a torn block");
  EXPECT_EQ(Report("'TovrelRc E Check: 5 128  11 11 11 11 11 22 11' in d['line']"), "True");
  EXPECT_EQ(Report("d['stopped'].startswith('by the runner') and 'TovrelRcv had ended' in "
                   "d['stopped']"),
            "True");
  EXPECT_EQ(Report("[(p['name'], p['exit_code'], p['stopped_by_ctrl_c']) for p in d['programs']]"),
            "[('TovrelRcv', 255, False), ('TovrelSnd', 255, True)]");
  EXPECT_TRUE(Logs::Has(Logs::LastRun(Work() + "/TovrelSnd.log"), "Mot      M DoneModule: "));
}

TEST(Runner, AFullRunPassesWithItsFiguresAndEarlierRunsInTheFolderDoNotCount) {
  fs::create_directory(Work());
  {
    // An earlier run that found a torn block, in the same folder.
    std::ofstream f(Work() + "/TovrelRcv.log", std::ios::binary);
    f << "20200101 000000.000 00000000 00000000 M ========================================\r\n"
         "20200101 000000.005 00000005 TovrelRc E Check: 1 128  01 00\r\n";
  }
  Child::Proc r = Child::Exec(runScript, {"--bin", shortBin, Work()});
  ASSERT_TRUE(r.Wait(runLimit)) << r.Out();
  EXPECT_EQ(r.Code(), 0) << r.Out() << r.Err();
  EXPECT_EQ(Report("d['verdict'], d['reason'], d['stopped']"),
            "PASS both ran their full time; no torn block, no fault None");
  // Each program's time is its whole run: at least the run time, and within the time that the
  // run was given (start-up and shutdown take longer on a loaded machine).
  const std::string ms = std::to_string(TOVREL_SHORT_RUN_MS);
  const std::string limitMs =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(runLimit).count());
  EXPECT_EQ(Report("[(p['exit_code'], p['run_ms_setting'], " + ms + " <= p['ms'] < " + limitMs +
                   ", 0 < p['periods'] <= p['ms'] + 1, "
                   "p['on_time_percent'] == round(100 * p['periods'] / p['ms'], 2)) "
                   "for p in d['programs']]"),
            "[(255, " + ms + ", True, True, True), (255, " + ms + ", True, True, True)]");
  EXPECT_EQ(Report("[p['log_first_line'] for p in d['programs']]"), "[3, 1]");
  EXPECT_NE(r.Out().find(" periods in "), std::string::npos) << r.Out();
}

TEST(Runner, ARefusedSenderFailsWithItsLineAndTheReceiverIsStoppedAtOnce) {
  // A sender already on Main leaves no room for the runner's.
  const std::string other = (fs::current_path() / "other").string();
  fs::create_directory(other);
  Child::Proc first = Child::Exec(TOVREL_SND, {}, {.cwd = other, .env = {}});
  ASSERT_TRUE(Logs::Attached(other + "/TovrelSnd.log"));
  Child::Proc r = Child::Exec(runScript, {"--bin", hourBin, Work()});
  ASSERT_TRUE(r.Wait(runLimit)) << r.Out();
  first.Signal(SIGINT);
  first.Wait();
  EXPECT_EQ(r.Code(), 2) << r.Out() << r.Err();
  EXPECT_EQ(Report("d['verdict'], d['exit_code'], d['reason']"), "FAIL 2 a refused participant");
  EXPECT_EQ(Report("d['line'].endswith('IncCnt: Too many writers for buffer \"Main\".')"), "True");
  EXPECT_EQ(Report("d['programs'][0]['stopped_by_ctrl_c'], d['programs'][0]['exit_code']"),
            "True 255");
}

// A process that dies owning the mutex of Main, with no stop from anybody: the program that
// meets the abandoned mutex halts, and that is a fault.
TEST(Runner, AnAbandonedMutexWithoutAStopFails) {
  Child::Proc r = Child::Exec(runScript, {"--bin", hourBin, Work()});
  ASSERT_TRUE(Logs::Attached(Work() + "/TovrelRcv.log")) << r.Out() << r.Err();
  ASSERT_TRUE(Logs::Attached(Work() + "/TovrelSnd.log")) << r.Out() << r.Err();
  Child::Proc owner = Steps::Run({"mtx", "Local\\Tovrel_Main_Mutex", "wait", "kill"});
  ASSERT_TRUE(owner.Wait());
  EXPECT_EQ(owner.Signalled(), SIGKILL) << owner.Out();
  ASSERT_TRUE(r.Wait(runLimit)) << r.Out();
  EXPECT_EQ(r.Code(), 2) << r.Out() << r.Err();
  EXPECT_EQ(Report("d['verdict'], d['exit_code'], d['reason'], d['notes']"),
            "FAIL 2 an abandoned mutex []");
  EXPECT_EQ(Report("d['line'].endswith('Tovrel   F Enter: WaitForSingleObject returned 128')"),
            "True");
}

}  // namespace
