// The suite's own helpers, where a fault would hide a failure or flood the output: a comparison
// of logs at their size limit that fails says where in a few lines.
#include <gtest/gtest.h>

#include <string>

#include "logs.h"

namespace {

TEST(Suite, TwoFullLogsThatDifferAreReportedInAFewLines) {
  const std::string log(134217728, 'x');
  std::string changed = log, longer = log + "\r\n", lines(1000, 'x');
  changed[100000000] = 'y';
  for (size_t i = 99; i < 1000; i += 100) lines[i] = '\n';
  std::string linesChanged = lines;
  linesChanged[950] = 'y';
  struct {
    const char* name;
    const std::string &a, &b;
    std::string says;
  } cases[] = {
      {"one byte changed", log, changed, "first at byte 100000000 (line 1)"},
      {"one longer", log, longer, "134217728 bytes (digest "},
      {"one longer", log, longer, "and 134217730 bytes (digest "},
      {"one longer", log, longer, "first at byte 134217728 (line 1)"},
      {"on the tenth line", lines, linesChanged, "first at byte 950 (line 10)"},
  };
  EXPECT_TRUE(Logs::Same(log, log));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::AssertionResult r = Logs::Same(c.a, c.b);
    ASSERT_FALSE(r);
    const std::string m = r.message();
    EXPECT_LT(m.size(), 1024u) << m.substr(0, 1024);
    EXPECT_NE(m.find(c.says), std::string::npos) << m.substr(0, 1024);
  }
}

}  // namespace
