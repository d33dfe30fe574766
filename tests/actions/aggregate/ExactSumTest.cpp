/*
 * Checks that ExactSum returns the exactly rounded sum of the values it currently holds, compared
 * bit by bit. Chosen sums cover ties, subnormals and overflow against literal results. Random
 * sliding windows then keep one ExactSum going by add and subtract, while model::exactSum
 * recomputes the same window from its values, so an error left behind by an earlier step shows as
 * a difference.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "actions/aggregate/ExactSum.h"
#include "tests/actions/aggregate/ExactSumModel.h"

using kestrilo::ExactSum;

namespace {

// Comparing bits tells -0.0 from 0.0, which == on doubles does not.
std::uint64_t bitsOf(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

TEST(ExactSumTest, HandPickedSums) {
  // From 2^53 on, neighbouring doubles are 2 apart, so adding 1.0 lands halfway: big + 1 ties down
  // to big, and big + 3 ties up to big + 4.
  const double big = std::ldexp(1.0, 53);
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* name;
    std::vector<double> add;
    std::vector<double> subtract;
    double expected;
  } cases[] = {
      {"nothing", {}, {}, 0.0},
      {"zeros of both signs", {-0.0, 0.0, -0.0}, {}, 0.0},
      {"a large value cancels, the small ones stay", {1e300, 1.0, -1e300, 2.0}, {}, 3.0},
      {"a value taken out leaves nothing behind", {1e20, 0.5, 0.25}, {1e20}, 0.75},
      {"0.1 ten times is exactly rounded", std::vector<double>(10, 0.1), {}, 1.0},
      {"tie to even, down", {big, 1.0}, {}, big},
      {"tie to even, up", {big + 2.0, 1.0}, {}, big + 4.0},
      {"past the tie by a tiny amount", {big, 1.0, tiny}, {}, big + 2.0},
      {"below the tie by a tiny amount", {big + 2.0, 1.0, -tiny}, {}, big + 2.0},
      {"subnormals add exactly", {tiny, tiny, tiny}, {}, 3 * tiny},
      {"subnormal carry into the normal range", {DBL_MIN - tiny, tiny}, {}, DBL_MIN},
      {"negative sum", {-1.5, 0.25}, {}, -1.25},
      {"negative subnormal", {-tiny}, {}, -tiny},
      {"overflow rounds to infinity", {DBL_MAX, DBL_MAX}, {}, INFINITY},
      {"overflow undone by a subtraction", {DBL_MAX, DBL_MAX}, {DBL_MAX}, DBL_MAX},
      {"negative overflow", {-DBL_MAX, -DBL_MAX}, {}, -INFINITY},
      {"just below the overflow threshold", {DBL_MAX, std::ldexp(1.0, 969) * 0.999}, {}, DBL_MAX},
      {"extremes together", {DBL_MAX, tiny, -DBL_MAX}, {}, tiny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactSum sum;
    for (double x : c.add) sum.add(x);
    // Subtractions come after all the additions, so DBL_MAX + DBL_MAX - DBL_MAX passes through a
    // total beyond the range of double and must still come back to DBL_MAX.
    for (double x : c.subtract) sum.subtract(x);
    EXPECT_EQ(bitsOf(sum.value()), bitsOf(c.expected)) << sum.value() << " vs " << c.expected;
    // Reading settles the carries without changing the value.
    EXPECT_EQ(bitsOf(sum.value()), bitsOf(c.expected));
  }
}

TEST(ExactSumTest, ClearForgetsEverything) {
  ExactSum sum;
  sum.add(1e200);
  sum.add(3.0);
  sum.clear();
  EXPECT_EQ(bitsOf(sum.value()), bitsOf(0.0));
  sum.add(0.5);
  EXPECT_EQ(sum.value(), 0.5);
}

// A window sliding over generated values: every reading is the model's sum of the window.
TEST(ExactSumTest, SlidingWindowsMatchTheExactSumOfTheirValues) {
  struct Case {
    const char* name;
    int window;
    int exponentSpread;  // values are m * 2^e with |e| up to this
  } cases[] = {
      {"money-like values, window 8", 8, 0},
      {"wide magnitudes, window 5", 5, 300},
      {"mid magnitudes, window 1000", 1000, 60},
      {"window 1", 1, 200},
  };
  std::mt19937_64 rng(20261223);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> values;
    for (int i = 0; i < 4000; ++i) {
      double v;
      if (c.exponentSpread == 0) {
        // The remainder 0 to 200000 becomes -1000.00 to 1000.00 in steps of 0.01.
        v = static_cast<double>(static_cast<long long>(rng() % 200001) - 100000) / 100.0;
      } else {
        // Shifting by 11 leaves 53 bits, which a double holds exactly.
        const double m =
            static_cast<double>(static_cast<long long>(rng() >> 11)) * ((rng() & 1) ? 1.0 : -1.0);
        const int e = static_cast<int>(rng() % (2 * c.exponentSpread + 1)) - c.exponentSpread;
        v = std::ldexp(m, e - 53);
      }
      values.push_back(v);
    }
    ExactSum sum;
    int mismatches = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      sum.add(values[i]);
      if (i >= static_cast<std::size_t>(c.window)) sum.subtract(values[i - c.window]);
      // With window 8, i = 7 still starts at 0 and i = 8 starts at 1, matching the subtraction of
      // values[0] just above. The comparison comes first because the unsigned difference would
      // wrap for a smaller i.
      const std::size_t from = i + 1 >= static_cast<std::size_t>(c.window) ? i + 1 - c.window : 0;
      const std::vector<double> window(values.begin() + from, values.begin() + i + 1);
      if (bitsOf(sum.value()) != bitsOf(model::exactSum(window))) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

}  // namespace
