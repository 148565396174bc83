// The Windows builds on the Windows API, under Wine (wine.h): every test runs once for the
// x86-64 build under wine64 and once for the i686 build under 32-bit Wine, with the programs
// and the step runner steps.exe (steps.h) of that build. The platform layer's own contract is
// tested in contract_test.cpp. Where the behaviour is the
// same on both platforms, the Linux build runs beside it and the two outputs are compared.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "JudgeContract.h"
#include "child.h"
#include "logs.h"
#include "stats.h"
#include "steps.h"
#include "wine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string rcvLinux = TOVREL_RCV, sndLinux = TOVREL_SND;

constexpr std::uint64_t maxLog = 134217728;  // the log file's limit
constexpr std::uint64_t markLen = 82;        // the start marker line, with its line end
// A limit for a Windows program's start and run under Wine: its first start in a fresh prefix
// starts Wine's services too, which takes seconds, and half a minute on a loaded machine.
constexpr auto wineLimit = 120s;

// Every test runs once per Windows build, with the build's programs and its probe.
class Wine : public WineTest {
 protected:
  const std::string rcvWin = Exe("TovrelRcv.exe"), sndWin = Exe("TovrelSnd.exe");
  const std::string probe = Exe("probe/steps.exe");
};
TOVREL_WINE_BUILDS(Wine);

// A fresh directory of the test, for a program that keeps its log there.
std::string Dir(const std::string& name) {
  const std::string d = (fs::current_path() / name).string();
  fs::create_directory(d);
  return d;
}

using Logs::Attached;
using Logs::ExpectOrderlyEnd;
using Logs::Has;
using Logs::LastRun;
using Logs::Lines;

// A log line with its date, time and ticks taken off, and the values that differ from run to
// run or between the platforms masked: the tick value, the current directory, the addresses of
// the views and Mot's count of periods.
std::string Masked(const std::string& line) {
  std::string s = line.size() > JudgeContract::moduleAt ? line.substr(JudgeContract::moduleAt)
                                                        : "<short line> " + line;
  static const struct {
    std::regex re;
    const char* with;
  } masks[] = {{std::regex("(Log      M ticks) +[0-9A-F]+$"), "$1 *"},
               {std::regex("(Config   M   dir :) '.*'$"), "$1 *"},
               {std::regex("(MapViewOfFile succeeded, adr) +[0-9A-F]+$"), "$1 *"},
               {std::regex("(" + Logs::periodsColumns + ")[0-9]+$"), "$1*"}};
  for (const auto& m : masks) s = std::regex_replace(s, m.re, m.with);
  return s;
}

std::vector<std::string> MaskedRun(const std::string& log) {
  std::vector<std::string> v;
  for (const std::string& l : LastRun(log)) v.push_back(Masked(l));
  return v;
}

// Runs a program until it has attached to Main, then stops it with Ctrl+C (SIGINT, which Wine
// hands to the console handler as a Ctrl+C event).
void RunUntilCtrlC(Child::Proc p, const std::string& log) {
  ASSERT_TRUE(Attached(log, wineLimit)) << p.Ending();
  p.Signal(SIGINT);
  ASSERT_TRUE(p.Wait(wineLimit)) << p.Ending();
  EXPECT_EQ(p.Code(), 255) << p.Ending();
  EXPECT_EQ(p.Out(), Logs::signalMsg);
}

// ---- The build ----------------------------------------------------------------------------------

// What objdump tells of a Windows program: its file format and the DLLs it imports (lower case,
// sorted).
struct PeInfo {
  std::string format;
  std::vector<std::string> dlls;
};
PeInfo Pe(const std::string& exe) {
  Child::Proc p = Child::Exec(TOVREL_OBJDUMP, {"-p", exe});
  PeInfo r;
  if (!p.Wait() || p.Code() != 0) return r;
  const std::string out = p.Out();
  std::smatch m;
  if (std::regex_search(out, m, std::regex("file format (\\S+)"))) r.format = m[1];
  const std::regex dll(R"(DLL Name: (\S+))");
  for (std::sregex_iterator i(out.begin(), out.end(), dll), end; i != end; ++i) {
    std::string n = (*i)[1];
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    r.dlls.push_back(n);
  }
  std::sort(r.dlls.begin(), r.dlls.end());
  return r;
}

// The file format of each build's programs.
std::string Format(const WinBuild& b) {
  return b.name == "x86" ? "pei-i386" : "pei-x86-64";
}

// Linked statically against the C and C++ run-time libraries: the programs and the runner
// import from the system's own libraries only, which every Windows installation has (the runner
// also advapi32, for the security of its working folder); each build is made for its own
// machine.
TEST_P(Wine, TheProgramsImportSystemLibrariesOnly) {
  const std::vector<std::string> system = {"kernel32.dll", "msvcrt.dll", "winmm.dll"};
  for (const auto& [exe, dlls] :
       {std::pair{rcvWin, system}, std::pair{sndWin, system},
        std::pair{Exe("TovrelRun.exe"), std::vector<std::string>{"advapi32.dll", "kernel32.dll",
                                                                 "msvcrt.dll", "winmm.dll"}}}) {
    SCOPED_TRACE(exe);
    const PeInfo pe = Pe(exe);
    EXPECT_EQ(pe.format, Format(GetParam()));
    EXPECT_EQ(pe.dlls, dlls);
  }
}

// The zip of the build (made by CPack: cpack --preset windows-<arch>), unpacked into a fresh
// folder as a user does: one folder with the two programs, the runner and the README, the README
// with CR LF line ends, the programs made for the build's machine, and each starts there under
// the build's Wine and gives the same help text as on Linux (the runner's with Windows line
// ends).
TEST_P(Wine, TheZipAsShippedHoldsProgramsThatRun) {
  const std::string name = "Tovrel-windows-" + GetParam().name;
  const std::string zip = (fs::path(GetParam().bin).parent_path() / (name + ".zip")).string();
  ASSERT_TRUE(fs::exists(zip)) << zip << " is missing: cpack --preset windows-" << GetParam().name
                               << " makes it";
  const std::string d = Dir("unpacked");
  Child::Proc x = Child::Exec(TOVREL_CMAKE, {"-E", "tar", "xf", zip}, {.cwd = d, .env = {}});
  ASSERT_TRUE(x.Wait(wineLimit)) << x.Ending();
  ASSERT_EQ(x.Code(), 0) << x.Err();
  // One folder, with the programs, the runner and the README in it.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(d)) top.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<std::string>{name});
  for (const char* f : {"README.txt", "TovrelRcv.exe", "TovrelSnd.exe", "TovrelRun.exe"})
    EXPECT_TRUE(fs::is_regular_file(d + "/" + name + "/" + f)) << f;
  // Notepad shows a text with CR LF line ends right.
  {
    const std::string t = Child::ReadFile(d + "/" + name + "/README.txt");
    size_t lines = 0, bare = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] != '\n') continue;
      if (i > 0 && t[i - 1] == '\r')
        ++lines;
      else
        ++bare;
    }
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(bare, 0u) << "README.txt: line ends without CR";
  }
  const auto lf = [](std::string s) {
    for (size_t i; (i = s.find("\r\n")) != std::string::npos;) s.erase(i, 1);
    return s;
  };
  for (const auto& [exe, linux] :
       {std::pair{"TovrelRcv.exe", rcvLinux}, std::pair{"TovrelSnd.exe", sndLinux},
        std::pair{"TovrelRun.exe", std::string(TOVREL_RUN)}}) {
    SCOPED_TRACE(exe);
    const std::string shipped = d + "/" + name + "/" + exe;
    EXPECT_EQ(Pe(shipped).format, Format(GetParam()));
    Child::Proc w = Win(shipped, {"-h"}, Dir(std::string("w") + exe));
    Child::Proc l = Child::Exec(linux, {"-h"}, {.cwd = Dir(std::string("l") + exe), .env = {}});
    ASSERT_TRUE(w.Wait(wineLimit)) << w.Ending();
    ASSERT_TRUE(l.Wait(wineLimit)) << l.Ending();
    EXPECT_EQ(w.Code(), 0) << w.Ending();
    EXPECT_NE(l.Out(), "");
    EXPECT_EQ(lf(w.Out()), lf(l.Out()));
  }
}

// ---- The platform layer -------------------------------------------------------------------------

// Ctrl+C, as the system sends it to the console group, reaches the console handler of ConSigs,
// which halts the program.
TEST_P(Wine, CtrlCHaltsTheProgramThroughTheConsoleHandler) {
  Child::Proc p = Win(probe, {"ctrlc"});
  ASSERT_TRUE(p.Wait(wineLimit)) << p.Ending();
  EXPECT_EQ(p.Code(), 255) << p.Ending();
  EXPECT_EQ(p.Out(), Logs::signalMsg);
}

// A failing call of the Windows layer, made to fail in the step runner: the layer's "Os:" line on
// standard error, then the module's own text, and nothing left behind (a log that could not be
// made is not there). The same failure on Linux gives the same texts, but for the parts that
// must differ: the object's name or path, the call, the system's message and code in the "Os:"
// line, and the error code in the module's text.
std::string MaskedFailure(const std::string& text) {
  static const std::regex os(R"(^Os: ([a-z ]+) "[^"]*": \S+ failed: .*\r$)"),
      code("(error code) [0-9]+"), head(R"(^\d{8} \d{6}\.\d{3} [0-9A-F]{8} )");
  std::string r;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    l = std::regex_replace(l, os, "Os: $1 \"*\": * failed: *\r");
    l = std::regex_replace(std::regex_replace(l, code, "$1 *"), head, "");
    r += l + "\n";
  }
  return r;
}

TEST_P(Wine, AFailingCallIsExplainedBeforeTheModulesTextAsOnLinux) {
  struct Case {
    const char* win;    // the call that fails, its error and the calls before it that work
    const char* linux;  // the Linux layer's call that fails in the same place
    std::string os;     // the start of the Windows layer's "Os:" line
    std::string text;   // the module's text, at the end of the output or of standard error
  } cases[] = {
      {"CreateMutexA 5 0", "fcntl_OFD 5 0",
       "object \"" + std::string(JudgeContract::countsMutex.Name()) + "\": CreateMutexA",
       "Tovrel   F NewMtx: CreateMutex failed, error code 5\r\n"},
      {"MapViewOfFile 8 0", "mmap 12 2",
       "object \"" + std::string(JudgeContract::countsBuffer.Name()) + "\": MapViewOfFile",
       "Tovrel   F NewShm: MapViewOfFile failed, error code 8\r\n"},
      {"CreateFileA 5 0", "open 13 0", "log file \"TovrelRcv.log\": CreateFileA",
       "Run-time error: Log: create \"TovrelRcv.log\" failed, error code 5\r\n"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.win);
    const std::string dw = Dir("w" + std::to_string(k)), dl = Dir("l" + std::to_string(k++));
    auto Steps = [](const char* fault) {
      Child::Args a{"fault"};
      std::istringstream in(fault);
      for (std::string w; in >> w;) a.push_back(w);
      for (const char* s : {"tovrel", "rdr", "main"}) a.push_back(s);
      return a;
    };
    Child::Proc w = Win(probe, Steps(c.win), dw);
    Child::Proc l = Steps::Run(Steps(c.linux), dl);
    ASSERT_TRUE(w.Wait(wineLimit)) << w.Ending();
    ASSERT_TRUE(l.Wait(wineLimit)) << l.Ending();
    EXPECT_EQ(w.Code(), 255) << w.Ending();
    EXPECT_EQ(l.Code(), 255) << l.Ending();
    const std::string err = w.Err();
    EXPECT_TRUE(err.starts_with("Os: " + c.os + " failed: ")) << err;
    const std::string line = err.substr(0, err.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(Os: .* failed: [^\r\n]+ \(error \d+\)\r\n)")))
        << line;
    EXPECT_TRUE(err.ends_with(c.text) || w.Out().ends_with(c.text)) << w.Out() << err;
    EXPECT_EQ(MaskedFailure(w.Err()), MaskedFailure(l.Err()));
    EXPECT_EQ(MaskedFailure(w.Out()), MaskedFailure(l.Out()));
    if (std::string(c.win).starts_with("CreateFileA")) {
      EXPECT_FALSE(fs::exists(dw + "/TovrelRcv.log"));
    }
  }
}

// ---- The programs -------------------------------------------------------------------------------

// Ctrl+C ends a program on the handler's thread while its main thread may be in the middle of
// a copy, owning the Main mutex; the other program's next Enter then finds the mutex abandoned
// and halts (AnAbandonedBufferMutexHaltsTheNextEnter). Under Wine a signal takes long enough to
// arrive that this is seen now and then, so here the probe owns the mutex while both programs
// are signalled: each is stopped waiting for it, outside a copy.
TEST_P(Wine, SenderAndReceiverRunTogetherUntilCtrlC) {
  Child::Proc rcv = Win(rcvWin);
  ASSERT_TRUE(Attached("TovrelRcv.log", wineLimit)) << rcv.Ending();
  Child::Proc snd = Win(sndWin);
  ASSERT_TRUE(Attached("TovrelSnd.log", wineLimit)) << snd.Ending();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(rcv.Running());
  EXPECT_TRUE(snd.Running());
  Child::Proc owner =
      Win(probe, {"mtx", JudgeContract::mainMutex.Name(), "wait", "hold", "go"}, Dir("p"));
  ASSERT_TRUE(owner.WaitForOut("hold go\n", wineLimit)) << owner.Ending();
  EXPECT_EQ(owner.Out(), "mtx 183\nwait 0\nhold go\n");
  snd.Signal(SIGINT);
  rcv.Signal(SIGINT);
  ASSERT_TRUE(snd.Wait(wineLimit)) << snd.Ending();
  ASSERT_TRUE(rcv.Wait(wineLimit)) << rcv.Ending();
  Steps::Go("go");
  ASSERT_TRUE(owner.Wait(wineLimit)) << owner.Ending();
  const std::vector<std::string> r = LastRun("TovrelRcv.log"), s = LastRun("TovrelSnd.log");
  Logs::ExpectPairEndedByCtrlC(rcv, snd, r, s);
}

TEST_P(Wine, ParticipantsBeyondTheLimitsAreRefused) {
  const std::string d1 = Dir("rcv1"), d2 = Dir("rcv2"), ds = Dir("snd1"), d3 = Dir("rcv3"),
                    ds2 = Dir("snd2");
  Child::Proc rcv1 = Win(rcvWin, {}, d1);
  ASSERT_TRUE(Attached(d1 + "/TovrelRcv.log", wineLimit)) << rcv1.Ending();
  Child::Proc snd1 = Win(sndWin, {}, ds);
  ASSERT_TRUE(Attached(ds + "/TovrelSnd.log", wineLimit)) << snd1.Ending();
  Child::Proc rcv2 = Win(rcvWin, {}, d2);
  ASSERT_TRUE(Attached(d2 + "/TovrelRcv.log", wineLimit)) << rcv2.Ending();
  struct {
    const std::string dir, exe, refusal;
  } cases[] = {
      {d3, rcvWin, JudgeContract::tooMany + std::string("readers for buffer \"Main\".")},
      {ds2, sndWin, JudgeContract::tooMany + std::string("writers for buffer \"Main\".")},
  };
  for (const auto& c : cases) {
    Child::Proc p = Win(c.exe, {}, c.dir);
    ASSERT_TRUE(p.Wait(wineLimit)) << p.Ending();
    EXPECT_EQ(p.Code(), 255) << p.Ending();
    const std::string out = p.Out();
    EXPECT_TRUE(std::regex_match(out.substr(0, JudgeContract::moduleAt),
                                 std::regex(R"(\d{8} \d{6}\.\d{3} [0-9A-F]{8} )")))
        << out;
    EXPECT_EQ(Masked(out), "Tovrel   F " + c.refusal + "\r\n");
  }
  for (Child::Proc* p : {&rcv1, &snd1, &rcv2}) EXPECT_TRUE(p->Running());
  for (Child::Proc* p : {&rcv1, &snd1, &rcv2}) {
    p->Signal(SIGINT);
    ASSERT_TRUE(p->Wait(wineLimit)) << p->Ending();
    EXPECT_EQ(p->Code(), 255) << p->Ending();
  }
  EXPECT_FALSE(Has(LastRun(d1 + "/TovrelRcv.log"), JudgeContract::tornBlock));
  EXPECT_FALSE(Has(LastRun(d2 + "/TovrelRcv.log"), JudgeContract::tornBlock));
}

// The receiver's check sees a block that is not uniform (written by the probe into Main): the
// run without "Check:" lines above means something.
TEST_P(Wine, TheReceiverReportsANonUniformBlock) {
  Child::Proc rcv = Win(rcvWin);
  ASSERT_TRUE(Attached("TovrelRcv.log", wineLimit)) << rcv.Ending();
  Child::Proc w =
      Win(probe, {"shm", JudgeContract::mainBuffer.Name(), "512", "view", "128", "poke", "1", "1"},
          Dir("p"));
  ASSERT_TRUE(w.Wait(wineLimit)) << w.Ending();
  EXPECT_EQ(w.Out(), "shm 183\nview\npoke\n");
  ASSERT_TRUE(rcv.Wait(wineLimit)) << rcv.Ending();
  EXPECT_EQ(rcv.Code(), 255) << rcv.Ending();
  std::string want = "TovrelRc E " + std::string(JudgeContract::tornBlock) + "1 128  01";
  for (int i = 1; i < 128; ++i) want += " 00";
  const std::vector<std::string> l = LastRun("TovrelRcv.log");
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(Masked(l[l.size() - 3]), want);
  EXPECT_EQ(rcv.Out(), l[l.size() - 3] + "\r\n") << "the line is echoed as it stands in the log";
  ExpectOrderlyEnd(l);
}

// A process that ends while it owns the buffer mutex: the running receiver, which keeps the
// mutex alive, halts at its next Enter.
TEST_P(Wine, AnAbandonedBufferMutexHaltsTheNextEnter) {
  Child::Proc rcv = Win(rcvWin);
  ASSERT_TRUE(Attached("TovrelRcv.log", wineLimit)) << rcv.Ending();
  Child::Proc owner =
      Win(probe, {"mtx", JudgeContract::mainMutex.Name(), "wait", "exit"}, Dir("p"));
  ASSERT_TRUE(owner.Wait(wineLimit)) << owner.Ending();
  EXPECT_EQ(owner.Out(), "mtx 183\nwait 0\n");
  ASSERT_TRUE(rcv.Wait(wineLimit)) << rcv.Ending();
  EXPECT_EQ(rcv.Code(), 255) << rcv.Ending();
  const std::string fatal = "Tovrel   F " + std::string(JudgeContract::abandonedReport.View());
  const std::vector<std::string> l = LastRun("TovrelRcv.log");
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(Masked(l[l.size() - 3]), fatal);
  EXPECT_EQ(rcv.Out(), l[l.size() - 3] + "\r\n") << "the line is echoed as it stands in the log";
  ExpectOrderlyEnd(l);
}

// The receiver keeps the figures of its periods in an object of its own, which the probe reads
// whole while the receiver runs, as on Linux: stopped for 1.5 s (SIGSTOP to its Wine process), it
// shows the stall there (StatsRead::StallProblems).
TEST_P(Wine, TheReceiverKeepsTheFiguresOfAStall) {
  Child::Proc rcv = Win(rcvWin);
  ASSERT_TRUE(Attached("TovrelRcv.log", wineLimit)) << rcv.Ending();
  constexpr std::uint64_t stallMs = 1500;
  rcv.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
  rcv.Signal(SIGCONT);
  const std::string dir = Dir("p");
  const auto read = [&] {
    Child::Proc p = Win(probe, {"stats", JudgeContract::StatsObject("TovrelRcv").Name()}, dir);
    EXPECT_TRUE(p.Wait(wineLimit)) << p.Ending();
    EXPECT_TRUE(p.Out().starts_with("stats ")) << p.Ending();
    return StatsRead::Parse(p.Out().substr(p.Out().find(' ') + 1));
  };
  StatsRead::Figures f = StatsRead::AfterStall(read, stallMs, wineLimit);
  EXPECT_EQ(StatsRead::StallProblems(f, stallMs), "");
  EXPECT_GT(f["pid"], 0u);
  rcv.Signal(SIGINT);
  ASSERT_TRUE(rcv.Wait(wineLimit)) << rcv.Ending();
  EXPECT_EQ(rcv.Code(), 255) << rcv.Ending();
}

// ---- The runner ---------------------------------------------------------------------------------

// The runner ended the hard way (TerminateProcess, as the Task Manager ends a program) takes the
// programs with it: the job object that they run in ends them when its last handle, the
// runner's, closes.
TEST_P(Wine, TheProgramsDoNotOutliveTheRunner) {
  Child::Proc r = Win(Exe("TovrelRun.exe"), {"work"});
  ASSERT_TRUE(Attached("work/TovrelRcv.log", wineLimit)) << r.Ending();
  ASSERT_TRUE(Attached("work/TovrelSnd.log", wineLimit)) << r.Ending();
  Child::Proc p =
      Win(probe,
          {"procs", "TovrelRcv.exe", "procs", "TovrelSnd.exe", "endall", "TovrelRun.exe", "gone",
           "TovrelRcv.exe", "30000", "gone", "TovrelSnd.exe", "30000"},
          Dir("p"));
  ASSERT_TRUE(p.Wait(wineLimit)) << p.Ending();
  EXPECT_EQ(p.Out(), "procs 1\nprocs 1\nendall 1\ngone\ngone\n") << p.Ending();
  EXPECT_TRUE(r.Wait(wineLimit)) << r.Ending();
}

// A file of the runner's in the working folder that is not a regular file is refused before any
// program starts, in a message that names it; nothing is written through it. Wine shows a Linux
// symbolic link as a reparse point when it leads to a directory, and otherwise only by where its
// file is (proc_win32.cpp).
TEST_P(Wine, AFileInTheFolderThatIsNotARegularFileIsRefused) {
  const auto directory = [](const std::string& path) { fs::create_directory(path); };
  const auto linkToAFile = [](const std::string& path) {
    fs::create_symlink(fs::current_path() / "outside", path);
  };
  const auto linkToADirectory = [](const std::string& path) {
    fs::create_directory_symlink(fs::current_path(), path);
  };
  const struct {
    std::string name;
    void (*make)(const std::string& path);
  } cases[] = {
      {"TovrelRcv.out", directory},   {"TovrelSnd.out", directory},
      {"tovrel-run.lock", directory}, {"TovrelRcv.out", linkToAFile},
      {"TovrelSnd.out", linkToAFile}, {"tovrel-run.lock", linkToAFile},
      {"TovrelRcv.log", linkToAFile}, {"TovrelRcv.out", linkToADirectory},
  };
  { std::ofstream("outside") << "not the runner's\n"; }
  int k = 0;
  for (const auto& c : cases) {
    const std::string w = "w" + std::to_string(k++), d = Dir(w);
    SCOPED_TRACE(d + "/" + c.name);
    c.make(d + "/" + c.name);
    Child::Proc r = Win(Exe("TovrelRun.exe"), {w});
    ASSERT_TRUE(r.Wait(wineLimit)) << r.Ending();
    EXPECT_EQ(r.Code(), 2) << r.Ending();
    EXPECT_NE(r.Err().find(c.name), std::string::npos) << r.Ending();
    for (const char* log : {"/TovrelRcv.log", "/TovrelSnd.log"})
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(d + log))) << "a program was started";
    EXPECT_EQ(Child::ReadFile("outside"), "not the runner's\n");
  }
}

// ---- The same as on Linux -----------------------------------------------------------------------

TEST_P(Wine, TheHelpTextIsTheSameAsOnLinux) {
  for (const auto& [win, linux] : {std::pair{rcvWin, rcvLinux}, std::pair{sndWin, sndLinux}}) {
    SCOPED_TRACE(win);
    Child::Proc w = Win(win, {"-h"}, Dir("w"));
    Child::Proc l = Child::Exec(linux, {"-h"}, {.cwd = Dir("l"), .env = {}});
    ASSERT_TRUE(w.Wait(wineLimit)) << w.Ending();
    ASSERT_TRUE(l.Wait(wineLimit)) << l.Ending();
    EXPECT_EQ(w.Code(), 0) << w.Ending();
    EXPECT_EQ(l.Code(), 0) << l.Ending();
    EXPECT_NE(l.Out(), "");
    EXPECT_EQ(w.Out(), l.Out());
    EXPECT_EQ(w.Err(), l.Err());
  }
}

// Every kind of command-line error, in the same words on both platforms: the argument is cut by
// Windows' rules from the command line that Wine builds, and by the shell's rules on Linux. (An
// empty argument differs by design: see the README.)
TEST_P(Wine, CommandLineErrorsAreTheSameAsOnLinux) {
  const std::vector<Child::Args> cases = {
      {"-x"},          {"/x"},
      {"foo"},         {"-"},
      {"-a"},          {"-a", "1.2.3.4 "},
      {"-p"},          {"-p", "8o"},
      {"-p", "65536"}, {"-" + std::string(200, 'x')},
  };
  for (const auto& [win, linux] : {std::pair{rcvWin, rcvLinux}, std::pair{sndWin, sndLinux}}) {
    for (const Child::Args& args : cases) {
      SCOPED_TRACE(win + " " + args[0] + (args.size() > 1 ? " " + args[1] : ""));
      Child::Proc w = Win(win, args, Dir("w"));
      Child::Proc l = Child::Exec(linux, args, {.cwd = Dir("l"), .env = {}});
      ASSERT_TRUE(w.Wait(wineLimit)) << w.Ending();
      ASSERT_TRUE(l.Wait(wineLimit)) << l.Ending();
      EXPECT_EQ(l.Code(), 255) << l.Ending();
      EXPECT_EQ(w.Code(), l.Code()) << w.Ending();
      EXPECT_NE(l.Err(), "");
      EXPECT_EQ(w.Err(), l.Err());
      EXPECT_EQ(w.Out(), l.Out());
    }
  }
}

// Each line in the same layout, with the same text, on both platforms: the date, time and tick
// columns, then the module's name and the level, then the text.
TEST_P(Wine, LogLinesAreTheSameAsOnLinux) {
  const std::regex head(R"(\d{8} \d{6}\.\d{3} [0-9A-F]{8} .{8} [MWEF] .*)");
  for (const auto& [win, linux, log] : {std::tuple{rcvWin, rcvLinux, "/TovrelRcv.log"},
                                        std::tuple{sndWin, sndLinux, "/TovrelSnd.log"}}) {
    SCOPED_TRACE(win);
    const std::string dw = Dir("w" + std::string(log + 1)), dl = Dir("l" + std::string(log + 1));
    RunUntilCtrlC(Win(win, {}, dw), dw + log);
    RunUntilCtrlC(Child::Exec(linux, {}, {.cwd = dl, .env = {}}), dl + log);
    const std::vector<std::string> w = LastRun(dw + log);
    for (const std::string& l : w) EXPECT_TRUE(std::regex_match(l, head)) << l;
    EXPECT_EQ(MaskedRun(dw + log), MaskedRun(dl + log));
    ExpectOrderlyEnd(w);
  }
}

// A current log file at or near its limit (sparse, made here) is rotated by the next start as on
// Linux: the older generation moves up by one, and the new file begins with the line that did
// not fit.
TEST_P(Wine, AFullLogIsRotatedAsOnLinux) {
  for (const std::uint64_t size : {maxLog - markLen, maxLog - markLen + 1, maxLog}) {
    SCOPED_TRACE(size);
    struct Listing {
      std::vector<std::pair<std::string, std::uint64_t>> files;
      std::string current;  // the masked lines of the new current file
    } listings[2];
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(k == 0 ? "under Wine" : "on Linux");
      const std::string d = Dir((k == 0 ? "w" : "l") + std::to_string(size));
      { std::ofstream(d + "/TovrelRcv001.log") << "generation 1"; }
      { std::ofstream(d + "/TovrelRcv.log") << "old"; }
      fs::resize_file(d + "/TovrelRcv.log", size);
      Child::Proc p =
          k == 0 ? Win(rcvWin, {"-h"}, d) : Child::Exec(rcvLinux, {"-h"}, {.cwd = d, .env = {}});
      ASSERT_TRUE(p.Wait(wineLimit)) << p.Ending();
      ASSERT_EQ(p.Code(), 0) << p.Ending();
      for (const auto& e : fs::directory_iterator(d))
        listings[k].files.emplace_back(e.path().filename(), e.file_size());
      std::sort(listings[k].files.begin(), listings[k].files.end());
      // The new file holds one start's lines: anything larger is the old file, not rotated.
      const std::uint64_t current = fs::file_size(d + "/TovrelRcv.log");
      ASSERT_LT(current, 64u * 1024) << "TovrelRcv.log was not rotated: " << current << " bytes";
      for (const std::string& l : Lines(d + "/TovrelRcv.log"))
        listings[k].current += Masked(l) + "\n";
      EXPECT_EQ(Child::ReadFile(d + "/TovrelRcv002.log"), "generation 1");
      EXPECT_GE(fs::file_size(d + "/TovrelRcv001.log"), size);
    }
    EXPECT_EQ(listings[0].files, listings[1].files);
    EXPECT_TRUE(Logs::Same(listings[0].current, listings[1].current));
    EXPECT_TRUE(listings[0].current.ends_with("\n" + Logs::lastColumns + "\n"))
        << listings[0].current;
  }
}

}  // namespace
