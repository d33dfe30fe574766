#pragma once
// CsvParallelReader: the read-ahead pipeline behind CsvReader's parallel mode.
//
// One thread reads the input on from where the consumer's buffer ends (so a compressed or
// re-encoded file is inflated and decoded on that thread) and cuts it into chunks of whole
// records (CsvChunkSplitter.h); a pool of workers tokenizes and encodes
// each chunk straight into blocks of the engine's layout (host/run/RowBlock.h) and, once the
// consumer gave the layout its cuts, cuts each block for the instances of a parallel consumer
// (host/run/RowRouting.h); the consumer takes the chunks in file order. A worker stops at the first
// record it cannot encode (malformed, or too long): the consumer reads on sequentially from that
// record, so errors, skips and their messages are those of the sequential reader. A request
// for memory that fails on the splitter or a worker is thrown again by take(), on the
// consumer's thread, where the box's run reports it.
//
// Thread safety: take() and the destructor belong to the consumer's thread.

#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/run/RowRouting.h"
#include "io/ByteStream.h"

namespace kestrilo::csv {

class CsvReader;

// One chunk of the file and, once parsed, its rows.
struct CsvChunk {
  std::int64_t fileOffset = 0;   // of the chunk's first byte
  std::unique_ptr<char[]> text;  // size bytes, a '\n' sentinel, padding
  std::size_t capacity = 0;      // of text, the padding aside
  std::size_t size = 0;
  bool last = false;        // ends at the end of the file
  bool sequential = false;  // no cut was found: read sequentially from fileOffset

  // Rows, in blocks in row order; a block's parts are cut when the chunk was parsed under
  // a layout with cuts.
  std::vector<PreparedBlock> blocks;
  std::vector<std::uint32_t> rowStart;  // byte offset of each row in the chunk
  std::vector<std::int64_t> rowLine;    // line of each row, from 0 at the chunk's start
  std::int64_t lines = 0;               // line breaks in the rows parsed
  bool stopped = false;                 // the record at stopOffset was not encoded
  std::uint32_t stopOffset = 0;
  std::int64_t stopLine = 0;
  bool done = false;
  std::exception_ptr failure;  // the worker's job failed: take() throws it
};

// How the workers lay the rows out: blocks of `blockBytes`, described by `meta` (null until
// the consumer knows its pin's description) and cut with `cuts` (by the column meta-types
// `types`).
struct CsvBlockLayout {
  std::size_t blockBytes = 256 * 1024;
  std::shared_ptr<const RowMeta> meta;
  std::vector<RoutedCut> cuts;
  std::string types;
  std::shared_ptr<RowBlockPool> pool;  // of blocks of blockBytes
};

class CsvParallelReader {
 public:
  // Parses from byte offset `start`, where a record starts: first the bytes `buffered`
  // (read already), then `input` read on, with `workers` parser threads, each a clone of
  // `model`'s settings. REQUIRES: model is open and outlives this object; nothing else reads
  // `input` while this object lives.
  CsvParallelReader(const CsvReader& model, io::ByteStream* input, std::vector<char> buffered,
                    std::int64_t start, int workers, std::size_t chunkBytes,
                    std::size_t maxRecordBytes, std::shared_ptr<const CsvBlockLayout> layout);
  ~CsvParallelReader();
  CsvParallelReader(const CsvParallelReader&) = delete;
  CsvParallelReader& operator=(const CsvParallelReader&) = delete;

  // The next chunk in file order, parsed; waits for it. Throws what the chunk's worker, or
  // the splitter before it, failed with (std::bad_alloc).
  std::shared_ptr<CsvChunk> take();
  // The layout of the chunks a worker starts from now on.
  void setLayout(std::shared_ptr<const CsvBlockLayout> layout);

 private:
  void stopThreads();
  void split();
  void splitChunks();
  void work(CsvReader* parser);
  void push(std::shared_ptr<CsvChunk> chunk);
  // A buffer for the text of a chunk: one a parser is done with when of that capacity.
  std::unique_ptr<char[]> newText(std::size_t capacity);

  io::ByteStream* input_;
  std::vector<char> buffered_;
  std::int64_t start_;
  std::size_t chunkBytes_;
  std::size_t maxRecordBytes_;
  std::size_t maxInFlight_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<CsvChunk>> order_;  // in file order, parsed or not
  std::deque<std::shared_ptr<CsvChunk>> todo_;   // waiting for a worker
  bool stop_ = false;
  bool splitDone_ = false;
  std::exception_ptr splitFailure_;  // the splitter stopped on it, after the chunks it pushed
  std::shared_ptr<const CsvBlockLayout> layout_;
  std::vector<std::unique_ptr<char[]>> spareTexts_;  // of chunkBytes_, parsed

  std::vector<std::unique_ptr<CsvReader>> parsers_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrilo::csv
