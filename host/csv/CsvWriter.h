#pragma once
// CsvWriter: writes rows of encoded values (host/api/ColumnValue.h) as CSV that CsvReader reads
// back to the same values and meta-types.
//
// Field forms: null is an empty unquoted field; the empty text is "". 'K' in unsigned
// decimal, 'F' in the shortest text that reads back to the same double (inf, -inf, nan; every
// NaN is written nan and reads back as the default quiet NaN). A text is quoted only when it
// needs it: it holds the separator, a quote, CR or LF, starts with U+FEFF, is empty, or would
// be taken for a number by type inference (so "12" stays a text). Quotes inside are doubled.
// Text is written as UTF-8, without a byte-order mark, or in the encoding the options name
// (host/csv/CsvEncoding.h: UTF-16 and UTF-32 start with a byte-order mark); lines end with
// LF. A text holding an unpaired UTF-16 surrogate, or a character the encoding cannot
// represent, is an error naming its row and column.
//
// Files (host/OutputFile.h): open() creates the file without a name in the target's
// directory (a symbolic link is followed); nothing appears under the final name until
// commit(), which links it into place (replacing an older file atomically) after finish() has
// flushed and synced it. A process killed before leaves nothing. discard() drops the file; the
// destructor discards an uncommitted file.
//
// Runs of rows (writeRun) whose memory the caller lets the writer hold are formatted on
// `threads` worker threads of the writer's own, a run per job, and written in order, so the
// file holds the same bytes as row by row. Only UTF-8 is formatted so: another encoding may
// carry state from one row to the next, and its runs are written on the caller's thread.
//
// Thread safety: one caller thread; the workers are the writer's own.

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/OrderedWorkers.h"
#include "host/OutputFile.h"
#include "host/Status.h"
#include "host/api/MetaInfo.h"
#include "host/csv/CsvRowFormat.h"

namespace kestrilo::csv {

struct CsvWriteOptions {
  char separator = ',';
  bool header = true;
  std::size_t bufferSize = 1u << 20;
  QString encoding;  // empty (or a name of UTF-8): UTF-8
  int threads = 1;   // formatting threads for writeRun; 1: the caller's own
};

class CsvTextEncoder;

class CsvWriter {
 public:
  CsvWriter();
  ~CsvWriter();
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  // Creates the file, without a name, in the directory of `path`.
  Status open(const QString& path, const CsvWriteOptions& options);
  // Sets the column types and writes the header line when the options ask for one.
  // REQUIRES: open succeeded; called once, before the rows.
  Status begin(const RowMeta& meta);
  // One pointer per column of the description given to begin().
  Status writeRow(const char* const* values);
  // `count` rows after the rows written before: count * columns pointers, row after row. While
  // `owner` is held the rows stay valid, so the writer may format them later on a worker; a
  // null owner: the rows are written before the call returns. An error may be that of a run
  // given earlier.
  Status writeRun(const char* const* rows, int count, std::shared_ptr<const void> owner);
  // Flushes and syncs the file; prepare() does it when not done yet.
  Status finish();
  // The first phase of commit(), done by commit() when not yet (OutputFile::prepare).
  Status prepare();
  Status commit();
  void discard();

  bool isOpen() const { return file_.isOpen(); }
  bool isFinished() const { return finished_; }
  // The named temporary standing in for an unnamed file (host/OutputFile.h), empty when the
  // file has no name.
  const QString& tempPath() const { return file_.temporaryPath(); }
  std::int64_t rowsWritten() const { return rows_; }

 private:
  // A run formatted on a worker.
  struct Job {
    const char* const* rows = nullptr;
    int count = 0;
    std::int64_t firstRow = 0;  // 1-based, for messages
    std::shared_ptr<const void> owner;
    CsvBytes text;
    Status status;
  };
  Status flush();
  Status ioError(const char* what);
  // Writes the oldest job's text to the file.
  Status writeOldest();
  Status drainJobs();
  // Re-encodes the UTF-8 bytes [from, used) of the buffer; false for a character the
  // encoding lacks.
  bool encodeTail(std::size_t from);

  QString path_;
  CsvWriteOptions options_;
  OutputFile file_;
  bool finished_ = false;
  CsvRowFormat format_;
  CsvBytes buffer_;
  std::vector<char> types_;
  std::int64_t rows_ = 0;
  Status writeError_;                        // the first failed write; every later call reports it
  std::unique_ptr<CsvTextEncoder> encoder_;  // null for UTF-8
  QByteArray encoded_;
  std::unique_ptr<OrderedWorkers<Job>> workers_;
  std::vector<CsvBytes> spareTexts_;  // the texts of written jobs, for the next ones
};

}  // namespace kestrilo::csv
