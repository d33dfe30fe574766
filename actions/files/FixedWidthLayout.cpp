/*
 * Turns a comma-separated definition list into fields with running offsets, and supplies the
 * functions that later read the binary numbers. parseLayout splits the list and passes each part
 * to parseDefinition, which tries a plain width first, then packed and zoned decimals, then the
 * table of number codes. The reader for the byte order is chosen once here, so reading a record
 * needs no further look at the definition.
 */
#include "actions/files/FixedWidthLayout.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "host/api/ColumnValue.h"

namespace kestrilo::files {

namespace {

inline std::uint16_t swapBytes(std::uint16_t v) {
  return __builtin_bswap16(v);
}
inline std::uint32_t swapBytes(std::uint32_t v) {
  return __builtin_bswap32(v);
}
inline std::uint64_t swapBytes(std::uint64_t v) {
  return __builtin_bswap64(v);
}

template <class T>
T load(const unsigned char* bytes, bool bigEndian) {
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t,
                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>>;
  Bits b;
  // Fields start at any byte, so the number is copied out rather than read through a possibly
  // misaligned pointer. The swap works on the integer bits, before they become a floating-point
  // value.
  std::memcpy(&b, bytes, sizeof b);
  if (bigEndian) b = swapBytes(b);
  return std::bit_cast<T>(b);
}

template <class T, bool kBigEndian>
void readAsDouble(const unsigned char* bytes, char* slot) {
  // A 64-bit integer beyond 2^53 in magnitude may be rounded, as a double cannot hold each of
  // them.
  writeF(slot, static_cast<double>(load<T>(bytes, kBigEndian)));
}

template <class T, bool kBigEndian>
void readAsKey(const unsigned char* bytes, char* slot) {
  // Keeps the low 32 bits: a signed -1 becomes 4294967295, while an unsigned 16-bit 65535 stays
  // 65535.
  writeK(slot, static_cast<std::uint32_t>(load<T>(bytes, kBigEndian)));
}

struct NumberCode {
  char code;
  int width;
  char metaType;
  NumberReader little;
  NumberReader big;
};

constexpr NumberCode kNumberCodes[] = {
    {'D', 8, 'F', &readAsDouble<double, false>, &readAsDouble<double, true>},
    {'F', 4, 'F', &readAsDouble<float, false>, &readAsDouble<float, true>},
    {'I', 4, 'F', &readAsDouble<std::int32_t, false>, &readAsDouble<std::int32_t, true>},
    {'U', 4, 'F', &readAsDouble<std::uint32_t, false>, &readAsDouble<std::uint32_t, true>},
    {'L', 8, 'F', &readAsDouble<std::int64_t, false>, &readAsDouble<std::int64_t, true>},
    {'S', 2, 'F', &readAsDouble<std::int16_t, false>, &readAsDouble<std::int16_t, true>},
    {'K', 4, 'K', &readAsKey<std::int32_t, false>, &readAsKey<std::int32_t, true>},
    {'H', 2, 'K', &readAsKey<std::uint16_t, false>, &readAsKey<std::uint16_t, true>},
};

bool parseDefinition(const QString& text, FieldDefinition* f) {
  f->text = text;
  bool isNumber = false;
  // '12' is a text field of 12 bytes; '0' and '-3' are numbers too, but are refused rather than
  // tried as codes.
  const int n = text.toInt(&isNumber);
  if (isNumber) {
    if (n <= 0) return false;
    f->kind = FieldKind::kText;
    f->width = n;
    return true;
  }
  if (text.isEmpty()) return false;
  const QChar code = text[0].toUpper();
  if (code == 'B' || code == 'Z') {
    bool ok = false;
    long long count = text.mid(1).toLongLong(&ok);
    if (!ok) count = 0;
    if (count < 0) return false;
    f->kind = code == 'B' ? FieldKind::kPacked : FieldKind::kZoned;
    // Widths past the record limit are kept past it (parseLayout refuses them), not wrapped.
    const long long width = code == 'B' ? (count + 1) / 2 : count;
    f->width = static_cast<int>(std::min<long long>(width, kMaxRecordBytes + 1LL));
    return true;
  }
  for (const NumberCode& c : kNumberCodes) {
    if (code != c.code) continue;
    const QChar order = text.size() > 1 ? text[1].toUpper() : QChar();
    f->kind = FieldKind::kNumber;
    f->width = c.width;
    f->metaType = c.metaType;
    f->read = (order == 'B' || order == 'L') ? c.big : c.little;
    return true;
  }
  return false;
}

}  // namespace

bool parseLayout(const QString& definitions, FixedWidthLayout* layout, int* badIndex,
                 bool* tooLong) {
  *layout = FixedWidthLayout();
  if (tooLong) *tooLong = false;
  const QStringList parts = definitions.split(',');
  // An empty list still splits into one empty part, so it fails at index 0. After a failure
  // *layout keeps the fields accepted so far.
  for (int i = 0; i < parts.size(); ++i) {
    FieldDefinition f;
    if (!parseDefinition(parts[i], &f)) {
      *badIndex = i;
      return false;
    }
    // Subtracts instead of adding, since a text width may be as large as 2147483647 and the sum
    // would overflow an int.
    if (f.width > kMaxRecordBytes - layout->recordLength) {
      *badIndex = i;
      if (tooLong) *tooLong = true;
      return false;
    }
    f.start = layout->recordLength;
    layout->recordLength += f.width;
    if (f.kind != FieldKind::kText) layout->allText = false;
    layout->fields.push_back(f);
  }
  return true;
}

}  // namespace kestrilo::files
