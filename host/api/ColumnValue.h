#pragma once
// Encoded column values: the byte layout shared by the engine and every action.
//
// Grammar (all little-endian):
//   K-value := u32                       ; 4294967295 is null
//   F-value := f64                       ; all 64 bits set is null; every other NaN is a value
//   U-value := prefix unit{n-1}          ; n = 0 is null (the single byte 0x80), n = 1 empty
//   prefix  := low7{0..3} last7          ; groups of 7 bits of n, least significant first;
//                                        ; every byte but the last has its top bit clear
//   unit    := u16                       ; one UTF-16 code unit, not aligned
//
// Values are read through memcpy: U-values start at any address, so code units are never
// dereferenced through a char16_t pointer.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "values are stored little-endian");

namespace kestrilo {

inline constexpr std::uint32_t kNullK = 0xFFFFFFFFu;
inline constexpr std::uint32_t kMissingK = 0xFFFFFFFEu;  // also missing for sorted merges
inline constexpr std::uint64_t kNullFBits = 0xFFFFFFFFFFFFFFFFull;
inline constexpr std::uint64_t kDefaultNaNBits = 0xFFF8000000000000ull;
inline constexpr unsigned char kNullU = 0x80;
inline constexpr std::uint32_t kMaxTextUnits = (1u << 28) - 2;  // n = 2^28 - 1 at most

inline std::uint32_t readK(const char* v) {
  std::uint32_t x;
  std::memcpy(&x, v, 4);
  return x;
}
inline void writeK(char* out, std::uint32_t x) {
  std::memcpy(out, &x, 4);
}

inline std::uint64_t readFBits(const char* v) {
  std::uint64_t x;
  std::memcpy(&x, v, 8);
  return x;
}
inline double readF(const char* v) {
  double d;
  std::memcpy(&d, v, 8);
  return d;
}
inline void writeF(char* out, double d) {
  std::memcpy(out, &d, 8);
}
inline bool isNullF(const char* v) {
  return readFBits(v) == kNullFBits;
}
inline double nullF() {
  return std::bit_cast<double>(kNullFBits);
}
inline double defaultNaN() {
  return std::bit_cast<double>(kDefaultNaNBits);
}

// Decodes the prefix of a U-value: returns n and sets *prefixBytes to 1..4.
inline std::uint32_t decodeTextPrefix(const char* v, int* prefixBytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(v);
  if (b[0] & 0x80) {
    *prefixBytes = 1;
    return b[0] - 128u;
  }
  if (b[1] & 0x80) {
    *prefixBytes = 2;
    return b[0] + (b[1] - 128u) * 128u;
  }
  if (b[2] & 0x80) {
    *prefixBytes = 3;
    return b[0] + b[1] * 128u + (b[2] - 128u) * 16384u;
  }
  *prefixBytes = 4;
  return b[0] + b[1] * 128u + b[2] * 16384u + (b[3] - 128u) * 2097152u;
}

inline bool isNullU(const char* v) {
  return static_cast<unsigned char>(v[0]) == kNullU;
}

// Number of code units of a U-value, -1 for null.
inline int textLength(const char* v) {
  int p;
  std::uint32_t n = decodeTextPrefix(v, &p);
  return static_cast<int>(n) - 1;
}

// Start of the code units of a non-null U-value; *length gets their count.
inline const char* textUnits(const char* v, int* length) {
  int p;
  std::uint32_t n = decodeTextPrefix(v, &p);
  *length = static_cast<int>(n) - 1;
  return v + p;
}

inline char16_t textUnit(const char* units, int i) {
  char16_t c;
  std::memcpy(&c, units + 2 * i, 2);
  return c;
}

inline int encodedTextLength(const char* v) {
  int p;
  std::uint32_t n = decodeTextPrefix(v, &p);
  return n == 0 ? p : p + 2 * static_cast<int>(n - 1);
}

// Prefix size of the pack's writer: 1 byte up to n = 126, then 2 bytes while n / 128 <= 126,
// 3 bytes while n / 16384 <= 126, 4 bytes above.
inline int textPrefixSize(std::uint32_t n) {
  if (n <= 126) return 1;
  if (n / 128 <= 126) return 2;
  if (n / 16384 <= 126) return 3;
  return 4;
}

// Writes the prefix for n with the pack's rule; returns the bytes written.
// REQUIRES: n <= 2^28 - 1 (texts of at most kMaxTextUnits code units).
inline int writeTextPrefix(char* out, std::uint32_t n) {
  auto* b = reinterpret_cast<unsigned char*>(out);
  int size = textPrefixSize(n);
  for (int i = 0; i < size - 1; ++i) {
    b[i] = static_cast<unsigned char>(n & 0x7F);
    n >>= 7;
  }
  b[size - 1] = static_cast<unsigned char>(0x80 | n);
  return size;
}

// Bytes needed to encode a text of `units` code units.
inline int encodedTextSize(int units) {
  return textPrefixSize(static_cast<std::uint32_t>(units) + 1) + 2 * units;
}

// Encodes `units` UTF-16 code units; returns the bytes written (encodedTextSize(units)).
inline int writeText(char* out, const char16_t* units, int count) {
  int p = writeTextPrefix(out, static_cast<std::uint32_t>(count) + 1);
  std::memcpy(out + p, units, 2 * static_cast<std::size_t>(count));
  return p + 2 * count;
}

// Bytes of an encoded value of the given meta-type ('K', 'F', anything else is text).
inline int encodedLength(char metaType, const char* v) {
  if (metaType == 'K') return 4;
  if (metaType == 'F') return 8;
  return encodedTextLength(v);
}

// Copies an encoded value of `n` bytes (none when n is 0). Values are short: up to 32 bytes go
// inline in two overlapping words, never reading or writing past the value.
inline void copyValueBytes(char* to, const char* from, std::size_t n) {
  if (n >= 16) {
    if (n > 32) {
      std::memcpy(to, from, n);
      return;
    }
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    if (n > 1) to[n - 1] = from[n - 1];
    if (n > 2) to[1] = from[1];
  }
}

// Shared null values; columns point at these for nulls they do not own.
extern const char kNullKValue[4];
extern const char kNullFValue[8];
extern const char kNullUValue[1];
const char* nullValueFor(char metaType);

}  // namespace kestrilo
