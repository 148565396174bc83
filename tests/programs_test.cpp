// The two programs end to end: the real TovrelSnd and TovrelRcv, started in the test's own
// current directory and session directory, observed through their exit codes, standard output
// and error, log files and the shared objects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JudgeContract.h"
#include "child.h"
#include "logs.h"
#include "stats.h"
#include "steps.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string rcvExe = TOVREL_RCV, sndExe = TOVREL_SND;
// Copies built with a run time of TOVREL_SHORT_RUN_MS.
const std::string rcvShort = TOVREL_RCV_SHORT, sndShort = TOVREL_SND_SHORT;

std::string SessionDir() {
  return getenv("XDG_RUNTIME_DIR");
}

// The text of a log line, behind its 40 columns of time, ticks, name and level.
std::string LineText(const std::string& line) {
  return line.size() >= JudgeContract::textAt ? line.substr(JudgeContract::textAt) : "";
}

using Logs::Attached;
using Logs::ExpectOrderlyEnd;
using Logs::Has;
using Logs::LastRun;

// Mot's count of periods in a run's log, and the ticks between its first and last line.
void PeriodsAndTicks(const std::vector<std::string>& l, unsigned long& periods,
                     unsigned long& ticks) {
  std::smatch m;
  const std::string& done = l[l.size() - 2];
  ASSERT_TRUE(std::regex_search(done, m,
                                std::regex(JudgeContract::periodCount + std::string("([0-9]+)$"))));
  periods = std::stoul(m[1]);
  unsigned long init = 0;
  for (const std::string& s : l)
    if (LineText(s) == "InitModule: 0")
      init = std::stoul(s.substr(JudgeContract::ticksAt, JudgeContract::ticksDigits), nullptr, 16);
  ticks = std::stoul(done.substr(JudgeContract::ticksAt, JudgeContract::ticksDigits), nullptr, 16) -
          init;
}

TEST(Programs, SenderAndReceiverRunTogetherUntilCtrlC) {
  Child::Proc rcv = Child::Exec(rcvExe);
  ASSERT_TRUE(Attached("TovrelRcv.log")) << rcv.Err();
  Child::Proc snd = Child::Exec(sndExe);
  ASSERT_TRUE(Attached("TovrelSnd.log")) << snd.Err();
  std::this_thread::sleep_for(3s);
  snd.Signal(SIGINT);
  rcv.Signal(SIGINT);
  ASSERT_TRUE(snd.Wait());
  ASSERT_TRUE(rcv.Wait());

  const std::vector<std::string> r = LastRun("TovrelRcv.log"), s = LastRun("TovrelSnd.log");
  Logs::ExpectPairEndedByCtrlC(rcv, snd, r, s);

  // The loop ran its periods throughout: never more periods than milliseconds passed, and on
  // average at least one in every 10 ms. How many of the 1 ms periods (Mot's own tests pin the
  // timer) come on time is the machine's matter: a loaded machine or a sanitizer delays wake-ups,
  // and expiries that pass while the program waits for the processor count as one. The
  // benchmarks measure it.
  for (const auto* l : {&r, &s}) {
    unsigned long periods = 0, ticks = 0;
    PeriodsAndTicks(*l, periods, ticks);
    EXPECT_GE(ticks, 3000u);  // at least the 3 s between the attach and Ctrl+C
    EXPECT_GE(periods, ticks / 10) << periods << " periods in " << ticks << " ms";
    EXPECT_LE(periods, ticks + 2);
  }
}

TEST(Programs, AShortRunEndsByItself) {
  Child::Proc rcv = Child::Exec(rcvShort);
  ASSERT_TRUE(Attached("TovrelRcv.log"));
  Child::Proc snd = Child::Exec(sndShort);
  for (Child::Proc* p : {&rcv, &snd}) {
    ASSERT_TRUE(p->Wait(20s));
    EXPECT_EQ(p->Code(), 255);
    EXPECT_EQ(p->Out(), "");
    EXPECT_EQ(p->Err(), "");
  }
  for (const char* log : {"TovrelRcv.log", "TovrelSnd.log"}) {
    const std::vector<std::string> l = LastRun(log);
    ExpectOrderlyEnd(l);
    unsigned long periods = 0, ticks = 0;
    PeriodsAndTicks(l, periods, ticks);
    EXPECT_GE(ticks, static_cast<unsigned long>(TOVREL_SHORT_RUN_MS)) << log;
    EXPECT_FALSE(Has(l, JudgeContract::tornBlock));
  }
}

// Writes a block straight into the file of the Main mapping.
void WriteMain(const std::vector<unsigned char>& block) {
  const int fd = open((SessionDir() + "/" + JudgeContract::mainBuffer.File()).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
  close(fd);
}

TEST(Programs, TheReceiverReportsANonUniformBlock) {
  Child::Proc rcv = Child::Exec(rcvExe);
  ASSERT_TRUE(Attached("TovrelRcv.log"));
  std::vector<unsigned char> block(128, 0);
  block[0] = 1;
  WriteMain(block);
  ASSERT_TRUE(rcv.Wait());
  EXPECT_EQ(rcv.Code(), 255);

  std::string want = std::string(JudgeContract::tornBlock) + "1 128  01";
  for (int i = 1; i < 128; ++i) want += " 00";
  const std::vector<std::string> l = LastRun("TovrelRcv.log");
  ASSERT_GE(l.size(), 3u);
  const std::string& e = l[l.size() - 3];
  EXPECT_EQ(e.substr(JudgeContract::moduleAt), "TovrelRc E " + want);
  EXPECT_EQ(rcv.Out(), e + "\r\n") << "the line is echoed as it stands in the log";
  ExpectOrderlyEnd(l);
}

TEST(Programs, ParticipantLimits) {
  struct Started {
    Child::Proc p;
    std::string dir;
  };
  // Each program in a directory of its own, so that each has its own log.
  auto Run = [](const std::string& exe, const std::string& name) {
    Started s;
    s.dir = (fs::current_path() / name).string();
    fs::create_directory(s.dir);
    s.p = Child::Exec(exe, {}, {.cwd = s.dir, .env = {}});
    return s;
  };
  Started rcv1 = Run(rcvExe, "rcv1");
  ASSERT_TRUE(Attached(rcv1.dir + "/TovrelRcv.log"));
  Started snd1 = Run(sndExe, "snd1");
  ASSERT_TRUE(Attached(snd1.dir + "/TovrelSnd.log"));

  // What a refused participant says, "readers" or "writers" too many.
  const auto refusal = [](const std::string& who) {
    return std::regex(".{" + std::to_string(JudgeContract::moduleAt) + "}" +
                      Logs::Columns("Tovrel", JudgeContract::levelFatal, JudgeContract::tooMany) +
                      who + R"( for buffer "Main"\.)" + "\r\n");
  };
  const std::regex writers = refusal("writers");
  Started snd2 = Run(sndExe, "snd2");
  ASSERT_TRUE(snd2.p.Wait());
  EXPECT_EQ(snd2.p.Code(), 255);
  EXPECT_TRUE(std::regex_match(snd2.p.Out(), writers)) << snd2.p.Out();

  // The refused sender left the counts usable: a second receiver is admitted, a third is not.
  Started rcv2 = Run(rcvExe, "rcv2");
  ASSERT_TRUE(Attached(rcv2.dir + "/TovrelRcv.log")) << rcv2.p.Out();
  Started rcv3 = Run(rcvExe, "rcv3");
  ASSERT_TRUE(rcv3.p.Wait());
  EXPECT_EQ(rcv3.p.Code(), 255);
  EXPECT_TRUE(std::regex_match(rcv3.p.Out(), refusal("readers"))) << rcv3.p.Out();
  for (Started* s : {&rcv1, &snd1, &rcv2}) EXPECT_TRUE(s->p.Running());
  for (Started* s : {&rcv1, &snd1, &rcv2}) {
    s->p.Signal(SIGINT);
    ASSERT_TRUE(s->p.Wait());
    EXPECT_EQ(s->p.Code(), 255);
  }
  EXPECT_FALSE(Has(LastRun(rcv1.dir + "/TovrelRcv.log"), JudgeContract::tornBlock));
  EXPECT_FALSE(Has(LastRun(rcv2.dir + "/TovrelRcv.log"), JudgeContract::tornBlock));
}

TEST(Programs, TheSenderWritesUniformBlocksToTheStartOfMain) {
  Child::Proc snd = Child::Exec(sndShort);
  ASSERT_TRUE(snd.Wait(20s));
  EXPECT_EQ(snd.Code(), 255);
  const std::string main = Child::ReadFile(SessionDir() + "/" + JudgeContract::mainBuffer.File());
  ASSERT_EQ(main.size(), 512u);
  for (int i = 1; i < 128; ++i) ASSERT_EQ(main[i], main[0]) << i;
  for (int i = 128; i < 512; ++i) ASSERT_EQ(main[i], '\0') << i;
}

// The order in which the modules of each program do their start-up work.
TEST(Programs, ModulesStartOnceInImportOrder) {
  const std::vector<std::string> common = {"Types",  "SO",    "Utils", "Heap", "Mtxs",
                                           "Lib3",   "MMSys", "Tmr0",  "Tmr",  "Lib2",
                                           "FIOStd", "Cfg",   "Log"};
  struct {
    const char* exe;
    std::vector<std::string> rest;
  } programs[] = {
      {CONFIG_CHILD_RCV, {"Tovrel", "Stats", "Mot", "Version", "ConSigs", "Args", "Config"}},
      {CONFIG_CHILD_SND, {"Version", "ConSigs", "Args", "Config", "Tovrel", "Stats", "Mot"}},
  };
  for (const auto& p : programs) {
    Child::Proc c = Child::Exec(p.exe, {}, {.cwd = "", .env = {"TOVREL_START_ORDER=1"}});
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.Code(), 255);
    std::string want;
    for (const std::string& m : common) want += m + "\n";
    for (const std::string& m : p.rest) want += m + "\n";
    EXPECT_EQ(c.Out(), want) << p.exe;
  }
}

// ---- The programs' figures ----------------------------------------------------------------------

const std::string rcvStats = JudgeContract::StatsObject("TovrelRcv").Name(),
                  sndStats = JudgeContract::StatsObject("TovrelSnd").Name();

// The figures of a program's statistics object, as a reader in another process reads them; none
// (an empty map, which every check finds wrong) when there is no whole copy.
StatsRead::Figures FiguresOf(const std::string& object) {
  std::string why;
  const std::unique_ptr<StatsRead::TStats> s = StatsRead::Read(object, why);
  if (s == nullptr) ADD_FAILURE() << object << ": " << why;
  return s != nullptr ? StatsRead::Of(*s) : StatsRead::Figures{};
}

// Each program keeps the figures of its periods in an object of its own, which a reader in
// another process reads whole while the program runs. A receiver stopped for 1.5 s (SIGSTOP)
// shows the stall there: one wake-up 1.5 s late, the periods that passed meanwhile missed, the
// worst lateness of the second in which the late period was due; the blocks that it reads from
// the running sender are each new or repeated. The sender counts its periods and no blocks; a
// sender stopped in turn shows its stall the same way, and the receiver the repeated blocks.
TEST(Programs, EachProgramKeepsTheFiguresOfItsPeriods) {
  Child::Proc rcv = Child::Exec(rcvExe);
  ASSERT_TRUE(Attached("TovrelRcv.log")) << rcv.Err();
  Child::Proc snd = Child::Exec(sndExe);
  ASSERT_TRUE(Attached("TovrelSnd.log")) << snd.Err();
  constexpr std::uint64_t stallMs = 1500;
  rcv.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
  rcv.Signal(SIGCONT);
  StatsRead::Figures r =
      StatsRead::AfterStall([] { return FiguresOf(rcvStats); }, stallMs, std::chrono::seconds(20));
  EXPECT_EQ(StatsRead::StallProblems(r, stallMs), "");
  EXPECT_EQ(r["pid"], static_cast<std::uint64_t>(rcv.Pid()));
  EXPECT_EQ(r["frequency"], 1000000000u);
  EXPECT_GT(r["blocksNew"], 1u) << "the sender's blocks move on";

  StatsRead::Figures s = FiguresOf(sndStats);
  EXPECT_EQ(s["pid"], static_cast<std::uint64_t>(snd.Pid()));
  EXPECT_GT(s["woken"], 0u);
  EXPECT_EQ(s["woken"] + s["missed"], s["served"]) << StatsRead::Line(s);
  EXPECT_EQ(s["blocksRead"], 0u);

  // The sender stopped in turn shows the stall in its own figures; meanwhile the receiver reads
  // the same block over and over: of 50 reads, at most the first is new (the sender's last write).
  // A sender stopped in the middle of its copy holds Main's mutex, and the receiver waits for it
  // instead of reading: the sender goes on and is stopped again, until a stop finds it outside.
  const auto state = [&] {
    const std::string stat = Child::ReadFile("/proc/" + std::to_string(snd.Pid()) + "/stat");
    return stat.find(") T ") != std::string::npos;  // "pid (name) T ...": stopped
  };
  const auto until = [](const auto& done) {
    for (const auto end = std::chrono::steady_clock::now() + 20s; !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  std::chrono::steady_clock::time_point stopAt;
  StatsRead::Figures before, during;
  for (int attempt = 0; attempt < 20; ++attempt) {
    snd.Signal(SIGSTOP);
    ASSERT_TRUE(until(state)) << "the sender did not stop";
    stopAt = std::chrono::steady_clock::now();
    before = during = FiguresOf(rcvStats);
    for (const auto end = stopAt + 3s;
         during["blocksRead"] < before["blocksRead"] + 50 && std::chrono::steady_clock::now() < end;
         during = FiguresOf(rcvStats))
      std::this_thread::sleep_for(2ms);
    if (during["blocksRead"] >= before["blocksRead"] + 50) break;
    snd.Signal(SIGCONT);
    ASSERT_TRUE(until([&] { return !state(); })) << "the sender did not go on";
    std::this_thread::sleep_for(3ms);
  }
  const std::uint64_t reads = during["blocksRead"] - before["blocksRead"];
  EXPECT_GE(reads, 50u) << "the receiver read no blocks while the sender stood still: "
                        << StatsRead::Line(during);
  EXPECT_GE(during["blocksRepeated"] - before["blocksRepeated"] + 1, reads)
      << "blocks of a sender that stands still counted new: " << StatsRead::Line(during);
  std::this_thread::sleep_until(stopAt + std::chrono::milliseconds(stallMs));
  snd.Signal(SIGCONT);
  s = StatsRead::AfterStall([] { return FiguresOf(sndStats); }, stallMs, std::chrono::seconds(20));
  EXPECT_EQ(StatsRead::StallProblems(s, stallMs), "");
  for (Child::Proc* p : {&snd, &rcv}) {
    p->Signal(SIGINT);
    ASSERT_TRUE(p->Wait());
    EXPECT_EQ(p->Code(), 255);
  }
}

// The receiver counts each block it reads new or repeated, and the values that it never saw
// skipped. The sender's part is played by the step runner, which writes each value once the
// receiver has read the one before at least twice: 0 (Main as it was made), then 5, 9, 10, 250 and
// 3, a move of 9 across the wrap of the byte.
TEST(Programs, TheReceiverCountsBlocksNewRepeatedAndSkipped) {
  Child::Proc rcv = Child::Exec(rcvExe);
  ASSERT_TRUE(Attached("TovrelRcv.log")) << rcv.Err();
  const auto twoMoreReads = [] {
    const std::uint64_t n = FiguresOf(rcvStats)["blocksRead"];
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (FiguresOf(rcvStats)["blocksRead"] < n + 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(2ms);
  };
  const std::vector<std::string> values = {"5", "9", "10", "250", "3"};
  Child::Args steps = {"tovrel", "wrtr", "main"};
  for (const std::string& v : values) steps.insert(steps.end(), {"hold", v, "write", v, "128"});
  Child::Proc w = Steps::Run(steps, Steps::Dir("w"));
  std::string out = "tovrel\nwrtr\n";
  for (const std::string& v : values) {
    out += "hold " + v + "\n";
    ASSERT_TRUE(w.WaitForOut(out)) << w.Out() << w.Err();
    twoMoreReads();
    Steps::Go(v);
    out += "write 128\n";
  }
  ASSERT_TRUE(w.Wait()) << w.Out();
  EXPECT_EQ(w.Out(), out);
  twoMoreReads();
  StatsRead::Figures f = FiguresOf(rcvStats);
  EXPECT_EQ(f["blocksNew"], 6u) << StatsRead::Line(f);
  EXPECT_EQ(f["blocksSkipped"], 4u + 3u + 0u + 239u + 8u) << StatsRead::Line(f);
  EXPECT_EQ(f["blocksRepeated"], f["blocksRead"] - 6) << StatsRead::Line(f);
  rcv.Signal(SIGINT);
  ASSERT_TRUE(rcv.Wait());
  EXPECT_EQ(rcv.Code(), 255);
}

// The figures are an extra: a receiver whose object another receiver keeps, and one that cannot
// make it (a directory under its name), record nothing and run as ever, with the same lines in
// their logs as the receiver that keeps its figures; only the failure is said, by the layer, on
// standard error.
TEST(Programs, AProgramThatKeepsNoFiguresRunsAsEver) {
  const auto run = [](const std::string& dir, const std::string& err,
                      const std::function<void(Child::Proc&)>& whileRunning) {
    Child::Proc p = Child::Exec(rcvExe, {}, {.cwd = dir, .env = {}});
    EXPECT_TRUE(Attached(dir + "/TovrelRcv.log")) << p.Err();
    whileRunning(p);
    p.Signal(SIGINT);
    EXPECT_TRUE(p.Wait());
    EXPECT_EQ(p.Code(), 255);
    EXPECT_EQ(p.Out(), Logs::signalMsg);
    EXPECT_EQ(p.Err(), err);
    const std::vector<std::string> l = LastRun(dir + "/TovrelRcv.log");
    ExpectOrderlyEnd(l);
    return l.size();
  };
  // The first receiver keeps its figures; the second, which finds them kept, runs beside it.
  size_t second = 0;
  const size_t first = run(Steps::Dir("first"), "", [&](Child::Proc& p) {
    EXPECT_EQ(FiguresOf(rcvStats)["pid"], static_cast<std::uint64_t>(p.Pid()));
    second = run(Steps::Dir("second"), "", [&](Child::Proc&) {
      EXPECT_EQ(FiguresOf(rcvStats)["pid"], static_cast<std::uint64_t>(p.Pid()));
    });
  });
  EXPECT_EQ(second, first);
  // The object's file is left behind by its last holder; a directory takes its place.
  const std::string file = SessionDir() + "/" + JudgeContract::StatsObject("TovrelRcv").File();
  fs::remove(file);
  fs::create_directory(file);
  const size_t third =
      run(Steps::Dir("third"), "Os: object \"" + file + "\" refused: it is a directory\r\n",
          [](Child::Proc&) {});
  EXPECT_EQ(third, first);
}

// Runs a program (the arguments after the first) with its standard descriptors and limits set
// up as the first argument says, a list of:
//   gone        standard output is a pipe whose reader has already gone
//   close1, close2   that descriptor is closed
//   fsize=N     files may grow to N bytes at most (RLIMIT_FSIZE)
// The program replaces the role, so its exit code is the child's.
CHILD_ROLE(ExecWith) {
  std::istringstream setup(args.at(0));
  for (std::string s; std::getline(setup, s, ',');) {
    if (s == "gone") {
      int p[2];
      if (pipe(p) != 0 || close(p[0]) != 0 || dup2(p[1], 1) != 1) return 2;
      close(p[1]);
    } else if (s == "close1" || s == "close2") {
      close(s == "close1" ? 1 : 2);
    } else if (s.rfind("fsize=", 0) == 0) {
      const rlim_t n = std::stoull(s.substr(6));
      const rlimit l{n, n};
      if (setrlimit(RLIMIT_FSIZE, &l) != 0) return 2;
    }
  }
  return Child::ReplaceBy(args, 1);
}

// A console whose reader has gone (`TovrelRcv | head -1` after head ended, a closed terminal):
// a failed console write is only a failed write. The help still ends with 0; a torn block is
// still reported in the log, and the program ends as it would otherwise; Ctrl+C still runs the
// whole shutdown.
TEST(Programs, AConsoleWhoseReaderHasGoneIsOnlyAFailedWrite) {
  std::vector<unsigned char> torn(128, 0);
  torn[0] = 1;
  struct Case {
    const char* name;
    Child::Args args;
    std::function<void(Child::Proc&)> act;  // once the receiver has attached
    int code;
    std::string logHas;  // "": nothing in particular
  } cases[] = {
      {"help", {"-h"}, nullptr, 0, ""},
      {"torn block",
       {},
       [&](Child::Proc&) { WriteMain(torn); },
       255,
       "TovrelRc E " + std::string(JudgeContract::tornBlock) + "1 128  01"},
      {"Ctrl+C", {}, [](Child::Proc& p) { p.Signal(SIGINT); }, 255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = (fs::current_path() / c.name).string();
    fs::create_directory(dir);
    Child::Args a = {"gone", rcvExe};
    a.insert(a.end(), c.args.begin(), c.args.end());
    Child::Proc p = Child::Start("ExecWith", a, {.cwd = dir, .env = {}});
    if (c.act) {
      ASSERT_TRUE(Attached(dir + "/TovrelRcv.log")) << p.Err();
      c.act(p);
    }
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.Signalled(), 0);
    EXPECT_EQ(p.Code(), c.code) << p.Err();
    EXPECT_EQ(p.Err(), "");
    const std::vector<std::string> l = LastRun(dir + "/TovrelRcv.log");
    if (!c.logHas.empty()) {
      EXPECT_TRUE(Has(l, c.logHas));
    }
    ExpectOrderlyEnd(l);
  }
}

// Standard descriptors closed at start-up (">&-", a service manager) are opened on /dev/null
// before the log is: the help text and a command-line error go nowhere, never into the log,
// whose every line keeps the log's layout.
TEST(Programs, ClosedStandardDescriptorsNeverLeadIntoTheLog) {
  const std::regex layout(R"([0-9]{8} [0-9]{6}\.[0-9]{3} [0-9A-F]{8} .{8} [MWEF] .*)");
  struct Case {
    const char* setup;
    const char* exe;
    const char* arg;
    int code;
  } cases[] = {
      {"close1", rcvExe.c_str(), "-h", 0},
      {"close2", rcvExe.c_str(), "-x", 255},
      {"close1,close2", sndExe.c_str(), "-x", 255},
      {"close1,close2", sndExe.c_str(), "-h", 0},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setup) + " " + c.exe + " " + c.arg);
    const std::string dir = (fs::current_path() / std::to_string(k++)).string();
    fs::create_directory(dir);
    Child::Proc p = Child::Start("ExecWith", {c.setup, c.exe, c.arg}, {.cwd = dir, .env = {}});
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.Code(), c.code);
    const std::string log = dir + "/" + fs::path(c.exe).filename().string() + ".log";
    const std::vector<std::string> l = Logs::Lines(log);
    ASSERT_GE(l.size(), 3u);
    for (size_t i = 0; i < l.size(); ++i)
      EXPECT_TRUE(std::regex_match(l[i], layout)) << "line " << i << ": " << l[i];
    EXPECT_EQ(Child::ReadFile(log).substr(Child::ReadFile(log).size() - 2), "\r\n");
  }
}

}  // namespace
