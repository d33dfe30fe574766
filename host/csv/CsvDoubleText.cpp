#include "host/csv/CsvDoubleText.h"

#include <cstdint>

#include "host/NumberText.h"

namespace kestrilo::csv {

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

int decimalDigits(std::uint64_t m) {
  int n = 1;
  while (m >= 10) {
    m /= 10;
    ++n;
  }
  return n;
}

}  // namespace

int writeDoubleField(char* out, double d) {
  const double a = d < 0 ? -d : d;
  if (!(a >= 1e-5 && a < 1e15)) return writeShortestDouble(out, d);
  // The fewest fraction digits k whose decimal m / 10^k reads back to a: with at most 15
  // digits the division is exact-rounded (as in the reader), and these are the shortest digits.
  for (int k = 0; k <= 15; ++k) {
    const double t = a * kPow10[k];
    if (t >= 1e15) break;
    std::uint64_t m = static_cast<std::uint64_t>(t);
    if (t - static_cast<double>(m) >= 0.5) ++m;
    if (static_cast<double>(m) / kPow10[k] != a) continue;
    const int digits = decimalDigits(m);
    // The fixed form must not be longer than the scientific one, as std::to_chars decides.
    int fixedLength = k == 0 ? digits : (digits > k ? digits + 1 : 2 + k);
    std::uint64_t s = m;
    while (s % 10 == 0) s /= 10;
    const int significant = decimalDigits(s);
    const int exponent = digits - k - 1;
    const int sciLength =
        significant + (significant > 1 ? 1 : 0) + 2 + (exponent >= 100 || exponent <= -100 ? 3 : 2);
    if (fixedLength > sciLength) return writeShortestDouble(out, d);
    char* o = out;
    if (d < 0) *o++ = '-';
    char buf[20];
    int n = 0;
    for (std::uint64_t v = m; n < digits; v /= 10) buf[n++] = static_cast<char>('0' + v % 10);
    if (k == 0) {
      while (n > 0) *o++ = buf[--n];
    } else if (digits > k) {
      for (int i = digits - 1; i >= k; --i) *o++ = buf[i];
      *o++ = '.';
      for (int i = k - 1; i >= 0; --i) *o++ = buf[i];
    } else {
      *o++ = '0';
      *o++ = '.';
      for (int i = k - 1; i >= digits; --i) *o++ = '0';
      for (int i = digits - 1; i >= 0; --i) *o++ = buf[i];
    }
    return static_cast<int>(o - out);
  }
  return writeShortestDouble(out, d);
}

}  // namespace kestrilo::csv
