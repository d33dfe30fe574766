/*
 * Converts between the text form of column lists, sort lists and separators and their parsed
 * values. Both list parsers cut the text at commas, let splitEntry separate name from code, and
 * check that the code is a single permitted letter or digit. The first bad entry ends the parse
 * with a message quoting it. The two list writers join the same parts back together.
 */
#include "host/csv/CsvSchema.h"

#include <QStringList>

namespace kestrilo::csv {

namespace {

// Splits "name:X" at the last ':'; false when there is none or either side is empty.
bool splitEntry(const QString& entry, QString* name, QString* code) {
  // Taking the last colon lets "a:b:K" give the name "a:b" and the code "K".
  int colon = entry.lastIndexOf(':');
  if (colon < 0) return false;
  *name = entry.left(colon).trimmed();
  *code = entry.mid(colon + 1).trimmed();
  // Tested after trimming, so " :K" counts as having no name.
  return !name->isEmpty() && !code->isEmpty();
}

}  // namespace

// Clears out first; on an error it keeps the entries accepted before the bad one. A trailing comma
// yields an empty entry and is an error, while repeated names are accepted.
Status parseColumnList(const QString& text, std::vector<CsvColumn>* out) {
  out->clear();
  if (text.trimmed().isEmpty()) return Status::ok();
  const QStringList entries = text.split(',');
  for (const QString& entry : entries) {
    QString name, code;
    if (!splitEntry(entry, &name, &code))
      return Status::error(
          QString("'columns' entry '%1' is not of the form name:type (K, F or U)").arg(entry));
    if (code.size() != 1 || !(code[0] == 'K' || code[0] == 'F' || code[0] == 'U'))
      return Status::error(
          QString("'columns' entry '%1': the type must be K, F or U").arg(entry.trimmed()));
    out->push_back(CsvColumn{name, code[0].toLatin1()});
  }
  return Status::ok();
}

Status parseSortList(const QString& text, std::vector<CsvSortKey>* out, const QString& attribute) {
  out->clear();
  if (text.trimmed().isEmpty()) return Status::ok();
  const QStringList entries = text.split(',');
  for (const QString& entry : entries) {
    QString name, code;
    if (!splitEntry(entry, &name, &code))
      return Status::error(
          QString("'%1' entry '%2' is not of the form name:order (0, 9, A, Z, I or D)")
              .arg(attribute, entry));
    static const QString kOrders = "09AZID";
    // The lookup is case-sensitive: "x:A" is accepted and "x:a" is refused.
    if (code.size() != 1 || !kOrders.contains(code[0]))
      return Status::error(QString("'%1' entry '%2': the order must be one of 0, 9, A, Z, I, D")
                               .arg(attribute, entry.trimmed()));
    out->push_back(CsvSortKey{name, code[0].toLatin1()});
  }
  return Status::ok();
}

QString columnListText(const std::vector<CsvColumn>& columns) {
  QStringList parts;
  for (const CsvColumn& c : columns) parts << c.name + ':' + QChar(c.type);
  return parts.join(',');
}

QString sortListText(const std::vector<CsvSortKey>& keys) {
  QStringList parts;
  for (const CsvSortKey& k : keys) parts << k.name + ':' + QChar(k.order);
  return parts.join(',');
}

// Leaves out unchanged on an error. Blanks are not trimmed, so a single space is a valid
// separator.
Status parseSeparator(const QString& text, char* out) {
  if (text == "\\t" || text == "tab") {
    *out = '\t';
    return Status::ok();
  }
  // The size test must stay first: it keeps text[0] from being read on an empty text.
  if (text.size() != 1 || text[0].unicode() >= 0x80 || text[0] == '"' || text[0] == '\r' ||
      text[0] == '\n')
    return Status::error(
        QString("the separator '%1' (the 'sep' attribute) is not one ASCII character other than "
                "'\"', CR and LF")
            .arg(text));
  *out = text[0].toLatin1();
  return Status::ok();
}

}  // namespace kestrilo::csv
