#pragma once
// CsvReader: a streaming reader of delimited text files that encodes each field straight
// into the engine's value bytes (host/api/ColumnValue.h).
//
// Dialect: RFC 4180. Records end at LF or CRLF (a CR alone is an error outside quotes); a
// field that starts with '"' is quoted, may hold separators, doubled quotes and line breaks,
// and must be followed by a separator or the end of the record. Text is UTF-8, with or
// without a byte-order mark; invalid UTF-8 is an error. An empty unquoted field is null; a
// quoted empty field is the empty text. A blank line is one null field. The last record may
// lack its line break.
//
// Types: declared ('columns') or inferred from the first inferRows records (at most
// inferBytes of them): 'K' when every non-null field is an integer 0..4294967293, 'F' when
// every one is a number (CsvNumbers.h), 'U' otherwise, and 'U' for a column with no value.
// Quoted fields count as text for inference; in a typed column their content is parsed.
// A later field that does not fit the inferred type is an error that names it and advises
// the 'columns' attribute. 4294967295 in a 'K' column is refused: only an empty field is
// null.
//
// Errors are Status values whose message starts "FILE:LINE:COLUMN:" (1-based; the column
// counts characters from the start of the physical line); file errors (missing, directory,
// unreadable) start "FILE:". With skipBadLines, malformed records (quotes, field count,
// numbers, UTF-8) are skipped and counted instead: a record whose fields were all found is
// skipped whole, a broken quote up to the end of the physical line that holds the fault. A
// broken declared sort, an I/O error and a record over maxRecordBytes always stop the read.
//
// Files are read through the file input layer (io/FileSource.h): a .gz, .Z, .rar file or a
// zip member (ARCHIVE.zip@MEMBER) is read as its uncompressed bytes; positions, lines and
// the completion count those bytes. Input need not be seekable (pipes work): the rows
// sampled for inference are kept in the buffer and replayed.
//
// Parallel mode (threads != 1, a regular file longer than chunkBytes after the inference
// sample, or a seekable compressed or re-encoded file with more than the sample): the rows
// after open() are parsed ahead on worker threads (CsvParallelReader.h), each encoded straight
// into a block of rows as the engine hands them on (nextBlock), the bytes read (and
// inflated, and decoded) ahead on a thread of their own, and handed out in file order. At the first
// record a worker cannot encode, or a row that breaks the declared sort, the reader goes on
// sequentially from that record, so rows, errors, skips and positions are those of the sequential
// read.
//
// Lifetimes: the values of a row stay valid until the next call of next(). Not thread-safe
// (the worker threads are the reader's own).

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/Status.h"
#include "host/api/MetaInfo.h"
#include "host/api/RowBuffer.h"
#include "host/csv/CsvParallelReader.h"
#include "host/csv/CsvSchema.h"
#include "host/csv/RowSortCheck.h"
#include "io/FileSource.h"

namespace kestrilo::csv {

struct CsvReadOptions {
  char separator = ',';
  bool header = true;
  std::vector<CsvColumn> columns;  // empty: inferred
  std::vector<CsvSortKey> sort;    // declared sort, checked while reading
  bool skipBadLines = false;
  int inferRows = 1000;
  std::size_t inferBytes = 16u << 20;
  std::size_t bufferSize = 4u << 20;        // bytes per read; tests use tiny ones
  std::size_t maxRecordBytes = 256u << 20;  // a longer record is an error
  int threads = 0;                          // parser threads: 0 automatic (min(4, cores)), 1 none
  std::size_t chunkBytes = 1u << 20;        // bytes per parallel chunk; tests use tiny ones
  std::size_t blockBytes = 256u << 10;      // the capacity of a block of rows parsed ahead
  QString encoding;                         // empty (or a name of UTF-8): UTF-8
};

class CsvTextDecoder;

class CsvReader {
 public:
  CsvReader();
  ~CsvReader();
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // Opens the file, reads the header, infers or checks the column types and resolves the
  // declared sort. The description is available afterwards.
  Status open(const QString& path, const CsvReadOptions& options);
  void close();

  const RowMeta& meta() const { return meta_; }
  int columnCount() const { return meta_.columnCount(); }

  // Reads the next row: *gotRow false at the end of the file. On failure the reader stops.
  Status next(bool* gotRow);
  // One pointer per column to the encoded value; valid until the next call of next().
  const char* const* values() const { return values_.data(); }

  // The layout of the rows parsed ahead (parallel mode): blocks of `blockBytes` (values and
  // pointer arrays, as RowBlock counts its capacity; a row that does not fit an empty block
  // gets one of its own), described by `meta` and, on the parse workers, cut with `cuts`
  // (RowRouting.h). The chunks parsed before get both in nextBlock.
  void setBlockLayout(std::shared_ptr<const RowMeta> meta, std::vector<RoutedCut> cuts);
  // In parallel mode, the rows parsed ahead that come next, as one block in the layout
  // (described and cut as set): the rest of the block the parser filled, up to the first row
  // that breaks the declared sort (at least one row), as if next() had returned each; false
  // when there are none (a row that needs the sequential read, the end of the file, no
  // parallel mode, no columns): then next() gives the next row. The block is the caller's.
  // On failure the reader stops, as next().
  bool nextBlock(PreparedBlock* block);

  // Physical line where the last row returned starts (1-based).
  std::int64_t rowLine() const { return rowLine_; }
  std::int64_t rowsRead() const { return rowsRead_; }
  std::int64_t bytesConsumed() const { return consumedBase_ + static_cast<std::int64_t>(pos_); }
  std::int64_t fileSize() const { return fileSize_; }  // -1 unless a plain regular file
  // Fraction of the file on disk read (ahead), for compressed files; thread-safe.
  float sourceProgress() const { return source_ ? source_->progress() : -1.0f; }
  // Records skipped under skipBadLines, and the messages of the first few.
  std::int64_t skippedLines() const { return skipped_; }
  const std::vector<QString>& skipMessages() const { return skipMessages_; }

 private:
  friend class CsvParallelReader;
  enum class Tok { kRecord, kNeedMore, kEnd, kMalformed };
  struct Field {
    std::uint32_t begin;  // offset from the record start, or into scratch_ when escaped
    std::uint32_t size;
    std::uint8_t quoted;
    std::uint8_t escaped;
    std::uint32_t at;  // offset of the field's first byte from the record start
  };

  Status fail(std::uint32_t offset, const QString& what);
  Status refill(bool* progressed);
  Tok tokenize();
  // Tokenizes the next record, reading as needed; kMalformed leaves the message in error_.
  Tok nextRecord(Status* io);
  // Encodes the record's fields (values_ pointing to them): into direct_, back to back,
  // when set (up to directEnd_), else into cells_ and arena_.
  bool encode();
  void skipBad();
  Status readHeader(std::vector<QString>* names);
  Status inferTypes(std::vector<char>* types, int* columns);
  QString fieldText(const Field& f) const;
  const char* fieldData(const Field& f) const {
    return f.escaped ? scratch_.data() + f.begin : buffer_.get() + pos_ + f.begin;
  }
  const char* findSpecial(const char* p) const;
  QString columnLabel(int i) const;

  // Parallel mode. A worker's reader takes the open reader's description, then encodes
  // chunks; the consumer walks them and falls back to the sequential read at a byte offset.
  void adoptSettings(const CsvReader& model);
  void parseChunk(CsvChunk* chunk, const CsvBlockLayout& layout);
  // The chunk's next `rows` rows taken, all in the current block, of `blockRows` rows; the
  // read's place in the file moves past them.
  void stepChunkRows(std::size_t rows, int blockRows);
  // The pipeline's next chunk; false when it is to be read sequentially (the read resumed at
  // its start).
  bool takeChunk();
  // Describes and cuts a block made before the layout was known.
  void completeBlock(PreparedBlock* block) const;
  void startParallel();
  bool nextFromChunks(bool* gotRow);  // false: read on sequentially
  void resumeSequential(std::int64_t offset, std::int64_t line);
  QString invalidText() const;

  QString path_;
  CsvReadOptions options_;
  std::unique_ptr<io::FileSource> source_;
  std::unique_ptr<CsvTextDecoder> decoder_;
  io::ByteStream* input_ = nullptr;  // the source, or the decoder over it
  QString encodingName_;             // empty for UTF-8
  Status stopped_;                   // why a failed restart stopped the reader
  std::int64_t fileSize_ = -1;
  bool eof_ = false;

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;       // bytes held
  std::size_t pos_ = 0;          // start of the next record
  std::size_t keep_ = SIZE_MAX;  // lowest offset a refill must keep (inference replay)
  std::int64_t consumedBase_ = 0;
  unsigned char special_[256];

  // The record being read.
  std::vector<Field> fields_;
  std::vector<char> scratch_;
  std::size_t recordEnd_ = 0;
  int recordNewlines_ = 0;
  std::uint32_t errorOffset_ = 0;
  QString error_;
  bool errorSkippable_ = true;
  std::size_t resync_ = 0;  // where a skipped malformed record's bytes end

  std::int64_t line_ = 1;  // physical line of pos_
  std::int64_t rowLine_ = 0;
  std::int64_t rowsRead_ = 0;

  RowMeta meta_;
  std::vector<char> inferred_;  // per column: 1 when its type was inferred
  RowBuffer arena_;
  std::vector<const char*> values_;
  std::vector<char> cells_;  // 8 bytes per column for K and F values
  char* direct_ = nullptr;
  char* directEnd_ = nullptr;
  std::size_t blockRowsHint_ = 0;  // rows of the last block filled
  RowSortCheck sortCheck_;
  std::int64_t skipped_ = 0;
  std::vector<QString> skipMessages_;
  bool failed_ = false;

  std::unique_ptr<CsvParallelReader> pipeline_;
  std::shared_ptr<CsvChunk> chunk_;  // the chunk of the last row returned
  std::size_t chunkRow_ = 0;         // its next row
  std::size_t chunkBlock_ = 0;       // the block that holds it
  int blockRow_ = 0;                 // and its place there
  std::shared_ptr<const CsvBlockLayout> layout_;
  std::int64_t chunkLine_ = 0;  // line where it starts
};

}  // namespace kestrilo::csv
