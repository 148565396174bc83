// TovrelRun end to end, as users run it, against builds of the programs with a short run time:
// on Linux, and with each Windows build's TovrelRun.exe under its Wine, the programs beside it
// as the zip carries them. One table of cases, run on every side: the verdict, the exit code and
// the report in tovrel-run.json must be the same.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "JudgeContract.h"
#include "child.h"
#include "logs.h"
#include "steps.h"
#include "wine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where TovrelRun runs: natively (TovrelRun of this build, --bin the short programs), or a
// Windows build of a short run time under its Wine (its own TovrelRun.exe beside the programs).
struct Side {
  std::string name;
  std::string bin;
  std::optional<WinBuild> wine;
};

std::vector<Side> Sides() {
  std::vector<Side> v = {{"linux", fs::path(TOVREL_RCV_SHORT).parent_path().string(), {}}};
  for (const WinBuild& b : WinBuilds()) {
    std::string bin;
#ifdef TOVREL_X64_SHORT_BIN
    if (b.name == "x64") bin = TOVREL_X64_SHORT_BIN;
#endif
#ifdef TOVREL_X86_SHORT_BIN
    if (b.name == "x86") bin = TOVREL_X86_SHORT_BIN;
#endif
    if (!bin.empty()) v.push_back({b.name, bin, b});
  }
  return v;
}

// How long a run is given: a Windows program's first start in a fresh prefix takes seconds,
// more on a loaded machine.
constexpr auto runLimit = 180s;

struct Case;

class Run : public testing::TestWithParam<std::tuple<Side, const Case*>> {
 protected:
  void SetUp() override {
    if (Wine()) MakeWinePrefix(*Wine(), prefix_);
  }
  void TearDown() override {
    if (Wine()) EndWinePrefix(*Wine(), prefix_);
  }

 public:
  const Side& S() const { return std::get<0>(GetParam()); }
  const std::optional<WinBuild>& Wine() const { return S().wine; }

  // TovrelRun with args, in the test's current directory: with the short programs, or the
  // programs of an hour (for a case that acts while they run, and must not find them ended on a
  // loaded machine); through a shell whose pipe has no reader when closedOutput.
  Child::Proc Start(const Child::Args& args, bool hour, bool closedOutput = false) {
    Child::Args a = extra_;
    a.insert(a.end(), args.begin(), args.end());
    std::string exe;
    if (Wine()) {
      exe = Wine()->wine;
      a.insert(a.begin(), (hour ? Wine()->bin : S().bin) + "/TovrelRun.exe");
    } else {
      exe = TOVREL_RUN;
      if (!hour)
        a.insert(a.begin(),
                 {"--bin", S().bin, "--duration", std::to_string(TOVREL_SHORT_RUN_MS) + "ms"});
    }
    given_ = Child::Args(a.begin() + (Wine() ? 1 : 0), a.end());
    if (!closedOutput) return Child::Exec(exe, a);
    a.insert(a.begin(), {"-c", "\"$@\" | true; exit \"${PIPESTATUS[0]}\"", "sh", exe});
    return Child::Exec("/bin/bash", a);
  }

  // Standard error with the separators of Windows paths made "/".
  static std::string Err(Child::Proc& r) {
    std::string s = r.Err();
    for (char& c : s) c = c == '\\' ? '/' : c;
    return s;
  }

  // The processes of this test that run the program name (a Linux program, or a Windows
  // program under Wine): those whose command line names it and whose environment is the test's.
  static std::vector<pid_t> Pids(const std::string& name) {
    std::vector<pid_t> v;
    const std::string test = std::string("TOVREL_TEST_DIR=") + Steps::TestDir() + '\0';
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string n = e.path().filename().string();
      if (n.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = Child::ReadFile((e.path() / "cmdline").string());
      for (char& c : cmd) c = c == '\\' ? '/' : c;
      if (cmd.find("/" + name + '\0') == std::string::npos &&
          cmd.find("/" + name + ".exe" + '\0') == std::string::npos)
        continue;
      if (Child::ReadFile((e.path() / "environ").string()).find(test) != std::string::npos)
        v.push_back(std::stoi(n));
    }
    return v;
  }
  static void SignalAll(const std::string& name, int sig) {
    const std::vector<pid_t> pids = Pids(name);
    EXPECT_FALSE(pids.empty()) << "no process of " << name;
    for (pid_t p : pids) kill(p, sig);
  }

  // Waits until both programs in dir have attached to Main.
  static void Attached(Child::Proc& r, const std::string& dir = "work") {
    ASSERT_TRUE(Logs::Attached(dir + "/TovrelRcv.log", runLimit)) << r.Ending();
    ASSERT_TRUE(Logs::Attached(dir + "/TovrelSnd.log", runLimit)) << r.Ending();
  }

  // A block made non-uniform under the receiver: the probe writes the first two bytes of Main,
  // without its mutex, a thousand times a millisecond apart, and the receiver reads one of those
  // blocks before the sender's next copy makes it uniform again. The probe is started before
  // the runner and waits: a Windows program takes seconds to start under a loaded Wine.
  void StartProbe() {
    Child::Args steps = {"hold", "ready", "shm", JudgeContract::mainBuffer.Name(),
                         "512",  "view",  "128"};
    for (int i = 0; i < 1000; ++i)
      steps.insert(steps.end(), {"poke", "2", "2", "poke", "1", "1", "sleep", "1"});
    const std::string dir = Steps::Dir("probe");
    probe_ =
        Wine() ? ::Win(*Wine(), S().bin + "/probe/steps.exe", steps, dir) : Steps::Run(steps, dir);
    ASSERT_TRUE(probe_.WaitForOut("hold ready\n", runLimit)) << probe_.Ending();
  }
  void Tear(Child::Proc& r) {
    Steps::Go("ready");
    const std::string torn =
        std::string{' ', JudgeContract::levelError, ' '} + JudgeContract::tornBlock;
    EXPECT_TRUE(Child::WaitForFile("work/TovrelRcv.log", torn, 60s)) << r.Ending();
    EXPECT_TRUE(probe_.Wait(60s)) << probe_.Ending();
  }

  // The value of a Python expression over the report d (tovrel-run.json in dir), parsed by
  // Python's json module; or over the document d of another file of dir, a JUnit file
  // (".xml"), parsed by its XML parser.
  static std::string Report(const std::string& expr, const std::string& dir = "work",
                            const std::string& file = "tovrel-run.json") {
    const std::string load = file.ends_with(".xml") ? "xml.dom.minidom.parse(sys.argv[1])"
                                                    : "json.load(open(sys.argv[1]))";
    Child::Proc p = Child::Exec("/usr/bin/env", {"python3", "-c",
                                                 "import json, sys, xml.dom.minidom\n"
                                                 "d = " +
                                                     load + "\nprint(" + expr + ")",
                                                 dir + "/" + file});
    EXPECT_TRUE(p.Wait(60s));
    EXPECT_EQ(p.Code(), 0) << p.Err();
    std::string s = p.Out();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // The files of a directory and what they hold.
  static std::map<std::string, std::string> Files(const std::string& dir) {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(dir))
      m[e.path().filename().string()] = Child::ReadFile(e.path().string());
    return m;
  }

  Child::Proc first_, probe_;
  Child::OpenDir open_;
  std::string work_ = "work";  // the working directory given to the runner under test
  Child::Args extra_;          // options given to it before the working directory
  Child::Args given_;          // its command line after the program, as Start gave it

  // Whether the runner under test may have what --priority asks for, as the kernel answers the
  // same question for the user it runs as: SCHED_FIFO 80, and /dev/cpu_dma_latency opened for
  // writing.
  bool asUser_ = false;
  bool Granted(const Child::Args& cmd) const {
    Child::Proc p = asUser_ ? [&] {
      Child::Args a = {"65534"};
      a.insert(a.end(), cmd.begin(), cmd.end());
      return Child::Start("ExecAs", a);
    }()
                            : Child::Exec(cmd[0], Child::Args(cmd.begin() + 1, cmd.end()));
    EXPECT_TRUE(p.Wait()) << p.Ending();
    return p.Code() == 0;
  }
  // What the report must say of the real-time mode on Linux.
  std::string PriorityGot() const {
    const bool fifo = Granted({"/usr/bin/chrt", "-f", "80", "/bin/true"});
    const bool dma = Granted({"/bin/sh", "-c", "exec 3>/dev/cpu_dma_latency"});
    return (fifo ? "SCHED_FIFO 80 for both programs"
                 : "asked for, not granted: sched_setscheduler: Operation not permitted (EPERM)") +
           std::string(dma ? "; /dev/cpu_dma_latency held at 0 us"
                           : "; /dev/cpu_dma_latency: Permission denied") +
           (fifo ? "" : "; ran at normal priority");
  }
  // The report's priority as the JSON and the screen give it: on Linux what the kernel grants;
  // under Wine the class read back, which is NORMAL: Wine 8 ignores the priority class of
  // CreateProcess (its warning: "ignoring some flags"), where Windows gives REALTIME, or HIGH
  // without the right.
  void CheckPriority(Child::Proc& r) const {
    const std::string got = Report("d['priority']", work_);
    EXPECT_EQ(got, Wine() ? "NORMAL_PRIORITY_CLASS for both programs (REALTIME_PRIORITY_CLASS not "
                            "granted)"
                          : PriorityGot());
    EXPECT_NE(r.Out().find("Priority:  " + got), std::string::npos) << r.Ending();
  }

 private:
  fs::path prefix_;
};

// One case: what is done before the runner starts and once both programs have attached, how
// the runner must end, and what the report must say (each expression of the report over the
// JSON d, with its value as Python prints it). A runner refused before anything starts writes
// no report and starts no program.
struct Case {
  const char* name;
  void (*before)(Run&);
  void (*during)(Run&, Child::Proc&);
  bool closedOutput;
  int code;
  std::vector<std::pair<std::string, std::string>> report;
  void (*after)(Run&, Child::Proc&);
};

// A Python expression over a program's part of the report: its console's last line says that it
// met the mutex of Main abandoned.
std::string MetAbandoned(const std::string& program) {
  return program + "['console_last_line'].endswith('" +
         std::string(JudgeContract::abandonedReport.View()) + "')";
}

const Case cases[] = {
    {"AFullRunPassesAndEarlierRunsInTheFolderDoNotCount",
     [](Run&) {
       fs::create_directory("work");
       // An earlier run that found a torn block, in the same folder.
       std::ofstream f("work/TovrelRcv.log", std::ios::binary);
       f << "20200101 000000.000 00000000 00000000 M ========================================\r\n"
            "20200101 000000.005 00000005 TovrelRc E Check: 1 128  01 00\r\n";
     },
     nullptr,
     false,
     0,
     {{"d['verdict'], d['exit_code'], d['faults'], d['stopped']", "PASS 0 [] None"},
      {"[(p['exit_code'], p['periods'] > 0, p['log_first_line']) for p in d['programs']]",
       "[(255, True, 3), (255, True, 1)]"},
      {"d['command_line'][0].replace('\\\\', '/').rsplit('/', 1)[-1] in "
       "('TovrelRun', 'TovrelRun.exe')",
       "True"},
      // Each program's own figures: its histogram counts the periods served less the missed
      // ones, its percentiles ascend, it has a worst lateness for each second, and the
      // receiver's blocks read are each new or repeated.
      {"d['file_version'], [n for n in d['notes'] if 'figures' in n]", "2 []"},
      {"[(sum(c for _, c in p['histogram']) == p['served_periods'] - p['missed_periods'], "
       "p['served_periods'] > 0, len(p['worst_per_second_us']) > 0, "
       "[p['lateness_us'][k] for k in ('min', 'p50', 'p90', 'p99', 'p99_9', 'p99_99')] == "
       "sorted(p['lateness_us'][k] for k in ('min', 'p50', 'p90', 'p99', 'p99_9', 'p99_99')), "
       "'blocks' in p) for p in d['programs']]",
       "[(True, True, True, True, True), (True, True, True, True, False)]"},
      {"(lambda b: (b['read'] == b['new'] + b['repeated'], b['read'] > 0))"
       "(d['programs'][0]['blocks'])",
       "(True, True)"}},
     [](Run& t, Child::Proc& r) {
       // The report holds the runner's command line word by word, as it was given.
       std::string words;
       for (const std::string& w : t.given_) words += (words.empty() ? "" : "\n") + w;
       EXPECT_EQ(Run::Report("'\\n'.join(d['command_line'][1:])"), words) << r.Ending();
       // The machine: on Linux its kernel and processors; under Wine the Windows version and
       // the timer resolution that Wine reports.
       const std::string machine =
           t.Wine() ? Run::Report(
                          "(lambda m: (m['windows_version'] is not None, "
                          "sorted(m['timer_resolution_us']), m['kernel']))(d['machine'])")
                    : Run::Report(
                          "(lambda m: (isinstance(m['kernel'], str) and m['kernel'] != '', "
                          "m['cpus'] > 0, m['windows_version']))(d['machine'])");
       EXPECT_EQ(machine,
                 t.Wine() ? "(True, ['current', 'max', 'min'], None)" : "(True, True, None)")
           << "the machine in the report";
       // The page beside the JSON, with the same verdict, and the screen report names it.
       const std::string page = Child::ReadFile("work/tovrel-run.html");
       const std::string verdict = Run::Report("d['verdict'] + ': ' + d['reason']");
       EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u) << Child::Excerpt(page, 300);
       EXPECT_NE(page.find("id=\"verdict\">" + verdict + "</p>"), std::string::npos)
           << "no verdict \"" << verdict << "\" in the page:\n"
           << Child::Excerpt(page, 600);
       EXPECT_NE(r.Out().find("  Page:      "), std::string::npos) << r.Ending();
     }},
    {"ATornBlockFailsWithTheCheckLineAndTheSenderIsStopped",
     [](Run& t) {
       t.StartProbe();
       t.extra_ = {"--junit", "work/junit.xml"};
     },
     [](Run& t, Child::Proc& r) { t.Tear(r); },
     false,
     1,
     {{"d['verdict'], d['exit_code'], d['reason']", "FAIL 1 a torn block"},
      {"' TovrelRc E " + std::string(JudgeContract::tornBlock) +
           "' in d['line'] and ' 128  ' in d['line']",
       "True"},
      {"[(p['exit_code'], p['stop_sent']) for p in d['programs']]", "[(255, False), (255, True)]"}},
     [](Run&, Child::Proc& r) {
       // The JUnit file fails the check of the blocks alone, with the receiver's Check line.
       EXPECT_EQ(
           Run::Report("[(c.getAttribute('name'), f.getAttribute('message').split(' E ')[-1]"
                       "[:6]) for c in d.getElementsByTagName('testcase') "
                       "for f in c.getElementsByTagName('failure')]",
                       "work", "junit.xml"),
           "[('intact blocks', '" + std::string(JudgeContract::tornBlock).substr(0, 6) + "')]")
           << r.Ending();
     }},
    {"CtrlCPasses",
     nullptr,
     [](Run&, Child::Proc& r) { r.Signal(SIGINT); },
     false,
     0,
     // Each program ends by its Ctrl+C, or, when its partner was stopped in the middle of a copy
     // and left the mutex of Main abandoned, by meeting that first (a note, not a fault).
     {{"d['verdict'], d['exit_code'], d['faults']", "PASS 0 []"},
      {"d['stopped'].startswith('by the user (Ctrl+C)')", "True"},
      {"[(p['exit_code'], p['stopped_by_ctrl_c'] or " + MetAbandoned("p") +
           ") for p in d['programs']]",
       "[(255, True), (255, True)]"}},
     nullptr},
    // --for: the programs of an hour, stopped by the runner once the pair has run 3 s, as a
    // Ctrl+C of the user's would; each ran at least that long.
    {"ForStopsThePairAfterItsTimeAndTheRunPasses",
     [](Run& t) {
       t.extra_ = {"--for", "3s"};
     },
     [](Run&, Child::Proc&) {},
     false,
     0,
     {{"d['verdict'], d['exit_code'], d['faults'], d['for_ms']", "PASS 0 [] 3000"},
      {"d['reason']", "ran for 0:00:03 as --for asked; no torn block, no fault"},
      {"d['stopped'].endswith(', when the pair had run for 0:00:03 as --for asked')", "True"},
      {"[(p['exit_code'], p['stop_sent'], p['ms'] >= 3000, p['stopped_by_ctrl_c'] or " +
           MetAbandoned("p") + ") for p in d['programs']]",
       "[(255, True, True, True), (255, True, True, True)]"}},
     nullptr},
    {"AKilledProgramFailsAndTheOtherEnds",
     nullptr,
     [](Run& t, Child::Proc&) { t.SignalAll("TovrelSnd", SIGKILL); },
     false,
     2,
     // The receiver is stopped by the runner, unless it met the mutex that the killed sender
     // left abandoned first and halted by itself.
     {{"d['verdict'], d['exit_code']", "FAIL 2"},
      {"[(p['killed'], p['stop_sent']) for p in d['programs']][1]", "(False, False)"},
      {"d['programs'][0]['exit_code'], d['programs'][0]['stop_sent'] or " +
           MetAbandoned("d['programs'][0]"),
       "255 True"}},
     nullptr},
    {"ARotationDuringTheRunPasses",
     [](Run&) {
       // Just under 128 MiB: the receiver's first lines still fit, a later one rotates the log.
       fs::create_directory("work");
       std::ofstream("work/TovrelRcv.log");
       fs::resize_file("work/TovrelRcv.log", 134216183);
     },
     nullptr,
     false,
     0,
     {{"d['verdict'], d['exit_code'], d['faults']", "PASS 0 []"},
      {"[f.replace('\\\\', '/').rsplit('/', 1)[1] for f in d['programs'][0]['log_files']]",
       "['TovrelRcv001.log', 'TovrelRcv.log']"}},
     nullptr},
    {"AClosedOutputStillStopsBothProgramsAndWritesTheReport",
     nullptr,
     [](Run& t, Child::Proc&) { t.SignalAll("TovrelRun", SIGINT); },
     true,
     0,
     {{"d['verdict'], d['exit_code']", "PASS 0"},
      {"[(p['exit_code'], p['stopped_by_ctrl_c'] or " + MetAbandoned("p") +
           ") for p in d['programs']]",
       "[(255, True), (255, True)]"}},
     [](Run& t, Child::Proc&) {
       EXPECT_TRUE(t.Pids("TovrelRcv").empty() && t.Pids("TovrelSnd").empty());
     }},
    {"AFolderThatCannotBeMadeIsRefusedBeforeAnythingStarts",
     [](Run& t) {
       std::ofstream("file");
       t.work_ = "file/work";
     },
     nullptr,
     false,
     2,
     {},
     [](Run&, Child::Proc& r) {
       EXPECT_NE(Run::Err(r).find("/file/work refused: it cannot be made: "), std::string::npos)
           << r.Ending();
     }},
    {"AnUnwritableFolderIsRefusedBeforeAnythingStarts",
     [](Run& t) {
       if (t.Wine())
         GTEST_SKIP() << "Wine runs as the test's user, root in CI, who may write anywhere";
       t.work_ = t.open_.path + "/work";
       // The user's own folder, that the user may not write to: as root, the folder of the
       // other user as whom the runner runs.
       mkdir(t.work_.c_str(), 0555);
       if (geteuid() == 0) {
         ASSERT_EQ(chown(t.work_.c_str(), 65534, 65534), 0);
       }
     },
     nullptr,
     false,
     2,
     {},
     [](Run& t, Child::Proc& r) {
       EXPECT_NE(Run::Err(r).find(t.work_ + " refused: it cannot be written: "), std::string::npos)
           << r.Ending();
       EXPECT_TRUE(fs::is_empty(t.work_));
     }},
    {"ThePriorityOptionRunsBothProgramsAtRealTimePriorityWhereTheUserMay",
     [](Run& t) { t.extra_ = {"--priority"}; },
     [](Run& t, Child::Proc& r) {
       // Every thread of both programs (the main thread runs the 1 ms period) at the policy that
       // the kernel grants the user; the runner itself at normal priority.
       const bool fifo = !t.Wine() && t.PriorityGot().rfind("SCHED_FIFO", 0) == 0;
       for (const char* name : {"TovrelRcv", "TovrelSnd"}) {
         const std::vector<pid_t> pids = t.Wine() ? std::vector<pid_t>{} : Run::Pids(name);
         EXPECT_TRUE(t.Wine() || pids.size() == 1) << name << ": " << pids.size() << " processes";
         for (pid_t pid : pids)
           for (const auto& task :
                fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
             const pid_t tid = std::stoi(task.path().filename().string());
             sched_param sp{};
             EXPECT_EQ(sched_getscheduler(tid), fifo ? SCHED_FIFO : SCHED_OTHER)
                 << name << " " << tid;
             EXPECT_TRUE(sched_getparam(tid, &sp) == 0 && sp.sched_priority == (fifo ? 80 : 0))
                 << name << " " << tid << ": " << sp.sched_priority;
           }
       }
       EXPECT_EQ(sched_getscheduler(r.Pid()), SCHED_OTHER) << "the runner itself";
       r.Signal(SIGINT);
     },
     false,
     0,
     {{"d['verdict'], d['exit_code'], d['faults']", "PASS 0 []"}},
     [](Run& t, Child::Proc& r) { t.CheckPriority(r); }},
    {"ThePriorityOptionNotGrantedToAnOrdinaryUserRunsAsBefore",
     [](Run& t) {
       if (t.Wine() || geteuid() != 0)
         GTEST_SKIP() << "the runner runs as another user only natively, from a test run as root";
       t.work_ = t.open_.path + "/work";
       mkdir(t.work_.c_str(), 0755);
       ASSERT_EQ(chown(t.work_.c_str(), 65534, 65534), 0);
       t.extra_ = {"--priority"};
       t.asUser_ = true;
     },
     nullptr,
     false,
     0,
     {{"d['verdict'], d['exit_code'], d['faults']", "PASS 0 []"}},
     [](Run& t, Child::Proc& r) { t.CheckPriority(r); }},
    {"ASecondRunnerInALiveRunsFolderIsRefusedAndTouchesNothingOfIt",
     [](Run& t) {
       t.first_ = t.Start({"work"}, true);
       Run::Attached(t.first_);
     },
     nullptr,
     false,
     2,
     {},
     nullptr},
};

// The runner under test as another user (uid 65534), when the test runs as root: from copies
// of TovrelRun and the short programs in a folder that user can reach, with a session directory
// of that user's own.
Child::Proc StartAsOrdinaryUser(Run& t) {
  const std::string run = t.open_.Copy(TOVREL_RUN);
  t.open_.Copy(TOVREL_RCV_SHORT);
  t.open_.Copy(TOVREL_SND_SHORT);
  const std::string session = t.open_.path + "/session";
  mkdir(session.c_str(), 0700);
  EXPECT_EQ(chown(session.c_str(), 65534, 65534), 0);
  Child::Args a = {"65534", run};
  a.insert(a.end(), t.extra_.begin(), t.extra_.end());
  a.push_back(t.work_);
  return Child::Start("ExecAs", a, {"", {"XDG_RUNTIME_DIR=" + session}});
}

TEST_P(Run, Case) {
  const Case& c = *std::get<1>(GetParam());
  if (c.before != nullptr) c.before(*this);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::map<std::string, std::string> live =
      first_.Pid() > 0 ? Files("work") : std::map<std::string, std::string>{};
  const bool asUser = !Wine() && geteuid() == 0 && work_.rfind(open_.path, 0) == 0;
  asUser_ = asUser;
  Child::Proc r =
      asUser ? StartAsOrdinaryUser(*this) : Start({work_}, c.during != nullptr, c.closedOutput);
  if (c.during != nullptr) {
    Attached(r);
    if (HasFatalFailure()) return;
    c.during(*this, r);
  }
  ASSERT_TRUE(r.Wait(runLimit)) << r.Ending();
  EXPECT_EQ(r.Code(), c.code) << r.Ending();
  if (c.report.empty()) {
    // Refused: the reason on standard error, no program started, nothing of a live run touched.
    EXPECT_NE(Err(r).find("TovrelRun: working directory "), std::string::npos) << r.Ending();
    EXPECT_TRUE(Pids("TovrelRcv").size() == (first_.Pid() > 0 ? 1u : 0u)) << r.Ending();
    if (first_.Pid() > 0) {
      EXPECT_NE(Err(r).find("another run is live in it"), std::string::npos) << r.Ending();
      EXPECT_EQ(Files("work"), live);
      first_.Signal(SIGINT);
      ASSERT_TRUE(first_.Wait(runLimit)) << first_.Ending();
      EXPECT_EQ(first_.Code(), 0) << first_.Ending();
      EXPECT_EQ(Child::ReadFile("work/TovrelRcv.out"), Logs::signalMsg);
    }
  }
  for (const auto& [expr, value] : c.report) EXPECT_EQ(Report(expr, work_), value) << expr;
  if (c.after != nullptr) c.after(*this, r);
}

INSTANTIATE_TEST_SUITE_P(, Run,
                         testing::Combine(testing::ValuesIn(Sides()),
                                          testing::Values(&cases[0], &cases[1], &cases[2],
                                                          &cases[3], &cases[4], &cases[5],
                                                          &cases[6], &cases[7], &cases[8],
                                                          &cases[9], &cases[10], &cases[11])),
                         [](const auto& i) {
                           return std::string(std::get<1>(i.param)->name) + "_" +
                                  std::get<0>(i.param).name;
                         });

// The runner in a folder that it must not trust, and against what happens around it, natively:
// each case as a hostile neighbour or an unlucky user would meet it. Another user is uid 65534,
// in a folder that it can reach (a cases that needs it runs where the suite runs as root).
struct TrustCase {
  const char* name;
  bool root;  // needs root: another user acts, or the runner is root in another user's folder
  // Before the runner starts: the folder given to it is t.work (default "work").
  void (*before)(struct Trust& t);
  // Once both programs have attached (with the programs of an hour); null: none is waited for.
  void (*during)(struct Trust& t, Child::Proc& r);
  int code;
  // What must hold afterwards (standard error and output, the files).
  void (*after)(struct Trust& t, Child::Proc& r);
};

struct Trust : testing::TestWithParam<const TrustCase*> {
  ~Trust() override {
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
  }
  std::string work = "work";
  Child::OpenDir open;
  std::string mounted;  // a small file system of the case's own
  Child::Proc other;    // a process of the case's own (a lock holder, a program)
  std::string Out(Child::Proc& r) { return r.Out() + r.Err(); }
  // The runner with the programs of an hour beside it, or the short ones.
  Child::Proc Start(bool hour) {
    Child::Args a;
    if (!hour)
      a = {"--bin", fs::path(TOVREL_RCV_SHORT).parent_path().string(), "--duration",
           std::to_string(TOVREL_SHORT_RUN_MS) + "ms"};
    a.push_back(work);
    return Child::Exec(TOVREL_RUN, a);
  }
  // A program named name (an escape sequence, say) that holds a shared flock on file.
  void HoldLock(const std::string& name, const std::string& file) {
    const std::string exe = open.path + "/" + name;
    fs::copy_file("/usr/bin/flock", exe);
    other = Child::Exec(exe, {"-s", file, "/bin/sh", "-c", "echo held; exec sleep 600"});
    ASSERT_TRUE(other.WaitForOut("held\n")) << other.Ending();
  }
};

// No byte of the terminal's own escape character reaches the screen, and the text says what.
void Contains(const std::string& out, const std::string& what) {
  EXPECT_NE(out.find(what), std::string::npos) << "no \"" << what << "\" in:\n"
                                               << Child::Excerpt(out);
}

const TrustCase trustCases[] = {
    {"AnotherUsersFolderIsRefusedAndNothingInItIsTouched", true,
     [](Trust& t) {
       // Another user's folder in a folder that everybody may write to, with a link planted
       // where the report's temporary file used to be, pointing at a file of root's.
       t.work = t.open.path + "/tovrel-run";
       mkdir(t.work.c_str(), 0777);
       chmod(t.work.c_str(), 0777);
       ASSERT_EQ(chown(t.work.c_str(), 65534, 65534), 0);
       std::ofstream(t.open.path + "/victim") << "root's own\n";
       ASSERT_EQ(
           symlink((t.open.path + "/victim").c_str(), (t.work + "/tovrel-run.json.new").c_str()),
           0);
     },
     nullptr, 2,
     [](Trust& t, Child::Proc& r) {
       Contains(r.Err(), t.work + " refused: it belongs to uid 65534");
       Contains(r.Err(), "not to uid 0 (root) who runs the runner (mode 0777)");
       EXPECT_EQ(Child::ReadFile(t.open.path + "/victim"), "root's own\n");
       EXPECT_EQ(std::distance(fs::directory_iterator(t.work), fs::directory_iterator()), 1);
     }},
    {"AFolderThatOthersMayWriteToOrALinkIsRefused", false,
     [](Trust& t) {
       mkdir("shared", 0755);
       chmod("shared", 01777);
       ASSERT_EQ(symlink("shared", "link"), 0);
       t.work = "shared";
     },
     nullptr, 2,
     [](Trust& t, Child::Proc& r) {
       Contains(r.Err(), "/shared refused: other users can write to it (mode 1777)");
       EXPECT_TRUE(fs::is_empty("shared"));
       // The same folder through a link of its name, with or without a slash after it.
       for (const char* link : {"link", "link/"}) {
         t.work = link;
         Child::Proc again = t.Start(false);
         ASSERT_TRUE(again.Wait(runLimit)) << again.Ending();
         EXPECT_EQ(again.Code(), 2) << again.Ending();
         Contains(again.Err(), "/link refused: it is a symbolic link, not a directory");
       }
     }},
    {"AConsoleFileReplacedByALinkIsNotFollowed", false, nullptr,
     [](Trust&, Child::Proc& r) {
       std::ofstream("secret") << "SECRET LINE\n";
       chmod("secret", 0600);
       fs::remove("work/TovrelRcv.out");
       ASSERT_EQ(symlink((fs::current_path() / "secret").c_str(), "work/TovrelRcv.out"), 0);
       r.Signal(SIGINT);
     },
     0,
     [](Trust& t, Child::Proc& r) {
       EXPECT_EQ(t.Out(r).find("SECRET"), std::string::npos) << Child::Excerpt(t.Out(r));
       EXPECT_EQ(Run::Report("'SECRET' in open(sys.argv[1]).read()"), "False");
       EXPECT_EQ(Run::Report("d['programs'][0]['console_last_line']"),
                 "(its console output could not be read: TovrelRcv.out refused: it is a "
                 "symbolic link, not a regular file)");
     }},
    {"AFifoOrALinkForARunnersFileIsRefusedBeforeAnythingStarts", false,
     [](Trust&) {
       mkdir("work", 0755);
       ASSERT_EQ(mkfifo("work/TovrelRcv.log", 0600), 0);
       ASSERT_EQ(mkfifo("work/TovrelSnd.out", 0600), 0);
       ASSERT_EQ(symlink("/dev/zero", "work/TovrelSnd.log"), 0);
     },
     nullptr, 2,
     [](Trust&, Child::Proc& r) {
       Contains(r.Err(),
                "TovrelSnd.out refused: it is a FIFO, not a regular file; "
                "TovrelRcv.log refused: it is a FIFO, not a regular file; "
                "TovrelSnd.log refused: it is a symbolic link, not a regular file; "
                "nothing in it was touched");
       EXPECT_FALSE(fs::exists("work/TovrelRcv.out"));
     }},
    {"ALogReplacedByALinkToAnEndlessFileIsNotRead", false, nullptr,
     [](Trust&, Child::Proc& r) {
       ASSERT_TRUE(r.WaitForOut(" Main moving", runLimit)) << r.Ending();
       fs::remove("work/TovrelRcv.log");
       ASSERT_EQ(symlink("/dev/zero", "work/TovrelRcv.log"), 0);
       r.Signal(SIGINT);
     },
     0,
     [](Trust&, Child::Proc& r) {
       EXPECT_EQ(Run::Report("d['verdict'], d['programs'][0]['log_files']"), "PASS []")
           << r.Ending();
       EXPECT_EQ(Run::Report("d['notes']"),
                 "['TovrelRcv: its log of this run could not be read at the end; what the runner "
                 "saw of it while the program ran is judged']");
     }},
    {"TheRunLockIsTheUsersAloneAndItsHolderIsNamedPrintably", false,
     [](Trust& t) {
       mkdir("work", 0755);
       std::ofstream("work/tovrel-run.lock");
       chmod("work/tovrel-run.lock", 0644);  // as an earlier version made it
       t.HoldLock("\x1b[2J\x1b[8m", "work/tovrel-run.lock");
     },
     nullptr, 2,
     [](Trust& t, Child::Proc& r) {
       Contains(r.Err(), "another run is live in it (tovrel-run.lock: it is held by process " +
                             std::to_string(t.other.Pid()) + " (\\x1B[2J\\x1B[8m, uid " +
                             std::to_string(geteuid()) + "))");
       EXPECT_EQ(r.Err().find('\x1b'), std::string::npos) << Child::Excerpt(r.Err());
       struct stat st {};
       ASSERT_EQ(stat("work/tovrel-run.lock", &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0600u);
     }},
    {"TheProgramsEndWithAKilledRunnerAndAProgramStillRunningIsRefused", false, nullptr,
     [](Trust& t, Child::Proc& r) {
       r.Signal(SIGKILL);
       ASSERT_TRUE(r.Wait(runLimit));
       // Both are stopped as by Ctrl+C: their logs end as after a stop, and each program ended
       // by its Ctrl+C or, when its partner was stopped in the middle of a copy and left the
       // mutex of Main abandoned, by meeting that first. The kernel sends the parent-death signal
       // again each time the program passes to another of the dying runner's threads, so the
       // handler may say so more than once.
       for (const char* name : {"TovrelRcv", "TovrelSnd"}) {
         const std::string out = std::string("work/") + name + ".out";
         EXPECT_TRUE(Child::WaitForFile(std::string("work/") + name + ".log",
                                        " " + Logs::lastColumns + "\r\n", runLimit))
             << name << ": " << Child::ReadFile(out);
         std::string said = Child::ReadFile(out);
         for (size_t at; (at = said.find(Logs::signalMsg)) != std::string::npos;)
           said.erase(at, Logs::signalMsg.size());
         EXPECT_TRUE(said.size() < Child::ReadFile(out).size() ||
                     said.find(JudgeContract::abandonedReport.View()) != std::string::npos)
             << name << ": " << Child::ReadFile(out);
       }
       // A program that runs in the folder by itself: a new runner refuses and touches nothing.
       // Started once the pair has ended, so that it makes Main anew and never meets the mutex
       // that the pair may have left abandoned.
       for (const char* name : {"TovrelRcv", "TovrelSnd"})
         ASSERT_TRUE(Logs::Released(std::string("work/") + name + ".log", runLimit)) << name;
       t.other = Child::Exec((fs::path(TOVREL_RUN).parent_path() / "TovrelRcv").string(), {},
                             {"work", {}});
       ASSERT_TRUE(Logs::Attached("work/TovrelRcv.log", runLimit)) << t.other.Ending();
     },
     -1,
     [](Trust& t, Child::Proc&) {
       const std::string log = Child::ReadFile("work/TovrelRcv.log");
       Child::Proc again = t.Start(false);
       ASSERT_TRUE(again.Wait(runLimit)) << again.Ending();
       EXPECT_EQ(again.Code(), 2) << again.Ending();
       Contains(again.Err(), "a program still runs in it (TovrelRcv.log: process " +
                                 std::to_string(t.other.Pid()) + " (TovrelRcv, uid " +
                                 std::to_string(geteuid()) + ")); nothing in it was touched");
       EXPECT_TRUE(t.other.Running());
     }},
    {"TheRunnersOwnPauseIsNotBlamedOnThePair", false, nullptr,
     [](Trust&, Child::Proc& r) {
       r.Signal(SIGSTOP);
       std::this_thread::sleep_for(3s);  // the pause itself, not a wait for something
       r.Signal(SIGCONT);
       std::this_thread::sleep_for(500ms);
       r.Signal(SIGINT);
     },
     0,
     [](Trust&, Child::Proc& r) {
       EXPECT_EQ(Run::Report("d['verdict'], d['runner_still_ms'] >= 3000"), "PASS True")
           << r.Ending();
       EXPECT_EQ(Run::Report("any(n.startswith('the runner itself stood still for ') "
                             "for n in d['notes'])"),
                 "True");
       // The runner's sampling of Main does not count the time it did not look.
       EXPECT_EQ(Run::Report("d['longest_stall'] is None or "
                             "not d['longest_stall'].endswith('seen by the runner') or "
                             "d['longest_stall_ms'] < 3000"),
                 "True");
     }},
    {"AFullFileSystemLeavesNoHalfReportAndSaysWhy", true,
     [](Trust& t) {
       const std::string fsDir = t.open.path + "/small";
       mkdir(fsDir.c_str(), 0755);
       ASSERT_EQ(mount("tmpfs", fsDir.c_str(), "tmpfs", 0, "size=4m,mode=0755"), 0)
           << strerror(errno);
       t.mounted = fsDir;
       t.work = fsDir + "/work";
     },
     [](Trust& t, Child::Proc& r) {
       ASSERT_TRUE(r.WaitForOut(" Main moving", runLimit)) << r.Ending();
       // Everything the file system has left taken by a file of the user's.
       std::ofstream fill(t.mounted + "/fill", std::ios::binary);
       const std::string block(64 * 1024, 'x');
       while (fill.write(block.data(), block.size())) {
       }
       r.Signal(SIGINT);
     },
     2,
     [](Trust& t, Child::Proc& r) {
       Contains(t.Out(r), "the report could not be written: ");
       Contains(t.Out(r), "the page could not be written: ");
       Contains(t.Out(r), "No space left on device");
       for (const auto& e : fs::directory_iterator(t.work))
         for (const char* report : {"tovrel-run.json", "tovrel-run.html"})
           EXPECT_EQ(e.path().filename().string().rfind(report, 0), std::string::npos) << e.path();
     }},
    {"ARemovedFolderGivesTheVerdictOfWhatWasSeenAndSaysWhyNoReport", false, nullptr,
     [](Trust&, Child::Proc& r) {
       // Once the runner has seen blocks moving, it has seen both programs' start.
       ASSERT_TRUE(r.WaitForOut(" Main moving", runLimit)) << r.Ending();
       fs::remove_all("work");
       r.Signal(SIGINT);
     },
     2,
     [](Trust& t, Child::Proc& r) {
       Contains(t.Out(r), "Verdict:   PASS: stopped by the user (Ctrl+C)");
       Contains(t.Out(r), "the report could not be written: ");
       Contains(t.Out(r), "No such file or directory");
       EXPECT_FALSE(fs::exists("work"));
     }},
};

TEST_P(Trust, Case) {
  const TrustCase& c = *GetParam();
  if (c.root && geteuid() != 0) {
    GTEST_SKIP() << "another user acts here: runs where the suite runs as root";
  }
  if (c.before != nullptr) c.before(*this);
  if (IsSkipped() || HasFatalFailure()) return;
  Child::Proc r = Start(c.during != nullptr);
  if (c.during != nullptr) {
    Run::Attached(r, work);
    if (HasFatalFailure()) return;
    c.during(*this, r);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(r.Wait(runLimit)) << r.Ending();
  if (c.code >= 0) {
    EXPECT_EQ(r.Code(), c.code) << r.Ending();
  }
  if (c.after != nullptr) c.after(*this, r);
}

INSTANTIATE_TEST_SUITE_P(, Trust, testing::ValuesIn([] {
                           std::vector<const TrustCase*> v;
                           for (const TrustCase& c : trustCases) v.push_back(&c);
                           return v;
                         }()),
                         [](const auto& i) { return std::string(i.param->name); });

#ifdef TOVREL_TMUX
// In a terminal (a tmux server of the test's own, one window of 80 x 24): the status is one
// line rewritten in place, whole in 80 columns, and the Ctrl+C typed there reaches the runner alone
// (the programs run in sessions of their own), which stops each program with one Ctrl+C of its own.
TEST(RunInATerminal, TheStatusIsOneLineInPlaceAndCtrlCReachesTheRunnerAlone) {
  const std::string sock = (fs::current_path() / "tmux.sock").string();
  const auto tmux = [&](Child::Args a) {
    a.insert(a.begin(), {"-S", sock});
    Child::Proc p = Child::Exec(TOVREL_TMUX, a);
    EXPECT_TRUE(p.Wait()) << p.Ending();
    EXPECT_EQ(p.Code(), 0) << p.Ending();
    return p.Out();
  };
  const auto status = [&] {
    std::vector<std::string> v;
    std::istringstream screen(tmux({"capture-pane", "-p"}));
    for (std::string l; std::getline(screen, l);)
      if (l.rfind("torn: ", 0) == 0 && l.find(" | ") != std::string::npos) v.push_back(l);
    return v;
  };
  const auto waitFor = [](const auto& done) {
    for (const auto end = std::chrono::steady_clock::now() + runLimit; !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  // The window stays after the runner has ended, so that its last screen can be read; the
  // programs of an hour, so that they run until the Ctrl+C.
  tmux({"-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24",
        std::string(TOVREL_RUN) + " work; echo $? > rc; exec sleep 600"});
  std::vector<std::string> first, later;
  EXPECT_TRUE(waitFor([&] {
    first = status();
    return first.size() == 1 && first[0].find(" Main moving | worst ") != std::string::npos;
  })) << tmux({"capture-pane", "-p"});
  // Whole: the worst lateness, the last part, ends with its unit.
  EXPECT_TRUE(first[0].ends_with(" us") || first[0].ends_with(" ms") || first[0].ends_with(" s"))
      << first[0];
  EXPECT_TRUE(waitFor([&] {
    later = status();
    return later.size() == 1 && later != first;
  })) << tmux({"capture-pane", "-p"});
  // Each program leads a session of its own, apart from the terminal's foreground group.
  for (const char* name : {"TovrelRcv", "TovrelSnd"}) {
    const std::vector<pid_t> pids = Run::Pids(name);
    ASSERT_EQ(pids.size(), 1u) << name;
    // "pid (name) state ppid pgrp session ...": the name may hold blanks, not a ")".
    const std::string stat = Child::ReadFile("/proc/" + std::to_string(pids[0]) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state, ppid, pgrp, session;
    rest >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, std::to_string(pids[0])) << name << ": " << stat;
  }
  tmux({"send-keys", "C-c"});
  EXPECT_TRUE(waitFor([] { return !Child::ReadFile("rc").empty(); }))
      << tmux({"capture-pane", "-p"});
  EXPECT_EQ(Child::ReadFile("rc"), "0\n") << tmux({"capture-pane", "-p"});
  for (const char* out : {"work/TovrelRcv.out", "work/TovrelSnd.out"})
    EXPECT_EQ(Child::ReadFile(out), Logs::signalMsg) << out;
  EXPECT_EQ(Run::Report("d['verdict'], d['stopped'].startswith('by the user (Ctrl+C)')"),
            "PASS True");
  tmux({"kill-server"});
}
#endif

}  // namespace

// --junit may not name a file that the run writes itself in its working directory: refused
// before anything starts, with a line that says so.
TEST(RunOptions, AJunitFileNamedAsOneOfTheRunsOwnIsRefused) {
  for (const char* name : {"tovrel-run.json", "tovrel-run.html", "TovrelRcv.log"}) {
    Child::Proc r = Child::Exec(TOVREL_RUN, {"--junit", std::string("work/") + name, "work"});
    ASSERT_TRUE(r.Wait()) << r.Ending();
    EXPECT_EQ(r.Code(), 2) << name << ": " << r.Err();
    Contains(r.Err(), std::string("refused: the run writes ") + name + " itself");
    EXPECT_FALSE(fs::exists(std::string("work/") + name)) << name;
  }
}
