#include "host/csv/CsvNumberText.h"

#include <cstdint>
#include <cstring>

#include "host/api/NumberText.h"

namespace kestrilo::csv {

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9, 1e10,
                             1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

int writeDoubleField(char* out, double d) {
  const double a = d < 0 ? -d : d;
  if (!(a >= 1e-5 && a < 1e15)) return writeShortestDouble(out, d);
  // a in [10^e, 10^(e+1)), e from -5 to 14.
  int e = 0;
  if (a >= 1.0) {
    while (a >= kPow10[e + 1]) ++e;
  } else {
    e = -1;
    while (a * kPow10[-e] < 1.0) --e;
  }
  // The 15-digit decimal nearest to a: 15-digit decimals are further apart than the doubles
  // near a, so when m / 10^k reads back to a (the division is exact-rounded, as in the
  // reader) it is the only one that does, and without its trailing zeros it is the shortest
  // text of a. Otherwise a needs 16 or 17 digits: the general routine finds them.
  int k = 14 - e;
  const double t = a * kPow10[k];
  std::int64_t m = static_cast<std::int64_t>(t + 0.5);
  if (m >= 1000000000000000 || static_cast<double>(m) / kPow10[k] != a)
    return writeShortestDouble(out, d);
  int zeros = 0;  // trailing zeros of m beyond the fraction, for the scientific length
  if (m % 100000000 == 0) m /= 100000000, zeros += 8;
  if (m % 10000 == 0) m /= 10000, zeros += 4;
  if (m % 100 == 0) m /= 100, zeros += 2;
  if (m % 10 == 0) m /= 10, zeros += 1;
  // Give the zeros that were fraction digits back to k; the rest are integer digits.
  const int dropped = zeros < k ? zeros : k;
  k -= dropped;
  int integerZeros = zeros - dropped;
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  std::uint64_t v = static_cast<std::uint64_t>(m);
  while (v >= 100) {
    const unsigned pair = static_cast<unsigned>(v % 100);
    v /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * pair, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  const int significant = static_cast<int>(end - p);
  const int digits = significant + integerZeros;  // all digits of m * 10^integerZeros
  // The fixed form must not be longer than the scientific one, as std::to_chars decides.
  const int fixedLength = k == 0 ? digits : (digits > k ? digits + 1 : 2 + k);
  const int exponent = digits - k - 1;
  const int sciLength =
      significant + (significant > 1 ? 1 : 0) + 2 + (exponent >= 100 || exponent <= -100 ? 3 : 2);
  if (fixedLength > sciLength) return writeShortestDouble(out, d);
  char* o = out;
  if (d < 0) *o++ = '-';
  if (k == 0) {
    std::memcpy(o, p, static_cast<std::size_t>(significant));
    o += significant;
    for (int i = 0; i < integerZeros; ++i) *o++ = '0';
  } else if (digits > k) {
    std::memcpy(o, p, static_cast<std::size_t>(digits - k));
    o += digits - k;
    *o++ = '.';
    std::memcpy(o, p + digits - k, static_cast<std::size_t>(k));
    o += k;
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = digits; i < k; ++i) *o++ = '0';
    std::memcpy(o, p, static_cast<std::size_t>(digits));
    o += digits;
  }
  return static_cast<int>(o - out);
}

int writeUnsignedField(char* out, std::uint32_t v) {
  char buf[10];
  char* const end = buf + sizeof buf;
  char* p = end;
  while (v >= 100) {
    const unsigned pair = v % 100;
    v /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * pair, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  const int n = static_cast<int>(end - p);
  std::memcpy(out, p, static_cast<std::size_t>(n));
  return n;
}

}  // namespace kestrilo::csv
