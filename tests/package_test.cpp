// The packages as users get them. The Debian package of the release build (TOVREL_DEB),
// unpacked as dpkg unpacks it. The example program of examples/, TovrelWch, built outside this
// tree against the installed framework, for Linux (TOVREL_EXAMPLE) and for the x86-64 Windows
// build (TOVREL_EXAMPLE_WINDOWS, under wine64 beside that build's short-run programs): it
// behaves as a program of this tree, and it meets the pair.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JudgeContract.h"
#include "child.h"
#include "logs.h"
#ifdef TOVREL_EXAMPLE_WINDOWS
#include "wine.h"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Logs::ExpectOrderlyEnd;
using Logs::Has;
using Logs::LastRun;

// A fresh directory of the test, for a program that keeps its log there.
std::string Dir(const std::string& name) {
  const std::string d = (fs::current_path() / name).string();
  fs::create_directory(d);
  return d;
}

// Replaces every s in t by r.
std::string Replace(std::string t, const std::string& s, const std::string& r) {
  for (size_t i = 0; (i = t.find(s, i)) != std::string::npos; i += r.size())
    t.replace(i, s.size(), r);
  return t;
}

// ---- The Debian package -----------------------------------------------------------------------

#ifdef TOVREL_DEB
// What `program args` prints, for a test: the command must succeed.
std::string Output(const std::string& program, const Child::Args& args) {
  Child::Proc p = Child::Exec(program, args);
  EXPECT_TRUE(p.Wait(60s)) << p.Ending();
  EXPECT_EQ(p.Code(), 0) << p.Ending();
  return p.Out();
}

std::string DpkgDeb(const Child::Args& args) {
  return Output(TOVREL_DPKG_DEB, args);
}

// The package is named tovrel and declares what the programs need, the C and C++ run-time
// libraries; it holds the programs and the runner in /usr/bin, their manual pages, and the
// README, the changelog and the copyright file in /usr/share/doc/tovrel, nothing else, and the
// programs run from where it puts them and give the help text of the build (the runner its
// --help).
TEST(Deb, ThePackageAsShippedHoldsProgramsThatRun) {
  EXPECT_EQ(DpkgDeb({"-f", TOVREL_DEB, "Package"}), "tovrel\n");
  const std::string depends = DpkgDeb({"-f", TOVREL_DEB, "Depends"});
  for (const char* lib : {"libc6 ", "libstdc++6 "})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " is missing: " << depends;
  const std::string root = Dir("root");
  DpkgDeb({"-x", TOVREL_DEB, root});
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) files.push_back(fs::relative(e.path(), root).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{
                       "usr/bin/TovrelRcv", "usr/bin/TovrelRun", "usr/bin/TovrelSnd",
                       "usr/share/doc/tovrel/README.md", "usr/share/doc/tovrel/changelog.gz",
                       "usr/share/doc/tovrel/copyright", "usr/share/man/man1/TovrelRcv.1.gz",
                       "usr/share/man/man1/TovrelRun.1.gz", "usr/share/man/man1/TovrelSnd.1.gz"}));
  const struct {
    const char *exe, *built, *help;
  } programs[] = {{"TovrelRcv", TOVREL_RCV, "-h"},
                  {"TovrelSnd", TOVREL_SND, "-h"},
                  {"TovrelRun", TOVREL_RUN, "--help"}};
  for (const auto& [exe, built, help] : programs) {
    SCOPED_TRACE(exe);
    Child::Proc p = Child::Exec(root + "/usr/bin/" + exe, {help}, {.cwd = Dir("p"), .env = {}});
    Child::Proc b = Child::Exec(built, {help}, {.cwd = Dir("b"), .env = {}});
    ASSERT_TRUE(p.Wait()) << p.Ending();
    ASSERT_TRUE(b.Wait()) << b.Ending();
    EXPECT_EQ(p.Code(), 0) << p.Ending();
    EXPECT_NE(b.Out(), "");
    EXPECT_EQ(p.Out(), b.Out());
  }
}

// The text of a manual page's section, from its .SH line to the next one.
std::string Section(const std::string& page, const std::string& name) {
  const std::string head = ".SH " + (name.find(' ') == std::string::npos ? name : '"' + name + '"');
  const size_t at = page.find("\n" + head + "\n");
  if (at == std::string::npos) return "";
  const size_t end = page.find("\n.SH ", at + 1);
  return page.substr(at + head.size() + 2,
                     end == std::string::npos ? std::string::npos : end - at - head.size() - 2);
}

// Each program's manual page, made from its own help text: its name line, its synopsis, every
// option its help names, and its exit codes; the runner's also its verdicts, the files it writes
// and what it refuses. Beside them the changelog, whose newest entry is the package's version,
// and the copyright file in Debian's machine-readable format, naming the holders and saying that
// no licence has been chosen.
TEST(Deb, CarriesManualPagesChangelogAndCopyright) {
  const std::string root = Dir("root");
  DpkgDeb({"-x", TOVREL_DEB, root});
  const struct {
    const char *exe, *built, *help;
    std::vector<std::string> codes, sections;
  } programs[] = {
      {"TovrelRun", TOVREL_RUN, "--help", {"0", "1", "2", "3"}, {"VERDICTS", "FILES", "REFUSED"}},
      {"TovrelRcv", TOVREL_RCV, "-h", {"0", "255", "9"}, {"FILES"}},
      {"TovrelSnd", TOVREL_SND, "-h", {"0", "255", "9"}, {"FILES"}}};
  for (const auto& [exe, built, help, codes, sections] : programs) {
    SCOPED_TRACE(exe);
    const std::string page = Replace(
        Output(TOVREL_GZIP, {"-dc", root + "/usr/share/man/man1/" + exe + ".1.gz"}), "\\-", "-");
    EXPECT_EQ(Section(page, "NAME").rfind(std::string(exe) + " - ", 0), 0u)
        << Section(page, "NAME");
    EXPECT_NE(Section(page, "SYNOPSIS").find(".B " + std::string(exe) + "\n"), std::string::npos)
        << Section(page, "SYNOPSIS");
    Child::Proc b = Child::Exec(built, {help}, {.cwd = Dir("b"), .env = {}});
    ASSERT_TRUE(b.Wait()) << b.Ending();
    const std::string text = b.Out(), options = Section(page, "OPTIONS");
    const std::regex option(R"((?:^|[\s'\[])(--?[a-z][a-z-]*))");
    std::string missing;
    int n = 0;
    for (auto o = std::sregex_iterator(text.begin(), text.end(), option);
         o != std::sregex_iterator(); ++o, ++n)
      if (options.find((*o)[1].str()) == std::string::npos) missing += " " + (*o)[1].str();
    EXPECT_GE(n, 5) << "few options found in the help:\n" << text;
    EXPECT_EQ(missing, "") << "options of the help missing in the page's OPTIONS section";
    const std::string status = Section(page, "EXIT STATUS");
    for (const std::string& c : codes)
      EXPECT_NE(status.find(".B " + c + "\n"), std::string::npos)
          << "exit code " << c << " is missing:\n"
          << status;
    for (const std::string& s : sections) EXPECT_NE(Section(page, s), "") << s << " is missing";
  }
  const std::string doc = root + "/usr/share/doc/tovrel/";
  const std::string changelog = Output(TOVREL_GZIP, {"-dc", doc + "changelog.gz"});
  const std::string version = DpkgDeb({"-f", TOVREL_DEB, "Version"});
  EXPECT_EQ(changelog.substr(0, changelog.find('\n')),
            "tovrel (" + version.substr(0, version.find('\n')) + ") unstable; urgency=medium");
  EXPECT_TRUE(std::regex_search(changelog, std::regex(R"(\n -- .+ <.+>  \w{3}, \d+ \w{3} \d{4} )")))
      << "no maintainer line in the changelog:\n"
      << changelog.substr(0, 2000);
  std::ifstream in(doc + "copyright");
  ASSERT_TRUE(in) << doc << "copyright cannot be read";
  const std::string copyright{std::istreambuf_iterator<char>(in), {}};
  for (const char* line :
       {"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n",
        "\nCopyright: 2026 The Tovrel developers\n", "\nLicense: none\n"})
    EXPECT_NE(copyright.find(line), std::string::npos) << line << " is missing:\n" << copyright;
}

#ifdef TOVREL_LINTIAN
// Debian's own checker finds no error and no warning in the package.
TEST(Deb, LintianFindsNoErrorOrWarning) {
  Child::Proc p = Child::Exec(TOVREL_LINTIAN, {TOVREL_DEB}, {.cwd = Dir("lintian"), .env = {}});
  ASSERT_TRUE(p.Wait(120s)) << p.Ending();
  std::istringstream out(p.Out());
  std::string found;
  for (std::string l; std::getline(out, l);)
    if (l.rfind("E: ", 0) == 0 || l.rfind("W: ", 0) == 0) found += l + "\n";
  EXPECT_EQ(found, "") << "lintian " << TOVREL_DEB;
  EXPECT_EQ(p.Code(), 0) << "lintian ended with " << p.Code() << ": " << p.Err().substr(0, 500);
}
#endif
#endif

// ---- The example program ------------------------------------------------------------------------

#if defined(TOVREL_EXAMPLE) || defined(TOVREL_EXAMPLE_WINDOWS)

// The programs of one platform, and how a test starts them there.
struct Platform {
  std::string wch, rcv, snd;  // the watcher, and the receiver and sender of a short run time
  std::string rcvFull;        // the receiver as shipped, which runs for an hour
  std::function<Child::Proc(const std::string& exe, const Child::Args& args,
                            const std::string& dir)>
      start;
  std::chrono::seconds limit;  // for a start, and for a short run
};

// On the command line the watcher is a program of the pair's kind: the help text and every
// error in the receiver's words, with its own name and description, and the same exit codes.
void SpeaksLikeTheReceiver(const Platform& p) {
  const std::vector<Child::Args> cases = {{"-h"}, {"-x"}, {"-p", "65536"}, {"foo"}};
  for (const Child::Args& args : cases) {
    SCOPED_TRACE(args[0]);
    Child::Proc w = p.start(p.wch, args, Dir("w"));
    Child::Proc r = p.start(p.rcv, args, Dir("r"));
    ASSERT_TRUE(w.Wait(p.limit)) << w.Ending();
    ASSERT_TRUE(r.Wait(p.limit)) << r.Ending();
    const auto own = [](const std::string& s) {
      return Replace(Replace(s, "TovrelRcv", "TovrelWch"), "Shared memory receiver.",
                     "Shared memory watcher.");
    };
    EXPECT_NE(r.Out() + r.Err(), "");
    EXPECT_EQ(w.Code(), r.Code()) << w.Ending();
    EXPECT_EQ(w.Out(), own(r.Out()));
    EXPECT_EQ(w.Err(), own(r.Err()));
  }
}

// The watcher is a reader of Main, counted with the others: beside a receiver it takes the last
// reader place, and a second receiver is refused while both run on.
void TakesAReaderPlaceOfMain(const Platform& p) {
  const std::string dw = Dir("w"), dr = Dir("r");
  Child::Proc wch = p.start(p.wch, {}, dw);
  ASSERT_TRUE(Logs::Attached(dw + "/TovrelWch.log", p.limit)) << wch.Ending();
  Child::Proc rcv = p.start(p.rcvFull, {}, dr);
  ASSERT_TRUE(Logs::Attached(dr + "/TovrelRcv.log", p.limit)) << rcv.Ending();
  Child::Proc refused = p.start(p.rcv, {}, Dir("r2"));
  ASSERT_TRUE(refused.Wait(p.limit)) << refused.Ending();
  EXPECT_EQ(refused.Code(), 255) << refused.Ending();
  const std::string out = refused.Out();
  EXPECT_EQ(
      out.size() > JudgeContract::moduleAt ? out.substr(JudgeContract::moduleAt) : out,
      "Tovrel   F " + std::string(JudgeContract::tooMany) + "readers for buffer \"Main\".\r\n");
  for (Child::Proc* q : {&wch, &rcv}) EXPECT_TRUE(q->Running()) << q->Ending();
  // The first one stopped may leave the mutex of Main abandoned in the middle of a copy, and the
  // other halt on it: either way each ends with 255.
  for (Child::Proc* q : {&wch, &rcv}) {
    q->Signal(SIGINT);
    ASSERT_TRUE(q->Wait(p.limit)) << q->Ending();
    EXPECT_EQ(q->Code(), 255) << q->Ending();
  }
}

// Waits until a line of the log matches r.
bool WaitForLine(const std::string& log, const std::regex& r, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const std::string& l : LastRun(log))
      if (std::regex_match(l, r)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The watcher attaches to Main first, then the pair of a short run time starts and ends by
// itself; the watcher, stopped with Ctrl+C after that, logged a second in which the value
// changed. All three logs are in the same line format and end in order; the watcher created the
// objects, which the receiver and the sender opened.
void MeetsThePair(const Platform& p) {
  const std::string dw = Dir("w"), dr = Dir("r"), ds = Dir("s");
  const std::string logW = dw + "/TovrelWch.log", logR = dr + "/TovrelRcv.log",
                    logS = ds + "/TovrelSnd.log";
  Child::Proc wch = p.start(p.wch, {}, dw);
  ASSERT_TRUE(Logs::Attached(logW, p.limit)) << wch.Ending();
  Child::Proc rcv = p.start(p.rcv, {}, dr);
  ASSERT_TRUE(Logs::Attached(logR, p.limit)) << rcv.Ending();
  Child::Proc snd = p.start(p.snd, {}, ds);
  for (Child::Proc* q : {&snd, &rcv}) {
    ASSERT_TRUE(q->Wait(p.limit)) << q->Ending();
    EXPECT_EQ(q->Code(), 255) << q->Ending();
    EXPECT_EQ(q->Out(), "");
    EXPECT_EQ(q->Err(), "");
  }
  // The second in which the sender last wrote is logged at its end.
  EXPECT_TRUE(WaitForLine(
      logW,
      std::regex(R"(.{29}TovrelWc M Update: [1-9][0-9]* changes in [0-9]+ periods, value [0-9]+)"),
      p.limit))
      << "the watcher never saw the value change";
  EXPECT_TRUE(wch.Running()) << wch.Ending();
  wch.Signal(SIGINT);
  ASSERT_TRUE(wch.Wait(p.limit)) << wch.Ending();
  EXPECT_EQ(wch.Code(), 255) << wch.Ending();
  EXPECT_EQ(wch.Out(), Logs::signalMsg);
  EXPECT_EQ(wch.Err(), "");

  const std::vector<std::string> w = LastRun(logW), r = LastRun(logR), s = LastRun(logS);
  const std::regex head(R"(\d{8} \d{6}\.\d{3} [0-9A-F]{8} .{8} [MWEF] .*)");
  for (const auto* l : {&w, &r, &s}) {
    for (const std::string& line : *l) EXPECT_TRUE(std::regex_match(line, head)) << line;
    ExpectOrderlyEnd(*l);
  }
  EXPECT_FALSE(Has(r, JudgeContract::tornBlock)) << "the receiver found a torn block";
  const std::string created = "NewShm: CreateFileMapping succeeded, error code 0",
                    opened = "NewShm: CreateFileMapping succeeded, error code 183";
  EXPECT_TRUE(Has(w, created));
  EXPECT_FALSE(Has(w, opened));
  for (const auto* l : {&r, &s}) {
    EXPECT_TRUE(Has(*l, opened));
    EXPECT_FALSE(Has(*l, created));
  }
}

#ifdef TOVREL_EXAMPLE
Platform OnLinux() {
  return {TOVREL_EXAMPLE,
          TOVREL_RCV_SHORT,
          TOVREL_SND_SHORT,
          TOVREL_RCV,
          [](const std::string& exe, const Child::Args& args, const std::string& dir) {
            return Child::Exec(exe, args, {.cwd = dir, .env = {}});
          },
          30s};
}

TEST(Example, SpeaksLikeTheReceiver) {
  SpeaksLikeTheReceiver(OnLinux());
}

TEST(Example, TakesAReaderPlaceOfMain) {
  TakesAReaderPlaceOfMain(OnLinux());
}

TEST(Example, MeetsThePair) {
  MeetsThePair(OnLinux());
}
#endif

#ifdef TOVREL_EXAMPLE_WINDOWS
// The x86-64 Windows build under wine64, with the programs of its short-run build.
class ExampleOnWine : public WineTest {
 protected:
  Platform OnWine() const {
    const std::string bin = TOVREL_WINDOWS_SHORT_BIN;
    return {TOVREL_EXAMPLE_WINDOWS,
            bin + "/TovrelRcv.exe",
            bin + "/TovrelSnd.exe",
            Exe("TovrelRcv.exe"),
            [this](const std::string& exe, const Child::Args& args, const std::string& dir) {
              return Win(exe, args, dir);
            },
            120s};  // a first start in a fresh prefix starts Wine's services too
  }
};

TEST_P(ExampleOnWine, SpeaksLikeTheReceiver) {
  SpeaksLikeTheReceiver(OnWine());
}

TEST_P(ExampleOnWine, TakesAReaderPlaceOfMain) {
  TakesAReaderPlaceOfMain(OnWine());
}

TEST_P(ExampleOnWine, MeetsThePair) {
  MeetsThePair(OnWine());
}

std::vector<WinBuild> X64() {
  std::vector<WinBuild> v;
  for (const WinBuild& b : WinBuilds())
    if (b.name == "x64") v.push_back(b);
  return v;
}
INSTANTIATE_TEST_SUITE_P(, ExampleOnWine, testing::ValuesIn(X64()),
                         [](const testing::TestParamInfo<WinBuild>& i) { return i.param.name; });
#endif
#endif

}  // namespace
