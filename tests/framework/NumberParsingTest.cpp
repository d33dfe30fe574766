/*
 * Pins down parseNumber() to the last bit, over its form for raw UTF-16 text and its form for
 * QString. Tables of cases go through runCases(), which tries both forms and compares bit
 * patterns, so that the sign of a zero and the kind of a NaN count as well. The expected values
 * are often written as the division or multiplication the parser has to perform, because another
 * order of steps could round differently. The last tests compare with strtod, where both must
 * agree.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "framework/NumberParsing.h"

namespace {

// The two values that come back for text without a number, the second for empty or blank text.
// Both are ordinary doubles that a text could also spell out, so only the ok flag tells a failure.
constexpr double kNotANumber = 4294967295.0;
constexpr double kOnlyBlanks = 4294967294.0;
// Both this and the null pattern below are NaNs, which compare unequal even to themselves; they
// can be told apart by their bits alone.
constexpr std::uint64_t kDefaultNaNBits = 0xFFF8000000000000ull;
constexpr std::uint64_t kNullBits = 0xFFFFFFFFFFFFFFFFull;
// One step above the smallest normal double; results too small for the parser's scaling become
// this value instead of zero.
constexpr std::uint64_t kSmallestBits = 0x0010000000000001ull;
// The largest finite double, which stands in for exponents that are too large.
constexpr std::uint64_t kLargestBits = 0x7FEFFFFFFFFFFFFFull;
const double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}
double fromBits(std::uint64_t b) {
  return std::bit_cast<double>(b);
}

// The size counts UTF-16 units, not the bytes of the pointer it is passed with.
double parse(const std::u16string& text, bool* ok) {
  return parseNumber(reinterpret_cast<const char*>(text.data()), ok, static_cast<int>(text.size()));
}

std::u16string zeros(int n) {
  return std::u16string(n, u'0');
}

struct Case {
  std::u16string text;
  double expected;  // compared bit for bit
  bool ok;
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(QString::fromStdU16String(c.text).toStdString());
    // The flag starts as the opposite of what is expected, so a parser that left it untouched
    // would fail the case.
    bool ok = !c.ok;
    double d = parse(c.text, &ok);
    EXPECT_EQ(bits(d), bits(c.expected)) << d << " vs " << c.expected;
    EXPECT_EQ(ok, c.ok);
    // The QString form follows the same rules.
    bool qok = !c.ok;
    double q = parseNumber(QString::fromStdU16String(c.text), &qok);
    EXPECT_EQ(bits(q), bits(c.expected));
    EXPECT_EQ(qok, c.ok);
  }
}

// A sign may follow blanks, but nothing may stand between it and the number. The soft hyphen
// U+00AD counts as a minus. Other text after the digits ends the number, as in 12abc, whereas a
// comma right after the integer digits makes the whole text fail.
TEST(NumberParsing, BlanksSignsAndFailures) {
  runCases({
      {u"", kOnlyBlanks, false},
      {u"   ", kOnlyBlanks, false},
      {u" \t\r\n", kOnlyBlanks, false},
      {u"+", kNotANumber, false},
      {u"-", kNotANumber, false},
      {u"  -", kNotANumber, false},
      {u"\u00AD", kNotANumber, false},
      {u" \t42", 42.0, true},
      {u"\r\n7", 7.0, true},
      {u"+5", 5.0, true},
      {u"-5", -5.0, true},
      {u"\u00AD5", -5.0, true},
      {u"\u00AD2.5", -2.5, true},
      {u"+-5", kNotANumber, false},
      {u"- 5", kNotANumber, false},
      {u"\u00A05", kNotANumber, false},  // no-break space is not a blank
      {u"12abc", 12.0, true},
      {u"12 34", 12.0, true},
      {u"1,5", kNotANumber, false},
      {u"1000,", kNotANumber, false},
      {u"abc", kNotANumber, false},
      {u"ab", kNotANumber, false},
      {u"x", kNotANumber, false},
      {u"0", 0.0, true},
      {u"-0", -0.0, true},
      {u"007", 7.0, true},
  });
}

TEST(NumberParsing, Fractions) {
  runCases({
      {u"-0.000", 0.0, true},  // +0.0, not -0.0
      {u"0.0", 0.0, true},
      {u"-0.0", 0.0, true},
      {u".5", 0.5, true},
      {u"-.5", -0.5, true},
      {u"5.", 5.0, true},
      {u"-5.", -5.0, true},
      {u".", 0.0, false},
      {u"-.", -0.0, false},
      {u".x", kNotANumber, false},
      {u".e5", kNotANumber, false},
      {u"5.e3", 5000.0, true},
      {u"5.x", 5.0, true},
      {u"5.,", 5.0, true},
      {u"5.0", 5.0, true},
      {u"0.05", 5.0 / 100.0, true},
      {u".000125", 125.0 / 1e6, true},
      {u"-0.05", -5.0 / 100.0, true},
      {u"3.25abc", 325.0 / 100.0, true},
      {u"5.005", 5005.0 / 1e3, true},
      {u"0.00e2", 0.0, true},
      {u"0.00x", 0.0, true},
      // skipped zeros count in the scale: 5 * 10^(1 - 3)
      {u"0.005e1", 5.0 / 100.0, true},
      {u"12.5e1", 125.0, true},
      {u"0.5", 0.5, true},
  });
}

// After 17 fraction digits reading stops, so an exponent behind them has no effect: 1 with 17
// zeros and e5 stays 1. With 16 digits the exponent is still seen, and 5 - 16 leaves a division by
// 1e11.
TEST(NumberParsing, SeventeenFractionDigitsEndTheNumber) {
  runCases({
      // 20 fraction digits and an exponent: 17 digits are read, the rest is ignored.
      {u"0.12345678901234567890e5", 12345678901234567.0 / 1e17, true},
      {u"0.1234567890123456789", 12345678901234567.0 / 1e17, true},
      // skipped zeros do not count among the 17 digits but do count in the scale
      {u"0.00012345678901234567890e5", 12345678901234567.0 / 1e20, true},
      // a non-zero integer part: zeros in the fraction are digits
      {u"1.00000000000000000e5", 1.0, true},
      {u"2.50000000000000000e5", 25.0 * 1e16 / 1e17, true},
      // 16 digits: the exponent still applies
      {u"1.1234567890123456e5", 11234567890123456.0 / 1e11, true},
      {u"0.1234567890123456e1", 1234567890123456.0 / 1e15, true},
  });
}

// The words ignore case and may be followed by anything but a letter: nan1 is a NaN, nano fails,
// and infinity fails because of the letter after inf. A sign is allowed before all three but
// changes inf alone.
TEST(NumberParsing, SpecialWords) {
  const double nan = fromBits(kDefaultNaNBits);
  const double null = fromBits(kNullBits);
  runCases({
      {u"nan", nan, true},
      {u"NaN", nan, true},
      {u"NAN", nan, true},
      {u"-nan", nan, true},
      {u"\u00ADnan", nan, true},
      {u"  nan", nan, true},
      {u"nan ", nan, true},
      {u"nan1", nan, true},
      {u"nan-", nan, true},
      {u"nano", kNotANumber, false},
      {u"nanA", kNotANumber, false},
      {u"na", kNotANumber, false},
      {u"-na", kNotANumber, false},
      {u"inf", kInf, true},
      {u"Inf", kInf, true},
      {u"-Inf", -kInf, true},
      {u"\u00ADinf", -kInf, true},
      {u"+INF", kInf, true},
      {u"inf.", kInf, true},
      {u"infinity", kNotANumber, false},
      {u"in", kNotANumber, false},
      {u"null", null, true},
      {u"NULL", null, true},
      {u"-null", null, true},
      {u"Null;", null, true},
      {u"null2", null, true},
      {u"nullx", kNotANumber, false},
      {u"nul", kNotANumber, false},
      {u"nu", kNotANumber, false},
      {u"n", kNotANumber, false},
  });
}

// With t as the final power of ten, a t above 308 gives the largest double and one below -324 the
// smallest constant. From -309 to -324 the division takes two steps, the small one first: for
// 1e-309 by 10, then by 1e308. The value stays in the normal range until the last step, so
// precision is lost there once.
TEST(NumberParsing, ExponentThresholds) {
  const double smallest = fromBits(kSmallestBits);
  const double largest = fromBits(kLargestBits);
  runCases({
      {u"1e308", 1e308, true},
      {u"1e309", largest, true},
      {u"1e400", largest, true},
      {u"-1e400", -largest, true},
      {u"1E2", 100.0, true},
      {u"1e+2", 100.0, true},
      {u"1e-2", 1.0 / 100.0, true},
      {u"1e-308", 1.0 / 1e308, true},
      {u"1e-309", (1.0 / 10.0) / 1e308, true},
      {u"1e-324", (1.0 / 1e16) / 1e308, true},
      {u"1e-325", smallest, true},
      {u"1e-400", smallest, true},
      {u"-1e-400", -smallest, true},
      // the fraction's scale joins a negative exponent: t = e + scale
      {u"1.5e-307", 15.0 / 1e308, true},
      {u"1.5e-308", (15.0 / 10.0) / 1e308, true},
      {u"1.5e-323", (15.0 / 1e16) / 1e308, true},
      {u"1.5e-324", smallest, true},
      // and is taken from a positive one: t = e - scale
      {u"1.5e309", kInf, true},  // t = 308 is still multiplied (and overflows)
      {u"1.5e310", largest, true},
      {u"12345.6789e2", 123456789.0 / 100.0, true},
      // exponent digits: zeros skipped, at most three digits
      {u"1e1234", 1e123, true},
      {u"1e0005", 1e5, true},
      {u"1e-0005", 1.0 / 1e5, true},
      {u"1e000", 1.0, true},
      {u"2e00x", 2.0, true},
      {u"1e", 1.0, true},
      {u"2.5e", 25.0 / 10.0, true},
      {u"1e+", 1.0, true},
      {u"1e-", 1.0, true},
      {u"1ex", 1.0, true},
      {u"1e-x", 1.0, true},
      {u"2.5ex", 25.0 / 10.0, true},
      {u"1e2x", 100.0, true},
      {u"-2e3", -2000.0, true},
      {u"0e5", 0.0, true},
  });
}

// The same limits reached through many zeros after the point. With 320 zeros and a 1 the scale is
// 321; e5 leaves -316, which is divided by 1e8 and then 1e308. A fraction of zeros alone stays 0
// and does not become the smallest constant.
TEST(NumberParsing, LongScalesBeyondTheTable) {
  const double smallest = fromBits(kSmallestBits);
  const std::u16string point = u"0.";
  runCases({
      // positive exponent smaller than the scale: t = 5 - 321 = -316
      {point + zeros(320) + u"1e5", (1.0 / 1e8) / 1e308, true},
      {point + zeros(329) + u"1e1", smallest, true},
      // positive exponent, t = -308 exactly
      {point + zeros(309) + u"1e2", 1.0 / 1e308, true},
      // no exponent: the scale alone is applied in the same steps
      {point + zeros(310) + u"1", (1.0 / 1e3) / 1e308, true},
      {point + zeros(330) + u"1", smallest, true},
      {u"-" + point + zeros(330) + u"1", -smallest, true},
      {point + zeros(400), 0.0, true},
  });
}

// Digits before the point are all taken in, so 1 with 400 zeros overflows to infinity, unlike
// 1e400, which stops at the largest finite double.
TEST(NumberParsing, IntegerPartHasNoDigitLimit) {
  std::u16string many = u"1" + zeros(400);
  runCases({
      {many, kInf, true},
      {u"-" + many, -kInf, true},
      {u"123456789012345", 123456789012345.0, true},
  });
}

// Ties the constants to the texts that produce them, and the smallest one also to its decimal
// form.
TEST(NumberParsing, FixedConstantsHaveTheirBitPatterns) {
  bool ok = false;
  EXPECT_EQ(bits(parse(u"1e-999", &ok)), kSmallestBits);
  EXPECT_EQ(bits(2.225073858507202e-308), kSmallestBits);
  EXPECT_EQ(bits(parse(u"1e999", &ok)), kLargestBits);
  EXPECT_EQ(bits(parse(u"nan", &ok)), kDefaultNaNBits);
  EXPECT_EQ(bits(parse(u"null", &ok)), kNullBits);
}

TEST(NumberParsing, PowersOfTenAreTheNearestDoubles) {
  // 1eN multiplies 1 by table entry N, so this walks the whole table.
  for (int n = 0; n <= 308; ++n) {
    // Names the power in a failure message, since the loop makes 309 comparisons.
    SCOPED_TRACE(n);
    std::string text = "1e" + std::to_string(n);
    bool ok = false;
    double d = parse(std::u16string(text.begin(), text.end()), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(bits(d), bits(std::strtod(text.c_str(), nullptr)));
  }
}

// A null QString and an empty one differ: the first is not a number, the second counts as blank.
// Blanks after a number are ignored.
TEST(NumberParsing, QStringForms) {
  bool ok = true;
  EXPECT_EQ(parseNumber(QString(), &ok), kNotANumber);
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_EQ(parseNumber(QString(""), &ok), kOnlyBlanks);
  EXPECT_FALSE(ok);
  EXPECT_EQ(parseNumber(QString("  -12.5e1 "), &ok), -125.0);
  EXPECT_TRUE(ok);
}

TEST(NumberParsing, CountLimitsTheTextAndUnitsNeedNoAlignment) {
  bool ok = false;
  EXPECT_EQ(parse(u"123", &ok), 123.0);
  // The third unit lies in memory but outside the count, so it must not be read: 123 gives 12, and
  // nan cut to na is no word.
  EXPECT_EQ(parseNumber(reinterpret_cast<const char*>(u"123"), &ok, 2), 12.0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(parseNumber(reinterpret_cast<const char*>(u"nan"), &ok, 2), kNotANumber);
  EXPECT_FALSE(ok);
  // A null pointer is allowed together with a count of 0.
  EXPECT_EQ(parseNumber(nullptr, &ok, 0), kOnlyBlanks);
  EXPECT_FALSE(ok);

  std::u16string text = u" -31.25e2";
  // The extra byte in front puts the text at an odd address. It is copied in with memcpy because
  // storing char16_t values there directly would break their alignment.
  std::vector<char> buffer(1 + 2 * text.size());
  std::memcpy(buffer.data() + 1, text.data(), 2 * text.size());
  EXPECT_EQ(parseNumber(buffer.data() + 1, &ok, static_cast<int>(text.size())), -3125.0);
  EXPECT_TRUE(ok);
}

// Where the mantissa and the power of ten are both exact (at most 15 digits, |t| <= 22),
// one correctly rounded operation gives the same double as strtod.
TEST(NumberParsing, AgreesWithStrtodWhereBothAreExact) {
  std::mt19937_64 rng(20261222);
  for (int i = 0; i < 20000; ++i) {
    // At most 7 digits before the point and at most 15 in total, so the mantissa stays below 10^15
    // and fits a double exactly.
    int intDigits = static_cast<int>(rng() % 8);
    int fracDigits = static_cast<int>(rng() % (16 - intDigits));
    std::string text;
    if (rng() % 2) text += '-';
    for (int k = 0; k < intDigits; ++k) text += static_cast<char>('0' + rng() % 10);
    // A text without integer digits gets at least one fraction digit, because a lone point would
    // not parse.
    if (fracDigits > 0 || intDigits == 0) {
      text += '.';
      if (fracDigits == 0) fracDigits = 1;
      for (int k = 0; k < fracDigits; ++k) text += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 2) {
      // With 15 fraction digits and e-7 the power reaches -22, the last one that is exact.
      int e = static_cast<int>(rng() % 8);
      text += (rng() % 2) ? "e-" : "e";
      text += std::to_string(e);
    }
    SCOPED_TRACE(text);
    bool ok = false;
    double d = parse(std::u16string(text.begin(), text.end()), &ok);
    EXPECT_TRUE(ok);
    double expected = std::strtod(text.c_str(), nullptr);
    // For -0.0 strtod returns a negative zero and the parser a positive one; comparing with ==
    // accepts both.
    if (expected == 0.0) {
      EXPECT_EQ(d, 0.0);  // the sign of a zero follows its own rules
    } else {
      EXPECT_EQ(bits(d), bits(expected));
    }
  }
}

}  // namespace
