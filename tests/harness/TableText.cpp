/*
 * Converts between table text and the engine's encoded values. On the way in, parseHeader gives
 * the RowMeta, splitRow cuts a row into fields and notes which were quoted, and encodeField turns
 * them into bytes that encodeRow joins with their offsets. On the way out, formatValue picks one
 * spelling per value and formatRow joins them. canonicalRow runs both ways in turn, so loosely
 * written rows can be compared as text. Parsing stops at the first error and may leave its outputs
 * partly filled.
 */
#include "tests/harness/TableText.h"

#include <cstring>

#include "host/api/ColumnValue.h"
#include "host/api/NumberText.h"
#include "host/api/TextBytes.h"

using namespace kestrilo;

namespace harness {

namespace {
const QString kNullField = QStringLiteral("\\N");

bool validSortType(QChar c) {
  return QString("09AZID").contains(c);
}
}  // namespace

bool parseHeader(const QString& header, RowMeta* meta, QString* error) {
  *meta = RowMeta();
  QString columns = header.trimmed();
  QString sorts;
  // The sort part is cut off before the columns are split, since its entries use the same commas
  // and colons.
  int sortAt = columns.indexOf(" sort=");
  if (sortAt >= 0) {
    sorts = columns.mid(sortAt + 6).trimmed();
    columns = columns.left(sortAt).trimmed();
  }
  if (!columns.isEmpty()) {
    for (const QString& part : columns.split(',')) {
      // The last colon separates the type, so a name may hold colons: "a:b:K" is the column "a:b"
      // of type K.
      int colon = part.lastIndexOf(':');
      QString type = colon >= 0 ? part.mid(colon + 1).trimmed() : QString();
      if (colon <= 0 || type.size() != 1 || !QString("KFU").contains(type[0])) {
        *error = QString("bad column '%1' in header '%2' (want name:K, name:F or name:U)")
                     .arg(part, header);
        return false;
      }
      meta->names.push_back(part.left(colon).trimmed());
      meta->metas.emplace_back(type[0].toLatin1(), -1);
    }
  }
  if (!sorts.isEmpty()) {
    for (const QString& part : sorts.split(',')) {
      int colon = part.lastIndexOf(':');
      QString type = colon >= 0 ? part.mid(colon + 1) : QString();
      // The columns are already parsed here, so a sort entry can be checked against them; an
      // unknown name gives a negative index and is refused.
      int column = colon > 0 ? meta->indexOf(part.left(colon)) : -1;
      if (column < 0 || type.size() != 1 || !validSortType(type[0])) {
        *error = QString("bad sort entry '%1' in header '%2'").arg(part, header);
        return false;
      }
      meta->sorts.emplace_back(column, type[0].toLatin1());
    }
  }
  return true;
}

QString formatHeader(const RowMeta& meta) {
  QStringList columns;
  for (int i = 0; i < meta.columnCount(); ++i)
    columns << QString("%1:%2").arg(meta.names[i]).arg(QChar::fromLatin1(meta.metas[i].type));
  QString out = columns.join(',');
  if (!meta.sorts.empty()) {
    QStringList sorts;
    for (const SortInfos& s : meta.sorts) {
      // A sort on a column outside the description is still printed, as "#5" for column 5, instead
      // of reading past the names.
      QString name = s.column >= 0 && s.column < meta.columnCount() ? meta.names[s.column]
                                                                    : QString("#%1").arg(s.column);
      sorts << QString("%1:%2").arg(name).arg(QChar::fromLatin1(s.sortType));
    }
    out += " sort=" + sorts.join(',');
  }
  return out;
}

// An empty row gives one unquoted empty field, and "a," gives two fields. The quoted flags matter
// to encodeField, which tells the null mark from the same text in quotes.
bool splitRow(const QString& row, QStringList* fields, std::vector<bool>* quoted, QString* error) {
  fields->clear();
  quoted->clear();
  int i = 0;
  const int n = row.size();
  while (true) {
    QString field;
    bool isQuoted = false;
    // A quote opens a quoted field only as its first character; further on in an unquoted field it
    // is plain text.
    if (i < n && row[i] == '"') {
      isQuoted = true;
      ++i;
      while (true) {
        if (i >= n) {
          *error = QString("unterminated quote in row '%1'").arg(row);
          return false;
        }
        if (row[i] == '"') {
          // Two quotes in a row stand for one in the text; a single one closes the field.
          if (i + 1 < n && row[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += row[i++];
      }
      if (i < n && row[i] != ',') {
        *error = QString("text after a closing quote in row '%1'").arg(row);
        return false;
      }
    } else {
      while (i < n && row[i] != ',') field += row[i++];
    }
    fields->append(field);
    quoted->push_back(isQuoted);
    // Tested before the comma is skipped, so a trailing comma leads to one more round and a last
    // empty field.
    if (i >= n) break;
    ++i;  // the comma
  }
  return true;
}

bool encodeField(char type, const QString& field, bool quoted, std::string* out, QString* error) {
  // The null mark is tested before the type, so it works for K, F and U alike; in quotes it falls
  // through and is read as a value.
  if (!quoted && field == kNullField) {
    const char* null = nullValueFor(type);
    out->append(null, type == 'K' ? 4 : type == 'F' ? 8 : 1);
    return true;
  }
  if (type == 'K') {
    bool ok = false;
    qulonglong v = field.trimmed().toULongLong(&ok);
    // Parsed in 64 bits so that 4294967296 is refused, not wrapped to 0. An empty field is refused
    // too.
    if (!ok || v > 0xFFFFFFFFull) {
      *error = QString("'%1' is not a K value").arg(field);
      return false;
    }
    char bytes[4];
    writeK(bytes, static_cast<std::uint32_t>(v));
    out->append(bytes, 4);
    return true;
  }
  if (type == 'F') {
    QString t = field.trimmed();
    double d = 0.0;
    bool ok = true;
    // The length of 18 is "0x" plus 16 digits. The bits are copied as they are, which preserves
    // the payload of a NaN.
    if (t.startsWith("0x") && t.size() == 18) {
      std::uint64_t bits = t.mid(2).toULongLong(&ok, 16);
      std::memcpy(&d, &bits, 8);
    } else if (t == "nan") {
      d = defaultNaN();
    } else {
      d = t.toDouble(&ok);  // also reads inf and -inf
    }
    if (!ok) {
      *error = QString("'%1' is not an F value").arg(field);
      return false;
    }
    char bytes[8];
    writeF(bytes, d);
    out->append(bytes, 8);
    return true;
  }
  // Encoded here: a field read as empty must stay the empty text, never become null.
  std::string encoded(static_cast<std::size_t>(encodedTextSize(field.size())), '\0');
  writeText(encoded.data(), reinterpret_cast<const char16_t*>(field.utf16()), field.size());
  out->append(encoded);
  return true;
}

bool encodeRow(const RowMeta& meta, const QString& row, std::string* values,
               std::vector<int>* offsets, QString* error) {
  QStringList fields;
  std::vector<bool> quoted;
  if (!splitRow(row, &fields, &quoted, error)) return false;
  // A table of no column has rows of no field.
  if (meta.columnCount() == 0 && fields.size() == 1 && fields[0].isEmpty() && !quoted[0]) {
    fields.clear();
  }
  if (fields.size() != meta.columnCount()) {
    *error = QString("row '%1' has %2 fields for %3 columns")
                 .arg(row)
                 .arg(fields.size())
                 .arg(meta.columnCount());
    return false;
  }
  values->clear();
  offsets->clear();
  for (int i = 0; i < fields.size(); ++i) {
    // Taken before the field is appended: for columns K, F, U the row "7,1.5,ab" gives the offsets
    // 0, 4, 12 and 17 bytes in all.
    offsets->push_back(static_cast<int>(values->size()));
    if (!encodeField(meta.metas[i].type, fields[i], quoted[i], values, error)) {
      *error += QString(" (column '%1' of row '%2')").arg(meta.names[i], row);
      return false;
    }
  }
  return true;
}

QString formatValue(char type, const char* value) {
  if (type == 'K') {
    std::uint32_t v = readK(value);
    return v == kNullK ? kNullField : QString::number(v);
  }
  if (type == 'F') {
    // The null is itself a NaN, so it is told apart by its bits before the d != d test below.
    std::uint64_t bits = readFBits(value);
    if (bits == kNullFBits) return kNullField;
    if (bits == kDefaultNaNBits) return "nan";
    double d = readF(value);
    // Upper case applies to the digits alone: encodeField wants the "0x" in lower case to read the
    // text back.
    if (d != d) return "0x" + QString("%1").arg(bits, 16, 16, QChar('0')).toUpper();
    return shortestDoubleText(d);
  }
  if (isNullU(value)) return kNullField;
  QString text = qStringFromBytes(value);
  // Without quotes these texts would split the row, be read as null, or look like a missing value.
  if (text.isEmpty() || text == kNullField || text.contains(',') || text.contains('"')) {
    QString escaped = text;
    escaped.replace("\"", "\"\"");
    return "\"" + escaped + "\"";
  }
  return text;
}

QString formatRow(const RowMeta& meta, const std::vector<std::string>& values) {
  QStringList fields;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Values beyond the description are printed as texts, so they must hold a valid U encoding.
    char type = i < meta.metas.size() ? meta.metas[i].type : 'U';
    fields << formatValue(type, values[i].data());
  }
  return fields.join(',');
}

QString canonicalRow(const RowMeta& meta, const QString& row) {
  std::string values;
  std::vector<int> offsets;
  QString error;
  // The error is dropped on purpose: an unreadable row is compared as it was written.
  if (!encodeRow(meta, row, &values, &offsets, &error)) return row;
  QStringList fields;
  // The pointers are taken after all fields are encoded, when the string no longer grows and moves
  // its bytes.
  for (int i = 0; i < meta.columnCount(); ++i)
    fields << formatValue(meta.metas[i].type, values.data() + offsets[i]);
  return fields.join(',');
}

}  // namespace harness
