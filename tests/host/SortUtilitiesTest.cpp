/*
 * Sorts int and double arrays in place, with and without a companion int array, and compares the
 * results with a reference built by std::stable_sort. The random tests copy their input before
 * sorting, so that the sort without companions and the one with them start from the same keys.
 * Doubles are matched as bit patterns there, since a NaN is unequal to itself and -0.0 == 0.0
 * holds. The generators have constant seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "host/api/SortUtilities.h"

namespace {

// The reference order: a rank that makes every double comparable, NaNs last by bits.
std::tuple<int, double, int, std::uint64_t> rank(double d) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  // The value slot gets 0.0 because a NaN there would leave the tuples unordered; the leading 1
  // puts NaNs behind all numbers.
  if (std::isnan(d)) return {1, 0.0, 0, bits};
  // The sign slot separates the zeros, whose values compare equal: -0.0 gives {0, -0.0, 0, 0} and
  // goes before 0.0 with {0, 0.0, 1, 0}.
  return {0, d, std::signbit(d) ? 0 : 1, 0};
}

std::vector<double> randomDoubles(std::mt19937_64& rng, int n) {
  const double specials[] = {0.0,
                             -0.0,
                             INFINITY,
                             -INFINITY,
                             std::nan(""),
                             std::bit_cast<double>(~0ull),
                             std::bit_cast<double>(0xFFF8000000000000ull),
                             1e-310,
                             -1e308};
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    // One draw in four takes a special value, one a whole number from -3 to 3, and the other two
    // reinterpret 64 random bits as a double.
    switch (rng() % 4) {
      case 0:
        v.push_back(specials[rng() % std::size(specials)]);
        break;
      case 1:
        v.push_back(static_cast<double>(static_cast<int>(rng() % 7) - 3));  // many ties
        break;
      default:
        v.push_back(std::bit_cast<double>(rng()));
    }
  }
  return v;
}

TEST(SortUtilitiesTest, IntsAgainstReference) {
  std::mt19937 rng(11);
  for (int n : {0, 1, 2, 3, 17, 1000}) {
    SCOPED_TRACE(n);
    std::vector<int> keys(n), along(n);
    for (int i = 0; i < n; ++i) {
      keys[i] = static_cast<int>(rng() % 50) - 25;
      // Even multiples of 5 get the maximum and odd ones the minimum: i = 0 and 10 hold INT32_MAX,
      // i = 5 and 15 INT32_MIN. Comparing such keys by subtraction would overflow.
      if (i % 5 == 0) keys[i] = i % 2 ? INT32_MIN : INT32_MAX;
      // Companions rise with the position, so ordering ties by companion gives the same result
      // here as a stable sort.
      along[i] = i;
    }
    std::vector<std::pair<int, int>> ref;
    for (int i = 0; i < n; ++i) ref.emplace_back(keys[i], along[i]);
    std::stable_sort(ref.begin(), ref.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<int> plain = keys;
    sortInt(plain.data(), n);
    EXPECT_TRUE(std::is_sorted(plain.begin(), plain.end()));
    sortIntInt(keys.data(), along.data(), n);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(keys[i], ref[i].first) << i;
      ASSERT_EQ(along[i], ref[i].second) << i;  // positions along: a stable sort
      ASSERT_EQ(plain[i], ref[i].first) << i;
    }
  }
}

// Within each key the companions start in falling order: 1 carries 8 and 5, 2 carries 9 and 3. A
// merely stable sort would leave 8, 5, 9, 3, so the expected 5, 8, 3, 9 shows that the companion
// acts as a second key.
TEST(SortUtilitiesTest, EqualKeysOrderedByTheirCompanions) {
  int keys[] = {2, 1, 2, 1};
  int along[] = {9, 8, 3, 5};
  sortIntInt(keys, along, 4);
  EXPECT_EQ(std::vector<int>(keys, keys + 4), (std::vector<int>{1, 1, 2, 2}));
  EXPECT_EQ(std::vector<int>(along, along + 4), (std::vector<int>{5, 8, 3, 9}));
}

TEST(SortUtilitiesTest, DoublesAgainstReference) {
  std::mt19937_64 rng(12);
  for (int n : {0, 1, 2, 5, 64, 3000}) {
    SCOPED_TRACE(n);
    std::vector<double> keys = randomDoubles(rng, n);
    std::vector<int> along(n);
    for (int i = 0; i < n; ++i) along[i] = i;
    std::vector<std::pair<double, int>> ref;
    for (int i = 0; i < n; ++i) ref.emplace_back(keys[i], along[i]);
    std::stable_sort(ref.begin(), ref.end(),
                     [](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });

    std::vector<double> plain = keys;
    sortDouble(plain.data(), n);
    sortDoubleInt(keys.data(), along.data(), n);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(keys[i]), std::bit_cast<std::uint64_t>(ref[i].first))
          << i;
      ASSERT_EQ(along[i], ref[i].second) << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(plain[i]), std::bit_cast<std::uint64_t>(ref[i].first))
          << i;
    }
  }
}

TEST(SortUtilitiesTest, NaNsGoLastAndZerosBySign) {
  // All 64 bits set is a NaN too, and its bits are the largest unsigned number, so it must move
  // from the front to behind std::nan("").
  const double nullF = std::bit_cast<double>(~0ull);
  double v[] = {nullF, 3.0, std::nan(""), 0.0, -INFINITY, -0.0, 1.0};
  sortDouble(v, 7);
  EXPECT_EQ(v[0], -INFINITY);
  EXPECT_TRUE(std::signbit(v[1]) && v[1] == 0.0);
  EXPECT_TRUE(!std::signbit(v[2]) && v[2] == 0.0);
  EXPECT_EQ(v[3], 1.0);
  EXPECT_EQ(v[4], 3.0);
  EXPECT_TRUE(std::isnan(v[5]));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(v[6]), ~0ull);  // the largest bits last
}

TEST(SortUtilitiesTest, NonPositiveCountsDoNothing) {
  int k[] = {3, 1};
  int a[] = {0, 1};
  double d[] = {2.0, 1.0};
  sortInt(k, 0);
  sortIntInt(k, a, -1);
  sortDouble(d, -5);
  sortDoubleInt(d, a, 0);
  // With a count of zero the pointers must not be read, so null is accepted.
  sortInt(nullptr, 0);
  sortDoubleInt(nullptr, nullptr, 0);
  EXPECT_EQ(k[0], 3);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(d[0], 2.0);
}

}  // namespace
