/*
 * Turns rows of typed column values into UTF-8 CSV lines at the end of a caller's byte buffer.
 * init fixes the separator and the table of characters that force quotes, and setTypes fixes the
 * columns; both must precede appendRow, which reads that state without changing it. Numbers go
 * through the number writers, while a text takes a fast ASCII path that starts over in a general
 * encoder at the first character it cannot copy. A row is counted into the buffer only once it is
 * complete.
 */
#include "host/csv/CsvRowFormat.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/api/ColumnValue.h"
#include "host/csv/CsvNumberText.h"
#include "host/csv/CsvNumbers.h"

namespace kestrilo::csv {

namespace {

// A text that starts otherwise is never a number (CsvNumbers.h).
bool mayLookLikeNumber(char first) {
  // A true result settles nothing: "-abc" passes here and classifyField still decides. False just
  // saves that call.
  unsigned char c = static_cast<unsigned char>(first);
  return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'i' || c == 'n';
}

}  // namespace

void CsvRowFormat::init(char separator, const QString& path) {
  path_ = path;
  separator_ = separator;
  // A second init with another separator must not leave the old one marked. The separator indexes
  // a table of 128 entries, so it has to be ASCII.
  std::memset(special_, 0, sizeof special_);
  special_[static_cast<unsigned char>(separator)] = special_['"'] = special_['\r'] =
      special_['\n'] = true;
}

void CsvRowFormat::setTypes(const RowMeta& meta) {
  types_.clear();
  for (const MetaInfo& m : meta.metas) types_.push_back(m.type);
}

// Unlike a text in putText, a name that looks like a number stays unquoted; an empty name becomes
// a pair of quotes.
void CsvRowFormat::appendName(const QString& name, CsvBytes* out) const {
  QByteArray bytes = name.toUtf8();
  bool quote = bytes.isEmpty() || name.startsWith(QChar(0xFEFF));
  // Bytes from 128 up belong to multi-byte sequences and lie outside the table.
  for (char c : bytes)
    if (static_cast<unsigned char>(c) < 128 && special_[static_cast<unsigned char>(c)])
      quote = true;
  // The worst case is a name made of quotes, each doubled, plus the outer pair. For a"b that
  // reserves 8 bytes, of which 6 are used.
  char* o = out->reserve(2 * static_cast<std::size_t>(bytes.size()) + 2);
  std::size_t n = 0;
  if (quote) o[n++] = '"';
  for (char c : bytes) {
    o[n++] = c;
    if (c == '"') o[n++] = '"';
  }
  if (quote) o[n++] = '"';
  out->used += n;
}

void CsvRowFormat::appendHeader(const RowMeta& meta, CsvBytes* out) const {
  for (int i = 0; i < meta.columnCount(); ++i) {
    if (i > 0) *out->reserve(1) = separator_, ++out->used;
    appendName(meta.names[i], out);
  }
  *out->reserve(1) = '\n';
  ++out->used;
}

namespace {

#if defined(__SSE2__)
// Whether none of the N code units (4 or 8) at `units` needs more than one byte or is one of
// the four that make a field quoted (the separator, a quote, CR, LF); if so, writes them to
// `out` as N bytes.
template <int N>
bool copyPlainUnits(char* out, const char* units, __m128i separator) {
  const __m128i v = N == 8 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(units))
                           : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(units));
  const __m128i zero = _mm_setzero_si128();
  // A unit of 0x80 or more keeps a bit under this mask: 0x0041 gives 0, 0x00E9 gives 0x0080. With
  // N = 4 the load zeroes the upper lanes, which therefore pass this test too.
  const __m128i wide = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80)));
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi16(v, separator), _mm_cmpeq_epi16(v, _mm_set1_epi16('"'))),
      _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('\r')),
                   _mm_cmpeq_epi16(v, _mm_set1_epi16('\n'))));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(wide, zero)) != 0xFFFF || _mm_movemask_epi8(special) != 0)
    return false;
  const __m128i bytes = _mm_packus_epi16(v, v);
  if (N == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
  } else {
    const int four = _mm_cvtsi128_si32(bytes);
    std::memcpy(out, &four, 4);
  }
  return true;
}
#endif

}  // namespace

// Null gives no bytes and an empty text gives two quotes, so the two stay distinct in the output.
int CsvRowFormat::putText(char* out, const char* value) const {
  int len;
  const char* units = textUnits(value, &len);
  if (len < 0) return 0;  // null: nothing between the separators
  if (len == 0) {
    out[0] = out[1] = '"';
    return 2;
  }
  // Most texts are ASCII without a character that needs quoting: eight (or four) code units at
  // a time, the last group overlapping the one before.
  int i = 0;
#if defined(__SSE2__)
  const __m128i separator =
      _mm_set1_epi16(static_cast<short>(static_cast<unsigned char>(separator_)));
  if (len >= 8) {
    for (;;) {
      // With 13 units the groups start at 0 and 5: units 5 to 7 are written twice with the same
      // bytes, and nothing lands past the 13th.
      const int at = i + 8 <= len ? i : len - 8;
      if (!copyPlainUnits<8>(out + at, units + 2 * at, separator))
        return putTextSlow(out, units, len);
      i = at + 8;
      if (i == len) break;
    }
  } else if (len >= 4) {
    // Two groups cover 4 to 7 units; with 6 they start at 0 and 2.
    if (!copyPlainUnits<4>(out, units, separator) ||
        !copyPlainUnits<4>(out + len - 4, units + 2 * (len - 4), separator))
      return putTextSlow(out, units, len);
    i = len;
  }
#endif
  for (; i < len; ++i) {
    char16_t c = textUnit(units, i);
    // The range test comes first because special_ has only 128 entries.
    if (c >= 0x80 || special_[c]) return putTextSlow(out, units, len);
    out[i] = static_cast<char>(c);
  }
  // A text such as 42 is quoted, as four bytes, so that it does not read as a number. Here len is
  // at least 1, so out[0] has been written.
  if (!mayLookLikeNumber(out[0]) ||
      classifyField(out, static_cast<std::size_t>(len)) == FieldKind::kText)
    return len;
  std::memmove(out + 1, out, static_cast<std::size_t>(len));
  out[0] = '"';
  out[len + 1] = '"';
  return len + 2;
}

// Encodes the whole text again from its first unit, overwriting whatever putText left in out. len
// must be above 0, since out[1] is inspected afterwards.
int CsvRowFormat::putTextSlow(char* out, const char* units, int len) const {
  // Encode after a free byte for the opening quote; decide the quoting on the way.
  char* o = out + 1;
  bool quote = false;
  int quotes = 0;
  for (int i = 0; i < len; ++i) {
    char16_t c = textUnit(units, i);
    if (c < 0x80) {
      if (special_[c]) {
        quote = true;
        quotes += c == '"';
      }
      *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A high surrogate at the end of the text gets d = 0, which fails the low-surrogate test
      // like any other wrong partner.
      char16_t d = i + 1 < len ? textUnit(units, i + 1) : 0;
      if (c > 0xDBFF || d < 0xDC00 || d > 0xDFFF) return -1;
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80: four bytes for
      // two units, within the room of three per unit.
      unsigned cp = 0x10000 + ((static_cast<unsigned>(c) - 0xD800) << 10) + (d - 0xDC00);
      *o++ = static_cast<char>(0xF0 | (cp >> 18));
      *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
      ++i;
    } else {
      if (c == 0xFEFF && i == 0) quote = true;  // would read back as a byte-order mark
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  std::size_t n = static_cast<std::size_t>(o - (out + 1));
  if (!quote && mayLookLikeNumber(out[1])) quote = classifyField(out + 1, n) != FieldKind::kText;
  if (!quote) {
    std::memmove(out, out + 1, n);
    return static_cast<int>(n);
  }
  out[0] = '"';
  if (quotes > 0) {
    // Double the quotes in place, from the end: the room reserved covers them.
    char* src = out + n;
    // For a"b, n is 3 and quotes is 1: b moves from out[3] to out[4], the quote fills out[3] and
    // out[2], and src meets dst at out[1]. Everything before the first quote is already in place,
    // so the loop stops there.
    char* dst = out + n + quotes;
    while (src != dst) {
      char c = *src--;
      *dst-- = c;
      if (c == '"') *dst-- = '"';
    }
  }
  n += static_cast<std::size_t>(quotes);
  out[n + 1] = '"';
  return static_cast<int>(n + 2);
}

Status CsvRowFormat::appendRow(const char* const* values, std::int64_t rowNumber,
                               CsvBytes* out) const {
  const int n = static_cast<int>(types_.size());
  // One reservation per row: numbers take at most 32 bytes, texts 3 per code unit + quotes.
  std::size_t room = static_cast<std::size_t>(n) * 33 + 1;
  // The 33 bytes per column hold a separator and either a number or a text's two outer quotes; the
  // extra byte is the newline. A K column and a text of 5 units reserve 2 * 33 + 1 + 15 = 82. This
  // type test must agree with the switch below, which treats whatever is not K or F as text.
  for (int i = 0; i < n; ++i)
    if (types_[i] != 'K' && types_[i] != 'F')
      room += 3 * static_cast<std::size_t>(std::max(textLength(values[i]), 0));
  char* const start = out->reserve(room);
  char* o = start;
  for (int i = 0; i < n; ++i) {
    if (i > 0) *o++ = separator_;
    const char* v = values[i];
    switch (types_[i]) {
      case 'K': {
        std::uint32_t k = readK(v);
        if (k != kNullK) o += writeUnsignedField(o, k);
        break;
      }
      case 'F':
        if (!isNullF(v)) o += writeDoubleField(o, readF(v));
        break;
      default: {
        int written = putText(o, v);
        if (written < 0)
          return Status::error(QString("%1: row %2, column %3: the text holds an unpaired UTF-16 "
                                       "surrogate, which UTF-8 cannot represent")
                                   .arg(path_)
                                   .arg(rowNumber)
                                   .arg(i + 1));
        o += written;
      }
    }
  }
  *o++ = '\n';
  // Advancing used only here is what makes an error return leave the buffer's content as it was.
  out->used += static_cast<std::size_t>(o - start);
  return Status::ok();
}

}  // namespace kestrilo::csv
