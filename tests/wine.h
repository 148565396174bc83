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
// directory), with args. Runs in the prefix of the running WineTest.
inline Child::Proc Win(const WinBuild& b, const std::string& exe, Child::Args args = {},
                       const std::string& dir = "") {
  args.insert(args.begin(), exe);
  return Child::Exec(b.wine, args, {.cwd = dir, .env = {}});
}

class WineTest : public testing::TestWithParam<WinBuild> {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path shared = GetParam().prefix;
    ASSERT_TRUE(fs::exists(shared / "system.reg"))
        << "no Wine prefix at " << shared << ": ctest initialises it (tests wine_prefix_*)";
    const fs::path parent = shared.string() + ".tests";
    fs::create_directories(parent);
    std::string tmpl = (parent / "XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    prefix_ = tmpl;
    // The folders are linked file by file; the files at the top (the registry, the server's
    // notes) are copied, as Wine rewrites them. Symbolic links stay links: dosdevices/z: leads
    // to the root of the file system.
    for (const auto& e : fs::directory_iterator(shared)) {
      const fs::path to = prefix_ / e.path().filename();
      if (e.is_directory() && !e.is_symlink())
        fs::copy(e.path(), to,
                 fs::copy_options::recursive | fs::copy_options::create_hard_links |
                     fs::copy_options::copy_symlinks);
      else
        fs::copy(e.path(), to, fs::copy_options::copy_symlinks);
    }
    setenv("WINEPREFIX", prefix_.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
  }

  void TearDown() override {
    if (prefix_.empty()) return;
    Child::Proc k = Child::Exec(GetParam().server, {"-k"});
    k.Wait();
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
  }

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
