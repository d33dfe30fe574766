#pragma once
// The number forms of CSV fields, shared by the reader (strict parsing, type inference) and
// the writer (which quotes a text that the reader would otherwise take for a number).
//
// Grammar of the field forms (ASCII, the whole field):
//   k-field := digit+                                  ; value 0..4294967294 in a 'K' column
//   f-field := "inf" | "-inf" | "nan" | ["-"] decimal  ; decimal as std::from_chars reads it
//   decimal := (digit+ ["." digit*] | "." digit+) [("e"|"E") ["+"|"-"] digit+]
// No blanks, no '+' sign, no locale. Inference takes a field for a number only in canonical
// form: a digit string with a leading zero ("007") stays text, so that it round-trips.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "host/api/ColumnValue.h"

namespace kestrilo::csv {

enum class KParse { kOk, kNotANumber, kOutOfRange };

// A whole unsigned decimal; kOutOfRange above 4294967294 (4294967295 is the null value).
inline KParse parseKField(const char* s, std::size_t n, std::uint32_t* out) {
  if (n == 0) return KParse::kNotANumber;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return KParse::kNotANumber;
    if (v <= 0xFFFFFFFFull) v = v * 10 + d;  // saturates above the range, digits still checked
  }
  if (v > kMissingK) return KParse::kOutOfRange;
  *out = static_cast<std::uint32_t>(v);
  return KParse::kOk;
}

enum class FParse { kOk, kNotANumber, kOutOfRange };

// The words and the general decimal forms; parseFField's rare path.
[[gnu::noinline]] inline FParse parseFFieldGeneral(const char* s, std::size_t n, double* out) {
  if (n == 0) return FParse::kNotANumber;
  if (n == 3 && std::memcmp(s, "nan", 3) == 0) {
    *out = defaultNaN();
    return FParse::kOk;
  }
  if (n == 3 && std::memcmp(s, "inf", 3) == 0) {
    *out = __builtin_inf();
    return FParse::kOk;
  }
  if (n == 4 && std::memcmp(s, "-inf", 4) == 0) {
    *out = -__builtin_inf();
    return FParse::kOk;
  }
  // from_chars also takes words (infinity, nan(...)): only digits or '.' may follow the sign.
  std::size_t i = (s[0] == '-') ? 1 : 0;
  if (i == n) return FParse::kNotANumber;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (!(c == '.' || (c >= '0' && c <= '9'))) return FParse::kNotANumber;
  double d;
  auto r = std::from_chars(s, s + n, d, std::chars_format::general);
  if (r.ptr != s + n) return FParse::kNotANumber;
  if (r.ec == std::errc::result_out_of_range) return FParse::kOutOfRange;
  if (r.ec != std::errc()) return FParse::kNotANumber;
  *out = d;
  return FParse::kOk;
}

// A whole double field; "nan" gives the default quiet NaN (bits 0xFFF8000000000000).
inline FParse parseFField(const char* s, std::size_t n, double* out) {
  // Fast path: at most 15 digits and no exponent. The integer and the power of ten are
  // exact doubles, so the one division rounds correctly, as from_chars would.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const std::size_t i = (n > 0 && s[0] == '-') ? 1 : 0;
  std::uint64_t m = 0;
  int digits = 0;
  int fraction = -1;
  std::size_t j = i;
  for (; j < n; ++j) {
    unsigned d = static_cast<unsigned char>(s[j]) - '0';
    if (d <= 9) {
      m = m * 10 + d;
      ++digits;
      if (fraction >= 0) ++fraction;
    } else if (s[j] == '.' && fraction < 0) {
      fraction = 0;
    } else {
      break;
    }
  }
  if (j == n && digits > 0 && digits <= 15) {
    double v = static_cast<double>(m);
    if (fraction > 0) v /= kPow10[fraction];
    *out = i ? -v : v;
    return FParse::kOk;
  }
  return parseFFieldGeneral(s, n, out);
}

// What type inference makes of one unquoted, non-empty field.
enum class FieldKind { kInteger, kNumber, kText };

inline FieldKind classifyField(const char* s, std::size_t n) {
  std::uint32_t k;
  std::size_t i = (n > 0 && s[0] == '-') ? 1 : 0;
  // A leading zero followed by a digit is a code ("007"), not a number.
  if (n >= i + 2 && s[i] == '0' && s[i + 1] >= '0' && s[i + 1] <= '9') return FieldKind::kText;
  if (parseKField(s, n, &k) == KParse::kOk && k != kMissingK) return FieldKind::kInteger;
  double d;
  if (parseFField(s, n, &d) == FParse::kOk) return FieldKind::kNumber;
  return FieldKind::kText;
}

}  // namespace kestrilo::csv
