#pragma once
// FixedWidthPipeline: ReadSquareFiles' parallel read of one file.
//
// A thread reads the source on in the same reads as the sequential path (a buffer's worth
// less the bytes of a cut record kept, until a read gives nothing), cuts each read into
// pieces of whole records, and a pool of workers decodes the pieces into encoded values
// (actions/files/FixedWidthRecord.h); the action takes them in file order and hands their rows
// on. The last piece ends with the file's cut record, if any. A failed read ends the pieces:
// the last one carries the error and no rows, after the rows of the reads before it, as in
// the sequential read.
//
// Memory: a few pieces ahead of the action (at most kMaxAhead, each of ~256 KiB of records and
// their values) and the read buffers they come from.
//
// A buffer or a piece that cannot be allocated is a failed piece (an error, never the end of
// the process); the constructor throws when its threads cannot start.
//
// Thread safety: next() and the destructor belong to the action's thread. The source is the
// reading thread's while the pipeline lives; its progress() may be read meanwhile.

#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "actions/files/FixedWidthRecord.h"
#include "io/FileSource.h"

namespace kestrilo::files {

struct FixedWidthPiece {
  // Rows, decoded: per row one pointer per column (rows * columns) into `values`, or at a
  // shared null value.
  int rows = 0;
  std::vector<const char*> cols;
  RecordProblems problems;
  int problemRow = -1;  // row of the first problem

  std::int64_t offset = 0;  // file offset of the first record
  float progress = 0;       // the source's, after the read that gave the records
  bool end = false;         // the file ends after these rows
  bool failed = false;      // the read after these rows failed, error says why
  QString error;

  // The records, in a read buffer shared with the other pieces of the same read.
  std::shared_ptr<std::vector<unsigned char>> input;
  std::size_t begin = 0;
  std::size_t bytes = 0;
  std::unique_ptr<char[]> values;
  std::size_t valueCapacity = 0;
  bool decoded = false;
};

class FixedWidthPipeline {
 public:
  // Reads `source` on from `start` (file offset `offset`), whose bytes `held` were read
  // already (from a record start; `ended` when the source has given its last byte), with
  // reads of bufferBytes less the bytes kept, and `workers` decoding threads.
  // REQUIRES: recordLength > 0; bufferBytes a positive multiple of it; nothing else uses
  // `source` while the pipeline lives.
  FixedWidthPipeline(io::FileSource* source, const FixedWidthRecordDecoder& decoder,
                     int recordLength, std::size_t bufferBytes, std::vector<unsigned char> held,
                     std::int64_t offset, bool ended, int workers);
  ~FixedWidthPipeline();
  FixedWidthPipeline(const FixedWidthPipeline&) = delete;
  FixedWidthPipeline& operator=(const FixedWidthPipeline&) = delete;

  // The next piece in file order, decoded; valid until the next call. Waits for it.
  // REQUIRES: the last piece returned was not the end (end or failed).
  const FixedWidthPiece& next();

 private:
  void stopThreads();
  void read();
  void readPieces();
  void fail(const QString& error);
  void work();
  void decode(FixedWidthPiece* piece) const;
  // A piece from the pool (or a new one), for the reading thread; null when stopping.
  std::unique_ptr<FixedWidthPiece> freshPiece();
  std::shared_ptr<std::vector<unsigned char>> freshBuffer();
  void push(std::unique_ptr<FixedWidthPiece> piece);

  io::FileSource* source_;
  const FixedWidthRecordDecoder decoder_;
  const std::size_t recordLength_;
  const std::size_t bufferBytes_;
  std::vector<unsigned char> held_;
  std::int64_t offset_;
  bool ended_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<FixedWidthPiece>> order_;  // in file order, decoded or not
  std::deque<FixedWidthPiece*> todo_;                   // waiting for a worker
  std::vector<std::unique_ptr<FixedWidthPiece>> pool_;
  std::vector<std::shared_ptr<std::vector<unsigned char>>> buffers_;  // the reading thread's
  std::unique_ptr<FixedWidthPiece> current_;                          // the last one taken
  bool stop_ = false;
  bool readDone_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestrilo::files
