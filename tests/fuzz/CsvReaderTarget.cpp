// The CSV reader on arbitrary bytes, with options from the first four bytes: once on the
// sequential path and once on the parallel path with chunks of a few bytes, which must give
// the same description, rows, skips and errors (host/csv/CsvReader.h promises it).

#include <QByteArray>
#include <QStringList>
#include <vector>

#include "host/api/ColumnValue.h"
#include "host/csv/CsvReader.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

namespace kestrilo_fuzz {

namespace {

using kestrilo::csv::CsvReader;
using kestrilo::csv::CsvReadOptions;

// Beyond this many rows the reads are compared no further (the input is still read whole).
constexpr int kComparedRows = 2000;

struct ReadOutcome {
  QString opened;  // the open error, empty when it opened
  QStringList columns;
  QByteArray rows;  // every value's bytes, with a marker after each row
  std::int64_t rowCount = 0;
  QString failure;  // the error that stopped the read, empty at a clean end
  std::int64_t skipped = 0;
  QStringList skipMessages;
  bool operator==(const ReadOutcome&) const = default;
};

ReadOutcome read(const QString& path, const CsvReadOptions& options) {
  ReadOutcome out;
  CsvReader reader;
  Status s = reader.open(path, options);
  if (!s.isOk()) {
    out.opened = s.message();
    return out;
  }
  const RowMeta& meta = reader.meta();
  for (int i = 0; i < meta.columnCount(); ++i)
    out.columns << meta.names[i] + ":" + QChar(meta.metas[i].type);
  for (const SortInfos& sort : meta.sorts)
    out.columns << QString("sorted %1:%2").arg(sort.column).arg(QChar(sort.sortType));
  for (;;) {
    bool got = false;
    s = reader.next(&got);
    if (!s.isOk()) {
      out.failure = s.message();
      break;
    }
    if (!got) break;
    if (out.rowCount++ >= kComparedRows) continue;
    for (int i = 0; i < reader.columnCount(); ++i) {
      const char* v = reader.values()[i];
      out.rows.append(v, kestrilo::encodedLength(meta.metas[i].type, v));
    }
    out.rows.append("\n|", 2);
    out.rows.append(QByteArray::number(static_cast<qlonglong>(reader.rowLine())));
  }
  out.skipped = reader.skippedLines();
  for (const QString& m : reader.skipMessages()) out.skipMessages << m;
  return out;
}

QString describe(const ReadOutcome& r) {
  return QString("opened '%1' columns [%2] rows %3 failure '%4' skipped %5 [%6]")
      .arg(r.opened, r.columns.join(", "))
      .arg(r.rowCount)
      .arg(r.failure)
      .arg(r.skipped)
      .arg(r.skipMessages.join(" / "));
}

}  // namespace

int csvReader(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t a = in.byte(), b = in.byte(), c = in.byte(), d = in.byte();
  static const char kSeparators[] = {',', ';', '\t', '|'};
  static const char* const kEncodings[] = {"UTF-8", "UTF-8", "windows-1252", "UTF-16LE"};
  CsvReadOptions options;
  options.separator = kSeparators[a & 3];
  options.header = (a & 4) == 0;
  options.skipBadLines = (a & 8) != 0;
  options.encoding = kEncodings[(a >> 4) & 3];
  options.inferRows = 1 + (b & 7);
  options.bufferSize = 16u << ((b >> 3) & 7);
  options.chunkBytes = 8u + (c & 63);
  options.maxRecordBytes = 4096;
  // Declared columns: none (inferred), or as many as the low bits say, typed by the others.
  if (c & 64) {
    const int count = 1 + (d & 3);
    static const char kTypes[] = {'U', 'K', 'F', 'U'};
    for (int i = 0; i < count; ++i)
      options.columns.push_back({QString("C%1").arg(i), kTypes[(d >> (2 + 2 * i)) & 3]});
    options.header = false;
  }
  // A declared sort on the first column, checked while reading.
  if (c & 128) options.sort.push_back({options.columns.empty() ? QString() : "C0", 'I'});
  if (!options.sort.empty() && options.sort[0].name.isEmpty()) options.sort.clear();

  const QString path = scratchFile("input.csv", in.rest(), in.restSize());
  options.threads = 1;
  const ReadOutcome sequential = read(path, options);
  options.threads = 2;
  const ReadOutcome parallel = read(path, options);
  if (!(sequential == parallel))
    fuzzFailure("the parallel read differs from the sequential one:\n  sequential: " +
                describe(sequential) + "\n  parallel:   " + describe(parallel));
  endOfInput();
  return 0;
}

}  // namespace kestrilo_fuzz
