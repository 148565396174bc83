// Tests of the Windows builds under Wine. Each build under test runs under its own Wine: the
// x86-64 build under wine64, the i686 build under 32-bit Wine, each with a Wine prefix that a
// ctest fixture (wine_prefix.sh) initialises once per run. A test of the fixture WineTest runs
// once per build, in a fresh current directory and a prefix of its own, so that no test meets
// another's named objects: a copy of the initialised one, made of hard links where Wine only
// reads. At the end of each test the prefix's wineserver is killed with every process still
// running in it.
//
//   class MySuite : public WineTest {};
//   TEST_P(MySuite, Something) { Child::Proc p = Win(Exe("TovrelRcv.exe"), {"-h"}); ... }
//   TOVREL_WINE_BUILDS(MySuite);
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "child.h"

// A Windows build and the Wine that runs it.
struct WinBuild {
  std::string name;    // "x64", "x86": the suffix of the test names
  std::string bin;     // the build's bin directory
  std::string wine;    // the Wine loader that runs its programs
  std::string server;  // that Wine's wineserver
  std::string prefix;  // the initialised Wine prefix that each test copies
};

inline void PrintTo(const WinBuild& b, std::ostream* os) {
  *os << b.name;
}

// The Windows builds under test, as the build configured them.
inline const std::vector<WinBuild>& WinBuilds() {
  static const std::vector<WinBuild> builds = {
#ifdef TOVREL_X64_BIN
      {"x64", TOVREL_X64_BIN, TOVREL_X64_WINE, TOVREL_X64_WINESERVER, TOVREL_X64_PREFIX},
#endif
#ifdef TOVREL_X86_BIN
      {"x86", TOVREL_X86_BIN, TOVREL_X86_WINE, TOVREL_X86_WINESERVER, TOVREL_X86_PREFIX},
#endif
  };
  return builds;
}

// A Windows program of build b under its Wine, in the directory dir (empty: the test's current
// directory), with args. Runs in the prefix of the running test (WineTest, MakeWinePrefix).
inline Child::Proc Win(const WinBuild& b, const std::string& exe, Child::Args args = {},
                       const std::string& dir = "") {
  args.insert(args.begin(), exe);
  return Child::Exec(b.wine, args, {.cwd = dir, .env = {}});
}

// Wine's server for a prefix keeps its socket in a directory under TMPDIR (/tmp when unset) that
// Debian's Wine names in the prefix's file "wineserver", and within it one named after the
// prefix's device and inode. A test's prefix is made after the last one was removed and may get
// its inode: with the name copied from the initialised prefix, its programs would meet the
// server of the test before while that one still ends, and fail to start (Wine gives up after
// about half a minute with exit code 1). So that file is not copied: each test's prefix gets a
// server directory of its own, which EndWinePrefix removes once the server has ended.
inline std::filesystem::path WineServerDir(const std::filesystem::path& prefix) {
  const std::string name = Child::ReadFile((prefix / "wineserver").string());
  if (name.empty() || name.find('/') != std::string::npos || name.rfind("wine-", 0) != 0) return {};
  const char* tmp = getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / name;
}

// Makes the copy of b's initialised prefix for the running test and points WINEPREFIX at it
// (failures are the test's): in made, its path. The prefix's wineserver is started here, before
// any program: the first Wine processes of a prefix without a server each set up its server's
// directory, and when two start at once (a test that starts two programs together) one of them
// may find that directory not yet there and end with exit code 1 ("wine: chdir to
// <TMPDIR>/wine-XXXXXX/server-... : No such file or directory"). Started persistent (-p), the
// server waits for the programs until EndWinePrefix ends it.
inline void MakeWinePrefix(const WinBuild& b, std::filesystem::path& made) {
  namespace fs = std::filesystem;
  const fs::path shared = b.prefix;
  ASSERT_TRUE(fs::exists(shared / "system.reg"))
      << "no Wine prefix at " << shared << ": ctest initialises it (tests wine_prefix_*)";
  const fs::path parent = shared.string() + ".tests";
  fs::create_directories(parent);
  std::string tmpl = (parent / "XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  made = tmpl;
  // The folders are linked file by file; the files at the top (the registry, the server's
  // notes) are copied, as Wine rewrites them. Symbolic links stay links: dosdevices/z: leads
  // to the root of the file system.
  for (const auto& e : fs::directory_iterator(shared)) {
    const fs::path to = made / e.path().filename();
    if (e.path().filename() == "wineserver") continue;  // see WineServerDir
    if (e.is_directory() && !e.is_symlink())
      fs::copy(e.path(), to,
               fs::copy_options::recursive | fs::copy_options::create_hard_links |
                   fs::copy_options::copy_symlinks);
    else
      fs::copy(e.path(), to, fs::copy_options::copy_symlinks);
  }
  setenv("WINEPREFIX", made.c_str(), 1);
  setenv("WINEDEBUG", "-all", 1);
  // It returns once the server listens (it goes on in the background).
  Child::Proc server = Child::Exec(b.server, {"-p"});
  ASSERT_TRUE(server.Wait(std::chrono::seconds(60))) << server.Ending();
  ASSERT_EQ(server.Code(), 0) << server.Ending();
}

// Kills the wineserver of the prefix made, with every process still running in it, waits until
// it has ended (it writes the registry into the prefix as it goes), and removes the prefix and
// the server's directory.
inline void EndWinePrefix(const WinBuild& b, const std::filesystem::path& made) {
  if (made.empty()) return;
  Child::Proc k = Child::Exec(b.server, {"-k"});
  k.Wait();
  Child::Proc w = Child::Exec(b.server, {"-w"});
  EXPECT_TRUE(w.Wait(std::chrono::seconds(60)))
      << "the wineserver of " << made << " still runs a minute after it was killed";
  std::error_code ec;
  const std::filesystem::path server = WineServerDir(made);
  if (!server.empty()) std::filesystem::remove_all(server, ec);
  std::filesystem::remove_all(made, ec);
}

class WineTest : public testing::TestWithParam<WinBuild> {
 protected:
  void SetUp() override { MakeWinePrefix(GetParam(), prefix_); }
  void TearDown() override { EndWinePrefix(GetParam(), prefix_); }

  // The program of that name in the build's bin directory ("TovrelRcv.exe", "probe/...").
  std::string Exe(const std::string& name) const { return GetParam().bin + "/" + name; }
  // A Windows program of this test's build under its Wine (see Win above).
  Child::Proc Win(const std::string& exe, Child::Args args = {},
                  const std::string& dir = "") const {
    return ::Win(GetParam(), exe, std::move(args), dir);
  }

  std::filesystem::path prefix_;
};

// Runs every test of the suite once per Windows build, named <test>/x64 and <test>/x86.
#define TOVREL_WINE_BUILDS(suite)                                   \
  INSTANTIATE_TEST_SUITE_P(, suite, testing::ValuesIn(WinBuilds()), \
                           [](const testing::TestParamInfo<WinBuild>& i) { return i.param.name; })
