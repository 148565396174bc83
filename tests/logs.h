// Reading the programs' log files in end-to-end tests: the lines of a file, the lines of the
// last run, waiting until a program has attached to Main, and the assertions on how a run ended
// that the tests of the Linux build and of the Windows build under Wine share.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Judge.h"
#include "JudgeContract.h"
#include "child.h"

namespace Logs {

// What the console handler writes when a signal stops a program.
inline const std::string signalMsg = std::string(JudgeContract::signalLine.View()) + "\r\n";

// A log line from its name column on: the module's name in its column, the level, the text.
inline std::string Columns(std::string_view module, char level, std::string_view text) {
  std::string s(module);
  s.resize(std::max(s.size(), JudgeContract::moduleWidth), ' ');
  return s + JudgeContract::fieldSeparator + level + JudgeContract::fieldSeparator +
         std::string(text);
}
// The start marker, Mot's period count without its number, and the log's last line, so.
inline const std::string startColumns =
    Columns(JudgeContract::startModule, JudgeContract::levelMessage, JudgeContract::startText);
inline const std::string periodsColumns =
    Columns(JudgeContract::motModule, JudgeContract::levelMessage, JudgeContract::periodCount);
inline const std::string lastColumns =
    Columns(JudgeContract::logModule, JudgeContract::levelMessage, JudgeContract::lastLine);

// The lines of a file, each without its CR LF.
inline std::vector<std::string> Lines(const std::string& path) {
  const std::string s = Child::ReadFile(path);
  std::vector<std::string> v;
  for (size_t i = 0; i < s.size();) {
    size_t j = s.find("\r\n", i);
    if (j == std::string::npos) j = s.size();
    v.push_back(s.substr(i, j - i));
    i = j + 2;
  }
  return v;
}

// The name of a generation of the receiver's log: 0 the current file, 1 to 16 the older ones.
inline std::string GenName(int i) {
  return Judge::LogName("TovrelRcv", i);
}

// The lines of a log from its last start marker on.
inline std::vector<std::string> LastRun(const std::string& log) {
  std::vector<std::string> v;
  for (const std::string& l : Lines(log)) {
    if (Judge::StartAtEnd(l)) v.clear();
    v.push_back(l);
  }
  return v;
}

// Two texts of any size compared for a test: equal, or a failure that fits in a few lines (their
// sizes, their digests and where they first differ, with a little of each around that place),
// never the texts themselves: logs run to 128 MiB.
inline testing::AssertionResult Same(const std::string& a, const std::string& b) {
  if (a == b) return testing::AssertionSuccess();
  // The library's own hash and memcmp, memchr: fast also in the sanitizer builds.
  const auto digest = [](const std::string& s) {
    char t[17];
    std::snprintf(t, sizeof t, "%016llx",
                  static_cast<unsigned long long>(std::hash<std::string>{}(s)));
    return std::string(t);
  };
  const size_t n = std::min(a.size(), b.size());
  size_t at = 0;
  for (size_t k; at < n; at += k) {
    k = std::min<size_t>(4096, n - at);
    if (std::memcmp(a.data() + at, b.data() + at, k) != 0) {
      while (a[at] == b[at]) ++at;
      break;
    }
  }
  size_t line = 1;
  for (const char* p = a.data(); (p = static_cast<const char*>(std::memchr(
                                      p, '\n', static_cast<size_t>(a.data() + at - p)))) != nullptr;
       ++p)
    ++line;
  const auto around = [at](const std::string& s) {
    if (at >= s.size()) return std::string("(ends here)");
    const size_t from = at < 40 ? 0 : at - 40;
    std::string r;
    for (const unsigned char c : s.substr(from, 80)) {
      char e[5];
      std::snprintf(e, sizeof e, "\\x%02x", c);
      r += c >= 0x20 && c < 0x7f && c != '\\' ? std::string(1, static_cast<char>(c)) : e;
    }
    return "bytes " + std::to_string(from) + "..: \"" + r + "\"";
  };
  return testing::AssertionFailure()
         << "the texts differ: " << a.size() << " bytes (digest " << digest(a) << ") and "
         << b.size() << " bytes (digest " << digest(b) << "), first at byte " << at << " (line "
         << line << ")\n  first:  " << around(a) << "\n  second: " << around(b);
}

inline bool Has(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Waits until the program's log shows that it has attached to Main: the view of the buffer
// follows the view of the counts region.
inline bool Attached(const std::string& log,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int views = 0;
    for (const std::string& l : LastRun(log)) views += l.find("NewShm: MapViewOfFile") != l.npos;
    if (views >= 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until no process holds the log any more: the lock that a program keeps on its log until
// it ends is free. A log's last line is written a moment before its program ends and gives up
// its objects.
inline bool Released(const std::string& log,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      int r;
      while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
      }
      close(fd);  // gives the lock back at once
      if (r == 0) return true;
    }
    if (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              start) > limit)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The log of a normal end: Mot's period count, then the log's own last line.
inline void ExpectOrderlyEnd(const std::vector<std::string>& l) {
  ASSERT_GE(l.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      l[l.size() - 2],
      std::regex(".{" + std::to_string(JudgeContract::moduleAt) + "}" + periodsColumns + "[0-9]+")))
      << l[l.size() - 2];
  EXPECT_EQ(l.back().substr(JudgeContract::moduleAt), lastColumns);
}

// A receiver and a sender that ran together until Ctrl+C: both ended by the console handler
// with exit code 255 and nothing on standard error, no torn block, both logs end in order, and
// the receiver created Main where the sender opened it. r and s are the last runs of their logs.
inline void ExpectPairEndedByCtrlC(Child::Proc& rcv, Child::Proc& snd,
                                   const std::vector<std::string>& r,
                                   const std::vector<std::string>& s) {
  for (Child::Proc* p : {&rcv, &snd}) {
    EXPECT_EQ(p->Code(), 255);
    EXPECT_EQ(p->Out(), signalMsg);
    EXPECT_EQ(p->Err(), "");
  }
  EXPECT_FALSE(Has(r, JudgeContract::tornBlock)) << "the receiver found a torn block";
  ExpectOrderlyEnd(r);
  ExpectOrderlyEnd(s);
  EXPECT_TRUE(Has(r, "NewShm: CreateFileMapping succeeded, error code 0"));
  EXPECT_TRUE(Has(s, "NewShm: CreateFileMapping succeeded, error code 183"));
  EXPECT_FALSE(Has(s, "NewShm: CreateFileMapping succeeded, error code 0"));
}

}  // namespace Logs
