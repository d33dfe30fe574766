/*
 * Runs one text through a chain of optional cleaning steps, each working on the result of the one
 * before. read fills the switches and counts from an element, writeAttributes turns them back into
 * attributes, and processText applies them without changing the object. The local helpers judge
 * single UTF-16 code units and hand a null text back as null. A new step has to be added to read,
 * writeAttributes, anyEnabled and processText alike, or it is lost on saving or goes unreported.
 */
#include "actions/text/TextProcessing.h"

#include "framework/ActionSettings.h"
#include "framework/SaveFormat.h"
#include "host/api/TextCleaning.h"

namespace {

// Also takes in U+007F, just below the C1 controls proper.
bool isC1(char16_t c) {
  return c >= 0x7F && c <= 0x9F;
}

QString stripAccents(const QString& text) {
  if (text.isNull()) return text;
  // Splits an accented letter into base and mark: U+00E9 becomes 'e' and U+0301, and the loop
  // drops the second. Nothing is recomposed afterwards, so a Hangul syllable leaves as separate
  // jamo.
  const QString decomposed = text.normalized(QString::NormalizationForm_D);
  QString out;
  out.reserve(decomposed.size());
  const QChar* p = decomposed.constData();
  const int n = decomposed.size();
  for (int i = 0; i < n; ++i) {
    // Judged per code unit: the halves of a surrogate pair are never marks, so they stay.
    const QChar::Category cat = p[i].category();
    if (cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining) continue;
    if (isC1(p[i].unicode())) continue;
    out.append(p[i]);
  }
  // A text of marks alone must come out empty, not null.
  if (out.isNull()) return QString("");
  return out;
}

QString replaceNonLatin1(QString text) {
  if (text.isEmpty()) return text;
  QChar* p = text.data();
  for (int i = 0, n = text.size(); i < n; ++i)
    if (p[i].unicode() >= 0xFF) p[i] = QChar(u' ');
  return text;
}

QString simplifyText(QString text) {
  if (text.isEmpty()) return text;
  QChar* p = text.data();
  for (int i = 0, n = text.size(); i < n; ++i) {
    const char16_t c = p[i].unicode();
    // Done before simplified() so that these units fold with their neighbours: 'a', two U+0000,
    // 'b' gives "a b".
    if (c == 0 || (c >= 0x7F && c <= 0xA0)) p[i] = QChar(u' ');
  }
  return text.simplified();
}

QString titleCased(const QString& text) {
  if (text.isEmpty()) return text;
  QString out(text.size(), Qt::Uninitialized);
  const QChar* in = text.constData();
  QChar* o = out.data();
  o[0] = in[0].toTitleCase();
  for (int i = 1, n = text.size(); i < n; ++i) {
    // Looks at the input, not at the output being filled. "jean-paul DUPONT" gives "Jean-Paul
    // Dupont", but "o'neil" gives "O'neil", as an apostrophe starts no word.
    const QChar before = in[i - 1];
    const bool wordStart = before.isSpace() || before.unicode() == u'-' || isC1(before.unicode());
    o[i] = wordStart ? in[i].toTitleCase() : in[i].toLower();
  }
  return out;
}

}  // namespace

void TextProcessing::read(const XMLNode& element, ActionItem* owner) {
  ActionSettings s(element, owner);
  trim = s.flag("trim", 0);
  punctuation = s.flag("punctuation", 0);
  simplify = s.flag("simplify", 0);
  capitalize = s.flag("capitalize", 0);
  lowercase = s.flag("lowercase", 0);
  unAccent = s.flag("unAccent", 0);
  titleCase = s.flag("titleCase", 0);
  caseFolded = s.flag("caseFolded", 0);
  replaceNonLatin1 = s.flag("replaceNonLatin1", 0);
  removeFirst = s.integer("removeFirst", 0);
  removeLast = s.integer("removeLast", 0);
  truncate = s.integer("truncate", 0);
}

void TextProcessing::writeAttributes(SaveStream& out) const {
  // The last argument must equal the default in read, since an omitted attribute comes back as
  // that default.
  writeFlagUnless(out, "trim", trim, 0);
  writeFlagUnless(out, "punctuation", punctuation, 0);
  writeFlagUnless(out, "simplify", simplify, 0);
  writeFlagUnless(out, "capitalize", capitalize, 0);
  writeFlagUnless(out, "lowercase", lowercase, 0);
  writeFlagUnless(out, "unAccent", unAccent, 0);
  writeFlagUnless(out, "titleCase", titleCase, 0);
  writeFlagUnless(out, "caseFolded", caseFolded, 0);
  writeFlagUnless(out, "replaceNonLatin1", replaceNonLatin1, 0);
  writeAttributeUnless(out, "removeFirst", removeFirst, 0);
  writeAttributeUnless(out, "removeLast", removeLast, 0);
  writeAttributeUnless(out, "truncate", truncate, 0);
}

bool TextProcessing::anyEnabled() const {
  return trim || punctuation || unAccent || replaceNonLatin1 || simplify || capitalize ||
         lowercase || titleCase || caseFolded || removeFirst > 0 || removeLast > 0 || truncate > 0;
}

QString TextProcessing::processText(const QString& input) const {
  QString text = input;
  if (trim) text = myTrim(text);
  if (punctuation) text = removePonctuation(text);
  // Must precede replaceNonLatin1: U+0151 becomes a plain 'o' here, but would become a space
  // there.
  if (unAccent) text = stripAccents(text);
  if (replaceNonLatin1) text = ::replaceNonLatin1(std::move(text));
  if (simplify) text = simplifyText(std::move(text));
  if (capitalize) text = text.toUpper();
  // With capitalize also on, this later step wins.
  if (lowercase) text = text.toLower();
  if (titleCase) text = titleCased(text);
  if (caseFolded) text = text.toCaseFolded();
  // The counts apply to what the earlier steps left: "ABCDEFG" with removeFirst 2, removeLast 1
  // and truncate 3 becomes "CDEFG", "CDEF", then "CDE".
  if (removeFirst > 0) text = text.mid(removeFirst);
  if (removeLast > 0 && !text.isNull()) text.chop(removeLast);  // chop would make null empty
  if (truncate > 0) text.truncate(truncate);
  return text;
}
