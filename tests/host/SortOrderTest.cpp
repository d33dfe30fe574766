/*
 * Tests how the host compares encoded column values, for three meta types: K (32-bit keys), F
 * (doubles) and U (UTF-16 text). Small builders turn plain values into encoded bytes, which then
 * go as raw pointers to compareInSortOrder and to the functions that sortOrderFunction returns.
 * Hand-written tables of ordered classes fix the exact ranking, edge values included. Generated
 * values then check that the orders are consistent and that several of them agree with simple
 * models from the standard library. Only the sign of a comparison is ever checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/SortOrder.h"

namespace {

using Value = std::string;  // the encoded bytes

Value k(std::uint32_t x) {
  Value v(4, '\0');
  kestrilo::writeK(v.data(), x);
  return v;
}
Value f(double d) {
  Value v(8, '\0');
  kestrilo::writeF(v.data(), d);
  return v;
}
// Builds a double from its exact bits, because the null and the various NaNs can be told apart
// only by their bit patterns.
Value fBits(std::uint64_t b) {
  return f(std::bit_cast<double>(b));
}
// The buffer is sized from the count of code units, so a text may contain a zero unit. A literal
// converts only up to its first zero unit, which is why the one-zero text in the tables is built
// with an explicit length.
Value u(const std::u16string& text) {
  Value v(static_cast<std::size_t>(kestrilo::encodedTextSize(static_cast<int>(text.size()))), '\0');
  kestrilo::writeText(v.data(), text.data(), static_cast<int>(text.size()));
  return v;
}
// The null text is a single marker byte and differs from the empty text: the alphabetic order puts
// null first and the empty text right after it.
Value uNull() {
  return Value(1, static_cast<char>(0x80));
}

// Reduces a comparison result to -1, 0 or 1, since comparators and std::string::compare may return
// any magnitude.
int sign(int x) {
  return (x > 0) - (x < 0);
}

// Expects an ascending sort: '0' gives '9', 'A' gives 'Z', and 'I' reaches the default and gives
// 'D'. A descending sort passed in would also give 'D', so the order tables must name ascending
// sorts only.
const char* reverseOf(SortType s) {
  switch (s) {
    case '0':
      return "9";
    case 'A':
      return "Z";
    default:
      return "D";
  }
}

// An ascending order as classes of equal values, first class first.
struct OrderCase {
  const char* name;
  char metaType;
  SortType sort;
  // Values in one inner list must compare equal to each other, and lower than those of every later
  // list.
  std::vector<std::vector<Value>> classes;
};

// Compares every value with every value, itself included, in the ascending sort and its reverse.
// Both the direct call and the fetched function are tested, so the two ways into the order cannot
// drift apart.
void checkOrder(const OrderCase& c) {
  SCOPED_TRACE(c.name);
  const SortType reverse = reverseOf(c.sort)[0];
  // These must stop the check on failure: an unsupported pair yields a null function, which would
  // be called below.
  ASSERT_TRUE(isSupportedSort(c.metaType, c.sort));
  ASSERT_TRUE(isSupportedSort(c.metaType, reverse));
  const SortOrderFunction up = sortOrderFunction(c.metaType, c.sort);
  const SortOrderFunction down = sortOrderFunction(c.metaType, reverse);
  for (std::size_t i = 0; i < c.classes.size(); ++i) {
    for (std::size_t j = 0; j < c.classes.size(); ++j) {
      // The class positions alone give the answer: class 0 against class 2 expects -1, and 1 in
      // the reverse sort; two values of the same class expect 0 in both.
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      for (std::size_t a = 0; a < c.classes[i].size(); ++a) {
        for (std::size_t b = 0; b < c.classes[j].size(); ++b) {
          SCOPED_TRACE(testing::Message() << "class " << i << "." << a << " vs " << j << "." << b);
          const char* x = c.classes[i][a].data();
          const char* y = c.classes[j][b].data();
          EXPECT_EQ(sign(compareInSortOrder(c.metaType, c.sort, x, y)), expected);
          EXPECT_EQ(sign(compareInSortOrder(c.metaType, reverse, x, y)), -expected);
          EXPECT_EQ(sign(up(x, y)), expected);
          EXPECT_EQ(sign(down(x, y)), -expected);
        }
      }
    }
  }
}

const double kInf = std::numeric_limits<double>::infinity();
const double kMax = std::numeric_limits<double>::max();
const double kDenormMin = std::numeric_limits<double>::denorm_min();

TEST(SortOrder, OrdersOfEachMetaTypeAndSort) {
  // Some placements are easy to break. As a K, -5 is 4294967291, so it sorts above 2147483648.
  // Alphabetic K compares digits, so 100 comes before 12 and 9 comes last. The numeric F sort
  // treats -0.0 and 0.0 as equal, while the engine order separates them. Numeric U accepts a
  // leading number, so "10abc" equals 10, but "1,5" ranks with the texts that are not numbers, and
  // "1e400" stays below "inf".
  const OrderCase cases[] = {
      {"K numeric: missing first, then unsigned",
       'K',
       '0',
       {{k(4294967294u), k(4294967295u)},
        {k(0)},
        {k(1)},
        {k(7)},
        {k(2147483647u)},
        {k(2147483648u)},
        {k(static_cast<std::uint32_t>(-5))},
        {k(4294967293u)}}},
      {"K alphabetic: decimal texts, missing as null",
       'K',
       'A',
       {{k(4294967294u), k(4294967295u)},
        {k(0)},
        {k(1)},
        {k(100)},
        {k(12)},
        {k(20)},
        {k(4294967293u)},
        {k(9)}}},
      {"K engine order: plain unsigned",
       'K',
       'I',
       {{k(0)}, {k(9)}, {k(100)}, {k(4294967293u)}, {k(4294967294u)}, {k(4294967295u)}}},
      {"F numeric: null, default NaN, numbers",
       'F',
       '0',
       {{fBits(kestrilo::kNullFBits)},
        {fBits(kestrilo::kDefaultNaNBits)},
        {f(-kInf)},
        {f(-1e300)},
        {f(-1.0)},
        {f(-0.0), f(0.0)},
        {f(kDenormMin)},
        {f(1.0)},
        {f(kMax)},
        {f(kInf)}}},
      {"F engine order: IEEE total order",
       'F',
       'I',
       {{fBits(kestrilo::kNullFBits)},
        {fBits(kestrilo::kDefaultNaNBits)},
        {fBits(0xFFF0000000000001ull)},
        {f(-kInf)},
        {f(-1.0)},
        {f(-0.0)},
        {f(0.0)},
        {f(kDenormMin)},
        {f(kMax)},
        {f(kInf)},
        {fBits(0x7FF0000000000001ull)},
        {fBits(0x7FF8000000000000ull)}}},
      {"U numeric: by the converted number",
       'U',
       '0',
       {{uNull(), u(u"null"), u(u"NULL")},
        {u(u"abc"), u(u""), u(u"  "), u(u"."), u(u"nan"), u(u"1,5"), u(u"+")},
        {u(u"-inf")},
        {u(u"-1e300")},
        {u(u"-5")},
        {u(u"0"), u(u"-0.000"), u(u"0.0")},
        {u(u"5"), u(u"5.")},
        {u(u"9")},
        {u(u"10"), u(u"10.0"), u(u"1e1"), u(u" 10"), u(u"10abc")},
        {u(u"1e400")},
        {u(u"inf")}}},
      {"U alphabetic: code units",
       'U',
       'A',
       {{uNull()},
        {u(u"")},
        {u(std::u16string(1, u'\0'))},
        {u(u"0")},
        {u(u"10")},
        {u(u"9")},
        {u(u"A")},
        {u(u"Ab")},
        {u(u"a")},
        {u(u"ab")},
        {u(u"\u00E9")},
        {u(u"\U00010000")},  // a surrogate pair sorts by its units
        {u(u"\uFFFF")}}},
      {"U engine order: as alphabetic",
       'U',
       'I',
       {{uNull()}, {u(u"")}, {u(u"10")}, {u(u"9")}, {u(u"a")}}},
  };
  for (const OrderCase& c : cases) checkOrder(c);
}

// For these NaNs the numeric sort is not antisymmetric: whichever operand comes first is reported
// as before, or as after in the reverse sort. This is why the consistency test keeps them out of
// its numeric F values.
TEST(SortOrder, OtherNaNsReportBeforeForTheLeftOperand) {
  const Value nan = fBits(0x7FF8000000000001ull);
  const Value negativeNan = fBits(0xFFF8000000000001ull);
  const Value one = f(1.0);
  for (const Value& n : {nan, negativeNan}) {
    EXPECT_LT(compareInSortOrder('F', '0', n.data(), one.data()), 0);
    EXPECT_LT(compareInSortOrder('F', '0', one.data(), n.data()), 0);
    EXPECT_GT(compareInSortOrder('F', '9', n.data(), one.data()), 0);
    EXPECT_GT(compareInSortOrder('F', '9', one.data(), n.data()), 0);
  }
  // The null and the default NaN keep their places against them.
  const Value null = fBits(kestrilo::kNullFBits);
  EXPECT_LT(compareInSortOrder('F', '0', null.data(), nan.data()), 0);
  EXPECT_GT(compareInSortOrder('F', '0', nan.data(), null.data()), 0);
}

TEST(SortOrder, UnsupportedSorts) {
  struct {
    char metaType;
    SortType sort;
    bool supported;
  } cases[] = {
      {'F', 'A', false}, {'F', 'Z', false},  {'F', '0', true},  {'F', 'D', true},
      {'K', 'X', false}, {'U', '\0', false}, {'X', '0', false}, {'U', 'Z', true},
  };
  // Support and a non-null function must go together, because checkOrder relies on the first to
  // call the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.metaType << " " << c.sort);
    EXPECT_EQ(isSupportedSort(c.metaType, c.sort), c.supported);
    EXPECT_EQ(sortOrderFunction(c.metaType, c.sort) != nullptr, c.supported);
  }
}

TEST(SortOrder, NumericRankOfText) {
  // The bits are compared because a NaN never equals itself, so EXPECT_EQ on the doubles would
  // fail even for the right result.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(numericRankOfText(uNull().data())), kestrilo::kNullFBits);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(numericRankOfText(u(u"x").data())),
            kestrilo::kDefaultNaNBits);
  EXPECT_EQ(numericRankOfText(u(u" -2.5").data()), -2.5);
}

// --- properties on generated values, against plain models

std::uint32_t randomK(std::mt19937& rng) {
  static const std::uint32_t edges[] = {
      0, 1, 9, 10, 99, 100, 2147483647u, 2147483648u, 4294967293u, 4294967294u, 4294967295u};
  if (rng() % 3 == 0) return edges[rng() % std::size(edges)];
  // Most of the remaining draws stay below 1000, so that equal keys and shared digit prefixes turn
  // up often; the others span the full 32 bits.
  return rng() % 4 == 0 ? rng() : rng() % 1000;
}

std::u16string randomText(std::mt19937& rng) {
  static const char16_t alphabet[] = u"0123456789.-+eE ,abAZ\u00AD\u00E9\uFFFF";
  const int length = static_cast<int>(rng() % 6);
  std::u16string s;
  // The last array element is the literal's terminator, so it is left out of the draw.
  for (int i = 0; i < length; ++i) s += alphabet[rng() % (std::size(alphabet) - 1)];
  return s;
}

Value randomU(std::mt19937& rng) {
  return rng() % 10 == 0 ? uNull() : u(randomText(rng));
}

double randomF(std::mt19937& rng) {
  static const std::uint64_t edges[] = {kestrilo::kNullFBits,  kestrilo::kDefaultNaNBits,
                                        0x7FF0000000000000ull, 0xFFF0000000000000ull,
                                        0x8000000000000000ull, 0,
                                        0x0000000000000001ull, 0x7FEFFFFFFFFFFFFFull,
                                        0x7FF8000000000000ull, 0xFFF0000000000001ull};
  if (rng() % 3 == 0) return std::bit_cast<double>(edges[rng() % std::size(edges)]);
  // Gives quarter steps from -25.0 to 24.75. The cast comes before the subtraction because the
  // generator's result is unsigned and would wrap below 100.
  return static_cast<double>(static_cast<int>(rng() % 200) - 100) / 4.0;
}

// Antisymmetric, reflexive and transitive on sampled triples.
void checkConsistent(SortOrderFunction cmp, const std::vector<Value>& values, std::mt19937& rng) {
  for (int n = 0; n < 20000; ++n) {
    const Value& a = values[rng() % values.size()];
    const Value& b = values[rng() % values.size()];
    const Value& c = values[rng() % values.size()];
    const int ab = sign(cmp(a.data(), b.data()));
    const int bc = sign(cmp(b.data(), c.data()));
    const int ac = sign(cmp(a.data(), c.data()));
    ASSERT_EQ(sign(cmp(a.data(), a.data())), 0);
    ASSERT_EQ(ab, -sign(cmp(b.data(), a.data())));
    if (ab <= 0 && bc <= 0) {
      ASSERT_LE(ac, 0);
    }
    if (ab == 0 && bc == 0) {
      ASSERT_EQ(ac, 0);
    }
    // One strict step must make the whole chain strict: with a < b and b equal to c, a must be
    // below c.
    if ((ab < 0 && bc <= 0) || (ab <= 0 && bc < 0)) {
      ASSERT_LT(ac, 0);
    }
  }
}

TEST(SortOrder, OrdersAreConsistentOnGeneratedValues) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(20261222);
  std::vector<Value> ks, us, fs, fsNumeric;
  for (int i = 0; i < 400; ++i) {
    ks.push_back(k(randomK(rng)));
    us.push_back(randomU(rng));
    const double d = randomF(rng);
    fs.push_back(f(d));
    const std::uint64_t b = std::bit_cast<std::uint64_t>(d);
    // Only the null and the default NaN have a place among the numbers.
    if (d == d || b == kestrilo::kNullFBits || b == kestrilo::kDefaultNaNBits) {
      fsNumeric.push_back(f(d));
    }
  }
  for (SortType s : {'0', '9', 'A', 'Z', 'I', 'D'}) {
    SCOPED_TRACE(s);
    checkConsistent(sortOrderFunction('K', s), ks, rng);
    checkConsistent(sortOrderFunction('U', s), us, rng);
  }
  for (SortType s : {'0', '9'}) checkConsistent(sortOrderFunction('F', s), fsNumeric, rng);
  // The engine orders rank every bit pattern, so they take all the doubles, other NaNs included.
  for (SortType s : {'I', 'D'}) checkConsistent(sortOrderFunction('F', s), fs, rng);
}

TEST(SortOrder, AgreesWithPlainModels) {
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    const std::uint32_t x = randomK(rng);
    const std::uint32_t y = randomK(rng);
    const Value a = k(x);
    const Value b = k(y);
    SCOPED_TRACE(testing::Message() << x << " " << y);
    // missing values as -1 below every present value
    const std::int64_t mx = x >= 4294967294u ? -1 : static_cast<std::int64_t>(x);
    const std::int64_t my = y >= 4294967294u ? -1 : static_cast<std::int64_t>(y);
    EXPECT_EQ(sign(compareInSortOrder('K', '0', a.data(), b.data())), (mx > my) - (mx < my));
    const bool nx = x >= 4294967294u;
    const bool ny = y >= 4294967294u;
    // Two missing values are equal and a single one comes first; otherwise the decimal texts
    // decide, so 10 is below 9.
    const int alpha = (nx || ny) ? (nx && ny ? 0 : (nx ? -1 : 1))
                                 : sign(std::to_string(x).compare(std::to_string(y)));
    EXPECT_EQ(sign(compareInSortOrder('K', 'A', a.data(), b.data())), alpha);
  }
  for (int n = 0; n < 20000; ++n) {
    const std::u16string s = randomText(rng);
    const std::u16string t = randomText(rng);
    const Value a = u(s);
    const Value b = u(t);
    EXPECT_EQ(sign(compareInSortOrder('U', 'A', a.data(), b.data())), sign(s.compare(t)));
  }
  for (int n = 0; n < 20000; ++n) {
    const double x = randomF(rng);
    const double y = randomF(rng);
    const Value a = f(x);
    const Value b = f(y);
    // strong_order separates -0.0 from 0.0 and gives each NaN a place by sign and payload, so no
    // generated value has to be filtered out here.
    const std::strong_ordering o = std::strong_order(x, y);
    const int expected = o < 0 ? -1 : (o > 0 ? 1 : 0);
    EXPECT_EQ(sign(compareInSortOrder('F', 'I', a.data(), b.data())), expected);
  }
}

}  // namespace
