// The report's page (tovrel-run.html) as users see it: written from a report and opened in a
// real browser, headless Chromium, which hands back the document it built (--dump-dom) and a
// picture of it (--screenshot). What is checked is what the browser made of the page: the
// verdict, a bar for each bucket of each histogram, a point for each second (or group of
// seconds) of the run, the stalls and the end of the run marked, the text of other processes
// shown as text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Judge.h"
#include "child.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* chromium = "/usr/bin/chromium";

// The last few lines of s: Chromium writes much on standard error that does not matter.
std::string Tail(const std::string& s, int lines = 6) {
  size_t at = s.size();
  for (int n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = s.rfind('\n', at - 1);
  return at == std::string::npos ? s : s.substr(at + 1);
}

// Chromium, headless, on the file page with the arguments args; false, with why, when it did
// not end well. Its profile in a directory of the test's own; no sandbox, which root cannot
// have (the tests run as root and as an ordinary user).
bool Browse(const std::string& page, const Child::Args& args, Child::Proc& p, std::string& why) {
  const std::string home = (fs::current_path() / "browser").string();
  fs::create_directories(home);
  Child::Args a = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   "--user-data-dir=" + home + "/profile"};
  a.insert(a.end(), args.begin(), args.end());
  a.push_back("file://" + (fs::current_path() / page).string());
  p = Child::Exec(chromium, a, {"", {"HOME=" + home}});
  if (!p.Wait(std::chrono::seconds(100))) {
    why = "chromium did not end within 100 s; its last words:\n" + Tail(p.Err());
    return false;
  }
  if (p.Code() != 0) {
    why = "chromium ended with exit code " + std::to_string(p.Code()) + ":\n" + Tail(p.Err());
    return false;
  }
  return true;
}

// The piece of the document that begins with head and ends with the next close after it: an
// element, or an attribute's value.
std::string Element(const std::string& dom, const std::string& head, const std::string& close) {
  const size_t from = dom.find(head);
  if (from == std::string::npos) return "";
  const size_t to = dom.find(close, from + head.size());
  return dom.substr(from, to == std::string::npos ? std::string::npos : to + close.size() - from);
}

size_t Occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

constexpr std::int64_t t0 = 1772359200000;  // 2026-03-01 10:00:00.000 UTC

// A day's run: the receiver's worst lateness of each of 86,400 seconds, three of them stalls,
// two of those in one group of 24 seconds; the sender's of 5 seconds. The command line and
// the torn block's line carry markup, a control character and bytes that are not UTF-8.
Judge::Report ADay() {
  Judge::Report r;
  r.commandLine = {"/usr/bin/TovrelRun", "--bin", "<b>bold</b> & \"q\"", "caf\xC3\xA9 \xFF\x1B[2J"};
  r.verdict = "FAIL";
  r.reason = "a torn block";
  r.exitCode = 1;
  r.line = "20260302 100000.000 05265C00 TovrelRc E Check: 1 128  01 00 <i>\xFE";
  r.faults = {{1, "a torn block", r.line}};
  r.notes = {"a stall of 2,000 ms (TovrelRcv's log: ...): a program or the machine stood still"};
  r.startUtcMs = t0;
  r.endUtcMs = t0 + 86400500;
  r.stopped = "by the user (Ctrl+C) after 24:00:00";
  Judge::ProgramReport& rcv = r.programs[0];
  rcv.name = "TovrelRcv";
  rcv.started = rcv.stopSent = true;
  rcv.exitCode = 255;
  rcv.meaning = "halted: the end of every run (run time over, a stop, or a fault in its log)";
  rcv.log = "work/TovrelRcv.log";
  rcv.logFiles = {"work/TovrelRcv001.log", "work/TovrelRcv.log"};
  rcv.logFirstLine = 3;
  rcv.periods = 86399000;
  rcv.ms = 86400000;
  rcv.onTimePercent = 100;
  Judge::ProgramReport::Figures f;
  f.served = 86400000;
  f.missed = 3000;
  f.lateness = {0, 52, 60, 180, 300, 2000895, 2000050};
  f.histogram = {{0, 3}, {40, 2000}, {52, 86000000}, {60, 300}, {180, 490}, {2000895, 1}};
  f.worstPerSecond.assign(86400, 180);
  f.worstPerSecond[100] = 2000050;
  f.worstPerSecond[101] = 1000051;
  f.worstPerSecond[50000] = 1000;
  f.blocks = {{86399000, 86398000, 1000, 3000}};
  rcv.figures = f;
  Judge::ProgramReport& snd = r.programs[1];
  snd.name = "TovrelSnd";
  snd.started = true;
  snd.exitCode = 255;
  snd.meaning = rcv.meaning;
  snd.log = snd.logFiles.emplace_back("work/TovrelSnd.log");
  snd.logFirstLine = 1;
  Judge::ProgramReport::Figures g;
  g.served = 5000;
  g.lateness = {50, 50, 50, 50, 50, 50, 50};
  g.histogram = {{50, 5000}};
  g.worstPerSecond = {50, 50, 50, 50, 50};
  snd.figures = g;
  return r;
}

TEST(Page, TheBrowserShowsTheVerdictTheFiguresAndThePlots) {
  if (access(chromium, X_OK) != 0)
    GTEST_SKIP() << chromium << " is not installed (scripts/deps installs it)";
  const Judge::Report r = ADay();
  const std::string page = Judge::Page(r);
  std::ofstream("tovrel-run.html", std::ios::binary) << page;
  // One file: no script, nothing fetched (the only address is the SVG namespace's name), and a
  // day's run of 86,400 seconds in well under a megabyte.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(Occurrences(page, "://"), Occurrences(page, "xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_LT(page.size(), 1000000u) << "a day's run makes a page of " << page.size() << " bytes";

  Child::Proc p;
  std::string why;
  ASSERT_TRUE(Browse("tovrel-run.html", {"--dump-dom"}, p, why)) << why;
  const std::string dom = p.Out();
  ASSERT_NE(dom.find("<meta charset=\"utf-8\">"), std::string::npos) << Child::Excerpt(dom, 600);
  EXPECT_NE(dom.find("id=\"verdict\">FAIL: a torn block</p>"), std::string::npos)
      << "no verdict sentence in:\n"
      << Child::Excerpt(dom, 1200);

  // Each program: its histogram, a bar a bucket; its seconds, a point each (the receiver's day
  // in groups of 24 s), a mark for each point with a stall, and the end of its run.
  struct Want {
    size_t bars, points, stalls;
    std::string end;
  };
  const Want want[] = {{6, 3600, 2, "stopped by the user (Ctrl+C) after 24:00:00"},
                       {1, 5, 0, "ended by itself, exit code 255"}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(r.programs[i].name);
    const std::string id = std::to_string(i);
    const std::string hist = Element(dom, "<svg id=\"histogram-" + id + "\"", "</svg>");
    EXPECT_EQ(Occurrences(hist, "<rect class=\"bar\""), want[i].bars) << Child::Excerpt(hist, 600);
    const std::string secs = Element(dom, "<svg id=\"seconds-" + id + "\"", "</svg>");
    const std::string line = Element(secs, "<polyline class=\"worst\" points=\"", "\"");
    EXPECT_EQ(Occurrences(line, ","), want[i].points) << Child::Excerpt(line, 300);
    EXPECT_EQ(Occurrences(secs, "<circle class=\"stall\""), want[i].stalls);
    const std::string stop = Element(secs, "<g class=\"stop\">", "</g>");
    EXPECT_NE(stop.find("<line class=\"stop\""), std::string::npos) << Child::Excerpt(stop, 600);
    EXPECT_NE(stop.find(">" + want[i].end + "</text>"), std::string::npos)
        << Child::Excerpt(stop, 600);
  }
  EXPECT_NE(dom.find("86,400 seconds; 3 seconds with a stall"), std::string::npos);
  EXPECT_NE(dom.find("each point the worst of 24 seconds"), std::string::npos);

  // Other processes' text is text: markup shown, not obeyed; a control character and bytes
  // that are not UTF-8 written as the screen writes them.
  EXPECT_NE(dom.find("&lt;b&gt;bold&lt;/b&gt; &amp; \"q\""), std::string::npos);
  EXPECT_EQ(dom.find("<b>"), std::string::npos);
  EXPECT_NE(dom.find("caf\xC3\xA9 \\xFF\\x1B[2J"), std::string::npos);
  EXPECT_NE(dom.find("01 00 &lt;i&gt;\\xFE"), std::string::npos);

  // And a picture of it: a PNG file (what it shows is for people to judge).
  const std::string png = (fs::current_path() / "page.png").string();
  ASSERT_TRUE(Browse("tovrel-run.html", {"--screenshot=" + png, "--window-size=1000,2400"}, p, why))
      << why;
  const std::string shot = Child::ReadFile(png);
  EXPECT_EQ(shot.substr(0, 8), "\x89PNG\r\n\x1A\n") << png << ": " << shot.size() << " bytes";
}

TEST(Page, AReportWithoutFiguresHasNoPlots) {
  if (access(chromium, X_OK) != 0)
    GTEST_SKIP() << chromium << " is not installed (scripts/deps installs it)";
  Judge::Report r;
  r.verdict = "STOPPED";
  r.reason = "stopped by the user (Ctrl+C) before the pair ran; nothing was checked";
  r.exitCode = 3;
  r.programs[0].name = "TovrelRcv";
  r.programs[0].meaning = "not started";
  r.programs[1].name = "TovrelSnd";
  r.programs[1].started = true;
  r.programs[1].signal = "SIGKILL";
  r.programs[1].meaning = "ended by signal SIGKILL";
  std::ofstream("tovrel-run.html", std::ios::binary) << Judge::Page(r);
  Child::Proc p;
  std::string why;
  ASSERT_TRUE(Browse("tovrel-run.html", {"--dump-dom"}, p, why)) << why;
  const std::string dom = p.Out();
  EXPECT_NE(dom.find("id=\"verdict\">" + r.verdict + ": " + r.reason + "</p>"), std::string::npos)
      << Child::Excerpt(dom, 1200);
  EXPECT_NE(dom.find("No figures of its own"), std::string::npos) << Child::Excerpt(dom, 1200);
  EXPECT_EQ(dom.find("<svg"), std::string::npos) << Child::Excerpt(dom, 1200);
}

}  // namespace
