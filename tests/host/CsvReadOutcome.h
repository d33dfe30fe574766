#pragma once
// What a CsvReader read from a file, for comparing reads: sequential and parallel, plain and
// compressed, UTF-8 and other encodings.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <string>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/api/NumberText.h"
#include "host/api/TextBytes.h"
#include "host/csv/CsvReader.h"

namespace csv_test {

using namespace kestrilo;
using namespace kestrilo::csv;

// Text form of a cell for comparisons: "~" for null, K decimal, F "bits:" hex for NaNs and
// the shortest text otherwise, U the text itself.
inline std::string cellText(char type, const char* v) {
  switch (type) {
    case 'K':
      return readK(v) == kNullK ? "~" : std::to_string(readK(v));
    case 'F': {
      if (isNullF(v)) return "~";
      double d = readF(v);
      if (d != d) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "bits:%016llx",
                      static_cast<unsigned long long>(readFBits(v)));
        return buf;
      }
      return shortestDoubleText(d).toStdString();
    }
    default:
      return isNullU(v) ? "~" : qStringFromBytes(v).toUtf8().toStdString();
  }
}

struct ReadOutcome {
  Status status;  // of open, else of the first failing next()
  bool opened = false;
  std::vector<std::string> names;
  std::string types;
  std::vector<std::string> rows;  // cells joined by '|'
  std::int64_t skipped = 0;
  std::vector<QString> skipMessages;
  std::vector<std::int64_t> rowLines;
  std::int64_t bytesConsumed = 0;
};

class CsvFiles {
 public:
  CsvFiles() { EXPECT_TRUE(dir_.isValid()); }
  QString write(const std::string& content, const QString& name = "f.csv") {
    QString path = dir_.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content.data(), static_cast<qint64>(content.size()));
    return path;
  }
  QString dir() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
};

// Reads the whole file. With `maxBytes` > 0 the rows parsed ahead are laid out in blocks of
// that many bytes and taken a block at a time (nextBlock), every third step a row with next()
// instead; a block tells only its last row's line: the other rows of a block get the line -1
// (sameLinesWhereKnown).
inline ReadOutcome readOnce(const QString& path, const CsvReadOptions& options,
                            std::size_t maxBytes = 0) {
  ReadOutcome r;
  CsvReader reader;
  CsvReadOptions blocked = options;
  if (maxBytes > 0) blocked.blockBytes = maxBytes;
  r.status = reader.open(path, blocked);
  if (!r.status.isOk()) return r;
  r.opened = true;
  const int n = reader.columnCount();
  for (int i = 0; i < n; ++i) {
    r.names.push_back(reader.meta().names[i].toStdString());
    r.types += reader.meta().metas[i].type;
  }
  // One row's text; `next` walks the values, each advanced past its own.
  auto rowText = [&](auto value) {
    std::string row;
    for (int i = 0; i < n; ++i) {
      if (i) row += '|';
      row += cellText(r.types[i], value(i));
    }
    return row;
  };
  for (int step = 0;; ++step) {
    PreparedBlock piece;
    if (maxBytes > 0 && step % 3 != 2 && reader.nextBlock(&piece)) {
      const RowBlock& block = *piece.block;
      EXPECT_GT(block.rowCount(), 0);
      EXPECT_TRUE(block.contiguous());
      // The values lie back to back, row after row, where the rows point.
      const char* v = block.data();
      for (int row = 0; row < block.rowCount(); ++row) {
        char* const* cols = const_cast<RowBlock&>(block).row(row);
        r.rows.push_back(rowText([&](int i) {
          EXPECT_EQ(cols[i], v) << "row " << row << " column " << i;
          const char* at = v;
          v += encodedLength(r.types[i], v);
          return at;
        }));
        r.rowLines.push_back(row + 1 == block.rowCount() ? reader.rowLine() : -1);
      }
      EXPECT_EQ(v, block.data() + block.dataBytes()) << "the block's bytes end with its last row";
      EXPECT_LE(block.dataBytes() + sizeof(char*) * n * block.rowCount(), block.capacity());
      continue;
    }
    bool got = false;
    r.status = reader.next(&got);
    if (!r.status.isOk() || !got) break;
    r.rows.push_back(rowText([&](int i) { return reader.values()[i]; }));
    r.rowLines.push_back(reader.rowLine());
  }
  r.skipped = reader.skippedLines();
  r.skipMessages = reader.skipMessages();
  r.bytesConsumed = reader.bytesConsumed();
  return r;
}

// `pieces` with the lines it does not know taken from `model`, where it has that row.
inline ReadOutcome sameLinesWhereKnown(ReadOutcome pieces, const ReadOutcome& model) {
  for (std::size_t i = 0; i < pieces.rowLines.size() && i < model.rowLines.size(); ++i)
    if (pieces.rowLines[i] == -1) pieces.rowLines[i] = model.rowLines[i];
  return pieces;
}

inline void expectSameOutcome(const ReadOutcome& a, const ReadOutcome& b) {
  EXPECT_EQ(a.status.isOk(), b.status.isOk());
  EXPECT_EQ(a.status.message().toStdString(), b.status.message().toStdString());
  EXPECT_EQ(a.opened, b.opened);
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(a.types, b.types);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.rowLines, b.rowLines);
  EXPECT_EQ(a.skipped, b.skipped);
  EXPECT_EQ(a.skipMessages, b.skipMessages);
  if (a.status.isOk()) {
    EXPECT_EQ(a.bytesConsumed, b.bytesConsumed);
  }
}

inline std::string message(const ReadOutcome& r) {
  return r.status.message().toStdString();
}

}  // namespace csv_test
