#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "actions/join/IntervalIndex.h"

namespace {

using kestrilo::IntervalIndex;

// Points on every bound and next to it, in bounds' gaps and far away, over intervals whose
// bounds spread over many magnitudes (so that a point's bucket is often not its bound's):
// the intervals found are those holding the point, in adding order.
TEST(IntervalIndexTest, PointLookupsMatchBruteForceAcrossScales) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double scale = std::pow(10.0, static_cast<int>(rng() % 40) - 20);
    auto value = [&] {
      const double v = (unit(rng) - 0.3) * scale;
      return rng() % 5 == 0 ? v * 1e6 : v;  // a few far bounds make most buckets empty
    };
    struct Interval {
      double lo, hi;
    };
    std::vector<Interval> intervals;
    IntervalIndex index(0);
    const int n = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      double lo = value(), hi = value();
      if (lo == hi) continue;
      if (lo > hi) std::swap(lo, hi);
      intervals.push_back({lo, hi});
      index.add(lo, hi, static_cast<std::uint32_t>(i + 1));
    }
    ASSERT_TRUE(index.build(false));
    std::vector<double> points = {0.0, -0.0, 1e299, -1e299, 2e300, -2e300};
    for (const Interval& v : intervals)
      for (double b : {v.lo, v.hi})
        points.insert(points.end(), {b, std::nextafter(b, -INFINITY), std::nextafter(b, INFINITY)});
    for (int i = 0; i < 2000; ++i) points.push_back(value());
    std::vector<std::uint32_t> found;
    for (double x : points) {
      found.clear();
      index.findPoint(x, &found);
      std::vector<std::uint32_t> expected;
      for (std::size_t i = 0; i < intervals.size(); ++i)
        if (intervals[i].lo <= x && x < intervals[i].hi)
          expected.push_back(static_cast<std::uint32_t>(i));
      ASSERT_EQ(found, expected) << "x = " << x;
    }
  }
}

TEST(IntervalIndexTest, AnEmptyIndexFindsNothing) {
  IntervalIndex index(0);
  ASSERT_TRUE(index.build(true));
  std::vector<std::uint32_t> found;
  std::vector<std::uint8_t> marks;
  index.findPoint(1, &found);
  index.findOverlapping(-1e10, 1e10, &found, &marks);
  EXPECT_TRUE(found.empty());
}

}  // namespace
