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

inline ReadOutcome readOnce(const QString& path, const CsvReadOptions& options) {
  ReadOutcome r;
  CsvReader reader;
  r.status = reader.open(path, options);
  if (!r.status.isOk()) return r;
  r.opened = true;
  for (int i = 0; i < reader.columnCount(); ++i) {
    r.names.push_back(reader.meta().names[i].toStdString());
    r.types += reader.meta().metas[i].type;
  }
  for (;;) {
    bool got = false;
    r.status = reader.next(&got);
    if (!r.status.isOk() || !got) break;
    std::string row;
    for (int i = 0; i < reader.columnCount(); ++i) {
      if (i) row += '|';
      row += cellText(r.types[i], reader.values()[i]);
    }
    r.rows.push_back(row);
    r.rowLines.push_back(reader.rowLine());
  }
  r.skipped = reader.skippedLines();
  r.skipMessages = reader.skipMessages();
  r.bytesConsumed = reader.bytesConsumed();
  return r;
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
