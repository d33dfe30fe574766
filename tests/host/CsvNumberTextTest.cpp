// writeDoubleField against the general shortest form (writeShortestDouble: std::to_chars,
// the text every double field had before the writer's own routine) on generated doubles of
// every kind: the bytes must be the same for each.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "host/api/NumberText.h"
#include "host/csv/CsvNumberText.h"

using namespace kestrilo;
using namespace kestrilo::csv;

namespace {

// Compares one value; counts the differences and reports the first few.
struct Check {
  int failures = 0;
  long long checked = 0;
  void operator()(double d) {
    ++checked;
    char fast[48];
    char model[48];
    const int a = writeDoubleField(fast, d);
    const int b = writeShortestDouble(model, d);
    if (std::string(fast, static_cast<std::size_t>(a)) ==
        std::string(model, static_cast<std::size_t>(b)))
      return;
    if (++failures <= 10)
      ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint64_t>(d) << ": '"
                    << std::string(fast, static_cast<std::size_t>(a)) << "' instead of '"
                    << std::string(model, static_cast<std::size_t>(b)) << "'";
  }
  // The value and its neighbours up to `steps` representable doubles away on each side.
  void around(double d, int steps) {
    (*this)(d);
    double up = d, down = d;
    for (int i = 0; i < steps; ++i) {
      up = std::nextafter(up, std::numeric_limits<double>::infinity());
      down = std::nextafter(down, -std::numeric_limits<double>::infinity());
      (*this)(up);
      (*this)(down);
    }
  }
};

double pow10(int k) {
  return std::pow(10.0, k);
}

}  // namespace

TEST(CsvNumberTextTest, SpecialValues) {
  Check check;
  const double inf = std::numeric_limits<double>::infinity();
  for (double d : {0.0,
                   -0.0,
                   inf,
                   -inf,
                   std::numeric_limits<double>::quiet_NaN(),
                   -std::numeric_limits<double>::quiet_NaN(),
                   std::bit_cast<double>(0x7FF0000000000001ull),  // signalling NaN payload
                   std::bit_cast<double>(0xFFF8000000000123ull),
                   std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::lowest(),
                   std::numeric_limits<double>::epsilon(),
                   1e-5,
                   9.99999e-6,
                   1e15,
                   999999999999999.0,
                   1e14,
                   123456789012345.0,
                   0.1,
                   0.2,
                   0.3,
                   1.0 / 3,
                   2.0 / 3,
                   100000.0,
                   123000.0,
                   1200000.0,
                   0.000123,
                   0.00012,
                   1.5e-5,
                   -2.5,
                   1e5,
                   12345.0,
                   9007199254740992.0,
                   9007199254740993.0,
                   4503599627370496.5,
                   5e-324,
                   1e23,
                   8.41e21,
                   5.0e-310})
    check.around(d, 3);
  // Every power of two (the interval below is half the one above) and its neighbours.
  for (int e = -1074; e <= 1023; ++e) check.around(std::ldexp(1.0, e), 2);
  EXPECT_EQ(check.failures, 0);
}

TEST(CsvNumberTextTest, GeneratedValuesGiveTheShortestText) {
  std::mt19937_64 rng(20261225);
  Check check;
  auto sign = [&] { return rng() % 2 ? -1.0 : 1.0; };
  auto cents = [&] {
    return static_cast<double>(static_cast<std::int64_t>(rng() % 200001) - 100000) / 100.0;
  };
  for (int n = 0; n < 1500000; ++n) {
    switch (n % 10) {
      case 0:  // any bit pattern: every exponent, subnormals, NaN payloads
        check(std::bit_cast<double>(rng()));
        break;
      case 1: {  // bit patterns with the exponents of everyday magnitudes (1e-7 to 1e17)
        const std::uint64_t exponent = 1023 - 24 + rng() % 80;
        check(std::bit_cast<double>((rng() & 0x800FFFFFFFFFFFFFull) | (exponent << 52)));
        break;
      }
      case 2: {  // decimals of 1 to 17 digits at scales 10^-22 to 10^6
        const std::uint64_t digits = rng() % 17 + 1;
        const std::uint64_t m = rng() % static_cast<std::uint64_t>(pow10(static_cast<int>(digits)));
        check(sign() * static_cast<double>(m) / pow10(static_cast<int>(rng() % 29) - 6));
        break;
      }
      case 3: {  // the same, one or two doubles away: where 15, 16 and 17 digits meet
        const std::uint64_t m = rng() % 1000000000000000ull;
        double d = sign() * static_cast<double>(m) / pow10(static_cast<int>(rng() % 22));
        for (int i = static_cast<int>(rng() % 3); i > 0; --i)
          d = std::nextafter(d, rng() % 2 ? 1e300 : -1e300);
        check(d);
        break;
      }
      case 4:  // whole numbers of every size, with runs of trailing zeros
        check(sign() * static_cast<double>(rng() >> (rng() % 64)) *
              (rng() % 4 == 0 ? pow10(static_cast<int>(rng() % 10)) : 1.0));
        break;
      case 5: {  // sums and means of two-decimal amounts, as the row aggregates write them
        double s = 0;
        for (int i = 0; i < 10; ++i) s += cents();
        check(rng() % 2 ? s : s / 10);
        break;
      }
      case 6: {  // halfway between two 17-digit decimals, and next to it
        const std::uint64_t m = 10000000000000000ull + rng() % 90000000000000000ull;
        const double d = (static_cast<double>(m) + 0.5) / pow10(static_cast<int>(rng() % 33) - 16);
        check.around(d, 1);
        break;
      }
      case 7:  // subnormals and the smallest normals; whole numbers with a few binary places,
               // some of them exactly halfway between two 17-digit decimals
        if (n % 20 == 7)
          check(std::bit_cast<double>(rng() >> (12 + rng() % 52)));
        else
          check(sign() *
                (static_cast<double>(rng() >> (14 + rng() % 30)) +
                 std::ldexp(static_cast<double>(rng() % 256), -static_cast<int>(rng() % 9))));
        break;
      case 8: {  // large and tiny exponents
        const int e = static_cast<int>(rng() % 600) - 300;
        check(sign() * std::ldexp(1.0 + static_cast<double>(rng() >> 12) / 4503599627370496.0, e));
        break;
      }
      default: {  // powers of ten and values just under them
        const double p = pow10(static_cast<int>(rng() % 40) - 20);
        check.around(sign() * p * static_cast<double>(rng() % 10 + 1), 2);
      }
    }
  }
  EXPECT_EQ(check.failures, 0) << "of " << check.checked;
}
