/*
 * Converts the bytes of one field into UTF-16 units and returns how many it wrote. loadCodePages()
 * has to succeed before decodeText() is used with a code page, because it fills the two lookup
 * tables that the decoding then only reads. UTF-8, packed and zoned fields are worked out from the
 * bits and need no table. A bad byte makes a code page, packed or zoned field null at once,
 * whereas UTF-8 flags the problem and carries on.
 */
#include "actions/files/FixedWidthText.h"

#include <QTextCodec>
#include <cstring>
#include <mutex>

#include "host/api/TextCodecs.h"

namespace kestrilo::files {

namespace {

struct CodePage {
  char16_t units[256];
  bool valid[256];
};

struct CodePages {
  CodePage cp1252;
  CodePage ebcdic;
  bool loaded = false;
  QString error;
};

// Each byte alone through the codec: a byte it cannot convert comes back as U+FFFD.
bool fill(const char* name, CodePage* page, QString* error) {
  QTextCodec* codec = textCodecNamed(name);
  if (!codec) {
    *error = QString("the text codec '%1' is not available").arg(QString::fromLatin1(name));
    return false;
  }
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    const QString s = codec->toUnicode(&byte, 1);
    // A table slot holds a single unit, so a byte that converts to nothing or to several units
    // counts as invalid too.
    page->valid[b] = s.size() == 1 && s[0] != QChar::ReplacementCharacter;
    page->units[b] = page->valid[b] ? s[0].unicode() : 0xFFFD;
  }
  return true;
}

// Filled once by loadCodePages, before any decoding (a plain object: no guard per call).
CodePages codePages;

inline void put(char*& out, unsigned unit) {
  const auto u = static_cast<std::uint16_t>(unit);
  std::memcpy(out, &u, 2);
  out += 2;
}

// Trims the field's bytes in place of [*begin, *end).
void trim(bool ebcdic, const unsigned char** begin, const unsigned char** end) {
  // Neither loop passes the other end, so a field of padding alone becomes an empty range and
  // decodes to zero units, not to null.
  const unsigned char* b = *begin;
  const unsigned char* e = *end;
  if (ebcdic) {
    while (b < e && (*b == 0x05 || *b == 0x0C || *b == 0x0D || *b == 0x40)) ++b;
    while (e > b &&
           (e[-1] == 0x00 || e[-1] == 0x05 || e[-1] == 0x0C || e[-1] == 0x0D || e[-1] == 0x40))
      --e;
  } else {
    while (b < e && (*b == 9 || *b == 10 || *b == 13 || *b == 32)) ++b;
    while (e > b && (e[-1] == 0 || e[-1] == 9 || e[-1] == 10 || e[-1] == 13 || e[-1] == 32)) --e;
  }
  *begin = b;
  *end = e;
}

// Writes at most one unit per input byte, which is what maxUnits() promises for text: even a
// four-byte sequence gives just two units.
int decodeUtf8Lenient(const unsigned char* p, const unsigned char* end, char* out, bool* problem) {
  char* o = out;
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      put(o, c);
      ++p;
      continue;
    }
    int len = 0;
    unsigned cp = 0;
    // C0 and C1 could only start overlong forms and F5 upwards would exceed U+10FFFF. They leave
    // len at 0, as a stray continuation byte does, and so count as invalid.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // The length test comes first so that the loop never reads a continuation byte beyond the end
    // of the field.
    bool valid = len > 0 && end - p >= len;
    for (int k = 1; valid && k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                  (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      valid = false;
    if (!valid) {
      put(o, c);
      *problem = true;
      // Skips the lead byte alone, so the bytes after it get their own chance: C3 41 gives U+00C3
      // and then 'A'.
      ++p;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here: the upper bits give D83D and the lower ten give DE00.
      cp -= 0x10000;
      put(o, 0xD800 + (cp >> 10));
      put(o, 0xDC00 + (cp & 0x3FF));
    } else {
      put(o, cp);
    }
    p += len;
  }
  return static_cast<int>((o - out) / 2);
}

}  // namespace

bool loadCodePages(QString* error) {
  static std::once_flag once;
  // The second table is not tried once the first has failed, so the error kept is that of the
  // first failure. Later calls report the same stored result.
  std::call_once(once, [] {
    CodePages& p = codePages;
    p.loaded = fill("windows-1252", &p.cp1252, &p.error) && fill("IBM037", &p.ebcdic, &p.error);
  });
  if (!codePages.loaded) *error = codePages.error;
  return codePages.loaded;
}

int maxUnits(FieldKind kind, int width) {
  switch (kind) {
    case FieldKind::kPacked:
      return 2 * width;  // 2 * width - 1 digits and a sign
    case FieldKind::kZoned:
      return width + 1;
    default:
      return width;
  }
}

int decodeText(TextEncoding encoding, const unsigned char* bytes, int n, char* out, bool* problem) {
  const unsigned char* b = bytes;
  const unsigned char* e = bytes + n;
  trim(encoding == TextEncoding::kEbcdic037, &b, &e);
  if (encoding == TextEncoding::kUtf8) return decodeUtf8Lenient(b, e, out, problem);
  const CodePage& page = encoding == TextEncoding::kEbcdic037 ? codePages.ebcdic : codePages.cp1252;
  char* o = out;
  for (; b < e; ++b) {
    if (!page.valid[*b]) {
      *problem = true;
      return -1;
    }
    put(o, page.units[*b]);
  }
  return static_cast<int>((o - out) / 2);
}

int decodePacked(const unsigned char* bytes, int n, bool complete, char* out, bool* problem) {
  // A cut field is null without being reported as a problem.
  if (!complete || n <= 0) return -1;
  char* d = out + 2;  // digits go after the room of the sign, then move down
  int count = 0;
  auto digit = [&](unsigned nibble) {
    if (nibble > 9) return false;
    d[2 * count] = static_cast<char>('0' + nibble);
    d[2 * count + 1] = 0;
    ++count;
    return true;
  };
  for (int i = 0; i < n - 1; ++i)
    if (!digit(bytes[i] >> 4) || !digit(bytes[i] & 0x0F)) {
      *problem = true;
      return -1;
    }
  if (!digit(bytes[n - 1] >> 4)) {
    *problem = true;
    return -1;
  }
  // Stops before the last digit, so a field of zeros still gives "0".
  int first = 0;
  while (first < count - 1 && d[2 * first] == '0') ++first;
  // Zero never gets a minus sign. Bytes 01 2D hold the digits 0, 1, 2 and sign D: first is 1, the
  // text is "-12" and the result is 3.
  const bool negative =
      (bytes[n - 1] & 0x0F) == 0x0D && !(count - first == 1 && d[2 * first] == '0');
  char* o = out;
  if (negative) put(o, '-');
  std::memmove(o, d + 2 * first, 2 * static_cast<std::size_t>(count - first));
  return static_cast<int>(negative) + count - first;
}

int decodeZoned(const unsigned char* bytes, int n, char* out, bool* problem) {
  const unsigned char* b = bytes;
  const unsigned char* e = bytes + n;
  // Testing the low nibble skips zero digits whatever their high nibble is. F0 F0 F1 D2 starts at
  // F1 and gives "-12", the minus coming from the D of the last byte.
  while (e - b > 1 && (*b == 0x40 || *b == 0x05 || *b == 0x0C || *b == 0x0D || (*b & 0x0F) == 0))
    ++b;
  while (e > b &&
         (e[-1] == 0x00 || e[-1] == 0x05 || e[-1] == 0x0C || e[-1] == 0x0D || e[-1] == 0x40))
    --e;
  // Nothing but padding gives an empty text rather than null.
  if (b == e) return 0;
  char* o = out;
  if ((e[-1] >> 4) == 0x0D) put(o, '-');
  for (; b < e; ++b) {
    if ((*b & 0x0F) > 9) {
      *problem = true;
      return -1;
    }
    put(o, '0' + (*b & 0x0F));
  }
  return static_cast<int>((o - out) / 2);
}

}  // namespace kestrilo::files
