/*
 * Prints a row sample in two ways. The aligned table is made in two passes: all cells are first
 * turned into text and measured, then each line is padded to the widths found, so nothing can be
 * written until the last row has been seen. The CSV form takes a detour through a temporary file,
 * which is read back whole.
 */
#include "cli/PreviewTable.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <vector>

#include "cli/report/RowSamples.h"
#include "host/api/OneRow.h"
#include "host/api/RowBuffer.h"
#include "host/csv/CsvWriter.h"

namespace {
// Counted in QChars and including the ellipsis: a text of 60 is shown as its first 47 and the "…".
constexpr int kCellCharacters = 48;

// True for a text that would look like something else in the table, such as the text "null" beside
// a real null.
bool misreadable(const QString& text) {
  if (text.isEmpty() || text == "null") return true;
  if (text.front().isSpace() || text.back().isSpace()) return true;
  for (QChar c : text)
    if (c == '"' || c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
  return false;
}

QString shown(const QString& value) {
  // Null has to be tested first, because isEmpty() also holds for a null string and would turn it
  // into a quoted empty text.
  if (value.isNull()) return "null";
  if (!misreadable(value)) return value;
  QString out = "\"";
  for (QChar c : value) {
    if (c == '"')
      out += "\"\"";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
      out += QString("\\u%1").arg(c.unicode(), 4, 16, QChar('0'));
    else
      out += c;
  }
  return out + "\"";
}

QString cut(const QString& text) {
  return text.size() > kCellCharacters ? text.left(kCellCharacters - 1) + "\u2026" : text;
}
}  // namespace

QString alignedTable(const RowSample& sample) {
  const RowMeta& meta = *sample.meta;
  const int columns = meta.columnCount();
  std::vector<QStringList> cells;
  // Widths start at 1 to leave room for the one-character type under an empty column name.
  std::vector<int> widths(static_cast<std::size_t>(columns), 1);
  QStringList names, types;
  for (int c = 0; c < columns; ++c) {
    names << cut(meta.names[c]);
    types << QString(QChar(meta.metas[c].type));
    widths[c] = std::max(widths[c], static_cast<int>(names.back().size()));
  }
  for (std::size_t r = 0; r < sample.rows.size(); ++r) {
    const std::vector<QString> texts = sample.texts(r);
    QStringList row;
    for (int c = 0; c < columns; ++c) {
      // A row with fewer texts than there are columns is filled up with "?".
      row << (c < static_cast<int>(texts.size()) ? cut(shown(texts[c])) : QString("?"));
      widths[c] = std::max(widths[c], static_cast<int>(row.back().size()));
    }
    cells.push_back(row);
  }
  // Pads one line to the final widths. A 'K' column "id" holding 7 and 120 is 3 wide, giving "
  // id", "  K", "---", "  7" and "120".
  auto line = [&](const QStringList& values) {
    QString out;
    for (int c = 0; c < columns; ++c) {
      const bool number = meta.metas[c].type == 'K' || meta.metas[c].type == 'F';
      if (c > 0) out += "  ";
      out += number ? values[c].rightJustified(widths[c]) : values[c].leftJustified(widths[c]);
    }
    // No blanks after the last column.
    while (out.endsWith(' ')) out.chop(1);
    return out + "\n";
  };
  QString out = line(names) + line(types);
  QStringList rule;
  for (int c = 0; c < columns; ++c) rule << QString(widths[c], '-');
  out += line(rule);
  for (const QStringList& row : cells) out += line(row);
  return out;
}

Status csvText(const RowSample& sample, QByteArray* out) {
  // Through the CSV writer itself, into a file of our own, so that the text is WriteCSV's.
  QTemporaryDir directory;
  if (!directory.isValid())
    return Status::error("cannot create a temporary directory: " + directory.errorString());
  const QString path = directory.filePath("preview.csv");
  kestrilo::csv::CsvWriter writer;
  Status s = writer.open(path, kestrilo::csv::CsvWriteOptions());
  if (s) s = writer.begin(*sample.meta);
  OneRow row(sample.meta.get());
  RowBuffer arena;
  for (std::size_t r = 0; s && r < sample.rows.size(); ++r) {
    // One buffer serves all the rows, so each row has to be written before the next turn resets
    // it.
    arena.reset();
    if (sample.bind(r, &row, &arena)) s = writer.writeRow(row.columns());
  }
  // The file is opened for reading only after the commit; until then the writer has not finished
  // it under this path. The temporary directory and its content go away when the function returns.
  if (s) s = writer.commit();
  if (!s) return s;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return Status::error(path + ": " + file.errorString());
  *out = file.readAll();
  return Status::ok();
}
