/*
 * Writes numbers as unterminated text and returns the length, so callers must use that length.
 */
#include "host/api/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrilo {

int writeShortestDouble(char* out, double d) {
  if (std::isnan(d)) {
    std::memcpy(out, "nan", 3);
    return 3;
  }
  if (std::isinf(d)) {
    if (d < 0) {
      std::memcpy(out, "-inf", 4);
      return 4;
    }
    std::memcpy(out, "inf", 3);
    return 3;
  }
  // Without a format, to_chars writes the shortest digits that read back as the same double, which
  // fit well within 32 characters.
  auto r = std::to_chars(out, out + 32, d);
  return static_cast<int>(r.ptr - out);
}

QString shortestDoubleText(double d) {
  char buf[32];
  int n = writeShortestDouble(buf, d);
  return QString::fromLatin1(buf, n);
}

int writeUnsigned(char* out, std::uint32_t v) {
  // The largest value, 4294967295, has ten digits.
  auto r = std::to_chars(out, out + 10, v);
  return static_cast<int>(r.ptr - out);
}

}  // namespace kestrilo
