/*
 * Writes a CSV file from rows, either one at a time through a shared buffer or as runs formatted
 * on worker threads and written in order. The calls go open, begin, then writeRow or writeRun, and
 * finally commit, which runs finish and prepare itself; discard abandons the output. Buffered rows
 * and pending runs never wait together while rows are added: writeRow drains the runs first, and
 * writeRun flushes the buffer before submitting. A failed write is remembered in writeError_,
 * which stops later writes until the next open.
 */
#include "host/csv/CsvWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "host/api/ColumnValue.h"
#include "host/api/TextBytes.h"
#include "host/csv/CsvEncoding.h"

namespace kestrilo::csv {

namespace {

// A high surrogate directly followed by a low one is skipped as a pair; a surrogate met in any
// other position makes the text unencodable. begin needs this check because toUtf8 would replace
// such a unit without reporting it.
bool hasUnpairedSurrogate(const QString& text) {
  for (int i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
      ++i;
    else if (text[i].isSurrogate())
      return true;
  }
  return false;
}

QString errnoText(int e) {
  return QString::fromStdString(std::generic_category().message(e));
}

}  // namespace

CsvWriter::CsvWriter() = default;

CsvWriter::~CsvWriter() {
  discard();
}

Status CsvWriter::ioError(const char* what) {
  int e = errno;
  return Status::error(QString("%1: %2: %3").arg(path_, what, errnoText(e)));
}

Status CsvWriter::open(const QString& path, const CsvWriteOptions& options) {
  discard();
  path_ = path;
  options_ = options;
  rows_ = 0;
  buffer_.used = 0;
  writeError_ = Status::ok();
  encoder_.reset();
  QTextCodec* codec = nullptr;
  Status known = resolveEncoding(options.encoding.isEmpty() ? "UTF-8" : options.encoding, &codec);
  if (!known.isOk()) return Status::error(QString("%1: %2").arg(path, known.message()));
  // Without an encoder the formatter's UTF-8 bytes go to the file as they are.
  if (codec) encoder_ = std::make_unique<CsvTextEncoder>(codec);
  const char sep = options.separator;
  if (sep == '"' || sep == '\r' || sep == '\n' || static_cast<unsigned char>(sep) >= 0x80)
    return Status::error(QString("%1: the separator must be one ASCII character other than a "
                                 "quote, CR and LF")
                             .arg(path));
  format_.init(sep, path);
  QFileInfo info(path);
  if (path.isEmpty()) return Status::error("no output file is set");
  if (info.isDir()) return Status::error(QString("%1: is a directory, not a file").arg(path));
  if (Status s = file_.createFor(path); !s.isOk()) return s;
  buffer_.data.resize(std::max<std::size_t>(options.bufferSize, 4096));
  return Status::ok();
}

// Empties the buffer even when the write fails or an earlier error suppresses it, so the buffer
// does not keep growing after a failure.
Status CsvWriter::flush() {
  if (buffer_.used > 0 && writeError_.isOk())
    writeError_ = file_.write(buffer_.data.data(), buffer_.used);
  buffer_.used = 0;
  return writeError_;
}

// Replaces the UTF-8 bytes from `from` onward with their encoded form. On failure the buffer still
// holds the UTF-8 text, and the caller must reset used to drop it.
bool CsvWriter::encodeTail(std::size_t from) {
  encoded_.clear();
  if (!encoder_->encode(buffer_.data.data() + from, buffer_.used - from, &encoded_)) return false;
  buffer_.used = from;
  // The encoded form may be longer than the UTF-8 one, so room is requested again; encoded_ is a
  // separate array and survives a reallocation of the buffer.
  char* out = buffer_.reserve(static_cast<std::size_t>(encoded_.size()));
  std::memcpy(out, encoded_.constData(), static_cast<std::size_t>(encoded_.size()));
  buffer_.used += static_cast<std::size_t>(encoded_.size());
  return true;
}

Status CsvWriter::begin(const RowMeta& meta) {
  types_.clear();
  for (const MetaInfo& m : meta.metas) types_.push_back(m.type);
  format_.setTypes(meta);
  if (!options_.header || meta.columnCount() == 0) return Status::ok();
  for (int i = 0; i < meta.columnCount(); ++i)
    if (hasUnpairedSurrogate(meta.names[i]))
      return Status::error(QString("%1: the name of column %2 holds an unpaired UTF-16 surrogate, "
                                   "which UTF-8 cannot represent")
                               .arg(path_)
                               .arg(i + 1));
  const std::size_t start = buffer_.used;
  format_.appendHeader(meta, &buffer_);
  if (encoder_ && !encodeTail(start)) {
    buffer_.used = start;
    // The encoder only reported that the header failed as a whole, so each name is tried alone to
    // find the column to report.
    for (int i = 0; i < meta.columnCount(); ++i)
      if (!encoder_->canEncode(meta.names[i]))
        return Status::error(QString("%1: the name of column %2 ('%3') holds a character that "
                                     "the encoding %4 cannot represent")
                                 .arg(path_)
                                 .arg(i + 1)
                                 .arg(meta.names[i], encoder_->name()));
    return Status::error(QString("%1: the header cannot be written in the encoding %2")
                             .arg(path_, encoder_->name()));
  }
  if (buffer_.used >= options_.bufferSize) flush();
  return writeError_;
}

Status CsvWriter::writeRow(const char* const* values) {
  // Pending runs hold earlier rows, so they must reach the file before this row enters the buffer.
  if (workers_ && workers_->pending() > 0)
    if (Status s = drainJobs(); !s.isOk()) return s;
  const std::size_t from = buffer_.used;
  Status formatted = format_.appendRow(values, rows_ + 1, &buffer_);
  if (!formatted.isOk()) return formatted;
  if (encoder_ && !encodeTail(from)) {
    // Drops only this row; rows buffered before it stay. The search below skips K and F columns
    // and nulls.
    buffer_.used = from;
    const int n = static_cast<int>(types_.size());
    for (int i = 0; i < n; ++i)
      if (types_[i] != 'K' && types_[i] != 'F' && !isNullU(values[i]) &&
          !encoder_->canEncode(qStringFromBytes(values[i])))
        return Status::error(QString("%1: row %2, column %3: the text holds a character that the "
                                     "encoding %4 cannot represent")
                                 .arg(path_)
                                 .arg(rows_ + 1)
                                 .arg(i + 1)
                                 .arg(encoder_->name()));
    return Status::error(QString("%1: row %2 cannot be written in the encoding %3")
                             .arg(path_)
                             .arg(rows_ + 1)
                             .arg(encoder_->name()));
  }
  ++rows_;
  if (buffer_.used >= options_.bufferSize) flush();
  return writeError_;
}

// rows is one flat array of count * columns pointers: with 3 columns, row 2 starts at index 6. A
// job keeps just the pointer, so owner must keep the array and the values it points to alive until
// the run is formatted. Without an owner, with an encoder or with a single thread, the rows go
// through writeRow instead.
Status CsvWriter::writeRun(const char* const* rows, int count, std::shared_ptr<const void> owner) {
  const std::size_t columns = types_.size();
  if (!owner || encoder_ || options_.threads <= 1 || count <= 0) {
    for (int r = 0; r < count; ++r)
      if (Status s = writeRow(rows + r * columns); !s.isOk()) return s;
    return Status::ok();
  }
  if (!workers_)
    workers_ = std::make_unique<OrderedWorkers<Job>>(options_.threads, [this](Job& job, int) {
      // This runs on a worker thread and reads types_ and format_ without a lock, so neither may
      // change while jobs are pending.
      const std::size_t width = types_.size();
      for (int r = 0; r < job.count && job.status.isOk(); ++r)
        job.status = format_.appendRow(job.rows + r * width, job.firstRow + r, &job.text);
      // Releases the rows as soon as they are formatted, without waiting for the text to be
      // written.
      job.owner.reset();
    });
  // The rows formatted here before go first.
  if (Status s = flush(); !s.isOk()) return s;
  // Two jobs per worker: one being formatted, one waiting to be written.
  while (workers_->pending() >= 2 * static_cast<std::size_t>(workers_->threads()))
    if (Status s = writeOldest(); !s.isOk()) return s;
  Job job;
  job.rows = rows;
  job.count = count;
  // Fixed before rows_ advances, so errors name the right row: after 100 rows a run starts at 101,
  // and its index 3 is row 104.
  job.firstRow = rows_ + 1;
  job.owner = std::move(owner);
  if (!spareTexts_.empty()) {
    job.text = std::move(spareTexts_.back());
    spareTexts_.pop_back();
    // Only the count is reset; the vector keeps its size, so reserve can often reuse it without
    // allocating.
    job.text.used = 0;
  }
  workers_->submit(std::move(job));
  rows_ += count;
  while (workers_->headDone())
    if (Status s = writeOldest(); !s.isOk()) return s;
  return writeError_;
}

Status CsvWriter::writeOldest() {
  Job job;
  try {
    job = workers_->take();
  } catch (const std::bad_alloc&) {
    // The run's text is lost: nothing more may be written after it.
    return writeError_ =
               Status::error(QString("%1: out of memory (a request for memory failed)").arg(path_));
  }
  if (!job.status.isOk()) return job.status;
  // After a write error the jobs are still taken but no longer written, so the queue can empty.
  if (writeError_.isOk()) writeError_ = file_.write(job.text.data.data(), job.text.used);
  spareTexts_.push_back(std::move(job.text));
  return writeError_;
}

Status CsvWriter::drainJobs() {
  while (workers_ && workers_->pending() > 0)
    if (Status s = writeOldest(); !s.isOk()) return s;
  return Status::ok();
}

Status CsvWriter::finish() {
  // Makes a repeated call harmless, which prepare and commit rely on when finish was already
  // called.
  if (finished_) return Status::ok();
  if (!file_.isOpen()) return Status::error(QString("%1: the file is not open").arg(path_));
  Status s = drainJobs();
  if (s.isOk()) s = flush();
  if (!s.isOk()) return s;
  workers_.reset();
  spareTexts_.clear();
  if (s = file_.finish(); !s.isOk()) return s;
  finished_ = true;
  return Status::ok();
}

Status CsvWriter::prepare() {
  Status s = finish();
  if (!s.isOk()) return s;
  return file_.prepare();
}

// finished_ is cleared only after the file's own commit succeeds; after a failure a retry goes
// past finish without repeating it.
Status CsvWriter::commit() {
  Status s = prepare();
  if (!s.isOk()) return s;
  if (s = file_.commit(); !s.isOk()) return s;
  finished_ = false;
  return Status::ok();
}

// Also called by open and the destructor, so it has to work when nothing has been opened. The
// workers go first because their jobs use this object's format_ and types_.
void CsvWriter::discard() {
  workers_.reset();
  spareTexts_.clear();
  file_.discard();
  buffer_.used = 0;
  finished_ = false;
}

}  // namespace kestrilo::csv
