/*
 * Trims text, strips punctuation and makes separate copies of strings; in each case null stays
 * null and empty stays empty.
 */
#include "host/api/TextCleaning.h"

namespace {
// U+200B and U+FEFF are invisible but not spaces to QChar::isSpace, so they are tested by value.
bool isTrimmed(QChar c) {
  return c.isSpace() || c.unicode() == 0x200B || c.unicode() == 0xFEFF;
}
}  // namespace

QString myTrim(const QString& text) {
  if (text.isNull()) return QString();
  int begin = 0;
  int end = text.size();
  while (begin < end && isTrimmed(text[begin])) ++begin;
  while (end > begin && isTrimmed(text[end - 1])) --end;
  if (begin == 0 && end == text.size()) return text;
  if (begin == end) return QString("");
  return text.mid(begin, end - begin);
}

QString removePonctuation(const QString& text) {
  if (text.isNull()) return QString();
  QString out;
  out.reserve(text.size());
  const QChar* p = text.constData();
  const int n = text.size();
  for (int i = 0; i < n;) {
    int units = 1;
    char32_t code = p[i].unicode();
    // A surrogate pair is classified as one code point and kept or dropped whole.
    if (p[i].isHighSurrogate() && i + 1 < n && p[i + 1].isLowSurrogate()) {
      code = QChar::surrogateToUcs4(p[i], p[i + 1]);
      units = 2;
    }
    if (!QChar::isPunct(code)) out.append(p + i, units);
    i += units;
  }
  if (out.isNull()) return QString("");
  return out;
}

QString detach(const QString& text) {
  if (text.isNull()) return QString();
  if (text.isEmpty()) return QString("");
  // Building from pointer and length copies the characters instead of sharing the buffer.
  return QString(text.constData(), text.size());
}
