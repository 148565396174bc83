// The arithmetic of the statistics object (StatsLayout.h) that the program, the runner and the
// tests share: the bucket of a lateness, the bounds of the buckets and the percentiles of a
// histogram.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "StatsLayout.h"

namespace {

using namespace StatsLayout;

constexpr std::uint64_t minute = 60000000, day = 86400000000;

// Each value below 2048 us has a bucket of its own, each one above 2048 shares it with at least
// one more; up to 2^37 - 1 us (more than a day) a bucket is at most 1/1024 of its values wide, and
// a value beyond counts in the last bucket.
TEST(StatsLayout, TheBucketOfALateness) {
  const struct {
    std::uint64_t us;
    std::uint32_t bucket;
    std::uint64_t upper;  // the bucket's largest value
  } pinned[] = {
      {0, 0, 0},
      {1, 1, 1},
      {2047, 2047, 2047},
      {2048, 2048, 2049},
      {2049, 2048, 2049},
      {2050, 2049, 2051},
      {4095, 3071, 4095},
      {4096, 3072, 4099},
      {rangeEnd - 1, buckets - 1, rangeEnd - 1},
      {rangeEnd, buckets - 1, rangeEnd - 1},
      {UINT64_MAX, buckets - 1, rangeEnd - 1},
  };
  for (const auto& c : pinned) {
    EXPECT_EQ(Bucket(c.us), c.bucket) << c.us;
    EXPECT_EQ(UpperBound(c.bucket), c.upper) << c.us;
  }
  EXPECT_GT(rangeEnd, day);
  for (const std::uint64_t us : {std::uint64_t{1000003}, minute, day}) {
    const std::uint32_t b = Bucket(us);
    EXPECT_LE(us, UpperBound(b)) << us;
    EXPECT_GT(us, UpperBound(b - 1)) << us;
    EXPECT_LE(UpperBound(b) - UpperBound(b - 1), us / 1024) << us << ": a bucket too wide";
  }
}

// The buckets follow one another without a gap or an overlap: the value after a bucket's upper
// bound is the first of the next one.
TEST(StatsLayout, TheBucketsCoverTheRangeOnce) {
  for (std::uint32_t i = 0; i + 1 < buckets; ++i) {
    ASSERT_EQ(Bucket(UpperBound(i)), i);
    ASSERT_EQ(Bucket(UpperBound(i) + 1), i + 1);
  }
}

TEST(StatsLayout, Percentiles) {
  std::vector<std::uint64_t> h(buckets, 0);
  EXPECT_EQ(Percentile(h.data(), 1, 1), 0u) << "an empty histogram";
  h[Bucket(100)] = 90;
  h[Bucket(1500)] = 9;
  h[Bucket(minute)] = 1;
  const struct {
    std::uint64_t num, den, value;
  } cases[] = {
      {0, 1, 0},
      {1, 100, 100},
      {1, 2, 100},
      {9, 10, 100},
      {91, 100, 1500},
      {99, 100, 1500},
      {999, 1000, UpperBound(Bucket(minute))},
      {1, 1, UpperBound(Bucket(minute))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Percentile(h.data(), c.num, c.den), c.value) << c.num << "/" << c.den;
  EXPECT_GE(Percentile(h.data(), 1, 1), minute);
}

}  // namespace
