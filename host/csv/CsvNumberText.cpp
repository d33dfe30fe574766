#include "host/csv/CsvNumberText.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "host/api/NumberText.h"

namespace kestrilo::csv {

namespace {

using u128 = unsigned __int128;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t kPow10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

constexpr u128 pow10Wide(int k) {
  u128 p = 1;
  for (int i = 0; i < k; ++i) p *= 10;
  return p;
}

// 10^k for the scales of the exact path (k from 2 to 22).
constexpr u128 kPow10Wide[] = {
    pow10Wide(0),  pow10Wide(1),  pow10Wide(2),  pow10Wide(3),  pow10Wide(4),  pow10Wide(5),
    pow10Wide(6),  pow10Wide(7),  pow10Wide(8),  pow10Wide(9),  pow10Wide(10), pow10Wide(11),
    pow10Wide(12), pow10Wide(13), pow10Wide(14), pow10Wide(15), pow10Wide(16), pow10Wide(17),
    pow10Wide(18), pow10Wide(19), pow10Wide(20), pow10Wide(21), pow10Wide(22)};

// Binary exponents of the doubles the exact path takes: 2^-17 (below 1e-5) up to 2^50
// (above 1e15). Below, 10^k would not fit the 128-bit products; above, the values are whole.
constexpr int kMinExponent = -17;
constexpr int kMaxExponent = 49;

int decimalDigits(std::uint64_t v) {
  // floor(log10(v)) from the bit length, corrected by one comparison.
  const int bits = 64 - std::countl_zero(v | 1);
  const int t = (bits * 1233) >> 12;
  return t + (v >= kPow10[t] ? 1 : 0);
}

// The eight decimal digits of v < 10^8, most significant first in memory, as byte values
// 0 to 9 (no '0' added): two 4-digit halves, then 2-digit quarters, then digits, each split
// in all lanes of the word at once.
[[gnu::always_inline]] inline std::uint64_t eightDigits(std::uint32_t v) {
  const std::uint64_t halves = (v / 10000) | (static_cast<std::uint64_t>(v % 10000) << 32);
  const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007Full;
  const std::uint64_t quarters = hundreds | ((halves - hundreds * 100) << 16);
  const std::uint64_t tens = ((quarters * 103) >> 10) & 0x000F000F000F000Full;
  return tens | ((quarters - tens * 10) << 8);
}

constexpr std::uint64_t kZeroChars = 0x3030303030303030ull;

// The characters of c (n digits, n from 1 to 17): the first 16 in `head` (byte i: digit i,
// the bytes past the digits zero), the 17th in `last`.
struct DecimalChars {
  u128 head;
  char last;
};

DecimalChars charsOf(std::uint64_t c, int n) {
  const std::uint64_t low16 = c % 10000000000000000ull;
  const u128 padded =
      static_cast<u128>(eightDigits(static_cast<std::uint32_t>(low16 / 100000000)) + kZeroChars) |
      static_cast<u128>(eightDigits(static_cast<std::uint32_t>(low16 % 100000000)) + kZeroChars)
          << 64;
  if (n <= 16) return {padded >> (8 * (16 - n)), 0};
  const auto lead = static_cast<unsigned char>('0' + c / 10000000000000000ull);
  return {(padded << 8) | lead, static_cast<char>(padded >> 120)};
}

constexpr u128 kSixteenZeros = (static_cast<u128>(kZeroChars) << 64) | kZeroChars;

// The text of c * 10^exp10 (c > 0 without trailing zeros, n from 1 to 17 its digits,
// exp10 from -22 to 15) as std::to_chars writes the shortest form: fixed unless scientific
// is shorter, a scientific exponent of two digits. Whole-word stores, within 32 bytes.
int putDecimal(char* out, bool negative, std::uint64_t c, int n, int exp10) {
  out[0] = '-';
  char* o = out + (negative ? 1 : 0);
  const DecimalChars chars = charsOf(c, n);
  const int integerDigits = n + exp10;
  const int fixedLength = exp10 >= 0 ? integerDigits : (integerDigits > 0 ? n + 1 : 2 - exp10);
  const int exponent = integerDigits - 1;
  const int absExponent = exponent < 0 ? -exponent : exponent;
  const int sciLength = n + (n > 1 ? 1 : 0) + 4;
  if (fixedLength <= sciLength) {
    if (exp10 >= 0) {  // whole: at most 16 digits here
      const u128 text = n < 16 ? chars.head | (kSixteenZeros << (8 * n)) : chars.head;
      std::memcpy(o, &text, 16);
    } else if (integerDigits > 0) {
      if (integerDigits < 16) {
        const u128 below = (static_cast<u128>(1) << (8 * integerDigits)) - 1;
        const u128 text = (chars.head & below) | (static_cast<u128>('.') << (8 * integerDigits)) |
                          ((chars.head & ~below) << 8);
        std::memcpy(o, &text, 16);
        o[16] = static_cast<char>(chars.head >> 120);
        o[17] = chars.last;
      } else {  // 16 integer digits, one after the point
        std::memcpy(o, &chars.head, 16);
        o[16] = '.';
        o[17] = chars.last;
      }
    } else {
      std::memcpy(o, "0.000000", 8);
      std::memcpy(o + 2 - integerDigits, &chars.head, 16);
      o[18 - integerDigits] = chars.last;
    }
    return static_cast<int>(o - out) + fixedLength;
  }
  o[0] = static_cast<char>(chars.head);
  o[1] = '.';
  const u128 rest = chars.head >> 8;
  std::memcpy(o + 2, &rest, 16);
  o[17] = chars.last;
  char* x = o + (n > 1 ? n + 1 : 1);
  x[0] = 'e';
  x[1] = exponent < 0 ? '-' : '+';
  std::memcpy(x + 2, kDigitPairs + 2 * absExponent, 2);
  return static_cast<int>(x + 4 - out);
}

// Whole values below 2^53: every neighbour is at most 1 away, so the shortest text is the
// integer's own digits (the trailing zeros become the exponent).
int putWhole(char* out, bool negative, std::uint64_t v) {
  int zeros = 0;
  while (v % 10 == 0) v /= 10, ++zeros;
  return putDecimal(out, negative, v, decimalDigits(v), zeros);
}

constexpr double kPow10Double[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// 10^-6 .. 10^15 as doubles, index e + 6: bounds of the decades.
constexpr double kDecades[] = {1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0,  1e1,  1e2,  1e3,  1e4,
                               1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Values of at most 15 significant digits: m, the 15-digit decimal nearest to a (the product
// a * 10^k rounded), reads back to a exactly when it is a's shortest text with its trailing
// zeros, since 15-digit decimals lie further apart than a's rounding interval is wide (the
// division is exact-rounded, as the reader). -1 when a needs more digits or m is not the
// nearest; the exact path decides then. e: floor(log10(a)) or one less.
int writeFifteenDigits(char* out, bool negative, double a, int e) {
  if (a >= kDecades[e + 7]) ++e;
  if (e > 14) return -1;
  const int k = 14 - e;  // from 0 to 20
  const double scale = kPow10Double[k];
  const auto m = static_cast<std::int64_t>(a * scale + 0.5);  // below 2^63: a * scale < 1e16
  if (m < 100000000000000 || m >= 1000000000000000 || static_cast<double>(m) / scale != a)
    return -1;
  // The 15 digits after one leading zero; trailing zeros from the digit bytes.
  const auto digitsOfM = static_cast<std::uint64_t>(m);
  const std::uint64_t high = eightDigits(static_cast<std::uint32_t>(digitsOfM / 100000000));
  // Texts of at most 7 digits (most amounts) leave the low half zero.
  const auto lowHalf = static_cast<std::uint32_t>(digitsOfM % 100000000);
  const std::uint64_t low = lowHalf == 0 ? 0 : eightDigits(lowHalf);
  const int zeros = low != 0 ? std::countl_zero(low) / 8 : 8 + std::countl_zero(high) / 8;
  const int n = 15 - zeros;  // significant digits
  // Byte i: digit i of m. Written with whole-word stores only (a load of bytes just stored
  // in pieces would wait for them).
  const u128 digits = (static_cast<u128>(low + kZeroChars) << 56) | ((high + kZeroChars) >> 8);
  out[0] = '-';
  char* o = out + (negative ? 1 : 0);
  // Fixed unless scientific is shorter (std::to_chars' choice): e from -6 to 14 keeps the
  // exponent at two digits.
  const int fixedLength = e >= 0 ? (n > e + 1 ? n + 1 : e + 1) : 1 - e + n;
  const int sciLength = n + (n > 1 ? 1 : 0) + 4;
  if (fixedLength <= sciLength) {
    if (e >= 0) {
      std::memcpy(o, &digits, 16);  // the integer digits, with their zeros
      if (n > e + 1) {              // then e <= 13: the stores stay within 32 bytes
        o[e + 1] = '.';
        const u128 fraction = digits >> (8 * (e + 1));
        std::memcpy(o + e + 2, &fraction, 16);
      }
    } else {
      std::memcpy(o, "0.000000", 8);
      std::memcpy(o + 1 - e, &digits, 16);
    }
    return static_cast<int>(o - out) + fixedLength;
  }
  o[0] = static_cast<char>(digits);
  o[1] = '.';
  const u128 rest = digits >> 8;
  std::memcpy(o + 2, &rest, 16);
  char* x = o + (n > 1 ? n + 1 : 1);
  x[0] = 'e';
  x[1] = e < 0 ? '-' : '+';
  const int absE = e < 0 ? -e : e;
  std::memcpy(x + 2, kDigitPairs + 2 * absE, 2);
  return static_cast<int>(x + 4 - out);
}

}  // namespace

// The shortest decimal that reads back to |d|, and of those the nearest to it. Whole values
// and those of at most 15 digits take the quick forms above; the rest (16 or 17 digits) comes
// from exact arithmetic: with |d| = M * 2^-s and X = |d| * 10^k (k chosen so that X has 17 or
// 18 integer digits), the doubles' rounding interval around X is X -/+ 10^k * 2^-(s+1), held
// exactly in 128 bits as multiples of 2^-(s+1). Its ends are never integers here
// (10^k * (2M -/+ 1) holds the factor 2 only k times, and k <= s), so whether the reader's
// ties-to-even takes them does not matter. The digits are the integer c * 10^j in the interval with
// j largest, the one nearest X: the interval is symmetric, so the nearest multiple of 10^j lies in
// it whenever any does. An exact tie between two nearest goes to std::to_chars, and so do powers of
// two (their interval is narrower below; in this range they have short texts anyway).
int writeDoubleField(char* out, double d) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const int exp2 = biased - 1023;
  if (exp2 < kMinExponent || exp2 > kMaxExponent) {
    if ((bits << 1) == 0) {  // ±0
      out[0] = '-';
      out[negative ? 1 : 0] = '0';
      return negative ? 2 : 1;
    }
    return writeShortestDouble(out, d);
  }
  const double a = negative ? -d : d;
  if (exp2 >= 0) {
    // Signed conversions: one instruction each, and |d| < 2^50.
    const auto whole = static_cast<std::int64_t>(a);
    if (static_cast<double>(whole) == a)
      return putWhole(out, negative, static_cast<std::uint64_t>(whole));
  }
  // floor(log10(|d|)) is e or e + 1.
  const int e = (exp2 * 1262611) >> 22;
  const int fifteen = writeFifteenDigits(out, negative, a, e);
  if (fifteen >= 0) return fifteen;
  const std::uint64_t fraction = bits & ((1ull << 52) - 1);
  if (fraction == 0) return writeShortestDouble(out, d);
  const std::uint64_t m = fraction | (1ull << 52);
  const int s = 52 - exp2;                              // |d| = m * 2^-s, s from 3 to 69
  const int k = 16 - e;                                 // from 2 to 22
  const u128 p = static_cast<u128>(m) * kPow10Wide[k];  // X * 2^s
  const u128 centre = p << 1;                           // X in units of 2^-(s+1)
  const u128 halfWidth = kPow10Wide[k];
  const int shift = s + 1;
  // The integers in the interval: [vm, vp].
  const auto vm = static_cast<std::uint64_t>((centre - halfWidth) >> shift) + 1;
  const auto vp = static_cast<std::uint64_t>((centre + halfWidth) >> shift);
  const std::uint64_t whole = static_cast<std::uint64_t>(p >> s);  // floor(X)
  const u128 below = p & ((static_cast<u128>(1) << s) - 1);        // X - floor(X), * 2^s
  // The largest j with a multiple of 10^j in [vm, vp]: floor(vp / 10^j) > floor((vm-1) / 10^j).
  std::uint64_t hi = vp;
  std::uint64_t lo = vm - 1;
  std::uint64_t q = whole;
  // One or two steps: texts of 15 digits or fewer took the quick form.
  int j = 0;
  while (hi / 10 > lo / 10) hi /= 10, lo /= 10, q /= 10, ++j;
  // Round X / 10^j to the nearest integer.
  std::uint64_t c = q;
  if (j == 0) {
    const u128 half = static_cast<u128>(1) << (s - 1);
    if (below == half) return writeShortestDouble(out, d);
    c += below > half ? 1 : 0;
  } else {
    const std::uint64_t rest = whole - q * kPow10[j];
    const std::uint64_t half = kPow10[j] / 2;
    if (rest == half && below == 0) return writeShortestDouble(out, d);
    c += rest >= half ? 1 : 0;
  }
  // No trailing zeros: a multiple of 10^(j+1) in the interval would have made j larger.
  return putDecimal(out, negative, c, decimalDigits(c), j - k);
}

int writeUnsignedField(char* out, std::uint32_t v) {
  // Eight digits at once; the leading zeros are the low zero bytes of the digit word.
  const std::uint32_t high = v / 100000000;  // 0 to 42
  const std::uint64_t low = eightDigits(v - high * 100000000);
  if (high == 0) {
    const int leading = v == 0 ? 7 : std::countr_zero(low) / 8;
    const std::uint64_t chars = (low + kZeroChars) >> (8 * leading);
    std::memcpy(out, &chars, 8);
    return 8 - leading;
  }
  const int headDigits = high >= 10 ? 2 : 1;
  std::memcpy(out, kDigitPairs + 2 * high + (headDigits == 1 ? 1 : 0), 2);
  const std::uint64_t chars = low + kZeroChars;
  std::memcpy(out + headDigits, &chars, 8);
  return headDigits + 8;
}

}  // namespace kestrilo::csv
